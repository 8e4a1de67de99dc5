// The writer handles (kelo_writer_* of kelo_archive.h) through their C
// entry points: archives built in memory and in files, read back by the
// library and (natively) by Info-ZIP unzip, 7-Zip and Python's zipfile;
// every argument and option refused as the header says; a name added again;
// failures that leave the archive as it was; the target of a file writer
// untouched until commit; progress, cancel and calls from inside callbacks;
// copies of entries of an open archive; output that is the same whatever
// the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/writer_handle.h"
#include "catalogue/queries.h"
#include "context/context.h"
#include "context/platform.h"
#include "kelo.h"
#include "kelo_archive.h"
#include "support/test_support.h"
#include "writer/raw_archive.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string Quoted(const std::string& path) { return "'" + path + "'"; }
bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Options with a fixed time, so that archives can be compared byte for byte.
kelo_add_options Options(std::int32_t level = 2) {
  kelo_add_options o;
  kelo_add_options_init(&o);
  o.level = level;
  o.has_mtime = 1;
  o.mtime = 1600000001;
  return o;
}

// Words of a small vocabulary in a pseudo-random order: text that
// compresses, with matches of every length.
std::string WordsOf(std::size_t count) {
  static const char* const kWords[] = {"the ", "writer ", "of ", "an ", "archive ", "entry ",
                                       "\n", "compressed ", "stream ", "32768 "};
  std::string out;
  std::uint32_t state = 12345;
  while (out.size() < count) {
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % 10];
  }
  out.resize(count);
  return out;
}

// The temporary archives ("ke" ... ".tmp") in `folder`.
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

