// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/sfm_bytemessage_converter_p.h> // sfm_bytemessage_converter.cpp is compiled into this test

#include "codec_test_support.h"
#include "sfm_reference.h"
#include "test_rounds.h"

#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>

#include <limits>
#include <new>
#include <optional>

using RylUtils::CodecKernels;
using RylUtils::ConversionError;
using RylUtils::SfmMessage;

#if defined(__SANITIZE_THREAD__)
#define RYLUTILS_TEST_UNDER_TSAN
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RYLUTILS_TEST_UNDER_TSAN
#endif
#endif

namespace {

namespace reference = RylUtilsTesting::reference;
using reference::CHECKSUM;
using reference::FRAMING;
using reference::LENGTH;
using reference::MIN_SIZE;
using reference::TOO_SHORT;
using RylUtilsTesting::hex;
using RylUtilsTesting::makeMessage;
using RylUtilsTesting::outcome;
using RylUtilsTesting::randomBytes;

} // namespace

class TestSfmByteMessageConverter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every test runs once for each kernel level, which the codec is narrowed to in init().
    void initTestCase_data();
    void init();
    void cleanupTestCase();

    void messageDefaultsAndEquality();
    void conversionErrorType();

    void sfmEncode_data();
    void sfmEncode();
    void sfmDecode_data();
    void sfmDecode();
    void sfmDecodeErrors_data();
    void sfmDecodeErrors();
    void sfmRoundTripEveryIdentifier();
    void sfmRoundTripEveryLength();

    void escEncode_data();
    void escEncode();
    void escDecode_data();
    void escDecode();
    void escRoundTrip();
    void everyByteValueIsMaskedAlone();

    void lenMaskedData_data();
    void lenMaskedData();
    void lenMaskedDataSaturates_data();
    void lenMaskedDataSaturates();

    void matchesStepByStepCodec();
    void matchesStepByStepCodecAtEveryPosition();
    void sfmDecodeDropsBytesAtEveryPosition_data();
    void sfmDecodeDropsBytesAtEveryPosition();
    void matchesStepByStepCodecOnLongInput_data();
    void matchesStepByStepCodecOnLongInput();
};

void TestSfmByteMessageConverter::initTestCase_data()
{
    // This is a global table, so its rows multiply with those of each test's own table. A test
    // without a table still runs once per row here.
    QTest::addColumn<CodecKernels>("kernels");
    QTest::newRow("SSE2") << CodecKernels::Sse2;
    QTest::newRow("SSSE3") << CodecKernels::Ssse3;
    QTest::newRow("AVX2") << CodecKernels::Avx2;
}

void TestSfmByteMessageConverter::init()
{
    // selectCodecKernels() returns the level that is really in force. A different answer means the
    // request was not met, and the row is skipped so that the same kernels are not tested twice
    // under another name.
    QFETCH_GLOBAL(CodecKernels, kernels);
    if (RylUtils::selectCodecKernels(kernels) != kernels)
        QSKIP("this processor does not run these kernels");
}

void TestSfmByteMessageConverter::cleanupTestCase()
{
    (void)RylUtils::selectCodecKernels(CodecKernels::Avx2);
}

void TestSfmByteMessageConverter::messageDefaultsAndEquality()
{
    // The accessors are checked before anything is set, so an uninitialised member would show up
    // here as a wrong id or flag.
    SfmMessage message; // default-initialised, not value-initialised
    QCOMPARE(message.id(), 0u);
    QCOMPARE(message.rtr(), false);
    QVERIFY(message.payload().isEmpty());
    QVERIFY(message == SfmMessage());

    // Each inequality below changes exactly one field, so an operator== that ignores id, rtr or
    // payload fails on its own line.
    const SfmMessage base = makeMessage(0x123, true, "AB");
    QVERIFY(base == makeMessage(0x123, true, "AB"));
    QVERIFY(base != makeMessage(0x124, true, "AB"));
    QVERIFY(base != makeMessage(0x123, false, "AB"));
    QVERIFY(base != makeMessage(0x123, true, "AC"));
    QVERIFY(base != makeMessage(0x123, true, ""));

    // setId keeps the whole value; only the telegram drops the upper bits.
    message.setId(0xFFFFFFFFu);
    QCOMPARE(message.id(), 0xFFFFFFFFu);
}

