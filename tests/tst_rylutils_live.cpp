// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The live commands of the rylutils tool (monitor, send, simulate) on real pseudo-terminals that
// the test opens itself, and monitor on a TCP connection to a server that the test runs.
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

namespace {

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
QByteArray readTelegrams(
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
QList<QByteArray> scanLines(const QString &capture, const QStringList &options = {}, int *exitCode = nullptr)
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
QByteArray telegramStream(qsizetype size)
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

SimulateCounts simulateCounts(const QByteArray &err)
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
bool isSimulatedStream(const QByteArray &capture, quint64 seed, const SimulateCounts &counts, QString *why)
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
const QRegularExpression TEXT_TIME(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  "));
const QRegularExpression JSON_TIME(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

QByteArray withoutTime(const QByteArray &line, bool json)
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

bool isSegmentLine(const QByteArray &line)
{
    // The summary's own lines are indented by two spaces ("  1 x Checksum error").
    const bool summaryDetail = line.startsWith("  ") && line.size() > 2 && line.at(2) != ' ';
    return !line.startsWith("summary") && !summaryDetail && !line.contains("\"type\":\"summary\"");
}

// Runs the tool as the unprivileged user nobody (euid 0 ignores file modes). Returns an empty
// program when that is impossible here, with the reason.
QString unprivilegedRunner(QStringList *prefix, QString *reason)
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

} // namespace

class TestRylUtilsLive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void monitorPrintsEachTelegramWhenItCompletes_data();
    void monitorPrintsEachTelegramWhenItCompletes();
    void monitorShowsScansLinesForEveryOption_data();
    void monitorShowsScansLinesForEveryOption();
    void monitorStops_data();
    void monitorStops();
    void monitorReportsALostDevice();
    void monitorReconnects();
    void monitorWaitsForADeviceAbsentAtTheStart();
    void monitorTcp();
    void cannotOpen_data();
    void cannotOpen();
    void cannotOpenWithoutPermission();
    void busyByLinkAndByPath();
    void lineIsOpenedBeforeTheCapture_data();
    void lineIsOpenedBeforeTheCapture();
    void captureThatCannotBeWritten_data();
    void captureThatCannotBeWritten();
    void blockedOutputHoldsUpNothing_data();
    void blockedOutputHoldsUpNothing();
    void closedOutputEndsCleanly();
    void summaryAfterCtrlCStartsOnItsOwnLine();
    void sendWritesTheEncodersBytes_data();
    void sendWritesTheEncodersBytes();
    void sendListensForTheReply_data();
    void sendListensForTheReply();
    void sendTimesOut();
    void sendFileWritesEachLine_data();
    void sendFileWritesEachLine();
    void sendFileRefusesABadLine_data();
    void sendFileRefusesABadLine();
    void sendRepeatKeepsTheInterval();
    void sendRepeatUntilSignal_data();
    void sendRepeatUntilSignal();
    void sendReadsStandardInputLineByLine();
    void monitorIntervalShowsTheLoad();
    void monitorIntervalOverTcpHasNoLoad_data();
    void monitorIntervalOverTcpHasNoLoad();
    void simulateSendsTheGeneratedStream();
    void simulateKeepsEveryByteForAReader_data();
    void simulateKeepsEveryByteForAReader();
    void simulateAndMonitorEndToEnd();

private:
    QTemporaryDir m_dir;
};

void TestRylUtilsLive::monitorPrintsEachTelegramWhenItCompletes_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// Telegrams written in random chunks with pauses: each line appears before the test writes more,
// never before the telegram's last byte, and is scan's line for the same bytes with the time in
// front. SIGINT reports the unfinished frame and the summary; the capture holds every byte.
void TestRylUtilsLive::monitorPrintsEachTelegramWhenItCompletes()
{
    QFETCH(bool, json);
    Pty pty;
    QVERIFY(pty.isOpen());
    const QString capture = m_dir.filePath(QStringLiteral("monitor-%1.bin").arg(json));
    Tool monitor;
    QStringList arguments {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), capture};
    if (json)
        arguments << QStringLiteral("--json");
    QVERIFY(monitor.start(arguments));
    QVERIFY2(monitor.waitForErr("reading"), monitor.err.constData());

    // Each piece completes the lines given with it.
    QByteArray broken = sfm(0x124, false, QByteArray::fromHex("01020304"));
    broken[broken.size() - 2] = static_cast<char>(broken[broken.size() - 2] ^ 0x40); // wrong check byte
    QByteArray counting(255, Qt::Uninitialized);
    for (int i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<char>(i);
    const QList<QPair<QByteArray, int>> pieces {
        {sfm(0x123, false, QByteArray::fromHex("1122")), 1},
        {sfm(0x7ff, true, QByteArray()), 1},
        {broken, 1},
        {QByteArray::fromHex("00ff55") + sfm(0x42, false, "TEMP=21.5"), 2}, // noise, then a telegram
        {sfm(0x129, false, counting), 1},
        {sfm(0x126, false, QByteArray::fromHex("3344")).chopped(1) + sfm(0x300, false, QByteArray::fromHex("800203")),
            2}, // cut off by the next STX
        {sfm(0x7fff, false, "end"), 1},
    };
    QRandomGenerator random(12);
    QByteArray written;
    qsizetype expected = 0;
    for (const auto &[bytes, lines] : pieces) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const qsizetype size = qMin<qsizetype>(bytes.size() - done, 1 + random.bounded(12));
            if (done + size == bytes.size()) // the last telegram's last byte is still to come
                QVERIFY(monitor.lines().size() < expected + lines);
            QVERIFY(pty.write(bytes.mid(done, size)));
            done += size;
            QTest::qWait(static_cast<int>(random.bounded(4)));
        }
        written += bytes;
        expected += lines;
        QVERIFY2(monitor.waitForLines(expected), monitor.out.constData());
        QCOMPARE(monitor.lines().size(), expected);
    }
    const QByteArray unfinished = sfm(0x12a, false, QByteArray::fromHex("8899aa")).left(4);
    QVERIFY(pty.write(unfinished));
    written += unfinished;
    QVERIFY(waitUntil([&] { return readFile(capture) == written; })); // the capture keeps up with the line

    monitor.signal(SIGINT);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 1); // one telegram failed
    QCOMPARE(readFile(capture), written);

    QList<QByteArray> shown;
    for (const QByteArray &line : monitor.lines())
        shown << (isSegmentLine(line) ? withoutTime(line, json) : line);
    const QList<QByteArray> scanned = scanLines(capture, json ? QStringList {QStringLiteral("--json")} : QStringList());
    QCOMPARE(shown, scanned);
    QVERIFY(shown.at(expected).contains(json ? "\"incomplete\"" : "frame unfinished"));
}

void TestRylUtilsLive::monitorShowsScansLinesForEveryOption_data()
{
    QTest::addColumn<QStringList>("options"); // for monitor and scan alike
    QTest::addColumn<QString>("time"); // the monitor's time stamp in front of each text line
    QTest::addColumn<bool>("esc");
    const QString absolute = QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  ");
    const QString seconds = QStringLiteral("^ {4,}\\d+\\.\\d{3}  ");
    QTest::newRow("--id with a mask") << QStringList {QStringLiteral("--id"), QStringLiteral("0x120:0x7f0")} << absolute
                                      << false;
    QTest::newRow("two --id") << QStringList {QStringLiteral("--id"), QStringLiteral("0x7ff"), QStringLiteral("--id"),
        QStringLiteral("0x124")}
                              << absolute << false;
    QTest::newRow("--errors-only") << QStringList {QStringLiteral("--errors-only")} << absolute << false;
    QTest::newRow("--stats") << QStringList {QStringLiteral("--stats")} << absolute << false;
    QTest::newRow("--json --stats") << QStringList {QStringLiteral("--json"), QStringLiteral("--stats")} << QString()
                                    << false;
    QTest::newRow("--esc") << QStringList {QStringLiteral("--esc")} << absolute << true;
    QTest::newRow("--max-frame") << QStringList {QStringLiteral("--max-frame"), QStringLiteral("12")} << absolute
                                 << false;
    QTest::newRow("--time delta") << QStringList() << seconds << false;
    QTest::newRow("--time zero") << QStringList() << seconds << false;
    QTest::newRow("--summary") << QStringList {QStringLiteral("--summary")} << absolute << false;
}

