// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/qplane3d.h>

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RylUtils {

namespace {

// 2π as the double nearest to it.
constexpr double FULL_TURN = 6.283185307179586;

// The vertex at position j of the closed vertex ring: j - count from count on (j < 2 * count).
inline const QPoint3D &ringVertex(const QPoint3D *vertex, qsizetype count, qsizetype j) noexcept
{
    return vertex[j < count ? j : j - count];
}

#if defined(__SSE2__)
// The vectors from a point (px, py, pz) to two vertices, coordinate by coordinate (lane 0 for
// the first vertex, lane 1 for the second), and their lengths.
struct VectorPair
{
    __m128d x;
    __m128d y;
    __m128d z;
    __m128d length;
    bool vertexIsPoint; // one of the two vertices equals the point exactly
};

inline VectorPair vectorPair(const QPoint3D &a, const QPoint3D &b, __m128d px, __m128d py, __m128d pz) noexcept
{
    const __m128d ax = _mm_set_pd(b.x(), a.x());
    const __m128d ay = _mm_set_pd(b.y(), a.y());
    const __m128d az = _mm_set_pd(b.z(), a.z());
    VectorPair v;
    // As QPoint3D's operator==: 0.0 equals -0.0, NaN equals nothing.
    v.vertexIsPoint
        = _mm_movemask_pd(_mm_and_pd(_mm_and_pd(_mm_cmpeq_pd(ax, px), _mm_cmpeq_pd(ay, py)), _mm_cmpeq_pd(az, pz)))
        != 0;
    v.x = _mm_sub_pd(ax, px);
    v.y = _mm_sub_pd(ay, py);
    v.z = _mm_sub_pd(az, pz);
    // As QPoint3D::length(); SSE2's square root is std::sqrt's correctly rounded operation.
    v.length = _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(v.x, v.x), _mm_mul_pd(v.y, v.y)), _mm_mul_pd(v.z, v.z)));
    return v;
}

// Lane 1 of a and lane 0 of b.
inline VectorPair shifted(const VectorPair &a, const VectorPair &b) noexcept
{
    return {_mm_shuffle_pd(a.x, b.x, 1), _mm_shuffle_pd(a.y, b.y, 1), _mm_shuffle_pd(a.z, b.z, 1),
        _mm_shuffle_pd(a.length, b.length, 1), a.vertexIsPoint || b.vertexIsPoint};
}

// dot(first, second) / (|first| * |second|) lane by lane, the dot product summed as
// QPoint3D::dotProduct() sums it.
inline __m128d cosines(const VectorPair &first, const VectorPair &second) noexcept
{
    const __m128d dot = _mm_add_pd(
        _mm_add_pd(_mm_mul_pd(first.x, second.x), _mm_mul_pd(first.y, second.y)), _mm_mul_pd(first.z, second.z));
    return _mm_div_pd(dot, _mm_mul_pd(first.length, second.length));
}

inline double lane0(__m128d value) noexcept
{
    return _mm_cvtsd_f64(value);
}

inline double lane1(__m128d value) noexcept
{
    return _mm_cvtsd_f64(_mm_unpackhi_pd(value, value));
}
#endif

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

    // A vertex is inside. Otherwise the sum of the angles that edge i -> i+1 (the last one closing
    // back to vertex 0) subtends at the point decides: acos(dot(first, second) / (|first| *
    // |second|)) of the vectors from the point to the edge's two ends, computed as
    // QPoint3D::dotProduct() and length() do, and added in edge order.
    const qsizetype count = m_vertices.size();
    const QPoint3D *const vertex = m_vertices.constData();
    double angleSum = 0.0;
#if defined(__SSE2__)
    if (count >= 2) {
        // Two edges at a time, with the cosines of the next two computed before the acos of the
        // last two: the square roots and divisions do not depend on acos, so they run while it
        // does instead of in front of it. The vertex test is made in the same pass over the
        // vertices, on each pair before its vectors are used; the values are those of one edge at
        // a time, and a vertex gives true as contains() would.
        const __m128d px = _mm_set1_pd(point.x());
        const __m128d py = _mm_set1_pd(point.y());
        const __m128d pz = _mm_set1_pd(point.z());
        VectorPair current = vectorPair(vertex[0], vertex[1], px, py, pz); // vertices i, i + 1
        if (current.vertexIsPoint)
            return true;
        qsizetype i = 0;
        double pending[2] = {0.0, 0.0}; // the cosines of edges i - 2 and i - 1
        for (; i + 2 <= count; i += 2) {
            const VectorPair next
                = vectorPair(ringVertex(vertex, count, i + 2), ringVertex(vertex, count, i + 3), px, py, pz);
            if (next.vertexIsPoint)
                return true;
            const __m128d cosTheta = cosines(current, shifted(current, next)); // edges i, i + 1
            current = next;
            if (i > 0) {
                angleSum = angleSum + std::acos(pending[0]);
                angleSum = angleSum + std::acos(pending[1]);
            }
            pending[0] = lane0(cosTheta);
            pending[1] = lane1(cosTheta);
        }
        if (i > 0) {
            angleSum = angleSum + std::acos(pending[0]);
            angleSum = angleSum + std::acos(pending[1]);
        }
        if (i < count) {
            // The closing edge of an odd count: from lane 0 of current (the last vertex) to
            // lane 1 (vertex 0).
            angleSum = angleSum + std::acos(lane0(cosines(current, shifted(current, current))));
        }
        return qFuzzyIsNull(FULL_TURN - angleSum);
    }
#endif
    if (contains(point))
        return true;
    for (qsizetype i = 0; i < count; ++i) {
        const QPoint3D first = vertex[i] - point;
        const QPoint3D second = ringVertex(vertex, count, i + 1) - point;
        angleSum = angleSum + std::acos(QPoint3D::dotProduct(first, second) / (first.length() * second.length()));
    }
    if (count == 0)
        return false;
    return qFuzzyIsNull(FULL_TURN - angleSum);
}

} // namespace RylUtils