class WriterHandleTest : public ContextTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(TempArchivesIn(dir_.Path()).empty()) << "a temporary archive was left behind";
    OsSetTickSourceForTests(nullptr);
    ContextTest::TearDown();
  }

  // The bytes a memory writer commits.
  std::string Commit(kelo_writer* writer) {
    const void* memory = nullptr;
    std::uint64_t size = 0;
    EXPECT_EQ(kelo_writer_commit(writer, &memory, &size), KELO_OK) << kelo_writer_detail(writer);
    return memory != nullptr
               ? std::string(static_cast<const char*>(memory), static_cast<std::size_t>(size))
               : "";
  }

  // The archive `bytes` tested by the library (and natively by the peers):
  // every entry Ok, the names in order.
  void ExpectReadable(const std::string& bytes, const std::vector<std::string>& names,
                      const std::string& password = "") {
    const std::string path = dir_.File("check" + std::to_string(++checks_) + ".zip");
    WriteBytes(path, bytes);
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
    std::vector<std::string> listed, lines;
    for (const TZFItem& e : Ctx.EntryList) listed.emplace_back(e.StoredName());
    EXPECT_EQ(listed, names);
    ASSERT_EQ(zExtractAll("", password.c_str(), 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
    EXPECT_EQ(zGetSkipedFiles(), 0);
    zCloseZipFile();
    if (kWindows) return;
    const std::string quoted = Quoted(path);
    EXPECT_TRUE(Succeeds("unzip -tqq " + (password.empty() ? "" : "-P " + password + " ") +
                         quoted))
        << "unzip -t";
    EXPECT_TRUE(Succeeds("7z t -p" + password + " " + quoted)) << "7z t";
    const std::string python = "python3 -c \"import sys, zipfile\n"
                               "z = zipfile.ZipFile(sys.argv[1])\n"
                               "z.setpassword(sys.argv[2].encode() or None)\n"
                               "assert z.testzip() is None\n\" " +
                               quoted + " '" + password + "'";
    EXPECT_EQ(std::system(python.c_str()), 0) << "zipfile";
  }

  TempDir dir_;
  int checks_ = 0;
};

// ---- Building in memory ------------------------------------------------------

TEST_F(WriterHandleTest, AMemoryArchiveOfEveryKindOfEntry) {
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  const std::string text = std::string(3000, 'x') + "some text that repeats itself, repeats itself";
  kelo_add_options o = Options();
  ASSERT_EQ(kelo_writer_add_memory(w, "docs/text.txt", text.data(), text.size(), &o), KELO_OK);
  kelo_add_options stored = Options(0);
  ASSERT_EQ(kelo_writer_add_memory(w, "docs/stored.txt", text.data(), 100, &stored), KELO_OK);
  ASSERT_EQ(kelo_writer_add_memory(w, "empty", nullptr, 0, &o), KELO_OK);
  ASSERT_EQ(kelo_writer_add_memory(w, "docs\\sub\\", nullptr, 0, &o), KELO_OK);  // a folder
  const std::string utf8 = FromU8(u8"Gr\u00fc\u00dfe/\u6771\u4eac.txt");
  kelo_add_options commented = Options();
  commented.comment = "an entry comment";
  commented.comment_size = 16;
  commented.has_unix_mode = 1;
  commented.unix_mode = 0600;
  ASSERT_EQ(kelo_writer_add_memory(w, utf8.c_str(), "utf-8", 5, &commented), KELO_OK);
  ASSERT_EQ(kelo_writer_set_comment(w, "the archive's comment", 21), KELO_OK);
  const std::string bytes = Commit(w);
  kelo_writer_discard(w);

  const RawArchive raw = ParseRawArchive(bytes);
  ASSERT_EQ(raw.entries.size(), 5u);
  EXPECT_EQ(raw.comment, "the archive's comment");
  const RawCentralEntry& deflated = raw.entries[0];
  EXPECT_EQ(deflated.method, 8);
  EXPECT_LT(deflated.compressedSize, text.size() / 10);
  EXPECT_EQ(raw.entries[1].method, 0);
  EXPECT_EQ(raw.entries[3].name, "docs/sub/");
  // Unix metadata on every system: made on Unix, the modes, the time.
  EXPECT_EQ(deflated.versionMadeBy, (3 << 8) | 20);
  EXPECT_EQ(deflated.externalAttr >> 16, 0100644u);
  EXPECT_EQ(raw.entries[3].externalAttr >> 16, 0040755u);
  EXPECT_EQ(raw.entries[3].externalAttr & 0xFF, 0x10u);
  EXPECT_EQ(raw.entries[4].externalAttr >> 16, 0100600u);
  std::string ut = "\x01";
  for (int b = 0; b < 4; ++b) ut += static_cast<char>(1600000001 >> (8 * b));
  EXPECT_EQ(ExtraBlock(deflated.extra, 0x5455), ut);
  std::uint16_t date = 0, time = 0;
  OsDosDateTimeOf(1600000001, date, time);
  EXPECT_EQ(deflated.dosDate, date);
  EXPECT_EQ(deflated.dosTime, time);
  // The UTF-8 name flagged, with a Unicode Path field; the entry comment.
  EXPECT_EQ(raw.entries[4].name, utf8);
  EXPECT_EQ(raw.entries[4].flags & 0x800, 0x800);
  EXPECT_FALSE(ExtraBlock(raw.entries[4].extra, 0x7075).empty());
  EXPECT_EQ(raw.entries[4].comment, "an entry comment");
  EXPECT_EQ(deflated.flags & 0x800, 0);
  ExpectReadable(bytes, {"docs/text.txt", "docs/stored.txt", "empty", "docs/sub/", utf8});
}

TEST_F(WriterHandleTest, EncryptedEntriesWithPasswordsOfAnyLength) {
  const std::string password(120, 'p');
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_add_options o = Options();
  o.encryption = KELO_ENCRYPTION_ZIPCRYPTO;
  o.password = password.c_str();
  const std::string data = PseudoRandomBytes(70000, 3) + std::string(5000, 'a');
  ASSERT_EQ(kelo_writer_add_memory(w, "secret.bin", data.data(), data.size(), &o), KELO_OK);
  ASSERT_EQ(kelo_writer_add_memory(w, "empty.bin", "", 0, &o), KELO_OK);
  const std::string bytes = Commit(w);
  kelo_writer_discard(w);
  const RawArchive raw = ParseRawArchive(bytes);
  ASSERT_EQ(raw.entries.size(), 2u);
  EXPECT_EQ(raw.entries[0].flags & 1, 1);
  EXPECT_EQ(raw.entries[1].compressedSize, 12u);  // the encryption header alone
  ExpectReadable(bytes, {"secret.bin", "empty.bin"}, password);
}

TEST_F(WriterHandleTest, TheSameEntriesGiveTheSameBytesWhateverTheThreads) {
  auto build = [&](std::int32_t threads, bool otherFirst) {
    kelo_writer* w = nullptr;
    EXPECT_EQ(kelo_writer_open_memory(&w), KELO_OK);
    kelo_writer_options options;
    kelo_writer_options_init(&options);
    options.threads = threads;
    EXPECT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
    kelo_add_options o = Options(3);
    const std::string other = PseudoRandomBytes(90000, 8);
    if (otherFirst) kelo_writer_add_memory(w, "other", other.data(), other.size(), &o);
    const std::string text = WordsOf(200000);
    EXPECT_EQ(kelo_writer_add_memory(w, "text", text.data(), text.size(), &o), KELO_OK);
    const std::string bytes = Commit(w);
    kelo_writer_discard(w);
    return bytes;
  };
  const std::string one = build(1, false);
  EXPECT_EQ(build(8, false), one);
  EXPECT_EQ(build(0, false), one);
  // After another file, the stream of the same file is the same.
  const RawArchive alone = ParseRawArchive(one);
  const RawArchive after = ParseRawArchive(build(1, true));
  ASSERT_EQ(after.entries.size(), 2u);
  const std::string& a = alone.entries[0].localBytes;
  const std::string& b = after.entries[1].localBytes;
  EXPECT_TRUE(a == b) << "the stream of a file depends on what came before it";
}

// ---- Building into a file -------------------------------------------------------

TEST_F(WriterHandleTest, AFileWriterReplacesItsTargetOnlyAtCommit) {
  const std::string target = dir_.File("target.zip");
  WriteBytes(target, "the old file");
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK) << kelo_last_detail();
  // The temporary archive is there from the start, beside the target.
  EXPECT_EQ(TempArchivesIn(dir_.Path()).size(), 1u);
  kelo_add_options o = Options();
  ASSERT_EQ(kelo_writer_add_memory(w, "a.txt", "alpha", 5, &o), KELO_OK);
  EXPECT_EQ(ReadBytes(target), "the old file");
  // A file writer hands out no bytes: the pointers may be NULL.
  ASSERT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_OK) << kelo_writer_detail(w);
  kelo_writer_discard(w);
  EXPECT_TRUE(TempArchivesIn(dir_.Path()).empty());
  ExpectReadable(ReadBytes(target), {"a.txt"});

  // Discarded before commit: the target stays, the temporary file goes.
  const std::string before = ReadBytes(target);
  ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK);
  ASSERT_EQ(kelo_writer_add_memory(w, "b.txt", "beta", 4, &o), KELO_OK);
  kelo_writer_discard(w);
  EXPECT_EQ(ReadBytes(target), before);
}

