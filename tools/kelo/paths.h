// Paths and names as the tool treats them, without asking the file system:
// lexical resolution of a path given on the command line, the stored name a
// path gets, selection patterns, and (on Windows) the conversions between
// the tool's UTF-8 texts, the wide calls and the ANSI code page the 27
// exports take.
//
// Texts inside the tool are UTF-8 on Windows (from the wide command line)
// and bytes as the system gives them on Linux.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelo_tool {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

inline bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// `given` resolved lexically: empty and "." parts dropped, ".." taking away
// the part before it (at the top of an absolute path it goes; at the start
// of a relative one it stays), separators made single and native. Nothing
// is asked of the file system, so a link is not looked into: "d/../d/x" is
// "d/x" whatever d is. An empty result is "." (relative) or the root.
// Windows keeps a drive ("C:", "C:\"), a share ("\\server\share\") or a
// device prefix ("\\?\C:\") in front.
std::string LexicalPath(std::string_view given);

// The stored name of a lexical path: separators as '/', without a drive,
// share or device prefix, without leading separators and ".." parts. Empty
// for "." and for a root.
std::string StoredNameOf(std::string_view lexicalPath);

// `base` and a name in it, one separator between them.
std::string JoinPath(const std::string& base, std::string_view name);

// Whether `name` matches `pattern`: '*' any run of characters ('/'
// included), '?' any one character, everything else itself.
bool Matches(std::string_view pattern, std::string_view name);

// Patterns given on the command line, each remembering whether it matched.
class PatternList {
 public:
  void Add(const std::string& pattern);
  bool Empty() const { return patterns_.empty(); }
  // Whether any pattern matches `name` (each one that does is marked).
  bool AnyMatches(std::string_view name);
  // The patterns that matched nothing so far.
  std::vector<std::string> Unmatched() const;

 private:
  struct Pattern {
    std::string text;  // as given
#ifdef _WIN32
    std::string ansi;  // the same in the ANSI code page, for names stored so
#endif
    bool matched = false;
  };
  std::vector<Pattern> patterns_;
};

// The length of the well-formed UTF-8 sequence at text[at], 0 when none
// starts there (shortest forms only, no surrogates, nothing past U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at);
bool IsWellFormedUtf8(std::string_view text);

#ifdef _WIN32
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// `text` (UTF-8) in the ANSI code page; false when a character has no
// place there (nothing is replaced by a look-alike).
bool Utf8ToAnsi(std::string_view text, std::string& ansi);
// A text of the ANSI code page in UTF-8.
std::string AnsiToUtf8(std::string_view text);
#endif

// What the 27 exports take for a path or name of the tool: the ANSI code
// page on Windows, the bytes themselves elsewhere. False when the text has
// no such form.
bool ToExportText(std::string_view text, std::string& out);

// A password as the library takes it, from both interfaces: on Windows in
// the ANSI code page where it fits there (as Windows tools encrypt), else
// its UTF-8 bytes; elsewhere the bytes as typed.
std::string PasswordForLibrary(const std::string& typed);

}  // namespace kelo_tool
