// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// SerialLine: losing a line (hang-up, a full read buffer, a closed connection) and reconnecting,
// alone and with a TelegramChannel that follows the line, on pseudo-terminals and local sockets.

#include "serial_line_test_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtSerialPort/QSerialPort>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using RylUtils::SerialLine;
using RylUtils::SerialSettings;
using namespace SerialLineTestSupport;

namespace {

// An adapter behind a stable name, as /dev/serial/by-id/ gives one: a link to a pseudo-terminal,
// which a test unplugs (closes the pty and removes the link) and replaces by another one.
struct Adapter
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("adapter"));
    std::unique_ptr<Pty> pty = std::make_unique<Pty>();

    [[nodiscard]] bool plugIn() const { return QFile::link(pty->path, link); }
    /** Settings that reopen the line every RECONNECT_MS. */
    static SerialSettings reconnecting()
    {
        SerialSettings settings;
        settings.setReconnectIntervalMs(RECONNECT_MS);
        return settings;
    }
};

} // namespace

class TestSerialLineLoss : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hangUpIsOneLoss();
    void lossReachesTheChannel();
    void hangUpAfterAFullReadBuffer();
    void reconnectsToAnAbsentDevice();
    void reconnectsAfterALoss();
    void reopenKeepsWhatTheDeviceSent_data();
    void reopenKeepsWhatTheDeviceSent();
    void lostReachesLineLost_data();
    void lostReachesLineLost();
    void channelFollowsAReconnect();
    void failedReopenEmitsErrorOccurred_data();
    void failedReopenEmitsErrorOccurred();
};

void TestSerialLineLoss::hangUpIsOneLoss()
{
    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    QByteArray readInSlot;
    bool deviceInSlot = false;
    connect(&line, &SerialLine::lost, this, [&] {
        deviceInSlot = line.device() != nullptr;
        if (line.device())
            readInSlot = line.device()->readAll();
    });
    QSignalSpy lost(&line, &SerialLine::lost);
    QVERIFY(pty.write("last words"));
    // Read before the hang-up, which discards what is still in the kernel's queue.
    QTRY_COMPARE_WITH_TIMEOUT(line.device()->bytesAvailable(), qint64(10), TIMEOUT_MS);
    pty.close();

    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, TIMEOUT_MS);
    QVERIFY(deviceInSlot);
    QCOMPARE(readInSlot, QByteArray("last words"));
    QVERIFY2(lost.at(0).at(0).toString().contains(QLatin1String("hung up")), qPrintable(lost.at(0).at(0).toString()));
    // The cause itself, without an error number that an earlier call left.
    QCOMPARE(lost.at(0).at(0).toString(), QStringLiteral("the line hung up"));
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.device());
    QVERIFY(line.lostAt().isValid());
    QVERIFY(line.errorString().startsWith(QStringLiteral("lost %1: ").arg(pty.path)));
    // No second report, and the event loop is free (a spinning read notifier would starve it).
    // A second report would come from the next poll of the closed device, which the event loop
    // makes within a millisecond or two: 200 ms are a hundred chances.
    QTest::qWait(200);
    QCOMPARE(lost.size(), 1);
}

// A reader that lags: the read buffer fills, the device stops reading, and the hang-up waits
// until the reader has taken what the buffer holds. (What was still in the kernel's queue the
// terminal driver discards with the hang-up.)
// The glue of the class description: the channel's end names the loss as the line does, with
// nothing of an earlier call's error.
void TestSerialLineLoss::lossReachesTheChannel()
{
    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    RylUtils::TelegramChannel channel(line.device());
    connect(&line, &SerialLine::lost, &channel, [&channel](const QString &reason) {
        channel.lineLost(reason);
        channel.finish();
    });
    QSignalSpy decoded(&channel, &RylUtils::TelegramChannel::sfmMessageReceived);
    RylUtils::SfmMessage message;
    message.setId(0x21);
    message.setPayload("ok");
    QVERIFY(pty.write(RylUtils::byteStreamFromSfmMessage(message)));
    QTRY_COMPARE_WITH_TIMEOUT(decoded.size(), 1, TIMEOUT_MS);
    pty.close();
    QTRY_VERIFY_WITH_TIMEOUT(channel.isFinished(), TIMEOUT_MS);
    QCOMPARE(channel.endReason(), RylUtils::TelegramChannel::Lost);
    QCOMPARE(channel.endErrorString(), QStringLiteral("the line hung up"));
    QCOMPARE(line.errorString(), QStringLiteral("lost %1: the line hung up").arg(pty.path));
}

