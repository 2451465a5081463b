// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils sfm encode|decode, esc encode|decode, pgarray.
#include "process/cli.h"
#include "commands/commands.h"
#include "present/report.h"

#include <RylUtilsCore/pgarray.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <map>
#include <vector>

namespace RylUtilsTools {

int sfmEncode(const QStringList &arguments)
{
    Command command(QStringLiteral("sfm encode"), QStringLiteral("--id ID [--rtr] [HEX]"),
        QStringLiteral("Encodes an SFM message and prints the telegram as hex."));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("id"), QStringLiteral("Identifier, 0 to 32767 (or 0x0 to 0x7fff)."), QStringLiteral("ID")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rtr"), QStringLiteral("Set the remote-request flag.")));
    command.parser.addPositionalArgument(QStringLiteral("HEX"),
        QStringLiteral("Payload, up to 255 bytes as hex (spaces allowed)."), QStringLiteral("[HEX]"));
    if (const auto done = command.parse(arguments))
        return *done;
    if (!command.parser.isSet(QStringLiteral("id")))
        return usageError(command.name, QStringLiteral("--id is required"));
    if (command.parser.values(QStringLiteral("id")).size() > 1)
        return usageError(command.name, QStringLiteral("--id given more than once; a telegram has one identifier"));
    const QString idText = command.parser.value(QStringLiteral("id"));
    const std::optional<unsigned int> id = parseId(idText);
    if (!id)
        return usageError(
            command.name, QStringLiteral("--id %1 is not an identifier from 0 to 32767 (0x7fff)").arg(idText));
    QString error;
    const std::optional<QByteArray> payload = parseHex(command.joinedPositional(), &error);
    if (!payload)
        return usageError(command.name, error);
    if (payload->size() > MAXIMUM_SFM_PAYLOAD)
        return usageError(command.name,
            QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255").arg(payload->size()));
    RylUtils::SfmMessage message;
    message.setId(*id);
    message.setRtr(command.parser.isSet(QStringLiteral("rtr")));
    message.setPayload(*payload);
    Output() << spacedHex(RylUtils::byteStreamFromSfmMessage(message)) << '\n';
    return EXIT_OK;
}

int escEncode(const QStringList &arguments)
{
    Command command(QStringLiteral("esc encode"), QStringLiteral("[HEX]"),
        QStringLiteral("Encodes an ESC payload and prints the telegram as hex."));
    command.parser.addPositionalArgument(
        QStringLiteral("HEX"), QStringLiteral("Payload as hex (spaces allowed)."), QStringLiteral("[HEX]"));
    if (const auto done = command.parse(arguments))
        return *done;
    QString error;
    const std::optional<QByteArray> payload = parseHex(command.joinedPositional(), &error);
    if (!payload)
        return usageError(command.name, error);
    Output() << spacedHex(RylUtils::byteStreamFromEscMessage(*payload)) << '\n';
    return EXIT_OK;
}

namespace {

int decode(const QStringList &arguments, bool esc)
{
    Command command(esc ? QStringLiteral("esc decode") : QStringLiteral("sfm decode"), QStringLiteral("HEX"),
        esc ? QStringLiteral("Decodes one ESC telegram and prints its payload. The ESC decoder verifies "
                             "only the frame, so the payload is encoded again here: a telegram that "
                             "the encoder would not write so (a wrong check byte, a byte left unmasked) "
                             "prints its payload and fails with \"not in the encoder's form\" (exit "
                             "status 1).")
            : QStringLiteral("Decodes one SFM telegram and prints its message."));
    command.parser.addPositionalArgument(
        QStringLiteral("HEX"), QStringLiteral("The telegram, STX to ETX, as hex (spaces allowed)."));
    if (const auto done = command.parse(arguments))
        return *done;
    if (command.parser.positionalArguments().isEmpty())
        return usageError(command.name, QStringLiteral("missing the telegram (HEX)"));
    QString error;
    const std::optional<QByteArray> telegram = parseHex(command.joinedPositional(), &error);
    if (!telegram)
        return usageError(command.name, error);
    if (esc) {
        const EscResult result = decodeEsc(*telegram);
        if (telegram->size() < 2) {
            printError(QStringLiteral("ERROR: a telegram holds at least STX and ETX, this one %1 byte(s). The "
                                      "ESC decoder answers fewer than 2 bytes with the payload \"ERROR\" "
                                      "(45 52 52 4f 52) instead of an error; it is no payload of this input.")
                           .arg(telegram->size()));
            return EXIT_DECODE_FAILED;
        }
        if (!result.error.isEmpty()) {
            printError(result.error);
            return EXIT_DECODE_FAILED;
        }
        QByteArray line;
        describePayload(line, result.payload);
        Output() << line << '\n';
        if (!result.check.isEmpty()) {
            printError(QStringLiteral("%1: the decoder accepts the frame, but the encoder writes this payload as %2")
                           .arg(result.check,
                               QString::fromLatin1(spacedHex(RylUtils::byteStreamFromEscMessage(result.payload)))));
            return EXIT_DECODE_FAILED;
        }
        return EXIT_OK;
    }
    try {
        const RylUtils::SfmMessage message = RylUtils::byteStreamToSfmMessage(*telegram);
        QByteArray line;
        describeMessage(line, message);
        Output() << line << '\n';
        return EXIT_OK;
    } catch (const RylUtils::ConversionError &conversionError) {
        printError(QString::fromUtf8(conversionError.what()));
        return EXIT_DECODE_FAILED;
    }
}

template<typename Array>
QString rewritten(const QString &literal, qsizetype *kept)
{
    const Array array = Array::fromPgString(literal);
    *kept = static_cast<qsizetype>(array().size());
    return array.toPgString();
}

// What the reader sees of a literal: the text between the first "{" and the last "}" (the
// whole text without braces, the text before the last "}" without a "{"), or nullopt when
// there is none.
std::optional<QStringView> literalBody(QStringView text)
{
    const qsizetype first = text.indexOf(u'{');
    const qsizetype last = text.lastIndexOf(u'}');
    if (first < 0 && last < 0)
        return text;
    if (first < 0)
        return text.left(last);
    if (last < first)
        return std::nullopt;
    return text.mid(first + 1, last - first - 1);
}

// The pieces the reader looks at: elements between commas for a sequence, "{...}" rows for a map.
qsizetype countPieces(QStringView body, bool map)
{
    if (!map)
        return body.isEmpty() ? 0 : body.count(u',') + 1;
    qsizetype rows = 0;
    for (qsizetype i = body.indexOf(u'{'); i >= 0; i = body.indexOf(u'{', i + 1)) {
        ++rows;
        i = body.indexOf(u'}', i + 1);
        if (i < 0)
            break;
    }
    return rows;
}

} // namespace

int sfmDecode(const QStringList &arguments)
{
    return decode(arguments, false);
}

int escDecode(const QStringList &arguments)
{
    return decode(arguments, true);
}

int pgarray(const QStringList &arguments)
{
    Command command(QStringLiteral("pgarray"), QStringLiteral("[--long] [--map] LITERAL"),
        QStringLiteral("Reads a PostgreSQL array literal as the library's lenient reader does and "
                       "prints what it kept, written back as a literal. Whatever the reader "
                       "dropped is missing from the result; standard error says how many elements "
                       "(or {key,value} rows) that were. Always succeeds."));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("long"), QStringLiteral("64-bit elements (int8[]) instead of 32-bit (int4[]).")));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("map"), QStringLiteral("A two-dimensional literal of {key,value} rows, read as a map.")));
    command.parser.addPositionalArgument(
        QStringLiteral("LITERAL"), QStringLiteral("The literal, e.g. '{1,NULL,3}' (quote it for the shell)."));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList literals = command.parser.positionalArguments();
    if (literals.isEmpty())
        return usageError(command.name, QStringLiteral("missing the LITERAL"));
    if (literals.size() > 1)
        return usageError(command.name,
            QStringLiteral("expected one LITERAL, got %1 arguments; quote a literal that holds "
                           "spaces")
                .arg(literals.size()));
    const QString &literal = literals.first();
    const bool wide = command.parser.isSet(QStringLiteral("long"));
    const bool map = command.parser.isSet(QStringLiteral("map"));
    QString result;
    qsizetype kept = 0;
    if (map)
        result = wide ? rewritten<RylUtils::PgArray<long, std::map<long, long>>>(literal, &kept)
                      : rewritten<RylUtils::PgArray<int, std::map<int, int>>>(literal, &kept);
    else
        result = wide ? rewritten<RylUtils::PgArray<long, std::vector<long>>>(literal, &kept)
                      : rewritten<RylUtils::PgArray<int, std::vector<int>>>(literal, &kept);
    Output() << result << '\n';
    // What was dropped goes to standard error, so that standard output stays a literal.
    const std::optional<QStringView> body = literalBody(literal);
    if (!body) {
        printError(QStringLiteral("the reader found no array: a \"{\" without a \"}\" after it; nothing kept"));
        return EXIT_OK;
    }
    const qsizetype pieces = countPieces(*body, map);
    if (pieces > kept)
        printError(QStringLiteral("the reader dropped %1 of %2 %3 and kept %4")
                       .arg(pieces - kept)
                       .arg(pieces)
                       .arg(map ? (pieces == 1 ? QStringLiteral("row") : QStringLiteral("rows"))
                                : (pieces == 1 ? QStringLiteral("element") : QStringLiteral("elements")))
                       .arg(kept));
    return EXIT_OK;
}

} // namespace RylUtilsTools
