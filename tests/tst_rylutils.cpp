// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Runs the rylutils command-line tool and checks its output and exit status.
#include "present/json_writer.h"
#include "engine/line_load.h"
#include "present/report.h"
#include "test_rounds.h"
#include "tool_test_support.h"
#include "process/tool_time.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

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

#include <algorithm>
#include <csignal>
#include <limits>

#include <termios.h>
#include <unistd.h>

namespace {

using ToolTestSupport::readFile;
using ToolTestSupport::Run;
using ToolTestSupport::run;
// A pseudo-terminal pair, closed on destruction.
using Pty = ToolTestSupport::PtyPair;

Run rylutils(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    return run(ToolTestSupport::tool(), arguments, input);
}

QString samplePath(const char *name)
{
    return QStringLiteral(RYLUTILS_SAMPLES_DIR "/") + QLatin1String(name);
}

QStringList args(const char *text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The lines of a text scan before its summary, and the summary with its indented lines.
struct ScanText
{
    QList<QByteArray> lines;
    QByteArray summary;
};

ScanText splitScan(const QByteArray &out)
{
    ScanText text;
    const qsizetype summary = out.startsWith("summary") ? 0 : out.indexOf("\nsummary") + 1;
    text.lines = out.left(summary).split('\n');
    text.lines.removeAll(QByteArray());
    text.summary = out.mid(summary);
    return text;
}

qint64 offsetOf(const QByteArray &line)
{
    return line.trimmed().split(' ').first().toLongLong();
}

// A rylutils process whose standard output the test watches while it runs.
class LiveRun
{
public:
    explicit LiveRun(const QStringList &arguments)
    {
        m_process.setProgram(QStringLiteral(RYLUTILS_TOOL)), m_process.setArguments(arguments);
    }
    QProcess &process() { return m_process; }
    bool start()
    {
        m_process.start();
        return m_process.waitForStarted();
    }
    // Everything written to standard output so far.
    const QByteArray &out()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    void write(const QByteArray &bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(10000);
    }
    bool finish()
    {
        // Also true when the process has ended already, while the test's event loop ran.
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000))
            return false;
        out();
        return true;
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

// Rows of commands_data(): a command that succeeds, with exactly @p out on standard output and
// nothing on standard error, and bad usage, exit status 2 with nothing on standard output and
// @p message in standard error.
void addSuccessRow(const char *name, const QStringList &arguments, const char *out)
{
    QTest::newRow(name) << arguments << 0 << QByteArray(out) << QByteArray();
}

void addUsageRow(const char *name, const QStringList &arguments, const char *message)
{
    QTest::newRow(name) << arguments << 2 << QByteArray() << QByteArray(message);
}

// The values a channel hands out, for the reporter: a decoded SFM or ESC telegram and a rejected
// one, which names the identifier of its header as the decoder reads it.
RylUtils::Telegram decodedSfm(const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &bytes)
{
    RylUtils::Telegram value;
    value.setOffset(offset);
    value.setBytes(bytes);
    value.setSfmMessage(message);
    return value;
}

RylUtils::Telegram decodedEsc(const QByteArray &payload, qint64 offset, const QByteArray &bytes)
{
    RylUtils::Telegram value;
    value.setProtocol(RylUtils::Telegram::Esc);
    value.setOffset(offset);
    value.setBytes(bytes);
    value.setEscPayload(payload);
    return value;
}

RylUtils::Telegram rejectedSfm(const QByteArray &bytes, const QString &error, qint64 offset)
{
    RylUtils::Telegram value;
    value.setKind(RylUtils::Telegram::Rejected);
    value.setOffset(offset);
    value.setBytes(bytes);
    value.setErrorString(error);
    const std::optional<unsigned int> id = RylUtils::decodeSfmTelegram(bytes).headerId();
    value.setHeaderId(id ? qint32(*id) : -1);
    return value;
}

} // namespace

class TestRylUtilsTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commands_data();
    void commands();
    void acceptsHexInOneOrManyArguments();
    void rejectsOversizedSfmPayload();
    void sampleIsUpToDate();
    void scansTheSample();
    void scansStandardInput();
    void scanIntervalOfARecording();
    void scanIntervalAcrossACentury();
    void scanJson();
    void scanEsc();
    void scanCleanCaptureSucceeds();
    void scanMaximumFrameSize();
    void scanFilters_data();
    void scanFilters();
    void scanStats();
    void scanPipeShowsEachTelegramAtOnce();
    void scanStopsOnSignalWithSummary_data();
    void scanStopsOnSignalWithSummary();
    void failedOutputIsAnError_data();
    void failedOutputIsAnError();
    void progressNeverJoinsResults();
    void helpTexts();
    void scanErrorTexts();
    void scanReadErrorPartWay();
    void scanSaysItReadsATerminal();
    void scanReadsATerminalDeviceRaw();
    void scanSummaryOnly();
    void jsonWriterMatchesQJsonDocument_data();
    void jsonWriterMatchesQJsonDocument();
    void scanJsonIsQJsonDocumentOutput();
    void scanLinesMatchAPlainRendering_data();
    void scanLinesMatchAPlainRendering();
    void appenderMatchesQByteArray();
    void reporterTimeStamps();
    void reporterFlushesPerRead();
    void lineLoadFigures_data();
    void lineLoadFigures();
    void lineLoadIntervalsAndSummary();
    void durationHistogramPercentiles_data();
    void durationHistogramPercentiles();
    void portsListsWhatTheLibraryLists();
    void reporterDirectionAndResponse();
};

