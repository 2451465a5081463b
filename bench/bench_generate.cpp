// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils generate: the tool's TrafficGenerator making telegrams in memory, clean and with every
// fault kind mixed in, against the simulator's RandomCapture (the peer in this program) making
// the same number of bytes. Either must be far above what a 3 Mbaud line carries, 300 KB/s, so
// that on a line the generator only ever waits for its schedule.
#include "bench_support.h"

#include "engine/capture_generator.h"
#include "engine/traffic_generator.h"

#include <QtCore/QByteArray>

namespace {

using RylUtilsTools::FAULT_KIND_COUNT;
using RylUtilsTools::TrafficGenerator;
using RylUtilsTools::TrafficSettings;

constexpr qsizetype BYTES = 1 << 20;

void generate(benchmark::State &state, bool faults)
{
    TrafficSettings settings;
    settings.seed = rylbench::SEED;
    settings.lengthMode = TrafficSettings::Mode::Random;
    settings.minimumLength = 0;
    settings.maximumLength = 32;
    if (faults) {
        for (double &rate : settings.faultRates)
            rate = 0.02; // 20 % of the telegrams, 2 % of each kind
    }
    for (auto _ : state) {
        TrafficGenerator generator(settings);
        qsizetype bytes = 0;
        while (bytes < BYTES)
            bytes += generator.next().bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * BYTES);
}

void randomCapture(benchmark::State &state)
{
    QByteArray out;
    for (auto _ : state) {
        out.clear();
        RylUtilsTools::RandomCapture capture(rylbench::SEED);
        capture.appendTo(out, BYTES);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * BYTES);
}

const bool registered = [] {
    static_assert(FAULT_KIND_COUNT * 0.02 <= 1);
    benchmark::RegisterBenchmark("generate/random_capture", randomCapture)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("generate/clean", [](benchmark::State &state) { generate(state, false); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("generate/faults", [](benchmark::State &state) { generate(state, true); })
        ->Unit(benchmark::kMillisecond);
    rylbench::addRatio("generate/clean", "generate/random_capture", rylbench::Target::AtMostTimes, 2,
        "the generator's clean telegrams against the simulator's capture");
    rylbench::addRatio("generate/faults", "generate/clean", rylbench::Target::AtMostTimes, 3,
        "with 20 % faults against clean");
    return true;
}();

} // namespace
