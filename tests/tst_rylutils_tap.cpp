// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils tap between two pseudo-terminal pairs that the test holds: the master of one is the
// host, the master of the other the device, and the tap opens their device ends.
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <algorithm>
#include <memory>
#include <tuple>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using ToolTestSupport::readFile;
using ToolTestSupport::TIMEOUT_MS;
using ToolTestSupport::waitUntil;

// The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
// where time_t has 32 bits. The monotonic clock has no fixed origin but does not jump when the
// wall clock is set, so only differences between two results mean something.
qint64 nowNs()
{
    struct timespec now
    {
    };
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QByteArray sfm(unsigned int id, const QByteArray &payload)
{
    return PcapngTestSupport::sfm(id, false, payload);
}

// One end of the conversation: a pseudo-terminal pair whose master the test writes and reads,
// non-blocking, and whose device end the tap opens by its path.
class End : public ToolTestSupport::PtyPair
{
public:
    // Both masters are served from one thread, often in the same loop. A blocking write to a full
    // terminal would stop that loop from draining the other end, which is what the tap may need
    // before it can go on; non-blocking calls return at once with a short count or -1 instead.
    End() { setNonBlocking(); }
};

// The tap, running, with what it has printed so far.
class Tap : public ToolTestSupport::ToolProcess
{
public:
    // Starts the tap and waits until it taps.
    bool start(const QStringList &arguments)
    {
        // The ready message on stderr marks the point from which the tests may write. The wait
        // also ends when the process has exited, so a refused start fails at once instead of using
        // up the timeout, and the last condition then turns that case into false.
        return ToolProcess::start(QStringList {QStringLiteral("tap")} + arguments)
            && waitUntil([&] { return err.contains("Ctrl-C stops") || process.state() == QProcess::NotRunning; })
            && process.state() == QProcess::Running;
    }
    bool stop(int signalNumber = SIGINT)
    {
        signal(signalNumber);
        // This calls the override below, not the base class's function, so stopping a tap also
        // fails on a sanitizer report. The exit status is left for the caller to check, because
        // several tests expect a value other than 0.
        return waitForExit();
    }
    // Also false when the sanitizers found something (that also ends the tap with exit status 1).
    bool waitForExit() { return ToolProcess::waitForExit() && !sanitizerReported(); }
};

// Bytes of the given kind for one direction.
QByteArray stream(const QByteArray &kind, quint32 seed, qsizetype size)
{
    // The fixed seed makes a test's data the same on each run of one build, and different seeds
    // for the two directions let a comparison notice bytes that went the wrong way. The result can
    // be longer than asked for, since whole pieces are added until the size is reached, so callers
    // compare with the size of the returned array.
    QRandomGenerator random(seed);
    QByteArray bytes;
    while (bytes.size() < size) {
        // Each pass draws an id below 0x8000 and a payload of 0 to 11 bytes, all equal to the
        // seed. It does so for random bytes too, where the telegram goes unused but still advances
        // the generator.
        const QByteArray telegram
            = sfm(random.bounded(0x8000u), QByteArray(static_cast<int>(random.bounded(12u)), static_cast<char>(seed)));
        if (kind == "telegrams") {
            bytes += telegram;
        } else if (kind == "noise and cut frames") {
            switch (random.bounded(4)) {
            case 0: bytes += telegram; break;
            // The kept length runs from 0 to one less than the telegram's size, so a cut telegram
            // is never whole. A length of 0 adds nothing, and the loop simply draws again.
            case 1: bytes += telegram.left(static_cast<qsizetype>(random.bounded(telegram.size()))); break; // cut
            case 2: bytes += QByteArray(static_cast<int>(random.bounded(1, 9)), '\x55'); break; // noise
            default: bytes += telegram.mid(1); break; // no STX
            }
        } else {
            // Random bytes come in blocks of 1024 words, 4096 bytes each. A request for 300000
            // bytes therefore returns 74 blocks, 303104 bytes.
            quint32 words[1024];
            random.fillRange(words);
            bytes.append(reinterpret_cast<const char *>(words), sizeof words);
        }
    }
    return bytes;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a test once for each
// row of the slot with the same name and the suffix _data. Every tap, terminal pair and temporary
// directory is local to its test, so no test depends on what an earlier one left behind.
class TestRylUtilsTap : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void forwardsEveryByteBothWays_data();
    void forwardsEveryByteBothWays();
    void forwardsToATcpDevice();
    void linesNameTheDirection_data();
    void linesNameTheDirection();
    void responseTimesWithinMeasuredBounds();
    void holdsBytesForASideThatDoesNotRead();
    void hangUpEndsTheTap_data();
    void hangUpEndsTheTap();
    void reconnectHoldsTheBytesForTheLostSide();
    void ptyLinkStandsInForTheDevice();
    void intervalShowsEachDirectionsLoad_data();
    void intervalShowsEachDirectionsLoad();
    void recordHoldsBothDirections();
    void badUsage_data();
    void badUsage();
};

// A tool that was not built is a failure, while a system without pseudo-terminals is only a skip.
// Either outcome here keeps Qt Test from running the tests that follow.
void TestRylUtilsTap::initTestCase()
{
    QVERIFY(QFileInfo::exists(QStringLiteral(RYLUTILS_TOOL)));
    End probe;
    if (probe.path.isEmpty())
        QSKIP("no pseudo-terminals here");
}

void TestRylUtilsTap::forwardsEveryByteBothWays_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<qsizetype>("size");
    // The explicit qsizetype matters: Qt Test checks that each value has exactly the type of its
    // column, and a plain 20000 is an int. The column names must also match the names in QFETCH.
    QTest::newRow("telegrams") << QByteArray("telegrams") << qsizetype(20000);
    QTest::newRow("noise and cut frames") << QByteArray("noise and cut frames") << qsizetype(20000);
    // More than the pseudo-terminals hold, so that the tap must keep bytes for a side that is full.
    QTest::newRow("random bytes") << QByteArray("random bytes") << qsizetype(300000);
}

