// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils monitor on real pseudo-terminals that the test opens itself, and on a TCP connection
// to a server that the test runs: its lines, stops, a lost and a returning device, its load.
#include "live_test_support.h"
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
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace LiveTestSupport;

class TestRylUtilsMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Closing the other end hangs the line up: exit status 3, after the unfinished frame and the summary.
    void monitorReportsALostDevice()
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

    void monitorPrintsEachTelegramWhenItCompletes_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }

    // Telegrams written in random chunks with pauses: each line appears before the test writes more,
    // never before the telegram's last byte, and is scan's line for the same bytes with the time in
    // front. SIGINT reports the unfinished frame and the summary; the capture holds every byte.
    void monitorPrintsEachTelegramWhenItCompletes()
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
            {sfm(0x126, false, QByteArray::fromHex("3344")).chopped(1)
                    + sfm(0x300, false, QByteArray::fromHex("800203")),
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
        const QList<QByteArray> scanned
            = scanLines(capture, json ? QStringList {QStringLiteral("--json")} : QStringList());
        QCOMPARE(shown, scanned);
        QVERIFY(shown.at(expected).contains(json ? "\"incomplete\"" : "frame unfinished"));
    }

    void monitorShowsScansLinesForEveryOption_data()
    {
        QTest::addColumn<QStringList>("options"); // for monitor and scan alike
        QTest::addColumn<QString>("time"); // the monitor's time stamp in front of each text line
        QTest::addColumn<bool>("esc");
        const QString absolute = QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  ");
        const QString seconds = QStringLiteral("^ {4,}\\d+\\.\\d{3}  ");
        QTest::newRow("--id with a mask")
            << QStringList {QStringLiteral("--id"), QStringLiteral("0x120:0x7f0")} << absolute << false;
        QTest::newRow("two --id") << QStringList {QStringLiteral("--id"), QStringLiteral("0x7ff"),
            QStringLiteral("--id"), QStringLiteral("0x124")}
                                  << absolute << false;
        QTest::newRow("--errors-only") << QStringList {QStringLiteral("--errors-only")} << absolute << false;
        QTest::newRow("--stats") << QStringList {QStringLiteral("--stats")} << absolute << false;
        QTest::newRow("--json --stats") << QStringList {QStringLiteral("--json"), QStringLiteral("--stats")}
                                        << QString() << false;
        QTest::newRow("--esc") << QStringList {QStringLiteral("--esc")} << absolute << true;
        QTest::newRow("--max-frame") << QStringList {QStringLiteral("--max-frame"), QStringLiteral("12")} << absolute
                                     << false;
        QTest::newRow("--time delta") << QStringList() << seconds << false;
        QTest::newRow("--time zero") << QStringList() << seconds << false;
        QTest::newRow("--summary") << QStringList {QStringLiteral("--summary")} << absolute << false;
    }

    // Whatever the options, the monitor's lines are scan's for the same bytes, with the time in front.
    void monitorShowsScansLinesForEveryOption()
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

    void monitorStops_data()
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
    void monitorStops()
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

    // --reconnect: the device goes away and comes back under the same name; one stream, one
    // capture, one summary.
    void monitorReconnects()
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
    void monitorWaitsForADeviceAbsentAtTheStart()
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
    void monitorTcp()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        Tool monitor;
        QVERIFY(
            monitor.start({QStringLiteral("monitor"), QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort())}));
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
        QVERIFY2(monitor.lines().value(2).startsWith("summary (incomplete): "
                     + QByteArray::number(first.size() + second.size()) + " bytes, 2 telegrams"),
            monitor.out.constData());
    }

    // monitor --interval 1 on a 9600 8N1 line (960 bytes/s at most) that carries 480 bytes/s:
    // about 50 % in the whole intervals; the summary's figures agree with them.
    void monitorIntervalShowsTheLoad()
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
            QVERIFY2(
                load > expectedLoad - 15 && load < expectedLoad + 15, QJsonDocument(interval).toJson().constData());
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
        QCOMPARE(busiest.at(0)[QStringLiteral("telegrams")].toInteger(),
            summary.value(QStringLiteral("telegrams")).toInteger());
    }

    void monitorIntervalOverTcpHasNoLoad_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("tcp://") << QStringLiteral("tcp");
        QTest::newRow("TCP://") << QStringLiteral("TCP"); // a URL's scheme in any case
    }

    // Over TCP the device server sets the line's speed: the intervals carry their counts, but no
    // load; and the recording describes the line as raw TCP, not by serial settings that do not apply
    // (from which a scan of the recording would work out a load).
    void monitorIntervalOverTcpHasNoLoad()
    {
        QFETCH(QString, scheme);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const QString recording = m_dir.filePath(QStringLiteral("over-%1.pcapng").arg(scheme));
        Tool monitor;
        QVERIFY(monitor.start(
            {QStringLiteral("monitor"), QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort()),
                QStringLiteral("--interval"), QStringLiteral("0.2"), QStringLiteral("--json"),
                QStringLiteral("--summary"), QStringLiteral("--record"), recording}));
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
                QVERIFY2(load.value(QStringLiteral("mean")).isNull()
                        && load.value(QStringLiteral("intervals")).toInteger() >= 2,
                    line.constData());
            }
        }
        QVERIFY(bytes <= telegram.size()); // the last interval may be unfinished

        const PcapngTestSupport::ReadResult recorded = PcapngTestSupport::readRecording(recording);
        QCOMPARE(recorded.interfaces.size(), 1);
        QCOMPARE(recorded.interfaces.at(0).description, QStringLiteral("raw TCP"));
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestRylUtilsMonitor)
#include "tst_rylutils_monitor.moc"
