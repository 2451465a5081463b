// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The segment reporter of `rylutils scan` and of the live commands: one line (text or JSON) per
// telegram, rejected telegram and discarded range, then a summary.
#ifndef RYLUTILS_TOOLS_REPORT_H
#define RYLUTILS_TOOLS_REPORT_H

#include "engine/line_load.h"
#include "engine/pipeline.h"
#include "process/cli.h"
#include "process/options.h"
#include "present/json_writer.h"
#include "process/tool_time.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace RylUtilsTools {

/** What an ESC telegram decodes to: its payload, or why it was refused. */
struct EscResult
{
    QByteArray payload; ///< the decoded payload (also set when only the check failed)
    QString error; ///< the codec's error text; empty when the codec accepted the telegram
    QString check; ///< the tool's own check that failed (NOT_ENCODER_FORM), or empty
    [[nodiscard]] bool ok() const noexcept { return error.isEmpty() && check.isEmpty(); }
};

/**
 * The check that an ESC telegram failed when it decodes but is not what the encoder makes of
 * its payload (a wrong check byte, a byte left unmasked): "not in the encoder's form".
 */
extern const char NOT_ENCODER_FORM[];

/**
 * Decodes one ESC telegram and checks it: the decoder verifies only the frame, so the payload is
 * encoded again and must give back @p telegram exactly (check byte and masking included). Fewer
 * than 2 bytes give the error "ERROR", the decoder's answer to them.
 */
EscResult decodeEsc(const QByteArray &telegram);

/** "id=0x123 rtr=false length=2 payload=11 22", appended to @p out. */
void describeMessage(QByteArray &out, const RylUtils::SfmMessage &message);
/** "length=2 payload=11 22", appended to @p out. */
void describePayload(QByteArray &out, const QByteArray &payload);

/** How the reporter writes its lines and what it shows. */
struct ReportOptions
{
    bool esc = false; ///< ESC telegrams (bare payloads) instead of SFM messages
    bool json = false; ///< one JSON object per line instead of text
    qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE; ///< named in "too long"

    /**
     * Show only telegrams whose identifier passes one of these (empty: all, and discarded ranges
     * too). A decoded telegram is matched by its identifier, a rejected one by the identifier its
     * header names (RylUtils::SfmDecodeResult::headerId()); discarded ranges, which have no
     * identifier, are hidden once a filter is given, and so are ESC telegrams, which carry none.
     * SFM only.
     */
    QList<IdFilter> idFilters;
    /** Show only rejected telegrams and discarded ranges, no decoded telegram. */
    bool errorsOnly = false;
    /**
     * Add per-identifier counts (telegrams, bytes, errors) to the summary. SFM only: ESC
     * telegrams, which carry no identifier, are not in them.
     */
    bool stats = false;
    /** Show no line at all, only the summary (`scan --summary`). */
    bool summaryOnly = false;

    /** The receive-time stamp in front of text lines (JSON always gets an absolute "time"). */
    using Time = TimeStamps;
    Time time = Time::None;

    /** When the reporter writes its output to standard output. */
    enum class Flush {
        WhenFull, ///< in large pieces (a file being scanned)
        PerRead, ///< at every readDone(), so that live input shows at once
    };
    Flush flush = Flush::WhenFull;

    /**
     * The direction of the lines, for a tap ("A>B"): in text lines after the time stamp, padded
     * to directionWidth columns; in JSON as "direction"; in the summary ("summary A>B: ...").
     * Empty: none.
     */
    QByteArray direction;
    qsizetype directionWidth = 0; ///< the columns the direction takes in text lines
};

/**
 * Adds the reporter's options to @p command: --esc, --json, --max-frame BYTES, --id ID[:MASK]
 * (repeatable), --errors-only and --stats.
 */
void addReportOptions(Command &command);
/**
 * Reads the options that addReportOptions() added, or reports bad usage (--id or --stats with
 * --esc, a malformed value) and returns nullopt. time and flush are left at their defaults.
 */
