// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils send: writes SFM or ESC telegrams to a live serial line (one, --repeat, or a file of
// ID#DATA lines on its schedule), and with --listen reads the replies as monitor does
// (commands/live_line.h); --record holds both directions.
#include "process/cli.h"
#include "commands/commands.h"
#include "engine/line_load.h"
#include "process/live_support.h"
#include "process/output_files.h"
#include "process/stop_signals.h"
#include "engine/recording.h"
#include "engine/send_schedule.h"
#include "engine/telegram_text.h"
#include "present/report.h"
#include "process/tool_time.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "commands/live_line.h"

namespace RylUtilsTools {

namespace {

constexpr int DEFAULT_SEND_TIMEOUT_MS = RylUtils::SerialLine::DEFAULT_DRAIN_TIMEOUT_MS;

// --- send --repeat and send --file ---------------------------------------------------------

/** One telegram that send writes: an SFM message, or an ESC payload (a line of telegram text). */
using Outgoing = TelegramLine;

/**
 * Writes @p telegram through @p reader's channel and waits until @p line has transmitted it,
 * within @p timeoutMs; the reader records it when asked to (LiveReader::setSentRecording()).
 * Returns EXIT_OK, or after printing why, EXIT_USAGE when @p recording could not take it and
 * EXIT_LOST when the line did not.
 */
int writeTelegram(LiveReader &reader, SerialLine &line, const Recording &recording, const Outgoing &telegram,
    bool esc, qint64 timeoutMs)
{
    TelegramChannel *channel = reader.channel();
    const bool written = channel && (esc ? channel->sendEsc(telegram.payload) : channel->sendSfm(telegram.message));
    if (written && recording.isOpen() && recording.failed()) {
        printError(recording.errorString());
        return EXIT_USAGE;
    }
    QString error;
    if (!written || !line.drain(static_cast<int>(timeoutMs), &error)) {
        // The line's own message names the device and what is left.
        printError(written ? error
                           : QStringLiteral("cannot write to %1: %2")
                                 .arg(line.name(), line.device() ? line.device()->errorString() : QString()));
        return EXIT_LOST;
    }
    return EXIT_OK;
}

/**
 * Reads every telegram of @p text. Returns nothing after printing the first bad line, with its
 * number.
 */
std::optional<QList<Outgoing>> readTelegramFile(const QString &fileName, const QByteArray &text, bool esc)
{
    QList<Outgoing> telegrams;
    const QString all = QString::fromUtf8(text);
    qint64 number = 0;
    for (const QStringView line : QStringView(all).split(u'\n')) {
        ++number;
        const TelegramLine read = parseTelegramLine(line, esc);
        if (read.kind == TelegramLine::Bad) {
            printError(telegramLineError(fileName, number, line, read.error));
            return std::nullopt;
        }
        if (read.kind == TelegramLine::Telegram)
            telegrams.append(read);
    }
    return telegrams;
}

/** What send writes, how often and how fast. */
struct SendPlan
{
    QList<Outgoing> telegrams; ///< in order; empty with a stream
    qint64 repeat = 1; ///< passes over the telegrams; 0: until a signal
    qint64 intervalMs = 0; ///< from the start of one telegram to the next; 0: one after the other
    qint64 timeoutMs = DEFAULT_SEND_TIMEOUT_MS; ///< for each telegram
    qint64 listenMs = 0; ///< after the last telegram
    int streamFd = -1; ///< telegrams read from here line by line as they come, instead of telegrams
    QString streamName; ///< "standard input" or the file's name, for messages
    bool esc = false;
};

/**
 * Writes the telegrams of a SendPlan through a LiveReader's channel, each when it is due: telegram
 * k (counted over every pass) at k x interval from the start, so that late timers do not add
 * up. A telegram that cannot go out in time (the line or the input held it up) goes at once,
 * and those after it keep the interval from it. Each is written and transmitted (drain) before
 * the next; a signal meanwhile takes effect once it has gone (or --timeout has passed). Once
 * the last one has gone, the reader listens --listen MS longer, then stops.
 */
class Sender
{
public:
    Sender(const SendPlan &plan, LiveReader &monitor, SerialLine &line, const Recording &recording)
        : m_plan(plan)
        , m_monitor(monitor)
        , m_line(line)
        , m_recording(recording)
        , m_schedule(plan.streamFd >= 0 ? SendSchedule::STREAM : plan.telegrams.size(), plan.repeat, plan.intervalMs)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { sendDue(); });
        m_listenTimer.setSingleShot(true);
        QObject::connect(&m_listenTimer, &QTimer::timeout, [this] { m_monitor.stop(true); });
    }

