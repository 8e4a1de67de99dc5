// Work spread over worker threads, its outcomes handed on in order.
//
// The pieces of work are the positions 0..n-1 of a plan (parallel/
// extract_plan.h): workers take its units in the plan's schedule and do the
// positions of each unit in order, one unit at a time; the calling thread
// hands each position's outcome on in position order, as soon as it and
// every position before it are done.
//
// An outcome that ends the run (`ends` says so, on the worker that made
// it) ends it where a single thread would have ended it: no position
// behind it is started any more, those in front of it are still done and
// handed on, then it, and the run returns. Meanwhile the calling thread
// runs a tick every `paceMs` milliseconds (progress, the cancel test): when
// the tick answers false, or `report` does, no worker starts another
// position, the ones under way are waited for, and the run returns.
//
// Each worker has an index (0..workers-1) for the state it keeps of its
// own (a record, work blocks); `work` and `ends` are called on the worker
// threads, `report` and `tick` on the calling thread only.
//
// Owns: the threads of one run. Called by: the extraction with workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "parallel/extract_plan.h"

namespace kelo {

// What became of a run.
enum class TRunEnd {
  kDone,      // every position was done and reported
  kStopped,   // a tick answered false
  kEnded,     // an outcome ended the run, or report answered false
};

// Outcome: what `work` gives for a position (movable). work(worker,
// position) -> Outcome; ends(const Outcome&) -> bool; report(position,
// Outcome&) -> bool (false ends the run after this outcome); tick() -> bool
// (false stops the run).
template <typename Outcome, typename Work, typename Ends, typename Report, typename Tick>
TRunEnd RunInOrder(const TExtractPlan& plan, std::int32_t workers, std::uint32_t paceMs,
                   Work&& work, Ends&& ends, Report&& report, Tick&& tick) {
  const std::size_t count = plan.Members.size();
  std::vector<std::optional<Outcome>> outcomes(count);
  std::mutex mutex;
  std::condition_variable done;  // a position was done, or a worker stopped
  bool stopping = false;
  std::size_t limit = count;     // positions behind an outcome that ends the run are not done
  std::size_t nextUnit = 0;      // in the schedule
  std::size_t waitingFor = 0;    // the position the calling thread reports next
  std::int32_t running = workers;

  auto body = [&](std::int32_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping && nextUnit < plan.Schedule.size()) {
      const std::uint32_t unit = plan.Schedule[nextUnit++];
      for (std::uint32_t m = plan.UnitStart[unit]; m < plan.UnitStart[unit + 1]; ++m) {
        const std::uint32_t position = plan.Members[m];
        if (stopping || position > limit) break;  // a unit's positions go up
        lock.unlock();
        Outcome outcome = work(worker, position);
        const bool last = ends(outcome);
        lock.lock();
        if (last && position < limit) limit = position;
        outcomes[position].emplace(std::move(outcome));
        if (position == waitingFor) done.notify_one();
      }
    }
    --running;
    done.notify_one();
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  try {
    for (std::int32_t w = 0; w < workers; ++w) threads.emplace_back(body, w);
  } catch (...) {
    // No thread to be had: those started stop again, and the run fails.
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    for (std::thread& thread : threads) thread.join();
    throw;
  }

  TRunEnd end = TRunEnd::kDone;
  std::unique_lock<std::mutex> lock(mutex);
  for (std::size_t position = 0; position < count && end == TRunEnd::kDone;) {
    waitingFor = position;
    if (!outcomes[position].has_value()) {
      if (running == 0) {  // cannot be while positions are left, but never waits for nobody
        end = TRunEnd::kStopped;
        break;
      }
      if (!done.wait_for(lock, std::chrono::milliseconds(paceMs),
                         [&] { return outcomes[position].has_value() || running == 0; })) {
        lock.unlock();
        const bool goOn = tick();
        lock.lock();
        if (!goOn) {
          end = TRunEnd::kStopped;
          stopping = true;
        }
      }
      continue;
    }
    Outcome outcome = std::move(*outcomes[position]);
    outcomes[position].reset();
    const bool last = position == limit;
    lock.unlock();
    const bool goOn = report(static_cast<std::uint32_t>(position), outcome);
    lock.lock();
    if (!goOn || last) {
      end = TRunEnd::kEnded;
      stopping = true;
    }
    ++position;
  }
  stopping = true;
  lock.unlock();
  for (std::thread& thread : threads) thread.join();
  return end;
}

}  // namespace kelo