void TestRylUtilsTap::forwardsEveryByteBothWays()
{
    QFETCH(QByteArray, kind);
    QFETCH(qsizetype, size);
    const QByteArray fromHost = stream(kind, 1, size);
    const QByteArray fromDevice = stream(kind, 2, size);
    End host;
    End device;
    QTemporaryDir dir;
    const QString prefix = dir.filePath(QStringLiteral("line"));
    Tap tap;
    // The two names replace A and B both in the direction labels, as host>device, and in the
    // capture file names, which are the prefix, a hyphen, the name of the sending side and .bin.
    QVERIFY(tap.start({host.path, device.path, QStringLiteral("--names"), QStringLiteral("host,device"),
        QStringLiteral("--capture"), prefix, QStringLiteral("--summary"), QStringLiteral("--json")}));

    // Both sides write and read at once, in pieces of every size, as a conversation does.
    QRandomGenerator random(3);
    qsizetype hostWritten = 0;
    qsizetype deviceWritten = 0;
    QByteArray atDevice;
    QByteArray atHost;
    // The deadline bounds the loop if the tap loses bytes or stalls. The comparisons after the
    // loop then fail, instead of the test hanging.
    const QDeadlineTimer deadline(60000);
    while ((atDevice.size() < fromHost.size() || atHost.size() < fromDevice.size()) && !deadline.hasExpired()) {
        // The tuples hold pointers because the loop works on copies of them. Writing through the
        // third pointer is what advances hostWritten and deviceWritten from one turn to the next.
        for (auto [end, data, written] :
            {std::tuple {&host, &fromHost, &hostWritten}, std::tuple {&device, &fromDevice, &deviceWritten}}) {
            if (*written == data->size())
                continue;
            const auto piece = std::min<qsizetype>(data->size() - *written, random.bounded(1, 4000));
            // A write may take only part of the piece, or fail because the terminal is full. Just
            // the bytes taken are counted, so the rest is offered again in a later turn and the
            // stream has neither gaps nor repeats.
            const ssize_t n = ::write(end->master(), data->constData() + *written, static_cast<size_t>(piece));
            if (n > 0)
                *written += n;
        }
        atDevice += device.readAvailable();
        atHost += host.readAvailable();
        // The wait of at most 2 ms keeps the loop from spinning. Its result is not needed, since
        // both ends are read in each turn anyway.
        struct pollfd pollers[2] = {{host.master(), POLLIN, 0}, {device.master(), POLLIN, 0}};
        ::poll(pollers, 2, 1);
        // QProcess empties the tap's output pipes while events are processed. Without this call
        // the printed JSON lines could fill a pipe, and a tap blocked on printing would stop
        // forwarding.
        QCoreApplication::processEvents();
    }
    // The sizes are compared first because QCOMPARE prints both numbers when they differ, which
    // tells lost bytes from altered ones. The contents go through QVERIFY, which does not print
    // the data.
    QCOMPARE(atDevice.size(), fromHost.size());
    QVERIFY(atDevice == fromHost);
    QCOMPARE(atHost.size(), fromDevice.size());
    QVERIFY(atHost == fromDevice);

    QVERIFY(tap.stop());
    // Status 1 means that something failed to decode, which depends on the kind of data: cut
    // frames and random bytes may produce it, and here it is no fault of the forwarding.
    QCOMPARE(tap.exitCode() == 0 || tap.exitCode() == 1, true);
    // The captures hold each direction as it was sent, and the summaries count every byte.
    QVERIFY(readFile(prefix + QStringLiteral("-host.bin")) == fromHost);
    QVERIFY(readFile(prefix + QStringLiteral("-device.bin")) == fromDevice);
    const QList<QJsonObject> summaries = tap.objects(QStringLiteral("summary"));
    // There is one summary for each direction, with the first line's side as the sender in the
    // first. The tests that index this list with 0 and 1 rely on that order.
    QCOMPARE(summaries.size(), 2);
    QCOMPARE(summaries[0].value(QStringLiteral("direction")).toString(), QStringLiteral("host>device"));
    QCOMPARE(summaries[0].value(QStringLiteral("bytes")).toInteger(), fromHost.size());
    QCOMPARE(summaries[1].value(QStringLiteral("direction")).toString(), QStringLiteral("device>host"));
    QCOMPARE(summaries[1].value(QStringLiteral("bytes")).toInteger(), fromDevice.size());
}

