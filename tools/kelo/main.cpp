// kelo: shows what the library does, through its public interface only.
//
//   kelo list ARCHIVE
//   kelo test ARCHIVE [-p PASSWORD] [-v]
//   kelo extract ARCHIVE [-d DIR] [-o] [-j] [-p PASSWORD] [-v] [NAME...]
//   kelo add ARCHIVE [-l LEVEL] [-p PASSWORD | -e] [-u | -f] [-v] PATH...
//   kelo --help
//   kelo --version
//
// Exit status: 0 when every entry is Ok, 1 when some were skipped, 2 on a
// failure (the library's error text goes to standard error) or a usage error.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "kelo.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSkipped = 1;
constexpr int kExitFailure = 2;
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

void PrintUsage(std::FILE* out) {
  std::fputs(
      "Usage: kelo COMMAND ARCHIVE [OPTIONS] [NAME...]\n"
      "\n"
      "Commands:\n"
      "  list ARCHIVE      list the entries: size, packed size, space saved, date\n"
      "                    and time, a '*' for encrypted entries, the stored name\n"
      "  test ARCHIVE      decode every entry and check its CRC; write nothing\n"
      "  extract ARCHIVE   extract the entries (all, or those NAMEs select)\n"
      "  add ARCHIVE PATH...  add files and folders (recursively), creating the\n"
      "                    archive when it does not exist\n"
      "  --help            show this text\n"
      "  --version         show the version of the tool\n"
      "\n"
      "Options of test and extract:\n"
      "  -d DIR        extract below DIR (default: the current folder)\n"
      "  -o            overwrite existing files (default: skip them)\n"
      "  -j            junk the stored folders: every file lands in DIR itself\n"
      "  -p PASSWORD   the password of encrypted entries (asked for on a terminal\n"
      "                when the archive has encrypted entries and none is given)\n"
      "  -v            print the result line of every entry\n"
      "  NAME          a stored name to extract, or a pattern with * and ?\n"
      "\n"
      "Options of add:\n"
      "  -l LEVEL      0 stores, 1 to 3 compress with more effort (default 2)\n"
      "  -p PASSWORD   encrypt the added files with PASSWORD\n"
      "  -e            encrypt, asking for the password on the terminal\n"
      "  -u            update: add new files, replace entries by newer files only\n"
      "  -f            freshen: replace existing entries by newer files, add nothing\n"
      "  -v            print the result line of every added file\n"
      "  Stored names are the paths as given, below their folder; folders are\n"
      "  stored as entries ending with '/'.\n"
      "\n"
      "Exit status: 0 all entries Ok, 1 some skipped, 2 a failure.\n",
      out);
}

// ---- Names in the terminal's encoding -------------------------------------
//
// The library hands out names as stored: UTF-8 (what Linux tools and every
// flagged name hold) or a code page. On Linux the terminal reads UTF-8, so
// bytes that are no part of well-formed UTF-8 (a DOS or Windows code-page
// name) are shown as \xHH instead of as garbage. On a Windows console, which
// the tool switches to UTF-8 for its run, such names are read in the ANSI
// code page, as the system reads them; written to a file or a pipe there,
// the bytes stay as stored.
#ifdef _WIN32
bool utf8Console = false;  // the console takes UTF-8 for this run
#endif

// The length of the well-formed UTF-8 sequence at text[at], 0 when there is
// none (shortest forms only, no surrogates, nothing past U+10FFFF).
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0xC2 || lead > 0xF4 || text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string InTerminalEncoding(const std::string& text) {
  std::string shown;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x",
                    static_cast<unsigned>(static_cast<unsigned char>(text[at])));
      shown += escaped;
      ++at;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
#ifdef _WIN32
  if (!utf8Console || shown == text) return text;  // no console, or well-formed
  // A code-page name: through UTF-16 into the UTF-8 the console now reads.
  const int size = static_cast<int>(text.size());
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), size)));
  const int units = static_cast<int>(wide.size());
  std::string utf8(wide.size() * 3, '\0');
  utf8.resize(static_cast<std::size_t>(WideCharToMultiByte(
      CP_UTF8, 0, wide.data(), units, utf8.data(), static_cast<int>(utf8.size()), nullptr,
      nullptr)));
  return utf8;
#else
  return shown;
#endif
}

