// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// TelegramChannel: the cost per telegram of reading a stream of SFM telegrams (8- and 255-byte
// payloads) through a channel with one connected slot, and through its pull interface (the
// queue and readTelegram()), against a TelegramSplitter and the decoder on the same stream, fed
// in the same 64 KiB pieces. The channel reads a QBuffer on a readyRead() emitted by the
// benchmark, so that no event loop round trip is timed.
//
// TelegramStream alone on the same stream and pieces, with the times of each piece read from
// the clocks as the channel reads them, against the splitter and the non-throwing decoder.
//
// And the heap that a channel needs when its consumer is 10 times slower than the line: a
// local socket pair with a bounded read buffer as the line, written by a thread at a paced
// rate, the channel's queue read one value per event loop turn; against the 1.0 way, the
// signals queued to a consumer thread.
#include "alloc_counter.h"
#include "bench_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsCore/telegram_stream.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtNetwork/QLocalSocket>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

using rylbench::SfmStream;
using rylbench::sfmStream;
using RylUtils::SfmMessage;
using RylUtils::TelegramChannel;
using RylUtils::TelegramSplitter;
using RylUtils::TelegramStream;

constexpr qsizetype PIECE = 64 * 1024; // what the channel reads at once

// The piece of @p bytes that starts at @p from: PIECE bytes, or what is left.
QByteArrayView pieceAt(const QByteArray &bytes, qsizetype from)
{
    return QByteArrayView(bytes).sliced(from, std::min(PIECE, bytes.size() - from));
}

// Times @p readOnce, a read of the whole of @p stream that returns the sum of the identifiers it
// decoded, once it has come to the stream's sum in a first read. The items are the stream's telegrams.
template<typename ReadOnce>
void timeReads(benchmark::State &state, const std::string &name, const SfmStream &stream, ReadOnce readOnce)
{
    if (!rylbench::checkOnce(state, name, [&] { return readOnce() == stream.idSum; }, "wrong messages"))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(readOnce());
    state.SetItemsProcessed(state.iterations() * stream.telegrams.size());
}

