// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Shared pieces of the rylutils command-line tool: exit status, the standard output writer,
// error messages, hex and identifier parsing, the per-command option parser.
#ifndef RYLUTILS_TOOLS_CLI_H
#define RYLUTILS_TOOLS_CLI_H

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QCommandLineParser>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace RylUtilsTools {

constexpr int EXIT_OK = 0; ///< success
constexpr int EXIT_DECODE_FAILED = 1; ///< a telegram failed to decode
constexpr int EXIT_USAGE = 2; ///< bad usage, unreadable input, unwritable output
constexpr int EXIT_LOST = 3; ///< a live command's line was lost

constexpr unsigned int MAXIMUM_ID = 0x7FFF; ///< the largest SFM identifier
constexpr qsizetype MAXIMUM_SFM_PAYLOAD = 255; ///< the most payload bytes an SFM telegram carries

/**
 * Collects output and writes it to a file descriptor (standard output unless told otherwise) in
 * large pieces, or at once with flush(). A failed write is reported on standard error once
 * ("cannot write to standard output: ..."); the output is then dropped, failed() turns true and
 * so does writeFailed(), which main() turns into EXIT_USAGE. A command with a summary writes it
 * between beginSummary() and endSummary(), which put it on standard error when standard output
 * fails.
 *
 * The live commands call startBackgroundWriter(): flush() then hands the output to a thread of
 * its own and never waits, so that a reader who stops reading never holds up the line.
 */
class Output
{
public:
    /** Output to @p fd, which stays open and is not closed. */
    explicit Output(int fd = 1);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    Output &operator<<(QByteArrayView text)
    {
        m_buffer.append(text);
        if (m_buffer.size() >= FLUSH_SIZE)
            flush();
        return *this;
    }
    Output &operator<<(const QByteArray &text) { return *this << QByteArrayView(text); }
    Output &operator<<(const char *text) { return *this << QByteArrayView(text); }
    Output &operator<<(const QString &text) { return *this << QByteArrayView(text.toUtf8()); }
    Output &operator<<(char c) { return *this << QByteArrayView(&c, 1); }

    /** The pending output, for appending to it directly; call lineDone() after each line. */
    QByteArray &buffer() { return m_buffer; }
    /** Writes the pending output once enough has been collected. */
    void lineDone()
    {
        if (m_muted)
            m_buffer.clear();
        else if (m_buffer.size() >= FLUSH_SIZE)
            flush();
    }
    /**
     * Writes everything pending now (with a background writer: hands it over). Returns false if
     * this or an earlier write failed.
     */
    bool flush();
    /** True once a write of this Output has failed. */
    [[nodiscard]] bool failed() const noexcept;
    /**
     * True once any Output's write has failed in this process, unless it failed because the
     * reader closed the pipe after a stop signal (noteStopSignal()): Ctrl-C reaches the whole
     * pipeline, and a reader that ends with the run is no failure.
     */
    [[nodiscard]] static bool writeFailed() noexcept;
    /**
     * Says on standard error, once, that a write failed ("cannot write to standard output:
     * ..."). A failure is said when it happens, except a closed pipe (EPIPE): that is said here,
     * at the end of the run, and not at all when writeFailed() forgives it.
     */
    static void reportFailure();
    /** Notes the signal that stops the run; safe in a signal handler. The first one counts. */
    static void noteStopSignal(int signalNumber) noexcept;
    /**
     * Before anything else opens a descriptor: standard input, output and error that are closed
     * are opened on /dev/null (a write to a closed standard output still fails, "it is closed"),
     * and SIGPIPE is ignored, so that a closed pipe fails a write with EPIPE, reported as any
     * other failure.
     */
    static void prepareStandardStreams();
    /** Whether standard input was closed when the program started (it reads as /dev/null then). */
    [[nodiscard]] static bool standardInputClosed() noexcept;

    /**
     * The summary follows: what is added up to endSummary() is also kept, and written to standard
     * error if standard output fails before it has taken it all. An output that failed already
     * writes it to standard error straight away.
     */
    void beginSummary();
    /**
     * Waits (as waitUntilWritten()) until the summary is written, to standard error if it must be:
     * when standard output failed, and after a stop signal when standard output is a pipe whose
     * reader ends (it got the Ctrl-C too) without reading the summary, which it is given up to
     * SUMMARY_READ_MS to do.
     */
    void endSummary(int noteAfterMs = 1000);
    static constexpr int SUMMARY_READ_MS = 1000; ///< how long a pipe's reader has to take the summary after a signal

    /**
     * From now on, output is written by a thread of its own: flush() never waits for the reader.
     * At most @p queueLimit bytes wait to be written; what a flush() hands over beyond that is
     * dropped whole (whole lines, as handed over) and counted, unless setDropWhenFull(false).
     * @p onFailure runs in the writer's thread once, when a write fails (EPIPE: nobody reads).
     * The thread blocks every signal: they reach the main thread.
     */
    void startBackgroundWriter(qsizetype queueLimit, std::function<void()> onFailure = {});
    /** Whether a flush() that finds the queue full drops its output (the default) or queues it anyway. */
    void setDropWhenFull(bool drop) noexcept { m_dropWhenFull = drop; }
    /**
     * Waits until the background writer has written everything handed to it, or a write has
     * failed. After @p noteAfterMs it says on standard error what it is waiting for.
     */
    void waitUntilWritten(int noteAfterMs);
    /** Lines and bytes dropped because the background writer's queue was full. */
    [[nodiscard]] qint64 droppedLines() const noexcept;
    [[nodiscard]] qint64 droppedBytes() const noexcept;
    /**
     * While muted, whatever is added is thrown away instead of written (what was pending is
     * written first when muting starts).
     */
    void setMuted(bool muted);

    static constexpr qsizetype FLUSH_SIZE = 1 << 16; ///< output collected before it is written

private:
    struct Writer;
    void toStandardError();

    QByteArray m_buffer;
    QByteArray m_summary; // between beginSummary() and endSummary()
    int m_fd;
    bool m_failed = false;
    bool m_muted = false;
    bool m_keepSummary = false;
    bool m_diverted = false; // writes to standard error now: its failures are not standard output's
    bool m_dropWhenFull = true;
    std::shared_ptr<Writer> m_writer;
};

/** Prints "rylutils: TEXT" on standard error. */
void printError(const QString &text);
/** Says @p text on standard error as printError() does, for what is no error: a state, a hint. */
void printNote(const QString &text);

/** The system's text for the error number @p error (errno), as strerror() gives it: "No such file or directory". */
[[nodiscard]] QString systemError(int error);

/** Reports bad usage, points at the command's help ("" for the top level) and returns EXIT_USAGE. */
int usageError(const QString &command, const QString &text);

/** @p n and the noun, "1 packet", "2 packets": @p noun in the singular, the plural with an s. */
QByteArray counted(qint64 n, const char *noun);

/** Appends @p bytes as lower-case hex digit pairs separated by spaces ("02 41 03"). */
void appendHex(QByteArray &out, QByteArrayView bytes);
/** @p bytes as lower-case hex digit pairs separated by spaces. */
QByteArray spacedHex(QByteArrayView bytes);
/** Appends @p bytes as lower-case hex digits without spaces ("024103"). */
void appendPlainHex(QByteArray &out, QByteArrayView bytes);
/** Appends @p value in decimal (or another @p base, lower-case digits). */
void appendNumber(QByteArray &out, qint64 value, int base = 10);

/**
 * Bytes written as hex digit pairs; white space may stand between pairs, never inside one.
 * Anything else yields nullopt and a message in @p error that says where.
 */
std::optional<QByteArray> parseHex(const QString &text, QString *error);

/**
 * An identifier in decimal or, after one 0x (or 0X) prefix, in hex; 0 to 0x7FFF. Nothing else:
 * no sign, no white space, no second prefix.
 */
std::optional<unsigned int> parseId(QStringView text);

/**
 * One --id ID[:MASK] filter, as candump's: an identifier passes when
 * (identifier & mask) == (id & mask). The mask defaults to 0x7FFF (the identifier alone).
 */
struct IdFilter
{
    unsigned int id = 0;
    unsigned int mask = MAXIMUM_ID;
    [[nodiscard]] bool matches(unsigned int identifier) const noexcept { return (identifier & mask) == (id & mask); }
};

/** "ID" or "ID:MASK", each written as parseId() reads it. */
std::optional<IdFilter> parseIdFilter(QStringView text);
/** True when @p filters is empty or any of them passes @p identifier. */
[[nodiscard]] bool passes(const QList<IdFilter> &filters, unsigned int identifier) noexcept;

/** A command-line parser for one command, with --help. */
struct Command
{
    QString name; ///< "sfm encode"
    QString syntax; ///< what follows the name in the usage line
    QCommandLineParser parser;
    /** The options with a value that may be given more than once (--id of the filters); any other is refused twice. */
    QStringList repeatable;

    Command(QString commandName, QString commandSyntax, const QString &description);

    /**
     * Parses the arguments after the command's name. Returns an exit status when the command is
     * done already (help shown or bad usage, such as an option with a value given twice that is
     * not in repeatable), nullopt when it should run.
     */
    std::optional<int> parse(const QStringList &arguments);

    /**
     * Why parse() refused the command line, in the tool's words: "unknown option '--bogus'",
     * "--baud needs a value", "--json takes no value".
     */
    [[nodiscard]] QString parseErrorText() const;

    /** The positional arguments, joined by spaces: hex may be given as one argument or many. */
    [[nodiscard]] QString joinedPositional() const { return parser.positionalArguments().join(QLatin1Char(' ')); }

private:
    QStringList m_arguments; // as parse() was given them, for its messages
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_CLI_H