// Names come from the archive, and texts of the library carry them: a control
// byte in one could move the cursor, recolour or clear the terminal, or
// start a line that looks like a result of its own. Control bytes are shown
// as \xHH; bytes from 0x80 up are printed as they are (the name's own
// characters in its code page).
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return InTerminalEncoding(shown);
}

int FailWith(const char* what) {
  std::fprintf(stderr, "kelo: %s\n", Printable(what).c_str());
  return kExitFailure;
}

// Stored names reach the host split into a folder part with backslashes and
// a file name; shown again with the forward slashes of the archive.
std::string DisplayName(int32_t index) {
  std::string name = std::string(zGetFilePath(index)) + zGetFileName(index);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Percentage of the size saved by compression (negative when it grew).
int SavedPercent(uint32_t size, uint32_t packed) {
  if (size == 0) return 0;
  const double saved = 100.0 * (static_cast<double>(size) - packed) / size;
  return static_cast<int>(saved < 0 ? saved - 0.5 : saved + 0.5);
}

// DOS date: 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
std::string DosStamp(uint32_t date, uint32_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

int List(const char* archive) {
  if (zOpenZipFile(archive) != KELO_OK) return FailWith(zGetLastErrorAsText());
  const int32_t count = zGetTotalFiles();
  std::printf("%10s %10s %5s  %-19s  %s\n", "Size", "Packed", "Saved", "Date       Time", "Name");
  std::printf("---------- ---------- -----  -------------------  ----\n");
  uint32_t packedTotal = 0;
  for (int32_t i = 0; i < count; ++i) {
    const auto size = static_cast<uint32_t>(zGetFileSize(i));
    const auto packed = static_cast<uint32_t>(zGetCompressedFileSize(i));
    packedTotal += packed;
    std::printf("%10u %10u %4d%%  %s %c%s\n", size, packed, SavedPercent(size, packed),
                DosStamp(static_cast<uint32_t>(zGetFileDate(i)),
                         static_cast<uint32_t>(zGetFileTime(i)))
                    .c_str(),
                zFileIsEncrypted(i) ? '*' : ' ', Printable(DisplayName(i)).c_str());
  }
  const auto total = static_cast<uint32_t>(zGetTotalBytes());
  std::printf("---------- ---------- -----                        ----\n");
  std::printf("%10u %10u %4d%%                        %d %s\n", total, packedTotal,
              SavedPercent(total, packedTotal), count, count == 1 ? "entry" : "entries");
  zCloseZipFile();
  return kExitOk;
}

// ---- The progress bar -------------------------------------------------

uint32_t progressTotalBytes = 0;
bool progressShown = false;

void KELO_API DrawProgress() {
  int32_t files = 0, bytes = 0;
  zGetRunTimeInfo(&files, &bytes);
  const double done = progressTotalBytes == 0
                          ? 1.0
                          : static_cast<double>(static_cast<uint32_t>(bytes)) / progressTotalBytes;
  const int width = 30;
  const int filled = static_cast<int>((done > 1.0 ? 1.0 : done) * width);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %d files", filled, "##############################",
               width - filled, "", static_cast<int>((done > 1.0 ? 1.0 : done) * 100), files);
  std::fflush(stderr);
  progressShown = true;
}

void ClearProgress() {
  if (progressShown) std::fprintf(stderr, "\r%60s\r", "");
  progressShown = false;
}

// ---- Ctrl-C ------------------------------------------------------------

#ifdef _WIN32
BOOL WINAPI OnConsoleBreak(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  zCancelOperation();
  return TRUE;
}
void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleBreak, TRUE); }
#else
void OnInterrupt(int) { zCancelOperation(); }  // sets one byte: safe in a handler
void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}
#endif

// ---- Passwords -----------------------------------------------------------

// Reads a password from the terminal without echoing it.
std::string AskPassword() {
  std::fputs("Password: ", stderr);
  std::fflush(stderr);
  std::string password;
#ifdef _WIN32
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  GetConsoleMode(input, &mode);
  SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
#else
  termios saved {};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
#endif
  for (int c = std::getchar(); c != EOF && c != '\n' && c != '\r'; c = std::getchar()) {
    password += static_cast<char>(c);
  }
#ifdef _WIN32
  SetConsoleMode(input, mode);
#else
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
#endif
  std::fputs("\n", stderr);
  return password;
}

// ---- Selection by name -----------------------------------------------------

