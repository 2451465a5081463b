// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the tests of pcapng recordings and of the tools that make them: telegrams to record,
// the streams with every fault the decoders report, a line's bytes cut into packets as a recorder
// cuts them, reading a recording back, a device that trickles like a socket, and tshark's command
// line with the Lua dissector.
#ifndef RYLUTILS_TESTS_PCAPNG_TEST_SUPPORT_H
#define RYLUTILS_TESTS_PCAPNG_TEST_SUPPORT_H

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace PcapngTestSupport {

using RylUtils::PcapngInterface;
using RylUtils::PcapngPacket;

// The SFM telegram of a message.
inline QByteArray sfm(unsigned int id, bool rtr, const QByteArray &payload)
{
    RylUtils::SfmMessage message;
    message.setId(id);
    message.setRtr(rtr);
    message.setPayload(payload);
    return RylUtils::byteStreamFromSfmMessage(message);
}

// The bytes 0, 1, ... @p count - 1 (modulo 256).
inline QByteArray allBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

// An SFM line's inbound bytes: good telegrams, every error the decoder reports on a segment,
// noise, an interrupted, a too-long and an unfinished frame, and a 255-byte payload.
inline QByteArray sfmStreamWithEveryFault()
{
    return QByteArray::fromHex("414243") + sfm(0x123, false, QByteArray::fromHex("1122")) + sfm(0x7FF, true, {})
        + sfm(0x7FFF, false, allBytes(255)) + QByteArray::fromHex("0287ff007803") // checksum
        + QByteArray::fromHex("02010105f903") // length does not match
        + QByteArray::fromHex("02808200fd03") // too short
        + QByteArray::fromHex("024103") // under the minimum size
        + QByteArray::fromHex("028041804203") // every pair unknown: empty content
        + QByteArray::fromHex("0201020304") // interrupted by the next STX
        + sfm(0x42, false, QByteArray("\x02\x03\x11\x13\x80", 5)) + QByteArray(1, '\x02')
        + QByteArray(600, '\x55') // too long
        + sfm(0x1, true, QByteArray::fromHex("80")) + QByteArray::fromHex("02aabb"); // unfinished
}

// An ESC line's outbound bytes: a payload, an empty one and one byte.
inline QByteArray escOutboundStream()
{
    return RylUtils::byteStreamFromEscMessage("ABC") + RylUtils::byteStreamFromEscMessage({})
        + RylUtils::byteStreamFromEscMessage("\x05");
}

// An ESC line's inbound bytes: a long payload, a wrong check byte, noise, and "ERROR".
inline QByteArray escInboundStream()
{
    return RylUtils::byteStreamFromEscMessage(allBytes(200)) + QByteArray::fromHex("024142430003") // wrong check byte
        + QByteArray::fromHex("ff") + RylUtils::byteStreamFromEscMessage("ERROR");
}

// @p bytes cut by the splitter, one packet a segment, with kind and data set (no time, the
// first interface, inbound, SFM unless told otherwise).
inline QList<PcapngPacket> cutIntoPackets(const QByteArray &bytes,
    PcapngPacket::Direction direction = PcapngPacket::Inbound, PcapngPacket::Protocol protocol = PcapngPacket::Sfm)
{
    RylUtils::TelegramSplitter splitter;
    QList<RylUtils::TelegramSplitter::Segment> segments = splitter.feed(bytes);
    segments += splitter.finish();
    QList<PcapngPacket> packets;
    for (const RylUtils::TelegramSplitter::Segment &segment : segments) {
        PcapngPacket packet;
        packet.direction = direction;
        packet.protocol = protocol;
        packet.kind = segment.kind;
        packet.data = bytes.sliced(segment.offset, segment.size);
        packets.append(packet);
    }
    return packets;
}

// A sequential device that hands out its bytes a few at a time and has nothing in between, until
// waitForReadyRead(), as a socket does.
class TrickleDevice : public QIODevice
{
public:
    explicit TrickleDevice(const QByteArray &bytes)
        : m_data(bytes)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    bool waitForReadyRead(int) override
    {
        m_ready = m_done < m_data.size();
        return m_ready;
    }

protected:
    qint64 readData(char *out, qint64 size) override
    {
        if (!m_ready)
            return 0;
        m_ready = false;
        const qint64 n = std::min({size, qint64(7), qint64(m_data.size()) - m_done});
        std::memcpy(out, m_data.constData() + m_done, static_cast<size_t>(n));
        m_done += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_done = 0;
    bool m_ready = false;
};

// What a reader makes of a recording: its packets, interfaces and application, and where it
// stopped with which error (empty and -1 when it read to the end).
struct ReadResult
{
    QList<PcapngPacket> packets;
    QList<PcapngInterface> interfaces;
    QString application;
    QString error;
    qint64 errorOffset = -1;
};

inline ReadResult read(QIODevice &device)
{
    ReadResult result;
    RylUtils::PcapngReader reader(&device);
    PcapngPacket packet;
    while (reader.readPacket(packet))
        result.packets.append(packet);
    result.interfaces = reader.interfaces();
    result.application = reader.application();
    result.error = reader.errorString();
    result.errorOffset = reader.errorOffset();
    return result;
}

inline ReadResult read(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return read(buffer);
}

// The recording in a file; nothing read, and the error empty, when the file cannot be opened.
inline ReadResult readRecording(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return read(file);
}

#ifdef RYLUTILS_DISSECTOR
// tshark's arguments for a recording read with the Lua dissector, then @p options and the
// fields "-T fields -e FIELD ...".
inline QStringList tsharkArguments(
    const QString &path, const QStringList &options, std::initializer_list<const char *> fields)
{
    QStringList arguments {
        QStringLiteral("-X"), QStringLiteral("lua_script:" RYLUTILS_DISSECTOR), QStringLiteral("-r"), path};
    arguments += options;
    arguments << QStringLiteral("-T") << QStringLiteral("fields");
    for (const char *field : fields)
        arguments << QStringLiteral("-e") << QString::fromLatin1(field);
    return arguments;
}
#endif // RYLUTILS_DISSECTOR

} // namespace PcapngTestSupport

#endif // RYLUTILS_TESTS_PCAPNG_TEST_SUPPORT_H
