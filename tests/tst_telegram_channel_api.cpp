// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The channel's state, errors, blocking wait, value signals, and the enumerations' mappings.
#include "telegram_channel_test_support.h"

#include <RylUtilsCore/rylutils_debug.h>
#include <RylUtilsCore/telegram_enums.h>
#include <RylUtilsCore/telegram_stream.h>

using namespace channel_test;
using RylUtils::PcapngPacket;
using RylUtils::TelegramError;
using RylUtils::TelegramStream;

namespace {

// Every field but the read times, which depend on when each read happened.
QByteArray untimed(const Telegram &value)
{
    QString text;
    // The temporary QDebug ends with this statement, so text is complete when it is converted. The
    // kind is written by its name, which a test below relies on when it looks for "CutByLoss";
    // byte fields go in as hex to keep them printable.
    QDebug(&text).nospace() << value.kind() << ' ' << value.offset() << ' ' << value.bytes().toHex() << ' '
                            << value.sfmMessage().id() << ' ' << value.sfmMessage().payload().toHex() << ' '
                            << value.escPayload().toHex() << ' ' << value.errorString() << ' '
                            << int(value.error()) << ' ' << value.headerId() << ' ' << value.protocol();
    return text.toUtf8();
}

} // namespace

class TestTelegramChannelApi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stateFollowsTheDeviceAndTheEnd();
    void errorsAgreeWithTheirTexts_data();
    void errorsAgreeWithTheirTexts();
    void waitForTelegramsReceived_data();
    void waitForTelegramsReceived();
    void waitReturnsForWhatABufferHolds();
    void waitRefusesWithoutAReadableDevice_data();
    void waitRefusesWithoutAReadableDevice();
    void telegramReceivedCarriesEveryValue_data();
    void telegramReceivedCarriesEveryValue();
    void telegramWrittenHoldsWhatWasWritten();
    void kindMappings_data();
    void kindMappings();
    void protocolMappings();
};

void TestTelegramChannelApi::stateFollowsTheDeviceAndTheEnd()
{
    TelegramChannel none(nullptr);
    QCOMPARE(none.state(), TelegramChannel::UnconnectedState);

    QBuffer first;
    QBuffer second;
    QVERIFY(first.open(QIODevice::ReadWrite));
    QVERIFY(second.open(QIODevice::ReadWrite));
    TelegramChannel channel(&first);
    QCOMPARE(channel.state(), TelegramChannel::ConnectedState);
    QByteArrayList events;
    connect(&channel, &TelegramChannel::stateChanged, this, [&](TelegramChannel::State state) {
        // The state must be the new one already when the signal comes, so that a slot may ask the
        // channel instead of using its argument.
        QCOMPARE(channel.state(), state);
        events.append(QMetaEnum::fromType<TelegramChannel::State>().valueToKey(state));
    });
    connect(&channel, &TelegramChannel::errorOccurred, this,
            [&](TelegramChannel::Error error) { events.append(QMetaEnum::fromType<TelegramChannel::Error>().valueToKey(error)); });
    connect(&channel, &TelegramChannel::bytesDiscarded, this, [&] { events.append("discarded"); });
    connect(&channel, &TelegramChannel::finished, this, [&] { events.append("finished"); });

    // The 02 opens a frame that does not close. Losing the line then gives three events in this
    // order: the open bytes discarded, the error, the state.
    appendTo(first, hex("0281"));
    channel.lineLost(QStringLiteral("the device was removed"));
    QCOMPARE(channel.state(), TelegramChannel::UnconnectedState);
    channel.setDevice(nullptr); // no change: told no twice
    channel.setDevice(&second);
    QCOMPARE(channel.state(), TelegramChannel::ConnectedState);
    channel.setDevice(nullptr);
    channel.setDevice(&second);
    channel.finish();
    QCOMPARE(channel.state(), TelegramChannel::FinishedState);
    channel.setDevice(&first); // after the end: for sending only
    QCOMPARE(channel.state(), TelegramChannel::FinishedState);
    // After the loss, the three setDevice() calls that change something add one state each:
    // connected, unconnected, connected. finish() tells the state before finished(), and the
    // setDevice() after it adds nothing.
    QCOMPARE(events,
             QByteArrayList({"discarded", "ConnectionError", "UnconnectedState", "ConnectedState", "UnconnectedState",
                             "ConnectedState", "FinishedState", "finished"}));
    // A finish() on a lost line keeps its error: the reason is still why the stream ended.
    QCOMPARE(channel.error(), TelegramChannel::ConnectionError);

    // QDebug puts a space after each value, the last one included, so the expected text ends with
    // a space.
    QString text;
    QDebug(&text) << TelegramChannel::FinishedState << TelegramChannel::ConnectionError;
    QCOMPARE(text, QStringLiteral("RylUtils::TelegramChannel::FinishedState RylUtils::TelegramChannel::ConnectionError "));
}