void TestRylUtilsTap::forwardsToATcpDevice()
{
    // The device behind a serial device server: B is tcp://, whose socket buffers what it writes.
    QTcpServer server;
    // No port is given, so the system picks a free one, and the tap learns it from serverPort() in
    // its argument.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    End host;
    Tap tap;
    // The process is started directly instead of through tap.start(), so that the server can take
    // the connection between the launch and the wait for the ready message.
    tap.process.start(QStringLiteral(RYLUTILS_TOOL),
        {QStringLiteral("tap"), host.path, QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()),
            QStringLiteral("--summary")});
    QVERIFY(server.waitForNewConnection(TIMEOUT_MS));
    // The server is the parent of the socket it returns. The unique_ptr is declared after the
    // server and is therefore destroyed first; deleting the socket removes it from its parent, so
    // it is not deleted twice.
    std::unique_ptr<QTcpSocket> device(server.nextPendingConnection());
    QVERIFY(waitUntil([&] { return tap.err.contains("Ctrl-C stops"); }));
    const QByteArray fromHost = stream("random bytes", 4, 200000);
    const QByteArray fromDevice = stream("noise and cut frames", 5, 200000);
    // The socket buffers the whole array and returns at once. The bytes leave as processEvents()
    // runs in the loop below, while the host's bytes travel the other way.
    device->write(fromDevice);
    qsizetype written = 0;
    QByteArray atDevice;
    QByteArray atHost;
    const QDeadlineTimer deadline(60000);
    while ((atDevice.size() < fromHost.size() || atHost.size() < fromDevice.size()) && !deadline.hasExpired()) {
        if (written < fromHost.size()) {
            const ssize_t n = ::write(host.master(), fromHost.constData() + written,
                static_cast<size_t>(std::min<qsizetype>(fromHost.size() - written, 4096)));
            if (n > 0)
                written += n;
        }
        QCoreApplication::processEvents();
        atDevice += device->readAll();
        atHost += host.readAvailable();
        host.pollFor(POLLIN, 1);
    }
    QVERIFY(atDevice == fromHost);
    QVERIFY(atHost == fromDevice);
    // The server closing the connection is a lost side.
    device->close();
    QVERIFY(tap.waitForExit());
    // Status 3 stands for a lost side, as it does for a terminal that hangs up in
    // hangUpEndsTheTap. The summaries are still printed, marked as incomplete, and count what had
    // been forwarded before the loss.
    QCOMPARE(tap.exitCode(), 3);
    QVERIFY2(tap.err.contains("the server closed the connection"), tap.err.constData());
    QVERIFY(tap.out.contains("summary B>A (incomplete): " + QByteArray::number(fromDevice.size()) + " bytes"));
}

void TestRylUtilsTap::linesNameTheDirection_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestRylUtilsTap::linesNameTheDirection()
{
    QFETCH(bool, json);
    End host;
    End device;
    Tap tap;
    QStringList arguments {host.path, device.path};
    if (json)
        arguments << QStringLiteral("--json");
    QVERIFY(tap.start(arguments));
    // The host asks twice (with noise between), the device answers once, with a damaged telegram.
    QByteArray damaged = sfm(0x202, "\x07");
    // Flipping one bit changes the byte whatever its value, and the last byte stays as it was. The
    // tap still sees one frame, so the summary counts 1 telegram with 0 decoded and 1 failed.
    damaged[damaged.size() - 2] = static_cast<char>(damaged[damaged.size() - 2] ^ 0x01);
    QVERIFY(host.write(sfm(0x101, "\x11") + "\x55\x55"));
    // Each side reads what the other sent before it writes anything itself. This proves that the
    // tap has forwarded the bytes, and it fixes the order in which the tap meets the two
    // directions, on which the expected order of lines depends.
    QVERIFY(!device.read(sfm(0x101, "\x11").size() + 2).isEmpty());
    QVERIFY(device.write(damaged));
    QVERIFY(!host.read(damaged.size()).isEmpty());
    QVERIFY(host.write(sfm(0x103, "\x13")));
    QVERIFY(!device.read(sfm(0x103, "\x13").size()).isEmpty());
    QVERIFY(waitUntil([&] { return tap.lines().size() >= 3; }));
    QVERIFY(tap.stop());
    QCOMPARE(tap.exitCode(), 1); // the damaged telegram

    if (json) {
        const QList<QJsonObject> objects = tap.objects();
        QStringList seen;
        for (const QJsonObject &object : objects) {
            if (object.value(QStringLiteral("type")).toString() == QLatin1String("summary"))
                continue;
            seen << object.value(QStringLiteral("direction")).toString() + QLatin1Char(' ')
                    + object.value(QStringLiteral("type")).toString();
        }
        // The discarded noise is reported only when the next frame starts, after the device's answer.
        QCOMPARE(seen,
            QStringList({QStringLiteral("A>B telegram"), QStringLiteral("B>A error"), QStringLiteral("A>B discarded"),
                QStringLiteral("A>B telegram")}));
        // The first telegram has nothing before it from the other side, so it carries no response
        // time. The second request does, because it follows the device's answer.
        QVERIFY(!objects[0].contains(QStringLiteral("responseUs")));
        QVERIFY(objects[1].value(QStringLiteral("responseUs")).toInteger() >= 0);
        QVERIFY(objects[3].value(QStringLiteral("responseUs")).toInteger() >= 0);
        const QList<QJsonObject> summaries = tap.objects(QStringLiteral("summary"));
        QCOMPARE(summaries.size(), 2);
        QCOMPARE(summaries[0].value(QStringLiteral("direction")).toString(), QStringLiteral("A>B"));
        QCOMPARE(summaries[0].value(QStringLiteral("telegrams")).toInteger(), 2);
        QCOMPARE(summaries[1].value(QStringLiteral("failed")).toInteger(), 1);
        return;
    }
    const QList<QByteArray> lines = tap.lines();
    QVERIFY2(lines.size() >= 4, tap.out.constData());
    QVERIFY(lines[0].contains("  A>B           0  telegram   id=0x101 "));
    QVERIFY(!lines[0].contains(" ms"));
    QVERIFY(lines[1].contains("  B>A           0  error      \""));
    QVERIFY(lines[1].endsWith(" ms"));
    // Offsets count the bytes of one direction only, noise included. If the first telegram takes n
    // bytes, the noise stands at n and the second telegram at n + 2, while the device's answer
    // stands at 0 in its own direction.
    const qsizetype first = sfm(0x101, "\x11").size();
    const qsizetype total = first + 2 + sfm(0x103, "\x13").size();
    QVERIFY(lines[2].contains(QByteArray("  A>B  ") + QByteArray::number(first).rightJustified(10)
        + "  discarded  2 bytes: outside a frame"));
    QVERIFY(lines[3].contains(
        QByteArray("  A>B  ") + QByteArray::number(first + 2).rightJustified(10) + "  telegram   id=0x103 "));
    QVERIFY(tap.out.contains("summary A>B: " + QByteArray::number(total) + " bytes, 2 telegrams, 2 decoded, 0 failed"));
    // The damaged frame counts as a telegram that failed. The two bytes of noise count in the
    // total of A>B but not among its telegrams.
    QVERIFY(tap.out.contains(
        "summary B>A: " + QByteArray::number(damaged.size()) + " bytes, 1 telegram, 0 decoded, 1 failed"));
}

