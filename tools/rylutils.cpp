// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils: encodes and decodes serial telegrams, scans raw captures of a serial line.
//
//   rylutils sfm encode --id ID [--rtr] [HEX]     rylutils sfm decode HEX
//   rylutils esc encode [HEX]                     rylutils esc decode HEX
//   rylutils scan [FILE|-] [--esc] [--json] [--max-frame BYTES]
//   rylutils pgarray [--long] [--map] LITERAL
//
// Exit status: 0 success, 1 a telegram failed to decode, 2 bad usage or unreadable input.
// Results go to standard output, errors to standard error.
#include <RylUtilsCore/pgarray.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_DECODE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The two limits sfmEncode enforces before it calls the converter. Its help and error texts spell
// the same numbers out as 32767, 0x7fff and 255, so a change here has to be repeated there.
constexpr unsigned int MAXIMUM_ID = 0x7FFF;
constexpr qsizetype MAXIMUM_SFM_PAYLOAD = 255;
constexpr qsizetype READ_SIZE = 1 << 16; // bytes read from the capture at a time
constexpr qsizetype FLUSH_SIZE = 1 << 16; // output collected before it is written

using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

// Collects standard output and writes it in large pieces.
class Output
{
public:
    // Lets a temporary do the whole job: in `Output() << text << '\n';` the object dies at the end
    // of the statement and this flush writes the line. A statement that follows, such as
    // printError(), therefore runs after the result is out.
    ~Output() { flush(); }
    Output &operator<<(QByteArrayView text)
    {
        // The size is checked after the append, so a text longer than FLUSH_SIZE is written whole
        // in one piece rather than split.
        m_buffer.append(text);
        if (m_buffer.size() >= FLUSH_SIZE)
            flush();
        return *this;
    }
    Output &operator<<(const QByteArray &text) { return *this << QByteArrayView(text); }
    Output &operator<<(const char *text) { return *this << QByteArrayView(text); }
    // The temporary from toUtf8() lives until the end of the full expression, and the view
    // overload has copied its bytes into m_buffer by then.
    Output &operator<<(const QString &text) { return *this << QByteArrayView(text.toUtf8()); }
    Output &operator<<(char c) { return *this << QByteArrayView(&c, 1); }
    /** The pending output, for appending to it directly; call lineDone() after each line. */
    QByteArray &buffer() { return m_buffer; }
    // Direct appends to buffer() bypass the size check in operator<<. Without this call the whole
    // report of a long capture would pile up in memory. Flushing at a line's end also means a
    // half-built line is never written while its author may still want to cut it back.
    void lineDone()
    {
        if (m_buffer.size() >= FLUSH_SIZE)
            flush();
    }
    void flush()
    {
        if (!m_buffer.isEmpty())
            std::fwrite(m_buffer.constData(), 1, static_cast<size_t>(m_buffer.size()), stdout);
        m_buffer.clear();
        // Pushes the bytes through stdio's own buffer as well, so results reach the descriptor
        // before any later message on standard error.
        std::fflush(stdout);
    }

private:
    // Text not yet handed to stdio. It may briefly exceed FLUSH_SIZE, by the last text or line
    // appended.
    QByteArray m_buffer;
};

// Writes straight to standard error, past any pending Output; a caller that wants its results to
// appear first has to flush them beforehand.
void printError(const QString &text)
{
    // The text is inserted by a single arg() and written with fwrite, so percent signs in a file
    // name or an argument come out unchanged.
    const QByteArray line = QStringLiteral("rylutils: %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

// Reports bad usage, points at the command's help and returns the exit status for it.
int usageError(const QString &command, const QString &text)
{
    printError(text);
    // run() passes an empty command when no subcommand was recognised; the hint then names the
    // general help instead of a subcommand's.
    printError(command.isEmpty() ? QStringLiteral("run 'rylutils --help' for usage")
                                 : QStringLiteral("run 'rylutils %1 --help' for usage").arg(command));
    return EXIT_USAGE;
}

// Appends the bytes as lower-case hex digit pairs separated by spaces.
void appendHex(QByteArray &out, QByteArrayView bytes)
{
    // With no bytes the size formula below would give -1 and cut a character off what the caller
    // has already written.
    if (bytes.isEmpty())
        return;
    static constexpr char digits[] = "0123456789abcdef";
    const qsizetype start = out.size();
    // Two digits per byte plus a space between neighbours: 2 bytes need 2 * 3 - 1 = 5 characters,
    // as in "11 22". The write pointer is taken after the resize because resizing may move the
    // buffer.
    out.resize(start + bytes.size() * 3 - 1);
    char *p = out.data() + start;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed, and a byte of 0x80 or more would then give a negative index
        // into digits. As unsigned, 0xab splits into 10 and 11, which gives "ab".
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i > 0)
            *p++ = ' ';
        *p++ = digits[byte >> 4];
        *p++ = digits[byte & 0xF];
    }
}