void TestRylUtilsTool::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // exact standard output
    QTest::addColumn<QByteArray>("err"); // contained in standard error; empty: nothing written

    // Encoding.
    addSuccessRow("sfm encode 0x123 11 22", args("sfm encode --id 0x123 1122"), "02 01 23 80 82 80 91 22 a6 03\n");
    addSuccessRow("sfm encode decimal id", args("sfm encode --id 291 1122"), "02 01 23 80 82 80 91 22 a6 03\n");
    addSuccessRow("sfm encode rtr, empty payload", args("sfm encode --id 0x7ff --rtr"), "02 87 ff 00 79 03\n");
    addSuccessRow("sfm encode masked checksum", args("sfm encode --id 0x7F"), "02 00 7f 00 80 00 03\n");
    addSuccessRow("sfm encode largest id", args("sfm encode --id 32767 --rtr 41"), "02 ff ff 01 41 bf 03\n");
    addSuccessRow("esc encode 414243", args("esc encode 414243"), "02 41 42 43 39 03\n");
    addSuccessRow("esc encode one byte", args("esc encode 05"), "02 05 05 03\n");
    addSuccessRow("esc encode 80", args("esc encode 80"), "02 80 00 80 00 03\n");
    addSuccessRow("esc encode empty", args("esc encode"), "02 ff 03\n");

    // Decoding, and the codec's own error texts.
    addSuccessRow(
        "sfm decode", args("sfm decode 02 01 23 80 82 80 91 22 A6 03"), "id=0x123 rtr=false length=2 payload=11 22\n");
    addSuccessRow("sfm decode rtr", args("sfm decode 02812301411903"), "id=0x123 rtr=true length=1 payload=41\n");
    QTest::newRow("sfm decode too small") << args("sfm decode 02 87 ff 79 03") << 1 << QByteArray()
                                          << QByteArray("Can't convert an QByteArray that hasn't the minimum size!\n");
    QTest::newRow("sfm decode framing") << args("sfm decode 01 87 ff 00 79 03") << 1 << QByteArray()
                                        << QByteArray("Framing Error\n");
    QTest::newRow("sfm decode checksum") << args("sfm decode 02 87 ff 00 78 03") << 1 << QByteArray()
                                         << QByteArray("Checksum error\n");
    QTest::newRow("sfm decode too short")
        << args("sfm decode 02 80 82 00 FD 03") << 1 << QByteArray() << QByteArray("Telegram too short\n");
    QTest::newRow("sfm decode length") << args("sfm decode 02 00 01 05 F9 03") << 1 << QByteArray()
                                       << QByteArray("Telegram length does not match\n");
    addSuccessRow("esc decode", args("esc decode 02 41 42 43 39 03"), "length=3 payload=41 42 43\n");
    addSuccessRow("esc decode one byte", args("esc decode 02 05 05 03"), "length=1 payload=05\n");
    QTest::newRow("esc decode too short")
        << args("esc decode 41") << 1 << QByteArray()
        << QByteArray("ERROR: a telegram holds at least STX and ETX, this one 1 byte(s). The ESC decoder answers "
                      "fewer than 2 bytes with the payload \"ERROR\"");
    QTest::newRow("esc decode framing") << args("esc decode 01 41 42 03") << 1 << QByteArray()
                                        << QByteArray("Framing Error\n");
    QTest::newRow("esc decode wrong check byte")
        << args("esc decode 02 41 42 43 00 03") << 1 << QByteArray("length=3 payload=41 42 43\n")
        << QByteArray("not in the encoder's form: the decoder accepts the frame, but the encoder writes this "
                      "payload as 02 41 42 43 39 03\n");
    QTest::newRow("esc decode unmasked byte, right check byte")
        << args("esc decode 02 41 11 ad 03") << 1 << QByteArray("length=2 payload=41 11\n")
        << QByteArray("not in the encoder's form: the decoder accepts the frame, but the encoder writes this "
                      "payload as 02 41 80 91 ad 03\n");

    // pgarray: what the lenient reader kept, written back.
    QTest::newRow("pgarray drops NULL, keeps order")
        << QStringList {QStringLiteral("pgarray"), QStringLiteral("[0:2]={3,NULL,-1}")} << 0 << QByteArray("{3,-1}\n")
        << QByteArray("rylutils: the reader dropped 1 of 3 elements and kept 2\n");
    addSuccessRow(
        "pgarray keeps everything", QStringList {QStringLiteral("pgarray"), QStringLiteral("{1, 2}")}, "{1,2}\n");
    addSuccessRow("pgarray empty", QStringList {QStringLiteral("pgarray"), QStringLiteral("{}")}, "{}\n");
    QTest::newRow("pgarray without closing brace")
        << QStringList {QStringLiteral("pgarray"), QStringLiteral("{1,2")} << 0 << QByteArray("{}\n")
        << QByteArray("the reader found no array");
    QTest::newRow("pgarray int4 range") << QStringList {QStringLiteral("pgarray"),
        QStringLiteral("{2147483647,2147483648, 7 }")}
                                        << 0 << QByteArray("{2147483647,7}\n")
                                        << QByteArray("dropped 1 of 3 elements and kept 2\n");
    QTest::newRow("pgarray --long") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--long"),
        QStringLiteral("{2147483648,x}")}
                                    << 0 << QByteArray("{2147483648}\n")
                                    << QByteArray("dropped 1 of 2 elements and kept 1\n");
    QTest::newRow("pgarray --map") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--map"),
        QStringLiteral("{{2,20},{1,NULL},{3}}")}
                                   << 0 << QByteArray("{{1,0},{2,20}}\n")
                                   << QByteArray("dropped 1 of 3 rows and kept 2\n");
    QTest::newRow("pgarray --map --long")
        << QStringList {QStringLiteral("pgarray"), QStringLiteral("--map"), QStringLiteral("--long"),
               QStringLiteral("{{5,4294967296},{5,2}}")}
        << 0 << QByteArray("{{5,4294967296}}\n") << QByteArray("dropped 1 of 2 rows and kept 1\n");
    QTest::newRow("pgarray unreadable") << QStringList {QStringLiteral("pgarray"), QStringLiteral("not an array")} << 0
                                        << QByteArray("{}\n") << QByteArray("dropped 1 of 1 element and kept 0\n");
    addUsageRow("pgarray missing literal", args("pgarray --map"), "missing the LITERAL");
    addUsageRow("pgarray two literals", args("pgarray {1} {2}"), "expected one LITERAL, got 2 arguments");

    // Malformed hex is bad usage, never guessed at.
    addUsageRow("hex: not a digit", args("sfm decode 02 8g ff 00 79 03"), "'g' at position 5 is not a hex digit");
    addUsageRow("hex: odd digits", args("esc decode 02414"), "malformed hex: a lone digit at the end");
    addUsageRow("hex: digit split by a space", args("esc encode 4 1"), "malformed hex: a lone digit before position 2");
    addUsageRow("hex: 0x prefix", args("esc encode 0x41"), "'x' at position 2 is not a hex digit");
    addUsageRow("hex: missing", args("sfm decode"), "missing the telegram");

    // Bad usage.
    addUsageRow("no command", QStringList(), "Usage: rylutils COMMAND");
    addUsageRow("unknown command", args("frobnicate"), "unknown command 'frobnicate'");
    addUsageRow("sfm without verb", args("sfm"), "needs 'encode' or 'decode'");
    addUsageRow("unknown option", args("esc encode --bogus 41"), "rylutils: unknown option '--bogus'\n");
    addUsageRow("missing --id", args("sfm encode 41"), "--id is required");
    addUsageRow("--id beyond 15 bits", args("sfm encode --id 0x8000"), "--id 0x8000 is not an identifier");
    addUsageRow("--id negative", args("sfm encode --id -1"), "is not an identifier");
    addUsageRow("--id garbage", args("sfm encode --id 12ab"), "--id 12ab is not an identifier");
    addUsageRow("--id twice", args("sfm encode --id 1 --id 2"), "--id given more than once");
    addUsageRow("--id two prefixes", args("sfm encode --id 0x0x12"), "--id 0x0x12 is not an identifier");
    addUsageRow("--id with a tab",
        QStringList {QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("12\t")},
        "is not an identifier");
    addUsageRow("--id with a leading space",
        QStringList {QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral(" 12")},
        "is not an identifier");
    addUsageRow("--id with a sign", args("sfm encode --id +12"), "--id +12 is not an identifier");
    addUsageRow("--id prefix alone", args("sfm encode --id 0x"), "--id 0x is not an identifier");
    addSuccessRow("--id upper-case prefix", args("sfm encode --id 0X7F"), "02 00 7f 00 80 00 03\n");
    addSuccessRow("--id leading zeros", args("sfm encode --id 0x00007fff"), "02 7f ff 00 81 03\n");
    addUsageRow("scan --id mask too wide", args("scan --id 1:0x8000"), "--id 1:0x8000 is not a filter");
    addUsageRow("scan --id empty mask", args("scan --id 1:"), "--id 1: is not a filter");
    addUsageRow("scan --id two colons", args("scan --id 1:2:3"), "--id 1:2:3 is not a filter");
    addUsageRow("scan --esc --id", args("scan --esc --id 1"), "ESC telegrams carry none");
    addUsageRow("scan --esc --stats", args("scan --esc --stats"), "ESC telegrams carry none");
    addUsageRow("--id without value", args("sfm encode --id"), "rylutils: --id needs a value\n");
    // The option parser's complaints in the tool's words, in every command, naming the option as given.
    addUsageRow("monitor --baud without value", args("monitor /dev/null --baud"),
        "rylutils: --baud needs a value\nrylutils: run 'rylutils monitor --help' for usage\n");
    addUsageRow("scan flag with a value", args("scan --summary=3 -"), "rylutils: --summary takes no value\n");
    addUsageRow("ports unknown option", args("ports --x"), "rylutils: unknown option '--x'\n");
    addUsageRow("tap unknown options", args("tap -bogus --also A B"), "rylutils: unknown options '-bogus', '--also'\n");
    addUsageRow("scan two files", args("scan a b"), "scan reads one capture");
    addUsageRow(
        "scan --max-frame twice", args("scan --max-frame 600 --max-frame 700"), "--max-frame given more than once");
    addUsageRow(
        "monitor --baud twice", args("monitor /dev/null --baud 9600 --baud 19200"), "--baud given more than once");
    addUsageRow("simulate --rate twice", args("simulate --rate 5 --rate 6"), "--rate given more than once");
    addUsageRow("scan missing file", args("scan /nonexistent/capture.bin"), "cannot read /nonexistent/capture.bin");
    addUsageRow("scan --max-frame 1", args("scan --max-frame 1"), "--max-frame 1 is not a size");

    // Help goes to standard output and succeeds.
    addSuccessRow("--version", args("--version"), "rylutils " RYLUTILS_VERSION "\n");
}

