// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/qpoint3d_p.h> // the stream operators; qpoint3d.cpp is compiled into this test

#include <QtCore/QDataStream>
#include <QtTest/QTest>

#include "qpoint3d_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>

using RylUtils::QPoint3D;

// This lets an Axis travel in a QVariant, which the "axis" column of rotated_data() relies on. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(RylUtils::QPoint3D::Axis)

using namespace QPoint3DTestSupport;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The tolerance is absolute and applies to each coordinate separately. A NaN fails the test, and
// so do two equal infinities, because their difference is NaN.
bool close(const QPoint3D &a, const QPoint3D &b, double tolerance = 1e-15)
{
    return std::abs(a.x() - b.x()) <= tolerance && std::abs(a.y() - b.y()) <= tolerance
        && std::abs(a.z() - b.z()) <= tolerance;
}

// The value types are usable in constant expressions.
constexpr QPoint3D A(1.0, -2.0, 3.0);
constexpr QPoint3D B(4.0, 5.0, -6.0);
// These checks run during compilation, so a failure stops the build, and an operation that loses
// its constexpr does so too.
static_assert(QPoint3D() == QPoint3D(0.0, 0.0, 0.0));
static_assert(A + B == QPoint3D(5.0, 3.0, -3.0));
static_assert(A - A == QPoint3D());
static_assert(2.0 * A == QPoint3D(2.0, -4.0, 6.0));
// 1 * 4 + (-2) * 5 + 3 * (-6) = 4 - 10 - 18 = -24.
static_assert(QPoint3D::dotProduct(A, B) == -24.0);
static_assert(QPoint3D::crossProduct(QPoint3D(1, 0, 0), QPoint3D(0, 1, 0)) == QPoint3D(0, 0, 1));
static_assert(QPoint3D(3, 4, 12).lengthSquared() == 169.0);
static_assert(QPoint3D(-0.0, 0.0, -0.0).isNull() && !A.isNull());
static_assert(QPoint3D::fromQPointF(QPointF(1.5, 2.5)) == QPoint3D(1.5, 2.5, 0.0));
// The value goes from (1, 2, 3) to (2, 3, 4), (2, 3, 0), (4, 6, 0) and (1, 1.5, 0) before x and z
// are replaced. All steps are exact in binary, so == is enough.
static_assert([] {
    QPoint3D p(1, 2, 3);
    p += QPoint3D(1, 1, 1);
    p -= QPoint3D(0, 0, 4);
    p *= 2.0;
    p /= 4.0;
    p.setX(9.0);
    p.rz() = 7.0;
    return p;
}() == QPoint3D(9.0, 1.5, 7.0));
// Three doubles without padding or a virtual table make a point 24 bytes long.
static_assert(std::is_trivially_copyable_v<QPoint3D> && sizeof(QPoint3D) == 3 * sizeof(double));
// Qt containers use these traits to decide whether elements may be moved as raw memory.
static_assert(!QTypeInfo<QPoint3D>::isComplex && QTypeInfo<QPoint3D>::isRelocatable);
// The axis numbers are fixed at 0, 1 and 2, so the value 3 in rotated_data() is one that names no
// axis.
static_assert(std::is_same_v<std::underlying_type_t<QPoint3D::Axis>, int> && QPoint3D::X == 0 && QPoint3D::Y == 1
    && QPoint3D::Z == 2);

} // namespace

// Qt Test calls the private slots one after another and runs a test once per row when a slot with
// the same name plus _data exists. No members carry state from one test to the next.
class TestQPoint3D : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultsAndStorage();
    void equality_data();
    void equality();
    void isNull_data();
    void isNull();
    void products_data();
    void products();
    void lengths();
    void arithmetic();
    void compoundAssignment();
    void pointF();

    void normalized_data();
    void normalized();
    void rotated_data();
    void rotated();
    void rotatedAwayFromRightAngles();
    void normals_data();
    void normals();
    void distances_data();
    void distances();

    void streamWrite_data();
    void streamWrite();
    void streamRead_data();
    void streamRead();
    void streamRoundTripKeepsBits();
};