void TestSfmByteMessageConverter::conversionErrorType()
{
    // The error is caught through std::runtime_error to prove the inheritance, then cast back to
    // prove the exact type. The flag is checked after the block because a call that throws nothing
    // would otherwise pass unnoticed.
    bool caught = false;
    try {
        (void)RylUtils::byteStreamToSfmMessage(hex("0187ff007903"));
    } catch (const std::runtime_error &error) {
        caught = dynamic_cast<const ConversionError *>(&error) != nullptr;
        QCOMPARE(error.what(), FRAMING);
    }
    QVERIFY(caught);
}

void TestSfmByteMessageConverter::sfmEncode_data()
{
    QTest::addColumn<uint>("id");
    QTest::addColumn<bool>("rtr");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("telegram");

    // Telegram layout, traced: STX, then 01 23 (identifier, high byte first), length 02, payload
    // 11 22, check byte A6, ETX. The check byte is the complement of the 8-bit sum: 01+23+02+11+22
    // = 59, and FF-59 = A6. Length 02 is sent as 80 82 and payload byte 11 as 80 91, that is,
    // SUBST followed by the byte with bit 7 flipped.
    QTest::newRow("0x123 masks length and payload") << 0x123u << false << hex("1122") << hex("0201238082809122a603");
    // The RTR flag travels in bit 7 of the first identifier byte: 07 becomes 87. Without payload
    // or masking the telegram has six bytes, the smallest size the decoder accepts.
    QTest::newRow("0x7FF rtr empty (minimum)") << 0x7FFu << true << QByteArray() << hex("0287ff007903");
    // The check byte is masked like the content: the sum is 7F, its complement 80, and 80 is sent
    // as 80 00.
    QTest::newRow("0x7F masked checksum") << 0x7Fu << false << QByteArray() << hex("02007f00800003");
    // Bit 15 of the identifier shares its place with the RTR flag. Here the 81 in the telegram
    // comes from RTR, not from the 8 in 0x8123; the 0xFFFF row without RTR sends 7F.
    QTest::newRow("0x8123 drops bit 15") << 0x8123u << true << hex("41")
                                         << hex("028123014119"
                                                "03");
    QTest::newRow("0xFFFF") << 0xFFFFu << false << QByteArray() << hex("027fff008103");
    QTest::newRow("65536 like 0") << 65536u << false << QByteArray() << hex("02000000ff03");
    QTest::newRow("0xFFFFFFFF") << 0xFFFFFFFFu << true << QByteArray() << hex("02ffff000103");
}

void TestSfmByteMessageConverter::sfmEncode()
{
    QFETCH(uint, id);
    QFETCH(bool, rtr);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, telegram);
    // Comparing spaced hex text instead of raw bytes makes a mismatch readable in the test log.
    QCOMPARE(RylUtils::byteStreamFromSfmMessage(makeMessage(id, rtr, payload)).toHex(' '), telegram.toHex(' '));
}

void TestSfmByteMessageConverter::sfmDecode_data()
{
    QTest::addColumn<QByteArray>("telegram");
    QTest::addColumn<uint>("id");
    QTest::addColumn<bool>("rtr");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("0x123 masked") << hex("0201238082809122a603") << 0x123u << false << hex("1122");
    QTest::newRow("minimum") << hex("0287ff007903") << 0x7FFu << true << QByteArray();
    QTest::newRow("masked checksum") << hex("02007f00800003") << 0x7Fu << false << QByteArray();
    // The encoder row for 0x8123 gives this same telegram, and it decodes to 0x123 with RTR set.
    // An identifier above 0x7FFF therefore doesn't survive the round trip.
    QTest::newRow("0x8123 sent") << hex("02812301411903") << 0x123u << true << hex("41");
    QTest::newRow("0xFFFF sent") << hex("027fff008103") << 0x7FFFu << false << QByteArray();
    // Unmasked STX/ETX inside the body are content; the checksum decides.
    QTest::newRow("unmasked 02 and 03 in body") << hex("020001020300f903") << 0x0001u << false << hex("0300");
    // Unknown pairs and a trailing lone SUBST are dropped without error.
    QTest::newRow("unknown pair dropped") << hex("0287ff8055007903") << 0x7FFu << true << QByteArray();
    // The check byte is the last byte left after unmasking, not the last one before ETX. The
    // trailing 80 vanishes first, so 79 still serves as check byte.
    QTest::newRow("lone SUBST at end dropped") << hex("0287ff00798003") << 0x7FFu << true << QByteArray();
}

void TestSfmByteMessageConverter::sfmDecode()
{
    QFETCH(QByteArray, telegram);
    QFETCH(uint, id);
    QFETCH(bool, rtr);
    QFETCH(QByteArray, payload);
    // The copy is compared again at the end to show that decoding leaves its argument unchanged.
    const QByteArray before = telegram;
    const SfmMessage message = RylUtils::byteStreamToSfmMessage(telegram);
    QCOMPARE(message.id(), id);
    QCOMPARE(message.rtr(), rtr);
    QCOMPARE(message.payload().toHex(' '), payload.toHex(' '));
    QCOMPARE(telegram, before);
}

