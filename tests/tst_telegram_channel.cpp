// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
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

namespace {

constexpr int TIMEOUT = 10000;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

const char *kindName(Segment::Kind kind)
{
    static const char *const names[] = {"telegram", "outside", "interrupted", "toolong", "incomplete"};
    return names[kind];
}

QByteArray where(qint64 offset, qint64 size)
{
    return '@' + QByteArray::number(offset) + '+' + QByteArray::number(size);
}

QByteArray describeSfm(const SfmMessage &message, qint64 offset, const QByteArray &telegram)
{
    return "sfm" + where(offset, telegram.size()) + " id=" + QByteArray::number(message.id())
        + " rtr=" + QByteArray::number(message.rtr()) + ' ' + message.payload().toHex();
}

QByteArray describeEsc(const QByteArray &payload, qint64 offset, const QByteArray &telegram)
{
    return "esc" + where(offset, telegram.size()) + ' ' + payload.toHex();
}

QByteArray describeRejected(const QByteArray &telegram, const QString &error, qint64 offset)
{
    return "rejected" + where(offset, telegram.size()) + ' ' + error.toLatin1();
}

QByteArray describeDiscarded(qint64 offset, qint64 size, Segment::Kind kind)
{
    return kindName(kind) + where(offset, size);
}

// What the splitter and the decoder make of the whole stream at once, in the Recorder's words.
QByteArrayList expectedEvents(const QByteArray &stream, TelegramChannel::Protocol protocol, qsizetype maximum)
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

// Appends to a buffer that the channel reads, as another writer of the same buffer would.
void appendTo(QBuffer &buffer, const QByteArray &bytes)
{
    const qint64 readPosition = buffer.pos();
    buffer.seek(buffer.size());
    buffer.write(bytes);
    buffer.seek(readPosition);
}

SfmMessage randomMessage(QRandomGenerator &random, qsizetype maximumPayload = 12)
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
QByteArray mixedStream(QRandomGenerator &random, TelegramChannel::Protocol protocol, int parts, qsizetype longFrame)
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

SfmMessage sfmMessage(unsigned int id, const QByteArray &payload)
{
    SfmMessage message;
    message.setId(id);
    message.setPayload(payload);
    return message;
}

// A short stream with one segment of each kind that the re-entrancy tests act on: noise,
// a telegram, a rejected telegram, more noise, a telegram, and an unfinished frame.
QByteArray everyKindStream()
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
QByteArrayList valuesAsEvents(const QList<Telegram> &values, const QByteArray &stream, bool *consistent)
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

// Receives the channel's signals in another thread, through connections made by name.
class ThreadReceiver : public QObject
{
    Q_OBJECT

public:
    QMutex mutex;
    QByteArrayList events;
    QList<QThread *> threads;
    QAtomicInt done; // set after the last event: the lists are not touched any more

public Q_SLOTS:
    void sfm(const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &telegram)
    {
        add(describeSfm(message, offset, telegram));
    }
    void rejected(const QByteArray &telegram, const QString &error, qint64 offset)
    {
        add(describeRejected(telegram, error, offset));
    }
    void discarded(qint64 offset, qint64 size, RylUtils::TelegramSplitter::Segment::Kind kind)
    {
        add(describeDiscarded(offset, size, kind));
    }
    void finished()
    {
        add("finished");
        done.storeRelease(1);
    }

private:
    void add(const QByteArray &event)
    {
        const QMutexLocker locker(&mutex);
        events.append(event);
        threads.append(QThread::currentThread());
    }
};

QByteArrayList eventsOf(ThreadReceiver &receiver)
{
    const QMutexLocker locker(&receiver.mutex);
    return receiver.events;
}

} // namespace

class TestTelegramChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameSignalsForEveryChunking_data();
    void sameSignalsForEveryChunking();
    void endOfStreamReportsThePendingFrame_data();
    void endOfStreamReportsThePendingFrame();
    void processOutputEndsWithItsChannel();
    void slotDeletesTheChannel_data();
    void slotDeletesTheChannel();
    void slotClosesOrDeletesTheDevice_data();
    void slotClosesOrDeletesTheDevice();
    void slotCallsFinish();
    void sends_data();
    void sends();
    void sendsOverASocket();
    void refusesADeviceThatCannotTakeATelegram();
    void peerFasterThanTheSlots();
    void queuedConnectionsToAnotherThread();
    void setMaximumFrameSizeKeepsThePosition_data();
    void setMaximumFrameSizeKeepsThePosition();
    void withoutADevice();
    void readsAFifoToItsEnd();
    void queueHoldsTheStream_data();
    void queueHoldsTheStream();
    void fullQueueStopsReading();
    void lineLostContinuesOnTheNextDevice_data();
    void lineLostContinuesOnTheNextDevice();
    void queueTurnedOnDuringARun();
    void longRunWhileTheQueueIsFull();
    void longDiscardedRunKeepsTheQueueLimit_data();
    void longDiscardedRunKeepsTheQueueLimit();
    void raisedQueueLimitAdmitsTheWaitingValues();
    void slotStopsAResumedRead_data();
    void slotStopsAResumedRead();
    void setDeviceJoinsTheStreams_data();
    void setDeviceJoinsTheStreams();
    void telegramValuesCompareByEveryField_data();
    void telegramValuesCompareByEveryField();
};

void TestTelegramChannel::sameSignalsForEveryChunking_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<TelegramChannel::Protocol>("protocol");
    QTest::addColumn<qsizetype>("maximum");
    QTest::addColumn<qsizetype>("longFrame");
    QTest::addColumn<quint32>("seed");

    QTest::newRow("sfm, local socket") << QByteArray("socket") << TelegramChannel::Sfm
                                       << TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE << qsizetype(600) << 1U;
    QTest::newRow("sfm, local socket, maximum 16")
        << QByteArray("socket") << TelegramChannel::Sfm << qsizetype(16) << qsizetype(20) << 2U;
    QTest::newRow("esc, local socket, maximum 64")
        << QByteArray("socket") << TelegramChannel::Esc << qsizetype(64) << qsizetype(70) << 3U;
    QTest::newRow("sfm, buffer written in chunks")
        << QByteArray("buffer") << TelegramChannel::Sfm << TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE
        << qsizetype(600) << 4U;
    QTest::newRow("esc, buffer written in chunks")
        << QByteArray("buffer") << TelegramChannel::Esc << TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE
        << qsizetype(600) << 5U;
    QTest::newRow("sfm, buffer filled beforehand")
        << QByteArray("filled buffer") << TelegramChannel::Sfm << TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE
        << qsizetype(600) << 6U;
}

