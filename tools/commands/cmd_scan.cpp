// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils scan: cuts a raw capture into telegrams, decodes them and reports every segment.
#include "process/cli.h"
#include "commands/commands.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"
#include "process/tool_time.h"
#include "engine/recording.h"
#include "engine/recording_input.h"
#include "present/report.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QFile>
#include <QtCore/QIODevice>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr qsizetype READ_SIZE = 1 << 16; // bytes read from the capture at a time

// A recording on a pipe (or a terminal), for the reader, which takes it block by block: each
// read gives what the pipe holds (up to 64 KiB at a time, kept here), and waits for input, or
// for a stop signal, only when nothing is held, so that every packet is scanned as soon as its
// block is complete. The bytes read to tell a recording come first. At the end of the input,
// and on a stop signal, a read gives 0 and waitForReadyRead() false: the reader ends there.
class PipeDevice : public QIODevice
{
public:
    PipeDevice(int fd, const StopSignals &signals, QByteArray head)
        : m_fd(fd)
        , m_signals(signals)
        , m_held(std::move(head))
    {
    }
    [[nodiscard]] bool isSequential() const override { return true; }
    bool waitForReadyRead(int) override { return false; } // readData() has waited already

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        while (m_next == m_held.size() && !m_ended) {
            if (!m_signals.waitForInput(m_fd)) {
                m_ended = true;
                break;
            }
            m_held.resize(READ_SIZE);
            m_next = 0;
            const ssize_t got = ::read(m_fd, m_held.data(), size_t(m_held.size()));
            m_held.resize(got > 0 ? qsizetype(got) : 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                setErrorString(systemError(errno));
                return -1;
            }
            m_ended = got == 0;
        }
        const qint64 n = std::min<qint64>(maxSize, m_held.size() - m_next);
        std::memcpy(data, m_held.constData() + m_next, size_t(n));
        m_next += qsizetype(n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    int m_fd;
    const StopSignals &m_signals;
    QByteArray m_held; // read from the pipe, from m_next on not handed out yet
    qsizetype m_next = 0;
    bool m_ended = false;
};

// True when both descriptors are the same terminal.
bool sameTerminal(int a, int b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0
        && sa.st_rdev == sb.st_rdev;
}

// Progress on standard error, only when it is a terminal that does not also show the results,
// and only when the scan takes a while.
class Progress
{
public:
    explicit Progress(qint64 total)
        : m_total(total)
        , m_enabled(::isatty(STDERR_FILENO) == 1 && !sameTerminal(STDOUT_FILENO, STDERR_FILENO))
        , m_startMs(monotonicMs())
    {
    }
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void update(qint64 done)
    {
        const qint64 elapsed = monotonicMs() - m_startMs;
        if (!m_enabled || elapsed < m_next)
            return;
        m_next = elapsed + 200;
        if (m_next < 1000)
            return; // a short scan shows nothing
        QByteArray line = "\rscanned " + QByteArray::number(double(done) / (1 << 20), 'f', 1) + " MiB";
        if (m_total > 0)
            line += " of " + QByteArray::number(double(m_total) / (1 << 20), 'f', 1) + " MiB ("
                + QByteArray::number(done * 100 / m_total) + "%)";
        line += "\033[K";
        std::fputs(line.constData(), stderr);
        m_shown = true;
    }
    // Removes the progress line, before anything else is written to standard error.
    void clear()
    {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
        m_shown = false;
    }

private:
    qint64 m_next = 0;
    qint64 m_total;
    bool m_enabled;
    qint64 m_startMs; // on monotonicMs()
    bool m_shown = false;
};

// Watches whether a capture holds nothing but hex digits and white space: hex text that was
// meant to be converted to bytes first.
class HexTextCheck
{
public:
    void feed(QByteArrayView bytes)
    {
        if (!m_hexOnly)
            return;
        for (const char c : bytes) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && !std::isspace(static_cast<unsigned char>(c))) {
                m_hexOnly = false;
                return;
            }
            m_digits = m_digits || std::isxdigit(static_cast<unsigned char>(c));
        }
    }
    [[nodiscard]] bool looksLikeHexText() const noexcept { return m_hexOnly && m_digits; }

