// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// Everything but Promise may be called from any thread on distinct objects, and const operations
// may share an object. Here eight threads use every service at the same time, on shared const
// inputs and shared const objects, and each result must equal that of a single-threaded run.
// The ThreadSanitizer build (preset tsan) runs this test to find the races that a comparison of
// results alone would miss.
#include <RylUtilsCore/pgarray.h>
#include <RylUtilsCore/qplane3d.h>
#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/ryl_portrange.h>
#include <RylUtilsCore/ryl_translatable_identifier.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_splitter.h>

#include "pgarray_test_support.h"
#include "test_rounds.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTranslator>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

using RylUtils::QPlane3D;
using RylUtils::QPoint3D;
using RylUtils::QPolygon3D;
using RylUtils::RylTranslatableIdentifier;
using RylUtils::SfmMessage;
using RylUtils::TelegramSplitter;

// The class whose name is a context of translations/tst_ryl_translatable_identifier_de.ts.
namespace Fixtures {

// Computes a digest for each entry of SERVICES on one thread, then has eight threads recompute
// them and counts the differences. Inputs builds the test data and shared objects from a fixed
// seed, and each service reads them through a const reference and returns its results as a Digest.
// The counters are read only after the threads have been joined. initTestCase has to install the
// translator first, because the translation service looks its texts up through it; Device adds
// nothing to QObject but its class name.
class Device : public QObject
{
    Q_OBJECT
};

} // namespace Fixtures

namespace {

// More than the six services, so some threads start on the same service and it also runs against
// itself.
constexpr int THREADS = 8;

// The results of one service as bytes: every value appended in its raw form, so that equal
// digests mean bit-equal results (doubles included).
class Digest
{
public:
    template<typename T>
    void add(const T &value)
    {
        // Keeps out types such as QString, whose own bytes hold a pointer and not the content.
        static_assert(std::is_trivially_copyable_v<T>);
        // Raw bytes are stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same bits
        // are equal.
        m_bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    void add(const QByteArray &bytes)
    {
        // The size goes first to keep neighbours apart: "ab" then "c" must not give the same
        // digest as "a" then "bc".
        add(bytes.size());
        m_bytes.append(bytes);
    }
    void add(const QString &text) { add(text.toUtf8()); }
    void add(const QPoint3D &point)
    {
        add(point.x());
        add(point.y());
        add(point.z());
    }

    [[nodiscard]] const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

QByteArray randomBytes(QRandomGenerator &random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes) {
        // Mostly the protocol's control bytes and their pairs, so that masking has work to do.
        static const char special[] = {'\x02', '\x03', '\x11', '\x13', '\x80', '\x82', '\x00'};
        // On average one byte in three comes from the list, the others are spread evenly over all
        // 256 values.
        byte = random.bounded(3) == 0 ? special[random.bounded(int(sizeof special))] : char(random.bounded(256));
    }
    return bytes;
}

template<typename Sequence>
Sequence randomSequence(QRandomGenerator &random, int size)
{
    typename Sequence::ContainerType data;
    // A 4-byte type gets the upper half of the 64 bits, which fits it. An 8-byte type is shifted
    // by 0 to 63 bits, which mixes magnitudes from the full range down to 0 and -1.
    for (int i = 0; i < size; ++i)
        data.push_back(static_cast<typename Sequence::Type>(static_cast<qint64>(random.generate64())
            >> (sizeof(typename Sequence::Type) == 4 ? 32 : random.bounded(64))));
    return Sequence(std::move(data));
}

template<typename Map>
Map randomMap(QRandomGenerator &random, int size)
{
    typename Map::ContainerType data;
    for (int i = 0; i < size; ++i) {
        const auto value = static_cast<typename Map::Type>(static_cast<qint64>(random.generate64()) >> 32);
        // Keys lie between -1000 and 999, so 200 draws can repeat one, and the map may end up with
        // fewer entries than size.
        data.emplace(static_cast<typename Map::Type>(random.bounded(-1000, 1000)), value);
    }
    return Map(std::move(data));
}

// The shared inputs and objects. Built once, before any thread starts, and only read afterwards.
struct Inputs
{
    // Codec.
    QList<SfmMessage> messages;
    QList<QByteArray> sfmTelegrams; // valid and damaged ones
    QList<QByteArray> escPayloads;
    QList<QByteArray> escTelegrams;

