// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils top: a full-screen table of the identifiers on a serial line (or in a raw capture or a
// recording, replayed at its own pace), drawn with ncurses. The line is read by a thread of its own, which feeds a TopTable; the main
// thread reads the keys and redraws ten times a second, so that a terminal slow to take the
// screen never holds up the line.
#include "process/cli.h"
#include "commands/commands.h"
#include "process/live_support.h"
#include "engine/recording_input.h"
#include "engine/tap_link.h"
#include "process/tool_time.h"
#include "engine/top_table.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

// ncurses last, without its macros (clear(), erase(), timeout() ...), which would rename Qt's.
#define NCURSES_NOMACROS
#include <curses.h>

namespace RylUtilsTools {

namespace {

constexpr int RECONNECT_INTERVAL_MS = 250;
constexpr int REDRAW_MS = 100;
constexpr qint64 FILE_READ_SIZE = 1 << 16;
constexpr int REPLAY_BATCH = 1024; // the most packets of a recording played in one go
constexpr quint8 LINE_DIRECTION = 0;
constexpr int FINAL_DRAIN_MS = 1000; // a tap's bytes that still wait for a side at the end may take so long

qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/**
 * A copy of @p text that shares nothing with it. Text goes from one thread to the other this way:
 * a string shared across the threads is freed by whichever drops it last, inside Qt, where
 * ThreadSanitizer cannot see the reference count that orders it.
 */
QString ownCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

/** What the reading thread and the screen share, under the mutex. */
struct Shared
{
    std::mutex mutex;
    TopTable table;
    bool timed = true; ///< false for a capture, which has no times
    /** A name per direction, for a source of more than one (a tap: host, device); a column then shows it. */
    QStringList directionNames;
    QString state; ///< the source's state, for the status line: set with setState()
    bool lost = false; ///< the line was lost for good (no --reconnect)
    QString lostReason;
    QString damage; ///< a recording that could not be read to its end: why (reported on exit, status 2)
    /**
     * The table's clock for a recording: the recorded time (ms) that the replay has reached,
     * replayFirstMs at replayStartMs of the steady clock, running --speed times as fast, and
     * standing at replayEndMs once the replay is over. Unset for a line (the steady clock).
     */
    bool replaying = false;
    qint64 replayStartMs = 0;
    qint64 replayFirstMs = 0;
    double replaySpeed = 1.0;
    std::optional<qint64> replayEndMs;

    /** The time on the table's clock; called with the mutex held. */
    [[nodiscard]] qint64 nowMs() const
    {
        if (!replaying)
            return steadyMs();
        if (replayEndMs)
            return *replayEndMs;
        return saturatingAdd(replayFirstMs, saturatingRound(double(steadyMs() - replayStartMs) * replaySpeed));
    }

    void setState(const QString &text)
    {
        const std::lock_guard<std::mutex> locker(mutex);
        state = ownCopy(text);
    }
};

struct TopSettings
{
    LineSettings line;
    QString file; ///< a raw capture or a recording instead of a line
    bool recording = false; ///< file is a pcapng recording
    double speed = 1.0; ///< a recording's replay: so many times as fast
    qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    bool reconnect = false;
    bool tap = false; ///< a tap between two lines (tap), not one line
    TapLinkSettings tapLink; ///< the tap's two sides, with their names
};

/**
 * A source of telegrams for the table, living in the reading thread: open() and close() are
 * called there. Another source (a tap's two directions, a recording) only has to feed Shared.
 */
class Source : public QObject
{
public:
    explicit Source(Shared &shared)
        : m_shared(shared)
    {
    }
    virtual bool open(QString *error) = 0;
    virtual void close() = 0;

protected:
    Shared &m_shared;
};

/** A live line, opened by SerialLine and read through a TelegramChannel, as monitor reads it. */
class LineSource : public Source
{
public:
    LineSource(Shared &shared, const TopSettings &settings)
        : Source(shared)
        , m_settings(settings)
    {
    }

    bool open(QString *error) override
    {
        m_line = new RylUtils::SerialLine(this);
        RylUtils::SerialSettings serial = m_settings.line.serial;
        if (m_settings.reconnect)
            serial.setReconnectIntervalMs(RECONNECT_INTERVAL_MS);
        if (!m_line->open(m_settings.line.name, serial) || !m_line->waitForOpened()) {
            *error = m_line->errorString();
            return false;
        }
        connect(m_line, &RylUtils::SerialLine::lost, this, [this](const QString &reason) { lost(reason); });
        connect(m_line, &RylUtils::SerialLine::opened, this, [this] {
            if (!m_channel)
                attach();
        });
        connect(m_line, &RylUtils::SerialLine::restored, this, [this] {
            m_shared.setState(QStringLiteral("reading again (lost %1 %2): %3")
                                  .arg(m_losses)
                                  .arg(m_losses == 1 ? QStringLiteral("time") : QStringLiteral("times"))
                                  .arg(m_line->description()));
        });
        if (m_line->isOpen())
            attach();
        else
            m_shared.setState(QStringLiteral("waiting for %1 (%2)").arg(m_settings.line.name, m_line->errorString()));
        return true;
    }

