// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "telegram_stream_p.h"

#include "sfm_bytemessage_converter_p.h"
#include "telegram_splitter_p.h"

#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_enums.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace RylUtils {

namespace {

using Segment = TelegramSplitter::Segment;

constexpr char STX = 0x02;
constexpr qsizetype MINIMUM_FRAME_SIZE = 2; // STX ETX

// The bytes of a telegram of @p size bytes in its block, with the '\0' that ends a QByteArray's
// data, and the room that the decoder unmasks it into, which keeps its payload.
constexpr qint64 blockRoom(qint64 size) noexcept
{
    return size + 1 + size + DECODE_ROOM_SLACK;
}

// The largest block of telegrams, unless one telegram needs more: a value that is kept keeps at
// most this much of its neighbours' bytes.
constexpr qint64 BLOCK_ROOM = 8192;

// A QByteArray of the @p size bytes at @p data in the block of @p header, taking over one of the
// block's references.
QByteArray inBlock(QTypedArrayData<char> *header, char *data, qsizetype size) noexcept
{
    return QByteArray(QByteArray::DataPointer(header, data, size));
}

} // namespace

void TelegramStreamPrivate::feed(QByteArrayView bytes, qint64 wallNs, qint64 monotonicNs)
{
    // Never empty: TelegramStream::feed() does not detach for nothing.
    const qint64 offset = position();
    counters.bytesFed += bytes.size();
    reads.append({offset, wallNs, monotonicNs});
    piece = bytes;
    pieceOffset = offset;
    const qint64 chunkOffset = splitter.position();
    scratch.clear(); // keeps its capacity
    splitter.d->feed(bytes, scratch, false);
    layOut(scratch, 0, bytes, chunkOffset);
    trackTail(bytes, offset, scratch);
    makeValues(scratch, false);
    splitLongRun();
    keepUnvalued();
    piece = QByteArrayView();
    pieceOffset = position();
}

void TelegramStreamPrivate::layOut(QList<Segment> &segments, qsizetype first, QByteArrayView chunk, qint64 chunkOffset)
{
    // One allocation for the telegrams of a read, or of each BLOCK_ROOM of them, instead of two
    // for each (its bytes, its payload); each value holds references to its block, which goes
    // when the last one does.
    qsizetype i = first;
    while (i < segments.size()) {
        qint64 total = 0;
        int telegrams = 0;
        qsizetype end = i;
        for (; end < segments.size(); ++end) {
            const Segment &segment = segments.at(end);
            if (segment.kind != Segment::Telegram)
                continue;
            if (telegrams > 0 && total + blockRoom(segment.size) > BLOCK_ROOM)
                break;
            total += blockRoom(segment.size);
            ++telegrams;
        }
        if (telegrams == 0)
            return;
        auto [header, data] = QTypedArrayData<char>::allocate(static_cast<qsizetype>(total));
        Q_CHECK_PTR(data);
        header->ref_.storeRelaxed(2 * telegrams); // nobody else sees the block yet
        char *at = data;
        for (; i < end; ++i) {
            Segment &segment = segments[i];
            if (segment.kind != Segment::Telegram)
                continue;
            const auto size = static_cast<qsizetype>(segment.size);
            const char *from = segment.telegram.isEmpty() ? chunk.data() + (segment.offset - chunkOffset)
                                                          : segment.telegram.constData();
            std::memcpy(at, from, static_cast<std::size_t>(size));
            at[size] = '\0';
            segment.telegram = inBlock(header, at, size);
            at += blockRoom(size);
        }
    }
}

void TelegramStreamPrivate::releaseRooms(QList<Segment> &list, qsizetype first) noexcept
{
    // The entry's own reference holds the block: this one is never the last.
    for (qsizetype i = first; i < list.size(); ++i) {
        Segment &entry = list[i];
        if (entry.kind == Segment::Telegram && entry.telegram.data_ptr().d)
            static_cast<void>(entry.telegram.data_ptr().d->deref());
    }
}

