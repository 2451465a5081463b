// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils top, the full-screen tool under tmux, on a pseudo-terminal that the test writes to or on
// a recording that it writes with PcapngWriter. The screen is read back with capture-pane, its
// highlighting with capture-pane -e. Its table is tst_rylutils_top_table's.
#include "tmux_test_support.h"
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using ToolTestSupport::Cell;
using ToolTestSupport::Tmux;

namespace {

using ToolTestSupport::TIMEOUT_MS; // for anything the tool should do at once; CI may be slow

QByteArray sfm(unsigned int id, const QByteArray &payload, bool rtr = false)
{
    return PcapngTestSupport::sfm(id, rtr, payload);
}

// Quits top with q; false unless the pane then says it exited with status 0.
bool quitTop(Tmux &tmux)
{
    tmux.keys(QStringLiteral("q"));
    return tmux.waitFor(QStringLiteral("top exited with 0"));
}

// A recording of one line in both directions, the packets @p gapMs apart: 0x11 sent (01, then
// 02) and 0x22 received (aa, then ab), alternately, 0x11 first.
bool writeRecording(const QString &path, qint64 gapMs)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Declared after the file it writes to, so it is destroyed first, while its device still
    // exists. The file then closes as the function returns, and a tool started afterwards finds
    // the whole recording.
    RylUtils::PcapngWriter writer(&file, QStringLiteral("tst_rylutils_top"));
    // The packets below name no interface, so the one added here has to be the first, with index
    // 0.
    if (writer.addInterface({QStringLiteral("/dev/ttyS0"), QStringLiteral("9600 8N1")}) != 0)
        return false;
    // A fixed start makes the recording the same in each run. The factor is 64 bits wide from the
    // outset: the product, 1.7e18, would overflow an int but stays well below the qint64 limit of
    // about 9.2e18.
    const qint64 startNs = Q_INT64_C(1700000000) * 1000000000;
    const struct
    {
        RylUtils::PcapngPacket::Direction direction;
        QByteArray telegram;
    } packets[] = {
        {RylUtils::PcapngPacket::Outbound, sfm(0x11, QByteArray::fromHex("01"))},
        {RylUtils::PcapngPacket::Inbound, sfm(0x22, QByteArray::fromHex("aa"))},
        {RylUtils::PcapngPacket::Outbound, sfm(0x11, QByteArray::fromHex("02"))},
        {RylUtils::PcapngPacket::Inbound, sfm(0x22, QByteArray::fromHex("ab"))},
    };
    // With a gap of 400 ms the packets lie at 0, 400, 800 and 1200 ms after the start, so four
    // packets span three gaps. The expected rates and ages of the replay tests are worked out from
    // these offsets.
    qint64 timeNs = startNs;
    for (const auto &packet : packets) {
        RylUtils::PcapngPacket written;
        written.time = timeNs;
        written.timeKnown = true;
        written.direction = packet.direction;
        written.data = packet.telegram;
        if (!writer.writePacket(written))
            return false;
        // Milliseconds to nanoseconds. A gap of 2000 ms is already 2000000000 ns, and qint64 keeps
        // larger gaps from overflowing.
        timeNs += gapMs * 1000000;
    }
    return true;
}

