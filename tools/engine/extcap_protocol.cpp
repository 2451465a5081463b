// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/extcap_protocol.h"

#include "process/cli.h"

#include <RylUtilsCore/rylutilscore_version.h>
#include <RylUtilsSerial/serial_line_name.h>

#include <QtCore/QCommandLineParser>

namespace RylUtilsTools {

using RylUtils::SerialPortInfo;
using RylUtils::SerialSettings;

namespace {

// The options with a value that Wireshark sends, ours and its own.
const QStringList VALUE_OPTIONS {QStringLiteral("extcap-interface"), QStringLiteral("fifo"),
    QStringLiteral("extcap-capture-filter"), QStringLiteral("extcap-version"), QStringLiteral("extcap-control-in"),
    QStringLiteral("extcap-control-out"), QStringLiteral("debug-file"), QStringLiteral("extcap-reload-option"),
    QStringLiteral("device"), QStringLiteral("second-device"), QStringLiteral("pty"), QStringLiteral("names"),
    QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("settings"), QStringLiteral("flow"),
    QStringLiteral("dtr"), QStringLiteral("rts"), QStringLiteral("protocol"), QStringLiteral("max-frame"),
    QStringLiteral("reconnect")};

// The value of an extcap sentence: braces cannot be in it.
QString clean(QString text)
{
    return text.replace(QLatin1Char('{'), QLatin1Char('(')).replace(QLatin1Char('}'), QLatin1Char(')'));
}

// The name of a port's interface: its stable link where it has one.
QString portInterface(const SerialPortInfo &port)
{
    // Wireshark hands this value back as --extcap-interface, and extcapCapture() then uses it as
    // the name of the line. A by-id link still names the same adapter after it is plugged in
    // again, when a ttyUSB number may have changed.
    return port.byIdLink().isEmpty() ? port.systemLocation() : port.byIdLink();
}

// The arguments of one interface's --extcap-config, numbered as they are added.
class ConfigWriter
{
public:
    explicit ConfigWriter(const QList<SerialPortInfo> &ports)
        : m_ports(ports)
    {
    }

    // @p rest is inserted as it is, so it must be empty or complete groups such as
    // `{required=true}`. Of the texts only the tooltip is cleaned, as it can hold port names; the
    // others must come without braces. The number is filled in first and the six texts in one
    // call, so that a `%2` inside a text is not replaced in its turn.
    void arg(const QString &call, const QString &display, const QString &type, const QString &rest,
        const QString &tooltip, const QString &group)
    {
        m_text += QStringLiteral("arg {number=%1}{call=--%2}{display=%3}{type=%4}%5{tooltip=%6}{group=%7}\n")
                      .arg(m_number)
                      .arg(call, display, type, rest, clean(tooltip), group)
                      .toUtf8();
        ++m_number;
    }

    // A selector of @p values (value, display), the first one the default.
    void selector(const QString &call, const QString &display, const QList<std::pair<QString, QString>> &values,
        const QString &tooltip, const QString &group)
    {
        // Taken before arg(), which moves m_number on. The value sentences refer to their argument
        // by this number: with flow as argument 1, its three values say `{arg=1}` although
        // m_number is 2 by then.
        const int number = m_number;
        arg(call, display, QStringLiteral("selector"), QString(), tooltip, group);
        // The order of the list matters: the entry at index 0 is what the dialog preselects, so
        // putting a new value first changes the default.
        for (qsizetype i = 0; i < values.size(); ++i) {
            m_text += QStringLiteral("value {arg=%1}{value=%2}{display=%3}{default=%4}\n")
                          .arg(number)
                          .arg(values[i].first, values[i].second, i == 0 ? QStringLiteral("true") : QStringLiteral("false"))
                          .toUtf8();
        }
    }

    // A device to type (Wireshark 4.0 has no selector that also takes typed text); the tooltip
    // names the serial ports.
    void device(const QString &call, const QString &display, bool required, const QString &tooltip,
        const QString &group)
    {
        // The names are those portInterface() gives, the same ones the interface list shows, so
        // that a name can be copied from the tooltip into the field.
        QStringList names;
        for (const SerialPortInfo &port : m_ports)
            names.append(portInterface(port));
        const QString ports = names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
        arg(call, display, QStringLiteral("string"), required ? QStringLiteral("{required=true}") : QString(),
            QStringLiteral("%1. The serial ports here: %2").arg(tooltip, ports), group);
    }

