// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "cli.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace RylUtilsTools {

namespace {
bool g_writeFailed = false;
}

bool Output::flush()
{
    const char *data = m_buffer.constData();
    qsizetype left = m_failed ? 0 : m_buffer.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            m_failed = true;
            if (!g_writeFailed)
                printError(QStringLiteral("cannot write to %1: %2")
                               .arg(m_fd == STDOUT_FILENO ? QStringLiteral("standard output")
                                                          : QStringLiteral("descriptor %1").arg(m_fd),
                                   QString::fromLocal8Bit(std::strerror(error))));
            g_writeFailed = true;
            break;
        }
        data += written;
        left -= written;
    }
    m_buffer.resize(0); // keeps the capacity for the next lines
    return !m_failed;
}

bool Output::writeFailed() noexcept
{
    return g_writeFailed;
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

std::optional<unsigned int> parseId(QStringView text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text = text.mid(2);
    }
    if (text.isEmpty())
        return std::nullopt;
    unsigned int id = 0;
    for (const QChar c : text) {
        const int digit = hexDigit(c);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        id = id * static_cast<unsigned int>(base) + static_cast<unsigned int>(digit);
        if (id > MAXIMUM_ID)
            return std::nullopt;
    }
    return id;
}

std::optional<IdFilter> parseIdFilter(QStringView text)
{
    const qsizetype colon = text.indexOf(u':');
    IdFilter filter;
    const std::optional<unsigned int> id = parseId(colon < 0 ? text : text.left(colon));
    if (!id)
        return std::nullopt;
    filter.id = *id;
    if (colon >= 0) {
        const std::optional<unsigned int> mask = parseId(text.mid(colon + 1));
        if (!mask)
            return std::nullopt;
        filter.mask = *mask;
    }
    return filter;
}

bool passes(const QList<IdFilter> &filters, unsigned int identifier) noexcept
{
    if (filters.isEmpty())
        return true;
    for (const IdFilter &filter : filters) {
        if (filter.matches(identifier))
            return true;
    }
    return false;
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
        Output() << help;
        return EXIT_OK;
    }
    return std::nullopt;
}

void addIdFilterOption(Command &command)
{
    command.parser.addOption(QCommandLineOption(QStringLiteral("id"),
        QStringLiteral("Show only telegrams whose identifier passes this filter: (identifier & MASK) == "
                       "(ID & MASK). Repeat it to pass any of several. ID and MASK are 0 to 32767, or 0x0 "
                       "to 0x7fff; MASK defaults to 0x7fff."),
        QStringLiteral("ID[:MASK]")));
}

std::optional<QList<IdFilter>> idFilterOption(const Command &command)
{
    QList<IdFilter> filters;
    for (const QString &text : command.parser.values(QStringLiteral("id"))) {
        const std::optional<IdFilter> filter = parseIdFilter(text);
        if (!filter) {
            usageError(command.name,
                QStringLiteral("--id %1 is not a filter ID[:MASK] of identifiers from 0 to 32767 (0x7fff)").arg(text));
            return std::nullopt;
        }
        filters.append(*filter);
    }
    return filters;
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
