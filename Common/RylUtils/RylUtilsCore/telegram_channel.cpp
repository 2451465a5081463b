// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/telegram_channel.h>
#include "telegram_stream_p.h"

#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_enums.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QIODevice>
#include <QtCore/QMetaMethod>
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
    qRegisterMetaType<RylUtils::TelegramChannel::State>("RylUtils::TelegramChannel::State");
    qRegisterMetaType<RylUtils::TelegramChannel::Error>("RylUtils::TelegramChannel::Error");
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

qint64 monotonicNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

class TelegramChannelPrivate
{
public:
    TelegramChannelPrivate(TelegramChannel *channel, TelegramChannel::Protocol proto)
        : q(channel)
        , protocol(proto)
        , stream(toTelegramProtocol(proto))
        , made(stream.d.data())
    {
    }

    ~TelegramChannelPrivate()
    {
        TelegramStreamPrivate::releaseRooms(delivering, undecoded);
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
    // Emits the signals of the values that the stream made, and queues them.
    bool deliver(const bool &gone);
    bool notify(const bool &gone);
    bool endStream(const bool &gone);
    bool cutByLoss(const bool &gone);

    // The device closes or goes away. From a slot of ours, that stops the channel.
    void deviceClosing(bool destroyed);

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
    // Puts @p value at the end of the queue, or of the values that wait for room.
    void enqueue(Telegram &&value);
    void resumeLater();

    // Writes @p value's bytes whole; telegramWritten() tells of it.
    bool send(Telegram &&value);
    bool refuseSend(TelegramChannel::Error kind, const char *why)
    {
        sendError = QString::fromLatin1(why);
        return setError(kind, sendError);
    }
    // Makes @p kind the error with @p text and emits errorOccurred(); returns false (for send()),
    // also when a slot deleted the channel, which the caller then must not touch.
    bool setError(TelegramChannel::Error kind, const QString &text)
    {
        error = kind;
        errorText = text;
        Q_EMIT q->errorOccurred(kind);
        return false;
    }
    // What state() says now.
    [[nodiscard]] TelegramChannel::State currentState() const noexcept
    {
        if (finished)
            return TelegramChannel::FinishedState;
        return device && !lost ? TelegramChannel::ConnectedState : TelegramChannel::UnconnectedState;
    }
    // Emits stateChanged() if state() is not what it last told; false when a slot deleted the
    // channel or stopped it.
    bool announceState(const bool &gone)
    {
        const TelegramChannel::State now = currentState();
        if (now == announced)
            return true;
        announced = now;
        Q_EMIT q->stateChanged(now);
        return !gone && !stopped;
    }
    [[nodiscard]] bool wantsValues() const
    {
        static const QMetaMethod received = QMetaMethod::fromSignal(&TelegramChannel::telegramReceived);
        return q->isSignalConnected(received);
    }

    TelegramChannel *const q;
    QPointer<QIODevice> device;
    QList<QMetaObject::Connection> connections; // to the device
    quint64 generation = 0; // counts attach(), so that a queued first read finds its device
    const TelegramChannel::Protocol protocol;
    // Splits, decodes and times what is read.
    TelegramStream stream;
    TelegramStreamPrivate *const made;
    // The values whose signals are going out.
    QList<Segment> delivering;
    QList<TelegramStreamDiscard> deliveringDiscards;
    qsizetype undecoded = 0; // the first of `delivering` not decoded yet (a slot may stop the delivery)
    // Counted as the signals go out (the stream counts what it made, which may be further on).
    TelegramChannel::Counters counters;
    QByteArray readBuffer; // the piece being read, kept for the next read
    // With the queue full, the part of the last piece that was not fed yet (from heldFrom on).
    QByteArray held;
    qsizetype heldFrom = 0;

    // The pull interface, on while queueLimit > 0. Segments that begin before queueFrom
    // (pending when the queue was turned on) are left out.
    qsizetype queueLimit = 0;
    QList<Telegram> queue;
    // Values made while the queue was full, oldest first: the pieces of a discarded run that
    // ended in the piece being fed (one segment, several values), and whatever a read made that
    // had to read on (finish(), lineLost()). They enter the queue as readTelegram() makes room;
    // meanwhile the queue counts as full.
    QList<Telegram> waiting;
    qint64 queueFrom = 0;
    qint64 readWall = 0; // the times of the read being fed
    qint64 readMonotonic = 0;
    bool queuedSinceNotify = false;
    bool paused = false; // the queue is full: reading waits for readTelegram()
    bool resumeQueued = false;

    TelegramChannel::EndReason endReason = TelegramChannel::NotEnded;
    QString endError;
    QString sendError;
    QString lossReason;
    TelegramChannel::Error error = TelegramChannel::NoError;
    QString errorText;
    TelegramChannel::State announced = TelegramChannel::UnconnectedState; // what stateChanged() told last
    qint64 valuesMade = 0; // values reported, for waitForTelegramsReceived()
    qint64 written = 0; // bytes written: the outbound offset of the next one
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
        const qint64 offset = made->position();
        readWall = wallClockNanoseconds();
        readMonotonic = monotonicNanoseconds();
        counters.bytesRead += got;
        Q_EMIT q->chunkRead(readBuffer, offset);
        if (gone || stopped)
            return false;
        // A slot may have turned the queue on: its values begin with this read.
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
        heldFrom = end;
        made->feed(pieceView, readWall, readMonotonic);
        if (!deliver(gone) || !notify(gone))
            return false;
    }
    held = QByteArray();
    heldFrom = 0;
    return true;
}

