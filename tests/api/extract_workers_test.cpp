// kelo_extract with worker threads: whatever the count, the same files on
// disk, the same reports in the same order, the same status and detail as
// one thread, for archives whose entries meet (the same name twice, a file
// and a folder of one name, a file where a folder is needed), that skip
// entries, that end the run half-way, over files and links already in the
// destination; progress summed and cancelling with several workers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

struct Reported {
  std::uint64_t index;
  kelo_status status;
  std::string path;
  bool operator==(const Reported&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reported& r) {
  return out << r.index << ' ' << r.status << ' ' << r.path;
}

struct Seen {
  std::vector<Reported> entries;
  std::vector<std::uint64_t> bytesDone;
  std::vector<std::uint64_t> entriesDone;
  std::uint64_t bytesTotal = 0;
  int stopAfter = -1;     // on_entry answers "stop" at this call
  kelo_archive* cancel = nullptr;  // cancelled from another thread at the first report
};

int32_t KELO_API OnEntry(void* user, uint64_t index, kelo_status status, const char* path) {
  auto* seen = static_cast<Seen*>(user);
  seen->entries.push_back({index, status, path != nullptr ? path : "(null)"});
  if (seen->cancel != nullptr && seen->entries.size() == 1) {
    kelo_archive* archive = seen->cancel;
    std::thread([archive] { kelo_archive_cancel(archive); }).join();
  }
  return static_cast<int>(seen->entries.size()) == seen->stopAfter ? 1 : 0;
}

int32_t KELO_API OnProgress(void* user, uint64_t entries, uint64_t bytes, uint64_t total) {
  auto* seen = static_cast<Seen*>(user);
  seen->entriesDone.push_back(entries);
  seen->bytesDone.push_back(bytes);
  seen->bytesTotal = total;
  return 0;
}

// What one run left: its status, its detail (the destination's path
// replaced), its reports, and the destination and the folder outside it.
struct Outcome {
  kelo_status status = KELO_OK;
  std::string detail;
  std::vector<Reported> entries;
  std::map<std::string, std::string> dest;
  std::map<std::string, std::string> outside;
};

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at; !what.empty() && (at = text.find(what)) != std::string::npos;) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// What lies below `root`: files with their bytes, folders (with '/'),
// links with their targets (`outside` written OUTSIDE/), never followed.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& outside) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (entry.is_symlink()) {
      found[relative] = "link to " + Replaced(fs::read_symlink(entry.path()).string(), outside,
                                              "OUTSIDE/");
    } else if (entry.is_directory()) {
      found[relative + '/'] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      found[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return found;
}

// The places of one run: the destination and a folder outside it that
// links planted in the destination may point to.
struct Places {
  TempDir dest;
  TempDir outside;
};

struct Case {
  const char* label;
  std::function<std::string()> archive;  // the archive's bytes
  std::function<void(Places&)> prepare;  // what the destination holds before
  bool overwrite = false;
  bool junk = false;
  bool testOnly = false;
  std::vector<std::uint64_t> indexes;  // empty: every entry
};

Outcome RunCase(const Case& c, const std::string& bytes, std::int32_t threads) {
  Places places;
  if (c.prepare) c.prepare(places);
  Outcome out;
  const ArchivePtr archive = OpenMemory(bytes);
  if (!archive) return out;
  Seen seen;
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.threads = threads;
  options.overwrite = c.overwrite ? 1 : 0;
  options.junk_paths = c.junk ? 1 : 0;
  options.test_only = c.testOnly ? 1 : 0;
  options.on_entry = OnEntry;
  options.on_entry_user = &seen;
  options.indexes = c.indexes.empty() ? nullptr : c.indexes.data();
  options.index_count = c.indexes.size();
  out.status = kelo_extract(archive.get(), c.testOnly ? nullptr : places.dest.Path().c_str(),
                            &options);
  out.detail = Replaced(kelo_archive_detail(archive.get()), places.dest.Path(), "DEST/");
  out.entries = seen.entries;
  out.dest = Snapshot(places.dest.Path(), places.outside.Path());
  out.outside = Snapshot(places.outside.Path(), places.outside.Path());
  return out;
}

// An archive of our own writer: `files` (name -> data) Deflated in order.
std::string Written(const std::vector<std::pair<std::string, std::string>>& files) {
  kelo_writer* writer = nullptr;
  EXPECT_EQ(kelo_writer_open_memory(&writer), KELO_OK);
  kelo_add_options add;
  kelo_add_options_init(&add);
  add.has_mtime = 1;
  add.mtime = 1700000000;
  for (const auto& [name, data] : files) {
    EXPECT_EQ(kelo_writer_add_memory(writer, name.c_str(), data.data(), data.size(), &add),
              KELO_OK)
        << name;
  }
  const void* data = nullptr;
  std::uint64_t size = 0;
  EXPECT_EQ(kelo_writer_commit(writer, &data, &size), KELO_OK) << kelo_writer_detail(writer);
  std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
  kelo_writer_discard(writer);
  return bytes;
}

// Text of some size that compresses as source code does.
std::string TextOf(std::size_t seed, std::size_t size) {
  std::string text;
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "int value_" + std::to_string((seed * 131 + line * 7) % 9973) + " = " +
            std::to_string(line * seed % 1000) + ";  // line " + std::to_string(line) + "\n";
  }
  text.resize(size);
  return text;
}

