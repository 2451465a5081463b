#ifndef RYLUTILSCORE_PROMISE_H
#define RYLUTILSCORE_PROMISE_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_PROMISE_H
