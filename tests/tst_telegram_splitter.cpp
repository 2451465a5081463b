// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>

#include "codec_test_support.h"
#include "test_rounds.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>

using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;
using RylUtilsTesting::hex;
using RylUtilsTesting::randomBytes;

namespace {

// "telegram@0+6 outside@6+3 ...", for readable comparisons.
QByteArray describe(const QList<Segment> &segments)
{
    // Indexed by the numeric value of kind, so the names have to stand in the order of the Segment
    // enumerators. A kind inserted in the middle of that enum would shift the names after it and
    // make the expected strings below wrong.
    static const char *const names[] = {"telegram", "outside", "interrupted", "toolong", "incomplete"};
    QByteArrayList parts;
    for (const Segment &segment : segments)
        parts.append(QByteArray(names[segment.kind]) + '@' + QByteArray::number(segment.offset) + '+'
            + QByteArray::number(segment.size));
    return parts.join(' ');
}

// The reference result for a stream: one feed, then finish(). The finish() has to come last
// because feed() holds back a frame or run of noise that is still open; 02 41 gives nothing from
// feed() and incomplete@0+2 from finish().
QList<Segment> splitWhole(const QByteArray &stream, qsizetype maximum)
{
    TelegramSplitter splitter(maximum);
    QList<Segment> segments = splitter.feed(stream);
    segments += splitter.finish();
    return segments;
}

// Feeds the stream cut at the given offsets (ascending, inside the stream).
QList<Segment> splitAt(const QByteArray &stream, const QList<qsizetype> &cuts, qsizetype maximum)
{
    TelegramSplitter splitter(maximum);
    QList<Segment> segments;
    qsizetype from = 0;
    // A cut at 0, at the stream size or equal to the one before makes an empty chunk, so empty
    // feeds are covered too. A descending cut would make cut - from negative, which sliced() does
    // not accept.
    for (qsizetype cut : cuts) {
        segments += splitter.feed(QByteArrayView(stream).sliced(from, cut - from));
        from = cut;
    }
    segments += splitter.feed(QByteArrayView(stream).sliced(from));
    segments += splitter.finish();
    return segments;
}

// A stream of valid SFM telegrams, damaged ones, over-long frames and line noise.
QByteArray mixedStream(QRandomGenerator &random, int parts)
{
    QByteArray stream;
    for (int i = 0; i < parts; ++i) {
        RylUtils::SfmMessage message;
        message.setId(random.bounded(0x8000U));
        message.setRtr(random.bounded(2) == 1);
        message.setPayload(randomBytes(random, random.bounded(12)));
        QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
        // Outcomes 5, 6 and 7 leave the telegram whole, and 0 puts noise before a whole one.
        // Damage can also reach across parts: a telegram without ETX followed by one without STX
        // reads as a single frame that the second one's ETX closes.
        switch (random.bounded(8)) {
        case 0: // line noise, STX and ETX included
            // One to five bytes with values 0 to 4. A 2 among them opens a frame, which the STX of
            // the telegram behind it interrupts unless a 3 closes it first.
            for (int n = random.bounded(1, 6); n > 0; --n)
                stream.append(static_cast<char>(random.bounded(5)));
            break;
        case 1: // lost ETX
            telegram.chop(1);
            break;
        case 2: // lost STX
            telegram.remove(0, 1);
            break;
        case 3: // a flipped bit
            // The position can be that of the STX or ETX, and a flip can also create one inside
            // the frame: 0x42 becomes 0x02 when bit 6 flips.
            telegram[random.bounded(telegram.size())] ^= static_cast<char>(1 << random.bounded(8));
            break;
        case 4: // longer than the maximum used below
            // 42 bytes with STX and ETX. The tests that use this stream set a maximum of 32;
            // raising that to 42 or more would let this frame pass as a telegram.
            telegram = '\x02' + QByteArray(40, 'A') + '\x03';
            break;
        default: break;
        }
        stream.append(telegram);
    }
    return stream;
}

} // namespace

