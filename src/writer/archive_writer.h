// The archive writer: one implementation of writing an archive, which the
// rebuild of the 27 exports (zCompressFiles) and the writer handles both
// run on their own records.
//
// An archive is written front to back, entry by entry, as it is asked for:
//   BeginFileArchive / BeginMemoryArchive   where the archive goes
//   CopyArchivePrefix                       bytes in front (a self-extractor's program)
//   WriteAddedEntry                         a file, a folder or a memory block, stored
//                                           or deflated, optionally encrypted (AES or
//                                           the traditional cipher)
//   CopyEntry                               an entry of an open archive, as it is
//   FinishArchive                           the central directory and the end records
//                                           (and for a file, the target replaced)
//   AbandonArchive                          everything written is thrown away
//
// The central record of a copied entry is the one its archive holds, byte
// for byte: it is read again from that archive when the directory is
// written (so an archive of many entries costs a few words per entry), and
// only its offset changes, a Zip64 extra field added, updated or dropped
// as the new offset needs. An entry written here has its record made when
// it is written. Offsets count from the start of the file.
//
// A file archive is written to a temporary file beside its target (in the
// folder where the target's links lead), created before anything is
// written, and put in the target's place in one rename by FinishArchive.
//
// Owns: TargetPath, TargetText, OutputToMemory, OutputBytes, WrittenEntries,
// AddedRecords, NewNames, CopySources, WriterComment, SourceMemory,
// TempArchiveName, TempArchiveHandle, and while it writes ArchiveBuffer with
// ArchiveBufferPos and ArchiveBufferIndex, LocalHeader, CentralBuffer (the
// copied records are read through it), OutputCipher (while an AES entry's
// data go out). Reads: ArchiveName (the name failure texts give), the open
// archive of every record it copies from (through ReadArchiveUnboundedAt,
// and its ArchiveName: nothing that the record's own operations change, so
// the record may be in use on another thread).
// Called by: the rebuild (CompressFiles), the writer handles. Calls: the
// compressor, the ciphers (traditional, AES), the platform layer,
// ReadArchiveUnboundedAt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/platform.h"