bool TelegramChannelPrivate::deliver(const bool &gone)
{
    // The values of the piece at hand: a slot that feeds the stream meanwhile (finish(), a
    // resumed read) only leaves a note, and its values come after these.
    TelegramStreamPrivate::releaseRooms(delivering, undecoded);
    made->takeEntries(delivering, deliveringDiscards);
    undecoded = 0;
    if (delivering.isEmpty())
        return true;
    valuesMade += delivering.size();
    // Asked once per piece (it takes a lock): a slot connected meanwhile gets the next piece's.
    const bool told = wantsValues();
    qsizetype discard = 0;
    for (Segment &entry : delivering) {
        ++undecoded;
        const qint64 offset = entry.offset;
        if (entry.kind == Segment::Telegram) {
            // A telegram's value is made once its signal is out, and only for the queue or
            // telegramReceived().
            const bool queued = queueing() && offset >= queueFrom;
            ++counters.telegrams;
            TelegramStreamPrivate::Decoded result = made->decode(entry);
            if (result.error != TelegramError::None) {
                ++counters.failed;
                Q_EMIT q->telegramRejected(entry.telegram, result.errorText, offset);
            } else {
                ++counters.decoded;
                if (protocol == TelegramChannel::Sfm)
                    Q_EMIT q->sfmMessageReceived(result.message, offset, entry.telegram);
                else
                    Q_EMIT q->escPayloadReceived(result.payload, offset, entry.telegram);
            }
            if (gone)
                return false;
            if (told) {
                const Telegram value = made->makeValue(entry, nullptr, std::move(result));
                if (queued)
                    enqueue(Telegram(value));
                if (stopped)
                    return false;
                Q_EMIT q->telegramReceived(value);
            } else if (queued) {
                enqueue(made->makeValue(entry, nullptr, std::move(result)));
            }
        } else {
            const TelegramStreamDiscard &info = deliveringDiscards.at(discard++);
            // Queued before the signal: a slot may turn the queue off.
            const bool queued = queueing() && info.segmentOffset >= queueFrom;
            Telegram value;
            if (told)
                value = made->makeValue(entry, &info, TelegramStreamPrivate::Decoded());
            if (queued)
                enqueue(told ? Telegram(value) : made->makeValue(entry, &info, TelegramStreamPrivate::Decoded()));
            if (info.endsSegment) { // a long run is reported once, whole
                ++counters.discardedRanges;
                counters.discardedBytes += info.segmentSize;
                Q_EMIT q->bytesDiscarded(info.segmentOffset, info.segmentSize, entry.kind);
                if (gone || stopped)
                    return false;
            }
            if (told)
                Q_EMIT q->telegramReceived(value);
        }
        if (gone || stopped)
            return false;
    }
    delivering.clear(); // keeps its capacity for the next piece
    undecoded = 0;
    deliveringDiscards.clear();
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
    made->end(false);
    if (!deliver(gone) || !notify(gone))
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
    // The new signals come before finished(), so that its slots read the end whole; a slot of
    // theirs that closes the device cannot take finished() back any more.
    if (!endError.isEmpty() && endReason != TelegramChannel::Lost) {
        static_cast<void>(setError(TelegramChannel::ReadError, endError));
        if (gone)
            return false;
    }
    announced = TelegramChannel::FinishedState;
    Q_EMIT q->stateChanged(TelegramChannel::FinishedState);
    if (gone)
        return false;
    Q_EMIT q->finished();
    return !gone;
}

bool TelegramChannelPrivate::cutByLoss(const bool &gone)
{
    lossRequested = false;
    made->end(true);
    detach();
    lost = true;
    paused = false;
    if (!deliver(gone) || !notify(gone))
        return false;
    static_cast<void>(setError(TelegramChannel::ConnectionError, lossReason));
    return !gone && !stopped && announceState(gone);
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
    queueFrom = made->position();
}