// The splitter and the decoder alone: what an application would write by hand.
unsigned long long splitAndDecode(TelegramSplitter &splitter, const QByteArray &bytes)
{
    unsigned long long idSum = 0;
    for (qsizetype from = 0; from < bytes.size(); from += PIECE) {
        const QList<TelegramSplitter::Segment> segments = splitter.feed(pieceAt(bytes, from));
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
    const SfmStream &stream = sfmStream(payloadSize);
    TelegramSplitter splitter;
    timeReads(state, name, stream, [&] { return splitAndDecode(splitter, stream.bytes); });
}

// The splitter and the non-throwing decoder: what TelegramStream does, written by hand.
unsigned long long splitAndDecodeNoThrow(TelegramSplitter &splitter, const QByteArray &bytes)
{
    unsigned long long idSum = 0;
    for (qsizetype from = 0; from < bytes.size(); from += PIECE) {
        QList<TelegramSplitter::Segment> segments = splitter.feed(pieceAt(bytes, from));
        for (TelegramSplitter::Segment &segment : segments) {
            if (!segment.isTelegram())
                continue;
            RylUtils::SfmDecodeResult result = RylUtils::decodeSfmTelegram(segment.telegram);
            if (result.ok()) {
                const SfmMessage message = result.takeMessage();
                idSum += message.id();
                benchmark::DoNotOptimize(message);
            }
        }
    }
    return idSum;
}

void splitterAndNoThrowDecoder(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    const SfmStream &stream = sfmStream(payloadSize);
    TelegramSplitter splitter;
    timeReads(state, name, stream, [&] { return splitAndDecodeNoThrow(splitter, stream.bytes); });
}

qint64 nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// TelegramStream fed in the same pieces, each with its two read times; every value taken.
unsigned long long streamOnce(TelegramStream &telegrams, const QByteArray &bytes)
{
    unsigned long long idSum = 0;
    for (qsizetype from = 0; from < bytes.size(); from += PIECE) {
        telegrams.feed(pieceAt(bytes, from), nanoseconds(CLOCK_REALTIME), nanoseconds(CLOCK_MONOTONIC));
        while (telegrams.hasTelegram()) {
            const RylUtils::Telegram value = telegrams.takeTelegram();
            idSum += value.sfmMessage().id();
        }
    }
    return idSum;
}

void stream(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    const SfmStream &sfm = sfmStream(payloadSize);
    TelegramStream telegrams;
    timeReads(state, name, sfm, [&] { return streamOnce(telegrams, sfm.bytes); });
}

// The channel on a buffer that holds the stream, read whole in each iteration; @p consume
// connects the consumer under test. The items are the stream's telegrams.
void readStream(benchmark::State &state, const std::string &name, qsizetype payloadSize,
    void (*consume)(rylbench::BufferedChannel &run))
{
    const SfmStream &stream = sfmStream(payloadSize);
    rylbench::BufferedChannel run(stream.bytes);
    consume(run);
    timeReads(state, name, stream, [&] { return run.readOnce(); });
}

// The channel's signals: every message comes with sfmMessageReceived().
void channel(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    readStream(state, name, payloadSize, [](rylbench::BufferedChannel &run) {
        QObject::connect(&run.channel, &TelegramChannel::sfmMessageReceived, &run.channel,
            [&run](const SfmMessage &message, qint64, const QByteArray &) { run.idSum += message.id(); });
    });
}

// Every value with telegramReceived(), without the queue.
void received(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    readStream(state, name, payloadSize, [](rylbench::BufferedChannel &run) {
        QObject::connect(&run.channel, &TelegramChannel::telegramReceived, &run.channel,
            [&run](const RylUtils::Telegram &value) { run.idSum += value.sfmMessage().id(); });
    });
}

// The channel's pull interface on the same buffer: the consumer takes every value with
// readTelegram() on each telegramsReceived(), so the queue never fills. The limit lets the
// channel read 4 KiB at a time (it reads as many bytes as the queue has room for values).
constexpr qsizetype PULL_QUEUE_LIMIT = 4096;
// The slow consumer's queue.
constexpr qsizetype QUEUE_LIMIT = 1024;

void pull(benchmark::State &state, const std::string &name, qsizetype payloadSize)
{
    readStream(state, name, payloadSize, [](rylbench::BufferedChannel &run) {
        run.channel.setQueueLimit(PULL_QUEUE_LIMIT);
        QObject::connect(&run.channel, &TelegramChannel::telegramsReceived, &run.channel, [&run] {
            while (run.channel.telegramsAvailable() > 0) {
                const RylUtils::Telegram value = run.channel.readTelegram();
                run.idSum += value.sfmMessage().id();
            }
        });
    });
}

// --- Memory with a slow consumer -------------------------------------------------------------

constexpr qint64 LINE_BUFFER = 4096; // the socket's read buffer: the device's own bound
constexpr qsizetype MEMORY_STREAM = 10 * 1024 * 1024;
constexpr auto CONSUMER_COST = std::chrono::microseconds(2); // per telegram
constexpr int SLOWER = 10; // the line carries telegrams this many times faster

struct BigStream
{
    QByteArray bytes;
    qint64 telegrams = 0;
};

const BigStream &bigStream()
{
    static BigStream stream = [] {
        const SfmStream &small = sfmStream(8);
        BigStream big;
        while (big.bytes.size() < MEMORY_STREAM) {
            big.bytes += small.bytes;
            big.telegrams += small.telegrams.size();
        }
        return big;
    }();
    return stream;
}

void spin(std::chrono::nanoseconds cost)
{
    const auto until = std::chrono::steady_clock::now() + cost;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Writes @p bytes on @p fd (blocking), no faster than @p bytesPerSecond, then closes it.
std::thread paceWriter(int fd, const QByteArray &bytes, double bytesPerSecond)
{
    return std::thread([fd, &bytes, bytesPerSecond] {
        constexpr qsizetype PIECE_SIZE = 4096;
        const auto start = std::chrono::steady_clock::now();
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done,
                static_cast<size_t>(std::min(PIECE_SIZE, bytes.size() - done)));
            if (n <= 0)
                break;
            done += n;
            std::this_thread::sleep_until(
                start + std::chrono::duration<double>(static_cast<double>(done) / bytesPerSecond));
        }
        ::close(fd);
    });
}