// @p count bytes read from @p fd (the end that a host opened by the --pty link), or what came in time.
QByteArray readFrom(int fd, qsizetype count)
{
    // The result can be shorter than asked, after a timeout, an end of file or an error, and also
    // longer, since each read takes whatever is there up to the buffer's size. Callers compare it
    // with the full expected bytes, so both cases show up as a mismatch.
    QByteArray got;
    const QDeadlineTimer deadline(TIMEOUT_MS);
    while (got.size() < count && !deadline.hasExpired()) {
        pollfd readable {fd, POLLIN, 0};
        // A short wait, so that the deadline is looked at about every 50 ms. A timeout and a
        // failed poll, such as one broken off by a signal, are treated alike: try again until the
        // deadline.
        if (::poll(&readable, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file. A negative result other than EINTR is final too, such as
        // the error that a terminal gives after its other end has hung up. What was read so far is
        // still returned.
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got;
}

// A pseudo-terminal pair: the test writes the line's bytes to the master, the tool opens the
// device end by its path.
using Pty = ToolTestSupport::PtyPair;

// The line of @p screen that starts with @p prefix, or "".
QString lineStarting(const QString &screen, const QString &prefix)
{
    // The first match wins. Prefixes should end with a blank, since "0x1" would also find the row
    // of 0x14 or 0x100. The empty string for a missing row lets callers chain contains(), which is
    // then false.
    const QStringList lines = screen.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line;
    }
    return {};
}

// The order in which the identifiers @p ids appear on @p screen, as their rows' prefixes.
QStringList rowOrder(const QString &screen, const QStringList &ids)
{
    // Comparing the result with an expected list checks presence and order at once: a missing row
    // leaves a gap, a row drawn twice appears twice. The identifier has to open the line, so this
    // suits tables without a direction column.
    QStringList order;
    for (const QString &line : screen.split(QLatin1Char('\n'))) {
        for (const QString &id : ids) {
            if (line.startsWith(id + QLatin1Char(' ')))
                order.append(id);
        }
    }
    return order;
}

} // namespace

#define REQUIRE_TMUX(tmux)                                                                                             \
    do {                                                                                                               \
        if (!(tmux).available()) {                                                                                     \
            if (qEnvironmentVariableIsSet("CI"))                                                                       \
                QFAIL("tmux is not installed (Debian: tmux)");                                                         \
            QSKIP("tmux is not installed (Debian: tmux)");                                                             \
        }                                                                                                              \
    } while (false)

class TestRylutilsTop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void rowsAndHighlighting();
    void pauseSortAndClear();
    void resizeRedrawsAtTheNewSize();
    void endingRestoresTheTerminal_data();
    void endingRestoresTheTerminal();
    void lostLineShowsAndEndsWithStatus3_data();
    void lostLineShowsAndEndsWithStatus3();
    void reconnectShowsTheLineComingBack_data();
    void reconnectShowsTheLineComingBack();
    void rawCaptureIsReadAtOnce();
    void recordingIsReplayedAtItsPace_data();
    void recordingIsReplayedAtItsPace();
    void pauseDuringAReplay();
    void replayAtAnExtremeSpeed_data();
    void replayAtAnExtremeSpeed();
    void tapForwardsAndShowsBothDirections_data();
    void tapForwardsAndShowsBothDirections();
    void refusesAStandardOutputThatIsNotATerminal();
    void refusesSpeedWithoutARecording_data();
    void refusesSpeedWithoutARecording();

private:
    // A script for the pane: records the terminal's modes, runs @p command, then prints its exit
    // status and records the modes again; the shell stays so that the screen can be read.
    QString paneScript(const QString &command);
    // Starts "rylutils top @p arguments" in the pane through paneScript(); @p arguments as the
    // shell reads them, quoted where needed. False when the pane does not start.
    bool startTop(Tmux &tmux, const QString &arguments);
    // Starts top on @p pty's device end; false unless the pair opened and top says it is reading.
    bool startTopReading(Tmux &tmux, const Pty &pty);

    QTemporaryDir m_dir;
    int m_scripts = 0;
    int m_sanitizerExitsSeen = 0; // by the tests before
};

