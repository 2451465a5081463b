// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "process/options.h"

#include "process/cli.h"

#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QStringList>
#include <QtSerialPort/QSerialPort>

#include <algorithm>
#include <cmath>
#include <utility>

namespace RylUtilsTools {

namespace {

// Declares the options that several commands share and turns their text into typed settings,
// limits and filters. The functions that add options run before the command line is parsed, the
// ones that read them afterwards, and both sides find an option by the same name. An option left
// out is no error: the reader falls back to a default or leaves its target alone. lineSettings(),
// parseSeconds() and parseCount() hand a message back through their error argument, while the
// readers that take a Command report bad usage themselves, so their caller only has to stop with a
// usage status.
const QString BAUD = QStringLiteral("baud");
const QString DATA_BITS = QStringLiteral("data-bits");
const QString PARITY = QStringLiteral("parity");
const QString STOP_BITS = QStringLiteral("stop-bits");
const QString FLOW = QStringLiteral("flow");
const QString TIME = QStringLiteral("time");
const QString DURATION = QStringLiteral("duration");
const QString COUNT = QStringLiteral("count");
const QString IDLE = QStringLiteral("idle");

// The values of the serial options that take a name, as the command line writes them.
constexpr std::pair<const char *, QSerialPort::DataBits> DATA_BITS_CHOICES[] = {
    {"5", QSerialPort::Data5}, {"6", QSerialPort::Data6}, {"7", QSerialPort::Data7}, {"8", QSerialPort::Data8}};
// The order of a table is also the order in which readChoice() lists the names in its message, so
// keep it the same as in the help text.
constexpr std::pair<const char *, QSerialPort::Parity> PARITY_CHOICES[] = {{"none", QSerialPort::NoParity},
    {"even", QSerialPort::EvenParity}, {"odd", QSerialPort::OddParity}, {"space", QSerialPort::SpaceParity},
    {"mark", QSerialPort::MarkParity}};
constexpr std::pair<const char *, QSerialPort::StopBits> STOP_BITS_CHOICES[] = {
    {"1", QSerialPort::OneStop}, {"2", QSerialPort::TwoStop}};
constexpr std::pair<const char *, QSerialPort::FlowControl> FLOW_CHOICES[] = {{"none", QSerialPort::NoFlowControl},
    {"hardware", QSerialPort::HardwareControl}, {"software", QSerialPort::SoftwareControl}};

// The option @p name of @p parser, when it is given, as one of @p choices, handed to @p apply.
// False with @p error set ("--flow x is not none, hardware or software") for any other text.
template <typename Value, std::size_t N, typename Apply>
bool readChoice(const QCommandLineParser &parser, const QString &name,
    const std::pair<const char *, Value> (&choices)[N], Apply apply, QString *error)
{
    // Without the option, apply is not called and the setting keeps the value it had.
    if (!parser.isSet(name))
        return true;
    const QString text = parser.value(name);
    QStringList names;
    for (const auto &[choice, value] : choices) {
        if (text == QLatin1String(choice)) {
            apply(value);
            return true;
        }
        // Names are collected during the search, so a search that finds nothing has the full list
        // for the message.
        names.append(QLatin1String(choice));
    }
    // The last name is split off to stand after "or": for the flow table, "none, hardware" and
    // "software" become "none, hardware or software". A table therefore needs at least two
    // entries.
    const QString last = names.takeLast();
    *error = QStringLiteral("--%1 %2 is not %3 or %4").arg(name, text, names.join(QStringLiteral(", ")), last);
    return false;
}

} // namespace

// The defaults stand only in the help text; the parser is not given them. An option left out stays
// unset and lineSettings() keeps what a new LineSettings holds, so a default changed there has to
// be changed here too.
void addSerialOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        BAUD, QStringLiteral("Serial speed in bits per second (default 115200)."), QStringLiteral("N")));
    parser.addOption(
        QCommandLineOption(DATA_BITS, QStringLiteral("Data bits: 5, 6, 7 or 8 (default 8)."), QStringLiteral("BITS")));
    parser.addOption(QCommandLineOption(
        PARITY, QStringLiteral("Parity: none, even, odd, space or mark (default none)."), QStringLiteral("PARITY")));
    parser.addOption(
        QCommandLineOption(STOP_BITS, QStringLiteral("Stop bits: 1 or 2 (default 1)."), QStringLiteral("BITS")));
    parser.addOption(QCommandLineOption(
        FLOW, QStringLiteral("Flow control: none, hardware or software (default none)."), QStringLiteral("FLOW")));
}

