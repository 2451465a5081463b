// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The benchmark program: Google Benchmark's runner with a Qt application object (the promise
// benchmarks need an event loop), an allocation counter, and a reporter that prints, after the
// usual table, each library figure as a ratio of its floor or peer measured in the same run.
#include "alloc_counter.h"
#include "bench_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace rylbench {

namespace {

// The two names must equal the run names under which the reporter files its figures. A pair with
// either side absent from the run is left out of the table.
struct Ratio
{
    std::string subject;
    std::string reference;
    Target target;
    // Always a factor of at least one side over the other: with AtMostTimes and 1.5, a reference
    // of 100 ns allows a subject of up to 150 ns.
    double limit;
    std::string note;
};

struct PerItem
{
    std::string subject;
    double items;
    std::string unit;
};

// A function-local static, because entries are added by static initialisers in other source files,
// which may run before a namespace-scope vector here would be constructed.
std::vector<Ratio> &ratios()
{
    static std::vector<Ratio> list;
    return list;
}

std::vector<PerItem> &perItems()
{
    static std::vector<PerItem> list;
    return list;
}

struct Figures
{
    std::vector<double> cpuNs; // one per repetition
    double medianNs = -1; // from the "median" aggregate when there are repetitions
    double allocsPerIteration = -1; // the "allocs" counter: allocations of one call
    bool failed = false;
};

// Takes a copy because sorting reorders it. An even count averages the middle two, so {4, 1, 3, 2}
// gives 2.5; an empty list gives -1, the same "not measured" mark as in Figures.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string formatNs(double ns)
{
    char text[32];
    // The unit changes at 10 us, not 1 us: 9500 prints as "9500.0 ns" and 12345 as "12.3 us".
    if (ns >= 1e6)
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    else if (ns >= 1e4)
        std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f ns", ns);
    return text;
}

// Console output as usual, plus the median CPU time of every benchmark for the tables.
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    RatioReporter()
        : benchmark::ConsoleReporter(OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // The run name carries no aggregate suffix, so repetitions and their median land in
            // one entry. The entry is created before the error test, which lets the tables tell a
            // failed benchmark from one filtered out.
            Figures &figures = m_figures[run.run_name.str()];
            if (run.error_occurred) {
                figures.failed = true;
                m_anyFailed = true;
                continue;
            }
            // The adjusted time is scaled to the benchmark's display unit; dividing by the
            // multiplier returns to seconds. For 2.5 us: 2.5 / 1e6 * 1e9 = 2500 ns.
            const double ns = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            const auto allocs = run.counters.find("allocs");
            if (run.run_type == Run::RT_Aggregate) {
                // Other aggregates, such as the mean or standard deviation, must not reach
                // medianNs or the allocation figure below.
                if (run.aggregate_name != "median")
                    continue;
                figures.medianNs = ns;
            } else {
                figures.cpuNs.push_back(ns);
            }
            // Overwrites, so the last reported run that carries the counter decides.
            if (allocs != run.counters.end())
                figures.allocsPerIteration = allocs->second.value;
        }
    }

    void Finalize() override
    {
        benchmark::ConsoleReporter::Finalize();
        printRatios();
        printPerItem();
    }

    /** True when a benchmark failed its result check. */
    [[nodiscard]] bool anyFailed() const { return m_anyFailed; }

