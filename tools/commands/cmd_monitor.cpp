// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils monitor and rylutils send: a live serial line (or a serial device server over TCP),
// opened by RylUtils::SerialLine, read through TelegramChannel and printed as scan prints a
// capture, with the receive time.
#include "process/cli.h"
#include "commands/commands.h"
#include "engine/line_load.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "engine/recording.h"
#include "present/report.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr int RECONNECT_INTERVAL_MS = 250;
constexpr int DEFAULT_SEND_TIMEOUT_MS = RylUtils::SerialLine::DEFAULT_DRAIN_TIMEOUT_MS;
// Output that waits for a standard output nobody reads, at most; beyond it lines are dropped.
constexpr qsizetype OUTPUT_QUEUE_LIMIT = 8 << 20;
constexpr int OUTPUT_CHECK_MS = 200; // how often a failed standard output is looked for
// Telegram values the channel queues for --record; drained at every telegramsReceived().
constexpr qsizetype RECORD_QUEUE_LIMIT = 4096;

using RylUtils::SerialLine;
using RylUtils::TelegramChannel;
using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

struct MonitorSettings
{
    LineSettings line;
    ReportOptions report;
    QString capturePath;
    QString recordPath; // --record: a pcapng recording
    QString inputPath; // send --file: the telegrams to send, which no output may be
    qint64 durationMs = 0; // 0: no limit
    qint64 count = 0; // telegrams; 0: no limit
    qint64 idleMs = 0; // 0: no limit
    qint64 intervalMs = 0; // the line's load every so often (--interval); 0: none
    bool reconnect = false;
};

// What monitor and send read a line with: the line, its capture and recording, and standard
// output with the reporter that writes to it.
struct LiveLine
{
    // Opens the capture file and the recording (those asked for) and the line, and starts the
    // output; the outputs are emptied only once the line is open, so that a run refused for any
    // reason leaves earlier files alone. Returns false after printing why (exit status EXIT_USAGE).
    bool open(const MonitorSettings &settings);

    SerialLine line;
    CaptureFile capture;
    Recording recording;
    Output out;
    std::optional<Reporter> reporter; // once open
};

// Milliseconds on a clock that never goes back, for the load's intervals.
qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/**
 * Reads a line through a TelegramChannel until it is told to stop, and reports every segment as
 * scan does, with the time of the read that completed it. Keeps one capture, one report and one
 * stream position over reconnections, which the SerialLine makes.
 */