void TelegramStreamPrivate::end(bool lineLost)
{
    QList<Segment> segments = splitter.finish();
    settled = position();
    tail.clear();
    tailKind = TailKind::None;
    makeValues(segments, lineLost);
    keepUnvalued();
}

void TelegramStreamPrivate::makeValues(QList<Segment> &segments, bool lineLost)
{
    // The first segment of a replaced splitter that skipped a stand-in frame is corrected here.
    qint64 listSkew = 0;
    if (!segments.isEmpty())
        std::swap(listSkew, skew);
    // Telegrams only, and nothing waits (a channel takes every value of each piece): the list
    // becomes the entries as it is, without moving each segment.
    if (entries.isEmpty() && listSkew == 0
        && std::all_of(segments.cbegin(), segments.cend(), [](const Segment &segment) { return segment.isTelegram(); })) {
        for (Segment &segment : segments)
            segment.offset += base;
        counters.telegrams += segments.size();
        if (!segments.isEmpty())
            valued = segments.constLast().offset + segments.constLast().size;
        head = 0;
        entries.swap(segments);
        return;
    }
    for (Segment &segment : segments) {
        const qint64 offset = base + segment.offset + listSkew;
        const qint64 size = segment.size - listSkew;
        listSkew = 0;
        if (segment.kind != Segment::Telegram) {
            ++counters.discardedRanges;
            counters.discardedBytes += size;
            makeDiscarded(toTelegramKind(segment.kind, TelegramError::None, lineLost), segment.kind, std::max(offset, valued),
                          offset + size, offset, true);
            continue;
        }
        // Decoded when it is taken (see takeNext()): the payload is then made just before it is
        // used, and its memory goes back to the allocator while it is still warm.
        ++counters.telegrams;
        segment.offset = offset;
        segment.size = size;
        entries.append(std::move(segment));
        valued = offset + size;
    }
}

TelegramStreamPrivate::Decoded TelegramStreamPrivate::decode(const Segment &entry)
{
    // The one place that calls the decoders: without exceptions, so that a damaged telegram
    // costs about what a good one does.
    Decoded decoded;
    QByteArray::DataPointer &bytes = const_cast<QByteArray &>(entry.telegram).data_ptr();
    char *const room = bytes.data() + bytes.size + 1; // see layOut()
    char *payloadAt = room;
    qsizetype payloadSize = 0;
    // The payload's QByteArray: in the room, with the reference that the entry owes (see
    // layOut()). A rejected telegram gives it back.
    const auto payload = [&bytes, &payloadAt, &payloadSize] {
        payloadAt[payloadSize] = '\0';
        return inBlock(bytes.d, payloadAt, payloadSize);
    };
    if (protocol == Telegram::Sfm) {
        SfmDecodeResult result = decodeSfmTelegramInto(entry.telegram, room, payloadAt, payloadSize);
        decoded.error = result.error();
        if (result.ok()) {
            decoded.message = result.takeMessage();
            SfmPayloadAccess::of(decoded.message) = payload();
        } else {
            static_cast<void>(bytes.d->deref()); // never the last: the entry holds one
            if (const std::optional<unsigned int> id = result.headerId())
                decoded.headerId = static_cast<qint32>(*id);
        }
    } else {
        // The splitter's telegrams run from STX to ETX and hold at least these two bytes, which
        // is all that the ESC decoder checks: it refuses none of them.
        [[maybe_unused]] const EscDecodeResult result
            = decodeEscTelegramInto(entry.telegram, room, payloadAt, payloadSize);
        Q_ASSERT(result.ok());
        decoded.payload = payload();
    }
    if (decoded.error == TelegramError::None) {
        ++counters.decoded;
    } else {
        ++counters.failed;
        decoded.errorText = QString::fromLatin1(telegramErrorText(decoded.error));
    }
    return decoded;
}

