#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cancel.h"
#include "paths.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace kelo_tool {
namespace {

#ifdef _WIN32
// Standard output is a console, which takes UTF-8 for this run (a file or
// a pipe gets the names of an archive as stored).
bool utf8Console = false;
#endif

void AppendByteEscape(std::string& shown, unsigned byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte & 0xFFu);
  shown += escaped;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at p.
std::uint32_t CodePointAt(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  std::uint32_t cp = p[0] & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
  return cp;
}

// Characters that change how a terminal shows what follows them: the C1
// controls (U+009B is a terminal's CSI) and the bidirectional embeddings,
// overrides and isolates, which can show a name's end at its start.
bool IsHiddenControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Shown(std::string_view text, TextFrom from) {
  std::string converted;
  std::string_view source = text;
  bool escapeMalformed = true;
#ifdef _WIN32
  // A code-page name reaches the UTF-8 console converted; a file or a pipe
  // gets the bytes as stored.
  if (utf8Console && from == TextFrom::kArchive && !IsWellFormedUtf8(text)) {
    converted = AnsiToUtf8(text);
    source = converted;
  }
  escapeMalformed = utf8Console;
#else
  (void)from;
#endif
  std::string shown;
  shown.reserve(source.size());
  for (std::size_t at = 0; at < source.size();) {
    const auto byte = static_cast<unsigned char>(source[at]);
    if (byte < 0x20 || byte == 0x7F) {
      AppendByteEscape(shown, byte);
      ++at;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(source, at);
    if (length == 0) {
      if (escapeMalformed) {
        AppendByteEscape(shown, byte);
      } else {
        shown += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const std::uint32_t cp =
        CodePointAt(reinterpret_cast<const unsigned char*>(source.data() + at), length);
    if (IsHiddenControl(cp)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%04x}", static_cast<unsigned>(cp));
      shown += escaped;
    } else {
      shown.append(source, at, length);
    }
    at += length;
  }
  return shown;
}

std::string ShownResultLine(std::string_view line) {
#ifdef _WIN32
  return Shown(line);
#else
  std::string slashed(line);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return Shown(slashed);
#endif
}

void SetUpConsole() {
#ifdef _WIN32
  // The console's code page is switched when either stream goes to it: the
  // tool's messages on standard error are UTF-8 too.
  static const UINT consolePage = GetConsoleOutputCP();
  if ((_isatty(_fileno(stdout)) || _isatty(_fileno(stderr))) && SetConsoleOutputCP(CP_UTF8)) {
    utf8Console = _isatty(_fileno(stdout)) != 0;
    std::atexit([] { SetConsoleOutputCP(consolePage); });
  }
#endif
}

bool StdinIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdin)) != 0;
#else
  return isatty(STDIN_FILENO) != 0;
#endif
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

void Complain(const std::string& text) {
  Bar().Clear();
  std::fflush(stdout);
  std::fprintf(stderr, "kelo: %s\n", text.c_str());
}

int FailWith(std::string_view libraryText) {
  Complain(Shown(libraryText));
  return kExitFailure;
}

std::optional<std::string> AskPassword(const char* prompt) {
  // The echo goes off (and what was typed ahead is dropped) before the
  // prompt shows, so that nothing typed after the prompt is lost.
  const auto showPrompt = [prompt] {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  };
  std::string password;
  bool ended = false;
  {
    const InterruptibleReads interruptible;
#ifdef _WIN32
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    if (console) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    showPrompt();
    std::wstring typed;
    for (;;) {
      wchar_t c = 0;
      DWORD got = 0;
      const BOOL read = console ? ReadConsoleW(input, &c, 1, &got, nullptr)
                                : ReadFile(input, &c, 1, &got, nullptr);
      if (CancelRequested() || !read || got == 0) {
        ended = true;
        break;
      }
      if (c == L'\r' || c == L'\n') break;
      typed += c;
    }
    if (console) SetConsoleMode(input, mode);
    password = WideToUtf8(typed);
    SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
#else
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    showPrompt();
    for (;;) {
      char c = 0;
      const ssize_t got = read(STDIN_FILENO, &c, 1);
      if (CancelRequested() || got == 0 || (got < 0 && errno != EINTR)) {
        ended = true;
        break;
      }
      if (got < 0) continue;
      if (c == '\n' || c == '\r') break;
      password += c;
    }
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
  }
  std::fputs("\n", stderr);
  if (ended) {
    for (char& c : password) c = '\0';
    return std::nullopt;
  }
  return password;
}

std::uint64_t ByteCount::Observe(std::int32_t low32) {
  const auto now = static_cast<std::uint32_t>(low32);
  if (now < last32_) high_ += std::uint64_t{1} << 32;
  last32_ = now;
  return high_ + now;
}

ByteCount& RunBytes() {
  static ByteCount count;
  return count;
}

bool ProgressBar::WouldShow(bool quiet) { return !quiet && StderrIsTerminal(); }

void ProgressBar::Start(std::uint64_t totalBytes, bool quiet) {
  enabled_ = WouldShow(quiet);
  total_ = totalBytes;
  base_ = 0;
}

void ProgressBar::Draw(std::uint64_t files, std::uint64_t bytes) {
  const std::uint64_t done = base_ + bytes;
  double part = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
  if (part > 1.0) part = 1.0;
  const int width = 30;
  const int filled = static_cast<int>(part * width);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %llu files", filled, "##############################",
               width - filled, "", static_cast<int>(part * 100),
               static_cast<unsigned long long>(files));
  std::fflush(stderr);
  shown_ = true;
}

void ProgressBar::Clear() {
  if (shown_) std::fprintf(stderr, "\r%60s\r", "");
  shown_ = false;
}

ProgressBar& Bar() {
  static ProgressBar bar;
  return bar;
}

}  // namespace kelo_tool
