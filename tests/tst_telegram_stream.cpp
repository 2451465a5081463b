// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_stream.h>

#include <QtTest/QTest>

#include <algorithm>
#include <thread>

using RylUtils::SfmMessage;
using RylUtils::Telegram;
using RylUtils::TelegramError;
using RylUtils::TelegramSplitter;
using RylUtils::TelegramStream;

// Lets the enum be the type of a test data column, which is stored by meta type. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(TelegramError)

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray sfm(unsigned int id, const QByteArray &payload)
{
    SfmMessage message;
    message.setId(id);
    message.setPayload(payload);
    return RylUtils::byteStreamFromSfmMessage(message);
}

// Every kind of segment, a long run of noise (several values) and an open frame at the end.
QByteArray mixedStream(Telegram::Protocol protocol)
{
    // An ESC telegram carries only the payload here, so the id is dropped for that protocol.
    const auto good = [protocol](unsigned int id, const QByteArray &payload) {
        return protocol == Telegram::Sfm ? sfm(id, payload) : RylUtils::byteStreamFromEscMessage(payload);
    };
    QByteArray stream;
    stream += good(0x123, "abc");
    stream += "noise";
    // Only SFM rejects this one. An ESC stream decodes the same bytes, so the kinds of the values
    // differ between the protocols.
    stream += hex("0287FF007803"); // SFM: wrong check byte
    stream += good(0x7FFF, QByteArray(255, '\x80'));
    stream += hex("024142"); // cut off by the next STX
    stream += good(0x1, QByteArray());
    // 2 * 4096 + 17 = 8209 bytes, which come out as values of 4096, 4096 and 17 bytes.
    stream += QByteArray(2 * Telegram::MAXIMUM_DISCARDED_SIZE + 17, 'x');
    stream += '\x02' + QByteArray(700, 'y') + '\x03'; // too long, with what follows up to the next STX
    stream += "z\x03z";
    stream += good(0x42, "tail");
    stream += hex("02112233"); // open at the end
    return stream;
}

// The values, with the read times taken out.
QList<Telegram> withoutTimes(QList<Telegram> values)
{
    // Read times depend on how the bytes were cut into reads, so they are cleared before results
    // of different piece sizes are compared. The list is a copy; the caller's values keep their
    // times.
    for (Telegram &value : values) {
        value.setFirstReadTime(0);
        value.setLastReadTime(0);
    }
    return values;
}

// Takes the values after each piece, so they are also collected while later bytes are still to
// come, and takes once more after finish() for what was pending. The piece size has to be
// positive, or the loop does not advance.
QList<Telegram> feedInPieces(TelegramStream &stream, const QByteArray &bytes, qsizetype pieceSize)
{
    QList<Telegram> values;
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize) {
        // The wall time rises and the monotonic time falls with the offset, so the two cannot be
        // mistaken for each other.
        stream.feed(QByteArrayView(bytes).sliced(at, std::min(pieceSize, bytes.size() - at)), at + 1, -at);
        values += stream.takeAllTelegrams();
    }
    stream.finish();
    values += stream.takeAllTelegrams();
    return values;
}

// Compares field by field. A counter added to the struct has to be added here as well, or the
// piece size test will not notice when it differs.
bool sameCounters(const TelegramStream::Counters &a, const TelegramStream::Counters &b)
{
    return a.bytesFed == b.bytesFed && a.telegrams == b.telegrams && a.decoded == b.decoded && a.failed == b.failed
        && a.discardedBytes == b.discardedBytes && a.discardedRanges == b.discardedRanges;
}

} // namespace

// Checks the layer above the splitter: bytes go in with feed(), finish() or cutByLoss() ends what
// is pending, and the values wait in the stream until they are taken. The values cover the input
// without gaps, noise included, and a long discarded run is handed out in parts.
class TestTelegramStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void piecesOfEverySizeGiveTheSameValues_data();
    void piecesOfEverySizeGiveTheSameValues();
    void valuesOfTheMixedStream();
    void readTimesOfValuesThatSpanReads();
    void endOfTheStream_data();
    void endOfTheStream();
    void errorOfEveryRejectedTelegram_data();
    void errorOfEveryRejectedTelegram();
    void maximumFrameSize_data();
    void maximumFrameSize();
    void copiesAreIndependent();
    void valuesOfOneFeedAreIndependent_data();
    void valuesOfOneFeedAreIndependent();
    void maximumFrameSizeBetweenFrames_data();
    void maximumFrameSizeBetweenFrames();
    void longOpenFrameAcrossFeeds();
    void errorOfAValueMadeByHand();
};

