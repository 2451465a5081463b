// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/telegram_decode.h>

#include "codec_test_support.h"
#include "sfm_reference.h"
#include "test_rounds.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>

#include <optional>

using RylUtils::EscDecodeResult;
using RylUtils::SfmDecodeResult;
using RylUtils::SfmMessage;
using RylUtils::TelegramError;

namespace reference = RylUtilsTesting::reference;
using RylUtilsTesting::hex;
using RylUtilsTesting::makeMessage;
using RylUtilsTesting::outcome;
using RylUtilsTesting::randomBytes;

// Compares the decoders that return a result object with the throwing decoders and with a
// reference codec, for both SFM and ESC telegrams. Two helpers bring the three answers for one
// telegram into the same shape, a value or an error text, and return whether they match. Tables
// feed them chosen telegrams with exact expected results, and two further slots feed them random,
// damaged and systematically altered bytes. The remaining slots check the error texts and the
// result objects themselves.
Q_DECLARE_METATYPE(TelegramError)
Q_DECLARE_METATYPE(std::optional<unsigned int>)

namespace {

// The non-throwing result of @p telegram agrees with the throwing decoder and the step-by-step
// codec: same message or same error text, and the header identifier of the telegram's bytes.
bool sfmAgrees(const QByteArray &telegram)
{
    const SfmDecodeResult result = RylUtils::decodeSfmTelegram(telegram);
    const auto thrown = outcome(RylUtils::byteStreamToSfmMessage, telegram);
    const auto expected = outcome(reference::toSfm, telegram);
    // Builds the same pair that outcome() gives: a message with an empty text on success, no
    // message with the error text on failure. One comparison then covers both the kind of result
    // and its content.
    const auto got = result.ok() ? std::pair(std::optional(result.message()), QByteArray())
                                 : std::pair(std::optional<SfmMessage>(), QByteArray(result.errorText()));
    // Two things the pair cannot show are added here: the header id must match even when decoding
    // failed, and a failed result must hold a default message, not a half-decoded one.
    const bool same = got == expected && thrown == expected && result.headerId() == reference::headerId(telegram)
        && (result.ok() || result.message() == SfmMessage());
    // The bytes are printed because a failing QVERIFY in the random and mutation loops names only
    // the expression, not the telegram that caused it.
    if (!same)
        qWarning("SFM telegram %s: decodeSfmTelegram says \"%s\"", telegram.toHex(' ').constData(), result.errorText());
    return same;
}

// For an input under two bytes the throwing decoder returns the text "ERROR" as if it were a
// payload. A real telegram with that payload yields the same pair, so only error() separates the
// two cases.
bool escAgrees(const QByteArray &telegram)
{
    const EscDecodeResult result = RylUtils::decodeEscTelegram(telegram);
    const auto thrown = outcome(RylUtils::byteStreamToEscMessage, telegram);
    const auto expected = outcome(reference::toEsc, telegram);
    // The non-throwing decoder tells a too-short input apart from a payload "ERROR".
    const auto got = result.ok() ? std::pair(std::optional(result.payload()), QByteArray())
        : result.error() == TelegramError::EscTooShort
        ? std::pair(std::optional(QByteArray(result.errorText())), QByteArray())
        : std::pair(std::optional<QByteArray>(), QByteArray(result.errorText()));
    // The last condition ties EscTooShort to the input size in both directions: 41 must give it,
    // and 02 03 must not. Without it, a result that mixed up a short input and a payload "ERROR"
    // would still compare equal.
    const bool same = got == expected && thrown == expected && (result.ok() || result.payload().isEmpty())
        && (result.error() == TelegramError::EscTooShort) == (telegram.size() < 2);
    if (!same)
        qWarning("ESC telegram %s: decodeEscTelegram says \"%s\"", telegram.toHex(' ').constData(), result.errorText());
    return same;
}

// A valid SFM telegram with unknown pairs (80 55) spread through it: still valid, and a body far
// beyond the largest that the encoder writes.
QByteArray padded(const QByteArray &telegram, int pairs)
{
    // The start byte stays in front and the pairs go between it and the header, so with 1000 pairs
    // a decoder has 2000 bytes to drop before it finds the id.
    QByteArray out = telegram.left(1);
    for (int i = 0; i < pairs; ++i)
        out.append("\x80\x55", 2);
    out.append(telegram.mid(1));
    return out;
}

} // namespace