void TestSerialLineLoss::hangUpAfterAFullReadBuffer()
{
    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    QByteArray received;
    connect(&line, &SerialLine::lost, this, [&] { received += line.device()->readAll(); });
    QSignalSpy lost(&line, &SerialLine::lost);

    const QByteArray sent = QByteArray(SerialLine::READ_BUFFER_SIZE + 8000, 'x') + "end"; // the rest fits the pty
    QVERIFY(feed(pty, sent));
    QTRY_COMPARE_WITH_TIMEOUT(line.device()->bytesAvailable(), SerialLine::READ_BUFFER_SIZE, TIMEOUT_MS);
    pty.close();
    // The hang-up is noticed by a read, which an unbounded reader would make at once, in the
    // event loop's next pass: 100 ms of events give it every chance to.
    QTest::qWait(100);
    QCOMPARE(lost.size(), 0); // nothing read yet, so nothing noticed

    // The reader catches up: all that was buffered arrives, in order, then the loss.
    const QDeadlineTimer deadline(TIMEOUT_MS);
    while (lost.isEmpty() && line.device() && !deadline.hasExpired()) {
        received += line.device()->read(4096);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCOMPARE(lost.size(), 1);
    QVERIFY2(received.size() >= SerialLine::READ_BUFFER_SIZE, QByteArray::number(received.size()).constData());
    QVERIFY(sent.startsWith(received));
}

void TestSerialLineLoss::reconnectsToAnAbsentDevice()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("adapter"));
    SerialSettings settings;
    settings.setReconnectIntervalMs(RECONNECT_MS);
    SerialLine line(settings);
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy restored(&line, &SerialLine::restored);
    QVERIFY(line.open(link));
    QCOMPARE(line.state(), SerialLine::State::Waiting);
    QCOMPARE(line.error(), SerialLine::DeviceNotFoundError);
    QVERIFY(!line.device());
    QCOMPARE(opened.size(), 0);

    // Nothing is asserted on this wait: the device appears after a few attempts have failed.
    QTest::qWait(3 * RECONNECT_MS);
    Pty pty;
    QVERIFY(QFile::link(pty.path, link));
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, TIMEOUT_MS);
    QCOMPARE(line.state(), SerialLine::State::Open);
    QCOMPARE(line.devicePath(), pty.path);
    QCOMPARE(restored.size(), 0); // nothing was lost
    QVERIFY(!line.lostAt().isValid());
    QVERIFY(pty.write("hi"));
    QCOMPARE(readLine(line, 2), QByteArray("hi"));

    // Other failures do not wait: they are reported at once.
    SerialLine busy(settings);
    QVERIFY(!busy.open(link));
    QCOMPARE(busy.error(), SerialLine::OpenError);
    QCOMPARE(busy.state(), SerialLine::State::Closed);
}

void TestSerialLineLoss::reconnectsAfterALoss()
{
    Adapter adapter;
    QVERIFY(adapter.plugIn());
    const QString &link = adapter.link;
    std::unique_ptr<Pty> &pty = adapter.pty;
    SerialLine line(Adapter::reconnecting());
    QVERIFY2(line.open(link), qPrintable(line.errorString()));
    QSignalSpy lost(&line, &SerialLine::lost);
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy restored(&line, &SerialLine::restored);
    QSignalSpy states(&line, &SerialLine::stateChanged);
    QIODevice *before = line.device();
    QVERIFY(before);

    pty.reset(); // the adapter goes away
    // And so does its name: the number of a closed pty is soon given to another one (another
    // test's, say), which the line would otherwise open behind the old link.
    QVERIFY(QFile::remove(link));
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, TIMEOUT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(line.state(), SerialLine::State::Waiting, TIMEOUT_MS);
    QVERIFY(!line.device());
    const QDateTime lostAt = line.lostAt();
    QVERIFY(lostAt.isValid());
    // A few attempts fail meanwhile, one every RECONNECT_MS: three intervals, so that a wrong
    // success at any of the first attempts would show.
    QTest::qWait(3 * RECONNECT_MS);
    QCOMPARE(opened.size(), 0);

    // It comes back as another pty, behind the same name.
    Pty again;
    QVERIFY(QFile::link(again.path, link));
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, TIMEOUT_MS);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(lost.size(), 1);
    QCOMPARE(line.state(), SerialLine::State::Open);
    QCOMPARE(line.devicePath(), again.path);
    QVERIFY(line.device());
    QVERIFY(line.restoredAt() >= lostAt);
    QCOMPARE(line.lostAt(), lostAt);
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.at(0).at(0).value<SerialLine::State>(), SerialLine::State::Waiting);
    QCOMPARE(states.at(1).at(0).value<SerialLine::State>(), SerialLine::State::Open);
    QVERIFY(again.write("back"));
    QCOMPARE(readLine(line, 4), QByteArray("back"));
}

void TestSerialLineLoss::reopenKeepsWhatTheDeviceSent_data()
{
    QTest::addColumn<bool>("keepStaleInput");
    QTest::newRow("stale input discarded at the open") << false;
    QTest::newRow("stale input kept") << true;
}

