#include "extract/entry_decoding.h"

#include <algorithm>

#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "extract/aes_entries.h"
#include "extract/entry_output.h"
#include "extract/stream_buffers.h"
#include "inflate/block_loop.h"
#include "methods/method_decoder.h"

namespace kelo {
namespace {

// DecodeStage: where the producer of the entry stands.
enum : std::uint8_t {
  kNotStarted = 0,
  kStoredCopy,   // the stored data is copied (StoredLeft bytes are left)
  kStoredEnd,    // the copy is done; its last flush has run or paused
  kInflating,    // the Inflate runs (its own stage in InflateStage)
  kEnded,        // the producer has ended
  kPumping,      // a decoder behind the pump runs (PumpDecoder)
  kPumpEnd,      // its stream has ended; its last flush has run or paused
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
  // Stored data longer than the entry's declared size: damaged, however
  // the part copied looks (an AE-2 entry has no CRC to tell).
  if (EntryDataBytes(Ctx) > Ctx.EntryUncompressedSize) Ctx.StreamDamaged = true;
  FlushWhenEntryComplete(Ctx);
}

void FailOutOfMemory(TZipContext& Ctx) {
  Fail(Ctx, 5, kNoMemoryToDecode, Ctx.CurrentFileName, text::kSpaceBang);
}

// The producer of the methods behind the pump: the decoder takes what
// ArchiveBuffer holds of the entry's data (refilled when little is left)
// and writes into Window, never more than the declared size leaves room
// for; each full window is flushed. Its state is the decoder's and the
// buffers' cursors, so that it goes on where a paused flush stopped it.
void RunPump(TZipContext& Ctx) {
  if (Ctx.DecodeStage == kNotStarted) {
    TDecoderParams params;
    params.Method = Ctx.EntryDataMethod;
    params.Flags = Ctx.EntryFlags;
    params.UncompressedSize = Ctx.EntryUncompressedSize;
    TDecodeStatus status = TDecodeStatus::More;
    Ctx.PumpDecoder.reset(CreateMethodDecoder(params, status));
    if (Ctx.PumpDecoder == nullptr) {
      // Unsupported cannot come: MethodSupported asked the same question.
      if (status == TDecodeStatus::OutOfMemory) {
        FailOutOfMemory(Ctx);
      } else {
        Ctx.StreamDamaged = true;
      }
      return;
    }
    Ctx.DecodeStage = kPumping;
  } else if (Ctx.DecodeStage != kPumping) {
    return;  // kPumpEnd: the last flush paused, and nothing is left
  }
  TMethodDecoder& decoder = *Ctx.PumpDecoder;
  for (;;) {
    if (Ctx.WindowPos >= kWindowBytes) {
      // A stream of a high ratio may give gigabytes for one buffer of
      // input: progress and cancel are looked at once a window as well.
      ProgressCheckpoint(Ctx, 3);
      if (Ctx.ResultCode != 0) return;
      Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
      FlushWindow(Ctx);
      if (Ctx.ResultCode != 0) return;  // a stream's pause too
    }
    const std::uint64_t held =
        Ctx.EntryBytesOut + static_cast<std::uint64_t>(Ctx.WindowPos - Ctx.FlushStart);
    const std::uint64_t left =
        Ctx.EntryUncompressedSize > held ? Ctx.EntryUncompressedSize - held : 0;
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(kWindowBytes - Ctx.WindowPos), left));
    if (Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex < kRefillThresholdBytes &&
        !Ctx.InputEnded) {
      RefillArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return;
    }
    const auto avail = static_cast<std::size_t>(
        std::max(Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex, 0));
    const TDecodeResult step =
        RunMethodDecoder(decoder, Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex, avail,
                         Ctx.InputEnded, Ctx.Window + Ctx.WindowPos, room);
    Ctx.ArchiveBufferIndex += static_cast<std::int32_t>(step.Consumed);
    Ctx.WindowPos += static_cast<std::int32_t>(step.Produced);
    switch (step.Status) {
      case TDecodeStatus::More:
        break;
      case TDecodeStatus::End:
        Ctx.DecodeStage = kPumpEnd;
        FlushWhenEntryComplete(Ctx);
        return;
      case TDecodeStatus::Damaged:
        Ctx.StreamDamaged = true;
        return;
      default:  // OutOfMemory (Unsupported is never a status of a call)
        FailOutOfMemory(Ctx);
        return;
    }
    // The declared size is reached and the stream goes on: it holds output
    // beyond it (a byte the decoder keeps back, or input it leaves), or
    // needs input that the entry does not have.
    if (room == 0 && (Ctx.InputEnded || step.Consumed < avail)) {
      Ctx.StreamDamaged = true;
      return;
    }
    // A decoder that neither takes nor gives would never end.
    if (room > 0 && step.Consumed == 0 && step.Produced == 0 && (avail > 0 || Ctx.InputEnded)) {
      Ctx.StreamDamaged = true;
      return;
    }
  }
}

