// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the tests that drive a line or a program from outside: pseudo-terminal pairs whose
// master the test plays, reading and writing them with a deadline, waiting while the event loop
// runs, programs run to their end, and (where the test defines RYLUTILS_TOOL) the rylutils tool
// running while the test watches what it prints.
#ifndef RYLUTILS_TESTS_TOOL_TEST_SUPPORT_H
#define RYLUTILS_TESTS_TOOL_TEST_SUPPORT_H

#include <RylUtilsCore/telegram_stream.h>

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtTest/QTest>

#include <functional>
#include <utility>
#include <vector>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ToolTestSupport {

constexpr int TIMEOUT_MS = 10000; // for anything that should happen at once; CI may be slow

// Processes events until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = TIMEOUT_MS)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

// The wall-clock time in nanoseconds since the epoch.
inline qint64 wallNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether the process @p pid has read everything written to its standard input, a pipe (as
// QProcess gives it): the pipe, opened again through /proc, holds no byte.
inline bool standardInputTaken(qint64 pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/fd/0";
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int pending = -1;
    const bool known = ::ioctl(fd, FIONREAD, &pending) == 0;
    ::close(fd);
    return known && pending == 0;
}

// Whether the TCP connection from local port @p from to local port @p to, both on this machine,
// has no byte in flight: the sender's (from's) send queue is empty, all of it acknowledged, and
// the receiver's (to's) receive queue is empty, all of it read by the program. From
// /proc/net/tcp, where each socket has its "tx_queue:rx_queue".
inline bool tcpAllRead(quint16 from, quint16 to)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = table.readAll().split('\n');
    const auto queues = [&lines](quint16 local, quint16 remote) -> QList<QByteArray> {
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 4 && fields[1].endsWith(':' + QByteArray::number(local, 16).toUpper().rightJustified(4, '0'))
                && fields[2].endsWith(':' + QByteArray::number(remote, 16).toUpper().rightJustified(4, '0')))
                return fields[4].split(':');
        }
        return {};
    };
    const QList<QByteArray> sender = queues(from, to);
    const QList<QByteArray> receiver = queues(to, from);
    bool ok = sender.size() == 2 && receiver.size() == 2;
    return ok && sender[0].toUInt(&ok, 16) == 0 && ok && receiver[1].toUInt(&ok, 16) == 0 && ok;
}