// A tree: folders with their entries, files of many sizes, one large one.
std::string Tree() {
  std::vector<std::pair<std::string, std::string>> files;
  for (int d = 0; d < 6; ++d) {
    const std::string folder = "src/part" + std::to_string(d) + "/";
    files.emplace_back(folder, "");
    for (int f = 0; f < 25; ++f) {
      const auto k = static_cast<std::size_t>(d * 25 + f);
      files.emplace_back(folder + "file" + std::to_string(f) + ".c",
                         TextOf(k, (k * 977) % 20000 + 1));
    }
  }
  files.emplace_back("big/large.txt", TextOf(7, 3 << 20));
  files.emplace_back("empty.txt", "");
  return Written(files);
}

// Entries whose outputs meet, among others (built by hand: our writer
// keeps one entry of a name).
std::string Meeting() {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"x.txt", "first x"},
      {"other1", TextOf(1, 5000)},
      {"x.txt", "second x"},
      {"d", "a file named d"},
      {"d/", ""},
      {"e/", ""},
      {"Readme", "mixed case"},
      {"README", "upper case"},
      {"other2", TextOf(2, 70000)},
      {"f/g/h.txt", "deep"},
      {"f/g/", ""},
      {"other3", TextOf(3, 100)}};
  std::vector<ZipEntrySpec> entries;
  for (const auto& [name, data] : files) entries.push_back({.name = name, .data = data});
  return BuildZip(entries).bytes;
}

// Entries that are skipped, among good ones, built by hand.
std::string Skipping() {
  return BuildZip({
                      {.name = "good/one.txt", .data = "one"},
                      {.name = "method.bin", .data = "12345", .method = 12},
                      {.name = "damaged.txt", .data = std::string(3000, 'd'), .crc = 5},
                      {.name = "locked.txt", .data = std::string(30, 'x'), .flags = 1,
                       .uncompressedSize = 18},
                      {.name = "folder/", .data = "data"},
                      {.name = "good/two.txt", .data = "two"},
                      {.name = "good/three.txt", .data = std::string(100000, 't')},
                  })
      .bytes;
}

// Twelve entries of which the eighth has a damaged local header: the run
// ends there, every entry in front of it done.
std::string EndsAtTheEighth(bool nameRunsOut) {
  std::vector<ZipEntrySpec> entries;
  for (int k = 0; k < 12; ++k) {
    entries.push_back({.name = "entry" + std::to_string(k) + ".txt",
                       .data = std::string(static_cast<std::size_t>(1000 * (12 - k)), static_cast<char>('a' + k))});
  }
  ZipImage image = BuildZip(entries);
  if (nameRunsOut) {
    // Its name and extra field run past the end of the archive.
    PatchU16(image.bytes, image.localOffsets[7] + 26, 0xFFFF);
    PatchU16(image.bytes, image.localOffsets[7] + 28, 0xFFFF);
  } else {
    PatchU32(image.bytes, image.localOffsets[7], 0x12345678);
  }
  return image.bytes;
}

