// Work on worker threads, reported in order: every position once, in
// position order, each unit's positions in order on one worker; a tick that
// answers false and an outcome that ends the run stop it with no position
// started afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "parallel/ordered_run.h"

namespace kelo::test {
namespace {

struct Done {
  std::uint32_t position = 0;
  std::int32_t worker = -1;
  std::uint64_t sequence = 0;  // the worker's count when it did it
};

// `count` positions, `sharing` units; of sizes in a scrambled order, all
// taken as large (largest first), or all of one small size (the schedule
// then takes them in position order, several at a time).
TExtractPlan PlanOf(std::size_t count, std::size_t sharing, bool scrambled = true) {
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < count; ++k) paths.push_back("p" + std::to_string(k % sharing));
  std::vector<TPlannedEntry> entries;
  for (std::size_t k = 0; k < count; ++k) {
    entries.push_back({paths[k], scrambled ? (k * 7919) % 1000 : 1});
  }
  // The views stay valid while paths lives: PlanExtraction keeps none.
  return PlanExtraction(entries, false, scrambled ? 0 : kLargeUnitBytes);
}

TEST(OrderedRunTest, EveryPositionOnceInOrderEachUnitOnOneWorkerInOrder) {
  for (const int run : {0, 1, 2, 3, 4, 5}) {
    const std::int32_t workers = run % 3 == 0 ? 1 : run % 3 == 1 ? 2 : 7;
    const bool scrambled = run < 3;  // largest first, or runs of neighbours
    SCOPED_TRACE(workers);
    SCOPED_TRACE(scrambled);
    const TExtractPlan plan = PlanOf(3000, 1000, scrambled);  // units of three positions
    std::vector<std::atomic<std::uint64_t>> sequences(static_cast<std::size_t>(workers));
    std::vector<Done> reported;
    const TRunEnd end = RunInOrder<Done>(
        plan, workers, 5,
        [&](std::int32_t worker, std::uint32_t position) {
          return Done{position, worker, sequences[static_cast<std::size_t>(worker)]++};
        },
        [](const Done&) { return false; },
        [&](std::uint32_t position, Done& done) {
          EXPECT_EQ(done.position, position);
          reported.push_back(done);
          return true;
        },
        [] { return true; });
    EXPECT_EQ(end, TRunEnd::kDone);
    ASSERT_EQ(reported.size(), 3000u);
    for (std::size_t k = 0; k < reported.size(); ++k) ASSERT_EQ(reported[k].position, k);
    for (std::size_t u = 0; u < plan.Units(); ++u) {
      const Done& first = reported[plan.Members[plan.UnitStart[u]]];
      for (std::uint32_t m = plan.UnitStart[u] + 1; m < plan.UnitStart[u + 1]; ++m) {
        const Done& later = reported[plan.Members[m]];
        EXPECT_EQ(later.worker, first.worker) << "unit " << u;
        EXPECT_GT(later.sequence, reported[plan.Members[m - 1]].sequence) << "unit " << u;
      }
    }
  }
}

// The outcome of position 100 ends the run: the positions in front of it
// are all reported, in order, even those done last (largest first puts
// the small ones at the end), and none behind it starts afterwards.
TEST(OrderedRunTest, AnOutcomeThatEndsTheRunEndsItWhereOneThreadWould) {
  for (const bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled);
    const TExtractPlan plan = PlanOf(5000, 5000, scrambled);
    std::atomic<int> startedBehind{0};
    std::atomic<bool> endReported{false};
    std::vector<std::uint32_t> reported;
    const TRunEnd end = RunInOrder<Done>(
        plan, 4, 5,
        [&](std::int32_t worker, std::uint32_t position) {
          // In position order, a position behind the end waits until the
          // end was handed on; each worker can be in one such at most.
          if (position > 100 && !scrambled) {
            ++startedBehind;
            while (!endReported.load()) std::this_thread::yield();
          }
          return Done{position, worker, 0};
        },
        [](const Done& done) { return done.position == 100; },
        [&](std::uint32_t position, Done&) {
          reported.push_back(position);
          if (position == 100) endReported = true;
          return true;
        },
        [] { return true; });
    EXPECT_EQ(end, TRunEnd::kEnded);
    ASSERT_EQ(reported.size(), 101u);
    for (std::size_t k = 0; k < reported.size(); ++k) EXPECT_EQ(reported[k], k);
    EXPECT_LE(startedBehind.load(), 4) << "positions behind the end were started";
  }
}

// A report that answers false ends the run after it.
TEST(OrderedRunTest, AReportThatAnswersFalseEndsTheRun) {
  const TExtractPlan plan = PlanOf(300, 300, false);
  std::vector<std::uint32_t> reported;
  const TRunEnd end = RunInOrder<Done>(
      plan, 3, 5, [](std::int32_t worker, std::uint32_t position) { return Done{position, worker, 0}; },
      [](const Done&) { return false; },
      [&](std::uint32_t position, Done&) {
        reported.push_back(position);
        return position != 42;
      },
      [] { return true; });
  EXPECT_EQ(end, TRunEnd::kEnded);
  EXPECT_EQ(reported.size(), 43u);
}

TEST(OrderedRunTest, ATickThatAnswersFalseStopsTheRun) {
  const TExtractPlan plan = PlanOf(64, 64);
  std::atomic<bool> released{false};
  std::atomic<int> finished{0};
  int ticks = 0;
  const TRunEnd end = RunInOrder<Done>(
      plan, 3, 1,
      [&](std::int32_t worker, std::uint32_t position) {
        // The first position waits until the run is stopped.
        while (position == 0 && !released.load()) std::this_thread::yield();
        ++finished;
        return Done{position, worker, 0};
      },
      [](const Done&) { return false; },
      [&](std::uint32_t, Done&) { return true; },
      [&] {
        if (++ticks < 3) return true;
        released = true;
        return false;
      });
  EXPECT_EQ(end, TRunEnd::kStopped);
  EXPECT_EQ(ticks, 3);
  EXPECT_LE(finished.load(), 64);
}

}  // namespace
}  // namespace kelo::test
