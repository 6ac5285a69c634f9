/*
 * Resets driver globals one by one, so a new global needs its own line here; nothing they pointed
 * to is freed.
 */
#include "Sim/DriverImage.h"

#include "Diagnostics/DebugPrintLevel.h"
#include "ErrorLog/ErrorLog.h"
#include "HobList.h"
#include "ServiceTables.h"

namespace sim {

void ReloadDriver() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  mHobList = nullptr;
  mErrorLogBuffer = nullptr;
  DebugPrintLevel = 0;
  DebugLevelInitialized = FALSE;
  DebugLevelSystemTable = nullptr;
}

}  // namespace sim
