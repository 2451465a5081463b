// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils simulate: the generated stream on a pseudo-terminal, every byte for a reader, and
// simulate and monitor end to end.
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

class TestRylUtilsSimulate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // simulate, with nobody reading: whole telegrams of the stream of the seed, never blocked by
    // the missing reader, the counts adding up; and its link replaces only one it left itself.
    void simulateSendsTheGeneratedStream()
    {
        const QString capture = m_dir.filePath(QStringLiteral("simulated.bin"));
        Tool simulate;
        QVERIFY(simulate.start({QStringLiteral("simulate"), QStringLiteral("--seed"), QStringLiteral("3"),
            QStringLiteral("--rate"), QStringLiteral("5000"), QStringLiteral("--count"), QStringLiteral("400"),
            QStringLiteral("--capture"), capture}));
        QVERIFY(simulate.waitForExit(30000));
        QCOMPARE(simulate.exitCode(), 0);
        QVERIFY(simulate.lines().value(0).startsWith("/dev/pts/"));
        const SimulateCounts counts = simulateCounts(simulate.err);
        QCOMPARE(counts.generated, 400);
        QVERIFY2(counts.skipped > 0, simulate.err.constData()); // the line held 2 KiB, and nobody read it
        QString why;
        QVERIFY2(isSimulatedStream(readFile(capture), 3, counts, &why), qPrintable(why));

        // Refused: a file, a user's own link (which stays), a link to somewhere else in /dev.
        const QString file = m_dir.filePath(QStringLiteral("not-a-link"));
        QFile plain(file);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("keep");
        plain.close();
        const QString own = m_dir.filePath(QStringLiteral("my-adapter"));
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), own));
        for (const auto &[path, message] : {std::pair {file, QByteArray("not a symbolic link")},
                 std::pair {own, QByteArray("a symbolic link to /dev/null exists, which simulate did not make")}}) {
            Tool refused;
            QVERIFY(refused.start({QStringLiteral("simulate"), QStringLiteral("--link"), path}));
            QVERIFY(refused.waitForExit());
            QCOMPARE(refused.exitCode(), 2);
            QVERIFY2(refused.err.contains(message), refused.err.constData());
        }
        QCOMPARE(readFile(file), QByteArray("keep"));
        QCOMPARE(QFileInfo(own).symLinkTarget(), QStringLiteral("/dev/null"));
    }

    void simulateKeepsEveryByteForAReader_data()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("20k/s") << 20000;
        QTest::newRow("200k/s") << 200000;
    }

    // A monitor reads the simulator's line as fast as it can: its capture is one piece of the
    // simulator's, without a hole, and what the simulator's capture holds is whole telegrams of
    // its stream, as its counts say.
    void simulateKeepsEveryByteForAReader()
    {
        QFETCH(int, rate);
        const QString sent = m_dir.filePath(QStringLiteral("fast-sent.bin"));
        const QString received = m_dir.filePath(QStringLiteral("fast-received.bin"));
        Tool simulate;
        QVERIFY(simulate.start({QStringLiteral("simulate"), QStringLiteral("--rate"), QString::number(rate),
            QStringLiteral("--seed"), QStringLiteral("5"), QStringLiteral("--capture"), sent}));
        QVERIFY(simulate.waitForLines(1));
        Tool monitor;
        QVERIFY(monitor.start({QStringLiteral("monitor"), QString::fromLocal8Bit(simulate.lines().at(0)),
            QStringLiteral("--capture"), received}));
        QVERIFY(monitor.waitForErr("reading"));
        QVERIFY(waitUntil([&] { return readFile(received).size() > (512 << 10); }, 60000));
        simulate.signal(SIGTERM);
        QVERIFY(simulate.waitForExit());
        QCOMPARE(simulate.exitCode(), 0);
        QVERIFY(monitor.waitForExit()); // the simulator's line hangs up
        const QByteArray monitored = readFile(received);
        const QByteArray all = readFile(sent);
        QVERIFY(all.size() >= monitored.size());
        // The monitor may start in the middle of a telegram; from there on it has every byte.
        QVERIFY2(all.contains(monitored),
            qPrintable(QStringLiteral("%1 of %2 bytes").arg(monitored.size()).arg(all.size())));
        QString why;
        QVERIFY2(isSimulatedStream(all, 5, simulateCounts(simulate.err), &why), qPrintable(why));
    }

    // simulate --link and monitor on the link: live, decoded traffic. The link replaces one left
    // behind by an earlier simulator, and goes with the simulator.
    void simulateAndMonitorEndToEnd()
    {
        const QString link = m_dir.filePath(QStringLiteral("line"));
        const QString sent = m_dir.filePath(QStringLiteral("sent.bin"));
        const QString received = m_dir.filePath(QStringLiteral("received.bin"));
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/999999"), link)); // as a killed simulator leaves it
        Tool simulate;
        QVERIFY(simulate.start({QStringLiteral("simulate"), QStringLiteral("--link"), link, QStringLiteral("--rate"),
            QStringLiteral("50"), QStringLiteral("--seed"), QStringLiteral("7"), QStringLiteral("--capture"), sent}));
        QVERIFY(simulate.waitForLines(1));
        QCOMPARE(QFileInfo(link).symLinkTarget(), QString::fromLocal8Bit(simulate.lines().at(0)));

        Tool monitor;
        QVERIFY(monitor.start({QStringLiteral("monitor"), link, QStringLiteral("--count"), QStringLiteral("20"),
            QStringLiteral("--capture"), received}));
        QVERIFY(monitor.waitForExit(30000));
        QVERIFY2(monitor.exitCode() == 0 || monitor.exitCode() == 1, monitor.err.constData());
        int telegrams = 0;
        int summaries = 0;
        for (const QByteArray &line : monitor.lines()) {
            telegrams += line.contains("  telegram  ") || line.contains("  error  ");
            summaries += line.startsWith("summary: ");
        }
        QCOMPARE(telegrams, 20);
        QCOMPARE(summaries, 1);
        const QByteArray monitored = readFile(received);
        QVERIFY(!monitored.isEmpty());
        QVERIFY(readFile(sent).contains(monitored)); // what was sent, as it was sent

        simulate.signal(SIGTERM);
        QVERIFY(simulate.waitForExit());
        QCOMPARE(simulate.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestRylUtilsSimulate)
#include "tst_rylutils_simulate.moc"
