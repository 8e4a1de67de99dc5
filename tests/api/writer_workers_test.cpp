// Writers with worker threads (kelo_writer_options.threads other than 1):
// the archive is byte for byte the one a writer without workers builds,
// for files from disk, folders, memory blocks small and large, files too
// large for a worker, names added again, entries copied from an open
// archive, every level, in any order of adding; a source that fails, a
// cancel and a callback that fails while workers have entries in hand end
// the writer with nothing in place; the progress function sees the counts
// of every entry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/writer_handle.h"
#include "api/writer_workers.h"
#include "catalogue/queries.h"
#include "context/context.h"
#include "kelo.h"
#include "kelo_archive.h"
#include "support/test_support.h"
#include "writer/raw_archive.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

kelo_add_options Options(std::int32_t level) {
  kelo_add_options o;
  kelo_add_options_init(&o);
  o.level = level;
  o.has_mtime = 1;
  o.mtime = 1600000001;
  return o;
}

// Text of a pseudo-random choice of words: it compresses, with matches of
// every length; `seed` makes each file its own.
std::string TextOf(std::size_t count, std::uint32_t seed) {
  static const char* const kWords[] = {"archive ", "entry ", "worker ", "thread ", "\n",
                                       "window ", "order ", "byte ", "for ", "the "};
  std::string out;
  std::uint32_t state = seed * 2654435761u + 1;
  while (out.size() < count) {
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % 10];
  }
  out.resize(count);
  return out;
}

// What a test archive is made of, added in this order.
struct Item {
  enum Kind { kFile, kFolder, kMemory, kCopy } kind;
  std::string name;
  std::string data;  // file or memory bytes
  std::int32_t level = 2;
  std::uint64_t copyIndex = 0;
  const char* copyAs = nullptr;
};

class WriterWorkersTest : public ContextTest {
 protected:
  void TearDown() override {
    if (from_.ArchiveHandle != kNoFile) CloseArchive(from_);
    ContextTest::TearDown();
  }

  // A source archive open in a record of its own, as an archive handle has
  // it, for the copies.
  void OpenSource() {
    const std::string path = dir_.File("source.zip");
    WriteBytes(path, BuildZip({{.name = "kept/one.txt", .data = TextOf(5000, 91)},
                               {.name = "kept/two.bin", .data = PseudoRandomBytes(3000, 92)},
                               {.name = "kept/", .data = ""}})
                         .bytes);
    ASSERT_EQ(OpenArchive(from_, path), 0) << from_.LastErrorText;
  }

  // The bytes a memory writer with `threads` commits for `items`, or the
  // detail of the call that failed.
  std::string Build(const std::vector<Item>& items, std::int32_t threads) {
    kelo_writer* w = nullptr;
    EXPECT_EQ(kelo_writer_open_memory(&w), KELO_OK);
    kelo_writer_options options;
    kelo_writer_options_init(&options);
    options.threads = threads;
    EXPECT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
    std::string failed;
    for (std::size_t k = 0; k < items.size() && failed.empty(); ++k) {
      const Item& item = items[k];
      const kelo_add_options o = Options(item.level);
      kelo_status status = KELO_OK;
      switch (item.kind) {
        case Item::kFile: {
          const std::string path = dir_.File("src" + std::to_string(k));
          if (!fs::exists(path)) WriteBytes(path, item.data);
          status = kelo_writer_add_file(w, path.c_str(), item.name.c_str(), &o);
          break;
        }
        case Item::kFolder: {
          const std::string path = dir_.File("folder" + std::to_string(k));
          fs::create_directories(path);
          status = kelo_writer_add_file(w, path.c_str(), item.name.c_str(), &o);
          break;
        }
        case Item::kMemory:
          status = kelo_writer_add_memory(w, item.name.c_str(), item.data.data(),
                                          item.data.size(), &o);
          break;
        case Item::kCopy:
          status = api::WriterCopyEntry(w, from_, item.copyIndex, item.copyAs, "copy");
          break;
      }
      if (status != KELO_OK) failed = "add failed: " + std::string(kelo_writer_detail(w));
    }
    std::string bytes;
    if (failed.empty()) {
      const void* memory = nullptr;
      std::uint64_t size = 0;
      if (kelo_writer_commit(w, &memory, &size) == KELO_OK) {
        bytes.assign(static_cast<const char*>(memory), static_cast<std::size_t>(size));
      } else {
        failed = "commit failed: " + std::string(kelo_writer_detail(w));
      }
    }
    kelo_writer_discard(w);
    return failed.empty() ? bytes : failed;
  }

