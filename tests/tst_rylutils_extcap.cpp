// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// rylutils-extcap as Wireshark runs it: the real tshark, with HOME a temporary folder that holds the
// extcap in Wireshark's personal extcap folder and the dissector in its personal plugin folder, on
// pseudo-terminals fed by rylutils simulate or by the test.
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <RylUtilsSerial/serial_line.h>
#include <RylUtilsSerial/serial_port_info.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <sys/stat.h>

using namespace ToolTestSupport;

namespace {

// One packet as tshark's fields or scan's JSON tell it: "in telegram 0x123 7", "out discarded - 9".
using Rows = QList<QByteArray>;

const QStringList FIELDS {QStringLiteral("frame.interface_id"), QStringLiteral("rylutils.direction"),
    QStringLiteral("rylutils.kind"), QStringLiteral("rylutils.identifier"), QStringLiteral("rylutils.size")};

// The rows of tshark's "-T fields" output with FIELDS: "IF DIR KIND ID SIZE" (ID "-" but for telegrams).
Rows fieldRows(const QByteArray &output)
{
    Rows rows;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() != FIELDS.size())
            continue;
        const QByteArray id = f[2] == "telegram" ? QByteArray::number(f[3].toUInt(nullptr, 16)) : QByteArray("-");
        rows.append(f[0] + ' ' + f[1] + ' ' + f[2] + ' ' + id + ' ' + f[4]);
    }
    return rows;
}

// The rows of scan --json of a recording, on interface @p interfaceId and in @p direction.
Rows scanRows(const QString &recording, const QByteArray &interfaceId, const QByteArray &direction)
{
    const Run scan = run(tool(), {QStringLiteral("scan"), QStringLiteral("--json"), recording});
    Rows rows;
    for (const QByteArray &line : scan.out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString type = object.value(QStringLiteral("type")).toString();
        if (type != QLatin1String("telegram") && type != QLatin1String("error") && type != QLatin1String("discarded"))
            continue;
        const QByteArray id = type == QLatin1String("telegram")
            ? QByteArray::number(object.value(QStringLiteral("id")).toInteger())
            : QByteArray("-");
        rows.append(interfaceId + ' ' + direction + ' ' + type.toUtf8() + ' ' + id + ' '
            + QByteArray::number(object.value(QStringLiteral("size")).toInteger()));
    }
    return rows;
}

// Whether @p part, but for its first and last row (cut by the capture's start and end), is a
// run of @p whole's rows, with at least @p minimum rows.
bool isRunOf(const Rows &part, const Rows &whole, qsizetype minimum)
{
    if (part.size() < minimum + 2)
        return false;
    const Rows middle = part.mid(1, part.size() - 2);
    for (qsizetype i = 0; i + middle.size() <= whole.size(); ++i) {
        if (whole.mid(i, middle.size()) == middle)
            return true;
    }
    return false;
}

// Whether the lock file @p lock names a running process called @p program: a lock file left by a
// process that ended, or another machine user's, is not the one a test waits for.
bool lockHeldBy(const QString &lock, const QByteArray &program)
{
    const qint64 pid = readFile(lock).split('\n').value(0).trimmed().toLongLong(); // the first line
    return pid > 0 && readFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed() == program;
}

QString describe(const Rows &rows)
{
    return QString::fromUtf8(rows.mid(0, 40).join('\n'));
}

} // namespace

