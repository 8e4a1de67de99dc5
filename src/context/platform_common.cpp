// The parts of the platform layer that both backends share: the tick count
// (with the tests' clock) and the uniform random bytes.
#include "context/platform.h"

namespace kelo {
namespace {

std::uint32_t (*TickSource)() = nullptr;

}  // namespace

void OsSetTickSourceForTests(std::uint32_t (*source)()) { TickSource = source; }

std::uint32_t OsTickCount() { return TickSource != nullptr ? TickSource() : OsSystemTickCount(); }

void OsRandomBytes(std::uint8_t* out, std::int32_t count, std::uint32_t range) {
  if (range == 0 || range > 256) range = 256;
  // Values at or above `limit` are drawn again, so every result is equally likely.
  const std::uint32_t limit = 256 - 256 % range;
  std::uint8_t pool[64];
  std::size_t left = 0;
  for (std::int32_t i = 0; i < count;) {
    if (left == 0) {
      OsSystemRandom(pool, sizeof pool);
      left = sizeof pool;
    }
    const std::uint8_t value = pool[--left];
    if (value < limit) out[i++] = static_cast<std::uint8_t>(value % range);
  }
}

}  // namespace kelo