class Monitor
{
public:
    /** Reads the line of @p live, after LiveLine::open(); @p live must outlive the monitor. */
    Monitor(const MonitorSettings &settings, LiveLine &live)
        : m_settings(settings)
        , m_reporter(*live.reporter)
        , m_capture(live.capture)
        , m_out(live.out)
        , m_line(live.line)
    {
        QObject::connect(&m_line, &SerialLine::lost, &m_loop, [this](const QString &reason) { lost(reason); });
        // Opened again after a loss (restored() follows), or for the first time when the device
        // was not there at the start.
        QObject::connect(&m_line, &SerialLine::opened, &m_loop, [this] {
            if (m_stopped || m_channel)
                return;
            if (!m_lostOnce)
                printNote(QStringLiteral("reading %1").arg(m_line.description()));
            attach();
        });
        QObject::connect(&m_line, &SerialLine::restored, &m_loop,
            [this] { printNote(QStringLiteral("%1 is back; reading again").arg(m_settings.line.name)); });
        m_idleTimer.setSingleShot(true);
        QObject::connect(&m_idleTimer, &QTimer::timeout, &m_loop, [this] {
            printNote(QStringLiteral("no byte for %1 s; stopping").arg(double(m_settings.idleMs) / 1000.0));
            stop(true);
        });
        m_flushTimer.setSingleShot(true);
        m_flushTimer.setInterval(0);
        QObject::connect(&m_flushTimer, &QTimer::timeout, &m_loop, [this] {
            m_reporter.readDone();
            checkOutput();
        });
        // The output is written by a thread of its own; a failure there (EPIPE: nobody reads the
        // lines any more) is found here, also while the line is quiet.
        m_outputTimer.setInterval(OUTPUT_CHECK_MS);
        QObject::connect(&m_outputTimer, &QTimer::timeout, &m_loop, [this] { checkOutput(); });
        if (m_settings.intervalMs > 0) {
            const SerialLine::Settings serial = m_settings.line.serial;
            // Over TCP the device server sets the line's speed: no load figure there.
            const double capacity = LineLoad::capacityOf(
                RylUtils::SerialLineName(m_settings.line.name).capacityBitsPerSecond(serial), serial.bitsPerCharacter());
            m_load.emplace(m_settings.intervalMs, capacity,
                [this](const LineLoad::Interval &interval) { intervalDone(interval); });
            m_intervalTimer.setSingleShot(true);
            m_intervalTimer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&m_intervalTimer, &QTimer::timeout, &m_loop, [this] {
                m_load->advanceTo(monotonicMs());
                armIntervalTimer();
            });
        }
    }

    ~Monitor()
    {
        detach();
        // The channels and devices let go of during the run, from inside their own signals.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    /** Records what arrives, inbound, to @p recording (which must outlive the monitor). */
    void setRecording(Recording *recording) { m_recording = recording; }

    /** Whether what arrives is reported; send without --listen reports nothing. */
    void setReporting(bool on) { m_reporting = on; }

    /** Starts reading the line's device. */
    void attach()
    {
        m_channel
            = new TelegramChannel(m_line.device(), m_settings.report.esc ? TelegramChannel::Esc : TelegramChannel::Sfm);
        m_channel->setMaximumFrameSize(m_settings.report.maximumFrameSize);
        if (m_recording && m_recording->isOpen()) {
            // The pull interface hands out each segment with the time of the read of its first byte.
            m_channel->setQueueLimit(RECORD_QUEUE_LIMIT);
            QObject::connect(m_channel, &TelegramChannel::telegramsReceived, &m_loop, [this] { record(); });
        }
        QObject::connect(m_channel, &TelegramChannel::chunkRead, &m_loop,
            [this](const QByteArray &bytes, qint64) { received(bytes); });
        QObject::connect(m_channel, &TelegramChannel::sfmMessageReceived, &m_loop,
            [this](const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &telegram) {
                if (reporting())
                    m_reporter.sfmMessage(message, m_base + offset, telegram);
                if (m_load)
                    m_load->addTelegram(m_readMs, message.id(), telegram.size(), false);
                telegramDone();
            });
        QObject::connect(m_channel, &TelegramChannel::escPayloadReceived, &m_loop,
            [this](const QByteArray &payload, qint64 offset, const QByteArray &telegram) {
                const qint64 failedBefore = m_reporter.counts().failed; // the reporter checks the telegram's form
                if (reporting())
                    m_reporter.escPayload(payload, m_base + offset, telegram);
                if (m_load)
                    m_load->addTelegram(
                        m_readMs, std::nullopt, telegram.size(), m_reporter.counts().failed > failedBefore);
                telegramDone();
            });
        QObject::connect(m_channel, &TelegramChannel::telegramRejected, &m_loop,
            [this](const QByteArray &telegram, const QString &error, qint64 offset) {
                if (reporting())
                    m_reporter.rejected(telegram, error, m_base + offset);
                if (m_load)
                    m_load->addTelegram(m_readMs, std::nullopt, telegram.size(), true);
                telegramDone();
            });
        QObject::connect(m_channel, &TelegramChannel::bytesDiscarded, &m_loop,
            [this](qint64 offset, qint64 size, Segment::Kind reason) {
                if (reporting())
                    m_reporter.discarded(m_base + offset, size, reason);
                if (m_load)
                    m_load->addDiscarded(m_readMs, size);
            });
    }

    [[nodiscard]] TelegramChannel *channel() const { return m_channel; }

    /**
     * Runs until a stop; returns the exit status. The line and the capture are closed before the
     * summary is written, and then the summary waits for standard output: a signal then ends the
     * process at once.
     */
    int run(qint64 durationMs)
    {
        int signalNumber = 0;
        {
            SignalWatcher watcher;
            QObject::connect(&watcher, &SignalWatcher::received, &m_loop, [this, &signalNumber](int number) {
                if (signalNumber == 0)
                    signalNumber = number;
                stop(true);
            });
            QTimer duration;
            duration.setSingleShot(true);
            QObject::connect(&duration, &QTimer::timeout, &m_loop, [this] { stop(true); });
            if (durationMs > 0)
                duration.start(static_cast<int>(qMin<qint64>(durationMs, INT_MAX)));
            if (m_settings.idleMs > 0)
                m_idleTimer.start(static_cast<int>(qMin<qint64>(m_settings.idleMs, INT_MAX)));
            m_outputTimer.start();
            if (m_load) {
                m_wallStartMs = QDateTime::currentMSecsSinceEpoch();
                m_load->start(m_readMs = m_monotonicStartMs = monotonicMs());
                armIntervalTimer();
            }
            if (!m_stopped)
                m_loop.exec();
            m_outputTimer.stop();
            m_intervalTimer.stop();
            if (m_load) // the intervals that ended while the run was stopping
                m_load->advanceTo(monotonicMs());
            detach();
            m_line.close(); // its lock released
            m_capture.close();
            if (m_recording)
                m_recording->close();
        } // from here on, SIGINT and SIGTERM end the process at once
        // Ctrl-C on a terminal leaves "^C" where the next line would start.
        if (signalNumber == SIGINT && ::isatty(STDOUT_FILENO) == 1)
            m_out << '\n';
        m_out.setMuted(false);
        m_out.setDropWhenFull(false); // the summary is never dropped
        m_out.beginSummary();
        if (m_load) {
            const LineLoad::Summary load = m_load->summary();
            m_reporter.addToSummary(LineLoad::summaryText(load), LineLoad::summaryJson(load));
        }
        if (m_reporting)
            m_reporter.summary(m_base, m_lost ? m_lostReason : QString());
        return finishLiveRun(m_out, m_lost, m_captureFailed, m_reporter.anyFailed());
    }

    /** Ends the run; with @p reportPending, what the channel still holds is reported first. */
    void stop(bool reportPending)
    {
        if (m_stopped)
            return;
        if (reportPending && m_channel)
            m_channel->finish();
        m_stopped = true;
        detach();
        m_line.close();
        m_loop.exit(0);
    }

private:
    void received(const QByteArray &bytes)
    {
        if (m_stopped)
            return;
        if (m_load) // first: the intervals that this read ends are printed with their own times
            m_load->addBytes(m_readMs = monotonicMs(), bytes.size());
        m_reporter.setTime(QDateTime::currentMSecsSinceEpoch());
        QString error;
        if (m_capture.isOpen() && !m_capture.write(bytes, &error)) {
            // As for a failed standard output: the run ends, with its summary, exit status 2.
            printError(error);
            printNote(QStringLiteral("stopping: the capture cannot hold what the line brings"));
            m_capture.close();
            m_captureFailed = true;
            QTimer::singleShot(0, &m_loop, [this] { stop(true); });
        }
        if (m_settings.idleMs > 0)
            m_idleTimer.start();
        m_flushTimer.start(); // after the segments that this read completes
    }

    [[nodiscard]] bool reporting() const { return m_reporting && !m_stopped; }

    void armIntervalTimer()
    {
        m_intervalTimer.start(
            static_cast<int>(qBound<qint64>(0, m_load->currentEnd() - monotonicMs(), qint64(INT_MAX))));
    }

    // One interval of --interval: a line of its own, with the time of the interval's end.
    void intervalDone(const LineLoad::Interval &interval)
    {
        m_reporter.setTime(m_wallStartMs + (interval.endMs - m_monotonicStartMs));
        if (m_settings.report.json) {
            JsonObjectWriter object(m_out.buffer(), 256);
            LineLoad::appendJson(object, interval);
            m_reporter.appendOwnTime(object);
            object.ascii("type", "interval").closeLine();
        } else {
            Appender line(m_out.buffer(), 192);
            m_reporter.beginOwnLine(line, interval.endOffset, "interval   ");
            LineLoad::appendText(line, interval);
            line.byte('\n');
        }
        m_out.lineDone();
        m_flushTimer.start();
    }

    // --record: writes what the channel queued. A recording that cannot be written ends the run,
    // as a failed capture does.
    void record()
    {
        if (!m_channel)
            return;
        const QList<RylUtils::Telegram> telegrams = m_channel->readAllTelegrams();
        if (m_captureFailed || !m_recording->isOpen())
            return;
        for (const RylUtils::Telegram &telegram : telegrams) {
            if (m_recording->write(RylUtils::PcapngPacket::Inbound, telegram))
                continue;
            printError(m_recording->errorString());
            printNote(QStringLiteral("stopping: the recording cannot hold what the line brings"));
            m_recording->close();
            m_captureFailed = true;
            QTimer::singleShot(0, &m_loop, [this] { stop(true); });
            return;
        }
    }

    void checkOutput()
    {
        if (m_stopped || m_outputFailed || !m_out.failed())
            return;
        Output::reportFailure();
        printNote(QStringLiteral("standard output is closed; stopping"));
        m_outputFailed = true;
        stop(true);
    }

    // After each telegram: --count stops once enough have been shown. The rest of what was read
    // is not shown, and counted: the summary covers every byte read, as the capture holds it.
    void telegramDone()
    {
        if (m_counted || !reporting() || m_settings.count == 0 || m_reporter.telegramsShown() < m_settings.count)
            return;
        m_counted = true;
        m_out.setMuted(true);
        QTimer::singleShot(0, &m_loop, [this] { stop(true); });
    }

    // The line was lost: what the channel still holds is reported, then either the line waits
    // for the device (--reconnect) or the run ends.
    void lost(const QString &reason)
    {
        if (m_stopped || !m_channel)
            return;
        const QString what = QStringLiteral("lost %1: %2").arg(m_settings.line.name, reason);
        printNote(what);
        m_lostOnce = true;
        m_channel->finish();
        detach();
        if (m_stopped)
            return;
        if (m_settings.reconnect) {
            printNote(QStringLiteral("waiting for %1 to come back").arg(m_settings.line.name));
            return;
        }
        m_lost = true;
        m_lostReason = what;
        stop(false);
    }

    // Lets go of the channel; the stream position carries on. The device is the line's.
    void detach()
    {
        if (m_channel) {
            QObject::disconnect(m_channel, nullptr, &m_loop, nullptr);
            m_base += m_channel->counters().bytesRead;
            m_channel->deleteLater();
            m_channel = nullptr;
        }
    }

    MonitorSettings m_settings;
    Reporter &m_reporter;
    CaptureFile &m_capture;
    Recording *m_recording = nullptr;
    Output &m_out;
    SerialLine &m_line;
    QEventLoop m_loop;
    QPointer<TelegramChannel> m_channel;
    QTimer m_idleTimer;
    QTimer m_flushTimer;
    QTimer m_outputTimer;
    QTimer m_intervalTimer; // the end of the load's current interval
    std::optional<LineLoad> m_load; // --interval
    qint64 m_readMs = 0; // monotonic time of the latest read, for the load
    qint64 m_monotonicStartMs = 0; // the load's start, monotonic and ...
    qint64 m_wallStartMs = 0; // ... on the wall clock, for the time stamps of its lines
    qint64 m_base = 0; // stream bytes of earlier connections
    bool m_counted = false;
    bool m_reporting = true;
    bool m_stopped = false;
    bool m_lost = false;
    bool m_lostOnce = false;
    bool m_outputFailed = false;
    bool m_captureFailed = false;
    QString m_lostReason;
};

