#ifndef RYLUTILSCORE_QPOINT3D_P_H
#define RYLUTILSCORE_QPOINT3D_P_H

#include <RylUtilsCore/qpoint3d.h>

#endif // RYLUTILSCORE_QPOINT3D_P_H
