// Extraction of archives that say one thing and hold another, through the
// exports: links planted in the destination, local headers that differ
// from the central directory, more data than declared and sizes of 2 GiB
// and more, existing files under entries that fail, overlapping entries,
// ciphers that cannot be decoded and names the system does not take.
#include <filesystem>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "context/platform.h"
#include "kelo.h"
#include "support/deflate_writer.h"
#include "support/test_support.h"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

constexpr char kOverlapText[] = "Overlapping entries: the structure of ZIP file is damaged!";

// Every file and folder below `root`, relative, with '/' (folders end in '/').
std::set<std::string> Listing(const std::string& root) {
  std::set<std::string> names;
  for (const auto& found : fs::recursive_directory_iterator(root)) {
    const std::string name = found.path().lexically_relative(root).generic_string();
    names.insert(found.is_directory() && !found.is_symlink() ? name + "/" : name);
  }
  return names;
}

std::pair<std::int32_t, std::int32_t> Counters() {
  std::int32_t files = -1, bytes = -1;
  EXPECT_EQ(zGetRunTimeInfo(&files, &bytes), 1);
  return {files, bytes};
}

// A stored entry encrypted with `password`, its check byte from the CRC.
ZipEntrySpec Sealed(const std::string& name, const std::string& data,
                    const std::string& password) {
  std::string header = "ABCDEFGHIJK";
  header += static_cast<char>(ReferenceCrc32(data) >> 24);
  return {.name = name,
          .data = PkwareEncrypt(password, header + data),
          .flags = 1,
          .crc = ReferenceCrc32(data),
          .uncompressedSize = static_cast<std::int64_t>(data.size())};
}

// An entry laid out as WinZip writes AES: method 99, the 0x9901 extra field
// (vendor version 2, "AE", `strength`, actual method `method`), salt,
// password verifier, data and authentication code, here random bytes. With
// a strength outside 1..3 or a method that no build decodes it is an entry
// the library cannot decode at all.
ZipEntrySpec AesEntry(const std::string& name, std::uint8_t strength = 3,
                      std::uint16_t method = 8) {
  std::string extra;
  PutU16(extra, 0x9901);
  PutU16(extra, 7);
  PutU16(extra, 2);
  extra += "AE";
  extra += static_cast<char>(strength);
  PutU16(extra, method);
  return {.name = name,
          .data = PseudoRandomBytes(16 + 2 + 40 + 10, 99),
          .method = 99,
          .flags = 1,
          .extra = extra,
          .crc = 0,
          .uncompressedSize = 40};
}

class UntrustedArchiveTest : public ContextTest {
 protected:
  std::string Dest() const { return out_.Path(); }
  void Open(const std::string& bytes) {
    zCloseZipFile();  // an archive open for reading cannot be rewritten on Windows
    const std::string path = scratch_.File("untrusted.zip");
    WriteBytes(path, bytes);
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
  }
  TempDir scratch_;
  TempDir out_;
};

// ---- The platform services behind it -------------------------------------------

TEST(OutputServicesTest, CreateNewTellsWhyItMadeNoFile) {
  TempDir dir;
  CreateFailure why = CreateFailure::kOther;
  const FileHandle f = OsCreateOutput(dir.File("new.txt"), CreateMode::kNew, &why);
  ASSERT_NE(f, kNoFile);
  EXPECT_EQ(why, CreateFailure::kNone);
  OsClose(f);
  EXPECT_EQ(OsCreateOutput(dir.File("new.txt"), CreateMode::kNew, &why), kNoFile);
  EXPECT_EQ(why, CreateFailure::kOther);
  EXPECT_EQ(OsCreateOutput(dir.File("missing/new.txt"), CreateMode::kNew, &why), kNoFile);
  EXPECT_EQ(why, CreateFailure::kOther);
  EXPECT_EQ(OsCreateOutput(dir.File(std::string(300, 'n')), CreateMode::kNew, &why), kNoFile);
  EXPECT_EQ(why, CreateFailure::kNameRefused);
}

TEST(OutputServicesTest, ReplaceTakesTheTargetsPlaceButNotAReadOnlyFileOrAFolder) {
  TempDir dir;
  WriteBytes(dir.File("new.txt"), "new");
  WriteBytes(dir.File("old.txt"), "old");
  EXPECT_TRUE(OsReplace(dir.File("new.txt"), dir.File("old.txt")));
  EXPECT_EQ(ReadBytes(dir.File("old.txt")), "new");
  EXPECT_FALSE(fs::exists(dir.File("new.txt")));
  EXPECT_TRUE(OsReplace(dir.File("old.txt"), dir.File("fresh.txt")));  // nothing to replace
  EXPECT_EQ(ReadBytes(dir.File("fresh.txt")), "new");

  WriteBytes(dir.File("locked.txt"), "locked");
  WriteBytes(dir.File("new.txt"), "new");
  ASSERT_TRUE(OsSetAttributes(dir.File("locked.txt"), kAttrReadOnly));
  EXPECT_FALSE(OsReplace(dir.File("new.txt"), dir.File("locked.txt")));
  ASSERT_TRUE(OsSetAttributes(dir.File("locked.txt"), kAttrArchive));
  EXPECT_EQ(ReadBytes(dir.File("locked.txt")), "locked");
  fs::create_directory(dir.File("folder"));
  EXPECT_FALSE(OsReplace(dir.File("new.txt"), dir.File("folder")));
  EXPECT_EQ(ReadBytes(dir.File("new.txt")), "new");
}