void TestRylUtilsTool::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    const Run result = rylutils(arguments);
    QCOMPARE(result.out, out);
    if (err.isEmpty())
        QCOMPARE(result.err, QByteArray());
    else
        QVERIFY2(result.err.contains(err), result.err.constData());
    QCOMPARE(result.exitCode, exitCode);
}

void TestRylUtilsTool::acceptsHexInOneOrManyArguments()
{
    const QByteArray expected = "02 01 23 80 82 80 91 22 a6 03\n";
    QCOMPARE(rylutils(args("sfm encode --id 0x123 11 22")).out, expected);
    QCOMPARE(rylutils({QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("0x123"),
                          QStringLiteral(" 11\t22 ")})
                 .out,
        expected);
    for (const char *command : {"sfm encode --help", "esc decode --help", "scan --help", "pgarray --help", "--help"}) {
        const Run help = rylutils(args(command));
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.startsWith("Usage: rylutils "));
        QVERIFY(help.err.isEmpty());
    }
}

void TestRylUtilsTool::rejectsOversizedSfmPayload()
{
    const QString payload = QString::fromLatin1(QByteArray(256, 'A').toHex());
    const Run result = rylutils(
        {QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("1"), payload});
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.out.isEmpty());
    QVERIFY(result.err.contains("the payload holds 256 bytes; an SFM telegram carries at most 255"));
    QCOMPARE(rylutils({QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral("1"),
                          payload.left(510)})
                 .exitCode,
        0);
}

void TestRylUtilsTool::sampleIsUpToDate()
{
    // The checked-in sample is what the generator writes: regenerate both files when it changes
    // (see the README's command-line tool section).
    const Run generated = run(QStringLiteral(RYLUTILS_MAKE_CAPTURE), {QStringLiteral("sample")});
    QCOMPARE(generated.exitCode, 0);
    QVERIFY(generated.out == readFile(samplePath("capture.bin")));
}

void TestRylUtilsTool::scansTheSample()
{
    const Run result = rylutils({QStringLiteral("scan"), samplePath("capture.bin")});
    QCOMPARE(result.out, readFile(samplePath("capture.scan.txt")));
    QVERIFY(result.err.isEmpty());
    QCOMPARE(result.exitCode, 1); // the sample holds damaged telegrams
}

void TestRylUtilsTool::scansStandardInput()
{
    const QByteArray sample = readFile(samplePath("capture.bin"));
    const QByteArray expected = readFile(samplePath("capture.scan.txt"));
    for (const QStringList &arguments : {args("scan -"), args("scan")}) {
        const Run result = rylutils(arguments, sample);
        QCOMPARE(result.out, expected);
        QCOMPARE(result.exitCode, 1);
    }
}

void TestRylUtilsTool::scanJson()
{
    const Run result = rylutils({QStringLiteral("scan"), QStringLiteral("--json"), samplePath("capture.bin")});
    QCOMPARE(result.exitCode, 1);
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QList<QJsonObject> objects;
    for (const QByteArray &line : lines) {
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), line.constData());
        objects.append(document.object());
    }
    // Line by line as in the text output: offsets in order, and the same number of lines.
    QCOMPARE(lines.size(), readFile(samplePath("capture.scan.txt")).split('\n').size() - 1 - 4); // 4 error lines
    const QJsonObject first = objects.at(1);
    QCOMPARE(first.value(QStringLiteral("type")).toString(), QStringLiteral("telegram"));
    QCOMPARE(first.value(QStringLiteral("offset")).toInteger(), 3);
    QCOMPARE(first.value(QStringLiteral("id")).toInteger(), 0x123);
    QCOMPARE(first.value(QStringLiteral("rtr")).toBool(), false);
    QCOMPARE(first.value(QStringLiteral("payload")).toString(), QStringLiteral("1122"));
    QCOMPARE(objects.at(0).value(QStringLiteral("reason")).toString(), QStringLiteral("outside-frame"));

    const QJsonObject summary = objects.back();
    QCOMPARE(summary.value(QStringLiteral("type")).toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value(QStringLiteral("bytes")).toInteger(), readFile(samplePath("capture.bin")).size());
    QCOMPARE(summary.value(QStringLiteral("decoded")).toInteger() + summary.value(QStringLiteral("failed")).toInteger(),
        summary.value(QStringLiteral("telegrams")).toInteger());
    QCOMPARE(summary.value(QStringLiteral("errors")).toObject().value(QStringLiteral("Checksum error")).toInteger(), 1);

    qint64 next = 0; // the lines cover the capture, byte by byte
    for (const QJsonObject &object : objects) {
        if (object.value(QStringLiteral("type")).toString() == QStringLiteral("summary"))
            break;
        QCOMPARE(object.value(QStringLiteral("offset")).toInteger(), next);
        next += object.value(QStringLiteral("size")).toInteger();
    }
    QCOMPARE(next, summary.value(QStringLiteral("bytes")).toInteger());
}

void TestRylUtilsTool::scanEsc()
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

void TestRylUtilsTool::scanCleanCaptureSucceeds()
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

void TestRylUtilsTool::scanMaximumFrameSize()
{
    const QByteArray capture = QByteArray::fromHex("0201238082809122a603");
    const Run result = rylutils(args("scan --max-frame 9"), capture);
    QCOMPARE(result.out,
        QByteArray("         0  discarded  10 bytes: frame longer than 9 bytes\n"
                   "summary: 10 bytes, 0 telegrams, 0 decoded, 0 failed, 10 bytes discarded in 1 range\n"));
    QCOMPARE(result.exitCode, 0);
}

void TestRylUtilsTool::scanFilters_data()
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
    QTest::newRow("--errors-only") << args("--errors-only") << QList<qint64> {0, 34, 37, 66, 74, 77, 83, 98, 372, 984};
    QTest::newRow("--errors-only --id") << args("--errors-only --id 0x124") << QList<qint64> {37};
    QTest::newRow("no match") << args("--id 0x555") << QList<qint64> {};
}

void TestRylUtilsTool::scanFilters()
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

