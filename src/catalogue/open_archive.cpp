// Opening an archive: find the end of central directory record (and the
// Zip64 end record behind its locator), read every central header, fill
// EntryList. The file stays open for extraction and for the rebuild, which
// read local headers and data through ArchiveHandle.
//
// Owns: ArchiveName, ArchiveHandle, EntryList, TotalBytes, ArchiveSize,
// EndRecordOffset, ArchiveShift, CentralDir*, CentralBuffer*, CentralHeader,
// EndRecord.
// Called by: zOpenZipFile, zCloseZipFile, the archive writer's reopening.
// Calls: ReadArchiveAt, the platform layer, TZFItem::SetStoredName, Fail.
#include <algorithm>
#include <cstring>
#include <limits>

#include "catalogue/archive_reads.h"
#include "catalogue/queries.h"
#include "context/context.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "extract/name_encoding.h"

namespace kelo {
namespace {

constexpr std::int32_t kOpenFailed = 11;
constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();
// Code 1: the archive is sound, but one of its parts lies in other files.
constexpr std::string_view kSeveralDisks =
    "The ZIP file is spread over several disks, which is not supported!";

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > kNoOffset - b ? kNoOffset : a + b;
}

void CloseArchiveHandle(TZipContext& Ctx) {
  if (Ctx.ArchiveHandle != kNoFile) OsClose(Ctx.ArchiveHandle);
  Ctx.ArchiveHandle = kNoFile;
  Ctx.ArchiveMemory = nullptr;  // the caller's bytes: nothing to free
  Ctx.ArchiveMemorySize = 0;
}

// A failure while the central directory is read: the entries read so far are
// dropped, but TotalBytes keeps their sum.
std::int32_t FailReading(TZipContext& Ctx, std::int32_t code, std::string_view first,
                         std::string_view second = {}, std::string_view third = {}) {
  CloseArchiveHandle(Ctx);
  Ctx.EntryList.clear();
  Fail(Ctx, code, first, second, third);
  return kOpenFailed;
}

// Makes the file bytes [offset, offset + count) present in CentralBuffer and
// returns how many of them are (fewer when the file ends first, 0 when the
// offset is past its end). Reads go on from where the last one stopped and
// fill the whole buffer, so a directory read front to back takes one system
// call per 256 KiB: the next read is always at offset CentralBufferPos +
// CentralBufferFill. The bytes are at CentralAt(offset).
std::int32_t LoadCentral(TZipContext& Ctx, std::uint64_t offset, std::int32_t count) {
  const std::uint64_t pos = Ctx.CentralBufferPos;
  const auto fill = static_cast<std::uint64_t>(Ctx.CentralBufferFill);
  if (offset >= pos && offset - pos <= fill) {
    const auto have = static_cast<std::int32_t>(fill - (offset - pos));
    if (have >= count) return count;
    // Keep what is there, move it to the front and read behind it.
    std::memmove(Ctx.CentralBuffer, Ctx.CentralBuffer + (offset - pos),
                 static_cast<std::size_t>(have));
    Ctx.CentralBufferPos = offset;
    Ctx.CentralBufferFill = have;
  } else {
    Ctx.CentralBufferPos = offset;
    Ctx.CentralBufferFill = 0;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  }
  while (Ctx.CentralBufferFill < count) {
    const std::int32_t got = ReadArchiveAt(
        Ctx, Ctx.CentralBufferPos + static_cast<std::uint64_t>(Ctx.CentralBufferFill),
        Ctx.CentralBuffer + Ctx.CentralBufferFill, kCentralBufferBytes - Ctx.CentralBufferFill);
    if (got <= 0) break;
    Ctx.CentralBufferFill += got;
  }
  return std::min(count, Ctx.CentralBufferFill);
}

const std::uint8_t* CentralAt(TZipContext& Ctx, std::uint64_t offset) {
  return Ctx.CentralBuffer + (offset - Ctx.CentralBufferPos);
}

bool SignatureAt(TZipContext& Ctx, std::uint64_t offset, std::uint32_t signature) {
  return LoadCentral(Ctx, offset, 4) == 4 && LoadU32(CentralAt(Ctx, offset)) == signature;
}

// Looks for the end record: first as the file's last 22 bytes (an archive
// without a comment), then backwards through the last 65 557 bytes (the
// record and the longest comment). The last occurrence of the signature
// wins, so a comment that holds the signature with 18 more bytes behind it
// is taken for the end record.
bool FindEndRecord(TZipContext& Ctx) {
  Ctx.EndRecordOffset = -1;
  const std::uint64_t size = ArchiveSourceSize(Ctx);
  Ctx.ArchiveSize = size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? 0
                        : static_cast<std::int64_t>(size);
  Ctx.CentralBufferPos = static_cast<std::uint64_t>(Ctx.ArchiveSize);  // nothing buffered
  Ctx.CentralBufferFill = 0;
  if (Ctx.ArchiveSize < kEndRecordBytes) return false;

  const auto archiveSize = static_cast<std::uint64_t>(Ctx.ArchiveSize);
  const std::uint64_t tail = archiveSize - kEndRecordBytes;
  if (SignatureAt(Ctx, tail, kEndRecordSignature) &&
      LoadCentral(Ctx, tail, kEndRecordBytes) == kEndRecordBytes) {
    DecodeEndRecord(CentralAt(Ctx, tail), Ctx.EndRecord);
    Ctx.EndRecordOffset = Ctx.ArchiveSize - kEndRecordBytes;
    return true;
  }

  const auto window =
      static_cast<std::int32_t>(std::min<std::int64_t>(Ctx.ArchiveSize, kEndSearchBytes));
  const std::uint64_t start = archiveSize - static_cast<std::uint64_t>(window);
  if (LoadCentral(Ctx, start, window) != window) return false;
  const std::uint8_t* bytes = CentralAt(Ctx, start);
  for (std::int32_t pos = window - 4; pos >= 0; --pos) {
    if (LoadU32(bytes + pos) != kEndRecordSignature) continue;
    // The last occurrence is the only candidate: when fewer than 22 bytes
    // follow it, there is no end record, whatever lies before it.
    if (window - pos < kEndRecordBytes) return false;
    DecodeEndRecord(bytes + pos, Ctx.EndRecord);
    Ctx.EndRecordOffset = static_cast<std::int64_t>(start) + pos;
    return true;
  }
  return false;
}

enum class Layout { kFound, kNotZip, kOnSeveralDisks };

// Where the directory is and how many records it claims: from the end record,
// or from the Zip64 end record when a locator stands before the end record.
// Then the shift: when no central header starts where the directory is said
// to start, but one does where it must start if the directory ends right
// before the record that follows it, the bytes in front of the archive (a
// self-extractor's program) have moved every offset by that much.
Layout FindCentralDir(TZipContext& Ctx) {
  const TEndOfCentralDir& end = Ctx.EndRecord;
  auto endPos = static_cast<std::uint64_t>(Ctx.EndRecordOffset);
  std::uint64_t entries = end.TotalEntries;
  std::uint64_t bytes = end.CentralDirSize;
  std::uint64_t offset = end.CentralDirOffset;
  bool severalDisks = end.DiskNumber != 0 || end.CentralDirDisk != 0;

  if (endPos >= kZip64LocatorBytes &&
      SignatureAt(Ctx, endPos - kZip64LocatorBytes, kZip64LocatorSignature) &&
      LoadCentral(Ctx, endPos - kZip64LocatorBytes, kZip64LocatorBytes) == kZip64LocatorBytes) {
    const std::uint64_t locatorPos = endPos - kZip64LocatorBytes;
    TZip64Locator locator;
    DecodeZip64Locator(CentralAt(Ctx, locatorPos), locator);
    // The record is where the locator says or, in an archive with bytes in
    // front of it, right before the locator.
    std::uint64_t recordPos = kNoOffset;
    for (const std::uint64_t candidate :
         {locator.EndRecordOffset,
          locatorPos >= kZip64EndRecordBytes ? locatorPos - kZip64EndRecordBytes : kNoOffset}) {
      if (candidate < locatorPos && SignatureAt(Ctx, candidate, kZip64EndRecordSignature) &&
          LoadCentral(Ctx, candidate, kZip64EndRecordBytes) == kZip64EndRecordBytes) {
        recordPos = candidate;
        break;
      }
    }
    if (recordPos == kNoOffset) return Layout::kNotZip;
    TZip64EndOfCentralDir record;
    DecodeZip64EndRecord(CentralAt(Ctx, recordPos), record);
    endPos = recordPos;
    entries = record.TotalEntries;
    bytes = record.CentralDirSize;
    offset = record.CentralDirOffset;
    severalDisks = locator.TotalDisks > 1 || locator.EndRecordDisk != 0 ||
                   record.DiskNumber != 0 || record.CentralDirDisk != 0;
  }
  if (severalDisks) return Layout::kOnSeveralDisks;

  Ctx.ArchiveShift = 0;
  if ((entries != 0 || bytes != 0) && !SignatureAt(Ctx, offset, kCentralHeaderSignature) &&
      endPos >= bytes && endPos - bytes > offset &&
      SignatureAt(Ctx, endPos - bytes, kCentralHeaderSignature)) {
    Ctx.ArchiveShift = endPos - bytes - offset;
  }
  Ctx.CentralDirStart = SaturatingAdd(offset, Ctx.ArchiveShift);
  Ctx.CentralDirBytes = bytes;
  Ctx.CentralDirEntries = entries;
  // The directory cannot run into the record behind it.
  const std::uint64_t dirEnd = SaturatingAdd(Ctx.CentralDirStart, bytes);
  if (dirEnd > endPos) {
    Ctx.CentralDirBytes = endPos > Ctx.CentralDirStart ? endPos - Ctx.CentralDirStart : 0;
  }
  return Layout::kFound;
}

// The Zip64 extra field of a central header gives, in order, the 64-bit
// values of those fields that hold the mark. False when it is too short for
// them; a header without the field keeps the marks as its values.
bool ReadZip64Extra(TZipContext& Ctx, const std::uint8_t* extra, std::int32_t length,
                    TZFItem& item) {
  const TCentralFileHeader& h = Ctx.CentralHeader;
  if (h.UncompressedSize != kZip64Mark32 && h.CompressedSize != kZip64Mark32 &&
      h.LocalHeaderOffset != kZip64Mark32) {
    return true;
  }
  for (std::int32_t at = 0; at + 4 <= length;) {
    const std::uint16_t id = LoadU16(extra + at);
    const std::int32_t size = LoadU16(extra + at + 2);
    at += 4;
    if (size > length - at) return true;  // a cut block: the rest is no extra field
    if (id != kZip64ExtraId) {
      at += size;
      continue;
    }
    const std::uint8_t* data = extra + at;
    std::int32_t used = 0;
    for (auto [value, field] : {std::pair{h.UncompressedSize, &item.UncompressedSize},
                                std::pair{h.CompressedSize, &item.CompressedSize},
                                std::pair{h.LocalHeaderOffset, &item.LocalHeaderOffset}}) {
      if (value != kZip64Mark32) continue;
      if (used + 8 > size) return false;
      *field = LoadRecordU64(data + used);
      used += 8;
    }
    return true;
  }
  return true;
}

// The modification time of an extended timestamp field in the extra field
// `extra`, when there is one that holds it. A block cut by the end of the
// field ends the search.
bool ReadTimestamp(const std::uint8_t* extra, std::int32_t length, std::uint32_t& mtime) {
  for (std::int32_t at = 0; at + 4 <= length;) {
    const std::uint16_t id = LoadU16(extra + at);
    const std::int32_t size = LoadU16(extra + at + 2);
    at += 4;
    if (size > length - at) return false;
    if (id == kTimestampExtraId && size >= 5 && (extra[at] & 1) != 0) {
      mtime = LoadU32(extra + at + 1);
      return true;
    }
    at += size;
  }
  return false;
}

// The entry record of the central header at `record` (its fixed part
// decoded into CentralHeader), with `extraBytes` of its extra field at hand,
// made in place at the end of the list. False (the record left there, for
// the caller drops the list) when its Zip64 field is too short.
bool AppendEntry(TZipContext& Ctx, const std::uint8_t* record, std::uint64_t recordOffset,
                 std::int32_t extraBytes) {
  const TCentralFileHeader& h = Ctx.CentralHeader;
  TZFItem& item = Ctx.EntryList.emplace_back();
  item.SetStoredName({reinterpret_cast<const char*>(record + kCentralHeaderBytes), h.NameLength});
  item.FileDate = h.ModDate;
  item.FileTime = h.ModTime;
  item.CompressedSize = h.CompressedSize;
  item.UncompressedSize = h.UncompressedSize;
  item.LocalHeaderOffset = h.LocalHeaderOffset;
  item.ExternalAttr = h.ExternalAttr;
  item.Crc32 = h.Crc32;
  item.Method = h.Method;
  item.Flags = h.Flags;
  item.CentralOffset = recordOffset;
  item.MadeBy = static_cast<std::uint8_t>(h.VersionMadeBy >> 8);
  item.MadeByVersion = static_cast<std::uint8_t>(h.VersionMadeBy & 0xFF);
  item.VersionNeeded = h.VersionNeeded;
  item.CommentLength = h.CommentLength;
  item.HasUnixTime =
      ReadTimestamp(record + kCentralHeaderBytes + h.NameLength, extraBytes, item.UnixTime);
  if (!ReadZip64Extra(Ctx, record + kCentralHeaderBytes + h.NameLength, extraBytes, item)) {
    return false;
  }
  // The field's CRC is of the name's bytes as recorded, all of them.
  const std::string_view unicodePath = UnicodePathName(
      record + kCentralHeaderBytes + h.NameLength, extraBytes,
      {reinterpret_cast<const char*>(record + kCentralHeaderBytes), h.NameLength});
  if (!unicodePath.empty()) item.SetUnicodePath(unicodePath);
  item.LocalHeaderOffset = SaturatingAdd(item.LocalHeaderOffset, Ctx.ArchiveShift);
  TAesExtra aes;
  if (h.Method == kMethodAes && extraBytes > 0 &&
      ParseAesExtra(record + kCentralHeaderBytes + h.NameLength,
                    static_cast<std::size_t>(extraBytes), aes)) {
    item.AesVersion = static_cast<std::uint8_t>(aes.VendorVersion);
    item.AesStrength = aes.Strength;
    item.AesMethod = aes.Method;
  }
  Ctx.TotalBytes += item.UncompressedSize;
  return true;
}

// Finds the directory of the archive just opened (a file or a memory block)
// and lists its entries; the result of the opening.
std::int32_t ReadDirectory(TZipContext& Ctx);

// Marks the entries that share bytes with another one, from the directory
// alone (no local header is read): in the order of their local headers,
// an entry overlaps those still running where it starts. An entry runs at
// least from its local header over the header's fixed part and its
// compressed size (the name and extra field of the local header, which only
// add to that, are not known yet), so whatever this finds is an overlap
// for sure; extraction still checks the exact stretches of the entries it
// handles. Two records of one local header overlap, as the central records
// of a well-known kind of decompression bomb do.
//
// Writers put local headers in directory order: the entries are then taken
// as the directory lists them, each as it is read (OverlapMarks), while its
// record is at hand. When an entry turns out to start in front of the one
// before it, the marks so far are dropped and the whole list is taken in
// the order of its local headers once it is complete.
class OverlapMarks {
 public:
  // Entry `index` of the list, the last one read.
  void Take(std::vector<TZFItem>& list, std::uint32_t index) {
    if (!inOrder_) return;
    TZFItem& item = list[index];
    if (index > 0 && item.LocalHeaderOffset < last_) {
      inOrder_ = false;
      return;
    }
    last_ = item.LocalHeaderOffset;
    Step(list, index);
  }
  // Once every entry is read.
  void Finish(std::vector<TZFItem>& list) {
    if (inOrder_) return;
    for (TZFItem& item : list) item.Overlaps = false;
    std::vector<std::uint32_t> order(list.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return list[a].LocalHeaderOffset < list[b].LocalHeaderOffset;
    });
    first_ = true;
    for (const std::uint32_t i : order) Step(list, i);
  }