    void close() override
    {
        detach();
        if (m_line) {
            m_line->close();
            delete m_line;
        }
    }

private:
    void attach()
    {
        m_channel = new RylUtils::TelegramChannel(m_line->device(), RylUtils::TelegramChannel::Sfm, this);
        m_channel->setMaximumFrameSize(m_settings.maximumFrameSize);
        connect(m_channel, &RylUtils::TelegramChannel::sfmMessageReceived, this,
            [this](const RylUtils::SfmMessage &message, qint64, const QByteArray &) {
                const std::lock_guard<std::mutex> locker(m_shared.mutex);
                m_shared.table.addMessage(steadyMs(), LINE_DIRECTION, message);
            });
        connect(m_channel, &RylUtils::TelegramChannel::telegramRejected, this,
            [this](const QByteArray &telegram, const QString &, qint64) {
                const std::lock_guard<std::mutex> locker(m_shared.mutex);
                m_shared.table.addTelegram(steadyMs(), LINE_DIRECTION, telegram); // for its header's identifier
            });
        connect(m_channel, &RylUtils::TelegramChannel::bytesDiscarded, this,
            [this](qint64, qint64 size, RylUtils::TelegramSplitter::Segment::Kind) {
                const std::lock_guard<std::mutex> locker(m_shared.mutex);
                m_shared.table.addDiscarded(LINE_DIRECTION, size);
            });
        if (m_losses == 0)
            m_shared.setState(QStringLiteral("reading %1").arg(m_line->description()));
    }

    void detach()
    {
        if (!m_channel)
            return;
        disconnect(m_channel, nullptr, this, nullptr);
        m_channel->deleteLater();
        m_channel = nullptr;
    }

    void lost(const QString &reason)
    {
        if (!m_channel)
            return;
        ++m_losses;
        m_channel->finish(); // what it still holds, an unfinished frame as discarded
        detach();
        const QString what = QStringLiteral("lost %1: %2").arg(m_settings.line.name, reason);
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        if (m_settings.reconnect) {
            m_shared.state
                = ownCopy(QStringLiteral("waiting for %1 to come back (%2)").arg(m_settings.line.name, reason));
        } else {
            m_shared.state = ownCopy(what);
            m_shared.lost = true;
            m_shared.lostReason = ownCopy(what);
        }
    }

    TopSettings m_settings;
    RylUtils::SerialLine *m_line = nullptr;
    QPointer<RylUtils::TelegramChannel> m_channel;
    int m_losses = 0;
};

/** A raw capture, read at once (in pieces, between which the thread can be stopped). */
class FileSource : public Source
{
public:
    FileSource(Shared &shared, const TopSettings &settings)
        : Source(shared)
        , m_file(settings.file)
        , m_splitter(settings.maximumFrameSize)
    {
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_shared.timed = false;
    }

    bool open(QString *error) override
    {
        if (!openInputFile(m_file, error))
            return false;
        m_shared.setState(QStringLiteral("reading %1").arg(m_file.fileName()));
        QTimer::singleShot(0, this, [this] { readMore(); });
        return true;
    }

    void close() override
    {
        m_stopped = true;
        m_file.close();
    }

private:
    void readMore()
    {
        if (m_stopped)
            return;
        const QByteArray chunk = m_file.read(FILE_READ_SIZE);
        if (chunk.isEmpty()) {
            take(m_splitter.finish());
            if (m_file.error() != QFileDevice::NoError)
                m_shared.setState(QStringLiteral("cannot read %1: %2").arg(m_file.fileName(), m_file.errorString()));
            else
                m_shared.setState(QStringLiteral("read all of %1: %2, no times (a raw capture)")
                                      .arg(m_file.fileName(), QString::fromLatin1(counted(m_splitter.position(), "byte"))));
            m_file.close();
            return;
        }
        take(m_splitter.feed(chunk));
        QTimer::singleShot(0, this, [this] { readMore(); });
    }

    void take(const QList<RylUtils::TelegramSplitter::Segment> &segments)
    {
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        for (const auto &segment : segments) {
            if (segment.isTelegram())
                m_shared.table.addTelegram(0, LINE_DIRECTION, segment.telegram);
            else
                m_shared.table.addDiscarded(LINE_DIRECTION, segment.size);
        }
    }

    QFile m_file;
    RylUtils::TelegramSplitter m_splitter;
    bool m_stopped = false;
};

/**
 * A pcapng recording, replayed at its own pace: each packet goes to the table when its recorded
 * time comes, counted from the first packet's, --speed times as fast. The table's clock is the
 * recorded time (Shared::nowMs()), so that rates and times since the last telegram are those of
 * the recording. Each stream (an interface's direction) is cut into telegrams by a splitter of
 * its own, as scan cuts it, and is a direction of the table; a telegram is counted at the time of
 * the packet that completes it. The file is read one packet ahead, whatever its size.
 */
class RecordingSource : public Source
{
public:
    RecordingSource(Shared &shared, const TopSettings &settings)
        : Source(shared)
        , m_file(settings.file)
        , m_maximumFrameSize(settings.maximumFrameSize)
        , m_speed(settings.speed)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { playDue(); });
    }

