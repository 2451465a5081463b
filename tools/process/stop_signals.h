// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// How every command stops on a signal: SIGINT, SIGTERM and SIGHUP end the run with its summary.
#ifndef RYLUTILS_TOOLS_STOP_SIGNALS_H
#define RYLUTILS_TOOLS_STOP_SIGNALS_H

#include <QtCore/QObject>
#include <QtCore/QString>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

namespace RylUtilsTools {

/**
 * While it exists, SIGINT, SIGTERM and SIGHUP stop the run instead of the process: the handler
 * notes the first of them (stopSignal(), Output::noteStopSignal()) and writes its number to a
 * self-pipe, and nothing else. How the run learns of it depends on its Mode. One at a time; the
 * previous handlers come back when it is destroyed, so that a signal during the summary that
 * follows ends the process at once.
 */
class StopSignals : public QObject
{
    Q_OBJECT

public:
    enum class Mode {
        /**
         * For a run on the event loop (monitor, send, simulate, tap, top): received() is emitted
         * on it for every signal; the handlers stay and restart interrupted system calls.
         */
        EventLoop,
        /**
         * For a run that blocks in system calls (scan's reads, replay's sleeps): they return
         * EINTR, waitForInput() returns, and each handler goes after its first signal, so that a
         * second Ctrl-C ends the process at once, also while its output is blocked.
         */
        Interrupt,
    };

    explicit StopSignals(Mode mode = Mode::EventLoop, QObject *parent = nullptr);
    ~StopSignals() override;

    /** Whether the handlers are in place (false if the pipe could not be made, or another StopSignals exists). */
    [[nodiscard]] bool isActive() const noexcept { return m_active; }

    /**
     * The first stop signal that arrived since this StopSignals was made, 0 while none did.
     * Safe from any thread, and in a loop that polls it.
     */
    [[nodiscard]] static int stopSignal() noexcept;

    /**
     * Waits until @p fd can be read or a stop signal arrives (at once if one did); returns false
     * for the signal. Interrupted calls are resumed. Without the handlers in place, returns true.
     */
    [[nodiscard]] bool waitForInput(int fd) const;

    /** How a run stopped by @p signalNumber says so: "interrupted by SIGINT", "stopped by SIGTERM". */
    [[nodiscard]] static QString describe(int signalNumber);

Q_SIGNALS:
    /** A stop signal arrived (Mode::EventLoop), on the event loop of the thread that made this. */
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
    bool m_active = false;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_STOP_SIGNALS_H
