#ifndef RYLUTILSCORE_PGARRAY_H
#define RYLUTILSCORE_PGARRAY_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_PGARRAY_H