// A file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes @p bytes to a new file (or over an old one); false when that fails.
/** The values that a source of @p protocol makes of @p bytes, one stream read whole, as the tool's sources do. */
inline QList<RylUtils::Telegram> telegramValues(
    QByteArrayView bytes, RylUtils::Telegram::Protocol protocol = RylUtils::Telegram::Sfm)
{
    RylUtils::TelegramStream stream(protocol);
    stream.feed(bytes, 0);
    stream.finish();
    return stream.takeAllTelegrams();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The lock file of a device (UUCP style, where QSerialPort and with it SerialLine keep it).
inline QString lockFileOf(const QString &devicePath)
{
    QString name = devicePath.mid(5); // below /dev/
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("/var/lock/LCK..") + name;
}

// Whether the lock file @p path names a process that is alive (UUCP style: its PID first).
inline bool lockedByALiveProcess(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 pid = file.read(64).simplified().split(' ').value(0).toLongLong(&ok);
    return ok && pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A pseudo-terminal pair, closed on destruction: the test writes and reads the line's far end on
// the master; the code under test opens the device end by its path. The test keeps the device
// end open too. Neither end is inherited by a child process (it would hold the line up itself).
class PtyPair
{
public:
    enum class Mode {
        Raw, // no line discipline: every byte passes as it is
        Canonical, // as a terminal starts: lines, echo, Ctrl-D ends the input
    };

    explicit PtyPair(Mode mode = Mode::Raw)
    {
        // A number whose lock file names a live process (a test waiting for its lost line to come
        // back, as tests run in parallel) would make this new pty look busy: such numbers are
        // passed over, kept open until a free one is found. A lock file of a dead process is stale
        // and taken over by the code under test, as it should be.
        std::vector<std::pair<int, int>> passedOver;
        for (int attempt = 0; attempt < 64; ++attempt) {
            char name[256] = {};
            termios raw {};
            cfmakeraw(&raw);
            if (::openpty(&m_master, &m_slave, name, mode == Mode::Raw ? &raw : nullptr, nullptr) != 0) {
                m_master = m_slave = -1;
                break;
            }
            ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
            ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
            path = QString::fromLocal8Bit(name);
            if (!lockedByALiveProcess(lockFileOf(path)))
                break;
            passedOver.emplace_back(m_master, m_slave);
            m_master = m_slave = -1;
            path.clear();
        }
        for (const auto &[master, slave] : passedOver) {
            ::close(master);
            ::close(slave);
        }
    }
    ~PtyPair() { close(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    [[nodiscard]] bool isOpen() const { return m_master >= 0 && m_slave >= 0; }
    [[nodiscard]] int master() const { return m_master; }
    [[nodiscard]] int slave() const { return m_slave; }

    // Writes and reads on the master no longer block (write() then waits for room itself).
    void setNonBlocking() const { ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK); }

    // Writes all of @p bytes to the master; false on an error, or when a non-blocking master has
    // had no room for @p timeoutMs.
    bool write(const QByteArray &bytes, int timeoutMs = TIMEOUT_MS) const
    {
        qsizetype done = 0;
        const QDeadlineTimer deadline(timeoutMs);
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN && !deadline.hasExpired()) {
                pollFor(POLLOUT, 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Writes what the line takes within @p timeoutMs without ever blocking, and returns how much;
    // while the line is full it calls @p whileFull (by default it waits up to 10 ms for room).
    qsizetype writeWithin(
        const QByteArray &bytes, int timeoutMs = TIMEOUT_MS, const std::function<void()> &whileFull = {}) const
    {
        const int flags = ::fcntl(m_master, F_GETFL);
        ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
        qsizetype done = 0;
        const QDeadlineTimer deadline(timeoutMs);
        while (done < bytes.size() && !deadline.hasExpired()) {
            const ssize_t n = ::write(m_master, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (whileFull)
                whileFull();
            else
                pollFor(POLLOUT, 10);
        }
        ::fcntl(m_master, F_SETFL, flags);
        return done;
    }

    // Reads from the master until @p size bytes have arrived or the time is up; the wall-clock
    // time (wallNs()) of the read that brought each byte goes to @p arrivals.
    QByteArray read(qsizetype size, int timeoutMs = TIMEOUT_MS, QList<qint64> *arrivals = nullptr) const
    {
        QByteArray bytes;
        const QDeadlineTimer deadline(timeoutMs);
        while (bytes.size() < size && !deadline.hasExpired()) {
            if (!pollFor(POLLIN, 10))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            bytes.append(buffer, n);
            if (arrivals)
                arrivals->append(QList<qint64>(n, wallNs()));
        }
        return bytes;
    }

    // What has arrived on the master, without waiting.
    QByteArray readAvailable() const
    {
        QByteArray bytes;
        char buffer[65536];
        while (pollFor(POLLIN, 0)) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }

    // Waits until at least @p size bytes written to the master wait in the device end's input
    // queue: the kernel passes them on from a work queue, a moment after the write. Only while
    // nothing reads the device end. False on time-out.
    bool waitUntilQueued(qsizetype size, int timeoutMs = TIMEOUT_MS) const
    {
        return waitUntil(
            [this, size] {
                int queued = 0;
                return ::ioctl(m_slave, FIONREAD, &queued) == 0 && queued >= size;
            },
            timeoutMs);
    }

    // Waits up to @p timeoutMs for @p events on the master; whether one came.
    bool pollFor(short events, int timeoutMs) const
    {
        pollfd poller {m_master, events, 0};
        return ::poll(&poller, 1, timeoutMs) > 0 && (poller.revents & events);
    }

    // The far end hangs up: the master closes; the test's own device end stays open.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    void closeSlave()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        m_slave = -1;
    }
    // Hangs the line up, as an unplugged adapter does: both ends close.
    void close()
    {
        closeSlave();
        closeMaster();
    }

    QString path; // the device end; empty when no pair could be opened

private:
    int m_master = -1;
    int m_slave = -1;
};

// A program run to its end: exit code (-1 when it crashed or did not end in time) and output.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline Run run(
    const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(), int timeoutMs = 60000)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(timeoutMs);
    Run result;
    result.exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

#ifdef RYLUTILS_TOOL
// The rylutils tool of this build.
inline QString tool()
{
    return QStringLiteral(RYLUTILS_TOOL);
}

// The tool (or another program), running, with what it has printed so far; killed on destruction.
class ToolProcess
{
public:
    ToolProcess()
    {
        QObject::connect(
            &process, &QProcess::readyReadStandardOutput, &process, [this] { out += process.readAllStandardOutput(); });
        QObject::connect(
            &process, &QProcess::readyReadStandardError, &process, [this] { err += process.readAllStandardError(); });
    }
    ~ToolProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    bool start(const QStringList &arguments, const QString &program = tool())
    {
        process.start(program, arguments);
        return process.waitForStarted(TIMEOUT_MS);
    }
    // Starts the tool with @p fd as its standard output instead of the pipe this class reads.
    bool startWithOutput(const QStringList &arguments, int fd)
    {
        process.setChildProcessModifier([fd] { ::dup2(fd, STDOUT_FILENO); });
        return start(arguments);
    }

    bool waitForErr(const char *text, int timeoutMs = TIMEOUT_MS)
    {
        return waitUntil([&] { return err.contains(text); }, timeoutMs);
    }
    bool waitForLines(qsizetype count, int timeoutMs = TIMEOUT_MS)
    {
        return waitUntil([&] { return lines().size() >= count; }, timeoutMs);
    }
    // Waits until the process has ended, and takes the rest of its output.
    bool waitForExit(int timeoutMs = TIMEOUT_MS)
    {
        if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs))
            return false;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return true;
    }
    void signal(int number) { ::kill(static_cast<pid_t>(process.processId()), number); }

    [[nodiscard]] bool crashed() const { return process.exitStatus() == QProcess::CrashExit; }
    [[nodiscard]] int exitCode() const
    {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // Under the sanitizers a finding is reported on standard error (and ends the tool with status 1).
    [[nodiscard]] bool sanitizerReported() const { return err.contains("Sanitizer") || err.contains("runtime error"); }
    // The complete lines printed so far.
    [[nodiscard]] QList<QByteArray> lines() const
    {
        QList<QByteArray> list = out.split('\n');
        list.removeLast(); // the unfinished rest
        return list;
    }
    // The JSON objects printed, of the given "type" (all for an empty one).
    [[nodiscard]] QList<QJsonObject> objects(const QString &type = QString()) const
    {
        QList<QJsonObject> list;
        for (const QByteArray &line : lines()) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (type.isEmpty() || object.value(QStringLiteral("type")).toString() == type)
                list.append(object);
        }
        return list;
    }

    QProcess process;
    QByteArray out;
    QByteArray err;
};
#endif // RYLUTILS_TOOL

} // namespace ToolTestSupport

#endif // RYLUTILS_TESTS_TOOL_TEST_SUPPORT_H
