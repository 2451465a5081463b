// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils ports: the serial ports of this machine, as RylUtils::SerialPortInfo::availablePorts()
// lists them, as an aligned table or one JSON object per port.
#include "process/cli.h"
#include "commands/commands.h"
#include "present/json_writer.h"

#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QList>

#include <algorithm>
#include <array>
#include <cstddef>

namespace RylUtilsTools {

namespace {

using RylUtils::SerialPortInfo;

// The table's columns, in order; a value the system does not know is shown as "-".
constexpr std::size_t COLUMNS = 6;
const std::array<const char *, COLUMNS> HEADINGS
    = {"DEVICE", "VID:PID", "SERIAL", "MANUFACTURER", "DESCRIPTION", "BY-ID"};

std::array<QString, COLUMNS> cells(const SerialPortInfo &port)
{
    std::array<QString, COLUMNS> row
        = {port.systemLocation(), port.vidPid(), port.serialNumber(), port.manufacturer(), port.description(), port.byIdLink()};
    for (QString &cell : row) {
        if (cell.isEmpty())
            cell = QStringLiteral("-");
    }
    return row;
}

void printTable(Output &out, const QList<SerialPortInfo> &ports)
{
    QList<std::array<QString, COLUMNS>> rows;
    std::array<QString, COLUMNS> heading;
    for (std::size_t i = 0; i < COLUMNS; ++i)
        heading[i] = QString::fromLatin1(HEADINGS[i]);
    rows.append(heading);
    for (const SerialPortInfo &port : ports)
        rows.append(cells(port));
    std::array<qsizetype, COLUMNS> widths {};
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < COLUMNS; ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto &row : rows) {
        QString line;
        for (std::size_t i = 0; i < COLUMNS; ++i) {
            if (i + 1 < COLUMNS)
                line += row[i].leftJustified(widths[i] + 2);
            else
                line += row[i];
        }
        out << line << '\n';
    }
}

void optionalString(JsonObjectWriter &object, const char *key, const QString &value)
{
    if (value.isEmpty())
        object.null(key);
    else
        object.string(key, value);
}

void printJson(Output &out, const QList<SerialPortInfo> &ports)
{
    for (const SerialPortInfo &port : ports) {
        JsonObjectWriter object(out.buffer(), 256);
        optionalString(object, "byId", port.byIdLink());
        optionalString(object, "description", port.description());
        optionalString(object, "manufacturer", port.manufacturer());
        object.string("name", port.systemLocation());
        optionalString(object, "serialNumber", port.serialNumber());
        object.ascii("type", "port");
        optionalString(object, "vidPid", port.vidPid());
        object.closeLine();
        out.lineDone();
    }
}

} // namespace

int ports(const QStringList &arguments)
{
    Command command(QStringLiteral("ports"), QStringLiteral("[--json]"),
        QStringLiteral("Lists the serial ports of this machine, sorted by device: the device, the USB "
                       "vendor and product id, serial number, manufacturer and description, and the "
                       "stable link in /dev/serial/by-id/ (use it as DEVICE: it stays the same when "
                       "adapters are plugged in another order). \"-\" (JSON: null) stands for what the "
                       "system does not know. Pseudo-terminals are not listed.\n"
                       "Exit status: 0, also when there is no port; 2 bad usage."));
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("json"), QStringLiteral("One JSON object per port, one per line.")));
    if (const auto done = command.parse(arguments))
        return *done;
    if (!command.parser.positionalArguments().isEmpty())
        return usageError(command.name,
            QStringLiteral("ports takes no arguments, not '%1'").arg(command.parser.positionalArguments().first()));

    const QList<SerialPortInfo> found = RylUtils::SerialPortInfo::availablePorts();
    Output out;
    if (command.parser.isSet(QStringLiteral("json")))
        printJson(out, found);
    else if (found.isEmpty())
        out << "no serial ports found\n";
    else
        printTable(out, found);
    return out.flush() ? EXIT_OK : EXIT_USAGE;
}

} // namespace RylUtilsTools
