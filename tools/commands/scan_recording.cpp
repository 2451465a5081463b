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
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

namespace RylUtilsTools {

namespace {

using RylUtils::PcapngPacket;
using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

// One direction of one line: its stream of values, decoded with the protocol of its packets (or
// as ESC), each reported with the time of the packet that brought its first byte and, with
// --interval, counted in its load at the time of the packet that completed it.
struct Stream : TelegramSink
{
    // The read time of the bytes of a packet recorded without a time: no time of the clock's range,
    // which the recorded times may take all of.
    static constexpr qint64 UNKNOWN_NS = std::numeric_limits<qint64>::min();

    Stream(Reporter &to, bool asEsc, qsizetype maximumFrameSize)
        : reporter(to)
        , esc(asEsc)
    {
        pipeline.addSink(this);
        source.emplace(pipeline, 0, PcapngPacket::Inbound, asEsc ? RylUtils::Telegram::Esc : RylUtils::Telegram::Sfm,
            maximumFrameSize);
    }

    // The bytes of one packet, recorded at @p timeNs (NO_TIME: unknown, not counted in the load).
    // A packet that the recorder wrote as an unfinished frame ended the recorder's stream: when
    // more follows, the frame was cut by a lost line, and is not joined with what comes after.
    void feed(const PcapngPacket &packet, qint64 timeMs)
    {
        nowMs = timeMs;
        if (cutPending)
            source->cutByLoss();
        cutPending = packet.kind == Segment::Incomplete;
        source->feed(packet.data, packet.timeKnown ? packet.time : UNKNOWN_NS);
    }

    // The end of the recording: what the stream holds, not counted in the load.
    void finish()
    {
        nowMs = NO_TIME;
        source->finish();
    }

    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override
    {
        reporter.setDirection(direction);
        reporter.setTime(telegram.firstReadTime() != UNKNOWN_NS ? floorNsToMs(telegram.firstReadTime()) : NO_TIME);
        reporter.telegram(telegram, id);
        if (esc && telegram.isTelegram())
            ++escTelegrams;
        if (load && nowMs != NO_TIME) {
            TelegramOrigin completed = origin;
            completed.lastMonotonicNs = nowMs * 1000000;
            load->take(telegram, completed);
        }
    }

    Reporter &reporter;
    int id = 0; // the stream's number, in the order of the streams' first packets
    bool esc = false;
    QByteArray direction;
    QString line; // the interface's name (--interval)
    std::unique_ptr<LineLoad> load; // null without --interval
    qint64 escTelegrams = 0;
    TelegramPipeline pipeline;
    std::optional<StreamSource> source;
    qint64 nowMs = NO_TIME; // the time of the packet being fed
    bool cutPending = false;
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
    std::map<std::tuple<int, int, int, int>, std::unique_ptr<Stream>> streams;
    std::vector<Stream *> order; // in the order of their first packets, for the end
    qint64 bytes = 0;
    qint64 startMs = NO_TIME; // the first recorded time: where every stream's intervals start
    qint64 untimed = 0; // packets without a time, left out of the intervals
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
            // The protocol its packets carry, unless --esc decodes everything as ESC.
            it = streams
                     .emplace(key,
                         std::make_unique<Stream>(
                             reporter, escGiven || packet.protocol == PcapngPacket::Esc, options.maximumFrameSize))
                     .first;
            Stream &stream = *it->second;
            stream.id = int(order.size());
            stream.direction = directionName(packet.direction);
            if (intervalMs > 0) {
                const QList<RylUtils::PcapngInterface> interfaces = reader.interfaces();
                const RylUtils::PcapngInterface line = packet.interfaceId < interfaces.size()
                    ? interfaces.at(packet.interfaceId)
                    : RylUtils::PcapngInterface();
                stream.line = line.name;
                auto intervalDone = [&reporter, &direction = stream.direction](const LineLoad::Interval &interval) {
                    reporter.interval(interval, interval.endMs, direction);
                };
                stream.load = std::make_unique<LineLoad>(intervalMs, capacityOf(line.description), intervalDone);
            }
            order.push_back(&stream);
        }
        Stream &stream = *it->second;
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
        stream.feed(packet, timeMs);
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
    qint64 escTelegrams = 0; // in the streams decoded as ESC, for the note on --id and --stats
    for (Stream *stream : order) {
        stream->finish();
        escTelegrams += stream->escTelegrams;
    }
    reporter.finish();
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
