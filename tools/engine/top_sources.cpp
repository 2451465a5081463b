// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/top_sources.h"

#include "engine/pipeline.h"
#include "engine/recording_input.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <tuple>

namespace RylUtilsTools {

namespace {

constexpr int RECONNECT_INTERVAL_MS = 250;
constexpr qint64 FILE_READ_SIZE = 1 << 16;
constexpr int REPLAY_BATCH = 1024; // the most packets of a recording played in one go
constexpr quint8 LINE_DIRECTION = 0;
constexpr int FINAL_DRAIN_MS = 1000; // a tap's bytes that still wait for a side at the end may take so long

/**
 * The table as a sink of a source's pipeline: each value counted in the table's direction of its
 * stream, at the time that the source gives (the clock of the table), under the mutex.
 */
class TableSink : public TelegramSink
{
public:
    using Clock = std::function<qint64(const TelegramOrigin &)>;
    TableSink(TopShared &shared, quint8 direction, Clock clock)
        : m_shared(shared)
        , m_direction(direction)
        , m_clock(std::move(clock))
    {
    }
    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override
    {
        const qint64 timeMs = m_clock(origin);
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_shared.table.add(timeMs, m_direction, telegram);
    }

private:
    TopShared &m_shared;
    quint8 m_direction;
    Clock m_clock;
};

/** A live line, opened by SerialLine and read through a TelegramChannel, as monitor reads it. */
class LineSource : public TopSource
{
public:
    LineSource(TopShared &shared, const TopSettings &settings)
        : TopSource(shared)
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
        // The device of a reopen: the channel's stream goes on there.
        connect(m_line, &RylUtils::SerialLine::deviceChanged, this, [this](QIODevice *device) {
            if (device && m_channel && m_channel->isLineLost())
                m_channel->setDevice(device);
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
        connect(m_channel, &RylUtils::TelegramChannel::telegramReceived, this, [this](const RylUtils::Telegram &value) {
            const std::lock_guard<std::mutex> locker(m_shared.mutex);
            m_shared.table.add(monotonicMs(), LINE_DIRECTION, value);
        });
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

    // With --reconnect the channel ends the frame that the loss cut and waits for the device;
    // otherwise its stream ends here.
    void lost(const QString &reason)
    {
        if (!m_channel || m_channel->isLineLost())
            return;
        ++m_losses;
        if (m_settings.reconnect)
            m_channel->lineLost(reason);
        else
            m_channel->finish();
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
class FileSource : public TopSource
{
public:
    FileSource(TopShared &shared, const TopSettings &settings)
        : TopSource(shared)
        , m_file(settings.file)
        , m_table(shared, LINE_DIRECTION, [](const TelegramOrigin &) { return qint64(0); })
        , m_stream(m_pipeline, 0, RylUtils::PcapngPacket::Inbound, RylUtils::Telegram::Sfm, settings.maximumFrameSize)
    {
        m_pipeline.addSink(&m_table);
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
            m_stream.finish();
            if (m_file.error() != QFileDevice::NoError)
                m_shared.setState(QStringLiteral("cannot read %1: %2").arg(m_file.fileName(), m_file.errorString()));
            else
                m_shared.setState(QStringLiteral("read all of %1: %2, no times (a raw capture)")
                                      .arg(m_file.fileName(), QString::fromLatin1(counted(m_stream.position(), "byte"))));
            m_file.close();
            return;
        }
        m_stream.feed(chunk, 0);
        QTimer::singleShot(0, this, [this] { readMore(); });
    }

    QFile m_file;
    TelegramPipeline m_pipeline;
    TableSink m_table;
    StreamSource m_stream;
    bool m_stopped = false;
};

/**
 * A pcapng recording, replayed at its own pace: each packet goes to the table when its recorded
 * time comes, counted from the first packet's, --speed times as fast. The table's clock is the
 * recorded time (TopShared::nowMs()), so that rates and times since the last telegram are those of
 * the recording. Each stream (an interface's direction) is made into values by a stream of
 * its own, as scan cuts it, and is a direction of the table; a telegram is counted at the time of
 * the packet that completes it. The file is read one packet ahead, whatever its size.
 */
class RecordingSource : public TopSource
{
public:
    RecordingSource(TopShared &shared, const TopSettings &settings)
        : TopSource(shared)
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
        m_startMs = monotonicMs();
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
    // A stream of the recording, counted at the time of the packet being played (m_playMs).
    struct Stream
    {
        Stream(RecordingSource &source, quint8 direction)
            : table(source.m_shared, direction, [&source](const TelegramOrigin &) { return source.m_playMs; })
            , values(pipeline, 0, RylUtils::PcapngPacket::Inbound, RylUtils::Telegram::Sfm, source.m_maximumFrameSize)
        {
            pipeline.addSink(&table);
        }
        TelegramPipeline pipeline;
        TableSink table;
        StreamSource values;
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
                    m_startMs = monotonicMs();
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
            const qint64 waitMs = saturatingSub(dueMs, monotonicMs());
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
        if (it == m_streams.end())
            it = m_streams.emplace(key, std::make_unique<Stream>(*this, addDirection(packet))).first;
        m_playMs = timeMs;
        it->second->values.feed(packet.data, 0);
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

    void end()
    {
        m_playMs = m_lastMs;
        for (auto &[key, stream] : m_streams)
            stream->values.finish();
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
    std::map<std::tuple<int, int, int>, std::unique_ptr<Stream>> m_streams;
    qint64 m_playMs = 0; // the recorded time of the packet being played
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
 * direction is made into values by a stream of its own and is a direction of the table, named
 * as tap names it (A>B, B>A).
 */
class TapSource : public TopSource
{
public:
    TapSource(TopShared &shared, const TopSettings &settings)
        : TopSource(shared)
        , m_settings(settings)
    {
        // Each direction counted at the read that completed the value (the table's steady clock).
        const TableSink::Clock atRead = [](const TelegramOrigin &origin) { return origin.lastMonotonicNs / 1000000; };
        for (size_t i = 0; i < 2; ++i) {
            m_tables[i].emplace(shared, quint8(i), atRead);
            m_pipelines[i].addSink(&*m_tables[i]);
            m_streams[i].emplace(m_pipelines[i], int(i), RylUtils::PcapngPacket::Inbound, RylUtils::Telegram::Sfm,
                settings.maximumFrameSize);
        }
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        for (size_t i = 0; i < 2; ++i)
            m_shared.directionNames.append(
                ownCopy(QString::fromUtf8(settings.tapLink.names[i] + '>' + settings.tapLink.names[1 - i])));
    }

    bool open(QString *error) override
    {
        TapLink::Handlers handlers;
        handlers.read = [this](const TapRead &read) {
            m_streams[static_cast<size_t>(read.direction)]->feed(read.bytes, read.wallNs, read.monotonicNs);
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
    // The lost side's open frame was cut by the loss; with --reconnect its stream goes on.
    void lost(int side, const QString &reason)
    {
        ++m_losses;
        StreamSource &stream = *m_streams[static_cast<size_t>(side)];
        if (m_settings.tapLink.reconnect) {
            stream.cutByLoss();
            return; // the link's note says that it waits
        }
        stream.finish();
        m_link->stop();
        const QString what = QStringLiteral("lost %1: %2").arg(m_link->lineName(side), reason);
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_shared.state = ownCopy(what);
        m_shared.lost = true;
        m_shared.lostReason = ownCopy(what);
    }

    TopSettings m_settings;
    std::unique_ptr<TapLink> m_link;
    std::array<TelegramPipeline, 2> m_pipelines;
    std::array<std::optional<TableSink>, 2> m_tables;
    std::array<std::optional<StreamSource>, 2> m_streams;
    int m_losses = 0;
};

} // namespace

std::unique_ptr<TopSource> makeTopSource(TopShared &shared, const TopSettings &settings, bool file)
{
    if (settings.tap)
        return std::make_unique<TapSource>(shared, settings);
    if (settings.recording)
        return std::make_unique<RecordingSource>(shared, settings);
    if (file)
        return std::make_unique<FileSource>(shared, settings);
    return std::make_unique<LineSource>(shared, settings);
}

} // namespace RylUtilsTools