// Whatever the options, the monitor's lines are scan's for the same bytes, with the time in front.
void TestRylUtilsLive::monitorShowsScansLinesForEveryOption()
{
    QFETCH(QStringList, options);
    QFETCH(QString, time);
    QFETCH(bool, esc);
    QByteArray input;
    if (esc) {
        input = RylUtils::byteStreamFromEscMessage("ABC") + "\x02\x41\x42\x03" + "noise"
            + RylUtils::byteStreamFromEscMessage(QByteArray::fromHex("0203111380"));
    } else {
        QByteArray broken = sfm(0x124, false, "abc");
        broken[broken.size() - 2] = static_cast<char>(broken[broken.size() - 2] ^ 1);
        input = QByteArray::fromHex("ff") + sfm(0x123, false, "x") + broken + sfm(0x7ff, true, QByteArray())
            + sfm(0x300, false, QByteArray(20, 'y')) + QByteArray::fromHex("02");
    }
    const QString written = m_dir.filePath(QStringLiteral("options-input.bin"));
    QFile file(written);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(input);
    file.close();
    int scanExitCode = -1;
    const QList<QByteArray> scanned = scanLines(written, options, &scanExitCode);
    qsizetype segments = 0;
    while (segments < scanned.size() && isSegmentLine(scanned.at(segments)))
        ++segments;
    --segments; // the frame still open at the end shows only once the monitor stops

    Pty pty;
    QVERIFY(pty.isOpen());
    Tool monitor;
    const QString capture = m_dir.filePath(QStringLiteral("options.bin"));
    QStringList monitorOptions = options + QStringList {QStringLiteral("--capture"), capture};
    if (QByteArray(QTest::currentDataTag()).startsWith("--time "))
        monitorOptions << QStringLiteral("--time") << QString::fromLatin1(QTest::currentDataTag()).mid(7);
    QVERIFY(monitor.start(QStringList {QStringLiteral("monitor"), pty.path} + monitorOptions));
    QVERIFY(monitor.waitForErr("reading"));
    QVERIFY(pty.write(input));
    QVERIFY2(monitor.waitForLines(segments), monitor.out.constData());
    QVERIFY(waitUntil([&] { return readFile(capture).size() == input.size(); }));
    monitor.signal(SIGINT);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), scanExitCode);
    const QRegularExpression stamp(time);
    QList<QByteArray> shown;
    for (const QByteArray &line : monitor.lines()) {
        if (!isSegmentLine(line) || time.isEmpty()) {
            shown << (isSegmentLine(line) ? withoutTime(line, true) : line);
            continue;
        }
        const QRegularExpressionMatch match = stamp.match(QString::fromUtf8(line));
        QVERIFY2(match.hasMatch(), line.constData());
        shown << line.mid(match.capturedLength());
    }
    QCOMPARE(shown, scanned);
}

void TestRylUtilsLive::monitorStops_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("signal"); // sent once the telegrams are shown; 0: none
    QTest::addColumn<int>("telegrams"); // written
    QTest::addColumn<int>("shown");
    QTest::newRow("SIGINT") << QStringList() << SIGINT << 2 << 2;
    QTest::newRow("SIGTERM") << QStringList() << SIGTERM << 2 << 2;
    QTest::newRow("--count") << QStringList {QStringLiteral("--count"), QStringLiteral("2")} << 0 << 3 << 2;
    QTest::newRow("--idle") << QStringList {QStringLiteral("--idle"), QStringLiteral("0.3")} << 0 << 2 << 2;
    QTest::newRow("--duration") << QStringList {QStringLiteral("--duration"), QStringLiteral("1")} << 0 << 2 << 2;
}

// Every way to stop prints the summary and closes a complete capture.
void TestRylUtilsLive::monitorStops()
{
    QFETCH(QStringList, options);
    QFETCH(int, signal);
    QFETCH(int, telegrams);
    QFETCH(int, shown);
    Pty pty;
    QVERIFY(pty.isOpen());
    const QString capture = m_dir.filePath(QStringLiteral("stops.bin"));
    Tool monitor;
    QVERIFY(monitor.start(
        QStringList {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), capture} + options));
    QVERIFY(monitor.waitForErr("reading"));
    QByteArray written;
    qsizetype shownBytes = 0;
    for (int i = 0; i < telegrams; ++i) {
        written += sfm(static_cast<unsigned int>(0x100 + i), false, QByteArray(i, 'x'));
        if (i < shown)
            shownBytes = written.size();
    }
    QVERIFY(pty.write(written)); // all at once: --count stops in the middle of a read
    QVERIFY(monitor.waitForLines(shown));
    if (signal != 0)
        monitor.signal(signal);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 0);
    const QList<QByteArray> lines = monitor.lines();
    QCOMPARE(lines.size(), shown + 1);
    // What was read, all of it; --count may stop before the rest of the line has arrived. The
    // summary counts what the capture holds, also what --count did not show.
    const QByteArray captured = readFile(capture);
    QVERIFY(written.startsWith(captured) && captured.size() >= shownBytes);
    if (shown == telegrams)
        QCOMPARE(captured, written);
    QCOMPARE(lines.last(), scanLines(capture).last());
}

// Closing the other end hangs the line up: exit status 3, after the unfinished frame and the summary.
void TestRylUtilsLive::monitorReportsALostDevice()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    const QString capture = m_dir.filePath(QStringLiteral("lost.bin"));
    Tool monitor;
    QVERIFY(monitor.start({QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), capture}));
    QVERIFY(monitor.waitForErr("reading"));
    const QByteArray telegram = sfm(0x10, false, QByteArray::fromHex("aabb"));
    const QByteArray half = telegram.left(3);
    QVERIFY(pty.write(telegram + half));
    QVERIFY(monitor.waitForLines(1));
    QVERIFY(waitUntil([&] { return readFile(capture).size() == telegram.size() + half.size(); }));
    pty.close();
    QVERIFY2(monitor.waitForExit(), monitor.err.constData());
    QCOMPARE(monitor.exitCode(), 3);
    QVERIFY2(monitor.err.contains("lost " + pty.path.toLocal8Bit()), monitor.err.constData());
    const QList<QByteArray> lines = monitor.lines();
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(1).contains("frame unfinished"));
    QVERIFY2(lines.at(2).startsWith("summary (incomplete): " + QByteArray::number(telegram.size() + half.size())
                 + " bytes, 1 telegram, 1 decoded"),
        lines.at(2).constData());
    QVERIFY(lines.at(3).startsWith("  incomplete: lost " + pty.path.toLocal8Bit()));
    QCOMPARE(readFile(capture), telegram + half);
}

