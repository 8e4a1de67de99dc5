#include "extract/stream_buffers.h"

#include <algorithm>
#include <cstring>

#include "catalogue/archive_reads.h"
#include "context/context.h"
#include "context/crc32.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/pkware_cipher.h"
#include "extract/aes_entries.h"

namespace kelo {
namespace {

constexpr std::int32_t kHistoryBytes = 32768;  // what the window keeps when it slides

void FailReading(TZipContext& Ctx) {
  Fail(Ctx, 3, text::kErrorReading, Ctx.ArchiveName, text::kSpaceBang);
}

}  // namespace

namespace {

// How many of `room` bytes from file offset `at` lie before InputEnd.
std::int32_t BeforeInputEnd(const TZipContext& Ctx, std::uint64_t at, std::int32_t room) {
  if (at >= Ctx.InputEnd) return 0;
  const std::uint64_t left = Ctx.InputEnd - at;
  return left < static_cast<std::uint64_t>(room) ? static_cast<std::int32_t>(left) : room;
}

}  // namespace

void LoadArchiveBuffer(TZipContext& Ctx) {
  const auto at = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos);
  const std::int32_t wanted =
      Ctx.ArchiveBufferPos < 0 ? 0 : BeforeInputEnd(Ctx, at, kArchiveBufferBytes);
  const std::int32_t got = Ctx.ArchiveBufferPos < 0 ? -1
                           : wanted == 0            ? 0
                                         : ReadArchiveAt(Ctx, at, Ctx.ArchiveBuffer, wanted);
  if (got < 0) {
    FailReading(Ctx);
    return;
  }
  Ctx.ArchiveBufferIndex = 0;
  Ctx.ArchiveBufferFill = got;
  Ctx.ArchiveBufferLimit = got - kReadAheadBytes;
  Ctx.ArchiveBufferHeld = -1;
  // The file or the entry's data ends inside the buffer.
  Ctx.InputEnded = got < kArchiveBufferBytes;
}

void EndInputAt(TZipContext& Ctx, std::uint64_t end) {
  Ctx.InputEnd = end;
  const auto pos = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos);
  const std::uint64_t loadedEnd = pos + static_cast<std::uint64_t>(Ctx.ArchiveBufferFill);
  if (loadedEnd < end) return;  // a later refill stops there
  // Bytes loaded behind the end are not the entry's: the valid part ends
  // there (never before what was already taken).
  const std::uint64_t valid = end > pos ? end - pos : 0;
  if (Ctx.ArchiveBufferHeld < 0) {
    Ctx.ArchiveBufferHeld = Ctx.ArchiveBufferFill;
    Ctx.ArchiveBufferHeldPos = Ctx.ArchiveBufferPos;
  }
  Ctx.ArchiveBufferFill = std::max(static_cast<std::int32_t>(valid), Ctx.ArchiveBufferIndex);
  Ctx.ArchiveBufferLimit = Ctx.ArchiveBufferFill - kReadAheadBytes;
  Ctx.InputEnded = true;
}

void ReleaseInputEnd(TZipContext& Ctx) {
  Ctx.InputEnd = kNoInputEnd;
  if (Ctx.ArchiveBufferHeld >= 0 && Ctx.ArchiveBufferPos == Ctx.ArchiveBufferHeldPos) {
    // Nothing was read since: what was loaded is valid again, and it ends
    // where the file did when it was loaded.
    Ctx.ArchiveBufferFill = Ctx.ArchiveBufferHeld;
    Ctx.ArchiveBufferLimit = Ctx.ArchiveBufferFill - kReadAheadBytes;
    Ctx.InputEnded = Ctx.ArchiveBufferFill < kArchiveBufferBytes;
  }
  Ctx.ArchiveBufferHeld = -1;
}

void RefillArchiveBuffer(TZipContext& Ctx) {
  ProgressCheckpoint(Ctx, 3);
  if (Ctx.ResultCode != 0) return;

  // Everything up to InputEnd is in already: nothing moves (the bytes held
  // back behind it, perhaps the next local header, stay where they are).
  if (static_cast<std::uint64_t>(Ctx.ArchiveBufferPos) +
          static_cast<std::uint64_t>(Ctx.ArchiveBufferFill) >=
      Ctx.InputEnd) {
    Ctx.InputEnded = true;
    return;
  }
  const std::int32_t index = Ctx.ArchiveBufferIndex;
  const std::int32_t kept = Ctx.ArchiveBufferFill - index;
  Ctx.ArchiveBufferHeld = -1;  // the bytes move: nothing held back stays where it was
  Ctx.ArchiveBufferPos += index;
  if (kept > 0 && index > 0) std::memmove(Ctx.ArchiveBuffer, Ctx.ArchiveBuffer + index, kept);
  Ctx.ArchiveBufferFill = kept > 0 ? kept : 0;
  Ctx.ArchiveBufferIndex = 0;

  // The bytes behind those kept, at ArchiveBufferPos + ArchiveBufferFill,
  // up to InputEnd: a stream that needs more than its entry's declared data
  // finds its input ended there.
  const std::uint64_t at = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos) +
                           static_cast<std::uint64_t>(Ctx.ArchiveBufferFill);
  const std::int32_t room = kArchiveBufferBytes - Ctx.ArchiveBufferFill;
  const std::int32_t wanted = BeforeInputEnd(Ctx, at, room);
  const std::int32_t got =
      wanted == 0 ? 0 : ReadArchiveAt(Ctx, at, Ctx.ArchiveBuffer + Ctx.ArchiveBufferFill, wanted);
  if (got < 0) {
    FailReading(Ctx);
    return;
  }
  Ctx.InputEnded = got < room;
  Ctx.ArchiveBufferFill += got;
  Ctx.ArchiveBufferLimit = Ctx.ArchiveBufferFill - kReadAheadBytes;

  if (Ctx.AesCipher != nullptr) {
    DecryptAesBytes(Ctx, Ctx.ArchiveBufferFill - got, got);  // a failure sets ResultCode
  } else if ((Ctx.EntryFlags & kFlagEncrypted) != 0 && got > 0) {
    Ctx.CryptOffset = Ctx.ArchiveBufferFill - got;
    Ctx.CryptCount = got;
    if ((Ctx.EntryFlags & kFlagDataDescriptor) != 0) {
      DecryptToDescriptor(Ctx);
    } else {
      DecryptCounted(Ctx);
    }
  }
}

