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
#include <thread>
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

// The folders' times and permissions, with `threads` threads: the folders
// of one depth at a time, the deepest first, each depth spread over the
// threads. A folder inside another is done before it, as StampFolders does
// it on one thread (the outer one's permissions may close it), and two of
// one depth are never one inside the other; so the outcome is the same.
// The depth counts the names of a path, not its separators (a doubled one
// names no folder).
constexpr std::size_t kStampsPerThread = 64;  // fewer: not worth a thread

void StampFoldersSpreadOrThrow(TZipContext& Ctx, std::int32_t threads) {
  std::vector<TZipContext::TFolderStamp>& stamps = Ctx.FolderStamps;
  std::vector<std::uint32_t> depth(stamps.size(), 0);
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    bool inName = false;
    for (const char c : stamps[k].Path) {
      const bool separator = c == '/' || c == '\\';
      if (!separator && !inName) ++depth[k];
      inName = !separator;
    }
  }
  std::vector<std::uint32_t> order(stamps.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
  std::stable_sort(order.begin(), order.end(),
                   [&depth](std::uint32_t a, std::uint32_t b) { return depth[a] > depth[b]; });
  auto stamp = [&stamps](std::uint32_t k) {
    const TZipContext::TFolderStamp& s = stamps[k];
    OsStampFolder(s.Path, s.Text, s.SetTime, s.Time, s.SetPermissions, s.Permissions);
  };
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first;
    while (last < order.size() && depth[order[last]] == depth[order[first]]) ++last;
    const std::size_t count = last - first;
    const auto helpers = static_cast<std::size_t>(
        std::min<std::size_t>(static_cast<std::size_t>(threads), count / kStampsPerThread));
    std::atomic<std::size_t> next{first};
    auto run = [&] {
      for (std::size_t at = next++; at < last; at = next++) stamp(order[at]);
    };
    std::vector<std::thread> started;
    for (std::size_t h = 1; h < helpers; ++h) {
      try {
        started.emplace_back(run);
      } catch (...) {
        break;  // those started and this thread do them
      }
    }
    run();
    for (std::thread& thread : started) thread.join();
    first = last;
  }
  stamps.clear();
}

// Called when the run ends, also by a failure on its way out: whatever goes
// wrong here (no memory for the order), one thread stamps them all (again).
void StampFoldersSpread(TZipContext& Ctx, std::int32_t threads) noexcept {
  if (threads > 1 && Ctx.FolderStamps.size() >= 2 * kStampsPerThread) {
    try {
      StampFoldersSpreadOrThrow(Ctx, threads);
    } catch (...) {
    }
  }
  StampFolders(Ctx);  // nothing left, or all of them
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
    std::int32_t threads;
    ~StampFoldersAfterwards() { StampFoldersSpread(Ctx, threads); }
  } const stamps{Ctx, WorkerCount(threads, count)};
  Ctx.OperResults.clear();
  ResetArchiveBuffer(Ctx);
  BeginProgress(Ctx);

  // Where one thread would end for the archive's layout, before any data.
  std::size_t end = 0;
  std::int32_t layoutCode = 0;
  std::string layoutText;
  end = FindLayoutFailure(Ctx, entries, WorkerCount(threads, count));
  if (end < count) {
    layoutCode = Ctx.ResultCode;
    layoutText = Ctx.LastErrorText;
    ResetResult(Ctx);
  }

  // The plan of the entries in front of it. The paths lie end to end in
  // one block (made in a reused string, then copied there): no allocation
  // per entry.
  std::vector<TPlannedEntry> planned(end);
  std::string paths;
  std::vector<std::size_t> pathEnds(Ctx.TestOnly ? 0 : end);
  std::string path;
  for (std::size_t k = 0; k < end; ++k) {
    const TZFItem& item = Ctx.EntryList[entries[k]];
    planned[k].Bytes = item.UncompressedSize > item.CompressedSize ? item.UncompressedSize
                                                                   : item.CompressedSize;
    if (Ctx.TestOnly) continue;  // nothing is written: no entry meets another
    EntryOutputPath(Ctx, entries[k], path);
    paths += path;
    pathEnds[k] = paths.size();
  }
  TExtractPlan plan;
  if (Ctx.TestOnly) {
    std::vector<std::uint64_t> bytes(end);
    for (std::size_t k = 0; k < end; ++k) bytes[k] = planned[k].Bytes;
    plan = PlanApart(bytes);
  } else {
    for (std::size_t k = 0, from = 0; k < end; from = pathEnds[k++]) {
      planned[k].Path = std::string_view(paths).substr(from, pathEnds[k] - from);
    }
    plan = PlanExtraction(planned, kNamesFoldCase);
  }
  std::string().swap(paths);
  std::vector<std::size_t>().swap(pathEnds);
  std::vector<TPlannedEntry>().swap(planned);

  const std::int32_t workers = WorkerCount(threads, plan.Units());
  TWorkerRecords records;
  if (workers > 1) {
    records.All.reserve(static_cast<std::size_t>(workers));
    for (std::int32_t k = 0; k < workers; ++k) {
      records.All.push_back(std::make_unique<TWorker>());
      SetUpWorker(*records.All.back(), Ctx);
      // AES helpers only where the workers leave a core each to spare.
      records.All.back()->Ctx.AesHelperAllowed =
          Ctx.AesHelperAllowed && WorkerCount(threads, UINT64_MAX) >= 2 * workers;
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
      // Each worker's guarded operation spans all its entries.
      run = RunInOrderScoped<TEntryOutcome, GuardedOperation>(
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