// Checks the splitter against a fixed table and against its own one-chunk result. QtTest runs the
// private slots as tests and calls a slot ending in _data before its partner to fill the rows.
// Offsets count from the first byte ever fed, so they run on across chunks and finish().
class TestTelegramSplitter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splits_data();
    void splits();
    void defaultMaximumIsTheLargestSfmTelegram();
    void sameResultForEveryChunking_data();
    void sameResultForEveryChunking();
    void everyChunkingOfAShortStream();
    void segmentsCoverTheStream();
    void validTelegramsComeOutOnceEach();
    void finishThenContinue();
    void copiesAreIndependent();
    void segmentEquality();
};

void TestTelegramSplitter::splits_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<qsizetype>("maximum");
    QTest::addColumn<QByteArray>("expected");

    const qsizetype standard = TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    QTest::newRow("empty stream") << QByteArray() << standard << QByteArray();
    QTest::newRow("noise only") << hex("41 42 00") << standard << QByteArray("outside@0+3");
    QTest::newRow("one telegram") << hex("02 87 ff 00 79 03") << standard << QByteArray("telegram@0+6");
    QTest::newRow("empty frame") << hex("02 03") << standard << QByteArray("telegram@0+2");
    QTest::newRow("two telegrams back to back")
        << hex("02 41 03 02 42 03") << standard << QByteArray("telegram@0+3 telegram@3+3");
    // An ETX means nothing outside a frame: the 03 at offset 0 and the one at offset 5, after the
    // telegram has closed, are plain noise.
    QTest::newRow("noise around a telegram")
        << hex("03 41 02 42 03 03 44") << standard << QByteArray("outside@0+2 telegram@2+3 outside@5+2");
    // An STX ends the open frame just before itself and opens the next one, so 02 41 is
    // interrupted and 02 42 03 is complete.
    QTest::newRow("STX inside a frame") << hex("02 41 02 42 03") << standard
                                        << QByteArray("interrupted@0+2 telegram@2+3");
    QTest::newRow("STX STX ETX") << hex("02 02 03") << standard << QByteArray("interrupted@0+1 telegram@1+2");
    QTest::newRow("lost STX") << hex("41 42 03 02 43 03") << standard << QByteArray("outside@0+3 telegram@3+3");
    QTest::newRow("lost ETX") << hex("02 41 42 02 43 03") << standard << QByteArray("interrupted@0+3 telegram@3+3");
    QTest::newRow("open at the end") << hex("02 41 03 02 41") << standard << QByteArray("telegram@0+3 incomplete@3+2");
    QTest::newRow("lone STX at the end") << hex("02") << standard << QByteArray("incomplete@0+1");

    // The maximum counts STX and ETX.
    QTest::newRow("max 4: 4 bytes") << hex("02 41 42 03") << qsizetype(4) << QByteArray("telegram@0+4");
    QTest::newRow("max 4: 5 bytes") << hex("02 41 42 43 03") << qsizetype(4) << QByteArray("toolong@0+5");
    // The ETX at offset 4 is the fifth byte, so the frame is too long. From there an ETX ends
    // nothing: 44 and the 03 at offset 6 are skipped as well, until the STX at offset 7 starts a
    // new frame.
    QTest::newRow("max 4: skipped up to the next STX")
        << hex("02 41 42 43 03 44 03 02 03") << qsizetype(4) << QByteArray("toolong@0+7 telegram@7+2");
    QTest::newRow("max 4: STX ends the skip")
        << hex("02 41 42 43 44 02 41 03") << qsizetype(4) << QByteArray("toolong@0+5 telegram@5+3");
    // Four bytes fill the maximum but do not exceed it, so the end of the stream makes this
    // incomplete. The next row has one byte more and is too long.
    QTest::newRow("max 4: full without ETX at the end")
        << hex("02 41 42 43") << qsizetype(4) << QByteArray("incomplete@0+4");
    QTest::newRow("max 4: one byte beyond at the end")
        << hex("02 41 42 43 44") << qsizetype(4) << QByteArray("toolong@0+5");
    QTest::newRow("max 4: short frame at the end") << hex("02 41 42") << qsizetype(4) << QByteArray("incomplete@0+3");
    QTest::newRow("max 0 is taken as 2") << hex("02 03 02 41 03") << qsizetype(0)
                                         << QByteArray("telegram@0+2 toolong@2+3");
    // The frame is full after 02 41 42, so no ETX could fit any more and the STX that follows
    // makes it too long, not interrupted. A toolong segment can therefore be exactly as long as
    // the maximum.
    QTest::newRow("max 3: STX right after the maximum")
        << hex("02 41 42 02 41 03") << qsizetype(3) << QByteArray("toolong@0+3 telegram@3+3");

    QByteArray longest = '\x02' + QByteArray(standard - 2, 'A') + '\x03';
    QTest::newRow("default max: 520 bytes") << longest << standard << QByteArray("telegram@0+520");
    // One more byte inside the frame moves it from exactly the maximum to one beyond it.
    longest.insert(1, 'A');
    QTest::newRow("default max: 521 bytes") << longest << standard << QByteArray("toolong@0+521");
}

