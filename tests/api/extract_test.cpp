// kelo_extract through the real shared library: the rules of the exports'
// extraction (names, overwriting, test mode) with what the handle adds:
// UTF-8 destinations, the entries in the caller's order, one on_entry call
// per entry with its own status and no result lines, entries that cannot
// be decoded skipped instead of stopping the run, progress with the user
// pointer, cancelling, and calls from inside the callbacks refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"

namespace kelo::test {
namespace {

struct Reported {
  std::uint64_t index;
  kelo_status status;
  std::string path;
};

// What on_entry and progress saw.
struct Seen {
  std::vector<Reported> entries;
  std::vector<std::uint64_t> bytesDone;
  std::uint64_t bytesTotal = 0;
  int stopAfter = -1;       // on_entry answers "stop" at this call
  int progressStop = -1;    // progress answers "stop" at this call
  kelo_archive* archive = nullptr;
  kelo_archive* other = nullptr;
  kelo_status inner = KELO_OK;
  kelo_status innerOther = KELO_ERROR_STATE;
};

int32_t KELO_API OnEntry(void* user, uint64_t index, kelo_status status, const char* path) {
  auto* seen = static_cast<Seen*>(user);
  seen->entries.push_back({index, status, path != nullptr ? path : "(null)"});
  if (seen->archive != nullptr) {
    // A call on the archive being extracted is refused; another archive
    // may be used.
    char byte = 0;
    seen->inner = kelo_read(seen->archive, 0, nullptr, &byte, 1);
    kelo_close(seen->archive);  // ignored: the extraction needs it
    if (seen->other != nullptr) seen->innerOther = kelo_read(seen->other, 0, nullptr, nullptr, 0);
  }
  return static_cast<int>(seen->entries.size()) == seen->stopAfter ? 1 : 0;
}

int32_t KELO_API OnProgress(void* user, uint64_t /*entries*/, uint64_t bytes, uint64_t total) {
  auto* seen = static_cast<Seen*>(user);
  seen->bytesDone.push_back(bytes);
  seen->bytesTotal = total;
  return static_cast<int>(seen->bytesDone.size()) == seen->progressStop ? 1 : 0;
}

kelo_extract_options Options(Seen& seen) {
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.on_entry = OnEntry;
  options.on_entry_user = &seen;
  return options;
}

std::string Slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

TEST(Extract, EveryEntryToItsPlaceWithOneReportEach) {
  const std::string path = FixtureDir() + "infozip_9.zip";
  const std::vector<ExpectedEntry> expect = ReadExpectation(path);
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  TempDir dir;
  Seen seen;
  kelo_extract_options options = Options(seen);
  ASSERT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_OK)
      << kelo_archive_detail(archive.get());
  ASSERT_EQ(seen.entries.size(), expect.size());
  const auto files = SnapshotBelow(dir.Path());
  for (std::size_t i = 0; i < expect.size(); ++i) {
    const Reported& r = seen.entries[i];
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.status, KELO_OK);
    const std::string name = Slashes(DiskName(expect[i].storedName));
    EXPECT_EQ(r.path, name);
    ASSERT_TRUE(files.count(name)) << name;
    if (name.back() != '/') {
      EXPECT_EQ(ReferenceCrc32(files.at(name)), expect[i].crc) << name;
    }
  }
  EXPECT_EQ(files.size(), expect.size());
}

TEST(Extract, EntriesThatCannotBeExtractedAreSkippedAndReported) {
  // A good entry, one of a method that cannot be decoded, a damaged one, an
  // encrypted one without its password, a folder with data, then good ones.
  const ZipImage image = BuildZip({
      {.name = "good/one.txt", .data = "one"},
      {.name = "method.bin", .data = "12345", .method = 19},
      {.name = "damaged.txt", .data = std::string(3000, 'd'), .crc = 5},
      {.name = "locked.txt", .data = std::string(30, 'x'), .flags = 1, .uncompressedSize = 18},
      {.name = "folder/", .data = "data"},
      {.name = "good/two.txt", .data = "two"},
  });
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  TempDir dir;
  Seen seen;
  kelo_extract_options options = Options(seen);
  EXPECT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_ERROR_SKIPPED);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("4 of 6"), std::string::npos)
      << kelo_archive_detail(archive.get());
  const kelo_status statuses[] = {KELO_OK, KELO_ERROR_UNSUPPORTED, KELO_ERROR_DAMAGED,
                                  KELO_ERROR_PASSWORD, KELO_ERROR_DAMAGED, KELO_OK};
  ASSERT_EQ(seen.entries.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(seen.entries[i].index, i);
    EXPECT_EQ(seen.entries[i].status, statuses[i]) << i;
  }
  const auto files = SnapshotBelow(dir.Path());
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"good/", ""}, {"good/one.txt", "one"}, {"good/two.txt", "two"}}));
}

