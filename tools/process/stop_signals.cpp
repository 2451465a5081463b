// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "process/stop_signals.h"

#include "process/cli.h"

#include <QtCore/QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP};

int g_pipe[2] = {-1, -1};
std::atomic<int> g_stopSignal {0};
struct sigaction g_previous[std::size(WATCHED)];
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores to it");

extern "C" void onStopSignal(int signalNumber)
{
    const int saved = errno; // the interrupted code may be about to read it
    int none = 0;
    // Succeeds only while the value is 0, so the first signal stays: SIGINT followed by SIGTERM
    // still reads as SIGINT.
    g_stopSignal.compare_exchange_strong(none, signalNumber);
    Output::noteStopSignal(signalNumber);
    const auto byte = static_cast<unsigned char>(signalNumber);
    // The write end is non-blocking, so a full pipe drops the byte instead of stalling the
    // handler.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(Mode mode, QObject *parent)
    : QObject(parent)
{
    // The pipe doubles as the mark that an instance is active. A second instance stays inactive,
    // and its destructor then leaves the first one's handlers and pipe alone.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_active = true;
    // Cleared before the handlers go in, so that a signal arriving right after sigaction() is not
    // wiped out.
    g_stopSignal = 0;
    if (mode == Mode::EventLoop) {
        m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);
    }
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    // No other signals are blocked during the handler, so a different watched signal may interrupt
    // it.
    sigemptyset(&action.sa_mask);
    // Interrupt: no SA_RESTART, so that a blocked read or sleep returns EINTR.
    action.sa_flags = mode == Mode::EventLoop ? SA_RESTART : static_cast<int>(SA_RESETHAND);
    for (std::size_t i = 0; i < std::size(WATCHED); ++i)
        ::sigaction(WATCHED[i], &action, &g_previous[i]);
}

StopSignals::~StopSignals()
{
    if (!m_active)
        return;
    // The handlers go first, because onStopSignal() writes to the pipe that is closed below.
    for (std::size_t i = 0; i < std::size(WATCHED); ++i)
        ::sigaction(WATCHED[i], &g_previous[i], nullptr);
    // The notifier watches the read end, so it is deleted while that descriptor is still open.
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

int StopSignals::stopSignal() noexcept
{
    // Keeps its value after the object is destroyed, until the next active StopSignals resets it.
    return g_stopSignal;
}

bool StopSignals::waitForInput(int fd) const
{
    if (!m_active)
        return true;
    // Polling the pipe as well closes the gap between the test of g_stopSignal and poll(): a
    // signal landing there leaves a byte, and poll() returns at once instead of sleeping.
    pollfd entries[2] = {{fd, POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
    while (g_stopSignal == 0) {
        // A poll() failure other than EINTR also ends the wait and returns true if no signal came,
        // leaving the caller's read to meet the error.
        if (::poll(entries, 2, -1) >= 0 || errno != EINTR)
            return g_stopSignal == 0;
    }
    return false;
}

QString StopSignals::describe(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return QStringLiteral("interrupted by SIGINT");
    case SIGTERM: return QStringLiteral("stopped by SIGTERM");
    case SIGHUP: return QStringLiteral("stopped by SIGHUP");
    default: return QStringLiteral("stopped by signal %1").arg(signalNumber);
    }
}

void StopSignals::readPipe()
{
    unsigned char bytes[16];
    for (;;) {
        const ssize_t got = ::read(g_pipe[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        // An empty non-blocking pipe gives -1 with EAGAIN, which is the normal way out once all
        // bytes are read.
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; ++i)
            Q_EMIT received(bytes[i]);
    }
}

} // namespace RylUtilsTools
