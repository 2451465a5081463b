// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils replay: writes a recording (or a raw capture) to a serial line, each packet whole, with
// the recorded timing. Every packet has a deadline on the monotonic clock, counted from the start
// of the replay, and the writer sleeps until it with clock_nanosleep(TIMER_ABSTIME): a late
// wake-up delays that packet only, and errors do not add up over a long recording.
#include "process/cli.h"
#include "commands/commands.h"
#include "present/json_writer.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"
#include "engine/recording.h"
#include "engine/recording_input.h"
#include "engine/traffic_writer.h"
#include "process/tool_time.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr qint64 NS_PER_S = 1000000000;
// How long before a packet's deadline the writer stops sleeping and watches the clock.
constexpr qint64 SPIN_NS = 200000;

using RylUtils::PcapngPacket;
using Segment = RylUtils::TelegramSplitter::Segment;

// One packet to send: its bytes and its time in the recording (ns; meaningless without times).
struct Packet
{
    QByteArray data;
    qint64 time = 0;
    Segment::Kind kind = Segment::Telegram;
};

/**
 * The packets of the file, one at a time, in file order: of a recording those of the direction
 * chosen, of a raw capture one per segment of its stream. Only the packet at hand is held (of a
 * raw capture also the frame that is not finished yet), whatever the file's size; each round
 * reads the file again from its start. A recording is read once through first (survey()), for
 * what the replay must know before it starts.
 */
class PacketSource
{
public:
    /** What survey() found in a recording. */
    struct Survey
    {
        qint64 packets = 0; ///< of the direction chosen
        bool timed = true; ///< every one of them has a known time
        bool inbound = false; ///< the recording holds packets received (or of no direction)
        bool outbound = false; ///< ... and packets sent
        PcapngPacket::Protocol protocol = PcapngPacket::Sfm; ///< the first known protocol
        QString damage; ///< what stopped the reading before the end; empty when none did
    };

    explicit PacketSource(const QString &path)
        : m_file(path)
        , m_splitter(std::numeric_limits<int>::max())
    {
    }

    /** Opens the file and tells a recording from a raw capture. False with @p error set. */
    bool open(QString *error)
    {
        if (!openInputFile(m_file, error))
            return false;
        if (m_file.isSequential()) { // read again for each round, and a recording through once first
            *error = QStringLiteral("cannot replay %1: it is no regular file (a pipe?); save it to a file first")
                         .arg(m_file.fileName());
            return false;
        }
        m_recording = RylUtils::PcapngReader::isPcapng(m_file.peek(4));
        return true;
    }
    [[nodiscard]] bool isRecording() const noexcept { return m_recording; }
    /** The packets of @p direction (UnknownDirection: every packet) from now on. */
    void setDirection(PcapngPacket::Direction direction) noexcept { m_direction = direction; }

    /** Reads a recording through once; the next round starts at the beginning again. */
    Survey survey()
    {
        Survey found;
        rewind();
        PcapngPacket &packet = m_packet;
        bool protocolSet = false;
        while (m_reader->readPacket(packet)) {
            found.inbound = found.inbound || packet.direction != PcapngPacket::Outbound;
            found.outbound = found.outbound || packet.direction == PcapngPacket::Outbound;
            if (!wanted(packet))
                continue;
            ++found.packets;
            found.timed = found.timed && packet.timeKnown;
            if (!protocolSet && packet.protocol != PcapngPacket::UnknownProtocol) {
                found.protocol = packet.protocol;
                protocolSet = true;
            }
        }
        if (m_reader->hasError())
            found.damage = damagedRecordingError(m_file.fileName(), *m_reader);
        rewind();
        return found;
    }

    /** Starts a round: the next packet is the file's first. */
    void rewind()
    {
        m_file.seek(0);
        m_reader.reset();
        if (m_recording)
            m_reader = std::make_unique<RylUtils::PcapngReader>(&m_file);
        m_splitter = RylUtils::TelegramSplitter(std::numeric_limits<int>::max());
        m_pending.clear();
        m_pendingOffset = 0;
        m_segments.clear();
        m_nextSegment = 0;
        m_captureEnded = false;
    }

