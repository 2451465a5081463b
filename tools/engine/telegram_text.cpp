// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "engine/telegram_text.h"

#include "process/cli.h"

#include <algorithm>

namespace RylUtilsTools {

namespace {

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// The identifier of ID#DATA: 1 to 8 hex digits, at most 7fff.
std::optional<unsigned int> parseTextId(QStringView text)
{
    bool ok = text.size() >= 1 && text.size() <= 8 && std::all_of(text.begin(), text.end(), isHexDigit);
    const uint id = ok ? text.toUInt(&ok, 16) : 0;
    if (!ok || id > MAXIMUM_ID)
        return std::nullopt;
    return id;
}

TelegramLine bad(QString error)
{
    TelegramLine line;
    line.kind = TelegramLine::Bad;
    line.error = std::move(error);
    return line;
}

TelegramLine parseEscLine(QStringView trimmed)
{
    TelegramLine line;
    if (trimmed == u"''") {
        line.kind = TelegramLine::Telegram;
        return line;
    }
    if (trimmed.contains(u'#'))
        return bad(QStringLiteral("ID#DATA is an SFM telegram; with --esc a line is a payload in hex"));
    const std::optional<QByteArray> payload = parseHex(trimmed.toString(), &line.error);
    if (!payload)
        return bad(line.error);
    line.kind = TelegramLine::Telegram;
    line.payload = *payload;
    return line;
}

TelegramLine parseSfmLine(QStringView trimmed)
{
    const qsizetype hash = trimmed.indexOf(u'#');
    if (hash < 0)
        return bad(QStringLiteral("not ID#DATA (such as 123#1122, 123#R for a remote request, 123# for no payload)"));
    const QStringView idText = trimmed.left(hash);
    const std::optional<unsigned int> id = parseTextId(idText);
    if (!id)
        return bad(QStringLiteral("the identifier '%1' is not hex from 0 to 7fff").arg(idText));
    TelegramLine line;
    line.message.setId(*id);
    const QStringView data = trimmed.mid(hash + 1);
    if (data.startsWith(u'R')) {
        if (data.size() > 1)
            return bad(QStringLiteral("nothing may follow R (a remote request, sent without payload)"));
        line.message.setRtr(true);
    } else {
        QString hex = data.toString();
        hex.replace(QLatin1Char('.'), QLatin1Char(' '));
        const std::optional<QByteArray> payload = parseHex(hex, &line.error);
        if (!payload)
            return bad(line.error);
        if (payload->size() > MAXIMUM_SFM_PAYLOAD)
            return bad(QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255")
                           .arg(payload->size()));
        line.message.setPayload(*payload);
    }
    line.kind = TelegramLine::Telegram;
    return line;
}

} // namespace

TelegramLine parseTelegramLine(QStringView text, bool esc)
{
    const QStringView trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
        return {};
    return esc ? parseEscLine(trimmed) : parseSfmLine(trimmed);
}

std::optional<HexPattern> parseHexPattern(QStringView digits, QChar *badDigit)
{
    if (badDigit)
        *badDigit = QChar();
    if (digits.size() % 2 != 0)
        return std::nullopt;
    HexPattern pattern;
    pattern.bytes.reserve(digits.size() / 2);
    pattern.anyBits.reserve(digits.size() / 2);
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        int value = 0;
        int any = 0;
        for (int n = 0; n < 2; ++n) {
            const int shift = n == 0 ? 4 : 0;
            const QChar c = digits[i + n];
            if (c == u'x' || c == u'X') {
                any |= 0xF << shift;
            } else if (isHexDigit(c)) {
                value |= QStringView(&c, 1).toInt(nullptr, 16) << shift;
            } else {
                if (badDigit)
                    *badDigit = c;
                return std::nullopt;
            }
        }
        pattern.bytes += char(value);
        pattern.anyBits += char(any);
    }
    return pattern;
}

bool TelegramPattern::matches(const RylUtils::SfmMessage &message) const
{
    if (message.id() != id)
        return false;
    if (anyPayload)
        return true;
    if (message.rtr() != rtr)
        return false;
    const QByteArray payload = message.payload();
    if (payload.size() != bytes.size())
        return false;
    for (qsizetype i = 0; i < payload.size(); ++i) {
        if (((payload[i] ^ bytes[i]) & ~anyBits[i]) != 0)
            return false;
    }
    return true;
}

std::optional<TelegramPattern> parseTelegramPattern(QStringView text, QString *error)
{
    TelegramPattern pattern;
    const qsizetype hash = text.indexOf(u'#');
    const std::optional<unsigned int> id = parseTextId(hash < 0 ? text : text.first(hash));
    if (!id) {
        *error = QStringLiteral("'%1': the identifier is not hex from 0 to 7fff").arg(text);
        return std::nullopt;
    }
    pattern.id = *id;
    if (hash < 0) {
        pattern.anyPayload = true;
        return pattern;
    }
    QString data = text.sliced(hash + 1).toString();
    if (data == QLatin1String("R")) {
        pattern.rtr = true;
        return pattern;
    }
    data.remove(QLatin1Char('.'));
    QChar badDigit;
    std::optional<HexPattern> payload
        = data.size() / 2 <= MAXIMUM_SFM_PAYLOAD ? parseHexPattern(data, &badDigit) : std::nullopt;
    if (!payload) {
        *error = badDigit.isNull()
            ? QStringLiteral("'%1' is not ID#DATA with up to 255 bytes of hex (x: any nibble), ID#R or ID").arg(text)
            : QStringLiteral("'%1': '%2' is no hex digit (x: any nibble)").arg(text, badDigit);
        return std::nullopt;
    }
    pattern.bytes = std::move(payload->bytes);
    pattern.anyBits = std::move(payload->anyBits);
    return pattern;
}

QString formatTelegramLine(const RylUtils::SfmMessage &message)
{
    QByteArray line;
    appendNumber(line, message.id(), 16);
    line += '#';
    if (message.rtr())
        line += 'R';
    else
        appendPlainHex(line, message.payload());
    return QString::fromLatin1(line);
}

QString formatEscLine(const QByteArray &payload)
{
    if (payload.isEmpty())
        return QStringLiteral("''");
    QByteArray line;
    appendPlainHex(line, payload);
    return QString::fromLatin1(line);
}

QString telegramLineError(const QString &fileName, qint64 number, QStringView text, const QString &error)
{
    return QStringLiteral("%1:%2: '%3': %4").arg(fileName).arg(number).arg(text.trimmed(), error);
}

} // namespace RylUtilsTools
