// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils generate: telegrams of chosen identifiers, lengths and data on a schedule, with faults
// of named kinds, each labelled in the recording and counted in the summary; for stressing a
// receiver.
#include "commands/commands.h"
#include "commands/traffic_options.h"
#include "engine/recording.h"
#include "engine/traffic_generator.h"
#include "engine/traffic_writer.h"
#include "present/json_writer.h"
#include "process/cli.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"
#include "process/tool_time.h"

#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr qint64 NS_PER_MS = 1000000;

QByteArray microseconds(qint64 ns)
{
    return QByteArray::number(double(ns) / 1000.0, 'f', 1) + " us";
}

} // namespace

int generate(const QStringList &arguments)
{
    Command command(QStringLiteral("generate"),
        QStringLiteral("[DEVICE|-] [--link PATH | --output FILE] [options]"),
        QStringLiteral(
            "Writes generated telegrams to a serial line (DEVICE, or tcp://HOST:PORT), to a new "
            "pseudo-terminal (--link PATH: prints its device and links PATH to it), to a raw file "
            "(--output FILE) or to standard output (-), on a schedule: --burst telegrams every --gap "
            "milliseconds, until --count telegrams or --duration seconds are done or a signal "
            "arrives. Faults of the kinds below are put in at a rate (--fault KIND:RATE) or on chosen "
            "telegrams (--fault-at KIND:N,...), one per telegram at most, and the telegram after a "
            "faulty one is always clean (a run that ends on a fault writes one clean telegram more). "
            "Each fault is labelled with what a correct receiver reports for it: in the recording "
            "(--record) as the comment of its packet, in --labels FILE one line each, and counted by "
            "kind in the summary. The same --seed gives the same bytes.\n"
            "\n"
            "Fault kinds: checksum, lone-escape, unknown-pair, bare-control, cut, no-stx, noise, "
            "too-long, drop, slice (see the manual page for what a receiver reports for each)."));
    command.parser.addPositionalArgument(QStringLiteral("DEVICE"), QStringLiteral("The line to write to; - for standard output."));
    addSerialOptions(command.parser);
    addTrafficOptions(command);
    addRunLimitOptions(command, RunLimit::Duration | RunLimit::Count, QStringLiteral("Stop after N telegrams."));
    command.parser.addOptions({
        {QStringLiteral("link"), QStringLiteral("Write to a new pseudo-terminal and link PATH to its device."),
            QStringLiteral("PATH")},
        {QStringLiteral("output"), QStringLiteral("Write to the raw file FILE (replaced)."), QStringLiteral("FILE")},
        {QStringLiteral("gap"), QStringLiteral("Milliseconds between bursts, decimals allowed (default 200; 0: at once)."),
            QStringLiteral("MS")},
        {QStringLiteral("burst"), QStringLiteral("Telegrams written back to back in each gap (default 1)."),
            QStringLiteral("N")},
        {QStringLiteral("record"), QStringLiteral("Record what is written as pcapng, each fault labelled."),
            QStringLiteral("FILE")},
        {QStringLiteral("labels"), QStringLiteral("Write one line per fault to FILE (JSON with --json)."),
            QStringLiteral("FILE")},
        {QStringLiteral("json"), QStringLiteral("Write the summary and the labels as JSON.")},
    });
    if (const auto done = command.parse(arguments))
        return *done;
    QCommandLineParser &parser = command.parser;
    QString error;
    const QStringList positional = parser.positionalArguments();
    const int targets = int(positional.size()) + (parser.isSet(QStringLiteral("link")) ? 1 : 0)
        + (parser.isSet(QStringLiteral("output")) ? 1 : 0);
    if (positional.size() > 1 || targets != 1)
        return usageError(command.name, QStringLiteral("give one of DEVICE, -, --link PATH or --output FILE"));
    const bool toStdout = positional.value(0) == QLatin1String("-");
    const bool toLine = !positional.isEmpty() && !toStdout;

    std::optional<TrafficSettings> settings = trafficSettings(command);
    if (!settings)
        return EXIT_USAGE;
    double gapMs = 200;
    if (parser.isSet(QStringLiteral("gap"))) {
        bool ok = false;
        gapMs = parser.value(QStringLiteral("gap")).toDouble(&ok);
        if (!ok || !std::isfinite(gapMs) || gapMs < 0 || gapMs > 3.6e6)
            return usageError(command.name,
                QStringLiteral("--gap %1 is not a number of milliseconds from 0 to 3600000")
                    .arg(parser.value(QStringLiteral("gap"))));
    }
    qint64 burst = 1;
    if (parser.isSet(QStringLiteral("burst"))) {
        const auto parsed = parseCount(QStringLiteral("burst"), parser.value(QStringLiteral("burst")), &error);
        if (!parsed)
            return usageError(command.name, error);
        burst = *parsed;
    }
    const auto limits = runLimits(command, RunLimit::Duration | RunLimit::Count);
    if (!limits)
        return EXIT_USAGE;
    const qint64 count = limits->count;
    const qint64 durationMs = limits->durationMs;
    std::optional<LineSettings> lineGiven;
    if (toLine) {
        lineGiven = lineSettings(positional.value(0), parser, &error);
        if (!lineGiven)
            return usageError(command.name, error);
    }
    const bool json = parser.isSet(QStringLiteral("json"));

    OutputFiles files;
    const QString outputPath = parser.value(QStringLiteral("output"));
    const QString recordPath = parser.value(QStringLiteral("record"));
    const QString labelsPath = parser.value(QStringLiteral("labels"));
    const int outputIndex = files.addOutput(parser, QStringLiteral("output"), QStringLiteral("the output"));
    const int recordIndex = files.addOutput(parser, QStringLiteral("record"), QStringLiteral("the recording"));
    const int labelsIndex = files.addOutput(parser, QStringLiteral("labels"), QStringLiteral("the labels"));
    if (!files.open(&error)) {
        printError(error);
        return EXIT_USAGE;
    }

    TrafficLine line(command.name);
    int fd = -1;
    QString lineName;
    QString description;
    if (parser.isSet(QStringLiteral("link")) ? !line.openLink(parser.value(QStringLiteral("link")))
                                             : toLine && !line.open(*lineGiven))
        return EXIT_USAGE;
    if (toStdout) {
        fd = STDOUT_FILENO;
        lineName = QStringLiteral("standard output");
    } else {
        fd = line.fd;
        lineName = line.name;
        description = line.description;
    }
    files.commit();
    if (outputIndex >= 0) {
        fd = files.take(outputIndex);
        lineName = outputPath;
    }
    if (fd < 0) {
        printError(QStringLiteral("cannot write to %1: no descriptor").arg(lineName));
        return EXIT_USAGE;
    }
    Recording recording;
    if (recordIndex >= 0 && !recording.open(files.take(recordIndex), recordPath, lineName, description, &error)) {
        printError(error);
        return EXIT_USAGE;
    }
    recording.setProtocol(settings->esc ? RylUtils::PcapngPacket::Esc : RylUtils::PcapngPacket::Sfm);
    TelegramPipeline recordPipeline;
    recordPipeline.addSink(&recording);
    StreamSource recorder(recordPipeline, 0, RylUtils::PcapngPacket::Outbound,
        settings->esc ? RylUtils::Telegram::Esc : RylUtils::Telegram::Sfm, settings->maximumFrameSize);
    QFile labels;
    if (labelsIndex >= 0 && !labels.open(files.take(labelsIndex), QIODevice::WriteOnly, QFile::AutoCloseHandle)) {
        printError(QStringLiteral("cannot write the labels %1: %2").arg(labelsPath, labels.errorString()));
        return EXIT_USAGE;
    }

    const StopSignals stopSignals(StopSignals::Mode::Interrupt);
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const PacedWriter writer(fd);
    TrafficGenerator generator(*settings);
    DurationHistogram lateness;
    const qint64 gapNs = llround(gapMs * double(NS_PER_MS));
    const qint64 sliceGapNs = sliceGapOption(command);
    qint64 telegrams = 0;
    qint64 bytes = 0;
    QString failure;
    bool lost = false;
    const qint64 start = monotonicNs();
    // The line first, so that recording and labels never delay a telegram; then what it was.
    const auto writePiece = [&](const TrafficPiece &piece, qint64 deadline) {
        const qint64 wall = wallClockNs();
        const int result = piece.sliced() ? writer.writeSliced(piece.bytes, sliceGapNs) : writer.write(piece.bytes);
        if (result == EINTR)
            return false;
        if (result != 0) {
            failure = QStringLiteral("cannot write to %1: %2").arg(lineName, QString::fromLocal8Bit(std::strerror(result)));
            lost = true;
            return false;
        }
        if (deadline > 0)
            lateness.add(std::max<qint64>(0, monotonicNs() - deadline));
        ++telegrams;
        bytes += piece.bytes.size();
        if (piece.fault) {
            const FaultLabel &fault = *piece.fault;
            if (recording.isOpen())
                recording.addComment(0, RylUtils::PcapngPacket::Outbound, fault.offset, fault.text());
            if (labels.isOpen()) {
                QByteArray text;
                if (json) {
                    JsonObjectWriter object(text);
                    object.string("expected", fault.expected())
                        .ascii("fault", faultKindName(fault.kind))
                        .number("offset", fault.offset)
                        .number("size", fault.size)
                        .number("telegram", fault.telegram)
                        .closeLine();
                } else {
                    text = fault.text().toUtf8() + '\n';
                }
                if (labels.write(text) != text.size()) {
                    failure = QStringLiteral("cannot write the labels %1: %2").arg(labelsPath, labels.errorString());
                    return false;
                }
            }
        }
        if (recording.isOpen())
            recorder.feed(piece.bytes, wall);
        if (recording.failed()) {
            failure = recording.errorString();
            return false;
        }
        return true;
    };
    for (qint64 i = 0; count == 0 || i < count; ++i) {
        const qint64 deadline = start + (i / burst) * gapNs;
        // With --gap 0 every telegram is due at once: the clock ends the run.
        if (durationMs > 0 && (gapNs > 0 ? deadline : monotonicNs()) - start >= durationMs * NS_PER_MS)
            break;
        const TrafficPiece piece = generator.next(); // made before its time comes
        if ((gapNs > 0 && !writer.waitUntil(deadline)) || writer.stopped()
            || !writePiece(piece, gapNs > 0 ? deadline : 0))
            break;
    }
    // After a stop signal the writer writes nothing more: a fault on the last telegram may then
    // stay without the frame that shows it.
    if (failure.isEmpty() && !lost) {
        if (const std::optional<TrafficPiece> closing = generator.finish())
            writePiece(*closing, 0);
    }
    const qint64 elapsed = monotonicNs() - start;
    if (!lost && failure.isEmpty() && !writer.stopped() && !line.drain(&error)) {
        failure = error;
        lost = true;
    }
    closeRecording(recording, {&recorder}, failure);
    labels.close();
    if (!failure.isEmpty())
        printError(failure);
    // With --link, a reader may still be taking the last bytes: wait until the line is empty.
    line.waitUntilRead(2000, writer);
    line.removeLink();

    qint64 faults = 0;
    for (const qint64 n : generator.faultCounts())
        faults += n;
    Output out(toStdout ? STDERR_FILENO : STDOUT_FILENO);
    out.beginSummary();
    if (json) {
        QJsonObject object;
        QJsonObject byKind;
        for (size_t k = 0; k < FAULT_KIND_COUNT; ++k)
            byKind.insert(QLatin1String(faultKindName(FaultKind(int(k)))), generator.faultCounts()[k]);
        object.insert(QStringLiteral("bytes"), bytes);
        object.insert(QStringLiteral("durationNs"), elapsed);
        object.insert(QStringLiteral("faults"), byKind);
        object.insert(QStringLiteral("faultsTotal"), faults);
        if (gapNs > 0) {
            object.insert(QStringLiteral("latenessMaxNs"), lateness.maximum());
            object.insert(QStringLiteral("latenessMedianNs"), lateness.percentile(0.5));
            object.insert(QStringLiteral("latenessP99Ns"), lateness.percentile(0.99));
        }
        object.insert(QStringLiteral("telegrams"), telegrams);
        object.insert(QStringLiteral("type"), QStringLiteral("summary"));
        out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    } else {
        out << "generate: " << counted(telegrams, "telegram") << ", " << counted(bytes, "byte") << " in "
            << QByteArray::number(double(elapsed) / 1e9, 'f', 3) << " s; " << counted(faults, "fault");
        QByteArray list;
        for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
            if (generator.faultCounts()[k] > 0)
                list += (list.isEmpty() ? "" : ", ") + QByteArray::number(generator.faultCounts()[k]) + ' '
                    + faultKindName(FaultKind(int(k)));
        }
        if (!list.isEmpty())
            out << " (" << list << ')';
        out << '\n';
        if (gapNs > 0)
            out << "  lateness: median " << microseconds(lateness.percentile(0.5)) << ", 99th percentile "
                << microseconds(lateness.percentile(0.99)) << ", maximum " << microseconds(lateness.maximum())
                << '\n';
    }
    return finishLiveRun(out, lost, !failure.isEmpty() && !lost, false);
}

} // namespace RylUtilsTools