// --reconnect: the device goes away and comes back under the same name; one stream, one
// capture, one summary.
void TestRylUtilsLive::monitorReconnects()
{
    const QString link = m_dir.filePath(QStringLiteral("reconnecting-line"));
    const QString capture = m_dir.filePath(QStringLiteral("reconnect.bin"));
    auto first = std::make_unique<Pty>();
    QVERIFY(first->isOpen());
    QVERIFY(QFile::link(first->path, link));
    Tool monitor;
    QVERIFY(monitor.start(
        {QStringLiteral("monitor"), link, QStringLiteral("--reconnect"), QStringLiteral("--capture"), capture}));
    QVERIFY(monitor.waitForErr("reading"));
    const QByteArray before = sfm(0x1, false, QByteArray::fromHex("01"));
    QVERIFY(first->write(before));
    QVERIFY(monitor.waitForLines(1));
    first.reset(); // unplugged
    // Its name goes too: the number of a closed pty is soon another one's (another test's, say),
    // which the monitor would otherwise open behind the old link.
    QVERIFY(QFile::remove(link));
    QVERIFY2(monitor.waitForErr("waiting for"), monitor.err.constData());

    Pty second;
    QVERIFY(second.isOpen());
    QVERIFY(QFile::link(second.path, link));
    QVERIFY2(monitor.waitForErr("is back"), monitor.err.constData());
    const QByteArray after = sfm(0x2, false, QByteArray::fromHex("0202"));
    QVERIFY(second.write(after));
    QVERIFY(monitor.waitForLines(2));
    monitor.signal(SIGINT);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 0);
    const QList<QByteArray> lines = monitor.lines();
    QCOMPARE(lines.size(), 3);
    // The stream position carries on over the reconnection.
    QCOMPARE(withoutTime(lines.at(1), false).left(10).trimmed(), QByteArray::number(before.size()));
    QVERIFY2(lines.at(2).startsWith(
                 "summary: " + QByteArray::number(before.size() + after.size()) + " bytes, 2 telegrams, 2 decoded"),
        lines.at(2).constData());
    QCOMPARE(readFile(capture), before + after);
}

// --reconnect with a device that is not there yet: the monitor waits for it, then reads it.
void TestRylUtilsLive::monitorWaitsForADeviceAbsentAtTheStart()
{
    const QString link = m_dir.filePath(QStringLiteral("plugged-in-later"));
    QFile::remove(link);
    Tool monitor;
    QVERIFY(monitor.start({QStringLiteral("monitor"), link, QStringLiteral("--reconnect")}));
    QVERIFY2(monitor.waitForErr("waiting for"), monitor.err.constData());
    Pty pty;
    QVERIFY(pty.isOpen());
    QVERIFY(QFile::link(pty.path, link));
    QVERIFY2(monitor.waitForErr("reading"), monitor.err.constData());
    const QByteArray telegram = sfm(0x3, false, QByteArray::fromHex("03"));
    QVERIFY(pty.write(telegram));
    QVERIFY(monitor.waitForLines(1));
    monitor.signal(SIGINT);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 0);
    QVERIFY2(monitor.lines().value(1).startsWith(
                 "summary: " + QByteArray::number(telegram.size()) + " bytes, 1 telegram, 1 decoded"),
        monitor.out.constData());
}

// A serial device server over raw TCP: the same lines; the server closing the connection is a
// lost device.
void TestRylUtilsLive::monitorTcp()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    Tool monitor;
    QVERIFY(monitor.start({QStringLiteral("monitor"), QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort())}));
    QVERIFY(waitUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    QVERIFY(monitor.waitForErr("reading"));
    const QByteArray first = sfm(0x321, false, QByteArray::fromHex("aa"));
    const QByteArray second = sfm(0x322, true, QByteArray());
    peer->write(first.left(4));
    QVERIFY(peer->waitForBytesWritten(TIMEOUT_MS));
    // The monitor has read the start: the rest comes in a read of its own.
    QVERIFY(waitUntil([&] { return ToolTestSupport::tcpAllRead(peer->localPort(), peer->peerPort()); }));
    peer->write(first.mid(4) + second);
    QVERIFY(monitor.waitForLines(2));
    QCOMPARE(withoutTime(monitor.lines().at(0), false),
        QByteArray("         0  telegram   id=0x321 rtr=false length=1 payload=aa"));
    peer->disconnectFromHost();
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 3);
    QVERIFY2(monitor.lines().value(2).startsWith(
                 "summary (incomplete): " + QByteArray::number(first.size() + second.size()) + " bytes, 2 telegrams"),
        monitor.out.constData());
}

void TestRylUtilsLive::cannotOpen_data()
{
    QTest::addColumn<QStringList>("arguments"); // PTY stands for a pseudo-terminal held by another monitor
    QTest::addColumn<QByteArray>("message");
    const QString missing = QStringLiteral("/dev/rylutils-no-such-device");
    QTest::newRow("missing") << QStringList {QStringLiteral("monitor"), missing}
                             << QByteArray("cannot open /dev/rylutils-no-such-device: no such device");
    QTest::newRow("send, missing") << QStringList {QStringLiteral("send"), missing, QStringLiteral("--id"),
        QStringLiteral("1")} << QByteArray("cannot open /dev/rylutils-no-such-device: no such device");
    QTest::newRow("busy") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY")} << QByteArray(": busy");
    QTest::newRow("nothing listening") << QStringList {QStringLiteral("monitor"), QStringLiteral("tcp://127.0.0.1:1")}
                                       << QByteArray("cannot connect to tcp://127.0.0.1:1");
    QTest::newRow("serial option on tcp") << QStringList {QStringLiteral("monitor"),
        QStringLiteral("tcp://127.0.0.1:1"), QStringLiteral("--baud"),
        QStringLiteral("9600")} << QByteArray("--baud is a serial option; it does not apply to tcp://127.0.0.1:1");
    QTest::newRow("bad parity") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
        QStringLiteral("--parity"), QStringLiteral("red")}
                                << QByteArray("--parity red is not");
    QTest::newRow("bad time") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
        QStringLiteral("--time"), QStringLiteral("never")}
                              << QByteArray("--time never");
    QTest::newRow("send without id") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("11")} << QByteArray("--id is required");
    QTest::newRow("not a serial device") << QStringList {QStringLiteral("monitor"), QStringLiteral("/dev/null")}
                                         << QByteArray("cannot open /dev/null: not a serial device");
    QTest::newRow("send --esc without HEX") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--esc")} << QByteArray("--esc needs the payload as HEX ('' for an empty one)");
    QTest::newRow("send --timeout 0") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--timeout"), QStringLiteral("0")}
                                      << QByteArray("--timeout 0 is not a positive number of seconds");
    QTest::newRow("repeated --baud") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
        QStringLiteral("--baud"), QStringLiteral("9600"), QStringLiteral("--baud"), QStringLiteral("19200")}
                                     << QByteArray("--baud given more than once");
    QTest::newRow("monitor --interval 0") << QStringList {QStringLiteral("monitor"), QStringLiteral("PTY"),
        QStringLiteral("--interval"), QStringLiteral("0")}
                                          << QByteArray("--interval 0 is not a positive number of seconds");
    QTest::newRow("send --interval alone") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--interval"), QStringLiteral("10")}
                                           << QByteArray("give --repeat or --file too");
    QTest::newRow("send --repeat 0") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--repeat"), QStringLiteral("0")}
                                     << QByteArray("--repeat 0 is not a count from 1 up, or inf");
    QTest::newRow("send --repeat twice") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--id"), QStringLiteral("1"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--repeat"), QStringLiteral("3")}
                                         << QByteArray("--repeat given more than once");
    QTest::newRow("send --file and --id") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--file"), QStringLiteral("-"), QStringLiteral("--id"), QStringLiteral("1")}
                                          << QByteArray("--file gives the telegrams; leave out --id, --rtr and HEX");
    QTest::newRow("send --file missing") << QStringList {QStringLiteral("send"), QStringLiteral("PTY"),
        QStringLiteral("--file"), QStringLiteral("/nonexistent/telegrams")}
                                         << QByteArray("cannot read /nonexistent/telegrams: No such file");
}