void TestTelegramChannel::sameSignalsForEveryChunking()
{
    QFETCH(QByteArray, device);
    QFETCH(TelegramChannel::Protocol, protocol);
    QFETCH(qsizetype, maximum);
    QFETCH(qsizetype, longFrame);
    QFETCH(quint32, seed);

    QRandomGenerator random(seed);
    const QByteArray stream
        = mixedStream(random, protocol, RylUtilsTesting::rounds(400), longFrame) + everyKindStream();

    SocketPair pair;
    QBuffer buffer;
    QIODevice *io = nullptr;
    if (device == "socket") {
        QVERIFY(pair.isConnected());
        io = pair.reader;
    } else {
        if (device == "filled buffer")
            buffer.setData(stream);
        QVERIFY(buffer.open(QIODevice::ReadWrite));
        io = &buffer;
    }

    TelegramChannel channel(io, protocol);
    channel.setMaximumFrameSize(maximum);
    QCOMPARE(channel.maximumFrameSize(), maximum);
    QCOMPARE(channel.protocol(), protocol);
    QCOMPARE(channel.device(), io);
    Recorder recorder(&channel);
    QSignalSpy finished(&channel, &TelegramChannel::finished);

    if (device == "filled buffer") {
        QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, stream.size(), TIMEOUT);
    } else {
        // Random chunks, each read before the next one is written.
        for (qsizetype from = 0; from < stream.size();) {
            const qsizetype size = std::min<qsizetype>(random.bounded(1, 200), stream.size() - from);
            if (device == "socket")
                pair.write(stream.mid(from, size));
            else
                appendTo(buffer, stream.mid(from, size));
            from += size;
            QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, from, TIMEOUT);
        }
    }
    QVERIFY(!channel.isFinished());
    if (device == "socket") {
        pair.writer->disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(pair.reader->state(), QLocalSocket::UnconnectedState, TIMEOUT);
    } else {
        buffer.close();
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, TIMEOUT);
    QVERIFY(channel.isFinished());

    QCOMPARE(recorder.raw, stream);
    QVERIFY(recorder.chunksContiguous);
    QVERIFY(recorder.telegramsMatchRaw);
    QVERIFY(recorder.countersSeen);
    if (device != "filled buffer")
        QVERIFY(recorder.chunks > 1);
    const QByteArrayList expected = expectedEvents(stream, protocol, maximum);
    QCOMPARE(recorder.events, expected);

    // The counters agree with the signals.
    const TelegramChannel::Counters counters = channel.counters();
    qint64 telegrams = 0, decoded = 0, failed = 0, discardedBytes = 0, discardedRanges = 0;
    TelegramSplitter splitter(maximum);
    QList<Segment> segments = splitter.feed(stream);
    segments += splitter.finish();
    for (const Segment &segment : segments) {
        if (segment.isTelegram()) {
            ++telegrams;
        } else {
            ++discardedRanges;
            discardedBytes += segment.size;
        }
    }
    for (const QByteArray &event : expected) {
        if (event.startsWith("sfm") || event.startsWith("esc"))
            ++decoded;
        else if (event.startsWith("rejected"))
            ++failed;
    }
    QVERIFY(decoded > 0);
    QVERIFY(protocol == TelegramChannel::Esc || failed > 0);
    QVERIFY(discardedRanges > 0);
    QCOMPARE(counters.bytesRead, stream.size());
    QCOMPARE(counters.telegrams, telegrams);
    QCOMPARE(counters.decoded, decoded);
    QCOMPARE(counters.failed, failed);
    QCOMPARE(counters.discardedBytes, discardedBytes);
    QCOMPARE(counters.discardedRanges, discardedRanges);
}

void TestTelegramChannel::endOfStreamReportsThePendingFrame_data()
{
    QTest::addColumn<QByteArray>("end");
    QTest::addColumn<TelegramChannel::EndReason>("reason");
    QTest::newRow("peer disconnects") << QByteArray("peer") << TelegramChannel::EndOfInput;
    QTest::newRow("reader closes its socket") << QByteArray("close") << TelegramChannel::Closed;
    // QLocalSocket's destructor reports the end of its input before it closes.
    QTest::newRow("reader deletes its socket") << QByteArray("delete") << TelegramChannel::EndOfInput;
    QTest::newRow("finish()") << QByteArray("finish") << TelegramChannel::Requested;
}

void TestTelegramChannel::endOfStreamReportsThePendingFrame()
{
    QFETCH(QByteArray, end);
    QFETCH(TelegramChannel::EndReason, reason);

    const SfmMessage message = sfmMessage(7, "hello");
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    const QByteArray stream = telegram + telegram.left(5);

    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel channel(pair.reader);
    Recorder recorder(&channel);
    QSignalSpy finished(&channel, &TelegramChannel::finished);
    pair.write(stream);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 1, TIMEOUT);

    if (end == "peer")
        pair.writer->disconnectFromServer();
    else if (end == "close")
        pair.reader->close();
    else if (end == "delete")
        delete pair.reader.data();
    else
        channel.finish();
    QVERIFY(!channel.isFinished() || channel.endReason() == reason);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, TIMEOUT);
    QCOMPARE(channel.endReason(), reason);
    QVERIFY(!channel.isLineLost());

    const QByteArrayList expected
        = {describeSfm(message, 0, telegram), describeDiscarded(telegram.size(), 5, Segment::Incomplete), "finished"};
    QCOMPARE(recorder.events, expected);
    QCOMPARE(recorder.raw, stream);

    // Whatever the device does afterwards, finished() came once and nothing follows it.
    if (pair.reader) {
        pair.reader->close();
        delete pair.reader.data();
    }
    QVERIFY(!channel.device());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(recorder.events, expected);
    channel.finish();
    QCOMPARE(finished.size(), 1);
    QVERIFY(!channel.sendSfm(message));
    QCOMPARE(channel.sendErrorString(), QStringLiteral("no device"));
}

void TestTelegramChannel::processOutputEndsWithItsChannel()
{
    // A process's output: its end (readChannelFinished()) ends the stream, without a close().
    const QByteArray stream = everyKindStream();
    QProcess cat;
    cat.start(QStringLiteral("cat"), QStringList());
    QVERIFY2(cat.waitForStarted(TIMEOUT), qPrintable(cat.errorString()));
    TelegramChannel channel(&cat);
    Recorder recorder(&channel);
    QSignalSpy finished(&channel, &TelegramChannel::finished);
    cat.write(stream);
    cat.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, TIMEOUT);
    QVERIFY(cat.isOpen());
    QCOMPARE(recorder.events, expectedEvents(stream, TelegramChannel::Sfm, 520));
    QTRY_COMPARE_WITH_TIMEOUT(cat.state(), QProcess::NotRunning, TIMEOUT);
    QCOMPARE(finished.size(), 1);
}

void TestTelegramChannel::slotDeletesTheChannel_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("signalsBefore"); // signals before the one that deletes

    // The stream gives: chunk, outside, sfm, rejected, outside, sfm, [end:] incomplete, finished.
    for (const char *device : {"socket", "buffer"}) {
        QTest::addRow("%s, chunkRead", device) << QByteArray(device) << QByteArray("chunk") << 0;
        QTest::addRow("%s, sfmMessageReceived", device) << QByteArray(device) << QByteArray("sfm") << 2;
        QTest::addRow("%s, telegramRejected", device) << QByteArray(device) << QByteArray("rejected") << 3;
        QTest::addRow("%s, bytesDiscarded", device) << QByteArray(device) << QByteArray("discarded") << 1;
        QTest::addRow("%s, bytesDiscarded at the end", device) << QByteArray(device) << QByteArray("discarded") << 6;
        QTest::addRow("%s, finished", device) << QByteArray(device) << QByteArray("finished") << 7;
    }
}

void TestTelegramChannel::slotDeletesTheChannel()
{
    QFETCH(QByteArray, device);
    QFETCH(QByteArray, signal);
    QFETCH(int, signalsBefore);

    const QByteArray stream = everyKindStream();
    SocketPair pair;
    QBuffer buffer;
    QIODevice *io = nullptr;
    if (device == "socket") {
        QVERIFY(pair.isConnected());
        io = pair.reader;
    } else {
        buffer.setData(stream);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        io = &buffer;
    }

    QPointer<TelegramChannel> channel = new TelegramChannel(io);
    Recorder recorder(channel);
    recorder.hook = [&](const QByteArray &name) {
        if (name == signal && recorder.signalNames.size() == signalsBefore + 1)
            delete channel.data();
    };
    if (device == "socket")
        pair.write(stream);
    if (signalsBefore >= 6) { // at the end of the stream
        QTRY_COMPARE_WITH_TIMEOUT(recorder.signalNames.size(), 6, TIMEOUT);
        QVERIFY(channel);
        if (device == "socket")
            pair.writer->disconnectFromServer();
        else
            buffer.close();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!channel, TIMEOUT);
    QCOMPARE(recorder.signalNames.size(), signalsBefore + 1);
    QCOMPARE(recorder.signalNames.constLast(), signal);

    // The device goes on without the channel.
    if (device == "socket" && signalsBefore < 6) {
        pair.write("more");
        QTRY_VERIFY_WITH_TIMEOUT(pair.reader->bytesAvailable() > 0, TIMEOUT);
        pair.reader->close();
    } else {
        buffer.close();
    }
    QCOMPARE(recorder.signalNames.size(), signalsBefore + 1);
}

