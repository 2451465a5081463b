// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSSERIAL_SERIAL_SETTINGS_H
#define RYLUTILSSERIAL_SERIAL_SETTINGS_H

#include <RylUtilsSerial/rylutilsserial_export.h>

#include <QtCore/QMetaType>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>
#include <QtCore/QStringView>
#include <QtSerialPort/QSerialPort>

#include <optional>

QT_BEGIN_NAMESPACE
class QDebug;
QT_END_NAMESPACE

namespace RylUtils {

class SerialSettingsPrivate;

/**
 * How a serial line is set up when it is opened: speed, framing, flow control, the modem lines
 * DTR and RTS, what happens to input that arrived before the open, and reconnecting.
 *
 * The default is 115200 8N1 without flow control, DTR and RTS as the driver leaves them, stale
 * input discarded, no reconnecting. The text form is the usual one: "115200 8N1", "9600 7E2"
 * (speed, data bits, parity N/E/O/S/M, stop bits); see fromString().
 *
 * An implicitly shared value: copies are cheap and share the settings until one is changed.
 */
class RYLUTILSSERIAL_EXPORT SerialSettings
{
public:
    /** What open() does with a modem control line (DTR or RTS). */
    enum class Level : quint8 {
        Keep, ///< leave it as the driver sets it on open (Linux raises DTR and RTS)
        Set, ///< assert it
        Clear, ///< drop it, e.g. for a board that resets while DTR is asserted
    };

    /** The lowest speed that fromString() and an open take, in bits per second. */
    static constexpr qint32 MINIMUM_BAUD_RATE = 50;
    /** The highest speed that fromString() and an open take, in bits per second. */
    static constexpr qint32 MAXIMUM_BAUD_RATE = 16000000;

    /** The default settings: 115200 8N1. */
    SerialSettings();
    ~SerialSettings();
    /** A copy of @p other; the two share their data until one is changed (implicit sharing). */
    SerialSettings(const SerialSettings &other);
    /** Takes over @p other's data; @p other may then only be assigned to or destroyed. */
    SerialSettings(SerialSettings &&other) noexcept;
    /** Makes this a copy of @p other (shared, as the copy constructor). */
    SerialSettings &operator=(const SerialSettings &other);
    /** Swaps with @p other, which may then only be assigned to or destroyed. */
    SerialSettings &operator=(SerialSettings &&other) noexcept
    {
        swap(other);
        return *this;
    }
    /** Swaps the settings with @p other; never fails. */
    void swap(SerialSettings &other) noexcept { d.swap(other.d); }

    /** Speed in bits per second; 115200 by default. */
    [[nodiscard]] qint32 baudRate() const noexcept;
    /** Sets baudRate(). */
    void setBaudRate(qint32 baudRate);

    /** Data bits per character; 8 by default. */
    [[nodiscard]] QSerialPort::DataBits dataBits() const noexcept;
    /** Sets dataBits(). */
    void setDataBits(QSerialPort::DataBits dataBits);

    /** Parity bit; none by default. */
    [[nodiscard]] QSerialPort::Parity parity() const noexcept;
    /** Sets parity(). */
    void setParity(QSerialPort::Parity parity);

    /** Stop bits; one by default. */
    [[nodiscard]] QSerialPort::StopBits stopBits() const noexcept;
    /** Sets stopBits(). */
    void setStopBits(QSerialPort::StopBits stopBits);

    /** Flow control; none by default. */
    [[nodiscard]] QSerialPort::FlowControl flowControl() const noexcept;
    /** Sets flowControl(). */
    void setFlowControl(QSerialPort::FlowControl flowControl);

    /** DTR on open; Level::Keep by default. */
    [[nodiscard]] Level dtr() const noexcept;
    /** Sets dtr(). */
    void setDtr(Level level);

    /** RTS on open; Level::Keep by default. Hardware flow control drives RTS itself: keep it then. */
    [[nodiscard]] Level rts() const noexcept;
    /** Sets rts(). */
    void setRts(Level level);

    /**
     * Whether open() keeps what the device received before it was opened (the kernel's input
     * buffer). False by default: the input is discarded, so the first byte read is one that
     * arrived after the open. It applies to open() only: a reopen after a loss keeps what the
     * device sent since it came back, as part of the same stream.
     */
    [[nodiscard]] bool keepsStaleInput() const noexcept;
    /** Sets keepsStaleInput(). */
    void setKeepStaleInput(bool keep);

    /**
     * Milliseconds between two attempts to reopen a lost line, or to open one that is absent;
     * 0 (the default) for no reconnecting. See SerialLine.
     */
    [[nodiscard]] int reconnectIntervalMs() const noexcept;
    /** Sets reconnectIntervalMs(). */
    void setReconnectIntervalMs(int intervalMs);

    /**
     * Bits on the line per character: the start bit, the data bits, the parity bit if any and
     * the stop bits (1.5 stop bits count as 2). 10 for 8N1; baudRate() / bitsPerCharacter() is
     * the most bytes per second that the line carries.
     */
    [[nodiscard]] int bitsPerCharacter() const noexcept;

    /**
     * The speed and framing as text: "115200 8N1", "9600 7E2" (parity N, E, O, S or M; 1.5 stop
     * bits as "1.5"). Flow control, the modem lines and the rest are not part of it.
     */
    [[nodiscard]] QString toString() const;

    /**
     * Parses the speed and framing written as "BAUD", "BAUD DPS" or "DPS": BAUD a speed from 50
     * to 16000000 bits per second, D the data bits (5 to 8), P the parity (N, E, O, S or M, in
     * either case), S the stop bits (1, 1.5 or 2); e.g. "115200 8N1", "9600 7E2", "19200 8O1",
     * "9600". What the text leaves out keeps its default. Returns nothing for any other text,
     * and then sets @p error (when given) to a message that quotes the text.
     */
    [[nodiscard]] static std::optional<SerialSettings> fromString(QStringView text, QString *error = nullptr);

    /** Equal when every setting is. */
    [[nodiscard]] friend bool operator==(const SerialSettings &a, const SerialSettings &b) noexcept
    {
        return a.equals(b);
    }
    /** Not equal when any setting differs. */
    [[nodiscard]] friend bool operator!=(const SerialSettings &a, const SerialSettings &b) noexcept
    {
        return !a.equals(b);
    }

private:
    [[nodiscard]] bool equals(const SerialSettings &other) const noexcept;
    QSharedDataPointer<SerialSettingsPrivate> d;
};

/** Writes the speed and framing with the flow control, e.g. "SerialSettings(9600 7E2, hardware flow control)". */
RYLUTILSSERIAL_EXPORT QDebug operator<<(QDebug debug, const SerialSettings &settings);

} // namespace RylUtils

Q_DECLARE_SHARED(RylUtils::SerialSettings)

#endif // RYLUTILSSERIAL_SERIAL_SETTINGS_H