void TestTelegramStream::piecesOfEverySizeGiveTheSameValues_data()
{
    QTest::addColumn<Telegram::Protocol>("protocol");
    QTest::addColumn<qsizetype>("pieceSize");

    for (const Telegram::Protocol protocol : {Telegram::Sfm, Telegram::Esc}) {
        // 521 is one more than the default maximum frame size, and 4095 and 4097 lie on either
        // side of the largest discarded value. The small sizes cut inside headers and masked
        // bytes.
        for (const qsizetype size : {1, 2, 3, 7, 64, 521, 4095, 4097}) {
            QTest::addRow("%s, %lld-byte pieces", protocol == Telegram::Sfm ? "sfm" : "esc", qlonglong(size))
                << protocol << size;
        }
    }
}

void TestTelegramStream::piecesOfEverySizeGiveTheSameValues()
{
    QFETCH(Telegram::Protocol, protocol);
    QFETCH(qsizetype, pieceSize);

    const QByteArray bytes = mixedStream(protocol);
    // The reference gets all bytes in a single feed; the other stream gets the same bytes in
    // pieces. Values and counters must not show the difference.
    TelegramStream whole(protocol);
    const QList<Telegram> expected = withoutTimes(feedInPieces(whole, bytes, bytes.size()));
    TelegramStream pieces(protocol);
    const QList<Telegram> values = withoutTimes(feedInPieces(pieces, bytes, pieceSize));

    QCOMPARE(values.size(), expected.size());
    for (qsizetype i = 0; i < values.size(); ++i)
        QVERIFY2(values.at(i) == expected.at(i), qPrintable(QString::number(i)));
    QVERIFY(sameCounters(pieces.counters(), whole.counters()));

    // Every byte is in exactly one value, in stream order.
    QByteArray joined;
    // The offset has to equal the number of bytes collected so far, which rules out gaps and
    // overlaps. The size limit is the larger of the two maxima, because a telegram is not cut up
    // while discarded runs are.
    for (const Telegram &value : values) {
        QCOMPARE(value.offset(), joined.size());
        QVERIFY(value.size() <= std::max(Telegram::MAXIMUM_DISCARDED_SIZE, pieces.maximumFrameSize()));
        joined += value.bytes();
    }
    QCOMPARE(joined, bytes);
    QCOMPARE(pieces.position(), bytes.size());
}

