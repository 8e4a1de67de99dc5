// Entry points of extraction and of progress reporting: argument conversion
// only. An allocation failure of a result line or a name ends the
// extraction as a write failure of the entry under way; its unfinished
// output file is removed.
#include <new>

#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "extract/extract_driver.h"
#include "kelo.h"

namespace {

using kelo::Ctx;

int32_t RunExtraction(bool selectedOnly, int32_t first, int32_t last, const char* destFolder,
                      const char* password, KeloBool overwrite, KeloBool keepPaths,
                      KeloBool testOnly, KeloRunTimeInfoProc runTimeInfo) {
  try {
    kelo::SetExtractOptions(selectedOnly, destFolder, password, overwrite, keepPaths, testOnly,
                            runTimeInfo);
    kelo::ExtractRange(first, last);
  } catch (const std::bad_alloc&) {
    if (Ctx.CurrentFileHandle != kelo::kNoFile) {
      kelo::OsClose(Ctx.CurrentFileHandle);
      Ctx.CurrentFileHandle = kelo::kNoFile;
      kelo::OsDelete(Ctx.WrittenPath, Ctx.OutputText);  // a replaced file stays as it was
    }
    kelo::Fail(5, kelo::text::kErrorWriting, Ctx.CurrentFileName, kelo::text::kSpaceBang);
  }
  return Ctx.ResultCode;
}

int32_t LastIndex() { return static_cast<int32_t>(Ctx.EntryList.size()) - 1; }

}  // namespace

extern "C" {

KELO_EXPORT int32_t KELO_API zExtractOne(int32_t index, const char* destFolder,
                                         const char* password, KeloBool overwrite,
                                         KeloBool keepPaths, KeloBool testOnly,
                                         KeloRunTimeInfoProc runTimeInfo) {
  return RunExtraction(false, index, index, destFolder, password, overwrite, keepPaths, testOnly,
                       runTimeInfo);
}

KELO_EXPORT int32_t KELO_API zExtractSelected(const char* destFolder, const char* password,
                                              KeloBool overwrite, KeloBool keepPaths,
                                              KeloBool testOnly,
                                              KeloRunTimeInfoProc runTimeInfo) {
  return RunExtraction(true, 0, LastIndex(), destFolder, password, overwrite, keepPaths, testOnly,
                       runTimeInfo);
}

KELO_EXPORT int32_t KELO_API zExtractAll(const char* destFolder, const char* password,
                                         KeloBool overwrite, KeloBool keepPaths,
                                         KeloBool testOnly, KeloRunTimeInfoProc runTimeInfo) {
  return RunExtraction(false, 0, LastIndex(), destFolder, password, overwrite, keepPaths, testOnly,
                       runTimeInfo);
}

KELO_EXPORT KeloBool KELO_API zGetRunTimeInfo(int32_t* filesDone, int32_t* bytesDone) {
  if (filesDone != nullptr) *filesDone = Ctx.FilesDone;
  if (bytesDone != nullptr) *bytesDone = kelo::Low32(Ctx.BytesDone);
  return 1;
}

KELO_EXPORT KeloBool KELO_API zCancelOperation(void) {
  Ctx.CancelFlag.store(1, std::memory_order_relaxed);
  return 1;
}

}  // extern "C"
