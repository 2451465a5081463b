// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_PCAPNG_H
#define RYLUTILSCORE_PCAPNG_H

#include <RylUtilsCore/rylutilscore_export.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTypeInfo>

#include <memory>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

/**
 * @file
 * Recordings of serial lines in pcapng, the file format of Wireshark and tcpdump.
 *
 * A recording written by PcapngWriter holds one section. Each line is an interface
 * (if_name: the device as the user named it, if_description: its settings such as
 * "115200 8N1", if_tsresol: nanoseconds) of link type 252, LINKTYPE_WIRESHARK_UPPER_PDU. Each
 * segment of a line's byte stream (a telegram, a rejected telegram, a discarded range, an
 * unfinished frame) is one Enhanced Packet Block, in stream order, so the packets' data joined
 * are exactly the bytes of the line. The packet data start with Wireshark's exported-PDU tags
 * (big-endian type and length, the value padded to 4 bytes, closed by tag 0):
 * - tag 12, the name of the dissector: "rylutils.sfm" or "rylutils.esc", which the Lua
 *   dissector installed with the tool (share/rylutils/wireshark/rylutils.lua) registers;
 * - tag 35, the direction (Wireshark's P2P direction): 1 received (inbound), 0 sent (outbound);
 * - tag 32, the kind of segment, TelegramSplitter::Segment::Kind as a 32-bit number
 *   (0 telegram, 1 outside a frame, 2 interrupted, 3 too long, 4 incomplete); Wireshark shows
 *   it as a "dissector table value", which it does not use when tag 12 names the dissector.
 * The direction is also in the packet's epb_flags (inbound 01, outbound 10 in bits 0 and 1).
 * A packet whose time is unknown (a raw capture converted afterwards) has the time stamp 0 and
 * the comment "time unknown".
 */
namespace RylUtils {

/** A line of a recording: a pcapng interface. */
struct PcapngInterface
{
    /** if_name: the device as the user named it, such as "/dev/ttyUSB0" or "tcp://host:4001". */
    QString name;
    /** if_description: the line's settings, such as "115200 8N1". */
    QString description;
    /** The link type; the writer always writes 252 (LINKTYPE_WIRESHARK_UPPER_PDU). */
    quint16 linkType = 252;
};

/** One packet of a recording: a segment of a line's byte stream. */
struct PcapngPacket
{
    /** Which way the bytes went. The values are those of epb_flags' bits 0 and 1. */
    enum Direction : quint8 {
        UnknownDirection = 0, ///< not recorded
        Inbound = 1, ///< received from the line
        Outbound = 2, ///< sent to the line
    };

    /** The decoder that the packet's bytes are meant for. */
    enum Protocol : quint8 {
        UnknownProtocol = 0, ///< none of ours: another dissector's packet, or another link type
        Sfm = 1, ///< SFM telegrams (dissector "rylutils.sfm")
        Esc = 2, ///< ESC telegrams (dissector "rylutils.esc")
    };

    /**
     * The earliest time the reader gives, in nanoseconds since the epoch: -(2^62 - 1), about
     * the year 1824. A time stamp before it (a hostile if_tsoffset) is read as this time.
     */
    static constexpr qint64 MinimumTime = -((Q_INT64_C(1) << 62) - 1);
    /**
     * The latest time the reader gives, in nanoseconds since the epoch: 2^62 - 1, about the
     * year 2116. A time stamp beyond it (a 64-bit stamp, a fine if_tsresol or a large
     * if_tsoffset) is read as this time. Within [MinimumTime, MaximumTime], the negation of a
     * time, the difference and the sum of two times are all within the range of qint64.
     */
    static constexpr qint64 MaximumTime = (Q_INT64_C(1) << 62) - 1;

