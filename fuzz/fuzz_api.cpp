// Arbitrary bytes as an archive in memory, through the handle interface:
// open it, ask for the info of every entry and find it again by its name,
// read every entry whole (password "fuzz") and as a stream in reads of odd
// sizes taken from the input, test-extract it all, copy every entry without
// decoding into an archive in memory, and read an entry on after its
// archive was closed.
//
// Aborts when
//   - an entry's name does not lead back to an entry of that name;
//   - a stream and a whole read of the same entry disagree: different
//     bytes, or one of them succeeds (a stream ends with 0) where the other
//     fails; a stream gives more bytes than the entry declares;
//   - a test extraction reports an entry twice, out of order, or gives
//     another outcome than the whole read had;
//   - the copies of the entries do not commit, or their archive does not
//     open, or an entry that read whole reads otherwise once copied.
// Nothing may crash, read or write outside its buffers, or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context/context.h"
#include "kelo_archive.h"

namespace {

constexpr char kPassword[] = "fuzz";
constexpr std::uint64_t kMostEntries = 32;       // looked at per input, for speed
constexpr std::uint64_t kMostBytes = 2u << 20;   // larger entries are not read whole

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_api: %s\n", what.c_str());
  std::abort();
}

struct Outcome {
  bool read = false;  // read whole
  kelo_status status = KELO_OK;
};

struct Reports {
  std::vector<std::uint64_t> indexes;
  std::vector<kelo_status> statuses;
  std::vector<bool> folders;  // extraction took the entry for a folder
};

int32_t KELO_API OnEntry(void* user, uint64_t index, kelo_status status, const char* path) {
  auto* reports = static_cast<Reports*>(user);
  if (path == nullptr) Finding("on_entry without a path");
  reports->indexes.push_back(index);
  reports->statuses.push_back(status);
  // What extraction makes of a name decides whether it is a folder: a name
  // that ends with a separator, or one of which nothing is left ("", "..").
  const std::size_t length = std::strlen(path);
  reports->folders.push_back(length == 0 || path[length - 1] == '/');
  return 0;
}

