#include "context/crc32.h"

namespace kelo {

void BuildCrc32Table() {
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t reg = byte;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1) != 0 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    Ctx.Crc32Table[byte] = reg;
  }
}

std::uint32_t Crc32Update(std::uint32_t reg, const std::uint8_t* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) reg = Crc32Step(reg, data[i]);
  return reg;
}

}  // namespace kelo
