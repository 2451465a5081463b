// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// SerialLine: opening a device by its names, the errors of an open, and exclusive use (lock files,
// flock(), other users' processes), on real pseudo-terminals.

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

// This program run by setpriv as nobody, opening a device.
struct NobodyOpen
{
    // Takes the result of waitForFinished(), so it stays false when the child ran longer than
    // TIMEOUT_MS. Callers check it first, because the two texts may be incomplete in that case.
    bool finished = false;
    QString output; // "opened ..." or "failed ..." with the error, as the child prints it
    QString errors; // the child's standard error

    // Whether nobody could run this program here at all.
    bool ran() const
    {
        // A failed open counts as a run, since that is the outcome the callers want to examine.
        // When setpriv cannot start the program, standard output has neither prefix, and the
        // callers skip the test with the text from errors.
        return output.startsWith(QLatin1String("failed")) || output.startsWith(QLatin1String("opened"));
    }
};

// Both callers check that they run as root first, since setpriv may switch to another user only
// with that privilege. Returning destroys the QProcess, which kills a child that is still running
// after the timeout.
NobodyOpen openAsNobody(const QString &setpriv, const QString &path)
{
    // The list ends with this program's path, so setpriv takes it as the command to run and --open
    // goes to this program. Clearing the supplementary groups matters as much as the two ids: a
    // group inherited from root could still open a device of mode 0660, and
    // permissionNamesTheGroup() needs a refusal.
    const QStringList nobody {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
        QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath()};
    std::unique_ptr<QProcess> child = startChild(nobody, setpriv, {QStringLiteral("--open"), path});
    NobodyOpen result;
    result.finished = child->waitForFinished(TIMEOUT_MS);
    result.output = QString::fromLocal8Bit(child->readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(child->readAllStandardError());
    return result;
}

} // namespace

// QVERIFY, QCOMPARE and QSKIP return from the test function at once. Tests that leave something
// outside their own objects, such as a lock file, a link in /dev or running children, therefore
// either copy the results, clean up and only then check, or hold a scope guard. Keep that order
// when adding checks. What a machine cannot offer (root, a writable /var/lock, setpriv) leads to a
// skip, not a failure.
class TestSerialLineOpen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
    void errorOccurredPerFailure_data();
    void errorOccurredPerFailure();
};

void TestSerialLineOpen::opensByEveryName_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("path") << QStringLiteral("path");
    QTest::newRow("symbolic link") << QStringLiteral("link");
    QTest::newRow("bare name in /dev") << QStringLiteral("bare");
}

// Opens one pty by the kind of name the row asks for, then checks the reported state, the traffic
// in both directions and a deliberate close. The row "path" has no branch below, because name
// starts out as the pty's own path.
void TestSerialLineOpen::opensByEveryName()
{
    QFETCH(QString, how);
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    QTemporaryDir dir;
    QString name = pty.path;
    QString cleanUp;
    if (how == QLatin1String("link")) {
        name = dir.filePath(QStringLiteral("usb-Maker_Adapter-if00"));
        QVERIFY(QFile::link(pty.path, name));
    } else if (how == QLatin1String("bare")) {
        // The process id keeps two runs of this program at the same time from using the same name
        // in /dev. Only a name without a folder tests the lookup there, so a temporary folder
        // would not do.
        const QString bare = QStringLiteral("rylutils-test-%1").arg(::getpid());
        if (!QFile::link(pty.path, QStringLiteral("/dev/") + bare))
            QSKIP("cannot make a link in /dev (not root?)");
        cleanUp = QStringLiteral("/dev/") + bare;
        name = bare;
    }

    SerialLine line;
    QSignalSpy opened(&line, &SerialLine::opened);
    const bool ok = line.open(name);
    // Removed before the result is checked, because a failing check returns and would leave the
    // link in /dev. The name is needed only during open().
    if (!cleanUp.isEmpty())
        QFile::remove(cleanUp);
    QVERIFY2(ok, qPrintable(line.errorString()));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(line.state(), SerialLine::State::Open);
    QCOMPARE(line.error(), SerialLine::NoError);
    QCOMPARE(line.name(), name);
    QCOMPARE(line.devicePath(), pty.path);
    // The device path is added in brackets only when it differs from the name. With a pty at
    // /dev/pts/5, the bare name rylutils-test-4711 gives "rylutils-test-4711 (/dev/pts/5) at
    // 115200 8N1", and the path itself gives "/dev/pts/5 at 115200 8N1".
    QCOMPARE(line.description(),
        (name == pty.path ? pty.path : QStringLiteral("%1 (%2)").arg(name, pty.path))
            + QStringLiteral(" at 115200 8N1"));
    QVERIFY(!line.isTcp());
    auto *port = qobject_cast<QSerialPort *>(line.device());
    QVERIFY(port);
    // A QSerialPort buffers without limit by default (size 0), so this shows that the line has set
    // its own bound.
    QCOMPARE(port->readBufferSize(), SerialLine::READ_BUFFER_SIZE);

    // Both ways through the line.
    QVERIFY(pty.write("\x02hello\x03"));
    // Seven bytes: 0x02, five letters and 0x03. In a terminal's usual line mode 0x03 is the
    // interrupt character and input waits for a newline, so this text arrives whole only when the
    // terminal passes raw bytes.
    QCOMPARE(readLine(line, 7), QByteArray("\x02hello\x03"));
    QCOMPARE(line.device()->write("reply"), 5);
    // write() on a QSerialPort only puts the bytes into its buffer. Draining gets them out to the
    // device before the test reads at the other end.
    QVERIFY(line.drain(TIMEOUT_MS));
    QCOMPARE(pty.read(5), QByteArray("reply"));

    // A deliberate close is not a loss: the line ends up Closed without a device, as after a
    // hang-up, but lost() must stay silent.
    QSignalSpy lost(&line, &SerialLine::lost);
    line.close();
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.device());
    QCOMPARE(lost.size(), 0);
}

