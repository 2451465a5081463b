#include <RylUtilsCore/ryl_portrange.h>