TEST(Extract, TheEntriesOfTheListInItsOrder) {
  const ZipImage image = BuildZip({{.name = "a.txt", .data = "a"}, {.name = "b.txt", .data = "b"},
                                   {.name = "c.txt", .data = "c"}, {.name = "d.txt", .data = "d"}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  TempDir dir;
  Seen seen;
  kelo_extract_options options = Options(seen);
  const std::uint64_t order[] = {3, 0, 2};
  options.indexes = order;
  options.index_count = 3;
  ASSERT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_OK);
  ASSERT_EQ(seen.entries.size(), 3u);
  EXPECT_EQ(seen.entries[0].path, "d.txt");
  EXPECT_EQ(seen.entries[1].path, "a.txt");
  EXPECT_EQ(seen.entries[2].path, "c.txt");
  EXPECT_EQ(TreeBelow(dir.Path()), (std::set<std::string>{"a.txt", "c.txt", "d.txt"}));

  // Lists that name an entry twice or one that is not there extract nothing.
  TempDir other;
  for (const std::vector<std::uint64_t>& bad :
       {std::vector<std::uint64_t>{1, 2, 1}, std::vector<std::uint64_t>{0, 4}}) {
    seen.entries.clear();
    options.indexes = bad.data();
    options.index_count = bad.size();
    EXPECT_EQ(kelo_extract(archive.get(), other.Path().c_str(), &options), KELO_ERROR_ARGUMENT);
    EXPECT_TRUE(seen.entries.empty());
    EXPECT_TRUE(TreeBelow(other.Path()).empty());
  }
  // A count above the archive's entries names one twice or one that is not
  // there, whatever the list holds; it is never taken as the list's size
  // (past 2^32 it would wrap where size_t has 32 bits).
  for (const std::uint64_t count : {std::uint64_t{5}, (std::uint64_t{1} << 32) | 1,
                                    (std::uint64_t{1} << 61) | 1}) {
    seen.entries.clear();
    options.indexes = order;
    options.index_count = count;
    EXPECT_EQ(kelo_extract(archive.get(), other.Path().c_str(), &options), KELO_ERROR_ARGUMENT)
        << count;
    EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("index_count"),
              std::string::npos)
        << kelo_archive_detail(archive.get());
    EXPECT_TRUE(seen.entries.empty());
    EXPECT_TRUE(TreeBelow(other.Path()).empty());
  }
  options.indexes = nullptr;
  options.index_count = 2;
  EXPECT_EQ(kelo_extract(archive.get(), other.Path().c_str(), &options), KELO_ERROR_ARGUMENT);
  // An empty list: nothing to do.
  options.indexes = order;
  options.index_count = 0;
  EXPECT_EQ(kelo_extract(archive.get(), other.Path().c_str(), &options), KELO_OK);
  EXPECT_TRUE(TreeBelow(other.Path()).empty());
}

TEST(Extract, OverwriteJunkPathsAndTestMode) {
  const ZipImage image = BuildZip({{.name = "deep/er/file.txt", .data = "new content"},
                                   {.name = "top.txt", .data = "top"}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  TempDir dir;
  Seen seen;
  kelo_extract_options options = Options(seen);
  ASSERT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_OK);
  WriteBytes(dir.File("top.txt"), "old");
  seen.entries.clear();
  EXPECT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_ERROR_SKIPPED);
  ASSERT_EQ(seen.entries.size(), 2u);
  EXPECT_EQ(seen.entries[0].status, KELO_ERROR_EXISTS);
  EXPECT_EQ(seen.entries[1].status, KELO_ERROR_EXISTS);
  EXPECT_EQ(ReadBytes(dir.File("top.txt")), "old");
  options.overwrite = 1;
  seen.entries.clear();
  EXPECT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_OK);
  EXPECT_EQ(ReadBytes(dir.File("top.txt")), "top");

  TempDir flat;
  options.overwrite = 0;
  options.junk_paths = 1;
  seen.entries.clear();
  EXPECT_EQ(kelo_extract(archive.get(), flat.Path().c_str(), &options), KELO_OK);
  EXPECT_EQ(TreeBelow(flat.Path()), (std::set<std::string>{"file.txt", "top.txt"}));
  EXPECT_EQ(seen.entries[0].path, "file.txt");

  // Test mode: nothing is written, a destination is not needed.
  kelo_extract_options test = Options(seen);
  test.test_only = 1;
  seen.entries.clear();
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &test), KELO_OK);
  EXPECT_EQ(seen.entries.size(), 2u);
  TempDir untouched;
  EXPECT_EQ(kelo_extract(archive.get(), untouched.Path().c_str(), &test), KELO_OK);
  EXPECT_TRUE(TreeBelow(untouched.Path()).empty());
  // Without test mode a destination is needed.
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_extract(archive.get(), "", &options), KELO_ERROR_ARGUMENT);
  // Defaults, without options at all.
  TempDir plain;
  EXPECT_EQ(kelo_extract(archive.get(), plain.Path().c_str(), nullptr), KELO_OK);
  EXPECT_EQ(TreeBelow(plain.Path()),
            (std::set<std::string>{"deep/", "deep/er/", "deep/er/file.txt", "top.txt"}));
}

