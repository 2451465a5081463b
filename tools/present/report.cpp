// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "present/report.h"

#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_enums.h>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cstring>
#include <utility>

namespace RylUtilsTools {

using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

// Decodes telegrams, counts them and writes them as text lines or JSON objects, with a summary at
// the end. segment() takes raw pieces and telegram() takes values already decoded; both lead to
// the same report functions, which count first and filter afterwards, so the totals include what
// is hidden. Long discarded runs arrive in pieces, which wait per stream until the run is known to
// have ended. setTime() sets the time that the following lines carry, so it has to be called
// before the telegram it belongs to.
const char NOT_ENCODER_FORM[] = "not in the encoder's form";

// Keeps two kinds of failure apart: error means that nothing could be decoded, while check means
// that the payload was decoded but the encoder would have written the telegram differently. In the
// second case the payload is still returned.
EscResult decodeEsc(const QByteArray &telegram)
{
    EscResult result;
    RylUtils::EscDecodeResult decoded = RylUtils::decodeEscTelegram(telegram);
    if (!decoded.ok()) {
        result.error = QString::fromUtf8(decoded.errorText()); // "ERROR" for fewer than 2 bytes
        return result;
    }
    result.payload = decoded.takePayload();
    if (!isInEncoderForm(result.payload, telegram))
        result.check = QString::fromLatin1(NOT_ENCODER_FORM);
    return result;
}

namespace {

void writePayload(Appender &out, QByteArrayView payload)
{
    out.literal("length=").number(payload.size()).literal(" payload=").spacedHex(payload);
}

void writeMessage(Appender &out, const RylUtils::SfmMessage &message, QByteArrayView payload)
{
    out.literal("id=0x").number(message.id(), 16);
    if (message.rtr())
        out.literal(" rtr=true ");
    else
        out.literal(" rtr=false ");
    writePayload(out, payload);
}

} // namespace

void describePayload(QByteArray &out, const QByteArray &payload)
{
    // Spaced hex takes 3 characters for a payload byte; the 32 covers the labels and the length.
    // It is a hint, and the appender grows if it falls short.
    Appender appender(out, 32 + 3 * payload.size());
    writePayload(appender, payload);
}

void describeMessage(QByteArray &out, const RylUtils::SfmMessage &message)
{
    const QByteArray payload = message.payload();
    Appender appender(out, 64 + 3 * payload.size());
    writeMessage(appender, message, payload);
}

namespace {

// Gives the fixed names used for "reason" in JSON. Decoded and Rejected are no reasons for
// discarding, so they end at the general name below the switch.
const char *reasonName(RylUtils::Telegram::Kind kind)
{
    using RylUtils::Telegram;
    switch (kind) {
    case Telegram::Decoded:
    case Telegram::Rejected: break;
    case Telegram::OutsideFrame: return "outside-frame";
    case Telegram::Interrupted: return "interrupted";
    case Telegram::TooLong: return "too-long";
    case Telegram::Incomplete: return "incomplete";
    case Telegram::CutByLoss: return "cut-by-loss";
    }
    return "telegram";
}

void writeReason(Appender &line, RylUtils::Telegram::Kind kind, qsizetype maximumFrameSize)
{
    using RylUtils::Telegram;
    switch (kind) {
    case Telegram::Decoded:
    case Telegram::Rejected: break;
    case Telegram::OutsideFrame: line.literal("outside a frame"); break;
    case Telegram::Interrupted: line.literal("frame cut off by the next STX"); break;
    // Names the limit in force, not the size of the discarded range, which the caller has already
    // written.
    case Telegram::TooLong: line.literal("frame longer than ").number(maximumFrameSize).literal(" bytes"); break;
    case Telegram::Incomplete: line.literal("frame unfinished at the end of the input"); break;
    case Telegram::CutByLoss: line.literal("frame unfinished when the line was lost"); break;
    }
}

} // namespace

// Counts a text that has static storage: the pointer itself is kept, so the text must outlive the
// counts. Comparing addresses first finds a repeated error without reading its characters.
void Reporter::TextCounts::add(const char *text)
{
    for (auto &[known, n] : statics) {
        if (known == text) {
            ++n;
            return;
        }
    }
    for (auto &[known, n] : statics) { // the same text at another address
        if (std::strcmp(known, text) == 0) {
            ++n;
            return;
        }
    }
    statics.emplace_back(text, 1);
}

// For texts built at run time, which have no lasting address. A text seen for the first time
// starts at 0 in the map and becomes 1.
void Reporter::TextCounts::add(const QString &text)
{
    ++others[text];
}

// A text counted in both places ends up as one entry: 2 from the static texts and 3 from the
// others give 5. The map is sorted, so the summary lists the texts in order.
QMap<QString, qint64> Reporter::TextCounts::merged() const
{
    QMap<QString, qint64> all = others;
    for (const auto &[text, n] : statics)
        all[QString::fromUtf8(text)] += n;
    return all;
}

// The names given here are looked up again in reportOptions(), so a change to one has to be made
// in both.
void addReportOptions(Command &command)
{
    command.parser.addOption(
        QCommandLineOption(QStringLiteral("esc"), QStringLiteral("Decode ESC telegrams instead of SFM.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("json"), QStringLiteral("One JSON object per line.")));
    addMaximumFrameOption(command);
    addIdFilterOption(command);
    command.parser.addOption(QCommandLineOption(
        QStringLiteral("errors-only"), QStringLiteral("Show only failed telegrams and discarded ranges.")));
    command.parser.addOption(QCommandLineOption(QStringLiteral("stats"),
        QStringLiteral("Add counts per identifier to the summary: telegrams, bytes (STX to ETX) and "
                       "errors. SFM only.")));
}

// Returns nullopt when an option's value cannot be used or two options contradict each other; the
// caller then has no options to run with.
std::optional<ReportOptions> reportOptions(const Command &command)
{
    ReportOptions options;
    options.esc = command.parser.isSet(QStringLiteral("esc"));
    options.json = command.parser.isSet(QStringLiteral("json"));
    options.errorsOnly = command.parser.isSet(QStringLiteral("errors-only"));
    options.stats = command.parser.isSet(QStringLiteral("stats"));
    const std::optional<qsizetype> maximumFrameSize = maximumFrameOption(command);
    if (!maximumFrameSize)
        return std::nullopt;
    options.maximumFrameSize = *maximumFrameSize;
    const std::optional<QList<IdFilter>> filters = idFilterOption(command);
    if (!filters)
        return std::nullopt;
    options.idFilters = *filters;
    // Rejected at the start, since an identifier filter would hide every ESC payload without a
    // word.
    if (options.esc && !options.idFilters.isEmpty()) {
        usageError(command.name, QStringLiteral("--id filters SFM identifiers; ESC telegrams carry none"));
        return std::nullopt;
    }
    if (options.esc && options.stats) {
        usageError(command.name, QStringLiteral("--stats counts per SFM identifier; ESC telegrams carry none"));
        return std::nullopt;
    }
    return options;
}

Reporter::Reporter(Output &out, const ReportOptions &options)
    : m_out(out)
    , m_options(options)
    , m_esc(options.esc)
    , m_escSeen(options.esc)
{
    if (m_options.stats)
        m_stats.resize(MAXIMUM_ID + 2);
}

void Reporter::setTime(qint64 msecsSinceEpoch)
{
    // Telegrams from one read often share a millisecond, and the formatted time is then still
    // right, so the costly conversion is skipped.
    if (m_options.time == ReportOptions::Time::None || msecsSinceEpoch == m_time)
        return;
    m_time = msecsSinceEpoch;
    // JSON carries the time in UTC with its date, whatever kind of time was chosen; text shows
    // local time of day. The relative kinds are worked out in beginLine().
    if (m_options.json)
        m_isoTime = QDateTime::fromMSecsSinceEpoch(m_time, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
    else if (m_options.time == ReportOptions::Time::Absolute)
        m_textTime = QDateTime::fromMSecsSinceEpoch(m_time).toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
}

// Decodes a piece cut by the splitter and passes it on. This way keeps no runs waiting: a
// discarded segment is reported at once as a range of its own.
void Reporter::segment(const Segment &segment)
{
    if (!segment.isTelegram()) {
        discarded(segment.offset, segment.size, segment.kind);
        return;
    }
    if (m_esc) {
        RylUtils::EscDecodeResult result = RylUtils::decodeEscTelegram(segment.telegram);
        if (!result.ok()) {
            reportFailure(segment.telegram, segment.offset, result.errorText(), std::nullopt);
            return;
        }
        reportEscPayload(result.takePayload(), segment.offset, segment.telegram);
        return;
    }
    const RylUtils::SfmDecodeResult result = RylUtils::decodeSfmTelegram(segment.telegram);
    if (result.ok())
        reportDecodedMessage(result.message(), segment.offset, segment.size);
    else
        reportFailure(segment.telegram, segment.offset, result.errorText(), result.headerId());
}

void Reporter::segments(const QList<Segment> &list)
{
    for (const Segment &s : list)
        segment(s);
}

// The stream number tells apart sources whose telegrams arrive interleaved, so that a discarded
// run is joined just with pieces of its own stream.
void Reporter::telegram(const RylUtils::Telegram &telegram, int stream)
{
    using RylUtils::Telegram;
    if (telegram.isDiscarded()) {
        discardedValue(telegram, stream);
        return;
    }
    // A telegram shows that the stream's discarded run is over. The run came before it, so it is
    // reported before it.
    if (!m_waitingRuns.empty())
        reportWaitingRuns(stream);
    const bool esc = telegram.protocol() == Telegram::Esc;
    // count() reads m_esc to decide about the statistics by identifier, so the protocol has to be
    // switched before the telegram is counted.
    if (esc != m_esc)
        setEsc(esc);
    // Held in a local because the report functions below take views into these bytes.
    const QByteArray bytes = telegram.bytes();
    switch (telegram.kind()) {
    case Telegram::Decoded:
        if (esc)
            reportEscPayload(telegram.escPayload(), telegram.offset(), bytes);
        else
            reportDecodedMessage(telegram.sfmMessage(), telegram.offset(), bytes.size());
        return;
    case Telegram::Rejected: {
        // A negative identifier means that the header gave none.
        const std::optional<unsigned int> id = telegram.headerId() >= 0
            ? std::optional<unsigned int>(static_cast<unsigned int>(telegram.headerId()))
            : std::nullopt;
        const RylUtils::TelegramError error = telegram.error();
        if (error != RylUtils::TelegramError::None) { // the codec's static text, counted by its address
            reportFailure(bytes, telegram.offset(), RylUtils::telegramErrorText(error), id);
            return;
        }
        // This text is built at run time, so it cannot go through reportFailure(), which keeps the
        // pointer. The same steps are done here with the QString form of add().
        const QString text = telegram.errorString();
        count(id, bytes.size(), true);
        m_errors.add(text);
        showFailure(bytes, telegram.offset(), text.toUtf8(), false, {}, id);
        return;
    }
    case Telegram::OutsideFrame:
    case Telegram::Interrupted:
    case Telegram::TooLong:
    case Telegram::Incomplete:
    case Telegram::CutByLoss: break; // above
    }
}

// Joins the pieces of one discarded run into a single range. With a piece limit of L, a run of 2L
// + 5 bytes arrives as L, L and 5: the first waits, the second is added to it, and the third,
// being shorter, ends the run and has it reported. A run of exactly L bytes waits until something
// else shows that it is over.
void Reporter::discardedValue(const RylUtils::Telegram &telegram, int stream)
{
    const auto waiting = std::find_if(
        m_waitingRuns.begin(), m_waitingRuns.end(), [stream](const WaitingRun &run) { return run.stream == stream; });
    const bool full = telegram.size() == RylUtils::Telegram::MAXIMUM_DISCARDED_SIZE; // more may follow
    if (waiting != m_waitingRuns.end()) {
        // A piece belongs to the waiting run only if it has the same reason and starts exactly
        // where the run ends.
        if (waiting->kind == telegram.kind() && waiting->offset + waiting->size == telegram.offset()) {
            waiting->size += telegram.size();
            if (!full)
                reportWaitingRuns(stream);
            return;
        }
        // A gap or another reason: the old run is complete and is reported before the new piece is
        // looked at.
        reportWaitingRuns(stream);
    }
    if (full) {
        // Keeps the time of the first piece, which the line for the whole run will carry.
        m_waitingRuns.push_back({stream, telegram.offset(), telegram.size(), m_time, telegram.kind()});
        return;
    }
    reportDiscarded(telegram.offset(), telegram.size(), telegram.kind());
}

// Reports the waiting runs of one stream, or those of all streams if the number is negative.
void Reporter::reportWaitingRuns(int stream)
{
    // Each run is reported under its own time, so the current one is put back at the end for the
    // lines that follow.
    const qint64 time = m_time;
    for (auto it = m_waitingRuns.begin(); it != m_waitingRuns.end();) {
        if (stream >= 0 && it->stream != stream) {
            ++it;
            continue;
        }
        // Copied because the element is gone after erase().
        const WaitingRun run = *it;
        it = m_waitingRuns.erase(it);
        setTime(run.time);
        reportDiscarded(run.offset, run.size, run.kind);
    }
    setTime(time);
}

void Reporter::take(const RylUtils::Telegram &value, const TelegramOrigin &origin)
{
    // The read time is in nanoseconds and setTime() takes milliseconds. Without a read time, the
    // last one set stays in force.
    if (value.lastReadTime() > 0)
        setTime(value.lastReadTime() / 1000000);
    telegram(value, origin.line * 4 + int(origin.direction));
}

void Reporter::finish()
{
    reportWaitingRuns();
}

void Reporter::lineLost(int line, const QString &)
{
    for (int direction = 0; direction < 4; ++direction)
        reportWaitingRuns(line * 4 + direction);
}

void Reporter::interval(const LineLoad::Interval &interval, qint64 timeMs, QByteArrayView stream)
{
    setTime(timeMs);
    if (m_options.json) {
        JsonObjectWriter object(m_out.buffer(), 256);
        // A stream name given by the caller takes the place of the configured direction.
        LineLoad::appendJson(object, interval, stream.isEmpty() ? QByteArrayView(m_options.direction) : stream);
        appendTime(object);
        object.ascii("type", "interval").closeLine();
    } else {
        Appender line(m_out.buffer(), 224);
        // The kinds are padded to 11 characters, so that what follows starts in the same column on
        // each sort of line.
        beginLine(line, interval.endOffset, "interval   ");
        if (!stream.isEmpty())
            line.literal("direction=").bytes(stream).byte(' ');
        LineLoad::appendText(line, interval);
        line.byte('\n');
    }
    // The writer has gone out of scope by now. Until then the buffer ends in unwritten bytes, so
    // the inner blocks must close before the output is told of the line. The other report
    // functions keep to this too.
    m_out.lineDone();
}

// A payload that decodes still counts as failed if the encoder would not have written these bytes
// for it.
void Reporter::reportEscPayload(const QByteArray &payload, qint64 offset, QByteArrayView telegram)
{
    if (!isInEncoderForm(payload, telegram))
        reportCheckFailure(telegram, offset, NOT_ENCODER_FORM, payload);
    else
        reportDecodedPayload(payload, offset, telegram.size());
}

// Has to run once for each telegram, shown or not, and before its line is written. It also takes
// over the pending response time, so that a hidden telegram uses up its own and the next one does
// not inherit it.
void Reporter::count(std::optional<unsigned int> id, qint64 bytes, bool failed)
{
    ++m_counts.telegrams;
    m_lineResponseUs = std::exchange(m_responseUs, -1); // for this telegram's line only
    if (failed)
        ++m_counts.failed;
    else
        ++m_counts.decoded;
    if (!m_options.stats || m_esc) // an ESC telegram has no identifier to count it under
        return;
    // The mask keeps the index within the identifiers' slots; a telegram without an identifier
    // goes to the slot after them.
    IdStats &stats = m_stats[id ? *id & MAXIMUM_ID : MAXIMUM_ID + 1];
    ++stats.telegrams;
    stats.bytes += bytes;
    if (failed)
        ++stats.errors;
}

// Writes the columns that text lines share: time, direction, offset and kind. Only lines that are
// shown get here, so hidden telegrams do not move the base of the relative times.
void Reporter::beginLine(Appender &line, qint64 offset, QByteArrayView kind)
{
    using Time = ReportOptions::Time;
    if (m_options.time != Time::None && m_time != NO_TIME && !m_options.json) {
        if (m_options.time == Time::Absolute) {
            line.bytes(m_textTime);
        } else {
            // For lines shown at 1000, 1250 and 1400 ms, Delta gives 0.000, 0.250 and 0.150, while
            // counting from the first line gives 0.000, 0.250 and 0.400.
            const qint64 since = m_options.time == Time::Delta ? m_timeBase->previousShown : m_timeBase->firstShown;
            const qint64 ms = since == NO_TIME ? 0 : m_time - since;
            const QByteArray seconds = QByteArray::number(double(ms) / 1000.0, 'f', 3);
            // Aligned to 10 columns. A longer number gets no padding, as fill() ignores a negative
            // count, and just makes the line wider.
            line.fill(10 - seconds.size(), ' ').bytes(seconds);
        }
        line.literal("  ");
        if (m_timeBase->firstShown == NO_TIME)
            m_timeBase->firstShown = m_time;
        m_timeBase->previousShown = m_time;
    }
    if (!m_options.direction.isEmpty())
        line.bytes(m_options.direction).fill(m_options.directionWidth - m_options.direction.size(), ' ').literal("  ");
    line.rightAligned(offset, 10).literal("  ").bytes(kind);
}

// m_isoTime is filled in JSON mode only. Call this after "size" or "telegram" and before "type",
// to keep the members sorted by key.
void Reporter::appendTime(JsonObjectWriter &object) const
{
    if (m_options.time != ReportOptions::Time::None && m_time != NO_TIME)
        object.ascii("time", m_isoTime);
}

// Writes microseconds as milliseconds with three decimals: 12045 becomes "+12.045 ms" and 7
// becomes "+0.007 ms". The zeros are filled in by hand because the fraction is a plain integer. A
// negative value means that there is no response time.
void Reporter::appendResponse(Appender &line) const
{
    if (m_lineResponseUs < 0)
        return;
    line.literal("  +").number(m_lineResponseUs / 1000).byte('.');
    const qint64 fraction = m_lineResponseUs % 1000;
    line.fill(fraction < 10 ? 2 : (fraction < 100 ? 1 : 0), '0').number(fraction).literal(" ms");
}

// Stores an item in both forms, as summary() uses one or the other. The text is written out as it
// stands, so it has to bring its own indentation and line end.
void Reporter::addSummaryItem(const QString &key, const QJsonValue &value, const QByteArray &text)
{
    m_summaryItems.append({key, value});
    m_summaryText += text;
}

// The direction set in m_direction goes before the one from the options. The member is left out
// when both are empty.
void Reporter::appendDirection(JsonObjectWriter &object) const
{
    if (!m_direction.isEmpty())
        object.ascii("direction", m_direction);
    else if (!m_options.direction.isEmpty())
        object.ascii("direction", m_options.direction);
}

void Reporter::reportDecodedMessage(const RylUtils::SfmMessage &message, qint64 offset, qint64 size)
{
    count(message.id(), size, false);
    // Comes after count(), so the filters decide what is printed and not what is totalled.
    if (m_options.summaryOnly || m_options.errorsOnly || !passes(m_options.idFilters, message.id()))
        return;
    ++m_telegramsShown;
    const QByteArray payload = message.payload(); // a copy: take it once
    if (m_options.json) {
        JsonObjectWriter object(m_out.buffer(), 192 + 2 * payload.size());
        appendDirection(object);
        // The writer does not sort, so the members are given in the order of their keys:
        // direction, id, offset, payload, responseUs, rtr, size, time, type. A new member has to
        // go in at its sorted place.
        object.number("id", message.id()).number("offset", offset).hex("payload", payload);
        if (m_lineResponseUs >= 0)
            object.number("responseUs", m_lineResponseUs);
        object.boolean("rtr", message.rtr()).number("size", size);
        appendTime(object);
        object.ascii("type", "telegram").closeLine();
    } else {
        Appender line(m_out.buffer(), 160 + 3 * payload.size());
        beginLine(line, offset, "telegram   ");
        writeMessage(line, message, payload);
        appendResponse(line);
        line.byte('\n');
    }
    lineDone();
}

void Reporter::reportDecodedPayload(const QByteArray &payload, qint64 offset, qint64 size)
{
    // Without an identifier, as ESC telegrams carry none.
    count(std::nullopt, size, false);
    // An identifier filter shows only what carries one of its identifiers: no ESC telegram.
    if (m_options.summaryOnly || m_options.errorsOnly || !m_options.idFilters.isEmpty())
        return;
    ++m_telegramsShown;
    if (m_options.json) {
        JsonObjectWriter object(m_out.buffer(), 160 + 2 * payload.size());
        appendDirection(object);
        object.number("offset", offset).hex("payload", payload);
        if (m_lineResponseUs >= 0)
            object.number("responseUs", m_lineResponseUs);
        object.number("size", size);
        appendTime(object);
        object.ascii("type", "telegram").closeLine();
    } else {
        Appender line(m_out.buffer(), 128 + 3 * payload.size());
        beginLine(line, offset, "telegram   ");
        writePayload(line, payload);
        appendResponse(line);
        line.byte('\n');
    }
    lineDone();
}

// The error text must be static, since m_errors keeps its address.
void Reporter::reportFailure(QByteArrayView telegram, qint64 offset, const char *error, std::optional<unsigned int> id)
{
    count(id, telegram.size(), true);
    m_errors.add(error);
    showFailure(telegram, offset, error, false, {}, id);
}

// Counts the text under the checks and not the errors, although the telegram is part of the failed
// total. The payload is passed along because it was decoded.
void Reporter::reportCheckFailure(QByteArrayView telegram, qint64 offset, const char *check, QByteArrayView payload)
{
    count(std::nullopt, telegram.size(), true);
    m_checks.add(check);
    showFailure(telegram, offset, check, true, payload, std::nullopt);
}

// With a filter set, a failure whose identifier could not be read is hidden, as nothing shows that
// it matches. The errors-only option plays no part here: failures are what it shows.
bool Reporter::showsFailure(std::optional<unsigned int> id) const
{
    return !m_options.summaryOnly && (m_options.idFilters.isEmpty() || (id && passes(m_options.idFilters, *id)));
}

void Reporter::showFailure(QByteArrayView telegram, qint64 offset, QByteArrayView text, bool check,
    QByteArrayView payload, std::optional<unsigned int> id)
{
    if (!showsFailure(id))
        return;
    ++m_telegramsShown;
    if (m_options.json) {
        JsonObjectWriter object(m_out.buffer(), 224 + text.size() + 2 * (telegram.size() + payload.size()));
        // "check" sorts before "direction" and "error" after it, which is why the same text is
        // written at two places.
        if (check)
            object.utf8("check", text);
        appendDirection(object);
        if (!check)
            object.utf8("error", text);
        if (id) // the identifier that a readable header names, as the decoder gives it
            object.number("id", *id);
        object.number("offset", offset);
        // Only a failed check has a decoded payload to show; other failures show just the raw
        // telegram.
        if (check)
            object.hex("payload", payload);
        if (m_lineResponseUs >= 0)
            object.number("responseUs", m_lineResponseUs);
        object.number("size", telegram.size()).hex("telegram", telegram);
        appendTime(object);
        object.ascii("type", "error").closeLine();
    } else {
        Appender line(m_out.buffer(), 160 + text.size() + 3 * telegram.size());
        beginLine(line, offset, "error      \"");
        line.bytes(text).literal("\" telegram=").spacedHex(telegram);
        appendResponse(line);
        line.byte('\n');
    }
    lineDone();
}

void Reporter::discarded(qint64 offset, qint64 size, Segment::Kind reason)
{
    reportDiscarded(offset, size, RylUtils::toTelegramKind(reason));
}

// A discarded range has no identifier, so a filter hides it, but it is counted either way. With
// errors-only it is still shown.
void Reporter::reportDiscarded(qint64 offset, qint64 size, RylUtils::Telegram::Kind reason)
{
    ++m_counts.discardedRanges;
    m_counts.discardedBytes += size;
    if (m_options.summaryOnly || !m_options.idFilters.isEmpty())
        return;
    if (m_options.json) {
        JsonObjectWriter object(m_out.buffer());
        appendDirection(object);
        object.number("offset", offset).ascii("reason", reasonName(reason)).number("size", size);
        appendTime(object);
        object.ascii("type", "discarded").closeLine();
    } else {
        Appender line(m_out.buffer(), 128);
        beginLine(line, offset, "discarded  ");
        line.number(size);
        if (size == 1)
            line.literal(" byte: ");
        else
            line.literal(" bytes: ");
        writeReason(line, reason, m_options.maximumFrameSize);
        line.byte('\n');
    }
    lineDone();
}

void Reporter::lineDone()
{
    m_out.lineDone();
}

// To be called after the telegrams of one read, so that they appear together without a flush for
// each line.
void Reporter::readDone()
{
    if (m_options.flush == ReportOptions::Flush::PerRead)
        m_out.flush();
}

void Reporter::summary(qint64 bytes, const QString &incomplete)
{
    // Has to come first: the waiting runs are not yet in the counts, and their lines belong before
    // the summary.
    reportWaitingRuns();
    const QMap<QString, qint64> errorCounts = m_errors.merged();
    const QMap<QString, qint64> checkCounts = m_checks.merged();
    if (m_options.json) {
        // QJsonObject sorts its members itself, so here, unlike in the lines above, the order of
        // the insertions does not matter for the output.
        QJsonObject errors;
        for (auto it = errorCounts.cbegin(); it != errorCounts.cend(); ++it)
            errors.insert(it.key(), it.value());
        QJsonObject object;
        object.insert(QStringLiteral("type"), QStringLiteral("summary"));
        if (!m_options.direction.isEmpty())
            object.insert(QStringLiteral("direction"), QString::fromUtf8(m_options.direction));
        // Inserting a key again replaces its value: an item named like one of the totals below
        // loses to it, while the members added after the totals win over them.
        for (const auto &[key, value] : m_summaryItems)
            object.insert(key, value);
        object.insert(QStringLiteral("bytes"), bytes);
        object.insert(QStringLiteral("telegrams"), m_counts.telegrams);
        object.insert(QStringLiteral("decoded"), m_counts.decoded);
        object.insert(QStringLiteral("failed"), m_counts.failed);
        object.insert(QStringLiteral("errors"), errors);
        // Present as soon as ESC was in use, even if empty, so a reader can tell "no failed
        // checks" from "not checked".
        if (m_escSeen) {
            QJsonObject checks;
            for (auto it = checkCounts.cbegin(); it != checkCounts.cend(); ++it)
                checks.insert(it.key(), it.value());
            object.insert(QStringLiteral("checks"), checks);
        }
        object.insert(QStringLiteral("discardedBytes"), m_counts.discardedBytes);
        object.insert(QStringLiteral("discardedRanges"), m_counts.discardedRanges);
        if (!incomplete.isEmpty())
            object.insert(QStringLiteral("incomplete"), incomplete);
        for (auto it = m_summaryMembers.constBegin(); it != m_summaryMembers.constEnd(); ++it)
            object.insert(it.key(), it.value());
        if (m_options.stats) {
            QJsonArray ids;
            for (size_t i = 0; i < m_stats.size(); ++i) {
                const IdStats &stats = m_stats[i];
                if (stats.telegrams == 0)
                    continue;
                QJsonObject entry;
                // The slot after the last identifier holds the telegrams without one, and is
                // written with a null id.
                entry.insert(QStringLiteral("id"), i <= MAXIMUM_ID ? QJsonValue(static_cast<int>(i)) : QJsonValue());
                entry.insert(QStringLiteral("telegrams"), stats.telegrams);
                entry.insert(QStringLiteral("bytes"), stats.bytes);
                entry.insert(QStringLiteral("errors"), stats.errors);
                ids.append(entry);
            }
            object.insert(QStringLiteral("ids"), ids);
        }
        m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    } else {
        m_out << "summary";
        if (!m_options.direction.isEmpty())
            m_out << ' ' << m_options.direction;
        m_out << (incomplete.isEmpty() ? ": " : " (incomplete): ") << counted(bytes, "byte") << ", "
              << counted(m_counts.telegrams, "telegram") << ", " << QByteArray::number(m_counts.decoded) << " decoded, "
              << QByteArray::number(m_counts.failed) << " failed, " << counted(m_counts.discardedBytes, "byte")
              << " discarded in " << counted(m_counts.discardedRanges, "range") << '\n';
        for (auto it = errorCounts.cbegin(); it != errorCounts.cend(); ++it)
            m_out << "  " << QByteArray::number(it.value()) << " x " << it.key() << '\n';
        for (auto it = checkCounts.cbegin(); it != checkCounts.cend(); ++it)
            m_out << "  " << QByteArray::number(it.value()) << " x " << it.key() << '\n';
        // These lines already end in a line break of their own.
        m_out << m_summaryText;
        if (m_options.stats)
            appendStatsText();
        if (!incomplete.isEmpty())
            m_out << "  incomplete: " << incomplete << '\n';
    }
    // Written out whatever flush mode is set, since the summary ends the report.
    m_out.flush();
}

// May be called several times: the text lines add up, while a JSON member given again replaces the
// earlier one.
void Reporter::addToSummary(const QByteArray &textLines, const QJsonObject &members)
{
    m_summaryText += textLines;
    for (auto it = members.constBegin(); it != members.constEnd(); ++it)
        m_summaryMembers.insert(it.key(), it.value());
}

// The text form of the "ids" array: identifiers in rising order, those without telegrams left out,
// and a question mark for the slot of unknown identifiers.
void Reporter::appendStatsText()
{
    for (size_t i = 0; i < m_stats.size(); ++i) {
        const IdStats &stats = m_stats[i];
        if (stats.telegrams == 0)
            continue;
        QByteArray line = "  id=";
        if (i <= MAXIMUM_ID) {
            line.append("0x");
            appendNumber(line, static_cast<qint64>(i), 16);
        } else {
            line.append('?');
        }
        line.append(" telegrams=");
        appendNumber(line, stats.telegrams);
        line.append(" bytes=");
        appendNumber(line, stats.bytes);
        line.append(" errors=");
        appendNumber(line, stats.errors);
        m_out << line << '\n';
    }
}

} // namespace RylUtilsTools
