// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The segment reporter of `rylutils scan` and of the live commands: one line (text or JSON) per
// telegram, rejected telegram and discarded range, then a summary.
#ifndef RYLUTILS_TOOLS_REPORT_H
#define RYLUTILS_TOOLS_REPORT_H

#include "cli.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

namespace RylUtilsTools {

/** What an ESC telegram decodes to: its payload, or why it was refused. */
struct EscResult
{
    QByteArray payload; ///< the decoded payload (also set when only the check failed)
    QString error; ///< why the telegram was refused; empty when it decoded
};

/**
 * Decodes one ESC telegram and checks it: the decoder verifies only the frame, so the payload is
 * encoded again and must give back @p telegram exactly (check byte and masking included).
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

    /** When the reporter writes its output to standard output. */
    enum class Flush {
        WhenFull, ///< in large pieces (a file being scanned)
        PerRead, ///< at every readDone(), so that live input shows at once
    };
    Flush flush = Flush::WhenFull;
};

/**
 * Writes one line per segment of a telegram stream to an Output, and a summary at the end.
 *
 * Feed it either TelegramSplitter segments (segment(), as `scan` does) or what a
 * RylUtils::TelegramChannel emits (sfmMessage(), escPayload(), rejected(), discarded()), in
 * stream order, then call summary() once. Each entry function counts the entry; the counts and
 * the summary do not depend on what is shown.
 *
 * Text lines: the offset right-aligned in 10 columns, two spaces, then
 *   "telegram   id=0x123 rtr=false length=2 payload=11 22"   (ESC: "telegram   length=3 payload=41 42 43")
 *   "error      \"Checksum error\" telegram=02 ... 03"
 *   "discarded  3 bytes: outside a frame"
 * JSON: one object per line with the keys in alphabetical order, as QJsonDocument writes them.
 *
 * Not thread-safe; use it from one thread.
 */
class Reporter
{
public:
    /** A reporter writing to @p out, which must outlive it. */
    Reporter(Output &out, const ReportOptions &options);

    /** The options given at construction. */
    [[nodiscard]] const ReportOptions &options() const noexcept { return m_options; }

    /** Decodes a segment that a TelegramSplitter returned and reports it. */
    void segment(const RylUtils::TelegramSplitter::Segment &segment);
    /** Reports every segment of @p segments, in order. */
    void segments(const QList<RylUtils::TelegramSplitter::Segment> &segments);

    /** A decoded SFM telegram (TelegramChannel::sfmMessageReceived()). */
    void sfmMessage(const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &telegram);
    /**
     * A decoded ESC telegram (TelegramChannel::escPayloadReceived()). The reporter checks that
     * @p telegram is what the encoder makes of @p payload, and reports it as failed otherwise.
     */
    void escPayload(const QByteArray &payload, qint64 offset, const QByteArray &telegram);
    /** A telegram the codec refused with @p error (TelegramChannel::telegramRejected()). */
    void rejected(const QByteArray &telegram, const QString &error, qint64 offset);
    /** A discarded range (TelegramChannel::bytesDiscarded()). */
    void discarded(qint64 offset, qint64 size, RylUtils::TelegramSplitter::Segment::Kind reason);

    /** Marks the end of one read from the input; writes the output under Flush::PerRead. */
    void readDone();

    /**
     * Writes the summary for a stream of @p bytes bytes and flushes the output. Call it once, at
     * the end.
     */
    void summary(qint64 bytes);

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

private:
    void reportDecodedMessage(const RylUtils::SfmMessage &message, qint64 offset, qint64 size);
    void reportDecodedPayload(const QByteArray &payload, qint64 offset, qint64 size);
    void reportFailure(const QByteArray &telegram, qint64 offset, const QString &error);
    void lineDone();

    Output &m_out;
    ReportOptions m_options;
    Counts m_counts;
    QMap<QString, qint64> m_errors; // codec errors by text, in alphabetical order
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_REPORT_H