Telegram TelegramStreamPrivate::makeValue(Segment &entry, const TelegramStreamDiscard *discard, Decoded &&decoded) const
{
    // A discarded range's or a rejected telegram's result is empty but for the error.
    const TelegramStream::ReadTimes times = readTimes(entry);
    const Telegram::Kind kind = discard        ? discard->kind
        : decoded.error != TelegramError::None ? Telegram::Rejected
                                               : Telegram::Decoded;
    return Telegram(kind, protocol, entry.offset, times.firstWall, times.lastWall, std::move(entry.telegram),
        std::move(decoded.message), std::move(decoded.payload), std::move(decoded.errorText), decoded.headerId);
}

Telegram TelegramStreamPrivate::takeNext()
{
    Segment &entry = entries[head++];
    const TelegramStreamDiscard *const discard = entry.kind == Segment::Telegram ? nullptr : &discards.at(discardHead++);
    Telegram value = makeValue(entry, discard, discard ? Decoded() : decode(entry));
    if (discard && discardHead == discards.size()) {
        discards.clear();
        discardHead = 0;
    }
    if (head == entries.size()) {
        entries.clear();
        head = 0;
    }
    return value;
}

void TelegramStreamPrivate::makeDiscarded(Telegram::Kind kind, Segment::Kind segmentKind, qint64 from, qint64 end,
                                          qint64 segmentOffset, bool endsSegment)
{
    // A discarded range comes in pieces of at most MAXIMUM_DISCARDED_SIZE; splitLongRun() may
    // have made the first ones already.
    while (from < end) {
        const qint64 pieceEnd = std::min(end, from + Telegram::MAXIMUM_DISCARDED_SIZE);
        Segment &entry = entries.emplaceBack();
        entry.kind = segmentKind;
        entry.offset = from;
        entry.size = pieceEnd - from;
        entry.telegram = streamBytes(from, pieceEnd);
        TelegramStreamDiscard &discard = discards.emplaceBack();
        discard.segmentOffset = segmentOffset;
        discard.kind = kind;
        discard.endsSegment = endsSegment && pieceEnd == end;
        if (discard.endsSegment)
            discard.segmentSize = end - segmentOffset;
        from = pieceEnd;
    }
    valued = std::max(valued, end);
}

void TelegramStreamPrivate::splitLongRun()
{
    // A long run of discarded bytes is made into values while it goes on, so that `raw` stays
    // small.
    if (tailKind != TailKind::Outside && tailKind != TailKind::Skipping)
        return;
    const bool outside = tailKind == TailKind::Outside;
    const qint64 end = position();
    while (end - valued >= Telegram::MAXIMUM_DISCARDED_SIZE) {
        makeDiscarded(outside ? Telegram::OutsideFrame : Telegram::TooLong,
                      outside ? Segment::OutsideFrame : Segment::TooLong, valued,
                      valued + Telegram::MAXIMUM_DISCARDED_SIZE, settled, false);
    }
}

QByteArray TelegramStreamPrivate::streamBytes(qint64 from, qint64 to) const
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(to - from));
    if (from < pieceOffset) {
        const qint64 until = std::min(to, pieceOffset);
        bytes.append(raw.constData() + (from - rawStart), static_cast<qsizetype>(until - from));
        from = until;
    }
    if (from < to)
        bytes.append(piece.data() + (from - pieceOffset), static_cast<qsizetype>(to - from));
    return bytes;
}

