// Handles on several threads at once, through the real shared library:
// each thread with archive handles of its own (of the same files and of
// the same memory), and the 27 exports on another thread at the same time,
// each giving round after round exactly what it gives with nothing else
// running. Run under ThreadSanitizer too (build-tsan), where any state that
// two of them shared and wrote would be reported; writers copying from
// archive handles whose commits read those archives while the handles work;
// and a cancel from another thread while a handle works.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "kelo.h"

namespace kelo::test {
namespace {

// All that one pass over an archive through its handle gives: entry info,
// names found again, whole entries and streams, a test extraction.
struct Pass {
  std::vector<std::string> lines;
  bool operator==(const Pass&) const = default;
};

int32_t KELO_API Collect(void* user, uint64_t index, kelo_status status, const char* path) {
  static_cast<Pass*>(user)->lines.push_back("extract " + std::to_string(index) + " " +
                                            std::to_string(status) + " " + path);
  return 0;
}

Pass RunPass(kelo_archive* archive, const char* password, std::size_t seed) {
  Pass pass;
  const std::uint64_t count = kelo_entry_count(archive);
  for (std::size_t i = 0; i < count; ++i) {
    kelo_entry_info_t info{};
    if (kelo_entry_info(archive, i, &info) != KELO_OK) {
      pass.lines.push_back("info failed");
      continue;
    }
    std::uint64_t found = 0;
    const kelo_status located = kelo_locate(archive, info.name, &found);
    std::string bytes(static_cast<std::size_t>(info.uncompressed_size), '\0');
    const kelo_status read = kelo_read(archive, i, password, bytes.data(), bytes.size());
    std::string streamed;
    kelo_entry_reader* reader = nullptr;
    kelo_status opened = kelo_entry_open(archive, i, password, &reader);
    if (opened == KELO_OK) {
      std::vector<char> buffer(70000);
      std::int64_t got;
      while ((got = kelo_entry_read(reader, buffer.data(), 1 + (seed + streamed.size()) % 69000)) > 0) {
        streamed.append(buffer.data(), static_cast<std::size_t>(got));
      }
      opened = kelo_entry_reader_status(reader);
      kelo_entry_close(reader);
    }
    pass.lines.push_back(std::string(info.name) + " " + std::to_string(info.uncompressed_size) +
                         " " + std::to_string(info.crc32) + " " + std::to_string(info.mtime) +
                         " located " + std::to_string(located) + " at " + std::to_string(found) +
                         " read " + std::to_string(read) + " crc " +
                         std::to_string(ReferenceCrc32(bytes)) + " stream " +
                         std::to_string(opened) + (streamed == bytes ? " same" : " differs"));
  }
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.test_only = 1;
  options.password = password;
  options.on_entry = Collect;
  options.on_entry_user = &pass;
  pass.lines.push_back("extract " + std::to_string(kelo_extract(archive, nullptr, &options)));
  return pass;
}

// The 27 exports: open, list and test-extract an archive, and build one.
std::vector<std::string> ExportsPass(const std::string& archive, const TempDir& dir, int round) {
  std::vector<std::string> lines;
  lines.push_back("open " + std::to_string(zOpenZipFile(archive.c_str())));
  for (int32_t i = 0; i < zGetTotalFiles(); ++i) {
    lines.push_back(std::string(zGetFilePath(i)) + zGetFileName(i) + " " +
                    std::to_string(zGetFileSize(i)));
  }
  lines.push_back("extract " + std::to_string(zExtractAll("", "secret", 0, 1, 1, nullptr)));
  for (const std::string& line : ResultLines()) lines.push_back(line);
  zCloseZipFile();
  const std::string built = dir.File("built-" + std::to_string(round % 2) + ".zip");
  std::remove(built.c_str());
  lines.push_back("create " + std::to_string(zCreateNewZip(built.c_str())));
  lines.push_back("order " + std::to_string(zOrderFile(archive.c_str(), "copy.zip", 0)));
  lines.push_back("compress " + std::to_string(zCompressFiles(nullptr, 2, 0, nullptr)));
  lines.push_back("total " + std::to_string(zGetTotalFiles()));
  lines.push_back("test " + std::to_string(zExtractAll("", nullptr, 0, 1, 1, nullptr)) + " " +
                  std::to_string(zGetSkipedFiles()));
  zCloseZipFile();
  return lines;
}

TEST(Threads, HandlesOnSeveralThreadsAndTheExportsBesideThem) {
  struct Source {
    std::string path;
    const char* password;
    bool memory;
  };
  const std::vector<Source> sources = {
      {FixtureDir() + "infozip_9.zip", nullptr, false},
      {FixtureDir() + "infozip_encrypted.zip", "secret", false},
      {FixtureDir() + "python_extras.zip", nullptr, true},
      {FixtureDir() + "deflate_7z5.zip", nullptr, true},
      {FixtureDir() + "infozip_9.zip", nullptr, true},
      {FixtureDir() + "api_infozip.zip", nullptr, false},
  };
  std::vector<std::string> bytes;
  for (const Source& s : sources) bytes.push_back(ReadBytes(s.path));
  auto open = [&](std::size_t k) {
    return sources[k].memory ? OpenMemory(bytes[k]) : OpenArchive(sources[k].path);
  };
  // Alone first.
  std::vector<Pass> alone;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const ArchivePtr archive = open(k);
    ASSERT_TRUE(archive);
    alone.push_back(RunPass(archive.get(), sources[k].password, k));
  }
  TempDir dir;
  const std::string exportsArchive = FixtureDir() + "infozip_encrypted.zip";
  const std::vector<std::string> exportsAlone = ExportsPass(exportsArchive, dir, 0);
  ASSERT_EQ(exportsAlone[0], "open 0");

