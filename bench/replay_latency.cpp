// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils_replay_latency: how late `rylutils replay` puts each packet of a recording onto a
// pseudo-terminal.
//
//   rylutils_replay_latency [--rate N] [--telegrams N] [--runs R] [--payload BYTES] [--tool PATH]
//   rylutils_replay_latency --bare 1 [--rate N] [--telegrams N] [--runs R]
//
// Each run writes a recording of N SFM telegrams, 1/rate seconds apart (default 1000 per second,
// 3000 telegrams), opens a pseudo-terminal pair, and runs `rylutils replay FILE DEVICE --json`
// on its device end while this program reads the master end. Two figures per packet:
// - the tool's own lateness, from its JSON summary: how long after the packet's due time the
//   line had taken all of it (median, 99th percentile, maximum over the run);
// - the lateness seen at the far end: the arrival of the packet's last byte minus its recorded
//   offset from the first packet, less the smallest such difference of the run (the replay's
//   clock is its own, so the earliest packet is taken as on time: a lower bound, which includes
//   the reader's own wake-up).
// Prints each run, then the median of the runs' medians and 99th percentiles with their spread
// (min-max). With --bare 1 it measures the machine instead: the replay's way of waiting (sleep with
// clock_nanosleep(TIMER_ABSTIME) to 200 us before each deadline, then read the clock), in this
// process, with no line and no write: what is left is the scheduler's share of the lateness.
#include "latency_support.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using rylbench::quantile;

struct Options
{
    double rate = 1000;
    int telegrams = 3000;
    int runs = 5;
    int payload = 8;
    std::string tool = RYLUTILS_TOOL;
    bool bare = false;
};

struct Figures
{
    double median = 0; // microseconds
    double p99 = 0;
    double maximum = 0;
};

qint64 monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Figures figuresOf(const std::vector<double> &samples)
{
    return {quantile(samples, 0.5), quantile(samples, 0.99), quantile(samples, 1.0)};
}

