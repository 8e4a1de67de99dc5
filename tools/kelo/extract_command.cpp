// kelo extract ARCHIVE [NAME...] [-d DIR] [-o] [-J] [-j N] [-p PASSWORD] [-v] [-q] [-x PATTERN]...
// kelo test ARCHIVE [NAME...] [-j N] [-p PASSWORD] [-v] [-q] [-x PATTERN]...
//
// The entries go through kelo_extract on an archive handle, which goes on
// past an entry it cannot decode and hands each entry's outcome (a status
// and the path written) to the tool as it is known; the tool makes its
// result line and counts it for the summary. A file that cannot be created
// ends the library's run: the tool names it and runs again from the entry
// after it. The status of a run that stopped (reading, writing, cancelled)
// and its detail text give the true reason of the stop.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>

#include "archive_view.h"
#include "cancel.h"
#include "commands.h"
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
  kUnsupported,
  kEncryptionUnsupported,
  kCannotCreate,
  kOther,
  kCount
};

struct OutcomeText {
  const char* phrase;   // the phrase that ends the entry's result line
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
    {" skipped. Compression method or encryption not supported!",
     "its compression method is not supported", "their compression method is not supported"},
    {" skipped. Compression method or encryption not supported!",
     "its encryption is not supported", "their encryption is not supported"},
    {" skipped. Can not create file!", "its file cannot be created",
     "their files cannot be created"},
    {" skipped.", "for another reason; -v shows its result line",
     "for other reasons; -v shows their result lines"},
};
static_assert(std::size(kOutcomes) == static_cast<std::size_t>(Outcome::kCount));

// The few facts of an entry that its outcome depends on besides its
// status: no name, no text.
struct EntryFacts {
  std::uint64_t size = 0;
  std::uint16_t method = 0;
  std::int16_t encryption = KELO_ENCRYPTION_NONE;
  bool encrypted = false;
  bool folder = false;
  bool supported = true;
};

EntryFacts FactsOf(const kelo_entry_info_t& info) {
  EntryFacts facts;
  facts.size = info.uncompressed_size;
  facts.method = info.method;
  facts.encryption = static_cast<std::int16_t>(info.encryption);
  facts.encrypted = IsEncrypted(info);
  facts.folder = info.is_folder != 0;
  facts.supported = info.supported != 0;
  return facts;
}

// Whether the outcome of the entry may need its facts: a folder with data
// is damaged in its own way, and an encrypted one may be unsupported for
// its cipher. The outcome of any other entry follows from its status.
bool OutcomeNeedsFacts(const EntryFacts& entry) {
  return entry.encrypted || (entry.folder && entry.size != 0);
}

// The facts of the entries whose outcome needs them, by index (ascending).
class SpecialEntries {
 public:
  void Add(std::uint64_t index, const EntryFacts& facts) { entries_.push_back({index, facts}); }
  // The facts of entry `index`; those of a plain file for any other.
  const EntryFacts& Of(std::uint64_t index) const {
    static const EntryFacts kPlain;
    const auto at = std::lower_bound(
        entries_.begin(), entries_.end(), index,
        [](const std::pair<std::uint64_t, EntryFacts>& a, std::uint64_t i) { return a.first < i; });
    return at != entries_.end() && at->first == index ? at->second : kPlain;
  }

 private:
  std::vector<std::pair<std::uint64_t, EntryFacts>> entries_;
};

// Whether what the library cannot decode in the entry is its encryption:
// a cipher it does not know over a method it does.
bool EncryptionUnsupported(const EntryFacts& entry) {
  return entry.encrypted && (entry.method == 0 || entry.method == 8) &&
         entry.encryption != KELO_ENCRYPTION_ZIPCRYPTO;
}

Outcome OutcomeOf(kelo_status status, const EntryFacts& entry) {
  switch (status) {
    case KELO_OK: return Outcome::kOk;
    case KELO_ERROR_EXISTS: return Outcome::kExists;
    case KELO_ERROR_PASSWORD: return Outcome::kPassword;
    case KELO_ERROR_DAMAGED:
      return entry.folder && entry.size != 0 ? Outcome::kFolderWithData : Outcome::kBadCrc;
    case KELO_ERROR_NAME: return Outcome::kNameRefused;
    case KELO_ERROR_UNSUPPORTED:
      return EncryptionUnsupported(entry) ? Outcome::kEncryptionUnsupported
                                          : Outcome::kUnsupported;
    case KELO_ERROR_CREATE: return Outcome::kCannotCreate;
    default: return Outcome::kOther;
  }
}

