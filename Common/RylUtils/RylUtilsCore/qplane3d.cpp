#include <RylUtilsCore/qplane3d.h>