QByteArray spacedHex(QByteArrayView bytes)
{
    QByteArray out;
    appendHex(out, bytes);
    return out;
}

// Appends the number without a temporary string, since scan calls this for every line of text
// output. Hex comes out in lower case and without a prefix; describeMessage() writes the "0x"
// itself.
void appendNumber(QByteArray &out, qint64 value, int base = 10)
{
    // A 64-bit value takes at most 20 characters in decimal, sign included, and 17 in hex.
    // to_chars writes no terminating zero, so the length comes from result.ptr.
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value, base);
    out.append(digits, result.ptr - digits);
}

// Returns the digit's value from 0 to 15, or -1 for anything else. Only the ASCII digits and
// letters count; QChar's own digit test would also accept digits of other scripts.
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

// Bytes written as hex digit pairs; whitespace may stand between pairs, never inside one.
// Anything else is rejected with a message that says where.
std::optional<QByteArray> parseHex(const QString &text, QString *error)
{
    // Empty or all-blank text gives an empty array, which is a valid result and different from
    // std::nullopt. Callers must test the optional, not the array's size. *error is written only
    // on failure.
    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    // The first digit of an unfinished pair, or -1 between pairs. For "a5", 'a' sets it to 10,
    // then '5' completes the byte as 10 << 4 | 5 = 165 and sets it back to -1.
    int high = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            // A space inside a pair is an error rather than being skipped, so "1 23" is not
            // silently read as 12 with a stray 3. Because joinedPositional() puts a space between
            // arguments, a byte split over two arguments is refused too. Positions in the messages
            // count from 1.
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
    // An odd number of digits shows up only here, when the text ends before a second digit or a
    // space arrives.
    if (high >= 0) {
        *error = QStringLiteral("malformed hex: a lone digit at the end (write a byte as two digits, e.g. 0f)");
        return std::nullopt;
    }
    return bytes;
}

// An identifier in decimal or, with a 0x prefix, in hex; 0 to 0x7FFF.
std::optional<unsigned int> parseId(const QString &text)
{
    bool ok = false;
    unsigned int id = 0;
    // The prefix alone selects the base, in either case (0x or 0X). A leading zero does not mean
    // octal: "010" is ten. Text that starts with neither the prefix nor a digit leaves ok false
    // and is refused below.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        id = text.mid(2).toUInt(&ok, 16);
    else if (!text.isEmpty() && text.at(0).isDigit())
        id = text.toUInt(&ok, 10);
    // toUInt() tolerates a plus sign and surrounding blanks, so "0x+5" or "5 " would get through
    // without the last two tests. A lone "0x" has no digits left after the prefix and fails
    // through ok.
    if (!ok || id > MAXIMUM_ID || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char(' ')))
        return std::nullopt;
    return id;
}

// "length=2 payload=11 22", appended to out.
void describePayload(QByteArray &out, const QByteArray &payload)
{
    // An empty payload gives "length=0 payload=" with nothing after the equals sign, because
    // appendHex() adds nothing for no bytes.
    out.append("length=");
    appendNumber(out, payload.size());
    out.append(" payload=");
    appendHex(out, payload);
}

// "id=0x123 rtr=false length=2 payload=11 22", appended to out.
void describeMessage(QByteArray &out, const RylUtils::SfmMessage &message)
{
    out.append("id=0x");
    appendNumber(out, message.id(), 16);
    out.append(message.rtr() ? " rtr=true " : " rtr=false ");
    describePayload(out, message.payload());
}

// The overloads that return a new array serve the single-telegram commands; scan uses the
// appending ones to write straight into its output buffer.
QByteArray describeMessage(const RylUtils::SfmMessage &message)
{
    QByteArray out;
    describeMessage(out, message);
    return out;
}

QByteArray describePayload(const QByteArray &payload)
{
    QByteArray out;
    describePayload(out, payload);
    return out;
}

// What `scan` and `esc decode` say about an ESC telegram: its payload, and an error when the
// telegram is not what the encoder makes of that payload. The decoder itself verifies only the
// frame, so a wrong check byte or a byte left unmasked would otherwise pass unnoticed.
struct EscResult
{
    // Also filled when the error is "Checksum error", because the frame could be decoded in that
    // case. With any other error it stays empty.
    QByteArray payload;
    // Empty on success. Callers test this field to tell success from failure, so each failing path
    // has to set it.
    QString error;
};