void TestRylUtilsTap::responseTimesWithinMeasuredBounds()
{
    // Per round: the host writes a request, the device reads it, waits, and answers. The tap
    // stamps the request's last byte after the host wrote it (t0) and before the device has it
    // (t1); the answer's first byte after the device wrote it (t2) and before the host has it
    // (t3). So its figure lies within [t2 - t1, t3 - t0], whatever the scheduling.
    End host;
    End device;
    Tap tap;
    QVERIFY(tap.start({host.path, device.path, QStringLiteral("--json")}));
    const int delaysMs[] = {0, 2, 15, 40, 5};
    struct Bounds
    {
        qint64 lower;
        qint64 upper;
    };
    QList<Bounds> bounds;
    for (const int delayMs : delaysMs) {
        const QByteArray request = sfm(0x10, QByteArray(3, '\x01'));
        const QByteArray answer = sfm(0x11, QByteArray(5, '\x02'));
        const qint64 t0 = nowNs();
        QVERIFY(host.write(request));
        // The whole request must have arrived before t1 is taken, because the tap stamps its last
        // byte. Stopping at a part of it could place t1 before that stamp and make the lower bound
        // wrong.
        QCOMPARE(device.read(request.size()).size(), request.size());
        const qint64 t1 = nowNs();
        if (delayMs > 0)
            QTest::qSleep(delayMs);
        const qint64 t2 = nowNs();
        QVERIFY(device.write(answer));
        QCOMPARE(host.read(answer.size()).size(), answer.size());
        const qint64 t3 = nowNs();
        bounds.append({t2 - t1, t3 - t0});
    }
    // Five rounds give five requests and five answers. All ten lines must be there before the tap
    // is stopped, as the answers are matched to the rounds by position.
    QVERIFY(waitUntil([&] { return tap.objects(QStringLiteral("telegram")).size() >= 10; }));
    QVERIFY(tap.stop());
    QCOMPARE(tap.exitCode(), 0);

    QList<qint64> answers;
    for (const QJsonObject &object : tap.objects(QStringLiteral("telegram"))) {
        // The default of -1 makes an answer without a response time fail below: -1 * 1000 + 500 is
        // -500, which is less than any lower bound, since t2 is not before t1.
        if (object.value(QStringLiteral("direction")).toString() == QLatin1String("B>A"))
            answers.append(object.value(QStringLiteral("responseUs")).toInteger(-1));
    }
    QCOMPARE(answers.size(), bounds.size());
    // The slack of 500 ns on either side makes up for the rounding. A true gap of 15000400 ns is
    // reported as 15000 us, and 15000 * 1000 + 500 still reaches a lower bound of 15000400.
    for (qsizetype i = 0; i < answers.size(); ++i) {
        // The tap rounds to whole microseconds.
        QVERIFY2(answers[i] * 1000 + 500 >= bounds[i].lower && answers[i] * 1000 - 500 <= bounds[i].upper,
            qPrintable(QStringLiteral("round %1: %2 us, not within [%3, %4] us")
                           .arg(i)
                           .arg(answers[i])
                           .arg(double(bounds[i].lower) / 1000)
                           .arg(double(bounds[i].upper) / 1000)));
    }
    // The summary's figures are those of the lines.
    QList<qint64> sorted = answers;
    std::sort(sorted.begin(), sorted.end());
    const QJsonObject responses
        = tap.objects(QStringLiteral("summary"))[1].value(QStringLiteral("responses")).toObject();
    QCOMPARE(responses.value(QStringLiteral("count")).toInteger(), answers.size());
    QCOMPARE(responses.value(QStringLiteral("minUs")).toInteger(), sorted.first());
    // The median is an actual element, the lower of the middle two if the count is even. With five
    // answers the index is (5 - 1) / 2 = 2, so delays of 0, 2, 15, 40 and 5 ms should give the
    // answer that waited 5 ms.
    QCOMPARE(responses.value(QStringLiteral("medianUs")).toInteger(), sorted[(sorted.size() - 1) / 2]);
    QCOMPARE(responses.value(QStringLiteral("maxUs")).toInteger(), sorted.last());
    // Each request after the first answers the device's last telegram in turn.
    const QJsonObject hostTimes
        = tap.objects(QStringLiteral("summary"))[0].value(QStringLiteral("responses")).toObject();
    // The first request follows no answer, so five rounds give four response times for the host.
    QCOMPARE(hostTimes.value(QStringLiteral("count")).toInteger(), answers.size() - 1);
}

