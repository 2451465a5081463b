// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the tests of the tool's pcapng recordings and of replay: recordings of known packets,
// scan's output apart, tshark with the dissector, and the bytes a line carries.
#ifndef RYLUTILS_TESTS_RECORD_TEST_SUPPORT_H
#define RYLUTILS_TESTS_RECORD_TEST_SUPPORT_H

#include "pcapng_test_support.h"
#include "tmux_test_support.h"
#include "tool_test_support.h"
#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <QtCore/QBuffer>
#include <QtCore/QtEndian>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <algorithm>
#include <csignal>
#include <limits>
#include <vector>
#include <sys/ioctl.h>

namespace RecordTestSupport {

using PcapngTestSupport::allBytes;
using PcapngTestSupport::readRecording;
using PcapngTestSupport::sfm;
using RylUtils::PcapngPacket;
using Segment = RylUtils::TelegramSplitter::Segment;
using ToolTestSupport::PtyPair;
using ToolTestSupport::Run;
using ToolTestSupport::ToolProcess;
using ToolTestSupport::tool;
using ToolTestSupport::wallNs;
using ToolTestSupport::writeFile;

inline constexpr int TIMEOUT_MS = 20000; // for anything the tool should do at once; CI may be slow
inline constexpr qint64 START_NS = 1767225600123456789; // 2026-01-01T00:00:00.123456789Z

// One direction of a line: its bytes, cut into packets as a recorder cuts them.
struct Stream
{
    PcapngPacket::Direction direction = PcapngPacket::Inbound;
    QByteArray bytes;
};

// A recording of one line: its streams' segments, one packet each, interleaved, 1.5 ms apart
// (times unknown when @p timesKnown is false).
inline QList<PcapngPacket> packetsOf(const QList<Stream> &streams, PcapngPacket::Protocol protocol, bool timesKnown = true)
{
    QList<QList<PcapngPacket>> lists;
    for (const Stream &stream : streams)
        lists.append(PcapngTestSupport::cutIntoPackets(stream.bytes, stream.direction, protocol));
    QList<PcapngPacket> all;
    qint64 time = START_NS;
    for (qsizetype round = 0;; ++round) {
        bool any = false;
        for (const QList<PcapngPacket> &list : lists) {
            if (round < list.size()) {
                PcapngPacket packet = list[round];
                packet.timeKnown = timesKnown;
                packet.time = timesKnown ? time : 0;
                time += 1500123;
                all.append(packet);
                any = true;
            }
        }
        if (!any)
            break;
    }
    return all;
}

// SFM both ways: good telegrams, every error the decoder reports on a segment, noise, an
// interrupted, a too-long and an unfinished frame, 255-byte payloads.
inline QList<PcapngPacket> sfmRecording()
{
    Stream in;
    in.bytes = PcapngTestSupport::sfmStreamWithEveryFault();
    Stream out;
    out.direction = PcapngPacket::Outbound;
    out.bytes = sfm(0x123, true, {}) + QByteArray::fromHex("ff") + sfm(0x300, false, allBytes(255).sliced(1))
        + sfm(0x0, false, "A");
    return packetsOf({in, out}, PcapngPacket::Sfm);
}

// ESC both ways: long and empty payloads, a wrong check byte, noise.
inline QList<PcapngPacket> escRecording()
{
    Stream out;
    out.direction = PcapngPacket::Outbound;
    out.bytes = PcapngTestSupport::escOutboundStream();
    Stream in;
    in.bytes = PcapngTestSupport::escInboundStream();
    return packetsOf({out, in}, PcapngPacket::Esc);
}

// A recording with an interface for each line the packets name (/dev/ttyUSB0, 1, ...).
inline bool writeRecording(const QString &path, const QList<PcapngPacket> &packets, const QString &description = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    RylUtils::PcapngWriter writer(&file, QStringLiteral("tst_rylutils_record"));
    int lines = 1;
    for (const PcapngPacket &packet : packets)
        lines = std::max(lines, packet.interfaceId + 1);
    for (int line = 0; line < lines; ++line)
        (void)writer.addInterface({QStringLiteral("/dev/ttyUSB%1").arg(line), description, 252}); // see below
    for (const PcapngPacket &packet : packets)
        (void)writer.writePacket(packet); // the writer's error sticks: hasError() tells
    return !writer.hasError();
}

inline QByteArray joined(const QList<PcapngPacket> &packets, PcapngPacket::Direction direction)
{
    QByteArray bytes;
    for (const PcapngPacket &packet : packets) {
        if (packet.direction == direction)
            bytes += packet.data;
    }
    return bytes;
}

// Runs a program to its end (tshark on a long recording takes its time).
inline Run run(const QString &program, const QStringList &arguments)
{
    return ToolTestSupport::run(program, arguments, QByteArray(), 120000);
}

// What scan printed: the lines before the summary, and the summary.
struct ScanOutput
{
    QByteArrayList lines;
    QByteArrayList summary;
};

inline ScanOutput splitScan(const QByteArray &out)
{
    ScanOutput output;
    QByteArrayList lines = out.split('\n');
    lines.removeAll(QByteArray());
    const auto summaryStart = std::find_if(lines.cbegin(), lines.cend(),
        [](const QByteArray &line) { return line.startsWith("summary") || line.contains("\"type\":\"summary\""); });
    output.lines = QByteArrayList(lines.cbegin(), summaryStart);
    output.summary = QByteArrayList(summaryStart, lines.cend());
    return output;
}

// Whether @p all is @p a and @p b interleaved, each in its own order.
inline bool isInterleaving(const QByteArrayList &all, const QByteArrayList &a, const QByteArrayList &b)
{
    if (all.size() != a.size() + b.size())
        return false;
    // reachable[i][j]: the first i + j lines of all are the first i of a and the first j of b.
    std::vector<std::vector<char>> reachable(size_t(a.size()) + 1, std::vector<char>(size_t(b.size()) + 1, 0));
    for (qsizetype i = 0; i <= a.size(); ++i) {
        for (qsizetype j = 0; j <= b.size(); ++j) {
            reachable[size_t(i)][size_t(j)] = (i == 0 && j == 0)
                || (i > 0 && reachable[size_t(i - 1)][size_t(j)] && a[i - 1] == all[i + j - 1])
                || (j > 0 && reachable[size_t(i)][size_t(j - 1)] && b[j - 1] == all[i + j - 1]);
        }
    }
    return reachable[size_t(a.size())][size_t(b.size())];
}

// What summaries of scan say together, as one summary of all of them would say it: the counts
// added (JSON: the numbers, also those in objects such as "errors"; text: the first line's
// figures and the "N x TEXT" lines), and the per-identifier entries (JSON "ids", text "id=") one
// after the other. Written one count a line, so that a difference shows where it is.
inline QByteArray summaryCounts(const QList<QByteArrayList> &summaries)
{
    QMap<QByteArray, qint64> counts;
    QByteArrayList ids;
    static const QRegularExpression plural(QStringLiteral("\\d+ (byte|telegram|range)s?\\b"));
    static const QRegularExpression figure(QStringLiteral("\\d+"));
    for (const QByteArrayList &summary : summaries) {
        if (summary.isEmpty())
            return "<no summary>";
        const QJsonObject object = QJsonDocument::fromJson(summary.constFirst()).object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QByteArray key = it.key().toUtf8();
            if (it->isDouble())
                counts[key] += it->toInteger();
            else if (it->isString())
                counts[key + '=' + it->toString().toUtf8()] = 1;
            for (const QJsonValue &entry : it->toArray())
                ids += QJsonDocument(entry.toObject()).toJson(QJsonDocument::Compact);
            if (it->isObject()) {
                counts[key] = 0; // there, also when empty
                const QJsonObject inner = it->toObject();
                for (auto entry = inner.begin(); entry != inner.end(); ++entry)
                    counts[key + '.' + entry.key().toUtf8()] += entry->toInteger();
            }
        }
        if (!object.isEmpty())
            continue;
        QString first = QString::fromUtf8(summary.constFirst());
        qsizetype n = 0;
        for (const QRegularExpressionMatch &match : figure.globalMatch(first))
            counts["figure " + QByteArray::number(n++)] += match.captured().toLongLong();
        counts[first.replace(plural, QStringLiteral("N \\1")).replace(figure, QStringLiteral("N")).toUtf8()] = 1;
        for (const QByteArray &line : summary.mid(1)) {
            if (line.startsWith("  id="))
                ids += line;
            else if (const qsizetype x = line.indexOf(" x "); x > 0)
                counts[line.mid(x + 3)] += line.left(x).trimmed().toLongLong();
            else
                counts[line] = 1;
        }
    }
    QByteArray text;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        text += it.key() + ": " + QByteArray::number(it.value()) + '\n';
    return text + ids.join('\n');
}

