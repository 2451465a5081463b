#ifndef RYLUTILSCORE_TELEGRAM_SPLITTER_H
#define RYLUTILSCORE_TELEGRAM_SPLITTER_H

#include <RylUtilsCore/rylutilscore_export.h>

namespace RylUtils {
} // namespace RylUtils

#endif // RYLUTILSCORE_TELEGRAM_SPLITTER_H
