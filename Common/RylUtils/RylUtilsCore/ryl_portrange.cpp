// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/ryl_portrange.h>

namespace RylUtils {

namespace {

constexpr int LOWEST_EXCLUDED_FIRST_PORT = 1024; // the first port must be above this
constexpr int HIGHEST_PORT = 65535;

} // namespace

RylPortRange fromQPoint(const QPoint &point) noexcept
{
    const int first = point.x();
    const int last = point.y();
    if (first <= LOWEST_EXCLUDED_FIRST_PORT || last > HIGHEST_PORT || first > last)
        return RylPortRange();
    // Here 1025 <= first <= last <= 65535: both conversions keep their values.
    return RylPortRange(static_cast<quint16>(first), static_cast<quint16>(last));
}

} // namespace RylUtils
