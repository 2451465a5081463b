// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Opening the line that monitor and send talk to: a serial device (QSerialPort) or a serial
// device server reached over raw TCP (tcp://HOST:PORT), with the serial options and errors that
// name the device and the reason.
#ifndef RYLUTILS_TOOLS_LINE_DEVICE_H
#define RYLUTILS_TOOLS_LINE_DEVICE_H

#include <QtCore/QIODevice>
#include <QtCore/QString>
#include <QtSerialPort/QSerialPort>

#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QCommandLineParser;
QT_END_NAMESPACE

namespace RylUtilsTools {

/** Where the line is and how to set it up. */
struct LineSettings
{
    QString name; ///< as given on the command line
    bool tcp = false; ///< tcp://HOST:PORT
    QString path; ///< the serial device's path (absolute), or the TCP host
    quint16 port = 0; ///< the TCP port
    qint32 baudRate = 115200;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl flowControl = QSerialPort::NoFlowControl;

    /** "/dev/ttyUSB0 at 115200 8N1" or "tcp://host:4001". */
    [[nodiscard]] QString description() const;
};

/** Adds --baud, --data-bits, --parity, --stop-bits and --flow to @p parser. */
void addSerialOptions(QCommandLineParser &parser);

/**
 * The settings for the device @p name with the serial options of @p parser. Returns nothing and
 * sets @p error for a bad value, and for a serial option given with tcp://, where it does not
 * apply.
 */
std::optional<LineSettings> lineSettings(const QString &name, const QCommandLineParser &parser, QString *error);

/** Why a line could not be opened. */
enum class OpenFailure {
    None,
    Missing, ///< no such device, or nothing listening at the TCP address
    Permission, ///< not allowed to open it
    Busy, ///< another program holds it
    Other, ///< not a serial device, settings refused, ...
};

/**
 * Opens the line for reading and writing. A serial device is set to the settings' speed and
 * framing; a TCP connection is waited for up to @p connectTimeoutMs. On failure returns nullptr,
 * sets @p failure and @p error to a message that names the device and the reason.
 */
std::unique_ptr<QIODevice> openLine(
    const LineSettings &settings, int connectTimeoutMs, OpenFailure *failure, QString *error);

/**
 * Waits until everything written to @p device has left the process and, for a serial device,
 * has been transmitted (tcdrain). Returns false with @p error set when that fails.
 */
bool drainLine(QIODevice &device, int timeoutMs, QString *error);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_LINE_DEVICE_H
