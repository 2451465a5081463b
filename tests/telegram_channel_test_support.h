// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// What the channel's tests share: recorders of its signals, the streams they feed, socket pairs.
#ifndef RYLUTILS_TELEGRAM_CHANNEL_TEST_SUPPORT_H
#define RYLUTILS_TELEGRAM_CHANNEL_TEST_SUPPORT_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>

#include "test_rounds.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QMetaEnum>
#include <QtCore/QMutex>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using RylUtils::SfmMessage;
using RylUtils::Telegram;
using RylUtils::TelegramChannel;
using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

namespace channel_test {

constexpr int TIMEOUT = 10000;

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

inline const char *kindName(Segment::Kind kind)
{
    static const char *const names[] = {"telegram", "outside", "interrupted", "toolong", "incomplete"};
    return names[kind];
}

inline QByteArray where(qint64 offset, qint64 size)
{
    return '@' + QByteArray::number(offset) + '+' + QByteArray::number(size);
}

inline QByteArray describeSfm(const SfmMessage &message, qint64 offset, const QByteArray &telegram)
{
    return "sfm" + where(offset, telegram.size()) + " id=" + QByteArray::number(message.id())
        + " rtr=" + QByteArray::number(message.rtr()) + ' ' + message.payload().toHex();
}

inline QByteArray describeEsc(const QByteArray &payload, qint64 offset, const QByteArray &telegram)
{
    return "esc" + where(offset, telegram.size()) + ' ' + payload.toHex();
}

inline QByteArray describeRejected(const QByteArray &telegram, const QString &error, qint64 offset)
{
    return "rejected" + where(offset, telegram.size()) + ' ' + error.toLatin1();
}

inline QByteArray describeDiscarded(qint64 offset, qint64 size, Segment::Kind kind)
{
    return kindName(kind) + where(offset, size);
}

// What the splitter and the decoder make of the whole stream at once, in the Recorder's words.
inline QByteArrayList expectedEvents(const QByteArray &stream, TelegramChannel::Protocol protocol, qsizetype maximum)
{
    TelegramSplitter splitter(maximum);
    QList<Segment> segments = splitter.feed(stream);
    segments += splitter.finish();
    QByteArrayList events;
    for (const Segment &segment : segments) {
        if (!segment.isTelegram()) {
            events.append(describeDiscarded(segment.offset, segment.size, segment.kind));
            continue;
        }
        try {
            if (protocol == TelegramChannel::Sfm)
                events.append(
                    describeSfm(RylUtils::byteStreamToSfmMessage(segment.telegram), segment.offset, segment.telegram));
            else
                events.append(
                    describeEsc(RylUtils::byteStreamToEscMessage(segment.telegram), segment.offset, segment.telegram));
        } catch (const RylUtils::ConversionError &error) {
            events.append(describeRejected(segment.telegram, QString::fromLatin1(error.what()), segment.offset));
        }
    }
    events.append("finished");
    return events;
}

// Records every signal of a channel as a line of text. `hook`, when set, runs after each
// signal has been recorded, with the signal's name ("chunk", "sfm", "esc", "rejected",
// "discarded", "finished"): the re-entrancy tests act from there.
class Recorder : public QObject
{
public:
    explicit Recorder(TelegramChannel *channel)
    {
        connect(channel, &TelegramChannel::chunkRead, this, [this](const QByteArray &bytes, qint64 offset) {
            if (offset != raw.size())
                chunksContiguous = false;
            raw += bytes;
            ++chunks;
            signal("chunk");
        });
        connect(channel, &TelegramChannel::sfmMessageReceived, this,
            [this, channel](const SfmMessage &message, qint64 offset, const QByteArray &telegram) {
                checkTelegram(offset, telegram);
                events.append(describeSfm(message, offset, telegram));
                shortEvents.append("telegram" + where(offset, telegram.size()));
                countersSeen = channel->counters().telegrams == ++telegrams && countersSeen;
                signal("sfm");
            });
        connect(channel, &TelegramChannel::escPayloadReceived, this,
            [this, channel](const QByteArray &payload, qint64 offset, const QByteArray &telegram) {
                checkTelegram(offset, telegram);
                events.append(describeEsc(payload, offset, telegram));
                shortEvents.append("telegram" + where(offset, telegram.size()));
                countersSeen = channel->counters().telegrams == ++telegrams && countersSeen;
                signal("esc");
            });
        connect(channel, &TelegramChannel::telegramRejected, this,
            [this, channel](const QByteArray &telegram, const QString &error, qint64 offset) {
                checkTelegram(offset, telegram);
                events.append(describeRejected(telegram, error, offset));
                shortEvents.append("telegram" + where(offset, telegram.size()));
                countersSeen = channel->counters().telegrams == ++telegrams && countersSeen;
                signal("rejected");
            });
        connect(
            channel, &TelegramChannel::bytesDiscarded, this, [this](qint64 offset, qint64 size, Segment::Kind kind) {
                events.append(describeDiscarded(offset, size, kind));
                shortEvents.append(describeDiscarded(offset, size, kind));
                signal("discarded");
            });
        connect(channel, &TelegramChannel::finished, this, [this] {
            events.append("finished");
            shortEvents.append("finished");
            signal("finished");
        });
    }

