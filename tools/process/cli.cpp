// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "process/cli.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QRegularExpression>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// The errno of the first failed write to an Output, 0 while none failed.
std::atomic<int> g_writeError {0};
// The descriptor of that write, for its message.
std::atomic<int> g_writeErrorFd {STDOUT_FILENO};
// Whether its message has been printed (a closed pipe's is held back until the end of the run).
std::atomic<bool> g_writeErrorReported {false};
// The signal that stopped the run (SIGINT, SIGTERM, SIGHUP), 0 while none did.
std::atomic<int> g_stopSignal {0};
// Descriptors 0 to 2 that were closed when the program started (now /dev/null).
bool g_standardInputClosed = false;
bool g_standardOutputClosed = false;

QString outputName(int fd)
{
    return fd == STDOUT_FILENO ? QStringLiteral("standard output") : QStringLiteral("descriptor %1").arg(fd);
}

// Writes all of @p data to @p fd; returns 0 or the errno of the failed write.
int writeAll(int fd, const char *data, qsizetype size)
{
    if (fd == STDOUT_FILENO && g_standardOutputClosed && size > 0)
        return EBADF;
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        size -= written;
    }
    return 0;
}

void printWriteFailure()
{
    const int error = g_writeError;
    QString reason = systemError(error);
    if (error == EBADF && g_writeErrorFd == STDOUT_FILENO && g_standardOutputClosed)
        reason = QStringLiteral("it is closed");
    printError(QStringLiteral("cannot write to %1: %2").arg(outputName(g_writeErrorFd), reason));
}

// The first failure is reported at once, except a closed pipe: that is said at the end of the
// run (Output::reportFailure()), when it is known whether a signal stopped the run meanwhile.
void reportWriteFailure(int fd, int error)
{
    int none = 0;
    if (!g_writeError.compare_exchange_strong(none, error))
        return;
    g_writeErrorFd = fd;
    if (error != EPIPE && !g_writeErrorReported.exchange(true))
        printWriteFailure();
}

// A closed pipe found after a stop signal: the reader ended with the run (Ctrl-C reaches the
// whole pipeline), which is no failure.
bool forgiven()
{
    return g_writeError == EPIPE && g_stopSignal != 0;
}

} // namespace

// The background writer: a queue of pieces and the thread that writes them, shared with the
// thread, which may outlive the Output when the process ends while a write is blocked.
struct Output::Writer
{
    int fd = STDOUT_FILENO;
    qsizetype limit = 0;
    std::function<void()> onFailure;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> queue;
    qsizetype queued = 0; // bytes in the queue and in the write under way
    bool stopping = false;
    std::atomic<bool> failed {false};
    std::atomic<qint64> droppedLines {0};
    std::atomic<qint64> droppedBytes {0};
    std::thread thread;

    static void run(const std::shared_ptr<Writer> &self)
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
            if (self->queue.empty())
                return;
            const QByteArray piece = std::move(self->queue.front());
            self->queue.pop_front();
            lock.unlock();
            const int error = self->failed ? 0 : writeAll(self->fd, piece.constData(), piece.size());
            if (error != 0) {
                reportWriteFailure(self->fd, error);
                self->failed = true;
                if (self->onFailure)
                    self->onFailure();
            }
            lock.lock();
            self->queued -= piece.size();
            self->changed.notify_all();
        }
    }
};

Output::Output(int fd)
    : m_fd(fd)
{
}

Output::~Output()
{
    flush();
    if (!m_writer)
        return;
    bool idle = false;
    {
        const std::lock_guard lock(m_writer->mutex);
        m_writer->stopping = true;
        idle = m_writer->queued == 0;
        m_writer->changed.notify_all();
    }
    // A write that never returns (nobody reads) must not keep the process from ending.
    if (idle)
        m_writer->thread.join();
    else
        m_writer->thread.detach();
}

