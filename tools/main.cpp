// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils: encodes and decodes serial telegrams, scans raw captures of a serial line.
//
//   rylutils sfm encode --id ID [--rtr] [HEX]     rylutils sfm decode HEX
//   rylutils esc encode [HEX]                     rylutils esc decode HEX
//   rylutils scan [FILE|-] [--esc] [--json] [--max-frame BYTES]
//   rylutils pgarray [--long] [--map] LITERAL
//   rylutils monitor DEVICE [options]             rylutils send DEVICE (--id ID [--rtr] [HEX] | --esc HEX)
//   rylutils simulate [--link PATH] [options]   rylutils replay FILE DEVICE [options]
//   rylutils generate [DEVICE|-] [options]       rylutils respond RULES [DEVICE] [options]
//   rylutils ports [--json]
//   rylutils tap A B [options]                    rylutils tap --pty LINK DEVICE [options]
//   rylutils top DEVICE|FILE [options]
//
// Exit status: 0 success, 1 a telegram failed to decode, 2 bad usage or unreadable input (or a
// device that cannot be opened), 3 a device lost mid-way.
// Results go to standard output, errors to standard error. Each command group has its own
// source file (cmd_*.cpp); cli.h holds what they share, report.h the segment reporter.
#include "process/cli.h"
#include "commands/commands.h"

#include <RylUtilsCore/rylutilscore_version.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QCoreApplication>

#include <cstdio>

