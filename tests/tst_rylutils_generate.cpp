// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils generate: each fault kind alone, held against scan, tshark with the dissector and the
// recording's packet comments; the identifier, length and data modes; the seed; the schedule and
// slicing on a pseudo-terminal; bad usage.
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace ToolTestSupport;

namespace {

QStringList strings(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

struct Label
{
    QString kind;
    QString expected;
};

// The --labels file with --json: one object per fault.
QMap<qint64, Label> readLabels(const QString &path)
{
    QMap<qint64, Label> labels;
    for (const QByteArray &line : readFile(path).split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        labels.insert(object.value(QStringLiteral("offset")).toInteger(),
            {object.value(QStringLiteral("fault")).toString(), object.value(QStringLiteral("expected")).toString()});
    }
    return labels;
}

QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n')) {
        if (!line.isEmpty())
            objects += QJsonDocument::fromJson(line).object();
    }
    return objects;
}

} // namespace

class TestRylutilsGenerate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void eachFaultKind_data();
    void eachFaultKind();
    void contentModes_data();
    void contentModes();
    void seedGivesTheSameBytes();
    void scheduleAndSlicingOnAPty();
    void usageErrors_data();
    void usageErrors();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

// Each kind alone at 20 % of 300 telegrams, so that each shows some 50 times: scan of the output
// reports exactly the labelled faults, by offset and by what the label expects; tshark with the
// dissector marks the same packets, whose comments name the kind; the summary counts them.
void TestRylutilsGenerate::eachFaultKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("esc");
    QTest::addColumn<QString>("expected"); // what every label must expect (a prefix)
    QTest::newRow("checksum") << "checksum" << false << "error: Checksum error";
    QTest::newRow("lone-escape") << "lone-escape" << false << "error: ";
    QTest::newRow("unknown-pair") << "unknown-pair" << false << "error: ";
    QTest::newRow("bare-control") << "bare-control" << false << "error: ";
    QTest::newRow("cut") << "cut" << false << "interrupted";
    QTest::newRow("no-stx") << "no-stx" << false << "outside-frame";
    QTest::newRow("noise") << "noise" << false << "outside-frame";
    QTest::newRow("too-long") << "too-long" << false << "too-long";
    QTest::newRow("drop") << "drop" << false << "error: ";
    QTest::newRow("slice") << "slice" << false << "telegram";
    // The ESC decoder checks the frame only; scan's own check finds the rest.
    QTest::newRow("esc checksum") << "checksum" << true << "error: not in the encoder's form";
    QTest::newRow("esc bare-control") << "bare-control" << true << "error: not in the encoder's form";
    QTest::newRow("esc cut") << "cut" << true << "interrupted";
}