struct Settings {
  std::string dest;  // UTF-8; "." when none was given
  std::string password;
  bool overwrite = false;
  bool junkPaths = false;
  bool testOnly = false;
  int threads = 0;  // -j: 0 is one per core
  bool quiet = false;
  bool verbose = false;  // the result lines are kept, to be shown
};

// What the runs did, entry by entry.
struct Tally {
  int counts[static_cast<int>(Outcome::kCount)] = {};
  std::string lines;               // with -v, the result lines, each ended by a NUL
  std::size_t lastLine = 0;        // where the last of them starts
  std::uint64_t bytes = 0;         // of the entries handled
  std::size_t stopped = 0;         // entries not done when a run failed
  kelo_status result = KELO_OK;    // of the run that failed
  std::string error;               // its detail text

  void Count(Outcome outcome, int by = 1) { counts[static_cast<int>(outcome)] += by; }
  int Of(Outcome outcome) const { return counts[static_cast<int>(outcome)]; }
  void AddLine(std::string_view text, std::string_view phrase = {}) {
    lastLine = lines.size();
    lines.append(text).append(phrase).push_back('\0');
  }
  void ReplaceLastLine(std::string_view text) {
    lines.resize(lastLine);
    AddLine(text);
  }
};

// A path of the handle interface ('/' separators) as the system names it.
std::string NativeSeparators(std::string_view given) {
  std::string path(given);
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// The entries of one run of kelo_extract, reported one by one.
struct RunReport {
  const SpecialEntries* special;
  Tally* tally;
  bool verbose = false;
  std::size_t handled = 0;
  Outcome last = Outcome::kOk;
};

std::int32_t KELO_API OnEntry(void* user, std::uint64_t index, kelo_status status,
                              const char* path) {
  auto* report = static_cast<RunReport*>(user);
  const Outcome outcome =
      status == KELO_OK ? Outcome::kOk : OutcomeOf(status, report->special->Of(index));
  Tally& tally = *report->tally;
  tally.Count(outcome);
  if (report->verbose) {
#ifdef _WIN32
    tally.AddLine(NativeSeparators(path), kOutcomes[static_cast<int>(outcome)].phrase);
#else
    tally.AddLine(path, kOutcomes[static_cast<int>(outcome)].phrase);
#endif
  }
  if (outcome == Outcome::kUnsupported || outcome == Outcome::kEncryptionUnsupported) {
    // Told at once, as unzip tells it, the others going on.
    std::string told = Shown(NativeSeparators(path), TextFrom::kTool);
    told.append(outcome == Outcome::kEncryptionUnsupported
                    ? " is encrypted with a cipher that is not supported!"
                    : " is compressed with not supported old method!");
    Complain(told);
  }
  report->last = outcome;
  ++report->handled;
  return CancelRequested() ? 1 : 0;
}

// Whether the destination's file system is (nearly) full.
bool NoSpaceLeft(const std::string& dest) {
  constexpr std::uint64_t kNearlyFull = 1 << 20;
#ifdef _WIN32
  ULARGE_INTEGER available{};
  const std::wstring folder = Utf8ToWide(dest);
  return GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr) &&
         available.QuadPart < kNearlyFull;
#else
  struct statvfs space {};
  if (::statvfs(dest.c_str(), &space) != 0) return false;
  const std::uint64_t blocks = ::geteuid() == 0 ? space.f_bfree : space.f_bavail;
  return blocks * space.f_frsize < kNearlyFull;
#endif
}