    void lineOptions(bool reconnect)
    {
        // The pattern takes a speed (`9600`), a speed with framing (`9600 7E2`) or framing alone
        // (`8N1`), with spaces around it. It only guards the dialog; extcapCapture() reads the
        // text again, since a command line can bring anything.
        arg(QStringLiteral("settings"), QStringLiteral("Speed and framing"), QStringLiteral("string"),
            QStringLiteral("{default=115200 8N1}{validation=^ *([0-9]+( +[5-8][NEOSMneosm](1|1[.]5|2))?|[5-8]"
                           "[NEOSMneosm](1|1[.]5|2)) *$}"),
            QStringLiteral("Bits per second, data bits, parity (N, E, O, S or M) and stop bits: 115200 8N1, "
                           "9600 7E2, or the speed alone"),
            QStringLiteral("Line"));
        selector(QStringLiteral("flow"), QStringLiteral("Flow control"),
            {{QStringLiteral("none"), QStringLiteral("None")}, {QStringLiteral("hardware"), QStringLiteral("Hardware (RTS/CTS)")},
                {QStringLiteral("software"), QStringLiteral("Software (XON/XOFF)")}},
            QStringLiteral("The line's flow control"), QStringLiteral("Line"));
        // The values are the words parseLevel() knows; a level added here has to be added there
        // too.
        const QList<std::pair<QString, QString>> levels {{QStringLiteral("keep"), QStringLiteral("As the driver sets it")},
            {QStringLiteral("set"), QStringLiteral("Asserted")}, {QStringLiteral("clear"), QStringLiteral("Dropped")}};
        selector(QStringLiteral("dtr"), QStringLiteral("DTR"), levels,
            QStringLiteral("DTR when the line is opened; drop it for a board that resets while DTR is asserted"),
            QStringLiteral("Line"));
        selector(QStringLiteral("rts"), QStringLiteral("RTS"), levels,
            QStringLiteral("RTS when the line is opened; keep it with hardware flow control"), QStringLiteral("Line"));
        decodingOptions(reconnect);
    }

    // Shared by all kinds of interface. Without @p reconnect the option is not offered, and
    // extcapCapture() falls back to its own default for it.
    void decodingOptions(bool reconnect)
    {
        selector(QStringLiteral("protocol"), QStringLiteral("Protocol"),
            {{QStringLiteral("sfm"), QStringLiteral("SFM")}, {QStringLiteral("esc"), QStringLiteral("ESC")}},
            QStringLiteral("The telegrams on the line: SFM messages or ESC payloads"), QStringLiteral("Decoding"));
        // The range repeats the limits extcapCapture() checks, 2 to 1 << 24 = 16777216. Change
        // both together, or the dialog will offer sizes that the capture then refuses.
        arg(QStringLiteral("max-frame"), QStringLiteral("Longest frame (bytes)"), QStringLiteral("integer"),
            QStringLiteral("{range=2,16777216}{default=%1}").arg(RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE),
            QStringLiteral("Longest frame, STX and ETX included; a longer one is discarded as too long"),
            QStringLiteral("Decoding"));
        if (reconnect) {
            arg(QStringLiteral("reconnect"), QStringLiteral("Reconnect interval (ms)"), QStringLiteral("unsigned"),
                QStringLiteral("{range=0,3600000}{default=1000}"),
                QStringLiteral("After the line is lost, try to open it again at this interval (0: end the "
                               "capture); the loss and the return are packet comments"),
                QStringLiteral("Line"));
        }
    }

