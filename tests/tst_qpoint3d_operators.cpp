// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include <RylUtilsCore/qpoint3d_operators.h>

#include <QtTest/QTest>

#include "qpoint3d_test_support.h"

#include <limits>
#include <type_traits>
#include <utility>

using RylUtils::QPoint3D;
using namespace QPoint3DTestSupport;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr QPoint3D A(1.0, -2.0, 3.0);

// Usable in constant expressions, and the same as the scalar-on-the-left operator of QPoint3D.
static_assert(A * 2.0 == QPoint3D(2.0, -4.0, 6.0) && A * 2.0 == 2.0 * A);
static_assert(A * 2 == 2 * A); // an int factor converts, as for QVector3D
static_assert(A / 2.0 == QPoint3D(0.5, -1.0, 1.5));
static_assert(-A == QPoint3D(-1.0, 2.0, -3.0) && +A == A && -(-A) == A);
static_assert(qFuzzyCompare(A, A) && !qFuzzyCompare(A, -A));
static_assert(noexcept(A * 1.0) &&noexcept(A / 1.0) &&noexcept(-A) &&noexcept(qFuzzyCompare(A, A)));

// There is no product of two points (QVector3D's component-wise one is easily taken for the dot
// product), and the scalar overloads leave every other combination as it was.
template<typename L, typename R, typename = void>
struct Multipliable : std::false_type
{
};
template<typename L, typename R>
struct Multipliable<L, R, std::void_t<decltype(std::declval<L>() * std::declval<R>())>> : std::true_type
{
};
template<typename L, typename R, typename = void>
struct Divisible : std::false_type
{
};
template<typename L, typename R>
struct Divisible<L, R, std::void_t<decltype(std::declval<L>() / std::declval<R>())>> : std::true_type
{
};
static_assert(!Multipliable<QPoint3D, QPoint3D>::value && !Divisible<QPoint3D, QPoint3D>::value);
static_assert(!Divisible<double, QPoint3D>::value);
static_assert(Multipliable<QPoint3D, float>::value && Multipliable<int, QPoint3D>::value);
static_assert(std::is_same_v<decltype(A * 2.0), QPoint3D> && std::is_same_v<decltype(2.0 * A), QPoint3D>);

// Same bits in every coordinate, except that any NaN matches any NaN (0 / 0 gives a NaN with
// the sign bit set on x86-64).
bool same(const QPoint3D &a, const QPoint3D &b)
{
    const auto coordinate = [](double u, double v) { return (qIsNaN(u) && qIsNaN(v)) || bits(u) == bits(v); };
    return coordinate(a.x(), b.x()) && coordinate(a.y(), b.y()) && coordinate(a.z(), b.z());
}

} // namespace

namespace RylUtils {
// Code inside the namespace still reaches Qt's qFuzzyCompare for numbers unqualified.
static_assert(qFuzzyCompare(1.0, 1.0) && !qFuzzyCompare(1.0, 2.0) && qFuzzyCompare(1.0f, 1.0f));
} // namespace RylUtils

class TestQPoint3DOperators : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scaling_data();
    void scaling();
    void negation();
    void fuzzyCompare_data();
    void fuzzyCompare();
};

void TestQPoint3DOperators::scaling_data()
{
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<double>("scalar");
    QTest::addColumn<QPoint3D>("product");
    QTest::addColumn<QPoint3D>("quotient");

    QTest::newRow("(1,-2,3) by 2") << A << 2.0 << QPoint3D(2, -4, 6) << QPoint3D(0.5, -1, 1.5);
    QTest::newRow("by 1") << A << 1.0 << A << A;
    QTest::newRow("by -1") << A << -1.0 << -A << -A;
    QTest::newRow("zero by -1 keeps the sign rule")
        << QPoint3D() << -1.0 << QPoint3D(-0.0, -0.0, -0.0) << QPoint3D(-0.0, -0.0, -0.0);
    // 3 * (1 / 10.0) is 0.30000000000000004; the division gives 0.3.
    QTest::newRow("divided, not times the reciprocal")
        << QPoint3D(3, 2, 1) << 10.0 << QPoint3D(30, 20, 10) << QPoint3D(0.3, 0.2, 0.1);
    QTest::newRow("by 0") << QPoint3D(1, -1, 0) << 0.0 << QPoint3D(0, -0.0, 0) << QPoint3D(INF, -INF, NaN);
    QTest::newRow("by -0") << QPoint3D(1, -1, 0) << -0.0 << QPoint3D(-0.0, 0, -0.0) << QPoint3D(-INF, INF, NaN);
    QTest::newRow("by inf") << QPoint3D(1, -1, 0) << INF << QPoint3D(INF, -INF, NaN) << QPoint3D(0, -0.0, 0);
    QTest::newRow("by NaN") << A << NaN << QPoint3D(NaN, NaN, NaN) << QPoint3D(NaN, NaN, NaN);
    QTest::newRow("overflow") << QPoint3D(1e300, -1e300, 1) << 1e10 << QPoint3D(INF, -INF, 1e10)
                              << QPoint3D(1e300 / 1e10, -1e300 / 1e10, 1e-10);
}