void TestTelegramStream::valuesOfTheMixedStream()
{
    const QByteArray bytes = mixedStream(Telegram::Sfm);
    TelegramStream stream;
    stream.feed(bytes, 1, 2);
    stream.finish();
    QCOMPARE(stream.protocol(), Telegram::Sfm);

    QList<Telegram::Kind> kinds;
    QList<qsizetype> sizes;
    const QList<Telegram> values = stream.takeAllTelegrams();
    for (const Telegram &value : values) {
        kinds << value.kind();
        sizes << value.size();
        QCOMPARE(value.protocol(), Telegram::Sfm);
        QVERIFY(!value.isNull()); // every kind, discarded ranges too, holds bytes
    }
    const qsizetype noise = 2 * Telegram::MAXIMUM_DISCARDED_SIZE + 17;
    // In stream order: abc, the noise, the wrong check byte, the longest payload, the cut-off
    // frame, the empty payload, three parts of the long run, the frame too long, tail and the open
    // frame.
    const QList<Telegram::Kind> expectedKinds{Telegram::Decoded,      Telegram::OutsideFrame, Telegram::Rejected,
                                              Telegram::Decoded,      Telegram::Interrupted,  Telegram::Decoded,
                                              Telegram::OutsideFrame, Telegram::OutsideFrame, Telegram::OutsideFrame,
                                              Telegram::TooLong,      Telegram::Decoded,      Telegram::Incomplete};
    QCOMPARE(kinds, expectedKinds);
    QCOMPARE(sizes.at(6), Telegram::MAXIMUM_DISCARDED_SIZE);
    QCOMPARE(sizes.at(8), noise - 2 * Telegram::MAXIMUM_DISCARDED_SIZE);
    // STX, 700 bytes and ETX make 702. The three bytes z, ETX, z behind it belong to the same
    // value, because only an STX ends a frame that is too long.
    QCOMPARE(sizes.at(9), 702 + 3);

    QCOMPARE(values.at(0).sfmMessage().id(), 0x123U);
    QCOMPARE(values.at(0).sfmMessage().payload(), QByteArray("abc"));
    QCOMPARE(values.at(3).sfmMessage().payload(), QByteArray(255, '\x80'));
    QCOMPARE(values.at(2).errorString(), QStringLiteral("Checksum error"));
    QCOMPARE(values.at(2).error(), TelegramError::Checksum);
    // The header bytes 87 FF without their top bit. A decoded value gives -1 instead, as its id is
    // in the message.
    QCOMPARE(values.at(2).headerId(), 0x7FF);
    QCOMPARE(values.at(0).error(), TelegramError::None);
    QCOMPARE(values.at(0).headerId(), -1);

    // A long run counts once, as a range.
    const TelegramStream::Counters counters = stream.counters();
    QCOMPARE(counters.bytesFed, bytes.size());
    // Four decoded and one rejected. A rejected telegram counts as a telegram and not as discarded
    // bytes.
    QCOMPARE(counters.telegrams, 5);
    QCOMPARE(counters.decoded, 4);
    QCOMPARE(counters.failed, 1);
    // The noise, the interrupted frame, the long run, the frame too long and the open frame. The
    // three values of the long run are one range, and the bytes add up to 5 + 3 + 8209 + 705 + 4 =
    // 8926.
    QCOMPARE(counters.discardedRanges, 5);
    QCOMPARE(counters.discardedBytes, 5 + 3 + noise + 705 + 4);
}

void TestTelegramStream::readTimesOfValuesThatSpanReads()
{
    // A telegram in three reads, then a long run in reads of 1000 bytes, each read i at wall
    // time 1000 + i and monotonic time -i.
    QByteArray bytes = sfm(0x55, "0123456789");
    bytes += QByteArray(Telegram::MAXIMUM_DISCARDED_SIZE + 100, 'n');
    bytes += sfm(0x56, "x");
    TelegramStream stream;
    qsizetype read = 0;
    // Numbers the reads from 0. Every call is one feed, so the expected times below follow from
    // which call brought a value's first and last byte.
    const auto feed = [&](qsizetype from, qsizetype to) {
        stream.feed(QByteArrayView(bytes).sliced(from, to - from), 1000 + read, -read);
        ++read;
    };
    feed(0, 3);
    feed(3, 9);
    const qsizetype telegramEnd = sfm(0x55, "0123456789").size();
    feed(9, telegramEnd);
    for (qsizetype at = telegramEnd; at < bytes.size(); at += 1000)
        feed(at, std::min(at + 1000, bytes.size()));

    QVERIFY(stream.hasTelegram());
    // Has to be asked before the value is taken, since it describes the one at the front of the
    // queue. The monotonic times are read here; the value itself is checked for the wall times.
    TelegramStream::ReadTimes times = stream.nextReadTimes();
    QCOMPARE(times.firstWall, 1000);
    QCOMPARE(times.lastWall, 1002);
    QCOMPARE(times.firstMonotonic, 0);
    QCOMPARE(times.lastMonotonic, -2);
    Telegram value = stream.takeTelegram();
    QCOMPARE(value.firstReadTime(), 1000);
    QCOMPARE(value.lastReadTime(), 1002);

    // The run's first value, made while the run went on: bytes telegramEnd to +4096.
    times = stream.nextReadTimes();
    value = stream.takeTelegram();
    QCOMPARE(value.kind(), Telegram::OutsideFrame);
    QCOMPARE(value.size(), Telegram::MAXIMUM_DISCARDED_SIZE);
    QCOMPARE(value.firstReadTime(), 1003);
    // The last byte of the value is byte 4095 of the run, and 4095 / 1000 = 4, so it came four
    // reads after read 3: wall time 1007, monotonic time -7.
    QCOMPARE(value.lastReadTime(), 1003 + (Telegram::MAXIMUM_DISCARDED_SIZE - 1) / 1000);
    QCOMPARE(times.lastMonotonic, -(3 + (Telegram::MAXIMUM_DISCARDED_SIZE - 1) / 1000));

    // The rest of the run, and the last telegram, which one read brought.
    const QList<Telegram> rest = stream.takeAllTelegrams();
    QCOMPARE(rest.size(), 2);
    QCOMPARE(rest.at(0).kind(), Telegram::OutsideFrame);
    QCOMPARE(rest.at(0).size(), 100);
    QCOMPARE(rest.at(1).kind(), Telegram::Decoded);
    // The lambda has already counted on, so the last read is read - 1.
    QCOMPARE(rest.at(1).firstReadTime(), 1000 + read - 1);
    QCOMPARE(rest.at(1).lastReadTime(), 1000 + read - 1);
    QVERIFY(!stream.hasTelegram());
    // With nothing waiting, the times are zero and taking gives a null value instead of failing.
    QCOMPARE(stream.nextReadTimes().firstWall, 0);
    QCOMPARE(stream.takeTelegram(), Telegram());
    QVERIFY(stream.takeTelegram().isNull());
}