TEST(OutputServicesTest, NameAttributesAndCreateNewDoNotFollowALink) {
  TempDir dir, outside;
  std::error_code error;
  fs::create_symlink(outside.File("target.txt"), dir.File("dangling"), error);
  if (error || !fs::is_symlink(fs::symlink_status(dir.File("dangling")))) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  EXPECT_EQ(OsGetAttributes(dir.File("dangling")), kNoAttributes);
  EXPECT_EQ(OsGetNameAttributes(dir.File("dangling")) & kAttrFolder, 0u);
  EXPECT_NE(OsGetNameAttributes(dir.File("dangling")), kNoAttributes);
  EXPECT_EQ(OsCreateOutput(dir.File("dangling"), CreateMode::kNew), kNoFile);
  EXPECT_FALSE(fs::exists(outside.File("target.txt")));
  WriteBytes(dir.File("new.txt"), "new");
  EXPECT_TRUE(OsReplace(dir.File("new.txt"), dir.File("dangling")));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.File("dangling"))));
  EXPECT_EQ(ReadBytes(dir.File("dangling")), "new");
  EXPECT_FALSE(fs::exists(outside.File("target.txt")));
}

#ifndef _WIN32
TEST(OutputServicesTest, ReplacementTakesOnlyThePermissionsOfAFileItReplaces) {
  // The replacement holds new content: set-user-ID and set-group-ID bits do
  // not pass to it (a write into the old file would have cleared them), and
  // a link's target lends it nothing.
  TempDir dir, outside;
  WriteBytes(dir.File("tool"), "old");
  ASSERT_EQ(::chmod(dir.File("tool").c_str(), 06750), 0);
  WriteBytes(dir.File("new"), "new");
  EXPECT_TRUE(OsReplace(dir.File("new"), dir.File("tool")));
  struct stat info {};
  ASSERT_EQ(::stat(dir.File("tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);

  WriteBytes(outside.File("private"), "private");
  ASSERT_EQ(::chmod(outside.File("private").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.File("private").c_str(), dir.File("link").c_str()), 0);
  const mode_t mask = ::umask(022);
  WriteBytes(dir.File("new"), "new");
  EXPECT_TRUE(OsReplace(dir.File("new"), dir.File("link")));
  ::umask(mask);
  ASSERT_EQ(::lstat(dir.File("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadBytes(outside.File("private")), "private");
}
#endif

// ---- Links planted in the destination --------------------------------------

struct LinkCase {
  const char* label;
  bool toFolder;   // the link names a folder outside, else a file
  bool dangling;   // what it names does not exist
  bool overwrite;
  bool damaged;    // the entry fails its CRC check
  const char* line;
};

constexpr LinkCase kLinkCases[] = {
    {"FileLinkReplaced", false, false, true, false, "victim Ok."},
    {"FileLinkStaysWhenTheEntryFails", false, false, true, true, "victim skipped. BAD CRC!"},
    {"FileLinkIsAnExistingFile", false, false, false, false, "victim Skipped! File exists."},
    {"DanglingLinkReplaced", false, true, true, false, "victim Ok."},
    {"DanglingLinkIsAnExistingFile", false, true, false, false, "victim Skipped! File exists."},
#ifndef _WIN32
    // Windows takes a link to a folder for a folder: no file replaces it.
    {"FolderLinkReplaced", true, false, true, false, "victim Ok."},
    {"FolderLinkIsAnExistingFile", true, false, false, false, "victim Skipped! File exists."},
#endif
};

class PlantedLinkTest : public UntrustedArchiveTest,
                        public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLinkTest, NothingIsWrittenThroughTheLink) {
  const LinkCase& c = GetParam();
  TempDir outside;
  const std::string target = outside.File(c.toFolder ? "folder" : "target.txt");
  if (!c.dangling && c.toFolder) fs::create_directory(target);
  if (!c.dangling && !c.toFolder) WriteBytes(target, "precious");
  const std::set<std::string> outsideBefore = Listing(outside.Path());
  const std::string victim = Dest() + "victim";
  std::error_code error;
  if (c.toFolder) {
    fs::create_directory_symlink(target, victim, error);
  } else {
    fs::create_symlink(target, victim, error);
  }
  if (error || !fs::is_symlink(fs::symlink_status(victim))) {
    GTEST_SKIP() << "this system makes no symbolic links";
  }
  const std::string payload = "payload of the archive";
  Open(BuildZip({{.name = "victim", .data = payload, .crc = c.damaged ? 1 : -1}}).bytes);

  ASSERT_EQ(zExtractAll(Dest().c_str(), "", c.overwrite, 1, 0, nullptr), 0)
      << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{c.line}));
  EXPECT_EQ(Listing(outside.Path()), outsideBefore);
  if (!c.dangling && !c.toFolder) {
    EXPECT_EQ(ReadBytes(target), "precious");
  }
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"victim"}));  // no stand-in left behind
  const bool replaced = c.overwrite && !c.damaged;
  EXPECT_EQ(fs::is_symlink(fs::symlink_status(victim)), !replaced);
  if (replaced) {
    EXPECT_EQ(ReadBytes(victim), payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& test) { return std::string(test.param.label); });

// ---- What is listed is what is extracted ------------------------------------

struct BeliefCase {
  std::string label;
  std::vector<ZipEntrySpec> entries;
  std::int32_t code;
  std::string error;                          // the text of the code, when not 0
  std::vector<std::string> lines;
  std::map<std::string, std::string> files;   // what the destination then holds
};

// A fixed-code Deflate stream of `text`, literals only.
std::string FixedLiterals(const std::string& text) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  for (const char c : text) PutFixedLiteral(w, static_cast<unsigned char>(c));
  PutFixedLiteral(w, 256);
  return w.Finish();
}