    /** Starts sending once the reader runs its loop. */
    void start()
    {
        m_schedule.start(monotonicMs());
        if (m_plan.streamFd >= 0) {
            m_notifier.emplace(m_plan.streamFd, QSocketNotifier::Read);
            QObject::connect(&*m_notifier, &QSocketNotifier::activated, [this] { readStream(); });
        } else {
            m_inputDone = true;
        }
        m_timer.start(0);
    }

    /** EXIT_OK, or the status of what went wrong while sending. */
    [[nodiscard]] int status() const noexcept { return m_status; }

    /** "sent 3 telegrams, 30 bytes" (or "sent 2 of 3 telegrams, ...", stopped early) on standard error. */
    void printSummary() const { printNote(m_schedule.summary()); }

private:
    // The telegram due now: of the file, or the first that the stream brought.
    Outgoing take()
    {
        const qint64 index = m_schedule.take(monotonicMs());
        if (m_plan.streamFd < 0)
            return m_plan.telegrams.at(index);
        Outgoing telegram = m_queue.takeFirst();
        if (m_notifier && !m_inputDone && m_queue.size() < STREAM_QUEUE_LIMIT)
            m_notifier->setEnabled(true);
        return telegram;
    }

    [[nodiscard]] bool anyLeft() const { return m_plan.streamFd < 0 ? m_schedule.hasNext() : !m_queue.isEmpty(); }

    void sendDue()
    {
        if (m_finished || m_failed)
            return;
        if (!anyLeft()) {
            if (!m_inputError.isEmpty()) { // what came before the bad line has gone
                printError(m_inputError);
                fail(EXIT_USAGE);
            } else if (m_inputDone) {
                finish();
            }
            return; // the stream brings more, and calls again
        }
        if (const qint64 wait = m_schedule.waitMs(monotonicMs()); wait > 0) {
            m_timer.start(static_cast<int>(qMin<qint64>(wait, INT_MAX)));
            return;
        }
        const Outgoing telegram = take();
        if (!m_monitor.channel()) // the line is gone; the reader has stopped
            return;
        const qint64 before = m_monitor.bytesWritten();
        if (const int status = writeTelegram(m_monitor, m_line, m_recording, telegram, m_plan.esc, m_plan.timeoutMs);
            status != EXIT_OK) {
            fail(status);
            return;
        }
        m_schedule.sent(m_monitor.bytesWritten() - before);
        m_timer.start(static_cast<int>(qMin<qint64>(m_schedule.waitMs(monotonicMs()), INT_MAX)));
    }

    // The last telegram has gone: listen for --listen MS, or stop.
    void finish()
    {
        m_finished = true;
        if (m_plan.listenMs > 0)
            m_listenTimer.start(static_cast<int>(m_plan.listenMs));
        else
            m_monitor.stop(true);
    }

    void fail(int status)
    {
        m_failed = true;
        m_status = status;
        if (m_notifier)
            m_notifier->setEnabled(false);
        m_monitor.stop(true);
    }

    // One read of the stream: every complete line is read and queued; the rest waits for more.
    void readStream()
    {
        char buffer[65536];
        const ssize_t got = ::read(m_plan.streamFd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got < 0) {
            inputFailed(QStringLiteral("cannot read %1: %2")
                            .arg(m_plan.streamName, systemError(errno)));
        } else if (got == 0) {
            m_inputDone = true;
            m_notifier->setEnabled(false);
            if (!m_pending.isEmpty()) // a last line without its newline
                takeLine(std::exchange(m_pending, QByteArray()));
        } else {
            m_pending.append(buffer, got);
            qsizetype start = 0;
            for (qsizetype end = m_pending.indexOf('\n'); end >= 0 && !m_inputDone;
                 end = m_pending.indexOf('\n', start)) {
                takeLine(m_pending.mid(start, end - start));
                start = end + 1;
            }
            m_pending.remove(0, start);
            if (m_queue.size() >= STREAM_QUEUE_LIMIT) // the line is slower than the input: wait for it
                m_notifier->setEnabled(false);
        }
        if (!m_failed && !m_timer.isActive())
            sendDue();
    }

