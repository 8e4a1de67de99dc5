// Entries of every method behind the pump and AES entries, extracted and
// tested through the exports as a host does: the archives the peers make at
// test time (7-Zip, zipfile, the xz and zstd tools, make_method_fixtures.py)
// come out as the files they were made from; Shrink, Reduce and Implode
// entries of the test encoders too. Damaged, cut and mis-sized entries, wrong
// passwords and altered authentication codes give their result lines, and
// no file is left for an entry that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "context/platform.h"
#include "kelo.h"
#include "support/aes_entries.h"
#include "support/legacy_encoders.h"
#include "support/test_support.h"
#include "support/zip_entries.h"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "Secret";  // make_method_fixtures.py's

std::string MethodFixture(const std::string& name) { return FixtureDir() + "methods/" + name; }
std::string Source(const std::string& name) { return ReadBytes(MethodFixture("sources/" + name)); }

const char* const kPeerArchives[] = {
    "deflate64.zip",     "deflate64_fast.zip", "bzip2.zip",  "lzma.zip",
    "zipfile_bzip2.zip", "zipfile_lzma.zip",   "zstd.zip",   "xz.zip",
    "aes128.zip",        "aes192.zip",         "aes256.zip", "aes256_stored.zip",
    "zipcrypto_bzip2.zip",
};

std::string Label(const ::testing::TestParamInfo<const char*>& info) {
  const std::string name = info.param;
  return name.substr(0, name.find('.'));
}

// The entry as BuildZip writes it again: its data and central
// values as they are (the AES field with them).
ZipEntrySpec AsWritten(const ZipEntry& entry) {
  return {.name = entry.name,
          .data = entry.data,
          .method = entry.method,
          .flags = entry.flags,
          .extra = entry.centralExtra,
          .crc = entry.crc,
          .uncompressedSize = entry.uncompressedSize};
}

bool IsAes(const ZipEntry& entry) { return entry.method == 99; }

// AE-2 (vendor version 2) entries carry no CRC.
bool IsAe2(const ZipEntry& entry) {
  const std::string field = FindExtraField(entry.centralExtra, 0x9901);
  return field.size() == 7 && field[0] == 2 && field[1] == 0;
}

class MethodExtractTest : public ContextTest {
 protected:
  void OpenBytes(const std::string& bytes) {
    zCloseZipFile();
    const std::string path = scratch_.File("entries.zip");
    WriteBytes(path, bytes);
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
  }
  TempDir scratch_;
};

class PeerMethodArchive : public MethodExtractTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerMethodArchive, ExtractsAndTestsAsTheSourceFiles) {
  const std::string archive = MethodFixture(GetParam());
  const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(archive));
  ASSERT_EQ(entries.size(), 6u);
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
  for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
    TempDir dest;
    ASSERT_EQ(zExtractAll(dest.Path().c_str(), kPassword, 0, 1, testOnly, nullptr), 0)
        << zGetLastErrorAsText();
    std::vector<std::string> expected;
    for (const ZipEntry& entry : entries) expected.push_back(entry.name + " Ok.");
    EXPECT_EQ(ResultLines(), expected);
    EXPECT_EQ(zGetSkipedFiles(), 0);
    for (const ZipEntry& entry : entries) {
      if (testOnly) {
        EXPECT_FALSE(fs::exists(dest.File(entry.name)));
      } else {
        EXPECT_TRUE(ReadBytes(dest.File(entry.name)) == Source(entry.name)) << entry.name;
      }
    }
  }
  // One entry alone, by its index.
  TempDir one;
  ASSERT_EQ(zExtractOne(2, one.Path().c_str(), kPassword, 0, 1, 0, nullptr), 0);
  EXPECT_TRUE(ReadBytes(one.File(entries[2].name)) == Source(entries[2].name));
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerMethodArchive, ::testing::ValuesIn(kPeerArchives), Label);

