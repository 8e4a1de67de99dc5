// Large AES entries with the authentication code computed on a helper
// thread (kelo_extract with threads other than 1): the same statuses, entry
// reports and files as with one thread, for sound entries, altered data, an
// altered code and a wrong password; a cancel with a helper at work; and no
// helper at all with one thread. Also a suite of the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crypt/aes_crypt.h"
#include "kelo_archive.h"
#include "support/aes_entries.h"
#include "support/test_support.h"
#include "support/zip_entries.h"

namespace kelo::test {
namespace {

std::string MethodFixture(const std::string& name) { return FixtureDir() + "methods/" + name; }

// What a host sees of one kelo_extract.
struct Seen {
  kelo_status status = KELO_OK;
  std::vector<std::pair<kelo_status, std::string>> entries;  // on_entry, in order
  std::map<std::string, std::string> files;                  // the destination afterwards
  std::uint64_t helpers = 0;                                 // helper threads started
  bool operator==(const Seen& o) const {
    return status == o.status && entries == o.entries && files == o.files;
  }
};

struct Reports {
  std::vector<std::pair<kelo_status, std::string>> entries;
  kelo_archive* cancel = nullptr;  // cancelled (from another thread) at the first report
};

std::int32_t KELO_API OnEntry(void* user, std::uint64_t, kelo_status status, const char* path) {
  auto* reports = static_cast<Reports*>(user);
  reports->entries.emplace_back(status, path);
  if (reports->cancel != nullptr && reports->entries.size() == 1) {
    kelo_archive* archive = reports->cancel;
    std::thread([archive] { kelo_archive_cancel(archive); }).join();
  }
  return 0;
}

Seen Extract(const std::string& archiveBytes, std::int32_t threads, const char* password,
             bool testOnly, bool cancelAfterFirst = false) {
  Seen seen;
  TempDir dir;
  const std::string path = dir.File("a.zip");
  WriteBytes(path, archiveBytes);
  kelo_archive* archive = nullptr;
  EXPECT_EQ(kelo_open(path.c_str(), &archive), KELO_OK);
  if (archive == nullptr) return seen;
  Reports reports;
  if (cancelAfterFirst) reports.cancel = archive;
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.password = password;
  options.threads = threads;
  options.test_only = testOnly ? 1 : 0;
  options.overwrite = 1;
  options.on_entry = OnEntry;
  options.on_entry_user = &reports;
  const std::string dest = dir.File("out");
  std::filesystem::create_directory(dest);
  const std::uint64_t before = AesHelpersStarted();
  seen.status = kelo_extract(archive, testOnly ? nullptr : dest.c_str(), &options);
  seen.helpers = AesHelpersStarted() - before;
  kelo_close(archive);
  seen.entries = reports.entries;
  if (!testOnly) seen.files = SnapshotBelow(dest);
  return seen;
}

// The archive's one entry, written again alone (as `copies` entries of the
// same name) with `change` made to it.
template <typename Change>
std::string Rewritten(const std::string& fixture, Change change, int copies = 1) {
  const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(MethodFixture(fixture)));
  EXPECT_EQ(entries.size(), 1u);
  if (entries.empty()) return {};
  const ZipEntry& entry = entries.front();
  ZipEntrySpec written{.name = entry.name,
                    .data = entry.data,
                    .method = entry.method,
                    .flags = entry.flags,
                    .extra = entry.centralExtra,
                    .crc = entry.crc,
                    .uncompressedSize = entry.uncompressedSize};
  change(written);
  return BuildZip(std::vector<ZipEntrySpec>(static_cast<std::size_t>(copies), written)).bytes;
}

TEST(AesHelperThread, GivesWhatOneThreadGives) {
  const std::string source = ReadBytes(MethodFixture("large/large"));
  ASSERT_GT(source.size(), 2 * kAesHelperRingBytes);
  struct Change {
    const char* label;
    void (*change)(ZipEntrySpec&);
    const char* password;
    kelo_status entryStatus;
  };
  const Change changes[] = {
      {"Sound", [](ZipEntrySpec&) {}, "Secret", KELO_OK},
      {"FlippedData", [](ZipEntrySpec& s) { s.data[s.data.size() / 2] ^= 0x08; }, "Secret",
       KELO_ERROR_DAMAGED},
      {"FlippedCode", [](ZipEntrySpec& s) { s.data[s.data.size() - 3] ^= 0x01; }, "Secret",
       KELO_ERROR_DAMAGED},
      {"WrongPassword", [](ZipEntrySpec&) {}, nullptr, KELO_ERROR_PASSWORD},
  };
  for (const char* fixture : {"aes256_large.zip", "aes256_large_stored.zip"}) {
    // A wrong password that the entry's two-byte check refuses (one in
    // 65 536 passes it by chance).
    const std::string wrong =
        PasswordEveryAesEntryRefuses(ReadZipEntries(ReadBytes(MethodFixture(fixture))), "secret");
    for (const Change& c : changes) {
      const std::string archive = Rewritten(fixture, c.change);
      const char* password = c.password != nullptr ? c.password : wrong.c_str();
      for (const bool testOnly : {false, true}) {
        SCOPED_TRACE(std::string(fixture) + " " + c.label + (testOnly ? " test" : " extract"));
        const Seen one = Extract(archive, 1, password, testOnly);
        const Seen two = Extract(archive, 2, password, testOnly);
        EXPECT_TRUE(one == two);
        const kelo_status expected =
            c.entryStatus == KELO_OK ? KELO_OK : static_cast<kelo_status>(KELO_ERROR_SKIPPED);
        EXPECT_EQ(one.status, expected);
        ASSERT_EQ(two.entries.size(), 1u);
        EXPECT_EQ(two.entries[0].first, c.entryStatus);
        // One thread starts none; two start one for an entry whose password
        // is right (a wrong one ends the entry before its data).
        EXPECT_EQ(one.helpers, 0u);
        EXPECT_EQ(two.helpers, c.entryStatus == KELO_ERROR_PASSWORD ? 0u : 1u);
        if (!testOnly && c.entryStatus == KELO_OK) {
          ASSERT_EQ(two.files.count("large"), 1u);
          EXPECT_TRUE(two.files.at("large") == source);
        }
        if (!testOnly && c.entryStatus != KELO_OK) {
          EXPECT_EQ(two.files.count("large"), 0u);
        }
      }
    }
  }
}

// Two entries of one name are one unit of work, handled in order on the
// calling thread: the cancel at the first's report ends the second with its
// helper at work (it started before the first refill found the cancel).
// The run ends as with one thread: cancelled, the first file in place, the
// second's output gone.
TEST(AesHelperThread, CancelWithAHelperAtWork) {
  const std::string source = ReadBytes(MethodFixture("large/large"));
  for (const char* fixture : {"aes256_large.zip", "aes256_large_stored.zip"}) {
    SCOPED_TRACE(fixture);
    const std::string archive = Rewritten(fixture, [](ZipEntrySpec&) {}, 2);
    const Seen one = Extract(archive, 1, "Secret", false, true);
    const Seen two = Extract(archive, 2, "Secret", false, true);
    EXPECT_EQ(two.status, KELO_ERROR_CANCELLED);
    EXPECT_TRUE(one == two);
    EXPECT_EQ(one.helpers, 0u);
    EXPECT_EQ(two.helpers, 2u);
    ASSERT_EQ(two.files.count("large"), 1u);
    EXPECT_TRUE(two.files.at("large") == source);
  }
}

}  // namespace
}  // namespace kelo::test
