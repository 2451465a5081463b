// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_PGARRAY_H
#define RYLUTILSCORE_PGARRAY_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QString>

#include <map>
#include <type_traits>
#include <utility>
#include <vector>

namespace RylUtils {

/**
 * A sequence of integers or an integer-to-integer map, with its PostgreSQL array literal.
 *
 * Four instantiations convert to and from text; any other combination of @p T and @p C has the
 * inline members only:
 *
 * | instantiation                         | literal                                  |
 * |---------------------------------------|------------------------------------------|
 * | `PgArray<int, std::vector<int>>`      | one-dimensional `int4[]`: "{3,-1,42}"    |
 * | `PgArray<long, std::vector<long>>`    | one-dimensional `int8[]`                 |
 * | `PgArray<int, std::map<int, int>>`    | two-dimensional `int4[]`: "{{1,10},{2,20}}", one {key,value} row per entry |
 * | `PgArray<long, std::map<long, long>>` | two-dimensional `int8[]`                 |
 *
 * The writer's output is always a valid PostgreSQL literal of the matching type, and reads
 * back as the same container. The readers are lenient and never fail: they return what they
 * could read, and a caller cannot tell an empty literal from an unreadable one. See
 * fromPgString() for the exact rules.
 *
 * A plain value: copying copies the container. There is no shared state; distinct objects may
 * be used from any thread, and const members may be called on one object from several threads.
 */
template<typename T, typename C>
class PgArray
{
public:
    /** The element type (for maps: the key and the value type). */
    using Type = T;
    /** The container type. */
    using ContainerType = C;

    /** An empty container. */
    PgArray() = default;

    /** Holds a copy of @p data. Explicit: a container never turns into a PgArray silently. */
    explicit PgArray(const ContainerType &data)
        : m_data(data)
    {
    }

    /** Takes over @p data, leaving it valid but unspecified. */
    explicit PgArray(ContainerType &&data) noexcept(std::is_nothrow_move_constructible_v<ContainerType>)
        : m_data(std::move(data))
    {
    }

    /** A copy of the values. */
    [[nodiscard]] ContainerType operator()() const { return m_data; }

    /**
     * The values as an array literal: "{}" when empty; otherwise decimal numbers (an optional
     * "-" and digits) separated by "," in "{" "}", with no blanks, quotes or dimension prefix.
     * A sequence is written in its order ("{3,-1,42}"), a map in ascending key order as one
     * "{key,value}" inner array per entry ("{{-2,20},{1,10}}").
     */
    [[nodiscard]] QString toPgString() const;

    /**
     * Reads an array literal. Never fails and never throws (except on memory exhaustion).
     *
     * Common to both forms: the literal is what lies between the first "{" and the last "}";
     * text in front of the first "{" and behind the last "}" is ignored, so a dimension prefix
     * such as "[0:2]=" is skipped. Without any brace the whole text is the literal; without
     * the "{" it is the text in front of the last "}"; a "{" with no "}" after it, or a last
     * "}" in front of the first "{", gives an empty container. Numbers are read in base 10
     * exactly as QString::toInt() (for `int`) or QString::toLongLong() (for `long`) read
     * them: white space around a number and a leading "+" or "-" are accepted; anything else,
     * or a number outside the element type's range, does not convert.
     *
     * Sequences: the literal is split at every ","; empty pieces and pieces that do not
     * convert (NULL, quoted elements, nested braces, "0x10", a blank piece) are dropped one by
     * one, and the others are kept in their order. "{1,,x,3}" reads as 1, 3; a two-dimensional
     * literal reads as an empty sequence.
     *
     * Maps: the literal is read as inner arrays, each from a "{" to the next "}", whatever
     * stands between them ignored. Each inner array must hold exactly two non-empty pieces
     * (key and value, white space around them ignored); the first one that does not, or whose
     * "{" has no "}", ends reading, and the entries read before it are kept. A key or value
     * that does not convert reads as 0 ("{{1,NULL}}" reads as 1 -> 0). When a key repeats, its
     * first value is kept. A one-dimensional literal reads as an empty map.
     *
     * Time and memory are linear in the length of @p str, whatever it holds; texts of any
     * length a QString can hold are read, also beyond 2^31 characters.
     */
    [[nodiscard]] static PgArray fromPgString(const QString &str);

private:
    ContainerType m_data;
};

// The four instantiations that convert to and from text, defined in the library.
template<>
RYLUTILSCORE_EXPORT QString PgArray<int, std::vector<int>>::toPgString() const;
template<>
RYLUTILSCORE_EXPORT PgArray<int, std::vector<int>> PgArray<int, std::vector<int>>::fromPgString(const QString &str);
template<>
RYLUTILSCORE_EXPORT QString PgArray<long, std::vector<long>>::toPgString() const;
template<>
RYLUTILSCORE_EXPORT PgArray<long, std::vector<long>> PgArray<long, std::vector<long>>::fromPgString(const QString &str);
template<>
RYLUTILSCORE_EXPORT QString PgArray<int, std::map<int, int>>::toPgString() const;
template<>
RYLUTILSCORE_EXPORT PgArray<int, std::map<int, int>> PgArray<int, std::map<int, int>>::fromPgString(const QString &str);
template<>
RYLUTILSCORE_EXPORT QString PgArray<long, std::map<long, long>>::toPgString() const;
template<>
RYLUTILSCORE_EXPORT PgArray<long, std::map<long, long>> PgArray<long, std::map<long, long>>::fromPgString(
    const QString &str);

} // namespace RylUtils

#endif // RYLUTILSCORE_PGARRAY_H
