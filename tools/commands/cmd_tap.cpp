// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils tap: sits between two lines (a host and its device), passes every byte on to the
// other side as soon as it is read, and decodes and prints both directions, with the time the
// other side took to answer.
//
// Every read is handled in this order: the time is taken, the bytes are written to the other
// side (what it does not take at once waits, in order, for it to be writable), then to the
// capture, then to the direction's TelegramStream, whose values go to the side's pipeline: the
// recording, the response times, the report (lines to an Output with a writer thread of its
// own) and the load. Neither the decoding nor standard output holds up the forwarding.
//
// --record writes both directions into one pcapng file, from the reads as the tap stamps them;
// --interval counts each direction's load (LineLoad) over the monotonic times of the reads.
#include "process/cli.h"
#include "commands/commands.h"
#include "commands/live_run.h"
#include "engine/line_load.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"
#include "engine/recording.h"
#include "present/report.h"
#include "process/tool_time.h"
#include "engine/tap_link.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/rylutilscore_version.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr qsizetype OUTPUT_QUEUE_LIMIT = 8 << 20; // as monitor's
// At the end, how long what still waits for a side may take to go out.
constexpr int FINAL_DRAIN_MS = 1000;

using RylUtils::PcapngPacket;

/**
 * The direction of what @p side (0: A, 1: B) sent, in the recording: the host's view of the
 * conversation, A being the host. What A sent is outbound, what B sent inbound, as in a recording
 * that send --listen makes on the host's line.
 */
PcapngPacket::Direction directionOf(int side)
{
    return side == 0 ? PcapngPacket::Outbound : PcapngPacket::Inbound;
}

/** Response times in microseconds, each value with its count: min, median and max at any time. */
class ResponseTimes
{
public:
    void add(qint64 us)
    {
        ++m_values[us];
        ++m_count;
    }
    [[nodiscard]] qint64 count() const { return m_count; }
    [[nodiscard]] qint64 minimum() const { return m_values.begin()->first; }
    [[nodiscard]] qint64 maximum() const { return m_values.rbegin()->first; }
    /** The middle value; of an even count, the lower of the two in the middle. */
    [[nodiscard]] qint64 median() const
    {
        qint64 seen = 0;
        const qint64 middle = (m_count - 1) / 2;
        for (const auto &[value, n] : m_values) {
            seen += n;
            if (seen > middle)
                return value;
        }
        return 0;
    }

private:
    std::map<qint64, qint64> m_values;
    qint64 m_count = 0;
};

QByteArray milliseconds(qint64 us)
{
    return QByteArray::number(double(us) / 1000.0, 'f', 3) + " ms";
}

struct TapSettings
{
    TapLinkSettings link;
    ReportOptions report;
    QString capturePrefix;
    QString recordPath; // --record: both directions in one pcapng file
    qint64 durationMs = 0;
    qint64 intervalMs = 0; // --interval: each direction's load every so often; 0: none
};

/**
 * What the tap does with one direction: the bytes that one side sends, made into values by a
 * stream of their own and handed to the side's pipeline (the recording, the side itself for the
 * response times, the report, the load).
 */
struct Side : TelegramSink
{
    int index = 0;
    QByteArray name;
    Side *other = nullptr;
    TelegramPipeline pipeline;
    std::optional<StreamSource> source;
    std::unique_ptr<Reporter> reporter;
    CaptureFile capture;
    qint64 awaitingNs = -1; // the end of this side's last telegram, until the other side answers
    ResponseTimes responses; // of this side's telegrams that answered the other side
    std::optional<LineLoad> load; // --interval: of what this side sends

    // A telegram from this side is complete (its line follows): it answers the other side's last
    // telegram when it is the first to start after that one ended.
    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override
    {
        if (!telegram.isTelegram())
            return;
        if (other->awaitingNs >= 0 && origin.firstMonotonicNs >= other->awaitingNs) {
            const qint64 us = (origin.firstMonotonicNs - other->awaitingNs + 500) / 1000;
            responses.add(us);
            reporter->setResponseTime(us);
            other->awaitingNs = -1;
        }
        awaitingNs = origin.lastMonotonicNs;
    }
};