    /** The section the packet belongs to, counted from 0; the writer writes one (0). */
    int section = 0;
    /** The interface (line) within its section, as returned by PcapngWriter::addInterface(). */
    int interfaceId = 0;
    /**
     * Nanoseconds since the Unix epoch (UTC) of the read that brought the first byte. A packet
     * read by PcapngReader has a time within [MinimumTime, MaximumTime], whatever the file holds
     * (its time stamp, if_tsresol and if_tsoffset are combined without overflow, and clamped).
     */
    qint64 time = 0;
    /** False when the time is unknown (a time stamp of 0 in the file); time is then 0. */
    bool timeKnown = false;
    /** Which way the bytes went. */
    Direction direction = UnknownDirection;
    /** SFM or ESC; UnknownProtocol for a packet that is not ours (see PcapngReader). */
    Protocol protocol = Sfm;
    /** What the bytes are: a telegram, or why they were discarded. */
    TelegramSplitter::Segment::Kind kind = TelegramSplitter::Segment::Telegram;
    /** The bytes as they came over the line (without the exported-PDU tags). */
    QByteArray data;
};

/**
 * Writes a recording in pcapng to a QIODevice: a section header naming the application, one
 * interface per line, then one packet per segment of each line's stream.
 *
 * Nothing is written half: each block is built in memory and handed to the device in one
 * write(). A file device (QFile, QSaveFile) is flushed after each block, so that the recording
 * can be read while it grows and a full disk is reported by the call that met it. When the
 * device refuses a block, or takes only part of it, the call returns false, errorString() says
 * why, and the writer writes nothing more: the file stays readable up to the last whole block
 * (PcapngReader then reports the truncated one).
 *
 * The writer does not own the device, which must be open for writing and outlive the writer.
 * It writes sequentially from the device's current position. Not thread-safe: use a writer from
 * one thread at a time.
 */
class RYLUTILSCORE_EXPORT PcapngWriter
{
public:
    /**
     * A writer on @p device. @p application goes into the section header's shb_userappl, for
     * example "rylutils 1.1.0". Nothing is written until the first interface is added.
     */
    PcapngWriter(QIODevice *device, const QString &application);
    ~PcapngWriter();
    PcapngWriter(const PcapngWriter &) = delete;
    PcapngWriter &operator=(const PcapngWriter &) = delete;

    /**
     * Writes an interface description for a line (and, first, the section header), and returns
     * its interface id (0, 1, ... in the order added), or -1 when the write failed.
     */
    [[nodiscard]] int addInterface(const PcapngInterface &interface);

    /**
     * Writes @p packet as one Enhanced Packet Block of the interface packet.interfaceId.
     * packet.section is ignored. A packet whose timeKnown is false is stamped 0 and commented
     * "time unknown"; so is one whose time is 0 or before 1970, which pcapng cannot tell apart
     * from an unknown time. Returns false, writing nothing, for an interface that was not added or a
     * packet of more than 64 MiB, and false when the device refuses the block.
     */
    [[nodiscard]] bool writePacket(const PcapngPacket &packet);

    /**
     * Writes a packet of @p data, with everything else from @p packet (whose data is ignored),
     * as writePacket(const PcapngPacket &) does. For bytes the caller holds anyway, such as a
     * telegram handed out by TelegramChannel: nothing is copied but into the block.
     */
    [[nodiscard]] bool writePacket(const PcapngPacket &packet, QByteArrayView data);

    /**
     * Writes a packet of @p data with @p comments, each one opt_comment option in UTF-8 (cut at
     * a character boundary to the 65535 bytes an option holds; empty ones are left out), after
     * the "time unknown" comment when there is one. Wireshark shows them as the packet's comments
     * (`frame.comment`). Otherwise as writePacket(const PcapngPacket &, QByteArrayView).
     */
    [[nodiscard]] bool writePacket(const PcapngPacket &packet, QByteArrayView data, const QStringList &comments);