void TestSerialLineOpen::missingDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("path") << QStringLiteral("/dev/ttyUSB-rylutils-none") << QStringLiteral("no such device");
    QTest::newRow("bare name") << QStringLiteral("ttyUSB-rylutils-none") << QStringLiteral("no such device");
    // LINK is a marker and not a name to open: missingDevice() replaces it by a link in its own
    // temporary folder, whose path is known only at run time. The message must name the target of
    // the link, which tells the user more than the link alone.
    QTest::newRow("dangling link") << QStringLiteral("LINK")
                                   << QStringLiteral("/dev/ttyUSB-rylutils-none, which does not exist");
}

void TestSerialLineOpen::missingDevice()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    QTemporaryDir dir;
    if (name == QLatin1String("LINK")) {
        name = dir.filePath(QStringLiteral("adapter"));
        QVERIFY(QFile::link(QStringLiteral("/dev/ttyUSB-rylutils-none"), name));
    }
    SerialLine line;
    QSignalSpy opened(&line, &SerialLine::opened);
    QVERIFY(!line.open(name));
    QCOMPARE(line.error(), SerialLine::DeviceNotFoundError);
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.device());
    // The message repeats the name as the caller gave it, so the bare name gives "cannot open
    // ttyUSB-rylutils-none" without /dev/ in front.
    QVERIFY2(line.errorString().startsWith(QStringLiteral("cannot open ") + name), qPrintable(line.errorString()));
    QVERIFY2(line.errorString().contains(message), qPrintable(line.errorString()));
    QCOMPARE(opened.size(), 0);
}

// A character device that is no terminal is refused as such, without being opened and without its
// lock file being looked at: a lock file that names a live process (this one) must not make
// /dev/null "busy", and the line must not create or remove one.
void TestSerialLineOpen::notATerminal()
{
    const QString lockFile = QStringLiteral("/var/lock/LCK..null");
    if (!QFileInfo(QStringLiteral("/var/lock")).isWritable())
        QSKIP("/var/lock is not writable here");
    QFile lock(lockFile);
    // A lock file that is already there belongs to someone else: it is neither overwritten nor
    // removed, and serves the test as it is.
    const bool existed = lock.exists();
    if (!existed) {
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        lock.close();
    }
    SerialLine line;
    // The outcome is copied into locals here and checked only after the test's own lock file is
    // gone. Otherwise a failed check would leave a file in /var/lock that names this process.
    // Whether the lock file stayed has to be read before that removal.
    const bool opened = line.open(QStringLiteral("/dev/null"));
    const SerialLine::Error failure = line.error();
    const QString error = line.errorString();
    const bool lockStayed = QFileInfo::exists(lockFile);
    if (!existed)
        QFile::remove(lockFile);
    QVERIFY(!opened);
    QCOMPARE(failure, SerialLine::UnsupportedOperationError);
    QVERIFY2(error.contains(QStringLiteral("not a serial device")), qPrintable(error));
    QVERIFY(lockStayed);
}

