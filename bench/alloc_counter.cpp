// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Counts heap allocations around one call of the code under test.
//
// The program replaces malloc, calloc, realloc and free with thin wrappers around glibc's own
// entry points (Qt's containers allocate through them, as does operator new), and counts calls
// while countAllocations() runs its work. Sanitizer builds keep their own allocator and count
// nothing.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define RYLBENCH_NO_COUNTING 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
// This test has to stay below the includes, because __GLIBC__ is defined by the C library's own
// headers. If both tests match, the macro is defined twice with the same value, which the
// preprocessor accepts.
#define RYLBENCH_NO_COUNTING 1
#endif

namespace {

// The wrappers below can run before any constructor of this program, so these atomics are
// initialised with constants and are valid from the first malloc() on.
std::atomic<bool> g_counting {false};
std::atomic<std::int64_t> g_allocs {0};
std::atomic<std::int64_t> g_bytes {0};

// A switch separate from g_counting, so the live bytes can be followed without counting calls, and
// the other way round.
std::atomic<bool> g_live {false};
std::atomic<std::int64_t> g_liveBytes {0};
std::atomic<std::int64_t> g_peakBytes {0};

inline void liveAdd(void *pointer) noexcept
{
    if (!pointer || !g_live.load(std::memory_order_relaxed))
        return;
    // fetch_add() returns the total before the addition, so the block's size is added once more to
    // get the new total: 100 live bytes and a block of 24 give now = 124.
    const auto now = g_liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(pointer)),
                         std::memory_order_relaxed)
        + static_cast<std::int64_t>(malloc_usable_size(pointer));
    std::int64_t peak = g_peakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends as soon as this thread has stored its total
    // or another thread has stored one at least as high.
    while (now > peak && !g_peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

inline void liveRemove(void *pointer) noexcept
{
    if (pointer && g_live.load(std::memory_order_relaxed))
        g_liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
}

inline void count(std::size_t size) noexcept
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    }
}

} // namespace

#ifndef RYLBENCH_NO_COUNTING
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);

void *malloc(std::size_t size)
{
    count(size);
    void *const block = __libc_malloc(size);
    liveAdd(block);
    return block;
}

void *calloc(std::size_t n, std::size_t size)
{
    count(n * size);
    void *const block = __libc_calloc(n, size);
    liveAdd(block);
    return block;
}

void *realloc(void *pointer, std::size_t size)
{
    count(size);
    // The old block's size must be read before __libc_realloc(), which may free the block.
    liveRemove(pointer);
    void *const block = __libc_realloc(pointer, size);
    // A null result for size 0 means that glibc freed the block, so nothing is added back.
    if (block)
        liveAdd(block);
    else if (size != 0)
        liveAdd(pointer); // a failed realloc keeps the old block
    return block;
}

void free(void *pointer)
{
    // The size can only be asked for while the block is still allocated.
    liveRemove(pointer);
    __libc_free(pointer);
}
}
#endif

namespace rylbench {

// The switch and the totals belong to the whole process: allocations of other threads during
// work() count too, and a nested call would reset the outer one's total.
long long countAllocations(const std::function<void()> &work)
{
#ifdef RYLBENCH_NO_COUNTING
    work();
    return -1;
#else
    g_allocs.store(0, std::memory_order_relaxed);
    g_bytes.store(0, std::memory_order_relaxed);
    g_counting.store(true, std::memory_order_relaxed);
    work();
    g_counting.store(false, std::memory_order_relaxed);
    return g_allocs.load(std::memory_order_relaxed);
#endif
}

bool startLiveBytes()
{
#ifdef RYLBENCH_NO_COUNTING
    return false;
#else
    // The totals are cleared before the switch goes on, so that no block counted by another thread
    // is wiped out.
    g_liveBytes.store(0, std::memory_order_relaxed);
    g_peakBytes.store(0, std::memory_order_relaxed);
    g_live.store(true, std::memory_order_seq_cst);
    return true;
#endif
}

void stopLiveBytes()
{
    // The totals keep their values, so the peak can be read after the stop.
    g_live.store(false, std::memory_order_seq_cst);
}

long long liveBytes()
{
    return g_liveBytes.load(std::memory_order_relaxed);
}

long long peakLiveBytes()
{
    return g_peakBytes.load(std::memory_order_relaxed);
}

void reportAllocations(benchmark::State &state, const std::function<void()> &work)
{
    const long long count = countAllocations(work);
    if (count >= 0)
        state.counters["allocs"] = static_cast<double>(count);
}

} // namespace rylbench