TEST_F(WriterHandleTest, ATargetThatIsOpenForReadingIsReplacedAllTheSame) {
  // An update through the handles: the old archive stays open (its entries
  // are copied from it) while the new one takes its place.
  const std::string target = dir_.File("held.zip");
  const std::string old = BuildZip({{.name = "old.txt", .data = "old data"}}).bytes;
  WriteBytes(target, old);
  const FileHandle reader = OsOpenForReading(target);
  ASSERT_NE(reader, kNoFile);
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK) << kelo_last_detail();
  kelo_add_options o = Options();
  ASSERT_EQ(kelo_writer_add_memory(w, "new.txt", "new", 3, &o), KELO_OK);
  ASSERT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_OK) << kelo_writer_detail(w);
  kelo_writer_discard(w);
  // The reader goes on with the old bytes; the name holds the new archive.
  std::string held(old.size(), '\0');
  EXPECT_EQ(OsReadAt(reader, 0, held.data(), static_cast<std::int32_t>(held.size())),
            static_cast<std::int32_t>(old.size()));
  EXPECT_EQ(held, old);
  OsClose(reader);
  ExpectReadable(ReadBytes(target), {"new.txt"});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "held.zip"), 1);
  EXPECT_EQ(TempArchivesIn(dir_.Path()).size(), 0u) << "the old file was left beside";
}

TEST_F(WriterHandleTest, AFileWriterWhereNoFileCanBeMadeFailsAtOpen) {
  kelo_writer* w = reinterpret_cast<kelo_writer*>(&checks_);  // set to NULL on failure
  const std::string missing = dir_.File("no/such/folder/a.zip");
  EXPECT_EQ(kelo_writer_open(missing.c_str(), &w), KELO_ERROR_CREATE);
  EXPECT_EQ(w, nullptr);
  const std::string detail = kelo_last_detail();
  EXPECT_NE(detail.find("Can not create new zip file " + missing + " ! ("), std::string::npos)
      << detail;
  // A folder is not replaced.
  EXPECT_EQ(kelo_writer_open(dir_.Path().c_str(), &w), KELO_ERROR_CREATE);
  EXPECT_EQ(kelo_writer_open(nullptr, &w), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_writer_open(missing.c_str(), nullptr), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_writer_open_memory(nullptr), KELO_ERROR_ARGUMENT);
}

