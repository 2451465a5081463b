// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_TELEGRAM_CHANNEL_H
#define RYLUTILSCORE_TELEGRAM_CHANNEL_H

#include <RylUtilsCore/rylutilscore_export.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace RylUtils {

class TelegramChannelPrivate;

/**
 * Reads and writes telegrams on a byte stream: a serial port, a socket, a pipe or a buffer.
 *
 * The channel reads whatever the device delivers on readyRead(), cuts it into telegrams with a
 * TelegramSplitter, decodes each one with the SFM or the ESC decoder (chosen at construction)
 * and emits one signal per segment of the stream, in stream order:
 * - sfmMessageReceived() or escPayloadReceived() for a telegram that decodes;
 * - telegramRejected() for a telegram that the decoder refuses, with the decoder's error text;
 * - bytesDiscarded() for a range of bytes that is no telegram at all.
 * Every byte read ends up in exactly one of these, whatever chunks the device delivers. No
 * ConversionError leaves the channel.
 *
 * Order: for each piece read from the device (at most 64 KiB at a time), chunkRead() comes
 * first, then the signals of the segments that the piece completes, then the next piece.
 * counters() already include the piece or segment being reported. A slot that runs the event
 * loop, or calls finish(), while a signal is being emitted changes nothing in this order: data
 * that arrives meanwhile is reported after the segments at hand.
 *
 * Reading starts from the event loop: a queued read right after construction picks up what the
 * device holds already (a QBuffer's or a file's data, a socket's buffered bytes), then every
 * readyRead() reads everything available: the channel reads until read() returns nothing (0 or
 * -1), whatever bytesAvailable() says, so a QFile on a pipe or on standard input (which report
 * 0 available) loses nothing either. Mind that read() on such a file blocks while the writer
 * keeps the pipe open and sends nothing: the channel then waits in read() (in its first read,
 * and in finish()) until data or the end of the file arrives. Give the channel a pipe or a
 * terminal through a QLocalSocket on its descriptor (QLocalSocket::setSocketDescriptor()) if the
 * event loop must not wait, or a QFile only once the writer has closed.
 *
 * End of the stream: when the device emits aboutToClose() (close() does, and so do the
 * destructors of Qt's sockets and serial ports) or readChannelFinished() (a socket whose peer
 * closed, a process whose output ended), the channel reads what the device still holds (what
 * its bytesAvailable() reports: call finish() before closing a QFile on a pipe); then,
 * and also when the device is destroyed, it reports what is pending, an unfinished frame as
 * Segment::Incomplete, as TelegramSplitter::finish() does, and emits finished() once.
 * finish() does the same on demand. The end of a QBuffer's or a file's data is not the end of
 * the stream, since more may be written: close the device or call finish(). After finished()
 * the channel reads no more.
 *
 * Why the stream ended: endReason() and endErrorString(), from finished() on.
 *
 * One stream across a reconnect: lineLost() reads what the device still holds, reports the
 * frame that the loss cut (see lineLost()), and lets go of the device without ending the
 * stream; setDevice() then continues the same stream on another device, with its offsets and
 * counters going on, or finish() ends it with the reason Lost. An application that uses
 * RylUtils::Serial's line connects the line's lost(reason) to lineLost() and its
 * deviceChanged(device) to setDevice(): the nullptr that it emits after the loss keeps the
 * stream lost, and the reopened device continues it.
 *
 * Pull interface: with setQueueLimit() above 0, the channel also queues one Telegram value per
 * segment, read with readTelegram() after telegramsReceived(), as QCanBusDevice's frames are.
 * Off by default, so that an application that uses the signals only pays nothing for it. The
 * signals above still come for every segment.
 *
 * Every value: telegramReceived() carries each Telegram as it is made, with the queue or without
 * it, and telegramWritten() each telegram sent, with the bytes written and their outbound offset.
 * The splitting, decoding and read times are a TelegramStream's: the channel feeds one with each
 * piece it reads and reports its values.
 *
 * In Qt's idioms: state() and stateChanged(), error(), errorString() and errorOccurred() (as
 * QCanBusDevice names them), and waitForTelegramsReceived() to block as
 * QIODevice::waitForReadyRead() does.
 *
 * Ownership: the channel does not own the device. It may outlive the device: once the device
 * is destroyed the channel has reported the end of the stream, and it sends nothing.
 *
 * Threads: the channel lives in the thread of the device, and must be created and used there;
 * that thread runs the event loop that delivers readyRead(). Signals carry value types only;
 * their metatypes are registered (also by name), so queued connections to other threads work.
 *
 * Re-entrancy: a slot connected to any of the channel's signals may delete the channel, or
 * close or delete the device. The channel then emits no further signal at all: not the
 * remaining segments of the data at hand, not the pending frame, not finished(). It touches
 * neither itself (when deleted) nor the device afterwards; when the device was closed or
 * deleted, isFinished() is true from then on. Whether a device may be deleted inside its own
 * readyRead() is up to the device's class: Qt's QLocalSocket, for one, touches itself after
 * emitting it, so delete such a device with deleteLater() there.
 */
