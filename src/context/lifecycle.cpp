// The context instance, and what loading and unloading the library do to it.
//
// Owns: Ctx. Called by: the shared object's constructor/destructor (Linux),
// DllMain (Windows) and the tests' fixtures, which repeat exactly what a
// fresh load does.
#include "context/context.h"
#include "context/crc32.h"

#ifdef KELO_POISONED_GAPS
#include <sanitizer/asan_interface.h>
#endif
#include "deflate/match_search.h"
#include "inflate/huffman_tables.h"

namespace kelo {
namespace {

// The context is ready before any start-up code runs, and it is never
// destroyed by the language: Shutdown releases what it owns. Otherwise an
// unload could run Shutdown on an object already destroyed, since the order
// of static destructors and the unload hook is not fixed. Its constructor is
// constexpr, so GCC initialises it at compile time; where a compiler cannot
// (clang with this standard library), the first initialisation priority
// still runs it before the load hook and every other initialiser.
union ContextStorage {
  constexpr ContextStorage() : Context() {}
  ~ContextStorage() {}
  TZipContext Context;
};
ContextStorage Storage __attribute__((init_priority(101)));

}  // namespace

TZipContext& Ctx = Storage.Context;

namespace {

void PoisonGaps() {
#ifdef KELO_POISONED_GAPS
  for (std::uint8_t* gap : {Ctx.GapAfterNameBuffer, Ctx.GapAfterCentralBuffer, Ctx.GapAfterEncryptionHeader, Ctx.GapAfterArchiveBuffer, Ctx.GapAfterWindow, Ctx.GapAfterLitLenTable, Ctx.GapAfterLitLenSubtables, Ctx.GapAfterDistTable, Ctx.GapAfterDistSubtables, Ctx.GapAfterCodeLenTable, Ctx.GapAfterLitLenLengths, Ctx.GapAfterDistLengths, Ctx.GapAfterCodeLenLengths, Ctx.GapAfterLitLenFast, Ctx.GapAfterDistFast, Ctx.GapAfterSortedCodes, Ctx.GapAfterHashHead, Ctx.GapAfterHashPrev, Ctx.GapAfterSymBuf, Ctx.GapAfterLitFreq, Ctx.GapAfterDistFreq, Ctx.GapAfterDistCodeOf, Ctx.GapAfterCLFreq, Ctx.GapAfterRleList, Ctx.GapAfterSortCounts, Ctx.GapAfterCrc32Table, Ctx.GapAfterCrc32Slice}) {
    ASAN_POISON_MEMORY_REGION(gap, 64);
  }
#endif
}

}  // namespace

void Startup() {
  PoisonGaps();
  Ctx.OperResults.clear();
  Ctx.EntryList.clear();
  FillCodeTables();
  BuildCrc32Table();
  BuildFixedTables();
}

void Shutdown() {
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
  Ctx.AddList.clear();
  Ctx.AddList.shrink_to_fit();
  Ctx.NewEntryList.clear();
  Ctx.NewEntryList.shrink_to_fit();
  Ctx.NewArchive = false;
  for (std::string* text : {&Ctx.LastErrorText, &Ctx.ArchiveName, &Ctx.CurrentFileName,
                            &Ctx.TempArchiveName,
                            &Ctx.DestFolder, &Ctx.Password, &Ctx.EntryFolder, &Ctx.EntryFile,
                            &Ctx.EntryExt}) {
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
}

}  // namespace kelo