void TestTelegramChannelApi::errorsAgreeWithTheirTexts_data()
{
    QTest::addColumn<QByteArray>("cause");
    QTest::addColumn<TelegramChannel::Error>("error");
    QTest::addColumn<QString>("text");

    QTest::newRow("line lost") << QByteArray("lost") << TelegramChannel::ConnectionError
                               << QStringLiteral("the device was removed");
    QTest::newRow("device closed with an error")
        << QByteArray("closed") << TelegramChannel::ReadError << QStringLiteral("Resource error");
    QTest::newRow("no device") << QByteArray("no device") << TelegramChannel::OperationError
                               << QStringLiteral("no device");
    QTest::newRow("read-only device") << QByteArray("read-only") << TelegramChannel::OperationError
                                      << QStringLiteral("device not open for writing");
    QTest::newRow("identifier too large") << QByteArray("identifier") << TelegramChannel::WriteError
                                          << QStringLiteral("identifier above 0x7FFF");
    QTest::newRow("device refuses the bytes") << QByteArray("refused") << TelegramChannel::WriteError
                                              << QStringLiteral("No space left on device");
}

void TestTelegramChannelApi::errorsAgreeWithTheirTexts()
{
    QFETCH(QByteArray, cause);
    QFETCH(TelegramChannel::Error, error);
    QFETCH(QString, text);

    FailingBuffer buffer;
    QVERIFY(buffer.open(cause == "read-only" ? QIODevice::ReadOnly : QIODevice::ReadWrite));
    TelegramChannel channel(cause == "no device" ? nullptr : &buffer);
    QSignalSpy occurred(&channel, &TelegramChannel::errorOccurred);
    QCOMPARE(channel.error(), TelegramChannel::NoError);
    QVERIFY(channel.errorString().isEmpty());

    const bool sending = cause != "lost" && cause != "closed";
    if (cause == "lost") {
        channel.lineLost(text);
    } else if (cause == "closed") {
        buffer.closeWithError(text);
    } else {
        buffer.refuseWrites = cause == "refused";
        // One call serves all the sending rows, with one thing wrong in each: no device, a buffer
        // open for reading only, refused writes, or the identifier 0x8000, which is one above the
        // largest accepted.
        QVERIFY(!channel.sendSfm(sfmMessage(cause == "identifier" ? 0x8000 : 0x123, "ab")));
    }
    QCOMPARE(occurred.size(), 1);
    QCOMPARE(occurred.at(0).at(0).value<TelegramChannel::Error>(), error);
    QCOMPARE(channel.error(), error);
    QCOMPARE(channel.errorString(), text);
    // The 1.0 texts say the same.
    if (sending) {
        QCOMPARE(channel.sendErrorString(), text);
    } else if (cause == "closed") {
        QCOMPARE(channel.endReason(), TelegramChannel::Closed);
        QCOMPARE(channel.endErrorString(), text);
    } else {
        // A lost line is an error but not yet the end, so finish() has to come before the end
        // reason can be checked. The reason is then Lost and not Requested, with the text of the
        // loss.
        channel.finish();
        QCOMPARE(channel.endReason(), TelegramChannel::Lost);
        QCOMPARE(channel.endErrorString(), text);
        QCOMPARE(occurred.size(), 1); // the end of a lost stream is no second error
    }

    // A send that succeeds clears the error of a send, and only that.
    if (cause == "identifier" || cause == "refused") {
        // Of the sending rows, these two have a device that can be written to. The send that
        // failed was SFM and this one is ESC, so the success need not be of the same protocol to
        // clear the error.
        buffer.refuseWrites = false;
        QVERIFY(channel.sendEsc("x"));
        QCOMPARE(channel.error(), TelegramChannel::NoError);
        QVERIFY(channel.errorString().isEmpty());
    }
}

