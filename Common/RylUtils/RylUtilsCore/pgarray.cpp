#include <RylUtilsCore/pgarray.h>

#include <QtCore/QStringView>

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
    return value < 0 ? std::uint64_t { 0 } - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

constexpr qsizetype digitCount(std::uint64_t value) noexcept
{
    qsizetype count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// Characters of the decimal text of value: an optional "-" and the digits.
template<typename T>
constexpr qsizetype decimalLength(T value) noexcept
{
    return (value < 0 ? 1 : 0) + digitCount(magnitude(value));
}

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
    do {
        *--digit = QChar(static_cast<char16_t>(u'0' + rest % 10));
        rest /= 10;
    } while (rest != 0);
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

// The common case, plain decimal digits with at most a leading "-", converted without leaving
// the text. Returns false for anything else (white space, "+", other characters, more digits
// than the type can have, a value out of range), which the caller hands to QStringView's own
// conversion; for the accepted inputs the result equals QString::toInt/toLongLong(base 10).
template<typename T>
bool convertPlainDecimal(QStringView text, T *value) noexcept
{
    static_assert(std::is_signed_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    // Decimal digits of the largest magnitude; 19 nines still fit 64 unsigned bits.
    constexpr qsizetype MAX_DIGITS = std::numeric_limits<T>::digits10 + 1;
    constexpr std::uint64_t MAX_POSITIVE = static_cast<std::uint64_t>(std::numeric_limits<T>::max());

    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    const bool negative = p != end && *p == u'-';
    if (negative)
        ++p;
    if (p == end || end - p > MAX_DIGITS)
        return false;

    std::uint64_t result = 0;
    for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned>(*p) - u'0';
        if (digit > 9)
            return false;
        result = result * 10 + digit;
    }
    if (result > MAX_POSITIVE + (negative ? 1 : 0))
        return false;
    // result - 1 fits T even for the minimum, so the negation is exact.
    *value = negative ? static_cast<T>(-static_cast<T>(result - 1) - 1) : static_cast<T>(result);
    return true;
}

// Converts one element like QString::toInt(ok, 10) (int) or QString::toLongLong(ok, 10)
// (long) does: on failure *ok is false (when ok is given) and the result is 0.
template<typename T>
T convertElement(QStringView text, bool *ok)
{
    T value;
    if (convertPlainDecimal(text, &value)) {
        if (ok)
            *ok = true;
        return value;
    }
    if constexpr (sizeof(T) == sizeof(int))
        return text.toInt(ok, 10);
    else
        return static_cast<T>(text.toLongLong(ok, 10));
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

// Number of non-empty pieces when text is split at every separator.
qsizetype pieceCount(QStringView text) noexcept
{
    qsizetype count = 0;
    char16_t previous = SEPARATOR;
    for (const QChar c : text) {
        if (c != QChar(SEPARATOR) && previous == SEPARATOR)
            ++count;
        previous = c.unicode();
    }
    return count;
}

// Calls f for each non-empty piece of text split at every separator, in order, as long as f
// returns true; the pieces are views into text.
template<typename F>
void forEachPiece(QStringView text, F &&f)
{
    qsizetype from = 0;
    const qsizetype size = text.size();
    while (from < size) {
        qsizetype to = text.indexOf(QChar(SEPARATOR), from);
        if (to < 0)
            to = size;
        if (to > from && !f(text.sliced(from, to - from)))
            return;
        from = to + 1;
    }
}

// The one-dimensional reader. convertFunc(piece, &ok) converts one element and sets ok;
// pieces it does not accept are dropped.
template<typename P, typename ConvertFunc>
P convertFromPgString(const QString &str, const ConvertFunc &convertFunc)
{
    using T = typename P::Type;
    QStringView strRef;
    if (!outerSpan(str, &strRef))
        return P();

    typename P::ContainerType result;
    result.reserve(static_cast<std::size_t>(pieceCount(strRef)));
    forEachPiece(strRef, [&](QStringView piece) {
        bool ok = false;
        const T value = convertFunc(piece, &ok);
        if (ok)
            result.push_back(value);
        return true;
    });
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
        result.emplace_hint(result.end(), convertFunc(keyValuePair[0].trimmed()),
                            convertFunc(keyValuePair[1].trimmed()));
        idxStart = strRef.indexOf(QChar(OPEN_BRACE), idxEnd + 1);
    }
    return P(std::move(result));
}

template<typename T>
T convertWithFlag(QStringView text, bool *ok)
{
    return convertElement<T>(text, ok);
}

template<typename T>
T convertOrZero(QStringView text)
{
    return convertElement<T>(text, nullptr);
}

} // namespace

template<>
QString PgArray<int, std::vector<int>>::toPgString() const
{
    return convertToPgString<int>(m_data);
}

template<>
PgArray<int, std::vector<int>> PgArray<int, std::vector<int>>::fromPgString(const QString &str)
{
    return convertFromPgString<PgArray<int, std::vector<int>>>(str, convertWithFlag<int>);
}

template<>
QString PgArray<long, std::vector<long>>::toPgString() const
{
    return convertToPgString<long>(m_data);
}

template<>
PgArray<long, std::vector<long>> PgArray<long, std::vector<long>>::fromPgString(const QString &str)
{
    return convertFromPgString<PgArray<long, std::vector<long>>>(str, convertWithFlag<long>);
}

template<>
QString PgArray<int, std::map<int, int>>::toPgString() const
{
    return convertToPgString<int>(m_data);
}

template<>
PgArray<int, std::map<int, int>> PgArray<int, std::map<int, int>>::fromPgString(const QString &str)
{
    return convertFromPgString2D<PgArray<int, std::map<int, int>>>(str, convertOrZero<int>);
}

template<>
QString PgArray<long, std::map<long, long>>::toPgString() const
{
    return convertToPgString<long>(m_data);
}

template<>
PgArray<long, std::map<long, long>> PgArray<long, std::map<long, long>>::fromPgString(const QString &str)
{
    return convertFromPgString2D<PgArray<long, std::map<long, long>>>(str, convertOrZero<long>);
}

} // namespace RylUtils
