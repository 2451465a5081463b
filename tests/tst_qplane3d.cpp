// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/qplane3d.h>

#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>

#include "qpoint3d_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

using RylUtils::QPlane3D;
using RylUtils::QPoint3D;
using RylUtils::QPolygon3D;

using namespace QPoint3DTestSupport;

namespace {

using Vertices = QList<QPoint3D>;

// The plane z = 5 and the plane z = 0 with a normal of length 6.
const QPlane3D Z5(QPoint3D(0, 0, 5), QPoint3D(1, 0, 0), QPoint3D(0, 1, 0));
// The cross product of (2, 0, 0) and (0, 3, 0) is (0, 0, 6), so distanceTo() on this plane answers
// six times the geometric distance. The tolerance rows below depend on that factor.
const QPlane3D Z0_NORMAL6(QPoint3D(0, 0, 0), QPoint3D(2, 0, 0), QPoint3D(0, 3, 0));

const Vertices TRIANGLE = {QPoint3D(0, 0, 0), QPoint3D(4, 0, 0), QPoint3D(0, 4, 0)};
const Vertices TRIANGLE_Z5 = {QPoint3D(0, 0, 5), QPoint3D(1, 0, 5), QPoint3D(0, 1, 5)};
// The outline is concave at (1, 1, 0), and the unit square between there and (2, 2, 0) is the
// notch outside it. The angle sum behaves differently here than for a convex outline.
const Vertices L_SHAPE = {
    QPoint3D(0, 0, 0), QPoint3D(2, 0, 0), QPoint3D(2, 1, 0), QPoint3D(1, 1, 0), QPoint3D(1, 2, 0), QPoint3D(0, 2, 0)};

// The angle-sum test written out step by step, each edge's two vectors computed afresh and the
// next vertex found by modulo, as a reference for the library's loop.
bool referenceContainsPoint(const Vertices &vertices, const QPoint3D &point)
{
    // The plane check is the library's own inPlane(), so the comparison tests the angle loop
    // independently, but not the plane test. A zero normal lets finite points through to the
    // angles.
    const QPolygon3D polygon(vertices);
    if (!polygon.inPlane(point))
        return false;
    // At a vertex one of the difference vectors is zero, and the division below would be 0 / 0.
    // Answering here keeps NaN out of the sum.
    if (vertices.contains(point))
        return true;
    double angleSum = 0.0;
    const int numberOfVertices = int(vertices.size());
    // The modulo closes the outline: with three vertices, i = 2 pairs vertex 2 with vertex 0. For
    // an empty list the body does not run, the sum stays 0 and the answer is false.
    for (int i = 0; i < numberOfVertices; ++i) {
        const QPoint3D first = vertices[i] - point;
        const QPoint3D second = vertices[(i + 1) % numberOfVertices] - point;
        // The lengths are multiplied before the division. Another grouping may round differently,
        // and the comparisons with hundreds of vertices depend on the last bit.
        const double cosTheta = QPoint3D::dotProduct(first, second) / (first.length() * second.length());
        // acos() gives an unsigned angle from 0 to pi, so the direction in which an edge is passed
        // is lost. An edge that runs backwards as seen from the point adds to the sum instead of
        // reducing it.
        angleSum = angleSum + std::acos(cosTheta);
    }
    // The sum has to lie within 1e-12 of a full turn. Both a smaller and a larger sum mean
    // "outside", and so does a NaN sum, which fails the comparison.
    return qFuzzyIsNull(6.283185307179586 - angleSum);
}

// containsPoint() against the reference over many polygons, counting how often the answer is
// "inside", so that a test can check that both answers occur often enough for the comparison to
// mean something.
struct ReferenceComparison
{
    int inside = 0;
    int checked = 0;

    // Compares the answers at @p points; the test fails at the first that differs.
    void compare(const Vertices &vertices, const Vertices &points)
    {
        // One polygon serves the whole list of points, while the reference builds a new one for
        // each point.
        const QPolygon3D polygon(vertices);
        for (const QPoint3D &p : points) {
            const bool expected = referenceContainsPoint(vertices, p);
            // A failing QCOMPARE returns from compare() but not from its caller, so callers have
            // to ask QTest::currentTestFailed() before they go on.
            QCOMPARE(polygon.containsPoint(p), expected);
            // This is reached after both answers agreed, so counting the reference's answer counts
            // the library's too.
            inside += expected ? 1 : 0;
            ++checked;
        }
    }
};

} // namespace

