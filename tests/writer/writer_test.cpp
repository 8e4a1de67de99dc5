// The archive writer through its exports: new archives at every level with
// and without a password, the queue's modes and name rules, updates of
// archives made by other writers, archives past the classic limits, and
// builds that fail, each of which must leave the old archive as it was.
//
// Natively, what the library writes is also checked by the peers: Info-ZIP
// unzip, 7-Zip and Python's zipfile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalogue/zip_records.h"
#include "context/context.h"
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

// Points the library's temporary folder at `folder` for the scope: TMPDIR
// on POSIX, TMP and TEMP on Windows.
class TempFolderOverride {
 public:
  explicit TempFolderOverride(const std::string& folder) { Set(folder.c_str()); }
  ~TempFolderOverride() { Set(nullptr); }

 private:
  static void Set(const char* folder) {
#ifdef _WIN32
    SetEnvironmentVariableA("TMP", folder);
    SetEnvironmentVariableA("TEMP", folder);
#else
    if (folder != nullptr) {
      setenv("TMPDIR", folder, 1);
    } else {
      unsetenv("TMPDIR");
    }
#endif
  }
};

std::vector<std::string> TempArchivesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ke", 0) == 0 && name.size() > 6 && name.substr(name.size() - 4) == ".tmp") {
      names.push_back(name);
    }
  }
  return names;
}

// Peers that read what the library wrote: each must accept the archive and
// find `expected` (stored name -> content) in it. Only natively.
void ExpectPeersAccept(const std::string& archive, const std::string& password,
                       std::size_t entries) {
#ifdef _WIN32
  (void)archive, (void)password, (void)entries;
#else
  const std::string quoted = "'" + archive + "'";
  const std::string unzip = password.empty() ? "unzip -tqq " : "unzip -tqq -P '" + password + "' ";
  EXPECT_EQ(std::system((unzip + quoted + " >/dev/null 2>&1").c_str()), 0) << "unzip -t";
  const std::string sevenZip = "7z t -p'" + password + "' " + quoted + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(sevenZip.c_str()), 0) << "7z t";
  const std::string python =
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "pw = sys.argv[2].encode() or None\n"
      "assert len(z.infolist()) == int(sys.argv[3]), len(z.infolist())\n"
      "for i in z.infolist():\n"
      "    with z.open(i, pwd=pw if i.flag_bits & 1 else None) as f:\n"
      "        while f.read(1 << 20): pass\n"
      "\" " + quoted + " '" + password + "' " + std::to_string(entries);
  EXPECT_EQ(std::system(python.c_str()), 0) << "zipfile";
#endif
}

// One entry as the raw archive holds it.
struct RawEntry {
  TLocalFileHeader local{};
  TCentralFileHeader central{};
  std::string name;
  std::size_t localOffset = 0;
};

// Walks the central directory of a classic archive (no Zip64 records).
std::vector<RawEntry> ReadRawEntries(const std::string& bytes) {
  std::vector<RawEntry> entries;
  TEndOfCentralDir end{};
  DecodeEndRecord(reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 22, end);
  std::size_t at = end.CentralDirOffset;
  for (int i = 0; i < end.TotalEntries; ++i) {
    RawEntry e;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    DecodeCentralHeader(p, e.central);
    e.name = bytes.substr(at + 46, e.central.NameLength);
    e.localOffset = e.central.LocalHeaderOffset;
    DecodeLocalHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()) + e.localOffset,
                      e.local);
    at += 46 + e.central.NameLength + e.central.ExtraLength + e.central.CommentLength;
    entries.push_back(e);
  }
  return entries;
}

// Unix metadata (mode, UT field, version made by 3) are written on POSIX.
#ifdef _WIN32
constexpr bool kUnixMetadata = false;
#else
constexpr bool kUnixMetadata = true;
#endif

// The mode the writer records for `path`: st_mode on POSIX, none on Windows.
std::uint32_t UnixModeOf(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  std::string native = path;
  for (char& c : native) c = c == '\\' ? '/' : c;
  struct stat info {};
  EXPECT_EQ(::stat(native.c_str(), &info), 0) << path;
  return info.st_mode;
#endif
}

std::uint32_t DosStampOf(const std::string& path) {
  const FileHandle file = OsOpenForAttributes(path);
  std::uint16_t date = 0, time = 0;
  EXPECT_TRUE(file != kNoFile && OsGetFileTime(file, date, time)) << path;
  OsClose(file);
  return (static_cast<std::uint32_t>(date) << 16) | time;
}

// Rewrites the file with its own bytes and gives it this DOS date and time.
void SetDosStamp(const std::string& path, std::uint16_t date, std::uint16_t time) {
  const std::string bytes = ReadBytes(path);
  const FileHandle file = OsCreateOutput(path, CreateMode::kAlways);
  ASSERT_NE(file, kNoFile);
  ASSERT_EQ(OsWrite(file, bytes.data(), static_cast<std::int32_t>(bytes.size())),
            static_cast<std::int32_t>(bytes.size()));
  ASSERT_TRUE(OsSetFileTime(file, date, time));
  OsClose(file);
}

class WriterTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    temp_ = std::make_unique<TempFolderOverride>(tmp_.Path());
  }
  void TearDown() override {
    // Neither in the temporary folder nor beside the archives.
    EXPECT_TRUE(TempArchivesIn(tmp_.Path()).empty()) << "a temporary archive was left behind";
    EXPECT_TRUE(TempArchivesIn(out_.Path()).empty()) << "a temporary archive was left behind";
    temp_.reset();
    OsSetTickSourceForTests(nullptr);
    ContextTest::TearDown();
  }

  // The tree every new archive is made from: a folder with a subfolder, an
  // empty file, files of 19 and 20 bytes, text and random bytes.
  struct Item {
    std::string source, stored, content;
    bool folder = false;
  };
  std::vector<Item> MakeTree() {
    fs::create_directories(src_.File("docs/sub"));
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
    std::vector<Item> items = {
        {src_.File("docs\\"), "docs\\", "", true},
        {src_.File("docs\\sub\\"), "docs\\sub\\", "", true},
        {src_.File("docs/empty.txt"), "docs\\empty.txt", ""},
        {src_.File("docs/n19.txt"), "docs\\n19.txt", std::string(19, 'a')},
        {src_.File("docs/n20.txt"), "docs\\n20.txt", std::string(20, 'b')},
        {src_.File("docs/sub/text.txt"), "docs\\sub\\text.txt", text},
        {src_.File("random.bin"), "random.bin", PseudoRandomBytes(70000, 7)},
    };
    for (const Item& item : items) {
      if (!item.folder) WriteBytes(item.source, item.content);
    }
    return items;
  }

  void Queue(const std::vector<Item>& items, std::int32_t mode = 0) {
    for (const Item& item : items) {
      ASSERT_EQ(zOrderFile(item.source.c_str(), item.stored.c_str(), mode), 0) << item.stored;
    }
  }

  TempDir tmp_;  // the library's temporary folder
  TempDir src_;  // sources
  TempDir out_;  // archives and extracted files
  std::unique_ptr<TempFolderOverride> temp_;
};

struct BuildCase {
  std::int32_t level;
  const char* password;
};

class NewArchiveTest : public WriterTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(NewArchiveTest, EveryToolReadsWhatIsWritten) {
  const BuildCase c = GetParam();
  const std::vector<Item> items = MakeTree();
  const std::string archive = out_.File("new.zip");
  ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
  Queue(items, 1);  // a new archive: every mode queues
  ASSERT_EQ(zCompressFiles(c.password, c.level, 0, nullptr), 0) << zGetLastErrorAsText();

  std::vector<std::string> lines;
  for (const Item& item : items) lines.push_back(item.source + " Ok.");
  EXPECT_EQ(ResultLines(), lines);
  ASSERT_EQ(zGetTotalFiles(), static_cast<std::int32_t>(items.size()));
  std::int32_t files = 0, bytes = 0;
  zGetRunTimeInfo(&files, &bytes);
  EXPECT_EQ(files, static_cast<std::int32_t>(items.size()));

  const bool encrypted = c.password[0] != '\0';
  const std::vector<RawEntry> raw = ReadRawEntries(ReadBytes(archive));
  ASSERT_EQ(raw.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const RawEntry& e = raw[i];
    SCOPED_TRACE(item.stored);
    std::string stored = item.stored;
    for (char& ch : stored) ch = ch == '\\' ? '/' : ch;
    EXPECT_EQ(e.name, stored);
    const bool deflated = !item.folder && c.level > 0 && item.content.size() >= 20;
    const bool fileEncrypted = encrypted && !item.folder;
    EXPECT_EQ(e.local.Signature, kLocalHeaderSignature);
    EXPECT_EQ(e.local.VersionNeeded, 20);
    EXPECT_EQ(e.local.Method, deflated ? 8 : 0);
    EXPECT_EQ(e.local.Flags, fileEncrypted ? 1 : 0);
    EXPECT_EQ(e.local.Crc32, ReferenceCrc32(item.content));
    EXPECT_EQ(e.local.UncompressedSize, item.content.size());
    // On POSIX the extended timestamp (9 bytes) in both headers; on Windows
    // no extra field.
    EXPECT_EQ(e.local.ExtraLength, kUnixMetadata ? 9 : 0);
    if (!deflated) {
      EXPECT_EQ(e.local.CompressedSize, item.content.size() + (fileEncrypted ? 12 : 0));
    }
    EXPECT_EQ(e.central.VersionMadeBy, kUnixMetadata ? (3 << 8) | 20 : 20);
    EXPECT_EQ(e.central.VersionNeeded, 20);
    EXPECT_EQ(e.central.Flags, e.local.Flags);
    EXPECT_EQ(e.central.Method, e.local.Method);
    EXPECT_EQ(e.central.Crc32, e.local.Crc32);
    EXPECT_EQ(e.central.CompressedSize, e.local.CompressedSize);
    EXPECT_EQ(e.central.ModTime, e.local.ModTime);
    EXPECT_EQ(e.central.ModDate, e.local.ModDate);
    EXPECT_EQ(e.central.ExtraLength, kUnixMetadata ? 9 : 0);
    // The DOS attributes in the low half; on POSIX the mode in the high one.
    if (item.folder) {
      EXPECT_EQ(e.central.ExternalAttr & 0xFFFF, 16u);
      EXPECT_EQ(e.central.ExternalAttr >> 16, UnixModeOf(item.source));
    } else {
      EXPECT_EQ(e.central.ExternalAttr & 0xFFFF, OsGetAttributes(item.source));
      EXPECT_EQ(e.central.ExternalAttr >> 16, UnixModeOf(item.source));
      EXPECT_EQ((static_cast<std::uint32_t>(e.local.ModDate) << 16) | e.local.ModTime,
                DosStampOf(item.source));
    }
  }

  // The library reads it back, byte for byte.
  fs::create_directories(out_.File("x"));
  ASSERT_EQ(zExtractAll(out_.File("x\\").c_str(), c.password, 0, 1, 0, nullptr), 0)
      << zGetLastErrorAsText();
  EXPECT_EQ(zGetSkipedFiles(), 0);
  for (const Item& item : items) {
    std::string stored = item.stored;
    for (char& ch : stored) ch = ch == '\\' ? '/' : ch;
    if (!item.folder) {
      EXPECT_EQ(ReadBytes(out_.File("x/") + stored), item.content) << stored;
    }
  }
  ExpectPeersAccept(archive, c.password, items.size());

