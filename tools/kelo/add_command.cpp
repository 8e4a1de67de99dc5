// kelo add ARCHIVE PATH... [-l LEVEL] [-p PASSWORD | -e] [--encryption KIND] [-u | -f] [-v] [-q]
//          [-x PATTERN]...
//
// The folder walk makes the list of {path to read, stored name}. A new
// archive is written by a writer of the handle interface: each item goes to
// kelo_writer_add_file with its UTF-8 path and name (any name, any length
// on Windows), a file that is gone or unreadable by then is named and
// skipped, and the commit puts the archive in place. An archive that exists
// is updated through the library's addition queue (zOrderFile) and one
// build (zCompressFiles), which keeps everything of the archive it does not
// replace as it was, a program in front of it included. A file that is gone
// or unreadable by the time that build reads it fails the build, which
// leaves the archive as it was: the file is then named and skipped, and the
// build runs again without it.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <unordered_map>

#include "kelo_archive.h"

#include "cancel.h"
#include "commands.h"
#include "archive_view.h"
#include "folder_walk.h"
#include "kelo.h"
#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace kelo_tool {
namespace {

// An item in the form the 27 exports take it: the path (ANSI code page on
// Windows; a folder's ending with a separator) and the stored name with
// '\' separators (a folder's ending with '\'). The addition queue takes
// paths and names in the ANSI code page on Windows, and reads '\' as a
// folder separator on every system: an item with no such form is skipped.
class ExportForm {
 public:
  // False when `item` has no such form; `why` then says why.
  bool Make(const SourceItem& item, const char** why);
  const char* Source() const { return source_; }
  const char* Name() const { return name_.c_str(); }

 private:
  std::string sourceText_, name_;
  const char* source_ = nullptr;
};

bool ExportForm::Make(const SourceItem& item, const char** why) {
#ifdef _WIN32
  if (!Utf8ToAnsi(item.source, sourceText_) || !Utf8ToAnsi(item.stored, name_)) {
    *why = "its name is not in the ANSI code page, in which the library takes names";
    return false;
  }
  if (item.folder && sourceText_.back() != '/' && sourceText_.back() != '\\') sourceText_ += '\\';
  source_ = sourceText_.c_str();
#else
  if (item.source.find('\\') != std::string_view::npos) {
    *why = "its path holds a '\\', which the library reads as a folder separator";
    return false;
  }
  if (item.folder && item.source.back() != '/') {
    sourceText_.assign(item.source);
    sourceText_ += '/';
    source_ = sourceText_.c_str();
  } else {
    source_ = item.source.data();  // zero-terminated: the walk keeps it so
  }
  name_.assign(item.stored);
#endif
  for (char& c : name_) {
    if (c == '/') c = '\\';
  }
  return true;
}

// The positions of the items the exports can take; the others are named
// and skipped.
std::vector<std::size_t> Passable(const std::vector<SourceItem>& items, SkipTally& skips) {
  std::vector<std::size_t> queue;
  queue.reserve(items.size());
  ExportForm form;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const char* why = nullptr;
    if (form.Make(items[k], &why)) {
      queue.push_back(k);
    } else {
      skips.Skip(SkipReason::kNameNotPassable, items[k].source, why);
    }
  }
  return queue;
}

// Whether the exports take every item.
bool AllPassable(const std::vector<SourceItem>& items) {
  ExportForm form;
  for (const SourceItem& item : items) {
    const char* why = nullptr;
    if (!form.Make(item, &why)) return false;
  }
  return true;
}

bool PathExists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
#endif
}

// The source path a failed build names as the file it could not open or
// read ("Can not open file PATH !", followed by " (the system's reason)"
// when there is one); empty when the failure is another.
std::string SourceNamedBy(const std::string& error) {
  static constexpr std::string_view kOpening[] = {"Can not open file ", "Error reading from file "};
  constexpr std::string_view kEnd = " !";
  constexpr std::string_view kReason = " ! (";
  std::string named = error;
  const std::size_t reason = named.rfind(kReason);
  if (reason != std::string::npos && !named.empty() && named.back() == ')') {
    named.resize(reason + kEnd.size());
  }
  for (const std::string_view start : kOpening) {
    if (named.size() > start.size() + kEnd.size() && named.rfind(start, 0) == 0 &&
        named.compare(named.size() - kEnd.size(), kEnd.size(), kEnd) == 0) {
      return named.substr(start.size(), named.size() - start.size() - kEnd.size());
    }
  }
  return {};
}

