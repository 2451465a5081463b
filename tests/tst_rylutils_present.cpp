// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// The tool's presentation and figures in process: the JSON writer, the reporter's lines and
// time stamps, the line load and the distribution of durations.
#include "engine/line_load.h"
#include "present/json_writer.h"
#include "present/report.h"
#include "process/tool_time.h"
#include "test_rounds.h"
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryFile>
#include <QtTest/QTest>
#include <RylUtilsCore/pcapng.h>
#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram_decode.h>
#include <algorithm>
#include <csignal>
#include <limits>
#include <termios.h>
#include <unistd.h>

namespace {

// The values a channel hands out, for the reporter: a decoded SFM or ESC telegram and a rejected
// one, which names the identifier of its header as the decoder reads it.
RylUtils::Telegram decodedSfm(const RylUtils::SfmMessage &message, qint64 offset, const QByteArray &bytes)
{
    // No kind or protocol is set: a new value already counts as a decoded SFM telegram, and the
    // reporter prints it as a "telegram" line. The bytes and the message are set independently, so
    // the caller must pass a pair that belongs together.
    RylUtils::Telegram value;
    value.setOffset(offset);
    value.setBytes(bytes);
    value.setSfmMessage(message);
    return value;
}

RylUtils::Telegram decodedEsc(const QByteArray &payload, qint64 offset, const QByteArray &bytes)
{
    // Unlike the SFM helper this one has to name the protocol. The payload and the bytes are not
    // checked against each other here, which lets a test pass a payload together with bytes the
    // encoder would not have written for it.
    RylUtils::Telegram value;
    value.setProtocol(RylUtils::Telegram::Esc);
    value.setOffset(offset);
    value.setBytes(bytes);
    value.setEscPayload(payload);
    return value;
}

RylUtils::Telegram rejectedSfm(const QByteArray &bytes, const QString &error, qint64 offset)
{
    // The identifier is not a parameter but is read from the bytes. The sample telegram gives
    // 0x123, which is why the JSON line of a rejected telegram below carries "id":291. Bytes
    // without a readable header give -1.
    RylUtils::Telegram value;
    value.setKind(RylUtils::Telegram::Rejected);
    value.setOffset(offset);
    value.setBytes(bytes);
    value.setErrorString(error);
    const std::optional<unsigned int> id = RylUtils::decodeSfmTelegram(bytes).headerId();
    value.setHeaderId(id ? qint32(*id) : -1);
    return value;
}

} // namespace

namespace {

// An Output into a temporary file, for checking the reporter directly.
struct CapturedOutput
{
    // Declared before out, and so destroyed after it: out works on this file's descriptor, which
    // must stay open for as long as out exists.
    QTemporaryFile file;
    // Stays empty if the temporary file could not be opened, so a test checks it with QVERIFY
    // before it dereferences it.
    std::optional<RylUtilsTools::Output> out;

    CapturedOutput()
    {
        if (file.open())
            out.emplace(file.handle());
    }
    QByteArray written()
    {
        // A second QFile on the same name has a read position of its own and leaves that of the
        // writing descriptor alone. It sees only what has reached the file, not what out still
        // holds back; reporterFlushesPerRead() depends on that. A file that can't be opened reads
        // as empty.
        QFile reader(file.fileName());
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray();
    }
};

using RylUtilsTools::ReportOptions;
using Kind = RylUtils::TelegramSplitter::Segment::Kind;

// The message of the telegram 02 01 23 80 82 80 91 22 a6 03 that the reporter tests show.
RylUtils::SfmMessage sampleMessage()
{
    // The message must match the telegram bytes the tests pass along with it, since decodedSfm()
    // takes both as given: identifier 0x123, which is 291 in JSON, and two bytes of payload.
    RylUtils::SfmMessage message;
    message.setId(0x123);
    message.setPayload(QByteArray::fromHex("1122"));
    return message;
}

} // namespace

