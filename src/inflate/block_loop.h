// The Inflate block loop: one entry's Deflate stream (RFC 1951) into Window.
//
// Owns: FinalBlockFlag, StreamDamaged, InflateStage. Reads and updates the buffers of
// stream_buffers.h and the bit reader of bit_reader.h.
// Called by: the entry decoding (entry_decoding.cpp) for method 8. Calls: the table builders,
// DecodeBlock, FlushWindow, RefillArchiveBuffer.
#pragma once

namespace kelo {

struct TZipContext;

// Preconditions (set by the driver and ExtractEntry): ArchiveBufferIndex at
// the entry's first compressed byte; BitOffset, WindowPos, FlushStart and
// EntryBytesOut 0; RunningCrc at its start value. Decoding ends after the
// final block (short of the declared size, EntryUncompressedSize, the
// entry is incomplete and fails its check), on a failure of a flush or
// refill (ResultCode), on block type 3 (ResultCode 1), or on damaged data
// (StreamDamaged; no ResultCode): output past the declared size (the flush
// stops there and marks the stream damaged, also when the declared size
// was reached at the end of a block that was not the final one), or input
// that ends before the final block does. An entry stream's flush pauses
// it (FlushPaused): it returns with its state kept.
void InflateEntry(TZipContext& Ctx);

// An entry stream's Inflate that paused at a flush (FlushPaused, and the
// stream has resumed it) goes on where it stopped, inside a block or
// between two; otherwise as InflateEntry, whose ends it shares. The state
// between the calls is the record's: InflateStage, StoredLeft, the bit
// reader, the window, the working tables.
void ContinueInflate(TZipContext& Ctx);

// Copies one stored block; called by InflateEntry only.
void CopyStoredBlock(TZipContext& Ctx);

}  // namespace kelo