    bool open(QString *error) override
    {
        if (!openInputFile(m_file, error))
            return false;
        m_reader = std::make_unique<RylUtils::PcapngReader>(&m_file);
        m_startMs = steadyMs();
        {
            const std::lock_guard<std::mutex> locker(m_shared.mutex);
            m_shared.replaying = true;
            m_shared.replayStartMs = m_startMs;
            m_shared.replaySpeed = m_speed;
            m_shared.state = ownCopy(m_speed == 1.0
                    ? QStringLiteral("replaying %1").arg(m_file.fileName())
                    : QStringLiteral("replaying %1 at %2 times the speed").arg(m_file.fileName()).arg(m_speed));
        }
        readNext();
        QTimer::singleShot(0, this, [this] { playDue(); });
        return true;
    }

    void close() override
    {
        m_timer.stop();
        m_stopped = true;
        m_reader.reset();
        m_file.close();
    }

private:
    struct Stream
    {
        explicit Stream(qsizetype maximumFrameSize)
            : splitter(maximumFrameSize)
        {
        }
        RylUtils::TelegramSplitter splitter;
        quint8 direction = 0;
    };

    // Reads the next packet of ours into m_next; false at the end of the file or on an error.
    bool readNext()
    {
        while (m_reader->readPacket(m_next)) {
            if (m_next.protocol != RylUtils::PcapngPacket::Sfm) {
                ++m_skipped; // ESC, or another tool's packet: not for an SFM table
                continue;
            }
            // The first packet with a time starts the clock; one without a time, or one out of
            // order, counts at the time reached so far.
            m_nextMs = m_lastMs;
            if (m_next.timeKnown) {
                const qint64 timeMs = floorNsToMs(m_next.time);
                if (!m_originSet) {
                    m_originSet = true;
                    m_originMs = m_lastMs = m_nextMs = timeMs;
                    m_startMs = steadyMs();
                    const std::lock_guard<std::mutex> locker(m_shared.mutex);
                    m_shared.replayFirstMs = m_originMs;
                    m_shared.replayStartMs = m_startMs;
                }
                m_nextMs = std::max(m_lastMs, timeMs);
            }
            m_hasNext = true;
            return true;
        }
        m_hasNext = false;
        return false;
    }

    // Plays every packet that is due, then waits for the next one.
    void playDue()
    {
        if (m_stopped)
            return;
        for (int played = 0; m_hasNext; ++played) {
            if (played == REPLAY_BATCH) { // all due at once (a high --speed): the thread can be stopped between
                QTimer::singleShot(0, this, [this] { playDue(); });
                return;
            }
            const qint64 dueMs
                = saturatingAdd(m_startMs, saturatingRound(double(saturatingSub(m_nextMs, m_originMs)) / m_speed));
            const qint64 waitMs = saturatingSub(dueMs, steadyMs());
            if (waitMs > 0) {
                m_timer.start(static_cast<int>(std::min<qint64>(waitMs, INT_MAX)));
                return;
            }
            play(m_next, m_nextMs);
            m_lastMs = m_nextMs;
            ++m_packets;
            readNext();
        }
        end();
    }

    void play(const RylUtils::PcapngPacket &packet, qint64 timeMs)
    {
        const auto key = std::make_tuple(packet.section, packet.interfaceId, int(packet.direction));
        auto it = m_streams.find(key);
        if (it == m_streams.end()) {
            it = m_streams.emplace(key, Stream(m_maximumFrameSize)).first;
            it->second.direction = addDirection(packet);
        }
        take(it->second.direction, timeMs, it->second.splitter.feed(packet.data));
    }

    // A new stream's direction in the table, and its name for the DIR column: "out" or "in" (as
    // scan names them), with the interface after it when another stream has that name already.
    quint8 addDirection(const RylUtils::PcapngPacket &packet)
    {
        QString name = packet.direction == RylUtils::PcapngPacket::Inbound ? QStringLiteral("in")
            : packet.direction == RylUtils::PcapngPacket::Outbound         ? QStringLiteral("out")
                                                                           : QStringLiteral("?");
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        if (m_shared.directionNames.contains(name))
            name += QStringLiteral("#%1").arg(packet.interfaceId);
        // The table's directions are a byte: streams past the 256th share the last.
        if (m_shared.directionNames.size() > UCHAR_MAX)
            return UCHAR_MAX;
        m_shared.directionNames.append(ownCopy(name));
        return static_cast<quint8>(m_shared.directionNames.size() - 1);
    }

    void take(quint8 direction, qint64 timeMs, const QList<RylUtils::TelegramSplitter::Segment> &segments)
    {
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        for (const auto &segment : segments) {
            if (segment.isTelegram())
                m_shared.table.addTelegram(timeMs, direction, segment.telegram);
            else
                m_shared.table.addDiscarded(direction, segment.size);
        }
    }

