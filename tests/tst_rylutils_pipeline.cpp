// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool's pipeline in process: a source into several sinks, the recording of several lines as
// one of them, and the report of a long discarded run that comes in pieces.
#include "engine/pipeline.h"
#include "engine/recording.h"
#include "pcapng_test_support.h"
#include "present/report.h"

#include <RylUtilsCore/pcapng.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

using RylUtils::PcapngPacket;
using RylUtils::Telegram;
using RylUtilsTools::StreamSource;
using RylUtilsTools::TelegramOrigin;
using RylUtilsTools::TelegramPipeline;

QByteArray sfm(unsigned int id, const QByteArray &payload)
{
    return PcapngTestSupport::sfm(id, false, payload);
}

// Keeps what it takes, and the events, as one line each.
class Collector : public RylUtilsTools::TelegramSink
{
public:
    struct Taken
    {
        Telegram telegram;
        TelegramOrigin origin;
    };
    void take(const Telegram &telegram, const TelegramOrigin &origin) override { taken.append({telegram, origin}); }
    void lineLost(int line, const QString &reason) override
    {
        events.append(QStringLiteral("lost %1: %2").arg(line).arg(reason));
    }
    void finish() override { events.append(QStringLiteral("finish")); }

    QList<Taken> taken;
    QStringList events;
};

// A recording written to a file of the test's, and read back.
struct RecordingFile
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("lines.pcapng"));
    RylUtilsTools::Recording recording;

    bool open(const QList<RylUtils::PcapngInterface> &lines)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QString error;
        return fd >= 0 && recording.open(fd, path, lines, &error);
    }
    QList<PcapngPacket> packets(QList<RylUtils::PcapngInterface> *interfaces = nullptr)
    {
        recording.close();
        QFile file(path);
        QList<PcapngPacket> list;
        if (!file.open(QIODevice::ReadOnly))
            return list;
        RylUtils::PcapngReader reader(&file);
        PcapngPacket packet;
        while (reader.readPacket(packet))
            list.append(packet);
        if (interfaces)
            *interfaces = reader.interfaces();
        return list;
    }
};

} // namespace

class TestRylUtilsPipeline : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sourceFeedsEverySinkInOrder();
    void recordingKeepsEachLineOnItsInterface();
    void longDiscardedRunIsOneRangePerStream();
};

// One stream in reads of any size, into two sinks: each gets every value, in stream order, with
// the times of the reads that brought its first and last byte; a loss cuts the open frame and
// the offsets go on.
void TestRylUtilsPipeline::sourceFeedsEverySinkInOrder()
{
    Collector first;
    Collector second;
    TelegramPipeline pipeline;
    pipeline.addSink(&first);
    pipeline.addSink(nullptr); // ignored
    pipeline.addSink(&second);
    StreamSource source(pipeline, 1, PcapngPacket::Outbound);

    const QByteArray a = sfm(0x10, "\x01\x02");
    const QByteArray b = sfm(0x11, "\x03");
    source.feed(a.left(3), 1000, 10); // a frame over two reads
    source.feed(a.mid(3) + "zz" + b.left(4), 2000, 20);
    source.cutByLoss(); // b is open
    pipeline.lineLost(1, QStringLiteral("the line hung up"));
    source.feed(b.mid(4) + a, 3000, 30); // the rest of b, without its STX, then a again
    source.finish();
    pipeline.finish();

    struct Expected
    {
        Telegram::Kind kind;
        qint64 offset;
        qsizetype size;
        qint64 firstWall;
        qint64 lastMonotonic;
    };
    const qint64 restAt = a.size() + 2 + 4;
    const QList<Expected> expected {
        {Telegram::Decoded, 0, a.size(), 1000, 20},
        {Telegram::OutsideFrame, a.size(), 2, 2000, 20},
        {Telegram::CutByLoss, a.size() + 2, 4, 2000, 20},
        {Telegram::OutsideFrame, restAt, b.size() - 4, 3000, 30},
        {Telegram::Decoded, restAt + b.size() - 4, a.size(), 3000, 30},
    };
    for (const Collector *sink : {&first, &second}) {
        QCOMPARE(sink->taken.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const Collector::Taken &taken = sink->taken.at(i);
            QCOMPARE(taken.telegram.kind(), expected.at(i).kind);
            QCOMPARE(taken.telegram.offset(), expected.at(i).offset);
            QCOMPARE(taken.telegram.size(), expected.at(i).size);
            QCOMPARE(taken.telegram.firstReadTime(), expected.at(i).firstWall);
            QCOMPARE(taken.origin.lastMonotonicNs, expected.at(i).lastMonotonic);
            QCOMPARE(taken.origin.line, 1);
            QCOMPARE(taken.origin.direction, PcapngPacket::Outbound);
        }
        QCOMPARE(sink->events, QStringList({QStringLiteral("lost 1: the line hung up"), QStringLiteral("finish")}));
    }
    QCOMPARE(first.taken.at(0).origin.firstMonotonicNs, 10); // the read of the frame's STX
    QCOMPARE(source.position(), restAt + b.size() - 4 + a.size());
}