// QtTest runs each private slot as a test of its own; a slot whose name ends in _data fills the
// table for the slot of the same name, which then runs once per row. The tests share no members:
// each builds its own output, reporter or counter, so they can run alone or in any order.
class TestRylUtilsPresent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void jsonWriterMatchesQJsonDocument_data()
    {
        // One column is enough, as only the text varies; the other members of the object are the
        // same for each row.
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("plain") << QStringLiteral("Checksum error");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c/d");
        // Built in a loop because the run starts with the NUL character, which has to be part of
        // the string and not its end.
        QString controls;
        for (char16_t c = 0; c < 0x20; ++c)
            controls += QChar(c);
        // JSON demands escapes only below 0x20. 0x7f is a control character outside that range, so
        // here the writer has to do just what QJsonDocument does.
        controls += QChar(0x7f);
        QTest::newRow("every control character") << controls;
        // Takes in the edges of the UTF-8 lengths: 0x80 is the first character of two bytes and
        // 0x7ff the last, 0x800 the first of three and 0xffff the last. 0x2028 and 0x2029 are line
        // separators that some JSON writers escape.
        QTest::newRow("non-ASCII") << QStringLiteral("\u00e9\u0080\u009f\u07ff\u0800\u2028\u2029\ufeff\uffff");
        // Characters beyond 0xffff take two UTF-16 units in a QString and four bytes in UTF-8, so
        // the writer has to join the units before it encodes them. The second one is U+10FFFF, the
        // highest there is.
        QTest::newRow("surrogate pair") << QString::fromUtf8("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf");
        // A high surrogate before a letter, a low one with no high one before it, and a high one
        // at the very end, where a look at the next unit would go past the string. The low and the
        // high one side by side are in the wrong order and make no pair.
        QTest::newRow("lone surrogates") << QString(QChar(0xd800)) + QChar(u'x') + QChar(0xdc00) + QChar(0xdbff);
    }

    void jsonWriterMatchesQJsonDocument()
    {
        QFETCH(QString, text);
        // QJsonObject sorts its keys, while the writer puts them out in the order of the calls.
        // The names are therefore in alphabetical order in both; a new member has to go in at its
        // sorted place or the comparison fails.
        QJsonObject object;
        object.insert(QStringLiteral("id"), 32767);
        object.insert(QStringLiteral("offset"), qint64(1) << 40);
        // The length is given because the data starts with a zero byte: without it the array would
        // end there and be empty.
        object.insert(QStringLiteral("payload"), QString::fromLatin1(QByteArray("\x00\x7f\x80\xff", 4).toHex()));
        object.insert(QStringLiteral("rtr"), true);
        object.insert(QStringLiteral("size"), -1);
        object.insert(QStringLiteral("text"), text);
        object.insert(QStringLiteral("zero"), false);
        QByteArray written;
        // The writer appends to written, which is a whole object only after close(); it is
        // compared after that.
        RylUtilsTools::JsonObjectWriter writer(written);
        writer.number("id", 32767)
            .number("offset", qint64(1) << 40)
            .hex("payload", QByteArray("\x00\x7f\x80\xff", 4))
            .boolean("rtr", true)
            .number("size", -1)
            .string("text", text)
            .boolean("zero", false)
            .close();
        QCOMPARE(written, QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    void appenderMatchesQByteArray()
    {
        // The output's writers against QByteArray's own: numbers at every digit count and both
        // limits, right-aligned within and beyond their width, hex of every length up to 300 bytes.
        QList<qint64> numbers {0, -1, -9, -10, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
        // Each round adds the last number of one digit count and the first two of the next: 9, 10,
        // 11, then 99, 100, 101. It stops at 10^18, as 10^19 no longer fits a qint64; the 19
        // digits at the far end are covered by the two limits in the list.
        qint64 power = 1;
        for (int digits = 1; digits <= 18; ++digits) {
            power *= 10;
            numbers << power - 1 << power << power + 1;
        }
        QByteArray written;
        QByteArray expected;
        {
            // The block ends the Appender before written is compared, so the test does not depend
            // on the array being complete while an Appender is still at work on it.
            RylUtilsTools::Appender out(written, 1);
            for (const qint64 n : numbers) {
                // For 9 this gives "9,9,", then nine spaces and "9,9;". A number longer than the
                // width of 10 must come out whole, as rightJustified() does not cut by default,
                // and width 0 is the plain number.
                out.number(n).byte(',').number(n, 16).byte(',').rightAligned(n, 10).byte(',').rightAligned(n, 0).byte(
                    ';');
                expected += QByteArray::number(n) + ',' + QByteArray::number(n, 16) + ','
                    + QByteArray::number(n).rightJustified(10) + ',' + QByteArray::number(n) + ';';
            }
        }
        QCOMPARE(written, expected);
        // A fixed seed gives the same bytes in every run, so a failure can be repeated.
        QRandomGenerator random(5);
        for (qsizetype size = 0; size <= 300; ++size) {
            QByteArray bytes(size, Qt::Uninitialized);
            for (char &c : bytes)
                c = static_cast<char>(random.bounded(256));
            // Starts with a byte already in place, to show that the Appender adds to an array and
            // does not overwrite it. A single byte ab gives "xab|ab|end", and no bytes at all give
            // "x||end", without a stray space.
            QByteArray hex = "x";
            // The Appender is a temporary that is gone at the end of this statement, before hex is
            // compared.
            RylUtilsTools::Appender(hex, 0).spacedHex(bytes).byte('|').hex(bytes).literal("|end");
            QCOMPARE(hex, "x" + bytes.toHex(' ') + '|' + bytes.toHex() + "|end");
        }
    }

    void reporterTimeStamps()
    {
        const QByteArray telegram = QByteArray::fromHex("0201238082809122a603");
        const RylUtils::SfmMessage message = sampleMessage(); // telegram's
        const qint64 t0 = QDateTime(QDate(2026, 3, 1), QTime(12, 34, 56, 789), Qt::UTC).toMSecsSinceEpoch();

        for (const ReportOptions::Time time :
            {ReportOptions::Time::Absolute, ReportOptions::Time::Delta, ReportOptions::Time::Zero}) {
            // A new file for each form of time, so that the line numbers below start at 0 again.
            CapturedOutput captured;
            QVERIFY(captured.out);
            ReportOptions options;
            options.time = time;
            {
                RylUtilsTools::Reporter reporter(*captured.out, options);
                // The time is set ahead of the value and holds for the lines that follow until it
                // is set again. The three times are 0, 1500 and 1512 ms after t0, so that the
                // distance to the previous line and the distance to the first differ on the third
                // line: 12 ms against 1512 ms.
                reporter.setTime(t0);
                reporter.telegram(decodedSfm(message, 0, telegram));
                reporter.setTime(t0 + 1500);
                reporter.discarded(10, 1, Kind::OutsideFrame);
                reporter.setTime(t0 + 1512);
                reporter.telegram(rejectedSfm(telegram, QStringLiteral("Checksum error"), 11));
                // 21 is the length of the stream that the offsets describe: ten bytes at 0, one
                // discarded at 10 and ten more at 11.
                reporter.summary(21);
            }
            const QList<QByteArray> lines = captured.written().split('\n');
            // split() also returns the empty piece after the last newline. With the three lines of
            // the values, that leaves two for the summary.
            QCOMPARE(lines.size(), 6);
            QByteArray stamps[3];
            if (time == ReportOptions::Time::Absolute) {
                for (int i = 0; i < 3; ++i)
                    stamps[i] = QDateTime::fromMSecsSinceEpoch(t0 + QList<int> {0, 1500, 1512}.at(i))
                                    .toString(QStringLiteral("HH:mm:ss.zzz"))
                                    .toLatin1();
            } else if (time == ReportOptions::Time::Delta) {
                // Counted from the line before, whatever kind it was: the third line is 12 ms
                // after the discarded byte, not after the last telegram.
                stamps[0] = "     0.000", stamps[1] = "     1.500", stamps[2] = "     0.012";
            } else {
                // Counted from the first line, so the values only grow.
                stamps[0] = "     0.000", stamps[1] = "     1.500", stamps[2] = "     1.512";
            }
            QCOMPARE(lines.at(0), stamps[0] + "           0  telegram   id=0x123 rtr=false length=2 payload=11 22");
            QCOMPARE(lines.at(1), stamps[1] + "          10  discarded  1 byte: outside a frame");
            QCOMPARE(lines.at(2),
                stamps[2] + "          11  error      \"Checksum error\" telegram=02 01 23 80 82 80 91 22 a6 03");
            // Two telegrams, not three: a discarded range is no telegram, while a rejected one is
            // counted as a telegram and as failed.
            QVERIFY(lines.at(3).startsWith("summary: 21 bytes, 2 telegrams, 1 decoded, 1 failed"));
        }

        // JSON: an ISO 8601 time in UTC with milliseconds, whatever the text form.
        CapturedOutput captured;
        QVERIFY(captured.out);
        ReportOptions options;
        options.json = true;
        options.time = ReportOptions::Time::Delta;
        {
            RylUtilsTools::Reporter reporter(*captured.out, options);
            // Set once: the three objects carry the same time, although the option asks for
            // deltas.
            reporter.setTime(t0);
            reporter.telegram(decodedSfm(message, 0, telegram));
            reporter.discarded(10, 1, Kind::OutsideFrame);
            reporter.telegram(rejectedSfm(telegram, QStringLiteral("Checksum error"), 11));
        }
        // The output still exists here and may hold the lines back, so they have to be pushed to
        // the file before it is read.
        captured.out->flush();
        QCOMPARE(captured.written(),
            QByteArray(
                "{\"id\":291,\"offset\":0,\"payload\":\"1122\",\"rtr\":false,\"size\":10,"
                "\"time\":\"2026-03-01T12:34:56.789Z\",\"type\":\"telegram\"}\n"
                "{\"offset\":10,\"reason\":\"outside-frame\",\"size\":1,\"time\":\"2026-03-01T12:34:56.789Z\","
                "\"type\":\"discarded\"}\n"
                "{\"error\":\"Checksum error\",\"id\":291,\"offset\":11,\"size\":10,"
                "\"telegram\":\"0201238082809122a603\",\"time\":\"2026-03-01T12:34:56.789Z\",\"type\":\"error\"}\n"));
    }

    void reporterFlushesPerRead()
    {
        using RylUtilsTools::ReportOptions;
        // Six bytes, far too little to fill a buffer: with WhenFull nothing may reach the file on
        // its own.
        const QByteArray telegram = QByteArray::fromHex("0287ff007903");
        for (const ReportOptions::Flush flush : {ReportOptions::Flush::WhenFull, ReportOptions::Flush::PerRead}) {
            CapturedOutput captured;
            QVERIFY(captured.out);
            ReportOptions options;
            options.flush = flush;
            RylUtilsTools::Reporter reporter(*captured.out, options);
            // The splitter is a temporary and lives until the end of this statement, so what
            // feed() returns is used up while the splitter still exists.
            reporter.segments(RylUtils::TelegramSplitter().feed(telegram));
            // Tells the reporter that one read has been dealt with. This is the point at which
            // PerRead passes the lines on; WhenFull keeps them.
            reporter.readDone();
            // Checked with the reporter and its output still alive, so that nothing written at
            // their end can hide the difference between the two settings.
            QCOMPARE(captured.written().isEmpty(), flush == ReportOptions::Flush::WhenFull);
        }
    }

    void lineLoadFigures_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("bitsPerCharacter");
        QTest::addColumn<qint64>("intervalMs");
        // Milliseconds after the start, not clock times; the test adds its own start to them.
        QTest::addColumn<QList<qint64>>("byteTimes"); // one event each, of the same size
        QTest::addColumn<qint64>("eventBytes");
        QTest::addColumn<double>("bytesPerSecond"); // of the first interval
        QTest::addColumn<double>("load"); // percent; -1: none
        // 9600 8N1 carries 960 bytes/s: 480 of them are half of it.
        QTest::newRow("9600 8N1, 480 bytes/s")
            << 9600 << 10 << qint64(1000) << QList<qint64> {0, 250, 500, 750} << qint64(120) << 480.0 << 50.0;
        // 999 is the last millisecond of the first interval, so its bytes still count there: 960 x
        // 10 / 9600 is 100 %.
        QTest::newRow("9600 8N1, full") << 9600 << 10 << qint64(1000) << QList<qint64> {999} << qint64(960) << 960.0
                                        << 100.0;
        // With 12 bits a byte the line carries 9600 / 12 = 800 bytes/s, so 400 are half of it.
        // With 10 bits they would be less than 42 %.
        QTest::newRow("9600 8E2, 12 bits a byte")
            << 9600 << 12 << qint64(1000) << QList<qint64> {10} << qint64(400) << 400.0 << 50.0;
        // Tells a rate from a plain count: 2 x 1440 = 2880 bytes in half a second are 5760
        // bytes/s, half of the 11520 that the line carries.
        QTest::newRow("115200 8N1, half-second intervals")
            << 115200 << 10 << qint64(500) << QList<qint64> {100, 200} << qint64(1440) << 5760.0 << 50.0;
        // An interval includes its start but not its end. The 480 bytes at 1000 ms must leave the
        // first one at 0, and its load is then 0, which is not the same as none.
        QTest::newRow("an event at the end belongs to the next interval")
            << 9600 << 10 << qint64(1000) << QList<qint64> {1000} << qint64(480) << 0.0 << 0.0;
        QTest::newRow("quiet") << 9600 << 10 << qint64(1000) << QList<qint64> {} << qint64(0) << 0.0 << 0.0;
        // Without a speed there is nothing to compare with, so the load has no value, but the rate
        // is still counted.
        QTest::newRow("speed not known (tcp://)")
            << 0 << 10 << qint64(1000) << QList<qint64> {10} << qint64(480) << 480.0 << -1.0;
    }

    // The load of an interval is its bytes x bits per character / baud.
    void lineLoadFigures()
    {
        QFETCH(int, baud);
        QFETCH(int, bitsPerCharacter);
        QFETCH(qint64, intervalMs);
        QFETCH(QList<qint64>, byteTimes);
        QFETCH(qint64, eventBytes);
        QFETCH(double, bytesPerSecond);
        QFETCH(double, load);
        using RylUtilsTools::LineLoad;
        QList<LineLoad::Interval> intervals;
        // The function is called with each interval as it is completed. The capacity is in bytes
        // per second, start bit and the like taken off: 9600 baud at 10 bits give 960.
        LineLoad lineLoad(intervalMs, LineLoad::capacityOf(baud, bitsPerCharacter),
            [&](const LineLoad::Interval &interval) { intervals.append(interval); });
        // A start other than 0 shows that the intervals are laid from start() on, and not from the
        // zero of the clock.
        const qint64 start = 1'000'000; // any clock
        lineLoad.start(start);
        for (const qint64 t : byteTimes)
            lineLoad.addBytes(start + t, eventBytes);
        // Completes intervals by time alone, without further bytes. It goes exactly to the end of
        // the second one, which has to count as complete.
        lineLoad.advanceTo(start + 2 * intervalMs);
        QCOMPARE(intervals.size(), 2);
        const LineLoad::Interval &first = intervals.first();
        QCOMPARE(first.startMs, start);
        QCOMPARE(first.endMs, start + intervalMs);
        QCOMPARE(first.bytesPerSecond(), bytesPerSecond);
        QCOMPARE(first.load.has_value(), load >= 0);
        // A load without a value must not be dereferenced, so the figure is compared only in rows
        // that expect one.
        if (load >= 0)
            QCOMPARE(*first.load, load);
    }

    // Intervals, quiet ones included, carry their own counts; the summary's loads are over the whole
    // intervals only, and the busiest identifiers come most first, ties by identifier.
    void lineLoadIntervalsAndSummary()
    {
        using RylUtilsTools::LineLoad;
        QList<LineLoad::Interval> intervals;
        // 960 bytes/s is the capacity for all the loads below: 96 bytes in a second are 10 %, 480
        // are 50 %.
        LineLoad lineLoad(1000, LineLoad::capacityOf(9600, 10),
            [&](const LineLoad::Interval &interval) { intervals.append(interval); });
        // Intervals run from 0 to 1000, 1000 to 2000 and so on. No call to advanceTo() follows: a
        // later event is enough to complete the intervals before it.
        lineLoad.start(0);
        // First second: 96 bytes (10 %), three telegrams of 0x10, one of 0x20, one failed, 4 discarded.
        lineLoad.addBytes(100, 96);
        for (int i = 0; i < 3; ++i)
            lineLoad.addTelegram(100, 0x10, 10, false);
        lineLoad.addTelegram(100, 0x20, 10, false);
        // Its identifier must not show up among the busiest, yet it raises the telegrams and the
        // errors of the interval.
        lineLoad.addTelegram(100, 0x30, 12, true); // failed: counted, but no identifier's
        lineLoad.addDiscarded(100, 4);
        // Third second (the second is quiet): 480 bytes (50 %), three telegrams of 0x20, two of 0x05.
        lineLoad.addBytes(2500, 480);
        for (int i = 0; i < 3; ++i)
            lineLoad.addTelegram(2500, 0x20, 10, false);
        for (int i = 0; i < 2; ++i)
            lineLoad.addTelegram(2500, 0x05, 10, false);
        // An unfinished fourth second: counted in the busiest, not in the loads.
        lineLoad.addBytes(3100, 960);
        lineLoad.addTelegram(3100, 0x05, 10, false);
        QCOMPARE(intervals.size(), 3);

        // The bytes come from addBytes() alone. The telegrams and the discarded run add up to 56
        // bytes here, and those are not added on top.
        QCOMPARE(intervals.at(0).bytes, 96);
        // Three of 0x10, one of 0x20 and the failed one.
        QCOMPARE(intervals.at(0).telegrams, 5);
        QCOMPARE(intervals.at(0).errors, 1);
        QCOMPARE(intervals.at(0).discardedBytes, 4);
        // The position in the stream at the end of the interval, not a count of its own: 96, still
        // 96 after the quiet second, then 96 + 480 = 576.
        QCOMPARE(intervals.at(0).endOffset, 96);
        QCOMPARE(*intervals.at(0).load, 10.0);
        QCOMPARE(intervals.at(1).bytes, 0);
        QCOMPARE(intervals.at(1).telegrams, 0);
        QCOMPARE(intervals.at(1).endOffset, 96);
        QCOMPARE(*intervals.at(1).load, 0.0);
        QCOMPARE(intervals.at(2).telegramsPerSecond(), 5.0);
        QCOMPARE(intervals.at(2).endOffset, 576);
        QCOMPARE(*intervals.at(2).load, 50.0);

        // The argument limits the list of the busiest identifiers to two; three have decoded
        // telegrams here.
        const LineLoad::Summary summary = lineLoad.summary(2);
        QCOMPARE(summary.intervals, 3);
        QCOMPARE(*summary.minimum, 0.0);
        // (10 + 0 + 50) / 3: the quiet second counts as a whole interval and pulls the mean down.
        QCOMPARE(*summary.mean, 20.0);
        QCOMPARE(*summary.maximum, 50.0);
        // 5 + 0 + 5 of the whole intervals and 1 of the unfinished one, the failed telegram
        // included.
        QCOMPARE(summary.telegrams, 11);
        QCOMPARE(summary.busiest.size(), 2);
        // One in the first second and three in the third.
        QCOMPARE(summary.busiest.at(0).id, 0x20u); // 4 telegrams
        QCOMPARE(summary.busiest.at(0).telegrams, 4);
        QCOMPARE(summary.busiest.at(0).bytes, 40);
        QCOMPARE(summary.busiest.at(1).id, 0x05u); // 3, as many as 0x10, and the smaller identifier
        // The shares are of all 11 telegrams, the failed one too: 4 / 11 is 36.4 % and 3 / 11 is
        // 27.3 %. They need not add up to 100 %.
        QCOMPARE(LineLoad::summaryText(summary),
            QByteArray("  load: min=0.0% mean=20.0% max=50.0% over 3 intervals of 1 s\n"
                       "  busiest: id=0x20 telegrams=4 (36.4%), id=0x5 telegrams=3 (27.3%)\n"));

        // The lines as monitor prints them; the JSON object is what QJsonDocument writes for it.
        QByteArray text;
        {
            // The block ends the Appender before the text is compared.
            RylUtilsTools::Appender line(text);
            LineLoad::appendText(line, intervals.at(0));
        }
        QCOMPARE(text, QByteArray("telegrams/s=5.0 bytes/s=96.0 errors=1 discarded-bytes=4 load=10.0%"));
        QByteArray json;
        RylUtilsTools::JsonObjectWriter object(json);
        // appendJson() only adds its members and leaves the object open, so that the caller can
        // add its own before close(). The caller's keys have to sort after these for the order to
        // hold.
        LineLoad::appendJson(object, intervals.at(2));
        object.ascii("type", "interval").close();
        const QJsonObject parsed = QJsonDocument::fromJson(json).object();
        // Parsing and writing again sorts the keys and gives the numbers their usual form. Equal
        // bytes therefore prove the order and the number format, not just the values.
        QCOMPARE(QJsonDocument(parsed).toJson(QJsonDocument::Compact), json);
        QCOMPARE(parsed.value(QStringLiteral("load")).toDouble(), 50.0);
        QCOMPARE(parsed.value(QStringLiteral("bytesPerSecond")).toDouble(), 480.0);
        // The offset of the object is that of the interval's end.
        QCOMPARE(parsed.value(QStringLiteral("offset")).toInteger(), 576);

        // A line of unknown speed, and one too short for a whole interval.
        LineLoad tcp(1000, 0.0, {});
        tcp.addBytes(0, 10);
        tcp.advanceTo(1500);
        QVERIFY(!tcp.summary().mean);
        QVERIFY(LineLoad::summaryJson(tcp.summary()).value(QStringLiteral("load"))[QStringLiteral("mean")].isNull());
        // No time passes after these bytes, so no interval is completed, and the text has to say
        // so in place of a minimum, mean and maximum.
        LineLoad brief(1000, 960.0, {});
        brief.addBytes(0, 10);
        QCOMPARE(brief.summary().intervals, 0);
        QVERIFY(LineLoad::summaryText(brief.summary()).startsWith("  load: no complete interval of 1 s\n"));
    }

    void reporterDirectionAndResponse()
    {
        // A tap's two reporters on one output: the direction on every line, the response time on the
        // line of the telegram it was set for only, and one time line for --time delta.
        const QByteArray telegram = QByteArray::fromHex("0201238082809122a603");
        const RylUtils::SfmMessage message = sampleMessage(); // telegram's
        const QByteArray escTelegram = RylUtils::byteStreamFromEscMessage("A");
        QByteArray badEsc = escTelegram; // decodes, but not in the encoder's form
        // Changes the lowest bit of the byte before the last. The value is still handed over as
        // decoded, with payload "A"; the reporter itself finds that the bytes differ from the
        // encoded form and makes it an error line.
        badEsc[badEsc.size() - 2] = static_cast<char>(badEsc[badEsc.size() - 2] ^ 0x01);
        const qint64 t0 = QDateTime(QDate(2026, 3, 1), QTime(12, 34, 56, 789), Qt::UTC).toMSecsSinceEpoch();
        for (const bool json : {false, true}) {
            CapturedOutput captured;
            QVERIFY(captured.out);
            ReportOptions options;
            options.json = json;
            options.time = ReportOptions::Time::Delta;
            options.direction = "host>dev";
            // The width of the direction column, as long as either of the two names, so that the
            // offsets of both reporters line up.
            options.directionWidth = 8;
            // A copy, so that the two reporters differ in protocol and direction only.
            ReportOptions escOptions = options;
            escOptions.esc = true;
            escOptions.direction = "dev>host";
            {
                RylUtilsTools::Reporter hostReporter(*captured.out, options);
                RylUtilsTools::Reporter deviceReporter(*captured.out, escOptions);
                // Both reporters then measure from the last line of either. Without it the first
                // line of the device would be stamped 0.000 instead of 0.020, and the host's
                // discarded byte 0.050 instead of 0.030.
                deviceReporter.shareTimeBase(hostReporter);
                hostReporter.setTime(t0);
                hostReporter.telegram(decodedSfm(message, 0, telegram));
                deviceReporter.setTime(t0 + 20);
                // In microseconds, and to be set before the telegram it belongs to: 5 is printed
                // as +0.005 ms, with three decimals always shown.
                deviceReporter.setResponseTime(5); // 0.005 ms
                deviceReporter.telegram(decodedEsc("A", 0, escTelegram));
                deviceReporter.setResponseTime(12345);
                deviceReporter.telegram(decodedEsc("A", 5, badEsc));
                hostReporter.setTime(t0 + 50);
                // Set ahead of a discarded range, which neither shows it nor uses it up: it stays
                // for the next telegram, even though that one is rejected, and is gone after it.
                hostReporter.setResponseTime(1234000);
                hostReporter.discarded(10, 1, Kind::OutsideFrame); // no response on a discarded range
                hostReporter.telegram(rejectedSfm(telegram, QStringLiteral("Checksum error"), 11));
                hostReporter.telegram(decodedSfm(message, 21, telegram)); // the response was for one telegram only
                // Only the device's reporter sums up, and it counts its own two telegrams alone,
                // although both write to one output.
                deviceReporter.summary(10);
            }
            const QList<QByteArray> lines = captured.written().split('\n');
            // The lines are used by index below, so a short output has to stop the test here, with
            // what was written as the message.
            QVERIFY2(lines.size() >= 8, captured.written().constData());
            if (!json) {
                QCOMPARE(
                    lines[0], "     0.000  host>dev           0  telegram   id=0x123 rtr=false length=2 payload=11 22");
                QCOMPARE(lines[1], "     0.020  dev>host           0  telegram   length=1 payload=41  +0.005 ms");
                QVERIFY(
                    lines[2].startsWith("     0.000  dev>host           5  error      \"not in the encoder's form\""));
                QVERIFY(lines[2].endsWith("  +12.345 ms"));
                QCOMPARE(lines[3], "     0.030  host>dev          10  discarded  1 byte: outside a frame");
                QVERIFY(lines[4].endsWith(" telegram=02 01 23 80 82 80 91 22 a6 03  +1234.000 ms"));
                // The response time was used up by the line before, so none may be left over.
                QVERIFY(!lines[5].contains(" ms"));
                QVERIFY(lines[6].startsWith("summary dev>host: 10 bytes, 2 telegrams, 1 decoded, 1 failed"));
                continue;
            }
            // Each object as QJsonDocument writes it: the keys in order, the direction and response too.
            for (qsizetype i = 0; i < 7; ++i) {
                const QJsonDocument document = QJsonDocument::fromJson(lines[i]);
                QVERIFY2(document.isObject(), lines[i].constData());
                // The document is parsed from the line itself, so equality shows that the keys are
                // sorted and the form is compact.
                QCOMPARE(lines[i], document.toJson(QJsonDocument::Compact));
                QCOMPARE(document.object().value(QStringLiteral("direction")).toString(),
                    QLatin1String(i == 1 || i == 2 || i == 6 ? "dev>host" : "host>dev"));
                // -1 is the default of toInteger() and stands for a missing key. At index 3, the
                // discarded range, it is missing although a response time had been set.
                QCOMPARE(document.object().value(QStringLiteral("responseUs")).toInteger(-1),
                    QList<qint64>({-1, 5, 12345, -1, 1234000, -1, -1}).at(i));
            }
        }
    }

    void durationHistogramPercentiles_data()
    {
        QTest::addColumn<QList<qint64>>("values");
        QList<qint64> spread; // microseconds to seconds, as a replay's lateness spreads
        QRandomGenerator random(7);
        // The exponent is even between 0 and 21, so the values go from 1 to about 1.3 thousand
        // million with as many in each decade. Evenly drawn values would hardly ever be small.
        for (int i = 0; i < 20000; ++i)
            spread.append(qint64(std::exp(random.generateDouble() * 21.0)));
        QTest::newRow("spread over decades") << spread;
        // Holds a value several times over and 63, the last one for which the estimate has to be
        // exact.
        QTest::newRow("small exact values") << QList<qint64> {0, 1, 2, 3, 63, 5, 5, 5};
        // A negative duration counts as 0, and the largest qint64 is where the upper end of a
        // range could overflow.
        QTest::newRow("the ends") << QList<qint64> {-5, 0, std::numeric_limits<qint64>::max()};
    }

    // Against the exact nearest-rank percentile of the sorted values: never below it, at most
    // 1/32 above it (exact below 64), never above the maximum, which is exact.
    void durationHistogramPercentiles()
    {
        QFETCH(QList<qint64>, values);
        RylUtilsTools::DurationHistogram histogram;
        for (const qint64 v : std::as_const(values))
            histogram.add(v);
        QList<qint64> sorted;
        // The reference list treats negative values as the histogram does, or the two would not
        // hold the same numbers.
        for (const qint64 v : std::as_const(values))
            sorted.append(std::max<qint64>(0, v));
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(histogram.count(), sorted.size());
        QCOMPARE(histogram.maximum(), sorted.last());
        for (const double fraction : {0.0, 0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
            // The rank is counted from 1, and the lower limit makes fraction 0 the smallest value.
            // Of the eight small values, sorted 0 1 2 3 5 5 5 63, 0.5 gives rank 4 and so 3; 0.9
            // gives 7.2, rounded up to 8, and so 63.
            const auto rank = std::max<qsizetype>(1, qsizetype(std::ceil(fraction * double(sorted.size()))));
            const qint64 exact = sorted.at(rank - 1);
            const qint64 estimate = histogram.percentile(fraction);
            QVERIFY2(estimate >= exact && estimate <= sorted.last(),
                qPrintable(QStringLiteral("%1: %2 for %3").arg(fraction).arg(estimate).arg(exact)));
            // For an exact value of 3200 an estimate up to 3300 passes. The difference can't
            // overflow, as neither side is negative.
            QVERIFY2(exact < 64 ? estimate == exact : double(estimate - exact) <= double(exact) / 32.0,
                qPrintable(QStringLiteral("%1: %2 for %3").arg(fraction).arg(estimate).arg(exact)));
        }
    }
};

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc output is
// included after it because the class with Q_OBJECT is defined in a .cpp file and not in a header.
QTEST_GUILESS_MAIN(TestRylUtilsPresent)
#include "tst_rylutils_present.moc"
