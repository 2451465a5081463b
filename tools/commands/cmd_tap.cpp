// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils tap: sits between two lines (a host and its device), passes every byte on to the
// other side as soon as it is read, and decodes and prints both directions, with the time the
// other side took to answer.
//
// Every read is handled in this order: the time is taken, the bytes are written to the other
// side (what it does not take at once waits, in order, for it to be writable), then to the
// capture, then to the direction's TelegramChannel, whose lines go to an Output with a writer
// thread of its own. Neither the decoding nor standard output holds up the forwarding.
//
// --record writes both directions into one pcapng file, from the reads as the tap stamps them;
// --interval counts each direction's load (LineLoad) over the monotonic times of the reads.
#include "process/cli.h"
#include "commands/commands.h"
#include "engine/line_load.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "engine/recording.h"
#include "present/report.h"
#include "engine/tap_link.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/rylutilscore_version.h>
#include <RylUtilsCore/telegram_channel.h>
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
constexpr int OUTPUT_CHECK_MS = 200;
// At the end, how long what still waits for a side may take to go out.
constexpr int FINAL_DRAIN_MS = 1000;

using RylUtils::PcapngPacket;
using RylUtils::TelegramChannel;
using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

/**
 * A read-only sequential device that gives back what push() hands it, for a TelegramChannel to
 * decode what the tap has read and forwarded already.
 */
class FeedDevice : public QIODevice
{
public:
    FeedDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    [[nodiscard]] bool isSequential() const override { return true; }
    [[nodiscard]] qint64 bytesAvailable() const override
    {
        return m_data.size() - m_head + QIODevice::bytesAvailable();
    }
    void push(const QByteArray &bytes)
    {
        if (m_head == m_data.size()) {
            m_data = bytes;
            m_head = 0;
        } else {
            m_data.append(bytes);
        }
        Q_EMIT readyRead();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, m_data.size() - m_head);
        if (n > 0)
            std::memcpy(data, m_data.constData() + m_head, static_cast<size_t>(n));
        m_head += n;
        if (m_head == m_data.size()) {
            m_data.clear();
            m_head = 0;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qsizetype m_head = 0;
};

/**
 * tap --record: both directions in one pcapng recording, from the reads as the tap stamps them.
 *
 * Each side is an interface of its own (if_name: the side's line, if_description: its settings),
 * and a packet is on the interface of the side that sent its bytes. Its direction is the host's
 * view of the conversation, A being the host: what A sent is outbound, what B sent inbound, as
 * in a recording that send --listen makes on the host's line. Each direction's stream is cut into
 * segments by a TelegramSplitter of its own, and each packet is stamped with the wall-clock time
 * of the read that brought its first byte; the packets of a direction, joined, are exactly the
 * bytes read from its side.
 */
class TapRecorder
{
public:
    TapRecorder() = default;
    TapRecorder(const TapRecorder &) = delete;
    TapRecorder &operator=(const TapRecorder &) = delete;
    ~TapRecorder() { close(); }

    /** The direction of what @p side (0: A, 1: B) sent. */
    static PcapngPacket::Direction directionOf(int side)
    {
        return side == 0 ? PcapngPacket::Outbound : PcapngPacket::Inbound;
    }

    /**
     * Takes the descriptor @p fd of @p path (opened by OutputFiles) and writes the section header
     * and the interfaces of A and B (@p lines). False with @p error set when it cannot.
     */
    bool open(int fd, const QString &path, const std::array<RylUtils::PcapngInterface, 2> &lines,
        PcapngPacket::Protocol protocol, qsizetype maximumFrameSize, QString *error)
    {
        m_maximumFrameSize = maximumFrameSize;
        if (!m_recording.open(fd, path, {lines[0], lines[1]}, error))
            return false;
        m_recording.setProtocol(protocol);
        for (Stream &stream : m_streams)
            stream.splitter.emplace(maximumFrameSize);
        return true;
    }