    void end()
    {
        for (auto &[key, stream] : m_streams)
            take(stream.direction, m_lastMs, stream.splitter.finish());
        QString state
            = QStringLiteral("end of %1: %2").arg(m_file.fileName(), QString::fromLatin1(counted(m_packets, "packet")));
        if (m_skipped > 0)
            state += QStringLiteral(", %1 skipped (not SFM)").arg(m_skipped);
        // A damaged recording: its whole packets are in the table, and the damage in the status
        // line (with the packets before it) and on exit.
        QString damage;
        if (m_reader->hasError()) {
            damage = damagedRecordingError(m_file.fileName(), *m_reader);
            state = QStringLiteral("%1 (after %2)").arg(damage, QString::fromLatin1(counted(m_packets, "packet")));
        }
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_shared.replayEndMs = m_lastMs;
        m_shared.state = ownCopy(state);
        m_shared.damage = ownCopy(damage);
    }

    QFile m_file;
    std::unique_ptr<RylUtils::PcapngReader> m_reader;
    qsizetype m_maximumFrameSize;
    double m_speed;
    QTimer m_timer;
    std::map<std::tuple<int, int, int>, Stream> m_streams;
    RylUtils::PcapngPacket m_next;
    bool m_hasNext = false;
    qint64 m_nextMs = 0;
    bool m_originSet = false;
    qint64 m_originMs = 0; // the first recorded time, played at m_startMs of the steady clock
    qint64 m_startMs = 0;
    qint64 m_lastMs = 0; // the recorded time reached
    qint64 m_packets = 0; // played
    qint64 m_skipped = 0;
    bool m_stopped = false;
};

/**
 * A tap between two lines (A, the host, and B, its device), as rylutils tap makes it: every byte
 * read from one side goes on to the other at once, in this thread, before the table sees it. Each
 * direction is cut into telegrams by a splitter of its own and is a direction of the table, named
 * as tap names it (A>B, B>A).
 */
class TapSource : public Source
{
public:
    TapSource(Shared &shared, const TopSettings &settings)
        : Source(shared)
        , m_settings(settings)
        , m_splitters {RylUtils::TelegramSplitter(settings.maximumFrameSize),
              RylUtils::TelegramSplitter(settings.maximumFrameSize)}
    {
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        for (size_t i = 0; i < 2; ++i)
            m_shared.directionNames.append(
                ownCopy(QString::fromUtf8(settings.tapLink.names[i] + '>' + settings.tapLink.names[1 - i])));
    }

    bool open(QString *error) override
    {
        TapLink::Handlers handlers;
        handlers.read = [this](const TapRead &read) {
            const auto direction = static_cast<quint8>(read.direction);
            take(direction, m_splitters[direction].feed(read.bytes));
        };
        handlers.lost = [this](int side, const QString &reason) { lost(side, reason); };
        handlers.restored = [this](int side) {
            m_shared.setState(QStringLiteral("tapping again (lost %1 %2): %3 is back")
                                  .arg(m_losses)
                                  .arg(m_losses == 1 ? QStringLiteral("time") : QStringLiteral("times"))
                                  .arg(m_link->description(side)));
        };
        // Waiting for a side, a side that cannot be written to: the status line says it.
        handlers.note = [this](const QString &text) { m_shared.setState(text); };
        m_link = std::make_unique<TapLink>(m_settings.tapLink, std::move(handlers));
        if (!m_link->open(error))
            return false;
        if (m_link->isOpen(0) && m_link->isOpen(1))
            m_shared.setState(QStringLiteral("tapping %1 as %2 and %3 as %4")
                                  .arg(m_link->description(0), QString::fromUtf8(m_settings.tapLink.names[0]),
                                      m_link->description(1), QString::fromUtf8(m_settings.tapLink.names[1])));
        m_link->start();
        return true;
    }

    void close() override
    {
        if (!m_link)
            return;
        m_link->stop();
        m_link->drain(FINAL_DRAIN_MS);
        m_link->close();
    }

private:
    void take(quint8 direction, const QList<RylUtils::TelegramSplitter::Segment> &segments)
    {
        if (segments.isEmpty())
            return;
        const qint64 now = steadyMs();
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        for (const auto &segment : segments) {
            if (segment.isTelegram())
                m_shared.table.addTelegram(now, direction, segment.telegram);
            else
                m_shared.table.addDiscarded(direction, segment.size);
        }
    }

    // What the lost side's splitter holds is discarded, and its stream starts afresh.
    void lost(int side, const QString &reason)
    {
        ++m_losses;
        const auto direction = static_cast<quint8>(side);
        take(direction, m_splitters[direction].finish());
        m_splitters[direction] = RylUtils::TelegramSplitter(m_settings.maximumFrameSize);
        if (m_settings.tapLink.reconnect)
            return; // the link's note says that it waits
        m_link->stop();
        const QString what = QStringLiteral("lost %1: %2").arg(m_link->lineName(side), reason);
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_shared.state = ownCopy(what);
        m_shared.lost = true;
        m_shared.lostReason = ownCopy(what);
    }

