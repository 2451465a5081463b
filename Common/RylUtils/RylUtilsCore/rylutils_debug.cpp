// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsCore/rylutils_debug.h>

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/qplane3d.h>
#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/ryl_translatable_identifier.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtCore/QByteArray>
#include <QtCore/QLocale>
#include <QtCore/QMetaEnum>

#include <cmath>

#if !defined(QT_NO_DEBUG_STREAM)

namespace RylUtils {

namespace {

// A coordinate as QDebug prints a double, except that negative zero keeps its sign (QDebug
// prints "0"), and above the default verbosity in the shortest form that reads back the same
// double.
void printNumber(QDebug &debug, double value)
{
    // The comparison with 0.0 holds for both zeros, so the sign bit has to tell them apart. This
    // branch runs before the verbosity test, so -0.0 prints as "-0" at either precision, while 0.0
    // falls through to the ordinary forms.
    if (value == 0.0 && std::signbit(value))
        debug << "-0";
    else if (debug.verbosity() > QDebug::DefaultVerbosity)
        debug << QByteArray::number(value, 'g', QLocale::FloatingPointShortest).constData();
    else
        debug << value;
}

// Writes into the caller's stream and leaves its state alone. The caller must already have set
// nospace(), or QDebug would put a space after each piece. Plane and polygon output call this
// helper directly, so one state saver covers the whole line.
void printPoint(QDebug &debug, const QPoint3D &point)
{
    debug << "RylUtils::QPoint3D(";
    printNumber(debug, point.x());
    debug << ", ";
    printNumber(debug, point.y());
    debug << ", ";
    printNumber(debug, point.z());
    debug << ')';
}

// The hex digits are streamed as a plain C string, which QDebug writes without quotes, so the
// quotes are added by hand. The bytes 0x11 0x22 give "1122", and an empty array gives just the two
// quotes.
void printHex(QDebug &debug, const QByteArray &bytes)
{
    debug << '"' << bytes.toHex().constData() << '"';
}

// The plane's derived values, shown above the default verbosity only.
void printDerived(QDebug &debug, const QPlane3D &plane)
{
    // Returning here writes nothing at all, not even a separator. A caller that has already
    // printed something must therefore write its own ", " under the same verbosity condition.
    if (debug.verbosity() <= QDebug::DefaultVerbosity)
        return;
    debug << "normal: ";
    printPoint(debug, plane.normal());
    debug << ", planeC: ";
    printNumber(debug, plane.planeC());
}

// There is no default label, so a value outside the listed enumerators leaves the switch and
// yields a null pointer, which printKind() takes as the signal to print the number. A new
// enumerator needs its case here to be shown by name.
const char *kindName(TelegramSplitter::Segment::Kind kind)
{
    switch (kind) {
    case TelegramSplitter::Segment::Telegram: return "Telegram";
    case TelegramSplitter::Segment::OutsideFrame: return "OutsideFrame";
    case TelegramSplitter::Segment::Interrupted: return "Interrupted";
    case TelegramSplitter::Segment::TooLong: return "TooLong";
    case TelegramSplitter::Segment::Incomplete: return "Incomplete";
    }
    return nullptr;
}

// The prefix is applied to known names only. Callers pass "" inside a larger record and the full
// qualification when the kind stands alone; the numeric fallback is qualified either way.
void printKind(QDebug &debug, TelegramSplitter::Segment::Kind kind, const char *prefix)
{
    if (const char *name = kindName(kind))
        debug << prefix << name;
    else
        debug << "RylUtils::TelegramSplitter::Segment::Kind(" << static_cast<int>(kind) << ')';
}

// A Q_ENUM value by its bare name, or as `Name(7)` outside the enumeration.
template<typename Enum>
void printEnum(QDebug &debug, Enum value, const char *typeName)
{
    // valueToKey() returns null for a number that matches no enumerator, which selects the numeric
    // form: a value of 9 with the type name "Kind" prints as Kind(9).
    if (const char *key = QMetaEnum::fromType<Enum>().valueToKey(static_cast<int>(value)))
        debug << key;
    else
        debug << typeName << '(' << static_cast<int>(value) << ')';
}

const char *directionName(PcapngPacket::Direction direction)
{
    switch (direction) {
    case PcapngPacket::UnknownDirection: return "UnknownDirection";
    case PcapngPacket::Inbound: return "Inbound";
    case PcapngPacket::Outbound: return "Outbound";
    }
    return nullptr;
}

const char *protocolName(PcapngPacket::Protocol protocol)
{
    switch (protocol) {
    case PcapngPacket::UnknownProtocol: return "UnknownProtocol";
    case PcapngPacket::Sfm: return "Sfm";
    case PcapngPacket::Esc: return "Esc";
    }
    return nullptr;
}

// Taking the value as int lets directions and protocols share this helper. A null name means that
// the lookup found no enumerator.
void printName(QDebug &debug, const char *name, const char *typeName, int value)
{
    if (name)
        debug << name;
    else
        debug << typeName << '(' << value << ')';
}

// The fields that TelegramChannel::Counters and TelegramStream::Counters share, after the first.
template<typename Counters>
void printCounters(QDebug &debug, const Counters &counters)
{
    // Begins with a comma and ends with the closing parenthesis, so the caller must have written
    // the type name, the opening parenthesis and its own first field.
    debug << ", telegrams: " << counters.telegrams << ", decoded: " << counters.decoded
          << ", failed: " << counters.failed << ", discardedBytes: " << counters.discardedBytes
          << ", discardedRanges: " << counters.discardedRanges << ')';
}

} // namespace

// The saver must be constructed before nospace(): it records the caller's spacing and puts it back
// on return. In the opposite order it would record nospace() and the caller's automatic spaces
// would be lost.
QDebug operator<<(QDebug debug, const SfmMessage &message)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    // The number is converted to hex text first instead of switching the stream to base 16, so
    // later integers stay decimal. There is no zero padding: an id of 291 prints as 0x123.
    debug << "RylUtils::SfmMessage(id: 0x" << QByteArray::number(message.id(), 16).constData()
          << ", rtr: " << (message.rtr() ? "true" : "false") << ", payload: ";
    printHex(debug, message.payload());
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const TelegramSplitter::Segment &segment)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    debug << "RylUtils::TelegramSplitter::Segment(";
    printKind(debug, segment.kind, "");
    debug << ", offset: " << segment.offset << ", size: " << segment.size;
    if (segment.isTelegram()) {
        debug << ", telegram: ";
        printHex(debug, segment.telegram);
    }
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, TelegramSplitter::Segment::Kind kind)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    printKind(debug, kind, "RylUtils::TelegramSplitter::Segment::");
    return debug;
}

