// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The codec's SIMD kernel levels against each other and against the step-by-step codec, on the
// fuzzer's bytes and on adversarial inputs made from them: every byte maskable, SUBST pairs at
// the boundaries of the 8-, 16- and 32-byte groups the kernels work on, SUBST runs, and a SUBST as
// the last byte of the frame body.
//
// The first two input bytes choose the shape; the rest is the material:
// - first byte, bits 0-1: the material as it is, each byte mapped onto a maskable one, onto a
//   SUBST or a second byte, or kept with a SUBST pair at each group boundary;
// - first byte, bit 2: the body ends with a SUBST;
// - first byte, bit 3: the material is cut or stretched to a length around a block boundary;
// - second byte: bits 0-3 the length, bits 4-5 the stride of the pairs (8, 16, 32 or 7).
//
// The body is also sent with a check byte that makes it pass the SFM decoder's checksum, so that
// a wrong byte anywhere in its unmasking shows as a different error or message.
//
// Oracles: at every level each encoder writes the step-by-step codec's bytes, each decoder gives its
// message or payload or its error text, and the levels agree with each other (the narrowest is
// compared with the reference, each wider one with the narrowest).

#include "fuzz_check.h"
#include "fuzz_codec_common.h"
#include "sfm_reference.h"

#include <array>
#include <cstring>
#include <vector>

namespace reference = RylUtilsTesting::reference;
using RylUtils::SfmMessage;

namespace {

constexpr std::array<unsigned char, 5> MASKABLE = {0x02, 0x03, 0x11, 0x13, 0x80};
constexpr std::array<unsigned char, 8> SECONDS = {0x82, 0x83, 0x91, 0x93, 0x00, 0x80, 0x03, 0x55};

QByteArray shaped(unsigned char shape, unsigned char options, const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if ((shape & 0x08) != 0) {
        // A length next to a multiple of 8, 16 or 32 (and up to 1,056, past the SIMD threshold).
        static constexpr std::array<qsizetype, 16> LENGTHS
            = {7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 1023, 1056};
        const qsizetype length = LENGTHS[options & 0x0F];
        QByteArray stretched(length, '\0');
        for (qsizetype i = 0; i < length; ++i)
            stretched[i] = bytes.isEmpty() ? static_cast<char>(i) : bytes[i % bytes.size()];
        bytes = stretched;
    }
    switch (shape & 0x03) {
    case 0: break;
    case 1:
        for (char &byte : bytes)
            byte = static_cast<char>(MASKABLE[static_cast<unsigned char>(byte) % MASKABLE.size()]);
        break;
    case 2:
        for (char &byte : bytes) {
            const auto value = static_cast<unsigned char>(byte);
            byte = static_cast<char>((value & 1) != 0 ? 0x80 : SECONDS[(value >> 1) & 7]);
        }
        break;
    case 3: {
        static constexpr std::array<int, 4> STRIDES = {8, 16, 32, 7};
        const int stride = STRIDES[(options >> 4) & 3];
        for (qsizetype i = stride - 1; i < bytes.size(); i += stride) {
            bytes[i] = static_cast<char>(0x80);
            if (i + 1 < bytes.size())
                bytes[i + 1] = static_cast<char>(SECONDS[static_cast<unsigned char>(bytes[i + 1]) & 7]);
        }
        break;
    }
    }
    if ((shape & 0x04) != 0 && !bytes.isEmpty())
        bytes.back() = static_cast<char>(0x80);
    return bytes;
}

// STX, body, a masked check byte that makes the unmasked content's checksum right, ETX. An unpaired
// SUBST at the end of the body stays the last byte, behind the check byte, where it is dropped.
QByteArray checkedTelegram(QByteArray body)
{
    qsizetype trailing = 0; // the SUBST run at the end: a pair for each two, the odd one unpaired
    while (trailing < body.size() && static_cast<unsigned char>(body[body.size() - 1 - trailing]) == 0x80)
        ++trailing;
    const bool unpaired = trailing % 2 == 1;
    if (unpaired)
        body.chop(1);
    const QByteArray check(1, reference::checksum(reference::unmask(body)));
    return '\x02' + body + reference::mask(check) + (unpaired ? QByteArray("\x80\x03", 2) : QByteArray("\x03", 1));
}

// Everything the codec gives for one material, at the selected level.
struct Results
{
    QByteArray sfmTelegram;
    QByteArray escTelegram;
    std::pair<std::optional<SfmMessage>, QByteArray> sfmDecoded;
    std::pair<std::optional<QByteArray>, QByteArray> escDecoded;
    std::pair<std::optional<SfmMessage>, QByteArray> sfmFramed;
    std::pair<std::optional<QByteArray>, QByteArray> escFramed;
    std::pair<std::optional<SfmMessage>, QByteArray> sfmChecked;
    int lenMasked = 0;