// So many entries that their local headers are read on several threads:
// entry 15 000 of 20 000 has a damaged header (or one whose name runs into
// the next entry's, which makes the two overlap).
std::string ManyEndingAtOne(bool overlapping) {
  std::vector<ZipEntrySpec> entries;
  for (int k = 0; k < 20000; ++k) {
    entries.push_back({.name = "d" + std::to_string(k / 100) + "/e" + std::to_string(k),
                       .data = std::to_string(k)});
  }
  ZipImage image = BuildZip(entries);
  if (overlapping) {
    PatchU16(image.bytes, image.localOffsets[15000] + 26, 200);
  } else {
    PatchU32(image.bytes, image.localOffsets[15000], 0x12345678);
  }
  return image.bytes;
}

const Case kCases[] = {
    {.label = "Tree", .archive = Tree},
    {.label = "TreeTested", .archive = Tree, .testOnly = true},
    {.label = "TreeJunked", .archive = Tree, .junk = true},
    {.label = "TreeInTheCallersOrder",
     .archive = Tree,
     .indexes = {150, 3, 0, 151, 40, 41, 2, 1}},
    {.label = "Meeting", .archive = Meeting},
    {.label = "MeetingOverwritten", .archive = Meeting, .overwrite = true},
    {.label = "MeetingJunked", .archive = Meeting, .junk = true},
    {.label = "FileWhereAFolderIsNeeded",
     .archive =
         [] {
           return BuildZip({{.name = "a.txt", .data = "a"},
                            {.name = "d", .data = "a file named d"},
                            {.name = "b.txt", .data = "b"},
                            {.name = "d/inside.txt", .data = "needs d as a folder"},
                            {.name = "c.txt", .data = TextOf(4, 100000)},
                            {.name = "e.txt", .data = "e"}})
               .bytes;
         }},
    {.label = "FileWhereAFolderIs",
     .archive =
         [] {
           return BuildZip({{.name = "a.txt", .data = "a"},
                            {.name = "f/g/h.txt", .data = "deep"},
                            {.name = "b.txt", .data = TextOf(5, 100000)},
                            {.name = "f/g", .data = "a file where a folder was made"},
                            {.name = "c.txt", .data = "c"}})
               .bytes;
         }},
    {.label = "Skipping", .archive = Skipping},
    {.label = "SkippingTested", .archive = Skipping, .testOnly = true},
    {.label = "DamagedLocalHeader", .archive = [] { return EndsAtTheEighth(false); }},
    {.label = "LocalNameRunsOut", .archive = [] { return EndsAtTheEighth(true); }},
    {.label = "ManyTestedToADamagedHeader",
     .archive = [] { return ManyEndingAtOne(false); },
     .testOnly = true},
    {.label = "ManyTestedToAnOverlap",
     .archive = [] { return ManyEndingAtOne(true); },
     .testOnly = true},
    {.label = "OverFilesThere",
     .archive = Meeting,
     .prepare =
         [](Places& p) {
           WriteBytes(p.dest.File("x.txt"), "was there");
           WriteBytes(p.dest.File("other2"), "was there too");
           fs::create_directory(p.dest.File("e"));
         }},
    {.label = "OverFilesThereOverwritten",
     .archive = Meeting,
     .prepare =
         [](Places& p) {
           WriteBytes(p.dest.File("x.txt"), "was there");
           WriteBytes(p.dest.File("other2"), "was there too");
         },
     .overwrite = true},
#ifndef _WIN32
    // Links planted in the destination: to a file and to a folder outside.
    {.label = "PlantedLinks",
     .archive = Meeting,
     .prepare =
         [](Places& p) {
           WriteBytes(p.outside.File("precious"), "precious");
           fs::create_directory(p.outside.File("folder"));
           fs::create_symlink(p.outside.File("precious"), p.dest.File("x.txt"));
           fs::create_symlink(p.outside.File("precious"), p.dest.File("other1"));
           fs::create_directory_symlink(p.outside.File("folder"), p.dest.File("f"));
         }},
    {.label = "PlantedFolderLink",
     .archive =
         [] {
           return BuildZip({{.name = "f/g/h.txt", .data = "deep"}, {.name = "z", .data = "z"}})
               .bytes;
         },
     .prepare =
         [](Places& p) {
           fs::create_directory(p.outside.File("folder"));
           fs::create_directory_symlink(p.outside.File("folder"), p.dest.File("f"));
         }},
    {.label = "PlantedLinksOverwritten",
     .archive = Meeting,
     .prepare =
         [](Places& p) {
           WriteBytes(p.outside.File("precious"), "precious");
           fs::create_symlink(p.outside.File("precious"), p.dest.File("x.txt"));
           fs::create_symlink(p.outside.File("precious"), p.dest.File("other1"));
           fs::create_symlink(p.outside.File("precious"), p.dest.File("Readme"));
         },
     .overwrite = true},
#endif
};