class TestQPlane3D : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fields();
    void distanceAndInPlane_data();
    void distanceAndInPlane();
    void intersection_data();
    void intersection();
    void parallel_data();
    void parallel();
    void degeneratePlane();
    void notANumber();

    void polygonFields();
    void polygonFromVertexListImplicitly();
    void contains();
    void containsPoint_data();
    void containsPoint();
    void shortVertexLists_data();
    void shortVertexLists();
    void containsPointMatchesStepByStep();
};

void TestQPlane3D::fields()
{
    QVERIFY(identical(Z5.pos(), QPoint3D(0, 0, 5)));
    QVERIFY(identical(Z5.vec1(), QPoint3D(1, 0, 0)));
    QVERIFY(identical(Z5.vec2(), QPoint3D(0, 1, 0)));
    QVERIFY(identical(Z5.normal(), QPoint3D(0, 0, 1)));
    // planeC() is the dot product of normal and position, here 1 * 5 = 5. It is the value that a
    // point's own dot product has to equal, not its negative.
    QCOMPARE(Z5.planeC(), 5.0);
    QCOMPARE(Z0_NORMAL6.normal(), QPoint3D(0, 0, 6));
    QCOMPARE(Z0_NORMAL6.planeC(), 0.0);

    // Not normalised, and oriented by the right-hand rule from vec1 to vec2.
    const QPlane3D swapped(QPoint3D(1, 1, 1), QPoint3D(0, 3, 0), QPoint3D(2, 0, 0));
    // The z component of (0, 3, 0) x (2, 0, 0) is 0 * 0 - 3 * 2 = -6. With pos at z = 1 that also
    // makes planeC() -6.
    QCOMPARE(swapped.normal(), QPoint3D(0, 0, -6));
    QCOMPARE(swapped.planeC(), -6.0);
}

void TestQPlane3D::distanceAndInPlane_data()
{
    // The plane is given as an index: 0 selects Z5 and any other value Z0_NORMAL6.
    QTest::addColumn<int>("plane");
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<double>("distance");
    QTest::addColumn<bool>("inPlane");

    QTest::newRow("z=5: above") << 0 << QPoint3D(3, 4, 7) << 2.0 << false;
    // The distance is signed. The origin lies against the direction of the normal, which gives 0 -
    // 5 = -5.
    QTest::newRow("z=5: origin below") << 0 << QPoint3D(0, 0, 0) << -5.0 << false;
    QTest::newRow("z=5: in plane") << 0 << QPoint3D(8, -2, 5) << 0.0 << true;
    QTest::newRow("z=5: pos") << 0 << QPoint3D(0, 0, 5) << 0.0 << true;
    // The expected value is written as the same subtraction because the test compares bits, and
    // 5.001 - 5.0 does not round to the literal 0.001.
    QTest::newRow("z=5: 0.001 above") << 0 << QPoint3D(0, 0, 5.001) << 5.001 - 5.0 << false;
    QTest::newRow("normal 6: 1 above") << 1 << QPoint3D(0, 0, 1) << 6.0 << false;
    // The tolerance applies to the value scaled by the normal: 6 * 1e-13 = 6e-13 is below 1e-12,
    // while the next row's 6 * 2e-13 = 1.2e-12 is above it. A longer normal therefore makes the
    // plane thinner.
    QTest::newRow("normal 6: 1e-13 counts as in") << 1 << QPoint3D(0, 0, 1e-13) << 1e-13 * 6.0 << true;
    QTest::newRow("normal 6: 2e-13 does not") << 1 << QPoint3D(0, 0, 2e-13) << 2e-13 * 6.0 << false;
    // The huge coordinates are multiplied by the normal's zero x and y components, so they leave
    // no rounding error in the distance.
    QTest::newRow("normal 6: far in plane") << 1 << QPoint3D(1e9, -1e9, 0) << 0.0 << true;
}

