// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "latency_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace rylbench {

// Plumbing for timing the tool as a separate process on a pseudo-terminal. A program opens a
// PtyPair, starts a ToolProcess on the path of its device end, feeds the master end with
// writeAll() and waits for output with readUntil(). The samples then go through quantile() and the
// printing helpers. Descriptors and the child's pid are held as -1 when there is none, which lets
// the cleanup run at any stage.
int usage(const char *text)
{
    std::fprintf(stderr, "usage: %s\n", text);
    return 2;
}

long long lostBytes(const QByteArray &sent, const QByteArray &got, std::size_t total)
{
    // Example: total 10, got 8 bytes, one of them different: 2 missing + 1 changed = 3 lost.
    long long lost = static_cast<long long>(total) - std::min<long long>(got.size(), static_cast<long long>(total));
    for (qsizetype i = 0; i < std::min<qsizetype>(got.size(), sent.size()); ++i)
        lost += got[i] != sent[i] ? 1 : 0;
    return lost;
}

bool readOptions(int argc, char *argv[], std::initializer_list<Option> options)
{
    // Names and values alternate, so the step is 2. Options before a bad one have already been
    // stored when this returns false.
    for (int i = 1; i < argc; i += 2) {
        const Option *option = std::find_if(options.begin(), options.end(),
            [name = argv[i]](const Option &candidate) { return std::strcmp(candidate.name, name) == 0; });
        if (option == options.end() || i + 1 >= argc)
            return false;
        const char *value = argv[i + 1];
        std::visit(
            [value](auto *target) {
                using Target = std::remove_pointer_t<decltype(target)>;
                if constexpr (std::is_same_v<Target, int>)
                    *target = std::atoi(value);
                else if constexpr (std::is_same_v<Target, long>)
                    *target = std::atol(value);
                else if constexpr (std::is_same_v<Target, double>)
                    *target = std::atof(value);
                else if constexpr (std::is_same_v<Target, bool>)
                    *target = std::atoi(value) != 0;
                else
                    *target = value;
            },
            option->target);
    }
    return true;
}

PtyPair::~PtyPair()
{
    if (slave >= 0)
        ::close(slave);
    if (master >= 0)
        ::close(master);
}

bool PtyPair::open()
{
    char buffer[256] = {};
    struct termios raw
    {
    };
    // Raw mode is in force from the moment the pair exists: no echo, no line editing and no
    // newline translation alter the bytes under test.
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, buffer, &raw, nullptr) != 0)
        return false;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    name = buffer;
    return true;
}

bool ToolProcess::start(
    const std::string &tool, const std::vector<std::string> &arguments, bool readOutput, int terminal)
{
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if ((readOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return false;
    }
    // These pointers borrow from tool and arguments, and execv() needs the closing null. Built
    // before the fork, so the child allocates nothing for it.
    std::vector<const char *> argv {tool.c_str()};
    for (const std::string &argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, so setsid() comes before
        // TIOCSCTTY. dup2() clears close-on-exec on the copies: the standard streams survive
        // execv() while the original descriptors close.
        if (terminal >= 0) {
            ::setsid();
            ::ioctl(terminal, TIOCSCTTY, 0);
            ::dup2(terminal, STDIN_FILENO);
            ::dup2(terminal, STDOUT_FILENO);
            ::setenv("TERM", "xterm", 1);
        } else {
            ::dup2(readOutput ? outPipe[1] : ::open("/dev/null", O_WRONLY), STDOUT_FILENO);
        }
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execv(tool.c_str(), const_cast<char *const *>(argv.data()));
        // Reached only if execv() failed. Standard error is already the pipe, so the message
        // reaches the parent through err; _exit() leaves the parent's copied stdio buffers
        // unflushed.
        std::perror("execv");
        ::_exit(127);
    }
    // The parent gives up its write ends; while it held one, reading the pipe would never report
    // the end.
    if (readOutput)
        ::close(outPipe[1]);
    ::close(errPipe[1]);
    out = outPipe[0];
    err = errPipe[0];
    if (pid < 0) {
        std::perror("fork");
        // With pid negative, stop() signals nobody and only closes the read ends.
        stop();
        return false;
    }
    return true;
}

void ToolProcess::stop()
{
    // The guard matters: kill() with pid -1 would signal every process it may reach. Resetting pid
    // and the descriptors below makes a second call, such as the destructor's, do nothing.
    if (pid > 0) {
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
    for (int *fd : {&out, &err}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, as otherwise the loop could spin without progress.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool waitFor(int fd, short events, int timeoutMs)
{
    struct pollfd poller
    {
        fd, events, 0
    };
    // poll() also reports a hangup or error unasked, so true can mean that the next read finds the
    // end.
    return ::poll(&poller, 1, timeoutMs) > 0;
}

bool readUntil(int fd, std::string &buffer, const char *needle, int timeoutMs)
{
    // One deadline for all reads, so output trickling in cannot extend the limit. The buffer is
    // searched first: text left from an earlier call can satisfy this one without a read. On
    // failure it keeps what arrived, for the caller's message.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (buffer.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        if (!waitFor(fd, POLLIN, static_cast<int>(left)))
            continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

double quantile(std::vector<double> values, double q)
{
    // Without this, size() - 1 would wrap around.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 before truncation rounds to the nearest rank, without interpolation. Five values
    // at 0.5: 2.5 becomes index 2, the middle. Four values: 1.5 + 0.5 gives index 2, the upper of
    // the middle two.
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

QByteArray telegramStream(std::size_t size)
{
    QByteArray bytes;
    // Everything derives from i, so the same size gives the same bytes. Identifiers wrap after
    // 0x7fff, and noise follows telegrams 0, 7, 14 and so on.
    for (unsigned int i = 0; static_cast<size_t>(bytes.size()) < size; ++i) {
        RylUtils::SfmMessage message;
        message.setId(i & 0x7fff);
        message.setPayload(QByteArray(static_cast<int>(i % 12), static_cast<char>(i)));
        bytes += RylUtils::byteStreamFromSfmMessage(message);
        if (i % 7 == 0)
            bytes += "\x55\x55";
    }
    // The loop overshoots; the cut may leave the last telegram incomplete.
    bytes.resize(static_cast<qsizetype>(size));
    return bytes;
}

double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or ")", so fields are
    // counted from the last one.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t position = close + 2;
    while (position < line.size()) {
        const size_t next = line.find(' ', position);
        // On the last field next is npos, and substr() takes the rest. The break is needed, since
        // npos + 1 would wrap to 0 and restart the scan.
        fields.push_back(line.substr(position, next - position));
        if (next == std::string::npos)
            break;
        position = next + 1;
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() < 13)
        return 0;
    // The list starts at field 3 of the line, so field 14 is index 11. At 100 ticks per second,
    // 150 + 50 ticks give 2.0 s.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void printMedian(const char *what, const std::vector<double> &values, const char *unit)
{
    std::printf("%s: median of %zu runs %.1f %s (%.1f-%.1f)\n", what, values.size(), quantile(values, 0.5), unit,
        quantile(values, 0.0), quantile(values, 1.0));
}

} // namespace rylbench