// An Info-ZIP Unicode Path field naming `stored` as `utf8`.
std::string UnicodePathField(const std::string& stored, const std::string& utf8) {
  std::string field;
  PutU16(field, 0x7075);
  PutU16(field, static_cast<std::uint16_t>(5 + utf8.size()));
  field.push_back('\1');
  PutU32(field, ReferenceCrc32(stored));
  field += utf8;
  return field;
}

TEST(Extract, EachEntryIsReportedWithThePathOfItsFileWhateverTheThreads) {
  // Names kept as they are, names the rules change, names read in another
  // code page or given by a Unicode Path field, and entries skipped before
  // and while they are decoded: one thread (which names each file as it
  // makes it) and four (whose calling thread names them afresh) report
  // the same paths, and extraction writes the files at those paths.
  const ZipImage image = BuildZip({
      {.name = "plain/name.txt", .data = "one"},
      {.name = "../up/evil.txt", .data = "two"},
      {.name = "a//b/./c.txt", .data = "three"},
      {.name = "dir/"},
      {.name = "caf\x82.txt", .data = "four"},
      {.name = "u.txt", .data = "five", .extra = UnicodePathField("u.txt", "\xc3\xbc/ni.txt")},
      {.name = "\xc3\xa9t\xc3\xa9.txt", .data = "six", .flags = 0x800},
      {.name = "locked.txt", .data = std::string(30, 'x'), .flags = 1, .uncompressedSize = 18},
      {.name = "method.bin", .data = "12345", .method = 19},
      {.name = "folder/", .data = "data"},
      {.name = "sub/con.txt", .data = "seven"},
      {.name = "x:y.txt", .data = "eight"},
  });
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  for (const bool testOnly : {true, false}) {
    for (const int junk : {0, 1}) {
      std::vector<Reported> reported[2];
      for (const int run : {0, 1}) {
        SCOPED_TRACE(std::string(testOnly ? "test" : "extract") + (junk != 0 ? " -J" : "") +
                     (run == 0 ? ", one thread" : ", four threads"));
        TempDir dir;
        Seen seen;
        kelo_extract_options options = Options(seen);
        options.test_only = testOnly ? 1 : 0;
        options.junk_paths = junk;
        options.threads = run == 0 ? 1 : 4;
        EXPECT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_ERROR_SKIPPED)
            << kelo_archive_detail(archive.get());
        ASSERT_EQ(seen.entries.size(), image.localOffsets.size());
        const auto files = SnapshotBelow(dir.Path());
        EXPECT_EQ(files.empty(), testOnly);
        for (const Reported& r : seen.entries) {
          if (testOnly || r.status != KELO_OK || r.path.empty()) continue;
          EXPECT_TRUE(files.count(r.path)) << r.path;
        }
        reported[run] = seen.entries;
      }
      for (std::size_t i = 0; i < reported[0].size() && i < reported[1].size(); ++i) {
        EXPECT_EQ(reported[0][i].index, reported[1][i].index);
        EXPECT_EQ(reported[0][i].status, reported[1][i].status) << reported[0][i].path;
        EXPECT_EQ(reported[0][i].path, reported[1][i].path);
      }
      EXPECT_EQ(reported[0][0].path, junk != 0 ? "name.txt" : "plain/name.txt");
      EXPECT_EQ(reported[0][1].path, junk != 0 ? "evil.txt" : "up/evil.txt");
      EXPECT_EQ(reported[0][2].path, junk != 0 ? "c.txt" : "a/b/c.txt");
      EXPECT_EQ(reported[0][5].path, junk != 0 ? "ni.txt" : "\xc3\xbc/ni.txt");
      EXPECT_EQ(reported[0][6].path, "\xc3\xa9t\xc3\xa9.txt");
    }
  }
}

