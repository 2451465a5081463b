// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_TELEGRAM_STREAM_H
#define RYLUTILSCORE_TELEGRAM_STREAM_H

#include <RylUtilsCore/rylutilscore_export.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QTypeInfo>

namespace RylUtils {

class TelegramStreamPrivate;

/**
 * A received byte stream made into Telegram values, without a device: the splitter, the
 * decoder and the times of the reads in one class: what TelegramChannel does over a QIODevice,
 * for a program that reads the bytes itself (a recording, a socket of its own, a test).
 *
 * feed() takes the bytes of one read with the times of that read; the values that they
 * complete are then waiting, in stream order, to be taken with takeTelegram() (one at a time,
 * while hasTelegram()) or takeAllTelegrams(). Every byte fed ends up in exactly one value, and
 * the values do not depend on how the stream is cut into feeds: one byte at a time or
 * everything at once gives the same values, read times aside. The values are those that
 * TelegramChannel queues: kinds, offsets, bytes, the message or payload, the decoder's error
 * text and Telegram::error(), Telegram::headerId(), the protocol, and the wall-clock times of
 * the reads that brought the first and the last byte (Telegram::firstReadTime(),
 * Telegram::lastReadTime()). A run of discarded bytes comes as values of at most
 * Telegram::MAXIMUM_DISCARDED_SIZE bytes, the first ones while the run goes on.
 *
 * The monotonic times of the same reads are not part of a Telegram: nextReadTimes() gives
 * both clocks for the value that takeTelegram() returns next.
 *
 * The end: finish() ends the stream (an unfinished frame becomes Telegram::Incomplete),
 * cutByLoss() ends the piece of the stream that a lost line cut (Telegram::CutByLoss); either
 * way the stream then waits for an STX again and its offsets go on.
 *
 * Memory: at most one maximum frame and a discarded run of less than
 * Telegram::MAXIMUM_DISCARDED_SIZE bytes are held between feeds, besides the values not taken
 * yet (a telegram waits undecoded, as its bytes) and the reads that brought them; the caller
 * decides how many values it lets wait. A telegram is decoded when it is taken. The telegrams
 * that one feed completes are kept in blocks of up to 8 KiB (a longer telegram in one of its
 * own), with room for their payloads (about twice their bytes): the bytes() and the payload of
 * their values share their block, as implicitly shared arrays share their data, and it is freed
 * with the last of them. So a value that is kept for long keeps up to 8 KiB of its neighbours'
 * bytes too; a deep copy of its arrays (QByteArray(bytes.constData(), bytes.size())) keeps only
 * its own.
 *
 * A plain value: copies are independent (implicitly shared, copied on the first change).
 * Reentrant: distinct streams may be used from any threads at the same time, one stream from
 * one thread at a time. A moved-from stream may only be assigned to or destroyed.
 */
class RYLUTILSCORE_EXPORT TelegramStream
{
public:
    /** What the stream has seen since construction; as TelegramChannel::Counters. */
    struct Counters
    {
        qint64 bytesFed = 0; ///< bytes given to feed()
        qint64 telegrams = 0; ///< complete telegrams, decoded or rejected
        qint64 decoded = 0; ///< telegrams taken that decoded
        qint64 failed = 0; ///< telegrams taken that the decoder rejected
        qint64 discardedBytes = 0; ///< bytes in discarded ranges that ended
        qint64 discardedRanges = 0; ///< discarded ranges that ended (a long run counts once)
    };

    /** The times of the reads that brought a value's first and last byte, in nanoseconds. */
    struct ReadTimes
    {
        qint64 firstWall = 0; ///< wall clock, first byte (Telegram::firstReadTime())
        qint64 lastWall = 0; ///< wall clock, last byte (Telegram::lastReadTime())
        qint64 firstMonotonic = 0; ///< monotonic clock, first byte
        qint64 lastMonotonic = 0; ///< monotonic clock, last byte
    };

