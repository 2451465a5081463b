#ifndef RYLUTILSCORE_RYL_PORTRANGE_H
#define RYLUTILSCORE_RYL_PORTRANGE_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_RYL_PORTRANGE_H
