// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/telegram_channel.h>

#include <QtCore/QIODevice>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>

namespace RylUtils {

namespace {

using Segment = TelegramSplitter::Segment;

constexpr char STX = 0x02;
constexpr qsizetype MINIMUM_FRAME_SIZE = 2; // STX ETX

// Largest piece read from the device at once; keeps the segments of one read small.
constexpr qint64 READ_CHUNK = 64 * 1024;

// The largest SFM identifier and payload that a receiver accepts.
constexpr unsigned int MAXIMUM_SFM_ID = 0x7FFF;
constexpr qsizetype MAXIMUM_SFM_PAYLOAD = 255;

// By name too, for connections made with SIGNAL() and SLOT(); registering again costs little.
void registerMetaTypes()
{
    qRegisterMetaType<RylUtils::SfmMessage>("RylUtils::SfmMessage");
    qRegisterMetaType<RylUtils::TelegramSplitter::Segment::Kind>("RylUtils::TelegramSplitter::Segment::Kind");
    qRegisterMetaType<RylUtils::TelegramChannel::Counters>("RylUtils::TelegramChannel::Counters");
}

} // namespace

class TelegramChannelPrivate
{
public:
    TelegramChannelPrivate(TelegramChannel *channel, QIODevice *dev, TelegramChannel::Protocol proto)
        : q(channel)
        , device(dev)
        , protocol(proto)
    {
    }

    ~TelegramChannelPrivate()
    {
        // A slot deleted the channel while it was emitting: tell the emitting frame.
        if (deleted)
            *deleted = true;
    }

    // Reads what the device has and reports it; at the end of the stream (@p end) also what is
    // pending, then finished(). Called from the device's signals, the first queued read and
    // finish(). While a signal is being emitted, a nested call only leaves a note for the
    // emitting frame, so that signals keep stream order.
    void pump(bool end);

    // The steps of pump(). Each returns false when a slot deleted the channel (then the caller
    // returns at once, touching nothing) or stopped it by closing or deleting the device.
    bool readAvailable(const bool &gone);
    bool deliver(const QList<Segment> &segments, const bool &gone);
    bool endStream(const bool &gone);

    // The device closes or goes away. From a slot of ours, that stops the channel.
    void deviceClosing(bool destroyed);

    // Remembers the unreported tail of the stream after @p chunk, read at stream offset
    // @p chunkOffset, for setMaximumFrameSize().
    void trackTail(const QByteArray &chunk, qint64 chunkOffset, const QList<Segment> &segments);
    void replaceSplitter(qsizetype maximum);

    bool send(const QByteArray &telegram) const;

    TelegramChannel *const q;
    QPointer<QIODevice> device;
    const TelegramChannel::Protocol protocol;
    TelegramSplitter splitter;
    TelegramChannel::Counters counters;
    QByteArray readBuffer; // the piece being read, kept for the next read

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

