// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// What monitor and send share: the line with its capture, recording and standard output
// (LiveLine), the options that open them, and the run that reads the line (LiveReader): one
// TelegramChannel, its values through the pipeline (the recording, the report, the load), the
// run's limits, the summary and the exit status.
#ifndef RYLUTILS_TOOLS_LIVE_LINE_H
#define RYLUTILS_TOOLS_LIVE_LINE_H

#include "engine/line_load.h"
#include "engine/pipeline.h"
#include "commands/live_run.h"
#include "engine/recording.h"
#include "present/report.h"
#include "process/cli.h"
#include "process/live_support.h"
#include "process/stop_signals.h"
#include "process/tool_time.h"

#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <climits>
#include <csignal>
#include <optional>

#include <unistd.h>

namespace RylUtilsTools {


using RylUtils::SerialLine;
using RylUtils::TelegramChannel;

struct LiveSettings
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
    bool open(const LiveSettings &settings);

    SerialLine line;
    CaptureFile capture;
    Recording recording;
    Output out;
    std::optional<Reporter> reporter; // once open
};

/**
 * Reads a line through one TelegramChannel until it is told to stop, and hands every value to the
 * pipeline (the recording, the report, the load), the report showing each with the time of the
 * read that completed it. One channel, one stream for the whole run: when the line is lost and
 * comes back (--reconnect, which the SerialLine makes), the channel's lineLost() reports the frame
 * that the loss cut and setDevice() goes on with the same offsets and counters.
 */
class LiveReader : public TelegramSink
{
public:
    /** Reads the line of @p live, after LiveLine::open(); @p live must outlive the reader. */
    LiveReader(const LiveSettings &settings, LiveLine &live)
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
            printNote(QStringLiteral("reading %1").arg(m_line.description()));
            attach();
        });
        // The device of a reopen: the channel's stream goes on there.
        QObject::connect(&m_line, &SerialLine::deviceChanged, &m_loop, [this](QIODevice *device) {
            if (device && !m_stopped && m_channel && m_channel->isLineLost())
                m_channel->setDevice(device);
        });
        QObject::connect(&m_line, &SerialLine::restored, &m_loop, [this] {
            printNote(QStringLiteral("%1 is back; reading again").arg(m_settings.line.name));
            m_pipeline.lineRestored(0);
        });
        m_idleTimer.setSingleShot(true);
        QObject::connect(&m_idleTimer, &QTimer::timeout, &m_loop, [this] {
            printNote(QStringLiteral("no byte for %1 s; stopping").arg(double(m_settings.idleMs) / 1000.0));
            stop(true);
        });
        m_flushTimer.setSingleShot(true);
        m_flushTimer.setInterval(0);
        QObject::connect(&m_flushTimer, &QTimer::timeout, &m_loop, [this] {
            m_reporter.readDone();
            m_run.checkOutput();
        });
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

    ~LiveReader() override
    {
        detach();
        // The channel let go of during the run, from inside its own signals.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    /** Records what arrives, inbound, to @p recording (which must outlive the monitor). */
    void setRecording(Recording *recording) { m_recording = recording; }

    /**
     * Records each telegram that the channel writes whole, outbound, to @p recording (which must
     * outlive the monitor): its bytes as written, stamped with the time of the first write. A
     * failed write is the recording's failed() once the send returns.
     */
    void setSentRecording(Recording *recording) { m_sentRecording = recording; }

    /** The bytes of the telegrams that the channel wrote whole, over the run. */
    [[nodiscard]] qint64 bytesWritten() const noexcept { return m_bytesWritten; }

    /** Whether what arrives is reported; send without --listen reports nothing. */
    void setReporting(bool on) { m_reporting = on; }

    /**
     * Starts reading the line's device, with the pipeline: the recording first (what is recorded
     * does not wait for the report), then the report, the load and the run's own checks.
     */
    void attach()
    {
        if (m_recording && m_recording->isOpen()) {
            m_recording->setFailureHandler([this] { recordingFailed(); });
            m_pipeline.addSink(m_recording);
        }
        if (m_reporting)
            m_pipeline.addSink(&m_reporter);
        if (m_load)
            m_pipeline.addSink(&*m_load);
        m_pipeline.addSink(this);
        m_channel
            = new TelegramChannel(m_line.device(), m_settings.report.esc ? TelegramChannel::Esc : TelegramChannel::Sfm);
        m_channel->setMaximumFrameSize(m_settings.report.maximumFrameSize);
        QObject::connect(m_channel, &TelegramChannel::telegramReceived, &m_loop, [this](const RylUtils::Telegram &value) {
            if (!m_stopped)
                m_pipeline.push(value, TelegramOrigin());
        });
        QObject::connect(m_channel, &TelegramChannel::chunkRead, &m_loop,
            [this](const QByteArray &bytes, qint64) { received(bytes); });
        QObject::connect(m_channel, &TelegramChannel::telegramWritten, &m_loop, [this](const RylUtils::Telegram &value) {
            m_bytesWritten += value.size();
            if (m_sentRecording && m_sentRecording->isOpen())
                m_sentRecording->write(RylUtils::PcapngPacket::Outbound, value);
        });
    }

    /** The channel, while the line is there and the run goes on. */
    [[nodiscard]] TelegramChannel *channel() const
    {
        return m_channel && !m_channel->isLineLost() ? m_channel.data() : nullptr;
    }

    /**
     * Runs until a stop; returns the exit status. The line and the capture are closed before the
     * summary is written, and then the summary waits for standard output: a signal then ends the
     * process at once.
     */
    int run(qint64 durationMs)
    {
        if (m_settings.idleMs > 0)
            m_idleTimer.start(static_cast<int>(qMin<qint64>(m_settings.idleMs, INT_MAX)));
        if (m_load) {
            m_wallStartMs = wallClockMs();
            m_load->start(m_monotonicStartMs = monotonicMs());
            armIntervalTimer();
        }
        m_run.exec(durationMs, m_stopped, [this] {
            m_intervalTimer.stop();
            if (m_load) // the intervals that ended while the run was stopping
                m_load->advanceTo(monotonicMs());
            detach();
            m_line.close(); // its lock released
            m_capture.close();
            if (m_recording)
                m_recording->close();
            m_pipeline.finish();
        });
        m_run.beginSummary();
        if (m_load) {
            const LineLoad::Summary load = m_load->summary();
            m_reporter.addToSummary(LineLoad::summaryText(load), LineLoad::summaryJson(load));
        }
        if (m_reporting)
            m_reporter.summary(m_bytes, m_lost ? m_lostReason : QString());
        return m_run.finish(m_lost, m_reporter.anyFailed());
    }

    /** Ends the run; with @p reportPending, what the channel still holds is reported first. */
    void stop(bool reportPending)
    {
        if (m_stopped)
            return;
        if (reportPending && m_channel) {
            m_channel->finish();
        }
        m_stopped = true;
        detach();
        m_line.close();
        m_loop.exit(0);
    }

    /** TelegramSink: --count stops once enough telegrams have been shown. */
    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &) override
    {
        if (telegram.isTelegram())
            telegramDone();
    }