// The line's rate: SLOWER times what the consumer takes.
double lineRate(const BigStream &stream)
{
    const double bytesPerTelegram = static_cast<double>(stream.bytes.size()) / static_cast<double>(stream.telegrams);
    return SLOWER * bytesPerTelegram / std::chrono::duration<double>(CONSUMER_COST).count();
}

bool linePair(int fds[2], QLocalSocket &reader)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    reader.setReadBufferSize(LINE_BUFFER);
    return reader.setSocketDescriptor(fds[0]);
}

void slowConsumerPull(benchmark::State &state)
{
    const BigStream &stream = bigStream();
    long long peak = 0;
    long long atBound = 0; // the heap while the queue holds QUEUE_LIMIT values
    qint64 consumed = 0;
    for (auto _ : state) {
        int fds[2];
        QLocalSocket reader;
        if (!linePair(fds, reader)) {
            state.SkipWithError("no socket pair");
            return;
        }
        QEventLoop loop;
        TelegramChannel channel(&reader);
        channel.setQueueLimit(QUEUE_LIMIT);
        bool scheduled = false;
        consumed = 0;
        std::function<void()> consumeOne;
        const auto schedule = [&] {
            if (!scheduled) {
                scheduled = true;
                QMetaObject::invokeMethod(&channel, consumeOne, Qt::QueuedConnection);
            }
        };
        consumeOne = [&] {
            scheduled = false;
            if (channel.telegramsAvailable() == 0) {
                if (channel.isFinished())
                    loop.quit();
                return;
            }
            if (channel.telegramsAvailable() == QUEUE_LIMIT)
                atBound = std::max(atBound, rylbench::liveBytes());
            benchmark::DoNotOptimize(channel.readTelegram());
            ++consumed;
            spin(CONSUMER_COST);
            schedule();
        };
        QObject::connect(&channel, &TelegramChannel::telegramsReceived, &channel, schedule);
        QObject::connect(&channel, &TelegramChannel::finished, &channel, schedule);
        if (!rylbench::startLiveBytes()) {
            state.SkipWithError("the live bytes are not counted in this build");
            return;
        }
        std::thread writer = paceWriter(fds[1], stream.bytes, lineRate(stream));
        loop.exec();
        writer.join();
        rylbench::stopLiveBytes();
        peak = rylbench::peakLiveBytes();
    }
    // The heap counted from just before the line starts: the socket's buffers, the channel's,
    // and the queue. The target: the peak at most 2 maximum frames above the heap at the bound.
    state.counters["peak_heap"] = static_cast<double>(peak);
    state.counters["at_bound"] = static_cast<double>(atBound);
    state.counters["above_bound"] = static_cast<double>(peak - atBound);
    state.counters["frames_above"]
        = static_cast<double>(peak - atBound) / static_cast<double>(TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE);
    if (consumed != stream.telegrams)
        state.SkipWithError("telegrams lost");
}

// The 1.0 way: the signals, queued to a consumer thread that takes as long per telegram.
class SlowReceiver : public QObject
{
public:
    std::atomic<qint64> received {0};
    void take(const SfmMessage &message, qint64, const QByteArray &)
    {
        benchmark::DoNotOptimize(message);
        spin(CONSUMER_COST);
        received.fetch_add(1, std::memory_order_relaxed);
    }
};