    void takeLine(const QByteArray &bytes)
    {
        ++m_lineNumber;
        const QString text = QString::fromUtf8(bytes);
        const TelegramLine line = parseTelegramLine(text, m_plan.esc);
        if (line.kind == TelegramLine::Telegram)
            m_queue.append(line);
        else if (line.kind == TelegramLine::Bad)
            inputFailed(telegramLineError(m_plan.streamName, m_lineNumber, text, line.error));
    }

    // The input ends here: what it brought before is still sent, then the run ends with @p error.
    void inputFailed(const QString &error)
    {
        m_inputError = error;
        m_inputDone = true;
        m_notifier->setEnabled(false);
    }

    static constexpr qsizetype STREAM_QUEUE_LIMIT = 1024; // telegrams read ahead of the line at most

    SendPlan m_plan;
    LiveReader &m_monitor;
    SerialLine &m_line;
    const Recording &m_recording; // --record, when open
    SendSchedule m_schedule; // on monotonicMs()
    QTimer m_timer; // the next telegram's time
    QTimer m_listenTimer;
    std::optional<QSocketNotifier> m_notifier; // the stream
    QList<Outgoing> m_queue; // what the stream has brought
    QByteArray m_pending; // the stream's unfinished line
    qint64 m_lineNumber = 0; // the stream's lines read
    QString m_inputError; // a bad line or a failed read, once the telegrams before it have gone
    int m_status = EXIT_OK;
    bool m_inputDone = false;
    bool m_finished = false;
    bool m_failed = false;
};

} // namespace

namespace {

// Reads all of @p fd (until its end); returns nothing and sets @p error when a read fails.
std::optional<QByteArray> readAll(int fd, QString *error)
{
    QByteArray all;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = systemError(errno);
            return std::nullopt;
        }
        if (got == 0)
            return all;
        all.append(buffer, got);
    }
}

// The telegrams of --file into @p plan: a regular file (or any input, with --repeat, which
// repeats it) is read and checked whole before anything is sent; other input (standard input, a
// pipe) is read line by line while sending. Returns an exit status when send cannot run.
std::optional<int> readTelegramInput(const Command &command, const QString &name, SendPlan &plan, int *openedFd)
{
    const bool standardInput = name == QLatin1String("-");
    plan.streamName = standardInput ? QStringLiteral("standard input") : name;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        if (name.isEmpty())
            return usageError(
                command.name, QStringLiteral("the --file name is empty; name a file, or - for standard input"));
        fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printError(QStringLiteral("cannot read %1: %2").arg(name, systemError(errno)));
            return EXIT_USAGE;
        }
        *openedFd = fd;
    }
    struct stat status
    {
    };
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular && plan.repeat == 1) {
        plan.streamFd = fd;
        return std::nullopt;
    }
    QString error;
    const std::optional<QByteArray> text = readAll(fd, &error);
    if (!text) {
        printError(QStringLiteral("cannot read %1: %2").arg(plan.streamName, error));
        return EXIT_USAGE;
    }
    const std::optional<QList<Outgoing>> telegrams = readTelegramFile(plan.streamName, *text, plan.esc);
    if (!telegrams)
        return EXIT_USAGE;
    plan.telegrams = *telegrams;
    return std::nullopt;
}

