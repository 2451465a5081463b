// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// SerialLine on real pseudo-terminals (openpty) and local TCP sockets. Run with "--open DEVICE"
// [--hold] [--on-input], the program opens DEVICE with a SerialLine, prints the outcome and, with
// --hold, keeps it open until it is killed: the tests start it as another process (or as another
// user) that holds or opens a line. With --on-input it opens once a byte arrives on its standard
// input (after printing "ready"), so that several of them open at the same moment.

#include "tool_test_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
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

namespace {

using ToolTestSupport::lockFileOf;
using ToolTestSupport::TIMEOUT_MS;
// Short, because the tests sit out several attempts: 3 * RECONNECT_MS is 150 ms.
constexpr int RECONNECT_MS = 50;

// A pseudo-terminal: the test plays the device's far end on the master.
using Pty = ToolTestSupport::PtyPair;

// Writes @p bytes to the master while the event loop runs, for more than the pty holds; false on
// time-out.
bool feed(const Pty &pty, const QByteArray &bytes)
{
    // Runs between partial writes, so that a SerialLine in this same thread can empty the pty.
    // Without it, a write larger than the pty holds would stall until the time-out.
    const auto processEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
    return pty.writeWithin(bytes, TIMEOUT_MS, processEvents) == bytes.size();
}

// QSerialPort makes the terminal exclusive (TIOCEXCL, which stops other users than root); a
// holder that is killed leaves it so while the test's own slave end keeps the pty open, where a
// real device would be closed and reset. This resets it.
void resetExclusive(const Pty &pty)
{
    ::ioctl(pty.slave(), TIOCNXCL);
}

// Reads from the line's device until @p size bytes arrived or the time is up.
QByteArray readLine(SerialLine &line, qsizetype size)
{
    QByteArray bytes;
    const QDeadlineTimer deadline(TIMEOUT_MS);
    // The device is asked for anew in each round, since a loss during the wait can take it away.
    // On a time-out the bytes so far are returned, and readAll() may bring more than size, so
    // callers compare the whole result.
    while (bytes.size() < size && !deadline.hasExpired() && line.device()) {
        // Waits only when nothing is buffered yet, and in slices of 20 ms, so that the deadline is
        // looked at between them.
        if (line.device()->bytesAvailable() == 0)
            line.device()->waitForReadyRead(20);
        bytes += line.device()->readAll();
    }
    return bytes;
}

// False when the directory is missing or this user may not write to it; tests that plant lock
// files there skip themselves then.
bool lockDirectoryUsable()
{
    const QFileInfo info(QStringLiteral("/var/lock"));
    return info.isDir() && info.isWritable();
}

// The process id of a process that has ended.
qint64 deadPid()
{
    // The child ends at once with _exit(), which skips the exit handlers and stdio buffers it
    // inherited from the test. waitpid() then reaps it: until then it would be a zombie whose id
    // still counts as existing.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The id names no process from here on, until the kernel hands it out again, so it should be
    // used promptly.
    return child;
}

// Runs this program as a child that opens @p device (see the top of the file).
std::unique_ptr<QProcess> startChild(const QStringList &prefix, const QString &program, const QStringList &arguments)
{
    // The caller owns the process, and destroying a QProcess kills it if it still runs. The
    // function does not wait for the start; callers wait for output or for the end.
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    // The prefix goes first so that another program can start this one: with setpriv as the
    // program, it holds setpriv's options followed by this program's path, and "--open" comes
    // after that.
    process->setArguments(prefix + arguments);
    process->start();
    return process;
}

int childMain(int argc, char *argv[])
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
    const bool ok = line.open(QString::fromLocal8Bit(argv[2]));
    std::printf("%s %d %s\n", ok ? "opened" : "failed", static_cast<int>(line.openFailure()),
        line.errorString().toLocal8Bit().constData());
    std::fflush(stdout);
    if (ok && flags.contains(QLatin1String("--hold")))
        return QCoreApplication::exec();
    return ok ? 0 : 1;
}

} // namespace

class TestSerialLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void settingsText_data();
    void settingsText();
    void opensByEveryName_data();
    void opensByEveryName();
    void missingDevice_data();
    void missingDevice();
    void notATerminal();
    void busyWhateverTheName_data();
    void busyWhateverTheName();
    void busyNamesAnotherProgram();
    void staleLockIsTakenOver_data();
    void staleLockIsTakenOver();
    void plantedLockFileIsLeftAlone_data();
    void plantedLockFileIsLeftAlone();
    void simultaneousOpenersKeepTheWinnersLock();
    void lockMessagesSayWhatIsKnown_data();
    void lockMessagesSayWhatIsKnown();
    void permissionNamesTheGroup();
    void refusedSetting_data();
    void refusedSetting();
    void staleInput_data();
    void staleInput();
    void hangUpIsOneLoss();
    void lossReachesTheChannel();
    void hangUpAfterAFullReadBuffer();
    void reconnectsToAnAbsentDevice();
    void reconnectsAfterALoss();
    void reopenKeepsWhatTheDeviceSent_data();
    void reopenKeepsWhatTheDeviceSent();
    void tcp();
    void tcpRefusedAndMalformed();
    void tcpReconnects();
    void drain();
    void drainTimesOutWhenTheLineDoesNotTake();
    void drainTimesOutOverTcp();
    void portList();
};