// Works in three steps: refuse input too short for a frame, let the converter take the frame
// apart, then encode the payload again and compare the result with the input byte for byte. Errors
// are returned as text and a ConversionError does not leave this function, so a bad telegram
// cannot end a scan.
EscResult decodeEsc(const QByteArray &telegram)
{
    EscResult result;
    if (telegram.size() < 2) {
        result.error = QStringLiteral("ERROR"); // the decoder's answer to fewer than 2 bytes
        return result;
    }
    try {
        result.payload = RylUtils::byteStreamToEscMessage(telegram);
    } catch (const RylUtils::ConversionError &error) {
        result.error = QString::fromUtf8(error.what());
        return result;
    }
    // The comparison covers the whole telegram, so any difference from the encoder's form gets
    // this one message, not just a wrong check byte. decode() compares against this exact text to
    // decide whether to print the payload, so the two literals must stay the same.
    if (RylUtils::byteStreamFromEscMessage(result.payload) != telegram)
        result.error = QStringLiteral("Checksum error");
    return result;
}

// A command-line parser for one subcommand, with --help.
struct Command
{
    // Used in the usage line of the help and in the hint that usageError() prints.
    QString name; // "sfm encode"
    QString syntax;
    // QCommandLineParser cannot be copied, so neither can Command; each subcommand builds its own
    // in place and adds its options before calling parse().
    QCommandLineParser parser;

    Command(QString commandName, QString commandSyntax, const QString &description)
        : name(std::move(commandName))
        , syntax(std::move(commandSyntax))
    {
        parser.setApplicationDescription(description);
        // Reads -rtr as --rtr. By default the parser would take it as the three short options r, t
        // and r.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(
            QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")));
    }

    // Parses the arguments after the subcommand's name. Returns an exit status when the command
    // is done already (help shown or bad usage).
    std::optional<int> parse(const QStringList &arguments)
    {
        // The parser skips the first list entry as the program's name, so one is put in front;
        // otherwise the subcommand's first argument would be lost. parse() only reports errors,
        // whereas process() would end the program itself. An unknown option is an error even when
        // --help is given too.
        if (!parser.parse(QStringList {QStringLiteral("rylutils")} + arguments))
            return usageError(name, parser.errorText());
        if (parser.isSet(QStringLiteral("help"))) {
            QString help = parser.helpText();
            // The first line of Qt's help text is a usage line that knows nothing of subcommands.
            // It is replaced up to, but not including, its line break, giving for instance "Usage:
            // rylutils esc encode [HEX]"; the description and option list below it stay as they
            // are.
            help.replace(0, help.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: rylutils %1 %2").arg(name, syntax));
            std::fputs(help.toUtf8().constData(), stdout);
            return EXIT_OK;
        }
        return std::nullopt;
    }

    // The positional arguments, joined by spaces: hex may be given as one argument or many.
    QString joinedPositional() const { return parser.positionalArguments().join(QLatin1Char(' ')); }
};

int sfmEncode(const QStringList &arguments)
{
    Command command(QStringLiteral("sfm encode"), QStringLiteral("--id ID [--rtr] [HEX]"),
        QStringLiteral("Encodes an SFM message and prints the telegram as hex."));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("id"), QStringLiteral("Identifier, 0 to 32767 (or 0x0 to 0x7fff)."), QStringLiteral("ID")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("rtr"), QStringLiteral("Set the remote-request flag.")));
    command.parser.addPositionalArgument(QStringLiteral("HEX"),
        QStringLiteral("Payload, up to 255 bytes as hex (spaces allowed)."), QStringLiteral("[HEX]"));
    // Tests whether a status is present, not its value: after --help the optional holds 0, which
    // still has to end the command. This comes before the check for --id so that the help can be
    // shown without one.
    if (const auto done = command.parse(arguments))
        return *done;
    if (!command.parser.isSet(QStringLiteral("id")))
        return usageError(command.name, QStringLiteral("--id is required"));
    const QString idText = command.parser.value(QStringLiteral("id"));
    const std::optional<unsigned int> id = parseId(idText);
    if (!id)
        return usageError(
            command.name, QStringLiteral("--id %1 is not an identifier from 0 to 32767 (0x7fff)").arg(idText));
    QString error;
    // The payload may be left out: with no positional arguments the joined text is empty and
    // parses to an empty payload.
    const std::optional<QByteArray> payload = parseHex(command.joinedPositional(), &error);
    if (!payload)
        return usageError(command.name, error);
    if (payload->size() > MAXIMUM_SFM_PAYLOAD)
        return usageError(command.name,
            QStringLiteral("the payload holds %1 bytes; an SFM telegram carries at most 255").arg(payload->size()));
    RylUtils::SfmMessage message;
    message.setId(*id);
    message.setRtr(command.parser.isSet(QStringLiteral("rtr")));
    message.setPayload(*payload);
    Output() << spacedHex(RylUtils::byteStreamFromSfmMessage(message)) << '\n';
    return EXIT_OK;
}

