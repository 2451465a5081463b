// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "process/tool_time.h"

#include <time.h>

namespace RylUtilsTools {

namespace {

qint64 clockNs(clockid_t clock) noexcept
{
    timespec now {};
    ::clock_gettime(clock, &now);
    // Widened to qint64 before multiplying; 2 s and 5 ns give 2000000005.
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

qint64 wallClockNs() noexcept
{
    return clockNs(CLOCK_REALTIME);
}

qint64 wallClockMs() noexcept
{
    // Rounds down rather than towards zero: -1 ns becomes -1 ms, not 0.
    return floorNsToMs(wallClockNs());
}

qint64 monotonicNs() noexcept
{
    return clockNs(CLOCK_MONOTONIC);
}

qint64 monotonicMs() noexcept
{
    return monotonicNs() / 1000000;
}

std::optional<double> parseSpeed(const QString &text, QString *error)
{
    bool ok = false;
    const double speed = text.toDouble(&ok);
    if (!ok || !(speed > 0) || !std::isfinite(speed)) {
        *error = QStringLiteral("--speed %1 is not a factor above 0").arg(text);
        return std::nullopt;
    }
    return speed;
}

} // namespace RylUtilsTools
