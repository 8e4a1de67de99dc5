// How many threads an operation asked for "one per core" gets.
#pragma once

#include <cstdint>

namespace kelo {

// The cores this process may run on: those of its affinity mask where the
// system has one (a process pinned to 8 of 64 cores gets 8), else the
// online ones; at least 1.
std::int32_t UsableCores();

// The number of worker threads for a thread count of the handle options:
// 0 is one per usable core, anything else itself; `limit` bounds it (an
// operation never has more workers than pieces of work).
std::int32_t WorkerCount(std::int32_t threads, std::uint64_t limit);

}  // namespace kelo