void TestTelegramChannelApi::waitForTelegramsReceived_data()
{
    QTest::addColumn<QByteArray>("bytes"); // written before the wait
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<int>("msecs");
    // This is whether the wait brought a value; the next column is whether the stream ended
    // meanwhile. The last two rows end alike, but only the one with half a frame returns true,
    // because the cut frame is reported as an incomplete value.
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("values");

    const QByteArray good = RylUtils::byteStreamFromSfmMessage(sfmMessage(0x123, "ab"));
    QTest::newRow("a telegram, no time-out") << good << false << -1 << true << false << 1;
    QTest::newRow("a telegram, with time-out") << good + good << false << TIMEOUT << true << false << 2;
    QTest::newRow("nothing: time-out") << QByteArray() << false << 50 << false << false << 0;
    QTest::newRow("half a frame: time-out") << hex("0281") << false << 50 << false << false << 0;
    QTest::newRow("half a frame, then the end") << hex("0281") << true << -1 << true << true << 1;
    QTest::newRow("nothing, then the end") << QByteArray() << true << -1 << false << true << 0;
}

void TestTelegramChannelApi::waitForTelegramsReceived()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, peerCloses);
    QFETCH(int, msecs);
    QFETCH(bool, result);
    QFETCH(bool, finished);
    QFETCH(int, values);

    SocketPair pair;
    QVERIFY(pair.isConnected());
    TelegramChannel channel(pair.reader);
    QList<Telegram> received;
    connect(&channel, &TelegramChannel::telegramReceived, this, [&](const Telegram &value) { received.append(value); });
    if (!bytes.isEmpty())
        pair.write(bytes);
    if (peerCloses)
        pair.writer->disconnectFromServer();

    // No event loop runs: the wait alone reads the socket.
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(channel.waitForTelegramsReceived(msecs), result);
    // This concerns the time-out rows alone: a wait of 50 must last at least 50 milliseconds,
    // while one that meets a value or the end may return earlier.
    if (!result && !finished)
        QVERIFY(elapsed.elapsed() >= msecs); // it waited its time-out, not less
    QCOMPARE(channel.isFinished(), finished);
    QCOMPARE(received.size(), values);
    if (values > 0 && finished)
        QCOMPARE(received.constLast().kind(), Telegram::Incomplete);

    // With the queue on, values already waiting answer at once, without reading.
    if (values > 0 && !finished) {
        // The values received so far went out by signal and were not kept. Now the same bytes are
        // sent again and nobody takes the values out, so telegramsAvailable() equals the row's
        // number and the wait of 0 is answered from the queue.
        channel.setQueueLimit(8);
        pair.write(bytes);
        QVERIFY(channel.waitForTelegramsReceived(TIMEOUT));
        QCOMPARE(channel.telegramsAvailable(), values);
        QVERIFY(channel.waitForTelegramsReceived(0));
    }
}

void TestTelegramChannelApi::waitReturnsForWhatABufferHolds()
{
    // A QBuffer cannot wait: what it holds counts, and then the wait gives up at once.
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    TelegramChannel channel(&buffer);
    appendTo(buffer, RylUtils::byteStreamFromEscMessage("p"));
    // Neither this wait nor the second one has a time limit. The first succeeds on bytes already
    // in the buffer; the second finds them used up, and since QBuffer's waitForReadyRead() returns
    // false, it must come back instead of trying for ever.
    QVERIFY(channel.waitForTelegramsReceived(-1));
    QCOMPARE(channel.counters().telegrams, 1);
    QVERIFY(!channel.waitForTelegramsReceived(-1));

    // From a slot of the channel's it refuses to wait, and after the end there is nothing more.
    bool fromSlot = true;
    connect(&channel, &TelegramChannel::finished, this, [&] { fromSlot = channel.waitForTelegramsReceived(-1); });
    channel.finish();
    QVERIFY(!fromSlot);
    QVERIFY(!channel.waitForTelegramsReceived(-1));
}