TEST(Extract, ManySmallEntriesReadThroughOneWindowInAnyOrder) {
  // Hundreds of small entries, so that local headers, their names and
  // their data fall across every position of the reading window's end,
  // some with longer names in the local header than in the directory and
  // some damaged, the directory in the archive's order, backwards and
  // shuffled: each entry gives its own status and bytes, with one thread
  // (one window over the entries in turn) as with four.
  std::vector<ZipEntrySpec> made;
  for (std::size_t i = 0; i < 700; ++i) {
    ZipEntrySpec entry;
    entry.name = "e" + std::to_string(i) + std::string(i % 7, 'n') + ".txt";
    entry.data = PseudoRandomBytes(i * 37 % 101, static_cast<std::uint32_t>(i));
    if (i % 5 == 3) entry.local.name = entry.name + std::string(i % 61, 'L');
    if (i % 97 == 41) entry.crc = 1;  // damaged (the window goes on behind it)
    made.push_back(entry);
  }
  std::vector<std::size_t> backwards(made.size()), shuffled(made.size());
  for (std::size_t k = 0; k < made.size(); ++k) {
    backwards[k] = made.size() - 1 - k;
    shuffled[k] = k * 263 % made.size();  // 263 and 700 have no common factor
  }
  const std::vector<const std::vector<std::size_t>*> orders = {nullptr, &backwards, &shuffled};
  for (const std::vector<std::size_t>* order : orders) {
    const ZipImage image =
        BuildZip(made, "", order != nullptr ? *order : std::vector<std::size_t>{});
    ASSERT_GT(image.bytes.size(), 3u * 32768);
    const ArchivePtr archive = OpenMemory(image.bytes);
    ASSERT_TRUE(archive);
    for (const int threads : {1, 4}) {
      for (const bool testOnly : {true, false}) {
        const char* const listed = order == nullptr       ? "in order"
                                   : order == &backwards ? "backwards"
                                                         : "shuffled";
        SCOPED_TRACE(std::string(listed) + ", " + std::to_string(threads) + " threads" +
                     (testOnly ? ", test" : ""));
        TempDir dir;
        Seen seen;
        kelo_extract_options options = Options(seen);
        options.threads = threads;
        options.test_only = testOnly ? 1 : 0;
        EXPECT_EQ(kelo_extract(archive.get(), dir.Path().c_str(), &options), KELO_ERROR_SKIPPED);
        ASSERT_EQ(seen.entries.size(), made.size());
        for (std::size_t k = 0; k < made.size(); ++k) {
          const std::size_t i = order != nullptr ? (*order)[k] : k;  // the entry at index k
          const Reported& r = seen.entries[k];
          EXPECT_EQ(r.index, k);
          EXPECT_EQ(r.path, made[i].name);
          if (made[i].crc == 1) {
            EXPECT_EQ(r.status, KELO_ERROR_DAMAGED) << r.path;
          } else {
            EXPECT_EQ(r.status, KELO_OK) << r.path;
          }
          if (!testOnly && r.status == KELO_OK) {
            EXPECT_EQ(ReadBytes(dir.File(r.path)), made[i].data) << r.path;
          }
        }
      }
    }
  }
}

TEST(Extract, OptionsAreChecked) {
  const ZipImage image = BuildZip({{.name = "a.txt", .data = "a"}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  EXPECT_EQ(options.struct_size, sizeof options);
  EXPECT_EQ(options.threads, 1);
  EXPECT_EQ(options.password, nullptr);
  options.test_only = 1;
  for (const int32_t threads : {0, 1, 2, 8, 64}) {
    options.threads = threads;  // taken, whatever the number
    EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK) << threads;
  }
  options.threads = -1;
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_ARGUMENT);
  options.threads = 1;
  options.struct_size = 8;
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_ARGUMENT);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("struct_size"), std::string::npos);
  options.struct_size = 0;
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_extract(nullptr, nullptr, &options), KELO_ERROR_ARGUMENT);
  kelo_extract_options_init(nullptr);
}