TEST_F(WriterHandleTest, FilesAndFoldersFromDiskUnderUtf8Names) {
  const std::string folder = dir_.File(FromU8(u8"s\u00f6urce"));
  fs::create_directories(fs::u8path(folder + "/inner"));
  const std::string file = folder + FromU8(u8"/d\u00e4ta.txt");
  {
    std::ofstream out(fs::u8path(file), std::ios::binary);
    out << std::string(4000, 'd');
  }
#ifndef _WIN32
  ASSERT_EQ(::chmod(file.c_str(), 0750), 0);
#endif
  const std::string target = dir_.File(FromU8(u8"\u00fcber.zip"));
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK) << kelo_last_detail();
  kelo_add_options o = Options();
  o.has_mtime = 0;
  ASSERT_EQ(kelo_writer_add_file(w, folder.c_str(), "top", &o), KELO_OK) << kelo_writer_detail(w);
  ASSERT_EQ(kelo_writer_add_file(w, file.c_str(), FromU8(u8"top/d\u00e4ta.txt").c_str(), &o),
            KELO_OK)
      << kelo_writer_detail(w);
  ASSERT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_OK) << kelo_writer_detail(w);
  kelo_writer_discard(w);
  std::ifstream in(fs::u8path(target), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const RawArchive raw = ParseRawArchive(bytes);
  ASSERT_EQ(raw.entries.size(), 2u);
  EXPECT_EQ(raw.entries[0].name, "top/");  // a folder's name ends with '/'
  EXPECT_EQ(raw.entries[1].uncompressedSize, 4000u);
#ifndef _WIN32
  EXPECT_EQ(raw.entries[1].externalAttr >> 16, 0100750u);
  EXPECT_EQ(raw.entries[0].versionMadeBy, (3 << 8) | 20);
#else
  // Windows records DOS attributes and times.
  EXPECT_EQ(raw.entries[1].versionMadeBy, 20);
  EXPECT_EQ(raw.entries[0].externalAttr & 0x10, 0x10u);
#endif
  ExpectReadable(bytes, {"top/", FromU8(u8"top/d\u00e4ta.txt")});
}

// ---- What is refused -----------------------------------------------------------