void TestTelegramChannelApi::waitRefusesWithoutAReadableDevice_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::newRow("no device") << QByteArray("none");
    QTest::newRow("a device open for writing only") << QByteArray("write-only");
    QTest::newRow("the line lost") << QByteArray("lost");
}

void TestTelegramChannelApi::waitRefusesWithoutAReadableDevice()
{
    // Nothing could ever come: the wait gives up at once instead of waiting for ever.
    QFETCH(QByteArray, device);
    QBuffer buffer;
    // The row with the lost line opens the buffer for reading, so the loss alone explains its
    // refusal. In the write-only row the open mode is the reason.
    QVERIFY(buffer.open(device == "write-only" ? QIODevice::WriteOnly : QIODevice::ReadOnly));
    TelegramChannel channel(device == "none" ? nullptr : &buffer);
    if (device == "lost")
        channel.lineLost(QStringLiteral("the device was removed"));
    QVERIFY(!channel.waitForTelegramsReceived(-1));
    // A refusal does not end the stream, so a readable device can still be set afterwards.
    QVERIFY(!channel.isFinished());
}

void TestTelegramChannelApi::telegramReceivedCarriesEveryValue_data()
{
    QTest::addColumn<TelegramChannel::Protocol>("protocol");
    QTest::addColumn<qsizetype>("queueLimit");

    QTest::newRow("SFM, no queue") << TelegramChannel::Sfm << qsizetype(0);
    QTest::newRow("SFM, queue") << TelegramChannel::Sfm << qsizetype(1000);
    // A limit of 1 is enough as long as the slot takes each value out before the next one is
    // queued.
    QTest::newRow("ESC, queue of 1") << TelegramChannel::Esc << qsizetype(1);
}

void TestTelegramChannelApi::telegramReceivedCarriesEveryValue()
{
    QFETCH(TelegramChannel::Protocol, protocol);
    QFETCH(qsizetype, queueLimit);

    // Every kind, a discarded run of several values and a frame that a lost line cuts.
    const QByteArray stream = everyKindStream() + QByteArray(Telegram::MAXIMUM_DISCARDED_SIZE + 10, '\xff')
        + RylUtils::byteStreamFromSfmMessage(sfmMessage(0x7FF, "c")) + hex("0281");
    // The reference gets the whole stream in one call and then cutByLoss(), the counterpart of the
    // channel's lineLost() below. Both have to treat the open 02 81 as cut, which makes it the
    // last value on either side.
    TelegramStream reference(RylUtils::toTelegramProtocol(protocol));
    reference.feed(stream, 1);
    reference.cutByLoss();
    QByteArrayList expected;
    for (const Telegram &value : reference.takeAllTelegrams())
        expected.append(untimed(value));

    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    TelegramChannel channel(&buffer, protocol);
    channel.setQueueLimit(queueLimit);
    QByteArrayList received;
    QList<Telegram> queued;
    bool inQueueFirst = true;
    qint64 discardedRanges = 0;
    connect(&channel, &TelegramChannel::bytesDiscarded, this, [&] { ++discardedRanges; });
    connect(&channel, &TelegramChannel::telegramReceived, this, [&](const Telegram &value) {
        received.append(untimed(value));
        if (queueLimit > 0) {
            // The results are joined with &&, so a single miss lasts until the check at the end.
            // The value has to be queued before its signal goes out, and it has to be the oldest,
            // which holds because the slot has taken out those before it.
            inQueueFirst = inQueueFirst && channel.telegramsAvailable() > 0;
            queued.append(channel.readTelegram()); // the value's own, oldest first
            inQueueFirst = inQueueFirst && queued.constLast() == value;
        }
    });
    appendTo(buffer, stream);
    QTRY_COMPARE_WITH_TIMEOUT(channel.counters().bytesRead, qint64(stream.size()), TIMEOUT);
    channel.lineLost(QStringLiteral("gone"));

    QCOMPARE(received, expected);
    QCOMPARE(discardedRanges, channel.counters().discardedRanges); // a long run is one range, several values
    // With one value for each range, both sides would be equal. The run of MAXIMUM_DISCARDED_SIZE
    // + 10 bytes is one range but needs at least two values, so the left side is larger.
    QVERIFY(received.size() > discardedRanges + channel.counters().telegrams);
    QVERIFY2(received.constLast().contains("CutByLoss"), received.constLast().constData());
    QVERIFY(inQueueFirst);
    QCOMPARE(queued.size(), queueLimit > 0 ? received.size() : 0);
}