// '*' any run of characters (also '/'), '?' one character.
bool Matches(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* retry = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = ++pattern;
      retry = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star;
      name = ++retry;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// ---- The summary -------------------------------------------------------------

// Why the library skipped entries, told by the outcome phrase that ends their
// result lines, and what the user can do about it.
struct SkipReason {
  const char* outcome;  // the library's phrase, as it ends the result line
  const char* one;      // the reason for one entry
  const char* several;  // the reason for more than one
};

constexpr SkipReason kSkipReasons[] = {
    {" Skipped! File exists.", "it exists; -o overwrites", "they exist; -o overwrites"},
    {" skipped. Incorrect password.!", "wrong or missing password; -p gives it",
     "wrong or missing password; -p gives it"},
    {" skipped. BAD CRC!", "its data is damaged (bad CRC)", "their data is damaged (bad CRC)"},
};
constexpr char kOkOutcome[] = " Ok.";

bool EndsWith(const char* line, const char* tail) {
  const std::size_t length = std::strlen(line), tailLength = std::strlen(tail);
  return length >= tailLength && std::strcmp(line + length - tailLength, tail) == 0;
}

// What the last extraction or test did, from its result lines: how many
// entries came out Ok, and how many were skipped for each reason. Skipped
// entries whose line ends in no phrase known here still count, as "other
// reasons": the library's skip count is the total.
void PrintSummary(bool testOnly, int32_t entries) {
  int32_t ok = 0;
  int32_t skippedFor[std::size(kSkipReasons)] = {};
  for (int32_t i = 0; *zGetLastOperResult(i) != '\0'; ++i) {
    const char* line = zGetLastOperResult(i);
    if (EndsWith(line, kOkOutcome)) {
      ++ok;
      continue;
    }
    for (std::size_t r = 0; r < std::size(kSkipReasons); ++r) {
      if (EndsWith(line, kSkipReasons[r].outcome)) {
        ++skippedFor[r];
        break;
      }
    }
  }
  int32_t files = 0, bytes = 0;
  zGetRunTimeInfo(&files, &bytes);
  const char* noun = entries == 1 ? "entry" : "entries";
  if (ok == entries) {
    std::printf("%s %d %s, %u bytes%s\n", testOnly ? "tested" : "extracted", entries, noun,
                static_cast<uint32_t>(bytes), testOnly ? ": all Ok" : "");
    return;
  }
  std::printf(testOnly ? "tested: %d of %d %s Ok\n" : "extracted %d of %d %s\n", ok, entries,
              noun);
  int32_t otherSkipped = zGetSkipedFiles();
  for (std::size_t r = 0; r < std::size(kSkipReasons); ++r) {
    if (skippedFor[r] == 0) continue;
    std::printf("%d skipped: %s\n", skippedFor[r],
                skippedFor[r] == 1 ? kSkipReasons[r].one : kSkipReasons[r].several);
    otherSkipped -= skippedFor[r];
  }
  if (otherSkipped > 0) {
    std::printf("%d skipped for other reasons; -v shows their result lines\n", otherSkipped);
  }
}

struct ExtractOptions {
  std::string archive;
  std::string dest;
  std::string password;
  bool havePassword = false;
  bool overwrite = false;
  bool junkPaths = false;
  bool verbose = false;
  std::vector<std::string> names;
};

bool ParseOptions(int argc, char** argv, bool testOnly, ExtractOptions& options) {
  if (argc < 3) return false;
  options.archive = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-d" && !testOnly && i + 1 < argc) {
      options.dest = argv[++i];
    } else if (arg == "-p" && i + 1 < argc) {
      options.password = argv[++i];
      options.havePassword = true;
    } else if (arg == "-o" && !testOnly) {
      options.overwrite = true;
    } else if (arg == "-j" && !testOnly) {
      options.junkPaths = true;
    } else if (arg == "-v") {
      options.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else if (!testOnly) {
      options.names.push_back(arg);
    } else {
      return false;
    }
  }
  return true;
}

