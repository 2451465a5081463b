// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils_tap_latency: what `rylutils tap` adds to the bytes between two pseudo-terminals, and
// whether it keeps up with a fast line both ways.
//
//   rylutils_tap_latency [--samples N] [--runs R] [--seconds S] [--rate BYTES_PER_S] [--top 1]
//                        [--tool PATH]
//
// Each run opens two pseudo-terminal pairs (host and device), starts `rylutils tap` on their
// device ends (lines printed, standard output on /dev/null), and then:
// - latency: N times, alternately from the host and from the device, writes one byte to one
//   master and waits for it at the other; one sample is the time from just before the write to
//   the return of the read. The floor is the same path without the tap: the program itself
//   passes the byte from one pair to the other (master -> device end -> device end -> master).
// - throughput: for S seconds, writes RATE bytes per second each way at once (in 1 ms steps; a
//   stream of SFM telegrams with noise between), reads both masters, and counts and compares
//   every byte. The tap's CPU time over the run is read from /proc.
// With --top 1 the tap is `rylutils top A B` instead, its full-screen table on a third
// pseudo-terminal (120x40) that this program reads and throws away, as a terminal would show it.
// Prints each run, then the median of the run figures with their spread (min-max).
#include "latency_support.h"

#include <QtCore/QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using rylbench::Clock;
using rylbench::PtyPair;
using rylbench::quantile;
using rylbench::waitFor;

struct Options
{
    int samples = 5000;
    int runs = 5;
    double seconds = 5;
    long rate = 300000; // bytes per second each way: a 3 Mbaud 8N1 line
    bool top = false; // the tap is rylutils top A B, on a terminal of its own
    std::string tool = RYLUTILS_TOOL;
};

