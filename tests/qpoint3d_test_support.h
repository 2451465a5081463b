// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Shared by the geometry tests: QPoint3D in QTest's messages and data tables, and bit-exact
// comparison (tells -0.0 from 0.0 and compares NaN payloads).
#ifndef RYLUTILS_TESTS_QPOINT3D_TEST_SUPPORT_H
#define RYLUTILS_TESTS_QPOINT3D_TEST_SUPPORT_H

#include <RylUtilsCore/qpoint3d.h>

#include <QtTest/QTest>

#include <cstring>
#include <limits>

Q_DECLARE_METATYPE(RylUtils::QPoint3D)

namespace RylUtils {
inline char *toString(const QPoint3D &point)
{
    return QTest::toString(QStringLiteral("QPoint3D(%1, %2, %3)")
                               .arg(point.x(), 0, 'g', 17)
                               .arg(point.y(), 0, 'g', 17)
                               .arg(point.z(), 0, 'g', 17));
}
} // namespace RylUtils

namespace QPoint3DTestSupport {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline quint64 bits(double value)
{
    quint64 result = 0;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// Same bits in every coordinate.
inline bool identical(const RylUtils::QPoint3D &a, const RylUtils::QPoint3D &b)
{
    return bits(a.x()) == bits(b.x()) && bits(a.y()) == bits(b.y()) && bits(a.z()) == bits(b.z());
}

} // namespace QPoint3DTestSupport

#endif // RYLUTILS_TESTS_QPOINT3D_TEST_SUPPORT_H