class Tap
{
public:
    Tap(const TapSettings &settings, Output &out)
        : m_settings(settings)
        , m_out(out)
        , m_link(settings.link, handlers())
    {
        m_intervalTimer.setSingleShot(true);
        m_intervalTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_intervalTimer, &QTimer::timeout, &m_loop, [this] {
            const qint64 now = monotonicMs();
            for (Side &side : m_sides)
                side.load->advanceTo(now);
            m_out.flush();
            armIntervalTimer();
        });
    }

    ~Tap() { m_link.close(); }

    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

    /** Opens both sides and the captures; returns false after saying why (exit status 2). */
    bool open()
    {
        QString error;
        for (size_t i = 0; i < 2; ++i) {
            Side &side = m_sides[i];
            side.index = static_cast<int>(i);
            side.name = m_settings.link.names[i];
            ReportOptions options = m_settings.report;
            options.direction = m_settings.link.names[i] + '>' + m_settings.link.names[1 - i];
            options.directionWidth = options.direction.size(); // the same both ways
            side.reporter = std::make_unique<Reporter>(m_out, options);
            if (i == 1)
                side.reporter->shareTimeBase(*m_sides[0].reporter);
            side.other = &m_sides[1 - i];
            if (m_settings.intervalMs > 0) {
                Reporter *const reporter = side.reporter.get();
                side.load.emplace(m_settings.intervalMs, capacityOf(side.index),
                    [this, reporter](const LineLoad::Interval &interval) {
                        reporter->interval(interval, m_wallStartMs + (interval.endMs - m_monotonicStartMs));
                    });
            }
        }
        if (!m_link.open(&error)) {
            printError(error);
            return false;
        }
        // Only now, with both sides open: a tap that cannot start leaves earlier files alone.
        OutputFiles files;
        for (int i = 0; i < 2; ++i) {
            const QString &name = m_settings.link.lines[size_t(i)].name;
            if (!m_link.isPty(i) && !RylUtils::SerialLineName(name).isTcp())
                files.addInput(name, QStringLiteral("the side %1").arg(name));
        }
        std::array<int, 2> captures {-1, -1};
        std::array<QString, 2> capturePaths;
        if (!m_settings.capturePrefix.isEmpty()) {
            for (size_t i = 0; i < 2; ++i) {
                capturePaths[i] = m_settings.capturePrefix + QLatin1Char('-') + QString::fromUtf8(m_sides[i].name)
                    + QStringLiteral(".bin");
                captures[i]
                    = files.addOutput(QStringLiteral("--capture"), capturePaths[i], QStringLiteral("the capture"));
            }
        }
        const int recordIndex = m_settings.recordPath.isEmpty()
            ? -1
            : files.addOutput(QStringLiteral("--record"), m_settings.recordPath, QStringLiteral("the recording"));
        if (!files.open(&error)) {
            printError(error);
            return false;
        }
        files.commit();
        for (size_t i = 0; i < 2; ++i) {
            if (captures[i] >= 0)
                m_sides[i].capture.open(files.take(captures[i]), capturePaths[i]);
        }
        if (!m_settings.recordPath.isEmpty()) {
            std::array<RylUtils::PcapngInterface, 2> lines;
            for (size_t i = 0; i < 2; ++i) {
                const int index = static_cast<int>(i);
                const LineSettings &line = m_settings.link.lines[i];
                lines[i].name = m_link.lineName(index);
                lines[i].description = m_link.isPty(index) ? QStringLiteral("pseudo-terminal")
                                                           : RylUtils::SerialLineName(line.name).interfaceDescription(line.serial);
            }
            if (!m_recording.open(files.take(recordIndex), m_settings.recordPath, {lines[0], lines[1]}, &error)) {
                printError(error);
                return false;
            }
            m_recording.setProtocol(m_settings.report.esc ? PcapngPacket::Esc : PcapngPacket::Sfm);
            m_recording.setFailureHandler([this] { recordingFailed(); });
        }
        // Each side's pipeline: recorded first, then the response time found, then reported.
        for (Side &side : m_sides) {
            if (m_recording.isOpen())
                side.pipeline.addSink(&m_recording);
            side.pipeline.addSink(&side);
            side.pipeline.addSink(side.reporter.get());
            if (side.load)
                side.pipeline.addSink(&*side.load);
            side.source.emplace(side.pipeline, side.index, directionOf(side.index),
                m_settings.report.esc ? RylUtils::Telegram::Esc : RylUtils::Telegram::Sfm,
                m_settings.report.maximumFrameSize);
        }
        return true;
    }

    [[nodiscard]] QString description(int index) const { return m_link.description(index); }

    int run()
    {
        if (m_settings.intervalMs > 0) {
            m_wallStartMs = wallClockMs();
            m_monotonicStartMs = monotonicMs();
            for (Side &side : m_sides)
                side.load->start(m_monotonicStartMs);
            armIntervalTimer();
        }
        m_link.start(); // with what arrived between the open and now
        m_run.exec(m_settings.durationMs, m_stopped, [this] {
            m_intervalTimer.stop();
            m_link.drain(FINAL_DRAIN_MS);
            for (Side &side : m_sides) {
                if (side.source)
                    side.source->finish();
                side.pipeline.finish();
                side.capture.close();
            }
            m_link.close();
            m_recording.close();
            const qint64 now = monotonicMs();
            for (Side &side : m_sides) {
                if (side.load) // the intervals that ended while the run was stopping
                    side.load->advanceTo(now);
            }
        });
        m_run.beginSummary();
        bool anyFailed = false;
        for (Side &side : m_sides) {
            addResponseSummary(side);
            if (side.load) {
                const LineLoad::Summary load = side.load->summary();
                side.reporter->addToSummary(LineLoad::summaryText(load), LineLoad::summaryJson(load));
            }
            side.reporter->summary(m_link.bytesRead(side.index), m_lost ? m_lostReason : QString());
            anyFailed = anyFailed || side.reporter->anyFailed();
        }
        for (const Side &side : m_sides) {
            if (m_link.waiting(side.index) > 0)
                printNote(QStringLiteral("%1 bytes for %2 could not be written before the end")
                              .arg(m_link.waiting(side.index))
                              .arg(QString::fromUtf8(side.name)));
        }
        return m_run.finish(m_lost, anyFailed);
    }