bool Output::flush()
{
    if (m_muted) {
        m_buffer.clear();
        return !failed();
    }
    // A copy of the bytes, not a second reference to m_buffer's data: that goes to the writer's
    // thread, which must be the only one to release it.
    if (m_keepSummary)
        m_summary.append(QByteArrayView(m_buffer));
    if (m_writer) {
        bool firstDrop = false;
        if (!m_buffer.isEmpty() && !m_writer->failed) {
            const std::lock_guard lock(m_writer->mutex);
            if (m_dropWhenFull && m_writer->queued + m_buffer.size() > m_writer->limit) {
                firstDrop = m_writer->droppedLines == 0;
                m_writer->droppedLines += m_buffer.count('\n');
                m_writer->droppedBytes += m_buffer.size();
            } else {
                m_writer->queued += m_buffer.size();
                m_writer->queue.push_back(std::move(m_buffer));
                m_writer->changed.notify_all();
            }
        }
        if (firstDrop)
            printError(QStringLiteral("%1 is not keeping up; dropping lines until it does (the capture and the "
                                      "summary still hold everything)")
                           .arg(outputName(m_fd)));
        m_buffer.clear();
        return !failed();
    }
    if (!m_failed && !m_buffer.isEmpty()) {
        const int error = writeAll(m_fd, m_buffer.constData(), m_buffer.size());
        if (error != 0) {
            m_failed = true;
            if (!m_diverted)
                reportWriteFailure(m_fd, error);
        }
    }
    m_buffer.resize(0); // keeps the capacity for the next lines
    return !m_failed;
}

bool Output::failed() const noexcept
{
    return m_failed || (m_writer && m_writer->failed);
}

bool Output::writeFailed() noexcept
{
    return g_writeError != 0 && !forgiven();
}

void Output::reportFailure()
{
    if (g_writeError == 0 || forgiven() || g_writeErrorReported.exchange(true))
        return;
    printWriteFailure();
}

void Output::noteStopSignal(int signalNumber) noexcept
{
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signalNumber);
}

void Output::prepareStandardStreams()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: fd itself, as the ones below it are open by now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
        if (fd == STDIN_FILENO)
            g_standardInputClosed = true;
        else if (fd == STDOUT_FILENO)
            g_standardOutputClosed = true;
    }
    // A reader that goes away makes a write fail with EPIPE, reported as every other failure.
    std::signal(SIGPIPE, SIG_IGN);
}

bool Output::standardInputClosed() noexcept
{
    return g_standardInputClosed;
}

void Output::beginSummary()
{
    flush(); // the lines before it: to standard output only
    if (failed()) {
        toStandardError();
        return;
    }
    m_summary.clear();
    m_keepSummary = true;
}

namespace {

// After a stop signal, the summary went into a pipe whose reader got the signal too (Ctrl-C
// reaches the whole pipeline): true when that reader ends without showing it. Either it ends with
// the summary still in the pipe, or it took it in the instant before the signal ended it (on a
// busy machine the reader's death can come milliseconds after our write), which it could not
// have shown: a reader that goes within READ_GRACE_MS of taking the summary counts as gone
// without it, at the cost of the summary twice in the rare case that it did show it. Waits at
// most @p waitMs for the reader to take it or to go.
bool leftUnreadInPipe(int fd, int waitMs)
{
    constexpr int READ_GRACE_MS = 100;
    struct stat info
    {
    };
    if (g_stopSignal == 0 || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return false;
    const QDeadlineTimer deadline(waitMs);
    QDeadlineTimer taken = QDeadlineTimer::Forever; // from when the reader had taken it all
    for (;;) {
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0)
            return false;
        pollfd reader {fd, POLLOUT, 0};
        if (::poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR) != 0)
            return true; // the reader is gone
        if (unread == 0 && taken.isForever())
            taken = QDeadlineTimer(READ_GRACE_MS);
        if (deadline.hasExpired() || taken.hasExpired())
            return false;
        ::poll(nullptr, 0, 5);
    }
}

} // namespace

