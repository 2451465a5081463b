// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_decode.h>

#include <QtCore/QIODevice>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace RylUtils {

namespace {

using Segment = TelegramSplitter::Segment;

constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr qsizetype MINIMUM_FRAME_SIZE = 2; // STX ETX

// Largest piece read from the device at once; keeps the segments of one read small.
constexpr qint64 READ_CHUNK = 64 * 1024;
// With the queue on, the smallest read.
constexpr qint64 MINIMUM_QUEUED_READ = 64;

// QIODevice's text when the device set none.
const char *const UNKNOWN_ERROR = "Unknown error";

// The largest SFM identifier and payload that a receiver accepts.
constexpr unsigned int MAXIMUM_SFM_ID = 0x7FFF;
constexpr qsizetype MAXIMUM_SFM_PAYLOAD = 255;

// By name too, for connections made with SIGNAL() and SLOT(); registering again costs little.
void registerMetaTypes()
{
    qRegisterMetaType<RylUtils::SfmMessage>("RylUtils::SfmMessage");
    qRegisterMetaType<RylUtils::TelegramSplitter::Segment::Kind>("RylUtils::TelegramSplitter::Segment::Kind");
    qRegisterMetaType<RylUtils::TelegramChannel::Counters>("RylUtils::TelegramChannel::Counters");
    qRegisterMetaType<RylUtils::TelegramChannel::EndReason>("RylUtils::TelegramChannel::EndReason");
    qRegisterMetaType<RylUtils::Telegram>("RylUtils::Telegram");
}

// The end of the piece of @p bytes from @p from on that holds @p count STX or ETX bytes (those
// at which the splitter completes a segment), or the end of @p bytes if it holds fewer.
qsizetype afterControls(const QByteArray &bytes, qsizetype from, qsizetype count)
{
    const char *const begin = bytes.constData();
    const char *const end = begin + bytes.size();
    const auto next = [end](const char *at, char byte) {
        const void *const found = std::memchr(at, byte, static_cast<std::size_t>(end - at));
        return found ? static_cast<const char *>(found) : end;
    };
    const char *stx = next(begin + from, STX);
    const char *etx = next(begin + from, ETX);
    for (;;) {
        const char *const control = std::min(stx, etx);
        if (control == end)
            return bytes.size();
        if (--count <= 0)
            return control - begin + 1;
        if (control == stx)
            stx = next(control + 1, STX);
        else
            etx = next(control + 1, ETX);
    }
}

qint64 wallClockNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// What the decoder makes of one telegram.
struct Decoded
{
    bool ok = false;
    SfmMessage message;
    QByteArray payload;
    QString error;
    qint32 headerId = -1; // for a rejected SFM telegram: the identifier its header names, if any
};

// The one place that calls the decoders: without exceptions, so that a damaged telegram costs
// about what a good one does.
Decoded decode(TelegramChannel::Protocol protocol, const QByteArray &telegram)
{
    Decoded result;
    if (protocol == TelegramChannel::Sfm) {
        SfmDecodeResult decoded = decodeSfmTelegram(telegram);
        result.ok = decoded.ok();
        if (result.ok) {
            result.message = decoded.takeMessage();
        } else {
            result.error = QString::fromLatin1(decoded.errorText());
            if (const std::optional<unsigned int> id = decoded.headerId())
                result.headerId = static_cast<qint32>(*id);
        }
    } else {
        // The splitter's telegrams run from STX to ETX and hold at least these two bytes, which
        // is all that the ESC decoder checks: it refuses none of them. The error text is "" then.
        EscDecodeResult decoded = decodeEscTelegram(telegram);
        result.ok = decoded.ok();
        result.payload = decoded.takePayload();
        result.error = QString::fromLatin1(decoded.errorText());
    }
    return result;
}

// The value kind of a segment that is no telegram.
Telegram::Kind discardedKind(Segment::Kind kind, bool lineLost)
{
    if (kind == Segment::Incomplete)
        return lineLost ? Telegram::CutByLoss : Telegram::Incomplete;
    if (kind == Segment::Interrupted)
        return Telegram::Interrupted;
    return kind == Segment::TooLong ? Telegram::TooLong : Telegram::OutsideFrame;
}

} // namespace

