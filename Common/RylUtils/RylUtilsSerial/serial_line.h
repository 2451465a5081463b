// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSSERIAL_SERIAL_LINE_H
#define RYLUTILSSERIAL_SERIAL_LINE_H

#include <RylUtilsSerial/rylutilsserial_export.h>

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QStringView>
#include <QtSerialPort/QSerialPort>

#include <optional>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace RylUtils {

/**
 * How a serial line is set up when it is opened: speed, framing, flow control, the modem lines
 * DTR and RTS, what happens to input that arrived before the open, and reconnecting.
 *
 * The default is 115200 8N1 without flow control, DTR and RTS as the driver leaves them, stale
 * input discarded, no reconnecting. The text form is the usual one: "115200 8N1", "9600 7E2"
 * (speed, data bits, parity N/E/O/S/M, stop bits); see fromString().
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

    constexpr SerialSettings() noexcept = default;

    /** Speed in bits per second; 115200 by default. */
    [[nodiscard]] constexpr qint32 baudRate() const noexcept { return m_baudRate; }
    /** Sets baudRate(). */
    constexpr void setBaudRate(qint32 baudRate) noexcept { m_baudRate = baudRate; }

    /** Data bits per character; 8 by default. */
    [[nodiscard]] constexpr QSerialPort::DataBits dataBits() const noexcept { return m_dataBits; }
    /** Sets dataBits(). */
    constexpr void setDataBits(QSerialPort::DataBits dataBits) noexcept { m_dataBits = dataBits; }

    /** Parity bit; none by default. */
    [[nodiscard]] constexpr QSerialPort::Parity parity() const noexcept { return m_parity; }
    /** Sets parity(). */
    constexpr void setParity(QSerialPort::Parity parity) noexcept { m_parity = parity; }

    /** Stop bits; one by default. */
    [[nodiscard]] constexpr QSerialPort::StopBits stopBits() const noexcept { return m_stopBits; }
    /** Sets stopBits(). */
    constexpr void setStopBits(QSerialPort::StopBits stopBits) noexcept { m_stopBits = stopBits; }

    /** Flow control; none by default. */
    [[nodiscard]] constexpr QSerialPort::FlowControl flowControl() const noexcept { return m_flowControl; }
    /** Sets flowControl(). */
    constexpr void setFlowControl(QSerialPort::FlowControl flowControl) noexcept { m_flowControl = flowControl; }

    /** DTR on open; Level::Keep by default. */
    [[nodiscard]] constexpr Level dtr() const noexcept { return m_dtr; }
    /** Sets dtr(). */
    constexpr void setDtr(Level level) noexcept { m_dtr = level; }

    /** RTS on open; Level::Keep by default. Hardware flow control drives RTS itself: keep it then. */
    [[nodiscard]] constexpr Level rts() const noexcept { return m_rts; }
    /** Sets rts(). */
    constexpr void setRts(Level level) noexcept { m_rts = level; }

    /**
     * Whether open() keeps what the device received before it was opened (the kernel's input
     * buffer). False by default: the input is discarded, so the first byte read is one that
     * arrived after the open. It applies to open() only: a reopen after a loss keeps what the
     * device sent since it came back, as part of the same stream.
     */
    [[nodiscard]] constexpr bool keepsStaleInput() const noexcept { return m_keepStaleInput; }
    /** Sets keepsStaleInput(). */
    constexpr void setKeepStaleInput(bool keep) noexcept { m_keepStaleInput = keep; }

    /**
     * Milliseconds between two attempts to reopen a lost line, or to open one that is absent;
     * 0 (the default) for no reconnecting. See SerialLine.
     */
    [[nodiscard]] constexpr int reconnectIntervalMs() const noexcept { return m_reconnectIntervalMs; }
    /** Sets reconnectIntervalMs(). */
    constexpr void setReconnectIntervalMs(int intervalMs) noexcept { m_reconnectIntervalMs = intervalMs; }

    /**
     * Bits on the line per character: the start bit, the data bits, the parity bit if any and
     * the stop bits (1.5 stop bits count as 2). 10 for 8N1; baudRate() / bitsPerCharacter() is
     * the most bytes per second that the line carries.
     */
    [[nodiscard]] constexpr int bitsPerCharacter() const noexcept
    {
        return 1 + static_cast<int>(m_dataBits) + (m_parity == QSerialPort::NoParity ? 0 : 1)
            + (m_stopBits == QSerialPort::OneStop ? 1 : 2);
    }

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
    [[nodiscard]] friend constexpr bool operator==(const SerialSettings &a, const SerialSettings &b) noexcept
    {
        return a.m_baudRate == b.m_baudRate && a.m_dataBits == b.m_dataBits && a.m_parity == b.m_parity
            && a.m_stopBits == b.m_stopBits && a.m_flowControl == b.m_flowControl && a.m_dtr == b.m_dtr
            && a.m_rts == b.m_rts && a.m_keepStaleInput == b.m_keepStaleInput
            && a.m_reconnectIntervalMs == b.m_reconnectIntervalMs;
    }
    /** Not equal when any setting differs. */
    [[nodiscard]] friend constexpr bool operator!=(const SerialSettings &a, const SerialSettings &b) noexcept
    {
        return !(a == b);
    }

