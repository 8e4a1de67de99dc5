#include "extract/output_names.h"

#include <algorithm>
#include <string_view>

#include "catalogue/entry_list.h"

namespace kelo {
namespace {

constexpr std::string_view kSeparators = "\\/";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A drive prefix: a letter and a colon. Behind it a name is absolute ("C:\x")
// or relative to that drive's current folder ("C:x"), never below the
// destination.
bool StartsWithDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && IsAsciiLetter(name[0]);
}

// "." and "..", and the names Windows trims to them (".. ", "..."): such a
// part names the folder it is in or its parent, never a file of its own.
// An empty part (a doubled separator) counts as well.
bool IsDotsAndBlanks(std::string_view part) {
  for (const char c : part) {
    if (c != '.' && c != ' ') return false;
  }
  return true;
}

#ifdef _WIN32

// Characters a Windows name cannot hold. ':' would open an alternate data
// stream of the file named before it ("a:stream" writes into "a"); the
// others are refused by the file systems or read as wildcards.
bool IsRefusedByWindows(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
         c == '*';
}

bool SameAsciiLetters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (UpperAscii(text[i]) != upper[i]) return false;
  }
  return true;
}

// The superscript one, two and three (U+00B9, U+00B2, U+00B3), which Windows
// takes for digits in device names: one byte each in the ANSI code pages
// that have them, two in UTF-8 (C2 B9, C2 B2, C2 B3).
bool IsSuperscriptDigit(std::string_view character, PathText text) {
  if (text == PathText::kUtf8) {
    if (character.size() != 2 || static_cast<unsigned char>(character[0]) != 0xC2) return false;
    character.remove_prefix(1);
  } else if (character.size() != 1) {
    return false;
  }
  const auto byte = static_cast<unsigned char>(character[0]);
  return byte == 0xB9 || byte == 0xB2 || byte == 0xB3;
}

// Windows opens a device for these names whatever extension follows and
// whatever blanks stand before the extension: "nul.txt", "Aux .c" and
// "COM1.tar.gz" are devices. COM and LPT count with any digit, and with the
// superscript digits, as the characters the name means.
bool IsDeviceName(std::string_view part, PathText text) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (SameAsciiLetters(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!SameAsciiLetters(prefix, "COM") && !SameAsciiLetters(prefix, "LPT")) return false;
  const std::string_view digit = base.substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
         IsSuperscriptDigit(digit, text);
}

// One component as Windows would resolve it, made to name an ordinary file:
// refused characters replaced, the trailing dots and blanks that Windows
// drops dropped here (so the result line shows the name on disk), a device
// name prefixed with '_'.
void MakeWindowsComponent(std::string& part, PathText text) {
  for (char& c : part) {
    if (IsRefusedByWindows(c)) c = '_';
  }
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
  if (IsDeviceName(part, text)) part.insert(0, 1, '_');
}

#endif

}  // namespace

namespace {

// Where the first separator of `name` is; its size when it has none.
std::size_t SeparatorAt(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && !IsSeparator(name[i])) ++i;
  return i;
}

// Whether every component of `name` (cut at its zero) is one the rules
// below keep as it is: no separator or drive in front, no empty or dot
// part, and on Windows no character, trailing dot or blank, or device name
// that a component there loses. The safe name is then the name itself with
// '\\' between its parts, made in one pass: the names of most archives.
bool KeptAsItIs(std::string_view name, [[maybe_unused]] PathText text) {
  if (name.empty() || IsSeparator(name.front()) || StartsWithDrive(name)) return false;
  std::size_t partStart = 0;
  bool named = false;  // the part holds something besides dots and blanks
  const auto partKept = [&](std::size_t end) {
    if (!named) return false;
#ifdef _WIN32
    const std::string_view part = name.substr(partStart, end - partStart);
    if (part.back() == '.' || part.back() == ' ' || IsDeviceName(part, text)) return false;
#endif
    (void)end;
    return true;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsSeparator(c)) {
      if (!partKept(i)) return false;
      partStart = i + 1;
      named = false;
      continue;
    }
#ifdef _WIN32
    if (IsRefusedByWindows(c)) return false;
#endif
    named = named || (c != '.' && c != ' ');
  }
  // A last separator ends a folder's name: it stays.
  return partStart == name.size() || partKept(name.size());
}

}  // namespace