// Adds the options that monitor and send --listen share: the serial options, the reporter's
// (monitor: with the filters and --stats; send: --esc, --json and --max-frame, since its --id
// names the message sent), --time and --capture.
void addListenOptions(Command &command, bool filters)
{
    QCommandLineParser &parser = command.parser;
    addSerialOptions(parser);
    if (filters) {
        addReportOptions(command);
    } else {
        parser.addOption(
            QCommandLineOption(QStringLiteral("esc"), QStringLiteral("ESC telegrams (bare payloads) instead of SFM.")));
        parser.addOption(QCommandLineOption(QStringLiteral("json"), QStringLiteral("One JSON object per line.")));
        addMaximumFrameOption(command);
    }
    parser.addOption(QCommandLineOption(QStringLiteral("time"),
        QStringLiteral("Time stamp in front of each line: absolute (local time of day, the default), "
                       "delta (seconds since the previous line) or zero (seconds since the first "
                       "line). JSON objects always carry an absolute \"time\" (UTC)."),
        QStringLiteral("MODE")));
    parser.addOption(QCommandLineOption(QStringLiteral("capture"),
        QStringLiteral("Write every byte received to FILE, unchanged, as it arrives."), QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(QStringLiteral("record"),
        QStringLiteral("Record the line to FILE in pcapng (Wireshark): one packet per telegram or discarded range, "
                       "with its receive time and direction."),
        QStringLiteral("FILE")));
}

// Reads the options of addListenOptions() into @p settings for the line @p deviceName. Returns
// an exit status when the command cannot run.
std::optional<int> readListenOptions(
    const Command &command, bool filters, const QString &deviceName, MonitorSettings &settings)
{
    QString error;
    const auto line = lineSettings(deviceName, command.parser, &error);
    if (!line)
        return usageError(command.name, error);
    settings.line = *line;
    if (filters) {
        const std::optional<ReportOptions> options = reportOptions(command);
        if (!options)
            return EXIT_USAGE;
        settings.report = *options;
    } else {
        const std::optional<qsizetype> maximumFrameSize = maximumFrameOption(command);
        if (!maximumFrameSize)
            return EXIT_USAGE;
        settings.report.esc = command.parser.isSet(QStringLiteral("esc"));
        settings.report.json = command.parser.isSet(QStringLiteral("json"));
        settings.report.maximumFrameSize = *maximumFrameSize;
    }
    settings.report.flush = ReportOptions::Flush::PerRead;
    settings.report.time = ReportOptions::Time::Absolute;
    if (command.parser.isSet(QStringLiteral("time"))) {
        const QString mode = command.parser.value(QStringLiteral("time"));
        if (mode == QLatin1String("delta"))
            settings.report.time = ReportOptions::Time::Delta;
        else if (mode == QLatin1String("zero"))
            settings.report.time = ReportOptions::Time::Zero;
        else if (mode != QLatin1String("absolute"))
            return usageError(command.name, QStringLiteral("--time %1 is not absolute, delta or zero").arg(mode));
    }
    settings.capturePath = command.parser.value(QStringLiteral("capture"));
    settings.recordPath = command.parser.value(QStringLiteral("record"));
    return std::nullopt;
}

bool LiveLine::open(const MonitorSettings &settings)
{
    OutputFiles files;
    if (!RylUtils::SerialLineName(settings.line.name).isTcp())
        files.addInput(settings.line.name, QStringLiteral("the device %1").arg(settings.line.name));
    if (!settings.inputPath.isEmpty())
        files.addInput(settings.inputPath, QStringLiteral("--file %1").arg(settings.inputPath));
    const int captureIndex = settings.capturePath.isEmpty()
        ? -1
        : files.addOutput(QStringLiteral("--capture"), settings.capturePath, QStringLiteral("the capture"));
    const int recordIndex = settings.recordPath.isEmpty()
        ? -1
        : files.addOutput(QStringLiteral("--record"), settings.recordPath, QStringLiteral("the recording"));
    QString error;
    if (!files.open(&error)) {
        printError(error);
        return false;
    }
    RylUtils::SerialSettings serial = settings.line.serial;
    if (settings.reconnect)
        serial.setReconnectIntervalMs(RECONNECT_INTERVAL_MS);
    if (!line.open(settings.line.name, serial) || !line.waitForOpened()) {
        printError(line.errorString());
        return false;
    }
    files.commit();
    if (captureIndex >= 0)
        capture.open(files.take(captureIndex), settings.capturePath);
    if (recordIndex >= 0
        && !recording.open(files.take(recordIndex), settings.recordPath, settings.line.name,
            RylUtils::SerialLineName(settings.line.name).interfaceDescription(settings.line.serial), &error)) {
        printError(error);
        capture.close();
        line.close();
        return false;
    }
    recording.setProtocol(settings.report.esc ? RylUtils::PcapngPacket::Esc : RylUtils::PcapngPacket::Sfm);
    // Standard output is written by a thread of its own, so that a reader who stops reading
    // holds up neither the line nor the capture, nor a signal; a reader who goes away (EPIPE,
    // with SIGPIPE ignored) ends the run cleanly.
    std::signal(SIGPIPE, SIG_IGN);
    out.startBackgroundWriter(OUTPUT_QUEUE_LIMIT);
    reporter.emplace(out, settings.report);
    return true;
}

// --- send --repeat and send --file ---------------------------------------------------------

/** One telegram that send writes: an SFM message, or an ESC payload. */
struct Outgoing
{
    RylUtils::SfmMessage message;
    QByteArray payload; // ESC
    qsizetype size = 0; // the telegram's bytes, STX to ETX
};

Outgoing sfmOutgoing(const RylUtils::SfmMessage &message)
{
    Outgoing telegram;
    telegram.message = message;
    telegram.size = RylUtils::byteStreamFromSfmMessage(message).size();
    return telegram;
}

Outgoing escOutgoing(const QByteArray &payload)
{
    Outgoing telegram;
    telegram.payload = payload;
    telegram.size = RylUtils::byteStreamFromEscMessage(payload).size();
    return telegram;
}

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

/** What a line of a telegram file holds. */
struct TelegramLine
{
    enum Kind { Skip, Telegram, Bad };
    Kind kind = Skip;
    Outgoing telegram;
    QString error;
};

/**
 * Reads one line of a telegram file (send --file). Blank lines and lines whose first character
 * (after white space) is '#' are skipped. SFM lines are written as candump -L and cansend write
 * CAN frames: ID#DATA, with ID in hex (1 to 8 digits, at most 7fff) and DATA the payload in hex,
 * bytes optionally separated by '.' or spaces ("123#11223344", "123#11.22.33", "123#" for no
 * payload), or ID#R for a remote request without payload. ESC lines are the payload in hex,
 * '' for an empty one.
 */
TelegramLine readTelegramLine(QStringView text, bool esc)
{
    TelegramLine line;
    const QStringView trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
        return line;
    line.kind = TelegramLine::Bad;
    if (esc) {
        if (trimmed == u"''") {
            line.kind = TelegramLine::Telegram;
            line.telegram = escOutgoing(QByteArray());
            return line;
        }
        if (trimmed.contains(u'#')) {
            line.error = QStringLiteral("ID#DATA is an SFM telegram; with --esc a line is a payload in hex");
            return line;
        }
        const std::optional<QByteArray> payload = parseHex(trimmed.toString(), &line.error);
        if (!payload)
            return line;
        line.kind = TelegramLine::Telegram;
        line.telegram = escOutgoing(*payload);
        return line;
    }
    const qsizetype hash = trimmed.indexOf(u'#');
    if (hash < 0) {
        line.error = QStringLiteral("not ID#DATA (such as 123#1122, 123#R for a remote request, 123# for "
                                    "no payload)");
        return line;
    }
    const QStringView idText = trimmed.left(hash);
    bool ok = idText.size() >= 1 && idText.size() <= 8
        && std::all_of(idText.begin(), idText.end(), [](QChar c) { return isHexDigit(c); });
    const uint id = ok ? idText.toUInt(&ok, 16) : 0;
    if (!ok || id > MAXIMUM_ID) {
        line.error = QStringLiteral("the identifier '%1' is not hex from 0 to 7fff").arg(idText);
        return line;
    }
    RylUtils::SfmMessage message;
    message.setId(id);
    const QStringView data = trimmed.mid(hash + 1);
    if (data.startsWith(u'R')) {
        if (data.size() > 1) {
            line.error = QStringLiteral("nothing may follow R (a remote request, sent without payload)");
            return line;
        }
        message.setRtr(true);
    } else {
        QString hex = data.toString();
        hex.replace(QLatin1Char('.'), QLatin1Char(' '));
        const std::optional<QByteArray> payload = parseHex(hex, &line.error);
        if (!payload)
            return line;
        if (payload->size() > MAXIMUM_SFM_PAYLOAD) {
            line.error = QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255")
                             .arg(payload->size());
            return line;
        }
        message.setPayload(*payload);
    }
    line.kind = TelegramLine::Telegram;
    line.telegram = sfmOutgoing(message);
    return line;
}

/** "FILE:LINE: 'TEXT': error", as compilers name a place in a file. */
QString lineError(const QString &fileName, qint64 number, QStringView text, const QString &error)
{
    return QStringLiteral("%1:%2: '%3': %4").arg(fileName).arg(number).arg(text.trimmed(), error);
}

/**
 * Reads every telegram of @p text. Returns nothing after printing the first bad line, with its
 * number.
 */
std::optional<QList<Outgoing>> readTelegramFile(const QString &fileName, const QByteArray &text, bool esc)
{
    QList<Outgoing> telegrams;
    const QString all = QString::fromUtf8(text);
    qint64 number = 0;
    for (const QStringView line : QStringView(all).split(u'\n')) {
        ++number;
        const TelegramLine read = readTelegramLine(line, esc);
        if (read.kind == TelegramLine::Bad) {
            printError(lineError(fileName, number, line, read.error));
            return std::nullopt;
        }
        if (read.kind == TelegramLine::Telegram)
            telegrams.append(read.telegram);
    }
    return telegrams;
}

/** What send writes, how often and how fast. */
struct SendPlan
{
    QList<Outgoing> telegrams; ///< in order; empty with a stream
    qint64 repeat = 1; ///< passes over the telegrams; 0: until a signal
    qint64 intervalMs = 0; ///< from the start of one telegram to the next; 0: one after the other
    qint64 timeoutMs = DEFAULT_SEND_TIMEOUT_MS; ///< for each telegram
    qint64 listenMs = 0; ///< after the last telegram
    int streamFd = -1; ///< telegrams read from here line by line as they come, instead of telegrams
    QString streamName; ///< "standard input" or the file's name, for messages
    bool esc = false;
};

/**
 * Writes the telegrams of a SendPlan through a Monitor's channel, each when it is due: telegram
 * k (counted over every pass) at k x interval from the start, so that late timers do not add
 * up. A telegram that cannot go out in time (the line or the input held it up) goes at once,
 * and those after it keep the interval from it. Each is written and transmitted (drain) before
 * the next; a signal meanwhile takes effect once it has gone (or --timeout has passed). Once
 * the last one has gone, the Monitor listens --listen MS longer, then stops.
 */
class Sender
{
public:
    Sender(const SendPlan &plan, Monitor &monitor, SerialLine &line, Recording *recording = nullptr)
        : m_plan(plan)
        , m_monitor(monitor)
        , m_line(line)
        , m_recording(recording)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { sendDue(); });
        m_listenTimer.setSingleShot(true);
        QObject::connect(&m_listenTimer, &QTimer::timeout, [this] { m_monitor.stop(true); });
    }

    /** Starts sending once the Monitor runs its loop. */
    void start()
    {
        m_clock.start();
        if (m_plan.streamFd >= 0) {
            m_notifier.emplace(m_plan.streamFd, QSocketNotifier::Read);
            QObject::connect(&*m_notifier, &QSocketNotifier::activated, [this] { readStream(); });
        } else {
            m_queue = m_plan.telegrams; // the first pass; next() refills it for the others
            m_passesLeft = m_plan.repeat == 0 ? -1 : m_plan.repeat - 1;
            m_inputDone = true;
        }
        m_timer.start(0);
    }

    /** EXIT_OK, or the status of what went wrong while sending. */
    [[nodiscard]] int status() const noexcept { return m_status; }

    /** "sent 3 telegrams, 30 bytes" (or "sent 2 of 3 telegrams, ...", stopped early) on standard error. */
    void printSummary() const
    {
        const qint64 total
            = m_plan.streamFd < 0 && m_plan.repeat > 0 ? qint64(m_plan.telegrams.size()) * m_plan.repeat : -1;
        QString text = total >= 0 && m_sent < total
            ? QStringLiteral("sent %1 of %2 telegrams").arg(m_sent).arg(total)
            : QStringLiteral("sent %1 %2")
                  .arg(m_sent)
                  .arg(m_sent == 1 ? QStringLiteral("telegram") : QStringLiteral("telegrams"));
        printNote(text + QStringLiteral(", %1 bytes").arg(m_bytes));
    }