class TelegramChannelPrivate
{
public:
    TelegramChannelPrivate(TelegramChannel *channel, TelegramChannel::Protocol proto)
        : q(channel)
        , protocol(proto)
    {
    }

    ~TelegramChannelPrivate()
    {
        // A slot deleted the channel while it was emitting: tell the emitting frame.
        if (deleted)
            *deleted = true;
    }

    // Connects to @p dev (which may be null) and queues the first read.
    void attach(QIODevice *dev);
    // Drops the connections to the current device, and the device.
    void detach();

    // Reads what the device has and reports it; at the end of the stream (@p end) also what is
    // pending, then finished(). @p drain reads everything the device holds, whatever the queue
    // holds. Called from the device's signals, the first queued read, a resumed read, finish()
    // and lineLost(). While a signal is being emitted, a nested call only leaves a note for the
    // emitting frame, so that signals keep stream order.
    void pump(TelegramChannel::EndReason end, bool drain);

    // The steps of pump(). Each returns false when a slot deleted the channel (then the caller
    // returns at once, touching nothing) or stopped it by closing or deleting the device.
    bool readAvailable(const bool &gone);
    bool feedHeld(const bool &gone);
    bool deliver(QList<Segment> &segments, const bool &gone, bool lineLost = false);
    bool notify(const bool &gone);
    bool endStream(const bool &gone);
    bool cutByLoss(const bool &gone);

    // The device closes or goes away. From a slot of ours, that stops the channel.
    void deviceClosing(bool destroyed);

    // Remembers the unreported tail of the stream after @p chunk, read at stream offset
    // @p chunkOffset, for setMaximumFrameSize().
    void trackTail(QByteArrayView chunk, qint64 chunkOffset, const QList<Segment> &segments);
    void replaceSplitter(qsizetype maximum);

    // The queue.
    [[nodiscard]] bool queueing() const noexcept { return queueLimit > 0; }
    [[nodiscard]] bool queueFull() const noexcept
    {
        return queueing() && (queue.size() >= queueLimit || !waiting.isEmpty());
    }
    [[nodiscard]] qsizetype room() const noexcept
    {
        return queueing() ? std::max<qsizetype>(queueLimit - queue.size() - waiting.size(), 0) : 0;
    }
    // Moves waiting values into the queue as far as it has room; whether any moved.
    bool admitWaiting();
    void startQueue();
    // Queues the value(s) of a segment; a telegram's bytes are taken over. Returns the last.
    Telegram &enqueue(Telegram::Kind kind, qint64 offset, qint64 size, QByteArray *telegram);
    void splitLongRun();
    void skipValue(qint64 end) { valued = std::max(valued, end); }
    [[nodiscard]] QByteArray streamBytes(qint64 from, qint64 to) const;
    void keepUnvalued();
    [[nodiscard]] qint64 readTimeAt(qint64 offset) const;
    void resumeLater();

    bool send(const QByteArray &telegram);
    bool refuseSend(const char *why)
    {
        sendError = QString::fromLatin1(why);
        return false;
    }

    TelegramChannel *const q;
    QPointer<QIODevice> device;
    QList<QMetaObject::Connection> connections; // to the device
    quint64 generation = 0; // counts attach(), so that a queued first read finds its device
    const TelegramChannel::Protocol protocol;
    TelegramSplitter splitter;
    TelegramChannel::Counters counters;
    QByteArray readBuffer; // the piece being read, kept for the next read
    // With the queue full, the part of the last piece that was not fed yet (from heldFrom on).
    QByteArray held;
    qsizetype heldFrom = 0;

    // Stream offset of the current splitter's offset 0 (moves when setMaximumFrameSize()
    // replaces the splitter).
    qint64 base = 0;
    // Added to the offset (and taken from the size) of the first segment of a replaced splitter
    // that had to skip a frame already too long: see replaceSplitter().
    qint64 skew = 0;

    // End of the last segment handed out by the splitter: the splitter still holds the bytes
    // after it, which are nothing (None), a run outside a frame (Outside), an open frame of at
    // most the maximum size (Frame; its bytes are `tail`) or a frame beyond the maximum that is
    // being skipped (Skipping).
    enum class TailKind : quint8 { None, Outside, Frame, Skipping };
    qint64 settled = 0;
    QByteArray tail;
    TailKind tailKind = TailKind::None;

