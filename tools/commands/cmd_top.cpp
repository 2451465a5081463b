// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils top: a full-screen table of the identifiers on a serial line (or in a raw capture or a
// recording, replayed at its own pace): the options, then the source in a reading thread of its
// own (engine/top_sources.h), which feeds a TopTable, and the screen (present/top_screen.h),
// which reads the keys and redraws ten times a second, so that a terminal slow to take the
// screen never holds up the line.
#include "commands/commands.h"
#include "engine/recording_input.h"
#include "engine/top_sources.h"
#include "present/top_screen.h"
#include "process/cli.h"
#include "process/live_support.h"

#include <RylUtilsCore/pcapng.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <unistd.h>

namespace RylUtilsTools {

// Turns the command line into a TopSettings and chooses between three sources: a tap of two lines,
// a regular file, or a single line. Options that don't fit the chosen source are refused with a
// usage error, so none is silently ignored. Only when the settings are complete and both standard
// streams are terminals does the reading start. The reading thread and the screen then meet in one
// TopShared, and the screen's result becomes the exit status.
int top(const QStringList &arguments)
{
    Command command(QStringLiteral("top"),
        QStringLiteral("DEVICE|FILE [options] | A B [options] | --pty LINK DEVICE [options]"),
        QStringLiteral("A full-screen table of the SFM identifiers on a serial line, live: one row per "
                       "identifier with its count, rate (telegrams per second over the last 5 s), the "
                       "time since its last telegram, its errors (rejected telegrams whose header names "
                       "it) and its last payload, the bytes that changed highlighted.\n"
                       "Keys: q quits, space pauses the screen (the reading goes on), c clears, s changes "
                       "the sort (identifier, count, rate, recent), h the highlighting (bytes changed since "
                       "the last telegram, within the last 2 s, none), arrows and PgUp/PgDn scroll.\n"
                       "DEVICE is as for monitor: a serial device or tcp://HOST:PORT. A regular FILE is "
                       "a pcapng recording (as --record of monitor, send, simulate and tap writes it) or a "
                       "raw capture. A recording is replayed at its own pace: each packet is "
                       "shown when its recorded time comes, counted from the first packet's (--speed F: F "
                       "times as fast), rates and times since the last telegram are on the recorded "
                       "times, and each direction of each line is a direction of its own in the DIR "
                       "column (out, in). The status line says \"replaying FILE\", then \"end of FILE\"; "
                       "the table stays until q. A raw capture is read at once: it has no times, so rate "
                       "and time since the last telegram are not shown.\n"
                       "With two lines A B (a host and its device), or --pty LINK DEVICE, top is a tap as "
                       "rylutils tap is: every byte read from one side goes on to the other at once, unchanged, "
                       "and each direction is a direction of its own in the DIR column (A>B, B>A, or the "
                       "names of --names). --a-serial, --b-serial, --pty and --reconnect are as for tap.\n"
                       "Standard output and input must be a terminal (use monitor --stats for a pipe).\n"
                       "A damaged recording (cut off, a bad block) is replayed up to its last whole packet; "
                       "the status line then names the damage and its offset, and so does standard error "
                       "after q.\n"
                       "Exit status: 0 quit, 2 bad usage, no terminal, the device or file cannot be "
                       "opened, or a recording that cannot be read to its end, 3 the device (of a tap: a "
                       "side) was lost (after q)."));
    // Each option asked about further down has to be registered first: QCommandLineParser::isSet()
    // prints a warning and answers false for a name it doesn't know.
    addSerialOptions(command.parser);
    addTapLinkOptions(command.parser);
    addMaximumFrameOption(command);
    command.parser.addOption(QCommandLineOption(QStringLiteral("reconnect"),
        QStringLiteral("When the device (of a tap: a side) goes away, wait for it and read on.")));
    // The parser gets no default value here, the 1 stands only in the help text. Without --speed,
    // settings.speed keeps the value that TopSettings starts with.
    command.parser.addOption(QCommandLineOption(QStringLiteral("speed"),
        QStringLiteral("Replay a recording F times as fast (0.5: half as fast; default 1)."), QStringLiteral("F")));
    command.parser.addPositionalArgument(QStringLiteral("DEVICE|FILE"),
        QStringLiteral("The serial device, tcp://HOST:PORT, a recording (pcapng) or a raw capture; of a tap, "
                       "A: the host's line."));
    // The brackets only shape the help text. QCommandLineParser doesn't enforce the number of
    // positional arguments, so the count is checked by hand below.
    command.parser.addPositionalArgument(
        QStringLiteral("B"), QStringLiteral("Of a tap: the device's line."), QStringLiteral("[B]"));
    // A value here means that the run is already over, and it is the exit status to return.
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList positional = command.parser.positionalArguments();
    TopSettings settings;
    QString error;
    // Two names make a tap, and so does --pty with a single DEVICE, because LINK is the option's
    // own value. "top A B" and "top --pty LINK DEVICE" both set this; "top DEVICE" doesn't.
    settings.tap = positional.size() == 2 || command.parser.isSet(QStringLiteral("pty"));
    // Must come before positional.first() below, which is not allowed on an empty list.
    if (positional.isEmpty())
        return usageError(command.name, QStringLiteral("missing the DEVICE or FILE"));
    if (positional.size() > 2)
        return usageError(command.name,
            QStringLiteral("top reads one DEVICE or FILE, or taps between two lines A B, not %1 of them")
                .arg(positional.size()));
    if (!settings.tap) {
        // --pty is missing from this list because setting it already makes the run a tap, so it
        // can't be set here.
        for (const char *option : {"a-serial", "b-serial", "names"}) {
            if (command.parser.isSet(QLatin1String(option)))
                return usageError(command.name,
                    QStringLiteral("--%1 is for a tap: top A B, or top --pty LINK DEVICE").arg(QLatin1String(option)));
        }
    }
    // In a tap this is only the first of the names; tapLinkSettings() takes its own from the
    // command.
    const QString name = positional.first();
    if (name == QLatin1String("-"))
        return usageError(command.name, QStringLiteral("top reads its keys from standard input; give a FILE"));

    const std::optional<qsizetype> maximumFrameSize = maximumFrameOption(command);
    if (!maximumFrameSize)
        return EXIT_USAGE;
    settings.maximumFrameSize = *maximumFrameSize;
    settings.reconnect = command.parser.isSet(QStringLiteral("reconnect"));
    // A directory is not a regular file, so without this check it would be taken for a serial line
    // further down.
    if (!settings.tap) {
        const QString directory = directoryError(name);
        if (!directory.isEmpty()) {
            printError(directory);
            return EXIT_USAGE;
        }
    }
    const bool file = !settings.tap && !RylUtils::SerialLineName(name).isTcp() && QFileInfo(name).isFile();
    // The value is parsed before the source is considered, so a malformed F is reported as such
    // even where --speed doesn't apply at all. Each branch below then decides whether the option
    // is allowed.
    if (command.parser.isSet(QStringLiteral("speed"))) {
        const auto speed = parseSpeed(command.parser.value(QStringLiteral("speed")), &error);
        if (!speed)
            return usageError(command.name, error);
        settings.speed = *speed;
    }
    if (settings.tap) {
        if (command.parser.isSet(QStringLiteral("speed")))
            return usageError(command.name, QStringLiteral("--speed is for a recording; a tap is live"));
        if (!tapLinkSettings(command, &settings.tapLink, &error))
            return usageError(command.name, error);
    } else if (file) {
        settings.file = name;
        QFile head(name);
        if (!openInputFile(head, &error)) {
            printError(error);
            return EXIT_USAGE;
        }
        // The type is decided by the first four bytes, not by the file's extension. The file is
        // closed again afterwards; only its name and this flag go on in the settings.
        settings.recording = RylUtils::PcapngReader::isPcapng(head.peek(4));
        head.close();
        const QString what = settings.recording ? QStringLiteral("a recording") : QStringLiteral("a raw capture");
        // --max-frame is not refused, since it applies to files too. For example, "top x.bin
        // --baud 9600" on a raw capture ends with "--baud is for a line; x.bin is a file, a raw
        // capture".
        for (const char *option : {"baud", "data-bits", "parity", "stop-bits", "flow", "reconnect"}) {
            // The three-argument arg() fills all places in one pass, so a "%1" inside a file name
            // is left as it is.
            if (command.parser.isSet(QLatin1String(option)))
                return usageError(command.name,
                    QStringLiteral("--%1 is for a line; %2 is a file, %3").arg(QLatin1String(option), name, what));
        }
        if (!settings.recording && command.parser.isSet(QStringLiteral("speed")))
            return usageError(command.name,
                QStringLiteral("--speed is for a recording; %1 is a raw capture, which has no times").arg(name));
    } else {
        if (command.parser.isSet(QStringLiteral("speed")))
            return usageError(command.name, QStringLiteral("--speed is for a recording; %1 is a line").arg(name));
        const auto line = lineSettings(name, command.parser, &error);
        if (!line)
            return usageError(command.name, error);
        settings.line = *line;
    }
    // Checked after the options, so that a usage error is reported even when the output is a pipe,
    // and before the reading starts. isatty() returns 1 only for a terminal.
    if (::isatty(STDOUT_FILENO) != 1) {
        printError(QStringLiteral("top needs a terminal on standard output; use monitor --stats for a pipe"));
        return EXIT_USAGE;
    }
    if (::isatty(STDIN_FILENO) != 1) {
        printError(QStringLiteral("top reads its keys from a terminal on standard input"));
        return EXIT_USAGE;
    }

    // Locals are destroyed in reverse order. The shared state must stay declared before the
    // reading thread, whose source refers to it, so that it is still there while the thread object
    // is destroyed.
    TopShared shared;
    TopReadingThread reading;
    // The factory holds shared and settings by reference, so both must live as long as the
    // reading; they do, since this function returns only after the screen has ended. The file flag
    // is copied.
    const bool opened = reading.start(
        [&shared, &settings, file] { return makeTopSource(shared, settings, file); },
        &error);
    // A source that can't be opened ends the command here, before the screen is started, so the
    // message goes to an ordinary terminal.
    if (!opened) {
        printError(error);
        return EXIT_USAGE;
    }
    // The status is computed before the locals are destroyed, so the reading thread object still
    // exists for as long as the screen runs.
    return runTopScreen(shared);
}

} // namespace RylUtilsTools
