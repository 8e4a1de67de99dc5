// kelo add ARCHIVE PATH... [-l LEVEL] [-p PASSWORD | -e] [--encryption KIND] [-u | -f] [-v] [-q]
//          [-x PATTERN]...
//
// The folder walk makes the list of {path to read, stored name}; the list
// goes to the library's addition queue (zOrderFile) and one build
// (zCompressFiles) writes the archive. A file that is gone or unreadable by
// the time the build reads it fails that build, which leaves the archive as
// it was: the file is then named and skipped, and the build runs again
// without it.
#include <cstdio>
#include <optional>

#include "cancel.h"
#include "commands.h"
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
  std::string archive;
  if (!ToExportText(archivePath, archive)) {
    Complain(Shown(archivePath, TextFrom::kTool) +
             ": the library opens archives by names of the ANSI code page, which this one is not");
    return kExitFailure;
  }
  if (line.Has('e') && !StdinIsTerminal()) {
    return FailWith("-e asks for the password on a terminal");
  }
  InstallCancelHandlers();

  PatternList exclude;
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);
  SkipTally skips;
  // Sizes are read in the walk for the progress bar only; the summary's
  // bytes are the library's count.
  FolderWalk walk(exclude, archivePath, skips, ProgressBar::WouldShow(quiet));
  for (std::size_t k = 1; k < line.operands.size() && !walk.Cancelled(); ++k) {
    walk.AddPath(line.operands[k]);
  }
  if (walk.Cancelled() || CancelRequested()) EndCancelled();
  const std::vector<SourceItem>& items = walk.Items();
  std::vector<std::size_t> queue = Passable(items, skips);
  if (queue.empty()) {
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
  std::string exportPassword;
  if (!ToExportText(password, exportPassword)) exportPassword = password;
  password.assign(password.size(), '\0');
  // The library's builds keep the traditional cipher unless told otherwise.
  if (!exportPassword.empty() && zSetEncryption(cipher) != KELO_OK) {
    return FailWith(zGetLastErrorAsText());
  }
  // The password counts whole, but 7-Zip takes AES passwords of at most 99
  // bytes: said before anything is written, and the archive is made all
  // the same (bsdtar and the library read it).
  if (cipher != KELO_CIPHER_TRADITIONAL && exportPassword.size() > kSevenZipLongestAesPassword) {
    Complain("the password is longer than 99 bytes: 7-Zip does not open AES entries with it");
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
