// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils simulate: a pseudo-terminal that carries a generated stream of telegrams, for trying
// monitor without hardware.
#include "capture_generator.h"
#include "cli.h"
#include "commands.h"
#include "live_support.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Unread bytes in the line beyond which nobody is taken to be reading: they are dropped, so that
// a monitor that attaches later starts on fresh traffic instead of a backlog.
constexpr int STALE_BYTES = 2048;
// After --count, how long the simulator waits for a reader to take what is still in the line.
constexpr qint64 DRAIN_MS = 2000;
constexpr qint64 DRAIN_SETTLE_MS = 100;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The symbolic link to the device end, removed again on exit if it still points there.
class Link
{
public:
    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { remove(); }

    bool create(const QString &path, const QString &target, QString *error)
    {
        const QByteArray linkPath = path.toLocal8Bit();
        struct stat info
        {
        };
        if (::lstat(linkPath.constData(), &info) == 0 && !S_ISLNK(info.st_mode)) {
            *error
                = QStringLiteral("--link %1: the file exists and is not a symbolic link; not replacing it").arg(path);
            return false;
        }
        // A link left behind by an earlier run is replaced in one step.
        const QByteArray temporary = linkPath + ".rylutils-" + QByteArray::number(::getpid());
        if (::symlink(target.toLocal8Bit().constData(), temporary.constData()) != 0
            || ::rename(temporary.constData(), linkPath.constData()) != 0) {
            const int saved = errno;
            ::unlink(temporary.constData());
            *error = QStringLiteral("--link %1: %2").arg(path, systemError(saved));
            return false;
        }
        m_path = linkPath;
        m_target = target.toLocal8Bit();
        return true;
    }

    void remove()
    {
        if (m_path.isEmpty())
            return;
        char buffer[4096];
        const ssize_t size = ::readlink(m_path.constData(), buffer, sizeof buffer);
        if (size >= 0 && QByteArray(buffer, size) == m_target)
            ::unlink(m_path.constData());
        m_path.clear();
    }

private:
    QByteArray m_path;
    QByteArray m_target;
};

class Simulator
{
public:
    Simulator(int master, int slave, quint64 seed, double rate, qint64 count, CaptureFile *capture)
        : m_master(master)
        , m_slave(slave)
        , m_generator(seed)
        , m_rate(rate)
        , m_count(count)
        , m_capture(capture)
    {
    }

    int run()
    {
        SignalWatcher watcher;
        QObject::connect(&watcher, &SignalWatcher::received, &m_loop, [this] { m_loop.exit(0); });
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(static_cast<int>(std::clamp(1000.0 / m_rate, 1.0, 100.0)));
        QObject::connect(&timer, &QTimer::timeout, &m_loop, [this, &timer] {
            if (!tick())
                timer.stop();
        });
        m_clock.start();
        timer.start();
        tick();
        const int status = m_loop.exec();
        std::fprintf(stderr, "rylutils: sent %lld telegrams, %lld bytes", static_cast<long long>(m_sent),
            static_cast<long long>(m_bytes));
        if (m_dropped > 0)
            std::fprintf(stderr, "; %lld bytes dropped while nobody read the line", static_cast<long long>(m_dropped));
        std::fputc('\n', stderr);
        return status;
    }

private:
    // Sends what is due by now. Returns false once the stream has ended.
    bool tick()
    {
        if (m_draining)
            return drain();
        auto due = static_cast<qint64>(std::floor(static_cast<double>(m_clock.elapsed()) * m_rate / 1000.0)) + 1;
        if (m_count > 0)
            due = std::min(due, m_count);
        while (m_sent < due) {
            if (!send())
                return false;
        }
        if (m_count > 0 && m_sent >= m_count) {
            m_draining = true;
            m_drainClock.start();
            return drain();
        }
        return true;
    }

    bool send()
    {
        dropStale();
        m_piece.clear();
        m_generator.appendTo(m_piece, 1); // exactly one telegram, damaged telegram or burst of noise
        ++m_sent;
        qsizetype done = 0;
        while (done < m_piece.size()) {
            const ssize_t written
                = ::write(m_master, m_piece.constData() + done, static_cast<size_t>(m_piece.size() - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno == EAGAIN) { // the line is full: nobody reads it
                m_dropped += m_piece.size() - done;
                break;
            }
            if (written < 0) {
                printError(QStringLiteral("writing to the line: %1").arg(systemError(errno)));
                m_loop.exit(EXIT_USAGE);
                return false;
            }
            done += written;
        }
        m_bytes += done;
        QString error;
        if (m_capture->isOpen() && !m_capture->write(m_piece.left(done), &error)) {
            printError(error);
            m_loop.exit(EXIT_USAGE);
            return false;
        }
        return true;
    }

    void dropStale()
    {
        int unread = 0;
        if (::ioctl(m_slave, TIOCINQ, &unread) == 0 && unread > STALE_BYTES) {
            ::tcflush(m_slave, TCIFLUSH);
            m_dropped += unread;
        }
    }

    // Waits, after the last telegram, until a reader has taken what is in the line.
    bool drain()
    {
        int unread = 0;
        const bool failed = ::ioctl(m_slave, TIOCINQ, &unread) != 0;
        // What was just written may take a moment to show in the line's queue.
        const bool empty = unread == 0 && m_drainClock.elapsed() >= DRAIN_SETTLE_MS;
        if (failed || empty || m_drainClock.elapsed() >= DRAIN_MS) {
            m_loop.exit(0);
            return false;
        }
        return true;
    }

    int m_master;
    int m_slave;
    RandomCapture m_generator;
    double m_rate;
    qint64 m_count;
    CaptureFile *m_capture;
    QEventLoop m_loop;
    QElapsedTimer m_clock;
    QElapsedTimer m_drainClock;
    QByteArray m_piece;
    qint64 m_sent = 0;
    qint64 m_bytes = 0;
    qint64 m_dropped = 0;
    bool m_draining = false;
};

} // namespace