void TestTelegramChannel::slotClosesOrDeletesTheDevice_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<bool>("deleteIt");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("signalsBefore");

    for (const char *device : {"socket", "buffer"}) {
        for (const bool deleteIt : {false, true}) {
            const char *action = deleteIt ? "deletes" : "closes";
            QTest::addRow("%s, %s in chunkRead", device, action)
                << QByteArray(device) << deleteIt << QByteArray("chunk") << 0;
            QTest::addRow("%s, %s in sfmMessageReceived", device, action)
                << QByteArray(device) << deleteIt << QByteArray("sfm") << 2;
            QTest::addRow("%s, %s in telegramRejected", device, action)
                << QByteArray(device) << deleteIt << QByteArray("rejected") << 3;
            QTest::addRow("%s, %s in bytesDiscarded", device, action)
                << QByteArray(device) << deleteIt << QByteArray("discarded") << 1;
        }
    }
}

void TestTelegramChannel::slotClosesOrDeletesTheDevice()
{
    QFETCH(QByteArray, device);
    QFETCH(bool, deleteIt);
    QFETCH(QByteArray, signal);
    QFETCH(int, signalsBefore);

    const QByteArray stream = everyKindStream();
    SocketPair pair;
    QPointer<QIODevice> io;
    if (device == "socket") {
        QVERIFY(pair.isConnected());
        io = pair.reader.data();
        // Qt's local socket must not be deleted inside its own readyRead(): to delete it in the
        // middle of a signal, let the channel's first read find the data in the socket's buffer.
        if (deleteIt) {
            pair.write(stream);
            QTRY_COMPARE_WITH_TIMEOUT(io->bytesAvailable(), stream.size(), TIMEOUT);
        }
    } else {
        auto *buffer = new QBuffer;
        buffer->setData(stream);
        QVERIFY(buffer->open(QIODevice::ReadOnly));
        io = buffer;
    }

    TelegramChannel channel(io);
    Recorder recorder(&channel);
    bool acted = false;
    recorder.hook = [&](const QByteArray &name) {
        if (name != signal || acted)
            return;
        acted = true;
        if (deleteIt)
            delete io.data();
        else
            io->close();
    };
    if (device == "socket" && !deleteIt)
        pair.write(stream);
    QTRY_VERIFY_WITH_TIMEOUT(acted, TIMEOUT);

    // No further signal, not even finished(); the channel is done with the device.
    QCOMPARE(recorder.signalNames.size(), signalsBefore + 1);
    QVERIFY(channel.isFinished());
    QCOMPARE(channel.device() == nullptr, deleteIt);
    QVERIFY(!channel.sendSfm(SfmMessage()));
    if (device == "socket" && !deleteIt) {
        pair.write("more");
        QTRY_COMPARE_WITH_TIMEOUT(pair.reader->state(), QLocalSocket::UnconnectedState, TIMEOUT);
    }
    channel.finish();
    QCOMPARE(recorder.signalNames.size(), signalsBefore + 1);
    delete io.data();
}

void TestTelegramChannel::slotCallsFinish()
{
    // finish() from a slot: the rest of the chunk comes first, then the pending frame, then one
    // finished(), in stream order.
    QBuffer buffer;
    buffer.setData(everyKindStream());
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    TelegramChannel channel(&buffer);
    Recorder recorder(&channel);
    recorder.hook = [&](const QByteArray &name) {
        if (name == "sfm")
            channel.finish();
    };
    QTRY_VERIFY_WITH_TIMEOUT(channel.isFinished(), TIMEOUT);
    QCOMPARE(recorder.signalNames,
        QByteArrayList({"chunk", "discarded", "sfm", "rejected", "discarded", "sfm", "discarded", "finished"}));
    QCOMPARE(recorder.events, expectedEvents(buffer.data(), TelegramChannel::Sfm, 520));
}

void TestTelegramChannel::sends_data()
{
    QTest::addColumn<TelegramChannel::Protocol>("protocol");
    QTest::addColumn<uint>("id");
    QTest::addColumn<bool>("rtr");
    QTest::addColumn<qsizetype>("payloadSize");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("sfm, empty") << TelegramChannel::Sfm << 0U << false << qsizetype(0) << true;
    QTest::newRow("sfm, id 0x7fff, 255 bytes") << TelegramChannel::Sfm << 0x7FFFU << true << qsizetype(255) << true;
    QTest::newRow("sfm, id 0x8000") << TelegramChannel::Sfm << 0x8000U << false << qsizetype(1) << false;
    QTest::newRow("sfm, id 0xffffffff") << TelegramChannel::Sfm << 0xFFFFFFFFU << false << qsizetype(1) << false;
    QTest::newRow("sfm, 256 bytes") << TelegramChannel::Sfm << 1U << false << qsizetype(256) << false;
    QTest::newRow("esc, empty") << TelegramChannel::Esc << 0U << false << qsizetype(0) << true;
    QTest::newRow("esc, one byte") << TelegramChannel::Esc << 0U << false << qsizetype(1) << true;
    QTest::newRow("esc, 64 KiB") << TelegramChannel::Esc << 0U << false << qsizetype(65536) << true;
}

void TestTelegramChannel::sends()
{
    QFETCH(TelegramChannel::Protocol, protocol);
    QFETCH(uint, id);
    QFETCH(bool, rtr);
    QFETCH(qsizetype, payloadSize);
    QFETCH(bool, accepted);

    QByteArray payload(payloadSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < payloadSize; ++i)
        payload[i] = static_cast<char>(i * 7); // every byte value, masked ones included
    SfmMessage message;
    message.setId(id);
    message.setRtr(rtr);
    message.setPayload(payload);

    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    TelegramChannel channel(&buffer, protocol);
    const bool sent = protocol == TelegramChannel::Sfm ? channel.sendSfm(message) : channel.sendEsc(payload);
    QCOMPARE(sent, accepted);
    QCOMPARE(channel.sendErrorString().isEmpty(), accepted);
    const QByteArray telegram = protocol == TelegramChannel::Sfm ? RylUtils::byteStreamFromSfmMessage(message)
                                                                 : RylUtils::byteStreamFromEscMessage(payload);
    QCOMPARE(buffer.data(), accepted ? telegram : QByteArray());
}

void TestTelegramChannel::sendsOverASocket()
{
    // Both ends talk through channels: what one sends, the other receives.
    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel near(pair.writer);
    TelegramChannel far(pair.reader);
    Recorder farRecorder(&far);
    Recorder nearRecorder(&near);

    QRandomGenerator random(11);
    QByteArrayList expected;
    QByteArray written;
    for (int i = 0; i < 50; ++i) {
        const SfmMessage message = randomMessage(random, 255);
        QVERIFY(near.sendSfm(message));
        const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
        expected.append(describeSfm(message, written.size(), telegram));
        written += telegram;
    }
    QTRY_COMPARE_WITH_TIMEOUT(farRecorder.events.size(), expected.size(), TIMEOUT);
    QCOMPARE(farRecorder.events, expected);
    QCOMPARE(farRecorder.raw, written);

    SfmMessage reply;
    reply.setId(0x7FFF);
    reply.setRtr(true);
    QVERIFY(far.sendSfm(reply));
    QTRY_COMPARE_WITH_TIMEOUT(nearRecorder.events.size(), 1, TIMEOUT);
    QCOMPARE(nearRecorder.events.constFirst(), describeSfm(reply, 0, RylUtils::byteStreamFromSfmMessage(reply)));
}