private:
    qint32 m_baudRate = 115200;
    QSerialPort::DataBits m_dataBits = QSerialPort::Data8;
    QSerialPort::Parity m_parity = QSerialPort::NoParity;
    QSerialPort::StopBits m_stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl m_flowControl = QSerialPort::NoFlowControl;
    Level m_dtr = Level::Keep;
    Level m_rts = Level::Keep;
    bool m_keepStaleInput = false;
    int m_reconnectIntervalMs = 0;
};

/**
 * One serial port of this machine, as SerialLine::availablePorts() lists it. Strings that the
 * system does not know are empty; vendorId and productId are 0 when the port has none (a
 * built-in UART).
 */
struct SerialPortEntry
{
    QString name; ///< the device's path, e.g. "/dev/ttyUSB0"
    QString byIdLink; ///< its stable link in /dev/serial/by-id/, or empty
    QString description; ///< e.g. "FT232R USB UART"
    QString manufacturer; ///< e.g. "FTDI"
    QString serialNumber; ///< the USB serial number, e.g. "A50285BI"
    quint16 vendorId = 0; ///< the USB vendor id, 0 for none
    quint16 productId = 0; ///< the USB product id, 0 for none

    /** "0403:6001" (four lower-case hex digits each), or empty without a vendor id. */
    [[nodiscard]] QString vidPid() const
    {
        if (vendorId == 0 && productId == 0)
            return QString();
        return QStringLiteral("%1:%2").arg(vendorId, 4, 16, QLatin1Char('0')).arg(productId, 4, 16, QLatin1Char('0'));
    }
};

class SerialLinePrivate;

