// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_FUZZ_CODEC_COMMON_H
#define RYLUTILS_FUZZ_CODEC_COMMON_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#if defined(RYLUTILS_CODEC_KERNELS_SELECTABLE)
#include <RylUtilsCore/sfm_bytemessage_converter_p.h>
#endif

#include "codec_test_support.h"
#include "fuzz_check.h"

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>

namespace fuzzing {

// The outcome of a decoder: its result, or the text of the ConversionError it threw. Any other
// exception escapes and counts as a finding.
using RylUtilsTesting::outcome;

/** The outcome of @p decode on @p input, checked (FUZZ_CHECK, with @p what) to be that of the
 *  step-by-step @p reference. */
template<typename Decoder, typename Reference>
auto outcomeLikeReference(Decoder decode, Reference reference, const QByteArray &input, const char *what)
{
    auto decoded = outcome(decode, input);
    FUZZ_CHECK(decoded == outcome(reference, input), what);
    return decoded;
}

/** The fuzzer's bytes without a copy: a read past their end is a read past the end of the
 *  fuzzer's own allocation, which AddressSanitizer catches (a copy would hide it behind the
 *  terminating zero and the spare capacity). */
inline QByteArray rawBytes(const uint8_t *data, std::size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

#if defined(RYLUTILS_CODEC_KERNELS_SELECTABLE)
/** Runs @p check once at each level of the codec's SIMD kernels that this processor runs, the
 *  narrowest first (the codec's source is compiled into the program). */
template<typename Check>
void atEveryKernelLevel(Check check)
{
    using RylUtils::CodecKernels;
    for (const CodecKernels kernels : {CodecKernels::Sse2, CodecKernels::Ssse3, CodecKernels::Avx2}) {
        if (RylUtils::selectCodecKernels(kernels) == kernels)
            check();
    }
}
#endif

} // namespace fuzzing

#endif // RYLUTILS_FUZZ_CODEC_COMMON_H
