// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The options of generated traffic, shared by generate and respond: what the telegrams hold
// (--id, --length, --data, --rtr, --esc, --max-frame, --seed) and the faults put in (--fault,
// --fault-at, --slice-gap).
#ifndef RYLUTILS_TOOLS_TRAFFIC_OPTIONS_H
#define RYLUTILS_TOOLS_TRAFFIC_OPTIONS_H

#include "engine/traffic_generator.h"
#include "process/cli.h"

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

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TRAFFIC_OPTIONS_H