int simulate(const QStringList &arguments)
{
    Command command(QStringLiteral("simulate"),
        QStringLiteral("[--link PATH] [--seed N] [--rate N] [--count N] [--capture FILE]"),
        QStringLiteral("Opens a pseudo-terminal pair, prints the path of its device end and writes a "
                       "generated stream to it: valid SFM telegrams, damaged ones and line noise, "
                       "the same for the same seed. Runs until --count telegrams are sent or a "
                       "signal (Ctrl-C) arrives. While nobody reads the line, what piles up beyond "
                       "2 KiB is dropped, so that a monitor started later sees fresh traffic."));
    command.parser.addOption(QCommandLineOption(QStringLiteral("link"),
        QStringLiteral("Also make a symbolic link to the device at PATH (removed on exit; an existing "
                       "file that is not a symbolic link is never replaced)."),
        QStringLiteral("PATH")));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("seed"), QStringLiteral("Seed of the stream (default 1)."), QStringLiteral("N")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rate"),
        QStringLiteral("Telegrams per second, decimals allowed (default 10). Noise between "
                       "telegrams counts as one."),
        QStringLiteral("N")));
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("count"), QStringLiteral("Stop after N telegrams."), QStringLiteral("N")));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("capture"), QStringLiteral("Also write every byte sent to FILE."), QStringLiteral("FILE")));
    if (const auto done = command.parse(arguments))
        return *done;
    if (!command.parser.positionalArguments().isEmpty())
        return usageError(
            command.name, QStringLiteral("unexpected argument '%1'").arg(command.parser.positionalArguments().first()));

    QString error;
    quint64 seed = 1;
    if (command.parser.isSet(QStringLiteral("seed"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("seed"));
        seed = text.toULongLong(&ok, 10);
        if (!ok)
            return usageError(command.name, QStringLiteral("--seed %1 is not a number from 0 up").arg(text));
    }
    double rate = 10;
    if (command.parser.isSet(QStringLiteral("rate"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("rate"));
        rate = text.toDouble(&ok);
        if (!ok || !std::isfinite(rate) || rate < 0.01 || rate > 1e6)
            return usageError(
                command.name, QStringLiteral("--rate %1 is not a rate from 0.01 to 1000000 per second").arg(text));
    }
    qint64 count = 0;
    if (command.parser.isSet(QStringLiteral("count"))) {
        const auto parsed = parseCount(QStringLiteral("count"), command.parser.value(QStringLiteral("count")), &error);
        if (!parsed)
            return usageError(command.name, error);
        count = *parsed;
    }
    CaptureFile capture;
    if (command.parser.isSet(QStringLiteral("capture"))
        && !capture.open(command.parser.value(QStringLiteral("capture")), &error)) {
        printError(error);
        return EXIT_USAGE;
    }

    int master = -1;
    int slave = -1;
    char name[256] = {};
    struct termios raw
    {
    };
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        printError(QStringLiteral("cannot open a pseudo-terminal: %1").arg(systemError(errno)));
        return EXIT_USAGE;
    }
    // The simulator keeps the device end open itself, so that the line stays up between readers
    // and a write never fails for want of one.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const QString device = QString::fromLocal8Bit(name);

    Link link;
    if (command.parser.isSet(QStringLiteral("link"))
        && !link.create(command.parser.value(QStringLiteral("link")), device, &error)) {
        printError(error);
        ::close(slave);
        ::close(master);
        return EXIT_USAGE;
    }
    std::printf("%s\n", name);
    std::fflush(stdout);
    std::fprintf(stderr, "rylutils: writing to %s%s at %g telegrams per second; Ctrl-C stops\n", name,
        command.parser.isSet(QStringLiteral("link"))
            ? (" (linked as " + command.parser.value(QStringLiteral("link")).toLocal8Bit() + ")").constData()
            : "",
        rate);

    const int status = Simulator(master, slave, seed, rate, count, &capture).run();
    link.remove();
    capture.close();
    ::close(slave);
    ::close(master);
    return status;
}

} // namespace RylUtilsTools