void TestTelegramChannelApi::telegramWrittenHoldsWhatWasWritten()
{
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadWrite));
    // Both channels write to one buffer, but each counts the offsets of its own writes. The ESC
    // telegram has offset 0 although two SFM telegrams lie before it in the buffer.
    TelegramChannel sfm(&buffer, TelegramChannel::Sfm);
    TelegramChannel esc(&buffer, TelegramChannel::Esc);
    QList<Telegram> written;
    const auto keep = [&](const Telegram &value) { written.append(value); };
    connect(&sfm, &TelegramChannel::telegramWritten, this, keep);
    connect(&esc, &TelegramChannel::telegramWritten, this, keep);

    const SfmMessage message = sfmMessage(0x7FFF, QByteArray(255, '\x02')); // every byte masked
    QVERIFY(sfm.sendSfm(message));
    // A refused send must not move the offset either: the next telegram's is checked below to be
    // the size of the first one alone.
    QVERIFY(!sfm.sendSfm(sfmMessage(0x8000, "x"))); // refused: nothing written, nothing told
    QVERIFY(sfm.sendSfm(sfmMessage(1, "")));
    // The payload is made of the two bytes that begin and end a frame, and it must still come back
    // unmasked from the value.
    QVERIFY(esc.sendEsc("\x02\x03"));

    QCOMPARE(written.size(), 3);
    QCOMPARE(written.at(0).bytes(), RylUtils::byteStreamFromSfmMessage(message));
    QCOMPARE(written.at(0).sfmMessage(), message);
    QCOMPARE(written.at(0).protocol(), Telegram::Sfm);
    QCOMPARE(written.at(1).offset(), written.at(0).size()); // its channel's outbound stream
    QCOMPARE(written.at(2).offset(), 0); // the other channel's
    QCOMPARE(written.at(2).escPayload(), QByteArray("\x02\x03"));
    QCOMPARE(written.at(2).protocol(), Telegram::Esc);
    QCOMPARE(written.at(0).bytes() + written.at(1).bytes() + written.at(2).bytes(), buffer.data());
    // as_const() keeps the range-for from detaching the implicitly shared list.
    for (const Telegram &value : std::as_const(written)) {
        QCOMPARE(value.kind(), Telegram::Decoded);
        QVERIFY(value.firstReadTime() > 0);
        QVERIFY(value.lastReadTime() >= value.firstReadTime());
    }
}

void TestTelegramChannelApi::kindMappings_data()
{
    QTest::addColumn<Telegram::Kind>("kind");
    QTest::addColumn<Segment::Kind>("segment");
    QTest::addColumn<TelegramError>("error");
    // The flag separates Incomplete from CutByLoss, which share one segment kind, just as the
    // error separates Decoded from Rejected. A segment kind alone is therefore not enough to get
    // the telegram kind back.
    QTest::addColumn<bool>("cutByLoss");

    QTest::newRow("decoded") << Telegram::Decoded << Segment::Telegram << TelegramError::None << false;
    QTest::newRow("rejected") << Telegram::Rejected << Segment::Telegram << TelegramError::Checksum << false;
    QTest::newRow("outside a frame") << Telegram::OutsideFrame << Segment::OutsideFrame << TelegramError::None << false;
    QTest::newRow("interrupted") << Telegram::Interrupted << Segment::Interrupted << TelegramError::None << false;
    QTest::newRow("too long") << Telegram::TooLong << Segment::TooLong << TelegramError::None << false;
    QTest::newRow("incomplete") << Telegram::Incomplete << Segment::Incomplete << TelegramError::None << false;
    QTest::newRow("cut by loss") << Telegram::CutByLoss << Segment::Incomplete << TelegramError::None << true;
    // A number that is neither kind (a value read from a damaged file): either way an outside run.
    QTest::newRow("outside the enumerations")
        << static_cast<Telegram::Kind>(99) << static_cast<Segment::Kind>(99) << TelegramError::None << false;
}

