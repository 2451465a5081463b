// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// Telegram is header-inline; this file gives its meta-object (the Kind and Protocol enums) a
// home in the library.
#include <RylUtilsCore/telegram.h>