void Output::endSummary(int noteAfterMs)
{
    waitUntilWritten(noteAfterMs);
    const bool keep = m_keepSummary;
    m_keepSummary = false;
    if (keep && !failed() && !m_diverted && leftUnreadInPipe(m_fd, SUMMARY_READ_MS)) {
        const QByteArray summary = std::move(m_summary);
        if (m_writer) {
            m_writer->failed = true; // nothing more goes to that pipe
            toStandardError();
        }
        m_fd = STDERR_FILENO;
        m_diverted = true;
        *this << summary;
    } else if (keep && failed()) {
        const QByteArray summary = std::move(m_summary);
        toStandardError();
        *this << summary;
    }
    flush();
}

void Output::toStandardError()
{
    reportFailure();
    m_buffer.clear();
    if (m_writer) {
        {
            const std::lock_guard lock(m_writer->mutex);
            m_writer->stopping = true;
            m_writer->changed.notify_all();
        }
        // A failed writer writes nothing more: it returns at once.
        m_writer->thread.join();
        m_writer.reset();
    }
    m_fd = STDERR_FILENO;
    m_failed = false;
    m_muted = false;
    m_diverted = true;
}

void Output::startBackgroundWriter(qsizetype queueLimit, std::function<void()> onFailure)
{
    if (m_writer)
        return;
    flush();
    m_writer = std::make_shared<Writer>();
    m_writer->fd = m_fd;
    m_writer->limit = queueLimit;
    m_writer->onFailure = std::move(onFailure);
    m_writer->thread = std::thread(&Writer::run, m_writer);
}

void Output::waitUntilWritten(int noteAfterMs)
{
    flush();
    if (!m_writer)
        return;
    std::unique_lock lock(m_writer->mutex);
    const auto done = [this] { return m_writer->queued == 0 || m_writer->failed; };
    if (m_writer->changed.wait_for(lock, std::chrono::milliseconds(noteAfterMs), done))
        return;
    printError(QStringLiteral("waiting for %1 to take the last %2 bytes; Ctrl-C ends at once")
                   .arg(outputName(m_fd))
                   .arg(m_writer->queued));
    m_writer->changed.wait(lock, done);
}

qint64 Output::droppedLines() const noexcept
{
    return m_writer ? m_writer->droppedLines.load() : 0;
}

qint64 Output::droppedBytes() const noexcept
{
    return m_writer ? m_writer->droppedBytes.load() : 0;
}

void Output::setMuted(bool muted)
{
    if (muted == m_muted)
        return;
    if (muted)
        flush();
    m_buffer.clear();
    m_muted = muted;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void printError(const QString &text)
{
    const QByteArray line = QStringLiteral("rylutils: %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

void printNote(const QString &text)
{
    printError(text);
}

int usageError(const QString &command, const QString &text)
{
    printError(text);
    printError(command.isEmpty() ? QStringLiteral("run 'rylutils --help' for usage")
                                 : QStringLiteral("run 'rylutils %1 --help' for usage").arg(command));
    return EXIT_USAGE;
}

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";
}

QByteArray counted(qint64 n, const char *noun)
{
    return QByteArray::number(n) + ' ' + noun + (n == 1 ? "" : "s");
}

void appendHex(QByteArray &out, QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    const qsizetype start = out.size();
    out.resize(start + bytes.size() * 3 - 1);
    char *p = out.data() + start;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            *p++ = ' ';
        *p++ = HEX_DIGITS[byte >> 4];
        *p++ = HEX_DIGITS[byte & 0xF];
    }
}

QByteArray spacedHex(QByteArrayView bytes)
{
    QByteArray out;
    appendHex(out, bytes);
    return out;
}

void appendPlainHex(QByteArray &out, QByteArrayView bytes)
{
    const qsizetype start = out.size();
    out.resize(start + bytes.size() * 2);
    char *p = out.data() + start;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        *p++ = HEX_DIGITS[byte >> 4];
        *p++ = HEX_DIGITS[byte & 0xF];
    }
}

void appendNumber(QByteArray &out, qint64 value, int base)
{
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(digits, result.ptr - digits);
}

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