    bool *deleted = nullptr; // set while emitting; the destructor sets *deleted = true
    bool emitting = false;
    bool readAgain = false; // readyRead() arrived while emitting
    bool endRequested = false; // the end of the stream arrived while emitting
    bool stopped = false; // a slot closed or deleted the device
    bool finished = false;
};

void TelegramChannelPrivate::pump(bool end)
{
    if (finished)
        return;
    if (emitting) {
        readAgain = true;
        endRequested = endRequested || end;
        return;
    }
    bool gone = false;
    deleted = &gone;
    emitting = true;
    do {
        readAgain = false;
        if (!readAvailable(gone))
            break;
    } while (readAgain);
    if (!gone && !stopped && (end || endRequested))
        endStream(gone);
    if (gone)
        return;
    if (stopped)
        finished = true;
    emitting = false;
    deleted = nullptr;
}

bool TelegramChannelPrivate::readAvailable(const bool &gone)
{
    QIODevice *const dev = device.data();
    if (!dev || !dev->isReadable())
        return true;
    for (;;) {
        // One buffer for every read, unless a slot kept the previous piece.
        if (!readBuffer.isDetached())
            readBuffer = QByteArray();
        const qint64 available = std::min(dev->bytesAvailable(), READ_CHUNK);
        readBuffer.resize(static_cast<qsizetype>(std::max<qint64>(available, 0)));
        const qint64 got = available > 0 ? dev->read(readBuffer.data(), available) : 0;
        if (got <= 0)
            break;
        readBuffer.resize(static_cast<qsizetype>(got));
        const QByteArray &chunk = readBuffer;
        const qint64 offset = base + splitter.position();
        counters.bytesRead += chunk.size();
        Q_EMIT q->chunkRead(chunk, offset);
        if (gone || stopped)
            return false;
        const QList<Segment> segments = splitter.feed(chunk);
        trackTail(chunk, offset, segments);
        if (!deliver(segments, gone))
            return false;
    }
    return true;
}

bool TelegramChannelPrivate::deliver(const QList<Segment> &segments, const bool &gone)
{
    // The segments came from the splitter as it is now; a slot may replace it meanwhile.
    const qint64 listBase = base;
    qint64 listSkew = 0;
    if (!segments.isEmpty())
        std::swap(listSkew, skew);
    for (const Segment &segment : segments) {
        const qint64 offset = listBase + segment.offset + listSkew;
        const qint64 size = segment.size - listSkew;
        listSkew = 0;
        if (segment.kind == Segment::Telegram) {
            ++counters.telegrams;
            SfmMessage message;
            QByteArray payload;
            bool rejected = false;
            QString error;
            try {
                if (protocol == TelegramChannel::Sfm)
                    message = byteStreamToSfmMessage(segment.telegram);
                else
                    payload = byteStreamToEscMessage(segment.telegram);
            } catch (const ConversionError &conversionError) {
                rejected = true;
                error = QString::fromLatin1(conversionError.what());
            }
            if (rejected) {
                ++counters.failed;
                Q_EMIT q->telegramRejected(segment.telegram, error, offset);
            } else {
                ++counters.decoded;
                if (protocol == TelegramChannel::Sfm)
                    Q_EMIT q->sfmMessageReceived(message, offset, segment.telegram);
                else
                    Q_EMIT q->escPayloadReceived(payload, offset, segment.telegram);
            }
        } else {
            ++counters.discardedRanges;
            counters.discardedBytes += size;
            Q_EMIT q->bytesDiscarded(offset, size, segment.kind);
        }
        if (gone || stopped)
            return false;
    }
    return true;
}

bool TelegramChannelPrivate::endStream(const bool &gone)
{
    const QList<Segment> segments = splitter.finish();
    settled = base + splitter.position();
    tail.clear();
    tailKind = TailKind::None;
    if (!deliver(segments, gone))
        return false;
    finished = true;
    Q_EMIT q->finished();
    return !gone;
}

void TelegramChannelPrivate::deviceClosing(bool destroyed)
{
    if (emitting) {
        stopped = true;
        return;
    }
    if (destroyed)
        device.clear();
    pump(true);
}

void TelegramChannelPrivate::trackTail(const QByteArray &chunk, qint64 chunkOffset, const QList<Segment> &segments)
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
            tail += chunk;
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

bool TelegramChannelPrivate::send(const QByteArray &telegram) const
{
    QIODevice *const dev = device.data();
    if (!dev || !dev->isWritable())
        return false;
    const char *data = telegram.constData();
    qint64 left = telegram.size();
    while (left > 0) {
        const qint64 written = dev->write(data, left);
        if (written <= 0)
            return false;
        data += written;
        left -= written;
    }
    return true;
}

TelegramChannel::TelegramChannel(QIODevice *device, Protocol protocol, QObject *parent)
    : QObject(parent)
    , d(new TelegramChannelPrivate(this, device, protocol))
{
    registerMetaTypes();
    if (!device)
        return;
    connect(device, &QIODevice::readyRead, this, [this] { d->pump(false); });
    connect(device, &QIODevice::readChannelFinished, this, [this] { d->pump(true); });
    connect(device, &QIODevice::aboutToClose, this, [this] { d->deviceClosing(false); });
    connect(device, &QObject::destroyed, this, [this] { d->deviceClosing(true); });
    // Data that is already there: read once the caller has connected its slots.
    QMetaObject::invokeMethod(
        this, [this] { d->pump(false); }, Qt::QueuedConnection);
}

TelegramChannel::~TelegramChannel() = default;

QIODevice *TelegramChannel::device() const
{
    return d->device.data();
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
    if (message.id() > MAXIMUM_SFM_ID || message.payload().size() > MAXIMUM_SFM_PAYLOAD)
        return false;
    return d->send(byteStreamFromSfmMessage(message));
}

bool TelegramChannel::sendEsc(const QByteArray &payload)
{
    return d->send(byteStreamFromEscMessage(payload));
}

void TelegramChannel::finish()
{
    d->pump(true);
}

bool TelegramChannel::isFinished() const noexcept
{
    return d->finished;
}

} // namespace RylUtils
