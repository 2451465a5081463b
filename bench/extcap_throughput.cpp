// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils_extcap_throughput: whether a capture of a fast line through rylutils-extcap into tshark
// loses anything.
//
//   rylutils_extcap_throughput [--runs R] [--seconds S] [--rate BYTES_PER_S] [--tshark PATH]
//                              [--extcap PATH]
//
// Each run makes a HOME of its own whose Wireshark extcap folder links rylutils-extcap, opens a
// pseudo-terminal pair and starts `tshark -i rylutils-serial -o extcap.rylutils_serial.device:PTY
// -a duration:S+3 -w FILE` on its device end. Once the extcap holds the line (its lock file is
// there), it writes RATE bytes per second of SFM telegrams with noise between to the master for S
// seconds, in 1 ms steps, ending with a whole telegram, and waits for tshark's end. The packets of FILE, joined, must be the
// bytes written; every byte missing or different counts as lost. The extcap's CPU time over the
// run is read from /proc. Prints each run, then the median of the run figures with their spread.
#include "latency_support.h"

#include <RylUtilsCore/pcapng.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rylbench::Clock;

struct Options
{
    int runs = 3;
    double seconds = 5;
    long rate = 300000; // bytes per second: a 3 Mbaud 8N1 line
    std::string tshark = "/usr/bin/tshark";
    std::string extcap = RYLUTILS_EXTCAP;
};

struct Run
{
    double rate = 0; // bytes per second written
    long long captured = 0; // bytes in the capture file's packets
    long long lost = 0; // bytes missing or different
    long long packets = 0;
    double cpuPercent = 0; // the extcap's
};

// The process id of the running rylutils-extcap, or -1.
pid_t findExtcap()
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (dirent *entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string arguments((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
        if (name == "rylutils-extcap" && arguments.find(std::string("--capture") + '\0') != std::string::npos)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

bool measure(const Options &options, Run &run)
{
    char home[] = "/tmp/rylutils-extcap-bench-XXXXXX";
    if (!::mkdtemp(home)) {
        std::perror("mkdtemp");
        return false;
    }
    const std::string extcaps = std::string(home) + "/.config/wireshark/extcap";
    for (const std::string &dir : {std::string(home) + "/.config", std::string(home) + "/.config/wireshark", extcaps})
        ::mkdir(dir.c_str(), 0700);
    if (::symlink(options.extcap.c_str(), (extcaps + "/rylutils-extcap").c_str()) != 0) {
        std::perror("symlink");
        return false;
    }
    ::setenv("HOME", home, 1);
    rylbench::PtyPair line;
    if (!line.open()) {
        std::perror("openpty");
        return false;
    }
    const std::string file = std::string(home) + "/capture.pcapng";
    rylbench::ToolProcess tshark;
    const std::string duration = "duration:" + std::to_string(static_cast<int>(options.seconds + 3.5));
    if (!tshark.start(options.tshark,
            {"-i", "rylutils-serial", "-o", "extcap.rylutils_serial.device:" + line.name, "-a", duration, "-w", file,
                "-q"},
            false)) {
        return false;
    }
    std::string device = line.name.substr(5); // below /dev/, as the line's lock file names it
    std::replace(device.begin(), device.end(), '/', '_');
    const std::string lock = "/var/lock/LCK.." + device;
    struct stat status
    {
    };
    const auto waitStart = Clock::now();
    while (::stat(lock.c_str(), &status) != 0) {
        if (Clock::now() - waitStart > std::chrono::seconds(20)) {
            std::fputs("the extcap did not open the line\n", stderr);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const pid_t extcap = findExtcap();
    const double cpuBefore = extcap > 0 ? rylbench::cpuSeconds(extcap) : 0;

    // Up to the end of its last whole telegram: an unfinished frame stays in the extcap until the
    // line brings its end, which a stopped capture can no longer take.
    QByteArray stream = rylbench::telegramStream(static_cast<size_t>(static_cast<double>(options.rate) * options.seconds));
    stream.truncate(stream.lastIndexOf('\x03') + 1);
    const auto total = static_cast<size_t>(stream.size());
    ::fcntl(line.master, F_SETFL, ::fcntl(line.master, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    const auto start = Clock::now();
    char drain[65536];
    while (written < total) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = std::min(total, static_cast<size_t>(elapsed * static_cast<double>(options.rate)));
        if (due > written) {
            const ssize_t n = ::write(line.master, stream.constData() + written, due - written);
            if (n > 0)
                written += static_cast<size_t>(n);
        }
        while (::read(line.master, drain, sizeof drain) > 0) {
        } // nothing comes back, but a terminal could echo
        struct pollfd poller {line.master, POLLIN, 0};
        ::poll(&poller, 1, 1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.rate = static_cast<double>(written) / seconds;
    const double cpuAfter = extcap > 0 ? rylbench::cpuSeconds(extcap) : 0;
    run.cpuPercent = (cpuAfter - cpuBefore) / seconds * 100;
    int exitStatus = 0;
    ::waitpid(tshark.pid, &exitStatus, 0);
    tshark.pid = -1;
    tshark.stop();

    QFile capture(QString::fromStdString(file));
    if (!capture.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no capture file %s\n", file.c_str());
        return false;
    }
    RylUtils::PcapngReader reader(&capture);
    RylUtils::PcapngPacket packet;
    QByteArray got;
    while (reader.readPacket(packet)) {
        got += packet.data;
        ++run.packets;
    }
    if (reader.hasError())
        std::fprintf(stderr, "the capture is damaged: %s\n", qPrintable(reader.errorString()));
    run.captured = got.size();
    run.lost = rylbench::lostBytes(stream, got, total);
    std::remove(file.c_str());
    std::remove((extcaps + "/rylutils-extcap").c_str());
    for (const std::string &dir : {extcaps, std::string(home) + "/.config/wireshark", std::string(home) + "/.config",
             std::string(home)})
        ::rmdir(dir.c_str());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    if (!rylbench::readOptions(argc, argv,
            {{"--runs", &options.runs}, {"--seconds", &options.seconds}, {"--rate", &options.rate},
                {"--tshark", &options.tshark}, {"--extcap", &options.extcap}})
        || options.runs < 1 || options.seconds <= 0 || options.rate < 1)
        return rylbench::usage(
            "rylutils_extcap_throughput [--runs R] [--seconds S] [--rate BYTES_PER_S] [--tshark PATH] "
            "[--extcap PATH]");
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("extcap throughput: %ld bytes/s for %g s on a pseudo-terminal, through rylutils-extcap into tshark -w\n",
        options.rate, options.seconds);
    std::vector<Run> runs;
    for (int i = 1; i <= options.runs; ++i) {
        Run run;
        if (!measure(options, run))
            return 1;
        runs.push_back(run);
        std::printf("run %d: %.0f bytes/s written, %lld bytes in %lld packets captured, %lld lost or changed, "
                    "extcap CPU %.1f %%\n",
            i, run.rate, run.captured, run.packets, run.lost, run.cpuPercent);
    }
    rylbench::printMedianOf("written", runs, &Run::rate, "bytes/s");
    rylbench::printMedianOf("lost or changed", runs, &Run::lost, "bytes");
    rylbench::printMedianOf("extcap CPU", runs, &Run::cpuPercent, "%");
    long long lost = 0;
    for (const Run &run : runs)
        lost += run.lost;
    return lost == 0 ? 0 : 1;
}