void TestSfmByteMessageConverter::sfmDecodeErrors_data()
{
    QTest::addColumn<QByteArray>("telegram");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("empty") << QByteArray() << QByteArray(MIN_SIZE);
    QTest::newRow("5 bytes") << hex("0287ff7903") << QByteArray(MIN_SIZE);
    // This input is too short and badly framed at once; the size error must win.
    QTest::newRow("5 bytes bad frame too") << hex("0000000000") << QByteArray(MIN_SIZE);
    QTest::newRow("first byte not STX") << hex("0187ff007903") << QByteArray(FRAMING);
    QTest::newRow("last byte not ETX") << hex("0287ff007902") << QByteArray(FRAMING);
    QTest::newRow("wrong check byte") << hex("0287ff007803") << QByteArray(CHECKSUM);
    // Unmasking drops both pairs and leaves nothing, not even a check byte. This is reported as a
    // checksum error rather than as a telegram that is too short.
    QTest::newRow("both pairs unknown, empty content") << hex("028041804203") << QByteArray(CHECKSUM);
    QTest::newRow("lone SUBST only") << hex("028080808003") << QByteArray(CHECKSUM);
    // 80 82 unmasks to 02, so the content is 02 00 with check byte FD, which is correct (FF-02).
    // Only then is the missing length byte noticed.
    QTest::newRow("two bytes left") << hex("02808200fd03") << QByteArray(TOO_SHORT);
    // The check byte matches here (00+01+05 = 06, FF-06 = F9), so the length comparison is what
    // refuses the telegram. The next row does the same with one payload byte too many.
    QTest::newRow("length 5 without payload") << hex("02000105f903") << QByteArray(LENGTH);
    QTest::newRow("length 0 with payload") << hex("0200000041be03") << QByteArray(LENGTH);

    // A length of 256 doesn't fit into the single length byte. The encoder still writes a
    // telegram, and it is the decoder that refuses it, so 255 bytes is the longest payload that
    // round-trips.
    QByteArray payload256(256, 'A');
    QTest::newRow("256-byte payload") << RylUtils::byteStreamFromSfmMessage(makeMessage(1, false, payload256))
                                      << QByteArray(LENGTH);
}

void TestSfmByteMessageConverter::sfmDecodeErrors()
{
    QFETCH(QByteArray, telegram);
    QFETCH(QByteArray, error);
    try {
        (void)RylUtils::byteStreamToSfmMessage(telegram);
        // Reached only when the decoder returns normally; without it a wrongly accepted telegram
        // would pass.
        QFAIL("no ConversionError thrown");
    } catch (const ConversionError &e) {
        QCOMPARE(QByteArray(e.what()), error);
    }
}

void TestSfmByteMessageConverter::sfmRoundTripEveryIdentifier()
{
    QRandomGenerator random(1);
    // This covers all 32768 identifiers that fit in 15 bits with both RTR values, 65536 messages
    // in total. The payload has 0 to 3 random bytes.
    for (unsigned int id = 0; id <= 0x7FFF; ++id) {
        for (bool rtr : {false, true}) {
            const SfmMessage message = makeMessage(id, rtr, randomBytes(random, random.bounded(4)));
            const SfmMessage decoded = RylUtils::byteStreamToSfmMessage(RylUtils::byteStreamFromSfmMessage(message));
            // A plain comparison with QFAIL names the identifier and flag in the message, which
            // QCOMPARE would not do.
            if (!(decoded == message))
                QFAIL(qPrintable(QStringLiteral("identifier 0x%1 rtr %2").arg(id, 0, 16).arg(rtr)));
        }
    }
    // Above 0x7FFF only bits 0 to 14 travel.
    const SfmMessage wide = makeMessage(0xABCDEu, true, "x");
    // 0xABCDE loses everything above bit 14 and comes back as 0x3CDE.
    QCOMPARE(RylUtils::byteStreamToSfmMessage(RylUtils::byteStreamFromSfmMessage(wide)).id(), 0xABCDEu & 0x7FFFu);
}

