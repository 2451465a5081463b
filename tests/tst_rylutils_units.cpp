// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The tool's plumbing and engine units, in process: the ID#DATA text, the send schedule, the
// stop signals and the clocks.
#include "engine/send_schedule.h"
#include "engine/telegram_text.h"
#include "process/stop_signals.h"
#include "process/tool_time.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <csignal>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

using namespace RylUtilsTools;

Q_DECLARE_METATYPE(TelegramLine::Kind)

namespace {

constexpr qint64 MAX = std::numeric_limits<qint64>::max();
constexpr qint64 MIN = std::numeric_limits<qint64>::min();

// What @p pattern holds: "id 123, bytes 1100, free 00f0", "id 42, any payload", ...
QString describe(const TelegramPattern &pattern)
{
    const QString id = QStringLiteral("id %1, ").arg(pattern.id, 0, 16);
    if (pattern.anyPayload)
        return id + QStringLiteral("any payload");
    if (pattern.rtr)
        return id + QStringLiteral("remote request");
    if (pattern.bytes.isEmpty())
        return id + QStringLiteral("no payload");
    return id
        + QStringLiteral("bytes %1, free %2")
              .arg(QString::fromLatin1(pattern.bytes.toHex()), QString::fromLatin1(pattern.anyBits.toHex()));
}

// The disposition of @p signalNumber now.
void (*handlerOf(int signalNumber))(int)
{
    struct sigaction now
    {
    };
    ::sigaction(signalNumber, nullptr, &now);
    return now.sa_handler;
}

extern "C" void testHandler(int) { }

// Installs testHandler for SIGINT, SIGTERM and SIGHUP, so that a StopSignals that forgot to put
// the previous handlers back, or a signal that reached the default action, shows; undone after.
struct OwnHandlers
{
    OwnHandlers()
    {
        struct sigaction action
        {
        };
        action.sa_handler = testHandler;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; ++i)
            ::sigaction(SIGNALS[i], &action, &saved[i]);
    }
    ~OwnHandlers()
    {
        for (int i = 0; i < 3; ++i)
            ::sigaction(SIGNALS[i], &saved[i], nullptr);
    }
    static constexpr int SIGNALS[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved[3] {};
};

// A pipe, closed on destruction.
struct Pipe
{
    Pipe() { QVERIFY(::pipe2(fds, O_CLOEXEC) == 0); }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

} // namespace

class TestRylUtilsUnits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void telegramLineError()
    {
        QCOMPARE(
            RylUtilsTools::telegramLineError(QStringLiteral("a.txt"), 12, u"  12311 \r", QStringLiteral("not ID#DATA")),
            QStringLiteral("a.txt:12: '12311': not ID#DATA"));
    }

    void telegramText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("esc");
        QTest::addColumn<TelegramLine::Kind>("kind");
        QTest::addColumn<uint>("id");
        QTest::addColumn<bool>("rtr");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        const auto T = TelegramLine::Telegram;
        const auto S = TelegramLine::Skip;
        const auto B = TelegramLine::Bad;
        const QString none;

        QTest::newRow("payload") << "123#11223344" << false << T << 0x123u << false << QByteArray("\x11\x22\x33\x44")
                                 << none;
        QTest::newRow("bytes with dots") << "123#11.22.33" << false << T << 0x123u << false
                                         << QByteArray("\x11\x22\x33") << none;
        QTest::newRow("bytes with spaces") << "7#ab CD" << false << T << 7u << false << QByteArray("\xab\xcd") << none;
        QTest::newRow("no payload") << "123#" << false << T << 0x123u << false << QByteArray() << none;
        QTest::newRow("remote request, white space")
            << "  7fff#R \r" << false << T << 0x7fffu << true << QByteArray() << none;
        QTest::newRow("8 digits, leading zeros")
            << "00000001#ff" << false << T << 1u << false << QByteArray("\xff") << none;
        QTest::newRow("255 bytes") << QStringLiteral("1#") + QString(QStringLiteral("ab")).repeated(255) << false << T
                                   << 1u << false << QByteArray(255, '\xab') << none;
        QTest::newRow("blank") << " \t\r" << false << S << 0u << false << QByteArray() << none;
        QTest::newRow("comment") << "  # 123#11" << false << S << 0u << false << QByteArray() << none;
        QTest::newRow("esc payload") << "41 42 03" << true << T << 0u << false << QByteArray("AB\x03") << none;
        QTest::newRow("esc empty") << " '' " << true << T << 0u << false << QByteArray() << none;
        QTest::newRow("esc comment") << "# x" << true << S << 0u << false << QByteArray() << none;