    // The pull interface, on while queueLimit > 0. `raw` holds the stream bytes from rawStart
    // up to the piece being fed (`piece`, at pieceOffset): those of values not made yet, as far
    // as they may become discarded ranges. `valued` is the end of the last value made, and
    // segments that begin before queueFrom (pending when the queue was turned on) are left out.
    // readTimes holds (stream offset of a read's first byte, wall-clock time) for the reads
    // whose bytes are still in `raw`, oldest first.
    qsizetype queueLimit = 0;
    QList<Telegram> queue;
    // Values made while the queue was full, oldest first: the pieces of a discarded run that
    // ended in the piece being fed (one segment, several values), and whatever a read made that
    // had to read on (finish(), lineLost()). They enter the queue as readTelegram() makes room;
    // meanwhile the queue counts as full.
    QList<Telegram> waiting;
    QByteArray raw;
    qint64 rawStart = 0;
    QByteArrayView piece;
    qint64 pieceOffset = 0;
    qint64 valued = 0;
    qint64 queueFrom = 0;
    QList<std::pair<qint64, qint64>> readTimes;
    bool queuedSinceNotify = false;
    bool paused = false; // the queue is full: reading waits for readTelegram()
    bool resumeQueued = false;

    TelegramChannel::EndReason endReason = TelegramChannel::NotEnded;
    QString endError;
    QString sendError;
    QString lossReason;
    bool lost = false; // lineLost() detached the device; setDevice() or finish() follows

    bool *deleted = nullptr; // set while emitting; the destructor sets *deleted = true
    bool emitting = false;
    bool readAgain = false; // readyRead() arrived while emitting
    bool drain = false; // read everything the device holds, whatever the queue holds
    TelegramChannel::EndReason endRequested = TelegramChannel::NotEnded; // the end arrived
    bool lossRequested = false; // lineLost() was called
    bool stopped = false; // a slot closed or deleted the device
    bool finished = false;
};

void TelegramChannelPrivate::attach(QIODevice *dev)
{
    device = dev;
    ++generation;
    if (!dev)
        return;
    connections.append(QObject::connect(dev, &QIODevice::readyRead, q, [this] {
        pump(TelegramChannel::NotEnded, false);
    }));
    connections.append(QObject::connect(dev, &QIODevice::readChannelFinished, q, [this] {
        pump(TelegramChannel::EndOfInput, false);
    }));
    connections.append(QObject::connect(dev, &QIODevice::aboutToClose, q, [this] { deviceClosing(false); }));
    connections.append(QObject::connect(dev, &QObject::destroyed, q, [this] { deviceClosing(true); }));
    // Data that is already there: read once the caller has connected its slots.
    QMetaObject::invokeMethod(
        q,
        [this, expected = generation] {
            if (generation == expected)
                pump(TelegramChannel::NotEnded, false);
        },
        Qt::QueuedConnection);
}

void TelegramChannelPrivate::detach()
{
    for (const QMetaObject::Connection &connection : std::as_const(connections))
        QObject::disconnect(connection);
    connections.clear();
    device.clear();
    ++generation;
}

void TelegramChannelPrivate::pump(TelegramChannel::EndReason end, bool drainAll)
{
    if (finished)
        return;
    if (end != TelegramChannel::NotEnded && endRequested == TelegramChannel::NotEnded)
        endRequested = end;
    drain = drain || drainAll;
    if (emitting) {
        readAgain = true;
        return;
    }
    bool gone = false;
    deleted = &gone;
    emitting = true;
    bool ok = true;
    do {
        readAgain = false;
        ok = readAvailable(gone);
    } while (ok && readAgain);
    if (ok && lossRequested)
        ok = cutByLoss(gone);
    if (ok && endRequested != TelegramChannel::NotEnded && !paused)
        endStream(gone);
    if (gone)
        return;
    if (stopped) {
        notify(gone); // the values queued before a slot closed or deleted the device
        if (gone)
            return;
    }
    if (stopped && !finished) {
        finished = true;
        endReason = TelegramChannel::Closed;
    }
    drain = false;
    emitting = false;
    deleted = nullptr;
}