  // The archive tested by the library: every entry Ok, these names in order.
  void ExpectTested(const std::string& bytes, const std::vector<std::string>& names) {
    const std::string path = dir_.File("check.zip");
    WriteBytes(path, bytes);
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
    std::vector<std::string> listed;
    for (const TZFItem& e : Ctx.EntryList) listed.emplace_back(e.StoredName());
    EXPECT_EQ(listed, names);
    EXPECT_EQ(zExtractAll("", "", 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
    EXPECT_EQ(zGetSkipedFiles(), 0);
    zCloseZipFile();
  }

  TempDir dir_;
  TZipContext from_;
};

// A mix of everything a writer takes, in a fixed pseudo-random order of
// `seed`: small and middling files at every level, empty ones, folders,
// memory blocks on both sides of what a worker holds, a file larger than
// that, names added twice, copies under their own and other names.
std::vector<Item> MixOf(std::uint32_t seed) {
  std::vector<Item> items;
  for (int k = 0; k < 60; ++k) {
    const auto level = static_cast<std::int32_t>(k % 4);
    const std::size_t size = k % 7 == 0 ? 0 : k % 5 == 0 ? 200000 + 1000 * k : 100 + 97 * k;
    items.push_back({Item::kFile, "files/f" + std::to_string(k) + ".txt",
                     k % 9 == 0 ? PseudoRandomBytes(size, k) : TextOf(size, k), level});
  }
  items.push_back({Item::kFolder, "files/sub/", "", 2});
  items.push_back({Item::kFolder, "files/named without its slash", "", 2});  // gets its "/"
  items.push_back({Item::kMemory, "memory/small", TextOf(30000, 7), 3});
  items.push_back({Item::kMemory, "memory/empty", "", 1});
  items.push_back({Item::kMemory, "memory/folder/", "", 2});
  items.push_back({Item::kMemory, "memory/large", TextOf((5 << 20) + 11, 8), 1});
  items.push_back({Item::kFile, "files/large.txt", TextOf((6 << 20) + 5, 9), 2});
  items.push_back({Item::kFile, "files/f3.txt", "added again", 2});
  items.push_back({Item::kMemory, "memory/small", "and this one too", 0});
  items.push_back({Item::kCopy, "", "", 0, 0, nullptr});
  items.push_back({Item::kCopy, "", "", 0, 1, "copied/under another name"});
  items.push_back({Item::kCopy, "", "", 0, 2, nullptr});
  // Shuffled, the copies and the names added again among the rest.
  std::uint32_t state = seed;
  for (std::size_t k = items.size() - 1; k > 0; --k) {
    state = state * 1664525u + 1013904223u;
    std::swap(items[k], items[(state >> 8) % (k + 1)]);
  }
  return items;
}

TEST_F(WriterWorkersTest, TheArchiveIsTheOneWithoutWorkersInAnyOrder) {
  OpenSource();
  for (const std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      if (entry.path().filename().string().rfind("src", 0) == 0) fs::remove(entry.path());
    }
    const std::vector<Item> items = MixOf(seed);
    const std::string one = Build(items, 1);
    ASSERT_GT(one.size(), 1000u) << one;
    for (const std::int32_t threads : {3, 8, 0}) {
      SCOPED_TRACE(threads);
      const std::string many = Build(items, threads);
      EXPECT_EQ(many.size(), one.size());
      EXPECT_TRUE(many == one) << "the archive depends on the thread count";
    }
    // What it holds: the names in the order added, the earlier of a name
    // added twice gone.
    const RawArchive raw = ParseRawArchive(one);
    std::vector<std::string> names;
    for (const RawCentralEntry& e : raw.entries) names.push_back(e.name);
    ExpectTested(one, names);
    EXPECT_EQ(raw.entries.size(), items.size() - 2);
  }
}

// Many small entries: more than the window holds, so that adding waits for
// the workers again and again.
TEST_F(WriterWorkersTest, MoreEntriesThanTheWindowHolds) {
  std::vector<Item> items;
  for (int k = 0; k < 2000; ++k) {
    items.push_back({k % 3 == 0 ? Item::kFile : Item::kMemory, "e/" + std::to_string(k),
                     TextOf(50 + (k * 37) % 4000, k), 1 + k % 3});
  }
  const std::string one = Build(items, 1);
  EXPECT_TRUE(Build(items, 4) == one);
  EXPECT_TRUE(Build(items, 16) == one);
}

// A source that cannot be read when its worker comes to it ends the writer:
// the call that finds it fails (the commit at the latest), nothing is put
// in place and no temporary file stays behind.
TEST_F(WriterWorkersTest, ASourceThatFailsOnAWorkerEndsTheWriter) {
  const std::string target = dir_.File("target.zip");
  WriteBytes(target, "the old archive");
  for (const bool early : {false, true}) {
    SCOPED_TRACE(early);
    kelo_writer* w = nullptr;
    ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK);
    kelo_writer_options options;
    kelo_writer_options_init(&options);
    options.threads = 4;
    ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
    const kelo_add_options o = Options(2);
    const std::string gone = dir_.File("gone.txt");
    WriteBytes(gone, "here when added");
    kelo_status last = KELO_OK;
    api::HoldWorkersForTests(true);
    struct Released {
      ~Released() { api::HoldWorkersForTests(false); }
    } released;
    for (int k = 0; k < 40 && last == KELO_OK; ++k) {
      const std::string name = "e" + std::to_string(k);
      if (k == 5) {
        last = kelo_writer_add_file(w, gone.c_str(), "gone.txt", &o);
        ASSERT_EQ(last, KELO_OK);
        fs::remove(gone);  // before any worker opens it
        api::HoldWorkersForTests(false);
        continue;
      }
      const std::string text = TextOf(early ? 1 << 20 : 1000, k);
      last = kelo_writer_add_memory(w, name.c_str(), text.data(), text.size(), &o);
    }
    const kelo_status status = last != KELO_OK ? last : kelo_writer_commit(w, nullptr, nullptr);
    EXPECT_EQ(status, KELO_ERROR_OPEN);
    EXPECT_NE(std::string(kelo_writer_detail(w)).find("gone.txt"), std::string::npos)
        << kelo_writer_detail(w);
    EXPECT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_ERROR_STATE);
    kelo_writer_discard(w);
    EXPECT_TRUE(ReadBytes(target) == "the old archive") << "the target was replaced";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1u) << "only the old archive";
  }
}

