// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_FUZZ_CODEC_COMMON_H
#define RYLUTILS_FUZZ_CODEC_COMMON_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace fuzzing {

/** The outcome of a decoder: its result, or the text of the ConversionError it threw. Any
 *  other exception escapes and counts as a finding. */
template<typename Decoder>
auto outcome(Decoder decode, const QByteArray &telegram)
{
    using Result = decltype(decode(telegram));
    try {
        return std::pair<std::optional<Result>, QByteArray>(decode(telegram), QByteArray());
    } catch (const RylUtils::ConversionError &error) {
        return std::pair<std::optional<Result>, QByteArray>(std::nullopt, QByteArray(error.what()));
    }
}

/** The fuzzer's bytes without a copy: a read past their end is a read past the end of the
 *  fuzzer's own allocation, which AddressSanitizer catches (a copy would hide it behind the
 *  terminating zero and the spare capacity). */
inline QByteArray rawBytes(const uint8_t *data, std::size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

} // namespace fuzzing

#endif // RYLUTILS_FUZZ_CODEC_COMMON_H
