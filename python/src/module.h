// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// What the sources of the extension module share.
#ifndef RYLUTILS_PYTHON_MODULE_H
#define RYLUTILS_PYTHON_MODULE_H

#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_decode.h>

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

namespace rylpy {

/** The bytes of a bytes-like object, held (and so kept alive) for the view's lifetime. */
class BytesView
{
public:
    explicit BytesView(const pybind11::handle &object);
    ~BytesView();
    BytesView(const BytesView &) = delete;
    BytesView &operator=(const BytesView &) = delete;

    [[nodiscard]] const char *data() const noexcept { return static_cast<const char *>(m_buffer.buf); }
    [[nodiscard]] qsizetype size() const noexcept { return static_cast<qsizetype>(m_buffer.len); }
    [[nodiscard]] QByteArrayView view() const noexcept { return QByteArrayView(data(), size()); }

private:
    Py_buffer m_buffer{};
};

/** Now on the wall clock and on the monotonic clock, in nanoseconds. */
[[nodiscard]] qint64 wallNow() noexcept;
[[nodiscard]] qint64 monotonicNow() noexcept;

[[nodiscard]] pybind11::bytes toBytes(const QByteArray &bytes);
/** Raises rylutils.ConversionError with the decoder's text for @p error. */
[[noreturn]] void raiseConversionError(RylUtils::TelegramError error);
/** A Python list of one Telegram object per value. */
[[nodiscard]] pybind11::list telegramList(QList<RylUtils::Telegram> &&telegrams);

/** A new rylutils.Telegram object holding @p telegram. */
[[nodiscard]] pybind11::object telegramObject(RylUtils::Telegram &&telegram);
[[nodiscard]] bool isTelegramObject(const pybind11::handle &object);
/** The value of a rylutils.Telegram object; TypeError for anything else. */
[[nodiscard]] const RylUtils::Telegram &telegramOf(const pybind11::handle &object);
/** Adds rylutils.Telegram (telegram_type.cpp); after the enums. */
void addTelegramType(pybind11::module_ &m);
/** Adds the codec's functions and SfmMessage (codec.cpp). */
void addCodec(pybind11::module_ &m);
/** Adds the serial line and the port list (line.cpp). */
void addLine(pybind11::module_ &m);

} // namespace rylpy

#endif // RYLUTILS_PYTHON_MODULE_H
