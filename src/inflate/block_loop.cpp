#include "inflate/block_loop.h"

#include "context/context.h"
#include "context/results.h"
#include "extract/entry_output.h"
#include "extract/stream_buffers.h"
#include "inflate/bit_reader.h"
#include "inflate/decode_block.h"
#include "inflate/huffman_tables.h"

namespace kelo {
namespace {

// InflateStage: where the decoder stands between two calls of an entry
// stream (at the start of every entry: kAtBlockHeader).
enum : std::uint8_t {
  kAtBlockHeader = 0,  // the next step reads a block header (or the entry is done)
  kInHuffmanBlock,     // a block of type 1 or 2 is decoded: its tables are built
  kInStoredBlock,      // a stored block is copied: StoredLeft bytes are left
};

// The end of a block: the flush of the end of the entry once the output
// reaches the declared size. A block behind that point may only be empty
// (an encoder's empty final block): its output, if any, goes to a flush,
// which finds no room left and marks the stream damaged.
void EndOfBlockFlush(TZipContext& Ctx) {
  if (Ctx.EntryBytesOut >= Ctx.EntryUncompressedSize && Ctx.WindowPos == Ctx.FlushStart) return;
  FlushWhenEntryComplete(Ctx);
}

// The copy of a stored block from its LEN on (or from where a paused one
// stopped) up to the block's end, with the end of entry flush.
void FinishStoredBlock(TZipContext& Ctx) {
  if (!ContinueArchiveCopy(Ctx)) {
    if (Ctx.ResultCode == 0) Ctx.StreamDamaged = true;  // the archive ended
    return;
  }
  Ctx.BitOffset = 0;
  Ctx.InflateStage = kAtBlockHeader;
  EndOfBlockFlush(Ctx);
}

// After a block's producer returned: false when decoding stops here (a
// failure, damaged data, or a stream's pause, which stops it as a failure
// does); true when the block is done and its end of entry flush has run.
bool BlockDone(TZipContext& Ctx) {
  if (Ctx.ResultCode != 0 || Ctx.StreamDamaged) return false;
  if (Ctx.InflateStage == kInHuffmanBlock) {
    // The stage moves on first: a stream paused by this flush goes on with
    // the next block.
    Ctx.InflateStage = kAtBlockHeader;
    EndOfBlockFlush(Ctx);
    if (Ctx.ResultCode != 0) return false;
  }
  return true;
}

void DecodeBlocks(void* context) {
  TZipContext& Ctx = *static_cast<TZipContext*>(context);
  // A stream that paused inside a block goes on with that block.
  if (Ctx.InflateStage == kInHuffmanBlock) {
    DecodeBlock(Ctx);
    if (!BlockDone(Ctx)) return;
  } else if (Ctx.InflateStage == kInStoredBlock) {
    FinishStoredBlock(Ctx);
    if (!BlockDone(Ctx)) return;
  }
  // Blocks up to the final one, whatever the declared size: a stream is
  // whole only at the end of its final block. One that the declared size
  // ends early goes on, and gives damage (more output than declared, or
  // input that ends before the final block). Only an entry with no data at
  // all and nothing declared is empty without a stream.
  if (Ctx.EntryUncompressedSize == 0 && EntryDataBytes(Ctx) == 0) return;
  for (;;) {
    if (Ctx.FinalBlockFlag != 0) return;
    // Every block starts with at least 1024 unread bytes, more than the
    // longest header, unless the archive ends before that.
    if (Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex < kRefillThresholdBytes &&
        !Ctx.InputEnded) {
      RefillArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return;
    }
    const std::uint32_t header = TakeHeaderBits(Ctx, 3);
    if (Ctx.StreamDamaged) return;
    Ctx.FinalBlockFlag = static_cast<std::uint8_t>(header & 1);
    const std::uint32_t type = header >> 1;
    switch (type) {
      case 0:
        CopyStoredBlock(Ctx);
        break;
      case 1:
        RestoreFixedTables(Ctx);
        Ctx.InflateStage = kInHuffmanBlock;
        DecodeBlock(Ctx);
        break;
      case 2:
        ReadDynamicHeader(Ctx);
        BuildCodeLenTable(Ctx);
        ReadCodeLengths(Ctx);
        BuildLitLenTable(Ctx);
        BuildDistTable(Ctx);
        if (Ctx.StreamDamaged) return;
        Ctx.InflateStage = kInHuffmanBlock;
        DecodeBlock(Ctx);
        break;
      default:
        Fail(Ctx, 1, text::kZipDamaged);
        return;
    }
    if (!BlockDone(Ctx)) return;
  }
}

}  // namespace

void InflateEntry(TZipContext& Ctx) {
  Ctx.FinalBlockFlag = 0;
  Ctx.StreamDamaged = false;
  Ctx.InflateStage = kAtBlockHeader;
  ContinueInflate(Ctx);
}

void ContinueInflate(TZipContext& Ctx) {
  // The decoder reads and writes only inside its arrays, whatever the data;
  // should a processor fault still happen, it ends the decoding of this
  // entry (which then fails its CRC check) and not the host.
  if (!OsRunGuarded(DecodeBlocks, &Ctx)) Ctx.StreamDamaged = true;
}

void CopyStoredBlock(TZipContext& Ctx) {
  AlignBitCursor(Ctx);
  std::int32_t p = Ctx.ArchiveBufferIndex;
  if (PastInputEnd(Ctx, p + 4, 0)) {
    Ctx.StreamDamaged = true;
    return;
  }
  // LEN, then NLEN, which is skipped unread (as lenient as the writers it
  // has to read).
  const std::int32_t length = LoadU16(Ctx.ArchiveBuffer + p);
  Ctx.ArchiveBufferIndex = p + 4;
  Ctx.StoredLeft = static_cast<std::uint64_t>(length);
  Ctx.InflateStage = kInStoredBlock;
  FinishStoredBlock(Ctx);
}

}  // namespace kelo
