// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_TESTS_SFM_REFERENCE_H
#define RYLUTILS_TESTS_SFM_REFERENCE_H

// The telegram codec written step by step, one new array per step, as a reference for the
// library's single-pass implementation. Shared by the codec's unit test and its fuzz targets.

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>

#include <optional>

namespace RylUtilsTesting::reference {

// toSfm() reports each failure as a ConversionError with one of these texts. FRAMING comes from
// deframe(), so toEsc() can throw it as well.
inline constexpr char MIN_SIZE[] = "Can't convert an QByteArray that hasn't the minimum size!";
inline constexpr char FRAMING[] = "Framing Error";
inline constexpr char CHECKSUM[] = "Checksum error";
inline constexpr char TOO_SHORT[] = "Telegram too short";
inline constexpr char LENGTH[] = "Telegram length does not match";

// 0x02 and 0x03 delimit a frame and 0x80 introduces a masked byte, so none of them may appear bare
// between the frame bytes. 0x11 and 0x13 are ASCII's XON and XOFF.
inline bool mustBeMasked(unsigned char byte)
{
    return byte == 0x02 || byte == 0x03 || byte == 0x11 || byte == 0x13 || byte == 0x80;
}

// The complement of the byte sum modulo 256: a single 0x41 gives 0xBE, and empty data gives 0xFF.
inline char checksum(const QByteArray &data)
{
    unsigned char sum = 0;
    for (char byte : data)
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(byte));
    return static_cast<char>(0xFF - sum);
}

inline QByteArray mask(const QByteArray &data)
{
    QByteArray out;
    for (char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        // 0x80 needs a code of its own: setting bit 7, as for the others (0x02 becomes 80 82),
        // would leave it unchanged.
        if (byte == 0x80) {
            out.append('\x80').append('\x00');
        } else if (mustBeMasked(byte)) {
            out.append('\x80').append(static_cast<char>(byte | 0x80));
        } else {
            out.append(c);
        }
    }
    return out;
}

// Inverse of mask(). It is lenient with malformed input: a 0x80 at the very end is dropped, and so
// is a pair with an unknown code, such as 80 55.
inline QByteArray unmask(const QByteArray &data)
{
    QByteArray out;
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) != 0x80) {
            out.append(data[i]);
            continue;
        }
        if (++i == data.size())
            break;
        switch (static_cast<unsigned char>(data[i])) {
        case 0x82: out.append('\x02'); break;
        case 0x83: out.append('\x03'); break;
        case 0x91: out.append('\x11'); break;
        case 0x93: out.append('\x13'); break;
        case 0x00: out.append('\x80'); break;
        default: break;
        }
    }
    return out;
}

inline QByteArray frame(const QByteArray &data)
{
    return QByteArray(1, '\x02') + data + QByteArray(1, '\x03');
}

inline QByteArray deframe(const QByteArray &telegram)
{
    // front() and back() need a non-empty array, so callers check the size first.
    if (telegram.front() != '\x02' || telegram.back() != '\x03')
        throw RylUtils::ConversionError(FRAMING);
    return telegram.mid(1, telegram.size() - 2);
}

/** The bytes of n that lenMaskedData() counts: n itself plus what masking adds to its two size
 *  bytes, to the data and to its checksum. */
inline int lenMaskedData(const QByteArray &data)
{
    const auto size = data.size();
    // Each bool adds 0 or 1. For the data 41 41 the low size byte is 0x02 and needs masking, so
    // the result is 2 + 1 = 3.
    return static_cast<int>(mask(data).size()) + mustBeMasked(static_cast<unsigned char>((size >> 8) & 0xFF))
        + mustBeMasked(static_cast<unsigned char>(size & 0xFF))
        + mustBeMasked(static_cast<unsigned char>(checksum(data)));
}

// The checksum covers the unmasked content and is then masked with it. Identifier 0x123 with rtr
// and no payload gives 81 23 00, checksum 5B, and the telegram 02 81 23 00 5B 03.
inline QByteArray fromSfm(const RylUtils::SfmMessage &message)
{
    QByteArray content;
    content.append(static_cast<char>((message.rtr() ? 0x80 : 0) | ((message.id() >> 8) & 0x7F)));
    content.append(static_cast<char>(message.id() & 0xFF));
    content.append(static_cast<char>(message.payload().size() % 256));
    content.append(message.payload());
    content.append(checksum(content));
    return frame(mask(content));
}

inline RylUtils::SfmMessage toSfm(const QByteArray &telegram)
{
    // Six bytes is an unmasked telegram without payload. Masking can hide a shorter content behind
    // that size, hence the later check for three header bytes: 02 80 82 00 FD 03 passes here and
    // ends as TOO_SHORT.
    if (telegram.size() < 6)
        throw RylUtils::ConversionError(MIN_SIZE);
    QByteArray content = unmask(deframe(telegram));
    // Unmasking may leave nothing, and back() must not be called then.
    if (content.isEmpty() || checksum(content.left(content.size() - 1)) != content.back())
        throw RylUtils::ConversionError(CHECKSUM);
    content.chop(1);
    if (content.size() < 3)
        throw RylUtils::ConversionError(TOO_SHORT);
    if (static_cast<unsigned char>(content[2]) != content.size() - 3)
        throw RylUtils::ConversionError(LENGTH);
    const auto b0 = static_cast<unsigned char>(content[0]);
    const auto b1 = static_cast<unsigned char>(content[1]);
    RylUtils::SfmMessage message;
    message.setId(((b0 & 0x7Fu) << 8) | b1);
    message.setRtr((b0 & 0x80) != 0);
    message.setPayload(content.mid(3));
    return message;
}

/** The identifier that a telegram's header names: bits 0 to 14 of the first two bytes between
 *  its first and last byte, unmasked; nullopt when fewer than two are left. */
inline std::optional<unsigned int> headerId(const QByteArray &telegram)
{
    if (telegram.size() < 4)
        return std::nullopt;
    // The frame bytes are cut off unseen and no checksum is verified, so a telegram that toSfm()
    // rejects can still yield an identifier.
    const QByteArray content = unmask(telegram.mid(1, telegram.size() - 2));
    if (content.size() < 2)
        return std::nullopt;
    return ((static_cast<unsigned int>(static_cast<unsigned char>(content[0])) & 0x7FU) << 8)
        | static_cast<unsigned char>(content[1]);
}

inline QByteArray fromEsc(const QByteArray &payload)
{
    // A one-byte payload is followed by itself instead of a checksum: 41 becomes 02 41 41 03.
    return frame(mask(payload + (payload.size() == 1 ? payload : QByteArray(1, checksum(payload)))));
}

// The last content byte is removed without being compared. Too short an input is answered with the
// text "ERROR" as data, while wrong frame bytes throw.
inline QByteArray toEsc(const QByteArray &telegram)
{
    if (telegram.size() < 2)
        return QByteArrayLiteral("ERROR");
    QByteArray content = unmask(deframe(telegram));
    content.chop(1);
    return content;
}

} // namespace RylUtilsTesting::reference

#endif // RYLUTILS_TESTS_SFM_REFERENCE_H
