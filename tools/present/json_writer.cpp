// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "present/json_writer.h"

#include <QtCore/QLocale>
#include <QtCore/QString>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace RylUtilsTools {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Every byte as two hex digits and a space, 4 bytes apart, so that one 4-byte copy writes a byte.
struct HexTable
{
    char pairs[256][4];
    constexpr HexTable()
        : pairs()
    {
        for (int byte = 0; byte < 256; ++byte) {
            pairs[byte][0] = HEX[byte >> 4];
            pairs[byte][1] = HEX[byte & 0xF];
            pairs[byte][2] = ' ';
            pairs[byte][3] = ' ';
        }
    }
};
constexpr HexTable HEX_TABLE;

// "00" to "99", for writing two decimal digits at a time.
struct DigitPairs
{
    char pairs[200];
    constexpr DigitPairs()
        : pairs()
    {
        for (int i = 0; i < 100; ++i) {
            pairs[2 * i] = static_cast<char>('0' + i / 10);
            pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs DIGIT_PAIRS;

// Writes @p value in decimal so that it ends just before @p end; returns where it starts.
char *digitsBefore(char *end, quint64 value) noexcept
{
    while (value >= 100) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS.pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS.pairs + 2 * value, 2);
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

constexpr qsizetype MOST_DIGITS = 20; // of a quint64 in decimal

void appendEscapedUnit(Appender &out, char16_t unit)
{
    const char escape[]
        = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.bytes(QByteArrayView(escape, sizeof escape));
}

} // namespace

void Appender::grow(qsizetype n)
{
    const qsizetype used = m_p - m_begin;
    m_out.resize(used + n);
    m_begin = m_out.data();
    m_p = m_begin + used;
    m_limit = m_begin + m_out.size();
}

Appender &Appender::fill(qsizetype count, char c)
{
    if (count > 0) {
        char *p = room(count);
        std::memset(p, c, static_cast<size_t>(count));
        m_p = p + count;
    }
    return *this;
}

Appender &Appender::number(qint64 value, int base)
{
    if (base != 10 || value < 0) {
        char *p = room(65); // the most digits: 64 in base 2, and a sign
        m_p = std::to_chars(p, p + 65, value, base).ptr;
        return *this;
    }
    // The digits are written into a scratch buffer and copied in one piece of a fixed size,
    // which the room covers: a few stores instead of a call.
    char digits[2 * MOST_DIGITS];
    char *end = digits + MOST_DIGITS;
    const char *start = digitsBefore(end, static_cast<quint64>(value));
    char *p = room(MOST_DIGITS);
    std::memcpy(p, start, MOST_DIGITS);
    m_p = p + (end - start);
    return *this;
}

Appender &Appender::rightAligned(qint64 value, qsizetype width)
{
    constexpr qsizetype MOST_PADDING = 16;
    if (value < 0 || width > MOST_PADDING) {
        char digits[24];
        const qsizetype length = std::to_chars(digits, digits + sizeof digits, value).ptr - digits;
        fill(width - length, ' ');
        return bytes(QByteArrayView(digits, length));
    }
    char digits[2 * MOST_DIGITS];
    char *end = digits + MOST_DIGITS;
    const char *start = digitsBefore(end, static_cast<quint64>(value));
    const qsizetype length = end - start;
    const qsizetype total = std::max(width, length);
    char *p = room(MOST_PADDING + MOST_DIGITS);
    std::memset(p, ' ', MOST_PADDING); // the padding, and more
    std::memcpy(p + total - length, start, MOST_DIGITS);
    m_p = p + total;
    return *this;
}

Appender &Appender::hex(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    char *p = room(2 * n + 2);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (qsizetype i = 0; i < n; ++i, p += 2)
        std::memcpy(p, HEX_TABLE.pairs[data[i]], 2);
    m_p = p;
    return *this;
}

Appender &Appender::spacedHex(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    if (n == 0)
        return *this;
    char *p = room(3 * n + 1); // each byte writes 4, the next one starts 3 further
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (qsizetype i = 0; i < n; ++i, p += 3)
        std::memcpy(p, HEX_TABLE.pairs[data[i]], 4);
    m_p = p - 1; // no space after the last pair
    return *this;
}

void appendJsonString(QByteArray &out, QStringView text)
{
    Appender appender(out, text.size() + 2);
    appendJsonString(appender, text);
}

void appendJsonString(Appender &out, QStringView text)
{
    const qsizetype n = text.size();
    // Plain ASCII, the common case, is copied as it is: 1 byte for each unit. The room covers
    // it all; anything else makes room as it goes.
    char *p = out.room(n + 2);
    *p++ = '"';
    qsizetype i = 0;
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u < 0x20 || u >= 0x80 || u == u'"' || u == u'\\')
            break;
        *p++ = static_cast<char>(u);
    }
    out.advance(p);
    for (; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u >= 0x20 && u < 0x80) {
            if (u == u'"' || u == u'\\')
                out.byte('\\');
            out.byte(static_cast<char>(u));
        } else if (u < 0x20) {
            switch (u) {
            case u'\b': out.literal("\\b"); break;
            case u'\f': out.literal("\\f"); break;
            case u'\n': out.literal("\\n"); break;
            case u'\r': out.literal("\\r"); break;
            case u'\t': out.literal("\\t"); break;
            default: appendEscapedUnit(out, u); break;
            }
        } else if (u < 0x800) {
            out.byte(static_cast<char>(0xC0 | (u >> 6)));
            out.byte(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            const char32_t c = QChar::surrogateToUcs4(u, text[i + 1].unicode());
            ++i;
            out.byte(static_cast<char>(0xF0 | (c >> 18)));
            out.byte(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.byte(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.byte(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (QChar::isSurrogate(u)) {
            appendEscapedUnit(out, u); // a lone surrogate, as QJsonDocument writes it
        } else {
            out.byte(static_cast<char>(0xE0 | (u >> 12)));
            out.byte(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.byte(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    out.byte('"');
}

JsonObjectWriter &JsonObjectWriter::utf8(const char *key, QByteArrayView value)
{
    appendKey(key);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            appendJsonString(m_out, QString::fromUtf8(value));
            return *this;
        }
    }
    m_out.byte('"').bytes(value).byte('"'); // plain ASCII, as the codec's texts are
    return *this;
}

JsonObjectWriter &JsonObjectWriter::real(const char *key, double value)
{
    appendKey(key);
    if (std::isfinite(value))
        m_out.bytes(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
    else
        m_out.literal("null");
    return *this;
}

} // namespace RylUtilsTools