// ---- Damage ------------------------------------------------------------------

struct Damage {
  const char* label;
  // Changes the entry; false when the damage does not apply to it.
  bool (*apply)(ZipEntrySpec& written, const ZipEntry& entry);
  // The outcome: for AES entries (whose authentication code covers the
  // data), and for the others.
  const char* aesOutcome;
  const char* outcome;
};

constexpr char kBadCrc[] = " skipped. BAD CRC!";
constexpr char kBadCode[] = " skipped. BAD AES authentication code!";
constexpr char kOk[] = " Ok.";

const Damage kDamages[] = {
    {"FlippedDataByte",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       // Behind an AES entry's salt and verifier (at most 18 bytes).
       written.data[18 + (entry.data.size() - 28) / 2] ^= 0x55;
       return true;
     },
     kBadCode, kBadCrc},
    {"FlippedCodeByte",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       if (!IsAes(entry)) return false;
       written.data[written.data.size() - 3] ^= 0x01;
       return true;
     },
     kBadCode, kBadCrc},
    {"CutInHalf",
     [](ZipEntrySpec& written, const ZipEntry&) {
       written.data.resize(written.data.size() / 2);
       return true;
     },
     kBadCode, kBadCrc},
    {"LastByteGone",
     [](ZipEntrySpec& written, const ZipEntry&) {
       written.data.pop_back();
       return true;
     },
     kBadCode, kBadCrc},
    {"DeclaredSizeSmaller",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       written.uncompressedSize = entry.uncompressedSize - 1;
       return true;
     },
     kBadCrc, kBadCrc},
    {"DeclaredSizeLarger",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       written.uncompressedSize = entry.uncompressedSize + 1;
       return true;
     },
     kBadCrc, kBadCrc},
    {"DeclaredSizeZero",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       // Not of AE-2 Deflate entries: the Inflate ends at the declared
       // size without looking for the end of the stream, and their CRC is
       // not there to tell.
       if (IsAe2(entry) && FindExtraField(entry.centralExtra, 0x9901)[5] == 8) return false;
       written.uncompressedSize = 0;
       return true;
     },
     kBadCrc, kBadCrc},
    {"WrongCrc",  // AE-2 entries do not check it
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       if (IsAe2(entry)) return false;
       written.crc = entry.crc ^ 1;
       return true;
     },
     kBadCrc, kBadCrc},
    {"WrongCrcOfAe2",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       if (!IsAe2(entry)) return false;
       written.crc = 0x12345678;
       return true;
     },
     kOk, kOk},
    {"TooShortForSaltVerifierAndCode",
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       if (!IsAes(entry)) return false;
       written.data.resize(19);  // less than salt, verifier and code of 128-bit keys (20)
       return true;
     },
     kBadCrc, kBadCrc},
    {"GarbageBehindTheStream",  // the code no longer covers what is there
     [](ZipEntrySpec& written, const ZipEntry& entry) {
       written.data.insert(written.data.size() - (IsAes(entry) ? 10 : 0), "more");
       return true;
     },
     kBadCode, kOk},
};

