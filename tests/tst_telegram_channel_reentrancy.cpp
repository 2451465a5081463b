// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Slots that delete the channel, close or delete the device, or finish the stream while a signal is out.
#include "telegram_channel_test_support.h"

using namespace channel_test;

class TestTelegramChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void slotDeletesTheChannel_data();
    void slotDeletesTheChannel();
    void slotClosesOrDeletesTheDevice_data();
    void slotClosesOrDeletesTheDevice();
    void slotCallsFinish();
    void slotStopsAResumedRead_data();
    void slotStopsAResumedRead();
    void slotActsAtTheEnd_data();
    void slotActsAtTheEnd();
    void slotDeletesTheChannelDuringAWait_data();
    void slotDeletesTheChannelDuringAWait();
};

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
    QTest::addColumn<bool>("values"); // telegramReceived() is connected too

    for (const char *device : {"socket", "buffer"}) {
        for (const bool deleteIt : {false, true}) {
            const char *action = deleteIt ? "deletes" : "closes";
            QTest::addRow("%s, %s in chunkRead", device, action)
                << QByteArray(device) << deleteIt << QByteArray("chunk") << 0 << false;
            QTest::addRow("%s, %s in sfmMessageReceived", device, action)
                << QByteArray(device) << deleteIt << QByteArray("sfm") << 2 << false;
            QTest::addRow("%s, %s in telegramRejected", device, action)
                << QByteArray(device) << deleteIt << QByteArray("rejected") << 3 << false;
            QTest::addRow("%s, %s in bytesDiscarded", device, action)
                << QByteArray(device) << deleteIt << QByteArray("discarded") << 1 << false;
            // The telegram's value is made before its signal is out: it must not follow the close.
            QTest::addRow("%s, %s in sfmMessageReceived, values told", device, action)
                << QByteArray(device) << deleteIt << QByteArray("sfm") << 2 << true;
            QTest::addRow("%s, %s in telegramRejected, values told", device, action)
                << QByteArray(device) << deleteIt << QByteArray("rejected") << 3 << true;
        }
    }
}

void TestTelegramChannel::slotClosesOrDeletesTheDevice()
{
    QFETCH(QByteArray, device);
    QFETCH(bool, deleteIt);
    QFETCH(QByteArray, signal);
    QFETCH(int, signalsBefore);
    QFETCH(bool, values);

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
    int told = 0;
    if (values)
        connect(&channel, &TelegramChannel::telegramReceived, this, [&] { ++told; });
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
    if (values) // one for each segment before (chunkRead() is none), none for the one whose slot acted
        QCOMPARE(told, signalsBefore - 1);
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

void TestTelegramChannel::slotActsAtTheEnd_data()
{
    QTest::addColumn<QByteArray>("end"); // "closed", "closed with an error", "lost"
    QTest::addColumn<QByteArray>("signal"); // whose first emission the slot acts in
    QTest::addColumn<bool>("reconnect"); // the slot gives the channel a new device, else deletes it
    QTest::addColumn<QByteArrayList>("events");

    // The buffer holds an open frame: the end makes it a value.
    QTest::newRow("closed: stateChanged deletes")
        << QByteArray("closed") << QByteArray("state") << false << QByteArrayList({"value", "state FinishedState"});
    QTest::newRow("closed with an error: errorOccurred deletes")
        << QByteArray("closed with an error") << QByteArray("error") << false
        << QByteArrayList({"value", "error ReadError"});
    QTest::newRow("lost: telegramReceived deletes")
        << QByteArray("lost") << QByteArray("value") << false << QByteArrayList({"value"});
    // The new device comes before the lost line's stateChanged(): the channel never was unconnected.
    QTest::newRow("lost: errorOccurred gives a new device")
        << QByteArray("lost") << QByteArray("error") << true << QByteArrayList({"value", "error ConnectionError"});
}

void TestTelegramChannel::slotActsAtTheEnd()
{
    QFETCH(QByteArray, end);
    QFETCH(QByteArray, signal);
    QFETCH(bool, reconnect);
    QFETCH(QByteArrayList, events);

    FailingBuffer buffer, next;
    buffer.setData(hex("0281"));
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVERIFY(next.open(QIODevice::ReadOnly));
    QPointer<TelegramChannel> channel = new TelegramChannel(&buffer);
    const auto cleanup = qScopeGuard([&] { delete channel.data(); });
    QByteArrayList seen;
    const auto act = [&](const QByteArray &name) {
        if (name != signal || seen.count(name) != 0)
            return;
        if (reconnect)
            channel->setDevice(&next);
        else
            delete channel.data();
    };
    const auto key = [](auto value) { return QByteArray(QMetaEnum::fromType<decltype(value)>().valueToKey(value)); };
    connect(channel.data(), &TelegramChannel::telegramReceived, this, [&] {
        act("value");
        seen.append("value");
    });
    connect(channel.data(), &TelegramChannel::errorOccurred, this, [&](TelegramChannel::Error error) {
        act("error");
        seen.append("error " + key(error));
    });
    connect(channel.data(), &TelegramChannel::stateChanged, this, [&](TelegramChannel::State state) {
        act("state");
        seen.append("state " + key(state));
    });
    connect(channel.data(), &TelegramChannel::finished, this, [&] { seen.append("finished"); });

    if (end == "lost")
        channel->lineLost(QStringLiteral("the device was removed"));
    else if (end == "closed")
        buffer.close();
    else
        buffer.closeWithError(QStringLiteral("Resource error"));
    QCOMPARE(seen, events);
    QCOMPARE(bool(channel), reconnect);
    if (reconnect) {
        QCOMPARE(channel->device(), &next);
        QCOMPARE(channel->state(), TelegramChannel::ConnectedState);
        QVERIFY(!channel->isLineLost());
    }
}

void TestTelegramChannel::slotDeletesTheChannelDuringAWait_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::newRow("what the device held before the wait") << QByteArray("buffer");
    QTest::newRow("what the wait read") << QByteArray("socket");
}

void TestTelegramChannel::slotDeletesTheChannelDuringAWait()
{
    QFETCH(QByteArray, device);

    const QByteArray good = RylUtils::byteStreamFromSfmMessage(sfmMessage(0x123, "ab"));
    SocketPair pair;
    QBuffer buffer;
    QIODevice *io = pair.reader;
    if (device == "socket") {
        QVERIFY(pair.isConnected());
        pair.write(good);
    } else {
        buffer.setData(good);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        io = &buffer;
    }
    QPointer<TelegramChannel> channel = new TelegramChannel(io);
    int values = 0;
    connect(channel.data(), &TelegramChannel::telegramReceived, this, [&] {
        ++values;
        delete channel.data();
    });
    // No event loop runs: the wait alone reads, and its caller finds the channel gone.
    QVERIFY(!channel->waitForTelegramsReceived(TIMEOUT));
    QVERIFY(!channel);
    QCOMPARE(values, 1);
}

QTEST_GUILESS_MAIN(TestTelegramChannel)
#include "tst_telegram_channel_reentrancy.moc"