    QByteArrayList events; // one line per segment and "finished"
    QByteArrayList shortEvents; // the same as kind@offset+size
    QByteArrayList signalNames; // every signal, chunkRead() included
    QByteArray raw; // the chunks, joined
    int chunks = 0;
    qint64 telegrams = 0;
    bool chunksContiguous = true;
    bool telegramsMatchRaw = true; // each telegram's bytes are the raw bytes at its offset
    bool countersSeen = true; // counters().telegrams counts the telegram being reported
    std::function<void(const QByteArray &)> hook;

private:
    void checkTelegram(qint64 offset, const QByteArray &telegram)
    {
        if (raw.mid(offset, telegram.size()) != telegram)
            telegramsMatchRaw = false;
    }

    void signal(const QByteArray &name)
    {
        signalNames.append(name);
        if (hook)
            hook(name);
    }
};

// A connected pair of local sockets: the test writes on `writer`, the channel reads `reader`.
struct SocketPair
{
    SocketPair()
    {
        static int serial = 0;
        const QString name
            = QStringLiteral("tst_telegram_channel_%1_%2").arg(QCoreApplication::applicationPid()).arg(++serial);
        QLocalServer::removeServer(name);
        if (!server.listen(name))
            return;
        reader->connectToServer(name);
        if (!reader->waitForConnected(TIMEOUT) || !server.waitForNewConnection(TIMEOUT))
            return;
        writer = server.nextPendingConnection();
    }

    [[nodiscard]] bool isConnected() const { return writer && reader->state() == QLocalSocket::ConnectedState; }

    void write(const QByteArray &bytes) const
    {
        writer->write(bytes);
        writer->flush();
    }

    QLocalServer server;
    QPointer<QLocalSocket> reader = new QLocalSocket; // deleted by the test or the destructor
    QLocalSocket *writer = nullptr; // owned by the server

    ~SocketPair() { delete reader.data(); }
};

// A buffer that fails as a real device does: its writes are refused, or it closes with an error.
class FailingBuffer : public QBuffer
{
public:
    bool refuseWrites = false;

    void closeWithError(const QString &text)
    {
        setErrorString(text);
        close();
    }

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        if (refuseWrites) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        return QBuffer::writeData(data, size);
    }
};

// Appends to a buffer that the channel reads, as another writer of the same buffer would.
inline void appendTo(QBuffer &buffer, const QByteArray &bytes)
{
    const qint64 readPosition = buffer.pos();
    buffer.seek(buffer.size());
    buffer.write(bytes);
    buffer.seek(readPosition);
}

inline SfmMessage randomMessage(QRandomGenerator &random, qsizetype maximumPayload = 12)
{
    SfmMessage message;
    message.setId(random.bounded(0x8000U));
    message.setRtr(random.bounded(2) == 1);
    QByteArray payload(random.bounded(static_cast<int>(maximumPayload) + 1), Qt::Uninitialized);
    for (char &byte : payload)
        byte = static_cast<char>(random.bounded(256));
    message.setPayload(payload);
    return message;
}

// Valid telegrams, damaged ones, frames longer than @p longFrame and line noise.
inline QByteArray mixedStream(QRandomGenerator &random, TelegramChannel::Protocol protocol, int parts, qsizetype longFrame)
{
    QByteArray stream;
    for (int i = 0; i < parts; ++i) {
        const SfmMessage message = randomMessage(random);
        QByteArray telegram = protocol == TelegramChannel::Sfm ? RylUtils::byteStreamFromSfmMessage(message)
                                                               : RylUtils::byteStreamFromEscMessage(message.payload());
        switch (random.bounded(8)) {
        case 0: // line noise, STX and ETX included
            for (int n = random.bounded(1, 6); n > 0; --n)
                stream.append(static_cast<char>(random.bounded(5)));
            break;
        case 1: telegram.chop(1); break; // lost ETX
        case 2: telegram.remove(0, 1); break; // lost STX
        case 3: telegram[random.bounded(telegram.size())] ^= static_cast<char>(1 << random.bounded(8)); break;
        case 4: telegram = '\x02' + QByteArray(longFrame, 'A') + '\x03'; break;
        default: break;
        }
        stream.append(telegram);
    }
    return stream;
}