int escEncode(const QStringList &arguments)
{
    Command command(QStringLiteral("esc encode"), QStringLiteral("[HEX]"),
        QStringLiteral("Encodes an ESC payload and prints the telegram as hex."));
    command.parser.addPositionalArgument(
        QStringLiteral("HEX"), QStringLiteral("Payload as hex (spaces allowed)."), QStringLiteral("[HEX]"));
    if (const auto done = command.parse(arguments))
        return *done;
    QString error;
    const std::optional<QByteArray> payload = parseHex(command.joinedPositional(), &error);
    if (!payload)
        return usageError(command.name, error);
    Output() << spacedHex(RylUtils::byteStreamFromEscMessage(*payload)) << '\n';
    return EXIT_OK;
}

// Serves both decoders, with esc choosing the codec and the help texts. Results go to standard
// output and errors to standard error; malformed hex counts as bad usage (status 2), a telegram
// the codec refuses as a decoding failure (status 1).
int decode(const QStringList &arguments, bool esc)
{
    Command command(esc ? QStringLiteral("esc decode") : QStringLiteral("sfm decode"), QStringLiteral("HEX"),
        esc ? QStringLiteral("Decodes one ESC telegram and prints its payload. The decoder verifies "
                             "only the frame; the check byte is verified here in addition.")
            : QStringLiteral("Decodes one SFM telegram and prints its message."));
    command.parser.addPositionalArgument(
        QStringLiteral("HEX"), QStringLiteral("The telegram, STX to ETX, as hex (spaces allowed)."));
    if (const auto done = command.parse(arguments))
        return *done;
    // Has to come before parseHex(), which accepts empty text and would pass an empty telegram on
    // to the decoder.
    if (command.parser.positionalArguments().isEmpty())
        return usageError(command.name, QStringLiteral("missing the telegram (HEX)"));
    QString error;
    const std::optional<QByteArray> telegram = parseHex(command.joinedPositional(), &error);
    if (!telegram)
        return usageError(command.name, error);
    if (esc) {
        const EscResult result = decodeEsc(*telegram);
        // On a checksum error the payload is still worth showing, so that case passes this test:
        // the payload is printed first, then the message, and the status is 1. Any other error
        // leaves no payload and prints the message alone.
        if (!result.error.isEmpty() && result.error != QLatin1String("Checksum error")) {
            printError(result.error);
            return EXIT_DECODE_FAILED;
        }
        Output() << describePayload(result.payload) << '\n';
        if (!result.error.isEmpty()) {
            printError(result.error);
            return EXIT_DECODE_FAILED;
        }
        return EXIT_OK;
    }
    try {
        const RylUtils::SfmMessage message = RylUtils::byteStreamToSfmMessage(*telegram);
        Output() << describeMessage(message) << '\n';
        return EXIT_OK;
    } catch (const RylUtils::ConversionError &conversionError) {
        printError(QString::fromUtf8(conversionError.what()));
        return EXIT_DECODE_FAILED;
    }
}

// ------------------------------------------------------------------------------------------------
// scan

const char *reasonName(Segment::Kind kind)
{
    // Has no default case, so a compiler that checks enum switches can point out a new Kind that
    // is not handled here. The names returned go into the "reason" field of the JSON output, where
    // other programs may match on them; reasonText() holds the wording for people.
    switch (kind) {
    case Segment::Telegram: break;
    case Segment::OutsideFrame: return "outside-frame";
    case Segment::Interrupted: return "interrupted";
    case Segment::TooLong: return "too-long";
    case Segment::Incomplete: return "incomplete";
    }
    return "telegram";
}

QByteArray reasonText(Segment::Kind kind, qsizetype maximumFrameSize)
{
    switch (kind) {
    case Segment::Telegram: break;
    case Segment::OutsideFrame: return "outside a frame";
    case Segment::Interrupted: return "frame cut off by the next STX";
    case Segment::TooLong: return "frame longer than " + QByteArray::number(maximumFrameSize) + " bytes";
    case Segment::Incomplete: return "frame unfinished at the end of the input";
    }
    return QByteArray();
}

