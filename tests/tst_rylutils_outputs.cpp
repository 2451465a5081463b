// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool's output files and standard output, one rule for every command: a refused run leaves
// existing files as they were, no output is an input or another output, a closed or full
// standard output ends a command with a message, exit status 2 and its summary on standard
// error, and every recorder writes long discarded runs as packets that Wireshark reads.
#include "tool_test_support.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <memory>

#include <sys/ioctl.h>
#include <sys/resource.h>

using namespace ToolTestSupport;

namespace {

// An SFM telegram: identifier 5, payload 01 02.
const QByteArray TELEGRAM = QByteArray::fromHex("0200058082018082f503");
const QByteArray KEPT = "existing content that a refused run must not touch\n";

QStringList words(const QString &line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// A pipe whose reader is gone before the tool writes: its first write fails with EPIPE.
struct ClosedPipe
{
    int fds[2] = {-1, -1};
    ClosedPipe()
    {
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    ~ClosedPipe()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    [[nodiscard]] int writeEnd() const { return fds[1]; }
};

} // namespace

class TestRylUtilsOutputs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void refusedRunKeepsFiles_data();
    void refusedRunKeepsFiles();
    void sameFileIsRefused_data();
    void sameFileIsRefused();
    void closedPipe_data();
    void closedPipe();
    void closedStandardStreams_data();
    void closedStandardStreams();
    void fullDisk_data();
    void fullDisk();
    void closedPipeAfterSignal();
    void ctrlCToPipeline();
    void longDiscardedRun_data();
    void longDiscardedRun();

private:
    // Waits until @p tool reads {line}: monitor and tap say so, send --listen writes its telegram first.
    [[nodiscard]] bool waitUntilListening(ToolProcess &tool, const QString &command) const
    {
        if (!command.startsWith(QLatin1String("send")))
            return tool.waitForErr("Ctrl-C stops");
        return !m_line->read(1).isEmpty();
    }
    // The row's text with {dir}, {line} and {line2} replaced.
    [[nodiscard]] QStringList expand(const QString &text) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PtyPair> m_line;
    std::unique_ptr<PtyPair> m_line2;
};

void TestRylUtilsOutputs::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_line = std::make_unique<PtyPair>();
    m_line2 = std::make_unique<PtyPair>();
    QVERIFY(m_line->isOpen() && m_line2->isOpen());
}

QStringList TestRylUtilsOutputs::expand(const QString &text) const
{
    QString line = text;
    line.replace(QStringLiteral("{dir}"), m_dir->path());
    line.replace(QStringLiteral("{line2}"), m_line2->path);
    line.replace(QStringLiteral("{line}"), m_line->path);
    return words(line);
}

void TestRylUtilsOutputs::refusedRunKeepsFiles_data()
{
    // Files that exist before the run (each holds KEPT), and a command that is refused.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("existing");
    const QStringList keep {QStringLiteral("keep")};
    QTest::newRow("monitor --capture, bad --record")
        << "monitor {line} --capture {dir}/keep --record /nonexistent/r.pcapng" << keep;
    QTest::newRow("monitor --record, bad --capture")
        << "monitor {line} --record {dir}/keep --capture /nonexistent/c.bin" << keep;
    QTest::newRow("monitor, no such device") << "monitor /nonexistent/tty --capture {dir}/keep" << keep;
    QTest::newRow("simulate --capture, bad --record")
        << "simulate --capture {dir}/keep --record /nonexistent/r.pcapng" << keep;
    QTest::newRow("simulate --record, bad --capture")
        << "simulate --record {dir}/keep --capture /nonexistent/c.bin" << keep;
    QTest::newRow("send --listen --capture, bad --record")
        << "send {line} --id 1 --listen 100 --capture {dir}/keep --record /nonexistent/r.pcapng" << keep;
    QTest::newRow("tap --capture PREFIX, bad --record")
        << "tap {line} {line2} --capture {dir}/keep --record /nonexistent/r.pcapng"
        << QStringList {QStringLiteral("keep-A.bin"), QStringLiteral("keep-B.bin")};
    QTest::newRow("tap --record, bad --capture PREFIX")
        << "tap {line} {line2} --record {dir}/keep --capture /nonexistent/p" << keep;
    QTest::newRow("replay --record, no such device")
        << "replay {dir}/capture.bin /nonexistent/tty --rate 10 --record {dir}/keep" << keep;
}

