// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/pcapng.h>

#include <QtCore/QFileDevice>
#include <QtCore/QIODevice>
#include <QtCore/QStringList>
#include <QtCore/QVarLengthArray>
#include <QtCore/QtEndian>

#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

namespace RylUtils {

namespace {

using Segment = TelegramSplitter::Segment;

// Block types.
constexpr quint32 SECTION_HEADER_BLOCK = 0x0A0D0D0A;
constexpr quint32 INTERFACE_DESCRIPTION_BLOCK = 0x00000001;
constexpr quint32 SIMPLE_PACKET_BLOCK = 0x00000003;
constexpr quint32 ENHANCED_PACKET_BLOCK = 0x00000006;
// The reader compares the stored number with this value and with its byte-swapped form; which of
// the two matches tells it the byte order of the whole section.
constexpr quint32 BYTE_ORDER_MAGIC = 0x1A2B3C4D;

// Options.
constexpr quint16 OPT_ENDOFOPT = 0;
constexpr quint16 OPT_COMMENT = 1;
constexpr quint16 SHB_USERAPPL = 4;
constexpr quint16 IF_NAME = 2;
constexpr quint16 IF_DESCRIPTION = 3;
constexpr quint16 IF_TSRESOL = 9;
constexpr quint16 IF_TSOFFSET = 14;
constexpr quint16 EPB_FLAGS = 2;

// The link type of Wireshark's exported PDUs, and its tags.
constexpr quint16 LINKTYPE_WIRESHARK_UPPER_PDU = 252;
constexpr quint16 EXP_PDU_TAG_END_OF_OPT = 0;
constexpr quint16 EXP_PDU_TAG_DISSECTOR_NAME = 12;
constexpr quint16 EXP_PDU_TAG_TABLE_NUM_VAL = 32; // carries the segment's kind
constexpr quint16 EXP_PDU_TAG_P2P_DIRECTION = 35;
// These numbers differ from PcapngPacket::Direction: sent is 0 here but Outbound is 2 there, so
// writePacket() and parseExportedPdu() convert between the two instead of casting.
constexpr qint32 P2P_DIR_SENT = 0;
constexpr qint32 P2P_DIR_RECV = 1;

// Both names must have the same length, a multiple of 4: writePacket() copies a fixed number of
// bytes for either of them and adds no padding. Its static_assert lines stop the build otherwise.
constexpr char SFM_DISSECTOR[] = "rylutils.sfm";
constexpr char ESC_DISSECTOR[] = "rylutils.esc";
// Meant for people looking at the packet. The reader never looks at comments; it recognises an
// unknown time by the zero time stamp alone.
constexpr char TIME_UNKNOWN_COMMENT[] = "time unknown";

// Blocks are at most this large (Wireshark's own limit is 16 MiB for most blocks); a longer
// length field marks a damaged file rather than a reason to allocate.
constexpr quint32 MAXIMUM_BLOCK_SIZE = 128 * 1024 * 1024;
// Applies to the line's bytes alone. With tags, padding and options added, the largest block the
// writer builds is still far below MAXIMUM_BLOCK_SIZE, so the reader accepts it.
constexpr qsizetype MAXIMUM_PACKET_SIZE = 64 * 1024 * 1024;

// A block read from a device that does not know its size (a pipe) grows by this much at a time
// as its bytes arrive, so that a length field alone allocates no more than this.
constexpr qsizetype READ_CHUNK_SIZE = 1024 * 1024;

// What the reader keeps of a section's interfaces: at most this many, whose names and
// descriptions are kept whole up to this many bytes of UTF-8 in all, and cut to the last size
// beyond that.
constexpr qsizetype MAXIMUM_INTERFACES = 65536;
constexpr qsizetype INTERFACE_TEXT_BUDGET = 1024 * 1024;
constexpr qsizetype CUT_INTERFACE_TEXT_SIZE = 128;

// Also the scale of if_tsoffset, which counts whole seconds.
constexpr qint64 NANOSECONDS_PER_SECOND = 1000000000;

// Copies @p bytes into @p target, in its own buffer when it has one (no allocation once it is
// large enough), else in a new one.
void setData(QByteArray &target, QByteArrayView bytes)
{
    // A buffer shared with another QByteArray is left alone, so copies of earlier data that a
    // caller kept do not change. The bytes must not lie inside the target, since the resize and
    // copy below would overwrite them.
    if (!target.isDetached() || target.capacity() < bytes.size()) {
        target = bytes.toByteArray();
        return;
    }
    target.resize(bytes.size());
    if (!bytes.isEmpty())
        std::memcpy(target.data(), bytes.data(), static_cast<size_t>(bytes.size()));
}

// Rounds up to the next multiple of 4: 5 gives 8 & ~3 = 8, while 8 gives 11 & ~3 = 8 and 0 stays
// 0.
constexpr qsizetype padded(qsizetype size) noexcept
{
    return (size + 3) & ~qsizetype(3);
}

// --- Writing (always little-endian) ------------------------------------------------------------

void put16(QByteArray &out, quint16 value)
{
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// Pads according to the size of the whole buffer, not of the last value. This is right only while
// the buffer starts at a block's first byte, because then its offsets are aligned just as the
// block's are.
void padTo4(QByteArray &out)
{
    out.append(padded(out.size()) - out.size(), '\0');
}

void putOption(QByteArray &out, quint16 code, QByteArrayView value)
{
    put16(out, code);
    // The length field holds the size without padding; a reader has to round it up itself to find
    // the next option. The value must fit 16 bits, which putTextOption() ensures for text.
    put16(out, static_cast<quint16>(value.size()));
    out.append(value.data(), value.size());
    padTo4(out);
}

// The size of the longest start of @p utf8 of at most @p size bytes that does not end within a
// character.
qsizetype utf8Cut(QByteArrayView utf8, qsizetype size) noexcept
{
    if (utf8.size() <= size)
        return utf8.size();
    while (size > 0 && (static_cast<unsigned char>(utf8[size]) & 0xC0) == 0x80)
        --size;
    return size;
}

// Appends the option, cut to what an option holds (65535 bytes, at a UTF-8 character boundary).
void putTextOption(QByteArray &out, quint16 code, const QString &text)
{
    if (text.isEmpty())
        return;
    QByteArray utf8 = text.toUtf8();
    utf8.truncate(utf8Cut(utf8, 0xFFFF));
    putOption(out, code, utf8);
}

// Starts a block: type and a length to be filled in by finishBlock().
QByteArray startBlock(quint32 type, qsizetype reserve)
{
    QByteArray block;
    block.reserve(reserve + 16);
    put32(block, type);
    put32(block, 0);
    return block;
}

// Must be the last step, as the length is taken from the block's current size. The 4 added are the
// trailing length itself, which is appended only after the total has been stored at offset 4.
void finishBlock(QByteArray &block)
{
    const auto length = static_cast<quint32>(block.size() + 4);
    qToLittleEndian(length, block.data() + 4);
    put32(block, length);
}

void endOptions(QByteArray &block)
{
    put16(block, OPT_ENDOFOPT);
    put16(block, 0);
}

const char *dissectorName(PcapngPacket::Protocol protocol)
{
    return protocol == PcapngPacket::Esc ? ESC_DISSECTOR : SFM_DISSECTOR;
}

} // namespace

// State shared by the writer's calls. The first error sticks: once the text is set, no call
// touches the device again, so nothing can follow a block that was cut short.
class PcapngWriterPrivate
{
public:
    bool write(const char *bytes, qsizetype size);
    bool write(const QByteArray &block) { return write(block.constData(), block.size()); }