// The name decides the path: a TCP name returns early with the serial settings untouched, any
// other non-empty name is taken as a serial device. Checking stops at the first fault, so error
// holds one message.
std::optional<LineSettings> lineSettings(const QString &name, const QCommandLineParser &parser, QString *error)
{
    LineSettings settings;
    settings.name = name;
    RylUtils::SerialSettings &serial = settings.serial;
    const RylUtils::SerialLineName lineName(name);
    if (lineName.isTcp()) {
        if (!lineName.isValid()) {
            *error = QStringLiteral("%1 is %2").arg(name, lineName.errorString());
            return std::nullopt;
        }
        // Serial options are refused for a TCP line instead of being ignored unnoticed. The list
        // order decides which one is named: with both --parity and --baud given, it is --baud.
        for (const QString &option : {BAUD, DATA_BITS, PARITY, STOP_BITS, FLOW}) {
            if (parser.isSet(option)) {
                *error = QStringLiteral("--%1 is a serial option; it does not apply to %2, where the "
                                        "device server sets up the line")
                             .arg(option, name);
                return std::nullopt;
            }
        }
        return settings;
    }
    if (name.isEmpty()) {
        *error = QStringLiteral("the DEVICE is empty");
        return std::nullopt;
    }
    if (parser.isSet(BAUD)) {
        bool ok = false;
        const QString text = parser.value(BAUD);
        // The value is stored before it is checked, which does no harm: a refused one is discarded
        // with settings. Base 10 takes "9600" but not "0x2580", which clears ok.
        serial.setBaudRate(text.toInt(&ok, 10));
        if (!ok || serial.baudRate() < RylUtils::SerialSettings::MINIMUM_BAUD_RATE
            || serial.baudRate() > RylUtils::SerialSettings::MAXIMUM_BAUD_RATE) {
            *error = QStringLiteral("--baud %1 is not a speed from %2 to %3")
                         .arg(text)
                         .arg(RylUtils::SerialSettings::MINIMUM_BAUD_RATE)
                         .arg(RylUtils::SerialSettings::MAXIMUM_BAUD_RATE);
            return std::nullopt;
        }
    }
    // Wraps a setter of SerialSettings as the apply callable of readChoice(). Both lambdas are
    // generic, so one wrapper serves four different enum types. They hold serial by reference and
    // must not outlive this call.
    const auto set = [&serial](auto setter) { return [&serial, setter](auto value) { (serial.*setter)(value); }; };
    // The || chain ends at the first bad option, so a later one cannot overwrite its message.
    if (!readChoice(parser, DATA_BITS, DATA_BITS_CHOICES, set(&RylUtils::SerialSettings::setDataBits), error)
        || !readChoice(parser, PARITY, PARITY_CHOICES, set(&RylUtils::SerialSettings::setParity), error)
        || !readChoice(parser, STOP_BITS, STOP_BITS_CHOICES, set(&RylUtils::SerialSettings::setStopBits), error)
        || !readChoice(parser, FLOW, FLOW_CHOICES, set(&RylUtils::SerialSettings::setFlowControl), error))
        return std::nullopt;
    return settings;
}

const char *const LIVE_TIME_HELP = "Time stamp in front of each line: absolute (local time of day, the default), "
                                   "delta (seconds since the previous line) or zero (seconds since the first "
                                   "line). JSON objects always carry an absolute \"time\" (UTC).";

void addTimeOption(Command &command, const QString &description)
{
    command.parser.addOption(QCommandLineOption(TIME, description, QStringLiteral("MODE")));
}

// Modes are compared exactly, case included: "Delta" is refused. An empty result means that the
// error has been printed already.
std::optional<TimeStamps> timeOption(const Command &command, bool noneAllowed)
{
    if (!command.parser.isSet(TIME))
        return TimeStamps::Absolute;
    const QString mode = command.parser.value(TIME);
    if (mode == QLatin1String("absolute"))
        return TimeStamps::Absolute;
    if (mode == QLatin1String("delta"))
        return TimeStamps::Delta;
    if (mode == QLatin1String("zero"))
        return TimeStamps::Zero;
    // Where none is not allowed, "none" falls through to the error below, whose list then leaves
    // it out.
    if (noneAllowed && mode == QLatin1String("none"))
        return TimeStamps::None;
    usageError(command.name,
        noneAllowed ? QStringLiteral("--time %1 is not absolute, delta, zero or none").arg(mode)
                    : QStringLiteral("--time %1 is not absolute, delta or zero").arg(mode));
    return std::nullopt;
}