void TestTelegramChannel::refusesADeviceThatCannotTakeATelegram()
{
    const SfmMessage message = sfmMessage(1, "x");

    QBuffer buffer;
    TelegramChannel channel(&buffer);
    QVERIFY(!channel.sendSfm(message)); // never opened
    QVERIFY(!channel.sendEsc("x"));
    QCOMPARE(channel.sendErrorString(), QStringLiteral("device not open for writing"));
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVERIFY(!channel.sendSfm(message)); // not writable
    QVERIFY(!channel.sendEsc("x"));
    QCOMPARE(channel.sendErrorString(), QStringLiteral("device not open for writing"));
    buffer.close();
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    buffer.close();
    QVERIFY(!channel.sendSfm(message)); // closed again
    QVERIFY(!channel.sendEsc("x"));
    QVERIFY(buffer.data().isEmpty());

    // A closed socket.
    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel socketChannel(pair.writer);
    pair.writer->close();
    QVERIFY(!socketChannel.sendSfm(message));
    QVERIFY(!socketChannel.sendEsc("x"));

    // A device that refuses the bytes: a full disk.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        QSKIP("no /dev/full");
    TelegramChannel fullChannel(&full);
    QVERIFY(!fullChannel.sendSfm(message));
    QVERIFY(!fullChannel.sendEsc("x"));
    QVERIFY2(fullChannel.sendErrorString().contains(QStringLiteral("No space left")),
        qPrintable(fullChannel.sendErrorString())); // the device's own text
    fullChannel.finish(); // nothing to read from a write-only device
    QVERIFY(fullChannel.isFinished());
    QCOMPARE(fullChannel.counters().bytesRead, 0);
}

void TestTelegramChannel::peerFasterThanTheSlots()
{
    // The peer writes far more than a slow slot takes in between; the slot also runs the event
    // loop now and then, so that new data arrives while the channel is still reporting a chunk.
    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel channel(pair.reader);
    Recorder recorder(&channel);
    int received = 0;
    recorder.hook = [&](const QByteArray &name) {
        if (name != "sfm")
            return;
        QThread::usleep(20);
        if (++received % 64 == 0)
            QCoreApplication::processEvents();
    };

    QRandomGenerator random(12);
    const int count = RylUtilsTesting::rounds(4000);
    QByteArrayList expected;
    QByteArray written;
    for (int i = 0; i < count; ++i) {
        const SfmMessage message = randomMessage(random, 32);
        const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
        expected.append(describeSfm(message, written.size(), telegram));
        written += telegram;
        pair.writer->write(telegram);
        if (i % 16 == 0)
            pair.writer->flush();
    }
    pair.writer->disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(channel.isFinished(), 10 * TIMEOUT);

    expected.append("finished");
    QCOMPARE(recorder.events, expected);
    QCOMPARE(recorder.raw, written);
    QVERIFY(recorder.chunksContiguous);
    const TelegramChannel::Counters counters = channel.counters();
    QCOMPARE(counters.bytesRead, written.size());
    QCOMPARE(counters.telegrams, count);
    QCOMPARE(counters.decoded, count);
    QCOMPARE(counters.failed, 0);
    QCOMPARE(counters.discardedRanges, 0);
}

void TestTelegramChannel::queuedConnectionsToAnotherThread()
{
#if defined(__SANITIZE_THREAD__)
    // Qt's event queue hands each queued call over under a mutex that ThreadSanitizer cannot see
    // in an uninstrumented Qt, so every argument would look like a race.
    QSKIP("queued connections cannot be judged by ThreadSanitizer with an uninstrumented Qt");
#endif
    QThread thread;
    ThreadReceiver receiver;
    receiver.moveToThread(&thread);
    thread.start();
    const auto stop = qScopeGuard([&thread] {
        thread.quit();
        thread.wait();
    });

    const QByteArray stream = everyKindStream();
    QBuffer buffer;
    buffer.setData(stream);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    TelegramChannel channel(&buffer);
    // By name, so that the argument types must be registered under the names in the signatures.
    QVERIFY(connect(&channel, SIGNAL(sfmMessageReceived(RylUtils::SfmMessage, qint64, QByteArray)), &receiver,
        SLOT(sfm(RylUtils::SfmMessage, qint64, QByteArray)), Qt::QueuedConnection));
    QVERIFY(connect(&channel, SIGNAL(telegramRejected(QByteArray, QString, qint64)), &receiver,
        SLOT(rejected(QByteArray, QString, qint64)), Qt::QueuedConnection));
    QVERIFY(connect(&channel, SIGNAL(bytesDiscarded(qint64, qint64, RylUtils::TelegramSplitter::Segment::Kind)),
        &receiver, SLOT(discarded(qint64, qint64, RylUtils::TelegramSplitter::Segment::Kind)), Qt::QueuedConnection));
    QVERIFY(connect(&channel, SIGNAL(finished()), &receiver, SLOT(finished()), Qt::QueuedConnection));

    QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, stream.size(), TIMEOUT);
    channel.finish();
    const QByteArrayList expected = expectedEvents(stream, TelegramChannel::Sfm, 520);
    QTRY_VERIFY_WITH_TIMEOUT(receiver.done.loadAcquire(), TIMEOUT);
    QCOMPARE(eventsOf(receiver), expected);
    for (QThread *t : receiver.threads)
        QCOMPARE(t, &thread);
}

void TestTelegramChannel::setMaximumFrameSizeKeepsThePosition_data()
{
    QTest::addColumn<QByteArrayList>("before"); // chunks read before the change
    QTest::addColumn<QList<qsizetype>>("maxima"); // the maximum at the start, then each change
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QByteArrayList>("expected");

    using L = QList<qsizetype>;
    QTest::newRow("nothing pending") << QByteArrayList {hex("024103")} << L {520, 4} << hex("0241414103")
                                     << QByteArrayList {"telegram@0+3", "toolong@3+5"};
    QTest::newRow("open frame fits the larger maximum")
        << QByteArrayList {hex("024141414141")} << L {8, 520} << hex("4141414103") << QByteArrayList {"telegram@0+11"};
    QTest::newRow("open frame of exactly the old maximum")
        << QByteArrayList {hex("024141414141")} << L {6, 7} << hex("03") << QByteArrayList {"telegram@0+7"};
    QTest::newRow("open frame over several chunks") << QByteArrayList {hex("024141"), hex("4141"),
        hex("41")} << L {8, 520} << hex("41414103") << QByteArrayList {"telegram@0+10"};
    QTest::newRow("open frame no longer fits") << QByteArrayList {hex("02414141414141414141")} << L {520, 8}
                                               << hex("4103024103") << QByteArrayList {"toolong@0+12", "telegram@12+3"};
    QTest::newRow("skipped frame stays skipped")
        << QByteArrayList {hex("024141414141414141414141")} << L {8, 520} << hex("410341024103")
        << QByteArrayList {"toolong@0+15", "telegram@15+3"};
    QTest::newRow("skipped frame stays skipped to the end")
        << QByteArrayList {hex("024141414141414141414141")} << L {8, 520} << hex("4103")
        << QByteArrayList {"toolong@0+14"};
    QTest::newRow("frame that outgrew the maximum over chunks stays skipped") << QByteArrayList {hex("0241"),
        hex("41414141414141")} << L {8, 520} << hex("03024103") << QByteArrayList {"toolong@0+10", "telegram@10+3"};
    QTest::newRow("skipped frame, changed twice")
        << QByteArrayList {hex("024141414141414141414141")} << L {8, 520, 10} << hex("4102414103")
        << QByteArrayList {"toolong@0+13", "telegram@13+4"};
    QTest::newRow("run outside a frame stays one run") << QByteArrayList {hex("41410341"),
        hex("41")} << L {520, 16} << hex("41024103") << QByteArrayList {"outside@0+6", "telegram@6+3"};
    QTest::newRow("run outside a frame up to the end") << QByteArrayList {hex("024103"), hex("4141")} << L {520, 16}
                                                       << hex("41") << QByteArrayList {"telegram@0+3", "outside@3+3"};
    QTest::newRow("below the smallest frame") << QByteArrayList {hex("02")} << L {520, 0} << hex("03024103")
                                              << QByteArrayList {"telegram@0+2", "toolong@2+3"};
}