// Progress on standard error, only when it is a terminal and the scan takes a while.
class Progress
{
public:
    // total is the input's size in bytes, or 0 when it is not known; update() then leaves out the
    // total and the percentage.
    explicit Progress(qint64 total)
        : m_total(total)
        , m_enabled(::isatty(STDERR_FILENO) == 1)
    {
        m_timer.start();
    }
    ~Progress()
    {
        // Returns to the start of the line and erases it, so no stale progress text stays on the
        // terminal. Skipped when nothing was drawn.
        if (m_shown)
            std::fputs("\r\033[K", stderr);
    }
    void update(qint64 done)
    {
        // Called after every read, so it returns early unless the next display is due.
        if (!m_enabled || m_timer.elapsed() < m_next)
            return;
        // Limits drawing to about five times a second. The first test of m_next against 1000 that
        // passes comes at 800 ms or later (800 + 200 = 1000), so a shorter scan draws nothing.
        m_next = m_timer.elapsed() + 200;
        if (m_next < 1000)
            return; // a short scan shows nothing
        // The carriage return makes each text overwrite the one before. No erasing is needed in
        // between, because done only grows and the text does not get shorter.
        QByteArray line = "\rscanned " + QByteArray::number(double(done) / (1 << 20), 'f', 1) + " MiB";
        if (m_total > 0)
            line += " of " + QByteArray::number(double(m_total) / (1 << 20), 'f', 1) + " MiB ("
                + QByteArray::number(done * 100 / m_total) + "%)";
        std::fputs(line.constData(), stderr);
        m_shown = true;
    }

private:
    QElapsedTimer m_timer;
    // Earliest time for the next display, in milliseconds on m_timer.
    qint64 m_next = 0;
    qint64 m_total;
    bool m_enabled;
    // Set once something has been drawn, which is what tells the destructor to clean up.
    bool m_shown = false;
};

// Turns chunks of a capture into report lines. feed() may be called any number of times, then
// finish() once at the end; the splitter cuts the bytes into segments, each segment becomes one
// line in m_out, and the counters gather what the summary needs.
class Scanner
{
public:
    Scanner(bool esc, bool json, qsizetype maximumFrameSize)
        : m_esc(esc)
        , m_json(json)
        , m_splitter(maximumFrameSize)
    {
    }

    void feed(QByteArrayView chunk) { report(m_splitter.feed(chunk)); }
    void finish()
    {
        // The order matters: the splitter's last segments have to be reported before the summary
        // counts them, and the flush puts everything out before the caller prints an error of its
        // own.
        report(m_splitter.finish());
        printSummary();
        m_out.flush();
    }
    // Discarded ranges do not count, so a capture with noise between good telegrams still ends
    // with status 0.
    [[nodiscard]] bool anyFailed() const { return m_failed > 0; }

private:
    void report(const QList<Segment> &segments)
    {
        for (const Segment &segment : segments) {
            if (segment.isTelegram())
                reportTelegram(segment);
            else
                reportDiscarded(segment);
        }
    }

    void reportTelegram(const Segment &segment)
    {
        // Every telegram is then counted once more as either decoded or failed, so m_telegrams
        // equals m_decoded + m_failed.
        ++m_telegrams;
        QString error;
        // The line is built in place in the output buffer. Until lineDone() nothing here may write
        // through m_out's operators, since a flush in between would empty the buffer and make
        // lineStart wrong.
        QByteArray &line = m_out.buffer();
        const qsizetype lineStart = line.size();
        if (!m_json)
            appendOffset(line, segment.offset, "telegram   ");
        QJsonObject object;
        if (m_esc) {
            // In ESC mode a checksum error counts as a failure and its payload is not shown,
            // unlike in `esc decode`; the line carries the raw telegram instead.
            const EscResult result = decodeEsc(segment.telegram);
            error = result.error;
            if (error.isEmpty() && m_json)
                object.insert(QStringLiteral("payload"), QString::fromLatin1(result.payload.toHex()));
            else if (error.isEmpty())
                describePayload(line, result.payload);
        } else {
            // The exception is caught per telegram, so one that cannot be decoded becomes an error
            // line and the scan goes on with the next.
            try {
                const RylUtils::SfmMessage message = RylUtils::byteStreamToSfmMessage(segment.telegram);
                if (m_json) {
                    object.insert(QStringLiteral("id"), static_cast<int>(message.id()));
                    object.insert(QStringLiteral("rtr"), message.rtr());
                    object.insert(QStringLiteral("payload"), QString::fromLatin1(message.payload().toHex()));
                } else {
                    describeMessage(line, message);
                }
            } catch (const RylUtils::ConversionError &conversionError) {
                error = QString::fromUtf8(conversionError.what());
            }
        }
        if (error.isEmpty()) {
            ++m_decoded;
        } else {
            ++m_failed;
            // operator[] creates a missing entry with the value 0, so the first occurrence of a
            // message counts as 1.
            ++m_errors[error];
        }
        if (m_json) {
            // QJsonObject keeps its keys sorted, so the order of these inserts has no effect on
            // the output. A failed telegram has neither "id", "rtr" nor "payload", because those
            // are inserted only after decoding has succeeded.
            object.insert(QStringLiteral("offset"), segment.offset);
            object.insert(QStringLiteral("size"), segment.size);
            object.insert(
                QStringLiteral("type"), error.isEmpty() ? QStringLiteral("telegram") : QStringLiteral("error"));
            if (!error.isEmpty()) {
                object.insert(QStringLiteral("error"), error);
                object.insert(QStringLiteral("telegram"), QString::fromLatin1(segment.telegram.toHex()));
            }
            line.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
        } else if (!error.isEmpty()) {
            // The text line was begun as a telegram before the outcome was known. Cutting back to
            // lineStart removes that beginning and leaves earlier lines in the buffer alone. JSON
            // needs no such step, as its object is appended only once it is complete.
            line.truncate(lineStart);
            appendOffset(line, segment.offset, "error      \"");
            line.append(error.toUtf8());
            line.append("\" telegram=");
            appendHex(line, segment.telegram);
        }
        line.append('\n');
        m_out.lineDone();
    }