 private:
  // The next entry in the order of local headers: it overlaps the entry
  // that reaches farthest when it starts before that one ends.
  void Step(std::vector<TZFItem>& list, std::uint32_t i) {
    TZFItem& item = list[i];
    const std::uint64_t end =
        SaturatingAdd(SaturatingAdd(item.LocalHeaderOffset, kLocalHeaderBytes),
                      item.CompressedSize);
    if (!first_ && item.LocalHeaderOffset < reach_) {
      item.Overlaps = true;
      list[reacher_].Overlaps = true;
    }
    if (first_ || end > reach_) {
      reach_ = end;
      reacher_ = i;
    }
    first_ = false;
  }

  bool inOrder_ = true;
  std::uint64_t last_ = 0;     // the local header of the last entry taken in order
  bool first_ = true;
  std::uint64_t reach_ = 0;    // where the entries taken so far end, at the farthest
  std::uint32_t reacher_ = 0;  // the entry that reaches there
};

}  // namespace

std::int32_t OpenArchive(TZipContext& Ctx, const std::string& path, PathText text) {
  ResetResult(Ctx);
  Ctx.ArchiveName = path;
  const WorkLease lease(Ctx, kCentralWork);
  CloseArchiveHandle(Ctx);
  // Whatever was queued belonged to the archive before.
  ClearQueue(Ctx);
  Ctx.NewArchive = false;

  Ctx.ArchiveHandle = OsOpenForReading(Ctx.ArchiveName, text);
  if (Ctx.ArchiveHandle == kNoFile) {
    Fail(Ctx, 4, text::kCanNotOpen, Ctx.ArchiveName, text::kSpaceBang);
    return kOpenFailed;
  }
  return ReadDirectory(Ctx);
}