void TestSfmByteMessageConverter::sfmRoundTripEveryLength()
{
    QRandomGenerator random(2);
    for (int length = 0; length <= 255; ++length) {
        // Random bytes, and bytes drawn only from the maskable values.
        QByteArray escapes(length, Qt::Uninitialized);
        // bounded(5) stays within the five listed bytes and leaves out the literal's terminating
        // zero. A payload made only of these doubles in size when masked, the worst case for the
        // output buffer.
        for (char &byte : escapes)
            byte = "\x02\x03\x11\x13\x80"[random.bounded(5)];
        for (const QByteArray &payload : {randomBytes(random, length), escapes}) {
            const SfmMessage message = makeMessage(random.bounded(0x8000u), random.bounded(2) == 1, payload);
            QCOMPARE(RylUtils::byteStreamToSfmMessage(RylUtils::byteStreamFromSfmMessage(message)), message);
        }
    }
}

void TestSfmByteMessageConverter::escEncode_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("telegram");

    QTest::newRow("41 42 43") << hex("414243") << hex("024142433903");
    // A single-byte payload is a special case: its check byte is the byte itself, not the
    // complement, which would be FA. The next row shows that both copies are masked.
    QTest::newRow("one byte copied") << hex("05") << hex("02050503");
    QTest::newRow("one maskable byte") << hex("80")
                                       << hex("02800080"
                                              "0003");
    // An empty payload has the sum 0 and so the check byte FF.
    QTest::newRow("empty") << QByteArray() << hex("02ff03");
    QTest::newRow("ERROR") << QByteArray("ERROR") << hex("024552524f527503");
    QTest::newRow("masked checksum") << hex("007f00") << hex("02007f00800003");
}

void TestSfmByteMessageConverter::escEncode()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, telegram);
    QCOMPARE(RylUtils::byteStreamFromEscMessage(payload).toHex(' '), telegram.toHex(' '));
}

void TestSfmByteMessageConverter::escDecode_data()
{
    QTest::addColumn<QByteArray>("telegram");
    QTest::addColumn<QByteArray>("payload"); // or the error text, with thrown set
    QTest::addColumn<bool>("thrown");

    // Input shorter than two bytes yields the content "ERROR" instead of an exception. A telegram
    // that really carries ERROR, as in a row below, gives the same result, so callers can't tell
    // the two apart.
    QTest::newRow("empty input") << QByteArray() << QByteArray("ERROR") << false;
    QTest::newRow("one byte") << hex("41") << QByteArray("ERROR") << false;
    QTest::newRow("frame only") << hex("0203") << QByteArray() << false;
    // The last unmasked byte is removed as the check byte whatever its value. A lone 41 is thus a
    // check byte with no content.
    QTest::newRow("single byte is the check byte") << hex("024103") << QByteArray() << false;
    // The right check byte would be 39, yet 00 is accepted. Unlike the SFM decoder, the ESC
    // decoder drops this byte without comparing it.
    QTest::newRow("check byte not verified") << hex("024142430003") << hex("414243") << false;
    QTest::newRow("ERROR payload") << hex("024552524f527503") << QByteArray("ERROR") << false;
    QTest::newRow("masked pairs") << hex("02800080"
                                         "0003")
                                  << hex("80") << false;
    // The trailing 80 goes first, which leaves 41 42; then 42 is taken off as the check byte and
    // 41 remains.
    QTest::newRow("lone SUBST dropped") << hex("0241428003") << hex("41") << false;
    QTest::newRow("unknown pair dropped") << hex("02418055424303") << hex("4142") << false;
    QTest::newRow("bad first byte") << hex("01414203") << QByteArray(FRAMING) << true;
    QTest::newRow("bad last byte") << hex("02414202") << QByteArray(FRAMING) << true;
    QTest::newRow("two bytes, bad frame") << hex("0302") << QByteArray(FRAMING) << true;
}

void TestSfmByteMessageConverter::escDecode()
{
    QFETCH(QByteArray, telegram);
    QFETCH(QByteArray, payload);
    QFETCH(bool, thrown);
    // The column payload serves as expected content or expected error text, depending on thrown.
    const auto [result, error] = outcome(RylUtils::byteStreamToEscMessage, telegram);
    if (thrown) {
        QCOMPARE(error, payload);
    } else {
        QVERIFY2(result.has_value(), error.constData());
        QCOMPARE(result->toHex(' '), payload.toHex(' '));
    }
}

void TestSfmByteMessageConverter::escRoundTrip()
{
    QRandomGenerator random(3);
    // 65536 bytes is a long input next to the short ones, and the empty payload covers the other
    // end. Lengths above 255 are valid here because an ESC telegram has no length byte.
    QList<QByteArray> payloads = {QByteArray(), randomBytes(random, 65536)};
    for (int length = 1; length <= 300; ++length)
        payloads.append(randomBytes(random, length));
    for (const QByteArray &payload : payloads)
        QCOMPARE(RylUtils::byteStreamToEscMessage(RylUtils::byteStreamFromEscMessage(payload)), payload);
}