    bool operator==(const Results &other) const
    {
        return sfmTelegram == other.sfmTelegram && escTelegram == other.escTelegram && sfmDecoded == other.sfmDecoded
            && escDecoded == other.escDecoded && sfmFramed == other.sfmFramed && escFramed == other.escFramed
            && sfmChecked == other.sfmChecked && lenMasked == other.lenMasked;
    }
};

Results run(const SfmMessage &message, const QByteArray &bytes, const QByteArray &telegram, const QByteArray &checked)
{
    Results results;
    results.sfmTelegram = RylUtils::byteStreamFromSfmMessage(message);
    results.escTelegram = RylUtils::byteStreamFromEscMessage(bytes);
    results.sfmDecoded = fuzzing::outcome(RylUtils::byteStreamToSfmMessage, bytes);
    results.escDecoded = fuzzing::outcome(RylUtils::byteStreamToEscMessage, bytes);
    results.sfmFramed = fuzzing::outcome(RylUtils::byteStreamToSfmMessage, telegram);
    results.escFramed = fuzzing::outcome(RylUtils::byteStreamToEscMessage, telegram);
    results.sfmChecked = fuzzing::outcome(RylUtils::byteStreamToSfmMessage, checked);
    results.lenMasked = RylUtils::lenMaskedData(bytes);
    return results;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray bytes = shaped(data[0], data[1], data + 2, size - 2);
    const QByteArray checked = checkedTelegram(bytes);
    SfmMessage message;
    message.setId(bytes.size() >= 2 ? (static_cast<unsigned int>(static_cast<unsigned char>(bytes[0])) << 8)
                | static_cast<unsigned char>(bytes[1])
                                    : 0x0102U);
    message.setRtr((data[0] & 0x80) != 0);
    message.setPayload(bytes.left(300));
    // The material as a frame body: read up to its ETX, past the end of the fuzzer's bytes.
    std::vector<char> framed(static_cast<std::size_t>(bytes.size()) + 2);
    framed.front() = '\x02';
    framed.back() = '\x03';
    if (!bytes.isEmpty())
        std::memcpy(framed.data() + 1, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const QByteArray telegram = QByteArray::fromRawData(framed.data(), static_cast<qsizetype>(framed.size()));

    std::optional<Results> narrowest;
    fuzzing::atEveryKernelLevel([&] {
        Results results = run(message, bytes, telegram, checked);
        if (narrowest) {
            FUZZ_CHECK(results == *narrowest, "a kernel level differs from the narrowest one");
            return;
        }
        FUZZ_CHECK(
            results.sfmTelegram == reference::fromSfm(message), "SFM encoder differs from the step-by-step codec");
        FUZZ_CHECK(results.escTelegram == reference::fromEsc(bytes), "ESC encoder differs from the step-by-step codec");
        FUZZ_CHECK(results.sfmDecoded == fuzzing::outcome(reference::toSfm, bytes), "SFM decoder differs");
        FUZZ_CHECK(results.escDecoded == fuzzing::outcome(reference::toEsc, bytes), "ESC decoder differs");
        FUZZ_CHECK(results.sfmFramed == fuzzing::outcome(reference::toSfm, telegram), "SFM decoder differs on a frame");
        FUZZ_CHECK(results.escFramed == fuzzing::outcome(reference::toEsc, telegram), "ESC decoder differs on a frame");
        FUZZ_CHECK(
            results.sfmChecked == fuzzing::outcome(reference::toSfm, checked), "SFM decoder differs on a checked body");
        FUZZ_CHECK(results.lenMasked == reference::lenMaskedData(bytes), "lenMaskedData differs");
        narrowest = std::move(results);
    });
    return 0;
}
