// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "pcapng_test_support.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

using RylUtils::PcapngInterface;
using RylUtils::PcapngPacket;
using RylUtils::PcapngReader;
using RylUtils::PcapngWriter;
using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;
using PcapngTestSupport::allBytes;
using PcapngTestSupport::read;
using PcapngTestSupport::readRecording;
using PcapngTestSupport::ReadResult;
using PcapngTestSupport::sfm;
using PcapngTestSupport::TrickleDevice;

namespace {

// The nanosecond part, 123456789, has no zero digit, so a time stamp that loses precision on its
// way through a file shows up in the comparison.
constexpr qint64 START_NS = Q_INT64_C(1700000000123456789);

// A line's stream in one direction: what came over it, cut into packets by the splitter.
struct Stream
{
    // Index into Recording::interfaces, which is also the number the writer hands out when the
    // interfaces are added in that order.
    int interfaceId = 0;
    PcapngPacket::Direction direction = PcapngPacket::Inbound;
    PcapngPacket::Protocol protocol = PcapngPacket::Sfm;
    bool timesKnown = true;
    QByteArray bytes;
};

// The time is an in-out parameter: the first packet gets the value passed in, each further one
// 1500123 ns more, and the caller's variable ends one step past the last packet. It advances for
// streams without known times too, although their packets carry 0.
QList<PcapngPacket> packetsOf(const Stream &stream, qint64 &time)
{
    QList<PcapngPacket> packets = PcapngTestSupport::cutIntoPackets(stream.bytes, stream.direction, stream.protocol);
    for (PcapngPacket &packet : packets) {
        packet.interfaceId = stream.interfaceId;
        packet.timeKnown = stream.timesKnown;
        packet.time = stream.timesKnown ? time : 0;
        time += 1500123; // 1.5 ms and a few ns, so that every digit of the stamp counts
    }
    return packets;
}

// The mixed recording: an SFM line with good telegrams, every error the decoder can report on a
// segment of the stream, noise, an interrupted, a too-long and an unfinished frame, and 255-byte
// payloads, in both directions; an ESC line in both directions; and a line converted from a raw
// capture, whose times are unknown.
struct Recording
{
    QList<PcapngInterface> interfaces;
    QList<Stream> streams;
    QList<PcapngPacket> packets; // in the order written: streams interleaved by time
};

// Builds the recording that most tests here share. Its packet order, its interface numbers and the
// pairing of interface and direction are relied on by roundTrip(), wiresharkReads() and
// wiresharkToolsRewrite(), so a change here has to be checked against all of them.
Recording mixedRecording()
{
    Recording recording;
    // Link type 252 is the one capinfos names "Wireshark Upper PDU export". The last interface has
    // no description, which covers an empty text.
    recording.interfaces = {{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("115200 8N1"), 252},
        {QStringLiteral("tcp://192.0.2.7:4001"), QStringLiteral("9600 7E2"), 252},
        {QStringLiteral("capture.bin"), QString(), 252}};

    Stream sfmIn;
    sfmIn.bytes = PcapngTestSupport::sfmStreamWithEveryFault();
    Stream sfmOut;
    sfmOut.direction = PcapngPacket::Outbound;
    sfmOut.bytes = sfm(0x123, true, {}) + sfm(0x300, false, allBytes(255).sliced(1)) + sfm(0x0, false, "A");
    Stream escOut;
    escOut.interfaceId = 1;
    escOut.protocol = PcapngPacket::Esc;
    escOut.direction = PcapngPacket::Outbound;
    escOut.bytes = PcapngTestSupport::escOutboundStream();
    // Starts as a copy, so both ESC streams share interface 1 and the protocol, and only direction
    // and bytes differ.
    Stream escIn = escOut;
    escIn.direction = PcapngPacket::Inbound;
    escIn.bytes = PcapngTestSupport::escInboundStream();
    Stream raw;
    raw.interfaceId = 2;
    raw.timesKnown = false;
    // The 0x00 between the two telegrams belongs to neither, so this line has a discarded byte as
    // well.
    raw.bytes = sfm(0x10, false, "raw") + QByteArray::fromHex("00") + sfm(0x11, false, {});
    recording.streams = {sfmIn, sfmOut, escOut, escIn, raw};

    // Interleaved by time, as a recorder writes them.
    QList<QList<PcapngPacket>> lists;
    for (int i = 0; i < recording.streams.size(); ++i) {
        // The streams start 217 ns apart, so no two of them share a stamp. The fifth one would
        // start at 868 ns, far less than the 1500123 ns between two packets of a stream.
        qint64 time = START_NS + i * 217;
        lists.append(packetsOf(recording.streams[i], time));
    }
    // Round n takes the n-th packet of every list that still has one. As the starts lie within one
    // packet step, this order is also the order of the known times, and no sorting is needed. The
    // first round that finds no packet ends the loop.
    for (qsizetype round = 0;; ++round) {
        bool any = false;
        for (const QList<PcapngPacket> &list : lists) {
            if (round < list.size()) {
                recording.packets.append(list[round]);
                any = true;
            }
        }
        if (!any)
            break;
    }
    // Packets that no splitter cuts, but that a caller may record: a telegram with a wrong first
    // byte ("Framing Error") and an ESC telegram too short for the decoder ("ERROR").
    PcapngPacket framing;
    // Interface 2 is used outbound by no stream above. roundTrip() joins packets by interface and
    // direction, so these two extra packets must stay on a pair of their own or they would be
    // appended to a stream's bytes.
    framing.interfaceId = 2;
    framing.direction = PcapngPacket::Outbound;
    framing.timeKnown = true;
    // Earlier than the stamps of most packets before it, so the file also holds packets that are
    // out of time order.
    framing.time = START_NS + 99;
    // Only the first byte is wrong: 87 + FF + 00 sums to 0x86 modulo 256, and its complement 0x79
    // is the checksum given. The decoder therefore has nothing but the framing to complain about.
    framing.data = QByteArray::fromHex("0187ff007903");
    recording.packets.append(framing);
    PcapngPacket shortEsc = framing;
    shortEsc.protocol = PcapngPacket::Esc;
    shortEsc.data = QByteArray::fromHex("02");
    recording.packets.append(shortEsc);
    return recording;
}

QByteArray write(const Recording &recording)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    PcapngWriter writer(&buffer, QStringLiteral("rylutils 1.1.0"));
    for (const PcapngInterface &interface : recording.interfaces)
        (void)writer.addInterface(interface); // the error sticks: hasError() below tells
    for (const PcapngPacket &packet : recording.packets)
        (void)writer.writePacket(packet); // the error sticks: hasError() below tells
    if (writer.hasError())
        qWarning() << writer.errorString();
    return buffer.data();
}

