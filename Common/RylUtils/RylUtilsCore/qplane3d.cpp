// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/qplane3d.h>

#include <cmath>

namespace RylUtils {

namespace {

// 2π as the double nearest to it.
constexpr double FULL_TURN = 6.283185307179586;

// The plane part of a polygon: through U spanned by V - U and W - U. Missing vertices of a
// short list leave the spanning directions at zero, so the normal is (0, 0, 0).
QPlane3D polygonPlane(const QList<QPoint3D> &vertices) noexcept
{
    const qsizetype count = vertices.size();
    const QPoint3D u = count > 0 ? vertices.at(0) : QPoint3D();
    const QPoint3D vec1 = count > 1 ? vertices.at(1) - u : QPoint3D();
    const QPoint3D vec2 = count > 2 ? vertices.at(2) - u : QPoint3D();
    return QPlane3D(u, vec1, vec2);
}

} // namespace

QPlane3D::QPlane3D(const QPoint3D &pos, const QPoint3D &vec1, const QPoint3D &vec2) noexcept
    : m_pos(pos)
    , m_vec1(vec1)
    , m_vec2(vec2)
    , m_normal(QPoint3D::crossProduct(m_vec1, m_vec2))
    , m_planeC(QPoint3D::dotProduct(m_pos, m_normal))
{
}

QPoint3D QPlane3D::intersection(const QPoint3D &point, const QPoint3D &direction) const noexcept
{
    const double d = QPoint3D::dotProduct(direction, m_normal);
    if (qFuzzyIsNull(d))
        return inPlane(point) ? point : QPoint3D();
    const double t = -distanceTo(point) / d;
    return point + t * direction;
}

bool QPlane3D::intersects(const QPoint3D &direction) const noexcept
{
    return !isParallel(direction);
}

bool QPlane3D::isParallel(const QPoint3D &direction) const noexcept
{
    return qFuzzyIsNull(QPoint3D::dotProduct(m_normal, direction));
}

bool QPlane3D::inPlane(const QPoint3D &point) const noexcept
{
    if (point == m_pos)
        return true;
    return qFuzzyIsNull(QPoint3D::dotProduct(m_normal, point - m_pos));
}

double QPlane3D::distanceTo(const QPoint3D &point) const noexcept
{
    return QPoint3D::dotProduct(point - m_pos, m_normal);
}

QPolygon3D::QPolygon3D(const QList<QPoint3D> &vertices)
    : QPlane3D(polygonPlane(vertices))
    , m_vertices(vertices)
{
}

bool QPolygon3D::containsPoint(const QPoint3D &point) const noexcept
{
    if (!inPlane(point))
        return false;
    if (contains(point))
        return true;

    // Sum of the angles that edge i -> i+1 (the last one closing back to vertex 0) subtends at
    // the point. The vector to vertex i+1 and its length serve as the next edge's first vector,
    // so each vertex costs one subtraction, one sqrt and one acos; the values are the same as if
    // both vectors were recomputed for every edge.
    const qsizetype count = m_vertices.size();
    if (count == 0)
        return false;
    const QPoint3D *vertex = m_vertices.constData();
    const QPoint3D start = vertex[0] - point;
    const double startLength = start.length();
    QPoint3D first = start;
    double firstLength = startLength;
    double angleSum = 0.0;
    for (qsizetype i = 1; i < count; ++i) {
        const QPoint3D second = vertex[i] - point;
        const double secondLength = second.length();
        const double cosTheta = QPoint3D::dotProduct(first, second) / (firstLength * secondLength);
        angleSum = angleSum + std::acos(cosTheta);
        first = second;
        firstLength = secondLength;
    }
    const double cosTheta = QPoint3D::dotProduct(first, start) / (firstLength * startLength);
    angleSum = angleSum + std::acos(cosTheta);
    return qFuzzyIsNull(FULL_TURN - angleSum);
}

} // namespace RylUtils
