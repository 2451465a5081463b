// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils_monitor_latency: how long `rylutils monitor` takes from a telegram written to a
// pseudo-terminal to its line on standard output.
//
//   rylutils_monitor_latency [--telegrams N] [--runs R] [--payload BYTES] [--tool PATH]
//
// Each run opens a pseudo-terminal pair, starts the monitor on its device end with standard
// output on a pipe, and then, N times, writes one SFM telegram to the master end and waits for
// the monitor's line on the pipe: the time from just before the write to the arrival of the
// line's newline is one sample. The next telegram is written only after the line has arrived.
// Prints, per run, the median, minimum, 99th percentile and maximum, and at the end the median
// of the run medians with their spread (min-max).
#include "latency_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using rylbench::Clock;
using rylbench::quantile;

struct Options
{
    int telegrams = 2000;
    int runs = 5;
    int payload = 8;
    std::string tool = RYLUTILS_TOOL;
};

struct Result
{
    double median = 0;
    double minimum = 0;
    double p99 = 0;
    double maximum = 0;
};

bool measure(const Options &options, const QByteArray &telegram, Result &result)
{
    rylbench::PtyPair pty;
    if (!pty.open()) {
        std::perror("openpty");
        return false;
    }
    rylbench::ToolProcess monitor;
    if (!monitor.start(options.tool, {"monitor", pty.name}, true))
        return false;

    bool ok = true;
    std::string errText;
    std::string outText;
    if (!rylbench::readUntil(monitor.err, errText, "reading", 10000)) {
        std::fprintf(stderr, "monitor did not start: %s\n", errText.c_str());
        ok = false;
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(options.telegrams));
    for (int i = 0; ok && i < options.telegrams; ++i) {
        const auto start = Clock::now();
        if (!rylbench::writeAll(pty.master, telegram.constData(), static_cast<size_t>(telegram.size()))
            || !rylbench::readUntil(monitor.out, outText, "\n", 10000)) {
            std::fprintf(stderr, "no line for telegram %d\n", i);
            ok = false;
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (outText.find("telegram   id=0x123") == std::string::npos) {
            std::fprintf(stderr, "unexpected line: %s", outText.c_str());
            ok = false;
        }
        outText.erase(0, outText.find('\n') + 1);
    }
    monitor.stop();
    if (!ok || samples.empty())
        return false;
    result.median = quantile(samples, 0.5);
    result.minimum = quantile(samples, 0.0);
    result.p99 = quantile(samples, 0.99);
    result.maximum = quantile(samples, 1.0);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!rylbench::readOptions(argc, argv,
            {{"--telegrams", &options.telegrams}, {"--runs", &options.runs}, {"--payload", &options.payload},
                {"--tool", &options.tool}})
        || options.telegrams < 1 || options.runs < 1 || options.payload < 0 || options.payload > 255)
        return rylbench::usage("rylutils_monitor_latency [--telegrams N] [--runs R] [--payload BYTES] [--tool PATH]");

    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray(options.payload, 'p'));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);

    std::printf("monitor latency, write to a pseudo-terminal -> line on standard output; %d telegrams of %lld "
                "bytes per run\n",
        options.telegrams, static_cast<long long>(telegram.size()));
    std::vector<double> medians;
    for (int run = 1; run <= options.runs; ++run) {
        Result result;
        if (!measure(options, telegram, result))
            return 1;
        medians.push_back(result.median);
        std::printf("run %d: median %.1f us, min %.1f us, p99 %.1f us, max %.1f us\n", run, result.median,
            result.minimum, result.p99, result.maximum);
    }
    std::printf("median of %d runs: %.1f us (run medians %.1f-%.1f us)\n", options.runs, quantile(medians, 0.5),
        quantile(medians, 0.0), quantile(medians, 1.0));
    return 0;
}
