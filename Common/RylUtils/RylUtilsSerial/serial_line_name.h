// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSSERIAL_SERIAL_LINE_NAME_H
#define RYLUTILSSERIAL_SERIAL_LINE_NAME_H

#include <RylUtilsSerial/rylutilsserial_export.h>

#include <QtCore/QMetaType>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QDebug;
QT_END_NAMESPACE

namespace RylUtils {

class SerialLineNamePrivate;
class SerialSettings;

/**
 * A line's name as a user types it, parsed the way SerialLine::open() parses it: a serial
 * device server's address "tcp://HOST:PORT" (the scheme in any case, "TCP://" too) or a serial
 * device, given by its path ("/dev/ttyUSB0"), by a bare name looked up in /dev ("ttyUSB0") or by
 * a symbolic link. Parsing looks at the text only (and, for a bare name, whether such a file is
 * in the current folder): it opens nothing and resolves no link.
 *
 * @code
 * const RylUtils::SerialLineName line(QStringLiteral("TCP://192.0.2.7:4001"));
 * line.isTcp();                            // true
 * line.host();                             // "192.0.2.7"
 * line.interfaceDescription(settings);     // "raw TCP"
 * line.capacityBitsPerSecond(settings);    // 0: the device server sets the speed
 * @endcode
 *
 * An implicitly shared value.
 */
class RYLUTILSSERIAL_EXPORT SerialLineName
{
public:
    /** A null name (isNull()), not valid. */
    SerialLineName();
    /** Parses @p name; see isValid() and errorString() for a name that no line can have. */
    explicit SerialLineName(const QString &name);
    ~SerialLineName();
    /** A copy of @p other; the two share their data until one is changed (implicit sharing). */
    SerialLineName(const SerialLineName &other);
    /** Takes over @p other's data; @p other may then only be assigned to or destroyed. */
    SerialLineName(SerialLineName &&other) noexcept;
    /** Makes this a copy of @p other (shared, as the copy constructor). */
    SerialLineName &operator=(const SerialLineName &other);
    /** Swaps with @p other, which may then only be assigned to or destroyed. */
    SerialLineName &operator=(SerialLineName &&other) noexcept
    {
        swap(other);
        return *this;
    }
    /** Swaps the names; never fails. */
    void swap(SerialLineName &other) noexcept { d.swap(other.d); }

    /** The name as given. */
    [[nodiscard]] QString name() const;
    /** Whether the value was default-constructed. */
    [[nodiscard]] bool isNull() const noexcept;
    /** Whether the name can name a line: a device, or a well-formed tcp://HOST:PORT. */
    [[nodiscard]] bool isValid() const noexcept;
    /**
     * Why the name is not valid, as the end of a message: "not an address of the form
     * tcp://HOST:PORT", "no device named"; empty for a valid name.
     */
    [[nodiscard]] QString errorString() const;

    /** Whether the name has the tcp:// scheme (in any case), well-formed or not. */
    [[nodiscard]] bool isTcp() const noexcept;
    /** The host of a tcp:// name, e.g. "192.0.2.7" or "server.local"; empty for a device. */
    [[nodiscard]] QString host() const;
    /** The port of a tcp:// name; 0 for a device. */
    [[nodiscard]] quint16 port() const noexcept;
    /**
     * The device's path for a device name, absolute and cleaned, links not resolved: "ttyUSB0"
     * gives "/dev/ttyUSB0" unless a file of that name is in the current folder; empty for TCP.
     */
    [[nodiscard]] QString devicePath() const;

    /**
     * How a recording describes the line (its interface description): the speed and framing of
     * @p settings ("115200 8N1") for a device, "raw TCP" over TCP, where the serial settings do
     * not apply.
     */
    [[nodiscard]] QString interfaceDescription(const SerialSettings &settings) const;
    /**
     * What the line carries at most, in bits per second: the baud rate of @p settings for a
     * device, 0 over TCP (the device server sets the speed, which this side does not know).
     */
    [[nodiscard]] qint64 capacityBitsPerSecond(const SerialSettings &settings) const;

    /** Equal when the names as given are. */
    [[nodiscard]] friend bool operator==(const SerialLineName &a, const SerialLineName &b) noexcept
    {
        return a.equals(b);
    }
    /** Not equal when the names as given differ. */
    [[nodiscard]] friend bool operator!=(const SerialLineName &a, const SerialLineName &b) noexcept
    {
        return !a.equals(b);
    }

private:
    [[nodiscard]] bool equals(const SerialLineName &other) const noexcept;
    QSharedDataPointer<SerialLineNamePrivate> d;
};

/** Writes "SerialLineName(tcp://host:4001)". */
RYLUTILSSERIAL_EXPORT QDebug operator<<(QDebug debug, const SerialLineName &name);

} // namespace RylUtils

Q_DECLARE_SHARED(RylUtils::SerialLineName)

#endif // RYLUTILSSERIAL_SERIAL_LINE_NAME_H