constexpr std::size_t kSevenZipLongestAesPassword = 99;

// The cipher that --encryption names (KELO_CIPHER_*), 0 for a word that
// names none. AES-256 when it is not given.
std::int32_t CipherNamed(const std::string& word) {
  static constexpr struct {
    const char* word;
    std::int32_t cipher;
  } kCiphers[] = {{"aes256", KELO_CIPHER_AES256},
                  {"aes192", KELO_CIPHER_AES192},
                  {"aes128", KELO_CIPHER_AES128},
                  {"zipcrypto", KELO_CIPHER_TRADITIONAL}};
  for (const auto& known : kCiphers) {
    if (word == known.word) return known.cipher;
  }
  return 0;
}

// The handle interface's encryption kind of a cipher of the exports.
std::int32_t EncryptionOf(std::int32_t cipher) {
  switch (cipher) {
    case KELO_CIPHER_TRADITIONAL: return KELO_ENCRYPTION_ZIPCRYPTO;
    case KELO_CIPHER_AES128: return KELO_ENCRYPTION_AES128;
    case KELO_CIPHER_AES192: return KELO_ENCRYPTION_AES192;
    default: return KELO_ENCRYPTION_AES256;
  }
}

// The password for -e, asked twice; asked again when the two differ.
std::optional<std::string> AskNewPassword() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::optional<std::string> first = AskPassword("Password: ");
    if (!first || CancelRequested()) return std::nullopt;
    if (first->empty()) {
      Complain("an empty password encrypts nothing; try again");
      continue;
    }
    const std::optional<std::string> second = AskPassword("Password again: ");
    if (!second || CancelRequested()) return std::nullopt;
    if (*first == *second) return first;
    Complain("the two passwords differ; try again");
  }
  return std::nullopt;
}


void CancelWriter(void* writer) { kelo_writer_cancel(static_cast<kelo_writer*>(writer)); }

// What the library says of an operation cancelled.
constexpr char kUserBreak[] = "User break!";

// A stored name or path as a result line shows it: Windows separators on
// Windows.
std::string NativeName(std::string_view name) {
  std::string shown(name);
#ifdef _WIN32
  for (char& c : shown) {
    if (c == '/') c = '\\';
  }
#endif
  return shown;
}

// Whether the writer takes every stored name as it is: it stores UTF-8
// names only (on Linux a file name may be other bytes, which the addition
// queue stores as they are), and reads '\' as a separator (on Linux a
// character of a name, which the queue refuses, named).
bool WriterTakesAll(const std::vector<SourceItem>& items) {
  for (const SourceItem& item : items) {
    if (!IsWellFormedUtf8(item.stored)) return false;
#ifndef _WIN32
    if (item.stored.find('\\') != std::string_view::npos) return false;
#endif
  }
  return true;
}

struct AddSettings {
  std::string archivePath;  // as given (UTF-8 on Windows)
  std::int32_t mode = 0;    // as zOrderFile takes it: 0 add or replace, 1 freshen, 2 update
  std::int32_t level = 2;
  int threads = 0;          // -j: 0 is one per core
  std::int32_t cipher = KELO_CIPHER_AES256;  // of the password, KELO_CIPHER_*
  std::string password;     // UTF-8 (Windows) or as typed
  bool quiet = false;
  bool verbose = false;
};

// What AddThroughWriter returns when a writer with workers failed: the run
// is made again on one thread, which finds the file that failed when it is
// added and tells it (and skips it) as a single thread does.
constexpr int kAgainOnOneThread = -1;

// A stored name as names are compared when an archive is updated: '/' for
// '\', and on Windows a to z as A to Z (as the library's update compares).
std::string NameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '\\') c = '/';
#ifdef _WIN32
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
#endif
  }
  return key;
}