bool TelegramChannelPrivate::readAvailable(const bool &gone)
{
    paused = false;
    if (!feedHeld(gone))
        return false;
    QIODevice *const dev = device.data();
    if (!dev || !dev->isReadable() || !held.isEmpty())
        return true;
    // A device that is closing or at its end tells what it still holds; reading beyond that
    // would only make a closing socket warn.
    const bool ending = endRequested == TelegramChannel::EndOfInput || endRequested == TelegramChannel::Closed;
    for (;;) {
        if (queueFull() && !drain) {
            paused = true;
            return true;
        }
        paused = false;
        // One buffer for every read, unless a slot kept the previous piece.
        if (!readBuffer.isDetached())
            readBuffer = QByteArray();
        // With the queue on, a read brings at most as many bytes as the queue has room for
        // values (each byte completes at most one), so it is seldom held back in part.
        const qint64 wanted = queueing() ? std::clamp<qint64>(room(), MINIMUM_QUEUED_READ, READ_CHUNK) : READ_CHUNK;
        if (ending && dev->bytesAvailable() <= 0)
            break;
        readBuffer.resize(static_cast<qsizetype>(wanted));
        // Read until the device gives nothing: bytesAvailable() is 0 on some devices that hold
        // data (a QFile on a pipe).
        const qint64 got = dev->read(readBuffer.data(), wanted);
        if (got <= 0)
            break;
        readBuffer.resize(static_cast<qsizetype>(got));
        const qint64 offset = base + splitter.position();
        const qint64 readTime = wallClockNanoseconds();
        counters.bytesRead += got;
        Q_EMIT q->chunkRead(readBuffer, offset);
        if (gone || stopped)
            return false;
        // After the signal: a slot may turn the queue on, and its values begin with this read.
        if (queueing())
            readTimes.append({offset, readTime});
        held = readBuffer;
        heldFrom = 0;
        if (!feedHeld(gone))
            return false;
        if (!held.isEmpty())
            return true; // the queue is full
        if (device.data() != dev)
            return true; // a slot called setDevice() or lineLost()
    }
    return true;
}

bool TelegramChannelPrivate::feedHeld(const bool &gone)
{
    while (heldFrom < held.size()) {
        if (queueFull() && !drain) {
            paused = true;
            return true;
        }
        // With the queue on, feed no more than the queue has room for: every segment that a
        // piece completes ends at one of its STX or ETX bytes.
        qsizetype end = held.size();
        if (queueing() && !drain && room() < end - heldFrom)
            end = afterControls(held, heldFrom, room());
        const QByteArrayView pieceView = QByteArrayView(held).sliced(heldFrom, end - heldFrom);
        const qint64 offset = base + splitter.position();
        heldFrom = end;
        piece = pieceView;
        pieceOffset = offset;
        QList<Segment> segments = splitter.feed(pieceView);
        trackTail(pieceView, offset, segments);
        const bool delivered = deliver(segments, gone);
        if (gone)
            return false;
        if (queueing()) {
            splitLongRun();
            keepUnvalued();
        }
        piece = QByteArrayView();
        pieceOffset = base + splitter.position();
        if (!delivered || !notify(gone))
            return false;
    }
    held = QByteArray();
    heldFrom = 0;
    return true;
}

