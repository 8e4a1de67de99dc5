// An AES entry's data opened with the library's AES module: the salt and
// the verifier read from its front, the rest decrypted and its
// authentication code compared with the one stored behind it. For the
// suites that check what the writer encrypts; the peers (7-Zip, bsdtar) are
// the independent readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/zip_entries.h"

namespace kelo::test {

struct OpenedAesData {
  bool verifierMatches = false;
  bool macMatches = false;
  std::string plain;  // the data between verifier and code, decrypted
};

// `data`: the stored bytes of an entry (salt, verifier, data, code) of key
// strength 1..3. A failed expectation for data shorter than the overhead.
OpenedAesData OpenAesData(const std::string& data, std::uint8_t strength,
                          const std::string& password);

// Whether `password` passes the two-byte check of the AES entry data
// `data` (salt and verifier at its front) of key strength 1..3.
bool AesVerifierMatches(const std::string& data, std::uint8_t strength,
                        const std::string& password);

// The first of `base`, `base` + "1", `base` + "2", ... that the check of
// every AES entry in `entries` refuses. A wrong password passes the
// two-byte check of an entry with a random salt one time in 65 536; a test
// of the refusal takes its wrong passwords through this so that it cannot
// fail by chance.
std::string PasswordEveryAesEntryRefuses(const std::vector<ZipEntry>& entries,
                                         const std::string& base);

// Raw Deflate data inflated by zlib to exactly `size` bytes (a failed
// expectation when the stream does not end there).
std::string InflateRaw(const std::string& deflated, std::size_t size);

}  // namespace kelo::test