void TestRylUtilsTap::holdsBytesForASideThatDoesNotRead()
{
    // The device reads nothing for a while: the tap keeps what it cannot write, up to its bound
    // (1 MiB), then stops reading the host, whose writes then wait; nothing is dropped.
    End host;
    End device;
    Tap tap;
    // With --summary the tap prints no line for each segment, so 4 MiB of random bytes leave
    // little output in its pipe.
    QVERIFY(tap.start({host.path, device.path, QStringLiteral("--summary")}));
    const QByteArray data = stream("random bytes", 7, 4 << 20);
    qsizetype written = 0;
    // This phase is meant to run out of time: the host writes until nothing more is accepted, and
    // a refused write only leads to a short wait for room. After two seconds the count shows where
    // the tap stopped reading.
    const QDeadlineTimer stalled(2000);
    while (written < data.size() && !stalled.hasExpired()) {
        const ssize_t n
            = ::write(host.master(), data.constData() + written, static_cast<size_t>(data.size() - written));
        if (n > 0)
            written += n;
        else
            host.pollFor(POLLOUT, 10);
    }
    // More than 1048576 bytes taken shows that the tap kept bytes for the silent device, and fewer
    // than the 4194304 on offer shows that it stopped reading the host instead of buffering
    // without limit.
    QVERIFY2(written > (1 << 20) && written < data.size(), qPrintable(QString::number(written)));
    QByteArray got;
    const QDeadlineTimer deadline(60000);
    // The host goes on from where it stalled while the device drains. A byte dropped or sent twice
    // around the stall would shift what follows, and the comparison with the whole array would
    // fail.
    while (got.size() < data.size() && !deadline.hasExpired()) {
        if (written < data.size()) {
            const ssize_t n
                = ::write(host.master(), data.constData() + written, static_cast<size_t>(data.size() - written));
            if (n > 0)
                written += n;
        }
        device.pollFor(POLLIN, 1);
        got += device.readAvailable();
    }
    QCOMPARE(got.size(), data.size());
    QVERIFY(got == data);
    QVERIFY(tap.stop());
    QVERIFY(tap.out.contains("summary A>B: " + QByteArray::number(data.size()) + " bytes"));
}

void TestRylUtilsTap::hangUpEndsTheTap_data()
{
    QTest::addColumn<int>("side");
    QTest::newRow("host hangs up") << 0;
    QTest::newRow("device hangs up") << 1;
}

void TestRylUtilsTap::hangUpEndsTheTap()
{
    QFETCH(int, side);
    End host;
    End device;
    Tap tap;
    QVERIFY(tap.start({host.path, device.path}));
    QVERIFY(host.write(sfm(0x1, "\x01")));
    QVERIFY(!device.read(sfm(0x1, "\x01").size()).isEmpty());
    // A frame cut off by the hang-up: sent on first, then reported as unfinished.
    End &leaving = side == 0 ? host : device;
    End &staying = side == 0 ? device : host;
    QVERIFY(leaving.write(QByteArray::fromHex("028001")));
    // Reading the three bytes at the other side first makes sure that the tap has taken them. A
    // hang-up right after the write could discard them in the terminal, and no unfinished frame
    // would be reported.
    QCOMPARE(staying.read(3), QByteArray::fromHex("028001"));
    leaving.close();
    QVERIFY(tap.waitForExit());
    QCOMPARE(tap.exitCode(), 3);
    QVERIFY2(tap.err.contains("lost " + (side == 0 ? host.path : device.path).toUtf8()), tap.err.constData());
    // Losing one side ends both directions, so both summaries are marked as incomplete whichever
    // side left.
    QVERIFY2(tap.out.contains("summary A>B (incomplete): "), tap.out.constData());
    QVERIFY(tap.out.contains("summary B>A (incomplete): "));
    QVERIFY(tap.out.contains("discarded  3 bytes: frame unfinished at the end of the input"));
}

void TestRylUtilsTap::reconnectHoldsTheBytesForTheLostSide()
{
    // The tap opens the device by a link, which the test points at a new pseudo-terminal once
    // the first has hung up: the same name comes back, as a USB adapter plugged in again does.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("device"));
    End host;
    auto device = std::make_unique<End>();
    QVERIFY(QFile::link(device->path, link));
    Tap tap;
    QVERIFY(tap.start({host.path, link, QStringLiteral("--reconnect")}));
    device->close();
    // Its name goes too: the number of a closed pty is soon another one's (another test's in a
    // parallel run), which the tap would otherwise open behind the old link and send the host's
    // bytes to.
    QVERIFY(QFile::remove(link));
    QVERIFY(waitUntil([&] { return tap.err.contains("waiting for"); }));
    // While the device is away, the host's bytes wait for it.
    const QByteArray meanwhile = sfm(0x42, "\x01\x02") + "\x55";
    QVERIFY(host.write(meanwhile));
    // The tap has read them (it reports what it reads at once) before the device is back.
    QVERIFY(waitUntil([&] { return tap.out.contains("A>B") && tap.out.contains("id=0x"); }));
    auto back = std::make_unique<End>();
    QVERIFY(QFile::link(back->path, link));
    QCOMPARE(back->read(meanwhile.size()), meanwhile);
    QVERIFY(waitUntil([&] { return tap.err.contains("is back"); }));
    // And the conversation goes on both ways.
    QVERIFY(back->write(sfm(0x43, "\x03")));
    QCOMPARE(host.read(sfm(0x43, "\x03").size()), sfm(0x43, "\x03"));
    QVERIFY(tap.stop());
    QCOMPARE(tap.exitCode(), 0);
    QVERIFY(tap.out.contains("summary A>B: " + QByteArray::number(meanwhile.size()) + " bytes, 1 telegram"));
}

