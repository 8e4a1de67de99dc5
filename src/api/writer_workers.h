// The workers of a writer handle with threads: the entries added are made
// on worker threads, each on a record of its own, and written by the
// writer's own thread in the order they were added, so that the archive is
// byte for byte the one a writer without workers writes.
//
// The entries waiting (added, not yet written) form a window: at most a
// thousand or so per worker, and a budget of bytes held (the copies of memory blocks,
// the entries made and not yet written). A call that would go beyond it
// first writes the oldest entries, waiting for them where they are still
// being made, and the workers take no new entry while what they made holds
// the budget; memory stays bounded whatever the number of entries. A file
// too large to be held (larger than LargestHeld when its worker opens it)
// is made by the writer's thread itself when its turn comes, streamed into
// the archive, while the workers go on with the entries behind it.
//
// Owns: the worker threads and their records, the waiting entries.
// Called by: api/writer_handle.cpp, on the writer's thread only (Cancel
// from any thread).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "writer/archive_writer.h"

namespace kelo {
struct TZipContext;
}

namespace kelo::api {

// The code a worker gives an entry it could not make for want of memory.
inline constexpr std::int32_t kNoMemoryCode = -3;

// One added entry on its way into the archive. Its password copy is wiped
// however it goes.
struct TAddJob {
  TAddJob() = default;
  TAddJob(const TAddJob&) = delete;
  TAddJob& operator=(const TAddJob&) = delete;
  ~TAddJob() { std::fill(Options.Password.begin(), Options.Password.end(), '\0'); }

  TEntrySource Source;                // a memory block's Data points into Memory
  std::vector<std::uint8_t> Memory;   // the copy of a memory block
  std::string Name;
  TEntryOptions Options;
  // Made by the writer's thread itself when its turn comes, straight into
  // the archive: a file too large to be held in memory, or an entry copied
  // from an open archive (CopyFrom, its entry CopyIndex, under Name when
  // Renamed).
  bool ByWriter = false;
  TZipContext* CopyFrom = nullptr;
  std::size_t CopyIndex = 0;
  bool Renamed = false;
  // A path added without a look at it: its worker opens it and finds
  // whether it is a file or a folder (whose Name then gets its '/').
  bool KindOnWorker = false;
  std::uint64_t Weight = 0;  // the bytes it holds: a memory block's copy, then what was made
  // Set by the worker that made it.
  bool Done = false;
  std::uint64_t SourceBytes = 0;  // what was read of the source
  TProducedEntry Made;
  std::int32_t ResultCode = 0;
  std::string ErrorText;
};

// For tests: while held, no worker takes a new entry (what an entry's
// source is when its worker comes to it can then be set up for sure).
void HoldWorkersForTests(bool hold);

class TWriterWorkers {
 public:
  // Starts `count` workers, whose failures name the archive `archiveName`.
  TWriterWorkers(std::int32_t count, const std::string& archiveName);
  // Stops the workers (the entries they are making are given up) and waits
  // for them.
  ~TWriterWorkers();
  TWriterWorkers(const TWriterWorkers&) = delete;
  TWriterWorkers& operator=(const TWriterWorkers&) = delete;

  // The largest file a worker makes (larger ones are the writer's) and the
  // bytes the waiting entries may hold together.
  std::uint64_t LargestHeld() const { return largestHeld_; }

  // Whether an entry of `weight` bytes can join the window now.
  bool HasRoom(std::uint64_t weight) const;
  bool Empty() const;
  // Adds an entry at the end of the window.
  void Push(std::unique_ptr<TAddJob> job);
  // The oldest entry of the window, taken out of it once it is made (a
  // writer's entry at once). While it waits, `tick` runs every `paceMs`
  // milliseconds; when it answers false, the wait ends and the result is
  // null.
  template <typename Tick>
  std::unique_ptr<TAddJob> TakeOldest(std::uint32_t paceMs, Tick&& tick);
  // Asks every worker to give up what it is making; from any thread.
  void Cancel();

 private:
  struct TWorker;
  void Work(TWorker& worker);
  static bool FindKind(TZipContext& Ctx, TAddJob& job, FileHandle& opened);

  const std::uint64_t largestHeld_;
  const std::uint64_t budget_;
  const std::size_t window_;
  mutable std::mutex mutex_;
  std::condition_variable jobReady_;   // a worker may take one
  std::condition_variable jobDone_;    // a worker finished one
  std::deque<std::unique_ptr<TAddJob>> jobs_;  // in the order added
  std::size_t next_ = 0;               // the first one no worker took yet
  std::uint64_t held_ = 0;             // the weight of those in jobs_
  std::size_t idle_ = 0;               // workers waiting for an entry
  bool stopping_ = false;
  std::vector<std::unique_ptr<TWorker>> workers_;
};

template <typename Tick>
std::unique_ptr<TAddJob> TWriterWorkers::TakeOldest(std::uint32_t paceMs, Tick&& tick) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (jobs_.empty()) return nullptr;
  for (;;) {
    TAddJob& oldest = *jobs_.front();
    if (oldest.Done || oldest.ByWriter) break;
    // Waiting for an entry: every worker that waits is woken (a Push wakes
    // one only when several entries wait for them).
    if (idle_ > 0 && next_ < jobs_.size()) jobReady_.notify_all();
    if (jobDone_.wait_for(lock, std::chrono::milliseconds(paceMs),
                          [&] { return jobs_.front()->Done; })) {
      break;
    }
    lock.unlock();
    const bool goOn = tick();
    lock.lock();
    if (!goOn) return nullptr;
  }
  std::unique_ptr<TAddJob> job = std::move(jobs_.front());
  jobs_.pop_front();
  // A writer's entry was never taken by a worker: next_ counted past it.
  if (next_ > 0) --next_;
  const bool overBudget = held_ >= budget_;
  held_ -= job->Weight;
  // The workers wait for the writer only while the budget is held.
  const bool wake = overBudget && held_ < budget_ && idle_ > 0;
  lock.unlock();
  if (wake) jobReady_.notify_all();
  return job;
}

}  // namespace kelo::api