// A device that cannot be opened, or bad usage: a message that names the device and the reason,
// exit status 2.
void TestRylUtilsLive::cannotOpen()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    Pty pty;
    QVERIFY(pty.isOpen());
    Tool holder; // keeps the pseudo-terminal busy
    QVERIFY(holder.start({QStringLiteral("monitor"), pty.path}));
    QVERIFY(holder.waitForErr("reading"));
    arguments.replaceInStrings(QStringLiteral("PTY"), pty.path);
    message.replace("PTY", pty.path.toLocal8Bit());
    Tool tool;
    QVERIFY(tool.start(arguments));
    QVERIFY(tool.waitForExit());
    QVERIFY2(tool.err.contains(message), tool.err.constData());
    QCOMPARE(tool.exitCode(), 2);
    QVERIFY(tool.out.isEmpty());
}

void TestRylUtilsLive::cannotOpenWithoutPermission()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    QString program = tool();
    QStringList prefix;
    if (::geteuid() == 0) {
        QString reason;
        program = unprivilegedRunner(&prefix, &reason);
        if (program.isEmpty())
            QSKIP(qPrintable(QStringLiteral("root ignores file modes, and %1").arg(reason)));
    } else {
        QCOMPARE(::chmod(pty.path.toLocal8Bit().constData(), 0), 0);
    }
    Tool monitor;
    QVERIFY(monitor.start(prefix + QStringList {QStringLiteral("monitor"), pty.path}, program));
    QVERIFY(monitor.waitForExit());
    QVERIFY2(
        monitor.err.contains("cannot open " + pty.path.toLocal8Bit() + ": permission denied"), monitor.err.constData());
    QCOMPARE(monitor.exitCode(), 2);
}

void TestRylUtilsLive::sendWritesTheEncodersBytes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("telegram");
    QByteArray longest(255, '\x80');
    QTest::newRow("sfm") << QStringList {QStringLiteral("--id"), QStringLiteral("0x123"), QStringLiteral("11"),
        QStringLiteral("22")}
                         << sfm(0x123, false, QByteArray::fromHex("1122"));
    QTest::newRow("rtr, no payload") << QStringList {QStringLiteral("--id"), QStringLiteral("32767"),
        QStringLiteral("--rtr")} << sfm(0x7fff, true, QByteArray());
    QTest::newRow("255 masked bytes") << QStringList {QStringLiteral("--id"), QStringLiteral("2"),
        QString::fromLatin1(longest.toHex())}
                                      << sfm(2, false, longest);
    QTest::newRow("esc") << QStringList {QStringLiteral("--esc"), QStringLiteral("414243")}
                         << RylUtils::byteStreamFromEscMessage("ABC");
    QTest::newRow("esc, empty payload") << QStringList {QStringLiteral("--esc"), QString()}
                                        << RylUtils::byteStreamFromEscMessage(QByteArray());
    QTest::newRow("esc, serial options") << QStringList {QStringLiteral("--esc"), QStringLiteral("--baud"),
        QStringLiteral("9600"), QStringLiteral("--stop-bits"), QStringLiteral("2"), QStringLiteral("0211")}
                                         << RylUtils::byteStreamFromEscMessage(QByteArray::fromHex("0211"));
}

// send puts exactly the encoder's bytes on the line, and has sent them when it exits.
void TestRylUtilsLive::sendWritesTheEncodersBytes()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, telegram);
    Pty pty;
    QVERIFY(pty.isOpen());
    Tool send;
    QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path} + options));
    QCOMPARE(pty.read(telegram.size()), telegram);
    QVERIFY(send.waitForExit());
    QVERIFY2(send.exitCode() == 0, send.err.constData());
    QCOMPARE(pty.readAvailable(), QByteArray());
    QVERIFY(send.out.isEmpty());
}

void TestRylUtilsLive::sendListensForTheReply_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArrayList>("replies"); // payloads, one for each request
    QTest::addColumn<QByteArray>("lastReply"); // its line, without the time
    QTest::addColumn<QByteArray>("summary"); // how it starts
    QTest::newRow("one request") << QStringList {QStringLiteral("--listen"), QStringLiteral("1500")}
                                 << QByteArrayList {QByteArray::fromHex("2a")}
                                 << QByteArray("         0  telegram   id=0x10 rtr=false length=1 payload=2a")
                                 << QByteArray("summary: 7 bytes, 1 telegram, 1 decoded");
    // With --repeat each reply is printed as it comes, while the sending goes on.
    QTest::newRow("repeating") << QStringList {QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--interval"), QStringLiteral("500"), QStringLiteral("--listen"), QStringLiteral("300")}
                               << QByteArrayList {QByteArray(1, '\0'), QByteArray(1, '\1')}
                               << QByteArray("         7  telegram   id=0x10 rtr=false length=1 payload=01")
                               << QByteArray("summary: 14 bytes, 2 telegrams, 2 decoded");
}

// Request and reply: send --listen prints the reply as monitor does.
void TestRylUtilsLive::sendListensForTheReply()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArrayList, replies);
    QFETCH(QByteArray, lastReply);
    QFETCH(QByteArray, summary);
    Pty pty;
    QVERIFY(pty.isOpen());
    Tool send;
    QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--id"), QStringLiteral("0x10"),
                           QStringLiteral("--rtr")}
        + options));
    const QByteArray request = sfm(0x10, true, QByteArray());
    for (qsizetype i = 0; i < replies.size(); ++i) {
        QCOMPARE(pty.read(request.size()), request);
        QVERIFY(pty.write(sfm(0x10, false, replies.at(i))));
        QVERIFY(send.waitForLines(i + 1));
    }
    QVERIFY(send.waitForExit());
    QCOMPARE(send.exitCode(), 0);
    const QList<QByteArray> lines = send.lines();
    QCOMPARE(lines.size(), replies.size() + 1);
    QCOMPARE(withoutTime(lines.at(replies.size() - 1), false), lastReply);
    QVERIFY(lines.at(replies.size()).startsWith(summary));
}

// Two monitors on one device, one by a symbolic link and one by the real path: the second is
// refused as busy, with the holder named (also as root, which the device's own exclusive mode
// lets through).
void TestRylUtilsLive::busyByLinkAndByPath()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    const QString link = m_dir.filePath(QStringLiteral("adapter"));
    QFile::remove(link);
    QVERIFY(QFile::link(pty.path, link));
    Tool holder;
    QVERIFY(holder.start({QStringLiteral("monitor"), link}));
    QVERIFY(holder.waitForErr("reading"));
    for (const QString &name : {pty.path, link}) {
        Tool second;
        QVERIFY(second.start({QStringLiteral("monitor"), name}));
        QVERIFY(second.waitForExit());
        QCOMPARE(second.exitCode(), 2);
        QVERIFY2(second.err.contains(
                     ": busy: process " + QByteArray::number(holder.process.processId()) + " (rylutils) has it open"),
            second.err.constData());
    }
}

void TestRylUtilsLive::lineIsOpenedBeforeTheCapture_data()
{
    QTest::addColumn<QStringList>("arguments"); // then --capture FILE
    QTest::newRow("monitor, missing device")
        << QStringList {QStringLiteral("monitor"), QStringLiteral("/dev/rylutils-no-such-device")};
    QTest::newRow("monitor, refused connection")
        << QStringList {QStringLiteral("monitor"), QStringLiteral("tcp://127.0.0.1:1")};
    QTest::newRow("send, missing device") << QStringList {QStringLiteral("send"),
        QStringLiteral("/dev/rylutils-no-such-device"), QStringLiteral("--id"), QStringLiteral("1")};
    QTest::newRow("simulate, refused link")
        << QStringList {QStringLiteral("simulate"), QStringLiteral("--link"), QStringLiteral("/dev/null")};
}

