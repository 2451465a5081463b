// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Links the library and uses every service across the library boundary, the way an application
// does.
#include <RylUtilsCore/pgarray.h>
#include <RylUtilsCore/promise.h>
#include <RylUtilsCore/qplane3d.h>
#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/ryl_portrange.h>
#include <RylUtilsCore/ryl_translatable_identifier.h>
#include <RylUtilsCore/rylutilscore_version.h>
#include <RylUtilsCore/scoped_connection.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsCore/telegram_splitter.h>

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

// The static library's define reaches its users through the CMake target and the pkg-config file.
#if defined(RYLUTILS_CONSUMER_EXPECT_STATIC) && !defined(RYLUTILSCORE_STATIC_DEFINE)
#error "RYLUTILSCORE_STATIC_DEFINE is not defined for a user of the static library"
#endif
#if !defined(RYLUTILS_CONSUMER_EXPECT_STATIC) && defined(RYLUTILSCORE_STATIC_DEFINE)
#error "RYLUTILSCORE_STATIC_DEFINE is defined for a user of the shared library"
#endif

namespace {

// Main exercises each service in turn, compares the answers with fixed values and hands every
// verdict to check. A miss is counted here and the run goes on, so one run can report several. The
// sections share only app, this counter and the message with its telegram, which the decoder, the
// splitter and the channel reuse. The promise comes last because it needs the event loop of app.
int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// Counts the calls made through the interface instead of connecting anything, so that the guard's
// effect can be read as numbers.
class CountingConnection : public RylUtils::IConnection
{
public:
    void connect(Qt::ConnectionType) override { ++connects; }
    void disconnect() override { ++disconnects; }
    int connects = 0;
    int disconnects = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    // Declared first, so it outlives the other locals; the timer and the event loop below need it.
    QCoreApplication app(argc, argv);

    // The loaded library's version, and the headers'.
    check(RylUtils::version() == RYLUTILSCORE_VERSION
            && std::strcmp(RylUtils::versionString(), RYLUTILSCORE_VERSION_STRING) == 0,
        "version of the loaded library");

    // Telegram codec, and its exception caught by type outside the library.
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray::fromHex("1122"));
    const QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
    // The length 02 and the payload byte 11 travel masked, as 80 82 and 80 91. The check byte fits
    // the unmasked bytes: 01+23+02+11+22 = 59 in hex, whose complement is a6.
    check(telegram == QByteArray::fromHex("0201238082809122a603"), "SFM telegram");
    check(RylUtils::byteStreamToSfmMessage(telegram) == message, "SFM round trip");
    // Stays false if nothing is thrown. The input starts with 01 instead of STX while its check
    // byte 79 fits, which leaves the framing to complain about.
    bool caught = false;
    try {
        (void)RylUtils::byteStreamToSfmMessage(QByteArray::fromHex("0187ff007903"));
    } catch (const RylUtils::ConversionError &error) {
        caught = QByteArray(error.what()) == "Framing Error";
    }
    check(caught, "ConversionError caught by its own type");

    RylUtils::TelegramSplitter splitter;
    const auto segments = splitter.feed(QByteArray("noise") + telegram);
    // The STX closes the noise as a segment of its own and the ETX closes the telegram, so two
    // segments come out without finish().
    check(segments.size() == 2 && segments.last().telegram == telegram, "TelegramSplitter");

    // TelegramChannel on a buffer: a telegram written through it is read back, a damaged one is
    // rejected, and closing the buffer ends the stream.
    {
        // Declared before the channel, so the device is destroyed after the channel that uses it.
        QBuffer line;
        line.open(QIODevice::ReadWrite);
        RylUtils::TelegramChannel channel(&line);
        QList<RylUtils::SfmMessage> received;
        QStringList rejected;
        bool finished = false;
        QObject::connect(&channel, &RylUtils::TelegramChannel::sfmMessageReceived,
            [&](const RylUtils::SfmMessage &m) { received.append(m); });
        QObject::connect(&channel, &RylUtils::TelegramChannel::telegramRejected,
            [&](const QByteArray &, const QString &error) { rejected.append(error); });
        QObject::connect(&channel, &RylUtils::TelegramChannel::finished, [&] { finished = true; });
        check(channel.sendSfm(message), "TelegramChannel::sendSfm");
        // Same telegram with the check byte a7 instead of a6.
        line.write(QByteArray::fromHex("0201238082809122a703"));
        // Reads and writes share one position in a QBuffer; without the rewind, reading would
        // start behind both telegrams.
        line.seek(0);
        line.close();
        // No event loop has run since the writes, so the signals must have been delivered by the
        // time close() returned.
        check(received.size() == 1 && received.first() == message, "TelegramChannel reads the telegram");
        check(rejected == QStringList {QStringLiteral("Checksum error")}, "TelegramChannel rejects the damaged one");
        // The count of 2 includes the rejected telegram.
        check(finished && channel.counters().telegrams == 2, "TelegramChannel finishes at the end of the stream");
    }

