// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// rylutils top's table (tools/engine/top_table.cpp), in process, with times of the test's
// choosing: changed bytes, rates, errors, sort orders, clearing, and views.
#include "engine/top_table.h"
#include "pcapng_test_support.h"
#include "tool_test_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>

#include <QtTest/QTest>

#include <algorithm>

using RylUtilsTools::TopTable;

namespace {

RylUtils::SfmMessage message(unsigned int id, const QByteArray &payload)
{
    RylUtils::SfmMessage m;
    m.setId(id);
    m.setPayload(payload);
    return m;
}

// The values that a source makes of @p bytes (one stream, read whole), counted at @p timeMs.
void addBytes(TopTable &table, qint64 timeMs, quint8 direction, QByteArrayView bytes)
{
    for (const RylUtils::Telegram &telegram : ToolTestSupport::telegramValues(bytes))
        table.add(timeMs, direction, telegram);
}

// The changed-bytes marks of a row as a string, "0100" for the second byte changed.
QString marks(const TopTable::Row &row, TopTable::Highlight mode, qint64 nowMs, bool timed = true)
{
    QString text;
    for (qsizetype i = 0; i < row.payload.size(); ++i)
        text += row.highlighted(i, mode, nowMs, timed) ? QLatin1Char('1') : QLatin1Char('0');
    return text;
}

const TopTable::Row *findRow(const TopTable::View &view, unsigned int id)
{
    for (const TopTable::Row &row : view.rows) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

} // namespace

class TestRylUtilsTopTable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recentChanges()
    {
        // A byte that changed stays marked in the Recent mode for RECENT_CHANGE_MS, though later
        // telegrams leave it as it is; Last marks only the latest change.
        TopTable table;
        table.addMessage(0, 0, message(1, QByteArray::fromHex("112233")));
        table.addMessage(100, 0, message(1, QByteArray::fromHex("114433")));
        table.addMessage(200, 0, message(1, QByteArray::fromHex("114455")));
        const qint64 lastMark = 100 + TopTable::RECENT_CHANGE_MS - 1;
        TopTable::View view = table.view(lastMark, true);
        QCOMPARE(marks(view.rows.first(), TopTable::Highlight::Last, lastMark), QStringLiteral("001"));
        QCOMPARE(marks(view.rows.first(), TopTable::Highlight::Recent, lastMark), QStringLiteral("011"));
        QCOMPARE(marks(view.rows.first(), TopTable::Highlight::Recent, lastMark + 1), QStringLiteral("001"));
        QCOMPARE(marks(view.rows.first(), TopTable::Highlight::Recent, lastMark + 101), QStringLiteral("000"));
        // Without times (a raw capture), every byte that changed at all.
        table.clear();
        table.addMessage(0, 0, message(1, QByteArray::fromHex("112233")));
        table.addMessage(0, 0, message(1, QByteArray::fromHex("114433")));
        table.addMessage(0, 0, message(1, QByteArray::fromHex("114455")));
        view = table.view(0, false);
        QCOMPARE(marks(view.rows.first(), TopTable::Highlight::Recent, 0, false), QStringLiteral("011"));
    }

    void changedBytes_data()
    {
        QTest::addColumn<QByteArray>("previous");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("expected");

        QTest::newRow("first telegram: nothing changed yet") << QByteArray() << QByteArray::fromHex("112233") << "000";
        QTest::newRow("the middle byte") << QByteArray::fromHex("112233") << QByteArray::fromHex("114433") << "010";
        QTest::newRow("the same again") << QByteArray::fromHex("112233") << QByteArray::fromHex("112233") << "000";
        QTest::newRow("longer: the new bytes") << QByteArray::fromHex("1122") << QByteArray::fromHex("112233") << "001";
        QTest::newRow("shorter") << QByteArray::fromHex("112233") << QByteArray::fromHex("1199") << "01";
        QTest::newRow("from empty") << QByteArray("") << QByteArray::fromHex("00") << "1";
    }