std::vector<BeliefCase> BeliefCases() {
  const std::string stream = FixedLiterals("deflated text");
  ZipEntrySpec checkByte = Sealed("sealed.txt", "sealed text", "secret");
  checkByte.local.crc = static_cast<std::int64_t>(ReferenceCrc32("sealed text") ^ 0xFF000000u);
  // The whole sealed entry is there (with another password than the one
  // given), but its compressed size leaves 9 of the header's 12 bytes: the
  // 3 behind them are not the entry's to read, and no password is checked.
  ZipEntrySpec cut = Sealed("cut.txt", "sealed text", "other");
  cut.compressedSize = 9;
  return {
      {"LocalNameIsNotUsed",
       {{.name = "readme.txt", .data = "hello", .local = {.name = ".profile"}}},
       0, "", {"readme.txt Ok."}, {{"readme.txt", "hello"}}},
      {"EmptyLocalNameMakesNoFolder",
       {{.name = "data.bin", .data = "payload", .local = {.name = ""}}},
       0, "", {"data.bin Ok."}, {{"data.bin", "payload"}}},
      {"CentralMethodDecides",
       {{.name = "first.txt", .data = "1"},
        {.name = "lz77.bin", .data = "abc", .method = 19, .local = {.method = 0}}},
       2, "lz77.bin is compressed with not supported old method!", {"first.txt Ok."},
       {{"first.txt", "1"}}},
      {"LocalSizesAndCrcAreNotUsed",
       {{.name = "sized.txt",
         .data = "0123456789",
         .local = {.crc = 0, .compressedSize = 3, .uncompressedSize = 3}}},
       0, "", {"sized.txt Ok."}, {{"sized.txt", "0123456789"}}},
      // Data behind the compressed size belong to no entry that was checked
      // for overlaps: they are not read as this entry's.
      {"StoredDataEndsAtTheCompressedSize",
       {{.name = "short.bin", .data = "0123456789", .compressedSize = 4},
        {.name = "after.txt", .data = "after"}},
       0, "", {"short.bin skipped. BAD CRC!", "after.txt Ok."}, {{"after.txt", "after"}}},
      {"DeflateStreamEndsWithinTheCompressedSize",
       {{.name = "short.bin", .data = stream, .method = 8, .crc = ReferenceCrc32("deflated text"),
         .compressedSize = static_cast<std::int64_t>(stream.size() - 1),
         .uncompressedSize = 13},
        {.name = "whole.bin", .data = stream, .method = 8, .crc = ReferenceCrc32("deflated text"),
         .uncompressedSize = 13}},
       0, "", {"short.bin skipped. BAD CRC!", "whole.bin Ok."}, {{"whole.bin", "deflated text"}}},
      {"LocalFlagsAreNotUsed",
       {{.name = "plain.txt", .data = "not encrypted", .local = {.flags = 1}}},
       0, "", {"plain.txt Ok."}, {{"plain.txt", "not encrypted"}}},
      {"CheckByteFromTheCentralCrc", {checkByte}, 0, "", {"sealed.txt Ok."},
       {{"sealed.txt", "sealed text"}}},
      {"EncryptionHeaderCutByTheCompressedSize", {cut, {.name = "after.txt", .data = "after"}},
       0, "", {"cut.txt skipped. BAD CRC!", "after.txt Ok."}, {{"after.txt", "after"}}},
      {"FolderNameWithDataIsSkipped",
       {{.name = "dir/", .data = "hidden data"}, {.name = "after.txt", .data = "after"}},
       0, "", {"dir\\ skipped. Folder entry with data!", "after.txt Ok."},
       {{"after.txt", "after"}}},
  };
}

