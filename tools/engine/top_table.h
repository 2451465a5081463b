// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The table of `rylutils top`: one row per identifier (and direction), fed by telegrams with
// their time, whatever reads them (a live line, a capture). No terminal and no event loop here.
#ifndef RYLUTILS_TOOLS_TOP_TABLE_H
#define RYLUTILS_TOOLS_TOP_TABLE_H

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QHash>
#include <QtCore/QList>

#include <climits>
#include <deque>
#include <optional>

namespace RylUtilsTools {

/**
 * Counts, rates and last payloads per SFM identifier. Each telegram comes with a time in
 * milliseconds on a clock that never goes back (the caller's: a steady clock for a live line,
 * the recorded times for a recording) and a direction (0 for a single line; a tap has two), and
 * one row is kept per direction and identifier. Not thread-safe: one caller at a time.
 */
class TopTable
{
public:
    /** The window over which rate() counts telegrams. */
    static constexpr qint64 RATE_WINDOW_MS = 5000;
    /** The shortest span a rate is computed over: a row seen for less is divided by this. */
    static constexpr qint64 RATE_MINIMUM_SPAN_MS = 1000;
    /** How long a changed byte stays highlighted in the Recent mode. */
    static constexpr qint64 RECENT_CHANGE_MS = 2000;
    /** changedAtMs of a byte that has not changed since the row appeared. */
    static constexpr qint64 NEVER = LLONG_MIN;

    /** The order of the rows. */
    enum class Sort {
        Identifier, ///< direction, then identifier, ascending
        Count, ///< most telegrams first
        Rate, ///< highest rate first
        Recent, ///< the most recent telegram first
    };
    /** Which payload bytes are highlighted. */
    enum class Highlight {
        Last, ///< those that differ from the identifier's previous telegram
        Recent, ///< those that changed within RECENT_CHANGE_MS (untimed: that changed at all)
        Off, ///< none
    };

    /** One row as view() gives it: a copy, independent of later telegrams. */
    struct Row
    {
        quint8 direction = 0;
        unsigned int id = 0;
        qint64 count = 0; ///< telegrams that decoded
        qint64 errors = 0; ///< telegrams rejected whose header names this identifier
        double rate = -1; ///< decoded telegrams per second over the window; -1 untimed
        qint64 sinceLastMs = -1; ///< since the last telegram, decoded or rejected; -1 untimed
        quint64 lastSequence = 0; ///< the table's sequence number of that telegram
        bool hasPayload = false; ///< a telegram decoded (payload and rtr are its)
        bool rtr = false;
        QByteArray payload;
        QByteArray changedLast; ///< per payload byte: 1 where it differs from the previous telegram
        QList<qint64> changedAtMs; ///< per payload byte: when it last changed, or NEVER

        /** Whether payload byte @p index is highlighted in @p mode (@p nowMs, @p timed as for view()). */
        [[nodiscard]] bool highlighted(qsizetype index, Highlight mode, qint64 nowMs, bool timed) const;
    };

    /** What the whole table has seen since it was made or cleared. */
    struct Totals
    {
        qint64 telegrams = 0; ///< decoded
        qint64 errors = 0; ///< rejected, with or without an identifier
        qint64 errorsWithoutId = 0; ///< rejected, too short to name an identifier
        qint64 discardedBytes = 0;
        qint64 discardedRanges = 0;
        double rate = -1; ///< decoded telegrams per second over the window; -1 untimed
    };

    /** A copy of the table at one moment. */
    struct View
    {
        QList<Row> rows; ///< in no particular order: see sortRows()
        Totals totals;
        qint64 nowMs = 0;
        bool timed = true;
    };

    /**
     * Counts a value of a stream as it was decoded (SFM): a decoded one with addMessage(), a
     * rejected one with addRejected() and the identifier its header names, discarded bytes with
     * addDiscarded().
     */
    void add(qint64 timeMs, quint8 direction, const RylUtils::Telegram &telegram);
    /** A telegram that decoded to @p message. */
    void addMessage(qint64 timeMs, quint8 direction, const RylUtils::SfmMessage &message);
    /** A telegram that was rejected; @p headerId is the identifier its header names, if any. */
    void addRejected(qint64 timeMs, quint8 direction, std::optional<unsigned int> headerId);
    /** @p bytes of the stream that were no telegram. */
    void addDiscarded(quint8 direction, qint64 bytes);
    /** Forgets every row and total. */
    void clear();

    /** Rows held. */
    [[nodiscard]] qsizetype size() const noexcept { return m_rows.size(); }

    /**
     * A copy of every row and the totals at @p nowMs. With @p timed false (a capture without
     * times) rates and times since the last telegram are -1. The copy shares no data with the
     * table: it may be read in another thread while the table changes (top's screen), without
     * a reference count that both threads touch; ThreadSanitizer cannot see the one inside Qt.
     */
    [[nodiscard]] View view(qint64 nowMs, bool timed) const;

    /** Sorts @p rows for @p order; ties go by direction and identifier. */
    static void sortRows(QList<Row> &rows, Sort order);

private:
    struct Entry
    {
        Row row;
        qint64 firstMs = 0;
        qint64 lastMs = 0;
        std::deque<qint64> arrivals; // of decoded telegrams, within the window
    };
    static void prune(std::deque<qint64> &arrivals, qint64 nowMs);
    static double rate(const std::deque<qint64> &arrivals, qint64 firstMs, qint64 nowMs);
    Entry &entry(qint64 timeMs, quint8 direction, unsigned int id);

    QHash<quint32, Entry> m_rows;
    Totals m_totals;
    std::deque<qint64> m_arrivals;
    qint64 m_firstMs = NEVER;
    quint64 m_sequence = 0;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TOP_TABLE_H