class RYLUTILSCORE_EXPORT TelegramChannel : public QObject
{
    Q_OBJECT

public:
    /** Which decoder and encoder the channel uses. */
    enum Protocol {
        Sfm, ///< SFM messages: byteStreamToSfmMessage() / byteStreamFromSfmMessage()
        Esc, ///< bare ESC payloads: byteStreamToEscMessage() / byteStreamFromEscMessage()
    };
    Q_ENUM(Protocol)

    /** Why the stream ended: endReason(). */
    enum EndReason {
        NotEnded, ///< the stream goes on (isFinished() is false)
        EndOfInput, ///< the device reported the end of its data (readChannelFinished(): a socket's peer closed)
        Closed, ///< the device was closed or destroyed
        Lost, ///< finish() after lineLost(): endErrorString() holds the reason given there
        Requested, ///< finish() was called while the line was there
    };
    Q_ENUM(EndReason)

    /** Where the channel is: state(), stateChanged(). */
    enum State {
        UnconnectedState, ///< no device: none given, setDevice(nullptr), or after lineLost()
        ConnectedState, ///< a device to read (it may not be open yet)
        FinishedState, ///< the stream has ended (isFinished()); the channel reads no more
    };
    Q_ENUM(State)

    /** The last error: error(), errorString(), errorOccurred(). */
    enum Error {
        NoError, ///< none so far, or the last send that failed was followed by one that succeeded
        ReadError, ///< the stream ended with the device's error (endErrorString()), e.g. "Resource error"
        WriteError, ///< a send failed: the device refused the bytes, or the message cannot travel intact
        ConnectionError, ///< lineLost(): errorString() holds its reason
        OperationError, ///< a send found no device, a lost line or a device not open for writing
    };
    Q_ENUM(Error)

    /** What the channel has seen since construction. */
    struct Counters
    {
        qint64 bytesRead = 0; ///< bytes read from the device
        qint64 telegrams = 0; ///< complete telegrams, decoded or rejected
        qint64 decoded = 0; ///< telegrams that decoded
        qint64 failed = 0; ///< telegrams the decoder rejected
        qint64 discardedBytes = 0; ///< bytes in discarded ranges
        qint64 discardedRanges = 0; ///< discarded ranges
    };

    /**
     * A channel on @p device, which it does not own and which need not be open yet. It starts
     * reading from the event loop, as soon as control returns there, if the device is open for
     * reading then, and otherwise when readyRead() first arrives; so slots connected right after
     * construction see everything. Data that the device held before is read too. A null
     * @p device gives a channel that reads and sends nothing.
     */
    explicit TelegramChannel(QIODevice *device, Protocol protocol = Sfm, QObject *parent = nullptr);
    ~TelegramChannel() override;

    /** The device, or nullptr once it has been destroyed, after lineLost() or without one. */
    [[nodiscard]] QIODevice *device() const;

    /**
     * Continues the same stream on @p device, which the channel does not own and which need not
     * be open yet: offsets and counters go on from where the previous device left them, and
     * reading starts from the event loop as after construction. What the previous device still
     * holds is read first. nullptr detaches the channel from its device without ending the
     * stream. Usually called after lineLost(); a device clears isLineLost(), nullptr does not
     * (finish() then still ends the stream with the reason Lost). After finished() it changes
     * only device(), which sendSfm() and sendEsc() use.
     */
    void setDevice(QIODevice *device);

    /** True after lineLost(), until setDevice() with a device, or finish(). */
    [[nodiscard]] bool isLineLost() const noexcept;
    /** The protocol chosen at construction. */
    [[nodiscard]] Protocol protocol() const noexcept;

    /**
     * The longest frame, STX and ETX included, handed to the decoder; longer frames are
     * discarded as Segment::TooLong. TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE (the largest
     * SFM telegram) unless set. Long ESC payloads need a larger value. Values below 2 are taken
     * as 2. Setting it keeps the stream position and drops a frame that is still unfinished only
     * if it no longer fits; a frame that was already too long stays discarded up to the next STX,
     * and a pending run of bytes outside a frame stays one run.
     */
    [[nodiscard]] qsizetype maximumFrameSize() const noexcept;
    /** Sets maximumFrameSize() to @p bytes, as described there. */
    void setMaximumFrameSize(qsizetype bytes);