void TestRylUtilsTap::ptyLinkStandsInForTheDevice()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyTAP"));
    End device;
    Tap tap;
    const QString recording = dir.filePath(QStringLiteral("tap.pcapng"));
    QVERIFY(tap.start({QStringLiteral("--pty"), link, device.path, QStringLiteral("--names"), QStringLiteral("app,dev"),
        QStringLiteral("--record"), recording}));
    QVERIFY(QFileInfo(link).isSymLink());

    // The host application: opens the link as it would open the device, and talks through it.
    for (int round = 0; round < 2; ++round) { // it may close and reopen the link
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. O_NONBLOCK
        // lets the read below return when nothing has arrived, so that its deadline can take
        // effect.
        const int app = ::open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        QVERIFY(app >= 0);
        struct termios raw
        {
        };
        ::tcgetattr(app, &raw);
        // In the default mode a terminal holds input until a line ends, echoes it and translates
        // some bytes. Raw mode passes the binary frames through unchanged.
        cfmakeraw(&raw);
        ::tcsetattr(app, TCSANOW, &raw);
        // The payload is the number of the round, so a request left over from before the link was
        // reopened would not match the second one.
        const QByteArray request = sfm(0x7, QByteArray(1, static_cast<char>(round)));
        QCOMPARE(::write(app, request.constData(), static_cast<size_t>(request.size())), request.size());
        QCOMPARE(device.read(request.size()), request);
        const QByteArray answer = sfm(0x8, "\x2a");
        QVERIFY(device.write(answer));
        QByteArray got;
        const QDeadlineTimer deadline(TIMEOUT_MS);
        while (got.size() < answer.size() && !deadline.hasExpired()) {
            struct pollfd poller
            {
                app, POLLIN, 0
            };
            ::poll(&poller, 1, 10);
            char buffer[256];
            const ssize_t n = ::read(app, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, n);
        }
        QCOMPARE(got, answer);
        ::close(app);
    }
    // Two rounds of a request and an answer make four lines.
    QVERIFY(waitUntil([&] { return tap.lines().size() >= 4; }));
    QVERIFY(tap.stop());
    QCOMPARE(tap.exitCode(), 0);
    QVERIFY(tap.lines()[0].contains("  app>dev           0  telegram   id=0x7 "));
    QVERIFY(tap.lines()[1].contains("  dev>app           0  telegram   id=0x8 "));
    QVERIFY(!QFileInfo(link).isSymLink()); // removed on exit
    // The recording names the host's side by the link the application opened, with no speed.
    QFile file(recording);
    QVERIFY(file.open(QIODevice::ReadOnly));
    RylUtils::PcapngReader reader(&file);
    RylUtils::PcapngPacket packet;
    QVERIFY(reader.readPacket(packet));
    QCOMPARE(packet.direction, RylUtils::PcapngPacket::Outbound);
    // The interfaces are read after a packet, since pcapng describes an interface before the first
    // packet that refers to it. Finding two at this point shows that both sides are described
    // ahead of the traffic, even though the device has sent nothing yet in the packets read.
    const QList<RylUtils::PcapngInterface> interfaces = reader.interfaces();
    QCOMPARE(interfaces.size(), 2);
    QCOMPARE(interfaces[0].name, link);
    QCOMPARE(interfaces[0].description, QStringLiteral("pseudo-terminal"));
    QCOMPARE(interfaces[1].name, device.path);
}