    TopSettings m_settings;
    std::unique_ptr<TapLink> m_link;
    std::array<RylUtils::TelegramSplitter, 2> m_splitters;
    int m_losses = 0;
};

/**
 * The reading thread: makes its source there, opens it, runs an event loop for it until told to
 * stop, then closes and destroys it. The hand-over goes through std::mutex and std::thread, which
 * ThreadSanitizer sees (Qt's own synchronisation it does not).
 */
class ReadingThread
{
public:
    using Factory = std::function<std::unique_ptr<Source>()>;

    ReadingThread() = default;
    ~ReadingThread() { stop(); }
    ReadingThread(const ReadingThread &) = delete;
    ReadingThread &operator=(const ReadingThread &) = delete;

    /** Starts the thread with the source that @p factory makes; returns once it is open, or false and @p error. */
    bool start(Factory factory, QString *error)
    {
        m_thread = std::thread([this, factory = std::move(factory)] { run(factory); });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_state != State::Starting; });
        if (m_state == State::Failed) {
            *error = ownCopy(m_error);
            return false;
        }
        return true;
    }

    /** Ends the thread (the source closed and gone), unless it has ended already. */
    void stop()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            if (m_loop) // QEventLoop::quit(), queued: also when the loop has not started yet
                QMetaObject::invokeMethod(m_loop, "quit", Qt::QueuedConnection);
        }
        m_thread.join();
    }

private:
    enum class State { Starting, Open, Failed };

    void run(const Factory &factory)
    {
        // The signals are the screen thread's: SIGWINCH for ncurses, the stop signals.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT})
            sigaddset(&blocked, signalNumber);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

        QEventLoop loop;
        std::unique_ptr<Source> source = factory();
        QString error;
        const bool open = source->open(&error);
        bool stopping = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_state = open ? State::Open : State::Failed;
            m_error = ownCopy(error);
            m_loop = open ? &loop : nullptr;
            stopping = m_stopping;
        }
        m_changed.notify_all();
        if (open && !stopping)
            loop.exec();
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_loop = nullptr;
        }
        source->close();
        source.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // what the source let go of
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Starting;
    QString m_error;
    QEventLoop *m_loop = nullptr;
    bool m_stopping = false;
};

const char *sortName(TopTable::Sort sort)
{
    switch (sort) {
    case TopTable::Sort::Identifier: return "identifier";
    case TopTable::Sort::Count: return "count";
    case TopTable::Sort::Rate: return "rate";
    case TopTable::Sort::Recent: return "recent";
    }
    return "";
}

const char *highlightName(TopTable::Highlight mode)
{
    switch (mode) {
    case TopTable::Highlight::Last: return "last";
    case TopTable::Highlight::Recent: return "recent";
    case TopTable::Highlight::Off: return "off";
    }
    return "";
}

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

QByteArray seconds(qint64 ms)
{
    if (ms < 0)
        return QByteArrayLiteral("-");
    const double s = double(ms) / 1000.0;
    return QByteArray::number(s, 'f', s < 10 ? 2 : (s < 1000 ? 1 : 0));
}

QByteArray rate(double perSecond)
{
    return perSecond < 0 ? QByteArrayLiteral("-") : QByteArray::number(perSecond, 'f', 1);
}

/** The terminal, taken over by ncurses for the run; given back on stop() or destruction. */
class Screen
{
public:
    Screen() = default;
    ~Screen() { stop(); }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    bool start(QString *error)
    {
        m_screen = newterm(nullptr, stdout, stdin);
        if (!m_screen) {
            const char *term = std::getenv("TERM");
            *error = QStringLiteral("cannot use the terminal: TERM=%1 is not known")
                         .arg(QString::fromLocal8Bit(term ? term : ""));
            return false;
        }
        set_term(m_screen);
        cbreak(); // Ctrl-C still interrupts
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
        return true;
    }

    void stop()
    {
        if (!m_screen)
            return;
        endwin();
        delscreen(m_screen);
        m_screen = nullptr;
    }

private:
    SCREEN *m_screen = nullptr;
};

/** The screen's loop: keys, redraws, signals. */
class Top
{
public:
    explicit Top(Shared &shared)
        : m_shared(shared)
    {
    }