void TestRylutilsGenerate::eachFaultKind()
{
    QFETCH(QString, kind);
    QFETCH(bool, esc);
    QFETCH(QString, expected);
    const QString output = path(QStringLiteral("fault.bin"));
    const QString labelsPath = path(QStringLiteral("fault.labels"));
    const QString recordPath = path(QStringLiteral("fault.pcapng"));
    QStringList arguments {QStringLiteral("generate"), QStringLiteral("--output"), output, QStringLiteral("--gap"),
        QStringLiteral("0"), QStringLiteral("--count"), QStringLiteral("300"), QStringLiteral("--slice-gap"),
        QStringLiteral("0"), QStringLiteral("--fault"), kind + QStringLiteral(":20%"), QStringLiteral("--labels"),
        labelsPath, QStringLiteral("--record"), recordPath, QStringLiteral("--json"), QStringLiteral("--seed"),
        QStringLiteral("11")};
    if (esc)
        arguments << QStringLiteral("--esc");
    const Run generated = run(tool(), arguments);
    QCOMPARE(generated.exitCode, 0);
    const QJsonObject summary = QJsonDocument::fromJson(generated.out).object();

    const QMap<qint64, Label> labels = readLabels(labelsPath);
    QVERIFY2(labels.size() >= 25, qPrintable(QString::number(labels.size())));
    QCOMPARE(summary.value(QStringLiteral("faultsTotal")).toInteger(), labels.size());
    QCOMPARE(summary.value(QStringLiteral("faults")).toObject().value(kind).toInteger(), labels.size());
    for (const Label &label : labels) {
        QCOMPARE(label.kind, kind);
        QVERIFY2(label.expected.startsWith(expected), qPrintable(label.expected));
    }

    // scan: every report that is no decoded telegram stands at a label and says what it expects;
    // a label that expects a telegram (slice) finds one decoded there.
    QStringList scanArguments {QStringLiteral("scan"), output, QStringLiteral("--json")};
    if (esc)
        scanArguments << QStringLiteral("--esc");
    const Run scanned = run(tool(), scanArguments);
    QMap<qint64, QString> reported;
    QSet<qint64> decoded;
    for (const QJsonObject &line : jsonLines(scanned.out)) {
        const QString type = line.value(QStringLiteral("type")).toString();
        const qint64 offset = line.value(QStringLiteral("offset")).toInteger();
        if (type == QLatin1String("telegram"))
            decoded.insert(offset);
        else if (type == QLatin1String("error"))
            reported.insert(offset,
                QStringLiteral("error: ")
                    + line.value(line.contains(QStringLiteral("error")) ? QStringLiteral("error") : QStringLiteral("check"))
                          .toString());
        else if (type == QLatin1String("discarded"))
            reported.insert(offset, line.value(QStringLiteral("reason")).toString());
    }
    QMap<qint64, QString> expectedReports;
    for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
        if (it->expected == QLatin1String("telegram"))
            QVERIFY2(decoded.contains(it.key()), qPrintable(QString::number(it.key())));
        else
            expectedReports.insert(it.key(), it->expected);
    }
    QCOMPARE(reported, expectedReports);

    // tshark with the dissector: the packets it marks as errors or discards are the labelled ones,
    // and each labelled packet's comment names the kind at its offset.
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty())
        QSKIP("tshark is not installed (Debian: tshark)");
    const Run fields = run(tshark,
        PcapngTestSupport::tsharkArguments(recordPath, {QStringLiteral("-E"), QStringLiteral("separator=|")},
            {"rylutils.offset", "rylutils.kind", "frame.comment"}));
    QCOMPARE(fields.exitCode, 0);
    QMap<qint64, QString> marked;
    QMap<qint64, QString> comments;
    for (const QByteArray &line : fields.out.split('\n')) {
        const QList<QByteArray> parts = line.split('|');
        if (parts.size() < 3)
            continue;
        const qint64 offset = parts[0].toLongLong();
        if (parts[1] != "telegram")
            marked.insert(offset, QString::fromUtf8(parts[1]));
        if (!parts[2].isEmpty())
            comments.insert(offset, QString::fromUtf8(parts[2]));
    }
    QCOMPARE(QSet<qint64>(marked.keyBegin(), marked.keyEnd()),
        QSet<qint64>(expectedReports.keyBegin(), expectedReports.keyEnd()));
    QCOMPARE(comments.size(), labels.size());
    for (auto it = labels.cbegin(); it != labels.cend(); ++it)
        QCOMPARE(comments.value(it.key()), QStringLiteral("fault %1 at %2: %3").arg(kind).arg(it.key()).arg(it->expected));
}