void TestSerialLine::settingsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical"); // empty: the text is refused
    QTest::addColumn<int>("bitsPerCharacter");

    // The last column adds start, data, parity and stop bits: 8N1 is 1 + 8 + 0 + 1 = 10, and 7E2
    // in the next row is 1 + 7 + 1 + 2 = 11.
    QTest::newRow("115200 8N1") << QStringLiteral("115200 8N1") << QStringLiteral("115200 8N1") << 10;
    QTest::newRow("9600 7E2") << QStringLiteral("9600 7E2") << QStringLiteral("9600 7E2") << 11;
    QTest::newRow("19200 8O1") << QStringLiteral("19200 8O1") << QStringLiteral("19200 8O1") << 11;
    QTest::newRow("bare speed") << QStringLiteral("9600") << QStringLiteral("9600 8N1") << 10;
    // Either half may be left out: a bare framing gets the speed 115200, a bare speed gets 8N1.
    // The parity letter may be lower case and comes back as a capital.
    QTest::newRow("bare framing") << QStringLiteral("7e1") << QStringLiteral("115200 7E1") << 10;
    // 1 + 5 + 1 + 1.5 is 8.5 bits, which is rounded up to 9. The extra blanks around and between
    // the words are dropped from the canonical form.
    QTest::newRow("5 bits, mark, 1.5") << QStringLiteral("  50   5M1.5 ") << QStringLiteral("50 5M1.5") << 9;
    QTest::newRow("space parity") << QStringLiteral("16000000 6S2") << QStringLiteral("16000000 6S2") << 10;

    QTest::newRow("empty") << QString() << QString() << 0;
    QTest::newRow("blank") << QStringLiteral("   ") << QString() << 0;
    QTest::newRow("word") << QStringLiteral("fast") << QString() << 0;
    QTest::newRow("speed 0") << QStringLiteral("0 8N1") << QString() << 0;
    // One above the highest accepted speed, 16000000 in the "space parity" row; together the two
    // rows pin the limit.
    QTest::newRow("speed too high") << QStringLiteral("16000001") << QString() << 0;
    // Twenty nines do not fit into 64 bits, so this row catches a parser that wraps around or
    // ignores a failed conversion.
    QTest::newRow("speed overflows") << QStringLiteral("99999999999999999999") << QString() << 0;
    QTest::newRow("negative speed") << QStringLiteral("-9600") << QString() << 0;
    QTest::newRow("9 data bits") << QStringLiteral("9600 9N1") << QString() << 0;
    QTest::newRow("4 data bits") << QStringLiteral("9600 4N1") << QString() << 0;
    QTest::newRow("parity X") << QStringLiteral("9600 8X1") << QString() << 0;
    QTest::newRow("3 stop bits") << QStringLiteral("9600 8N3") << QString() << 0;
    QTest::newRow("framing first") << QStringLiteral("8N1 9600") << QString() << 0;
    QTest::newRow("three words") << QStringLiteral("9600 8N1 rtscts") << QString() << 0;
    QTest::newRow("no stop bits") << QStringLiteral("9600 8N") << QString() << 0;
}

void TestSerialLine::settingsText()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    QFETCH(int, bitsPerCharacter);

    QString error;
    const std::optional<SerialSettings> settings = SerialSettings::fromString(text, &error);
    if (canonical.isEmpty()) {
        QVERIFY(!settings);
        // The message has to quote the text exactly as it was given: for the blank row that is the
        // three blanks between quotation marks, not a trimmed form.
        QVERIFY2(error.contains(QLatin1Char('"') + text + QLatin1Char('"')), qPrintable(error));
        // The error argument is optional, and a refusal must not write through the missing
        // pointer.
        QVERIFY(!SerialSettings::fromString(text)); // without an error string
        return;
    }
    QVERIFY2(settings, qPrintable(error));
    QCOMPARE(settings->toString(), canonical);
    QCOMPARE(settings->bitsPerCharacter(), bitsPerCharacter);
    // The rest keeps its default, and the text form reads back to the same settings.
    QCOMPARE(settings->flowControl(), QSerialPort::NoFlowControl);
    QCOMPARE(settings->reconnectIntervalMs(), 0);
    // Compares the two optionals as a whole, so a text form that is refused on the way back fails
    // as well as one that reads back differently.
    QCOMPARE(SerialSettings::fromString(settings->toString()), settings);
}

void TestSerialLine::opensByEveryName_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("path") << QStringLiteral("path");
    QTest::newRow("symbolic link") << QStringLiteral("link");
    QTest::newRow("bare name in /dev") << QStringLiteral("bare");
}

void TestSerialLine::opensByEveryName()
{
    QFETCH(QString, how);
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    QTemporaryDir dir;
    QString name = pty.path;
    QString cleanUp;
    // The link lies in the temporary directory and goes with it. Only the link in /dev has to be
    // removed by hand.
    if (how == QLatin1String("link")) {
        name = dir.filePath(QStringLiteral("usb-Maker_Adapter-if00"));
        QVERIFY(QFile::link(pty.path, name));
    } else if (how == QLatin1String("bare")) {
        // The process id keeps test programs that run at the same time from colliding on one name
        // in /dev.
        const QString bare = QStringLiteral("rylutils-test-%1").arg(::getpid());
        if (!QFile::link(pty.path, QStringLiteral("/dev/") + bare))
            QSKIP("cannot make a link in /dev (not root?)");
        cleanUp = QStringLiteral("/dev/") + bare;
        name = bare;
    }

    SerialLine line;
    // The spy has to exist before open(), because the signal is expected during that call: the
    // count is checked right after it, with no event loop in between.
    QSignalSpy opened(&line, &SerialLine::opened);
    const bool ok = line.open(name);
    // Comes before the checks because a failed QVERIFY2 returns from the function and would leave
    // the link in /dev. For the bare name, devicePath() is thus checked when the link no longer
    // exists.
    if (!cleanUp.isEmpty())
        QFile::remove(cleanUp);
    QVERIFY2(ok, qPrintable(line.errorString()));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(line.state(), SerialLine::State::Open);
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::None);
    QCOMPARE(line.name(), name);
    QCOMPARE(line.devicePath(), pty.path);
    // A name that differs from the real path is shown with that path behind it, as in "NAME
    // (/dev/pts/4) at 115200 8N1"; equal ones are not repeated.
    QCOMPARE(line.description(),
        (name == pty.path ? pty.path : QStringLiteral("%1 (%2)").arg(name, pty.path))
            + QStringLiteral(" at 115200 8N1"));
    QVERIFY(!line.isTcp());
    auto *port = qobject_cast<QSerialPort *>(line.device());
    QVERIFY(port);
    QCOMPARE(port->readBufferSize(), SerialLine::READ_BUFFER_SIZE);

    // Both ways through the line.
    QVERIFY(pty.write("\x02hello\x03"));
    // Seven bytes: a control character, five letters and another control character. They must pass
    // unchanged, which a terminal left in its line-editing mode would not guarantee.
    QCOMPARE(readLine(line, 7), QByteArray("\x02hello\x03"));
    // write() only puts the bytes into the port's buffer. drain() has to push them out before the
    // far end can read them, since no event loop runs here.
    QCOMPARE(line.device()->write("reply"), 5);
    QVERIFY(line.drain(TIMEOUT_MS));
    QCOMPARE(pty.read(5), QByteArray("reply"));

    // Set up just before close() to show that closing on purpose does not count as a loss.
    QSignalSpy lost(&line, &SerialLine::lost);
    line.close();
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.device());
    QCOMPARE(lost.size(), 0);
}

