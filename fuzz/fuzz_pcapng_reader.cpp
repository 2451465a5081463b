// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// PcapngReader on arbitrary files.
//
// Input: the file.
//
// Oracles:
// - reading never crashes and always stops, with packets and then either the end or an error;
// - an error names an offset within the file, and the error text contains it;
// - a packet's interface is one that its section described, and a time that is not known is 0;
// - what the reader made of the packets, written again with PcapngWriter (one interface per
//   section and interface seen), reads back as the same packets (a time at or before the epoch
//   as unknown).

#include "fuzz_check.h"

#include <RylUtilsCore/pcapng.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>

namespace {

bool samePacket(const RylUtils::PcapngPacket &a, const RylUtils::PcapngPacket &b)
{
    return a.interfaceId == b.interfaceId && a.timeKnown == b.timeKnown && a.time == b.time
        && a.direction == b.direction && a.protocol == b.protocol && a.kind == b.kind && a.data == b.data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QBuffer buffer;
    buffer.setData(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    buffer.open(QIODevice::ReadOnly);
    RylUtils::PcapngReader reader(&buffer);
    QList<RylUtils::PcapngPacket> packets;
    RylUtils::PcapngPacket packet;
    while (reader.readPacket(packet)) {
        FUZZ_CHECK(packet.interfaceId >= 0 && packet.interfaceId < reader.interfaces().size(), "undefined interface");
        FUZZ_CHECK(packet.timeKnown || packet.time == 0, "unknown time that is not 0");
        packets.append(packet);
        FUZZ_CHECK(packets.size() <= qsizetype(size / 12), "more packets than blocks");
    }
    FUZZ_CHECK(!reader.readPacket(packet), "a packet after the end");
    if (reader.hasError()) {
        FUZZ_CHECK(reader.errorOffset() >= 0 && reader.errorOffset() <= qint64(size), "error offset outside the file");
        FUZZ_CHECK(reader.errorString() == QStringLiteral("not a pcapng file: empty")
                || reader.errorString().contains(QStringLiteral("offset %1").arg(reader.errorOffset())),
            "error text without its offset");
    }

    // Written again: one interface per (section, interface) in order of appearance.
    if (packets.isEmpty())
        return 0; // the writer writes nothing at all then
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    RylUtils::PcapngWriter writer(&out, QStringLiteral("fuzz"));
    QMap<QPair<int, int>, int> ids;
    QList<RylUtils::PcapngPacket> expected;
    for (RylUtils::PcapngPacket p : packets) {
        const QPair<int, int> key(p.section, p.interfaceId);
        if (!ids.contains(key))
            ids.insert(key, writer.addInterface({}));
        p.interfaceId = ids.value(key);
        p.section = 0;
        if (p.protocol == RylUtils::PcapngPacket::UnknownProtocol)
            p.protocol = RylUtils::PcapngPacket::Sfm; // the writer names one of the two dissectors
        if (p.time <= 0) { // not told apart from an unknown time in the file
            p.timeKnown = false;
            p.time = 0;
        }
        FUZZ_CHECK(writer.writePacket(p), "writing to a buffer failed");
        expected.append(p);
    }
    QBuffer in;
    in.setData(out.data());
    in.open(QIODevice::ReadOnly);
    RylUtils::PcapngReader again(&in);
    qsizetype i = 0;
    while (again.readPacket(packet)) {
        FUZZ_CHECK(i < expected.size() && samePacket(packet, expected[i]), "a packet read back differs");
        ++i;
    }
    FUZZ_CHECK(!again.hasError() && i == expected.size(), "the rewritten file does not read back");
    return 0;
}