class CentralRecordTest : public UntrustedArchiveTest,
                          public ::testing::WithParamInterface<BeliefCase> {};

TEST_P(CentralRecordTest, DecidesNameMethodFlagsSizesAndCrc) {
  const BeliefCase& c = GetParam();
  Open(BuildZip(c.entries).bytes);
  EXPECT_EQ(zExtractAll(Dest().c_str(), "secret", 0, 1, 0, nullptr), c.code);
  EXPECT_EQ(zGetLastErrorAsText(), c.error);
  EXPECT_EQ(ResultLines(), c.lines);
  std::set<std::string> expected;
  for (const auto& [name, bytes] : c.files) {
    expected.insert(name);
    EXPECT_EQ(ReadBytes(Dest() + name), bytes) << name;
  }
  EXPECT_EQ(Listing(Dest()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CentralRecordTest, ::testing::ValuesIn(BeliefCases()),
                         [](const auto& test) { return test.param.label; });

TEST_F(UntrustedArchiveTest, FolderNameWithDataIsSkippedInTestModeToo) {
  Open(BuildZip({{.name = "dir/", .data = "hidden data"}}).bytes);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\ skipped. Folder entry with data!"}));
  EXPECT_EQ(zGetSkipedFiles(), 1);
  EXPECT_EQ(Counters(), std::make_pair(1, 11));
}

TEST_F(UntrustedArchiveTest, FolderThatCannotBeMadeIsSkippedWithALine) {
  // A file "a", then a folder entry of the same name; a folder below a file.
  Open(BuildZip({{.name = "a", .data = "a file"},
                 {.name = "a/"},
                 {.name = "a/b/"},
                 {.name = "c/"}})
           .bytes);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"a Ok.", "a\\ Skipped! File exists.",
                                                     "a\\b\\ skipped. Can not create folder!",
                                                     "c\\ Ok."}));
  EXPECT_EQ(zGetSkipedFiles(), 2);
  EXPECT_EQ(Counters(), std::make_pair(4, 6));
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"a", "c/"}));
  EXPECT_EQ(ReadBytes(Dest() + "a"), "a file");
}

// ---- Declared sizes ----------------------------------------------------------

TEST_F(UntrustedArchiveTest, MoreDataThanDeclaredStopsAtTheDeclaredSize) {
  // One fixed-code block that decodes to 1 000 000 bytes, in an entry that
  // declares 82 496 of them: with the CRC of all the data, and with the
  // CRC of the declared part.
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  PutFixedLiteral(w, 'x');
  for (int i = 0; i < 3875; ++i) PutFixedMatch(w, 258, 1);
  PutFixedMatch(w, 249, 1);
  PutFixedLiteral(w, 256);
  const std::string stream = w.Finish();
  const std::string all(1000000, 'x');
  for (std::uint32_t crc : {ReferenceCrc32(all), ReferenceCrc32(all.substr(0, 82496))}) {
    Open(BuildZip({{.name = "bomb.bin", .data = stream, .method = 8, .crc = crc,
                    .uncompressedSize = 82496},
                   {.name = "after.txt", .data = "after"}})
             .bytes);
    for (KeloBool testOnly : {KeloBool{0}, KeloBool{1}}) {
      ASSERT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, testOnly, nullptr), 0);
      EXPECT_EQ(ResultLines(),
                (std::vector<std::string>{"bomb.bin skipped. BAD CRC!", "after.txt Ok."}));
      EXPECT_EQ(Counters(), std::make_pair(2, 82496 + 5));  // not a byte more was written
      EXPECT_FALSE(fs::exists(Dest() + "bomb.bin"));
    }
  }
}

// A fixed-code block that decodes to 'x' and then `matches` copies of 258
// bytes at distance 1: 13 bits for every 258 bytes.
std::string RunOfX(int matches) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  PutFixedLiteral(w, 'x');
  for (int i = 0; i < matches; ++i) PutFixedMatch(w, 258, 1);
  PutFixedLiteral(w, 256);
  return w.Finish();
}