void TestSerialLine::missingDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("path") << QStringLiteral("/dev/ttyUSB-rylutils-none") << QStringLiteral("no such device");
    QTest::newRow("bare name") << QStringLiteral("ttyUSB-rylutils-none") << QStringLiteral("no such device");
    // The word LINK stands in for a path that is only known once the test has its temporary
    // directory; missingDevice() replaces it.
    QTest::newRow("dangling link") << QStringLiteral("LINK")
                                   << QStringLiteral("/dev/ttyUSB-rylutils-none, which does not exist");
}

void TestSerialLine::missingDevice()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QTemporaryDir dir;
    if (name == QLatin1String("LINK")) {
        name = dir.filePath(QStringLiteral("adapter"));
        // A symbolic link can be made although its target does not exist, which is just the case
        // wanted here. The message must then name the missing target too.
        QVERIFY(QFile::link(QStringLiteral("/dev/ttyUSB-rylutils-none"), name));
    }
    SerialLine line;
    QSignalSpy opened(&line, &SerialLine::opened);
    QVERIFY(!line.open(name));
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Missing);
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.device());
    // The message begins with the name the caller used, also for a link, so that users recognise
    // what they typed.
    QVERIFY2(line.errorString().startsWith(QStringLiteral("cannot open ") + name), qPrintable(line.errorString()));
    QVERIFY2(line.errorString().contains(message), qPrintable(line.errorString()));
    QCOMPARE(opened.size(), 0);
}

// A character device that is no terminal is refused as such, without being opened and without its
// lock file being looked at: a lock file that names a live process (this one) must not make
// /dev/null "busy", and the line must not create or remove one.
void TestSerialLine::notATerminal()
{
    const QString lockFile = QStringLiteral("/var/lock/LCK..null");
    if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
        QSKIP("/var/lock is not writable here");
    QFile lock(lockFile);
    // A lock file that was there before belongs to somebody else: it is neither overwritten nor
    // removed, and the test then works with whatever it holds.
    const bool existed = lock.exists();
    if (!existed) {
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        lock.close();
    }
    SerialLine line;
    const bool opened = line.open(QStringLiteral("/dev/null"));
    // The results are collected first and checked after the clean-up, because a failed check
    // returns early and would leave the planted lock file behind.
    const SerialLine::OpenFailure failure = line.openFailure();
    const QString error = line.errorString();
    const bool lockStayed = QFileInfo::exists(lockFile);
    if (!existed)
        QFile::remove(lockFile);
    QVERIFY(!opened);
    QCOMPARE(failure, SerialLine::OpenFailure::Other);
    QVERIFY2(error.contains(QStringLiteral("not a serial device")), qPrintable(error));
    QVERIFY(lockStayed);
}

void TestSerialLine::busyWhateverTheName_data()
{
    QTest::addColumn<bool>("firstByLink");
    QTest::addColumn<bool>("secondByLink");
    QTest::newRow("link, then path") << true << false;
    QTest::newRow("path, then link") << false << true;
    QTest::newRow("path twice") << false << false;
}

void TestSerialLine::busyWhateverTheName()
{
    QFETCH(bool, firstByLink);
    QFETCH(bool, secondByLink);
    Pty pty;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("line"));
    QVERIFY(QFile::link(pty.path, link));

    SerialLine first;
    QVERIFY2(first.open(firstByLink ? link : pty.path), qPrintable(first.errorString()));
    SerialLine second;
    const QString name = secondByLink ? link : pty.path;
    QVERIFY(!second.open(name));
    QCOMPARE(second.openFailure(), SerialLine::OpenFailure::Busy);
    const QString error = second.errorString();
    QVERIFY2(error.startsWith(QStringLiteral("cannot open ") + name), qPrintable(error));
    // Both lines live in this process, so the holder that is named is the test itself. The path
    // and the link must lead to the same answer.
    QVERIFY2(error.contains(QStringLiteral("busy: this process (%1)").arg(::getpid())), qPrintable(error));
    QVERIFY(first.isOpen());

    // Closing releases the device.
    first.close();
    // The same object is opened again after its refusal: a failed open() must leave nothing behind
    // that stops the next one.
    QVERIFY2(second.open(name), qPrintable(second.errorString()));
}

