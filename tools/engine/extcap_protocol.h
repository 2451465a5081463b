// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// What rylutils-extcap tells Wireshark and what Wireshark asks of it: the command line of the
// extcap protocol, the interface list, the link type, each interface's options, and the capture
// settings those options give. No printing here: the program prints what these return.
#ifndef RYLUTILS_TOOLS_EXTCAP_PROTOCOL_H
#define RYLUTILS_TOOLS_EXTCAP_PROTOCOL_H

#include "engine/capture_filter.h"
#include "engine/tap_link.h"
#include "process/live_support.h"

#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsSerial/serial_line.h>
#include <RylUtilsSerial/serial_port_info.h>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace RylUtilsTools {

/** The interface of a serial line named by the device option (a path or link, a pseudo-terminal's too). */
inline constexpr char EXTCAP_SERIAL[] = "rylutils-serial";
/** The interface of a serial device server, tcp://HOST:PORT. */
inline constexpr char EXTCAP_TCP[] = "rylutils-tcp";
/** The interface of a tap between two lines (or a pseudo-terminal made for the host, and a line). */
inline constexpr char EXTCAP_TAP[] = "rylutils-tap";

/** What Wireshark asks for, as its command line says. */
struct ExtcapRequest
{
    enum Action {
        Usage, ///< none of the extcap actions: the help
        Interfaces, ///< --extcap-interfaces
        Dlts, ///< --extcap-dlts
        Config, ///< --extcap-config
        FilterCheck, ///< --extcap-capture-filter without --capture: is the filter right?
        Capture, ///< --capture
    };
    Action action = Usage;
    QString interface; ///< --extcap-interface
    QString fifo; ///< --fifo: the pipe Wireshark reads the pcapng stream from
    QString filter; ///< --extcap-capture-filter
    QHash<QString, QString> options; ///< the interface's options, by name without the dashes ("max-frame")
};

/**
 * Reads Wireshark's command line (the arguments after the program's name). Both "--name VALUE"
 * and "--name=VALUE" are read; options that are not known are ignored, since newer Wireshark
 * versions send some more.
 */
ExtcapRequest parseExtcapArguments(const QStringList &arguments);

/**
 * The answer to --extcap-interfaces: the program's version and help, then one interface per
 * serial port of @p ports (named by its /dev/serial/by-id/ link where it has one, else by its
 * device path; its description in the display name), and EXTCAP_SERIAL, EXTCAP_TCP and
 * EXTCAP_TAP.
 */
QByteArray extcapInterfaces(const QList<RylUtils::SerialPortInfo> &ports);

/** The answer to --extcap-dlts: link type 252 (exported PDUs, decoded by rylutils.lua). */
QByteArray extcapDlts(const QString &interface);

/** The answer to --extcap-config for @p interface: its options, with the ports of @p ports to pick from. */
QByteArray extcapConfig(const QString &interface, const QList<RylUtils::SerialPortInfo> &ports);

/** A capture, as the interface and its options give it. */
struct ExtcapCapture
{
    bool tap = false; ///< a tap (link) rather than one line
    LineSettings line; ///< one line: the device or tcp://HOST:PORT and its settings
    int reconnectIntervalMs = 0; ///< one line: after a loss, reopen at this interval; 0 ends the capture
    TapLinkSettings link; ///< a tap: both sides
    bool esc = false; ///< ESC telegrams rather than SFM
    qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    CaptureFilter filter;
};

/**
 * The capture that @p request asks for. Returns nothing, with @p error set to one line for the
 * user ("--settings fast: ..."), when an option is wrong or missing, or the filter is.
 */
std::optional<ExtcapCapture> extcapCapture(const ExtcapRequest &request, QString *error);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_EXTCAP_PROTOCOL_H
