// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "json_writer.h"

#include <charconv>

namespace RylUtilsTools {

namespace {

// Builds JSON text straight into the caller's byte array, with no document tree in between. Each
// member call first lets appendKey() write the separating comma and the key, then appends its
// value and returns the writer for chaining. Strings are converted from UTF-16 to UTF-8 in one
// pass, with escapes where JSON or a lone surrogate needs them. The closing brace comes only from
// close(), so call it once, after the last member.
constexpr char HEX[] = "0123456789abcdef";

void appendEscapedUnit(QByteArray &out, char16_t unit)
{
    const char escape[]
        = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(escape, sizeof escape);
}

} // namespace

void appendJsonString(QByteArray &out, QStringView text)
{
    out.append('"');
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (u >= 0x20 && u < 0x80) {
            if (u == u'"' || u == u'\\')
                out.append('\\');
            out.append(static_cast<char>(u));
        } else if (u < 0x20) {
            switch (u) {
            case u'\b': out.append("\\b"); break;
            case u'\f': out.append("\\f"); break;
            case u'\n': out.append("\\n"); break;
            case u'\r': out.append("\\r"); break;
            case u'\t': out.append("\\t"); break;
            default: appendEscapedUnit(out, u); break;
            }
        } else if (u < 0x800) {
            out.append(static_cast<char>(0xC0 | (u >> 6)));
            out.append(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            // A valid pair is one code point in four bytes: D83D DE00 is U+1F600, written F0 9F 98
            // 80. The extra increment keeps the low half from being read again as a lone
            // surrogate.
            const char32_t c = QChar::surrogateToUcs4(u, text[i + 1].unicode());
            ++i;
            out.append(static_cast<char>(0xF0 | (c >> 18)));
            out.append(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.append(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (QChar::isSurrogate(u)) {
            appendEscapedUnit(out, u); // a lone surrogate, as QJsonDocument writes it
        } else {
            out.append(static_cast<char>(0xE0 | (u >> 12)));
            out.append(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    out.append('"');
}

void JsonObjectWriter::appendKey(const char *key)
{
    if (!m_first)
        m_out.append(',');
    m_first = false;
    m_out.append('"');
    m_out.append(key);
    m_out.append("\":", 2);
}

JsonObjectWriter &JsonObjectWriter::number(const char *key, qint64 value)
{
    appendKey(key);
    char digits[24];
    // The longest qint64 takes 20 characters with its sign, so 24 always suffice. No terminator is
    // written; the length comes from the end pointer.
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
    m_out.append(digits, result.ptr - digits);
    return *this;
}

JsonObjectWriter &JsonObjectWriter::boolean(const char *key, bool value)
{
    appendKey(key);
    m_out.append(value ? QByteArrayView("true") : QByteArrayView("false"));
    return *this;
}

JsonObjectWriter &JsonObjectWriter::string(const char *key, QStringView value)
{
    appendKey(key);
    appendJsonString(m_out, value);
    return *this;
}

JsonObjectWriter &JsonObjectWriter::ascii(const char *key, QByteArrayView value)
{
    appendKey(key);
    m_out.append('"');
    // Copied unchecked: a quote or backslash in the value would break the JSON.
    m_out.append(value);
    m_out.append('"');
    return *this;
}

JsonObjectWriter &JsonObjectWriter::hex(const char *key, QByteArrayView bytes)
{
    appendKey(key);
    m_out.append('"');
    const qsizetype start = m_out.size();
    m_out.resize(start + bytes.size() * 2);
    // Taken after the resize, which may move the buffer.
    char *p = m_out.data() + start;
    for (const char c : bytes) {
        // Unsigned, since a negative char would shift to a negative index into HEX. Byte 0xA7
        // gives "a7".
        const auto byte = static_cast<unsigned char>(c);
        *p++ = HEX[byte >> 4];
        *p++ = HEX[byte & 0xF];
    }
    m_out.append('"');
    return *this;
}

} // namespace RylUtilsTools
