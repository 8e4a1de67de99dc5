// Extraction of stored entries through the exports: output bytes, result
// lines and counters, the overwrite rule, test mode, damaged entries and
// headers, data descriptors, passwords and hostile names.
#include <filesystem>
#include <fstream>
#include <set>

#include "context/platform.h"
#include "kelo.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// The process's umask, read by setting it and putting it back.
mode_t ProcessUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}
#endif

std::string Backslashed(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

std::string AfterLastSeparator(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// A file of the peer-made fixtures' source tree (its names are UTF-8).
std::string TreeFile(const std::string& storedName) {
  const std::string path = FixtureDir() + "tree/" + storedName;
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::pair<std::int32_t, std::int32_t> Counters() {
  std::int32_t files = -1, bytes = -1;
  EXPECT_EQ(zGetRunTimeInfo(&files, &bytes), 1);
  return {files, bytes};
}

class ExtractTest : public ContextTest {
 protected:
  std::string Dest() const { return out_.Path(); }
  std::string Archive(const std::string& name, const std::string& bytes) {
    zCloseZipFile();  // an archive open for reading cannot be rewritten on Windows
    const std::string path = scratch_.File(name);
    WriteBytes(path, bytes);
    return path;
  }
  void Open(const std::string& path) { ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText(); }
  TempDir scratch_;
  TempDir out_;
};

// ---- Peer-made stored archives -----------------------------------------

TEST_F(ExtractTest, InfoZipStoredTreeExtractsByteForByteWithItsFolders) {
  const std::string archive = FixtureDir() + "infozip_stored.zip";
  const std::vector<ExpectedEntry> entries = ReadExpectation(archive);
  ASSERT_FALSE(entries.empty());
  Open(archive);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0) << zGetLastErrorAsText();

  std::vector<std::string> expectedLines;
  std::int64_t totalBytes = 0;
  for (const ExpectedEntry& e : entries) {
    expectedLines.push_back(Backslashed(e.storedName) + " Ok.");
    totalBytes += e.size;
    const std::string path = Dest() + e.storedName;
    if (e.storedName.back() == '/') {
      EXPECT_TRUE(fs::is_directory(path)) << path;
      continue;
    }
    EXPECT_EQ(ReadBytes(path), TreeFile(e.storedName)) << path;
#ifdef _WIN32
    // The file's time is the stored DOS time, read as local time.
    const FileHandle f = OsOpenForAttributes(path);
    ASSERT_NE(f, kNoFile);
    std::uint16_t date = 0, time = 0;
    EXPECT_TRUE(OsGetFileTime(f, date, time));
    OsClose(f);
    EXPECT_EQ(date, e.date) << path;
    EXPECT_EQ(time, e.time) << path;
#else
    // Info-ZIP zip on Linux records each file's mode and its time to the
    // second (the extended timestamp field), and both come back.
    struct stat extracted {}, source {};
    ASSERT_EQ(::stat(path.c_str(), &extracted), 0) << path;
    ASSERT_EQ(::stat((FixtureDir() + "tree/" + e.storedName).c_str(), &source), 0) << path;
    EXPECT_EQ(extracted.st_mtime, source.st_mtime) << path;
    EXPECT_EQ(extracted.st_mode & 07777, source.st_mode & 07777 & ~ProcessUmask()) << path;
#endif
  }
  EXPECT_EQ(ResultLines(), expectedLines);
  EXPECT_EQ(Counters(), std::make_pair(static_cast<std::int32_t>(entries.size()),
                                       static_cast<std::int32_t>(totalBytes)));
  EXPECT_EQ(zGetSkipedFiles(), 0);
  EXPECT_TRUE(fs::is_directory(Dest() + "empty_folder"));
  EXPECT_EQ(fs::file_size(Dest() + "docs/empty.txt"), 0u);
}

TEST_F(ExtractTest, WithoutKeepPathsFilesLandInTheDestinationItself) {
  const std::string archive = FixtureDir() + "infozip_stored.zip";
  const std::vector<ExpectedEntry> entries = ReadExpectation(archive);
  Open(archive);
  ASSERT_EQ(zExtractAll(Dest().c_str(), nullptr, 0, 0, 0, nullptr), 0) << zGetLastErrorAsText();
  std::vector<std::string> expectedLines;
  std::set<std::string> expectedTree;
  for (const ExpectedEntry& e : entries) {
    const std::string name = AfterLastSeparator(e.storedName);
    expectedLines.push_back(name + " Ok.");  // a folder entry gives " Ok."
    if (!name.empty()) {
      expectedTree.insert(DiskName(name));
      EXPECT_EQ(ReadBytes(Dest() + name), TreeFile(e.storedName));
    }
  }
  EXPECT_EQ(ResultLines(), expectedLines);
  EXPECT_EQ(TreeBelow(Dest()), expectedTree);  // no folder was made
}

TEST_F(ExtractTest, SameArchiveTwiceInOneProcessGivesTheSameResult) {
  const std::string archive = FixtureDir() + "infozip_stored.zip";
  Open(archive);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 0, nullptr), 0);
  const std::vector<std::string> first = ResultLines();
  const auto counters = Counters();
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), first);
  EXPECT_EQ(Counters(), counters);
}

