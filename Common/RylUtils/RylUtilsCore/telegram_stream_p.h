// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The state of a TelegramStream, for the library only.
#ifndef RYLUTILSCORE_TELEGRAM_STREAM_P_H
#define RYLUTILSCORE_TELEGRAM_STREAM_P_H

#include <RylUtilsCore/telegram_stream.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSharedData>

namespace RylUtils {

// What a value made of a discarded range needs besides its Segment (see TelegramStreamPrivate).
struct TelegramStreamDiscard
{
    qint64 segmentOffset = 0; // the splitter's segment that the value is a piece of
    qint64 segmentSize = 0; // set on the last piece only
    Telegram::Kind kind = Telegram::OutsideFrame;
    bool endsSegment = true; // the last (or only) piece of its segment
};

class TelegramStreamPrivate : public QSharedData
{
public:
    using Segment = TelegramSplitter::Segment;

    TelegramStreamPrivate(Telegram::Protocol proto, qsizetype maximum)
        : splitter(maximum)
        , protocol(proto)
    {
    }

    TelegramStreamPrivate(const TelegramStreamPrivate &other) = default; // see clone()
    TelegramStreamPrivate &operator=(const TelegramStreamPrivate &) = delete;
    ~TelegramStreamPrivate() { releaseRooms(entries, head); }

    void feed(QByteArrayView bytes, qint64 wallNs, qint64 monotonicNs);
    // Copies the bytes of the telegrams of @p segments from @p first on into blocks of a few KiB,
    // each followed by the room that decode() unmasks it into: from the segment's own bytes where
    // it has them, else from @p chunk, which begins at the splitter's offset @p chunkOffset. Every
    // telegram entry has its bytes so. A block counts a reference for each telegram's bytes and
    // one for its payload, which the entry owes until decode() hands it to the payload: an entry
    // dropped undecoded gives it back with releaseRooms().
    static void layOut(QList<Segment> &segments, qsizetype first, QByteArrayView chunk, qint64 chunkOffset);
    // Gives back the payload references of the undecoded telegram entries of @p list from @p first on.
    static void releaseRooms(QList<Segment> &list, qsizetype first) noexcept;
    void end(bool lineLost);
    // What the decoder made of a telegram's entry.
    struct Decoded
    {
        SfmMessage message;
        QByteArray payload;
        QString errorText; // empty when it decoded
        qint32 headerId = -1;
        TelegramError error = TelegramError::None;
    };
    // Decodes the telegram of @p entry (once), and counts it. The payload goes into the room
    // behind the entry's bytes (see layOut()), which nothing else reads or writes before: values
    // share their block, copy on write, as QByteArray's implicit sharing does, and a copy of a
    // stream lays out its waiting telegrams anew (see clone()), so that no two streams write one
    // room.
    [[nodiscard]] Decoded decode(const Segment &entry);
    // The value of @p entry, with @p discard for a discarded range and, for a telegram, what
    // decode() made of it; takes the bytes and the result over.
    [[nodiscard]] Telegram makeValue(Segment &entry, const TelegramStreamDiscard *discard, Decoded &&decoded) const;
    // The value of the oldest entry, decoded if it is a telegram; there must be one.
    [[nodiscard]] Telegram takeNext();
    void setMaximumFrameSize(qsizetype maximum);
    [[nodiscard]] qint64 position() const noexcept { return base + splitter.position(); }

    // The values of @p segments, in order; an Incomplete one after a lost line is CutByLoss.
    void makeValues(QList<Segment> &segments, bool lineLost);
    void makeDiscarded(Telegram::Kind kind, Segment::Kind segmentKind, qint64 from, qint64 end,
                       qint64 segmentOffset, bool endsSegment);
    void splitLongRun();
    void trackTail(QByteArrayView chunk, qint64 chunkOffset, const QList<Segment> &segments);
    void keepUnvalued();
    [[nodiscard]] QByteArray streamBytes(qint64 from, qint64 to) const;
    // The read that brought the byte at @p offset.
    [[nodiscard]] qsizetype readAt(qint64 offset) const noexcept;
    [[nodiscard]] TelegramStream::ReadTimes readTimes(const Segment &entry) const noexcept;

    struct Read
    {
        qint64 offset; // of its first byte
        qint64 wall;
        qint64 monotonic;
    };

    TelegramSplitter splitter;
    const Telegram::Protocol protocol;
    TelegramStream::Counters counters;
    // Made, not taken yet, from `head` on: the splitter's segments, with stream offsets, one per
    // value (a telegram, whose bytes are decoded when it is taken, or a piece of a discarded
    // range with its bytes in `telegram`, and its TelegramStreamDiscard in `discards`, in the same
    // order). The lists keep their capacity once emptied. The read times are looked up when a
    // value is made, so `reads` keeps the reads of the entries not taken yet.
    QList<Segment> entries;
    qsizetype head = 0;
    QList<TelegramStreamDiscard> discards;
    qsizetype discardHead = 0;
    // The splitter's segments of the piece being fed: the list that becomes the entries, or the
    // one that they give back (see makeValues()), so that the lists keep their capacity.
    QList<Segment> scratch;

    [[nodiscard]] qsizetype available() const noexcept { return entries.size() - head; }
    // Moves the entries and discards into @p into and @p intoDiscards, which are emptied first.
    // For TelegramChannel, which takes every value this way and none one by one (takeNext()).
    void takeEntries(QList<Segment> &into, QList<TelegramStreamDiscard> &intoDiscards)
    {
        Q_ASSERT(head == 0 && discardHead == 0);
        into.clear();
        intoDiscards.clear();
        into.swap(entries);
        intoDiscards.swap(discards);
    }

    // Stream offset of the splitter's offset 0 (moves when setMaximumFrameSize() replaces the
    // splitter), and what the first segment of a replaced splitter that had to skip a frame
    // already too long is off by: see setMaximumFrameSize().
    qint64 base = 0;
    qint64 skew = 0;

    // End of the last segment handed out by the splitter: the splitter still holds the bytes
    // after it, which are nothing (None), a run outside a frame (Outside), an open frame of at
    // most the maximum size (Frame; its bytes are `tail`) or a frame beyond the maximum that is
    // being skipped (Skipping).
    enum class TailKind : quint8 { None, Outside, Frame, Skipping };
    qint64 settled = 0;
    QByteArray tail;
    TailKind tailKind = TailKind::None;

    // `raw` holds the stream bytes from rawStart up to the piece being fed (`piece`, at
    // pieceOffset) that no value holds yet and that may end in a discarded range. `valued` is
    // the end of the last value made. `reads` lists the reads from the one that brought the byte
    // at rawStart on, oldest first.
    QByteArray raw;
    qint64 rawStart = 0;
    QByteArrayView piece;
    qint64 pieceOffset = 0;
    qint64 valued = 0;
    QList<Read> reads;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::TelegramStreamDiscard, Q_PRIMITIVE_TYPE);

// A copy's waiting telegrams get rooms of their own.
template<>
RylUtils::TelegramStreamPrivate *QSharedDataPointer<RylUtils::TelegramStreamPrivate>::clone();

#endif // RYLUTILSCORE_TELEGRAM_STREAM_P_H
