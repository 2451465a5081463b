// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The tool's recordings: a pcapng file (RylUtils::PcapngWriter) with one interface per line and
// one packet per segment of each direction's stream (a long one in several), written by monitor,
// send, simulate, replay, tap and scan --record.
#ifndef RYLUTILS_TOOLS_RECORDING_H
#define RYLUTILS_TOOLS_RECORDING_H

#include "engine/pipeline.h"

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QByteArrayView>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <tuple>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace RylUtilsTools {

struct ReportOptions;

/**
 * scan of a recording on @p device (named @p name in messages): one TelegramSplitter per stream
 * (section, interface, direction and protocol), fed with the stream's packets in file order,
 * every segment reported with the time of the packet that brought its first byte and, in JSON,
 * its direction. Each stream is decoded with the protocol its packets carry (SFM or ESC), or as
 * ESC when @p escGiven; one summary covers them all. Under --id or --stats, ESC telegrams carry
 * no identifier: they are counted in the summary but neither shown nor counted per identifier,
 * and a note on standard error says so.
 *
 * With @p intervalMs above 0 (scan --interval), also the load of each stream in intervals of
 * @p intervalMs on the recorded times: an "interval" line per stream and interval, and in the
 * summary each stream's minimum, mean and maximum load and its busiest identifiers. The
 * intervals of all streams start at the first packet's time; a line's speed is its interface's
 * description ("9600 8N1"); without one that reads as serial settings the intervals have no load
 * figure. Packets without a recorded time are left out of the intervals.
 *
 * @p stopReason, asked after each packet, says why the scan is to end before the end of the
 * recording ("interrupted by SIGINT"; empty: go on): the summary then says it is incomplete.
 * A damaged recording is scanned up to its last whole packet; the damage is reported with its
 * offset before the summary.
 *
 * Returns the exit status.
 */
int scanRecording(QIODevice &device, const QString &name, const ReportOptions &options, bool escGiven,
    qint64 intervalMs, const std::function<QString()> &stopReason = {});


/**
 * A recording being written: the file, its writer and the lines (interfaces) that the command
 * records, any number of them. As a sink of the pipeline it writes every value it takes as one
 * packet (a long one as several, see write()) on the interface of the value's line, with the
 * value's direction and the wall-clock time of the read of its first byte: the packets of a
 * stream, joined, are its bytes. A failure is reported once, through write()'s return value,
 * errorString() and the failure handler; nothing is written after it.
 */
class Recording : public TelegramSink
{
public:
    Recording() = default;
    ~Recording() override;
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    /**
     * Takes the descriptor @p fd of the file @p path (opened by OutputFiles; closed with the
     * recording) and writes the section header and one interface per line of @p lines, the first
     * being interface 0. False with @p error set when it cannot.
     */
    bool open(int fd, const QString &path, const QList<RylUtils::PcapngInterface> &lines, QString *error);
    /** open() with the one line @p lineName described by @p description. */
    bool open(int fd, const QString &path, const QString &lineName, const QString &description, QString *error)
    {
        return open(fd, path, {RylUtils::PcapngInterface {lineName, description, 252}}, error);
    }
    [[nodiscard]] bool isOpen() const noexcept { return m_writer != nullptr; }
    [[nodiscard]] bool failed() const noexcept { return m_failed; }
    /** "cannot write the recording FILE: ..." once a write failed. */
    [[nodiscard]] QString errorString() const;
    /** The protocol of the packets written from now on as bytes (SFM unless told); a value carries its own. */
    void setProtocol(RylUtils::PcapngPacket::Protocol protocol) noexcept { m_protocol = protocol; }

    /**
     * One segment of a stream on interface @p interfaceId; @p timeNs 0 or less: unknown. A long
     * segment is written as several packets, in order, that Wireshark reads: a discarded run
     * (outside a frame, too long) in pieces of at most MAXIMUM_DISCARDED_PACKET bytes, as a live
     * channel hands it out, anything else in pieces of at most MAXIMUM_PACKET; the first piece
     * carries @p comments (frame.comment in Wireshark). False once the file refuses one.
     */
    bool write(int interfaceId, RylUtils::PcapngPacket::Direction direction,
        RylUtils::TelegramSplitter::Segment::Kind kind, qint64 timeNs, QByteArrayView data,
        const QStringList &comments = {});
    /** write() on interface 0. */
    bool write(RylUtils::PcapngPacket::Direction direction, RylUtils::TelegramSplitter::Segment::Kind kind,
        qint64 timeNs, QByteArrayView data)
    {
        return write(0, direction, kind, timeNs, data);
    }
    /**
     * Puts @p comment on the packet of the value of line @p line and @p direction that holds stream
     * offset @p offset (a generated fault's label, a request's outcome); that value must not have
     * been written yet. Several comments on one packet keep their order.
     */
    void addComment(int line, RylUtils::PcapngPacket::Direction direction, qint64 offset, const QString &comment);
    /**
     * A value on interface @p interfaceId, stamped with the read of its first byte, of the value's
     * protocol, with the comments added for it.
     */
    bool write(int interfaceId, RylUtils::PcapngPacket::Direction direction, const RylUtils::Telegram &telegram);
    /** write() on interface 0. */
    bool write(RylUtils::PcapngPacket::Direction direction, const RylUtils::Telegram &telegram)
    {
        return write(0, direction, telegram);
    }
    /**
     * Called once, from the write that fails, when the file refuses a packet (a full disk), for
     * the command to stop its run; errorString() then says why.
     */
    void setFailureHandler(std::function<void()> handler) { m_failureHandler = std::move(handler); }

    /**
     * A packet without bytes on interface @p interfaceId that carries @p comment, such as the
     * loss of the line, at @p timeNs; Wireshark shows it as the packet's comment. False once the
     * file refuses it.
     */
    bool writeComment(int interfaceId, RylUtils::PcapngPacket::Direction direction, qint64 timeNs,
        const QString &comment);

    /** Writes @p telegram on the interface of its line (TelegramSink); nothing once closed or failed. */
    void take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin) override;
    /** Writes the rest and closes the file. */
    void close();

    /** The most bytes in a packet of a discarded run: as TelegramChannel hands such runs out. */
    static constexpr qsizetype MAXIMUM_DISCARDED_PACKET = RylUtils::Telegram::MAXIMUM_DISCARDED_SIZE;
    /** The most bytes in any packet: the largest packet that Wireshark and capinfos read. */
    static constexpr qsizetype MAXIMUM_PACKET = 262144;


private:
    QFile m_file;
    std::unique_ptr<RylUtils::PcapngWriter> m_writer;
    RylUtils::PcapngPacket m_packet; // the fields that stay, reused
    RylUtils::PcapngPacket::Protocol m_protocol = RylUtils::PcapngPacket::Sfm;
    QString m_path;
    QString m_error;
    std::function<void()> m_failureHandler;
    std::map<std::tuple<int, int, qint64>, QStringList> m_comments; // by line, direction and stream offset
    bool m_failed = false;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_RECORDING_H