void TestSfmByteMessageConverter::everyByteValueIsMaskedAlone()
{
    // A one-byte ESC payload travels twice, so the telegram shows how each value is masked.
    const QByteArray maskable = hex("02031113"
                                    "80");
    for (int value = 0; value < 256; ++value) {
        const QByteArray payload(1, static_cast<char>(value));
        const QByteArray telegram = RylUtils::byteStreamFromEscMessage(payload);
        const bool masked = maskable.contains(static_cast<char>(value));
        // Two frame bytes plus the value twice make 4 bytes, or 6 when each copy becomes a pair.
        QCOMPARE(telegram.size(), masked ? 6 : 4);
        for (qsizetype i = 1; i + 1 < telegram.size(); ++i) {
            // The body never holds a control byte, and 0x80 only as the first byte of a pair.
            QVERIFY(!hex("02031113").contains(telegram[i]));
            // Pairs start at index 1 and 3, so an 80 at an even index would be a second byte that
            // was itself left maskable.
            if (telegram[i] == '\x80')
                QVERIFY(i % 2 == 1 && masked);
        }
        QCOMPARE(RylUtils::byteStreamToEscMessage(telegram), payload);
    }
}

void TestSfmByteMessageConverter::lenMaskedData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("length");

    QTest::newRow("empty") << QByteArray() << 0;
    // The count covers the masked data plus one extra for each size byte or checksum that needs
    // masking. Frame bytes are not counted: three plain bytes give 3, and the size byte 03 adds 1.
    QTest::newRow("41 42 43: low size byte 03") << hex("414243") << 4;
    // Byte 02 counts twice and 41 once, which gives 3; the size 2 is maskable as well and makes it
    // 4.
    QTest::newRow("02 41: size and data byte") << hex("0241") << 4;
    QTest::newRow("every maskable value") << hex("0203111380") << 10; // n=5, checksum 0x56
    QTest::newRow("maskable checksum") << hex("007f00") << 5; // n=3 (+1), checksum 0x80 (+1)
    // Both bytes of the 16-bit size count separately: 02 and 03 each add 1 to the 515 plain bytes.
    QTest::newRow("515 bytes, size 0x0203") << QByteArray(515, '\x01') << 517; // checksum 0xFF-0x03=0xFC
    QTest::newRow("size 0x1113") << QByteArray(0x1113, '\x00') << 0x1113 + 2 + 0; // checksum 0xFF
}

void TestSfmByteMessageConverter::lenMaskedData()
{
    QFETCH(QByteArray, data);
    QFETCH(int, length);
    QCOMPARE(RylUtils::lenMaskedData(data), length);
}

void TestSfmByteMessageConverter::lenMaskedDataSaturates_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<char>("fill");
    // 2^31 bytes, none maskable, checksum 0xFF: the count is 2^31.
    QTest::newRow("2^31 bytes of 41") << (qsizetype(1) << 31) << '\x41';
    // 2^30 bytes, all maskable, checksum 0xFF: the count is 2^31 too.
    QTest::newRow("2^30 bytes of 02") << (qsizetype(1) << 30) << '\x02';
}

void TestSfmByteMessageConverter::lenMaskedDataSaturates()
{
    QFETCH(qsizetype, size);
    QFETCH(char, fill);
#if defined(RYLUTILS_TEST_UNDER_TSAN)
    QSKIP("ThreadSanitizer keeps several times the argument's size as shadow memory");
#endif
    if (qEnvironmentVariableIsSet("RYLUTILS_TEST_QUICK"))
        QSKIP("RYLUTILS_TEST_QUICK is set (valgrind run): a gigabyte-sized argument is too slow there");
    // ctest runs these rows as a test of their own (tst_sfm_bytemessage_converter_large, label
    // large), so that the unit tests stay quick.
    if (qEnvironmentVariableIsSet("RYLUTILS_TEST_NO_LARGE"))
        QSKIP("RYLUTILS_TEST_NO_LARGE is set: the gigabyte-sized arguments run in a test of their own");
    // Linux overcommits memory, so a successful allocation alone does not show that the pages are
    // there: ask for what is available first.
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : meminfo.readAll().split('\n')) {
            if (line.startsWith("MemAvailable:")) {
                const qint64 kib = line.mid(13).trimmed().split(' ').value(0).toLongLong();
                if (kib * 1024 < size + (qint64(512) << 20))
                    QSKIP("not enough free memory for the argument");
            }
        }
    }
    std::optional<QByteArray> data;
    try {
        data.emplace(size, fill);
    } catch (const std::bad_alloc &) {
        QSKIP("the argument cannot be allocated");
    }
    QCOMPARE(RylUtils::lenMaskedData(*data), std::numeric_limits<int>::max());
}