    /** Runs until q or a signal; returns the exit status. The screen is given back first. */
    int run(Screen &screen)
    {
        SignalWatcher watcher; // before ncurses, which leaves handlers that are set alone
        QObject::connect(&watcher, &SignalWatcher::received, &m_loop, [this](int) { m_loop.exit(0); });
        QString error;
        if (!screen.start(&error)) {
            printError(error);
            return EXIT_USAGE;
        }
        QSocketNotifier keys(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&keys, &QSocketNotifier::activated, &m_loop, [this, &keys] {
            // A terminal that went away stays readable, with no key ever: the run ends.
            pollfd input {STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                keys.setEnabled(false);
                m_loop.exit(0);
                return;
            }
            readKeys();
        });
        QTimer redraw;
        redraw.setInterval(REDRAW_MS);
        QObject::connect(&redraw, &QTimer::timeout, &m_loop, [this] {
            readKeys(); // a resize is told by the next key read
            if (!m_paused)
                takeView();
            draw();
        });
        takeView();
        draw();
        redraw.start();
        if (!m_quit)
            m_loop.exec();
        screen.stop();
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        if (m_shared.lost) {
            printError(m_shared.lostReason);
            return EXIT_LOST;
        }
        if (!m_shared.damage.isEmpty()) {
            printError(m_shared.damage);
            return EXIT_USAGE;
        }
        return EXIT_OK;
    }

private:
    void readKeys()
    {
        for (int key = getch(); key != ERR; key = getch()) {
            switch (key) {
            case 'q':
            case 'Q':
                m_quit = true;
                m_loop.exit(0);
                return;
            case ' ': m_paused = !m_paused; break;
            case 'c': {
                const std::lock_guard<std::mutex> locker(m_shared.mutex);
                m_shared.table.clear();
                m_first = 0;
                break;
            }
            case 's': m_sort = static_cast<TopTable::Sort>((static_cast<int>(m_sort) + 1) % 4); break;
            case 'h': m_highlight = static_cast<TopTable::Highlight>((static_cast<int>(m_highlight) + 1) % 3); break;
            case KEY_DOWN: ++m_first; break;
            case KEY_UP: --m_first; break;
            case KEY_NPAGE: m_first += pageRows(); break;
            case KEY_PPAGE: m_first -= pageRows(); break;
            case KEY_HOME: m_first = 0; break;
            case KEY_RESIZE: break; // stdscr has its new size already
            default: continue;
            }
            if (key == 'c')
                takeView(); // also while paused: the cleared table is what the user asked to see
            draw();
        }
    }

    static int pageRows() { return std::max(1, LINES - 4); }

    // The table and the source's state, taken together: a state that says the capture is read
    // comes with the figures of all of it.
    void takeView()
    {
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_view = m_shared.table.view(m_shared.nowMs(), m_shared.timed);
        takeState();
    }

    // Called with the mutex held.
    void takeState()
    {
        m_state = ownCopy(m_shared.state);
        m_lost = m_shared.lost;
        // A recording's streams come one by one: the column shows once there are two.
        if (m_directions.size() != m_shared.directionNames.size() && m_shared.directionNames.size() > 1) {
            m_directions.clear();
            for (const QString &direction : std::as_const(m_shared.directionNames))
                m_directions.append(direction.toUtf8());
            for (const QByteArray &direction : std::as_const(m_directions))
                m_directionWidth = std::max(m_directionWidth, static_cast<int>(direction.size()) + 2);
            m_directionWidth = std::max(m_directionWidth, 5);
        }
    }

    void put(int y, int x, const QByteArray &text, int width)
    {
        if (width > 0)
            mvaddnstr(y, x, text.constData(), std::min<int>(width, static_cast<int>(text.size())));
    }

    void draw()
    {
        if (m_paused) { // the table stays as it was, the state of the line is live
            const std::lock_guard<std::mutex> locker(m_shared.mutex);
            takeState();
        }
        const QString &state = m_state;
        const bool lost = m_lost;
        TopTable::sortRows(m_view.rows, m_sort);
        erase();
        const int width = COLS;
        const int height = LINES;
        const QByteArray title = "rylutils top  " + state.toUtf8(); // the state names the line
        attron(A_BOLD);
        put(0, 0, title, width);
        if (m_paused && width > 8)
            put(0, width - 6, QByteArrayLiteral("PAUSED"), 6);
        attroff(A_BOLD);
        const TopTable::Totals &totals = m_view.totals;
        put(1, 0,
            "telegrams " + number(totals.telegrams) + "  rate " + rate(totals.rate) + "/s  errors "
                + number(totals.errors) + " (" + number(totals.errorsWithoutId) + " without identifier)  discarded "
                + counted(totals.discardedBytes, "byte") + " in " + counted(totals.discardedRanges, "range")
                + "  identifiers " + number(m_view.rows.size()),
            width);
        attron(A_BOLD);
        put(2, 0,
            (m_directions.isEmpty() ? QByteArray() : QByteArray("DIR").leftJustified(m_directionWidth))
                + QByteArrayLiteral("ID      R      COUNT    RATE/s    LAST s   ERRORS  LEN  PAYLOAD"),
            width);
        attroff(A_BOLD);

        const int firstLine = 3;
        const int lines = std::max(0, height - firstLine - 1);
        const int rows = static_cast<int>(m_view.rows.size());
        m_first = std::clamp(m_first, 0, std::max(0, rows - lines));
        for (int i = 0; i < lines && m_first + i < rows; ++i)
            drawRow(firstLine + i, m_view.rows.at(m_first + i), width);

        // What matters most first: the keys line is cut on a narrow terminal.
        QByteArray keys = lost ? QByteArrayLiteral("the line is lost (exit status 3)  ") : QByteArray();
        if (rows > lines && lines > 0)
            keys += "rows " + number(m_first + 1) + "-" + number(std::min(rows, m_first + lines)) + " of "
                + number(rows) + "  ";
        keys += QByteArrayLiteral("q quit  space pause  c clear  s sort: ") + sortName(m_sort)
            + "  h highlight: " + highlightName(m_highlight);
        put(height - 1, 0, keys, width);
        refresh();
    }

