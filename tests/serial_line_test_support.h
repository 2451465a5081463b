// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_TESTS_SERIAL_LINE_TEST_SUPPORT_H
#define RYLUTILS_TESTS_SERIAL_LINE_TEST_SUPPORT_H

// What the tests of SerialLine share: real pseudo-terminals (openpty) and local TCP sockets, and
// the test program as a child process. Run with "--open DEVICE" [--hold] [--on-input], a test
// program opens DEVICE with a SerialLine, prints the outcome ("opened" or "failed", error() as a
// number, errorString()) and, with --hold, keeps it open until it is killed: the tests start it
// as another process (or as another user) that holds or opens a line. With --on-input it opens
// once a byte arrives on its standard input (after printing "ready"), so that several of them
// open at the same moment.

#include "tool_test_support.h"

#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <cstdio>
#include <memory>

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SerialLineTestSupport {

using RylUtils::SerialLine;
using ToolTestSupport::lockFileOf;
using ToolTestSupport::TIMEOUT_MS;

constexpr int RECONNECT_MS = 50;

// A pseudo-terminal: the test plays the device's far end on the master.
using Pty = ToolTestSupport::PtyPair;

// Writes @p bytes to the master while the event loop runs, for more than the pty holds; false on
// time-out.
inline bool feed(const Pty &pty, const QByteArray &bytes)
{
    const auto processEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
    return pty.writeWithin(bytes, TIMEOUT_MS, processEvents) == bytes.size();
}

// QSerialPort makes the terminal exclusive (TIOCEXCL, which stops other users than root); a
// holder that is killed leaves it so while the test's own slave end keeps the pty open, where a
// real device would be closed and reset. This resets it.
inline void resetExclusive(const Pty &pty)
{
    ::ioctl(pty.slave(), TIOCNXCL);
}

// Reads from the line's device until @p size bytes arrived or the time is up.
inline QByteArray readLine(SerialLine &line, qsizetype size)
{
    QByteArray bytes;
    const QDeadlineTimer deadline(TIMEOUT_MS);
    while (bytes.size() < size && !deadline.hasExpired() && line.device()) {
        if (line.device()->bytesAvailable() == 0)
            line.device()->waitForReadyRead(20);
        bytes += line.device()->readAll();
    }
    return bytes;
}

inline bool lockDirectoryUsable()
{
    const QFileInfo info(QStringLiteral("/var/lock"));
    return info.isDir() && info.isWritable();
}

// The process id of a process that has ended.
inline qint64 deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Runs this program as a child that opens a device (see the top of this file).
inline std::unique_ptr<QProcess> startChild(const QStringList &prefix, const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(prefix + arguments);
    process->start();
    return process;
}

inline int childMain(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList flags = app.arguments().mid(3);
    if (flags.contains(QLatin1String("--on-input"))) {
        std::printf("ready\n");
        std::fflush(stdout);
        char go = 0;
        if (::read(STDIN_FILENO, &go, 1) != 1)
            return 2;
    }
    SerialLine line;
    const bool ok = line.open(QString::fromLocal8Bit(argv[2])) && line.waitForOpened();
    std::printf("%s %d %s\n", ok ? "opened" : "failed", static_cast<int>(line.error()),
        line.errorString().toLocal8Bit().constData());
    std::fflush(stdout);
    if (ok && flags.contains(QLatin1String("--hold")))
        return QCoreApplication::exec();
    return ok ? 0 : 1;
}

} // namespace SerialLineTestSupport

/** main() of a SerialLine test: the child of the file comment with --open, else the test @p TestClass. */
#define RYLUTILS_SERIAL_LINE_TEST_MAIN(TestClass)                                                                     \
    int main(int argc, char *argv[])                                                                                  \
    {                                                                                                                 \
        if (argc >= 3 && qstrcmp(argv[1], "--open") == 0)                                                             \
            return SerialLineTestSupport::childMain(argc, argv);                                                      \
        QCoreApplication app(argc, argv);                                                                             \
        TestClass test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                    \
        return QTest::qExec(&test, argc, argv);                                                                       \
    }

#endif // RYLUTILS_TESTS_SERIAL_LINE_TEST_SUPPORT_H
