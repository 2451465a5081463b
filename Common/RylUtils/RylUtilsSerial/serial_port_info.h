// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSSERIAL_SERIAL_PORT_INFO_H
#define RYLUTILSSERIAL_SERIAL_PORT_INFO_H

#include <RylUtilsSerial/rylutilsserial_export.h>

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QDebug;
QT_END_NAMESPACE

namespace RylUtils {

class SerialPortInfoPrivate;

/**
 * One serial port of this machine, as availablePorts() lists it, named as QSerialPortInfo names
 * it, with the port's stable /dev/serial/by-id/ link besides. Strings that the system does not
 * know are empty; a port without USB identifiers (a built-in UART) has no vendor or product
 * identifier. A default-constructed value is null. Implicitly shared.
 */
class RYLUTILSSERIAL_EXPORT SerialPortInfo
{
public:
    /** A null value: no port. */
    SerialPortInfo();
    ~SerialPortInfo();
    /** A copy of @p other; the two share their data until one is changed (implicit sharing). */
    SerialPortInfo(const SerialPortInfo &other);
    /** Takes over @p other's data; @p other may then only be assigned to or destroyed. */
    SerialPortInfo(SerialPortInfo &&other) noexcept;
    /** Makes this a copy of @p other (shared, as the copy constructor). */
    SerialPortInfo &operator=(const SerialPortInfo &other);
    /** Swaps with @p other, which may then only be assigned to or destroyed. */
    SerialPortInfo &operator=(SerialPortInfo &&other) noexcept
    {
        swap(other);
        return *this;
    }
    /** Swaps the values; never fails. */
    void swap(SerialPortInfo &other) noexcept { d.swap(other.d); }

    /** The device's name in /dev, e.g. "ttyUSB0". */
    [[nodiscard]] QString portName() const;
    /** The device's path, e.g. "/dev/ttyUSB0". */
    [[nodiscard]] QString systemLocation() const;
    /** Its stable link in /dev/serial/by-id/, or empty. */
    [[nodiscard]] QString byIdLink() const;
    /** What the device says it is, e.g. "FT232R USB UART". */
    [[nodiscard]] QString description() const;
    /** e.g. "FTDI". */
    [[nodiscard]] QString manufacturer() const;
    /** The USB serial number, e.g. "A50285BI". */
    [[nodiscard]] QString serialNumber() const;
    /** The USB vendor identifier; 0 without one (see hasVendorIdentifier()). */
    [[nodiscard]] quint16 vendorIdentifier() const noexcept;
    /** Whether the port has a USB vendor identifier. */
    [[nodiscard]] bool hasVendorIdentifier() const noexcept;
    /** The USB product identifier; 0 without one (see hasProductIdentifier()). */
    [[nodiscard]] quint16 productIdentifier() const noexcept;
    /** Whether the port has a USB product identifier. */
    [[nodiscard]] bool hasProductIdentifier() const noexcept;
    /** "0403:6001" (four lower-case hex digits each), or empty without a vendor identifier. */
    [[nodiscard]] QString vidPid() const;
    /** Whether the value names no port (it was default-constructed). */
    [[nodiscard]] bool isNull() const noexcept;

    /**
     * The serial ports of this machine, with their /dev/serial/by-id/ links, sorted by
     * systemLocation(). Pseudo-terminals are not listed. May be called from any thread.
     */
    [[nodiscard]] static QList<SerialPortInfo> availablePorts();

    /** Equal when every field is. */
    [[nodiscard]] friend bool operator==(const SerialPortInfo &a, const SerialPortInfo &b) noexcept
    {
        return a.equals(b);
    }
    /** Not equal when any field differs. */
    [[nodiscard]] friend bool operator!=(const SerialPortInfo &a, const SerialPortInfo &b) noexcept
    {
        return !a.equals(b);
    }

private:
    explicit SerialPortInfo(SerialPortInfoPrivate *data);
    [[nodiscard]] bool equals(const SerialPortInfo &other) const noexcept;
    QSharedDataPointer<SerialPortInfoPrivate> d;
};

/** Writes "SerialPortInfo(/dev/ttyUSB0, 0403:6001, FTDI)", or "SerialPortInfo()" when null. */
RYLUTILSSERIAL_EXPORT QDebug operator<<(QDebug debug, const SerialPortInfo &info);

} // namespace RylUtils

Q_DECLARE_SHARED(RylUtils::SerialPortInfo)

#endif // RYLUTILSSERIAL_SERIAL_PORT_INFO_H
