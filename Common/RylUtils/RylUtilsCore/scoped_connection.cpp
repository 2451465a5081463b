#include <RylUtilsCore/scoped_connection.h>
