// The plan of an extraction with workers: entries whose outputs meet share
// a unit, in their order; units are taken largest first.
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
      {{"d/", "d/f", "e"}, false, {{0, 1}, {2}}},               // a folder entry and what is in it
      {{"d", "d/"}, false, {{0, 1}}},                           // a file and a folder of one name
      {{"m\\n", "m/n", "m\\n\\o"}, false, {{0, 1, 2}}},         // either separator
      {{"Readme", "README", "readme/x"}, true, {{0, 1, 2}}},    // case folded
      {{"Readme", "README", "readme/x"}, false, {{0}, {1}, {2}}},
      {{"p/q/r", "s", "p/q", "p"}, false, {{0, 2, 3}, {1}}},    // joined through several
      {{"t/u/v", "t/u/w", "t"}, false, {{0, 1, 2}}},            // through a common owner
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
  const TExtractPlan plan = PlanExtraction(entries, false);
  // Units: small, large, middle, pair+pair/x (800), same, empty.
  ASSERT_EQ(plan.Units(), 6u);
  EXPECT_EQ(plan.Schedule, (std::vector<std::uint32_t>{1, 3, 2, 4, 0, 5}));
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
