#ifndef RYLUTILS_BENCH_ALLOC_COUNTER_H
#define RYLUTILS_BENCH_ALLOC_COUNTER_H

#include <benchmark/benchmark.h>

namespace rylbench {

/** The memory manager that counts heap allocations (calls and bytes) for the memory report. */
benchmark::MemoryManager *allocationCounter();

/** False in builds where the program keeps the sanitizer's allocator and counts nothing. */
bool allocationCountingAvailable();

} // namespace rylbench

#endif // RYLUTILS_BENCH_ALLOC_COUNTER_H
