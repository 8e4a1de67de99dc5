#include "deflate/compressor_io.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "context/crc32.h"
#include "context/progress.h"
#include "crypt/aes_crypt.h"
#include "context/results.h"
#include "deflate/huffman_blocks.h"
#include "deflate/match_search.h"
#include "extract/entry_output.h"

namespace kelo {
namespace {

// Moves a chain entry down by the slide distance; a position that would
// become negative is no position. Written as one saturating subtraction
// (kNoPosition + 1 wraps to 0, which stays 0 and wraps back), which the
// compiler turns into vector code.
inline std::uint16_t Slid(std::uint16_t position, std::uint16_t slide) {
  const auto bumped = static_cast<std::uint16_t>(position + 1);
  const auto moved = static_cast<std::uint16_t>(bumped > slide ? bumped - slide : 0);
  return static_cast<std::uint16_t>(moved - 1);
}

void SlideWindow(TZipContext& Ctx) {
  const std::int32_t slide = Ctx.WindowPos - kChunkBytes;
  const auto by = static_cast<std::uint16_t>(slide);  // 1..32768
  std::memmove(Ctx.Window, Ctx.Window + slide, kChunkBytes);
  std::uint16_t* const head = Ctx.HashHead;
  std::uint16_t* const prev = Ctx.HashPrev;
  for (std::int32_t h = 0; h < kHashSlots; ++h) head[h] = Slid(head[h], by);
  for (std::int32_t k = 0; k < kChunkBytes; ++k) prev[k] = Slid(prev[k + slide], by);
  Ctx.WindowPos = kChunkBytes;
}

}  // namespace

void ReadSourceChunk(TZipContext& Ctx) {
  if (Ctx.WindowPos > kChunkBytes) SlideWindow(Ctx);
  Ctx.ChunkStart = Ctx.WindowPos;
  const std::int64_t left =
      static_cast<std::int64_t>(Ctx.LocalHeader.UncompressedSize) - Ctx.SourceBytesRead;
  Ctx.ChunkLen = static_cast<std::int32_t>(std::min<std::int64_t>(left, kChunkBytes));
  if (Ctx.SourceMemory != nullptr) {
    std::memcpy(Ctx.Window + Ctx.ChunkStart,
                Ctx.SourceMemory + static_cast<std::uint64_t>(Ctx.SourceBytesRead),
                static_cast<std::size_t>(Ctx.ChunkLen));
  } else {
    const std::int32_t got =
        OsRead(Ctx.CurrentFileHandle, Ctx.Window + Ctx.ChunkStart, Ctx.ChunkLen);
    if (got < 0) {
      FailWithReason(Ctx, 11, text::kErrorReading, Ctx.CurrentFileName, text::kSpaceBang);
      return;
    }
    if (got != Ctx.ChunkLen) {  // the file is shorter than it was
      Fail(Ctx, 11, text::kErrorReading, Ctx.CurrentFileName, text::kSpaceBang);
      return;
    }
  }
  Ctx.WindowPos = Ctx.ChunkStart + Ctx.ChunkLen;
  Ctx.SourceBytesRead += Ctx.ChunkLen;
  Ctx.BytesDone += static_cast<std::uint64_t>(Ctx.ChunkLen);
  Ctx.RunningCrc = Crc32Update(Ctx.RunningCrc, Ctx.Window + Ctx.ChunkStart,
                               static_cast<std::size_t>(Ctx.ChunkLen));
}

bool EncryptPendingOutput(TZipContext& Ctx) {
  if (Ctx.OutputCipher == nullptr || Ctx.OutputCipherFrom >= Ctx.ArchiveBufferIndex) return true;
  if (!AesEncrypt(*Ctx.OutputCipher, Ctx.ArchiveBuffer + Ctx.OutputCipherFrom,
                  static_cast<std::size_t>(Ctx.ArchiveBufferIndex - Ctx.OutputCipherFrom))) {
    Fail(Ctx, 11, text::kErrorWriting, Ctx.ArchiveName, text::kSpaceBang);
    return false;
  }
  Ctx.OutputCipherFrom = Ctx.ArchiveBufferIndex;
  return true;
}

void FlushArchiveBuffer(TZipContext& Ctx) {
  ProgressCheckpoint(Ctx, 99);
  if (Ctx.ResultCode != 0) return;
  if (!EncryptPendingOutput(Ctx)) return;
  if (Ctx.OutputToMemory) {
    Ctx.OutputBytes.insert(Ctx.OutputBytes.end(), Ctx.ArchiveBuffer,
                           Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex);
  } else if (OsWrite(Ctx.TempArchiveHandle, Ctx.ArchiveBuffer, Ctx.ArchiveBufferIndex) !=
             Ctx.ArchiveBufferIndex) {
    // A write of 0 bytes is made all the same: the writer's flushes are one
    // write each, whatever they hold. The failure names the archive being
    // written, not its temporary file.
    FailWithReason(Ctx, 11, text::kErrorWriting, Ctx.ArchiveName, text::kSpaceBang);
    return;
  }
  // The archive offset of the next byte stays ArchiveBufferPos +
  // ArchiveBufferIndex; the sum is taken unsigned, never as a signed
  // overflow.
  using Offset = decltype(Ctx.ArchiveBufferPos);
  using UnsignedOffset = std::make_unsigned_t<Offset>;
  Ctx.ArchiveBufferPos = static_cast<Offset>(static_cast<UnsignedOffset>(Ctx.ArchiveBufferPos) +
                                             static_cast<UnsignedOffset>(Ctx.ArchiveBufferIndex));
  Ctx.ArchiveBufferIndex = 0;
  Ctx.OutputCipherFrom = 0;
}

void FinishBitStream(TZipContext& Ctx) {
  KELO_SELF_CHECK(Ctx.BitOffset >= 0 && Ctx.BitOffset <= 15);
  std::uint8_t* out = Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex;
  if (Ctx.BitOffset > 0) out[0] = static_cast<std::uint8_t>(Ctx.BitBuffer);
  if (Ctx.BitOffset > 8) out[1] = static_cast<std::uint8_t>(Ctx.BitBuffer >> 8);
  AlignBitCursor(Ctx);
  Ctx.BitBuffer = 0;
}

void StoreFile(TZipContext& Ctx) {
  while (Ctx.SourceBytesRead < static_cast<std::int64_t>(Ctx.LocalHeader.UncompressedSize)) {
    Ctx.WindowPos = 0;  // every chunk goes to Window[0]: nothing slides
    ReadSourceChunk(Ctx);
    if (Ctx.ResultCode != 0) return;
    if (Ctx.ArchiveBufferIndex + Ctx.ChunkLen > kArchiveBufferBytes) {
      FlushArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return;
    }
    std::memcpy(Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex, Ctx.Window,
                static_cast<std::size_t>(Ctx.ChunkLen));
    Ctx.ArchiveBufferIndex += Ctx.ChunkLen;
  }
}

namespace {

void DeflateChunks(TZipContext& Ctx) {
  while (Ctx.SourceBytesRead < static_cast<std::int64_t>(Ctx.LocalHeader.UncompressedSize)) {
    ReadSourceChunk(Ctx);
    if (Ctx.ResultCode != 0) return;
    if (Ctx.ChunkStart == 0) ChooseTooFar(Ctx);
    FindMatches(Ctx);
    if (Ctx.ResultCode != 0) return;
  }
  Ctx.FinalBlockFlag = 1;
  EndBlock(Ctx);
}

}  // namespace

void DeflateFile(TZipContext& Ctx) {
  KELO_SELF_CHECK(Ctx.LocalHeader.UncompressedSize >= 20);
  // The chains, symbols and codes; the caller holds the stream buffers.
  const WorkLease lease(Ctx, kDeflateWork);
  ResetBlockStats(Ctx);
  Ctx.FinalBlockFlag = 0;
  // The search reads the window up to 258 bytes past the data, before the
  // file has written them where its first and its second chunk end (later
  // chunks end on bytes of its own): a fresh process has zeros there.
  const std::uint64_t size = Ctx.LocalHeader.UncompressedSize;
  for (const std::uint64_t chunksEnd : {std::min<std::uint64_t>(size, kChunkBytes),
                                        std::min<std::uint64_t>(size, 2 * kChunkBytes)}) {
    const auto end = static_cast<std::int32_t>(chunksEnd);
    std::fill(Ctx.Window + end,
              Ctx.Window + std::min(end + kMaxMatch + 1, kWindowBytes + kWindowSlackBytes),
              std::uint8_t{0});
  }
  StartChains(Ctx, size);
  DeflateChunks(Ctx);
  ForgetChains(Ctx);
}

void ResetBlockStats(TZipContext& Ctx) {
  Ctx.SymCount = 0;
  std::fill(Ctx.LitFreq, Ctx.LitFreq + kLitLenSymbols, 0u);
  std::fill(Ctx.DistFreq, Ctx.DistFreq + kDistSymbols, 0u);
}

}  // namespace kelo
