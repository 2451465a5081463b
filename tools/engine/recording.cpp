// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/recording.h"

#include "process/cli.h"

#include <RylUtilsCore/rylutilscore_version.h>
#include <RylUtilsCore/telegram_enums.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include <unistd.h>

namespace RylUtilsTools {

using RylUtils::PcapngPacket;
using Segment = RylUtils::TelegramSplitter::Segment;

Recording::~Recording()
{
    close();
}

bool Recording::open(int fd, const QString &path, const QList<RylUtils::PcapngInterface> &lines, QString *error)
{
    close();
    m_path = path;
    m_failed = false;
    m_error.clear();
    // Unbuffered: each block goes to the file as the writer hands it over, so that a short
    // write (a full disk) is counted as the file took it.
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *error = QStringLiteral("cannot write the recording %1: %2").arg(path, m_file.errorString());
        ::close(fd);
        return false;
    }
    m_writer = std::make_unique<RylUtils::PcapngWriter>(
        &m_file, QStringLiteral("rylutils %1").arg(QString::fromLatin1(RylUtils::versionString())));
    for (const RylUtils::PcapngInterface &line : lines) {
        if (m_writer->addInterface(line) < 0) {
            *error = QStringLiteral("cannot write the recording %1: %2").arg(path, m_writer->errorString());
            m_writer.reset();
            m_file.close();
            return false;
        }
    }
    return true;
}

QString Recording::errorString() const
{
    return m_error;
}

bool Recording::write(int interfaceId, PcapngPacket::Direction direction, Segment::Kind kind, qint64 timeNs,
    QByteArrayView data, const QStringList &comments)
{
    if (!m_writer || m_failed)
        return false;
    m_packet.interfaceId = interfaceId;
    m_packet.direction = direction;
    m_packet.kind = kind;
    m_packet.protocol = m_protocol;
    m_packet.timeKnown = timeNs > 0;
    m_packet.time = timeNs > 0 ? timeNs : 0;
    const qsizetype piece
        = kind == Segment::OutsideFrame || kind == Segment::TooLong ? MAXIMUM_DISCARDED_PACKET : MAXIMUM_PACKET;
    qsizetype done = 0;
    do {
        const QByteArrayView bytes = data.sliced(done, std::min(piece, data.size() - done));
        if (!m_writer->writePacket(m_packet, bytes, done == 0 ? comments : QStringList())) {
            m_failed = true;
            m_error = QStringLiteral("cannot write the recording %1: %2").arg(m_path, m_writer->errorString());
            if (m_failureHandler)
                m_failureHandler();
            return false;
        }
        done += bytes.size();
    } while (done < data.size());
    return true;
}

void Recording::addComment(int line, PcapngPacket::Direction direction, qint64 offset, const QString &comment)
{
    m_comments[{line, int(direction), offset}].append(comment);
}

bool Recording::write(int interfaceId, PcapngPacket::Direction direction, const RylUtils::Telegram &telegram)
{
    QStringList comments;
    const qint64 end = telegram.offset() + telegram.size();
    auto it = m_comments.lower_bound({interfaceId, int(direction), std::numeric_limits<qint64>::min()});
    while (it != m_comments.end() && std::get<0>(it->first) == interfaceId && std::get<1>(it->first) == int(direction)
        && std::get<2>(it->first) < end) {
        comments += it->second;
        it = m_comments.erase(it);
    }
    const QByteArray bytes = telegram.bytes();
    const PcapngPacket::Protocol protocol = m_protocol;
    m_protocol = RylUtils::toPcapngProtocol(telegram.protocol());
    const bool written = write(
        interfaceId, direction, RylUtils::toSegmentKind(telegram.kind()), telegram.firstReadTime(), bytes, comments);
    m_protocol = protocol;
    return written;
}

void Recording::take(const RylUtils::Telegram &telegram, const TelegramOrigin &origin)
{
    write(origin.line, origin.direction, telegram);
}

bool Recording::writeComment(
    int interfaceId, PcapngPacket::Direction direction, qint64 timeNs, const QString &comment)
{
    if (!m_writer || m_failed)
        return false;
    m_packet.interfaceId = interfaceId;
    m_packet.direction = direction;
    m_packet.kind = Segment::Incomplete;
    m_packet.protocol = m_protocol;
    m_packet.timeKnown = timeNs > 0;
    m_packet.time = timeNs > 0 ? timeNs : 0;
    if (!m_writer->writePacket(m_packet, QByteArrayView(), {comment})) {
        m_failed = true;
        m_error = QStringLiteral("cannot write the recording %1: %2").arg(m_path, m_writer->errorString());
        if (m_failureHandler)
            m_failureHandler();
        return false;
    }
    return true;
}

void Recording::close()
{
    m_writer.reset();
    if (m_file.isOpen())
        m_file.close();
}


} // namespace RylUtilsTools