bool TelegramChannelPrivate::deliver(QList<Segment> &segments, const bool &gone, bool lineLost)
{
    // The segments came from the splitter as it is now; a slot may replace it meanwhile.
    const qint64 listBase = base;
    qint64 listSkew = 0;
    if (!segments.isEmpty())
        std::swap(listSkew, skew);
    for (Segment &segment : segments) {
        const qint64 offset = listBase + segment.offset + listSkew;
        const qint64 size = segment.size - listSkew;
        listSkew = 0;
        if (queueing() && offset < queueFrom) // pending when the queue was turned on
            skipValue(offset + size);
        const bool queued = queueing() && offset >= queueFrom;
        if (segment.kind == Segment::Telegram) {
            // A telegram's value takes over the bytes and the result once the signal is out.
            ++counters.telegrams;
            Decoded result = decode(protocol, segment.telegram);
            if (!result.ok) {
                ++counters.failed;
                Q_EMIT q->telegramRejected(segment.telegram, result.error, offset);
                if (gone)
                    return false;
                if (queued) {
                    Telegram &value = enqueue(Telegram::Rejected, offset, size, &segment.telegram);
                    value.setErrorString(std::move(result.error));
                    value.setHeaderId(result.headerId);
                }
            } else {
                ++counters.decoded;
                if (protocol == TelegramChannel::Sfm)
                    Q_EMIT q->sfmMessageReceived(result.message, offset, segment.telegram);
                else
                    Q_EMIT q->escPayloadReceived(result.payload, offset, segment.telegram);
                if (gone)
                    return false;
                if (queued) {
                    Telegram &value = enqueue(Telegram::Decoded, offset, size, &segment.telegram);
                    if (protocol == TelegramChannel::Sfm)
                        value.setSfmMessage(std::move(result.message));
                    else
                        value.setEscPayload(std::move(result.payload));
                }
            }
        } else {
            ++counters.discardedRanges;
            counters.discardedBytes += size;
            if (queued) // before the signal: a slot may turn the queue off, and its bytes with it
                enqueue(discardedKind(segment.kind, lineLost), offset, size, nullptr);
            Q_EMIT q->bytesDiscarded(offset, size, segment.kind);
        }
        if (gone || stopped)
            return false;
    }
    return true;
}

bool TelegramChannelPrivate::notify(const bool &gone)
{
    if (!queuedSinceNotify)
        return true;
    queuedSinceNotify = false;
    Q_EMIT q->telegramsReceived();
    return !gone && !stopped;
}

bool TelegramChannelPrivate::endStream(const bool &gone)
{
    QList<Segment> segments = splitter.finish();
    settled = base + splitter.position();
    tail.clear();
    tailKind = TailKind::None;
    if (!deliver(segments, gone) || !notify(gone))
        return false;
    finished = true;
    endReason = endRequested;
    if (endReason == TelegramChannel::Lost) {
        endError = lossReason;
    } else if (endReason != TelegramChannel::Requested && device) {
        const QString text = device->errorString();
        if (text != QLatin1String(UNKNOWN_ERROR))
            endError = text;
    }
    paused = false;
    Q_EMIT q->finished();
    return !gone;
}

bool TelegramChannelPrivate::cutByLoss(const bool &gone)
{
    lossRequested = false;
    QList<Segment> segments = splitter.finish();
    settled = base + splitter.position();
    tail.clear();
    tailKind = TailKind::None;
    detach();
    lost = true;
    paused = false;
    return deliver(segments, gone, true) && notify(gone);
}

void TelegramChannelPrivate::deviceClosing(bool destroyed)
{
    if (emitting) {
        stopped = true;
        return;
    }
    if (destroyed)
        device.clear();
    pump(TelegramChannel::Closed, true);
}

void TelegramChannelPrivate::startQueue()
{
    // Values begin with the first segment that begins from here on.
    queueFrom = base + splitter.position();
    rawStart = valued = pieceOffset = queueFrom;
    raw.clear();
    readTimes.clear();
}

Telegram &TelegramChannelPrivate::enqueue(Telegram::Kind kind, qint64 offset, qint64 size, QByteArray *telegram)
{
    // A discarded range comes in pieces of at most MAXIMUM_DISCARDED_SIZE; splitLongRun() may
    // have made the first ones already.
    qint64 from = std::max(offset, valued);
    const qint64 end = offset + size;
    Telegram *last = nullptr;
    do {
        const qint64 pieceEnd = telegram ? end : std::min(end, from + Telegram::MAXIMUM_DISCARDED_SIZE);
        const bool wait = !waiting.isEmpty() || (queueing() && queue.size() >= queueLimit);
        Telegram &value = wait ? waiting.emplaceBack() : queue.emplaceBack();
        last = &value;
        value.setKind(kind);
        value.setProtocol(protocol == TelegramChannel::Sfm ? Telegram::Sfm : Telegram::Esc);
        value.setOffset(from);
        if (telegram)
            value.setBytes(std::move(*telegram));
        else
            value.setBytes(streamBytes(from, pieceEnd));
        value.setFirstReadTime(readTimeAt(from));
        value.setLastReadTime(readTimeAt(pieceEnd - 1));
        from = pieceEnd;
    } while (from < end);
    queuedSinceNotify = true;
    valued = end;
    return *last;
}