    QIODevice *device = nullptr;
    QFileDevice *file = nullptr; // the device, when it is a file: flushed after each block
    QByteArray scratch; // the packet block being built, reused so that writing allocates nothing
    QString application;
    QString error;
    // Includes the bytes of a block that the device took only in part.
    qint64 written = 0;
    int interfaces = 0;
    bool headerWritten = false;
};

bool PcapngWriterPrivate::write(const char *bytes, qsizetype size)
{
    if (!error.isEmpty())
        return false;
    // Checked once: a device closed later fails its write() (with Qt's warning), which is reported.
    if (!headerWritten && (!device || !device->isWritable())) {
        error = QStringLiteral("the device is not open for writing");
        return false;
    }
    const qint64 n = device->write(bytes, size);
    bool ok = n == size;
    qint64 taken = qMax<qint64>(n, 0);
    if (ok && file && !file->flush()) {
        // A buffered file takes the whole block into its buffer; what the flush could not write
        // stays there, and is not in the file.
        ok = false;
        taken = qMax<qint64>(0, taken - file->bytesToWrite());
    }
    written += taken;
    if (!ok) {
        const qint64 start = written - taken;
        QString reason = device->errorString();
        if (reason.isEmpty() || reason == QStringLiteral("Unknown error"))
            reason = QStringLiteral("the device took %1 of %2 bytes").arg(taken).arg(size);
        error = QStringLiteral("write failed at offset %1: %2").arg(start).arg(reason);
        return false;
    }
    return true;
}

PcapngWriter::PcapngWriter(QIODevice *device, const QString &application)
    : d(new PcapngWriterPrivate)
{
    d->device = device;
    // Null for a device that is not a file, such as a socket or a buffer; write() then skips the
    // flush.
    d->file = qobject_cast<QFileDevice *>(device);
    d->application = application;
}

PcapngWriter::~PcapngWriter() = default;

int PcapngWriter::addInterface(const PcapngInterface &interface)
{
    // The section header goes out with the first interface. The flag is set only after the header
    // was written, and a failure leaves the error set, so a second header is never attempted.
    if (!d->headerWritten) {
        QByteArray block = startBlock(SECTION_HEADER_BLOCK, 64);
        put32(block, BYTE_ORDER_MAGIC);
        put16(block, 1); // version 1.0
        put16(block, 0);
        // The section length is one 64-bit field. Minus one has all bits set, so its two halves
        // are the same and their order does not matter.
        put32(block, 0xFFFFFFFF); // section length unknown (-1)
        put32(block, 0xFFFFFFFF);
        putTextOption(block, SHB_USERAPPL, d->application);
        endOptions(block);
        finishBlock(block);
        if (!d->write(block))
            return -1;
        d->headerWritten = true;
    }
    QByteArray block = startBlock(INTERFACE_DESCRIPTION_BLOCK, 64);
    put16(block, LINKTYPE_WIRESHARK_UPPER_PDU);
    put16(block, 0); // reserved
    put32(block, 0); // no snap length
    putTextOption(block, IF_NAME, interface.name);
    putTextOption(block, IF_DESCRIPTION, interface.description);
    // The high bit is clear, which selects a power of 10, and the low bits give the exponent:
    // 10^-9 seconds. Packet times can therefore be stored unconverted. Without this option readers
    // assume microseconds.
    putOption(block, IF_TSRESOL, QByteArrayView("\x09", 1)); // nanoseconds
    endOptions(block);
    finishBlock(block);
    if (!d->write(block))
        return -1;
    // The number is used up only after the block was written, so the ids handed out match the
    // order of the interface blocks in the file, which is how a reader numbers them.
    return d->interfaces++;
}

bool PcapngWriter::writePacket(const PcapngPacket &packet)
{
    return writePacket(packet, packet.data);
}

bool PcapngWriter::writePacket(const PcapngPacket &packet, QByteArrayView data)
{
    return writePacket(packet, data, QStringList());
}

bool PcapngWriter::writePacket(const PcapngPacket &packet, QByteArrayView data, const QStringList &comments)
{
    if (!d->error.isEmpty())
        return false;
    if (packet.interfaceId < 0 || packet.interfaceId >= d->interfaces) {
        d->error = QStringLiteral("no interface %1 was added").arg(packet.interfaceId);
        return false;
    }
    const qsizetype dataSize = data.size();
    if (dataSize > MAXIMUM_PACKET_SIZE) {
        d->error = QStringLiteral("a packet of %1 bytes is too large").arg(dataSize);
        return false;
    }
    const bool directed = packet.direction == PcapngPacket::Inbound || packet.direction == PcapngPacket::Outbound;
    const bool timeKnown = packet.timeKnown && packet.time > 0;
    const quint64 stamp = timeKnown ? static_cast<quint64>(packet.time) : 0;

    // The block in one piece: header, exported-PDU tags (dissector name, direction, kind), data,
    // padding, options (epb_flags, comment), trailing length.
    constexpr qsizetype NAME_SIZE = sizeof(SFM_DISSECTOR) - 1; // both names: 12 bytes, no padding
    static_assert(NAME_SIZE % 4 == 0 && sizeof(ESC_DISSECTOR) == sizeof(SFM_DISSECTOR));
    constexpr qsizetype COMMENT_SIZE = sizeof(TIME_UNKNOWN_COMMENT) - 1; // 12 bytes, no padding
    static_assert(COMMENT_SIZE % 4 == 0);
    const qsizetype tagsSize = 4 + NAME_SIZE + (directed ? 8 : 0) + 8 + 4;
    const qsizetype pduSize = tagsSize + dataSize;
    // The caller's comments in UTF-8, each cut to what an option holds; none in the common case.
    QVarLengthArray<QByteArray, 2> extra;
    qsizetype extraSize = 0;
    for (const QString &comment : comments) {
        if (comment.isEmpty())
            continue;
        QByteArray utf8 = comment.toUtf8();
        utf8.truncate(utf8Cut(utf8, 0xFFFF));
        extraSize += 4 + padded(utf8.size());
        extra.append(std::move(utf8));
    }
    const qsizetype optionsSize = (directed ? 8 : 0) + (timeKnown ? 0 : 4 + COMMENT_SIZE) + extraSize + 4;
    const qsizetype blockSize = 28 + padded(pduSize) + optionsSize + 4;
    QByteArray &block = d->scratch; // grows to the largest block, and stays
    if (block.size() < blockSize)
        block.resize(blockSize);
    char *out = block.data();
    const auto le32 = [&out](quint32 value) {
        qToLittleEndian(value, out);
        out += 4;
    };
    const auto le16 = [&out](quint16 value) {
        qToLittleEndian(value, out);
        out += 2;
    };
    const auto be16 = [&out](quint16 value) {
        qToBigEndian(value, out);
        out += 2;
    };
    const auto be32 = [&out](quint32 value) {
        qToBigEndian(value, out);
        out += 4;
    };
    le32(ENHANCED_PACKET_BLOCK);
    le32(static_cast<quint32>(blockSize));
    le32(static_cast<quint32>(packet.interfaceId));
    le32(static_cast<quint32>(stamp >> 32));
    le32(static_cast<quint32>(stamp & 0xFFFFFFFF));
    le32(static_cast<quint32>(pduSize));
    le32(static_cast<quint32>(pduSize));
    be16(EXP_PDU_TAG_DISSECTOR_NAME);
    be16(static_cast<quint16>(NAME_SIZE));
    std::memcpy(out, dissectorName(packet.protocol), NAME_SIZE);
    out += NAME_SIZE;
    if (directed) {
        be16(EXP_PDU_TAG_P2P_DIRECTION);
        be16(4);
        be32(static_cast<quint32>(packet.direction == PcapngPacket::Inbound ? P2P_DIR_RECV : P2P_DIR_SENT));
    }
    be16(EXP_PDU_TAG_TABLE_NUM_VAL);
    be16(4);
    be32(packet.kind);
    be16(EXP_PDU_TAG_END_OF_OPT);
    be16(0);
    if (dataSize > 0)
        std::memcpy(out, data.data(), static_cast<size_t>(dataSize));
    out += dataSize;
    for (qsizetype pad = padded(pduSize) - pduSize; pad > 0; --pad)
        *out++ = '\0';
    if (directed) {
        le16(EPB_FLAGS);
        le16(4);
        le32(packet.direction);
    }
    if (!timeKnown) {
        le16(OPT_COMMENT);
        le16(static_cast<quint16>(COMMENT_SIZE));
        std::memcpy(out, TIME_UNKNOWN_COMMENT, COMMENT_SIZE);
        out += COMMENT_SIZE;
    }
    for (const QByteArray &utf8 : extra) {
        le16(OPT_COMMENT);
        le16(static_cast<quint16>(utf8.size()));
        std::memcpy(out, utf8.constData(), static_cast<size_t>(utf8.size()));
        out += utf8.size();
        for (qsizetype pad = padded(utf8.size()) - utf8.size(); pad > 0; --pad)
            *out++ = '\0';
    }
    le16(OPT_ENDOFOPT);
    le16(0);
    le32(static_cast<quint32>(blockSize));
    Q_ASSERT(out == block.constData() + blockSize);
    return d->write(block.constData(), blockSize);
}

bool PcapngWriter::hasError() const noexcept
{
    return !d->error.isEmpty();
}

QString PcapngWriter::errorString() const
{
    return d->error;
}

qint64 PcapngWriter::bytesWritten() const noexcept
{
    return d->written;
}

// --- Reading -----------------------------------------------------------------------------------

namespace {

// An interface as the reader needs it to turn time stamps into nanoseconds and to cut packets.
struct InterfaceState
{
    PcapngInterface info;
    quint32 snapLength = 0; // 0: no limit
    bool decimal = true; // if_tsresol: a power of 10 (true) or of 2
    // With the decimal flag above, this default means microseconds, the pcapng resolution for an
    // interface without if_tsresol.
    int exponent = 6; // units of 10^-exponent or 2^-exponent seconds
    qint64 offsetSeconds = 0; // if_tsoffset
};

// The time stamp in nanoseconds, clamped to [PcapngPacket::MinimumTime, PcapngPacket::MaximumTime].
// Computed in 128 bits, where no stamp, resolution or offset can overflow: a stamp is below
// 2^64, a factor at most 10^9, an offset's nanoseconds within 2^94.
qint64 toNanoseconds(quint64 stamp, const InterfaceState &interface)
{
    __extension__ typedef __int128 Wide;
    Wide ns = 0;
    if (interface.decimal) {
        if (interface.exponent <= 9) {
            Wide factor = 1;
            for (int i = interface.exponent; i < 9; ++i)
                factor *= 10;
            ns = Wide(stamp) * factor;
        } else {
            Wide divisor = 1;
            for (int i = 9; i < interface.exponent && divisor < Wide(std::numeric_limits<quint64>::max()); ++i)
                divisor *= 10;
            ns = Wide(stamp) / divisor;
        }
    } else {
        // 2^-exponent seconds, exponent 0 to 127: ns = stamp * 10^9 / 2^exponent.
        const Wide scaled = Wide(stamp) * NANOSECONDS_PER_SECOND;
        ns = interface.exponent >= 127 ? 0 : scaled >> interface.exponent;
    }
    ns += Wide(interface.offsetSeconds) * NANOSECONDS_PER_SECOND;
    if (ns > Wide(PcapngPacket::MaximumTime))
        return PcapngPacket::MaximumTime;
    if (ns < Wide(PcapngPacket::MinimumTime))
        return PcapngPacket::MinimumTime;
    return static_cast<qint64>(ns);
}

} // namespace

class PcapngReaderPrivate
{
public:
    // Reads the next block into `block` (whole, trailing length included); false at the end or
    // on an error.
    bool readBlock();
    bool fail(const QString &what, qint64 at);
    bool failRead()
    {
        return fail(QStringLiteral("read error in the block at offset %1: %2")
                        .arg(blockOffset)
                        .arg(readError.isEmpty() ? device->errorString() : readError),
            blockOffset);
    }
    // Reads exactly n bytes, appending them to `block`; false if the device has fewer.
    bool readExactly(qsizetype n);
    // Reads up to n bytes into `to`; the number read, which is less than n only at the end (or
    // on a read error, with readFailed set).
    qsizetype readUpTo(char *to, qsizetype n)
    {
        if (pipeHandle == UNKNOWN_HANDLE)
            pipeHandle = pipeHandleOf(device);
        if (pipeHandle >= 0)
            return readPipe(to, n);
        qsizetype got = 0;
        while (got < n) {
            const qint64 r = device->read(to + got, n - got);
            if (r < 0) {
                readFailed = true;
                break;
            }
            if (r == 0) {
                // A sequential device (a socket, a process) may have more later: wait for it.
                if (!device->isSequential() || !device->waitForReadyRead(-1))
                    break;
                continue;
            }
            got += static_cast<qsizetype>(r);
        }
        return got;
    }
    // readUpTo() on a pipe under a buffered QFile: its descriptor, after what QFile buffered.
    qsizetype readPipe(char *to, qsizetype n);
    // The descriptor of @p device when it is a pipe under a buffered QFile, else NO_HANDLE.
    static int pipeHandleOf(const QIODevice *device);
    // The text of an interface option, cut once the section's interface texts are over budget.
    QString interfaceText(qsizetype at, qsizetype size);