void TestQPlane3D::distanceAndInPlane()
{
    QFETCH(int, plane);
    QFETCH(QPoint3D, point);
    QFETCH(double, distance);
    QFETCH(bool, inPlane);

    const QPlane3D &p = plane == 0 ? Z5 : Z0_NORMAL6;
    // QCOMPARE on two doubles allows a small relative difference. Comparing their bits makes the
    // check exact and also tells 0.0 from -0.0.
    QCOMPARE(bits(p.distanceTo(point)), bits(distance));
    QCOMPARE(p.inPlane(point), inPlane);
}

void TestQPlane3D::intersection_data()
{
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<QPoint3D>("direction");
    QTest::addColumn<QPoint3D>("expected");

    QTest::newRow("up from below") << QPoint3D(1, 2, 0) << QPoint3D(0, 0, 1) << QPoint3D(1, 2, 5);
    QTest::newRow("down from above") << QPoint3D(1, 2, 10) << QPoint3D(0, 0, -1) << QPoint3D(1, 2, 5);
    // The length of the direction cancels out: the point is 5 above the plane and each step
    // changes z by 2, so the step factor is -2.5 and z becomes 10 - 5 = 5.
    QTest::newRow("long direction") << QPoint3D(1, 2, 10) << QPoint3D(0, 0, 2) << QPoint3D(1, 2, 5);
    // The line extends both ways, so a direction pointing away from the plane still meets it. The
    // factor is -5 here, giving (1 - 5, 2 - 5, 10 - 5).
    QTest::newRow("oblique") << QPoint3D(1, 2, 10) << QPoint3D(1, 1, 1) << QPoint3D(-4, -3, 5);
    QTest::newRow("point already in plane") << QPoint3D(3, 3, 5) << QPoint3D(1, 1, 1) << QPoint3D(3, 3, 5);
    // A parallel line within the plane has no single meeting point, and the given point itself is
    // the answer.
    QTest::newRow("parallel line in plane") << QPoint3D(1, 2, 5) << QPoint3D(1, 0, 0) << QPoint3D(1, 2, 5);
    // No meeting point is reported as the origin, which could also be a real result for a plane
    // through the origin. Callers who need the difference have to ask isParallel() and inPlane().
    QTest::newRow("parallel line off plane") << QPoint3D(1, 2, 6) << QPoint3D(1, 0, 0) << QPoint3D(0, 0, 0);
    QTest::newRow("zero direction off plane") << QPoint3D(1, 2, 6) << QPoint3D() << QPoint3D(0, 0, 0);
    QTest::newRow("meets at the origin") << QPoint3D(0, 0, 5) << QPoint3D(0, 0, 1) << QPoint3D(0, 0, 5);
}

void TestQPlane3D::intersection()
{
    QFETCH(QPoint3D, point);
    QFETCH(QPoint3D, direction);
    QFETCH(QPoint3D, expected);
    QCOMPARE(Z5.intersection(point, direction), expected);
}

void TestQPlane3D::parallel_data()
{
    QTest::addColumn<QPoint3D>("direction");
    QTest::addColumn<bool>("parallel");

    QTest::newRow("(1,0,0)") << QPoint3D(1, 0, 0) << true;
    QTest::newRow("(5,-7,0)") << QPoint3D(5, -7, 0) << true;
    QTest::newRow("(0,0,1)") << QPoint3D(0, 0, 1) << false;
    // The dot product with the normal is -1. Its magnitude has to be compared, or a negative value
    // would pass as below the tolerance.
    QTest::newRow("(1,1,-1)") << QPoint3D(1, 1, -1) << false;
    QTest::newRow("zero direction") << QPoint3D() << true;
    QTest::newRow("z 1e-12 (inclusive)") << QPoint3D(1, 0, 1e-12) << true;
    QTest::newRow("z 2e-12") << QPoint3D(1, 0, 2e-12) << false;
}

void TestQPlane3D::parallel()
{
    QFETCH(QPoint3D, direction);
    QFETCH(bool, parallel);
    QCOMPARE(Z5.isParallel(direction), parallel);
    // intersects() is the exact opposite of isParallel(), so a zero direction, which counts as
    // parallel, does not intersect.
    QCOMPARE(Z5.intersects(direction), !parallel);
}