        QTest::newRow("no #") << "12311" << false << B << 0u << false << QByteArray()
                              << "not ID#DATA (such as 123#1122, 123#R for a remote request, 123# for no payload)";
        QTest::newRow("identifier not hex") << "12G#11" << false << B << 0u << false << QByteArray()
                                            << "the identifier '12G' is not hex from 0 to 7fff";
        QTest::newRow("identifier too large") << "8000#" << false << B << 0u << false << QByteArray()
                                              << "the identifier '8000' is not hex from 0 to 7fff";
        QTest::newRow("identifier of 9 digits") << "000000001#" << false << B << 0u << false << QByteArray()
                                                << "the identifier '000000001' is not hex from 0 to 7fff";
        QTest::newRow("no identifier") << "#R" << false << S << 0u << false << QByteArray() << none; // a comment
        QTest::newRow("empty identifier")
            << " x #11" << false << B << 0u << false << QByteArray() << "the identifier 'x ' is not hex from 0 to 7fff";
        QTest::newRow("identifier with a sign")
            << "+12#" << false << B << 0u << false << QByteArray() << "the identifier '+12' is not hex from 0 to 7fff";
        QTest::newRow("lone digit") << "123#112" << false << B << 0u << false << QByteArray()
                                    << "malformed hex: a lone digit at the end (write a byte as two digits, e.g. 0f)";
        QTest::newRow("something after R") << "123#R3" << false << B << 0u << false << QByteArray()
                                           << "nothing may follow R (a remote request, sent without payload)";
        QTest::newRow("CAN FD form") << "123##11" << false << B << 0u << false << QByteArray()
                                     << "malformed hex: '#' at position 1 is not a hex digit";
        QTest::newRow("256 bytes") << QStringLiteral("1#") + QString(QStringLiteral("00")).repeated(256) << false << B
                                   << 0u << false << QByteArray()
                                   << "the payload holds 256 bytes; an SFM telegram carries at most 255";
        QTest::newRow("esc, an SFM line") << "123#11" << true << B << 0u << false << QByteArray()
                                          << "ID#DATA is an SFM telegram; with --esc a line is a payload in hex";
        QTest::newRow("esc, not hex") << "41 zz" << true << B << 0u << false << QByteArray()
                                      << "malformed hex: 'z' at position 4 is not a hex digit";
    }

    void telegramText()
    {
        QFETCH(QString, text);
        QFETCH(bool, esc);
        QFETCH(TelegramLine::Kind, kind);
        const TelegramLine line = parseTelegramLine(text, esc);
        QCOMPARE(line.kind, kind);
        QTEST(line.error, "error");
        if (kind != TelegramLine::Telegram)
            return;
        if (esc) {
            QTEST(line.payload, "payload");
            return;
        }
        QTEST(line.message.id(), "id");
        QTEST(line.message.rtr(), "rtr");
        QTEST(line.message.payload(), "payload");
    }

    void telegramTextRoundTrip_data()
    {
        QTest::addColumn<uint>("id");
        QTest::addColumn<bool>("rtr");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("sfmLine");
        QTest::addColumn<QString>("escLine");
        QTest::newRow("one byte") << 0x123u << false << QByteArray("\x0a") << "123#0a"
                                  << "0a";
        QTest::newRow("identifier 0, empty") << 0u << false << QByteArray() << "0#"
                                             << "''";
        QTest::newRow("largest identifier") << 0x7fffu << false << QByteArray("\x00\xff", 2) << "7fff#00ff"
                                            << "00ff";
        QTest::newRow("remote request") << 0x42u << true << QByteArray() << "42#R"
                                        << "''";
        QTest::newRow("255 bytes") << 1u << false << QByteArray(255, '\x5a')
                                   << QStringLiteral("1#") + QString(QStringLiteral("5a")).repeated(255)
                                   << QString(QStringLiteral("5a")).repeated(255);
    }

    void telegramTextRoundTrip()
    {
        QFETCH(uint, id);
        QFETCH(bool, rtr);
        QFETCH(QByteArray, payload);
        RylUtils::SfmMessage message;
        message.setId(id);
        message.setRtr(rtr);
        message.setPayload(payload);
        const QString sfmLine = formatTelegramLine(message);
        QTEST(sfmLine, "sfmLine");
        const TelegramLine sfm = parseTelegramLine(sfmLine, false);
        QCOMPARE(sfm.kind, TelegramLine::Telegram);
        QCOMPARE(sfm.message, message);

        const QString escLine = formatEscLine(payload);
        QTEST(escLine, "escLine");
        const TelegramLine esc = parseTelegramLine(escLine, true);
        QCOMPARE(esc.kind, TelegramLine::Telegram);
        QCOMPARE(esc.payload, payload);
    }

    // respond's rules: ID#DATA with x for a free nibble, or an ID alone for any payload; "parsed"
    // is what the pattern holds, as describe() writes it.
    void telegramPattern_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("parsed");
        QTest::addColumn<QString>("error");
        const QString notData
            = QStringLiteral("is not ID#DATA with up to 255 bytes of hex (x: any nibble), ID#R or ID");
        const auto row = [](const char *name, const QString &text, const QString &parsed, const QString &error) {
            QTest::newRow(name) << text << parsed << error;
        };
        row("free nibbles, dots", QStringLiteral("123#11x2.33"), QStringLiteral("id 123, bytes 110233, free 00f000"),
            {});
        row("upper-case X, largest identifier", QStringLiteral("7fff#aX"), QStringLiteral("id 7fff, bytes a0, free 0f"),
            {});
        row("identifier alone", QStringLiteral("42"), QStringLiteral("id 42, any payload"), {});
        row("remote request", QStringLiteral("1#R"), QStringLiteral("id 1, remote request"), {});
        row("no payload, 8 digits", QStringLiteral("00000001#"), QStringLiteral("id 1, no payload"), {});
        row("255 bytes", QStringLiteral("1#") + QStringLiteral("xx").repeated(255),
            QStringLiteral("id 1, bytes %1, free %2")
                .arg(QStringLiteral("00").repeated(255), QStringLiteral("ff").repeated(255)),
            {});

        const QString tooLong = QStringLiteral("1#") + QStringLiteral("00").repeated(256);
        row("256 bytes", tooLong, {}, QStringLiteral("'%1' %2").arg(tooLong, notData));
        row("odd digits", QStringLiteral("1#123"), {}, QStringLiteral("'1#123' ") + notData);
        row("odd digits and a bad one", QStringLiteral("1#12g"), {}, QStringLiteral("'1#12g' ") + notData);
        row("bad digit", QStringLiteral("1#1g"), {}, QStringLiteral("'1#1g': 'g' is no hex digit (x: any nibble)"));
        row("something after R", QStringLiteral("1#R1"), {},
            QStringLiteral("'1#R1': 'R' is no hex digit (x: any nibble)"));
        row("identifier not hex", QStringLiteral("12G#11"), {},
            QStringLiteral("'12G#11': the identifier is not hex from 0 to 7fff"));
        row("identifier too large", QStringLiteral("8000"), {},
            QStringLiteral("'8000': the identifier is not hex from 0 to 7fff"));
        row("identifier of 9 digits", QStringLiteral("000000001#"), {},
            QStringLiteral("'000000001#': the identifier is not hex from 0 to 7fff"));
        row("no identifier", QStringLiteral("#11"), {},
            QStringLiteral("'#11': the identifier is not hex from 0 to 7fff"));
    }

    void telegramPattern()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QString got;
        const std::optional<TelegramPattern> pattern = parseTelegramPattern(text, &got);
        QCOMPARE(got, error);
        QCOMPARE(pattern.has_value(), error.isEmpty());
        if (pattern)
            QTEST(describe(*pattern), "parsed");
    }

    // A message, written as send --file reads it, against a pattern.
    void telegramPatternMatches_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("matches");
        const auto row = [](const char *name, const char *pattern, const char *message, bool matches) {
            QTest::newRow(name) << QString::fromLatin1(pattern) << QString::fromLatin1(message) << matches;
        };
        row("free high nibble", "123#x2", "123#72", true);
        row("fixed low nibble differs", "123#x2", "123#73", false);
        row("other identifier", "123#x2", "124#72", false);
        row("longer payload", "123#", "123#11", false);
        row("identifier alone, remote request", "123", "123#R", true);
        row("remote request", "123#R", "123#R", true);
        row("remote request, data sent", "123#R", "123#", false);
    }

    void telegramPatternMatches()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, message);
        QString error;
        const std::optional<TelegramPattern> parsed = parseTelegramPattern(pattern, &error);
        QVERIFY2(parsed, qPrintable(error));
        const TelegramLine line = parseTelegramLine(message, false);
        QCOMPARE(line.kind, TelegramLine::Telegram);
        QTEST(parsed->matches(line.message), "matches");
    }

    // A run of send on a clock that the test turns: each telegram goes `late` ms after it is due and
    // takes no time; `due` is when each one was due.
    void sendScheduleTiming_data()
    {
        QTest::addColumn<qint64>("intervalMs");
        QTest::addColumn<QList<qint64>>("late");
        QTest::addColumn<QList<qint64>>("due");
        QTest::newRow("on time") << qint64(100) << QList<qint64> {0, 0, 0} << QList<qint64> {0, 100, 200};
        QTest::newRow("late timers do not add up")
            << qint64(100) << QList<qint64> {30, 99, 30, 0} << QList<qint64> {0, 100, 200, 300};
        QTest::newRow("held up: the interval counts from there")
            << qint64(100) << QList<qint64> {0, 250, 0, 0} << QList<qint64> {0, 100, 450, 550};
        QTest::newRow("held up by exactly an interval")
            << qint64(100) << QList<qint64> {100, 0} << QList<qint64> {0, 200};
        QTest::newRow("no interval: one after the other")
            << qint64(0) << QList<qint64> {5, 0, 7} << QList<qint64> {0, 5, 5};
    }

    void sendScheduleTiming()
    {
        QFETCH(qint64, intervalMs);
        QFETCH(QList<qint64>, late);
        QFETCH(QList<qint64>, due);
        SendSchedule schedule(qint64(late.size()), 1, intervalMs);
        qint64 now = 5000; // any start
        schedule.start(now);
        for (qsizetype k = 0; k < late.size(); ++k) {
            QVERIFY(schedule.hasNext());
            const qint64 wait = schedule.waitMs(now);
            QCOMPARE(now + wait - 5000, due.at(k));
            if (wait > 0)
                QCOMPARE(schedule.waitMs(now + wait - 1), 1); // not due a millisecond early
            now += wait + late.at(k);
            QCOMPARE(schedule.waitMs(now), 0);
            QCOMPARE(schedule.take(now), k);
            schedule.sent(10);
        }
        QVERIFY(!schedule.hasNext());
    }

    void sendSchedulePasses_data()
    {
        QTest::addColumn<qint64>("perPass");
        QTest::addColumn<qint64>("repeat");
        QTest::addColumn<int>("send"); // how many go before the run stops (or runs out)
        QTest::addColumn<QList<qint64>>("indices");
        QTest::addColumn<bool>("hasNext");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("summary");
        QTest::newRow("one telegram") << qint64(1) << qint64(1) << 1 << QList<qint64> {0} << false << qint64(1)
                                      << "sent 1 telegram, 7 bytes";
        QTest::newRow("a file three times") << qint64(2) << qint64(3) << 6 << QList<qint64> {0, 1, 0, 1, 0, 1} << false
                                            << qint64(6) << "sent 6 telegrams, 42 bytes";
        QTest::newRow("stopped early") << qint64(2) << qint64(3) << 2 << QList<qint64> {0, 1} << true << qint64(6)
                                       << "sent 2 of 6 telegrams, 14 bytes";
        QTest::newRow("stopped before the first")
            << qint64(1) << qint64(5) << 0 << QList<qint64> {} << true << qint64(5) << "sent 0 of 5 telegrams, 0 bytes";
        QTest::newRow("inf") << qint64(3) << SendSchedule::NO_END << 7 << QList<qint64> {0, 1, 2, 0, 1, 2, 0} << true
                             << qint64(-1) << "sent 7 telegrams, 49 bytes";
        QTest::newRow("an empty file, inf") << qint64(0) << SendSchedule::NO_END << 0 << QList<qint64> {} << false
                                            << qint64(-1) << "sent 0 telegrams, 0 bytes";
        QTest::newRow("an empty file") << qint64(0) << qint64(4) << 0 << QList<qint64> {} << false << qint64(0)
                                       << "sent 0 telegrams, 0 bytes";
        QTest::newRow("a stream") << SendSchedule::STREAM << qint64(1) << 3 << QList<qint64> {0, 1, 2} << true
                                  << qint64(-1) << "sent 3 telegrams, 21 bytes";
    }

    void sendSchedulePasses()
    {
        QFETCH(qint64, perPass);
        QFETCH(qint64, repeat);
        QFETCH(int, send);
        QFETCH(QList<qint64>, indices);
        SendSchedule schedule(perPass, repeat, 0);
        schedule.start(0);
        QList<qint64> taken;
        for (int i = 0; i < send; ++i) {
            QVERIFY(schedule.hasNext());
            taken.append(schedule.take(0));
            schedule.sent(7);
        }
        QCOMPARE(taken, indices);
        QTEST(schedule.hasNext(), "hasNext");
        QTEST(schedule.total(), "total");
        QCOMPARE(schedule.sentCount(), qint64(send));
        QTEST(schedule.summary(), "summary");
    }

    void sendScheduleAtTheClocksEnd()
    {
        // --repeat inf at the longest interval, on a clock near its end: waits saturate, never wrap.
        SendSchedule schedule(1, SendSchedule::NO_END, std::numeric_limits<int>::max());
        schedule.start(MAX - 10);
        schedule.take(MAX - 10);
        schedule.sent(1);
        QCOMPARE(schedule.waitMs(MAX - 10), qint64(10));
        QCOMPARE(schedule.waitMs(MIN), MAX);
        schedule.take(MAX);
        schedule.sent(1);
        QCOMPARE(schedule.waitMs(MAX), qint64(0));
    }

    void stopSignalsOnTheEventLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void stopSignalsOnTheEventLoop()
    {
        QFETCH(int, signalNumber);
        const OwnHandlers own;
        {
            StopSignals signals;
            QVERIFY(signals.isActive());
            QCOMPARE(StopSignals::stopSignal(), 0);
            QSignalSpy received(&signals, &StopSignals::received);
            QCOMPARE(::raise(signalNumber), 0);
            QCOMPARE(::raise(SIGTERM), 0);
            QCOMPARE(StopSignals::stopSignal(), signalNumber); // the first one counts
            QTRY_COMPARE(received.size(), 2);
            QCOMPARE(received.at(0).at(0).toInt(), signalNumber);
            QVERIFY(handlerOf(signalNumber) != testHandler); // still the run's, after a signal
        }
        for (const int number : OwnHandlers::SIGNALS)
            QVERIFY(handlerOf(number) == testHandler); // given back
    }

    void stopSignalsInterrupt()
    {
        const OwnHandlers own;
        const Pipe idle; // nothing is ever written to it
        const Pipe ready;
        QCOMPARE(::write(ready.fds[1], "x", 1), 1);
        {
            const StopSignals signals(StopSignals::Mode::Interrupt);
            QVERIFY(signals.isActive());
            QVERIFY(signals.waitForInput(ready.fds[0]));
            QCOMPARE(::raise(SIGINT), 0);
            QCOMPARE(StopSignals::stopSignal(), SIGINT);
            QVERIFY(!signals.waitForInput(idle.fds[0])); // returns at once: the signal came already
            QVERIFY(!signals.waitForInput(ready.fds[0]));
            QVERIFY(handlerOf(SIGINT) == SIG_DFL); // a second Ctrl-C ends the process
            QVERIFY(handlerOf(SIGTERM) != SIG_DFL && handlerOf(SIGTERM) != testHandler);
        }
        for (const int number : OwnHandlers::SIGNALS)
            QVERIFY(handlerOf(number) == testHandler);
    }

    void stopSignalsOneAtATime()
    {
        const OwnHandlers own;
        {
            const StopSignals first;
            const StopSignals second(StopSignals::Mode::Interrupt);
            QVERIFY(first.isActive());
            QVERIFY(!second.isActive());
            const Pipe idle;
            QVERIFY(second.waitForInput(idle.fds[0])); // no handlers of its own: no wait
        } // the inactive one's end leaves the handlers to the other, whose end gives them back
        for (const int number : OwnHandlers::SIGNALS)
            QVERIFY(handlerOf(number) == testHandler);
        const StopSignals again; // and a new one can be made
        QVERIFY(again.isActive());
        QCOMPARE(StopSignals::stopSignal(), 0);
    }

    void stopSignalsDescribe_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("text");
        QTest::newRow("SIGINT") << SIGINT << "interrupted by SIGINT";
        QTest::newRow("SIGTERM") << SIGTERM << "stopped by SIGTERM";
        QTest::newRow("SIGHUP") << SIGHUP << "stopped by SIGHUP";
    }

    void stopSignalsDescribe()
    {
        QFETCH(int, signalNumber);
        QTEST(StopSignals::describe(signalNumber), "text");
    }

    void clocks()
    {
        // The wall clock is QDateTime's (within a second's slack for a slow machine); the monotonic
        // one never goes back, and its two units agree.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const qint64 wall = wallClockMs();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY2(wall >= before - 1000 && wall <= after + 1000, qPrintable(QString::number(wall - before)));
        QVERIFY(qAbs(wallClockNs() / 1000000 - wallClockMs()) <= 1000);
        qint64 last = monotonicNs();
        for (int i = 0; i < 1000; ++i) {
            const qint64 now = monotonicNs();
            QVERIFY(now >= last);
            last = now;
        }
        const qint64 ms = monotonicMs();
        QVERIFY(ms >= last / 1000000 && ms <= monotonicNs() / 1000000);
    }

    void saturatingArithmetic_data()
    {
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<qint64>("sum");
        QTest::addColumn<qint64>("difference");
        QTest::addColumn<qint64>("product");
        QTest::newRow("small") << qint64(6) << qint64(-7) << qint64(-1) << qint64(13) << qint64(-42);
        QTest::newRow("at the top") << MAX << qint64(2) << MAX << MAX - 2 << MAX;
        QTest::newRow("at the bottom") << MIN << qint64(-1) << MIN << MIN + 1 << MAX; // -MIN does not exist
        QTest::newRow("negative product") << MIN / 2 << qint64(3) << MIN / 2 + 3 << MIN / 2 - 3 << MIN;
        QTest::newRow("ends against each other") << MAX << MIN << qint64(-1) << MAX << MIN;
    }

    void saturatingArithmetic()
    {
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QTEST(saturatingAdd(a, b), "sum");
        QTEST(saturatingSub(a, b), "difference");
        QTEST(saturatingMul(a, b), "product");
        QTEST(saturatingMul(b, a), "product");
    }
};

QTEST_GUILESS_MAIN(TestRylUtilsUnits)
#include "tst_rylutils_units.moc"