  constexpr int kRounds = 6;
  std::vector<std::vector<Pass>> got(sources.size(), std::vector<Pass>(kRounds));
  std::vector<std::vector<std::string>> exportsGot(kRounds);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < kRounds; ++round) {
        // A new handle every other round, the same one in between.
        static thread_local ArchivePtr archive;
        if (round % 2 == 0) archive = open(k);
        got[k][static_cast<std::size_t>(round)] =
            RunPass(archive.get(), sources[k].password, k + static_cast<std::size_t>(round));
        if (round == kRounds - 1) archive.reset();
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      exportsGot[static_cast<std::size_t>(round)] = ExportsPass(exportsArchive, dir, round);
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < sources.size(); ++k) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(got[k][static_cast<std::size_t>(round)] == alone[k])
          << sources[k].path << " round " << round;
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(exportsGot[static_cast<std::size_t>(round)], exportsAlone) << "round " << round;
  }
}

// A writer's commit reads again the archives its entries were copied from,
// through their files or memory only: the archive handle may be used on
// another thread meanwhile (its entries read, with the bounds of their
// reads), and writers on several threads copy from handles of their own.
TEST(Threads, CommitsReadTheArchivesCopiedFromWhileTheirHandlesWork) {
  // The archive of 66 000 entries makes a commit long enough to overlap
  // many reads.
  const std::vector<std::string> paths = {FixtureDir() + "infozip_many.zip",
                                          FixtureDir() + "api_infozip.zip",
                                          FixtureDir() + "python_utf8_stream.zip"};
  auto copyAll = [](kelo_archive* from, std::string& out) {
    kelo_writer* w = nullptr;
    if (kelo_writer_open_memory(&w) != KELO_OK) return static_cast<kelo_writer*>(nullptr);
    for (std::uint64_t i = 0; i < kelo_entry_count(from); ++i) {
      if (kelo_writer_copy_entry(w, from, i) != KELO_OK) out = "copy failed";
    }
    return w;
  };
  auto commit = [](kelo_writer* w, std::string& out) {
    const void* memory = nullptr;
    std::uint64_t size = 0;
    if (out.empty() && kelo_writer_commit(w, &memory, &size) == KELO_OK) {
      out.assign(static_cast<const char*>(memory), static_cast<std::size_t>(size));
    } else {
      out += " commit failed";
    }
    kelo_writer_discard(w);
  };
  // Entry `i` read whole, as its CRC says it must be.
  auto readsRight = [](kelo_archive* from, std::uint64_t i) {
    kelo_entry_info_t info{};
    if (kelo_entry_info(from, i, &info) != KELO_OK) return false;
    std::string bytes(static_cast<std::size_t>(info.uncompressed_size), '\0');
    return kelo_read(from, i, nullptr, bytes.data(), bytes.size()) == KELO_OK &&
           ReferenceCrc32(bytes) == info.crc32;
  };
  std::vector<std::string> alone(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const ArchivePtr from = OpenArchive(paths[k]);
    ASSERT_TRUE(from);
    commit(copyAll(from.get(), alone[k]), alone[k]);
    ASSERT_GT(alone[k].size(), 100u) << alone[k];
  }
  constexpr int kRounds = 3;
  std::vector<std::vector<int>> mismatches(paths.size(), std::vector<int>(3, 0));
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    threads.emplace_back([&, k] {
      const ArchivePtr from = OpenArchive(paths[k]);
      const std::uint64_t count = from ? kelo_entry_count(from.get()) : 0;
      for (int round = 0; round < kRounds && count > 0; ++round) {
        // The copies, then the commit on a thread of its own while this one
        // reads entries of the same handle, round and round.
        std::string bytes;
        kelo_writer* w = copyAll(from.get(), bytes);
        std::atomic<bool> reading{false}, committed{false};
        std::thread committer([&] {
          while (!reading.load()) std::this_thread::yield();
          commit(w, bytes);
          committed = true;
        });
        std::uint64_t i = static_cast<std::uint64_t>(round);
        do {
          reading = true;
          mismatches[k][0] += !readsRight(from.get(), i);
          i = (i + 7919) % count;
        } while (!committed.load());
        committer.join();
        mismatches[k][1] += bytes != alone[k];
      }
      if (count > 0 && count < 100) mismatches[k][2] += RunPass(from.get(), nullptr, k).lines.empty();
    });
  }
  TempDir dir;
  const std::vector<std::string> exportsAlone =
      ExportsPass(FixtureDir() + "infozip_encrypted.zip", dir, 0);
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(ExportsPass(FixtureDir() + "infozip_encrypted.zip", dir, round), exportsAlone);
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < paths.size(); ++k) {
    EXPECT_EQ(mismatches[k][0], 0) << paths[k] << ": the reads beside the commits";
    EXPECT_EQ(mismatches[k][1], 0) << paths[k] << ": the archives committed";
    EXPECT_EQ(mismatches[k][2], 0) << paths[k] << ": a pass over the handle afterwards";
  }
}

// kelo_archive_cancel is the one call that may come from any thread: while
// another thread extracts, it either stops the run or comes too late.
TEST(Threads, CancelWhileAnotherThreadExtracts) {
  std::string text;
  while (text.size() < (8u << 20)) text += "text that the extraction reads piece by piece\n";
  const ZipImage image = BuildZip({{.name = "a.txt", .data = text}, {.name = "b.txt", .data = text}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      kelo_archive_cancel(archive.get());
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    kelo_extract_options options;
    kelo_extract_options_init(&options);
    options.test_only = 1;
    const kelo_status status = kelo_extract(archive.get(), nullptr, &options);
    EXPECT_TRUE(status == KELO_OK || status == KELO_ERROR_CANCELLED) << status;
  }
  done = true;
  canceller.join();
}

}  // namespace
}  // namespace kelo::test