  // The same queue built twice in one process gives the same archive.
  if (!encrypted) {
    const std::string again = out_.File("again.zip");
    ASSERT_EQ(zCreateNewZip(again.c_str()), 0);
    Queue(items);
    ASSERT_EQ(zCompressFiles(c.password, c.level, 0, nullptr), 0);
    EXPECT_EQ(ReadBytes(again), ReadBytes(archive));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, NewArchiveTest,
                         ::testing::Values(BuildCase{0, ""}, BuildCase{1, ""}, BuildCase{2, ""},
                                           BuildCase{3, ""}, BuildCase{0, "secret"},
                                           BuildCase{1, "secret"}, BuildCase{2, "secret"},
                                           BuildCase{3, "secret"}, BuildCase{-4, ""},
                                           BuildCase{9, "secret"}),
                         [](const auto& row) {
                           const std::string level = row.param.level < 0
                                                         ? "minus" + std::to_string(-row.param.level)
                                                         : std::to_string(row.param.level);
                           return "level" + level + (row.param.password[0] ? "_password" : "");
                         });

TEST_F(WriterTest, LevelsOutsideTheRangeStoreOrCompressAsThree) {
  const std::string text(5000, 'z');
  WriteBytes(src_.File("t.txt"), text);
  for (std::int32_t level : {-1, 4}) {
    const std::string archive = out_.File("l" + std::to_string(level + 10) + ".zip");
    ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
    ASSERT_EQ(zOrderFile(src_.File("t.txt").c_str(), "t.txt", 0), 0);
    ASSERT_EQ(zCompressFiles("", level, 0, nullptr), 0);
    EXPECT_EQ(ReadRawEntries(ReadBytes(archive))[0].local.Method, level < 0 ? 0 : 8);
  }
  ASSERT_EQ(zCreateNewZip(out_.File("three.zip").c_str()), 0);
  ASSERT_EQ(zOrderFile(src_.File("t.txt").c_str(), "t.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("", 3, 0, nullptr), 0);
  EXPECT_EQ(ReadBytes(out_.File("three.zip")), ReadBytes(out_.File("l14.zip")));
}

// ---- The queue ------------------------------------------------------------

class QueueTest : public WriterTest {
 protected:
  // An archive holding "Dir/", "Dir/a.txt" and "README.txt" (from files of
  // the same names), opened.
  void MakeArchive() {
    fs::create_directories(src_.File("Dir"));
    WriteBytes(src_.File("Dir/a.txt"), "first version of a");
    WriteBytes(src_.File("README.txt"), "read me");
    archive_ = out_.File("q.zip");
    ASSERT_EQ(zCreateNewZip(archive_.c_str()), 0);
    ASSERT_EQ(zOrderFile(src_.File("Dir\\").c_str(), "Dir\\", 0), 0);
    ASSERT_EQ(zOrderFile(src_.File("Dir/a.txt").c_str(), "Dir\\a.txt", 0), 0);
    ASSERT_EQ(zOrderFile(src_.File("README.txt").c_str(), "README.txt", 0), 0);
    ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
    ASSERT_EQ(zGetTotalFiles(), 3);
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < zGetTotalFiles(); ++i) {
      names.push_back(std::string(zGetFilePath(i)) + zGetFileName(i));
    }
    return names;
  }

  std::string archive_;
};

TEST_F(QueueTest, ModesAgainstOlderEqualAndNewerFiles) {
  MakeArchive();
  const auto date = static_cast<std::uint16_t>(zGetFileDate(1));
  const auto time = static_cast<std::uint16_t>(zGetFileTime(1));
  struct Row {
    const char* what;
    std::uint16_t date, time;
    std::int32_t mode0, mode1, mode2;
  };
  // Years are bits 9-15 of the date: a year earlier or later.
  const auto earlier = static_cast<std::uint16_t>(date - (1 << 9));
  const auto later = static_cast<std::uint16_t>(date + (1 << 9));
  const Row rows[] = {
      {"older", earlier, time, 0, 1, 1},
      {"equal", date, time, 0, 1, 1},
      {"newer", later, time, 0, 0, 0},
  };
  const std::string source = src_.File("Dir/a.txt");
  // The entry's own name, with either separator; where the file system
  // folds case (Windows) also a name that differs from it by case.
  std::vector<std::string> names = {"Dir\\a.txt", "Dir/a.txt"};
  if (kFoldedNames) names.push_back("dir\\A.TXT");
  for (const Row& row : rows) {
    SetDosStamp(source, row.date, row.time);
    const std::int32_t expected[3] = {row.mode0, row.mode1, row.mode2};
    for (const std::string& name : names) {
      for (std::int32_t mode = 0; mode < 3; ++mode) {
        ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0);
        EXPECT_EQ(zOrderFile(source.c_str(), name.c_str(), mode), expected[mode])
            << row.what << ", mode " << mode << ", " << name;
      }
    }
  }
  // On POSIX a name that differs by case is another entry: freshening
  // refuses it, mode 2 adds it.
  if (!kFoldedNames) {
    ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0);
    EXPECT_EQ(zOrderFile(source.c_str(), "dir\\A.TXT", 1), 1);
    EXPECT_EQ(zOrderFile(source.c_str(), "dir\\A.TXT", 2), 0);
  }
  // A name that is not in the archive: freshening refuses it, mode 2 adds.
  ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0);
  EXPECT_EQ(zOrderFile(source.c_str(), "Dir\\b.txt", 1), 1);
  EXPECT_EQ(zOrderFile(source.c_str(), "Dir\\b.txt", 2), 0);
  EXPECT_EQ(zOrderFile(source.c_str(), "Dir\\b.txt", 7), 0);
  // A source that cannot be opened counts as newer.
  EXPECT_EQ(zOrderFile(src_.File("missing").c_str(), "README.txt", 1), 0);
}