private:
    TapLink::Handlers handlers()
    {
        TapLink::Handlers handlers;
        handlers.read = [this](const TapRead &read) { handle(m_sides[static_cast<size_t>(read.direction)], read); };
        handlers.readsDone = [this] { m_out.flush(); };
        handlers.lost = [this](int side, const QString &reason) { lost(m_sides[static_cast<size_t>(side)], reason); };
        handlers.restored = [this](int side) {
            printNote(
                QStringLiteral("%1 is back; tapping again").arg(m_settings.link.lines[static_cast<size_t>(side)].name));
        };
        handlers.note = [](const QString &text) { printNote(text); };
        return handlers;
    }

    // A side's line was lost, after all it had was read. With --reconnect its stream goes on
    // after the frame that the loss cut; otherwise the stream ends there and so does the tap.
    void lost(Side &side, const QString &reason)
    {
        if (m_settings.link.reconnect) {
            side.source->cutByLoss();
            side.pipeline.lineLost(side.index, reason);
            return;
        }
        side.source->finish();
        side.pipeline.lineLost(side.index, reason);
        m_lost = true;
        m_lostReason
            = QStringLiteral("lost %1: %2").arg(m_settings.link.lines[static_cast<size_t>(side.index)].name, reason);
        stop();
    }

    // What was read from @p side, after it went on: the capture and the recording, then the
    // decoding.
    void handle(Side &side, const TapRead &read)
    {
        QString error;
        if (side.capture.isOpen() && !side.capture.write(read.bytes, &error)) {
            side.capture.close();
            m_run.outputFileFailed(error, "capture");
        }
        if (side.load) // first: the intervals that this read ends are printed with their own times
            side.load->addBytes(read.monotonicNs / 1000000, read.bytes.size());
        side.source->feed(read.bytes, read.wallNs, read.monotonicNs);
    }

    // As for a capture: the run ends with its summaries, exit status 2.
    void recordingFailed() { m_run.outputFileFailed(m_recording.errorString(), "recording"); }

    // The bytes per second that what @p index sends can take at most: its line's speed, or with
    // --pty (whose pseudo-terminal has no speed of its own) DEVICE's, which both directions cross;
    // 0, no load figure, over tcp://, where the device server sets the speed.
    [[nodiscard]] double capacityOf(int index) const
    {
        const LineSettings &line
            = m_settings.link.lines[m_settings.link.ptyLink.isEmpty() ? static_cast<size_t>(index) : 1];
        return LineLoad::capacityOf(
            RylUtils::SerialLineName(line.name).capacityBitsPerSecond(line.serial), line.serial.bitsPerCharacter());
    }

    void armIntervalTimer()
    {
        const qint64 now = monotonicMs();
        m_intervalTimer.start(
            static_cast<int>(qBound<qint64>(0, m_sides[0].load->currentEnd() - now, qint64(INT_MAX))));
    }

    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        m_link.stop();
        m_loop.exit(0);
    }

    void addResponseSummary(Side &side)
    {
        const ResponseTimes &times = side.responses;
        QJsonObject json;
        json.insert(QStringLiteral("count"), times.count());
        QByteArray text = "  responses: " + QByteArray::number(times.count());
        if (times.count() > 0) {
            json.insert(QStringLiteral("minUs"), times.minimum());
            json.insert(QStringLiteral("medianUs"), times.median());
            json.insert(QStringLiteral("maxUs"), times.maximum());
            text += ", min " + milliseconds(times.minimum()) + ", median " + milliseconds(times.median()) + ", max "
                + milliseconds(times.maximum());
        }
        side.reporter->addSummaryItem(QStringLiteral("responses"), json, text + '\n');
    }

    TapSettings m_settings;
    Output &m_out;
    LiveRun m_run {m_out, [this] { stop(); }};
    QEventLoop &m_loop = m_run.loop();
    QTimer m_intervalTimer; // the end of the loads' current interval, the same for both sides
    std::array<Side, 2> m_sides;
    TapLink m_link;
    Recording m_recording; // --record: both sides, an interface each
    qint64 m_monotonicStartMs = 0; // the loads' start, monotonic and ...
    qint64 m_wallStartMs = 0; // ... on the wall clock, for the time stamps of their lines
    bool m_stopped = false;
    bool m_lost = false;
    QString m_lostReason;
};

} // namespace

