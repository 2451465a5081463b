// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_TELEGRAM_H
#define RYLUTILSCORE_TELEGRAM_H

#include <RylUtilsCore/rylutilscore_export.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTypeInfo>

#include <utility>

namespace RylUtils {

/**
 * One segment of a received byte stream, as TelegramChannel hands it out through its pull
 * interface (TelegramChannel::readTelegram()): a telegram that decoded or was rejected, or a
 * range of bytes that is no telegram, with where it lies in the stream and when it arrived.
 *
 * bytes() are exactly the stream bytes of the segment, for discarded ranges too, so the bytes
 * of consecutive values joined give the stream back (a recording can be written from them).
 * A value holds at most MAXIMUM_DISCARDED_SIZE bytes of a discarded range: a longer run of
 * noise, or a frame that is too long together with what follows it up to the next STX, comes
 * as several values of the same kind, one after the other. A telegram (decoded or rejected)
 * always comes whole; it holds at most the channel's maximum frame size.
 *
 * A plain value, like QCanBusFrame: copies are independent (the byte arrays and strings are
 * implicitly shared; the values of the telegrams of one read share one allocation, see
 * TelegramStream). Reentrant. Its metatype is registered by TelegramChannel (also by the
 * name "RylUtils::Telegram"), so it travels through queued connections.
 */
class RYLUTILSCORE_EXPORT Telegram
{
    Q_GADGET

public:
    /** What the segment holds. */
    enum Kind : quint8 {
        Decoded, ///< a telegram that decoded: sfmMessage() or escPayload() holds the result
        Rejected, ///< a telegram (STX to ETX) that the decoder refused: errorString() says why
        OutsideFrame, ///< bytes between frames (line noise, a lost STX's frame body, stray ETX)
        Interrupted, ///< a partial frame cut off by the STX of the next frame
        TooLong, ///< (part of) a frame beyond the maximum size and what follows it up to the next STX
        Incomplete, ///< a frame still open when the stream ended
        CutByLoss, ///< a frame still open when the line was lost (TelegramChannel::lineLost())
    };
    Q_ENUM(Kind)

    /** The protocol of the channel that received the segment; values as TelegramChannel::Protocol. */
    enum Protocol : quint8 {
        Sfm, ///< SFM messages
        Esc, ///< bare ESC payloads
    };
    Q_ENUM(Protocol)

    /** The largest number of bytes of a discarded range that one value holds. */
    static constexpr qsizetype MAXIMUM_DISCARDED_SIZE = 4096;

    /**
     * A null value (isNull()): no bytes, offset 0, times 0. Its kind() reads Decoded, but a null
     * value has no meaningful kind: test isNull() first.
     */
    Telegram() = default;

    /**
     * True for a value that holds no bytes: a default-constructed Telegram, such as
     * TelegramChannel::readTelegram() and TelegramStream::takeTelegram() return when nothing
     * waits. Every value that a channel or a stream hands out holds at least one byte, so it is
     * never null. Like QCanBusFrame::isValid(), the test to make before anything else.
     */
    [[nodiscard]] bool isNull() const noexcept { return m_bytes.isEmpty(); }

    /** What the segment holds; meaningless for a null value (isNull()), which reads Decoded. */
    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    /** Sets kind(). */
    void setKind(Kind kind) noexcept { m_kind = kind; }

    /**
     * kind() is Decoded or Rejected: the value holds a whole telegram, STX to ETX. A null value
     * (isNull()) has no meaningful kind and reads true here too: test isNull() first.
     */
    [[nodiscard]] bool isTelegram() const noexcept { return m_kind == Decoded || m_kind == Rejected; }
    /** kind() is none of Decoded and Rejected: the bytes are no telegram. */
    [[nodiscard]] bool isDiscarded() const noexcept { return !isTelegram(); }

    /** Stream offset of the first byte (0 for the first byte the channel read). */
    [[nodiscard]] qint64 offset() const noexcept { return m_offset; }
    /** Sets offset(). */
    void setOffset(qint64 offset) noexcept { m_offset = offset; }

    /** The stream bytes of the segment, as they arrived. */
    [[nodiscard]] QByteArray bytes() const { return m_bytes; }
    /** Sets bytes(). */
    void setBytes(const QByteArray &bytes) { m_bytes = bytes; }
    /** Sets bytes(), taking @p bytes over. */
    void setBytes(QByteArray &&bytes) noexcept { m_bytes = std::move(bytes); }
    /** Number of stream bytes, bytes().size(). */
    [[nodiscard]] qsizetype size() const noexcept { return m_bytes.size(); }

    /** The protocol of the channel that received it. */
    [[nodiscard]] Protocol protocol() const noexcept { return m_protocol; }
    /** Sets protocol(). */
    void setProtocol(Protocol protocol) noexcept { m_protocol = protocol; }

    /** The decoded message of a Decoded value on an SFM channel; an empty message otherwise. */
    [[nodiscard]] SfmMessage sfmMessage() const { return m_message; }
    /** Sets sfmMessage(). */
    void setSfmMessage(const SfmMessage &message) { m_message = message; }
    /** Sets sfmMessage(), taking @p message over. */
    void setSfmMessage(SfmMessage &&message) noexcept { m_message = std::move(message); }