void TestTelegramChannel::setMaximumFrameSizeKeepsThePosition()
{
    QFETCH(QByteArrayList, before);
    QFETCH(QList<qsizetype>, maxima);
    QFETCH(QByteArray, after);
    QFETCH(QByteArrayList, expected);

    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    TelegramChannel channel(&buffer);
    channel.setMaximumFrameSize(maxima.constFirst());
    Recorder recorder(&channel);
    qint64 total = 0;
    for (const QByteArray &chunk : before) {
        appendTo(buffer, chunk);
        total += chunk.size();
        QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, total, TIMEOUT);
    }
    for (qsizetype i = 1; i < maxima.size(); ++i) {
        channel.setMaximumFrameSize(maxima.at(i));
        QCOMPARE(channel.maximumFrameSize(), std::max<qsizetype>(maxima.at(i), 2));
    }
    appendTo(buffer, after);
    total += after.size();
    QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, total, TIMEOUT);
    channel.finish();

    expected.append("finished");
    QCOMPARE(recorder.shortEvents, expected);
    QCOMPARE(recorder.raw, before.join() + after);
}

void TestTelegramChannel::withoutADevice()
{
    TelegramChannel channel(nullptr, TelegramChannel::Esc);
    QSignalSpy finished(&channel, &TelegramChannel::finished);
    QVERIFY(!channel.device());
    QVERIFY(!channel.sendEsc("x"));
    QVERIFY(!channel.isFinished());
    channel.finish();
    channel.finish();
    QCOMPARE(finished.size(), 1);
    QVERIFY(channel.isFinished());
}

void TestTelegramChannel::readsAFifoToItsEnd()
{
    // A QFile on a FIFO reports 0 bytes available; the channel reads it anyway. The writer has
    // closed, so read() ends; with the writer still there, it would wait (see the header).
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("line")));
    QVERIFY2(::mkfifo(path.constData(), 0600) == 0, strerror(errno));
    QRandomGenerator random(21);
    const QByteArray stream = mixedStream(random, TelegramChannel::Sfm, 60, 600);
    // The reader opens first (without waiting for a writer), then the writer writes and closes.
    const int readEnd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY2(readEnd >= 0, strerror(errno));
    QVERIFY(::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) & ~O_NONBLOCK) == 0); // reads wait again
    const int writeEnd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY2(writeEnd >= 0, strerror(errno));
    QCOMPARE(::write(writeEnd, stream.constData(), static_cast<size_t>(stream.size())), stream.size());
    ::close(writeEnd);
    QFile fifo;
    QVERIFY2(fifo.open(readEnd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle), qPrintable(fifo.errorString()));
    QVERIFY(fifo.isSequential());
    QCOMPARE(fifo.bytesAvailable(), 0);

    TelegramChannel channel(&fifo);
    Recorder recorder(&channel);
    channel.finish();
    QCOMPARE(channel.counters().bytesRead, stream.size());
    QCOMPARE(recorder.raw, stream);
    QCOMPARE(recorder.events, expectedEvents(stream, TelegramChannel::Sfm, 520));
    QCOMPARE(channel.endReason(), TelegramChannel::Requested);
}

void TestTelegramChannel::queueHoldsTheStream_data()
{
    QTest::addColumn<TelegramChannel::Protocol>("protocol");
    QTest::addColumn<qsizetype>("chunk");
    QTest::newRow("sfm, 1-byte chunks") << TelegramChannel::Sfm << qsizetype(1);
    QTest::newRow("sfm, 7-byte chunks") << TelegramChannel::Sfm << qsizetype(7);
    QTest::newRow("sfm, 64 KiB chunks") << TelegramChannel::Sfm << qsizetype(65536);
    QTest::newRow("esc, 5-byte chunks") << TelegramChannel::Esc << qsizetype(5);
    QTest::newRow("esc, 4096-byte chunks") << TelegramChannel::Esc << qsizetype(4096);
}

void TestTelegramChannel::queueHoldsTheStream()
{
    // The values tell what the signals tell, their bytes join into the stream, and long
    // discarded runs (10000 bytes of noise, a frame too long by far) come in bounded pieces.
    QFETCH(TelegramChannel::Protocol, protocol);
    QFETCH(qsizetype, chunk);

    QRandomGenerator random(22);
    QByteArray stream = everyKindStream() + mixedStream(random, protocol, 80, 700) + QByteArray(10000, 'n');
    stream += '\x02' + QByteArray(9000, 'A') + mixedStream(random, protocol, 20, 700) + hex("0241");

    QByteArray data;
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    TelegramChannel channel(&buffer, protocol);
    channel.setQueueLimit(1 << 20); // never full here
    Recorder recorder(&channel);
    QueueReader reader(&channel, 3); // leaves some in the queue for the next signal
    for (qsizetype from = 0; from < stream.size(); from += chunk) {
        appendTo(buffer, stream.mid(from, chunk));
        Q_EMIT buffer.readyRead();
    }
    channel.finish();
    reader.values += channel.readAllTelegrams();
    QCOMPARE(channel.telegramsAvailable(), 0);

    bool consistent = false;
    QByteArrayList expected = recorder.events;
    QCOMPARE(expected.takeLast(), QByteArray("finished"));
    QCOMPARE(valuesAsEvents(reader.values, stream, &consistent), expected);
    QVERIFY(consistent);
    QVERIFY(reader.notifications > 0);
    if (protocol == TelegramChannel::Sfm) {
        // The damaged telegram of everyKindStream() names 0x123 in its header.
        const auto rejected = std::find_if(reader.values.cbegin(), reader.values.cend(),
            [](const Telegram &value) { return value.kind() == Telegram::Rejected; });
        QVERIFY(rejected != reader.values.cend());
        QCOMPARE(rejected->headerId(), 0x123);
    }
    for (const Telegram &value : std::as_const(reader.values)) {
        QVERIFY(value.kind() != Telegram::CutByLoss);
        QCOMPARE(value.protocol(), protocol == TelegramChannel::Sfm ? Telegram::Sfm : Telegram::Esc);
        if (value.kind() != Telegram::Rejected)
            QCOMPARE(value.headerId(), -1);
    }
    QCOMPARE(reader.values.constLast().kind(), Telegram::Incomplete);
}

