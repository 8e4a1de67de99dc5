#include "crypt/pkware_cipher.h"

#include "catalogue/zip_records.h"

namespace kelo {
namespace {

void LoadInitialKeys() {
  Ctx.Key0 = 0x12345678;
  Ctx.Key1 = 0x23456789;
  Ctx.Key2 = 0x34567890;
}

void FeedPassword() {
  for (char c : Ctx.Password) UpdateKeys(static_cast<std::uint8_t>(c));
}

}  // namespace

void InitKeys() {
  LoadInitialKeys();
  FeedPassword();
}

bool CheckPassword() {
  LoadInitialKeys();
  if (Ctx.Password.empty()) return false;
  FeedPassword();
  for (std::uint8_t& byte : Ctx.EncryptionHeader) {
    byte ^= DecryptByte();
    UpdateKeys(byte);
  }
  // One check byte only: the high byte of the CRC, or of the time when the
  // CRC was not known while the entry was written (flag bit 3).
  const std::uint8_t check = (Ctx.LocalHeader.Flags & kFlagDataDescriptor) != 0
                                 ? static_cast<std::uint8_t>(Ctx.LocalHeader.ModTime >> 8)
                                 : static_cast<std::uint8_t>(Ctx.LocalHeader.Crc32 >> 24);
  return Ctx.EncryptionHeader[kEncryptionHeaderBytes - 1] == check;
}

void DecryptCounted() {
  const auto wanted = static_cast<std::uint32_t>(Ctx.CryptCount);
  const std::uint32_t count =
      wanted < Ctx.CryptRemaining ? wanted : static_cast<std::uint32_t>(Ctx.CryptRemaining);
  if (count == 0) return;
  Ctx.CryptRemaining -= count;
  std::uint8_t* p = Ctx.ArchiveBuffer + Ctx.CryptOffset;
  for (std::uint32_t i = 0; i < count; ++i) {
    p[i] ^= DecryptByte();
    UpdateKeys(p[i]);
  }
}

void DecryptToDescriptor() {
  // A plain descriptor holds the low 32 bits of the size.
  const auto size = static_cast<std::uint32_t>(Ctx.LocalHeader.UncompressedSize);
  std::uint8_t* p = Ctx.ArchiveBuffer + Ctx.CryptOffset;
  for (std::int32_t i = 0; i < Ctx.CryptCount; ++i) {
    // The descriptor follows the encrypted data in the clear. Once it has
    // been met, or the entry's encrypted size (known from the central
    // directory) is used up, later refills of the entry decrypt nothing:
    // the bytes behind it belong to the next entry.
    if (Ctx.CryptRemaining == 0 ||
        (LoadU32(p + i) == kDataDescriptorSignature && LoadU32(p + i + 12) == size)) {
      Ctx.CryptRemaining = 0;
      return;
    }
    --Ctx.CryptRemaining;
    p[i] ^= DecryptByte();
    UpdateKeys(p[i]);
  }
}

void EncryptBuffer() {
  for (std::int32_t i = 0; i < Ctx.CryptCount; ++i) {
    const std::uint8_t plain = Ctx.ArchiveBuffer[i];
    Ctx.ArchiveBuffer[i] = plain ^ DecryptByte();
    UpdateKeys(plain);
  }
}

}  // namespace kelo
