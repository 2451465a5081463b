// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils replay: writes a recording (or a raw capture) to a serial line, each packet whole, with
// the recorded timing. Every packet has a deadline on the monotonic clock, counted from the start
// of the replay, and the writer sleeps until it with clock_nanosleep(TIMER_ABSTIME): a late
// wake-up delays that packet only, and errors do not add up over a long recording.
#include "cli.h"
#include "commands.h"
#include "json_writer.h"
#include "live_support.h"
#include "output_files.h"
#include "recording.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QFile>
#include <QtNetwork/QAbstractSocket>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Of type qint64 so that products with it are computed in 64 bits; in 32 bits, seconds times this
// factor would overflow after about 2 s.
constexpr qint64 NS_PER_S = 1000000000;
// How long before a packet's deadline the writer stops sleeping and watches the clock.
constexpr qint64 SPIN_NS = 200000;

using RylUtils::PcapngPacket;
using Segment = RylUtils::TelegramSplitter::Segment;

// The number of the signal that arrived, 0 until then. sig_atomic_t is a type a handler may write,
// and volatile makes the waiting loops in replay() read it afresh at each turn.
volatile std::sig_atomic_t g_replayStop = 0;

extern "C" void stopReplay(int signal)
{
    g_replayStop = signal;
    Output::noteStopSignal(signal);
}