void TestQPlane3D::degeneratePlane()
{
    // Parallel spanning directions: the zero normal makes every zero test succeed.
    const QPlane3D flat(QPoint3D(1, 2, 3), QPoint3D(1, 1, 1), QPoint3D(-2, -2, -2));
    QVERIFY(identical(flat.normal(), QPoint3D(0, 0, 0)));
    QCOMPARE(flat.planeC(), 0.0);
    for (const QPoint3D &p : {QPoint3D(), QPoint3D(100, -3, 7), QPoint3D(1e9, 1e9, -1e9)}) {
        QVERIFY(flat.inPlane(p));
        QCOMPARE(flat.distanceTo(p), 0.0);
        QVERIFY(flat.isParallel(p));
        QVERIFY(!flat.intersects(p));
        // With a zero normal the direction counts as parallel and the point as lying in the plane,
        // so the point comes back unchanged.
        QCOMPARE(flat.intersection(p, QPoint3D(0, 0, 1)), p);
    }
    // One zero spanning vector is enough to make the cross product, and with it the normal, zero.
    const QPlane3D zeroSpan(QPoint3D(1, 2, 3), QPoint3D(), QPoint3D(0, 1, 0));
    QVERIFY(zeroSpan.normal().isNull());
    QVERIFY(zeroSpan.inPlane(QPoint3D(5, 5, 5)));
}

void TestQPlane3D::notANumber()
{
    QVERIFY(!Z5.inPlane(QPoint3D(0, 0, NaN)));
    // Comparisons with NaN are false, so the direction is not within the tolerance and not
    // parallel. As the opposite answer, intersects() then says true, and intersection() goes on to
    // compute a NaN result.
    QVERIFY(!Z5.isParallel(QPoint3D(NaN, 0, 0)));
    QVERIFY(Z5.intersects(QPoint3D(NaN, 0, 0)));
    // The normal's x component is 0, but 0 * NaN is NaN, so a NaN in any coordinate reaches the
    // distance.
    QVERIFY(std::isnan(Z5.distanceTo(QPoint3D(NaN, 0, 0))));
    QVERIFY(std::isnan(Z5.intersection(QPoint3D(0, 0, 0), QPoint3D(0, 0, NaN)).z()));
    // Even a degenerate plane does not take NaN in.
    const QPlane3D flat {QPoint3D(), QPoint3D(), QPoint3D()};
    QVERIFY(!flat.inPlane(QPoint3D(NaN, 0, 0)));
    QVERIFY(!QPolygon3D(TRIANGLE).containsPoint(QPoint3D(1, NaN, 0)));
}

void TestQPlane3D::polygonFields()
{
    // The first three vertices lie in z = 1 and the fourth deliberately does not, to show which
    // vertices define the plane.
    const Vertices vertices = {QPoint3D(1, 1, 1), QPoint3D(3, 1, 1), QPoint3D(1, 4, 1), QPoint3D(9, 9, 9)};
    const QPolygon3D polygon(vertices);
    QVERIFY(identical(polygon.pos(), QPoint3D(1, 1, 1)));
    // Both spanning vectors start at the first vertex: (3, 1, 1) - (1, 1, 1) = (2, 0, 0), and the
    // third vertex gives (0, 3, 0) in the same way.
    QVERIFY(identical(polygon.vec1(), QPoint3D(2, 0, 0)));
    QVERIFY(identical(polygon.vec2(), QPoint3D(0, 3, 0)));
    QVERIFY(identical(polygon.normal(), QPoint3D(0, 0, 6)));
    QCOMPARE(polygon.planeC(), 6.0);
    QCOMPARE(polygon.vertices(), vertices);
    // The polygon holds the caller's list by implicit sharing, so building one does not copy the
    // vertices.
    QVERIFY(polygon.vertices().isSharedWith(vertices));

    // A polygon is a plane: the plane operations see the plane of the first three vertices.
    const QPlane3D &plane = polygon;
    QCOMPARE(plane.distanceTo(QPoint3D(0, 0, 2)), 6.0);
    QVERIFY(!plane.inPlane(vertices[3])); // later vertices are not checked
}

