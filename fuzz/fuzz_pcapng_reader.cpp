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
// - a packet's time is within [PcapngPacket::MinimumTime, MaximumTime];
// - a packet's data lie within its block: they are bytes of the file, and the packets' data
//   together with the smallest block around each (16 bytes) take no more than the file;
// - the reader's memory stays within a small multiple of the file (one block, the interfaces);
// - the same file through a sequential device that trickles (a socket, a pipe) gives the same
//   packets and error;
// - what the reader made of the packets, written again with PcapngWriter (one interface per
//   section and interface seen), reads back as the same packets (a time at or before the epoch
//   as unknown).
//
// The reader reads into one packet whose buffer it reuses, as the tool does, and the oracles
// look at copies: a packet kept by the harness would share that buffer and send the reader
// down its copying path only.
//
// Mutations: the reader stops at the first block whose trailing length differs from its length,
// so a mutated length field hides everything behind it. Half of the mutations are therefore
// followed by a repair that gives each block (as far as the lengths chain up) the trailing length
// its header names: mutated lengths reach the block parsers, such as a 12-byte Simple Packet
// Block after a packet.

#include "fuzz_check.h"
#include "pcapng_test_support.h"

#include <RylUtilsCore/pcapng.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QtEndian>

#include <cstring>

// libFuzzer's mutation, and the target's own around it; weak, for the replay driver has neither.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize) __attribute__((weak));
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed);

namespace {

bool samePacket(const RylUtils::PcapngPacket &a, const RylUtils::PcapngPacket &b)
{
    return a.interfaceId == b.interfaceId && a.timeKnown == b.timeKnown && a.time == b.time
        && a.direction == b.direction && a.protocol == b.protocol && a.kind == b.kind && a.data == b.data;
}

// The packet with data of its own, leaving the reader's buffer unshared.
RylUtils::PcapngPacket copyOf(const RylUtils::PcapngPacket &packet)
{
    RylUtils::PcapngPacket copy = packet;
    copy.data = QByteArray(packet.data.constData(), packet.data.size());
    return copy;
}

struct Reading
{
    QList<RylUtils::PcapngPacket> packets;
    QString error;
    qint64 errorOffset = -1;
};

Reading readAll(QIODevice &device, QByteArrayView file, bool sequential)
{
    const auto size = static_cast<qint64>(file.size());
    RylUtils::PcapngReader reader(&device);
    Reading reading;
    RylUtils::PcapngPacket packet;
    qint64 taken = 0;
    // One block, the interfaces' essentials (at least 20 bytes of file each) and their texts; a
    // block from a pipe grows in steps of up to 1 MiB.
    const qint64 memoryBound = 16 * size + 64 * 1024 + (sequential ? 1024 * 1024 : 0);
    while (reader.readPacket(packet)) {
        FUZZ_CHECK(packet.interfaceId >= 0 && packet.interfaceId < reader.interfaces().size(), "undefined interface");
        FUZZ_CHECK(packet.timeKnown || packet.time == 0, "unknown time that is not 0");
        FUZZ_CHECK(
            packet.time >= RylUtils::PcapngPacket::MinimumTime && packet.time <= RylUtils::PcapngPacket::MaximumTime,
            "time outside the documented range");
        taken += packet.data.size() + 16;
        FUZZ_CHECK(taken <= size, "packets larger than their blocks");
        FUZZ_CHECK(packet.data.isEmpty() || file.indexOf(packet.data) >= 0, "packet data that are not in the file");
        FUZZ_CHECK(reader.memoryUsed() <= memoryBound, "the reader's memory grows beyond the file");
        reading.packets.append(copyOf(packet));
    }
    FUZZ_CHECK(reader.memoryUsed() <= memoryBound, "the reader's memory grows beyond the file");
    FUZZ_CHECK(!reader.readPacket(packet), "a packet after the end");
    reading.error = reader.errorString();
    reading.errorOffset = reader.errorOffset();
    if (reader.hasError()) {
        FUZZ_CHECK(reader.errorOffset() >= 0 && reader.errorOffset() <= size, "error offset outside the file");
        FUZZ_CHECK(reader.errorString() == QStringLiteral("not a pcapng file: empty")
                || reader.errorString().contains(QStringLiteral("offset %1").arg(reader.errorOffset())),
            "error text without its offset");
    }
    return reading;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize, unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (seed % 2 == 0)
        return size;
    // The blocks as their lengths chain them, in the byte order of the last section header.
    bool big = false;
    size_t at = 0;
    while (at + 12 <= size) {
        if (qFromLittleEndian<quint32>(data + at) == 0x0A0D0D0A && at + 12 <= size)
            big = qFromLittleEndian<quint32>(data + at + 8) == 0x4D3C2B1A;
        const quint32 length = big ? qFromBigEndian<quint32>(data + at + 4) : qFromLittleEndian<quint32>(data + at + 4);
        if (length < 12 || length % 4 != 0 || length > size - at)
            break;
        if (big)
            qToBigEndian(length, data + at + length - 4);
        else
            qToLittleEndian(length, data + at + length - 4);
        at += length;
    }
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    const Reading reading = readAll(buffer, file, false);
    const QList<RylUtils::PcapngPacket> &packets = reading.packets;
    FUZZ_CHECK(packets.size() <= qsizetype(size / 12), "more packets than blocks");

    PcapngTestSupport::TrickleDevice pipe(file);
    const Reading piped = readAll(pipe, file, true);
    FUZZ_CHECK(piped.error == reading.error && piped.errorOffset == reading.errorOffset,
        "a pipe ends with another error than a file");
    FUZZ_CHECK(piped.packets.size() == packets.size(), "a pipe gives other packets than a file");
    for (qsizetype i = 0; i < packets.size(); ++i)
        FUZZ_CHECK(samePacket(piped.packets[i], packets[i]), "a pipe gives other packets than a file");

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
    RylUtils::PcapngPacket packet;
    qsizetype i = 0;
    while (again.readPacket(packet)) {
        FUZZ_CHECK(i < expected.size() && samePacket(packet, expected[i]), "a packet read back differs");
        ++i;
    }
    FUZZ_CHECK(!again.hasError() && i == expected.size(), "the rewritten file does not read back");
    return 0;
}
