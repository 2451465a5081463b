// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/qplane3d.h>
#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/ryl_translatable_identifier.h>
#include <RylUtilsCore/rylutils_debug.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>
#include <RylUtilsCore/telegram_stream.h>

#include <QtCore/QDebug>
#include <QtCore/QObject>
#include <QtTest/QTest>

#include <limits>

using RylUtils::PcapngPacket;
using RylUtils::QPlane3D;
using RylUtils::QPoint3D;
using RylUtils::QPolygon3D;
using RylUtils::RylTranslatableIdentifier;
using RylUtils::SfmMessage;
using RylUtils::Telegram;
using Segment = RylUtils::TelegramSplitter::Segment;

namespace Fixtures {
// Q_OBJECT gives this class a meta-object of its own, so its class name reads "Fixtures::Dialog",
// as the identifier rows expect. Without the macro it would report QObject's name. The named
// namespace is needed too, because the rows check that the qualified name is printed.
class Dialog : public QObject
{
    Q_OBJECT
};
} // namespace Fixtures

namespace {

// Rows with this value compare printed text, which works although NaN never equals itself as a
// number.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// What `qDebug() << value` writes, at the given verbosity, without the trailing space QDebug
// adds between items.
template<typename T>
QString printed(const T &value, int verbosity = QDebug::DefaultVerbosity)
{
    QString text;
    // Verbosity is set before the value is streamed, since an operator can only read it from the
    // stream at that moment. The temporary QDebug ends with this statement, so the text is
    // complete before it is trimmed.
    QDebug(&text).verbosity(verbosity) << value;
    // At most one space is removed, so a doubled trailing space would still fail a comparison. A
    // missing one goes unnoticed here; streamState() checks spacing on the raw text instead.
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

// The payload is written as hex digits, two per byte, so "1122" becomes the bytes 0x11 and 0x22.
// An empty string gives an empty payload.
SfmMessage message(unsigned int id, bool rtr, const char *hex)
{
    SfmMessage m;
    m.setId(id);
    m.setRtr(rtr);
    m.setPayload(QByteArray::fromHex(hex));
    return m;
}

// Size is passed separately and not taken from the hex, so a discarded range can have a size but
// no bytes. For a telegram the caller must keep them in step: "0287ff007903" is six bytes and goes
// with size 6.
Segment segment(Segment::Kind kind, qint64 offset, qint64 size, const char *hex = "")
{
    Segment s;
    s.kind = kind;
    s.offset = offset;
    s.size = size;
    s.telegram = QByteArray::fromHex(hex);
    return s;
}

// There is no size parameter: the printed size follows from the bytes, so "02aa03" is expected as
// size 3. What belongs to one kind only, such as a message, payload or error, is set by the caller
// afterwards.
Telegram telegram(Telegram::Kind kind, Telegram::Protocol protocol, qint64 offset, const char *hex)
{
    Telegram t;
    t.setKind(kind);
    t.setProtocol(protocol);
    t.setOffset(offset);
    t.setBytes(QByteArray::fromHex(hex));
    return t;
}

// The section is left at its default, which is why the packet rows expect "section: 0". Time and
// timeKnown are separate, so a real time of 0 can be told from no time at all.
PcapngPacket packet(int interfaceId, qint64 time, bool timeKnown, PcapngPacket::Direction direction,
    PcapngPacket::Protocol protocol, Segment::Kind kind, const char *hex)
{
    PcapngPacket p;
    p.interfaceId = interfaceId;
    p.time = time;
    p.timeKnown = timeKnown;
    p.direction = direction;
    p.protocol = protocol;
    p.kind = kind;
    p.data = QByteArray::fromHex(hex);
    return p;
}

// Shared by the default row and the verbosity 0 check in verbose(), which ties the two outputs
// together: lowering the verbosity must not change the text.
const QString TRIANGLE
    = QStringLiteral("RylUtils::QPolygon3D(RylUtils::QPoint3D(0, 0, 0), RylUtils::QPoint3D(4, 0, 0), "
                     "RylUtils::QPoint3D(0, 4, 0))");

} // namespace

// Qt Test pairs prints() with prints_data() by the _data suffix and runs it once per row;
// streamState() and verbose() run once each. The table suits default verbosity through printed(),
// while the other two cover what it hides or holds fixed: spacing, stream settings and other
// verbosity levels.
class TestRylUtilsDebug : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void prints_data();
    void prints();
    void streamState();
    void verbose();

private:
    // Passed by address as the context of identifiers; only its class name shows up in the
    // expected text.
    Fixtures::Dialog m_dialog;
};

