// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#ifndef RYLUTILSCORE_RYLUTILS_DEBUG_H
#define RYLUTILSCORE_RYLUTILS_DEBUG_H

#include <RylUtilsCore/rylutilscore_export.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsCore/telegram_stream.h>

#include <QtCore/QDebug>

/**
 * @file rylutils_debug.h
 * @brief qDebug() streaming for the library's value types.
 *
 * Include this header to print SfmMessage, TelegramSplitter::Segment (and its Kind), Telegram,
 * TelegramChannel::Counters, TelegramStream::Counters, PcapngPacket, QPoint3D, QPlane3D,
 * QPolygon3D and RylTranslatableIdentifier with qDebug(), qWarning() and QDebug in general. The operators live in the namespace RylUtils and are found by argument-dependent
 * lookup, so `qDebug() << point` works without a using-declaration.
 *
 * The output follows Qt's own forms, as in `QVector3D(1, 2, 3)`: the type's name, qualified with
 * its namespace (as qDebug() prints a RylUtils::Promise pointer), then its contents in
 * parentheses, with no space inside and labels where a bare value would be ambiguous. Each
 * operator saves and restores the stream's state (QDebugStateSaver) and ends with one space,
 * unless the stream was set to nospace():
 *
 * | value                                   | printed                                                             |
 * |-----------------------------------------|---------------------------------------------------------------------|
 * | `QPoint3D(1, 2.5, -0.0)`                | `RylUtils::QPoint3D(1, 2.5, -0)`                                    |
 * | `QPlane3D(pos, vec1, vec2)`             | `RylUtils::QPlane3D(pos: RylUtils::QPoint3D(0, 0, 5), vec1: ..., vec2: ...)` |
 * | `QPolygon3D({a, b, c})`                 | `RylUtils::QPolygon3D(RylUtils::QPoint3D(0, 0, 0), ...)`; with no vertices `RylUtils::QPolygon3D()` |
 * | an SfmMessage                           | `RylUtils::SfmMessage(id: 0x123, rtr: false, payload: "1122")`       |
 * | a telegram Segment                      | `RylUtils::TelegramSplitter::Segment(Telegram, offset: 3, size: 6, telegram: "0287ff007903")` |
 * | a discarded Segment                     | `RylUtils::TelegramSplitter::Segment(OutsideFrame, offset: 0, size: 3)` |
 * | a Segment::Kind                         | `RylUtils::TelegramSplitter::Segment::TooLong`                      |
 * | a decoded Telegram                      | `RylUtils::Telegram(Decoded, Sfm, offset: 3, size: 8, bytes: "...", message: RylUtils::SfmMessage(...))` |
 * | a rejected Telegram                     | `RylUtils::Telegram(Rejected, Sfm, offset: 0, size: 8, bytes: "...", error: "Checksum error", headerId: 0x123)` |
 * | a discarded Telegram                    | `RylUtils::Telegram(OutsideFrame, Sfm, offset: 0, size: 3, bytes: "ff0102")` |
 * | a null Telegram (Telegram::isNull())    | `RylUtils::Telegram()`                                              |
 * | TelegramChannel::Counters               | `RylUtils::TelegramChannel::Counters(bytesRead: 14, telegrams: 2, decoded: 1, failed: 1, discardedBytes: 3, discardedRanges: 1)` |
 * | a TelegramChannel::State or Error (Q_ENUM) | `RylUtils::TelegramChannel::FinishedState`, `RylUtils::TelegramChannel::ConnectionError` |
 * | a PcapngPacket                          | `RylUtils::PcapngPacket(section: 0, interfaceId: 1, time: 1767225600000000000, Inbound, Sfm, Telegram, data: "...")` |
 * | a RylTranslatableIdentifier             | `RylUtils::RylTranslatableIdentifier("open", context: "MyApp::PortDialog", text: "Open port")` |
 *
 * Coordinates are printed as QDebug prints every double (as QVector3D's are): six significant
 * digits, "nan", "inf" and "-inf" for the special values; but negative zero is printed as "-0"
 * (QDebug drops its sign), since the sign is what tells -p from p for a zero coordinate. Byte arrays (payload,
 * telegram) are printed as quoted lower-case hex without separators, "" when empty. An
 * identifier is printed in hex with "0x", whatever its bits; a Kind outside the enumeration as
 * `RylUtils::TelegramSplitter::Segment::Kind(7)`. A RylTranslatableIdentifier shows its text as
 * translatedText() returns it at that moment (translated by the installed translators; "" when
 * there is nothing to translate), and `nullptr` for a missing context. A Telegram shows its
 * decoded message (SFM) or payload (ESC) when Decoded, its error text and the header's
 * identifier (when there is one) when Rejected, nothing more when discarded; a PcapngPacket
 * whose timeKnown is false shows `time: unknown`. Enumerators outside their enumeration are
 * shown as `Kind(9)`, `Protocol(5)` or `Direction(3)`.
 *
 * Verbosity: above QDebug::DefaultVerbosity (`qDebug().verbosity(3) << ...`) coordinates are
 * printed in the shortest form that reads back as the same double ("0.1", but
 * "0.30000000000000004" for 0.1 + 0.2), and a plane and a polygon also show their normal and
 * planeC(), and a Telegram its firstReadTime() and lastReadTime() (in nanoseconds since the
 * epoch, before its closing parenthesis). At the default verbosity and below the output is as
 * above.
 *
 * Everything here is reentrant, as QDebug is. Under QT_NO_DEBUG_STREAM the header declares
 * nothing.
 */

