// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_QPOINT3D_P_H
#define RYLUTILSCORE_QPOINT3D_P_H

// Library-internal: the data-stream form of QPoint3D. Not installed; the operators are not
// exported, so only the library itself and tests that compile qpoint3d.cpp can call them.

#include <RylUtilsCore/qpoint3d.h>

#include <QtCore/QDataStream>

/**
 * Writes x, y and z, each by QDataStream's double insertion (so in the stream's byte order and
 * floating-point precision); nothing else. Returns @p stream.
 */
QDataStream &operator<<(QDataStream &stream, const RylUtils::QPoint3D &point);

/**
 * Reads x, y and z in turn, each stored as soon as it is read; the stream's status is not
 * looked at. On a short read the coordinates that could not be read become 0.0 and the stream's
 * status tells the caller (QDataStream::ReadPastEnd). Returns @p stream.
 */
QDataStream &operator>>(QDataStream &stream, RylUtils::QPoint3D &point);

#endif // RYLUTILSCORE_QPOINT3D_P_H