std::optional<ReportOptions> reportOptions(const Command &command);

/**
 * Writes one line per segment of a telegram stream to an Output, and a summary at the end.
 *
 * Feed it either TelegramSplitter segments (segment(), as `scan` does) or the Telegram values of
 * a pipeline (telegram(), take(): decoded already, by the channel or stream that made them), in
 * stream order, then call summary() once. Every entry is counted; the filters (idFilters,
 * errorsOnly) decide only what is shown, never the counts or the summary.
 *
 * Text lines: [time stamp, two spaces,] the offset right-aligned in 10 columns, two spaces, then
 *   "telegram   id=0x123 rtr=false length=2 payload=11 22"   (ESC: "telegram   length=3 payload=41 42 43")
 *   "error      \"Checksum error\" telegram=02 ... 03"  (ESC also: "error      \"not in the encoder's form\" ...")
 *   "discarded  3 bytes: outside a frame"  (a frame that a lost line cut: "frame unfinished when the line was lost")
 * JSON: one object per line, keys in alphabetical order (as QJsonDocument writes them):
 *   {"id":291,"offset":3,"payload":"1122","rtr":false,"size":10,"type":"telegram"}
 *   {"error":"Checksum error","offset":37,"size":12,"telegram":"02...03","type":"error"}
 *   {"check":"not in the encoder's form","offset":0,"payload":"41","size":5,"telegram":"...","type":"error"} (ESC)
 *   {"offset":0,"reason":"outside-frame","size":3,"type":"discarded"}
 * with "time" (ISO 8601, UTC, milliseconds) before "type" when a time stamp is set, and
 * "direction" in its alphabetical place when one is set (setDirection(), or a tap's
 * ReportOptions::direction), and for a tap "responseUs" (after "payload").
 *
 * Not thread-safe; use it from one thread.
 */
class Reporter : public TelegramSink
{
public:
    /** A reporter writing to @p out, which must outlive it. */
    Reporter(Output &out, const ReportOptions &options);

    /** The options given at construction. */
    [[nodiscard]] const ReportOptions &options() const noexcept { return m_options; }

    /**
     * The receive time, in milliseconds since the epoch (QDateTime::currentMSecsSinceEpoch()),
     * of the entries reported from now on; set it before the entries of each read; NO_TIME
     * for entries whose time is not known. Ignored under Time::None.
     */
    void setTime(qint64 msecsSinceEpoch);

    /**
     * The direction ("in" or "out") of the entries reported from now on, written as "direction"
     * into JSON objects (scan of a recording), in place of ReportOptions::direction; empty, the
     * default: ReportOptions::direction.
     */
    void setDirection(const QByteArray &direction) { m_direction = direction; }

    /**
     * Whether segment() decodes the segments reported from now on as ESC (true) or SFM (false),
     * in place of ReportOptions::esc: scan of a recording, whose lines may carry either. Once
     * it was true, the JSON summary has the ESC check counts ("checks"), as under
     * ReportOptions::esc.
     */
    void setEsc(bool esc) noexcept
    {
        m_esc = esc;
        m_escSeen = m_escSeen || esc;
    }

    /** Decodes a segment that a TelegramSplitter returned and reports it. */
    void segment(const RylUtils::TelegramSplitter::Segment &segment);
    /** Reports every segment of @p segments, in order. */
    void segments(const QList<RylUtils::TelegramSplitter::Segment> &segments);

