// What the tool shows and asks on the terminal: names made harmless for it,
// messages, the progress bar and password prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo_tool {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;       // every entry or file Ok
inline constexpr int kExitSkipped = 1;  // some skipped, or a pattern matched nothing
inline constexpr int kExitFailure = 2;  // the operation failed, or a usage error

// Where a text comes from, which tells how to read its bytes.
enum class TextFrom {
  kArchive,  // names and texts of the library: as stored, UTF-8 or a code page
  kTool,     // the tool's own texts and the paths it found: UTF-8 (Linux: as the system gives)
};

// `text` as the terminal may show it. Control characters (C0, DEL, the C1
// controls U+0080-U+009F) and the bidirectional overrides and isolates
// (U+202A-U+202E, U+2066-U+2069), which could move the cursor, recolour,
// clear the screen, start a line that looks like a result of its own or
// turn a name's extension around, are shown escaped: a byte as \xHH, a
// character as \u{HHHH}. Linux shows bytes that are no part of well-formed
// UTF-8 as \xHH. A Windows console (switched to UTF-8 while the tool runs)
// gets code-page names of the archive converted from the ANSI code page; a
// file or pipe there gets them as stored.
std::string Shown(std::string_view text, TextFrom from = TextFrom::kArchive);

// A result line of the library as shown: on Linux the folders of a stored
// name with '/' (the library gives them with '\').
std::string ShownResultLine(std::string_view line);

// Switches a Windows console to UTF-8 for the run (its own code page comes
// back at exit); nothing elsewhere.
void SetUpConsole();

bool StdinIsTerminal();
bool StderrIsTerminal();

// "kelo: TEXT" on standard error (the text already shown as it must be).
void Complain(const std::string& text);
// A failure of the library: its error text on standard error; kExitFailure.
int FailWith(std::string_view libraryText);

// The password, read from the terminal without echo after `prompt`.
// Nothing when input ended or the run was cancelled meanwhile.
std::optional<std::string> AskPassword(const char* prompt);

// The bytes done of the running operation in 64 bits, from the exports'
// counter of their low 32 bits, looked at often enough (at every call of
// the progress function, every 200 ms, and at the end) to count each wrap.
class ByteCount {
 public:
  void Reset() { last32_ = 0; high_ = 0; }
  std::uint64_t Observe(std::int32_t low32);

 private:
  std::uint32_t last32_ = 0;
  std::uint64_t high_ = 0;
};

// The count of the operation that runs.
ByteCount& RunBytes();

// The progress bar on standard error: bytes done of a total, entries done.
class ProgressBar {
 public:
  // Shown only on a terminal and when `quiet` is not set.
  void Start(std::uint64_t totalBytes, bool quiet);
  // Bytes done before the running operation (a second run of an extraction).
  void SetBase(std::uint64_t bytes) { base_ = bytes; }
  void Draw(std::uint64_t files, std::uint64_t bytes);
  void Clear();
  bool Enabled() const { return enabled_; }
  // Whether Start would show the bar.
  static bool WouldShow(bool quiet);

 private:
  bool enabled_ = false;
  bool shown_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t base_ = 0;
};

// The one bar of the run, drawn by the progress function of the exports.
ProgressBar& Bar();

}  // namespace kelo_tool