void TestSerialLineOpen::busyWhateverTheName_data()
{
    QTest::addColumn<bool>("firstByLink");
    QTest::addColumn<bool>("secondByLink");
    QTest::newRow("link, then path") << true << false;
    QTest::newRow("path, then link") << false << true;
    QTest::newRow("path twice") << false << false;
}

// Two lines in one process compete for one pty under different names. The second must be refused
// by the device behind the name, not by comparing names, and its message still starts with the
// name it was given. Both lines live here, so the holder it reports is this process.
void TestSerialLineOpen::busyWhateverTheName()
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
    QCOMPARE(second.error(), SerialLine::OpenError);
    const QString error = second.errorString();
    QVERIFY2(error.startsWith(QStringLiteral("cannot open ") + name), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("busy: this process (%1)").arg(::getpid())), qPrintable(error));
    QVERIFY(first.isOpen());

    // Closing releases the device.
    first.close();
    // The same object that was just refused opens the device now, so a failed open must leave the
    // line fit for another attempt.
    QVERIFY2(second.open(name), qPrintable(second.errorString()));
}

void TestSerialLineOpen::busyNamesAnotherProgram()
{
    Pty pty;
    // Another process holds the device.
    std::unique_ptr<QProcess> holder = startChild(
        {}, QCoreApplication::applicationFilePath(), {QStringLiteral("--open"), pty.path, QStringLiteral("--hold")});
    // The child prints "opened" once it has the device. Opening before that output has arrived
    // would be a race that this process could win.
    QVERIFY(holder->waitForReadyRead(TIMEOUT_MS));
    QVERIFY(holder->readAll().startsWith("opened"));
    SerialLine line;
    QVERIFY(!line.open(pty.path));
    QCOMPARE(line.error(), SerialLine::OpenError);
    // Linux keeps only the first 15 characters of a process name. An executable called
    // tst_serial_line_open is therefore reported as "tst_serial_line", and the expected text is
    // cut in the same way.
    QVERIFY2(
        line.errorString().contains(QStringLiteral("busy: process %1 (%2)")
                                        .arg(holder->processId())
                                        .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15))),
        qPrintable(line.errorString()));
    holder->kill();
    holder->waitForFinished(TIMEOUT_MS);
    // A killed holder cannot undo its exclusive mode, and the flag stays on the terminal as long
    // as anyone has it open, as the fixture does. Without the reset, the opens below could fail
    // for that reason instead of the flock().
    resetExclusive(pty);

    // A program that takes the device's flock() (picocom, say) and no lock file.
    const int fd = ::open(pty.path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // A flock() belongs to the open file description and not to the process. This descriptor
    // therefore locks out the line although both are in one process, and closing it releases the
    // lock for the last open below.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    QVERIFY(!line.open(pty.path));
    QCOMPARE(line.error(), SerialLine::OpenError);
    QVERIFY2(line.errorString().contains(QStringLiteral("busy: this process (%1)").arg(::getpid())),
        qPrintable(line.errorString()));
    ::close(fd);
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
}

void TestSerialLineOpen::staleLockIsTakenOver_data()
{
    QTest::addColumn<QString>("left");
    QTest::newRow("holder killed by SIGPIPE") << QStringLiteral("sigpipe");
    QTest::newRow("lock file of a dead process") << QStringLiteral("qlockfile");
    QTest::newRow("UUCP lock file of a dead process") << QStringLiteral("uucp");
    QTest::newRow("lock file of a live process without the device") << QStringLiteral("live");
}