    /**
     * A stream of @p protocol telegrams of at most @p maximumFrameSize bytes, STX and ETX
     * included (values below 2 are taken as 2).
     */
    explicit TelegramStream(Telegram::Protocol protocol = Telegram::Sfm,
                            qsizetype maximumFrameSize = TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE);
    /** A copy of @p other in its current state, waiting values included. */
    TelegramStream(const TelegramStream &other);
    /** Takes over @p other's state; @p other may then only be assigned to or destroyed. */
    TelegramStream(TelegramStream &&other) noexcept;
    /** Makes this stream a copy of @p other. */
    TelegramStream &operator=(const TelegramStream &other);
    /** Takes over @p other's state, as the move constructor does. */
    TelegramStream &operator=(TelegramStream &&other) noexcept;
    /** Drops what is pending and waiting without reporting it. */
    ~TelegramStream();

    /**
     * Feeds the next @p bytes of the stream, brought by one read at the wall-clock time
     * @p wallNs (nanoseconds since the Unix epoch) and the monotonic time @p monotonicNs
     * (nanoseconds on a clock that never goes back, CLOCK_MONOTONIC for instance; 0 when not
     * wanted). The values that they complete wait for takeTelegram(). @p bytes are not kept
     * beyond what an open frame or discarded run needs. Empty @p bytes change nothing.
     */
    void feed(QByteArrayView bytes, qint64 wallNs, qint64 monotonicNs = 0);

    /**
     * Ends the stream: what is pending becomes values, an unfinished frame as
     * Telegram::Incomplete (Telegram::TooLong when it went beyond the maximum already), a run
     * outside a frame as Telegram::OutsideFrame. The stream then waits for an STX again.
     */
    void finish();

    /** Ends the stream at a lost line, as finish() does, but an unfinished frame becomes Telegram::CutByLoss. */
    void cutByLoss();

    /** True when a value waits to be taken. */
    [[nodiscard]] bool hasTelegram() const noexcept;
    /** Number of values waiting to be taken. */
    [[nodiscard]] qsizetype telegramsAvailable() const noexcept;
    /**
     * Takes the oldest waiting value; a null Telegram (Telegram::isNull(), a default Telegram()
     * of size 0) when none waits.
     */
    [[nodiscard]] Telegram takeTelegram();
    /** Takes every waiting value, oldest first. */
    [[nodiscard]] QList<Telegram> takeAllTelegrams();
    /** The read times of the value that takeTelegram() returns next; all 0 when none waits. */
    [[nodiscard]] ReadTimes nextReadTimes() const noexcept;

    /** The protocol chosen at construction. */
    [[nodiscard]] Telegram::Protocol protocol() const noexcept;

    /** The longest frame, STX and ETX included, handed to the decoder; longer ones are TooLong. */
    [[nodiscard]] qsizetype maximumFrameSize() const noexcept;
    /**
     * Sets maximumFrameSize() to @p bytes (values below 2 are taken as 2). The position stays;
     * a frame that is still unfinished is dropped only if it no longer fits, a frame that was
     * already too long stays discarded up to the next STX, and a pending run of bytes outside a
     * frame stays one run.
     */
    void setMaximumFrameSize(qsizetype bytes);

    /** Number of bytes fed so far: the stream offset of the next byte. */
    [[nodiscard]] qint64 position() const noexcept;

    /**
     * The counters so far: bytes, telegrams and discarded ranges of every value made (taken or
     * waiting); decoded and failed of the telegrams taken, since a telegram is decoded when it is
     * taken (so that its payload is made just before it is used).
     */
    [[nodiscard]] Counters counters() const noexcept;

private:
    QSharedDataPointer<TelegramStreamPrivate> d;
    friend class TelegramStreamPrivate;
    friend class TelegramChannelPrivate; // the channel emits each value's signals from its segment
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::TelegramStream::Counters, Q_PRIMITIVE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::TelegramStream::ReadTimes, Q_PRIMITIVE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::TelegramStream, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_TELEGRAM_STREAM_H