TEST_F(QueueTest, NameRules) {
  MakeArchive();
  const std::string source = src_.File("README.txt");
  // Only a to z fold, and only where the file system folds case: on
  // Windows "Readme.TXT" replaces README.txt, on POSIX it is another entry.
  EXPECT_EQ(zOrderFile(source.c_str(), "Readme.TXT", 0), 0);
  // A folder already in the archive is refused in every mode, by either
  // separator (and by case where names fold).
  for (std::int32_t mode : {0, 1, 2}) {
    EXPECT_EQ(zOrderFile(src_.File("Dir\\").c_str(), "Dir\\", mode), 1);
    EXPECT_EQ(zOrderFile(src_.File("Dir\\").c_str(), "Dir/", mode), 1);
  }
  EXPECT_EQ(zOrderFile(src_.File("Dir\\").c_str(), "dir\\", 0), kFoldedNames ? 1 : 0);
  // Forward slashes match backslashes: Dir/a.txt replaces Dir\a.txt.
  EXPECT_EQ(zOrderFile(src_.File("Dir/a.txt").c_str(), "Dir/a.txt", 0), 0);
  // Empty names, names longer than 65 535 bytes and negative modes are refused.
  EXPECT_EQ(zOrderFile(source.c_str(), "", 0), 1);
  EXPECT_EQ(zOrderFile(source.c_str(), std::string(65536, 'n').c_str(), 0), 1);
  EXPECT_EQ(zOrderFile(source.c_str(), "neg.txt", -1), 1);
  EXPECT_EQ(zOrderFile(nullptr, nullptr, 0), 1);
  // The same name queued twice is added once, where the later one was queued.
  EXPECT_EQ(zOrderFile(source.c_str(), "twice.txt", 0), 0);
  EXPECT_EQ(zOrderFile(src_.File("Dir/a.txt").c_str(), "other.txt", 0), 0);
  EXPECT_EQ(zOrderFile(src_.File("Dir/a.txt").c_str(), "twice.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("", 1, 0, nullptr), 0) << zGetLastErrorAsText();
  if (kFoldedNames) {
    EXPECT_EQ(Names(), (std::vector<std::string>{"Readme.TXT", "Dir\\a.txt", "other.txt",
                                                 "twice.txt", "Dir\\"}));
  } else {
    EXPECT_EQ(Names(), (std::vector<std::string>{"Readme.TXT", "dir\\", "Dir\\a.txt", "other.txt",
                                                 "twice.txt", "Dir\\", "README.txt"}));
  }
  EXPECT_EQ(zGetFileSize(kFoldedNames ? 3 : 4), 18);  // twice.txt holds the later file
  ASSERT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0);
}

TEST_F(QueueTest, NewArchiveAndFailedCreation) {
  MakeArchive();
  // The name exists: 11, and the open archive stays the target.
  EXPECT_EQ(zCreateNewZip(archive_.c_str()), 11);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "File " + archive_ + " already exists!");
  EXPECT_EQ(zOrderFile(src_.File("README.txt").c_str(), "README.txt", 1), 1);  // not newer
  // After zCreateNewZip nothing is compared: mode 1 queues.
  const std::string fresh = out_.File("fresh.zip");
  ASSERT_EQ(zCreateNewZip(fresh.c_str()), 0);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "");
  EXPECT_EQ(zOrderFile(src_.File("README.txt").c_str(), "README.txt", 1), 0);
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"README.txt"});
  // Closing empties the queue; a build without an open archive does not
  // replace the file under the old name.
  ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0);
  EXPECT_EQ(zOrderFile(src_.File("README.txt").c_str(), "other.txt", 0), 0);
  zCloseZipFile();
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 0);  // nothing queued any more
  EXPECT_EQ(zOrderFile(src_.File("README.txt").c_str(), "other.txt", 0), 0);
  const std::string before = ReadBytes(archive_);
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "File " + archive_ + " already exists!");
  EXPECT_EQ(ReadBytes(archive_), before);
}

TEST_F(QueueTest, ClearingTheArchiveAttributeKeepsItInTheRecord) {
#ifdef _WIN32
  MakeArchive();
  const std::string source = src_.File("README.txt");
  ASSERT_TRUE(OsSetAttributes(source, kAttrArchive));
  ASSERT_EQ(zCreateNewZip(out_.File("attr.zip").c_str()), 0);
  ASSERT_EQ(zOrderFile(source.c_str(), "README.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("", 2, 1, nullptr), 0);
  EXPECT_EQ(ReadRawEntries(ReadBytes(out_.File("attr.zip")))[0].central.ExternalAttr & kAttrArchive,
            kAttrArchive);
  // Wine keeps the archive bit of files on a Unix file system whatever is
  // set: the bit on disk is checked where the system can clear it at all.
  WriteBytes(src_.File("probe"), "p");
  const bool clearable = OsSetAttributes(src_.File("probe"), 0) &&
                         (OsGetAttributes(src_.File("probe")) & kAttrArchive) == 0;
  if (clearable) {
    EXPECT_EQ(OsGetAttributes(source) & kAttrArchive, 0u);
  }
#else
  GTEST_SKIP() << "POSIX files have no archive bit";
#endif
}

// ---- Updates of archives made by other writers ------------------------------

class PeerUpdateTest : public WriterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerUpdateTest, ReplacedFirstKeptAfterWithTheirBytes) {
  const std::string archive = out_.File("peer.zip");
  fs::copy_file(FixtureDir() + GetParam(), archive);
  const std::string old = ReadBytes(archive);
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
  const std::int32_t count = zGetTotalFiles();
  ASSERT_GE(count, 3);
  struct Old {
    std::string name;
    std::uint64_t offset;
    std::uint32_t crc;
  };
  std::vector<Old> entries;
  for (std::int32_t i = 0; i < count; ++i) {
    const TZFItem& e = Ctx.EntryList[static_cast<std::size_t>(i)];
    entries.push_back({std::string(e.StoredName()), e.LocalHeaderOffset, e.Crc32});
  }
  // Replace the second file entry (its name as the host passes it, with
  // backslashes) and add one.
  std::size_t replaced = 1;
  while (entries[replaced].name.back() == '/') ++replaced;
  std::string hostName = entries[replaced].name;
  for (char& ch : hostName) ch = ch == '/' ? '\\' : ch;
  WriteBytes(src_.File("new.txt"), std::string(3000, 'n'));
  ASSERT_EQ(zOrderFile(src_.File("new.txt").c_str(), "added.txt", 0), 0);
  ASSERT_EQ(zOrderFile(src_.File("new.txt").c_str(), hostName.c_str(), 0), 0);
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();

  ASSERT_EQ(zGetTotalFiles(), count + 1);
  const std::string rebuilt = ReadBytes(archive);
  std::vector<std::string> expectedNames = {"added.txt", entries[replaced].name};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != replaced) expectedNames.push_back(entries[i].name);
  }
  std::size_t next = 2;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == replaced) continue;
    const TZFItem& now = Ctx.EntryList[next];
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(std::string(now.StoredName()), expectedNames[next]);
    EXPECT_EQ(now.Crc32, entries[i].crc);
    // The kept entry's local header, name, extra field and data, and its
    // data descriptor, are the old bytes.
    const std::uint64_t length = now.CompressedSize + 30 +
                                 LoadU16(reinterpret_cast<const std::uint8_t*>(old.data()) +
                                         entries[i].offset + 26) +
                                 LoadU16(reinterpret_cast<const std::uint8_t*>(old.data()) +
                                         entries[i].offset + 28);
    const auto span = static_cast<std::size_t>(length);
    EXPECT_EQ(rebuilt.substr(static_cast<std::size_t>(now.LocalHeaderOffset), span),
              old.substr(static_cast<std::size_t>(entries[i].offset), span));
    ++next;
  }
  fs::create_directories(out_.File("x"));
  EXPECT_EQ(zExtractAll(out_.File("x\\").c_str(), "", 0, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetSkipedFiles(), 0);
  ExpectPeersAccept(archive, "", static_cast<std::size_t>(count + 1));
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerUpdateTest,
                         ::testing::Values("infozip_tree.zip", "sevenzip.zip", "python_stream.zip",
                                           "deflate_python_stream.zip"),
                         [](const auto& row) {
                           std::string name = row.param;
                           return name.substr(0, name.find('.'));
                         });

