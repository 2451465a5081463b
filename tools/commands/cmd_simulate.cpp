// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils simulate: a pseudo-terminal that carries a generated stream of telegrams, for trying
// monitor without hardware.
#include "engine/capture_generator.h"
#include "process/cli.h"
#include "commands/commands.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"
#include "engine/recording.h"
#include "process/tool_time.h"

#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Unread bytes in the line beyond which no telegram is started: while nobody reads (or the
// reader lags), the telegrams that fall due are not sent, so that a monitor that attaches later
// finds little old traffic. Nothing written is ever taken back, and a telegram once started is
// written whole.
constexpr int STALE_BYTES = 2048;
// After --count, how long the simulator waits for a reader to take what is still in the line.
constexpr qint64 DRAIN_MS = 2000;
constexpr qint64 DRAIN_SETTLE_MS = 100;
// On a stop, how long the rest of a telegram under way may take to go out.
constexpr int FINISH_MS = 1000;

class Simulator
{
public:
    Simulator(int master, int slave, quint64 seed, double rate, qint64 count, CaptureFile *capture,
        StreamSource *recorder = nullptr, const Recording *recording = nullptr)
        : m_master(master)
        , m_slave(slave)
        , m_generator(seed)
        , m_rate(rate)
        , m_count(count)
        , m_capture(capture)
        , m_recorder(recorder)
        , m_recording(recording)
        , m_writable(master, QSocketNotifier::Write)
    {
        m_writable.setEnabled(false);
        QObject::connect(&m_writable, &QSocketNotifier::activated, &m_loop, [this] {
            if (!writePending())
                finish(EXIT_USAGE);
        });
    }