void TelegramStreamPrivate::keepUnvalued()
{
    // Keeps the bytes from `valued` on, up to the end of the piece, for the values still to come.
    // A telegram's bytes come from the splitter, but whether pending bytes end as a telegram is
    // not known yet.
    const qint64 end = pieceOffset + piece.size();
    const qint64 keptFrom = std::clamp(valued, rawStart, end); // raw begins at or before the piece
    if (keptFrom >= pieceOffset) {
        raw.truncate(0);
        raw.append(piece.data() + (keptFrom - pieceOffset), static_cast<qsizetype>(end - keptFrom));
    } else {
        raw.remove(0, static_cast<qsizetype>(keptFrom - rawStart));
        raw.append(piece.data(), piece.size());
    }
    rawStart = keptFrom;
    // Keep the read that brought the byte at rawStart or the first byte of the oldest value not
    // taken yet, and those after it.
    const qint64 oldest = available() > 0 ? std::min(rawStart, entries.at(head).offset) : rawStart;
    qsizetype keepFrom = 0;
    while (keepFrom + 1 < reads.size() && reads.at(keepFrom + 1).offset <= oldest)
        ++keepFrom;
    if (keepFrom > 0)
        reads.remove(0, keepFrom);
}

qsizetype TelegramStreamPrivate::readAt(qint64 offset) const noexcept
{
    // keepUnvalued() keeps the read that brought the oldest byte still wanted, so the first read
    // listed begins at or before @p offset; the newest one is usually the one sought.
    qsizetype i = reads.size() - 1;
    if (i > 0 && reads.at(i).offset > offset) {
        const auto after = std::upper_bound(reads.cbegin(), reads.cend(), offset,
                                            [](qint64 at, const Read &read) { return at < read.offset; });
        i = std::max<qsizetype>(after - reads.cbegin() - 1, 0);
    }
    return i;
}

TelegramStream::ReadTimes TelegramStreamPrivate::readTimes(const Segment &entry) const noexcept
{
    // Every value comes from a feed, which listed its read: reads is empty only before the first.
    const qsizetype first = readAt(entry.offset);
    const qsizetype last = readAt(entry.offset + entry.size - 1);
    return first < 0 ? TelegramStream::ReadTimes {}
                     : TelegramStream::ReadTimes {reads.at(first).wall, reads.at(last).wall, reads.at(first).monotonic,
                           reads.at(last).monotonic};
}

void TelegramStreamPrivate::trackTail(QByteArrayView chunk, qint64 chunkOffset, const QList<Segment> &segments)
{
    if (!segments.isEmpty()) {
        const Segment &last = segments.constLast();
        settled = base + last.offset + last.size;
    }
    const qint64 pending = position() - settled;
    if (settled >= chunkOffset) { // the pending bytes begin in this chunk
        const auto tailFrom = static_cast<qsizetype>(settled - chunkOffset);
        if (pending == 0)
            tailKind = TailKind::None;
        else if (chunk.at(tailFrom) != STX)
            tailKind = TailKind::Outside;
        else
            tailKind = pending <= splitter.maximumFrameSize() ? TailKind::Frame : TailKind::Skipping;
        if (tailKind == TailKind::Frame)
            tail = QByteArray(chunk.constData() + tailFrom, static_cast<qsizetype>(pending));
        else
            tail.clear();
    } else if (tailKind == TailKind::Frame) { // an open frame goes on through this chunk
        if (pending <= splitter.maximumFrameSize()) {
            tail.append(chunk.data(), chunk.size());
        } else {
            tailKind = TailKind::Skipping;
            tail.clear();
        }
    }
}

