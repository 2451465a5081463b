// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The screen of rylutils top, drawn with ncurses: the table that the reading thread feeds, the
// keys, a redraw ten times a second. Only the tool's top library (rylutils_tool_top) links it.
#ifndef RYLUTILS_TOOLS_TOP_SCREEN_H
#define RYLUTILS_TOOLS_TOP_SCREEN_H

#include "engine/top_sources.h"

namespace RylUtilsTools {

/**
 * Takes the terminal over and shows @p shared until q or a stop signal; gives the terminal back
 * and returns the exit status (3 for a line lost for good, 2 for a damaged recording).
 */
int runTopScreen(TopShared &shared);

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_TOP_SCREEN_H