// Each row leaves a lock file whose owner does not have the device, then expects the open to
// replace it with one that names this process, and the close to remove it. One row gets its file
// from a real holder that is killed; the others write it by hand.
void TestSerialLineOpen::staleLockIsTakenOver()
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
        QVERIFY(sleeper.waitForStarted(TIMEOUT_MS));
    }
    if (left == QLatin1String("sigpipe")) {
        std::unique_ptr<QProcess> holder = startChild({}, QCoreApplication::applicationFilePath(),
            {QStringLiteral("--open"), pty.path, QStringLiteral("--hold")});
        QVERIFY(holder->waitForReadyRead(TIMEOUT_MS));
        QVERIFY(QFileInfo::exists(lockFile));
        ::kill(static_cast<pid_t>(holder->processId()), SIGPIPE);
        QVERIFY(holder->waitForFinished(TIMEOUT_MS));
        // QProcess reports an end by a signal as CrashExit. This confirms that the holder died
        // without a normal exit, so the lock file checked next is a real leftover.
        QCOMPARE(holder->exitStatus(), QProcess::CrashExit);
        QVERIFY(QFileInfo::exists(lockFile)); // left behind
        if (::geteuid() != 0) {
            // The dead holder left two obstacles, the lock file and the exclusive flag on the
            // terminal. For an ordinary user the flag alone still stops the open, so the message
            // has to name it and not the lock file.
            SerialLine blocked; // root is not stopped by TIOCEXCL
            QVERIFY(!blocked.open(pty.path));
            QCOMPARE(blocked.error(), SerialLine::OpenError);
            QVERIFY2(blocked.errorString().contains(QLatin1String("exclusive use (TIOCEXCL)")),
                qPrintable(blocked.errorString()));
        }
        resetExclusive(pty);
    } else {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const qint64 pid = left == QLatin1String("live") ? sleeper.processId() : deadPid();
        // Two layouts of the same fact. For process 4711 the UUCP form is the number padded to ten
        // characters, "      4711" and a newline; the other form is "4711", then "monitor", then
        // an empty line. The line has to find the number in both.
        file.write(left == QLatin1String("uucp") ? QByteArray::number(pid).rightJustified(10, ' ') + '\n'
                                                 : QByteArray::number(pid) + "\nmonitor\n\n");
        file.close();
    }

    SerialLine line;
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    QFile file(lockFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine().trimmed().toLongLong(), QCoreApplication::applicationPid());
    line.close();
    QVERIFY(!QFileInfo::exists(lockFile));
    // Only the row "live" starts the sleeper; in the others it was never started and is already
    // NotRunning.
    if (sleeper.state() != QProcess::NotRunning) {
        sleeper.kill();
        sleeper.waitForFinished(TIMEOUT_MS);
    }
}

void TestSerialLineOpen::plantedLockFileIsLeftAlone_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO") << true;
    QTest::newRow("link to another line") << false;
}