bool writeFile(const QString &path, const Recording &recording)
{
    QFile file(path);
    const QByteArray bytes = write(recording);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Turns a packet into one line of text, so that a failed comparison shows every field. An unknown
// time prints as a word, which keeps the meaningless value of its time field out of the
// comparison. Direction, protocol and kind appear as their enum numbers, and the rows of
// foreignFiles_data() spell these numbers out.
QByteArray describe(const PcapngPacket &p)
{
    return "section " + QByteArray::number(p.section) + " if " + QByteArray::number(p.interfaceId) + " time "
        + (p.timeKnown ? QByteArray::number(p.time) : QByteArray("unknown")) + " dir " + QByteArray::number(p.direction)
        + " proto " + QByteArray::number(p.protocol) + " kind " + QByteArray::number(p.kind) + " data "
        + p.data.toHex();
}

QByteArrayList describe(const QList<PcapngPacket> &packets)
{
    QByteArrayList lines;
    for (const PcapngPacket &packet : packets)
        lines.append(describe(packet));
    return lines;
}

// Each stream's packets, keyed by interface name and direction, in their order: what survives a
// merge, which may interleave the streams differently.
QMap<QString, QByteArrayList> byStream(const ReadResult &result)
{
    QMap<QString, QByteArrayList> streams;
    // Taken by value because the copy is changed below.
    for (PcapngPacket packet : result.packets) {
        // The key is the name, a slash and the direction's number. Streams are told apart by name
        // because a merged file may number its interfaces differently.
        const QString key
            = result.interfaces.value(packet.interfaceId).name + QLatin1Char('/') + QString::number(packet.direction);
        // Interface and section numbers may change in a merge, so they are levelled before the
        // packet is described. Everything else has to survive.
        packet.interfaceId = 0;
        packet.section = 0;
        streams[key].append(describe(packet));
    }
    return streams;
}

// --- A small pcapng builder for files as other programs write them ------------------------------

class Builder
{
public:
    // The byte order chosen here applies to every number that goes through u16() and u32().
    // Exported-PDU tags are big-endian in both kinds of file and are therefore built outside this
    // class.
    explicit Builder(bool bigEndian)
        : m_big(bigEndian)
    {
    }

    QByteArray u16(quint16 v) const
    {
        char b[2];
        if (m_big)
            qToBigEndian(v, b);
        else
            qToLittleEndian(v, b);
        return QByteArray(b, 2);
    }
    QByteArray u32(quint32 v) const
    {
        char b[4];
        if (m_big)
            qToBigEndian(v, b);
        else
            qToLittleEndian(v, b);
        return QByteArray(b, 4);
    }
    // The length field counts the value alone, and the zeros that fill it up to a multiple of 4
    // are not included: "ttyS1" has length 5 and gets 3 zeros, while 4 bytes get none because of
    // the outer modulo. Code 0 with an empty value ends an option list.
    QByteArray option(quint16 code, const QByteArray &value) const
    {
        QByteArray out = u16(code) + u16(static_cast<quint16>(value.size())) + value;
        out.append((4 - value.size() % 4) % 4, '\0');
        return out;
    }
    QByteArray block(quint32 type, const QByteArray &body) const
    {
        // The 12 bytes are the type and the length, which stands at both ends. The body must
        // already be a multiple of 4 long, since nothing is padded here.
        const auto length = static_cast<quint32>(body.size() + 12);
        return u32(type) + u32(length) + body + u32(length);
    }
    QByteArray section(const QByteArray &options = {}) const
    {
        // The block type reads the same in both byte orders; the magic after it reveals which one
        // applies. The version is 1.0, and the all-ones section length means that it is not
        // specified. Without options the block has 16 + 12 = 28 bytes, the offset that
        // damagedFiles_data() expects for a second block.
        return block(0x0A0D0D0A, u32(0x1A2B3C4D) + u16(1) + u16(0) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + options);
    }
    QByteArray interface(quint16 linkType, const QByteArray &options) const
    {
        // Eight bytes of body, with a snapshot length of 0 for no limit, so an interface without
        // options takes 20 bytes.
        return block(1, u16(linkType) + u16(0) + u32(0) + options);
    }
    // The 64-bit stamp is stored as two 32-bit halves, the high one first in either byte order.
    // The captured and the original length are both the unpadded size, which tells a reader where
    // the data ends and the padding begins.
    QByteArray packet(quint32 interfaceId, quint64 stamp, const QByteArray &data, const QByteArray &options = {}) const
    {
        QByteArray padded = data;
        padded.append((4 - data.size() % 4) % 4, '\0');
        return block(6,
            u32(interfaceId) + u32(static_cast<quint32>(stamp >> 32)) + u32(static_cast<quint32>(stamp))
                + u32(static_cast<quint32>(data.size())) + u32(static_cast<quint32>(data.size())) + padded + options);
    }

private:
    bool m_big;
};

// Exported-PDU tags naming our SFM dissector, with a direction and a kind.
QByteArray exportedPdu(const QByteArray &data, qint32 p2pDirection = 1, quint32 kind = 0)
{
    // Writes type and length in network order and adds no padding. That is enough here because the
    // values are 12, 4, 4 and 0 bytes long, all multiples of 4.
    const auto tag = [](quint16 type, const QByteArray &value) {
        char h[4];
        qToBigEndian(type, h);
        qToBigEndian(static_cast<quint16>(value.size()), h + 2);
        return QByteArray(h, 4) + value;
    };
    char dir[4];
    // 1 stands for received and 0 for sent; foreignFiles_data() expects them back as directions 1
    // and 2.
    qToBigEndian(p2pDirection, dir);
    char k[4];
    qToBigEndian(kind, k);
    // The tag of type 0 closes the list, and everything after it is the telegram.
    return tag(12, QByteArray("rylutils.sfm", 12)) + tag(35, QByteArray(dir, 4)) + tag(32, QByteArray(k, 4))
        + tag(0, {}) + data;
}

// A device that takes the first `capacity` bytes written and refuses the rest.
class FullDevice : public QIODevice
{
public:
    explicit FullDevice(qint64 capacity)
        : m_capacity(capacity)
    {
        open(QIODevice::WriteOnly);
    }
    QByteArray data;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Accepts part of a write when not all of it fits, and fails only when no room is left. With a
    // capacity of 10, a 28-byte write returns 10 and the next one returns -1, so a writer has to
    // treat the short count as a failure or try again.
    qint64 writeData(const char *bytes, qint64 size) override
    {
        const qint64 room = m_capacity - data.size();
        if (room <= 0) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        const qint64 n = qMin(room, size);
        data.append(bytes, n);
        return n;
    }

private:
    qint64 m_capacity;
};

// A sequential device whose read() fails after the first `limit` bytes.
class FailingReader : public QIODevice
{
public:
    // The limit must not exceed the size of the bytes, because readData() copies up to it without
    // looking at the array's size.
    FailingReader(const QByteArray &bytes, qint64 limit)
        : m_data(bytes)
        , m_limit(limit)
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *out, qint64 size) override
    {
        if (m_done >= m_limit) {
            // readError() expects this text at the end of the reader's own message.
            setErrorString(QStringLiteral("Input/output error"));
            return -1;
        }
        const qint64 n = qMin(size, m_limit - m_done);
        memcpy(out, m_data.constData() + m_done, static_cast<size_t>(n));
        m_done += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_limit;
    qint64 m_done = 0;
};

// A sequential device of @p head, then @p body @p count times, then @p tail, made as it is read:
// a file too large to build in memory.
class RepeatingDevice : public QIODevice
{
public:
    RepeatingDevice(const QByteArray &head, const QByteArray &body, qint64 count, const QByteArray &tail)
        : m_head(head)
        , m_body(body)
        , m_tail(tail)
        , m_count(count)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *out, qint64 size) override
    {
        const qint64 bodyEnd = m_head.size() + m_count * m_body.size();
        const qint64 end = bodyEnd + m_tail.size();
        qint64 n = 0;
        while (n < size && m_done < end) {
            const QByteArray *part = &m_tail;
            qint64 at = m_done - bodyEnd;
            if (m_done < m_head.size()) {
                part = &m_head;
                at = m_done;
            } else if (m_done < bodyEnd) {
                part = &m_body;
                at = (m_done - m_head.size()) % m_body.size();
            }
            const qint64 step = qMin(size - n, part->size() - at);
            memcpy(out + n, part->constData() + at, static_cast<size_t>(step));
            n += step;
            m_done += step;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_head, m_body, m_tail;
    qint64 m_count;
    qint64 m_done = 0;
};

// Calls `expire` from another thread unless disarmed within the deadline: unblocks a test that
// waits in a blocking read for bytes that do not come, so that it fails instead of hanging.
class Watchdog
{
public:
    Watchdog(std::chrono::seconds deadline, std::function<void()> expire)
        : m_thread([this, deadline, expire = std::move(expire)] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_condition.wait_for(lock, deadline, [this] { return m_disarmed; })) {
                m_expired = true;
                expire();
            }
        })
    {
    }
    ~Watchdog() { disarm(); }
    // True when it expired.
    bool disarm()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disarmed = true;
        }
        m_condition.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_expired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_disarmed = false;
    bool m_expired = false;
    std::thread m_thread;
};

// The blocks of a pcapng file of little-endian sections.
QByteArrayList blocksOf(const QByteArray &file)
{
    QByteArrayList blocks;
    for (qsizetype at = 0; at + 8 <= file.size();) {
        const auto length = static_cast<qsizetype>(qFromLittleEndian<quint32>(file.constData() + at + 4));
        blocks.append(file.sliced(at, length));
        at += length;
    }
    return blocks;
}

// --- The real clients: tshark and its tools ------------------------------------------------------

QString program(const char *name)
{
    // Empty when the program is not on the search path; the tests then skip themselves.
    return QStandardPaths::findExecutable(QString::fromLatin1(name));
}

// Runs a program to its end; its standard output, or a null array on failure (with a warning).
QByteArray run(const QString &path, const QStringList &arguments)
{
    QProcess process;
    process.start(path, arguments);
    // A program that could not be started also ends up here, since waitForFinished() returns false
    // for it.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << path << arguments.join(QLatin1Char(' ')) << "failed:" << process.readAllStandardError();
        return QByteArray();
    }
    QByteArray out = process.readAllStandardOutput();
    // A successful program that prints nothing must not look like a failed one, so a null array is
    // replaced by an empty one that is not null. The callers test with isNull().
    return out.isNull() ? QByteArray("") : out;
}

// An identifier as tshark shows rylutils.identifier.
QByteArray identifierField(unsigned int id)
{
    return "0x" + QByteArray::number(id, 16).rightJustified(4, '0');
}

// The identifier that the decoder gives for a rejected SFM telegram's header, or nothing.
QByteArray headerIdField(const QByteArray &telegram)
{
    const std::optional<unsigned int> id = RylUtils::decodeSfmTelegram(telegram).headerId();
    return id ? identifierField(*id) : QByteArray();
}