    [[nodiscard]] bool isOpen() const noexcept { return m_recording.isOpen(); }
    /** "cannot write the recording FILE: ..." once a write failed. */
    [[nodiscard]] QString errorString() const { return m_recording.errorString(); }

    /** The bytes of one read. False once the file refuses a packet. */
    bool add(const TapRead &read)
    {
        if (!isOpen() || m_recording.failed())
            return false;
        Stream &stream = m_streams[static_cast<size_t>(read.direction)];
        stream.starts.emplace_back(stream.splitter->position(), read.wallNs);
        stream.pending.append(read.bytes);
        return write(read.direction, stream.splitter->feed(read.bytes));
    }

    /**
     * The side that sends in @p direction was lost: its unfinished frame is written as such
     * (as the tap's channel reports it), and its stream starts afresh.
     */
    bool cut(int direction)
    {
        if (!isOpen() || m_recording.failed())
            return false;
        Stream &stream = m_streams[static_cast<size_t>(direction)];
        const bool written = write(direction, stream.splitter->finish());
        stream = Stream();
        stream.splitter.emplace(m_maximumFrameSize);
        return written;
    }

    /** Writes what both streams still hold, and closes the file. False when a packet was refused. */
    bool finish()
    {
        if (!isOpen())
            return false;
        const bool written = m_recording.failed() ? false : cut(0) && cut(1);
        close();
        return written;
    }

    void close() { m_recording.close(); }

private:
    struct Stream
    {
        std::optional<TelegramSplitter> splitter;
        QByteArray pending; // the stream's bytes from pendingOffset on, not yet written
        qint64 pendingOffset = 0;
        std::deque<std::pair<qint64, qint64>> starts; // (stream offset, wall-clock ns) of each read
    };

    bool write(int direction, const QList<Segment> &segments)
    {
        Stream &stream = m_streams[static_cast<size_t>(direction)];
        for (const Segment &segment : segments) {
            while (stream.starts.size() > 1 && stream.starts[1].first <= segment.offset)
                stream.starts.pop_front();
            const qint64 time = stream.starts.empty() ? 0 : stream.starts.front().second;
            const QByteArrayView bytes
                = QByteArrayView(stream.pending)
                      .sliced(qsizetype(segment.offset - stream.pendingOffset), qsizetype(segment.size));
            if (!m_recording.write(direction, directionOf(direction), segment.kind, time, bytes))
                return false;
        }
        if (!segments.isEmpty()) {
            const qint64 end = segments.constLast().offset + segments.constLast().size;
            stream.pending.remove(0, qsizetype(end - stream.pendingOffset));
            stream.pendingOffset = end;
        }
        return true;
    }

    Recording m_recording;
    std::array<Stream, 2> m_streams;
    qsizetype m_maximumFrameSize = TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
};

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

/** What the tap does with one direction: the bytes that one side sends, decoded and reported. */
struct Side
{
    int index = 0;
    QByteArray name;
    std::unique_ptr<FeedDevice> feed;
    QPointer<TelegramChannel> channel;
    std::unique_ptr<Reporter> reporter;
    CaptureFile capture;
    qint64 base = 0; // stream offset of the current channel's offset 0
    std::deque<std::pair<qint64, qint64>> reads; // (stream offset, monotonic ns) of recent reads
    qint64 readNs = 0; // the time of the read being decoded
    qint64 awaitingNs = -1; // the end of this side's last telegram, until the other side answers
    ResponseTimes responses; // of this side's telegrams that answered the other side
    std::optional<LineLoad> load; // --interval: of what this side sends
};

class Tap
{
public:
    Tap(const TapSettings &settings, Output &out)
        : m_settings(settings)
        , m_out(out)
        , m_link(settings.link, handlers())
    {
        m_outputTimer.setInterval(OUTPUT_CHECK_MS);
        QObject::connect(&m_outputTimer, &QTimer::timeout, &m_loop, [this] { checkOutput(); });
        m_intervalTimer.setSingleShot(true);
        m_intervalTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_intervalTimer, &QTimer::timeout, &m_loop, [this] {
            const qint64 now = clockNs(CLOCK_MONOTONIC) / 1000000;
            for (Side &side : m_sides)
                side.load->advanceTo(now);
            m_out.flush();
            armIntervalTimer();
        });
    }

