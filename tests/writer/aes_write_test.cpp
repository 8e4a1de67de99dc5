// AES entries as the writer makes them, through the exports (zSetEncryption
// before zCompressFiles) and through the writer handles: method 99, the
// 0x9901 field in both headers, version 51, AE-2 (no CRC), the stored size
// with salt, verifier and code, every field of the local record as the
// central one says; the data opened with the AES module and inflated by
// zlib back to the source, at every key strength, stored and deflated, for
// sizes around the 20 bytes below which nothing is deflated and for large
// ones. A wrong password is caught, salts are new for every entry, the
// exports keep the traditional cipher until told otherwise, updates keep
// AES entries byte for byte, an entry that fails or is cancelled leaves no
// cipher behind, and writers on several threads each encrypt their own.
// The library's archive handle describes what the writer handles made
// (kind, real method, sizes). Natively, 7-Zip and bsdtar read every
// archive and refuse a wrong password (tests/tools/aes_written_test.py does
// the same under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "context/platform.h"
#include "crypt/aes_crypt.h"
#include "kelo.h"
#include "kelo_archive.h"
#include "support/aes_entries.h"
#include "support/test_support.h"
#include "writer/raw_archive.h"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

std::uint16_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t U32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(U16(b, at)) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16;
}

// Text of a small vocabulary in a pseudo-random order: it compresses.
std::string WordsOf(std::size_t count, std::uint32_t seed) {
  static const char* const kWords[] = {"salt ", "verifier ", "key ", "counter ", "block ",
                                       "\n", "authentication ", "code ", "stream ", "4096 "};
  std::string out;
  std::uint32_t state = seed;
  while (out.size() < count) {
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % 10];
  }
  out.resize(count);
  return out;
}

struct Source {
  std::string name;
  std::string data;
};

// Sizes around the 20 bytes below which nothing is deflated, text that
// compresses, noise that does not (stored blocks inside Deflate), and a
// large file that goes out in many flushes.
std::vector<Source> Sources() {
  return {{"s0.bin", ""},
          {"s1.bin", "A"},
          {"s19.txt", WordsOf(19, 1)},
          {"s20.txt", WordsOf(20, 2)},
          {"s21.txt", WordsOf(21, 3)},
          {"words.txt", WordsOf(150000, 4)},
          {"noise.bin", PseudoRandomBytes(200000, 5)},
          {"large.bin", WordsOf(1 << 21, 6) + PseudoRandomBytes(1 << 20, 7)}};
}

std::string LocalExtra(const RawCentralEntry& e) {
  const std::string& local = e.localBytes;
  return local.substr(30 + U16(local, 26), U16(local, 28));
}

// The data of an entry as its local record has it.
std::string LocalData(const RawCentralEntry& e) {
  const std::string& local = e.localBytes;
  return local.substr(30 + U16(local, 26) + U16(local, 28),
                      static_cast<std::size_t>(e.compressedSize));
}

// One AES entry of the writer, field by field, and its data opened back to
// `content`.
void ExpectAesEntry(const RawCentralEntry& e, const std::string& content, std::uint8_t strength,
                    std::int32_t level, const std::string& password) {
  SCOPED_TRACE(e.name);
  const bool deflated = level != 0 && content.size() >= 20;
  EXPECT_EQ(e.method, kMethodAes);
  EXPECT_EQ(e.flags & 0x49, 0x01) << "encrypted, no descriptor, no strong encryption";
  EXPECT_EQ(e.versionNeeded, 51);
  EXPECT_EQ(e.versionMadeBy & 0xFF, 51);
  EXPECT_EQ(e.crc, 0u) << "AE-2 records no CRC";
  EXPECT_EQ(e.uncompressedSize, content.size());
  const std::string field = ExtraBlock(e.extra, kAesExtraId);
  const std::string expected = std::string("\x02\x00"
                                           "AE",
                                           4) +
                               static_cast<char>(strength) + static_cast<char>(deflated ? 8 : 0) +
                               '\0';
  EXPECT_EQ(field, expected) << "vendor version 2, \"AE\", the strength, the real method";
  // The local record says the same, and nothing follows the data.
  const std::string& local = e.localBytes;
  ASSERT_GE(local.size(), 30u);
  EXPECT_EQ(U16(local, 4), 51);
  EXPECT_EQ(U16(local, 6), e.flags);
  EXPECT_EQ(U16(local, 8), kMethodAes);
  EXPECT_EQ(U32(local, 14), 0u);
  EXPECT_EQ(U32(local, 18), e.compressedSize);
  EXPECT_EQ(U32(local, 22), e.uncompressedSize);
  EXPECT_EQ(ExtraBlock(LocalExtra(e), kAesExtraId), expected);
  EXPECT_EQ(local.size(), 30 + U16(local, 26) + U16(local, 28) + e.compressedSize);
  if (!deflated) {
    EXPECT_EQ(e.compressedSize, content.size() + AesOverheadBytes(strength));
  }

  const std::string data = LocalData(e);
  const OpenedAesData opened = OpenAesData(data, strength, password);
  EXPECT_TRUE(opened.verifierMatches);
  EXPECT_TRUE(opened.macMatches);
  const std::string plain = deflated ? InflateRaw(opened.plain, content.size()) : opened.plain;
  EXPECT_TRUE(plain == content) << "the data do not decrypt to the source";
  const OpenedAesData wrong = OpenAesData(data, strength, password + "!");
  EXPECT_FALSE(wrong.verifierMatches && wrong.macMatches) << "another password opens it";
}

