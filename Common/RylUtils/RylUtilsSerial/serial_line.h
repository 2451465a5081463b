// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSSERIAL_SERIAL_LINE_H
#define RYLUTILSSERIAL_SERIAL_LINE_H

#include <RylUtilsSerial/rylutilsserial_export.h>

#include <RylUtilsSerial/serial_line_name.h>
#include <RylUtilsSerial/serial_port_info.h>
#include <RylUtilsSerial/serial_settings.h>

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>

#include <QtCore/QIODevice>

namespace RylUtils {

class SerialLinePrivate;

/**
 * A line to a device, opened from what a user types: a serial device's path ("/dev/ttyUSB0"),
 * a bare name looked up in /dev ("ttyUSB0"), a symbolic link ("/dev/serial/by-id/usb-FTDI_..."),
 * or a serial device server reached over raw TCP ("tcp://HOST:PORT"); SerialLineName parses
 * names the same way.
 *
 * Opening a device: open() resolves the name (links included), opens the device for reading and
 * writing and sets it up from settings(): speed, framing and flow control, read back afterwards
 * so that a setting the device ignores fails the open (a pseudo-terminal keeps 8 data bits and
 * no parity); then DTR and RTS; then the input received before the open is discarded unless the
 * settings keep it (SerialSettings::keepsStaleInput()). A reopen after a loss keeps it whatever
 * the settings say: what the device sent once it was back is part of the same stream. A device
 * opens synchronously: open() returns with the line open or failed.
 *
 * Opening over TCP never blocks: open() starts the host lookup and the connection and returns at
 * once in the state Opening; opened() follows, or errorOccurred() (TimeoutError after
 * connectTimeoutMs()). A caller without an event loop uses waitForOpened(). The serial settings
 * do not apply over TCP: the device server sets up its line.
 *
 * Errors: a failed open leaves the line closed, with error() (named as QSerialPort names its
 * errors) and errorString() saying why, and emits errorOccurred(); the message names the device
 * as the user gave it and what to do (the group to join, the program that holds the device).
 * Each failed reopen attempt, a failed drain() and a loss emit errorOccurred() as well.
 *
 * Exclusive use: a serial device is used by one SerialLine at a time, whatever name each opener
 * gives it and for root too. The line takes the device's lock file under /var/lock (named after
 * the real device, e.g. LCK..ttyUSB0, holding the holder's process id) and an exclusive flock()
 * on the open descriptor; a second opener fails with OpenError.
 *
 * Lock files: the lock folder is writable by every user, so a lock file is looked at without
 * following a symbolic link and without blocking, and only a regular file is read. One that is
 * not (a FIFO, a link, a directory) fails the open with OpenError ("its lock file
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
 * - PermissionError, "its lock file ... is left from process 1234, which has ended, but cannot
 *   be removed (Operation not permitted); remove it as USER or as root": a stale lock file of
 *   another user.
 *
 * Reading and writing go through device(), a QSerialPort or a QTcpSocket owned by the line,
 * with a read buffer bounded to READ_BUFFER_SIZE bytes: when the reader leaves that much unread,
 * the device stops reading, and the kernel's buffer and the line's flow control hold the rest.
 * Meanwhile a hang-up goes unnoticed too: it is reported once the reader has caught up (what
 * the kernel still held the terminal driver discards with the hang-up).
 *
 * Losing the line: a hang-up, a read error, a removed device or a closed TCP connection emits
 * errorOccurred() (ResourceError, or ReadError for a failed read) and then lost() once, with the
 * reason as text and as a LossReason, while device() still holds what was received. The reason
 * is found out from the device when the loss is noticed: "the line hung up" (the other end of a
 * pseudo-terminal closed, a modem dropped carrier), "the device was removed" (its node is gone),
 * "a read failed (Input/output error)" with the read's own error, or "a read failed" when the
 * device does not tell; never an error number left from an earlier call. Then the device is
 * closed and deleted (later, from the event loop), device() is nullptr and deviceChanged(nullptr)
 * is emitted. Without reconnecting the line is then closed. With
 * SerialSettings::reconnectIntervalMs() the line waits (state() Waiting) and tries to reopen the
 * same name at that interval, over TCP without blocking; when it succeeds it emits
 * deviceChanged(), opened() and restored(), and device() is the new device. lostAt() and
 * restoredAt() tell when that happened.
 *
 * With reconnecting, an open of a device that is absent (DeviceNotFoundError: no such device,
 * nothing listening at the TCP address, an unknown host) goes on in the Waiting state and emits
 * opened() once the device is there; other failures (permission, busy, a refused setting) fail
 * the open as they do without it. A reopen attempt retries after any failure, and error() and
 * errorString() then say the latest.
 *
 * Glue with a TelegramChannel: lost() connects to the channel's lineLost(reason), and
 * deviceChanged() to its setDevice(), which follows every open and reopen:
 * @code
 * RylUtils::SerialLine line(settings);
 * RylUtils::TelegramChannel channel(nullptr);
 * QObject::connect(&line, &RylUtils::SerialLine::lost, &channel, &RylUtils::TelegramChannel::lineLost);
 * QObject::connect(&line, &RylUtils::SerialLine::deviceChanged, &channel, &RylUtils::TelegramChannel::setDevice);
 * @endcode
 *
 * Re-entrancy: a slot of any of the line's signals may close() or open() the line; one that
 * wants to destroy the line uses deleteLater(), since lost() is emitted from inside a signal of
 * the device, which the line owns.
 *
 * Threads: a SerialLine lives in one thread, which runs an event loop (losses, reconnect
 * attempts and TCP connections are delivered by it, unless waitForOpened() waits for one); use
 * it and its device() from that thread.
 */
class RYLUTILSSERIAL_EXPORT SerialLine : public QObject
{
    Q_OBJECT
    /** The line's state (state()), notified by stateChanged(). */
    Q_PROPERTY(RylUtils::SerialLine::State state READ state NOTIFY stateChanged)
    /** The name the line was opened with (name()). */
    Q_PROPERTY(QString name READ name)
    /** The speed, framing and handshake lines (settings(), setSettings()). */
    Q_PROPERTY(RylUtils::SerialSettings settings READ settings WRITE setSettings)
    /** The open device (device()), notified by deviceChanged(). */
    Q_PROPERTY(QIODevice *device READ device NOTIFY deviceChanged)

public:
    /** The settings type, also reachable as SerialLine::Settings. */
    using Settings = SerialSettings;

