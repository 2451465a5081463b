// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the PgArray tests: the four forms and conversions between their containers and the
// QList<qlonglong> in which test data travels.
#ifndef RYLUTILS_TESTS_PGARRAY_TEST_SUPPORT_H
#define RYLUTILS_TESTS_PGARRAY_TEST_SUPPORT_H

#include <RylUtilsCore/pgarray.h>

#include <QtCore/QList>

#include <cstddef>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

using IntSequence = RylUtils::PgArray<int, std::vector<int>>;
using LongSequence = RylUtils::PgArray<long, std::vector<long>>;
using IntMap = RylUtils::PgArray<int, std::map<int, int>>;
using LongMap = RylUtils::PgArray<long, std::map<long, long>>;

namespace PgArrayTestSupport {

constexpr qlonglong INT_MIN_ = std::numeric_limits<int>::min();
constexpr qlonglong INT_MAX_ = std::numeric_limits<int>::max();
constexpr qlonglong LONG_MIN_ = std::numeric_limits<qlonglong>::min();
constexpr qlonglong LONG_MAX_ = std::numeric_limits<qlonglong>::max();

// A sequence's elements, or a map's keys and values in turn.
using Values = QList<qlonglong>;

template<typename T>
Values toValues(const std::vector<T> &data)
{
    Values result;
    for (const T value : data)
        result.append(value);
    return result;
}

template<typename T>
Values toValues(const std::map<T, T> &data)
{
    Values result;
    for (const auto &[key, value] : data)
        result << key << value;
    return result;
}

template<typename T>
std::vector<T> toVector(const Values &values)
{
    std::vector<T> result;
    result.reserve(static_cast<std::size_t>(values.size()));
    for (const qlonglong value : values)
        result.push_back(static_cast<T>(value));
    return result;
}

template<typename T>
std::map<T, T> toMap(const Values &values)
{
    std::map<T, T> result;
    for (qsizetype i = 0; i + 1 < values.size(); i += 2)
        result.emplace(static_cast<T>(values[i]), static_cast<T>(values[i + 1]));
    return result;
}

// The container of the PgArray @p Form that holds @p values.
template<typename Form>
typename Form::ContainerType toContainer(const Values &values)
{
    using T = typename Form::Type;
    if constexpr (std::is_same_v<typename Form::ContainerType, std::vector<T>>)
        return toVector<T>(values);
    else
        return toMap<T>(values);
}

} // namespace PgArrayTestSupport

#endif // RYLUTILS_TESTS_PGARRAY_TEST_SUPPORT_H
