/*
 * Works on paths and names as plain text and never asks the file system about them. Path functions
 * cut their input into parts at separators and put it together again: LexicalPath resolves what
 * was given, and StoredNameOf turns such a resolved path into a name with '/'. PatternList tests
 * names with Matches and keeps a mark per pattern, so Unmatched tells something only after the
 * names have gone through AnyMatches. The UTF-8 check is the base of the Windows conversions,
 * which go through UTF-16 and also decide which form of a pattern a name is compared with.
 */
#include "paths.h"

#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelo_tool {
namespace {

#ifdef _WIN32
bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
#endif

// The parts of `path` between separators, from `at` on.
std::vector<std::string_view> SplitParts(std::string_view path, std::size_t at) {
  // The parts are views into `path`, so its characters must outlive the result. Doubled, leading
  // and trailing separators give no empty parts.
  std::vector<std::string_view> parts;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::string LexicalPath(std::string_view given) {
  std::string prefix;  // kept as it is: a drive, a share, a device prefix
  bool absolute = false;
  std::size_t at = 0;
#ifdef _WIN32
  const bool twoSeparators = given.size() >= 2 && IsSeparator(given[0]) && IsSeparator(given[1]);
  // Tested before the share, since a device prefix begins with two separators as well.
  if (twoSeparators && given.size() >= 4 && (given[2] == '?' || given[2] == '.') &&
      IsSeparator(given[3])) {
    prefix = std::string("\\\\") + given[2] + "\\";
    at = 4;
  } else if (twoSeparators) {
    // \\server\share: both names belong to the root, which ".." never leaves.
    const std::vector<std::string_view> parts = SplitParts(given, 2);
    std::size_t used = 2;
    prefix = "\\\\";
    for (std::size_t k = 0; k < 2 && k < parts.size(); ++k) {
      if (k > 0) prefix += '\\';
      prefix.append(parts[k]);
      // The part is a view into `given`, so the pointer difference is its offset. For \\srv\pub\x
      // the names end at 5 and 9, and resolving goes on at 9.
      used = static_cast<std::size_t>(parts[k].data() - given.data()) + parts[k].size();
    }
    at = used;
    absolute = true;
  }
  if (given.size() >= at + 2 && IsDriveLetter(given[at]) && given[at + 1] == ':') {
    prefix.append(given.substr(at, 2));
    at += 2;
  }
#endif
  // A drive alone does not make the path absolute: "C:a" stays relative to the drive's current
  // folder, while "C:\a" gets its separator back.
  if (at < given.size() && IsSeparator(given[at])) absolute = true;
  std::vector<std::string_view> kept;
  for (const std::string_view part : SplitParts(given, at)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be taken away by the next one, so "../.." stays whole.
      // "a/../../b" drops a, keeps the second ".." and gives "../b"; "/../b" gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string path = prefix;
  if (absolute) path += kSeparator;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) path += kSeparator;
    path.append(kept[k]);
  }
  return path.empty() ? "." : path;
}

std::string StoredNameOf(std::string_view lexicalPath) {
  std::size_t at = 0;
#ifdef _WIN32
  // A device prefix and a drive say where the file is, not what it is.
  if (lexicalPath.size() >= 4 && IsSeparator(lexicalPath[0]) && IsSeparator(lexicalPath[1]) &&
      (lexicalPath[2] == '?' || lexicalPath[2] == '.') && IsSeparator(lexicalPath[3])) {
    at = 4;
  }
  while (at < lexicalPath.size() && IsSeparator(lexicalPath[at])) ++at;
  if (lexicalPath.size() >= at + 2 && IsDriveLetter(lexicalPath[at]) &&
      lexicalPath[at + 1] == ':') {
    at += 2;
  }
#endif
  std::string stored;
  for (const std::string_view part : SplitParts(lexicalPath, at)) {
    // In a resolved path ".." stands only at the start, so dropping it turns "../a" into "a".
    // Without LexicalPath first, "a/../b" would become "a/b".
    if (part == "." || part == "..") continue;
    if (!stored.empty()) stored += '/';
    stored.append(part);
  }
  return stored;
}

std::string JoinPath(const std::string& base, std::string_view name) {
  std::string path = base;
  // An empty base gets no separator, which would turn a relative name into an absolute one.
  if (!path.empty() && !IsSeparator(path.back())) path += kSeparator;
  path.append(name);
  return path;
}

bool Matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, retry = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Only the last '*' is remembered; it first takes nothing. On a mismatch it takes one
      // character more and the rest of the pattern starts again. With "*ab" and "aab", the b fails
      // at index 1, so the retry starts there and matches.
      star = ++p;
      retry = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star;
      n = ++retry;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing, so "a*" matches "a"; anything else left over means the name was
  // too short.
  return p == pattern.size();
}

