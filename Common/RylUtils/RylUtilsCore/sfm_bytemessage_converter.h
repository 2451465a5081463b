// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_SFM_BYTEMESSAGE_CONVERTER_H
#define RYLUTILSCORE_SFM_BYTEMESSAGE_CONVERTER_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QByteArray>
#include <QtCore/QTypeInfo>

#include <stdexcept>

/**
 * Codec for the serial telegram protocol.
 *
 * A telegram is STX (0x02), the masked content, ETX (0x03). The content is the message bytes
 * followed by a one-byte checksum (the complement of the byte sum). Inside the frame the bytes
 * 0x02, 0x03, 0x11, 0x13 and 0x80 are replaced by the pairs 80 82, 80 83, 80 91, 80 93 and
 * 80 00. An SFM message's bytes are two header bytes (remote-request flag in bit 7, then the
 * 15-bit identifier), a length byte and the payload; an ESC message's bytes are the payload.
 *
 * All functions are reentrant and thread-safe: they keep no state and never modify their
 * arguments.
 */
namespace RylUtils {

/**
 * Thrown by the SFM and ESC decoders for a malformed telegram. what() is one of:
 * "Can't convert an QByteArray that hasn't the minimum size!", "Framing Error",
 * "Checksum error", "Telegram too short", "Telegram length does not match".
 * Catch it by its own type or as std::runtime_error.
 */
class RYLUTILSCORE_EXPORT ConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/**
 * A message carried by an SFM telegram: a 15-bit identifier, a remote-request flag and up to
 * 255 payload bytes. A default-constructed message has identifier 0, flag false and an empty
 * payload. The setters store their values unchecked; the encoder keeps only bits 0 to 14 of the
 * identifier, and the decoder rejects telegrams whose payload exceeds 255 bytes.
 */
class SfmMessage
{
public:
    [[nodiscard]] unsigned int id() const noexcept { return m_id; }
    void setId(unsigned int id) noexcept { m_id = id; }

    [[nodiscard]] bool rtr() const noexcept { return m_rtr; }
    void setRtr(bool rtr) noexcept { m_rtr = rtr; }

    [[nodiscard]] QByteArray payload() const { return m_payload; }
    void setPayload(const QByteArray &payload) { m_payload = payload; }

    /** Two messages are equal when identifier, flag and payload are all equal. */
    [[nodiscard]] bool operator==(const SfmMessage &other) const noexcept
    {
        return m_id == other.m_id && m_rtr == other.m_rtr && m_payload == other.m_payload;
    }
    [[nodiscard]] bool operator!=(const SfmMessage &other) const noexcept { return !(*this == other); }

protected:
    unsigned int m_id = 0;
    bool m_rtr = false;
    QByteArray m_payload;
};

/**
 * The size @p data would have after masking, plus the bytes that masking would add to the
 * two bytes of its size (high, low) and to its checksum. The frame is not counted.
 *
 * A count that does not fit an int saturates at INT_MAX: so it is for every argument of 2^31
 * bytes or more, and for shorter ones whose masked size reaches 2^31 (for example 2^30 bytes
 * that are all maskable). The result is never negative.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT int lenMaskedData(const QByteArray &data);

/**
 * Encodes @p message as a complete SFM telegram (STX ... ETX). Never fails: identifier bits
 * above bit 14 are dropped, and a payload of more than 255 bytes is written whole with a
 * length byte of its size modulo 256 (which the decoder then rejects).
 */
[[nodiscard]] RYLUTILSCORE_EXPORT QByteArray byteStreamFromSfmMessage(const SfmMessage &message);

/**
 * Decodes one complete SFM telegram, STX and ETX included.
 * @throws ConversionError at the first fault, checked in this order: fewer than 6 bytes
 * ("Can't convert an QByteArray that hasn't the minimum size!"), wrong first or last byte
 * ("Framing Error"), empty content or wrong check byte ("Checksum error"), fewer than three
 * content bytes ("Telegram too short"), length byte not equal to the payload size
 * ("Telegram length does not match"). Unrecognised masking pairs and a trailing lone 0x80 are
 * dropped; the checksum then decides.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT SfmMessage byteStreamToSfmMessage(const QByteArray &telegram);

/**
 * Encodes @p payload as an ESC telegram. The check byte is the payload's checksum, except for
 * a one-byte payload, which is followed by a copy of itself. Never fails.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT QByteArray byteStreamFromEscMessage(const QByteArray &payload);

/**
 * Decodes one complete ESC telegram and returns its payload; the check byte is dropped
 * unverified. An input of fewer than 2 bytes yields the five bytes "ERROR" (which a genuine
 * payload "ERROR" also yields).
 * @throws ConversionError with "Framing Error" when the first byte is not STX or the last is
 * not ETX.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT QByteArray byteStreamToEscMessage(const QByteArray &telegram);

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::SfmMessage, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_SFM_BYTEMESSAGE_CONVERTER_H