TEST_F(WriterTest, AnUpdateThatReplacesEveryEntryWritesOnlyTheNewOnes) {
  WriteBytes(src_.File("a"), "aaaa");
  const std::string archive = out_.File("all.zip");
  ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
  ASSERT_EQ(zOrderFile(src_.File("a").c_str(), "a", 0), 0);
  ASSERT_EQ(zCompressFiles("", 0, 0, nullptr), 0);
  // Its own name (where names fold, the name in other capitals).
  const char* again = kFoldedNames ? "A" : "a";
  ASSERT_EQ(zOrderFile(src_.File("a").c_str(), again, 0), 0);
  ASSERT_EQ(zCompressFiles("", 0, 0, nullptr), 0);
  ASSERT_EQ(zGetTotalFiles(), 1);
  EXPECT_EQ(std::string(zGetFileName(0)), again);
}

TEST_F(WriterTest, FolderTimesComeFromTheFolderAtAnyPathLength) {
  // A folder whose path is past the classic limit of Windows (275
  // characters and more): its entry takes its time all the same.
  std::string deep = src_.Path();
  while (deep.size() < 320) {
    deep += std::string(40, 'f');
    ASSERT_TRUE(OsCreateFolder(deep)) << deep.size();
    deep += '\\';
  }
  const FileHandle folder = OsOpenForAttributes(deep);
  ASSERT_NE(folder, kNoFile);
  std::uint16_t date = 0, time = 0;
  ASSERT_TRUE(OsGetFileTime(folder, date, time));
  OsClose(folder);
  ASSERT_EQ(zCreateNewZip(out_.File("deep.zip").c_str()), 0);
  ASSERT_EQ(zOrderFile(deep.c_str(), "deep\\", 0), 0);
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetFileDate(0), date);
  EXPECT_EQ(zGetFileTime(0), time);
  EXPECT_NE(zGetFileDate(0), 0);
}

TEST_F(WriterTest, KeptEntriesKeepTheMethodAndFlagsTheirRecordsListed) {
  // Local headers that say otherwise than the central records: extraction
  // believes the records, and so must the records an update writes.
  const std::string archive = out_.File("disagree.zip");
  WriteBytes(archive, BuildZip({{.name = "plain.txt", .data = "stored text",
                                 .local = {.method = 8}},
                                {.name = "open.txt", .data = "not encrypted",
                                 .local = {.flags = 1}}})
                          .bytes);
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0);
  WriteBytes(src_.File("c.txt"), "c");
  ASSERT_EQ(zOrderFile(src_.File("c.txt").c_str(), "c.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("", 0, 0, nullptr), 0) << zGetLastErrorAsText();
  ASSERT_EQ(zGetTotalFiles(), 3);
  EXPECT_EQ(Ctx.EntryList[1].Method, 0);
  EXPECT_FALSE(zFileIsEncrypted(2));
  ASSERT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"c.txt Ok.", "plain.txt Ok.", "open.txt Ok."}));
}

TEST_F(WriterTest, TemporaryFolderOnAnotherFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "MoveFileExA copies across volumes itself";
#else
  // /dev/shm is a memory file system on Linux: a temporary folder there
  // plays no part, the archive is made beside its target and renamed over
  // it on the same file system.
  std::error_code error;
  if (!fs::is_directory("/dev/shm", error) ||
      fs::space("/dev/shm", error).capacity == fs::space(out_.Path(), error).capacity) {
    GTEST_SKIP() << "no second file system at hand";
  }
  TempFolderOverride other("/dev/shm/");
  WriteBytes(src_.File("a"), std::string(500, 'a'));
  const std::string archive = out_.File("far.zip");
  ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
  ASSERT_EQ(zOrderFile(src_.File("a").c_str(), "a", 0), 0);
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  ASSERT_EQ(zOrderFile(src_.File("a").c_str(), "b", 0), 0);
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetTotalFiles(), 2);
  EXPECT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0);
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(out_.Path())) {
    beside += entry.path().filename().string() != "far.zip";
  }
  EXPECT_EQ(beside, 0u) << "a copy was left beside the target";
#endif
}

