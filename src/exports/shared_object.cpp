// Loading and unloading libKelo.so: the same start-up and shutdown that
// DllMain runs for Kelo.dll.
#include "context/context.h"

namespace {

__attribute__((constructor)) void LoadLibraryContext() { kelo::Startup(); }

__attribute__((destructor)) void UnloadLibraryContext() { kelo::Shutdown(); }

}  // namespace