    /**
     * Reports one value of the stream numbered @p stream as it is: its message or payload, its
     * error and the identifier its header names (Telegram::headerId()), or why its bytes were
     * discarded; the protocol is the value's. An ESC telegram that decoded is checked to be what
     * the encoder makes of its payload, and reported as failed otherwise.
     *
     * A long discarded run comes in values of Telegram::MAXIMUM_DISCARDED_SIZE bytes: they are
     * joined into one range, reported (with the time of its first value) once the run ends,
     * when the next value of the same stream does not continue it, or at finish().
     */
    void telegram(const RylUtils::Telegram &telegram, int stream = 0);
    /**
     * TelegramSink: telegram(), with the time of the read that completed the value (its
     * Telegram::lastReadTime(), when known) set first; the stream is the origin's line and
     * direction.
     */
    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override;
    /** TelegramSink: reports the discarded runs that still wait (see telegram()). */
    void finish() override;
    /** TelegramSink: a lost line ends its discarded runs, which are reported. */
    void lineLost(int line, const QString &reason) override;
    /** A discarded range. */
    void discarded(qint64 offset, qint64 size, RylUtils::TelegramSplitter::Segment::Kind reason);

    /**
     * The response time shown on the line of the next telegram (decoded or failed), in
     * microseconds: text "  +12.345 ms" at the end of the line, JSON "responseUs". -1: none.
     * A tap sets it; it applies to one telegram only.
     */
    void setResponseTime(qint64 microseconds) noexcept { m_responseUs = microseconds; }
    /**
     * Adds the member @p key to the JSON summary and @p text (whole lines, each ending in '\n')
     * to the text summary, after the error counts.
     */
    void addSummaryItem(const QString &key, const QJsonValue &value, const QByteArray &text);
    /**
     * Counts the delta and zero time stamps (ReportOptions::Time) from the lines of @p other as
     * well, so that two reporters writing to one output share one time line.
     */
    void shareTimeBase(const Reporter &other) { m_timeBase = other.m_timeBase; }

    /** Marks the end of one read from the input; writes the output under Flush::PerRead. */
    void readDone();

    /**
     * Writes the summary for a stream of @p bytes bytes and flushes the output. Call it once, at
     * the end. A non-empty @p incomplete says why the stream was not read to its end; the
     * summary then says so ("summary (incomplete): ...", JSON "incomplete": the reason).
     */
    void summary(qint64 bytes, const QString &incomplete = QString());

    /**
     * One interval of the line's load (--interval) as a line of its own, "interval" (JSON type
     * "interval"), at @p timeMs (milliseconds since the epoch: the interval's end). The direction
     * is the options' (a tap's, in the line's direction column), or @p stream's ("in", "out": a
     * stream of a recording), written as "direction=in" in front of the figures of a text line.
     */
    void interval(const LineLoad::Interval &interval, qint64 timeMs, QByteArrayView stream = {});
    /** The output the lines go to. */
    [[nodiscard]] Output &output() noexcept { return m_out; }
    /**
     * Adds to the summary: @p textLines (each indented and ended by '\n') after its own text
     * lines, @p members to its JSON object.
     */
    void addToSummary(const QByteArray &textLines, const QJsonObject &members);

    /** Counts over every entry reported so far, shown or not. */
    struct Counts
    {
        qint64 telegrams = 0; ///< telegrams, decoded or failed
        qint64 decoded = 0; ///< telegrams that decoded and passed the checks
        qint64 failed = 0; ///< telegrams the codec refused or that failed the tool's check
        qint64 discardedBytes = 0; ///< bytes in discarded ranges
        qint64 discardedRanges = 0; ///< discarded ranges
    };
    /** The counts so far. */
    [[nodiscard]] const Counts &counts() const noexcept { return m_counts; }
    /** True when any telegram failed: the tool's exit status is then EXIT_DECODE_FAILED. */
    [[nodiscard]] bool anyFailed() const noexcept { return m_counts.failed > 0; }
    /** Telegrams shown so far, decoded or failed, that passed the filters (monitor --count). */
    [[nodiscard]] qint64 telegramsShown() const noexcept { return m_telegramsShown; }

private:
    struct IdStats
    {
        qint64 telegrams = 0;
        qint64 bytes = 0;
        qint64 errors = 0;
    };