void TestQPlane3D::polygonFromVertexListImplicitly()
{
    // Callers may pass a vertex list where a polygon is expected.
    static_assert(std::is_convertible_v<const QVector<QPoint3D> &, QPolygon3D>);
    const auto insideOf = [](const QPolygon3D &polygon, const QPoint3D &point) { return polygon.containsPoint(point); };
    const QVector<QPoint3D> vertices = TRIANGLE;
    QVERIFY(insideOf(vertices, QPoint3D(1, 1, 0)));
    QVERIFY(!insideOf(vertices, QPoint3D(3, 3, 0)));

    // Copy-initialisation does not consider explicit constructors, so this line stops compiling if
    // the conversion becomes explicit.
    const QPolygon3D converted = vertices;
    QVERIFY(converted.vertices().isSharedWith(vertices));
}

void TestQPlane3D::contains()
{
    const QPolygon3D triangle(TRIANGLE);
    // contains() asks whether the point is one of the vertices. Points of the area, such as (1, 1,
    // 0), are the business of containsPoint().
    QVERIFY(!triangle.contains(QPoint3D(1, 1, 0)));
    QVERIFY(triangle.contains(QPoint3D(4, 0, 0)));
    QVERIFY(triangle.contains(QPoint3D(-0.0, 0, -0.0)));
    // The neighbouring double of 4.0 is already a different point, so the vertex comparison has no
    // tolerance.
    QVERIFY(!triangle.contains(QPoint3D(std::nextafter(4.0, 5.0), 0, 0)));
}

void TestQPlane3D::containsPoint_data()
{
    QTest::addColumn<Vertices>("vertices");
    QTest::addColumn<QPoint3D>("point");
    QTest::addColumn<bool>("inside");

    QTest::newRow("triangle: inside") << TRIANGLE << QPoint3D(1, 1, 0) << true;
    QTest::newRow("triangle: vertex") << TRIANGLE << QPoint3D(4, 0, 0) << true;
    // On the edge the two ends are seen half a turn apart, and the other two angles, about 2.034
    // and 1.107, add up to the other half.
    QTest::newRow("triangle: axis-parallel edge") << TRIANGLE << QPoint3D(2, 0, 0) << true;
    QTest::newRow("triangle: other axis edge") << TRIANGLE << QPoint3D(0, 3, 0) << true;
    QTest::newRow("triangle: outside") << TRIANGLE << QPoint3D(3, 3, 0) << false;
    QTest::newRow("triangle: off the plane") << TRIANGLE << QPoint3D(1, 1, 1) << false;
    // The point lies on the edge, but sqrt(8) * sqrt(8) rounds to slightly more than 8. The cosine
    // stops just short of -1 and the angle about 2e-8 short of pi, far beyond the 1e-12 allowed.
    QTest::newRow("triangle: sloping edge rounds short") << TRIANGLE << QPoint3D(2, 2, 0) << false;
    QTest::newRow("z=5 triangle: inside") << TRIANGLE_Z5 << QPoint3D(0.25, 0.25, 5) << true;
    QTest::newRow("z=5 triangle: vertex") << TRIANGLE_Z5 << QPoint3D(1, 0, 5) << true;
    QTest::newRow("z=5 triangle: outside") << TRIANGLE_Z5 << QPoint3D(2, 2, 5) << false;
    QTest::newRow("z=5 triangle: below") << TRIANGLE_Z5 << QPoint3D(0.25, 0.25, 0) << false;
    QTest::newRow("L: inside corner") << L_SHAPE << QPoint3D(0.5, 0.5, 0) << true;
    // Seen from here, the edge from (1, 1, 0) to (1, 2, 0) runs backwards by about 26.6 degrees.
    // Counted as positive, it brings the sum to about 413 degrees instead of 360.
    QTest::newRow("L: inside arm, more than a turn") << L_SHAPE << QPoint3D(1.5, 0.5, 0) << false;
    // In the notch the unsigned angles happen to add up to 360 degrees: twice 63.4, twice 26.6 and
    // twice 90. The answer matches the geometry dependably for convex outlines only.
    QTest::newRow("L: outside notch, exactly a turn") << L_SHAPE << QPoint3D(1.5, 1.5, 0) << true;
    QTest::newRow("L: far outside") << L_SHAPE << QPoint3D(5, 5, 0) << false;
    // Collinear first three vertices: zero normal, so only the vertex test and the angles count.
    const Vertices collinearStart
        = {QPoint3D(0, 0, 0), QPoint3D(1, 0, 0), QPoint3D(2, 0, 0), QPoint3D(2, 2, 0), QPoint3D(0, 2, 0)};
    QTest::newRow("collinear start: inside") << collinearStart << QPoint3D(1, 1, 0) << true;
    QTest::newRow("collinear start: vertex") << collinearStart << QPoint3D(2, 2, 0) << true;
    QTest::newRow("collinear start: outside") << collinearStart << QPoint3D(3, 1, 0) << false;
    // Above the square the angles shrink to about 282 degrees in total, so the sum rejects the
    // point where the zero normal cannot.
    QTest::newRow("collinear start: above, not rejected by the plane") << collinearStart << QPoint3D(1, 1, 1) << false;
}

