// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_TESTS_CODEC_TEST_SUPPORT_H
#define RYLUTILS_TESTS_CODEC_TEST_SUPPORT_H

// Small helpers shared by the tests of the telegram codec, its decoders and its splitter.

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>

#include <optional>
#include <utility>

namespace RylUtilsTesting {

// The bytes written as hex digits in @p text ("02 1f 03" or "021f03").
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

inline RylUtils::SfmMessage makeMessage(unsigned int id, bool rtr, const QByteArray &payload)
{
    RylUtils::SfmMessage message;
    message.setId(id);
    message.setRtr(rtr);
    message.setPayload(payload);
    return message;
}

// @p size bytes of any value.
inline QByteArray randomBytes(QRandomGenerator &random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = static_cast<char>(random.bounded(256));
    return bytes;
}

// The outcome of a throwing decoder: its result, or no result and the text of the ConversionError
// it threw.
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

} // namespace RylUtilsTesting

#endif // RYLUTILS_TESTS_CODEC_TEST_SUPPORT_H