// A line that cannot be opened leaves yesterday's capture as it was.
void TestRylUtilsLive::lineIsOpenedBeforeTheCapture()
{
    QFETCH(QStringList, arguments);
    const QString capture = m_dir.filePath(QStringLiteral("yesterday.bin"));
    QFile file(capture);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("yesterday's bytes");
    file.close();
    Tool tool;
    QVERIFY(tool.start(arguments + QStringList {QStringLiteral("--capture"), capture}));
    QVERIFY(tool.waitForExit());
    QCOMPARE(tool.exitCode(), 2);
    QCOMPARE(readFile(capture), QByteArray("yesterday's bytes"));
}

void TestRylUtilsLive::captureThatCannotBeWritten_data()
{
    QTest::addColumn<bool>("simulate");
    QTest::newRow("monitor") << false;
    QTest::newRow("simulate") << true;
}

// A capture that refuses bytes (/dev/full) ends the command: monitor with its summary, simulate
// at once, with one message and nothing sent that the capture does not hold; exit status 2.
void TestRylUtilsLive::captureThatCannotBeWritten()
{
    QFETCH(bool, simulate);
    Tool tool;
    if (simulate) {
        QVERIFY(tool.start({QStringLiteral("simulate"), QStringLiteral("--rate"), QStringLiteral("1000"),
            QStringLiteral("--capture"), QStringLiteral("/dev/full")}));
        QVERIFY(tool.waitForExit());
        QCOMPARE(tool.err.count("cannot write the capture /dev/full: No space left on device"), 1);
        QVERIFY2(tool.err.contains("sent 0 of 1 telegrams, 0 bytes"), tool.err.constData());
    } else {
        Pty pty;
        QVERIFY(pty.isOpen());
        QVERIFY(tool.start(
            {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), QStringLiteral("/dev/full")}));
        QVERIFY(tool.waitForErr("reading"));
        QVERIFY(pty.write(sfm(1, false, "a")));
        QVERIFY2(tool.waitForExit(), tool.err.constData());
        QVERIFY2(
            tool.err.contains("cannot write the capture /dev/full: No space left on device"), tool.err.constData());
        QVERIFY2(tool.lines().value(tool.lines().size() - 1).startsWith("summary: 7 bytes, 1 telegram"),
            tool.out.constData());
    }
    QCOMPARE(tool.exitCode(), 2);
}

void TestRylUtilsLive::blockedOutputHoldsUpNothing_data()
{
    QTest::addColumn<qsizetype>("size"); // bytes written to the line
    QTest::addColumn<bool>("secondSignal"); // else the reader comes back
    QTest::newRow("reader comes back") << qsizetype(256 << 10) << false;
    QTest::newRow("second Ctrl-C") << qsizetype(256 << 10) << true;
    QTest::newRow("more output than the queue holds") << qsizetype(2 << 20) << false;
}

// Standard output is a pipe nobody reads (a pager left open): the monitor still reads the
// whole line into its capture, and hears SIGINT. Once the reader comes back it gets the lines
// and the summary; a second SIGINT instead ends the monitor at once, with the line let go.
void TestRylUtilsLive::blockedOutputHoldsUpNothing()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, secondSignal);
    Pty pty;
    QVERIFY(pty.isOpen());
    Pipe output;
    const QString capture = m_dir.filePath(QStringLiteral("blocked.bin"));
    Tool monitor;
    QVERIFY(monitor.startWithOutput(
        {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), capture}, output.fds[1]));
    output.closeWrite();
    QVERIFY(monitor.waitForErr("reading"));
    const QByteArray stream = telegramStream(size);
    QCOMPARE(pty.writeWithin(stream), stream.size());
    QVERIFY(waitUntil([&] { return readFile(capture).size() == stream.size(); }));
    QCOMPARE(readFile(capture), stream);

    monitor.signal(SIGINT);
    if (secondSignal) {
        QVERIFY2(monitor.waitForErr("Ctrl-C ends at once"), monitor.err.constData());
        QVERIFY(!QFileInfo::exists(lockFileOf(pty.path)));
        monitor.signal(SIGINT);
        QVERIFY(monitor.waitForExit());
        QVERIFY(monitor.crashed());
        return;
    }
    QByteArray lines;
    QVERIFY(waitUntil([&] {
        lines += output.readAvailable();
        return monitor.process.state() == QProcess::NotRunning;
    }));
    QVERIFY(monitor.waitForExit());
    lines += output.readAvailable();
    QCOMPARE(monitor.exitCode(), 0);
    const QByteArray summary = lines.mid(lines.lastIndexOf("summary: "));
    QVERIFY2(summary.startsWith("summary: " + QByteArray::number(stream.size()) + " bytes"), summary.constData());
    if (size > (1 << 20)) { // the queue overflowed: lines dropped, and said so; the summary is whole
        QVERIFY2(monitor.err.contains("standard output is not keeping up; dropping lines"), monitor.err.constData());
        QVERIFY2(
            monitor.err.contains("of output were dropped while standard output was not read"), monitor.err.constData());
    } else {
        QCOMPARE(lines.count('\n'), scanLines(capture).size());
    }
}

// Standard output closed (the pager quits): the monitor ends cleanly, exit status 2, with the
// line closed, its lock file gone and the capture complete.
void TestRylUtilsLive::closedOutputEndsCleanly()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    Pipe output;
    const QString capture = m_dir.filePath(QStringLiteral("closed.bin"));
    Tool monitor;
    QVERIFY(monitor.startWithOutput(
        {QStringLiteral("monitor"), pty.path, QStringLiteral("--capture"), capture}, output.fds[1]));
    output.closeWrite();
    QVERIFY(monitor.waitForErr("reading"));
    const bool locked = QFileInfo::exists(lockFileOf(pty.path));
    output.closeRead();
    const QByteArray telegram = sfm(0x55, false, "x");
    QVERIFY(pty.write(telegram));
    QVERIFY2(monitor.waitForExit(), monitor.err.constData());
    QVERIFY(!monitor.crashed());
    QCOMPARE(monitor.exitCode(), 2);
    QVERIFY2(monitor.err.contains("standard output is closed; stopping"), monitor.err.constData());
    QCOMPARE(readFile(capture), telegram);
    if (locked)
        QVERIFY(!QFileInfo::exists(lockFileOf(pty.path)));
}

// Ctrl-C on a terminal echoes "^C" where the next line would start: the summary starts on a
// line of its own.
void TestRylUtilsLive::summaryAfterCtrlCStartsOnItsOwnLine()
{
    Pty line;
    QVERIFY(line.isOpen());
    Pty terminal; // the monitor's standard output
    QVERIFY(terminal.isOpen());
    Tool monitor;
    QVERIFY(monitor.startWithOutput({QStringLiteral("monitor"), line.path}, terminal.slave()));
    QVERIFY(monitor.waitForErr("reading"));
    QVERIFY(line.write(sfm(1, false, QByteArray())));
    QByteArray shown;
    const auto readTerminal = [&] { shown += terminal.readAvailable(); };
    QVERIFY(waitUntil([&] {
        readTerminal();
        return shown.contains("payload=\n");
    }));
    monitor.signal(SIGINT);
    QVERIFY(waitUntil([&] {
        readTerminal();
        return shown.contains("ranges\n");
    }));
    QVERIFY(monitor.waitForExit());
    QVERIFY2(shown.contains("payload=\n\nsummary: "), shown.constData());
}