void TestRylUtilsOutputs::refusedRunKeepsFiles()
{
    QFETCH(QString, command);
    QFETCH(QStringList, existing);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("capture.bin")), TELEGRAM));
    for (const QString &name : existing)
        QVERIFY(writeFile(m_dir->filePath(name), KEPT));
    const Run result = run(tool(), expand(command), {}, TIMEOUT_MS);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.startsWith("rylutils: cannot "), result.err.constData());
    for (const QString &name : existing)
        QCOMPARE(readFile(m_dir->filePath(name)), KEPT);
    // Nor is anything left behind that the run created.
    QStringList expected = existing;
    expected << QStringLiteral("capture.bin");
    QStringList left = QDir(m_dir->path()).entryList(QDir::Files);
    expected.sort();
    left.sort();
    QCOMPARE(left, expected);
}

void TestRylUtilsOutputs::sameFileIsRefused_data()
{
    // capture.bin holds a telegram and recording.pcapng a recording of it; link.bin links to
    // capture.bin. new.bin does not exist and must not be created.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("appendTo"); // standard output appended to this file, if any
    QTest::newRow("scan FILE --record FILE") << "scan {dir}/capture.bin --record {dir}/capture.bin" << QString();
    QTest::newRow("scan FILE --record LINK") << "scan {dir}/capture.bin --record {dir}/link.bin" << QString();
    QTest::newRow("scan FILE >> FILE") << "scan {dir}/capture.bin" << QStringLiteral("capture.bin");
    QTest::newRow("scan FILE --record OUT >> OUT")
        << "scan {dir}/capture.bin --record {dir}/recording.pcapng" << QStringLiteral("recording.pcapng");
    QTest::newRow("monitor --capture X --record X")
        << "monitor {line} --capture {dir}/new.bin --record {dir}/new.bin" << QString();
    QTest::newRow("monitor --capture X --record ./X")
        << "monitor {line} --capture {dir}/new.bin --record {dir}/./new.bin" << QString();
    QTest::newRow("monitor --capture DEVICE") << "monitor {line} --capture {line}" << QString();
    QTest::newRow("send --file F --capture F")
        << "send {line} --file {dir}/telegrams.txt --listen 100 --capture {dir}/telegrams.txt" << QString();
    QTest::newRow("simulate --capture X --record X")
        << "simulate --capture {dir}/capture.bin --record {dir}/link.bin" << QString();
    QTest::newRow("tap --capture P --record P-A.bin")
        << "tap {line} {line2} --capture {dir}/new --record {dir}/new-A.bin" << QString();
    QTest::newRow("replay FILE --record FILE")
        << "replay {dir}/recording.pcapng {line} --ignore-timing --record {dir}/recording.pcapng" << QString();
}