int Extract(int argc, char** argv, bool testOnly) {
  ExtractOptions options;
  if (!ParseOptions(argc, argv, testOnly, options)) {
    PrintUsage(stderr);
    return kExitFailure;
  }
  if (zOpenZipFile(options.archive.c_str()) != KELO_OK) return FailWith(zGetLastErrorAsText());

  const int32_t count = zGetTotalFiles();
  int32_t selected = 0;
  for (int32_t i = 0; i < count && !options.names.empty(); ++i) {
    const std::string name = DisplayName(i);
    for (const std::string& pattern : options.names) {
      if (Matches(pattern.c_str(), name.c_str())) {
        zSelectFile(i, 1);
        ++selected;
        break;
      }
    }
  }
  if (!options.names.empty() && selected == 0) {
    zCloseZipFile();
    return FailWith("no entry matches the names given");
  }

  bool anyEncrypted = false;
  for (int32_t i = 0; i < count; ++i) anyEncrypted = anyEncrypted || zFileIsEncrypted(i) != 0;
  if (anyEncrypted && !options.havePassword && isatty(fileno(stdin))) {
    options.password = AskPassword();
  }

  std::string dest = options.dest;
  if (!dest.empty() && dest.back() != '/' && dest.back() != '\\') dest += '/';
  progressTotalBytes = static_cast<uint32_t>(options.names.empty() ? zGetTotalBytes()
                                                                   : zGetSelectedBytes());
  KeloRunTimeInfoProc progress = isatty(fileno(stderr)) ? DrawProgress : nullptr;
  CatchInterrupt();

  const KeloBool keepPaths = options.junkPaths ? 0 : 1;
  const int32_t result =
      options.names.empty()
          ? zExtractAll(dest.c_str(), options.password.c_str(), options.overwrite, keepPaths,
                        testOnly, progress)
          : zExtractSelected(dest.c_str(), options.password.c_str(), options.overwrite,
                             keepPaths, testOnly, progress);
  ClearProgress();

  if (options.verbose) {
    for (int32_t i = 0; *zGetLastOperResult(i) != '\0'; ++i) {
      std::printf("%s\n", Printable(zGetLastOperResult(i)).c_str());
    }
  }
  const int32_t skipped = zGetSkipedFiles();
  PrintSummary(testOnly, options.names.empty() ? count : selected);
  zCloseZipFile();
  if (result != KELO_OK) return FailWith(zGetLastErrorAsText());
  return skipped > 0 ? kExitSkipped : kExitOk;
}


// ---- Adding files ----------------------------------------------------------

struct AddOptions {
  std::string archive;
  int32_t level = 2;
  int32_t mode = 0;  // 0 add or replace, 1 freshen, 2 update
  std::string password;
  bool askPassword = false;
  bool verbose = false;
  std::vector<std::string> paths;
};

bool ParseAddOptions(int argc, char** argv, AddOptions& options) {
  if (argc < 4) return false;
  options.archive = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-l" && i + 1 < argc) {
      const std::string level = argv[++i];
      if (level.size() != 1 || level[0] < '0' || level[0] > '3') return false;
      options.level = level[0] - '0';
    } else if (arg == "-p" && i + 1 < argc) {
      options.password = argv[++i];
    } else if (arg == "-e") {
      options.askPassword = true;
    } else if (arg == "-u") {
      options.mode = 2;
    } else if (arg == "-f") {
      options.mode = 1;
    } else if (arg == "-v") {
      options.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return false;
    } else {
      options.paths.push_back(arg);
    }
  }
  return !options.paths.empty() && !(options.askPassword && !options.password.empty());
}

// The stored form of a path as given: separators as '/', without a drive,
// leading separators, "." and ".." components (an entry never points
// outside the folder it is extracted to).
std::string StoredPath(const std::string& given) {
  std::string path = given;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);
  std::string stored;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      if (!stored.empty()) stored += '/';
      stored += part;
    }
    start = end + 1;
  }
  return stored;
}

