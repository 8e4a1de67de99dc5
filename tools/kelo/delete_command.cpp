// kelo delete ARCHIVE NAME... [-x PATTERN]... [-v] [-q]
//
// Removes the entries NAMEs select. A writer of the handle interface builds
// the new archive beside the old one from raw copies of every other entry
// (kelo_writer_copy_entry: local record, data and central record byte for
// byte, only their offsets change) and the archive comment, and its commit
// puts it in place of the old one at once: an interrupted or failed delete
// leaves the archive as it was.
#include <cstdio>
#include <optional>
#include <vector>

#include "archive_view.h"
#include "cancel.h"
#include "commands.h"
#include "terminal.h"

namespace kelo_tool {
namespace {

// The bytes in front of the first entry's local record (a self-extracting
// program, or data another tool put there); 0 when the archive starts with
// an entry.
std::uint64_t BytesInFront(const std::vector<EntryView>& entries) {
  std::uint64_t first = UINT64_MAX;
  for (const EntryView& entry : entries) {
    if (entry.localHeaderOffset < first) first = entry.localHeaderOffset;
  }
  return entries.empty() ? 0 : first;
}

void CancelWriter(void* writer) { kelo_writer_cancel(static_cast<kelo_writer*>(writer)); }

}  // namespace

int RunDelete(const CommandLine& line) {
  if (line.operands.empty()) return UsageError("delete", "no archive named");
  if (line.operands.size() < 2) return UsageError("delete", "no entry named");
  const bool quiet = line.Has('q');
  const std::string& path = line.operands[0];
  PatternList include, exclude;
  for (std::size_t k = 1; k < line.operands.size(); ++k) include.Add(line.operands[k]);
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);

  InstallCancelHandlers();
  ArchiveHandle archive;
  if (!archive.Open(path)) return kExitFailure;
  std::vector<EntryView> entries;
  if (!archive.ReadEntries(entries)) return kExitFailure;
  const std::vector<std::size_t> chosen = SelectEntries(entries, include, exclude);
  const bool unmatched = ReportUnmatched(include);
  if (chosen.empty()) {
    if (!quiet) std::printf("deleted nothing; %s is as it was\n", Shown(path, TextFrom::kTool).c_str());
    return unmatched ? kExitSkipped : kExitOk;
  }
  if (const std::uint64_t front = BytesInFront(entries); front > 0) {
    Complain(Shown(path, TextFrom::kTool) + ": " + std::to_string(front) +
             " bytes before its first entry (a self-extracting program?), which a delete would "
             "not keep; nothing deleted");
    return kExitFailure;
  }

  kelo_writer* writer = nullptr;
  if (kelo_writer_open(path.c_str(), &writer) != KELO_OK) {
    return FailWith(LibraryText(kelo_last_detail()));
  }
  std::optional<CancelWatch> watch;
  const auto fail = [&writer, &watch](std::string why) {
    watch.reset();
    kelo_writer_discard(writer);  // the archive stays as it was
    FailWith(why);
    if (CancelRequested()) EndCancelled();
    return kExitFailure;
  };
  // No progress function (the writer would call it after every entry); a
  // cancelling signal reaches the writer through kelo_writer_cancel.
  watch.emplace(CancelWriter, writer);
  std::vector<bool> deleted(entries.size(), false);
  for (const std::size_t k : chosen) deleted[k] = true;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (CancelRequested()) return fail("User break!");
    if (deleted[k]) continue;
    if (kelo_writer_copy_entry(writer, archive.Get(), entries[k].index) != KELO_OK) {
      return fail(Shown(entries[k].name) + ": " +
                  std::string(LibraryText(kelo_writer_detail(writer))));
    }
  }
  const char* comment = nullptr;
  std::uint32_t commentSize = 0;
  if (kelo_archive_comment(archive.Get(), &comment, &commentSize) == KELO_OK && commentSize > 0 &&
      kelo_writer_set_comment(writer, comment, commentSize) != KELO_OK) {
    return fail(std::string(LibraryText(kelo_writer_detail(writer))));
  }
  if (CancelRequested()) return fail("User break!");
  if (kelo_writer_commit(writer, nullptr, nullptr) != KELO_OK) {
    return fail(std::string(LibraryText(kelo_writer_detail(writer))));
  }
  watch.reset();
  kelo_writer_discard(writer);
  archive.Close();

  if (line.Has('v')) {
    for (const std::size_t k : chosen) std::printf("deleted: %s\n", Shown(entries[k].name).c_str());
  }
  if (!quiet) {
    const std::size_t kept = entries.size() - chosen.size();
    std::printf("deleted %zu %s; %zu %s left in %s\n", chosen.size(),
                chosen.size() == 1 ? "entry" : "entries", kept, kept == 1 ? "entry" : "entries",
                Shown(path, TextFrom::kTool).c_str());
  }
  return unmatched ? kExitSkipped : kExitOk;
}

}  // namespace kelo_tool
