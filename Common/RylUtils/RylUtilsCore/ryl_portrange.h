// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_RYL_PORTRANGE_H
#define RYLUTILSCORE_RYL_PORTRANGE_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QPair>
#include <QtCore/QPoint>
#include <QtCore/QtGlobal>

namespace RylUtils {

/**
 * An inclusive range of port numbers: first is the lowest port, second the highest. The pair (0, 0),
 * which a default-constructed range also holds, stands for no valid range. In Qt 6 this is the same
 * type as std::pair<quint16, quint16>.
 */
using RylPortRange = QPair<quint16, quint16>;

/**
 * The range from @p point.x() to @p point.y(), both inclusive, if 1025 <= x <= y <= 65535; otherwise
 * (0, 0). Port 1024 and the ports below it are never accepted, so (1024, y) gives (0, 0); a single
 * port (x == y) is a valid range. Reentrant; never fails otherwise.
 */
[[nodiscard]] RYLUTILSCORE_EXPORT RylPortRange fromQPoint(const QPoint &point) noexcept;

} // namespace RylUtils

#endif // RYLUTILSCORE_RYL_PORTRANGE_H