void TestTelegramChannel::fullQueueStopsReading()
{
    // A consumer that takes nothing: the channel stops at the queue's limit and the socket's
    // bounded buffer holds the rest back; once the consumer takes the values, all of it comes,
    // in order, and the signals have come for everything too.
    constexpr qsizetype LIMIT = 8;
    SocketPair pair;
    QVERIFY(pair.isConnected());
    pair.reader->setReadBufferSize(4096);
    TelegramChannel channel(pair.reader);
    channel.setQueueLimit(LIMIT);
    Recorder recorder(&channel);
    bool consume = false;
    QueueReader reader(&channel, 0);
    QObject::connect(&channel, &TelegramChannel::telegramsReceived, &channel, [&] {
        if (consume)
            reader.values += channel.readAllTelegrams();
    });

    QRandomGenerator random(23);
    QByteArray written;
    int count = 0;
    while (written.size() < 2 * 1024 * 1024) {
        written += RylUtils::byteStreamFromSfmMessage(randomMessage(random, 40));
        ++count;
    }
    pair.write(written);
    QTRY_COMPARE_WITH_TIMEOUT(channel.telegramsAvailable(), LIMIT, TIMEOUT);
    // And there it stops: a channel that read on would have taken far more of the 2 MiB waiting
    // in the socket within the next passes of the event loop, which 100 ms give it.
    QTest::qWait(100);
    QCOMPARE(channel.telegramsAvailable(), LIMIT);
    QVERIFY2(channel.counters().bytesRead < 64 * 1024, QByteArray::number(channel.counters().bytesRead).constData());
    QCOMPARE(reader.maximumSeen, LIMIT);

    consume = true;
    reader.values += channel.readAllTelegrams();
    pair.writer->disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(channel.isFinished(), 10 * TIMEOUT);
    reader.values += channel.readAllTelegrams();
    QCOMPARE(channel.endReason(), TelegramChannel::EndOfInput);
    QCOMPARE(reader.values.size(), count);
    QVERIFY(reader.maximumSeen <= LIMIT);
    bool consistent = false;
    QByteArrayList expected = recorder.events;
    expected.removeLast();
    QCOMPARE(valuesAsEvents(reader.values, written, &consistent), expected);
    QVERIFY(consistent);
    QCOMPARE(channel.counters().decoded, count);
}

void TestTelegramChannel::lineLostContinuesOnTheNextDevice_data()
{
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("a second device continues the stream") << true;
    QTest::newRow("finish() after the loss") << false;
}

void TestTelegramChannel::lineLostContinuesOnTheNextDevice()
{
    // The first line holds a telegram and the start of the next one when it is lost; the
    // second carries on with noise and a telegram. One stream, one set of counters.
    QFETCH(bool, reconnect);

    const SfmMessage message = sfmMessage(0x42, "data");
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    const QByteArray before = telegram + telegram.left(4);
    const QByteArray after = "z" + telegram;

    QByteArray first = before;
    QBuffer line(&first);
    QVERIFY(line.open(QIODevice::ReadOnly));
    TelegramChannel channel(&line);
    channel.setQueueLimit(100);
    Recorder recorder(&channel);
    QSignalSpy finished(&channel, &TelegramChannel::finished);

    // Lost before the event loop read anything: the loss reads what the device holds.
    channel.lineLost(QStringLiteral("hang-up"));
    QVERIFY(channel.isLineLost());
    QVERIFY(!channel.device());
    QCOMPARE(channel.counters().bytesRead, before.size());
    line.close(); // closing the old device ends nothing now
    QCoreApplication::processEvents();
    QVERIFY(!channel.isFinished());
    QVERIFY(!channel.sendSfm(message));
    QCOMPARE(channel.sendErrorString(), QStringLiteral("the line is lost"));

    QByteArrayList expected
        = {describeSfm(message, 0, telegram), describeDiscarded(telegram.size(), 4, Segment::Incomplete)};
    QCOMPARE(recorder.events, expected);
    QList<Telegram> values = channel.readAllTelegrams();
    QCOMPARE(values.size(), 2);
    QCOMPARE(values.at(1).kind(), Telegram::CutByLoss);
    QCOMPARE(values.at(1).offset(), telegram.size());
    // A value travels as a registered metatype, by name too, and compares by every field.
    QVERIFY(QMetaType::fromName("RylUtils::Telegram").isValid());
    QCOMPARE(QVariant::fromValue(values.at(1)).value<Telegram>(), values.at(1));
    QVERIFY(values.at(0) != values.at(1));
    QCOMPARE(QMetaEnum::fromType<Telegram::Kind>().valueToKey(values.at(1).kind()), "CutByLoss");
    QString kindText;
    QDebug(&kindText).nospace() << values.at(1).kind();
    QCOMPARE(kindText, QStringLiteral("RylUtils::Telegram::CutByLoss"));

    if (!reconnect) {
        channel.finish();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(channel.endReason(), TelegramChannel::Lost);
        QCOMPARE(channel.endErrorString(), QStringLiteral("hang-up"));
        QCOMPARE(recorder.events, expected << "finished");
        return;
    }

    SocketPair pair;
    QVERIFY(pair.isConnected());
    channel.setDevice(pair.reader);
    QVERIFY(!channel.isLineLost());
    QCOMPARE(channel.device(), pair.reader.data());
    pair.write(after);
    QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, before.size() + after.size(), TIMEOUT);
    QVERIFY(channel.sendSfm(message)); // on the new line
    pair.writer->disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, TIMEOUT);
    QCOMPARE(channel.endReason(), TelegramChannel::EndOfInput);

    const qint64 offset = before.size();
    expected << describeDiscarded(offset, 1, Segment::OutsideFrame) << describeSfm(message, offset + 1, telegram)
             << "finished";
    QCOMPARE(recorder.events, expected);
    QVERIFY(recorder.chunksContiguous);
    values += channel.readAllTelegrams();
    bool consistent = false;
    expected.removeLast();
    QCOMPARE(valuesAsEvents(values, before + after, &consistent), expected);
    QVERIFY(consistent);
    const TelegramChannel::Counters counters = channel.counters();
    QCOMPARE(counters.bytesRead, before.size() + after.size());
    QCOMPARE(counters.telegrams, 2);
    QCOMPARE(counters.decoded, 2);
    QCOMPARE(counters.discardedRanges, 2);
    QCOMPARE(counters.discardedBytes, 5);
}

void TestTelegramChannel::queueTurnedOnDuringARun()
{
    // Turned on while a run of noise is pending, the queue begins with the telegram after the
    // run; turned off, it keeps the values it holds and queues no more.
    const SfmMessage first = sfmMessage(0x11, "a"), second = sfmMessage(0x22, "bc"), third = sfmMessage(0x33, "");
    const QByteArray t1 = RylUtils::byteStreamFromSfmMessage(first);
    const QByteArray t2 = RylUtils::byteStreamFromSfmMessage(second);
    const QByteArray t3 = RylUtils::byteStreamFromSfmMessage(third);
    const QByteArray stream = QByteArray(5005, 'n') + t1 + t2;

    QByteArray data;
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    TelegramChannel channel(&buffer);
    Recorder recorder(&channel);
    QSignalSpy received(&channel, &TelegramChannel::telegramsReceived);
    appendTo(buffer, stream.left(5));
    QCoreApplication::processEvents();
    QCOMPARE(channel.counters().bytesRead, 5);
    QCOMPARE(channel.queueLimit(), 0);
    channel.setQueueLimit(10);
    QCOMPARE(channel.queueLimit(), 10);
    appendTo(buffer, stream.mid(5));
    Q_EMIT buffer.readyRead();

    const qint64 at2 = 5005 + t1.size();
    QCOMPARE(recorder.events,
        QByteArrayList({describeDiscarded(0, 5005, Segment::OutsideFrame), describeSfm(first, 5005, t1),
            describeSfm(second, at2, t2)}));
    QCOMPARE(channel.telegramsAvailable(), 2);
    const int notifications = static_cast<int>(received.size());
    QVERIFY(notifications > 0);
    const Telegram value = channel.readTelegram();
    QCOMPARE(value.kind(), Telegram::Decoded);
    QCOMPARE(value.offset(), 5005);
    QCOMPARE(value.bytes(), t1);
    QCOMPARE(value.sfmMessage(), first);
    QVERIFY(value.firstReadTime() > 0);
    QVERIFY(value.lastReadTime() >= value.firstReadTime());

    channel.setQueueLimit(-1);
    QCOMPARE(channel.queueLimit(), 0);
    QCOMPARE(channel.telegramsAvailable(), 1);
    appendTo(buffer, t3);
    Q_EMIT buffer.readyRead();
    QCOMPARE(recorder.events.constLast(), describeSfm(third, at2 + t2.size(), t3));
    QCOMPARE(channel.telegramsAvailable(), 1);
    QCOMPARE(received.size(), notifications);
    const Telegram kept = channel.readTelegram();
    QCOMPARE(kept.offset(), at2);
    QCOMPARE(kept.sfmMessage(), second);
    QCOMPARE(channel.readTelegram(), Telegram()); // the queue is empty
    const Telegram none = channel.readTelegram();
    QVERIFY(none.isNull());
    QCOMPARE(none.kind(), Telegram::Decoded); // as 1.0 gives it: isNull() is what tells
    QCOMPARE(channel.telegramsAvailable(), 0);
}