private:
    void received(const QByteArray &bytes)
    {
        if (m_stopped)
            return;
        if (m_load) // first: the intervals that this read ends are printed with their own times
            m_load->addBytes(monotonicMs(), bytes.size());
        QString error;
        if (m_capture.isOpen() && !m_capture.write(bytes, &error)) {
            m_capture.close();
            m_run.outputFileFailed(error, "capture");
        }
        if (m_settings.idleMs > 0)
            m_idleTimer.start();
        m_flushTimer.start(); // after the segments that this read completes
    }

    void armIntervalTimer()
    {
        m_intervalTimer.start(
            static_cast<int>(qBound<qint64>(0, m_load->currentEnd() - monotonicMs(), qint64(INT_MAX))));
    }

    // One interval of --interval: a line of its own, with the time of the interval's end.
    void intervalDone(const LineLoad::Interval &interval)
    {
        m_reporter.interval(interval, m_wallStartMs + (interval.endMs - m_monotonicStartMs));
        m_flushTimer.start();
    }

    // --record: a recording that cannot be written ends the run, as a failed capture does.
    void recordingFailed() { m_run.outputFileFailed(m_recording->errorString(), "recording"); }

    // After each telegram: --count stops once enough have been shown. The rest of what was read
    // is not shown, and counted: the summary covers every byte read, as the capture holds it.
    void telegramDone()
    {
        if (m_counted || !m_reporting || m_stopped || m_settings.count == 0
            || m_reporter.telegramsShown() < m_settings.count)
            return;
        m_counted = true;
        m_out.setMuted(true);
        QTimer::singleShot(0, &m_loop, [this] { stop(true); });
    }

    // The line was lost. With --reconnect the channel reports the frame that the loss cut and
    // waits for the device; otherwise the stream ends here, with what the channel still holds.
    void lost(const QString &reason)
    {
        if (m_stopped || !m_channel || m_channel->isLineLost())
            return;
        const QString what = QStringLiteral("lost %1: %2").arg(m_settings.line.name, reason);
        printNote(what);
        if (m_settings.reconnect) {
            m_channel->lineLost(reason);
            m_pipeline.lineLost(0, reason);
            if (!m_stopped)
                printNote(QStringLiteral("waiting for %1 to come back").arg(m_settings.line.name));
            return;
        }
        m_channel->finish();
        m_pipeline.lineLost(0, reason);
        m_lost = true;
        m_lostReason = what;
        stop(false);
    }

    // Lets go of the channel at the end of the run. The device is the line's.
    void detach()
    {
        if (m_channel) {
            QObject::disconnect(m_channel, nullptr, &m_loop, nullptr);
            m_bytes = m_channel->counters().bytesRead;
            m_channel->deleteLater();
            m_channel = nullptr;
        }
    }

    LiveSettings m_settings;
    Reporter &m_reporter;
    CaptureFile &m_capture;
    Recording *m_recording = nullptr;
    Recording *m_sentRecording = nullptr;
    Output &m_out;
    SerialLine &m_line;
    LiveRun m_run {m_out, [this] { stop(true); }};
    QEventLoop &m_loop = m_run.loop();
    QPointer<TelegramChannel> m_channel;
    TelegramPipeline m_pipeline;
    QTimer m_idleTimer;
    QTimer m_flushTimer;
    QTimer m_intervalTimer; // the end of the load's current interval
    std::optional<LineLoad> m_load; // --interval
    qint64 m_monotonicStartMs = 0; // the load's start, monotonic and ...
    qint64 m_wallStartMs = 0; // ... on the wall clock, for the time stamps of its lines
    qint64 m_bytes = 0; // read over the whole run
    qint64 m_bytesWritten = 0; // bytesWritten()
    bool m_counted = false;
    bool m_reporting = true;
    bool m_stopped = false;
    bool m_lost = false;
    QString m_lostReason;
};

/**
 * Adds the options that monitor and send --listen share: the serial options, the reporter's
 * (monitor: with the filters and --stats; send: --esc, --json and --max-frame, since its --id
 * names the message sent), --time, --capture and --record.
 */
void addListenOptions(Command &command, bool filters);

/**
 * Reads the options of addListenOptions() into @p settings for the line @p deviceName. Returns
 * an exit status when the command cannot run.
 */
std::optional<int> readListenOptions(
    const Command &command, bool filters, const QString &deviceName, LiveSettings &settings);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_LIVE_LINE_H
