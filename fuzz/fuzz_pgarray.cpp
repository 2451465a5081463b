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
#include "pgarray_reference.h"

#include <RylUtilsCore/pgarray.h>

#include <QtCore/QString>

#include <cstring>
#include <map>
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

namespace reference = RylUtilsTesting::pgarrayReference;

namespace {

Container referenceRead(const QString &str)
{
#if FUZZ_PGARRAY_MAP
    return reference::readMap<Element>(str);
#else
    return reference::readSequence<Element>(str);
#endif
}

void checkText(const QString &text)
{
    const Array array = Array::fromPgString(text);
    FUZZ_CHECK(array() == referenceRead(text), "reader differs from the straightforward reader");
    const QString literal = array.toPgString();
    FUZZ_CHECK(literal == reference::write(array()), "writer differs from the straightforward writer");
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
    FUZZ_CHECK(literal == reference::write(built()), "writer differs from the straightforward writer");
    FUZZ_CHECK(Array::fromPgString(literal)() == built(), "a container does not round-trip");
    return 0;
}
