#include <RylUtilsCore/promise.h>