    /** What went wrong last, named as QSerialPort::SerialPortError names it. */
    enum Error {
        NoError, ///< nothing went wrong
        DeviceNotFoundError, ///< no such device, a malformed name, an unknown host, nothing listening at the TCP address
        PermissionError, ///< not allowed to open the device (or to take over its lock file)
        OpenError, ///< busy: another program (or another SerialLine) holds the device, or its lock file is unusable
        NotOpenError, ///< drain() of a line that is not open
        ReadError, ///< a read failed: the line was lost (see lost())
        WriteError, ///< drain() could not write everything
        ResourceError, ///< the line went away: it hung up, the device was removed, the connection closed
        TimeoutError, ///< no TCP connection within connectTimeoutMs(), or drain() ran out of time
        UnsupportedOperationError, ///< not a serial device, or the device does not take a setting
        UnknownError, ///< anything else; errorString() says what
    };
    Q_ENUM(Error)

    /** Why the line was lost; lost() gives it besides the text. */
    enum class LossReason {
        HungUp, ///< the other end of a pseudo-terminal closed, a modem dropped carrier
        DeviceRemoved, ///< the device's node is gone (a USB adapter was unplugged)
        ReadFailed, ///< a read failed with an error of its own
        ConnectionClosed, ///< the device server closed the TCP connection
        NetworkError, ///< the TCP connection failed otherwise (reset, network unreachable)
    };
    Q_ENUM(LossReason)

    /** Where the line stands. */
    enum class State {
        Closed, ///< not opened, closed, lost without reconnecting, or a failed open
        Opening, ///< a TCP connection (host lookup included) is under way
        Open, ///< device() is open
        Waiting, ///< reconnecting: waiting for the device to (re)appear
    };
    Q_ENUM(State)

    /** Bytes that device() buffers for reading at most (QIODevice::setReadBufferSize()). */
    static constexpr qint64 READ_BUFFER_SIZE = 64 * 1024;
    /** The time-out of drain() when none is given, in milliseconds. */
    static constexpr int DEFAULT_DRAIN_TIMEOUT_MS = 10000;
    /** How long an open waits for a TCP connection by default, in milliseconds. */
    static constexpr int DEFAULT_CONNECT_TIMEOUT_MS = 5000;

    /** A closed line with the default settings. */
    explicit SerialLine(QObject *parent = nullptr);
    /** A closed line with @p settings. */
    explicit SerialLine(const SerialSettings &settings, QObject *parent = nullptr);
    /** Closes the line (releasing the device's locks) without emitting a signal. */
    ~SerialLine() override;

