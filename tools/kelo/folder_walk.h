// The folder walk of `kelo add`: what the paths given on the command line
// hold, as a list of {path to read, stored name} in the order the archive
// gets them (each folder before its contents, the contents of a folder in
// name order).
//
// Paths are resolved lexically ("d/../d/x" is "d/x", "./x" is "x"), and
// there is one item per stored name: the same file given twice or reached
// twice is there once. Links are followed, as Info-ZIP zip follows them,
// and stored under the link's own name: a link to a file is a file with
// the target's content, a link to a folder a folder walked under the link's
// name. What cannot be archived is named on standard error and skipped, the
// rest goes on: a link to a folder above it (walking it would never end), a
// dangling link, a FIFO, socket or device (never opened, so that nothing
// blocks), a file that cannot be read, a folder that cannot be listed (its
// entry is kept, its contents are skipped).
//
// One walk per platform: POSIX readdir on each folder, whose entries tell
// their type, so that a regular file costs no system call of its own unless
// its size is wanted (folder_walk_posix.cpp); Windows FindFirstFileExW with
// wide "\\?\" paths of any length, whose listing gives sizes and attributes
// (folder_walk_win32.cpp).
//
// The list is the seam between the walk and what adds the files: the
// addition queue of the 27 exports now, a writer of the handle interface
// later; both take {source, stored name} in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "paths.h"

namespace kelo_tool {

// One file or folder to add. Both texts are zero-terminated (data() may go
// to a C function) and live as long as the walk.
struct SourceItem {
  std::string_view source;  // the path to read, as the tool names it (UTF-8 on Windows)
  std::string_view stored;  // the stored name: '/' separators, a folder's ending with '/'
  bool folder = false;
  bool readChecked = false;  // the file was found readable during the walk
  std::uint64_t size = 0;    // 0 unless the walk was asked for sizes (or the system gave them)
};

// Why a path was not added, each with its line in the summary.
enum class SkipReason {
  kMissing,          // a path given that does not exist
  kLinkCycle,        // a link to a folder above it
  kDanglingLink,     // a link to nothing
  kNotAFile,         // a FIFO, socket or device
  kUnreadable,       // a file that cannot be read, or a folder that cannot be listed
  kVanished,         // gone (or unreadable) by the time it was read
  kSameName,         // another file of the same stored name is in the list
  kNameNotPassable,  // a name the 27 exports cannot take (see add_command.cpp)
  kCount
};

// How many paths were skipped for each reason, and the lines saying so.
class SkipTally {
 public:
  // Names `path` on standard error with why it is skipped and counts it.
  void Skip(SkipReason reason, std::string_view path, const std::string& detail = {});
  int Total() const;
  // One line per reason: "N skipped: ..." (to `out`).
  void PrintSummary(std::FILE* out) const;

 private:
  int counts_[static_cast<int>(SkipReason::kCount)] = {};
};

// What tells two files apart: device and inode on POSIX; on Windows the
// "\\?\" form of the full path (file IDs are read only for folders).
struct FileIdentity {
#ifdef _WIN32
  std::wstring full;
#else
  std::uint64_t device = 0, inode = 0;
#endif
};

#ifdef _WIN32
// The "\\?\" form of the full path of `path` (UTF-8), which the wide calls
// take at any length.
std::wstring LongPathForm(const std::string& path);
#endif

class FolderWalk {
 public:
  // `exclude` drops items whose stored name matches (folders with their
  // '/'); `archive` is never added (the archive being written). With
  // `wantSizes`, every file's size is read and its reading checked during
  // the walk; without, a regular file's listing entry is enough, and
  // CheckReadable looks at the files later if need be.
  FolderWalk(PatternList& exclude, const std::string& archive, SkipTally& skips, bool wantSizes);
  // Adds `given`: a file, or a folder and everything below it.
  void AddPath(const std::string& given);
  // Whether a cancelling signal stopped the walk.
  bool Cancelled() const { return cancelled_; }
  const std::vector<SourceItem>& Items() const { return items_; }
  // Whether every file's size was read (the walk was asked for sizes).
  bool HasSizes() const { return wantSizes_; }
  // Whether the file of `item` can be read now; when not, it is named and
  // skipped (counted as gone or unreadable).
  bool CheckReadable(const SourceItem& item);

 private:
  // Takes an item unless it is excluded, the archive, or a stored name
  // already taken (by the same file: silently; by another: named).
  void Accept(std::string_view source, std::string_view stored, bool folder, bool readChecked,
              std::uint64_t size, FileIdentity identity);
  bool IsArchive(const FileIdentity& identity, std::string_view name) const;
  bool SameFile(const FileIdentity& a, const FileIdentity& b) const;
  // Whether the files at the two paths are one, asked of the system again.
  bool SameFileOnDisk(std::string_view a, std::string_view b) const;
  // A zero-terminated copy of `text` that lives as long as the walk.
  std::string_view Keep(std::string_view text);

  // What a folder listing (or a path given) found, as each system tells it.
  struct Found;
  // Adds what was found at `path` (stored name `stored`): a file, a folder
  // walked, or a path skipped.
  void TakeFound(const Found& found, const std::string& path, const std::string& stored);
  // The folder's entry, then what it holds, in name order.
  void WalkFolder(const Found& folder, const std::string& path, const std::string& stored);

  // The positions in items_ of every stored name, found by the name itself
  // (on Windows with a to z compared without case, as Windows and the
  // library's search for an entry compare names there).
  struct NameHash {
    const std::vector<SourceItem>* items;
    std::size_t operator()(std::size_t at) const;
  };
  struct NameEqual {
    const std::vector<SourceItem>* items;
    bool operator()(std::size_t a, std::size_t b) const;
  };

  // Before walking the root of stored name `stored`: whether its names can
  // meet those of a root walked before (one holds the other, or one has no
  // name of its own). Only then are names looked up: the names a single
  // root holds are all different.
  void PrepareRoot(const std::string& stored);

  PatternList& exclude_;
  SkipTally& skips_;
  const bool wantSizes_;
  std::vector<SourceItem> items_;
  std::vector<FileIdentity> identities_;  // of each item
  std::vector<std::string> roots_;        // the stored names of the roots walked
  bool lookUpNames_ = false;              // byName_ holds every item and is asked
  std::unordered_set<std::size_t, NameHash, NameEqual> byName_{16, NameHash{&items_},
                                                               NameEqual{&items_}};
  std::vector<std::unique_ptr<char[]>> texts_;  // blocks of the items' texts
  char* textNext_ = nullptr;                    // the free part of the last block
  std::size_t textRoom_ = 0;                    // and its bytes
  FileIdentity archive_;
  std::string archiveName_;  // the last part of the archive's path
  bool haveArchive_ = false;
  bool cancelled_ = false;
#ifdef _WIN32
  // Folders being walked, outermost first, with their file IDs.
  struct Ancestor {
    bool known = false;
    std::uint64_t volume = 0, index = 0;
  };
  std::vector<Ancestor> ancestors_;
#else
  std::vector<FileIdentity> ancestors_;  // folders being walked, outermost first
#endif
};

}  // namespace kelo_tool