// What the dissector must show for a packet, from the library's own decoders: kind, identifier
// (of a rejected SFM telegram too, as its header names it), rtr, payload, error, check, reason,
// direction, in tshark's -T fields notation.
QByteArray expectedFields(const PcapngPacket &packet)
{
    static const char *const reasons[] = {"", "outside-frame", "interrupted", "too-long", "incomplete"};
    QByteArray kind, id, rtr, payload, error, check, reason;
    const auto hexOf = [](const QByteArray &bytes) {
        return bytes.isEmpty() ? QByteArray("<MISSING>") : bytes.toHex(' '); // tshark's text for no bytes
    };
    if (packet.kind != Segment::Telegram) {
        kind = "discarded";
        reason = reasons[packet.kind];
    } else if (packet.protocol == PcapngPacket::Sfm) {
        try {
            const RylUtils::SfmMessage message = RylUtils::byteStreamToSfmMessage(packet.data);
            kind = "telegram";
            id = identifierField(message.id());
            rtr = message.rtr() ? "1" : "0";
            payload = hexOf(message.payload());
        } catch (const RylUtils::ConversionError &conversionError) {
            kind = "error";
            id = headerIdField(packet.data);
            error = conversionError.what();
        }
    } else if (packet.data.size() < 2) {
        kind = "error";
        error = "ERROR"; // the ESC decoder's answer to fewer than 2 bytes, as rylutils scan reports it
    } else {
        try {
            const QByteArray decoded = RylUtils::byteStreamToEscMessage(packet.data);
            payload = hexOf(decoded);
            if (RylUtils::byteStreamFromEscMessage(decoded) == packet.data) {
                kind = "telegram";
            } else {
                kind = "error";
                check = "not in the encoder's form";
            }
        } catch (const RylUtils::ConversionError &conversionError) {
            kind = "error";
            error = conversionError.what();
        }
    }
    const QByteArray direction = packet.direction == PcapngPacket::Inbound ? "in" : "out";
    const QByteArray time = packet.timeKnown ? QByteArray::number(packet.time / 1000000000) + '.'
            + QByteArray::number(packet.time % 1000000000).rightJustified(9, '0')
                                             : QByteArray("0.000000000");
    return QByteArrayList {kind, id, rtr, payload, error, check, reason, direction, time}.join('|');
}

} // namespace

class TestPcapng : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip();
    void blockLayout();
    void foreignFiles_data();
    void foreignFiles();
    void damagedFiles_data();
    void damagedFiles();
    void readError_data();
    void readError();
    void sequentialDevice();
    void pipe_data();
    void pipe();
    void peekedPipe_data();
    void peekedPipe();
    void manyBigInterfaces();
    void longTexts();
    void failedWrites_data();
    void failedWrites();
    void devFull();
    void shortWriteOfABufferedFile();
    void edgePackets();
    void writerRefuses();
    void wiresharkReads();
    void dissectorRejectedIdentifiers();
    void dissectorOffsetsPerSection();
    void wiresharkToolsRewrite();
    void packetComments();

private:
    // Shared by the two Wireshark tests, which therefore use different file names. The directory
    // is removed together with the test object.
    QTemporaryDir m_dir;
};

// Everything written reads back as it was, and each stream's packets joined are its bytes.
void TestPcapng::roundTrip()
{
    const Recording recording = mixedRecording();
    const ReadResult result = read(write(recording));
    QCOMPARE(result.error, QString());
    QCOMPARE(result.application, QStringLiteral("rylutils 1.1.0"));
    QCOMPARE(result.interfaces.size(), recording.interfaces.size());
    for (int i = 0; i < recording.interfaces.size(); ++i) {
        QCOMPARE(result.interfaces[i].name, recording.interfaces[i].name);
        QCOMPARE(result.interfaces[i].description, recording.interfaces[i].description);
        QCOMPARE(result.interfaces[i].linkType, quint16(252));
    }
    QCOMPARE(describe(result.packets), describe(recording.packets));
    // Read again into one packet whose data the caller does not keep (read() keeps a copy of
    // each): the reader reuses its buffer, through packets of every size, and the data is still
    // exactly each packet's.
    {
        QBuffer buffer;
        buffer.setData(write(recording));
        buffer.open(QIODevice::ReadOnly);
        PcapngReader reader(&buffer);
        PcapngPacket packet;
        QList<PcapngPacket> copies;
        while (reader.readPacket(packet)) {
            // The copy shares its data with the packet. Giving it an array of its own releases
            // that share, so that the packet is the only owner again and the reader is free to
            // reuse the buffer in the next round.
            PcapngPacket copy = packet;
            copy.data = QByteArray(packet.data.constData(), packet.data.size()); // packet's own again
            copies.append(copy);
        }
        QVERIFY(!reader.hasError());
        QCOMPARE(describe(copies), describe(recording.packets));
    }
    QVERIFY(PcapngReader::isPcapng(write(recording)));
    QVERIFY(!PcapngReader::isPcapng(recording.streams[0].bytes));
    // The first head is one byte short of the block type, and the others each differ from it in a
    // single byte.
    for (const char *head : {"0a0d0d", "0a0d0d0b", "0a0d0c0a", "0a0c0d0a"})
        QVERIFY(!PcapngReader::isPcapng(QByteArray::fromHex(head)));
    // Joining the packets in file order must give the stream back without a gap, including noise
    // and broken frames. Interface and direction together identify a stream in this recording.
    for (const Stream &stream : recording.streams) {
        QByteArray joined;
        for (const PcapngPacket &packet : result.packets) {
            if (packet.interfaceId == stream.interfaceId && packet.direction == stream.direction)
                joined += packet.data;
        }
        QCOMPARE(joined.toHex(), stream.bytes.toHex());
    }
}

// The bytes of one packet block, as documented in the header.
void TestPcapng::blockLayout()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    PcapngWriter writer(&buffer, QStringLiteral("app 1"));
    QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyS0"), QStringLiteral("115200 8N1"), 252}), 0);
    // The count after the section and interface blocks is the offset at which the packet block
    // starts.
    const qint64 headers = writer.bytesWritten();
    PcapngPacket packet;
    packet.direction = PcapngPacket::Outbound;
    packet.protocol = PcapngPacket::Esc;
    packet.kind = Segment::Interrupted;
    packet.timeKnown = false;
    packet.data = QByteArray::fromHex("0241");
    QVERIFY(writer.writePacket(packet));
    const QByteArray epb = buffer.data().sliced(headers);
    // The numbers add up: tags of 16 + 8 + 8 + 4 bytes and 2 bytes of data make 38, padded to 40.
    // With 12 bytes of type and lengths, 20 of fixed fields and 28 of options, the block has 100
    // bytes, 0x64.
    QCOMPARE(epb.toHex(' '),
        QByteArray("06 00 00 00 64 00 00 00 " // type, length 100
                   "00 00 00 00 00 00 00 00 00 00 00 00 " // interface 0, time stamp 0
                   "26 00 00 00 26 00 00 00 " // 38 bytes: tags and data
                   "00 0c 00 0c 72 79 6c 75 74 69 6c 73 2e 65 73 63 " // tag 12 "rylutils.esc"
                   "00 23 00 04 00 00 00 00 " // tag 35: sent
                   "00 20 00 04 00 00 00 02 " // tag 32: kind 2, interrupted
                   "00 00 00 00 02 41 00 00 " // end of tags, the data, padding
                   "02 00 04 00 02 00 00 00 " // epb_flags: outbound
                   "01 00 0c 00 74 69 6d 65 20 75 6e 6b 6e 6f 77 6e " // comment "time unknown"
                   "00 00 00 00 64 00 00 00"));
}