    void drawRow(int y, const TopTable::Row &row, int width)
    {
        char fixed[80];
        std::snprintf(fixed, sizeof fixed, "0x%-4x  %-1s %10s %9s %9s %8s %4s  ", row.id, row.rtr ? "R" : "",
            number(row.count).constData(), rate(row.rate).constData(), seconds(row.sinceLastMs).constData(),
            number(row.errors).constData(), row.hasPayload ? number(row.payload.size()).constData() : "-");
        QByteArray start;
        if (!m_directions.isEmpty())
            start
                = m_directions.value(row.direction, QByteArray::number(row.direction)).leftJustified(m_directionWidth);
        start += fixed;
        put(y, 0, start, width);
        int x = static_cast<int>(start.size());
        static const char digits[] = "0123456789abcdef";
        for (qsizetype i = 0; i < row.payload.size(); ++i) {
            if (x + 2 > width) {
                put(y, width - 1, QByteArrayLiteral(">"), 1);
                break;
            }
            const auto byte = static_cast<unsigned char>(row.payload.at(i));
            const char hex[2] = {digits[byte >> 4], digits[byte & 0xF]};
            const bool marked = row.highlighted(i, m_highlight, m_view.nowMs, m_view.timed);
            if (marked)
                attron(A_REVERSE);
            mvaddnstr(y, x, hex, 2);
            if (marked)
                attroff(A_REVERSE);
            x += 3;
        }
    }

    Shared &m_shared;
    QEventLoop m_loop;
    TopTable::View m_view;
    TopTable::Sort m_sort = TopTable::Sort::Identifier;
    TopTable::Highlight m_highlight = TopTable::Highlight::Last;
    bool m_paused = false;
    bool m_quit = false;
    int m_first = 0; // the first row shown
    QString m_state; // the source's, for the status line
    bool m_lost = false;
    QList<QByteArray> m_directions; // names, when the source has more than one direction
    int m_directionWidth = 0;
};

} // namespace