// The files and links of a snapshot, without its folders; with `only`,
// those `only` has.
std::map<std::string, std::string> FilesOf(const std::map<std::string, std::string>& snapshot,
                                           const std::map<std::string, std::string>* only) {
  std::map<std::string, std::string> files;
  for (const auto& [name, content] : snapshot) {
    if (name.back() == '/') continue;
    if (only != nullptr && only->count(name) == 0) continue;
    files[name] = content;
  }
  return files;
}

class ExtractWorkersTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExtractWorkersTest, TheOutcomeOfOneThreadWhateverTheCount) {
  const Case& c = GetParam();
  const std::string bytes = c.archive();
  const Outcome one = RunCase(c, bytes, 1);
  ASSERT_FALSE(one.entries.empty());
  for (const std::int32_t threads : {2, 3, 8, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outcome many = RunCase(c, bytes, threads);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.detail, one.detail);
    EXPECT_EQ(many.entries, one.entries);
    if (one.status == KELO_OK || one.status == KELO_ERROR_SKIPPED) {
      EXPECT_EQ(many.dest, one.dest);
      EXPECT_EQ(many.outside, one.outside);
    } else {
      // A run that ended half-way: the files are those of one thread (the
      // files that workers made behind the end are taken back; folders made
      // for them may stay, and a file one of them replaced holds its bytes).
      EXPECT_EQ(FilesOf(many.dest, c.overwrite ? &one.dest : nullptr), FilesOf(one.dest, nullptr));
      EXPECT_EQ(many.outside, one.outside);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractWorkersTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.label); });

// What the cases above must show of one thread, so that agreeing with it
// means something: the run ends where the damaged header is; entries that
// meet come out as in order; nothing is written through a link.
const Case& CaseNamed(const std::string& label) {
  for (const Case& c : kCases) {
    if (label == c.label) return c;
  }
  throw std::runtime_error("no case " + label);
}

TEST(ExtractWorkers, WhatOneThreadDoesInTheCases) {
  const Case& damaged = CaseNamed("DamagedLocalHeader");
  const Outcome ended = RunCase(damaged, damaged.archive(), 4);
  EXPECT_EQ(ended.status, KELO_ERROR_NOT_ZIP) << ended.detail;
  ASSERT_EQ(ended.entries.size(), 7u);
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(ended.entries[k].index, k);
  EXPECT_EQ(ended.dest.size(), 7u);

  // The damaged header ends the run at itself; the longer name makes its
  // entry reach into the next one, which ends the run.
  for (const auto& [label, reported] : {std::pair{"ManyTestedToADamagedHeader", 15000u},
                                        std::pair{"ManyTestedToAnOverlap", 15001u}}) {
    const Case& many = CaseNamed(label);
    const Outcome stopped = RunCase(many, many.archive(), 8);
    EXPECT_EQ(stopped.status, KELO_ERROR_NOT_ZIP) << label << ": " << stopped.detail;
    EXPECT_EQ(stopped.entries.size(), reported) << label;
  }

  const Outcome meeting = RunCase(CaseNamed("Meeting"), Meeting(), 4);
  EXPECT_EQ(meeting.status, KELO_ERROR_SKIPPED) << meeting.detail;
  EXPECT_EQ(meeting.entries.size(), 12u);
  EXPECT_EQ(meeting.dest.count("x.txt") == 1 ? meeting.dest.at("x.txt") : "(none)", "first x");
  EXPECT_EQ(meeting.dest.count("d") == 1 ? meeting.dest.at("d") : "(none)", "a file named d");
  EXPECT_EQ(meeting.dest.count("e/"), 1u);
  EXPECT_EQ(meeting.dest.count("f/g/h.txt") == 1 ? meeting.dest.at("f/g/h.txt") : "(none)", "deep");
  const Outcome overwritten = RunCase(CaseNamed("MeetingOverwritten"), Meeting(), 4);
  EXPECT_EQ(overwritten.dest.count("x.txt") == 1 ? overwritten.dest.at("x.txt") : "(none)", "second x");
#ifndef _WIN32
  for (const Case& c : kCases) {
    if (std::string(c.label).rfind("PlantedLinks", 0) != 0) continue;
    const Outcome planted = RunCase(c, c.archive(), 4);
    EXPECT_EQ(planted.outside.count("precious") == 1 ? planted.outside.at("precious") : "(none)", "precious") << c.label;
  }
#endif
}