// The library takes stored names with backslashes (folders ending with one).
std::string HostName(const std::string& stored) {
  std::string name = stored;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

struct AddCounts {
  int32_t queued = 0;
  int32_t refused = 0;
  uint64_t bytes = 0;
};

void QueueOne(const std::string& source, const std::string& stored, bool folder, uint64_t size,
              int32_t mode, AddCounts& counts) {
  std::string host = HostName(stored);
  std::string sourcePath = source;
  if (folder) {
    host += '\\';
    if (sourcePath.back() != '/' && sourcePath.back() != '\\') sourcePath += kPathSeparator;
  }
  if (zOrderFile(sourcePath.c_str(), host.c_str(), mode) == 0) {
    ++counts.queued;
    counts.bytes += size;
  } else {
    ++counts.refused;
  }
}

// Queues PATH and, for a folder, everything below it in name order. The
// archive itself is never queued.
bool QueuePath(const std::string& given, const AddOptions& options, AddCounts& counts) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root(given);
  const fs::file_status status = fs::status(root, error);
  if (error || !fs::exists(status)) {
    std::fprintf(stderr, "kelo: %s: no such file or folder\n", given.c_str());
    return false;
  }
  const std::string rootStored = StoredPath(given);
  auto isArchive = [&](const fs::path& path) {
    std::error_code same;
    return fs::equivalent(path, fs::path(options.archive), same);
  };
  if (!fs::is_directory(status)) {
    if (!isArchive(root)) {
      QueueOne(given, rootStored, false, fs::file_size(root, error), options.mode, counts);
    }
    return true;
  }
  if (!rootStored.empty()) QueueOne(given, rootStored, true, 0, options.mode, counts);
  std::vector<fs::path> below;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    below.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "kelo: %s: %s\n", given.c_str(), error.message().c_str());
    return false;
  }
  std::sort(below.begin(), below.end());
  for (const fs::path& path : below) {
    const std::string relative = fs::relative(path, root, error).generic_string();
    if (error || isArchive(path)) continue;
    const std::string stored = rootStored.empty() ? relative : rootStored + "/" + relative;
    const bool folder = fs::is_directory(path, error);
    QueueOne(path.string(), StoredPath(stored), folder, folder ? 0 : fs::file_size(path, error),
             options.mode, counts);
  }
  return true;
}

int Add(int argc, char** argv) {
  AddOptions options;
  if (!ParseAddOptions(argc, argv, options)) {
    PrintUsage(stderr);
    return kExitFailure;
  }
  std::error_code error;
  if (std::filesystem::exists(options.archive, error)) {
    if (zOpenZipFile(options.archive.c_str()) != KELO_OK) return FailWith(zGetLastErrorAsText());
  } else if (zCreateNewZip(options.archive.c_str()) != KELO_OK) {
    return FailWith(zGetLastErrorAsText());
  }
  const int32_t before = zGetTotalFiles();
  if (options.askPassword) {
    if (!isatty(fileno(stdin))) return FailWith("-e asks for the password on a terminal");
    options.password = AskPassword();
  }

  AddCounts counts;
  for (const std::string& path : options.paths) {
    if (!QueuePath(path, options, counts)) {
      zCloseZipFile();
      return kExitFailure;
    }
  }
  progressTotalBytes = static_cast<uint32_t>(counts.bytes);
  KeloRunTimeInfoProc progress = isatty(fileno(stderr)) ? DrawProgress : nullptr;
  CatchInterrupt();
  const int32_t result = zCompressFiles(options.password.c_str(), options.level, 0, progress);
  ClearProgress();
  if (result != KELO_OK) {
    const std::string why = zGetLastErrorAsText();
    zCloseZipFile();
    return FailWith(why.c_str());
  }
  if (options.verbose) {
    for (int32_t i = 0; *zGetLastOperResult(i) != '\0'; ++i) {
      std::printf("%s\n", Printable(zGetLastOperResult(i)).c_str());
    }
  }
  int32_t files = 0, bytes = 0;
  zGetRunTimeInfo(&files, &bytes);
  const int32_t total = counts.queued == 0 ? before : zGetTotalFiles();
  std::printf("added: %d files, %llu bytes, %d not added; %d entries in %s\n", files,
              static_cast<unsigned long long>(counts.bytes), counts.refused, total,
              options.archive.c_str());
  zCloseZipFile();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitFailure;
  }
  const std::string command = argv[1];
#ifdef _WIN32
  // Names reach a console in UTF-8 (see InTerminalEncoding); its own code
  // page comes back when the tool ends.
  static const UINT consolePage = GetConsoleOutputCP();
  if (_isatty(_fileno(stdout)) && SetConsoleOutputCP(CP_UTF8)) {
    utf8Console = true;
    std::atexit([] { SetConsoleOutputCP(consolePage); });
  }
#endif
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (command == "--version" && argc == 2) {
    std::printf("kelo %s\n", KELO_VERSION);
    return kExitOk;
  }
  if (command == "list" && argc == 3) return List(argv[2]);
  if (command == "test") return Extract(argc, argv, true);
  if (command == "extract") return Extract(argc, argv, false);
  if (command == "add") return Add(argc, argv);
  PrintUsage(stderr);
  return kExitFailure;
}
