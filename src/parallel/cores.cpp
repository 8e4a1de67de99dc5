#include "parallel/cores.h"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace kelo {

std::int32_t UsableCores() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    std::int32_t count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
#elif defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? static_cast<std::int32_t>(std::min<unsigned>(online, 4096)) : 1;
}

std::int32_t WorkerCount(std::int32_t threads, std::uint64_t limit) {
  std::int64_t count = threads == 0 ? UsableCores() : threads;
  count = std::min<std::int64_t>(count, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 4096)));
  return static_cast<std::int32_t>(std::max<std::int64_t>(count, 1));
}

}  // namespace kelo
