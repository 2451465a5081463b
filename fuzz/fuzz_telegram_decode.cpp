// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// decodeSfmTelegram and decodeEscTelegram on arbitrary bytes, read in place, at each level of SIMD
// kernels of the codec that the processor runs.
//
// Oracles:
// - each gives what its throwing decoder gives, and what the step-by-step codec gives: the same
//   message or payload, or the text of the same ConversionError (for ESC, "ERROR" stands for
//   the too-short input that the throwing decoder answers with those bytes);
// - a rejected telegram leaves the message or payload empty;
// - the SFM header identifier is that of the step-by-step unmasking of the telegram's bytes,
//   whatever the verdict, and that of the message when the telegram decodes.

#include "fuzz_check.h"
#include "fuzz_codec_common.h"
#include "sfm_reference.h"

#include <RylUtilsCore/telegram_decode.h>

#include <QtCore/QByteArrayView>

namespace reference = RylUtilsTesting::reference;
using RylUtils::SfmMessage;
using RylUtils::TelegramError;

namespace {

void check(const uint8_t *data, size_t size)
{
    // The view covers the fuzzer's own allocation exactly: ASan catches any read past its end.
    const QByteArrayView view(data, static_cast<qsizetype>(size));
    const QByteArray input = fuzzing::rawBytes(data, size);

    const RylUtils::SfmDecodeResult sfm = RylUtils::decodeSfmTelegram(view);
    const auto thrownSfm = fuzzing::outcomeLikeReference(
        RylUtils::byteStreamToSfmMessage, reference::toSfm, input, "SFM decoder differs from the step-by-step codec");
    if (sfm.ok()) {
        FUZZ_CHECK(
            thrownSfm.first && *thrownSfm.first == sfm.message(), "SFM message differs from the throwing decoder's");
        FUZZ_CHECK(sfm.headerId() == sfm.message().id(), "SFM header identifier is not the message's");
    } else {
        FUZZ_CHECK(!thrownSfm.first && thrownSfm.second == sfm.errorText(), "SFM error differs from the exception");
        FUZZ_CHECK(sfm.message() == SfmMessage(), "rejected SFM telegram left a message");
    }
    FUZZ_CHECK(sfm.headerId() == reference::headerId(input), "SFM header identifier differs from the unmasked bytes");

    const RylUtils::EscDecodeResult esc = RylUtils::decodeEscTelegram(view);
    const auto thrownEsc = fuzzing::outcomeLikeReference(
        RylUtils::byteStreamToEscMessage, reference::toEsc, input, "ESC decoder differs from the step-by-step codec");
    FUZZ_CHECK((esc.error() == TelegramError::EscTooShort) == (size < 2), "ESC size check");
    if (esc.ok()) {
        FUZZ_CHECK(
            thrownEsc.first && *thrownEsc.first == esc.payload(), "ESC payload differs from the throwing decoder's");
    } else if (esc.error() == TelegramError::EscTooShort) {
        FUZZ_CHECK(thrownEsc.first && *thrownEsc.first == esc.errorText(), "ESC too-short answer differs");
        FUZZ_CHECK(esc.payload().isEmpty(), "rejected ESC telegram left a payload");
    } else {
        FUZZ_CHECK(!thrownEsc.first && thrownEsc.second == esc.errorText(), "ESC error differs from the exception");
        FUZZ_CHECK(esc.payload().isEmpty(), "rejected ESC telegram left a payload");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::atEveryKernelLevel([&] { check(data, size); });
    return 0;
}