#ifdef __linux__
std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The first entry is written at once, as without workers: a writer of one
// entry starts no thread; the workers come with the second.
TEST_F(WriterWorkersTest, TheFirstEntryStartsNoThread) {
  const std::string source = dir_.File("one.txt");
  WriteBytes(source, TextOf(100000, 3));
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_writer_options options;
  kelo_writer_options_init(&options);
  options.threads = 4;
  ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
  const kelo_add_options o = Options(2);
  const std::size_t before = ThreadsOfThisProcess();
  ASSERT_EQ(kelo_writer_add_file(w, source.c_str(), "one.txt", &o), KELO_OK);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  ASSERT_EQ(kelo_writer_add_file(w, source.c_str(), "two.txt", &o), KELO_OK);
  EXPECT_EQ(ThreadsOfThisProcess(), before + 4);
  const void* memory = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(kelo_writer_commit(w, &memory, &size), KELO_OK);
  const std::string bytes(static_cast<const char*>(memory), static_cast<std::size_t>(size));
  kelo_writer_discard(w);
  ExpectTested(bytes, {"one.txt", "two.txt"});
}
#endif

// With workers a file is first looked at by its worker: a path that is not
// there, or is no regular file, ends the writer when its turn comes (the
// add itself may answer KELO_OK), with the reason one thread gives.
TEST_F(WriterWorkersTest, ASourceThatIsNotThereOrNoFileEndsTheWriterWithItsReason) {
  const std::string target = dir_.File("target.zip");
  WriteBytes(target, "the old archive");
  struct Row {
    const char* what;
    std::string path;
    const char* name;    // the file's name, in the detail
    const char* reason;  // and the reason beside it
  };
  std::vector<Row> rows = {{"missing", dir_.File("missing.txt"), "missing.txt", "missing.txt"}};
#ifndef _WIN32
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rows.push_back({"fifo", fifo, "fifo", "(Not a regular file)"});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kelo_writer* w = nullptr;
    ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK);
    kelo_writer_options options;
    kelo_writer_options_init(&options);
    options.threads = 4;
    ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
    const kelo_add_options o = Options(1);
    const std::string text = TextOf(3000, 5);
    kelo_status status = kelo_writer_add_memory(w, "first", text.data(), text.size(), &o);
    ASSERT_EQ(status, KELO_OK);
    status = kelo_writer_add_file(w, row.path.c_str(), "bad", &o);
    for (int k = 0; k < 20 && status == KELO_OK; ++k) {
      status = kelo_writer_add_memory(w, ("after" + std::to_string(k)).c_str(), text.data(),
                                      text.size(), &o);
    }
    if (status == KELO_OK) status = kelo_writer_commit(w, nullptr, nullptr);
    EXPECT_EQ(status, KELO_ERROR_OPEN);
    const std::string detail = kelo_writer_detail(w);
    EXPECT_NE(detail.find(row.name), std::string::npos) << detail;
    EXPECT_NE(detail.find(row.reason), std::string::npos) << detail;
    EXPECT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_ERROR_STATE);
    kelo_writer_discard(w);
    EXPECT_TRUE(ReadBytes(target) == "the old archive") << "the target was replaced";
  }
