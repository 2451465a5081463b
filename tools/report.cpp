// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "report.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace RylUtilsTools {

using RylUtils::TelegramSplitter;
using Segment = TelegramSplitter::Segment;

// The result has three shapes: refused before or by the decoder (error set, payload empty),
// decoded but not reproducible (both set), and accepted (error empty). Callers must therefore test
// the error, since a filled payload does not mean success.
EscResult decodeEsc(const QByteArray &telegram)
{
    EscResult result;
    // Answered here without calling the decoder, so an empty or one-byte telegram is counted under
    // the same error text as the decoder's own.
    if (telegram.size() < 2) {
        result.error = QStringLiteral("ERROR"); // the decoder's answer to fewer than 2 bytes
        return result;
    }
    try {
        result.payload = RylUtils::byteStreamToEscMessage(telegram);
    } catch (const RylUtils::ConversionError &error) {
        result.error = QString::fromUtf8(error.what());
        return result;
    }
    // The payload stays in the result on a mismatch; only the error marks the telegram as failed.
    if (RylUtils::byteStreamFromEscMessage(result.payload) != telegram)
        result.error = QStringLiteral("Checksum error");
    return result;
}

void describePayload(QByteArray &out, const QByteArray &payload)
{
    out.append("length=");
    appendNumber(out, payload.size());
    out.append(" payload=");
    appendHex(out, payload);
}

// The payload part comes from describePayload(), so SFM and ESC lines show length and bytes in the
// same form. The rtr text ends in a space because that part follows directly.
void describeMessage(QByteArray &out, const RylUtils::SfmMessage &message)
{
    out.append("id=0x");
    appendNumber(out, message.id(), 16);
    out.append(message.rtr() ? " rtr=true " : " rtr=false ");
    describePayload(out, message.payload());
}

namespace {

// Fixed keys for the "reason" field of the JSON lines; reasonText() holds the wording for text
// lines. A new kind of segment needs a case in both.
const char *reasonName(Segment::Kind kind)
{
    switch (kind) {
    case Segment::Telegram: break;
    case Segment::OutsideFrame: return "outside-frame";
    case Segment::Interrupted: return "interrupted";
    case Segment::TooLong: return "too-long";
    case Segment::Incomplete: return "incomplete";
    }
    return "telegram";
}

QByteArray reasonText(Segment::Kind kind, qsizetype maximumFrameSize)
{
    switch (kind) {
    case Segment::Telegram: break;
    case Segment::OutsideFrame: return "outside a frame";
    case Segment::Interrupted: return "frame cut off by the next STX";
    case Segment::TooLong: return "frame longer than " + QByteArray::number(maximumFrameSize) + " bytes";
    case Segment::Incomplete: return "frame unfinished at the end of the input";
    }
    return QByteArray();
}

// Forms the plural by adding an "s", so it suits only regular nouns: 0 gives "0 bytes", 1 gives "1
// byte", 2 gives "2 bytes".
QByteArray count(qint64 n, const char *noun)
{
    return QByteArray::number(n) + ' ' + noun + (n == 1 ? "" : "s");
}

// The offset right-aligned in ten columns, two spaces, then the kind of line.
void appendOffset(QByteArray &line, qint64 offset, const char *kind)
{
    // The buffer may already hold text, so the width is measured from where this line begins and
    // not from the start of the buffer.
    const qsizetype start = line.size();
    appendNumber(line, offset);
    const qsizetype width = line.size() - start;
    // Offset 1234 takes four columns, so six spaces are inserted before it. An offset of ten
    // digits or more gets no padding, and a longer one pushes the rest of the line to the right.
    if (width < 10)
        line.insert(start, 10 - width, ' ');
    line.append("  ");
    line.append(kind);
}

} // namespace

// The options are copied, so settings such as esc must be final before construction; later changes
// to the caller's object have no effect here.
Reporter::Reporter(Output &out, const ReportOptions &options)
    : m_out(out)
    , m_options(options)
{
}

