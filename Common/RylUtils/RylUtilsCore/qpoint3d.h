// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_QPOINT3D_H
#define RYLUTILSCORE_QPOINT3D_H

#include <QtCore/QPointF>
#include <QtCore/QTypeInfo>
#include <QtCore/QtMath>

#include <cmath>

namespace RylUtils {

/**
 * A point or vector in three-dimensional space with double coordinates.
 *
 * The same type serves as a position and as a direction or normal. Any double is stored
 * unchanged: infinities and NaN are kept and propagate through the arithmetic by the ordinary
 * floating-point rules. Equality is exact, with no tolerance (0.0 equals -0.0; a point with a
 * NaN coordinate equals no point, itself included).
 *
 * Header-only and a plain value: reentrant, no shared state.
 *
 * The data-stream form is three doubles (x, y, z) in QDataStream's double format: 24 bytes with
 * the default settings (big-endian binary64), 12 bytes in single floating-point precision. The
 * stream operators are used inside the library only and are not part of its interface.
 */
class QPoint3D
{
public:
    /** Coordinate axis, for rotate() and rotated(). */
    enum Axis : int { X = 0, Y = 1, Z = 2 };

    /** The point (0, 0, 0). */
    constexpr QPoint3D() noexcept
        : xp(0.0)
        , yp(0.0)
        , zp(0.0)
    {
    }
    constexpr QPoint3D(double xpos, double ypos, double zpos) noexcept
        : xp(xpos)
        , yp(ypos)
        , zp(zpos)
    {
    }

    /** True when all three coordinates are 0.0 or -0.0 (exact test, no tolerance). */
    [[nodiscard]] constexpr bool isNull() const noexcept { return xp == 0.0 && yp == 0.0 && zp == 0.0; }

    [[nodiscard]] constexpr double x() const noexcept { return xp; }
    [[nodiscard]] constexpr double y() const noexcept { return yp; }
    [[nodiscard]] constexpr double z() const noexcept { return zp; }

    constexpr void setX(double x) noexcept { xp = x; }
    constexpr void setY(double y) noexcept { yp = y; }
    constexpr void setZ(double z) noexcept { zp = z; }

    /** References to the coordinates; writing through them changes the point. */
    [[nodiscard]] constexpr double &rx() noexcept { return xp; }
    [[nodiscard]] constexpr double &ry() noexcept { return yp; }
    [[nodiscard]] constexpr double &rz() noexcept { return zp; }

    /** (x, y); z is dropped. */
    [[nodiscard]] constexpr QPointF toPointF() const noexcept { return QPointF(xp, yp); }
    /** (point.x, point.y, 0). */
    [[nodiscard]] static constexpr QPoint3D fromQPointF(const QPointF &point) noexcept
    {
        return QPoint3D(point.x(), point.y(), 0.0);
    }

    /** (x·x + y·y) + z·z, summed in this order; bit for bit dotProduct(*this, *this). */
    [[nodiscard]] constexpr double lengthSquared() const noexcept { return (xp * xp + yp * yp) + zp * zp; }
    /** sqrt(lengthSquared()). Overflows to infinity beyond about 1.3e154 per coordinate. */
    [[nodiscard]] double length() const noexcept { return std::sqrt(lengthSquared()); }

    /**
     * The unit vector in this direction. A vector whose length is within 1e-12 of 1 is returned
     * unchanged, one whose length is at most 1e-12 (qFuzzyIsNull) gives (0, 0, 0). The length is
     * computed without overflow or underflow, so (1e200, 0, 0) gives (1, 0, 0). A vector with an
     * infinite or NaN coordinate gives NaN coordinates.
     */
    [[nodiscard]] QPoint3D normalized() const noexcept
    {
        const double len = stableLength();
        if (qFuzzyIsNull(len - 1.0))
            return *this;
        if (qFuzzyIsNull(len))
            return QPoint3D();
        return QPoint3D(xp / len, yp / len, zp / len);
    }
    /** Replaces the vector by normalized(), except that a (near) zero vector is left unchanged. */
    void normalize() noexcept
    {
        const double len = stableLength();
        if (qFuzzyIsNull(len - 1.0) || qFuzzyIsNull(len))
            return;
        xp /= len;
        yp /= len;
        zp /= len;
    }

