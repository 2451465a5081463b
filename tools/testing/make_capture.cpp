// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// make_capture: writes the raw serial captures that the rylutils tool is tested with.
//
//   make_capture sample                        the bundled sample (samples/capture.bin)
//   make_capture random MEGABYTES [SEED]       a long pseudo-random capture, to standard output
//   make_capture feed MEGABYTES MAX_RSS_KIB -- PROGRAM [ARGUMENTS...]
//       runs PROGRAM with a random capture of MEGABYTES MiB on its standard input (a pipe) and
//       its standard output thrown away, then reports its exit status and peak resident memory.
//       Succeeds when PROGRAM exits with status 1 (the capture holds damaged telegrams) and,
//       unless MAX_RSS_KIB is 0, its peak memory stayed within MAX_RSS_KIB KiB. With the
//       environment variable RYLUTILS_TEST_QUICK set (the valgrind run of the test suite), at
//       most 4 MiB are fed and the memory is not checked: the forked child counts valgrind's own
//       memory until it runs PROGRAM.
//
// Not installed; the output is the same on every machine.
#include "engine/capture_generator.h"

#include <QtCore/QByteArray>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qsizetype PIECE = 1 << 16;

int usage()
{
    std::fputs("usage: make_capture sample\n"
               "       make_capture random MEGABYTES [SEED]\n"
               "       make_capture feed MEGABYTES MAX_RSS_KIB -- PROGRAM [ARGUMENTS...]\n",
        stderr);
    return 2;
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool parseCount(const char *text, qint64 &value)
{
    char *end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < 0)
        return false;
    value = parsed;
    return true;
}

// Writes MiB megabytes of the random capture with the given seed to fd.
bool writeRandom(int fd, qint64 mebibytes, quint64 seed)
{
    RylUtilsTools::RandomCapture capture(seed);
    QByteArray piece;
    for (qint64 left = mebibytes << 20; left > 0;) {
        piece.clear();
        capture.appendTo(piece, qMin<qint64>(PIECE, left));
        if (!writeAll(fd, piece.constData(), piece.size()))
            return false;
        left -= piece.size();
    }
    return true;
}

int feed(qint64 mebibytes, qint64 maxRssKib, char **command)
{
    if (std::getenv("RYLUTILS_TEST_QUICK")) {
        mebibytes = qMin<qint64>(mebibytes, 4);
        maxRssKib = 0;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("make_capture: pipe");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("make_capture: fork");
        return 2;
    }
    if (child == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execvp(command[0], command);
        std::perror("make_capture: exec");
        std::_Exit(127);
    }
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    const bool written = writeRandom(fds[1], mebibytes, 1);
    ::close(fds[1]);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long rssKib = usage.ru_maxrss; // KiB on Linux

    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("fed %lld MiB through a pipe; %s exited with %d; peak resident memory %ld KiB\n",
        static_cast<long long>(mebibytes), command[0], exitCode, rssKib);
    if (!written) {
        std::fputs("make_capture: the program stopped reading before the end of the capture\n", stderr);
        return 1;
    }
    if (exitCode != 1) {
        std::fputs("make_capture: expected exit status 1 (the capture holds damaged telegrams)\n", stderr);
        return 1;
    }
    if (maxRssKib > 0 && rssKib > maxRssKib) {
        std::fprintf(stderr, "make_capture: peak resident memory above the bound of %lld KiB\n",
            static_cast<long long>(maxRssKib));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "sample") == 0) {
        const QByteArray sample = RylUtilsTools::sampleCapture();
        return writeAll(STDOUT_FILENO, sample.constData(), sample.size()) ? 0 : 1;
    }
    qint64 mebibytes = 0;
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "random") == 0 && parseCount(argv[2], mebibytes)) {
        qint64 seed = 1;
        if (argc == 4 && !parseCount(argv[3], seed))
            return usage();
        return writeRandom(STDOUT_FILENO, mebibytes, static_cast<quint64>(seed)) ? 0 : 1;
    }
    qint64 maxRssKib = 0;
    if (argc >= 6 && std::strcmp(argv[1], "feed") == 0 && parseCount(argv[2], mebibytes)
        && parseCount(argv[3], maxRssKib) && std::strcmp(argv[4], "--") == 0)
        return feed(mebibytes, maxRssKib, argv + 5);
    return usage();
}
