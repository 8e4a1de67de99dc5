// How the entries of an extraction are spread over workers so that the
// outcome is the one of a single thread.
//
// Entries whose outputs meet are handled by one worker, in the order given:
// the same path twice (the later one finds the earlier's file: skipped, or
// replacing it with overwriting), a file and a folder of the same path
// (whichever comes first decides what the other finds), a file where a
// later entry needs a folder (a folder entry and the entries inside it do
// not meet: whichever comes first makes the folder). On a system whose names fold case, paths
// that differ only in the case of ASCII letters meet too. Entries that meet
// nothing are units of their own. Two entries that only share folders do
// not meet: making a folder that is there already is no failure, so
// folders are made race-free by anyone who needs them.
//
// Workers take the large units first, largest first (by the bytes of their
// entries), so that one large entry is not left for the end while the
// others wait; then the other units in the order of their first entries,
// several neighbours at a time: entries that lie one behind the other in
// the archive are read through one buffer, as a single thread reads them,
// and a worker takes the lock once for a run of small ones.
//
// Owns: nothing but the plan. Called by: the extraction with workers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelo {

// One entry as the plan sees it: where its output goes, relative to the
// destination (parts separated by '/' or '\', a folder's ending with one
// or not), and the bytes it takes to handle it.
struct TPlannedEntry {
  std::string_view Path;
  std::uint64_t Bytes = 0;
};

// The bytes from which a unit counts as large.
inline constexpr std::uint64_t kLargeUnitBytes = std::uint64_t{1} << 20;

struct TExtractPlan {
  // Unit k holds the entries Members[UnitStart[k]] ..
  // Members[UnitStart[k + 1] - 1], positions in the list planned, in
  // increasing order; UnitStart has one element more than there are units.
  std::vector<std::uint32_t> UnitStart;
  std::vector<std::uint32_t> Members;
  // The units in the order workers take them: the first LargeUnits are the
  // large ones, largest first (the earlier of two of the same size first);
  // the others follow in the order of their first entries.
  std::vector<std::uint32_t> Schedule;
  std::size_t LargeUnits = 0;

  std::size_t Units() const { return UnitStart.empty() ? 0 : UnitStart.size() - 1; }
};

// Plans `entries` (at most 2^32 - 1). `foldCase`: paths that differ in the
// case of ASCII letters meet. Units of `largeBytes` and more are large (0:
// every unit, which takes them all largest first).
TExtractPlan PlanExtraction(const std::vector<TPlannedEntry>& entries, bool foldCase,
                            std::uint64_t largeBytes = kLargeUnitBytes);

// The plan of entries none of which meets another (nothing is written: a
// test): each a unit of its own, `bytes[k]` those of entry k; scheduled as
// above.
TExtractPlan PlanApart(const std::vector<std::uint64_t>& bytes,
                       std::uint64_t largeBytes = kLargeUnitBytes);

}  // namespace kelo
