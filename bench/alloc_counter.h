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

} // namespace rylbench

#endif // RYLUTILS_BENCH_ALLOC_COUNTER_H