// A line that does not take the telegram (nobody reads the other end, and the telegram is more
// than the line holds): send gives up after --timeout, exit status 3.
void TestRylUtilsLive::sendTimesOut()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    QStringList payload;
    for (int i = 0; i < 3; ++i)
        payload << QString::fromLatin1(QByteArray(50000, 'A').toHex());
    Tool send;
    QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--timeout"),
                           QStringLiteral("0.5"), QStringLiteral("--esc")}
        + payload));
    QVERIFY(send.waitForExit());
    QCOMPARE(send.exitCode(), 3);
    QVERIFY2(
        send.err.contains("bytes not written to " + pty.path.toLocal8Bit() + " within 500 ms"), send.err.constData());
}

void TestRylUtilsLive::sendFileWritesEachLine_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("telegrams"); // the encoder's bytes, in order
    QTest::addColumn<int>("count");
    const auto esc = [](const char *hex) { return RylUtils::byteStreamFromEscMessage(QByteArray::fromHex(hex)); };
    QTest::newRow("sfm, every form") << QByteArray("# id#data, as cansend writes it\n\n123#11223344\n  7fff#R  \r\n"
                                                   "10#\n1#11.22.33\n0000007f#80 02\n")
                                     << QStringList()
                                     << sfm(0x123, false, QByteArray::fromHex("11223344")) + sfm(0x7fff, true, {})
            + sfm(0x10, false, {}) + sfm(1, false, QByteArray::fromHex("112233"))
            + sfm(0x7f, false, QByteArray::fromHex("8002"))
                                     << 5;
    QTest::newRow("esc payloads") << QByteArray("414243\n''\n# a comment\n02 03 11\n")
                                  << QStringList {QStringLiteral("--esc")} << esc("414243") + esc("") + esc("020311")
                                  << 3;
    QTest::newRow("the whole file, repeated")
        << QByteArray("123#11\n124#22\n")
        << QStringList {QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--interval"),
               QStringLiteral("10")}
        << (sfm(0x123, false, "\x11") + sfm(0x124, false, "\x22")).repeated(2) << 4;
    QTest::newRow("nothing but comments") << QByteArray("# nothing to send\n\n") << QStringList() << QByteArray() << 0;
}

// send --file puts exactly the encoder's bytes of each line on the line, in order.
void TestRylUtilsLive::sendFileWritesEachLine()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, telegrams);
    QFETCH(int, count);
    Pty pty;
    QVERIFY(pty.isOpen());
    const QString path = m_dir.filePath(QStringLiteral("telegrams.txt"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(file);
    out.close();
    Tool send;
    QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--file"), path} + options));
    QCOMPARE(pty.read(telegrams.size()), telegrams);
    QVERIFY(send.waitForExit());
    QVERIFY2(send.exitCode() == 0, send.err.constData());
    QCOMPARE(pty.readAvailable(), QByteArray());
    QVERIFY(send.out.isEmpty());
    const QByteArray summary = "sent " + QByteArray::number(count) + (count == 1 ? " telegram, " : " telegrams, ")
        + QByteArray::number(telegrams.size()) + " bytes";
    QVERIFY2(send.err.contains(summary), send.err.constData());
}

void TestRylUtilsLive::sendFileRefusesABadLine_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("message"); // after "FILE:"
    QTest::newRow("identifier not hex") << QByteArray("123#11\n12G#11\n") << QStringList()
                                        << QByteArray("2: '12G#11': the identifier '12G' is not hex from 0 to 7fff");
    QTest::newRow("identifier above 7fff")
        << QByteArray("8000#11") << QStringList() << QByteArray("1: '8000#11': the identifier '8000' is not hex");
    QTest::newRow("no #") << QByteArray("\n12311\n") << QStringList() << QByteArray("2: '12311': not ID#DATA");
    QTest::newRow("lone digit") << QByteArray("123#112") << QStringList()
                                << QByteArray("1: '123#112': malformed hex: a lone digit at the end");
    QTest::newRow("256 bytes") << "1#" + QByteArray(256, 'a').toHex() << QStringList()
                               << "1: '1#" + QByteArray(256, 'a').toHex()
            + "': the payload holds 256 bytes; an SFM telegram carries at most 255";
    QTest::newRow("remote request with a length")
        << QByteArray("123#R3") << QStringList() << QByteArray("1: '123#R3': nothing may follow R");
    QTest::newRow("CAN FD form") << QByteArray("123##11") << QStringList()
                                 << QByteArray("1: '123##11': malformed hex: '#' at position 1");
    QTest::newRow("esc, an SFM line") << QByteArray("4142\n123#11\n") << QStringList {QStringLiteral("--esc")}
                                      << QByteArray("2: '123#11': ID#DATA is an SFM telegram");
}

// A file is checked whole before anything is sent: a bad line is named by its number, exit
// status 2, and nothing goes onto the line.
void TestRylUtilsLive::sendFileRefusesABadLine()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, message);
    Pty pty;
    QVERIFY(pty.isOpen());
    const QString path = m_dir.filePath(QStringLiteral("bad.txt"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(file);
    out.close();
    Tool send;
    QVERIFY(send.start(QStringList {QStringLiteral("send"), pty.path, QStringLiteral("--file"), path} + options));
    QVERIFY(send.waitForExit());
    QCOMPARE(send.exitCode(), 2);
    QVERIFY2(send.err.contains(path.toLocal8Bit() + ':' + message), send.err.constData());
    QCOMPARE(pty.readAvailable(), QByteArray());
}

// --repeat 3 --interval 100: three telegrams, at least about the interval apart, on a schedule
// from the first one (the span is two intervals, whatever the delays of each).
void TestRylUtilsLive::sendRepeatKeepsTheInterval()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    const QByteArray telegram = sfm(0x123, false, QByteArray::fromHex("1122"));
    QElapsedTimer clock;
    clock.start();
    Tool send;
    QVERIFY(send.start(
        {QStringLiteral("send"), pty.path, QStringLiteral("--id"), QStringLiteral("0x123"), QStringLiteral("--repeat"),
            QStringLiteral("3"), QStringLiteral("--interval"), QStringLiteral("100"), QStringLiteral("1122")}));
    QList<qint64> times;
    QCOMPARE(readTelegrams(pty, 3, telegram.size(), clock, &times), telegram.repeated(3));
    QVERIFY(send.waitForExit());
    QVERIFY2(send.exitCode() == 0, send.err.constData());
    QVERIFY2(send.err.contains("sent 3 telegrams, " + QByteArray::number(3 * telegram.size()) + " bytes"),
        send.err.constData());
    QCOMPARE(pty.readAvailable(), QByteArray());
    constexpr qint64 slack = 40; // the test's own reading and the scheduler's delays
    QVERIFY2(times[1] - times[0] >= 100 - slack && times[2] - times[1] >= 100 - slack,
        qPrintable(QStringLiteral("telegrams at %1, %2, %3 ms").arg(times[0]).arg(times[1]).arg(times[2])));
    QVERIFY2(times[2] - times[0] >= 200 - slack / 4, qPrintable(QStringLiteral("span %1 ms").arg(times[2] - times[0])));
}

void TestRylUtilsLive::sendRepeatUntilSignal_data()
{
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QByteArray>("counted"); // "sent N" is followed by this
    QTest::newRow("inf, Ctrl-C") << QStringLiteral("inf") << SIGINT << QByteArray(" telegrams, ");
    QTest::newRow("10000, SIGTERM") << QStringLiteral("10000") << int(SIGTERM) << QByteArray(" of 10000 telegrams, ");
}

