// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The entry points of the rylutils commands. Each takes the arguments after the command's name
// and returns the process's exit status (EXIT_OK, EXIT_DECODE_FAILED, EXIT_USAGE).
#ifndef RYLUTILS_TOOLS_COMMANDS_H
#define RYLUTILS_TOOLS_COMMANDS_H

#include <QtCore/QStringList>

namespace RylUtilsTools {

// cmd_codec.cpp
int sfmEncode(const QStringList &arguments); ///< rylutils sfm encode --id ID [--rtr] [HEX]
int sfmDecode(const QStringList &arguments); ///< rylutils sfm decode HEX
int escEncode(const QStringList &arguments); ///< rylutils esc encode [HEX]
int escDecode(const QStringList &arguments); ///< rylutils esc decode HEX
int pgarray(const QStringList &arguments); ///< rylutils pgarray [--long] [--map] LITERAL

// cmd_scan.cpp
int scan(const QStringList &arguments); ///< rylutils scan [FILE|-] [options]

// cmd_monitor.cpp
int monitor(const QStringList &arguments); ///< rylutils monitor DEVICE [options]
int send(const QStringList &arguments); ///< rylutils send DEVICE [options] (--id ID [--rtr] [HEX] | --esc HEX)

// cmd_simulate.cpp
int simulate(const QStringList &arguments); ///< rylutils simulate [--link PATH] [options]

// cmd_generate.cpp
int generate(const QStringList &arguments); ///< rylutils generate [DEVICE|-] [--link PATH | --output FILE] [options]
// cmd_respond.cpp
int respond(const QStringList &arguments); ///< rylutils respond RULES [DEVICE] [--link PATH] [options]

// cmd_ports.cpp
int ports(const QStringList &arguments); ///< rylutils ports [--json]
// cmd_tap.cpp
int tap(const QStringList &arguments); ///< rylutils tap A B [options] | tap --pty LINK DEVICE [options]
// cmd_top.cpp
int top(const QStringList &arguments); ///< rylutils top DEVICE|FILE [options]
// cmd_replay.cpp
int replay(const QStringList &arguments); ///< rylutils replay FILE DEVICE [options]

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_COMMANDS_H