void SafeStoredNameInto(std::string_view storedName, [[maybe_unused]] PathText text,
                        std::string& safe) {
  safe.clear();
  // The system would end the name at a zero byte: so does the result line.
  std::string_view name = storedName.substr(0, std::min(storedName.find('\0'), storedName.size()));
  if (KeptAsItIs(name, text)) {
    safe.assign(name);
    for (char& c : safe) c = c == '/' ? '\\' : c;  // a store for each: no branch
    return;
  }
  const bool isFolder = !name.empty() && IsSeparator(name.back());
  const bool startsAtRoot = !name.empty() && IsSeparator(name.front());

  // The front, until it names something below the destination: separators
  // ("/x", UNC "\\server\share"), drive prefixes ("C:C:\x" loses both),
  // dot parts ("./C:/x", the "." of "\\.\C:\x"), and the "?" or "??" that
  // follows the separators of a device path ("\\?\C:\x", "\??\C:\x").
  for (;;) {
    std::size_t start = 0;
    while (start < name.size() && IsSeparator(name[start])) ++start;
    name.remove_prefix(start);
    if (name.empty()) break;
    if (StartsWithDrive(name)) {
      name.remove_prefix(2);
      continue;
    }
    const std::string_view part = name.substr(0, SeparatorAt(name));
    if (IsDotsAndBlanks(part) || (startsAtRoot && (part == "?" || part == "??"))) {
      name.remove_prefix(part.size());
      continue;
    }
    break;
  }

  // The other components: dot parts and doubled separators go; ".." is
  // dropped, not resolved, so "a/../../x" stays below the destination as
  // "a\x". Each one is copied once, straight behind the ones before it.
#ifdef _WIN32
  std::string part;
#endif
  while (!name.empty()) {
    const std::size_t end = SeparatorAt(name);
#ifdef _WIN32
    part.assign(name.substr(0, end));
    MakeWindowsComponent(part, text);
#else
    const std::string_view part = name.substr(0, end);
#endif
    name.remove_prefix(end < name.size() ? end + 1 : end);
    if (IsDotsAndBlanks(part)) continue;
    if (!safe.empty()) safe += '\\';
    safe.append(part);
  }
  if (isFolder && !safe.empty()) safe += '\\';
}

std::string SafeStoredName(const std::string& storedName, PathText text) {
  std::string safe;
  SafeStoredNameInto(storedName, text, safe);
  return safe;
}

std::string DestinationFolder(const char* destFolder) {
  std::string folder = destFolder != nullptr ? destFolder : "";
  // "D:" is the current folder of drive D; a separator would make it the
  // drive's root.
  if (folder.empty() || IsSeparator(folder.back()) || IsBareDrive(folder)) return folder;
#ifdef _WIN32
  folder += '\\';
#else
  folder += '/';
#endif
  return folder;
}

bool IsBareDrive(const std::string& folder) {
#ifdef _WIN32
  return folder.size() == 2 && folder[1] == ':';
#else
  (void)folder;
  return false;
#endif
}

std::string ParentFolder(const std::string& folder) {
  return folder.substr(0, ParentFolderLength(folder));
}

std::size_t ParentFolderLength(std::string_view folder) {
#ifdef _WIN32
  const std::size_t cut = folder.find_last_of("\\/:");
#else
  const std::size_t cut = folder.find_last_of(kSeparators);
#endif
  return cut == std::string_view::npos ? 0 : cut + 1;
}

}  // namespace kelo