// A lock file that another user planted in the world-writable lock folder: a FIFO would hang
// an opener that reads it, a link would make it open (and read) the line it points to and
// remove the link. Neither is opened through, nor removed.
void TestSerialLineOpen::plantedLockFileIsLeftAlone()
{
    QFETCH(bool, fifo);
    if (!lockDirectoryUsable())
        QSKIP("/var/lock is not writable here");
    Pty pty;
    Pty other; // a line that only root may use, say
    const QString lockFile = lockFileOf(pty.path);
    const QByteArray native = QFile::encodeName(lockFile);
    // unlink() removes the name itself, so in the link row the other pty is untouched. The guard
    // runs on each way out, including a failed check.
    const auto cleanUp = qScopeGuard([&] { ::unlink(native.constData()); });
    // A file left under this pty's name by a program that had an earlier pty of that number
    // (one killed by a test, say): nobody else can hold the pty this test holds.
    ::unlink(native.constData());
    // The other line's pending input reads as the number of a process that has ended.
    const QByteArray input = QByteArray::number(deadPid()) + '\n';
    // The number of an ended process is the telling content: an opener that followed the link
    // would read it, take the lock for stale and go on to open the device. A refusal therefore
    // shows that the link was not followed.
    QVERIFY(other.write(input));
    if (fifo)
        QCOMPARE(::mkfifo(native.constData(), 0666), 0);
    else
        QVERIFY(QFile::link(other.path, lockFile));

    SerialLine line;
    QVERIFY(!line.open(pty.path));
    QCOMPARE(line.error(), SerialLine::OpenError);
    const QString error = line.errorString();
    QVERIFY2(error.contains(QStringLiteral("its lock file %1 is %2, not a regular file")
                                .arg(lockFile, fifo ? QStringLiteral("a FIFO") : QStringLiteral("a symbolic link"))),
        qPrintable(error));
    struct stat status
    {
    };
    // lstat() looks at the entry itself. stat() would follow the link and report the other pty, so
    // a link that had been replaced could not be told from one left alone.
    QCOMPARE(::lstat(native.constData(), &status), 0);
    QVERIFY(fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode));
    // The other line was not read.
    ::fcntl(other.slave(), F_SETFL, ::fcntl(other.slave(), F_GETFL) | O_NONBLOCK);
    QByteArray pending;
    const QDeadlineTimer deadline(TIMEOUT_MS);
    // With O_NONBLOCK an empty queue makes read() return -1 instead of blocking. If the line had
    // taken the bytes, the loop ends at the deadline and the comparison fails, where a blocking
    // read would hang the test.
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
void TestSerialLineOpen::simultaneousOpenersKeepTheWinnersLock()
{
    if (!lockDirectoryUsable())
        QSKIP("/var/lock is not writable here");
    // Whether the openers really collide depends on timing, so a single round proves little. Each
    // round uses a new pty and new processes.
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
            // Output can arrive in pieces, so this waits for a whole line. A child that dies or
            // stays silent ends the loop too, and the comparison after it then fails.
            while (!opener->canReadLine() && opener->waitForReadyRead(TIMEOUT_MS)) { }
            QCOMPARE(opener->readLine(), QByteArray("ready\n"));
        }
        // The go-ahead is sent only when all children have said "ready". Starting a process takes
        // much longer than opening a device, so without this step the first child would have
        // finished its open before the next one began.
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
            // The winner holds the device and does not end by itself, so it must not be waited
            // for. If nobody won, winner is still 0, which matches no child, and all of them are
            // waited for.
            if (opener->processId() != winner)
                QVERIFY(opener->waitForFinished(TIMEOUT_MS));
        }
        // Read while the winner still runs and after the losers have ended: only then does the
        // file show what the losers' failures did to it. A file that cannot be opened gives 0 in
        // named.
        QFile file(lockFile);
        const bool lockThere = file.open(QIODevice::ReadOnly);
        const qint64 named = lockThere ? file.readLine().trimmed().toLongLong() : 0;
        // The children are stopped before anything is checked, so a failed round leaves no holder
        // behind. The number of winners is checked first, with all outcomes in the message,
        // because the lock file checks mean something only with exactly one winner.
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

void TestSerialLineOpen::lockMessagesSayWhatIsKnown_data()
{
    QTest::addColumn<bool>("holderAlive");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("expected");
    // The texts still contain %1 for the lock file and %2 for the process, which are known only
    // when the test runs. The error travels as an int because the child prints it as a number.
    QTest::newRow("ended, and not removable")
        << false << static_cast<int>(SerialLine::PermissionError)
        << QStringLiteral("its lock file %1 is left from process %2, which has ended, but cannot be removed");
    QTest::newRow("running, not seen to have it open")
        << true << static_cast<int>(SerialLine::OpenError)
        << QStringLiteral("busy: its lock file %1 names process %2 (sleep), which is running");
}

// A user who may not remove root's lock file, nor look at root's processes, is told what is
// known: not that the named process has the device open.
void TestSerialLineOpen::lockMessagesSayWhatIsKnown()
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
    // Opens the device itself to nobody, so that the lock file decides the result. Without it, the
    // open could fail on the device's own permissions.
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

    const NobodyOpen child = openAsNobody(setpriv, pty.path);
    QVERIFY(child.finished);
    if (!child.ran())
        QSKIP(qPrintable(QStringLiteral("nobody cannot run this test program here: ") + child.errors));
    const QString &output = child.output;
    QVERIFY2(
        output.startsWith(QStringLiteral("failed %1 cannot open %2: ").arg(failure).arg(pty.path)), qPrintable(output));
    // The two arg() calls fill %1 and then %2. With a sleeper of process 4711 the second row
    // expects "names process 4711 (sleep), which is running".
    QVERIFY2(output.contains(expected.arg(lockFile).arg(pid)), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("has it open")), qPrintable(output));
    QVERIFY(QFileInfo::exists(lockFile));
}