// Folders of many depths, each with its own time and permissions and a
// file inside: with workers the folders are stamped on several threads,
// one depth at a time, and end as one thread leaves them (a folder stamped
// before what is made inside it would show a later time).
TEST(ExtractWorkers, FolderTimesAndPermissionsAsWithOneThread) {
  kelo_writer* writer = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&writer), KELO_OK);
  auto add = [&](const std::string& name, std::int64_t time, std::uint32_t mode,
                 const std::string& data) {
    kelo_add_options o;
    kelo_add_options_init(&o);
    o.has_mtime = 1;
    o.mtime = time;
    o.has_unix_mode = 1;
    o.unix_mode = mode;
    EXPECT_EQ(kelo_writer_add_memory(writer, name.c_str(), data.data(), data.size(), &o), KELO_OK)
        << name;
  };
  for (int top = 0; top < 12; ++top) {
    const std::string outer = "top" + std::to_string(top) + "/";
    add(outer, 1500000000 + top * 1000, top % 2 == 0 ? 0755 : 0700, "");
    for (int sub = 0; sub < 25; ++sub) {
      const std::string inner = outer + "sub" + std::to_string(sub) + "/";
      add(inner, 1500000000 + top * 1000 + sub * 10, sub % 3 == 0 ? 0750 : 0755, "");
      add(inner + "deep/", 1400000000 + sub, 0755, "");
      add(inner + "deep/file.txt", 1300000000, 0644, TextOf(static_cast<std::size_t>(sub), 300));
    }
  }
  const void* data = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(kelo_writer_commit(writer, &data, &size), KELO_OK) << kelo_writer_detail(writer);
  const std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(size));
  kelo_writer_discard(writer);

  // Every folder below the destination: its time and permission bits.
  auto extracted = [&](std::int32_t threads) {
    TempDir dest;
    const ArchivePtr archive = OpenMemory(bytes);
    kelo_extract_options options;
    kelo_extract_options_init(&options);
    options.threads = threads;
    EXPECT_EQ(kelo_extract(archive.get(), dest.Path().c_str(), &options), KELO_OK)
        << kelo_archive_detail(archive.get());
    std::map<std::string, std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(dest.Path())) {
      if (!entry.is_directory()) continue;
#ifdef _WIN32
      // Folders are not stamped here (they keep the time they are made
      // at): only what is there.
      const std::string stamp;
#else
      const auto time = fs::last_write_time(entry.path()).time_since_epoch().count();
      const auto perms = static_cast<unsigned>(fs::status(entry.path()).permissions());
      const std::string stamp = std::to_string(time) + " " + std::to_string(perms);
#endif
      folders[entry.path().lexically_relative(dest.Path()).generic_string()] = stamp;
    }
    return folders;
  };
  const std::map<std::string, std::string> one = extracted(1);
  ASSERT_EQ(one.size(), 12u * (1 + 25 * 2));
  EXPECT_EQ(extracted(8), one);
  EXPECT_EQ(extracted(3), one);
}

// 64 entries of 256 KiB of text, tested, with progress.
std::string Sixty4() {
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 64; ++k) {
    files.emplace_back("part" + std::to_string(k) + ".txt",
                       TextOf(static_cast<std::size_t>(k), 256 << 10));
  }
  return Written(files);
}