TEST(Extract, UtfEightDestinationsAndNames) {
  const std::string name = FromU8(u8"\u00e9t\u00e9/\u6771\u4eac \u03b1.txt");
  const ZipImage image = BuildZip({{.name = name, .data = "summer", .flags = 0x800}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  TempDir dir;
  const std::string dest = dir.Path() + FromU8(u8"d\u00e9p\u00f4t \u0436");
  Seen seen;
  kelo_extract_options options = Options(seen);
  ASSERT_EQ(kelo_extract(archive.get(), dest.c_str(), &options), KELO_OK)
      << kelo_archive_detail(archive.get());
  ASSERT_EQ(seen.entries.size(), 1u);
  EXPECT_EQ(seen.entries[0].path, name);
  std::ifstream in(std::filesystem::u8path(dest + "/" + name), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "summer");
}

TEST(Extract, PasswordsOfAnyLength) {
  const std::string path = FixtureDir() + "infozip_encrypted.zip";
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  Seen seen;
  kelo_extract_options options = Options(seen);
  options.test_only = 1;
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_SKIPPED);
  for (const Reported& r : seen.entries) {
    if (r.path.back() != '/') {
      EXPECT_EQ(r.status, KELO_ERROR_PASSWORD) << r.path;
    }
  }
  options.password = "secret";
  seen.entries.clear();
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK)
      << kelo_archive_detail(archive.get());
  // Characters past the 30th count (the password is one that no entry's
  // check byte lets through, see PasswordRefusedByEveryEntry).
  const std::string longer = PasswordRefusedByEveryEntry(path, "secret and then a long tail of characters");
  options.password = longer.c_str();
  seen.entries.clear();
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_SKIPPED);
}

TEST(Extract, ProgressWithTheUserPointerAndCancelling) {
  const std::string path = FixtureDir() + "deflate_zip6.zip";
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  std::uint64_t total = 0;
  for (const ExpectedEntry& e : ReadExpectation(path)) total += e.size;
  Seen seen;
  kelo_extract_options options = Options(seen);
  options.test_only = 1;
  options.progress = OnProgress;
  options.progress_user = &seen;
  ASSERT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK);
  ASSERT_FALSE(seen.bytesDone.empty());  // at least the call at the end
  EXPECT_EQ(seen.bytesDone.back(), total);
  EXPECT_EQ(seen.bytesTotal, total);

  // on_entry answers "stop" after the second entry: the run ends there.
  seen = Seen{};
  seen.stopAfter = 2;
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_ERROR_CANCELLED);
  EXPECT_EQ(seen.entries.size(), 2u);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("kelo_extract"), std::string::npos);
  // The archive works on afterwards.
  seen = Seen{};
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK);
}

int32_t KELO_API CancelOnFirstEntry(void* user, uint64_t index, kelo_status, const char*) {
  // Another thread cancels while the extraction runs on this one.
  auto* archive = static_cast<kelo_archive*>(user);
  if (index == 0) std::thread([archive] { kelo_archive_cancel(archive); }).join();
  return 0;
}

TEST(Extract, CancelFromAnotherThread) {
  // The second entry is read in many pieces: the cancel is seen there.
  std::string text;
  while (text.size() < (1u << 20)) text += "a line of text that repeats itself\n";
  const ZipImage image =
      BuildZip({{.name = "first.txt", .data = "first"}, {.name = "long.txt", .data = text}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.test_only = 1;
  options.on_entry = CancelOnFirstEntry;
  options.on_entry_user = archive.get();
  const kelo_status status = kelo_extract(archive.get(), nullptr, &options);
  EXPECT_EQ(status, KELO_ERROR_CANCELLED) << kelo_archive_detail(archive.get());
  // A cancel before the next operation starts is forgotten by it.
  kelo_archive_cancel(archive.get());
  std::string back(text.size(), '\0');
  EXPECT_EQ(kelo_read(archive.get(), 1, nullptr, back.data(), back.size()), KELO_OK);
  EXPECT_TRUE(back == text);
}

TEST(Extract, CallsFromInsideItsCallbacksAreRefused) {
  const ZipImage image = BuildZip({{.name = "a.txt", .data = "a"}, {.name = "b.txt", .data = "b"}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  const ArchivePtr other = OpenMemory(image.bytes);
  ASSERT_TRUE(archive && other);
  Seen seen;
  seen.archive = archive.get();
  seen.other = other.get();
  kelo_extract_options options = Options(seen);
  options.test_only = 1;
  EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK);
  EXPECT_EQ(seen.entries.size(), 2u);
  EXPECT_EQ(seen.inner, KELO_ERROR_STATE);
  EXPECT_EQ(seen.innerOther, KELO_ERROR_BUFFER);  // a real call on the other archive
  // The archive was not closed from inside its callback, and still works.
  EXPECT_EQ(ReadWhole(archive.get(), 1, nullptr), "b");
}

}  // namespace
}  // namespace kelo::test