    void reportDiscarded(const Segment &segment)
    {
        ++m_discardedRanges;
        // segment.size gives the length of the range; the discarded bytes themselves are not
        // printed, only their number and the reason.
        m_discardedBytes += segment.size;
        QByteArray &line = m_out.buffer();
        if (m_json) {
            QJsonObject object;
            object.insert(QStringLiteral("offset"), segment.offset);
            object.insert(QStringLiteral("size"), segment.size);
            object.insert(QStringLiteral("type"), QStringLiteral("discarded"));
            object.insert(QStringLiteral("reason"), QLatin1String(reasonName(segment.kind)));
            line.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
        } else {
            appendOffset(line, segment.offset, "discarded  ");
            appendNumber(line, segment.size);
            line.append(segment.size == 1 ? " byte: " : " bytes: ");
            line.append(reasonText(segment.kind, m_splitter.maximumFrameSize()));
        }
        line.append('\n');
        m_out.lineDone();
    }

    void printSummary()
    {
        // The JSON summary is one more object on its own line, told apart from the others by its
        // "type", so a reader can still handle the output line by line.
        if (m_json) {
            QJsonObject errors;
            for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
                errors.insert(it.key(), it.value());
            QJsonObject object;
            object.insert(QStringLiteral("type"), QStringLiteral("summary"));
            object.insert(QStringLiteral("bytes"), m_splitter.position());
            object.insert(QStringLiteral("telegrams"), m_telegrams);
            object.insert(QStringLiteral("decoded"), m_decoded);
            object.insert(QStringLiteral("failed"), m_failed);
            object.insert(QStringLiteral("errors"), errors);
            object.insert(QStringLiteral("discardedBytes"), m_discardedBytes);
            object.insert(QStringLiteral("discardedRanges"), m_discardedRanges);
            m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
            return;
        }
        m_out << "summary: " << count(m_splitter.position(), "byte") << ", " << count(m_telegrams, "telegram") << ", "
              << QByteArray::number(m_decoded) << " decoded, " << QByteArray::number(m_failed) << " failed, "
              << count(m_discardedBytes, "byte") << " discarded in " << count(m_discardedRanges, "range") << '\n';
        for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
            m_out << "  " << QByteArray::number(it.value()) << " x " << it.key() << '\n';
    }

    // Adds a plain "s" unless the number is exactly 1: "1 byte", "0 bytes", "2 ranges". Suits only
    // nouns with a regular plural.
    static QByteArray count(qint64 n, const char *noun)
    {
        return QByteArray::number(n) + ' ' + noun + (n == 1 ? "" : "s");
    }

    // The offset right-aligned in ten columns, two spaces, then the kind of line.
    static void appendOffset(QByteArray &line, qint64 offset, const char *kind)
    {
        // The number is appended first and padded afterwards, when its width is known: offset 42
        // is 2 wide and gets 8 spaces in front. An offset of more than ten digits is not cut; it
        // just pushes the rest to the right. The callers pad their kind to 11 characters so that
        // the next column lines up.
        const qsizetype start = line.size();
        appendNumber(line, offset);
        const qsizetype width = line.size() - start;
        if (width < 10)
            line.insert(start, 10 - width, ' ');
        line.append("  ");
        line.append(kind);
    }