// SIGINT and SIGTERM end the replay with its summary; installed without SA_RESTART, so that the
// sleep until the next deadline returns at once, and only once: a second Ctrl-C ends the tool.
class ReplaySignals
{
public:
    // Keeps the previous actions, which the destructor needs to put them back.
    ReplaySignals()
    {
        // The empty braces set every field to zero, so no member is passed to sigaction() with a
        // random value.
        struct sigaction action
        {
        };
        action.sa_handler = stopReplay;
        sigemptyset(&action.sa_mask);
        // The reset counts for each signal by itself: after a SIGINT, the first SIGTERM is still
        // caught. The constant is unsigned with its top bit set on Linux, while sa_flags is an
        // int, hence the cast.
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigaction(SIGINT, &action, &m_oldInt);
        sigaction(SIGTERM, &action, &m_oldTerm);
    }
    ~ReplaySignals()
    {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    // Not copyable, because a second object would restore the old actions a second time, and
    // possibly too early.
    ReplaySignals(const ReplaySignals &) = delete;
    ReplaySignals &operator=(const ReplaySignals &) = delete;

private:
    struct sigaction m_oldInt
    {
    };
    struct sigaction m_oldTerm
    {
    };
};

// Reads the same clock that replay() hands to clock_nanosleep(), so deadlines and measured times
// can be compared. Setting the system's time of day does not move it.
qint64 monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 20 ns become 5000000020. The cast comes before the product, so the product is 64
    // bits wide whatever time_t is.
    return qint64(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// One packet to send: its bytes and its time in the recording (ns; meaningless without times).
struct Packet
{
    QByteArray data;
    qint64 time = 0;
    Segment::Kind kind = Segment::Telegram;
};

// What loadRecording() or loadCapture() hands to replay(). A raw capture leaves timed and
// recording false and the protocol at its default, and replay() picks its error text by these
// flags.
struct Loaded
{
    std::vector<Packet> packets;
    bool timed = false; // every packet has a known time
    bool recording = false;
    PcapngPacket::Protocol protocol = PcapngPacket::Sfm;
};

// Reads a recording's packets of @p direction (Inbound or Outbound; UnknownDirection: the only
// direction there is). Returns false with @p error set.
bool loadRecording(
    QIODevice &file, const QString &path, PcapngPacket::Direction direction, Loaded &loaded, QString *error)
{
    // All packets are collected first and filtered afterwards, since only the end of the file
    // shows whether it holds one direction or two.
    RylUtils::PcapngReader reader(&file);
    PcapngPacket packet;
    std::vector<PcapngPacket> all;
    bool inbound = false;
    bool outbound = false;
    while (reader.readPacket(packet)) {
        // A packet without a known direction counts as inbound, here and in the filter below. A
        // recording of unmarked and outbound packets therefore holds both directions and needs a
        // choice.
        inbound = inbound || packet.direction != PcapngPacket::Outbound;
        outbound = outbound || packet.direction == PcapngPacket::Outbound;
        all.push_back(packet);
    }
    // The loop above ends in the same way at the end of the file and at an error; only hasError()
    // tells them apart. A recording that breaks off with an error is refused whole, before
    // anything is put into loaded.
    if (reader.hasError()) {
        *error = QStringLiteral("cannot read the recording %1: %2").arg(path, reader.errorString());
        return false;
    }
    if (direction == PcapngPacket::UnknownDirection && inbound && outbound) {
        *error
            = QStringLiteral("%1 holds both directions; choose one with --direction in or --direction out").arg(path);
        return false;
    }
    loaded.recording = true;
    // Starts true and is cleared by the first selected packet without a time. With no packet
    // selected it stays true, so an empty selection passes the timing check in replay().
    loaded.timed = true;
    bool protocolSet = false;
    for (PcapngPacket &p : all) {
        const bool out = p.direction == PcapngPacket::Outbound;
        // Outbound skips what is not outbound, Inbound skips what is, and UnknownDirection skips
        // nothing, as the check above has made sure that there is one direction only.
        if (direction == PcapngPacket::Outbound ? !out : (direction == PcapngPacket::Inbound && out))
            continue;
        // Comes after the filter, so unknown times in the direction that is not sent do not
        // matter.
        loaded.timed = loaded.timed && p.timeKnown;
        // The first selected packet with a known protocol decides for the whole replay; without
        // one the default Sfm stands.
        if (!protocolSet && p.protocol != PcapngPacket::UnknownProtocol) {
            loaded.protocol = p.protocol;
            protocolSet = true;
        }
        // The bytes can be moved out, because the collected list is dropped when the function
        // returns.
        loaded.packets.push_back({std::move(p.data), p.time, p.kind});
    }
    return true;
}

// A raw capture: one packet per segment of the stream, no times.
void loadCapture(const QByteArray &bytes, Loaded &loaded)
{
    // The largest possible frame limit, so that a long frame stays one packet instead of being
    // discarded as too long.
    RylUtils::TelegramSplitter splitter(std::numeric_limits<int>::max());
    QList<Segment> segments = splitter.feed(bytes);
    // finish() hands over what is still open at the end of the capture, so that its last bytes are
    // sent as well.
    segments.append(splitter.finish());
    // The splitter is new and gets the capture in one piece, so a segment's offset is also its
    // index in bytes.
    for (const Segment &segment : segments)
        loaded.packets.push_back({bytes.mid(segment.offset, segment.size), 0, segment.kind});
}

// Writes all of @p data to @p fd, waiting while the line's buffers are full. Returns 0, or errno.
int writeAll(int fd, QByteArrayView data)
{
    // Counts the bytes the descriptor has taken. write() may take fewer than asked, and the next
    // turn goes on from there: of 100 bytes with 60 taken, the remaining 40 are offered. Empty
    // data returns 0 without any call.
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written > 0) {
            done += written;
            continue;
        }
        if (written < 0 && errno == EINTR) {
            // A stop signal gives the packet up only while none of it has been written. Once a
            // part is out, the rest follows, so the line never ends in a packet cut by Ctrl-C.
            // replay() takes EINTR as a stop, not as a failure.
            if (g_replayStop != 0 && done == 0)
                return EINTR;
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The result of poll() is not needed: whether the line became writable, the 100 ms ran
            // out or a signal came, write() is tried again and reports the state itself.
            pollfd writable {fd, POLLOUT, 0};
            ::poll(&writable, 1, 100);
            continue;
        }
        // A write() of 0 bytes leaves errno without meaning, so it is reported as EIO; repeating
        // it could loop for ever.
        return written < 0 ? errno : EIO;
    }
    return 0;
}

// The descriptor of the line's open device.
int lineDescriptor(const RylUtils::SerialLine &line)
{
    // writeAll() needs the descriptor itself, because the write() of these Qt classes may only
    // queue the bytes for later, and a time taken after it would say little about the line.
    // qobject_cast gives null for the wrong class, so the types can be tried in turn.
    if (auto *port = qobject_cast<QSerialPort *>(line.device()))
        return port->handle();
    if (auto *socket = qobject_cast<QAbstractSocket *>(line.device()))
        return int(socket->socketDescriptor());
    // Neither a serial port nor a socket. replay() treats every negative descriptor as a device it
    // cannot write to.
    return -1;
}

