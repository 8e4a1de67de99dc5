#include "parallel/extract_plan.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace kelo {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

char Folded(char c, bool foldCase) {
  return foldCase && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A path without its trailing separators: a folder entry "a/" and a file
// "a" name the same thing on disk.
std::string_view Trimmed(std::string_view path) {
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  return path;
}

// The hash of a path as the plan compares them: '/' and '\' alike, case
// folded when asked for (FNV-1a, 64 bits).
std::uint64_t HashOf(std::string_view path, bool foldCase) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : path) {
    const char k = IsSeparator(c) ? '/' : Folded(c, foldCase);
    hash = (hash ^ static_cast<unsigned char>(k)) * 1099511628211ull;
  }
  return hash;
}

bool SamePath(std::string_view a, std::string_view b, bool foldCase) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = IsSeparator(a[i]) ? '/' : Folded(a[i], foldCase);
    const char y = IsSeparator(b[i]) ? '/' : Folded(b[i], foldCase);
    if (x != y) return false;
  }
  return true;
}

// The entries by their whole paths, in an open-addressing table: slot ->
// position + 1 (0: empty). The first entry of each path is the one found.
class TPathTable {
 public:
  TPathTable(const std::vector<TPlannedEntry>& entries, bool foldCase)
      : entries_(entries), foldCase_(foldCase) {
    std::size_t size = 16;
    while (size < 2 * entries.size()) size *= 2;
    slots_.assign(size, 0);
    hashes_.assign(size, 0);
  }

  // The first entry whose whole path is `path`, or -1; `add` enters
  // `position` for it when there is none.
  std::int64_t Find(std::string_view path, std::int64_t add = -1) {
    return FindHashed(path, HashOf(path, foldCase_), add);
  }

  // The same with the path's hash (HashOf) known.
  std::int64_t FindHashed(std::string_view path, std::uint64_t hash, std::int64_t add = -1) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == 0) {
        if (add >= 0) {
          slots_[slot] = static_cast<std::uint32_t>(add + 1);
          hashes_[slot] = hash;
        }
        return -1;
      }
      const std::uint32_t position = slots_[slot] - 1;
      if (hashes_[slot] == hash && SamePath(Trimmed(entries_[position].Path), path, foldCase_)) {
        return position;
      }
    }
  }

 private:
  const std::vector<TPlannedEntry>& entries_;
  const bool foldCase_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> hashes_;
};

// Union-find over positions, the smaller position the root.
std::uint32_t RootOf(std::vector<std::uint32_t>& parent, std::uint32_t k) {
  while (parent[k] != k) {
    parent[k] = parent[parent[k]];
    k = parent[k];
  }
  return k;
}

void Join(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
  a = RootOf(parent, a);
  b = RootOf(parent, b);
  if (a == b) return;
  if (a < b) {
    parent[b] = a;
  } else {
    parent[a] = b;
  }
}

// The large units first, largest first (stable: the earlier of two of one
// size first), then the others in unit order.
void Schedule(TExtractPlan& plan, const std::vector<std::uint64_t>& bytes,
              std::uint64_t largeBytes) {
  const auto units = static_cast<std::uint32_t>(bytes.size());
  plan.Schedule.resize(units);
  std::iota(plan.Schedule.begin(), plan.Schedule.end(), 0u);
  const auto small = std::stable_partition(
      plan.Schedule.begin(), plan.Schedule.end(),
      [&](std::uint32_t u) { return bytes[u] >= largeBytes; });
  std::stable_sort(plan.Schedule.begin(), small,
                   [&bytes](std::uint32_t a, std::uint32_t b) { return bytes[a] > bytes[b]; });
  plan.LargeUnits = static_cast<std::size_t>(small - plan.Schedule.begin());
}

}  // namespace