void Reporter::segment(const Segment &segment)
{
    // Discarded ranges leave before any decoding, as they hold no complete telegram. They never
    // reach the failed count, so they alone do not make anyFailed() true.
    if (!segment.isTelegram()) {
        discarded(segment.offset, segment.size, segment.kind);
        return;
    }
    if (m_options.esc) {
        const EscResult result = decodeEsc(segment.telegram);
        if (result.error.isEmpty())
            reportDecodedPayload(result.payload, segment.offset, segment.size);
        else
            reportFailure(segment.telegram, segment.offset, result.error);
        return;
    }
    RylUtils::SfmMessage message;
    // Only the codec's ConversionError becomes an error line; any other exception passes on to the
    // caller.
    try {
        message = RylUtils::byteStreamToSfmMessage(segment.telegram);
    } catch (const RylUtils::ConversionError &conversionError) {
        reportFailure(segment.telegram, segment.offset, QString::fromUtf8(conversionError.what()));
        return;
    }
    reportDecodedMessage(message, segment.offset, segment.size);
}

void Reporter::segments(const QList<Segment> &list)
{
    for (const Segment &s : list)
        segment(s);
}

// Unlike escPayload(), this does not encode the message again: it is counted as decoded as it
// stands, and the telegram only supplies the size.
void Reporter::sfmMessage(const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &telegram)
{
    reportDecodedMessage(message, offset, telegram.size());
}

void Reporter::escPayload(const QByteArray &payload, qint64 offset, const QByteArray &telegram)
{
    // The same check and error text as in decodeEsc(), so a mismatch is counted under one entry
    // whether it came through segment() or through a channel.
    if (RylUtils::byteStreamFromEscMessage(payload) != telegram)
        reportFailure(telegram, offset, QStringLiteral("Checksum error"));
    else
        reportDecodedPayload(payload, offset, telegram.size());
}

void Reporter::rejected(const QByteArray &telegram, const QString &error, qint64 offset)
{
    reportFailure(telegram, offset, error);
}

void Reporter::reportDecodedMessage(const RylUtils::SfmMessage &message, qint64 offset, qint64 size)
{
    // Each telegram raises the total and exactly one of decoded and failed, so telegrams = decoded
    // + failed holds after every entry.
    ++m_counts.telegrams;
    ++m_counts.decoded;
    QByteArray &line = m_out.buffer();
    if (m_options.json) {
        QJsonObject object;
        object.insert(QStringLiteral("id"), static_cast<int>(message.id()));
        object.insert(QStringLiteral("rtr"), message.rtr());
        // The hex digits run together here: bytes 11 22 become "1122", where a text line shows "11
        // 22".
        object.insert(QStringLiteral("payload"), QString::fromLatin1(message.payload().toHex()));
        object.insert(QStringLiteral("offset"), offset);
        object.insert(QStringLiteral("size"), size);
        object.insert(QStringLiteral("type"), QStringLiteral("telegram"));
        line.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        // The kind is padded to 11 characters, as "error" and "discarded" are, so the details of
        // all three kinds start in the same column.
        appendOffset(line, offset, "telegram   ");
        describeMessage(line, message);
    }
    lineDone();
}

void Reporter::reportDecodedPayload(const QByteArray &payload, qint64 offset, qint64 size)
{
    ++m_counts.telegrams;
    ++m_counts.decoded;
    QByteArray &line = m_out.buffer();
    if (m_options.json) {
        QJsonObject object;
        object.insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex()));
        object.insert(QStringLiteral("offset"), offset);
        object.insert(QStringLiteral("size"), size);
        object.insert(QStringLiteral("type"), QStringLiteral("telegram"));
        line.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        appendOffset(line, offset, "telegram   ");
        describePayload(line, payload);
    }
    lineDone();
}