TEST_F(WriterHandleTest, ArgumentsAndOptionsAreChecked) {
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  const std::string source = dir_.File("src.txt");
  WriteBytes(source, "source");
  struct Row {
    const char* what;
    kelo_status expected;
    std::function<kelo_status()> call;
  };
  kelo_add_options badLevel = Options(4);
  kelo_add_options aesNoPassword = Options();
  aesNoPassword.encryption = KELO_ENCRYPTION_AES256;
  kelo_add_options noPassword = Options();
  noPassword.encryption = KELO_ENCRYPTION_ZIPCRYPTO;
  kelo_add_options unknown = Options();
  unknown.encryption = 77;
  kelo_add_options unsized = Options();
  unsized.struct_size = 0;
  kelo_add_options badComment = Options();
  badComment.comment_size = 3;
  kelo_add_options longComment = Options();
  const std::string huge(70000, 'c');
  longComment.comment = huge.c_str();
  longComment.comment_size = 70000;
  const std::string notUtf8 = "caf\xE9";
  const std::string tooLong(65536, 'n');
  const Row rows[] = {
      {"NULL writer", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(nullptr, "a", "x", 1, nullptr); }},
      {"NULL name", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, nullptr, "x", 1, nullptr); }},
      {"NULL data", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "a", nullptr, 1, nullptr); }},
      {"empty name", KELO_ERROR_NAME, [&] { return kelo_writer_add_memory(w, "", "x", 1, nullptr); }},
      {"name past 65 535 bytes", KELO_ERROR_NAME,
       [&] { return kelo_writer_add_memory(w, tooLong.c_str(), "x", 1, nullptr); }},
      {"name not UTF-8", KELO_ERROR_NAME,
       [&] { return kelo_writer_add_memory(w, notUtf8.c_str(), "x", 1, nullptr); }},
      {"a folder with data", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "d/", "x", 1, nullptr); }},
      {"level 4", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &badLevel); }},
      {"AES without a password", KELO_ERROR_PASSWORD,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &aesNoPassword); }},
      {"no password", KELO_ERROR_PASSWORD,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &noPassword); }},
      {"unknown encryption", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &unknown); }},
      {"no struct_size", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &unsized); }},
      {"comment size without comment", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &badComment); }},
      {"entry comment past 65 535 bytes", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_memory(w, "a", "x", 1, &longComment); }},
      {"missing source", KELO_ERROR_OPEN,
       [&] { return kelo_writer_add_file(w, dir_.File("missing").c_str(), "m", nullptr); }},
      {"NULL source", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_add_file(w, nullptr, "m", nullptr); }},
      {"a file under a folder's name", KELO_ERROR_NAME,
       [&] { return kelo_writer_add_file(w, source.c_str(), "f/", nullptr); }},
      {"archive comment past 65 535 bytes", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_set_comment(w, huge.c_str(), huge.size()); }},
      {"NULL archive comment", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_set_comment(w, nullptr, 3); }},
      {"memory commit without out-pointers", KELO_ERROR_ARGUMENT,
       [&] { return kelo_writer_commit(w, nullptr, nullptr); }},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), row.expected) << row.what;
    if (row.expected != KELO_ERROR_ARGUMENT || std::string(row.what) != "NULL writer") {
      EXPECT_STRNE(kelo_writer_detail(w), "") << row.what;
    }
  }
  // Options of an earlier, shorter version: the fields it has, defaults after.
  kelo_add_options shorter = Options(0);
  shorter.struct_size = offsetof(kelo_add_options, encryption);
  ASSERT_EQ(kelo_writer_add_memory(w, "short", std::string(100, 's').data(), 100, &shorter),
            KELO_OK);
  // None of the refused calls left anything in the archive.
  const std::string bytes = Commit(w);
  const RawArchive raw = ParseRawArchive(bytes);
  ASSERT_EQ(raw.entries.size(), 1u);
  EXPECT_EQ(raw.entries[0].method, 0);  // level 0 from the shorter options
  // A committed writer refuses what would change it.
  EXPECT_EQ(kelo_writer_add_memory(w, "late", "x", 1, nullptr), KELO_ERROR_STATE);
  EXPECT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_ERROR_STATE);
  EXPECT_EQ(kelo_writer_set_comment(w, "c", 1), KELO_ERROR_STATE);
  kelo_writer_discard(w);
  kelo_writer_discard(nullptr);
  kelo_writer_cancel(nullptr);
  EXPECT_STREQ(kelo_writer_detail(nullptr), "");
}

TEST_F(WriterHandleTest, OptionsComeBeforeTheFirstEntry) {
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_writer_options options;
  kelo_writer_options_init(&options);
  EXPECT_EQ(options.threads, 1);
  EXPECT_EQ(options.struct_size, sizeof options);
  options.threads = -1;
  EXPECT_EQ(kelo_writer_set_options(w, &options), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_writer_set_options(w, nullptr), KELO_OK);
  ASSERT_EQ(kelo_writer_add_memory(w, "a", "x", 1, nullptr), KELO_OK);
  EXPECT_EQ(kelo_writer_set_options(w, nullptr), KELO_ERROR_STATE);
  kelo_writer_discard(w);
  kelo_add_options o;
  kelo_add_options_init(&o);
  EXPECT_EQ(o.level, 2);
  EXPECT_EQ(o.encryption, KELO_ENCRYPTION_NONE);
  EXPECT_EQ(o.has_mtime, 0);
  EXPECT_EQ(o.comment, nullptr);
}

// ---- Names added again, failures that leave the archive as it was ----------------

TEST_F(WriterHandleTest, ANameAddedAgainReplacesItsEntry) {
  for (const bool inFile : {false, true}) {
    SCOPED_TRACE(inFile ? "file" : "memory");
    const std::string target = dir_.File(inFile ? "again.zip" : "unused.zip");
    auto open = [&](kelo_writer** w) {
      return inFile ? kelo_writer_open(target.c_str(), w) : kelo_writer_open_memory(w);
    };
    auto finish = [&](kelo_writer* w) {
      const std::string bytes = inFile ? "" : Commit(w);
      if (inFile) {
        EXPECT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_OK);
      }
      kelo_writer_discard(w);
      return inFile ? ReadBytes(target) : bytes;
    };
    kelo_add_options o = Options();
    const std::string big = PseudoRandomBytes(50000, 1);
    kelo_writer* w = nullptr;
    ASSERT_EQ(open(&w), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "d/a.txt", big.data(), big.size(), &o), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "b.txt", "bee", 3, &o), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "d\\a.txt", "the later one", 13, &o), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "c.txt", "sea", 3, &o), KELO_OK);
    const std::string replaced = finish(w);
    // The same as if the first had never been added: none of its bytes stay.
    ASSERT_EQ(open(&w), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "b.txt", "bee", 3, &o), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "d/a.txt", "the later one", 13, &o), KELO_OK);
    ASSERT_EQ(kelo_writer_add_memory(w, "c.txt", "sea", 3, &o), KELO_OK);
    EXPECT_EQ(finish(w), replaced);
    ExpectReadable(replaced, {"b.txt", "d/a.txt", "c.txt"});
  }
}

