// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool's recordings: scan of a pcapng recording against tshark with the Lua dissector and
// against scan of the raw bytes, scan --record of a raw capture, and monitor, send and simulate
// --record on a pseudo-terminal that the test writes at known times.
#include "record_test_support.h"
#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>
#include <QtTest/QTest>
#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <algorithm>
#include <csignal>
#include <limits>
#include <sys/ioctl.h>
#include <vector>

using namespace RecordTestSupport;

class TestRylUtilsRecord : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFileInfo::exists(tool()));
    }

    void scanAgreesWithTshark_data()
    {
        QTest::addColumn<QList<PcapngPacket>>("packets");
        QTest::newRow("sfm, both directions") << sfmRecording();
        QTest::newRow("esc, both directions") << escRecording();
    }

    // capinfos accepts the recording; for every packet tshark with the dissector and scan --json
    // (one object per segment) agree field by field: direction, offset, size, kind, identifier, rtr,
    // payload, error or check, reason and time.
    void scanAgreesWithTshark()
    {
        QFETCH(const QList<PcapngPacket>, packets);
        const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        const QString capinfos = QStandardPaths::findExecutable(QStringLiteral("capinfos"));
        if (tshark.isEmpty() || capinfos.isEmpty())
            QSKIP("tshark and capinfos are not installed (Debian: tshark)");
        const QString file = path("mixed.pcapng");
        QVERIFY(writeRecording(file, packets, QStringLiteral("115200 8N1")));
        const Run info = run(capinfos, {file});
        QCOMPARE(info.exitCode, 0);
        QVERIFY2(info.out.contains("Number of packets:   " + QByteArray::number(packets.size()) + '\n'),
            info.out.constData());

        const Run fields = run(tshark,
            PcapngTestSupport::tsharkArguments(file, {QStringLiteral("-E"), QStringLiteral("separator=|")},
                {"rylutils.direction", "rylutils.offset", "rylutils.size", "rylutils.kind", "rylutils.identifier",
                    "rylutils.rtr", "rylutils.payload", "rylutils.error", "rylutils.check", "rylutils.reason",
                    "frame.time_epoch"}));
        QCOMPARE(fields.exitCode, 0);
        QByteArrayList rows = fields.out.split('\n');
        QCOMPARE(rows.takeLast(), QByteArray());
        QCOMPARE(rows.size(), packets.size());

        const Run scan = run(tool(), {QStringLiteral("scan"), file, QStringLiteral("--json")});
        QVERIFY2(scan.exitCode == 1, scan.err.constData()); // the recordings hold failed telegrams
        QMap<QByteArray, QJsonObject> byPlace; // "direction offset" -> the scan's object
        for (const QByteArray &line : scan.out.split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (!object.isEmpty() && object.value(QLatin1String("type")).toString() != QLatin1String("summary"))
                byPlace.insert(object.value(QLatin1String("direction")).toString().toLatin1() + ' '
                        + QByteArray::number(object.value(QLatin1String("offset")).toInteger()),
                    object);
        }
        QCOMPARE(byPlace.size(), packets.size());

        const auto hexOf = [](const QJsonValue &value) {
            const QByteArray bytes = QByteArray::fromHex(value.toString().toLatin1());
            return bytes.isEmpty() ? QByteArray("<MISSING>") : bytes.toHex(' ');
        };
        for (const QByteArray &row : rows) {
            const QByteArrayList f = row.split('|');
            QCOMPARE(f.size(), 11);
            const QJsonObject object = byPlace.value(f[0] + ' ' + f[1]);
            QVERIFY2(!object.isEmpty(), row.constData());
            const QString type = object.value(QLatin1String("type")).toString();
            QCOMPARE(QByteArray::number(object.value(QLatin1String("size")).toInteger()), f[2]);
            QCOMPARE(type.toLatin1(), f[3]);
            if (type == QLatin1String("telegram")) {
                QCOMPARE(hexOf(object.value(QLatin1String("payload"))), f[6]);
                if (object.contains(QLatin1String("id"))) { // SFM
                    QCOMPARE(object.value(QLatin1String("id")).toInt(), f[4].toInt(nullptr, 16));
                    QCOMPARE(object.value(QLatin1String("rtr")).toBool() ? QByteArray("1") : QByteArray("0"), f[5]);
                }
            } else if (type == QLatin1String("error")) {
                QCOMPARE(object.value(QLatin1String("error")).toString().toUtf8(), f[7]);
                QCOMPARE(object.value(QLatin1String("check")).toString().toUtf8(), f[8]);
            } else {
                QCOMPARE(object.value(QLatin1String("reason")).toString().toLatin1(), f[9]);
            }
            // The same instant, to the scan's milliseconds.
            const QByteArrayList seconds = f[10].split('.');
            const qint64 ms = seconds[0].toLongLong() * 1000 + seconds.value(1).left(3).toLongLong();
            QCOMPARE(QDateTime::fromString(object.value(QLatin1String("time")).toString(), Qt::ISODateWithMs)
                         .toMSecsSinceEpoch(),
                ms);
        }
    }

    // Lines of a recording are the lines of its bytes, each with the time stamp of its packet in
    // front: with --time none exactly the same, per direction.
    void scanOfARecordingIsScanOfItsBytes()
    {
        const QList<PcapngPacket> packets = sfmRecording();
        const QString file = path("sfm.pcapng");
        QVERIFY(writeRecording(file, packets));
        QList<PcapngPacket> inbound;
        for (const PcapngPacket &packet : packets) {
            if (packet.direction == PcapngPacket::Inbound)
                inbound.append(packet);
        }
        const QString inFile = path("in.pcapng");
        QVERIFY(writeRecording(inFile, inbound));
        const QString raw = path("in.bin");
        QVERIFY(writeFile(raw, joined(packets, PcapngPacket::Inbound)));
        const Run ofRaw = run(tool(), {QStringLiteral("scan"), raw});
        const Run ofRecording = run(tool(), {QStringLiteral("scan"), inFile});
        const Run untimed
            = run(tool(), {QStringLiteral("scan"), inFile, QStringLiteral("--time"), QStringLiteral("none")});
        QCOMPARE(ofRecording.exitCode, ofRaw.exitCode);
        QCOMPARE(untimed.out, ofRaw.out);
        const QByteArrayList rawLines = segmentLines(ofRaw.out);
        const QByteArrayList timedLines = segmentLines(ofRecording.out);
        QCOMPARE(timedLines.size(), rawLines.size());
        const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  "));
        for (qsizetype i = 0; i < rawLines.size(); ++i) {
            const QRegularExpressionMatch match = stamp.match(QString::fromLatin1(timedLines[i]));
            QVERIFY2(match.hasMatch(), timedLines[i].constData());
            QCOMPARE(timedLines[i].mid(match.capturedLength()), rawLines[i]);
        }
        // --time zero counts from the first line: 3 ms a packet (the other direction took every other 1.5 ms).
        const Run zero
            = run(tool(), {QStringLiteral("scan"), inFile, QStringLiteral("--time"), QStringLiteral("zero")});
        QVERIFY2(segmentLines(zero.out).value(0).startsWith("     0.000  "), zero.out.constData());
        QVERIFY2(segmentLines(zero.out).value(1).startsWith("     0.003  "), zero.out.constData());

        // Both directions: the lines of each are those of its own bytes, in their order.
        const Run both = run(tool(), {QStringLiteral("scan"), file, QStringLiteral("--json")});
        for (const PcapngPacket::Direction direction : {PcapngPacket::Inbound, PcapngPacket::Outbound}) {
            const QString bytesFile = path("direction.bin");
            QVERIFY(writeFile(bytesFile, joined(packets, direction)));
            QByteArrayList expected;
            for (const QByteArray &line :
                run(tool(), {QStringLiteral("scan"), bytesFile, QStringLiteral("--json")}).out.split('\n')) {
                if (!line.isEmpty() && !line.contains("\"summary\""))
                    expected.append(line);
            }
            const QByteArray name = direction == PcapngPacket::Inbound ? "in" : "out";
            QByteArrayList got;
            for (const QByteArray &line : both.out.split('\n')) {
                QJsonObject object = QJsonDocument::fromJson(line).object();
                if (object.value(QLatin1String("direction")).toString().toLatin1() != name)
                    continue;
                object.remove(QLatin1String("direction"));
                object.remove(QLatin1String("time"));
                got.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
            }
            QCOMPARE(got, expected);
        }
    }

    void scanOfAMixedRecording_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("escInterface"); // the ESC line's interface; 0: the SFM line's as well
        QTest::addColumn<bool>("mergecap"); // the recordings of the two lines joined by mergecap
        QTest::addColumn<bool>("escShown"); // whether the ESC line has lines of its own
        const QString json = QStringLiteral("--json");
        QTest::newRow("text") << QStringList() << 1 << false << true;
        QTest::newRow("json") << QStringList {json} << 1 << false << true;
        QTest::newRow("json, one interface") << QStringList {json} << 0 << false << true;
        QTest::newRow("--esc: both as ESC") << QStringList {QStringLiteral("--esc"), json} << 1 << false << true;
        QTest::newRow("--id: no ESC") << QStringList {QStringLiteral("--id"), QStringLiteral("0x123"), json} << 1
                                      << false << false;
        QTest::newRow("--stats, text") << QStringList {QStringLiteral("--stats")} << 1 << false << true;
        QTest::newRow("--stats, json") << QStringList {QStringLiteral("--stats"), json} << 1 << false << true;
        // mergecap joins the two interfaces into one: both recordings name /dev/ttyUSB0.
        QTest::newRow("joined by mergecap") << QStringList {json} << 0 << true << true;
    }

    // A recording of an SFM line and an ESC line, both directions, each with damaged telegrams: each
    // line is decoded with its own protocol, so the lines are those of the two lines' own recordings,
    // interleaved, and the summary adds theirs up. With --esc both are decoded as ESC; --id shows no
    // ESC telegram (they carry no identifier) and --stats counts none.
    void scanOfAMixedRecording()
    {
        QFETCH(const QStringList, options);
        QFETCH(const int, escInterface);
        QFETCH(const bool, mergecap);
        QFETCH(const bool, escShown);
        const QList<PcapngPacket> sfmPackets = sfmRecording();
        const QList<PcapngPacket> escPackets = escRecording();
        const QString sfmFile = path("sfm-line.pcapng");
        const QString escFile = path("esc-line.pcapng");
        const QString mixedFile = path("both-lines.pcapng");
        QVERIFY(writeRecording(sfmFile, sfmPackets));
        QVERIFY(writeRecording(escFile, escPackets));
        if (mergecap) {
            const QString program = QStandardPaths::findExecutable(QStringLiteral("mergecap"));
            if (program.isEmpty())
                QSKIP("mergecap is not installed (Debian: tshark)");
            QCOMPARE(run(program, {QStringLiteral("-w"), mixedFile, sfmFile, escFile}).exitCode, 0);
        } else {
            QList<PcapngPacket> packets = sfmPackets;
            for (PcapngPacket packet : escPackets) {
                packet.interfaceId = escInterface;
                packets.append(packet);
            }
            std::stable_sort(packets.begin(), packets.end(),
                [](const PcapngPacket &a, const PcapngPacket &b) { return a.time < b.time; });
            QVERIFY(writeRecording(mixedFile, packets));
        }
        const auto scan = [&](const QString &file) {
            return run(tool(), QStringList {QStringLiteral("scan"), file} + options);
        };
        const Run mixed = scan(mixedFile);
        const Run sfmLine = scan(sfmFile);
        const Run escLine = scan(escFile);
        QVERIFY2(mixed.exitCode == 1, mixed.err.constData()); // the damaged telegrams
        const ScanOutput ofMixed = splitScan(mixed.out);
        const ScanOutput ofSfm = splitScan(sfmLine.out);
        const ScanOutput ofEsc = splitScan(escLine.out);
        QCOMPARE(!ofEsc.lines.isEmpty(), escShown);
        QVERIFY2(isInterleaving(ofMixed.lines, ofSfm.lines, ofEsc.lines), mixed.out.constData());
        QCOMPARE(summaryCounts({ofMixed.summary}), summaryCounts({ofSfm.summary, ofEsc.summary}));
        if (!escShown || options.contains(QStringLiteral("--stats")))
            QVERIFY2(mixed.err.contains("ESC telegrams, which carry none"), mixed.err.constData());
    }

    // scan raw.bin --record: one packet per segment, inbound, every time unknown; the recording
    // scans as the capture does.
    void scanConvertsARawCapture()
    {
        const QByteArray bytes = joined(sfmRecording(), PcapngPacket::Inbound);
        const QString raw = path("capture.bin");
        QVERIFY(writeFile(raw, bytes));
        const QString converted = path("converted.pcapng");
        const Run conversion = run(tool(), {QStringLiteral("scan"), raw, QStringLiteral("--record"), converted});
        const Run plain = run(tool(), {QStringLiteral("scan"), raw});
        QCOMPARE(conversion.exitCode, 1);
        QCOMPARE(conversion.out, plain.out);
        const PcapngTestSupport::ReadResult recording = readRecording(converted);
        QCOMPARE(recording.error, QString());
        const QList<PcapngPacket> &packets = recording.packets;
        QCOMPARE(packets.size(), segmentLines(plain.out).size());
        for (const PcapngPacket &packet : packets) {
            QVERIFY(!packet.timeKnown);
            QCOMPARE(packet.direction, PcapngPacket::Inbound);
        }
        QCOMPARE(joined(packets, PcapngPacket::Inbound), bytes);
        // Unknown times print none, so the lines are the capture's.
        QCOMPARE(run(tool(), {QStringLiteral("scan"), converted}).out, plain.out);
        // Through a pipe as well.
        QProcess piped;
        piped.setStandardInputFile(converted);
        piped.start(tool(), {QStringLiteral("scan")});
        QVERIFY(piped.waitForFinished(TIMEOUT_MS));
        QCOMPARE(piped.readAllStandardOutput(), plain.out);
        // A recording is not converted again.
        const Run again
            = run(tool(), {QStringLiteral("scan"), converted, QStringLiteral("--record"), path("again.pcapng")});
        QCOMPARE(again.exitCode, 2);
        QVERIFY(!QFileInfo::exists(path("again.pcapng")));
    }

    // monitor --record on a line that the test writes in pieces at known times: the packets, joined,
    // are the bytes written, and their times are in order and lie within the writes' times: each
    // packet no earlier than the write of its first byte began, and none after the monitor ended.
    void monitorRecordsWhatArrives()
    {
        PtyPair pty;
        QVERIFY(!pty.path.isEmpty());
        const QString file = path("monitor.pcapng");
        QProcess monitor;
        monitor.start(tool(),
            {QStringLiteral("monitor"), pty.path, QStringLiteral("--record"), file, QStringLiteral("--summary")});
        QVERIFY(monitor.waitForStarted(TIMEOUT_MS));
        QByteArray err;
        QVERIFY(ToolTestSupport::waitUntil(
            [&] {
                err += monitor.readAllStandardError();
                return err.contains("reading");
            },
            TIMEOUT_MS));
        // Telegrams, noise, a frame split over two writes, and an unfinished one at the end.
        const QByteArray unfinished = QByteArray::fromHex("0201");
        const QByteArrayList pieces = {sfm(0x10, false, "one"), QByteArray::fromHex("5555") + sfm(0x11, true, {}),
            sfm(0x12, false, allBytes(255)).left(100), sfm(0x12, false, allBytes(255)).mid(100),
            QByteArray::fromHex("0287ff007803") + unfinished};
        // Each piece but the first half of the long frame completes what came before it: the next
        // piece is written once the recording holds it, so that each arrives in a read of its own.
        const QList<bool> completes = {true, true, false, true, true};
        QByteArray written;
        QList<qint64> writeStarts; // per byte: when the write that carried it began
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            const qint64 start = wallNs();
            QVERIFY(pty.write(pieces[i]));
            written += pieces[i];
            writeStarts.append(QList<qint64>(pieces[i].size(), start));
            const QByteArray recorded = i + 1 == pieces.size() ? written.chopped(unfinished.size()) : written;
            if (completes[i])
                QVERIFY(ToolTestSupport::waitUntil(
                    [&] { return joined(readRecording(file).packets, PcapngPacket::Inbound) == recorded; },
                    TIMEOUT_MS));
        }
        // The monitor has read it all: the recording (flushed after every packet) holds everything
        // before the unfinished frame, whose start ends the discarded range before it; what is left of
        // that frame, written in the same piece, is recorded at the end.
        const QByteArray complete = written.chopped(unfinished.size());
        QVERIFY(ToolTestSupport::waitUntil(
            [&] { return joined(readRecording(file).packets, PcapngPacket::Inbound) == complete; }, TIMEOUT_MS));
        ::kill(pid_t(monitor.processId()), SIGINT);
        QVERIFY(monitor.waitForFinished(TIMEOUT_MS));
        const qint64 end = wallNs(); // a slow monitor may read the last piece late, never after it ended
        QCOMPARE(monitor.exitCode(), 1); // the checksum error
        const QList<PcapngPacket> packets = readRecording(file).packets;
        QCOMPARE(joined(packets, PcapngPacket::Inbound), written);
        qint64 offset = 0;
        qint64 previous = 0;
        for (const PcapngPacket &packet : packets) {
            QVERIFY(packet.timeKnown);
            QCOMPARE(packet.direction, PcapngPacket::Inbound);
            QVERIFY(packet.time >= previous);
            QVERIFY2(
                packet.time >= writeStarts[offset], QByteArray::number(packet.time - writeStarts[offset]).constData());
            QVERIFY(packet.time <= end);
            previous = packet.time;
            offset += packet.data.size();
        }
        QCOMPARE(packets.constLast().kind, Segment::Incomplete);
    }

    // send --record: the telegram sent, outbound; with --listen the reply too, inbound.
    void sendRecordsBothWays()
    {
        PtyPair pty;
        QVERIFY(!pty.path.isEmpty());
        const QString file = path("send.pcapng");
        QProcess send;
        send.start(tool(),
            {QStringLiteral("send"), pty.path, QStringLiteral("--id"), QStringLiteral("0x123"), QStringLiteral("11 22"),
                QStringLiteral("--listen"), QStringLiteral("1500"), QStringLiteral("--record"), file});
        QVERIFY(send.waitForStarted(TIMEOUT_MS));
        const QByteArray sent = sfm(0x123, false, QByteArray::fromHex("1122"));
        QCOMPARE(pty.read(sent.size(), TIMEOUT_MS), sent);
        const QByteArray reply = sfm(0x124, false, "ok");
        QVERIFY(pty.write(reply));
        QVERIFY(send.waitForFinished(TIMEOUT_MS));
        QCOMPARE(send.exitCode(), 0);
        const QList<PcapngPacket> packets = readRecording(file).packets;
        QCOMPARE(packets.size(), 2);
        QCOMPARE(packets[0].direction, PcapngPacket::Outbound);
        QCOMPARE(packets[0].data, sent);
        QCOMPARE(packets[1].direction, PcapngPacket::Inbound);
        QCOMPARE(packets[1].data, reply);
        QVERIFY(packets[0].time <= packets[1].time);
    }

    // simulate --record holds what went onto the line, as its capture does, outbound, in time order.
    void simulateRecordsWhatItSends()
    {
        const QString capture = path("simulated.bin");
        const QString file = path("simulated.pcapng");
        const qint64 before = wallNs();
        const Run simulate = run(tool(),
            {QStringLiteral("simulate"), QStringLiteral("--rate"), QStringLiteral("200"), QStringLiteral("--count"),
                QStringLiteral("20"), QStringLiteral("--capture"), capture, QStringLiteral("--record"), file});
        QCOMPARE(simulate.exitCode, 0);
        QFile captured(capture);
        QVERIFY(captured.open(QIODevice::ReadOnly));
        const QByteArray bytes = captured.readAll();
        QVERIFY(!bytes.isEmpty());
        const QList<PcapngPacket> packets = readRecording(file).packets;
        QCOMPARE(joined(packets, PcapngPacket::Outbound), bytes);
        qint64 previous = before;
        for (const PcapngPacket &packet : packets) {
            QVERIFY(packet.timeKnown);
            QVERIFY(packet.time >= previous);
            previous = packet.time;
        }
        QVERIFY(previous <= wallNs());
    }

    void recordingThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("monitor") << QStringLiteral("monitor");
        QTest::newRow("send") << QStringLiteral("send");
        QTest::newRow("replay") << QStringLiteral("replay");
    }

    // A recording that cannot be written ends the command with exit status 2, and a line that cannot
    // be opened leaves an existing recording alone: the line is opened first.
    void recordingThatCannotBeWritten()
    {
        QFETCH(const QString, command);
        PtyPair pty;
        const QString source = path("source.pcapng");
        QVERIFY(writeRecording(source, escRecording()));
        const auto arguments = [&](const QString &device, const QString &record) {
            QStringList list = {command};
            if (command == QLatin1String("replay"))
                list << source << device << QStringLiteral("--direction") << QStringLiteral("out")
                     << QStringLiteral("--ignore-timing");
            else
                list << device;
            if (command == QLatin1String("send"))
                list << QStringLiteral("--id") << QStringLiteral("1");
            if (command == QLatin1String("monitor"))
                list << QStringLiteral("--duration") << QStringLiteral("0.2");
            return list << QStringLiteral("--record") << record;
        };
        const Run full = run(tool(), arguments(pty.path, QStringLiteral("/dev/full")));
        QCOMPARE(full.exitCode, 2);
        QVERIFY2(full.err.contains("/dev/full"), full.err.constData());
        const QString kept = path("kept.pcapng");
        {
            QFile existing(kept);
            QVERIFY(existing.open(QIODevice::WriteOnly));
            existing.write("earlier");
        }
        const Run missing = run(tool(), arguments(path("no-such-device"), kept));
        QCOMPARE(missing.exitCode, 2);
        QFile existing(kept);
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("earlier"));
    }

    void damagedRecordingIsReadToItsLastWholePacket_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("scan") << QStringLiteral("scan");
        QTest::newRow("replay") << QStringLiteral("replay");
        QTest::newRow("top") << QStringLiteral("top");
    }

    // 40 whole packets, then a block cut off: each command uses the 40, then names the damage and
    // its offset (where the 41st block starts), and ends with status 2.
    void damagedRecordingIsReadToItsLastWholePacket()
    {
        QFETCH(const QString, command);
        const QList<PcapngPacket> packets = telegramsApart(41);
        QVERIFY(writeRecording(path("whole.pcapng"), packets.first(40)));
        const qint64 damageAt = QFileInfo(path("whole.pcapng")).size();
        QVERIFY(writeRecording(path("cut.pcapng"), packets));
        const QString file = path("cut.pcapng");
        QVERIFY(writeFile(file, ToolTestSupport::readFile(file).chopped(7)));
        const QByteArray damage = "rylutils: cannot read the recording " + file.toUtf8()
            + ": truncated block at offset " + QByteArray::number(damageAt) + '\n';
        const QByteArray whole = joined(packets.first(40), PcapngPacket::Inbound);

        if (command == QLatin1String("scan")) {
            const Run scan = run(tool(), {command, file, QStringLiteral("--summary")});
            QCOMPARE(scan.exitCode, 2);
            QVERIFY2(scan.out.startsWith(
                         "summary (incomplete): " + QByteArray::number(whole.size()) + " bytes, 40 telegrams"),
                scan.out.constData());
            QCOMPARE(scan.err, damage);
        } else if (command == QLatin1String("replay")) {
            PtyPair pty;
            ToolProcess replay;
            QVERIFY(replay.start({command, file, pty.path}));
            QCOMPARE(pty.read(whole.size(), TIMEOUT_MS), whole);
            QVERIFY(replay.waitForExit());
            QCOMPARE(replay.exitCode(), 2);
            QVERIFY2(replay.out.startsWith("replay: 40 packets, " + QByteArray::number(whole.size()) + " bytes in "),
                replay.out.constData());
            QCOMPARE(replay.err, damage);
        } else {
            ToolTestSupport::Tmux tmux;
            if (!tmux.available())
                QSKIP("tmux is not installed (Debian: tmux)");
            const QString script = path("top.sh");
            // Named from its directory, so that the status line shows all of it. The exit status is
            // moved into place whole: the end of the run reads it as soon as the file exists.
            QVERIFY(writeFile(script,
                QStringLiteral("cd '%1'\n'%2' top cut.pcapng\nstatus=$?\necho \"top exited with $status\"\n"
                               "echo $status > status.tmp && mv status.tmp status\nexec sleep 600\n")
                    .arg(m_dir.path(), tool())
                    .toUtf8()));
            QVERIFY(tmux.start(script));
            const QString shownDamage
                = QStringLiteral("cannot read the recording cut.pcapng: truncated block at offset %1").arg(damageAt);
            QVERIFY(tmux.waitForScreen([&](const QString &screen) {
                return screen.contains(shownDamage + QLatin1String(" (after 40 packets)"))
                    && screen.contains(QLatin1String("telegrams 40 "));
            }));
            tmux.keys(QStringLiteral("q"));
            QVERIFY(tmux.waitFor(QStringLiteral("top exited with 2")));
            QVERIFY(tmux.screen().contains(QLatin1String("rylutils: ") + shownDamage + QLatin1Char('\n')));
        }
    }

    // Interfaces shifted to the ends of the clock (if_tsoffset -2^63 and 2^63 - 1 s): the times are
    // held at the reader's limits (PcapngPacket::MinimumTime and MaximumTime, 1823 and 2116), in order,
    // not wrapped round (nor undefined, which UBSan stops).
    void scanOfTimesAtTheEndsOfTheClock()
    {
        const QString file = path("ends.pcapng");
        QVERIFY(writeFile(file,
            shiftedRecording(
                {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}, sfm(0x12, false, "ab"))));
        const Run scan = run(tool(), {QStringLiteral("scan"), file, QStringLiteral("--json")});
        QVERIFY2(scan.exitCode == 0, scan.err.constData());
        const QList<QByteArray> lines = scan.out.split('\n');
        QVERIFY(lines.size() >= 3);
        QCOMPARE(QJsonDocument::fromJson(lines.at(0)).object().value(QLatin1String("time")).toString(),
            QStringLiteral("1823-11-12T00:06:21.572Z"));
        QCOMPARE(QJsonDocument::fromJson(lines.at(1)).object().value(QLatin1String("time")).toString(),
            QStringLiteral("2116-02-20T23:53:38.427Z"));
        const Run text = run(tool(), {QStringLiteral("scan"), file, QStringLiteral("--time"), QStringLiteral("delta")});
        QVERIFY2(text.exitCode == 0, text.err.constData());
    }

    void scanReadsARecordingOnAPipeAsItComes_data()
    {
        QTest::addColumn<bool>("signal");
        QTest::newRow("to the end of the input") << false;
        QTest::newRow("SIGTERM") << true;
    }

    // A recording written into scan's standard input (a pipe) a block at a time: the first packet's
    // line comes before the rest is written; at the end (or on SIGTERM) the summary.
    void scanReadsARecordingOnAPipeAsItComes()
    {
        QFETCH(const bool, signal);
        const QList<PcapngPacket> packets = telegramsApart(3);
        QVERIFY(writeRecording(path("piped.pcapng"), packets));
        const QByteArray recording = ToolTestSupport::readFile(path("piped.pcapng"));
        QVERIFY(writeRecording(path("first.pcapng"), packets.first(1)));
        const qsizetype firstEnd = QFileInfo(path("first.pcapng")).size();
        ToolProcess scan;
        QVERIFY(scan.start(
            {QStringLiteral("scan"), QStringLiteral("-"), QStringLiteral("--time"), QStringLiteral("none")}));
        scan.process.write(recording.first(firstEnd));
        QVERIFY(scan.waitForLines(1));
        QVERIFY2(scan.lines().first().contains("telegram   id=0x0 "), scan.out.constData());
        if (signal) {
            scan.signal(SIGTERM);
        } else {
            scan.process.write(recording.sliced(firstEnd));
            scan.process.closeWriteChannel();
        }
        QVERIFY(scan.waitForExit());
        QVERIFY2(scan.exitCode() == 0, scan.err.constData());
        QVERIFY(scan.err.isEmpty());
        const QByteArray expected = signal
            ? "summary (incomplete): " + QByteArray::number(packets.first().data.size()) + " bytes, 1 telegram,"
            : "summary: " + QByteArray::number(joined(packets, PcapngPacket::Inbound).size()) + " bytes, 3 telegrams,";
        QVERIFY2(scan.out.contains("\n" + expected), scan.out.constData());
        if (signal)
            QVERIFY2(scan.out.contains("  incomplete: stopped by SIGTERM\n"), scan.out.constData());
    }

private:
    QTemporaryDir m_dir;
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
};

QTEST_GUILESS_MAIN(TestRylUtilsRecord)
#include "tst_rylutils_record.moc"