    [[nodiscard]] QByteArray text() const { return m_text; }

private:
    // A reference, not a copy: the list must outlive the writer.
    const QList<SerialPortInfo> &m_ports;
    QByteArray m_text;
    // The number of the next argument. It counts from 0 for each writer, so one writer must
    // produce the whole configuration of an interface for the numbers to stay unique.
    int m_number = 0;
};

// An option that was not given arrives as an empty text and means Keep. The words are matched in
// lower case only, and @p error is left alone on success.
std::optional<SerialSettings::Level> parseLevel(const QString &option, const QString &text, QString *error)
{
    if (text.isEmpty() || text == QLatin1String("keep"))
        return SerialSettings::Level::Keep;
    if (text == QLatin1String("set"))
        return SerialSettings::Level::Set;
    if (text == QLatin1String("clear"))
        return SerialSettings::Level::Clear;
    *error = QStringLiteral("--%1 %2 is not keep, set or clear").arg(option, text);
    return std::nullopt;
}

// The fallback applies only when the option is absent and is not checked against the limits. An
// option given with an empty value is an error, not the default. Both limits are allowed values.
std::optional<qint64> parseNumber(
    const QHash<QString, QString> &options, const QString &option, qint64 fallback, qint64 minimum, qint64 maximum,
    const QString &what, QString *error)
{
    if (!options.contains(option))
        return fallback;
    bool ok = false;
    const qint64 value = options.value(option).toLongLong(&ok, 10);
    // ok is also false for a number too large for 64 bits and for hex such as `0x10`, as the base
    // is fixed at 10.
    if (!ok || value < minimum || value > maximum) {
        *error = QStringLiteral("--%1 %2 is not %3 from %4 to %5")
                     .arg(option, options.value(option), what)
                     .arg(minimum)
                     .arg(maximum);
        return std::nullopt;
    }
    return value;
}

} // namespace

// Never fails: unknown options are skipped, and a value that is missing becomes an empty text for
// extcapCapture() to judge. The flags are only collected in the loop and weighed after it, so the
// order of the arguments does not matter.
ExtcapRequest parseExtcapArguments(const QStringList &arguments)
{
    ExtcapRequest request;
    bool capture = false;
    bool interfaces = false;
    bool dlts = false;
    bool config = false;
    bool filterGiven = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (!argument.startsWith(QLatin1String("--")))
            continue; // a value of an option not known here
        QString name = argument.mid(2);
        std::optional<QString> value;
        // Split at the first '=' only, so that a value may contain more of them: `--fifo=/tmp/a=b`
        // gives the name `fifo` and the value `/tmp/a=b`.
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        if (equals >= 0) {
            value = name.mid(equals + 1);
            name.truncate(equals);
        }
        if (name == QLatin1String("extcap-interfaces"))
            interfaces = true;
        else if (name == QLatin1String("extcap-dlts"))
            dlts = true;
        else if (name == QLatin1String("extcap-config"))
            config = true;
        else if (name == QLatin1String("capture"))
            capture = true;
        // Flags and unknown options end here without taking the next argument. In `--unknown
        // --capture` the second word is thus still seen as a flag, and in `--unknown x` the next
        // round skips the `x`.
        if (!VALUE_OPTIONS.contains(name))
            continue;
        // Takes the next argument as it stands and steps over it, so it is not read as an option
        // as well. A value given with '=' leaves the next argument alone, even when that value is
        // empty.
        if (!value && i + 1 < arguments.size())
            value = arguments[++i];
        if (name == QLatin1String("extcap-interface")) {
            request.interface = value.value_or(QString());
        } else if (name == QLatin1String("fifo")) {
            request.fifo = value.value_or(QString());
        } else if (name == QLatin1String("extcap-capture-filter")) {
            request.filter = value.value_or(QString());
            // Remembered apart from the text, because an empty filter is also one to check.
            filterGiven = true;
        } else {
            // An option given twice keeps its last value.
            request.options.insert(name, value.value_or(QString()));
        }
    }
    // The first match wins. The filter comes last because it also accompanies a capture: with
    // --capture it belongs to the capture, and only alone does it ask for a check. With none of
    // these the request keeps its initial action.
    if (interfaces)
        request.action = ExtcapRequest::Interfaces;
    else if (dlts)
        request.action = ExtcapRequest::Dlts;
    else if (config)
        request.action = ExtcapRequest::Config;
    else if (capture)
        request.action = ExtcapRequest::Capture;
    else if (filterGiven)
        request.action = ExtcapRequest::FilterCheck;
    return request;
}

