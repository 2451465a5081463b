// Runs the rylutils command-line tool and checks its output and exit status.
#include "json_writer.h"
#include "report.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryFile>
#include <QtTest/QTest>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    Run result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

Run rylutils(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    return run(QStringLiteral(RYLUTILS_TOOL), arguments, input);
}

QString samplePath(const char *name)
{
    return QStringLiteral(RYLUTILS_SAMPLES_DIR "/") + QLatin1String(name);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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
    void scanJson();
    void scanEsc();
    void scanCleanCaptureSucceeds();
    void scanMaximumFrameSize();
    void scanFilters_data();
    void scanFilters();
    void scanStats();
    void reporterTimeStamps();
    void reporterFlushesPerRead();
};

void TestRylUtilsTool::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out"); // exact standard output
    QTest::addColumn<QByteArray>("err"); // contained in standard error; empty: nothing written

    // Encoding.
    QTest::newRow("sfm encode 0x123 11 22")
        << args("sfm encode --id 0x123 1122") << 0 << QByteArray("02 01 23 80 82 80 91 22 a6 03\n") << QByteArray();
    QTest::newRow("sfm encode decimal id")
        << args("sfm encode --id 291 1122") << 0 << QByteArray("02 01 23 80 82 80 91 22 a6 03\n") << QByteArray();
    QTest::newRow("sfm encode rtr, empty payload")
        << args("sfm encode --id 0x7ff --rtr") << 0 << QByteArray("02 87 ff 00 79 03\n") << QByteArray();
    QTest::newRow("sfm encode masked checksum")
        << args("sfm encode --id 0x7F") << 0 << QByteArray("02 00 7f 00 80 00 03\n") << QByteArray();
    QTest::newRow("sfm encode largest id")
        << args("sfm encode --id 32767 --rtr 41") << 0 << QByteArray("02 ff ff 01 41 bf 03\n") << QByteArray();
    QTest::newRow("esc encode 414243") << args("esc encode 414243") << 0 << QByteArray("02 41 42 43 39 03\n")
                                       << QByteArray();
    QTest::newRow("esc encode one byte") << args("esc encode 05") << 0 << QByteArray("02 05 05 03\n") << QByteArray();
    QTest::newRow("esc encode 80") << args("esc encode 80") << 0 << QByteArray("02 80 00 80 00 03\n") << QByteArray();
    QTest::newRow("esc encode empty") << args("esc encode") << 0 << QByteArray("02 ff 03\n") << QByteArray();

    // Decoding, and the codec's own error texts.
    QTest::newRow("sfm decode") << args("sfm decode 02 01 23 80 82 80 91 22 A6 03") << 0
                                << QByteArray("id=0x123 rtr=false length=2 payload=11 22\n") << QByteArray();
    QTest::newRow("sfm decode rtr") << args("sfm decode 02812301411903") << 0
                                    << QByteArray("id=0x123 rtr=true length=1 payload=41\n") << QByteArray();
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
    QTest::newRow("esc decode") << args("esc decode 02 41 42 43 39 03") << 0
                                << QByteArray("length=3 payload=41 42 43\n") << QByteArray();
    QTest::newRow("esc decode one byte") << args("esc decode 02 05 05 03") << 0 << QByteArray("length=1 payload=05\n")
                                         << QByteArray();
    QTest::newRow("esc decode too short") << args("esc decode 41") << 1 << QByteArray() << QByteArray("ERROR\n");
    QTest::newRow("esc decode framing") << args("esc decode 01 41 42 03") << 1 << QByteArray()
                                        << QByteArray("Framing Error\n");
    QTest::newRow("esc decode wrong check byte")
        << args("esc decode 02 41 42 43 00 03") << 1 << QByteArray("length=3 payload=41 42 43\n")
        << QByteArray("Checksum error\n");

    // pgarray: what the lenient reader kept, written back.
    QTest::newRow("pgarray drops NULL, keeps order")
        << QStringList {QStringLiteral("pgarray"), QStringLiteral("[0:2]={3,NULL,-1}")} << 0 << QByteArray("{3,-1}\n")
        << QByteArray();
    QTest::newRow("pgarray int4 range") << QStringList {QStringLiteral("pgarray"),
        QStringLiteral("{2147483647,2147483648, 7 }")}
                                        << 0 << QByteArray("{2147483647,7}\n") << QByteArray();
    QTest::newRow("pgarray --long") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--long"),
        QStringLiteral("{2147483648,x}")}
                                    << 0 << QByteArray("{2147483648}\n") << QByteArray();
    QTest::newRow("pgarray --map") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--map"),
        QStringLiteral("{{2,20},{1,NULL},{3}}")}
                                   << 0 << QByteArray("{{1,0},{2,20}}\n") << QByteArray();
    QTest::newRow("pgarray --map --long") << QStringList {QStringLiteral("pgarray"), QStringLiteral("--map"),
        QStringLiteral("--long"), QStringLiteral("{{5,4294967296},{5,2}}")}
                                          << 0 << QByteArray("{{5,4294967296}}\n") << QByteArray();
    QTest::newRow("pgarray unreadable") << QStringList {QStringLiteral("pgarray"), QStringLiteral("not an array")} << 0
                                        << QByteArray("{}\n") << QByteArray();
    QTest::newRow("pgarray missing literal")
        << args("pgarray --map") << 2 << QByteArray() << QByteArray("missing the LITERAL");
    QTest::newRow("pgarray two literals")
        << args("pgarray {1} {2}") << 2 << QByteArray() << QByteArray("expected one LITERAL, got 2 arguments");

    // Malformed hex is bad usage, never guessed at.
    QTest::newRow("hex: not a digit") << args("sfm decode 02 8g ff 00 79 03") << 2 << QByteArray()
                                      << QByteArray("'g' at position 5 is not a hex digit");
    QTest::newRow("hex: odd digits") << args("esc decode 02414") << 2 << QByteArray()
                                     << QByteArray("malformed hex: a lone digit at the end");
    QTest::newRow("hex: digit split by a space")
        << args("esc encode 4 1") << 2 << QByteArray() << QByteArray("malformed hex: a lone digit before position 2");
    QTest::newRow("hex: 0x prefix") << args("esc encode 0x41") << 2 << QByteArray()
                                    << QByteArray("'x' at position 2 is not a hex digit");
    QTest::newRow("hex: missing") << args("sfm decode") << 2 << QByteArray() << QByteArray("missing the telegram");

    // Bad usage.
    QTest::newRow("no command") << QStringList() << 2 << QByteArray() << QByteArray("Usage: rylutils COMMAND");
    QTest::newRow("unknown command") << args("frobnicate") << 2 << QByteArray()
                                     << QByteArray("unknown command 'frobnicate'");
    QTest::newRow("sfm without verb") << args("sfm") << 2 << QByteArray() << QByteArray("needs 'encode' or 'decode'");
    QTest::newRow("unknown option") << args("esc encode --bogus 41") << 2 << QByteArray()
                                    << QByteArray("Unknown option 'bogus'");
    QTest::newRow("missing --id") << args("sfm encode 41") << 2 << QByteArray() << QByteArray("--id is required");
    QTest::newRow("--id beyond 15 bits") << args("sfm encode --id 0x8000") << 2 << QByteArray()
                                         << QByteArray("--id 0x8000 is not an identifier");
    QTest::newRow("--id negative") << args("sfm encode --id -1") << 2 << QByteArray()
                                   << QByteArray("is not an identifier");
    QTest::newRow("--id garbage") << args("sfm encode --id 12ab") << 2 << QByteArray()
                                  << QByteArray("--id 12ab is not an identifier");
    QTest::newRow("--id twice") << args("sfm encode --id 1 --id 2") << 2 << QByteArray()
                                << QByteArray("--id given more than once");
    QTest::newRow("--id two prefixes") << args("sfm encode --id 0x0x12") << 2 << QByteArray()
                                       << QByteArray("--id 0x0x12 is not an identifier");
    QTest::newRow("--id with a tab") << QStringList {QStringLiteral("sfm"), QStringLiteral("encode"),
        QStringLiteral("--id"), QStringLiteral("12\t")}
                                     << 2 << QByteArray() << QByteArray("is not an identifier");
    QTest::newRow("--id with a leading space")
        << QStringList {QStringLiteral("sfm"), QStringLiteral("encode"), QStringLiteral("--id"), QStringLiteral(" 12")}
        << 2 << QByteArray() << QByteArray("is not an identifier");
    QTest::newRow("--id with a sign") << args("sfm encode --id +12") << 2 << QByteArray()
                                      << QByteArray("--id +12 is not an identifier");
    QTest::newRow("--id prefix alone") << args("sfm encode --id 0x") << 2 << QByteArray()
                                       << QByteArray("--id 0x is not an identifier");
    QTest::newRow("--id upper-case prefix")
        << args("sfm encode --id 0X7F") << 0 << QByteArray("02 00 7f 00 80 00 03\n") << QByteArray();
    QTest::newRow("--id leading zeros") << args("sfm encode --id 0x00007fff") << 0 << QByteArray("02 7f ff 00 81 03\n")
                                        << QByteArray();
    QTest::newRow("scan --id mask too wide")
        << args("scan --id 1:0x8000") << 2 << QByteArray() << QByteArray("--id 1:0x8000 is not a filter");
    QTest::newRow("scan --id empty mask")
        << args("scan --id 1:") << 2 << QByteArray() << QByteArray("--id 1: is not a filter");
    QTest::newRow("scan --id two colons")
        << args("scan --id 1:2:3") << 2 << QByteArray() << QByteArray("--id 1:2:3 is not a filter");
    QTest::newRow("scan --esc --id") << args("scan --esc --id 1") << 2 << QByteArray()
                                     << QByteArray("ESC telegrams carry none");
    QTest::newRow("scan --esc --stats") << args("scan --esc --stats") << 2 << QByteArray()
                                        << QByteArray("ESC telegrams carry none");
    QTest::newRow("--id without value") << args("sfm encode --id") << 2 << QByteArray()
                                        << QByteArray("Missing value after '--id'");
    QTest::newRow("scan two files") << args("scan a b") << 2 << QByteArray() << QByteArray("scan reads one capture");
    QTest::newRow("scan missing file") << args("scan /nonexistent/capture.bin") << 2 << QByteArray()
                                       << QByteArray("cannot read /nonexistent/capture.bin");
    QTest::newRow("scan --max-frame 1") << args("scan --max-frame 1") << 2 << QByteArray()
                                        << QByteArray("--max-frame 1 is not a size");

    // Help goes to standard output and succeeds.
    QTest::newRow("--version") << args("--version") << 0 << QByteArray("rylutils " RYLUTILS_VERSION "\n")
                               << QByteArray();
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
    // the scan reports.
    const QByteArray capture = QByteArray::fromHex("0241424339 03 ff 02050503 02414243 00 03");
    const Run result = rylutils(args("scan --esc"), capture);
    QCOMPARE(result.out,
        QByteArray("         0  telegram   length=3 payload=41 42 43\n"
                   "         6  discarded  1 byte: outside a frame\n"
                   "         7  telegram   length=1 payload=05\n"
                   "        11  error      \"Checksum error\" telegram=02 41 42 43 00 03\n"
                   "summary: 17 bytes, 3 telegrams, 2 decoded, 1 failed, 1 byte discarded in 1 range\n"
                   "  1 x Checksum error\n"));
    QCOMPARE(result.exitCode, 1);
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
            reporter.sfmMessage(message, 0, telegram);
            reporter.setTime(t0 + 1500);
            reporter.discarded(10, 1, Kind::OutsideFrame);
            reporter.setTime(t0 + 1512);
            reporter.rejected(telegram, QStringLiteral("Checksum error"), 11);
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
        reporter.sfmMessage(message, 0, telegram);
        reporter.discarded(10, 1, Kind::OutsideFrame);
        reporter.rejected(telegram, QStringLiteral("Checksum error"), 11);
    }
    captured.out->flush();
    QCOMPARE(captured.written(),
        QByteArray("{\"id\":291,\"offset\":0,\"payload\":\"1122\",\"rtr\":false,\"size\":10,"
                   "\"time\":\"2026-03-01T12:34:56.789Z\",\"type\":\"telegram\"}\n"
                   "{\"offset\":10,\"reason\":\"outside-frame\",\"size\":1,\"time\":\"2026-03-01T12:34:56.789Z\","
                   "\"type\":\"discarded\"}\n"
                   "{\"error\":\"Checksum error\",\"offset\":11,\"size\":10,\"telegram\":\"0201238082809122a603\","
                   "\"time\":\"2026-03-01T12:34:56.789Z\",\"type\":\"error\"}\n"));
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

QTEST_GUILESS_MAIN(TestRylUtilsTool)
#include "tst_rylutils.moc"
