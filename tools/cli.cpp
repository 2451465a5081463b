// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "cli.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <charconv>
#include <cstdio>

namespace RylUtilsTools {

bool Output::flush()
{
    if (!m_buffer.isEmpty())
        std::fwrite(m_buffer.constData(), 1, static_cast<size_t>(m_buffer.size()), stdout);
    m_buffer.clear();
    std::fflush(stdout);
    return !m_failed;
}

void printError(const QString &text)
{
    const QByteArray line = QStringLiteral("rylutils: %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

int usageError(const QString &command, const QString &text)
{
    printError(text);
    printError(command.isEmpty() ? QStringLiteral("run 'rylutils --help' for usage")
                                 : QStringLiteral("run 'rylutils %1 --help' for usage").arg(command));
    return EXIT_USAGE;
}

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";
}

void appendHex(QByteArray &out, QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const qsizetype start = out.size();
    out.resize(start + bytes.size() * 3 - 1);
    char *p = out.data() + start;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            *p++ = ' ';
        *p++ = HEX_DIGITS[byte >> 4];
        *p++ = HEX_DIGITS[byte & 0xF];
    }
}

QByteArray spacedHex(QByteArrayView bytes)
{
    QByteArray out;
    appendHex(out, bytes);
    return out;
}

void appendPlainHex(QByteArray &out, QByteArrayView bytes)
{
    const qsizetype start = out.size();
    out.resize(start + bytes.size() * 2);
    char *p = out.data() + start;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        *p++ = HEX_DIGITS[byte >> 4];
        *p++ = HEX_DIGITS[byte & 0xF];
    }
}

void appendNumber(QByteArray &out, qint64 value, int base)
{
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(digits, result.ptr - digits);
}

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

std::optional<QByteArray> parseHex(const QString &text, QString *error)
{
    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            if (high >= 0) {
                *error = QStringLiteral("malformed hex: a lone digit before position %1 (write a byte as two "
                                        "digits, e.g. 0f)")
                             .arg(i + 1);
                return std::nullopt;
            }
            continue;
        }
        const int digit = hexDigit(c);
        if (digit < 0) {
            *error = QStringLiteral("malformed hex: '%1' at position %2 is not a hex digit").arg(c).arg(i + 1);
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.append(static_cast<char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        *error = QStringLiteral("malformed hex: a lone digit at the end (write a byte as two digits, e.g. 0f)");
        return std::nullopt;
    }
    return bytes;
}

std::optional<unsigned int> parseId(const QString &text)
{
    bool ok = false;
    unsigned int id = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        id = text.mid(2).toUInt(&ok, 16);
    else if (!text.isEmpty() && text.at(0).isDigit())
        id = text.toUInt(&ok, 10);
    if (!ok || id > MAXIMUM_ID || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char(' ')))
        return std::nullopt;
    return id;
}

Command::Command(QString commandName, QString commandSyntax, const QString &description)
    : name(std::move(commandName))
    , syntax(std::move(commandSyntax))
{
    parser.setApplicationDescription(description);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(
        QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
}

std::optional<int> Command::parse(const QStringList &arguments)
{
    if (!parser.parse(QStringList {QStringLiteral("rylutils")} + arguments))
        return usageError(name, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        QString help = parser.helpText();
        help.replace(0, help.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: rylutils %1 %2").arg(name, syntax));
        std::fputs(help.toUtf8().constData(), stdout);
        return EXIT_OK;
    }
    return std::nullopt;
}

void addMaximumFrameOption(Command &command)
{
    command.parser.addOption(QCommandLineOption(QStringLiteral("max-frame"),
        QStringLiteral("Longest frame in bytes, STX and ETX included (default %1).")
            .arg(RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE),
        QStringLiteral("BYTES")));
}

std::optional<qsizetype> maximumFrameOption(const Command &command)
{
    if (!command.parser.isSet(QStringLiteral("max-frame")))
        return RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    bool ok = false;
    const QString text = command.parser.value(QStringLiteral("max-frame"));
    const qsizetype size = text.toLongLong(&ok, 10);
    if (!ok || size < 2 || size > (1 << 24)) {
        usageError(command.name, QStringLiteral("--max-frame %1 is not a size from 2 to 16777216 bytes").arg(text));
        return std::nullopt;
    }
    return size;
}

} // namespace RylUtilsTools
