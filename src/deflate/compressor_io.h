// The compressor's input and output: source chunks into Window (with the
// CRC-32 and the counters), the bit writer, the archive output buffer and
// the two drivers that append one file's data to it, stored or deflated.
//
// Input: the source is read in chunks of at most 32768 bytes into Window.
// Stored data is always read to Window[0]; deflated data slides, so that
// Window holds the 32768 bytes before the chunk as history. A slide moves
// the match search's chains along with the bytes.
//
// Output: ArchiveBuffer holds the bytes not yet written to the temporary
// archive; ArchiveBufferPos is the number written so far, so the archive
// offset of the next byte is ArchiveBufferPos + ArchiveBufferIndex. Bits go
// out least significant first (RFC 1951, section 3.1.1) through BitBuffer,
// 16 at a time; Huffman codes arrive bit-reversed. The drivers leave at most
// 32769 bytes in ArchiveBuffer (a 16-bit store at 32767), and the writer
// appends some headers behind them without a test: the 260-byte margin.
//
// Before a file: the caller opens it into CurrentFileHandle, sets
// LocalHeader.UncompressedSize (exactly this many bytes are read),
// RunningCrc = 0xFFFFFFFF and SourceBytesRead = ChunkStart = WindowPos = 0,
// and for Deflate MaxChain (6, 40, 400). After it: complement RunningCrc and
// call FinishBitStream. Between files BitOffset and BitBuffer are 0.
//
// Owns: Window (while compressing), WindowPos, ChunkStart, ChunkLen,
// SourceBytesRead, RunningCrc, BitBuffer, BitOffset, FinalBlockFlag.
// Reads: OutputCipher and OutputCipherFrom (set by the writer at the start
// of an AES entry's encrypted bytes; moved on here), CurrentFileHandle or
// SourceMemory, CurrentFileName,
// TempArchiveHandle or OutputToMemory (writes OutputBytes), ArchiveName,
// LocalHeader.UncompressedSize. Counters: BytesDone.
// Called by: the archive writer. Calls: the match search, the block coder,
// ProgressCheckpoint, the platform layer.
#pragma once

#include <cstdint>

#include "context/context.h"
#include "context/self_check.h"

namespace kelo {

// Reads the next chunk of the source (CurrentFileHandle, or the memory
// block SourceMemory when it is set) into Window at WindowPos, sliding the
// window (and the chains) first when WindowPos is past 32768. A failed or
// short read is code 11, "Error reading from file <CurrentFileName> !",
// with the system's reason when it gave one.
void ReadSourceChunk(TZipContext& Ctx);

// The progress checkpoint (cancel code 99), the encryption of the bytes
// waiting for it (EncryptPendingOutput), then one write of the first
// ArchiveBufferIndex bytes of ArchiveBuffer to TempArchiveHandle (or their
// copy to OutputBytes when OutputToMemory is set). A short write is code 11,
// "Error writing to file <ArchiveName> ! (reason)" (the archive being
// written, not its temporary file), with the buffer fields unchanged.
void FlushArchiveBuffer(TZipContext& Ctx);

// With an OutputCipher set: encrypts ArchiveBuffer[OutputCipherFrom,
// ArchiveBufferIndex) in place (those bytes are final: the compressor only
// appends) and moves OutputCipherFrom to ArchiveBufferIndex. So an AES
// entry is encrypted as its data are produced, with no second pass. False,
// with code 11 "Error writing to file <ArchiveName> !", when the platform's
// cryptography fails.
bool EncryptPendingOutput(TZipContext& Ctx);

// Appends the low n bits of v (1 <= n <= 15, v < 2^n) to the bit stream,
// storing 16 bits into ArchiveBuffer when 16 or more are pending. No
// capacity test: the block coder makes room first, or tests after each
// store (StoreBitsWithFlush).
inline void PutBits(TZipContext& Ctx, std::uint32_t v, std::uint32_t n) {
  KELO_SELF_CHECK(n >= 1 && n <= 15 && (v >> n) == 0 && Ctx.BitOffset <= 15);
  Ctx.BitBuffer |= v << Ctx.BitOffset;
  Ctx.BitOffset += static_cast<std::int32_t>(n);
  if (Ctx.BitOffset >= 16) {
    std::uint8_t* out = Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex;
    out[0] = static_cast<std::uint8_t>(Ctx.BitBuffer);
    out[1] = static_cast<std::uint8_t>(Ctx.BitBuffer >> 8);
    Ctx.BitBuffer >>= 16;
    Ctx.BitOffset -= 16;
    Ctx.ArchiveBufferIndex += 2;
  }
}

// Stores the 0, 1 or 2 bytes that the pending bits need and moves
// ArchiveBufferIndex to the next whole byte; BitBuffer and BitOffset are 0
// afterwards.
void FinishBitStream(TZipContext& Ctx);

// Appends the whole source unchanged (method 0).
void StoreFile(TZipContext& Ctx);

// Appends the whole source as one raw Deflate stream (method 8) of dynamic
// blocks; its last bits stay in BitBuffer for FinishBitStream. The writer
// deflates only files of 20 bytes or more (the choice of TooFar looks at
// the first 17 bytes, and the last block is never empty).
void DeflateFile(TZipContext& Ctx);

// An empty block: SymCount 0, LitFreq and DistFreq all 0.
void ResetBlockStats(TZipContext& Ctx);

}  // namespace kelo