// Two lines into one recording, their values interleaved: each packet on its line's interface
// with its direction, kind and the time of its first byte's read (0: unknown), a long discarded
// run in packets of at most 4096 bytes, and each interface's packets joined are its stream.
void TestRylUtilsPipeline::recordingKeepsEachLineOnItsInterface()
{
    RecordingFile file;
    QVERIFY(file.open({{QStringLiteral("/dev/ttyA"), QStringLiteral("9600 8N1"), 252},
        {QStringLiteral("/dev/ttyB"), QStringLiteral("115200 8N1"), 252}}));
    TelegramPipeline pipeline;
    pipeline.addSink(&file.recording);
    StreamSource host(pipeline, 0, PcapngPacket::Outbound);
    StreamSource device(pipeline, 1, PcapngPacket::Inbound, Telegram::Esc);
    file.recording.setProtocol(PcapngPacket::Sfm); // for bytes written as they are; values carry their own

    const QByteArray request = sfm(0x20, "\x07");
    const QByteArray noise(10000, 'x');
    const QByteArray answer = QByteArray::fromHex("02414103"); // ESC, payload 41
    host.feed(request, 5000000000);
    device.feed(noise.left(6000), 6000000000);
    host.feed(request.left(3), 7000000000);
    device.feed(noise.mid(6000) + answer, 0); // a time not known
    host.finish(); // the open frame
    device.finish();

    QList<RylUtils::PcapngInterface> interfaces;
    const QList<PcapngPacket> packets = file.packets(&interfaces);
    QCOMPARE(interfaces.size(), 2);
    QCOMPARE(interfaces.at(1).description, QStringLiteral("115200 8N1"));
    QByteArray streams[2];
    QList<qsizetype> discardedSizes;
    for (const PcapngPacket &packet : packets) {
        QVERIFY(packet.interfaceId == 0 || packet.interfaceId == 1);
        QCOMPARE(packet.direction, packet.interfaceId == 0 ? PcapngPacket::Outbound : PcapngPacket::Inbound);
        streams[packet.interfaceId] += packet.data;
        if (packet.kind == RylUtils::TelegramSplitter::Segment::OutsideFrame) {
            QVERIFY(packet.data.size() <= RylUtilsTools::Recording::MAXIMUM_DISCARDED_PACKET);
            discardedSizes.append(packet.data.size());
        }
    }
    QCOMPARE(streams[0], request + request.left(3));
    QCOMPARE(packets.first().protocol, PcapngPacket::Sfm);
    QCOMPARE(streams[1], noise + answer);
    QCOMPARE(discardedSizes, QList<qsizetype>({4096, 4096, 10000 - 2 * 4096}));
    // In write order: the request, the pieces of the noise (each stamped with the read of its first
    // byte), the answer (read at an unknown time), the frame left open at the end.
    QCOMPARE(packets.size(), 6);
    QCOMPARE(packets.first().interfaceId, 0);
    QVERIFY(packets.first().timeKnown);
    QCOMPARE(packets.first().time, 5000000000);
    QCOMPARE(packets.at(1).time, 6000000000);
    QCOMPARE(packets.at(2).time, 6000000000);
    QVERIFY(!packets.at(3).timeKnown);
    QCOMPARE(packets.at(4).protocol, PcapngPacket::Esc); // the value's protocol, not the recording's
    QVERIFY(!packets.at(4).timeKnown);
    const PcapngPacket &open = packets.last();
    QCOMPARE(open.interfaceId, 0);
    QCOMPARE(open.kind, RylUtils::TelegramSplitter::Segment::Incomplete);
    QCOMPARE(open.time, 7000000000);
}

// The values of one long run outside a frame make one range of the report, at the offset of its
// first value, reported when the run ends, even while another stream's values come in between.
void TestRylUtilsPipeline::longDiscardedRunIsOneRangePerStream()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    {
        RylUtilsTools::Output out(fd);
        RylUtilsTools::Reporter reporter(out, RylUtilsTools::ReportOptions());
        TelegramPipeline pipeline;
        pipeline.addSink(&reporter);
        StreamSource a(pipeline, 0, PcapngPacket::Inbound);
        StreamSource b(pipeline, 1, PcapngPacket::Inbound);
        a.feed(QByteArray(5000, 'x'), 1);
        b.feed(sfm(0x30, "\x01") + QByteArray(4096, 'y'), 1); // exactly one full value, then the end
        a.feed(QByteArray(5000, 'x') + sfm(0x31, ""), 2);
        b.finish();
        a.finish();
        pipeline.finish();
        reporter.summary(a.position() + b.position());
    }
    ::close(fd);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.value(0).simplified(), "0 telegram id=0x30 rtr=false length=1 payload=01");
    QCOMPARE(lines.value(1).simplified(), "0 discarded 10000 bytes: outside a frame");
    QCOMPARE(lines.value(2).simplified(), "10000 telegram id=0x31 rtr=false length=0 payload=");
    // A run of exactly one full value may go on: it is reported at its stream's end.
    QCOMPARE(lines.value(3).simplified(), "7 discarded 4096 bytes: outside a frame");
    QVERIFY2(lines.value(4).startsWith("summary: 14109 bytes, 2 telegrams, 2 decoded, 0 failed, 14096 bytes "
                                       "discarded in 2 ranges"),
        lines.value(4).constData());
}

QTEST_GUILESS_MAIN(TestRylUtilsPipeline)
#include "tst_rylutils_pipeline.moc"
