#include "support/aes_entries.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "crypt/aes_crypt.h"

namespace kelo::test {
namespace {

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

OpenedAesData OpenAesData(const std::string& data, std::uint8_t strength,
                          const std::string& password) {
  OpenedAesData out;
  const std::size_t salt = AesSaltBytes(strength);
  if (salt == 0 || data.size() < AesOverheadBytes(strength)) {
    ADD_FAILURE() << "data of " << data.size() << " bytes, strength " << int{strength};
    return out;
  }
  std::uint8_t verifier[kAesVerifierBytes];
  TAesStatus status = TAesStatus::Ok;
  TAesCipher* cipher =
      AesCreate(strength, Bytes(password), password.size(), Bytes(data), verifier, status);
  EXPECT_EQ(status, TAesStatus::Ok);
  if (cipher == nullptr) return out;
  out.verifierMatches = std::memcmp(verifier, data.data() + salt, kAesVerifierBytes) == 0;
  out.plain = data.substr(salt + kAesVerifierBytes, data.size() - AesOverheadBytes(strength));
  EXPECT_TRUE(AesDecrypt(*cipher, reinterpret_cast<std::uint8_t*>(out.plain.data()),
                         out.plain.size()));
  std::uint8_t mac[kAesMacBytes];
  EXPECT_TRUE(AesFinish(*cipher, mac));
  out.macMatches = std::memcmp(mac, data.data() + data.size() - kAesMacBytes, kAesMacBytes) == 0;
  AesDestroy(cipher);
  return out;
}

bool AesVerifierMatches(const std::string& data, std::uint8_t strength,
                        const std::string& password) {
  const std::size_t salt = AesSaltBytes(strength);
  if (salt == 0 || data.size() < salt + kAesVerifierBytes) {
    ADD_FAILURE() << "data of " << data.size() << " bytes, strength " << int{strength};
    return false;
  }
  std::uint8_t verifier[kAesVerifierBytes];
  TAesStatus status = TAesStatus::Ok;
  TAesCipher* cipher =
      AesCreate(strength, Bytes(password), password.size(), Bytes(data), verifier, status);
  EXPECT_EQ(status, TAesStatus::Ok);
  if (cipher == nullptr) return false;
  AesDestroy(cipher);
  return std::memcmp(verifier, data.data() + salt, kAesVerifierBytes) == 0;
}

std::string PasswordEveryAesEntryRefuses(const std::vector<ZipEntry>& entries,
                                         const std::string& base) {
  constexpr std::uint16_t kAesMethod = 99;
  constexpr std::uint16_t kAesExtraId = 0x9901;
  for (int attempt = 0;; ++attempt) {
    const std::string password = attempt == 0 ? base : base + std::to_string(attempt);
    bool refused = true;
    for (const ZipEntry& entry : entries) {
      if (entry.method != kAesMethod) continue;
      const std::string field = FindExtraField(entry.centralExtra, kAesExtraId);
      if (field.size() < 5) {
        ADD_FAILURE() << entry.name << ": no AES field";
        return base;
      }
      if (AesVerifierMatches(entry.data, static_cast<std::uint8_t>(field[4]), password)) {
        refused = false;
        break;
      }
    }
    if (refused) return password;
  }
}

std::string InflateRaw(const std::string& deflated, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(Bytes(deflated));
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  EXPECT_EQ(result, Z_STREAM_END) << "the stream does not end at " << size << " bytes";
  EXPECT_EQ(z.avail_in, 0u) << "bytes behind the stream";
  inflateEnd(&z);
  return out;
}

}  // namespace kelo::test