void TestTelegramChannelApi::kindMappings()
{
    QFETCH(Telegram::Kind, kind);
    QFETCH(Segment::Kind, segment);
    QFETCH(TelegramError, error);
    QFETCH(bool, cutByLoss);

    if (int(kind) == 99) {
        // The 99 does not survive either direction: both give OutsideFrame. The general
        // comparisons below expect the row's own values and would fail for it.
        QCOMPARE(RylUtils::toSegmentKind(kind), Segment::OutsideFrame);
        QCOMPARE(RylUtils::toTelegramKind(segment, error, cutByLoss), Telegram::OutsideFrame);
        return;
    }
    QCOMPARE(RylUtils::toSegmentKind(kind), segment);
    QCOMPARE(RylUtils::toTelegramKind(segment, error, cutByLoss), kind);
    // The lost line matters for an open frame only, the error for a telegram only.
    if (segment != Segment::Incomplete)
        QCOMPARE(RylUtils::toTelegramKind(segment, error, !cutByLoss), kind);
    // An error passed along with a segment that is no telegram must be ignored: TooLong with
    // Framing stays TooLong.
    if (segment != Segment::Telegram)
        QCOMPARE(RylUtils::toTelegramKind(segment, TelegramError::Framing, cutByLoss), kind);
}

void TestTelegramChannelApi::protocolMappings()
{
    // These two are checked while compiling, so both functions have to stay usable in constant
    // expressions; making one an ordinary function breaks the build here.
    static_assert(RylUtils::toTelegramProtocol(TelegramChannel::Esc) == Telegram::Esc);
    static_assert(RylUtils::toTelegramKind(Segment::Incomplete, TelegramError::None, true) == Telegram::CutByLoss);
    for (const TelegramChannel::Protocol channel : {TelegramChannel::Sfm, TelegramChannel::Esc}) {
        const Telegram::Protocol value = RylUtils::toTelegramProtocol(channel);
        QCOMPARE(int(value), int(channel)); // the same numbers, as documented
        QCOMPARE(RylUtils::toChannelProtocol(value), channel);
        QCOMPARE(RylUtils::toPcapngProtocol(channel), RylUtils::toPcapngProtocol(value));
        // The way back gives an optional because some values have no counterpart: UnknownProtocol
        // and the number 7 give nullopt below. In the other direction a stray 7 becomes
        // UnknownProtocol.
        QCOMPARE(RylUtils::toTelegramProtocol(RylUtils::toPcapngProtocol(value)), std::optional(value));
    }
    QCOMPARE(RylUtils::toPcapngProtocol(Telegram::Sfm), PcapngPacket::Sfm);
    QCOMPARE(RylUtils::toPcapngProtocol(Telegram::Esc), PcapngPacket::Esc);
    QCOMPARE(RylUtils::toTelegramProtocol(PcapngPacket::UnknownProtocol), std::nullopt);
    QCOMPARE(RylUtils::toTelegramProtocol(static_cast<PcapngPacket::Protocol>(7)), std::nullopt);
    QCOMPARE(RylUtils::toPcapngProtocol(static_cast<Telegram::Protocol>(7)), PcapngPacket::UnknownProtocol);
}

// Makes a main() with a QCoreApplication, whose event loop the waiting macros and the sockets
// need, and without a GUI. The .moc file is included below because the class with Q_OBJECT is
// declared in this source file.
QTEST_GUILESS_MAIN(TestTelegramChannelApi)
#include "tst_telegram_channel_api.moc"