    ~Tap()
    {
        for (Side &side : m_sides)
            deleteChannel(side);
        m_link.close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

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
            side.feed = std::make_unique<FeedDevice>();
            attachChannel(side);
            if (m_settings.intervalMs > 0) {
                Side *const s = &side;
                side.load.emplace(m_settings.intervalMs, capacityOf(side.index),
                    [this, s](const LineLoad::Interval &interval) { intervalDone(*s, interval); });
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
            m_recorder = std::make_unique<TapRecorder>();
            if (!m_recorder->open(files.take(recordIndex), m_settings.recordPath, lines,
                    m_settings.report.esc ? PcapngPacket::Esc : PcapngPacket::Sfm, m_settings.report.maximumFrameSize,
                    &error)) {
                printError(error);
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] QString description(int index) const { return m_link.description(index); }

    int run()
    {
        int signalNumber = 0;
        {
            SignalWatcher watcher;
            QObject::connect(&watcher, &SignalWatcher::received, &m_loop, [this, &signalNumber](int number) {
                if (signalNumber == 0)
                    signalNumber = number;
                stop();
            });
            QTimer duration;
            duration.setSingleShot(true);
            QObject::connect(&duration, &QTimer::timeout, &m_loop, [this] { stop(); });
            if (m_settings.durationMs > 0)
                duration.start(static_cast<int>(qMin<qint64>(m_settings.durationMs, INT_MAX)));
            m_outputTimer.start();
            if (m_settings.intervalMs > 0) {
                m_wallStartMs = clockNs(CLOCK_REALTIME) / 1000000;
                m_monotonicStartMs = clockNs(CLOCK_MONOTONIC) / 1000000;
                for (Side &side : m_sides)
                    side.load->start(m_monotonicStartMs);
                armIntervalTimer();
            }
            m_link.start(); // with what arrived between the open and now
            if (!m_stopped)
                m_loop.exec();
            m_outputTimer.stop();
            m_intervalTimer.stop();
            m_link.drain(FINAL_DRAIN_MS);
            for (Side &side : m_sides) {
                if (side.channel)
                    side.channel->finish();
                side.capture.close();
            }
            m_link.close();
            if (m_recorder && m_recorder->isOpen() && !m_recorder->finish()) {
                printError(m_recorder->errorString());
                m_captureFailed = true;
            }
            const qint64 now = clockNs(CLOCK_MONOTONIC) / 1000000;
            for (Side &side : m_sides) {
                if (side.load) // the intervals that ended while the run was stopping
                    side.load->advanceTo(now);
            }
        } // from here on, SIGINT and SIGTERM end the process at once
        if (signalNumber == SIGINT && ::isatty(STDOUT_FILENO) == 1)
            m_out << '\n';
        m_out.setDropWhenFull(false); // the summary is never dropped
        m_out.beginSummary();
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
        return finishLiveRun(m_out, m_lost, m_captureFailed, anyFailed);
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

    void attachChannel(Side &side)
    {
        side.channel
            = new TelegramChannel(side.feed.get(), m_settings.report.esc ? TelegramChannel::Esc : TelegramChannel::Sfm);
        side.channel->setMaximumFrameSize(m_settings.report.maximumFrameSize);
        Side *const s = &side;
        QObject::connect(side.channel, &TelegramChannel::sfmMessageReceived, &m_loop,
            [this, s](const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &telegram) {
                telegramSeen(*s, s->base + offset);
                s->reporter->sfmMessage(message, s->base + offset, telegram);
                if (s->load)
                    s->load->addTelegram(s->readNs / 1000000, message.id(), telegram.size(), false);
            });
        QObject::connect(side.channel, &TelegramChannel::escPayloadReceived, &m_loop,
            [this, s](const QByteArray &payload, qint64 offset, const QByteArray &telegram) {
                telegramSeen(*s, s->base + offset);
                const qint64 failedBefore = s->reporter->counts().failed; // the reporter checks the telegram's form
                s->reporter->escPayload(payload, s->base + offset, telegram);
                if (s->load)
                    s->load->addTelegram(s->readNs / 1000000, std::nullopt, telegram.size(),
                        s->reporter->counts().failed > failedBefore);
            });
        QObject::connect(side.channel, &TelegramChannel::telegramRejected, &m_loop,
            [this, s](const QByteArray &telegram, const QString &error, qint64 offset) {
                telegramSeen(*s, s->base + offset);
                s->reporter->rejected(telegram, error, s->base + offset);
                if (s->load)
                    s->load->addTelegram(s->readNs / 1000000, std::nullopt, telegram.size(), true);
            });
        QObject::connect(side.channel, &TelegramChannel::bytesDiscarded, &m_loop,
            [s](qint64 offset, qint64 size, Segment::Kind reason) {
                s->reporter->discarded(s->base + offset, size, reason);
                if (s->load)
                    s->load->addDiscarded(s->readNs / 1000000, size);
            });
    }

    Side &other(const Side &side) { return m_sides[side.index == 0 ? 1 : 0]; }

    // A side's line was lost, after all it had was read: what the channel holds is reported, the
    // recording's stream is cut; then the tap waits (--reconnect) or ends.
    void lost(Side &side, const QString &reason)
    {
        if (m_recorder && m_recorder->isOpen() && !m_recorder->cut(side.index))
            recordingFailed();
        if (side.channel) {
            side.channel->finish();
            side.base += side.channel->counters().bytesRead;
            deleteChannel(side);
        }
        if (m_settings.link.reconnect) {
            attachChannel(side);
            return;
        }
        m_lost = true;
        m_lostReason
            = QStringLiteral("lost %1: %2").arg(m_settings.link.lines[static_cast<size_t>(side.index)].name, reason);
        stop();
    }

    void deleteChannel(Side &side)
    {
        if (!side.channel)
            return;
        QObject::disconnect(side.channel, nullptr, &m_loop, nullptr);
        side.channel->deleteLater();
        side.channel = nullptr;
    }

    // What was read from @p side, after it went on: the capture and the recording, then the
    // decoding.
    void handle(Side &side, const TapRead &read)
    {
        QString error;
        if (side.capture.isOpen() && !side.capture.write(read.bytes, &error)) {
            printError(error);
            printNote(QStringLiteral("stopping: the capture cannot hold what the line brings"));
            side.capture.close();
            m_captureFailed = true;
            QTimer::singleShot(0, &m_loop, [this] { stop(); });
        }
        if (m_recorder && m_recorder->isOpen() && !m_recorder->add(read))
            recordingFailed();
        if (side.load) // first: the intervals that this read ends are printed with their own times
            side.load->addBytes(read.monotonicNs / 1000000, read.bytes.size());
        side.readNs = read.monotonicNs;
        side.reads.emplace_back(read.offset, read.monotonicNs);
        // A telegram that this read completes starts at most one frame before the read: older
        // reads are no longer looked up.
        const qint64 oldest = read.offset - m_settings.report.maximumFrameSize - 1;
        while (side.reads.size() > 1 && side.reads[1].first <= oldest)
            side.reads.pop_front();
        side.reporter->setTime(read.wallNs / 1000000);
        side.feed->push(read.bytes);
    }

    // The monotonic time of the read that brought the byte at @p offset of @p side's stream.
    static qint64 readTimeOf(const Side &side, qint64 offset)
    {
        auto it = std::upper_bound(side.reads.begin(), side.reads.end(), offset,
            [](qint64 value, const std::pair<qint64, qint64> &entry) { return value < entry.first; });
        if (it == side.reads.begin())
            return side.reads.empty() ? side.readNs : it->second;
        return std::prev(it)->second;
    }

    // A telegram from @p side starting at @p offset is complete (its line follows): it answers
    // the other side's last telegram when it is the first to start after that one ended.
    void telegramSeen(Side &side, qint64 offset)
    {
        Side &from = other(side);
        if (from.awaitingNs >= 0) {
            const qint64 startNs = readTimeOf(side, offset);
            if (startNs >= from.awaitingNs) {
                const qint64 us = (startNs - from.awaitingNs + 500) / 1000;
                side.responses.add(us);
                side.reporter->setResponseTime(us);
                from.awaitingNs = -1;
            }
        }
        side.awaitingNs = side.readNs;
    }

    // As for a capture: the run ends with its summaries, exit status 2.
    void recordingFailed()
    {
        printError(m_recorder->errorString());
        printNote(QStringLiteral("stopping: the recording cannot hold what the line brings"));
        m_recorder->close();
        m_captureFailed = true;
        QTimer::singleShot(0, &m_loop, [this] { stop(); });
    }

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
        const qint64 now = clockNs(CLOCK_MONOTONIC) / 1000000;
        m_intervalTimer.start(
            static_cast<int>(qBound<qint64>(0, m_sides[0].load->currentEnd() - now, qint64(INT_MAX))));
    }

    // One interval of --interval for what @p side sent: a line of its own, with the time of the
    // interval's end and the direction.
    void intervalDone(Side &side, const LineLoad::Interval &interval)
    {
        side.reporter->setTime(m_wallStartMs + (interval.endMs - m_monotonicStartMs));
        if (m_settings.report.json) {
            JsonObjectWriter object(m_out.buffer(), 256);
            LineLoad::appendJson(object, interval, side.reporter->options().direction);
            side.reporter->appendOwnTime(object);
            object.ascii("type", "interval").closeLine();
        } else {
            Appender line(m_out.buffer(), 192);
            side.reporter->beginOwnLine(line, interval.endOffset, "interval   ");
            LineLoad::appendText(line, interval);
            line.byte('\n');
        }
        m_out.lineDone();
    }

    void checkOutput()
    {
        if (m_stopped || m_outputFailed || !m_out.failed())
            return;
        Output::reportFailure();
        printNote(QStringLiteral("standard output is closed; stopping"));
        m_outputFailed = true;
        stop();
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
    QEventLoop m_loop;
    QTimer m_outputTimer;
    QTimer m_intervalTimer; // the end of the loads' current interval, the same for both sides
    std::array<Side, 2> m_sides;
    TapLink m_link;
    std::unique_ptr<TapRecorder> m_recorder; // --record
    qint64 m_monotonicStartMs = 0; // the loads' start, monotonic and ...
    qint64 m_wallStartMs = 0; // ... on the wall clock, for the time stamps of their lines
    bool m_stopped = false;
    bool m_lost = false;
    bool m_outputFailed = false;
    bool m_captureFailed = false;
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
    parser.addOption(QCommandLineOption(QStringLiteral("time"),
        QStringLiteral("Time stamp in front of each line: absolute (the default), delta or zero, as monitor's."),
        QStringLiteral("MODE")));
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
    parser.addOption(QCommandLineOption(
        QStringLiteral("duration"), QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS")));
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
    settings.report.time = ReportOptions::Time::Absolute;
    if (parser.isSet(QStringLiteral("time"))) {
        const QString mode = parser.value(QStringLiteral("time"));
        if (mode == QLatin1String("delta"))
            settings.report.time = ReportOptions::Time::Delta;
        else if (mode == QLatin1String("zero"))
            settings.report.time = ReportOptions::Time::Zero;
        else if (mode != QLatin1String("absolute"))
            return usageError(command.name, QStringLiteral("--time %1 is not absolute, delta or zero").arg(mode));
    }
    for (const auto &[option, target] : {std::pair {QStringLiteral("duration"), &settings.durationMs},
             std::pair {QStringLiteral("interval"), &settings.intervalMs}}) {
        if (!parser.isSet(option))
            continue;
        const auto ms = parseSeconds(option, parser.value(option), &error);
        if (!ms)
            return usageError(command.name, error);
        *target = *ms;
    }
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