    int run()
    {
        {
            StopSignals watcher;
            QObject::connect(&watcher, &StopSignals::received, &m_loop, [this] { finish(0); });
            QTimer timer;
            timer.setTimerType(Qt::PreciseTimer);
            timer.setInterval(static_cast<int>(std::clamp(1000.0 / m_rate, 1.0, 100.0)));
            QObject::connect(&timer, &QTimer::timeout, &m_loop, [this, &timer] {
                if (!tick())
                    timer.stop();
            });
            m_startMs = monotonicMs();
            timer.start();
            if (tick())
                m_loop.exec();
        }
        m_writable.setEnabled(false);
        if (m_status == 0)
            finishTelegram();
        std::fprintf(stderr, "rylutils: sent %lld of %lld telegrams, %lld bytes", static_cast<long long>(m_sent),
            static_cast<long long>(m_generated), static_cast<long long>(m_bytes));
        if (m_skipped > 0)
            std::fprintf(stderr, "; %lld telegrams (%lld bytes) not sent while the line was full",
                static_cast<long long>(m_skipped), static_cast<long long>(m_skippedBytes));
        if (!m_pending.isEmpty())
            std::fprintf(stderr,
                "; the last telegram cut after %lld of its %lld bytes (the line took no more; the capture holds it "
                "whole)",
                static_cast<long long>(m_pieceSize - m_pending.size()), static_cast<long long>(m_pieceSize));
        std::fputc('\n', stderr);
        return m_status;
    }

private:
    void finish(int status)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_status = status;
        m_loop.exit(status);
    }

    // Sends what is due by now. Returns false once the stream has ended.
    bool tick()
    {
        if (m_finished)
            return false;
        if (m_draining)
            return drain();
        auto due = static_cast<qint64>(std::floor(static_cast<double>(monotonicMs() - m_startMs) * m_rate / 1000.0)) + 1;
        if (m_count > 0)
            due = std::min(due, m_count);
        while (m_generated < due) {
            if (!sendNext()) {
                finish(EXIT_USAGE);
                return false;
            }
        }
        if (m_count > 0 && m_generated >= m_count && m_pending.isEmpty()) {
            m_draining = true;
            m_drainStartMs = monotonicMs();
            return drain();
        }
        return true;
    }

    // The next telegram of the stream: onto the line when the line has room and no telegram is
    // still under way, else counted as not sent. Returns false when the simulator must stop.
    bool sendNext()
    {
        m_piece.clear();
        m_generator.appendTo(m_piece, 1); // exactly one telegram, damaged telegram or burst of noise
        ++m_generated;
        int unread = 0;
        if (!m_pending.isEmpty() || (::ioctl(m_slave, TIOCINQ, &unread) == 0 && unread > STALE_BYTES)) {
            ++m_skipped;
            m_skippedBytes += m_piece.size();
            return true;
        }
        // The capture first: nothing goes onto the line that the capture does not hold.
        QString error;
        if (m_capture->isOpen() && !m_capture->write(m_piece, &error)) {
            printError(error);
            printError(QStringLiteral("stopping: nothing is sent that the capture cannot hold"));
            m_capture->close();
            return false;
        }
        // So is the recording: the telegram goes out now, outbound.
        if (m_recorder)
            m_recorder->feed(m_piece, wallClockNs());
        if (m_recording && m_recording->failed()) {
            printError(QStringLiteral("stopping: nothing is sent that the recording cannot hold"));
            return false;
        }
        m_pending = m_piece;
        m_pieceSize = m_piece.size();
        return writePending();
    }

    // Writes as much of the telegram under way as the line takes now. Returns false on a
    // failure (reported).
    bool writePending()
    {
        while (!m_pending.isEmpty()) {
            const ssize_t written = ::write(m_master, m_pending.constData(), static_cast<size_t>(m_pending.size()));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno == EAGAIN) {
                m_writable.setEnabled(true); // the rest goes when the line has room
                return true;
            }
            if (written < 0) {
                printError(QStringLiteral("writing to the line: %1").arg(systemError(errno)));
                return false;
            }
            m_pending.remove(0, written);
            m_bytes += written;
        }
        m_writable.setEnabled(false);
        ++m_sent;
        return true;
    }

    // On a stop: the rest of the telegram under way, if the line takes it soon.
    void finishTelegram()
    {
        const qint64 finishStartMs = monotonicMs();
        while (!m_pending.isEmpty() && monotonicMs() - finishStartMs < FINISH_MS) {
            struct pollfd writable
            {
                m_master, POLLOUT, 0
            };
            if (::poll(&writable, 1, 10) > 0 && !writePending())
                return;
        }
    }

    // Waits, after the last telegram, until a reader has taken what is in the line.
    bool drain()
    {
        int unread = 0;
        const bool failed = ::ioctl(m_slave, TIOCINQ, &unread) != 0;
        // What was just written may take a moment to show in the line's queue.
        const bool empty = unread == 0 && monotonicMs() - m_drainStartMs >= DRAIN_SETTLE_MS;
        if (failed || empty || monotonicMs() - m_drainStartMs >= DRAIN_MS) {
            finish(0);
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
    StreamSource *m_recorder;
    const Recording *m_recording;
    QEventLoop m_loop;
    QSocketNotifier m_writable;
    qint64 m_startMs = 0; // the stream's start, on monotonicMs()
    qint64 m_drainStartMs = 0; // the drain's start
    QByteArray m_piece;
    QByteArray m_pending; // the rest of the telegram under way
    qsizetype m_pieceSize = 0; // the size of the telegram under way
    qint64 m_generated = 0; // telegrams of the stream so far, sent or not
    qint64 m_sent = 0; // telegrams written whole
    qint64 m_bytes = 0; // bytes written to the line (and the capture)
    qint64 m_skipped = 0; // telegrams not sent: the line was full
    qint64 m_skippedBytes = 0;
    int m_status = 0;
    bool m_draining = false;
    bool m_finished = false;
};

} // namespace