void TestRylUtilsTool::scanStats()
{
    // 0x123 twice (one with a wrong check byte), 0x7fff once, a frame too short to name an
    // identifier, and noise, which no identifier counts.
    const QByteArray capture = QByteArray::fromHex(
        "0201238082809122a603 ff 0201238082809122a703 027fff01413f03 024103 0201238082809122a603");
    const Run text = rylutils(args("scan --stats --errors-only"), capture);
    QCOMPARE(text.out,
        QByteArray(
            "        10  discarded  1 byte: outside a frame\n"
            "        11  error      \"Checksum error\" telegram=02 01 23 80 82 80 91 22 a7 03\n"
            "        28  error      \"Can't convert an QByteArray that hasn't the minimum size!\" telegram=02 41 03\n"
            "summary: 41 bytes, 5 telegrams, 3 decoded, 2 failed, 1 byte discarded in 1 range\n"
            "  1 x Can't convert an QByteArray that hasn't the minimum size!\n"
            "  1 x Checksum error\n"
            "  id=0x123 telegrams=3 bytes=30 errors=1\n"
            "  id=0x7fff telegrams=1 bytes=7 errors=0\n"
            "  id=? telegrams=1 bytes=3 errors=1\n"));
    QCOMPARE(text.exitCode, 1);

    const Run json = rylutils(args("scan --stats --json --id 0x7fff"), capture);
    const QList<QByteArray> lines = json.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QJsonArray ids = QJsonDocument::fromJson(lines.last()).object().value(QStringLiteral("ids")).toArray();
    QCOMPARE(QJsonDocument(ids).toJson(QJsonDocument::Compact),
        QByteArray("[{\"bytes\":30,\"errors\":1,\"id\":291,\"telegrams\":3},"
                   "{\"bytes\":7,\"errors\":0,\"id\":32767,\"telegrams\":1},"
                   "{\"bytes\":3,\"errors\":1,\"id\":null,\"telegrams\":1}]"));
}

void TestRylUtilsTool::scanPipeShowsEachTelegramAtOnce()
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
        QByteArray("{\"id\":291,\"offset\":0,\"payload\":\"1122\",\"rtr\":false,\"size\":10,\"type\":\"telegram\"}\n"),
        10000);
    terminal.process().terminate();
    QVERIFY(terminal.finish());
    QVERIFY(terminal.out().endsWith(",\"incomplete\":\"stopped by SIGTERM\",\"telegrams\":1,\"type\":\"summary\"}\n"));
}

void TestRylUtilsTool::scanStopsOnSignalWithSummary_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("SIGINT") << int(SIGINT) << QByteArray("interrupted by SIGINT");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray("stopped by SIGTERM");
}

void TestRylUtilsTool::scanStopsOnSignalWithSummary()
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

void TestRylUtilsTool::failedOutputIsAnError_data()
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

void TestRylUtilsTool::failedOutputIsAnError()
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

void TestRylUtilsTool::progressNeverJoinsResults()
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

void TestRylUtilsTool::helpTexts()
{
    const Run sfm = rylutils(args("sfm --help"));
    QCOMPARE(sfm.exitCode, 0);
    QVERIFY(sfm.out.contains("sfm encode --id ID [--rtr] [HEX]") && sfm.out.contains("sfm decode HEX"));
    const Run esc = rylutils(args("esc -h"));
    QCOMPARE(esc.exitCode, 0);
    QVERIFY(esc.out.contains("esc encode [HEX]") && esc.out.contains("esc decode HEX"));
    QVERIFY(!esc.out.contains("sfm "));

    const Run scan = rylutils(args("scan --help"));
    QCOMPARE(scan.exitCode, 0);
    for (const char *text : {"telegram   id=0x123", "error      \"Checksum error\"", "discarded  8 bytes",
             "summary: B bytes", "type \"telegram\"", "type \"error\"", "type \"discarded\"", "type \"summary\"",
             "discardedRanges", "check", "Exit status: 0", "default 520", "ESC telegrams with long payloads",
             "--errors-only", "--stats", "--summary", "the summary always counts"})
        QVERIFY2(scan.out.contains(text), text);

    const Run top = rylutils(args("--help"));
    QCOMPARE(top.exitCode, 0);
    for (const char *text : {"--max-frame BYTES  (scan, monitor, send)", "--version", "scan [FILE|-]", "pgarray"})
        QVERIFY2(top.out.contains(text), text);
    const Run send = rylutils(args("send --help"));
    QVERIFY2(send.out.contains("--timeout <SECONDS>") && send.out.contains("(default 10;"), send.out.constData());
    QVERIFY(rylutils(args("monitor --help")).out.contains("--summary"));
}

void TestRylUtilsTool::scanErrorTexts()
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

void TestRylUtilsTool::scanReadErrorPartWay()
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

void TestRylUtilsTool::scanSaysItReadsATerminal()
{
    Pty pty(Pty::Mode::Canonical); // canonical mode: Ctrl-D ends the input
    QVERIFY(pty.isOpen());
    LiveRun scan({QStringLiteral("scan")});
    scan.process().setStandardInputFile(pty.path);
    QVERIFY(scan.start());
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += scan.process().readAllStandardError()).contains("reading the capture from standard input (a terminal)"),
        10000);
    QCOMPARE(::write(pty.master(), "\x04", 1), 1);
    QVERIFY(scan.finish());
    QCOMPARE(
        scan.out(), QByteArray("summary: 0 bytes, 0 telegrams, 0 decoded, 0 failed, 0 bytes discarded in 0 ranges\n"));
    QCOMPARE(scan.process().exitCode(), 0);
}

// A terminal named as the capture is read raw, so that no ETX is taken for a line end, and is
// put back as it was.
void TestRylUtilsTool::scanReadsATerminalDeviceRaw()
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

void TestRylUtilsTool::scanSummaryOnly()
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

void TestRylUtilsTool::jsonWriterMatchesQJsonDocument_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("plain") << QStringLiteral("Checksum error");
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c/d");
    QString controls;
    for (char16_t c = 0; c < 0x20; ++c)
        controls += QChar(c);
    controls += QChar(0x7f);
    QTest::newRow("every control character") << controls;
    QTest::newRow("non-ASCII") << QStringLiteral("\u00e9\u0080\u009f\u07ff\u0800\u2028\u2029\ufeff\uffff");
    QTest::newRow("surrogate pair") << QString::fromUtf8("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf");
    QTest::newRow("lone surrogates") << QString(QChar(0xd800)) + QChar(u'x') + QChar(0xdc00) + QChar(0xdbff);
}

void TestRylUtilsTool::jsonWriterMatchesQJsonDocument()
{
    QFETCH(QString, text);
    QJsonObject object;
    object.insert(QStringLiteral("id"), 32767);
    object.insert(QStringLiteral("offset"), qint64(1) << 40);
    object.insert(QStringLiteral("payload"), QString::fromLatin1(QByteArray("\x00\x7f\x80\xff", 4).toHex()));
    object.insert(QStringLiteral("rtr"), true);
    object.insert(QStringLiteral("size"), -1);
    object.insert(QStringLiteral("text"), text);
    object.insert(QStringLiteral("zero"), false);
    QByteArray written;
    RylUtilsTools::JsonObjectWriter writer(written);
    writer.number("id", 32767)
        .number("offset", qint64(1) << 40)
        .hex("payload", QByteArray("\x00\x7f\x80\xff", 4))
        .boolean("rtr", true)
        .number("size", -1)
        .string("text", text)
        .boolean("zero", false)
        .close();
    QCOMPARE(written, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void TestRylUtilsTool::scanJsonIsQJsonDocumentOutput()
{
    // Every line of a JSON scan is what QJsonDocument writes for the object it holds: a random
    // capture with every kind of segment, read as SFM and as ESC telegrams.
    const Run capture = run(QStringLiteral(RYLUTILS_MAKE_CAPTURE), args("random 1 7"));
    QCOMPARE(capture.exitCode, 0);
    for (const QStringList &options : {args("scan --json --stats"), args("scan --json --esc --max-frame 4096")}) {
        const Run scan = rylutils(options, capture.out);
        QCOMPARE(scan.exitCode, 1);
        const QList<QByteArray> lines = scan.out.trimmed().split('\n');
        QVERIFY(lines.size() > 1000);
        QSet<QString> types;
        for (const QByteArray &line : lines) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            types.insert(object.value(QStringLiteral("type")).toString());
            QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Compact), line);
        }
        QCOMPARE(types.size(), 4); // telegram, error, discarded, summary
    }
}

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