private:
    const Figures *find(const std::string &name) const
    {
        const auto it = m_figures.find(name);
        return it == m_figures.end() ? nullptr : &it->second;
    }

    double medianOf(const Figures &figures) const
    {
        // The library's own median wins; without one it is computed from the single repetitions.
        return figures.medianNs >= 0 ? figures.medianNs : median(figures.cpuNs);
    }

    void printRatios() const
    {
        bool header = false;
        int met = 0;
        int missed = 0;
        for (const Ratio &ratio : ratios()) {
            const Figures *subject = find(ratio.subject);
            const Figures *reference = find(ratio.reference);
            if (!subject || !reference)
                continue; // filtered out of this run
            if (!header) {
                std::printf("\nRatios (median CPU time, same run):\n");
                std::printf("| subject | reference | subject time | reference time | ratio | target | met |\n");
                std::printf("|---|---|---|---|---|---|---|\n");
                header = true;
            }
            if (subject->failed || reference->failed) {
                std::printf("| %s | %s | | | | | failed |\n", ratio.subject.c_str(), ratio.reference.c_str());
                // A failed check counts as a missed target, since there is no valid time to
                // compare.
                ++missed;
                continue;
            }
            const double s = medianOf(*subject);
            const double r = medianOf(*reference);
            char ratioText[48];
            char targetText[48];
            bool ok = false;
            if (ratio.target == Target::AtMostTimes) {
                std::snprintf(ratioText, sizeof ratioText, "%.3gx", s / r);
                std::snprintf(targetText, sizeof targetText, "<= %gx", ratio.limit);
                // Compares by multiplying, so a zero time causes no division here. With a limit of
                // 1.5, s = 140 and r = 100 pass as 140 <= 150, shown as "1.4x".
                ok = s <= ratio.limit * r;
            } else {
                std::snprintf(ratioText, sizeof ratioText, "%.3gx faster", r / s);
                std::snprintf(targetText, sizeof targetText, ">= %gx faster", ratio.limit);
                // The faster subject has the smaller time, so the sides swap: s = 20, r = 100 and
                // a limit of 4 pass as 100 >= 80, shown as "5x faster".
                ok = r >= ratio.limit * s;
            }
            (ok ? met : missed)++;
            std::printf("| %s | %s | %s | %s | %s | %s%s%s | %s |\n", ratio.subject.c_str(), ratio.reference.c_str(),
                formatNs(s).c_str(), formatNs(r).c_str(), ratioText, targetText, ratio.note.empty() ? "" : ": ",
                ratio.note.c_str(), ok ? "yes" : "NO");
        }
        if (header)
            std::printf("\n%d met, %d missed\n", met, missed);
    }

    void printPerItem() const
    {
        bool header = false;
        for (const PerItem &item : perItems()) {
            const Figures *figures = find(item.subject);
            if (!figures || figures->failed)
                continue;
            if (!header) {
                std::printf("\nPer item (median CPU time):\n");
                std::printf("| benchmark | time per item | allocations per call | allocations per item |\n");
                std::printf("|---|---|---|---|\n");
                header = true;
            }
            // Items are those handled in one iteration: a median of 960 ns over 64 vertices gives
            // 15.00 ns per vertex.
            const double ns = medianOf(*figures) / item.items;
            char perCall[32] = "n/a";
            char perItem[32] = "n/a";
            // A negative value means the benchmark set no "allocs" counter; both columns then keep
            // "n/a".
            if (figures->allocsPerIteration >= 0) {
                std::snprintf(perCall, sizeof perCall, "%.0f", figures->allocsPerIteration);
                std::snprintf(perItem, sizeof perItem, "%.3g", figures->allocsPerIteration / item.items);
            }
            std::printf(
                "| %s | %.2f ns per %s | %s | %s |\n", item.subject.c_str(), ns, item.unit.c_str(), perCall, perItem);
        }
    }

    std::map<std::string, Figures> m_figures;
    bool m_anyFailed = false;
};

} // namespace

std::size_t poolSize(std::size_t bytesEach, std::size_t minimum)
{
    // Divides rounding up, so the pool reaches the byte minimum; the inner max keeps a zero entry
    // size from dividing by zero.
    std::size_t wanted
        = std::max<std::size_t>(minimum, (MINIMUM_POOL_BYTES + bytesEach - 1) / std::max<std::size_t>(bytesEach, 1));
    // Rounds up to a power of two, because callers step through the pool with "& (count - 1)". If
    // 100 entries are wanted, the size is 128 and the mask 127.
    std::size_t size = 1;
    while (size < wanted)
        size *= 2;
    return size;
}

const SfmStream &sfmStream(qsizetype payloadSize)
{
    static std::map<qsizetype, SfmStream> streams;
    // Creates an empty stream on first use. References into a std::map survive later insertions,
    // so streams already handed out stay valid.
    SfmStream &stream = streams[payloadSize];
    // A filled stream has at least 64 telegrams, so an empty list can only mean it has not been
    // built yet.
    if (!stream.telegrams.isEmpty())
        return stream;
    // Seeded from the payload size, so the data does not depend on which benchmarks ran earlier.
    std::mt19937_64 random(SEED + static_cast<unsigned>(payloadSize));
    const std::size_t count = poolSize(static_cast<std::size_t>(payloadSize) + 6, 64);
    for (std::size_t i = 0; i < count; ++i) {
        RylUtils::SfmMessage message;
        message.setId(static_cast<unsigned int>(random() % 0x8000));
        // Left uninitialised because the loop below writes every byte.
        QByteArray payload(payloadSize, Qt::Uninitialized);
        for (char &byte : payload)
            byte = static_cast<char>(random());
        message.setPayload(payload);
        stream.telegrams.append(RylUtils::byteStreamFromSfmMessage(message));
        stream.bytes += stream.telegrams.back();
        stream.idSum += message.id();
    }
    return stream;
}

void addRatio(std::string subject, std::string reference, Target target, double limit, std::string note)
{
    ratios().push_back({std::move(subject), std::move(reference), target, limit, std::move(note)});
}

bool checkOnce(benchmark::State &state, const std::string &name, const std::function<bool()> &check, const char *what)
{
    // The runner may call a benchmark function several times while it settles the iteration count
    // or repeats; keeping the outcome by name runs the check just once. Names must therefore be
    // unique per check.
    static std::map<std::string, bool> outcomes;
    auto it = outcomes.find(name);
    if (it == outcomes.end())
        it = outcomes.emplace(name, check()).first;
    // Repeated on every call, as each one brings a new state. The caller must return on false
    // without entering its timing loop.
    if (!it->second)
        state.SkipWithError(what);
    return it->second;
}

void addPerItem(std::string subject, double items, std::string unit)
{
    perItems().push_back({std::move(subject), items, std::move(unit)});
}

} // namespace rylbench

int main(int argc, char *argv[])
{
    // Removes the flags it recognises from argv, so whatever remains besides the program name is
    // an error and ends the program before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Has to exist before the benchmarks start and outlive them, for those that need an event
    // loop.
    QCoreApplication app(argc, argv);
    rylbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Only failed benchmarks change the exit code; a missed ratio target shows in the table alone.
    return reporter.anyFailed() ? 1 : 0;
}