void TestTelegramSplitter::splits()
{
    QFETCH(QByteArray, stream);
    QFETCH(qsizetype, maximum);
    QFETCH(QByteArray, expected);

    const QList<Segment> whole = splitWhole(stream, maximum);
    QCOMPARE(describe(whole), expected);
    for (const Segment &segment : whole) {
        if (segment.isTelegram())
            QCOMPARE(segment.telegram, stream.mid(segment.offset, segment.size));
        else
            QVERIFY(segment.telegram.isEmpty());
    }

    // One byte at a time gives the same.
    TelegramSplitter splitter(maximum);
    // Each view points at the loop variable, which is gone after the iteration. The bytes of an
    // open frame have to be kept by the splitter itself for the telegrams to compare equal.
    QList<Segment> bytewise;
    for (char byte : stream)
        bytewise += splitter.feed(QByteArrayView(&byte, 1));
    bytewise += splitter.finish();
    QCOMPARE(bytewise, whole);
    QCOMPARE(splitter.position(), stream.size());
}

void TestTelegramSplitter::defaultMaximumIsTheLargestSfmTelegram()
{
    // Every header, length and payload byte maskable: as long as an SFM telegram gets.
    RylUtils::SfmMessage message;
    // Both id bytes, 02 and 03, are framing values and have to be masked, which lengthens the
    // telegram.
    message.setId(0x0203);
    message.setPayload(QByteArray(255, '\x80'));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    QVERIFY(telegram.size() <= TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE);
    QCOMPARE(TelegramSplitter().maximumFrameSize(), TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE);
    QCOMPARE(describe(splitWhole(telegram, TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE)),
        "telegram@0+" + QByteArray::number(telegram.size()));
}

void TestTelegramSplitter::sameResultForEveryChunking_data()
{
    QTest::addColumn<quint32>("seed");
    // The seed fixes the whole stream, so the row name of a failure is enough to repeat it.
    for (quint32 seed = 1; seed <= quint32(RylUtilsTesting::rounds(8)); ++seed)
        QTest::addRow("seed %u", seed) << seed;
}

// Compares many ways of cutting one random stream with the uncut result. The cuts at 0 and at the
// stream size, and the pairs where a equals b, feed an empty chunk first, last or in the middle;
// these must not end a segment or add one.
void TestTelegramSplitter::sameResultForEveryChunking()
{
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    const QByteArray stream = mixedStream(random, 40);
    const qsizetype maximum = 32;
    const QList<Segment> whole = splitWhole(stream, maximum);

    // Every single cut.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut)
        QCOMPARE(splitAt(stream, {cut}, maximum), whole);

    // Every pair of cuts in the first 64 bytes, with the rest in one chunk.
    for (qsizetype a = 0; a < 64; ++a)
        for (qsizetype b = a; b < 64; ++b)
            QCOMPARE(splitAt(stream, {a, b}, maximum), whole);

    // One byte at a time, and random chunk sizes including empty chunks.
    QList<qsizetype> everyByte;
    for (qsizetype cut = 1; cut < stream.size(); ++cut)
        everyByte.append(cut);
    QCOMPARE(splitAt(stream, everyByte, maximum), whole);
    for (int round = 0; round < RylUtilsTesting::rounds(50); ++round) {
        QList<qsizetype> cuts;
        // Steps of 0 to 39 bytes. A step of 0 repeats the cut, which makes an empty chunk.
        for (qsizetype cut = random.bounded(8); cut < stream.size(); cut += random.bounded(40))
            cuts.append(cut);
        QCOMPARE(splitAt(stream, cuts, maximum), whole);
    }
}