void TestSerialLine::busyNamesAnotherProgram()
{
    Pty pty;
    // Another process holds the device.
    std::unique_ptr<QProcess> holder = startChild(
        {}, QCoreApplication::applicationFilePath(), {QStringLiteral("--open"), pty.path, QStringLiteral("--hold")});
    // The child prints its line only after open() has returned, so its output is the sign that it
    // holds the device. Trying earlier would be a race.
    QVERIFY(holder->waitForReadyRead(TIMEOUT_MS));
    QVERIFY(holder->readAll().startsWith("opened"));
    SerialLine line;
    QVERIFY(!line.open(pty.path));
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Busy);
    // Linux keeps at most 15 characters of a process name, hence left(15). A program called
    // tst_serial_line just fits; a longer name would be cut off in the message too.
    QVERIFY2(
        line.errorString().contains(QStringLiteral("busy: process %1 (%2)")
                                        .arg(holder->processId())
                                        .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15))),
        qPrintable(line.errorString()));
    holder->kill();
    holder->waitForFinished(TIMEOUT_MS);
    resetExclusive(pty);

    // A program that takes the device's flock() (picocom, say) and no lock file.
    const int fd = ::open(pty.path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // A flock() belongs to the open file description, not to the process, so it also stands in the
    // way of a second open() made by this process. LOCK_NB makes the call fail instead of waiting
    // if somebody else has the lock.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    QVERIFY(!line.open(pty.path));
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Busy);
    QVERIFY2(line.errorString().contains(QStringLiteral("busy: this process (%1)").arg(::getpid())),
        qPrintable(line.errorString()));
    ::close(fd);
    // Closing the only descriptor released the flock(), so the same line now gets the device.
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
}

void TestSerialLine::staleLockIsTakenOver_data()
{
    QTest::addColumn<QString>("left");
    QTest::newRow("holder killed by SIGPIPE") << QStringLiteral("sigpipe");
    QTest::newRow("lock file of a dead process") << QStringLiteral("qlockfile");
    QTest::newRow("UUCP lock file of a dead process") << QStringLiteral("uucp");
    QTest::newRow("lock file of a live process without the device") << QStringLiteral("live");
}

void TestSerialLine::staleLockIsTakenOver()
{
    QFETCH(QString, left);
    if (!lockDirectoryUsable())
        QSKIP("/var/lock is not writable here");
    Pty pty;
    const QString lockFile = lockFileOf(pty.path);
    // A live process that does not have the device open (this one does: the fixture keeps the
    // pty's slave side open too).
    QProcess sleeper;
    if (left == QLatin1String("live")) {
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        // processId() is only valid once the process has started, and the planted lock file needs
        // the id.
        QVERIFY(sleeper.waitForStarted(TIMEOUT_MS));
    }
    if (left == QLatin1String("sigpipe")) {
        // The holder writes the lock file itself here, while the other rows plant one. SIGPIPE
        // ends it by default without running destructors, so the line has no chance to remove its
        // lock file.
        std::unique_ptr<QProcess> holder = startChild({}, QCoreApplication::applicationFilePath(),
            {QStringLiteral("--open"), pty.path, QStringLiteral("--hold")});
        QVERIFY(holder->waitForReadyRead(TIMEOUT_MS));
        QVERIFY(QFileInfo::exists(lockFile));
        ::kill(static_cast<pid_t>(holder->processId()), SIGPIPE);
        QVERIFY(holder->waitForFinished(TIMEOUT_MS));
        // CrashExit means that a signal ended the process. A normal exit would show that it had
        // run to its end and might have tidied up.
        QCOMPARE(holder->exitStatus(), QProcess::CrashExit);
        QVERIFY(QFileInfo::exists(lockFile)); // left behind
        // The dead holder leaves two obstacles, the lock file and the terminal's exclusive mark.
        // For users other than root the mark alone keeps the device busy, so it is checked first
        // and then reset to leave just the lock file.
        if (::geteuid() != 0) {
            SerialLine blocked; // root is not stopped by TIOCEXCL
            QVERIFY(!blocked.open(pty.path));
            QCOMPARE(blocked.openFailure(), SerialLine::OpenFailure::Busy);
            QVERIFY2(blocked.errorString().contains(QLatin1String("exclusive use (TIOCEXCL)")),
                qPrintable(blocked.errorString()));
        }
        resetExclusive(pty);
    } else {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const qint64 pid = left == QLatin1String("live") ? sleeper.processId() : deadPid();
        // Writes two layouts. The UUCP one pads the id to ten characters, so 1234 becomes six
        // blanks, "1234" and a newline; the other has the id on the first line and a program name
        // on the second.
        file.write(left == QLatin1String("uucp") ? QByteArray::number(pid).rightJustified(10, ' ') + '\n'
                                                 : QByteArray::number(pid) + "\nmonitor\n\n");
        file.close();
    }

    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    QFile file(lockFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The first line must now hold this process's id: the stale file was replaced, not just
    // ignored. trimmed() removes the newline and any padding before the number is read.
    QCOMPARE(file.readLine().trimmed().toLongLong(), QCoreApplication::applicationPid());
    line.close();
    // The line removes the lock file it has taken over, just as it would one that it created in a
    // free place.
    QVERIFY(!QFileInfo::exists(lockFile));
    // Only the "live" row started the sleeper; in the other rows it is not running and there is
    // nothing to stop.
    if (sleeper.state() != QProcess::NotRunning) {
        sleeper.kill();
        sleeper.waitForFinished(TIMEOUT_MS);
    }
}

void TestSerialLine::plantedLockFileIsLeftAlone_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO") << true;
    QTest::newRow("link to another line") << false;
}