    /** The decoded payload of a Decoded value on an ESC channel; empty otherwise. */
    [[nodiscard]] QByteArray escPayload() const { return m_payload; }
    /** Sets escPayload(). */
    void setEscPayload(const QByteArray &payload) { m_payload = payload; }
    /** Sets escPayload(), taking @p payload over. */
    void setEscPayload(QByteArray &&payload) noexcept { m_payload = std::move(payload); }

    /** The decoder's error text of a Rejected value, for example "Checksum error"; empty otherwise. */
    [[nodiscard]] QString errorString() const { return m_error; }
    /** Sets errorString(). */
    void setErrorString(const QString &error) { m_error = error; }
    /** Sets errorString(), taking @p error over. */
    void setErrorString(QString &&error) noexcept { m_error = std::move(error); }

    /**
     * The check of the decoder that refused a Rejected value: the TelegramError whose
     * telegramErrorText() is errorString(). TelegramError::None for every other value, and for
     * a Rejected value whose text is none of the decoders' (one that a program set itself).
     * Worked out from errorString(), so that values made by code built against 1.0.0 give it too.
     */
    [[nodiscard]] TelegramError error() const noexcept
    {
        if (m_kind != Rejected)
            return TelegramError::None;
        for (const TelegramError error : {TelegramError::MinimumSize, TelegramError::EscTooShort, TelegramError::Framing,
                 TelegramError::Checksum, TelegramError::TooShort, TelegramError::LengthMismatch}) {
            if (m_error == QLatin1String(telegramErrorText(error)))
                return error;
        }
        return TelegramError::None;
    }

    /**
     * The identifier (0 to 0x7FFF) that the header of a Rejected SFM telegram names, as
     * decodeSfmTelegram() reads it (bits 0 to 14 of the first two unmasked bytes after the first
     * byte, whatever check failed); -1 when the telegram is too short to hold two such bytes, and
     * for every other value. It tells whose telegram was damaged, without any promise that the
     * header is intact.
     */
    [[nodiscard]] qint32 headerId() const noexcept { return m_headerId; }
    /** Sets headerId(); -1 for none. */
    void setHeaderId(qint32 id) noexcept { m_headerId = id; }

    /**
     * Wall-clock time of the read that brought the first byte, in nanoseconds since the Unix
     * epoch (1970-01-01T00:00:00Z, as QDateTime::currentMSecsSinceEpoch() but finer); 0 when not
     * known.
     */
    [[nodiscard]] qint64 firstReadTime() const noexcept { return m_firstReadTime; }
    /** Sets firstReadTime(), in nanoseconds since the Unix epoch. */
    void setFirstReadTime(qint64 nanoseconds) noexcept { m_firstReadTime = nanoseconds; }

    /**
     * Wall-clock time of the read that brought the last byte, in nanoseconds since the Unix
     * epoch; equal to firstReadTime() when one read brought all bytes; 0 when not known.
     */
    [[nodiscard]] qint64 lastReadTime() const noexcept { return m_lastReadTime; }
    /** Sets lastReadTime(), in nanoseconds since the Unix epoch. */
    void setLastReadTime(qint64 nanoseconds) noexcept { m_lastReadTime = nanoseconds; }

    /** Equal when every field is equal. */
    friend bool operator==(const Telegram &a, const Telegram &b) noexcept
    {
        return a.m_kind == b.m_kind && a.m_protocol == b.m_protocol && a.m_offset == b.m_offset
            && a.m_headerId == b.m_headerId && a.m_firstReadTime == b.m_firstReadTime
            && a.m_lastReadTime == b.m_lastReadTime && a.m_bytes == b.m_bytes && a.m_message == b.m_message
            && a.m_payload == b.m_payload && a.m_error == b.m_error;
    }
    /** !(a == b). */
    friend bool operator!=(const Telegram &a, const Telegram &b) noexcept { return !(a == b); }

private:
    friend class TelegramStreamPrivate;
    // A value as a stream makes it: each field written once, the arrays and strings taken over.
    Telegram(Kind kind, Protocol protocol, qint64 offset, qint64 firstReadTime, qint64 lastReadTime, QByteArray &&bytes,
        SfmMessage &&message, QByteArray &&payload, QString &&error, qint32 headerId) noexcept
        : m_offset(offset)
        , m_firstReadTime(firstReadTime)
        , m_lastReadTime(lastReadTime)
        , m_bytes(std::move(bytes))
        , m_message(std::move(message))
        , m_payload(std::move(payload))
        , m_error(std::move(error))
        , m_headerId(headerId)
        , m_kind(kind)
        , m_protocol(protocol)
    {
    }

    qint64 m_offset = 0; ///< offset()
    qint64 m_firstReadTime = 0; ///< firstReadTime()
    qint64 m_lastReadTime = 0; ///< lastReadTime()
    QByteArray m_bytes; ///< bytes()
    SfmMessage m_message; ///< sfmMessage()
    QByteArray m_payload; ///< escPayload()
    QString m_error; ///< errorString()
    qint32 m_headerId = -1; ///< headerId()
    Kind m_kind = Decoded; ///< kind()
    Protocol m_protocol = Sfm; ///< protocol()
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::Telegram, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_TELEGRAM_H