void TestRylUtilsTool::scanLinesMatchAPlainRendering_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("esc");
    QTest::addColumn<bool>("json");
    QTest::addColumn<qsizetype>("maximumFrameSize");
    QTest::newRow("SFM text") << args("scan") << false << false << RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    QTest::newRow("SFM JSON") << args("scan --json") << false << true << RylUtils::TelegramSplitter::DEFAULT_MAXIMUM_FRAME_SIZE;
    QTest::newRow("ESC text") << args("scan --esc --max-frame 4096") << true << false << qsizetype(4096);
    QTest::newRow("ESC JSON") << args("scan --esc --json --max-frame 4096") << true << true << qsizetype(4096);
}

void TestRylUtilsTool::scanLinesMatchAPlainRendering()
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

void TestRylUtilsTool::appenderMatchesQByteArray()
{
    // The output's writers against QByteArray's own: numbers at every digit count and both
    // limits, right-aligned within and beyond their width, hex of every length up to 300 bytes.
    QList<qint64> numbers {0, -1, -9, -10, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
    qint64 power = 1;
    for (int digits = 1; digits <= 18; ++digits) {
        power *= 10;
        numbers << power - 1 << power << power + 1;
    }
    QByteArray written;
    QByteArray expected;
    {
        RylUtilsTools::Appender out(written, 1);
        for (const qint64 n : numbers) {
            out.number(n).byte(',').number(n, 16).byte(',').rightAligned(n, 10).byte(',').rightAligned(n, 0).byte(';');
            expected += QByteArray::number(n) + ',' + QByteArray::number(n, 16) + ','
                + QByteArray::number(n).rightJustified(10) + ',' + QByteArray::number(n) + ';';
        }
    }
    QCOMPARE(written, expected);
    QRandomGenerator random(5);
    for (qsizetype size = 0; size <= 300; ++size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &c : bytes)
            c = static_cast<char>(random.bounded(256));
        QByteArray hex = "x";
        RylUtilsTools::Appender(hex, 0).spacedHex(bytes).byte('|').hex(bytes).literal("|end");
        QCOMPARE(hex, "x" + bytes.toHex(' ') + '|' + bytes.toHex() + "|end");
    }
}

namespace {

// An Output into a temporary file, for checking the reporter directly.
struct CapturedOutput
{
    QTemporaryFile file;
    std::optional<RylUtilsTools::Output> out;

    CapturedOutput()
    {
        if (file.open())
            out.emplace(file.handle());
    }
    QByteArray written()
    {
        QFile reader(file.fileName());
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray();
    }
};

} // namespace

void TestRylUtilsTool::reporterTimeStamps()
{
    using RylUtilsTools::ReportOptions;
    using Kind = RylUtils::TelegramSplitter::Segment::Kind;
    const QByteArray telegram = QByteArray::fromHex("0201238082809122a603");
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray::fromHex("1122"));
    const qint64 t0 = QDateTime(QDate(2026, 3, 1), QTime(12, 34, 56, 789), Qt::UTC).toMSecsSinceEpoch();

    for (const ReportOptions::Time time :
        {ReportOptions::Time::Absolute, ReportOptions::Time::Delta, ReportOptions::Time::Zero}) {
        CapturedOutput captured;
        QVERIFY(captured.out);
        ReportOptions options;
        options.time = time;
        {
            RylUtilsTools::Reporter reporter(*captured.out, options);
            reporter.setTime(t0);
            reporter.telegram(decodedSfm(message, 0, telegram));
            reporter.setTime(t0 + 1500);
            reporter.discarded(10, 1, Kind::OutsideFrame);
            reporter.setTime(t0 + 1512);
            reporter.telegram(rejectedSfm(telegram, QStringLiteral("Checksum error"), 11));
            reporter.summary(21);
        }
        const QList<QByteArray> lines = captured.written().split('\n');
        QCOMPARE(lines.size(), 6);
        QByteArray stamps[3];
        if (time == ReportOptions::Time::Absolute) {
            for (int i = 0; i < 3; ++i)
                stamps[i] = QDateTime::fromMSecsSinceEpoch(t0 + QList<int> {0, 1500, 1512}.at(i))
                                .toString(QStringLiteral("HH:mm:ss.zzz"))
                                .toLatin1();
        } else if (time == ReportOptions::Time::Delta) {
            stamps[0] = "     0.000", stamps[1] = "     1.500", stamps[2] = "     0.012";
        } else {
            stamps[0] = "     0.000", stamps[1] = "     1.500", stamps[2] = "     1.512";
        }
        QCOMPARE(lines.at(0), stamps[0] + "           0  telegram   id=0x123 rtr=false length=2 payload=11 22");
        QCOMPARE(lines.at(1), stamps[1] + "          10  discarded  1 byte: outside a frame");
        QCOMPARE(lines.at(2),
            stamps[2] + "          11  error      \"Checksum error\" telegram=02 01 23 80 82 80 91 22 a6 03");
        QVERIFY(lines.at(3).startsWith("summary: 21 bytes, 2 telegrams, 1 decoded, 1 failed"));
    }

    // JSON: an ISO 8601 time in UTC with milliseconds, whatever the text form.
    CapturedOutput captured;
    QVERIFY(captured.out);
    ReportOptions options;
    options.json = true;
    options.time = ReportOptions::Time::Delta;
    {
        RylUtilsTools::Reporter reporter(*captured.out, options);
        reporter.setTime(t0);
        reporter.telegram(decodedSfm(message, 0, telegram));
        reporter.discarded(10, 1, Kind::OutsideFrame);
        reporter.telegram(rejectedSfm(telegram, QStringLiteral("Checksum error"), 11));
    }
    captured.out->flush();
    QCOMPARE(captured.written(),
        QByteArray("{\"id\":291,\"offset\":0,\"payload\":\"1122\",\"rtr\":false,\"size\":10,"
                   "\"time\":\"2026-03-01T12:34:56.789Z\",\"type\":\"telegram\"}\n"
                   "{\"offset\":10,\"reason\":\"outside-frame\",\"size\":1,\"time\":\"2026-03-01T12:34:56.789Z\","
                   "\"type\":\"discarded\"}\n"
                   "{\"error\":\"Checksum error\",\"id\":291,\"offset\":11,\"size\":10,"
                   "\"telegram\":\"0201238082809122a603\",\"time\":\"2026-03-01T12:34:56.789Z\",\"type\":\"error\"}\n"));
}

void TestRylUtilsTool::reporterFlushesPerRead()
{
    using RylUtilsTools::ReportOptions;
    const QByteArray telegram = QByteArray::fromHex("0287ff007903");
    for (const ReportOptions::Flush flush : {ReportOptions::Flush::WhenFull, ReportOptions::Flush::PerRead}) {
        CapturedOutput captured;
        QVERIFY(captured.out);
        ReportOptions options;
        options.flush = flush;
        RylUtilsTools::Reporter reporter(*captured.out, options);
        reporter.segments(RylUtils::TelegramSplitter().feed(telegram));
        reporter.readDone();
        QCOMPARE(captured.written().isEmpty(), flush == ReportOptions::Flush::WhenFull);
    }
}