int simulate(const QStringList &arguments)
{
    Command command(QStringLiteral("simulate"),
        QStringLiteral("[--link PATH] [--seed N] [--rate N] [--count N] [--capture FILE] [--record FILE]"),
        QStringLiteral("Opens a pseudo-terminal pair, prints the path of its device end and writes a "
                       "generated stream to it: valid SFM telegrams, damaged ones and line noise, "
                       "the same for the same seed. Runs until --count telegrams are due or a "
                       "signal (Ctrl-C) arrives. A telegram is always written whole, and nothing "
                       "written is taken back: while the line holds more than 2 KiB that nobody has "
                       "read (nobody reads it, or the reader lags), the telegrams that fall due are "
                       "not sent, so that a monitor started later finds little old traffic. The "
                       "capture holds exactly what went onto the line; the counts on exit (sent, "
                       "not sent) add up to the stream."));
    command.parser.addOption(QCommandLineOption(QStringLiteral("link"),
        QStringLiteral("Also make a symbolic link to the device at PATH (removed on exit). An existing "
                       "PATH is replaced only when it is a link to a pseudo-terminal (/dev/pts/N), as an "
                       "earlier simulate leaves it; anything else is refused (exit status 2)."),
        QStringLiteral("PATH")));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("seed"), QStringLiteral("Seed of the stream (default 1)."), QStringLiteral("N")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rate"),
        QStringLiteral("Telegrams per second, decimals allowed (default 10). Noise between "
                       "telegrams counts as one."),
        QStringLiteral("N")));
    addRunLimitOptions(command, RunLimit::Count, QStringLiteral("Stop after N telegrams of the stream (sent or not)."));
    command.parser.addOption(QCommandLineOption(QStringLiteral("capture"),
        QStringLiteral("Also write every byte put on the line to FILE. When FILE cannot be written, the "
                       "simulator stops, exit status 2."),
        QStringLiteral("FILE")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("record"),
        QStringLiteral("Also record what goes onto the line to FILE in pcapng, outbound, one packet per telegram "
                       "or discarded range, with the time it was written. When FILE cannot be written, the "
                       "simulator stops, exit status 2."),
        QStringLiteral("FILE")));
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
    const std::optional<RunLimits> limits = runLimits(command, RunLimit::Count);
    if (!limits)
        return EXIT_USAGE;
    const qint64 count = limits->count;
    OutputFiles files;
    const QString capturePath = command.parser.value(QStringLiteral("capture"));
    const QString recordPath = command.parser.value(QStringLiteral("record"));
    const int captureIndex = files.addOutput(command.parser, QStringLiteral("capture"), QStringLiteral("the capture"));
    const int recordIndex = files.addOutput(command.parser, QStringLiteral("record"), QStringLiteral("the recording"));
    if (!files.open(&error)) {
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

    PtyLink link(QStringLiteral("--link"), QStringLiteral("simulate"));
    if (command.parser.isSet(QStringLiteral("link"))
        && !link.create(command.parser.value(QStringLiteral("link")), device, &error)) {
        printError(error);
        ::close(slave);
        ::close(master);
        return EXIT_USAGE;
    }
    // The device's name is what a reader needs: a run that cannot say it ends here.
    if (!(Output() << name << '\n').flush()) {
        link.remove();
        ::close(slave);
        ::close(master);
        return EXIT_USAGE;
    }
    // Only now, with the line open: a simulator that cannot start leaves earlier files alone.
    files.commit();
    CaptureFile capture;
    if (captureIndex >= 0)
        capture.open(files.take(captureIndex), capturePath);
    Recording recording;
    if (recordIndex >= 0
        && !recording.open(files.take(recordIndex), recordPath, device, QStringLiteral("pseudo-terminal"), &error)) {
        printError(error);
        capture.close();
        link.remove();
        ::close(slave);
        ::close(master);
        return EXIT_USAGE;
    }
    TelegramPipeline recordPipeline;
    recordPipeline.addSink(&recording);
    StreamSource recorder(recordPipeline, 0, RylUtils::PcapngPacket::Outbound);
    std::fprintf(stderr, "rylutils: writing to %s%s at %g telegrams per second; Ctrl-C stops\n", name,
        command.parser.isSet(QStringLiteral("link"))
            ? (" (linked as " + command.parser.value(QStringLiteral("link")).toLocal8Bit() + ")").constData()
            : "",
        rate);

    const int status
        = Simulator(master, slave, seed, rate, count, &capture, recording.isOpen() ? &recorder : nullptr, &recording)
              .run();
    link.remove();
    capture.close();
    if (recording.isOpen() && !recording.failed())
        recorder.finish();
    if (recording.failed())
        printError(recording.errorString());
    recording.close();
    ::close(slave);
    ::close(master);
    return status;
}

} // namespace RylUtilsTools
