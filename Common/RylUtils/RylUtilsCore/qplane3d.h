#ifndef RYLUTILSCORE_QPLANE3D_H
#define RYLUTILSCORE_QPLANE3D_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_QPLANE3D_H
