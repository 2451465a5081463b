// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils respond: a device that answers SFM requests by the rules of a file, on a serial line
// or a pseudo-terminal, for testing a host application without the device.
#include "commands/commands.h"
#include "commands/traffic_options.h"
#include "engine/recording.h"
#include "engine/responder.h"
#include "engine/traffic_writer.h"
#include "process/cli.h"
#include "process/tool_time.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"

#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cerrno>
#include <cstring>
#include <map>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr qint64 NS_PER_MS = 1000000;

/**
 * The requests of the line, answered as its stream decodes them (before the recording takes
 * them, which holds each request's outcome as its comment): each reply waits in @p pending for
 * its time, counted from the read that completed the request. With @p count above 0, the
 * requests after the first @p count are left unanswered.
 */
class RequestAnswerer : public TelegramSink
{
public:
    RequestAnswerer(Responder &responder, Recording &recording, std::multimap<qint64, TrafficPiece> &pending,
        qint64 count)
        : m_responder(responder)
        , m_recording(recording)
        , m_pending(pending)
        , m_count(count)
    {
    }

    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override
    {
        if (!m_answering || telegram.kind() != RylUtils::Telegram::Decoded || (m_count > 0 && m_requests >= m_count))
            return;
        ++m_requests;
        Response response = m_responder.answer(telegram.sfmMessage(), 0);
        if (m_recording.isOpen()) {
            QString comment = QStringLiteral("request %1").arg(QLatin1String(responseOutcomeName(response.outcome)));
            if (response.rule)
                comment += QStringLiteral(" (rule of line %1)").arg(response.rule->line);
            m_recording.addComment(0, RylUtils::PcapngPacket::Inbound, telegram.offset(), comment);
        }
        if (!response.reply.bytes.isEmpty())
            m_pending.emplace(origin.lastMonotonicNs + response.delayNs, std::move(response.reply));
    }

    /** Requests answered so far (each with its outcome, none included). */
    [[nodiscard]] qint64 requests() const noexcept { return m_requests; }
    /** Answers nothing more: what the end of the stream brings is only recorded. */
    void stop() noexcept { m_answering = false; }

private:
    Responder &m_responder;
    Recording &m_recording;
    std::multimap<qint64, TrafficPiece> &m_pending;
    qint64 m_count = 0;
    qint64 m_requests = 0;
    bool m_answering = true;
};

} // namespace

