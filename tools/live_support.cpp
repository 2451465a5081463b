// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "live_support.h"

#include <QtCore/QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

// Turns SIGINT, SIGTERM and SIGHUP into Qt signals through a pipe, writes captures through a raw
// file descriptor, and parses numeric options. A signal handler may do very little, so onSignal()
// just writes the signal's number to the pipe and the event loop reads it back in readPipe(). The
// pipe and the replaced handlers are process-wide, so one watcher at a time can be active.
constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[std::size(WATCHED)];

extern "C" void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // The pipe is non-blocking: when it is full the byte is dropped and the handler does not hang.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{
    // While another watcher holds the pipe, this one stays without a notifier, and its destructor
    // then undoes nothing.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readPipe);
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The handlers go in last, when the pipe they write to exists.
    for (std::size_t i = 0; i < std::size(WATCHED); ++i)
        ::sigaction(WATCHED[i], &action, &g_previous[i]);
}

SignalWatcher::~SignalWatcher()
{
    if (!m_notifier)
        return;
    // The old handlers come back before the pipe closes, so that no signal writes to a closed or
    // reused descriptor.
    for (std::size_t i = 0; i < std::size(WATCHED); ++i)
        ::sigaction(WATCHED[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SignalWatcher::readPipe()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t got = ::read(g_pipe[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        // An empty pipe gives EAGAIN here, which ends the loop.
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; ++i)
            Q_EMIT received(bytes[i]);
    }
}

CaptureFile::~CaptureFile()
{
    close();
}

bool CaptureFile::open(const QString &path, QString *error)
{
    close();
    m_fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot write the capture %1: %2").arg(path, systemError(errno));
        return false;
    }
    m_path = path;
    return true;
}

bool CaptureFile::write(const QByteArray &bytes, QString *error)
{
    const char *data = bytes.constData();
    auto left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = QStringLiteral("cannot write the capture %1: %2").arg(m_path, systemError(errno));
            return false;
        }
        // write() may take just part of the data; the loop goes on with the rest.
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

void CaptureFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second close() harmless: open() and the destructor both call it.
    m_fd = -1;
}

std::optional<qint64> parseSeconds(const QString &option, const QString &text, QString *error)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
        *error = QStringLiteral("--%1 %2 is not a positive number of seconds").arg(option, text);
        return std::nullopt;
    }
    // 0.0001 seconds would round to 0 ms and becomes 1; the upper limit of 1e9 seconds gives 1e12
    // ms, well within qint64.
    return std::max<qint64>(1, std::llround(seconds * 1000));
}

std::optional<qint64> parseCount(const QString &option, const QString &text, QString *error)
{
    bool ok = false;
    const qint64 count = text.toLongLong(&ok, 10);
    if (!ok || count < 1 || count > (qint64(1) << 53)) {
        *error = QStringLiteral("--%1 %2 is not a count from 1 up").arg(option, text);
        return std::nullopt;
    }
    return count;
}

} // namespace RylUtilsTools
