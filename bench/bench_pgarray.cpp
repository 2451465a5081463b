// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// PgArray: reading and writing 1,000,000 int4 elements (full range and 0..999) against
// std::from_chars / std::to_chars floors over the same literal as 8-bit text, reading against
// libpqxx's array_parser plus a conversion of each element, and reading a map of 500,000 pairs
// against from_chars plus a hinted std::map insert.
#include "alloc_counter.h"
#include "bench_support.h"

#include <RylUtilsCore/pgarray.h>

#include <charconv>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef RYLBENCH_HAVE_PQXX
#include <pqxx/array>
#include <pqxx/strconv>
#endif

namespace {

using IntArray = RylUtils::PgArray<int, std::vector<int>>;
using IntMap = RylUtils::PgArray<int, std::map<int, int>>;

constexpr int ELEMENTS = 1000000;
constexpr int PAIRS = 500000;
constexpr std::size_t POOL = 2; // each literal alone is far above the pool minimum

// A Full value takes up to 11 characters (-2147483648) and a Small one at most 3, so the two
// ranges weigh the cost per digit and the cost per element differently.
enum class Range { Full, Small };

const char *nameOf(Range range)
{
    return range == Range::Full ? "full_range" : "0_999";
}

// Takes one step of the generator for either range. Full keeps the low 32 bits and reads them as
// signed, so 0xFFFFFFFF becomes -1 and about half the values are negative.
int draw(std::mt19937_64 &random, Range range)
{
    return range == Range::Full ? static_cast<int>(static_cast<std::uint32_t>(random()))
                                : static_cast<int>(random() % 1000);
}

// Index i names the same array in all three vectors: values[i] is what a reader of literals[i] or
// latin1[i] must give back.
struct SequencePool
{
    std::vector<std::vector<int>> values;
    std::vector<QString> literals;
    std::vector<std::string> latin1; // the same literals as 8-bit text
};

// Built on the first call for a range and kept until the process ends. References handed out stay
// valid when the other range is added, because std::map does not move its nodes.
const SequencePool &sequences(Range range)
{
    static std::map<Range, SequencePool> pools;
    SequencePool &pool = pools[range];
    // operator[] has just made an empty pool if there was none, so filled values mark a pool that
    // is already built.
    if (!pool.values.empty())
        return pool;
    // Each range has a generator of its own with a fixed seed, so its data does not depend on
    // which benchmark runs first.
    std::mt19937_64 random(rylbench::SEED + (range == Range::Full ? 1 : 2));
    for (std::size_t i = 0; i < POOL; ++i) {
        std::vector<int> values(ELEMENTS);
        for (int &value : values)
            value = draw(random, range);
        pool.literals.push_back(IntArray(values).toPgString());
        pool.latin1.push_back(pool.literals.back().toStdString());
        // Moved last, since the literal above is made from values.
        pool.values.push_back(std::move(values));
    }
    return pool;
}

struct MapPool
{
    std::vector<std::map<int, int>> values;
    std::vector<QString> literals;
    std::vector<std::string> latin1;
};

const MapPool &maps()
{
    static MapPool pool;
    if (!pool.values.empty())
        return pool;
    std::mt19937_64 random(rylbench::SEED + 3);
    for (std::size_t i = 0; i < POOL; ++i) {
        std::map<int, int> values;
        // Loops on the size, not on a count of draws: emplace() ignores a key that is already
        // there, and each map must end with exactly PAIRS distinct keys.
        while (values.size() < static_cast<std::size_t>(PAIRS))
            values.emplace(draw(random, Range::Full), draw(random, Range::Full));
        pool.literals.push_back(IntMap(values).toPgString());
        pool.latin1.push_back(pool.literals.back().toStdString());
        pool.values.push_back(std::move(values));
    }
    return pool;
}

// The values a reader gave: the container itself, or a copy of a PgArray's (for the checks).
template<typename C>
const C &valuesOf(const C &values)
{
    return values;
}

// Chosen over the generic overload for a PgArray because it is the more specialized template.
template<typename T, typename C>
C valuesOf(const RylUtils::PgArray<T, C> &array)
{
    return array();
}

// The floor of reading: from_chars over the 8-bit literal into a vector reserved to its size.
std::vector<int> fromCharsSequence(const std::string &text, std::size_t count)
{
    std::vector<int> result;
    result.reserve(count);
    const char *p = text.data() + 1; // "{"
    const char *const end = text.data() + text.size() - 1; // "}"
    // Relies on the plain form of the pool's literals, without blanks, quotes or NULL. For
    // "{12,7}", p goes from 1 to 4, then to 6, one past end (5), which stops the loop; "{}" never
    // enters it.
    while (p < end) {
        int value = 0;
        p = std::from_chars(p, end, value).ptr + 1; // and the ","
        result.push_back(value);
    }
    return result;
}

// The floor of reading a map: from_chars plus a hinted insert at the end.
std::map<int, int> fromCharsMap(const std::string &text)
{
    std::map<int, int> result;
    const char *p = text.data() + 1;
    const char *const end = text.data() + text.size() - 1;
    // For "{{1,2},{3,4}}", p starts at 1, on the inner brace; the key ends at 3, the value at 5,
    // and the + 2 lands on the next inner brace at 7. After the last pair p is 13, past end (12).
    while (p < end) {
        int key = 0;
        int value = 0;
        p = std::from_chars(p + 1, end, key).ptr + 1; // "{" key ","
        p = std::from_chars(p, end, value).ptr + 2; // value "}" ","
        // Keys arrive in ascending order, as a std::map iterates them, so each belongs at the end
        // and the hint spares the search from the root. A wrong hint would cost time, not
        // correctness.
        result.emplace_hint(result.end(), key, value);
    }
    return result;
}

// The floor of writing: to_chars into a buffer sized beforehand.
std::size_t toCharsSequence(const std::vector<int> &values, std::string &buffer)
{
    char *p = buffer.data();
    char *const end = buffer.data() + buffer.size();
    *p++ = '{';
    for (const int value : values) {
        p = std::to_chars(p, end, value).ptr;
        *p++ = ',';
    }
    // The last comma becomes the closing brace: 5 and -3 give "{5,-3," and then "{5,-3}", 6
    // characters. values must not be empty, or this would overwrite the opening brace.
    p[-1] = '}';
    return static_cast<std::size_t>(p - buffer.data());
}

#ifdef RYLBENCH_HAVE_PQXX
// The peer: libpqxx's parser, and its conversion of each element.
std::vector<int> pqxxSequence(const std::string &text)
{
    std::vector<int> result;
    pqxx::array_parser parser(text.c_str());
    for (auto [juncture, element] = parser.get_next(); juncture != pqxx::array_parser::done;
         std::tie(juncture, element) = parser.get_next()) {
        // The parser also reports the braces as junctures; only a string_value carries an element.
        if (juncture == pqxx::array_parser::string_value) {
            int value = 0;
            pqxx::from_string(element.c_str(), value);
            result.push_back(value);
        }
    }
    return result;
}
#endif

// Times read over the pool's literals after checking every result against the pool's values;
// items is the number of elements (or pairs) per literal.
template<typename Pool, typename Read>
void readPool(
    benchmark::State &state, const std::string &name, const Pool &pool, Read read, const char *wrong, int items)
{
    // Runs before any timing and covers every literal, so a reader that is fast but wrong is not
    // measured.
    const auto check = [&] {
        for (std::size_t i = 0; i < POOL; ++i) {
            // The temporary that read() returns lives to the end of this condition, so the
            // reference from the generic valuesOf() is still good in the comparison.
            if (valuesOf(read(pool, i)) != pool.values[i])
                return false;
        }
        return true;
    };
    if (!rylbench::checkOnce(state, name, check, wrong))
        return;
    rylbench::reportAllocations(state, [&] { benchmark::DoNotOptimize(read(pool, 0)); });
    std::size_t i = 0;
    for (auto _ : state) {
        // The result is destroyed within the iteration, so freeing the container is part of the
        // measured time.
        benchmark::DoNotOptimize(read(pool, i));
        i = (i + 1) % POOL;
    }
    state.SetItemsProcessed(state.iterations() * items);
}

template<typename Read>
void readSequence(benchmark::State &state, const std::string &name, Range range, Read read)
{
    // The first call for a range builds its pool here, ahead of the timed loop.
    readPool(state, name, sequences(range), read, "wrong elements", ELEMENTS);
}

// The benchmark names double as keys: addRatio() and addPerItem() must be given the same strings
// as RegisterBenchmark(), such as "pgarray/int4/1000000/0_999/read/library". The lambdas capture
// by value because they run after this function has returned.
void registerSequence(Range range)
{
    const std::string base = std::string("pgarray/int4/") + std::to_string(ELEMENTS) + "/" + nameOf(range);
    const std::string read = base + "/read";
    const std::string write = base + "/write";

    benchmark::RegisterBenchmark((read + "/library").c_str(), [range, read](benchmark::State &state) {
        readSequence(state, read + "/library", range,
            [](const SequencePool &pool, std::size_t i) { return IntArray::fromPgString(pool.literals[i]); });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((read + "/from_chars_floor").c_str(), [range, read](benchmark::State &state) {
        readSequence(state, read + "/from_chars_floor", range, [](const SequencePool &pool, std::size_t i) {
            // The floor is told the element count beforehand, so it allocates once; the library
            // gets the literal alone.
            return fromCharsSequence(pool.latin1[i], pool.values[i].size());
        });
    })->Unit(benchmark::kMillisecond);
#ifdef RYLBENCH_HAVE_PQXX
    benchmark::RegisterBenchmark((read + "/libpqxx").c_str(), [range, read](benchmark::State &state) {
        readSequence(state, read + "/libpqxx", range,
            [](const SequencePool &pool, std::size_t i) { return pqxxSequence(pool.latin1[i]); });
    })->Unit(benchmark::kMillisecond);
    rylbench::addRatio(read + "/library", read + "/libpqxx", rylbench::Target::AtLeastFaster, 4.0);
#endif
    rylbench::addRatio(read + "/library", read + "/from_chars_floor", rylbench::Target::AtMostTimes, 1.2);

    benchmark::RegisterBenchmark((write + "/library").c_str(), [range, write](benchmark::State &state) {
        const SequencePool &pool = sequences(range);
        // The arrays are made outside the loop, so that only toPgString() is timed.
        std::vector<IntArray> arrays;
        for (std::size_t i = 0; i < POOL; ++i)
            arrays.emplace_back(pool.values[i]);
        const auto check = [&] {
            for (std::size_t i = 0; i < POOL; ++i) {
                // The literals come from toPgString() too, so this shows that the output is
                // repeatable; the to_chars check below compares it with an independent writer.
                if (arrays[i].toPgString() != pool.literals[i])
                    return false;
            }
            return true;
        };
        if (!rylbench::checkOnce(state, write + "/library", check, "wrong literal"))
            return;
        rylbench::reportAllocations(state, [&] { benchmark::DoNotOptimize(arrays[0].toPgString()); });
        std::size_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(arrays[i].toPgString());
            i = (i + 1) % POOL;
        }
        state.SetItemsProcessed(state.iterations() * ELEMENTS);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((write + "/to_chars_floor").c_str(), [range, write](benchmark::State &state) {
        const SequencePool &pool = sequences(range);
        // Room for the worst case: 11 characters and a comma per element, plus 2, so 12,000,002
        // bytes. The one buffer serves every pass, which keeps allocation out of the floor.
        std::string buffer(static_cast<std::size_t>(ELEMENTS) * 12 + 2, '\0');
        const auto check = [&] {
            for (std::size_t i = 0; i < POOL; ++i) {
                const std::size_t size = toCharsSequence(pool.values[i], buffer);
                // Only the first size characters count; the rest of the buffer is left from its
                // creation or an earlier pass.
                if (size != pool.latin1[i].size() || buffer.compare(0, size, pool.latin1[i]) != 0)
                    return false;
            }
            return true;
        };
        if (!rylbench::checkOnce(state, write + "/to_chars_floor", check, "wrong literal"))
            return;
        rylbench::reportAllocations(state, [&] { benchmark::DoNotOptimize(toCharsSequence(pool.values[0], buffer)); });
        std::size_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(toCharsSequence(pool.values[i], buffer));
            // Only the length is returned, so this makes the compiler treat the characters in the
            // buffer as used and keep the stores.
            benchmark::ClobberMemory();
            i = (i + 1) % POOL;
        }
        state.SetItemsProcessed(state.iterations() * ELEMENTS);
    })->Unit(benchmark::kMillisecond);
    rylbench::addRatio(write + "/library", write + "/to_chars_floor", rylbench::Target::AtMostTimes, 2.0);

    for (const char *variant :
        {"/read/library", "/read/from_chars_floor", "/read/libpqxx", "/write/library", "/write/to_chars_floor"})
        rylbench::addPerItem(base + variant, ELEMENTS, "element");
}

template<typename Read>
void readMap(benchmark::State &state, const std::string &name, Read read)
{
    // An item is a pair, so the figure per item covers two conversions and one insert.
    readPool(state, name, maps(), read, "wrong map", PAIRS);
}

// The initializer runs during static initialization, so the benchmarks are registered before
// main() starts them. It builds no pool: a run that filters these benchmarks out does not pay for
// their data.
const bool registered = [] {
    registerSequence(Range::Full);
    registerSequence(Range::Small);

    const std::string read = "pgarray/int4_map/" + std::to_string(PAIRS) + "/full_range/read";
    benchmark::RegisterBenchmark((read + "/library").c_str(), [read](benchmark::State &state) {
        readMap(state, read + "/library",
            [](const MapPool &pool, std::size_t i) { return IntMap::fromPgString(pool.literals[i]); });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((read + "/from_chars_map_floor").c_str(), [read](benchmark::State &state) {
        readMap(state, read + "/from_chars_map_floor",
            [](const MapPool &pool, std::size_t i) { return fromCharsMap(pool.latin1[i]); });
    })->Unit(benchmark::kMillisecond);
    rylbench::addRatio(read + "/library", read + "/from_chars_map_floor", rylbench::Target::AtMostTimes, 2.5);
    rylbench::addPerItem(read + "/library", PAIRS, "pair");
    rylbench::addPerItem(read + "/from_chars_map_floor", PAIRS, "pair");
    return true;
}();

} // namespace