// Closes a descriptor on the way out.
struct FdCloser
{
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

int send(const QStringList &arguments)
{
    Command command(QStringLiteral("send"),
        QStringLiteral("DEVICE [options] (--id ID [--rtr] [HEX] | --esc HEX | [--esc] --file FILE)"),
        QStringLiteral("Writes one telegram to a serial line (or tcp://HOST:PORT) and waits until it has "
                       "been sent. With --listen MS it then prints what arrives for MS milliseconds, as "
                       "monitor does.\n"
                       "--repeat sends it again and again, one every --interval MS; --file sends the "
                       "telegrams of a file instead, one per line as cansend writes CAN frames: "
                       "123#11223344, 123#11.22.33, 123# (no payload), 123#R (a remote request), the "
                       "identifier in hex; with --esc each line is a payload in hex ('' for an empty "
                       "one). Blank lines and lines starting with # are skipped. A file is checked "
                       "whole before anything is sent; standard input (--file -) and pipes are read "
                       "line by line while sending, and a bad line there stops the sending. The line "
                       "stays open between telegrams; a summary of what was sent goes to standard "
                       "error. A signal stops the sending once the telegram under way has gone.\n"
                       "Exit status: 0 sent (and no reply failed to decode), 1 a reply failed to "
                       "decode, 2 bad usage, a bad line in the input, or the device cannot be opened, "
                       "3 the device failed or did not take a telegram within --timeout."));
    addListenOptions(command, false);
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("id"), QStringLiteral("SFM identifier, 0 to 32767 (or 0x0 to 0x7fff)."), QStringLiteral("ID")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rtr"), QStringLiteral("Set the remote-request flag.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("listen"),
        QStringLiteral("Print what arrives while sending, and for MS milliseconds after the last telegram."),
        QStringLiteral("MS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("timeout"),
        QStringLiteral("Give up when a telegram has not been written and transmitted within SECONDS "
                       "(default %1; the wait for the line to send it, tcdrain, included), exit status 3.")
            .arg(DEFAULT_SEND_TIMEOUT_MS / 1000),
        QStringLiteral("SECONDS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("repeat"),
        QStringLiteral("Send the telegram (with --file: the whole file) N times, or with inf until Ctrl-C "
                       "or SIGTERM. Standard input is then read to its end first, and checked as a file is."),
        QStringLiteral("N|inf")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("interval"),
        QStringLiteral("With --repeat or --file: start a telegram every MS milliseconds, counted from the "
                       "first, so that delays do not add up (default 0: each as soon as the one before "
                       "has gone)."),
        QStringLiteral("MS")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("file"),
        QStringLiteral("Send the telegrams of FILE, one per line (- for standard input), instead of --id "
                       "or --esc HEX."),
        QStringLiteral("FILE")));
    command.parser.addPositionalArgument(
        QStringLiteral("DEVICE"), QStringLiteral("The serial device, or tcp://HOST:PORT."));
    command.parser.addPositionalArgument(QStringLiteral("HEX"),
        QStringLiteral("Payload as hex (spaces allowed); up to 255 bytes for SFM. With --esc it is required: "
                       "'' sends an empty payload."),
        QStringLiteral("[HEX]"));
    if (const auto done = command.parse(arguments))
        return *done;
    QStringList positional = command.parser.positionalArguments();
    if (positional.isEmpty())
        return usageError(command.name, QStringLiteral("missing the DEVICE"));
    const QString deviceName = positional.takeFirst();
    const bool esc = command.parser.isSet(QStringLiteral("esc"));
    const bool fromFile = command.parser.isSet(QStringLiteral("file"));
    if (esc && (command.parser.isSet(QStringLiteral("id")) || command.parser.isSet(QStringLiteral("rtr"))))
        return usageError(
            command.name, QStringLiteral("--id and --rtr make an SFM message; --esc sends a bare payload"));
    if (fromFile
        && (command.parser.isSet(QStringLiteral("id")) || command.parser.isSet(QStringLiteral("rtr"))
            || !positional.isEmpty()))
        return usageError(command.name, QStringLiteral("--file gives the telegrams; leave out --id, --rtr and HEX"));
    if (!fromFile && !esc && !command.parser.isSet(QStringLiteral("id")))
        return usageError(command.name, QStringLiteral("--id is required (or --esc for an ESC payload, or --file)"));
    if (!fromFile && esc && positional.isEmpty())
        return usageError(command.name, QStringLiteral("--esc needs the payload as HEX ('' for an empty one)"));

    QString error;
    Outgoing one; // without --file
    RylUtils::SfmMessage &message = one.message;
    QByteArray &payload = one.payload;
    if (!fromFile) {
        const std::optional<QByteArray> hex = parseHex(positional.join(QLatin1Char(' ')), &error);
        if (!hex)
            return usageError(command.name, error);
        payload = *hex;
    }
    if (!fromFile && !esc) {
        const QString idText = command.parser.value(QStringLiteral("id"));
        const std::optional<unsigned int> id = parseId(idText);
        if (!id)
            return usageError(
                command.name, QStringLiteral("--id %1 is not an identifier from 0 to 32767 (0x7fff)").arg(idText));
        if (payload.size() > MAXIMUM_SFM_PAYLOAD)
            return usageError(command.name,
                QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255").arg(payload.size()));
        message.setId(*id);
        message.setRtr(command.parser.isSet(QStringLiteral("rtr")));
        message.setPayload(payload);
    }

    LiveSettings settings;
    if (const auto done = readListenOptions(command, false, deviceName, settings))
        return *done;
    qint64 listenMs = 0;
    if (command.parser.isSet(QStringLiteral("listen"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("listen"));
        listenMs = text.toLongLong(&ok, 10);
        if (!ok || listenMs < 1 || listenMs > INT_MAX)
            return usageError(
                command.name, QStringLiteral("--listen %1 is not a number of milliseconds from 1 up").arg(text));
    }
    qint64 timeoutMs = DEFAULT_SEND_TIMEOUT_MS;
    if (command.parser.isSet(QStringLiteral("timeout"))) {
        const auto ms
            = parseSeconds(QStringLiteral("timeout"), command.parser.value(QStringLiteral("timeout")), &error);
        if (!ms || *ms > INT_MAX)
            return usageError(command.name,
                ms ? QStringLiteral("--timeout %1 is too long").arg(command.parser.value(QStringLiteral("timeout")))
                   : error);
        timeoutMs = *ms;
    }
    SendPlan plan;
    plan.esc = esc;
    plan.timeoutMs = timeoutMs;
    plan.listenMs = listenMs;
    const bool repeated = command.parser.isSet(QStringLiteral("repeat"));
    if (repeated) {
        const QString text = command.parser.value(QStringLiteral("repeat"));
        if (text == QLatin1String("inf")) {
            plan.repeat = 0;
        } else {
            const auto count = parseCount(QStringLiteral("repeat"), text, &error);
            if (!count)
                return usageError(
                    command.name, QStringLiteral("--repeat %1 is not a count from 1 up, or inf").arg(text));
            plan.repeat = *count;
        }
    }
    if (command.parser.isSet(QStringLiteral("interval"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("interval"));
        plan.intervalMs = text.toLongLong(&ok, 10);
        if (!ok || plan.intervalMs < 0 || plan.intervalMs > INT_MAX)
            return usageError(
                command.name, QStringLiteral("--interval %1 is not a number of milliseconds from 0 up").arg(text));
        if (!repeated && !fromFile)
            return usageError(command.name,
                QStringLiteral("--interval MS is the time between telegrams: give --repeat or --file too"));
    }
    FdCloser input;
    if (fromFile) {
        if (const auto done = readTelegramInput(command, command.parser.value(QStringLiteral("file")), plan, &input.fd))
            return *done;
    } else {
        plan.telegrams.append(one);
    }

    if (fromFile)
        settings.inputPath = command.parser.value(QStringLiteral("file"));
    LiveLine live;
    if (!live.open(settings))
        return EXIT_USAGE;
    LiveReader listener(settings, live);
    listener.setReporting(listenMs > 0);
    if (listenMs > 0)
        listener.setRecording(&live.recording); // the replies, inbound
    listener.setSentRecording(&live.recording); // the telegrams sent, outbound
    listener.attach(); // before writing, so that no early reply is missed
    if (fromFile || repeated) {
        Sender sender(plan, listener, live.line, live.recording);
        sender.start();
        const int status = listener.run(0);
        sender.printSummary();
        return sender.status() != EXIT_OK ? sender.status() : status;
    }
    // One telegram: written and transmitted before anything else (a signal meanwhile ends send).
    if (const int status = writeTelegram(listener, live.line, live.recording, one, esc, timeoutMs); status != EXIT_OK)
        return status;
    if (listenMs == 0)
        return EXIT_OK;
    return listener.run(listenMs);
}


} // namespace RylUtilsTools