void TelegramChannelPrivate::enqueue(Telegram &&value)
{
    const bool wait = !waiting.isEmpty() || (queueing() && queue.size() >= queueLimit);
    queuedSinceNotify = true;
    (wait ? waiting : queue).append(std::move(value));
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

bool TelegramChannelPrivate::send(Telegram &&value)
{
    QIODevice *const dev = device.data();
    if (!dev)
        return refuseSend(TelegramChannel::OperationError, lost ? "the line is lost" : "no device");
    if (!dev->isWritable())
        return refuseSend(TelegramChannel::OperationError, "device not open for writing");
    const QByteArray telegram = value.bytes();
    const qint64 offset = written;
    const qint64 startTime = wallClockNanoseconds();
    const char *data = telegram.constData();
    qint64 left = telegram.size();
    while (left > 0) {
        const qint64 count = dev->write(data, left);
        if (count <= 0) {
            sendError = dev->errorString();
            return setError(TelegramChannel::WriteError, sendError);
        }
        written += count;
        data += count;
        left -= count;
    }
    sendError.clear();
    if (error == TelegramChannel::WriteError || error == TelegramChannel::OperationError) {
        error = TelegramChannel::NoError;
        errorText.clear();
    }
    static const QMetaMethod writtenSignal = QMetaMethod::fromSignal(&TelegramChannel::telegramWritten);
    if (q->isSignalConnected(writtenSignal)) {
        value.setOffset(offset);
        value.setFirstReadTime(startTime);
        value.setLastReadTime(wallClockNanoseconds());
        Q_EMIT q->telegramWritten(value); // the last thing: a slot may delete the channel
    }
    return true;
}

TelegramChannel::TelegramChannel(QIODevice *device, Protocol protocol, QObject *parent)
    : QObject(parent)
    , d(new TelegramChannelPrivate(this, protocol))
{
    registerMetaTypes();
    d->attach(device);
    d->announced = d->currentState();
}

TelegramChannel::~TelegramChannel() = default;

QIODevice *TelegramChannel::device() const
{
    return d->device.data();
}

void TelegramChannel::setDevice(QIODevice *device)
{
    // After lineLost() no device is the device already: the stream stays lost until a new one.
    if (device == d->device.data() && (!d->lost || !device))
        return;
    // What the old device still holds belongs to the stream before the new device's bytes.
    if (d->device && !d->emitting)
        d->pump(NotEnded, true);
    d->detach();
    d->lost = false;
    d->lossReason.clear();
    d->attach(device);
    const State now = d->currentState();
    if (now != d->announced) {
        d->announced = now;
        Q_EMIT stateChanged(now); // the last thing: a slot may delete the channel
    }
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
    return d->stream.maximumFrameSize();
}

void TelegramChannel::setMaximumFrameSize(qsizetype bytes)
{
    d->stream.setMaximumFrameSize(bytes);
}

TelegramChannel::Counters TelegramChannel::counters() const noexcept
{
    return d->counters;
}

bool TelegramChannel::sendSfm(const SfmMessage &message)
{
    if (message.id() > MAXIMUM_SFM_ID)
        return d->refuseSend(WriteError, "identifier above 0x7FFF");
    if (message.payload().size() > MAXIMUM_SFM_PAYLOAD)
        return d->refuseSend(WriteError, "payload of more than 255 bytes");
    Telegram value;
    value.setBytes(byteStreamFromSfmMessage(message));
    value.setSfmMessage(message);
    value.setProtocol(Telegram::Sfm);
    return d->send(std::move(value));
}

bool TelegramChannel::sendEsc(const QByteArray &payload)
{
    Telegram value;
    value.setBytes(byteStreamFromEscMessage(payload));
    value.setEscPayload(payload);
    value.setProtocol(Telegram::Esc);
    return d->send(std::move(value));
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

TelegramChannel::State TelegramChannel::state() const noexcept
{
    return d->currentState();
}

TelegramChannel::Error TelegramChannel::error() const noexcept
{
    return d->error;
}

QString TelegramChannel::errorString() const
{
    return d->errorText;
}

bool TelegramChannel::waitForTelegramsReceived(int msecs)
{
    if (d->emitting)
        return false;
    if (!d->queue.isEmpty())
        return true;
    const QPointer<TelegramChannel> self(this);
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    const qint64 before = d->valuesMade;
    // What the device holds already, which no readyRead() may announce again.
    d->pump(NotEnded, false);
    for (;;) {
        if (!self)
            return false;
        if (d->valuesMade > before)
            return true;
        QIODevice *const dev = d->device.data();
        // A lost line has no device any more (see cutByLoss()).
        if (d->finished || d->paused || !dev || !dev->isReadable() || deadline.hasExpired())
            return false;
        // readyRead() and readChannelFinished() reach pump() from inside.
        const bool ready = dev->waitForReadyRead(deadline.isForever() ? -1 : int(deadline.remainingTime()));
        if (!self)
            return false;
        if (!ready)
            return d->valuesMade > before;
    }
}

} // namespace RylUtils