bool TelegramChannelPrivate::admitWaiting()
{
    bool admitted = false;
    while (!waiting.isEmpty() && (!queueing() || queue.size() < queueLimit)) {
        queue.append(waiting.takeFirst());
        admitted = true;
    }
    return admitted;
}

void TelegramChannelPrivate::splitLongRun()
{
    // A long run of discarded bytes is queued in pieces while it goes on, so that `raw` stays
    // small; the pieces wait while the queue is full.
    if (tailKind != TailKind::Outside && tailKind != TailKind::Skipping)
        return;
    if (settled < queueFrom)
        return;
    const Telegram::Kind kind = tailKind == TailKind::Outside ? Telegram::OutsideFrame : Telegram::TooLong;
    const qint64 position = base + splitter.position();
    while (position - valued >= Telegram::MAXIMUM_DISCARDED_SIZE && (room() > 0 || drain)) {
        const qint64 from = valued;
        enqueue(kind, from, Telegram::MAXIMUM_DISCARDED_SIZE, nullptr);
    }
}

QByteArray TelegramChannelPrivate::streamBytes(qint64 from, qint64 to) const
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

void TelegramChannelPrivate::keepUnvalued()
{
    // Keeps the bytes from `valued` on, up to the end of the piece, for the values still to come.
    // A telegram's bytes come from the splitter, but whether pending bytes end as a telegram is
    // not known yet.
    const qint64 end = pieceOffset + piece.size();
    if (valued >= pieceOffset) {
        raw.truncate(0);
        rawStart = std::min(valued, end);
        raw.append(piece.data() + (rawStart - pieceOffset), static_cast<qsizetype>(end - rawStart));
    } else {
        if (valued > rawStart) {
            raw.remove(0, static_cast<qsizetype>(valued - rawStart));
            rawStart = valued;
        }
        raw.append(piece.data(), piece.size());
    }
    // Keep the read that brought the byte at rawStart, and those after it.
    qsizetype keepFrom = 0;
    while (keepFrom + 1 < readTimes.size() && readTimes.at(keepFrom + 1).first <= rawStart)
        ++keepFrom;
    if (keepFrom > 0)
        readTimes.remove(0, keepFrom);
}

qint64 TelegramChannelPrivate::readTimeAt(qint64 offset) const
{
    // A value's bytes were read with the queue on, and keepUnvalued() keeps the read that
    // brought rawStart, so the first read listed begins at or before @p offset; the newest one
    // is usually the one sought.
    qsizetype i = readTimes.size() - 1;
    while (i > 0 && readTimes.at(i).first > offset)
        --i;
    return i < 0 ? 0 : readTimes.at(i).second;
}

void TelegramChannelPrivate::resumeLater()
{
    if (!paused || resumeQueued || finished)
        return;
    resumeQueued = true;
    QMetaObject::invokeMethod(
        q,
        [this] {
            resumeQueued = false;
            if (paused && !queueFull()) {
                pump(TelegramChannel::NotEnded, false);
            } else if (queuedSinceNotify && !emitting) {
                // Values that waited entered the queue, which is full again: no read tells of them.
                queuedSinceNotify = false;
                Q_EMIT q->telegramsReceived();
            }
        },
        Qt::QueuedConnection);
}