struct EncryptedFixture {
  const char* archive;
  bool utf8Flag;  // the peer flags its non-ASCII names as UTF-8
};

// What a file extracted from a peer's entry holds, read under the name it
// gets on disk: a flagged name is UTF-8 on both systems; an unflagged one
// is what DiskName says.
std::string ExtractedFile(const std::string& dest, const std::string& stored, bool utf8Flag) {
  const std::string name = utf8Flag ? stored : DiskName(stored);
  const std::string path = dest + name;
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EncryptedPeerTest : public ExtractTest,
                          public ::testing::WithParamInterface<EncryptedFixture> {};

TEST_P(EncryptedPeerTest, RightPasswordExtractsWrongOrEmptyOneSkips) {
  const std::string archive = FixtureDir() + GetParam().archive;
  const std::vector<ExpectedEntry> entries = ReadExpectation(archive);
  ASSERT_FALSE(entries.empty());
  Open(archive);
  ASSERT_EQ(zExtractAll(Dest().c_str(), "secret", 0, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  std::vector<std::string> okLines, refusedLines;
  std::int32_t encryptedCount = 0;
  for (const ExpectedEntry& e : entries) {
    okLines.push_back(Backslashed(e.storedName) + " Ok.");
    if (e.storedName.back() != '/') {
      EXPECT_EQ(ExtractedFile(Dest(), e.storedName, GetParam().utf8Flag), TreeFile(e.storedName));
    }
    if (e.encrypted) {
      ++encryptedCount;
      refusedLines.push_back(AfterLastSeparator(e.storedName) + " skipped. Incorrect password.!");
    } else {
      refusedLines.push_back(Backslashed(e.storedName) + " Ok.");
    }
  }
  EXPECT_EQ(ResultLines(), okLines);
  ASSERT_GT(encryptedCount, 0);

  // No password: every encrypted entry is refused, nothing is written.
  TempDir empty;
  ASSERT_EQ(zExtractAll(empty.Path().c_str(), "", 0, 1, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), refusedLines);
  EXPECT_EQ(zGetSkipedFiles(), encryptedCount);
  // A wrong password that the check byte of every entry refuses (the
  // peers' encryption headers are random: a fixed wrong password would
  // pass the check of an entry one time in 256): refused as no password is.
  TempDir wrong;
  const std::string refused = PasswordRefusedByEveryEntry(archive, "wrong");
  ASSERT_EQ(zExtractAll(wrong.Path().c_str(), refused.c_str(), 0, 1, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), refusedLines) << refused;
  EXPECT_EQ(zGetSkipedFiles(), encryptedCount);
  for (const ExpectedEntry& e : entries) {
    if (e.encrypted) {
      EXPECT_FALSE(fs::exists(wrong.Path() + e.storedName)) << e.storedName;
    }
  }

  // A wrong password that passes an entry's check byte decrypts its data to
  // noise: the entry is damaged, BAD CRC, and nothing of it stays on disk.
  // Deflate data may instead decrypt to a block of the reserved type 3,
  // which ends the call with code 1 as such a block always does.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExpectedEntry& e = entries[i];
    if (!e.encrypted || e.size == 0) continue;
    const std::string passing = PasswordPassingTheCheckOf(archive, i, "secret", "wrong");
    SCOPED_TRACE(e.storedName + " with " + passing);
    TempDir dest;
    const std::int32_t result =
        zExtractOne(static_cast<std::int32_t>(i), dest.Path().c_str(), passing.c_str(), 0, 1, 0,
                    nullptr);
    if (result == 0) {
      EXPECT_EQ(ResultLines(),
                (std::vector<std::string>{Backslashed(e.storedName) + " skipped. BAD CRC!"}));
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(Ctx.EntryList[i].Method, 8);
      EXPECT_STREQ(zGetLastErrorAsText(), "The structure of ZIP file is damaged!");
    }
    EXPECT_FALSE(fs::exists(dest.Path() + e.storedName));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, EncryptedPeerTest,
                         ::testing::Values(EncryptedFixture{"infozip_stored_encrypted.zip", false},
                                           EncryptedFixture{"sevenzip_stored_encrypted.zip", true},
                                           EncryptedFixture{"infozip_encrypted.zip", false},
                                           EncryptedFixture{"sevenzip_encrypted.zip", true}),
                         [](const auto& test) {
                           std::string label = test.param.archive;
                           return label.substr(0, label.find('.'));
                         });

// ---- Overwrite rule and test mode ----------------------------------------

ZipImage ThreeFiles() {
  return BuildZip({{.name = "dir/a.txt", .data = "alpha", .dosTime = 0x6000, .dosDate = 0x5A21},
                   {.name = "b.txt", .data = std::string(70000, 'b')},
                   {.name = "dir/c.txt", .data = "gamma"}});
}

TEST_F(ExtractTest, ExistingFilesAreSkippedUnlessOverwriting) {
  Open(Archive("three.zip", ThreeFiles().bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0);
  WriteBytes(Dest() + "dir/a.txt", "changed");

  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\a.txt Skipped! File exists.",
                                                     "b.txt Skipped! File exists.",
                                                     "dir\\c.txt Skipped! File exists."}));
  EXPECT_EQ(zGetSkipedFiles(), 3);
  EXPECT_EQ(Counters(), std::make_pair(3, 70010));
  EXPECT_EQ(ReadBytes(Dest() + "dir/a.txt"), "changed");

  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 7, 1, 0, nullptr), 0);  // any non-zero byte sets it
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\a.txt Ok.", "b.txt Ok.",
                                                     "dir\\c.txt Ok."}));
  EXPECT_EQ(ReadBytes(Dest() + "dir/a.txt"), "alpha");
  EXPECT_EQ(zGetSkipedFiles(), 0);
}