#ifndef _WIN32
  fs::remove(fifo);
#endif
}

struct CancelLog {
  kelo_writer* writer = nullptr;
  std::atomic<int> calls{0};
  // Once armed: 1 answers "stop", 2 calls kelo_writer_cancel from another
  // thread, 3 throws.
  int armed = 0;
  std::uint64_t lastEntries = 0, lastBytes = 0, lastTotal = 0;
  std::atomic<bool> inside{false};
  bool overlapped = false;  // two calls of the function at the same time
};

std::int32_t KELO_API OnProgress(void* user, std::uint64_t entries, std::uint64_t bytes,
                                 std::uint64_t total) {
  auto* log = static_cast<CancelLog*>(user);
  if (log->inside.exchange(true)) log->overlapped = true;
  log->lastEntries = entries;
  log->lastBytes = bytes;
  log->lastTotal = total;
  ++log->calls;
  log->inside = false;
  switch (log->armed) {
    case 1:
      return 1;
    case 2: {
      kelo_writer* writer = log->writer;
      std::thread([writer] { kelo_writer_cancel(writer); }).join();
      return 0;
    }
    case 3:
      throw std::runtime_error("the host's own failure");
    default:
      return 0;
  }
}

std::atomic<std::uint32_t> fakeNow{0};
std::uint32_t FakeTick() { return fakeNow.fetch_add(300); }  // every checkpoint is due

