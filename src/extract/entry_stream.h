// One entry's data read as a stream, a piece at a time, by the decoding of
// extraction (entry_decoding.h): the producer fills the window and pauses
// at each flush; the stream hands the window's bytes out as it is asked
// for them and lets the producer go on when they are taken. Memory stays
// what extraction needs: the record's work blocks, nothing per read.
//
// The same rules as extraction: the entry as its central record lists it,
// never more output than its declared size, never input past its declared
// compressed size (the record's reads end there), its CRC checked when the
// last byte has been produced: a read that returns the end (0 bytes) comes
// only after that check passed.
//
// Owns: StreamState, PauseAtFlush (while a stream is read). Called by: the
// handles (entry readers, kelo_read). Calls: BeginEntryData, the entry
// decoding, ResumeAfterFlush.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo {

struct TZFItem;
struct TZipContext;

enum class TStreamStatus : std::uint8_t {
  kOk,
  kUnsupported,  // a method or an encryption that cannot be decoded
  kPassword,     // encrypted, and no password or a wrong one
  kDamaged,      // bad data: CRC, stream, sizes
  kFailed,       // ResultCode and LastErrorText tell why (read failure, damaged header, cancel)
};

// Readies Ctx to read `item` (an entry of the archive whose file or memory
// Ctx reads) as a stream, with `password` (empty: none; any length). Ctx
// holds StreamWork and InflateWork blocks until EndEntryStream. Nothing is
// decoded yet.
TStreamStatus BeginEntryStream(TZipContext& Ctx, const TZFItem& item, std::string_view password);

// Up to `room` bytes of the entry into `out`; `got` receives how many. kOk
// with got 0 means the end of the entry, all of it checked (room 0 gives 0
// and does nothing). After a failure every later read fails the same way.
TStreamStatus ReadEntryStream(TZipContext& Ctx, std::uint8_t* out, std::uint64_t room,
                              std::uint64_t& got);

// Ends the stream: the record's reads reach the whole archive again, the
// cipher's keys are wiped.
void EndEntryStream(TZipContext& Ctx);

}  // namespace kelo