TEST_F(ExtractTest, TestModeChecksEverythingAndCreatesNothing) {
  ZipImage image = ThreeFiles();
  image.bytes[image.localOffsets[2] + 30 + 9 + 1] ^= 0x20;  // "gamma" -> "gAmma"
  Open(Archive("three.zip", image.bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\a.txt Ok.", "b.txt Ok.",
                                                     "dir\\c.txt skipped. BAD CRC!"}));
  EXPECT_EQ(zGetSkipedFiles(), 1);
  EXPECT_EQ(Counters(), std::make_pair(3, 70010));
  EXPECT_TRUE(TreeBelow(Dest()).empty());
}

TEST_F(ExtractTest, FolderEntriesInTestModeAndWithoutKeepPaths) {
  Open(Archive("folders.zip", BuildZip({{.name = "top/", .data = ""},
                                        {.name = "top/sub/", .data = ""}})
                                  .bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"top\\ Ok.", "top\\sub\\ Ok."}));
  EXPECT_TRUE(TreeBelow(Dest()).empty());
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 0, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{" Ok.", " Ok."}));
  EXPECT_TRUE(TreeBelow(Dest()).empty());
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0);
  EXPECT_EQ(TreeBelow(Dest()), (std::set<std::string>{"top/", "top/sub/"}));
}