void TestRylUtilsOutputs::sameFileIsRefused()
{
    QFETCH(QString, command);
    QFETCH(QString, appendTo);
    const QString capture = m_dir->filePath(QStringLiteral("capture.bin"));
    const QString recording = m_dir->filePath(QStringLiteral("recording.pcapng"));
    QVERIFY(writeFile(capture, TELEGRAM));
    QCOMPARE(run(tool(), {QStringLiteral("scan"), capture, QStringLiteral("--record"), recording}).exitCode, 0);
    const QByteArray recorded = readFile(recording);
    QVERIFY(QFile::link(capture, m_dir->filePath(QStringLiteral("link.bin"))));
    const QString telegrams = m_dir->filePath(QStringLiteral("telegrams.txt"));
    QVERIFY(writeFile(telegrams, "5#0102\n"));

    QProcess process;
    if (!appendTo.isEmpty())
        process.setStandardOutputFile(m_dir->filePath(appendTo), QIODevice::Append);
    process.start(tool(), expand(command));
    QVERIFY(process.waitForFinished(TIMEOUT_MS));
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    QVERIFY2(err.contains("the same file as") || err.contains("standard output is"), err.constData());
    QVERIFY2(err.contains("nothing was written"), err.constData());
    QCOMPARE(readFile(capture), TELEGRAM);
    QCOMPARE(readFile(recording), recorded);
    QCOMPARE(readFile(telegrams), QByteArray("5#0102\n"));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("new.bin"))));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("new-A.bin"))));
}

void TestRylUtilsOutputs::closedPipe_data()
{
    // The command, what the test writes to {line} once it runs (the live commands stop when a
    // line that they print cannot be written), and what follows the error on standard error.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("lineInput");
    QTest::addColumn<QByteArray>("summary");
    QTest::newRow("scan") << "scan {dir}/big.bin" << QByteArray() << QByteArray("summary (incomplete): ");
    QTest::newRow("scan --record") << "scan {dir}/big.bin --record {dir}/out.pcapng" << QByteArray()
                                   << QByteArray("summary (incomplete): ");
    QTest::newRow("scan --json") << "scan --json {dir}/big.bin" << QByteArray() << QByteArray("{\"bytes\":");
    QTest::newRow("scan RECORDING") << "scan {dir}/recording.pcapng" << QByteArray() << QByteArray("summary");
    QTest::newRow("sfm decode") << "sfm decode 02 00 05 80 82 01 80 82 f5 03" << QByteArray() << QByteArray();
    QTest::newRow("esc encode") << "esc encode 41" << QByteArray() << QByteArray();
    QTest::newRow("pgarray") << "pgarray {1,2}" << QByteArray() << QByteArray();
    QTest::newRow("ports --json") << "ports --json" << QByteArray() << QByteArray();
    QTest::newRow("simulate") << "simulate" << QByteArray() << QByteArray();
    QTest::newRow("replay") << "replay {dir}/small.pcapng {line} --ignore-timing" << QByteArray()
                            << QByteArray("replay: ");
    QTest::newRow("monitor") << "monitor {line}" << TELEGRAM << QByteArray("summary: ");
    QTest::newRow("send --listen") << "send {line} --id 1 --listen 5000" << TELEGRAM << QByteArray("summary: ");
    QTest::newRow("tap") << "tap {line} {line2}" << TELEGRAM << QByteArray("summary ");
}

