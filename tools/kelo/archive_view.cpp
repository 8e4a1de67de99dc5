#include "archive_view.h"

#include "terminal.h"

namespace kelo_tool {

bool ArchiveHandle::Open(const std::string& path) {
  Close();
  if (kelo_open(path.c_str(), &archive_) == KELO_OK) return true;
  archive_ = nullptr;
  FailWith(LibraryText(kelo_last_detail()));
  return false;
}

void ArchiveHandle::Close() {
  kelo_close(archive_);
  archive_ = nullptr;
}

bool ArchiveHandle::ReadEntries(std::vector<EntryView>& entries) const {
  const std::uint64_t count = kelo_entry_count(archive_);
  entries.clear();
  entries.resize(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    kelo_entry_info_t info{};
    if (kelo_entry_info(archive_, i, &info) != KELO_OK) {
      FailWith(LibraryText(kelo_archive_detail(archive_)));
      return false;
    }
    EntryView& entry = entries[static_cast<std::size_t>(i)];
    entry.index = i;
    entry.name.assign(info.stored_name, info.stored_name_size);
    for (char& c : entry.name) {
      if (c == '\\') c = '/';
    }
    entry.utf8Name = info.name;
    entry.size = info.uncompressed_size;
    entry.packed = info.compressed_size;
    entry.mtime = info.mtime;
    entry.crc32 = info.crc32;
    entry.externalAttributes = info.external_attributes;
    entry.unixMode = info.unix_mode;
    entry.method = info.method;
    entry.flags = info.flags;
    entry.versionMadeBy = info.version_made_by;
    entry.dosDate = info.dos_date;
    entry.dosTime = info.dos_time;
    entry.encryption = info.encryption;
    entry.comment.assign(info.comment, info.comment_size);
    entry.encrypted = info.encryption != KELO_ENCRYPTION_NONE || (info.flags & 1) != 0;
    entry.folder = info.is_folder != 0;
    entry.symlink = info.is_symlink != 0;
    entry.supported = info.supported != 0;
  }
  return true;
}

std::string_view LibraryText(std::string_view detail) {
  if (detail.rfind("kelo_", 0) == 0) {
    const std::size_t colon = detail.find(": ");
    if (colon != std::string_view::npos) detail.remove_prefix(colon + 2);
  }
  return detail;
}

std::vector<std::size_t> SelectEntries(const std::vector<EntryView>& entries,
                                       PatternList& include, PatternList& exclude) {
  std::vector<std::size_t> chosen;
  chosen.reserve(entries.size());
  const auto matches = [](PatternList& patterns, const EntryView& entry) {
    // Both names are tried, so that each pattern that matches is marked.
    const bool stored = patterns.AnyMatches(entry.name);
    const bool utf8 = entry.utf8Name != entry.name && patterns.AnyMatches(entry.utf8Name);
    return stored || utf8;
  };
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!include.Empty() && !matches(include, entries[k])) continue;
    if (!exclude.Empty() && matches(exclude, entries[k])) continue;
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

}  // namespace kelo_tool