// Files as other programs write them: the other byte order, other time resolutions and offsets,
// several sections, unknown blocks and options, simple packet blocks, other link types.
void TestPcapng::foreignFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArrayList>("expected");

    for (const bool big : {false, true}) {
        const Builder b(big);
        const QByteArray name = b.option(2, "ttyS1");
        const QByteArray pdu = exportedPdu("\x02\x41\x03");
        const QByteArray prefix = big ? "big-endian " : "little-endian ";
        QTest::newRow((prefix + "microseconds by default").constData())
            << b.section() + b.interface(252, name) + b.packet(0, 1700000000000001ULL, pdu)
            << QByteArrayList {"section 0 if 0 time 1700000000000001000 dir 1 proto 1 kind 0 data 024103"};
        QTest::newRow((prefix + "power of 2, offset, unknown options and blocks").constData())
            << b.section(b.option(4, "Editcap") + b.option(2988, "custom") + b.option(0, {}))
                + b.block(0x00000004, b.u16(0) + b.u16(0)) // name resolution
                + b.interface(252,
                    b.option(9, "\x8a") + b.option(14, QByteArray(b.u32(big ? 0 : 10) + b.u32(big ? 10 : 0)))
                        + b.option(0, {}))
                + b.packet(0, 3 * 1024 + 512, pdu, b.option(1, "a comment") + b.option(2, b.u32(2)) + b.option(0, {}))
                + b.block(0x00000005, b.u32(0) + b.u32(0) + b.u32(0)) // interface statistics
                + b.block(0x0BAD0BAD, "abcd") // unknown
            << QByteArrayList {"section 0 if 0 time 13500000000 dir 2 proto 1 kind 0 data 024103"};
        QTest::newRow((prefix + "picoseconds, two sections, other link type, simple packet").constData())
            << b.section() + b.interface(147, b.option(9, "\x0c")) + b.packet(0, 5000, "raw") + b.section()
                + b.interface(252, {}) + b.interface(252, b.option(9, "\x03"))
                + b.packet(1, 42, exportedPdu(QByteArray(1, '\0'), 0, 1))
                + b.block(3, b.u32(3) + QByteArray("\x02\x41\x03\x00", 4))
            << QByteArrayList {"section 0 if 0 time 5 dir 0 proto 0 kind 0 data 726177",
                   "section 1 if 1 time 42000000 dir 2 proto 1 kind 1 data 00",
                   "section 1 if 0 time unknown dir 0 proto 0 kind 0 data 024103"};
    }
    const Builder b(false);
    const auto be = [](quint32 v) {
        char c[4];
        qToBigEndian(v, c);
        return QByteArray(c, 4);
    };
    // Clamped to [MinimumTime, MaximumTime], +-(2^62 - 1): the extremes of a 64-bit stamp, of
    // if_tsoffset (-2^63 and 2^63 - 1 seconds) and of if_tsresol (seconds, and 2^0 s).
    QTest::newRow("times beyond the range, saturated")
        << b.section() + b.interface(252, {}) + b.packet(0, ~quint64(0), exportedPdu("a"))
            + b.interface(252, b.option(14, b.u32(0) + b.u32(0x80000000)) + b.option(9, "\x12"))
            + b.packet(1, 1, exportedPdu("b")) + b.interface(252, b.option(14, b.u32(0xFFFFFFFF) + b.u32(0x7FFFFFFF)))
            + b.packet(2, ~quint64(0), exportedPdu("c"))
            + b.interface(252, b.option(9, QByteArray(1, '\0')) + b.option(14, b.u32(0) + b.u32(0x80000000)))
            + b.packet(3, 1, exportedPdu("d")) + b.packet(3, ~quint64(0), exportedPdu("e"))
            + b.interface(252, b.option(9, "\x80")) + b.packet(4, quint64(1) << 62, exportedPdu("f"))
        << QByteArrayList {"section 0 if 0 time 4611686018427387903 dir 1 proto 1 kind 0 data 61",
               "section 0 if 1 time -4611686018427387903 dir 1 proto 1 kind 0 data 62",
               "section 0 if 2 time 4611686018427387903 dir 1 proto 1 kind 0 data 63",
               "section 0 if 3 time -4611686018427387903 dir 1 proto 1 kind 0 data 64",
               "section 0 if 3 time 4611686018427387903 dir 1 proto 1 kind 0 data 65",
               "section 0 if 4 time 4611686018427387903 dir 1 proto 1 kind 0 data 66"};
    QTest::newRow("odd values: short options, flags 11, other direction and kind, names without NUL")
        << b.section() + b.interface(252, b.option(9, {}) + b.option(14, "1234"))
            + b.packet(0, 7,
                QByteArray("\x00\x0c\x00\x0crylutils.esc", 16) + QByteArray("\x00\x23\x00\x04", 4) + be(5)
                    + QByteArray("\x00\x20\x00\x04", 4) + be(9) + QByteArray("\x00\x20\x00\x02zz", 6)
                    + QByteArray("\x00\x00\x00\x00", 4) + "x",
                b.option(2, b.u32(3)) + b.option(2, "ab"))
        << QByteArrayList {"section 0 if 0 time 7000 dir 0 proto 2 kind 0 data 78"};
    QTest::newRow("resolution extremes: 2^-127 and 10^-127 s")
        << b.section() + b.interface(252, b.option(9, "\xff")) + b.interface(252, b.option(9, "\x7f"))
            + b.packet(0, 5, exportedPdu("a")) + b.packet(1, 5, QByteArray("\x00\x23\x00\x02\x00\x01\x00\x00", 8))
        << QByteArrayList {"section 0 if 0 time 0 dir 1 proto 1 kind 0 data 61",
               "section 0 if 1 time 0 dir 0 proto 0 kind 0 data 0023000200010000"};
    QTest::newRow("simple packets cut to the snap length, or shorter than it")
        << b.section() + b.block(1, b.u16(147) + b.u16(0) + b.u32(3)) + b.block(3, b.u32(10) + "abcd")
            + b.block(3, b.u32(2) + QByteArray("xy\0\0", 4))
        << QByteArrayList {"section 0 if 0 time unknown dir 0 proto 0 kind 0 data 616263",
               "section 0 if 0 time unknown dir 0 proto 0 kind 0 data 7879"};
    QTest::newRow("tag longer than the packet")
        << b.section() + b.interface(252, {}) + b.packet(0, 1, QByteArray("\x00\x0c\x00\xffrylutils.sfm", 16))
        << QByteArrayList {"section 0 if 0 time 1000 dir 0 proto 0 kind 0 data 000c00ff72796c7574696c732e73666d"};
    QTest::newRow("tags without an end")
        << b.section() + b.interface(252, {}) + b.packet(0, 1, QByteArray("\x00\x0c\x00\x0crylutils.sfm", 16))
        << QByteArrayList {"section 0 if 0 time 1000 dir 0 proto 0 kind 0 data 000c000c72796c7574696c732e73666d"};
    QTest::newRow("another dissector's exported PDU")
        << b.section() + b.interface(252, {})
            + b.packet(0, 1, QByteArray("\x00\x0c\x00\x04http\x00\x00\x00\x00GET ", 16))
        << QByteArrayList {"section 0 if 0 time 1000 dir 0 proto 0 kind 0 data 000c000468747470000000004745"
                           "5420"};
}

void TestPcapng::foreignFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArrayList, expected);
    const ReadResult result = read(file);
    QCOMPARE(result.error, QString());
    QCOMPARE(describe(result.packets), expected);
}

