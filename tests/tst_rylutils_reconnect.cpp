// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// monitor --reconnect and tap --reconnect on a line that hangs up in the middle of a frame and
// comes back under the same name: one stream across the loss, the frame that the loss cut
// reported as such, and a recording whose scan shows the same.
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <csignal>
#include <memory>

namespace {

using ToolTestSupport::PtyPair;
using ToolTestSupport::ToolProcess;
using ToolTestSupport::waitUntil;

QByteArray sfm(unsigned int id, const QByteArray &payload)
{
    return PcapngTestSupport::sfm(id, false, payload);
}

// A segment line without what precedes its offset (the time stamp and, of a tap, the direction).
QByteArray fromOffset(const QByteArray &line)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    for (qsizetype i = 0; i < words.size(); ++i) {
        bool number = false;
        words.at(i).toLongLong(&number);
        if (number)
            return words.mid(i).join(' ');
    }
    return line;
}

} // namespace

class TestRylUtilsReconnect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void frameCutByTheLossEndsThere_data();
    void frameCutByTheLossEndsThere();
};

void TestRylUtilsReconnect::frameCutByTheLossEndsThere_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("json");
    QTest::newRow("monitor") << QStringLiteral("monitor") << false;
    QTest::newRow("monitor --json") << QStringLiteral("monitor") << true;
    QTest::newRow("tap, the device side lost") << QStringLiteral("tap") << false;
}

void TestRylUtilsReconnect::frameCutByTheLossEndsThere()
{
    QFETCH(QString, command);
    QFETCH(bool, json);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("line"));
    const QString recording = dir.filePath(QStringLiteral("line.pcapng"));
    const bool tap = command == QLatin1String("tap");
    PtyPair host; // the tap's other side
    auto first = std::make_unique<PtyPair>();
    QVERIFY(first->isOpen() && host.isOpen());
    QVERIFY(QFile::link(first->path, link));

    QStringList arguments {command};
    if (tap)
        arguments << host.path;
    arguments << link << QStringLiteral("--reconnect") << QStringLiteral("--record") << recording;
    if (json)
        arguments << QStringLiteral("--json");
    ToolProcess tool;
    QVERIFY(tool.start(arguments));
    QVERIFY2(tool.waitForErr(tap ? "Ctrl-C stops" : "reading"), tool.err.constData());

    const QByteArray before = sfm(0x1, "\x01\x02");
    const QByteArray cut = sfm(0x2, "\x03\x04");
    const qsizetype half = 5; // STX and the header: a frame open when the line hangs up
    QVERIFY(first->write(before + cut.left(half)));
    QVERIFY(tool.waitForLines(1));
    first.reset(); // unplugged
    QVERIFY(QFile::remove(link)); // its name goes too, as the reconnect tests elsewhere explain
    QVERIFY2(tool.waitForErr("waiting for"), tool.err.constData());

    PtyPair second;
    QVERIFY(second.isOpen());
    QVERIFY(QFile::link(second.path, link));
    QVERIFY2(tool.waitForErr("is back"), tool.err.constData());
    // The rest of the cut frame arrives on the new connection: bytes outside a frame, never
    // joined to what came before the loss.
    const QByteArray after = sfm(0x3, "\x05");
    QVERIFY(second.write(cut.mid(half) + after));
    QVERIFY(tool.waitForLines(4));
    tool.signal(SIGINT);
    QVERIFY(tool.waitForExit());
    QCOMPARE(tool.exitCode(), 0);

    const qint64 cutAt = before.size();
    const qint64 restAt = cutAt + half;
    const qint64 afterAt = before.size() + cut.size();
    const qint64 total = afterAt + after.size();
    const QList<QByteArray> lines = tool.lines();
    QVERIFY2(lines.size() >= 5, tool.out.constData());
    if (json) {
        const QList<QJsonObject> discarded = tool.objects(QStringLiteral("discarded"));
        QCOMPARE(discarded.size(), 2);
        QCOMPARE(discarded.at(0).value(QLatin1String("reason")).toString(), QStringLiteral("cut-by-loss"));
        QCOMPARE(discarded.at(0).value(QLatin1String("offset")).toInteger(), cutAt);
        QCOMPARE(discarded.at(0).value(QLatin1String("size")).toInteger(), half);
        QCOMPARE(discarded.at(1).value(QLatin1String("reason")).toString(), QStringLiteral("outside-frame"));
        QCOMPARE(discarded.at(1).value(QLatin1String("offset")).toInteger(), restAt);
        const QList<QJsonObject> telegrams = tool.objects(QStringLiteral("telegram"));
        QCOMPARE(telegrams.size(), 2);
        QCOMPARE(telegrams.at(1).value(QLatin1String("offset")).toInteger(), afterAt);
        const QJsonObject summary = tool.objects(QStringLiteral("summary")).value(0);
        QCOMPARE(summary.value(QLatin1String("bytes")).toInteger(), total);
        QCOMPARE(summary.value(QLatin1String("failed")).toInteger(), 0);
        QCOMPARE(summary.value(QLatin1String("discardedRanges")).toInteger(), 2);
        return; // the recording is the same as without --json
    }
    const QByteArray cutLine = QByteArray::number(cutAt) + " discarded "
        + QByteArray::number(half) + " bytes: frame unfinished when the line was lost";
    const QByteArray restLine = QByteArray::number(restAt) + " discarded "
        + QByteArray::number(cut.size() - half) + " bytes: outside a frame";
    const QByteArray afterLine = QByteArray::number(afterAt) + " telegram id=0x3 rtr=false length=1 payload=05";
    QCOMPARE(fromOffset(lines.at(1)), cutLine);
    QCOMPARE(fromOffset(lines.at(2)), restLine);
    QCOMPARE(fromOffset(lines.at(3)), afterLine);
    const QByteArray summary = "summary" + QByteArray(tap ? " B>A" : "") + ": " + QByteArray::number(total)
        + " bytes, 2 telegrams, 2 decoded, 0 failed, " + QByteArray::number(total - before.size() - after.size())
        + " bytes discarded in 2 ranges";
    QVERIFY2(tool.out.contains(summary), tool.out.constData());

    // The recording holds the cut frame as a packet of its own: its scan cuts the stream there too.
    const ToolTestSupport::Run scan
        = ToolTestSupport::run(ToolTestSupport::tool(), {QStringLiteral("scan"), QStringLiteral("--time"),
                                                            QStringLiteral("none"), recording});
    QCOMPARE(scan.exitCode, 0);
    const QList<QByteArray> scanned = scan.out.split('\n');
    QVERIFY2(scanned.size() >= 4, scan.out.constData());
    QCOMPARE(fromOffset(scanned.at(1)), cutLine);
    QCOMPARE(fromOffset(scanned.at(2)), restLine);
    QCOMPARE(fromOffset(scanned.at(3)), afterLine);
}

QTEST_GUILESS_MAIN(TestRylUtilsReconnect)
#include "tst_rylutils_reconnect.moc"