// What the device sends when it is back, before the line reopens it, is part of the same stream:
// a reopen keeps it, whatever the first open did with stale input.
void TestSerialLineLoss::reopenKeepsWhatTheDeviceSent()
{
    QFETCH(bool, keepStaleInput);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("adapter"));
    auto pty = std::make_unique<Pty>();
    QVERIFY(pty->write("stale"));
    QVERIFY(pty->waitUntilQueued(5)); // stale only once it waits at the device end
    QVERIFY(QFile::link(pty->path, link));
    SerialSettings settings;
    settings.setReconnectIntervalMs(RECONNECT_MS);
    settings.setKeepStaleInput(keepStaleInput);
    SerialLine line(settings);
    QVERIFY2(line.open(link), qPrintable(line.errorString()));
    QSignalSpy restored(&line, &SerialLine::restored);
    const QByteArray first = keepStaleInput ? QByteArray("stalebefore") : QByteArray("before");
    QVERIFY(pty->write("before"));
    QCOMPARE(readLine(line, first.size()), first);

    pty.reset();
    QVERIFY(QFile::remove(link));
    QTRY_COMPARE_WITH_TIMEOUT(line.state(), SerialLine::State::Waiting, TIMEOUT_MS);
    Pty again;
    QVERIFY(again.write("hello")); // at once, before the line has reopened it
    QVERIFY(again.waitUntilQueued(5));
    QVERIFY(QFile::link(again.path, link));
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, TIMEOUT_MS);
    QVERIFY(again.write(" again"));
    QCOMPARE(readLine(line, 11), QByteArray("hello again"));
}

void TestSerialLineLoss::lostReachesLineLost_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<SerialLine::LossReason>("cause");
    QTest::addColumn<QString>("reason");
    QTest::newRow("pty hangs up") << false << SerialLine::LossReason::HungUp << QStringLiteral("the line hung up");
    QTest::newRow("server closes") << true << SerialLine::LossReason::ConnectionClosed
                                   << QStringLiteral("the server closed the connection");
}

// lost() connects straight to the channel's lineLost(reason), which takes the text alone; the
// cause comes with it, and errorOccurred() first, while the device is still there.
void TestSerialLineLoss::lostReachesLineLost()
{
    QFETCH(bool, tcp);
    QFETCH(SerialLine::LossReason, cause);
    QFETCH(QString, reason);
    Pty pty;
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    SerialLine line;
    const QString name = tcp ? QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()) : pty.path;
    QVERIFY2(line.open(name) && line.waitForOpened(TIMEOUT_MS), qPrintable(line.errorString()));
    std::unique_ptr<QTcpSocket> peer;
    if (tcp) {
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(TIMEOUT_MS));
        peer.reset(server.nextPendingConnection());
    }
    RylUtils::TelegramChannel channel(line.device());
    QVERIFY(connect(&line, &SerialLine::lost, &channel, &RylUtils::TelegramChannel::lineLost));
    QSignalSpy lost(&line, &SerialLine::lost);
    QList<bool> deviceAtError;
    connect(&line, &SerialLine::errorOccurred, this, [&] { deviceAtError << (line.device() != nullptr && lost.isEmpty()); });

    if (tcp)
        peer->close();
    else
        pty.close();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, TIMEOUT_MS);
    QCOMPARE(lost.at(0).at(0).toString(), reason);
    QCOMPARE(lost.at(0).at(1).value<SerialLine::LossReason>(), cause);
    QCOMPARE(deviceAtError, QList<bool> {true});
    QCOMPARE(line.error(), SerialLine::ResourceError);
    QVERIFY(channel.isLineLost());
    channel.finish();
    QCOMPARE(channel.endReason(), RylUtils::TelegramChannel::Lost);
    QCOMPARE(channel.endErrorString(), reason);
}