    // No bounds check: the caller must have made sure that `at` + 4 lies within the block. The
    // same holds for the 16-bit and 64-bit variants.
    quint32 get32(qsizetype at) const
    {
        return bigEndian ? qFromBigEndian<quint32>(block.constData() + at)
                         : qFromLittleEndian<quint32>(block.constData() + at);
    }
    quint16 get16(qsizetype at) const
    {
        return bigEndian ? qFromBigEndian<quint16>(block.constData() + at)
                         : qFromLittleEndian<quint16>(block.constData() + at);
    }
    quint64 get64(qsizetype at) const
    {
        return bigEndian ? qFromBigEndian<quint64>(block.constData() + at)
                         : qFromLittleEndian<quint64>(block.constData() + at);
    }

    // Calls visit(code, offset of value, length) for each option from `from` to the end of the
    // block's options; false (with the error set) for an option that overruns the block.
    template<typename Visit>
    bool forEachOption(qsizetype from, Visit visit)
    {
        // The last 4 bytes are the trailing length and not options. A `from` at or beyond this
        // point simply means that the block has no options.
        const qsizetype end = block.size() - 4;
        qsizetype at = from;
        while (at + 4 <= end) {
            const quint16 code = get16(at);
            // The length excludes the padding, so it is rounded up when stepping on: a 5-byte
            // value moves `at` by 4 + 8 = 12. An option list may also end without the end marker,
            // at the end of the block.
            const quint16 length = get16(at + 2);
            if (code == OPT_ENDOFOPT)
                return true;
            if (at + 4 + padded(length) > end && at + 4 + length > end)
                return fail(QStringLiteral("option %1 overruns the block at offset %2").arg(code).arg(blockOffset),
                    blockOffset);
            // The visitor gets an offset rather than a copy, and must check the length itself
            // before reading a number, as the file may give any length for any code.
            visit(code, at + 4, qsizetype(length));
            at += 4 + padded(length);
        }
        return true;
    }