#ifdef _WIN32
constexpr bool kNative = false;
#else
constexpr bool kNative = true;
#endif

bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Natively: 7-Zip tests the archive and bsdtar extracts `contents` from it
// with `password`; with another one both refuse.
void ExpectPeersRead(const std::string& archive, const std::string& password,
                     const std::map<std::string, std::string>& contents) {
  if (!kNative) return;
  const std::string quoted = "'" + archive + "'";
  EXPECT_TRUE(Succeeds("7z t -p'" + password + "' " + quoted)) << "7z t " << archive;
  EXPECT_FALSE(Succeeds("7z t -p'" + password + "x' " + quoted)) << "7z t, wrong password";
  TempDir out;
  ASSERT_TRUE(Succeeds("bsdtar --passphrase '" + password + "' -xf " + quoted + " -C '" +
                       out.Path() + "'"))
      << "bsdtar -x " << archive;
  for (const auto& [name, content] : contents) {
    EXPECT_TRUE(fs::exists(out.File(name)) && ReadBytes(out.File(name)) == content)
        << "bsdtar: " << name;
  }
  TempDir refused;
  EXPECT_FALSE(Succeeds("bsdtar --passphrase '" + password + "x' -xf " + quoted + " -C '" +
                        refused.Path() + "'"))
      << "bsdtar, wrong password";
}

kelo_add_options AddOptions(std::int32_t level, std::int32_t encryption, const char* password) {
  kelo_add_options o;
  kelo_add_options_init(&o);
  o.level = level;
  o.encryption = encryption;
  o.password = password;
  return o;
}

// The library's own archive handle describes every entry of `raw` as it was
// written: files as AES of the kind chosen, with their real method and
// the stored size that holds the overhead; the folder unencrypted.
void ExpectArchiveHandleDescribes(const std::string& path, std::int32_t encryption,
                                  std::int32_t level, const RawArchive& raw) {
  kelo_archive* archive = nullptr;
  ASSERT_EQ(kelo_open(path.c_str(), &archive), KELO_OK) << kelo_last_detail();
  ASSERT_EQ(kelo_entry_count(archive), raw.entries.size());
  for (std::size_t i = 0; i < raw.entries.size(); ++i) {
    const RawCentralEntry& e = raw.entries[i];
    SCOPED_TRACE(e.name);
    kelo_entry_info_t info;
    ASSERT_EQ(kelo_entry_info(archive, i, &info), KELO_OK) << kelo_archive_detail(archive);
    EXPECT_EQ(std::string(info.name), e.name);
    EXPECT_EQ(info.compressed_size, e.compressedSize);
    EXPECT_EQ(info.uncompressed_size, e.uncompressedSize);
    EXPECT_EQ(info.crc32, 0u);
    if (info.is_folder) {
      EXPECT_EQ(info.encryption, KELO_ENCRYPTION_NONE);
      EXPECT_EQ(info.method, 0);
      continue;
    }
    EXPECT_EQ(info.encryption, encryption);
    EXPECT_EQ(info.method, level != 0 && e.uncompressedSize >= 20 ? 8 : 0);
    EXPECT_EQ(info.version_needed, 51);
  }
  kelo_close(archive);
}

class AesWriteTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ASSERT_TRUE(AesAvailable());
    fs::create_directories(dir_.File("src"));
    for (const Source& s : sources_) WriteBytes(SourcePath(s.name), s.data);
  }

  std::string SourcePath(const std::string& name) const { return dir_.File("src/" + name); }

  // A new archive of `names` (all the sources when empty) built by the
  // exports with `password` at `level`; its bytes.
  std::string BuildWithExports(const std::string& name, const std::string& password,
                               std::int32_t level, std::vector<std::string> names = {}) {
    if (names.empty()) {
      for (const Source& s : sources_) names.push_back(s.name);
    }
    const std::string path = dir_.File(name);
    EXPECT_EQ(zCreateNewZip(path.c_str()), 0) << zGetLastErrorAsText();
    for (const std::string& n : names) {
      EXPECT_EQ(zOrderFile(SourcePath(n).c_str(), n.c_str(), 0), 0) << n;
    }
    EXPECT_EQ(zCompressFiles(password.c_str(), level, 0, nullptr), 0) << zGetLastErrorAsText();
    zCloseZipFile();
    return ReadBytes(path);
  }

  const std::string& Content(const std::string& name) const {
    for (const Source& s : sources_) {
      if (s.name == name) return s.data;
    }
    static const std::string kNone;
    ADD_FAILURE() << "no source " << name;
    return kNone;
  }

  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> all;
    for (const Source& s : sources_) all[s.name] = s.data;
    return all;
  }

  const std::vector<Source> sources_ = Sources();
  TempDir dir_;
};

// ---- The exports ---------------------------------------------------------------

TEST_F(AesWriteTest, TheExportsWriteTheChosenStrengthStoredAndDeflated) {
  for (std::uint8_t strength = 1; strength <= 3; ++strength) {
    ASSERT_EQ(zSetEncryption(KELO_CIPHER_AES128 + strength - 1), 0);
    for (const std::int32_t level : {0, 2}) {
      SCOPED_TRACE("strength " + std::to_string(strength) + ", level " + std::to_string(level));
      const std::string name = "e" + std::to_string(strength) + std::to_string(level) + ".zip";
      const std::string password = "pass " + std::to_string(strength);
      const RawArchive raw = ParseRawArchive(BuildWithExports(name, password, level));
      ASSERT_EQ(raw.entries.size(), sources_.size());
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        EXPECT_EQ(raw.entries[i].name, sources_[i].name);
        ExpectAesEntry(raw.entries[i], sources_[i].data, strength, level, password);
      }
      ExpectPeersRead(dir_.File(name), password, Contents());
    }
  }
}