void TestTelegramStream::endOfTheStream_data()
{
    QTest::addColumn<QByteArray>("pending");
    QTest::addColumn<bool>("lineLost");
    QTest::addColumn<Telegram::Kind>("kind");

    // STX and 520 bytes make 521, one beyond the maximum, with no ETX.
    const QByteArray longFrame = '\x02' + QByteArray(TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE, 'f');
    for (const bool lost : {false, true}) {
        const char *end = lost ? "cut by loss" : "finish";
        // Only an open frame shows how the stream ended. Noise and a frame that is too long keep
        // their kind either way.
        QTest::addRow("open frame, %s", end) << hex("02112233") << lost << (lost ? Telegram::CutByLoss : Telegram::Incomplete);
        QTest::addRow("noise, %s", end) << QByteArray("noise") << lost << Telegram::OutsideFrame;
        QTest::addRow("frame too long, %s", end) << longFrame << lost << Telegram::TooLong;
        // The kind in this row is not compared, because nothing comes out when nothing is pending.
        QTest::addRow("nothing, %s", end) << QByteArray() << lost << Telegram::Decoded;
    }
}

void TestTelegramStream::endOfTheStream()
{
    QFETCH(QByteArray, pending);
    QFETCH(bool, lineLost);
    QFETCH(Telegram::Kind, kind);

    const QByteArray telegram = sfm(0x10, "ab");
    TelegramStream stream;
    stream.feed(telegram + pending, 7);
    // The pending bytes are not handed out yet: they could still go on with the next feed. Only
    // the call below ends them.
    QCOMPARE(stream.telegramsAvailable(), 1);
    QCOMPARE(stream.takeTelegram().kind(), Telegram::Decoded);
    lineLost ? stream.cutByLoss() : stream.finish();
    if (pending.isEmpty()) {
        QVERIFY(!stream.hasTelegram());
    } else {
        QCOMPARE(stream.telegramsAvailable(), 1);
        const Telegram value = stream.takeTelegram();
        QCOMPARE(value.kind(), kind);
        QCOMPARE(value.offset(), telegram.size());
        QCOMPARE(value.bytes(), pending);
        QCOMPARE(value.firstReadTime(), 7);
        QCOMPARE(stream.counters().discardedRanges, 1);
    }

    // The stream goes on, waiting for an STX: the rest of the frame is noise now.
    const qint64 position = stream.position();
    // The 03 would have closed the open frame had it survived. As it was given up, 44 03 is a
    // value of two bytes outside a frame, and the telegram starts at position + 2. Noise that was
    // pending is not continued either.
    stream.feed(hex("4403") + telegram, 8);
    stream.finish();
    const QList<Telegram> after = stream.takeAllTelegrams();
    QCOMPARE(after.size(), 2);
    QCOMPARE(after.at(0).kind(), Telegram::OutsideFrame);
    QCOMPARE(after.at(0).offset(), position);
    QCOMPARE(after.at(1).kind(), Telegram::Decoded);
    QCOMPARE(after.at(1).offset(), position + 2);
}