TEST_F(WriterHandleTest, AnEntryThatFailsLeavesTheArchiveAsItWas) {
  kelo_add_options o = Options();
  auto build = [&](bool withFailures) {
    kelo_writer* w = nullptr;
    EXPECT_EQ(kelo_writer_open_memory(&w), KELO_OK);
    EXPECT_EQ(kelo_writer_add_memory(w, "a", "alpha", 5, &o), KELO_OK);
    if (withFailures) {
      EXPECT_EQ(kelo_writer_add_file(w, dir_.File("missing").c_str(), "m", &o), KELO_ERROR_OPEN);
#ifndef _WIN32
      // A FIFO is not read (nor waited for).
      const std::string fifo = dir_.File("fifo");
      ::mkfifo(fifo.c_str(), 0600);
      EXPECT_EQ(kelo_writer_add_file(w, fifo.c_str(), "fifo", &o), KELO_ERROR_OPEN);
      EXPECT_NE(std::string(kelo_writer_detail(w)).find("(Not a regular file)"), std::string::npos)
          << kelo_writer_detail(w);
      fs::remove(fifo);
#endif
    }
    EXPECT_EQ(kelo_writer_add_memory(w, "b", "beta", 4, &o), KELO_OK);
    const std::string bytes = Commit(w);
    kelo_writer_discard(w);
    return bytes;
  };
  EXPECT_EQ(build(true), build(false));
}

// ---- Progress, cancel, calls from callbacks --------------------------------------

std::atomic<std::uint32_t> fakeNow{0};
std::uint32_t FakeTick() { return fakeNow.fetch_add(300); }  // every checkpoint calls back

struct ProgressLog {
  kelo_writer* writer = nullptr;
  int calls = 0;
  std::uint64_t lastEntries = 0, lastBytes = 0, lastTotal = 0;
  int cancelAt = -1;           // answer "stop" at this call
  bool cancelByCall = false;   // stop with kelo_writer_cancel instead
  bool throwAt = false;
  kelo_status inner = KELO_OK;  // a call on the writer from inside the callback
};

std::int32_t KELO_API OnProgress(void* user, std::uint64_t entries, std::uint64_t bytes,
                                 std::uint64_t total) {
  auto* log = static_cast<ProgressLog*>(user);
  ++log->calls;
  log->lastEntries = entries;
  log->lastBytes = bytes;
  log->lastTotal = total;
  log->inner = kelo_writer_add_memory(log->writer, "inner", "x", 1, nullptr);
  if (log->throwAt) throw std::runtime_error("the host's own failure");
  if (log->calls == log->cancelAt) {
    if (!log->cancelByCall) return 1;
    kelo_writer_cancel(log->writer);
  }
  return 0;
}

TEST_F(WriterHandleTest, ProgressCancelAndCallsFromInsideTheCallback) {
  OsSetTickSourceForTests(FakeTick);
  const std::string large = PseudoRandomBytes(3 << 20, 4);
  for (const int variant : {0, 1, 2, 3}) {
    SCOPED_TRACE(variant);
    ProgressLog log;
    kelo_writer* w = nullptr;
    ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
    log.writer = w;
    kelo_writer_options options;
    kelo_writer_options_init(&options);
    options.progress = OnProgress;
    options.progress_user = &log;
    ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
    kelo_add_options o = Options(1);
    ASSERT_EQ(kelo_writer_add_memory(w, "first", "1", 1, &o), KELO_OK);
    log.cancelAt = variant == 1 || variant == 2 ? log.calls + 3 : -1;
    log.cancelByCall = variant == 2;
    log.throwAt = variant == 3;
    const kelo_status status = kelo_writer_add_memory(w, "large", large.data(), large.size(), &o);
    EXPECT_EQ(log.inner, KELO_ERROR_STATE) << "a call from inside the callback";
    if (variant == 0) {
      EXPECT_EQ(status, KELO_OK);
      EXPECT_EQ(log.lastEntries, 2u);
      EXPECT_EQ(log.lastBytes, large.size() + 1);
      EXPECT_EQ(log.lastTotal, large.size() + 1);
    } else {
      EXPECT_EQ(status, variant == 3 ? KELO_ERROR_CALLBACK : KELO_ERROR_CANCELLED);
    }
    // The writer goes on: the stopped entry left nothing.
    log.throwAt = false;
    log.cancelAt = -1;
    ASSERT_EQ(kelo_writer_add_memory(w, "last", "2", 1, &o), KELO_OK);
    const std::string bytes = Commit(w);
    kelo_writer_discard(w);
    const RawArchive raw = ParseRawArchive(bytes);
    EXPECT_EQ(raw.entries.size(), variant == 0 ? 3u : 2u);
    ExpectReadable(bytes, variant == 0 ? std::vector<std::string>{"first", "large", "last"}
                                       : std::vector<std::string>{"first", "last"});
  }
}