void RunProducer(TZipContext& Ctx) {
  switch (Ctx.EntryDataMethod) {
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
      if (MethodDecoderAvailable(Ctx.EntryDataMethod)) {
        RunPump(Ctx);
      } else {
        // No producer: the method was not to be decoded (MethodSupported).
        Ctx.StreamDamaged = true;
      }
      break;
  }
  // Paused at a flush (a stream): the producer goes on at the next read,
  // unless the same flush found damage.
  if (Ctx.FlushPaused && !Ctx.StreamDamaged) return;
  if (Ctx.ResultCode == kFlushPausedResult) Ctx.ResultCode = 0;
  Ctx.FlushPaused = false;
  Ctx.DecodeStage = kEnded;
  Ctx.PumpDecoder.reset();
  if (Ctx.EntryDataMethod == kMethodDeflate) {
    // A stream that ends behind the compressed size has read bytes that
    // belong to another entry or to none: the overlap check never saw them.
    const std::int32_t partBytes = Ctx.BitOffset > 8 ? 2 : Ctx.BitOffset > 0 ? 1 : 0;
    const auto streamEnd =
        static_cast<std::uint64_t>(Ctx.ArchiveBufferPos + Ctx.ArchiveBufferIndex + partBytes);
    if (streamEnd - Ctx.EntryDataStart > EntryDataBytes(Ctx)) Ctx.StreamDamaged = true;
  }
  // An AES entry is whole only when its authentication code matches all of
  // its data. Damaged data are checked too: a code that does not match
  // tells that they were altered, which says more than a bad CRC. A
  // failure (a read, a cancel) leaves it unchecked, and the entry fails.
  if (Ctx.AesCipher != nullptr && Ctx.ResultCode == 0) FinishAesEntry(Ctx);
}

}  // namespace

void TReleaseMethodDecoder::operator()(TMethodDecoder* decoder) const {
  DestroyMethodDecoder(decoder);
}

namespace {

// An AE-2 entry stores no CRC: its authentication code is its check, and
// its CRC is neither computed nor compared.
bool EntryCrcUnused(const TZipContext& Ctx) {
  return EntryIsAes(Ctx) && Ctx.EntryAesVersion == 2;
}

}  // namespace

bool EntryCheckSound(const TZipContext& Ctx) {
  // AE-2 entries carry no CRC (their code is their check).
  const bool crcChecked = !EntryCrcUnused(Ctx);
  return Ctx.EntryBytesOut >= Ctx.EntryUncompressedSize && !Ctx.StreamDamaged &&
         (!crcChecked || (Ctx.RunningCrc ^ 0xFFFFFFFFu) == Ctx.EntryCrc32) &&
         (!EntryIsAes(Ctx) || Ctx.AesCodeMatched);
}

void DecodeEntryData(TZipContext& Ctx) {
  Ctx.BitOffset = 0;
  Ctx.EntryBytesOut = 0;
  Ctx.FlushStart = 0;
  Ctx.FlushCount = 0;
  Ctx.WindowPos = 0;
  Ctx.RunningCrc = 0xFFFFFFFF;
  Ctx.CrcUnused = EntryCrcUnused(Ctx);
  Ctx.StreamDamaged = false;
  Ctx.FlushPaused = false;
  Ctx.PendingCount = 0;
  Ctx.DecodeStage = kNotStarted;
  Ctx.EntryDataStart = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos + Ctx.ArchiveBufferIndex);
  Ctx.EntryDataMethod = EntryIsAes(Ctx) ? Ctx.EntryAesMethod : Ctx.EntryMethod;
  Ctx.PumpDecoder.reset();
  Ctx.AesCodeMatched = false;  // FinishAesEntry tells, for this entry
  Ctx.AesCodeFailed = false;
  Ctx.WindowWithoutHistory = Ctx.EntryDataMethod != kMethodStored &&
                             Ctx.EntryDataMethod != kMethodDeflate;
  if (Ctx.EntryHeaderCut) {
    // Encrypted data too short for what encryption adds: damaged, and
    // nothing of them is read.
    Ctx.StreamDamaged = true;
    Ctx.DecodeStage = kEnded;
    return;
  }
  RunProducer(Ctx);
}

void ContinueEntryData(TZipContext& Ctx) {
  if (Ctx.DecodeStage == kEnded) return;
  RunProducer(Ctx);
}

bool EntryDataEnded(const TZipContext& Ctx) { return Ctx.DecodeStage == kEnded; }

}  // namespace kelo
