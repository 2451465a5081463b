// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "engine/send_schedule.h"

#include "process/tool_time.h"

#include <algorithm>

namespace RylUtilsTools {

SendSchedule::SendSchedule(qint64 perPass, qint64 repeat, qint64 intervalMs) noexcept
    : m_perPass(perPass)
    , m_repeat(perPass == STREAM ? 1 : std::max<qint64>(repeat, NO_END))
    , m_intervalMs(std::max<qint64>(intervalMs, 0))
{
}

void SendSchedule::start(qint64 nowMs) noexcept
{
    m_baseMs = nowMs;
}

bool SendSchedule::hasNext() const noexcept
{
    if (m_perPass == STREAM)
        return true;
    if (m_perPass <= 0)
        return false;
    return m_repeat == NO_END || m_taken < total();
}

qint64 SendSchedule::dueMs() const noexcept
{
    return saturatingAdd(m_baseMs, saturatingMul(m_sent, m_intervalMs));
}

qint64 SendSchedule::waitMs(qint64 nowMs) const noexcept
{
    return std::max<qint64>(0, saturatingSub(dueMs(), nowMs));
}

qint64 SendSchedule::take(qint64 nowMs) noexcept
{
    // Held up by an interval or more: the interval counts from here on.
    if (m_intervalMs > 0 && saturatingSub(nowMs, dueMs()) >= m_intervalMs)
        m_baseMs = saturatingSub(nowMs, saturatingMul(m_sent, m_intervalMs));
    const qint64 index = m_perPass > 0 ? m_taken % m_perPass : m_taken;
    ++m_taken;
    return index;
}

void SendSchedule::sent(qint64 bytes) noexcept
{
    ++m_sent;
    m_bytes = saturatingAdd(m_bytes, bytes);
}

qint64 SendSchedule::total() const noexcept
{
    if (m_perPass == STREAM || m_repeat == NO_END)
        return -1;
    return saturatingMul(m_perPass, m_repeat);
}

QString SendSchedule::summary() const
{
    const qint64 all = total();
    const QString text = all >= 0 && m_sent < all
        ? QStringLiteral("sent %1 of %2 telegrams").arg(m_sent).arg(all)
        : QStringLiteral("sent %1 %2").arg(m_sent).arg(m_sent == 1 ? QStringLiteral("telegram") : QStringLiteral("telegrams"));
    return text + QStringLiteral(", %1 bytes").arg(m_bytes);
}

} // namespace RylUtilsTools