void TestSfmByteMessageConverter::matchesStepByStepCodec()
{
    // Random messages and telegrams, valid and damaged, must give exactly what the step-by-step
    // codec gives: the same bytes, the same message or the same error.
    QRandomGenerator random(4);
    // Takes the telegram by value, so the caller's copy stays intact. A flipped byte may happen to
    // equal the old one; that does no harm, since both codecs get the same input.
    const auto damaged = [&random](QByteArray telegram) {
        switch (random.bounded(4)) {
        case 0: break; // intact
        case 1: // flip a byte anywhere
            if (!telegram.isEmpty())
                telegram[random.bounded(telegram.size())] = static_cast<char>(random.bounded(256));
            break;
        case 2: // insert control bytes or a lone SUBST
            // size() + 1 allows insertion behind the last byte as well, which breaks the framing.
            // SUBST is listed twice and so is drawn twice as often as each of the others.
            telegram.insert(random.bounded(telegram.size() + 1), "\x80\x02\x03\x11\x13\x80"[random.bounded(6)]);
            break;
        case 3: // truncate
            telegram.truncate(random.bounded(telegram.size() + 1));
            break;
        }
        return telegram;
    };
    for (int round = 0, end = RylUtilsTesting::rounds(20000); round < end; ++round) {
        // Half of the payloads have fewer than 8 bytes, the rest up to 299. Those above 255 give
        // SFM telegrams whose length can't match, so that refusal is compared too.
        const qsizetype length = random.bounded(2) ? random.bounded(8) : random.bounded(300);
        QByteArray payload = randomBytes(random, length);
        if (random.bounded(3) == 0) { // dense in maskable bytes
            for (char &byte : payload)
                byte = "\x02\x03\x11\x13\x80\x00\x41"[random.bounded(7)];
        }
        // The identifier uses all 32 bits, so dropping the upper ones is compared as well.
        const SfmMessage message = makeMessage(random.generate(), random.bounded(2) == 1, payload);
        const QByteArray sfm = RylUtils::byteStreamFromSfmMessage(message);
        QCOMPARE(sfm, reference::fromSfm(message));
        const QByteArray esc = RylUtils::byteStreamFromEscMessage(payload);
        QCOMPARE(esc, reference::fromEsc(payload));

        // One input in eight is pure noise of 0 to 11 bytes, on both sides of the six-byte
        // minimum. The ESC noise below has 0 to 3 bytes, around its two-byte limit.
        const QByteArray sfmInput = random.bounded(8) == 0 ? randomBytes(random, random.bounded(12)) : damaged(sfm);
        const auto sfmOutcome = outcome(RylUtils::byteStreamToSfmMessage, sfmInput);
        QCOMPARE(sfmOutcome, outcome(reference::toSfm, sfmInput));

        const QByteArray escInput = random.bounded(8) == 0 ? randomBytes(random, random.bounded(4)) : damaged(esc);
        QCOMPARE(outcome(RylUtils::byteStreamToEscMessage, escInput), outcome(reference::toEsc, escInput));
        QCOMPARE(RylUtils::lenMaskedData(payload), reference::lenMaskedData(payload));
    }
}

