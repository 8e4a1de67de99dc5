// The open archive's entries as the commands see them, and which of them a
// command line selects.
//
// The entries are read through the 27 exports, whose sizes are 32-bit: a
// size of 4 GiB or more shows its low 32 bits here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace kelo_tool {

// One entry. Its name lies in the table's text (EntryTable::Name), so that
// an archive of a million entries costs a few dozen bytes each and no
// allocation per entry.
struct EntryView {
  std::size_t nameStart = 0;       // where its name starts in the table's text
  std::uint32_t nameLength = 0;    // bytes of the name
  std::uint32_t fileNameStart = 0;  // where its last part starts in the name
  std::int32_t index = 0;
  std::uint32_t size = 0;
  std::uint32_t packed = 0;
  std::uint16_t dosDate = 0;
  std::uint16_t dosTime = 0;
  bool encrypted = false;
  bool folder = false;
};

// The entries of the archive the library has open, in directory order.
class EntryTable {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const EntryView& operator[](std::size_t k) const { return entries_[k]; }
  std::vector<EntryView>::const_iterator begin() const { return entries_.begin(); }
  std::vector<EntryView>::const_iterator end() const { return entries_.end(); }

  // The stored name with '/' separators, as stored.
  std::string_view Name(const EntryView& entry) const {
    return std::string_view(names_).substr(entry.nameStart, entry.nameLength);
  }
  // Its last part, as the library splits it.
  std::string_view FileName(const EntryView& entry) const {
    return Name(entry).substr(entry.fileNameStart);
  }

 private:
  friend EntryTable ReadEntries();
  std::vector<EntryView> entries_;
  std::string names_;  // the names end to end
};

EntryTable ReadEntries();

// The positions in `entries` of those that `include` selects (every one
// when it is empty) and `exclude` does not.
std::vector<std::size_t> SelectEntries(const EntryTable& entries, PatternList& include,
                                       PatternList& exclude);

// Names each pattern of `include` that matched nothing on standard error;
// whether there was one.
bool ReportUnmatched(const PatternList& include);

// The archive's path as the exports take it, or a failure said on standard
// error (false).
bool ArchivePathForExports(const std::string& archive, std::string& exportPath);

}  // namespace kelo_tool
