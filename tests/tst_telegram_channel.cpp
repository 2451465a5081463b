// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The channel's push signals: the same segments whatever the chunks, the end of the stream, threads, the maximum frame.
#include "telegram_channel_test_support.h"

using namespace channel_test;

namespace {

// Receives the channel's signals in another thread, through connections made by name.
class ThreadReceiver : public QObject
{
    Q_OBJECT

public:
    // Guards both lists: the slots fill them in the receiver's thread, while eventsOf() copies one
    // from the test's thread.
    QMutex mutex;
    QByteArrayList events;
    QList<QThread *> threads;
    QAtomicInt done; // set after the last event: the lists are not touched any more

public Q_SLOTS:
    // The types carry their full namespace because a connection by name compares signature texts.
    // Qt drops the const and the reference, which leaves
    // sfm(RylUtils::SfmMessage,qint64,QByteArray), and the SLOT() in the test has to match that.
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
        // The event goes into the list before done is set. The other way round, the test could see
        // done and compare a list that still lacks its last entry.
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

// Qt Test runs the private slots as tests; one ending in _data fills the table for the test of the
// same name, which then runs once per row. QFETCH needs the column's exact name and type, so
// change both together.
class TestTelegramChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sameSignalsForEveryChunking_data();
    void sameSignalsForEveryChunking();
    void endOfStreamReportsThePendingFrame_data();
    void endOfStreamReportsThePendingFrame();
    void processOutputEndsWithItsChannel();
    void peerFasterThanTheSlots();
    void queuedConnectionsToAnotherThread();
    void setMaximumFrameSizeKeepsThePosition_data();
    void setMaximumFrameSizeKeepsThePosition();
    void withoutADevice();
    void readsAFifoToItsEnd();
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

    // One generator gives both the stream and, later, the chunk sizes, so a row's seed repeats the
    // whole run. Drawing one more number anywhere changes everything drawn after it.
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
        // setData() has to come before open(), because QBuffer refuses new contents while it is
        // open.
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
    // The recorder connects after the channel has got its device and its maximum, yet it must see
    // every byte of a buffer filled beforehand. So the channel may not read in its constructor or
    // in setMaximumFrameSize(): what it reported there would be missing from recorder.raw.
    Recorder recorder(&channel);
    QSignalSpy finished(&channel, &TelegramChannel::finished);

