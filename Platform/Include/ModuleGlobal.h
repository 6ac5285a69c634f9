// MODULE_GLOBAL marks the definition of every global of the driver that its
// code writes: the service-table pointers, the HOB list, the log, the level
// and its lookup state, the report guard and the protocol records (which a
// client holds and may write).
//
// Firmware loads a fresh copy of the image each time, so each of them starts
// at its initial value. The host build links the driver into the simulator
// once and boots it many times; it keeps these globals in one section of
// their own, whose initial bytes it puts back before each boot
// (Sim/Seam/DriverReload.cpp). In the image the mark is nothing.
#pragma once

#if defined(ERRLOG_HOST_BUILD)
#define MODULE_GLOBAL __attribute__((section("errlog_module_globals")))
#else
#define MODULE_GLOBAL
#endif
