// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils scan of a pcapng recording: each stream (a line's direction) cut into telegrams as a
// raw capture is, with the recorded times.
#include "recording.h"
#include "report.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QIODevice>

#include <deque>
#include <map>
#include <memory>
#include <tuple>

namespace RylUtilsTools {

namespace {

using RylUtils::PcapngPacket;
using RylUtils::TelegramSplitter;

// One direction of one line: its splitter, and where each of its packets starts, with its time,
// for the packets whose bytes have not all been reported yet.
struct Stream
{
    explicit Stream(qsizetype maximumFrameSize)
        : splitter(maximumFrameSize)
    {
    }
    struct Start
    {
        qint64 offset;
        qint64 timeMs; // -1: unknown
    };
    TelegramSplitter splitter;
    std::deque<Start> starts;
    QByteArray direction;

    // The time of the packet that holds the byte at @p offset; drops the packets before it.
    qint64 timeAt(qint64 offset)
    {
        while (starts.size() > 1 && starts[1].offset <= offset)
            starts.pop_front();
        return starts.empty() ? -1 : starts.front().timeMs;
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

// Floor division: times before 1970 stay in order.
qint64 toMs(qint64 ns)
{
    return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000);
}

} // namespace

int scanRecording(QIODevice &device, const QString &name, ReportOptions options, bool escGiven)
{
    RylUtils::PcapngReader reader(&device);
    Output out;
    std::unique_ptr<Reporter> reporter;
    std::map<std::tuple<int, int, int>, Stream> streams;
    std::vector<Stream *> order; // in the order of their first packets, for the end
    qint64 bytes = 0;
    auto report = [&reporter](Stream &stream, const QList<TelegramSplitter::Segment> &segments) {
        for (const TelegramSplitter::Segment &segment : segments) {
            reporter->setTime(stream.timeAt(segment.offset));
            reporter->segment(segment);
        }
    };
    PcapngPacket packet;
    qint64 otherPackets = 0;
    while (reader.readPacket(packet)) {
        if (packet.protocol == PcapngPacket::UnknownProtocol) {
            ++otherPackets;
            continue;
        }
        if (!reporter) {
            // The first of our packets says whether the line carries SFM or ESC.
            if (!escGiven)
                options.esc = packet.protocol == PcapngPacket::Esc;
            reporter = std::make_unique<Reporter>(out, options);
        }
        const auto key = std::make_tuple(packet.section, packet.interfaceId, int(packet.direction));
        auto it = streams.find(key);
        if (it == streams.end()) {
            it = streams.emplace(key, Stream(options.maximumFrameSize)).first;
            it->second.direction = directionName(packet.direction);
            order.push_back(&it->second);
        }
        Stream &stream = it->second;
        stream.starts.push_back({stream.splitter.position(), packet.timeKnown ? toMs(packet.time) : -1});
        reporter->setDirection(stream.direction);
        report(stream, stream.splitter.feed(packet.data));
        bytes += packet.data.size();
        reporter->readDone();
        if (out.failed())
            return EXIT_USAGE;
    }
    if (!reporter)
        reporter = std::make_unique<Reporter>(out, options);
    QString incomplete;
    if (reader.hasError()) {
        out.flush(); // what was read so far comes first
        printError(QStringLiteral("cannot read the recording %1: %2").arg(name, reader.errorString()));
        incomplete = reader.errorString();
    }
    for (Stream *stream : order) {
        reporter->setDirection(stream->direction);
        report(*stream, stream->splitter.finish());
    }
    reporter->setDirection({});
    reporter->summary(bytes, incomplete);
    if (otherPackets > 0)
        printError(QStringLiteral("%1: %2 packets that are no serial telegrams of this tool were skipped")
                       .arg(name)
                       .arg(otherPackets));
    if (!incomplete.isEmpty() || out.failed())
        return EXIT_USAGE;
    return reporter->anyFailed() ? EXIT_DECODE_FAILED : EXIT_OK;
}

} // namespace RylUtilsTools