    bool m_esc;
    bool m_json;
    TelegramSplitter m_splitter;
    Output m_out;
    qint64 m_telegrams = 0;
    qint64 m_decoded = 0;
    qint64 m_failed = 0;
    qint64 m_discardedBytes = 0;
    qint64 m_discardedRanges = 0;
    QMap<QString, qint64> m_errors; // by the codec's message, in alphabetical order
};

int scan(const QStringList &arguments)
{
    Command command(QStringLiteral("scan"), QStringLiteral("[FILE|-] [--esc] [--json] [--max-frame BYTES]"),
        QStringLiteral("Cuts a raw capture of a serial line into telegrams, decodes each one and "
                       "prints one line per telegram and per discarded range, with its byte offset, "
                       "then a summary. Reads standard input when FILE is - or missing."));
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("esc"), QStringLiteral("Decode ESC telegrams instead of SFM.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("json"), QStringLiteral("One JSON object per line.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("max-frame"),
        QStringLiteral("Longest frame in bytes, STX and ETX included (default %1).")
            .arg(TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE),
        QStringLiteral("BYTES")));
    command.parser.addPositionalArgument(
        QStringLiteral("FILE"), QStringLiteral("The capture, or - for standard input."), QStringLiteral("[FILE|-]"));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList files = command.parser.positionalArguments();
    if (files.size() > 1)
        return usageError(command.name, QStringLiteral("scan reads one capture, not %1").arg(files.size()));

    qsizetype maximumFrameSize = TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    if (command.parser.isSet(QStringLiteral("max-frame"))) {
        bool ok = false;
        const QString text = command.parser.value(QStringLiteral("max-frame"));
        // The lower bound of 2 leaves room for STX and ETX alone, since both count towards the
        // size. The upper bound is 1 << 24 = 16777216, the number quoted in the message.
        maximumFrameSize = text.toLongLong(&ok, 10);
        if (!ok || maximumFrameSize < 2 || maximumFrameSize > (1 << 24))
            return usageError(
                command.name, QStringLiteral("--max-frame %1 is not a size from 2 to 16777216 bytes").arg(text));
    }

    QFile input;
    // A missing FILE and "-" take the same path from here on. The option parser treats a single
    // dash as a positional argument, so it arrives in files.
    const QString path = files.isEmpty() ? QStringLiteral("-") : files.first();
    const bool opened = path == QLatin1String("-") ? input.open(stdin, QIODevice::ReadOnly)
                                                   : (input.setFileName(path), input.open(QIODevice::ReadOnly));
    if (!opened) {
        printError(QStringLiteral("cannot read %1: %2").arg(path, input.errorString()));
        return EXIT_USAGE;
    }
    // QFile is used for opening, for the size and for error texts; the data is read from the
    // descriptor directly. read() returns as soon as some bytes are there, so a pipe is handled as
    // its data arrives. Reading through input as well would upset this, because QFile may buffer
    // bytes ahead.
    const int fd = input.handle();
    // Pipes and devices have no usable size, and standard input is treated alike even when
    // redirected from a file. 0 tells Progress that the total is unknown.
    const qint64 total = path == QLatin1String("-") || input.isSequential() ? 0 : input.size();

    Scanner scanner(
        command.parser.isSet(QStringLiteral("esc")), command.parser.isSet(QStringLiteral("json")), maximumFrameSize);
    Progress progress(total);
    QByteArray buffer(READ_SIZE, Qt::Uninitialized);
    qint64 done = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
        // A signal interrupted the call before any byte was read; nothing is lost and the read is
        // simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            scanner.finish();
            printError(QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            return EXIT_USAGE;
        }
        if (got == 0)
            break;
        // Only the first got bytes are valid, as a read may fill less than the buffer. The next
        // read overwrites them, so the view must not be used after that.
        scanner.feed(QByteArrayView(buffer.constData(), got));
        done += got;
        progress.update(done);
    }
    // finish() may still report segments, so the failure count is read only after it.
    scanner.finish();
    return scanner.anyFailed() ? EXIT_DECODE_FAILED : EXIT_OK;
}

// ------------------------------------------------------------------------------------------------
// pgarray

template<typename Array>
QString rewritten(const QString &literal)
{
    // Reading and writing back shows what the reader kept: an element it dropped has no
    // counterpart in the output. Array picks both the element width and the container.
    return Array::fromPgString(literal).toPgString();
}

