// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#ifndef RYLUTILSCORE_QPOINT3D_OPERATORS_H
#define RYLUTILSCORE_QPOINT3D_OPERATORS_H

#include <RylUtilsCore/qpoint3d.h>

#include <QtCore/QtGlobal>

/**
 * @file qpoint3d_operators.h
 * @brief The QVector3D operators that QPoint3D lacks: `point * factor`, `point / divisor`,
 * unary minus and plus, and qFuzzyCompare().
 *
 * Header-only, like QPoint3D: nothing here is exported or needs linking. The operators are free
 * functions in the namespace RylUtils, found by argument-dependent lookup.
 *
 * What QPoint3D itself already has, and keeps unchanged: `factor * point` (scalar on the left),
 * `point + point`, `point - point`, the compound assignments `+=`, `-=`, `*=` and `/=`, and
 * exact `==` / `!=`. There is deliberately no `point * point`: QVector3D's `v1 * v2` is the
 * component-wise product, which is easily taken for the dot product. Use
 * QPoint3D::dotProduct() and QPoint3D::crossProduct(); `point * point` does not compile, with
 * or without this header, and the scalar overloads never make a call ambiguous (a QPoint3D does
 * not convert to a number, nor a number to a QPoint3D).
 *
 * @code
 * #include <RylUtilsCore/qpoint3d_operators.h>
 *
 * using RylUtils::QPoint3D;
 * const QPoint3D p(1, -2, 3);
 * const QPoint3D doubled = p * 2;          // (2, -4, 6), the same as 2 * p
 * const QPoint3D half = p / 2;             // (0.5, -1, 1.5)
 * const QPoint3D opposite = -p;            // (-1, 2, -3)
 * const bool near = qFuzzyCompare(QPoint3D(0.1 + 0.2, 1, 1), QPoint3D(0.3, 1, 1));  // true
 * @endcode
 */

namespace RylUtils {

/** (x·factor, y·factor, z·factor): the same values, bit for bit, as `factor * point`. */
[[nodiscard]] constexpr QPoint3D operator*(const QPoint3D &point, double factor) noexcept
{
    return QPoint3D(point.x() * factor, point.y() * factor, point.z() * factor);
}

/**
 * (x / divisor, y / divisor, z / divisor), each coordinate divided (not multiplied by the
 * reciprocal), as `QPoint3D::operator/=` does. Nothing is checked: a divisor of 0 gives
 * IEEE 754 results, as QVector3D's division does, so (1, -1, 0) / 0.0 is (inf, -inf, nan) and
 * the signs follow the divisor's sign, -0.0 included.
 */
[[nodiscard]] constexpr QPoint3D operator/(const QPoint3D &point, double divisor) noexcept
{
    return QPoint3D(point.x() / divisor, point.y() / divisor, point.z() / divisor);
}

/** (-x, -y, -z): every coordinate with its sign flipped, so 0.0 becomes -0.0 and NaN stays NaN. */
[[nodiscard]] constexpr QPoint3D operator-(const QPoint3D &point) noexcept
{
    return QPoint3D(-point.x(), -point.y(), -point.z());
}

/** The point unchanged, as QVector3D's unary plus. */
[[nodiscard]] constexpr QPoint3D operator+(const QPoint3D &point) noexcept
{
    return point;
}

/**
 * Whether @p p1 and @p p2 are equal within Qt's relative tolerance, coordinate by coordinate,
 * as QVector3D's qFuzzyCompare does: each pair of coordinates must pass Qt's
 * qFuzzyCompare(double, double), that is |a - b| · 1e12 <= min(|a|, |b|).
 *
 * Near zero this fails, as Qt's does: a coordinate that is 0 in one point matches only 0 (or
 * -0) in the other, so (0, 0, 0) and (1e-300, 0, 0) compare unequal. When values near zero
 * matter, compare the difference with an absolute bound instead, e.g.
 * `qFuzzyIsNull((p1 - p2).length())`, or shift both by 1 as Qt's documentation suggests.
 * NaN and infinite coordinates never compare equal, not even to themselves.
 */
[[nodiscard]] constexpr bool qFuzzyCompare(const QPoint3D &p1, const QPoint3D &p2) noexcept
{
    return ::qFuzzyCompare(p1.x(), p2.x()) && ::qFuzzyCompare(p1.y(), p2.y()) && ::qFuzzyCompare(p1.z(), p2.z());
}

// The declaration above would hide Qt's qFuzzyCompare(double, double) from unqualified calls in
// code inside this namespace; bring Qt's overloads in beside it.
using ::qFuzzyCompare;

} // namespace RylUtils

#endif // RYLUTILSCORE_QPOINT3D_OPERATORS_H
