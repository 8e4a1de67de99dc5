// Work spread over worker threads, its outcomes handed on in order.
//
// The pieces of work are the positions 0..n-1 of a plan (parallel/
// extract_plan.h): workers take its units in the plan's schedule and do the
// positions of each unit in order; a large unit is taken alone, the small
// ones that follow it in a run of neighbours (up to kBatchUnits, fewer
// towards the end, so that the last ones still spread over every worker).
// The calling thread hands each position's outcome on in position order,
// as soon as it and every position before it are done.
//
// An outcome that ends the run (`ends` says so, on the worker that made
// it) ends it where a single thread would have ended it: no position
// behind it is started any more, those in front of it are still done and
// handed on, then it, and the run returns. Meanwhile the calling thread
// runs a tick every `paceMs` milliseconds (progress, the cancel test): when
// the tick answers false, or `report` does, no worker starts another
// position, the ones under way are waited for, and the run returns.
//
// When not every thread can be started the ones that did do the work; when
// none can, the run throws (std::system_error) with nothing done.
//
// Each worker has an index (0..workers-1) for the state it keeps of its
// own (a record, work blocks); `work` and `ends` are called on the worker
// threads, `report` and `tick` on the calling thread only. RunInOrderScoped
// makes a `Scope` on each worker thread before its first position, which
// lives until the thread is done: what the thread's whole work needs set up
// once, rather than once per position.
//
// Owns: the threads of one run. Called by: the extraction with workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/extract_plan.h"

namespace kelo {

// The most small units a worker takes at once.
inline constexpr std::size_t kBatchUnits = 32;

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
//
// `drop(position, Outcome&)`, when given, receives on the calling thread,
// after every worker stopped, each outcome that was made but not handed on
// (the positions behind the end of a run that ended or stopped), in
// position order.
template <typename Outcome, typename Scope, typename Work, typename Ends, typename Report,
          typename Tick, typename Drop>
TRunEnd RunInOrderScoped(const TExtractPlan& plan, std::int32_t workers, std::uint32_t paceMs,
                         Work&& work, Ends&& ends, Report&& report, Tick&& tick, Drop&& drop) {
  const std::size_t count = plan.Members.size();
  const std::size_t units = plan.Schedule.size();
  // A worker fills a position's outcome, then marks it ready (release);
  // the calling thread takes it once it sees the mark (acquire). The mutex
  // only guards the schedule and the waits: no lock per position.
  std::vector<std::optional<Outcome>> outcomes(count);
  const std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[count + 1]);
  for (std::size_t k = 0; k < count; ++k) ready[k].store(false, std::memory_order_relaxed);
  std::mutex mutex;
  std::condition_variable done;  // a run of positions was done, or a worker stopped
  std::atomic<bool> stopping{false};
  // Positions behind an outcome that ends the run are not done.
  std::atomic<std::size_t> limit{count};
  std::size_t nextUnit = 0;      // in the schedule (under the mutex)
  std::int32_t running = workers;  // under the mutex

  const auto spread = static_cast<std::size_t>(std::max(workers, 1)) * 4;
  auto body = [&](std::int32_t worker) {
    [[maybe_unused]] const Scope scope{};
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping.load(std::memory_order_relaxed) && nextUnit < units) {
      const std::size_t first = nextUnit;
      const std::size_t take =
          first < plan.LargeUnits ? 1
                                  : std::clamp<std::size_t>((units - first) / spread, 1, kBatchUnits);
      nextUnit = first + take;
      lock.unlock();
      for (std::size_t s = first; s < first + take; ++s) {
        const std::uint32_t unit = plan.Schedule[s];
        for (std::uint32_t m = plan.UnitStart[unit]; m < plan.UnitStart[unit + 1]; ++m) {
          const std::uint32_t position = plan.Members[m];
          // A unit's positions go up: none of it behind the end.
          if (stopping.load(std::memory_order_relaxed) ||
              position > limit.load(std::memory_order_acquire)) {
            break;
          }
          Outcome outcome = work(worker, position);
          if (ends(outcome)) {
            std::size_t at = limit.load(std::memory_order_relaxed);
            while (position < at &&
                   !limit.compare_exchange_weak(at, position, std::memory_order_acq_rel)) {
            }
          }
          outcomes[position].emplace(std::move(outcome));
          ready[position].store(true, std::memory_order_release);
        }
      }
      // The calling thread hands on a run of outcomes at once: woken once
      // the run is done, not for each of its positions.
      lock.lock();
      done.notify_one();
    }
    --running;
    done.notify_one();
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  try {
    for (std::int32_t w = 0; w < workers; ++w) threads.emplace_back(body, w);
  } catch (...) {
    // No thread at all to be had: the run fails before anything was done.
    // Those that started go on alone.
    const std::lock_guard<std::mutex> lock(mutex);
    if (threads.empty()) throw;
    running -= workers - static_cast<std::int32_t>(threads.size());
  }

  TRunEnd end = TRunEnd::kDone;
  for (std::size_t position = 0; position < count && end == TRunEnd::kDone;) {
    if (!ready[position].load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(mutex);
      if (running == 0 && !ready[position].load(std::memory_order_acquire)) {
        // Cannot be while positions are left, but never waits for nobody.
        end = TRunEnd::kStopped;
        break;
      }
      if (!done.wait_for(lock, std::chrono::milliseconds(paceMs), [&] {
            return ready[position].load(std::memory_order_acquire) || running == 0;
          })) {
        lock.unlock();
        if (!tick()) {
          end = TRunEnd::kStopped;
          stopping.store(true, std::memory_order_relaxed);
        }
      }
      continue;
    }
    Outcome outcome = std::move(*outcomes[position]);
    outcomes[position].reset();
    ready[position].store(false, std::memory_order_relaxed);
    const bool last = position == limit.load(std::memory_order_acquire);
    const bool goOn = report(static_cast<std::uint32_t>(position), outcome);
    if (!goOn || last) {
      end = TRunEnd::kEnded;
      stopping.store(true, std::memory_order_relaxed);
    }
    ++position;
  }
  stopping.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  for (std::size_t position = 0; position < count; ++position) {
    if (outcomes[position].has_value()) drop(static_cast<std::uint32_t>(position), *outcomes[position]);
  }
  return end;
}

template <typename Outcome, typename Work, typename Ends, typename Report, typename Tick,
          typename Drop>
TRunEnd RunInOrder(const TExtractPlan& plan, std::int32_t workers, std::uint32_t paceMs,
                   Work&& work, Ends&& ends, Report&& report, Tick&& tick, Drop&& drop) {
  struct TNoScope {};
  return RunInOrderScoped<Outcome, TNoScope>(plan, workers, paceMs, std::forward<Work>(work),
                                             std::forward<Ends>(ends), std::forward<Report>(report),
                                             std::forward<Tick>(tick), std::forward<Drop>(drop));
}

template <typename Outcome, typename Work, typename Ends, typename Report, typename Tick>
TRunEnd RunInOrder(const TExtractPlan& plan, std::int32_t workers, std::uint32_t paceMs,
                   Work&& work, Ends&& ends, Report&& report, Tick&& tick) {
  return RunInOrder<Outcome>(plan, workers, paceMs, std::forward<Work>(work),
                             std::forward<Ends>(ends), std::forward<Report>(report),
                             std::forward<Tick>(tick), [](std::uint32_t, Outcome&) {});
}

}  // namespace kelo
