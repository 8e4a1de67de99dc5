// The buffers between the archive, the decoders and the output file.
//
// ArchiveBuffer holds a 32 KiB stretch of the archive; Window holds the
// entry's decoded output (its last 32 KiB also serve the Inflate decoder as
// history). Rules for the producers (the stored copy and the decoder):
//   - before a stored copy and before each Deflate block, refill when fewer
//     than 1024 bytes remain unread;
//   - the buffer holds the file bytes from offset ArchiveBufferPos on, and
//     the next read is at ArchiveBufferPos + ArchiveBufferFill (reads name
//     their offsets: ReadArchiveAt);
//   - consume input freely below ArchiveBufferLimit; at or past it, store
//     the position in ArchiveBufferIndex, RefillArchiveBuffer, test
//     ResultCode, reload the position;
//   - loads and refills read nothing at or past InputEnd: while an entry is
//     decoded, its input ends where its declared compressed size ends, and
//     a stream that needs more is damaged there and then;
//   - InputEnded tells that the file (or the entry's data) ends inside the
//     buffer: no refill will bring more. A producer that needs bytes at or
//     past ArchiveBufferFill then stops (the entry is incomplete and fails
//     its CRC check); it never uses them;
//   - when WindowPos reaches 65536, set FlushCount and FlushWindow; the
//     window slides back to 32768;
//   - the entry's data ends with the flush that reaches its uncompressed size
//     (EntryUncompressedSize); a flush never hands on more than that size
//     allows, and marks the stream damaged (StreamDamaged) when the producer
//     had more;
//   - for an entry stream (PauseAtFlush) a flush hands nothing on: it leaves
//     its bytes in the window for the stream (PendingStart, PendingCount),
//     sets FlushPaused and ResultCode kFlushPausedResult, and the producers
//     return through their ResultCode tests as from a failure, with their
//     state stored (a producer stores its state before it flushes), to go on
//     where they stopped after ResumeAfterFlush, which clears both. No
//     producer tests anything more than before, per byte or per symbol.
//
// Owns: ArchiveBuffer and its cursor fields, InputEnded, InputEnd,
// ArchiveBufferHeld and ArchiveBufferHeldPos, WindowPos, FlushStart,
// FlushCount, EntryBytesOut, RunningCrc, FlushPaused, PendingStart,
// PendingCount, StoredLeft. Reads: ArchiveName,
// CurrentFileHandle, CurrentFileName, TestOnly, EntryFlags,
// EntryUncompressedSize, Password.
// Calls: ProgressCheckpoint, ReadArchiveAt, the cipher, Crc32Update, the
// platform layer.
#pragma once

#include <cstdint>

namespace kelo {

struct TZipContext;

// The ResultCode of a producer paused by an entry stream's flush: never a
// failure that anyone sees (the stream clears it when it resumes).
inline constexpr std::int32_t kFlushPausedResult = -1;

// Fills the buffer from the file offset ArchiveBufferPos (no checkpoint, no
// decryption: the driver reads local headers this way), up to InputEnd.
void LoadArchiveBuffer(TZipContext& Ctx);

// Makes file offset `end` the end of the input (InputEnd): bytes already
// loaded behind it stop being valid, and InputEnded is set once the valid
// bytes reach it. The driver calls it with the end of an entry's data.
void EndInputAt(TZipContext& Ctx, std::uint64_t end);

// InputEnd back to none once the entry is done: the bytes it cut short are
// valid again when no refill has moved the buffer since.
void ReleaseInputEnd(TZipContext& Ctx);

// Keeps the unread bytes (from ArchiveBufferIndex on), moves them to the
// front and reads on behind them; decrypts the new bytes of an encrypted
// entry. ArchiveBufferIndex is 0 afterwards, unless the buffer holds
// everything up to InputEnd already: then nothing moves and InputEnded is
// set (callers take the position from ArchiveBufferIndex either way).
void RefillArchiveBuffer(TZipContext& Ctx);

// Hands FlushCount bytes from FlushStart on to the output (or only to the
// CRC in test mode), at most up to the entry's declared size, then slides
// the window when WindowPos reached 65536. With PauseAtFlush it counts them
// and leaves them pending instead (see above).
void FlushWindow(TZipContext& Ctx);

// The end of a flush: the window slides back when WindowPos reached 65536,
// and the next flush starts at WindowPos.
void SlideWindow(TZipContext& Ctx);

// An entry stream has taken the pending bytes: the paused flush ends (the
// window slides), and the producer may go on.
void ResumeAfterFlush(TZipContext& Ctx);

// Copies `count` bytes of stored data from ArchiveBufferIndex into Window,
// flushing when the window is full and refilling at ArchiveBufferLimit.
// False when it stopped early: a flush or refill failed (ResultCode), the
// archive ended before `count` bytes (ResultCode 0), or a flush paused
// (FlushPaused): ContinueArchiveCopy then copies the rest (StoredLeft).
bool CopyArchiveBytes(TZipContext& Ctx, std::uint64_t count);
bool ContinueArchiveCopy(TZipContext& Ctx);

// The end of a block or a stored copy: when the bytes flushed and those
// waiting in the window reach the entry's declared size, the last flush.
void FlushWhenEntryComplete(TZipContext& Ctx);

}  // namespace kelo