void TestQPoint3D::defaultsAndStorage()
{
    const QPoint3D origin;
    QVERIFY(identical(origin, QPoint3D(0.0, 0.0, 0.0)));

    // Anything is stored unchanged, -0.0, infinities and NaN included.
    const QPoint3D odd(-0.0, -INF, NaN);
    // -0.0 == 0.0 holds, so an ordinary comparison would not notice a lost sign. NaN differs even
    // from itself and needs isnan() instead.
    QCOMPARE(bits(odd.x()), bits(-0.0));
    QCOMPARE(odd.y(), -INF);
    QVERIFY(std::isnan(odd.z()));

    QPoint3D p(1, 2, 3);
    // rx(), ry() and rz() return references to the stored coordinates, so the three statements
    // change p itself: 1 becomes 10, 2 + 10 = 12 and 3 * 10 = 30.
    p.rx() = 10;
    p.ry() += 10;
    p.rz() *= 10;
    QVERIFY(identical(p, QPoint3D(10, 12, 30)));
    p.setX(-1);
    p.setY(-2);
    p.setZ(-3);
    QVERIFY(identical(p, QPoint3D(-1, -2, -3)));
}

// Equality is that of plain doubles, with no tolerance: one last bit makes points differ, the two
// zeros are equal, and a NaN makes a point unequal to itself.
void TestQPoint3D::equality_data()
{
    QTest::addColumn<QPoint3D>("a");
    QTest::addColumn<QPoint3D>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("default == (0,0,0)") << QPoint3D() << QPoint3D(0, 0, 0) << true;
    QTest::newRow("-0.0 == 0.0") << QPoint3D(-0.0, 0, -0.0) << QPoint3D(0, 0, 0) << true;
    QTest::newRow("last bit of x") << QPoint3D(1, 0, 0) << QPoint3D(std::nextafter(1.0, 2.0), 0, 0) << false;
    // Near 1e-300 any fixed tolerance would treat the two values as equal, so this row fails if a
    // fuzzy comparison is introduced.
    QTest::newRow("last bit of z") << QPoint3D(0, 0, 1e-300) << QPoint3D(0, 0, std::nextafter(1e-300, 0.0)) << false;
    QTest::newRow("y differs") << QPoint3D(1, 2, 3) << QPoint3D(1, -2, 3) << false;
    QTest::newRow("NaN != itself") << QPoint3D(NaN, 0, 0) << QPoint3D(NaN, 0, 0) << false;
    QTest::newRow("NaN in z") << QPoint3D(1, 2, NaN) << QPoint3D(1, 2, 3) << false;
    QTest::newRow("infinities") << QPoint3D(INF, -INF, 0) << QPoint3D(INF, -INF, 0) << true;
}

void TestQPoint3D::equality()
{
    QFETCH(QPoint3D, a);
    QFETCH(QPoint3D, b);
    QFETCH(bool, equal);
    QCOMPARE(a == b, equal);
    QCOMPARE(b == a, equal);
    QCOMPARE(a != b, !equal);
    // A point equals itself unless a coordinate is NaN. Checking this on a for every row covers
    // the exception as well as the rule.
    const bool hasNaN = std::isnan(a.x()) || std::isnan(a.y()) || std::isnan(a.z());
    QCOMPARE(a == a, !hasNaN);
}

void TestQPoint3D::isNull_data()
{
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<bool>("null");

    QTest::newRow("default") << QPoint3D() << true;
    QTest::newRow("-0.0 everywhere") << QPoint3D(-0.0, -0.0, -0.0) << true;
    QTest::newRow("denormal") << QPoint3D(0, std::numeric_limits<double>::denorm_min(), 0) << false;
    // isNull() means exactly zero. normalized() is more tolerant and treats this same length as
    // zero, so the two must not be exchanged.
    QTest::newRow("1e-13 is not null") << QPoint3D(0, 0, 1e-13) << false;
    QTest::newRow("NaN") << QPoint3D(NaN, 0, 0) << false;
}

void TestQPoint3D::isNull()
{
    QFETCH(QPoint3D, point);
    QFETCH(bool, null);
    QCOMPARE(point.isNull(), null);
}

void TestQPoint3D::products_data()
{
    QTest::addColumn<QPoint3D>("v1");
    QTest::addColumn<QPoint3D>("v2");
    QTest::addColumn<double>("dot");
    QTest::addColumn<QPoint3D>("cross");

    QTest::newRow("x, y") << QPoint3D(1, 0, 0) << QPoint3D(0, 1, 0) << 0.0 << QPoint3D(0, 0, 1);
    QTest::newRow("y, z") << QPoint3D(0, 1, 0) << QPoint3D(0, 0, 1) << 0.0 << QPoint3D(1, 0, 0);
    QTest::newRow("z, x") << QPoint3D(0, 0, 1) << QPoint3D(1, 0, 0) << 0.0 << QPoint3D(0, 1, 0);
    QTest::newRow("v, v") << QPoint3D(1, -2, 3) << QPoint3D(1, -2, 3) << 14.0 << QPoint3D(0, 0, 0);
    // The dot product is 4 + 10 + 18 = 32. The cross product is (2 * 6 - 3 * 5, 3 * 4 - 1 * 6, 1 *
    // 5 - 2 * 4) = (-3, 6, -3).
    QTest::newRow("general") << QPoint3D(1, 2, 3) << QPoint3D(4, 5, 6) << 32.0 << QPoint3D(-3, 6, -3);
    // (1 + 1e16) - 1e16 in this order is 0; 1 + (1e16 - 1e16) would be 1.
    QTest::newRow("summed x, y, then z") << QPoint3D(1, 1e16, -1e16) << QPoint3D(1, 1, 1) << 0.0
                                         << QPoint3D(2e16, -1e16, -1e16);
}