    void changedBytes()
    {
        QFETCH(QByteArray, previous);
        QFETCH(QByteArray, payload);
        QFETCH(QString, expected);
        TopTable table;
        if (!previous.isNull())
            table.addMessage(0, 0, message(0x123, previous));
        table.addMessage(10, 0, message(0x123, payload));
        const TopTable::View view = table.view(20, true);
        QCOMPARE(view.rows.size(), 1);
        const TopTable::Row &row = view.rows.first();
        QCOMPARE(row.payload, payload);
        QCOMPARE(marks(row, TopTable::Highlight::Last, view.nowMs), expected);
        QCOMPARE(marks(row, TopTable::Highlight::Off, view.nowMs), QString(payload.size(), QLatin1Char('0')));
    }

    void rate_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<double>("expected");

        QList<qint64> steady;
        for (qint64 t = 0; t < 10000; t += 100)
            steady.append(t); // 10 per second for 10 s
        QTest::newRow("10/s, the window full") << steady << qint64(9950) << 10.0;
        QTest::newRow("10/s, stopped 2.5 s ago") << steady << qint64(9900 + 2500) << 5.0;
        QTest::newRow("10/s, stopped a window ago") << steady << qint64(9900 + TopTable::RATE_WINDOW_MS) << 0.0;
        QTest::newRow("young: divided by its age") << QList<qint64> {0, 500, 1000, 1500} << qint64(2000) << 2.0;
        QTest::newRow("one telegram just now: per second, not per ms") << QList<qint64> {1000} << qint64(1001) << 1.0;
    }

    void rate()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(qint64, now);
        QFETCH(double, expected);
        TopTable table;
        for (const qint64 t : times)
            table.addMessage(t, 0, message(7, QByteArray("x")));
        const TopTable::View view = table.view(now, true);
        QCOMPARE(view.rows.first().rate, expected);
        QCOMPARE(view.totals.rate, expected);
        QCOMPARE(view.rows.first().sinceLastMs, now - times.last());
        QCOMPARE(view.rows.first().count, times.size());
        // Without times, neither is shown.
        QCOMPARE(table.view(now, false).rows.first().rate, -1.0);
        QCOMPARE(table.view(now, false).rows.first().sinceLastMs, -1);
    }

    void errorsGoToTheIdentifierTheirHeaderNames()
    {
        TopTable table;
        addBytes(table, 0, 0, PcapngTestSupport::sfm(0x123, false, QByteArray::fromHex("11")));
        QByteArray badCheck = PcapngTestSupport::sfm(0x123, false, QByteArray::fromHex("22"));
        badCheck[badCheck.size() - 2] = char(badCheck.at(badCheck.size() - 2) ^ 0x01); // the check byte
        addBytes(table, 10, 0, badCheck);
        QByteArray otherBad = PcapngTestSupport::sfm(0x456, false, QByteArray::fromHex("33"));
        otherBad[otherBad.size() - 2] = char(otherBad.at(otherBad.size() - 2) ^ 0x01);
        addBytes(table, 20, 0, otherBad);
        addBytes(table, 30, 0, QByteArray::fromHex("0203")); // too short to name one
        table.addDiscarded(0, 5);

        const TopTable::View view = table.view(40, true);
        QCOMPARE(view.rows.size(), 2);
        const TopTable::Row *known = findRow(view, 0x123);
        QVERIFY(known);
        QCOMPARE(known->count, 1);
        QCOMPARE(known->errors, 1);
        QCOMPARE(known->payload, QByteArray::fromHex("11")); // the last that decoded
        QCOMPARE(known->sinceLastMs, 30); // the rejected one counts as the last telegram
        const TopTable::Row *onlyErrors = findRow(view, 0x456);
        QVERIFY(onlyErrors);
        QCOMPARE(onlyErrors->count, 0);
        QCOMPARE(onlyErrors->errors, 1);
        QVERIFY(!onlyErrors->hasPayload);
        QCOMPARE(view.totals.telegrams, 1);
        QCOMPARE(view.totals.errors, 3);
        QCOMPARE(view.totals.errorsWithoutId, 1);
        QCOMPARE(view.totals.discardedBytes, 5);
        QCOMPARE(view.totals.discardedRanges, 1);
    }

    void sortOrders_data()
    {
        QTest::addColumn<TopTable::Sort>("sort");
        QTest::addColumn<QList<unsigned int>>("expected");

        // 0x300 twice (the first ones), 0x100 once, 0x200 three times; the last telegram is 0x100's.
        // In direction 1 (the other side of a tap), 0x050 once, early.
        QTest::newRow("identifier") << TopTable::Sort::Identifier << QList<unsigned int> {0x100, 0x200, 0x300, 0x050};
        QTest::newRow("count") << TopTable::Sort::Count << QList<unsigned int> {0x200, 0x300, 0x100, 0x050};
        QTest::newRow("rate") << TopTable::Sort::Rate << QList<unsigned int> {0x200, 0x300, 0x100, 0x050};
        QTest::newRow("recent") << TopTable::Sort::Recent << QList<unsigned int> {0x100, 0x200, 0x300, 0x050};
    }

    void sortOrders()
    {
        QFETCH(TopTable::Sort, sort);
        QFETCH(QList<unsigned int>, expected);
        TopTable table;
        qint64 t = 0;
        table.addMessage(t++, 0, message(0x300, "a"));
        table.addMessage(t++, 1, message(0x050, "a"));
        table.addMessage(t++, 0, message(0x300, "a"));
        for (int i = 0; i < 3; ++i)
            table.addMessage(t++, 0, message(0x200, "a"));
        table.addMessage(t++, 0, message(0x100, "a"));
        TopTable::View view = table.view(t, true);
        TopTable::sortRows(view.rows, sort);
        QList<unsigned int> order;
        for (const TopTable::Row &row : view.rows)
            order.append(row.id);
        QCOMPARE(order, expected);
    }

    void clearForgetsEverything()
    {
        TopTable table;
        table.addMessage(0, 0, message(1, "ab"));
        addBytes(table, 0, 0, QByteArray::fromHex("0203"));
        table.addDiscarded(0, 3);
        table.clear();
        TopTable::View view = table.view(5000, true);
        QVERIFY(view.rows.isEmpty());
        QCOMPARE(view.totals.telegrams, 0);
        QCOMPARE(view.totals.errors, 0);
        QCOMPARE(view.totals.discardedBytes, 0);
        QCOMPARE(view.totals.rate, 0.0);
        // What comes after starts afresh: no byte of the old payload counts as changed.
        table.addMessage(6000, 0, message(1, "xy"));
        view = table.view(6000, true);
        QCOMPARE(view.rows.first().count, 1);
        QCOMPARE(marks(view.rows.first(), TopTable::Highlight::Last, 6000), QStringLiteral("00"));
        QCOMPARE(view.rows.first().rate, 1.0);
    }

    // The screen reads its view while the reading thread changes the table: no buffer may be
    // shared between them (its reference count would be touched by both threads).
    void viewSharesNothingWithTheTable()
    {
        TopTable table;
        addBytes(table, 0, 0, PcapngTestSupport::sfm(0x10, false, QByteArray::fromHex("0102")));
        addBytes(table, 10, 0, PcapngTestSupport::sfm(0x10, false, QByteArray::fromHex("0103")));
        const TopTable::View view = table.view(20, true);
        QCOMPARE(view.rows.size(), 1);
        const TopTable::Row &row = view.rows.first();
        QCOMPARE(row.payload, QByteArray::fromHex("0103"));
        QVERIFY(row.payload.isDetached());
        QVERIFY(row.changedLast.isDetached());
        QVERIFY(row.changedAtMs.isDetached());
    }
};

QTEST_GUILESS_MAIN(TestRylUtilsTopTable)
#include "tst_rylutils_top_table.moc"