    /** The settings that the next open uses. */
    [[nodiscard]] SerialSettings settings() const;
    /** Changes the settings for the next open (or reopen); an open device is not changed. */
    void setSettings(const SerialSettings &settings);

    /** Milliseconds that an open waits for a TCP connection; DEFAULT_CONNECT_TIMEOUT_MS by default. */
    [[nodiscard]] int connectTimeoutMs() const;
    /** Sets connectTimeoutMs(). */
    void setConnectTimeoutMs(int timeoutMs);

    /**
     * Opens the line @p name (see the class description) with settings(); closes it first if it
     * is open. A device: returns true when device() is open and opened() has been emitted, and
     * also when the line waits for an absent device under a reconnect policy. TCP: returns true
     * once the connection has been started (state() Opening); opened() or errorOccurred() tell
     * the outcome. Returns false, with error() and errorString() set and errorOccurred()
     * emitted, when the open failed at once.
     */
    [[nodiscard]] bool open(const QString &name);
    /** Sets @p settings, then opens @p name. */
    [[nodiscard]] bool open(const QString &name, const SerialSettings &settings);

    /**
     * Waits up to @p msecs milliseconds for the TCP connection that open() started, blocking the
     * thread, as QAbstractSocket::waitForConnected() does; opened() or errorOccurred() are
     * emitted from inside. Returns true when the line is open, or waits under a reconnect policy
     * for an absent device (as open() does for one); false when the open failed, with error()
     * and errorString() saying why, on time-out too (TimeoutError: the connection is given up),
     * and when nothing was being opened. connectTimeoutMs() bounds the wait as well; @p msecs -1
     * sets no bound of its own. So open() && waitForOpened() is true exactly when a
     * synchronous open would have succeeded.
     */
    [[nodiscard]] bool waitForOpened(int msecs = 30000);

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
     * It is a new object after each reopen (deviceChanged() tells); the old one is deleted from
     * the event loop.
     */
    [[nodiscard]] QIODevice *device() const;

    /** What went wrong last: in an open, a reopen attempt or drain(), or why the line was lost. */
    [[nodiscard]] Error error() const;
    /** The message for error(), naming the device and what to do; empty with NoError. */
    [[nodiscard]] QString errorString() const;

    /** When the line was last lost (local time of this machine); null if never. */
    [[nodiscard]] QDateTime lostAt() const;
    /** When the line was last restored after a loss; null if never. */
    [[nodiscard]] QDateTime restoredAt() const;

    /**
     * Waits until everything written to device() has left the process and has been
     * transmitted: the serial port's output queue in the kernel is empty (then tcdrain()), or
     * every byte sent over TCP has been acknowledged. Gives up after @p timeoutMs milliseconds,
     * which also bounds a line held back by flow control (CTS low, XOFF). Returns false, with
     * error(), errorString() and @p error (when given) saying how many bytes are left, on
     * time-out (TimeoutError), on a write error (WriteError) and when the line is not open
     * (NotOpenError); errorOccurred() is emitted then. Blocks the thread meanwhile.
     */
    [[nodiscard]] bool drain(int timeoutMs = DEFAULT_DRAIN_TIMEOUT_MS, QString *error = nullptr);

Q_SIGNALS:
    /** device() has been opened: by open(), or by a reconnect attempt; deviceChanged() came first. */
    void opened();
    /**
     * The line was lost, for @p reason ("the line hung up", "the device was removed", "the
     * server closed the connection", ...), which is @p cause as text; emitted once per loss,
     * after errorOccurred() and before device() is closed, so that a slot can still read what it
     * holds. Connects to a slot that takes the text alone, TelegramChannel::lineLost().
     */
    void lost(const QString &reason, RylUtils::SerialLine::LossReason cause);
    /** The line was reopened after a loss; device() is the new device, opened() came first. */
    void restored();
    /** state() changed to @p state. */
    void stateChanged(RylUtils::SerialLine::State state);
    /**
     * device() changed to @p device: the new device on every open and reopen (before opened()),
     * nullptr once the device has gone (after a loss, on close()).
     */
    void deviceChanged(QIODevice *device);
    /**
     * Something failed, as error() and errorString() now say: an open (a TCP connection too), a
     * reopen attempt (one signal per attempt), drain(), or the line was lost (before lost()).
     */
    void errorOccurred(RylUtils::SerialLine::Error error);

private:
    Q_DECLARE_PRIVATE(SerialLine)
    Q_DISABLE_COPY_MOVE(SerialLine)
    QScopedPointer<SerialLinePrivate> d_ptr;
};

} // namespace RylUtils

#endif // RYLUTILSSERIAL_SERIAL_LINE_H