// ---- Past the classic limits ------------------------------------------------

TEST_F(WriterTest, SeventyThousandEntries) {
  WriteBytes(src_.File("one"), "1");
  const std::string archive = out_.File("many.zip");
  ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
  constexpr std::int32_t kEntries = 70000;
  for (std::int32_t i = 0; i < kEntries; ++i) {
    ASSERT_EQ(zOrderFile(src_.File("one").c_str(), ("f\\" + std::to_string(i)).c_str(), 0), 0);
  }
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetTotalFiles(), kEntries);
  EXPECT_EQ(std::string(zGetFileName(kEntries - 1)), std::to_string(kEntries - 1));
  const std::string bytes = ReadBytes(archive);
  const auto* end = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 22;
  EXPECT_EQ(LoadU16(end + 10), 0xFFFF);  // the count is in the Zip64 end record
  EXPECT_EQ(LoadU32(end - 20), kZip64LocatorSignature);
  ASSERT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0);
  ExpectPeersAccept(archive, "", kEntries);
}

TEST_F(WriterTest, AFileAboveFourGibibytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(ZIP_SELF_CHECK)
  GTEST_SKIP() << "4 GiB of data: run in the plain builds only";
#else
  const std::uint64_t size = (std::uint64_t{4} << 30) + 4096 + 7;
  const std::string big = src_.File("big.bin");
  {
    std::error_code error;
    const auto space = fs::space(out_.Path(), error);
    if (error || space.available < 3 * size) GTEST_SKIP() << "not enough disk space for 4 GiB";
  }
  // Sparse where the file system allows it: zeros, with marks at the start
  // and at the end (resize_file extends a file without writing its bytes,
  // on Windows too).
  WriteBytes(big, "start");
  fs::resize_file(big, size - 3);
  {
    std::ofstream tail(big, std::ios::binary | std::ios::app);
    tail << "end";
  }
  ASSERT_EQ(fs::file_size(big), size);
  WriteBytes(src_.File("small.txt"), std::string(100, 's'));

  const std::string archive = out_.File("big.zip");
  ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
  ASSERT_EQ(zOrderFile(big.c_str(), "big.bin", 0), 0);
  ASSERT_EQ(zOrderFile(src_.File("small.txt").c_str(), "small.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("", 1, 0, nullptr), 0) << zGetLastErrorAsText();
  fs::remove(big);
  ASSERT_EQ(zGetTotalFiles(), 2);
  EXPECT_EQ(Ctx.EntryList[0].UncompressedSize, size);
  EXPECT_EQ(Ctx.EntryList[0].CompressedSize, size);  // stored
  EXPECT_GT(Ctx.EntryList[1].LocalHeaderOffset, std::uint64_t{0xFFFFFFFF});
  ASSERT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetSkipedFiles(), 0);
  ExpectPeersAccept(archive, "", 2);
#endif
}

// ---- Builds that fail ---------------------------------------------------------

class FailureTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    WriteBytes(src_.File("keep.txt"), "kept entry");
    archive_ = out_.File("old.zip");
    ASSERT_EQ(zCreateNewZip(archive_.c_str()), 0);
    ASSERT_EQ(zOrderFile(src_.File("keep.txt").c_str(), "keep.txt", 0), 0);
    ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0);
    before_ = ReadBytes(archive_);
  }

  // The old archive as it was, still open; the queue as it was (a second
  // build, once the cause is gone, adds `queued` items).
  void ExpectNothingChanged() {
    EXPECT_EQ(ReadBytes(archive_), before_);
    EXPECT_EQ(zGetTotalFiles(), 1);
    EXPECT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
    EXPECT_TRUE(TempArchivesIn(tmp_.Path()).empty());
  EXPECT_TRUE(TempArchivesIn(out_.Path()).empty());
    EXPECT_TRUE(TempArchivesIn(out_.Path()).empty());
  }

  std::string archive_;
  std::string before_;
};

TEST_F(FailureTest, MissingSource) {
  const std::string missing = src_.File("missing.txt");
  WriteBytes(src_.File("b.txt"), "b");
  ASSERT_EQ(zOrderFile(src_.File("b.txt").c_str(), "b.txt", 0), 0);
  ASSERT_EQ(zOrderFile(missing.c_str(), "missing.txt", 0), 0);
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
  // The source named, with the system's reason.
  const std::string text = zGetLastErrorAsText();
  const std::string start = "Can not open file " + missing + " ! (";
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(ResultLines(), std::vector<std::string>{src_.File("b.txt") + " Ok."});
  EXPECT_EQ(ReadBytes(archive_), before_);
  EXPECT_TRUE(TempArchivesIn(tmp_.Path()).empty());
  EXPECT_TRUE(TempArchivesIn(out_.Path()).empty());
  // The queue is kept: once the file is there, the same build succeeds.
  WriteBytes(missing, "now here");
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetTotalFiles(), 3);
}

TEST_F(FailureTest, AnUnwritableTemporaryFolderPlaysNoPart) {
  // The temporary archive is made beside the target: the system's
  // temporary folder may be missing.
  WriteBytes(src_.File("b.txt"), "b");
  ASSERT_EQ(zOrderFile(src_.File("b.txt").c_str(), "b.txt", 0), 0);
  {
    TempFolderOverride nowhere(tmp_.File("no/such/folder/"));
    EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  }
  EXPECT_EQ(ResultLines(), std::vector<std::string>{src_.File("b.txt") + " Ok."});
  EXPECT_EQ(zGetTotalFiles(), 2);
  EXPECT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
}

