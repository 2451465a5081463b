// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "commands/live_run.h"

#include "process/live_support.h"
#include "process/stop_signals.h"

#include <climits>
#include <csignal>

#include <unistd.h>

namespace RylUtilsTools {

namespace {

constexpr int OUTPUT_CHECK_MS = 200; // how often a failed standard output is looked for

} // namespace

LiveRun::LiveRun(Output &out, std::function<void()> stop)
    : m_out(out)
    , m_stop(std::move(stop))
{
    m_signals.emplace();
    QObject::connect(&*m_signals, &StopSignals::received, &m_loop, [this](int number) {
        if (m_signalNumber == 0)
            m_signalNumber = number;
        m_stop();
    });
    // The output is written by a thread of its own; a failure there (EPIPE: nobody reads the
    // lines any more) is found here, also while the line is quiet.
    m_outputTimer.setInterval(OUTPUT_CHECK_MS);
    QObject::connect(&m_outputTimer, &QTimer::timeout, &m_loop, [this] { checkOutput(); });
}

void LiveRun::exec(qint64 durationMs, bool stopped, const std::function<void()> &teardown)
{
    QTimer duration;
    duration.setSingleShot(true);
    QObject::connect(&duration, &QTimer::timeout, &m_loop, [this] { m_stop(); });
    if (durationMs > 0)
        duration.start(static_cast<int>(qMin<qint64>(durationMs, INT_MAX)));
    m_outputTimer.start();
    m_running = true;
    if (!stopped)
        m_loop.exec();
    m_running = false;
    m_outputTimer.stop();
    if (teardown)
        teardown();
    m_signals.reset(); // from here on a signal ends the process, as a second Ctrl-C does
}

void LiveRun::checkOutput()
{
    if (!m_running || m_outputFailed || !m_out.failed())
        return;
    Output::reportFailure();
    printNote(QStringLiteral("standard output is closed; stopping"));
    m_outputFailed = true;
    m_stop();
}

void LiveRun::outputFileFailed(const QString &error, const char *what)
{
    if (m_fileFailed)
        return;
    // As for a failed standard output: the run ends, with its summary, exit status 2.
    printError(error);
    printNote(QStringLiteral("stopping: the %1 cannot hold what the line brings").arg(QLatin1String(what)));
    m_fileFailed = true;
    QTimer::singleShot(0, &m_loop, [this] { m_stop(); });
}

void LiveRun::beginSummary()
{
    // Ctrl-C on a terminal leaves "^C" where the next line would start.
    if (m_signalNumber == SIGINT && ::isatty(STDOUT_FILENO) == 1)
        m_out << '\n';
    m_out.setMuted(false);
    m_out.setDropWhenFull(false); // the summary is never dropped
    m_out.beginSummary();
}

int LiveRun::finish(bool lost, bool decodeFailed)
{
    return finishLiveRun(m_out, lost, m_fileFailed, decodeFailed);
}

} // namespace RylUtilsTools