void TestTelegramSplitter::everyChunkingOfAShortStream()
{
    // Noise, an over-long frame, an interrupted frame, a telegram and an open frame: 14 bytes,
    // all 2^13 ways of cutting them.
    const QByteArray stream = hex("41 03 02 41 42 43 02 44 02 45 03 11 02 46");
    const qsizetype maximum = 4;
    const QList<Segment> whole = splitWhole(stream, maximum);
    QCOMPARE(describe(whole), "outside@0+2 toolong@2+4 interrupted@6+2 telegram@8+3 outside@11+1 incomplete@12+2");
    const int gaps = int(stream.size()) - 1;
    // Bit g of the mask stands for a cut after byte g. Mask 5 has bits 0 and 2 set, giving cuts 1
    // and 3 and chunks of 1, 2 and 11 bytes. Counting the gaps upwards keeps the cuts ascending,
    // as splitAt() needs.
    for (quint32 mask = 0; mask < (1U << gaps); ++mask) {
        QList<qsizetype> cuts;
        for (int gap = 0; gap < gaps; ++gap)
            if (mask & (1U << gap))
                cuts.append(gap + 1);
        QCOMPARE(splitAt(stream, cuts, maximum), whole);
    }
}

void TestTelegramSplitter::segmentsCoverTheStream()
{
    QRandomGenerator random(42);
    const QByteArray stream = mixedStream(random, 500);
    const qsizetype maximum = 32;
    // Where the next segment has to begin. Checked for each segment and against the stream size at
    // the end, it rules out gaps, overlaps and lost bytes.
    qint64 next = 0;
    for (const Segment &segment : splitWhole(stream, maximum)) {
        QCOMPARE(segment.offset, next);
        QVERIFY(segment.size > 0);
        next += segment.size;
        const QByteArray bytes = stream.mid(segment.offset, segment.size);
        switch (segment.kind) {
        case Segment::Telegram:
            QCOMPARE(segment.telegram, bytes);
            QVERIFY(segment.size <= maximum);
            QCOMPARE(bytes.front(), '\x02');
            QCOMPARE(bytes.back(), '\x03');
            QVERIFY(!bytes.mid(1, bytes.size() - 2).contains('\x02'));
            QVERIFY(!bytes.mid(1, bytes.size() - 2).contains('\x03'));
            break;
        case Segment::OutsideFrame: QVERIFY(!bytes.contains('\x02')); break;
        // An ETX in either kind would have closed the frame and made it a telegram, and a second
        // STX would have started a new segment.
        case Segment::Interrupted:
        case Segment::Incomplete:
            QCOMPARE(bytes.front(), '\x02');
            QVERIFY(!bytes.mid(1).contains('\x02'));
            QVERIFY(!bytes.contains('\x03'));
            break;
        // At least the maximum, not more than it, because an STX right after a full frame ends it
        // at exactly that size. An ETX is allowed here, since it does not end the skipping.
        case Segment::TooLong:
            QCOMPARE(bytes.front(), '\x02');
            QVERIFY(segment.size >= maximum);
            QVERIFY(!bytes.mid(1).contains('\x02'));
            break;
        }
    }
    QCOMPARE(next, stream.size());
}

