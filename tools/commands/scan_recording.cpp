// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils scan of a pcapng recording: each stream (a line's direction) cut into telegrams as a
// raw capture is and decoded with the protocol its packets carry (SFM or ESC), with the recorded
// times; with --interval also each stream's load over them.
#include "present/json_writer.h"
#include "engine/line_load.h"
#include "engine/recording.h"
#include "engine/recording_input.h"
#include "present/report.h"
#include "process/tool_time.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QIODevice>
#include <QtCore/QJsonArray>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace RylUtilsTools {

namespace {

using RylUtils::PcapngPacket;
using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

// One direction of one line: its splitter, whether it is decoded as ESC, where each of its
// packets starts (with its time) for the packets whose bytes have not all been reported yet, and
// with --interval its load.
struct Stream
{
    explicit Stream(qsizetype maximumFrameSize)
        : splitter(maximumFrameSize)
    {
    }
    struct Start
    {
        qint64 offset;
        qint64 timeMs; // NO_TIME: unknown
    };
    TelegramSplitter splitter;
    bool esc = false;
    std::deque<Start> starts;
    QByteArray direction;
    QString line; // the interface's name (--interval)
    std::unique_ptr<LineLoad> load; // null without --interval

    // The time of the packet that holds the byte at @p offset; drops the packets before it.
    qint64 timeAt(qint64 offset)
    {
        while (starts.size() > 1 && starts[1].offset <= offset)
            starts.pop_front();
        return starts.empty() ? NO_TIME : starts.front().timeMs;
    }

    // Counts a segment the reporter took (@p failed: whether it counted it as failed) in the
    // load, at @p nowMs, the time of the packet that completed it.
    void countLoad(const Segment &segment, bool failed, qint64 nowMs)
    {
        if (segment.kind != Segment::Telegram) {
            load->addDiscarded(nowMs, segment.size);
            return;
        }
        std::optional<unsigned int> id;
        if (!esc && !failed) {
            if (const RylUtils::SfmDecodeResult decoded = RylUtils::decodeSfmTelegram(segment.telegram); decoded.ok())
                id = decoded.message().id();
        }
        load->addTelegram(nowMs, id, segment.size, failed);
    }
};

QByteArray directionName(PcapngPacket::Direction direction)
{
    switch (direction) {
    case PcapngPacket::Inbound: return QByteArrayLiteral("in");
    case PcapngPacket::Outbound: return QByteArrayLiteral("out");
    case PcapngPacket::UnknownDirection: break;
    }
    return QByteArrayLiteral("unknown");
}

// The bytes per second of the line an interface describes ("9600 8N1"); 0 when it names no speed.
double capacityOf(const QString &description)
{
    const auto settings = RylUtils::SerialSettings::fromString(description);
    return settings ? LineLoad::capacityOf(settings->baudRate(), settings->bitsPerCharacter()) : 0.0;
}

// The "interval" line of a stream in @p direction.
void reportInterval(Reporter &reporter, const QByteArray &direction, const LineLoad::Interval &interval)
{
    Output &out = reporter.output();
    reporter.setTime(interval.endMs);
    if (reporter.options().json) {
        JsonObjectWriter object(out.buffer(), 256);
        LineLoad::appendJson(object, interval, direction);
        reporter.appendOwnTime(object);
        object.ascii("type", "interval").closeLine();
    } else {
        Appender line(out.buffer(), 224);
        reporter.beginOwnLine(line, interval.endOffset, "interval   ");
        line.literal("direction=").bytes(direction).byte(' ');
        LineLoad::appendText(line, interval);
        line.byte('\n');
    }
    out.lineDone();
}

// Each stream's load, its line and direction named, into the summary.
void addLoadSummary(Reporter &reporter, const std::vector<Stream *> &streams)
{
    QByteArray text;
    QJsonArray loads;
    for (const Stream *stream : streams) {
        const LineLoad::Summary summary = stream->load->summary();
        text += "  direction=" + stream->direction + " line=" + stream->line.toUtf8() + '\n';
        for (const QByteArray &line : LineLoad::summaryText(summary).split('\n')) {
            if (!line.isEmpty())
                text += "  " + line + '\n';
        }
        QJsonObject entry = LineLoad::summaryJson(summary);
        entry.insert(QStringLiteral("direction"), QString::fromLatin1(stream->direction));
        entry.insert(QStringLiteral("line"), stream->line);
        loads.append(entry);
    }
    QJsonObject members;
    members.insert(QStringLiteral("loads"), loads);
    reporter.addToSummary(text, members);
}

} // namespace

