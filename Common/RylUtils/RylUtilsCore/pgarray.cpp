// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/pgarray.h>

#include <QtCore/QStringView>
#include <QtCore/qalgorithms.h>

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace RylUtils {

namespace {

constexpr char16_t OPEN_BRACE = u'{';
constexpr char16_t CLOSE_BRACE = u'}';
constexpr char16_t SEPARATOR = u',';

// ---- Writing -------------------------------------------------------------------------------

// Magnitude of a signed value as an unsigned number; defined for the minimum too.
template<typename T>
constexpr std::uint64_t magnitude(T value) noexcept
{
    static_assert(std::is_signed_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    return value < 0 ? std::uint64_t {0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// 10^0 to 10^19: the powers of ten that fit 64 unsigned bits.
constexpr std::array<std::uint64_t, 20> POWERS_OF_TEN = [] {
    std::array<std::uint64_t, 20> powers {};
    std::uint64_t power = 1;
    for (auto &entry : powers) {
        entry = power;
        power *= 10;
    }
    return powers;
}();

// Number of decimal digits of value, without a loop: the bit length gives the digit count
// or one less (1233 / 4096 is just above log10(2)), and one comparison decides.
constexpr qsizetype digitCount(std::uint64_t value) noexcept
{
    // value | 1 has the same number of digits and at least one bit.
    const std::uint64_t nonZero = value | 1;
    const auto bits = static_cast<unsigned>(64 - qCountLeadingZeroBits(nonZero));
    const unsigned estimate = (bits * 1233) >> 12; // digits - 1 or digits; at most 19
    return static_cast<qsizetype>(estimate) + (nonZero >= POWERS_OF_TEN[estimate] ? 1 : 0);
}

// Characters of the decimal text of value: an optional "-" and the digits.
template<typename T>
constexpr qsizetype decimalLength(T value) noexcept
{
    return (value < 0 ? 1 : 0) + digitCount(magnitude(value));
}

// "00" to "99": the digits of the numbers below 100, two characters each.
constexpr std::array<char16_t, 200> DIGIT_PAIRS = [] {
    std::array<char16_t, 200> pairs {};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char16_t>(u'0' + i / 10);
        pairs[2 * i + 1] = static_cast<char16_t>(u'0' + i % 10);
    }
    return pairs;
}();

// Writes the decimal text of value (what QString::number(value, 10) gives) at out and
// returns the position behind it.
template<typename T>
QChar *writeDecimal(QChar *out, T value) noexcept
{
    if (value < 0)
        *out++ = QChar(u'-');
    std::uint64_t rest = magnitude(value);
    QChar *const end = out + digitCount(rest);
    QChar *digit = end;
    while (rest >= 100) {
        const std::size_t pair = 2 * static_cast<std::size_t>(rest % 100);
        rest /= 100;
        *--digit = QChar(DIGIT_PAIRS[pair + 1]);
        *--digit = QChar(DIGIT_PAIRS[pair]);
    }
    if (rest >= 10) {
        const std::size_t pair = 2 * static_cast<std::size_t>(rest);
        *--digit = QChar(DIGIT_PAIRS[pair + 1]);
        *--digit = QChar(DIGIT_PAIRS[pair]);
    } else {
        *--digit = QChar(static_cast<char16_t>(u'0' + rest));
    }
    return end;
}

// The one-dimensional writer. The length of the literal is computed first, so the result is
// allocated once at its final size and filled in place.
template<typename T>
QString convertToPgString(const std::vector<T> &data)
{
    if (data.empty())
        return QStringLiteral("{}");
    qsizetype length = 2 + static_cast<qsizetype>(data.size()) - 1; // braces and separators
    for (const T value : data)
        length += decimalLength(value);

    QString result(length, Qt::Uninitialized);
    QChar *out = result.data();
    *out++ = QChar(OPEN_BRACE);
    for (const T value : data) {
        out = writeDecimal(out, value);
        *out++ = QChar(SEPARATOR);
    }
    out[-1] = QChar(CLOSE_BRACE); // replaces the last separator
    Q_ASSERT(out == result.constData() + result.size());
    return result;
}

// The two-dimensional writer: one "{key,value}" inner array per entry, in key order.
template<typename T>
QString convertToPgString(const std::map<T, T> &data)
{
    if (data.empty())
        return QStringLiteral("{}");
    qsizetype length = 2 + static_cast<qsizetype>(data.size()) - 1; // outer braces and separators
    for (const auto &[key, value] : data)
        length += 3 + decimalLength(key) + decimalLength(value); // "{", ",", "}"

    QString result(length, Qt::Uninitialized);
    QChar *out = result.data();
    *out++ = QChar(OPEN_BRACE);
    for (const auto &[key, value] : data) {
        *out++ = QChar(OPEN_BRACE);
        out = writeDecimal(out, key);
        *out++ = QChar(SEPARATOR);
        out = writeDecimal(out, value);
        *out++ = QChar(CLOSE_BRACE);
        *out++ = QChar(SEPARATOR);
    }
    out[-1] = QChar(CLOSE_BRACE); // replaces the last separator
    Q_ASSERT(out == result.constData() + result.size());
    return result;
}

// ---- Element conversion --------------------------------------------------------------------

// Reads the common case at p: plain decimal digits with at most a leading "-", converted in
// place. Returns the position behind the digits read; *plain is true when they form a number
// of T (a digit at least, no more digits than T can have, in range), and then *value is that
// number, which is what QString::toInt/toLongLong(base 10) give for the same text. Anything
// else (white space, "+", other characters, overflow) is left to Qt's conversion by the
// callers, so the fast path never has to decide an unusual case.
template<typename T>
const char16_t *scanPlainDecimal(const char16_t *p, const char16_t *end, T *value, bool *plain) noexcept
{
    static_assert(std::is_signed_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    // Decimal digits of the largest magnitude; 19 nines still fit 64 unsigned bits.
    constexpr std::ptrdiff_t MAX_DIGITS = std::numeric_limits<T>::digits10 + 1;
    constexpr std::uint64_t MAX_POSITIVE = static_cast<std::uint64_t>(std::numeric_limits<T>::max());

    const bool negative = p != end && *p == u'-';
    if (negative)
        ++p;
    const char16_t *const digits = p;
    std::uint64_t result = 0; // wraps for too many digits, which are then rejected anyway
    for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p) - u'0';
        if (digit > 9)
            break;
        result = result * 10 + digit;
    }
    *plain = p != digits && p - digits <= MAX_DIGITS && result <= MAX_POSITIVE + (negative ? 1 : 0);
    if (*plain) {
        // result - 1 fits T even for the minimum, so the negation is exact.
        *value = negative ? static_cast<T>(-static_cast<T>(result - 1) - 1) : static_cast<T>(result);
    }
    return p;
}

// Qt's own conversion, base 10: on failure *ok is false (when ok is given) and the result is 0.
template<typename T>
T convertWithQt(QStringView text, bool *ok)
{
    if constexpr (sizeof(T) == sizeof(int))
        return text.toInt(ok, 10);
    else
        return static_cast<T>(text.toLongLong(ok, 10));
}

// Converts one element exactly like QString::toInt(nullptr, 10) (int) or
// QString::toLongLong(nullptr, 10) (long): 0 when it does not convert.
template<typename T>
T convertElement(QStringView text)
{
    const char16_t *const end = text.utf16() + text.size();
    T value {};
    bool plain = false;
    if (scanPlainDecimal(text.utf16(), end, &value, &plain) == end && plain)
        return value;
    return convertWithQt<T>(text, nullptr);
}

// ---- Reading -------------------------------------------------------------------------------

// What lies between the first "{" and the last "}" of str (see PgArray::fromPgString), or
// false when the text holds a "{" with no "}" after it.
bool outerSpan(const QString &str, QStringView *span)
{
    qsizetype idxStart = str.indexOf(QChar(OPEN_BRACE));
    qsizetype idxEnd = str.lastIndexOf(QChar(CLOSE_BRACE));
    if (idxEnd < idxStart)
        return false;
    if (idxStart < 0 && idxEnd < 0)
        idxEnd = str.size();
    *span = QStringView(str).mid(idxStart + 1, idxEnd - idxStart - 1);
    return true;
}

// Number of non-empty pieces when text is split at every separator: the characters that are
// not a separator and start the text or follow one. Branch-free, so that it vectorises.
qsizetype pieceCount(QStringView text) noexcept
{
    const char16_t *const chars = text.utf16();
    const qsizetype size = text.size();
    if (size == 0)
        return 0;
    qsizetype count = chars[0] != SEPARATOR ? 1 : 0;
    for (qsizetype i = 1; i < size; ++i)
        count += static_cast<qsizetype>((chars[i] != SEPARATOR) & (chars[i - 1] == SEPARATOR));
    return count;
}

// Position of the first separator in text at or after from, or the size of text.
qsizetype nextSeparator(QStringView text, qsizetype from) noexcept
{
    // Pieces are short: a plain loop beats a call to the vectorised search.
    const char16_t *const begin = text.utf16();
    const qsizetype size = text.size();
    while (from < size && begin[from] != SEPARATOR)
        ++from;
    return from;
}

// Calls f for each non-empty piece of text split at every separator, in order, as long as f
// returns true; the pieces are views into text.
template<typename F>
void forEachPiece(QStringView text, F &&f)
{
    qsizetype from = 0;
    const qsizetype size = text.size();
    while (from < size) {
        const qsizetype to = nextSeparator(text, from);
        if (to > from && !f(text.sliced(from, to - from)))
            return;
        from = to + 1;
    }
}

// The one-dimensional reader. convertFunc(piece, &ok) converts one element and sets ok;
// pieces it does not accept are dropped. Plain decimal pieces are converted while the text is
// scanned for separators; only the others are handed to convertFunc.
template<typename P, typename ConvertFunc>
P convertFromPgString(const QString &str, const ConvertFunc &convertFunc)
{
    using T = typename P::Type;
    QStringView strRef;
    if (!outerSpan(str, &strRef))
        return P();

    typename P::ContainerType result;
    result.reserve(static_cast<std::size_t>(pieceCount(strRef)));
    const char16_t *const begin = strRef.utf16();
    const char16_t *const end = begin + strRef.size();
    const char16_t *p = begin;
    while (p != end) {
        if (*p == SEPARATOR) { // an empty piece
            ++p;
            continue;
        }
        const char16_t *const piece = p;
        T value {};
        bool ok = false;
        p = scanPlainDecimal(piece, end, &value, &ok);
        if (!ok || (p != end && *p != SEPARATOR)) {
            while (p != end && *p != SEPARATOR)
                ++p;
            ok = false;
            value = convertFunc(strRef.sliced(piece - begin, p - piece), &ok);
        }
        if (ok)
            result.push_back(value);
        if (p != end)
            ++p; // the separator
    }
    return P(std::move(result));
}

// The two-dimensional reader. convertFunc(piece) converts one key or value (0 when it does
// not convert).
template<typename P, typename ConvertFunc>
P convertFromPgString2D(const QString &str, const ConvertFunc &convertFunc)
{
    QStringView strRef;
    if (!outerSpan(str, &strRef))
        return P();

    typename P::ContainerType result;
    qsizetype idxStart = strRef.indexOf(QChar(OPEN_BRACE));
    while (idxStart >= 0) {
        const qsizetype idxEnd = strRef.indexOf(QChar(CLOSE_BRACE), idxStart + 1);
        if (idxEnd < 0)
            break;
        const QStringView keyValueStr = strRef.sliced(idxStart + 1, idxEnd - idxStart - 1);

        QStringView keyValuePair[2];
        int pieces = 0;
        forEachPiece(keyValueStr, [&](QStringView piece) {
            if (pieces < 2)
                keyValuePair[pieces] = piece;
            return ++pieces <= 2; // a third piece is enough to know the pair is malformed
        });
        if (pieces != 2)
            break;
        // Keys arrive in ascending order from the writer, so the end is the usual place; an
        // existing key keeps its value.
        result.emplace_hint(
            result.end(), convertFunc(keyValuePair[0].trimmed()), convertFunc(keyValuePair[1].trimmed()));
        idxStart = strRef.indexOf(QChar(OPEN_BRACE), idxEnd + 1);
    }
    return P(std::move(result));
}

// The element conversions handed to the readers, as function objects so that they inline.
template<typename T>
struct ConvertWithFlag
{
    T operator()(QStringView text, bool *ok) const { return convertWithQt<T>(text, ok); }
};

template<typename T>
struct ConvertOrZero
{
    T operator()(QStringView text) const { return convertElement<T>(text); }
};

} // namespace

template<>
QString PgArray<int, std::vector<int>>::toPgString() const
{
    return convertToPgString<int>(m_data);
}

template<>
PgArray<int, std::vector<int>> PgArray<int, std::vector<int>>::fromPgString(const QString &str)
{
    return convertFromPgString<PgArray<int, std::vector<int>>>(str, ConvertWithFlag<int>());
}

template<>
QString PgArray<long, std::vector<long>>::toPgString() const
{
    return convertToPgString<long>(m_data);
}

template<>
PgArray<long, std::vector<long>> PgArray<long, std::vector<long>>::fromPgString(const QString &str)
{
    return convertFromPgString<PgArray<long, std::vector<long>>>(str, ConvertWithFlag<long>());
}

template<>
QString PgArray<int, std::map<int, int>>::toPgString() const
{
    return convertToPgString<int>(m_data);
}

template<>
PgArray<int, std::map<int, int>> PgArray<int, std::map<int, int>>::fromPgString(const QString &str)
{
    return convertFromPgString2D<PgArray<int, std::map<int, int>>>(str, ConvertOrZero<int>());
}

template<>
QString PgArray<long, std::map<long, long>>::toPgString() const
{
    return convertToPgString<long>(m_data);
}

template<>
PgArray<long, std::map<long, long>> PgArray<long, std::map<long, long>>::fromPgString(const QString &str)
{
    return convertFromPgString2D<PgArray<long, std::map<long, long>>>(str, ConvertOrZero<long>());
}

} // namespace RylUtils