class TestRylUtilsExtcap : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_work;
    QString m_tshark;

    // Starts tshark with the test's HOME.
    void startTshark(QProcess &process, const QStringList &arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        process.setProcessEnvironment(environment);
        process.start(m_tshark, arguments);
    }

    // tshark with the test's HOME, to its end.
    Run tshark(const QStringList &arguments, int timeoutMs = 60000) const
    {
        QProcess process;
        startTshark(process, arguments);
        if (!process.waitForStarted())
            return {};
        const bool finished = process.waitForFinished(timeoutMs);
        Run result;
        result.exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        if (!finished)
            process.kill();
        return result;
    }

    // "-o extcap.IF.NAME:VALUE", as tshark names an extcap's option.
    static QStringList option(const QString &interface, const QString &name, const QString &value)
    {
        QString key = interface;
        key.replace(QLatin1Char('-'), QLatin1Char('_'));
        QString setting = name;
        setting.remove(QLatin1Char('-'));
        return {QStringLiteral("-o"), QStringLiteral("extcap.%1.%2:%3").arg(key, setting, value)};
    }

    static QStringList fieldArguments()
    {
        QStringList arguments {QStringLiteral("-T"), QStringLiteral("fields")};
        for (const QString &field : FIELDS)
            arguments << QStringLiteral("-e") << field;
        return arguments;
    }

    // A simulator on a pseudo-terminal linked at @p link, recording what it sends to @p recording.
    static bool startSimulator(ToolProcess &simulator, const QString &link, const QString &recording, int seed)
    {
        return simulator.start({QStringLiteral("simulate"), QStringLiteral("--link"), link, QStringLiteral("--rate"),
                   QStringLiteral("50"), QStringLiteral("--seed"), QString::number(seed), QStringLiteral("--record"),
                   recording})
            && waitUntil([&] { return QFileInfo(link).isSymLink() && QFileInfo::exists(link); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        if (m_tshark.isEmpty())
            QSKIP("tshark is not installed (Debian: tshark)");
        QVERIFY(m_home.isValid() && m_work.isValid());
        // Wireshark 4.0's personal folders (tshark -G folders): extcaps and Lua plugins.
        const QString extcaps = m_home.filePath(QStringLiteral(".config/wireshark/extcap"));
        const QString plugins = m_home.filePath(QStringLiteral(".local/lib/wireshark/plugins"));
        QVERIFY(QDir().mkpath(extcaps) && QDir().mkpath(plugins));
        QVERIFY(QFile::link(QStringLiteral(RYLUTILS_EXTCAP), extcaps + QStringLiteral("/rylutils-extcap")));
        QVERIFY(QFile::link(QStringLiteral(RYLUTILS_DISSECTOR), plugins + QStringLiteral("/rylutils.lua")));
    }

    // tshark -D lists every interface, a serial port by its stable link; -L gives link type 252.
    void listsInterfaces()
    {
        const Run list = tshark({QStringLiteral("-D")});
        QCOMPARE(list.exitCode, 0);
        QStringList expected {QStringLiteral("rylutils-serial"), QStringLiteral("rylutils-tcp"), QStringLiteral("rylutils-tap")};
        for (const RylUtils::SerialPortInfo &port : RylUtils::SerialPortInfo::availablePorts())
            expected.append(port.byIdLink().isEmpty() ? port.systemLocation() : port.byIdLink());
        for (const QString &name : std::as_const(expected))
            QVERIFY2(list.out.contains(". " + name.toUtf8() + " ("), qPrintable(name + QLatin1Char('\n') + QString::fromUtf8(list.out)));

        for (const QString &name : {QStringLiteral("rylutils-serial"), QStringLiteral("rylutils-tap")}) {
            const Run types = tshark({QStringLiteral("-i"), name, QStringLiteral("-L")});
            QCOMPARE(types.exitCode, 0);
            QVERIFY2(types.out.contains("WIRESHARK_UPPER_PDU"), types.out.constData());
            QVERIFY2(!types.err.contains("invalid"), types.err.constData()); // every option's type is known
        }
    }

    // A capture of a simulated line, its device given with -o, agrees packet by packet with scan of
    // what the simulator recorded; the dissector runs without -X, from the plugin folder.
    void captureAgreesWithSimulator()
    {
        const QString link = m_work.filePath(QStringLiteral("line"));
        const QString recording = m_work.filePath(QStringLiteral("sent.pcapng"));
        ToolProcess simulator;
        QVERIFY(startSimulator(simulator, link, recording, 3));
        const Run capture = tshark(QStringList {QStringLiteral("-i"), QStringLiteral("rylutils-serial")}
            + option(QStringLiteral("rylutils-serial"), QStringLiteral("device"), link)
            + QStringList {QStringLiteral("-a"), QStringLiteral("duration:3")} + fieldArguments());
        simulator.signal(SIGINT);
        QVERIFY(simulator.waitForExit());
        QVERIFY2(capture.exitCode == 0, capture.err.constData());
        const Rows captured = fieldRows(capture.out);
        const Rows sent = scanRows(recording, "0", "in"); // what the simulator sent, the extcap received
        QVERIFY2(isRunOf(captured, sent, 50), qPrintable(describe(captured)));
    }

    // A tap between a pseudo-terminal made for the host and the simulated device: what the host
    // sends is outbound on interface 0, what the device sends inbound on interface 1.
    void tapHasBothDirections()
    {
        const QString deviceLink = m_work.filePath(QStringLiteral("device"));
        const QString hostLink = m_work.filePath(QStringLiteral("host"));
        const QString recording = m_work.filePath(QStringLiteral("device.pcapng"));
        ToolProcess simulator;
        QVERIFY(startSimulator(simulator, deviceLink, recording, 4));
        QProcess capture;
        const QString tap = QStringLiteral("rylutils-tap");
        startTshark(capture, QStringList {QStringLiteral("-i"), tap} + option(tap, QStringLiteral("second-device"), deviceLink)
            + option(tap, QStringLiteral("pty"), hostLink) + QStringList {QStringLiteral("-a"), QStringLiteral("duration:3")}
            + fieldArguments());
        QVERIFY(waitUntil([&] { return QFileInfo::exists(hostLink); }));
        const int host = ::open(QFile::encodeName(hostLink).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(host >= 0);
        QByteArray sent;
        Rows sentRows;
        for (unsigned int id = 0x101; id <= 0x105; ++id) {
            const QByteArray telegram = PcapngTestSupport::sfm(id, false, QByteArray(int(id - 0x100), 'x'));
            sent += telegram;
            sentRows.append("0 out telegram " + QByteArray::number(id) + ' ' + QByteArray::number(telegram.size()));
        }
        QCOMPARE(::write(host, sent.constData(), size_t(sent.size())), ssize_t(sent.size()));
        // The host reads what the device sends, so that the tap never holds the device back.
        QVERIFY(waitUntil(
            [&] {
                char buffer[4096];
                while (::read(host, buffer, sizeof buffer) > 0) {
                }
                return capture.state() == QProcess::NotRunning;
            },
            30000));
        ::close(host);
        simulator.signal(SIGINT);
        QVERIFY(simulator.waitForExit());
        QVERIFY2(capture.exitCode() == 0, capture.readAllStandardError().constData());

        Rows outbound;
        Rows inbound;
        for (const QByteArray &row : fieldRows(capture.readAllStandardOutput()))
            (row.startsWith("0 out ") ? outbound : inbound).append(row);
        QCOMPARE(outbound, sentRows);
        QVERIFY2(isRunOf(inbound, scanRows(recording, "1", "in"), 50), qPrintable(describe(inbound)));
    }

    // A serial device server that sends a telegram every 50 ms: the capture holds a run of them,
    // on an interface named by the server's address.
    void tcpLine()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        Rows sentRows;
        QPointer<QTcpSocket> peer;
        QTimer device;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            peer = server.nextPendingConnection();
            device.start(50);
        });
        QObject::connect(&device, &QTimer::timeout, &server, [&] {
            const auto id = static_cast<unsigned int>(0x200 + sentRows.size());
            const QByteArray telegram = PcapngTestSupport::sfm(id, false, "tcp");
            if (peer)
                peer->write(telegram);
            sentRows.append("0 in telegram " + QByteArray::number(id) + ' ' + QByteArray::number(telegram.size()));
        });
        const QString tcp = QStringLiteral("rylutils-tcp");
        QProcess capture;
        startTshark(capture, QStringList {QStringLiteral("-i"), tcp}
            + option(tcp, QStringLiteral("host"), QStringLiteral("127.0.0.1"))
            + option(tcp, QStringLiteral("port"), QString::number(server.serverPort()))
            + QStringList {QStringLiteral("-a"), QStringLiteral("duration:2")} + fieldArguments()
            + QStringList {QStringLiteral("-e"), QStringLiteral("frame.interface_name")});
        QVERIFY(waitUntil([&] { return capture.state() == QProcess::NotRunning; }, 30000));
        QVERIFY2(capture.exitCode() == 0, capture.readAllStandardError().constData());
        Rows rows;
        const QByteArray name = QByteArray("\ttcp://127.0.0.1:") + QByteArray::number(server.serverPort());
        const QByteArray output = capture.readAllStandardOutput();
        for (const QByteArray &line : output.split('\n')) {
            if (!line.isEmpty()) {
                QVERIFY2(line.endsWith(name), line.constData());
                rows += fieldRows(line.chopped(name.size()));
            }
        }
        QVERIFY2(rows.size() >= 5, qPrintable(describe(rows)));
        QVERIFY2(sentRows.indexOf(rows.constFirst()) >= 0
                && sentRows.mid(sentRows.indexOf(rows.constFirst()), rows.size()) == rows,
            qPrintable(describe(rows)));
    }

    // Options of the interface, and the capture filter, change what is captured.
    void optionsApply_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("rule"); // what every row must be
        const QString serial = QStringLiteral("rylutils-serial");
        QTest::newRow("max-frame") << option(serial, QStringLiteral("max-frame"), QStringLiteral("9"))
                                   << QByteArray("short or discarded");
        QTest::newRow("filter of identifiers")
            << QStringList {QStringLiteral("-f"), QStringLiteral("id 0-0x3fff")} << QByteArray("low identifier");
        QTest::newRow("filter of errors") << QStringList {QStringLiteral("-f"), QStringLiteral("errors")}
                                          << QByteArray("no telegram");
    }

    void optionsApply()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, rule);
        const QString link = m_work.filePath(QStringLiteral("options"));
        ToolProcess simulator;
        QVERIFY(startSimulator(simulator, link, m_work.filePath(QStringLiteral("options.pcapng")), 5));
        const Run capture = tshark(QStringList {QStringLiteral("-i"), QStringLiteral("rylutils-serial")}
            + option(QStringLiteral("rylutils-serial"), QStringLiteral("device"), link) + arguments
            + QStringList {QStringLiteral("-a"), QStringLiteral("duration:2")} + fieldArguments());
        simulator.signal(SIGINT);
        QVERIFY(simulator.waitForExit());
        QVERIFY2(capture.exitCode == 0, capture.err.constData());
        const Rows rows = fieldRows(capture.out);
        QVERIFY2(rows.size() >= 10, qPrintable(describe(rows)));
        for (const QByteArray &row : rows) {
            const QList<QByteArray> f = row.split(' ');
            bool ok = false;
            if (rule == "short or discarded")
                ok = f[2] == "discarded" || f[4].toInt() <= 9;
            else if (rule == "low identifier") // a rejected one too, by the identifier its header names
                ok = f[2] == "error" || (f[2] == "telegram" && f[3].toUInt() <= 0x3fff);
            else
                ok = f[2] != "telegram";
            QVERIFY2(ok, row.constData());
        }
    }

    // A capture that cannot start ends tshark at once with the extcap's one line.
    void failureEndsTshark_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QByteArray>("message");
        const QString serial = QStringLiteral("rylutils-serial");
        QTest::newRow("missing device") << option(serial, QStringLiteral("device"), QStringLiteral("/dev/rylutils-none"))
                                        << false << QByteArray("cannot open /dev/rylutils-none: no such device");
        QTest::newRow("busy device") << QStringList() << true << QByteArray("busy");
        QTest::newRow("wrong settings") << option(serial, QStringLiteral("settings"), QStringLiteral("fast")) << false
                                        << QByteArray("--settings: ");
        QTest::newRow("wrong filter") << QStringList {QStringLiteral("-f"), QStringLiteral("id 0x200-0x100")} << false
                                      << QByteArray("the range 0x200-0x100 is empty");
        QTest::newRow("no device") << option(serial, QStringLiteral("device"), QString()) << false
                                   << QByteArray("no --device");
    }

    void failureEndsTshark()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, busy);
        QFETCH(QByteArray, message);
        PtyPair pty;
        QVERIFY(pty.isOpen());
        ToolProcess holder;
        if (busy) {
            QVERIFY(holder.start({QStringLiteral("monitor"), pty.path}));
            QVERIFY(waitUntil([&] { return lockHeldBy(lockFileOf(pty.path), "rylutils"); }));
        }
        QStringList all {QStringLiteral("-i"), QStringLiteral("rylutils-serial")};
        if (!arguments.join(QLatin1Char(' ')).contains(QLatin1String(".device:")))
            all += option(QStringLiteral("rylutils-serial"), QStringLiteral("device"), pty.path);
        // A capture that would last a minute: it must end at once.
        const Run capture = tshark(all + arguments + QStringList {QStringLiteral("-a"), QStringLiteral("duration:60")},
            TIMEOUT_MS);
        QVERIFY2(capture.exitCode > 0, capture.err.constData());
        QVERIFY2(capture.err.contains("rylutils: ") && capture.err.contains(message), capture.err.constData());
    }

    // Stopped by tshark (the end of -a duration) on a silent line: the line's lock is gone within
    // a second of tshark's end, and the file holds a valid capture.
    void stopReleasesLine()
    {
        PtyPair pty;
        QVERIFY(pty.isOpen());
        const QString file = m_work.filePath(QStringLiteral("silent.pcapng"));
        QProcess capture;
        startTshark(capture, QStringList {QStringLiteral("-i"), QStringLiteral("rylutils-serial")}
            + option(QStringLiteral("rylutils-serial"), QStringLiteral("device"), pty.path)
            + QStringList {QStringLiteral("-a"), QStringLiteral("duration:2"), QStringLiteral("-w"), file});
        const QString lock = lockFileOf(pty.path);
        QVERIFY(waitUntil([&] { return lockHeldBy(lock, "rylutils-extcap"); }));
        QVERIFY(capture.waitForFinished(30000));
        QCOMPARE(capture.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(lock), 1000);
        const PcapngTestSupport::ReadResult read = PcapngTestSupport::readRecording(file);
        QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
        QCOMPARE(read.interfaces.size(), 1);
        QCOMPARE(read.interfaces[0].name, pty.path);
    }

    // Run as Wireshark runs it, on a fifo the test reads: SIGTERM, or the reader going away, ends
    // the capture within a second, with the line let go of; what was read is valid pcapng that
    // holds what the line brought, a lost line and its return as packet comments.
    void stopsWhenTold_data()
    {
        QTest::addColumn<bool>("byReader");
        QTest::newRow("SIGTERM") << false;
        QTest::newRow("reader gone") << true;
    }

    void stopsWhenTold()
    {
        QFETCH(bool, byReader);
        PtyPair pty;
        QVERIFY(pty.isOpen());
        const QString fifo = m_work.filePath(QStringLiteral("fifo"));
        QFile::remove(fifo);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        ToolProcess extcap;
        QVERIFY(extcap.start({QStringLiteral("--capture"), QStringLiteral("--extcap-interface"),
                                 QStringLiteral("rylutils-serial"), QStringLiteral("--device"), pty.path,
                                 QStringLiteral("--fifo"), fifo, QStringLiteral("--extcap-version=4.0"),
                                 QStringLiteral("--an-option-of-a-newer-wireshark"), QStringLiteral("value")},
            QStringLiteral(RYLUTILS_EXTCAP)));
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const QString lock = lockFileOf(pty.path);
        QByteArray stream;
        const auto readFifo = [&] {
            char buffer[65536];
            pollfd poller {fd, POLLIN, 0};
            while (::poll(&poller, 1, 0) > 0 && (poller.revents & POLLIN)) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                stream.append(buffer, n);
            }
        };
        // The line is open once the header is out: what the test writes now is not stale input.
        QVERIFY(waitUntil([&] {
            readFifo();
            return PcapngTestSupport::read(stream).interfaces.size() == 1;
        }));
        QVERIFY(lockHeldBy(lock, "rylutils-extcap"));
        const QByteArray telegrams = PcapngTestSupport::sfm(0x321, false, "abc") + PcapngTestSupport::sfm(0x322, true, {});
        QVERIFY(pty.write(telegrams));
        QVERIFY(waitUntil([&] {
            readFifo();
            return PcapngTestSupport::read(stream).packets.size() == 2;
        }));
        QElapsedTimer stopping;
        stopping.start();
        if (byReader)
            ::close(fd);
        else
            extcap.signal(SIGTERM);
        QVERIFY(extcap.waitForExit());
        QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
        QVERIFY(!QFileInfo::exists(lock));
        QCOMPARE(extcap.exitCode(), 0);
        if (byReader)
            return;
        readFifo();
        ::close(fd);
        const PcapngTestSupport::ReadResult read = PcapngTestSupport::read(stream);
        QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
        QCOMPARE(read.packets.size(), 2);
        QCOMPARE(read.packets[0].data + read.packets[1].data, telegrams);
        QCOMPARE(read.packets[0].direction, RylUtils::PcapngPacket::Inbound);
    }

    // A simulator that ends and comes back: the loss and the return are packet comments.
    void lossAndReturnAreComments()
    {
        const QString link = m_work.filePath(QStringLiteral("comeback"));
        const QString serial = QStringLiteral("rylutils-serial");
        std::optional<ToolProcess> simulator(std::in_place);
        QVERIFY(startSimulator(*simulator, link, m_work.filePath(QStringLiteral("first.pcapng")), 6));
        QProcess capture;
        startTshark(capture, QStringList {QStringLiteral("-i"), serial} + option(serial, QStringLiteral("device"), link)
            + option(serial, QStringLiteral("reconnect"), QStringLiteral("100"))
            + QStringList {QStringLiteral("-a"), QStringLiteral("duration:3"), QStringLiteral("-l"), QStringLiteral("-T"),
                QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("frame.comment"), QStringLiteral("-e"),
                QStringLiteral("rylutils.kind")});
        // The line is open once the first packet is out (-l: each packet flushed as it comes).
        QByteArray out;
        QVERIFY(waitUntil([&] {
            out += capture.readAllStandardOutput();
            return out.contains('\n');
        }));
        simulator->signal(SIGINT);
        QVERIFY(simulator->waitForExit());
        simulator.emplace();
        QVERIFY(startSimulator(*simulator, link, m_work.filePath(QStringLiteral("second.pcapng")), 7));
        QVERIFY(capture.waitForFinished(30000));
        simulator->signal(SIGINT);
        QVERIFY(simulator->waitForExit());
        QVERIFY2(capture.exitCode() == 0, capture.readAllStandardError().constData());
        out += capture.readAllStandardOutput();
        const qsizetype lost = out.indexOf("lost " + link.toUtf8() + ": ");
        const qsizetype back = out.indexOf(link.toUtf8() + " is back\tnote");
        QVERIFY2(lost >= 0 && back > lost, out.constData());
        QVERIFY2(out.indexOf("\ttelegram", back) > back, out.constData()); // and the capture goes on
    }
};

QTEST_GUILESS_MAIN(TestRylUtilsExtcap)
#include "tst_rylutils_extcap.moc"
