#include "api/writer_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "context/context.h"
#include "context/results.h"

namespace kelo::api {
namespace {

// A worker holds files up to this size in memory; the window as a whole
// holds this much per worker, and never less than twice the largest file.
constexpr std::uint64_t kLargestHeld = std::uint64_t{4} << 20;
constexpr std::uint64_t kBudgetPerWorker = std::uint64_t{8} << 20;
// Entries waiting per worker: enough small files that the workers go on
// while the writer's thread streams a large one in, and while the oldest
// entry (a larger file) is still being made: the entries behind it take no
// more than milliseconds each, so a few dozen per worker would leave the
// workers waiting on it. The budget bounds what they hold.
constexpr std::size_t kWindowPerWorker = 1024;
// The entries waiting for a worker from which one that waits is woken.
constexpr std::size_t kWakeAt = 8;

std::atomic<bool> workersHeld{false};

}  // namespace

void HoldWorkersForTests(bool hold) { workersHeld.store(hold); }

struct TWriterWorkers::TWorker {
  TZipContext Ctx;
  std::unique_ptr<WorkLease> Lease;
  std::thread Thread;
};

TWriterWorkers::TWriterWorkers(std::int32_t count, const std::string& archiveName)
    : largestHeld_(kLargestHeld),
      budget_(std::max<std::uint64_t>(kBudgetPerWorker * static_cast<std::uint64_t>(count),
                                      2 * kLargestHeld)),
      window_(kWindowPerWorker * static_cast<std::size_t>(count)) {
  // The records and their work blocks first: an allocation that fails
  // leaves no thread behind.
  for (std::int32_t k = 0; k < count; ++k) {
    auto worker = std::make_unique<TWorker>();
    worker->Ctx.ArchiveName = archiveName;
    worker->Lease = std::make_unique<WorkLease>(worker->Ctx, kStreamWork | kDeflateWork);
    workers_.push_back(std::move(worker));
  }
  try {
    for (auto& worker : workers_) {
      TWorker& w = *worker;
      w.Thread = std::thread([this, &w] { Work(w); });
    }
  } catch (...) {
    // No thread to be had: those started stop again.
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    jobReady_.notify_all();
    for (auto& worker : workers_) {
      if (worker->Thread.joinable()) worker->Thread.join();
    }
    throw std::bad_alloc();
  }
}

TWriterWorkers::~TWriterWorkers() {
  Cancel();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (auto& worker : workers_) {
    if (worker->Thread.joinable()) worker->Thread.join();
  }
}

bool TWriterWorkers::HasRoom(std::uint64_t weight) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size() < window_ && (held_ == 0 || held_ + weight <= budget_);
}

bool TWriterWorkers::Empty() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.empty();
}

void TWriterWorkers::Push(std::unique_ptr<TAddJob> job) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ += job->Weight;
    jobs_.push_back(std::move(job));
    // A worker at work takes the next entry when it is done; one that
    // waits is woken when nobody is at work, or when entries pile up: a
    // wake-up per entry would cost the writer's thread more than a small
    // file does. TakeOldest wakes them all before it waits.
    const std::size_t waiting = jobs_.size() - next_;
    wake = idle_ > 0 && (idle_ == workers_.size() || waiting >= kWakeAt);
  }
  if (wake) jobReady_.notify_one();
}

void TWriterWorkers::Cancel() {
  for (auto& worker : workers_) worker->Ctx.CancelFlag.store(1, std::memory_order_relaxed);
}

// The kind of a path added without a look at it, as the writer's thread
// finds it without workers: a regular file is opened (into `opened`, the
// handle the writing then reads from), a folder gets its entry under its
// name with '/', a path that is not there fails as it would have when it
// was added. Something else that is there (a FIFO, a file that refuses to
// open) is left to the writing, which refuses it with its reason. False
// when the entry fails here.
bool TWriterWorkers::FindKind(TZipContext& Ctx, TAddJob& job, FileHandle& opened) {
  TEntrySource& source = job.Source;
  opened = OsOpenForReading(source.Path, source.Text, &source.Status);
  if (opened != kNoFile) {
    source.Opened = &opened;
    return true;
  }
  const std::uint32_t attributes = OsGetAttributes(source.Path, source.Text);
  if (attributes == kNoAttributes) {
    FailWithReason(Ctx, 11, text::kCanNotOpen, source.Path, text::kSpaceBang);
    return false;
  }
  if ((attributes & kAttrFolder) != 0) {
    source.IsFolder = true;
    job.Name += '/';
  }
  return true;
}

void TWriterWorkers::Work(TWorker& worker) {
  TZipContext& Ctx = worker.Ctx;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The oldest entry no worker took, past the writer's own.
    auto untaken = [this] {
      while (next_ < jobs_.size() && jobs_[next_]->ByWriter) ++next_;
      return next_ < jobs_.size();
    };
    // While the entries made and not yet written hold the budget, the
    // workers wait for the writer.
    if (!(stopping_ || (held_ < budget_ && untaken()))) {
      ++idle_;
      jobReady_.wait(lock, [&] { return stopping_ || (held_ < budget_ && untaken()); });
      --idle_;
    }
    if (stopping_) return;
    if (workersHeld.load()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
      continue;
    }
    TAddJob& job = *jobs_[next_++];
    lock.unlock();
    ResetResult(Ctx);
    FileHandle opened = kNoFile;
    try {
      if (!job.KindOnWorker || FindKind(Ctx, job, opened)) {
        ProduceAddedEntry(Ctx, job.Source, job.Name, job.Options, job.Made);
      }
    } catch (...) {
      // What an allocation that failed left of the record goes with it.
      AbandonArchive(Ctx);
      Ctx.ResultCode = kNoMemoryCode;
      Ctx.LastErrorText.clear();
    }
    // Not taken by the writing (it failed first): closed here. The writer's
    // thread opens a file handed back to it again.
    if (opened != kNoFile) OsClose(opened);
    job.Source.Opened = nullptr;
    // A file that grew too large since it was added is the writer's.
    const bool tooLarge = Ctx.ResultCode == kSourceTooLarge;
    if (tooLarge) ResetResult(Ctx);
    lock.lock();
    job.ByWriter = tooLarge;
    const std::uint64_t made = job.Made.Bytes.size() + job.Made.Record.size();
    job.Weight += made;
    held_ += made;
    job.SourceBytes = Ctx.SourceSize;
    job.ResultCode = Ctx.ResultCode;
    job.ErrorText = Ctx.LastErrorText;
    job.Done = true;
    // The writer waits for the oldest entry only: the others wake nobody.
    if (jobs_.front().get() == &job) {
      lock.unlock();
      jobDone_.notify_one();
      lock.lock();
    }
  }
}

}  // namespace kelo::api