int tap(const QStringList &arguments)
{
    Command command(QStringLiteral("tap"), QStringLiteral("A B [options] | --pty LINK DEVICE [options]"),
        QStringLiteral("Sits between two lines, A (a host) and B (its device), and passes every byte read from "
                       "one on to the other at once, unchanged, telegram or not. It decodes each direction on "
                       "its own and prints monitor's lines with the direction in front (A>B, B>A), and on the "
                       "line of a telegram that answers the other side the response time: from the read that "
                       "brought the last byte of the other side's last telegram to the read that brought this "
                       "telegram's first byte. Neither the decoding nor standard output ever holds up the "
                       "bytes. Stops on Ctrl-C (SIGINT), SIGTERM, --duration or a lost side, and prints a "
                       "summary per direction with the response times (count, min, median, max).\n"
                       "With --pty LINK DEVICE the tap makes a pseudo-terminal for the host, linked at LINK "
                       "(replaced only when it is a link to a pseudo-terminal left by an earlier run, removed "
                       "on exit), and taps between it and DEVICE; the host application opens LINK in place "
                       "of DEVICE. The pseudo-terminal stays up for the whole run: the host may close and "
                       "reopen it.\n"
                       "A side that cannot take bytes at once (slow, held back by flow control, or away "
                       "during --reconnect) gets them later, in order: up to 1 MiB waits for it, and while "
                       "that much waits nothing more is read from the other side (the kernel and the line's "
                       "flow control hold it), so that nothing is dropped.\n"
                       "Exit status: 0 no telegram failed, 1 a telegram failed, 2 bad usage, a side cannot be "
                       "opened, or a capture, the recording or standard output cannot be written, 3 a side was lost."));
    QCommandLineParser &parser = command.parser;
    addSerialOptions(parser);
    addTapLinkOptions(parser);
    addReportOptions(command);
    addTimeOption(command,
        QStringLiteral("Time stamp in front of each line: absolute (the default), delta or zero, as monitor's."));
    parser.addOption(QCommandLineOption(QStringLiteral("capture"),
        QStringLiteral("Write every byte of each direction, unchanged, to PREFIX-NAME.bin, NAME the sender's "
                       "name (PREFIX-A.bin holds what A sent)."),
        QStringLiteral("PREFIX")));
    parser.addOption(QCommandLineOption(QStringLiteral("record"),
        QStringLiteral("Record both directions to FILE.pcapng: one interface per side, each packet on the "
                       "interface of the side that sent it, outbound for what A (the host) sent, inbound for "
                       "what B sent."),
        QStringLiteral("FILE.pcapng")));
    parser.addOption(QCommandLineOption(QStringLiteral("interval"),
        QStringLiteral("Every SECONDS, print each direction's load, as monitor's: telegrams/s, bytes/s, errors, "
                       "discarded bytes, and the share of the sender's line capacity (with --pty DEVICE's; none "
                       "over tcp://). The summaries add the minimum, mean and maximum load and the busiest "
                       "identifiers."),
        QStringLiteral("SECONDS")));
    addRunLimitOptions(command, RunLimit::Duration);
    parser.addOption(QCommandLineOption(QStringLiteral("reconnect"),
        QStringLiteral("When a side goes away, wait for it and tap on; what the other side sends meanwhile waits "
                       "for it (up to 1 MiB, see above).")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("summary"), QStringLiteral("Print only the summary, no line per segment.")));
    parser.addPositionalArgument(
        QStringLiteral("A"), QStringLiteral("The host's line: a serial device or tcp://HOST:PORT."));
    parser.addPositionalArgument(QStringLiteral("B"), QStringLiteral("The device's line, likewise."));
    if (const auto done = command.parse(arguments))
        return *done;

    TapSettings settings;
    QString error;
    if (!tapLinkSettings(command, &settings.link, &error))
        return usageError(command.name, error);
    const std::optional<ReportOptions> options = reportOptions(command);
    if (!options)
        return EXIT_USAGE;
    settings.report = *options;
    settings.report.flush = ReportOptions::Flush::PerRead;
    settings.report.summaryOnly = parser.isSet(QStringLiteral("summary"));
    const std::optional<TimeStamps> time = timeOption(command);
    if (!time)
        return EXIT_USAGE;
    settings.report.time = *time;
    const std::optional<RunLimits> limits = runLimits(command, RunLimit::Duration);
    if (!limits || !readSecondsOption(command, QStringLiteral("interval"), &settings.intervalMs))
        return EXIT_USAGE;
    settings.durationMs = limits->durationMs;
    settings.recordPath = parser.value(QStringLiteral("record"));
    settings.capturePrefix = parser.value(QStringLiteral("capture"));

    std::signal(SIGPIPE, SIG_IGN);
    Output out;
    out.startBackgroundWriter(OUTPUT_QUEUE_LIMIT);
    Tap tapLoop(settings, out);
    if (!tapLoop.open())
        return EXIT_USAGE;
    printNote(QStringLiteral("tapping %1 as %2 and %3 as %4; Ctrl-C stops")
                  .arg(tapLoop.description(0), QString::fromUtf8(settings.link.names[0]), tapLoop.description(1),
                      QString::fromUtf8(settings.link.names[1])));
    return tapLoop.run();
}

} // namespace RylUtilsTools