// ---- Damaged entries and headers -----------------------------------------

TEST_F(ExtractTest, FlippedDataByteRemovesThatFileAndGoesOn) {
  ZipImage image = ThreeFiles();
  image.bytes[image.localOffsets[1] + 30 + 5 + 40000] ^= 1;
  Open(Archive("flipped.zip", image.bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\a.txt Ok.", "b.txt skipped. BAD CRC!",
                                                     "dir\\c.txt Ok."}));
  EXPECT_EQ(zGetSkipedFiles(), 1);
  EXPECT_FALSE(fs::exists(Dest() + "b.txt"));
  EXPECT_EQ(ReadBytes(Dest() + "dir/c.txt"), "gamma");
}

TEST_F(ExtractTest, BrokenLocalSignatureStopsAfterTheEntriesBeforeIt) {
  ZipImage image = ThreeFiles();
  PatchU32(image.bytes, image.localOffsets[1], 0x04034B51);
  Open(Archive("broken.zip", image.bytes));
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), "The structure of local file header is damaged!");
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\a.txt Ok."}));
  EXPECT_EQ(ReadBytes(Dest() + "dir/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(Dest() + "dir/c.txt"));
}

TEST_F(ExtractTest, UnsupportedMethodStopsWithCode2AndCreatesNothing) {
  // Method 19 (IBM LZ77) is one that no build decodes.
  Open(Archive("lz77.zip",
               BuildZip({{.name = "first.txt", .data = "1"},
                         {.name = "old/lz77.bin", .data = "xxxx", .method = 19},
                         {.name = "after.txt", .data = "2"}})
                   .bytes));
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 2);
  EXPECT_STREQ(zGetLastErrorAsText(),
               "old\\lz77.bin is compressed with not supported old method!");
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"first.txt Ok."}));
  EXPECT_EQ(TreeBelow(Dest()), (std::set<std::string>{"first.txt"}));  // the method comes first
}

TEST_F(ExtractTest, OutputThatCannotBeCreatedStopsWithCode6) {
  WriteBytes(Dest() + "blocker", "a file where a folder is needed");
  Open(Archive("three.zip", ThreeFiles().bytes));
  const std::string dest = Dest() + "blocker" + static_cast<char>(fs::path::preferred_separator);
  EXPECT_EQ(zExtractAll(dest.c_str(), "", 0, 1, 0, nullptr), 6);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "Error creating file " + dest + "dir\\a.txt !");
  EXPECT_TRUE(ResultLines().empty());
}

TEST_F(ExtractTest, HeaderPiecesPastTheEndOfTheFileAreADamagedHeader) {
  for (std::size_t cut : {10u, 30u + 3u}) {
    ZipImage image = BuildZip({{.name = "abcdef", .data = "x"}});
    // Move the entry's local header to the last `cut` bytes of the file.
    PatchU32(image.bytes, image.centralOffsets[0] + 42,
             static_cast<std::uint32_t>(image.bytes.size() - cut));
    Open(Archive("past.zip", image.bytes));
    EXPECT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 1);
    EXPECT_STREQ(zGetLastErrorAsText(), "The structure of local file header is damaged!");
  }
}

TEST_F(ExtractTest, LocalNameOf512BytesIsADamagedHeader) {
  ZipImage image = BuildZip({{.name = "short", .data = "x"}});
  PatchU16(image.bytes, image.localOffsets[0] + 26, 512);
  Open(Archive("longname.zip", image.bytes));
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), "The structure of local file header is damaged!");
}

