// kelo extract ARCHIVE [NAME...] [-d DIR] [-o] [-j] [-p PASSWORD] [-v] [-q] [-x PATTERN]...
// kelo test ARCHIVE [NAME...] [-p PASSWORD] [-v] [-q] [-x PATTERN]...
//
// The entries go through zExtractAll or zExtractSelected in one run where
// they can. An entry that the library refuses on its own (a method it
// cannot decode, a file it cannot create) ends the library's run; the tool
// then names it and runs again from the entry after it, as unzip goes on.
// What became of each entry is read from the phrase that ends its result
// line, and the reason a run stopped from its result code and error text,
// so that the summary tells the true reason of every skip.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_view.h"
#include "cancel.h"
#include "commands.h"
#include "kelo.h"
#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace kelo_tool {
namespace {

// What became of an entry.
enum class Outcome {
  kOk,
  kExists,
  kPassword,
  kBadCrc,
  kNameRefused,
  kFolderWithData,
  kUnsupported,   // refused by the library's run, which the tool went on after
  kCannotCreate,  // the same
  kOther,
  kCount
};

struct OutcomeText {
  const char* phrase;   // the library's phrase that ends the result line, if it has one
  const char* one;      // the summary's reason for one entry
  const char* several;  // and for several
};

constexpr OutcomeText kOutcomes[] = {
    {" Ok.", "", ""},
    {" Skipped! File exists.", "it exists; -o overwrites", "they exist; -o overwrites"},
    {" skipped. Incorrect password.!", "wrong or missing password; -p gives it",
     "wrong or missing password; -p gives it"},
    {" skipped. BAD CRC!", "its data is damaged (bad CRC)", "their data is damaged (bad CRC)"},
    {" skipped. Name too long or invalid!", "its name is too long or invalid here",
     "their names are too long or invalid here"},
    {" skipped. Folder entry with data!", "a folder entry with data", "folder entries with data"},
    {nullptr, "its compression method is not supported",
     "their compression method is not supported"},
    {nullptr, "its file cannot be created", "their files cannot be created"},
    {nullptr, "for another reason; -v shows its result line",
     "for other reasons; -v shows their result lines"},
};
static_assert(std::size(kOutcomes) == static_cast<std::size_t>(Outcome::kCount));

constexpr char kOldMethodPhrase[] = " is compressed with not supported old method!";
constexpr char kCreatingPhrase[] = "Error creating file ";
constexpr char kUserBreakText[] = "User break!";

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Outcome OutcomeOf(std::string_view line) {
  for (std::size_t k = 0; k < std::size(kOutcomes); ++k) {
    if (kOutcomes[k].phrase != nullptr && EndsWith(line, kOutcomes[k].phrase)) {
      return static_cast<Outcome>(k);
    }
  }
  return Outcome::kOther;
}

struct Settings {
  std::string dest;  // as the exports take it, ending with a separator (or empty)
  std::string password;
  bool overwrite = false;
  bool keepPaths = true;
  bool testOnly = false;
};

// Lines end to end in one text: a line costs its bytes and an offset.
class LineList {
 public:
  void Add(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  void ReplaceLast(std::string_view line) {
    text_.resize(ends_.size() > 1 ? ends_[ends_.size() - 2] : 0);
    ends_.pop_back();
    Add(line);
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t k) const {
    const std::size_t start = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(start, ends_[k] - start);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// What the runs did, entry by entry.
struct Tally {
  int counts[static_cast<int>(Outcome::kCount)] = {};
  bool keepLines = false;          // -v: every result line is kept to be shown
  LineList lines;                  // the result lines, in order, when kept
  std::string lastLine;            // the last result line, kept or not
  std::uint64_t bytes = 0;         // of the entries handled
  std::size_t stopped = 0;         // entries not done when a run failed
  std::int32_t result = KELO_OK;   // of the run that failed
  std::string error;               // its error text

  void Count(Outcome outcome, int by = 1) { counts[static_cast<int>(outcome)] += by; }
  int Of(Outcome outcome) const { return counts[static_cast<int>(outcome)]; }
  void AddLine(std::string_view line) {
    if (keepLines) lines.Add(line);
    lastLine = line;
  }
  void ReplaceLastLine(std::string_view line) {
    if (keepLines) lines.ReplaceLast(line);
    lastLine = line;
  }
};

// Whether the name the library wrote (or would write) ends with the file
// name `stored`. On Windows that name has the characters Windows names
// cannot hold as '_' and no trailing dots or blanks.
bool EndsWithFileName(std::string_view written, std::string_view stored) {
#ifdef _WIN32
  std::string made(stored);
  for (char& c : made) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::strchr(":<>\"|?*", c) != nullptr) c = '_';
  }
  while (!made.empty() && (made.back() == '.' || made.back() == ' ')) made.pop_back();
  return !made.empty() && EndsWith(written, made);
#else
  return EndsWith(written, stored);
#endif
}

// Whether the library's error text names `entry` as the one it refused
// with `code`: the run stopped at that entry, and not elsewhere.
bool ErrorNamesEntry(const std::string& error, std::int32_t code, std::string_view fileName) {
  if (fileName.empty()) return false;
  const std::string_view text(error);
  if (code == KELO_UNSUPPORTED_METHOD) {
    if (!EndsWith(text, kOldMethodPhrase)) return false;
    return EndsWithFileName(text.substr(0, text.size() - std::strlen(kOldMethodPhrase)),
                            fileName);
  }
  if (code == KELO_CREATE_ERROR) {
    if (error.rfind(kCreatingPhrase, 0) != 0 || !EndsWith(text, " !")) return false;
    return EndsWithFileName(text.substr(0, text.size() - 2), fileName);
  }
  return false;
}

// Whether the destination's file system is (nearly) full.
bool NoSpaceLeft(const std::string& dest) {
  constexpr std::uint64_t kNearlyFull = 1 << 20;
#ifdef _WIN32
  ULARGE_INTEGER available{};
  const std::wstring folder = Utf8ToWide(AnsiToUtf8(dest.empty() ? "." : dest));
  return GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) &&
         available.QuadPart < kNearlyFull;
#else
  struct statvfs space {};
  if (::statvfs(dest.empty() ? "." : dest.c_str(), &space) != 0) return false;
  const std::uint64_t blocks = ::geteuid() == 0 ? space.f_bfree : space.f_bavail;
  return blocks * space.f_frsize < kNearlyFull;
#endif
}

// Why the run stopped, in the summary's words.
std::string StopReason(const Tally& tally, const std::string& dest) {
  if (CancelRequested() || tally.error == kUserBreakText) return "cancelled";
  switch (tally.result) {
    case KELO_READ_ERROR:
      return "reading the archive failed";
    case KELO_WRITE_ERROR:
      return NoSpaceLeft(dest) ? "no space left on the device" : "writing a file failed";
    case KELO_CREATE_ERROR:
      return "a file cannot be created";
    case KELO_DAMAGED:
      return "the archive is damaged";
    case KELO_UNSUPPORTED_METHOD:
      return "the compression method is not supported";
    default:
      return Shown(tally.error);
  }
}

// Runs the extraction (or test) of `pending`, indexes of the `count`
// entries of the archive.
void Run(const Settings& settings, std::size_t count, std::vector<std::size_t> pending,
         Tally& tally) {
  bool everyEntry = pending.size() == count;
  while (!pending.empty()) {
    if (!everyEntry) {
      for (std::size_t k = 0; k < count; ++k) zSelectFile(static_cast<std::int32_t>(k), 0);
      for (const std::size_t k : pending) zSelectFile(static_cast<std::int32_t>(k), 1);
    }
    Bar().SetBase(tally.bytes);
    RunBytes().Reset();
    const char* dest = settings.dest.c_str();
    const char* password = settings.password.c_str();
    const KeloBool overwrite = settings.overwrite ? 1 : 0;
    const KeloBool keepPaths = settings.keepPaths ? 1 : 0;
    const KeloBool testOnly = settings.testOnly ? 1 : 0;
    const std::int32_t result =
        everyEntry ? zExtractAll(dest, password, overwrite, keepPaths, testOnly, OnProgress)
                   : zExtractSelected(dest, password, overwrite, keepPaths, testOnly, OnProgress);
    std::int32_t files = 0, bytes = 0;
    zGetRunTimeInfo(&files, &bytes);
    tally.bytes += RunBytes().Observe(bytes);
    std::size_t handled = 0;
    for (std::int32_t i = 0;; ++i, ++handled) {
      const std::string_view resultLine = zGetLastOperResult(i);
      if (resultLine.empty()) break;
      tally.Count(OutcomeOf(resultLine));
      tally.AddLine(resultLine);
    }
    if (result == KELO_OK) return;

    const std::string error = zGetLastErrorAsText();
    const Outcome refused = result == KELO_UNSUPPORTED_METHOD ? Outcome::kUnsupported
                            : result == KELO_CREATE_ERROR     ? Outcome::kCannotCreate
                                                              : Outcome::kCount;
    if (refused != Outcome::kCount && !CancelRequested() && handled < pending.size() &&
        ErrorNamesEntry(error, result, zGetFileName(static_cast<std::int32_t>(pending[handled])))) {
      Complain(Shown(error));
      tally.Count(refused);
      tally.AddLine(error);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(handled + 1));
      everyEntry = false;
      continue;
    }
    // The run stopped. An entry it was in when reading, writing or the
    // progress function failed (or the run was cancelled) has the line of
    // bad data; its true reason is the run's, which its line now shows.
    if (handled > 0 &&
        (result == KELO_READ_ERROR || result == KELO_WRITE_ERROR || result == KELO_CALLBACK_ERROR) &&
        OutcomeOf(tally.lastLine) == Outcome::kBadCrc) {
      tally.Count(Outcome::kBadCrc, -1);
      tally.ReplaceLastLine(error);
      --handled;
    }
    tally.stopped = pending.size() - handled;
    tally.result = result;
    tally.error = error;
    return;
  }
}

