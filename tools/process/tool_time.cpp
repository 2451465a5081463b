// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

#include "process/tool_time.h"

namespace RylUtilsTools {

std::optional<double> parseSpeed(const QString &text, QString *error)
{
    bool ok = false;
    const double speed = text.toDouble(&ok);
    if (!ok || !(speed > 0) || !std::isfinite(speed)) {
        *error = QStringLiteral("--speed %1 is not a factor above 0").arg(text);
        return std::nullopt;
    }
    return speed;
}

} // namespace RylUtilsTools
