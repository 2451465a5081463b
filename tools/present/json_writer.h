// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Fast appending to the tool's output buffer: an appender that writes through a raw pointer into
// room made at the end of a QByteArray, and on it a small JSON writer for the one-object-per-line
// output, which writes the same bytes as QJsonDocument::toJson(QJsonDocument::Compact) without
// building a QJsonObject per line.
#ifndef RYLUTILS_TOOLS_JSON_WRITER_H
#define RYLUTILS_TOOLS_JSON_WRITER_H

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QStringView>

#include <cstring>

namespace RylUtilsTools {

/**
 * Appends to the end of a QByteArray through a raw pointer. QByteArray::append() checks sharing
 * and capacity on every call, which costs more than the bytes themselves for the short pieces of
 * an output line; the appender makes room once (and again only when a piece does not fit) and
 * gives the array its real size in finish() or its destructor. Until then the array holds
 * unwritten bytes at its end: do not use it otherwise meanwhile.
 */
class Appender
{
public:
    /** Appends to @p out, which must outlive the appender; @p sizeHint: the bytes expected. */
    explicit Appender(QByteArray &out, qsizetype sizeHint = 64)
        : m_out(out)
    {
        const qsizetype used = m_out.size();
        m_out.resize(used + sizeHint);
        m_begin = m_out.data();
        m_p = m_begin + used;
        m_limit = m_begin + m_out.size();
    }
    ~Appender() { finish(); }
    Appender(const Appender &) = delete;
    Appender &operator=(const Appender &) = delete;

    /**
     * Ends the appending: the array's size becomes what was written. May be called again;
     * nothing may be appended after it.
     */
    void finish()
    {
        if (m_p)
            m_out.resize(m_p - m_begin);
        m_p = nullptr;
    }

    /** Room for @p n bytes at the write position, which it returns; then call advance(). */
    char *room(qsizetype n)
    {
        if (m_limit - m_p < n)
            grow(n);
        return m_p;
    }
    /** Moves the write position to @p end, after bytes written from room(). */
    void advance(char *end) noexcept { m_p = end; }

    /** Appends @p bytes. */
    Appender &bytes(QByteArrayView bytes)
    {
        char *p = room(bytes.size());
        if (!bytes.isEmpty())
            std::memcpy(p, bytes.data(), static_cast<size_t>(bytes.size()));
        m_p = p + bytes.size();
        return *this;
    }
    /** Appends a string literal, without its terminating NUL. */
    template<size_t N>
    Appender &literal(const char (&text)[N])
    {
        return bytes(QByteArrayView(text, static_cast<qsizetype>(N - 1)));
    }
    /** Appends one byte. */
    Appender &byte(char c)
    {
        *room(1) = c;
        ++m_p;
        return *this;
    }
    /** Appends @p count copies of @p c. */
    Appender &fill(qsizetype count, char c);
    /** Appends @p value in decimal, or another @p base (lower-case digits). */
    Appender &number(qint64 value, int base = 10);
    /** Appends @p value in decimal, right-aligned in @p width columns (spaces in front). */
    Appender &rightAligned(qint64 value, qsizetype width);
    /** Appends @p bytes as lower-case hex digits without spaces ("024103"). */
    Appender &hex(QByteArrayView bytes);
    /** Appends @p bytes as lower-case hex digit pairs separated by spaces ("02 41 03"). */
    Appender &spacedHex(QByteArrayView bytes);

private:
    void grow(qsizetype n);

    QByteArray &m_out;
    char *m_begin = nullptr; // m_out's data
    char *m_p = nullptr; // the write position; null once finished
    char *m_limit = nullptr; // the end of the room made
};

/**
 * Appends @p text as a JSON string, quotes included, escaped as QJsonDocument escapes it:
 * \" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx, a lone surrogate as \udxxx
 * (lower-case hex), everything else (U+007F and non-ASCII included) as UTF-8.
 */
void appendJsonString(QByteArray &out, QStringView text);
/** appendJsonString() through an Appender. */
void appendJsonString(Appender &out, QStringView text);

/**
 * Writes one JSON object to a QByteArray, member by member. QJsonDocument writes the members in
 * the order of their keys (by code point), so give them in that order: the writer does not sort.
 * It appends through an Appender: the array has its real size once the writer is closed or gone.
 */
class JsonObjectWriter
{
public:
    /**
     * Starts the object at the end of @p out, which must outlive the writer; @p sizeHint: the
     * bytes the object is expected to take.
     */
    explicit JsonObjectWriter(QByteArray &out, qsizetype sizeHint = 128)
        : m_out(out, sizeHint)
    {
        m_out.byte('{');
    }
    JsonObjectWriter(const JsonObjectWriter &) = delete;
    JsonObjectWriter &operator=(const JsonObjectWriter &) = delete;

    /** An integer member. @p key is plain ASCII that needs no escaping. */
    JsonObjectWriter &number(const char *key, qint64 value)
    {
        appendKey(key);
        m_out.number(value);
        return *this;
    }
    /** A true or false member. */
    JsonObjectWriter &boolean(const char *key, bool value)
    {
        appendKey(key);
        if (value)
            m_out.literal("true");
        else
            m_out.literal("false");
        return *this;
    }
    /** A string member. */
    JsonObjectWriter &string(const char *key, QStringView value)
    {
        appendKey(key);
        appendJsonString(m_out, value);
        return *this;
    }
    /** A string member given in UTF-8, escaped as string() escapes it. */
    JsonObjectWriter &utf8(const char *key, QByteArrayView value);
    /** A string member of plain ASCII that needs no escaping (names, times). */
    JsonObjectWriter &ascii(const char *key, QByteArrayView value)
    {
        appendKey(key);
        m_out.byte('"').bytes(value).byte('"');
        return *this;
    }
    /** A null member. */
    JsonObjectWriter &null(const char *key)
    {
        appendKey(key);
        m_out.literal("null");
        return *this;
    }
    /**
     * A number member that need not be whole, written as QJsonDocument writes a double: the
     * shortest form that reads back the same ("50", "12.5", "1e+21"); null when not finite.
     */
    JsonObjectWriter &real(const char *key, double value);
    /** A string member holding @p bytes as lower-case hex digits, as QByteArray::toHex() writes them. */
    JsonObjectWriter &hex(const char *key, QByteArrayView bytes)
    {
        appendKey(key);
        m_out.byte('"').hex(bytes).byte('"');
        return *this;
    }
    /** Ends the object ('}'); the array then has its real size. */
    void close()
    {
        m_out.byte('}');
        m_out.finish();
    }
    /** Ends the object and its line ("}\n"); the array then has its real size. */
    void closeLine()
    {
        m_out.literal("}\n");
        m_out.finish();
    }

private:
    void appendKey(const char *key)
    {
        const size_t length = std::strlen(key);
        char *p = m_out.room(static_cast<qsizetype>(length) + 4);
        *p = ',';
        p += m_first ? 0 : 1;
        m_first = false;
        *p++ = '"';
        std::memcpy(p, key, length);
        p += length;
        *p++ = '"';
        *p++ = ':';
        m_out.advance(p);
    }

    Appender m_out;
    bool m_first = true;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_JSON_WRITER_H
