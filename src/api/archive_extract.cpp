// kelo_extract: the extraction of the exports (extract/extract_driver.h,
// the same names, links, overwriting, stand-ins and checks) on the record
// of an archive handle, with what a handle adds: UTF-8 paths, the entries
// in the order the caller lists them, an entry that cannot be decoded
// skipped instead of ending the run, and each entry's outcome handed to the
// caller's on_entry as it is known, instead of a result line kept in memory.
//
// With `threads` other than 1 the entries are spread over workers
// (api/extract_workers.h), with the outcome of one thread.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/archive_handle.h"
#include "api/extract_workers.h"
#include "catalogue/entry_list.h"
#include "context/platform.h"
#include "context/progress.h"
#include "context/results.h"
#include "extract/entry_output.h"
#include "extract/extract_driver.h"
#include "extract/name_encoding.h"
#include "extract/output_names.h"

namespace kelo::api {
namespace {

constexpr std::string_view kWhat = "kelo_extract";

// The status of an entry from the outcome of its result line.
kelo_status EntryStatusOf(std::string_view outcome) {
  struct Outcome {
    std::string_view text;
    kelo_status status;
  };
  static constexpr Outcome kOutcomes[] = {
      {" Ok.", KELO_OK},
      {" Skipped! File exists.", KELO_ERROR_EXISTS},
      {" skipped. BAD CRC!", KELO_ERROR_DAMAGED},
      {kAesCodeLine, KELO_ERROR_DAMAGED},
      {" skipped. Folder entry with data!", KELO_ERROR_DAMAGED},
      {" skipped. Incorrect password.!", KELO_ERROR_PASSWORD},
      {kNameRefusedLine, KELO_ERROR_NAME},
      {kUnsupportedLine, KELO_ERROR_UNSUPPORTED},
      {" skipped. Can not create folder!", KELO_ERROR_CREATE},
  };
  for (const Outcome& known : kOutcomes) {
    if (outcome == known.text) return known.status;
  }
  // A skip of a kind not named above: skipped all the same.
  return KELO_ERROR_SKIPPED;
}

// What the result hook works with while an extraction runs.
struct TExtractRun {
  kelo_archive* Archive;
  const kelo_extract_options* Options;
  std::string Path;  // the path handed to on_entry
  std::int32_t Answer = 0;
  kelo_status Status = KELO_OK;
  std::uint64_t Index = 0;
  bool Threw = false;
};

void CallOnEntry(void* context) {
  auto* run = static_cast<TExtractRun*>(context);
  try {
    run->Answer = run->Options->on_entry(run->Options->on_entry_user, run->Index, run->Status,
                                         run->Path.c_str());
  } catch (...) {
    run->Threw = true;
  }
}

// The result hook: the entry's outcome goes to on_entry (under the same
// guard as the progress callback); an answer other than 0 cancels the run,
// a callback that raised or faulted ends it.
void OnResultLine(TZipContext& Ctx, std::string_view /*name*/, std::string_view outcome) {
  auto* run = static_cast<TExtractRun*>(Ctx.ResultLineUser);
  if (run->Options == nullptr || run->Options->on_entry == nullptr) return;
  run->Index = static_cast<std::uint64_t>(Ctx.CurrentEntry);
  run->Status = EntryStatusOf(outcome);
  if (Ctx.ReportedDiskName != nullptr && Ctx.OutputText == PathText::kUtf8) {
    // The entry's own extraction has just named its file (as EntryOutputPath
    // would): that name is the path.
    std::string& path = run->Path;
    path.assign(*Ctx.ReportedDiskName);
    for (char& c : path) c = c == '\\' ? '/' : c;
  } else {
    EntryOutputPath(Ctx, static_cast<std::size_t>(Ctx.CurrentEntry), run->Path);
  }
  run->Answer = 0;
  run->Threw = false;
  if (!OsRunGuarded(CallOnEntry, run) || run->Threw) {
    Fail(Ctx, 22, text::kCallbackError);
  } else if (run->Answer != 0) {
    Ctx.CancelFlag.store(1, std::memory_order_relaxed);
    Fail(Ctx, 3, text::kUserBreak);
  }
}

// Everything the run set on the record goes back to what the exports and
// the other calls expect.
struct TExtractSettings {
  TZipContext& Ctx;
  ~TExtractSettings() {
    Ctx.SkipUnsupported = false;
    Ctx.Utf8Output = false;
    Ctx.ExtractOrder = nullptr;
    Ctx.ResultLineHook = nullptr;
    Ctx.ResultLineUser = nullptr;
    Ctx.HandleProgress = nullptr;
    Ctx.HandleProgressUser = nullptr;
    Ctx.BytesTotal = 0;
    Ctx.RunTimeInfoProc = nullptr;
  }
};

}  // namespace

void EntryOutputPath(const TZipContext& Ctx, std::size_t index, std::string& path) {
  // The name its file or folder has on disk, made by the rules extraction
  // names it by, in `path` itself (its memory serves entry after entry),
  // copying the name only where it is not the stored one as it is.
  const TZFItem& item = Ctx.EntryList[index];
  PathText text = PathText::kNative;
  std::string_view name = item.StoredName();
  std::string made;
  if (!DiskNameIsStored(name, item.Flags, item.UnicodePath(), text)) {
    made = DiskNameOf(name, item.Flags, item.UnicodePath()).name;
    name = made;
  }
  // As extraction with UTF-8 output names it (ExtractEntry): in UTF-8, its
  // device names recognised as the wide calls create them.
  if (text == PathText::kNative) {
    text = PathText::kUtf8;
    if (!kNativeNamesAreUtf8) {
      made = OsNativeToUtf8(std::string(name));
      name = made;
    }
  }
  // The safe name has '\\' between its parts: without kept paths, only what
  // follows the last one.
  SafeStoredNameInto(name, text, path);
  if (!Ctx.KeepPaths) {
    const std::size_t cut = path.find_last_of('\\');
    if (cut != std::string::npos) path.erase(0, cut + 1);
  }
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
}

void ExtractOptionsInit(kelo_extract_options* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = sizeof *options;
  options->threads = 1;
}

kelo_status ArchiveExtract(kelo_archive* archive, const char* dest_utf8,
                           const kelo_extract_options* options) {
  return HandleCall(archive, kWhat, [&](kelo_archive& a) -> kelo_status {
    TZipContext& Ctx = a.Ctx;
    kelo_extract_options given;
    ExtractOptionsInit(&given);
    if (options != nullptr) {
      // A struct of a later version may be longer: its fields that this one
      // knows are read.
      if (options->struct_size < sizeof given) {
        return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat,
                        Join({": options.struct_size is ", std::to_string(options->struct_size),
                              " (use kelo_extract_options_init)"}));
      }
      std::memcpy(&given, options, sizeof given);
      given.struct_size = sizeof given;
    }
    if (given.threads < 0) {
      return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat,
                      ": options.threads is negative (0: one per core, N: up to N)");
    }
    const bool testOnly = given.test_only != 0;
    if (!testOnly && (dest_utf8 == nullptr || dest_utf8[0] == '\0')) {
      return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat, ": no destination folder");
    }
    if (given.indexes == nullptr && given.index_count != 0) {
      return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat, ": options.indexes is NULL");
    }
    const std::size_t count = Ctx.EntryList.size();
    std::vector<std::uint64_t> order;
    std::uint64_t total = 0;
    if (given.indexes != nullptr) {
      // Each entry at most once: a longer list names one twice or one out of
      // range, whatever it holds (and its count is not taken as a size).
      if (given.index_count > count) {
        return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat,
                        Join({": options.index_count is ", std::to_string(given.index_count),
                              ", more than the archive's ", std::to_string(count), " entries"}));
      }
      order.assign(given.indexes, given.indexes + static_cast<std::size_t>(given.index_count));
      std::unordered_set<std::uint64_t> seen;
      for (const std::uint64_t index : order) {
        if (index >= count) {
          return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat,
                          Join({": options.indexes names entry ", std::to_string(index),
                                ", out of range (", std::to_string(count), " entries)"}));
        }
        if (!seen.insert(index).second) {
          return FailCall(a.State, KELO_ERROR_ARGUMENT, kWhat,
                          Join({": options.indexes names entry ", std::to_string(index), " twice"}));
        }
        total += Ctx.EntryList[static_cast<std::size_t>(index)].UncompressedSize;
      }
    } else {
      total = Ctx.TotalBytes;
    }

    TExtractRun run{&a, &given, {}};
    const TExtractSettings settings{Ctx};
    const BusyScope busy(a.State);
    try {
      SetExtractOptions(Ctx, false, nullptr, given.password, 0, given.junk_paths == 0 ? 1 : 0,
                        testOnly ? 1 : 0, nullptr);
      // Any length: the exports' cut at 30 characters is theirs.
      Ctx.Password.assign(given.password != nullptr ? given.password : "");
      Ctx.OverwriteFiles = given.overwrite != 0;
      Ctx.DestFolderUtf8 = DestinationFolder(testOnly && dest_utf8 == nullptr ? "" : dest_utf8);
      Ctx.DestFolder = Ctx.DestFolderUtf8;
      Ctx.Utf8Output = true;
      Ctx.SkipUnsupported = true;
      Ctx.ExtractOrder = given.indexes != nullptr ? &order : nullptr;
      Ctx.ResultLineHook = OnResultLine;
      Ctx.ResultLineUser = &run;
      Ctx.HandleProgress = given.progress;
      Ctx.HandleProgressUser = given.progress_user;
      Ctx.BytesTotal = total;
      const auto last = static_cast<std::int32_t>(
          (given.indexes != nullptr ? order.size() : count) - 1);
      if ((given.indexes == nullptr || !order.empty()) &&
          !ExtractWithWorkers(Ctx, given.threads, given.indexes != nullptr ? &order : nullptr)) {
        ExtractRange(Ctx, 0, last);
      }
    } catch (const std::bad_alloc&) {
      // The entry under way is abandoned as a failed one is: its unfinished
      // file goes (a file it was to replace stays as it was).
      if (Ctx.CurrentFileHandle != kNoFile) {
        OsClose(Ctx.CurrentFileHandle);
        Ctx.CurrentFileHandle = kNoFile;
        OsDelete(Ctx.WrittenPath, Ctx.OutputText);
      }
      return FailCall(a.State, KELO_ERROR_NO_MEMORY, kWhat, ": out of memory");
    }
    if (Ctx.ResultCode != 0) return FailFromRecord(a.State, Ctx, kWhat, KELO_ERROR_READ);
    ProgressAtEnd(Ctx);
    if (Ctx.SkippedFiles != 0) {
      return FailCall(a.State, KELO_ERROR_SKIPPED, kWhat,
                      Join({": ", std::to_string(Ctx.SkippedFiles), " of ",
                            std::to_string(Ctx.FilesDone), " entries were not extracted"}));
    }
    return KELO_OK;
  });
}

}  // namespace kelo::api
