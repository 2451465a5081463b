// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils replay of recordings and raw captures onto a pseudo-terminal: the bytes, the timing,
// what it refuses, deadlines beyond the clock, and a stop while the line takes nothing.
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

// Runs the tool that tool() names as a child process, gives it one end of a pseudo-terminal as its
// line, and judges it by the bytes at the other end, its exit code and its printed summary. The
// slots with a _data partner run once for each row that the partner adds, and fetch the columns by
// name. The slots share nothing but the directory in m_dir. Rows use the same file names again, so
// each run writes its input files before it starts the tool.
class TestRylUtilsReplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before the other slots, and a failure here skips them, so a tool that was
    // not built shows up as one clear failure instead of a timeout in each test.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFileInfo::exists(tool()));
    }

    // The recorded timing, measured loosely at the far end: packets 40 ms apart, then a 2 s pause,
    // arrive spread over about their recorded span (a late first packet shortens it), and --max-gap
    // and --speed shorten it.
    void replayTiming()
    {
        QList<PcapngPacket> packets;
        for (int i = 0; i < 6; ++i) {
            PcapngPacket packet;
            packet.direction = PcapngPacket::Inbound;
            packet.timeKnown = true;
            // The stamps lie 0, 40, 80, 120, 160 and 2200 ms after START_NS: the last is 5 * 40 +
            // 2000. That makes four gaps of 40 ms and one of 2040 ms.
            packet.time = START_NS + i * 40000000LL + (i == 5 ? 2000000000LL : 0); // then a 2 s pause
            packet.data = sfm(quint32(i), false, "t");
            packets.append(packet);
        }
        const QString file = path("timed.pcapng");
        QVERIFY(writeRecording(file, packets));
        const qsizetype size = joined(packets, PcapngPacket::Inbound).size();
        // Returns the milliseconds between the first and the last arrival, or -1 when the tool
        // does not start, the bytes differ or the exit code is not 0. Every caller checks a lower
        // bound above 0, so -1 fails there. QVERIFY cannot do this job here, because it returns
        // without a value.
        const auto spanMs = [&](const QStringList &options) -> qint64 {
            PtyPair pty;
            QProcess replay;
            replay.start(tool(), QStringList {QStringLiteral("replay"), file, pty.path} + options);
            if (!replay.waitForStarted(TIMEOUT_MS))
                return -1;
            QList<qint64> arrivals;
            const QByteArray got = pty.read(size, TIMEOUT_MS, &arrivals);
            replay.waitForFinished(TIMEOUT_MS);
            // This check comes before the arrivals are used, as constFirst and constLast need a
            // list that is not empty.
            if (got != joined(packets, PcapngPacket::Inbound) || replay.exitCode() != 0)
                return -1;
            return (arrivals.constLast() - arrivals.constFirst()) / 1000000;
        };
        const qint64 full = spanMs({});
        // The recorded span is 2200 ms. The lower bound allows the first packet to come up to 200
        // ms late, the upper one gives a busy machine 3 s more.
        QVERIFY2(full >= 2000 && full < 2200 + 3000, QByteArray::number(full).constData());
        // A cap of 0.04 s leaves the 40 ms gaps alone and cuts the one of 2040 ms to 40 ms, so 5 *
        // 40 = 200 ms remain.
        const qint64 shortened = spanMs({QStringLiteral("--max-gap"), QStringLiteral("0.04")});
        QVERIFY2(shortened >= 150 && shortened < 2000, QByteArray::number(shortened).constData());
        // Capping before scaling gives 200 / 4 = 50 ms, scaling before capping 4 * 10 + 40 = 80
        // ms. The bounds hold for both.
        const qint64 fast = spanMs(
            {QStringLiteral("--max-gap"), QStringLiteral("0.04"), QStringLiteral("--speed"), QStringLiteral("4")});
        QVERIFY2(fast >= 30 && fast < shortened, QByteArray::number(fast).constData());
    }

    void replayReproducesTheBytes_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<PcapngPacket::Direction>("direction");
        // How often the chosen bytes must arrive in a row; it has to agree with --loop in the
        // options.
        QTest::addColumn<int>("rounds");
        QTest::addColumn<int>("count"); // packets; 0: all
        QTest::newRow("in") << QStringList {QStringLiteral("--direction"), QStringLiteral("in")}
                            << PcapngPacket::Inbound << 1 << 0;
        QTest::newRow("out, twice as fast") << QStringList {QStringLiteral("--direction"), QStringLiteral("out"),
            QStringLiteral("--speed"), QStringLiteral("2")}
                                            << PcapngPacket::Outbound << 1 << 0;
        QTest::newRow("ignore-timing, loop 3") << QStringList {QStringLiteral("--direction"), QStringLiteral("in"),
            QStringLiteral("--ignore-timing"), QStringLiteral("--loop"), QStringLiteral("3")}
                                               << PcapngPacket::Inbound << 3 << 0;
        QTest::newRow("count 4, max-gap") << QStringList {QStringLiteral("--direction"), QStringLiteral("in"),
            QStringLiteral("--count"), QStringLiteral("4"), QStringLiteral("--max-gap"), QStringLiteral("0.001")}
                                          << PcapngPacket::Inbound << 1 << 4;
        // The leading "raw" is a mark for the test, which removes it before it starts the tool. No
        // --direction is given, because replay refuses one for a raw capture; the file holds the
        // bytes of one direction only.
        QTest::newRow("raw capture at a rate")
            << QStringList {QStringLiteral("raw"), QStringLiteral("--rate"), QStringLiteral("500")}
            << PcapngPacket::Inbound << 1 << 0;
    }

    // replay onto a pseudo-terminal writes exactly the chosen packets' bytes, and --record holds what
    // it sent, outbound.
    void replayReproducesTheBytes()
    {
        QFETCH(QStringList, options);
        QFETCH(const PcapngPacket::Direction, direction);
        QFETCH(const int, rounds);
        QFETCH(const int, count);
        const QList<PcapngPacket> packets = sfmRecording();
        QString file = path("replay.pcapng");
        QVERIFY(writeRecording(file, packets));
        if (options.first() == QLatin1String("raw")) {
            options.removeFirst();
            file = path("replay.bin");
            QVERIFY(writeFile(file, joined(packets, direction)));
        }
        QByteArray expected;
        int taken = 0;
        for (const PcapngPacket &packet : packets) {
            // The order of the conditions matters: taken counts only packets of the chosen
            // direction. With count 4 it lets through those that see 0, 1, 2 and 3, and the fifth
            // sees 4 and is left out.
            if (packet.direction == direction && (count == 0 || taken++ < count))
                expected += packet.data;
        }
        expected = expected.repeated(rounds);

        PtyPair pty;
        QVERIFY(!pty.path.isEmpty());
        const QString sent = path("sent.pcapng");
        QProcess replay;
        replay.start(tool(),
            QStringList {
                QStringLiteral("replay"), file, pty.path, QStringLiteral("--json"), QStringLiteral("--record"), sent}
                + options);
        QVERIFY(replay.waitForStarted(TIMEOUT_MS));
        // The bytes are read while the tool still runs. A pseudo-terminal holds a limited amount,
        // so waiting for the exit first could leave the tool blocked in a write.
        QCOMPARE(pty.read(expected.size(), TIMEOUT_MS), expected);
        QVERIFY(replay.waitForFinished(TIMEOUT_MS));
        QVERIFY2(replay.exitCode() == 0, replay.readAllStandardError().constData());
        const QJsonObject summary = QJsonDocument::fromJson(replay.readAllStandardOutput()).object();
        // Bytes, like packets below, are totals over all rounds: with --loop 3 the summary must
        // give three times the size of one round.
        QCOMPARE(summary.value(QLatin1String("bytes")).toInteger(), expected.size());
        QCOMPARE(summary.value(QLatin1String("loops")).toInteger(), rounds);
        // The lateness figure must be there exactly when packets have due times, which includes a
        // raw capture sent at a rate.
        QCOMPARE(
            summary.contains(QLatin1String("latenessP99Ns")), !options.contains(QStringLiteral("--ignore-timing")));
        const QList<PcapngPacket> recorded = readRecording(sent).packets;
        QCOMPARE(joined(recorded, PcapngPacket::Outbound), expected);
        QCOMPARE(summary.value(QLatin1String("packets")).toInteger(), recorded.size());
    }

    void replayRefuses_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("both directions") << QStringLiteral("sfm.pcapng") << QStringList()
                                         << QByteArray("holds both directions; choose one with --direction");
        QTest::newRow("raw without a rate")
            << QStringLiteral("raw.bin") << QStringList() << QByteArray("raw capture, without times; give --rate");
        QTest::newRow("unknown times") << QStringLiteral("untimed.pcapng") << QStringList()
                                       << QByteArray("time is unknown; give --rate");
        QTest::newRow("direction of a raw capture")
            << QStringLiteral("raw.bin") << QStringList {QStringLiteral("--direction"), QStringLiteral("in")}
            << QByteArray("raw capture, which has no directions");
        // This recording also holds both directions and none is chosen, so the row passes only if
        // the bad factor is reported in spite of that.
        QTest::newRow("speed 0") << QStringLiteral("sfm.pcapng")
                                 << QStringList {QStringLiteral("--speed"), QStringLiteral("0")}
                                 << QByteArray("--speed 0 is not a factor above 0");
        QTest::newRow("damaged recording")
            << QStringLiteral("damaged.pcapng") << QStringList() << QByteArray("cannot read the recording");
        // Read again for each round: a pipe cannot be.
        QTest::newRow("a pipe") << QStringLiteral("/dev/stdin") << QStringList() << QByteArray("it is no regular file");
    }

    // What replay refuses, before it touches the line.
    void replayRefuses()
    {
        QFETCH(const QString, source);
        QFETCH(const QStringList, options);
        QFETCH(const QByteArray, message);
        QVERIFY(writeRecording(path("sfm.pcapng"), sfmRecording()));
        QVERIFY(writeRecording(path("untimed.pcapng"),
            packetsOf({Stream {PcapngPacket::Inbound, sfm(1, false, {})}}, PcapngPacket::Sfm, false)));
        QVERIFY(writeFile(path("raw.bin"), sfm(1, false, {})));
        // Needs sfm.pcapng from above. A pcapng block is at least 12 bytes long, so taking 7 off
        // the end leaves the last block incomplete.
        QVERIFY(writeFile(path("damaged.pcapng"), ToolTestSupport::readFile(path("sfm.pcapng")).chopped(7)));
        PtyPair pty;
        // A source with a leading slash, such as /dev/stdin, is passed on as it is; the others
        // name files in the test's directory.
        const QString file = source.startsWith(QLatin1Char('/')) ? source : path(source.toLatin1().constData());
        const Run result = run(tool(), QStringList {QStringLiteral("replay"), file, pty.path} + options);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), result.err.constData());
    }

    void replayOfAnUnreachableDeadlineWaits_data()
    {
        QTest::addColumn<QByteArray>("recording");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("first"); // the packet sent at once
        QByteArray fourSecondsApart;
        {
            QList<PcapngPacket> packets = telegramsApart(4);
            for (int i = 0; i < packets.size(); ++i)
                packets[i].time = START_NS + i * 1000000000LL;
            QBuffer buffer(&fourSecondsApart);
            buffer.open(QIODevice::WriteOnly);
            RylUtils::PcapngWriter writer(&buffer, QStringLiteral("tst_rylutils_record"));
            QVERIFY(writer.addInterface({QStringLiteral("/dev/ttyUSB0"), QString(), 252}) == 0);
            for (const PcapngPacket &packet : std::as_const(packets))
                QVERIFY(writer.writePacket(packet));
        }
        // The distance between the two stamps is 2^64 - 1 ns, about 584 years, twice what a qint64
        // can hold, so a plain signed subtraction would overflow.
        QTest::newRow("stamps at the ends of the clock") << shiftedRecording(
            {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}, sfm(0x12, false, "ab"))
                                                         << QStringList() << sfm(0x12, false, "ab");
        // One second divided by 1e-10 is 1e10 s, or 1e19 ns, which is above the qint64 maximum of
        // about 9.2e18.
        QTest::newRow("--speed 1e-10") << fourSecondsApart
                                       << QStringList {QStringLiteral("--speed"), QStringLiteral("1e-10")}
                                       << sfm(0, false, "t");
        // Here one second becomes 1e309 ns, which is beyond even a double and turns into infinity.
        // The endless loop must not change the outcome: the stop comes in the first round.
        QTest::newRow("--speed 1e-300 --loop inf") << fourSecondsApart
                                                   << QStringList {QStringLiteral("--speed"), QStringLiteral("1e-300"),
                                                          QStringLiteral("--loop"), QStringLiteral("inf")}
                                                   << sfm(0, false, "t");
    }

    // The first packet goes at once; the next is due beyond the end of the clock, so the replay waits
    // for it until stopped, instead of sending everything at once.
    void replayOfAnUnreachableDeadlineWaits()
    {
        QFETCH(const QByteArray, recording);
        QFETCH(const QStringList, options);
        QFETCH(const QByteArray, first);
        const QString file = path("unreachable.pcapng");
        QVERIFY(writeFile(file, recording));
        PtyPair pty;
        ToolProcess replay;
        QVERIFY(replay.start(QStringList {QStringLiteral("replay"), file, pty.path} + options));
        // The signal may go out only after the first packet has arrived; an earlier one could end
        // the replay with nothing sent, and the summary below expects one packet.
        QCOMPARE(pty.read(first.size(), TIMEOUT_MS), first);
        replay.signal(SIGINT);
        QVERIFY(replay.waitForExit());
        QVERIFY2(replay.exitCode() == 0, replay.err.constData());
        // Exactly one packet in the summary shows that the second was still waiting. The time
        // taken varies, so the text is compared only before and after it.
        QVERIFY2(replay.out.startsWith("replay: 1 packet, " + QByteArray::number(first.size()) + " bytes in "),
            replay.out.constData());
        QVERIFY2(replay.out.contains(" s (1 loop)\n"), replay.out.constData());
    }

    // A line whose far end reads nothing: replay's writes wait for room that never comes, and SIGINT
    // still ends it, with the summary of what the line took.
    void replayStopsOnASignalWhileTheLineTakesNothing()
    {
        // All the data goes into a single packet, so that the stop falls in the middle of it.
        QList<PcapngPacket> packets = telegramsApart(1);
        packets[0].data = QByteArray();
        for (int i = 0; i < 4000; ++i)
            packets[0].data += sfm(quint32(i % 0x7fff), false, allBytes(255).sliced(1)); // about 2 MB
        const QString file = path("flood.pcapng");
        QVERIFY(writeRecording(file, packets));
        PtyPair pty;
        ToolProcess replay;
        QVERIFY(replay.start(
            {QStringLiteral("replay"), file, pty.path, QStringLiteral("--ignore-timing"), QStringLiteral("--json")}));
        // FIONREAD counts what the master could read without taking it, so the line stays full. If
        // the call fails, the count stays 0, which the wait below does not accept.
        const auto pending = [&pty] {
            int bytes = 0;
            ::ioctl(pty.master(), FIONREAD, &bytes);
            return bytes;
        };
        // Full: what the far end could read has not grown for 100 ms.
        int last = -1;
        QElapsedTimer unchanged;
        unchanged.start();
        // Starting from -1, the first count is always a change and restarts the timer. The check
        // for more than 0 keeps the time before the first write, when the count rests at 0, from
        // passing for a full line.
        QVERIFY(ToolTestSupport::waitUntil([&] {
            const int now = pending();
            if (now != last) {
                last = now;
                unchanged.restart();
            }
            return now > 0 && unchanged.elapsed() >= 100;
        }));
        replay.signal(SIGINT);
        QVERIFY(replay.waitForExit());
        QVERIFY2(replay.exitCode() == 0, replay.err.constData());
        const QJsonObject summary = QJsonDocument::fromJson(replay.out).object();
        // A packet that was sent in part is not counted, while the bytes of it that the line took
        // are.
        QCOMPARE(summary.value(QLatin1String("packets")).toInteger(), 0);
        const qint64 bytes = summary.value(QLatin1String("bytes")).toInteger();
        QVERIFY2(bytes > 0 && bytes < packets[0].data.size(), replay.out.constData());
    }

private:
    // Removed with its contents when the test object is destroyed.
    QTemporaryDir m_dir;
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
};

QTEST_GUILESS_MAIN(TestRylUtilsReplay)
#include "tst_rylutils_replay.moc"
