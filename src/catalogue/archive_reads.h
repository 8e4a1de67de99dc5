// Reading the open archive: every read of it, wherever it is made, names
// the offset it reads at. Nothing depends on a file position, so several
// readers may share one handle, and the archive may be a file or a block
// of memory (an archive opened from memory: ArchiveMemory).
//
// Reads: ArchiveHandle, ArchiveMemory and ArchiveMemorySize, ReadEnd.
// Called by: the opening (the end-record search and the central
// directory), extraction and entry streams (LoadArchiveBuffer,
// RefillArchiveBuffer), the rebuild (the kept entries), the handles (entry
// comments read back). Calls: OsReadAt, OsFileSize.
#pragma once

#include <cstdint>

namespace kelo {

struct TZipContext;

// ReadEnd while nothing bounds the reads: the archive's own end is the
// only limit.
inline constexpr std::uint64_t kNoReadEnd = ~std::uint64_t{0};

// Up to `count` bytes of the open archive from offset `offset` into
// `buffer`: all of them unless the archive (or ReadEnd) ends first (0 at or
// past its end), -1 on a failure, an offset the system cannot reach (2^63
// and above) included.
std::int32_t ReadArchiveAt(TZipContext& Ctx, std::uint64_t offset, void* buffer,
                           std::int32_t count);

// The same read bounded only by the archive's own end (ReadEnd is not
// looked at). It touches nothing but what stays as it is while the archive
// is open (its file handle, its memory block), so a writer that copies
// entries of an archive handle reads the whole archive even while the
// handle's own calls (an entry being read, with its bound) run on another
// thread.
std::int32_t ReadArchiveUnboundedAt(const TZipContext& Ctx, std::uint64_t offset, void* buffer,
                                    std::int32_t count);

// The size of the open archive: the file's (0xFFFFFFFFFFFFFFFF when it
// cannot be read) or the memory block's.
std::uint64_t ArchiveSourceSize(TZipContext& Ctx);

// Whether an archive is open: its file, or its memory block.
bool ArchiveSourceOpen(const TZipContext& Ctx);

}  // namespace kelo
