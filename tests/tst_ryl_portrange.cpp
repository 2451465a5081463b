// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/ryl_portrange.h>

#include <QtTest/QTest>

#include <climits>
#include <type_traits>
#include <utility>

using RylUtils::fromQPoint;
using RylUtils::RylPortRange;

// Checks row by row how fromQPoint turns a QPoint into a pair of ports: x becomes the first port,
// y the last, and a point that is no acceptable range gives (0, 0). The data function supplies
// each point with the expected pair, and fromPoint() compares the halves. The compile-time check
// pins the range type to a plain std::pair of quint16, on which the rows and the .first and
// .second accesses rely.
static_assert(std::is_same_v<RylPortRange, std::pair<quint16, quint16>>);

class TestRylPortRange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultIsNoRange();
    void fromPoint_data();
    void fromPoint();
};

void TestRylPortRange::defaultIsNoRange()
{
    QCOMPARE(RylPortRange(), RylPortRange(0, 0));
}

void TestRylPortRange::fromPoint_data()
{
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<RylPortRange>("range");

    const RylPortRange none(0, 0);
    // Lower bound: 1024 itself is excluded, 1025 is the smallest first port.
    QTest::newRow("(1024,2000)") << QPoint(1024, 2000) << none;
    QTest::newRow("(1024,1024)") << QPoint(1024, 1024) << none;
    QTest::newRow("(1025,2000)") << QPoint(1025, 2000) << RylPortRange(1025, 2000);
    QTest::newRow("(1025,1025) single port") << QPoint(1025, 1025) << RylPortRange(1025, 1025);
    // Upper bound: 65535 is the highest port; above it nothing is truncated into range.
    QTest::newRow("(1025,65535)") << QPoint(1025, 65535) << RylPortRange(1025, 65535);
    QTest::newRow("(65535,65535) single port") << QPoint(65535, 65535) << RylPortRange(65535, 65535);
    QTest::newRow("(1025,65536)") << QPoint(1025, 65536) << none;
    QTest::newRow("(65536,65536)") << QPoint(65536, 65536) << none;
    // 67536 - 65536 is 2000, so a cast to quint16 made before the range check would turn this
    // point into the valid single port 2000.
    QTest::newRow("(2000,67536) wraps to 2000") << QPoint(2000, 65536 + 2000) << none;
    QTest::newRow("(INT_MAX,INT_MAX)") << QPoint(INT_MAX, INT_MAX) << none;
    // Order.
    QTest::newRow("(3000,2000) first > last") << QPoint(3000, 2000) << none;
    QTest::newRow("(2001,2000) first > last by one") << QPoint(2001, 2000) << none;
    QTest::newRow("(8080,8090)") << QPoint(8080, 8090) << RylPortRange(8080, 8090);
    // Zero and negative coordinates.
    QTest::newRow("(0,0)") << QPoint(0, 0) << none;
    QTest::newRow("(-1,2000)") << QPoint(-1, 2000) << none;
    QTest::newRow("(2000,-1)") << QPoint(2000, -1) << none;
    // x is -64511 and y is -1; cut to 16 bits they read 1025 and 65535, a valid range, so the
    // bounds have to be tested on the int values.
    QTest::newRow("(-64511,-1) wraps to (1025,65535)") << QPoint(1025 - 65536, -1) << none;
    QTest::newRow("(INT_MIN,INT_MAX)") << QPoint(INT_MIN, INT_MAX) << none;
    QTest::newRow("(INT_MIN,INT_MIN)") << QPoint(INT_MIN, INT_MIN) << none;
}

void TestRylPortRange::fromPoint()
{
    QFETCH(QPoint, point);
    QFETCH(RylPortRange, range);

    const RylPortRange result = fromQPoint(point);
    // Comparing the halves one by one makes a failure name the port that differs.
    QCOMPARE(result.first, range.first);
    QCOMPARE(result.second, range.second);
}

QTEST_APPLESS_MAIN(TestRylPortRange)

#include "tst_ryl_portrange.moc"