void TestRylUtilsOutputs::closedPipe()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, lineInput);
    QFETCH(QByteArray, summary);
    QByteArray big;
    for (int i = 0; i < 20000; ++i)
        big += TELEGRAM;
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("big.bin")), big));
    QCOMPARE(run(tool(),
                 {QStringLiteral("scan"), m_dir->filePath(QStringLiteral("big.bin")), QStringLiteral("--record"),
                     m_dir->filePath(QStringLiteral("recording.pcapng"))})
                 .exitCode,
        0);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("small.bin")), TELEGRAM));
    QCOMPARE(run(tool(),
                 {QStringLiteral("scan"), m_dir->filePath(QStringLiteral("small.bin")), QStringLiteral("--record"),
                     m_dir->filePath(QStringLiteral("small.pcapng"))})
                 .exitCode,
        0);

    ClosedPipe pipe;
    QVERIFY(pipe.writeEnd() >= 0);
    ToolProcess tool;
    QVERIFY(tool.startWithOutput(expand(command), pipe.writeEnd()));
    if (!lineInput.isEmpty()) {
        QVERIFY(waitUntilListening(tool, command));
        QVERIFY(m_line->write(lineInput));
    }
    QVERIFY(tool.waitForExit());
    QVERIFY2(!tool.crashed(), "ended by a signal (SIGPIPE)");
    QCOMPARE(tool.exitCode(), 2);
    QVERIFY2(tool.err.contains("rylutils: cannot write to standard output: Broken pipe\n"), tool.err.constData());
    if (!summary.isEmpty()) {
        const qsizetype at = tool.err.indexOf("rylutils: cannot write to standard output");
        QVERIFY2(tool.err.indexOf(summary, at) > at, tool.err.constData());
    }
    if (command.contains(QLatin1String("--record"))) {
        // Closed properly up to what was read: every packet whole, and as many bytes as the summary says.
        const QString out = m_dir->filePath(QStringLiteral("out.pcapng"));
        const Run info = run(QStringLiteral("capinfos"), {QStringLiteral("-c"), out});
        QVERIFY2(info.exitCode == 0, info.err.constData());
        const Run rescan = run(ToolTestSupport::tool(), {QStringLiteral("scan"), QStringLiteral("--summary"), out});
        QCOMPARE(rescan.exitCode, 0);
        const qsizetype read = tool.err.indexOf("incomplete: standard output failed after ");
        QVERIFY2(read > 0, tool.err.constData());
        const QByteArray bytes = tool.err.mid(read + 41).split(' ').first();
        QVERIFY2(rescan.out.startsWith("summary: " + bytes + " bytes"), rescan.out.constData());
    }
}

void TestRylUtilsOutputs::closedStandardStreams_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("closedFd");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("scan >&-") << "scan {dir}/capture.bin" << 1
                              << QByteArray("rylutils: cannot write to standard output: it is closed\n");
    QTest::newRow("sfm encode >&-") << "sfm encode --id 1" << 1
                                    << QByteArray("rylutils: cannot write to standard output: it is closed\n");
    QTest::newRow("scan --record >&-") << "scan {dir}/capture.bin --record {dir}/out.pcapng" << 1
                                       << QByteArray("rylutils: cannot write to standard output: it is closed\n");
    QTest::newRow("scan - <&-") << "scan -" << 0 << QByteArray("rylutils: cannot read standard input: it is closed\n");
}

void TestRylUtilsOutputs::closedStandardStreams()
{
    QFETCH(QString, command);
    QFETCH(int, closedFd);
    QFETCH(QByteArray, message);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("capture.bin")), TELEGRAM));
    QProcess process;
    process.setChildProcessModifier([closedFd] { ::close(closedFd); });
    process.start(tool(), expand(command));
    QVERIFY(process.waitForFinished(TIMEOUT_MS));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(err.startsWith(message), err.constData());
    if (command.contains(QLatin1String("--record"))) // the recording is whole: the descriptor was its own
        QCOMPARE(run(tool(), {QStringLiteral("scan"), m_dir->filePath(QStringLiteral("out.pcapng"))}).exitCode, 0);
}

void TestRylUtilsOutputs::fullDisk_data()
{
    // A file size limit (ulimit -f, SIGXFSZ ignored) lets the last write go part-way, as a disk
    // that fills up does; /dev/full refuses every byte.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("lineInput");
    QTest::addColumn<qint64>("sizeLimit"); // 0: none
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("scan --record, limit") << "scan {dir}/noise.bin --record {dir}/out.pcapng" << QByteArray()
                                          << qint64(1000) << QByteArray("cannot write the recording");
    QTest::newRow("scan --record /dev/full") << "scan {dir}/noise.bin --record /dev/full" << QByteArray() << qint64(0)
                                             << QByteArray("No space left on device");
    QTest::newRow("monitor --record, limit") << "monitor {line} --record {dir}/out.pcapng" << QByteArray(8000, 'x')
                                             << qint64(1000) << QByteArray("cannot write the recording");
    QTest::newRow("monitor --capture /dev/full")
        << "monitor {line} --capture /dev/full" << TELEGRAM << qint64(0)
        << QByteArray("cannot write the capture /dev/full: No space left on device");
}