// One interface for each port found, then three fixed ones that are there even when @p ports is
// empty. The values of the fixed ones are the constants by which extcapConfig() and
// extcapCapture() choose their branch.
QByteArray extcapInterfaces(const QList<SerialPortInfo> &ports)
{
    QByteArray text = QStringLiteral("extcap {version=%1}{display=RylUtils serial lines}\n")
                          .arg(QString::fromLatin1(RylUtils::versionString()))
                          .toUtf8();
    for (const SerialPortInfo &port : ports) {
        const QString description = port.description().isEmpty() ? QStringLiteral("serial port") : port.description();
        // Description and location come from the system and may hold braces, which would end a
        // group too early.
        text += QStringLiteral("interface {value=%1}{display=RylUtils serial: %2 (%3)}\n")
                    .arg(clean(portInterface(port)), clean(description), clean(port.systemLocation()))
                    .toUtf8();
    }
    text += QStringLiteral("interface {value=%1}{display=RylUtils serial: a line by its device or link}\n")
                .arg(QLatin1String(EXTCAP_SERIAL))
                .toUtf8();
    text += QStringLiteral("interface {value=%1}{display=RylUtils serial device server: tcp://HOST:PORT}\n")
                .arg(QLatin1String(EXTCAP_TCP))
                .toUtf8();
    text += QStringLiteral("interface {value=%1}{display=RylUtils tap: both directions between two lines}\n")
                .arg(QLatin1String(EXTCAP_TAP))
                .toUtf8();
    return text;
}

QByteArray extcapDlts(const QString &interface)
{
    Q_UNUSED(interface); // every interface is of the one link type
    return QByteArrayLiteral("dlt {number=252}{name=WIRESHARK_UPPER_PDU}{display=Exported PDUs (rylutils.lua)}\n");
}

// Any name other than the three constants is taken for a listed port. The order of the calls sets
// the argument numbers.
QByteArray extcapConfig(const QString &interface, const QList<SerialPortInfo> &ports)
{
    ConfigWriter config(ports);
    if (interface == QLatin1String(EXTCAP_TCP)) {
        config.arg(QStringLiteral("host"), QStringLiteral("Host"), QStringLiteral("string"),
            QStringLiteral("{required=true}{default=localhost}"),
            QStringLiteral("The serial device server's name or address"), QStringLiteral("Line"));
        config.arg(QStringLiteral("port"), QStringLiteral("TCP port"), QStringLiteral("unsigned"),
            QStringLiteral("{range=1,65535}{default=4001}"), QStringLiteral("The TCP port of the serial line"),
            QStringLiteral("Line"));
        // A device server is offered no speed, flow control or modem lines; extcapCapture()
        // likewise leaves --settings aside for it.
        config.decodingOptions(true);
    } else if (interface == QLatin1String(EXTCAP_TAP)) {
        // Not marked as required, because the pseudo-terminal link below can take its place. The
        // dialog cannot express "one of the two", so extcapCapture() checks it.
        config.device(QStringLiteral("device"), QStringLiteral("Host side (A)"), false,
            QStringLiteral("The line of the host, side A: what it sends is outbound; leave it empty with a "
                           "pseudo-terminal link"),
            QStringLiteral("Tap"));
        config.device(QStringLiteral("second-device"), QStringLiteral("Device side (B)"), true,
            QStringLiteral("The line of the device, side B: what it sends is inbound"), QStringLiteral("Tap"));
        config.arg(QStringLiteral("pty"), QStringLiteral("Pseudo-terminal link for the host"), QStringLiteral("string"),
            QString(),
            QStringLiteral("Make side A a pseudo-terminal linked at this path, for the host application to open "
                           "in place of the device"),
            QStringLiteral("Tap"));
        config.arg(QStringLiteral("names"), QStringLiteral("Names of the sides"), QStringLiteral("string"),
            QStringLiteral("{default=A,B}{validation=^[A-Za-z0-9_.-]+,[A-Za-z0-9_.-]+$}"),
            QStringLiteral("Names of A and B, as A,B: 1 to 32 letters, digits, _, - or . each"),
            QStringLiteral("Tap"));
        config.arg(QStringLiteral("settings"), QStringLiteral("Speed and framing"), QStringLiteral("string"),
            QStringLiteral("{default=115200 8N1}{validation=^ *([0-9]+( +[5-8][NEOSMneosm](1|1[.]5|2))?|[5-8]"
                           "[NEOSMneosm](1|1[.]5|2)) *$}"),
            QStringLiteral("Of both serial sides: bits per second, data bits, parity (N, E, O, S or M) and stop "
                           "bits, as 115200 8N1"),
            QStringLiteral("Line"));
        config.decodingOptions(false);
    } else {
        // A listed port is its own device, so only the general serial interface has to ask for
        // one.
        if (interface == QLatin1String(EXTCAP_SERIAL)) {
            config.device(QStringLiteral("device"), QStringLiteral("Device"), true,
                QStringLiteral("The serial device: a path such as /dev/ttyUSB0, a link such as /dev/serial/by-id/..., "
                               "or a pseudo-terminal's link"),
                QStringLiteral("Line"));
        }
        config.lineOptions(true);
    }
    return config.text();
}