    // Counts by text: the codec's static texts by their address, any other text by its value.
    struct TextCounts
    {
        std::vector<std::pair<const char *, qint64>> statics;
        QMap<QString, qint64> others;
        void add(const char *text);
        void add(const QString &text);
        [[nodiscard]] QMap<QString, qint64> merged() const; // every text, in alphabetical order
    };

    void reportDecodedMessage(const RylUtils::SfmMessage &message, qint64 offset, qint64 size);
    void reportDecodedPayload(const QByteArray &payload, qint64 offset, qint64 size);
    // A telegram the codec refused with one of its static texts; @p id: what its header names.
    void reportFailure(QByteArrayView telegram, qint64 offset, const char *error, std::optional<unsigned int> id);
    // An ESC telegram that decodes to @p payload but failed the tool's @p check.
    void reportCheckFailure(QByteArrayView telegram, qint64 offset, const char *check, QByteArrayView payload);
    // An ESC telegram that decoded to @p payload: checked against the encoder's form.
    void reportEscPayload(const QByteArray &payload, qint64 offset, QByteArrayView telegram);
    // A discarded range of any kind of value (a discarded one).
    void reportDiscarded(qint64 offset, qint64 size, RylUtils::Telegram::Kind reason);
    // A discarded value of @p stream: joined to the run that it continues, or a run of its own.
    void discardedValue(const RylUtils::Telegram &telegram, int stream);
    // Reports the waiting run of @p stream (all streams: -1).
    void reportWaitingRuns(int stream = -1);
    // A long discarded run whose values have not all come yet.
    struct WaitingRun
    {
        int stream = 0;
        qint64 offset = 0;
        qint64 size = 0;
        qint64 time = 0; // the time set for its first value
        RylUtils::Telegram::Kind kind = RylUtils::Telegram::OutsideFrame;
    };
    std::vector<WaitingRun> m_waitingRuns; // one per stream at most
    [[nodiscard]] bool showsFailure(std::optional<unsigned int> id) const;
    void showFailure(QByteArrayView telegram, qint64 offset, QByteArrayView text, bool check, QByteArrayView payload,
        std::optional<unsigned int> id);
    void count(std::optional<unsigned int> id, qint64 bytes, bool failed);
    void beginLine(Appender &line, qint64 offset, QByteArrayView kind);
    void appendTime(JsonObjectWriter &object) const;
    void appendResponse(Appender &line) const;
    void appendDirection(JsonObjectWriter &object) const;
    void lineDone();
    void appendStatsText();

    Output &m_out;
    ReportOptions m_options;
    Counts m_counts;
    qint64 m_telegramsShown = 0;
    TextCounts m_errors; // codec errors by text
    TextCounts m_checks; // failed checks of the tool by text
    std::vector<IdStats> m_stats; // by identifier, the last one for telegrams without one (--stats)
    qint64 m_time = NO_TIME; // ms since the epoch
    struct TimeBase
    {
        qint64 previousShown = NO_TIME; // time of the previous line shown, for Time::Delta
        qint64 firstShown = NO_TIME; // time of the first line shown, for Time::Zero
    };
    std::shared_ptr<TimeBase> m_timeBase = std::make_shared<TimeBase>();
    qint64 m_responseUs = -1; // for the next telegram's line
    qint64 m_lineResponseUs = -1; // for the line of the telegram being reported
    QList<std::pair<QString, QJsonValue>> m_summaryItems;
    QByteArray m_summaryText; // addSummaryItem() and addToSummary()
    QByteArray m_textTime; // m_time as text, for Time::Absolute
    QByteArray m_isoTime; // m_time in ISO 8601, UTC
    QJsonObject m_summaryMembers;
    QByteArray m_direction; // setDirection()
    bool m_esc = false; // setEsc(), ReportOptions::esc until then
    bool m_escSeen = false; // whether anything was decoded as ESC: the summary shows the checks
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_REPORT_H