    /** The counters so far, the piece or segment being reported included. */
    [[nodiscard]] Counters counters() const noexcept;

    /**
     * Encodes @p message and writes the whole telegram to the device. Returns false, writing
     * nothing, if the device is gone, not open for writing, or the message cannot travel
     * intact: an identifier above 0x7FFF or a payload of more than 255 bytes. Returns false as
     * well when the device refuses part of the telegram. sendErrorString() then says why. The
     * bytes may still be in the device's write buffer on return (see QIODevice::bytesToWrite()).
     */
    [[nodiscard]] bool sendSfm(const SfmMessage &message);

    /** Encodes @p payload as an ESC telegram and writes it, as sendSfm() does. */
    [[nodiscard]] bool sendEsc(const QByteArray &payload);

    /**
     * Why the last sendSfm() or sendEsc() failed: "no device", "the line is lost", "device not
     * open for writing", "identifier above 0x7FFF", "payload of more than 255 bytes", or the
     * device's own errorString() when it refused a write. Empty after a send that succeeded.
     */
    [[nodiscard]] QString sendErrorString() const;

    /**
     * Reads what the device still has, reports everything pending as the end of the stream does
     * and emits finished(), unless finished() was emitted already. The channel reads no more
     * afterwards. endReason() is then Requested, or Lost after lineLost(). It reads whatever the
     * queue holds (see setQueueLimit()).
     */
    void finish();

    /**
     * True once finished() has been emitted, or once a slot stopped the channel by closing or
     * deleting the device.
     */
    [[nodiscard]] bool isFinished() const noexcept;

    /** Why the stream ended; NotEnded until isFinished(). A slot that closed the device: Closed. */
    [[nodiscard]] EndReason endReason() const noexcept;

    /**
     * What endReason() has to add: for Lost the reason given to lineLost(), for EndOfInput and
     * Closed the device's errorString() when the device set one (for example a serial port's
     * "Resource error"); empty otherwise.
     */
    [[nodiscard]] QString endErrorString() const;

    /**
     * The most Telegram values that the queue holds; 0 (the default) turns the pull interface
     * off. When the queue is full, the channel stops reading the device until readTelegram()
     * makes room, and then goes on from the event loop; meanwhile the device's own buffer, the
     * kernel's and the line's flow control hold the data back. A device that buffers without
     * bound by itself (QSerialPort, QTcpSocket, QLocalSocket) must have a
     * QIODevice::setReadBufferSize() for the push-back to reach the kernel (RylUtils::Serial's
     * line sets one). Memory: the queue's values, plus at most one maximum frame held in the
     * splitter, a read buffer of as many bytes as the queue has room for values (64 B to 64 KiB;
     * a limit of 65536 reads in pieces as large as without the queue), and a discarded run of up to Telegram::MAXIMUM_DISCARDED_SIZE bytes that waits to be
     * queued. The queue never holds more than the limit: the values that one read completes
     * beyond the room (a discarded run longer than a value holds, that ends in that read, comes
     * as several) wait behind it, in order, and enter it as readTelegram() makes room; reading
     * waits meanwhile. readAllTelegrams() takes those too.
     *
     * The end of the stream, lineLost(), finish() and a device that closes read what the device
     * still holds whatever the queue holds, since it would be lost otherwise; the end of the
     * input (readChannelFinished()) waits for room like any other read. Turned on in the middle
     * of the stream, the queue starts with the first segment that begins afterwards; turned
     * off, it keeps the values it holds and queues no more. A slot that makes the queue full
     * pauses the channel at the end of the read at hand.
     */
    [[nodiscard]] qsizetype queueLimit() const noexcept;
    /** Sets queueLimit() to @p telegrams; values below 0 are taken as 0. */
    void setQueueLimit(qsizetype telegrams);

    /** Number of Telegram values in the queue. */
    [[nodiscard]] qsizetype telegramsAvailable() const noexcept;
    /**
     * Takes the oldest value out of the queue; a null Telegram (Telegram::isNull(), a default
     * Telegram() of size 0) when the queue is empty. Makes room, so a paused channel goes on
     * reading from the event loop.
     */
    Telegram readTelegram();
    /**
     * Takes every value out of the queue, oldest first, as readTelegram() does, and the values
     * that wait to enter it (see queueLimit()): it may return more than queueLimit() values.
     */
    QList<Telegram> readAllTelegrams();

    /** Where the channel is; FinishedState from finished() on (and once a slot stopped it). */
    [[nodiscard]] State state() const noexcept;