void TestTelegramStream::errorOfEveryRejectedTelegram_data()
{
    // Through the splitter every telegram runs from STX to ETX, so Framing and EscTooShort never
    // reach a stream: an ESC stream rejects nothing.
    QTest::addColumn<QByteArray>("telegram");
    QTest::addColumn<TelegramError>("error");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("headerId");

    // One byte between STX and ETX is not enough for the two header bytes, so there is no id. The
    // next row has both and reports 0x7FF, although it is still too small to decode.
    QTest::newRow("minimum size, no header") << hex("028703") << TelegramError::MinimumSize
                                             << "Can't convert an QByteArray that hasn't the minimum size!" << -1;
    QTest::newRow("minimum size, a header") << hex("0287FF7903") << TelegramError::MinimumSize
                                            << "Can't convert an QByteArray that hasn't the minimum size!" << 0x7FF;
    // The bytes 87 FF 00 78 add up to 0x1FE. With 79 the low byte of the sum would be FF, as it is
    // in the two rows below that fail for another reason.
    QTest::newRow("check byte") << hex("0287FF007803") << TelegramError::Checksum << "Checksum error" << 0x7FF;
    QTest::newRow("nothing left") << hex("028041804203") << TelegramError::Checksum << "Checksum error" << -1;
    // 80 82 is the masked form of 02, so the header is 02 00 and the id 0x200. The sum 02 + 00 +
    // FD is FF, but no length byte is left.
    QTest::newRow("too short") << hex("02808200FD03") << TelegramError::TooShort << "Telegram too short" << 0x200;
    // The length byte says 5 and no payload follows. The sum 00 + 01 + 05 + F9 is FF, so the check
    // byte is not what fails.
    QTest::newRow("length") << hex("02000105F903") << TelegramError::LengthMismatch << "Telegram length does not match"
                            << 0x1;
}

void TestTelegramStream::errorOfEveryRejectedTelegram()
{
    QFETCH(QByteArray, telegram);
    QFETCH(TelegramError, error);
    QFETCH(QString, text);
    QFETCH(int, headerId);

    TelegramStream sfmStream(Telegram::Sfm);
    sfmStream.feed(telegram, 1);
    const Telegram value = sfmStream.takeTelegram();
    QCOMPARE(value.kind(), Telegram::Rejected);
    QCOMPARE(value.error(), error);
    QCOMPARE(value.errorString(), text);
    QCOMPARE(value.headerId(), headerId);
    QCOMPARE(value.bytes(), telegram);
    QCOMPARE(sfmStream.counters().failed, 1);

    // The same bytes are a valid ESC telegram, so the protocol given at construction alone decides
    // between rejected and decoded.
    TelegramStream escStream(Telegram::Esc);
    escStream.feed(telegram, 1);
    const Telegram esc = escStream.takeTelegram();
    QCOMPARE(esc.kind(), Telegram::Decoded);
    QCOMPARE(esc.error(), TelegramError::None);
    QCOMPARE(esc.protocol(), Telegram::Esc);
}

void TestTelegramStream::maximumFrameSize_data()
{
    // A frame of 12 bytes, fed in two halves with the maximum set in between.
    QTest::addColumn<qsizetype>("initial");
    QTest::addColumn<qsizetype>("between");
    QTest::addColumn<Telegram::Kind>("kind");

    // The first half holds two bytes of noise and six of the frame. 12 is exactly enough for the
    // frame, so it is not too long before the change or after it.
    QTest::newRow("fits both") << qsizetype(12) << qsizetype(20) << Telegram::Decoded;
    QTest::newRow("no longer fits") << qsizetype(20) << qsizetype(8) << Telegram::TooLong;
    // Six bytes already exceed 4, and raising the maximum afterwards does not bring the frame
    // back. The last row is the opposite case: six bytes are fine under 20 but too many once it
    // drops to 4.
    QTest::newRow("already too long stays so") << qsizetype(4) << qsizetype(20) << Telegram::TooLong;
    QTest::newRow("below 2 is 2") << qsizetype(0) << qsizetype(-5) << Telegram::TooLong;
    QTest::newRow("below what the frame holds already") << qsizetype(20) << qsizetype(4) << Telegram::TooLong;
}