/**
 * A line to a device, opened from what a user types: a serial device's path ("/dev/ttyUSB0"),
 * a bare name looked up in /dev ("ttyUSB0"), a symbolic link ("/dev/serial/by-id/usb-FTDI_..."),
 * or a serial device server reached over raw TCP ("tcp://HOST:PORT").
 *
 * Opening: open() resolves the name (links included), opens the device for reading and writing
 * and sets it up from settings(): speed, framing and flow control, read back afterwards so that
 * a setting the device ignores fails the open (a pseudo-terminal keeps 8 data bits and no
 * parity); then DTR and RTS; then the input received before the open is discarded unless the
 * settings keep it (SerialSettings::keepsStaleInput()). A reopen after a loss keeps it whatever
 * the settings say: what the device sent once it was back is part of the same stream. Over TCP the serial settings do not apply: the device server sets up its
 * line. A failed open leaves the line closed, with openFailure() and errorString() saying why;
 * the message names the device as the user gave it and what to do (the group to join, the
 * program that holds the device).
 *
 * Exclusive use: a serial device is used by one SerialLine at a time, whatever name each opener
 * gives it and for root too. The line takes the device's lock file under /var/lock (named after
 * the real device, e.g. LCK..ttyUSB0, holding the holder's process id) and an exclusive flock()
 * on the open descriptor; a second opener fails with OpenFailure::Busy.
 *
 * Lock files: the lock folder is writable by every user, so a lock file is looked at without
 * following a symbolic link and without blocking, and only a regular file is read. One that is
 * not (a FIFO, a link, a directory) fails the open with OpenFailure::Other ("its lock file
 * /var/lock/LCK..ttyUSB0 is a FIFO, not a regular file; it is left alone: ...") and is neither
 * read nor removed. A lock file is taken over (removed, then made anew) only when it is stale:
 * it names a process that has ended, or one that is running but is seen not to have the device
 * open (a pseudo-terminal's number is given to the next one at once), and no process holds a
 * flock() on it. A fresh lock is never stale: the one of an opener that has not yet opened the
 * device is flock()ed by its writer, and one that names no process may be being written. Else
 * the open fails, saying what is known:
 * - "busy: process 1234 (monitor) has it open": the process has the device open;
 * - "busy: process 1234 (monitor) holds its lock file ...": another opener is at work;
 * - "busy: its lock file ... names process 1234 (monitor), which is running": whether that
 *   process has the device open cannot be seen (another user's process);
 * - "busy: its lock file ... names no process (it may be being written) ...";
 * - OpenFailure::Permission, "its lock file ... is left from process 1234, which has ended, but
 *   cannot be removed (Operation not permitted); remove it as USER or as root": a stale lock
 *   file of another user.
 *
 * Reading and writing go through device(), a QSerialPort or a QTcpSocket owned by the line,
 * with a read buffer bounded to READ_BUFFER_SIZE bytes: when the reader leaves that much unread,
 * the device stops reading, and the kernel's buffer and the line's flow control hold the rest.
 * Meanwhile a hang-up goes unnoticed too: it is reported once the reader has caught up (what
 * the kernel still held the terminal driver discards with the hang-up).
 *
 * Losing the line: a hang-up, a read error, a removed device or a closed TCP connection emits
 * lost() once, with the reason, while device() still holds what was received. The reason is
 * found out from the device when the loss is noticed: "the line hung up" (the other end of
 * a pseudo-terminal closed, a modem dropped carrier), "the device was removed" (its node is
 * gone), "a read failed (Input/output error)" with the read's own error, or "a read failed"
 * when the device does not tell; never an error number left from an earlier call. Then the
 * device is closed and deleted (later, from the event loop), and device() is nullptr. Without
 * reconnecting the line is then closed. With SerialSettings::reconnectIntervalMs() the line
 * waits (state() Waiting) and tries to reopen the same name at that interval; when it succeeds
 * it emits opened() and restored(), and device() is the new device. lostAt() and restoredAt()
 * tell when that happened.
 *
 * With reconnecting, open() of a device that is absent (no such device, nothing listening at
 * the TCP address) succeeds in the Waiting state and emits opened() once the device is there;
 * other failures (permission, busy, a refused setting) fail the open as they do without it.
 * A reopen attempt retries after any failure, and errorString() then says the latest.
 *
 * Glue with a TelegramChannel: connect lost() to the channel's lineLost(reason) and restored()
 * (or, for a line that starts waiting, opened()) to a slot that calls
 * channel.setDevice(line.device()).
 *
 * Re-entrancy: a slot of any of the line's signals may close() or open() the line; one that
 * wants to destroy the line uses deleteLater(), since lost() is emitted from inside a signal of
 * the device, which the line owns.
 *
 * Threads: a SerialLine lives in one thread, which runs an event loop (losses, reconnect
 * attempts and TCP connections are delivered by it); use it and its device() from that thread.
 */
class RYLUTILSSERIAL_EXPORT SerialLine : public QObject
{
    Q_OBJECT

public:
    /** The settings type, also reachable as SerialLine::Settings. */
    using Settings = SerialSettings;

    /** Why the last open() or reopen attempt failed. */
    enum class OpenFailure {
        None, ///< it did not fail
        Missing, ///< no such device, or nothing listening at the TCP address
        Permission, ///< not allowed to open the device
        Busy, ///< another program (or another SerialLine) holds the device
        RefusedSetting, ///< the device does not take a setting (speed, framing, flow control, DTR, RTS)
        Other, ///< not a serial device, a malformed name, a TCP time-out, ...
    };
    Q_ENUM(OpenFailure)

    /** Where the line stands. */
    enum class State {
        Closed, ///< not opened, closed, lost without reconnecting, or a failed open
        Open, ///< device() is open
        Waiting, ///< reconnecting: waiting for the device to (re)appear
    };
    Q_ENUM(State)

    /** Bytes that device() buffers for reading at most (QIODevice::setReadBufferSize()). */
    static constexpr qint64 READ_BUFFER_SIZE = 64 * 1024;
    /** The time-out of drain() when none is given, in milliseconds. */
    static constexpr int DEFAULT_DRAIN_TIMEOUT_MS = 10000;
    /** How long open() waits for a TCP connection by default, in milliseconds. */
    static constexpr int DEFAULT_CONNECT_TIMEOUT_MS = 5000;

    /** A closed line with the default settings. */
    explicit SerialLine(QObject *parent = nullptr);
    /** A closed line with @p settings. */
    explicit SerialLine(const SerialSettings &settings, QObject *parent = nullptr);
    /** Closes the line (releasing the device's locks) without emitting lost(). */
    ~SerialLine() override;

