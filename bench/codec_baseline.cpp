// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "codec_baseline.h"

namespace rylbench::baseline {

namespace {

// Encodes and decodes SFM and ESC telegrams as a chain of small steps that share no state.
// Encoding builds the content, appends a check byte, masks the result and puts STX and ETX around
// it; decoding undoes this in reverse order. The order matters: the checksum covers the unmasked
// bytes, and masking keeps STX and ETX from occurring inside the frame. Malformed telegrams raise
// ConversionError, except an ESC telegram under two bytes, which yields the text ERROR.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char XON = 0x11;
constexpr unsigned char XOFF = 0x13;
constexpr unsigned char SUBST = 0x80;
// Each substitute is the original byte with its top bit flipped: 0x02 becomes 0x82, and 0x80
// itself becomes 0x00. None of them needs masking again.
constexpr unsigned char SUB_STX = 0x82;
constexpr unsigned char SUB_ETX = 0x83;
constexpr unsigned char SUB_XON = 0x91;
constexpr unsigned char SUB_XOFF = 0x93;
constexpr unsigned char SUB_SUBST = 0x00;
// Two bytes of RTR flag and identifier, then one length byte.
constexpr int HEADER_SIZE = 3;
// STX, the header, the checksum and ETX, which is a telegram with an empty payload and nothing
// masked.
constexpr int MINIMUM_BYTE_SIZE = 6;

// Ones' complement of the byte sum modulo 256: 01 23 01 70 adds up to 0x95 and gives 0x6A. Empty
// data gives 0xFF.
char getChecksum(const QByteArray &data)
{
    unsigned char sum = 0;
    for (qsizetype i = 0; i < data.size(); ++i)
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(data.at(i)));
    return static_cast<char>(0xFF - sum);
}

QByteArray maskData(const QByteArray &data)
{
    QByteArray out;
    // Only a first guess at the capacity; append() grows the array when more bytes need masking,
    // up to twice the input.
    out.reserve(data.size() * 8 / 6);
    for (qsizetype i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data.at(i));
        switch (byte) {
        case STX: out.append(static_cast<char>(SUBST)).append(static_cast<char>(SUB_STX)); break;
        case ETX: out.append(static_cast<char>(SUBST)).append(static_cast<char>(SUB_ETX)); break;
        case XON: out.append(static_cast<char>(SUBST)).append(static_cast<char>(SUB_XON)); break;
        case XOFF: out.append(static_cast<char>(SUBST)).append(static_cast<char>(SUB_XOFF)); break;
        case SUBST: out.append(static_cast<char>(SUBST)).append(static_cast<char>(SUB_SUBST)); break;
        default: out.append(static_cast<char>(byte)); break;
        }
    }
    return out;
}

QByteArray unmaskData(const QByteArray &data)
{
    QByteArray out;
    out.reserve(data.size());
    for (qsizetype i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data.at(i));
        if (byte != SUBST) {
            out.append(static_cast<char>(byte));
            continue;
        }
        // A SUBST as the last byte has no partner and is dropped; reading on would run past the
        // end.
        if (++i == data.size())
            break;
        switch (static_cast<unsigned char>(data.at(i))) {
        case SUB_STX: out.append(static_cast<char>(STX)); break;
        case SUB_ETX: out.append(static_cast<char>(ETX)); break;
        case SUB_XON: out.append(static_cast<char>(XON)); break;
        case SUB_XOFF: out.append(static_cast<char>(XOFF)); break;
        case SUB_SUBST: out.append(static_cast<char>(SUBST)); break;
        default: break; // unknown pair: dropped
        }
    }
    return out;
}

QByteArray addFrame(const QByteArray &data)
{
    QByteArray out;
    out.reserve(data.size() + 2);
    out.append(static_cast<char>(STX));
    out.append(data);
    out.append(static_cast<char>(ETX));
    return out;
}

// Needs a non-empty telegram for front() and back(); both decoders check the size first.
QByteArray removeFrame(const QByteArray &telegram)
{
    if (static_cast<unsigned char>(telegram.front()) != STX || static_cast<unsigned char>(telegram.back()) != ETX)
        throw RylUtils::ConversionError("Framing Error");
    return telegram.mid(1, telegram.size() - 2);
}

QByteArray removeChecksum(const QByteArray &content)
{
    // Unknown pairs vanish in unmaskData(), so even a telegram of the minimum size can arrive here
    // empty: 02 80 FF 80 FF 03 does.
    if (content.isEmpty())
        throw RylUtils::ConversionError("Checksum error");
    const QByteArray result = content.left(content.size() - 1);
    if (getChecksum(result) != content.back())
        throw RylUtils::ConversionError("Checksum error");
    return result;
}

void checkLength(const QByteArray &content)
{
    // The checksum is already gone here. This test must come before at(2) and also covers the
    // first two bytes that getSfmMessage() reads.
    if (content.size() < HEADER_SIZE)
        throw RylUtils::ConversionError("Telegram too short");
    if (static_cast<unsigned char>(content.at(2)) != content.size() - HEADER_SIZE)
        throw RylUtils::ConversionError("Telegram length does not match");
}

QByteArray getHeader(const RylUtils::SfmMessage &message)
{
    QByteArray header;
    // The top bit carries RTR and the other seven the high identifier bits: 0x123 with RTR gives
    // 81 23. Identifier bits above the fifteenth are cut off.
    header.append(static_cast<char>((message.rtr() ? 0x80U : 0U) | ((message.id() >> 8) & 0x7FU)));
    header.append(static_cast<char>(message.id() & 0xFFU));
    return header;
}

RylUtils::SfmMessage getSfmMessage(const QByteArray &content)
{
    RylUtils::SfmMessage message;
    const auto b0 = static_cast<unsigned char>(content.at(0));
    const auto b1 = static_cast<unsigned char>(content.at(1));
    message.setId((static_cast<unsigned int>(b0 & 0x7FU) << 8) | b1);
    message.setRtr((b0 & 0x80U) != 0);
    message.setPayload(content.mid(HEADER_SIZE));
    return message;
}

} // namespace

QByteArray byteStreamFromSfmMessage(const RylUtils::SfmMessage &message)
{
    QByteArray content = getHeader(message);
    content.append(static_cast<char>(message.payload().size() % 256));
    content.append(message.payload());
    // The checksum covers header, length and payload, and is masked with them, since it may itself
    // equal a control byte.
    content.append(getChecksum(content));
    return addFrame(maskData(content));
}

RylUtils::SfmMessage byteStreamToSfmMessage(const QByteArray &telegram)
{
    if (telegram.size() < MINIMUM_BYTE_SIZE)
        throw RylUtils::ConversionError("Can't convert an QByteArray that hasn't the minimum size!");
    const QByteArray content = removeChecksum(unmaskData(removeFrame(telegram)));
    checkLength(content);
    return getSfmMessage(content);
}

QByteArray byteStreamFromEscMessage(const QByteArray &payload)
{
    QByteArray content = payload;
    // A single byte is followed by a copy of itself instead of a checksum: 05 is sent as 02 05 05
    // 03.
    content.append(payload.size() == 1 ? payload.at(0) : getChecksum(payload));
    return addFrame(maskData(content));
}

QByteArray byteStreamToEscMessage(const QByteArray &telegram)
{
    if (telegram.size() < 2)
        return QByteArrayLiteral("ERROR");
    QByteArray content = unmaskData(removeFrame(telegram));
    // Drops the trailing repeat or checksum byte; empty content stays empty.
    content.chop(1);
    return content;
}

} // namespace rylbench::baseline
