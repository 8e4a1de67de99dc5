// The archive rebuild of the 27 exports: builds the target from the queue
// through the archive writer (archive_writer.h) and puts it in the target's
// place.
//
// The new archive holds, in this order: the bytes in front of the old
// archive (a self-extractor's program), the queued items (stored or
// deflated, optionally encrypted with BuildCipher), the kept entries of
// the old archive as they are (local records, data, descriptors and
// central records; only their offsets change), the central directory,
// the end records and the old archive's comment. Zip64 records are
// written where, and only where, a value does not fit its classic field:
// an entry count above 65 535, a size or an offset of 4 GiB - 1 or more.
//
// Owns: Password (during a build), CompressionLevel, ClearArchiveAttr,
// BuildCipher.
// Reads: AddList, EntryList, NewArchive, ArchiveName, ArchiveHandle, the
// old archive's end record. Counters: FilesDone (BytesDone through the
// compressor). Called by: zCompressFiles. Calls: the archive writer, the
// opening.
#pragma once

#include <cstdint>

#include "kelo.h"

namespace kelo {

struct TZipContext;

// 0 on success (the new archive is then the open archive) or when the
// queue is empty (nothing happens), else 11 with ResultCode and
// LastErrorText telling the failure. A failed build leaves the old archive
// as it was and still open, the queue as it was, and no temporary file.
std::int32_t CompressFiles(TZipContext& Ctx, const char* password, std::int32_t level,
                           bool clearArchiveAttr, KeloRunTimeInfoProc runTimeInfo);

// The cipher of the builds after it (zSetEncryption, KELO_CIPHER_*): 0,
// or 11 with ResultCode and LastErrorText for a value that is none of them
// or for AES where AesAvailable() is false (BuildCipher then stays).
std::int32_t SetEncryption(TZipContext& Ctx, std::int32_t cipher);

// Releases what a failed build holds: the source file, the temporary
// archive's handle and the file itself.
void AbandonBuild(TZipContext& Ctx);

}  // namespace kelo
