// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared pieces of the latency programs (monitor_latency, tap_latency, replay_latency), which
// time the tool as another process on pseudo-terminals: their options, the pairs, the child
// process, reads with a time limit and the percentiles of the samples.
#ifndef RYLUTILS_BENCH_LATENCY_SUPPORT_H
#define RYLUTILS_BENCH_LATENCY_SUPPORT_H

#include <QtCore/QByteArray>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace rylbench {

using Clock = std::chrono::steady_clock;

/** One option of a latency program, "--name VALUE", and the variable its value goes to. */
struct Option
{
    const char *name; ///< with the dashes
    std::variant<int *, long *, double *, bool *, std::string *> target;
};

/**
 * Reads the options in @p argv, each "--name VALUE" with a name of @p options, into their
 * targets: numbers as std::atoi(), std::atol() and std::atof() read them, a bool true for a
 * number other than 0. False on a name not in @p options or a name without a value.
 */
bool readOptions(int argc, char *argv[], std::initializer_list<Option> options);

/** Prints "usage: @p text" and a new line on standard error; returns 2, the exit status of bad usage. */
int usage(const char *text);

/** A pseudo-terminal pair in raw mode, both ends close-on-exec; closed with the object. */
struct PtyPair
{
    PtyPair() = default;
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;
    ~PtyPair();

    /** Opens the pair; false with errno set when it cannot. */
    bool open();

    int master = -1;
    int slave = -1;
    std::string name; ///< the path of the device end (slave), for the tool
};

/**
 * The tool as a child process: standard error on the pipe err, standard output on the pipe out
 * or on /dev/null. stop(), or the destructor, ends it with SIGINT, as Ctrl-C would, and waits.
 */
struct ToolProcess
{
    ToolProcess() = default;
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;
    ~ToolProcess() { stop(); }

    /**
     * Starts @p tool with @p arguments (after the program name); @p readOutput: standard output
     * on a pipe (out) rather than on /dev/null. With a @p terminal (the device end of a
     * pseudo-terminal), standard input and output are that terminal instead, the controlling
     * terminal of a session of the tool's own, with TERM=xterm, for a full-screen command.
     * False when it cannot.
     */
    bool start(const std::string &tool, const std::vector<std::string> &arguments, bool readOutput, int terminal = -1);
    /** Sends SIGINT, waits for the end and closes the pipes. */
    void stop();

    pid_t pid = -1;
    int out = -1; ///< the tool's standard output; -1 when it goes to /dev/null
    int err = -1; ///< the tool's standard error
};

/** Writes all of @p data to @p fd (retrying after EINTR); false on an error. */
bool writeAll(int fd, const char *data, std::size_t size);
/** Waits up to @p timeoutMs for @p events (POLLIN, ...) on @p fd; false when none came. */
bool waitFor(int fd, short events, int timeoutMs);
/**
 * Reads from @p fd into @p buffer until it holds @p needle, for @p timeoutMs at most over all;
 * what follows the needle stays in @p buffer. False when @p fd ends or the time is up.
 */
bool readUntil(int fd, std::string &buffer, const char *needle, int timeoutMs);

/**
 * The sample of rank @p q x (count - 1), rounded, in @p values sorted: 0 the minimum, 0.5 the
 * median, 1 the maximum. 0 when there are no values.
 */
double quantile(std::vector<double> values, double q);

/** "WHAT: median of N runs M UNIT (MIN-MAX)", of the run figures @p values. */
void printMedian(const char *what, const std::vector<double> &values, const char *unit);

/** printMedian() of the figure @p field of each of @p runs. */
template<typename Run, typename Figure>
void printMedianOf(const char *what, const std::vector<Run> &runs, Figure Run::*field, const char *unit)
{
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Run &run : runs)
        values.push_back(static_cast<double>(run.*field));
    printMedian(what, values, unit);
}

/**
 * The bytes of the first @p total of @p sent that did not arrive in @p got: those missing at its
 * end and those that differ.
 */
long long lostBytes(const QByteArray &sent, const QByteArray &got, std::size_t total);

/** The user and system CPU time of process @p pid so far, in seconds; 0 when it cannot be read. */
double cpuSeconds(pid_t pid);

/** @p size bytes of SFM telegrams (identifiers counting up, payloads of 0 to 11 bytes) with noise between. */
QByteArray telegramStream(std::size_t size);

} // namespace rylbench

#endif // RYLUTILS_BENCH_LATENCY_SUPPORT_H