    // PgArray, all four exported instantiations.
    using IntArray = RylUtils::PgArray<int, std::vector<int>>;
    using LongArray = RylUtils::PgArray<long, std::vector<long>>;
    using IntMap = RylUtils::PgArray<int, std::map<int, int>>;
    using LongMap = RylUtils::PgArray<long, std::map<long, long>>;
    // The empty element and the x are dropped, not read as 0.
    check(IntArray::fromPgString(QStringLiteral("{1,,x,2}")).toPgString() == QStringLiteral("{1,2}"), "PgArray<int>");
    // The smallest 64-bit value: its magnitude does not fit a positive long, so parsing the digits
    // first and negating afterwards would overflow.
    check(LongArray::fromPgString(QStringLiteral("{-9223372036854775808}"))() == std::vector<long> {LONG_MIN},
        "PgArray<long>");
    check(IntMap::fromPgString(QStringLiteral("{{1,10},{2,20}}")).toPgString() == QStringLiteral("{{1,10},{2,20}}"),
        "PgArray<int, map>");
    // For a repeated key the first pair wins: 10, not 20.
    check(LongMap::fromPgString(QStringLiteral("{{1,10},{1,20}}"))().at(1) == 10, "PgArray<long, map>");

    // Geometry.
    const RylUtils::QPolygon3D triangle({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}});
    // The slanted edge is x + y = 4. The point (3, 3) lies beyond it yet within the triangle's
    // bounding box, so a box test alone would fail here.
    check(triangle.containsPoint({1, 1, 0}) && !triangle.containsPoint({3, 3, 0}), "QPolygon3D::containsPoint");
    // A point and two directions, giving the plane z = 5: the height 7 is 2 away, and the vertical
    // line through (1, 2) meets it at (1, 2, 5).
    const RylUtils::QPlane3D plane({0, 0, 5}, {1, 0, 0}, {0, 1, 0});
    check(plane.distanceTo({3, 4, 7}) == 2.0 && plane.intersection({1, 2, 0}, {0, 0, 1}) == RylUtils::QPoint3D(1, 2, 5),
        "QPlane3D");

    // Small value types.
    check(RylUtils::fromQPoint(QPoint(8080, 8090)) == RylUtils::RylPortRange(8080, 8090), "fromQPoint");
    const RylUtils::RylTranslatableIdentifier identifier(QStringLiteral("id"), &app, "Hello");
    // No translator is installed, so the source text comes back.
    check(identifier.translatedText() == QStringLiteral("Hello"), "RylTranslatableIdentifier");

    // ScopedConnection.
    CountingConnection connection;
    {
        // The inner block ends the guard's life before the disconnect count is checked, while the
        // connection still exists.
        RylUtils::ScopedConnection guard(&connection, Qt::AutoConnection);
        check(connection.connects == 1 && connection.disconnects == 0, "ScopedConnection connects");
    }
    check(connection.disconnects == 1, "ScopedConnection disconnects");

    // Promise, through the event loop.
    QVariant result;
    auto *promise
        = new RylUtils::Promise([](RylUtils::ResultFunction resolve, RylUtils::ResultFunction) { resolve(42); }, &app);
    promise->resolved([&](const QVariant &value) {
        result = value;
        QCoreApplication::quit();
    });
    // Bounds the wait: if the promise never resolves, exec() returns after 5 seconds, result is
    // still invalid and the check fails instead of hanging.
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    check(result == QVariant(42), "Promise resolves through the event loop");
    check(std::strcmp(RylUtils::Promise::staticMetaObject.className(), "RylUtils::Promise") == 0, "meta-object name");
    delete promise;

    if (failures == 0)
        std::printf("consumer ok (RylUtilsCore %s)\n", RylUtils::versionString());
    else
        std::printf("consumer: %d failures\n", failures);
    // The count itself is not returned, since an exit status keeps only 8 bits on POSIX and 256
    // failures would look like success.
    return failures == 0 ? 0 : 1;
}
