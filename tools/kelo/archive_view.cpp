#include "archive_view.h"

#include "kelo.h"
#include "terminal.h"

namespace kelo_tool {

EntryTable ReadEntries() {
  EntryTable table;
  const std::int32_t count = zGetTotalFiles();
  table.entries_.resize(static_cast<std::size_t>(count > 0 ? count : 0));
  for (std::int32_t i = 0; i < count; ++i) {
    EntryView& entry = table.entries_[static_cast<std::size_t>(i)];
    entry.index = i;
    // The library gives the folder part with backslashes.
    const std::string_view path = zGetFilePath(i);
    const std::string_view fileName = zGetFileName(i);
    entry.nameStart = table.names_.size();
    entry.nameLength = static_cast<std::uint32_t>(path.size() + fileName.size());
    entry.fileNameStart = static_cast<std::uint32_t>(path.size());
    table.names_.append(path).append(fileName);
    for (std::size_t k = entry.nameStart; k < entry.nameStart + path.size(); ++k) {
      if (table.names_[k] == '\\') table.names_[k] = '/';
    }
    entry.folder = fileName.empty();
    entry.size = static_cast<std::uint32_t>(zGetFileSize(i));
    entry.packed = static_cast<std::uint32_t>(zGetCompressedFileSize(i));
    entry.dosDate = static_cast<std::uint16_t>(zGetFileDate(i));
    entry.dosTime = static_cast<std::uint16_t>(zGetFileTime(i));
    entry.encrypted = zFileIsEncrypted(i) != 0;
  }
  return table;
}

std::vector<std::size_t> SelectEntries(const EntryTable& entries, PatternList& include,
                                       PatternList& exclude) {
  std::vector<std::size_t> chosen;
  chosen.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view name = entries.Name(entries[k]);
    if (!include.Empty() && !include.AnyMatches(name)) continue;
    if (!exclude.Empty() && exclude.AnyMatches(name)) continue;
    chosen.push_back(k);
  }
  return chosen;
}

bool ReportUnmatched(const PatternList& include) {
  const std::vector<std::string> unmatched = include.Unmatched();
  for (const std::string& pattern : unmatched) {
    Complain("no entry matches '" + Shown(pattern, TextFrom::kTool) + "'");
  }
  return !unmatched.empty();
}

bool ArchivePathForExports(const std::string& archive, std::string& exportPath) {
  if (ToExportText(archive, exportPath)) return true;
  Complain(Shown(archive, TextFrom::kTool) +
           ": the library opens archives by names of the ANSI code page, which this one is not");
  return false;
}

}  // namespace kelo_tool