void TestTelegramStream::maximumFrameSize()
{
    QFETCH(qsizetype, initial);
    QFETCH(qsizetype, between);
    QFETCH(Telegram::Kind, kind);

    const QByteArray telegram = RylUtils::byteStreamFromEscMessage("abcdefghi");
    QCOMPARE(telegram.size(), 12);
    // The SFM telegram loses its STX, so it opens no frame. After a decoded telegram it is noise;
    // after a frame that is too long it is discarded along with it, up to the STX of the last
    // telegram.
    const QByteArray bytes = "ab" + telegram + sfm(1, "z").replace(0, 1, QByteArray()) + RylUtils::byteStreamFromEscMessage("z");
    TelegramStream stream(Telegram::Esc, initial);
    QCOMPARE(stream.maximumFrameSize(), std::max<qsizetype>(initial, 2));
    stream.feed(bytes.first(8), 1);
    stream.setMaximumFrameSize(between);
    QCOMPARE(stream.maximumFrameSize(), std::max<qsizetype>(between, 2));
    QCOMPARE(stream.position(), 8);
    stream.feed(bytes.sliced(8), 2);
    stream.finish();

    const QList<Telegram> values = stream.takeAllTelegrams();
    // The number of values differs by row, so only the first two are checked by position and the
    // rest through the joined bytes. With a maximum of 2 the last telegram is itself too long.
    QVERIFY(values.size() >= 2);
    QCOMPARE(values.at(0).kind(), Telegram::OutsideFrame);
    QCOMPARE(values.at(0).size(), 2);
    QCOMPARE(values.at(1).kind(), kind);
    QCOMPARE(values.at(1).offset(), 2);
    if (kind == Telegram::Decoded) {
        QCOMPARE(values.at(1).bytes(), telegram);
        QCOMPARE(values.at(1).escPayload(), QByteArray("abcdefghi"));
        QCOMPARE(values.at(1).firstReadTime(), 1);
        QCOMPARE(values.at(1).lastReadTime(), 2);
    } else {
        // Discarded with what follows up to the next STX.
        QCOMPARE(values.at(1).size(), bytes.size() - 2 - RylUtils::byteStreamFromEscMessage("z").size());
    }
    QByteArray joined;
    for (const Telegram &value : values)
        joined += value.bytes();
    QCOMPARE(joined, bytes);
}

void TestTelegramStream::copiesAreIndependent()
{
    const QByteArray telegram = sfm(0x77, "copy");
    TelegramStream stream;
    stream.feed(telegram.first(4), 1);
    // Copied in the middle of a frame, so each stream has to own the four bytes it holds. The
    // original completes the telegram while the copy ends it with 44 03.
    TelegramStream copy = stream;
    stream.feed(telegram.sliced(4), 2);
    QCOMPARE(stream.telegramsAvailable(), 1);
    QCOMPARE(copy.telegramsAvailable(), 0);
    QCOMPARE(copy.position(), 4);
    copy.feed(hex("4403"), 3); // another ending of the same frame: rejected in the copy only
    QCOMPARE(copy.takeTelegram().kind(), Telegram::Rejected);
    QCOMPARE(stream.takeTelegram().sfmMessage().payload(), QByteArray("copy"));

    TelegramStream moved = std::move(copy);
    QCOMPARE(moved.position(), 6);
    QCOMPARE(moved.counters().failed, 1);

    TelegramStream assigned;
    assigned = moved;
    QCOMPARE(assigned.position(), 6);
    // A telegram waiting in the stream has to survive the move assignment below, and the position
    // goes on from 6.
    assigned.feed(telegram, 4);
    QCOMPARE(moved.position(), 6);
    TelegramStream taken;
    taken = std::move(assigned);
    QCOMPARE(taken.position(), 6 + telegram.size());
    QCOMPARE(taken.takeTelegram().sfmMessage().payload(), QByteArray("copy"));
}