void TestQPoint3D::products()
{
    QFETCH(QPoint3D, v1);
    QFETCH(QPoint3D, v2);
    QFETCH(double, dot);
    QFETCH(QPoint3D, cross);

    // The bitwise comparison fixes the order of the additions, which a fuzzy one would mostly
    // hide. Swapping the vectors swaps the factors but not that order, so the next line expects
    // the same bits.
    QCOMPARE(bits(QPoint3D::dotProduct(v1, v2)), bits(dot));
    QCOMPARE(bits(QPoint3D::dotProduct(v2, v1)), bits(dot));
    QCOMPARE(QPoint3D::crossProduct(v1, v2), cross);
    // Swapping the vectors negates the cross product. Multiplying by -1.0 turns zeros into -0.0,
    // which == still accepts.
    QCOMPARE(QPoint3D::crossProduct(v2, v1), -1.0 * cross);
    // dotProduct(v, v) and lengthSquared() add in the same order.
    QCOMPARE(bits(QPoint3D::dotProduct(v1, v1)), bits(v1.lengthSquared()));
}

void TestQPoint3D::lengths()
{
    // 9 + 16 + 144 = 169, whose root is exactly 13.
    QCOMPARE(QPoint3D(3, 4, 12).lengthSquared(), 169.0);
    QCOMPARE(QPoint3D(3, 4, 12).length(), 13.0);
    QCOMPARE(QPoint3D(-3, -4, -12).length(), 13.0);
    QCOMPARE(QPoint3D().length(), 0.0);
    const QPoint3D v(0.1, 0.2, 0.3);
    // length() must be the plain square root of lengthSquared(). A routine that scales its
    // arguments, such as hypot, could differ in the last bit.
    QCOMPARE(bits(v.length()), bits(std::sqrt(v.lengthSquared())));
    QCOMPARE(bits(v.lengthSquared()), bits((0.1 * 0.1 + 0.2 * 0.2) + 0.3 * 0.3));
    QVERIFY(std::isnan(QPoint3D(NaN, 0, 0).length()));
    // Squaring removes the sign, so a negative infinity also gives an infinite length.
    QCOMPARE(QPoint3D(0, -INF, 0).length(), INF);
}

void TestQPoint3D::arithmetic()
{
    QVERIFY(identical(2.0 * QPoint3D(1, -2, 3), QPoint3D(2, -4, 6)));
    QVERIFY(identical(QPoint3D(1, 2, 3) - QPoint3D(1, 2, 3), QPoint3D(0, 0, 0)));
    QVERIFY(identical(QPoint3D(1, 2, 3) + QPoint3D(-1, 0.5, 1e300), QPoint3D(0, 2.5, 1e300)));
    // The sign survives a zero factor: 0.0 * -1 is -0.0, while 0.0 * 1 is 0.0.
    QVERIFY(identical(0.0 * QPoint3D(-1, 1, 0), QPoint3D(-0.0, 0, 0)));
    // Coordinates do not affect one another: NaN stays in x, and the infinities in y and z keep
    // their signs.
    const QPoint3D nan = QPoint3D(1, 2, 3) + QPoint3D(NaN, INF, -INF);
    QVERIFY(std::isnan(nan.x()) && nan.y() == INF && nan.z() == -INF);
}