private:
    // The next telegram, taken from the queue; refills it for the next pass over a file.
    std::optional<Outgoing> next()
    {
        if (m_queue.isEmpty() && m_plan.streamFd < 0 && m_passesLeft != 0 && !m_plan.telegrams.isEmpty()) {
            m_queue = m_plan.telegrams;
            if (m_passesLeft > 0)
                --m_passesLeft;
        }
        if (m_queue.isEmpty())
            return std::nullopt;
        Outgoing telegram = m_queue.takeFirst();
        if (m_notifier && !m_inputDone && m_queue.size() < STREAM_QUEUE_LIMIT)
            m_notifier->setEnabled(true);
        return telegram;
    }

    [[nodiscard]] bool anyLeft() const
    {
        return !m_queue.isEmpty() || (m_plan.streamFd < 0 && m_passesLeft != 0 && !m_plan.telegrams.isEmpty());
    }

    void sendDue()
    {
        if (m_finished || m_failed)
            return;
        if (!anyLeft()) {
            if (!m_inputError.isEmpty()) { // what came before the bad line has gone
                printError(m_inputError);
                fail(EXIT_USAGE);
            } else if (m_inputDone) {
                finish();
            }
            return; // the stream brings more, and calls again
        }
        const qint64 now = m_clock.elapsed();
        const qint64 due = m_base + m_sent * m_plan.intervalMs;
        if (now < due) {
            m_timer.start(static_cast<int>(qMin<qint64>(due - now, INT_MAX)));
            return;
        }
        if (m_plan.intervalMs > 0 && now - due >= m_plan.intervalMs)
            m_base = now - m_sent * m_plan.intervalMs; // held up: keep the interval from here on
        const std::optional<Outgoing> telegram = next();
        TelegramChannel *channel = m_monitor.channel();
        if (!channel) // the line is gone; the Monitor has stopped
            return;
        const qint64 sentAt = wallClockNs();
        const bool written = m_plan.esc ? channel->sendEsc(telegram->payload) : channel->sendSfm(telegram->message);
        if (written && m_recording && m_recording->isOpen()
            && !m_recording->write(RylUtils::PcapngPacket::Outbound, Segment::Telegram, sentAt,
                m_plan.esc ? RylUtils::byteStreamFromEscMessage(telegram->payload)
                           : RylUtils::byteStreamFromSfmMessage(telegram->message))) {
            printError(m_recording->errorString());
            fail(EXIT_USAGE);
            return;
        }
        QString error;
        if (!written || !m_line.drain(static_cast<int>(m_plan.timeoutMs), &error)) {
            printError(written ? error
                               : QStringLiteral("cannot write to %1: %2")
                                     .arg(m_line.name(), m_line.device() ? m_line.device()->errorString() : QString()));
            fail(EXIT_LOST);
            return;
        }
        ++m_sent;
        m_bytes += telegram->size;
        const qint64 after = m_clock.elapsed();
        m_timer.start(
            static_cast<int>(qBound<qint64>(0, m_base + m_sent * m_plan.intervalMs - after, qint64(INT_MAX))));
    }

    // The last telegram has gone: listen for --listen MS, or stop.
    void finish()
    {
        m_finished = true;
        if (m_plan.listenMs > 0)
            m_listenTimer.start(static_cast<int>(m_plan.listenMs));
        else
            m_monitor.stop(true);
    }

    void fail(int status)
    {
        m_failed = true;
        m_status = status;
        if (m_notifier)
            m_notifier->setEnabled(false);
        m_monitor.stop(true);
    }

    // One read of the stream: every complete line is read and queued; the rest waits for more.
    void readStream()
    {
        char buffer[65536];
        const ssize_t got = ::read(m_plan.streamFd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got < 0) {
            inputFailed(QStringLiteral("cannot read %1: %2")
                            .arg(m_plan.streamName, QString::fromLocal8Bit(std::strerror(errno))));
        } else if (got == 0) {
            m_inputDone = true;
            m_notifier->setEnabled(false);
            if (!m_pending.isEmpty()) // a last line without its newline
                takeLine(std::exchange(m_pending, QByteArray()));
        } else {
            m_pending.append(buffer, got);
            qsizetype start = 0;
            for (qsizetype end = m_pending.indexOf('\n'); end >= 0 && !m_inputDone;
                 end = m_pending.indexOf('\n', start)) {
                takeLine(m_pending.mid(start, end - start));
                start = end + 1;
            }
            m_pending.remove(0, start);
            if (m_queue.size() >= STREAM_QUEUE_LIMIT) // the line is slower than the input: wait for it
                m_notifier->setEnabled(false);
        }
        if (!m_failed && !m_timer.isActive())
            sendDue();
    }

    void takeLine(const QByteArray &bytes)
    {
        ++m_lineNumber;
        const QString text = QString::fromUtf8(bytes);
        const TelegramLine line = readTelegramLine(text, m_plan.esc);
        if (line.kind == TelegramLine::Telegram)
            m_queue.append(line.telegram);
        else if (line.kind == TelegramLine::Bad)
            inputFailed(lineError(m_plan.streamName, m_lineNumber, text, line.error));
    }

    // The input ends here: what it brought before is still sent, then the run ends with @p error.
    void inputFailed(const QString &error)
    {
        m_inputError = error;
        m_inputDone = true;
        m_notifier->setEnabled(false);
    }

    static constexpr qsizetype STREAM_QUEUE_LIMIT = 1024; // telegrams read ahead of the line at most

    SendPlan m_plan;
    Monitor &m_monitor;
    SerialLine &m_line;
    Recording *m_recording = nullptr; // --record, or none
    QElapsedTimer m_clock;
    QTimer m_timer; // the next telegram's time
    QTimer m_listenTimer;
    std::optional<QSocketNotifier> m_notifier; // the stream
    QList<Outgoing> m_queue; // due next: this pass of a file, or what the stream has brought
    QByteArray m_pending; // the stream's unfinished line
    qint64 m_lineNumber = 0; // the stream's lines read
    qint64 m_passesLeft = 0; // passes over the file after this one; -1: no end
    qint64 m_base = 0; // the schedule's start, on m_clock
    qint64 m_sent = 0;
    qint64 m_bytes = 0;
    QString m_inputError; // a bad line or a failed read, once the telegrams before it have gone
    int m_status = EXIT_OK;
    bool m_inputDone = false;
    bool m_finished = false;
    bool m_failed = false;
};

} // namespace