class DamagedEntry : public MethodExtractTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedEntry, GivesItsLineAndLeavesNoFile) {
  const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(MethodFixture(GetParam())));
  const ZipEntry* text = nullptr;
  for (const ZipEntry& entry : entries) {
    if (entry.name == "text") text = &entry;
  }
  ASSERT_NE(text, nullptr);
  const std::string source = Source("text");
  int applied = 0;
  for (const Damage& damage : kDamages) {
    ZipEntrySpec written = AsWritten(*text);
    if (!damage.apply(written, *text)) continue;
    ++applied;
    SCOPED_TRACE(damage.label);
    // Stored data with garbage behind them: the copy ends at the declared
    // size, and the entry is sound (the Deflate-class decoders stop at the
    // end of their stream likewise).
    const char* outcome = IsAes(*text) ? damage.aesOutcome : damage.outcome;
    // Zstandard data are a run of frames: bytes behind the last frame must
    // be another one.
    if (text->method == 93 && std::string(damage.label) == "GarbageBehindTheStream") {
      outcome = kBadCrc;
    }
    OpenBytes(BuildZip({{.name = "first.txt", .data = "first"}, written,
                        {.name = "last.txt", .data = "last"}})
                  .bytes);
    for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
      TempDir dest;
      // A file of the name is there already: it stays as it was.
      WriteBytes(dest.File("text"), "precious");
      ASSERT_EQ(zExtractAll(dest.Path().c_str(), kPassword, 1, 1, testOnly, nullptr), 0)
          << zGetLastErrorAsText();
      EXPECT_EQ(ResultLines(), (std::vector<std::string>{"first.txt Ok.",
                                                         std::string("text") + outcome,
                                                         "last.txt Ok."}));
      const bool kept = std::string(outcome) == kOk && !testOnly;
      EXPECT_TRUE(ReadBytes(dest.File("text")) == (kept ? source : std::string("precious")));
      const std::set<std::string> tree =
          testOnly ? std::set<std::string>{"text"}
                   : std::set<std::string>{"first.txt", "text", "last.txt"};
      EXPECT_EQ(TreeBelow(dest.Path()), tree);
    }
  }
  EXPECT_GE(applied, 8);
}

INSTANTIATE_TEST_SUITE_P(Peers, DamagedEntry, ::testing::ValuesIn(kPeerArchives), Label);

// ---- Passwords ---------------------------------------------------------------

TEST_F(MethodExtractTest, AesEntriesWithAWrongOrNoPasswordAreSkipped) {
  for (const char* archive : {"aes128.zip", "aes192.zip", "aes256.zip", "aes256_stored.zip"}) {
    SCOPED_TRACE(archive);
    const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(MethodFixture(archive)));
    ASSERT_EQ(zOpenZipFile(MethodFixture(archive).c_str()), 0);
    for (const char* guess : {"", "secret", "Secret ", "Secre"}) {
      const std::string password =
          *guess == '\0' ? std::string() : PasswordEveryAesEntryRefuses(entries, guess);
      for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
        TempDir dest;
        ASSERT_EQ(zExtractAll(dest.Path().c_str(), password.c_str(), 0, 1, testOnly, nullptr),
                  0);
        std::vector<std::string> expected;
        for (const ZipEntry& entry : entries) {
          expected.push_back(entry.name + " skipped. Incorrect password.!");
        }
        EXPECT_EQ(ResultLines(), expected) << password;
        EXPECT_EQ(zGetSkipedFiles(), 6);
        EXPECT_TRUE(TreeBelow(dest.Path()).empty());
      }
    }
  }
}

// ---- What the library writes ----------------------------------------------------