    if (device == "filled buffer") {
        QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, stream.size(), TIMEOUT);
    } else {
        // Random chunks, each read before the next one is written.
        for (qsizetype from = 0; from < stream.size();) {
            // bounded(1, 200) gives 1 to 199, and the minimum cuts the last chunk to what is left:
            // with 50 bytes to go and 120 drawn, 50 are sent. A size is at least 1, so the loop
            // ends.
            const qsizetype size = std::min<qsizetype>(random.bounded(1, 200), stream.size() - from);
            if (device == "socket")
                pair.write(stream.mid(from, size));
            else
                appendTo(buffer, stream.mid(from, size));
            from += size;
            // Waiting until the count reaches from keeps the chunks apart. Without it the socket
            // could join several writes into one read, and the channel would not see the cuts that
            // were drawn.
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
    // A second splitter, fed the whole stream in one call, gives the numbers to compare with.
    // finish() follows feed() because it hands out what is still open at the end. Two discarded
    // segments of 5 and 12 bytes make 2 ranges and 17 bytes.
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
    // A segment does not tell whether its telegram could be decoded, so these two are counted by
    // the first word of each event. "finished" begins with none of the words and counts for
    // neither.
    for (const QByteArray &event : expected) {
        if (event.startsWith("sfm") || event.startsWith("esc"))
            ++decoded;
        else if (event.startsWith("rejected"))
            ++failed;
    }
    // These keep the comparisons below from passing on zeros. An ESC stream is excused from
    // failures; an SFM one must contain a rejected telegram.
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
    // The reason follows how the socket goes, not who let it go: the reader's own close() gives
    // Closed, but deleting the reader's socket gives the same EndOfInput as a peer that
    // disconnects.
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
    // The peer's disconnection may need the event loop to arrive, so the end is allowed here but
    // not required. If it has come, its reason must be set already.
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
    // The channel forgets a deleted device instead of keeping a stale pointer. The send below
    // therefore fails for want of a device, not because the stream has ended.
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
    // Bytes already written still go out before cat's input is closed. cat then copies them back
    // and exits, which ends the output that the channel reads.
    cat.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, TIMEOUT);
    QVERIFY(cat.isOpen());
    QCOMPARE(recorder.events, expectedEvents(stream, TelegramChannel::Sfm, 520));
    QTRY_COMPARE_WITH_TIMEOUT(cat.state(), QProcess::NotRunning, TIMEOUT);
    QCOMPARE(finished.size(), 1);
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
        // The count rises before the test, so the event loop runs at telegrams 64, 128 and so on,
        // 62 times in 4000. These runs are nested in a signal of the channel, which must keep the
        // order of its reports even so.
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
        // The offset is right only because written.size() is taken before the telegram is
        // appended. With telegrams of 10 and 12 bytes, the third one starts at 22.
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
    // The guard is declared after the thread and the receiver, so it runs before they are
    // destroyed, on a failed QVERIFY too. Destroying a QThread that still runs aborts the program,
    // and the receiver must not go while its slots may run.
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
    // loadAcquire() pairs with the storeRelease() in finished(): once the test sees 1, it also
    // sees what the other thread stored before. That is why the loop below may read
    // receiver.threads without the mutex.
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
    // Each text is kind@offset+size: "toolong@3+5" is an overlong frame of five bytes that begins
    // at byte 3 of the stream.
    QTest::addColumn<QByteArrayList>("expected");

    using L = QList<qsizetype>;
    // A frame's size includes its 02 and its 03. The second frame has five bytes, one above the
    // new maximum of 4; the first was complete before the change and is not affected.
    QTest::newRow("nothing pending") << QByteArrayList {hex("024103")} << L {520, 4} << hex("0241414103")
                                     << QByteArrayList {"telegram@0+3", "toolong@3+5"};
    QTest::newRow("open frame fits the larger maximum")
        << QByteArrayList {hex("024141414141")} << L {8, 520} << hex("4141414103") << QByteArrayList {"telegram@0+11"};
    QTest::newRow("open frame of exactly the old maximum")
        << QByteArrayList {hex("024141414141")} << L {6, 7} << hex("03") << QByteArrayList {"telegram@0+7"};
    QTest::newRow("open frame over several chunks") << QByteArrayList {hex("024141"), hex("4141"),
        hex("41")} << L {8, 520} << hex("41414103") << QByteArrayList {"telegram@0+10"};
    // Ten bytes are pending when the maximum falls to 8. The whole frame is discarded, and the run
    // goes on to the next 02: 10 + 2 = 12, where the telegram starts.
    QTest::newRow("open frame no longer fits") << QByteArrayList {hex("02414141414141414141")} << L {520, 8}
                                               << hex("4103024103") << QByteArrayList {"toolong@0+12", "telegram@12+3"};
    // Twelve bytes have already broken the maximum of 8, and raising it to 520 does not bring the
    // frame back. The 03 does not end the skipping either: three more bytes pass before the next
    // 02.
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
    // The maximum asked for is 0, but the one used is 2, the size of an empty frame. So 02 03
    // still passes and the three bytes of 02 41 03 are too long.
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
        // The change has to find these bytes already read. Were they still in the buffer, they
        // would be split under the new maximum and the row would not test a pending frame.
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
    // Nobody reads yet, so the whole stream has to fit into the pipe's buffer. A much longer one
    // would block this write() for good, which limits how far mixedStream()'s numbers can be
    // raised.
    QCOMPARE(::write(writeEnd, stream.constData(), static_cast<size_t>(stream.size())), stream.size());
    ::close(writeEnd);
    QFile fifo;
    QVERIFY2(fifo.open(readEnd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle), qPrintable(fifo.errorString()));
    QVERIFY(fifo.isSequential());
    QCOMPARE(fifo.bytesAvailable(), 0);

    TelegramChannel channel(&fifo);
    Recorder recorder(&channel);
    // finish() reads what the device still holds before it ends the stream. The event loop has not
    // run since the channel was built, so this one call delivers all the bytes, and the reason is
    // still Requested.
    channel.finish();
    QCOMPARE(channel.counters().bytesRead, stream.size());
    QCOMPARE(recorder.raw, stream);
    QCOMPARE(recorder.events, expectedEvents(stream, TelegramChannel::Sfm, 520));
    QCOMPARE(channel.endReason(), TelegramChannel::Requested);
}

QTEST_GUILESS_MAIN(TestTelegramChannel)
#include "tst_telegram_channel.moc"
