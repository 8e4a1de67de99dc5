#include "inflate/block_loop.h"

#include <cstring>

#include "context/context.h"
#include "context/results.h"
#include "extract/entry_output.h"
#include "extract/stream_buffers.h"
#include "inflate/bit_reader.h"
#include "inflate/decode_block.h"
#include "inflate/huffman_tables.h"

namespace kelo {
namespace {

std::int32_t DeclaredSize() { return static_cast<std::int32_t>(Ctx.LocalHeader.UncompressedSize); }

void DecodeBlocks(void* /*unused*/) {
  const std::int32_t size = DeclaredSize();
  while (Ctx.EntryBytesOut < size) {
    if (Ctx.FinalBlockFlag != 0) return;
    // Every block starts with at least 1024 unread bytes, more than the
    // longest header, unless the archive ends before that.
    if (Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex < kRefillThresholdBytes &&
        !Ctx.InputEnded) {
      RefillArchiveBuffer();
      if (Ctx.ResultCode != 0) return;
    }
    const std::uint32_t header = TakeHeaderBits(3);
    if (Ctx.StreamDamaged) return;
    Ctx.FinalBlockFlag = static_cast<std::uint8_t>(header & 1);
    const std::uint32_t type = header >> 1;
    switch (type) {
      case 0:
        CopyStoredBlock();
        break;
      case 1:
        RestoreFixedTables();
        DecodeBlock();
        break;
      case 2:
        ReadDynamicHeader();
        BuildCodeLenTable();
        ReadCodeLengths();
        BuildLitLenTable();
        BuildDistTable();
        if (Ctx.StreamDamaged) return;
        DecodeBlock();
        break;
      default:
        Fail(1, text::kZipDamaged);
        return;
    }
    if (Ctx.ResultCode != 0 || Ctx.StreamDamaged) return;
    if (type != 0) {
      Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
      if (Ctx.EntryBytesOut + Ctx.FlushCount >= size) {
        FlushWindow();
        if (Ctx.ResultCode != 0) return;
      }
    }
  }
}

}  // namespace

void InflateEntry() {
  Ctx.FinalBlockFlag = 0;
  Ctx.StreamDamaged = false;
  // The decoder reads and writes only inside its arrays, whatever the data;
  // should a processor fault still happen, it ends the decoding of this
  // entry (which then fails its CRC check) and not the host.
  if (!OsRunGuarded(DecodeBlocks, nullptr)) Ctx.StreamDamaged = true;
}

void CopyStoredBlock() {
  AlignBitCursor();
  std::int32_t p = Ctx.ArchiveBufferIndex;
  if (PastInputEnd(p + 4, 0)) {
    Ctx.StreamDamaged = true;
    return;
  }
  // LEN, then NLEN, which is skipped unread (as lenient as the writers it
  // has to read).
  std::int32_t left = LoadU16(Ctx.ArchiveBuffer + p);
  Ctx.ArchiveBufferIndex = p + 4;
  for (;;) {
    // Once the file has ended inside the buffer, its last bytes may be
    // used too; nothing at or past ArchiveBufferFill ever is.
    const std::int32_t end = Ctx.InputEnded ? Ctx.ArchiveBufferFill : Ctx.ArchiveBufferLimit;
    std::int32_t n = end - Ctx.ArchiveBufferIndex;
    if (n < 0) n = 0;
    if (left > 0 && n == 0 && Ctx.InputEnded) {
      Ctx.StreamDamaged = true;
      return;
    }
    if (n > left) n = left;
    if (n > kWindowBytes - Ctx.WindowPos) n = kWindowBytes - Ctx.WindowPos;
    std::memcpy(Ctx.Window + Ctx.WindowPos, Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex,
                static_cast<std::size_t>(n));
    Ctx.WindowPos += n;
    Ctx.ArchiveBufferIndex += n;
    left -= n;
    if (Ctx.WindowPos >= kWindowBytes) {
      Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
      FlushWindow();
      if (Ctx.ResultCode != 0) return;
    }
    if (Ctx.ArchiveBufferIndex >= Ctx.ArchiveBufferLimit && !Ctx.InputEnded) {
      RefillArchiveBuffer();
      if (Ctx.ResultCode != 0) return;
    }
    if (left == 0) break;
  }
  Ctx.BitOffset = 0;
  Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
  if (Ctx.EntryBytesOut + Ctx.FlushCount >= DeclaredSize()) FlushWindow();
}

}  // namespace kelo