// The file's modification time as a DOS date and time (local time, two
// seconds a step), as the library compares it with an entry's; false when
// it cannot be read.
bool SourceDosTime(const SourceItem& item, std::uint32_t& stamp) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(LongPathForm(std::string(item.source)).c_str(), GetFileExInfoStandard, &data)) {
    return false;
  }
  FILETIME local{};
  WORD date = 0, time = 0;
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) ||
      !FileTimeToDosDateTime(&local, &date, &time)) {
    return false;
  }
  stamp = (static_cast<std::uint32_t>(date) << 16) | time;
  return true;
#else
  struct stat info {};
  if (::stat(item.source.data(), &info) != 0) return false;
  struct tm local {};
  if (localtime_r(&info.st_mtime, &local) == nullptr || local.tm_year < 80) return false;
  const auto date = static_cast<std::uint32_t>(((local.tm_year - 80) << 9) |
                                               ((local.tm_mon + 1) << 5) | local.tm_mday);
  const auto time = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                               (local.tm_sec / 2));
  stamp = (date << 16) | time;
  return true;
#endif
}

// What an update through a writer does with the archive that exists: which
// items go in, which of its entries are copied as they are.
struct UpdatePlan {
  std::vector<std::size_t> items;   // positions in the walk's items, to add
  std::vector<bool> replaced;       // per entry: an added item takes its place
  int refused = 0;                  // items the mode leaves out
};

// The choice the library's addition queue makes for each item: a folder
// already there is not added again; freshen (1) adds only files newer than
// the first entry of their name, update (2) those and new names; every
// entry of a name added is replaced.
UpdatePlan PlanUpdate(const std::vector<SourceItem>& items, const std::vector<EntryView>& entries,
                      std::int32_t mode) {
  UpdatePlan plan;
  plan.replaced.assign(entries.size(), false);
  std::unordered_map<std::string, std::vector<std::size_t>> byName;
  for (std::size_t k = 0; k < entries.size(); ++k) byName[NameKey(entries[k].name)].push_back(k);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const SourceItem& item = items[k];
    const auto found = byName.find(NameKey(item.stored));
    const std::vector<std::size_t>* same = found == byName.end() ? nullptr : &found->second;
    if (same != nullptr && item.folder) {
      ++plan.refused;
      continue;
    }
    if (mode != 0) {
      bool newer = false;
      if (same != nullptr) {
        const EntryView& first = entries[same->front()];
        const std::uint32_t inArchive =
            (static_cast<std::uint32_t>(first.dosDate) << 16) | first.dosTime;
        std::uint32_t onDisk = 0;
        newer = !SourceDosTime(item, onDisk) || onDisk > inArchive;
      }
      if ((mode == 1 && !newer) || (same != nullptr && !newer)) {
        ++plan.refused;
        continue;
      }
    }
    if (same != nullptr) {
      for (const std::size_t e : *same) plan.replaced[e] = true;
    }
    plan.items.push_back(k);
  }
  return plan;
}