// A repeat that a signal ends: exit status 0, and the summary counts exactly what went onto the
// line.
void TestRylUtilsLive::sendRepeatUntilSignal()
{
    QFETCH(QString, repeat);
    QFETCH(int, signalNumber);
    QFETCH(QByteArray, counted);
    Pty pty;
    QVERIFY(pty.isOpen());
    const QByteArray telegram = sfm(0x42, false, QByteArray::fromHex("11"));
    Tool send;
    QVERIFY(send.start({QStringLiteral("send"), pty.path, QStringLiteral("--id"), QStringLiteral("0x42"),
        QStringLiteral("--repeat"), repeat, QStringLiteral("--interval"), QStringLiteral("20"), QStringLiteral("11")}));
    QByteArray received = pty.read(3 * telegram.size());
    QCOMPARE(received, telegram.repeated(3));
    send.signal(signalNumber);
    QVERIFY(send.waitForExit());
    QVERIFY2(send.exitCode() == 0, send.err.constData());
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("sent (\\d+)%1(\\d+) bytes").arg(QString::fromLatin1(counted)))
              .match(QString::fromUtf8(send.err));
    QVERIFY2(match.hasMatch(), send.err.constData());
    const qint64 sent = match.captured(1).toLongLong();
    QVERIFY(sent >= 3);
    QCOMPARE(match.captured(2).toLongLong(), sent * telegram.size());
    received += pty.readAvailable();
    QCOMPARE(received, telegram.repeated(sent));
}

// send --file - reads standard input line by line, each telegram sent as its line arrives on
// the line kept open; a bad line ends the sending there, with exit status 2.
void TestRylUtilsLive::sendReadsStandardInputLineByLine()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    Tool send;
    QVERIFY(send.start({QStringLiteral("send"), pty.path, QStringLiteral("--file"), QStringLiteral("-")}));
    const auto write = [&](Tool &tool, const char *text) {
        tool.process.write(text);
        QVERIFY(tool.process.waitForBytesWritten(TIMEOUT_MS));
    };
    write(send, "123#11\n");
    const QByteArray first = sfm(0x123, false, "\x11");
    QCOMPARE(pty.read(first.size()), first);
    write(send, "\n# a comment\n124#");
    // send has read the line's start on its own: the rest comes later.
    QVERIFY(waitUntil([&] { return ToolTestSupport::standardInputTaken(send.process.processId()); }));
    write(send, "22\n");
    const QByteArray second = sfm(0x124, false, "\x22");
    QCOMPARE(pty.read(second.size()), second);
    QCOMPARE(send.process.state(), QProcess::Running);
    write(send, "bad\n125#33\n");
    QVERIFY(send.waitForExit());
    QCOMPARE(send.exitCode(), 2);
    QVERIFY2(send.err.contains("standard input:5: 'bad': not ID#DATA"), send.err.constData());
    QVERIFY2(send.err.contains("sent 2 telegrams, " + QByteArray::number(first.size() + second.size()) + " bytes"),
        send.err.constData());
    QCOMPARE(pty.readAvailable(), QByteArray()); // nothing after the bad line

    // To its end, without a newline at the end.
    Tool rest;
    QVERIFY(rest.start(
        {QStringLiteral("send"), pty.path, QStringLiteral("--esc"), QStringLiteral("--file"), QStringLiteral("-")}));
    write(rest, "4142\n43");
    rest.process.closeWriteChannel();
    const QByteArray payloads = RylUtils::byteStreamFromEscMessage("AB") + RylUtils::byteStreamFromEscMessage("C");
    QCOMPARE(pty.read(payloads.size()), payloads);
    QVERIFY(rest.waitForExit());
    QVERIFY2(rest.exitCode() == 0, rest.err.constData());
}

// monitor --interval 1 on a 9600 8N1 line (960 bytes/s at most) that carries 480 bytes/s:
// about 50 % in the whole intervals; the summary's figures agree with them.
void TestRylUtilsLive::monitorIntervalShowsTheLoad()
{
    Pty pty;
    QVERIFY(pty.isOpen());
    Tool monitor;
    QVERIFY(monitor.start({QStringLiteral("monitor"), pty.path, QStringLiteral("--baud"), QStringLiteral("9600"),
        QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--json"), QStringLiteral("--summary")}));
    QVERIFY(monitor.waitForErr("reading"));
    const QByteArray telegram = sfm(0x123, false, "ABCDEF");
    QByteArray chunk; // 48 bytes or a little more, every 100 ms
    while (chunk.size() < 48)
        chunk += telegram;
    const double expectedLoad = 100.0 * 10.0 * double(chunk.size()) / 960.0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 36; ++i) {
        QVERIFY(pty.write(chunk));
        const qint64 next = (i + 1) * 100;
        QTest::qWait(static_cast<int>(qMax<qint64>(0, next - clock.elapsed())));
    }
    monitor.signal(SIGINT);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 0);
    QList<QJsonObject> intervals;
    QJsonObject summary;
    for (const QByteArray &line : monitor.lines()) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("type")) == QLatin1String("interval"))
            intervals.append(object);
        else if (object.value(QStringLiteral("type")) == QLatin1String("summary"))
            summary = object;
        else
            QFAIL(line.constData()); // --summary shows no segment
    }
    QVERIFY2(intervals.size() >= 3, monitor.out.constData());
    // The first interval began before the test's traffic, and the last one it may have cut.
    for (qsizetype i = 1; i < intervals.size() - 1; ++i) {
        const QJsonObject &interval = intervals.at(i);
        const double load = interval.value(QStringLiteral("load")).toDouble();
        QVERIFY2(load > expectedLoad - 15 && load < expectedLoad + 15, QJsonDocument(interval).toJson().constData());
        QCOMPARE(interval.value(QStringLiteral("seconds")).toDouble(), 1.0);
        QCOMPARE(interval.value(QStringLiteral("bytesPerSecond")).toDouble(),
            interval.value(QStringLiteral("bytes")).toDouble());
        QVERIFY(JSON_TIME.match(interval.value(QStringLiteral("time")).toString()).hasMatch());
    }
    const QJsonObject load = summary.value(QStringLiteral("load")).toObject();
    QCOMPARE(load.value(QStringLiteral("intervals")).toInteger(), intervals.size());
    const double minimum = load.value(QStringLiteral("minimum")).toDouble();
    const double mean = load.value(QStringLiteral("mean")).toDouble();
    const double maximum = load.value(QStringLiteral("maximum")).toDouble();
    QVERIFY(minimum <= mean && mean <= maximum && maximum < expectedLoad + 15);
    const QJsonArray busiest = summary.value(QStringLiteral("busiest")).toArray();
    QCOMPARE(busiest.size(), 1);
    QCOMPARE(busiest.at(0)[QStringLiteral("id")].toInt(), 0x123);
    QCOMPARE(
        busiest.at(0)[QStringLiteral("telegrams")].toInteger(), summary.value(QStringLiteral("telegrams")).toInteger());
}

void TestRylUtilsLive::monitorIntervalOverTcpHasNoLoad_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("tcp://") << QStringLiteral("tcp");
    QTest::newRow("TCP://") << QStringLiteral("TCP"); // a URL's scheme in any case
}