// A damaged or truncated file ends the reading with an error at the block's offset, after
// everything before it was read.
void TestPcapng::damagedFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("packets");
    QTest::addColumn<QString>("error");

    const Recording recording = mixedRecording();
    const QByteArray good = write(recording);
    const Builder b(false);
    const QByteArray head = b.section() + b.interface(252, {});
    const qint64 at = head.size();
    const QByteArray packet = b.packet(0, 1, exportedPdu("\x02\x03"));

    QTest::newRow("empty") << QByteArray() << 0 << QStringLiteral("not a pcapng file: empty");
    QTest::newRow("raw capture") << QByteArray::fromHex("0201238082809122a603") << 0
                                 << QStringLiteral("not a pcapng file: no section header at offset 0");
    QTest::newRow("unknown byte-order magic")
        << QByteArray::fromHex("0a0d0d0a1c00000001020304") << 0
        << QStringLiteral("section header with an unknown byte-order magic at offset 0");
    QTest::newRow("version 2") << b.block(0x0A0D0D0A, b.u32(0x1A2B3C4D) + b.u16(2) + b.u16(0) + b.u32(0) + b.u32(0))
                               << 0 << QStringLiteral("unsupported pcapng version 2.0 at offset 0");
    QTest::newRow("cut in a block header")
        << head + packet.first(5) << 0 << QStringLiteral("truncated block at offset %1").arg(at);
    QTest::newRow("cut in a block") << head + packet + packet.first(packet.size() - 1) << 1
                                    << QStringLiteral("truncated block at offset %1").arg(at + packet.size());
    QTest::newRow("cut recording") << good.first(good.size() - 10) << int(recording.packets.size() - 1)
                                   << QStringLiteral("truncated block at offset %1")
                                          .arg(good.size()
                                              - qFromLittleEndian<quint32>(good.constData() + good.size() - 4));
    QByteArray length13 = head + packet;
    qToLittleEndian<quint32>(13, length13.data() + at + 4);
    QTest::newRow("length not a multiple of 4")
        << length13 << 0 << QStringLiteral("bad block length 13 at offset %1").arg(at);
    QByteArray huge = head + packet;
    qToLittleEndian<quint32>(0xFFFFFFF0, huge.data() + at + 4);
    QTest::newRow("huge length") << huge << 0
                                 << QStringLiteral("block of 4294967280 bytes at offset %1 is too large").arg(at);
    QByteArray trailer = head + packet;
    trailer[trailer.size() - 4] = 0;
    QTest::newRow("trailing length differs")
        << trailer << 0 << QStringLiteral("block at offset %1 ends with another length").arg(at);
    QTest::newRow("undefined interface") << head + packet
            + b.packet(3, 1,
                "x") << 1 << QStringLiteral("packet of undefined interface 3 at offset %1").arg(at + packet.size());
    QTest::newRow("captured length beyond the block")
        << head + b.block(6, b.u32(0) + b.u32(0) + b.u32(1) + b.u32(100) + b.u32(100) + "abcd") << 0
        << QStringLiteral("packet data overrun the block at offset %1").arg(at);
    QTest::newRow("interface description too short")
        << b.section() + b.block(1, b.u32(252)) << 0 << QStringLiteral("interface description too short at offset 28");
    QTest::newRow("packet block too short")
        << head + b.block(6, b.u32(0) + b.u32(0) + b.u32(0) + b.u32(0)) << 0
        << QStringLiteral("packet block too short at offset %1").arg(at);
    QTest::newRow("packet option beyond the block")
        << head + b.packet(0, 1, "abcd", b.u16(1) + b.u16(9) + "abcd") << 0
        << QStringLiteral("option 1 overruns the block at offset %1").arg(at);
    QTest::newRow("simple packet before any interface")
        << b.section() + b.block(3, b.u32(1) + "abcd") << 0
        << QStringLiteral("packet of undefined interface 0 at offset 28");
    QTest::newRow("option beyond the block") << b.section() + b.interface(252, b.u16(2) + b.u16(40) + "abcd") << 0
                                             << QStringLiteral("option 2 overruns the block at offset 28");

    // Every length against what holds it, in both byte orders; after a whole packet, which the
    // caller gets first.
    for (const bool big : {false, true}) {
        const Builder o(big);
        const QByteArray prefix = big ? "big-endian: " : "little-endian: ";
        const QByteArray start = o.section() + o.interface(252, {});
        const QByteArray first = o.packet(0, 1, exportedPdu("\x02\x03"));
        const qint64 next = start.size() + first.size();
        const auto row = [&prefix](const char *name) { return prefix + name; };
        QTest::newRow(row("simple packet of 12 bytes").constData())
            << start + first + o.block(3, {}) << 1 << QStringLiteral("packet block too short at offset %1").arg(next);
        QTest::newRow(row("simple packet longer than its block").constData())
            << start + first + o.block(3, o.u32(5) + "abcd") << 1
            << QStringLiteral("packet data overrun the block at offset %1").arg(next);
        QTest::newRow(row("simple packet cut to a snap length beyond its block").constData())
            << o.section() + o.block(1, o.u16(252) + o.u16(0) + o.u32(8)) + o.block(3, o.u32(100) + "abcd") << 0
            << QStringLiteral("packet data overrun the block at offset 48");
        QTest::newRow(row("captured length beyond the original").constData())
            << start + first + o.block(6, o.u32(0) + o.u32(0) + o.u32(1) + o.u32(4) + o.u32(3) + "abcd") << 1
            << QStringLiteral("captured length 4 beyond the original length 3 at offset %1").arg(next);
        QTest::newRow(row("captured length beyond the block").constData())
            << start + first + o.block(6, o.u32(0) + o.u32(0) + o.u32(1) + o.u32(0xFFFFFFFF) + o.u32(0xFFFFFFFF)) << 1
            << QStringLiteral("packet data overrun the block at offset %1").arg(next);
        QTest::newRow(row("section header too short").constData())
            << start + first + o.block(0x0A0D0D0A, o.u32(0x1A2B3C4D) + o.u16(1) + o.u16(0)) << 1
            << QStringLiteral("bad block length 20 at offset %1").arg(next);
        QTest::newRow(row("block length shorter than a block").constData()) << start + first + o.u32(6) + o.u32(8)
                + o.u32(8) << 1 << QStringLiteral("bad block length 8 at offset %1").arg(next);
        QTest::newRow(row("section header option beyond the block").constData()) << o.section(
            o.u16(4) + o.u16(0xFFFF) + "abcd") << 0 << QStringLiteral("option 4 overruns the block at offset 0");
        QTest::newRow(row("packet option beyond the block, length 65535").constData())
            << start + first + o.packet(0, 1, "ab", o.u16(2) + o.u16(0xFFFF)) << 1
            << QStringLiteral("option 2 overruns the block at offset %1").arg(next);
    }
}

void TestPcapng::damagedFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(int, packets);
    QFETCH(QString, error);
    const ReadResult result = read(file);
    QCOMPARE(result.error, error);
    QCOMPARE(result.packets.size(), packets);
    QVERIFY(result.errorOffset >= 0);

    // Again into one packet whose buffer the reader reuses (read() keeps a copy of each, which
    // sends the reader down its copying path): the same packets, then the same error.
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    PcapngReader reader(&buffer);
    PcapngPacket packet;
    QByteArrayList seen;
    while (reader.readPacket(packet))
        seen.append(describe(packet));
    QCOMPARE(seen, describe(result.packets));
    QCOMPARE(reader.errorString(), error);
    QCOMPARE(reader.errorOffset(), result.errorOffset);
}

// A device whose read fails: the error says so, after the packets before the block.
void TestPcapng::readError_data()
{
    QTest::addColumn<qint64>("into");
    // A block starts with 8 bytes of type and length, so 3 lies within them and 20 behind them.
    QTest::newRow("in the block header") << qint64(3);
    QTest::newRow("in the block") << qint64(20);
}

void TestPcapng::readError()
{
    QFETCH(qint64, into);
    const Recording recording = mixedRecording();
    const QByteArray file = write(recording);
    const ReadResult whole = read(file);
    // Cut in the middle of the fourth packet's block.
    QBuffer probe;
    probe.setData(file);
    probe.open(QIODevice::ReadOnly);
    PcapngReader reader(&probe);
    PcapngPacket packet;
    for (int i = 0; i < 3; ++i)
        QVERIFY(reader.readPacket(packet));
    // After three packets the position is the start of the fourth block. This works because the
    // reader takes whole blocks from the device and nothing beyond them.
    const qint64 blockStart = probe.pos();
    FailingReader device(file, blockStart + into);
    const ReadResult result = read(device);
    QCOMPARE(result.error, QStringLiteral("read error in the block at offset %1: Input/output error").arg(blockStart));
    QCOMPARE(result.errorOffset, blockStart);
    // The failing block costs only itself: the three packets before it must be there unchanged.
    QCOMPARE(describe(result.packets), describe(whole.packets.first(3)));
}

// A device that delivers a block in pieces, with waits in between, gives the same packets; one
// that ends in a block reports it truncated.
void TestPcapng::sequentialDevice()
{
    const Recording recording = mixedRecording();
    const QByteArray file = write(recording);
    TrickleDevice device(file);
    const ReadResult result = read(device);
    QCOMPARE(result.error, QString());
    QCOMPARE(describe(result.packets), describe(recording.packets));

    // The start of the last block, found from the trailing length in the last four bytes. Taking 5
    // bytes off the end below cuts into that block alone, so exactly one packet is lost.
    const qint64 last = file.size() - qFromLittleEndian<quint32>(file.constData() + file.size() - 4);
    TrickleDevice cut(file.first(file.size() - 5));
    const ReadResult truncated = read(cut);
    QCOMPARE(truncated.error, QStringLiteral("truncated block at offset %1").arg(last));
    QCOMPARE(truncated.packets.size(), recording.packets.size() - 1);

    QBuffer closed;
    QCOMPARE(read(closed).error, QStringLiteral("the device is not open for reading"));
}

// A real pipe, read through QFile (blocking reads) or from a process (waitForReadyRead()): each
// packet comes as soon as its block is in the pipe, before anything more is written; a block cut
// off by the end of the stream is reported with its offset after every whole packet.
void TestPcapng::pipe_data()
{
    QTest::addColumn<bool>("process");
    QTest::newRow("QFile on a pipe") << false;
    QTest::newRow("QProcess (cat)") << true;
}

