// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/traffic_generator.h"

#include "present/report.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>

#include <cmath>
#include <utility>

namespace RylUtilsTools {

using Segment = RylUtils::TelegramSplitter::Segment;

namespace {

constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char ESCAPE = '\x80';
// How often a fault that the decoder may happen to accept (a dropped byte that summed to 0, a
// lucky check byte) is drawn again before the telegram is written as it came out.
constexpr int FAULT_ATTEMPTS = 16;

const char *const NAMES[FAULT_KIND_COUNT] = {"checksum", "lone-escape", "unknown-pair", "bare-control", "cut",
    "no-stx", "noise", "too-long", "drop", "slice"};

// Each byte as it stands inside a frame: taken from the ESC encoder, whose telegram of one byte
// is STX, the byte masked, the byte masked again (its check byte) and ETX.
struct MaskTable
{
    std::array<QByteArray, 256> masked;
    QByteArray plain; // the bytes written as themselves, STX and ETX not among them
    QByteArray freeSeconds; // plain bytes that follow 0x80 in no pair: an unknown pair's second byte

    MaskTable()
    {
        QByteArray seconds;
        for (size_t b = 0; b < 256; ++b) {
            const QByteArray telegram = RylUtils::byteStreamFromEscMessage(QByteArray(1, char(b)));
            masked[b] = telegram.mid(1, (telegram.size() - 2) / 2);
            if (masked[b].size() == 2)
                seconds += masked[b][1];
        }
        for (size_t b = 0; b < 256; ++b) {
            if (masked[b].size() == 1 && b != size_t(STX) && b != size_t(ETX)) {
                plain += char(b);
                if (!seconds.contains(char(b)))
                    freeSeconds += char(b);
            }
        }
    }
};

const MaskTable &maskTable()
{
    static const MaskTable table;
    return table;
}

char checksum(QByteArrayView content)
{
    unsigned int sum = 0;
    for (const char byte : content)
        sum += static_cast<unsigned char>(byte);
    return static_cast<char>(~sum & 0xFFU);
}

QByteArray framed(const QByteArray &body)
{
    return STX + body + ETX;
}

} // namespace

QByteArray maskedBody(QByteArrayView content)
{
    const MaskTable &table = maskTable();
    QByteArray body;
    body.reserve(content.size() * 2);
    for (const char byte : content)
        body += table.masked[static_cast<unsigned char>(byte)];
    return body;
}

const char *faultKindName(FaultKind kind) noexcept
{
    return NAMES[static_cast<int>(kind)];
}

std::optional<FaultKind> faultKindFromName(QStringView name)
{
    for (int i = 0; i < FAULT_KIND_COUNT; ++i) {
        if (name == QLatin1String(NAMES[i]))
            return static_cast<FaultKind>(i);
    }
    return std::nullopt;
}

QString FaultLabel::expected() const
{
    switch (segment) {
    case Segment::Telegram: return error.isEmpty() ? QStringLiteral("telegram") : QStringLiteral("error: ") + error;
    case Segment::OutsideFrame: return QStringLiteral("outside-frame");
    case Segment::Interrupted: return QStringLiteral("interrupted");
    case Segment::TooLong: return QStringLiteral("too-long");
    case Segment::Incomplete: return QStringLiteral("incomplete");
    }
    return QString();
}

QString FaultLabel::text() const
{
    return QStringLiteral("fault %1 at %2: %3").arg(QLatin1String(faultKindName(kind))).arg(offset).arg(expected());
}

TrafficGenerator::TrafficGenerator(TrafficSettings settings)
    : m_settings(std::move(settings))
    , m_random(m_settings.seed)
    , m_nextId(m_settings.ids.value(0, 0))
    , m_nextLength(m_settings.minimumLength)
{
}

QByteArray TrafficGenerator::sfmContent(unsigned int id, bool rtr, const QByteArray &payload)
{
    QByteArray content;
    content.reserve(3 + payload.size());
    content += static_cast<char>((rtr ? 0x80 : 0) | ((id >> 8) & 0x7F));
    content += static_cast<char>(id & 0xFF);
    content += static_cast<char>(payload.size() & 0xFF);
    content += payload;
    return content;
}

std::optional<double> parseShare(QStringView text)
{
    const bool percent = text.endsWith(QLatin1Char('%'));
    bool ok = false;
    double value = (percent ? text.chopped(1) : text).toDouble(&ok);
    if (percent)
        value /= 100;
    if (!ok || !std::isfinite(value) || value < 0 || value > 1)
        return std::nullopt;
    return value;
}

QByteArray TrafficGenerator::payload(int length)
{
    QByteArray data(length, Qt::Uninitialized);
    switch (m_settings.dataMode) {
    case TrafficSettings::Mode::Increment:
        for (int i = 0; i < length; ++i)
            data[i] = static_cast<char>((m_dataCounter >> (8 * (i % 8))) & 0xFF);
        ++m_dataCounter;
        break;
    case TrafficSettings::Mode::Fixed:
        for (int i = 0; i < length; ++i) {
            const bool given = i < m_settings.pattern.size(); // beyond the pattern: 0
            const char bits = given ? m_settings.randomBits[i] : char(0);
            const char random = bits != 0 ? static_cast<char>(m_random.below(256)) : char(0);
            data[i] = static_cast<char>(((given ? m_settings.pattern[i] : 0) & ~bits) | (random & bits));
        }
        break;
    case TrafficSettings::Mode::Random:
    case TrafficSettings::Mode::List:
        for (char &byte : data)
            byte = static_cast<char>(m_random.below(256));
        break;
    }
    return data;
}

std::optional<FaultKind> TrafficGenerator::drawFault(qint64 telegram)
{
    const auto chosen = m_settings.faultsAt.constFind(telegram);
    if (chosen != m_settings.faultsAt.constEnd())
        return *chosen;
    double total = 0;
    for (const double rate : m_settings.faultRates)
        total += rate;
    if (total <= 0)
        return std::nullopt;
    double draw = m_random.unit();
    for (size_t i = 0; i < FAULT_KIND_COUNT; ++i) {
        if (draw < m_settings.faultRates[i])
            return static_cast<FaultKind>(i);
        draw -= m_settings.faultRates[i];
    }
    return std::nullopt;
}

TrafficPiece TrafficGenerator::next()
{
    return piece(!m_lastFaulty);
}

std::optional<TrafficPiece> TrafficGenerator::finish()
{
    if (!m_lastFaulty)
        return std::nullopt;
    return piece(false);
}

TrafficPiece TrafficGenerator::piece(bool allowFault)
{
    const TrafficSettings &s = m_settings;
    unsigned int id = 0;
    switch (s.idMode) {
    case TrafficSettings::Mode::Random: id = m_random.below(0x8000); break;
    case TrafficSettings::Mode::Fixed: id = s.ids.value(0); break;
    case TrafficSettings::Mode::Increment:
        id = m_nextId;
        m_nextId = (m_nextId + 1) & 0x7FFF;
        break;
    case TrafficSettings::Mode::List:
        id = s.ids.value(m_idIndex);
        m_idIndex = (m_idIndex + 1) % std::max<qsizetype>(1, s.ids.size());
        break;
    }
    int length = s.maximumLength;
    switch (s.lengthMode) {
    case TrafficSettings::Mode::Random:
        length = s.minimumLength + int(m_random.below(quint32(s.maximumLength - s.minimumLength + 1)));
        break;
    case TrafficSettings::Mode::Increment:
        length = m_nextLength;
        m_nextLength = m_nextLength >= s.maximumLength ? s.minimumLength : m_nextLength + 1;
        break;
    case TrafficSettings::Mode::Fixed:
    case TrafficSettings::Mode::List: break;
    }
    const bool rtr = !s.esc && s.rtrRate > 0 && m_random.unit() < s.rtrRate;
    const QByteArray data = payload(length);
    const QByteArray content = s.esc ? data : sfmContent(id, rtr, data);

    TrafficPiece result;
    result.offset = m_offset;
    result.telegram = m_telegram++;
    result.id = s.esc ? 0 : id;
    result.bytes = s.esc ? RylUtils::byteStreamFromEscMessage(data) : sfmTelegram(id, rtr, data);
    const std::optional<FaultKind> fault = allowFault ? drawFault(result.telegram) : std::nullopt;
    if (fault)
        spoil(result, content, *fault);
    m_lastFaulty = result.fault.has_value();
    m_offset += result.bytes.size();
    return result;
}

void TrafficGenerator::spoil(TrafficPiece &piece, const QByteArray &content, FaultKind kind)
{
    const MaskTable &table = maskTable();
    const QByteArray clean = piece.bytes;
    // The check byte as the encoder appends it (ESC: a copy of a lone payload byte).
    const char check = m_settings.esc && content.size() == 1 ? content[0] : checksum(content);
    QByteArray bytes = clean;
    for (int attempt = 0; attempt < FAULT_ATTEMPTS; ++attempt) {
        switch (kind) {
        case FaultKind::Checksum:
            bytes = framed(maskedBody(content + char(check ^ char(1 + m_random.below(255)))));
            break;
        case FaultKind::LoneEscape: bytes = framed(maskedBody(content) + ESCAPE); break;
        case FaultKind::UnknownPair: {
            const qsizetype at = content.isEmpty() ? 0 : m_random.below(quint32(content.size()));
            const char second = table.freeSeconds[m_random.below(quint32(table.freeSeconds.size()))];
            QByteArray body = maskedBody(QByteArrayView(content).first(at));
            body += ESCAPE;
            body += second;
            body += maskedBody(QByteArrayView(content).sliced(std::min(at + 1, content.size())));
            body += maskedBody(QByteArrayView(&check, 1));
            bytes = framed(body);
            break;
        }
        case FaultKind::BareControl: {
            const QByteArray whole = content + check;
            const qsizetype at = m_random.below(quint32(whole.size() + 1));
            bytes = framed(maskedBody(QByteArrayView(whole).first(at)) + (m_random.below(2) ? '\x11' : '\x13')
                + maskedBody(QByteArrayView(whole).sliced(at)));
            break;
        }
        case FaultKind::Cut: bytes = clean.chopped(1); break;
        case FaultKind::NoStx: bytes = clean.mid(1); break;
        case FaultKind::Noise: {
            QByteArray noise(1 + int(m_random.below(16)), Qt::Uninitialized);
            for (char &byte : noise) {
                do {
                    byte = static_cast<char>(m_random.below(256));
                } while (byte == STX);
            }
            bytes = noise + clean;
            break;
        }
        case FaultKind::TooLong: {
            QByteArray body;
            const qsizetype target = m_settings.maximumFrameSize - 1 + m_random.below(32);
            while (body.size() < target)
                body += table.masked[m_random.below(256)];
            bytes = framed(body);
            break;
        }
        case FaultKind::Drop: {
            bytes = clean;
            const qsizetype inside = bytes.size() - 2;
            const qsizetype dropped = std::min<qsizetype>(inside - 1, 1 + m_random.below(3));
            if (dropped > 0)
                bytes.remove(1 + m_random.below(quint32(inside - dropped + 1)), dropped);
            break;
        }
        case FaultKind::Slice: bytes = clean; break;
        }
        label(piece, kind, bytes, 0);
        const bool shows = piece.fault->segment != Segment::Telegram || !piece.fault->error.isEmpty();
        if (shows || kind == FaultKind::Slice || kind == FaultKind::Noise)
            break;
    }
    piece.bytes = bytes;
    ++m_counts[static_cast<size_t>(kind)];
}

void TrafficGenerator::label(TrafficPiece &piece, FaultKind kind, const QByteArray &bytes, qsizetype at)
{
    // What a correct receiver makes of the bytes: the next frame's STX follows them.
    RylUtils::TelegramSplitter splitter(m_settings.maximumFrameSize);
    const QList<Segment> segments = splitter.feed(QByteArrayView(bytes + STX).sliced(at));
    FaultLabel fault;
    fault.kind = kind;
    fault.telegram = piece.telegram;
    fault.offset = piece.offset + at;
    if (!segments.isEmpty()) {
        const Segment &first = segments.constFirst();
        fault.size = first.size;
        fault.segment = first.kind;
        if (first.kind == Segment::Telegram) {
            if (m_settings.esc) {
                const EscResult result = decodeEsc(first.telegram);
                fault.error = result.error.isEmpty() ? result.check : result.error;
            } else {
                fault.error = QLatin1String(RylUtils::decodeSfmTelegram(first.telegram).errorText());
            }
        }
    }
    piece.fault = fault;
}

} // namespace RylUtilsTools