// The telegrams of one feed are decoded as they are taken, one after the other, while the values
// taken before are used elsewhere: on another thread, changed, or kept beyond the stream; and a
// copy of the stream made while they wait decodes them as well.
void TestTelegramStream::valuesOfOneFeedAreIndependent_data()
{
    QTest::addColumn<Telegram::Protocol>("protocol");
    QTest::newRow("SFM") << Telegram::Sfm;
    QTest::newRow("ESC") << Telegram::Esc;
}

void TestTelegramStream::valuesOfOneFeedAreIndependent()
{
    QFETCH(Telegram::Protocol, protocol);
    constexpr int TELEGRAMS = 200;
    // Up to 39 equal letters and then 02 or 03, which has to be masked, so the decoded payload is
    // shorter than its encoded form. Telegram 41 carries one p and 03.
    const auto payloadOf = [](int i) { return QByteArray(i % 40, char('a' + i % 26)) + char(0x02 + i % 2); };
    QByteArray bytes;
    for (int i = 0; i < TELEGRAMS; ++i) {
        bytes += protocol == Telegram::Sfm ? sfm(unsigned(i), payloadOf(i))
                                           : RylUtils::byteStreamFromEscMessage(payloadOf(i));
    }
    const auto payload = [protocol](const Telegram &value) {
        return protocol == Telegram::Sfm ? value.sfmMessage().payload() : value.escPayload();
    };

    // Declared outside the block so that these values outlive both streams.
    QList<Telegram> kept;
    {
        TelegramStream stream(protocol);
        stream.feed(bytes, 1);
        TelegramStream copy = stream; // before any was taken
        QList<Telegram> firstHalf;
        for (int i = 0; i < TELEGRAMS / 2; ++i)
            firstHalf.append(stream.takeTelegram());
        // The first half is read and dropped on another thread, and the copy decodes everything
        // there, while this one decodes the rest.
        bool firstHalfRight = true;
        QList<Telegram> fromCopy;
        // While the thread runs it alone uses firstHalf, copy, fromCopy and firstHalfRight; this
        // thread uses stream and kept. What the values share behind the scenes is all that the two
        // threads have in common.
        std::thread reader([&] {
            for (int i = 0; i < firstHalf.size(); ++i) {
                const QByteArray got = payload(firstHalf.at(i));
                firstHalfRight = firstHalfRight && got == payloadOf(i) && got.constData()[got.size()] == '\0';
            }
            firstHalf.clear();
            fromCopy = copy.takeAllTelegrams();
        });
        for (int i = TELEGRAMS / 2; i < TELEGRAMS; ++i)
            kept.append(stream.takeTelegram());
        // Needed before the results of the thread are read. No QCOMPARE or QVERIFY may stand
        // between its start and this line: they return on failure, and destroying a thread that
        // was not joined ends the program.
        reader.join();
        QVERIFY(firstHalfRight);
        QCOMPARE(fromCopy.size(), TELEGRAMS);
        QCOMPARE(fromCopy.mid(TELEGRAMS / 2), kept);
        QCOMPARE(copy.counters().decoded, TELEGRAMS);
    } // the streams go; their values stay

    QByteArray changed = payload(kept.first());
    // The payload of telegram 100 is 20 letters and 02, so index 0 exists. Writing to it detaches
    // the array, and the loop below checks that the value kept its own bytes.
    changed[0] = 'X'; // in a copy of its own
    for (int i = 0; i < kept.size(); ++i) {
        const Telegram &value = kept.at(i);
        const int n = TELEGRAMS / 2 + i;
        QCOMPARE(value.kind(), Telegram::Decoded);
        QCOMPARE(payload(value), payloadOf(n));
        QCOMPARE(value.bytes().constData()[value.size()], '\0');
        QCOMPARE(payload(value).constData()[payload(value).size()], '\0');
    }
    // The next telegram is checked as well, since its bytes came right behind these in the same
    // feed and would be the first to be overwritten.
    QByteArray grown = kept.first().bytes();
    grown.append("more"); // writes past the value's bytes only in a copy of them
    QCOMPARE(payload(kept.first()), payloadOf(TELEGRAMS / 2));
    QCOMPARE(payload(kept.at(1)), payloadOf(TELEGRAMS / 2 + 1));
}

