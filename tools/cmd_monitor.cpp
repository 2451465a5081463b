// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils monitor and rylutils send: a live serial line (or a serial device server over TCP),
// opened by RylUtils::SerialLine, read through TelegramChannel and printed as scan prints a
// capture, with the receive time.
#include "cli.h"
#include "commands.h"
#include "live_support.h"
#include "recording.h"
#include "report.h"

#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <climits>
#include <csignal>
#include <cstdio>
#include <utility>

#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr int EXIT_LOST = 3;
constexpr int RECONNECT_INTERVAL_MS = 250;
constexpr int DEFAULT_SEND_TIMEOUT_MS = RylUtils::SerialLine::DEFAULT_DRAIN_TIMEOUT_MS;
// Output that waits for a standard output nobody reads, at most; beyond it lines are dropped.
constexpr qsizetype OUTPUT_QUEUE_LIMIT = 8 << 20;
constexpr int OUTPUT_CHECK_MS = 200; // how often a failed standard output is looked for
constexpr int OUTPUT_NOTE_MS = 1000; // when the wait for standard output at the end is explained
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
    qint64 durationMs = 0; // 0: no limit
    qint64 count = 0; // telegrams; 0: no limit
    qint64 idleMs = 0; // 0: no limit
    bool reconnect = false;
};