// The tables fix the exact error for each telegram, so a mistake shared by all three decoders
// still shows. The agreement slots reach far more inputs but can only reveal a difference between
// decoders.
class TestTelegramDecode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sfm_data();
    void sfm();
    void esc_data();
    void esc();
    void errorTexts();
    void results();
    void matchesThrowingDecoders();
    void mutationsOfEveryByte();
};

// Some rows break more than one rule and so fix the order of the checks: framing is reported
// before the checksum, and the checksum before a missing length byte. The header id is expected
// wherever two header bytes can be read, whatever the error.
void TestTelegramDecode::sfm_data()
{
    QTest::addColumn<QByteArray>("telegram");
    QTest::addColumn<TelegramError>("error");
    QTest::addColumn<std::optional<unsigned int>>("headerId");

    const std::optional<unsigned int> none;
    QTest::newRow("empty") << QByteArray() << TelegramError::MinimumSize << none;
    QTest::newRow("02 87 03: no header") << hex("028703") << TelegramError::MinimumSize << none;
    // The check byte is right and only the length byte is missing, but five bytes on the wire fail
    // the size check before anything else is looked at. The id is still read from 87 FF, with the
    // top bit removed as the rtr flag.
    QTest::newRow("02 87 FF 79 03: 5 bytes")
        << hex("0287FF7903") << TelegramError::MinimumSize << std::optional(0x7FFU);
    QTest::newRow("01 87 FF 00 79 03: first byte")
        << hex("0187FF007903") << TelegramError::Framing << std::optional(0x7FFU);
    QTest::newRow("02 87 FF 00 79 02: last byte")
        << hex("0287FF007902") << TelegramError::Framing << std::optional(0x7FFU);
    // The check byte is the complement of the low byte of the sum: 87 + FF + 00 = 186, low byte
    // 86, complement 79. Here 78 is one off.
    QTest::newRow("02 87 FF 00 78 03: check byte")
        << hex("0287FF007803") << TelegramError::Checksum << std::optional(0x7FFU);
    // 80 begins a two-byte pair, and a pair with an unknown second byte is dropped whole. Both
    // pairs go, so six wire bytes pass the size check but leave an empty body, which counts as a
    // checksum error.
    QTest::newRow("02 80 41 80 42 03: nothing left") << hex("028041804203") << TelegramError::Checksum << none;
    QTest::newRow("02 80 55 87 80 FF 03: one byte left") << hex("02805587"
                                                                "80FF03")
                                                         << TelegramError::Checksum << none;
    // 80 82 stands for 02, so the body is 02 00 FD. The complement of 02 is FD, so the checksum
    // holds, and only then does the missing length byte count.
    QTest::newRow("02 80 82 00 FD 03: too short")
        << hex("02808200FD03") << TelegramError::TooShort << std::optional(0x200U);
    // The length byte says 5 but no payload follows. The checksum is right (00 + 01 + 05 = 06,
    // complement F9), so the length check alone can fail.
    QTest::newRow("02 00 01 05 F9 03: length")
        << hex("02000105F903") << TelegramError::LengthMismatch << std::optional(0x1U);
    QTest::newRow("02 87 FF 00 79 03") << hex("0287FF007903") << TelegramError::None << std::optional(0x7FFU);
    // The sum is 7F and its complement 80 is itself the byte that begins a pair, so the check byte
    // is sent as 80 00 and has to be unmasked before it is compared.
    QTest::newRow("02 00 7F 00 80 00 03: masked check byte")
        << hex("02007F00800003") << TelegramError::None << std::optional(0x7FU);
    QTest::newRow("02 01 23 80 82 80 91 22 A6 03") << hex("02012380828091"
                                                          "22A603")
                                                   << TelegramError::None << std::optional(0x123U);
    // The last byte is 80 instead of 03, so framing fails, yet 80 82 80 83 still unmasks to 02 03
    // and gives id 0x203.
    QTest::newRow("masked header, lone SUBST at the end")
        << hex("0280828083008080") << TelegramError::Framing << std::optional(0x203U);
    // The 80 just before the end byte has no partner inside the body and is dropped, which leaves
    // the valid 87 FF 00 79.
    QTest::newRow("header behind an unknown pair, lone SUBST") << hex("02805587FF007980"
                                                                      "03")
                                                               << TelegramError::None << std::optional(0x7FFU);
    const QByteArray valid = RylUtils::byteStreamFromSfmMessage(makeMessage(0x4321, true, QByteArray(255, '\x80')));
    QTest::newRow("255 x 80, rtr") << valid << TelegramError::None << std::optional(0x4321U);
    QTest::newRow("1000 unknown pairs in front")
        << padded(valid, 1000) << TelegramError::None << std::optional(0x4321U);
    // The second byte from the end is the unmasked check byte: C3 + 21 + FF + 255 times 80 ends in
    // 63, complement 9C. Writing 41 there breaks the checksum and nothing else.
    QByteArray wrongCheck = padded(valid, 1000);
    wrongCheck[wrongCheck.size() - 2] = '\x41';
    QTest::newRow("1000 unknown pairs, wrong check byte")
        << wrongCheck << TelegramError::Checksum << std::optional(0x4321U);
    // 261 does not fit the one length byte, and its low byte is 5. The decoder has to compare the
    // whole payload size; comparing low bytes would let such a telegram pass.
    const QByteArray tooLong = RylUtils::byteStreamFromSfmMessage(makeMessage(7, false, QByteArray(256 + 5, 'A')));
    QTest::newRow("261-byte payload") << tooLong << TelegramError::LengthMismatch << std::optional(7U);
}