void TestRylUtilsOutputs::fullDisk()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, lineInput);
    QFETCH(qint64, sizeLimit);
    QFETCH(QByteArray, message);
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("noise.bin")), QByteArray(20000, 'x') + TELEGRAM));
    ToolProcess tool;
    if (sizeLimit > 0) {
        tool.process.setChildProcessModifier([sizeLimit] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit {rlim_t(sizeLimit), rlim_t(sizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    }
    QVERIFY(tool.start(expand(command)));
    if (!lineInput.isEmpty()) {
        QVERIFY(waitUntilListening(tool, command));
        QVERIFY(m_line->write(lineInput));
    }
    QVERIFY(tool.waitForExit());
    QCOMPARE(tool.exitCode(), 2);
    QVERIFY2(tool.err.contains(message), tool.err.constData());
    if (sizeLimit > 0) {
        // "write failed at offset N: the device took M of K bytes": N + M is what the file holds.
        const QString err = QString::fromUtf8(tool.err);
        static const QRegularExpression took(
            QStringLiteral("at offset (\\d+): the device took (\\d+) of (\\d+) bytes"));
        const QRegularExpressionMatch match = took.match(err);
        QVERIFY2(match.hasMatch(), tool.err.constData());
        QCOMPARE(match.captured(1).toLongLong() + match.captured(2).toLongLong(), sizeLimit);
        QVERIFY(match.captured(2).toLongLong() < match.captured(3).toLongLong());
        QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("out.pcapng"))).size(), sizeLimit);
    }
}

void TestRylUtilsOutputs::closedPipeAfterSignal()
{
    // monitor LINE | cut, then Ctrl-C: the signal reaches both, and the reader is gone when the
    // summary is written. That is the end the user asked for: the summary on standard error, no
    // error, the run's own exit status. The pipe is kept full so that the summary must wait for
    // it, and closed only after the signal.
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);
    ToolProcess monitor;
    QVERIFY(monitor.startWithOutput(expand(QStringLiteral("monitor {line}")), fds[1]));
    ::close(fds[1]);
    QVERIFY(monitor.waitForErr("Ctrl-C stops"));
    int queued = 0;
    QVERIFY(m_line->write(TELEGRAM.repeated(40)));
    QVERIFY(waitUntil([&] { return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= 2048; }));
    QVERIFY(m_line->write(TELEGRAM.repeated(400))); // far more than the pipe has room for
    monitor.signal(SIGINT);
    QVERIFY(monitor.waitForErr("waiting for standard output"));
    ::close(fds[0]);
    QVERIFY(monitor.waitForExit());
    QVERIFY2(!monitor.err.contains("Broken pipe"), monitor.err.constData());
    QVERIFY2(monitor.err.contains("\nsummary: "), monitor.err.constData());
    QCOMPARE(monitor.exitCode(), 0);
}