private:
    bool m_hexOnly = true;
    bool m_digits = false;
};

// What `scan --help` says in front of the options.
const char SCAN_HELP[]
    = "Cuts a raw capture of a serial line into telegrams, decodes each one (SFM, or ESC with --esc)\n"
      "and prints one line per telegram, failed telegram and discarded range, in stream order, then\n"
      "a summary. Reads standard input when FILE is - or missing. From a pipe or a terminal each line\n"
      "appears as soon as its telegram is complete; SIGINT (Ctrl-C) or SIGTERM ends the scan with\n"
      "its summary.\n"
      "\n"
      "Lines, each starting with the byte offset in the capture:\n"
      "         3  telegram   id=0x123 rtr=false length=2 payload=11 22   (ESC: length=3 payload=41 42 43)\n"
      "        37  error      \"Checksum error\" telegram=02 01 24 ... 03    (the codec's error text)\n"
      "        83  discarded  8 bytes: frame cut off by the next STX\n"
      "  (or outside a frame, frame longer than N bytes, frame unfinished at the end of the input,\n"
      "  frame unfinished when the line was lost), then\n"
      "  summary: B bytes, T telegrams, D decoded, F failed, N bytes discarded in R ranges\n"
      "    N x TEXT                          one line per error text\n"
      "    id=0x123 telegrams=T bytes=B errors=E   per identifier, with --stats (id=? for a failed\n"
      "                                      telegram too short to name one; bytes: STX to ETX)\n"
      "  \"summary (incomplete)\" and a line \"  incomplete: REASON\" when the capture was not read to\n"
      "  its end (a read error, a signal).\n"
      "The ESC decoder checks only the frame: a telegram that is not what the encoder writes for its\n"
      "payload (a wrong check byte, a byte left unmasked) fails with \"not in the encoder's form\".\n"
      "\n"
      "With --json, one object per line, keys in alphabetical order:\n"
      "  type \"telegram\":  offset, size, payload (hex), and for SFM id (a number) and rtr\n"
      "  type \"error\":     offset, size, telegram (hex), and either error (the codec's text, and\n"
      "                    for SFM id, the identifier its header names, when it is readable) or\n"
      "                    check (the tool's own check, ESC) with payload\n"
      "  type \"discarded\": offset, size, reason (outside-frame, interrupted, too-long, incomplete,\n"
      "                    cut-by-loss)\n"
      "  type \"summary\":   bytes, telegrams, decoded, failed, errors {text: count}, checks {text:\n"
      "                    count} (ESC), discardedBytes, discardedRanges, ids [{id, telegrams, bytes,\n"
      "                    errors}] (--stats), incomplete (the reason, when there is one)\n"
      "\n"
      "The filters --id and --errors-only choose the lines shown; the summary always counts\n"
      "everything. --id matches a failed telegram by the identifier its header names, and hides the\n"
      "discarded ranges.\n"
      "\n"
      "A frame longer than --max-frame bytes (default %1, the largest SFM telegram) is discarded as\n"
      "too long. Raise it for ESC telegrams with long payloads: N payload bytes take up to 2N + 4.\n"
      "\n"
      "A pcapng recording (rylutils monitor --record, Wireshark), told apart from a raw capture by\n"
      "its first bytes, is read as the line's bytes it holds: each direction of each line is one\n"
      "stream with its own offsets, cut as a raw capture is, and decoded with the protocol its packets\n"
      "carry (SFM or ESC; every stream as ESC with --esc; --id shows and --stats counts no ESC\n"
      "telegram, which carries no identifier); lines come in file order, each with the\n"
      "time of the packet that brought its first byte (--time; none where the recording marks the\n"
      "time unknown), and JSON objects also carry \"direction\" (in, out). --record FILE converts a\n"
      "raw capture into a recording, one packet per segment, inbound, its times marked unknown.\n"
      "A packet of an unfinished frame that more of its stream follows (the recorder's line was lost\n"
      "there) ends that frame, as \"frame unfinished when the line was lost\": it is never joined to\n"
      "the bytes after the loss.\n"
      "\n"
      "A recording on a pipe is read as it comes, packet by packet. A damaged recording (cut off, a\n"
      "bad block) is scanned up to its last whole packet; the damage is reported with its offset.\n"
      "--interval reports a run of more than 100 empty intervals (a gap in the recorded times) as\n"
      "one line, with empty-intervals=N (JSON emptyIntervals).\n"
      "\n"
      "Exit status: 0 every telegram decoded; 1 a telegram failed; 2 bad usage, a capture that cannot\n"
      "be read (also part-way, as a damaged recording: the error is reported before the summary,\n"
      "which says it is incomplete), or output that cannot be written.";

