#include "api/extract_workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/archive_handle.h"
#include "context/context.h"
#include "context/platform.h"
#include "context/progress.h"
#include "context/results.h"
#include "context/work_blocks.h"
#include "extract/entry_output.h"
#include "extract/extract_driver.h"
#include "extract/stream_buffers.h"
#include "parallel/cores.h"
#include "parallel/extract_plan.h"
#include "parallel/ordered_run.h"

namespace kelo::api {
namespace {

#ifdef _WIN32
constexpr bool kNamesFoldCase = true;
#else
constexpr bool kNamesFoldCase = false;
#endif

// How often the calling thread looks at the cancel flag and the progress
// while it waits for the entry it reports next: well within the pace of
// the progress function.
constexpr std::uint32_t kWaitMs = 20;

// What one entry gave on its worker, handed to the archive's record.
struct TEntryOutcome {
  bool HasLine = false;
  std::string Name;
  std::string Outcome;
  std::int32_t Files = 0;
  std::int32_t Skipped = 0;
  std::uint64_t Bytes = 0;
  std::int32_t ResultCode = 0;
  std::string ErrorText;
  bool NoMemory = false;
  // The new file the entry made (nothing when it made none, or replaced
  // one): taken back when the entry lies behind the end of the run.
  std::string MadeFile;
  PathText MadeText = PathText::kNative;
};

// A worker's record and what it publishes for the progress of the run.
struct TWorker {
  TZipContext Ctx;
  TEntryOutcome* Current = nullptr;  // the outcome of the entry under way
  std::atomic<std::uint64_t> Files{0};
  std::atomic<std::uint64_t> Bytes{0};
};

// The result line of an entry on a worker: kept for the calling thread.
void KeepLine(TZipContext& Ctx, std::string_view name, std::string_view outcome) {
  auto* worker = static_cast<TWorker*>(Ctx.ResultLineUser);
  TEntryOutcome& out = *worker->Current;
  out.HasLine = true;
  out.Name.assign(name);
  out.Outcome.assign(outcome);
}

// The progress function of a worker's record, called at its checkpoints:
// publishes how far the worker got, for the one progress of the run.
std::int32_t KELO_API PublishProgress(void* user, std::uint64_t entriesDone,
                                      std::uint64_t bytesDone, std::uint64_t /*bytesTotal*/) {
  auto* worker = static_cast<TWorker*>(user);
  worker->Files.store(entriesDone, std::memory_order_relaxed);
  worker->Bytes.store(bytesDone, std::memory_order_relaxed);
  return 0;
}

// The record of a worker: the archive shared, the options of the run.
void SetUpWorker(TWorker& worker, const TZipContext& Ctx) {
  TZipContext& w = worker.Ctx;
  PoisonRecordGaps(w);
  ShareArchive(w, Ctx);
  w.DestFolder = Ctx.DestFolder;
  w.DestFolderUtf8 = Ctx.DestFolderUtf8;
  w.Password = Ctx.Password;
  w.OverwriteFiles = Ctx.OverwriteFiles;
  w.KeepPaths = Ctx.KeepPaths;
  w.TestOnly = Ctx.TestOnly;
  w.Utf8Output = Ctx.Utf8Output;
  w.SkipUnsupported = Ctx.SkipUnsupported;
  w.CreationMask = Ctx.CreationMask;
  w.ResultLineHook = KeepLine;
  w.ResultLineUser = &worker;
  w.HandleProgress = PublishProgress;
  w.HandleProgressUser = &worker;
  BeginProgress(w);
  ResetArchiveBuffer(w);
}

// A worker's record leaves the run without the password, and without the
// archive's file (which is the archive's).
struct TWorkerRecords {
  std::vector<std::unique_ptr<TWorker>> All;
  ~TWorkerRecords() {
    for (const std::unique_ptr<TWorker>& worker : All) {
      TZipContext& w = worker->Ctx;
      AbandonExtraction(w);
      ReleaseInputEnd(w);
      std::fill(w.Password.begin(), w.Password.end(), '\0');
      w.Password.clear();
      w.Key0 = w.Key1 = w.Key2 = 0;
      w.ArchiveHandle = kNoFile;
      w.ArchiveMemory = nullptr;
    }
  }
};

// Entry `entry` (of position `position`) on worker `worker`.
TEntryOutcome RunEntry(TWorker& worker, const TZipContext& Ctx, std::uint32_t entry) {
  TEntryOutcome out;
  TZipContext& w = worker.Ctx;
  worker.Current = &out;
  const std::int32_t files = w.FilesDone;
  const std::int32_t skipped = w.SkippedFiles;
  const std::uint64_t bytes = w.BytesDone;
  ResetResult(w);
  try {
    const GuardedOperation guarded;
    ExtractCheckedEntry(w, Ctx.EntryList[entry], static_cast<std::int32_t>(entry));
  } catch (const std::bad_alloc&) {
    AbandonExtraction(w);
    out.NoMemory = true;
  }
  out.Files = w.FilesDone - files;
  out.Skipped = w.SkippedFiles - skipped;
  out.Bytes = w.BytesDone - bytes;
  out.ResultCode = w.ResultCode;
  if (w.ResultCode != 0) out.ErrorText = w.LastErrorText;
  if (w.EntryMadeNewFile && w.ResultCode == 0) {
    out.MadeFile = w.WrittenPath;
    out.MadeText = w.OutputText;
    w.EntryMadeNewFile = false;
  }
  worker.Current = nullptr;
  worker.Files.store(static_cast<std::uint64_t>(w.FilesDone), std::memory_order_relaxed);
  worker.Bytes.store(w.BytesDone, std::memory_order_relaxed);
  return out;
}

}  // namespace

bool ExtractWithWorkers(TZipContext& Ctx, std::int32_t threads,
                        const std::vector<std::uint64_t>* order) {
  if (threads == 1) return false;
  const std::size_t count = order != nullptr ? order->size() : Ctx.EntryList.size();
  if (count < 2 || count >= std::numeric_limits<std::uint32_t>::max()) return false;
  // One worker (one usable core, or one asked for): the range is the
  // caller's, entry by entry, with no plan and no pass over the headers first.
  if (WorkerCount(threads, count) < 2) return false;

  // The entries in the order they are handled.
  std::vector<std::uint32_t> entries(count);
  for (std::size_t k = 0; k < count; ++k) {
    entries[k] = static_cast<std::uint32_t>(order != nullptr ? (*order)[k] : k);
  }

  // What one thread would have set up at the start.
  const ForgetPassword forget(Ctx);
  Ctx.FolderStamps.clear();
  Ctx.CreationMask = kRestoresUnixMetadata ? OsCreationMask() : 0;
  struct StampFoldersAfterwards {
    TZipContext& Ctx;
    ~StampFoldersAfterwards() { StampFolders(Ctx); }
  } const stamps{Ctx};
  Ctx.OperResults.clear();
  ResetArchiveBuffer(Ctx);
  BeginProgress(Ctx);

  // Where one thread would end for the archive's layout, before any data.
  std::size_t end = 0;
  std::int32_t layoutCode = 0;
  std::string layoutText;
  end = FindLayoutFailure(Ctx, entries);
  if (end < count) {
    layoutCode = Ctx.ResultCode;
    layoutText = Ctx.LastErrorText;
    ResetResult(Ctx);
  }

  // The plan of the entries in front of it.
  std::vector<TPlannedEntry> planned(end);
  std::vector<std::string> paths(Ctx.TestOnly ? 0 : end);
  for (std::size_t k = 0; k < end; ++k) {
    const TZFItem& item = Ctx.EntryList[entries[k]];
    planned[k].Bytes = item.UncompressedSize > item.CompressedSize ? item.UncompressedSize
                                                                   : item.CompressedSize;
    if (Ctx.TestOnly) {
      // Nothing is written: no entry meets another. Each path its own.
      continue;
    }
    EntryOutputPath(Ctx, entries[k], paths[k]);
    planned[k].Path = paths[k];
  }
  TExtractPlan plan;
  if (Ctx.TestOnly) {
    plan.UnitStart.resize(end + 1);
    plan.Members.resize(end);
    for (std::size_t k = 0; k <= end; ++k) plan.UnitStart[k] = static_cast<std::uint32_t>(k);
    for (std::size_t k = 0; k < end; ++k) plan.Members[k] = static_cast<std::uint32_t>(k);
    plan.Schedule.resize(end);
    for (std::size_t k = 0; k < end; ++k) plan.Schedule[k] = static_cast<std::uint32_t>(k);
    std::stable_sort(plan.Schedule.begin(), plan.Schedule.end(),
                     [&planned](std::uint32_t a, std::uint32_t b) {
                       return planned[a].Bytes > planned[b].Bytes;
                     });
  } else {
    plan = PlanExtraction(planned, kNamesFoldCase);
  }
  paths.clear();
  paths.shrink_to_fit();
  planned.clear();
  planned.shrink_to_fit();

  const std::int32_t workers = WorkerCount(threads, plan.Units());
  TWorkerRecords records;
  if (workers > 1) {
    records.All.reserve(static_cast<std::size_t>(workers));
    for (std::int32_t k = 0; k < workers; ++k) {
      records.All.push_back(std::make_unique<TWorker>());
      SetUpWorker(*records.All.back(), Ctx);
    }
  }
  std::vector<std::unique_ptr<WorkLease>> leases;
  for (const std::unique_ptr<TWorker>& worker : records.All) {
    leases.push_back(std::make_unique<WorkLease>(worker->Ctx, kStreamWork | kInflateWork));
  }

  // Stops every worker: the entries under way end as cancelled ones do.
  auto stopWorkers = [&records] {
    for (const std::unique_ptr<TWorker>& worker : records.All) {
      worker->Ctx.CancelFlag.store(1, std::memory_order_relaxed);
    }
  };
  // The counts of the entries reported so far, and the progress summed
  // over the workers while they run.
  std::int32_t files = 0;
  std::int32_t skipped = 0;
  std::uint64_t bytes = 0;
  auto checkpoint = [&]() -> bool {
    std::uint64_t sumFiles = 0, sumBytes = 0;
    for (const std::unique_ptr<TWorker>& worker : records.All) {
      sumFiles += worker->Files.load(std::memory_order_relaxed);
      sumBytes += worker->Bytes.load(std::memory_order_relaxed);
    }
    Ctx.FilesDone = static_cast<std::int32_t>(std::max<std::uint64_t>(sumFiles, files));
    Ctx.BytesDone = std::max(sumBytes, bytes);
    ProgressCheckpoint(Ctx, 3);
    Ctx.FilesDone = files;
    Ctx.BytesDone = bytes;
    if (Ctx.ResultCode == 0) return true;
    stopWorkers();
    return false;
  };

  bool noMemory = false;
  TRunEnd run = TRunEnd::kDone;
  if (workers > 1) {
    try {
      const GuardedOperation guarded;  // the callbacks on this thread
      run = RunInOrder<TEntryOutcome>(
          plan, workers, kWaitMs,
          [&](std::int32_t worker, std::uint32_t position) {
            return RunEntry(*records.All[static_cast<std::size_t>(worker)], Ctx,
                            entries[position]);
          },
          [](const TEntryOutcome& out) { return out.ResultCode != 0 || out.NoMemory; },
          [&](std::uint32_t position, TEntryOutcome& out) -> bool {
            Ctx.CurrentEntry = static_cast<std::int32_t>(entries[position]);
            files += out.Files;
            skipped += out.Skipped;
            bytes += out.Bytes;
            Ctx.FilesDone = files;
            Ctx.SkippedFiles = skipped;
            Ctx.BytesDone = bytes;
            if (out.HasLine) {
              if (Ctx.ResultLineHook != nullptr) {
                Ctx.ResultLineHook(Ctx, out.Name, out.Outcome);
              } else {
                Ctx.OperResults.push_back(out.Name, out.Outcome);
              }
            }
            if (Ctx.ResultCode == 0 && out.NoMemory) noMemory = true;
            if (Ctx.ResultCode == 0 && out.ResultCode != 0) {
              Ctx.ResultCode = out.ResultCode;
              Ctx.LastErrorText = out.ErrorText;
            }
            if (Ctx.ResultCode != 0 || noMemory) {
              stopWorkers();
              return false;
            }
            return checkpoint();
          },
          checkpoint,
          [&](std::uint32_t /*position*/, TEntryOutcome& out) {
            // Behind the end: one thread would not have made it.
            if (!out.MadeFile.empty()) OsDelete(out.MadeFile, out.MadeText);
          });
    } catch (const std::system_error&) {
      // No thread to be had, nothing done: one thread does it all.
      leases.clear();
      records.All.clear();
      return false;
    }
  } else {
    // One unit (every entry meets the others), or one worker: this thread
    // takes the entries in order, as ExtractRange would.
    const WorkLease lease(Ctx, kStreamWork | kInflateWork);
    const GuardedOperation guarded;
    for (std::size_t k = 0; k < end; ++k) {
      if (!ExtractCheckedEntry(Ctx, Ctx.EntryList[entries[k]],
                               static_cast<std::int32_t>(entries[k]))) {
        run = TRunEnd::kEnded;
        break;
      }
    }
    ReleaseInputEnd(Ctx);
  }
  (void)run;

  // Folders get their times and permissions when every worker is done.
  for (const std::unique_ptr<TWorker>& worker : records.All) {
    std::vector<TZipContext::TFolderStamp>& theirs = worker->Ctx.FolderStamps;
    Ctx.FolderStamps.insert(Ctx.FolderStamps.end(), std::make_move_iterator(theirs.begin()),
                            std::make_move_iterator(theirs.end()));
    theirs.clear();
  }
  if (noMemory) throw std::bad_alloc();
  // Every entry in front of a failure of the layout was done: then it.
  if (Ctx.ResultCode == 0 && end < count) {
    Ctx.CurrentEntry = static_cast<std::int32_t>(entries[end]);
    Fail(Ctx, layoutCode, layoutText);
  }
  return true;
}

}  // namespace kelo::api