void TestRylUtilsTap::intervalShowsEachDirectionsLoad_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// --interval 1 with A at 9600 8N1 (960 bytes/s) and B at 19200 8N1 (1920 bytes/s), each side
// sending 480 bytes/s: about 50 % from A and 25 % from B in the whole intervals, each over its
// sender's line, with the summaries' figures in agreement.
void TestRylUtilsTap::intervalShowsEachDirectionsLoad()
{
    QFETCH(bool, json);
    End host;
    End device;
    Tap tap;
    QStringList arguments {host.path, device.path, QStringLiteral("--baud"), QStringLiteral("9600"),
        QStringLiteral("--b-serial"), QStringLiteral("19200 8N1"), QStringLiteral("--interval"), QStringLiteral("1"),
        QStringLiteral("--summary")};
    if (json)
        arguments << QStringLiteral("--json");
    QVERIFY(tap.start(arguments));
    QByteArray request; // 48 bytes or a little more, every 100 ms, each way
    while (request.size() < 48)
        request += sfm(0x123, "ABCDEF");
    QByteArray answer;
    while (answer.size() < 48)
        answer += sfm(0x321, "GHIJKL");
    // The expected load is taken from the real length, because a message can exceed 48 bytes. Ten
    // messages a second of 48 bytes give 480 / 960 = 50 %, while 52 bytes would give about 54 %.
    const double expectedA = 100.0 * 10.0 * double(request.size()) / 960.0;
    const double expectedB = 100.0 * 10.0 * double(answer.size()) / 1920.0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 36; ++i) {
        QVERIFY(host.write(request));
        QVERIFY(device.write(answer));
        // Each round waits for a point in time counted from the start, so a late round does not
        // delay those after it. With next at 500 and 430 ms elapsed the wait is 70 ms; at 510 ms
        // it is 0.
        const qint64 next = (i + 1) * 100;
        QTest::qWait(static_cast<int>(qMax<qint64>(0, next - clock.elapsed())));
        // The received bytes are discarded. Reading them keeps the terminals from filling, which
        // would hold back the tap and distort the load.
        device.readAvailable();
        host.readAvailable();
    }
    QVERIFY(tap.stop());
    QCOMPARE(tap.exitCode(), 0);

    QMap<QString, QList<double>> loads; // by direction, in order
    QMap<QString, QJsonObject> summaries;
    // Only interval lines without errors or discarded bytes match; the groups hold the direction
    // and the load. Other text lines, such as the summaries, are passed over.
    const QRegularExpression textLine(QStringLiteral(R"(^\S+  (A>B|B>A) +\d+  interval   telegrams/s=[0-9.]+ )"
                                                     R"(bytes/s=[0-9.]+ errors=0 discarded-bytes=0 load=([0-9.]+)%$)"));
    for (const QByteArray &line : tap.lines()) {
        if (json) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            const QString direction = object.value(QStringLiteral("direction")).toString();
            if (object.value(QStringLiteral("type")) == QLatin1String("interval"))
                loads[direction].append(object.value(QStringLiteral("load")).toDouble());
            else if (object.value(QStringLiteral("type")) == QLatin1String("summary"))
                summaries.insert(direction, object);
            else
                QFAIL(line.constData()); // --summary shows no segment
        } else if (const auto match = textLine.match(QString::fromUtf8(line)); match.hasMatch()) {
            loads[match.captured(1)].append(match.captured(2).toDouble());
        }
    }
    // QMap returns its keys sorted, so A>B comes first. The comparison also fails if a direction
    // had no interval line, or if one with an unexpected name appeared.
    QCOMPARE(loads.keys(), QStringList({QStringLiteral("A>B"), QStringLiteral("B>A")}));
    for (const auto &[direction, expected] :
        {std::pair {QStringLiteral("A>B"), expectedA}, std::pair {QStringLiteral("B>A"), expectedB}}) {
        const QList<double> &figures = loads[direction];
        // Three figures leave at least one between the first and the last to check. At 48 bytes a
        // message the accepted ranges are 38 to 62 and 13 to 37, so loads given to the wrong
        // direction would fail.
        QVERIFY2(figures.size() >= 3, tap.out.constData());
        // The first interval began before the test's traffic, and the last one it may have cut.
        for (qsizetype i = 1; i < figures.size() - 1; ++i)
            QVERIFY2(figures[i] > expected - 12 && figures[i] < expected + 12, tap.out.constData());
        if (!json)
            continue;
        const QJsonObject summary = summaries.value(direction);
        const QJsonObject load = summary.value(QStringLiteral("load")).toObject();
        // The summary covers every interval, including the first and the last, which the check
        // above leaves out.
        QCOMPARE(load.value(QStringLiteral("intervals")).toInteger(), figures.size());
        QCOMPARE(load.value(QStringLiteral("maximum")).toDouble(), *std::max_element(figures.begin(), figures.end()));
        const QJsonArray busiest = summary.value(QStringLiteral("busiest")).toArray();
        // Each side sends a single id, so the list has one entry.
        QCOMPARE(busiest.size(), 1);
        QCOMPARE(busiest.at(0)[QStringLiteral("id")].toInt(), direction == QLatin1String("A>B") ? 0x123 : 0x321);
    }
    if (!json) {
        QCOMPARE(tap.out.count("\n  load: min="), 2);
        QVERIFY(tap.out.contains("\n  busiest: id=0x123 telegrams="));
        QVERIFY(tap.out.contains("\n  busiest: id=0x321 telegrams="));
    }
}

