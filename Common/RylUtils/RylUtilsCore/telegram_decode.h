// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_TELEGRAM_DECODE_H
#define RYLUTILSCORE_TELEGRAM_DECODE_H

#include <RylUtilsCore/rylutilscore_export.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QTypeInfo>

#include <optional>
#include <utility>

/**
 * Decoding SFM and ESC telegrams without exceptions.
 *
 * decodeSfmTelegram() and decodeEscTelegram() make the same checks in the same order as
 * byteStreamToSfmMessage() and byteStreamToEscMessage(), and give the same message or payload;
 * where those throw ConversionError, these return a result that names the check that failed,
 * with the very text of the exception. The throwing decoders are built on them. A damaged
 * telegram costs no more than a good one: no exception, and no allocation for a frame body of up
 * to 1 KiB (every telegram that TelegramSplitter passes with its default maximum size).
 *
 * Reentrant and thread-safe: no state is kept, and the input is only read.
 */
namespace RylUtils {

/** Which check of a telegram decoder failed. */
enum class TelegramError : quint8 {
    None, ///< no check failed: the telegram decoded
    MinimumSize, ///< SFM: fewer than 6 bytes
    EscTooShort, ///< ESC: fewer than 2 bytes (byteStreamToEscMessage() returns "ERROR" for it)
    Framing, ///< the first byte is not STX (0x02) or the last is not ETX (0x03)
    Checksum, ///< SFM: no content after unmasking, or a wrong check byte
    TooShort, ///< SFM: fewer than 3 content bytes before the check byte
    LengthMismatch, ///< SFM: the length byte differs from the number of payload bytes
};

/**
 * The decoders' text for @p error: what() of the ConversionError that byteStreamToSfmMessage()
 * or byteStreamToEscMessage() throws for it ("Can't convert an QByteArray that hasn't the
 * minimum size!", "Framing Error", "Checksum error", "Telegram too short", "Telegram length
 * does not match"), "ERROR" for TelegramError::EscTooShort (the bytes that
 * byteStreamToEscMessage() returns instead of throwing), and "" for TelegramError::None.
 * The text is a static string.
 */
[[nodiscard]] constexpr const char *telegramErrorText(TelegramError error) noexcept
{
    switch (error) {
    case TelegramError::None: return "";
    case TelegramError::MinimumSize: return "Can't convert an QByteArray that hasn't the minimum size!";
    case TelegramError::EscTooShort: return "ERROR";
    case TelegramError::Framing: return "Framing Error";
    case TelegramError::Checksum: return "Checksum error";
    case TelegramError::TooShort: return "Telegram too short";
    case TelegramError::LengthMismatch: return "Telegram length does not match";
    }
    return "";
}

/**
 * What decodeSfmTelegram() made of one SFM telegram: the message, or the check that failed;
 * and, either way, the identifier that the telegram's header names, when it has one.
 */
class SfmDecodeResult
{
public:
    /** A decoded empty message (identifier 0, flag false, no payload). */
    SfmDecodeResult() noexcept = default;
    /** A decoded @p message; headerId() is its identifier's bits 0 to 14. */
    explicit SfmDecodeResult(SfmMessage message) noexcept
        : m_message(std::move(message))
        , m_headerId(static_cast<quint16>(m_message.id() & 0x7FFFU))
        , m_hasHeaderId(true)
    {
    }
    /** A telegram rejected for @p error (not TelegramError::None), whose header names @p headerId. */
    SfmDecodeResult(TelegramError error, std::optional<unsigned int> headerId) noexcept
        : m_headerId(static_cast<quint16>(headerId.value_or(0) & 0x7FFFU))
        , m_hasHeaderId(headerId.has_value())
        , m_error(error)
    {
    }