void TestTelegramSplitter::validTelegramsComeOutOnceEach()
{
    QRandomGenerator random(7);
    QByteArray stream;
    QList<QByteArray> sent;
    for (int i = 0; i < 300; ++i) {
        // Values from 3 up leave out STX, which would open a frame and swallow or split what
        // follows. An ETX may occur and is harmless outside a frame.
        for (int n = random.bounded(3); n > 0; --n) // noise without STX
            stream.append(static_cast<char>(random.bounded(3, 256)));
        RylUtils::SfmMessage message;
        message.setId(random.bounded(0x8000U));
        message.setPayload(randomBytes(random, random.bounded(256)));
        sent.append(RylUtils::byteStreamFromSfmMessage(message));
        stream.append(sent.back());
    }
    TelegramSplitter splitter;
    QList<QByteArray> received;
    // Pieces of 97 bytes cut through telegrams at changing places. The stream ends with a whole
    // telegram, so nothing is pending and finish() is not needed.
    for (qsizetype from = 0; from < stream.size(); from += 97)
        for (const Segment &segment :
            splitter.feed(QByteArrayView(stream).sliced(from, qMin<qsizetype>(97, stream.size() - from))))
            if (segment.isTelegram())
                received.append(segment.telegram);
    QCOMPARE(received, sent);
}

void TestTelegramSplitter::finishThenContinue()
{
    TelegramSplitter splitter;
    QCOMPARE(describe(splitter.feed(hex("41 02 42"))), "outside@0+1");
    // finish() gives up the open frame but keeps the position. The 43 03 fed next is therefore
    // noise at offset 3 and does not complete the frame.
    QCOMPARE(describe(splitter.finish()), "incomplete@1+2");
    QVERIFY(splitter.finish().isEmpty());
    QCOMPARE(describe(splitter.feed(hex("43 03 02 03"))), "outside@3+2 telegram@5+2");
    QCOMPARE(splitter.position(), 7);
}

void TestTelegramSplitter::copiesAreIndependent()
{
    TelegramSplitter first(8);
    QVERIFY(first.feed(hex("02 41")).isEmpty());
    // Both objects now hold the open frame 02 41. One ends it with ETX, the other has it
    // interrupted by an STX at offset 3, and neither may see the other's bytes.
    TelegramSplitter second = first;
    QCOMPARE(describe(first.feed(hex("03"))), "telegram@0+3");
    QCOMPARE(describe(second.feed(hex("42 02"))), "interrupted@0+3");
    QCOMPARE(second.maximumFrameSize(), 8);
    QCOMPARE(first.position(), 3);
    QCOMPARE(second.position(), 4);
    TelegramSplitter moved = std::move(second);
    QCOMPARE(describe(moved.finish()), "incomplete@3+1");

    // Assignment copies and moves like construction.
    TelegramSplitter assigned(2);
    // The target's own maximum of 2 has to be replaced too; with it the three-byte telegram below
    // would be too long.
    assigned = first;
    QCOMPARE(assigned.maximumFrameSize(), 8);
    QCOMPARE(describe(assigned.feed(hex("02 42 03"))), "telegram@3+3");
    QCOMPARE(first.position(), 3);
    assigned = std::move(moved);
    QCOMPARE(assigned.position(), 4);
    QCOMPARE(describe(assigned.feed(hex("02 03"))), "telegram@4+2");
}

void TestTelegramSplitter::segmentEquality()
{
    Segment base;
    base.offset = 4;
    base.size = 2;
    base.telegram = hex("02 03");
    QVERIFY(base == Segment(base));
    // Changes one field of a copy at a time, so a field left out of the comparison makes exactly
    // its own line fail.
    const auto changed = [&base](auto change) {
        Segment other = base;
        change(other);
        return other;
    };
    QVERIFY(base != changed([](Segment &s) { s.kind = Segment::Incomplete; }));
    QVERIFY(base != changed([](Segment &s) { s.offset = 5; }));
    QVERIFY(base != changed([](Segment &s) { s.size = 3; }));
    QVERIFY(base != changed([](Segment &s) { s.telegram = hex("02 41 03"); }));
}

QTEST_APPLESS_MAIN(TestTelegramSplitter)
#include "tst_telegram_splitter.moc"
