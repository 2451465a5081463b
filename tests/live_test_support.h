// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the tests of the live commands (monitor, send, simulate): telegrams read from a
// pseudo-terminal with their times, scan's lines for a capture, pipes, the simulated stream and
// its summary, and lines without their time stamps.
#ifndef RYLUTILS_TESTS_LIVE_TEST_SUPPORT_H
#define RYLUTILS_TESTS_LIVE_TEST_SUPPORT_H

#include "engine/capture_generator.h"
#include "pcapng_test_support.h"
#include "tool_test_support.h"
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>
#include <algorithm>
#include <memory>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LiveTestSupport {

using PcapngTestSupport::sfm;
using ToolTestSupport::lockFileOf;
using ToolTestSupport::readFile;
using ToolTestSupport::TIMEOUT_MS;
using ToolTestSupport::tool;
using ToolTestSupport::waitUntil;
// A pseudo-terminal pair: the test writes the line's bytes to the master, the tool opens the
// device end by its path. The test keeps the device end open too, in raw mode.
using Pty = ToolTestSupport::PtyPair;
// The tool, running, with what it has printed so far.
using Tool = ToolTestSupport::ToolProcess;

// Reads @p count telegrams of @p size bytes each from @p pty (or what comes until the time is
// up), and when each was complete, in milliseconds of @p clock.
inline QByteArray readTelegrams(
    const Pty &pty, qsizetype count, qsizetype size, const QElapsedTimer &clock, QList<qint64> *times)
{
    QByteArray bytes;
    const QDeadlineTimer deadline(TIMEOUT_MS);
    while (bytes.size() < count * size && !deadline.hasExpired()) {
        const QByteArray chunk = pty.read(1, 10);
        bytes += chunk;
        while (times->size() < bytes.size() / size)
            times->append(clock.elapsed());
    }
    return bytes;
}

