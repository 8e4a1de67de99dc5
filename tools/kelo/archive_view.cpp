/*
 * Reads an archive's entries through the handle interface, picks those that include and exclude
 * patterns select, and asks for a password when one is needed. Selection comes in two forms with
 * the same rules: over a whole list of EntryView records, or one entry at a time through
 * EntrySelector, which reuses a single name buffer. Both mark patterns as they match, and
 * ReportUnmatched later reads those marks. For encrypted entries, PasswordTrialEntry picks a cheap
 * one to test and AskArchivePassword tries each typed password on it. Library failures go to
 * standard error through FailWith and come back as false.
 */
#include "archive_view.h"

#include <optional>

#include "cancel.h"
#include "terminal.h"

namespace kelo_tool {

bool ArchiveHandle::Open(const std::string& path) {
  Close();
  if (kelo_open(path.c_str(), &archive_) == KELO_OK) return true;
  // Cleared so that a later Close, or the destructor, does not close whatever a failed open left
  // here. With no handle to ask, the reason comes from kelo_last_detail rather than
  // kelo_archive_detail.
  archive_ = nullptr;
  FailWith(LibraryText(kelo_last_detail()));
  return false;
}

// Can be called repeatedly, since the pointer is cleared; kelo_close is then handed a null
// pointer.
void ArchiveHandle::Close() {
  kelo_close(archive_);
  archive_ = nullptr;
}

bool ArchiveHandle::ReadEntries(std::vector<EntryView>& entries) const {
  const std::uint64_t count = kelo_entry_count(archive_);
  entries.clear();
  // Sized up front, so after a failure the vector still has its full length, with default records
  // from the failing entry on. Callers must not use it when the result is false.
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
    entry.localHeaderOffset = info.local_header_offset;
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
    // Either sign is enough: a named encryption method or the lowest flag bit. IsEncrypted applies
    // the same test and must stay in step.
    entry.encrypted = info.encryption != KELO_ENCRYPTION_NONE || (info.flags & 1) != 0;
    entry.folder = info.is_folder != 0;
    entry.symlink = info.is_symlink != 0;
    entry.supported = info.supported != 0;
  }
  return true;
}

// The result points into the caller's text, so it lives no longer than that text. For "kelo_open:
// x" the colon is at 9 and 11 characters are dropped; a text without the prefix or without ": "
// comes back whole.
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
    // Include goes first, so an entry it rejects never marks an exclude pattern, while one that is
    // excluded afterwards has still marked its include pattern.
    if (!include.Empty() && !matches(include, entries[k])) continue;
    if (!exclude.Empty() && matches(exclude, entries[k])) continue;
    chosen.push_back(k);
  }
  return chosen;
}

bool ReadEntryInfo(kelo_archive* archive, std::uint64_t index, kelo_entry_info_t& info) {
  info = kelo_entry_info_t{};
  if (kelo_entry_info(archive, index, &info) == KELO_OK) return true;
  FailWith(LibraryText(kelo_archive_detail(archive)));
  return false;
}

// Selects fills the same buffer when there are patterns, so a view obtained earlier must not be
// used after it.
std::string_view EntrySelector::StoredName(const kelo_entry_info_t& info) {
  name_.assign(info.stored_name, info.stored_name_size);
  for (char& c : name_) {
    if (c == '\\') c = '/';
  }
  return name_;
}

bool EntrySelector::Selects(const kelo_entry_info_t& info) {
  if (All()) return true;
  const std::string_view name = StoredName(info);
  const std::string_view utf8 = info.name;
  const auto matches = [&](PatternList& patterns) {
    // Both names are tried, so that each pattern that matches is marked.
    const bool stored = patterns.AnyMatches(name);
    const bool other = utf8 != name && patterns.AnyMatches(utf8);
    return stored || other;
  };
  if (!include_.Empty() && !matches(include_)) return false;
  if (!exclude_.Empty() && matches(exclude_)) return false;
  return true;
}

std::optional<std::uint64_t> PasswordTrialEntry(const std::vector<EntryView>& entries,
                                                const std::vector<std::size_t>& chosen) {
  const EntryView* smallest = nullptr;
  for (const std::size_t k : chosen) {
    const EntryView& entry = entries[k];
    // The strict comparison keeps the first of equals: packed sizes 300, 120, 120 give the second
    // entry. The result is its archive index, not its position in the list.
    if (entry.encrypted && !entry.folder && entry.supported &&
        (smallest == nullptr || entry.packed < smallest->packed)) {
      smallest = &entry;
    }
  }
  if (smallest == nullptr) return std::nullopt;
  return smallest->index;
}

bool ReportUnmatched(const PatternList& include) {
  const std::vector<std::string> unmatched = include.Unmatched();
  for (const std::string& pattern : unmatched) {
    Complain("no entry matches '" + Shown(pattern, TextFrom::kTool) + "'");
  }
  return !unmatched.empty();
}

namespace {

// The outcome of one entry tested alone.
std::int32_t KELO_API OnTrialEntry(void* user, std::uint64_t, kelo_status status, const char*) {
  *static_cast<kelo_status*>(user) = status;
  return CancelRequested() ? 1 : 0;
}

// Whether `password` opens the encrypted entries: entry `trial` is tested
// with it.
bool PasswordFits(kelo_archive* archive, std::optional<std::uint64_t> trial,
                  const std::string& password) {
  // With nothing to test, any password is accepted.
  if (!trial) return true;
  const std::uint64_t index = *trial;
  kelo_status status = KELO_OK;
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.password = password.c_str();
  options.test_only = 1;
  options.indexes = &index;
  options.index_count = 1;
  options.progress = OnHandleProgress;
  options.on_entry = OnTrialEntry;
  options.on_entry_user = &status;
  const kelo_status result = kelo_extract(archive, nullptr, &options);
  // Only a skipped entry whose own status is a password error counts as a wrong password. Any
  // other failure returns true, so the user is not asked again for a problem that typing cannot
  // cure.
  return !(result == KELO_ERROR_SKIPPED && status == KELO_ERROR_PASSWORD);
}

}  // namespace

std::string AskArchivePassword(ArchiveHandle& archive, std::optional<std::uint64_t> trial) {
  std::string password;
  if (!StdinIsTerminal()) return password;
  // Asked again when it does not open the entries, up to three times.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::optional<std::string> typed = AskPassword("Password: ");
    if (CancelRequested()) {
      // EndCancelled ends the run, so the archive is closed here rather than left to its
      // destructor.
      archive.Close();
      EndCancelled();
    }
    if (!typed) break;
    password = PasswordForLibrary(*typed);
    if (PasswordFits(archive.Get(), trial, password)) break;
    if (CancelRequested()) {
      archive.Close();
      EndCancelled();
    }
    Complain(attempt < 3 ? "wrong password; try again" : "wrong password");
  }
  // After three misses this is still the last password typed, not an empty one.
  return password;
}

}  // namespace kelo_tool