// The directory is made when the test object is constructed, so this is the first place to report
// a failure. If it fails here, Qt Test does not run the test functions.
void TestRylutilsTop::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Every run of the tool ends (q at the latest, when the test's Tmux goes), and none of them may end
// with ThreadSanitizer's exit status: the screen and the reading thread share the table.
void TestRylutilsTop::cleanup()
{
    const int exits = Tmux::sanitizerExits() - m_sanitizerExitsSeen;
    m_sanitizerExitsSeen = Tmux::sanitizerExits();
    QVERIFY2(exits == 0, "the tool ended with ThreadSanitizer's exit status; its report is on the pane's screen");
}

QString TestRylutilsTop::paneScript(const QString &command)
{
    const QString dir = m_dir.path() + QStringLiteral("/run%1").arg(++m_scripts);
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/pane.sh");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // A trap, not an ignored SIGINT: the tool gets the default disposition, and the shell lives
    // on after a Ctrl-C to say how the tool ended.
    file.write(QStringLiteral("cd '%1'\n"
                              "trap ':' INT\n"
                              "stty -g > modes.before\n"
                              "echo 'the shell before top'\n"
                              "%2\n"
                              "status=$?\n"
                              "echo \"top exited with $status\"\n"
                              "echo $status > status.tmp && mv status.tmp status\n"
                              "stty -g > modes.tmp && mv modes.tmp modes.after\n"
                              "exec sleep 600\n")
                   .arg(dir, command)
                   .toUtf8());
    return path;
}

bool TestRylutilsTop::startTop(Tmux &tmux, const QString &arguments)
{
    return tmux.start(paneScript(QStringLiteral("'%1' top %2").arg(QStringLiteral(RYLUTILS_TOOL), arguments)));
}

bool TestRylutilsTop::startTopReading(Tmux &tmux, const Pty &pty)
{
    return !pty.path.isEmpty() && startTop(tmux, QStringLiteral("'%1'").arg(pty.path))
        && tmux.waitFor(QStringLiteral("reading "));
}

void TestRylutilsTop::rowsAndHighlighting()
{
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    Pty pty;
    QVERIFY(startTopReading(tmux, pty));

    QVERIFY(pty.write(
        sfm(0x100, QByteArray::fromHex("112233")) + sfm(0x2a, QByteArray::fromHex("aa")) + sfm(0x7fff, {}, true)));
    QVERIFY(tmux.waitForScreen([](const QString &screen) {
        return lineStarting(screen, QStringLiteral("0x100 ")).contains(QLatin1String("11 22 33"))
            && lineStarting(screen, QStringLiteral("0x2a ")).contains(QLatin1String(" aa"))
            && lineStarting(screen, QStringLiteral("0x7fff ")).contains(QLatin1String(" R "))
            && screen.contains(QLatin1String("telegrams 3 "));
    }));

    // Where each payload byte of a row is drawn, and whether it is in reverse video.
    const auto reversed = [&tmux](const QString &prefix) {
        QString flags;
        const QList<QList<Cell>> lines = tmux.cells();
        qsizetype payloadColumn = -1;
        for (const QList<Cell> &line : lines) {
            QString text;
            for (const Cell &cell : line)
                text += cell.ch;
            if (payloadColumn < 0)
                payloadColumn = text.indexOf(QLatin1String("PAYLOAD"));
            if (payloadColumn < 0 || !text.startsWith(prefix))
                continue;
            for (qsizetype column = payloadColumn; column + 1 < line.size(); column += 3)
                flags += line.at(column).reverse && line.at(column + 1).reverse ? QLatin1Char('1') : QLatin1Char('0');
        }
        return flags;
    };
    QCOMPARE(reversed(QStringLiteral("0x100 ")), QStringLiteral("000"));

    QVERIFY(pty.write(sfm(0x100, QByteArray::fromHex("114433"))));
    QVERIFY(tmux.waitForScreen([](const QString &screen) {
        return lineStarting(screen, QStringLiteral("0x100 ")).contains(QLatin1String("11 44 33"));
    }));
    QCOMPARE(reversed(QStringLiteral("0x100 ")), QStringLiteral("010"));
    QCOMPARE(reversed(QStringLiteral("0x2a ")), QStringLiteral("0"));

    // h: the bytes changed within the last 2 s, also those that the latest telegram left alone.
    // Both telegrams in one write, so that both changes are as recent as can be.
    tmux.keys(QStringLiteral("h"));
    QVERIFY(tmux.waitFor(QStringLiteral("highlight: recent")));
    QVERIFY(pty.write(sfm(0x100, QByteArray::fromHex("116633")) + sfm(0x100, QByteArray::fromHex("116655"))));
    QVERIFY(tmux.waitForScreen([](const QString &screen) {
        return lineStarting(screen, QStringLiteral("0x100 ")).contains(QLatin1String("11 66 55"));
    }));
    QCOMPARE(reversed(QStringLiteral("0x100 ")), QStringLiteral("011"));
    // h again: none.
    tmux.keys(QStringLiteral("h"));
    QVERIFY(tmux.waitFor(QStringLiteral("highlight: off")));
    QCOMPARE(reversed(QStringLiteral("0x100 ")), QStringLiteral("000"));
    tmux.keys(QStringLiteral("h"));
    QVERIFY(tmux.waitFor(QStringLiteral("highlight: last")));
    QCOMPARE(reversed(QStringLiteral("0x100 ")), QStringLiteral("001"));
}

void TestRylutilsTop::pauseSortAndClear()
{
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    Pty pty;
    QVERIFY(startTopReading(tmux, pty));

    // 0x200 three times, 0x300 twice, 0x100 once and last.
    const QByteArray payload = QByteArray::fromHex("01");
    QVERIFY(pty.write(sfm(0x200, payload) + sfm(0x200, payload) + sfm(0x200, payload) + sfm(0x300, payload)
        + sfm(0x300, payload) + sfm(0x100, payload)));
    const QStringList ids {QStringLiteral("0x100"), QStringLiteral("0x200"), QStringLiteral("0x300")};
    QString screen;
    // The status lines come before the rows in each redraw, and tmux may show a redraw half done:
    // wait for the rows too.
    QVERIFY(tmux.waitForScreen(
        [&ids](const QString &s) { return s.contains(QLatin1String("telegrams 6 ")) && rowOrder(s, ids) == ids; },
        &screen));
    QVERIFY(screen.contains(QLatin1String("sort: identifier")));

    const QList<std::pair<QString, QStringList>> sorts {
        {QStringLiteral("sort: count"), {QStringLiteral("0x200"), QStringLiteral("0x300"), QStringLiteral("0x100")}},
        {QStringLiteral("sort: rate"), {QStringLiteral("0x200"), QStringLiteral("0x300"), QStringLiteral("0x100")}},
        {QStringLiteral("sort: recent"), {QStringLiteral("0x100"), QStringLiteral("0x300"), QStringLiteral("0x200")}},
        {QStringLiteral("sort: identifier"), ids},
    };
    for (const auto &[label, order] : sorts) {
        tmux.keys(QStringLiteral("s"));
        QVERIFY2(tmux.waitFor(label), qPrintable(label));
        QCOMPARE(rowOrder(tmux.screen(), ids), order);
    }

    // Space: the screen stays as it is, but what arrives meanwhile is counted.
    tmux.keys(QStringLiteral("Space"));
    QVERIFY(tmux.waitFor(QStringLiteral("PAUSED")));
    QVERIFY(pty.write(sfm(0x400, payload) + sfm(0x100, payload)));
    // Five redraws (top redraws every 100 ms) that must not happen: a paused top that redrew would
    // show the new counts at the first of them.
    QTest::qWait(500);
    screen = tmux.screen();
    QVERIFY(screen.contains(QLatin1String("telegrams 6 ")));
    QVERIFY(!screen.contains(QLatin1String("0x400")));
    tmux.keys(QStringLiteral("Space"));
    QVERIFY(tmux.waitForScreen([](const QString &s) {
        return !s.contains(QLatin1String("PAUSED")) && s.contains(QLatin1String("telegrams 8 "))
            && lineStarting(s, QStringLiteral("0x400 ")).contains(QLatin1String(" 1 "))
            && lineStarting(s, QStringLiteral("0x100 ")).contains(QLatin1String(" 2 "));
    }));

    // c: an empty table, and a fresh count for what comes next.
    tmux.keys(QStringLiteral("c"));
    QVERIFY(tmux.waitForScreen([&ids](const QString &s) {
        return s.contains(QLatin1String("telegrams 0 ")) && s.contains(QLatin1String("identifiers 0"))
            && rowOrder(s, ids).isEmpty();
    }));
    QVERIFY(pty.write(sfm(0x300, payload)));
    QVERIFY(tmux.waitForScreen([](const QString &s) {
        return s.contains(QLatin1String("telegrams 1 "))
            && lineStarting(s, QStringLiteral("0x300 ")).contains(QLatin1String(" 1 "));
    }));
}

void TestRylutilsTop::resizeRedrawsAtTheNewSize()
{
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    Pty pty;
    QVERIFY(startTopReading(tmux, pty));
    QByteArray rows;
    for (unsigned int id = 1; id <= 20; ++id)
        rows += sfm(id, QByteArray(15, char(id))); // 45 columns of payload, from column 55
    QVERIFY(pty.write(rows));
    QVERIFY(tmux.waitForScreen([](const QString &s) {
        return s.contains(QLatin1String("telegrams 20 "))
            && lineStarting(s, QStringLiteral("0x14 ")).endsWith(QLatin1String("14"));
    }));

    // Smaller: the keys line on the new last line, with the rows that fit and a scroll hint; the
    // payloads cut, with a mark.
    QVERIFY(tmux.resize(80, 12));
    QString screen;
    QVERIFY(tmux.waitForScreen(
        [](const QString &s) {
            const QStringList lines = s.split(QLatin1Char('\n'));
            return lines.size() >= 12 && lines.at(11).startsWith(QLatin1String("rows 1-8 of 20  q quit"));
        },
        &screen));
    QVERIFY(lineStarting(screen, QStringLiteral("0x1 ")).endsWith(QLatin1Char('>')));
    QVERIFY(lineStarting(screen, QStringLiteral("0x1 ")).size() <= 80);
    // Scrolling to the end.
    tmux.keys(QStringLiteral("NPage"));
    tmux.keys(QStringLiteral("NPage"));
    QVERIFY(tmux.waitFor(QStringLiteral("rows 13-20 of 20")));
    QVERIFY(tmux.screen().contains(QLatin1String("\n0x14 ")));

    // Larger again: every row.
    QVERIFY(tmux.resize(120, 40));
    QVERIFY(tmux.waitForScreen([](const QString &s) {
        return !lineStarting(s, QStringLiteral("0x1 ")).isEmpty() && !lineStarting(s, QStringLiteral("0x14 ")).isEmpty()
            && !s.contains(QLatin1String("rows "));
    }));
}

void TestRylutilsTop::endingRestoresTheTerminal_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("q") << "q";
    QTest::newRow("Ctrl-C") << "C-c";
    QTest::newRow("SIGTERM") << "SIGTERM";
}