void TestQPoint3D::compoundAssignment()
{
    QPoint3D p(1, 2, 3);
    // Comparing addresses shows that the operator returns the point itself and not a copy, so
    // assignments can be chained.
    QCOMPARE(&(p += QPoint3D(1, 1, 1)), &p);
    QVERIFY(identical(p, QPoint3D(2, 3, 4)));
    QCOMPARE(&(p -= QPoint3D(2, 0, 8)), &p);
    QVERIFY(identical(p, QPoint3D(0, 3, -4)));
    QCOMPARE(&(p *= -0.5), &p);
    // 0 * -0.5 gives -0.0, and the later division by 2 keeps that sign.
    QVERIFY(identical(p, QPoint3D(-0.0, -1.5, 2)));
    QCOMPARE(&(p /= 2.0), &p);
    QVERIFY(identical(p, QPoint3D(-0.0, -0.75, 1)));

    // Each compound operator agrees with its binary counterpart.
    const QPoint3D a(0.1, 0.7, -3.3);
    const QPoint3D b(1e-3, 2.9, 11.0);
    QPoint3D c = a;
    QVERIFY(identical(c += b, a + b));
    c = a;
    QVERIFY(identical(c -= b, a - b));
    c = a;
    QVERIFY(identical(c *= 0.3, 0.3 * a));

    // Dividing by zero follows IEEE 754.
    QPoint3D z(1, -1, 0);
    // Nothing guards against a zero divisor: 1/0 and -1/0 become infinities and 0/0 becomes NaN.
    z /= 0.0;
    QCOMPARE(z.x(), INF);
    QCOMPARE(z.y(), -INF);
    QVERIFY(std::isnan(z.z()));
}

// A QPointF has no z, so toPointF() drops it and fromQPointF() fills in 0. The round trip of (7,
// 8, 9) ends at (7, 8, 0).
void TestQPoint3D::pointF()
{
    QCOMPARE(QPoint3D(1.5, -2.5, 99).toPointF(), QPointF(1.5, -2.5));
    QVERIFY(identical(QPoint3D::fromQPointF(QPointF(-0.0, 1e300)), QPoint3D(-0.0, 1e300, 0)));
    QVERIFY(identical(QPoint3D::fromQPointF(QPoint3D(7, 8, 9).toPointF()), QPoint3D(7, 8, 0)));
}

// There are two expected columns because normalized() and normalize() treat a vector that is too
// short differently.
void TestQPoint3D::normalized_data()
{
    QTest::addColumn<QPoint3D>("vector");
    QTest::addColumn<QPoint3D>("unit"); // normalized()
    QTest::addColumn<QPoint3D>("inPlace"); // after normalize()

    QTest::newRow("(3,4,0)") << QPoint3D(3, 4, 0) << QPoint3D(0.6, 0.8, 0) << QPoint3D(0.6, 0.8, 0);
    QTest::newRow("(0,0,-2)") << QPoint3D(0, 0, -2) << QPoint3D(0, 0, -1) << QPoint3D(0, 0, -1);
    QTest::newRow("zero") << QPoint3D() << QPoint3D() << QPoint3D();
    // A length of 1e-13 is too small to give a direction. normalized() returns the zero vector,
    // while normalize() leaves the point as it was.
    QTest::newRow("1e-13 counts as zero") << QPoint3D(1e-13, 0, 0) << QPoint3D() << QPoint3D(1e-13, 0, 0);
    // The length is already within the tolerance of 1, so the vector is returned undivided. Its
    // excess of 1e-13 is far above the 1e-15 that close() allows, so a division would be noticed.
    const QPoint3D nearUnit(1 + 1e-13, 0, 0);
    QTest::newRow("near unit kept") << nearUnit << nearUnit << nearUnit;
    // The squares would be 1e400, beyond the range of a double, so the length cannot come from
    // lengthSquared() here.
    QTest::newRow("1e200 does not overflow")
        << QPoint3D(1e200, 1e200, 0) << QPoint3D(M_SQRT1_2, M_SQRT1_2, 0) << QPoint3D(M_SQRT1_2, M_SQRT1_2, 0);
    // The length is 5e-9 and must be kept, though its square, 2.5e-17, is tiny. The cut-off for
    // zero therefore has to apply to the length and not to the square.
    QTest::newRow("1e-9 does not underflow")
        << QPoint3D(0, -3e-9, 4e-9) << QPoint3D(0, -0.6, 0.8) << QPoint3D(0, -0.6, 0.8);
}

void TestQPoint3D::normalized()
{
    QFETCH(QPoint3D, vector);
    QFETCH(QPoint3D, unit);
    QFETCH(QPoint3D, inPlace);

    const QPoint3D result = vector.normalized();
    QVERIFY2(close(result, unit), QTest::toString(result));
    QPoint3D p = vector;
    p.normalize();
    QVERIFY2(close(p, inPlace), QTest::toString(p));
    // Normalising again changes nothing.
    QPoint3D again = p;
    // After the first call the length is either within the tolerance of 1 or still too small, and
    // both cases leave the point alone, down to the last bit.
    again.normalize();
    QVERIFY(identical(again, p));
}

