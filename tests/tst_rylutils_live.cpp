// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// What the live commands (monitor, send) share, on real pseudo-terminals: lines that cannot be
// opened or are busy, captures, standard output blocked or closed, and the summary after Ctrl-C.
#include "live_test_support.h"
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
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
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace LiveTestSupport;

// Runs the rylutils program as a child process against pseudo-terminals, a pipe or special device
// files, and judges it by its messages, exit status, standard output and capture files. QTest
// calls the private slots as tests, and a slot ending in _data first fills the table whose rows
// the test of the same name then fetches one at a time. Where a monitor gets to read a line, the
// test waits for "reading" on standard error before it writes, signals or starts a rival. The
// tests share one temporary directory, so a file left by one row is still there for the next.
class TestRylUtilsLive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row is a whole command line and a piece of the error text. The test looks for that
    // piece anywhere in standard error, so a row may leave out what comes before or after it, as
    // ": busy" does with the device name.
    void cannotOpen_data()
    {
        QTest::addColumn<QStringList>("arguments"); // PTY stands for a pseudo-terminal held by another monitor
        QTest::addColumn<QByteArray>("message");
        const QString missing = QStringLiteral("/dev/rylutils-no-such-device");
        QTest::newRow("missing") << QStringList {QStringLiteral("monitor"), missing}
                                 << QByteArray("cannot open /dev/rylutils-no-such-device: no such device");
        QTest::newRow("send, missing") << QStringList {QStringLiteral("send"), missing, QStringLiteral("--id"),
            QStringLiteral("1")} << QByteArray("cannot open /dev/rylutils-no-such-device: no such device");
        QTest::newRow("busy") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY")} << QByteArray(": busy");
        QTest::newRow("nothing listening")
            << QStringList {QStringLiteral("monitor"), QStringLiteral("tcp://127.0.0.1:1")}
            << QByteArray("cannot connect to tcp://127.0.0.1:1");
        // Nothing listens on this port, as the row above shows. Getting the option's message
        // instead of "cannot connect" means that the options are checked before the connection is
        // tried.
        QTest::newRow("serial option on tcp") << QStringList {QStringLiteral("monitor"),
            QStringLiteral("tcp://127.0.0.1:1"), QStringLiteral("--baud"),
            QStringLiteral("9600")} << QByteArray("--baud is a serial option; it does not apply to tcp://127.0.0.1:1");
        // The pseudo-terminal is held by another monitor in every row, so a usage row that names
        // it also shows that usage is reported even though the device is busy.
        QTest::newRow("bad parity") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
            QStringLiteral("--parity"), QStringLiteral("red")}
                                    << QByteArray("--parity red is not");
        QTest::newRow("bad time") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
            QStringLiteral("--time"), QStringLiteral("never")}
                                  << QByteArray("--time never");
        QTest::newRow("send without id") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("11")} << QByteArray("--id is required");
        // /dev/null exists and can be opened, but it is no terminal, so this reaches a different
        // refusal from the missing device.
        QTest::newRow("not a serial device") << QStringList {QStringLiteral("monitor"), QStringLiteral("/dev/null")}
                                             << QByteArray("cannot open /dev/null: not a serial device");
        QTest::newRow("send --esc without HEX") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("--esc")} << QByteArray("--esc needs the payload as HEX ('' for an empty one)");
        QTest::newRow("send --timeout 0") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--timeout"), QStringLiteral("0")}
                                          << QByteArray("--timeout 0 is not a positive number of seconds");
        QTest::newRow("repeated --baud") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
            QStringLiteral("--baud"), QStringLiteral("9600"), QStringLiteral("--baud"), QStringLiteral("19200")}
                                         << QByteArray("--baud given more than once");
        QTest::newRow("monitor --interval 0") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
            QStringLiteral("--interval"), QStringLiteral("0")}
                                              << QByteArray("--interval 0 is not a positive number of seconds");
        QTest::newRow("send --interval alone") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--interval"), QStringLiteral("10")}
                                               << QByteArray("give --repeat or --file too");
        QTest::newRow("send --repeat 0") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--repeat"), QStringLiteral("0")}
                                         << QByteArray("--repeat 0 is not a count from 1 up, or inf");
        QTest::newRow("send --repeat twice")
            << QStringList {QStringLiteral("send"), QStringLiteral("PTY"), QStringLiteral("--id"), QStringLiteral("1"),
                   QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--repeat"), QStringLiteral("3")}
            << QByteArray("--repeat given more than once");
        QTest::newRow("send --file and --id") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("--file"), QStringLiteral("-"), QStringLiteral("--id"),
            QStringLiteral("1")} << QByteArray("--file gives the telegrams; leave out --id, --rtr and HEX");
        QTest::newRow("send --file missing") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
            QStringLiteral("--file"), QStringLiteral("/nonexistent/telegrams")}
                                             << QByteArray("cannot read /nonexistent/telegrams: No such file");
    }

    // A device that cannot be opened, or bad usage: a message that names the device and the reason,
    // exit status 2.
    void cannotOpen()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        Pty pty;
        QVERIFY(pty.isOpen());
        Tool holder; // keeps the pseudo-terminal busy
        QVERIFY(holder.start({QStringLiteral("monitor"), pty.path}));
        // Without this wait the tool under test could open the line before the holder does, and
        // the busy row would then fail by chance.
        QVERIFY(holder.waitForErr("reading"));
        // The replacement works inside each string and is case-sensitive. That matters for the
        // message too: the "pty" in "an empty one" of the --esc row must stay as it is. A new row
        // must not use capital PTY for anything but the device.
        arguments.replaceInStrings(QStringLiteral("PTY"), pty.path);
        message.replace("PTY", pty.path.toLocal8Bit());
        Tool tool;
        QVERIFY(tool.start(arguments));
        QVERIFY(tool.waitForExit());
        QVERIFY2(tool.err.contains(message), tool.err.constData());
        QCOMPARE(tool.exitCode(), 2);
        // Errors belong on standard error alone, so that a program reading the tool's output is
        // never handed a message as data.
        QVERIFY(tool.out.isEmpty());
    }

    // Gets a refusal in one of two ways: an ordinary user takes all access away from the device,
    // while root, whom file modes do not stop, runs the monitor through a helper program as
    // somebody less privileged.
    void cannotOpenWithoutPermission()
    {
        Pty pty;
        QVERIFY(pty.isOpen());
        QString program = tool();
        QStringList prefix;
        if (::geteuid() == 0) {
            QString reason;
            program = unprivilegedRunner(&prefix, &reason);
            // An empty program name means that no such helper is available, with the cause in
            // reason. The test is then skipped, because a monitor run as root would open the
            // device and prove nothing.
            if (program.isEmpty())
                QSKIP(qPrintable(QStringLiteral("root ignores file modes, and %1").arg(reason)));
        } else {
            // Modes are checked when a file is opened, so descriptors that the test already holds
            // go on working; only the monitor's new open is refused.
            QCOMPARE(::chmod(pty.path.toLocal8Bit().constData(), 0), 0);
        }
        Tool monitor;
        // As root, program is the helper and prefix holds its own arguments, which must come
        // before the monitor's. Otherwise prefix is empty and program is the tool itself.
        QVERIFY(monitor.start(prefix + QStringList {QStringLiteral("monitor"), pty.path}, program));
        QVERIFY(monitor.waitForExit());
        QVERIFY2(monitor.err.contains("cannot open " + pty.path.toLocal8Bit() + ": permission denied"),
            monitor.err.constData());
        QCOMPARE(monitor.exitCode(), 2);
    }

    // Two monitors on one device, one by a symbolic link and one by the real path: the second is
    // refused as busy, with the holder named (also as root, which the device's own exclusive mode
    // lets through).
    void busyByLinkAndByPath()
    {
        Pty pty;
        QVERIFY(pty.isOpen());
        const QString link = m_dir.filePath(QStringLiteral("adapter"));
        // QFile::link does not replace an existing file, so a leftover link would make the next
        // check fail. The result is ignored, since usually there is nothing to remove.
        QFile::remove(link);
        QVERIFY(QFile::link(pty.path, link));
        Tool holder;
        QVERIFY(holder.start({QStringLiteral("monitor"), link}));
        QVERIFY(holder.waitForErr("reading"));
        // The holder came in by the link, so the real path checks that both names are recognised
        // as one device, and the link checks the plain case of the same name twice.
        for (const QString &name : {pty.path, link}) {
            Tool second;
            QVERIFY(second.start({QStringLiteral("monitor"), name}));
            QVERIFY(second.waitForExit());
            QCOMPARE(second.exitCode(), 2);
            // The process number ties the message to this very holder, so a busy report that names
            // some other process does not pass.
            QVERIFY2(second.err.contains(": busy: process " + QByteArray::number(holder.process.processId())
                         + " (rylutils) has it open"),
                second.err.constData());
        }
    }

    void lineIsOpenedBeforeTheCapture_data()
    {
        QTest::addColumn<QStringList>("arguments"); // then --capture FILE
        QTest::newRow("monitor, missing device")
            << QStringList {QStringLiteral("monitor"), QStringLiteral("/dev/rylutils-no-such-device")};
        QTest::newRow("monitor, refused connection")
            << QStringList {QStringLiteral("monitor"), QStringLiteral("tcp://127.0.0.1:1")};
        QTest::newRow("send, missing device") << QStringList {QStringLiteral("send"),
            QStringLiteral("/dev/rylutils-no-such-device"), QStringLiteral("--id"), QStringLiteral("1")};
        QTest::newRow("simulate, refused link")
            << QStringList {QStringLiteral("simulate"), QStringLiteral("--link"), QStringLiteral("/dev/null")};
    }

    // A line that cannot be opened leaves yesterday's capture as it was.
    void lineIsOpenedBeforeTheCapture()
    {
        QFETCH(QStringList, arguments);
        const QString capture = m_dir.filePath(QStringLiteral("yesterday.bin"));
        QFile file(capture);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("yesterday's bytes");
        // Closing flushes QFile's buffer. Without it the bytes might not be in the file yet when
        // the tool runs, and the comparison below would say nothing about the tool.
        file.close();
        Tool tool;
        QVERIFY(tool.start(arguments + QStringList {QStringLiteral("--capture"), capture}));
        QVERIFY(tool.waitForExit());
        QCOMPARE(tool.exitCode(), 2);
        // The exit status alone would not show the order of opening: a capture opened for writing
        // first could already be emptied by the time the line is refused.
        QCOMPARE(readFile(capture), QByteArray("yesterday's bytes"));
    }

    void captureThatCannotBeWritten_data()
    {
        QTest::addColumn<bool>("simulate");
        QTest::newRow("monitor") << false;
        QTest::newRow("simulate") << true;
    }

    // A capture that refuses bytes (/dev/full) ends the command: monitor with its summary, simulate
    // at once, with one message and nothing sent that the capture does not hold; exit status 2.
    void captureThatCannotBeWritten()
    {
        QFETCH(bool, simulate);
        Tool tool;
        if (simulate) {
            // /dev/full opens normally and fails on writing, so the error comes with the first
            // telegram and not at the start. No signal is sent; the command has to end by itself.
            QVERIFY(tool.start({QStringLiteral("simulate"), QStringLiteral("--rate"), QStringLiteral("1000"),
                QStringLiteral("--capture"), QStringLiteral("/dev/full")}));
            QVERIFY(tool.waitForExit());
            QCOMPARE(tool.err.count("cannot write the capture /dev/full: No space left on device"), 1);
            // The one telegram was due but its bytes never reached the capture, so it must not
            // count as sent: 0 of 1, and 0 bytes.
            QVERIFY2(tool.err.contains("sent 0 of 1 telegrams, 0 bytes"), tool.err.constData());
        } else {
            Pty pty;
            QVERIFY(pty.isOpen());
            QVERIFY(tool.start(
                {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), QStringLiteral("/dev/full")}));
            QVERIFY(tool.waitForErr("reading"));
            QVERIFY(pty.write(sfm(1, false, "a")));
            QVERIFY2(tool.waitForExit(), tool.err.constData());
            QVERIFY2(
                tool.err.contains("cannot write the capture /dev/full: No space left on device"), tool.err.constData());
            // The summary counts what was read from the line, 7 bytes here, although the capture
            // took none of them. With no output at all the index is -1, for which value() gives an
            // empty array, so the check fails instead of reading out of range.
            QVERIFY2(tool.lines().value(tool.lines().size() - 1).startsWith("summary: 7 bytes, 1 telegram"),
                tool.out.constData());
        }
        QCOMPARE(tool.exitCode(), 2);
    }

    void blockedOutputHoldsUpNothing_data()
    {
        // QTest compares the type of each value with its column, so the rows below must cast to
        // qsizetype; a plain int would be rejected.
        QTest::addColumn<qsizetype>("size"); // bytes written to the line
        QTest::addColumn<bool>("secondSignal"); // else the reader comes back
        QTest::newRow("reader comes back") << qsizetype(256 << 10) << false;
        QTest::newRow("second Ctrl-C") << qsizetype(256 << 10) << true;
        QTest::newRow("more output than the queue holds") << qsizetype(2 << 20) << false;
    }

    // Standard output is a pipe nobody reads (a pager left open): the monitor still reads the
    // whole line into its capture, and hears SIGINT. Once the reader comes back it gets the lines
    // and the summary; a second SIGINT instead ends the monitor at once, with the line let go.
    void blockedOutputHoldsUpNothing()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, secondSignal);
        Pty pty;
        QVERIFY(pty.isOpen());
        Pipe output;
        const QString capture = m_dir.filePath(QStringLiteral("blocked.bin"));
        Tool monitor;
        QVERIFY(startMonitorInto(monitor, pty, output, capture));
        const QByteArray stream = telegramStream(size);
        // A pseudo-terminal buffers only a small part of this stream, so the write can finish only
        // if the monitor keeps reading while its output is stuck.
        QCOMPARE(pty.writeWithin(stream), stream.size());
        // Waits for the size alone and compares the contents once afterwards. All rows use the
        // same file name, and the first two write equally many bytes, so this relies on the
        // monitor having emptied the old capture before it said "reading".
        QVERIFY(waitUntil([&] { return readFile(capture).size() == stream.size(); }));
        QCOMPARE(readFile(capture), stream);

        monitor.signal(SIGINT);
        if (secondSignal) {
            QVERIFY2(monitor.waitForErr("Ctrl-C ends at once"), monitor.err.constData());
            // This has to be checked before the second signal, which kills the process without any
            // tidying up: the lock file must already be gone by then.
            QVERIFY(!QFileInfo::exists(lockFileOf(pty.path)));
            monitor.signal(SIGINT);
            QVERIFY(monitor.waitForExit());
            // The second SIGINT ends the process by the signal itself, which QProcess reports as a
            // crash, so there is no exit status to compare.
            QVERIFY(monitor.crashed());
            return;
        }
        QByteArray lines;
        // Draining the pipe and waiting for the exit must happen together. Waiting first would
        // time out, since the monitor cannot finish while its lines have nowhere to go.
        QVERIFY(waitUntil([&] {
            lines += output.readAvailable();
            return monitor.process.state() == QProcess::NotRunning;
        }));
        QVERIFY(monitor.waitForExit());
        // The loop reads before it looks at the process state, so whatever was written between
        // those two steps, possibly the summary, is still in the pipe.
        lines += output.readAvailable();
        QCOMPARE(monitor.exitCode(), 0);
        const QByteArray summary = lines.mid(lines.lastIndexOf("summary: "));
        QVERIFY2(summary.startsWith("summary: " + QByteArray::number(stream.size()) + " bytes"), summary.constData());
        // Of the rows that get here, 2 << 20 is 2097152 bytes and passes the limit of 1048576,
        // while 256 << 10 is 262144 and takes the other branch.
        if (size > (1 << 20)) { // the queue overflowed: lines dropped, and said so; the summary is whole
            QVERIFY2(
                monitor.err.contains("standard output is not keeping up; dropping lines"), monitor.err.constData());
            QVERIFY2(monitor.err.contains("of output were dropped while standard output was not read"),
                monitor.err.constData());
        } else {
            // With nothing dropped, the monitor must have printed as many lines as scan does for
            // the same bytes, the summary included.
            QCOMPARE(lines.count('\n'), scanLines(capture).size());
        }
    }

    // Standard output closed (the pager quits): the monitor ends cleanly, exit status 2, with the
    // line closed, its lock file gone and the capture complete.
    void closedOutputEndsCleanly()
    {
        Pty pty;
        QVERIFY(pty.isOpen());
        Pipe output;
        const QString capture = m_dir.filePath(QStringLiteral("closed.bin"));
        Tool monitor;
        QVERIFY(startMonitorInto(monitor, pty, output, capture));
        // Noted while the monitor is running, so that the check at the end asks for the lock file
        // to disappear only if there was one.
        const bool locked = QFileInfo::exists(lockFileOf(pty.path));
        // From here on, a write to the pipe raises SIGPIPE, which by default kills the process, or
        // fails with EPIPE. The check for a crash below tells a clean stop from that death.
        output.closeRead();
        const QByteArray telegram = sfm(0x55, false, "x");
        QVERIFY(pty.write(telegram));
        QVERIFY2(monitor.waitForExit(), monitor.err.constData());
        QVERIFY(!monitor.crashed());
        QCOMPARE(monitor.exitCode(), 2);
        QVERIFY2(monitor.err.contains("standard output is closed; stopping"), monitor.err.constData());
        // The telegram whose line could no longer be shown must still be in the capture, so a
        // failed output may not cost any bytes already read.
        QCOMPARE(readFile(capture), telegram);
        if (locked)
            QVERIFY(!QFileInfo::exists(lockFileOf(pty.path)));
    }

    // Ctrl-C on a terminal echoes "^C" where the next line would start: the summary starts on a
    // line of its own.
    void summaryAfterCtrlCStartsOnItsOwnLine()
    {
        Pty line;
        QVERIFY(line.isOpen());
        Pty terminal; // the monitor's standard output
        QVERIFY(terminal.isOpen());
        Tool monitor;
        QVERIFY(monitor.startWithOutput({QStringLiteral("monitor"), line.path}, terminal.slave()));
        QVERIFY(monitor.waitForErr("reading"));
        // An empty payload makes the line end in "payload=" and a newline, a fixed text to wait
        // for below.
        QVERIFY(line.write(sfm(1, false, QByteArray())));
        QByteArray shown;
        // Output arrives in pieces of any size, so it is collected over all reads; a marker split
        // between two reads would otherwise be missed.
        const auto readTerminal = [&] { shown += terminal.readAvailable(); };
        QVERIFY(waitUntil([&] {
            readTerminal();
            // The signal may only follow a complete line, or there would be no line start for the
            // summary to leave. The pattern has a bare newline, so it depends on the terminal not
            // turning newlines into CR LF.
            return shown.contains("payload=\n");
        }));
        monitor.signal(SIGINT);
        QVERIFY(waitUntil([&] {
            readTerminal();
            return shown.contains("ranges\n");
        }));
        QVERIFY(monitor.waitForExit());
        // The signal is sent directly, so no "^C" is echoed and the monitor's extra newline shows
        // as an empty line. With a real Ctrl-C the same newline ends the line that holds "^C".
        QVERIFY2(shown.contains("payload=\n\nsummary: "), shown.constData());
    }

private:
    // Starts @p monitor on @p pty with --capture @p capture and standard output into @p output,
    // whose write end it then closes; true once the monitor says it is reading.
    static bool startMonitorInto(Tool &monitor, const Pty &pty, Pipe &output, const QString &capture)
    {
        // Returns false instead of using QVERIFY, whose plain return does not compile in a
        // function with a result; callers wrap the whole call in QVERIFY.
        if (!monitor.startWithOutput(
                {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), capture}, output.fds[1]))
            return false;
        // Closed only after the start, because the child needs the descriptor to inherit it.
        // Afterwards the monitor's copy should be the only write end, so that the pipe's state
        // depends on the monitor and not on the test.
        output.closeWrite();
        return monitor.waitForErr("reading");
    }

    // Lives as long as the test object and is deleted with its contents at the end. Tests that
    // need a fresh name must remove or truncate the file themselves.
    QTemporaryDir m_dir;
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRylUtilsLive)
#include "tst_rylutils_live.moc"