int monitor(const QStringList &arguments)
{
    Command command(QStringLiteral("monitor"), QStringLiteral("DEVICE [options]"),
        QStringLiteral("Reads a serial line and prints each telegram, rejected telegram and discarded "
                       "range as soon as its last byte has arrived: scan's lines with the receive "
                       "time in front. Stops on Ctrl-C (SIGINT), SIGTERM, --duration, --count, --idle "
                       "or a lost device, and always prints the summary.\n"
                       "DEVICE is a serial device (/dev/ttyUSB0, ttyUSB0, or any path) or "
                       "tcp://HOST:PORT, a serial device server that passes the line's bytes over raw "
                       "TCP; the serial options are refused there.\n"
                       "Standard output never holds up the line: while nobody reads it, up to 8 MiB "
                       "of lines wait, and what comes beyond is dropped (whole lines, counted on "
                       "standard error; the capture and the summary keep everything). A closed "
                       "standard output ends the run; a second Ctrl-C ends it at once.\n"
                       "Exit status: 0 no telegram failed, 1 a telegram failed, 2 bad usage, the "
                       "device cannot be opened, or the capture, the recording or standard output "
                       "cannot be written, 3 the device was lost."));
    addListenOptions(command, true);
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("duration"), QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("count"),
        QStringLiteral("Stop after N telegrams (those shown). The summary counts everything read, also the "
                       "rest of the last read, which is not shown."),
        QStringLiteral("N")));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("idle"), QStringLiteral("Stop after SECONDS without a byte."), QStringLiteral("SECONDS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("reconnect"),
        QStringLiteral("When the device goes away, wait for it and read on (one capture, one summary).")));
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("summary"), QStringLiteral("Print only the summary, no line per segment.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("interval"),
        QStringLiteral("Every SECONDS, print the line's load: telegrams/s, bytes/s, errors and discarded "
                       "bytes in the interval, and the share of the line's capacity the bytes took "
                       "(bytes x bits per character / baud; none over tcp://). JSON: type \"interval\". "
                       "The summary adds the minimum, mean and maximum load of the whole intervals and "
                       "the busiest identifiers. Shown with --summary too."),
        QStringLiteral("SECONDS")));
    command.parser.addPositionalArgument(
        QStringLiteral("DEVICE"), QStringLiteral("The serial device, or tcp://HOST:PORT."));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList positional = command.parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(command.name, QStringLiteral("missing the DEVICE"));
    if (positional.size() > 1)
        return usageError(command.name, QStringLiteral("monitor reads one DEVICE, not %1").arg(positional.size()));

    QString error;
    MonitorSettings settings;
    if (const auto done = readListenOptions(command, true, positional.first(), settings))
        return *done;
    for (const auto &[option, target] : {std::pair {QStringLiteral("duration"), &settings.durationMs},
             std::pair {QStringLiteral("idle"), &settings.idleMs},
             std::pair {QStringLiteral("interval"), &settings.intervalMs}}) {
        if (!command.parser.isSet(option))
            continue;
        const auto ms = parseSeconds(option, command.parser.value(option), &error);
        if (!ms)
            return usageError(command.name, error);
        *target = *ms;
    }
    if (command.parser.isSet(QStringLiteral("count"))) {
        const auto count = parseCount(QStringLiteral("count"), command.parser.value(QStringLiteral("count")), &error);
        if (!count)
            return usageError(command.name, error);
        settings.count = *count;
    }
    settings.reconnect = command.parser.isSet(QStringLiteral("reconnect"));
    settings.report.summaryOnly = command.parser.isSet(QStringLiteral("summary"));

    LiveLine live;
    if (!live.open(settings))
        return EXIT_USAGE;
    Monitor monitorLoop(settings, live);
    monitorLoop.setRecording(&live.recording);
    if (live.line.isOpen()) {
        printNote(QStringLiteral("reading %1; Ctrl-C stops").arg(live.line.description()));
        monitorLoop.attach();
    } else { // --reconnect, and the device is not there yet
        printNote(QStringLiteral("waiting for %1 (%2); Ctrl-C stops").arg(settings.line.name, live.line.errorString()));
    }
    return monitorLoop.run(settings.durationMs);
}