// Over TCP the device server sets the line's speed: the intervals carry their counts, but no
// load; and the recording describes the line as raw TCP, not by serial settings that do not apply
// (from which a scan of the recording would work out a load).
void TestRylUtilsLive::monitorIntervalOverTcpHasNoLoad()
{
    QFETCH(QString, scheme);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString recording = m_dir.filePath(QStringLiteral("over-%1.pcapng").arg(scheme));
    Tool monitor;
    QVERIFY(monitor.start(
        {QStringLiteral("monitor"), QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort()),
            QStringLiteral("--interval"), QStringLiteral("0.2"), QStringLiteral("--json"), QStringLiteral("--summary"),
            QStringLiteral("--record"), recording}));
    QVERIFY(waitUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    QVERIFY(monitor.waitForErr("reading"));
    const QByteArray telegram = sfm(0x321, false, QByteArray::fromHex("aa"));
    peer->write(telegram);
    QVERIFY(peer->waitForBytesWritten(TIMEOUT_MS));
    QVERIFY(monitor.waitForLines(2));
    monitor.signal(SIGTERM);
    QVERIFY(monitor.waitForExit());
    QCOMPARE(monitor.exitCode(), 0);
    qint64 bytes = 0;
    for (const QByteArray &line : monitor.lines()) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("type")) == QLatin1String("interval")) {
            QVERIFY2(object.value(QStringLiteral("load")).isNull(), line.constData());
            bytes += object.value(QStringLiteral("bytes")).toInteger();
        } else {
            const QJsonObject load = object.value(QStringLiteral("load")).toObject();
            QVERIFY2(
                load.value(QStringLiteral("mean")).isNull() && load.value(QStringLiteral("intervals")).toInteger() >= 2,
                line.constData());
        }
    }
    QVERIFY(bytes <= telegram.size()); // the last interval may be unfinished

    const PcapngTestSupport::ReadResult recorded = PcapngTestSupport::readRecording(recording);
    QCOMPARE(recorded.interfaces.size(), 1);
    QCOMPARE(recorded.interfaces.at(0).description, QStringLiteral("raw TCP"));
}

// simulate, with nobody reading: whole telegrams of the stream of the seed, never blocked by
// the missing reader, the counts adding up; and its link replaces only one it left itself.
void TestRylUtilsLive::simulateSendsTheGeneratedStream()
{
    const QString capture = m_dir.filePath(QStringLiteral("simulated.bin"));
    Tool simulate;
    QVERIFY(simulate.start({QStringLiteral("simulate"), QStringLiteral("--seed"), QStringLiteral("3"),
        QStringLiteral("--rate"), QStringLiteral("5000"), QStringLiteral("--count"), QStringLiteral("400"),
        QStringLiteral("--capture"), capture}));
    QVERIFY(simulate.waitForExit(30000));
    QCOMPARE(simulate.exitCode(), 0);
    QVERIFY(simulate.lines().value(0).startsWith("/dev/pts/"));
    const SimulateCounts counts = simulateCounts(simulate.err);
    QCOMPARE(counts.generated, 400);
    QVERIFY2(counts.skipped > 0, simulate.err.constData()); // the line held 2 KiB, and nobody read it
    QString why;
    QVERIFY2(isSimulatedStream(readFile(capture), 3, counts, &why), qPrintable(why));

    // Refused: a file, a user's own link (which stays), a link to somewhere else in /dev.
    const QString file = m_dir.filePath(QStringLiteral("not-a-link"));
    QFile plain(file);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("keep");
    plain.close();
    const QString own = m_dir.filePath(QStringLiteral("my-adapter"));
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), own));
    for (const auto &[path, message] : {std::pair {file, QByteArray("not a symbolic link")},
             std::pair {own, QByteArray("a symbolic link to /dev/null exists, which simulate did not make")}}) {
        Tool refused;
        QVERIFY(refused.start({QStringLiteral("simulate"), QStringLiteral("--link"), path}));
        QVERIFY(refused.waitForExit());
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY2(refused.err.contains(message), refused.err.constData());
    }
    QCOMPARE(readFile(file), QByteArray("keep"));
    QCOMPARE(QFileInfo(own).symLinkTarget(), QStringLiteral("/dev/null"));
}

void TestRylUtilsLive::simulateKeepsEveryByteForAReader_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("20k/s") << 20000;
    QTest::newRow("200k/s") << 200000;
}

// A monitor reads the simulator's line as fast as it can: its capture is one piece of the
// simulator's, without a hole, and what the simulator's capture holds is whole telegrams of
// its stream, as its counts say.
void TestRylUtilsLive::simulateKeepsEveryByteForAReader()
{
    QFETCH(int, rate);
    const QString sent = m_dir.filePath(QStringLiteral("fast-sent.bin"));
    const QString received = m_dir.filePath(QStringLiteral("fast-received.bin"));
    Tool simulate;
    QVERIFY(simulate.start({QStringLiteral("simulate"), QStringLiteral("--rate"), QString::number(rate),
        QStringLiteral("--seed"), QStringLiteral("5"), QStringLiteral("--capture"), sent}));
    QVERIFY(simulate.waitForLines(1));
    Tool monitor;
    QVERIFY(monitor.start({QStringLiteral("monitor"), QString::fromLocal8Bit(simulate.lines().at(0)),
        QStringLiteral("--capture"), received}));
    QVERIFY(monitor.waitForErr("reading"));
    QVERIFY(waitUntil([&] { return readFile(received).size() > (512 << 10); }, 60000));
    simulate.signal(SIGTERM);
    QVERIFY(simulate.waitForExit());
    QCOMPARE(simulate.exitCode(), 0);
    QVERIFY(monitor.waitForExit()); // the simulator's line hangs up
    const QByteArray monitored = readFile(received);
    const QByteArray all = readFile(sent);
    QVERIFY(all.size() >= monitored.size());
    // The monitor may start in the middle of a telegram; from there on it has every byte.
    QVERIFY2(
        all.contains(monitored), qPrintable(QStringLiteral("%1 of %2 bytes").arg(monitored.size()).arg(all.size())));
    QString why;
    QVERIFY2(isSimulatedStream(all, 5, simulateCounts(simulate.err), &why), qPrintable(why));
}

// simulate --link and monitor on the link: live, decoded traffic. The link replaces one left
// behind by an earlier simulator, and goes with the simulator.
void TestRylUtilsLive::simulateAndMonitorEndToEnd()
{
    const QString link = m_dir.filePath(QStringLiteral("line"));
    const QString sent = m_dir.filePath(QStringLiteral("sent.bin"));
    const QString received = m_dir.filePath(QStringLiteral("received.bin"));
    QVERIFY(QFile::link(QStringLiteral("/dev/pts/999999"), link)); // as a killed simulator leaves it
    Tool simulate;
    QVERIFY(simulate.start({QStringLiteral("simulate"), QStringLiteral("--link"), link, QStringLiteral("--rate"),
        QStringLiteral("50"), QStringLiteral("--seed"), QStringLiteral("7"), QStringLiteral("--capture"), sent}));
    QVERIFY(simulate.waitForLines(1));
    QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromLocal8Bit(simulate.lines().at(0)));

    Tool monitor;
    QVERIFY(monitor.start({QStringLiteral("monitor"), link, QStringLiteral("--count"), QStringLiteral("20"),
        QStringLiteral("--capture"), received}));
    QVERIFY(monitor.waitForExit(30000));
    QVERIFY2(monitor.exitCode() == 0 || monitor.exitCode() == 1, monitor.err.constData());
    int telegrams = 0;
    int summaries = 0;
    for (const QByteArray &line : monitor.lines()) {
        telegrams += line.contains("  telegram  ") || line.contains("  error  ");
        summaries += line.startsWith("summary: ");
    }
    QCOMPARE(telegrams, 20);
    QCOMPARE(summaries, 1);
    const QByteArray monitored = readFile(received);
    QVERIFY(!monitored.isEmpty());
    QVERIFY(readFile(sent).contains(monitored)); // what was sent, as it was sent

    simulate.signal(SIGTERM);
    QVERIFY(simulate.waitForExit());
    QCOMPARE(simulate.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TestRylUtilsLive)
#include "tst_rylutils_live.moc"
