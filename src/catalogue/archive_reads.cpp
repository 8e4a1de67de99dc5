#include "catalogue/archive_reads.h"

#include <cstring>
#include <limits>

#include "context/context.h"

namespace kelo {

std::int32_t ReadArchiveAt(TZipContext& Ctx, std::uint64_t offset, void* buffer,
                           std::int32_t count) {
  if (count < 0) return -1;
  // A bound of the reads (an entry stream's input) is an end like the file's.
  if (offset >= Ctx.ReadEnd) return 0;
  if (static_cast<std::uint64_t>(count) > Ctx.ReadEnd - offset) {
    count = static_cast<std::int32_t>(Ctx.ReadEnd - offset);
  }
  return ReadArchiveUnboundedAt(Ctx, offset, buffer, count);
}

std::int32_t ReadArchiveUnboundedAt(const TZipContext& Ctx, std::uint64_t offset, void* buffer,
                                    std::int32_t count) {
  if (count < 0) return -1;
  if (Ctx.ArchiveMemory != nullptr) {
    // The same answers as a file's: 2^63 and beyond are unreachable, the
    // end reads as 0 bytes.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    if (offset >= Ctx.ArchiveMemorySize) return 0;
    const std::uint64_t left = Ctx.ArchiveMemorySize - offset;
    const std::int32_t n =
        left < static_cast<std::uint64_t>(count) ? static_cast<std::int32_t>(left) : count;
    if (n > 0) std::memcpy(buffer, Ctx.ArchiveMemory + offset, static_cast<std::size_t>(n));
    return n;
  }
  return OsReadAt(Ctx.ArchiveHandle, offset, buffer, count);
}

std::uint64_t ArchiveSourceSize(TZipContext& Ctx) {
  if (Ctx.ArchiveMemory != nullptr) return Ctx.ArchiveMemorySize;
  return OsFileSize(Ctx.ArchiveHandle);
}

bool ArchiveSourceOpen(const TZipContext& Ctx) {
  return Ctx.ArchiveMemory != nullptr || Ctx.ArchiveHandle != kNoFile;
}

}  // namespace kelo