int top(const QStringList &arguments)
{
    Command command(QStringLiteral("top"),
        QStringLiteral("DEVICE|FILE [options] | A B [options] | --pty LINK DEVICE [options]"),
        QStringLiteral("A full-screen table of the SFM identifiers on a serial line, live: one row per "
                       "identifier with its count, rate (telegrams per second over the last 5 s), the "
                       "time since its last telegram, its errors (rejected telegrams whose header names "
                       "it) and its last payload, the bytes that changed highlighted.\n"
                       "Keys: q quits, space pauses the screen (the reading goes on), c clears, s changes "
                       "the sort (identifier, count, rate, recent), h the highlighting (bytes changed since "
                       "the last telegram, within the last 2 s, none), arrows and PgUp/PgDn scroll.\n"
                       "DEVICE is as for monitor: a serial device or tcp://HOST:PORT. A regular FILE is "
                       "a pcapng recording (as --record of monitor, send, simulate and tap writes it) or a "
                       "raw capture. A recording is replayed at its own pace: each packet is "
                       "shown when its recorded time comes, counted from the first packet's (--speed F: F "
                       "times as fast), rates and times since the last telegram are on the recorded "
                       "times, and each direction of each line is a direction of its own in the DIR "
                       "column (out, in). The status line says \"replaying FILE\", then \"end of FILE\"; "
                       "the table stays until q. A raw capture is read at once: it has no times, so rate "
                       "and time since the last telegram are not shown.\n"
                       "With two lines A B (a host and its device), or --pty LINK DEVICE, top is a tap as "
                       "rylutils tap is: every byte read from one side goes on to the other at once, unchanged, "
                       "and each direction is a direction of its own in the DIR column (A>B, B>A, or the "
                       "names of --names). --a-serial, --b-serial, --pty and --reconnect are as for tap.\n"
                       "Standard output and input must be a terminal (use monitor --stats for a pipe).\n"
                       "A damaged recording (cut off, a bad block) is replayed up to its last whole packet; "
                       "the status line then names the damage and its offset, and so does standard error "
                       "after q.\n"
                       "Exit status: 0 quit, 2 bad usage, no terminal, the device or file cannot be "
                       "opened, or a recording that cannot be read to its end, 3 the device (of a tap: a "
                       "side) was lost (after q)."));
    addSerialOptions(command.parser);
    addTapLinkOptions(command.parser);
    addMaximumFrameOption(command);
    command.parser.addOption(QCommandLineOption(QStringLiteral("reconnect"),
        QStringLiteral("When the device (of a tap: a side) goes away, wait for it and read on.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("speed"),
        QStringLiteral("Replay a recording F times as fast (0.5: half as fast; default 1)."), QStringLiteral("F")));
    command.parser.addPositionalArgument(QStringLiteral("DEVICE|FILE"),
        QStringLiteral("The serial device, tcp://HOST:PORT, a recording (pcapng) or a raw capture; of a tap, "
                       "A: the host's line."));
    command.parser.addPositionalArgument(
        QStringLiteral("B"), QStringLiteral("Of a tap: the device's line."), QStringLiteral("[B]"));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList positional = command.parser.positionalArguments();
    TopSettings settings;
    QString error;
    settings.tap = positional.size() == 2 || command.parser.isSet(QStringLiteral("pty"));
    if (positional.isEmpty())
        return usageError(command.name, QStringLiteral("missing the DEVICE or FILE"));
    if (positional.size() > 2)
        return usageError(command.name,
            QStringLiteral("top reads one DEVICE or FILE, or taps between two lines A B, not %1 of them")
                .arg(positional.size()));
    if (!settings.tap) {
        for (const char *option : {"a-serial", "b-serial", "names"}) {
            if (command.parser.isSet(QLatin1String(option)))
                return usageError(command.name,
                    QStringLiteral("--%1 is for a tap: top A B, or top --pty LINK DEVICE").arg(QLatin1String(option)));
        }
    }
    const QString name = positional.first();
    if (name == QLatin1String("-"))
        return usageError(command.name, QStringLiteral("top reads its keys from standard input; give a FILE"));

    const std::optional<qsizetype> maximumFrameSize = maximumFrameOption(command);
    if (!maximumFrameSize)
        return EXIT_USAGE;
    settings.maximumFrameSize = *maximumFrameSize;
    settings.reconnect = command.parser.isSet(QStringLiteral("reconnect"));
    if (!settings.tap) {
        const QString directory = directoryError(name);
        if (!directory.isEmpty()) {
            printError(directory);
            return EXIT_USAGE;
        }
    }
    const bool file = !settings.tap && !RylUtils::SerialLineName(name).isTcp() && QFileInfo(name).isFile();
    if (command.parser.isSet(QStringLiteral("speed"))) {
        const auto speed = parseSpeed(command.parser.value(QStringLiteral("speed")), &error);
        if (!speed)
            return usageError(command.name, error);
        settings.speed = *speed;
    }
    if (settings.tap) {
        if (command.parser.isSet(QStringLiteral("speed")))
            return usageError(command.name, QStringLiteral("--speed is for a recording; a tap is live"));
        if (!tapLinkSettings(command, &settings.tapLink, &error))
            return usageError(command.name, error);
    } else if (file) {
        settings.file = name;
        QFile head(name);
        if (!openInputFile(head, &error)) {
            printError(error);
            return EXIT_USAGE;
        }
        settings.recording = RylUtils::PcapngReader::isPcapng(head.peek(4));
        head.close();
        const QString what = settings.recording ? QStringLiteral("a recording") : QStringLiteral("a raw capture");
        for (const char *option : {"baud", "data-bits", "parity", "stop-bits", "flow", "reconnect"}) {
            if (command.parser.isSet(QLatin1String(option)))
                return usageError(command.name,
                    QStringLiteral("--%1 is for a line; %2 is a file, %3").arg(QLatin1String(option), name, what));
        }
        if (!settings.recording && command.parser.isSet(QStringLiteral("speed")))
            return usageError(command.name,
                QStringLiteral("--speed is for a recording; %1 is a raw capture, which has no times").arg(name));
    } else {
        if (command.parser.isSet(QStringLiteral("speed")))
            return usageError(command.name, QStringLiteral("--speed is for a recording; %1 is a line").arg(name));
        const auto line = lineSettings(name, command.parser, &error);
        if (!line)
            return usageError(command.name, error);
        settings.line = *line;
    }
    if (::isatty(STDOUT_FILENO) != 1) {
        printError(QStringLiteral("top needs a terminal on standard output; use monitor --stats for a pipe"));
        return EXIT_USAGE;
    }
    if (::isatty(STDIN_FILENO) != 1) {
        printError(QStringLiteral("top reads its keys from a terminal on standard input"));
        return EXIT_USAGE;
    }

    Shared shared;
    ReadingThread reading;
    const bool opened = reading.start(
        [&shared, &settings, file]() -> std::unique_ptr<Source> {
            if (settings.tap)
                return std::make_unique<TapSource>(shared, settings);
            if (settings.recording)
                return std::make_unique<RecordingSource>(shared, settings);
            if (file)
                return std::make_unique<FileSource>(shared, settings);
            return std::make_unique<LineSource>(shared, settings);
        },
        &error);
    if (!opened) {
        printError(error);
        return EXIT_USAGE;
    }
    Screen screen;
    Top topLoop(shared);
    return topLoop.run(screen);
}

} // namespace RylUtilsTools