void TestRylUtilsTool::lineLoadFigures_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("bitsPerCharacter");
    QTest::addColumn<qint64>("intervalMs");
    QTest::addColumn<QList<qint64>>("byteTimes"); // one event each, of the same size
    QTest::addColumn<qint64>("eventBytes");
    QTest::addColumn<double>("bytesPerSecond"); // of the first interval
    QTest::addColumn<double>("load"); // percent; -1: none
    // 9600 8N1 carries 960 bytes/s: 480 of them are half of it.
    QTest::newRow("9600 8N1, 480 bytes/s")
        << 9600 << 10 << qint64(1000) << QList<qint64> {0, 250, 500, 750} << qint64(120) << 480.0 << 50.0;
    QTest::newRow("9600 8N1, full") << 9600 << 10 << qint64(1000) << QList<qint64> {999} << qint64(960) << 960.0
                                    << 100.0;
    QTest::newRow("9600 8E2, 12 bits a byte")
        << 9600 << 12 << qint64(1000) << QList<qint64> {10} << qint64(400) << 400.0 << 50.0;
    QTest::newRow("115200 8N1, half-second intervals")
        << 115200 << 10 << qint64(500) << QList<qint64> {100, 200} << qint64(1440) << 5760.0 << 50.0;
    QTest::newRow("an event at the end belongs to the next interval")
        << 9600 << 10 << qint64(1000) << QList<qint64> {1000} << qint64(480) << 0.0 << 0.0;
    QTest::newRow("quiet") << 9600 << 10 << qint64(1000) << QList<qint64> {} << qint64(0) << 0.0 << 0.0;
    QTest::newRow("speed not known (tcp://)")
        << 0 << 10 << qint64(1000) << QList<qint64> {10} << qint64(480) << 480.0 << -1.0;
}

// The load of an interval is its bytes x bits per character / baud.
void TestRylUtilsTool::lineLoadFigures()
{
    QFETCH(int, baud);
    QFETCH(int, bitsPerCharacter);
    QFETCH(qint64, intervalMs);
    QFETCH(QList<qint64>, byteTimes);
    QFETCH(qint64, eventBytes);
    QFETCH(double, bytesPerSecond);
    QFETCH(double, load);
    using RylUtilsTools::LineLoad;
    QList<LineLoad::Interval> intervals;
    LineLoad lineLoad(intervalMs, LineLoad::capacityOf(baud, bitsPerCharacter),
        [&](const LineLoad::Interval &interval) { intervals.append(interval); });
    const qint64 start = 1'000'000; // any clock
    lineLoad.start(start);
    for (const qint64 t : byteTimes)
        lineLoad.addBytes(start + t, eventBytes);
    lineLoad.advanceTo(start + 2 * intervalMs);
    QCOMPARE(intervals.size(), 2);
    const LineLoad::Interval &first = intervals.first();
    QCOMPARE(first.startMs, start);
    QCOMPARE(first.endMs, start + intervalMs);
    QCOMPARE(first.bytesPerSecond(), bytesPerSecond);
    QCOMPARE(first.load.has_value(), load >= 0);
    if (load >= 0)
        QCOMPARE(*first.load, load);
}

// Intervals, quiet ones included, carry their own counts; the summary's loads are over the whole
// intervals only, and the busiest identifiers come most first, ties by identifier.
void TestRylUtilsTool::lineLoadIntervalsAndSummary()
{
    using RylUtilsTools::LineLoad;
    QList<LineLoad::Interval> intervals;
    LineLoad lineLoad(
        1000, LineLoad::capacityOf(9600, 10), [&](const LineLoad::Interval &interval) { intervals.append(interval); });
    lineLoad.start(0);
    // First second: 96 bytes (10 %), three telegrams of 0x10, one of 0x20, one failed, 4 discarded.
    lineLoad.addBytes(100, 96);
    for (int i = 0; i < 3; ++i)
        lineLoad.addTelegram(100, 0x10, 10, false);
    lineLoad.addTelegram(100, 0x20, 10, false);
    lineLoad.addTelegram(100, 0x30, 12, true); // failed: counted, but no identifier's
    lineLoad.addDiscarded(100, 4);
    // Third second (the second is quiet): 480 bytes (50 %), three telegrams of 0x20, two of 0x05.
    lineLoad.addBytes(2500, 480);
    for (int i = 0; i < 3; ++i)
        lineLoad.addTelegram(2500, 0x20, 10, false);
    for (int i = 0; i < 2; ++i)
        lineLoad.addTelegram(2500, 0x05, 10, false);
    // An unfinished fourth second: counted in the busiest, not in the loads.
    lineLoad.addBytes(3100, 960);
    lineLoad.addTelegram(3100, 0x05, 10, false);
    QCOMPARE(intervals.size(), 3);

    QCOMPARE(intervals.at(0).bytes, 96);
    QCOMPARE(intervals.at(0).telegrams, 5);
    QCOMPARE(intervals.at(0).errors, 1);
    QCOMPARE(intervals.at(0).discardedBytes, 4);
    QCOMPARE(intervals.at(0).endOffset, 96);
    QCOMPARE(*intervals.at(0).load, 10.0);
    QCOMPARE(intervals.at(1).bytes, 0);
    QCOMPARE(intervals.at(1).telegrams, 0);
    QCOMPARE(intervals.at(1).endOffset, 96);
    QCOMPARE(*intervals.at(1).load, 0.0);
    QCOMPARE(intervals.at(2).telegramsPerSecond(), 5.0);
    QCOMPARE(intervals.at(2).endOffset, 576);
    QCOMPARE(*intervals.at(2).load, 50.0);

    const LineLoad::Summary summary = lineLoad.summary(2);
    QCOMPARE(summary.intervals, 3);
    QCOMPARE(*summary.minimum, 0.0);
    QCOMPARE(*summary.mean, 20.0);
    QCOMPARE(*summary.maximum, 50.0);
    QCOMPARE(summary.telegrams, 11);
    QCOMPARE(summary.busiest.size(), 2);
    QCOMPARE(summary.busiest.at(0).id, 0x20u); // 4 telegrams
    QCOMPARE(summary.busiest.at(0).telegrams, 4);
    QCOMPARE(summary.busiest.at(0).bytes, 40);
    QCOMPARE(summary.busiest.at(1).id, 0x05u); // 3, as many as 0x10, and the smaller identifier
    QCOMPARE(LineLoad::summaryText(summary),
        QByteArray("  load: min=0.0% mean=20.0% max=50.0% over 3 intervals of 1 s\n"
                   "  busiest: id=0x20 telegrams=4 (36.4%), id=0x5 telegrams=3 (27.3%)\n"));

    // The lines as monitor prints them; the JSON object is what QJsonDocument writes for it.
    QByteArray text;
    {
        RylUtilsTools::Appender line(text);
        LineLoad::appendText(line, intervals.at(0));
    }
    QCOMPARE(text, QByteArray("telegrams/s=5.0 bytes/s=96.0 errors=1 discarded-bytes=4 load=10.0%"));
    QByteArray json;
    RylUtilsTools::JsonObjectWriter object(json);
    LineLoad::appendJson(object, intervals.at(2));
    object.ascii("type", "interval").close();
    const QJsonObject parsed = QJsonDocument::fromJson(json).object();
    QCOMPARE(QJsonDocument(parsed).toJson(QJsonDocument::Compact), json);
    QCOMPARE(parsed.value(QStringLiteral("load")).toDouble(), 50.0);
    QCOMPARE(parsed.value(QStringLiteral("bytesPerSecond")).toDouble(), 480.0);
    QCOMPARE(parsed.value(QStringLiteral("offset")).toInteger(), 576);

    // A line of unknown speed, and one too short for a whole interval.
    LineLoad tcp(1000, 0.0, {});
    tcp.addBytes(0, 10);
    tcp.advanceTo(1500);
    QVERIFY(!tcp.summary().mean);
    QVERIFY(LineLoad::summaryJson(tcp.summary()).value(QStringLiteral("load"))[QStringLiteral("mean")].isNull());
    LineLoad brief(1000, 960.0, {});
    brief.addBytes(0, 10);
    QCOMPARE(brief.summary().intervals, 0);
    QVERIFY(LineLoad::summaryText(brief.summary()).startsWith("  load: no complete interval of 1 s\n"));
}

