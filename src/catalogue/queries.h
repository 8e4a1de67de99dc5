// Queries over the open archive's entry list and its opening and closing.
//
// Owns: ArchiveName, ArchiveHandle, EntryList, TotalBytes, ArchiveSize,
// EndRecordOffset, the work records CentralHeader and EndRecord (the opening
// reads names through CentralBuffer).
// Called by: the exports; the archive writer reopens what it has built.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/entry_list.h"
#include "context/platform.h"

namespace kelo {

struct TZipContext;

// Makes `path` (read as `text` says) the open archive and lists its
// entries. Returns 0, or 11 with ResultCode and LastErrorText telling the
// failure.
std::int32_t OpenArchive(TZipContext& Ctx, const std::string& path,
                         PathText text = PathText::kNative);
// The same for the `size` bytes at `data`, which stay the caller's and must
// not change while the archive is open; `name` names it in failure texts.
// Every rule of reading a file holds for them too.
std::int32_t OpenMemoryArchive(TZipContext& Ctx, const std::uint8_t* data, std::uint64_t size,
                               const std::string& name);
// Closes the open archive and empties EntryList; the result state, TotalBytes
// and ArchiveName stay as they are.
void CloseArchive(TZipContext& Ctx);

// The entry at `index`, or nullptr for an index outside the list.
TZFItem* EntryAt(TZipContext& Ctx, std::int32_t index);
std::int32_t SelectedFileCount(TZipContext& Ctx);
std::int32_t SelectedByteCount(TZipContext& Ctx);  // sum of UncompressedSize, its low 32 bits
// Whether the opening found entries of the open archive that share bytes.
bool HasOverlappingEntries(const TZipContext& Ctx);
// Where entry data must end: the start of the central directory, where the
// opening found its first record (the shift of bytes in front of the
// archive and the Zip64 end record taken into account).
std::uint64_t EntriesEnd(const TZipContext& Ctx);

}  // namespace kelo
