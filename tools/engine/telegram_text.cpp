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
    bool ok = idText.size() >= 1 && idText.size() <= 8 && std::all_of(idText.begin(), idText.end(), isHexDigit);
    const uint id = ok ? idText.toUInt(&ok, 16) : 0;
    if (!ok || id > MAXIMUM_ID)
        return bad(QStringLiteral("the identifier '%1' is not hex from 0 to 7fff").arg(idText));
    TelegramLine line;
    line.message.setId(id);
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
