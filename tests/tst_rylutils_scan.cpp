// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils scan's text output: the sample, standard input, pipes and terminals, filters,
// signals, failed output and progress, errors, and lines as a plain rendering has them.
#include "engine/line_load.h"
#include "present/json_writer.h"
#include "present/report.h"
#include "process/tool_time.h"
#include "scan_test_support.h"
#include "test_rounds.h"
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryFile>
#include <QtTest/QTest>
#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <algorithm>
#include <csignal>
#include <limits>
#include <termios.h>
#include <unistd.h>

using namespace ScanTestSupport;

namespace {

const char *reasonName(RylUtils::TelegramSplitter::Segment::Kind kind)
{
    using Kind = RylUtils::TelegramSplitter::Segment::Kind;
    switch (kind) {
    case Kind::OutsideFrame: return "outside-frame";
    case Kind::Interrupted: return "interrupted";
    case Kind::TooLong: return "too-long";
    case Kind::Incomplete: return "incomplete";
    case Kind::Telegram: break;
    }
    return "telegram";
}

QByteArray reasonText(RylUtils::TelegramSplitter::Segment::Kind kind, qsizetype maximumFrameSize)
{
    using Kind = RylUtils::TelegramSplitter::Segment::Kind;
    switch (kind) {
    case Kind::OutsideFrame: return "outside a frame";
    case Kind::Interrupted: return "frame cut off by the next STX";
    case Kind::TooLong: return "frame longer than " + QByteArray::number(maximumFrameSize) + " bytes";
    case Kind::Incomplete: return "frame unfinished at the end of the input";
    case Kind::Telegram: break;
    }
    return QByteArray();
}

// The lines that a scan must print for @p capture (without the summary), made the plain way:
// the throwing decoders, QByteArray's hex and numbers, QJsonDocument.
QList<QByteArray> plainScanLines(const QByteArray &capture, bool esc, bool json, qsizetype maximumFrameSize)
{
    using RylUtils::TelegramSplitter;
    TelegramSplitter splitter(maximumFrameSize);
    QList<TelegramSplitter::Segment> segments = splitter.feed(capture);
    segments += splitter.finish();
    QList<QByteArray> lines;
    for (const TelegramSplitter::Segment &segment : segments) {
        QJsonObject object;
        object.insert(QStringLiteral("offset"), segment.offset);
        object.insert(QStringLiteral("size"), segment.size);
        QByteArray text = QString::number(segment.offset).rightJustified(10).toLatin1() + "  ";
        const auto failed = [&](const QByteArray &error, bool check, const QByteArray &payload) {
            object.insert(QStringLiteral("type"), QStringLiteral("error"));
            object.insert(check ? QStringLiteral("check") : QStringLiteral("error"), QString::fromUtf8(error));
            if (check)
                object.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex()));
            object.insert(QStringLiteral("telegram"), QString::fromLatin1(segment.telegram.toHex()));
            text += "error      \"" + error + "\" telegram=" + segment.telegram.toHex(' ');
        };
        const auto decoded = [&](const QByteArray &payload) {
            object.insert(QStringLiteral("type"), QStringLiteral("telegram"));
            object.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex()));
            text += "length=" + QByteArray::number(payload.size()) + " payload=" + payload.toHex(' ');
        };
        if (!segment.isTelegram()) {
            object.insert(QStringLiteral("type"), QStringLiteral("discarded"));
            object.insert(QStringLiteral("reason"), QLatin1String(reasonName(segment.kind)));
            text += "discarded  " + QByteArray::number(segment.size) + (segment.size == 1 ? " byte: " : " bytes: ")
                + reasonText(segment.kind, maximumFrameSize);
        } else if (esc) {
            const QByteArray payload = RylUtils::byteStreamToEscMessage(segment.telegram); // "ERROR" below 2 bytes
            if (segment.telegram.size() < 2) {
                failed("ERROR", false, {});
            } else if (RylUtils::byteStreamFromEscMessage(payload) != segment.telegram) {
                failed("not in the encoder's form", true, payload);
            } else {
                text += "telegram   ";
                decoded(payload);
            }
        } else {
            try {
                const RylUtils::SfmMessage message = RylUtils::byteStreamToSfmMessage(segment.telegram);
                object.insert(QStringLiteral("id"), static_cast<int>(message.id()));
                object.insert(QStringLiteral("rtr"), message.rtr());
                text += "telegram   id=0x" + QByteArray::number(message.id(), 16)
                    + (message.rtr() ? " rtr=true " : " rtr=false ");
                decoded(message.payload());
            } catch (const RylUtils::ConversionError &error) {
                // JSON names the identifier of a readable header, as the decoder gives it.
                if (const auto id = RylUtils::decodeSfmTelegram(segment.telegram).headerId())
                    object.insert(QStringLiteral("id"), static_cast<int>(*id));
                failed(error.what(), false, {});
            }
        }
        lines += json ? QJsonDocument(object).toJson(QJsonDocument::Compact) : text;
    }
    return lines;
}

} // namespace

class TestRylUtilsScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sampleIsUpToDate()
    {
        // The checked-in sample is what the generator writes: regenerate both files when it changes
        // (see the README's command-line tool section).
        const Run generated = run(QStringLiteral(RYLUTILS_MAKE_CAPTURE), {QStringLiteral("sample")});
        QCOMPARE(generated.exitCode, 0);
        QVERIFY(generated.out == readFile(samplePath("capture.bin")));
    }

    void scansTheSample()
    {
        const Run result = rylutils({QStringLiteral("scan"), samplePath("capture.bin")});
        QCOMPARE(result.out, readFile(samplePath("capture.scan.txt")));
        QVERIFY(result.err.isEmpty());
        QCOMPARE(result.exitCode, 1); // the sample holds damaged telegrams
    }

    void scansStandardInput()
    {
        const QByteArray sample = readFile(samplePath("capture.bin"));
        const QByteArray expected = readFile(samplePath("capture.scan.txt"));
        for (const QStringList &arguments : {args("scan -"), args("scan")}) {
            const Run result = rylutils(arguments, sample);
            QCOMPARE(result.out, expected);
            QCOMPARE(result.exitCode, 1);
        }
    }

    void scanEsc()
    {
        // Three ESC telegrams, the last with a wrong check byte, which the ESC decoder lets pass and
        // the scan reports with its own text, not the codec's "Checksum error".
        const QByteArray capture = QByteArray::fromHex("0241424339 03 ff 02050503 02414243 00 03");
        const Run result = rylutils(args("scan --esc"), capture);
        QCOMPARE(result.out,
            QByteArray("         0  telegram   length=3 payload=41 42 43\n"
                       "         6  discarded  1 byte: outside a frame\n"
                       "         7  telegram   length=1 payload=05\n"
                       "        11  error      \"not in the encoder's form\" telegram=02 41 42 43 00 03\n"
                       "summary: 17 bytes, 3 telegrams, 2 decoded, 1 failed, 1 byte discarded in 1 range\n"
                       "  1 x not in the encoder's form\n"));
        QCOMPARE(result.exitCode, 1);
        // JSON keeps the codec's errors and the tool's own check apart.
        const QList<QByteArray> json = rylutils(args("scan --esc --json"), capture).out.split('\n');
        QCOMPARE(json.at(3),
            QByteArray("{\"check\":\"not in the encoder's form\",\"offset\":11,\"payload\":\"414243\",\"size\":6,"
                       "\"telegram\":\"024142430003\",\"type\":\"error\"}"));
        QCOMPARE(json.at(4),
            QByteArray("{\"bytes\":17,\"checks\":{\"not in the encoder's form\":1},\"decoded\":2,\"discardedBytes\":1,"
                       "\"discardedRanges\":1,\"errors\":{},\"failed\":1,\"telegrams\":3,\"type\":\"summary\"}"));
        QCOMPARE(rylutils(args("scan --esc"), capture.left(11)).exitCode, 0);
    }

    void scanCleanCaptureSucceeds()
    {
        const QByteArray capture = QByteArray::fromHex("0201238082809122a603 0287ff007903");
        const Run result = rylutils(args("scan"), capture);
        QCOMPARE(result.out,
            QByteArray("         0  telegram   id=0x123 rtr=false length=2 payload=11 22\n"
                       "        10  telegram   id=0x7ff rtr=true length=0 payload=\n"
                       "summary: 16 bytes, 2 telegrams, 2 decoded, 0 failed, 0 bytes discarded in 0 ranges\n"));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(rylutils(args("scan"), QByteArray()).exitCode, 0);
    }

    void scanMaximumFrameSize()
    {
        const QByteArray capture = QByteArray::fromHex("0201238082809122a603");
        const Run result = rylutils(args("scan --max-frame 9"), capture);
        QCOMPARE(result.out,
            QByteArray("         0  discarded  10 bytes: frame longer than 9 bytes\n"
                       "summary: 10 bytes, 0 telegrams, 0 decoded, 0 failed, 10 bytes discarded in 1 range\n"));
        QCOMPARE(result.exitCode, 0);
    }

    void scanFilters_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QList<qint64>>("offsets"); // of the lines shown, in the sample's scan

        // A decoded telegram is matched by its identifier, a failed one by the identifier its header
        // names (0x124 at 37, 0x125 at 66, 0x200 at 77; 02 41 03 at 74 is too short to name one);
        // discarded ranges have none.
        QTest::newRow("--id 0x123") << args("--id 0x123") << QList<qint64> {3};
        QTest::newRow("--id 291") << args("--id 291") << QList<qint64> {3};
        QTest::newRow("two filters") << args("--id 0x7ff --id 32767") << QList<qint64> {13, 974};
        QTest::newRow("mask") << args("--id 0x124:0x7ffe") << QList<qint64> {37, 66};
        QTest::newRow("mask 0 passes every telegram")
            << args("--id 0:0") << QList<qint64> {3, 13, 19, 37, 49, 66, 77, 91, 106, 974};
        QTest::newRow("--errors-only") << args("--errors-only")
                                       << QList<qint64> {0, 34, 37, 66, 74, 77, 83, 98, 372, 984};
        QTest::newRow("--errors-only --id") << args("--errors-only --id 0x124") << QList<qint64> {37};
        QTest::newRow("no match") << args("--id 0x555") << QList<qint64> {};
    }

    void scanFilters()
    {
        QFETCH(QStringList, options);
        QFETCH(QList<qint64>, offsets);

        const ScanText full = splitScan(readFile(samplePath("capture.scan.txt")));
        const Run result
            = rylutils(QStringList {QStringLiteral("scan")} + options + QStringList {samplePath("capture.bin")});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.isEmpty(), result.err.constData());
        const ScanText filtered = splitScan(result.out);
        QCOMPARE(filtered.summary, full.summary); // filters change what is shown, never the counts
        QList<qint64> shown;
        for (const QByteArray &line : filtered.lines) {
            shown.append(offsetOf(line));
            QVERIFY2(full.lines.contains(line), line.constData()); // the same lines as the full scan's
        }
        QCOMPARE(shown, offsets);

        // The same selection in JSON.
        const Run json = rylutils(QStringList {QStringLiteral("scan"), QStringLiteral("--json")} + options
            + QStringList {samplePath("capture.bin")});
        QList<QByteArray> lines = json.out.trimmed().split('\n');
        QVERIFY(lines.takeLast().contains("\"type\":\"summary\""));
        QList<qint64> jsonShown;
        for (const QByteArray &line : lines)
            jsonShown.append(QJsonDocument::fromJson(line).object().value(QStringLiteral("offset")).toInteger());
        QCOMPARE(jsonShown, offsets);
    }

    void scanPipeShowsEachTelegramAtOnce()
    {
        // Pieces written one by one into a pipe; the line of each telegram must appear before the
        // next piece is written, long before 64 KiB of output have piled up.
        LiveRun scan({QStringLiteral("scan"), QStringLiteral("-")});
        QVERIFY(scan.start());
        const QList<std::pair<QByteArray, QByteArray>> steps = {
            {QByteArray::fromHex("ff ff 02 01 23"), QByteArray()},
            {QByteArray::fromHex("80 82 80 91 22 a6 03"),
                "         0  discarded  2 bytes: outside a frame\n"
                "         2  telegram   id=0x123 rtr=false length=2 payload=11 22\n"},
            {QByteArray::fromHex("02 87 ff 00 78 03"),
                "        12  error      \"Checksum error\" telegram=02 87 ff 00 78 03\n"},
            {QByteArray::fromHex("02 87"), QByteArray()},
            {QByteArray::fromHex("ff 00 79 03"), "        18  telegram   id=0x7ff rtr=true length=0 payload=\n"},
        };
        QByteArray expected;
        for (const auto &[piece, lines] : steps) {
            scan.write(piece);
            expected += lines;
            if (!lines.isEmpty())
                QTRY_COMPARE_WITH_TIMEOUT(scan.out(), expected, 10000);
        }
        scan.process().closeWriteChannel();
        QVERIFY(scan.finish());
        QCOMPARE(scan.out(),
            expected
                + "summary: 24 bytes, 3 telegrams, 2 decoded, 1 failed, 2 bytes discarded in 1 range\n"
                  "  1 x Checksum error\n");
        QCOMPARE(scan.process().exitCode(), 1);

        // The same through a terminal: a pseudo-terminal in raw mode as standard input.
        Pty pty;
        QVERIFY(pty.isOpen());
        LiveRun terminal({QStringLiteral("scan"), QStringLiteral("--json")});
        terminal.process().setStandardInputFile(pty.path);
        QVERIFY(terminal.start());
        QCOMPARE(::write(pty.master(), "\x02\x01\x23\x80\x82\x80\x91\x22\xa6\x03", 10), 10);
        QTRY_COMPARE_WITH_TIMEOUT(terminal.out(),
            QByteArray(
                "{\"id\":291,\"offset\":0,\"payload\":\"1122\",\"rtr\":false,\"size\":10,\"type\":\"telegram\"}\n"),
            10000);
        terminal.process().terminate();
        QVERIFY(terminal.finish());
        QVERIFY(
            terminal.out().endsWith(",\"incomplete\":\"stopped by SIGTERM\",\"telegrams\":1,\"type\":\"summary\"}\n"));
    }

    void scanStopsOnSignalWithSummary_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("interrupted by SIGINT");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("stopped by SIGTERM");
        QTest::newRow("SIGHUP") << int(SIGHUP) << QByteArray("stopped by SIGHUP"); // the terminal went away
    }

    void scanStopsOnSignalWithSummary()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, reason);
        // The input stays open: only the signal ends the scan. The frame still open is reported as
        // unfinished, then the summary, which says that the scan did not reach the end.
        LiveRun scan({QStringLiteral("scan")});
        QVERIFY(scan.start());
        scan.write(QByteArray::fromHex("0201238082809122a603 0201"));
        QTRY_VERIFY_WITH_TIMEOUT(scan.out().contains("telegram   id=0x123"), 10000);
        QCOMPARE(::kill(static_cast<pid_t>(scan.process().processId()), signal), 0);
        QVERIFY(scan.finish());
        QCOMPARE(scan.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(scan.process().exitCode(), 0); // the exit status of the telegrams seen
        QCOMPARE(scan.out(),
            "         0  telegram   id=0x123 rtr=false length=2 payload=11 22\n"
            "        10  discarded  2 bytes: frame unfinished at the end of the input\n"
            "summary (incomplete): 12 bytes, 1 telegram, 1 decoded, 0 failed, 2 bytes discarded in 1 range\n"
            "  incomplete: "
                + reason + "\n");
    }

    void failedOutputIsAnError_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("summary"); // what follows the error on standard error: the summary
        QTest::newRow("sfm encode") << args("sfm encode --id 1") << QByteArray();
        QTest::newRow("esc decode") << args("esc decode 02 05 05 03") << QByteArray();
        QTest::newRow("pgarray") << args("pgarray {1}") << QByteArray();
        QTest::newRow("scan") << QStringList {QStringLiteral("scan"), samplePath("capture.bin")}
                              << QByteArray("summary: 988 bytes, 11 telegrams, 7 decoded, 4 failed");
        const QStringList json {QStringLiteral("scan"), QStringLiteral("--json"), samplePath("capture.bin")};
        QTest::newRow("scan --json") << json << QByteArray("{\"bytes\":988,\"decoded\":7,");
        QTest::newRow("--help") << args("--help") << QByteArray();
        QTest::newRow("scan --help") << args("scan --help") << QByteArray();
        QTest::newRow("--version") << args("--version") << QByteArray();
    }

    void failedOutputIsAnError()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, summary);
        QProcess process;
        process.setStandardOutputFile(QStringLiteral("/dev/full"));
        process.start(QStringLiteral(RYLUTILS_TOOL), arguments);
        QVERIFY(process.waitForFinished(60000));
        const QByteArray err = process.readAllStandardError();
        const QByteArray message("rylutils: cannot write to standard output: No space left on device\n");
        // A command with a summary gives it on standard error instead, right after the error.
        if (summary.isEmpty())
            QCOMPARE(err, message);
        else
            QCOMPARE(err.left(message.size() + summary.size()), message + summary);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
    }

    void progressNeverJoinsResults()
    {
        // Results and errors on one terminal, input from a pipe that delivers a telegram, then
        // another more than a second later, when a progress line would be due: no progress line
        // may be written between the results.
        Pty pty;
        QVERIFY(pty.isOpen());
        LiveRun scan({QStringLiteral("scan"), QStringLiteral("-")});
        scan.process().setStandardOutputFile(pty.path);
        scan.process().setStandardErrorFile(pty.path);
        QVERIFY(scan.start());
        QByteArray seen;
        const QByteArray telegram = QByteArray::fromHex("0201238082809122a603");
        scan.write(telegram);
        QTRY_VERIFY_WITH_TIMEOUT((seen += pty.readAvailable()).contains("payload=11 22"), 10000);
        QElapsedTimer waited;
        waited.start();
        QTest::qWait(1300); // past the second after which a long scan shows its progress
        scan.write(telegram);
        QTRY_VERIFY_WITH_TIMEOUT((seen += pty.readAvailable()).count("payload=11 22") == 2, 10000);
        scan.process().closeWriteChannel();
        QTRY_VERIFY_WITH_TIMEOUT((seen += pty.readAvailable()).contains("summary: "), 10000);
        QVERIFY(scan.finish());
        QVERIFY(waited.elapsed() >= 1000);
        QVERIFY2(!seen.contains("scanned"), seen.constData());
    }

    void scanErrorTexts()
    {
        const Run empty = rylutils({QStringLiteral("scan"), QString()});
        QCOMPARE(empty.exitCode, 2);
        QVERIFY2(empty.err.startsWith("rylutils: the FILE name is empty; name a capture, or - for standard input\n"),
            empty.err.constData());
        QVERIFY(!empty.err.contains("QFSFileEngine"));
        QVERIFY(empty.out.isEmpty());

        // A directory is refused before it is read, with the words of every command that reads a file.
        for (const char *command : {"scan", "replay", "top"}) {
            QStringList arguments {QLatin1String(command), QStringLiteral(RYLUTILS_SAMPLES_DIR)};
            if (qstrcmp(command, "replay") == 0)
                arguments << QStringLiteral("/dev/null");
            const Run directory = rylutils(arguments);
            QCOMPARE(directory.exitCode, 2);
            QCOMPARE(directory.err, QByteArray("rylutils: cannot read " RYLUTILS_SAMPLES_DIR ": it is a directory\n"));
            QVERIFY(directory.out.isEmpty());
        }

        // Hex text instead of raw bytes: no telegram, and a hint how to convert it.
        const Run hexText = rylutils(args("scan"), "02 01 23 80 82 80 91 22 a6 03\n0287ff007903\n");
        QCOMPARE(hexText.exitCode, 0);
        QVERIFY2(hexText.err.contains("standard input holds only hex digits and white space: it looks like hex text")
                && hexText.err.contains("xxd -r -p"),
            hexText.err.constData());
        QVERIFY(rylutils(args("scan"), QByteArray::fromHex("0201238082809122a603")).err.isEmpty());
    }

    void scanReadErrorPartWay()
    {
        // The master side of a pseudo-terminal as standard input: once the test closes the other
        // side, the next read fails with EIO, after a telegram has been read.
        Pty pty;
        QVERIFY(pty.isOpen());
        const int master = pty.master();
        LiveRun scan({QStringLiteral("scan"), QStringLiteral("-")});
        scan.process().setChildProcessModifier([master] { ::dup2(master, STDIN_FILENO); });
        QVERIFY(scan.start());
        pty.closeMaster();
        QCOMPARE(::write(pty.slave(), "\x02\x87\xff\x00\x79\x03\x02\x01", 8), 8);
        QTRY_VERIFY_WITH_TIMEOUT(scan.out().contains("telegram   id=0x7ff"), 10000);
        pty.closeSlave();
        QVERIFY(scan.finish());
        QCOMPARE(scan.process().exitCode(), 2);
        const QByteArray err = scan.process().readAllStandardError();
        QCOMPARE(err, QByteArray("rylutils: cannot read standard input after 8 bytes: Input/output error\n"));
        QCOMPARE(scan.out(),
            QByteArray("         0  telegram   id=0x7ff rtr=true length=0 payload=\n"
                       "         6  discarded  2 bytes: frame unfinished at the end of the input\n"
                       "summary (incomplete): 8 bytes, 1 telegram, 1 decoded, 0 failed, 2 bytes discarded in 1 range\n"
                       "  incomplete: read error after 8 bytes: Input/output error\n"));
    }

    void scanSaysItReadsATerminal()
    {
        Pty pty(Pty::Mode::Canonical); // canonical mode: Ctrl-D ends the input
        QVERIFY(pty.isOpen());
        LiveRun scan({QStringLiteral("scan")});
        scan.process().setStandardInputFile(pty.path);
        QVERIFY(scan.start());
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += scan.process().readAllStandardError())
                                     .contains("reading the capture from standard input (a terminal)"),
            10000);
        QCOMPARE(::write(pty.master(), "\x04", 1), 1);
        QVERIFY(scan.finish());
        QCOMPARE(scan.out(),
            QByteArray("summary: 0 bytes, 0 telegrams, 0 decoded, 0 failed, 0 bytes discarded in 0 ranges\n"));
        QCOMPARE(scan.process().exitCode(), 0);
    }

    // A terminal named as the capture is read raw, so that no ETX is taken for a line end, and is
    // put back as it was.
    void scanReadsATerminalDeviceRaw()
    {
        Pty pty(Pty::Mode::Canonical); // canonical mode, as a terminal starts
        QVERIFY(pty.isOpen());
        termios before {};
        QCOMPARE(::tcgetattr(pty.slave(), &before), 0);
        LiveRun scan({QStringLiteral("scan"), pty.path});
        QVERIFY(scan.start());
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                termios now {};
                return ::tcgetattr(pty.slave(), &now) == 0 && !(now.c_lflag & ICANON);
            }(),
            10000);
        const QByteArray telegram = QByteArray::fromHex("0201238082809122a603");
        QCOMPARE(::write(pty.master(), telegram.constData(), 10), 10);
        QTRY_COMPARE_WITH_TIMEOUT(
            scan.out(), QByteArray("         0  telegram   id=0x123 rtr=false length=2 payload=11 22\n"), 10000);
        scan.process().terminate();
        QVERIFY(scan.finish());
        QCOMPARE(scan.process().exitCode(), 0);
        termios after {};
        QCOMPARE(::tcgetattr(pty.slave(), &after), 0);
        QCOMPARE(after.c_lflag, before.c_lflag);
        QCOMPARE(after.c_iflag, before.c_iflag);
    }

    void scanSummaryOnly()
    {
        const QByteArray full = readFile(samplePath("capture.scan.txt"));
        const Run summary = rylutils({QStringLiteral("scan"), QStringLiteral("--summary"), samplePath("capture.bin")});
        QCOMPARE(summary.out, splitScan(full).summary);
        QCOMPARE(summary.exitCode, 1);
        const Run json = rylutils(
            {QStringLiteral("scan"), QStringLiteral("--summary"), QStringLiteral("--json"), samplePath("capture.bin")});
        QCOMPARE(json.out.count('\n'), 1);
        QVERIFY(json.out.contains("\"type\":\"summary\""));

        // --summary shows no line; its counts must be the full scan's.
        const Run capture = run(QStringLiteral(RYLUTILS_MAKE_CAPTURE), args("random 2 3"));
        const Run fullScan = rylutils(args("scan --stats -"), capture.out);
        const Run summaryScan = rylutils(args("scan --stats --summary -"), capture.out);
        QCOMPARE(summaryScan.out, splitScan(fullScan.out).summary);
        QCOMPARE(summaryScan.exitCode, fullScan.exitCode);
    }

    void scanLinesMatchAPlainRendering_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("esc");
        QTest::addColumn<bool>("json");
        QTest::addColumn<qsizetype>("maximumFrameSize");
        QTest::newRow("SFM text") << args("scan") << false << false
                                  << RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
        QTest::newRow("SFM JSON") << args("scan --json") << false << true
                                  << RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
        QTest::newRow("ESC text") << args("scan --esc --max-frame 4096") << true << false << qsizetype(4096);
        QTest::newRow("ESC JSON") << args("scan --esc --json --max-frame 4096") << true << true << qsizetype(4096);
    }

    void scanLinesMatchAPlainRendering()
    {
        // The scan writes its lines through its own hex and number writers; every line of a random
        // capture (payloads of every size, every kind of segment) must be what the plain rendering
        // of the same segment gives.
        QFETCH(QStringList, options);
        QFETCH(bool, esc);
        QFETCH(bool, json);
        QFETCH(qsizetype, maximumFrameSize);
        const Run capture = run(QStringLiteral(RYLUTILS_MAKE_CAPTURE), args("random 1 11"));
        QCOMPARE(capture.exitCode, 0);
        const QByteArray bytes = capture.out.left(RylUtilsTesting::rounds(1 << 20)); // 1 MiB; 52 KiB under valgrind
        const Run scan = rylutils(options, bytes);
        QCOMPARE(scan.exitCode, 1);
        const qsizetype summary = scan.out.lastIndexOf(json ? "\n{\"bytes\":" : "\nsummary: ");
        QVERIFY(summary > 0);
        const QList<QByteArray> lines = scan.out.left(summary).split('\n');
        const QList<QByteArray> expected = plainScanLines(bytes, esc, json, maximumFrameSize);
        QVERIFY(expected.size() > RylUtilsTesting::rounds(10000));
        QCOMPARE(lines.size(), expected.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(lines.at(i) == expected.at(i), (lines.at(i) + "\n  expected\n" + expected.at(i)).constData());
    }
};

QTEST_GUILESS_MAIN(TestRylUtilsScan)
#include "tst_rylutils_scan.moc"