namespace {

// Reads all of @p fd (until its end); returns nothing and sets @p error when a read fails.
std::optional<QByteArray> readAll(int fd, QString *error)
{
    QByteArray all;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return std::nullopt;
        }
        if (got == 0)
            return all;
        all.append(buffer, got);
    }
}

// The telegrams of --file into @p plan: a regular file (or any input, with --repeat, which
// repeats it) is read and checked whole before anything is sent; other input (standard input, a
// pipe) is read line by line while sending. Returns an exit status when send cannot run.
std::optional<int> readTelegramInput(const Command &command, const QString &name, SendPlan &plan, int *openedFd)
{
    const bool standardInput = name == QLatin1String("-");
    plan.streamName = standardInput ? QStringLiteral("standard input") : name;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        if (name.isEmpty())
            return usageError(
                command.name, QStringLiteral("the --file name is empty; name a file, or - for standard input"));
        fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printError(QStringLiteral("cannot read %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno))));
            return EXIT_USAGE;
        }
        *openedFd = fd;
    }
    struct stat status
    {
    };
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular && plan.repeat == 1) {
        plan.streamFd = fd;
        return std::nullopt;
    }
    QString error;
    const std::optional<QByteArray> text = readAll(fd, &error);
    if (!text) {
        printError(QStringLiteral("cannot read %1: %2").arg(plan.streamName, error));
        return EXIT_USAGE;
    }
    const std::optional<QList<Outgoing>> telegrams = readTelegramFile(plan.streamName, *text, plan.esc);
    if (!telegrams)
        return EXIT_USAGE;
    plan.telegrams = *telegrams;
    return std::nullopt;
}