namespace {

using namespace RylUtilsTools;

const char USAGE[] = "Usage: rylutils COMMAND [options] [arguments]\n"
                     "       rylutils --help | --version\n"
                     "\n"
                     "Encodes and decodes serial telegrams, scans raw captures of a serial line, and\n"
                     "monitors, writes to and simulates live serial lines.\n"
                     "\n"
                     "Commands:\n"
                     "  sfm encode --id ID [--rtr] [HEX]   encode an SFM message, print the telegram as hex\n"
                     "  sfm decode HEX                     decode an SFM telegram, print its message\n"
                     "  esc encode [HEX]                   encode an ESC payload, print the telegram as hex\n"
                     "  esc decode HEX                     decode an ESC telegram, print its payload\n"
                     "  scan [FILE|-] [options]            cut a capture into telegrams and decode them; options\n"
                     "                                     --esc, --json, --max-frame BYTES, --id ID[:MASK],\n"
                     "                                     --errors-only, --stats, --summary\n"
                     "  pgarray [--long] [--map] LITERAL   read a PostgreSQL array literal, print what was kept\n"
                     "  monitor DEVICE [options]           print the telegrams on a serial line as they arrive\n"
                     "                                     (--interval SECONDS: the line's load every SECONDS)\n"
                     "  send DEVICE --id ID [HEX]          write one SFM telegram to a serial line\n"
                     "  send DEVICE --esc HEX              write one ESC telegram ('' for an empty payload)\n"
                     "  send DEVICE --file FILE|-          write the telegrams of a file, one per line (123#1122)\n"
                     "                                     (send: --repeat N|inf, --interval MS, --listen MS)\n"
                     "  simulate [--link PATH] [options]   a pseudo-terminal carrying generated telegrams\n"
                     "  generate [DEVICE|-] [options]      write generated telegrams with labelled faults to a\n"
                     "                                     line, a pseudo-terminal (--link) or a file (--output)\n"
                     "  respond RULES [DEVICE] [options]   a device that answers requests by the rules of a file\n"
                     "  ports [--json]                     list the serial ports of this machine\n"
                     "  tap A B [options]                  pass bytes between two lines, print both directions\n"
                     "  tap --pty LINK DEVICE [options]    the same between DEVICE and a pseudo-terminal at LINK\n"
                     "  top DEVICE|FILE [options]          a full-screen live table of the identifiers on a line\n"
                     "  replay FILE DEVICE [options]       write a recording to a serial line with its timing\n"
                     "\n"
                     "Options:\n"
                     "  -h, --help         show this help; 'rylutils COMMAND --help' shows a command's options\n"
                     "  --version          print the tool's version\n"
                     "  --max-frame BYTES  (scan, monitor, send) the longest frame, STX and ETX included (default\n"
                     "                     520); raise it for ESC telegrams with long payloads\n"
                     "\n"
                     "Hex may contain spaces between bytes. Results go to standard output, errors to standard error.\n"
                     "Exit status: 0 success, 1 a telegram failed to decode, 2 bad usage, unreadable input,\n"
                     "unwritable output or a device that cannot be opened, 3 a device lost mid-way.\n";

static_assert(RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE == 520, "USAGE names the default --max-frame");

// 'rylutils sfm --help' and 'rylutils esc --help'.
const char SFM_USAGE[] = "Usage: rylutils sfm encode --id ID [--rtr] [HEX]\n"
                         "       rylutils sfm decode HEX\n"
                         "\n"
                         "SFM telegrams carry a message: a 15-bit identifier, a remote-request flag and up to 255\n"
                         "payload bytes.\n"
                         "\n"
                         "Commands:\n"
                         "  sfm encode --id ID [--rtr] [HEX]   encode a message, print the telegram as hex\n"
                         "  sfm decode HEX                     decode a telegram, print its message\n"
                         "\n"
                         "'rylutils sfm encode --help' and 'rylutils sfm decode --help' show their options.\n";

const char ESC_USAGE[] = "Usage: rylutils esc encode [HEX]\n"
                         "       rylutils esc decode HEX\n"
                         "\n"
                         "ESC telegrams carry bare payload bytes.\n"
                         "\n"
                         "Commands:\n"
                         "  esc encode [HEX]   encode a payload, print the telegram as hex\n"
                         "  esc decode HEX     decode a telegram, print its payload; a telegram that the encoder\n"
                         "                     would not write so fails with \"not in the encoder's form\"\n"
                         "\n"
                         "'rylutils esc encode --help' and 'rylutils esc decode --help' show their options.\n";

bool isHelp(const QString &argument)
{
    return argument == QLatin1String("--help") || argument == QLatin1String("-h") || argument == QLatin1String("help");
}

int run(const QStringList &arguments)
{
    const QString first = arguments.value(0);
    const QString second = arguments.value(1);
    const QStringList rest = arguments.mid(2);
    if (isHelp(first)) {
        Output() << USAGE;
        return EXIT_OK;
    }
    if (first == QLatin1String("--version")) {
        // The version of the library actually loaded, which is the tool's own.
        Output() << "rylutils " << RylUtils::versionString() << '\n';
        return EXIT_OK;
    }
    if (first == QLatin1String("sfm") || first == QLatin1String("esc")) {
        const bool esc = first == QLatin1String("esc");
        if (isHelp(second)) {
            Output() << (esc ? ESC_USAGE : SFM_USAGE);
            return EXIT_OK;
        }
        if (second == QLatin1String("encode"))
            return esc ? escEncode(rest) : sfmEncode(rest);
        if (second == QLatin1String("decode"))
            return esc ? escDecode(rest) : sfmDecode(rest);
        return usageError(QString(),
            second.isEmpty() ? QStringLiteral("'%1' needs 'encode' or 'decode'").arg(first)
                             : QStringLiteral("unknown command '%1 %2'").arg(first, second));
    }
    // The commands that take the rest of the command line as their own.
    static constexpr std::pair<const char *, int (*)(const QStringList &)> COMMANDS[] = {{"scan", scan},
        {"pgarray", pgarray}, {"monitor", monitor}, {"send", send}, {"simulate", simulate}, {"generate", generate},
        {"respond", respond}, {"ports", ports},
        {"tap", tap}, {"top", top}, {"replay", replay}};
    for (const auto &[name, command] : COMMANDS) {
        if (first == QLatin1String(name))
            return command(arguments.mid(1));
    }
    if (first.isEmpty()) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    return usageError(QString(), QStringLiteral("unknown command '%1'").arg(first));
}

} // namespace

int main(int argc, char *argv[])
{
    // Before any descriptor is opened, so that none of the program's own takes fd 0, 1 or 2.
    Output::prepareStandardStreams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rylutils"));
    const int status = run(QCoreApplication::arguments().mid(1));
    // Every result went through an Output; a failed write there makes the run a failure.
    Output::reportFailure();
    return Output::writeFailed() ? EXIT_USAGE : status;
}
