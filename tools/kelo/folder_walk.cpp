// The parts of the folder walk that both systems share: the skip tally and
// the one item per stored name.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>

#include "folder_walk.h"
#include "terminal.h"

namespace kelo_tool {
namespace {

struct SkipText {
  const char* named;    // after the path on standard error
  const char* one;      // the summary line for one path
  const char* several;  // and for several
};

constexpr SkipText kSkipTexts[] = {
    {"no such file or folder", "no such file or folder", "no such file or folder"},
    {"a link to a folder above it", "a link to a folder above it",
     "links to a folder above them"},
    {"a link that leads nowhere", "a dangling link", "dangling links"},
    {"not a file or folder", "not a file or folder (FIFO, socket or device)",
     "not files or folders (FIFOs, sockets or devices)"},
    {"cannot be read", "cannot be read", "cannot be read"},
    {"gone or unreadable when it was to be added", "gone or unreadable when it was to be added",
     "gone or unreadable when they were to be added"},
    {"its stored name is taken by another file", "its stored name was taken by another file",
     "their stored names were taken by other files"},
    {"a name the library cannot open", "a name the library cannot open",
     "names the library cannot open"},
};
static_assert(std::size(kSkipTexts) == static_cast<std::size_t>(SkipReason::kCount));

// A to z as A to Z, on Windows only (see NameHash).
char NameKeyChar(char c) {
#ifdef _WIN32
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
#else
  return c;
#endif
}

}  // namespace

void SkipTally::Skip(SkipReason reason, std::string_view path, const std::string& detail) {
  const auto at = static_cast<std::size_t>(reason);
  ++counts_[at];
  std::string text = Shown(path, TextFrom::kTool) + ": skipped: ";
  text += detail.empty() ? kSkipTexts[at].named : detail;
  Complain(text);
}

int SkipTally::Total() const {
  int total = 0;
  for (const int count : counts_) total += count;
  return total;
}

void SkipTally::PrintSummary(std::FILE* out) const {
  for (std::size_t at = 0; at < std::size(kSkipTexts); ++at) {
    if (counts_[at] == 0) continue;
    std::fprintf(out, "%d skipped: %s\n", counts_[at],
                 counts_[at] == 1 ? kSkipTexts[at].one : kSkipTexts[at].several);
  }
}

std::size_t FolderWalk::NameHash::operator()(std::size_t at) const {
  const std::string_view name = (*items)[at].stored;
#ifdef _WIN32
  // FNV-1a over the name with a to z as A to Z.
  std::size_t hash = static_cast<std::size_t>(2166136261u);
  for (const char c : name) {
    hash = (hash ^ static_cast<unsigned char>(NameKeyChar(c))) * static_cast<std::size_t>(16777619u);
  }
  return hash;
#else
  return std::hash<std::string_view>{}(name);
#endif
}

bool FolderWalk::NameEqual::operator()(std::size_t a, std::size_t b) const {
  const std::string_view x = (*items)[a].stored;
  const std::string_view y = (*items)[b].stored;
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (NameKeyChar(x[k]) != NameKeyChar(y[k])) return false;
  }
  return true;
}

std::string_view FolderWalk::Keep(std::string_view text) {
  constexpr std::size_t kBlockBytes = 1 << 16;
  if (text.size() + 1 > textRoom_) {
    textRoom_ = std::max(kBlockBytes, text.size() + 1);
    texts_.push_back(std::unique_ptr<char[]>(new char[textRoom_]));  // not zeroed
    textNext_ = texts_.back().get();
  }
  char* at = textNext_;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  textNext_ += text.size() + 1;
  textRoom_ -= text.size() + 1;
  return {at, text.size()};
}

void FolderWalk::Accept(std::string_view source, std::string_view stored, bool folder,
                        bool readChecked, std::uint64_t size, FileIdentity identity) {
  if (!exclude_.Empty() && exclude_.AnyMatches(stored)) return;
  if (!folder && IsArchive(identity, source)) return;
  SourceItem item;
  item.source = Keep(source);
  // A path given as a plain relative one is its own stored name, and so
  // is every path below it: one copy serves both.
  const bool same = (stored.data() == source.data() && stored.size() == source.size()) ||
                    stored == source;
  item.stored = same ? item.source : Keep(stored);
  item.folder = folder;
  item.readChecked = readChecked;
  item.size = size;
  items_.push_back(item);
  if (!lookUpNames_) {
    identities_.push_back(std::move(identity));
    return;
  }
  const auto [found, added] = byName_.insert(items_.size() - 1);
  if (!added) {
    const SourceItem& first = items_[*found];
    if (!SameFile(identities_[*found], identity) && !SameFileOnDisk(first.source, item.source)) {
      skips_.Skip(SkipReason::kSameName, item.source,
                  "its stored name " + Shown(item.stored, TextFrom::kTool) + " is that of " +
                      Shown(first.source, TextFrom::kTool));
    }
    items_.pop_back();
    return;
  }
  identities_.push_back(std::move(identity));
}

void FolderWalk::PrepareRoot(const std::string& stored) {
  const auto related = [](std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    if (a.empty()) return true;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (NameKeyChar(a[k]) != NameKeyChar(b[k])) return false;
    }
    return a.size() == b.size() || b[a.size()] == '/';
  };
  for (const std::string& before : roots_) {
    if (lookUpNames_ || !related(before, stored)) continue;
    lookUpNames_ = true;
    byName_.reserve(items_.size() * 2);
    for (std::size_t k = 0; k < items_.size(); ++k) byName_.insert(k);
  }
  roots_.push_back(stored);
}

}  // namespace kelo_tool
