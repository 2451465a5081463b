// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils monitor: a live serial line (or a serial device server over TCP), opened by
// RylUtils::SerialLine, read through TelegramChannel and printed as scan prints a capture, with
// the receive time: options, then the line's reader (commands/live_line.h), then its summary.
#include "commands/commands.h"
#include "commands/live_line.h"
#include "process/options.h"

namespace RylUtilsTools {

int monitor(const QStringList &arguments)
{
    Command command(QStringLiteral("monitor"), QStringLiteral("DEVICE [options]"),
        QStringLiteral("Reads a serial line and prints each telegram, rejected telegram and discarded "
                       "range as soon as its last byte has arrived: scan's lines with the receive "
                       "time in front. Stops on Ctrl-C (SIGINT), SIGTERM, --duration, --count, --idle "
                       "or a lost device, and always prints the summary.\n"
                       "DEVICE is a serial device (/dev/ttyUSB0, ttyUSB0, or any path) or "
                       "tcp://HOST:PORT, a serial device server that passes the line's bytes over raw "
                       "TCP; the serial options are refused there.\n"
                       "Standard output never holds up the line: while nobody reads it, up to 8 MiB "
                       "of lines wait, and what comes beyond is dropped (whole lines, counted on "
                       "standard error; the capture and the summary keep everything). A closed "
                       "standard output ends the run; a second Ctrl-C ends it at once.\n"
                       "Exit status: 0 no telegram failed, 1 a telegram failed, 2 bad usage, the "
                       "device cannot be opened, or the capture, the recording or standard output "
                       "cannot be written, 3 the device was lost."));
    addListenOptions(command, true);
    addRunLimitOptions(command, RunLimit::Duration | RunLimit::Count | RunLimit::Idle,
        QStringLiteral("Stop after N telegrams (those shown). The summary counts everything read, also the "
                       "rest of the last read, which is not shown."));
    command.parser.addOption(QCommandLineOption(QStringLiteral("reconnect"),
        QStringLiteral("When the device goes away, wait for it and read on (one capture, one summary).")));
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("summary"), QStringLiteral("Print only the summary, no line per segment.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("interval"),
        QStringLiteral("Every SECONDS, print the line's load: telegrams/s, bytes/s, errors and discarded "
                       "bytes in the interval, and the share of the line's capacity the bytes took "
                       "(bytes x bits per character / baud; none over tcp://). JSON: type \"interval\". "
                       "The summary adds the minimum, mean and maximum load of the whole intervals and "
                       "the busiest identifiers. Shown with --summary too."),
        QStringLiteral("SECONDS")));
    command.parser.addPositionalArgument(
        QStringLiteral("DEVICE"), QStringLiteral("The serial device, or tcp://HOST:PORT."));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList positional = command.parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(command.name, QStringLiteral("missing the DEVICE"));
    if (positional.size() > 1)
        return usageError(command.name, QStringLiteral("monitor reads one DEVICE, not %1").arg(positional.size()));

    QString error;
    LiveSettings settings;
    if (const auto done = readListenOptions(command, true, positional.first(), settings))
        return *done;
    const std::optional<RunLimits> limits
        = runLimits(command, RunLimit::Duration | RunLimit::Count | RunLimit::Idle);
    if (!limits || !readSecondsOption(command, QStringLiteral("interval"), &settings.intervalMs))
        return EXIT_USAGE;
    settings.durationMs = limits->durationMs;
    settings.idleMs = limits->idleMs;
    settings.count = limits->count;
    settings.reconnect = command.parser.isSet(QStringLiteral("reconnect"));
    settings.report.summaryOnly = command.parser.isSet(QStringLiteral("summary"));

    LiveLine live;
    if (!live.open(settings))
        return EXIT_USAGE;
    LiveReader monitorLoop(settings, live);
    monitorLoop.setRecording(&live.recording);
    if (live.line.isOpen()) {
        printNote(QStringLiteral("reading %1; Ctrl-C stops").arg(live.line.description()));
        monitorLoop.attach();
    } else { // --reconnect, and the device is not there yet
        printNote(QStringLiteral("waiting for %1 (%2); Ctrl-C stops").arg(settings.line.name, live.line.errorString()));
    }
    return monitorLoop.run(settings.durationMs);
}

} // namespace RylUtilsTools