// rylutils ports prints the library's list of ports, as text and as JSON; this machine may have
// none, so both are checked against each other and for their form.
void TestRylUtilsTool::portsListsWhatTheLibraryLists()
{
    const Run text = rylutils(args("ports"));
    QCOMPARE(text.exitCode, 0);
    QVERIFY(text.err.isEmpty());
    const Run json = rylutils(args("ports --json"));
    QCOMPARE(json.exitCode, 0);
    QStringList jsonNames;
    for (const QByteArray &line : json.out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonObject object = QJsonDocument::fromJson(line, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        QCOMPARE(object.value(QStringLiteral("type")).toString(), QStringLiteral("port"));
        for (const char *key : {"byId", "description", "manufacturer", "serialNumber", "vidPid"}) {
            const QJsonValue value = object.value(QLatin1String(key));
            QVERIFY2(value.isNull() || (value.isString() && !value.toString().isEmpty()), key);
        }
        const QString vidPid = object.value(QStringLiteral("vidPid")).toString();
        QVERIFY2(vidPid.isEmpty()
                || QRegularExpression(QStringLiteral("^[0-9a-f]{4}:[0-9a-f]{4}$")).match(vidPid).hasMatch(),
            qPrintable(vidPid));
        jsonNames.append(object.value(QStringLiteral("name")).toString());
    }
    QStringList textLines = QString::fromUtf8(text.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (jsonNames.isEmpty()) {
        QCOMPARE(textLines, QStringList {QStringLiteral("no serial ports found")});
    } else {
        QVERIFY(textLines.takeFirst().startsWith(QLatin1String("DEVICE ")));
        QStringList textNames;
        for (const QString &line : textLines)
            textNames.append(line.section(QLatin1Char(' '), 0, 0));
        QCOMPARE(textNames, jsonNames);
        QVERIFY(std::is_sorted(jsonNames.cbegin(), jsonNames.cend()));
    }
    QCOMPARE(rylutils(args("ports extra")).exitCode, 2);
}

void TestRylUtilsTool::reporterDirectionAndResponse()
{
    // A tap's two reporters on one output: the direction on every line, the response time on the
    // line of the telegram it was set for only, and one time line for --time delta.
    using RylUtilsTools::ReportOptions;
    using Kind = RylUtils::TelegramSplitter::Segment::Kind;
    const QByteArray telegram = QByteArray::fromHex("0201238082809122a603");
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray::fromHex("1122"));
    const QByteArray escTelegram = RylUtils::byteStreamFromEscMessage("A");
    QByteArray badEsc = escTelegram; // decodes, but not in the encoder's form
    badEsc[badEsc.size() - 2] = static_cast<char>(badEsc[badEsc.size() - 2] ^ 0x01);
    const qint64 t0 = QDateTime(QDate(2026, 3, 1), QTime(12, 34, 56, 789), Qt::UTC).toMSecsSinceEpoch();
    for (const bool json : {false, true}) {
        CapturedOutput captured;
        QVERIFY(captured.out);
        ReportOptions options;
        options.json = json;
        options.time = ReportOptions::Time::Delta;
        options.direction = "host>dev";
        options.directionWidth = 8;
        ReportOptions escOptions = options;
        escOptions.esc = true;
        escOptions.direction = "dev>host";
        {
            RylUtilsTools::Reporter hostReporter(*captured.out, options);
            RylUtilsTools::Reporter deviceReporter(*captured.out, escOptions);
            deviceReporter.shareTimeBase(hostReporter);
            hostReporter.setTime(t0);
            hostReporter.telegram(decodedSfm(message, 0, telegram));
            deviceReporter.setTime(t0 + 20);
            deviceReporter.setResponseTime(5); // 0.005 ms
            deviceReporter.telegram(decodedEsc("A", 0, escTelegram));
            deviceReporter.setResponseTime(12345);
            deviceReporter.telegram(decodedEsc("A", 5, badEsc));
            hostReporter.setTime(t0 + 50);
            hostReporter.setResponseTime(1234000);
            hostReporter.discarded(10, 1, Kind::OutsideFrame); // no response on a discarded range
            hostReporter.telegram(rejectedSfm(telegram, QStringLiteral("Checksum error"), 11));
            hostReporter.telegram(decodedSfm(message, 21, telegram)); // the response was for one telegram only
            deviceReporter.summary(10);
        }
        const QList<QByteArray> lines = captured.written().split('\n');
        QVERIFY2(lines.size() >= 8, captured.written().constData());
        if (!json) {
            QCOMPARE(lines[0], "     0.000  host>dev           0  telegram   id=0x123 rtr=false length=2 payload=11 22");
            QCOMPARE(lines[1], "     0.020  dev>host           0  telegram   length=1 payload=41  +0.005 ms");
            QVERIFY(lines[2].startsWith("     0.000  dev>host           5  error      \"not in the encoder's form\""));
            QVERIFY(lines[2].endsWith("  +12.345 ms"));
            QCOMPARE(lines[3], "     0.030  host>dev          10  discarded  1 byte: outside a frame");
            QVERIFY(lines[4].endsWith(" telegram=02 01 23 80 82 80 91 22 a6 03  +1234.000 ms"));
            QVERIFY(!lines[5].contains(" ms"));
            QVERIFY(lines[6].startsWith("summary dev>host: 10 bytes, 2 telegrams, 1 decoded, 1 failed"));
            continue;
        }
        // Each object as QJsonDocument writes it: the keys in order, the direction and response too.
        for (qsizetype i = 0; i < 7; ++i) {
            const QJsonDocument document = QJsonDocument::fromJson(lines[i]);
            QVERIFY2(document.isObject(), lines[i].constData());
            QCOMPARE(lines[i], document.toJson(QJsonDocument::Compact));
            QCOMPARE(document.object().value(QStringLiteral("direction")).toString(),
                QLatin1String(i == 1 || i == 2 || i == 6 ? "dev>host" : "host>dev"));
            QCOMPARE(document.object().value(QStringLiteral("responseUs")).toInteger(-1),
                QList<qint64>({-1, 5, 12345, -1, 1234000, -1, -1}).at(i));
        }
    }
}

// scan FILE.pcapng --interval 1 on a recording of exact times: a 9600 8N1 line (960 bytes/s)
// receiving 48 bytes or a little more every 100 ms for 3 s, about 50 %, exactly as the recorded
// bytes make it, in each whole interval; and a tcp:// line sending, whose intervals have no load.
// The packet at 3 s starts a fourth interval, which the recording ends unfinished.
void TestRylUtilsTool::scanIntervalOfARecording()
{
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload("ABCDEF");
    QByteArray chunk;
    while (chunk.size() < 48)
        chunk += RylUtils::byteStreamFromSfmMessage(message);
    QTemporaryFile file;
    QVERIFY(file.open());
    {
        RylUtils::PcapngWriter writer(&file, QStringLiteral("tst_rylutils"));
        QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("9600 8N1"), 252}), 0);
        QCOMPARE(writer.addInterface({QStringLiteral("tcp://localhost:4001"), QStringLiteral("raw TCP"), 252}), 1);
        const qint64 startNs = QDateTime(QDate(2026, 5, 4), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch() * 1000000;
        for (int i = 0; i <= 30; ++i) {
            RylUtils::PcapngPacket packet;
            packet.timeKnown = true;
            packet.time = startNs + qint64(i) * 100000000;
            packet.direction = RylUtils::PcapngPacket::Inbound;
            QVERIFY(writer.writePacket(packet, chunk));
            packet.interfaceId = 1;
            packet.time += 50000000;
            packet.direction = RylUtils::PcapngPacket::Outbound;
            QVERIFY(writer.writePacket(packet, chunk));
        }
    }
    file.close();
    const double expected = 100.0 * 10.0 * double(chunk.size()) / 960.0;

    const Run scan = rylutils({QStringLiteral("scan"), file.fileName(), QStringLiteral("--interval"),
        QStringLiteral("1"), QStringLiteral("--json"), QStringLiteral("--summary")});
    QCOMPARE(scan.exitCode, 0);
    QMap<QString, QList<QJsonObject>> intervals; // by direction
    QJsonObject summary;
    for (const QByteArray &line : scan.out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("type")) == QLatin1String("interval"))
            intervals[object.value(QStringLiteral("direction")).toString()].append(object);
        else if (object.value(QStringLiteral("type")) == QLatin1String("summary"))
            summary = object;
    }
    QCOMPARE(intervals.value(QStringLiteral("in")).size(), 3);
    QCOMPARE(intervals.value(QStringLiteral("out")).size(), 3);
    for (const QJsonObject &interval : intervals.value(QStringLiteral("in"))) {
        QCOMPARE(interval.value(QStringLiteral("bytes")).toInteger(), 10 * chunk.size());
        QVERIFY2(std::abs(interval.value(QStringLiteral("load")).toDouble() - expected) < 0.001,
            QJsonDocument(interval).toJson().constData());
    }
    QCOMPARE(intervals.value(QStringLiteral("in")).at(0).value(QStringLiteral("time")).toString(),
        QStringLiteral("2026-05-04T12:00:01.000Z"));
    for (const QJsonObject &interval : intervals.value(QStringLiteral("out"))) {
        QCOMPARE(interval.value(QStringLiteral("bytes")).toInteger(), 10 * chunk.size());
        QVERIFY(interval.value(QStringLiteral("load")).isNull());
    }
    const QJsonArray loads = summary.value(QStringLiteral("loads")).toArray();
    QCOMPARE(loads.size(), 2);
    const QJsonObject inbound = loads.at(0).toObject();
    QCOMPARE(inbound.value(QStringLiteral("line")).toString(), QStringLiteral("/dev/ttyUSB0"));
    QVERIFY(std::abs(inbound[QStringLiteral("load")][QStringLiteral("minimum")].toDouble() - expected) < 0.001);
    QVERIFY(std::abs(inbound[QStringLiteral("load")][QStringLiteral("maximum")].toDouble() - expected) < 0.001);
    QCOMPARE(inbound[QStringLiteral("busiest")][0][QStringLiteral("id")].toInt(), 0x123);
    QVERIFY(loads.at(1)[QStringLiteral("load")][QStringLiteral("mean")].isNull());

    // A raw capture has no times to count over.
    const Run raw = rylutils(
        {QStringLiteral("scan"), samplePath("capture.bin"), QStringLiteral("--interval"), QStringLiteral("1")});
    QCOMPARE(raw.exitCode, 2);
    QVERIFY2(raw.err.contains("--interval counts over a recording's times"), raw.err.constData());
}

