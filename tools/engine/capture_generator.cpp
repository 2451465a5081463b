// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/capture_generator.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

namespace RylUtilsTools {

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray sfm(unsigned int id, bool rtr, const QByteArray &payload)
{
    return sfmTelegram(id, rtr, payload);
}

// A correctly framed, masked and checksummed telegram around arbitrary content: an ESC telegram
// carries exactly its payload plus the checksum (for two bytes or more).
QByteArray framed(const QByteArray &content)
{
    Q_ASSERT(content.size() >= 2);
    return RylUtils::byteStreamFromEscMessage(content);
}

} // namespace

QByteArray sfmTelegram(unsigned int id, bool rtr, const QByteArray &payload)
{
    RylUtils::SfmMessage message;
    message.setId(id);
    message.setRtr(rtr);
    message.setPayload(payload);
    return RylUtils::byteStreamFromSfmMessage(message);
}

QByteArray sampleCapture()
{
    QByteArray capture;
    capture += hex("00 ff 55"); // noise before the first frame
    capture += sfm(0x123, false, hex("11 22")); // valid; length and 11 masked
    capture += sfm(0x7FF, true, QByteArray()); // valid, remote request
    capture += sfm(0x042, false, QByteArrayLiteral("TEMP=21.5")); // valid, text payload
    capture += hex("03 13 11"); // stray ETX, XOFF, XON
    QByteArray damaged = sfm(0x124, false, hex("01 02 03 04"));
    damaged[damaged.size() - 3] ^= 0x40; // a flipped bit: wrong check byte
    capture += damaged;
    capture += sfm(0x300, false, hex("80 02 03 11 13")); // valid, every payload byte masked
    capture += framed(hex("01 25 05 aa bb")); // length byte 5, two payload bytes
    capture += hex("02 41 03"); // shorter than any SFM telegram
    capture += framed(hex("02 00")); // content too short for a header
    QByteArray lostEtx = sfm(0x126, false, hex("33 44"));
    lostEtx.chop(1);
    capture += lostEtx; // cut off by the next STX
    capture += sfm(0x127, false, hex("55")); // valid
    capture += sfm(0x128, false, hex("66 77")).mid(1); // lost STX: noise up to its ETX
    QByteArray counting(255, Qt::Uninitialized);
    for (int i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<char>(i);
    capture += sfm(0x129, false, counting); // valid, the longest payload
    capture += '\x02' + QByteArray(600, 'Z') + '\x03'; // a frame far beyond the maximum
    capture += sfm(0x7FFF, true, QByteArrayLiteral("end")); // valid
    capture += sfm(0x12A, false, hex("88 99 aa")).left(4); // cut off at the end of the capture
    return capture;
}

quint64 SplitMix64::next() noexcept
{
    quint64 z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void RandomCapture::appendTo(QByteArray &out, qsizetype bytes)
{
    const qsizetype end = out.size() + bytes;
    QByteArray payload;
    while (out.size() < end) {
        payload.resize(below(8) == 0 ? below(256) : below(33));
        for (char &byte : payload)
            byte = static_cast<char>(below(256));
        const unsigned int id = below(0x8000);
        const bool rtr = below(10) == 0;
        const quint32 kind = below(100);
        if (kind < 72) {
            out += sfm(id, rtr, payload);
        } else if (kind < 80) { // line noise
            for (quint32 n = below(8) + 1; n > 0; --n)
                out += static_cast<char>(below(256));
        } else if (kind < 85) { // a flipped bit
            QByteArray telegram = sfm(id, rtr, payload);
            telegram[1 + below(static_cast<quint32>(telegram.size() - 2))] ^= static_cast<char>(1U << below(8));
            out += telegram;
        } else if (kind < 89) { // lost ETX
            out += sfm(id, rtr, payload).chopped(1);
        } else if (kind < 93) { // lost STX
            out += sfm(id, rtr, payload).mid(1);
        } else if (kind < 96) { // wrong length byte, right check byte
            const char length = static_cast<char>((payload.size() + 1) & 0xFF);
            out += framed(hex("01 02") + length + payload);
        } else if (kind < 98) { // beyond the maximum frame size
            out += '\x02' + QByteArray(600, 'Z') + '\x03';
        } else { // too short
            out += hex("02 41 03");
        }
    }
}

} // namespace RylUtilsTools
