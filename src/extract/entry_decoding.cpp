#include "extract/entry_decoding.h"

#include <algorithm>

#include "context/context.h"
#include "extract/entry_output.h"
#include "extract/stream_buffers.h"
#include "inflate/block_loop.h"

namespace kelo {
namespace {

// DecodeStage: where the producer of the entry stands.
enum : std::uint8_t {
  kNotStarted = 0,
  kStoredCopy,   // the stored data is copied (StoredLeft bytes are left)
  kStoredEnd,    // the copy is done; its last flush has run or paused
  kInflating,    // the Inflate runs (its own stage in InflateStage)
  kEnded,        // the producer has ended
};

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// The copy of a stored entry from where it stands: its declared size, but
// never more than its compressed size holds. Stopped early (the archive
// ended, or ResultCode), or given fewer bytes than it declares: the entry
// stays incomplete and fails its check. The bytes behind its compressed
// size are another entry's or nobody's.
void CopyStored(TZipContext& Ctx) {
  if (Ctx.DecodeStage == kNotStarted) {
    Ctx.DecodeStage = kStoredCopy;
    if (Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex < kRefillThresholdBytes) {
      RefillArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return;
    }
    if (!CopyArchiveBytes(Ctx, std::min(Ctx.EntryUncompressedSize, EntryDataBytes(Ctx)))) return;
  } else if (Ctx.DecodeStage == kStoredCopy) {
    if (!ContinueArchiveCopy(Ctx)) return;
  } else {
    return;  // kStoredEnd: the last flush paused, and nothing is left
  }
  Ctx.DecodeStage = kStoredEnd;
  FlushWhenEntryComplete(Ctx);
}

void RunProducer(TZipContext& Ctx) {
  switch (Ctx.EntryMethod) {
    case kMethodStored:
      CopyStored(Ctx);
      break;
    case kMethodDeflate:
      if (Ctx.DecodeStage == kNotStarted) {
        Ctx.DecodeStage = kInflating;
        InflateEntry(Ctx);
      } else {
        ContinueInflate(Ctx);
      }
      break;
    default:
      // No producer: the method was not to be decoded (MethodSupported).
      Ctx.StreamDamaged = true;
      break;
  }
  // Paused at a flush (a stream): the producer goes on at the next read,
  // unless the same flush found damage.
  if (Ctx.FlushPaused && !Ctx.StreamDamaged) return;
  if (Ctx.ResultCode == kFlushPausedResult) Ctx.ResultCode = 0;
  Ctx.FlushPaused = false;
  Ctx.DecodeStage = kEnded;
  if (Ctx.EntryMethod == kMethodDeflate) {
    // A stream that ends behind the compressed size has read bytes that
    // belong to another entry or to none: the overlap check never saw them.
    const std::int32_t partBytes = Ctx.BitOffset > 8 ? 2 : Ctx.BitOffset > 0 ? 1 : 0;
    const auto streamEnd =
        static_cast<std::uint64_t>(Ctx.ArchiveBufferPos + Ctx.ArchiveBufferIndex + partBytes);
    if (streamEnd - Ctx.EntryDataStart > EntryDataBytes(Ctx)) Ctx.StreamDamaged = true;
  }
}

}  // namespace

void DecodeEntryData(TZipContext& Ctx) {
  Ctx.BitOffset = 0;
  Ctx.EntryBytesOut = 0;
  Ctx.FlushStart = 0;
  Ctx.FlushCount = 0;
  Ctx.WindowPos = 0;
  Ctx.RunningCrc = 0xFFFFFFFF;
  Ctx.StreamDamaged = false;
  Ctx.FlushPaused = false;
  Ctx.PendingCount = 0;
  Ctx.DecodeStage = kNotStarted;
  Ctx.EntryDataStart = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos + Ctx.ArchiveBufferIndex);
  RunProducer(Ctx);
}

void ContinueEntryData(TZipContext& Ctx) {
  if (Ctx.DecodeStage == kEnded) return;
  RunProducer(Ctx);
}

bool EntryDataEnded(const TZipContext& Ctx) { return Ctx.DecodeStage == kEnded; }

}  // namespace kelo