TEST_F(ExtractTest, TruncatedDataEndsTheEntryAsDamagedWithoutWaiting) {
  // The directory claims 5 MB of stored data; the file ends long before.
  for (std::uint32_t crc : {0u, 0x12345678u}) {
    ZipImage image = BuildZip({{.name = "big.bin", .data = std::string(3000, 'z')},
                               {.name = "next.txt", .data = "n"}});
    PatchU32(image.bytes, image.centralOffsets[0] + 16, crc);
    PatchU32(image.bytes, image.centralOffsets[0] + 24, 5000000);
    Open(Archive("short.zip", image.bytes));
    EXPECT_EQ(zExtractAll(Dest().c_str(), "", 1, 1, 0, nullptr), 0);
    EXPECT_EQ(ResultLines(),
              (std::vector<std::string>{"big.bin skipped. BAD CRC!", "next.txt Ok."}));
    EXPECT_FALSE(fs::exists(Dest() + "big.bin"));
  }
}

TEST_F(ExtractTest, DataDescriptorEntriesTakeCrcAndSizesFromTheCentralDirectory) {
  const std::string data(100000, 'd');
  Open(Archive("streamed.zip",
               BuildZip({{.name = "streamed.bin", .data = data, .descriptor = true},
                         {.name = "after.txt", .data = "after", .descriptor = true}})
                   .bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"streamed.bin Ok.", "after.txt Ok."}));
  EXPECT_EQ(ReadBytes(Dest() + "streamed.bin"), data);
}

TEST_F(ExtractTest, CentralOrderDifferentFromFileOrderReloadsEachHeader) {
  std::vector<ZipEntrySpec> entries;
  for (int i = 0; i < 6; ++i) {
    entries.push_back({.name = "f" + std::to_string(i), .data = std::string(20000 + i, static_cast<char>('a' + i))});
  }
  Open(Archive("reordered.zip", BuildZip(entries, "", {5, 0, 4, 1, 3, 2}).bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"f5 Ok.", "f0 Ok.", "f4 Ok.", "f1 Ok.",
                                                     "f3 Ok.", "f2 Ok."}));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ReadBytes(Dest() + "f" + std::to_string(i)),
              std::string(20000 + i, static_cast<char>('a' + i)));
  }
}

// ---- Ranges, selection and options ----------------------------------------

TEST_F(ExtractTest, OneSelectedAndAllTakeTheirRanges) {
  Open(Archive("three.zip", ThreeFiles().bytes));
  ASSERT_EQ(zExtractSelected(Dest().c_str(), "", 0, 1, 1, nullptr), 0);
  EXPECT_TRUE(ResultLines().empty());  // nothing selected
  EXPECT_EQ(Counters(), std::make_pair(0, 0));

  zSelectFile(2, 0x100);  // low byte 0: not selected
  zSelectFile(1, 9);
  ASSERT_EQ(zExtractSelected(Dest().c_str(), "", 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"b.txt Ok."}));

  ASSERT_EQ(zExtractOne(2, Dest().c_str(), "", 0, 1, 0, nullptr), 0);  // not selected: still
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"dir\\c.txt Ok."}));
  EXPECT_EQ(TreeBelow(Dest()), (std::set<std::string>{"dir/", "dir/c.txt"}));

  for (std::int32_t outside : {-1, 3, 1 << 30}) {
    ASSERT_EQ(zExtractOne(outside, Dest().c_str(), "", 0, 1, 0, nullptr), 0);
    EXPECT_TRUE(ResultLines().empty());
    EXPECT_EQ(Counters(), std::make_pair(0, 0));
  }
}