std::int32_t OpenMemoryArchive(TZipContext& Ctx, const std::uint8_t* data, std::uint64_t size,
                               const std::string& name) {
  ResetResult(Ctx);
  Ctx.ArchiveName = name;
  const WorkLease lease(Ctx, kCentralWork);
  CloseArchiveHandle(Ctx);
  Ctx.NewArchive = false;
  Ctx.ArchiveMemory = data;
  Ctx.ArchiveMemorySize = data != nullptr ? size : 0;
  if (data == nullptr) {
    Fail(Ctx, 1, text::kNotZipFile);
    return kOpenFailed;
  }
  return ReadDirectory(Ctx);
}

namespace {

// How many central records the reading below will take, up to the first
// one it would refuse (a record that is cut short or lacks its signature):
// each one counted is there in the archive, 46 bytes at least.
std::size_t CountRecords(TZipContext& Ctx, std::uint64_t dirEnd) {
  std::size_t count = 0;
  std::uint64_t pos = Ctx.CentralDirStart;
  for (std::uint64_t read = 0; read < Ctx.CentralDirEntries || pos < dirEnd; ++read) {
    if (LoadCentral(Ctx, pos, kCentralHeaderBytes) != kCentralHeaderBytes) break;
    const std::uint8_t* record = CentralAt(Ctx, pos);
    if (LoadU32(record) != kCentralHeaderSignature) break;
    const std::int32_t whole =
        kCentralHeaderBytes + LoadU16(record + 28) + LoadU16(record + 30) + LoadU16(record + 32);
    ++count;
    pos += static_cast<std::uint64_t>(whole);
  }
  return count;
}

std::int32_t ReadDirectory(TZipContext& Ctx) {
  Layout layout = Layout::kNotZip;
  if (FindEndRecord(Ctx)) layout = FindCentralDir(Ctx);
  if (layout != Layout::kFound) {
    CloseArchiveHandle(Ctx);
    Fail(Ctx, 1, layout == Layout::kOnSeveralDisks ? kSeveralDisks : text::kNotZipFile);
    return kOpenFailed;
  }

  Ctx.TotalBytes = 0;
  Ctx.EntryList.clear();
  // The list is made as large as the records found, never by the count the
  // directory claims or the room its size would give: both are the
  // archive's, and hostile (a sparse file can claim 2^40 entries and seem to
  // have room). A first walk over the records counts those that are there,
  // so that the list is made once, at its size, instead of growing through
  // copies of itself (which, for a million entries, touch twice the memory).
  const std::uint64_t dirEnd = Ctx.CentralDirStart + Ctx.CentralDirBytes;
  const std::size_t records = CountRecords(Ctx, dirEnd);
  Ctx.EntryList.reserve(records);

  // Every record the directory holds is read, and at least as many as it
  // claims: a 16-bit count that wrapped (more than 65 535 entries without
  // Zip64 records) does not cut the list short.
  std::uint64_t pos = Ctx.CentralDirStart;
  OverlapMarks overlaps;
  for (std::uint64_t read = 0; read < Ctx.CentralDirEntries || pos < dirEnd; ++read) {
    if (LoadCentral(Ctx, pos, kCentralHeaderBytes) != kCentralHeaderBytes) {
      return FailReading(Ctx, 3, text::kErrorReading, Ctx.ArchiveName, text::kSpaceBang);
    }
    DecodeCentralHeader(CentralAt(Ctx, pos), Ctx.CentralHeader);
    const TCentralFileHeader& h = Ctx.CentralHeader;
    const std::int32_t named = kCentralHeaderBytes + h.NameLength;
    const std::int32_t whole = named + h.ExtraLength + h.CommentLength;
    // The comment, and an extra field cut by the end of the file, are not
    // needed; the name is.
    const std::int32_t got = LoadCentral(Ctx, pos, whole);
    if (got < named) return FailReading(Ctx, 1, text::kErrorReading, Ctx.ArchiveName, text::kBang);
    if (h.Signature != kCentralHeaderSignature)
      return FailReading(Ctx, 1, text::kCentralDirDamaged);
    if (!AppendEntry(Ctx, CentralAt(Ctx, pos), pos,
                     std::min<std::int32_t>(h.ExtraLength, got - named))) {
      return FailReading(Ctx, 1, text::kCentralDirDamaged);
    }
    overlaps.Take(Ctx.EntryList, static_cast<std::uint32_t>(Ctx.EntryList.size() - 1));
    pos += static_cast<std::uint64_t>(whole);
  }
  overlaps.Finish(Ctx.EntryList);
  return 0;
}

}  // namespace

void CloseArchive(TZipContext& Ctx) {
  CloseArchiveHandle(Ctx);
  Ctx.EntryList.clear();
  ClearQueue(Ctx);
}

}  // namespace kelo
