// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// QPolygon3D::containsPoint on arbitrary doubles and vertex counts (0 to 79 vertices).
//
// Input: a count byte, a mode byte, then the coordinates of the test point and of the vertices.
// Mode 0 reads raw doubles (NaN, infinities and subnormals included); mode 1 reads small
// multiples of 1/4, which puts many points in the plane, on edges and on vertices; mode 2 does
// the same for the vertices and makes the point a weighted mean of them, mostly inside.
//
// Oracles: the polygon's plane, inPlane(), contains() and containsPoint() agree exactly with a
// straightforward evaluation of their definitions (the plane through U spanned by V - U and
// W - U, the vertex test, then the sum of acos(dot / (|a| |b|)) over the edges, recomputing
// both vectors of every edge), with the degenerate polygon the header documents for fewer than
// three vertices.

#include "fuzz_check.h"

#include <RylUtilsCore/qplane3d.h>

#include <QtCore/QList>
#include <QtCore/QtGlobal>

#include <cmath>
#include <cstring>

using RylUtils::QPoint3D;
using RylUtils::QPolygon3D;

namespace {

struct Vec
{
    double x = 0, y = 0, z = 0;
};

Vec sub(const Vec &a, const Vec &b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

double dot(const Vec &a, const Vec &b)
{
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

Vec cross(const Vec &a, const Vec &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool equal(const Vec &a, const Vec &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The same double, or both NaN.
bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same(const QPoint3D &p, const Vec &v)
{
    return same(p.x(), v.x) && same(p.y(), v.y) && same(p.z(), v.z);
}

bool isZero(double value)
{
    return std::fabs(value) <= 1e-12;
}

bool referenceContainsPoint(const QList<Vec> &vertices, const Vec &point, const Vec &pos, const Vec &normal)
{
    const bool inPlane = equal(point, pos) || isZero(dot(normal, sub(point, pos)));
    if (!inPlane)
        return false;
    for (const Vec &vertex : vertices)
        if (equal(vertex, point))
            return true;
    const qsizetype n = vertices.size();
    if (n == 0)
        return false;
    double angleSum = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        const Vec first = sub(vertices[i], point);
        const Vec second = sub(vertices[(i + 1) % n], point);
        const double cosTheta = dot(first, second) / (std::sqrt(dot(first, first)) * std::sqrt(dot(second, second)));
        angleSum = angleSum + std::acos(cosTheta);
    }
    return isZero(6.283185307179586 - angleSum);
}

class Reader
{
public:
    Reader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    size_t left() const { return m_size - m_pos; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    double raw()
    {
        double value = 0;
        if (left() >= sizeof value) {
            std::memcpy(&value, m_data + m_pos, sizeof value);
            m_pos += sizeof value;
        }
        return value;
    }
    double quarter() { return static_cast<int8_t>(byte()) / 4.0; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const int count = in.byte() % 80;
    const int mode = in.byte() % 3;
    const auto coordinate = [&] { return mode == 0 ? in.raw() : in.quarter(); };

    Vec point {coordinate(), coordinate(), coordinate()};
    QList<Vec> vertices;
    QList<QPoint3D> points;
    for (int i = 0; i < count; ++i) {
        const Vec v {coordinate(), coordinate(), coordinate()};
        vertices.append(v);
        points.append(QPoint3D(v.x, v.y, v.z));
    }
    if (mode == 2 && count > 0) {
        // A weighted mean of the vertices, weights 0 to 3.
        Vec sum;
        double total = 0;
        for (const Vec &v : vertices) {
            const double weight = in.byte() % 4;
            sum = {sum.x + weight * v.x, sum.y + weight * v.y, sum.z + weight * v.z};
            total += weight;
        }
        if (total > 0)
            point = {sum.x / total, sum.y / total, sum.z / total};
    }

    const QPolygon3D polygon(points);
    const QPoint3D p(point.x, point.y, point.z);

    // The plane through U spanned by V - U and W - U; missing vertices count as U.
    const Vec u = count > 0 ? vertices[0] : Vec();
    const Vec vec1 = count > 1 ? sub(vertices[1], u) : Vec();
    const Vec vec2 = count > 2 ? sub(vertices[2], u) : Vec();
    const Vec normal = cross(vec1, vec2);
    FUZZ_CHECK(
        same(polygon.pos(), u) && same(polygon.vec1(), vec1) && same(polygon.vec2(), vec2), "plane of the polygon");
    FUZZ_CHECK(same(polygon.normal(), normal) && same(polygon.planeC(), dot(u, normal)), "normal and planeC");
    FUZZ_CHECK(polygon.vertices().size() == count, "vertex list");

    FUZZ_CHECK(polygon.inPlane(p) == (equal(point, u) || isZero(dot(normal, sub(point, u)))), "inPlane");
    FUZZ_CHECK(same(polygon.distanceTo(p), dot(sub(point, u), normal)), "distanceTo");
    bool isVertex = false;
    for (const Vec &v : vertices)
        isVertex = isVertex || equal(v, point);
    FUZZ_CHECK(polygon.contains(p) == isVertex, "contains");
    FUZZ_CHECK(polygon.containsPoint(p) == referenceContainsPoint(vertices, point, u, normal), "containsPoint");

    // Every vertex that lies in the plane is inside.
    for (const QPoint3D &vertex : points)
        FUZZ_CHECK(polygon.containsPoint(vertex) == polygon.inPlane(vertex), "a vertex in the plane is inside");
    return 0;
}