    /**
     * The last error, NoError before any. A lost line gives ConnectionError, an end of the
     * stream with the device's error text ReadError (endErrorString()), a refused send
     * WriteError or OperationError (sendErrorString()); a send that succeeds clears an error of
     * a send. errorString() holds the text, empty for NoError.
     */
    [[nodiscard]] Error error() const noexcept;
    /** The text of error(): the loss's reason, endErrorString() or sendErrorString(). */
    [[nodiscard]] QString errorString() const;

    /**
     * Blocks, as QIODevice::waitForReadyRead() does, until at least one new value is reported
     * (telegramReceived(); also without the queue), the stream ends, or @p msecs milliseconds
     * have passed (-1: no time-out). It reads what the device holds first, then runs the
     * device's waitForReadyRead(). True when the queue holds values on the call or a new value
     * was reported; false on the time-out, at the end without a new value, without a device, or
     * on a device that cannot wait (a QBuffer, a QFile: their waitForReadyRead() returns false at
     * once, so only what they hold already counts). Returns false at once from a slot connected
     * to the channel's signals. The channel may be deleted by a slot meanwhile: it then returns
     * false without touching it.
     */
    [[nodiscard]] bool waitForTelegramsReceived(int msecs = 30000);

public Q_SLOTS:
    /**
     * The line was lost, for @p reason (for example "the device was removed"); call it before
     * the device closes. The channel reads what the device still holds, reports the frame that
     * the loss cut, lets go of the device (its later aboutToClose() or destruction is no end of
     * the stream) and waits, unfinished, for setDevice() or finish(). The cut frame is reported
     * as Telegram::CutByLoss in the queue, and as Segment::Incomplete in bytesDiscarded() (the
     * splitter's kind for a frame that nothing completed); a run outside a frame or a frame
     * that was too long ends as well, as OutsideFrame or TooLong. The next device's bytes wait
     * for an STX. Does nothing after finished().
     */
    void lineLost(const QString &reason);

Q_SIGNALS:
    /**
     * The next @p bytes arrived from the device, starting at stream @p offset; emitted before
     * the segments they complete. Connect it to keep a raw capture of the line.
     */
    void chunkRead(const QByteArray &bytes, qint64 offset);
    /**
     * The telegram at stream @p offset decoded to @p message (SFM channels only); @p telegram
     * holds its bytes, STX to ETX.
     */
    void sfmMessageReceived(const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &telegram);
    /** The telegram at stream @p offset decoded to @p payload (ESC channels only). */
    void escPayloadReceived(const QByteArray &payload, qint64 offset, const QByteArray &telegram);
    /**
     * The telegram @p telegram (STX to ETX) at stream @p offset was refused by the decoder with
     * the text @p error, for example "Checksum error".
     */
    void telegramRejected(const QByteArray &telegram, const QString &error, qint64 offset);
    /** @p size bytes from stream @p offset are no telegram, for the @p reason given. */
    void bytesDiscarded(qint64 offset, qint64 size, RylUtils::TelegramSplitter::Segment::Kind reason);
    /** The stream has ended and everything in it has been reported. Emitted once. */
    void finished();
    /**
     * New values are in the queue (see setQueueLimit()); emitted after the segment signals of
     * the piece read that brought them (once per piece, or per part of it that a full queue
     * held back), and after those of the end of the stream or of lineLost().
     */
    void telegramsReceived();
    /**
     * The value @p telegram was made: each Telegram of the stream (decoded, rejected, a piece of
     * a discarded range, a frame cut by a loss), the same as the queue holds, also when the queue
     * is off. Emitted right after the segment's signal above (for a discarded range in pieces:
     * the pieces before the last one as the stream makes them, the last one after
     * bytesDiscarded()); with the queue on, the value is in the queue by then. Connect to it or
     * to the segment signals: the value is made only when this signal is connected.
     */
    void telegramReceived(const RylUtils::Telegram &telegram);
    /**
     * sendSfm() or sendEsc() wrote @p telegram whole: its bytes() are exactly the bytes written,
     * its offset() their offset in the outbound stream (0 for the first byte the channel wrote),
     * firstReadTime() and lastReadTime() the wall-clock times in ns just before the first and
     * just after the last write, and it holds the message or payload sent (kind Decoded). A send
     * that fails emits nothing, but the bytes that it wrote still count in the offsets.
     */
    void telegramWritten(const RylUtils::Telegram &telegram);
    /** state() became @p state. Not emitted by the constructor, nor when a slot stops the channel. */
    void stateChanged(RylUtils::TelegramChannel::State state);
    /** error() became @p error, which is not NoError. */
    void errorOccurred(RylUtils::TelegramChannel::Error error);

private:
    QScopedPointer<TelegramChannelPrivate> d;
    friend class TelegramChannelPrivate;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::TelegramChannel::Counters, Q_PRIMITIVE_TYPE);

#endif // RYLUTILSCORE_TELEGRAM_CHANNEL_H