void TestSerialLineOpen::permissionNamesTheGroup()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to give the device to a group and open it as nobody");
    // getgrnam() returns a pointer to storage that a later group lookup may overwrite, so the
    // group id should be used before any further lookup.
    const group *dialout = ::getgrnam("dialout");
    if (!dialout)
        QSKIP("no group dialout here");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv (util-linux) is missing");
    Pty pty;
    // The owner becomes root and the group dialout, and mode 0660 gives others nothing. Nobody,
    // without supplementary groups, falls under others and is refused, and joining the group is
    // then the advice that helps.
    QCOMPARE(::fchown(pty.slave(), 0, dialout->gr_gid), 0);
    QCOMPARE(::fchmod(pty.slave(), 0660), 0);

    const NobodyOpen child = openAsNobody(setpriv, pty.path);
    QVERIFY(child.finished);
    if (!child.ran())
        QSKIP(qPrintable(QStringLiteral("nobody cannot run this test program here: ") + child.errors));
    const QString &output = child.output;
    QVERIFY2(output.startsWith(QStringLiteral("failed %1 cannot open %2: permission denied")
                                   .arg(static_cast<int>(SerialLine::PermissionError))
                                   .arg(pty.path)),
        qPrintable(output));
    QVERIFY2(output.contains(QLatin1String("join the group dialout")), qPrintable(output));
}

// A Linux pseudo-terminal keeps to eight data bits without parity and has no modem lines, so these
// rows meet a real refusal by the driver. The row "both" expects the two refused values in a
// single message.
void TestSerialLineOpen::refusedSetting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("modemLine"); // DTR or RTS to clear, or empty
    QTest::addColumn<QString>("reason");
    QTest::newRow("7 data bits") << QStringLiteral("9600 7N1") << QString()
                                 << QStringLiteral("the device does not take 7 data bits");
    QTest::newRow("even parity") << QStringLiteral("9600 8E1") << QString()
                                 << QStringLiteral("the device does not take even parity");
    QTest::newRow("both") << QStringLiteral("9600 7E2") << QString()
                          << QStringLiteral("the device does not take 7 data bits, even parity");
    QTest::newRow("DTR") << QStringLiteral("9600 8N1") << QStringLiteral("DTR")
                         << QStringLiteral("the device has no DTR line");
    QTest::newRow("RTS") << QStringLiteral("9600 8N1") << QStringLiteral("RTS")
                         << QStringLiteral("the device has no RTS line");
}

void TestSerialLineOpen::refusedSetting()
{
    QFETCH(QString, text);
    QFETCH(QString, modemLine);
    QFETCH(QString, reason);
    Pty pty;
    std::optional<SerialSettings> settings = SerialSettings::fromString(text);
    QVERIFY(settings);
    if (modemLine == QLatin1String("DTR"))
        settings->setDtr(SerialSettings::Level::Clear);
    else if (modemLine == QLatin1String("RTS"))
        settings->setRts(SerialSettings::Level::Clear);
    SerialLine line;
    QVERIFY(!line.open(pty.path, *settings));
    QCOMPARE(line.error(), SerialLine::UnsupportedOperationError);
    // For the row "both" on /dev/pts/5 this is "cannot set up /dev/pts/5 at 9600 7E2: the device
    // does not take 7 data bits, even parity". Only the beginning is compared, so more text may
    // follow.
    QVERIFY2(line.errorString().startsWith(QStringLiteral("cannot set up %1 at %2: %3").arg(pty.path, text, reason)),
        qPrintable(line.errorString()));
    QVERIFY(!line.device());
    // The refused open released the device.
    QVERIFY2(line.open(pty.path, SerialSettings()), qPrintable(line.errorString()));
}

void TestSerialLineOpen::staleInput_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("discarded") << false;
    QTest::newRow("kept") << true;
}

void TestSerialLineOpen::staleInput()
{
    QFETCH(bool, keep);
    Pty pty;
    QVERIFY(pty.write("stale"));
    QVERIFY(pty.waitUntilQueued(5)); // stale only once it waits at the device end
    SerialSettings settings;
    settings.setKeepStaleInput(keep);
    SerialLine line(settings);
    QVERIFY2(line.open(pty.path), qPrintable(line.errorString()));
    // Written after the open, so this text must arrive in both rows. Kept input comes first, as
    // "stalefresh"; if a discard had not worked, "stale" would turn up in front of the expected
    // "fresh".
    QVERIFY(pty.write("fresh"));
    const QByteArray expected = keep ? QByteArray("stalefresh") : QByteArray("fresh");
    QCOMPARE(readLine(line, expected.size()), expected);
}

