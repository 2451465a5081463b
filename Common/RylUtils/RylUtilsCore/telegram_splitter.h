// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_TELEGRAM_SPLITTER_H
#define RYLUTILSCORE_TELEGRAM_SPLITTER_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QTypeInfo>

namespace RylUtils {

class TelegramSplitterPrivate;

/**
 * Cuts a byte stream, fed in chunks as it arrives from a serial line, into complete telegrams
 * (STX 0x02 ... ETX 0x03, both included) for the SFM and ESC decoders.
 *
 * Every byte of the stream ends up in exactly one Segment, in stream order: either in a
 * telegram or in a discarded range. The result does not depend on how the stream is cut into
 * chunks: one byte at a time or everything at once gives the same segments.
 *
 * Since a frame body written by the encoders never holds STX or ETX, the splitter
 * resynchronises by itself:
 * - bytes outside a frame are discarded (Segment::OutsideFrame), one segment per run of them;
 * - an STX inside a frame starts a new frame, and the partial frame before it is discarded
 *   (Segment::Interrupted);
 * - a frame that grows beyond maximumFrameSize() is discarded together with everything up to
 *   the next STX (Segment::TooLong);
 * - finish() discards an unfinished frame at the end of the stream (Segment::Incomplete).
 * The splitter never judges a frame's content; decoding is left to the codec.
 *
 * Memory: the splitter holds at most maximumFrameSize() bytes of an unfinished frame between
 * calls, whatever the stream's length. The segments of one call are returned by that call.
 *
 * Threads: reentrant. Distinct splitters may be used from any threads at the same time; one
 * splitter must not be fed from two threads at once. Copies are independent of each other
 * (implicitly shared, copied on the first feed). A moved-from splitter may only be assigned
 * to or destroyed.
 */
class RYLUTILSCORE_EXPORT TelegramSplitter
{
public:
    /** The largest SFM telegram: STX, 259 content bytes each masked into a pair, ETX. */
    static constexpr qsizetype DEFAULT_MAXIMUM_FRAME_SIZE = 2 * 259 + 2;

    /** A piece of the stream: a complete telegram or a range of discarded bytes. */
    struct Segment
    {
        /** What the segment holds. */
        enum Kind : quint8 {
            Telegram, ///< a complete telegram, from STX to ETX
            OutsideFrame, ///< bytes between frames (line noise, a lost STX's frame body, stray ETX)
            Interrupted, ///< a partial frame cut off by the STX of the next frame
            TooLong, ///< a frame beyond the maximum size, and everything up to the next STX
            Incomplete, ///< a frame still open when finish() was called
        };

        /** A telegram, or why the bytes were discarded. */
        Kind kind = Telegram;
        /** Offset of the segment's first byte in the stream (0 for the first byte fed). */
        qint64 offset = 0;
        /** Number of stream bytes in the segment; at least 1, and 2 or more for a telegram. */
        qint64 size = 0;
        /** The telegram's bytes, STX and ETX included; empty for a discarded range. */
        QByteArray telegram;

        /** kind == Telegram. */
        [[nodiscard]] bool isTelegram() const noexcept { return kind == Telegram; }

        /** Equal when kind, offset, size and telegram bytes are all equal. */
        friend bool operator==(const Segment &a, const Segment &b) noexcept
        {
            return a.kind == b.kind && a.offset == b.offset && a.size == b.size && a.telegram == b.telegram;
        }
        /** !(a == b). */
        friend bool operator!=(const Segment &a, const Segment &b) noexcept { return !(a == b); }
    };

    /**
     * A splitter for frames of at most @p maximumFrameSize bytes, STX and ETX included.
     * Values below 2 (the empty frame 02 03) are taken as 2. ESC telegrams have no size limit
     * of their own; pass a larger maximum for long ESC payloads.
     */
    explicit TelegramSplitter(qsizetype maximumFrameSize = DEFAULT_MAXIMUM_FRAME_SIZE);
    /** A copy of @p other in its current state, independent of it from the next feed on. */
    TelegramSplitter(const TelegramSplitter &other);
    /** Takes over @p other's state; @p other may then only be assigned to or destroyed. */
    TelegramSplitter(TelegramSplitter &&other) noexcept;
    /** Makes this splitter a copy of @p other, as the copy constructor does. */
    TelegramSplitter &operator=(const TelegramSplitter &other);
    /** Takes over @p other's state, as the move constructor does. */
    TelegramSplitter &operator=(TelegramSplitter &&other) noexcept;
    /** Drops what is pending without reporting it; call finish() first to get it. */
    ~TelegramSplitter();

    /**
     * Feeds the next bytes of the stream and returns, in stream order, the segments that they
     * complete. A run of discarded bytes is returned once it ends (at the next STX, or at
     * finish()), so a segment may span many calls. @p chunk is not kept.
     */
    [[nodiscard]] QList<Segment> feed(QByteArrayView chunk);

    /**
     * Ends the stream: returns what is still pending, an unfinished frame as Incomplete (or as
     * TooLong when it already went beyond the maximum) and a pending run of bytes outside a
     * frame as OutsideFrame. Afterwards the splitter waits for an STX again, and the offsets
     * of later feeds go on counting from position().
     */
    [[nodiscard]] QList<Segment> finish();

    /** The largest frame, in bytes with STX and ETX, that is handed out as a telegram. */
    [[nodiscard]] qsizetype maximumFrameSize() const noexcept;

    /** Number of bytes fed so far: the stream offset of the next byte. */
    [[nodiscard]] qint64 position() const noexcept;

private:
    QSharedDataPointer<TelegramSplitterPrivate> d;
    friend class TelegramStreamPrivate; // takes the bytes of whole telegrams from the chunk itself
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::TelegramSplitter::Segment, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::TelegramSplitter, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_TELEGRAM_SPLITTER_H