// What `rylutils scan` prints for a capture file.
inline QList<QByteArray> scanLines(const QString &capture, const QStringList &options = {}, int *exitCode = nullptr)
{
    QProcess process;
    process.start(tool(), QStringList {QStringLiteral("scan"), capture} + options);
    process.waitForFinished(60000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    lines.removeLast();
    return lines;
}

// A pipe that the test holds both ends of, closed on destruction.
struct Pipe
{
    int fds[2] = {-1, -1};
    Pipe() { [[maybe_unused]] const int ok = ::pipe2(fds, O_CLOEXEC); }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void closeRead()
    {
        if (fds[0] >= 0)
            ::close(fds[0]);
        fds[0] = -1;
    }
    void closeWrite()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    // Reads what is there now, without waiting.
    QByteArray readAvailable()
    {
        QByteArray all;
        struct pollfd poller
        {
            fds[0], POLLIN, 0
        };
        char buffer[65536];
        while (::poll(&poller, 1, 0) > 0 && (poller.revents & POLLIN)) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
        return all;
    }
};

// Telegrams of all sizes, @p size bytes or a little more.
inline QByteArray telegramStream(qsizetype size)
{
    QByteArray stream;
    for (unsigned int i = 0; stream.size() < size; ++i)
        stream += sfm(i & 0x7fff, false, QByteArray(static_cast<int>(i % 9), static_cast<char>(i)));
    return stream;
}

// The counts that simulate prints on exit, "sent T of N telegrams, B bytes; S telegrams (K
// bytes) not sent ...", or all -1.
struct SimulateCounts
{
    qint64 sent = -1;
    qint64 generated = -1;
    qint64 bytes = -1;
    qint64 skipped = 0;
    qint64 skippedBytes = 0;
};

inline SimulateCounts simulateCounts(const QByteArray &err)
{
    SimulateCounts counts;
    const QRegularExpression pattern(QStringLiteral(
        "sent (\\d+) of (\\d+) telegrams, (\\d+) bytes(?:; (\\d+) telegrams \\((\\d+) bytes\\) not sent)?"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(err));
    if (!match.hasMatch())
        return counts;
    counts.sent = match.captured(1).toLongLong();
    counts.generated = match.captured(2).toLongLong();
    counts.bytes = match.captured(3).toLongLong();
    counts.skipped = match.captured(4).toLongLong();
    counts.skippedBytes = match.captured(5).toLongLong();
    return counts;
}

// Checks that @p capture is whole pieces of the stream of @p seed, in order, some left out, and
// that the counts say so. A left-out piece may look like the start of the next one (noise), so
// every way of matching is followed, as far as it can still lead somewhere.
inline bool isSimulatedStream(const QByteArray &capture, quint64 seed, const SimulateCounts &counts, QString *why)
{
    RylUtilsTools::RandomCapture generator(seed);
    std::vector<qsizetype> reachable {0}; // capture positions after the pieces so far, ascending
    qint64 total = 0;
    for (qint64 i = 0; i < counts.generated; ++i) {
        QByteArray piece;
        generator.appendTo(piece, 1);
        total += piece.size();
        std::vector<qsizetype> next = reachable;
        for (const qsizetype position : reachable) {
            if (QByteArrayView(capture).sliced(position).startsWith(piece))
                next.push_back(position + piece.size());
        }
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        // A wrong match runs ahead by a few bytes at most; positions far behind are dead ends.
        next.erase(next.begin(), std::lower_bound(next.begin(), next.end(), next.back() - 4096));
        reachable = std::move(next);
    }
    *why = QStringLiteral("capture %1 bytes, matched up to %2; stream %3 bytes; counts: sent %4 of %5, %6 bytes, "
                          "%7 not sent (%8 bytes)")
               .arg(capture.size())
               .arg(reachable.back())
               .arg(total)
               .arg(counts.sent)
               .arg(counts.generated)
               .arg(counts.bytes)
               .arg(counts.skipped)
               .arg(counts.skippedBytes);
    return reachable.back() == capture.size() && counts.bytes == capture.size()
        && counts.sent + counts.skipped == counts.generated && counts.bytes + counts.skippedBytes == total;
}

// A monitor line without the time in front: "12:34:56.789  " + scan's line.
inline const QRegularExpression TEXT_TIME(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  "));
inline const QRegularExpression JSON_TIME(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

inline QByteArray withoutTime(const QByteArray &line, bool json)
{
    if (json) {
        QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("type")) != QLatin1String("summary")) {
            if (!JSON_TIME.match(object.value(QStringLiteral("time")).toString()).hasMatch())
                return "bad time: " + line;
            object.remove(QStringLiteral("time"));
        }
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
    const QString text = QString::fromUtf8(line);
    const QRegularExpressionMatch match = TEXT_TIME.match(text);
    return match.hasMatch() ? text.mid(match.capturedLength()).toUtf8() : line;
}

inline bool isSegmentLine(const QByteArray &line)
{
    // The summary's own lines are indented by two spaces ("  1 x Checksum error").
    const bool summaryDetail = line.startsWith("  ") && line.size() > 2 && line.at(2) != ' ';
    return !line.startsWith("summary") && !summaryDetail && !line.contains("\"type\":\"summary\"");
}

// Runs the tool as the unprivileged user nobody (euid 0 ignores file modes). Returns an empty
// program when that is impossible here, with the reason.
inline QString unprivilegedRunner(QStringList *prefix, QString *reason)
{
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        *reason = QStringLiteral("setpriv (util-linux) is missing");
        return QString();
    }
    *prefix
        = {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), tool()};
    QProcess probe;
    probe.start(setpriv, *prefix + QStringList {QStringLiteral("--version")});
    if (!probe.waitForFinished(TIMEOUT_MS) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        *reason = QStringLiteral("the user nobody cannot run the tool from this build directory: %1")
                      .arg(QString::fromLocal8Bit(probe.readAllStandardError()).trimmed());
        return QString();
    }
    return setpriv;
}

} // namespace LiveTestSupport

#endif // RYLUTILS_TESTS_LIVE_TEST_SUPPORT_H
