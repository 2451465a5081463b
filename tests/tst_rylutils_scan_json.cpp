// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils scan --json and --stats, and the load intervals of a recording's scan.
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

// Each slot feeds a capture or recording to the command line tool through rylutils() and checks
// the exit code and the printed text or JSON, which is parsed back one line at a time. Raw
// captures come from sample files, hex literals or a generator program. Recordings are written
// with PcapngWriter into a temporary file whose name is then passed to the scan. The class has no
// fields and each slot builds its own input, so the slots do not depend on the order they run in.
class TestRylUtilsScanJson : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scanJson()
    {
        const Run result = rylutils({QStringLiteral("scan"), QStringLiteral("--json"), samplePath("capture.bin")});
        QCOMPARE(result.exitCode, 1);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QList<QJsonObject> objects;
        for (const QByteArray &line : lines) {
            // The parse error is checked line by line, since an unparsable line would otherwise
            // become an empty object and only show up later as a confusing missing value. The
            // offending line is the failure message.
            QJsonParseError error {};
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), line.constData());
            objects.append(document.object());
        }
        // Line by line as in the text output: offsets in order, and the same number of lines.
        QCOMPARE(lines.size(), readFile(samplePath("capture.scan.txt")).split('\n').size() - 1 - 4); // 4 error lines
        // Object 0 is the discarded range in front of the first frame. The telegram at offset 3
        // therefore also fixes that range at 3 bytes, which the coverage loop below confirms.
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
        // A telegram counts as either decoded or failed, so the two must add up to the total.
        // Discarded ranges are not telegrams and stay out of this sum.
        QCOMPARE(
            summary.value(QStringLiteral("decoded")).toInteger() + summary.value(QStringLiteral("failed")).toInteger(),
            summary.value(QStringLiteral("telegrams")).toInteger());
        QCOMPARE(
            summary.value(QStringLiteral("errors")).toObject().value(QStringLiteral("Checksum error")).toInteger(), 1);

        qint64 next = 0; // the lines cover the capture, byte by byte
        for (const QJsonObject &object : objects) {
            // The summary comes last and describes no range of the capture. Without this break its
            // absent offset would read as 0 and fail the comparison with next.
            if (object.value(QStringLiteral("type")).toString() == QStringLiteral("summary"))
                break;
            QCOMPARE(object.value(QStringLiteral("offset")).toInteger(), next);
            next += object.value(QStringLiteral("size")).toInteger();
        }
        // Equal offsets alone would not notice a missing tail, so the end of the last range must
        // also match the byte count of the summary.
        QCOMPARE(next, summary.value(QStringLiteral("bytes")).toInteger());
    }

    void scanStats()
    {
        // 0x123 twice (one with a wrong check byte), 0x7fff once, a frame too short to name an
        // identifier, and noise, which no identifier counts.
        const QByteArray capture = QByteArray::fromHex(
            "0201238082809122a603 ff 0201238082809122a703 027fff01413f03 024103 0201238082809122a603");
        // The segments start at offsets 0, 10, 11, 21, 28 and 31, and 10 + 1 + 10 + 7 + 3 + 10
        // gives the 41 bytes of the summary. With --errors-only the decoded telegrams print no
        // line but still count: id 0x123 has three telegrams of 10 bytes each, one of them failed.
        const Run text = rylutils(args("scan --stats --errors-only"), capture);
        QCOMPARE(text.out,
            QByteArray("        10  discarded  1 byte: outside a frame\n"
                       "        11  error      \"Checksum error\" telegram=02 01 23 80 82 80 91 22 a7 03\n"
                       "        28  error      \"Can't convert an QByteArray that hasn't the minimum size!\" "
                       "telegram=02 41 03\n"
                       "summary: 41 bytes, 5 telegrams, 3 decoded, 2 failed, 1 byte discarded in 1 range\n"
                       "  1 x Can't convert an QByteArray that hasn't the minimum size!\n"
                       "  1 x Checksum error\n"
                       "  id=0x123 telegrams=3 bytes=30 errors=1\n"
                       "  id=0x7fff telegrams=1 bytes=7 errors=0\n"
                       "  id=? telegrams=1 bytes=3 errors=1\n"));
        QCOMPARE(text.exitCode, 1);

        // The --id filter limits which telegrams are printed, not what is counted: the two lines
        // are the 0x7fff telegram and the summary, and the ids array still lists the other
        // identifiers.
        const Run json = rylutils(args("scan --stats --json --id 0x7fff"), capture);
        const QList<QByteArray> lines = json.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonArray ids = QJsonDocument::fromJson(lines.last()).object().value(QStringLiteral("ids")).toArray();
        // QJsonObject keeps its keys sorted, so the compact text is stable and can be compared
        // whole. The identifiers are plain numbers here, 0x123 being 291 and 0x7fff being 32767,
        // and the telegram without one has an explicit null.
        QCOMPARE(QJsonDocument(ids).toJson(QJsonDocument::Compact),
            QByteArray("[{\"bytes\":30,\"errors\":1,\"id\":291,\"telegrams\":3},"
                       "{\"bytes\":7,\"errors\":0,\"id\":32767,\"telegrams\":1},"
                       "{\"bytes\":3,\"errors\":1,\"id\":null,\"telegrams\":1}]"));
    }

    void scanJsonIsQJsonDocumentOutput()
    {
        // Every line of a JSON scan is what QJsonDocument writes for the object it holds: a random
        // capture with every kind of segment, read as SFM and as ESC telegrams.
        const Run capture = run(QStringLiteral(RYLUTILS_MAKE_CAPTURE), args("random 1 7"));
        QCOMPARE(capture.exitCode, 0);
        for (const QStringList &options : {args("scan --json --stats"), args("scan --json --esc --max-frame 4096")}) {
            const Run scan = rylutils(options, capture.out);
            QCOMPARE(scan.exitCode, 1);
            // The trailing newline has to be trimmed off: an empty last element would parse to an
            // empty object, which is written as {} and would not match the empty line.
            const QList<QByteArray> lines = scan.out.trimmed().split('\n');
            // Guards against a nearly empty scan, on which the loop below would pass while proving
            // little.
            QVERIFY(lines.size() > 1000);
            QSet<QString> types;
            for (const QByteArray &line : lines) {
                const QJsonObject object = QJsonDocument::fromJson(line).object();
                types.insert(object.value(QStringLiteral("type")).toString());
                // Parsing and writing again sorts the keys and normalises numbers and escapes, so
                // byte equality requires the tool to print sorted keys, no spaces and the same
                // number format as Qt.
                QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Compact), line);
            }
            QCOMPARE(types.size(), 4); // telegram, error, discarded, summary
        }
    }

    // scan FILE.pcapng --interval 1 on a recording of exact times: a 9600 8N1 line (960 bytes/s)
    // receiving 48 bytes or a little more every 100 ms for 3 s, about 50 %, exactly as the recorded
    // bytes make it, in each whole interval; and a tcp:// line sending, whose intervals have no load.
    // The packet at 3 s starts a fourth interval, which the recording ends unfinished.
    void scanIntervalOfARecording()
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
            // The returned index is what a packet's interfaceId refers to, so the order of these
            // two calls decides which line a packet belongs to.
            QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("9600 8N1"), 252}), 0);
            QCOMPARE(writer.addInterface({QStringLiteral("tcp://localhost:4001"), QStringLiteral("raw TCP"), 252}), 1);
            const qint64 startNs = QDateTime(QDate(2026, 5, 4), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch() * 1000000;
            for (int i = 0; i <= 30; ++i) {
                // A fresh packet in each pass brings back the default interfaceId, which stands
                // for the serial line, after the previous pass has switched to interface 1.
                RylUtils::PcapngPacket packet;
                packet.timeKnown = true;
                packet.time = startNs + qint64(i) * 100000000;
                packet.direction = RylUtils::PcapngPacket::Inbound;
                QVERIFY(writer.writePacket(packet, chunk));
                packet.interfaceId = 1;
                // The outbound packet follows 50 ms after the inbound one, which keeps the times
                // of the recording ascending and puts ten packets of each direction into each
                // whole second.
                packet.time += 50000000;
                packet.direction = RylUtils::PcapngPacket::Outbound;
                QVERIFY(writer.writePacket(packet, chunk));
            }
        }
        // The writer has already gone out of scope here, while the file was still open. Closing
        // flushes the data for the scanning process; the file itself stays on disk until the
        // QTemporaryFile is destroyed.
        file.close();
        // Ten chunks a second against 960 bytes/s: a chunk of 48 bytes would give 480 / 960, or 50
        // %. The real chunk size is used because whole telegrams may overshoot 48.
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
        // An interval includes its start but not its end: the packets at 0.0 to 0.9 s fill the
        // first one and the packet at 1.0 s opens the second. The one opened at 3.0 s gets no
        // line.
        QCOMPARE(intervals.value(QStringLiteral("in")).size(), 3);
        QCOMPARE(intervals.value(QStringLiteral("out")).size(), 3);
        for (const QJsonObject &interval : intervals.value(QStringLiteral("in"))) {
            QCOMPARE(interval.value(QStringLiteral("bytes")).toInteger(), 10 * chunk.size());
            QVERIFY2(std::abs(interval.value(QStringLiteral("load")).toDouble() - expected) < 0.001,
                QJsonDocument(interval).toJson().constData());
        }
        // An interval is stamped with its end, one second after the first packet at 12:00:00.
        QCOMPARE(intervals.value(QStringLiteral("in")).at(0).value(QStringLiteral("time")).toString(),
            QStringLiteral("2026-05-04T12:00:01.000Z"));
        for (const QJsonObject &interval : intervals.value(QStringLiteral("out"))) {
            QCOMPARE(interval.value(QStringLiteral("bytes")).toInteger(), 10 * chunk.size());
            // isNull() is false for a missing key, so the load must be present as an explicit null
            // where the line has no known speed.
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
    void scanIntervalAcrossACentury()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(RylUtils::SfmMessage());
        {
            RylUtils::PcapngWriter writer(&file, QStringLiteral("tst_rylutils"));
            QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyUSB0"), QStringLiteral("9600 8N1"), 252}), 0);
            const qint64 startNs = QDateTime(QDate(1990, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() * 1000000;
            // The first two packets share interval 0. The third lies exactly 3155760000 s after
            // the start, so it opens a new interval that stays unfinished. In nanoseconds since
            // 1970 it is about 3.79e18, which still fits a qint64.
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
            // The trailing space matters: it keeps out the summary line, which says "intervals of
            // 1 s".
            if (line.contains("interval "))
                intervals.append(line);
        }
        QCOMPARE(intervals.size(), 2);
        QVERIFY2(intervals.at(0).contains("telegrams/s=2.0 ") && !intervals.at(0).contains("empty-intervals"),
            intervals.at(0).constData());
        // Of the 3155760000 whole intervals the first holds the two telegrams, which leaves
        // 3155759999 empty ones for the single line.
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
        // The merged line carries the end of the whole gap: 3155760000 s are 36525 days, exactly
        // the hundred years from 1990 to 2090 with their 25 leap days.
        QCOMPARE(gap.value(QLatin1String("time")).toString(), QStringLiteral("2090-01-01T00:00:00.000Z"));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestRylUtilsScanJson)
#include "tst_rylutils_scan_json.moc"
