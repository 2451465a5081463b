// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// When send writes each telegram (--repeat N|inf, --interval MS), and what it says it sent.
#ifndef RYLUTILS_TOOLS_SEND_SCHEDULE_H
#define RYLUTILS_TOOLS_SEND_SCHEDULE_H

#include <QtCore/QString>
#include <QtCore/QtGlobal>

namespace RylUtilsTools {

/**
 * The schedule of a run of send, kept against a clock of the caller's (milliseconds that never
 * go back): telegram k (counted over every pass) is due k x interval after the start, so that
 * late timers do not add up. A telegram that goes an interval or more after it was due (the line
 * or the input held it up) moves the schedule: those after it keep the interval from it, and are
 * not sent in a burst to catch up. Counts what was sent for the summary. Holds no telegram: the
 * caller keeps them, and take() says which one goes next.
 */
class SendSchedule
{
public:
    static constexpr qint64 STREAM = -1; ///< perPass of a stream: telegrams come as they are read, one pass
    static constexpr qint64 NO_END = 0; ///< repeat of --repeat inf: pass after pass until stopped

    /**
     * @p perPass telegrams (of a file; STREAM for a stream), sent @p repeat times over (NO_END:
     * until stopped; a stream is sent once), one every @p intervalMs (0: each as soon as the one
     * before has gone).
     */
    SendSchedule(qint64 perPass, qint64 repeat, qint64 intervalMs) noexcept;

    /** The schedule starts at @p nowMs: the first telegram is due then. */
    void start(qint64 nowMs) noexcept;
    /** Whether a telegram of the file is left to send (a stream: always; its queue says). */
    [[nodiscard]] bool hasNext() const noexcept;
    /** How long from @p nowMs until the next telegram is due; 0 when it is (or is late). */
    [[nodiscard]] qint64 waitMs(qint64 nowMs) const noexcept;
    /**
     * The next telegram goes out at @p nowMs (waitMs() is 0): returns its index in the pass (a
     * stream: how many were taken before). Call sent() once it has gone.
     */
    qint64 take(qint64 nowMs) noexcept;
    /** The telegram taken last has gone, @p bytes of it. */
    void sent(qint64 bytes) noexcept;

    /** How many telegrams have gone. */
    [[nodiscard]] qint64 sentCount() const noexcept { return m_sent; }
    /** Their bytes, STX to ETX. */
    [[nodiscard]] qint64 sentBytes() const noexcept { return m_bytes; }
    /** How many telegrams the run sends in all; -1 for a stream and NO_END. */
    [[nodiscard]] qint64 total() const noexcept;
    /**
     * The summary: "sent 3 telegrams, 30 bytes", "sent 1 telegram, 10 bytes", or "sent 2 of 3
     * telegrams, 20 bytes" when the run stopped before the total.
     */
    [[nodiscard]] QString summary() const;

private:
    [[nodiscard]] qint64 dueMs() const noexcept;

    qint64 m_perPass;
    qint64 m_repeat;
    qint64 m_intervalMs;
    qint64 m_baseMs = 0; // the schedule's start, moved by a telegram held up
    qint64 m_taken = 0;
    qint64 m_sent = 0;
    qint64 m_bytes = 0;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_SEND_SCHEDULE_H