void TestRylUtilsDebug::prints_data()
{
    // Column names and types must match the QFETCH calls in prints(). Values are turned into
    // strings while the table is built, so a single test function can serve every type.
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");

    // QPoint3D, printed like QVector3D, doubles as QDebug prints them.
    QTest::newRow("QPoint3D()") << printed(QPoint3D()) << QStringLiteral("RylUtils::QPoint3D(0, 0, 0)");
    QTest::newRow("QPoint3D(1, 2.5, -3)")
        << printed(QPoint3D(1, 2.5, -3)) << QStringLiteral("RylUtils::QPoint3D(1, 2.5, -3)");
    // -0.0 compares equal to 0, so only the printed sign can show that it was kept.
    QTest::newRow("negative zero") << printed(QPoint3D(-0.0, 0, -0.0))
                                   << QStringLiteral("RylUtils::QPoint3D(-0, 0, -0)");
    QTest::newRow("NaN and infinities") << printed(QPoint3D(NaN, INF, -INF))
                                        << QStringLiteral("RylUtils::QPoint3D(nan, inf, -inf)");
    // The sum is really 0.30000000000000004 and shortens to 0.3, while 123456789 needs more than
    // six digits and turns to exponent form.
    QTest::newRow("six significant digits") << printed(QPoint3D(0.1 + 0.2, 1e-20, 123456789))
                                            << QStringLiteral("RylUtils::QPoint3D(0.3, 1e-20, 1.23457e+08)");

    // QPlane3D and QPolygon3D.
    QTest::newRow("QPlane3D z = 5")
        << printed(QPlane3D(QPoint3D(0, 0, 5), QPoint3D(1, 0, 0), QPoint3D(0, 1, 0)))
        << QStringLiteral("RylUtils::QPlane3D(pos: RylUtils::QPoint3D(0, 0, 5), vec1: RylUtils::QPoint3D(1, 0, 0), "
                          "vec2: RylUtils::QPoint3D(0, 1, 0))");
    QTest::newRow("triangle") << printed(QPolygon3D({QPoint3D(0, 0, 0), QPoint3D(4, 0, 0), QPoint3D(0, 4, 0)}))
                              << TRIANGLE;
    // No vertices means bare parentheses, with no stray separator.
    QTest::newRow("empty polygon") << printed(QPolygon3D({})) << QStringLiteral("RylUtils::QPolygon3D()");
    QTest::newRow("one vertex") << printed(QPolygon3D({QPoint3D(1, 2, 3)}))
                                << QStringLiteral("RylUtils::QPolygon3D(RylUtils::QPoint3D(1, 2, 3))");

    // SfmMessage: identifier in hex, payload as quoted hex.
    QTest::newRow("SfmMessage()") << printed(SfmMessage())
                                  << QStringLiteral("RylUtils::SfmMessage(id: 0x0, rtr: false, payload: \"\")");
    QTest::newRow("0x123 11 22") << printed(message(0x123, false, "1122"))
                                 << QStringLiteral("RylUtils::SfmMessage(id: 0x123, rtr: false, payload: \"1122\")");
    QTest::newRow("rtr, bits above 14 shown")
        << printed(message(0xffffffff, true, "00ff80"))
        << QStringLiteral("RylUtils::SfmMessage(id: 0xffffffff, rtr: true, payload: \"00ff80\")");

    // Segments: the kind by name; the bytes only for a telegram.
    QTest::newRow("Segment()") << printed(Segment())
                               << QStringLiteral("RylUtils::TelegramSplitter::Segment(Telegram, offset: 0, size: 0, "
                                                 "telegram: \"\")");
    QTest::newRow("telegram") << printed(segment(Segment::Telegram, 3, 6, "0287ff007903"))
                              << QStringLiteral("RylUtils::TelegramSplitter::Segment(Telegram, offset: 3, size: 6, "
                                                "telegram: \"0287ff007903\")");
    // The telegram field is absent here, not empty, unlike the default Segment above, which is of
    // kind Telegram and prints empty quotes.
    QTest::newRow("OutsideFrame") << printed(segment(Segment::OutsideFrame, 0,
        3)) << QStringLiteral("RylUtils::TelegramSplitter::Segment(OutsideFrame, offset: 0, size: 3)");
    QTest::newRow("Interrupted") << printed(segment(Segment::Interrupted, 10,
        4)) << QStringLiteral("RylUtils::TelegramSplitter::Segment(Interrupted, offset: 10, size: 4)");
    // An offset cut to 32 bits would print as 705032704 (5000000000 - 4294967296), so this row
    // guards the 64-bit path.
    QTest::newRow("TooLong, beyond 2^32")
        << printed(segment(Segment::TooLong, 5000000000, 602))
        << QStringLiteral("RylUtils::TelegramSplitter::Segment(TooLong, offset: 5000000000, size: 602)");
    QTest::newRow("Incomplete") << printed(segment(Segment::Incomplete, 984,
        4)) << QStringLiteral("RylUtils::TelegramSplitter::Segment(Incomplete, offset: 984, size: 4)");
    // Printed by itself the enumerator is fully qualified; inside a Segment the same value is just
    // "TooLong".
    QTest::newRow("kind alone") << printed(Segment::TooLong)
                                << QStringLiteral("RylUtils::TelegramSplitter::Segment::TooLong");
    QTest::newRow("unknown kind") << printed(static_cast<Segment::Kind>(7))
                                  << QStringLiteral("RylUtils::TelegramSplitter::Segment::Kind(7)");
    // A value without a name keeps its qualified form even inside the segment, and no telegram
    // bytes follow it.
    QTest::newRow("segment of unknown kind")
        << printed(segment(static_cast<Segment::Kind>(9), 1, 2))
        << QStringLiteral(
               "RylUtils::TelegramSplitter::Segment(RylUtils::TelegramSplitter::Segment::Kind(9), offset: 1, "
               "size: 2)");

    // Inside Qt's containers, as TelegramSplitter::feed() returns them.
    QTest::newRow("QList of segments") << printed(
        QList<Segment> {segment(Segment::OutsideFrame, 0, 3), segment(Segment::Telegram, 3, 6, "0287ff007903")})
                                       << QStringLiteral(
                                              "QList(RylUtils::TelegramSplitter::Segment(OutsideFrame, offset: 0, "
                                              "size: 3), RylUtils::TelegramSplitter::Segment(Telegram, offset: 3, "
                                              "size: 6, telegram: \"0287ff007903\"))");

    // Telegram: a null value has no kind to show; then what each kind holds.
    QTest::newRow("null Telegram") << printed(Telegram()) << QStringLiteral("RylUtils::Telegram()");
    Telegram decoded = telegram(Telegram::Decoded, Telegram::Sfm, 3, "0287ff007903");
    // The message comes from this setter, so the row tests how it nests inside the telegram's
    // output, not the decoding of the bytes.
    decoded.setSfmMessage(message(0x123, false, "1122"));
    QTest::newRow("decoded SFM") << printed(decoded)
                                 << QStringLiteral(
                                        "RylUtils::Telegram(Decoded, Sfm, offset: 3, size: 6, bytes: \"0287ff007903\", "
                                        "message: RylUtils::SfmMessage(id: 0x123, rtr: false, payload: \"1122\"))");
    Telegram esc = telegram(Telegram::Decoded, Telegram::Esc, 0, "02aa03");
    // An ESC telegram shows its content as quoted hex under "payload", where an SFM one shows a
    // nested message.
    esc.setEscPayload(QByteArray::fromHex("aa"));
    QTest::newRow("decoded ESC") << printed(esc)
                                 << QStringLiteral("RylUtils::Telegram(Decoded, Esc, offset: 0, size: 3, bytes: "
                                                   "\"02aa03\", payload: \"aa\")");
    // One object serves two rows. That works because printed() stores finished text, so later
    // changes do not reach the row already added.
    Telegram rejected = telegram(Telegram::Rejected, Telegram::Sfm, 10, "0201230003");
    rejected.setErrorString(QStringLiteral("Checksum error"));
    rejected.setHeaderId(0x123);
    QTest::newRow("rejected with its header id")
        << printed(rejected)
        << QStringLiteral("RylUtils::Telegram(Rejected, Sfm, offset: 10, size: 5, bytes: \"0201230003\", "
                          "error: \"Checksum error\", headerId: 0x123)");
    // -1 stands for no header id: the field disappears and the error text stays. This must come
    // after the previous row has been printed.
    rejected.setHeaderId(-1);
    QTest::newRow("rejected without a header")
        << printed(rejected)
        << QStringLiteral("RylUtils::Telegram(Rejected, Sfm, offset: 10, size: 5, bytes: \"0201230003\", "
                          "error: \"Checksum error\")");
    // A discarded range ends after its bytes, with no message, payload or error.
    QTest::newRow("discarded range") << printed(telegram(Telegram::OutsideFrame, Telegram::Sfm, 0, "ff0102"))
                                     << QStringLiteral("RylUtils::Telegram(OutsideFrame, Sfm, offset: 0, size: 3, "
                                                       "bytes: \"ff0102\")");
    // Unknown values show their number in the short forms Kind(9) and Protocol(5), not the
    // qualified form a Segment uses.
    QTest::newRow("Telegram of unknown kind and protocol")
        << printed(telegram(static_cast<Telegram::Kind>(9), static_cast<Telegram::Protocol>(5), 1, "ff"))
        << QStringLiteral("RylUtils::Telegram(Kind(9), Protocol(5), offset: 1, size: 1, bytes: \"ff\")");

    // The counters, every field by name.
    QTest::newRow("TelegramChannel::Counters")
        << printed(RylUtils::TelegramChannel::Counters {14, 2, 1, 1, 3, 1})
        << QStringLiteral("RylUtils::TelegramChannel::Counters(bytesRead: 14, telegrams: 2, decoded: 1, failed: 1, "
                          "discardedBytes: 3, discardedRanges: 1)");
    // The braces fill fields by position, and six different values make any two swapped fields
    // visible.
    QTest::newRow("TelegramStream::Counters")
        << printed(RylUtils::TelegramStream::Counters {1, 2, 3, 4, 5, 6})
        << QStringLiteral("RylUtils::TelegramStream::Counters(bytesFed: 1, telegrams: 2, decoded: 3, failed: 4, "
                          "discardedBytes: 5, discardedRanges: 6)");

    // PcapngPacket: an unknown time says so rather than showing 0.
    QTest::newRow("PcapngPacket")
        << printed(packet(1, 1767225600000000000LL, true, PcapngPacket::Inbound, PcapngPacket::Sfm, Segment::Telegram,
               "0287ff007903"))
        << QStringLiteral("RylUtils::PcapngPacket(section: 0, interfaceId: 1, time: 1767225600000000000, Inbound, "
                          "Sfm, Telegram, data: \"0287ff007903\")");
    // Unlike a Segment, a packet prints its data field for a discarded range as well, even when
    // empty.
    QTest::newRow("PcapngPacket, time unknown")
        << printed(packet(0, 0, false, PcapngPacket::Outbound, PcapngPacket::Esc, Segment::OutsideFrame, ""))
        << QStringLiteral("RylUtils::PcapngPacket(section: 0, interfaceId: 0, time: unknown, Outbound, Esc, "
                          "OutsideFrame, data: \"\")");
    // These two are real enumerators and print by name; the next row uses values that have none
    // and get their number instead.
    QTest::newRow("PcapngPacket of no known direction or protocol")
        << printed(packet(2, 7, true, PcapngPacket::UnknownDirection, PcapngPacket::UnknownProtocol,
               Segment::Telegram, "0203"))
        << QStringLiteral("RylUtils::PcapngPacket(section: 0, interfaceId: 2, time: 7, UnknownDirection, "
                          "UnknownProtocol, Telegram, data: \"0203\")");
    QTest::newRow("PcapngPacket of unknown enumerators")
        << printed(packet(0, 5, true, static_cast<PcapngPacket::Direction>(3), static_cast<PcapngPacket::Protocol>(7),
               static_cast<Segment::Kind>(8), "ff"))
        << QStringLiteral("RylUtils::PcapngPacket(section: 0, interfaceId: 0, time: 5, Direction(3), Protocol(7), "
                          "RylUtils::TelegramSplitter::Segment::Kind(8), data: \"ff\")");

    // RylTranslatableIdentifier: identifier, context class, text (no translator installed).
    QTest::newRow("RylTranslatableIdentifier()")
        << printed(RylTranslatableIdentifier())
        << QStringLiteral("RylUtils::RylTranslatableIdentifier(\"\", context: nullptr, text: \"\")");
    // The quotes inside the text come out escaped, so Open "port" is printed with a backslash
    // before each inner quote.
    QTest::newRow("open") << printed(RylTranslatableIdentifier(QStringLiteral("open"), &m_dialog, "Open \"port\""))
                          << QStringLiteral(
                                 "RylUtils::RylTranslatableIdentifier(\"open\", context: \"Fixtures::Dialog\", "
                                 "text: \"Open \\\"port\\\"\")");
    // A null text prints as an empty string, while the context is still named.
    QTest::newRow("no text")
        << printed(RylTranslatableIdentifier(QStringLiteral("id"), &m_dialog, nullptr))
        << QStringLiteral("RylUtils::RylTranslatableIdentifier(\"id\", context: \"Fixtures::Dialog\", text: \"\")");
    // Without a context the text is expected to be empty although "Text" was passed in.
    QTest::newRow("no context") << printed(RylTranslatableIdentifier(QStringLiteral("id"), nullptr,
        "Text")) << QStringLiteral("RylUtils::RylTranslatableIdentifier(\"id\", context: nullptr, text: \"\")");
}