void TestSfmByteMessageConverter::matchesStepByStepCodecAtEveryPosition()
{
    // The codec scans 16 bytes at a time and treats blocks with one, several or no maskable
    // bytes (or SUBST bytes, when unmasking) differently. Place them at every position around
    // block boundaries, alone, in pairs and in runs, and at the very end.
    const QByteArray maskable = hex("0203111380");
    const QByteArray seconds = hex("8283919300"
                                   "55"
                                   "80"); // known, unknown, another SUBST
    QRandomGenerator random(5);
    for (int length = 0; length <= 70; ++length) {
        for (int position = 0; position < length; ++position) {
            // Spread 0 places one byte alone and 1 makes neighbours; 2 stands for a run to the
            // end. With 16 the second byte has the same offset one block later: position 3 pairs
            // with 19.
            for (int spread : {0, 1, 2, 15, 16}) {
                // Payloads: plain bytes with maskable values at position and position + spread.
                QByteArray payload(length, 'A');
                payload[position] = maskable[random.bounded(5)];
                if (spread > 0 && position + spread < length)
                    payload[position + spread] = maskable[random.bounded(5)];
                if (spread == 2) { // a run of maskable bytes up to the end
                    for (int i = position; i < length; ++i)
                        payload[i] = maskable[random.bounded(5)];
                }
                // Identifier 0x0101 gives header bytes 01 01, which need no masking, so masking
                // depends on the payload, the length and the checksum only.
                const SfmMessage message = makeMessage(0x0101, false, payload);
                QCOMPARE(RylUtils::byteStreamFromSfmMessage(message), reference::fromSfm(message));
                QCOMPARE(RylUtils::byteStreamFromEscMessage(payload), reference::fromEsc(payload));
                // Lengths here stay at or below 70, so the high size byte is 0 and only the low
                // one can add to the count.
                QCOMPARE(RylUtils::lenMaskedData(payload),
                    reference::mask(payload).size() + reference::mustBeMasked(static_cast<unsigned char>(length))
                        + reference::mustBeMasked(static_cast<unsigned char>(reference::checksum(payload))));

                // Telegrams: plain bodies with SUBST pairs (known, unknown, lone at the end).
                QByteArray telegram(length + 2, 'A');
                telegram.front() = '\x02';
                telegram.back() = '\x03';
                telegram[position + 1] = '\x80';
                // The bound protects ETX. When position is the last of the body, no second byte is
                // written and the SUBST stays alone.
                if (position + 2 < length + 1)
                    telegram[position + 2] = seconds[random.bounded(seconds.size())];
                // With spread 1 this overwrites the second byte just written, so two SUBSTs follow
                // each other.
                if (spread > 0 && position + 1 + spread < length + 1)
                    telegram[position + 1 + spread] = '\x80';
                if (spread == 2) {
                    for (int i = position + 1; i < length + 1; ++i)
                        telegram[i] = random.bounded(2) ? '\x80' : seconds[random.bounded(seconds.size())];
                }
                QCOMPARE(outcome(RylUtils::byteStreamToEscMessage, telegram), outcome(reference::toEsc, telegram));
                QCOMPARE(outcome(RylUtils::byteStreamToSfmMessage, telegram), outcome(reference::toSfm, telegram));
                // The bodies above carry no computed check byte, so a properly encoded telegram is
                // decoded as well to exercise the accepting path.
                const QByteArray encoded = RylUtils::byteStreamFromSfmMessage(message);
                QCOMPARE(RylUtils::byteStreamToSfmMessage(encoded), message);
            }
        }
    }
}

void TestSfmByteMessageConverter::sfmDecodeDropsBytesAtEveryPosition_data()
{
    // Bytes the decoder drops, put into good telegrams: the checksum still holds, so a kernel that
    // keeps or loses a byte anywhere (a pair across a group or block boundary, the last lane of a
    // short body) gives a wrong message or a checksum error instead of the message.
    QTest::addColumn<QByteArray>("dropped");
    QTest::addColumn<bool>("atEnd"); // only in front of the ETX
    QTest::newRow("unknown pair") << hex("8055") << false;
    QTest::newRow("two SUBSTs") << hex("8080") << false;
    QTest::newRow("lone SUBST as the last byte") << hex("80") << true;
}

void TestSfmByteMessageConverter::sfmDecodeDropsBytesAtEveryPosition()
{
    QFETCH(QByteArray, dropped);
    QFETCH(bool, atEnd);
    QRandomGenerator random(7);
    for (int length = 0; length <= 72; ++length) {
        QByteArray payload = randomBytes(random, length);
        for (char &byte : payload) {
            if (random.bounded(4) == 0)
                byte = "\x02\x03\x11\x13\x80"[random.bounded(5)];
        }
        const SfmMessage message = makeMessage(random.bounded(0x8000U), random.bounded(2) == 1, payload);
        const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
        for (qsizetype at = atEnd ? telegram.size() - 1 : 1; at < telegram.size(); ++at) {
            // Only between the masked bytes, not inside a pair.
            if (static_cast<unsigned char>(telegram[at - 1]) == 0x80)
                continue;
            QByteArray changed = telegram;
            changed.insert(at, dropped);
            QCOMPARE(outcome(RylUtils::byteStreamToSfmMessage, changed), outcome(reference::toSfm, changed));
            QCOMPARE(RylUtils::byteStreamToSfmMessage(changed), message);
        }
    }
    // A body of more than 1 KiB (unmasked in chunks, the clean ones copied whole): a good telegram
    // with 600 dropped pairs between its payload and its check byte.
    if (!atEnd) {
        const SfmMessage plain = makeMessage(0x0104, false, QByteArray(255, 'A')); // nothing to mask
        QByteArray padded = RylUtils::byteStreamFromSfmMessage(plain);
        padded.insert(1 + 3 + 255, dropped.repeated(600));
        QCOMPARE(RylUtils::byteStreamToSfmMessage(padded), plain);
    }
}

