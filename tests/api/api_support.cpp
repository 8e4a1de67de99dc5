/*
 * Wraps the C interface for the tests: archives open into owning pointers, entries are read whole
 * or in pieces, and the expectation text beside an archive is parsed into values to compare with.
 * A failed open or info call is recorded as a test failure without stopping the test, so callers
 * check the pointer before they use it. The two readers instead hand back the status of a read,
 * since a test may want it to fail.
 */
#include "api/api_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelo::test {
namespace {

// Two digits make one byte, so "6162" gives "ab". A lone "-" stands for an empty field, which >>
// in ReadApiExpectation would otherwise skip, shifting the later fields.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

ArchivePtr OpenArchive(const std::string& path) {
  kelo_archive* archive = nullptr;
  const kelo_status status = kelo_open(path.c_str(), &archive);
  EXPECT_EQ(status, KELO_OK) << path << ": " << kelo_last_detail();
  return ArchivePtr(archive);
}

ArchivePtr OpenMemory(const std::string& bytes) {
  kelo_archive* archive = nullptr;
  const kelo_status status = kelo_open_memory(bytes.data(), bytes.size(), &archive);
  EXPECT_EQ(status, KELO_OK) << kelo_last_detail();
  return ArchivePtr(archive);
}

kelo_entry_info_t Info(kelo_archive* archive, std::uint64_t index) {
  kelo_entry_info_t info{};
  EXPECT_EQ(kelo_entry_info(archive, index, &info), KELO_OK) << kelo_archive_detail(archive);
  return info;
}

std::string ReadWhole(kelo_archive* archive, std::uint64_t index, const char* password,
                      kelo_status* status) {
  const kelo_entry_info_t info = Info(archive, index);
  std::string bytes(static_cast<std::size_t>(info.uncompressed_size), '\0');
  const kelo_status read = kelo_read(archive, index, password, bytes.data(), bytes.size());
  if (status != nullptr) *status = read;
  // A failed read gives an empty string, so the zero filling is not mistaken for content.
  if (read != KELO_OK) bytes.clear();
  return bytes;
}

std::string StreamWhole(kelo_archive* archive, std::uint64_t index, const char* password,
                        const std::vector<std::uint64_t>& sizes, std::int64_t* last,
                        kelo_status* status) {
  kelo_entry_reader* opened = nullptr;
  const kelo_status open = kelo_entry_open(archive, index, password, &opened);
  if (open != KELO_OK) {
    if (last != nullptr) *last = -1;
    if (status != nullptr) *status = open;
    return {};
  }
  const ReaderPtr reader(opened);
  std::string bytes;
  std::vector<char> buffer;
  std::int64_t got = 0;
  for (std::size_t turn = 0;; ++turn) {
    // The list must not be empty, as the remainder needs a divisor. Sizes {1, 7} ask for 1, 7, 1,
    // 7 bytes and so on.
    const std::uint64_t size = sizes[turn % sizes.size()];
    // The spare byte gives data() real storage even for a size of 0.
    buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
    got = kelo_entry_read(reader.get(), buffer.data(), size);
    if (got <= 0) break;
    EXPECT_LE(static_cast<std::uint64_t>(got), size);
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (last != nullptr) *last = got;
  if (status != nullptr) *status = kelo_entry_reader_status(reader.get());
  return bytes;
}

// A file that cannot be opened gives an empty list, which CheckEntries notices when it compares
// the counts.
std::vector<ApiEntry> ReadApiExpectation(const std::string& archivePath) {
  std::vector<ApiEntry> entries;
  std::ifstream in(archivePath + ".api");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, comment;
    ApiEntry e;
    fields >> name >> comment >> e.method >> e.versionMadeBy >> e.versionNeeded >> e.mtime >>
        e.unixMode >> e.encryption >> e.isFolder >> e.isSymlink >> e.flags;
    e.storedName = FromHex(name);
    e.comment = FromHex(comment);
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> PeerArchives() {
  std::vector<std::string> archives;
  for (const auto& entry : std::filesystem::directory_iterator(FixtureDir())) {
    const std::string path = entry.path().string();
    // The length test comes first because a shorter path would make size() - 4 wrap round.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".zip") == 0 &&
        std::filesystem::exists(path + ".api")) {
      archives.push_back(path);
    }
  }
  std::sort(archives.begin(), archives.end());
  return archives;
}

std::string ExpectedName(const std::string& stored, std::uint32_t flags) {
  std::string name = stored;
  bool validUtf8 = true;
  {
    // Well-formed: every lead byte with its continuation bytes.
    for (std::size_t i = 0; i < stored.size() && validUtf8;) {
      const auto c = static_cast<unsigned char>(stored[i]);
      // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
      // continuation byte such as 0x82 gives 0 and is refused.
      std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (length == 0 || i + length > stored.size()) {
        validUtf8 = false;
        break;
      }
      for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(stored[i + k]) & 0xC0) != 0x80) validUtf8 = false;
      }
      i += length;
    }
  }
  // Flag 0x800 claims UTF-8, but the claim counts only when the bytes bear it out.
  if ((flags & 0x800) == 0 || !validUtf8) name = DiskName(stored);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::uint32_t FileCrc32(const std::string& data) { return ReferenceCrc32(data); }

}  // namespace kelo::test