int pgarray(const QStringList &arguments)
{
    Command command(QStringLiteral("pgarray"), QStringLiteral("[--long] [--map] LITERAL"),
        QStringLiteral("Reads a PostgreSQL array literal as the library's lenient reader does and "
                       "prints what it kept, written back as a literal. Whatever the reader "
                       "dropped is missing from the result."));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("long"), QStringLiteral("64-bit elements (int8[]) instead of 32-bit (int4[]).")));
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("map"), QStringLiteral("A two-dimensional literal of {key,value} rows, read as a map.")));
    command.parser.addPositionalArgument(
        QStringLiteral("LITERAL"), QStringLiteral("The literal, e.g. '{1,NULL,3}' (quote it for the shell)."));
    if (const auto done = command.parse(arguments))
        return *done;
    const QStringList literals = command.parser.positionalArguments();
    if (literals.isEmpty())
        return usageError(command.name, QStringLiteral("missing the LITERAL"));
    // More than one argument usually means an unquoted literal that the shell split at its spaces.
    // Joining the parts again, as the hex commands do, could hide that, so it is refused.
    if (literals.size() > 1)
        return usageError(command.name,
            QStringLiteral("expected one LITERAL, got %1 arguments; quote a literal that holds "
                           "spaces")
                .arg(literals.size()));
    const QString &literal = literals.first();
    const bool wide = command.parser.isSet(QStringLiteral("long"));
    // The four combinations of --long and --map each need their own template instance, hence the
    // nested choice at run time. The int8[] reading relies on long being 64 bits wide, as it is on
    // 64-bit Linux.
    QString result;
    if (command.parser.isSet(QStringLiteral("map")))
        result = wide ? rewritten<RylUtils::PgArray<long, std::map<long, long>>>(literal)
                      : rewritten<RylUtils::PgArray<int, std::map<int, int>>>(literal);
    else
        result = wide ? rewritten<RylUtils::PgArray<long, std::vector<long>>>(literal)
                      : rewritten<RylUtils::PgArray<int, std::vector<int>>>(literal);
    // The status is 0 whatever the reader dropped; the caller has to compare the output with the
    // literal to notice it.
    Output() << result << '\n';
    return EXIT_OK;
}

// ------------------------------------------------------------------------------------------------

const char USAGE[] = "Usage: rylutils COMMAND [options] [arguments]\n"
                     "\n"
                     "Encodes and decodes serial telegrams, and scans raw captures of a serial line.\n"
                     "\n"
                     "Commands:\n"
                     "  sfm encode --id ID [--rtr] [HEX]   encode an SFM message, print the telegram as hex\n"
                     "  sfm decode HEX                     decode an SFM telegram, print its message\n"
                     "  esc encode [HEX]                   encode an ESC payload, print the telegram as hex\n"
                     "  esc decode HEX                     decode an ESC telegram, print its payload\n"
                     "  scan [FILE|-] [--esc] [--json]     cut a capture into telegrams and decode them\n"
                     "  pgarray [--long] [--map] LITERAL   read a PostgreSQL array literal, print what was kept\n"
                     "\n"
                     "Hex may contain spaces between bytes. 'rylutils COMMAND --help' shows a command's options.\n"
                     "Exit status: 0 success, 1 a telegram failed to decode, 2 bad usage or unreadable input.\n";

int run(const QStringList &arguments)
{
    // value() gives an empty string past the end of the list and mid() an empty list, so no length
    // check is needed however few arguments there are.
    const QString first = arguments.value(0);
    const QString second = arguments.value(1);
    const QStringList rest = arguments.mid(2);
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (first == QLatin1String("--version")) {
        std::printf("rylutils %s\n", RYLUTILS_VERSION);
        return EXIT_OK;
    }
    // These two families have a second command word, so their handlers get the arguments from the
    // third on; scan and pgarray have one word and get them from the second on.
    if (first == QLatin1String("sfm") || first == QLatin1String("esc")) {
        const bool esc = first == QLatin1String("esc");
        if (second == QLatin1String("encode"))
            return esc ? escEncode(rest) : sfmEncode(rest);
        if (second == QLatin1String("decode"))
            return decode(rest, esc);
        return usageError(QString(),
            second.isEmpty() ? QStringLiteral("'%1' needs 'encode' or 'decode'").arg(first)
                             : QStringLiteral("unknown command '%1 %2'").arg(first, second));
    }
    if (first == QLatin1String("scan"))
        return scan(arguments.mid(1));
    if (first == QLatin1String("pgarray"))
        return pgarray(arguments.mid(1));
    // With no command the usage text goes to standard error with status 2, while an explicit
    // request for help prints it to standard output with status 0. An empty string given as the
    // command ends up here too.
    if (first.isEmpty()) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    return usageError(QString(), QStringLiteral("unknown command '%1'").arg(first));
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to exist before arguments() is called, which takes its list from the application object.
    // mid(1) then drops the program's name, so run() sees the command at index 0.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rylutils"));
    return run(QCoreApplication::arguments().mid(1));
}
