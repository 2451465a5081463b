// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// SerialLine::drain(): waiting until what was written has gone out, on a pseudo-terminal and
// over TCP.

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

class TestSerialLineDrain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void drain();
    void drainTimesOutWhenTheLineDoesNotTake();
    void drainTimesOutOverTcp();
};

void TestSerialLineDrain::drain()
{
    SerialLine closed;
    QString error;
    QSignalSpy errors(&closed, &SerialLine::errorOccurred);
    QVERIFY(!closed.drain(100, &error));
    QVERIFY2(error.contains(QLatin1String("not open")), qPrintable(error));
    QCOMPARE(closed.error(), SerialLine::NotOpenError);
    QCOMPARE(errors.size(), 1);

    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    const QByteArray bytes(4000, 'x');
    QCOMPARE(line.device()->write(bytes), bytes.size());
    QVERIFY2(line.drain(TIMEOUT_MS, &error), qPrintable(error));
    QCOMPARE(line.device()->bytesToWrite(), qint64(0));
    QCOMPARE(pty.read(bytes.size()), bytes);
}

// A pty's far end that reads nothing: once the kernel's buffers are full, what the line holds
// cannot leave, as with CTS held low. (A pty has no transmit queue of its own, so the wait in
// the kernel's output queue only shows on a real UART.)
void TestSerialLineDrain::drainTimesOutWhenTheLineDoesNotTake()
{
    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    const QByteArray bytes(4 * 1024 * 1024, 'x');
    QCOMPARE(line.device()->write(bytes), bytes.size());
    QElapsedTimer timer;
    timer.start();
    QString error;
    QVERIFY(!line.drain(200, &error));
    QVERIFY2(timer.elapsed() < TIMEOUT_MS, "drain() does not keep to its time-out");
    QVERIFY2(
        QRegularExpression(
            QStringLiteral("^\\d+ bytes not written to %1 within 200 ms$").arg(QRegularExpression::escape(pty.path)))
            .match(error)
            .hasMatch(),
        qPrintable(error));
    QCOMPARE(line.errorString(), error);
    QCOMPARE(line.error(), SerialLine::TimeoutError);
    QVERIFY(line.isOpen());
}

// Over TCP: a peer that reads nothing and has a small receive buffer. What the kernel took
// stays in the socket's send queue, unacknowledged, where drain() watches it.
void TestSerialLineDrain::drainTimesOutOverTcp()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const int small = 2048;
    QCOMPARE(::setsockopt(static_cast<int>(server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    SerialLine line;
    QVERIFY2(line.open(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort())) && line.waitForOpened(TIMEOUT_MS),
        qPrintable(line.errorString()));
    QVERIFY(server.waitForNewConnection(TIMEOUT_MS));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    const QByteArray bytes(8192, 'x'); // more than the peer takes, less than our send buffer
    QCOMPARE(line.device()->write(bytes), bytes.size());
    QString error;
    QVERIFY(!line.drain(200, &error));
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^[1-9]\\d* bytes (still waiting to go out on|not written to) %1 (after|within) 200 ms")
                     .arg(QRegularExpression::escape(line.name())))
                 .match(error)
                 .hasMatch(),
        qPrintable(error));

    // Once the peer reads, the queue empties and drain() succeeds.
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += peer->readAll()).size() == bytes.size(), TIMEOUT_MS);
    QVERIFY2(line.drain(TIMEOUT_MS, &error), qPrintable(error));
}

RYLUTILS_SERIAL_LINE_TEST_MAIN(TestSerialLineDrain)

#include "tst_serial_line_drain.moc"