inline SfmMessage sfmMessage(unsigned int id, const QByteArray &payload)
{
    SfmMessage message;
    message.setId(id);
    message.setPayload(payload);
    return message;
}

// A short stream with one segment of each kind that the re-entrancy tests act on: noise,
// a telegram, a rejected telegram, more noise, a telegram, and an unfinished frame.
inline QByteArray everyKindStream()
{
    const SfmMessage message = sfmMessage(0x123, "ab");
    const QByteArray good = RylUtils::byteStreamFromSfmMessage(message);
    QByteArray bad = good;
    bad[bad.size() - 2] = static_cast<char>(bad.at(bad.size() - 2) ^ 1);
    return "xy" + good + bad + "z" + good + hex("0241");
}

// The queue's values in the Recorder's words: the pieces of a discarded range (all but the last
// of the largest size) are joined into the one range that bytesDiscarded() reports, and a frame cut by the loss of the line is the
// Incomplete range that bytesDiscarded() reports for it. Checks on the way that the values'
// bytes join into @p stream, and that no discarded piece is longer than allowed.
inline QByteArrayList valuesAsEvents(const QList<Telegram> &values, const QByteArray &stream, bool *consistent)
{
    QByteArrayList events;
    qint64 next = 0;
    qint64 runOffset = -1, runSize = 0, pieceSize = 0;
    Segment::Kind runKind = Segment::OutsideFrame;
    const auto endRun = [&] {
        if (runOffset >= 0)
            events.append(describeDiscarded(runOffset, runSize, runKind));
        runOffset = -1;
        runSize = 0;
    };
    *consistent = true;
    for (const Telegram &value : values) {
        if (value.offset() != next || stream.mid(value.offset(), value.size()) != value.bytes() || value.isNull()
            || value.size() == 0 || value.firstReadTime() <= 0 || value.firstReadTime() > value.lastReadTime())
            *consistent = false;
        next = value.offset() + value.size();
        if (value.isTelegram()) {
            endRun();
            if (value.kind() == Telegram::Rejected)
                events.append(describeRejected(value.bytes(), value.errorString(), value.offset()));
            else if (value.protocol() == Telegram::Sfm)
                events.append(describeSfm(value.sfmMessage(), value.offset(), value.bytes()));
            else
                events.append(describeEsc(value.escPayload(), value.offset(), value.bytes()));
            continue;
        }
        if (value.size() > Telegram::MAXIMUM_DISCARDED_SIZE)
            *consistent = false;
        const Segment::Kind kind = value.kind() == Telegram::OutsideFrame ? Segment::OutsideFrame
            : value.kind() == Telegram::Interrupted                       ? Segment::Interrupted
            : value.kind() == Telegram::TooLong                           ? Segment::TooLong
                                                                          : Segment::Incomplete;
        // A piece of full size followed by one of the same kind: one range cut in pieces.
        if (runOffset >= 0 && kind == runKind && pieceSize == Telegram::MAXIMUM_DISCARDED_SIZE) {
            runSize += value.size();
            pieceSize = value.size();
            continue;
        }
        endRun();
        runOffset = value.offset();
        runSize = pieceSize = value.size();
        runKind = kind;
    }
    endRun();
    if (next != stream.size())
        *consistent = false;
    return events;
}

// Takes the values of a channel's queue as they come, @p perSignal at a time.
struct QueueReader
{
    QueueReader(TelegramChannel *channel, qsizetype perSignal = -1)
    {
        QObject::connect(channel, &TelegramChannel::telegramsReceived, channel, [this, channel, perSignal] {
            ++notifications;
            maximumSeen = std::max(maximumSeen, channel->telegramsAvailable());
            for (qsizetype n = perSignal; n != 0 && channel->telegramsAvailable() > 0; --n)
                values.append(channel->readTelegram());
        });
    }
    QList<Telegram> values;
    qsizetype maximumSeen = 0;
    int notifications = 0;
};

} // namespace channel_test

#endif // RYLUTILS_TELEGRAM_CHANNEL_TEST_SUPPORT_H