void TestSfmByteMessageConverter::matchesStepByStepCodecOnLongInput_data()
{
    // Long ESC payloads and telegrams go through the wide block loops (32 and 16 bytes, at the level
    // of kernels selected in init()), with a pair straddling two blocks carried into the next one;
    // the lengths leave every kind of tail behind the last block.
    QTest::addColumn<QByteArray>("values"); // what the bytes are drawn from; empty: any byte
    QTest::addColumn<int>("denseOneIn"); // how often a byte is drawn from values

    QTest::newRow("random bytes") << QByteArray() << 1;
    // The other 39 in 40 bytes stay random, so a few of them are maskable too.
    QTest::newRow("maskable one in 40") << hex("0203111380") << 40;
    QTest::newRow("maskable and plain") << hex("020311138000417f82") << 1;
    QTest::newRow("maskable only") << hex("0203111380") << 1;
    QTest::newRow("no maskable byte") << hex("00417f8182ff") << 1; // second bytes of pairs among them
}

void TestSfmByteMessageConverter::matchesStepByStepCodecOnLongInput()
{
    QFETCH(QByteArray, values);
    QFETCH(int, denseOneIn);
    QRandomGenerator random(6);
    const auto draw = [&](qsizetype size) {
        QByteArray bytes = randomBytes(random, size);
        if (values.isEmpty())
            return bytes;
        for (char &byte : bytes) {
            if (random.bounded(denseOneIn) == 0)
                byte = values[random.bounded(values.size())];
        }
        return bytes;
    };
    // Every length from 1024 to 1056 leaves a different tail behind the last 32-byte block.
    QList<qsizetype> lengths = {513, 1021, 1100, 4133, 65536};
    for (qsizetype length = 1024; length <= 1056; ++length)
        lengths.append(length);
    for (const qsizetype length : lengths) {
        for (int round = 0; round < 8; ++round) {
            const QByteArray payload = draw(length);
            const QByteArray esc = RylUtils::byteStreamFromEscMessage(payload);
            QCOMPARE(esc, reference::fromEsc(payload));
            QCOMPARE(RylUtils::lenMaskedData(payload), reference::lenMaskedData(payload));
            QCOMPARE(RylUtils::byteStreamToEscMessage(esc), payload);
            // A payload no SFM telegram can carry is still written whole.
            const SfmMessage oversized = makeMessage(0x1234, true, payload);
            QCOMPARE(RylUtils::byteStreamFromSfmMessage(oversized), reference::fromSfm(oversized));

            // Bodies that no encoder writes: SUBST runs, unknown second bytes, a lone SUBST at the
            // end; and the encoded telegram with SUBSTs thrown in.
            QByteArray body = draw(length);
            for (char &byte : body) {
                if (random.bounded(8) == 0)
                    byte = '\x80';
            }
            if (round % 2 == 1)
                body.back() = '\x80';
            const QByteArray telegram = '\x02' + body + '\x03';
            QCOMPARE(outcome(RylUtils::byteStreamToEscMessage, telegram), outcome(reference::toEsc, telegram));
            QByteArray damaged = esc;
            for (int i = 0; i < 64; ++i)
                damaged[1 + random.bounded(damaged.size() - 2)] = '\x80';
            QCOMPARE(outcome(RylUtils::byteStreamToEscMessage, damaged), outcome(reference::toEsc, damaged));
        }
    }

    // One pair (known or unknown, or two SUBSTs in a row) at every position of a long body.
    if (values.isEmpty()) {
        const QByteArray seconds = hex("828391930055"
                                       "80");
        for (int position = 0; position < 1100; ++position) {
            QByteArray telegram(1100 + 2, 'A');
            telegram.front() = '\x02';
            telegram.back() = '\x03';
            telegram[position + 1] = '\x80';
            if (position + 2 <= 1100)
                telegram[position + 2] = seconds[position % seconds.size()];
            QCOMPARE(outcome(RylUtils::byteStreamToEscMessage, telegram), outcome(reference::toEsc, telegram));
        }
    }
}

// The test needs no display, so the main function sets up no GUI application. The .moc include
// must follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSfmByteMessageConverter)
#include "tst_sfm_bytemessage_converter.moc"
