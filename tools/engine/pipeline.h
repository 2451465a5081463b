// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool as one pipeline of telegram values: sources (a line's channel, a tap's two sides, a
// raw file, a recording) make RylUtils::Telegram values, each with the stream it belongs to, and
// push them into the sinks of a TelegramPipeline (the printed report, the load, the recorder, the
// top table), in stream order. A value is decoded once, by its source; a sink only reads it.
#ifndef RYLUTILS_TOOLS_PIPELINE_H
#define RYLUTILS_TOOLS_PIPELINE_H

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_stream.h>

#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QString>

namespace RylUtilsTools {

/**
 * Where a value comes from: the line of the run (the recording's interface, 0 for the first) and
 * the direction of its bytes on that line, with the monotonic times of the reads that brought its
 * first and last byte (nanoseconds, CLOCK_MONOTONIC; 0 when the source has none). The wall-clock
 * times are the value's own (Telegram::firstReadTime(), Telegram::lastReadTime()).
 */
struct TelegramOrigin
{
    int line = 0;
    RylUtils::PcapngPacket::Direction direction = RylUtils::PcapngPacket::Inbound;
    qint64 firstMonotonicNs = 0;
    qint64 lastMonotonicNs = 0;
};

/**
 * What takes the values of a run. take() gets every value of every stream, in each stream's
 * order; lineLost() and lineRestored() mark a line going away and coming back (the values that
 * the loss cut were taken before lineLost()); finish() comes once, after the last value.
 * Called from the thread that runs the sources.
 */
class TelegramSink
{
public:
    virtual ~TelegramSink() = default;
    /** One value of the stream that @p origin names. */
    virtual void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) = 0;
    /** The line @p line was lost, for @p reason ("the line hung up"). */
    virtual void lineLost(int line, const QString &reason)
    {
        Q_UNUSED(line);
        Q_UNUSED(reason);
    }
    /** The line @p line is back; its streams go on. */
    virtual void lineRestored(int line) { Q_UNUSED(line); }
    /** The run ends: no value follows. */
    virtual void finish() { }

protected:
    TelegramSink() = default;
    TelegramSink(const TelegramSink &) = default;
    TelegramSink &operator=(const TelegramSink &) = default;
};

/**
 * The sinks of a run, in the order they were added: each event goes to every sink, the first
 * added first (the recorder before the report, say, so that a value is recorded before its line
 * is printed). The sinks are not owned and must outlive the pipeline's use.
 */
class TelegramPipeline
{
public:
    /** Adds @p sink at the end; nullptr is ignored. */
    void addSink(TelegramSink *sink);
    /** Hands @p telegram from @p origin to every sink. */
    void push(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) const;
    /** TelegramSink::lineLost() of every sink. */
    void lineLost(int line, const QString &reason) const;
    /** TelegramSink::lineRestored() of every sink. */
    void lineRestored(int line) const;
    /** TelegramSink::finish() of every sink. */
    void finish() const;
    /** True when no sink was added. */
    [[nodiscard]] bool isEmpty() const noexcept { return m_sinks.isEmpty(); }

private:
    QList<TelegramSink *> m_sinks;
};

/**
 * Whether the ESC telegram @p telegram is what the encoder makes of @p payload, its decoded
 * payload: the tool's own check of an ESC telegram, whose decoder verifies only the frame (a
 * wrong check byte or a byte left unmasked fails it).
 */
[[nodiscard]] bool isInEncoderForm(const QByteArray &payload, QByteArrayView telegram);

/** Whether @p telegram failed: rejected by its decoder, or an ESC telegram not in the encoder's form. */
[[nodiscard]] bool telegramFailed(const RylUtils::Telegram &telegram);

/**
 * A source of bytes that the tool reads itself (a tap's side, a raw file, the stream that simulate
 * writes): a RylUtils::TelegramStream that pushes the values each read completes into a pipeline,
 * stamped with the times of that read. One source per stream.
 */
class StreamSource
{
public:
    /** The stream named by @p line and @p direction of @p protocol telegrams, into @p pipeline. */
    StreamSource(const TelegramPipeline &pipeline, int line, RylUtils::PcapngPacket::Direction direction,
        RylUtils::Telegram::Protocol protocol = RylUtils::Telegram::Sfm,
        qsizetype maximumFrameSize = RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE);

    /**
     * The bytes of one read, at the wall-clock time @p wallNs (nanoseconds since the epoch, as the
     * values' read times carry it; the recording takes 0 or less as unknown) and the monotonic time
     * @p monotonicNs; the values they complete go out.
     */
    void feed(QByteArrayView bytes, qint64 wallNs, qint64 monotonicNs = 0);
    /** The line was lost: an unfinished frame goes out as Telegram::CutByLoss; the offsets go on. */
    void cutByLoss();
    /** The end of the stream: what is pending goes out (an unfinished frame as Telegram::Incomplete). */
    void finish();
    /** The stream's bytes so far: the offset of the next byte. */
    [[nodiscard]] qint64 position() const noexcept { return m_stream.position(); }

private:
    void pushAll();

    const TelegramPipeline &m_pipeline;
    RylUtils::TelegramStream m_stream;
    TelegramOrigin m_origin;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_PIPELINE_H
