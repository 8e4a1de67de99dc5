// The process context and the shared tables, and what loading and unloading
// the library do to them.
//
// Owns: the process context and its static work blocks, SharedTableStore.
// Called by: the shared object's constructor/destructor (Linux), DllMain
// (Windows) and the tests' fixtures, which repeat exactly what a fresh load
// does.
#include "context/context.h"
#include "exports/running_operation.h"
#include "context/crc32.h"
#include "context/work_blocks.h"
#include "deflate/match_search.h"
#include "inflate/huffman_tables.h"

namespace kelo {

TSharedTables SharedTableStore;

namespace {

// The process context's work blocks: static, bound from the start, never
// released.
TStreamWork ProcessStreamWork;
TInflateWork ProcessInflateWork;
TDeflateWork ProcessDeflateWork;
TCentralWork ProcessCentralWork;

// The context is ready before any start-up code runs, and it is never
// destroyed by the language: Shutdown releases what it owns. Otherwise an
// unload could run Shutdown on an object already destroyed, since the order
// of static destructors and the unload hook is not fixed. Its constructor is
// constexpr, so GCC initialises it at compile time, work blocks bound; where
// a compiler cannot (clang with this standard library), the first
// initialisation priority still runs it before the load hook and every other
// initialiser.
union ContextStorage {
  constexpr ContextStorage() : Context() {
    BindStreamWork(Context, &ProcessStreamWork);
    BindInflateWork(Context, &ProcessInflateWork);
    BindDeflateWork(Context, &ProcessDeflateWork);
    BindCentralWork(Context, &ProcessCentralWork);
  }
  ~ContextStorage() {}
  TZipContext Context;
};
ContextStorage Storage __attribute__((init_priority(101)));

}  // namespace

TZipContext& ProcessContext() {
  return Storage.Context;
}

void Startup() {
  TZipContext& Ctx = ProcessContext();
  PoisonSharedTableGaps(SharedTableStore);
  PoisonWorkGaps(ProcessStreamWork);
  PoisonWorkGaps(ProcessInflateWork);
  PoisonWorkGaps(ProcessDeflateWork);
  PoisonWorkGaps(ProcessCentralWork);
  PoisonRecordGaps(Ctx);
  Ctx.OperResults.clear();
  Ctx.EntryList.clear();
  FillCodeTables(SharedTableStore);
  BuildCrc32Table(SharedTableStore);
  // The fixed code is built in the process context's working tables, then
  // kept in the shared ones.
  BuildFixedTables(Ctx, SharedTableStore);
}

void Shutdown() {
  TZipContext& Ctx = ProcessContext();
  // An operation whose callback was left by a jump is ended as the next
  // call would have ended it: no unfinished file or temporary archive stays.
  if (Ctx.RunningOperation != 0) EndAbandonedOperation(Ctx);
  // An archive still open when the host unloads the library is closed here,
  // so no handle outlives the library.
  if (Ctx.ArchiveHandle != kNoFile) OsClose(Ctx.ArchiveHandle);
  Ctx.ArchiveHandle = kNoFile;
  if (Ctx.CurrentFileHandle != kNoFile) OsClose(Ctx.CurrentFileHandle);
  Ctx.CurrentFileHandle = kNoFile;
  Ctx.OperResults.clear();
  Ctx.OperResults.shrink_to_fit();
  Ctx.EntryList.clear();
  Ctx.EntryList.shrink_to_fit();
  // A build never runs while the library unloads; a failed one left nothing.
  ClearQueue(Ctx);
  Ctx.AddList.shrink_to_fit();
  Ctx.WrittenEntries.clear();
  Ctx.WrittenEntries.shrink_to_fit();
  Ctx.AddedRecords.clear();
  Ctx.AddedRecords.shrink_to_fit();
  Ctx.NewNames.clear();
  Ctx.CopySources.clear();
  Ctx.OutputBytes.clear();
  Ctx.OutputBytes.shrink_to_fit();
  Ctx.NewArchive = false;
  for (std::string* text : {&Ctx.LastErrorText, &Ctx.ArchiveName, &Ctx.CurrentFileName,
                            &Ctx.TempArchiveName, &Ctx.TargetPath, &Ctx.WriterComment,
                            &Ctx.DestFolder, &Ctx.Password}) {
    text->clear();
    text->shrink_to_fit();
  }
  Ctx.ResultCode = 0;
  Ctx.SkippedFiles = 0;
  Ctx.TotalBytes = 0;
  Ctx.FilesDone = 0;
  Ctx.BytesDone = 0;
  Ctx.CancelFlag.store(0);
  Ctx.RunTimeInfoProc = nullptr;
  Ctx.BuildCipher = TEntryCipher::kTraditional;
}

}  // namespace kelo
