// An AES entry's data opened with the library's AES module: the salt and
// the verifier read from its front, the rest decrypted and its
// authentication code compared with the one stored behind it. For the
// suites that check what the writer encrypts; the peers (7-Zip, bsdtar) are
// the independent readers.
#pragma once

#include <cstdint>
#include <string>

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

// Raw Deflate data inflated by zlib to exactly `size` bytes (a failed
// expectation when the stream does not end there).
std::string InflateRaw(const std::string& deflated, std::size_t size);

}  // namespace kelo::test
