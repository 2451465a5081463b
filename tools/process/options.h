// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The option groups that several commands take, each added and read in one place: the serial
// options, the time stamps (--time), the run limits (--duration, --count, --idle), the filters
// (--id, --max-frame), and option values in seconds and counts.
#ifndef RYLUTILS_TOOLS_OPTIONS_H
#define RYLUTILS_TOOLS_OPTIONS_H

#include <RylUtilsSerial/serial_line.h>

#include "process/cli.h"

#include <QtCore/QFlags>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

QT_BEGIN_NAMESPACE
class QCommandLineParser;
QT_END_NAMESPACE

namespace RylUtilsTools {

// --- the serial options ----------------------------------------------------------------------

/** The line that a live command opens, as the command line gives it. */
struct LineSettings
{
    QString name; ///< as given on the command line: a device or tcp://HOST:PORT
    RylUtils::SerialSettings serial; ///< speed, framing, flow control (not for tcp://)
};

/** Adds --baud, --data-bits, --parity, --stop-bits and --flow to @p parser. */
void addSerialOptions(QCommandLineParser &parser);

/**
 * The settings for the device @p name with the serial options of @p parser. Returns nothing and
 * sets @p error for a bad value, and for a serial option given with tcp://, where it does not
 * apply.
 */
[[nodiscard]] std::optional<LineSettings> lineSettings(
    const QString &name, const QCommandLineParser &parser, QString *error);

// --- --time ------------------------------------------------------------------------------------

/** The time stamp in front of each text line (JSON always gets an absolute "time"). */
enum class TimeStamps {
    None, ///< no time stamps (scan); Reporter::setTime() is ignored
    Absolute, ///< local time of day, "14:03:07.123"
    Delta, ///< seconds since the previous line shown, "     0.012"
    Zero, ///< seconds since the first line shown, "    12.345"
};

/** What --time says in a live command (monitor, send --listen). */
extern const char *const LIVE_TIME_HELP;

/** Adds --time MODE, described by @p description, to @p command. */
void addTimeOption(Command &command, const QString &description);
/**
 * The value of --time: absolute (also when it is not given), delta, zero, and with
 * @p noneAllowed none. Anything else is reported as bad usage ("--time x is not absolute, delta
 * or zero") and yields nothing.
 */
[[nodiscard]] std::optional<TimeStamps> timeOption(const Command &command, bool noneAllowed = false);

// --- the run limits ----------------------------------------------------------------------------

/** What ends a run besides a signal: 0 where not given. */
struct RunLimits
{
    qint64 durationMs = 0; ///< --duration SECONDS
    qint64 count = 0; ///< --count N (of what, the command says)
    qint64 idleMs = 0; ///< --idle SECONDS without a byte
};

enum class RunLimit { Duration = 0x1, Count = 0x2, Idle = 0x4 };
Q_DECLARE_FLAGS(RunLimitSet, RunLimit)
Q_DECLARE_OPERATORS_FOR_FLAGS(RunLimitSet)

/**
 * Adds the run limits of @p which to @p command, in the order --duration, --count, --idle;
 * @p countHelp says what --count N counts ("Stop after N packets (over all rounds).").
 */
void addRunLimitOptions(Command &command, RunLimitSet which, const QString &countHelp = QString());
/** The run limits of @p which that are given; nothing after reporting bad usage. */
[[nodiscard]] std::optional<RunLimits> runLimits(const Command &command, RunLimitSet which);

// --- the filters -----------------------------------------------------------------------------

/** Adds the repeatable --id ID[:MASK] filter option to @p command. */
void addIdFilterOption(Command &command);
/** The --id filters given (none: every identifier passes), or nullopt after a usage error. */
std::optional<QList<IdFilter>> idFilterOption(const Command &command);

/** Adds --max-frame BYTES to @p command. */
void addMaximumFrameOption(Command &command);
/**
 * The value of --max-frame, or the splitter's default when it is not given. Bad usage is
 * reported (usageError()) and yields nullopt.
 */
std::optional<qsizetype> maximumFrameOption(const Command &command);

// --- values ------------------------------------------------------------------------------------

/**
 * A positive number of seconds, decimals allowed ("2", "0.5"), as milliseconds. Returns
 * nothing and sets @p error for anything else.
 */
[[nodiscard]] std::optional<qint64> parseSeconds(const QString &option, const QString &text, QString *error);

/** A count from 1 to 2^53; returns nothing and sets @p error for anything else. */
[[nodiscard]] std::optional<qint64> parseCount(const QString &option, const QString &text, QString *error);

/**
 * The option @p name in seconds (parseSeconds()), as milliseconds into @p target when it is
 * given. Returns false after reporting bad usage.
 */
[[nodiscard]] bool readSecondsOption(const Command &command, const QString &name, qint64 *target);
/** The option @p name as a count (parseCount()) into @p target when it is given; false after reporting bad usage. */
[[nodiscard]] bool readCountOption(const Command &command, const QString &name, qint64 *target);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_OPTIONS_H
