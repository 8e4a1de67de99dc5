// Loading and unloading Kelo.dll: start-up when a process attaches, shutdown
// when it detaches. Thread notifications are not needed: the library starts
// no threads and keeps no per-thread state.
#include <windows.h>

#include "context/context.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      kelo::Startup();
      break;
    case DLL_PROCESS_DETACH:
      kelo::Shutdown();
      break;
    default:
      break;
  }
  return TRUE;
}
