// The traditional PKWARE stream cipher of the ZIP format: three 32-bit keys
// initialised from the password and advanced by every plain byte, and a
// keystream byte taken from the third key.
//
// Owns: Key0, Key1, Key2, EncryptionHeader (read by the driver), CryptOffset,
// CryptCount, CryptRemaining. Reads: Password, the entry's central values
// (EntryFlags, EntryModTime, EntryCrc32, EntryUncompressedSize), ArchiveBuffer.
// Called by: the extraction driver and RefillArchiveBuffer (decryption),
// the archive builder (InitKeys, EncryptBuffer).
#pragma once

#include <cstdint>

#include "context/context.h"
#include "context/crc32.h"

namespace kelo {

inline void UpdateKeys(std::uint8_t plain) {
  Ctx.Key0 = Crc32Step(Ctx.Key0, plain);
  Ctx.Key1 = (Ctx.Key1 + (Ctx.Key0 & 0xFF)) * 134775813u + 1;
  Ctx.Key2 = Crc32Step(Ctx.Key2, static_cast<std::uint8_t>(Ctx.Key1 >> 24));
}

// The next keystream byte; the keys do not change.
inline std::uint8_t DecryptByte() {
  const std::uint32_t t = (Ctx.Key2 & 0xFFFF) | 2;
  return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
}

// The initial keys, then every character of Password.
void InitKeys();

// Sets the keys up from Password and decrypts EncryptionHeader in place.
// True when its last byte equals the check byte: the high byte of the
// entry's central Crc32, or of its ModTime when flag bit 3 is set. An empty
// password never matches.
bool CheckPassword();

// Decrypts in place up to CryptCount bytes at CryptOffset, never more than
// CryptRemaining: bytes behind the entry's data stay as they are.
void DecryptCounted();

// Decrypts in place CryptCount bytes at CryptOffset, stopping at a data
// descriptor: its signature followed, 12 bytes on, by the entry's
// uncompressed size (the test reads the bytes as they stand, up to 15 past
// the range, inside the buffer's margin), or when CryptRemaining runs out.
void DecryptToDescriptor();

// Encrypts in place the first CryptCount bytes of ArchiveBuffer.
void EncryptBuffer();

}  // namespace kelo
