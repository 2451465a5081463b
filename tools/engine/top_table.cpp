// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "engine/top_table.h"

#include <algorithm>
#include <tuple>

namespace RylUtilsTools {

namespace {

quint32 key(quint8 direction, unsigned int id)
{
    return (quint32(direction) << 16) | (id & 0xFFFFU);
}

} // namespace

bool TopTable::Row::highlighted(qsizetype index, Highlight mode, qint64 nowMs, bool timed) const
{
    if (index < 0 || index >= payload.size())
        return false;
    switch (mode) {
    case Highlight::Last: return index < changedLast.size() && changedLast.at(index) != 0;
    case Highlight::Recent: {
        if (index >= changedAtMs.size() || changedAtMs.at(index) == NEVER)
            return false;
        return !timed || nowMs - changedAtMs.at(index) < RECENT_CHANGE_MS;
    }
    case Highlight::Off: return false;
    }
    return false;
}

void TopTable::add(qint64 timeMs, quint8 direction, const RylUtils::Telegram &telegram)
{
    if (telegram.isDiscarded())
        addDiscarded(direction, telegram.size());
    else if (telegram.kind() == RylUtils::Telegram::Decoded)
        addMessage(timeMs, direction, telegram.sfmMessage());
    else
        addRejected(timeMs, direction,
            telegram.headerId() >= 0 ? std::optional<unsigned int>(unsigned(telegram.headerId())) : std::nullopt);
}

TopTable::Entry &TopTable::entry(qint64 timeMs, quint8 direction, unsigned int id)
{
    const auto found = m_rows.find(key(direction, id));
    if (found != m_rows.end())
        return *found;
    Entry &added = m_rows[key(direction, id)];
    added.row.direction = direction;
    added.row.id = id;
    added.firstMs = timeMs;
    return added;
}

void TopTable::addMessage(qint64 timeMs, quint8 direction, const RylUtils::SfmMessage &message)
{
    if (m_firstMs == NEVER)
        m_firstMs = timeMs;
    const unsigned int id = message.id() & 0x7FFFU;
    Entry &e = entry(timeMs, direction, id);
    Row &row = e.row;
    const QByteArray &payload = message.payload();
    // The per-byte marks are rebuilt rather than changed in place: a View may share them.
    QByteArray changedLast(payload.size(), '\0');
    QList<qint64> changedAt(payload.size(), NEVER);
    for (qsizetype i = 0; i < payload.size(); ++i) {
        const bool known = row.hasPayload && i < row.payload.size();
        const bool changed = row.hasPayload && (!known || row.payload.at(i) != payload.at(i));
        if (changed) {
            changedLast[i] = 1;
            changedAt[i] = timeMs;
        } else if (known) {
            changedAt[i] = row.changedAtMs.value(i, NEVER);
        }
    }
    // Its own bytes: a value's payload shares the allocation of its read's telegrams (up to 8 KiB),
    // which a row kept for as long as its identifier is shown would keep alive.
    row.payload = QByteArray(payload.constData(), payload.size());
    row.changedLast = changedLast;
    row.changedAtMs = changedAt;
    row.rtr = message.rtr();
    row.hasPayload = true;
    row.lastSequence = ++m_sequence;
    ++row.count;
    e.lastMs = timeMs;
    e.arrivals.push_back(timeMs);
    prune(e.arrivals, timeMs);
    ++m_totals.telegrams;
    m_arrivals.push_back(timeMs);
    prune(m_arrivals, timeMs);
}

void TopTable::addRejected(qint64 timeMs, quint8 direction, std::optional<unsigned int> headerId)
{
    if (m_firstMs == NEVER)
        m_firstMs = timeMs;
    ++m_totals.errors;
    if (!headerId) {
        ++m_totals.errorsWithoutId;
        return;
    }
    Entry &e = entry(timeMs, direction, *headerId & 0x7FFFU);
    ++e.row.errors;
    e.row.lastSequence = ++m_sequence;
    e.lastMs = timeMs;
}

void TopTable::addDiscarded(quint8 /*direction*/, qint64 bytes)
{
    m_totals.discardedBytes += bytes;
    ++m_totals.discardedRanges;
}

void TopTable::clear()
{
    m_rows.clear();
    m_totals = Totals();
    m_arrivals.clear();
    m_firstMs = NEVER;
}

void TopTable::prune(std::deque<qint64> &arrivals, qint64 nowMs)
{
    while (!arrivals.empty() && arrivals.front() <= nowMs - RATE_WINDOW_MS)
        arrivals.pop_front();
}

double TopTable::rate(const std::deque<qint64> &arrivals, qint64 firstMs, qint64 nowMs)
{
    // The telegrams of the last RATE_WINDOW_MS, per second; a row younger than the window is
    // divided by its age, but by at least RATE_MINIMUM_SPAN_MS, so that its first telegram is
    // not a burst of thousands per second.
    const auto from = std::upper_bound(arrivals.begin(), arrivals.end(), nowMs - RATE_WINDOW_MS);
    const auto count = static_cast<double>(std::distance(from, arrivals.end()));
    const qint64 span = std::clamp(nowMs - firstMs, RATE_MINIMUM_SPAN_MS, RATE_WINDOW_MS);
    return count * 1000.0 / static_cast<double>(span);
}

TopTable::View TopTable::view(qint64 nowMs, bool timed) const
{
    View view;
    view.nowMs = nowMs;
    view.timed = timed;
    view.totals = m_totals;
    view.totals.rate = timed && m_firstMs != NEVER ? rate(m_arrivals, m_firstMs, nowMs) : (timed ? 0.0 : -1.0);
    view.rows.reserve(m_rows.size());
    for (const Entry &e : m_rows) {
        Row row = e.row;
        // Deep copies: the table's buffers stay the reading thread's alone.
        row.payload = QByteArray(e.row.payload.constData(), e.row.payload.size());
        row.changedLast = QByteArray(e.row.changedLast.constData(), e.row.changedLast.size());
        row.changedAtMs = QList<qint64>(e.row.changedAtMs.cbegin(), e.row.changedAtMs.cend());
        row.rate = timed ? rate(e.arrivals, e.firstMs, nowMs) : -1.0;
        row.sinceLastMs = timed ? std::max<qint64>(0, nowMs - e.lastMs) : -1;
        view.rows.append(std::move(row));
    }
    return view;
}

void TopTable::sortRows(QList<Row> &rows, Sort order)
{
    const auto byId
        = [](const Row &a, const Row &b) { return std::tie(a.direction, a.id) < std::tie(b.direction, b.id); };
    std::sort(rows.begin(), rows.end(), [order, byId](const Row &a, const Row &b) {
        switch (order) {
        case Sort::Identifier: break;
        case Sort::Count:
            if (a.count != b.count)
                return a.count > b.count;
            break;
        case Sort::Rate:
            if (a.rate != b.rate)
                return a.rate > b.rate;
            break;
        case Sort::Recent:
            if (a.lastSequence != b.lastSequence)
                return a.lastSequence > b.lastSequence;
            break;
        }
        return byId(a, b);
    });
}

} // namespace RylUtilsTools