int scanRecording(QIODevice &device, const QString &name, const ReportOptions &options, bool escGiven,
    qint64 intervalMs, const std::function<QString()> &stopReason)
{
    RylUtils::PcapngReader reader(&device);
    Output out;
    Reporter reporter(out, options);
    // A stream is one direction of one line (section, interface, direction), and also of one
    // protocol: a recording joined from two (mergecap) may hold an SFM and an ESC line under one
    // interface, when both name the same device.
    std::map<std::tuple<int, int, int, int>, Stream> streams;
    std::vector<Stream *> order; // in the order of their first packets, for the end
    qint64 bytes = 0;
    qint64 startMs = NO_TIME; // the first recorded time: where every stream's intervals start
    qint64 untimed = 0; // packets without a time, left out of the intervals
    qint64 escTelegrams = 0; // in the streams decoded as ESC, for the note on --id and --stats
    // Reports @p segments of @p stream, which the packet at @p nowMs completed (NO_TIME: its time is
    // unknown, or the recording ended: not counted in the load).
    auto report = [&](Stream &stream, const QList<Segment> &segments, qint64 nowMs) {
        reporter.setDirection(stream.direction);
        reporter.setEsc(stream.esc);
        for (const Segment &segment : segments) {
            reporter.setTime(stream.timeAt(segment.offset));
            const qint64 failedBefore = reporter.counts().failed;
            reporter.segment(segment);
            if (stream.esc && segment.isTelegram())
                ++escTelegrams;
            if (stream.load && nowMs != NO_TIME)
                stream.countLoad(segment, reporter.counts().failed > failedBefore, nowMs);
        }
    };
    PcapngPacket packet;
    qint64 otherPackets = 0;
    QString stopped; // why the scan ended early, when a signal ended it
    while (reader.readPacket(packet)) {
        if (packet.protocol == PcapngPacket::UnknownProtocol) {
            ++otherPackets;
            continue;
        }
        const qint64 timeMs = packet.timeKnown ? floorNsToMs(packet.time) : NO_TIME;
        const auto key
            = std::make_tuple(packet.section, packet.interfaceId, int(packet.direction), int(packet.protocol));
        auto it = streams.find(key);
        if (it == streams.end()) {
            it = streams.emplace(key, Stream(options.maximumFrameSize)).first;
            Stream &stream = it->second;
            // The protocol its packets carry, unless --esc decodes everything as ESC.
            stream.esc = escGiven || packet.protocol == PcapngPacket::Esc;
            stream.direction = directionName(packet.direction);
            if (intervalMs > 0) {
                const QList<RylUtils::PcapngInterface> interfaces = reader.interfaces();
                const RylUtils::PcapngInterface line = packet.interfaceId < interfaces.size()
                    ? interfaces.at(packet.interfaceId)
                    : RylUtils::PcapngInterface();
                stream.line = line.name;
                auto intervalDone = [&reporter, &direction = stream.direction](const LineLoad::Interval &interval) {
                    reportInterval(reporter, direction, interval);
                };
                stream.load = std::make_unique<LineLoad>(intervalMs, capacityOf(line.description), intervalDone);
            }
            order.push_back(&stream);
        }
        Stream &stream = it->second;
        if (stream.load) {
            if (timeMs == NO_TIME) {
                ++untimed;
            } else {
                if (startMs == NO_TIME)
                    startMs = timeMs;
                // Every stream's intervals that this packet's time ends come first, in file order.
                for (Stream *other : order) {
                    other->load->start(startMs);
                    other->load->advanceTo(timeMs);
                }
                stream.load->addBytes(timeMs, packet.data.size());
            }
        }
        stream.starts.push_back({stream.splitter.position(), timeMs});
        report(stream, stream.splitter.feed(packet.data), timeMs);
        bytes += packet.data.size();
        reporter.readDone();
        if (out.failed())
            break; // nobody reads the rest: the summary says how far it came
        if (stopReason && !(stopped = stopReason()).isEmpty())
            break;
    }
    QString incomplete;
    if (!out.failed() && stopReason && stopped.isEmpty())
        stopped = stopReason(); // a signal that ended the wait for input
    if (out.failed()) {
        incomplete = QStringLiteral("standard output failed after %1 bytes").arg(bytes);
    } else if (!stopped.isEmpty()) {
        incomplete = stopped;
    } else if (reader.hasError()) {
        out.flush(); // what was read so far comes first
        printError(damagedRecordingError(name, reader));
        incomplete = reader.errorString();
    }
    // What the streams still hold ends with the recording: with --interval it counts in the
    // unfinished last interval, which the summary leaves out.
    for (Stream *stream : order)
        report(*stream, stream->splitter.finish(), NO_TIME);
    reporter.setDirection({});
    if (intervalMs > 0)
        addLoadSummary(reporter, order);
    out.beginSummary();
    reporter.summary(bytes, incomplete);
    out.endSummary();
    if (otherPackets > 0)
        printError(otherPackets == 1
                ? QStringLiteral("%1: 1 packet that is no serial telegram of this tool was skipped").arg(name)
                : QStringLiteral("%1: %2 packets that are no serial telegrams of this tool were skipped")
                      .arg(name)
                      .arg(otherPackets));
    const QString escCount = QString::fromLatin1(counted(escTelegrams, "ESC telegram"));
    const bool oneEsc = escTelegrams == 1;
    if (escTelegrams > 0 && !options.idFilters.isEmpty())
        printError(QStringLiteral("%1: --id shows SFM identifiers only: the %2, which %3 none, %4 counted in the "
                                  "summary but not shown")
                       .arg(name, escCount, oneEsc ? QStringLiteral("carries") : QStringLiteral("carry"),
                           oneEsc ? QStringLiteral("is") : QStringLiteral("are")));
    if (escTelegrams > 0 && options.stats)
        printError(QStringLiteral("%1: --stats counts per SFM identifier: the %2, which %3 none, %4 not in those "
                                  "counts")
                       .arg(name, escCount, oneEsc ? QStringLiteral("carries") : QStringLiteral("carry"),
                           oneEsc ? QStringLiteral("is") : QStringLiteral("are")));
    if (untimed > 0)
        printError(QStringLiteral("%1: %2 without a recorded time %3 left out of the intervals")
                       .arg(name, QString::fromLatin1(counted(untimed, "packet")),
                           untimed == 1 ? QStringLiteral("is") : QStringLiteral("are")));
    // A stop signal ends the scan as the end of the input would; a damaged recording is an input
    // that cannot be read, and so is an output that failed (unless its reader ended with the run).
    if ((!incomplete.isEmpty() && stopped.isEmpty() && !out.failed()) || Output::writeFailed())
        return EXIT_USAGE;
    return reporter.anyFailed() ? EXIT_DECODE_FAILED : EXIT_OK;
}

} // namespace RylUtilsTools