TEST_F(AesWriteTest, TheExportsKeepTheTraditionalCipherUntilToldOtherwise) {
  const std::vector<std::string> names = {"s1.bin", "s21.txt"};
  // What a build encrypts with: 0 for the traditional cipher, else the
  // strength.
  auto cipherOfBuild = [&](const std::string& archive) {
    const RawArchive raw = ParseRawArchive(BuildWithExports(archive, "pw", 2, names));
    EXPECT_EQ(raw.entries.size(), names.size());
    int cipher = -1;
    for (std::size_t i = 0; i < raw.entries.size(); ++i) {
      const RawCentralEntry& e = raw.entries[i];
      const int entryCipher =
          e.method == kMethodAes ? static_cast<std::uint8_t>(ExtraBlock(e.extra, kAesExtraId)[4]) : 0;
      if (entryCipher == 0) {
        // The traditional cipher: its 12-byte header, the method as it is.
        EXPECT_EQ(e.flags & 1, 1);
        EXPECT_EQ(e.method, Content(names[i]).size() >= 20 ? 8 : 0);
        EXPECT_EQ(e.versionNeeded, 20);
        EXPECT_EQ(e.crc, ReferenceCrc32(Content(names[i])));
        EXPECT_TRUE(ExtraBlock(e.extra, kAesExtraId).empty());
        if (e.method == 0) {
          EXPECT_EQ(e.compressedSize, Content(names[i]).size() + 12);
        }
      } else {
        ExpectAesEntry(e, Content(names[i]), static_cast<std::uint8_t>(entryCipher), 2, "pw");
      }
      EXPECT_TRUE(cipher == -1 || cipher == entryCipher) << "one cipher for the whole build";
      cipher = entryCipher;
    }
    return cipher;
  };
  EXPECT_EQ(cipherOfBuild("default.zip"), 0) << "a fresh library";
  ASSERT_EQ(zSetEncryption(KELO_CIPHER_AES256), 0);
  EXPECT_EQ(cipherOfBuild("aes256.zip"), 3);
  EXPECT_EQ(cipherOfBuild("again.zip"), 3) << "the choice holds for the builds after it";
  ASSERT_EQ(zSetEncryption(KELO_CIPHER_TRADITIONAL), 0);
  EXPECT_EQ(cipherOfBuild("traditional.zip"), 0);
  ASSERT_EQ(zSetEncryption(KELO_CIPHER_AES128), 0);
  // Values that name no cipher are refused and change nothing.
  for (const std::int32_t bad : {0, 5, -1, 99, 0x102, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(zSetEncryption(bad), 11);
    EXPECT_EQ(std::string(zGetLastErrorAsText()), "Unknown cipher " + std::to_string(bad) + " !");
  }
  EXPECT_EQ(cipherOfBuild("still128.zip"), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), "") << "the build's reset";
  // Without a password nothing is encrypted, whatever the choice.
  const RawArchive plain = ParseRawArchive(BuildWithExports("plain.zip", "", 2, names));
  for (const RawCentralEntry& e : plain.entries) EXPECT_EQ(e.flags & 1, 0) << e.name;
  // A fresh load of the library starts from the traditional cipher again.
  Shutdown();
  Startup();
  EXPECT_EQ(cipherOfBuild("reloaded.zip"), 0);
}