// The entry through a reader, in reads whose sizes come from `sizes`.
std::int64_t Stream(kelo_archive* archive, std::uint64_t index, const std::uint8_t* sizes,
                    std::size_t count, std::string& bytes, std::uint64_t declared) {
  kelo_entry_reader* reader = nullptr;
  if (kelo_entry_open(archive, index, kPassword, &reader) != KELO_OK) return -2;
  std::vector<char> buffer(70000);
  std::int64_t got = 0;
  for (std::size_t turn = 0;; ++turn) {
    const std::size_t size =
        count == 0 ? 4096 : 1 + (static_cast<std::size_t>(sizes[turn % count]) * 263) % 69999;
    got = kelo_entry_read(reader, buffer.data(), size);
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
    if (bytes.size() > declared) Finding("a stream gave more than the entry declares");
    if (bytes.size() > 2 * kMostBytes) break;  // enough of a huge entry
  }
  kelo_entry_close(reader);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelo::Startup();  // what loading the library does
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelo_archive* archive = nullptr;
  if (kelo_open_memory(data, size, &archive) != KELO_OK) return 0;
  const std::uint64_t count = kelo_entry_count(archive);
  const std::uint64_t looked = count < kMostEntries ? count : kMostEntries;
  std::vector<Outcome> outcomes(static_cast<std::size_t>(looked));
  const char* comment = nullptr;
  std::uint32_t commentSize = 0;
  kelo_archive_comment(archive, &comment, &commentSize);
  for (std::uint64_t i = 0; i < looked; ++i) {
    kelo_entry_info_t info{};
    if (kelo_entry_info(archive, i, &info) != KELO_OK) continue;
    if (std::strlen(info.name) == 0 && info.stored_name_size != 0 && info.stored_name[0] != 0) {
      Finding("an empty name for a stored name");
    }
    volatile std::size_t sink = std::strlen(info.comment) + std::strlen(info.stored_name);
    (void)sink;
    std::uint64_t found = ~std::uint64_t{0};
    const std::string name = info.name;
    if (kelo_locate(archive, name.c_str(), &found) != KELO_OK || found > i) {
      Finding("entry " + std::to_string(i) + " is not found by its name");
    }
    if (info.uncompressed_size > kMostBytes) continue;
    std::string whole(static_cast<std::size_t>(info.uncompressed_size), '\0');
    outcomes[static_cast<std::size_t>(i)].read = true;
    const kelo_status read = kelo_read(archive, i, kPassword, whole.data(), whole.size());
    outcomes[static_cast<std::size_t>(i)].status = read;
    std::string streamed;
    const std::int64_t last = Stream(archive, i, data, size < 64 ? size : 64, streamed,
                                     info.uncompressed_size);
    if (read == KELO_OK && (last != 0 || streamed != whole)) {
      Finding("entry " + std::to_string(i) + ": the stream differs from the whole read");
    }
    if (read != KELO_OK && last == 0) {
      Finding("entry " + std::to_string(i) + ": a stream ends where the whole read failed");
    }
  }

  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.test_only = 1;
  options.password = kPassword;
  Reports reports;
  options.on_entry = OnEntry;
  options.on_entry_user = &reports;
  std::vector<std::uint64_t> indexes;
  for (std::uint64_t i = 0; i < looked; ++i) indexes.push_back(looked - 1 - i);
  options.indexes = indexes.data();
  options.index_count = indexes.size();
  const kelo_status extracted = kelo_extract(archive, nullptr, &options);
  if (reports.indexes.size() > indexes.size()) Finding("more reports than entries");
  for (std::size_t k = 0; k < reports.indexes.size(); ++k) {
    if (reports.indexes[k] != indexes[k]) Finding("a report out of order");
    const Outcome& outcome = outcomes[static_cast<std::size_t>(reports.indexes[k])];
    // Extraction and the whole read decode alike (a folder entry is not
    // decoded by extraction, which looks at its name first).
    if (outcome.read && !reports.folders[k] &&
        (reports.statuses[k] == KELO_OK) != (outcome.status == KELO_OK)) {
      kelo_entry_info_t info{};
      if (kelo_entry_info(archive, reports.indexes[k], &info) == KELO_OK && !info.is_folder) {
        Finding("entry " + std::to_string(reports.indexes[k]) + ": extraction and read disagree");
      }
    }
  }
  (void)extracted;

  // Every entry copied without decoding (under a name of its own, so that
  // none replaces another) into an archive in memory: the copy opens, and
  // what read whole reads the same there.
  kelo_writer* writer = nullptr;
  if (kelo_writer_open_memory(&writer) == KELO_OK) {
    std::vector<std::uint64_t> copied;
    for (std::uint64_t i = 0; i < looked; ++i) {
      const std::string name = "e" + std::to_string(i);
      if (kelo_writer_copy_entry_as(writer, archive, i, name.c_str()) == KELO_OK) {
        copied.push_back(i);
      }
    }
    const void* bytes = nullptr;
    std::uint64_t bytesSize = 0;
    if (kelo_writer_commit(writer, &bytes, &bytesSize) != KELO_OK) {
      Finding(std::string("the commit of copied entries failed: ") + kelo_writer_detail(writer));
    }
    kelo_archive* copy = nullptr;
    if (kelo_open_memory(bytes, bytesSize, &copy) != KELO_OK) {
      Finding(std::string("the copied entries do not open: ") + kelo_last_detail());
    }
    if (kelo_entry_count(copy) != copied.size()) Finding("the copy has another entry count");
    for (std::size_t k = 0; k < copied.size(); ++k) {
      const Outcome& outcome = outcomes[static_cast<std::size_t>(copied[k])];
      if (!outcome.read || outcome.status != KELO_OK) continue;
      kelo_entry_info_t info{};
      if (kelo_entry_info(archive, copied[k], &info) != KELO_OK) continue;
      std::string before(static_cast<std::size_t>(info.uncompressed_size), '\0');
      std::string after(before.size(), '\0');
      kelo_read(archive, copied[k], kPassword, before.data(), before.size());
      if (kelo_read(copy, k, kPassword, after.data(), after.size()) != KELO_OK || after != before) {
        Finding("entry " + std::to_string(copied[k]) + " reads otherwise once copied");
      }
    }
    kelo_close(copy);
    kelo_writer_discard(writer);
  }

  // A reader goes on after its archive's close.
  kelo_entry_reader* reader = nullptr;
  if (count > 0 && kelo_entry_open(archive, 0, kPassword, &reader) == KELO_OK) {
    char buffer[3000];
    kelo_entry_read(reader, buffer, 100);
    kelo_close(archive);
    archive = nullptr;
    for (int n = 0; n < 1000 && kelo_entry_read(reader, buffer, sizeof buffer) > 0; ++n) {
    }
    kelo_entry_close(reader);
  }
  kelo_close(archive);
  return 0;
}