// Takes the value at the nearest rank, without interpolation. The values must be in ascending
// order and the fraction above 0. With 10 values, 0.5 gives ceil(5) - 1 = index 4, and 0.99 gives
// ceil(9.9) - 1 = index 9, the largest.
qint64 percentile(const std::vector<qint64> &sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    const auto index = static_cast<size_t>(std::ceil(fraction * double(sorted.size()))) - 1;
    // Keeps the index inside the vector should rounding lift the product above the size.
    return sorted[std::min(index, sorted.size() - 1)];
}

// 1234 ns becomes "1.2 us".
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
      "Exit status: 0 replayed, 2 bad usage, a file that cannot be read, a device that cannot be\n"
      "opened or a recording (--record) that cannot be written, 3 the device failed.";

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
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("count"), QStringLiteral("Stop after N packets (over all rounds)."), QStringLiteral("N")));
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
        bool ok = false;
        speed = command.parser.value(QStringLiteral("speed")).toDouble(&ok);
        if (!ok || !(speed > 0) || !std::isfinite(speed))
            return usageError(command.name,
                QStringLiteral("--speed %1 is not a factor above 0")
                    .arg(command.parser.value(QStringLiteral("speed"))));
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
    qint64 maxGapNs = -1;
    if (command.parser.isSet(QStringLiteral("max-gap"))) {
        const auto ms
            = parseSeconds(QStringLiteral("max-gap"), command.parser.value(QStringLiteral("max-gap")), &error);
        if (!ms)
            return usageError(command.name, error);
        maxGapNs = *ms * 1000000;
    }
    qint64 count = 0;
    if (command.parser.isSet(QStringLiteral("count"))) {
        const auto parsed = parseCount(QStringLiteral("count"), command.parser.value(QStringLiteral("count")), &error);
        if (!parsed)
            return usageError(command.name, error);
        count = *parsed;
    }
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

    // The file, whole: a recording is told from a raw capture by its first bytes.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return EXIT_USAGE;
    }
    Loaded loaded;
    if (RylUtils::PcapngReader::isPcapng(file.peek(4))) {
        if (!loadRecording(file, path, direction, loaded, &error)) {
            printError(error);
            return EXIT_USAGE;
        }
    } else {
        if (direction != PcapngPacket::UnknownDirection)
            return usageError(command.name, QStringLiteral("%1 is a raw capture, which has no directions").arg(path));
        loadCapture(file.readAll(), loaded);
    }
    file.close();
    if (!loaded.timed && !ignoreTiming && rate == 0)
        return usageError(command.name,
            loaded.recording
                ? QStringLiteral("%1 has packets whose time is unknown; give --rate N or --ignore-timing").arg(path)
                : QStringLiteral("%1 is a raw capture, without times; give --rate N or --ignore-timing").arg(path));

    // Due times from the start of a round, in ns of the replay's clock.
    std::vector<qint64> due(loaded.packets.size(), 0);
    for (size_t i = 1; i < due.size(); ++i) {
        double gap = 0;
        if (rate > 0) {
            gap = double(NS_PER_S) / rate;
        } else if (!ignoreTiming) {
            qint64 recorded = std::max<qint64>(0, loaded.packets[i].time - loaded.packets[i - 1].time);
            if (maxGapNs >= 0)
                recorded = std::min(recorded, maxGapNs);
            gap = double(recorded);
        }
        due[i] = due[i - 1] + qint64(std::llround(gap / speed));
    }
    const qint64 roundNs = due.empty() ? 0 : due.back() + (rate > 0 ? qint64(double(NS_PER_S) / rate / speed) : 0);

    OutputFiles files;
    files.addInput(path, QStringLiteral("the recording %1 that replay reads").arg(path));
    if (!lineSettingsGiven->name.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive))
        files.addInput(lineSettingsGiven->name, QStringLiteral("the device %1").arg(lineSettingsGiven->name));
    const QString recordPath = command.parser.value(QStringLiteral("record"));
    const int recordIndex = command.parser.isSet(QStringLiteral("record"))
        ? files.addOutput(QStringLiteral("--record"), recordPath, QStringLiteral("the recording"))
        : -1;
    if (!files.open(&error)) {
        printError(error);
        return EXIT_USAGE;
    }
    RylUtils::SerialLine line;
    if (!line.open(lineSettingsGiven->name, lineSettingsGiven->serial)) {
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
            lineDescription(lineSettingsGiven->name, lineSettingsGiven->serial.toString()), &error)) {
        printError(error);
        return EXIT_USAGE;
    }
    recording.setProtocol(loaded.protocol == PcapngPacket::Esc ? PcapngPacket::Esc : PcapngPacket::Sfm);

    std::signal(SIGPIPE, SIG_IGN);
    const ReplaySignals signals;
    // The kernel may otherwise let a sleep run 50 us long, to batch wake-ups.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<qint64> lateness;
    lateness.reserve(std::min<size_t>(loaded.packets.size() * size_t(loops == 0 ? 1 : loops), 1u << 24));
    qint64 packetsSent = 0;
    qint64 bytesSent = 0;
    qint64 roundsDone = 0; // rounds begun
    int status = EXIT_OK;
    QString failure;
    const qint64 start = monotonicNs();
    bool stop = loaded.packets.empty();
    for (qint64 round = 0; !stop && (loops == 0 || round < loops); ++round) {
        if (count > 0 && packetsSent >= count)
            break;
        ++roundsDone; // begun
        const qint64 roundStart = start + round * roundNs;
        for (size_t i = 0; i < loaded.packets.size(); ++i) {
            if (g_replayStop != 0 || (count > 0 && packetsSent >= count)) {
                stop = true;
                break;
            }
            const qint64 deadline = roundStart + due[i];
            if (!ignoreTiming) {
                // Asleep until shortly before the deadline, then awake: a wake-up from sleep
                // comes tens of microseconds late on a busy machine.
                const qint64 wake = deadline - SPIN_NS;
                timespec at {time_t(wake / NS_PER_S), long(wake % NS_PER_S)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                    if (g_replayStop != 0)
                        break;
                }
                while (g_replayStop == 0 && monotonicNs() < deadline) { }
                if (g_replayStop != 0) {
                    stop = true;
                    break;
                }
            }
            const Packet &packet = loaded.packets[i];
            const qint64 wall = wallClockNs();
            const int written = writeAll(fd, packet.data);
            const qint64 done = monotonicNs();
            if (written == EINTR) {
                stop = true;
                break;
            }
            if (written != 0) {
                failure = QStringLiteral("cannot write to %1: %2")
                              .arg(lineSettingsGiven->name, QString::fromLocal8Bit(std::strerror(written)));
                status = EXIT_LOST;
                stop = true;
                break;
            }
            if (!ignoreTiming)
                lateness.push_back(std::max<qint64>(0, done - deadline));
            ++packetsSent;
            bytesSent += packet.data.size();
            if (recording.isOpen() && !recording.write(PcapngPacket::Outbound, packet.kind, wall, packet.data)) {
                failure = recording.errorString();
                status = EXIT_USAGE;
                stop = true;
                break;
            }
        }
    }
    if (status != EXIT_LOST && !line.drain(RylUtils::SerialLine::DEFAULT_DRAIN_TIMEOUT_MS, &error)) {
        failure = error;
        status = EXIT_LOST;
    }
    const qint64 elapsed = monotonicNs() - start;
    recording.close();
    line.close();
    if (!failure.isEmpty())
        printError(failure);

    std::sort(lateness.begin(), lateness.end());
    const qint64 median = percentile(lateness, 0.5);
    const qint64 p99 = percentile(lateness, 0.99);
    const qint64 maximum = lateness.empty() ? 0 : lateness.back();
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
        out << "replay: " << QByteArray::number(packetsSent) << " packets, " << QByteArray::number(bytesSent)
            << " bytes in " << QByteArray::number(double(elapsed) / double(NS_PER_S), 'f', 3) << " s ("
            << QByteArray::number(roundsDone) << (roundsDone == 1 ? " loop)\n" : " loops)\n");
        if (ignoreTiming)
            out << "  lateness: timing ignored\n";
        else
            out << "  lateness: median " << microseconds(median) << ", 99th percentile " << microseconds(p99)
                << ", maximum " << microseconds(maximum) << '\n';
    }
    out.endSummary();
    return status;
}

} // namespace RylUtilsTools
