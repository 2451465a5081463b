// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// byteStreamToSfmMessage on arbitrary bytes, at each level of SIMD kernels of the codec that
// the processor runs.
//
// Oracles:
// - the decoder gives exactly what the step-by-step codec gives: the same message or the same
//   error text;
// - a telegram that decodes re-encodes to the step-by-step codec's telegram, which decodes to
//   the same message;
// - the same bytes read as a message (identifier, flag, payload) encode like the step-by-step
//   codec and decode back to that message (identifier cut to 15 bits), or, for a payload that a
//   telegram cannot carry, to "Telegram length does not match";
// - lenMaskedData of the payload agrees with the masked size.

#include "fuzz_check.h"
#include "fuzz_codec_common.h"
#include "sfm_reference.h"

#include <cstring>

namespace reference = RylUtilsTesting::reference;
using RylUtils::SfmMessage;

namespace {

void check(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzing::rawBytes(data, size);

    // The input as a telegram.
    const auto decoded = fuzzing::outcomeLikeReference(
        RylUtils::byteStreamToSfmMessage, reference::toSfm, input, "decoder differs from the step-by-step codec");
    if (decoded.first) {
        const SfmMessage &message = *decoded.first;
        FUZZ_CHECK(message.id() <= 0x7FFF && message.payload().size() <= 255, "decoded message out of range");
        const QByteArray again = RylUtils::byteStreamFromSfmMessage(message);
        FUZZ_CHECK(again == reference::fromSfm(message), "re-encoding differs from the step-by-step codec");
        FUZZ_CHECK(RylUtils::byteStreamToSfmMessage(again) == message, "re-encoded telegram decodes differently");
    }

    // The input as a message: 4 bytes of identifier, a flag byte, then the payload.
    if (size >= 5) {
        unsigned int id = 0;
        std::memcpy(&id, data, sizeof id);
        SfmMessage message;
        message.setId(id);
        message.setRtr((data[4] & 1) != 0);
        message.setPayload(QByteArray(reinterpret_cast<const char *>(data) + 5, static_cast<qsizetype>(size - 5)));
        const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
        FUZZ_CHECK(telegram == reference::fromSfm(message), "encoder differs from the step-by-step codec");
        const auto back = fuzzing::outcome(RylUtils::byteStreamToSfmMessage, telegram);
        if (message.payload().size() <= 255) {
            SfmMessage expected = message;
            expected.setId(id & 0x7FFF);
            FUZZ_CHECK(back.first && *back.first == expected, "message does not round-trip");
        } else {
            FUZZ_CHECK(back.second == reference::LENGTH, "oversized payload not rejected by its length byte");
        }
        FUZZ_CHECK(RylUtils::lenMaskedData(message.payload()) == reference::lenMaskedData(message.payload()),
            "lenMaskedData differs from the masked size");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::atEveryKernelLevel([&] { check(data, size); });
    return 0;
}
