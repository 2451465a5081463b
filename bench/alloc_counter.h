// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILS_BENCH_ALLOC_COUNTER_H
#define RYLUTILS_BENCH_ALLOC_COUNTER_H

#include <benchmark/benchmark.h>

#include <functional>

namespace rylbench {

/**
 * Number of heap allocations (malloc, calloc, realloc, and operator new through them) that
 * one call of @p work makes, or -1 in builds that keep the sanitizer's allocator.
 */
long long countAllocations(const std::function<void()> &work);

/**
 * Publishes the allocations of one call of @p work as the benchmark's counter "allocs", which
 * the per-item table shows.
 */
void reportAllocations(benchmark::State &state, const std::function<void()> &work);

/**
 * Starts following the heap's live bytes (what malloc_usable_size() reports for each block
 * allocated, less each block freed) from 0; peakLiveBytes() then tells the highest value seen.
 * Blocks allocated before the start and freed afterwards count as negative, so the peak is the
 * growth over the start. Returns false in builds that keep the sanitizer's allocator.
 */
bool startLiveBytes();
/** Stops following the live bytes. */
void stopLiveBytes();
/** The live bytes now, over the start. */
long long liveBytes();
/** The highest liveBytes() since startLiveBytes(). */
long long peakLiveBytes();

} // namespace rylbench

#endif // RYLUTILS_BENCH_ALLOC_COUNTER_H