void TelegramStreamPrivate::setMaximumFrameSize(qsizetype maximum)
{
    maximum = std::max(maximum, MINIMUM_FRAME_SIZE);
    if (maximum == splitter.maximumFrameSize())
        return;
    // The new splitter must hold what the old one holds: the bytes after `settled`. An open
    // frame is fed again; a run outside a frame only counts, so any bytes without STX stand in
    // for it; a frame that is being skipped as too long stays skipped, so the new splitter is
    // made to skip a stand-in frame that is too long for it as well, which begins `skew` bytes
    // earlier than the real one, and its segment is corrected when it is made a value. None of
    // these feeds completes a segment: after its first byte, none holds an STX or an ETX.
    static const char FILLER[4096] = {};
    const qint64 pending = position() - settled;
    TelegramSplitter fresh(maximum);
    const auto feedFiller = [&fresh](qint64 bytes) {
        while (bytes > 0) {
            const qint64 n = std::min<qint64>(bytes, sizeof FILLER);
            static_cast<void>(fresh.feed(QByteArrayView(FILLER, static_cast<qsizetype>(n))));
            bytes -= n;
        }
    };
    skew = 0;
    base = settled;
    switch (tailKind) {
    case TailKind::None: break;
    case TailKind::Outside: feedFiller(pending); break;
    case TailKind::Frame: {
        static_cast<void>(fresh.feed(tail));
        if (pending > maximum) {
            tailKind = TailKind::Skipping;
            tail.clear();
        }
        break;
    }
    case TailKind::Skipping: {
        const qint64 standIn = std::max<qint64>(pending, qint64(maximum) + 1);
        skew = standIn - pending;
        base = settled - skew;
        static_cast<void>(fresh.feed(QByteArrayView(&STX, 1)));
        feedFiller(standIn - 1);
        break;
    }
    }
    splitter = std::move(fresh);
}

} // namespace RylUtils

template<>
RylUtils::TelegramStreamPrivate *QSharedDataPointer<RylUtils::TelegramStreamPrivate>::clone()
{
    auto *copy = new RylUtils::TelegramStreamPrivate(*d);
    // The waiting telegrams' rooms belong to the stream copied: the copy's get their own.
    RylUtils::TelegramStreamPrivate::layOut(copy->entries, copy->head, QByteArrayView(), 0);
    return copy;
}

namespace RylUtils {

TelegramStream::TelegramStream(Telegram::Protocol protocol, qsizetype maximumFrameSize)
    : d(new TelegramStreamPrivate(protocol, maximumFrameSize))
{
}

TelegramStream::TelegramStream(const TelegramStream &other) = default;
TelegramStream::TelegramStream(TelegramStream &&other) noexcept = default;
TelegramStream &TelegramStream::operator=(const TelegramStream &other) = default;
TelegramStream &TelegramStream::operator=(TelegramStream &&other) noexcept = default;
TelegramStream::~TelegramStream() = default;

void TelegramStream::feed(QByteArrayView bytes, qint64 wallNs, qint64 monotonicNs)
{
    if (!bytes.isEmpty())
        d->feed(bytes, wallNs, monotonicNs);
}

void TelegramStream::finish()
{
    d->end(false);
}

void TelegramStream::cutByLoss()
{
    d->end(true);
}

bool TelegramStream::hasTelegram() const noexcept
{
    return d->available() > 0;
}

qsizetype TelegramStream::telegramsAvailable() const noexcept
{
    return d->available();
}

Telegram TelegramStream::takeTelegram()
{
    TelegramStreamPrivate *const p = d.data();
    if (p->available() == 0)
        return Telegram();
    return p->takeNext();
}

QList<Telegram> TelegramStream::takeAllTelegrams()
{
    TelegramStreamPrivate *const p = d.data();
    QList<Telegram> values;
    values.reserve(p->available());
    while (p->available() > 0)
        values.append(p->takeNext());
    return values;
}

TelegramStream::ReadTimes TelegramStream::nextReadTimes() const noexcept
{
    if (d->available() == 0)
        return {};
    return d->readTimes(d->entries.at(d->head));
}

Telegram::Protocol TelegramStream::protocol() const noexcept
{
    return d->protocol;
}

qsizetype TelegramStream::maximumFrameSize() const noexcept
{
    return d->splitter.maximumFrameSize();
}

void TelegramStream::setMaximumFrameSize(qsizetype bytes)
{
    d->setMaximumFrameSize(bytes);
}

qint64 TelegramStream::position() const noexcept
{
    return d->position();
}

TelegramStream::Counters TelegramStream::counters() const noexcept
{
    return d->counters;
}

} // namespace RylUtils
