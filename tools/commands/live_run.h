// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The run of a live command (monitor, send, tap): its event loop until a stop (a signal,
// --duration, a standard output that nobody reads any more, an output file that cannot be
// written, or the command's own reason), then the start of its summary and its exit status.
#ifndef RYLUTILS_TOOLS_LIVE_RUN_H
#define RYLUTILS_TOOLS_LIVE_RUN_H

#include "process/cli.h"

#include "process/stop_signals.h"

#include <QtCore/QEventLoop>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <functional>
#include <optional>

namespace RylUtilsTools {

/**
 * The loop of one live run. The command's stop function ends its work (finishes its streams,
 * lets go of its lines) and calls exit(); the run calls it for every reason to stop it knows of,
 * once the loop runs.
 */
class LiveRun
{
public:
    /**
     * A run writing to @p out (which must outlive it) that @p stop ends. The stop signals are
     * caught from here on, so that a Ctrl-C right after the command's "Ctrl-C stops" note, before
     * exec(), stops the run as soon as it starts instead of killing the process.
     */
    LiveRun(Output &out, std::function<void()> stop);
    LiveRun(const LiveRun &) = delete;
    LiveRun &operator=(const LiveRun &) = delete;

    /** The event loop, for the command's connections. */
    [[nodiscard]] QEventLoop &loop() noexcept { return m_loop; }

    /**
     * Runs the loop until exit() (not at all when @p stopped already): the stop signals and, when
     * @p durationMs is above 0, its end call stop, and standard output is checked every 200 ms.
     * @p teardown then runs (the lines and files closed) while a signal still only stops; once
     * exec() returns, SIGINT and SIGTERM end the process at once.
     */
    void exec(qint64 durationMs, bool stopped, const std::function<void()> &teardown);
    /** Ends exec()'s loop. */
    void exit() { m_loop.exit(0); }

    /** Checks standard output now: once it failed, says so and stops the run. */
    void checkOutput();
    /**
     * An output file (@p what: "capture", "recording") could not take what the line brings
     * (@p error): says so, stops the run soon, and the exit status is 2. Once per run.
     */
    void outputFileFailed(const QString &error, const char *what);
    /** Whether an output file failed. */
    [[nodiscard]] bool outputFileHasFailed() const noexcept { return m_fileFailed; }

    /**
     * After exec(): standard output takes the summary now (a line of its own after a Ctrl-C on a
     * terminal, nothing dropped, nothing muted).
     */
    void beginSummary();
    /** After the summary: the exit status (finishLiveRun()), 3 when the line was @p lost. */
    [[nodiscard]] int finish(bool lost, bool decodeFailed);

private:
    Output &m_out;
    std::function<void()> m_stop;
    QEventLoop m_loop;
    std::optional<StopSignals> m_signals; // from construction to the end of exec()
    QTimer m_outputTimer;
    int m_signalNumber = 0;
    bool m_running = false;
    bool m_outputFailed = false;
    bool m_fileFailed = false;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_LIVE_RUN_H