// AES entries that the library's own builds write (zSetEncryption, every
// strength, stored and deflated, sizes on both sides of the 20 bytes below
// which nothing is deflated) read back through the exports, and refused
// with another password.
TEST_F(MethodExtractTest, AesEntriesTheLibraryWritesReadBack) {
  TempDir sources;
  std::vector<std::string> names;
  for (const std::size_t size : {0, 1, 19, 20, 21, 5000, 300000}) {
    names.push_back("s" + std::to_string(size) + ".bin");
    WriteBytes(sources.File(names.back()),
               size == 300000 ? Source("text").substr(0, size) : PseudoRandomBytes(size, 3));
  }
  struct RestoreCipher {
    ~RestoreCipher() { zSetEncryption(KELO_CIPHER_TRADITIONAL); }
  } const restore;
  for (std::int32_t cipher : {KELO_CIPHER_AES128, KELO_CIPHER_AES192, KELO_CIPHER_AES256}) {
    for (const std::int32_t level : {0, 2}) {
      SCOPED_TRACE("cipher " + std::to_string(cipher) + ", level " + std::to_string(level));
      ASSERT_EQ(zSetEncryption(cipher), 0);
      const std::string archive = scratch_.File("written.zip");
      fs::remove(archive);
      ASSERT_EQ(zCreateNewZip(archive.c_str()), 0) << zGetLastErrorAsText();
      for (const std::string& name : names) {
        ASSERT_EQ(zOrderFile(sources.File(name).c_str(), name.c_str(), 0), 0);
      }
      ASSERT_EQ(zCompressFiles("own password", level, 0, nullptr), 0) << zGetLastErrorAsText();
      zCloseZipFile();
      const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(archive));
      ASSERT_EQ(entries.size(), names.size());
      for (const ZipEntry& entry : entries) EXPECT_TRUE(IsAes(entry)) << entry.name;
      ASSERT_EQ(zOpenZipFile(archive.c_str()), 0);
      TempDir dest;
      ASSERT_EQ(zExtractAll(dest.Path().c_str(), "own password", 0, 1, 0, nullptr), 0)
          << zGetLastErrorAsText();
      std::vector<std::string> ok, refused;
      for (const std::string& name : names) {
        ok.push_back(name + " Ok.");
        refused.push_back(name + " skipped. Incorrect password.!");
        EXPECT_TRUE(ReadBytes(dest.File(name)) == ReadBytes(sources.File(name))) << name;
      }
      EXPECT_EQ(ResultLines(), ok);
      const std::string wrong = PasswordEveryAesEntryRefuses(entries, "own passwort");
      ASSERT_EQ(zExtractAll(dest.Path().c_str(), wrong.c_str(), 1, 1, 1, nullptr), 0);
      EXPECT_EQ(ResultLines(), refused);
      zCloseZipFile();
    }
  }
}

// ---- The old methods, from the test encoders --------------------------------

TEST_F(MethodExtractTest, ShrinkReduceAndImplodeEntriesExtract) {
  const std::string text = Source("text").substr(0, 60000);
  // Runs and noise (a run alone would decode the same from some flipped
  // distances).
  const std::string runs = Source("runs").substr(65000, 30000);
  struct Old {
    const char* name;
    std::uint16_t method;
    std::uint16_t flags;
    std::string (*encode)(const std::string&);
  };
  const Old olds[] = {
      {"shrunk", 1, 0, [](const std::string& d) { return ShrinkEncode(d); }},
      {"shrunk_no_clear", 1, 0,
       [](const std::string& d) { return ShrinkEncode(d, {.clearWhenFull = false}); }},
      {"reduced1", 2, 0, [](const std::string& d) { return ReduceEncode(d, {.factor = 1}); }},
      {"reduced2", 3, 0, [](const std::string& d) { return ReduceEncode(d, {.factor = 2}); }},
      {"reduced3", 4, 0, [](const std::string& d) { return ReduceEncode(d, {.factor = 3}); }},
      {"reduced4", 5, 0, [](const std::string& d) { return ReduceEncode(d, {.factor = 4}); }},
      {"imploded_8k_3", 6, 6, [](const std::string& d) { return ImplodeEncode(d); }},
      {"imploded_4k_2", 6, 0,
       [](const std::string& d) {
         return ImplodeEncode(d, {.bigWindow = false, .literalTree = false});
       }},
      {"imploded_8k_2", 6, 2,
       [](const std::string& d) {
         return ImplodeEncode(d, {.bigWindow = true, .literalTree = false});
       }},
      {"imploded_4k_3", 6, 4,
       [](const std::string& d) {
         return ImplodeEncode(d, {.bigWindow = false, .literalTree = true});
       }},
  };
  std::vector<ZipEntrySpec> zipped;
  std::vector<std::string> expected;
  for (const Old& old : olds) {
    for (const std::string* data : {&text, &runs}) {
      const std::string name = std::string(old.name) + (data == &text ? ".txt" : ".bin");
      zipped.push_back({.name = name,
                       .data = old.encode(*data),
                       .method = old.method,
                       .flags = old.flags,
                       .crc = ReferenceCrc32(*data),
                       .uncompressedSize = static_cast<std::int64_t>(data->size())});
      expected.push_back(name + " Ok.");
    }
  }
  const std::vector<ZipEntrySpec> whole = zipped;
  OpenBytes(BuildZip(whole).bytes);
  for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
    TempDir dest;
    ASSERT_EQ(zExtractAll(dest.Path().c_str(), "", 0, 1, testOnly, nullptr), 0)
        << zGetLastErrorAsText();
    EXPECT_EQ(ResultLines(), expected);
    if (testOnly) continue;
    for (std::size_t i = 0; i < zipped.size(); ++i) {
      const std::string& data = i % 2 == 0 ? text : runs;
      EXPECT_TRUE(ReadBytes(dest.File(zipped[i].name)) == data) << zipped[i].name;
    }
  }
  // Cut in half, or one byte flipped: damaged (these methods carry no end
  // of their own, so some cuts only show in the CRC).
  for (ZipEntrySpec written : whole) {
    SCOPED_TRACE(written.name);
    ZipEntrySpec cut = written;
    cut.data.resize(cut.data.size() / 2);
    ZipEntrySpec flipped = written;
    flipped.data[flipped.data.size() / 3] ^= 0x10;
    flipped.name = "flipped_" + written.name;
    OpenBytes(BuildZip({cut, flipped}).bytes);
    TempDir dest;
    ASSERT_EQ(zExtractAll(dest.Path().c_str(), "", 0, 1, 0, nullptr), 0);
    EXPECT_EQ(ResultLines(), (std::vector<std::string>{written.name + kBadCrc,
                                                       flipped.name + kBadCrc}));
    EXPECT_TRUE(TreeBelow(dest.Path()).empty());
  }
}