    /** The settings that the next open uses. */
    [[nodiscard]] SerialSettings settings() const;
    /** Changes the settings for the next open (or reopen); an open device is not changed. */
    void setSettings(const SerialSettings &settings);

    /** Milliseconds that open() waits for a TCP connection; DEFAULT_CONNECT_TIMEOUT_MS by default. */
    [[nodiscard]] int connectTimeoutMs() const;
    /** Sets connectTimeoutMs(). */
    void setConnectTimeoutMs(int timeoutMs);

    /**
     * Opens the line @p name (see the class description) with settings(); closes it first if it
     * is open. Returns true when device() is open and opened() has been emitted, and also when
     * the line waits for an absent device under a reconnect policy. Returns false with
     * openFailure() and errorString() set otherwise. Over TCP it waits up to connectTimeoutMs().
     */
    [[nodiscard]] bool open(const QString &name);
    /** Sets @p settings, then opens @p name. */
    [[nodiscard]] bool open(const QString &name, const SerialSettings &settings);

    /** Closes the device, releases its locks and stops reconnecting; emits no lost(). */
    void close();

    /** The state of the line. */
    [[nodiscard]] State state() const;
    /** Whether device() is open (state() is Open). */
    [[nodiscard]] bool isOpen() const;
    /** Whether the name is a tcp:// address. */
    [[nodiscard]] bool isTcp() const;

    /** The name as given to open(), used in every message. */
    [[nodiscard]] QString name() const;
    /** The device's real path (links resolved), or "HOST:PORT" over TCP; empty before an open. */
    [[nodiscard]] QString devicePath() const;
    /**
     * The line for a message: "/dev/ttyUSB0 at 115200 8N1", "adapter (/dev/ttyUSB0) at 9600 7E2,
     * hardware flow control" for a link, "tcp://host:4001" over TCP; the name alone before the
     * name has been resolved.
     */
    [[nodiscard]] QString description() const;

    /**
     * The open QSerialPort or QTcpSocket, owned by the line; nullptr while the line is not open.
     * It is a new object after each reopen; the old one is deleted from the event loop.
     */
    [[nodiscard]] QIODevice *device() const;

    /** Why the last open, reopen attempt or drain failed, or why the line was lost. */
    [[nodiscard]] QString errorString() const;
    /** Why the last open or reopen attempt failed; None after a success. */
    [[nodiscard]] OpenFailure openFailure() const;

    /** When the line was last lost (local time of this machine); null if never. */
    [[nodiscard]] QDateTime lostAt() const;
    /** When the line was last restored after a loss; null if never. */
    [[nodiscard]] QDateTime restoredAt() const;

    /**
     * Waits until everything written to device() has left the process and has been
     * transmitted: the serial port's output queue in the kernel is empty (then tcdrain()), or
     * every byte sent over TCP has been acknowledged. Gives up after @p timeoutMs milliseconds,
     * which also bounds a line held back by flow control (CTS low, XOFF). Returns false, with
     * errorString() and @p error (when given) saying how many bytes are left, on time-out, on a
     * write error and when the line is not open. Blocks the thread meanwhile.
     */
    [[nodiscard]] bool drain(int timeoutMs = DEFAULT_DRAIN_TIMEOUT_MS, QString *error = nullptr);

    /**
     * The serial ports of this machine, with their /dev/serial/by-id/ links, sorted by name.
     * Pseudo-terminals are not listed. May be called from any thread.
     */
    [[nodiscard]] static QList<SerialPortEntry> availablePorts();

Q_SIGNALS:
    /** device() has been opened: by open(), or by a reconnect attempt. */
    void opened();
    /**
     * The line was lost, for @p reason ("the line hung up", "the device was removed", "the
     * server closed the connection", ...); emitted once per loss, before device() is closed, so
     * that a slot can still read what it holds.
     */
    void lost(const QString &reason);
    /** The line was reopened after a loss; device() is the new device, opened() came first. */
    void restored();
    /** state() changed to @p state. */
    void stateChanged(RylUtils::SerialLine::State state);

private:
    Q_DECLARE_PRIVATE(SerialLine)
    Q_DISABLE_COPY_MOVE(SerialLine)
    QScopedPointer<SerialLinePrivate> d_ptr;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::SerialSettings, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::SerialPortEntry, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSSERIAL_SERIAL_LINE_H
