// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/line_load.h"

#include <QtCore/QJsonArray>

#include <algorithm>
#include <cmath>
#include <utility>

namespace RylUtilsTools {

namespace {

// Figures in JSON: three decimals are far below what the clocks and the line can tell apart.
double rounded(double value)
{
    // Scaling by 1000, rounding and scaling back turns 33.33333 into 33.333.
    return std::round(value * 1000.0) / 1000.0;
}

QByteArray fixed(double value, int decimals)
{
    return QByteArray::number(value, 'f', decimals);
}

// "1 s", "0.5 s", "2.25 s": an interval as given.
QByteArray seconds(qint64 ms)
{
    // The 'g' format drops trailing zeros, which fixed() keeps, so 2250 ms gives "2.25 s" and 1000
    // ms gives "1 s".
    return QByteArray::number(double(ms) / 1000.0, 'g', 12) + " s";
}

// Dereferences without a check, so the caller must have made sure that the value is set.
QByteArray percent(const std::optional<double> &value)
{
    return fixed(*value, 1) + '%';
}

} // namespace

// An interval length of 0 or less becomes 1 ms, since advanceTo() divides by it and would not get
// past an interval of no length.
LineLoad::LineLoad(qint64 intervalMs, double capacity, IntervalHandler handler)
    : m_intervalMs(std::max<qint64>(1, intervalMs))
    , m_capacity(capacity)
    , m_handler(std::move(handler))
{
}

void LineLoad::start(qint64 timeMs)
{
    // A second start, or one after the first event, changes nothing, so the interval boundaries
    // stay where they are.
    if (!m_started)
        begin(timeMs);
}

void LineLoad::begin(qint64 timeMs)
{
    m_started = true;
    m_current = Interval();
    m_current.startMs = timeMs;
    m_current.endMs = timeMs + m_intervalMs;
    m_current.endOffset = m_totalBytes;
}

// Everything that adds to the counts comes through here first, so that intervals already over are
// closed before the new event is counted. A time before the current end closes nothing, and the
// event then counts in the current interval.
void LineLoad::advanceTo(qint64 timeMs)
{
    // The first event opens an interval at its own time, so there is nothing to finish yet.
    if (!m_started) {
        begin(timeMs);
        return;
    }
    while (m_current.endMs <= timeMs) {
        Interval done = m_current;
        // The total does not yet hold the bytes of the event that caused this call, because
        // addBytes() adds them after advancing.
        done.endOffset = m_totalBytes;
        if (m_capacity > 0) {
            const double load = 100.0 * double(done.bytes) / (m_capacity * done.seconds());
            done.load = load;
            countLoad(load, 1);
        }
        ++m_intervals;
        m_current = Interval();
        m_current.startMs = done.endMs;
        m_current.endMs = done.endMs + m_intervalMs;
        // The next interval is already in place and the finished one counted, so currentEnd() and
        // summary() are up to date if the handler calls them.
        if (m_handler)
            m_handler(done);
        // The empty intervals before the one that holds timeMs, when there are many: one run.
        const qint64 empty = (timeMs - m_current.startMs) / m_intervalMs;
        // With 1000 ms intervals from 0 and an event at 250000, the loop first closes [0, 1000).
        // That leaves 249 empty intervals, more than 100, so one run covers [1000, 250000) and the
        // current interval becomes [250000, 251000), which ends the loop. With 100 or fewer, the
        // loop goes on and hands them out singly.
        if (empty > MAXIMUM_EMPTY_RUN) {
            Interval run;
            run.startMs = m_current.startMs;
            run.endMs = m_current.startMs + empty * m_intervalMs;
            run.endOffset = m_totalBytes;
            run.emptyIntervals = empty;
            if (m_capacity > 0) {
                run.load = 0.0;
                // Weighted by the length of the run, so that the minimum and mean come out as if
                // the intervals had been closed one by one.
                countLoad(0.0, empty);
            }
            m_intervals += empty;
            m_current.startMs = run.endMs;
            m_current.endMs = run.endMs + m_intervalMs;
            if (m_handler)
                m_handler(run);
        }
    }
}

// Keeps a sum rather than a mean. One interval at 50 % and a run of 249 at 0 % give a sum of 50,
// which summary() divides by 250 intervals to get 0.2 %.
void LineLoad::countLoad(double load, qint64 intervals)
{
    m_loadSum += load * double(intervals);
    m_minimum = m_minimum ? std::min(*m_minimum, load) : load;
    m_maximum = m_maximum ? std::max(*m_maximum, load) : load;
}

void LineLoad::addBytes(qint64 timeMs, qint64 count)
{
    // Kept for take(), which falls back on it, so the bytes of a read have to be added before the
    // telegrams they completed are taken.
    m_lastReadMs = timeMs;
    advanceTo(timeMs);
    m_current.bytes += count;
    m_totalBytes += count;
}

void LineLoad::take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin)
{
    // Nanoseconds are cut to whole milliseconds: 1999999 ns is 1 ms. These times and those given
    // to addBytes() must come from the same clock, as both move the same intervals on.
    const qint64 timeMs = origin.lastMonotonicNs > 0 ? origin.lastMonotonicNs / 1000000 : m_lastReadMs;
    // A discarded range adds to the discarded bytes only and is not counted as a telegram.
    if (telegram.isDiscarded()) {
        addDiscarded(timeMs, telegram.size());
        return;
    }
    // Rejected and ESC telegrams go on without an identifier: they count as telegrams, but not
    // among the busiest.
    const bool sfm = telegram.kind() == RylUtils::Telegram::Decoded && telegram.protocol() == RylUtils::Telegram::Sfm;
    addTelegram(timeMs, sfm ? std::optional<unsigned int>(telegram.sfmMessage().id()) : std::nullopt, telegram.size(),
        telegramFailed(telegram));
}