    /**
     * Turns the point by @p angle degrees about the coordinate axis @p axis through the origin,
     * counter-clockwise when seen from the positive end of the axis (right-hand rule): 90 degrees
     * about Z takes (1, 0, 0) to (0, 1, 0), about X takes Y to Z, about Y takes Z to X. Multiples
     * of 90 degrees are exact. A NaN or infinite angle gives NaN coordinates; an axis value other
     * than X, Y or Z leaves the point unchanged.
     */
    void rotate(const double &angle, const Axis &axis) noexcept { *this = rotated(angle, axis); }
    /** A copy turned as by rotate(). */
    [[nodiscard]] QPoint3D rotated(const double &angle, const Axis &axis) const noexcept
    {
        double s = 0.0;
        double c = 1.0;
        sinCosDegrees(angle, s, c);
        if (s == 0.0 && c == 1.0)
            return *this; // keeps the signs of zero coordinates
        switch (axis) {
        case X: return QPoint3D(xp, yp * c - zp * s, yp * s + zp * c);
        case Y: return QPoint3D(zp * s + xp * c, yp, zp * c - xp * s);
        case Z: return QPoint3D(xp * c - yp * s, xp * s + yp * c, zp);
        }
        return *this;
    }

    /** (v1.x·v2.x + v1.y·v2.y) + v1.z·v2.z, summed in this order. */
    [[nodiscard]] static constexpr double dotProduct(const QPoint3D &v1, const QPoint3D &v2) noexcept
    {
        return (v1.xp * v2.xp + v1.yp * v2.yp) + v1.zp * v2.zp;
    }
    /** v1 × v2, by the right-hand rule; not normalised. */
    [[nodiscard]] static constexpr QPoint3D crossProduct(const QPoint3D &v1, const QPoint3D &v2) noexcept
    {
        return QPoint3D(v1.yp * v2.zp - v1.zp * v2.yp, v1.zp * v2.xp - v1.xp * v2.zp, v1.xp * v2.yp - v1.yp * v2.xp);
    }
    /** The unit normal crossProduct(v1, v2).normalized(); (0, 0, 0) if v1 and v2 are parallel. */
    [[nodiscard]] static QPoint3D normal(const QPoint3D &v1, const QPoint3D &v2) noexcept
    {
        return crossProduct(v1, v2).normalized();
    }
    /**
     * The unit normal of the plane through v1, v2 and v3: normal(v2 - v1, v3 - v1); (0, 0, 0) if
     * the three points are collinear.
     */
    [[nodiscard]] static QPoint3D normal(const QPoint3D &v1, const QPoint3D &v2, const QPoint3D &v3) noexcept
    {
        return crossProduct(v2 - v1, v3 - v1).normalized();
    }

    /** Euclidean distance between this point and @p point. */
    [[nodiscard]] double distanceToPoint(const QPoint3D &point) const noexcept { return (*this - point).length(); }
    /**
     * Distance from this point to the line through @p point with direction @p direction. The
     * direction need not be a unit vector; if it is (near) zero, the line degenerates to @p point
     * and the distance to it is returned.
     */
    [[nodiscard]] double distanceToLine(const QPoint3D &point, const QPoint3D &direction) const noexcept
    {
        const QPoint3D unit = direction.normalized();
        const QPoint3D foot = point + dotProduct(*this - point, unit) * unit;
        return (*this - foot).length();
    }
    /**
     * Signed distance from this point to the plane through @p plane with normal @p normal:
     * positive on the side the normal points to, 0 in the plane. The normal need not be a unit
     * vector; a (near) zero normal gives 0.
     */
    [[nodiscard]] double distanceToPlane(const QPoint3D &plane, const QPoint3D &normal) const noexcept
    {
        return dotProduct(*this - plane, normal.normalized());
    }
    /**
     * Signed distance from this point to the plane through @p plane1, @p plane2 and @p plane3,
     * positive on the side of normal(plane1, plane2, plane3); 0 if the three are collinear.
     */
    [[nodiscard]] double distanceToPlane(
        const QPoint3D &plane1, const QPoint3D &plane2, const QPoint3D &plane3) const noexcept
    {
        return dotProduct(*this - plane1, normal(plane1, plane2, plane3));
    }

