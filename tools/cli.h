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

#include <optional>

namespace RylUtilsTools {

constexpr int EXIT_OK = 0; ///< success
constexpr int EXIT_DECODE_FAILED = 1; ///< a telegram failed to decode
constexpr int EXIT_USAGE = 2; ///< bad usage, unreadable input, unwritable output

constexpr unsigned int MAXIMUM_ID = 0x7FFF; ///< the largest SFM identifier
constexpr qsizetype MAXIMUM_SFM_PAYLOAD = 255; ///< the most payload bytes an SFM telegram carries

/**
 * Collects standard output and writes it in large pieces (or at once, after flush()).
 * Write failures are remembered: failed() tells whether any byte could not be written.
 */
class Output
{
public:
    Output() = default;
    ~Output() { flush(); }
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
        if (m_buffer.size() >= FLUSH_SIZE)
            flush();
    }
    /** Writes everything pending to standard output now. Returns false if a write failed. */
    bool flush();
    /** True once a write to standard output has failed. */
    [[nodiscard]] bool failed() const noexcept { return m_failed; }

    static constexpr qsizetype FLUSH_SIZE = 1 << 16; ///< output collected before it is written

private:
    QByteArray m_buffer;
    bool m_failed = false;
};

/** Prints "rylutils: TEXT" on standard error. */
void printError(const QString &text);

/** Reports bad usage, points at the command's help ("" for the top level) and returns EXIT_USAGE. */
int usageError(const QString &command, const QString &text);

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

/** An identifier in decimal or, with a 0x prefix, in hex; 0 to 0x7FFF. */
std::optional<unsigned int> parseId(const QString &text);

/** A command-line parser for one command, with --help. */
struct Command
{
    QString name; ///< "sfm encode"
    QString syntax; ///< what follows the name in the usage line
    QCommandLineParser parser;

    Command(QString commandName, QString commandSyntax, const QString &description);

    /**
     * Parses the arguments after the command's name. Returns an exit status when the command is
     * done already (help shown or bad usage), nullopt when it should run.
     */
    std::optional<int> parse(const QStringList &arguments);

    /** The positional arguments, joined by spaces: hex may be given as one argument or many. */
    [[nodiscard]] QString joinedPositional() const { return parser.positionalArguments().join(QLatin1Char(' ')); }
};

/** Adds --max-frame BYTES to @p command. */
void addMaximumFrameOption(Command &command);
/**
 * The value of --max-frame, or the splitter's default when it is not given. Bad usage is
 * reported (usageError()) and yields nullopt.
 */
std::optional<qsizetype> maximumFrameOption(const Command &command);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_CLI_H