void TestRylUtilsOutputs::ctrlCToPipeline()
{
    // The same as a user types it: monitor LINE | cut -c1-20 in a process group of their own, and
    // SIGINT to the group, as the terminal sends it.
    int fds[2];
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    QProcess monitor;
    monitor.setChildProcessModifier([&fds] {
        ::setpgid(0, 0);
        ::dup2(fds[1], STDOUT_FILENO);
    });
    monitor.start(tool(), expand(QStringLiteral("monitor {line}")));
    QVERIFY(monitor.waitForStarted());
    const auto group = static_cast<pid_t>(monitor.processId());
    QProcess cut;
    cut.setStandardOutputFile(QProcess::nullDevice());
    cut.setChildProcessModifier([&fds, group] {
        ::setpgid(0, group);
        ::dup2(fds[0], STDIN_FILENO);
    });
    cut.start(QStringLiteral("cut"), {QStringLiteral("-c1-20")});
    QVERIFY(cut.waitForStarted());
    ::close(fds[0]);
    ::close(fds[1]);
    QByteArray err;
    QVERIFY(waitUntil([&] { return (err += monitor.readAllStandardError()).contains("Ctrl-C stops"); }));
    QVERIFY(m_line->write(TELEGRAM.repeated(10)));
    QVERIFY(::killpg(group, SIGINT) == 0);
    QVERIFY(monitor.waitForFinished(TIMEOUT_MS));
    QVERIFY(cut.waitForFinished(TIMEOUT_MS));
    err += monitor.readAllStandardError();
    QCOMPARE(cut.exitStatus(), QProcess::CrashExit); // cut died of the Ctrl-C, as it does for a user
    QVERIFY2(!err.contains("Broken pipe"), err.constData());
    QVERIFY2(err.contains("\nsummary: "), err.constData());
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 0);
}

void TestRylUtilsOutputs::longDiscardedRun_data()
{
    // 300 KB of noise and a telegram, recorded by each command; a recording made by scan --record
    // of a raw capture is what replay and the live commands are fed.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("live"); // the noise is written to {line} once the command runs
    QTest::newRow("scan --record") << "scan {dir}/noise.bin --record {dir}/out.pcapng" << false;
    QTest::newRow("monitor --record") << "monitor {line} --record {dir}/out.pcapng --idle 1" << true;
    QTest::newRow("send --listen --record")
        << "send {line} --id 1 --listen 3000 --record {dir}/out.pcapng --timeout 5" << true;
    QTest::newRow("tap --record") << "tap {line} {line2} --record {dir}/out.pcapng --duration 3" << true;
    QTest::newRow("replay --record") << "replay {dir}/noise.bin {line} --rate 100 --record {dir}/out.pcapng" << false;
}

void TestRylUtilsOutputs::longDiscardedRun()
{
    QFETCH(QString, command);
    QFETCH(bool, live);
    const QByteArray noise = QByteArray(300000, 'U') + TELEGRAM;
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("noise.bin")), noise));
    ToolProcess tool;
    QVERIFY(tool.start(expand(command)));
    if (live) {
        QVERIFY(waitUntilListening(tool, command));
        QVERIFY(m_line->write(noise));
    }
    // The far ends read what replay and tap write.
    QVERIFY(waitUntil(
        [&] {
            m_line->readAvailable();
            m_line2->readAvailable();
            return tool.process.state() == QProcess::NotRunning;
        },
        30000));
    QVERIFY(tool.waitForExit(30000));
    QVERIFY2(tool.exitCode() == 0, tool.err.constData());

    const QString out = m_dir->filePath(QStringLiteral("out.pcapng"));
    const Run info = run(QStringLiteral("capinfos"), {QStringLiteral("-c"), out});
    QVERIFY2(info.exitCode == 0, info.err.constData());
    const Run tshark = run(QStringLiteral("tshark"), {QStringLiteral("-r"), out});
    QByteArray complaints; // what tshark says on standard error, but for its warning about root
    for (const QByteArray &line : tshark.err.split('\n')) {
        if (!line.isEmpty() && !line.startsWith("Running as user"))
            complaints += line + '\n';
    }
    QVERIFY2(tshark.exitCode == 0 && complaints.isEmpty(), complaints.constData());
    // Read back, the run is one discarded range again and the telegram after it is there.
    const Run rescan = run(ToolTestSupport::tool(), {QStringLiteral("scan"), QStringLiteral("--summary"), out});
    QVERIFY2(rescan.out.contains(" decoded, 0 failed, 300000 bytes discarded in 1 range"), rescan.out.constData());
}

QTEST_GUILESS_MAIN(TestRylUtilsOutputs)

#include "tst_rylutils_outputs.moc"
