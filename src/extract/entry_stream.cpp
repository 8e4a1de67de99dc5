#include "extract/entry_stream.h"

#include <algorithm>
#include <cstring>

#include "catalogue/archive_reads.h"
#include "catalogue/entry_list.h"
#include "context/context.h"
#include "context/results.h"
#include "extract/entry_decoding.h"
#include "extract/extract_driver.h"
#include "extract/stream_buffers.h"

namespace kelo {
namespace {

// StreamState, with the failure a failed stream repeats.
enum : std::uint8_t {
  kIdle = 0,
  kBegun,      // ready, nothing decoded yet
  kDecoding,   // the producer has run: bytes pending, or it paused
  kEnded,      // every byte handed out, the entry checked
  kFailedDamaged,
  kFailedResult,  // ResultCode holds the failure
};

TStreamStatus Failed(TZipContext& Ctx, TStreamStatus status) {
  Ctx.StreamState = status == TStreamStatus::kFailed ? kFailedResult : kFailedDamaged;
  Ctx.PendingCount = 0;
  return status;
}

}  // namespace

TStreamStatus BeginEntryStream(TZipContext& Ctx, const TZFItem& item, std::string_view password) {
  ResetResult(Ctx);
  Ctx.StreamState = kIdle;
  Ctx.CancelFlag.store(0, std::memory_order_relaxed);
  Ctx.Password.assign(password);
  const TEntryStart start = BeginEntryData(Ctx, item);
  // The keys hold what the password gave; the password itself goes.
  std::fill(Ctx.Password.begin(), Ctx.Password.end(), '\0');
  Ctx.Password.clear();
  switch (start) {
    case TEntryStart::kReady:
      break;
    case TEntryStart::kUnsupported:
      return TStreamStatus::kUnsupported;
    case TEntryStart::kPassword:
      return TStreamStatus::kPassword;
    case TEntryStart::kFailed:
      return Failed(Ctx, TStreamStatus::kFailed);
  }
  Ctx.PauseAtFlush = true;
  Ctx.FlushPaused = false;
  Ctx.PendingCount = 0;
  Ctx.StreamState = kBegun;
  return TStreamStatus::kOk;
}

TStreamStatus ReadEntryStream(TZipContext& Ctx, std::uint8_t* out, std::uint64_t room,
                              std::uint64_t& got) {
  got = 0;
  switch (Ctx.StreamState) {
    case kFailedDamaged: return TStreamStatus::kDamaged;
    case kFailedResult: return TStreamStatus::kFailed;
    case kEnded: return TStreamStatus::kOk;
    case kIdle: return TStreamStatus::kFailed;  // never begun: BeginEntryStream said why
    default: break;
  }
  while (got < room) {
    if (Ctx.PendingCount > 0) {
      const auto n = static_cast<std::int32_t>(
          std::min<std::uint64_t>(room - got, static_cast<std::uint64_t>(Ctx.PendingCount)));
      std::memcpy(out + got, Ctx.Window + Ctx.PendingStart, static_cast<std::size_t>(n));
      Ctx.PendingStart += n;
      Ctx.PendingCount -= n;
      got += static_cast<std::uint64_t>(n);
      continue;
    }
    if (Ctx.StreamState == kBegun) {
      Ctx.StreamState = kDecoding;
      DecodeEntryData(Ctx);
    } else if (EntryDataEnded(Ctx)) {
      break;
    } else {
      ResumeAfterFlush(Ctx);
      ContinueEntryData(Ctx);
    }
    if (Ctx.StreamDamaged) return Failed(Ctx, TStreamStatus::kDamaged);
    if (Ctx.ResultCode != 0 && !Ctx.FlushPaused) return Failed(Ctx, TStreamStatus::kFailed);
  }
  // Everything produced and handed out: the entry is checked before the
  // end is reported (and before its last bytes count as read).
  if (Ctx.StreamState == kDecoding && Ctx.PendingCount == 0 && EntryDataEnded(Ctx)) {
    if (!EntryCheckSound(Ctx)) return Failed(Ctx, TStreamStatus::kDamaged);
    if (got == 0) Ctx.StreamState = kEnded;
  }
  return TStreamStatus::kOk;
}

void EndEntryStream(TZipContext& Ctx) {
  Ctx.ReadEnd = kNoReadEnd;
  Ctx.InputEnd = kNoInputEnd;
  Ctx.PauseAtFlush = false;
  Ctx.FlushPaused = false;
  Ctx.PendingCount = 0;
  Ctx.StreamState = kIdle;
  Ctx.Key0 = Ctx.Key1 = Ctx.Key2 = 0;
  Ctx.AesCipher.reset();
  Ctx.PumpDecoder.reset();
}

}  // namespace kelo
