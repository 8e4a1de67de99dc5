// The open archive's entries as the commands see them, and which of them a
// command line selects. Archives are read through the handle interface
// (kelo_archive.h): 64-bit sizes, paths in UTF-8 on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// Reads what the handle tells of entry `index` (its texts stay valid until
// the next call on the archive); false, said on standard error, when it
// cannot be read.
bool ReadEntryInfo(kelo_archive* archive, std::uint64_t index, kelo_entry_info_t& info);

// Whether the entry's data is encrypted.
inline bool IsEncrypted(const kelo_entry_info_t& info) {
  return info.encryption != KELO_ENCRYPTION_NONE || (info.flags & 1) != 0;
}

// Which entries a command line selects, decided entry by entry from what
// the handle tells of it, as SelectEntries decides; no name is kept.
class EntrySelector {
 public:
  EntrySelector(PatternList& include, PatternList& exclude)
      : include_(include), exclude_(exclude) {}
  // Whether no pattern was given (every entry is selected).
  bool All() const { return include_.Empty() && exclude_.Empty(); }
  bool Selects(const kelo_entry_info_t& info);
  // The stored name with '/' separators, in a buffer that the next call
  // reuses.
  std::string_view StoredName(const kelo_entry_info_t& info);

 private:
  PatternList& include_;
  PatternList& exclude_;
  std::string name_;
};

// The entry whose test tells whether a password opens the encrypted
// entries among `chosen`: the smallest of them that can be decoded.
std::optional<std::uint64_t> PasswordTrialEntry(const std::vector<EntryView>& entries,
                                                const std::vector<std::size_t>& chosen);

// The password of the encrypted entries, asked on the terminal (up to three
// times while the one typed does not open entry `trial`, when there is
// one); empty when standard input is no terminal or input ended. A
// cancelling signal meanwhile ends the run.
std::string AskArchivePassword(ArchiveHandle& archive, std::optional<std::uint64_t> trial);

// Names each pattern of `include` that matched nothing on standard error;
// whether there was one.
bool ReportUnmatched(const PatternList& include);

}  // namespace kelo_tool
