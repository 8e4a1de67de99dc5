// The extraction driver: the caller's options, and the loop over a range of
// entries that takes each entry as its central directory record lists it,
// finds its data through its local header, refuses entries that overlap,
// checks the password and hands the entry to ExtractEntry.
//
// Owns: DestFolder, Password, OverwriteFiles, KeepPaths, TestOnly,
// SelectedOnly, CurrentEntry, the entry's central values (EntryMethod,
// EntryFlags, EntryModTime, EntryModDate, EntryCrc32, EntryCompressedSize,
// EntryUncompressedSize), LocalHeader, NameBuffer (the central name during
// extraction), EncryptionHeader.
// Called by: zExtractOne, zExtractSelected, zExtractAll, the handles
// (kelo_extract; BeginEntryData for kelo_read and entry streams).
// Calls: BeginProgress, LoadArchiveBuffer, the cipher, ExtractEntry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelo.h"

namespace kelo {

struct TZFItem;
struct TZipContext;

// Stores the options of an extraction. A null destination is the empty
// prefix, a null password no password; the password is taken whole, of any
// length. Only the low byte of a flag counts.
void SetExtractOptions(TZipContext& Ctx, bool selectedOnly, const char* destFolder,
                       const char* password, KeloBool overwrite, KeloBool keepPaths,
                       KeloBool testOnly, KeloRunTimeInfoProc runTimeInfo);

// Ends an extraction that cannot go on (an allocation failed, or its
// callback was left by a jump): the output file is closed and the
// unfinished file removed (a file it was to replace stays as it was).
void AbandonExtraction(TZipContext& Ctx);

// Extracts the entries first..last (those selected, with SelectedOnly).
// Indexes outside the entry list are passed over.
void ExtractRange(TZipContext& Ctx, std::int32_t first, std::int32_t last);

// For an extraction spread over workers (api/extract_workers.cpp):
//
// The archive buffer of Ctx emptied, as at the start of a range.
void ResetArchiveBuffer(TZipContext& Ctx);
// Checks, in order, what ExtractRange checks of each of `entries` (indexes
// of the entry list) before its data is read: overlaps, the local header
// and where the data lie, apart from the entries in front of it. The
// position of the first that fails, with the failure in Ctx (ExtractRange
// would end there, the entries in front of it done), or entries.size().
// Only the local headers are read, on up to `threads` threads for a long
// list (which only read the archive).
std::size_t FindLayoutFailure(TZipContext& Ctx, const std::vector<std::uint32_t>& entries,
                              std::int32_t threads = 1);
// Extracts entry `index` (`item`, of an entry list the caller keeps) as
// ExtractRange does, its layout checked by FindLayoutFailure beforehand;
// Ctx has the options, StreamWork and InflateWork blocks, and the archive
// to read. False when the extraction must end (ResultCode says why).
bool ExtractCheckedEntry(TZipContext& Ctx, const TZFItem& item, std::int32_t index);

// What BeginEntryData found.
enum class TEntryStart : std::uint8_t {
  kReady,        // the data is at ArchiveBufferIndex
  kUnsupported,  // a method or an encryption that cannot be decoded
  kPassword,     // encrypted, and the password (Ctx.Password) does not open it
  kFailed,       // ResultCode and LastErrorText tell why
};

// Readies the data of one entry for decoding, by the rules of extraction:
// the entry's central values (from `item`, an entry of the archive whose
// file or memory Ctx reads) become the entry's (one that overlaps another
// is refused, code 1), its local header is checked
// and skipped, its data must lie in front of the central directory, its
// method must be supported and an encrypted entry's password must match.
// Then the archive ends, for the reads of Ctx, where the entry's data ends
// (ReadEnd), and ArchiveBuffer holds the data's first bytes (decrypted) from
// ArchiveBufferIndex on. Ctx holds a StreamWork block.
TEntryStart BeginEntryData(TZipContext& Ctx, const TZFItem& item);

}  // namespace kelo