void TestPcapng::pipe()
{
    QFETCH(bool, process);
    const Recording recording = mixedRecording();
    const QByteArrayList blocks = blocksOf(write(recording));
    const int headers = 1 + int(recording.interfaces.size());
    constexpr int WHOLE = 5; // packets written whole, then half a block

    int fds[2] = {-1, -1};
    QFile file;
    QProcess cat;
    QIODevice *device = &file;
    std::function<bool(const QByteArray &)> send;
    std::function<void()> close;
    const QString catPath = program("cat");
    if (process && catPath.isEmpty())
        QSKIP("no cat");
    if (!process)
        QCOMPARE(::pipe(fds), 0);
    std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();
    auto closeWriteEnd = [&fds, once] { std::call_once(*once, [&fds] { ::close(fds[1]); }); };
    // A reader that waits for more than has been written would block for good: the watchdog
    // then ends the stream, and the comparisons below fail. Its thread starts before cat is
    // forked (ThreadSanitizer refuses a thread started after a fork).
    std::atomic<qint64> catPid {0};
    Watchdog watchdog(std::chrono::seconds(60), [process, &catPid, closeWriteEnd] {
        if (!process)
            closeWriteEnd();
        else if (const qint64 pid = catPid.load(); pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    if (process) {
        cat.start(catPath, {});
        QVERIFY(cat.waitForStarted());
        catPid = cat.processId();
        device = &cat;
        send
            = [&cat](const QByteArray &bytes) { return cat.write(bytes) == bytes.size() && cat.waitForBytesWritten(); };
        close = [&cat] { cat.closeWriteChannel(); };
    } else {
        QVERIFY(file.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        send = [&fds](const QByteArray &bytes) {
            return ::write(fds[1], bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
        };
        close = closeWriteEnd;
    }

    PcapngReader reader(device);
    PcapngPacket packet;
    qint64 offset = 0;
    for (int i = 0; i < headers + WHOLE; ++i) {
        QVERIFY(send(blocks[i]));
        offset += blocks[i].size();
        if (i >= headers) {
            QVERIFY2(reader.readPacket(packet), qPrintable(reader.errorString()));
            QCOMPARE(describe(packet), describe(recording.packets[i - headers]));
        }
    }
    QVERIFY(send(blocks[headers + WHOLE].first(blocks[headers + WHOLE].size() / 2)));
    close();
    QVERIFY(!reader.readPacket(packet));
    QVERIFY(!watchdog.disarm());
    QCOMPARE(reader.errorString(), QStringLiteral("truncated block at offset %1").arg(offset));
    QCOMPARE(reader.errorOffset(), offset);
    if (process)
        QVERIFY(cat.state() == QProcess::NotRunning || cat.waitForFinished());
}

// As the tool reads standard input: its first bytes tell a recording (peek()), which leaves them
// in QFile's buffer; the reader takes them from there and the rest from the pipe. A read that
// fails on the pipe after them is reported with the offset of its block, after the whole packets.
void TestPcapng::peekedPipe_data()
{
    QTest::addColumn<bool>("failing");
    QTest::newRow("whole") << false;
    QTest::newRow("the pipe fails after the buffered bytes") << true;
}

void TestPcapng::peekedPipe()
{
    QFETCH(bool, failing);
    const Recording recording = mixedRecording();
    const QByteArray bytes = write(recording);
    QVERIFY(bytes.size() < 65536); // the pipe holds it all, with no reader yet
    int fds[2] = {-1, -1};
    QCOMPARE(::pipe(fds), 0);
    QCOMPARE(::write(fds[1], bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
    ::close(fds[1]);
    QFile file;
    QVERIFY(file.open(fds[0], QIODevice::ReadOnly, QFileDevice::DontCloseHandle));
    QVERIFY(PcapngReader::isPcapng(file.peek(4)));
    const qint64 buffered = file.bytesAvailable();
    QVERIFY(buffered > 0);
    if (failing)
        ::close(fds[0]); // the reader's next read of the pipe fails
    const ReadResult result = read(file);
    if (!failing) {
        ::close(fds[0]);
        QCOMPARE(result.error, QString());
        QCOMPARE(describe(result.packets), describe(recording.packets));
        return;
    }
    QVERIFY2(result.error.startsWith(QLatin1String("read error in the block at offset ")), qPrintable(result.error));
    QVERIFY2(result.error.endsWith(QString::fromLocal8Bit(std::strerror(EBADF))), qPrintable(result.error));
    QVERIFY(result.errorOffset <= buffered); // the first block that needs the pipe
    QCOMPARE(describe(result.packets), describe(recording.packets.first(result.packets.size())));
}

// Many interfaces with the longest names an option holds: the reader keeps the first names
// whole, cuts the others at a character boundary, and holds a few MiB where the file holds
// hundreds; a section of more than 65536 interfaces is taken for a damaged file.
void TestPcapng::manyBigInterfaces()
{
    const Builder b(false);
    const QString name = QStringLiteral("x") + QString(32767, QChar(0x00E9)); // 65535 bytes of UTF-8
    const QByteArray interface = b.interface(252, b.option(2, name.toUtf8()) + b.option(3, "115200 8N1"));
    constexpr int COUNT = 3000;
    RepeatingDevice device(b.section(), interface, COUNT, b.packet(COUNT - 1, 1, exportedPdu("\x02\x41\x03")));
    PcapngReader reader(&device);
    PcapngPacket packet;
    QVERIFY2(reader.readPacket(packet), qPrintable(reader.errorString()));
    QCOMPARE(packet.interfaceId, COUNT - 1);
    QCOMPARE(packet.data, QByteArray("\x02\x41\x03"));
    QVERIFY(!reader.readPacket(packet));
    QCOMPARE(reader.errorString(), QString());
    const QList<PcapngInterface> interfaces = reader.interfaces();
    QCOMPARE(interfaces.size(), COUNT);
    QCOMPARE(interfaces.first().name, name);
    QCOMPARE(interfaces.first().description, QStringLiteral("115200 8N1"));
    QCOMPARE(interfaces.last().name, name.first(64)); // 127 bytes: the next character would end at 129
    QCOMPARE(interfaces.last().description, QStringLiteral("115200 8N1"));
    QCOMPARE(interfaces.last().linkType, quint16(252));
    // The whole names take 2 MiB as UTF-16; each of the others about 200 bytes (the file holds
    // 196 MB of names, which took 400 MB as they were read).
    QVERIFY2(reader.memoryUsed() < 4 * 1024 * 1024, QByteArray::number(reader.memoryUsed()).constData());

    const QByteArray empty = b.interface(252, {});
    RepeatingDevice tooMany(b.section(), empty, 65537, {});
    PcapngReader refusing(&tooMany);
    QVERIFY(!refusing.readPacket(packet));
    QCOMPARE(refusing.errorString(),
        QStringLiteral("more than 65536 interfaces in a section at offset %1").arg(28 + 65536 * empty.size()));
}

// Names and descriptions longer than an option holds are cut at a character boundary; a packet
// beyond the writer's limit is refused.
void TestPcapng::longTexts()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // An option holds at most 65535 bytes. This character takes two, so 32767 of them fill 65534
    // bytes and the next one would be split.
    PcapngWriter writer(&buffer, QString(40000, QChar(0x00E9))); // 80000 bytes of UTF-8, cut in a character
    // The one-byte x shifts the boundary: 1 + 2 * 32767 is exactly 65535, so 32768 characters fit
    // and no byte is left over.
    const QString name = QStringLiteral("x") + QString(40000, QChar(0x00E9)); // a character starts at 65535
    QCOMPARE(writer.addInterface({name, QStringLiteral("115200 8N1"), 252}), 0);
    const ReadResult result = read(buffer.data());
    QCOMPARE(result.error, QString());
    QCOMPARE(result.application, QString(32767, QChar(0x00E9)));
    QCOMPARE(result.interfaces.value(0).name, name.first(32768));
    QCOMPARE(result.interfaces.value(0).description, QStringLiteral("115200 8N1"));

    PcapngPacket packet;
    // One byte above 64 MiB. The content is left uninitialised because the packet is refused for
    // its size.
    const QByteArray huge(64 * 1024 * 1024 + 1, Qt::Uninitialized);
    QVERIFY(!writer.writePacket(packet, huge));
    QCOMPARE(writer.errorString(), QStringLiteral("a packet of 67108865 bytes is too large"));
    QCOMPARE(writer.addInterface({}), -1); // nothing more after an error
}

// A device that refuses part of a block: the call reports it, nothing more is written, and the
// file reads up to the last whole block.
void TestPcapng::failedWrites_data()
{
    QTest::addColumn<qint64>("capacity");
    const qint64 size = write(mixedRecording()).size();
    // The capacities stop the writer before the first byte, inside its headers, midway, and one
    // byte before the end.
    for (const qint64 capacity : {qint64(0), qint64(10), qint64(100), size / 2, size - 1})
        QTest::addRow("%lld bytes", static_cast<long long>(capacity)) << capacity;
}

void TestPcapng::failedWrites()
{
    QFETCH(qint64, capacity);
    const Recording recording = mixedRecording();
    FullDevice device(capacity);
    PcapngWriter writer(&device, QStringLiteral("rylutils 1.1.0"));
    int accepted = 0;
    bool refused = false;
    // The short circuit stops adding interfaces after the first refusal. The packets below are
    // offered all the same.
    for (const PcapngInterface &interface : recording.interfaces)
        refused = refused || writer.addInterface(interface) < 0;
    // The loop goes on after a refusal on purpose: if a later packet were accepted, the first
    // check inside would fail, because a file must not continue behind a block that was cut off.
    for (const PcapngPacket &packet : recording.packets) {
        if (writer.writePacket(packet)) {
            QVERIFY(!refused);
            ++accepted;
        } else {
            refused = true;
        }
    }
    QVERIFY(refused);
    QVERIFY(writer.hasError());
    QVERIFY2(
        writer.errorString().startsWith(QStringLiteral("write failed at offset ")), qPrintable(writer.errorString()));
    // The device is full to the last byte, so part of the refused block did reach it. Reading the
    // result must give the accepted packets and then an error.
    QCOMPARE(device.data.size(), capacity);

    const ReadResult result = read(device.data);
    QCOMPARE(result.packets.size(), accepted);
    QCOMPARE(describe(result.packets), describe(recording.packets.first(accepted)));
    QVERIFY(!result.error.isEmpty()); // the block cut off, or nothing at all
}

void TestPcapng::devFull()
{
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        QSKIP("no /dev/full");
    PcapngWriter writer(&full, QStringLiteral("rylutils 1.1.0"));
    // QFile buffers what it is given, so the full device only shows in this call if the writer
    // flushes the block before it returns.
    QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyS0"), {}, 252}), -1);
    QVERIFY2(
        writer.errorString().contains(QStringLiteral("write failed at offset 0")), qPrintable(writer.errorString()));
    PcapngPacket packet;
    QVERIFY(!writer.writePacket(packet));
}

// A buffered file takes a whole block and then writes only part of it (here up to a file size
// limit): the writer counts what reached the file, not what its buffer took.
void TestPcapng::shortWriteOfABufferedFile()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("limited.pcapng")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    constexpr rlim_t LIMIT = 100;
    rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = LIMIT;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN); // a write beyond the limit fails (EFBIG)
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    PcapngWriter writer(&file, QStringLiteral("rylutils 1.1.0"));
    const int id = writer.addInterface({QString(200, QLatin1Char('x')), {}, 252});
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(id, -1);
    QCOMPARE(QFileInfo(file.fileName()).size(), qint64(LIMIT));
    QCOMPARE(writer.bytesWritten(), qint64(LIMIT));
    QVERIFY2(writer.errorString().startsWith(QLatin1String("write failed at offset ")), qPrintable(writer.errorString()));
}

// A known time at or before the epoch cannot be told from an unknown one, and is written as
// unknown; an empty packet is a packet.
void TestPcapng::edgePackets()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    PcapngWriter writer(&buffer, QString());
    QCOMPARE(writer.addInterface({}), 0);
    PcapngPacket packet;
    packet.timeKnown = true;
    // The file marks an unknown time with the stamp 0, and stamps are unsigned, so neither -5 nor
    // 0 can be stored as a time.
    packet.time = -5;
    QVERIFY(writer.writePacket(packet, "x"));
    packet.time = 0;
    QVERIFY(writer.writePacket(packet, {}));
    // A negative number must be refused like one that is too high. The two packets already written
    // stay readable.
    packet.interfaceId = -1;
    QVERIFY(!writer.writePacket(packet));
    QCOMPARE(writer.errorString(), QStringLiteral("no interface -1 was added"));
    QCOMPARE(describe(read(buffer.data()).packets),
        QByteArrayList({"section 0 if 0 time unknown dir 0 proto 1 kind 0 data 78",
            "section 0 if 0 time unknown dir 0 proto 1 kind 0 data "}));
    PcapngReader nowhere(nullptr);
    QVERIFY(!nowhere.readPacket(packet));
    QCOMPARE(nowhere.errorString(), QStringLiteral("the device is not open for reading"));
}

void TestPcapng::writerRefuses()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    PcapngWriter writer(&buffer, QString());
    PcapngPacket packet;
    packet.interfaceId = 0;
    QVERIFY(!writer.writePacket(packet));
    QCOMPARE(writer.errorString(), QStringLiteral("no interface 0 was added"));
    // A refused packet leaves no trace: not even a section header is written before it.
    QCOMPARE(buffer.data().size(), 0);

    PcapngWriter nowhere(nullptr, QString());
    QCOMPARE(nowhere.addInterface({}), -1);
    QCOMPARE(nowhere.errorString(), QStringLiteral("the device is not open for writing"));
    QBuffer closed;
    PcapngWriter closedWriter(&closed, QString());
    QCOMPARE(closedWriter.addInterface({}), -1);
    QCOMPARE(closedWriter.errorString(), QStringLiteral("the device is not open for writing"));
}

// capinfos accepts the recording, and tshark with the Lua dissector shows for every packet what
// the library's decoders make of it.
void TestPcapng::wiresharkReads()
{
    const QString tshark = program("tshark");
    const QString capinfos = program("capinfos");
    if (tshark.isEmpty() || capinfos.isEmpty())
        QSKIP("tshark and capinfos are not installed (Debian: tshark)");
    QVERIFY(m_dir.isValid());
    const Recording recording = mixedRecording();
    const QString path = m_dir.filePath(QStringLiteral("mixed.pcapng"));
    QVERIFY(writeFile(path, recording));

    // With -M capinfos prints exact numbers, so the packet count can be searched for as text.
    const QByteArray info = run(capinfos, {QStringLiteral("-M"), path});
    QVERIFY(!info.isNull());
    QVERIFY2(
        info.contains("Number of packets:   " + QByteArray::number(recording.packets.size()) + '\n'), info.constData());
    QVERIFY2(info.contains("Wireshark Upper PDU export"), info.constData());
    QVERIFY2(info.contains("rylutils 1.1.0"), info.constData());

    // The fields must be listed in the order in which expectedFields() joins them, and with the
    // same separator.
    const QByteArray fields = run(tshark,
        PcapngTestSupport::tsharkArguments(path, {QStringLiteral("-E"), QStringLiteral("separator=|")},
            {"rylutils.kind", "rylutils.identifier", "rylutils.rtr", "rylutils.payload", "rylutils.error",
                "rylutils.check", "rylutils.reason", "rylutils.direction", "frame.time_epoch"}));
    QVERIFY(!fields.isNull());
    QByteArrayList lines = fields.split('\n');
    // The output ends with a line break, so the split leaves an empty last element. It is checked
    // and removed before the lines are counted.
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.size(), recording.packets.size());
    // Both sides come from different decoders: the Lua dissector within tshark and the library's
    // own functions.
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i], expectedFields(recording.packets[i]));

    // The Info column reads like the scan's line, and the error texts filter.
    const QByteArray summary = run(tshark,
        PcapngTestSupport::tsharkArguments(path,
            {QStringLiteral("-Y"), QStringLiteral("rylutils.error == \"Telegram too short\"")}, {"_ws.col.Info"}));
    // The telegram unmasks to 02 00 FD. FD is the right checksum for 02 00, but two bytes are no
    // complete header, hence the error text. Its position in the stream is what the summary line
    // begins with.
    const qsizetype offset = recording.streams[0].bytes.indexOf(QByteArray::fromHex("02808200fd03"));
    QCOMPARE(summary, QByteArray::number(offset) + "  error      \"Telegram too short\" telegram=02 80 82 00 fd 03\n");
    // The first two packets open two different streams, the SFM line inbound and outbound, so both
    // lines start at offset 0.
    const QByteArray first = run(tshark,
        PcapngTestSupport::tsharkArguments(path, {QStringLiteral("-c"), QStringLiteral("2")}, {"_ws.col.Info"}));
    QCOMPARE(first,
        QByteArray("0  discarded  3 bytes: outside a frame\n0  telegram   id=0x123 rtr=true length=0 payload=\n"));
}