// The rows use multiples of 90 degrees and must come out exact. Converting 90 degrees to radians
// and calling cos gives about 6e-17 instead of 0, so plain trigonometry would not pass.
void TestQPoint3D::rotated_data()
{
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<double>("degrees");
    QTest::addColumn<QPoint3D::Axis>("axis");
    QTest::addColumn<QPoint3D>("expected");

    // Right-hand rule: a quarter turn takes X to Y about Z, Y to Z about X, Z to X about Y.
    QTest::newRow("Z 90: x -> y") << QPoint3D(1, 0, 0) << 90.0 << QPoint3D::Z << QPoint3D(0, 1, 0);
    QTest::newRow("X 90: y -> z") << QPoint3D(0, 1, 0) << 90.0 << QPoint3D::X << QPoint3D(0, 0, 1);
    QTest::newRow("Y 90: z -> x") << QPoint3D(0, 0, 1) << 90.0 << QPoint3D::Y << QPoint3D(1, 0, 0);
    QTest::newRow("Y 90: x -> -z") << QPoint3D(1, 0, 0) << 90.0 << QPoint3D::Y << QPoint3D(0, 0, -1);
    QTest::newRow("Z 180") << QPoint3D(1, 2, 3) << 180.0 << QPoint3D::Z << QPoint3D(-1, -2, 3);
    // Three quarter turns about X have cosine 0 and sine -1, so y becomes 0 * 1 + 2 = 2 and z
    // becomes -1, while x stays 5.
    QTest::newRow("X 270") << QPoint3D(5, 1, 2) << 270.0 << QPoint3D::X << QPoint3D(5, 2, -1);
    // A negative angle is brought into the range of one turn by adding 360, so -90 is handled as
    // 270.
    QTest::newRow("Z -90 like 270") << QPoint3D(1, 0, 7) << -90.0 << QPoint3D::Z << QPoint3D(0, -1, 7);
    // fmod leaves -1e-20, and adding 360 rounds to exactly 360: a whole turn.
    QTest::newRow("Z -1e-20 rounds to a whole turn") << QPoint3D(1, 2, 3) << -1e-20 << QPoint3D::Z << QPoint3D(1, 2, 3);
    QTest::newRow("Z 450 like 90") << QPoint3D(1, 0, 0) << 450.0 << QPoint3D::Z << QPoint3D(0, 1, 0);
    // Two whole turns must return the point bit for bit, including the sign of its zeros.
    QTest::newRow("X 720 keeps -0.0") << QPoint3D(-0.0, -1, -0.0) << 720.0 << QPoint3D::X << QPoint3D(-0.0, -1, -0.0);
    // The value 3 matches none of the axes, and the point is then returned unchanged.
    QTest::newRow("unknown axis") << QPoint3D(1, 2, 3) << 90.0 << static_cast<QPoint3D::Axis>(3) << QPoint3D(1, 2, 3);
}

void TestQPoint3D::rotated()
{
    QFETCH(QPoint3D, point);
    QFETCH(double, degrees);
    QFETCH(QPoint3D::Axis, axis);
    QFETCH(QPoint3D, expected);

    const QPoint3D result = point.rotated(degrees, axis);
    QVERIFY2(identical(result, expected), QTest::toString(result));
    QPoint3D p = point;
    // rotate() changes the point in place and has to give the same bits as rotated().
    p.rotate(degrees, axis);
    QVERIFY(identical(p, result));
}

// At other angles sine and cosine are rounded, so these results are compared with a tolerance.
void TestQPoint3D::rotatedAwayFromRightAngles()
{
    const double h = M_SQRT1_2;
    QVERIFY(close(QPoint3D(1, 0, 0).rotated(45, QPoint3D::Z), QPoint3D(h, h, 0)));
    QVERIFY(close(QPoint3D(0, 1, 0).rotated(-45, QPoint3D::X), QPoint3D(0, h, -h)));
    // Turning about Y takes z towards x: x = 2 * sin 30 = 1 and z = 2 * cos 30 = sqrt(3).
    QVERIFY(close(QPoint3D(0, 0, 2).rotated(30, QPoint3D::Y), QPoint3D(1, 0, std::sqrt(3.0))));

    // Turning keeps the length and the coordinate along the axis; twelve turns of 30 degrees
    // come back to the start.
    QPoint3D p(1.25, -2.5, 3.75);
    for (int i = 0; i < 12; ++i)
        p.rotate(30.0, QPoint3D::Y);
    // Rounding errors add up over twelve turns and the coordinates are larger than 1, hence a
    // tolerance ten times the default.
    QVERIFY(close(p, QPoint3D(1.25, -2.5, 3.75), 1e-14));

    const QPoint3D nan = QPoint3D(1, 2, 3).rotated(NaN, QPoint3D::Z);
    // A NaN angle spoils the two coordinates that turn, while the one along the axis is left
    // untouched. An infinite angle becomes NaN when it is reduced to one turn.
    QVERIFY(std::isnan(nan.x()) && std::isnan(nan.y()) && nan.z() == 3.0);
    QVERIFY(std::isnan(QPoint3D(1, 2, 3).rotated(INF, QPoint3D::X).y()));
}