// countHelp is used only when which contains RunLimit::Count.
void addRunLimitOptions(Command &command, RunLimitSet which, const QString &countHelp)
{
    if (which.testFlag(RunLimit::Duration))
        command.parser.addOption(
            QCommandLineOption(DURATION, QStringLiteral("Stop after SECONDS."), QStringLiteral("SECONDS")));
    if (which.testFlag(RunLimit::Count))
        command.parser.addOption(QCommandLineOption(COUNT, countHelp, QStringLiteral("N")));
    if (which.testFlag(RunLimit::Idle))
        command.parser.addOption(QCommandLineOption(
            IDLE, QStringLiteral("Stop after SECONDS without a byte."), QStringLiteral("SECONDS")));
}

// Pass the same set as to addRunLimitOptions(): QCommandLineParser warns when asked about an
// option that was never added. A limit that is not given keeps its initial value from RunLimits,
// and the first bad one ends the reading, so one error is printed.
std::optional<RunLimits> runLimits(const Command &command, RunLimitSet which)
{
    RunLimits limits;
    if ((which.testFlag(RunLimit::Duration) && !readSecondsOption(command, DURATION, &limits.durationMs))
        || (which.testFlag(RunLimit::Idle) && !readSecondsOption(command, IDLE, &limits.idleMs))
        || (which.testFlag(RunLimit::Count) && !readCountOption(command, COUNT, &limits.count)))
        return std::nullopt;
    return limits;
}

std::optional<qint64> parseSeconds(const QString &option, const QString &text, QString *error)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
        *error = QStringLiteral("--%1 %2 is not a positive number of seconds").arg(option, text);
        return std::nullopt;
    }
    // "1.5" gives 1500. "0.0001" would round to 0 milliseconds and is raised to 1, so a positive
    // time never turns into zero.
    return std::max<qint64>(1, std::llround(seconds * 1000));
}

std::optional<qint64> parseCount(const QString &option, const QString &text, QString *error)
{
    bool ok = false;
    const qint64 count = text.toLongLong(&ok, 10);
    // The cast comes before the shift because an int is too narrow for a shift by 53. The bound
    // itself, 9007199254740992, is still accepted.
    if (!ok || count < 1 || count > (qint64(1) << 53)) {
        *error = QStringLiteral("--%1 %2 is not a count from 1 up").arg(option, text);
        return std::nullopt;
    }
    return count;
}

namespace {

// The option @p name, when it is given, read by @p parse into @p target; false after reporting bad usage.
bool readOption(const Command &command, const QString &name, qint64 *target,
    std::optional<qint64> (*parse)(const QString &, const QString &, QString *))
{
    // An option that is not given counts as success and leaves the target as it was, so the caller
    // must have set it beforehand.
    if (!command.parser.isSet(name))
        return true;
    QString error;
    // The parse function only builds the message; printing it here, with the command's name, keeps
    // parseSeconds() and parseCount() usable without a Command.
    const std::optional<qint64> value = parse(name, command.parser.value(name), &error);
    if (!value) {
        usageError(command.name, error);
        return false;
    }
    *target = *value;
    return true;
}

} // namespace

// The option is written in seconds, but the target receives milliseconds.
bool readSecondsOption(const Command &command, const QString &name, qint64 *target)
{
    return readOption(command, name, target, parseSeconds);
}

bool readCountOption(const Command &command, const QString &name, qint64 *target)
{
    return readOption(command, name, target, parseCount);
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
    // values() gives every --id in the order written. With none, the list stays empty, which
    // passes() takes as letting every identifier through. As an example, "0x100:0x7f00" passes
    // 0x100 to 0x1ff and stops 0x200.
    for (const QString &text : command.parser.values(QStringLiteral("id"))) {
        const std::optional<IdFilter> filter = parseIdFilter(text);
        // One bad filter refuses the whole command, even when others were read before it.
        if (!filter) {
            usageError(command.name,
                QStringLiteral("--id %1 is not a filter ID[:MASK] of identifiers from 0 to 32767 (0x7fff)").arg(text));
            return std::nullopt;
        }
        filters.append(*filter);
    }
    return filters;
}

// The default shown in the help is the constant that maximumFrameOption() returns, so the two
// cannot drift apart.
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
    // Since STX and ETX count, 2 is a frame with nothing between them. The upper bound, 1 << 24,
    // is itself allowed and is the 16777216 written out in the message; change both together.
    if (!ok || size < 2 || size > (1 << 24)) {
        usageError(command.name, QStringLiteral("--max-frame %1 is not a size from 2 to 16777216 bytes").arg(text));
        return std::nullopt;
    }
    return size;
}

} // namespace RylUtilsTools
