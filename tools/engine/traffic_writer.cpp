// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/traffic_writer.h"

#include "process/cli.h"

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

volatile std::sig_atomic_t g_stop = 0;

extern "C" void noteStop(int signal)
{
    g_stop = signal;
    Output::noteStopSignal(signal);
}

constexpr int STOP_SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};
constexpr qint64 NS_PER_S = 1000000000;

} // namespace

bool PtyPair::open(QString *error)
{
    char name[256] = {};
    struct termios raw
    {
    };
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

qint64 monotonicClockNs() noexcept
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

bool PacedWriter::waitUntil(qint64 deadlineNs) const
{
    const qint64 wake = deadlineNs - SPIN_NS;
    if (monotonicClockNs() < wake) {
        const timespec at {time_t(wake / NS_PER_S), long(wake % NS_PER_S)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            if (stopped())
                return false;
        }
    }
    while (!stopped() && monotonicClockNs() < deadlineNs) { }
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
    const qint64 start = monotonicClockNs();
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (i > 0 && !waitUntil(start + gapNs * i))
            return EINTR;
        if (const int result = write(data.sliced(i, 1)); result != 0)
            return result;
    }
    return 0;
}

StopSignals::StopSignals()
{
    g_stop = 0;
    struct sigaction action
    {
    };
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int i = 0; i < 3; ++i)
        sigaction(STOP_SIGNALS[i], &action, &m_old[i]);
}

StopSignals::~StopSignals()
{
    for (int i = 0; i < 3; ++i)
        sigaction(STOP_SIGNALS[i], &m_old[i], nullptr);
}

const volatile std::sig_atomic_t *StopSignals::flag() noexcept
{
    return &g_stop;
}

} // namespace RylUtilsTools