// The archive written through a writer of the handle interface: the items
// the walk found (for an archive that exists, those the mode chooses, first,
// then copies of its entries that they do not replace, and its comment);
// the exit status.
int AddThroughWriter(const AddSettings& settings, FolderWalk& walk, SkipTally& skips,
                     ArchiveHandle* existing) {
  const std::vector<SourceItem>& items = walk.Items();
  std::vector<EntryView> entries;
  UpdatePlan plan;
  if (existing != nullptr) {
    if (!existing->ReadEntries(entries)) return kExitFailure;
    plan = PlanUpdate(items, entries, settings.mode);
  } else {
    plan.items.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) plan.items[k] = k;
  }
  if (plan.items.empty()) {
    // Nothing the mode chooses: the archive stays as it was.
    if (!settings.quiet) {
      std::printf("added: 0 files, 0 bytes, %d not added; %zu entries in %s\n", plan.refused,
                  entries.size(), Shown(settings.archivePath, TextFrom::kTool).c_str());
      skips.PrintSummary(stdout);
    } else if (skips.Total() > 0) {
      skips.PrintSummary(stderr);
    }
    return skips.Total() > 0 ? kExitSkipped : kExitOk;
  }
  kelo_writer* writer = nullptr;
  if (kelo_writer_open(settings.archivePath.c_str(), &writer) != KELO_OK) {
    return FailWith(LibraryText(kelo_last_detail()));
  }
  // No progress function: the writer would call it at the end of every
  // entry, and a call of the host costs more than a small file. The bar is
  // drawn between files; a cancelling signal reaches the writer through
  // kelo_writer_cancel, from a thread of the tool.
  kelo_writer_options writerOptions;
  kelo_writer_options_init(&writerOptions);
  writerOptions.threads = settings.threads;
  if (kelo_writer_set_options(writer, &writerOptions) != KELO_OK) {
    const std::string why(LibraryText(kelo_writer_detail(writer)));
    kelo_writer_discard(writer);
    return FailWith(why);
  }
  std::optional<CancelWatch> watch(std::in_place, CancelWriter, writer);
  std::string password = PasswordForLibrary(settings.password);
  kelo_add_options options;
  kelo_add_options_init(&options);
  options.level = settings.level;
  if (!password.empty()) {
    options.encryption = EncryptionOf(settings.cipher);
    options.password = password.c_str();
  }
  std::uint64_t sizes = 0;
  for (const std::size_t k : plan.items) sizes += items[k].size;
  Bar().Start(sizes, settings.quiet);

  std::vector<std::size_t> added;
  added.reserve(plan.items.size());
  std::uint64_t walked = 0;  // the walk's sizes of the files added, for the bar
  std::string failure;
  for (std::size_t at = 0; at < plan.items.size() && failure.empty(); ++at) {
    const std::size_t k = plan.items[at];
    const SourceItem& item = items[k];
    if (CancelRequested()) break;
    const kelo_status status =
        kelo_writer_add_file(writer, item.source.data(), item.stored.data(), &options);
    if (status == KELO_OK) {
      added.push_back(k);
      walked += item.size;
      if (Bar().Enabled()) OnHandleProgress(nullptr, added.size(), walked, sizes);
      continue;
    }
    if (status == KELO_ERROR_CANCELLED || CancelRequested()) {
      failure = LibraryText(kelo_writer_detail(writer));
      break;
    }
    if (settings.threads != 1) {
      // With workers a failure may be found at another file's turn.
      Bar().Clear();
      watch.reset();
      kelo_writer_discard(writer);
      password.assign(password.size(), '\0');
      return kAgainOnOneThread;
    }
    const std::string why(LibraryText(kelo_writer_detail(writer)));
    switch (status) {
      case KELO_ERROR_OPEN:
      case KELO_ERROR_READ:
        // Gone or unreadable since the walk: told as the walk tells it, or
        // as the library found it when the file reads again.
        if (walk.CheckReadable(item)) {
          skips.Skip(SkipReason::kVanished, item.source,
                     "gone or unreadable when it was to be added (" + Shown(why) + ")");
        }
        break;
      case KELO_ERROR_NAME:
        skips.Skip(SkipReason::kNameNotPassable, item.source, Shown(why));
        break;
      default:
        failure = why.empty() ? std::string(kelo_status_text(status)) : why;
        break;
    }
  }
  password.assign(password.size(), '\0');
  std::size_t copied = 0;
  if (existing != nullptr && failure.empty()) {
    for (std::size_t e = 0; e < entries.size() && failure.empty() && !CancelRequested(); ++e) {
      if (plan.replaced[e]) continue;
      if (kelo_writer_copy_entry(writer, existing->Get(), entries[e].index) != KELO_OK) {
        failure = Shown(entries[e].name) + ": " +
                  std::string(LibraryText(kelo_writer_detail(writer)));
      }
      ++copied;
    }
    const char* comment = nullptr;
    std::uint32_t commentSize = 0;
    if (failure.empty() &&
        kelo_archive_comment(existing->Get(), &comment, &commentSize) == KELO_OK &&
        commentSize > 0 && kelo_writer_set_comment(writer, comment, commentSize) != KELO_OK) {
      failure = LibraryText(kelo_writer_detail(writer));
    }
  }
  if (CancelRequested()) {
    Bar().Clear();
    watch.reset();
    kelo_writer_discard(writer);
    // Said as the library says it, also when the signal came between calls.
    FailWith(failure.empty() ? std::string(kUserBreak) : failure);
    EndCancelled();
  }
  if (failure.empty() && added.empty() && existing == nullptr) {
    Bar().Clear();
    watch.reset();
    kelo_writer_discard(writer);
    Complain("nothing left to add to " + Shown(settings.archivePath, TextFrom::kTool));
    return kExitFailure;
  }
  if (failure.empty() && kelo_writer_commit(writer, nullptr, nullptr) != KELO_OK) {
    failure = LibraryText(kelo_writer_detail(writer));
    if (settings.threads != 1 && !CancelRequested()) {
      Bar().Clear();
      watch.reset();
      kelo_writer_discard(writer);
      return kAgainOnOneThread;
    }
  }
  Bar().Clear();
  watch.reset();
  kelo_writer_discard(writer);
  if (CancelRequested()) {
    FailWith(failure.empty() ? std::string(kUserBreak) : failure);
    EndCancelled();
  }
  if (!failure.empty()) return FailWith(failure);

  // The bytes added, for the summary: the sizes the walk found, or (when it
  // was not asked for them) as the archive holds them, whose first entries
  // are the ones added. Not read when no summary is shown.
  std::uint64_t bytes = walked;
  if (!walk.HasSizes() && !settings.quiet) {
    bytes = 0;
    ArchiveHandle written;
    if (written.Open(settings.archivePath)) {
      const std::uint64_t count = std::min<std::uint64_t>(added.size(),
                                                          kelo_entry_count(written.Get()));
      for (std::uint64_t e = 0; e < count; ++e) {
        kelo_entry_info_t info{};
        if (kelo_entry_info(written.Get(), e, &info) == KELO_OK) bytes += info.uncompressed_size;
      }
    }
  }

  if (settings.verbose) {
    for (const std::size_t k : added) {
      std::printf("%s Ok.\n", Shown(NativeName(items[k].stored), TextFrom::kTool).c_str());
    }
  }
  if (!settings.quiet) {
    std::printf("added: %zu files, %llu bytes, %d not added; %zu entries in %s\n", added.size(),
                static_cast<unsigned long long>(bytes), plan.refused,
                added.size() + copied, Shown(settings.archivePath, TextFrom::kTool).c_str());
    skips.PrintSummary(stdout);
  } else if (skips.Total() > 0) {
    std::fflush(stdout);
    skips.PrintSummary(stderr);
  }
  return skips.Total() > 0 ? kExitSkipped : kExitOk;
}

}  // namespace

