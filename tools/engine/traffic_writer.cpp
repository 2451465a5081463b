// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/traffic_writer.h"

#include "process/stop_signals.h"
#include "process/tool_time.h"

#include <RylUtilsSerial/serial_line.h>

#include <QtNetwork/QAbstractSocket>
#include <QtSerialPort/QSerialPort>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Sets up a raw pseudo-terminal pair, finds the descriptor behind an open line and writes bytes to
// a descriptor at set times. A paced write waits for its deadline on the monotonic clock, then
// pushes the data out, retrying while the buffers are full. Waits and writes check the same stop
// signal and report it as false or EINTR.
constexpr qint64 NS_PER_S = 1000000000;

} // namespace

bool PtyPair::open(QString *error)
{
    char name[256] = {};
    struct termios raw
    {
    };
    // Without raw mode the terminal layer could echo bytes or translate newlines, which would
    // alter binary traffic.
    cfmakeraw(&raw);
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_device = QString::fromLocal8Bit(name);
    return true;
}

void PtyPair::close()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    // With both at -1 a second call does nothing, as when the destructor follows an explicit
    // close().
    m_slave = m_master = -1;
}

int lineDescriptor(const RylUtils::SerialLine &line)
{
    if (auto *port = qobject_cast<QSerialPort *>(line.device()))
        return port->handle();
    if (auto *socket = qobject_cast<QAbstractSocket *>(line.device()))
        return int(socket->socketDescriptor());
    return -1;
}

bool PacedWriter::stopped() noexcept
{
    return StopSignals::stopSignal() != 0;
}

bool PacedWriter::waitUntil(qint64 deadlineNs) const
{
    const qint64 wake = deadlineNs - SPIN_NS;
    if (monotonicNs() < wake) {
        const timespec at {time_t(wake / NS_PER_S), long(wake % NS_PER_S)};
        // The end is absolute, so a sleep resumed after another signal gets no longer. A deadline
        // of 5,000,200,000 ns wakes at second 5, nanosecond 0.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            if (stopped())
                return false;
        }
    }
    while (!stopped() && monotonicNs() < deadlineNs) { }
    return !stopped();
}

int PacedWriter::write(QByteArrayView data, qsizetype *written) const
{
    qsizetype ignored = 0;
    qsizetype &done = written ? *written : ignored;
    done = 0;
    while (done < data.size()) {
        if (stopped())
            return EINTR;
        const ssize_t n = ::write(m_fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The 100 ms limit bounds the delay when a stop signal lands between the check above
            // and poll().
            pollfd writable {m_fd, POLLOUT, 0};
            ::poll(&writable, 1, 100); // a signal ends the wait early
            continue;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

int PacedWriter::writeSliced(QByteArrayView data, qint64 gapNs) const
{
    const qint64 start = monotonicNs();
    for (qsizetype i = 0; i < data.size(); ++i) {
        // Due times count from the start, so lateness does not add up: with a gap of 1,000,000 ns,
        // byte 3 is due 3 ms in.
        if (i > 0 && !waitUntil(start + gapNs * i))
            return EINTR;
        if (const int result = write(data.sliced(i, 1)); result != 0)
            return result;
    }
    return 0;
}

} // namespace RylUtilsTools