inline QByteArrayList segmentLines(const QByteArray &out)
{
    QByteArrayList lines;
    for (const QByteArray &line : out.split('\n')) {
        if (line.contains("  telegram   ") || line.contains("  error      ") || line.contains("  discarded  "))
            lines.append(line);
    }
    return lines;
}

// Little-endian pcapng built by hand, for what PcapngWriter does not write: an interface's
// if_tsoffset. Each interface is SFM (link type 252), ns resolution, shifted by its offset (s).
inline QByteArray le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}
inline QByteArray pcapngBlock(quint32 type, const QByteArray &body)
{
    const auto length = static_cast<quint32>(body.size() + 12);
    return le32(type) + le32(length) + body + le32(length);
}
inline QByteArray shiftedRecording(const QList<qint64> &offsetsSeconds, const QByteArray &telegram)
{
    QByteArray file = pcapngBlock(0x0A0D0D0A, le32(0x1A2B3C4D) + QByteArray("\x01\x00\x00\x00", 4)
                                                  + QByteArray(8, '\xff')); // version 1.0, length unknown
    for (const qint64 offset : offsetsSeconds) {
        char value[8];
        qToLittleEndian(offset, value);
        file += pcapngBlock(1,
            QByteArray("\xfc\x00\x00\x00", 4) + le32(0) // link type 252, snap length
                + QByteArray("\x09\x00\x01\x00\x09\x00\x00\x00", 8) // if_tsresol: 10^-9
                + QByteArray("\x0e\x00\x08\x00", 4) + QByteArray(value, 8) // if_tsoffset
                + QByteArray(4, '\0'));
    }
    // Exported-PDU tags: dissector rylutils.sfm, inbound, a telegram; then the bytes.
    QByteArray data = QByteArray("\x00\x0c\x00\x0c", 4) + "rylutils.sfm" + QByteArray("\x00\x23\x00\x04", 4)
        + QByteArray("\x00\x00\x00\x01", 4) + QByteArray("\x00\x20\x00\x04", 4) + QByteArray(4, '\0')
        + QByteArray(4, '\0') + telegram;
    const QByteArray padded = data + QByteArray((4 - data.size() % 4) % 4, '\0');
    for (int interfaceId = 0; interfaceId < offsetsSeconds.size(); ++interfaceId)
        file += pcapngBlock(6,
            le32(quint32(interfaceId)) + le32(0) + le32(1) + le32(quint32(data.size())) + le32(quint32(data.size()))
                + padded);
    return file;
}

// SFM telegrams 1 ms apart, inbound, each a packet of its own: @p count of them.
inline QList<PcapngPacket> telegramsApart(int count)
{
    QList<PcapngPacket> packets;
    for (int i = 0; i < count; ++i) {
        PcapngPacket packet;
        packet.direction = PcapngPacket::Inbound;
        packet.timeKnown = true;
        packet.time = START_NS + i * 1000000LL;
        packet.data = sfm(quint32(i), false, "t");
        packets.append(packet);
    }
    return packets;
}

} // namespace RecordTestSupport

#endif // RYLUTILS_TESTS_RECORD_TEST_SUPPORT_H
