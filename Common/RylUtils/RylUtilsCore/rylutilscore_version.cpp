// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/rylutilscore_version.h>

namespace RylUtils {

// Compiled into the library, so these report the library's version, not the caller's headers'.
const char *versionString() noexcept
{
    return RYLUTILSCORE_VERSION_STRING;
}

unsigned int version() noexcept
{
    return static_cast<unsigned int>(RYLUTILSCORE_VERSION);
}

} // namespace RylUtils