void slowConsumerSignals(benchmark::State &state)
{
    const BigStream &stream = bigStream();
    long long peak = 0;
    for (auto _ : state) {
        int fds[2];
        QLocalSocket reader;
        if (!linePair(fds, reader)) {
            state.SkipWithError("no socket pair");
            return;
        }
        QThread consumerThread;
        SlowReceiver receiver;
        receiver.moveToThread(&consumerThread);
        consumerThread.start();
        QEventLoop loop;
        TelegramChannel channel(&reader);
        QObject::connect(&channel, &TelegramChannel::sfmMessageReceived, &receiver, &SlowReceiver::take,
            Qt::QueuedConnection);
        QObject::connect(&channel, &TelegramChannel::finished, &loop, &QEventLoop::quit);
        rylbench::startLiveBytes();
        std::thread writer = paceWriter(fds[1], stream.bytes, lineRate(stream));
        loop.exec();
        writer.join();
        while (receiver.received.load() < stream.telegrams)
            QThread::msleep(1);
        rylbench::stopLiveBytes();
        peak = rylbench::peakLiveBytes();
        consumerThread.quit();
        consumerThread.wait();
    }
    state.counters["peak_heap"] = static_cast<double>(peak);
}

const bool registered = [] {
    for (const qsizetype size : {qsizetype(8), qsizetype(255)}) {
        const std::string base = "channel/sfm_read/" + std::to_string(size);
        // Registers @p run as base + @p suffix, timed in microseconds; returns the name.
        const auto add = [&base, size](const char *suffix,
                             void (*run)(benchmark::State &, const std::string &, qsizetype)) {
            const std::string name = base + suffix;
            benchmark::RegisterBenchmark(name.c_str(), [name, size, run](benchmark::State &state) {
                run(state, name, size);
            })->Unit(benchmark::kMicrosecond);
            return name;
        };
        const double telegrams = static_cast<double>(sfmStream(size).telegrams.size());
        const std::string reference = add("/splitter_and_decoder", splitterAndDecoder);
        const std::string subject = add("/channel", channel);
        const std::string pulled = add("/pull", pull);
        const std::string noThrow = add("/splitter_and_nothrow_decoder", splitterAndNoThrowDecoder);
        const std::string streamed = add("/stream", stream);
        const std::string valued = add("/received", received);
        rylbench::addPerItem(valued, telegrams, "telegram");
        rylbench::addRatio(valued, noThrow, rylbench::Target::AtMostTimes, 1.3,
            "the channel, telegramReceived(), against the splitter and the non-throwing decoder");
        rylbench::addPerItem(reference, telegrams, "telegram");
        rylbench::addPerItem(subject, telegrams, "telegram");
        rylbench::addPerItem(pulled, telegrams, "telegram");
        rylbench::addPerItem(noThrow, telegrams, "telegram");
        rylbench::addPerItem(streamed, telegrams, "telegram");
        rylbench::addRatio(streamed, noThrow, rylbench::Target::AtMostTimes, 1.15,
            "TelegramStream, against the splitter and the non-throwing decoder");
        rylbench::addRatio(subject, noThrow, rylbench::Target::AtMostTimes, 1.3,
            "the channel, one slot, against the splitter and the non-throwing decoder");
        rylbench::addRatio(pulled, noThrow, rylbench::Target::AtMostTimes, 1.3,
            "the channel, the queue, against the splitter and the non-throwing decoder");
        rylbench::addRatio(subject, reference, rylbench::Target::AtMostTimes, 1.5,
            "one connected slot, against the splitter and decoder alone");
        rylbench::addRatio(pulled, reference, rylbench::Target::AtMostTimes, 1.5,
            "the queue and readTelegram(), against the splitter and decoder alone");
    }
    benchmark::RegisterBenchmark("channel/slow_consumer/pull", slowConsumerPull)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("channel/slow_consumer/signals_to_thread", slowConsumerSignals)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

} // namespace