void TestTelegramDecode::sfm()
{
    QFETCH(QByteArray, telegram);
    QFETCH(TelegramError, error);
    QFETCH(std::optional<unsigned int>, headerId);

    const SfmDecodeResult result = RylUtils::decodeSfmTelegram(telegram);
    QCOMPARE(result.error(), error);
    QCOMPARE(result.headerId(), headerId);
    QVERIFY(sfmAgrees(telegram));
    // On success the id comes by two routes, the header scan and the decoded message, and both
    // must have the rtr flag removed.
    if (result.ok())
        QCOMPARE(result.headerId(), std::optional(result.message().id()));
}

void TestTelegramDecode::esc_data()
{
    QTest::addColumn<QByteArray>("telegram");
    QTest::addColumn<TelegramError>("error");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("empty") << QByteArray() << TelegramError::EscTooShort << QByteArray();
    QTest::newRow("41") << hex("41") << TelegramError::EscTooShort << QByteArray();
    QTest::newRow("02 03") << hex("0203") << TelegramError::None << QByteArray();
    // The last byte of an ESC body is taken off as the check byte, so a single byte leaves an
    // empty payload and no error.
    QTest::newRow("02 41 03: the check byte alone") << hex("024103") << TelegramError::None << QByteArray();
    // The complement of 41 + 42 + 43 = C6 would be 39, but 00 is accepted: an ESC check byte is
    // removed without being compared.
    QTest::newRow("02 41 42 43 00 03: wrong check byte") << hex("024142430003") << TelegramError::None << hex("414243");
    QTest::newRow("02 80 00 80 00 03") << hex("028000800003") << TelegramError::None << hex("80");
    QTest::newRow("payload ERROR") << hex("024552524F527503") << TelegramError::None << QByteArray("ERROR");
    QTest::newRow("01 41 42 03") << hex("01414203") << TelegramError::Framing << QByteArray();
    QTest::newRow("02 41 42 02") << hex("02414202") << TelegramError::Framing << QByteArray();
    // The lone 80 is dropped before the check byte is taken off. That makes 41 the check byte and
    // leaves no payload.
    QTest::newRow("02 41 80 03: lone SUBST") << hex("02418003") << TelegramError::None << QByteArray();
}

