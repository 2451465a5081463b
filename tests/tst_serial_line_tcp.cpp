// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// SerialLine over TCP: the open that never blocks, refused and malformed addresses, and
// reconnecting, against local servers.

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

class TestSerialLineTcp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void tcp();
    void tcpRefusedAndMalformed();
    void tcpReconnects();
    void asyncOpenOfALateServer();
    void connectTimesOut_data();
    void connectTimesOut();
    void waitForOpened();
};

void TestSerialLineTcp::tcp()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString name = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    SerialLine line;
    QSignalSpy opened(&line, &SerialLine::opened);
    QVERIFY2(line.open(name), qPrintable(line.errorString()));
    QCOMPARE(line.state(), SerialLine::State::Opening);
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, TIMEOUT_MS);
    QVERIFY(line.isTcp());
    QCOMPARE(line.devicePath(), QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(line.description(), name);
    auto *socket = qobject_cast<QTcpSocket *>(line.device());
    QVERIFY(socket);
    QCOMPARE(socket->readBufferSize(), SerialLine::READ_BUFFER_SIZE);
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(TIMEOUT_MS));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    peer->write("from the server");
    QVERIFY(peer->waitForBytesWritten(TIMEOUT_MS));
    QCOMPARE(readLine(line, 15), QByteArray("from the server"));
    line.device()->write("to the server");
    QVERIFY(line.drain(TIMEOUT_MS));
    QTRY_COMPARE_WITH_TIMEOUT(peer->bytesAvailable(), qint64(13), TIMEOUT_MS);

    QSignalSpy lost(&line, &SerialLine::lost);
    peer->close();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, TIMEOUT_MS);
    QCOMPARE(lost.at(0).at(0).toString(), QStringLiteral("the server closed the connection"));
    QCOMPARE(line.state(), SerialLine::State::Closed);
    // A second report would come with the socket's next event, which 50 ms of events would deliver.
    QTest::qWait(50);
    QCOMPARE(lost.size(), 1);
}

void TestSerialLineTcp::tcpRefusedAndMalformed()
{
    quint16 port = 0;
    {
        QTcpServer server; // a port where nothing listens any more
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
    }
    SerialLine line;
    const QString name = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    QVERIFY(line.open(name));
    QVERIFY(!line.waitForOpened(TIMEOUT_MS));
    QCOMPARE(line.error(), SerialLine::DeviceNotFoundError);
    QVERIFY2(line.errorString().startsWith(QStringLiteral("cannot connect to %1: connection refused").arg(name)),
        qPrintable(line.errorString()));

    // A name that no name service knows (.invalid never resolves). The lookup runs in a thread,
    // so in a child: the thread sanitizer refuses new threads in a process that has started
    // child processes (QProcess) before.
    std::unique_ptr<QProcess> child = startChild({}, QCoreApplication::applicationFilePath(),
        {QStringLiteral("--open"), QStringLiteral("tcp://nosuch.invalid:1")});
    QVERIFY(child->waitForFinished(TIMEOUT_MS));
    const QString output = QString::fromLocal8Bit(child->readAllStandardOutput());
    QVERIFY2(output.startsWith(QStringLiteral("failed %1 cannot connect to tcp://nosuch.invalid:1: no such host "
                                              "nosuch.invalid (")
                                   .arg(static_cast<int>(SerialLine::DeviceNotFoundError))),
        qPrintable(output));
    QVERIFY2(output.contains(QLatin1String("; check the name")), qPrintable(output));

    for (const QString &bad : {QStringLiteral("tcp://host"), QStringLiteral("tcp://:4001"),
             QStringLiteral("tcp://host:4001/path"), QStringLiteral("tcp://host:99999")}) {
        QVERIFY(!line.open(bad));
        QCOMPARE(line.error(), SerialLine::DeviceNotFoundError);
        QVERIFY2(line.errorString().contains(QLatin1String("tcp://HOST:PORT")), qPrintable(line.errorString()));
    }
}

void TestSerialLineTcp::tcpReconnects()
{
    // Nothing listens yet: the line waits for the device server.
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    SerialSettings settings;
    settings.setReconnectIntervalMs(RECONNECT_MS);
    SerialLine line(settings);
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy lost(&line, &SerialLine::lost);
    QSignalSpy restored(&line, &SerialLine::restored);
    QVERIFY(line.open(QStringLiteral("tcp://127.0.0.1:%1").arg(port)));
    QVERIFY(line.waitForOpened(TIMEOUT_MS));
    QCOMPARE(line.state(), SerialLine::State::Waiting);
    QCOMPARE(line.error(), SerialLine::DeviceNotFoundError);
    // Nothing is asserted on this wait: the server starts after a few attempts have failed.
    QTest::qWait(3 * RECONNECT_MS);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, TIMEOUT_MS);
    QCOMPARE(restored.size(), 0);
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(TIMEOUT_MS));

    // The server drops the connection: lost, and the line connects again.
    delete server.nextPendingConnection();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, TIMEOUT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, TIMEOUT_MS);
    QCOMPARE(opened.size(), 2);
    QVERIFY(qobject_cast<QTcpSocket *>(line.device()));
    QVERIFY(line.restoredAt() >= line.lostAt());
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(TIMEOUT_MS));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    peer->write("again");
    QVERIFY(peer->waitForBytesWritten(TIMEOUT_MS));
    QCOMPARE(readLine(line, 5), QByteArray("again"));
    QCOMPARE(lost.size(), 1);
}