// ---- Copies of entries ---------------------------------------------------------------

TEST_F(WriterHandleTest, CopiedEntriesKeepTheirRecordsAndMayTakeAnotherName) {
  // An archive of zip's with Unix modes, a link, UT fields and comments,
  // open in a record of its own (an archive handle's).
  const std::string source = dir_.File("source.zip");
  fs::copy_file(FixtureDir() + "infozip_unix.zip", source);
  TZipContext from;
  ASSERT_EQ(OpenArchive(from, source), 0) << from.LastErrorText;
  const RawArchive old = ParseRawArchive(ReadBytes(source));
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_add_options o = Options();
  ASSERT_EQ(kelo_writer_add_memory(w, "new.txt", "new", 3, &o), KELO_OK);
  for (std::uint64_t i = 0; i < from.EntryList.size(); ++i) {
    ASSERT_EQ(api::WriterCopyEntry(w, from, i, nullptr, "copy"), KELO_OK) << kelo_writer_detail(w);
  }
  const std::string renamed = FromU8(u8"renamed/l\u00e4nk");
  ASSERT_EQ(api::WriterCopyEntry(w, from, 2, renamed.c_str(), "copy as"), KELO_OK);
  EXPECT_EQ(api::WriterCopyEntry(w, from, from.EntryList.size(), nullptr, "copy"),
            KELO_ERROR_ARGUMENT);
  const std::string bytes = Commit(w);
  kelo_writer_discard(w);
  CloseArchive(from);

  const RawArchive now = ParseRawArchive(bytes);
  ASSERT_EQ(now.entries.size(), old.entries.size() + 2);
  for (std::size_t i = 0; i < old.entries.size(); ++i) {
    SCOPED_TRACE(old.entries[i].name);
    EXPECT_EQ(RecordWithoutOffset(now.entries[i + 1]), RecordWithoutOffset(old.entries[i]));
    EXPECT_EQ(now.entries[i + 1].localBytes, old.entries[i].localBytes);
  }
  // Under another name: only the names (and the UTF-8 flag) change.
  const RawCentralEntry& copy = now.entries.back();
  EXPECT_EQ(copy.name, renamed);
  EXPECT_EQ(copy.flags, old.entries[2].flags | 0x800);
  EXPECT_EQ(copy.extra, old.entries[2].extra);
  EXPECT_EQ(copy.comment, old.entries[2].comment);
  EXPECT_EQ(copy.externalAttr, old.entries[2].externalAttr);
  EXPECT_EQ(copy.localBytes.substr(30 + copy.name.size()),
            old.entries[2].localBytes.substr(30 + old.entries[2].name.size()));
  std::vector<std::string> names = {"new.txt"};
  for (const RawCentralEntry& e : old.entries) names.push_back(e.name);
  names.push_back(renamed);
  ExpectReadable(bytes, names);
}