TEST_F(AesWriteTest, AnUpdateKeepsAesEntriesByteForByteAndAddsWithTheCipherOfItsBuild) {
  ASSERT_EQ(zSetEncryption(KELO_CIPHER_AES192), 0);
  const std::vector<std::string> kept = {"s0.bin", "s20.txt", "words.txt"};
  const RawArchive before = ParseRawArchive(BuildWithExports("u.zip", "shared", 1, kept));
  ASSERT_EQ(before.entries.size(), kept.size());
  // The same archive updated: one entry replaced and one added, with the
  // traditional cipher; the others stay as they were.
  ASSERT_EQ(zSetEncryption(KELO_CIPHER_TRADITIONAL), 0);
  const std::string path = dir_.File("u.zip");
  ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
  ASSERT_EQ(zOrderFile(SourcePath("s21.txt").c_str(), "s21.txt", 0), 0);
  ASSERT_EQ(zOrderFile(SourcePath("s1.bin").c_str(), "s20.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("shared", 1, 0, nullptr), 0) << zGetLastErrorAsText();
  zCloseZipFile();
  const RawArchive after = ParseRawArchive(ReadBytes(path));
  ASSERT_EQ(after.entries.size(), 4u);
  EXPECT_EQ(after.entries[0].name, "s21.txt");
  EXPECT_EQ(after.entries[1].name, "s20.txt");
  for (int i : {0, 1}) {
    EXPECT_NE(after.entries[i].method, kMethodAes);
    EXPECT_EQ(after.entries[i].flags & 1, 1);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const RawCentralEntry& old = before.entries[i == 0 ? 0 : 2];
    const RawCentralEntry& now = after.entries[2 + i];
    EXPECT_EQ(now.name, old.name);
    EXPECT_TRUE(now.localBytes == old.localBytes) << old.name << ": local record and data";
    EXPECT_EQ(RecordWithoutOffset(now), RecordWithoutOffset(old)) << old.name;
    ExpectAesEntry(now, Content(now.name), 2, 1, "shared");
  }
  ExpectPeersRead(path, "shared",
                  {{"s21.txt", Content("s21.txt")}, {"s20.txt", Content("s1.bin")},
                   {"s0.bin", ""}, {"words.txt", Content("words.txt")}});
}

TEST_F(AesWriteTest, ABuildThatFailsInAnAesEntryLeavesTheNextBuildPlain) {
  ASSERT_EQ(zSetEncryption(KELO_CIPHER_AES256), 0);
  const std::string path = dir_.File("f.zip");
  ASSERT_EQ(zCreateNewZip(path.c_str()), 0);
  ASSERT_EQ(zOrderFile(SourcePath("words.txt").c_str(), "words.txt", 0), 0);
  ASSERT_EQ(zOrderFile(dir_.File("missing").c_str(), "missing", 0), 0);
  EXPECT_EQ(zCompressFiles("pw", 2, 0, nullptr), 11);
  EXPECT_FALSE(fs::exists(path));
  zCloseZipFile();
  EXPECT_EQ(Ctx.OutputCipher, nullptr);
  // The next build, without a password, writes the bytes as they are.
  const RawArchive raw = ParseRawArchive(BuildWithExports("next.zip", "", 0, {"s21.txt"}));
  ASSERT_EQ(raw.entries.size(), 1u);
  EXPECT_EQ(raw.entries[0].method, 0);
  EXPECT_EQ(LocalData(raw.entries[0]), Content("s21.txt"));
}

// ---- The writer handles ----------------------------------------------------------

TEST_F(AesWriteTest, TheHandlesWriteTheChosenStrengthFromMemoryAndFiles) {
  struct Case {
    std::int32_t encryption;
    std::uint8_t strength;
    std::int32_t level;
    bool toFile;
  };
  const Case cases[] = {{KELO_ENCRYPTION_AES128, 1, 3, false},
                        {KELO_ENCRYPTION_AES192, 2, 0, true},
                        {KELO_ENCRYPTION_AES256, 3, 1, false},
                        {KELO_ENCRYPTION_AES256, 3, 0, true}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("strength " + std::to_string(c.strength) + ", level " + std::to_string(c.level));
    const std::string password = "handle pass " + std::to_string(++number);
    const std::string path = dir_.File("h" + std::to_string(number) + ".zip");
    kelo_writer* w = nullptr;
    ASSERT_EQ(c.toFile ? kelo_writer_open(path.c_str(), &w) : kelo_writer_open_memory(&w),
              KELO_OK);
    const kelo_add_options o = AddOptions(c.level, c.encryption, password.c_str());
    // Every other source from memory, the others from their files.
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const Source& s = sources_[i];
      const kelo_status added =
          i % 2 == 0 ? kelo_writer_add_memory(w, s.name.c_str(), s.data.data(), s.data.size(), &o)
                     : kelo_writer_add_file(w, SourcePath(s.name).c_str(), s.name.c_str(), &o);
      ASSERT_EQ(added, KELO_OK) << s.name << ": " << kelo_writer_detail(w);
    }
    // A folder takes no encryption.
    ASSERT_EQ(kelo_writer_add_memory(w, "folder/", nullptr, 0, &o), KELO_OK)
        << kelo_writer_detail(w);
    const void* memory = nullptr;
    std::uint64_t size = 0;
    ASSERT_EQ(kelo_writer_commit(w, c.toFile ? nullptr : &memory, c.toFile ? nullptr : &size),
              KELO_OK)
        << kelo_writer_detail(w);
    if (!c.toFile) {
      WriteBytes(path, std::string(static_cast<const char*>(memory), static_cast<std::size_t>(size)));
    }
    kelo_writer_discard(w);
    const RawArchive raw = ParseRawArchive(ReadBytes(path));
    ASSERT_EQ(raw.entries.size(), sources_.size() + 1);
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      EXPECT_EQ(raw.entries[i].name, sources_[i].name);
      ExpectAesEntry(raw.entries[i], sources_[i].data, c.strength, c.level, password);
    }
    const RawCentralEntry& folder = raw.entries.back();
    EXPECT_EQ(folder.method, 0);
    EXPECT_EQ(folder.flags & 1, 0);
    EXPECT_TRUE(ExtraBlock(folder.extra, kAesExtraId).empty());
    ExpectArchiveHandleDescribes(path, c.encryption, c.level, raw);
    ExpectPeersRead(path, password, Contents());
  }
}