    constexpr QPoint3D &operator+=(const QPoint3D &vector) noexcept
    {
        xp += vector.xp;
        yp += vector.yp;
        zp += vector.zp;
        return *this;
    }
    constexpr QPoint3D &operator-=(const QPoint3D &vector) noexcept
    {
        xp -= vector.xp;
        yp -= vector.yp;
        zp -= vector.zp;
        return *this;
    }
    constexpr QPoint3D &operator*=(double factor) noexcept
    {
        xp *= factor;
        yp *= factor;
        zp *= factor;
        return *this;
    }
    /** Divides each coordinate; a divisor of 0 gives infinities or NaN by IEEE 754 rules. */
    constexpr QPoint3D &operator/=(double divisor) noexcept
    {
        xp /= divisor;
        yp /= divisor;
        zp /= divisor;
        return *this;
    }

    [[nodiscard]] friend constexpr QPoint3D operator+(const QPoint3D &p1, const QPoint3D &p2) noexcept
    {
        return QPoint3D(p1.xp + p2.xp, p1.yp + p2.yp, p1.zp + p2.zp);
    }
    [[nodiscard]] friend constexpr QPoint3D operator-(const QPoint3D &p1, const QPoint3D &p2) noexcept
    {
        return QPoint3D(p1.xp - p2.xp, p1.yp - p2.yp, p1.zp - p2.zp);
    }
    /** Scales each coordinate; the scalar is the left operand. */
    [[nodiscard]] friend constexpr QPoint3D operator*(double factor, const QPoint3D &p1) noexcept
    {
        return QPoint3D(p1.xp * factor, p1.yp * factor, p1.zp * factor);
    }
    /** Exact comparison of x, y and z. */
    [[nodiscard]] friend constexpr bool operator==(const QPoint3D &p1, const QPoint3D &p2) noexcept
    {
        return p1.xp == p2.xp && p1.yp == p2.yp && p1.zp == p2.zp;
    }
    [[nodiscard]] friend constexpr bool operator!=(const QPoint3D &p1, const QPoint3D &p2) noexcept
    {
        return !(p1 == p2);
    }

private:
    // Length by std::hypot, which scales instead of squaring and so neither overflows nor
    // underflows; used where a unit vector must come out.
    [[nodiscard]] double stableLength() const noexcept { return std::hypot(xp, yp, zp); }

    // Sine and cosine of an angle in degrees, exact at multiples of 90 degrees.
    static void sinCosDegrees(double degrees, double &s, double &c) noexcept
    {
        double reduced = std::fmod(degrees, 360.0);
        if (reduced < 0.0)
            reduced += 360.0;
        if (reduced == 0.0 || reduced == 360.0) {
            s = 0.0;
            c = 1.0;
        } else if (reduced == 90.0) {
            s = 1.0;
            c = 0.0;
        } else if (reduced == 180.0) {
            s = 0.0;
            c = -1.0;
        } else if (reduced == 270.0) {
            s = -1.0;
            c = 0.0;
        } else {
            const double radians = qDegreesToRadians(reduced);
            s = std::sin(radians);
            c = std::cos(radians);
        }
    }

    double xp;
    double yp;
    double zp;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::QPoint3D, Q_PRIMITIVE_TYPE);

#endif // RYLUTILSCORE_QPOINT3D_H
