// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// A small JSON writer for the tool's one-object-per-line output: the same bytes as
// QJsonDocument::toJson(QJsonDocument::Compact), without building a QJsonObject per line.
#ifndef RYLUTILS_TOOLS_JSON_WRITER_H
#define RYLUTILS_TOOLS_JSON_WRITER_H

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QStringView>

namespace RylUtilsTools {

/**
 * Appends @p text as a JSON string, quotes included, escaped as QJsonDocument escapes it:
 * \" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx, a lone surrogate as \udxxx
 * (lower-case hex), everything else (U+007F and non-ASCII included) as UTF-8.
 */
void appendJsonString(QByteArray &out, QStringView text);

/**
 * Writes one JSON object to a QByteArray, member by member. QJsonDocument writes the members in
 * the order of their keys (by code point), so give them in that order: the writer does not sort.
 */
class JsonObjectWriter
{
public:
    /** Starts the object at the end of @p out, which must outlive the writer. */
    explicit JsonObjectWriter(QByteArray &out)
        : m_out(out)
    {
        m_out.append('{');
    }
    JsonObjectWriter(const JsonObjectWriter &) = delete;
    JsonObjectWriter &operator=(const JsonObjectWriter &) = delete;

    /** An integer member. @p key is plain ASCII that needs no escaping. */
    JsonObjectWriter &number(const char *key, qint64 value);
    /** A true or false member. */
    JsonObjectWriter &boolean(const char *key, bool value);
    /** A string member. */
    JsonObjectWriter &string(const char *key, QStringView value);
    /** A string member of plain ASCII that needs no escaping (names, times). */
    JsonObjectWriter &ascii(const char *key, QByteArrayView value);
    /** A string member holding @p bytes as lower-case hex digits, as QByteArray::toHex() writes them. */
    JsonObjectWriter &hex(const char *key, QByteArrayView bytes);
    /** Ends the object ('}'). */
    void close() { m_out.append('}'); }

private:
    void appendKey(const char *key);

    QByteArray &m_out;
    bool m_first = true;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_JSON_WRITER_H