    bool readSectionHeader();
    bool readInterface();
    bool readEnhancedPacket(PcapngPacket &packet);
    bool readSimplePacket(PcapngPacket &packet);
    void parseExportedPdu(PcapngPacket &packet, QByteArrayView bytes) const;

    QIODevice *device = nullptr;
    QByteArray block;
    qint64 knownSize = 0; // the device's size when it was last asked
    qint64 position = 0; // offset of the next block
    qint64 blockOffset = 0; // offset of the block in `block`
    bool bigEndian = false;
    bool inSection = false;
    bool finished = false;
    bool readFailed = false; // the device's read() failed
    QString readError; // why, when the pipe under a QFile was read directly
    static constexpr int UNKNOWN_HANDLE = -2; // not looked at yet
    static constexpr int NO_HANDLE = -1; // the device is read through read()
    int pipeHandle = UNKNOWN_HANDLE; // the descriptor of a pipe under a buffered QFile
    int section = -1;
    QString application;
    QList<InterfaceState> interfaces;
    QStringList packetComments; // opt_comment of the last packet returned
    qsizetype interfaceTextSize = 0; // bytes of UTF-8 kept of the section's names and descriptions
    QString error;
    qint64 errorAt = -1;
};

bool PcapngReaderPrivate::fail(const QString &what, qint64 at)
{
    error = what;
    errorAt = at;
    finished = true;
    return false;
}

qsizetype PcapngReaderPrivate::readPipe(char *to, qsizetype n)
{
    // A pipe read through a buffered QFile: for a read of a few bytes, QFile fills its buffer
    // first and waits in read() until 16 KiB have come, holding back a packet whose block is
    // there. What it has buffered is taken from it, the rest from the pipe as it comes.
    qsizetype got = 0;
    const qint64 buffered = qMin<qint64>(device->bytesAvailable(), n);
    if (buffered > 0) // taken from QFile's buffer, which cannot fail
        got = static_cast<qsizetype>(qMax<qint64>(device->read(to, buffered), 0));
    while (got < n) {
        ssize_t r = 0;
        do
            r = ::read(pipeHandle, to + got, static_cast<size_t>(n - got));
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            readError = QString::fromLocal8Bit(std::strerror(errno));
            readFailed = true;
            break;
        }
        if (r == 0)
            break;
        got += static_cast<qsizetype>(r);
    }
    return got;
}

int PcapngReaderPrivate::pipeHandleOf(const QIODevice *device)
{
    const auto *file = qobject_cast<const QFileDevice *>(device);
    const bool bufferedPipe
        = file && file->isSequential() && !(file->openMode() & QIODevice::Unbuffered) && file->handle() >= 0;
    return bufferedPipe ? file->handle() : NO_HANDLE;
}

bool PcapngReaderPrivate::readExactly(qsizetype n)
{
    // In steps of at most READ_CHUNK_SIZE: on a device that does not know its size, the buffer
    // grows with the bytes that came, not with what a length field claims. It doubles (up to the
    // block's end), so that a large block costs few copies: at most twice what came, or what
    // came and one step.
    const qsizetype end = block.size() + n;
    if (end <= block.capacity()) {
        // The common case, every block of a file once the buffer has grown: one read.
        const qsizetype start = block.size();
        block.resize(end);
        const qsizetype got = readUpTo(block.data() + start, n);
        if (got < n) {
            block.truncate(start + got);
            return false;
        }
        return true;
    }
    while (block.size() < end) {
        const qsizetype start = block.size();
        const qsizetype step = qMin(end - start, READ_CHUNK_SIZE);
        if (block.capacity() < start + step)
            block.reserve(qMin(end, qMax(start + step, 2 * block.capacity())));
        block.resize(start + step);
        const qsizetype got = readUpTo(block.data() + start, step);
        if (got < step) {
            block.truncate(start + got);
            return false;
        }
    }
    return true;
}

bool PcapngReaderPrivate::readBlock()
{
    if (finished)
        return false;
    if (!device || !device->isReadable())
        return fail(QStringLiteral("the device is not open for reading"), position);
    blockOffset = position;
    block.truncate(0); // keeps the capacity: no allocation per block
    if (!readExactly(8)) {
        if (readFailed)
            return failRead();
        if (block.isEmpty() && inSection) {
            finished = true; // the end of the file, between blocks
            return false;
        }
        if (block.isEmpty())
            return fail(QStringLiteral("not a pcapng file: empty"), blockOffset);
        return fail(QStringLiteral("truncated block at offset %1").arg(blockOffset), blockOffset);
    }
    const quint32 rawType = qFromLittleEndian<quint32>(block.constData());
    if (rawType == SECTION_HEADER_BLOCK) {
        if (!readExactly(4))
            return fail(QStringLiteral("truncated block at offset %1").arg(blockOffset), blockOffset);
        const quint32 magic = qFromLittleEndian<quint32>(block.constData() + 8);
        if (magic == BYTE_ORDER_MAGIC)
            bigEndian = false;
        else if (magic == qbswap(BYTE_ORDER_MAGIC))
            bigEndian = true;
        else
            return fail(QStringLiteral("section header with an unknown byte-order magic at offset %1").arg(blockOffset),
                blockOffset);
    } else if (!inSection) {
        return fail(QStringLiteral("not a pcapng file: no section header at offset %1").arg(blockOffset), blockOffset);
    }
    const quint32 length = get32(4);
    const quint32 minimum = rawType == SECTION_HEADER_BLOCK ? 28 : 12;
    if (length < minimum || length % 4 != 0)
        return fail(QStringLiteral("bad block length %1 at offset %2").arg(length).arg(blockOffset), blockOffset);
    if (length > MAXIMUM_BLOCK_SIZE)
        return fail(
            QStringLiteral("block of %1 bytes at offset %2 is too large").arg(length).arg(blockOffset), blockOffset);
    // A file that ends within the block is known before the block is read (and its buffer
    // allocated), unless it is a pipe or a device that does not know its size. The size is asked
    // again only for a block that reaches past what was known of it (a file that grows while it
    // is read), not once per packet.
    qint64 deviceSize = 0;
    if (!device->isSequential()) {
        if (knownSize - device->pos() < qint64(length) - block.size())
            knownSize = device->size();
        deviceSize = knownSize;
    }
    if (deviceSize > 0 && deviceSize - device->pos() < qint64(length) - block.size())
        return fail(QStringLiteral("truncated block at offset %1").arg(blockOffset), blockOffset);
    if (deviceSize > 0 && block.capacity() < qsizetype(length))
        block.reserve(length); // all of it is there: one allocation, none once the buffer is large enough
    if (!readExactly(static_cast<qsizetype>(length) - block.size())) {
        if (readFailed)
            return failRead();
        return fail(QStringLiteral("truncated block at offset %1").arg(blockOffset), blockOffset);
    }
    if (get32(static_cast<qsizetype>(length) - 4) != length)
        return fail(QStringLiteral("block at offset %1 ends with another length").arg(blockOffset), blockOffset);
    position += length;
    return true;
}

bool PcapngReaderPrivate::readSectionHeader()
{
    const quint16 major = get16(12);
    if (major != 1)
        return fail(
            QStringLiteral("unsupported pcapng version %1.%2 at offset %3").arg(major).arg(get16(14)).arg(blockOffset),
            blockOffset);
    ++section;
    inSection = true;
    interfaces.clear();
    interfaceTextSize = 0;
    application.clear();
    return forEachOption(24, [this](quint16 code, qsizetype at, qsizetype size) {
        if (code == SHB_USERAPPL)
            application = QString::fromUtf8(block.constData() + at, size);
    });
}

QString PcapngReaderPrivate::interfaceText(qsizetype at, qsizetype size)
{
    QByteArrayView utf8(block.constData() + at, size);
    if (interfaceTextSize + size > INTERFACE_TEXT_BUDGET)
        utf8 = utf8.first(utf8Cut(utf8, CUT_INTERFACE_TEXT_SIZE));
    interfaceTextSize += utf8.size();
    return QString::fromUtf8(utf8);
}

bool PcapngReaderPrivate::readInterface()
{
    if (block.size() < 20)
        return fail(QStringLiteral("interface description too short at offset %1").arg(blockOffset), blockOffset);
    if (interfaces.size() >= MAXIMUM_INTERFACES)
        return fail(QStringLiteral("more than %1 interfaces in a section at offset %2")
                        .arg(MAXIMUM_INTERFACES)
                        .arg(blockOffset),
            blockOffset);
    InterfaceState interface;
    interface.info.linkType = get16(8);
    interface.snapLength = get32(12);
    const bool ok = forEachOption(16, [this, &interface](quint16 code, qsizetype at, qsizetype size) {
        if (code == IF_NAME) {
            interface.info.name = interfaceText(at, size);
        } else if (code == IF_DESCRIPTION) {
            interface.info.description = interfaceText(at, size);
        } else if (code == IF_TSRESOL && size >= 1) {
            const auto value = static_cast<unsigned char>(block[at]);
            interface.decimal = (value & 0x80) == 0;
            interface.exponent = value & 0x7F;
        } else if (code == IF_TSOFFSET && size >= 8) {
            interface.offsetSeconds = static_cast<qint64>(get64(at));
        }
    });
    if (!ok)
        return false;
    interfaces.append(interface);
    return true;
}

void PcapngReaderPrivate::parseExportedPdu(PcapngPacket &packet, QByteArrayView bytes) const
{
    // Tags are big-endian whatever the section's byte order. Anything that does not parse is
    // taken as data of another dissector.
    packet.protocol = PcapngPacket::UnknownProtocol;
    // Findings are held in local variables until the end tag is reached. If the tags turn out to
    // be broken, the packet gets no kind or direction from them and keeps all its bytes.
    qsizetype at = 0;
    PcapngPacket::Protocol protocol = PcapngPacket::UnknownProtocol;
    PcapngPacket::Direction direction = PcapngPacket::UnknownDirection;
    Segment::Kind kind = Segment::Telegram;
    while (at + 4 <= bytes.size()) {
        const quint16 tag = qFromBigEndian<quint16>(bytes.data() + at);
        const quint16 length = qFromBigEndian<quint16>(bytes.data() + at + 2);
        at += 4;
        if (tag == EXP_PDU_TAG_END_OF_OPT) {
            // Without one of our two names the tags belong to another dissector, so they are kept
            // as part of the data.
            if (protocol == PcapngPacket::UnknownProtocol)
                break;
            packet.protocol = protocol;
            // A direction already taken from epb_flags wins; the tag only fills the gap.
            if (packet.direction == PcapngPacket::UnknownDirection)
                packet.direction = direction;
            packet.kind = kind;
            setData(packet.data, bytes.sliced(at));
            return;
        }
        if (at + length > bytes.size())
            break;
        const QByteArrayView value = bytes.sliced(at, length);
        if (tag == EXP_PDU_TAG_DISSECTOR_NAME) {
            // The name may be filled up with zero bytes to a multiple of 4, which must not take
            // part in the comparison.
            const qsizetype end = value.indexOf('\0');
            const QByteArrayView name = end < 0 ? value : value.first(end);
            if (name == QByteArrayView(SFM_DISSECTOR))
                protocol = PcapngPacket::Sfm;
            else if (name == QByteArrayView(ESC_DISSECTOR))
                protocol = PcapngPacket::Esc;
        } else if (tag == EXP_PDU_TAG_P2P_DIRECTION && length == 4) {
            const auto dir = qFromBigEndian<qint32>(value.data());
            direction = dir == P2P_DIR_RECV ? PcapngPacket::Inbound
                : dir == P2P_DIR_SENT       ? PcapngPacket::Outbound
                                            : PcapngPacket::UnknownDirection;
        } else if (tag == EXP_PDU_TAG_TABLE_NUM_VAL && length == 4) {
            const auto value32 = qFromBigEndian<quint32>(value.data());
            // A number beyond the last known kind is ignored and the packet stays a Telegram,
            // which avoids casting to a value the enumeration lacks.
            if (value32 <= Segment::Incomplete)
                kind = static_cast<Segment::Kind>(value32);
        }
        // The length is used as it stands, without rounding: in these tags, unlike in options,
        // padding is counted in the length.
        at += length;
    }
    setData(packet.data, bytes); // no end of the tags: all of it is another dissector's
}

bool PcapngReaderPrivate::readEnhancedPacket(PcapngPacket &packet)
{
    if (block.size() < 32)
        return fail(QStringLiteral("packet block too short at offset %1").arg(blockOffset), blockOffset);
    const quint32 interfaceId = get32(8);
    if (interfaceId >= quint32(interfaces.size()))
        return fail(QStringLiteral("packet of undefined interface %1 at offset %2").arg(interfaceId).arg(blockOffset),
            blockOffset);
    const quint64 stamp = (quint64(get32(12)) << 32) | get32(16);
    const quint32 captured = get32(20);
    const quint32 original = get32(24);
    if (qint64(captured) > block.size() - 32)
        return fail(QStringLiteral("packet data overrun the block at offset %1").arg(blockOffset), blockOffset);
    if (captured > original)
        return fail(QStringLiteral("captured length %1 beyond the original length %2 at offset %3")
                        .arg(captured)
                        .arg(original)
                        .arg(blockOffset),
            blockOffset);
    PcapngPacket result;
    result.section = section;
    result.interfaceId = static_cast<int>(interfaceId);
    const InterfaceState &interface = interfaces[result.interfaceId];
    result.timeKnown = stamp != 0;
    result.time = result.timeKnown ? toNanoseconds(stamp, interface) : 0;
    QStringList comments;
    const bool ok = forEachOption(28 + padded(captured), [this, &result, &comments](quint16 code, qsizetype at, qsizetype size) {
        if (code == EPB_FLAGS && size >= 4) {
            const quint32 flags = get32(at) & 0x3;
            if (flags == PcapngPacket::Inbound || flags == PcapngPacket::Outbound)
                result.direction = static_cast<PcapngPacket::Direction>(flags);
        } else if (code == OPT_COMMENT) {
            comments.append(QString::fromUtf8(block.constData() + at, size));
        }
    });
    if (!ok)
        return false;
    packetComments = std::move(comments);
    result.data = std::move(packet.data); // its buffer, reused: nothing can fail from here on
    const QByteArrayView data(block.constData() + 28, captured);
    if (interface.info.linkType == LINKTYPE_WIRESHARK_UPPER_PDU) {
        parseExportedPdu(result, data);
    } else {
        result.protocol = PcapngPacket::UnknownProtocol;
        setData(result.data, data);
    }
    packet = std::move(result);
    return true;
}

bool PcapngReaderPrivate::readSimplePacket(PcapngPacket &packet)
{
    // Type, length, original length, data, trailing length: a block of 12 bytes has no room
    // even for the original length.
    if (block.size() < 16)
        return fail(QStringLiteral("packet block too short at offset %1").arg(blockOffset), blockOffset);
    if (interfaces.isEmpty())
        return fail(QStringLiteral("packet of undefined interface 0 at offset %1").arg(blockOffset), blockOffset);
    // The data are the original packet, cut to the interface's snap length; they must fit the block.
    const quint32 original = get32(8);
    const quint32 snapLength = interfaces[0].snapLength;
    const quint32 captured = snapLength != 0 && snapLength < original ? snapLength : original;
    if (qint64(captured) > block.size() - 16)
        return fail(QStringLiteral("packet data overrun the block at offset %1").arg(blockOffset), blockOffset);
    const auto size = static_cast<qsizetype>(captured);
    PcapngPacket result;
    result.section = section;
    result.interfaceId = 0;
    result.timeKnown = false;
    result.data = std::move(packet.data);
    const QByteArrayView data(block.constData() + 12, size);
    if (interfaces[0].info.linkType == LINKTYPE_WIRESHARK_UPPER_PDU) {
        parseExportedPdu(result, data);
    } else {
        result.protocol = PcapngPacket::UnknownProtocol;
        setData(result.data, data);
    }
    packetComments.clear(); // a simple packet block has no options
    packet = std::move(result);
    return true;
}

PcapngReader::PcapngReader(QIODevice *device)
    : d(new PcapngReaderPrivate)
{
    d->device = device;
}

PcapngReader::~PcapngReader() = default;

// Interface and section blocks met on the way only update the state and the loop goes on, so a
// file without packets ends here with false and no error. An error in any of them stops at once.
bool PcapngReader::readPacket(PcapngPacket &packet)
{
    while (d->readBlock()) {
        const quint32 type = d->get32(0);
        switch (type) {
        case SECTION_HEADER_BLOCK:
            if (!d->readSectionHeader())
                return false;
            break;
        case INTERFACE_DESCRIPTION_BLOCK:
            if (!d->readInterface())
                return false;
            break;
        case ENHANCED_PACKET_BLOCK: return d->readEnhancedPacket(packet);
        case SIMPLE_PACKET_BLOCK: return d->readSimplePacket(packet);
        default: break; // statistics, name resolution, custom blocks: nothing for us
        }
    }
    return false;
}

bool PcapngReader::hasError() const noexcept
{
    return !d->error.isEmpty();
}

QString PcapngReader::errorString() const
{
    return d->error;
}

qint64 PcapngReader::errorOffset() const noexcept
{
    return d->errorAt;
}

QString PcapngReader::application() const
{
    return d->application;
}

qint64 PcapngReader::memoryUsed() const noexcept
{
    // The buffers' capacities, not their sizes: what stays allocated.
    constexpr auto utf16 = qint64(sizeof(QChar));
    qint64 bytes = d->block.capacity() + d->application.capacity() * utf16
        + d->interfaces.capacity() * qint64(sizeof(InterfaceState));
    for (const InterfaceState &interface : d->interfaces)
        bytes += (interface.info.name.capacity() + interface.info.description.capacity()) * utf16;
    for (const QString &comment : d->packetComments)
        bytes += comment.capacity() * utf16;
    return bytes;
}

QStringList PcapngReader::packetComments() const
{
    return d->packetComments;
}

// Builds a new list on every call, leaving out the time resolution and offset, which only the
// reader needs.
QList<PcapngInterface> PcapngReader::interfaces() const
{
    QList<PcapngInterface> result;
    result.reserve(d->interfaces.size());
    for (const InterfaceState &interface : d->interfaces)
        result.append(interface.info);
    return result;
}

} // namespace RylUtils
