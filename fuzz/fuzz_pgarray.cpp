// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// PgArray<T, C>::fromPgString on arbitrary text, for one of the four instantiations chosen at
// build time: FUZZ_PGARRAY_LONG (0: int, 1: long) and FUZZ_PGARRAY_MAP (0: std::vector,
// 1: std::map).
//
// The input is read twice: as UTF-8 and as raw UTF-16 (pairs of bytes in host order, the last
// odd byte ignored), the latter without a copy, so that a read past its end is caught. Then, as a
// third view, its bytes are taken as raw integers (pairs of them for a map) to build a container.
//
// Oracles:
// - fromPgString gives exactly what a straightforward reader gives: the steps of the literal
//   rules written out with QStringView::split and QString::toInt / QString::toLongLong;
// - toPgString gives exactly what a straightforward writer gives (QString::number joined);
// - reading toPgString(fromPgString(x)) again gives the same container, and so does reading the
//   literal of a container built from raw integers.

#include "fuzz_check.h"

#include <RylUtilsCore/pgarray.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#if FUZZ_PGARRAY_LONG
using Element = long;
#else
using Element = int;
#endif
#if FUZZ_PGARRAY_MAP
using Container = std::map<Element, Element>;
#else
using Container = std::vector<Element>;
#endif
using Array = RylUtils::PgArray<Element, Container>;

namespace {

Element convert(QStringView text, bool *ok)
{
    const QString copy = text.toString();
    if constexpr (std::is_same_v<Element, int>)
        return copy.toInt(ok, 10);
    else
        return copy.toLongLong(ok, 10);
}

// The text between the first "{" and the last "}", the text before the last "}" when there is
// no "{", the whole text when there is no brace at all; false when the last "}" stands before
// the first "{" (or there is no "}" after a "{").
bool outerSpan(const QString &str, QStringView &span)
{
    const qsizetype first = str.indexOf(QLatin1Char('{'));
    const qsizetype last = str.lastIndexOf(QLatin1Char('}'));
    if (last < first)
        return false;
    if (first < 0 && last < 0) {
        span = QStringView(str);
        return true;
    }
    span = QStringView(str).sliced(first + 1, last - first - 1);
    return true;
}

#if !FUZZ_PGARRAY_MAP
std::vector<Element> referenceRead(const QString &str)
{
    std::vector<Element> result;
    QStringView span;
    if (!outerSpan(str, span))
        return result;
    for (const QStringView piece : span.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const Element value = convert(piece, &ok);
        if (ok)
            result.push_back(value);
    }
    return result;
}

QString referenceWrite(const std::vector<Element> &values)
{
    QStringList parts;
    for (const Element value : values)
        parts.append(QString::number(value));
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}
#else
std::map<Element, Element> referenceRead(const QString &str)
{
    std::map<Element, Element> result;
    QStringView span;
    if (!outerSpan(str, span))
        return result;
    qsizetype open = span.indexOf(QLatin1Char('{'));
    while (open >= 0) {
        const qsizetype close = span.indexOf(QLatin1Char('}'), open);
        if (close < 0)
            break;
        const QList<QStringView> pieces
            = span.sliced(open + 1, close - open - 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        if (pieces.size() != 2)
            break;
        const Element key = convert(pieces[0].trimmed(), nullptr);
        const Element value = convert(pieces[1].trimmed(), nullptr);
        result.emplace(key, value); // the first occurrence of a key wins
        open = span.indexOf(QLatin1Char('{'), close + 1);
    }
    return result;
}

QString referenceWrite(const std::map<Element, Element> &values)
{
    QStringList parts;
    for (const auto &[key, value] : values)
        parts.append(
            QLatin1Char('{') + QString::number(key) + QLatin1Char(',') + QString::number(value) + QLatin1Char('}'));
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}
#endif

void checkText(const QString &text)
{
    const Array array = Array::fromPgString(text);
    FUZZ_CHECK(array() == referenceRead(text), "reader differs from the straightforward reader");
    const QString literal = array.toPgString();
    FUZZ_CHECK(literal == referenceWrite(array()), "writer differs from the straightforward writer");
    FUZZ_CHECK(Array::fromPgString(literal)() == array(), "the written literal reads back differently");
}

Container fromRawIntegers(const uint8_t *data, size_t size)
{
    Container values;
    Element value[2];
#if FUZZ_PGARRAY_MAP
    for (size_t at = 0; at + sizeof value <= size; at += sizeof value) {
        std::memcpy(value, data + at, sizeof value);
        values.emplace(value[0], value[1]);
    }
#else
    for (size_t at = 0; at + sizeof value[0] <= size; at += sizeof value[0]) {
        std::memcpy(value, data + at, sizeof value[0]);
        values.push_back(value[0]);
    }
#endif
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *chars = reinterpret_cast<const char *>(data);
    checkText(QString::fromUtf8(chars, static_cast<qsizetype>(size)));
    checkText(QString::fromRawData(reinterpret_cast<const QChar *>(data), static_cast<qsizetype>(size / 2)));

    const Array built(fromRawIntegers(data, size));
    const QString literal = built.toPgString();
    FUZZ_CHECK(literal == referenceWrite(built()), "writer differs from the straightforward writer");
    FUZZ_CHECK(Array::fromPgString(literal)() == built(), "a container does not round-trip");
    return 0;
}