namespace RylUtils {

class SfmMessage;
class Telegram;
struct PcapngPacket;
class QPoint3D;
class QPlane3D;
class QPolygon3D;
class RylTranslatableIdentifier;

#if !defined(QT_NO_DEBUG_STREAM)

/** Prints @p message as `RylUtils::SfmMessage(id: 0x123, rtr: false, payload: "1122")`. */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const SfmMessage &message);

/**
 * Prints @p segment with its kind by name, its offset and size, and for a telegram its bytes in
 * hex: `RylUtils::TelegramSplitter::Segment(Telegram, offset: 3, size: 6, telegram: "0287ff007903")`.
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const TelegramSplitter::Segment &segment);

/** Prints @p kind qualified, as Qt prints a Q_ENUM value: `RylUtils::TelegramSplitter::Segment::TooLong`. */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, TelegramSplitter::Segment::Kind kind);

/**
 * Prints @p telegram with its kind and protocol by name, its offset, size and bytes in hex, then
 * what its kind holds: `RylUtils::Telegram(Rejected, Sfm, offset: 0, size: 8, bytes: "...",
 * error: "Checksum error", headerId: 0x123)`; a null value as `RylUtils::Telegram()`.
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const Telegram &telegram);

/**
 * Prints @p counters with every field by name: `RylUtils::TelegramChannel::Counters(bytesRead:
 * 14, telegrams: 2, decoded: 1, failed: 1, discardedBytes: 3, discardedRanges: 1)`.
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const TelegramChannel::Counters &counters);

/** Prints @p counters as TelegramChannel::Counters are, with bytesFed for bytesRead. */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const TelegramStream::Counters &counters);

/**
 * Prints @p packet with its section, interface, time (nanoseconds since the epoch, or `unknown`),
 * direction, protocol and kind by name and its data in hex: `RylUtils::PcapngPacket(section: 0,
 * interfaceId: 1, time: unknown, Outbound, Esc, Telegram, data: "0201030303")`.
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const PcapngPacket &packet);

/** Prints @p point as `RylUtils::QPoint3D(1, 2, 3)`, like QVector3D. */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const QPoint3D &point);

/**
 * Prints @p plane as `RylUtils::QPlane3D(pos: ..., vec1: ..., vec2: ...)`, each a QPoint3D as
 * above; with a verbosity above the default also `normal: ...` and `planeC: ...`.
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const QPlane3D &plane);

/**
 * Prints @p polygon as its vertices in order, like Qt's QPolygonF:
 * `RylUtils::QPolygon3D(RylUtils::QPoint3D(0, 0, 0), RylUtils::QPoint3D(4, 0, 0), ...)`;
 * with a verbosity above the default also `normal: ...` and `planeC: ...` after them.
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const QPolygon3D &polygon);

/**
 * Prints @p identifier as its identifier, its translation context and translatedText():
 * `RylUtils::RylTranslatableIdentifier("open", context: "MyApp::PortDialog", text: "Open port")`.
 * A missing context is shown as `nullptr`, a null text as "".
 */
RYLUTILSCORE_EXPORT QDebug operator<<(QDebug debug, const RylTranslatableIdentifier &identifier);

#endif // QT_NO_DEBUG_STREAM

} // namespace RylUtils

#endif // RYLUTILSCORE_RYLUTILS_DEBUG_H