// Closes a descriptor on the way out.
struct FdCloser
{
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

int send(const QStringList &arguments)
{
    Command command(QStringLiteral("send"),
        QStringLiteral("DEVICE [options] (--id ID [--rtr] [HEX] | --esc HEX | [--esc] --file FILE)"),
        QStringLiteral("Writes one telegram to a serial line (or tcp://HOST:PORT) and waits until it has "
                       "been sent. With --listen MS it then prints what arrives for MS milliseconds, as "
                       "monitor does.\n"
                       "--repeat sends it again and again, one every --interval MS; --file sends the "
                       "telegrams of a file instead, one per line as cansend writes CAN frames: "
                       "123#11223344, 123#11.22.33, 123# (no payload), 123#R (a remote request), the "
                       "identifier in hex; with --esc each line is a payload in hex ('' for an empty "
                       "one). Blank lines and lines starting with # are skipped. A file is checked "
                       "whole before anything is sent; standard input (--file -) and pipes are read "
                       "line by line while sending, and a bad line there stops the sending. The line "
                       "stays open between telegrams; a summary of what was sent goes to standard "
                       "error. A signal stops the sending once the telegram under way has gone.\n"
                       "Exit status: 0 sent (and no reply failed to decode), 1 a reply failed to "
                       "decode, 2 bad usage, a bad line in the input, or the device cannot be opened, "
                       "3 the device failed or did not take a telegram within --timeout."));
    addListenOptions(command, false);
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("id"), QStringLiteral("SFM identifier, 0 to 32767 (or 0x0 to 0x7fff)."), QStringLiteral("ID")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rtr"), QStringLiteral("Set the remote-request flag.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("listen"),
        QStringLiteral("Print what arrives while sending, and for MS milliseconds after the last telegram."),
        QStringLiteral("MS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("timeout"),
        QStringLiteral("Give up when a telegram has not been written and transmitted within SECONDS "
                       "(default %1; the wait for the line to send it, tcdrain, included), exit status 3.")
            .arg(DEFAULT_SEND_TIMEOUT_MS / 1000),
        QStringLiteral("SECONDS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("repeat"),
        QStringLiteral("Send the telegram (with --file: the whole file) N times, or with inf until Ctrl-C "
                       "or SIGTERM. Standard input is then read to its end first, and checked as a file is."),
        QStringLiteral("N|inf")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("interval"),
        QStringLiteral("With --repeat or --file: start a telegram every MS milliseconds, counted from the "
                       "first, so that delays do not add up (default 0: each as soon as the one before "
                       "has gone)."),
        QStringLiteral("MS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("file"),
        QStringLiteral("Send the telegrams of FILE, one per line (- for standard input), instead of --id "
                       "or --esc HEX."),
        QStringLiteral("FILE")));
    command.parser.addPositionalArgument(
        QStringLiteral("DEVICE"), QStringLiteral("The serial device, or tcp://HOST:PORT."));
    command.parser.addPositionalArgument(QStringLiteral("HEX"),
        QStringLiteral("Payload as hex (spaces allowed); up to 255 bytes for SFM. With --esc it is required: "
                       "'' sends an empty payload."),
        QStringLiteral("[HEX]"));
    if (const auto done = command.parse(arguments))
        return *done;
    QStringList positional = command.parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(command.name, QStringLiteral("missing the DEVICE"));
    const QString deviceName = positional.takeFirst();
    const bool esc = command.parser.isSet(QStringLiteral("esc"));
    const bool fromFile = command.parser.isSet(QStringLiteral("file"));
    if (esc && (command.parser.isSet(QStringLiteral("id")) || command.parser.isSet(QStringLiteral("rtr"))))
        return usageError(
            command.name, QStringLiteral("--id and --rtr make an SFM message; --esc sends a bare payload"));
    if (fromFile
        && (command.parser.isSet(QStringLiteral("id")) || command.parser.isSet(QStringLiteral("rtr"))
            || !positional.isEmpty()))
        return usageError(command.name, QStringLiteral("--file gives the telegrams; leave out --id, --rtr and HEX"));
    if (!fromFile && !esc && !command.parser.isSet(QStringLiteral("id")))
        return usageError(command.name, QStringLiteral("--id is required (or --esc for an ESC payload, or --file)"));
    if (!fromFile && esc && positional.isEmpty())
        return usageError(command.name, QStringLiteral("--esc needs the payload as HEX ('' for an empty one)"));

    QString error;
    RylUtils::SfmMessage message;
    QByteArray payload;
    if (!fromFile) {
        const std::optional<QByteArray> hex = parseHex(positional.join(QLatin1Char(' ')), &error);
        if (!hex)
            return usageError(command.name, error);
        payload = *hex;
    }
    if (!fromFile && !esc) {
        const QString idText = command.parser.value(QStringLiteral("id"));
        const std::optional<unsigned int> id = parseId(idText);
        if (!id)
            return usageError(
                command.name, QStringLiteral("--id %1 is not an identifier from 0 to 32767 (0x7fff)").arg(idText));
        if (payload.size() > MAXIMUM_SFM_PAYLOAD)
            return usageError(command.name,
                QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255").arg(payload.size()));
        message.setId(*id);
        message.setRtr(command.parser.isSet(QStringLiteral("rtr")));
        message.setPayload(payload);
    }

    MonitorSettings settings;
    if (const auto done = readListenOptions(command, false, deviceName, settings))
        return *done;
    qint64 listenMs = 0;
    if (command.parser.isSet(QStringLiteral("listen"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("listen"));
        listenMs = text.toLongLong(&ok, 10);
        if (!ok || listenMs < 1 || listenMs > INT_MAX)
            return usageError(
                command.name, QStringLiteral("--listen %1 is not a number of milliseconds from 1 up").arg(text));
    }
    qint64 timeoutMs = DEFAULT_SEND_TIMEOUT_MS;
    if (command.parser.isSet(QStringLiteral("timeout"))) {
        const auto ms
            = parseSeconds(QStringLiteral("timeout"), command.parser.value(QStringLiteral("timeout")), &error);
        if (!ms || *ms > INT_MAX)
            return usageError(command.name,
                ms ? QStringLiteral("--timeout %1 is too long").arg(command.parser.value(QStringLiteral("timeout")))
                   : error);
        timeoutMs = *ms;
    }
    SendPlan plan;
    plan.esc = esc;
    plan.timeoutMs = timeoutMs;
    plan.listenMs = listenMs;
    const bool repeated = command.parser.isSet(QStringLiteral("repeat"));
    if (repeated) {
        const QString text = command.parser.value(QStringLiteral("repeat"));
        if (text == QLatin1String("inf")) {
            plan.repeat = 0;
        } else {
            const auto count = parseCount(QStringLiteral("repeat"), text, &error);
            if (!count)
                return usageError(
                    command.name, QStringLiteral("--repeat %1 is not a count from 1 up, or inf").arg(text));
            plan.repeat = *count;
        }
    }
    if (command.parser.isSet(QStringLiteral("interval"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("interval"));
        plan.intervalMs = text.toLongLong(&ok, 10);
        if (!ok || plan.intervalMs < 0 || plan.intervalMs > INT_MAX)
            return usageError(
                command.name, QStringLiteral("--interval %1 is not a number of milliseconds from 0 up").arg(text));
        if (!repeated && !fromFile)
            return usageError(command.name,
                QStringLiteral("--interval MS is the time between telegrams: give --repeat or --file too"));
    }
    FdCloser input;
    if (fromFile) {
        if (const auto done = readTelegramInput(command, command.parser.value(QStringLiteral("file")), plan, &input.fd))
            return *done;
    } else {
        plan.telegrams.append(esc ? escOutgoing(payload) : sfmOutgoing(message));
    }

    if (fromFile)
        settings.inputPath = command.parser.value(QStringLiteral("file"));
    LiveLine live;
    if (!live.open(settings))
        return EXIT_USAGE;
    Monitor listener(settings, live);
    listener.setReporting(listenMs > 0);
    if (listenMs > 0)
        listener.setRecording(&live.recording); // the replies, inbound
    listener.attach(); // before writing, so that no early reply is missed
    if (fromFile || repeated) {
        Sender sender(plan, listener, live.line, &live.recording); // the telegrams sent, outbound
        sender.start();
        const int status = listener.run(0);
        sender.printSummary();
        return sender.status() != EXIT_OK ? sender.status() : status;
    }
    // One telegram: written and transmitted before anything else (a signal meanwhile ends send).
    const qint64 sentAt = wallClockNs();
    const bool written = esc ? listener.channel()->sendEsc(payload) : listener.channel()->sendSfm(message);
    if (written && live.recording.isOpen()
        && !live.recording.write(RylUtils::PcapngPacket::Outbound, Segment::Telegram, sentAt,
            esc ? RylUtils::byteStreamFromEscMessage(payload) : RylUtils::byteStreamFromSfmMessage(message))) {
        printError(live.recording.errorString());
        return EXIT_USAGE;
    }
    if (!written || !live.line.drain(static_cast<int>(timeoutMs), &error)) {
        // The line's own message names the device and what is left.
        printError(written
                ? error
                : QStringLiteral("cannot write to %1: %2").arg(settings.line.name, live.line.device()->errorString()));
        return EXIT_LOST;
    }
    if (listenMs == 0)
        return EXIT_OK;
    return listener.run(listenMs);
}

} // namespace RylUtilsTools
