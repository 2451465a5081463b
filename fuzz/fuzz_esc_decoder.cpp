// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// byteStreamToEscMessage on arbitrary bytes, at each level of SIMD kernels of the codec that
// the processor runs.
//
// Oracles:
// - the decoder gives exactly what the step-by-step codec gives: the same payload or the same
//   error text;
// - the input taken as a payload encodes like the step-by-step codec and decodes back to itself;
// - a payload decoded from the input re-encodes and decodes back to itself.

#include "fuzz_check.h"
#include "fuzz_codec_common.h"
#include "sfm_reference.h"

namespace reference = RylUtilsTesting::reference;

namespace {

void check(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzzing::rawBytes(data, size);

    const auto decoded = fuzzing::outcomeLikeReference(
        RylUtils::byteStreamToEscMessage, reference::toEsc, input, "decoder differs from the step-by-step codec");
    if (decoded.first) {
        const QByteArray &payload = *decoded.first;
        FUZZ_CHECK(RylUtils::byteStreamToEscMessage(RylUtils::byteStreamFromEscMessage(payload)) == payload,
            "decoded payload does not round-trip");
    }

    const QByteArray telegram = RylUtils::byteStreamFromEscMessage(input);
    FUZZ_CHECK(telegram == reference::fromEsc(input), "encoder differs from the step-by-step codec");
    FUZZ_CHECK(RylUtils::byteStreamToEscMessage(telegram) == input, "payload does not round-trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::atEveryKernelLevel([&] { check(data, size); });
    return 0;
}
