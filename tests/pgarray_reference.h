// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_TESTS_PGARRAY_REFERENCE_H
#define RYLUTILS_TESTS_PGARRAY_REFERENCE_H

// The readers and writers of PgArray literals written step by step with QString's own tools, one
// temporary string per piece, as references for the library's single-pass implementation. Shared
// by the PgArray unit test and its fuzz target.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <map>
#include <vector>

namespace RylUtilsTesting::pgarrayReference {

template<typename T>
T convert(const QString &text, bool *ok)
{
    if constexpr (sizeof(T) == sizeof(int))
        return text.toInt(ok, 10);
    else
        return static_cast<T>(text.toLongLong(ok, 10));
}

// The text between the first "{" and the last "}", the text before the last "}" when there is
// no "{", the whole text when there is no brace at all; false when the last "}" stands before
// the first "{" (or there is no "}" after a "{").
inline bool outerSpan(const QString &str, QStringView *span)
{
    qsizetype idxStart = str.indexOf(QLatin1Char('{'));
    qsizetype idxEnd = str.lastIndexOf(QLatin1Char('}'));
    if (idxEnd < idxStart)
        return false;
    if (idxStart == -1 && idxEnd == -1)
        idxEnd = str.size() + 1;
    *span = QStringView(str).mid(idxStart + 1, idxEnd - idxStart - 1); // mid() stops at the end
    return true;
}

template<typename T>
std::vector<T> readSequence(const QString &str)
{
    std::vector<T> result;
    QStringView span;
    if (!outerSpan(str, &span))
        return result;
    const auto pieces = span.split(QLatin1Char(','), Qt::SkipEmptyParts, Qt::CaseSensitive);
    for (const QStringView piece : pieces) {
        bool ok = false;
        const T value = convert<T>(piece.toString(), &ok);
        if (ok)
            result.push_back(value);
    }
    return result;
}

template<typename T>
std::map<T, T> readMap(const QString &str)
{
    std::map<T, T> result;
    QStringView span;
    if (!outerSpan(str, &span))
        return result;
    qsizetype idxStart = span.indexOf(QLatin1Char('{'));
    while (idxStart >= 0) {
        const qsizetype idxEnd = span.indexOf(QLatin1Char('}'), idxStart);
        if (idxEnd < 0)
            break;
        const auto pair = span.mid(idxStart + 1, idxEnd - idxStart - 1)
                              .split(QLatin1Char(','), Qt::SkipEmptyParts, Qt::CaseSensitive);
        if (pair.size() != 2)
            break;
        result.insert(
            {convert<T>(pair[0].trimmed().toString(), nullptr), convert<T>(pair[1].trimmed().toString(), nullptr)});
        idxStart = span.indexOf(QLatin1Char('{'), idxEnd + 1);
    }
    return result;
}

template<typename T>
QString write(const std::vector<T> &data)
{
    if (data.empty())
        return QStringLiteral("{}");
    QString result = QStringLiteral("{");
    for (const T value : data)
        result += QString::number(value, 10) + QLatin1Char(',');
    result.chop(1);
    return result + QLatin1Char('}');
}

template<typename T>
QString write(const std::map<T, T> &data)
{
    if (data.empty())
        return QStringLiteral("{}");
    QString result = QStringLiteral("{");
    for (const auto &[key, value] : data)
        result += QLatin1Char('{') + QString::number(key, 10) + QLatin1Char(',') + QString::number(value, 10)
            + QStringLiteral("},");
    result.chop(1);
    return result + QLatin1Char('}');
}

} // namespace RylUtilsTesting::pgarrayReference

#endif // RYLUTILS_TESTS_PGARRAY_REFERENCE_H