// Why the run stopped, in the summary's words.
std::string StopReason(const Tally& tally, const std::string& dest) {
  if (CancelRequested() || tally.result == KELO_ERROR_CANCELLED) return "cancelled";
  switch (tally.result) {
    case KELO_ERROR_READ:
      return "reading the archive failed";
    case KELO_ERROR_WRITE:
      return NoSpaceLeft(dest) ? "no space left on the device" : "writing a file failed";
    case KELO_ERROR_CREATE:
      return "a file cannot be created";
    case KELO_ERROR_NOT_ZIP:
    case KELO_ERROR_DAMAGED:
      return "the archive is damaged";
    case KELO_ERROR_UNSUPPORTED:
      return "the compression method is not supported";
    case KELO_ERROR_NO_MEMORY:
      return "out of memory";
    default:
      return Shown(tally.error);
  }
}

// The chosen entries of a run and what they add up to.
struct Chosen {
  std::uint64_t entryCount = 0;       // of the archive
  std::vector<std::uint64_t> indexes;  // empty when every entry is chosen, in order
  std::size_t count = 0;
  std::uint64_t bytes = 0;  // their sizes summed
  const SpecialEntries* special = nullptr;
};

// The sizes of the chosen entries [first, first + count) summed, asked of
// the handle (a run that stopped part of the way through only).
std::uint64_t SizesOf(kelo_archive* archive, const Chosen& chosen, std::size_t first,
                      std::size_t count) {
  std::uint64_t sum = 0;
  for (std::size_t k = first; k < first + count; ++k) {
    kelo_entry_info_t info{};
    const std::uint64_t index = chosen.indexes.empty() ? k : chosen.indexes[k];
    if (kelo_entry_info(archive, index, &info) == KELO_OK) sum += info.uncompressed_size;
  }
  return sum;
}