    /** The round's next packet; false at the end of the file, or where a recording is damaged. */
    bool next(Packet &packet)
    {
        if (m_recording) {
            while (m_reader->readPacket(m_packet)) {
                if (!wanted(m_packet))
                    continue;
                packet.data = m_packet.data; // shared, not copied: the reader writes into a buffer of its own
                packet.time = m_packet.time;
                packet.kind = m_packet.kind;
                return true;
            }
            return false;
        }
        while (m_nextSegment >= m_segments.size()) {
            if (m_captureEnded)
                return false;
            m_segments.clear();
            m_nextSegment = 0;
            const QByteArray chunk = m_file.read(READ_SIZE);
            if (chunk.isEmpty()) {
                m_captureEnded = true;
                m_segments = m_splitter.finish();
            } else {
                m_pending.append(chunk);
                m_segments = m_splitter.feed(chunk);
            }
        }
        const Segment &segment = m_segments.at(m_nextSegment++);
        packet.data = m_pending.mid(qsizetype(segment.offset - m_pendingOffset), qsizetype(segment.size));
        packet.time = 0;
        packet.kind = segment.kind;
        if (m_nextSegment == m_segments.size()) { // the bytes of every segment handed out are let go
            const qint64 end = segment.offset + segment.size;
            m_pending.remove(0, qsizetype(end - m_pendingOffset));
            m_pendingOffset = end;
        }
        return true;
    }

private:
    static constexpr qint64 READ_SIZE = 1 << 16;

    [[nodiscard]] bool wanted(const PcapngPacket &packet) const noexcept
    {
        const bool out = packet.direction == PcapngPacket::Outbound;
        return m_direction == PcapngPacket::Outbound ? out : (m_direction != PcapngPacket::Inbound || !out);
    }

    QFile m_file;
    bool m_recording = false;
    PcapngPacket::Direction m_direction = PcapngPacket::UnknownDirection;
    std::unique_ptr<RylUtils::PcapngReader> m_reader;
    PcapngPacket m_packet;
    // A raw capture: the splitter, the stream's bytes from m_pendingOffset on that the segments
    // not handed out yet (and the unfinished frame) hold, and the segments of the last read.
    RylUtils::TelegramSplitter m_splitter;
    QByteArray m_pending;
    qint64 m_pendingOffset = 0;
    QList<Segment> m_segments;
    qsizetype m_nextSegment = 0;
    bool m_captureEnded = false;
};

QByteArray microseconds(qint64 ns)
{
    return QByteArray::number(double(ns) / 1000.0, 'f', 1) + " us";
}

const char REPLAY_HELP[]
    = "Writes the bytes of a recording (pcapng, as monitor --record writes it) to a serial line, or\n"
      "to tcp://HOST:PORT, each packet whole and with the recorded timing: every packet is due at\n"
      "its recorded time after the first one (divided by --speed), on a clock that starts with the\n"
      "replay, so that a late packet does not delay the ones after it. A raw capture is replayed as\n"
      "well, one telegram or discarded range at a time, with --rate or --ignore-timing.\n"
      "When the recording holds both directions, --direction chooses the one to send. Ctrl-C\n"
      "(SIGINT) or SIGTERM stops the replay with its summary:\n"
      "  replay: P packets, B bytes in S s (L loops begun)\n"
      "    lateness: median M us, 99th percentile Q us, maximum X us\n"
      "where the lateness of a packet is how long after its due time the line had taken all of it.\n"
      "With --json the summary is one object: bytes, durationNs, latenessMaxNs, latenessMedianNs,\n"
      "latenessP99Ns (absent with --ignore-timing), loops, packets, type \"summary\".\n"
      "\n"
      "A stop signal ends the replay also while the line takes nothing (the rest of that packet is\n"
      "not sent, and what the line holds is not waited for). The file is read packet by packet, and\n"
      "again for each loop: memory does not grow with its size or the loops; the percentiles are\n"
      "estimated within 3.1 % (the maximum is exact). A damaged recording (cut off, a bad block) is\n"
      "replayed up to its last whole packet; then the damage is reported with its offset, and the\n"
      "exit status is 2.\n"
      "\n"
      "Exit status: 0 replayed, 2 bad usage, a file that cannot be read (also part-way: a damaged\n"
      "recording), a device that cannot be opened or a recording (--record) that cannot be\n"
      "written, 3 the device failed.";

} // namespace