void TestRylutilsTop::endingRestoresTheTerminal()
{
    QFETCH(QString, how);
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    // The tool's process id, for SIGTERM: the inner shell becomes the tool.
    const QString script = paneScript(QStringLiteral("sh -c 'echo $$ > top.pid; exec \"$0\" top \"$1\"' '%1' '%2'")
                                          .arg(QStringLiteral(RYLUTILS_TOOL), pty.path));
    QVERIFY(tmux.start(script));
    QVERIFY(tmux.waitFor(QStringLiteral("reading ")));
    // A drawn table first, so that the test sees the tool leave its full screen and not merely end
    // during its start.
    QVERIFY(pty.write(sfm(0x123, QByteArray::fromHex("11"))));
    QVERIFY(tmux.waitFor(QStringLiteral("telegrams 1 ")));

    const QString dir = QFileInfo(script).path();
    if (how == QLatin1String("SIGTERM")) {
        // The shell writes the file before it turns into the tool, and the tool has already drawn
        // its screen, so the number is complete by now.
        QFile pidFile(dir + QStringLiteral("/top.pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const pid_t pid = pidFile.readAll().trimmed().toInt();
        // toInt() gives 0 for text that is no number, and kill() with 0 would signal the whole
        // process group of the test.
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, SIGTERM), 0);
    } else {
        tmux.keys(how);
    }
    QString screen;
    QVERIFY(tmux.waitForScreen([](const QString &s) { return s.contains(QLatin1String("top exited with")); }, &screen));
    // The shell's screen again, as it was, and the tool's table gone with the alternate screen.
    QVERIFY2(screen.startsWith(QLatin1String("the shell before top\ntop exited with 0\n")), qPrintable(screen));
    QVERIFY(!screen.contains(QLatin1String("PAYLOAD")));
    // The terminal's modes (echo, canonical input, ...) as they were before.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir + QStringLiteral("/modes.after")), TIMEOUT_MS);
    // The script makes this file by renaming a finished one, so it is complete as soon as it
    // exists. The exit message is printed before that, which is why seeing the message alone is
    // not enough.
    QFile before(dir + QStringLiteral("/modes.before"));
    QFile after(dir + QStringLiteral("/modes.after"));
    QVERIFY(before.open(QIODevice::ReadOnly));
    QVERIFY(after.open(QIODevice::ReadOnly));
    const QByteArray modes = before.readAll();
    // Two empty files would compare as equal, for instance if stty had failed both times.
    QVERIFY(!modes.isEmpty());
    QCOMPARE(after.readAll(), modes);
}