// A lock file that another user planted in the world-writable lock folder: a FIFO would hang
// an opener that reads it, a link would make it open (and read) the line it points to and
// remove the link. Neither is opened through, nor removed.
void TestSerialLine::plantedLockFileIsLeftAlone()
{
    QFETCH(bool, fifo);
    if (!lockDirectoryUsable())
        QSKIP("/var/lock is not writable here");
    Pty pty;
    Pty other; // a line that only root may use, say
    const QString lockFile = lockFileOf(pty.path);
    const QByteArray native = QFile::encodeName(lockFile);
    const auto cleanUp = qScopeGuard([&] { ::unlink(native.constData()); });
    // A file left under this pty's name by a program that had an earlier pty of that number
    // (one killed by a test, say): nobody else can hold the pty this test holds.
    ::unlink(native.constData());
    // The other line's pending input reads as the number of a process that has ended.
    const QByteArray input = QByteArray::number(deadPid()) + '\n';
    QVERIFY(other.write(input));
    if (fifo)
        QCOMPARE(::mkfifo(native.constData(), 0666), 0);
    else
        QVERIFY(QFile::link(other.path, lockFile));

    SerialLine line;
    QVERIFY(!line.open(pty.path));
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Other);
    const QString error = line.errorString();
    QVERIFY2(error.contains(QStringLiteral("its lock file %1 is %2, not a regular file")
                                .arg(lockFile, fifo ? QStringLiteral("a FIFO") : QStringLiteral("a symbolic link"))),
        qPrintable(error));
    struct stat status
    {
    };
    QCOMPARE(::lstat(native.constData(), &status), 0);
    QVERIFY(fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode));
    // The other line was not read.
    ::fcntl(other.slave(), F_SETFL, ::fcntl(other.slave(), F_GETFL) | O_NONBLOCK);
    QByteArray pending;
    const QDeadlineTimer deadline(TIMEOUT_MS);
    while (pending.size() < input.size() && !deadline.hasExpired()) {
        char buffer[64];
        const ssize_t got = ::read(other.slave(), buffer, sizeof buffer);
        if (got > 0)
            pending.append(buffer, got);
        else
            QTest::qWait(5);
    }
    QCOMPARE(pending, input);
}

// Openers that start at the same moment: one of them wins, and its lock file stays, so that a
// program that only looks at lock files (a plain QSerialPort) still finds the device taken.
void TestSerialLine::simultaneousOpenersKeepTheWinnersLock()
{
    if (!lockDirectoryUsable())
        QSKIP("/var/lock is not writable here");
    constexpr int ROUNDS = 20;
    constexpr int OPENERS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        Pty pty;
        const QString lockFile = lockFileOf(pty.path);
        std::vector<std::unique_ptr<QProcess>> openers;
        for (int i = 0; i < OPENERS; ++i) {
            openers.push_back(startChild({}, QCoreApplication::applicationFilePath(),
                {QStringLiteral("--open"), pty.path, QStringLiteral("--hold"), QStringLiteral("--on-input")}));
        }
        for (const auto &opener : openers) {
            QVERIFY(opener->waitForStarted(TIMEOUT_MS));
            while (!opener->canReadLine() && opener->waitForReadyRead(TIMEOUT_MS)) { }
            QCOMPARE(opener->readLine(), QByteArray("ready\n"));
        }
        for (const auto &opener : openers)
            opener->write("g");
        for (const auto &opener : openers)
            QVERIFY(opener->waitForBytesWritten(TIMEOUT_MS));
        qint64 winner = 0;
        int winners = 0;
        QStringList outcomes;
        for (const auto &opener : openers) {
            while (!opener->canReadLine() && opener->waitForReadyRead(TIMEOUT_MS)) { }
            const QString outcome = QString::fromLocal8Bit(opener->readAllStandardOutput()).trimmed();
            outcomes << outcome;
            if (outcome.startsWith(QLatin1String("opened"))) {
                ++winners;
                winner = opener->processId();
            }
        }
        // Every loser has finished, and its failure has removed nothing.
        for (const auto &opener : openers) {
            if (opener->processId() != winner)
                QVERIFY(opener->waitForFinished(TIMEOUT_MS));
        }
        QFile file(lockFile);
        const bool lockThere = file.open(QIODevice::ReadOnly);
        const qint64 named = lockThere ? file.readLine().trimmed().toLongLong() : 0;
        for (const auto &opener : openers) {
            opener->kill();
            opener->waitForFinished(TIMEOUT_MS);
        }
        resetExclusive(pty);
        QVERIFY2(winners == 1, qPrintable(outcomes.join(QLatin1String("; "))));
        QVERIFY2(lockThere, qPrintable(QStringLiteral("round %1: the winner's lock file is gone").arg(round)));
        QCOMPARE(named, winner);
    }
}

void TestSerialLine::lockMessagesSayWhatIsKnown_data()
{
    QTest::addColumn<bool>("holderAlive");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ended, and not removable")
        << false << static_cast<int>(SerialLine::OpenFailure::Permission)
        << QStringLiteral("its lock file %1 is left from process %2, which has ended, but cannot be removed");
    QTest::newRow("running, not seen to have it open")
        << true << static_cast<int>(SerialLine::OpenFailure::Busy)
        << QStringLiteral("busy: its lock file %1 names process %2 (sleep), which is running");
}

// A user who may not remove root's lock file, nor look at root's processes, is told what is
// known: not that the named process has the device open.
void TestSerialLine::lockMessagesSayWhatIsKnown()
{
    QFETCH(bool, holderAlive);
    QFETCH(int, failure);
    QFETCH(QString, expected);
    if (::geteuid() != 0)
        QSKIP("needs root, to leave a lock file that nobody may not remove");
    if (!lockDirectoryUsable())
        QSKIP("/var/lock is not writable here");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv (util-linux) is missing");
    Pty pty;
    QCOMPARE(::fchmod(pty.slave(), 0666), 0);
    const QString lockFile = lockFileOf(pty.path);
    QProcess sleeper;
    if (holderAlive) {
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted(TIMEOUT_MS));
    }
    const qint64 pid = holderAlive ? sleeper.processId() : deadPid();
    QFile file(lockFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(pid) + "\nmonitor\n\n");
    file.close();
    const auto cleanUp = qScopeGuard([&] {
        QFile::remove(lockFile);
        sleeper.kill();
        sleeper.waitForFinished(TIMEOUT_MS);
    });

    const QStringList nobody {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
        QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath()};
    std::unique_ptr<QProcess> child = startChild(nobody, setpriv, {QStringLiteral("--open"), pty.path});
    QVERIFY(child->waitForFinished(TIMEOUT_MS));
    const QString output = QString::fromLocal8Bit(child->readAllStandardOutput());
    if (!output.startsWith(QLatin1String("failed")) && !output.startsWith(QLatin1String("opened")))
        QSKIP(qPrintable(QStringLiteral("nobody cannot run this test program here: ")
            + QString::fromLocal8Bit(child->readAllStandardError())));
    QVERIFY2(
        output.startsWith(QStringLiteral("failed %1 cannot open %2: ").arg(failure).arg(pty.path)), qPrintable(output));
    QVERIFY2(output.contains(expected.arg(lockFile).arg(pid)), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("has it open")), qPrintable(output));
    QVERIFY(QFileInfo::exists(lockFile));
}