TEST_F(WriterHandleTest, EntriesThatShareBytesOrRunIntoTheDirectoryAreNotCopied) {
  // Two central records of one local record; an entry whose local header
  // leads its data into the central directory; a sound entry.
  ZipImage image = BuildZip({{.name = "shared.txt", .data = "shared bytes"},
                             {.name = "again.txt", .data = "shared bytes"},
                             {.name = "alone.txt", .data = "alone"},
                             {.name = "led.txt", .data = "led"}});
  PatchU32(image.bytes, image.centralOffsets[1] + 42,
           static_cast<std::uint32_t>(image.localOffsets[0]));
  PatchU16(image.bytes, image.localOffsets[3] + 28, 3 + 20);  // data 20 bytes into it
  TZipContext from;
  ASSERT_EQ(OpenMemoryArchive(from, reinterpret_cast<const std::uint8_t*>(image.bytes.data()),
                              image.bytes.size(), "(memory)"),
            0)
      << from.LastErrorText;
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  for (const std::uint64_t index : {0u, 1u, 3u}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(api::WriterCopyEntry(w, from, index, nullptr, "copy"), KELO_ERROR_NOT_ZIP);
    EXPECT_NE(std::string(kelo_writer_detail(w)).find("Overlapping entries"), std::string::npos)
        << kelo_writer_detail(w);
  }
  // The writer goes on: what it refused wrote nothing.
  ASSERT_EQ(api::WriterCopyEntry(w, from, 2, nullptr, "copy"), KELO_OK) << kelo_writer_detail(w);
  const std::string bytes = Commit(w);
  kelo_writer_discard(w);
  CloseArchive(from);
  ExpectReadable(bytes, {"alone.txt"});
}

// ---- Writers on several threads ---------------------------------------------------

TEST_F(WriterHandleTest, WritersOnSeveralThreadsAndTheExportsAtTheSameTime) {
  // Each thread builds the same archives with writers of its own while the
  // 27 exports build on this thread: every archive is the one a writer
  // builds alone.
  const std::string text = WordsOf(150000);
  const std::string noise = PseudoRandomBytes(40000, 9);
  auto build = [&](int variant) {
    kelo_writer* w = nullptr;
    if (kelo_writer_open_memory(&w) != KELO_OK) return std::string("open failed");
    kelo_add_options o = Options(1 + variant % 3);
    kelo_writer_add_memory(w, "text", text.data(), text.size() - static_cast<std::size_t>(variant), &o);
    kelo_writer_add_memory(w, "noise", noise.data(), noise.size(), &o);
    const void* memory = nullptr;
    std::uint64_t size = 0;
    std::string bytes = kelo_writer_commit(w, &memory, &size) == KELO_OK
                            ? std::string(static_cast<const char*>(memory), static_cast<std::size_t>(size))
                            : std::string("commit failed");
    kelo_writer_discard(w);
    return bytes;
  };
  constexpr int kVariants = 6;
  std::vector<std::string> expected;
  for (int v = 0; v < kVariants; ++v) expected.push_back(build(v));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < kVariants; ++v) mismatches[t] += build((v + t) % kVariants) != expected[(v + t) % kVariants];
      }
    });
  }
  const std::string source = dir_.File("legacy.txt");
  WriteBytes(source, text);
  std::string first;
  for (int round = 0; round < 4; ++round) {
    const std::string archive = dir_.File("legacy" + std::to_string(round) + ".zip");
    ASSERT_EQ(zCreateNewZip(archive.c_str()), 0);
    ASSERT_EQ(zOrderFile(source.c_str(), "legacy.txt", 0), 0);
    ASSERT_EQ(zCompressFiles("", 2, 0, nullptr), 0) << zGetLastErrorAsText();
    const RawArchive raw = ParseRawArchive(ReadBytes(archive));
    ASSERT_EQ(raw.entries.size(), 1u);
    if (round == 0) first = raw.entries[0].localBytes;
    EXPECT_EQ(raw.entries[0].localBytes, first);
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---- The process context is another record -----------------------------------------

TEST_F(WriterHandleTest, AWriterLeavesTheOpenArchiveOfTheExportsAlone) {
  const std::string archive = dir_.File("open.zip");
  WriteBytes(archive, BuildZip({{.name = "listed.txt", .data = "listed"}}).bytes);
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0);
  ASSERT_EQ(zSelectFile(0, 1), 1);
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_add_options o = Options();
  const std::string data = PseudoRandomBytes(100000, 2);
  ASSERT_EQ(kelo_writer_add_memory(w, "w.bin", data.data(), data.size(), &o), KELO_OK);
  Commit(w);
  kelo_writer_discard(w);
  EXPECT_EQ(zGetTotalFiles(), 1);
  EXPECT_EQ(zFileIsSelected(0), 1);
  EXPECT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0);
  EXPECT_EQ(ResultLines(), std::vector<std::string>{"listed.txt Ok."});
}

}  // namespace
}  // namespace kelo::test