void TestTelegramDecode::esc()
{
    QFETCH(QByteArray, telegram);
    QFETCH(TelegramError, error);
    QFETCH(QByteArray, payload);

    const EscDecodeResult result = RylUtils::decodeEscTelegram(telegram);
    QCOMPARE(result.error(), error);
    QCOMPARE(result.payload(), payload);
    QVERIFY(escAgrees(telegram));
}

void TestTelegramDecode::errorTexts()
{
    // Each text is the one the throwing decoders use, as the header documents them.
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::None)), QByteArray(""));
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::MinimumSize)), QByteArray(reference::MIN_SIZE));
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::EscTooShort)), QByteArray("ERROR"));
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::Framing)), QByteArray(reference::FRAMING));
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::Checksum)), QByteArray(reference::CHECKSUM));
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::TooShort)), QByteArray(reference::TOO_SHORT));
    QCOMPARE(QByteArray(RylUtils::telegramErrorText(TelegramError::LengthMismatch)), QByteArray(reference::LENGTH));
    // This compiles only while telegramErrorText() can be evaluated at compile time.
    static_assert(RylUtils::telegramErrorText(TelegramError::Framing)[0] == 'F');
    // A value outside the enumeration (a byte read from elsewhere, say) has no text: "", not null.
    volatile quint8 unknown = 0xFF;
    // Reading the value through a volatile keeps it unknown to the compiler, so the call has to
    // handle it at run time.
    const char *const text = RylUtils::telegramErrorText(static_cast<TelegramError>(unknown));
    // The pointer is checked on its own because a QByteArray made from a null pointer would also
    // compare equal to "".
    QVERIFY(text);
    QCOMPARE(QByteArray(text), QByteArray(""));
}

void TestTelegramDecode::results()
{
    // 81 + 23 + 01 + 41 = E6, whose complement is 19, so 18 fails by one. The same variable then
    // takes the good result, which must replace both the error and the message.
    SfmDecodeResult decoded = RylUtils::decodeSfmTelegram(hex("02812301411803")); // the check byte is 19
    QVERIFY(!decoded.ok());
    QCOMPARE(decoded.message(), SfmMessage());
    decoded = RylUtils::decodeSfmTelegram(hex("02812301411903"));
    QVERIFY(decoded.ok());
    QCOMPARE(QByteArray(decoded.errorText()), QByteArray());
    QCOMPARE(decoded.message(), makeMessage(0x123, true, hex("41")));
    QCOMPARE(decoded.headerId(), std::optional(0x123U)); // without the flag
    QCOMPARE(decoded.takeMessage(), makeMessage(0x123, true, hex("41")));
    // Taking the message leaves a default one behind, so it can be taken only once.
    QCOMPARE(decoded.message(), SfmMessage());

    QCOMPARE(SfmDecodeResult().message(), SfmMessage());
    QVERIFY(SfmDecodeResult().ok());
    // The id is cut to 15 bits: 0x18123 & 0x7FFF = 0x123. Cutting it to 16 bits would leave
    // 0x8123, with the flag's bit still set.
    QCOMPARE(SfmDecodeResult(makeMessage(0x18123, false, {})).headerId(), std::optional(0x123U));
    QCOMPARE(SfmDecodeResult(TelegramError::Framing, std::nullopt).headerId(), std::nullopt);
    QCOMPARE(SfmDecodeResult(TelegramError::Framing, 0x1234).headerId(), std::optional(0x1234U));

    EscDecodeResult esc = RylUtils::decodeEscTelegram(hex("024142430003"));
    QCOMPARE(esc.takePayload(), hex("414243"));
    QVERIFY(esc.payload().isEmpty());
    // Taking the payload empties it but does not turn the result into a failure.
    QVERIFY(esc.ok());
    QCOMPARE(QByteArray(EscDecodeResult(TelegramError::Framing).errorText()), QByteArray(reference::FRAMING));
}