// Checks the decoding options and the filter first, then rewrites the line's options as a command
// line for the tool's own parser. lineSettings() or tapLinkSettings() reads that, so a line means
// the same here as in the tool. What the parser is not given, the framing of a single line and the
// DTR and RTS levels, is set on the result afterwards.
std::optional<ExtcapCapture> extcapCapture(const ExtcapRequest &request, QString *error)
{
    const QHash<QString, QString> &options = request.options;
    const QString interface = request.interface;
    if (interface.isEmpty()) {
        *error = QStringLiteral("no --extcap-interface: which line to capture");
        return std::nullopt;
    }
    ExtcapCapture capture;
    // Compared in lower case, while the message shows the value as it was typed. Only an absent
    // option means sfm; an empty value is refused.
    const QString protocol = options.value(QStringLiteral("protocol"), QStringLiteral("sfm")).toLower();
    if (protocol != QLatin1String("sfm") && protocol != QLatin1String("esc")) {
        *error = QStringLiteral("--protocol %1 is not sfm or esc").arg(options.value(QStringLiteral("protocol")));
        return std::nullopt;
    }
    capture.esc = protocol == QLatin1String("esc");
    const auto maximumFrame = parseNumber(options, QStringLiteral("max-frame"),
        RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE, 2, 1 << 24, QStringLiteral("a size"), error);
    const auto reconnect
        = parseNumber(options, QStringLiteral("reconnect"), 1000, 0, 3600000, QStringLiteral("milliseconds"), error);
    // Both are parsed before the test, so when both are wrong @p error holds the message about
    // reconnect, the later one.
    if (!maximumFrame || !reconnect)
        return std::nullopt;
    capture.maximumFrameSize = static_cast<qsizetype>(*maximumFrame);
    capture.reconnectIntervalMs = static_cast<int>(*reconnect);
    const std::optional<CaptureFilter> filter = CaptureFilter::parse(request.filter, error);
    if (!filter)
        return std::nullopt;
    capture.filter = *filter;
    // An "id" clause keeps no ESC telegram, so `id 0x100` would give a capture without any
    // telegrams; an error tells the user why instead.
    if (capture.esc && capture.filter.hasIdentifiers()) {
        *error = QStringLiteral("the capture filter '%1': 'id' filters SFM identifiers; ESC telegrams carry none")
                     .arg(request.filter.trimmed());
        return std::nullopt;
    }

    // The line's options as the tool's own options read them.
    Command command(QStringLiteral("extcap"), QString(), QString());
    // The options must be registered before parse() below, which refuses unknown ones.
    addSerialOptions(command.parser);
    addTapLinkOptions(command.parser);
    const QString settings = options.value(QStringLiteral("settings")).trimmed();
    const QString flow = options.value(QStringLiteral("flow"));
    // The parser takes the first entry for the program's name and skips it; without it the device
    // would be lost.
    QStringList arguments {QStringLiteral("rylutils-extcap")};
    const bool tcp = interface == QLatin1String(EXTCAP_TCP);
    capture.tap = interface == QLatin1String(EXTCAP_TAP);
    // Holds for a listed port, whose interface value is already its path or link. The other kinds
    // of single line replace it below.
    QString name = interface;
    if (tcp) {
        name = QStringLiteral("tcp://%1:%2").arg(options.value(QStringLiteral("host")), options.value(QStringLiteral("port")));
    } else if (interface == QLatin1String(EXTCAP_SERIAL)) {
        name = options.value(QStringLiteral("device"));
        if (name.isEmpty()) {
            *error = QStringLiteral("no --device: the serial device to capture (the interface's option "
                                    "\"device\")");
            return std::nullopt;
        }
    }
    if (capture.tap) {
        const QString a = options.value(QStringLiteral("device"));
        const QString b = options.value(QStringLiteral("second-device"));
        const QString pty = options.value(QStringLiteral("pty"));
        // Together with the next test this leaves exactly one source for side A, on which the
        // choice of arguments below relies.
        if (!pty.isEmpty() && !a.isEmpty()) {
            *error = QStringLiteral("--device %1 and --pty %2: side A is either a line or a pseudo-terminal").arg(a, pty);
            return std::nullopt;
        }
        if (pty.isEmpty() && a.isEmpty()) {
            *error = QStringLiteral("no --device nor --pty: side A of the tap");
            return std::nullopt;
        }
        if (b.isEmpty()) {
            *error = QStringLiteral("no --second-device: side B of the tap, the device's line");
            return std::nullopt;
        }
        // Positions tell the sides apart: two lines are A and then B, while with --pty the only
        // line left is B. B must therefore be added after A.
        if (!pty.isEmpty())
            arguments << QStringLiteral("--pty") << pty;
        else
            arguments << a;
        arguments << b;
        if (options.contains(QStringLiteral("names")))
            arguments << QStringLiteral("--names") << options.value(QStringLiteral("names"));
        for (const auto &[side, line] : {std::pair {QStringLiteral("--a-serial"), a}, std::pair {QStringLiteral("--b-serial"), b}}) {
            if (!settings.isEmpty() && !line.isEmpty() && !RylUtils::SerialLineName(line).isTcp())
                arguments << side << settings;
        }
    } else {
        arguments << name;
    }
    // The dialog's `none` is the same as not giving --flow, so it is not passed on.
    if (!flow.isEmpty() && flow != QLatin1String("none"))
        arguments << QStringLiteral("--flow") << flow;
    // parse() reports a failure to its caller, whereas process() would print it and end the
    // program, and @p error would never be filled.
    if (!command.parser.parse(arguments)) {
        *error = command.parser.errorText();
        return std::nullopt;
    }
    if (capture.tap) {
        command.name = QStringLiteral("the tap");
        if (!tapLinkSettings(command, &capture.link, error))
            return std::nullopt;
    } else {
        const std::optional<LineSettings> line = lineSettings(name, command.parser, error);
        if (!line)
            return std::nullopt;
        capture.line = *line;
        if (!settings.isEmpty() && !tcp) {
            // The framing is read into a separate object, and only its four values are copied, so
            // that whatever else lineSettings() has set, such as flow control, is not reset to a
            // default.
            const std::optional<SerialSettings> serial = SerialSettings::fromString(settings, error);
            if (!serial) {
                *error = QStringLiteral("--settings: %1").arg(*error);
                return std::nullopt;
            }
            capture.line.serial.setBaudRate(serial->baudRate());
            capture.line.serial.setDataBits(serial->dataBits());
            capture.line.serial.setParity(serial->parity());
            capture.line.serial.setStopBits(serial->stopBits());
        }
    }
    // Both are read before the test; absent options give Keep, which is a value and not a failure.
    const auto dtr = parseLevel(QStringLiteral("dtr"), options.value(QStringLiteral("dtr")), error);
    const auto rts = parseLevel(QStringLiteral("rts"), options.value(QStringLiteral("rts")), error);
    if (!dtr || !rts)
        return std::nullopt;
    // Applied to all three lines without asking which are in use: a single line uses capture.line
    // and a tap uses the two of the link, and the rest is not read for that kind of capture. This
    // has to follow the branches above, which replace the line settings as a whole.
    for (LineSettings *line : {&capture.line, &capture.link.lines[0], &capture.link.lines[1]}) {
        line->serial.setDtr(*dtr);
        line->serial.setRts(*rts);
    }
    return capture;
}

} // namespace RylUtilsTools