// A rejected SFM telegram whose header is readable shows the identifier the decoder gives for
// it, under every check that can fail; the README's example filters by error and prints them.
void TestPcapng::dissectorRejectedIdentifiers()
{
    const QString tshark = program("tshark");
    if (tshark.isEmpty())
        QSKIP("tshark is not installed (Debian: tshark)");
    QVERIFY(m_dir.isValid());
    // Each telegram is one packet of kind "telegram", as a caller may record it.
    const QByteArrayList telegrams = {
        "0287ff007803", // checksum: 0x7ff
        "02808200fd03", // too short: masked first byte, 0x0200
        "02010105f903", // length does not match: 0x0101
        "024103", // under the minimum size, 1 byte of body: none
        "02414203", // under the minimum size, 2 bytes of body: 0x4142
        "02c1420003", // under the minimum size, the flag bit cut off: 0x4142
        "0187ff007903", // framing (first byte): 0x7ff
        "0287ff0079", // under the minimum size and not framed: 0x7ff
        "0287ff007902", // framing (last byte): 0x7ff
        "028041804203", // every pair unknown: empty content, none
        "0280418283fe03", // an unknown pair dropped: 0x0283
        "02128003", // a lone SUBST at the end: one byte, none
        "0211803f", // not framed, a lone SUBST at the end: none
        "021280823f", // not framed, a masked second byte: 0x1202
        "02ff", // 2 bytes: none
    };
    Recording recording;
    recording.interfaces = {{QStringLiteral("/dev/ttyS0"), {}, 252}};
    for (const QByteArray &hex : telegrams) {
        PcapngPacket packet;
        packet.direction = PcapngPacket::Inbound;
        packet.data = QByteArray::fromHex(hex);
        recording.packets.append(packet);
    }
    const QString path = m_dir.filePath(QStringLiteral("rejected.pcapng"));
    QVERIFY(writeFile(path, recording));
    const QByteArray fields = run(tshark,
        PcapngTestSupport::tsharkArguments(
            path, {QStringLiteral("-E"), QStringLiteral("separator=|")}, {"rylutils.error", "rylutils.identifier"}));
    QVERIFY(!fields.isNull());
    QByteArrayList expected;
    QByteArrayList checksumErrors;
    for (const PcapngPacket &packet : recording.packets) {
        const RylUtils::SfmDecodeResult decoded = RylUtils::decodeSfmTelegram(packet.data);
        QVERIFY2(!decoded.ok(), packet.data.toHex().constData());
        expected.append(QByteArray(decoded.errorText()) + '|' + headerIdField(packet.data));
        if (decoded.error() == RylUtils::TelegramError::Checksum)
            checksumErrors.append(headerIdField(packet.data));
    }
    QCOMPARE(fields.split('\n').first(expected.size()), expected);
    const auto named = std::count_if(
        expected.cbegin(), expected.cend(), [](const QByteArray &line) { return line.contains("|0x"); });
    QVERIFY(named > 0 && named < expected.size()); // the table covers both answers

    // The README's example: the time and the identifier of each checksum error.
    const QByteArray example = run(tshark,
        PcapngTestSupport::tsharkArguments(path,
            {QStringLiteral("-Y"), QStringLiteral("rylutils.error == \"Checksum error\"")},
            {"frame.time", "rylutils.identifier"}));
    QByteArrayList identifiers;
    for (const QByteArray &line : example.trimmed().split('\n'))
        identifiers.append(line.mid(line.lastIndexOf('\t') + 1));
    QCOMPARE(identifiers, checksumErrors);
}