TExtractPlan PlanExtraction(const std::vector<TPlannedEntry>& entries, bool foldCase,
                            std::uint64_t largeBytes) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  std::vector<std::uint32_t> parent(count);
  std::iota(parent.begin(), parent.end(), 0u);

  // The same path twice.
  TPathTable table(entries, foldCase);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::int64_t first = table.Find(Trimmed(entries[k].Path), k);
    if (first >= 0) Join(parent, static_cast<std::uint32_t>(first), k);
  }
  // A path that is a folder of another entry's path, where one of the
  // entries of that path is a file (a folder entry alone meets nothing
  // there: whoever comes first makes the folder, the other finds it).
  std::vector<std::uint8_t> fileAt(count, 0);  // by the root of a path's entries
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::string_view path = entries[k].Path;
    if (!path.empty() && !IsSeparator(path.back())) fileAt[RootOf(parent, k)] = 1;
  }
  std::vector<std::uint32_t> pathRoot(count);
  for (std::uint32_t k = 0; k < count; ++k) pathRoot[k] = RootOf(parent, k);
  // The folders the previous path looked up, in order, with what they
  // found: a path that begins as the previous one (entries of one folder
  // follow each other) takes the answers for the folders of the part they
  // share without looking again.
  std::string_view previous;
  std::vector<std::pair<std::size_t, std::int64_t>> previousFolders, folders;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::string_view path = Trimmed(entries[k].Path);
    std::size_t shared = 0;  // the characters the path has in common with the previous one
    while (shared < path.size() && shared < previous.size() && path[shared] == previous[shared]) {
      ++shared;
    }
    folders.clear();
    // Every folder of the path, the text in front of a separator without
    // its own trailing ones, looked up with the hash of the scan so far
    // (taken character by character, the prefix's is on the way): a run of
    // separators names one folder, at its first one; a run at the start
    // names the empty path.
    constexpr std::uint64_t kEmptyHash = 14695981039346656037ull;
    std::uint64_t hash = kEmptyHash;
    for (std::size_t at = 0; at < path.size(); ++at) {
      const char c = path[at];
      const bool folderEnds = IsSeparator(c) && at > 0 &&
                              (!IsSeparator(path[at - 1]) || at == 1);
      if (folderEnds) {
        // Below `shared` both paths are the same up to and with this
        // separator: the previous one looked this folder up as its
        // folders.size()-th.
        const std::size_t nth = folders.size();
        std::int64_t owner = -1;
        if (at < shared && nth < previousFolders.size() && previousFolders[nth].first == at) {
          owner = previousFolders[nth].second;
        } else {
          const bool empty = IsSeparator(path[at - 1]);  // "//..." names ""
          owner = table.FindHashed(path.substr(0, empty ? 0 : at), empty ? kEmptyHash : hash);
        }
        folders.emplace_back(at, owner);
        if (owner >= 0 && fileAt[pathRoot[static_cast<std::size_t>(owner)]] != 0) {
          Join(parent, static_cast<std::uint32_t>(owner), k);
        }
      }
      const char key = IsSeparator(c) ? '/' : Folded(c, foldCase);
      hash = (hash ^ static_cast<unsigned char>(key)) * 1099511628211ull;
    }
    previous = path;
    previousFolders.swap(folders);
  }

  // Units in the order of their first entries, each with its entries in
  // order.
  TExtractPlan plan;
  std::vector<std::uint32_t> unitOf(count);
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t root = RootOf(parent, k);
    if (root == k) {
      unitOf[k] = static_cast<std::uint32_t>(sizes.size());
      sizes.push_back(0);
    } else {
      unitOf[k] = unitOf[root];
    }
    ++sizes[unitOf[k]];
  }
  const auto units = static_cast<std::uint32_t>(sizes.size());
  plan.UnitStart.assign(units + 1, 0);
  for (std::uint32_t u = 0; u < units; ++u) plan.UnitStart[u + 1] = plan.UnitStart[u] + sizes[u];
  plan.Members.resize(count);
  std::vector<std::uint32_t> fill(plan.UnitStart.begin(), plan.UnitStart.end() - 1);
  std::vector<std::uint64_t> bytes(units, 0);
  for (std::uint32_t k = 0; k < count; ++k) {
    plan.Members[fill[unitOf[k]]++] = k;
    bytes[unitOf[k]] += entries[k].Bytes;
  }
  Schedule(plan, bytes, largeBytes);
  return plan;
}

TExtractPlan PlanApart(const std::vector<std::uint64_t>& bytes, std::uint64_t largeBytes) {
  const auto count = static_cast<std::uint32_t>(bytes.size());
  TExtractPlan plan;
  plan.UnitStart.resize(std::size_t{count} + 1);
  std::iota(plan.UnitStart.begin(), plan.UnitStart.end(), 0u);
  plan.Members.resize(count);
  std::iota(plan.Members.begin(), plan.Members.end(), 0u);
  Schedule(plan, bytes, largeBytes);
  return plan;
}

}  // namespace kelo