void TestQPoint3D::normals_data()
{
    QTest::addColumn<QPoint3D>("v1");
    QTest::addColumn<QPoint3D>("v2");
    QTest::addColumn<QPoint3D>("unitNormal");

    QTest::newRow("x, y") << QPoint3D(2, 0, 0) << QPoint3D(0, 5, 0) << QPoint3D(0, 0, 1);
    QTest::newRow("y, x") << QPoint3D(0, 5, 0) << QPoint3D(2, 0, 0) << QPoint3D(0, 0, -1);
    // The cross product is (0, -1, 1) with length sqrt(2), so both nonzero coordinates shrink to
    // 1/sqrt(2).
    QTest::newRow("sloping") << QPoint3D(1, 0, 0) << QPoint3D(0, 1, 1) << QPoint3D(0, -M_SQRT1_2, M_SQRT1_2);
    // Parallel vectors have a zero cross product, and normalising that gives the zero vector
    // instead of NaN.
    QTest::newRow("parallel") << QPoint3D(1, 2, 3) << QPoint3D(-2, -4, -6) << QPoint3D();
    QTest::newRow("zero") << QPoint3D() << QPoint3D(1, 0, 0) << QPoint3D();
}

void TestQPoint3D::normals()
{
    QFETCH(QPoint3D, v1);
    QFETCH(QPoint3D, v2);
    QFETCH(QPoint3D, unitNormal);

    QVERIFY(close(QPoint3D::normal(v1, v2), unitNormal));
    // The three-point form spans v2 - v1 and v3 - v1.
    const QPoint3D base(10, -20, 30);
    // Moving all three points by base must not matter. In the first row (10, -20, 30), (12, -20,
    // 30) and (10, -15, 30) give the same normal as (2, 0, 0) and (0, 5, 0).
    QVERIFY(close(QPoint3D::normal(base, base + v1, base + v2), unitNormal, 1e-14));
}

// Column "kind" selects the method that distances() calls. For a line, a is a point on it and b
// its direction; for a plane, a is a point and b the normal, or a, b and c are three points.
// Unused columns hold none.
void TestQPoint3D::distances_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QPoint3D>("self");
    QTest::addColumn<QPoint3D>("a");
    QTest::addColumn<QPoint3D>("b");
    QTest::addColumn<QPoint3D>("c");
    QTest::addColumn<double>("distance");

    const QString point = QStringLiteral("point");
    const QString line = QStringLiteral("line");
    const QString plane = QStringLiteral("plane");
    const QString plane3 = QStringLiteral("plane3");
    const QPoint3D none;

    QTest::newRow("point") << point << QPoint3D(1, 2, 3) << QPoint3D(4, 6, 3) << none << none << 5.0;
    QTest::newRow("point itself") << point << QPoint3D(1, 2, 3) << QPoint3D(1, 2, 3) << none << none << 0.0;
    QTest::newRow("line, unit direction")
        << line << QPoint3D(3, 5, 0) << QPoint3D() << QPoint3D(1, 0, 0) << none << 5.0;
    // The direction has length 4 and points the other way, yet the distance stays 5, so the result
    // neither scales with the direction nor depends on its sense.
    QTest::newRow("line, long direction")
        << line << QPoint3D(3, 5, 0) << QPoint3D(7, 0, 0) << QPoint3D(-4, 0, 0) << none << 5.0;
    QTest::newRow("line, diagonal") << line << QPoint3D(1, -1, 9) << QPoint3D(0, 0, 9) << QPoint3D(1, 1, 0) << none
                                    << M_SQRT2;
    QTest::newRow("line, on it") << line << QPoint3D(2, 2, 2) << QPoint3D(1, 1, 1) << QPoint3D(1, 1, 1) << none << 0.0;
    // Without a direction the line shrinks to its point, and the result is the distance to that
    // point: sqrt(9 + 16) = 5.
    QTest::newRow("line, zero direction") << line << QPoint3D(3, 4, 0) << QPoint3D() << QPoint3D() << none << 5.0;
    QTest::newRow("plane above") << plane << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D(0, 0, 1) << none << 2.0;
    // The normal's length is divided out here, unlike in QPlane3D::distanceTo(), so a normal of
    // length 8 still gives 7 - 5 = 2.
    QTest::newRow("plane, long normal") << plane << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D(0, 0, 8) << none
                                        << 2.0;
    // The result is signed: it is negative on the side the normal points away from.
    QTest::newRow("plane below normal") << plane << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D(0, 0, -1) << none
                                        << -2.0;
    QTest::newRow("plane, zero normal") << plane << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D() << none << 0.0;
    QTest::newRow("three points above") << plane3 << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D(1, 0, 5)
                                        << QPoint3D(0, 1, 5) << 2.0;
    // Exchanging the second and third points reverses the normal and with it the sign.
    QTest::newRow("three points, reversed")
        << plane3 << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D(0, 1, 5) << QPoint3D(1, 0, 5) << -2.0;
    // Collinear points give a zero normal, so the distance is 0 although the point is not on their
    // line.
    QTest::newRow("three collinear points")
        << plane3 << QPoint3D(3, 4, 7) << QPoint3D(0, 0, 5) << QPoint3D(1, 1, 5) << QPoint3D(2, 2, 5) << 0.0;
}