TEST_F(UntrustedArchiveTest, DecoderInputEndsAtTheDeclaredCompressedSize) {
  // Entries that declare 5 bytes of data whose streams run on behind them
  // (as they would into a kernel that other entries share): decoding stops
  // where the 5 bytes end, and what 5 bytes hold is all that is decoded.
  const std::string fixed = RunOfX(4000);  // 1 032 001 bytes of output
  BitWriter stored;
  stored.Put(0, 1);  // BFINAL: more blocks follow
  stored.Put(0, 2);  // BTYPE: stored
  stored.AlignToByte();
  stored.Put(0xFFFF, 16);  // LEN
  stored.Put(0x0000, 16);  // NLEN
  const std::string storedStream = stored.Finish() + std::string(0xFFFF, 's');
  struct Case {
    const char* label;
    std::string stream;
    std::uint32_t size;
    std::uint32_t mostBytes;  // what 5 bytes of the stream can give
  };
  const Case cases[] = {
      {"fixed", fixed, 1 + 258 * 4000, 1 + 2 * 258},
      {"stored", storedStream, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipEntrySpec runOn{.name = "bomb.bin",
                       .data = c.stream,
                       .method = 8,
                       .crc = 0,
                       .compressedSize = 5,
                       .uncompressedSize = c.size};
    Open(BuildZip({runOn, {.name = "after.txt", .data = "after"}}).bytes);
    for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
      ASSERT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, testOnly, nullptr), 0)
          << zGetLastErrorAsText();
      EXPECT_EQ(ResultLines(),
                (std::vector<std::string>{"bomb.bin skipped. BAD CRC!", "after.txt Ok."}));
      const auto [files, bytes] = Counters();
      EXPECT_EQ(files, 2);
      EXPECT_LE(static_cast<std::uint32_t>(bytes), c.mostBytes + 5);
      ASSERT_EQ(zExtractOne(0, Dest().c_str(), "", 1, 1, testOnly, nullptr), 0);
      EXPECT_LE(static_cast<std::uint32_t>(Counters().second), c.mostBytes);
      EXPECT_FALSE(fs::exists(Dest() + "bomb.bin"));
    }
  }
}

// CRC-32 of `count` copies of `byte`, by combining the CRCs of halves
// (multiplication by x^(8n) modulo the polynomial, reflected), so that the
// CRC of gigabytes takes microseconds.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

std::uint32_t XPower8n(std::uint64_t n) {  // x^(8n) mod p
  std::uint32_t result = 1u << 31;        // x^0
  std::uint32_t square = 1u << 23;        // x^8
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result = MultiplyModP(result, square);
    square = MultiplyModP(square, square);
  }
  return result;
}

std::uint32_t CrcOfRun(char byte, std::uint64_t count) {
  auto combine = [](std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    return MultiplyModP(XPower8n(secondLength), first) ^ second;
  };
  std::uint32_t crc = 0;       // of the empty run
  std::uint64_t length = 0;
  std::uint32_t block = ReferenceCrc32(std::string(1, byte));
  std::uint64_t blockLength = 1;
  for (std::uint64_t n = count; n != 0; n >>= 1) {
    if ((n & 1) != 0) {
      crc = length == 0 ? block : combine(crc, block, blockLength);
      length += blockLength;
    }
    block = combine(block, block, blockLength);
    blockLength *= 2;
  }
  return crc;
}

TEST_F(UntrustedArchiveTest, CrcOfARunAgreesWithTheBitwiseCrc) {
  for (std::size_t n : {1u, 2u, 3u, 255u, 1000u, 65537u}) {
    EXPECT_EQ(CrcOfRun('z', n), ReferenceCrc32(std::string(n, 'z'))) << n;
  }
}

TEST_F(UntrustedArchiveTest, EntryOf2GiBAndMoreIsTestedInFull) {
  // A dynamic block: 'z' (1 bit), end of block and length 258 (2 bits
  // each), one distance code (distance 1): 3 bits for every 258 bytes.
  constexpr std::uint64_t kSize = 0x80000000ull + 11;
  std::vector<int> litLen(286, 0);
  litLen['z'] = 1;
  litLen[256] = 2;
  litLen[285] = 2;
  const std::vector<int> dist = {1};
  const std::vector<std::uint32_t> litLenCodes = CanonicalCodes(litLen);
  const std::vector<std::uint32_t> distCodes = CanonicalCodes(dist);
  BitWriter w;
  PutDynamicHeader(w, true, litLen, dist);
  w.PutCode(litLenCodes['z'], 1);
  const std::uint64_t matches = (kSize - 1) / 258;
  for (std::uint64_t i = 0; i < matches; ++i) PutMatch(w, litLenCodes, litLen, distCodes, dist, 258, 1);
  for (std::uint64_t i = 1 + matches * 258; i < kSize; ++i) w.PutCode(litLenCodes['z'], 1);
  w.PutCode(litLenCodes[256], 2);
  Open(BuildZip({{.name = "big.bin",
                  .data = w.Finish(),
                  .method = 8,
                  .crc = CrcOfRun('z', kSize),
                  .uncompressedSize = static_cast<std::int64_t>(kSize)}})
           .bytes);
  EXPECT_EQ(static_cast<std::uint32_t>(zGetFileSize(0)), 0x8000000Bu);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"big.bin Ok."}));
  const auto [files, bytes] = Counters();
  EXPECT_EQ(files, 1);
  EXPECT_EQ(static_cast<std::uint32_t>(bytes), 0x8000000Bu);  // the low 32 bits
}