bool runOnce(
    const Options &options, const QString &recording, const QByteArray &telegram, Figures &tool, Figures &farEnd)
{
    rylbench::PtyPair pty;
    if (!pty.open()) {
        std::perror("openpty");
        return false;
    }
    const int master = pty.master;
    QProcess replay;
    replay.start(QString::fromStdString(options.tool),
        {QStringLiteral("replay"), recording, QString::fromStdString(pty.name), QStringLiteral("--json")});
    if (!replay.waitForStarted(10000)) {
        std::fprintf(stderr, "cannot start %s\n", options.tool.c_str());
        return false;
    }
    const qint64 total = qint64(options.telegrams) * telegram.size();
    const double stepNs = 1e9 / options.rate;
    std::vector<double> late;
    late.reserve(size_t(options.telegrams));
    qint64 received = 0;
    char buffer[65536];
    const qint64 giveUp = monotonicNs() + qint64(double(options.telegrams) * stepNs) + 20000000000LL;
    while (received < total && monotonicNs() < giveUp) {
        pollfd readable {master, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        const qint64 now = monotonicNs();
        const qint64 before = received / telegram.size();
        received += n;
        // Every packet whose last byte came with this read.
        for (qint64 i = before; i < received / telegram.size(); ++i) {
            late.push_back(double(now - qint64(double(i) * stepNs)) / 1000.0);
        }
    }
    replay.waitForFinished(30000);
    if (received != total || replay.exitCode() != 0) {
        std::fprintf(stderr, "replay failed: %lld of %lld bytes, exit status %d: %s\n",
            static_cast<long long>(received), static_cast<long long>(total), replay.exitCode(),
            replay.readAllStandardError().constData());
        return false;
    }
    const QJsonObject summary = QJsonDocument::fromJson(replay.readAllStandardOutput()).object();
    tool.median = double(summary.value(QLatin1String("latenessMedianNs")).toInteger()) / 1000.0;
    tool.p99 = double(summary.value(QLatin1String("latenessP99Ns")).toInteger()) / 1000.0;
    tool.maximum = double(summary.value(QLatin1String("latenessMaxNs")).toInteger()) / 1000.0;
    const double earliest = *std::min_element(late.begin(), late.end());
    for (double &sample : late)
        sample -= earliest;
    farEnd = figuresOf(late);
    return true;
}

// The replay's wait alone (see --bare): lateness of each wake-up, in microseconds.
Figures bareRun(const Options &options)
{
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<double> late;
    late.reserve(size_t(options.telegrams));
    const qint64 start = monotonicNs() + 1000000;
    for (int i = 0; i < options.telegrams; ++i) {
        const qint64 deadline = start + qint64(double(i) * 1e9 / options.rate);
        const qint64 wake = deadline - 200000;
        timespec at {time_t(wake / 1000000000), long(wake % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        while (monotonicNs() < deadline) { }
        late.push_back(double(monotonicNs() - deadline) / 1000.0);
    }
    return figuresOf(late);
}

// One figure (a median, a 99th percentile, a maximum) of every run.
struct RunFigures
{
    std::vector<double> medians;
    std::vector<double> p99s;
    std::vector<double> maxima;

    void add(const Figures &figures)
    {
        medians.push_back(figures.median);
        p99s.push_back(figures.p99);
        maxima.push_back(figures.maximum);
    }

    // The spread of each over the runs, one line each: "@p what, median", "@p what, @p p99", ...
    void print(const std::string &what, const char *p99 = "99th percentile") const
    {
        printSpread(what + ", median", medians);
        printSpread(what + ", " + p99, p99s);
        printSpread(what + ", maximum", maxima);
    }

    static void printSpread(const std::string &what, const std::vector<double> &values)
    {
        std::printf("  %-32s median %8.1f us  (min-max %.1f-%.1f)\n", what.c_str(), quantile(values, 0.5),
            quantile(values, 0.0), quantile(values, 1.0));
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!rylbench::readOptions(argc, argv,
            {{"--rate", &options.rate}, {"--telegrams", &options.telegrams}, {"--runs", &options.runs},
                {"--payload", &options.payload}, {"--tool", &options.tool}, {"--bare", &options.bare}})
        || options.rate <= 0 || options.telegrams < 2 || options.runs < 1 || options.payload < 0
        || options.payload > 255)
        return rylbench::usage(
            "rylutils_replay_latency [--rate N] [--telegrams N] [--runs R] [--payload BYTES] [--tool PATH]\n"
            "       rylutils_replay_latency --bare 1 [--rate N] [--telegrams N] [--runs R]");

    if (options.bare) {
        std::printf("the replay's wait alone: %d deadlines at %g per second, %d runs\n", options.telegrams,
            options.rate, options.runs);
        RunFigures wait;
        for (int run = 0; run < options.runs; ++run) {
            const Figures figures = bareRun(options);
            std::printf("run %d: median %.1f us, p99 %.1f us, max %.1f us\n", run + 1, figures.median, figures.p99,
                figures.maximum);
            wait.add(figures);
        }
        std::printf("over %d runs:\n", options.runs);
        wait.print("wait lateness");
        return 0;
    }

    QTemporaryDir dir;
    const QString recording = dir.filePath(QStringLiteral("replay.pcapng"));
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray(options.payload, '\x5a'));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    {
        QFile file(recording);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        RylUtils::PcapngWriter writer(&file, QStringLiteral("rylutils_replay_latency"));
        if (writer.addInterface({QStringLiteral("bench"), QStringLiteral("115200 8N1"), 252}) < 0)
            return 2;
        RylUtils::PcapngPacket packet;
        packet.direction = RylUtils::PcapngPacket::Inbound;
        packet.timeKnown = true;
        for (int i = 0; i < options.telegrams; ++i) {
            packet.time = 1767225600000000000LL + qint64(double(i) * 1e9 / options.rate);
            if (!writer.writePacket(packet, telegram))
                return 2;
        }
        if (writer.hasError())
            return 2;
    }

    std::printf("rylutils replay: %d telegrams of %lld bytes at %g per second, %d runs\n", options.telegrams,
        static_cast<long long>(telegram.size()), options.rate, options.runs);
    RunFigures toolRuns;
    RunFigures farEndRuns;
    for (int run = 0; run < options.runs; ++run) {
        Figures tool;
        Figures farEnd;
        if (!runOnce(options, recording, telegram, tool, farEnd))
            return 1;
        std::printf("run %d: tool median %.1f us, p99 %.1f us, max %.1f us; far end median %.1f us, p99 %.1f us, "
                    "max %.1f us\n",
            run + 1, tool.median, tool.p99, tool.maximum, farEnd.median, farEnd.p99, farEnd.maximum);
        toolRuns.add(tool);
        farEndRuns.add(farEnd);
    }
    std::printf("over %d runs:\n", options.runs);
    toolRuns.print("tool lateness");
    farEndRuns.print("far end lateness", "99th pct");
    return 0;
}
