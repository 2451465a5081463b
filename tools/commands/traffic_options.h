// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The options of generated traffic, shared by generate and respond: what the telegrams hold
// (--id, --length, --data, --rtr, --esc, --max-frame, --seed) and the faults put in (--fault,
// --fault-at, --slice-gap).
#ifndef RYLUTILS_TOOLS_TRAFFIC_OPTIONS_H
#define RYLUTILS_TOOLS_TRAFFIC_OPTIONS_H

#include "engine/pipeline.h"
#include "engine/recording.h"
#include "engine/traffic_generator.h"
#include "engine/traffic_writer.h"
#include "process/cli.h"
#include "process/live_support.h"
#include "process/options.h"

#include <RylUtilsSerial/serial_line.h>

#include <initializer_list>
#include <optional>

namespace RylUtilsTools {

/** Adds the traffic options to @p command. */
void addTrafficOptions(Command &command);
/** Adds --seed N to @p command (addTrafficOptions() does). */
void addSeedOption(Command &command);
/** The value of --seed (default 1), or nullopt after reporting bad usage. */
std::optional<quint64> seedOption(const Command &command);
/** The settings the options give, or nullopt after reporting bad usage. */
std::optional<TrafficSettings> trafficSettings(const Command &command);
/** --slice-gap in nanoseconds (default 1 ms); checked by trafficSettings(). */
qint64 sliceGapOption(const Command &command);

/**
 * Ends the recording of generate or respond: what @p sources still hold goes in (unless the
 * recording failed), and the file is closed. A failure of the recording becomes @p failure,
 * unless one came first.
 */
void closeRecording(Recording &recording, std::initializer_list<StreamSource *> sources, QString &failure);

/**
 * The line of generate and respond: a new pseudo-terminal linked at --link PATH, whose device is
 * printed on standard output, or a serial line (a device or tcp://). Closed, and the link removed,
 * on destruction.
 */
class TrafficLine
{
public:
    explicit TrafficLine(const QString &command)
        : m_link(QStringLiteral("--link"), command)
    {
    }
    /** Opens a pseudo-terminal and links @p path to it. False after reporting why not. */
    bool openLink(const QString &path);
    /** Opens the line @p settings names. False after reporting why not. */
    bool open(const LineSettings &settings);
    /** Removes the link now (before the summary), if there is one. */
    void removeLink() { m_link.remove(); }
    /**
     * Waits up to @p ms until a reader has taken what the pseudo-terminal holds, 100 ms at least;
     * at once for a serial line.
     */
    void waitUntilRead(qint64 ms, const PacedWriter &writer) const;
    /** Waits until the serial line has sent what it was given; false with @p error set when it cannot. */
    bool drain(QString *error);

    int fd = -1; ///< the descriptor to read and write
    QString name; ///< the device, for messages and the recording's interface
    QString description; ///< the recording's interface description

private:
    PtyPair m_pty;
    RylUtils::SerialLine m_line;
    PtyLink m_link;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TRAFFIC_OPTIONS_H