void TestTelegramDecode::matchesThrowingDecoders()
{
    // Random telegrams, valid ones of random messages, and damaged ones: flipped, inserted and
    // removed bytes, control bytes and SUBST put anywhere, truncations, wrong end bytes.
    QRandomGenerator random(20);
    const QByteArray special = hex("0203111380"
                                   "00"
                                   "828391"
                                   "93"
                                   "55");
    // The telegram is passed by value, so the caller's copy stays intact. Zero to three mutations
    // are applied, which means some telegrams come back unchanged.
    const auto damaged = [&](QByteArray telegram) {
        for (int mutations = random.bounded(4); mutations > 0; --mutations) {
            // The extra 1 keeps the bound above zero for an empty telegram and lets inserts land
            // behind the last byte. Overwriting at that position would be out of range, hence the
            // size checks in cases 0 and 1; removing or truncating there changes nothing.
            const qsizetype at = random.bounded(telegram.size() + 1);
            switch (random.bounded(6)) {
            case 0:
                if (at < telegram.size())
                    telegram[at] = static_cast<char>(random.bounded(256));
                break;
            case 1:
                if (at < telegram.size())
                    telegram[at] = special[random.bounded(special.size())];
                break;
            case 2: telegram.insert(at, special[random.bounded(special.size())]); break;
            case 3: telegram.remove(at, 1); break;
            case 4: telegram.truncate(at); break;
            case 5: telegram.insert(at, "\x80\x55", 2); break;
            }
        }
        return telegram;
    };
    for (int round = 0, end = RylUtilsTesting::rounds(40000); round < end; ++round) {
        // Half the payloads have at most 9 bytes, where edge cases are dense. The others go up to
        // 299, past the 255 that the length byte can state.
        const qsizetype length = random.bounded(2) ? random.bounded(10) : random.bounded(300);
        QByteArray payload = randomBytes(random, length);
        if (random.bounded(3) == 0) {
            for (char &byte : payload)
                byte = special[random.bounded(special.size())];
        }
        const QByteArray sfm
            = RylUtils::byteStreamFromSfmMessage(makeMessage(random.generate(), random.bounded(2) == 1, payload));
        const QByteArray esc = RylUtils::byteStreamFromEscMessage(payload);
        switch (random.bounded(4)) {
        case 0:
            QVERIFY(sfmAgrees(sfm));
            QVERIFY(escAgrees(esc));
            break;
        case 1: {
            QByteArray noise = randomBytes(random, random.bounded(12));
            // Random bytes rarely start with 02 and end with 03, so without this step noise would
            // hardly ever get past the framing check. Two bytes are needed so that front and back
            // are different bytes.
            if (noise.size() >= 2 && random.bounded(2)) { // framed noise
                noise.front() = '\x02';
                noise.back() = '\x03';
            }
            QVERIFY(sfmAgrees(noise));
            QVERIFY(escAgrees(noise));
            break;
        }
        // Takes both remaining values of the draw, so half the rounds test damaged telegrams.
        default:
            QVERIFY(sfmAgrees(damaged(sfm)));
            QVERIFY(escAgrees(damaged(esc)));
            break;
        }
    }
}

void TestTelegramDecode::mutationsOfEveryByte()
{
    // Every byte of a few telegrams replaced by every value: each check fails at every place it
    // can, and the header identifier follows the bytes.
    const QByteArray telegrams[] = {
        RylUtils::byteStreamFromSfmMessage(makeMessage(0x0203, true, hex("1180"))),
        RylUtils::byteStreamFromSfmMessage(makeMessage(0x7FFF, false, {})),
    };
    // The first telegram contains masked pairs, so a change can hit either half of one. The second
    // has no payload and is six bytes long, the smallest size that passes, which gives 6 * 256 =
    // 1536 variants.
    for (const QByteArray &telegram : telegrams) {
        for (qsizetype at = 0; at < telegram.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                // A fresh copy for each value keeps the change to one byte. When value equals the
                // original byte, the intact telegram is tested too.
                QByteArray mutated = telegram;
                mutated[at] = static_cast<char>(value);
                QVERIFY(sfmAgrees(mutated));
                // The ESC decoder gets the same bytes because it shares the framing and masking,
                // though it reads the header and length as payload.
                QVERIFY(escAgrees(mutated));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestTelegramDecode)
#include "tst_telegram_decode.moc"
