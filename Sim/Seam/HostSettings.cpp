// The host build's settings record, at this build's values until a test or
// scenario changes it.
#include "Platform/Include/Settings.h"

BuildSettings gBuildSettings;
