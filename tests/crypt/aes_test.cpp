// The AES module: the platform's primitives against the published vectors
// (RFC 6070 PBKDF2-HMAC-SHA1, FIPS-197 AES, RFC 2202 HMAC-SHA1), the extra
// field, and the entries 7-Zip encrypts with AES-128, -192 and -256 at test
// time: verifier, authentication code, and the data decrypted then inflated
// (zlib) back to the source. Natively, entries this module encrypts are
// tested by 7-Zip.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypt/aes_crypt.h"
#include "crypt/aes_platform.h"
#include "support/aes_entries.h"
#include "support/test_support.h"
#include "support/zip_entries.h"

namespace kelo::test {
namespace {

std::string Hex(const std::uint8_t* data, std::size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::vector<std::uint8_t> Unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(AesPrimitives, Pbkdf2Sha1GivesTheRfc6070Keys) {
  struct Vector {
    std::string password, salt;
    std::uint32_t iterations;
    const char* key;
  };
  const Vector vectors[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Vector& v : vectors) {
    std::vector<std::uint8_t> key(std::string(v.key).size() / 2);
    ASSERT_TRUE(PlatformPbkdf2Sha1(Bytes(v.password), v.password.size(), Bytes(v.salt),
                                   v.salt.size(), v.iterations, key.data(), key.size()));
    EXPECT_EQ(Hex(key.data(), key.size()), v.key) << v.iterations;
  }
}

TEST(AesPrimitives, BlockEncryptionGivesTheFips197Ciphertexts) {
  const std::vector<std::uint8_t> plain = Unhex("00112233445566778899aabbccddeeff");
  const char* expected[] = {"69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
                            "8ea2b7ca516745bfeafc49904b496089"};
  for (int strength = 1; strength <= 3; ++strength) {
    std::vector<std::uint8_t> key(AesKeyBytes(static_cast<std::uint8_t>(strength)));
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    TAesPlatform* platform = PlatformAesBegin(key.data(), key.size(), key.data(), key.size());
    ASSERT_NE(platform, nullptr);
    // Three blocks at once, each encrypted on its own.
    std::vector<std::uint8_t> in, out(48);
    for (int i = 0; i < 3; ++i) in.insert(in.end(), plain.begin(), plain.end());
    ASSERT_TRUE(PlatformAesEncryptBlocks(*platform, in.data(), out.data(), 3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Hex(out.data() + 16 * i, 16), expected[strength - 1]);
    PlatformAesEnd(platform);
  }
}

TEST(AesPrimitives, HmacSha1GivesTheRfc2202Codes) {
  struct Vector {
    std::string key, data;
    const char* mac;
  };
  const Vector vectors[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  const std::uint8_t aesKey[16] = {};
  for (const Vector& v : vectors) {
    TAesPlatform* platform = PlatformAesBegin(aesKey, sizeof aesKey, Bytes(v.key), v.key.size());
    ASSERT_NE(platform, nullptr);
    // In two pieces: the code is of all the data.
    const std::size_t half = v.data.size() / 2;
    ASSERT_TRUE(PlatformHmacUpdate(*platform, Bytes(v.data), half));
    ASSERT_TRUE(PlatformHmacUpdate(*platform, Bytes(v.data) + half, v.data.size() - half));
    std::uint8_t mac[kSha1Bytes];
    ASSERT_TRUE(PlatformHmacFinish(*platform, mac));
    EXPECT_EQ(Hex(mac, sizeof mac), v.mac);
    PlatformAesEnd(platform);
  }
}

TEST(AesExtraField, ReadsTheFieldAmongOthersAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::string extra;
    bool ok;
    TAesExtra field;
  };
  const std::string ut("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);  // another field first
  const std::string ae2("\x01\x99\x07\x00\x02\x00" "AE" "\x03\x08\x00", 11);
  const std::string ae1("\x01\x99\x07\x00\x01\x00" "AE" "\x01\x0c\x00", 11);
  const Case cases[] = {
      {"AE-2, AES-256, Deflate", ae2, true, {2, 3, 8}},
      {"after another field", ut + ae1, true, {1, 1, 12}},
      {"no field", ut, false, {}},
      {"version 3", std::string("\x01\x99\x07\x00\x03\x00" "AE" "\x03\x08\x00", 11), false, {}},
      {"vendor not AE", std::string("\x01\x99\x07\x00\x02\x00" "XY" "\x03\x08\x00", 11), false, {}},
      {"strength 4", std::string("\x01\x99\x07\x00\x02\x00" "AE" "\x04\x08\x00", 11), false, {}},
      {"strength 0", std::string("\x01\x99\x07\x00\x02\x00" "AE" "\x00\x08\x00", 11), false, {}},
      {"data size 6", std::string("\x01\x99\x06\x00\x02\x00" "AE" "\x03\x08", 10), false, {}},
      {"cut short", ae2.substr(0, 9), false, {}},
  };
  for (const Case& c : cases) {
    TAesExtra field;
    EXPECT_EQ(ParseAesExtra(Bytes(c.extra), c.extra.size(), field), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(field.VendorVersion, c.field.VendorVersion) << c.name;
      EXPECT_EQ(field.Strength, c.field.Strength) << c.name;
      EXPECT_EQ(field.Method, c.field.Method) << c.name;
    }
  }
  std::uint8_t built[kAesExtraFieldBytes];
  BuildAesExtra({2, 3, 8}, built);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(built), sizeof built), ae2);
}

// One entry's data decrypted in pieces of random size: the plain data, and
// whether the verifier and the code were right.
struct Decrypted {
  bool verifierMatches = false;
  bool macMatches = false;
  std::string plain;
};

// With `helper`, the code is computed by the cipher's helper thread, and
// the pieces are up to 200 KB, so that the ring fills and wraps.
Decrypted DecryptEntry(const std::string& data, std::uint8_t strength, const std::string& password,
                       std::uint32_t seed, bool helper = false) {
  Decrypted out;
  const std::size_t salt = AesSaltBytes(strength);
  if (data.size() < AesOverheadBytes(strength)) {
    ADD_FAILURE() << "entry shorter than salt, verifier and code";
    return out;
  }
  std::uint8_t verifier[kAesVerifierBytes];
  TAesStatus status;
  TAesCipher* cipher = AesCreate(strength, Bytes(password), password.size(), Bytes(data), verifier, status);
  EXPECT_EQ(status, TAesStatus::Ok);
  if (cipher == nullptr) return out;
  out.verifierMatches = std::memcmp(verifier, data.data() + salt, kAesVerifierBytes) == 0;
  out.plain = data.substr(salt + kAesVerifierBytes, data.size() - AesOverheadBytes(strength));
  if (helper) {
    EXPECT_TRUE(AesStartHelper(*cipher));
    EXPECT_TRUE(AesHelperRunning(*cipher));
  }
  std::mt19937 random(seed);
  const std::uint32_t largest = helper ? 200000 : 9000;
  for (std::size_t at = 0; at < out.plain.size();) {
    const std::size_t n = std::min<std::size_t>(out.plain.size() - at, random() % largest + 1);
    EXPECT_TRUE(AesDecrypt(*cipher, reinterpret_cast<std::uint8_t*>(&out.plain[at]), n));
    at += n;
  }
  std::uint8_t mac[kAesMacBytes];
  EXPECT_TRUE(AesFinish(*cipher, mac));
  out.macMatches = std::memcmp(mac, data.data() + data.size() - kAesMacBytes, kAesMacBytes) == 0;
  AesDestroy(cipher);
  return out;
}

std::string MethodFixture(const std::string& name) { return FixtureDir() + "methods/" + name; }

struct SevenZipAes {
  const char* archive;
  std::uint8_t strength;
};

class SevenZipAesEntries : public ::testing::TestWithParam<SevenZipAes> {};

TEST_P(SevenZipAesEntries, DecryptWithTheirPasswordToTheSources) {
  const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(MethodFixture(GetParam().archive)));
  ASSERT_EQ(entries.size(), 6u);
  std::uint32_t seed = 1;
  for (const ZipEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    ASSERT_EQ(entry.method, kMethodAes);
    TAesExtra field;
    ASSERT_TRUE(ParseAesExtra(Bytes(entry.centralExtra), entry.centralExtra.size(), field));
    EXPECT_EQ(field.Strength, GetParam().strength);
    const Decrypted right = DecryptEntry(entry.data, field.Strength, "Secret", seed++);
    EXPECT_TRUE(right.verifierMatches);
    EXPECT_TRUE(right.macMatches);
    const std::string source = ReadBytes(MethodFixture("sources/" + entry.name));
    const std::string plain =
        field.Method == 8 ? InflateRaw(right.plain, source.size()) : right.plain;
    ASSERT_TRUE(field.Method == 8 || field.Method == 0) << field.Method;
    EXPECT_TRUE(plain == source);
    // AE-1 keeps the CRC, AE-2 stores 0.
    EXPECT_EQ(entry.crc, field.VendorVersion == 1 ? ReferenceCrc32(source) : 0u);
    // A wrong password is caught by the verifier, or else by the code.
    const Decrypted wrong = DecryptEntry(entry.data, field.Strength, "secret", seed++);
    EXPECT_FALSE(wrong.verifierMatches && wrong.macMatches);
    // A changed byte of the encrypted data is caught by the code.
    if (entry.data.size() > AesOverheadBytes(field.Strength)) {
      std::string changed = entry.data;
      changed[AesSaltBytes(field.Strength) + kAesVerifierBytes] ^= 1;
      const Decrypted damaged = DecryptEntry(changed, field.Strength, "Secret", seed++);
      EXPECT_TRUE(damaged.verifierMatches);
      EXPECT_FALSE(damaged.macMatches);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strengths, SevenZipAesEntries,
                         ::testing::Values(SevenZipAes{"aes128.zip", 1}, SevenZipAes{"aes192.zip", 2},
                                           SevenZipAes{"aes256.zip", 3},
                                           SevenZipAes{"aes256_stored.zip", 3}),
                         [](const ::testing::TestParamInfo<SevenZipAes>& param) {
                           std::string name = param.param.archive;
                           return name.substr(0, name.find('.'));
                         });

// An entry encrypted here, in pieces, as a writer will: salt, verifier,
// data, code.
std::string EncryptEntry(const std::string& plain, std::uint8_t strength, const std::string& password,
                         std::uint32_t seed) {
  std::string out(AesSaltBytes(strength), '\0');
  AesMakeSalt(strength, reinterpret_cast<std::uint8_t*>(out.data()));
  std::uint8_t verifier[kAesVerifierBytes];
  TAesStatus status;
  TAesCipher* cipher = AesCreate(strength, Bytes(password), password.size(), Bytes(out), verifier, status);
  EXPECT_NE(cipher, nullptr);
  if (cipher == nullptr) return {};
  out.append(reinterpret_cast<char*>(verifier), sizeof verifier);
  std::string data = plain;
  std::mt19937 random(seed);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, random() % 5000 + 1);
    EXPECT_TRUE(AesEncrypt(*cipher, reinterpret_cast<std::uint8_t*>(&data[at]), n));
    at += n;
  }
  std::uint8_t mac[kAesMacBytes];
  EXPECT_TRUE(AesFinish(*cipher, mac));
  AesDestroy(cipher);
  return out + data + std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

TEST(AesRoundTrip, EncryptedInPiecesDecryptsInOtherPieces) {
  const std::string plain = PseudoRandomBytes(70000, 5) + std::string(5000, 'z');
  for (std::uint8_t strength = 1; strength <= 3; ++strength) {
    const std::string entry = EncryptEntry(plain, strength, "pass word", strength);
    ASSERT_EQ(entry.size(), plain.size() + AesOverheadBytes(strength));
    const Decrypted back = DecryptEntry(entry, strength, "pass word", 100 + strength);
    EXPECT_TRUE(back.verifierMatches);
    EXPECT_TRUE(back.macMatches);
    EXPECT_TRUE(back.plain == plain);
  }
}

// The code computed on the helper thread is the one of a single thread,
// for sound and altered data alike, and the data decrypt the same.
TEST(AesHelper, GivesWhatOneThreadGives) {
  const std::string plain = PseudoRandomBytes(2300000, 8) + std::string(1000000, 'q');
  const std::string entry = EncryptEntry(plain, 3, "Secret", 9);
  std::string altered = entry;
  altered[altered.size() / 2] ^= 0x10;
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const Decrypted one = DecryptEntry(entry, 3, "Secret", seed);
    const Decrypted two = DecryptEntry(entry, 3, "Secret", seed, true);
    EXPECT_TRUE(one.macMatches);
    EXPECT_TRUE(two.macMatches);
    EXPECT_TRUE(two.plain == plain);
    const Decrypted badOne = DecryptEntry(altered, 3, "Secret", seed);
    const Decrypted badTwo = DecryptEntry(altered, 3, "Secret", seed, true);
    EXPECT_FALSE(badOne.macMatches);
    EXPECT_FALSE(badTwo.macMatches);
    EXPECT_TRUE(badOne.plain == badTwo.plain);
  }
}

// A helper may end with nothing given, and a cipher given up half-way
// (an entry cancelled or failed) stops its helper at once, whether the
// helper is at work or asleep; a helper comes only once, before any data.
TEST(AesHelper, EndsWithNoDataAndWhenGivenUpHalfWay) {
  const std::uint8_t salt[16] = {4};
  std::uint8_t verifier[kAesVerifierBytes];
  TAesStatus status;
  std::uint8_t alone[kAesMacBytes], helped[kAesMacBytes];
  TAesCipher* cipher = AesCreate(3, Bytes("Secret"), 6, salt, verifier, status);
  ASSERT_NE(cipher, nullptr);
  ASSERT_TRUE(AesFinish(*cipher, alone));
  AesDestroy(cipher);
  cipher = AesCreate(3, Bytes("Secret"), 6, salt, verifier, status);
  ASSERT_NE(cipher, nullptr);
  const std::uint64_t started = AesHelpersStarted();
  ASSERT_TRUE(AesStartHelper(*cipher));
  EXPECT_EQ(AesHelpersStarted(), started + 1);
  EXPECT_FALSE(AesStartHelper(*cipher));
  ASSERT_TRUE(AesFinish(*cipher, helped));
  EXPECT_FALSE(AesHelperRunning(*cipher));
  AesDestroy(cipher);
  EXPECT_EQ(Hex(alone, sizeof alone), Hex(helped, sizeof helped));

  std::string data = PseudoRandomBytes(2600000, 3);
  for (const std::size_t given : {std::size_t{0}, std::size_t{5000}, data.size()}) {
    SCOPED_TRACE(given);
    cipher = AesCreate(3, Bytes("Secret"), 6, salt, verifier, status);
    ASSERT_NE(cipher, nullptr);
    ASSERT_TRUE(AesStartHelper(*cipher));
    EXPECT_TRUE(AesDecrypt(*cipher, reinterpret_cast<std::uint8_t*>(data.data()), given));
    AesDestroy(cipher);
  }
}

TEST(AesRoundTrip, SaltsDifferFromEntryToEntry) {
  std::uint8_t a[16], b[16];
  AesMakeSalt(3, a);
  AesMakeSalt(3, b);
  EXPECT_NE(Hex(a, 16), Hex(b, 16));
}

#ifndef _WIN32
// 7-Zip tests entries this module encrypts (stored and Deflate, AE-1 and
// AE-2, every key size), and refuses them with another password.
TEST(AesRoundTrip, SevenZipTestsWhatThisModuleEncrypts) {
  TempDir dir;
  const std::string plain = ReadBytes(MethodFixture("sources/text"));
  std::string deflated(compressBound(static_cast<uLong>(plain.size())) + 64, '\0');
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = const_cast<Bytef*>(Bytes(plain));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    deflated.resize(z.total_out);
    deflateEnd(&z);
  }
  std::vector<ZipEntrySpec> items;
  for (std::uint8_t strength = 1; strength <= 3; ++strength) {
    for (std::uint16_t version : {std::uint16_t{1}, std::uint16_t{2}}) {
      for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
        const std::string data = EncryptEntry(method == 8 ? deflated : plain, strength, "Secret",
                                              strength * 10u + version);
        std::uint8_t field[kAesExtraFieldBytes];
        BuildAesExtra({version, strength, method}, field);
        ZipEntrySpec item;
        item.name = "e" + std::to_string(strength) + std::to_string(version) + std::to_string(method);
        item.data = data;
        item.method = kMethodAes;
        item.flags = 1;
        item.extra = std::string(reinterpret_cast<char*>(field), sizeof field);
        item.crc = version == 1 ? ReferenceCrc32(plain) : 0;
        item.uncompressedSize = static_cast<std::int64_t>(plain.size());
        items.push_back(item);
      }
    }
  }
  const std::string archive = dir.File("ours.zip");
  WriteBytes(archive, BuildZip(items).bytes);
  const std::string quiet = " >/dev/null 2>&1";
  EXPECT_EQ(std::system(("7z t -pSecret '" + archive + "'" + quiet).c_str()), 0);
  EXPECT_NE(std::system(("7z t -pOther '" + archive + "'" + quiet).c_str()), 0);
}
#endif

}  // namespace
}  // namespace kelo::test
