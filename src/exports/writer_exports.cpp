// Entry points of the archive writer: argument conversion only, on the
// process context. The one
// exception that can arise inside is an allocation failure of a small
// record or text; it ends the operation as its ordinary failure does.
#include <new>

#include "context/context.h"
#include "context/results.h"
#include "exports/running_operation.h"
#include "kelo.h"
#include "writer/addition_queue.h"
#include "writer/archive_rebuild.h"

namespace {

using kelo::TZipContext;

std::string TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

extern "C" {

KELO_EXPORT int32_t KELO_API zCreateNewZip(const char* archivePath) {
  TZipContext& Ctx = kelo::ProcessContext();
  if (!kelo::ContextIsFree(Ctx)) return 11;  // from inside a running operation's callback
  try {
    return kelo::CreateNewZip(Ctx, TextOrEmpty(archivePath));
  } catch (const std::bad_alloc&) {
    kelo::Fail(Ctx, 11, kelo::text::kCanNotCreateZip);
    return 11;
  }
}

KELO_EXPORT int32_t KELO_API zOrderFile(const char* sourcePath, const char* storedName,
                                        int32_t mode) {
  TZipContext& Ctx = kelo::ProcessContext();
  if (!kelo::ContextIsFree(Ctx)) return 1;  // not queued
  try {
    return kelo::OrderFile(Ctx, TextOrEmpty(sourcePath), TextOrEmpty(storedName), mode);
  } catch (const std::bad_alloc&) {
    return 1;  // not queued
  }
}

KELO_EXPORT int32_t KELO_API zCompressFiles(const char* password, int32_t level,
                                            KeloBool clearArchiveAttribute,
                                            KeloRunTimeInfoProc runTimeInfo) {
  TZipContext& Ctx = kelo::ProcessContext();
  const kelo::RunningOperation running(Ctx, kelo::Operation::kBuild);
  if (running.Refused()) return 11;
  try {
    return kelo::CompressFiles(Ctx, password, level, (clearArchiveAttribute & 0xFF) != 0,
                               runTimeInfo);
  } catch (const std::bad_alloc&) {
    kelo::Fail(Ctx, 11, kelo::text::kErrorWriting, Ctx.TempArchiveName, kelo::text::kSpaceBang);
    kelo::AbandonBuild(Ctx);
    return 11;
  }
}

KELO_EXPORT int32_t KELO_API zSetEncryption(int32_t cipher) {
  TZipContext& Ctx = kelo::ProcessContext();
  try {
    return kelo::SetEncryption(Ctx, cipher);
  } catch (const std::bad_alloc&) {
    return 11;  // the choice stays as it was
  }
}

}  // extern "C"