void TestTelegramChannel::longRunWhileTheQueueIsFull()
{
    // A run of noise longer than a value holds goes on while the queue (of one value) is full:
    // it comes in pieces, in order, each read only once there is room. The queue is turned on
    // from chunkRead(), so it begins with that read's first byte, and knows its time.
    const SfmMessage message = sfmMessage(0x44, "xyz");
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    const QByteArray stream = QByteArray(10100, 'n') + telegram;

    QByteArray data = stream.left(10000);
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    TelegramChannel channel(&buffer);
    Recorder recorder(&channel);
    QObject::connect(&channel, &TelegramChannel::chunkRead, &channel, [&channel] {
        if (channel.queueLimit() == 0)
            channel.setQueueLimit(1);
    });
    QCoreApplication::processEvents();
    QCOMPARE(channel.counters().bytesRead, 10000);
    QCOMPARE(channel.telegramsAvailable(), 1);

    appendTo(buffer, stream.mid(10000));
    Q_EMIT buffer.readyRead();
    QCoreApplication::processEvents();
    QCOMPARE(channel.counters().bytesRead, 10000); // the full queue holds reading back

    QList<Telegram> values;
    for (int i = 0; i < 4; ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(channel.telegramsAvailable(), 1, TIMEOUT);
        values.append(channel.readTelegram());
    }
    QCoreApplication::processEvents();
    QCOMPARE(channel.telegramsAvailable(), 0);
    QCOMPARE(channel.counters().bytesRead, stream.size());
    channel.finish();
    QCOMPARE(recorder.events,
        QByteArrayList(
            {describeDiscarded(0, 10100, Segment::OutsideFrame), describeSfm(message, 10100, telegram), "finished"}));
    QCOMPARE(channel.telegramsAvailable(), 0);

    const QList<qint64> offsets = {0, 4096, 8192, 10100};
    const QList<qint64> ends = {4096, 8192, 10100, stream.size()};
    for (int i = 0; i < 4; ++i) {
        const Telegram &value = values.at(i);
        QCOMPARE(value.kind(), i < 3 ? Telegram::OutsideFrame : Telegram::Decoded);
        QCOMPARE(value.offset(), offsets.at(i));
        QCOMPARE(value.bytes(), stream.mid(offsets.at(i), ends.at(i) - offsets.at(i)));
        QVERIFY(value.firstReadTime() > 0);
        QVERIFY(value.lastReadTime() >= value.firstReadTime());
    }
    // The first read brought the first two pieces and the start of the third.
    QCOMPARE(values.at(0).lastReadTime(), values.at(0).firstReadTime());
    QCOMPARE(values.at(1).firstReadTime(), values.at(0).firstReadTime());
    QCOMPARE(values.at(1).lastReadTime(), values.at(0).firstReadTime());
    QCOMPARE(values.at(2).firstReadTime(), values.at(0).firstReadTime());
    QCOMPARE(values.at(3).sfmMessage(), message);
}

void TestTelegramChannel::longDiscardedRunKeepsTheQueueLimit_data()
{
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<bool>("inFrame");
    QTest::newRow("noise, one value") << qsizetype(1) << false;
    QTest::newRow("noise, three values") << qsizetype(3) << false;
    QTest::newRow("unfinished frame, one value") << qsizetype(1) << true;
    QTest::newRow("unfinished frame, three values") << qsizetype(3) << true;
}

// A discarded run of more than a value holds, that ends within the piece being read, comes as
// several values at once; the queue holds no more than its limit meanwhile, and every value
// comes, in order. The runs end at every place of a read, for reads of the queue's size.
void TestTelegramChannel::longDiscardedRunKeepsTheQueueLimit()
{
    QFETCH(qsizetype, limit);
    QFETCH(bool, inFrame);
    const SfmMessage message = sfmMessage(0x45, "tail");
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    for (qsizetype run = 2 * Telegram::MAXIMUM_DISCARDED_SIZE; run < 2 * Telegram::MAXIMUM_DISCARDED_SIZE + 130;
         ++run) {
        // An unfinished frame: STX, then bytes without ETX, ended by the next telegram's STX.
        const QByteArray discarded = inFrame ? telegram.left(1) + QByteArray(run - 1, 'f') : QByteArray(run, 'n');
        const QByteArray stream = telegram + discarded + telegram;
        QBuffer buffer;
        buffer.setData(stream);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        TelegramChannel channel(&buffer);
        channel.setMaximumFrameSize(4 * Telegram::MAXIMUM_DISCARDED_SIZE);
        channel.setQueueLimit(limit);
        qsizetype mostHeld = 0;
        QObject::connect(&channel, &TelegramChannel::telegramsReceived, &channel,
            [&] { mostHeld = std::max(mostHeld, channel.telegramsAvailable()); });
        QList<Telegram> values;
        const QDeadlineTimer deadline(TIMEOUT);
        while (channel.counters().bytesRead < stream.size() || channel.telegramsAvailable() > 0) {
            QCoreApplication::processEvents();
            mostHeld = std::max(mostHeld, channel.telegramsAvailable());
            if (channel.telegramsAvailable() > 0)
                values.append(channel.readTelegram());
            QVERIFY(!deadline.hasExpired());
        }
        channel.finish();
        values += channel.readAllTelegrams();
        QVERIFY2(
            mostHeld <= limit, qPrintable(QStringLiteral("a run of %1 bytes: %2 values held").arg(run).arg(mostHeld)));
        QByteArray joined;
        for (const Telegram &value : values)
            joined += value.bytes();
        QCOMPARE(joined, stream);
        QCOMPARE(values.last().sfmMessage(), message);
    }
}

// Values that wait behind a full queue enter it as soon as its limit is raised, and a reader is
// told of them with telegramsReceived(); nothing is lost or reordered on the way.
void TestTelegramChannel::raisedQueueLimitAdmitsTheWaitingValues()
{
    const SfmMessage message = sfmMessage(0x45, "tail");
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    bool admittedAtOnce = false;
    for (qsizetype run = 2 * Telegram::MAXIMUM_DISCARDED_SIZE; run < 2 * Telegram::MAXIMUM_DISCARDED_SIZE + 130;
         ++run) {
        const QByteArray stream = telegram + QByteArray(run, 'n') + telegram;
        QBuffer buffer;
        buffer.setData(stream);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        TelegramChannel channel(&buffer);
        channel.setMaximumFrameSize(4 * Telegram::MAXIMUM_DISCARDED_SIZE);
        channel.setQueueLimit(1);
        QList<Telegram> values;
        const QDeadlineTimer deadline(TIMEOUT);
        while (channel.counters().bytesRead < stream.size() || channel.telegramsAvailable() > 0) {
            QCoreApplication::processEvents();
            if (channel.telegramsAvailable() == 1) {
                // A value may wait behind the full queue: room for one more lets it in at once.
                QSignalSpy received(&channel, &TelegramChannel::telegramsReceived);
                channel.setQueueLimit(2);
                if (channel.telegramsAvailable() == 2) {
                    admittedAtOnce = true;
                    QTRY_VERIFY_WITH_TIMEOUT(!received.isEmpty(), TIMEOUT);
                }
                channel.setQueueLimit(1);
            }
            if (channel.telegramsAvailable() > 0)
                values.append(channel.readTelegram());
            QVERIFY(!deadline.hasExpired());
        }
        channel.finish();
        values += channel.readAllTelegrams();
        QByteArray joined;
        for (const Telegram &value : values)
            joined += value.bytes();
        QCOMPARE(joined, stream);
    }
    QVERIFY2(admittedAtOnce, "no run left values waiting behind the full queue");
}