// What each mode makes of the telegrams, as scan decodes them.
void TestRylutilsGenerate::contentModes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("ids"); // the first identifiers; empty: not checked
    QTest::addColumn<QList<int>>("lengths"); // the first lengths; empty: not checked
    QTest::addColumn<QString>("payloadPattern"); // every payload's hex matches; empty: not checked
    QTest::addColumn<bool>("rtr");
    QTest::newRow("id incrementing") << strings({"--id", "i"}) << QList<int> {0, 1, 2, 3} << QList<int> {}
                                     << QString() << false;
    QTest::newRow("id list and range") << strings({"--id", "0x10,0x200-0x202"})
                                       << QList<int> {0x10, 0x200, 0x201, 0x202, 0x10} << QList<int> {} << QString()
                                       << false;
    QTest::newRow("id fixed, length fixed") << strings({"--id", "0x7ff", "--length", "3"})
                                            << QList<int> {0x7ff, 0x7ff, 0x7ff} << QList<int> {3, 3, 3} << QString()
                                            << false;
    QTest::newRow("length incrementing wraps after 8")
        << strings({"--length", "i"}) << QList<int> {} << QList<int> {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1} << QString()
        << false;
    QTest::newRow("length range") << strings({"--length", "250-255"}) << QList<int> {} << QList<int> {}
                                  << QStringLiteral("^([0-9a-f]{2}){250,255}$") << false;
    QTest::newRow("data with random nibbles") << strings({"--data", "11xx3x44"}) << QList<int> {}
                                              << QList<int> {4, 4} << QStringLiteral("^11[0-9a-f]{2}3[0-9a-f]44$")
                                              << false;
    QTest::newRow("data incrementing") << strings({"--data", "i", "--length", "2"}) << QList<int> {}
                                       << QList<int> {2, 2} << QStringLiteral("^[0-9a-f]{2}00$") << false;
    QTest::newRow("remote requests") << strings({"--rtr", "100%"}) << QList<int> {} << QList<int> {} << QString()
                                     << true;
}

void TestRylutilsGenerate::contentModes()
{
    QFETCH(QStringList, options);
    QFETCH(QList<int>, ids);
    QFETCH(QList<int>, lengths);
    QFETCH(QString, payloadPattern);
    QFETCH(bool, rtr);
    const QString output = path(QStringLiteral("modes.bin"));
    const Run generated = run(tool(),
        (strings({"generate", "--output"}) << output) + strings({"--gap", "0", "--count", "40"}) + options);
    QCOMPARE(generated.exitCode, 0);
    const Run scanned = run(tool(), {QStringLiteral("scan"), output, QStringLiteral("--json")});
    QCOMPARE(scanned.exitCode, 0);
    QList<QJsonObject> telegrams;
    for (const QJsonObject &line : jsonLines(scanned.out)) {
        if (line.value(QStringLiteral("type")) == QLatin1String("telegram"))
            telegrams += line;
    }
    QCOMPARE(telegrams.size(), 40);
    for (qsizetype i = 0; i < ids.size(); ++i)
        QCOMPARE(telegrams[i].value(QStringLiteral("id")).toInt(), ids[i]);
    QSet<QString> payloads;
    const QRegularExpression pattern(payloadPattern);
    for (qsizetype i = 0; i < telegrams.size(); ++i) {
        const QString payload = telegrams[i].value(QStringLiteral("payload")).toString();
        if (i < lengths.size())
            QCOMPARE(payload.size() / 2, lengths[i]);
        if (!payloadPattern.isEmpty())
            QVERIFY2(pattern.match(payload).hasMatch(), qPrintable(payload));
        QCOMPARE(telegrams[i].value(QStringLiteral("rtr")).toBool(), rtr);
        payloads.insert(payload);
    }
    if (!payloadPattern.isEmpty())
        QVERIFY(payloads.size() > 1); // the random nibbles and the counter do change
}