void TestSerialLine::permissionNamesTheGroup()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to give the device to a group and open it as nobody");
    // The result points to static storage that a later group lookup may overwrite, so the group id
    // is used before anything else could ask.
    const group *dialout = ::getgrnam("dialout");
    if (!dialout)
        QSKIP("no group dialout here");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv (util-linux) is missing");
    Pty pty;
    QCOMPARE(::fchown(pty.slave(), 0, dialout->gr_gid), 0);
    // Octal 0660 lets the owner, root, and the group read and write and gives others nothing, so
    // the outcome depends on membership in dialout alone.
    QCOMPARE(::fchmod(pty.slave(), 0660), 0);

    // Changing the user and group ids is not enough: supplementary groups inherited from root
    // could still include dialout, so they are cleared as well.
    const QStringList nobody {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
        QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath()};
    std::unique_ptr<QProcess> child = startChild(nobody, setpriv, {QStringLiteral("--open"), pty.path});
    QVERIFY(child->waitForFinished(TIMEOUT_MS));
    const QString output = QString::fromLocal8Bit(child->readAllStandardOutput());
    // Either word proves that the child ran. Other output means that setpriv failed or that nobody
    // may not execute this file, which says nothing about SerialLine. An "opened" is let through
    // here and fails the next check.
    if (!output.startsWith(QLatin1String("failed")) && !output.startsWith(QLatin1String("opened")))
        QSKIP(qPrintable(QStringLiteral("nobody cannot run this test program here: ")
            + QString::fromLocal8Bit(child->readAllStandardError())));
    QVERIFY2(output.startsWith(QStringLiteral("failed %1 cannot open %2: permission denied")
                                   .arg(static_cast<int>(SerialLine::OpenFailure::Permission))
                                   .arg(pty.path)),
        qPrintable(output));
    QVERIFY2(output.contains(QLatin1String("join the group dialout")), qPrintable(output));
}

void TestSerialLine::refusedSetting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("modemLine"); // DTR or RTS to clear, or empty
    QTest::addColumn<QString>("reason");
    // A pty is fixed to 8 data bits without parity and has no modem control lines, so it can play
    // a device that refuses these requests.
    QTest::newRow("7 data bits") << QStringLiteral("9600 7N1") << QString()
                                 << QStringLiteral("the device does not take 7 data bits");
    QTest::newRow("even parity") << QStringLiteral("9600 8E1") << QString()
                                 << QStringLiteral("the device does not take even parity");
    // Both refused settings must appear in one message, in this order, so that the user need not
    // find them one at a time.
    QTest::newRow("both") << QStringLiteral("9600 7E2") << QString()
                          << QStringLiteral("the device does not take 7 data bits, even parity");
    QTest::newRow("DTR") << QStringLiteral("9600 8N1") << QStringLiteral("DTR")
                         << QStringLiteral("the device has no DTR line");
    QTest::newRow("RTS") << QStringLiteral("9600 8N1") << QStringLiteral("RTS")
                         << QStringLiteral("the device has no RTS line");
}

void TestSerialLine::refusedSetting()
{
    QFETCH(QString, text);
    QFETCH(QString, modemLine);
    QFETCH(QString, reason);
    Pty pty;
    std::optional<SerialSettings> settings = SerialSettings::fromString(text);
    QVERIFY(settings);
    // Only the row's own line is set to Clear. The other keeps its default, so the reason can name
    // just the one that was asked for.
    if (modemLine == QLatin1String("DTR"))
        settings->setDtr(SerialSettings::Level::Clear);
    else if (modemLine == QLatin1String("RTS"))
        settings->setRts(SerialSettings::Level::Clear);
    SerialLine line;
    QVERIFY(!line.open(pty.path, *settings));
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::RefusedSetting);
    // The text returns in the message as it was given, as in "cannot set up /dev/pts/4 at 9600
    // 7N1: the device does not take 7 data bits". More may follow, since only the start is
    // compared.
    QVERIFY2(line.errorString().startsWith(QStringLiteral("cannot set up %1 at %2: %3").arg(pty.path, text, reason)),
        qPrintable(line.errorString()));
    QVERIFY(!line.device());
    // The refused open released the device.
    QVERIFY2(line.open(pty.path, SerialSettings()), qPrintable(line.errorString()));
}

void TestSerialLine::staleInput_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("discarded") << false;
    QTest::newRow("kept") << true;
}

void TestSerialLine::staleInput()
{
    QFETCH(bool, keep);
    Pty pty;
    QVERIFY(pty.write("stale"));
    QVERIFY(pty.waitUntilQueued(5)); // stale only once it waits at the device end
    SerialSettings settings;
    settings.setKeepStaleInput(keep);
    SerialLine line(settings);
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    QVERIFY(pty.write("fresh"));
    const QByteArray expected = keep ? QByteArray("stalefresh") : QByteArray("fresh");
    QCOMPARE(readLine(line, expected.size()), expected);
}

void TestSerialLine::hangUpIsOneLoss()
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
void TestSerialLine::lossReachesTheChannel()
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