TEST_F(AesWriteTest, EverySaltIsNewAndPasswordsCountWhole) {
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  // Lengths around the 64-byte block of HMAC-SHA1, bytes of every value but 0.
  std::vector<std::string> passwords;
  for (const std::size_t length : {1u, 63u, 64u, 65u, 300u}) {
    std::string p;
    for (std::size_t i = 0; i < length; ++i) p += static_cast<char>(1 + (i * 37) % 255);
    passwords.push_back(p);
  }
  const std::string content = Content("words.txt");
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    for (const char* copy : {"a", "b"}) {
      const std::string name = "p" + std::to_string(i) + copy;
      const kelo_add_options o = AddOptions(2, KELO_ENCRYPTION_AES256, passwords[i].c_str());
      ASSERT_EQ(kelo_writer_add_memory(w, name.c_str(), content.data(), content.size(), &o), KELO_OK);
    }
  }
  const void* memory = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(kelo_writer_commit(w, &memory, &size), KELO_OK);
  const RawArchive raw =
      ParseRawArchive(std::string(static_cast<const char*>(memory), static_cast<std::size_t>(size)));
  kelo_writer_discard(w);
  ASSERT_EQ(raw.entries.size(), 2 * passwords.size());
  std::vector<std::string> salts, datas;
  for (std::size_t k = 0; k < raw.entries.size(); ++k) {
    const std::string& password = passwords[k / 2];
    ExpectAesEntry(raw.entries[k], content, 3, 2, password);
    // The password counts whole: one byte less does not open the entry.
    const OpenedAesData shorter = OpenAesData(LocalData(raw.entries[k]), 3,
                                              password.substr(0, password.size() - 1));
    EXPECT_FALSE(shorter.verifierMatches && shorter.macMatches) << k;
    salts.push_back(LocalData(raw.entries[k]).substr(0, 16));
    datas.push_back(LocalData(raw.entries[k]).substr(18));
  }
  for (std::size_t a = 0; a < salts.size(); ++a) {
    for (std::size_t b = a + 1; b < salts.size(); ++b) {
      EXPECT_NE(salts[a], salts[b]) << a << " and " << b;
      EXPECT_NE(datas[a], datas[b]) << a << " and " << b;
    }
  }
}

std::atomic<std::uint32_t> fakeNow{0};
std::uint32_t FakeTick() { return fakeNow.fetch_add(300); }  // every checkpoint calls back

struct CancelAt {
  int calls = 0;
  int stopAt = -1;
};

std::int32_t KELO_API StopWhenAsked(void* user, std::uint64_t, std::uint64_t, std::uint64_t) {
  auto* cancel = static_cast<CancelAt*>(user);
  return ++cancel->calls == cancel->stopAt ? 1 : 0;
}

TEST_F(AesWriteTest, AnAesEntryThatFailsOrIsCancelledLeavesNothingBehind) {
  OsSetTickSourceForTests(FakeTick);
  CancelAt cancel;
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_writer_options options;
  kelo_writer_options_init(&options);
  options.progress = StopWhenAsked;
  options.progress_user = &cancel;
  ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
  const kelo_add_options aes = AddOptions(2, KELO_ENCRYPTION_AES128, "pw");
  const kelo_add_options plain = AddOptions(0, KELO_ENCRYPTION_NONE, nullptr);
  const std::string& large = Content("large.bin");
  ASSERT_EQ(kelo_writer_add_memory(w, "first", "1st entry, encrypted", 20, &aes), KELO_OK);
  // Cancelled in the middle of its data, after some flushes.
  cancel.stopAt = cancel.calls + 5;
  EXPECT_EQ(kelo_writer_add_memory(w, "stopped", large.data(), large.size(), &aes),
            KELO_ERROR_CANCELLED);
  cancel.stopAt = -1;
  EXPECT_EQ(kelo_writer_add_file(w, dir_.File("missing").c_str(), "missing", &aes), KELO_ERROR_OPEN);
  // An entry without encryption after them: its bytes go out as they are.
  ASSERT_EQ(kelo_writer_add_memory(w, "plain", large.data(), large.size(), &plain), KELO_OK)
      << kelo_writer_detail(w);
  ASSERT_EQ(kelo_writer_add_memory(w, "last", large.data(), large.size(), &aes), KELO_OK);
  const void* memory = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(kelo_writer_commit(w, &memory, &size), KELO_OK) << kelo_writer_detail(w);
  const std::string bytes(static_cast<const char*>(memory), static_cast<std::size_t>(size));
  kelo_writer_discard(w);
  OsSetTickSourceForTests(nullptr);
  const RawArchive raw = ParseRawArchive(bytes);
  ASSERT_EQ(raw.entries.size(), 3u);
  ExpectAesEntry(raw.entries[0], "1st entry, encrypted", 1, 2, "pw");
  EXPECT_EQ(raw.entries[1].name, "plain");
  EXPECT_EQ(raw.entries[1].method, 0);
  EXPECT_TRUE(LocalData(raw.entries[1]) == large) << "the plain entry is not as it was given";
  ExpectAesEntry(raw.entries[2], large, 1, 2, "pw");
  const std::string path = dir_.File("after-failures.zip");
  WriteBytes(path, bytes);
  ExpectPeersRead(path, "pw", {{"first", "1st entry, encrypted"}, {"last", large}});
}