void TestQPlane3D::containsPoint()
{
    QFETCH(Vertices, vertices);
    QFETCH(QPoint3D, point);
    QFETCH(bool, inside);
    QCOMPARE(QPolygon3D(vertices).containsPoint(point), inside);
}

void TestQPlane3D::shortVertexLists_data()
{
    QTest::addColumn<Vertices>("vertices");
    QTest::addColumn<QPoint3D>("pos");
    QTest::addColumn<QPoint3D>("vec1");
    QTest::addColumn<QList<QPoint3D>>("inside");
    QTest::addColumn<QList<QPoint3D>>("outside");

    const QPoint3D u(1, 2, 3);
    const QPoint3D v(5, 2, 3);
    // An empty polygon has its pos at the origin but does not contain it, since there is neither a
    // vertex to match nor an angle to add.
    QTest::newRow("empty") << Vertices() << QPoint3D() << QPoint3D() << Vertices()
                           << Vertices {QPoint3D(), QPoint3D(1, 2, 3)};
    QTest::newRow("one vertex") << Vertices {u} << u << QPoint3D() << Vertices {u}
                                << Vertices {QPoint3D(), QPoint3D(1, 2, 4)};
    // Both edges run along the segment: its inner points see two half turns.
    QTest::newRow("two vertices") << Vertices {u, v} << u << QPoint3D(4, 0, 0)
                                  << Vertices {u, v, QPoint3D(3, 2, 3), QPoint3D(2, 2, 3)}
                                  << Vertices {QPoint3D(), QPoint3D(6, 2, 3), QPoint3D(3, 3, 3)};
}

void TestQPlane3D::shortVertexLists()
{
    QFETCH(Vertices, vertices);
    QFETCH(QPoint3D, pos);
    QFETCH(QPoint3D, vec1);
    QFETCH(QList<QPoint3D>, inside);
    QFETCH(QList<QPoint3D>, outside);

    // Exactly sized lists, so that a read past the end shows under AddressSanitizer.
    Vertices exact;
    exact.reserve(vertices.size());
    exact.append(vertices);
    // Dropping spare capacity puts the end of the allocation right behind the last vertex.
    exact.squeeze();
    const QPolygon3D polygon(exact);

    QVERIFY(identical(polygon.pos(), pos));
    QVERIFY(identical(polygon.vec1(), vec1));
    QVERIFY(polygon.vec2().isNull());
    QVERIFY(polygon.normal().isNull());
    QCOMPARE(polygon.planeC(), 0.0);
    QCOMPARE(polygon.vertices(), vertices);
    for (const QPoint3D &p : inside)
        QVERIFY2(polygon.containsPoint(p), QTest::toString(p));
    for (const QPoint3D &p : outside)
        QVERIFY2(!polygon.containsPoint(p), QTest::toString(p));
    QVERIFY(polygon.inPlane(QPoint3D(-7, 8, 9))); // zero normal
    QVERIFY(polygon.isParallel(QPoint3D(0, 0, 1)));
}