// A reader that lags: the read buffer fills, the device stops reading, and the hang-up waits
// until the reader has taken what the buffer holds. (What was still in the kernel's queue the
// terminal driver discards with the hang-up.)
void TestSerialLine::hangUpAfterAFullReadBuffer()
{
    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    QByteArray received;
    connect(&line, &SerialLine::lost, this, [&] { received += line.device()->readAll(); });
    QSignalSpy lost(&line, &SerialLine::lost);

    // Fills the read buffer and leaves 8003 bytes over, the 8000 and the three of "end", which
    // have to stay in the pty.
    const QByteArray sent = QByteArray(SerialLine::READ_BUFFER_SIZE + 8000, 'x') + "end"; // the rest fits the pty
    QVERIFY(feed(pty, sent));
    // Waits for exactly the full buffer. More would mean that the limit is not kept, and closing
    // the pty earlier would test a plain hang-up instead.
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
        // Each read makes room in the buffer, but only the event loop lets the device read on and
        // notice the hang-up. Without this call the loop would run to its deadline or to an empty
        // buffer without a loss.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCOMPARE(lost.size(), 1);
    // Only the buffered part is certain to arrive. The exact total depends on how much of the rest
    // was read before the driver discarded it.
    QVERIFY2(received.size() >= SerialLine::READ_BUFFER_SIZE, QByteArray::number(received.size()).constData());
    // A prefix check rather than equality: bytes may be missing at the end, but not in the middle,
    // and the order must hold.
    QVERIFY(sent.startsWith(received));
}

void TestSerialLine::reconnectsToAnAbsentDevice()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("adapter"));
    SerialSettings settings;
    settings.setReconnectIntervalMs(RECONNECT_MS);
    SerialLine line(settings);
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy restored(&line, &SerialLine::restored);
    // With a reconnect interval set, a missing device is no failure of open(): it returns true and
    // the line waits. openFailure() still tells why. With the interval at 0, as in
    // missingDevice(), the same case returns false.
    QVERIFY(line.open(link));
    QCOMPARE(line.state(), SerialLine::State::Waiting);
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Missing);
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
    // The same settings with their interval, yet a busy device makes open() return false at once
    // and leaves the line Closed.
    QVERIFY(!busy.open(link));
    QCOMPARE(busy.openFailure(), SerialLine::OpenFailure::Busy);
    QCOMPARE(busy.state(), SerialLine::State::Closed);
}

void TestSerialLine::reconnectsAfterALoss()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("adapter"));
    auto pty = std::make_unique<Pty>();
    QVERIFY(QFile::link(pty->path, link));
    SerialSettings settings;
    settings.setReconnectIntervalMs(RECONNECT_MS);
    SerialLine line(settings);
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

void TestSerialLine::reopenKeepsWhatTheDeviceSent_data()
{
    QTest::addColumn<bool>("keepStaleInput");
    QTest::newRow("stale input discarded at the open") << false;
    QTest::newRow("stale input kept") << true;
}

// What the device sends when it is back, before the line reopens it, is part of the same stream:
// a reopen keeps it, whatever the first open did with stale input.
void TestSerialLine::reopenKeepsWhatTheDeviceSent()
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

void TestSerialLine::tcp()
{
    QTcpServer server;
    // No port is given, so the system picks a free one and parallel runs do not collide; the name
    // is built from the port it chose.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString name = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    SerialLine line;
    QSignalSpy opened(&line, &SerialLine::opened);
    QVERIFY2(line.open(name), qPrintable(line.errorString()));
    QCOMPARE(opened.size(), 1);
    QVERIFY(line.isTcp());
    QCOMPARE(line.devicePath(), QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));
    QCOMPARE(line.description(), name);
    auto *socket = qobject_cast<QTcpSocket *>(line.device());
    QVERIFY(socket);
    QCOMPARE(socket->readBufferSize(), SerialLine::READ_BUFFER_SIZE);
    QVERIFY(server.waitForNewConnection(TIMEOUT_MS));
    // The server is the socket's parent and would delete it too. peer is declared later and so
    // destroyed first, which takes it off the server's list in time.
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    peer->write("from the server");
    QVERIFY(peer->waitForBytesWritten(TIMEOUT_MS));
    QCOMPARE(readLine(line, 15), QByteArray("from the server"));
    line.device()->write("to the server");
    QVERIFY(line.drain(TIMEOUT_MS));
    // Waits for the 13 bytes of "to the server". The constant is cast because QCOMPARE wants both
    // sides to have the same type.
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

void TestSerialLine::tcpRefusedAndMalformed()
{
    quint16 port = 0;
    {
        QTcpServer server; // a port where nothing listens any more
        QVERIFY(server.listen(QHostAddress::LocalHost));
        port = server.serverPort();
    }
    SerialLine line;
    const QString name = QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    QVERIFY(!line.open(name));
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Missing);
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
                                   .arg(static_cast<int>(SerialLine::OpenFailure::Missing))),
        qPrintable(output));
    QVERIFY2(output.contains(QLatin1String("; check the name")), qPrintable(output));

    for (const QString &bad : {QStringLiteral("tcp://host"), QStringLiteral("tcp://:4001"),
             QStringLiteral("tcp://host:4001/path"), QStringLiteral("tcp://host:99999")}) {
        QVERIFY(!line.open(bad));
        QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Other);
        QVERIFY2(line.errorString().contains(QLatin1String("tcp://HOST:PORT")), qPrintable(line.errorString()));
    }
}

void TestSerialLine::tcpReconnects()
{
    // Nothing listens yet: the line waits for the device server.
    quint16 port = 0;
    {
        // Borrows a free port and gives it back at the end of the block. The number is needed now
        // for the name, while the real server only starts later on the same port.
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
    QCOMPARE(line.state(), SerialLine::State::Waiting);
    QCOMPARE(line.openFailure(), SerialLine::OpenFailure::Missing);
    // Nothing is asserted on this wait: the server starts after a few attempts have failed.
    QTest::qWait(3 * RECONNECT_MS);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, TIMEOUT_MS);
    QCOMPARE(restored.size(), 0);
    // The event loop may already have accepted the connection during the wait above.
    // waitForNewConnection() alone would then wait for another one, so the pending ones are
    // checked first.
    QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(TIMEOUT_MS));

    // The server drops the connection: lost, and the line connects again.
    delete server.nextPendingConnection();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, TIMEOUT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, TIMEOUT_MS);
    // opened() comes for both connections, the late first one and the one after the loss, while
    // restored() comes only for the second.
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