// Whether `password` opens the encrypted entries: the smallest of those
// selected is tested with it.
bool PasswordFits(const std::vector<std::size_t>& chosen, const std::string& password) {
  std::int32_t smallest = -1;
  std::uint32_t smallestPacked = 0;
  for (const std::size_t k : chosen) {
    const auto index = static_cast<std::int32_t>(k);
    if (zFileIsEncrypted(index) == 0 || *zGetFileName(index) == '\0') continue;
    const auto packed = static_cast<std::uint32_t>(zGetCompressedFileSize(index));
    if (smallest < 0 || packed < smallestPacked) {
      smallest = index;
      smallestPacked = packed;
    }
  }
  if (smallest < 0) return true;
  zExtractOne(smallest, "", password.c_str(), 0, 1, 1, OnProgress);
  return !EndsWith(zGetLastOperResult(0), kOutcomes[static_cast<int>(Outcome::kPassword)].phrase);
}

// A password as the exports take it: on Windows in the ANSI code page
// where it fits there, else its UTF-8 bytes.
std::string PasswordForExports(const std::string& typed) {
  std::string password;
  return ToExportText(typed, password) ? password : typed;
}

void PrintSummary(std::FILE* out, const Settings& settings, const Tally& tally,
                  std::size_t entries) {
  const char* noun = entries == 1 ? "entry" : "entries";
  const auto ok = static_cast<std::size_t>(tally.Of(Outcome::kOk));
  if (ok == entries) {
    std::fprintf(out, "%s %zu %s, %llu bytes%s\n", settings.testOnly ? "tested" : "extracted",
                 entries, noun, static_cast<unsigned long long>(tally.bytes),
                 settings.testOnly ? ": all Ok" : "");
    return;
  }
  std::fprintf(out, settings.testOnly ? "tested: %zu of %zu %s Ok\n" : "extracted %zu of %zu %s\n",
               ok, entries, noun);
  for (std::size_t k = 1; k < std::size(kOutcomes); ++k) {
    const int count = tally.counts[k];
    if (count <= 0) continue;
    std::fprintf(out, "%d skipped: %s\n", count, count == 1 ? kOutcomes[k].one : kOutcomes[k].several);
  }
  if (tally.stopped > 0) {
    std::fprintf(out, "%zu not %s: %s\n", tally.stopped, settings.testOnly ? "tested" : "extracted",
                 StopReason(tally, settings.dest).c_str());
  }
}

}  // namespace