// Two packets a century apart, at 1 s intervals: the 3 155 760 000 empty intervals between them
// are one line, and the summary still counts each of them.
void TestRylUtilsTool::scanIntervalAcrossACentury()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(RylUtils::SfmMessage());
    {
        RylUtils::PcapngWriter writer(&file, QStringLiteral("tst_rylutils"));
        QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("9600 8N1"), 252}), 0);
        const qint64 startNs = QDateTime(QDate(1990, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() * 1000000;
        for (const qint64 atNs : {startNs, startNs + 500000000, startNs + Q_INT64_C(3155760000) * 1000000000}) {
            RylUtils::PcapngPacket packet;
            packet.timeKnown = true;
            packet.time = atNs;
            packet.direction = RylUtils::PcapngPacket::Inbound;
            QVERIFY(writer.writePacket(packet, telegram));
        }
    }
    file.close();
    const Run text = rylutils({QStringLiteral("scan"), file.fileName(), QStringLiteral("--interval"),
        QStringLiteral("1"), QStringLiteral("--time"), QStringLiteral("none")});
    QCOMPARE(text.exitCode, 0);
    QList<QByteArray> intervals;
    for (const QByteArray &line : text.out.split('\n')) {
        if (line.contains("interval "))
            intervals.append(line);
    }
    QCOMPARE(intervals.size(), 2);
    QVERIFY2(intervals.at(0).contains("telegrams/s=2.0 ") && !intervals.at(0).contains("empty-intervals"),
        intervals.at(0).constData());
    QVERIFY2(intervals.at(1).endsWith(
                 "telegrams/s=0.0 bytes/s=0.0 errors=0 discarded-bytes=0 load=0.0% empty-intervals=3155759999"),
        intervals.at(1).constData());
    QVERIFY2(text.out.contains("over 3155760000 intervals of 1 s"), text.out.constData());

    const Run json = rylutils({QStringLiteral("scan"), file.fileName(), QStringLiteral("--interval"),
        QStringLiteral("1"), QStringLiteral("--json"), QStringLiteral("--summary")});
    QCOMPARE(json.exitCode, 0);
    const QList<QByteArray> lines = json.out.split('\n');
    QVERIFY(lines.size() >= 3);
    const QJsonObject gap = QJsonDocument::fromJson(lines.at(1)).object();
    QCOMPARE(gap.value(QLatin1String("emptyIntervals")).toInteger(), Q_INT64_C(3155759999));
    QCOMPARE(gap.value(QLatin1String("seconds")).toDouble(), 3155759999.0);
    QCOMPARE(gap.value(QLatin1String("time")).toString(), QStringLiteral("2090-01-01T00:00:00.000Z"));
}

void TestRylUtilsTool::durationHistogramPercentiles_data()
{
    QTest::addColumn<QList<qint64>>("values");
    QList<qint64> spread; // microseconds to seconds, as a replay's lateness spreads
    QRandomGenerator random(7);
    for (int i = 0; i < 20000; ++i)
        spread.append(qint64(std::exp(random.generateDouble() * 21.0)));
    QTest::newRow("spread over decades") << spread;
    QTest::newRow("small exact values") << QList<qint64> {0, 1, 2, 3, 63, 5, 5, 5};
    QTest::newRow("the ends") << QList<qint64> {-5, 0, std::numeric_limits<qint64>::max()};
}

// Against the exact nearest-rank percentile of the sorted values: never below it, at most
// 1/32 above it (exact below 64), never above the maximum, which is exact.
void TestRylUtilsTool::durationHistogramPercentiles()
{
    QFETCH(QList<qint64>, values);
    RylUtilsTools::DurationHistogram histogram;
    for (const qint64 v : std::as_const(values))
        histogram.add(v);
    QList<qint64> sorted;
    for (const qint64 v : std::as_const(values))
        sorted.append(std::max<qint64>(0, v));
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(histogram.count(), sorted.size());
    QCOMPARE(histogram.maximum(), sorted.last());
    for (const double fraction : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const auto rank = std::max<qsizetype>(1, qsizetype(std::ceil(fraction * double(sorted.size()))));
        const qint64 exact = sorted.at(rank - 1);
        const qint64 estimate = histogram.percentile(fraction);
        QVERIFY2(estimate >= exact && estimate <= sorted.last(),
            qPrintable(QStringLiteral("%1: %2 for %3").arg(fraction).arg(estimate).arg(exact)));
        QVERIFY2(exact < 64 ? estimate == exact : double(estimate - exact) <= double(exact) / 32.0,
            qPrintable(QStringLiteral("%1: %2 for %3").arg(fraction).arg(estimate).arg(exact)));
    }
}

QTEST_GUILESS_MAIN(TestRylUtilsTool)
#include "tst_rylutils.moc"