QDebug operator<<(QDebug debug, const Telegram &telegram)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    // The saver also restores the stream on this early return.
    if (telegram.isNull()) {
        debug << "RylUtils::Telegram()";
        return debug;
    }
    debug << "RylUtils::Telegram(";
    printEnum(debug, telegram.kind(), "Kind");
    debug << ", ";
    printEnum(debug, telegram.protocol(), "Protocol");
    debug << ", offset: " << telegram.offset() << ", size: " << telegram.size() << ", bytes: ";
    printHex(debug, telegram.bytes());
    // The order of the tests matters: a decoded telegram with any protocol other than Sfm takes
    // the payload branch. Kinds other than Decoded and Rejected add nothing here.
    if (telegram.kind() == Telegram::Decoded && telegram.protocol() == Telegram::Sfm) {
        // The nested operator saves and restores a stream already in nospace() mode, so no space
        // appears after the message.
        debug << ", message: " << telegram.sfmMessage();
    } else if (telegram.kind() == Telegram::Decoded) {
        debug << ", payload: ";
        printHex(debug, telegram.escPayload());
    } else if (telegram.kind() == Telegram::Rejected) {
        debug << ", error: " << telegram.errorString();
        // A negative value means no identifier; 0 is a real one and prints as 0x0.
        if (telegram.headerId() >= 0)
            debug << ", headerId: 0x" << QByteArray::number(telegram.headerId(), 16).constData();
    }
    if (debug.verbosity() > QDebug::DefaultVerbosity)
        debug << ", firstReadTime: " << telegram.firstReadTime() << ", lastReadTime: " << telegram.lastReadTime();
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const TelegramChannel::Counters &counters)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << "RylUtils::TelegramChannel::Counters(bytesRead: " << counters.bytesRead;
    printCounters(debug, counters);
    return debug;
}

QDebug operator<<(QDebug debug, const TelegramStream::Counters &counters)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << "RylUtils::TelegramStream::Counters(bytesFed: " << counters.bytesFed;
    printCounters(debug, counters);
    return debug;
}

QDebug operator<<(QDebug debug, const PcapngPacket &packet)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << "RylUtils::PcapngPacket(section: " << packet.section << ", interfaceId: " << packet.interfaceId
                    << ", time: ";
    if (packet.timeKnown)
        debug << packet.time;
    else
        debug << "unknown";
    debug << ", ";
    printName(debug, directionName(packet.direction), "Direction", packet.direction);
    debug << ", ";
    printName(debug, protocolName(packet.protocol), "Protocol", packet.protocol);
    debug << ", ";
    printKind(debug, packet.kind, "");
    debug << ", data: ";
    printHex(debug, packet.data);
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const QPoint3D &point)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    printPoint(debug, point);
    return debug;
}

QDebug operator<<(QDebug debug, const QPlane3D &plane)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    debug << "RylUtils::QPlane3D(pos: ";
    printPoint(debug, plane.pos());
    debug << ", vec1: ";
    printPoint(debug, plane.vec1());
    debug << ", vec2: ";
    printPoint(debug, plane.vec2());
    // Uses the same condition as printDerived(), so the separator appears only when the normal
    // follows it.
    if (debug.verbosity() > QDebug::DefaultVerbosity)
        debug << ", ";
    printDerived(debug, plane);
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const QPolygon3D &polygon)
{
    const QDebugStateSaver saver(debug);
    debug.nospace();
    debug << "RylUtils::QPolygon3D(";
    const QList<QPoint3D> &vertices = polygon.vertices();
    // The separator goes before every vertex but the first, so none is left over at the end.
    for (qsizetype i = 0; i < vertices.size(); ++i) {
        if (i > 0)
            debug << ", ";
        printPoint(debug, vertices.at(i));
    }
    // With no vertices the separator is empty, and the derived values follow the opening
    // parenthesis directly.
    if (debug.verbosity() > QDebug::DefaultVerbosity)
        debug << (vertices.isEmpty() ? "" : ", ");
    printDerived(debug, polygon);
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const RylTranslatableIdentifier &identifier)
{
    const QDebugStateSaver saver(debug);
    debug.nospace() << "RylUtils::RylTranslatableIdentifier(" << identifier.identifier() << ", context: ";
    const QString context = identifier._context();
    // The missing context is written as a bare word, while a present one is a QString, which
    // QDebug quotes.
    if (context.isEmpty())
        debug << "nullptr";
    else
        debug << context;
    // Called with the default arguments, so no disambiguation is used and a %n in the text stays
    // unreplaced.
    debug << ", text: " << identifier.translatedText() << ')';
    return debug;
}

} // namespace RylUtils

#endif // QT_NO_DEBUG_STREAM
