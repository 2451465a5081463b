// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Where generated traffic goes (rylutils generate, rylutils respond): a pseudo-terminal pair, a
// serial line, a file or standard output, written on a schedule against the monotonic clock.
#ifndef RYLUTILS_TOOLS_TRAFFIC_WRITER_H
#define RYLUTILS_TOOLS_TRAFFIC_WRITER_H

#include <QtCore/QByteArrayView>
#include <QtCore/QString>

namespace RylUtils {
class SerialLine;
}

namespace RylUtilsTools {

/**
 * A pseudo-terminal pair in raw mode: the master end is the program's (non-blocking), the device
 * end (device) is the other program's; the pair keeps the device end open itself, so that the
 * line stays up between readers and a write never fails for want of one.
 */
class PtyPair
{
public:
    PtyPair() = default;
    ~PtyPair() { close(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;
    /** Opens the pair; false with @p error set when it cannot. */
    bool open(QString *error);
    void close();
    [[nodiscard]] int master() const noexcept { return m_master; }
    [[nodiscard]] int slave() const noexcept { return m_slave; }
    /** The device end's path, such as /dev/pts/7. */
    [[nodiscard]] QString device() const { return m_device; }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_device;
};

/** The descriptor of @p line's open device (a serial port or a TCP socket), or -1. */
int lineDescriptor(const RylUtils::SerialLine &line);

/**
 * Writes to a descriptor (blocking or not) on a schedule: each write is due at an absolute time
 * of CLOCK_MONOTONIC, slept to until shortly before it and then waited for awake, since a wake-up
 * from sleep comes tens of microseconds late on a busy machine. Every wait and write ends early
 * once a stop signal has arrived (StopSignals::stopSignal(), in Mode::Interrupt).
 */
class PacedWriter
{
public:
    explicit PacedWriter(int fd) noexcept
        : m_fd(fd)
    {
    }
    /** Waits until @p deadlineNs (CLOCK_MONOTONIC). False when stopped. */
    bool waitUntil(qint64 deadlineNs) const;
    /**
     * Writes all of @p data, waiting while the line's buffers are full: 0, EINTR when stopped
     * (@p written, when given, then says how much of @p data went), or the errno of a failed write.
     */
    int write(QByteArrayView data, qsizetype *written = nullptr) const;
    /** Writes @p data a byte at a time, byte k due @p gapNs * k after the first. As write(). */
    int writeSliced(QByteArrayView data, qint64 gapNs) const;
    [[nodiscard]] static bool stopped() noexcept;

    /** How long before a deadline the writer stops sleeping and waits awake. */
    static constexpr qint64 SPIN_NS = 200000;

private:
    int m_fd;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TRAFFIC_WRITER_H