void PatternList::Add(const std::string& pattern) {
  Pattern added;
  added.text = pattern;
#ifdef _WIN32
  // An empty `ansi` marks a pattern without a code page form; AnyMatches then compares the typed
  // text. A failed conversion may leave bytes behind, hence the clear.
  if (!Utf8ToAnsi(pattern, added.ansi)) added.ansi.clear();
#endif
  patterns_.push_back(std::move(added));
}

bool PatternList::AnyMatches(std::string_view name) {
#ifdef _WIN32
  // Names stored in UTF-8 meet the pattern as typed; others are in the ANSI
  // code page, as Windows hosts store them.
  const bool utf8 = IsWellFormedUtf8(name);
#endif
  bool any = false;
  for (Pattern& pattern : patterns_) {
#ifdef _WIN32
    const std::string& text = utf8 || pattern.ansi.empty() ? pattern.text : pattern.ansi;
#else
    const std::string& text = pattern.text;
#endif
    // No early return: a later pattern that matches too must get its mark, or Unmatched would
    // report it.
    if (Matches(text, name)) {
      pattern.matched = true;
      any = true;
    }
  }
  return any;
}

std::vector<std::string> PatternList::Unmatched() const {
  std::vector<std::string> unmatched;
  for (const Pattern& pattern : patterns_) {
    if (!pattern.matched) unmatched.push_back(pattern.text);
  }
  return unmatched;
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
  // `at` must lie inside the text.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Continuation bytes and the leads C0 and C1 fall below C2. The length check comes before the
  // reads of the following bytes.
  if (lead < 0xC2 || lead > 0xF4 || text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  // The second byte's range depends on the lead. E0 9F BF would be U+07FF, which fits in two
  // bytes, so E0 needs at least A0; ED stops at 9F because ED A0 begins the surrogates.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool IsWellFormedUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII, the bulk of most names, eight bytes at a time.
    if (text.size() - at >= 8) {
      std::uint64_t eight = 0;
      // Copied because the position need not be aligned for a 64-bit read. The mask tests the top
      // bit of each byte, so byte order does not matter.
      std::memcpy(&eight, text.data() + at, 8);
      if ((eight & 0x8080808080808080u) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

#ifdef _WIN32
std::wstring Utf8ToWide(std::string_view text) {
  // The API takes a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only counts the units. With the length given, no terminator is counted or
  // written.
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), units);
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int units = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr,
                                        nullptr);
  std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, utf8.data(), bytes, nullptr, nullptr);
  }
  return utf8;
}

bool Utf8ToAnsi(std::string_view text, std::string& ansi) {
  ansi.clear();
  if (text.empty()) return true;
  if (!IsWellFormedUtf8(text)) return false;
  // For CP_UTF8 the call below would fail, as it accepts neither WC_NO_BEST_FIT_CHARS nor the
  // lossy flag there.
  if (GetACP() == CP_UTF8) {  // a system whose ANSI code page is UTF-8
    ansi.assign(text);
    return true;
  }
  const std::wstring wide = Utf8ToWide(text);
  const int units = static_cast<int>(wide.size());
  BOOL lossy = FALSE;
  // The flag keeps Windows from choosing a similar letter; the default character is used instead
  // and sets `lossy`, which makes the conversion fail.
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr,
                                        0, nullptr, &lossy);
  if (bytes <= 0 || lossy) return false;
  ansi.resize(static_cast<std::size_t>(bytes));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, ansi.data(), bytes,
                      nullptr, &lossy);
  return !lossy;
}

std::string AnsiToUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), units);
  return WideToUtf8(wide);
}
#endif

bool ToExportText(std::string_view text, std::string& out) {
#ifdef _WIN32
  return Utf8ToAnsi(text, out);
#else
  out.assign(text);
  return true;
#endif
}

std::string PasswordForLibrary(const std::string& typed) {
  std::string password;
  // When the conversion fails, whatever it left in `password` is dropped and the typed bytes are
  // returned.
  return ToExportText(typed, password) ? password : typed;
}

}  // namespace kelo_tool