// ---- An existing file under an entry that fails --------------------------------

struct ReplaceCase {
  std::string label;
  ZipEntrySpec entry;  // named keep.txt
  std::int32_t code;
  std::string error;
  std::vector<std::string> lines;
};

std::vector<ReplaceCase> ReplaceCases() {
  ZipEntrySpec truncated = {.name = "keep.txt", .data = std::string(3000, 'n')};
  truncated.uncompressedSize = 5000000;  // more than the archive holds
  return {
      {"UnsupportedMethod", {.name = "keep.txt", .data = "new", .method = 19}, 2,
       "keep.txt is compressed with not supported old method!", {}},
      {"AesOverUnsupportedMethod", AesEntry("keep.txt", 3, 19), 2,
       "keep.txt is compressed with not supported old method!", {}},
      {"AesWrongPassword", AesEntry("keep.txt"), 0, "",
       {"keep.txt skipped. Incorrect password.!"}},
      {"BadCrc", {.name = "keep.txt", .data = "new", .crc = 1}, 0, "",
       {"keep.txt skipped. BAD CRC!"}},
      {"TruncatedData", truncated, 0, "", {"keep.txt skipped. BAD CRC!"}},
      {"WrongPassword", Sealed("keep.txt", "new", "other"), 0, "",
       {"keep.txt skipped. Incorrect password.!"}},
  };
}

class ExistingFileTest : public UntrustedArchiveTest,
                         public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ExistingFileTest, StaysAsItWasWhenTheEntryFails) {
  const ReplaceCase& c = GetParam();
  WriteBytes(Dest() + "keep.txt", "precious");
  Open(BuildZip({c.entry}).bytes);
  EXPECT_EQ(zExtractAll(Dest().c_str(), "secret", 1, 1, 0, nullptr), c.code);
  EXPECT_EQ(zGetLastErrorAsText(), c.error);
  EXPECT_EQ(ResultLines(), c.lines);
  EXPECT_EQ(ReadBytes(Dest() + "keep.txt"), "precious");
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"keep.txt"}));  // no stand-in left behind
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingFileTest, ::testing::ValuesIn(ReplaceCases()),
                         [](const auto& test) { return test.param.label; });

TEST_F(UntrustedArchiveTest, ExistingFileIsReplacedWhenTheEntryIsComplete) {
  fs::create_directory(Dest() + "dir");
  WriteBytes(Dest() + "dir/keep.txt", "precious");
  const std::string data(100000, 'r');
  Open(BuildZip({{.name = "dir/keep.txt", .data = data, .dosTime = 0x6000, .dosDate = 0x5A21}})
           .bytes);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\keep.txt Ok."}));
  EXPECT_EQ(ReadBytes(Dest() + "dir/keep.txt"), data);
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"dir/", "dir/keep.txt"}));
  const FileHandle f = OsOpenForAttributes(Dest() + "dir/keep.txt");
  ASSERT_NE(f, kNoFile);
  std::uint16_t date = 0, time = 0;
  EXPECT_TRUE(OsGetFileTime(f, date, time));
  OsClose(f);
  EXPECT_EQ(date, 0x5A21);
  EXPECT_EQ(time, 0x6000);
}

TEST_F(UntrustedArchiveTest, ReadOnlyFileIsNotReplaced) {
  const std::string path = Dest() + "keep.txt";
  WriteBytes(path, "precious");
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  Open(BuildZip({{.name = "keep.txt", .data = "new"}}).bytes);
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 0, nullptr), 6);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "Error creating file " + path + " !");
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(ReadBytes(path), "precious");
  EXPECT_EQ(Listing(Dest()), (std::set<std::string>{"keep.txt"}));
}

// ---- Overlapping entries ----------------------------------------------------------

// "outer.bin" is stored, and its data are a whole second entry, local header
// and all, that the central directory also lists as "inner.txt".
ZipImage NestedEntries(const std::vector<std::size_t>& centralOrder) {
  const ZipImage inner = BuildZip({{.name = "inner.txt", .data = "inner data"}});
  const std::string innerRecord = inner.bytes.substr(0, inner.centralDirOffset);
  ZipImage image = BuildZip({{.name = "outer.bin", .data = innerRecord},
                             {.name = "inner.txt", .data = "inner data"}},
                            "", centralOrder);
  PatchU32(image.bytes, image.centralOffsets[1] + 42,
           static_cast<std::uint32_t>(image.localOffsets[0] + 30 + 9));
  return image;
}

