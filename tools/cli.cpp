// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "cli.h"

#include <RylUtilsCore/telegram_splitter.h>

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

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Shared by every Output and by the background threads, hence atomic. It is set on the first
// failed write and not reset.
std::atomic<bool> g_writeFailed {false};

QString outputName(int fd)
{
    return fd == STDOUT_FILENO ? QStringLiteral("standard output") : QStringLiteral("descriptor %1").arg(fd);
}

// Writes all of @p data to @p fd; returns 0 or the errno of the failed write.
int writeAll(int fd, const char *data, qsizetype size)
{
    // write() may take fewer bytes than offered, so the loop advances by what was taken. With 10
    // bytes offered and 4 taken, the next round offers the remaining 6.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        // A signal that arrives before anything was written is no failure; the same bytes are
        // offered again.
        if (written < 0 && errno == EINTR)
            continue;
        // A result of 0 for a non-empty piece becomes EIO, since retrying it could loop forever.
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        size -= written;
    }
    return 0;
}

void reportWriteFailure(int fd, int error)
{
    // exchange() returns the previous value, so when several threads fail together just one of
    // them prints.
    if (!g_writeFailed.exchange(true))
        printError(
            QStringLiteral("cannot write to %1: %2").arg(outputName(fd), QString::fromLocal8Bit(std::strerror(error))));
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
    // Guarded by the mutex. It shrinks only after a piece is dealt with, so 0 means that the queue
    // is empty and no write is under way.
    qsizetype queued = 0; // bytes in the queue and in the write under way
    bool stopping = false;
    // Atomic because flush() and failed() read it without taking the mutex.
    std::atomic<bool> failed {false};
    std::atomic<qint64> droppedLines {0};
    std::atomic<qint64> droppedBytes {0};
    std::thread thread;

    // The thread's own shared_ptr keeps the Writer alive after the Output has let go of it.
    static void run(const std::shared_ptr<Writer> &self)
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
            // Tests the queue and not the stopping flag: pieces still queued when stopping is set
            // are handled before the thread ends.
            if (self->queue.empty())
                return;
            const QByteArray piece = std::move(self->queue.front());
            self->queue.pop_front();
            // The lock is released for the write, which may block for long; flush() can go on
            // queueing meanwhile.
            lock.unlock();
            // After a failure the remaining pieces are taken off without being written, so the
            // queued count still falls to 0. Their error is 0, which keeps the callback below from
            // running again.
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
    // Must come before stopping is set, so that the last output is in the queue when the thread
    // decides whether to end.
    flush();
    if (!m_writer)
        return;
    // Decided under the lock. With nothing queued the thread has no write left that could block,
    // so join() returns promptly. Otherwise the thread is detached, and what it has not written is
    // lost if the process ends first; waitUntilWritten() beforehand avoids that.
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
    if (m_writer) {
        bool firstDrop = false;
        if (!m_buffer.isEmpty() && !m_writer->failed) {
            const std::lock_guard lock(m_writer->mutex);
            // The bytes of the write under way count too. With a limit of 100 and 80 queued, a
            // buffer of 20 still fits, while one of 30 is dropped whole.
            if (m_dropWhenFull && m_writer->queued + m_buffer.size() > m_writer->limit) {
                firstDrop = m_writer->droppedLines == 0;
                m_writer->droppedLines += m_buffer.count('\n');
                m_writer->droppedBytes += m_buffer.size();
            } else {
                // Add the size before the move below, which takes the contents out of the buffer.
                m_writer->queued += m_buffer.size();
                m_writer->queue.push_back(std::move(m_buffer));
                m_writer->changed.notify_all();
            }
        }
        // Printed after the lock is released, because standard error may block as well and would
        // then hold up the writer thread.
        if (firstDrop)
            printError(QStringLiteral("%1 is not keeping up; dropping lines until it does (the capture and the "
                                      "summary still hold everything)")
                           .arg(outputName(m_fd)));
        // Covers all outcomes: a moved-from buffer is brought back to a known empty state, and
        // dropped output or output after a failure is discarded.
        m_buffer.clear();
        return !failed();
    }
    if (!m_failed && !m_buffer.isEmpty()) {
        const int error = writeAll(m_fd, m_buffer.constData(), m_buffer.size());
        if (error != 0) {
            m_failed = true;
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
    return g_writeFailed;
}

void Output::startBackgroundWriter(qsizetype queueLimit, std::function<void()> onFailure)
{
    // A second call changes nothing: the first limit and callback stay in force.
    if (m_writer)
        return;
    // Pending output is written directly while there is no thread yet, so it stays ahead of
    // whatever the thread writes later.
    flush();
    m_writer = std::make_shared<Writer>();
    m_writer->fd = m_fd;
    m_writer->limit = queueLimit;
    m_writer->onFailure = std::move(onFailure);
    // Started last: the thread reads the descriptor and the callback without the lock, so they
    // must be set before and left alone afterwards.
    m_writer->thread = std::thread(&Writer::run, m_writer);
}

void Output::waitUntilWritten(int noteAfterMs)
{
    flush();
    if (!m_writer)
        return;
    std::unique_lock lock(m_writer->mutex);
    // A failure also ends the wait, even with bytes still counted as queued.
    const auto done = [this] { return m_writer->queued == 0 || m_writer->failed; };
    // wait_for() returns the predicate's value, so false means that the time ran out with output
    // still pending. The wait further down has no time limit.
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
    // Without this return, setMuted(false) on an Output that is not muted would throw away its
    // pending lines.
    if (muted == m_muted)
        return;
    // Must run before m_muted is set, since a muted flush() discards the buffer.
    if (muted)
        flush();
    m_buffer.clear();
    m_muted = muted;
}

void printError(const QString &text)
{
    // The whole line goes out in one fwrite() call. The stream is locked per call, so lines from
    // the main and writer threads do not mix.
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
    // Needed for the size below, which would come out one short of the existing length for no
    // bytes.
    if (bytes.isEmpty())
        return;
    const qsizetype start = out.size();
    // Two digits per byte and a space between bytes: 3 bytes take 3 * 3 - 1 = 8 characters, as in
    // "02 41 03".
    out.resize(start + bytes.size() * 3 - 1);
    char *p = out.data() + start;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // char may be signed; shifted as a negative value, a byte such as 0xA5 would index before
        // the digit table.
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
    // Room for any qint64 in base 8 or higher: the longest octal value has 22 digits and a sign.
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(digits, result.ptr - digits);
}

namespace {

// Returns 0 to 15, or -1 for anything but the ASCII digits and letters. parseId() uses it for
// decimal too and refuses digits that reach the base.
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
    // The first digit of a pair while its second is awaited, or -1 between pairs. For "0f" it
    // becomes 0, then the byte 0 << 4 | 15 = 15 is appended. Empty or blank text gives an empty
    // array, not nullopt.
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
    // A bare "0x" is too short to count as a prefix; it is read as decimal and refused at the x.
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
        // Checked after each digit, so the value cannot overflow however long the text is: at most
        // 32767 * 16 + 15 is formed before the check. "32768" is refused at its last digit, 3276 *
        // 10 + 8.
        if (id > MAXIMUM_ID)
            return std::nullopt;
    }
    return id;
}

std::optional<IdFilter> parseIdFilter(QStringView text)
{
    // Splits at the first colon; a second one lands in the mask text and is refused there, as is
    // an empty mask. With "0x120:0x7f0", 0x125 passes because 0x125 & 0x7f0 is 0x120, and 0x130
    // does not.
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
    // Makes "-id" mean the option --id instead of the separate letters i and d.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(
        QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
}

std::optional<int> Command::parse(const QStringList &arguments)
{
    // The parser skips the first entry as the program name, so one is put in front. parse()
    // returns false on bad usage, where process() would end the program.
    if (!parser.parse(QStringList {QStringLiteral("rylutils")} + arguments))
        return usageError(name, parser.errorText());
    QStringList checked;
    for (const QString &option : parser.optionNames()) {
        // optionNames() lists an option once per occurrence; each name needs checking just once.
        if (checked.contains(option))
            continue;
        checked.append(option);
        // Counts values, so a flag without a value, such as --help, may be repeated.
        if (parser.values(option).size() > 1 && !repeatable.contains(option))
            return usageError(name, QStringLiteral("--%1 given more than once; give it once").arg(option));
    }
    if (parser.isSet(QStringLiteral("help"))) {
        QString help = parser.helpText();
        // Replaces the first line of Qt's help, its own usage line, and keeps the line break after
        // it.
        help.replace(0, help.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: rylutils %1 %2").arg(name, syntax));
        // The temporary Output writes the text in its destructor, at the end of this statement.
        Output() << help;
        return EXIT_OK;
    }
    return std::nullopt;
}

void addIdFilterOption(Command &command)
{
    // Without this entry, Command::parse() would refuse a second --id.
    command.repeatable.append(QStringLiteral("id"));
    command.parser.addOption(QCommandLineOption(QStringLiteral("id"),
        QStringLiteral("Show only telegrams whose identifier passes this filter: (identifier & MASK) == "
                       "(ID & MASK). Repeat it to pass any of several. ID and MASK are 0 to 32767, or 0x0 "
                       "to 0x7fff; MASK defaults to 0x7fff."),
        QStringLiteral("ID[:MASK]")));
}

std::optional<QList<IdFilter>> idFilterOption(const Command &command)
{
    QList<IdFilter> filters;
    for (const QString &text : command.parser.values(QStringLiteral("id"))) {
        const std::optional<IdFilter> filter = parseIdFilter(text);
        if (!filter) {
            usageError(command.name,
                QStringLiteral("--id %1 is not a filter ID[:MASK] of identifiers from 0 to 32767 (0x7fff)").arg(text));
            return std::nullopt;
        }
        filters.append(*filter);
    }
    return filters;
}

void addMaximumFrameOption(Command &command)
{
    command.parser.addOption(QCommandLineOption(QStringLiteral("max-frame"),
        QStringLiteral("Longest frame in bytes, STX and ETX included (default %1).")
            .arg(RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE),
        QStringLiteral("BYTES")));
}

std::optional<qsizetype> maximumFrameOption(const Command &command)
{
    if (!command.parser.isSet(QStringLiteral("max-frame")))
        return RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    bool ok = false;
    const QString text = command.parser.value(QStringLiteral("max-frame"));
    const qsizetype size = text.toLongLong(&ok, 10);
    // The smallest frame is STX and ETX alone, 2 bytes; 1 << 24 is 16777216 and still allowed.
    // Base 10 is fixed above, so "0x100" fails the conversion.
    if (!ok || size < 2 || size > (1 << 24)) {
        usageError(command.name, QStringLiteral("--max-frame %1 is not a size from 2 to 16777216 bytes").arg(text));
        return std::nullopt;
    }
    return size;
}

} // namespace RylUtilsTools