void FlushWindow(TZipContext& Ctx) {
  // Output never goes past the entry's declared size: data beyond it are
  // damage (the entry fails), and a decompression bomb ends there.
  std::int32_t count = Ctx.FlushCount > 0 ? Ctx.FlushCount : 0;
  const std::uint64_t room = Ctx.EntryUncompressedSize - Ctx.EntryBytesOut;
  if (static_cast<std::uint64_t>(count) > room) {
    count = static_cast<std::int32_t>(room);
    Ctx.StreamDamaged = true;
  }
  Ctx.BytesDone += static_cast<std::uint32_t>(count);
  if (Ctx.PauseAtFlush) {
    // An entry stream takes the bytes from the window itself: they are
    // counted now, and the producer stops here until they are taken (the
    // window slides then, in ResumeAfterFlush).
    Ctx.PendingStart = Ctx.FlushStart;
    Ctx.PendingCount = count;
    if (count != 0) {
      Ctx.EntryBytesOut += static_cast<std::uint32_t>(count);
      if (!Ctx.CrcUnused) {
        Ctx.RunningCrc = Crc32Update(Ctx.RunningCrc, Ctx.Window + Ctx.FlushStart,
                                     static_cast<std::size_t>(count));
      }
    }
    Ctx.FlushPaused = true;
    Ctx.ResultCode = kFlushPausedResult;
    return;
  }
  if (!Ctx.TestOnly && count > 0 &&
      OsWrite(Ctx.CurrentFileHandle, Ctx.Window + Ctx.FlushStart, count) < 0) {
    Fail(Ctx, 5, text::kErrorWriting, Ctx.CurrentFileName, text::kSpaceBang);
    return;
  }
  if (count != 0) {
    Ctx.EntryBytesOut += static_cast<std::uint32_t>(count);
    if (!Ctx.CrcUnused) {
      Ctx.RunningCrc = Crc32Update(Ctx.RunningCrc, Ctx.Window + Ctx.FlushStart,
                                   static_cast<std::size_t>(count));
    }
  }
  SlideWindow(Ctx);
}

void SlideWindow(TZipContext& Ctx) {
  if (Ctx.WindowPos >= kWindowBytes && Ctx.WindowWithoutHistory) {
    Ctx.WindowPos = 0;  // the producer keeps its history itself
  } else if (Ctx.WindowPos >= kWindowBytes) {
    // The last 32 KiB of output stay as history for back-references.
    std::memmove(Ctx.Window, Ctx.Window + Ctx.WindowPos - kHistoryBytes, kHistoryBytes);
    Ctx.WindowPos = kHistoryBytes;
  }
  Ctx.FlushStart = Ctx.WindowPos;
  Ctx.FlushCount = 0;
}

void ResumeAfterFlush(TZipContext& Ctx) {
  if (Ctx.ResultCode == kFlushPausedResult) Ctx.ResultCode = 0;
  Ctx.FlushPaused = false;
  Ctx.PendingCount = 0;
  SlideWindow(Ctx);
}

bool CopyArchiveBytes(TZipContext& Ctx, std::uint64_t count) {
  Ctx.StoredLeft = count;
  return ContinueArchiveCopy(Ctx);
}

bool ContinueArchiveCopy(TZipContext& Ctx) {
  while (Ctx.StoredLeft > 0) {
    // Once the file has ended inside the buffer, its last bytes may be used
    // too; nothing at or past ArchiveBufferFill ever is.
    const std::int32_t end = Ctx.InputEnded ? Ctx.ArchiveBufferFill : Ctx.ArchiveBufferLimit;
    std::int32_t n = end - Ctx.ArchiveBufferIndex;
    if (n <= 0) {
      if (Ctx.InputEnded) return false;  // the archive has ended
      RefillArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return false;
      continue;
    }
    if (static_cast<std::uint64_t>(n) > Ctx.StoredLeft) n = static_cast<std::int32_t>(Ctx.StoredLeft);
    if (n > kWindowBytes - Ctx.WindowPos) n = kWindowBytes - Ctx.WindowPos;
    std::memcpy(Ctx.Window + Ctx.WindowPos, Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex,
                static_cast<std::size_t>(n));
    Ctx.WindowPos += n;
    Ctx.ArchiveBufferIndex += n;
    Ctx.StoredLeft -= static_cast<std::uint64_t>(n);
    if (Ctx.WindowPos >= kWindowBytes) {
      Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
      FlushWindow(Ctx);
      if (Ctx.ResultCode != 0) return false;  // a stream's pause too
    }
    if (Ctx.ArchiveBufferIndex >= Ctx.ArchiveBufferLimit && !Ctx.InputEnded) {
      RefillArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return false;
    }
  }
  return true;
}

void FlushWhenEntryComplete(TZipContext& Ctx) {
  Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
  if (Ctx.EntryBytesOut + static_cast<std::uint32_t>(Ctx.FlushCount) >=
      Ctx.EntryUncompressedSize) {
    FlushWindow(Ctx);
  }
}

}  // namespace kelo