TEST_F(UntrustedArchiveTest, EntryInsideAnotherIsRefusedBeforeItIsDecoded) {
  // Overlaps are found when the archive is opened: both entries are
  // refused, in every order and call, and before anything is written.
  for (const std::vector<std::size_t>& order : {std::vector<std::size_t>{0, 1},
                                                std::vector<std::size_t>{1, 0}}) {
    TempDir dest;
    Open(NestedEntries(order).bytes);
    for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
      EXPECT_EQ(zExtractAll(dest.Path().c_str(), "", 0, 1, testOnly, nullptr), 1);
      EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
      EXPECT_TRUE(ResultLines().empty());
      for (std::int32_t index : {0, 1}) {
        EXPECT_EQ(zExtractOne(index, dest.Path().c_str(), "", 1, 1, testOnly, nullptr), 1);
        EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
        EXPECT_TRUE(ResultLines().empty());
      }
    }
    EXPECT_TRUE(Listing(dest.Path()).empty());
  }
}

TEST_F(UntrustedArchiveTest, TwoCentralRecordsOfOneEncryptedLocalRecordAreRefused) {
  const ZipEntrySpec sealed = Sealed("locked.txt", "the secret text", "secret");
  ZipEntrySpec again = sealed;
  again.name = "again.txt";
  ZipImage image = BuildZip({sealed, again});
  PatchU32(image.bytes, image.centralOffsets[1] + 42,
           static_cast<std::uint32_t>(image.localOffsets[0]));
  Open(image.bytes);
  EXPECT_EQ(zExtractAll(Dest().c_str(), "secret", 0, 1, 0, nullptr), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
  EXPECT_TRUE(ResultLines().empty());
  EXPECT_TRUE(Listing(Dest()).empty());
}

// The classic bomb: many central records of one local record, whose sizes
// and CRC are right; each one alone is a sound entry.
ZipImage SharedRecordBomb(int records, const std::string& data) {
  std::vector<ZipEntrySpec> entries;
  for (int i = 0; i < records; ++i) {
    entries.push_back({.name = "copy" + std::to_string(i) + ".bin", .data = data, .method = 0});
  }
  ZipImage image = BuildZip(entries);
  for (int i = 1; i < records; ++i) {
    PatchU32(image.bytes, image.centralOffsets[static_cast<std::size_t>(i)] + 42,
             static_cast<std::uint32_t>(image.localOffsets[0]));
  }
  return image;
}

TEST_F(UntrustedArchiveTest, OverlappingEntriesAreRefusedInEveryCall) {
  Open(SharedRecordBomb(100, std::string(20000, 'k')).bytes);
  ASSERT_EQ(zGetTotalFiles(), 100);
  for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
    for (std::int32_t index = 0; index < 100; ++index) {
      EXPECT_EQ(zExtractOne(index, Dest().c_str(), "", 1, 1, testOnly, nullptr), 1) << index;
      EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
      EXPECT_EQ(Counters(), std::make_pair(0, 0));
    }
    zSelectFile(42, 1);
    EXPECT_EQ(zExtractSelected(Dest().c_str(), "", 1, 1, testOnly, nullptr), 1);
    EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
    EXPECT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, testOnly, nullptr), 1);
    EXPECT_TRUE(ResultLines().empty());
  }
  EXPECT_TRUE(Listing(Dest()).empty());
}

TEST_F(UntrustedArchiveTest, EntriesBesideAnOverlapAreSound) {
  // Only the entries that share bytes are refused: others come out, in a
  // call of their own and in a call that ends at the first refused one.
  ZipImage image = BuildZip({{.name = "first.txt", .data = "first"},
                             {.name = "shared.bin", .data = "shared bytes"},
                             {.name = "again.bin", .data = "shared bytes"},
                             {.name = "last.txt", .data = "last"}});
  PatchU32(image.bytes, image.centralOffsets[2] + 42,
           static_cast<std::uint32_t>(image.localOffsets[1]));
  Open(image.bytes);
  for (std::int32_t index : {0, 3}) {
    EXPECT_EQ(zExtractOne(index, Dest().c_str(), "", 1, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  }
  EXPECT_EQ(ReadBytes(Dest() + "first.txt"), "first");
  EXPECT_EQ(ReadBytes(Dest() + "last.txt"), "last");
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 1, nullptr), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"first.txt Ok."}));
}

TEST_F(UntrustedArchiveTest, OverlapsAreFoundWhereverTheDirectoryTurnsBack) {
  // The directory lists local headers in their order for a while, with two
  // records of one local header among them, then one that starts in front
  // of those before it: every entry that shares bytes is refused, the
  // others are sound, whichever entry turns the order back.
  for (const std::size_t back : {std::size_t{3}, std::size_t{4}, std::size_t{5}}) {
    SCOPED_TRACE("the directory turns back at entry " + std::to_string(back));
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < 6; ++i) {
      entries.push_back({.name = "e" + std::to_string(i) + ".txt",
                         .data = std::string(40, static_cast<char>('a' + i))});
    }
    ZipImage image = BuildZip(entries);
    // Entry 2 is a second record of entry 1's local header; entry `back`
    // one of entry 0's.
    PatchU32(image.bytes, image.centralOffsets[2] + 42,
             static_cast<std::uint32_t>(image.localOffsets[1]));
    PatchU32(image.bytes, image.centralOffsets[back] + 42,
             static_cast<std::uint32_t>(image.localOffsets[0]));
    Open(image.bytes);
    for (std::int32_t index = 0; index < 6; ++index) {
      const bool shares =
          index == 0 || index == 1 || index == 2 || index == static_cast<std::int32_t>(back);
      EXPECT_EQ(zExtractOne(index, Dest().c_str(), "", 1, 1, 1, nullptr), shares ? 1 : 0) << index;
      if (shares) {
        EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText) << index;
      }
    }
  }
}