void Reporter::reportFailure(const QByteArray &telegram, qint64 offset, const QString &error)
{
    ++m_counts.telegrams;
    ++m_counts.failed;
    // A new error text starts at zero in the map, so its first telegram makes it 1. The values add
    // up to the failed count.
    ++m_errors[error];
    QByteArray &line = m_out.buffer();
    if (m_options.json) {
        QJsonObject object;
        object.insert(QStringLiteral("offset"), offset);
        object.insert(QStringLiteral("size"), telegram.size());
        object.insert(QStringLiteral("type"), QStringLiteral("error"));
        object.insert(QStringLiteral("error"), error);
        object.insert(QStringLiteral("telegram"), QString::fromLatin1(telegram.toHex()));
        line.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        appendOffset(line, offset, "error      \"");
        line.append(error.toUtf8());
        line.append("\" telegram=");
        appendHex(line, telegram);
    }
    lineDone();
}

void Reporter::discarded(qint64 offset, qint64 size, Segment::Kind reason)
{
    ++m_counts.discardedRanges;
    m_counts.discardedBytes += size;
    QByteArray &line = m_out.buffer();
    if (m_options.json) {
        QJsonObject object;
        object.insert(QStringLiteral("offset"), offset);
        object.insert(QStringLiteral("size"), size);
        object.insert(QStringLiteral("type"), QStringLiteral("discarded"));
        object.insert(QStringLiteral("reason"), QLatin1String(reasonName(reason)));
        line.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        appendOffset(line, offset, "discarded  ");
        appendNumber(line, size);
        line.append(size == 1 ? " byte: " : " bytes: ");
        // The limit named comes from the options and not from the splitter, so the text is right
        // only if the splitter was built with the same maximumFrameSize.
        line.append(reasonText(reason, m_options.maximumFrameSize));
    }
    lineDone();
}

void Reporter::lineDone()
{
    // The newline goes in first, so that the output is told of a line only once it is complete.
    m_out.buffer().append('\n');
    m_out.lineDone();
}

void Reporter::readDone()
{
    if (m_options.flush == ReportOptions::Flush::PerRead)
        m_out.flush();
}

// The byte total is the caller's; the reporter itself counts only telegrams and discarded ranges.
void Reporter::summary(qint64 bytes)
{
    if (m_options.json) {
        // Stays an empty object when nothing failed, so the "errors" key is present in every
        // summary.
        QJsonObject errors;
        for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
            errors.insert(it.key(), it.value());
        QJsonObject object;
        object.insert(QStringLiteral("type"), QStringLiteral("summary"));
        object.insert(QStringLiteral("bytes"), bytes);
        object.insert(QStringLiteral("telegrams"), m_counts.telegrams);
        object.insert(QStringLiteral("decoded"), m_counts.decoded);
        object.insert(QStringLiteral("failed"), m_counts.failed);
        object.insert(QStringLiteral("errors"), errors);
        object.insert(QStringLiteral("discardedBytes"), m_counts.discardedBytes);
        object.insert(QStringLiteral("discardedRanges"), m_counts.discardedRanges);
        m_out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    } else {
        m_out << "summary: " << count(bytes, "byte") << ", " << count(m_counts.telegrams, "telegram") << ", "
              << QByteArray::number(m_counts.decoded) << " decoded, " << QByteArray::number(m_counts.failed)
              << " failed, " << count(m_counts.discardedBytes, "byte") << " discarded in "
              << count(m_counts.discardedRanges, "range") << '\n';
        // One indented line per distinct error, such as "  3 x Checksum error"; none when nothing
        // failed.
        for (auto it = m_errors.cbegin(); it != m_errors.cend(); ++it)
            m_out << "  " << QByteArray::number(it.value()) << " x " << it.key() << '\n';
    }
    // Flushes in both modes, because under WhenFull readDone() writes nothing and the last lines
    // may still be in the buffer.
    m_out.flush();
}

} // namespace RylUtilsTools