int respond(const QStringList &arguments)
{
    Command command(QStringLiteral("respond"), QStringLiteral("RULES [DEVICE | --link PATH] [options]"),
        QStringLiteral(
            "A device that answers: reads SFM requests from a serial line (DEVICE, or tcp://HOST:PORT) "
            "or from a new pseudo-terminal (--link PATH: prints its device and links PATH to it), and "
            "answers each by the first rule of the file RULES that matches it. A rule is a line "
            "REQUEST REPLY [OPTION...]: REQUEST is ID (any payload), ID#DATA (x: any nibble) or ID#R, "
            "REPLY is ID#DATA (x: a random nibble), ID# or ID#R; the options are delay=MS (after the "
            "request's last byte), no-reply=SHARE, late=SHARE[:MS] (default: the delay and 100 ms), "
            "spoil=SHARE[:KIND] (a fault kind of generate; default checksum) and wrong-id=SHARE[:ID] "
            "(default: the reply's identifier and 1), SHARE as 0.1 or 10%. Runs until --count requests "
            "are answered, --duration ends or a signal arrives, then prints a summary of the requests "
            "by outcome. --record keeps both directions, each request's outcome and each spoiled "
            "reply's fault as packet comments."));
    command.parser.addPositionalArgument(QStringLiteral("RULES"), QStringLiteral("The rules file."));
    command.parser.addPositionalArgument(QStringLiteral("DEVICE"), QStringLiteral("The line to answer on."));
    addSerialOptions(command.parser);
    addSeedOption(command);
    addMaximumFrameOption(command);
    addRunLimitOptions(command, RunLimit::Duration | RunLimit::Count, QStringLiteral("Stop after N requests (and their replies)."));
    command.parser.addOptions({
        {QStringLiteral("link"), QStringLiteral("Answer on a new pseudo-terminal and link PATH to its device."),
            QStringLiteral("PATH")},
        {QStringLiteral("record"), QStringLiteral("Record requests and replies as pcapng."), QStringLiteral("FILE")},
        {QStringLiteral("json"), QStringLiteral("Write the summary as JSON.")},
    });
    if (const auto done = command.parse(arguments))
        return *done;
    QCommandLineParser &parser = command.parser;
    QString error;
    const QStringList positional = parser.positionalArguments();
    const bool linked = parser.isSet(QStringLiteral("link"));
    if (positional.isEmpty() || positional.size() > 2 || (positional.size() == 2) == linked)
        return usageError(command.name, QStringLiteral("give RULES and one of DEVICE or --link PATH"));
    const auto seed = seedOption(command);
    const auto maximumFrame = maximumFrameOption(command);
    if (!seed || !maximumFrame)
        return EXIT_USAGE;
    const auto limits = runLimits(command, RunLimit::Duration | RunLimit::Count);
    if (!limits)
        return EXIT_USAGE;
    const qint64 count = limits->count;
    const qint64 durationMs = limits->durationMs;
    std::optional<LineSettings> lineGiven;
    if (!linked) {
        lineGiven = lineSettings(positional.value(1), parser, &error);
        if (!lineGiven)
            return usageError(command.name, error);
    }
    const QString rulesPath = positional.value(0);
    QFile rulesFile(rulesPath);
    if (!rulesFile.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1: %2").arg(rulesPath, rulesFile.errorString()));
        return EXIT_USAGE;
    }
    const auto rules = parseResponseRules(QString::fromUtf8(rulesFile.readAll()), &error);
    if (!rules) {
        printError(QStringLiteral("%1:%2").arg(rulesPath, error));
        return EXIT_USAGE;
    }
    const bool json = parser.isSet(QStringLiteral("json"));

    OutputFiles files;
    const QString recordPath = parser.value(QStringLiteral("record"));
    const int recordIndex = files.addOutput(parser, QStringLiteral("record"), QStringLiteral("the recording"));
    if (!files.open(&error)) {
        printError(error);
        return EXIT_USAGE;
    }
    TrafficLine line(command.name);
    if (linked ? !line.openLink(parser.value(QStringLiteral("link"))) : !line.open(*lineGiven))
        return EXIT_USAGE;
    const int fd = line.fd;
    const QString lineName = line.name;
    const QString description = line.description;
    files.commit();
    Recording recording;
    if (recordIndex >= 0 && !recording.open(files.take(recordIndex), recordPath, lineName, description, &error)) {
        printError(error);
        return EXIT_USAGE;
    }
    Responder responder(*rules, *seed, *maximumFrame);
    std::multimap<qint64, TrafficPiece> pending; // replies by due time
    RequestAnswerer answerer(responder, recording, pending, count);
    TelegramPipeline requestPipeline; // answered first, then recorded
    requestPipeline.addSink(&answerer);
    requestPipeline.addSink(&recording);
    TelegramPipeline replyPipeline;
    replyPipeline.addSink(&recording);
    StreamSource requestSource(
        requestPipeline, 0, RylUtils::PcapngPacket::Inbound, RylUtils::Telegram::Sfm, *maximumFrame);
    StreamSource repliesRecorder(
        replyPipeline, 0, RylUtils::PcapngPacket::Outbound, RylUtils::Telegram::Sfm, *maximumFrame);

    const StopSignals stopSignals(StopSignals::Mode::Interrupt);
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const PacedWriter writer(fd);
    qint64 replies = 0;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    qint64 outOffset = 0;
    QString failure;
    bool lost = false;
    const qint64 start = monotonicNs();
    QByteArray buffer(4096, Qt::Uninitialized);
    while (!writer.stopped()) {
        const qint64 now = monotonicNs();
        if (durationMs > 0 && now - start >= durationMs * NS_PER_MS)
            break;
        if (count > 0 && answerer.requests() >= count && pending.empty())
            break;
        if (!pending.empty() && pending.begin()->first <= now + PacedWriter::SPIN_NS) {
            TrafficPiece reply = pending.begin()->second;
            const qint64 due = pending.begin()->first;
            pending.erase(pending.begin());
            if (!writer.waitUntil(due))
                break;
            if (reply.fault) {
                reply.fault->offset += outOffset - reply.offset;
                if (recording.isOpen())
                    recording.addComment(0, RylUtils::PcapngPacket::Outbound, reply.fault->offset, reply.fault->text());
            }
            reply.offset = outOffset;
            if (recording.isOpen())
                repliesRecorder.feed(reply.bytes, wallClockNs());
            if (recording.failed()) {
                failure = recording.errorString();
                break;
            }
            const int result = reply.sliced() ? writer.writeSliced(reply.bytes, NS_PER_MS) : writer.write(reply.bytes);
            if (result == EINTR)
                break;
            if (result != 0) {
                failure = QStringLiteral("cannot write to %1: %2").arg(lineName, QString::fromLocal8Bit(std::strerror(result)));
                lost = true;
                break;
            }
            outOffset += reply.bytes.size();
            bytesOut += reply.bytes.size();
            ++replies;
            continue;
        }
        int timeoutMs = 100;
        if (!pending.empty())
            timeoutMs = int(std::clamp<qint64>((pending.begin()->first - now - PacedWriter::SPIN_NS) / NS_PER_MS, 0, 100));
        pollfd readable {fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, timeoutMs);
        if (ready <= 0 || (readable.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            failure = n == 0 ? QStringLiteral("%1 was closed").arg(lineName)
                             : QStringLiteral("cannot read %1: %2").arg(lineName, QString::fromLocal8Bit(std::strerror(errno)));
            lost = true;
            break;
        }
        const qint64 readNs = monotonicNs();
        const QByteArrayView bytes(buffer.constData(), n);
        bytesIn += n;
        requestSource.feed(bytes, wallClockNs(), readNs);
        if (recording.failed()) {
            failure = recording.errorString();
            break;
        }
    }
    const qint64 elapsed = monotonicNs() - start;
    // A pseudo-terminal's end drops what its reader has not read yet: the last replies, unless
    // the host is given the time to take them.
    line.waitUntilRead(2000, writer);
    answerer.stop();
    closeRecording(recording, {&requestSource, &repliesRecorder}, failure);
    if (!failure.isEmpty())
        printError(failure);
    line.removeLink();

    Output out;
    out.beginSummary();
    const auto &counts = responder.counts();
    if (json) {
        QJsonObject outcomes;
        for (size_t k = 0; k < Response::OUTCOME_COUNT; ++k)
            outcomes.insert(QLatin1String(responseOutcomeName(Response::Outcome(int(k)))), counts[k]);
        QJsonObject object;
        object.insert(QStringLiteral("bytesIn"), bytesIn);
        object.insert(QStringLiteral("bytesOut"), bytesOut);
        object.insert(QStringLiteral("durationNs"), elapsed);
        object.insert(QStringLiteral("outcomes"), outcomes);
        object.insert(QStringLiteral("replies"), replies);
        object.insert(QStringLiteral("requests"), answerer.requests());
        object.insert(QStringLiteral("type"), QStringLiteral("summary"));
        out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    } else {
        out << "respond: " << counted(answerer.requests(), "request") << ", " << counted(replies, "reply") << " written in "
            << QByteArray::number(double(elapsed) / 1e9, 'f', 3) << " s\n  ";
        for (size_t k = 0; k < Response::OUTCOME_COUNT; ++k)
            out << (k > 0 ? ", " : "") << QByteArray::number(counts[k]) << ' ' << responseOutcomeName(Response::Outcome(int(k)));
        out << '\n';
    }
    return finishLiveRun(out, lost, !failure.isEmpty() && !lost, false);
}

} // namespace RylUtilsTools