// Writers on several threads at once, each with its own ciphers: every
// archive holds what its own thread added, under its own password.
TEST_F(AesWriteTest, WritersOnSeveralThreadsEncryptEachTheirOwn) {
  constexpr int kThreads = 4;
  std::vector<std::string> archives(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string password = "thread " + std::to_string(t);
      const kelo_add_options o =
          AddOptions(1 + t % 3, KELO_ENCRYPTION_AES128 + t % 3, password.c_str());
      kelo_writer* w = nullptr;
      if (kelo_writer_open_memory(&w) != KELO_OK) return;
      for (const Source& s : sources_) {
        if (kelo_writer_add_memory(w, s.name.c_str(), s.data.data(), s.data.size(), &o) !=
            KELO_OK) {
          break;
        }
      }
      const void* memory = nullptr;
      std::uint64_t size = 0;
      if (kelo_writer_commit(w, &memory, &size) == KELO_OK) {
        archives[t].assign(static_cast<const char*>(memory), static_cast<std::size_t>(size));
      }
      kelo_writer_discard(w);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const RawArchive raw = ParseRawArchive(archives[t]);
    ASSERT_EQ(raw.entries.size(), sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      ExpectAesEntry(raw.entries[i], sources_[i].data, static_cast<std::uint8_t>(1 + t % 3),
                     1 + t % 3, "thread " + std::to_string(t));
    }
  }
}


// ---- Our own reading ---------------------------------------------------------------