// A terminal or serial device named as the capture: read raw (no line editing, which would eat
// every ETX, no echo, no flow control characters taken out) and put back as it was on exit.
class RawTerminal
{
public:
    RawTerminal() = default;
    ~RawTerminal() { restore(); }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

    // Sets @p fd raw; false with @p error set when the device refuses.
    bool setRaw(int fd, QString *error)
    {
        if (::tcgetattr(fd, &m_saved) != 0) {
            *error = systemError(errno);
            return false;
        }
        termios raw = m_saved;
        ::cfmakeraw(&raw);
        raw.c_cflag |= CLOCAL | CREAD;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
            *error = systemError(errno);
            return false;
        }
        m_fd = fd;
        return true;
    }
    void restore()
    {
        if (m_fd >= 0)
            ::tcsetattr(m_fd, TCSANOW, &m_saved);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    termios m_saved {};
};

} // namespace

int scan(const QStringList &arguments)
{
    Command command(QStringLiteral("scan"), QStringLiteral("[FILE|-] [options]"),
        QString::fromUtf8(SCAN_HELP).arg(RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE));
    addReportOptions(command);
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("summary"), QStringLiteral("Print only the summary, no line per segment.")));
    addTimeOption(command,
        QStringLiteral("For a recording: the time stamp in front of each line, absolute (local time of day, the "
                       "default), delta, zero (as monitor) or none."));
    command.parser.addOption(QCommandLineOption(QStringLiteral("record"),
        QStringLiteral("Also write the raw capture as a pcapng recording to FILE (times unknown)."),
        QStringLiteral("FILE")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("interval"),
        QStringLiteral("For a recording: the load of each line and direction every SECONDS of the recorded "
                       "times, as monitor --interval prints it, over the speed in the line's description "
                       "(\"9600 8N1\"; none without one); the summary adds each one's minimum, mean and "
                       "maximum load and busiest identifiers."),
        QStringLiteral("SECONDS")));
    command.parser.addPositionalArgument(QStringLiteral("FILE"),
        QStringLiteral("The capture or recording, or - for standard input."), QStringLiteral("[FILE|-]"));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList files = command.parser.positionalArguments();
    if (files.size() > 1)
        return usageError(command.name, QStringLiteral("scan reads one capture, not %1").arg(files.size()));
    std::optional<ReportOptions> options = reportOptions(command);
    if (!options)
        return EXIT_USAGE;
    options->summaryOnly = command.parser.isSet(QStringLiteral("summary"));
    const std::optional<TimeStamps> recordedTime = timeOption(command, true);
    if (!recordedTime)
        return EXIT_USAGE;
    const QString recordPath = command.parser.value(QStringLiteral("record"));
    qint64 intervalMs = 0;
    if (!readSecondsOption(command, QStringLiteral("interval"), &intervalMs))
        return EXIT_USAGE;
    const QString path = files.isEmpty() ? QStringLiteral("-") : files.first();
    if (path.isEmpty())
        return usageError(
            command.name, QStringLiteral("the FILE name is empty; name a capture, or - for standard input"));

    const bool standardInput = path == QLatin1String("-");
    if (standardInput && Output::standardInputClosed()) {
        printError(QStringLiteral("cannot read standard input: it is closed"));
        return EXIT_USAGE;
    }
    if (!standardInput) {
        const QString directory = directoryError(path);
        if (!directory.isEmpty()) {
            printError(directory);
            return EXIT_USAGE;
        }
    }
    // A device is opened without waiting for a carrier and without becoming the controlling
    // terminal; it is read blocking once it is set up.
    struct stat named
    {
    };
    const bool device
        = !standardInput && ::stat(QFile::encodeName(path).constData(), &named) == 0 && S_ISCHR(named.st_mode);
    const int fd = standardInput
        ? STDIN_FILENO
        : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (device ? O_NONBLOCK : 0));
    if (fd < 0) {
        printError(QStringLiteral("cannot read %1: %2").arg(path, systemError(errno)));
        return EXIT_USAGE;
    }
    RawTerminal terminal;
    if (!standardInput && ::isatty(fd) == 1) {
        QString error;
        if (!terminal.setRaw(fd, &error)) {
            printError(QStringLiteral("cannot read %1: it is a terminal or serial device that cannot be set to raw "
                                      "mode (%2); use 'rylutils monitor %1'")
                           .arg(path, error));
            ::close(fd);
            return EXIT_USAGE;
        }
    }
    if (device)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const QString name = standardInput ? QStringLiteral("standard input") : path;
    struct stat status
    {
    };
    const bool regularFile = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (standardInput && files.isEmpty() && ::isatty(fd) == 1)
        printError(QStringLiteral("reading the capture from standard input (a terminal); end it with Ctrl-D, "
                                  "or name a FILE"));
    // Live input (a pipe, a terminal, a device) shows every line as soon as its telegram is
    // complete; a file is read and written in large pieces.
    options->flush = regularFile ? ReportOptions::Flush::WhenFull : ReportOptions::Flush::PerRead;

    // A recording is told by its first bytes; it is read in place from a file, and from a pipe
    // as it comes, block by block.
    char head[4] = {};
    ssize_t headSize = 0;
    QByteArray piped;
    if (regularFile) {
        headSize = ::pread(fd, head, sizeof head, 0);
    } else if (!device && ::isatty(fd) != 1) {
        while (headSize < qsizetype(sizeof head)) {
            const ssize_t got = ::read(fd, head + headSize, sizeof head - size_t(headSize));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            headSize += got;
        }
        piped = QByteArray(head, headSize);
    }
    if (RylUtils::PcapngReader::isPcapng(QByteArrayView(head, headSize > 0 ? headSize : 0))) {
        if (!recordPath.isEmpty()) {
            if (!standardInput)
                ::close(fd);
            return usageError(
                command.name, QStringLiteral("%1 is a recording already; --record converts a raw capture").arg(name));
        }
        options->time = *recordedTime;
        const bool escGiven = command.parser.isSet(QStringLiteral("esc"));
        const StopSignals signals(StopSignals::Mode::Interrupt);
        const auto stopReason = [] {
            return StopSignals::stopSignal() != 0 ? StopSignals::describe(StopSignals::stopSignal()) : QString();
        };
        if (regularFile) {
            QFile file;
            file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
            return scanRecording(file, name, *options, escGiven, intervalMs, stopReason);
        }
        PipeDevice pipe(fd, signals, piped);
        pipe.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const int result = scanRecording(pipe, name, *options, escGiven, intervalMs, stopReason);
        if (!standardInput)
            ::close(fd);
        return result;
    }
    if (intervalMs > 0) {
        if (!standardInput)
            ::close(fd);
        return usageError(command.name,
            QStringLiteral("--interval counts over a recording's times; %1 is a raw capture, which has none")
                .arg(name));
    }
    Recording recording;
    {
        OutputFiles outputs;
        outputs.addInput(path, standardInput ? name : QStringLiteral("the capture %1").arg(path));
        const int recordIndex = recordPath.isEmpty()
            ? -1
            : outputs.addOutput(QStringLiteral("--record"), recordPath, QStringLiteral("the recording"));
        QString error;
        if (!outputs.open(&error)) {
            printError(error);
            if (!standardInput)
                ::close(fd);
            return EXIT_USAGE;
        }
        outputs.commit();
        if (recordIndex >= 0 && !recording.open(outputs.take(recordIndex), recordPath, name, QString(), &error)) {
            printError(error);
            if (!standardInput)
                ::close(fd);
            return EXIT_USAGE;
        }
        recording.setProtocol(options->esc ? RylUtils::PcapngPacket::Esc : RylUtils::PcapngPacket::Sfm);
    }
    // --record: one packet per segment, inbound, its time unknown, from a stream of values of its
    // own. The report stays on the splitter's segments, decoded once each: the values' queue and
    // read times cost scan --summary about 1.6x the splitter and decoder alone.
    TelegramPipeline recordPipeline;
    recordPipeline.addSink(&recording);
    recording.setFailureHandler([&recording] { printError(recording.errorString()); });
    StreamSource recorder(recordPipeline, 0, RylUtils::PcapngPacket::Inbound,
        options->esc ? RylUtils::Telegram::Esc : RylUtils::Telegram::Sfm, options->maximumFrameSize);
    auto record = [&recording, &recorder](QByteArrayView chunk) {
        if (recording.isOpen() && !recording.failed())
            recorder.feed(chunk, 0);
    };

    Output out;
    Reporter reporter(out, *options);
    RylUtils::TelegramSplitter splitter(options->maximumFrameSize);
    const StopSignals signals(StopSignals::Mode::Interrupt);
    Progress progress(regularFile ? static_cast<qint64>(status.st_size) : 0);
    HexTextCheck hexText;
    QByteArray buffer(READ_SIZE, Qt::Uninitialized);
    QString incomplete;
    bool readFailed = false;
    if (!piped.isEmpty()) { // the first bytes of a pipe, read to tell a recording
        hexText.feed(piped);
        record(piped);
        reporter.segments(splitter.feed(piped));
        reporter.readDone();
    }
    for (;;) {
        if (regularFile ? StopSignals::stopSignal() != 0 : !signals.waitForInput(fd))
            break;
        const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int readError = errno;
            progress.clear();
            out.flush(); // what was read so far comes first
            const QString done = QString::fromLatin1(counted(splitter.position(), "byte"));
            printError(QStringLiteral("cannot read %1 after %2: %3")
                           .arg(name, done, systemError(readError)));
            incomplete
                = QStringLiteral("read error after %1: %2").arg(done, systemError(readError));
            readFailed = true;
            break;
        }
        if (got == 0)
            break;
        const QByteArrayView chunk(buffer.constData(), got);
        hexText.feed(chunk);
        record(chunk);
        reporter.segments(splitter.feed(chunk));
        reporter.readDone();
        if (out.failed()) { // nobody reads the rest: the summary and the recording end here
            incomplete = QStringLiteral("standard output failed after %1 bytes").arg(splitter.position());
            break;
        }
        progress.update(splitter.position());
    }
    if (StopSignals::stopSignal() != 0 && incomplete.isEmpty())
        incomplete = StopSignals::describe(StopSignals::stopSignal());
    terminal.restore();
    if (!standardInput)
        ::close(fd);
    progress.clear();
    reporter.segments(splitter.finish());
    if (recording.isOpen() && !recording.failed())
        recorder.finish();
    recording.close();
    out.beginSummary();
    reporter.summary(splitter.position(), incomplete);
    out.endSummary();
    if (hexText.looksLikeHexText() && !readFailed)
        printError(QStringLiteral("%1 holds only hex digits and white space: it looks like hex text, not the "
                                  "raw bytes of a capture. Convert it first, e.g. xxd -r -p %2 > capture.bin")
                       .arg(name, standardInput ? QStringLiteral("hex.txt") : path));
    if (readFailed || recording.failed() || Output::writeFailed())
        return EXIT_USAGE;
    return reporter.anyFailed() ? EXIT_DECODE_FAILED : EXIT_OK;
}

} // namespace RylUtilsTools