// The seed alone decides the bytes and the labels: the same seed twice gives the same, another
// seed other bytes.
void TestRylutilsGenerate::seedGivesTheSameBytes()
{
    const auto generate = [this](const QString &seed, const QString &name) {
        const QString output = path(name + QStringLiteral(".bin"));
        const QString labels = path(name + QStringLiteral(".labels"));
        const Run result = run(tool(),
            (strings({"generate", "--output"}) << output << QStringLiteral("--labels") << labels)
                + (strings({"--gap", "0", "--count", "500", "--rtr", "10%", "--fault", "checksum:5%", "--fault",
                       "noise:5%", "--fault", "drop:5%", "--fault", "too-long:1%", "--seed"})
                    << seed));
        return result.exitCode == 0 ? readFile(output) + "|" + readFile(labels) : QByteArray();
    };
    const QByteArray first = generate(QStringLiteral("42"), QStringLiteral("a"));
    QVERIFY(first.size() > 5000);
    QCOMPARE(generate(QStringLiteral("42"), QStringLiteral("b")), first);
    QVERIFY(generate(QStringLiteral("43"), QStringLiteral("c")) != first);
}

// On a pseudo-terminal whose master the test reads: bursts of two telegrams 30 ms apart, and a
// sliced telegram a byte at a time 20 ms apart. The reader may wake late, never early, so every
// arrival is held against the time before the generator started: burst k no sooner than k x 30 ms
// after it, the sliced telegram's byte i no sooner than 2 x 30 ms + i x 20 ms.
void TestRylutilsGenerate::scheduleAndSlicingOnAPty()
{
    PtyPair pty;
    QVERIFY(pty.isOpen());
    ToolProcess generator;
    const qint64 started = wallNs();
    QVERIFY(generator.start((strings({"generate"}) << pty.path)
        + strings({"--gap", "30", "--burst", "2", "--count", "6", "--fault-at", "slice:4", "--slice-gap", "20", "--id",
            "0x100", "--length", "2", "--data", "1122"})));
    RylUtils::SfmMessage message;
    message.setId(0x100);
    message.setPayload(QByteArray::fromHex("1122"));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    QList<qint64> arrivals; // when each byte was read
    const QByteArray received = pty.read(6 * telegram.size(), TIMEOUT_MS, &arrivals);
    QCOMPARE(received, telegram.repeated(6));
    const qsizetype size = telegram.size();
    QVERIFY(arrivals[2 * size] - started >= 30000000); // the second burst
    for (qsizetype i = 0; i < size; ++i) // the sliced telegram, number 4, in the third burst
        QVERIFY2(arrivals[4 * size + i] - started >= 60000000 + i * 20000000, qPrintable(QString::number(i)));
    QVERIFY(generator.waitForExit());
    QCOMPARE(generator.process.exitCode(), 0);
    QVERIFY2(generator.out.contains("6 telegrams") && generator.out.contains("1 fault (1 slice)"), generator.out.constData());
}

void TestRylutilsGenerate::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no target") << strings({"--count", "1"}) << "give one of DEVICE";
    QTest::newRow("two targets") << strings({"-", "--output", "x"}) << "give one of DEVICE";
    QTest::newRow("unknown kind") << strings({"-", "--fault", "bogus:0.1"}) << "unknown kind";
    QTest::newRow("rate above 1") << strings({"-", "--fault", "cut:1.5"}) << "KIND:RATE";
    QTest::newRow("rates add up above 1") << strings({"-", "--fault", "cut:60%", "--fault", "drop:50%"})
                                          << "add up to more than 1";
    QTest::newRow("faults next to each other") << strings({"-", "--fault-at", "cut:3,4"}) << "next to another";
    QTest::newRow("identifier with esc") << strings({"-", "--esc", "--id", "5"}) << "ESC";
    QTest::newRow("identifier range backwards") << strings({"-", "--id", "9-3"}) << "--id 9-3";
    QTest::newRow("length beyond 255") << strings({"-", "--length", "256"}) << "--length 256";
    QTest::newRow("bad data") << strings({"-", "--data", "1g"}) << "--data 1g";
    QTest::newRow("negative gap") << strings({"-", "--gap", "-1"}) << "--gap -1";
}

void TestRylutilsGenerate::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Run result = run(tool(), QStringList {QStringLiteral("generate")} + arguments);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY(result.out.isEmpty());
}

QTEST_GUILESS_MAIN(TestRylutilsGenerate)
#include "tst_rylutils_generate.moc"
