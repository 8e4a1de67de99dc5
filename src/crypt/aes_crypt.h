// WinZip's AES encryption of ZIP entries (AE-1 and AE-2), both directions,
// on the platform's cryptography (OpenSSL's libcrypto on Linux, CNG in
// Kelo.dll): nothing here is a cipher of its own.
//
// An encrypted entry has method 99 and an extra field 0x9901 (below) that
// names the real method. Its data is:
//
//     salt (8, 12 or 16 bytes for 128-, 192-, 256-bit keys)
//     password verifier (2 bytes)
//     the entry's compressed data, encrypted
//     authentication code (10 bytes)
//
// Keys: PBKDF2 with HMAC-SHA1, 1000 iterations, over the password and the
// salt, gives 2 * key bytes + 2: the AES key, the HMAC key, the verifier.
// Encryption: AES in counter mode with a little-endian 128-bit counter that
// starts at 1 for the first 16 bytes; the keystream is the AES encryption of
// each counter block. Authentication: HMAC-SHA1 with the HMAC key over the
// encrypted data; the first 10 bytes of it are the code.
//
// AE-1 entries keep their CRC; AE-2 entries store 0 instead (the code is
// their only check).
//
// A cipher holds its keys and the platform's handles on the heap, one per
// entry; there is no shared state, so any number may be used at once on
// any threads (one thread at a time each; a cipher's helper thread, below,
// is its own business).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo {

inline constexpr std::uint16_t kMethodAes = 99;
inline constexpr std::uint16_t kAesExtraId = 0x9901;
// The field's data: vendor version (2 bytes), vendor id "AE", strength
// (1 byte), the real method (2 bytes).
inline constexpr std::size_t kAesExtraDataBytes = 7;
inline constexpr std::size_t kAesExtraFieldBytes = 4 + kAesExtraDataBytes;
inline constexpr std::size_t kAesVerifierBytes = 2;
inline constexpr std::size_t kAesMacBytes = 10;
inline constexpr std::uint32_t kAesIterations = 1000;

struct TAesExtra {
  std::uint16_t VendorVersion = 2;  // 1: AE-1, 2: AE-2
  std::uint8_t Strength = 3;        // 1, 2, 3: 128-, 192-, 256-bit keys
  std::uint16_t Method = 8;         // the method of the data before encryption
};

// Finds the 0x9901 field in an extra block and reads it: false when there
// is none, or when it is not one this module serves (data size not 7,
// vendor id not "AE", version not 1 or 2, strength not 1 to 3).
bool ParseAesExtra(const std::uint8_t* extra, std::size_t extraBytes, TAesExtra& field);

// The whole field, header (id and data size) included.
void BuildAesExtra(const TAesExtra& field, std::uint8_t out[kAesExtraFieldBytes]);

// By strength 1..3; 0 for any other.
std::size_t AesSaltBytes(std::uint8_t strength);
std::size_t AesKeyBytes(std::uint8_t strength);
// Salt, verifier and authentication code: what encryption adds to the data.
inline std::size_t AesOverheadBytes(std::uint8_t strength) {
  return AesSaltBytes(strength) + kAesVerifierBytes + kAesMacBytes;
}

// False when this build has no cryptography to do AES with.
bool AesAvailable();

// A new salt for `strength` from the system's random source.
void AesMakeSalt(std::uint8_t strength, std::uint8_t* salt);

enum class TAesStatus : std::uint8_t {
  Ok,
  OutOfMemory,
  Failed,  // the platform's cryptography refused (or is not there)
};

struct TAesCipher;

// Derives the keys of an entry from the password (its bytes as given) and
// the salt; `verifier` gets the 2 derived verifier bytes, which a reader
// compares with the entry's (not equal: a wrong password). nullptr with
// `status` set when the cipher cannot be made.
TAesCipher* AesCreate(std::uint8_t strength, const std::uint8_t* password, std::size_t passwordBytes,
                      const std::uint8_t* salt, std::uint8_t verifier[kAesVerifierBytes],
                      TAesStatus& status);

// Reading: the bytes go into the authentication code as they are, then are
// decrypted in place. Writing: encrypted in place, then into the code. The
// data of an entry may come in pieces of any size; one cipher serves one
// direction. False when the platform's cryptography fails.
bool AesDecrypt(TAesCipher& cipher, std::uint8_t* data, std::size_t bytes);
bool AesEncrypt(TAesCipher& cipher, std::uint8_t* data, std::size_t bytes);

// The authentication code of all the data so far. The cipher takes no data
// after it.
bool AesFinish(TAesCipher& cipher, std::uint8_t mac[kAesMacBytes]);

// Reading on two threads: from now on the authentication code of the data
// that AesDecrypt is given is computed on a thread of the cipher's own,
// while the caller decrypts (and decodes) on its own. The code is over the
// encrypted bytes, so neither waits for the other: AesDecrypt copies each
// piece into a ring (kAesHelperRingBytes) that the helper takes in, in the
// same order, and waits only when the ring is full. The code, and every
// result, are those of one thread; a failure of the helper's HMAC comes out
// of AesFinish. AesFinish waits for the helper to take the rest in;
// AesDestroy stops it at once (an entry abandoned half-way). False, with
// nothing changed, when no thread or no memory can be had: the cipher goes
// on on the caller's thread alone. Only before the first AesDecrypt, and
// never for writing.
inline constexpr std::size_t kAesHelperRingBytes = std::size_t{1} << 20;
bool AesStartHelper(TAesCipher& cipher);
// Whether a helper computes the code; how many helpers the process has
// started so far (tests and benchmarks read them).
bool AesHelperRunning(const TAesCipher& cipher);
std::uint64_t AesHelpersStarted();

// Releases the cipher and wipes its keys; nullptr is allowed.
void AesDestroy(TAesCipher* cipher);

}  // namespace kelo