int RunExtract(const CommandLine& line, bool testOnly) {
  const char* command = testOnly ? "test" : "extract";
  if (line.operands.empty()) return UsageError(command, "no archive named");
  const bool quiet = line.Has('q');
  const bool verbose = line.Has('v');
  Settings settings;
  settings.testOnly = testOnly;
  settings.overwrite = line.Has('o');
  settings.keepPaths = !line.Has('j');
  if (line.Has('d')) {
    if (!ToExportText(line.Last('d'), settings.dest)) {
      Complain(Shown(line.Last('d'), TextFrom::kTool) +
               ": the library extracts to folders named in the ANSI code page, which this one is not");
      return kExitFailure;
    }
    const char last = settings.dest.empty() ? '/' : settings.dest.back();
    if (last != '/' && last != '\\') settings.dest += '/';
  }
  PatternList include, exclude;
  for (std::size_t k = 1; k < line.operands.size(); ++k) include.Add(line.operands[k]);
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);

  std::string archive;
  if (!ArchivePathForExports(line.operands[0], archive)) return kExitFailure;
  InstallCancelHandlers();
  if (zOpenZipFile(archive.c_str()) != KELO_OK) return FailWith(zGetLastErrorAsText());
  // The names are read only when patterns choose among them; the rest is
  // asked of the library entry by entry where it is needed.
  const auto count = static_cast<std::size_t>(std::max<std::int32_t>(zGetTotalFiles(), 0));
  std::vector<std::size_t> chosen;
  if (include.Empty() && exclude.Empty()) {
    chosen.resize(count);
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
  } else {
    chosen = SelectEntries(ReadEntries(), include, exclude);
  }
  const bool unmatched = ReportUnmatched(include);
  if (chosen.empty() && unmatched) {
    zCloseZipFile();
    return kExitSkipped;
  }

  bool anyEncrypted = false;
  std::uint64_t totalBytes = 0;
  for (const std::size_t k : chosen) {
    const auto index = static_cast<std::int32_t>(k);
    anyEncrypted = anyEncrypted || zFileIsEncrypted(index) != 0;
    totalBytes += static_cast<std::uint32_t>(zGetFileSize(index));
  }
  if (line.Has('p')) {
    settings.password = PasswordForExports(line.Last('p'));
  } else if (anyEncrypted && StdinIsTerminal()) {
    // Asked again when it does not open the entries, up to three times.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const std::optional<std::string> typed = AskPassword("Password: ");
      if (CancelRequested()) {
        zCloseZipFile();
        EndCancelled();
      }
      if (!typed) break;
      settings.password = PasswordForExports(*typed);
      if (PasswordFits(chosen, settings.password)) break;
      if (CancelRequested()) {
        zCloseZipFile();
        EndCancelled();
      }
      Complain(attempt < 3 ? "wrong password; try again" : "wrong password");
    }
  }

  Bar().Start(totalBytes, quiet);
  Tally tally;
  tally.keepLines = verbose;
  Run(settings, count, chosen, tally);
  Bar().Clear();
  settings.password.assign(settings.password.size(), '\0');

  if (verbose) {
    for (std::size_t k = 0; k < tally.lines.size(); ++k) {
      std::printf("%s\n", ShownResultLine(tally.lines[k]).c_str());
    }
  }
  const bool allOk = static_cast<std::size_t>(tally.Of(Outcome::kOk)) == chosen.size();
  if (!quiet) {
    PrintSummary(stdout, settings, tally, chosen.size());
  } else if (!allOk) {
    std::fflush(stdout);
    PrintSummary(stderr, settings, tally, chosen.size());
  }
  zCloseZipFile();
  if (CancelRequested()) {
    if (tally.stopped > 0) FailWith(tally.error);
    EndCancelled();
  }
  if (tally.stopped > 0) return FailWith(tally.error);
  return allOk && !unmatched ? kExitOk : kExitSkipped;
}

}  // namespace kelo_tool
