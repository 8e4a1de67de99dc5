// kelo cat ARCHIVE NAME... [-p PASSWORD] [-x PATTERN]...
//
// The bytes of the entries NAMEs select, one after the other in archive
// order, to standard output, each read as a stream of the handle interface
// (kelo_entry_open, kelo_entry_read), which checks its CRC at its end.
// Folders give nothing. An entry that cannot be read (a wrong password, a
// method not supported) is named on standard error and the others go on
// (exit status 1); one whose data turns out damaged once part of it went
// out, or an output that cannot be written, is a failure (exit status 2).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive_view.h"
#include "commands.h"
#include "terminal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace kelo_tool {
namespace {

enum class CatResult { kOk, kSkipped, kDamaged, kOutputFailed };

CatResult CatEntry(kelo_archive* archive, const EntryView& entry, const std::string& password,
                   std::vector<char>& buffer) {
  kelo_entry_reader* reader = nullptr;
  if (kelo_entry_open(archive, entry.index, password.empty() ? nullptr : password.c_str(),
                      &reader) != KELO_OK) {
    Complain(Shown(entry.name) + ": skipped: " +
             Shown(LibraryText(kelo_archive_detail(archive))));
    return CatResult::kSkipped;
  }
  bool wrote = false;
  for (;;) {
    const std::int64_t got = kelo_entry_read(reader, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      const kelo_status status = kelo_entry_reader_status(reader);
      const std::string why(LibraryText(kelo_entry_reader_detail(reader)));
      kelo_entry_close(reader);
      std::fflush(stdout);
      if (!wrote && (status == KELO_ERROR_PASSWORD || status == KELO_ERROR_UNSUPPORTED)) {
        Complain(Shown(entry.name) + ": skipped: " + Shown(why));
        return CatResult::kSkipped;
      }
      Complain(Shown(entry.name) + ": " + Shown(why));
      return CatResult::kDamaged;
    }
    const auto size = static_cast<std::size_t>(got);
    if (std::fwrite(buffer.data(), 1, size, stdout) != size) {
      kelo_entry_close(reader);
      Complain(std::string("writing to standard output failed: ") + std::strerror(errno));
      return CatResult::kOutputFailed;
    }
    wrote = true;
  }
  kelo_entry_close(reader);
  return CatResult::kOk;
}

}  // namespace

int RunCat(const CommandLine& line) {
  if (line.operands.empty()) return UsageError("cat", "no archive named");
  if (line.operands.size() < 2) return UsageError("cat", "no entry named");
  PatternList include, exclude;
  for (std::size_t k = 1; k < line.operands.size(); ++k) include.Add(line.operands[k]);
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);

  ArchiveHandle archive;
  if (!archive.Open(line.operands[0])) return kExitFailure;
  std::vector<EntryView> entries;
  if (!archive.ReadEntries(entries)) return kExitFailure;
  std::vector<std::size_t> chosen = SelectEntries(entries, include, exclude);
  const bool unmatched = ReportUnmatched(include);
  std::erase_if(chosen, [&](std::size_t k) { return entries[k].folder; });

  bool anyEncrypted = false;
  for (const std::size_t k : chosen) anyEncrypted = anyEncrypted || entries[k].encrypted;
  std::string password;
  if (line.Has('p')) {
    password = PasswordForLibrary(line.Last('p'));
  } else if (anyEncrypted) {
    password = AskArchivePassword(archive, PasswordTrialEntry(entries, chosen));
  }

#ifdef _WIN32
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<char> buffer(std::size_t{1} << 16);
  bool skipped = unmatched, failed = false;
  for (const std::size_t k : chosen) {
    const CatResult result = CatEntry(archive.Get(), entries[k], password, buffer);
    if (result == CatResult::kSkipped) skipped = true;
    if (result == CatResult::kDamaged) failed = true;
    if (result == CatResult::kOutputFailed) {
      failed = true;
      break;
    }
  }
  password.assign(password.size(), '\0');
  if (std::fflush(stdout) != 0 && !failed) {
    Complain(std::string("writing to standard output failed: ") + std::strerror(errno));
    failed = true;
  }
  return failed ? kExitFailure : skipped ? kExitSkipped : kExitOk;
}

}  // namespace kelo_tool