namespace kelo {

struct TZipContext;
struct TZFItem;

// One entry of the archive being written, in file order.
struct TWrittenEntry {
  std::uint64_t LocalOffset = 0;  // its local record in the archive being written
  // Copied: where its central record is in the archive it came from.
  // Written here: its place in AddedRecords.
  std::uint64_t RecordAt = 0;
  std::uint32_t Crc32 = 0;       // copied: the CRC its central record holds (checked again)
  std::uint16_t NameLength = 0;  // copied: the name length its central record holds
  std::uint16_t Source = 0;      // 0: written here; k: copied from CopySources[k - 1]
  std::uint32_t Renamed = 0;     // copied under another name: NewNames[Renamed - 1]; 0: its own
  bool Dropped = false;          // replaced by a later entry: its bytes go at FinishArchive
};

// The cipher of an encrypted entry. The values of the AES kinds are their
// key strengths as the 0x9901 field records them.
enum class TEntryCipher : std::uint8_t {
  kTraditional = 0,  // the PKWARE cipher: weak, for readers that know no other
  kAes128 = 1,       // WinZip AES, AE-2, with 128-, 192- and 256-bit keys
  kAes192 = 2,
  kAes256 = 3,
};

// How an added entry is written.
struct TEntryOptions {
  std::int32_t Level = 2;  // 0 store, 1..3 Deflate (files of 20 bytes up to 2 GiB)
  std::string Password;    // empty: not encrypted; else encrypted with Cipher
  TEntryCipher Cipher = TEntryCipher::kTraditional;
  bool HasModTime = false;  // false: the source's time (memory: now)
  std::int64_t ModTime = 0;  // seconds since 1970-01-01 00:00 UTC
  bool HasUnixMode = false;  // false: the source's mode on POSIX (memory: 0644, 0755 folders)
  std::uint32_t UnixMode = 0;
  std::string Comment;       // the entry comment, as stored
  // Unix metadata (version made by 3, the mode, the UT field) also where
  // the platform records none of its own: the writer handles, whose names
  // and options mean the same on every system. The 27 exports record it on
  // POSIX only.
  bool UnixEverywhere = false;
  // Names are UTF-8 on every system (the writer handles): flagged as such
  // when they are not plain ASCII. Otherwise the platform's rule
  // (WrittenNameFlags).
  bool Utf8Names = false;
  bool ClearArchiveAttr = false;  // clear the archive bit of an added file on disk
};

// What an added entry is made from.
struct TEntrySource {
  std::string Path;  // a file or folder on disk; empty for memory
  PathText Text = PathText::kNative;
  bool IsFolder = false;
  const std::uint8_t* Data = nullptr;  // memory: the bytes
  std::uint64_t Size = 0;
  // A file found larger than this when it is opened is not written: the
  // writing ends with code kSourceTooLarge (no text) before anything of
  // the entry is written. For a record that holds entries in memory.
  std::uint64_t LargestSize = UINT64_MAX;
};

inline constexpr std::int32_t kSourceTooLarge = -2;

// A file archive for `ArchiveName` (the target; read in `text`): its links
// followed, the temporary file created beside where they lead. Fails (11,
// "Can not create new zip file <archive> ! (reason)") when the folder
// takes no new file, or when the target is a folder or read-only, before
// anything is written.
bool BeginFileArchive(TZipContext& Ctx, PathText text);
// A memory archive: FinishArchive leaves its bytes in OutputBytes.
void BeginMemoryArchive(TZipContext& Ctx);

// Copies the first `count` bytes of `from`'s open archive in front of
// everything else (a self-extractor's program).
void CopyArchivePrefix(TZipContext& Ctx, TZipContext& from, std::uint64_t count);

// Writes one added entry under `storedName` (separators '/'); on success
// appends it to WrittenEntries. A failure of the source (it cannot be
// opened or read) or a cancel leaves the archive as it was before the
// entry, when `rewind` is set.
void WriteAddedEntry(TZipContext& Ctx, const TEntrySource& source, const std::string& storedName,
                     const TEntryOptions& options, bool rewind);

// An added entry made apart from the archive it goes into: its local
// record and data, and its central record. An entry's bytes do not depend
// on where it lies, so it can be made on another record (another thread)
// and put in its place later.
struct TProducedEntry {
  std::vector<std::uint8_t> Bytes;
  std::string Record;
};

// Makes the entry WriteAddedEntry would write, on `Ctx`, a record of its
// own whose memory archive it replaces; ResultCode tells whether it could
// be made (the failures are WriteAddedEntry's).
void ProduceAddedEntry(TZipContext& Ctx, const TEntrySource& source,
                       const std::string& storedName, const TEntryOptions& options,
                       TProducedEntry& entry);

// Writes a produced entry behind what was written so far, as
// WriteAddedEntry would have written it; `entry` is emptied.
void AppendProducedEntry(TZipContext& Ctx, TProducedEntry& entry);

// Copies `entry` of `from`'s open archive (its local record, data and data
// descriptor as they are), under `newName` when it is not empty (the local
// and central names change, and flag bit 11 is set for a name that is not
// plain ASCII; every other byte stays). `from` stays open until
// FinishArchive. A failure to read it fails the writing (11, "Error
// reading from file <its archive> !"); with `rewind`, what the entry wrote
// goes again, and the archive is as it was before it.
void CopyEntry(TZipContext& Ctx, TZipContext& from, const TZFItem& entry,
               std::string_view newName, bool rewind);

// The central directory (records as above), the Zip64 end records where a
// count, size or offset needs them, the end record with WriterComment.
// Entries Dropped since are cut out first. A file archive's temporary file
// is then complete and closed (PutArchiveInPlace puts it in place); a
// memory archive is in OutputBytes.
void FinishArchive(TZipContext& Ctx);

// Puts the finished temporary file in the target's place, in one step (11,
// "Can not rename the temporary file to <archive> ! (reason)" when it
// cannot be done; the target then stays as it was).
bool PutArchiveInPlace(TZipContext& Ctx);

// Gives the central record `record` (46 bytes, name, extra field, comment)
// the local header offset `offset`. Its Zip64 block holds, in order, the
// values of the fields that hold the mark: the offset's place in it comes
// after the sizes. An offset that needs the block gets it there (the block
// is made when the record has none, and "version needed" becomes at least
// 4.5); one that does not takes its field and leaves the block, which is
// dropped when nothing else is in it. Every other byte stays. False when
// the extra field would grow past 65 535 bytes.
bool SetRecordOffset(std::string& record, std::uint64_t offset);

// Throws away what was written: the temporary file is closed and deleted,
// the memory freed. The target stays as it was.
void AbandonArchive(TZipContext& Ctx);

}  // namespace kelo