void TestRylUtilsDebug::prints()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

// Each operator leaves the stream as it found it: spaces between items, nospace() kept, the
// number format not leaking out.
void TestRylUtilsDebug::streamState()
{
    QString text;
    // printed() is bypassed to keep the final space. The double at the end shows that normal
    // spacing and six-digit format survive both operators.
    QDebug(&text) << QPoint3D(1, 2, 3) << Segment::Telegram << 0.1 + 0.2;
    QCOMPARE(text, QStringLiteral("RylUtils::QPoint3D(1, 2, 3) RylUtils::TelegramSplitter::Segment::Telegram 0.3 "));

    // QDebug appends to its string, so each case must start from an empty one.
    text.clear();
    // If an operator turned automatic spacing back on, a space would appear before the next item.
    // Separators inside SfmMessage stay, as they belong to its own text.
    QDebug(&text).nospace() << QPoint3D(1, 2, 3) << SfmMessage() << 1;
    QCOMPARE(
        text, QStringLiteral("RylUtils::QPoint3D(1, 2, 3)RylUtils::SfmMessage(id: 0x0, rtr: false, payload: \"\")1"));

    text.clear();
    // The same sum is printed twice: in full inside the point, then as 0.3, which proves the
    // higher precision was restored afterwards.
    QDebug(&text).verbosity(3) << QPoint3D(0.1 + 0.2, 0, 0) << 0.1 + 0.2;
    QCOMPARE(text, QStringLiteral("RylUtils::QPoint3D(0.30000000000000004, 0, 0) 0.3 "));

    // Through qDebug() itself, as an application uses it.
    QTest::ignoreMessage(QtDebugMsg, "value RylUtils::QPoint3D(1, 2, 3) end");
    // The expected message has to be registered before this call, and the test fails if it never
    // arrives. It ends in "end" with no space, since qDebug() drops the trailing one.
    qDebug() << "value" << QPoint3D(1, 2, 3) << "end";
}