void LineLoad::addTelegram(qint64 timeMs, std::optional<unsigned int> id, qint64 size, bool failed)
{
    advanceTo(timeMs);
    ++m_current.telegrams;
    ++m_telegrams;
    if (failed)
        ++m_current.errors;
    if (id && !failed) {
        // The lookup creates a zeroed entry for a new identifier, so the identifier is filled in
        // as well.
        IdCount &count = m_ids[*id];
        count.id = *id;
        ++count.telegrams;
        count.bytes += size;
    }
}

void LineLoad::addDiscarded(qint64 timeMs, qint64 count)
{
    advanceTo(timeMs);
    m_current.discardedBytes += count;
}

LineLoad::Summary LineLoad::summary(int busiest) const
{
    Summary summary;
    summary.intervalMs = m_intervalMs;
    summary.intervals = m_intervals;
    summary.telegrams = m_telegrams;
    // The capacity is fixed at construction, so either every finished interval added a load or
    // none did, and dividing by all of them is right.
    if (m_intervals > 0 && m_capacity > 0) {
        summary.minimum = m_minimum;
        summary.maximum = m_maximum;
        summary.mean = m_loadSum / double(m_intervals);
    }
    QList<IdCount> ids = m_ids.values();
    // The hash has no fixed order; breaking ties by identifier keeps the list the same from run to
    // run.
    std::sort(ids.begin(), ids.end(), [](const IdCount &a, const IdCount &b) {
        return a.telegrams != b.telegrams ? a.telegrams > b.telegrams : a.id < b.id;
    });
    if (ids.size() > busiest)
        ids.resize(std::max(0, busiest));
    // A negative limit is treated as 0 and leaves the list empty.
    summary.busiest = ids;
    return summary;
}