// A cancel (by the progress function's answer, or by kelo_writer_cancel from
// another thread) and a progress function that fails, while the workers
// have entries in hand, in the commit or in the adds: the call fails, the
// writer is done with, the old archive stays.
TEST_F(WriterWorkersTest, CancelAndFailingCallbackWithWorkersAtWork) {
  OsSetTickSourceForTests(FakeTick);
  const std::string target = dir_.File("target.zip");
  WriteBytes(target, "the old archive");
  for (const int how : {1, 2, 3}) {
    for (const bool inCommit : {true, false}) {
      SCOPED_TRACE(std::to_string(how) + (inCommit ? " in the commit" : " in the adds"));
      CancelLog log;
      kelo_writer* w = nullptr;
      ASSERT_EQ(kelo_writer_open(target.c_str(), &w), KELO_OK);
      log.writer = w;
      kelo_writer_options options;
      kelo_writer_options_init(&options);
      options.threads = 3;
      options.progress = OnProgress;
      options.progress_user = &log;
      ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
      const kelo_add_options o = Options(3);
      kelo_status status = KELO_OK;
      for (int k = 0; k < 200 && status == KELO_OK; ++k) {
        if (!inCommit && k == 20) log.armed = how;
        const std::string text = TextOf(300000, k);
        const std::string name = "e" + std::to_string(k);
        status = kelo_writer_add_memory(w, name.c_str(), text.data(), text.size(), &o);
      }
      if (inCommit) {
        ASSERT_EQ(status, KELO_OK) << kelo_writer_detail(w);
        log.armed = how;
        status = kelo_writer_commit(w, nullptr, nullptr);
      }
      EXPECT_EQ(status, how == 3 ? KELO_ERROR_CALLBACK : KELO_ERROR_CANCELLED)
          << kelo_writer_detail(w);
      EXPECT_FALSE(log.overlapped);
      log.armed = 0;
      const std::string text = "after";
      EXPECT_EQ(kelo_writer_add_memory(w, "after", text.data(), text.size(), &o),
                KELO_ERROR_STATE);
      EXPECT_EQ(kelo_writer_commit(w, nullptr, nullptr), KELO_ERROR_STATE);
      kelo_writer_discard(w);
      EXPECT_TRUE(ReadBytes(target) == "the old archive") << "the target was replaced";
      std::size_t files = 0;
      for (const auto& entry : fs::directory_iterator(dir_.Path())) {
        (void)entry;
        ++files;
      }
      EXPECT_EQ(files, 1u) << "only the old archive";
    }
  }
  OsSetTickSourceForTests(nullptr);
}

// The counts the progress function sees at the end: every entry, every
// byte, the total.
TEST_F(WriterWorkersTest, ProgressCountsEveryEntry) {
  CancelLog log;
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open_memory(&w), KELO_OK);
  kelo_writer_options options;
  kelo_writer_options_init(&options);
  options.threads = 4;
  options.progress = OnProgress;
  options.progress_user = &log;
  ASSERT_EQ(kelo_writer_set_options(w, &options), KELO_OK);
  const kelo_add_options o = Options(1);
  std::uint64_t bytes = 0;
  for (int k = 0; k < 50; ++k) {
    const std::string text = TextOf(10000 + 1000 * k, k);
    bytes += text.size();
    const std::string name = "e" + std::to_string(k);
    ASSERT_EQ(kelo_writer_add_memory(w, name.c_str(), text.data(), text.size(), &o), KELO_OK);
  }
  const void* memory = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(kelo_writer_commit(w, &memory, &size), KELO_OK);
  EXPECT_EQ(log.lastEntries, 50u);
  EXPECT_EQ(log.lastBytes, bytes);
  EXPECT_EQ(log.lastTotal, bytes);
  EXPECT_FALSE(log.overlapped);
  kelo_writer_discard(w);
}

}  // namespace
}  // namespace kelo::test