void TestQPoint3DOperators::scaling()
{
    QFETCH(QPoint3D, point);
    QFETCH(double, scalar);
    QFETCH(QPoint3D, product);
    QFETCH(QPoint3D, quotient);

    QVERIFY2(same(point * scalar, product), QTest::toString(point * scalar));
    QVERIFY(same(point * scalar, scalar * point));
    QVERIFY2(same(point / scalar, quotient), QTest::toString(point / scalar));

    QPoint3D assigned = point; // the compound assignments of QPoint3D agree bit for bit
    assigned /= scalar;
    QVERIFY(same(assigned, point / scalar));
    assigned = point;
    assigned *= scalar;
    QVERIFY(same(assigned, point * scalar));
}

void TestQPoint3DOperators::negation()
{
    QVERIFY(same(-QPoint3D(), QPoint3D(-0.0, -0.0, -0.0)));
    QVERIFY(same(-QPoint3D(-0.0, INF, -INF), QPoint3D(0.0, -INF, INF)));
    const QPoint3D nan = -QPoint3D(NaN, 1, 2);
    QVERIFY(qIsNaN(nan.x()));
    QVERIFY(same(+QPoint3D(-0.0, NaN, 1), QPoint3D(-0.0, NaN, 1)));
    // Unary minus and the difference from the origin agree except for the sign of zero.
    QCOMPARE(-A, QPoint3D() - A);
}

void TestQPoint3DOperators::fuzzyCompare_data()
{
    QTest::addColumn<QPoint3D>("p1");
    QTest::addColumn<QPoint3D>("p2");
    QTest::addColumn<bool>("equal");

    QTest::newRow("same") << A << A << true;
    QTest::newRow("0.1 + 0.2 vs 0.3") << QPoint3D(0.1 + 0.2, 1, 1) << QPoint3D(0.3, 1, 1) << true;
    QTest::newRow("relative 1e-13") << QPoint3D(1e6, 1, 1) << QPoint3D(1e6 * (1 + 1e-13), 1, 1) << true;
    QTest::newRow("relative 1e-11") << QPoint3D(1e6, 1, 1) << QPoint3D(1e6 * (1 + 1e-11), 1, 1) << false;
    QTest::newRow("each coordinate counts") << QPoint3D(1, 1, 1) << QPoint3D(1, 1, 1.001) << false;
    QTest::newRow("origin") << QPoint3D() << QPoint3D() << true;
    QTest::newRow("0 vs -0") << QPoint3D() << QPoint3D(-0.0, -0.0, -0.0) << true;
    QTest::newRow("0 vs 1e-300: fails near zero") << QPoint3D() << QPoint3D(1e-300, 0, 0) << false;
    QTest::newRow("tiny vs tiny") << QPoint3D(1e-300, 1, 1) << QPoint3D(1e-300 * (1 + 1e-13), 1, 1) << true;
    QTest::newRow("inf vs inf") << QPoint3D(INF, 1, 1) << QPoint3D(INF, 1, 1) << false;
    QTest::newRow("NaN vs itself") << QPoint3D(NaN, 1, 1) << QPoint3D(NaN, 1, 1) << false;
}

void TestQPoint3DOperators::fuzzyCompare()
{
    QFETCH(QPoint3D, p1);
    QFETCH(QPoint3D, p2);
    QFETCH(bool, equal);

    QCOMPARE(qFuzzyCompare(p1, p2), equal); // unqualified: found by argument-dependent lookup
    QCOMPARE(RylUtils::qFuzzyCompare(p2, p1), equal);
}

QTEST_GUILESS_MAIN(TestQPoint3DOperators)
#include "tst_qpoint3d_operators.moc"
