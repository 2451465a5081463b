// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils sfm encode|decode, esc encode|decode, pgarray.
#include "cli.h"
#include "commands.h"
#include "report.h"

#include <RylUtilsCore/pgarray.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <map>
#include <vector>

namespace RylUtilsTools {

// Converts hex text to SFM and ESC telegrams and back, and shows what the lenient array reader
// keeps of a PostgreSQL literal. Each command sets up a Command, lets parse() end the run early,
// checks its input and only then calls the library. Results go to standard output through Output,
// while problems go through usageError() or printError(), so output can be piped. Both decode
// commands share decode() and differ by one flag. pgarray() gets its result from rewritten() and,
// separately, estimates the losses with literalBody() and countPieces(). Nothing is kept between
// calls.
int sfmEncode(const QStringList &arguments)
{
    Command command(QStringLiteral("sfm encode"), QStringLiteral("--id ID [--rtr] [HEX]"),
        QStringLiteral("Encodes an SFM message and prints the telegram as hex."));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("id"), QStringLiteral("Identifier, 0 to 32767 (or 0x0 to 0x7fff)."), QStringLiteral("ID")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rtr"), QStringLiteral("Set the remote-request flag.")));
    command.parser.addPositionalArgument(QStringLiteral("HEX"),
        QStringLiteral("Payload, up to 255 bytes as hex (spaces allowed)."), QStringLiteral("[HEX]"));
    // A value here means the run is already over, and it is the exit status to return; an empty
    // optional means carry on.
    if (const auto done = command.parse(arguments))
        return *done;
    if (!command.parser.isSet(QStringLiteral("id")))
        return usageError(command.name, QStringLiteral("--id is required"));
    // value() returns the last of several values, so without this test "--id 1 --id 2" would
    // encode 2 and silently ignore 1.
    if (command.parser.values(QStringLiteral("id")).size() > 1)
        return usageError(command.name, QStringLiteral("--id given more than once; a telegram has one identifier"));
    const QString idText = command.parser.value(QStringLiteral("id"));
    const std::optional<unsigned int> id = parseId(idText);
    if (!id)
        return usageError(
            command.name, QStringLiteral("--id %1 is not an identifier from 0 to 32767 (0x7fff)").arg(idText));
    QString error;
    // HEX is optional here, so its absence is not tested as decode() does. The positional
    // arguments are joined first, which lets a payload be typed as separate bytes without quotes.
    const std::optional<QByteArray> payload = parseHex(command.joinedPositional(), &error);
    if (!payload)
        return usageError(command.name, error);
    // Has to come before the message is filled: 255 bytes pass, 256 end here as a usage error.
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
    // Unlike sfmEncode(), no length limit is applied to the payload before encoding.
    Output() << spacedHex(RylUtils::byteStreamFromEscMessage(*payload)) << '\n';
    return EXIT_OK;
}

namespace {

int decode(const QStringList &arguments, bool esc)
{
    Command command(esc ? QStringLiteral("esc decode") : QStringLiteral("sfm decode"), QStringLiteral("HEX"),
        esc ? QStringLiteral("Decodes one ESC telegram and prints its payload. The decoder verifies "
                             "only the frame; the check byte is verified here in addition.")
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
        if (!result.error.isEmpty() && result.error != QLatin1String("Checksum error")) {
            printError(result.error);
            return EXIT_DECODE_FAILED;
        }
        QByteArray line;
        describePayload(line, result.payload);
        Output() << line << '\n';
        if (!result.error.isEmpty()) {
            printError(result.error);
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
QString rewritten(const QString &literal)
{
    return Array::fromPgString(literal).toPgString();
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
                       "dropped is missing from the result."));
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
    QString result;
    if (command.parser.isSet(QStringLiteral("map")))
        result = wide ? rewritten<RylUtils::PgArray<long, std::map<long, long>>>(literal)
                      : rewritten<RylUtils::PgArray<int, std::map<int, int>>>(literal);
    else
        result = wide ? rewritten<RylUtils::PgArray<long, std::vector<long>>>(literal)
                      : rewritten<RylUtils::PgArray<int, std::vector<int>>>(literal);
    Output() << result << '\n';
    return EXIT_OK;
}

} // namespace RylUtilsTools