void TestSerialLine::drain()
{
    SerialLine closed;
    QString error;
    // A line that was not opened must fail with a reason instead of reporting an empty queue as
    // success.
    QVERIFY(!closed.drain(100, &error));
    QVERIFY2(error.contains(QLatin1String("not open")), qPrintable(error));

    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    // Few enough bytes to fit into the kernel's buffers, as drain() has to succeed before the far
    // end reads any of them.
    const QByteArray bytes(4000, 'x');
    QCOMPARE(line.device()->write(bytes), bytes.size());
    QVERIFY2(line.drain(TIMEOUT_MS, &error), qPrintable(error));
    QCOMPARE(line.device()->bytesToWrite(), qint64(0));
    QCOMPARE(pty.read(bytes.size()), bytes);
}

// A pty's far end that reads nothing: once the kernel's buffers are full, what the line holds
// cannot leave, as with CTS held low. (A pty has no transmit queue of its own, so the wait in
// the kernel's output queue only shows on a real UART.)
void TestSerialLine::drainTimesOutWhenTheLineDoesNotTake()
{
    Pty pty;
    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    // 4 MiB is far more than a pty holds, so a part surely stays in the port's own write buffer.
    // write() still accepts all of it, because that buffer grows as needed.
    const QByteArray bytes(4 * 1024 * 1024, 'x');
    QCOMPARE(line.device()->write(bytes), bytes.size());
    QElapsedTimer timer;
    timer.start();
    QString error;
    QVERIFY(!line.drain(200, &error));
    // The bound is deliberately much looser than the 200 ms asked for, so that a busy machine does
    // not fail the test; it only catches a drain() that hangs.
    QVERIFY2(timer.elapsed() < TIMEOUT_MS, "drain() does not keep to its time-out");
    // The number of bytes left depends on the kernel's buffers, so a pattern stands for it. The
    // path is escaped so that its characters are matched literally.
    QVERIFY2(
        QRegularExpression(
            QStringLiteral("^\\d+ bytes not written to %1 within 200 ms$").arg(QRegularExpression::escape(pty.path)))
            .match(error)
            .hasMatch(),
        qPrintable(error));
    // The text goes to the caller's string and to errorString() alike, and a time-out leaves the
    // line open so that the caller can try again.
    QCOMPARE(line.errorString(), error);
    QVERIFY(line.isOpen());
}

// Over TCP: a peer that reads nothing and has a small receive buffer. What the kernel took
// stays in the socket's send queue, unacknowledged, where drain() watches it.
void TestSerialLine::drainTimesOutOverTcp()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const int small = 2048;
    // Set on the listening socket because accepted sockets inherit it, and before the line
    // connects, so that the small buffer already applies when the connection is made.
    QCOMPARE(::setsockopt(static_cast<int>(server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    SerialLine line;
    QVERIFY2(line.open(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort())), qPrintable(line.errorString()));
    QVERIFY(server.waitForNewConnection(TIMEOUT_MS));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    const QByteArray bytes(8192, 'x'); // more than the peer takes, less than our send buffer
    QCOMPARE(line.device()->write(bytes), bytes.size());
    QString error;
    QVERIFY(!line.drain(200, &error));
    // Two wordings are allowed, because the rest may be in the socket's own write buffer or in the
    // kernel's send queue when the time is up. [1-9] rules out a message about 0 bytes.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^[1-9]\\d* bytes (still waiting to go out on|not written to) %1 (after|within) 200 ms")
                     .arg(QRegularExpression::escape(line.name())))
                 .match(error)
                 .hasMatch(),
        qPrintable(error));

    // Once the peer reads, the queue empties and drain() succeeds.
    QByteArray received;
    // The macro evaluates its expression again on each try, so received collects the pieces until
    // all 8192 bytes are there. Reading also opens the peer's window for the rest.
    QTRY_VERIFY_WITH_TIMEOUT((received += peer->readAll()).size() == bytes.size(), TIMEOUT_MS);
    QVERIFY2(line.drain(TIMEOUT_MS, &error), qPrintable(error));
}

void TestSerialLine::portList()
{
    // The result depends on the machine and may be empty, in which case the loop checks nothing;
    // the fixed entry at the end is checked regardless.
    const QList<RylUtils::SerialPortEntry> ports = SerialLine::availablePorts();
    const QRegularExpression vidPid(QStringLiteral("^[0-9a-f]{4}:[0-9a-f]{4}$"));
    QString previous;
    for (const RylUtils::SerialPortEntry &port : ports) {
        QVERIFY2(port.name.startsWith(QLatin1String("/dev/")), qPrintable(port.name));
        // Strictly greater, which demands both that the list is sorted by name and that no port
        // appears twice.
        QVERIFY(port.name > previous);
        previous = port.name;
        if (!port.byIdLink.isEmpty()) {
            QVERIFY2(port.byIdLink.startsWith(QLatin1String("/dev/serial/by-id/")), qPrintable(port.byIdLink));
            // The link under /dev/serial/by-id is relative and the name could itself be a link, so
            // both are resolved before they are compared.
            QCOMPARE(QFileInfo(port.byIdLink).canonicalFilePath(), QFileInfo(port.name).canonicalFilePath());
        }
        QVERIFY(port.vidPid().isEmpty() || vidPid.match(port.vidPid()).hasMatch());
    }
    qInfo("%lld serial ports", static_cast<long long>(ports.size()));
    const RylUtils::SerialPortEntry ftdi {
        QStringLiteral("/dev/ttyUSB0"), QString(), QString(), QString(), QString(), 0x0403, 0x6001};
    // The ids must be padded to four digits: 0x0403 becomes "0403", not "403".
    QCOMPARE(ftdi.vidPid(), QStringLiteral("0403:6001"));
}

int main(int argc, char *argv[])
{
    // Decided before a QCoreApplication exists, because childMain() creates its own and a process
    // may have only one. QtTest would also reject "--open" as an unknown option.
    if (argc >= 3 && qstrcmp(argv[1], "--open") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestSerialLine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serial_line.moc"