// What the writer encrypts, the library's reading opens again: through the
// archive handles (whole and as a stream in odd pieces) and the exports'
// extraction, at every strength, stored and deflated, built by the writer
// handles and by the exports; another password is refused as one, and a
// byte changed in the encrypted data is caught by the authentication code.
TEST_F(AesWriteTest, OurReadingOpensWhatTheWriterEncrypted) {
  struct Case {
    std::int32_t encryption;  // KELO_ENCRYPTION_*
    std::int32_t cipher;      // KELO_CIPHER_* of the same strength
    std::int32_t level;
    bool byExports;
  };
  const Case cases[] = {{KELO_ENCRYPTION_AES128, KELO_CIPHER_AES128, 0, false},
                        {KELO_ENCRYPTION_AES192, KELO_CIPHER_AES192, 2, false},
                        {KELO_ENCRYPTION_AES256, KELO_CIPHER_AES256, 3, false},
                        {KELO_ENCRYPTION_AES128, KELO_CIPHER_AES128, 1, true},
                        {KELO_ENCRYPTION_AES256, KELO_CIPHER_AES256, 0, true}};
  int number = 0;
  for (const Case& c : cases) {
    const std::string password = "round trip " + std::to_string(++number);
    SCOPED_TRACE(password + ", level " + std::to_string(c.level) +
                 (c.byExports ? ", the exports" : ", the writer handles"));
    const std::string path = dir_.File("r" + std::to_string(number) + ".zip");
    if (c.byExports) {
      ASSERT_EQ(zSetEncryption(c.cipher), 0) << zGetLastErrorAsText();
      BuildWithExports("r" + std::to_string(number) + ".zip", password, c.level);
      ASSERT_EQ(zSetEncryption(KELO_CIPHER_TRADITIONAL), 0);
    } else {
      kelo_writer* w = nullptr;
      ASSERT_EQ(kelo_writer_open(path.c_str(), &w), KELO_OK);
      const kelo_add_options o = AddOptions(c.level, c.encryption, password.c_str());
      for (const Source& s : sources_) {
        ASSERT_EQ(kelo_writer_add_memory(w, s.name.c_str(), s.data.data(), s.data.size(), &o),
                  KELO_OK)
            << kelo_writer_detail(w);
      }
      ASSERT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_OK) << kelo_writer_detail(w);
      kelo_writer_discard(w);
    }

    // The archive handles: whole reads, streams in pieces of 1000 bytes,
    // another password refused.
    kelo_archive* archive = nullptr;
    ASSERT_EQ(kelo_open(path.c_str(), &archive), KELO_OK) << kelo_last_detail();
    ASSERT_EQ(kelo_entry_count(archive), sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const Source& s = sources_[i];
      SCOPED_TRACE(s.name);
      kelo_entry_info_t info;
      ASSERT_EQ(kelo_entry_info(archive, i, &info), KELO_OK);
      EXPECT_EQ(info.encryption, c.encryption);
      EXPECT_EQ(info.supported, 1);
      std::string whole(s.data.size(), '\0');
      EXPECT_EQ(kelo_read(archive, i, password.c_str(), whole.data(), whole.size()), KELO_OK)
          << kelo_archive_detail(archive);
      EXPECT_TRUE(whole == s.data) << "read whole";
      kelo_entry_reader* reader = nullptr;
      ASSERT_EQ(kelo_entry_open(archive, i, password.c_str(), &reader), KELO_OK)
          << kelo_archive_detail(archive);
      std::string streamed;
      char piece[1000];
      std::int64_t got = 0;
      while ((got = kelo_entry_read(reader, piece, sizeof piece)) > 0) {
        streamed.append(piece, static_cast<std::size_t>(got));
      }
      EXPECT_EQ(got, 0) << kelo_entry_reader_detail(reader);
      EXPECT_TRUE(streamed == s.data) << "read as a stream";
      kelo_entry_close(reader);
      std::string refused(s.data.size(), '\0');
      EXPECT_EQ(kelo_read(archive, i, (password + "x").c_str(), refused.data(), refused.size()),
                KELO_ERROR_PASSWORD);
    }
    kelo_close(archive);

    // The exports' extraction: every file back, then another password.
    TempDir out;
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
    EXPECT_EQ(zExtractAll((out.Path() + "/").c_str(), password.c_str(), 1, 1, 0, nullptr), 0)
        << zGetLastErrorAsText();
    for (const Source& s : sources_) {
      EXPECT_TRUE(fs::exists(out.File(s.name)) && ReadBytes(out.File(s.name)) == s.data)
          << "extracted: " << s.name;
    }
    zExtractAll("", (password + "x").c_str(), 0, 1, 1, nullptr);
    const std::vector<std::string> lines = ResultLines();
    EXPECT_EQ(lines.size(), sources_.size());
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("Incorrect password"), std::string::npos) << line;
    }
    zCloseZipFile();
  }

  // One byte of the large entry's encrypted data changed: the code catches it.
  const std::string path = dir_.File("r1.zip");
  RawArchive raw = ParseRawArchive(ReadBytes(path));
  std::size_t large = 0;
  while (raw.entries[large].name != "large.bin") ++large;
  const RawCentralEntry& e = raw.entries[large];
  const std::size_t dataAt = static_cast<std::size_t>(e.localOffset) + 30 +
                             U16(e.localBytes, 26) + U16(e.localBytes, 28);
  std::string bytes = raw.bytes;
  bytes[dataAt + 5000] ^= 0x20;  // well inside the data
  kelo_archive* archive = nullptr;
  ASSERT_EQ(kelo_open_memory(bytes.data(), bytes.size(), &archive), KELO_OK);
  std::string damaged(static_cast<std::size_t>(e.uncompressedSize), '\0');
  EXPECT_EQ(kelo_read(archive, large, "round trip 1", damaged.data(), damaged.size()),
            KELO_ERROR_DAMAGED);
  kelo_close(archive);
}

}  // namespace
}  // namespace kelo::test