// The glue of the class description, deviceChanged() to setDevice(): one stream across a
// hang-up and a reopen. Offsets go on, and the frame that the loss cut is reported as cut by
// the loss, not as a framing error of the next device's bytes nor as the end of the stream.
void TestSerialLineLoss::channelFollowsAReconnect()
{
    Adapter adapter;
    QVERIFY(adapter.plugIn());
    const QString &link = adapter.link;
    std::unique_ptr<Pty> &pty = adapter.pty;
    SerialLine line(Adapter::reconnecting());
    RylUtils::TelegramChannel channel(nullptr);
    channel.setQueueLimit(16);
    connect(&line, &SerialLine::lost, &channel, &RylUtils::TelegramChannel::lineLost);
    connect(&line, &SerialLine::deviceChanged, &channel, &RylUtils::TelegramChannel::setDevice);
    QSignalSpy devices(&line, &SerialLine::deviceChanged);
    QSignalSpy restored(&line, &SerialLine::restored);
    QSignalSpy rejected(&channel, &RylUtils::TelegramChannel::telegramRejected);
    QSignalSpy read(&channel, &RylUtils::TelegramChannel::chunkRead);
    QVERIFY2(line.open(link), qPrintable(line.errorString()));
    QCOMPARE(devices.size(), 1);
    QCOMPARE(channel.device(), line.device());

    const auto frame = [](quint16 id) {
        RylUtils::SfmMessage message;
        message.setId(id);
        message.setPayload("data");
        return RylUtils::byteStreamFromSfmMessage(message);
    };
    const QByteArray first = frame(0x21);
    const QByteArray cut = frame(0x22).left(5);
    const auto bytesRead = [&read] {
        qint64 bytes = 0;
        for (const QList<QVariant> &chunk : read)
            bytes += chunk.at(0).toByteArray().size();
        return bytes;
    };
    QVERIFY(pty->write(first + cut));
    QTRY_COMPARE_WITH_TIMEOUT(bytesRead(), qint64(first.size() + cut.size()), TIMEOUT_MS);

    pty.reset();
    QVERIFY(QFile::remove(link));
    QTRY_COMPARE_WITH_TIMEOUT(line.state(), SerialLine::State::Waiting, TIMEOUT_MS);
    QCOMPARE(devices.size(), 2);
    QCOMPARE(devices.at(1).at(0).value<QIODevice *>(), nullptr);
    QVERIFY(!channel.isFinished());

    Pty again;
    QVERIFY(QFile::link(again.path, link));
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, TIMEOUT_MS);
    QCOMPARE(devices.size(), 3);
    QCOMPARE(devices.at(2).at(0).value<QIODevice *>(), line.device());
    QCOMPARE(channel.device(), line.device());
    const QByteArray third = frame(0x23);
    QVERIFY(again.write(third));

    QList<RylUtils::Telegram> telegrams;
    const auto take = [&] {
        for (RylUtils::Telegram telegram = channel.readTelegram(); !telegram.isNull(); telegram = channel.readTelegram())
            telegrams << telegram;
        return telegrams.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(take(), qsizetype(3), TIMEOUT_MS);
    QCOMPARE(telegrams.at(0).kind(), RylUtils::Telegram::Decoded);
    QCOMPARE(telegrams.at(0).offset(), qint64(0));
    QCOMPARE(telegrams.at(1).kind(), RylUtils::Telegram::CutByLoss);
    QCOMPARE(telegrams.at(1).offset(), qint64(first.size()));
    QCOMPARE(telegrams.at(2).kind(), RylUtils::Telegram::Decoded);
    QCOMPARE(telegrams.at(2).offset(), qint64(first.size() + cut.size()));
    QCOMPARE(rejected.size(), 0);
    QVERIFY(!channel.isFinished());

    // close() lets go of the device as well.
    line.close();
    QCOMPARE(devices.size(), 4);
    QCOMPARE(devices.at(3).at(0).value<QIODevice *>(), nullptr);
    QCOMPARE(channel.device(), nullptr);
}

void TestSerialLineLoss::failedReopenEmitsErrorOccurred_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("device") << false;
    QTest::newRow("tcp") << true;
}

// While the line waits, each failed attempt says so, with the latest reason.
void TestSerialLineLoss::failedReopenEmitsErrorOccurred()
{
    QFETCH(bool, tcp);
    QTemporaryDir dir;
    QString name = dir.filePath(QStringLiteral("adapter"));
    if (tcp) {
        QTcpServer server; // a port where nothing listens any more
        QVERIFY(server.listen(QHostAddress::LocalHost));
        name = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    }
    SerialSettings settings;
    settings.setReconnectIntervalMs(RECONNECT_MS);
    SerialLine line(settings);
    QSignalSpy errors(&line, &SerialLine::errorOccurred);
    QVERIFY(line.open(name));
    QTRY_COMPARE_WITH_TIMEOUT(line.state(), SerialLine::State::Waiting, TIMEOUT_MS);
    // The open's own failure, then at least two attempts.
    QTRY_VERIFY_WITH_TIMEOUT(errors.size() >= 3, TIMEOUT_MS);
    for (const QList<QVariant> &error : std::as_const(errors))
        QCOMPARE(error.at(0).value<SerialLine::Error>(), SerialLine::DeviceNotFoundError);
    QVERIFY2(line.errorString().startsWith(QStringLiteral("cannot ")), qPrintable(line.errorString()));
    QCOMPARE(line.state(), SerialLine::State::Waiting);
}

RYLUTILS_SERIAL_LINE_TEST_MAIN(TestSerialLineLoss)

#include "tst_serial_line_loss.moc"