int RunAdd(const CommandLine& line) {
  if (line.operands.empty()) return UsageError("add", "no archive named");
  if (line.operands.size() < 2) return UsageError("add", "no file or folder to add");
  std::int32_t level = 2;
  if (line.Has('l')) {
    const std::string given = line.Last('l');
    if (given.size() != 1 || given[0] < '0' || given[0] > '3') {
      return UsageError("add", "-l takes a level from 0 to 3, not '" +
                                   Shown(given, TextFrom::kTool) + "'");
    }
    level = given[0] - '0';
  }
  int threads = 0;
  if (std::string problem; !ThreadsOption(line, threads, problem)) return UsageError("add", problem);
  if (line.Has('p') && line.Has('e')) return UsageError("add", "-p and -e cannot go together");
  std::int32_t cipher = KELO_CIPHER_AES256;
  if (line.Has("encryption")) {
    const std::string given = line.Last("encryption");
    cipher = CipherNamed(given);
    if (cipher == 0) {
      return UsageError("add", "--encryption takes aes256, aes192, aes128 or zipcrypto, not '" +
                                   Shown(given, TextFrom::kTool) + "'");
    }
    if (!line.Has('p') && !line.Has('e')) {
      return UsageError("add", "--encryption chooses the cipher of -p or -e, and neither is given");
    }
  }
  if (line.Has('u') && line.Has('f')) return UsageError("add", "-u and -f cannot go together");
  // Modes of zOrderFile: 0 add or replace, 1 freshen, 2 update.
  const std::int32_t mode = line.Has('f') ? 1 : line.Has('u') ? 2 : 0;
  const bool quiet = line.Has('q');
  const std::string& archivePath = line.operands[0];
  if (line.Has('e') && !StdinIsTerminal()) {
    return FailWith("-e asks for the password on a terminal");
  }
  InstallCancelHandlers();

  PatternList exclude;
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);
  SkipTally skips;
  // Sizes are read in the walk for the progress bar only: the summary's
  // bytes are the library's count, or (a writer counts nothing for the
  // tool) read back from the archive written, which costs less than a stat
  // of every file.
  const bool existedBefore = PathExists(archivePath);
  FolderWalk walk(exclude, archivePath, skips, ProgressBar::WouldShow(quiet));
  for (std::size_t k = 1; k < line.operands.size() && !walk.Cancelled(); ++k) {
    walk.AddPath(line.operands[k]);
  }
  if (walk.Cancelled() || CancelRequested()) EndCancelled();
  const std::vector<SourceItem>& items = walk.Items();
  // A new archive goes through a writer, unless a name is one only the
  // addition queue stores; an archive that exists is updated by the queue.
  // An archive that exists is updated by the queue, which keeps everything
  // of it, a program in front included; through a writer (copies of the
  // entries it keeps) only when the queue cannot take a name or the
  // archive's path and there is no program in front to lose.
  const bool exists = existedBefore;
  bool throughWriter = !exists && WriterTakesAll(items);
  ArchiveHandle existing;
  std::string archive;
  std::vector<std::size_t> queue;
  if (exists && WriterTakesAll(items) &&
      (!ToExportText(archivePath, archive) || !AllPassable(items))) {
    if (!existing.Open(archivePath)) return kExitFailure;
    std::vector<EntryView> entries;
    if (!existing.ReadEntries(entries)) return kExitFailure;
    bool startsWithEntry = false;
    for (const EntryView& entry : entries) {
      startsWithEntry = startsWithEntry || entry.localHeaderOffset == 0;
    }
    throughWriter = entries.empty() || startsWithEntry;
    if (!throughWriter) existing.Close();
  }
  if (!throughWriter) {
    if (!ToExportText(archivePath, archive)) {
      Complain(Shown(archivePath, TextFrom::kTool) +
               ": the library updates archives by names of the ANSI code page, which this one is not");
      return kExitFailure;
    }
    queue = Passable(items, skips);
  }
  if (throughWriter ? items.empty() : queue.empty()) {
    Complain("nothing to add to " + Shown(archivePath, TextFrom::kTool));
    return kExitFailure;
  }

  std::string password;
  if (line.Has('p')) {
    password = line.Last('p');
  } else if (line.Has('e')) {
    const std::optional<std::string> typed = AskNewPassword();
    if (CancelRequested()) EndCancelled();
    if (!typed) return FailWith("no password given");
    password = *typed;
  }
  // The password counts whole, but 7-Zip takes AES passwords of at most 99
  // bytes: said before anything is written, and the archive is made all
  // the same (bsdtar and the library read it).
  if (cipher != KELO_CIPHER_TRADITIONAL &&
      PasswordForLibrary(password).size() > kSevenZipLongestAesPassword) {
    Complain("the password is longer than 99 bytes: 7-Zip does not open AES entries with it");
  }
  if (throughWriter) {
    AddSettings settings;
    settings.archivePath = archivePath;
    settings.mode = mode;
    settings.level = level;
    settings.threads = threads;
    settings.cipher = cipher;
    settings.password = std::move(password);
    settings.quiet = quiet;
    settings.verbose = line.Has('v');
    ArchiveHandle* const update = existing.Get() != nullptr ? &existing : nullptr;
    int status = AddThroughWriter(settings, walk, skips, update);
    if (status == kAgainOnOneThread) {
      settings.threads = 1;
      status = AddThroughWriter(settings, walk, skips, update);
    }
    settings.password.assign(settings.password.size(), '\0');
    return status;
  }
  std::string exportPassword = PasswordForLibrary(password);
  password.assign(password.size(), '\0');
  // The library's builds keep the traditional cipher unless told otherwise.
  if (!exportPassword.empty() && zSetEncryption(cipher) != KELO_OK) {
    return FailWith(zGetLastErrorAsText());
  }

  std::int32_t before = 0, queued = 0, refused = 0;
  std::uint64_t bytes = 0;
  bool allChecked = false;  // every file's reading checked after a build failed on one
  ExportForm form;
  for (;;) {
    const std::int32_t opened =
        PathExists(archivePath) ? zOpenZipFile(archive.c_str()) : zCreateNewZip(archive.c_str());
    if (opened != KELO_OK) return FailWith(zGetLastErrorAsText());
    before = zGetTotalFiles();
    queued = refused = 0;
    std::uint64_t sizes = 0;
    const char* why = nullptr;
    for (const std::size_t k : queue) {
      form.Make(items[k], &why);
      if (zOrderFile(form.Source(), form.Name(), mode) == 0) {
        ++queued;
        sizes += items[k].size;
      } else {
        ++refused;
      }
    }
    if (queued == 0) break;
    Bar().Start(sizes, quiet);
    RunBytes().Reset();
    const std::int32_t result = zCompressFiles(exportPassword.c_str(), level, 0, OnProgress);
    Bar().Clear();
    std::int32_t files = 0, bytes32 = 0;
    zGetRunTimeInfo(&files, &bytes32);
    bytes = RunBytes().Observe(bytes32);
    if (result == KELO_OK) break;
    const std::string error = zGetLastErrorAsText();
    zCloseZipFile();
    if (CancelRequested()) {
      FailWith(error);
      EndCancelled();
    }
    // A file gone or unreadable since the walk: named and skipped, the
    // build runs again without it (the archive is still as it was). The
    // walk did not open the files: once one fails, every file that the
    // walk did not check is checked now, so that the next build meets none.
    const std::string named = SourceNamedBy(error);
    std::size_t at = queue.size();
    for (std::size_t k = 0; k < queue.size() && !named.empty(); ++k) {
      form.Make(items[queue[k]], &why);
      if (named == form.Source()) {
        at = k;
        break;
      }
    }
    if (at == queue.size()) return FailWith(error);
    // Told as the walk tells it (cannot be read, gone), or as the library
    // found it when the file reads again.
    if (walk.CheckReadable(items[queue[at]])) {
      skips.Skip(SkipReason::kVanished, items[queue[at]].source,
                 "gone or unreadable when it was to be added (" + Shown(error) + ")");
    }
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    if (!allChecked) {
      allChecked = true;
      std::vector<std::size_t> readable;
      readable.reserve(queue.size());
      for (const std::size_t k : queue) {
        if (items[k].folder || items[k].readChecked || walk.CheckReadable(items[k])) {
          readable.push_back(k);
        }
      }
      queue.swap(readable);
    }
    if (queue.empty()) {
      Complain("nothing left to add to " + Shown(archivePath, TextFrom::kTool));
      return kExitFailure;
    }
  }
  exportPassword.assign(exportPassword.size(), '\0');

  if (line.Has('v')) {
    for (std::int32_t i = 0; *zGetLastOperResult(i) != '\0'; ++i) {
      std::printf("%s\n", ShownResultLine(zGetLastOperResult(i)).c_str());
    }
  }
  std::int32_t files = 0, bytes32 = 0;
  zGetRunTimeInfo(&files, &bytes32);
  if (queued == 0) files = 0;
  if (queued == 0) bytes = 0;
  const std::int32_t total = queued == 0 ? before : zGetTotalFiles();
  zCloseZipFile();
  if (!quiet) {
    std::printf("added: %d files, %llu bytes, %d not added; %d entries in %s\n", files,
                static_cast<unsigned long long>(bytes), refused, total,
                Shown(archivePath, TextFrom::kTool).c_str());
    skips.PrintSummary(stdout);
  } else if (skips.Total() > 0) {
    std::fflush(stdout);
    skips.PrintSummary(stderr);
  }
  return skips.Total() > 0 ? kExitSkipped : kExitOk;
}

}  // namespace kelo_tool
