// Reading AES-encrypted entries (method 99 with the 0x9901 extra field):
// the password check, the decryption of the data as it is read, and the
// check of the authentication code at the end of the data.
//
// An entry's data is salt, verifier, the encrypted data of its real method
// and a 10-byte authentication code. The driver reads salt and verifier
// (StartAesEntry), ends the decoders' input where the code starts
// (AesCodeOffset), and from then on every byte of the data loaded into
// ArchiveBuffer is taken into the code and decrypted once, in file order
// (DecryptAesBytes, from the driver and RefillArchiveBuffer). When the
// producer has ended, FinishAesEntry takes in what it left unread and
// compares the code.
//
// Owns: AesCipher, AesCodeOffset, AesCodeMatched, AesCodeFailed. Reads:
// Password, the entry's AES values (EntryAesStrength ...), ArchiveBuffer.
// Called by: the driver, the stream buffers, the entry decoding.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo {

struct TZipContext;

// Whether the entry in hand is one of AES (its method is 99).
bool EntryIsAes(const TZipContext& Ctx);

// What encryption adds to the entry's data: salt, verifier and code of AES,
// or the traditional cipher's 12-byte header.
std::uint64_t EncryptionOverheadBytes(const TZipContext& Ctx);

// Salt and verifier of the AES entry in hand (its header in front of the data).
std::int32_t AesHeaderBytes(const TZipContext& Ctx);

enum class TAesStart : std::uint8_t {
  kReady,     // the password's verifier matches: AesCipher is set
  kPassword,  // no password, or a wrong one
  kFailed,    // ResultCode says why (memory, the system's cryptography)
};

// Derives the entry's keys from Password and the salt of `header` (salt
// and verifier, AesHeaderBytes of them) and compares the verifiers. `name`
// is the entry's, for the text of a failure.
TAesStart StartAesEntry(TZipContext& Ctx, const std::uint8_t* header, std::string_view name);

// Takes `count` bytes of ArchiveBuffer from index `at` into the code and
// decrypts them in place. False (ResultCode set) when the system's
// cryptography failed.
bool DecryptAesBytes(TZipContext& Ctx, std::int32_t at, std::int32_t count);

// The end of an AES entry's data, its producer done: the data it left
// unread go into the code, which is compared with the stored one
// (AesCodeMatched, or AesCodeFailed and StreamDamaged). A failure to read
// sets ResultCode.
void FinishAesEntry(TZipContext& Ctx);

}  // namespace kelo
