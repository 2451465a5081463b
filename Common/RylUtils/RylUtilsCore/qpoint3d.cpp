#include <RylUtilsCore/qpoint3d.h>