void note(const QString &text)
{
    const QByteArray line = QStringLiteral("rylutils: %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

/**
 * Reads a line through a TelegramChannel until it is told to stop, and reports every segment as
 * scan does, with the time of the read that completed it. Keeps one capture, one report and one
 * stream position over reconnections, which the SerialLine makes.
 */
class Monitor
{
public:
    Monitor(const MonitorSettings &settings, Output &out, Reporter &reporter, CaptureFile &capture, SerialLine &line)
        : m_settings(settings)
        , m_reporter(reporter)
        , m_capture(capture)
        , m_out(out)
        , m_line(line)
    {
        QObject::connect(&m_line, &SerialLine::lost, &m_loop, [this](const QString &reason) { lost(reason); });
        // Opened again after a loss (restored() follows), or for the first time when the device
        // was not there at the start.
        QObject::connect(&m_line, &SerialLine::opened, &m_loop, [this] {
            if (m_stopped || m_channel)
                return;
            if (!m_lostOnce)
                note(QStringLiteral("reading %1").arg(m_line.description()));
            attach();
        });
        QObject::connect(&m_line, &SerialLine::restored, &m_loop,
            [this] { note(QStringLiteral("%1 is back; reading again").arg(m_settings.line.name)); });
        m_idleTimer.setSingleShot(true);
        QObject::connect(&m_idleTimer, &QTimer::timeout, &m_loop, [this] {
            note(QStringLiteral("no byte for %1 s; stopping").arg(double(m_settings.idleMs) / 1000.0));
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
                telegramDone();
            });
        QObject::connect(m_channel, &TelegramChannel::escPayloadReceived, &m_loop,
            [this](const QByteArray &payload, qint64 offset, const QByteArray &telegram) {
                if (reporting())
                    m_reporter.escPayload(payload, m_base + offset, telegram);
                telegramDone();
            });
        QObject::connect(m_channel, &TelegramChannel::telegramRejected, &m_loop,
            [this](const QByteArray &telegram, const QString &error, qint64 offset) {
                if (reporting())
                    m_reporter.rejected(telegram, error, m_base + offset);
                telegramDone();
            });
        QObject::connect(m_channel, &TelegramChannel::bytesDiscarded, &m_loop,
            [this](qint64 offset, qint64 size, Segment::Kind reason) {
                if (reporting())
                    m_reporter.discarded(m_base + offset, size, reason);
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
            if (!m_stopped)
                m_loop.exec();
            m_outputTimer.stop();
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
        m_reporter.summary(m_base, m_lost ? m_lostReason : QString());
        if (m_out.droppedLines() > 0)
            note(QStringLiteral("%1 lines (%2 bytes) of output were dropped while standard output was not read")
                     .arg(m_out.droppedLines())
                     .arg(m_out.droppedBytes()));
        m_out.waitUntilWritten(OUTPUT_NOTE_MS);
        if (m_lost)
            return EXIT_LOST;
        if (m_outputFailed || m_captureFailed || m_out.failed())
            return EXIT_USAGE;
        return m_reporter.anyFailed() ? EXIT_DECODE_FAILED : EXIT_OK;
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
        m_reporter.setTime(QDateTime::currentMSecsSinceEpoch());
        QString error;
        if (m_capture.isOpen() && !m_capture.write(bytes, &error)) {
            // As for a failed standard output: the run ends, with its summary, exit status 2.
            printError(error);
            note(QStringLiteral("stopping: the capture cannot hold what the line brings"));
            m_capture.close();
            m_captureFailed = true;
            QTimer::singleShot(0, &m_loop, [this] { stop(true); });
        }
        if (m_settings.idleMs > 0)
            m_idleTimer.start();
        m_flushTimer.start(); // after the segments that this read completes
    }

    [[nodiscard]] bool reporting() const { return m_reporting && !m_stopped; }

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
            note(QStringLiteral("stopping: the recording cannot hold what the line brings"));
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
        note(QStringLiteral("standard output is closed; stopping"));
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
        note(what);
        m_lostOnce = true;
        m_channel->finish();
        detach();
        if (m_stopped)
            return;
        if (m_settings.reconnect) {
            note(QStringLiteral("waiting for %1 to come back").arg(m_settings.line.name));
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

// Opens the line and then the capture file (if one is asked for), for monitor and send: a line
// that cannot be opened leaves an earlier capture alone. Returns false after printing why (exit
// status EXIT_USAGE).
bool openLineAndCapture(const MonitorSettings &settings, SerialLine &line, CaptureFile &capture, Recording &recording)
{
    RylUtils::SerialSettings serial = settings.line.serial;
    if (settings.reconnect)
        serial.setReconnectIntervalMs(RECONNECT_INTERVAL_MS);
    if (!line.open(settings.line.name, serial)) {
        printError(line.errorString());
        return false;
    }
    QString error;
    if (!settings.capturePath.isEmpty() && !capture.open(settings.capturePath, &error)) {
        printError(error);
        line.close();
        return false;
    }
    if (!settings.recordPath.isEmpty()
        && !recording.open(settings.recordPath, settings.line.name,
            lineDescription(settings.line.name, settings.line.serial.toString()), &error)) {
        printError(error);
        capture.close();
        line.close();
        return false;
    }
    recording.setProtocol(settings.report.esc ? RylUtils::PcapngPacket::Esc : RylUtils::PcapngPacket::Sfm);
    return true;
}

// The standard output of monitor and send: written by a thread of its own, so that a reader
// who stops reading holds up neither the line nor the capture, nor a signal; a reader who goes
// away (EPIPE, with SIGPIPE ignored) ends the run cleanly.
void startLiveOutput(Output &out)
{
    std::signal(SIGPIPE, SIG_IGN);
    out.startBackgroundWriter(OUTPUT_QUEUE_LIMIT);
}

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
             std::pair {QStringLiteral("idle"), &settings.idleMs}}) {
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

    SerialLine line;
    CaptureFile capture;
    Recording recording;
    if (!openLineAndCapture(settings, line, capture, recording))
        return EXIT_USAGE;

    Output out;
    startLiveOutput(out);
    Reporter reporter(out, settings.report);
    Monitor monitorLoop(settings, out, reporter, capture, line);
    monitorLoop.setRecording(&recording);
    if (line.isOpen()) {
        note(QStringLiteral("reading %1; Ctrl-C stops").arg(line.description()));
        monitorLoop.attach();
    } else { // --reconnect, and the device is not there yet
        note(QStringLiteral("waiting for %1 (%2); Ctrl-C stops").arg(settings.line.name, line.errorString()));
    }
    return monitorLoop.run(settings.durationMs);
}

int send(const QStringList &arguments)
{
    Command command(QStringLiteral("send"), QStringLiteral("DEVICE [options] (--id ID [--rtr] [HEX] | --esc HEX)"),
        QStringLiteral("Writes one telegram to a serial line (or tcp://HOST:PORT) and waits until it has "
                       "been sent. With --listen MS it then prints what arrives for MS milliseconds, as "
                       "monitor does.\n"
                       "Exit status: 0 sent (and no reply failed to decode), 1 a reply failed to "
                       "decode, 2 bad usage or the device cannot be opened, 3 the device failed or "
                       "did not take the telegram within --timeout."));
    addListenOptions(command, false);
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("id"), QStringLiteral("SFM identifier, 0 to 32767 (or 0x0 to 0x7fff)."), QStringLiteral("ID")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rtr"), QStringLiteral("Set the remote-request flag.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("listen"),
        QStringLiteral("After sending, print what arrives for MS milliseconds."), QStringLiteral("MS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("timeout"),
        QStringLiteral("Give up when the telegram has not been written and transmitted within SECONDS "
                       "(default %1; the wait for the line to send it, tcdrain, included), exit status 3.")
            .arg(DEFAULT_SEND_TIMEOUT_MS / 1000),
        QStringLiteral("SECONDS")));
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
    if (esc && (command.parser.isSet(QStringLiteral("id")) || command.parser.isSet(QStringLiteral("rtr"))))
        return usageError(
            command.name, QStringLiteral("--id and --rtr make an SFM message; --esc sends a bare payload"));
    if (!esc && !command.parser.isSet(QStringLiteral("id")))
        return usageError(command.name, QStringLiteral("--id is required (or --esc for an ESC payload)"));
    if (esc && positional.isEmpty())
        return usageError(command.name, QStringLiteral("--esc needs the payload as HEX ('' for an empty one)"));

    QString error;
    const std::optional<QByteArray> payload = parseHex(positional.join(QLatin1Char(' ')), &error);
    if (!payload)
        return usageError(command.name, error);
    RylUtils::SfmMessage message;
    if (!esc) {
        const QString idText = command.parser.value(QStringLiteral("id"));
        const std::optional<unsigned int> id = parseId(idText);
        if (!id)
            return usageError(
                command.name, QStringLiteral("--id %1 is not an identifier from 0 to 32767 (0x7fff)").arg(idText));
        if (payload->size() > MAXIMUM_SFM_PAYLOAD)
            return usageError(command.name,
                QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255").arg(payload->size()));
        message.setId(*id);
        message.setRtr(command.parser.isSet(QStringLiteral("rtr")));
        message.setPayload(*payload);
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

    SerialLine line;
    CaptureFile capture;
    Recording recording;
    if (!openLineAndCapture(settings, line, capture, recording))
        return EXIT_USAGE;

    Output out;
    startLiveOutput(out);
    Reporter reporter(out, settings.report);
    Monitor listener(settings, out, reporter, capture, line);
    listener.setReporting(listenMs > 0);
    if (listenMs > 0)
        listener.setRecording(&recording); // the replies, inbound
    listener.attach(); // before writing, so that no early reply is missed
    const qint64 sentAt = wallClockNs();
    const bool written = esc ? listener.channel()->sendEsc(*payload) : listener.channel()->sendSfm(message);
    if (written && recording.isOpen()
        && !recording.write(RylUtils::PcapngPacket::Outbound, Segment::Telegram, sentAt,
            esc ? RylUtils::byteStreamFromEscMessage(*payload) : RylUtils::byteStreamFromSfmMessage(message))) {
        printError(recording.errorString());
        return EXIT_USAGE;
    }
    if (!written || !line.drain(static_cast<int>(timeoutMs), &error)) {
        // The line's own message names the device and what is left.
        printError(written
                ? error
                : QStringLiteral("cannot write to %1: %2").arg(settings.line.name, line.device()->errorString()));
        return EXIT_LOST;
    }
    if (listenMs == 0)
        return EXIT_OK;
    return listener.run(listenMs);
}

} // namespace RylUtilsTools