void TestQPlane3D::containsPointMatchesStepByStep()
{
    // Regular and irregular polygons in tilted planes, probed at random points of their plane,
    // at their vertices and at edge midpoints (where rounding decides).
    QRandomGenerator random(20240501);
    ReferenceComparison small;
    // The first 200 rounds use 3 to 12 vertices and the other 60 use 13 to 132.
    for (int round = 0; round < 260; ++round) {
        // Mostly small polygons, odd and even counts; then counts around the loop's steps and
        // beyond, where a last odd edge and the closing edge are taken apart from the others.
        const int n = round < 200 ? 3 + int(random.bounded(10)) : 13 + int(random.bounded(120));
        const QPoint3D origin(random.bounded(20.0) - 10, random.bounded(20.0) - 10, random.bounded(20.0) - 10);
        const QPoint3D e1 = QPoint3D(1, random.bounded(1.0), 0).normalized();
        // Crossing twice leaves the part of (0.3, 0.5, 1) that is perpendicular to e1. As e1 has
        // no z component, the two are not parallel and the inner product cannot vanish.
        const QPoint3D e2 = QPoint3D::normal(QPoint3D::crossProduct(e1, QPoint3D(0.3, 0.5, 1)), e1);
        const bool regular = round % 2 == 0;
        Vertices vertices;
        for (int i = 0; i < n; ++i) {
            const double angle = 2 * M_PI * i / n;
            // Irregular outlines take a radius from 1 up to 4 at each step while the angle keeps
            // growing, so they may be concave but still run once around the origin.
            const double radius = regular ? 3.0 : 1.0 + random.bounded(3.0);
            vertices.append(origin + (radius * std::cos(angle)) * e1 + (radius * std::sin(angle)) * e2);
        }
        Vertices probes = vertices;
        for (int i = 0; i < n; ++i)
            probes.append(0.5 * (vertices[i] + vertices[(i + 1) % n]));
        // Offsets from -4 to 4 along both axes reach beyond the regular polygons' radius of 3,
        // which yields points on both sides of the outline.
        for (int i = 0; i < 20; ++i)
            probes.append(origin + (random.bounded(8.0) - 4) * e1 + (random.bounded(8.0) - 4) * e2);
        small.compare(vertices, probes);
        if (QTest::currentTestFailed())
            return;
    }
    // Both answers occur often enough for the comparison to mean something.
    QVERIFY(small.inside > small.checked / 10);
    QVERIFY(small.inside < small.checked * 9 / 10);

    // With hundreds of vertices the rounding of the sum decides for points well inside: the
    // answer changes with the last bit of any angle or of the order of the additions.
    ReferenceComparison large;
    // Forty rounds of ten probes check 400 points, so the limits at the end require between 41 and
    // 359 of them to be "inside".
    for (int round = 0; round < 40; ++round) {
        const int n = 500 + int(random.bounded(700));
        const QPoint3D centre(random.bounded(200.0) - 100, random.bounded(200.0) - 100, random.bounded(200.0) - 100);
        const double radius = 1.0 + random.bounded(20.0);
        Vertices vertices;
        for (int i = 0; i < n; ++i) {
            const double angle = 2 * M_PI * i / n;
            // Vertices and probes share the centre's z, which leaves the decision to the angle sum
            // and not to the plane test.
            vertices.append(centre + QPoint3D(radius * std::cos(angle), radius * std::sin(angle), 0));
        }
        Vertices probes;
        for (int i = 0; i < 10; ++i) {
            // With 500 or more vertices the outline stays very close to the circle, so probes
            // within 0.9 of the radius are geometrically inside. A false answer among them comes
            // from rounding alone.
            const double r = radius * random.bounded(0.9);
            const double a = random.bounded(2 * M_PI);
            probes.append(centre + QPoint3D(r * std::cos(a), r * std::sin(a), 0));
        }
        large.compare(vertices, probes);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY(large.inside > large.checked / 10);
    QVERIFY(large.inside < large.checked * 9 / 10);
}

QTEST_GUILESS_MAIN(TestQPlane3D)
#include "tst_qplane3d.moc"
