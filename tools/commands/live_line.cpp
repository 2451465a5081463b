// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "commands/live_line.h"

#include "process/options.h"
#include "process/output_files.h"

namespace RylUtilsTools {

namespace {

constexpr int RECONNECT_INTERVAL_MS = 250;
// Output that waits for a standard output nobody reads, at most; beyond it lines are dropped.
constexpr qsizetype LIVE_OUTPUT_QUEUE_LIMIT = 8 << 20;

} // namespace

// Adds the options that monitor and send --listen share: the serial options, the reporter's
// (monitor: with the filters and --stats; send: --esc, --json and --max-frame, since its --id
// names the message sent), --time and --capture.
void addListenOptions(Command &command, bool filters)
{
    QCommandLineParser &parser = command.parser;
    addSerialOptions(parser);
    if (filters) {
        addReportOptions(command);
    } else {
        parser.addOption(
            QCommandLineOption(QStringLiteral("esc"), QStringLiteral("ESC telegrams (bare payloads) instead of SFM.")));
        parser.addOption(QCommandLineOption(QStringLiteral("json"), QStringLiteral("One JSON object per line.")));
        addMaximumFrameOption(command);
    }
    addTimeOption(command, QString::fromUtf8(LIVE_TIME_HELP));
    parser.addOption(QCommandLineOption(QStringLiteral("capture"),
        QStringLiteral("Write every byte received to FILE, unchanged, as it arrives."), QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(QStringLiteral("record"),
        QStringLiteral("Record the line to FILE in pcapng (Wireshark): one packet per telegram or discarded range, "
                       "with its receive time and direction."),
        QStringLiteral("FILE")));
}

// Reads the options of addListenOptions() into @p settings for the line @p deviceName. Returns
// an exit status when the command cannot run.
std::optional<int> readListenOptions(
    const Command &command, bool filters, const QString &deviceName, LiveSettings &settings)
{
    QString error;
    const auto line = lineSettings(deviceName, command.parser, &error);
    if (!line)
        return usageError(command.name, error);
    settings.line = *line;
    if (filters) {
        const std::optional<ReportOptions> options = reportOptions(command);
        if (!options)
            return EXIT_USAGE;
        settings.report = *options;
    } else {
        const std::optional<qsizetype> maximumFrameSize = maximumFrameOption(command);
        if (!maximumFrameSize)
            return EXIT_USAGE;
        settings.report.esc = command.parser.isSet(QStringLiteral("esc"));
        settings.report.json = command.parser.isSet(QStringLiteral("json"));
        settings.report.maximumFrameSize = *maximumFrameSize;
    }
    settings.report.flush = ReportOptions::Flush::PerRead;
    const std::optional<TimeStamps> time = timeOption(command);
    if (!time)
        return EXIT_USAGE;
    settings.report.time = *time;
    settings.capturePath = command.parser.value(QStringLiteral("capture"));
    settings.recordPath = command.parser.value(QStringLiteral("record"));
    return std::nullopt;
}

bool LiveLine::open(const LiveSettings &settings)
{
    OutputFiles files;
    if (!RylUtils::SerialLineName(settings.line.name).isTcp())
        files.addInput(settings.line.name, QStringLiteral("the device %1").arg(settings.line.name));
    if (!settings.inputPath.isEmpty())
        files.addInput(settings.inputPath, QStringLiteral("--file %1").arg(settings.inputPath));
    const int captureIndex = settings.capturePath.isEmpty()
        ? -1
        : files.addOutput(QStringLiteral("--capture"), settings.capturePath, QStringLiteral("the capture"));
    const int recordIndex = settings.recordPath.isEmpty()
        ? -1
        : files.addOutput(QStringLiteral("--record"), settings.recordPath, QStringLiteral("the recording"));
    QString error;
    if (!files.open(&error)) {
        printError(error);
        return false;
    }
    RylUtils::SerialSettings serial = settings.line.serial;
    if (settings.reconnect)
        serial.setReconnectIntervalMs(RECONNECT_INTERVAL_MS);
    if (!line.open(settings.line.name, serial) || !line.waitForOpened()) {
        printError(line.errorString());
        return false;
    }
    files.commit();
    if (captureIndex >= 0)
        capture.open(files.take(captureIndex), settings.capturePath);
    if (recordIndex >= 0
        && !recording.open(files.take(recordIndex), settings.recordPath, settings.line.name,
            RylUtils::SerialLineName(settings.line.name).interfaceDescription(settings.line.serial), &error)) {
        printError(error);
        capture.close();
        line.close();
        return false;
    }
    recording.setProtocol(settings.report.esc ? RylUtils::PcapngPacket::Esc : RylUtils::PcapngPacket::Sfm);
    // Standard output is written by a thread of its own, so that a reader who stops reading
    // holds up neither the line nor the capture, nor a signal; a reader who goes away (EPIPE,
    // with SIGPIPE ignored) ends the run cleanly.
    std::signal(SIGPIPE, SIG_IGN);
    out.startBackgroundWriter(LIVE_OUTPUT_QUEUE_LIMIT);
    reporter.emplace(out, settings.report);
    return true;
}

} // namespace RylUtilsTools
