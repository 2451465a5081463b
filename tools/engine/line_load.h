// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The load of one direction of a serial line over time (monitor --interval): telegrams, bytes,
// errors and discarded bytes per interval, and the share of the line's capacity they took.
#ifndef RYLUTILS_TOOLS_LINE_LOAD_H
#define RYLUTILS_TOOLS_LINE_LOAD_H

#include "engine/pipeline.h"
#include "present/json_writer.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QList>

#include <functional>
#include <optional>

namespace RylUtilsTools {

/**
 * Cuts the events of one direction of a line into intervals of equal length and counts each:
 * the bytes that arrived, the telegrams completed (and of them the failed ones), the bytes
 * discarded. The load of an interval is its bytes over what the line carries in that time:
 * bytes x bits per character (start, data, parity and stop bits) / baud, e.g. 480 bytes in one
 * second of a 9600 8N1 line (10 bits per character, 960 bytes/s) are 50 %.
 *
 * Times are milliseconds on any clock that never goes back: a monotonic clock for a live line,
 * the recorded times for a recording. Feed the events in time order; an interval is finished,
 * and handed to the handler, as soon as an event or advanceTo() passes its end, also when
 * nothing happened in it (a long run of empty ones as one). An event at an interval's end
 * belongs to the next interval.
 *
 * Not thread-safe; use it from one thread.
 */
class LineLoad : public TelegramSink
{
public:
    /** One finished interval, [startMs, endMs). */
    struct Interval
    {
        qint64 startMs = 0;
        qint64 endMs = 0;
        qint64 bytes = 0; ///< bytes that arrived
        qint64 telegrams = 0; ///< telegrams completed, decoded or failed
        qint64 errors = 0; ///< of them, the failed ones
        qint64 discardedBytes = 0; ///< bytes found to be no telegram
        qint64 endOffset = 0; ///< bytes of the stream up to the end of the interval, over all intervals
        /**
         * 0 for an interval of its own; above 0, this stands for so many empty intervals in a
         * row (a gap in the recorded times, a suspended machine), more than MAXIMUM_EMPTY_RUN,
         * reported as one from the first one's start to the last one's end.
         */
        qint64 emptyIntervals = 0;
        std::optional<double> load; ///< percent of the line's capacity; none when the speed is not known

        [[nodiscard]] double seconds() const noexcept { return double(endMs - startMs) / 1000.0; }
        [[nodiscard]] double bytesPerSecond() const noexcept { return double(bytes) / seconds(); }
        [[nodiscard]] double telegramsPerSecond() const noexcept { return double(telegrams) / seconds(); }
    };

    /** The telegrams of one identifier, over the whole run. */
    struct IdCount
    {
        unsigned int id = 0;
        qint64 telegrams = 0;
        qint64 bytes = 0; ///< STX to ETX
    };

    /** Over the finished intervals (an unfinished last one is left out), and the busiest identifiers. */
    struct Summary
    {
        qint64 intervalMs = 0;
        qint64 intervals = 0; ///< finished intervals
        std::optional<double> minimum; ///< load, percent; none without a finished interval or a speed
        std::optional<double> mean;
        std::optional<double> maximum;
        qint64 telegrams = 0; ///< every telegram, the unfinished interval's included
        QList<IdCount> busiest; ///< decoded telegrams by identifier, most first, then by identifier
    };

    using IntervalHandler = std::function<void(const Interval &)>;

    /**
     * The most empty intervals in a row that are handed out one by one; a longer run is handed
     * out as one Interval (emptyIntervals), so that a gap of any length costs one line. The
     * summary counts each of them all the same.
     */
    static constexpr qint64 MAXIMUM_EMPTY_RUN = 100;

    /**
     * Intervals of @p intervalMs (at least 1) on a line that carries @p capacity bytes per
     * second at most (baud / bits per character; 0 when not known, as over TCP); @p handler
     * gets each interval as it finishes.
     */
    LineLoad(qint64 intervalMs, double capacity, IntervalHandler handler);