TEST_F(UntrustedArchiveTest, EntryRunningIntoTheCentralDirectoryIsRefused) {
  ZipImage image = BuildZip({{.name = "a.txt", .data = "alpha"}});
  PatchU32(image.bytes, image.centralOffsets[0] + 20, 6);  // compressed size: one byte more
  Open(image.bytes);
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), kOverlapText);
  EXPECT_TRUE(ResultLines().empty());
  EXPECT_TRUE(Listing(Dest()).empty());
}

TEST_F(UntrustedArchiveTest, DirectorySizeWrittenTooLargeRefusesNoSoundEntry) {
  // The end record's directory size counts 12 bytes of the end record too,
  // as a careless writer may do: the directory's offset still holds.
  ZipImage image = BuildZip({{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = "beta"}});
  PatchU32(image.bytes, image.endRecordOffset + 12,
           static_cast<std::uint32_t>(image.endRecordOffset - image.centralDirOffset + 12));
  Open(image.bytes);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"a.txt Ok.", "b.txt Ok."}));
}

// ---- Ciphers that cannot be decoded --------------------------------------------

TEST_F(UntrustedArchiveTest, UndecodableAesAndStrongEncryptionAreUnsupportedMethods) {
  struct Case {
    ZipEntrySpec entry;
    const char* error;
  };
  ZipEntrySpec noField = AesEntry("bare.txt");
  noField.extra.clear();
  const Case cases[] = {
      {AesEntry("aes.txt", 4), "aes.txt is compressed with not supported old method!"},
      {AesEntry("lz77.txt", 1, 19), "lz77.txt is compressed with not supported old method!"},
      {AesEntry("nested.txt", 2, 99), "nested.txt is compressed with not supported old method!"},
      {noField, "bare.txt is compressed with not supported old method!"},
      {{.name = "strong.bin", .data = PseudoRandomBytes(64, 6), .method = 8, .flags = 0x41},
       "strong.bin is compressed with not supported old method!"},
  };
  for (const Case& c : cases) {
    Open(BuildZip({{.name = "first.txt", .data = "1"}, c.entry}).bytes);
    for (const char* password : {"secret", ""}) {
      for (KeloBool testOnly : {KeloBool{1}, KeloBool{0}}) {
        TempDir dest;
        EXPECT_EQ(zExtractAll(dest.Path().c_str(), password, 0, 1, testOnly, nullptr), 2);
        EXPECT_STREQ(zGetLastErrorAsText(), c.error);
        EXPECT_EQ(ResultLines(), (std::vector<std::string>{"first.txt Ok."}));
        EXPECT_EQ(Listing(dest.Path()),
                  testOnly ? std::set<std::string>{} : std::set<std::string>{"first.txt"});
      }
    }
  }
}

// ---- Names the system does not take -------------------------------------------

TEST_F(UntrustedArchiveTest, NameTooLongForTheFileSystemIsSkippedAndTheOthersGoOn) {
  const std::string longName(300, 'n');  // POSIX file systems take 255 bytes a component
  Open(BuildZip({{.name = "ok1.txt", .data = "1"},
                 {.name = longName + ".txt", .data = "long"},
                 {.name = "deep/" + longName + "/f.txt", .data = "deeper"},
                 {.name = "ok2.txt", .data = "2"}})
           .bytes);
  for (KeloBool overwrite : {KeloBool{0}, KeloBool{1}}) {
    TempDir dest;
    ASSERT_EQ(zExtractAll(dest.Path().c_str(), "", overwrite, 1, 0, nullptr), 0)
        << zGetLastErrorAsText();
    EXPECT_EQ(ResultLines(),
              (std::vector<std::string>{
                  "ok1.txt Ok.", longName + ".txt skipped. Name too long or invalid!",
                  "deep\\" + longName + "\\f.txt skipped. Name too long or invalid!",
                  "ok2.txt Ok."}));
    EXPECT_EQ(zGetSkipedFiles(), 2);
    EXPECT_EQ(Counters(), std::make_pair(4, 1 + 4 + 6 + 1));
    EXPECT_EQ(Listing(dest.Path()), (std::set<std::string>{"ok1.txt", "deep/", "ok2.txt"}));
    EXPECT_EQ(ReadBytes(dest.File("ok2.txt")), "2");
  }
}

}  // namespace
}  // namespace kelo::test
