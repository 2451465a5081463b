// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/pipeline.h"

#include <RylUtilsCore/telegram_decode.h>

namespace RylUtilsTools {

bool isInEncoderForm(const QByteArray &payload, QByteArrayView telegram)
{
    // Encodes the payload again and compares the result byte for byte with what was received.
    return RylUtils::byteStreamFromEscMessage(payload) == telegram;
}

bool telegramFailed(const RylUtils::Telegram &telegram)
{
    if (telegram.kind() == RylUtils::Telegram::Rejected)
        return true;
    // An ESC telegram that decoded still counts as failed when encoding its payload gives other
    // bytes than those on the line. Decoded SFM telegrams get no such check.
    return telegram.kind() == RylUtils::Telegram::Decoded && telegram.protocol() == RylUtils::Telegram::Esc
        && !isInEncoderForm(telegram.escPayload(), telegram.bytes());
}

void TelegramPipeline::addSink(TelegramSink *sink)
{
    // A null sink is ignored, so the loops below can call each entry unchecked. The pointer is
    // kept as given: the sink must outlive its use here.
    if (sink)
        m_sinks.append(sink);
}

void TelegramPipeline::push(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) const
{
    // Sinks are called one after another, in the order they were added.
    for (TelegramSink *sink : m_sinks)
        sink->take(telegram, origin);
}

void TelegramPipeline::lineLost(int line, const QString &reason) const
{
    for (TelegramSink *sink : m_sinks)
        sink->lineLost(line, reason);
}

void TelegramPipeline::lineRestored(int line) const
{
    for (TelegramSink *sink : m_sinks)
        sink->lineRestored(line);
}

void TelegramPipeline::finish() const
{
    for (TelegramSink *sink : m_sinks)
        sink->finish();
}

StreamSource::StreamSource(const TelegramPipeline &pipeline, int line, RylUtils::PcapngPacket::Direction direction,
    RylUtils::Telegram::Protocol protocol, qsizetype maximumFrameSize)
    : m_pipeline(pipeline)
    , m_stream(protocol, maximumFrameSize)
{
    // Line and direction stay the same for this source; pushAll() changes only the read times.
    m_origin.line = line;
    m_origin.direction = direction;
}

void StreamSource::feed(QByteArrayView bytes, qint64 wallNs, qint64 monotonicNs)
{
    m_stream.feed(bytes, wallNs, monotonicNs);
    // One read can complete several telegrams or none, so whatever is ready is passed on before
    // the next read.
    pushAll();
}

void StreamSource::cutByLoss()
{
    m_stream.cutByLoss();
    pushAll();
}

void StreamSource::finish()
{
    m_stream.finish();
    // Ending the stream can make further telegrams ready, so they are drained here too.
    pushAll();
}

void StreamSource::pushAll()
{
    while (m_stream.hasTelegram()) {
        // The times belong to the telegram at the front, so they must be read before
        // takeTelegram() removes it.
        const RylUtils::TelegramStream::ReadTimes times = m_stream.nextReadTimes();
        m_origin.firstMonotonicNs = times.firstMonotonic;
        m_origin.lastMonotonicNs = times.lastMonotonic;
        m_pipeline.push(m_stream.takeTelegram(), m_origin);
    }
}

} // namespace RylUtilsTools
