// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool's clocks and time arithmetic: the wall clock and the monotonic clock, read in one
// place; recorded times are any 64-bit number of nanoseconds (the reader saturates what a file's
// offset pushes out of range), so every sum, difference and scaling of them here is held at the
// ends of qint64 instead of overflowing; and a bounded estimate of a distribution of durations.
#ifndef RYLUTILS_TOOLS_TOOL_TIME_H
#define RYLUTILS_TOOLS_TOOL_TIME_H

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace RylUtilsTools {

/**
 * A time in milliseconds that is not known. No recorded time is this one: recorded times in ms
 * lie within +-2^63 / 10^6, so that times before 1970 are times like any other.
 */
constexpr qint64 NO_TIME = std::numeric_limits<qint64>::min();

/** The wall clock (CLOCK_REALTIME): nanoseconds since 1970, UTC. May jump when the clock is set. */
[[nodiscard]] qint64 wallClockNs() noexcept;
/** The wall clock in milliseconds since 1970, as QDateTime::currentMSecsSinceEpoch(). */
[[nodiscard]] qint64 wallClockMs() noexcept;
/**
 * The monotonic clock (CLOCK_MONOTONIC) in nanoseconds from an unspecified start: it never goes
 * back, for deadlines, intervals and loads. Its times mean nothing across processes.
 */
[[nodiscard]] qint64 monotonicNs() noexcept;
/** The monotonic clock in milliseconds. */
[[nodiscard]] qint64 monotonicMs() noexcept;

/** a + b, held at the ends of qint64 where it would overflow. */
[[nodiscard]] constexpr qint64 saturatingAdd(qint64 a, qint64 b) noexcept
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

/** a - b, held at the ends of qint64 where it would overflow. */
[[nodiscard]] constexpr qint64 saturatingSub(qint64 a, qint64 b) noexcept
{
    qint64 difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return difference;
}

/** a x b, held at the ends of qint64 where it would overflow. */
[[nodiscard]] constexpr qint64 saturatingMul(qint64 a, qint64 b) noexcept
{
    qint64 product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    return product;
}

/**
 * @p value rounded to the nearest integer, held at the ends of qint64 (infinities included);
 * NaN gives 0. For a duration scaled by a factor, which may be out of any range.
 */
[[nodiscard]] inline qint64 saturatingRound(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exact in a double; every double below it converts.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::llround(value));
}

/** Nanoseconds as milliseconds, rounded down (times before 1970 stay in order); defined for every value. */
[[nodiscard]] constexpr qint64 floorNsToMs(qint64 ns) noexcept
{
    const qint64 ms = ns / 1000000;
    return ns % 1000000 < 0 ? ms - 1 : ms;
}

/**
 * The value of a --speed option: a factor above 0, finite. Every such factor is taken: the
 * times scaled by it saturate (a recording played at 1e-10 times its pace waits, to the end of
 * the clock). Nothing, with @p error set, for anything else.
 */
[[nodiscard]] std::optional<double> parseSpeed(const QString &text, QString *error);

/**
 * A distribution of non-negative durations (ns) in fixed memory, for percentiles over a run of
 * any length: a histogram with logarithmic buckets, 32 to each power of two, so that a
 * percentile is the upper end of its bucket, at most 1/32 (3.1 %) above the true value (exact
 * below 64 ns), and never above the largest value added, which is kept exactly. 15 KiB whatever
 * the count.
 */
class DurationHistogram
{
public:
    /** Adds @p ns; a negative value counts as 0. */
    void add(qint64 ns) noexcept
    {
        const qint64 value = ns < 0 ? 0 : ns;
        ++m_buckets[size_t(bucketOf(value))];
        ++m_count;
        if (value > m_maximum)
            m_maximum = value;
    }
    /** How many values were added. */
    [[nodiscard]] qint64 count() const noexcept { return m_count; }
    /** The largest value added; 0 when none. */
    [[nodiscard]] qint64 maximum() const noexcept { return m_maximum; }
    /**
     * The value that @p fraction (0 to 1) of the values are at or below: the nearest-rank
     * percentile, as the upper end of its bucket (see the class); 0 when no value was added.
     */
    [[nodiscard]] qint64 percentile(double fraction) const noexcept
    {
        if (m_count == 0)
            return 0;
        const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * double(m_count));
        const qint64 rank = std::max<qint64>(1, static_cast<qint64>(wanted));
        qint64 seen = 0;
        for (int i = 0; i < BUCKETS; ++i) {
            seen += m_buckets[size_t(i)];
            if (seen >= rank)
                return std::min(upperEnd(i), m_maximum);
        }
        return m_maximum;
    }

private:
    static constexpr int SUB_BITS = 5; // 32 buckets to each power of two
    static constexpr int SUB = 1 << SUB_BITS;
    static constexpr int BUCKETS = (64 - SUB_BITS) * SUB + SUB;

    // Values below 2 * SUB have a bucket each; above, bucket (e, m): 2^e <= v < 2^(e+1), m the
    // SUB_BITS bits after the leading one.
    static int bucketOf(qint64 value) noexcept
    {
        const auto v = static_cast<quint64>(value);
        if (v < quint64(2 * SUB))
            return int(v);
        const int exponent = 63 - __builtin_clzll(v);
        const int mantissa = int((v >> (exponent - SUB_BITS)) & (SUB - 1));
        return (exponent - SUB_BITS + 1) * SUB + mantissa;
    }
    // The largest value of bucket @p index.
    static qint64 upperEnd(int index) noexcept
    {
        if (index < 2 * SUB)
            return index;
        const int exponent = index / SUB + SUB_BITS - 1;
        const int mantissa = index % SUB;
        const quint64 low = (quint64(SUB + mantissa)) << (exponent - SUB_BITS);
        const quint64 high = low + (quint64(1) << (exponent - SUB_BITS)) - 1;
        return high > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                    : static_cast<qint64>(high);
    }

    std::array<qint64, BUCKETS> m_buckets {};
    qint64 m_count = 0;
    qint64 m_maximum = 0;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TOOL_TIME_H