void TestRylutilsTop::lostLineShowsAndEndsWithStatus3_data()
{
    QTest::addColumn<int>("lines"); // 1: a line; 2: a tap, host and device
    QTest::addColumn<int>("lostSide");
    QTest::addColumn<QString>("rowPrefix");
    QTest::newRow("a line") << 1 << 0 << QStringLiteral("0x123 ");
    QTest::newRow("tap, the host hangs up") << 2 << 0 << QStringLiteral("A>B  0x123 ");
    QTest::newRow("tap, the device hangs up") << 2 << 1 << QStringLiteral("A>B  0x123 ");
}

// The table stays, with the loss in the status line, until q.
void TestRylutilsTop::lostLineShowsAndEndsWithStatus3()
{
    QFETCH(int, lines);
    QFETCH(int, lostSide);
    QFETCH(QString, rowPrefix);
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    std::array<Pty, 2> sides;
    QVERIFY(!sides[0].path.isEmpty() && !sides[1].path.isEmpty());
    const QString paths = lines == 1 ? QStringLiteral("'%1'").arg(sides[0].path)
                                     : QStringLiteral("'%1' '%2'").arg(sides[0].path, sides[1].path);
    QVERIFY(startTop(tmux, paths));
    QVERIFY(tmux.waitFor(lines == 1 ? QStringLiteral("reading ") : QStringLiteral("rylutils top  tapping ")));
    QVERIFY(sides[0].write(sfm(0x123, QByteArray::fromHex("11"))));
    QVERIFY(tmux.waitFor(QStringLiteral("telegrams 1 ")));
    const QString lostPath = sides[static_cast<size_t>(lostSide)].path;
    sides[static_cast<size_t>(lostSide)].close();
    QVERIFY(tmux.waitForScreen([&lostPath, &rowPrefix](const QString &s) {
        return s.startsWith(QStringLiteral("rylutils top  lost %1: ").arg(lostPath))
            && s.contains(QLatin1String("\nthe line is lost (exit status 3)  q quit")) && s.contains(rowPrefix);
    }));
    tmux.keys(QStringLiteral("q"));
    QVERIFY(tmux.waitFor(QStringLiteral("top exited with 3")));
    QVERIFY(tmux.screen().contains(QStringLiteral("rylutils: lost %1: ").arg(lostPath)));
}

void TestRylutilsTop::reconnectShowsTheLineComingBack_data()
{
    QTest::addColumn<bool>("tap"); // the line is a tap's device, behind a host
    QTest::addColumn<QString>("rowPrefix");
    QTest::newRow("a line") << false << QStringLiteral("0x1 ");
    QTest::newRow("tap, the device") << true << QStringLiteral("B>A  0x1 ");
}

// The line goes away and comes back behind its link: one table over the gap. Under a tap, the
// bytes that the host sent meanwhile reach the device once it is back.
void TestRylutilsTop::reconnectShowsTheLineComingBack()
{
    QFETCH(bool, tap);
    QFETCH(QString, rowPrefix);
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    const QString link = m_dir.path() + (tap ? QStringLiteral("/tap-device") : QStringLiteral("/reconnecting-line"));
    Pty host;
    auto first = std::make_unique<Pty>();
    QVERIFY(!host.path.isEmpty() && !first->path.isEmpty());
    QVERIFY(QFile::link(first->path, link));
    const QString lines = tap ? QStringLiteral("'%1' '%2'").arg(host.path, link) : QStringLiteral("'%1'").arg(link);
    QVERIFY(startTop(tmux, QStringLiteral("--reconnect %1").arg(lines)));
    const QString reading = tap ? QStringLiteral("tapping") : QStringLiteral("reading");
    QVERIFY(tmux.waitFor(QStringLiteral("rylutils top  %1 ").arg(reading)));
    QVERIFY(first->write(sfm(0x1, QByteArray::fromHex("01"))));
    QVERIFY(tmux.waitFor(QStringLiteral("telegrams 1 ")));
    first.reset(); // unplugged
    // And its name goes with it: the number of a closed pty is soon given to another one (this
    // test's next, or another test's in a parallel run), which top, trying every 250 ms, would
    // otherwise open behind the old link and read instead of the one the test writes.
    QVERIFY(QFile::remove(link));
    QVERIFY(tmux.waitFor(QStringLiteral("rylutils top  waiting for %1 to come back").arg(link)));
    const QByteArray meanwhile = sfm(0x8, QByteArray::fromHex("02"));
    if (tap) {
        QVERIFY(host.write(meanwhile));
        QVERIFY(tmux.waitFor(QStringLiteral("telegrams 2 ")));
    }

    Pty back;
    QVERIFY(!back.path.isEmpty());
    QVERIFY(QFile::link(back.path, link));
    QVERIFY(tmux.waitFor(QStringLiteral("rylutils top  %1 again (lost 1 time): ").arg(reading)));
    if (tap)
        QCOMPARE(back.read(meanwhile.size()).toHex(), meanwhile.toHex());
    QVERIFY(back.write(sfm(0x1, QByteArray::fromHex("03"))));
    const QString telegrams = QStringLiteral("telegrams %1 ").arg(tap ? 3 : 2);
    QVERIFY(tmux.waitForScreen([&](const QString &s) {
        return s.contains(telegrams) && lineStarting(s, rowPrefix).contains(QLatin1String(" 2 "));
    }));
    QVERIFY(quitTop(tmux));
}

