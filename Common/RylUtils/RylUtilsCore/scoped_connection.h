#ifndef RYLUTILSCORE_SCOPED_CONNECTION_H
#define RYLUTILSCORE_SCOPED_CONNECTION_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_SCOPED_CONNECTION_H
