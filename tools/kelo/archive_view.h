// The open archive's entries as the commands see them, and which of them a
// command line selects. Archives are read through the handle interface
// (kelo_archive.h): 64-bit sizes, paths in UTF-8 on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_archive.h"
#include "paths.h"

namespace kelo_tool {

struct EntryView {
  std::uint64_t index = 0;
  std::string name;      // the stored name with '/' separators, as stored
  std::string utf8Name;  // the name extraction gives it, UTF-8 with '/'
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::uint64_t localHeaderOffset = 0;
  std::int64_t mtime = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t externalAttributes = 0;
  std::uint32_t unixMode = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t versionMadeBy = 0;
  std::uint16_t dosDate = 0;
  std::uint16_t dosTime = 0;
  std::int32_t encryption = KELO_ENCRYPTION_NONE;
  std::string comment;  // as stored
  bool encrypted = false;
  bool folder = false;
  bool symlink = false;
  bool supported = true;
};

// One archive open for reading; closed when it goes.
class ArchiveHandle {
 public:
  ArchiveHandle() = default;
  ~ArchiveHandle() { Close(); }
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;

  // Opens the archive at `path` (as the tool names it); on failure the
  // library's reason goes to standard error and the result is false.
  bool Open(const std::string& path);
  void Close();
  kelo_archive* Get() const { return archive_; }
  // The entries, in central directory order (false, said on standard error,
  // when one cannot be read).
  bool ReadEntries(std::vector<EntryView>& entries) const;

 private:
  kelo_archive* archive_ = nullptr;
};

// A detail text of the handle interface without the name of the function
// in front ("kelo_open: Can not open file x !" is "Can not open file x !").
std::string_view LibraryText(std::string_view detail);

// The positions in `entries` of those that `include` selects (every one
// when it is empty) and `exclude` does not. A pattern matches an entry by
// its stored name or by the name extraction gives it.
std::vector<std::size_t> SelectEntries(const std::vector<EntryView>& entries,
                                       PatternList& include, PatternList& exclude);

// The password of the encrypted entries among `chosen`, asked on the
// terminal (up to three times while the one typed does not open the
// smallest of them); empty when standard input is no terminal or input
// ended. A cancelling signal meanwhile ends the run.
std::string AskArchivePassword(ArchiveHandle& archive, const std::vector<EntryView>& entries,
                               const std::vector<std::size_t>& chosen);

// Names each pattern of `include` that matched nothing on standard error;
// whether there was one.
bool ReportUnmatched(const PatternList& include);

}  // namespace kelo_tool