    /** True when the telegram decoded; message() is then its message. */
    [[nodiscard]] bool ok() const noexcept { return m_error == TelegramError::None; }
    /** The check that failed, or TelegramError::None. */
    [[nodiscard]] TelegramError error() const noexcept { return m_error; }
    /** The text byteStreamToSfmMessage() throws for this telegram, or "" when it decoded. */
    [[nodiscard]] const char *errorText() const noexcept { return telegramErrorText(m_error); }

    /**
     * Bits 0 to 14 of the first two bytes between the telegram's first and last byte, unmasked
     * as the decoder unmasks them (an unknown pair is dropped); nullopt when fewer than two
     * bytes are left. For a decoded telegram this is message().id(). For a rejected one it is
     * given even when the frame, the size or the check byte is wrong, so the header may be
     * damaged itself: use it to count and filter rejected telegrams, not to trust them.
     */
    [[nodiscard]] std::optional<unsigned int> headerId() const noexcept
    {
        return m_hasHeaderId ? std::optional<unsigned int>(m_headerId) : std::nullopt;
    }

    /** The decoded message; an empty message when the telegram was rejected. */
    [[nodiscard]] const SfmMessage &message() const noexcept { return m_message; }
    /** Moves the message out, leaving an empty message behind. */
    [[nodiscard]] SfmMessage takeMessage() noexcept { return std::exchange(m_message, SfmMessage()); }

private:
    SfmMessage m_message;
    quint16 m_headerId = 0;
    bool m_hasHeaderId = true;
    TelegramError m_error = TelegramError::None;
};

/** What decodeEscTelegram() made of one ESC telegram: the payload, or the check that failed. */
class EscDecodeResult
{
public:
    /** A decoded empty payload. */
    EscDecodeResult() noexcept = default;
    /** A decoded @p payload. */
    explicit EscDecodeResult(QByteArray payload) noexcept
        : m_payload(std::move(payload))
    {
    }
    /** A telegram rejected for @p error (not TelegramError::None). */
    explicit EscDecodeResult(TelegramError error) noexcept
        : m_error(error)
    {
    }

    /** True when the telegram decoded; payload() is then its payload. */
    [[nodiscard]] bool ok() const noexcept { return m_error == TelegramError::None; }
    /** TelegramError::EscTooShort, TelegramError::Framing, or TelegramError::None. */
    [[nodiscard]] TelegramError error() const noexcept { return m_error; }
    /**
     * "Framing Error" (the text byteStreamToEscMessage() throws), "ERROR" for an input of fewer
     * than 2 bytes (the bytes it returns), or "" when the telegram decoded.
     */
    [[nodiscard]] const char *errorText() const noexcept { return telegramErrorText(m_error); }

    /** The decoded payload; empty when the telegram was rejected. */
    [[nodiscard]] const QByteArray &payload() const noexcept { return m_payload; }
    /** Moves the payload out, leaving an empty one behind. */
    [[nodiscard]] QByteArray takePayload() noexcept { return std::exchange(m_payload, QByteArray()); }

private:
    QByteArray m_payload;
    TelegramError m_error = TelegramError::None;
};

/**
 * Decodes one complete SFM telegram, STX and ETX included, as byteStreamToSfmMessage() does,
 * with the same checks in the same order and the same message; but a malformed telegram gives
 * a result with its error instead of an exception. Allocates only the payload of a decoded
 * message (and, for a frame body of more than 1 KiB, a buffer for its unmasking); throws
 * nothing but std::bad_alloc.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT SfmDecodeResult decodeSfmTelegram(QByteArrayView telegram);

/**
 * Decodes one complete ESC telegram, as byteStreamToEscMessage() does, and gives the same
 * payload; the check byte is dropped unverified. An input of fewer than 2 bytes gives
 * TelegramError::EscTooShort (not the payload "ERROR"), a wrong first or last byte
 * TelegramError::Framing. Allocates only the payload; throws nothing but std::bad_alloc.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT EscDecodeResult decodeEscTelegram(QByteArrayView telegram);

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::SfmDecodeResult, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::EscDecodeResult, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_TELEGRAM_DECODE_H
