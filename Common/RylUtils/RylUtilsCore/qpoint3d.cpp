// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/qpoint3d_p.h>

// Defined at global scope and not exported: visible inside the library only.

QDataStream &operator<<(QDataStream &stream, const RylUtils::QPoint3D &point)
{
    stream << point.x() << point.y() << point.z();
    return stream;
}

QDataStream &operator>>(QDataStream &stream, RylUtils::QPoint3D &point)
{
    // Each coordinate takes what the extraction delivered, which is 0.0 for a value that could
    // not be read in full; there is deliberately no all-or-nothing assignment.
    double value = 0.0;
    stream >> value;
    point.rx() = value;
    value = 0.0;
    stream >> value;
    point.ry() = value;
    value = 0.0;
    stream >> value;
    point.rz() = value;
    return stream;
}