void TelegramChannelPrivate::trackTail(QByteArrayView chunk, qint64 chunkOffset, const QList<Segment> &segments)
{
    if (!segments.isEmpty()) {
        const Segment &last = segments.constLast();
        settled = base + last.offset + last.size;
    }
    const qint64 pending = base + splitter.position() - settled;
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

void TelegramChannelPrivate::replaceSplitter(qsizetype maximum)
{
    if (maximum == splitter.maximumFrameSize())
        return;
    // The new splitter must hold what the old one holds: the bytes after `settled`. An open
    // frame is fed again; a run outside a frame only counts, so any bytes without STX stand in
    // for it; a frame that is being skipped as too long stays skipped, so the new splitter is
    // made to skip a stand-in frame that is too long for it as well, which begins `skew` bytes
    // earlier than the real one, and its segment is corrected when it is reported. None of these
    // feeds completes a segment: after its first byte, none holds an STX or an ETX.
    static const char FILLER[4096] = {};
    const qint64 position = base + splitter.position();
    const qint64 pending = position - settled;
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

bool TelegramChannelPrivate::send(const QByteArray &telegram)
{
    QIODevice *const dev = device.data();
    if (!dev)
        return refuseSend(lost ? "the line is lost" : "no device");
    if (!dev->isWritable())
        return refuseSend("device not open for writing");
    const char *data = telegram.constData();
    qint64 left = telegram.size();
    while (left > 0) {
        const qint64 written = dev->write(data, left);
        if (written <= 0) {
            sendError = dev->errorString();
            return false;
        }
        data += written;
        left -= written;
    }
    sendError.clear();
    return true;
}

TelegramChannel::TelegramChannel(QIODevice *device, Protocol protocol, QObject *parent)
    : QObject(parent)
    , d(new TelegramChannelPrivate(this, protocol))
{
    registerMetaTypes();
    d->attach(device);
}

TelegramChannel::~TelegramChannel() = default;

QIODevice *TelegramChannel::device() const
{
    return d->device.data();
}

void TelegramChannel::setDevice(QIODevice *device)
{
    if (device == d->device.data() && !d->lost)
        return;
    // What the old device still holds belongs to the stream before the new device's bytes.
    if (d->device && !d->emitting)
        d->pump(NotEnded, true);
    d->detach();
    d->lost = false;
    d->lossReason.clear();
    d->attach(device);
}

void TelegramChannel::lineLost(const QString &reason)
{
    if (d->finished)
        return;
    d->lossReason = reason;
    d->lossRequested = true;
    d->pump(NotEnded, true);
}

bool TelegramChannel::isLineLost() const noexcept
{
    return d->lost;
}

TelegramChannel::Protocol TelegramChannel::protocol() const noexcept
{
    return d->protocol;
}

qsizetype TelegramChannel::maximumFrameSize() const noexcept
{
    return d->splitter.maximumFrameSize();
}

void TelegramChannel::setMaximumFrameSize(qsizetype bytes)
{
    d->replaceSplitter(std::max(bytes, MINIMUM_FRAME_SIZE));
}

TelegramChannel::Counters TelegramChannel::counters() const noexcept
{
    return d->counters;
}

bool TelegramChannel::sendSfm(const SfmMessage &message)
{
    if (message.id() > MAXIMUM_SFM_ID)
        return d->refuseSend("identifier above 0x7FFF");
    if (message.payload().size() > MAXIMUM_SFM_PAYLOAD)
        return d->refuseSend("payload of more than 255 bytes");
    return d->send(byteStreamFromSfmMessage(message));
}

bool TelegramChannel::sendEsc(const QByteArray &payload)
{
    return d->send(byteStreamFromEscMessage(payload));
}

QString TelegramChannel::sendErrorString() const
{
    return d->sendError;
}

void TelegramChannel::finish()
{
    d->pump(d->lost ? Lost : Requested, true);
}

bool TelegramChannel::isFinished() const noexcept
{
    return d->finished;
}

TelegramChannel::EndReason TelegramChannel::endReason() const noexcept
{
    return d->endReason;
}

QString TelegramChannel::endErrorString() const
{
    return d->endError;
}

qsizetype TelegramChannel::queueLimit() const noexcept
{
    return d->queueLimit;
}

void TelegramChannel::setQueueLimit(qsizetype telegrams)
{
    const qsizetype limit = std::max<qsizetype>(telegrams, 0);
    if (limit > 0 && d->queueLimit == 0)
        d->startQueue();
    if (limit == 0) {
        d->raw.clear();
        d->readTimes.clear();
    }
    d->queueLimit = limit;
    if (d->admitWaiting())
        d->queuedSinceNotify = true;
    d->resumeLater();
}

qsizetype TelegramChannel::telegramsAvailable() const noexcept
{
    return d->queue.size();
}

Telegram TelegramChannel::readTelegram()
{
    if (d->queue.isEmpty())
        return Telegram();
    Telegram value = d->queue.takeFirst();
    if (d->admitWaiting())
        d->queuedSinceNotify = true; // told with the next read
    d->resumeLater();
    return value;
}

QList<Telegram> TelegramChannel::readAllTelegrams()
{
    QList<Telegram> values;
    values.swap(d->queue);
    values.append(std::move(d->waiting));
    d->waiting.clear();
    d->resumeLater();
    return values;
}

} // namespace RylUtils