void TestQPoint3D::distances()
{
    QFETCH(QString, kind);
    QFETCH(QPoint3D, self);
    QFETCH(QPoint3D, a);
    QFETCH(QPoint3D, b);
    QFETCH(QPoint3D, c);
    QFETCH(double, distance);

    // The final comparison is false for NaN, so a result that was never assigned, or that a method
    // returned as NaN, fails the row.
    double result = NaN;
    if (kind == QLatin1String("point"))
        result = self.distanceToPoint(a);
    else if (kind == QLatin1String("line"))
        result = self.distanceToLine(a, b);
    else if (kind == QLatin1String("plane"))
        result = self.distanceToPlane(a, b);
    else
        result = self.distanceToPlane(a, b, c);
    // Seventeen significant digits identify a double uniquely, so the failure message shows the
    // exact value.
    QVERIFY2(std::abs(result - distance) <= 1e-15, QByteArray::number(result, 'g', 17).constData());
}

// The expected bytes are written as hex text. Byte order and precision travel as int and are cast
// back in streamWrite(), which avoids registering the enums as metatypes.
void TestQPoint3D::streamWrite_data()
{
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<int>("byteOrder");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QByteArray>("bytes");

    const int be = QDataStream::BigEndian;
    const int le = QDataStream::LittleEndian;
    const int dbl = QDataStream::DoublePrecision;
    const int sgl = QDataStream::SinglePrecision;

    // The format is x, y and z one after the other with no header, 8 bytes each in double
    // precision.
    QTest::newRow("(1,2,3) big-endian") << QPoint3D(1, 2, 3) << be << dbl
                                        << QByteArray("3ff0000000000000"
                                                      "4000000000000000"
                                                      "4008000000000000");
    // Little-endian order reverses the bytes within each number but not the order of the
    // coordinates.
    QTest::newRow("(1,2,3) little-endian") << QPoint3D(1, 2, 3) << le << dbl
                                           << QByteArray("000000000000f03f"
                                                         "0000000000000040"
                                                         "0000000000000840");
    // The stream's precision setting applies to the coordinates, so single precision takes 4 bytes
    // each and 12 in all.
    QTest::newRow("(1,2,3) single precision") << QPoint3D(1, 2, 3) << be << sgl
                                              << QByteArray("3f800000"
                                                            "40000000"
                                                            "40400000");
    QTest::newRow("(1,2,3) single little-endian") << QPoint3D(1, 2, 3) << le << sgl
                                                  << QByteArray("0000803f"
                                                                "00000040"
                                                                "00004040");
    QTest::newRow("-0.0, NaN, -inf") << QPoint3D(-0.0, NaN, -INF) << be << dbl
                                     << QByteArray("8000000000000000"
                                                   "7ff8000000000000"
                                                   "fff0000000000000");
    QTest::newRow("-0.0, NaN, -inf single") << QPoint3D(-0.0, NaN, -INF) << be << sgl
                                            << QByteArray("80000000"
                                                          "7fc00000"
                                                          "ff800000");
    QTest::newRow("default") << QPoint3D() << be << dbl << QByteArray(48, '0');
}

