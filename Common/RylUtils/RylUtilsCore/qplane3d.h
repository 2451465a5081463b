// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_QPLANE3D_H
#define RYLUTILSCORE_QPLANE3D_H

#include <RylUtilsCore/qpoint3d.h>
#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QList>
#include <QtCore/QTypeInfo>

namespace RylUtils {

/**
 * An unbounded plane through a point, spanned by two directions.
 *
 * The normal is crossProduct(vec1, vec2) and is not normalised: its length is the area of the
 * parallelogram the two directions span. Every "is zero" test below is qFuzzyIsNull (absolute
 * value at most 1e-12; NaN is never zero) applied to a product with this unnormalised normal,
 * so the tolerance on a geometric distance is 1e-12 divided by the normal's length.
 *
 * If the directions are parallel or one is zero, the normal is (0, 0, 0): every point is then in
 * the plane, every direction is parallel to it and distanceTo() is 0 everywhere.
 *
 * Immutable after construction; all operations are const and may run concurrently.
 */
class RYLUTILSCORE_EXPORT QPlane3D
{
public:
    /** The plane through @p pos spanned by @p vec1 and @p vec2; nothing is checked. */
    QPlane3D(const QPoint3D &pos, const QPoint3D &vec1, const QPoint3D &vec2) noexcept;

    /**
     * Where the line through @p point with direction @p direction meets the plane. If the line is
     * parallel to the plane (see isParallel()), the result is @p point when it lies in the plane
     * and (0, 0, 0) when it does not; (0, 0, 0) is also a genuine answer for a line meeting the
     * plane at the origin, so ask intersects() and inPlane() first if that matters.
     */
    [[nodiscard]] QPoint3D intersection(const QPoint3D &point, const QPoint3D &direction) const noexcept;
    /** !isParallel(@p direction): a line in the plane does not count as intersecting. */
    [[nodiscard]] bool intersects(const QPoint3D &direction) const noexcept;
    /** Whether dotProduct(normal(), @p direction) is zero; true for the zero direction. */
    [[nodiscard]] bool isParallel(const QPoint3D &direction) const noexcept;
    /** True when @p point equals pos() exactly or dotProduct(normal(), point - pos()) is zero. */
    [[nodiscard]] bool inPlane(const QPoint3D &point) const noexcept;
    /**
     * dotProduct(@p point - pos(), normal()): the signed distance multiplied (not divided) by the
     * normal's length; positive on the side the normal points to.
     */
    [[nodiscard]] double distanceTo(const QPoint3D &point) const noexcept;

    [[nodiscard]] const QPoint3D &pos() const noexcept { return m_pos; }
    [[nodiscard]] const QPoint3D &vec1() const noexcept { return m_vec1; }
    [[nodiscard]] const QPoint3D &vec2() const noexcept { return m_vec2; }
    /** crossProduct(vec1(), vec2()), not normalised. */
    [[nodiscard]] const QPoint3D &normal() const noexcept { return m_normal; }
    /** The constant c of normal() · X = c: dotProduct(pos(), normal()). */
    [[nodiscard]] double planeC() const noexcept { return m_planeC; }

protected:
    QPoint3D m_pos;
    QPoint3D m_vec1;
    QPoint3D m_vec2;
    QPoint3D m_normal;
    double m_planeC;
};

/**
 * A planar polygon: the plane through its first three vertices U, V, W (pos U, spanned by
 * V - U and W - U) and the ordered vertex list. The edges join each vertex to the next and the
 * last back to the first; do not repeat the first vertex at the end. Later vertices are not
 * checked against the plane.
 *
 * A list of fewer than three vertices gives a degenerate polygon whose normal is (0, 0, 0):
 * pos is the first vertex (the origin for an empty list), vec1 is V - U for two vertices and
 * (0, 0, 0) otherwise, vec2 is (0, 0, 0). Nothing outside the list is read. containsPoint() is
 * then false for an empty list, true only for the vertex of a one-vertex list, and for two
 * vertices true for the two ends and for inner points of the segment whose angles come out as
 * exactly a half turn each.
 */
class RYLUTILSCORE_EXPORT QPolygon3D : public QPlane3D
{
public:
    /**
     * A polygon with these vertices in order; the list is shared, not deep-copied. Not explicit:
     * a vertex list converts to a polygon where one is expected.
     */
    QPolygon3D(const QList<QPoint3D> &vertices);

    /** The vertices, in order. */
    [[nodiscard]] const QList<QPoint3D> &vertices() const noexcept { return m_vertices; }

    /** True when @p point is one of the vertices, by exact equality. */
    [[nodiscard]] bool contains(const QPoint3D &point) const noexcept { return m_vertices.contains(point); }

    /**
     * True when @p point is in the plane (inPlane()) and inside the polygon or on its boundary.
     * A vertex counts as inside. Otherwise the unsigned angles that the edges subtend at the point
     * are summed with acos, and the point is inside when 2π minus the sum is zero
     * (qFuzzyIsNull). The cosines are not clamped: rounding beyond ±1 gives NaN and false.
     *
     * Reliable for convex polygons only. Rounding can reject points on a sloping edge (for the
     * triangle (0,0,0), (4,0,0), (0,4,0) the point (2,2,0) is outside), and for a non-convex
     * polygon inside points can be rejected and outside points accepted.
     */
    [[nodiscard]] bool containsPoint(const QPoint3D &point) const noexcept;

private:
    QList<QPoint3D> m_vertices;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::QPlane3D, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(RylUtils::QPolygon3D, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_QPLANE3D_H
