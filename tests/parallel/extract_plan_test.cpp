// The plan of an extraction with workers: entries whose outputs meet share
// a unit, in their order; large units are taken first, largest first, the
// others after them in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parallel/extract_plan.h"

namespace kelo::test {
namespace {

// The units of a plan as lists of positions, in the order of their first
// entries.
std::vector<std::vector<std::uint32_t>> UnitsOf(const TExtractPlan& plan) {
  std::vector<std::vector<std::uint32_t>> units;
  for (std::size_t u = 0; u < plan.Units(); ++u) {
    units.emplace_back(plan.Members.begin() + plan.UnitStart[u],
                       plan.Members.begin() + plan.UnitStart[u + 1]);
  }
  return units;
}

std::vector<TPlannedEntry> EntriesOf(const std::vector<std::string>& paths) {
  std::vector<TPlannedEntry> entries;
  for (const std::string& path : paths) entries.push_back({path, 1});
  return entries;
}

TEST(ExtractPlanTest, EntriesWhoseOutputsMeetShareAUnitInTheirOrder) {
  using Units = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    std::vector<std::string> paths;
    bool foldCase;
    Units units;
  };
  const Case cases[] = {
      {{"a", "b", "c/d", "c/e"}, false, {{0}, {1}, {2}, {3}}},  // sharing a folder is no meeting
      {{"x", "y", "x"}, false, {{0, 2}, {1}}},                  // the same path twice
      {{"a/b", "a", "q"}, false, {{0, 1}, {2}}},                // a file where a folder is needed
      {{"d/", "d/f", "e"}, false, {{0}, {1}, {2}}},             // a folder entry and what is in it
      {{"d/", "d/f", "d"}, false, {{0, 1, 2}}},                 // ... with a file of its name
      {{"d/", "e/d/f"}, false, {{0}, {1}}},                     // a name deeper down is no folder of it
      {{"d", "d/"}, false, {{0, 1}}},                           // a file and a folder of one name
      {{"m\\n", "m/n", "m\\n\\o"}, false, {{0, 1, 2}}},         // either separator
      {{"Readme", "README", "readme/x"}, true, {{0, 1, 2}}},    // case folded
      {{"Readme", "README", "readme/x"}, false, {{0}, {1}, {2}}},
      {{"p/q/r", "s", "p/q", "p"}, false, {{0, 2, 3}, {1}}},    // joined through several
      {{"t/u/v", "t/u/w", "t"}, false, {{0, 1, 2}}},            // through a common owner
      {{"a//b", "a", "c//"}, false, {{0, 1}, {2}}},             // separators doubled
      {{"/p/q", "/p", "p/q"}, false, {{0, 1}, {2}}},            // a leading separator
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? std::string("none") : c.paths.front());
    const std::vector<TPlannedEntry> entries = EntriesOf(c.paths);
    const TExtractPlan plan = PlanExtraction(entries, c.foldCase);
    EXPECT_EQ(UnitsOf(plan), c.units);
    EXPECT_EQ(plan.Schedule.size(), c.units.size());
  }
}

TEST(ExtractPlanTest, UnitsAreTakenLargestFirstTheEarlierOfEqualOnesFirst) {
  std::vector<TPlannedEntry> entries = {
      {"small", 10}, {"large", 5000}, {"middle", 700}, {"pair", 400}, {"pair/x", 400},
      {"same", 700}, {"empty", 0}};
  // Every unit large: all of them largest first.
  const TExtractPlan plan = PlanExtraction(entries, false, 0);
  // Units: small, large, middle, pair+pair/x (800), same, empty.
  ASSERT_EQ(plan.Units(), 6u);
  EXPECT_EQ(plan.Schedule, (std::vector<std::uint32_t>{1, 3, 2, 4, 0, 5}));
  EXPECT_EQ(plan.LargeUnits, 6u);
  // From 700 bytes on: the large ones largest first, then the others in
  // their order.
  const TExtractPlan split = PlanExtraction(entries, false, 700);
  EXPECT_EQ(split.Schedule, (std::vector<std::uint32_t>{1, 3, 2, 4, 0, 5}));
  EXPECT_EQ(split.LargeUnits, 4u);
  const TExtractPlan fewer = PlanExtraction(entries, false, 801);
  EXPECT_EQ(fewer.Schedule, (std::vector<std::uint32_t>{1, 0, 2, 3, 4, 5}));
  EXPECT_EQ(fewer.LargeUnits, 1u);
}

// By default a unit is large from 1 MiB on: a huge entry behind many small
// ones is taken first, the small ones in archive order behind it.
TEST(ExtractPlanTest, AHugeEntryFirstTheSmallOnesInTheirOrder) {
  std::vector<std::string> paths;
  std::vector<TPlannedEntry> entries;
  for (int k = 0; k < 6; ++k) paths.push_back("f" + std::to_string(k));
  for (int k = 0; k < 6; ++k) entries.push_back({paths[k], 1000u * (7 - k)});
  entries[4].Bytes = kLargeUnitBytes;
  entries[2].Bytes = 3 * kLargeUnitBytes;
  const TExtractPlan plan = PlanExtraction(entries, false);
  EXPECT_EQ(plan.Schedule, (std::vector<std::uint32_t>{2, 4, 0, 1, 3, 5}));
  EXPECT_EQ(plan.LargeUnits, 2u);
  // Entries planned apart (a test) go the same way.
  std::vector<std::uint64_t> bytes;
  for (const TPlannedEntry& entry : entries) bytes.push_back(entry.Bytes);
  const TExtractPlan apart = PlanApart(bytes);
  EXPECT_EQ(apart.Schedule, plan.Schedule);
  EXPECT_EQ(apart.LargeUnits, 2u);
  ASSERT_EQ(apart.Units(), 6u);
  for (std::uint32_t u = 0; u < 6; ++u) {
    EXPECT_EQ(apart.UnitStart[u], u);
    EXPECT_EQ(apart.Members[u], u);
  }
}

// Many entries, some meeting: every entry is in exactly one unit.
TEST(ExtractPlanTest, EveryEntryIsInOneUnit) {
  std::vector<std::string> paths;
  for (int k = 0; k < 20000; ++k) {
    paths.push_back("f" + std::to_string(k % 7000) + (k % 5 == 0 ? "/in" : ""));
  }
  const TExtractPlan plan = PlanExtraction(EntriesOf(paths), false);
  std::vector<int> seen(paths.size(), 0);
  for (const std::uint32_t k : plan.Members) ++seen[k];
  for (std::size_t k = 0; k < paths.size(); ++k) ASSERT_EQ(seen[k], 1) << k;
  EXPECT_EQ(plan.Units(), 7000u);
}

}  // namespace
}  // namespace kelo::test