TEST_F(FailureTest, AFolderThatTakesNoFileFailsBeforeAnyCompression) {
  // The target's folder is missing: the temporary archive cannot be made
  // beside it, which the build finds before it reads a file, and the
  // result lines of the build before stay.
  WriteBytes(src_.File("b.txt"), "b");
  const std::vector<std::string> lines = ResultLines();
  const std::string missing = out_.File("no/such/folder/new.zip");
  ASSERT_EQ(zCreateNewZip(missing.c_str()), 0);
  ASSERT_EQ(zOrderFile(src_.File("b.txt").c_str(), "b.txt", 0), 0);
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
  EXPECT_EQ(Ctx.ResultCode, 11);
  const std::string text = zGetLastErrorAsText();
  const std::string start = "Can not create new zip file " + missing + " ! (";
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_EQ(ResultLines(), lines);  // no reset: the lines of the build before
  EXPECT_FALSE(fs::exists(out_.File("no")));
  ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0);
  ExpectNothingChanged();
}

std::atomic<std::uint32_t> fakeNow{0};
std::uint32_t FakeTick() { return fakeNow.fetch_add(300); }  // every checkpoint calls back
void KELO_API Cancelling() { zCancelOperation(); }
void KELO_API Throwing() { throw std::runtime_error("the host's own failure"); }
void KELO_API Faulting() {
  volatile std::uintptr_t nowhere = 16;  // an address no process maps
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

TEST_F(FailureTest, CallbacksThatStopOrRaiseInTheMiddleOfALargeFile) {
  WriteBytes(src_.File("large.bin"), PseudoRandomBytes(3 << 20, 5));
  struct Row {
    KeloRunTimeInfoProc callback;
    std::int32_t code;
    const char* text;
  };
  const Row rows[] = {{Cancelling, 99, "User break!"},
                      {Throwing, 22, "Error in runtime info function"},
                      {Faulting, 22, "Error in runtime info function"}};
  ASSERT_EQ(zOrderFile(src_.File("large.bin").c_str(), "large.bin", 0), 0);
  OsSetTickSourceForTests(FakeTick);
  for (const Row& row : rows) {
    for (std::int32_t level : {0, 2}) {
      EXPECT_EQ(zCompressFiles("pw", level, 0, row.callback), 11);
      EXPECT_EQ(Ctx.ResultCode, row.code);
      EXPECT_EQ(std::string(zGetLastErrorAsText()), row.text);
      std::int32_t files = -1, bytes = -1;
      zGetRunTimeInfo(&files, &bytes);
      EXPECT_EQ(files, 0);
      EXPECT_GT(bytes, 0);
      EXPECT_LT(bytes, 3 << 20);
      ExpectNothingChanged();
    }
  }
  OsSetTickSourceForTests(nullptr);
  // The next build is whole: no stale bits of the abandoned stream.
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  fs::create_directories(out_.File("x"));
  ASSERT_EQ(zExtractAll(out_.File("x\\").c_str(), "", 0, 1, 0, nullptr), 0);
  EXPECT_EQ(ReadBytes(out_.File("x/large.bin")), PseudoRandomBytes(3 << 20, 5));
}

TEST_F(FailureTest, KeptEntryWithoutItsLocalHeaderFailsTheBuild) {
  // The second record locates its entry one byte into its own local
  // header, where no local header starts: the bytes there are no entry to
  // copy. (Inside another entry's data it would overlap that entry, which
  // an update refuses before it copies anything.)
  ZipImage image = BuildZip({{.name = "zeros.bin", .data = std::string(64, '\0')},
                             {.name = "b.txt", .data = "beta"}});
  PatchU32(image.bytes, image.centralOffsets[1] + 42,
           static_cast<std::uint32_t>(image.localOffsets[1] + 1));
  archive_ = out_.File("misplaced.zip");
  WriteBytes(archive_, image.bytes);
  before_ = image.bytes;
  ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0) << zGetLastErrorAsText();
  WriteBytes(src_.File("c.txt"), "c");
  ASSERT_EQ(zOrderFile(src_.File("c.txt").c_str(), "c.txt", 0), 0);
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "Error reading from file " + archive_ + " !");
  EXPECT_EQ(ReadBytes(archive_), before_);
  EXPECT_EQ(zGetTotalFiles(), 2);
  EXPECT_TRUE(TempArchivesIn(tmp_.Path()).empty());
  EXPECT_TRUE(TempArchivesIn(out_.Path()).empty());
}

TEST_F(FailureTest, AnArchiveWithOverlappingEntriesIsNotUpdated) {
  // Three central records of one local record of 64 KiB, each one alone a
  // sound entry: an update would copy the shared data once for each.
  std::vector<ZipEntrySpec> entries;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    entries.push_back({.name = name, .data = PseudoRandomBytes(64 << 10, 3)});
  }
  ZipImage image = BuildZip(entries);
  for (std::size_t i : {1u, 2u}) {
    PatchU32(image.bytes, image.centralOffsets[i] + 42,
             static_cast<std::uint32_t>(image.localOffsets[0]));
  }
  archive_ = out_.File("shared.zip");
  WriteBytes(archive_, image.bytes);
  before_ = image.bytes;
  ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0) << zGetLastErrorAsText();
  WriteBytes(src_.File("c.txt"), "c");
  const std::vector<std::string> lines = ResultLines();
  for (std::int32_t mode : {0, 2}) {
    ASSERT_EQ(zOrderFile(src_.File("c.txt").c_str(), "c.txt", mode), 0);
    EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
    EXPECT_EQ(Ctx.ResultCode, 11);
    EXPECT_STREQ(zGetLastErrorAsText(),
                 "Overlapping entries: the structure of ZIP file is damaged!");
    EXPECT_EQ(ResultLines(), lines);  // refused before anything was added
    EXPECT_EQ(ReadBytes(archive_), before_);
    EXPECT_EQ(zGetTotalFiles(), 3);
    EXPECT_TRUE(TempArchivesIn(tmp_.Path()).empty());
    EXPECT_TRUE(TempArchivesIn(out_.Path()).empty());
  }
}

