#include <RylUtilsCore/ryl_translatable_identifier.h>