void TestRylUtilsDebug::verbose()
{
    // Verbosity 3 uses the shortest digits that read back to the same double: 0.1 stays short, the
    // sum needs 17 digits, and 5e-324 is the smallest positive double.
    QCOMPARE(printed(QPoint3D(0.1 + 0.2, 0.1, 5e-324), 3),
        QStringLiteral("RylUtils::QPoint3D(0.30000000000000004, 0.1, 5e-324)"));
    QCOMPARE(printed(QPoint3D(-0.0, 123456789, NaN), 3), QStringLiteral("RylUtils::QPoint3D(-0, 123456789, nan)"));
    QCOMPARE(
        printed(QPoint3D(0.1 + 0.2, -0.0, NaN), 3), QStringLiteral("RylUtils::QPoint3D(0.30000000000000004, -0, nan)"));
    // The normal is the cross product, not scaled to length 1: (2, 0, 0) x (0, 3, 0) = (0, 0, 6).
    // planeC is its dot product with pos, 6 * 5 = 30.
    QCOMPARE(printed(QPlane3D(QPoint3D(0, 0, 5), QPoint3D(2, 0, 0), QPoint3D(0, 3, 0)), 3),
        QStringLiteral("RylUtils::QPlane3D(pos: RylUtils::QPoint3D(0, 0, 5), vec1: RylUtils::QPoint3D(2, 0, 0), "
                       "vec2: RylUtils::QPoint3D(0, 3, 0), normal: RylUtils::QPoint3D(0, 0, 6), planeC: 30)"));
    // Two edges of length 4 at a right angle give 4 * 4 = 16 along z. planeC is 0 because the
    // plane passes through the origin.
    QCOMPARE(printed(QPolygon3D({QPoint3D(0, 0, 0), QPoint3D(4, 0, 0), QPoint3D(0, 4, 0)}), 3),
        QStringLiteral("RylUtils::QPolygon3D(RylUtils::QPoint3D(0, 0, 0), RylUtils::QPoint3D(4, 0, 0), "
                       "RylUtils::QPoint3D(0, 4, 0), normal: RylUtils::QPoint3D(0, 0, 16), planeC: 0)"));
    // With no vertices the normal comes first, without a leading comma, and both derived values
    // are zero.
    QCOMPARE(printed(QPolygon3D({}), 3),
        QStringLiteral("RylUtils::QPolygon3D(normal: RylUtils::QPoint3D(0, 0, 0), planeC: 0)"));
    Telegram timed = telegram(Telegram::OutsideFrame, Telegram::Esc, 7, "ff");
    timed.setFirstReadTime(1000);
    timed.setLastReadTime(2000);
    QCOMPARE(printed(timed, 3),
        QStringLiteral("RylUtils::Telegram(OutsideFrame, Esc, offset: 7, size: 1, bytes: \"ff\", firstReadTime: 1000, "
                       "lastReadTime: 2000)"));
    // The same telegram at default verbosity leaves out both read times, though they are set.
    QCOMPARE(
        printed(timed), QStringLiteral("RylUtils::Telegram(OutsideFrame, Esc, offset: 7, size: 1, bytes: \"ff\")"));
    // Below the default nothing is left out.
    QCOMPARE(printed(QPolygon3D({QPoint3D(0, 0, 0), QPoint3D(4, 0, 0), QPoint3D(0, 4, 0)}), 0), TRIANGLE);
    // An empty payload is still printed at the lowest verbosity.
    QCOMPARE(printed(message(0x7ff, true, ""), 0),
        QStringLiteral("RylUtils::SfmMessage(id: 0x7ff, rtr: true, payload: \"\")"));
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc file included
// below it supplies the meta-objects for both Q_OBJECT classes defined in this source.
QTEST_GUILESS_MAIN(TestRylUtilsDebug)
#include "tst_rylutils_debug.moc"
