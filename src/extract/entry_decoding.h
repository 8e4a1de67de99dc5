// Decoding one entry's data into Window, by its method: the one place where
// the producer of a method is chosen, for extraction, for reading an entry
// into memory and for entry streams alike.
//
// Producers: stored (0) copies the data through Window; Deflate (8) is the
// Inflate of inflate/block_loop.h. Each fills Window from ArchiveBuffer
// (refilled, and decrypted, by stream_buffers.h), hands every full window
// on through FlushWindow, and ends with the flush that reaches the entry's
// declared size. A producer for another method (the decoders behind
// methods/method_decoder.h) takes its place in RunProducer the same way: it
// keeps its state in the record, tests FlushPaused after each flush and
// returns at once when it is set, and goes on from there when called again.
//
// Owns: DecodeStage, EntryDataStart. Called by: entry output (extraction),
// entry streams. Calls: the stored copy, the Inflate.
#pragma once

#include <cstdint>

namespace kelo {

struct TZipContext;

// Starts decoding the entry of the central values (EntryMethod,
// EntryFlags, the sizes, EntryCrc32) whose first data byte is at
// ArchiveBufferIndex (behind an encryption header, with the cipher's keys
// set): the window, the bit reader, the byte count and the CRC start anew.
// Runs the producer until it ends, fails (ResultCode), meets damaged data
// (StreamDamaged) or, in a stream, pauses at a flush (FlushPaused). The
// method must be one MethodSupported accepts.
void DecodeEntryData(TZipContext& Ctx);

// A producer that paused goes on (after ResumeAfterFlush), with the same
// ends as DecodeEntryData.
void ContinueEntryData(TZipContext& Ctx);

// Whether the producer has ended (for good: failed, damaged or done).
bool EntryDataEnded(const TZipContext& Ctx);

}  // namespace kelo
