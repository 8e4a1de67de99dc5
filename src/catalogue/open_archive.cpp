// Opening an archive: find the end of central directory record, read every
// central header, fill EntryList. The file stays open for extraction and for
// the rebuild, which read local headers and data through ArchiveHandle.
//
// Owns: ArchiveName, ArchiveHandle, EntryList, TotalBytes, ArchiveSize,
// EndRecordOffset, CentralHeader, EndRecord, NameBuffer; borrows Window as
// the scratch area of the end-record search.
// Called by: zOpenZipFile, zCloseZipFile, the archive writer's reopening.
// Calls: the platform layer, SplitStoredName, Fail.
#include <algorithm>

#include "catalogue/queries.h"
#include "context/context.h"
#include "context/results.h"

namespace kelo {
namespace {

constexpr std::int32_t kOpenFailed = 11;

void CloseArchiveHandle() {
  if (Ctx.ArchiveHandle != kNoFile) OsClose(Ctx.ArchiveHandle);
  Ctx.ArchiveHandle = kNoFile;
}

// A failure while the central directory is read: the entries read so far are
// dropped, but TotalBytes keeps their sum.
std::int32_t FailReading(std::int32_t code, std::string_view first, std::string_view second = {},
                         std::string_view third = {}) {
  CloseArchiveHandle();
  Ctx.EntryList.clear();
  Fail(code, first, second, third);
  return kOpenFailed;
}

// Looks for the end record: first as the file's last 22 bytes (an archive
// without a comment), then backwards through the last 65 535 bytes. The
// last occurrence of the signature wins, so a comment that holds the
// signature with 18 more bytes behind it is taken for the end record.
bool FindEndRecord() {
  Ctx.EndRecordOffset = -1;
  const std::int64_t size = OsSeek(Ctx.ArchiveHandle, 0, SeekFrom::kEnd);
  Ctx.ArchiveSize = size < 0 ? 0 : size;

  std::uint8_t tail[kEndRecordBytes];
  if (Ctx.ArchiveSize >= kEndRecordBytes &&
      OsSeek(Ctx.ArchiveHandle, -kEndRecordBytes, SeekFrom::kEnd) >= 0 &&
      OsRead(Ctx.ArchiveHandle, tail, kEndRecordBytes) == kEndRecordBytes &&
      LoadU32(tail) == kEndRecordSignature) {
    DecodeEndRecord(tail, Ctx.EndRecord);
    Ctx.EndRecordOffset = Ctx.ArchiveSize - kEndRecordBytes;
    return true;
  }

  const auto window = static_cast<std::int32_t>(
      std::min<std::int64_t>(Ctx.ArchiveSize, kEndSearchBytes));
  if (window < 4) return false;
  if (OsSeek(Ctx.ArchiveHandle, -window, SeekFrom::kEnd) < 0 ||
      OsRead(Ctx.ArchiveHandle, Ctx.Window, window) != window) {
    return false;
  }
  for (std::int32_t pos = window - 4; pos >= 0; --pos) {
    if (LoadU32(Ctx.Window + pos) != kEndRecordSignature) continue;
    // The last occurrence is the only candidate: when fewer than 22 bytes
    // follow it, there is no end record, whatever lies before it.
    if (window - pos < kEndRecordBytes) return false;
    DecodeEndRecord(Ctx.Window + pos, Ctx.EndRecord);
    Ctx.EndRecordOffset = Ctx.ArchiveSize - window + pos;
    return true;
  }
  return false;
}

void AppendEntry() {
  const TCentralFileHeader& h = Ctx.CentralHeader;
  TZFItem item;
  item.StoredName = reinterpret_cast<const char*>(Ctx.NameBuffer);  // up to the first zero
  SplitStoredName(item.StoredName, item.FilePath, item.FileName, item.FileExt);
  item.UpperName = UpperCaseAscii(item.FilePath + item.FileName);
  item.FileDate = h.ModDate;
  item.FileTime = h.ModTime;
  item.CompressedSize = h.CompressedSize;
  item.UncompressedSize = h.UncompressedSize;
  item.LocalHeaderOffset = h.LocalHeaderOffset;
  item.ExternalAttr = h.ExternalAttr;
  item.Crc32 = h.Crc32;
  item.Method = h.Method;
  item.Flags = h.Flags;
  item.Encrypted = (h.Flags & kFlagEncrypted) != 0;
  Ctx.EntryList.push_back(std::move(item));
  Ctx.TotalBytes += h.UncompressedSize;
}

}  // namespace

std::int32_t OpenArchive(const std::string& path) {
  ResetResult();
  Ctx.ArchiveName = path;
  CloseArchiveHandle();

  Ctx.ArchiveHandle = OsOpenForReading(Ctx.ArchiveName);
  if (Ctx.ArchiveHandle == kNoFile) {
    Fail(4, text::kCanNotOpen, Ctx.ArchiveName, text::kSpaceBang);
    return kOpenFailed;
  }
  if (!FindEndRecord()) {
    CloseArchiveHandle();
    Fail(1, text::kNotZipFile);
    return kOpenFailed;
  }

  Ctx.TotalBytes = 0;
  Ctx.EntryList.clear();
  if (OsSeek(Ctx.ArchiveHandle, Ctx.EndRecord.CentralDirOffset, SeekFrom::kStart) < 0) {
    return FailReading(3, text::kErrorReading, Ctx.ArchiveName, text::kSpaceBang);
  }
  Ctx.EntryList.reserve(Ctx.EndRecord.TotalEntries);

  for (int i = 0; i < Ctx.EndRecord.TotalEntries; ++i) {
    std::uint8_t raw[kCentralHeaderBytes];
    if (OsRead(Ctx.ArchiveHandle, raw, kCentralHeaderBytes) != kCentralHeaderBytes) {
      return FailReading(3, text::kErrorReading, Ctx.ArchiveName, text::kSpaceBang);
    }
    DecodeCentralHeader(raw, Ctx.CentralHeader);
    const std::int32_t nameLength = Ctx.CentralHeader.NameLength;
    // A name that does not fit NameBuffer (512 bytes or more) marks the
    // directory as damaged: no writer of ours or of the common tools makes one.
    if (nameLength >= kNameBufferBytes) return FailReading(1, text::kCentralDirDamaged);
    if (OsRead(Ctx.ArchiveHandle, Ctx.NameBuffer, nameLength) != nameLength) {
      return FailReading(1, text::kErrorReading, Ctx.ArchiveName, text::kBang);
    }
    Ctx.NameBuffer[nameLength] = 0;
    if (Ctx.CentralHeader.Signature != kCentralHeaderSignature) {
      return FailReading(1, text::kCentralDirDamaged);
    }
    AppendEntry();
    const std::int32_t skip = Ctx.CentralHeader.ExtraLength + Ctx.CentralHeader.CommentLength;
    if (skip > 0) OsSeek(Ctx.ArchiveHandle, skip, SeekFrom::kCurrent);
  }
  return 0;
}

void CloseArchive() {
  CloseArchiveHandle();
  Ctx.EntryList.clear();
}

}  // namespace kelo