// Runs the extraction (or test) of the chosen entries.
void Run(kelo_archive* archive, const Settings& settings, Chosen& chosenEntries, Tally& tally) {
  std::vector<std::uint64_t>& chosen = chosenEntries.indexes;
  const std::size_t chosenCount = chosenEntries.count;
  std::size_t from = 0;  // the chosen entries before it are done
  while (from < chosenCount) {
    if (from > 0 && chosen.empty()) {
      // A run again from an entry in the middle names those it takes.
      chosen.resize(chosenCount);
      std::iota(chosen.begin(), chosen.end(), std::uint64_t{0});
    }
    const std::size_t pendingCount = chosenCount - from;
    RunReport report{chosenEntries.special, &tally, settings.verbose};
    kelo_extract_options options;
    kelo_extract_options_init(&options);
    options.password = settings.password.c_str();
    options.overwrite = settings.overwrite ? 1 : 0;
    options.junk_paths = settings.junkPaths ? 1 : 0;
    options.test_only = settings.testOnly ? 1 : 0;
    options.threads = settings.threads;
    if (pendingCount != chosenEntries.entryCount) {
      options.indexes = chosen.data() + from;
      options.index_count = pendingCount;
    }
    options.progress = OnHandleProgress;
    options.on_entry = OnEntry;
    options.on_entry_user = &report;
    Bar().SetBase(tally.bytes);
    const kelo_status result =
        kelo_extract(archive, settings.testOnly ? nullptr : settings.dest.c_str(), &options);
    if (result == KELO_OK || result == KELO_ERROR_SKIPPED) {
      // Every chosen entry counted, in this run or one before.
      tally.bytes = report.handled == pendingCount
                        ? chosenEntries.bytes
                        : tally.bytes + SizesOf(archive, chosenEntries, from, report.handled);
      return;
    }

    const std::string error(LibraryText(kelo_archive_detail(archive)));
    if (result == KELO_ERROR_CREATE && !CancelRequested() && report.handled < pendingCount) {
      // The file of the entry after the last one reported cannot be
      // created: it is named and skipped, the others go on.
      Complain(Shown(error, TextFrom::kTool));
      tally.Count(Outcome::kCannotCreate);
      tally.bytes += SizesOf(archive, chosenEntries, from, report.handled + 1);
      if (settings.verbose) tally.AddLine(error);
      from += report.handled + 1;
      continue;
    }
    // The run stopped. An entry it was in when reading, writing or the
    // progress function failed (or the run was cancelled) was reported as
    // damaged; its true reason is the run's, which its line now shows.
    std::size_t handled = report.handled;
    if (handled > 0 &&
        (result == KELO_ERROR_READ || result == KELO_ERROR_WRITE ||
         result == KELO_ERROR_CALLBACK || result == KELO_ERROR_CANCELLED) &&
        report.last == Outcome::kBadCrc) {
      tally.Count(Outcome::kBadCrc, -1);
      if (settings.verbose) tally.ReplaceLastLine(error);
      --handled;
    }
    tally.bytes += SizesOf(archive, chosenEntries, from, handled);
    tally.stopped = pendingCount - handled;
    tally.result = result;
    tally.error = error;
    return;
  }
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
  Settings settings;
  settings.testOnly = testOnly;
  settings.quiet = line.Has('q');
  settings.verbose = line.Has('v');
  settings.overwrite = line.Has('o');
  settings.junkPaths = line.Has('J');
  std::string problem;
  if (!ThreadsOption(line, settings.threads, problem)) return UsageError(command, problem);
  if (line.Has('d')) settings.dest = line.Last('d');
  if (settings.dest.empty()) settings.dest.push_back('.');
  PatternList include, exclude;
  for (std::size_t k = 1; k < line.operands.size(); ++k) include.Add(line.operands[k]);
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);

  InstallCancelHandlers();
  ArchiveHandle archive;
  if (!archive.Open(line.operands[0])) return kExitFailure;
  // One pass over the entries: their facts, the selection, the totals and
  // the entry a password is tried on.
  // Kept of each entry: nothing, unless its outcome needs its facts.
  const std::uint64_t count = kelo_entry_count(archive.Get());
  SpecialEntries special;
  Chosen chosen;
  chosen.entryCount = count;
  chosen.special = &special;
  EntrySelector selector(include, exclude);
  bool anyEncrypted = false;
  std::optional<std::uint64_t> trial;
  std::uint64_t trialPacked = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    kelo_entry_info_t info;
    if (!ReadEntryInfo(archive.Get(), i, info)) return kExitFailure;
    const EntryFacts entry = FactsOf(info);
    if (OutcomeNeedsFacts(entry)) special.Add(i, entry);
    if (!selector.Selects(info)) continue;
    if (!selector.All()) chosen.indexes.push_back(i);
    anyEncrypted = anyEncrypted || entry.encrypted;
    chosen.bytes += entry.size;
    if (entry.encrypted && !entry.folder && entry.supported &&
        (!trial || info.compressed_size < trialPacked)) {
      trial = i;
      trialPacked = info.compressed_size;
    }
  }
  chosen.count = selector.All() ? static_cast<std::size_t>(count) : chosen.indexes.size();
  const std::size_t chosenCount = chosen.count;
  const bool unmatched = ReportUnmatched(include);
  if (chosenCount == 0 && unmatched) return kExitSkipped;

  if (line.Has('p')) {
    settings.password = PasswordForLibrary(line.Last('p'));
  } else if (anyEncrypted) {
    settings.password = AskArchivePassword(archive, trial);
  }

  Bar().Start(chosen.bytes, settings.quiet);
  Tally tally;
  Run(archive.Get(), settings, chosen, tally);
  Bar().Clear();
  settings.password.assign(settings.password.size(), '\0');

  if (settings.verbose) {
    std::string_view lines = tally.lines;
    while (!lines.empty()) {
      const std::size_t end = lines.find('\0');
      std::printf("%s\n", Shown(lines.substr(0, end), TextFrom::kTool).c_str());
      lines.remove_prefix(end + 1);
    }
  }
  const bool allOk = static_cast<std::size_t>(tally.Of(Outcome::kOk)) == chosenCount;
  if (!settings.quiet) {
    PrintSummary(stdout, settings, tally, chosenCount);
  } else if (!allOk) {
    std::fflush(stdout);
    PrintSummary(stderr, settings, tally, chosenCount);
  }
  archive.Close();
  if (CancelRequested()) {
    if (tally.stopped > 0) FailWith(tally.error);
    EndCancelled();
  }
  if (tally.stopped > 0) return FailWith(tally.error);
  return allOk && !unmatched ? kExitOk : kExitSkipped;
}

}  // namespace kelo_tool