void TestRylutilsTop::rawCaptureIsReadAtOnce()
{
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    const QString capture = m_dir.path() + QStringLiteral("/capture.bin");
    QFile file(capture);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray bad = sfm(0x22, QByteArray::fromHex("00"));
    bad[bad.size() - 2] = char(bad.at(bad.size() - 2) ^ 0x01);
    file.write(sfm(0x11, QByteArray::fromHex("0102")) + "noise" + sfm(0x11, QByteArray::fromHex("0103")) + bad);
    file.close();
    QVERIFY(startTop(tmux, QStringLiteral("'%1'").arg(capture)));
    QString screen;
    // The whole screen: the status line can come through the pane before the rows under it.
    QVERIFY(tmux.waitForScreen(
        [](const QString &s) {
            return s.contains(QLatin1String("read all of ")) && !lineStarting(s, QStringLiteral("0x22 ")).isEmpty();
        },
        &screen));
    QVERIFY(
        screen.contains(QLatin1String("telegrams 2  rate -/s  errors 1 (0 without identifier)  discarded 5 bytes")));
    QVERIFY2(screen.contains(QLatin1String("discarded 5 bytes in 1 range  identifiers 2")), qPrintable(screen));
    // No times: neither rate nor time since the last telegram.
    QCOMPARE(lineStarting(screen, QStringLiteral("0x11 ")).simplified(), QStringLiteral("0x11 2 - - 0 2 01 03"));
    QCOMPARE(lineStarting(screen, QStringLiteral("0x22 ")).simplified(), QStringLiteral("0x22 0 - - 1 -"));
    QVERIFY(quitTop(tmux));
}

void TestRylutilsTop::recordingIsReplayedAtItsPace_data()
{
    // With a gap of 400 ms the clock ends at 1200. 0x11 came at 0 and 800: 2 / 1.2 s is 1.7, last
    // seen 0.40 s ago. 0x22 came at 400 and 1200; its 0.8 s count as one second, so 2.0. With 2000
    // ms the clock ends at 6000 and the 5 s window drops the first 0x11, leaving 1 / 5 = 0.2. 0x22
    // came at 2000 and 6000, so 2 / 4 s is 0.5.
    QTest::addColumn<qint64>("gapMs");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("sentRow");
    QTest::addColumn<QString>("receivedRow");
    // At the end the table's clock stands at the last packet's recorded time: 0x22's last
    // telegram is 0 s ago, 0x11's one gap before it; the rates are over the recorded times.
    QTest::newRow("at the recorded pace") << qint64(400) << QString() << QStringLiteral("out 0x11 2 1.7 0.40 0 1 02")
                                          << QStringLiteral("in 0x22 2 2.0 0.00 0 1 ab");
    // 6 s recorded, 0.3 s played: the figures are still the recording's.
    QTest::newRow("--speed 20") << qint64(2000) << QStringLiteral("20") << QStringLiteral("out 0x11 2 0.2 2.00 0 1 02")
                                << QStringLiteral("in 0x22 2 0.5 0.00 0 1 ab");
}

void TestRylutilsTop::recordingIsReplayedAtItsPace()
{
    QFETCH(qint64, gapMs);
    QFETCH(QString, speed);
    QFETCH(QString, sentRow);
    QFETCH(QString, receivedRow);
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    const QString recording = m_dir.path() + QStringLiteral("/replay-%1.pcapng").arg(gapMs);
    QVERIFY(writeRecording(recording, gapMs));
    const QString options = speed.isEmpty() ? QString() : QStringLiteral(" --speed ") + speed;
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(startTop(tmux, QStringLiteral("'%1'%2").arg(recording, options)));
    QString screen;
    if (speed.isEmpty()) {
        // 1.2 s of replay: the first rows show before the end.
        QVERIFY(tmux.waitForScreen(
            [](const QString &s) {
                return s.contains(QLatin1String("replaying ")) && s.contains(QLatin1String("0x11 "));
            },
            &screen));
        QVERIFY(!screen.contains(QLatin1String("end of ")));
    }
    QVERIFY(tmux.waitForScreen([](const QString &s) { return s.contains(QLatin1String("end of ")); }, &screen));
    const qint64 playedMs = elapsed.elapsed();
    // The status line can reach the pane a redraw before the rows under it.
    QVERIFY(tmux.waitForScreen(
        [&](const QString &s) {
            return lineStarting(s, QStringLiteral("in ")).simplified() == receivedRow
                && lineStarting(s, QStringLiteral("out ")).simplified() == sentRow;
        },
        &screen));
    const qint64 recordedMs = 3 * gapMs;
    const double factor = speed.isEmpty() ? 1.0 : speed.toDouble();
    QVERIFY2(playedMs >= qint64(double(recordedMs) / factor) - 20, qPrintable(QString::number(playedMs)));
    if (!speed.isEmpty()) // well faster than recorded
        QVERIFY2(playedMs < recordedMs, qPrintable(QString::number(playedMs)));
    QVERIFY(screen.contains(QLatin1String("end of ") + recording + QLatin1String(": 4 packets")));
    QVERIFY(lineStarting(screen, QStringLiteral("DIR  ID ")).size() > 0);
    QCOMPARE(lineStarting(screen, QStringLiteral("out ")).simplified(), sentRow);
    QCOMPARE(lineStarting(screen, QStringLiteral("in ")).simplified(), receivedRow);
    // The table stays at the end, until q: three redraws' time, in which a top that cleared it
    // would have done so.
    QTest::qWait(300);
    QCOMPARE(lineStarting(tmux.screen(), QStringLiteral("out ")).simplified(), sentRow);
    QVERIFY(quitTop(tmux));
}

