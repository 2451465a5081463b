// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils_generate_latency: how well `rylutils generate` keeps its schedule on a pseudo-terminal.
//
//   rylutils_generate_latency [--gap MS] [--telegrams N] [--runs R] [--payload BYTES] [--tool PATH]
//   rylutils_generate_latency --fill 1 [--telegrams N] [--runs R]
//
// Each run opens a pseudo-terminal pair and runs `rylutils generate DEVICE --gap MS --count N
// --length BYTES --json` on its device end (default: 3000 telegrams 1 ms apart, 8-byte
// payloads) while this program reads the master end. Per run:
// - the tool's lateness, from its summary: how long after its due time the line had taken each
//   telegram (median, 99th percentile, maximum);
// - the far end's gaps: the longest time between two reads beyond the scheduled gap, and the
//   throughput from the first byte to the last.
// With --fill 1 the telegrams are the longest (255-byte payloads, 261 bytes and more on the line)
// and the gap is what a 3 Mbaud line (300 KB/s, 8N1) takes to carry one: the generator must fill
// the line without a pause that it did not choose.
// Prints each run, then the median of the runs with their spread (min-max).
#include "latency_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using rylbench::quantile;

struct Options
{
    double gapMs = 1;
    int telegrams = 3000;
    int runs = 5;
    int payload = 8;
    std::string tool = RYLUTILS_TOOL;
    bool fill = false;
};

struct Run
{
    double median = 0; // the tool's lateness, microseconds
    double p99 = 0;
    double maximum = 0;
    double longestExtraGap = 0; // far end: the longest pause beyond the scheduled gap, microseconds
    double throughput = 0; // far end: bytes per second
};

qint64 monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool runOnce(const Options &options, Run &run)
{
    rylbench::PtyPair pty;
    if (!pty.open()) {
        std::perror("openpty");
        return false;
    }
    QProcess generate;
    generate.start(QString::fromStdString(options.tool),
        {QStringLiteral("generate"), QString::fromStdString(pty.name), QStringLiteral("--gap"),
            QString::number(options.gapMs, 'f', 6), QStringLiteral("--count"), QString::number(options.telegrams),
            QStringLiteral("--length"), QString::number(options.payload), QStringLiteral("--json")});
    if (!generate.waitForStarted(10000)) {
        std::fprintf(stderr, "cannot start %s\n", options.tool.c_str());
        return false;
    }
    const qint64 gapNs = qint64(options.gapMs * 1e6);
    qint64 received = 0;
    qint64 first = 0;
    qint64 last = 0;
    qint64 longestPause = 0;
    char buffer[65536];
    const qint64 giveUp = monotonicNs() + qint64(options.telegrams) * gapNs + 30000000000LL;
    // The generator ends after its last telegram; its summary is the sign.
    while (monotonicNs() < giveUp) {
        pollfd readable {pty.master, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) {
            if (generate.waitForFinished(0)) // no event loop here: this is what sees the end
                break;
            continue;
        }
        const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        const qint64 now = monotonicNs();
        if (received == 0)
            first = now;
        else
            longestPause = std::max(longestPause, now - last);
        last = now;
        received += n;
    }
    generate.waitForFinished(30000);
    if (generate.exitCode() != 0 || received == 0) {
        std::fprintf(stderr, "generate failed: exit status %d: %s\n", generate.exitCode(),
            generate.readAllStandardError().constData());
        return false;
    }
    const QJsonObject summary = QJsonDocument::fromJson(generate.readAllStandardOutput()).object();
    if (summary.value(QLatin1String("bytes")).toInteger() != received) {
        std::fprintf(stderr, "generate wrote %lld bytes, %lld arrived\n",
            static_cast<long long>(summary.value(QLatin1String("bytes")).toInteger()),
            static_cast<long long>(received));
        return false;
    }
    run.median = double(summary.value(QLatin1String("latenessMedianNs")).toInteger()) / 1000.0;
    run.p99 = double(summary.value(QLatin1String("latenessP99Ns")).toInteger()) / 1000.0;
    run.maximum = double(summary.value(QLatin1String("latenessMaxNs")).toInteger()) / 1000.0;
    run.longestExtraGap = double(std::max<qint64>(0, longestPause - gapNs)) / 1000.0;
    run.throughput = last > first ? double(received) * 1e9 / double(last - first) : 0;
    return true;
}

void printSpread(const char *what, std::vector<double> values, const char *unit)
{
    std::printf("  %-30s median %10.1f %s  (min-max %.1f-%.1f)\n", what, quantile(values, 0.5), unit,
        quantile(values, 0.0), quantile(values, 1.0));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!rylbench::readOptions(argc, argv,
            {{"--gap", &options.gapMs}, {"--telegrams", &options.telegrams}, {"--runs", &options.runs},
                {"--payload", &options.payload}, {"--tool", &options.tool}, {"--fill", &options.fill}})
        || options.gapMs < 0 || options.telegrams < 2 || options.runs < 1 || options.payload < 0
        || options.payload > 255)
        return rylbench::usage("rylutils_generate_latency [--gap MS] [--telegrams N] [--runs R] [--payload BYTES] "
                               "[--tool PATH]\n       rylutils_generate_latency --fill 1 [--telegrams N] [--runs R]");
    if (options.fill) {
        // 255 random payload bytes, of which about 5 in 256 are masked into pairs: some 267 bytes
        // on the line, 10 bits each at 3 Mbaud.
        options.payload = 255;
        options.gapMs = 267.0 * 10.0 / 3000.0;
    }
    std::printf("generate: %d telegrams, payload %d bytes, gap %.3f ms, %d runs\n", options.telegrams,
        options.payload, options.gapMs, options.runs);
    std::vector<double> medians, p99s, maxima, gaps, throughputs;
    for (int i = 0; i < options.runs; ++i) {
        Run run;
        if (!runOnce(options, run))
            return 1;
        std::printf("run %d: lateness median %.1f us, 99th percentile %.1f us, maximum %.1f us; far end: longest "
                    "pause beyond the gap %.1f us, %.0f bytes/s\n",
            i + 1, run.median, run.p99, run.maximum, run.longestExtraGap, run.throughput);
        medians.push_back(run.median);
        p99s.push_back(run.p99);
        maxima.push_back(run.maximum);
        gaps.push_back(run.longestExtraGap);
        throughputs.push_back(run.throughput / 1000.0);
    }
    printSpread("lateness, median", medians, "us");
    printSpread("lateness, 99th percentile", p99s, "us");
    printSpread("lateness, maximum", maxima, "us");
    printSpread("far end, longest extra pause", gaps, "us");
    printSpread("far end, throughput", throughputs, "KB/s");
    return 0;
}
