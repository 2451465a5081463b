#include <RylUtilsCore/pgarray.h>