void TestRylutilsTop::replayAtAnExtremeSpeed_data()
{
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("screen"); // what the screen comes to
    // The first packet at once, the next ones due beyond the end of the clock.
    QTest::newRow("1e-300") << QStringLiteral("1e-300") << QStringLiteral("telegrams 1 ");
    // Everything at once, and the table's clock held at the end of the recording.
    QTest::newRow("1e300") << QStringLiteral("1e300") << QStringLiteral("end of ");
}

// Speeds whose products with the recorded times are out of range saturate: no overflow (UBSan),
// no wrapped due time that plays everything at once.
void TestRylutilsTop::replayAtAnExtremeSpeed()
{
    QFETCH(QString, speed);
    QFETCH(QString, screen);
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    const QString recording = m_dir.path() + QStringLiteral("/extreme-speed.pcapng");
    QVERIFY(writeRecording(recording, 1000));
    QVERIFY(startTop(tmux, QStringLiteral("'%1' --speed %2").arg(recording, speed)));
    QString seen;
    QVERIFY(tmux.waitForScreen([&screen](const QString &s) { return s.contains(screen); }, &seen));
    if (speed == QLatin1String("1e-300"))
        QVERIFY2(seen.contains(QLatin1String("replaying ")), qPrintable(seen));
    else
        QVERIFY2(seen.contains(QLatin1String("telegrams 4 ")), qPrintable(seen));
    QVERIFY(quitTop(tmux));
}

// Space holds the table, not the replay: the end comes while paused, and the rows catch up after.
void TestRylutilsTop::pauseDuringAReplay()
{
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    const QString recording = m_dir.path() + QStringLiteral("/pause.pcapng");
    QVERIFY(writeRecording(recording, 1000));
    QVERIFY(startTop(tmux, QStringLiteral("'%1'").arg(recording)));
    QVERIFY(tmux.waitFor(QStringLiteral("replaying ")));
    tmux.keys(QStringLiteral("Space"));
    QString screen;
    QVERIFY(tmux.waitForScreen(
        [](const QString &s) { return s.contains(QLatin1String("end of ")) && s.contains(QLatin1String("PAUSED")); },
        &screen));
    QVERIFY(!screen.contains(QLatin1String("telegrams 4 ")));
    tmux.keys(QStringLiteral("Space"));
    QVERIFY(tmux.waitForScreen([](const QString &s) {
        return s.contains(QLatin1String("telegrams 4 ")) && !s.contains(QLatin1String("PAUSED"));
    }));
    QVERIFY(quitTop(tmux));
}

void TestRylutilsTop::tapForwardsAndShowsBothDirections_data()
{
    QTest::addColumn<bool>("pty");
    QTest::newRow("between two lines") << false;
    QTest::newRow("--pty for the host") << true;
}