    /** True once a write failed or was refused; the writer then writes nothing more. */
    [[nodiscard]] bool hasError() const noexcept;
    /** What went wrong, in English; empty while hasError() is false. */
    [[nodiscard]] QString errorString() const;
    /** Bytes written so far: the offset of the next block from where the writer started. */
    [[nodiscard]] qint64 bytesWritten() const noexcept;

private:
    std::unique_ptr<class PcapngWriterPrivate> d;
};

/**
 * Reads pcapng files: recordings written by PcapngWriter, and what Wireshark's tools make of
 * them (editcap, mergecap, Wireshark's "Save As").
 *
 * It reads both byte orders, several sections one after the other, any number of interfaces,
 * time resolutions other than nanoseconds (if_tsresol as a power of 10 or of 2, microseconds
 * when absent) and if_tsoffset. Unknown blocks (interface statistics, name resolution, ...) and
 * unknown options are skipped. Enhanced and Simple Packet Blocks are read; a packet that is not
 * one of ours (another link type, or exported-PDU tags naming another dissector) comes with
 * protocol UnknownProtocol and its data as stored.
 *
 * The reader streams: it holds one block at a time, whatever the file's size, and never seeks.
 * Of a section's interfaces it keeps what reading the packets takes (link type, snap length,
 * time resolution and offset) and their names and descriptions: whole while they total up to
 * 1 MiB of UTF-8, cut to their first 128 bytes (at a character boundary) beyond that. A section
 * of more than 65536 interfaces is taken for a damaged file. So its memory (memoryUsed()) stays
 * within one block and the interfaces' essentials, whatever the file holds.
 *
 * Every length in the file is checked against what holds it before it is used: a block's length
 * against its trailing copy and the file, an option's against its block, a packet's captured
 * length against its block and its original length (in a Simple Packet Block, the original
 * length cut to the interface's snap length), exported-PDU tags against the packet's data.
 *
 * On a sequential device (a pipe, a socket, a process) it returns each packet as soon as its
 * block has arrived, never waiting for more of the stream: it waits in waitForReadyRead() for
 * the rest of a block, and the buffer of a block grows with the bytes that arrive, not with what
 * its length field claims. A pipe read through a buffered QFile (opened on a name or a file
 * descriptor, such as standard input) is read from its descriptor, after what QFile has
 * buffered, with blocking reads: a QFile that would fill its buffer first would wait for 16 KiB.
 * (A QFile opened on a FILE * must then not hold bytes in the FILE's own buffer.)
 * A damaged or truncated file ends the reading with an error that names the offset of the block,
 * for example "truncated block at offset 1234"; every whole packet before that block has been
 * returned first. A caller that reads to the end therefore takes each packet readPacket() gives,
 * and when it returns false, checks hasError(): errorString() (which names errorOffset()) is
 * then the damage to report, after all of the packets that could be used.
 *
 * The reader does not own the device, which must be open for reading and outlive the reader.
 * Not thread-safe: use a reader from one thread at a time.
 */
class RYLUTILSCORE_EXPORT PcapngReader
{
public:
    /**
     * True when @p head, the first bytes of a file, start with the section header block's type
     * (0A 0D 0D 0A), as every pcapng file does: tells a recording from a raw capture of a line.
     * A raw capture that happens to start with these bytes is taken for a recording, which the
     * reader then rejects. False for fewer than 4 bytes.
     */
    [[nodiscard]] static bool isPcapng(QByteArrayView head) noexcept
    {
        return head.size() >= 4 && head[0] == '\x0a' && head[1] == '\x0d' && head[2] == '\x0d' && head[3] == '\x0a';
    }

    /** A reader of @p device, from its current position. Nothing is read before readPacket(). */
    explicit PcapngReader(QIODevice *device);
    ~PcapngReader();
    PcapngReader(const PcapngReader &) = delete;
    PcapngReader &operator=(const PcapngReader &) = delete;

    /**
     * Reads up to the next packet and stores it in @p packet. Returns false at the end of the
     * file and on an error (see hasError()); @p packet is then unchanged. An empty device is no
     * pcapng file: an error. The data goes into @p packet's own buffer when it is large enough and
     * not shared, so that reading into one packet in a loop allocates nothing per packet; a copy
     * of the previous packet's data that the caller kept stays as it was.
     */
    [[nodiscard]] bool readPacket(PcapngPacket &packet);

    /**
     * The comments (opt_comment) of the packet that the last successful readPacket() returned,
     * in the order the file holds them ("time unknown" included); empty for a packet without
     * any, and before the first packet. A failed readPacket() leaves them as they were.
     */
    [[nodiscard]] QStringList packetComments() const;

    /** True once reading stopped at a damaged or truncated block, or a read error. */
    [[nodiscard]] bool hasError() const noexcept;
    /** What went wrong, with the offset, in English; empty while hasError() is false. */
    [[nodiscard]] QString errorString() const;
    /** Offset of the block that could not be read, from where the reader started; -1 if none. */
    [[nodiscard]] qint64 errorOffset() const noexcept;

    /** shb_userappl of the section being read (of the last packet's section): who wrote it. */
    [[nodiscard]] QString application() const;
    /** The interfaces of the section being read so far, by interface id. */
    [[nodiscard]] QList<PcapngInterface> interfaces() const;

    /**
     * Bytes of memory the reader holds now: its block buffer (as large as the largest block
     * read so far) and what it keeps of the section's interfaces and header. It stays within
     * the largest block plus the interfaces' essentials (see the class description), whatever
     * the file holds. Not counted: the packet that readPacket() fills, which the caller owns.
     */
    [[nodiscard]] qint64 memoryUsed() const noexcept;

private:
    std::unique_ptr<class PcapngReaderPrivate> d;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::PcapngInterface, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::PcapngPacket, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_PCAPNG_H
