// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared helpers of the benchmark program: input pools, result checks, the ratio table, and a
// stream of SFM telegrams with a channel that reads it from memory.
#ifndef RYLUTILS_BENCH_SUPPORT_H
#define RYLUTILS_BENCH_SUPPORT_H

#include <RylUtilsCore/telegram_channel.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rylbench {

/** Seed of every input generator, so that each run measures the same inputs. */
constexpr std::uint64_t SEED = 20240613;

/** Inputs of one benchmark together should span at least this many bytes. */
constexpr std::size_t MINIMUM_POOL_BYTES = 128 * 1024;

/**
 * Number of distinct inputs of @p bytesEach bytes that make a pool of at least
 * MINIMUM_POOL_BYTES, rounded up to a power of two (at least @p minimum), so that a benchmark
 * rotates with `index = (index + 1) & (count - 1)`.
 */
std::size_t poolSize(std::size_t bytesEach, std::size_t minimum = 2);

/** How a ratio is judged. */
enum class Target {
    AtMostTimes, // subject's time <= limit x reference's time
    AtLeastFaster, // reference's time >= limit x subject's time
};

/**
 * Adds a row to the ratio table printed after the runs: the median CPU time of the benchmark
 * named @p subject against that of @p reference, both measured in this run, judged by
 * @p target and @p limit. @p note says which goal the row checks.
 */
void addRatio(std::string subject, std::string reference, Target target, double limit, std::string note = {});

/**
 * Adds a row to the table of per-item figures printed after the runs: the median CPU time of
 * @p subject divided by @p items, in nanoseconds, with its allocations per iteration.
 */
void addPerItem(std::string subject, double items, std::string unit);

/**
 * Checks the result of the benchmark named @p name before it is timed: runs @p check the first
 * time only (Google Benchmark calls a benchmark function several times, the last time for the
 * allocation count, which must not include the check), and marks the benchmark as failed with
 * @p what when it returned false. Returns the outcome.
 */
bool checkOnce(benchmark::State &state, const std::string &name, const std::function<bool()> &check, const char *what);

/** A stream of SFM telegrams, the input of the channel's and the recording's benchmarks. */
struct SfmStream
{
    QByteArray bytes; ///< the telegrams, one after the other
    QList<QByteArray> telegrams; ///< each telegram, STX to ETX
    unsigned long long idSum = 0; ///< the sum of the identifiers, which a reader must come to
};

/**
 * The stream of telegrams with @p payloadSize-byte payloads: random identifiers and payload
 * bytes (from SEED), poolSize() telegrams (at least 64). Made on the first call for a size, the
 * same in every run; not thread-safe.
 */
const SfmStream &sfmStream(qsizetype payloadSize);

/**
 * A TelegramChannel on a QBuffer that holds a whole stream, for the channel's benchmarks: each
 * readOnce() rewinds the buffer and signals readyRead(), and the channel reads and reports the
 * whole stream before it returns. The caller connects the channel to a consumer that adds the
 * identifiers it gets to idSum, which readOnce() starts at 0 and returns.
 */
struct BufferedChannel
{
    explicit BufferedChannel(const QByteArray &bytes)
        : data(bytes)
        , buffer(&data)
        , channel(&buffer)
    {
        buffer.open(QIODevice::ReadOnly);
    }
    BufferedChannel(const BufferedChannel &) = delete;
    BufferedChannel &operator=(const BufferedChannel &) = delete;

    unsigned long long readOnce()
    {
        idSum = 0;
        buffer.seek(0);
        Q_EMIT buffer.readyRead();
        return idSum;
    }

    QByteArray data;
    QBuffer buffer;
    RylUtils::TelegramChannel channel;
    unsigned long long idSum = 0;
};

} // namespace rylbench

#endif // RYLUTILS_BENCH_SUPPORT_H