// The host writes telegrams, noise and a frame cut short to its end, the device answers; each
// side gets every byte of the other unchanged, and the table has a row per direction.
void TestRylutilsTop::tapForwardsAndShowsBothDirections()
{
    QFETCH(bool, pty);
    Tmux tmux;
    REQUIRE_TMUX(tmux);
    Pty host;
    Pty device;
    QVERIFY(!host.path.isEmpty() && !device.path.isEmpty());
    const QString link = m_dir.path() + QStringLiteral("/tap-host-%1").arg(pty);
    const QString sides = pty ? QStringLiteral("--pty '%1' '%2'").arg(link, device.path)
                              : QStringLiteral("'%1' '%2'").arg(host.path, device.path);
    QVERIFY(startTop(tmux, QStringLiteral("--names host,dev %1").arg(sides)));
    QVERIFY(tmux.waitFor(QStringLiteral("rylutils top  tapping ")));

    // With --pty the host opens the link, as an application would.
    int hostFd = -1;
    if (pty) {
        hostFd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY2(hostFd >= 0, std::strerror(errno));
        struct termios raw
        {
        };
        ::tcgetattr(hostFd, &raw);
        cfmakeraw(&raw);
        ::tcsetattr(hostFd, TCSANOW, &raw);
    }
    const auto hostWrite = [&](const QByteArray &bytes) {
        return pty ? ::write(hostFd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size()
                   : host.write(bytes);
    };
    const auto hostRead = [&](qsizetype count) { return pty ? readFrom(hostFd, count) : host.read(count); };

    const QByteArray request = sfm(0x100, QByteArray::fromHex("112233")) + QByteArray("noise")
        + sfm(0x100, QByteArray::fromHex("114433")) + sfm(0x101, QByteArray::fromHex("0102")).left(4);
    QVERIFY(hostWrite(request));
    QCOMPARE(device.read(request.size()).toHex(), request.toHex());
    const QByteArray answer
        = sfm(0x200, QByteArray::fromHex("aa")) + QByteArray::fromHex("ff00") + sfm(0x200, QByteArray::fromHex("ab"));
    QVERIFY(device.write(answer));
    QCOMPARE(hostRead(answer.size()).toHex(), answer.toHex());

    QString screen;
    QVERIFY(tmux.waitForScreen(
        [](const QString &s) {
            return lineStarting(s, QStringLiteral("host>dev  0x100 ")).contains(QLatin1String("11 44 33"))
                && lineStarting(s, QStringLiteral("dev>host  0x200 ")).contains(QLatin1String(" ab"));
        },
        &screen));
    QVERIFY2(screen.contains(QLatin1String("telegrams 4 ")), qPrintable(screen));
    QVERIFY2(
        lineStarting(screen, QStringLiteral("host>dev  0x100 ")).contains(QLatin1String(" 2 ")), qPrintable(screen));
    QVERIFY2(lineStarting(screen, QStringLiteral("DIR ")).contains(QLatin1String("PAYLOAD")), qPrintable(screen));
    if (hostFd >= 0)
        ::close(hostFd);
    QVERIFY(quitTop(tmux));
    if (pty)
        QVERIFY2(!QFileInfo(link).isSymLink(), "the link stays after the end");
}

void TestRylutilsTop::refusesAStandardOutputThatIsNotATerminal()
{
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    QProcess process;
    // QProcess connects the tool's standard output to a pipe, which is the situation that the tool
    // has to refuse.
    process.start(QStringLiteral(RYLUTILS_TOOL), {QStringLiteral("top"), pty.path});
    QVERIFY(process.waitForFinished(TIMEOUT_MS));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    // The refusal comes before anything is drawn: a pipe must not receive control sequences.
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QVERIFY(process.readAllStandardError().contains("top needs a terminal on standard output; use monitor --stats"));
}

void TestRylutilsTop::refusesSpeedWithoutARecording_data()
{
    // Each message may hold %1 for the name of the input, which is known only once the test has
    // made it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("message");
    QTest::newRow("raw capture") << QStringLiteral("capture") << QStringLiteral("2")
                                 << QStringLiteral(
                                        "--speed is for a recording; %1 is a raw capture, which has no times");
    QTest::newRow("line") << QStringLiteral("line") << QStringLiteral("2")
                          << QStringLiteral("--speed is for a recording; %1 is a line");
    // A real recording, so that the factor is the one thing left to refuse.
    QTest::newRow("no factor") << QStringLiteral("recording") << QStringLiteral("0")
                               << QStringLiteral("--speed 0 is not a factor above 0");
    QTest::newRow("tap") << QStringLiteral("tap") << QStringLiteral("2")
                         << QStringLiteral("--speed is for a recording; a tap is live");
}

// Refused before the terminal is looked at: standard output here is a pipe.
void TestRylutilsTop::refusesSpeedWithoutARecording()
{
    QFETCH(QString, kind);
    QFETCH(QString, speed);
    QFETCH(QString, message);
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    // The line is the default and serves the kinds "line" and "tap"; the other two replace it by a
    // file. Both files are closed at the end of their block or function, before the tool starts.
    QString name = pty.path;
    if (kind == QLatin1String("capture")) {
        name = m_dir.path() + QStringLiteral("/speed-capture.bin");
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sfm(0x11, QByteArray::fromHex("01")));
    } else if (kind == QLatin1String("recording")) {
        name = m_dir.path() + QStringLiteral("/speed.pcapng");
        QVERIFY(writeRecording(name, 10));
    }
    QProcess process;
    QStringList arguments {QStringLiteral("top"), name, QStringLiteral("--speed"), speed};
    if (kind == QLatin1String("tap"))
        arguments.insert(2, pty.path); // the same line twice: refused before it is opened
    process.start(QStringLiteral(RYLUTILS_TOOL), arguments);
    QVERIFY(process.waitForFinished(TIMEOUT_MS));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QByteArray error = process.readAllStandardError();
    // Filled in only where there is a placeholder, since arg() on a text without one prints a
    // warning.
    if (message.contains(QLatin1String("%1")))
        message = message.arg(name);
    QVERIFY2(error.contains(message.toUtf8()), error.constData());
}

// Runs with a QCoreApplication, so the test needs no display. The moc output is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRylutilsTop)
#include "tst_rylutils_top.moc"