void LineLoad::appendText(Appender &line, const Interval &interval)
{
    line.literal("telegrams/s=")
        .bytes(fixed(interval.telegramsPerSecond(), 1))
        .literal(" bytes/s=")
        .bytes(fixed(interval.bytesPerSecond(), 1))
        .literal(" errors=")
        .number(interval.errors)
        .literal(" discarded-bytes=")
        .number(interval.discardedBytes);
    if (interval.load)
        line.literal(" load=").bytes(percent(interval.load));
    if (interval.emptyIntervals > 0)
        line.literal(" empty-intervals=").number(interval.emptyIntervals);
}

void LineLoad::appendJson(JsonObjectWriter &object, const Interval &interval, QByteArrayView direction)
{
    object.number("bytes", interval.bytes).real("bytesPerSecond", rounded(interval.bytesPerSecond()));
    if (!direction.isEmpty())
        object.ascii("direction", direction);
    object.number("discardedBytes", interval.discardedBytes);
    if (interval.emptyIntervals > 0)
        object.number("emptyIntervals", interval.emptyIntervals);
    object.number("errors", interval.errors);
    // An unknown load stays in the object as null, while emptyIntervals is left out when it is 0.
    if (interval.load)
        object.real("load", rounded(*interval.load));
    else
        object.null("load");
    object.number("offset", interval.endOffset)
        .real("seconds", interval.seconds())
        .number("telegrams", interval.telegrams)
        .real("telegramsPerSecond", rounded(interval.telegramsPerSecond()));
}

QByteArray LineLoad::summaryText(const Summary &summary)
{
    QByteArray text = "  load: ";
    if (summary.intervals == 0)
        text += "no complete interval of " + seconds(summary.intervalMs);
    else if (!summary.mean)
        text += "not known (no line speed) over " + QByteArray::number(summary.intervals) + " intervals of "
            + seconds(summary.intervalMs);
    else
        text += "min=" + percent(summary.minimum) + " mean=" + percent(summary.mean)
            + " max=" + percent(summary.maximum) + " over " + QByteArray::number(summary.intervals)
            + (summary.intervals == 1 ? " interval of " : " intervals of ") + seconds(summary.intervalMs);
    text += '\n';
    if (!summary.busiest.isEmpty()) {
        text += "  busiest:";
        for (qsizetype i = 0; i < summary.busiest.size(); ++i) {
            const IdCount &count = summary.busiest.at(i);
            // The share is of all telegrams, failed ones and those without an identifier included,
            // so the shares need not add up to 100 %. The divisor is not 0, because a listed
            // identifier has at least one counted telegram.
            text += (i == 0 ? " id=0x" : ", id=0x") + QByteArray::number(count.id, 16)
                + " telegrams=" + QByteArray::number(count.telegrams) + " ("
                + fixed(100.0 * double(count.telegrams) / double(summary.telegrams), 1) + "%)";
        }
        text += '\n';
    }
    return text;
}

QJsonObject LineLoad::summaryJson(const Summary &summary)
{
    const auto figure = [](const std::optional<double> &value) {
        return value ? QJsonValue(rounded(*value)) : QJsonValue(QJsonValue::Null);
    };
    // QJsonObject keeps its keys sorted, so the order of the inserts does not show in the output.
    QJsonObject load;
    load.insert(QStringLiteral("intervalSeconds"), double(summary.intervalMs) / 1000.0);
    load.insert(QStringLiteral("intervals"), summary.intervals);
    load.insert(QStringLiteral("minimum"), figure(summary.minimum));
    load.insert(QStringLiteral("mean"), figure(summary.mean));
    load.insert(QStringLiteral("maximum"), figure(summary.maximum));
    QJsonArray busiest;
    for (const IdCount &count : summary.busiest) {
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), static_cast<int>(count.id));
        entry.insert(QStringLiteral("telegrams"), count.telegrams);
        entry.insert(QStringLiteral("bytes"), count.bytes);
        busiest.append(entry);
    }
    QJsonObject members;
    members.insert(QStringLiteral("load"), load);
    members.insert(QStringLiteral("busiest"), busiest);
    return members;
}

} // namespace RylUtilsTools