    /** The bytes per second that a line of @p baud bits per second carries at @p bitsPerCharacter. */
    [[nodiscard]] static double capacityOf(qint64 baud, int bitsPerCharacter) noexcept
    {
        return bitsPerCharacter > 0 ? double(baud) / bitsPerCharacter : 0.0;
    }

    /** Starts the first interval at @p timeMs; without it, the first event or advanceTo() does. */
    void start(qint64 timeMs);
    /** Whether an interval has started. */
    [[nodiscard]] bool isStarted() const noexcept { return m_started; }
    /** The end of the current interval (for a timer that calls advanceTo() there). */
    [[nodiscard]] qint64 currentEnd() const noexcept { return m_current.endMs; }

    /**
     * Finishes every interval that ends at or before @p timeMs; a run of more than
     * MAXIMUM_EMPTY_RUN empty ones in one go.
     */
    void advanceTo(qint64 timeMs);

    /** @p count bytes arrived at @p timeMs. */
    void addBytes(qint64 timeMs, qint64 count);
    /**
     * A telegram of @p size bytes completed at @p timeMs; @p id: its identifier when it decoded
     * to an SFM message.
     */
    void addTelegram(qint64 timeMs, std::optional<unsigned int> id, qint64 size, bool failed);
    /** @p count bytes were discarded at @p timeMs. */
    void addDiscarded(qint64 timeMs, qint64 count);
    /**
     * TelegramSink: a telegram (addTelegram(), failed as telegramFailed() says) or discarded
     * range (addDiscarded()) at the monotonic time of the read that completed it, or, when the
     * origin carries none, at the time of the latest addBytes().
     */
    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override;

    /** The figures so far; @p busiest: how many identifiers to name at most. */
    [[nodiscard]] Summary summary(int busiest = 5) const;

    /**
     * Appends an interval's figures after the kind of a text line:
     * "telegrams/s=12.0 bytes/s=480.0 errors=0 discarded=0 load=50.0%" (no load without a speed),
     * and " empty-intervals=N" for a run of empty intervals.
     */
    static void appendText(Appender &line, const Interval &interval);
    /**
     * Writes an interval's members of a JSON object, those that come before "time" in key
     * order: bytes, bytesPerSecond, direction (when @p direction is not empty, as a tap's),
     * discardedBytes, emptyIntervals (for a run of empty intervals only), errors, load (null without a speed), offset (endOffset), seconds,
     * telegrams, telegramsPerSecond.
     */
    static void appendJson(JsonObjectWriter &object, const Interval &interval, QByteArrayView direction = {});
    /**
     * The summary's text lines, each indented by two spaces and ended by '\n':
     * "  load: min=48.9% mean=50.0% max=51.1% over 4 intervals of 1 s" and
     * "  busiest: id=0x123 telegrams=40 (66.7%), id=0x10 telegrams=20 (33.3%)".
     */
    static QByteArray summaryText(const Summary &summary);
    /**
     * The summary's JSON members: "load": {"intervalSeconds", "intervals", "maximum", "mean",
     * "minimum"} (null loads without a figure) and "busiest": [{"bytes", "id", "telegrams"}].
     */
    static QJsonObject summaryJson(const Summary &summary);

private:
    void finishIntervalsBefore(qint64 timeMs);
    void countLoad(double load, qint64 intervals);
    void begin(qint64 timeMs);

    qint64 m_intervalMs;
    double m_capacity;
    qint64 m_lastReadMs = 0; // the latest addBytes()
    IntervalHandler m_handler;
    bool m_started = false;
    Interval m_current;
    qint64 m_totalBytes = 0;
    qint64 m_telegrams = 0;
    qint64 m_intervals = 0;
    double m_loadSum = 0;
    std::optional<double> m_minimum;
    std::optional<double> m_maximum;
    QHash<unsigned int, IdCount> m_ids;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_LINE_LOAD_H
