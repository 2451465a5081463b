// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// TelegramChannel: the cost per telegram of reading a stream of SFM telegrams (8- and 255-byte
// payloads) through a channel with one connected slot, against a TelegramSplitter and the
// decoder on the same stream, fed in the same 64 KiB pieces. The channel reads a QBuffer on a
// readyRead() emitted by the benchmark, so that no event loop round trip is timed.
#include "alloc_counter.h"
#include "bench_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QBuffer>

#include <map>
#include <random>
#include <string>

namespace {

using RylUtils::SfmMessage;
using RylUtils::TelegramChannel;
using RylUtils::TelegramSplitter;

constexpr qsizetype PIECE = 64 * 1024; // what the channel reads at once

struct Stream
{
    QByteArray bytes;
    qint64 telegrams = 0;
    unsigned long long idSum = 0; // of all messages, to check both readers
};

const Stream &streamFor(qsizetype payloadSize)
{
    static std::map<qsizetype, Stream> streams;
    Stream &stream = streams[payloadSize];
    if (stream.telegrams > 0)
        return stream;
    std::mt19937_64 random(rylbench::SEED + static_cast<unsigned>(payloadSize));
    const std::size_t count = rylbench::poolSize(static_cast<std::size_t>(payloadSize) + 6, 64);
    for (std::size_t i = 0; i < count; ++i) {
        SfmMessage message;
        message.setId(static_cast<unsigned int>(random() % 0x8000));
        QByteArray payload(payloadSize, Qt::Uninitialized);
        for (char &byte : payload)
            byte = static_cast<char>(random());
        message.setPayload(payload);
        stream.bytes += RylUtils::byteStreamFromSfmMessage(message);
        stream.idSum += message.id();
    }
    stream.telegrams = static_cast<qint64>(count);
    return stream;
}

// The splitter and the decoder alone: what an application would write by hand.
unsigned long long splitAndDecode(TelegramSplitter &splitter, const QByteArray &bytes)
{
    unsigned long long idSum = 0;
    for (qsizetype from = 0; from < bytes.size(); from += PIECE) {
        const QList<TelegramSplitter::Segment> segments
            = splitter.feed(QByteArrayView(bytes).sliced(from, std::min(PIECE, bytes.size() - from)));
        for (const TelegramSplitter::Segment &segment : segments) {
            if (!segment.isTelegram())
                continue;
            try {
                const SfmMessage message = RylUtils::byteStreamToSfmMessage(segment.telegram);
                idSum += message.id();
                benchmark::DoNotOptimize(message);
            } catch (const RylUtils::ConversionError &) {
            }
        }
    }
    return idSum;
}

void splitterAndDecoder(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    const Stream &stream = streamFor(payloadSize);
    TelegramSplitter splitter;
    if (!rylbench::checkOnce(
            state, name, [&] { return splitAndDecode(splitter, stream.bytes) == stream.idSum; }, "wrong messages"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(splitAndDecode(splitter, stream.bytes));
    state.SetItemsProcessed(state.iterations() * stream.telegrams);
}

// The channel on a buffer that holds the stream; each iteration rewinds it and signals
// readyRead(), and the channel reads and reports the whole stream.
struct ChannelRun
{
    explicit ChannelRun(const QByteArray &bytes)
        : buffer(&data)
        , channel(&buffer)
    {
        data = bytes;
        buffer.open(QIODevice::ReadOnly);
        QObject::connect(&channel, &TelegramChannel::sfmMessageReceived, &channel,
            [this](const SfmMessage &message, qint64, const QByteArray &) { idSum += message.id(); });
    }

    unsigned long long readOnce()
    {
        idSum = 0;
        buffer.seek(0);
        Q_EMIT buffer.readyRead();
        return idSum;
    }

    QByteArray data;
    QBuffer buffer;
    TelegramChannel channel;
    unsigned long long idSum = 0;
};

void channel(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    const Stream &stream = streamFor(payloadSize);
    ChannelRun run(stream.bytes);
    if (!rylbench::checkOnce(
            state, name, [&] { return run.readOnce() == stream.idSum; }, "wrong messages"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(run.readOnce());
    state.SetItemsProcessed(state.iterations() * stream.telegrams);
}

const bool registered = [] {
    for (const qsizetype size : {qsizetype(8), qsizetype(255)}) {
        const std::string base = "channel/sfm_read/" + std::to_string(size);
        const std::string reference = base + "/splitter_and_decoder";
        const std::string subject = base + "/channel";
        const double telegrams = static_cast<double>(streamFor(size).telegrams);
        benchmark::RegisterBenchmark(reference.c_str(), [reference, size](benchmark::State &state) {
            splitterAndDecoder(state, reference, size);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(subject.c_str(), [subject, size](benchmark::State &state) {
            channel(state, subject, size);
        })->Unit(benchmark::kMicrosecond);
        rylbench::addPerItem(reference, telegrams, "telegram");
        rylbench::addPerItem(subject, telegrams, "telegram");
        rylbench::addRatio(subject, reference, rylbench::Target::AtMostTimes, 1.5,
            "one connected slot, against the splitter and decoder alone");
    }
    return true;
}();

} // namespace