// One byte from @p from to @p to; the microseconds it took, or -1.
double oneByte(int from, int to, char byte)
{
    const auto start = Clock::now();
    if (::write(from, &byte, 1) != 1)
        return -1;
    char got = 0;
    for (;;) {
        if (!waitFor(to, POLLIN, 5000))
            return -1;
        if (::read(to, &got, 1) == 1)
            break;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return got == byte ? us : -1;
}

// The floor: the byte crosses both pairs with this program passing it on.
double oneByteFloor(const PtyPair &a, const PtyPair &b, char byte)
{
    const auto start = Clock::now();
    char got = 0;
    if (::write(a.master, &byte, 1) != 1 || !waitFor(a.slave, POLLIN, 5000) || ::read(a.slave, &got, 1) != 1
        || ::write(b.slave, &got, 1) != 1 || !waitFor(b.master, POLLIN, 5000) || ::read(b.master, &got, 1) != 1)
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

/**
 * The screen of top, a terminal that nobody looks at: what top draws on it is read and thrown
 * away by a thread of its own, from the start of top to its end.
 */
class Screen
{
public:
    Screen() = default;
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;
    ~Screen() { stop(); }

    bool open()
    {
        if (!m_pty.open())
            return false;
        struct winsize size
        {
        };
        size.ws_row = 40;
        size.ws_col = 120;
        return ::ioctl(m_pty.master, TIOCSWINSZ, &size) == 0;
    }
    [[nodiscard]] int terminal() const { return m_pty.slave; }

    /** Waits until the screen shows @p text, then reads on in the thread. */
    bool waitFor(const char *text)
    {
        std::string screen;
        if (!rylbench::readUntil(m_pty.master, screen, text, 10000))
            return false;
        m_reader = std::thread([this] {
            char buffer[65536];
            while (!m_stop) {
                if (rylbench::waitFor(m_pty.master, POLLIN, 50) && ::read(m_pty.master, buffer, sizeof buffer) <= 0)
                    break;
            }
        });
        return true;
    }

    void stop()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
    }

private:
    PtyPair m_pty;
    std::thread m_reader;
    std::atomic<bool> m_stop {false};
};

// The tap on the device ends of @p host and @p device, ready once it says so: rylutils tap, or
// with --top rylutils top on @p screen.
bool startTap(
    rylbench::ToolProcess &tap, const Options &options, const PtyPair &host, const PtyPair &device, Screen &screen)
{
    if (options.top)
        return screen.open() && tap.start(options.tool, {"top", host.name, device.name}, false, screen.terminal())
            && screen.waitFor("tapping ");
    std::string text;
    return tap.start(options.tool, {"tap", host.name, device.name}, false)
        && rylbench::readUntil(tap.err, text, "Ctrl-C stops", 10000);
}

struct Run
{
    double median = 0;
    double p99 = 0;
    double maximum = 0;
    double floorMedian = 0;
    double floorP99 = 0;
    double rateHostToDevice = 0; // bytes per second received
    double rateDeviceToHost = 0;
    long long lost = 0; // bytes missing or different, both ways
    double cpuPercent = 0;
};

bool measure(const Options &options, Run &run)
{
    PtyPair host;
    PtyPair device;
    PtyPair floorA;
    PtyPair floorB;
    if (!host.open() || !device.open() || !floorA.open() || !floorB.open()) {
        std::perror("openpty");
        return false;
    }
    Screen screen; // before the tap: its screen is read until the tap has ended
    rylbench::ToolProcess tap;
    if (!startTap(tap, options, host, device, screen)) {
        std::fputs("the tap did not start\n", stderr);
        return false;
    }
    std::vector<double> samples;
    std::vector<double> floor;
    for (int i = 0; i < options.samples; ++i) {
        const char byte = static_cast<char>(i);
        const double us
            = i % 2 == 0 ? oneByte(host.master, device.master, byte) : oneByte(device.master, host.master, byte);
        const double floorUs = i % 2 == 0 ? oneByteFloor(floorA, floorB, byte) : oneByteFloor(floorB, floorA, byte);
        if (us < 0 || floorUs < 0) {
            std::fprintf(stderr, "byte %d did not arrive\n", i);
            return false;
        }
        samples.push_back(us);
        floor.push_back(floorUs);
    }
    run.median = quantile(samples, 0.5);
    run.p99 = quantile(samples, 0.99);
    run.maximum = quantile(samples, 1.0);
    run.floorMedian = quantile(floor, 0.5);
    run.floorP99 = quantile(floor, 0.99);

    // Throughput: both ways at once, paced.
    const auto total = static_cast<size_t>(static_cast<double>(options.rate) * options.seconds);
    const QByteArray fromHost = rylbench::telegramStream(total);
    QByteArray fromDevice = rylbench::telegramStream(total + 3).mid(3);
    for (int fd : {host.master, device.master})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t written[2] = {0, 0};
    QByteArray received[2]; // [0] at the device, [1] at the host
    const double cpuBefore = rylbench::cpuSeconds(tap.pid);
    const auto start = Clock::now();
    auto lastArrival = start;
    const auto deadline = start + std::chrono::duration<double>(options.seconds + 5);
    while (static_cast<size_t>(received[0].size()) < total || static_cast<size_t>(received[1].size()) < total) {
        const auto now = Clock::now();
        if (now > deadline)
            break;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const auto due = std::min(total, static_cast<size_t>(elapsed * static_cast<double>(options.rate)));
        const int fds[2] = {host.master, device.master};
        const QByteArray *data[2] = {&fromHost, &fromDevice};
        for (int side = 0; side < 2; ++side) {
            if (written[side] < due) {
                const ssize_t n = ::write(fds[side], data[side]->constData() + written[side], due - written[side]);
                if (n > 0)
                    written[side] += static_cast<size_t>(n);
            }
        }
        char buffer[65536];
        for (int side = 0; side < 2; ++side) {
            const ssize_t n = ::read(fds[1 - side], buffer, sizeof buffer);
            if (n > 0) {
                received[side].append(buffer, n);
                lastArrival = Clock::now();
            }
        }
        struct pollfd pollers[2] = {{host.master, POLLIN, 0}, {device.master, POLLIN, 0}};
        ::poll(pollers, 2, 1);
    }
    const double seconds = std::chrono::duration<double>(lastArrival - start).count();
    run.cpuPercent = (rylbench::cpuSeconds(tap.pid) - cpuBefore) / seconds * 100;
    run.rateHostToDevice = static_cast<double>(received[0].size()) / seconds;
    run.rateDeviceToHost = static_cast<double>(received[1].size()) / seconds;
    run.lost = rylbench::lostBytes(fromHost, received[0], total) + rylbench::lostBytes(fromDevice, received[1], total);
    tap.stop();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!rylbench::readOptions(argc, argv,
            {{"--samples", &options.samples}, {"--runs", &options.runs}, {"--seconds", &options.seconds},
                {"--rate", &options.rate}, {"--top", &options.top}, {"--tool", &options.tool}})
        || options.samples < 1 || options.runs < 1 || options.seconds <= 0 || options.rate < 1)
        return rylbench::usage("rylutils_tap_latency [--samples N] [--runs R] [--seconds S] [--rate BYTES_PER_S] "
                               "[--top 1] [--tool PATH]");
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("tap latency: one byte host->device or device->host through the tap (%s), %d samples per run; "
                "then %ld bytes/s each way for %g s\n",
        options.top ? "rylutils top A B" : "rylutils tap A B", options.samples, options.rate, options.seconds);
    std::vector<Run> runs;
    for (int i = 1; i <= options.runs; ++i) {
        Run run;
        if (!measure(options, run))
            return 1;
        runs.push_back(run);
        std::printf("run %d: median %.1f us, p99 %.1f us, max %.1f us (floor without the tap: median %.1f us, "
                    "p99 %.1f us); %.0f and %.0f bytes/s arrived, %lld lost or changed, tap CPU %.1f %%\n",
            i, run.median, run.p99, run.maximum, run.floorMedian, run.floorP99, run.rateHostToDevice,
            run.rateDeviceToHost, run.lost, run.cpuPercent);
    }
    rylbench::printMedianOf("median latency", runs, &Run::median, "us");
    rylbench::printMedianOf("p99 latency", runs, &Run::p99, "us");
    rylbench::printMedianOf("floor median", runs, &Run::floorMedian, "us");
    rylbench::printMedianOf("floor p99", runs, &Run::floorP99, "us");
    rylbench::printMedianOf("host->device", runs, &Run::rateHostToDevice, "bytes/s");
    rylbench::printMedianOf("device->host", runs, &Run::rateDeviceToHost, "bytes/s");
    rylbench::printMedianOf("tap CPU", runs, &Run::cpuPercent, "%");
    long long lost = 0;
    for (const Run &run : runs)
        lost += run.lost;
    std::printf("bytes lost or changed over all runs: %lld\n", lost);
    return lost == 0 ? 0 : 1;
}