TEST_F(ExtractTest, EmptyArchiveAndNullDestination) {
  Open(Archive("empty.zip", BuildZip({}).bytes));
  EXPECT_EQ(zExtractAll(Dest().c_str(), "", 0, 1, 0, nullptr), 0);
  EXPECT_TRUE(ResultLines().empty());
  EXPECT_EQ(Counters(), std::make_pair(0, 0));
  // A null destination is the empty prefix: test mode writes nowhere.
  Open(Archive("three.zip", ThreeFiles().bytes));
  EXPECT_EQ(zExtractAll(nullptr, nullptr, 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines().size(), 3u);
}

TEST_F(ExtractTest, PasswordsCountWholeWhateverTheirLength) {
  // 45 characters: every one of them is the password, the first 30 are not.
  const std::string password = "abcdefghijklmnopqrstuvwxyz0123-and-the-rest!";
  const std::string data = "the plain text of an encrypted entry";
  std::string header = "0123456789A";
  header += static_cast<char>(ReferenceCrc32(data) >> 24);  // the check byte
  Open(Archive("locked.zip", BuildZip({{.name = "locked.txt",
                                        .data = PkwareEncrypt(password, header + data),
                                        .flags = 1,
                                        .crc = ReferenceCrc32(data),
                                        .uncompressedSize = static_cast<std::int64_t>(data.size())}})
                                 .bytes));
  ASSERT_EQ(zExtractAll(Dest().c_str(), password.c_str(), 0, 1, 0, nullptr), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"locked.txt Ok."}));
  EXPECT_EQ(ReadBytes(Dest() + "locked.txt"), data);
  EXPECT_TRUE(Ctx.Password.empty());  // not kept after the extraction
  EXPECT_EQ(Ctx.Key0, 0u);
  for (const std::string& wrong : {password.substr(0, 30), password + "x"}) {
    ASSERT_EQ(zExtractAll(Dest().c_str(), wrong.c_str(), 1, 1, 0, nullptr), 0);
    EXPECT_EQ(ResultLines(), (std::vector<std::string>{"locked.txt skipped. Incorrect password.!"}))
        << wrong;
    EXPECT_EQ(Counters(), std::make_pair(1, static_cast<std::int32_t>(data.size())));
  }
}

// ---- Hostile names ---------------------------------------------------------

struct HostileCase {
  const char* label;
  const char* stored;
  const char* line;  // the result line: the sanitised name
};

constexpr HostileCase kHostileCases[] = {
    {"ParentFolder", "../evil.txt", "evil.txt Ok."},
    {"ParentAfterFolder", "a/../../evil.txt", "a\\evil.txt Ok."},
    {"ParentBackslashes", "..\\..\\evil.txt", "evil.txt Ok."},
    {"LeadingSlash", "/tmp/evil.txt", "tmp\\evil.txt Ok."},
    {"LeadingBackslashes", "\\\\server\\share\\evil.txt", "server\\share\\evil.txt Ok."},
    {"DrivePrefix", "C:\\evil.txt", "evil.txt Ok."},
    {"DriveRelative", "c:evil.txt", "evil.txt Ok."},
    {"DotFolders", "./x/./y.txt", "x\\y.txt Ok."},
    {"DotsAndBlanks", ".. /... /evil.txt", "evil.txt Ok."},
    {"OnlyParents", "../../", " Ok."},
};

class HostileNameTest : public ExtractTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileNameTest, NothingLeavesTheDestination) {
  TempDir sandbox;
  const std::string dest = sandbox.File("dest") + static_cast<char>(fs::path::preferred_separator);
  fs::create_directory(dest);
  const bool isFolder = std::string(GetParam().stored).back() == '/';
  Open(Archive("hostile.zip",
               BuildZip({{.name = GetParam().stored, .data = isFolder ? "" : "payload"}}).bytes));
  for (int overwrite = 0; overwrite <= 1; ++overwrite) {
    ASSERT_EQ(zExtractAll(dest.c_str(), "", static_cast<KeloBool>(overwrite), 1, 0, nullptr), 0);
    EXPECT_EQ(ResultLines(), (std::vector<std::string>{GetParam().line}));
  }
  EXPECT_EQ(TreeBelow(sandbox.Path()).count("dest/"), 1u);
  for (const std::string& path : TreeBelow(sandbox.Path())) {
    EXPECT_EQ(path.rfind("dest/", 0), 0u) << path << " is outside the destination";
  }
  EXPECT_FALSE(fs::exists(scratch_.File("evil.txt")));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace kelo::test