TEST(ExtractWorkers, OneProgressWithTheCountsOfEveryWorker) {
  const std::string bytes = Sixty4();
  const ArchivePtr archive = OpenMemory(bytes);
  ASSERT_TRUE(archive);
  Seen seen;
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.threads = 4;
  options.test_only = 1;
  options.on_entry = OnEntry;
  options.on_entry_user = &seen;
  options.progress = OnProgress;
  options.progress_user = &seen;
  ASSERT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK)
      << kelo_archive_detail(archive.get());
  ASSERT_EQ(seen.entries.size(), 64u);
  for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(seen.entries[k].index, k);
  ASSERT_FALSE(seen.bytesDone.empty());
  EXPECT_EQ(seen.bytesDone.back(), 64u * (256u << 10));
  EXPECT_EQ(seen.entriesDone.back(), 64u);
  EXPECT_EQ(seen.bytesTotal, 64u * (256u << 10));
  for (std::size_t k = 1; k < seen.bytesDone.size(); ++k) {
    EXPECT_GE(seen.bytesDone[k], seen.bytesDone[k - 1]);
    EXPECT_GE(seen.entriesDone[k], seen.entriesDone[k - 1]);
  }
}

// Cancelled two ways with several workers at work: the call says so, the
// reports are those of the first entries in order, and the files are
// theirs, whole (nothing unfinished, no stand-in, nothing behind them).
TEST(ExtractWorkers, CancelledMidWayWithSeveralWorkers) {
  const std::string bytes = Sixty4();
  std::map<std::string, std::string> whole;
  for (int k = 0; k < 64; ++k) {
    whole["part" + std::to_string(k) + ".txt"] = TextOf(static_cast<std::size_t>(k), 256 << 10);
  }
  for (const int way : {0, 1}) {
    SCOPED_TRACE("way " + std::to_string(way));
    const ArchivePtr archive = OpenMemory(bytes);
    ASSERT_TRUE(archive);
    TempDir dest;
    Seen seen;
    kelo_extract_options options;
    kelo_extract_options_init(&options);
    options.threads = 4;
    options.on_entry = OnEntry;
    options.on_entry_user = &seen;
    if (way == 0) seen.stopAfter = 3;              // on_entry says stop
    if (way == 1) seen.cancel = archive.get();     // another thread cancels
    EXPECT_EQ(kelo_extract(archive.get(), dest.Path().c_str(), &options), KELO_ERROR_CANCELLED)
        << kelo_archive_detail(archive.get());
    EXPECT_LT(seen.entries.size(), 64u);
    if (way == 0) {
      EXPECT_EQ(seen.entries.size(), 3u);
    }
    for (std::size_t k = 0; k < seen.entries.size(); ++k) {
      EXPECT_EQ(seen.entries[k].index, k);
      EXPECT_EQ(seen.entries[k].status, KELO_OK);
    }
    // The files are those of the entries reported, whole: those that
    // workers finished behind them are taken back, those under way go.
    const auto files = SnapshotBelow(dest.Path());
    EXPECT_EQ(files.size(), seen.entries.size());
    for (const Reported& r : seen.entries) {
      ASSERT_EQ(files.count(r.path), 1u) << r.path;
      EXPECT_TRUE(files.at(r.path) == whole.at(r.path)) << r.path;
    }
    // The archive works on afterwards, with workers.
    seen = Seen{};
    options.test_only = 1;
    EXPECT_EQ(kelo_extract(archive.get(), nullptr, &options), KELO_OK);
    EXPECT_EQ(seen.entries.size(), 64u);
  }
}

// The peers' archives (up to 1 MiB), tested and extracted with workers:
// what one thread gives.
TEST(ExtractWorkers, ThePeersArchivesAsWithOneThread) {
  for (const std::string& path : PeerArchives()) {
    // The small ones: the large ones say nothing more here.
    if (fs::file_size(path) > (1u << 20)) continue;
    SCOPED_TRACE(path);
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const bool testOnly : {true, false}) {
      const Case c{.label = "peer", .archive = nullptr, .testOnly = testOnly};
      const Outcome one = RunCase(c, bytes, 1);
      const Outcome many = RunCase(c, bytes, 4);
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.detail, one.detail);
      EXPECT_EQ(many.entries, one.entries);
      EXPECT_EQ(many.dest, one.dest);
    }
  }
}

}  // namespace
}  // namespace kelo::test
