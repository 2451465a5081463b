#include <RylUtilsCore/telegram_splitter.h>