void TestQPoint3D::streamWrite()
{
    QFETCH(QPoint3D, point);
    QFETCH(int, byteOrder);
    QFETCH(int, precision);
    QFETCH(QByteArray, bytes);

    QByteArray written;
    QDataStream out(&written, QIODevice::WriteOnly);
    // Both settings must be in place before the first write. They are not stored in the data, so
    // the reader below has to repeat them.
    out.setByteOrder(static_cast<QDataStream::ByteOrder>(byteOrder));
    out.setFloatingPointPrecision(static_cast<QDataStream::FloatingPointPrecision>(precision));
    QCOMPARE(&(out << point), &out);
    QCOMPARE(out.status(), QDataStream::Ok);
    QCOMPARE(written.toHex(), bytes);

    // Read back with the same settings.
    QDataStream in(written);
    in.setByteOrder(static_cast<QDataStream::ByteOrder>(byteOrder));
    in.setFloatingPointPrecision(static_cast<QDataStream::FloatingPointPrecision>(precision));
    // Starting from other values shows that all three coordinates are really replaced.
    QPoint3D read(7, 8, 9);
    QCOMPARE(&(in >> read), &in);
    QCOMPARE(in.status(), QDataStream::Ok);
    // Reading must consume exactly what was written, or the next object in a longer stream would
    // start at the wrong place.
    QVERIFY(in.atEnd());
    // The second alternative is for the NaN rows: the bits of a NaN need not survive a conversion
    // to single precision and back, so it is enough that y is NaN again.
    QVERIFY2(identical(read, point) || (std::isnan(read.y()) && std::isnan(point.y())), QTest::toString(read));
}

void TestQPoint3D::streamRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QPoint3D>("expected");
    QTest::addColumn<int>("status");

    const int ok = QDataStream::Ok;
    const int pastEnd = QDataStream::ReadPastEnd;

    QTest::newRow("24 bytes") << QByteArray("3ff0000000000000"
                                            "4000000000000000"
                                            "4008000000000000")
                              << QPoint3D(1, 2, 3) << ok;
    // A failed read stores 0 and does not leave the old coordinate, so the preset (7, 8, 9) must
    // not remain.
    QTest::newRow("empty") << QByteArray() << QPoint3D(0, 0, 0) << pastEnd;
    QTest::newRow("one double") << QByteArray("3ff0000000000000") << QPoint3D(1, 0, 0) << pastEnd;
    // The four bytes that are left do not make a double, so y becomes 0 and no partial value is
    // used.
    QTest::newRow("a double and a half") << QByteArray("3ff0000000000000"
                                                       "40000000")
                                         << QPoint3D(1, 0, 0) << pastEnd;
    QTest::newRow("two doubles") << QByteArray("3ff0000000000000"
                                               "4000000000000000")
                                 << QPoint3D(1, 2, 0) << pastEnd;
    // One byte is missing from z. The two complete coordinates are kept, z becomes 0 and the
    // status reports the failure, so callers have to check the status and not the value.
    QTest::newRow("23 bytes") << QByteArray("3ff0000000000000"
                                            "4000000000000000"
                                            "40080000000000")
                              << QPoint3D(1, 2, 0) << pastEnd;
    // The operator takes 24 bytes and leaves the last one in the stream, which is not an error.
    QTest::newRow("extra bytes left") << QByteArray("3ff0000000000000"
                                                    "4000000000000000"
                                                    "4008000000000000"
                                                    "ff")
                                      << QPoint3D(1, 2, 3) << ok;
}

void TestQPoint3D::streamRead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QPoint3D, expected);
    QFETCH(int, status);

    const QByteArray data = QByteArray::fromHex(bytes);
    // The stream keeps its default big-endian order and double precision, which is how the rows
    // are written.
    QDataStream in(data);
    // Every coordinate is overwritten, even those that could not be read.
    QPoint3D point(7, 8, 9);
    in >> point;
    QVERIFY2(identical(point, expected), QTest::toString(point));
    QCOMPARE(int(in.status()), status);
}

void TestQPoint3D::streamRoundTripKeepsBits()
{
    const double denormal = std::numeric_limits<double>::denorm_min();
    const double largest = std::numeric_limits<double>::max();
    // These values lose information most easily: signed zeros, NaN of both signs, the smallest
    // denormal, the largest finite number, and fractions that use the whole mantissa.
    const QList<QPoint3D> points = {QPoint3D(-0.0, 0.0, -0.0), QPoint3D(NaN, -NaN, INF),
        QPoint3D(denormal, -denormal, largest), QPoint3D(0.1, -1e-300, 6.283185307179586)};
    QByteArray data;
    {
        QDataStream out(&data, QIODevice::WriteOnly);
        for (const QPoint3D &p : points)
            out << p;
    }
    // Four points of 24 bytes make 96, so nothing is written between them.
    QCOMPARE(data.size(), 24 * points.size());
    QDataStream in(data);
    for (const QPoint3D &p : points) {
        QPoint3D read;
        in >> read;
        QVERIFY2(identical(read, p), QTest::toString(read));
    }
    // A stream keeps its first error until it is reset, so one check after the loop covers all the
    // reads.
    QCOMPARE(in.status(), QDataStream::Ok);
}

// The generated main() works without a GUI, and the moc output has to be included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestQPoint3D)
#include "tst_qpoint3d.moc"