int replay(const QStringList &arguments)
{
    Command command(QStringLiteral("replay"), QStringLiteral("FILE DEVICE [options]"), QString::fromUtf8(REPLAY_HELP));
    addSerialOptions(command.parser);
    command.parser.addOption(QCommandLineOption(QStringLiteral("speed"),
        QStringLiteral("Play F times as fast (0.5: half as fast; default 1)."), QStringLiteral("F")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("loop"),
        QStringLiteral("Play the recording N times, or without end (inf); the next round starts when the last "
                       "packet of the previous one is due."),
        QStringLiteral("N|inf")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("ignore-timing"),
        QStringLiteral("Write the packets one after the other, as fast as the line takes them.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("max-gap"),
        QStringLiteral("Shorten every pause longer than SECONDS (as recorded, before --speed) to SECONDS."),
        QStringLiteral("SECONDS")));
    addRunLimitOptions(command, RunLimit::Count, QStringLiteral("Stop after N packets (over all rounds)."));
    command.parser.addOption(QCommandLineOption(QStringLiteral("direction"),
        QStringLiteral("Send the packets received (in) or sent (out) in the recording; needed when it holds both."),
        QStringLiteral("in|out")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rate"),
        QStringLiteral("Send N packets (telegrams or discarded ranges) per second, evenly, instead of the recorded "
                       "times; for a raw capture, which has none."),
        QStringLiteral("N")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("json"), QStringLiteral("The summary as JSON.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("record"),
        QStringLiteral("Record what was sent to FILE in pcapng, outbound, with the times it was written."),
        QStringLiteral("FILE")));
    command.parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The recording or raw capture."));
    command.parser.addPositionalArgument(
        QStringLiteral("DEVICE"), QStringLiteral("The serial device, or tcp://HOST:PORT."));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList positional = command.parser.positionalArguments();
    if (positional.size() != 2)
        return usageError(command.name, QStringLiteral("replay needs a FILE and a DEVICE"));
    const QString path = positional[0];
    QString error;
    const auto lineSettingsGiven = lineSettings(positional[1], command.parser, &error);
    if (!lineSettingsGiven)
        return usageError(command.name, error);

    double speed = 1.0;
    if (command.parser.isSet(QStringLiteral("speed"))) {
        const auto parsed = parseSpeed(command.parser.value(QStringLiteral("speed")), &error);
        if (!parsed)
            return usageError(command.name, error);
        speed = *parsed;
    }
    qint64 loops = 1; // 0: without end
    if (command.parser.isSet(QStringLiteral("loop"))) {
        const QString text = command.parser.value(QStringLiteral("loop"));
        if (text == QLatin1String("inf")) {
            loops = 0;
        } else {
            const auto parsed = parseCount(QStringLiteral("loop"), text, &error);
            if (!parsed)
                return usageError(command.name, error);
            loops = *parsed;
        }
    }
    const bool ignoreTiming = command.parser.isSet(QStringLiteral("ignore-timing"));
    qint64 maxGapMs = -1;
    if (!readSecondsOption(command, QStringLiteral("max-gap"), &maxGapMs))
        return EXIT_USAGE;
    const qint64 maxGapNs = maxGapMs < 0 ? -1 : maxGapMs * 1000000;
    const std::optional<RunLimits> limits = runLimits(command, RunLimit::Count);
    if (!limits)
        return EXIT_USAGE;
    const qint64 count = limits->count;
    PcapngPacket::Direction direction = PcapngPacket::UnknownDirection;
    if (command.parser.isSet(QStringLiteral("direction"))) {
        const QString text = command.parser.value(QStringLiteral("direction"));
        if (text == QLatin1String("in"))
            direction = PcapngPacket::Inbound;
        else if (text == QLatin1String("out"))
            direction = PcapngPacket::Outbound;
        else
            return usageError(command.name, QStringLiteral("--direction %1 is not in or out").arg(text));
    }
    double rate = 0;
    if (command.parser.isSet(QStringLiteral("rate"))) {
        bool ok = false;
        rate = command.parser.value(QStringLiteral("rate")).toDouble(&ok);
        if (!ok || !(rate >= 0.001) || rate > 1e7)
            return usageError(command.name,
                QStringLiteral("--rate %1 is not a number of packets per second from 0.001 to 10000000")
                    .arg(command.parser.value(QStringLiteral("rate"))));
    }
    if (ignoreTiming && rate > 0)
        return usageError(command.name, QStringLiteral("--rate and --ignore-timing exclude each other"));
    const bool json = command.parser.isSet(QStringLiteral("json"));

    // A recording is told from a raw capture by its first bytes. It is read through once first,
    // for its directions, times and protocol, and then packet by packet in each round.
    PacketSource source(path);
    if (!source.open(&error)) {
        printError(error);
        return EXIT_USAGE;
    }
    PacketSource::Survey survey;
    survey.timed = false;
    if (source.isRecording()) {
        source.setDirection(direction);
        survey = source.survey();
        if (direction == PcapngPacket::UnknownDirection && survey.inbound && survey.outbound) {
            if (!survey.damage.isEmpty())
                printError(survey.damage);
            printError(QStringLiteral("%1 holds both directions; choose one with --direction in or --direction out")
                           .arg(path));
            return EXIT_USAGE;
        }
    } else if (direction != PcapngPacket::UnknownDirection) {
        return usageError(command.name, QStringLiteral("%1 is a raw capture, which has no directions").arg(path));
    }
    if (!survey.timed && !ignoreTiming && rate == 0) {
        if (!survey.damage.isEmpty())
            printError(survey.damage);
        return usageError(command.name,
            source.isRecording()
                ? QStringLiteral("%1 has packets whose time is unknown; give --rate N or --ignore-timing").arg(path)
                : QStringLiteral("%1 is a raw capture, without times; give --rate N or --ignore-timing").arg(path));
    }

    // The pause before each packet of a round, after the previous one, in ns of the replay's
    // clock; the first packet of a round after the first is due when the previous round's last
    // one was (with --rate, one packet's time later). Every sum saturates: a recording of
    // extreme or far-apart times, or a tiny --speed, waits to the end of the clock instead of
    // wrapping round.
    const qint64 rateGapNs = rate > 0 ? saturatingRound(double(NS_PER_S) / rate / speed) : 0;
    auto pauseBefore = [&](qint64 time, qint64 previousTime) -> qint64 {
        if (rate > 0)
            return rateGapNs;
        if (ignoreTiming)
            return 0;
        qint64 recorded = std::max<qint64>(0, saturatingSub(time, previousTime));
        if (maxGapNs >= 0)
            recorded = std::min(recorded, maxGapNs);
        return saturatingRound(double(recorded) / speed);
    };

    OutputFiles files;
    files.addInput(path, QStringLiteral("the recording %1 that replay reads").arg(path));
    if (!RylUtils::SerialLineName(lineSettingsGiven->name).isTcp())
        files.addInput(lineSettingsGiven->name, QStringLiteral("the device %1").arg(lineSettingsGiven->name));
    const QString recordPath = command.parser.value(QStringLiteral("record"));
    const int recordIndex = files.addOutput(command.parser, QStringLiteral("record"), QStringLiteral("the recording"));
    if (!files.open(&error)) {
        printError(error);
        return EXIT_USAGE;
    }
    RylUtils::SerialLine line;
    if (!line.open(lineSettingsGiven->name, lineSettingsGiven->serial) || !line.waitForOpened()) {
        printError(line.errorString());
        return EXIT_USAGE;
    }
    const int fd = lineDescriptor(line);
    if (fd < 0) {
        printError(QStringLiteral("cannot write to %1: no descriptor").arg(lineSettingsGiven->name));
        return EXIT_USAGE;
    }
    files.commit();
    Recording recording;
    if (recordIndex >= 0
        && !recording.open(files.take(recordIndex), recordPath, lineSettingsGiven->name,
            RylUtils::SerialLineName(lineSettingsGiven->name).interfaceDescription(lineSettingsGiven->serial), &error)) {
        printError(error);
        return EXIT_USAGE;
    }
    recording.setProtocol(survey.protocol == PcapngPacket::Esc ? PcapngPacket::Esc : PcapngPacket::Sfm);

    std::signal(SIGPIPE, SIG_IGN);
    const StopSignals signals(StopSignals::Mode::Interrupt); // a sleep until a deadline returns at once
    // The kernel may otherwise let a sleep run 50 us long, to batch wake-ups.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    DurationHistogram lateness; // fixed memory, however long the replay runs
    qint64 packetsSent = 0;
    qint64 bytesSent = 0;
    qint64 roundsDone = 0; // rounds begun
    int status = EXIT_OK;
    QString failure;
    // The first packet is read before the clock starts: it is due at once.
    Packet packet;
    bool fetched = source.next(packet);
    bool stop = !fetched;
    const qint64 start = monotonicNs();
    qint64 dueNs = 0; // the next packet's deadline, from the start
    for (qint64 round = 0; !stop && (loops == 0 || round < loops); ++round) {
        if (count > 0 && packetsSent >= count)
            break;
        if (round > 0)
            source.rewind();
        qint64 previousTime = 0;
        for (qint64 i = 0;; ++i) {
            if (StopSignals::stopSignal() != 0 || (count > 0 && packetsSent >= count)) {
                stop = true;
                break;
            }
            if (!fetched) {
                packet.data = QByteArray(); // the reader's buffer is its own again
                if (!source.next(packet)) {
                    stop = i == 0; // nothing to play (or no more): no round without end of nothing
                    break;
                }
            }
            fetched = false;
            if (i == 0)
                ++roundsDone; // begun
            if (i > 0 || round > 0)
                dueNs = saturatingAdd(dueNs, i == 0 ? rateGapNs : pauseBefore(packet.time, previousTime));
            previousTime = packet.time;
            const qint64 deadline = saturatingAdd(start, dueNs);
            if (!ignoreTiming) {
                // Asleep until shortly before the deadline, then awake: a wake-up from sleep
                // comes tens of microseconds late on a busy machine.
                const qint64 wake = saturatingSub(deadline, SPIN_NS);
                timespec at {time_t(wake / NS_PER_S), long(wake % NS_PER_S)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                    // The handler has run by now, unless a sanitizer holds it back until the next
                    // call it intercepts (ThreadSanitizer does): reading the clock is one.
                    (void)monotonicNs();
                    if (StopSignals::stopSignal() != 0)
                        break;
                }
                while (StopSignals::stopSignal() == 0 && monotonicNs() < deadline) { }
                if (StopSignals::stopSignal() != 0) {
                    stop = true;
                    break;
                }
            }
            const qint64 wall = wallClockNs();
            qsizetype written = 0;
            const int result = PacedWriter(fd).write(packet.data, &written);
            const qint64 done = monotonicNs();
            bytesSent += written;
            if (result == EINTR) { // a stop signal, maybe part-way through the packet
                stop = true;
                break;
            }
            if (result != 0) {
                failure = QStringLiteral("cannot write to %1: %2")
                              .arg(lineSettingsGiven->name, systemError(result));
                status = EXIT_LOST;
                stop = true;
                break;
            }
            if (!ignoreTiming)
                lateness.add(saturatingSub(done, deadline));
            ++packetsSent;
            if (recording.isOpen() && !recording.write(PcapngPacket::Outbound, packet.kind, wall, packet.data)) {
                failure = recording.errorString();
                status = EXIT_USAGE;
                stop = true;
                break;
            }
        }
    }
    // After a stop signal the line's buffers are left as they are: a line that takes nothing
    // would hold the end until the drain gives up.
    if (status != EXIT_LOST && StopSignals::stopSignal() == 0 && !line.drain(RylUtils::SerialLine::DEFAULT_DRAIN_TIMEOUT_MS, &error)) {
        failure = error;
        status = EXIT_LOST;
    }
    const qint64 elapsed = monotonicNs() - start;
    recording.close();
    line.close();
    if (!failure.isEmpty())
        printError(failure);

    const qint64 median = lateness.percentile(0.5);
    const qint64 p99 = lateness.percentile(0.99);
    const qint64 maximum = lateness.maximum();
    Output out;
    out.beginSummary();
    if (json) {
        QByteArray &buffer = out.buffer();
        JsonObjectWriter object(buffer);
        object.number("bytes", bytesSent).number("durationNs", elapsed);
        if (!ignoreTiming)
            object.number("latenessMaxNs", maximum).number("latenessMedianNs", median).number("latenessP99Ns", p99);
        object.number("loops", roundsDone).number("packets", packetsSent).ascii("type", "summary").closeLine();
        out.lineDone();
    } else {
        out << "replay: " << counted(packetsSent, "packet") << ", " << counted(bytesSent, "byte") << " in "
            << QByteArray::number(double(elapsed) / double(NS_PER_S), 'f', 3) << " s ("
            << counted(roundsDone, "loop") << ")\n";
        if (ignoreTiming)
            out << "  lateness: timing ignored\n";
        else
            out << "  lateness: median " << microseconds(median) << ", 99th percentile " << microseconds(p99)
                << ", maximum " << microseconds(maximum) << '\n';
    }
    out.endSummary();
    // A damaged recording: every whole packet was played, the damage is reported last.
    if (!survey.damage.isEmpty()) {
        printError(survey.damage);
        if (status == EXIT_OK)
            status = EXIT_USAGE;
    }
    return status;
}

} // namespace RylUtilsTools