TEST_F(FailureTest, AnArchiveWhoseLocalHeadersLeadEntriesOverOthersIsNotUpdated) {
  // The central records alone show no overlap; a local header's extra
  // field length leads its entry's data elsewhere. Extraction in one call
  // refuses such an archive, and an update refuses it too: a copy would
  // carry the bytes the entries share once for each (or bytes of the old
  // directory as an entry's data).
  struct Case {
    const char* label;
    std::size_t entry;  // whose local extra field length is patched
    std::size_t dataAt;  // where that entry's data then start, in the image
  };
  const ZipImage image = BuildZip({{.name = "a.txt", .data = "alpha"},
                                   {.name = "b.txt", .data = "beta!"},
                                   {.name = "c.txt", .data = "gamma"}});
  const Case cases[] = {
      {"into the central directory", 2, image.centralDirOffset + 10},
      {"over the next entry's header", 0, image.localOffsets[1] + 30 + 5},
      {"over the next two entries", 0, image.localOffsets[2] + 30 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes = image.bytes;
    const std::size_t local = image.localOffsets[c.entry];
    PatchU16(bytes, local + 28, static_cast<std::uint16_t>(c.dataAt - (local + 30 + 5)));
    zCloseZipFile();
    archive_ = out_.File("led.zip");
    WriteBytes(archive_, bytes);
    before_ = bytes;
    ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0) << zGetLastErrorAsText();
    EXPECT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 1);
    EXPECT_STREQ(zGetLastErrorAsText(), "Overlapping entries: the structure of ZIP file is damaged!");
    WriteBytes(src_.File("d.txt"), "d");
    ASSERT_EQ(zOrderFile(src_.File("d.txt").c_str(), "d.txt", 0), 0);
    EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
    EXPECT_STREQ(zGetLastErrorAsText(), "Overlapping entries: the structure of ZIP file is damaged!");
    EXPECT_EQ(ReadBytes(archive_), before_);
    EXPECT_EQ(zGetTotalFiles(), 3);
    EXPECT_TRUE(TempArchivesIn(tmp_.Path()).empty());
    EXPECT_TRUE(TempArchivesIn(out_.Path()).empty());
  }
}

TEST_F(FailureTest, ACopiedRecordEndingLikeAZip64LocatorStillMakesAnArchive) {
  // The last central record's extra field ends in 20 bytes that begin with
  // a Zip64 locator's signature. The old archive has 4 bytes between its
  // directory and its end record; the updated one, none: those 20 bytes
  // would stand right before its end record, where a locator does.
  std::string block = std::string("PK\x06\x07") + std::string(16, '\0');
  std::string extra;
  PutU16(extra, 0x6666);
  PutU16(extra, static_cast<std::uint16_t>(block.size()));
  extra += block;
  ZipImage image = BuildZip({{.name = "a.txt", .data = "alpha"},
                             {.name = "b.txt", .data = "beta", .extra = extra}});
  image.bytes.insert(image.endRecordOffset, 4, '\0');
  archive_ = out_.File("lookalike.zip");
  WriteBytes(archive_, image.bytes);
  ASSERT_EQ(zOpenZipFile(archive_.c_str()), 0) << zGetLastErrorAsText();
  WriteBytes(src_.File("c.txt"), "c");
  ASSERT_EQ(zOrderFile(src_.File("c.txt").c_str(), "c.txt", 0), 0);
  ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  ASSERT_EQ(zGetTotalFiles(), 3);
  ASSERT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"c.txt Ok.", "a.txt Ok.", "b.txt Ok."}));
  zCloseZipFile();
  ExpectPeersAccept(archive_, "", 3);
}

TEST_F(FailureTest, NewArchiveWhoseNameIsTakenMeanwhileLeavesTheOpenOneOpen) {
  const std::string fresh = out_.File("fresh.zip");
  ASSERT_EQ(zCreateNewZip(fresh.c_str()), 0);
  WriteBytes(src_.File("b.txt"), "b");
  ASSERT_EQ(zOrderFile(src_.File("b.txt").c_str(), "b.txt", 0), 0);
  WriteBytes(fresh, "someone else's file");
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 11);
  EXPECT_EQ(ReadBytes(fresh), "someone else's file");
  // The archive that was open is open still: its entries are read from it.
  ExpectNothingChanged();
}

TEST_F(FailureTest, AnEmptyQueueChangesNothing) {
  ASSERT_EQ(zCreateNewZip(archive_.c_str()), 11);  // a failure whose code and text stay
  const std::string text = zGetLastErrorAsText();
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 0);
  EXPECT_EQ(Ctx.ResultCode, 11);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), text);
  EXPECT_EQ(ResultLines(), std::vector<std::string>{src_.File("keep.txt") + " Ok."});
  ExpectNothingChanged();
}

std::uint64_t takenNumber = 0;
std::uint64_t NextTakenNumber() { return ++takenNumber; }

TEST_F(FailureTest, TakenTemporaryNamesAreSkipped) {
  // Beside the target, the names the (pinned) generator gives first are
  // held by files and folders: each is passed over and stays as it was.
  char name[32];
  for (std::uint64_t n = 1; n <= 50; ++n) {
    std::snprintf(name, sizeof name, "ke%016llx.tmp", static_cast<unsigned long long>(n));
    if (n % 2 != 0) {
      WriteBytes(out_.File(name), "x");
    } else {
      fs::create_directory(out_.File(name));
    }
  }
  takenNumber = 0;
  OsSetTempNameSourceForTests(NextTakenNumber);
  WriteBytes(src_.File("b.txt"), "b");
  ASSERT_EQ(zOrderFile(src_.File("b.txt").c_str(), "b.txt", 0), 0);
  EXPECT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
  OsSetTempNameSourceForTests(nullptr);
  EXPECT_EQ(takenNumber, 51u);
  EXPECT_EQ(zGetTotalFiles(), 2);
  for (std::uint64_t n = 1; n <= 50; ++n) {
    std::snprintf(name, sizeof name, "ke%016llx.tmp", static_cast<unsigned long long>(n));
    EXPECT_TRUE(n % 2 != 0 ? ReadBytes(out_.File(name)) == "x" : fs::is_directory(out_.File(name)))
        << name;
    fs::remove(out_.File(name));
  }
}

}  // namespace
}  // namespace kelo::test