namespace {

// A listening server whose queue of connections is full: the kernel drops a new connection's
// SYN, so that a connect to it stays under way, until accept() makes room and the client's next
// SYN (a second later) gets in.
struct FullServer
{
    QTcpServer server;
    std::vector<std::unique_ptr<QTcpSocket>> fillers;

    bool fill()
    {
        server.setListenBacklogSize(0);
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        // Connect until one does not get through at once: the queue is full then.
        for (int i = 0; i < 8; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
            const bool connected = socket->waitForConnected(200);
            fillers.push_back(std::move(socket));
            if (!connected)
                return true;
        }
        return false;
    }
    QString name() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()); }
};

} // namespace

// open() over TCP returns at once, and the event loop runs while the connection is under way;
// the server accepts it late, and the line opens then.
void TestSerialLineTcp::asyncOpenOfALateServer()
{
    FullServer full;
    if (!full.fill())
        QSKIP("the kernel here takes every connection: no connect stays under way");
    SerialLine line;
    line.setConnectTimeoutMs(30000);
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy errors(&line, &SerialLine::errorOccurred);
    QSignalSpy states(&line, &SerialLine::stateChanged);
    // A blocking open would return only once the server accepts (it waits for that below).
    QVERIFY(line.open(full.name()));
    QCOMPARE(line.state(), SerialLine::State::Opening);
    QVERIFY(!line.isOpen());
    QVERIFY(!line.device());
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(10);
    // Nothing is asserted on this wait but that the event loop ran: the connection is held back.
    QTest::qWait(200);
    QVERIFY(ticks > 0);
    QCOMPARE(line.state(), SerialLine::State::Opening);
    QCOMPARE(opened.size(), 0);

    // Room in the queue: the server takes the fillers, then the line's connection.
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    QTRY_VERIFY_WITH_TIMEOUT(
        (full.server.waitForNewConnection(10),
            [&] {
                while (QTcpSocket *socket = full.server.nextPendingConnection())
                    accepted.emplace_back(socket);
                return !opened.isEmpty();
            }()),
        TIMEOUT_MS);
    QCOMPARE(line.state(), SerialLine::State::Open);
    QVERIFY(qobject_cast<QTcpSocket *>(line.device()));
    QCOMPARE(errors.size(), 0);
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.at(0).at(0).value<SerialLine::State>(), SerialLine::State::Opening);
    QCOMPARE(states.at(1).at(0).value<SerialLine::State>(), SerialLine::State::Open);
}

void TestSerialLineTcp::connectTimesOut_data()
{
    QTest::addColumn<bool>("waiting"); // waitForOpened(), else the event loop
    QTest::newRow("in the event loop") << false;
    QTest::newRow("waitForOpened()") << true;
}

// A connection that does not come: TimeoutError after connectTimeoutMs(), or when
// waitForOpened() runs out of time first, and the line is closed.
void TestSerialLineTcp::connectTimesOut()
{
    QFETCH(bool, waiting);
    FullServer full;
    if (!full.fill())
        QSKIP("the kernel here takes every connection: no connect stays under way");
    SerialLine line;
    line.setConnectTimeoutMs(waiting ? 30000 : 300);
    QSignalSpy errors(&line, &SerialLine::errorOccurred);
    QVERIFY(line.open(full.name()));
    if (waiting) {
        QVERIFY(!line.waitForOpened(300));
        QCOMPARE(errors.size(), 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, TIMEOUT_MS);
    }
    QCOMPARE(errors.at(0).at(0).value<SerialLine::Error>(), SerialLine::TimeoutError);
    QCOMPARE(line.error(), SerialLine::TimeoutError);
    QCOMPARE(line.errorString(), QStringLiteral("cannot connect to %1: no connection within 300 ms").arg(full.name()));
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.waitForOpened(0)); // nothing under way any more
}

// Without an event loop: waitForOpened() delivers opened() from inside, as a synchronous open did.
void TestSerialLineTcp::waitForOpened()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    SerialLine line;
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy devices(&line, &SerialLine::deviceChanged);
    QVERIFY(line.open(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort())));
    QCOMPARE(line.state(), SerialLine::State::Opening);
    QVERIFY2(line.waitForOpened(TIMEOUT_MS), qPrintable(line.errorString()));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.at(0).at(0).value<QIODevice *>(), line.device());
    QVERIFY(line.waitForOpened(0)); // already open
    QCOMPARE(line.error(), SerialLine::NoError);
}

RYLUTILS_SERIAL_LINE_TEST_MAIN(TestSerialLineTcp)

#include "tst_serial_line_tcp.moc"