    // PgArray: objects to write and literals to read, in all four forms.
    IntSequence intSequence;
    LongSequence longSequence;
    IntMap intMap;
    LongMap longMap;
    QList<QString> literals;

    // Geometry.
    QPlane3D plane {QPoint3D(1, 2, 3), QPoint3D(1, 0.5, 0), QPoint3D(0, 1, 2)};
    // All corners have z = 1, so the polygon is flat and the grid of points below lies in its
    // plane.
    QPolygon3D polygon {QList<QPoint3D> {
        QPoint3D(0, 0, 1), QPoint3D(4, 0, 1), QPoint3D(5, 3, 1), QPoint3D(2, 5, 1), QPoint3D(-1, 3, 1)}};
    QList<QPoint3D> points;

    // Translations: the context object outlives the identifiers, which point to its class name.
    Fixtures::Device device;
    // Members are destroyed in reverse order, so these go before the device declared above them.
    QList<RylTranslatableIdentifier> identifiers;

    // Splitter: one that has already seen the start of a stream, and the rest of that stream.
    TelegramSplitter splitter {64};
    QByteArray streamRest;

    // Port ranges.
    QList<QPoint> portPoints;

    // One generator with a fixed seed supplies all values, so two Inputs objects hold the same
    // data. The end of the test relies on that. An extra draw shifts everything drawn after it.
    Inputs()
    {
        QRandomGenerator random(20261221);
        for (int i = 0; i < 48; ++i) {
            SfmMessage message;
            message.setId(random.bounded(0x8000U));
            message.setRtr(random.bounded(2) == 1);
            message.setPayload(randomBytes(random, random.bounded(256)));
            messages.append(message);
            QByteArray telegram = RylUtils::byteStreamFromSfmMessage(message);
            sfmTelegrams.append(telegram);
            QByteArray damaged = telegram;
            const auto at = random.bounded(damaged.size());
            damaged[at] = char(damaged[at] ^ (1 << random.bounded(8)));
            sfmTelegrams.append(damaged);
            // Cuts the telegram to between 0 and size - 1 bytes, so an empty input can occur. Each
            // message thus adds three entries: whole, damaged and cut short.
            sfmTelegrams.append(telegram.left(random.bounded(telegram.size())));

            const QByteArray payload = randomBytes(random, random.bounded(300));
            escPayloads.append(payload);
            escTelegrams.append(RylUtils::byteStreamFromEscMessage(payload));
            // A stub of at most two bytes, to take the ESC conversion through very short input.
            escTelegrams.append(telegram.left(random.bounded(3)));
        }

        intSequence = randomSequence<IntSequence>(random, 300);
        longSequence = randomSequence<LongSequence>(random, 300);
        intMap = randomMap<IntMap>(random, 200);
        longMap = randomMap<LongMap>(random, 200);
        // The first four are what the shared objects write themselves. The others add index
        // bounds, signs, gaps, NULL, quotes, pairs with a repeated key, both 64-bit limits,
        // 2147483648 as the first value beyond a 32-bit int, and a null string.
        literals = {intSequence.toPgString(), longSequence.toPgString(), intMap.toPgString(), longMap.toPgString(),
            QStringLiteral("[0:3]={ 1, +2 ,,x,NULL,\"3\",-4 }"), QStringLiteral("{{1,NULL},{2, 20},{2,30},{x}}"),
            QStringLiteral("{9223372036854775807,-9223372036854775808,2147483648}"), QString()};

        // A grid from -3 to 6 in steps of 0.5, 19 by 19 points. It covers the inside, the outside
        // and the edges: (2, 0, 1) lies on the edge from (0, 0, 1) to (4, 0, 1).
        for (int i = -6; i <= 12; ++i) {
            for (int j = -6; j <= 12; ++j)
                points.append(QPoint3D(i * 0.5, j * 0.5, 1));
        }
        points.append(polygon.vertices());
        // Above the inside of the polygon but half a unit off its plane, unlike the other points.
        points.append(QPoint3D(2, 2, 1.5));

        // The first entry must stay "Open port", as the test checks its translation. "%n port(s)
        // open" depends on a number, and the last one is default-constructed.
        identifiers = {RylTranslatableIdentifier(QStringLiteral("open"), &device, "Open port"),
            RylTranslatableIdentifier(QStringLiteral("close"), &device, "Close"),
            RylTranslatableIdentifier(QStringLiteral("ports"), &device, "%n port(s) open"),
            RylTranslatableIdentifier(QStringLiteral("unknown"), &device, "Not translated"),
            RylTranslatableIdentifier()};

        QByteArray stream;
        for (const QByteArray &telegram : sfmTelegrams)
            stream += randomBytes(random, random.bounded(4)) + telegram;
        // The cut falls wherever a third of the bytes ends, so the shared splitter may be left
        // inside a frame.
        const qsizetype head = stream.size() / 3;
        // The segments of the head are dropped, because only the state they leave behind is
        // wanted.
        static_cast<void>(splitter.feed(QByteArrayView(stream).first(head)));
        streamRest = stream.mid(head);

        // Puts last below, at and above first, around 1024 and on both sides of the limits 0 and
        // 65535.
        for (int first = 1020; first <= 1030; ++first) {
            for (const int last : {-1, 0, 1024, 1025, 1026, 8080, 65535, 65536, 70000})
                portPoints.append(QPoint(first, last));
        }
        portPoints.append(QPoint(65535, 65535));
        portPoints.append(QPoint(-70000, 65535));
    }
};

Digest codec(const Inputs &in)
{
    Digest digest;
    for (const SfmMessage &message : in.messages)
        digest.add(RylUtils::byteStreamFromSfmMessage(message));
    for (const QByteArray &telegram : in.sfmTelegrams) {
        // The error text goes into the digest too, so a thread that fails differently is noticed.
        // Only ConversionError is caught; another exception leaving a worker thread would end the
        // process.
        try {
            const SfmMessage message = RylUtils::byteStreamToSfmMessage(telegram);
            digest.add(message.id());
            digest.add(message.rtr());
            digest.add(message.payload());
        } catch (const RylUtils::ConversionError &error) {
            digest.add(QByteArray(error.what()));
        }
    }
    for (const QByteArray &payload : in.escPayloads) {
        digest.add(RylUtils::byteStreamFromEscMessage(payload));
        digest.add(RylUtils::lenMaskedData(payload));
    }
    for (const QByteArray &telegram : in.escTelegrams) {
        try {
            digest.add(RylUtils::byteStreamToEscMessage(telegram));
        } catch (const RylUtils::ConversionError &error) {
            digest.add(QByteArray(error.what()));
        }
    }
    return digest;
}

template<typename Array>
void addArray(Digest &digest, const Array &array)
{
    const typename Array::ContainerType data = array();
    // The size keeps arrays apart, so a value that moves from one array to the next changes the
    // digest.
    digest.add(static_cast<qsizetype>(data.size()));
    // Decided at compile time, because the elements of a vector cannot be taken apart into key and
    // value.
    if constexpr (std::is_same_v<typename Array::ContainerType, std::vector<typename Array::Type>>) {
        for (const auto value : data)
            digest.add(value);
    } else {
        for (const auto &[key, value] : data) {
            digest.add(key);
            digest.add(value);
        }
    }
}

Digest pgArrays(const Inputs &in)
{
    Digest digest;
    digest.add(in.intSequence.toPgString());
    digest.add(in.longSequence.toPgString());
    digest.add(in.intMap.toPgString());
    digest.add(in.longMap.toPgString());
    // Each of the eight literals is read as all four types, so most reads meet a form written for
    // another type. Nothing is caught here, so this relies on fromPgString not throwing for them.
    for (const QString &literal : in.literals) {
        addArray(digest, IntSequence::fromPgString(literal));
        addArray(digest, LongSequence::fromPgString(literal));
        addArray(digest, IntMap::fromPgString(literal));
        addArray(digest, LongMap::fromPgString(literal));
    }
    return digest;
}

Digest geometry(const Inputs &in)
{
    Digest digest;
    const QPoint3D direction(0.25, -1, 3);
    // Floating-point results may be compared bit by bit here, since each run repeats the same
    // operations on the same inputs.
    for (const QPoint3D &point : in.points) {
        digest.add(in.polygon.containsPoint(point));
        digest.add(in.polygon.contains(point));
        digest.add(in.polygon.distanceTo(point));
        digest.add(in.plane.distanceTo(point));
        digest.add(in.plane.inPlane(point));
        digest.add(in.plane.intersection(point, direction));
        digest.add(in.plane.intersects(point));
        digest.add(in.plane.isParallel(point));
    }
    return digest;
}

Digest translations(const Inputs &in)
{
    Digest digest;
    for (const RylTranslatableIdentifier &identifier : in.identifiers) {
        digest.add(identifier.identifier());
        digest.add(identifier.translatedText());
        digest.add(identifier.translatedText("distance"));
        digest.add(identifier.translatedText("end of file"));
        // The numbers 0, 1 and 2 ask for singular and plural forms.
        for (int n = 0; n < 3; ++n)
            digest.add(identifier.translatedText(nullptr, n));
    }
    return digest;
}

void addSegments(Digest &digest, const QList<TelegramSplitter::Segment> &segments)
{
    // Fields are added one by one, because Segment contains a QByteArray and would fail the
    // static_assert in Digest.
    for (const TelegramSplitter::Segment &segment : segments) {
        digest.add(segment.kind);
        digest.add(segment.offset);
        digest.add(segment.size);
        digest.add(segment.telegram);
    }
}

Digest splitters(const Inputs &in)
{
    Digest digest;
    // Each caller copies the shared splitter, which shares its state until the copy is fed.
    for (const qsizetype chunk : {qsizetype(1), qsizetype(7), qsizetype(100), in.streamRest.size()}) {
        TelegramSplitter copy = in.splitter;
        const QByteArrayView rest(in.streamRest);
        // The last chunk is cut to what is left. A step of 0 could only come from an empty rest,
        // and then the loop does not start.
        for (qsizetype from = 0; from < rest.size(); from += chunk)
            addSegments(digest, copy.feed(rest.sliced(from, std::min(chunk, rest.size() - from))));
        addSegments(digest, copy.finish());
        digest.add(copy.position());
        // The shared splitter must stay put while the copy moves on, so a feed that reached it
        // would change the digest.
        digest.add(in.splitter.position());
    }
    return digest;
}

Digest portRanges(const Inputs &in)
{
    Digest digest;
    for (const QPoint &point : in.portPoints) {
        const RylUtils::RylPortRange range = RylUtils::fromQPoint(point);
        digest.add(range.first);
        digest.add(range.second);
    }
    return digest;
}

// run has to depend on nothing but its argument, since the threads call the services in different
// orders and expect the same digest each time.
struct Service
{
    const char *name;
    Digest (*run)(const Inputs &);
};

// The index in this table also selects the expected digest and the counter. A new entry is picked
// up by the test without further changes.
const Service SERVICES[] = {
    {"codec", codec},
    {"PgArray", pgArrays},
    {"geometry", geometry},
    {"translations", translations},
    {"splitter", splitters},
    {"port ranges", portRanges},
};
constexpr int SERVICE_COUNT = int(std::size(SERVICES));

} // namespace

class TestThreadSafety : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyServiceFromEightThreads();

private:
    // A member, because installTranslator stores only the pointer and the translator must stay
    // alive while texts are looked up.
    QTranslator m_translator;
};