// The maximum changed where no frame is open: before anything came, or in a run of bytes outside
// a frame, which stays one run; an empty feed changes nothing.
void TestTelegramStream::maximumFrameSizeBetweenFrames_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("nothing pending") << QByteArray();
    QTest::newRow("bytes outside a frame") << QByteArray("noise");
}

void TestTelegramStream::maximumFrameSizeBetweenFrames()
{
    QFETCH(QByteArray, before);
    const QByteArray telegram = sfm(0x31, "after");
    TelegramStream stream(Telegram::Sfm, 8);
    stream.feed(before, 1);
    // If the empty feed counted as a read, its time 2 could turn up as the first read time below,
    // which has to be 3 or 1.
    stream.feed(QByteArrayView(), 2);
    QCOMPARE(stream.position(), before.size());
    QVERIFY(!stream.hasTelegram());
    // The telegram is longer than 8 bytes and decodes only under the new maximum. The pending
    // noise must survive the change and join with the bytes that follow into one value.
    stream.setMaximumFrameSize(64);
    stream.feed("more" + telegram, 3);
    stream.finish();
    const QList<Telegram> values = stream.takeAllTelegrams();
    QCOMPARE(values.size(), 2);
    QCOMPARE(values.at(0).kind(), Telegram::OutsideFrame);
    QCOMPARE(values.at(0).bytes(), before + "more");
    QCOMPARE(values.at(0).firstReadTime(), before.isEmpty() ? 3 : 1);
    QCOMPARE(values.at(1).sfmMessage().payload(), QByteArray("after"));
    QCOMPARE(values.at(1).offset(), before.size() + 4);
}

// A frame that goes on over several feeds beyond the maximum comes as discarded values of at most
// MAXIMUM_DISCARDED_SIZE bytes, the first ones while it goes on, with the bytes of every feed.
void TestTelegramStream::longOpenFrameAcrossFeeds()
{
    const QByteArray telegram = sfm(0x32, "end");
    const QByteArray frame = '\x02' + QByteArray(15000, 'f');
    const QByteArray bytes = frame + telegram;
    // 3 * 4096 = 12288. The first two feeds bring 9000 bytes of the frame, which still fit; the
    // third brings it to 15001 and makes it too long, so bytes of the earlier feeds have to be
    // handed out then.
    TelegramStream stream(Telegram::Sfm, 3 * Telegram::MAXIMUM_DISCARDED_SIZE);
    QList<Telegram> values;
    for (const qsizetype at : {qsizetype(0), qsizetype(5001), qsizetype(9000), qsizetype(15001)}) {
        // Where the current piece ends, which is the start of the next one. The last piece is the
        // telegram alone, and its read time is 15001 + 1.
        const qsizetype next = at == 15001 ? bytes.size() : (at == 0 ? 5001 : (at == 5001 ? 9000 : 15001));
        stream.feed(QByteArrayView(bytes).sliced(at, next - at), at + 1);
        values += stream.takeAllTelegrams();
    }
    stream.finish();
    values += stream.takeAllTelegrams();
    QByteArray joined;
    for (const Telegram &value : values) {
        QVERIFY(value.size() <= Telegram::MAXIMUM_DISCARDED_SIZE);
        joined += value.bytes();
    }
    QCOMPARE(joined, bytes);
    QCOMPARE(values.constFirst().kind(), Telegram::TooLong);
    QCOMPARE(values.constLast().sfmMessage().payload(), QByteArray("end"));
    QCOMPARE(values.constLast().firstReadTime(), 15002);
}

// error() is worked out from the text: a text that no decoder gives names no check.
void TestTelegramStream::errorOfAValueMadeByHand()
{
    Telegram value;
    QCOMPARE(value.error(), RylUtils::TelegramError::None);
    value.setKind(Telegram::Rejected);
    value.setErrorString(QStringLiteral("Checksum error"));
    QCOMPARE(value.error(), RylUtils::TelegramError::Checksum);
    // The kind is still Rejected, so the result follows from the text and not from the kind.
    value.setErrorString(QStringLiteral("not a decoder's text"));
    QCOMPARE(value.error(), RylUtils::TelegramError::None);
}

QTEST_GUILESS_MAIN(TestTelegramStream)
#include "tst_telegram_stream.moc"
