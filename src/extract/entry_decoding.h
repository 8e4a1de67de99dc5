// Decoding one entry's data into Window, by its method: the one place where
// the producer of a method is chosen, for extraction, for reading an entry
// into memory and for entry streams alike.
//
// Producers: stored (0) copies the data through Window; Deflate (8) is the
// Inflate of inflate/block_loop.h; every other method that the build
// decodes runs its decoder behind the pump (methods/method_decoder.h),
// made when the entry starts and released when it ends. Each fills Window
// from ArchiveBuffer (refilled, and decrypted, by stream_buffers.h), hands
// every full window on through FlushWindow, and ends with the flush that
// reaches the entry's declared size. Each keeps its state in the record,
// tests FlushPaused after each flush and returns at once when it is set,
// and goes on from there when called again. An AES entry's producer is
// that of the method under the cipher (EntryDataMethod); when it has
// ended, the entry's authentication code is checked (aes_entries.h).
//
// Owns: DecodeStage, EntryDataStart. Called by: entry output (extraction),
// entry streams. Calls: the stored copy, the Inflate.
#pragma once

#include <cstdint>
#include <string_view>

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

// Once the producer has ended: whether the entry is whole (its declared
// size, no damage), its CRC right (not of AE-2 entries, which store none)
// and, for AES, its authentication code matched.
bool EntryCheckSound(const TZipContext& Ctx);

// The failure of a decoder that could not have the memory it needs (code 5,
// which is also what an extraction that runs out of memory gives).
inline constexpr std::string_view kNoMemoryToDecode = "Not enough memory to decode ";

}  // namespace kelo