void TestThreadSafety::initTestCase()
{
#ifdef RYLUTILS_TEST_QM_DIR
    QVERIFY(m_translator.load(
        QStringLiteral("tst_ryl_translatable_identifier_de"), QString::fromUtf8(RYLUTILS_TEST_QM_DIR)));
    QVERIFY(QCoreApplication::installTranslator(&m_translator));
#else
    // A skip in initTestCase skips the test function as well, which could not find its German text
    // without the translator.
    QSKIP("built without the translations (lrelease was not found)");
#endif
}

void TestThreadSafety::everyServiceFromEightThreads()
{
    const Inputs inputs;
    // The translator is in use: the translations differ from the source texts.
    QCOMPARE(inputs.identifiers.first().translatedText(), QStringLiteral("Port öffnen"));

    // Filled before any thread starts and only read afterwards, so the threads need no lock for
    // it.
    std::vector<QByteArray> expected;
    for (const Service &service : SERVICES)
        expected.push_back(service.run(inputs).bytes());

    // Every thread runs every service in every round, each thread starting at another service,
    // so that all services run at the same time. The threads start together.
    const int rounds = RylUtilsTesting::rounds(100);
    // A start gate: each thread counts it down and waits for zero. Without it the first threads
    // could be done before the last one exists.
    std::atomic<int> waiting {THREADS};
    // One row per thread, and each thread writes only to its own, so plain ints are enough.
    std::vector<std::vector<int>> mismatches(std::size_t(THREADS), std::vector<int>(std::size_t(SERVICE_COUNT), 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it. The references stay valid,
        // since the threads are joined before this function ends.
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                for (int k = 0; k < SERVICE_COUNT; ++k) {
                    // With six services, thread 7 starts round 0 at 7 % 6 = 1 and round 1 at 2.
                    // Over k each service comes up once.
                    const int s = (t + k + round) % SERVICE_COUNT;
                    // Differences are only counted here. QVERIFY would merely return from the
                    // lambda, so the verdict is left to the main thread.
                    if (SERVICES[s].run(inputs).bytes() != expected[std::size_t(s)])
                        ++mismatches[std::size_t(t)][std::size_t(s)];
                }
            }
        });
    }
    // Joining comes before any check that can return early, as destroying a std::thread that is
    // still joinable ends the process. It also makes the counters ready to read.
    for (std::thread &thread : threads)
        thread.join();

    for (int s = 0; s < SERVICE_COUNT; ++s) {
        int total = 0;
        for (int t = 0; t < THREADS; ++t)
            total += mismatches[std::size_t(t)][std::size_t(s)];
        // Each service ran once per thread and round, which gives the total in the message.
        QVERIFY2(total == 0,
            qPrintable(QStringLiteral("%1: %2 of %3 results differ from the single-threaded run")
                           .arg(QLatin1String(SERVICES[s].name))
                           .arg(total)
                           .arg(THREADS * rounds)));
    }

    // The shared objects are unchanged.
    const Inputs fresh;
    QCOMPARE(inputs.splitter.position(), fresh.splitter.position());
    // Runs the services again on the used objects, to catch a change that a thread left behind in
    // them.
    for (int s = 0; s < SERVICE_COUNT; ++s)
        QCOMPARE(SERVICES[s].run(inputs).bytes(), expected[std::size_t(s)]);
}

// Creates a QCoreApplication, which installTranslator needs, but no GUI.
QTEST_GUILESS_MAIN(TestThreadSafety)
#include "tst_thread_safety.moc"