std::optional<QByteArray> parseHex(const QString &text, QString *error)
{
    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            if (high >= 0) {
                *error = QStringLiteral("malformed hex: a lone digit before position %1 (write a byte as two "
                                        "digits, e.g. 0f)")
                             .arg(i + 1);
                return std::nullopt;
            }
            continue;
        }
        const int digit = hexDigit(c);
        if (digit < 0) {
            *error = QStringLiteral("malformed hex: '%1' at position %2 is not a hex digit").arg(c).arg(i + 1);
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.append(static_cast<char>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        *error = QStringLiteral("malformed hex: a lone digit at the end (write a byte as two digits, e.g. 0f)");
        return std::nullopt;
    }
    return bytes;
}

std::optional<unsigned int> parseId(QStringView text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text = text.mid(2);
    }
    if (text.isEmpty())
        return std::nullopt;
    unsigned int id = 0;
    for (const QChar c : text) {
        const int digit = hexDigit(c);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        id = id * static_cast<unsigned int>(base) + static_cast<unsigned int>(digit);
        if (id > MAXIMUM_ID)
            return std::nullopt;
    }
    return id;
}

std::optional<IdFilter> parseIdFilter(QStringView text)
{
    const qsizetype colon = text.indexOf(u':');
    IdFilter filter;
    const std::optional<unsigned int> id = parseId(colon < 0 ? text : text.left(colon));
    if (!id)
        return std::nullopt;
    filter.id = *id;
    if (colon >= 0) {
        const std::optional<unsigned int> mask = parseId(text.mid(colon + 1));
        if (!mask)
            return std::nullopt;
        filter.mask = *mask;
    }
    return filter;
}

bool passes(const QList<IdFilter> &filters, unsigned int identifier) noexcept
{
    if (filters.isEmpty())
        return true;
    for (const IdFilter &filter : filters) {
        if (filter.matches(identifier))
            return true;
    }
    return false;
}

Command::Command(QString commandName, QString commandSyntax, const QString &description)
    : name(std::move(commandName))
    , syntax(std::move(commandSyntax))
{
    parser.setApplicationDescription(description);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(
        QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
}

namespace {

// An option as the command line @p arguments give it: --name or -name (without a value).
QString dashed(const QString &option, const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        if (name == QLatin1String("--") + option || name == QLatin1String("-") + option)
            return name;
    }
    return (option.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + option;
}

} // namespace

QString Command::parseErrorText() const
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        QStringList names;
        for (const QString &option : unknown)
            names.append(QStringLiteral("'%1'").arg(dashed(option, m_arguments)));
        return QStringLiteral("unknown option%1 %2")
            .arg(names.size() > 1 ? QStringLiteral("s") : QString(), names.join(QStringLiteral(", ")));
    }
    // QCommandLineParser's other complaints, untranslated: "Missing value after '--baud'." and
    // "Unexpected value after '--json'.".
    const QString text = parser.errorText();
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.*)'\\.$"));
    static const QRegularExpression unexpected(QStringLiteral("^Unexpected value after '(.*)'\\.$"));
    if (const QRegularExpressionMatch match = missing.match(text); match.hasMatch())
        return QStringLiteral("%1 needs a value").arg(match.captured(1));
    if (const QRegularExpressionMatch match = unexpected.match(text); match.hasMatch())
        return QStringLiteral("%1 takes no value").arg(match.captured(1));
    QString plain = text.trimmed();
    if (plain.endsWith(QLatin1Char('.')))
        plain.chop(1);
    if (!plain.isEmpty())
        plain[0] = plain[0].toLower();
    return plain;
}

std::optional<int> Command::parse(const QStringList &arguments)
{
    m_arguments = arguments;
    if (!parser.parse(QStringList {QStringLiteral("rylutils")} + arguments))
        return usageError(name, parseErrorText());
    QStringList checked;
    for (const QString &option : parser.optionNames()) {
        if (checked.contains(option))
            continue;
        checked.append(option);
        if (parser.values(option).size() > 1 && !repeatable.contains(option))
            return usageError(name, QStringLiteral("--%1 given more than once; give it once").arg(option));
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QString help = parser.helpText();
        help.replace(0, help.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: rylutils %1 %2").arg(name, syntax));
        Output() << help;
        return EXIT_OK;
    }
    return std::nullopt;
}

} // namespace RylUtilsTools