void TestSerialLineOpen::errorOccurredPerFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("error");
    QTest::newRow("missing device") << QStringLiteral("missing") << int(SerialLine::DeviceNotFoundError);
    QTest::newRow("no name") << QStringLiteral("empty") << int(SerialLine::DeviceNotFoundError);
    QTest::newRow("malformed tcp://") << QStringLiteral("malformed") << int(SerialLine::DeviceNotFoundError);
    QTest::newRow("busy") << QStringLiteral("busy") << int(SerialLine::OpenError);
    QTest::newRow("not a tty") << QStringLiteral("null") << int(SerialLine::UnsupportedOperationError);
    QTest::newRow("refused setting") << QStringLiteral("7E1") << int(SerialLine::UnsupportedOperationError);
    QTest::newRow("tcp refused") << QStringLiteral("refused") << int(SerialLine::DeviceNotFoundError);
}

// Every failed open says so once, with error() already set, and leaves the line closed; over TCP
// the failure comes from the event loop, after open() has returned.
void TestSerialLineOpen::errorOccurredPerFailure()
{
    QFETCH(QString, how);
    QFETCH(int, error);
    Pty pty;
    // Declared outside the branches, so that in the row "busy" it still holds the pty when the
    // line under test tries to open it.
    SerialLine holder;
    SerialSettings settings;
    QString name = pty.path;
    if (how == QLatin1String("missing")) {
        name = QStringLiteral("/dev/ttyUSB-rylutils-none");
    } else if (how == QLatin1String("empty")) {
        name.clear();
    } else if (how == QLatin1String("malformed")) {
        name = QStringLiteral("tcp://host:4001/path");
    } else if (how == QLatin1String("busy")) {
        QVERIFY2(holder.open(pty.path), qPrintable(holder.errorString()));
    } else if (how == QLatin1String("null")) {
        name = QStringLiteral("/dev/null");
    } else if (how == QLatin1String("7E1")) {
        settings = *SerialSettings::fromString(QStringLiteral("9600 7E1"));
    } else if (how == QLatin1String("refused")) {
        // The port number is read while the server listens. The server is destroyed at the end of
        // this branch, so the connection attempt below is refused.
        QTcpServer server; // a port where nothing listens any more
        QVERIFY(server.listen(QHostAddress::LocalHost));
        name = QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort());
    }
    SerialLine line(settings);
    QSignalSpy errors(&line, &SerialLine::errorOccurred);
    QSignalSpy opened(&line, &SerialLine::opened);
    QSignalSpy devices(&line, &SerialLine::deviceChanged);
    SerialLine::Error seen = SerialLine::NoError;
    // Records error() at the moment of the signal. Checking it only afterwards would not notice a
    // line that emits first and sets the error later.
    connect(&line, &SerialLine::errorOccurred, this, [&line, &seen] { seen = line.error(); });
    const bool started = line.open(name);
    // True means only that an attempt has begun, which holds for the TCP row alone. The wait below
    // passes at once for the other rows, whose signal has already come, and runs the event loop
    // for the refused connection.
    QCOMPARE(started, how == QLatin1String("refused"));
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, TIMEOUT_MS);
    QCOMPARE(int(errors.at(0).at(0).value<SerialLine::Error>()), error);
    QCOMPARE(int(seen), error);
    QCOMPARE(int(line.error()), error);
    QVERIFY(!line.errorString().isEmpty());
    QCOMPARE(line.state(), SerialLine::State::Closed);
    QVERIFY(!line.device());
    QCOMPARE(opened.size(), 0);
    // No device ever came into being, so a listener that follows deviceChanged(), such as a
    // channel, must not be told of one, nor of its going away.
    QCOMPARE(devices.size(), 0);
}

// The tests start this same executable again with --open, --hold and --on-input, so the main
// function from this macro has to serve those options as well as run the tests. An ordinary QTest
// main would not do.
RYLUTILS_SERIAL_LINE_TEST_MAIN(TestSerialLineOpen)

#include "tst_serial_line_open.moc"