// Recordings joined with cat: each section's streams start again at offset 0, as the reader and
// `rylutils scan` count them (per section, interface, direction and protocol).
void TestPcapng::dissectorOffsetsPerSection()
{
    const QString tshark = program("tshark");
    if (tshark.isEmpty())
        QSKIP("tshark is not installed (Debian: tshark)");
    QVERIFY(m_dir.isValid());
    const QByteArray one = write(mixedRecording());
    const QString path = m_dir.filePath(QStringLiteral("joined.pcapng"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(one + one + one) == 3 * one.size());
    file.close();

    const ReadResult result = readRecording(path);
    QCOMPARE(result.error, QString());
    QMap<std::tuple<int, int, int, int>, qint64> next;
    QByteArrayList expected;
    for (const PcapngPacket &packet : result.packets) {
        qint64 &offset
            = next[std::make_tuple(packet.section, packet.interfaceId, int(packet.direction), int(packet.protocol))];
        expected.append(QByteArray::number(packet.section + 1) + '|' + QByteArray::number(offset));
        offset += packet.data.size();
    }
    const QByteArray fields = run(tshark,
        PcapngTestSupport::tsharkArguments(
            path, {QStringLiteral("-E"), QStringLiteral("separator=|")}, {"frame.section_number", "rylutils.offset"}));
    QVERIFY(!fields.isNull());
    QByteArrayList lines = fields.split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines, expected);
}

// editcap and mergecap rewrite the blocks (and add options of their own); the library reads
// back the same packets.
void TestPcapng::wiresharkToolsRewrite()
{
    const QString editcap = program("editcap");
    const QString mergecap = program("mergecap");
    if (editcap.isEmpty() || mergecap.isEmpty())
        QSKIP("editcap and mergecap are not installed (Debian: tshark)");
    QVERIFY(m_dir.isValid());
    const Recording recording = mixedRecording();
    const QString path = m_dir.filePath(QStringLiteral("tools.pcapng"));
    QVERIFY(writeFile(path, recording));
    // The comparisons below use the file as the reader sees it before any tool has touched it.
    const ReadResult original = readRecording(path);
    QCOMPARE(original.error, QString());

    // editcap: a comment on the third packet; the packets are unchanged.
    const QString edited = m_dir.filePath(QStringLiteral("edited.pcapng"));
    QVERIFY(!run(editcap, {QStringLiteral("-a"), QStringLiteral("3:checked by hand"), path, edited}).isNull());
    const ReadResult afterEdit = readRecording(edited);
    QCOMPARE(afterEdit.error, QString());
    QCOMPARE(describe(afterEdit.packets), describe(original.packets));

    // mergecap: the recording and a second one of another line, merged by time.
    Recording second;
    second.interfaces = {{QStringLiteral("/dev/ttyACM3"), QStringLiteral("57600 8N1"), 252}};
    Stream stream;
    // The two trailing 0x02 bytes start frames that never end, so the second line has more than a
    // plain telegram to carry through the merge.
    stream.bytes = sfm(0x55, false, "second") + QByteArray::fromHex("0202");
    second.streams = {stream};
    // Lies within the time span of the first recording, so mergecap has to interleave the packets
    // of the two files.
    qint64 time = START_NS + 1000;
    second.packets = packetsOf(stream, time);
    const QString secondPath = m_dir.filePath(QStringLiteral("second.pcapng"));
    QVERIFY(writeFile(secondPath, second));
    const QString merged = m_dir.filePath(QStringLiteral("merged.pcapng"));
    QVERIFY(!run(mergecap, {QStringLiteral("-w"), merged, path, secondPath}).isNull());
    const ReadResult afterMerge = readRecording(merged);
    QCOMPARE(afterMerge.error, QString());
    QMap<QString, QByteArrayList> expected = byStream(original);
    const QMap<QString, QByteArrayList> secondStreams = byStream(readRecording(secondPath));
    // The second line has an interface name of its own, so its keys are new and replace nothing
    // from the first file.
    for (auto it = secondStreams.begin(); it != secondStreams.end(); ++it)
        expected.insert(it.key(), it.value());
    // Comparing by stream leaves mergecap free to interleave the lines, but within each stream
    // every packet must be there, unchanged and in order.
    QCOMPARE(byStream(afterMerge), expected);
}

QTEST_GUILESS_MAIN(TestPcapng)
// Comments go with their packet, in order, after "time unknown"; a comment beyond what an option
// holds is cut at a character boundary; Wireshark shows them as frame.comment.
void TestPcapng::packetComments()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    PcapngWriter writer(&buffer, QStringLiteral("app 1"));
    QCOMPARE(writer.addInterface({QStringLiteral("/dev/ttyS0"), QStringLiteral("115200 8N1")}), 0);
    PcapngPacket packet;
    packet.time = 1700000000123456789;
    packet.timeKnown = true;
    packet.direction = PcapngPacket::Inbound;
    const QString longComment = QString(40000, QChar(0x20AC)); // 120000 bytes of UTF-8
    const QList<QStringList> comments = {
        {QStringLiteral("fault: wrong check byte"), QStringLiteral("line lost: hung up")},
        {},
        {QString(), QStringLiteral("\u00fcber")},
        {longComment},
    };
    for (const QStringList &list : comments)
        QVERIFY(writer.writePacket(packet, QByteArrayView("\x02\x03", 2), list));
    packet.timeKnown = false;
    QVERIFY(writer.writePacket(packet, QByteArrayView("\x02\x03", 2), {QStringLiteral("noise")}));

    buffer.close();
    buffer.open(QIODevice::ReadOnly);
    PcapngReader reader(&buffer);
    PcapngPacket read;
    QVERIFY(reader.packetComments().isEmpty());
    const QList<QStringList> expected = {
        comments[0],
        {},
        {QStringLiteral("\u00fcber")},
        {QString(21845, QChar(0x20AC))}, // 65535 bytes: whole characters only
        {QStringLiteral("time unknown"), QStringLiteral("noise")},
    };
    for (const QStringList &list : expected) {
        QVERIFY(reader.readPacket(read));
        QCOMPARE(reader.packetComments(), list);
        QCOMPARE(read.data, QByteArray("\x02\x03", 2));
    }
    QVERIFY(!reader.readPacket(read));
    QVERIFY(!reader.hasError());
    QCOMPARE(reader.packetComments(), expected.last()); // the end leaves them as they were

    const QString tshark = program("tshark");
    if (tshark.isEmpty())
        QSKIP("tshark is not installed (Debian: tshark)");
    QVERIFY(m_dir.isValid());
    const QString path = m_dir.filePath(QStringLiteral("comments.pcapng"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(buffer.data());
    file.close();
    const QByteArray fields = run(tshark,
        PcapngTestSupport::tsharkArguments(path, {QStringLiteral("-c"), QStringLiteral("1"),
            QStringLiteral("-E"), QStringLiteral("aggregator=|")}, {"frame.comment"}));
    QCOMPARE(fields, QByteArray("fault: wrong check byte|line lost: hung up\n"));
}

#include "tst_pcapng.moc"