void TestTelegramChannel::slotStopsAResumedRead_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::newRow("deletes the channel") << QByteArray("channel");
    QTest::newRow("closes the device") << QByteArray("close");
    QTest::newRow("deletes the device") << QByteArray("device");
    // The reader of the value told of after the close deletes the channel from its slot.
    QTest::newRow("closes the device, the reader deletes the channel") << QByteArray("close, reader");
}

void TestTelegramChannel::slotStopsAResumedRead()
{
    // A full queue holds the second telegram back; when readTelegram() makes room, the read goes
    // on from the event loop, and the slot of that telegram stops it.
    QFETCH(QByteArray, action);
    const SfmMessage first = sfmMessage(1, "a"), second = sfmMessage(2, "b");
    const QByteArray t1 = RylUtils::byteStreamFromSfmMessage(first);
    const QByteArray t2 = RylUtils::byteStreamFromSfmMessage(second);

    QPointer<QBuffer> buffer = new QBuffer;
    buffer->setData(t1 + t2);
    QVERIFY(buffer->open(QIODevice::ReadOnly));
    QPointer<TelegramChannel> channel = new TelegramChannel(buffer);
    const auto cleanup = qScopeGuard([&] {
        delete channel.data();
        delete buffer.data();
    });
    channel->setQueueLimit(1);
    QSignalSpy received(channel.data(), &TelegramChannel::telegramsReceived);
    if (action == "close, reader") {
        connect(channel.data(), &TelegramChannel::telegramsReceived, channel.data(), [&] {
            if (received.count() == 2)
                delete channel.data();
        });
    }
    Recorder recorder(channel);
    recorder.hook = [&](const QByteArray &name) {
        if (name != "sfm" || recorder.telegrams != 2)
            return;
        if (action == "channel")
            delete channel.data();
        else if (action.startsWith("close"))
            buffer->close();
        else
            delete buffer.data();
    };
    QCoreApplication::processEvents();
    QCOMPARE(recorder.telegrams, 1);
    QCOMPARE(channel->readTelegram().sfmMessage(), first);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.telegrams, 2, TIMEOUT);
    QCoreApplication::processEvents();
    QCOMPARE(recorder.events, QByteArrayList({describeSfm(first, 0, t1), describeSfm(second, t1.size(), t2)}));
    if (action == "channel" || action == "close, reader") {
        QVERIFY(!channel);
        return;
    }
    QVERIFY(channel->isFinished());
    QCOMPARE(channel->endReason(), TelegramChannel::Closed);
    QCOMPARE(received.count(), 2); // the second value is told of too, though the read stopped
    QCOMPARE(channel->readTelegram().sfmMessage(), second); // queued before the slot ran
    QCOMPARE(recorder.signalNames.count("finished"), 0);
}

void TestTelegramChannel::setDeviceJoinsTheStreams_data()
{
    QTest::addColumn<bool>("fromASlot");
    QTest::newRow("between reads") << false;
    QTest::newRow("from a slot") << true;
}

void TestTelegramChannel::setDeviceJoinsTheStreams()
{
    // The bytes of the new device follow those of the old one in the stream: a run of noise
    // goes on across the change.
    QFETCH(bool, fromASlot);
    const SfmMessage one = sfmMessage(0x10, "one"), two = sfmMessage(0x20, "two");
    const QByteArray t1 = RylUtils::byteStreamFromSfmMessage(one);
    const QByteArray t2 = RylUtils::byteStreamFromSfmMessage(two);
    QByteArray first = t1 + "xy";
    QByteArray second = "z" + t2;
    QBuffer a(&first);
    QBuffer b(&second);
    QVERIFY(a.open(QIODevice::ReadOnly));
    QVERIFY(b.open(QIODevice::ReadOnly));

    TelegramChannel channel(&a);
    Recorder recorder(&channel);
    channel.setDevice(&a); // the same device: the first read is still to come
    QCOMPARE(channel.counters().bytesRead, 0);
    if (fromASlot) {
        recorder.hook = [&](const QByteArray &name) {
            if (name == "sfm" && recorder.telegrams == 1)
                channel.setDevice(&b);
        };
        QCoreApplication::processEvents();
    } else {
        channel.setDevice(&b); // reads what the old device holds first
    }
    QCOMPARE(channel.device(), &b);
    QCOMPARE(channel.counters().bytesRead, first.size());
    QCOMPARE(recorder.events, QByteArrayList({describeSfm(one, 0, t1)}));
    QCoreApplication::processEvents();
    channel.finish();
    QCOMPARE(recorder.raw, first + second);
    QVERIFY(recorder.chunksContiguous);
    const QByteArrayList expected = {describeSfm(one, 0, t1), describeDiscarded(t1.size(), 3, Segment::OutsideFrame),
        describeSfm(two, t1.size() + 3, t2), "finished"};
    QCOMPARE(recorder.events, expected);
    QCOMPARE(channel.endReason(), TelegramChannel::Requested);

    // After the end, a loss of the line changes nothing.
    channel.lineLost(QStringLiteral("late"));
    QVERIFY(!channel.isLineLost());
    QCOMPARE(channel.device(), &b);
    QCOMPARE(channel.endReason(), TelegramChannel::Requested);
    QCOMPARE(channel.endErrorString(), QString());
    QCOMPARE(recorder.events, expected);
}

void TestTelegramChannel::telegramValuesCompareByEveryField_data()
{
    QTest::addColumn<int>("field");
    const char *const fields[] = {"kind", "protocol", "offset", "headerId", "firstReadTime", "lastReadTime", "bytes",
        "sfmMessage", "escPayload", "errorString"};
    for (int i = 0; i < int(std::size(fields)); ++i)
        QTest::newRow(fields[i]) << i;
}

void TestTelegramChannel::telegramValuesCompareByEveryField()
{
    QFETCH(int, field);
    Telegram a;
    a.setKind(Telegram::Rejected);
    a.setProtocol(Telegram::Sfm);
    a.setOffset(12);
    a.setHeaderId(0x123);
    a.setFirstReadTime(1000);
    a.setLastReadTime(2000);
    a.setBytes(hex("0201020303"));
    a.setSfmMessage(sfmMessage(0x123, "p"));
    a.setEscPayload("q");
    a.setErrorString(QStringLiteral("Checksum error"));
    Telegram b = a;
    QVERIFY(a == b);
    switch (field) {
    case 0: b.setKind(Telegram::Decoded); break;
    case 1: b.setProtocol(Telegram::Esc); break;
    case 2: b.setOffset(13); break;
    case 3: b.setHeaderId(-1); break;
    case 4: b.setFirstReadTime(1001); break;
    case 5: b.setLastReadTime(2001); break;
    case 6: b.setBytes(hex("0201020304")); break;
    case 7: b.setSfmMessage(sfmMessage(0x124, "p")); break;
    case 8: b.setEscPayload("r"); break;
    default: b.setErrorString(QStringLiteral("Framing Error")); break;
    }
    QVERIFY(a != b);
    QVERIFY(!(b == a));
}

QTEST_GUILESS_MAIN(TestTelegramChannel)
#include "tst_telegram_channel.moc"