// --record: both directions in one file, each side an interface of its own, what the host (A)
// sent outbound and what the device sent inbound; each direction's packets, joined, are what was
// sent that way, cut as the tap's channels cut it, and tshark's dissector names the directions
// the same way.
void TestRylUtilsTap::recordHoldsBothDirections()
{
    End host;
    End device;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("tap.pcapng"));
    Tap tap;
    QVERIFY(tap.start({host.path, device.path, QStringLiteral("--record"), file, QStringLiteral("--summary"),
        QStringLiteral("--json")}));
    const QByteArray fromHost = stream("noise and cut frames", 5, 3000);
    const QByteArray fromDevice = stream("noise and cut frames", 6, 3000);
    // The recording's times count from the Unix epoch, so the limits come from the wall clock and
    // not from nowNs().
    const qint64 startNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    for (qsizetype at = 0; at < fromHost.size(); at += 300) { // a conversation, in turns
        QVERIFY(host.write(fromHost.mid(at, 300)));
        // The expected length comes from the piece itself, because mid() returns fewer than 300
        // bytes at the end of the stream.
        QCOMPARE(device.read(fromHost.mid(at, 300).size()), fromHost.mid(at, 300));
        QVERIFY(device.write(fromDevice.mid(at, 300)));
        QCOMPARE(host.read(fromDevice.mid(at, 300).size()), fromDevice.mid(at, 300));
    }
    QVERIFY(tap.stop());
    // The clock reading is cut to whole milliseconds, so one is added. A packet stamped at 12.7 ms
    // with the end read at 12.9 ms would otherwise lie after a limit of 12 ms.
    const qint64 endNs = (QDateTime::currentMSecsSinceEpoch() + 1) * 1000000;
    QCOMPARE(tap.exitCode(), 1); // cut frames fail

    QVERIFY(QFileInfo::exists(file));
    const PcapngTestSupport::ReadResult recording = PcapngTestSupport::readRecording(file);
    QVERIFY2(recording.error.isEmpty(), qPrintable(recording.error));
    const QList<RylUtils::PcapngPacket> &packets = recording.packets;
    const QList<RylUtils::PcapngInterface> &interfaces = recording.interfaces;
    QCOMPARE(interfaces.size(), 2);
    QCOMPARE(interfaces[0].name, host.path);
    QCOMPARE(interfaces[1].name, device.path);
    QCOMPARE(interfaces[1].description, QStringLiteral("115200 8N1"));
    QByteArray outbound;
    QByteArray inbound;
    std::array<qint64, 2> telegrams {};
    std::array<qint64, 2> lastNs {};
    for (const RylUtils::PcapngPacket &packet : std::as_const(packets)) {
        const bool fromA = packet.direction == RylUtils::PcapngPacket::Outbound;
        QCOMPARE(packet.interfaceId, fromA ? 0 : 1);
        // A packet that is not outbound has been treated as coming from B up to here, so any
        // direction other than inbound has to fail.
        QVERIFY(fromA || packet.direction == RylUtils::PcapngPacket::Inbound);
        (fromA ? outbound : inbound) += packet.data;
        if (packet.kind == RylUtils::TelegramSplitter::Segment::Telegram)
            ++telegrams[fromA ? 0 : 1];
        QVERIFY(packet.timeKnown && packet.time >= startNs && packet.time <= endNs);
        // Order is required only within a direction. Discarded bytes can be reported after a later
        // answer from the other side, so times may step back between the two.
        QVERIFY(packet.time >= lastNs[fromA ? 0 : 1]); // in time order within a direction
        lastNs[fromA ? 0 : 1] = packet.time;
    }
    QVERIFY(outbound == fromHost);
    QVERIFY(inbound == fromDevice);
    const QList<QJsonObject> summaries = tap.objects(QStringLiteral("summary"));
    QCOMPARE(summaries.size(), 2);
    QCOMPARE(summaries[0].value(QStringLiteral("telegrams")).toInteger(), telegrams[0]);
    QCOMPARE(summaries[1].value(QStringLiteral("telegrams")).toInteger(), telegrams[1]);

    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    // The skip comes after the checks of the recording itself, which therefore run without tshark
    // as well.
    if (tshark.isEmpty())
        QSKIP("tshark is not installed (Debian: tshark)");
    QProcess fields;
    fields.start(tshark, PcapngTestSupport::tsharkArguments(file, {}, {"rylutils.direction", "frame.interface_id"}));
    QVERIFY(fields.waitForFinished(120000));
    QCOMPARE(fields.exitCode(), 0);
    QByteArrayList rows = fields.readAllStandardOutput().split('\n');
    // The output ends with a line break, so splitting it leaves an empty last element. It is
    // removed here so that one row remains for each packet.
    QCOMPARE(rows.takeLast(), QByteArray());
    QCOMPARE(rows.size(), packets.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const bool fromA = packets[i].direction == RylUtils::PcapngPacket::Outbound;
        QCOMPARE(rows[i], fromA ? QByteArray("out\t0") : QByteArray("in\t1"));
    }
}

void TestRylUtilsTap::badUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("one line") << QStringList {QStringLiteral("/dev/null")} << QByteArray("tap needs two lines");
    // Names become part of direction labels and capture file names, and the tap refuses one that
    // contains a slash. It also refuses two equal names, which would make both directions look
    // alike.
    QTest::newRow("bad names") << QStringList {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("--names"),
        QStringLiteral("a/b,c")}
                               << QByteArray("--names a/b,c is not");
    QTest::newRow("same names") << QStringList {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("--names"),
        QStringLiteral("a,a")} << QByteArray("--names a,a is not");
    QTest::newRow("side serial for tcp") << QStringList {QStringLiteral("tcp://localhost:1"), QStringLiteral("y"),
        QStringLiteral("--a-serial"), QStringLiteral("9600")}
                                         << QByteArray("--a-serial is a serial option");
    QTest::newRow("bad side serial") << QStringList {QStringLiteral("x"), QStringLiteral("y"),
        QStringLiteral("--b-serial"), QStringLiteral("fast")}
                                     << QByteArray("--b-serial: ");
    QTest::newRow("pty with two lines") << QStringList {QStringLiteral("--pty"), QStringLiteral("l"),
        QStringLiteral("x"), QStringLiteral("y")}
                                        << QByteArray("--pty LINK taps between LINK and one DEVICE");
}

void TestRylUtilsTap::badUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    QProcess process;
    // A plain QProcess is used because Tap::start() expects a tap that keeps running. Status 2 is
    // for wrong usage, apart from 1 for failed decoding and 3 for a lost side, and the message
    // shows which argument was refused.
    process.start(QStringLiteral(RYLUTILS_TOOL), QStringList {QStringLiteral("tap")} + arguments);
    QVERIFY(process.waitForFinished(TIMEOUT_MS));
    QCOMPARE(process.exitCode(), 2);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.contains(message), err.constData());
}

// The tests need an event loop for processes and sockets but no display, so the main function
// creates a QCoreApplication. The moc output is included below because the class with Q_OBJECT is
// defined in this source file.
QTEST_GUILESS_MAIN(TestRylUtilsTap)
#include "tst_rylutils_tap.moc"
