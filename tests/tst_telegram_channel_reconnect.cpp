// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// One stream across a lost line and a new device.
#include "telegram_channel_test_support.h"

using namespace channel_test;

class TestTelegramChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lineLostContinuesOnTheNextDevice_data();
    void lineLostContinuesOnTheNextDevice();
    void setDeviceJoinsTheStreams_data();
    void setDeviceJoinsTheStreams();
};

void TestTelegramChannel::lineLostContinuesOnTheNextDevice_data()
{
    QTest::addColumn<bool>("reconnect");
    // What a serial line's deviceChanged(nullptr) does right after its lost(): no device yet.
    QTest::addColumn<bool>("detached");
    QTest::newRow("a second device continues the stream") << true << false;
    QTest::newRow("finish() after the loss") << false << false;
    QTest::newRow("setDevice(nullptr), then a second device") << true << true;
    QTest::newRow("setDevice(nullptr), then finish()") << false << true;
}

void TestTelegramChannel::lineLostContinuesOnTheNextDevice()
{
    // The first line holds a telegram and the start of the next one when it is lost; the
    // second carries on with noise and a telegram. One stream, one set of counters.
    QFETCH(bool, reconnect);
    QFETCH(bool, detached);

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
    if (detached) {
        QSignalSpy states(&channel, &TelegramChannel::stateChanged);
        channel.setDevice(nullptr);
        QVERIFY(channel.isLineLost());
        QCOMPARE(channel.state(), TelegramChannel::UnconnectedState);
        QCOMPARE(states.size(), 0);
    }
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

QTEST_GUILESS_MAIN(TestTelegramChannel)
#include "tst_telegram_channel_reconnect.moc"
