// Counts heap allocations for Google Benchmark's memory report.
//
// The program replaces malloc, calloc, realloc and free with thin wrappers around glibc's own
// entry points (Qt's containers allocate through them, as does operator new), and counts calls
// and bytes while a benchmark's memory pass is running. Sanitizer builds keep their own
// allocator, and then the counts stay at zero.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define RYLBENCH_NO_COUNTING 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
#define RYLBENCH_NO_COUNTING 1
#endif

namespace {

std::atomic<bool> g_counting {false};
std::atomic<std::int64_t> g_allocs {0};
std::atomic<std::int64_t> g_bytes {0};

inline void count(std::size_t size) noexcept
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
        g_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    }
}

class CountingMemoryManager final : public benchmark::MemoryManager
{
public:
    void Start() override
    {
        g_allocs.store(0, std::memory_order_relaxed);
        g_bytes.store(0, std::memory_order_relaxed);
        g_counting.store(true, std::memory_order_relaxed);
    }

    void Stop(Result &result) override
    {
        g_counting.store(false, std::memory_order_relaxed);
        result.num_allocs = g_allocs.load(std::memory_order_relaxed);
        result.total_allocated_bytes = g_bytes.load(std::memory_order_relaxed);
        result.max_bytes_used = 0;
    }

    BENCHMARK_DISABLE_DEPRECATED_WARNING
    void Stop(Result *result) override { Stop(*result); }
    BENCHMARK_RESTORE_DEPRECATED_WARNING
};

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
    return __libc_malloc(size);
}

void *calloc(std::size_t n, std::size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void *realloc(void *pointer, std::size_t size)
{
    count(size);
    return __libc_realloc(pointer, size);
}

void free(void *pointer)
{
    __libc_free(pointer);
}
}
#endif

namespace rylbench {

benchmark::MemoryManager *allocationCounter()
{
    static CountingMemoryManager manager;
    return &manager;
}

bool allocationCountingAvailable()
{
#ifdef RYLBENCH_NO_COUNTING
    return false;
#else
    return true;
#endif
}

} // namespace rylbench
