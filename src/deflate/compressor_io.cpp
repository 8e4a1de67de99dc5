#include "deflate/compressor_io.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "context/crc32.h"
#include "context/progress.h"
#include "context/results.h"
#include "deflate/huffman_blocks.h"
#include "deflate/match_search.h"
#include "extract/entry_output.h"

namespace kelo {
namespace {

// Moves a window position down by the slide distance. Every negative value
// means "no position", so the result is held at -1 rather than let run
// down: a file of many chunks would otherwise wrap the 32-bit entries of
// hashes it never meets back to (false) positions.
inline std::int32_t Slid(std::int32_t position, std::int32_t slide) {
  const std::int32_t moved = position - slide;
  return moved < -1 ? -1 : moved;
}

void SlideWindow() {
  const std::int32_t slide = Ctx.WindowPos - kChunkBytes;
  std::memmove(Ctx.Window, Ctx.Window + slide, kChunkBytes);
  for (std::int32_t& head : Ctx.HashHead) head = Slid(head, slide);
  for (std::int32_t k = 0; k < kChunkBytes; ++k) Ctx.HashPrev[k] = Slid(Ctx.HashPrev[k + slide], slide);
  Ctx.WindowPos = kChunkBytes;
}

}  // namespace

void ReadSourceChunk() {
  if (Ctx.WindowPos > kChunkBytes) SlideWindow();
  Ctx.ChunkStart = Ctx.WindowPos;
  const std::int64_t left =
      static_cast<std::int64_t>(Ctx.LocalHeader.UncompressedSize) - Ctx.SourceBytesRead;
  Ctx.ChunkLen = static_cast<std::int32_t>(std::min<std::int64_t>(left, kChunkBytes));
  const std::int32_t got =
      OsRead(Ctx.CurrentFileHandle, Ctx.Window + Ctx.ChunkStart, Ctx.ChunkLen);
  if (got != Ctx.ChunkLen) {
    Fail(11, text::kErrorReading, Ctx.CurrentFileName, text::kSpaceBang);
    return;
  }
  Ctx.WindowPos = Ctx.ChunkStart + Ctx.ChunkLen;
  Ctx.SourceBytesRead += Ctx.ChunkLen;
  Ctx.BytesDone += static_cast<std::uint64_t>(Ctx.ChunkLen);
  Ctx.RunningCrc = Crc32Update(Ctx.RunningCrc, Ctx.Window + Ctx.ChunkStart,
                               static_cast<std::size_t>(Ctx.ChunkLen));
}

void FlushArchiveBuffer() {
  ProgressCheckpoint(99);
  if (Ctx.ResultCode != 0) return;
  // A write of 0 bytes is made all the same: the writer's flushes are one
  // write each, whatever they hold.
  if (OsWrite(Ctx.TempArchiveHandle, Ctx.ArchiveBuffer, Ctx.ArchiveBufferIndex) !=
      Ctx.ArchiveBufferIndex) {
    Fail(11, text::kErrorWriting, Ctx.TempArchiveName, text::kSpaceBang);
    return;
  }
  // The archive offset of the next byte stays ArchiveBufferPos +
  // ArchiveBufferIndex; the sum is taken modulo 2^32 like the format's
  // offsets, never as a signed overflow.
  using Offset = decltype(Ctx.ArchiveBufferPos);
  using UnsignedOffset = std::make_unsigned_t<Offset>;
  Ctx.ArchiveBufferPos = static_cast<Offset>(static_cast<UnsignedOffset>(Ctx.ArchiveBufferPos) +
                                             static_cast<UnsignedOffset>(Ctx.ArchiveBufferIndex));
  Ctx.ArchiveBufferIndex = 0;
}

void FinishBitStream() {
  KELO_SELF_CHECK(Ctx.BitOffset >= 0 && Ctx.BitOffset <= 15);
  std::uint8_t* out = Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex;
  if (Ctx.BitOffset > 0) out[0] = static_cast<std::uint8_t>(Ctx.BitBuffer);
  if (Ctx.BitOffset > 8) out[1] = static_cast<std::uint8_t>(Ctx.BitBuffer >> 8);
  AlignBitCursor();
  Ctx.BitBuffer = 0;
}

void StoreFile() {
  while (Ctx.SourceBytesRead < static_cast<std::int64_t>(Ctx.LocalHeader.UncompressedSize)) {
    Ctx.WindowPos = 0;  // every chunk goes to Window[0]: nothing slides
    ReadSourceChunk();
    if (Ctx.ResultCode != 0) return;
    if (Ctx.ArchiveBufferIndex + Ctx.ChunkLen > kArchiveBufferBytes) {
      FlushArchiveBuffer();
      if (Ctx.ResultCode != 0) return;
    }
    std::memcpy(Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex, Ctx.Window,
                static_cast<std::size_t>(Ctx.ChunkLen));
    Ctx.ArchiveBufferIndex += Ctx.ChunkLen;
  }
}

void DeflateFile() {
  KELO_SELF_CHECK(Ctx.LocalHeader.UncompressedSize >= 20);
  ResetBlockStats();
  Ctx.FinalBlockFlag = 0;
  std::fill(std::begin(Ctx.HashHead), std::end(Ctx.HashHead), -1);
  while (Ctx.SourceBytesRead < static_cast<std::int64_t>(Ctx.LocalHeader.UncompressedSize)) {
    ReadSourceChunk();
    if (Ctx.ResultCode != 0) return;
    if (Ctx.ChunkStart == 0) ChooseTooFar();
    FindMatches();
    if (Ctx.ResultCode != 0) return;
  }
  Ctx.FinalBlockFlag = 1;
  EndBlock();
}

void ResetBlockStats() {
  Ctx.SymCount = 0;
  std::fill(std::begin(Ctx.LitFreq), std::end(Ctx.LitFreq), 0u);
  std::fill(std::begin(Ctx.DistFreq), std::end(Ctx.DistFreq), 0u);
}

}  // namespace kelo
