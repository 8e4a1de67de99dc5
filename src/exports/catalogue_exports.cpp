// Entry points of the catalogue and of result reporting: argument conversion
// only, on the process context (opening and closing refused while an
// operation runs: see running_operation.h). No exception crosses an export: the only one
// that can arise here is an allocation failure while the entry list is read
// (or its buffer is had), which the opening reports as its own read failure.
#include <new>

#include "catalogue/queries.h"
#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "exports/running_operation.h"
#include "kelo.h"

namespace {

using kelo::TZipContext;

constexpr char kEmptyText[] = "";

KeloBool ToBool(bool value) { return value ? 1 : 0; }

}  // namespace

extern "C" {

KELO_EXPORT int32_t KELO_API zOpenZipFile(const char* archivePath) {
  TZipContext& Ctx = kelo::ProcessContext();
  if (!kelo::ContextIsFree(Ctx)) return 11;  // from inside a running operation's callback
  try {
    return kelo::OpenArchive(Ctx, archivePath != nullptr ? archivePath : "");
  } catch (const std::bad_alloc&) {
    kelo::CloseArchive(Ctx);
    kelo::Fail(Ctx, 3, kelo::text::kErrorReading, Ctx.ArchiveName, kelo::text::kSpaceBang);
    return 11;
  }
}

KELO_EXPORT int32_t KELO_API zCloseZipFile(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  if (kelo::ContextIsFree(Ctx)) kelo::CloseArchive(Ctx);  // refused: nothing closes
  return 0;
}

KELO_EXPORT int32_t KELO_API zGetTotalFiles(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  return static_cast<int32_t>(Ctx.EntryList.size());
}

KELO_EXPORT int32_t KELO_API zGetTotalBytes(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  return kelo::Low32(Ctx.TotalBytes);
}

KELO_EXPORT int32_t KELO_API zGetSelectedFiles(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  return kelo::SelectedFileCount(Ctx);
}

KELO_EXPORT int32_t KELO_API zGetSelectedBytes(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  return kelo::SelectedByteCount(Ctx);
}

KELO_EXPORT const char* KELO_API zGetFileName(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? item->FileName().data() : kEmptyText;
}

KELO_EXPORT const char* KELO_API zGetFileExt(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? item->FileExt().data() : kEmptyText;
}

KELO_EXPORT const char* KELO_API zGetFilePath(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? item->FilePath().data() : kEmptyText;
}

KELO_EXPORT int32_t KELO_API zGetFileDate(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? item->FileDate : 0;
}

KELO_EXPORT int32_t KELO_API zGetFileTime(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? item->FileTime : 0;
}

KELO_EXPORT int32_t KELO_API zGetFileSize(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? kelo::Low32(item->UncompressedSize) : 0;
}

KELO_EXPORT int32_t KELO_API zGetCompressedFileSize(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? kelo::Low32(item->CompressedSize) : 0;
}

KELO_EXPORT KeloBool KELO_API zFileIsEncrypted(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return ToBool(item != nullptr && (item->Flags & kelo::kFlagEncrypted) != 0);
}

KELO_EXPORT unsigned char KELO_API zFileIsSelected(int32_t index) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  return item != nullptr ? item->Selected : 0;
}

KELO_EXPORT KeloBool KELO_API zSelectFile(int32_t index, int32_t value) {
  TZipContext& Ctx = kelo::ProcessContext();
  kelo::TZFItem* item = kelo::EntryAt(Ctx, index);
  if (item != nullptr) item->Selected = static_cast<uint8_t>(value & 0xFF);
  return 1;
}

KELO_EXPORT const char* KELO_API zGetLastErrorAsText(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  return Ctx.LastErrorText.c_str();
}

KELO_EXPORT const char* KELO_API zGetLastOperResult(int32_t lineIndex) {
  TZipContext& Ctx = kelo::ProcessContext();
  if (lineIndex < 0 || static_cast<size_t>(lineIndex) >= Ctx.OperResults.size()) {
    return kEmptyText;
  }
  return Ctx.OperResults.Line(static_cast<size_t>(lineIndex));
}

KELO_EXPORT int32_t KELO_API zGetSkipedFiles(void) {
  TZipContext& Ctx = kelo::ProcessContext();
  return Ctx.SkippedFiles;
}

}  // extern "C"
