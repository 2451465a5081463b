#ifndef RYLUTILSCORE_QPOINT3D_H
#define RYLUTILSCORE_QPOINT3D_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_QPOINT3D_H
