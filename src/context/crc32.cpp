#include "context/crc32.h"

#include "catalogue/zip_records.h"

namespace kelo {

void BuildCrc32Table() {
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t reg = byte;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1) != 0 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    Ctx.Crc32Table[byte] = reg;
  }
  // A byte followed by k more zero bytes: one more table step per zero byte.
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t reg = Ctx.Crc32Table[byte];
    for (int k = 0; k < 7; ++k) {
      reg = (reg >> 8) ^ Ctx.Crc32Table[reg & 0xFF];
      Ctx.Crc32Slice[k][byte] = reg;
    }
  }
}

std::uint32_t Crc32Update(std::uint32_t reg, const std::uint8_t* data, std::size_t count) {
  // Eight bytes a step: the register absorbs the first four, and each byte's
  // contribution is looked up by how many bytes follow it in the step.
  const auto& t = Ctx.Crc32Slice;
  while (count >= 8) {
    const std::uint32_t low = reg ^ LoadU32(data);
    const std::uint32_t high = LoadU32(data + 4);
    reg = t[6][low & 0xFF] ^ t[5][(low >> 8) & 0xFF] ^ t[4][(low >> 16) & 0xFF] ^
          t[3][low >> 24] ^ t[2][high & 0xFF] ^ t[1][(high >> 8) & 0xFF] ^
          t[0][(high >> 16) & 0xFF] ^ Ctx.Crc32Table[high >> 24];
    data += 8;
    count -= 8;
  }
  for (std::size_t i = 0; i < count; ++i) reg = Crc32Step(reg, data[i]);
  return reg;
}

}  // namespace kelo