// ---- Progress and cancel -------------------------------------------------------

std::atomic<int> tickReadings{0};
std::atomic<int> cancelAtTick{-1};
std::atomic<std::uint32_t> tickNow{0};

std::uint32_t CountingTick() {
  if (++tickReadings == cancelAtTick.load()) zCancelOperation();
  return tickNow.fetch_add(1);
}

// A stream of a high ratio gives many windows for one buffer of input:
// the checkpoints come once a window too, so a cancel stops it within one.
TEST_F(MethodExtractTest, HighRatioStreamsReachACheckpointEveryWindow) {
  const std::vector<ZipEntry> entries =
      ReadZipEntries(ReadBytes(MethodFixture("zipfile_zeros.zip")));
  ASSERT_FALSE(entries.empty());
  struct RestoreTick {
    ~RestoreTick() { OsSetTickSourceForTests(nullptr); }
  } const restore;
  OsSetTickSourceForTests(CountingTick);
  for (const ZipEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    ASSERT_LT(entry.compressedSize, 32768u);  // one buffer of input
    OpenBytes(BuildZip({AsWritten(entry)}).bytes);
    tickReadings = 0;
    cancelAtTick = -1;
    TempDir dest;
    ASSERT_EQ(zExtractAll(dest.Path().c_str(), "", 0, 1, 1, nullptr), 0);
    const int readings = tickReadings.load();
    EXPECT_GE(readings, static_cast<int>(entry.uncompressedSize / 65536));
    cancelAtTick = readings / 2;
    tickReadings = 0;
    EXPECT_EQ(zExtractAll(dest.Path().c_str(), "", 0, 1, 0, nullptr), 3);
    EXPECT_STREQ(zGetLastErrorAsText(), "User break!");
    EXPECT_EQ(ResultLines(), (std::vector<std::string>{entry.name + kBadCrc}));
    EXPECT_TRUE(TreeBelow(dest.Path()).empty());
  }
}

}  // namespace
}  // namespace kelo::test
