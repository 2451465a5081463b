// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The pull interface: the queue, its limit and what waits behind it.
#include "telegram_channel_test_support.h"

using namespace channel_test;

class TestTelegramChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void queueHoldsTheStream_data();
    void queueHoldsTheStream();
    void fullQueueStopsReading();
    void queueTurnedOnDuringARun();
    void longRunWhileTheQueueIsFull();
    void longDiscardedRunKeepsTheQueueLimit_data();
    void longDiscardedRunKeepsTheQueueLimit();
    void raisedQueueLimitAdmitsTheWaitingValues();
    void telegramValuesCompareByEveryField_data();
    void telegramValuesCompareByEveryField();
};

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
#include "tst_telegram_channel_queue.moc"
