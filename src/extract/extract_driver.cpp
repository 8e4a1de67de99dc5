#include "extract/extract_driver.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "catalogue/archive_reads.h"
#include "catalogue/queries.h"
#include "context/context.h"
#include "context/platform.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "crypt/pkware_cipher.h"
#include "extract/aes_entries.h"
#include "extract/entry_output.h"
#include "extract/output_names.h"
#include "extract/stream_buffers.h"

namespace kelo {
namespace {

constexpr std::string_view kIncorrectPassword = " skipped. Incorrect password.!";
// Salt and verifier of the strongest AES keys.
constexpr std::size_t kAesHeaderSlots = 16 + kAesVerifierBytes;

// The values of the central record that decoding an entry runs on (method,
// flags, time, CRC, sizes, the AES field), with no cipher and no AES
// outcome yet: extraction and entry streams start each entry from them.
void TakeCentralValues(TZipContext& Ctx, const TZFItem& item) {
  Ctx.EntryMethod = item.Method;
  Ctx.EntryFlags = item.Flags;
  Ctx.EntryModTime = item.FileTime;
  Ctx.EntryModDate = item.FileDate;
  Ctx.EntryCrc32 = item.Crc32;
  Ctx.EntryCompressedSize = item.CompressedSize;
  Ctx.EntryUncompressedSize = item.UncompressedSize;
  Ctx.EntryAesVersion = item.AesVersion;
  Ctx.EntryAesStrength = item.AesStrength;
  Ctx.EntryAesMethod = item.AesMethod;
  Ctx.AesCipher.reset();
  Ctx.AesCodeMatched = Ctx.AesCodeFailed = false;
}

void FailDamagedHeader(TZipContext& Ctx) {
  Fail(Ctx, 1, text::kLocalHeaderDamaged);
}

// Makes sure `count` bytes at file offset `offset` are in ArchiveBuffer,
// loading it there when they are not wholly below ArchiveBufferLimit, and
// copies them to `out` (when given). Bytes that the file does not have make
// the local header damaged. False when the entry cannot go on.
bool Fetch(TZipContext& Ctx, std::int64_t offset, std::int32_t count, std::uint8_t* out) {
  if (offset < 0 || offset > Ctx.ArchiveSize) {
    FailDamagedHeader(Ctx);
    return false;
  }
  if (offset < Ctx.ArchiveBufferPos ||
      offset + count > Ctx.ArchiveBufferPos + Ctx.ArchiveBufferLimit) {
    Ctx.ArchiveBufferPos = offset;
    LoadArchiveBuffer(Ctx);
    if (Ctx.ResultCode != 0) return false;
  }
  if (offset + count > Ctx.ArchiveBufferPos + Ctx.ArchiveBufferFill) {
    FailDamagedHeader(Ctx);
    return false;
  }
  if (out != nullptr && count > 0) {
    std::memcpy(out, Ctx.ArchiveBuffer + (offset - Ctx.ArchiveBufferPos),
                static_cast<std::size_t>(count));
  }
  return true;
}

// The local header's name and extra field are skipped unread: the central
// directory gave the name. A stretch longer than the buffer can hold is
// stepped over by loading the buffer at the data behind it.
bool SkipUnread(TZipContext& Ctx, std::int64_t offset, std::int32_t count) {
  if (count <= kArchiveBufferBytes - kReadAheadBytes) return Fetch(Ctx, offset, count, nullptr);
  if (offset + count > Ctx.ArchiveSize) {
    FailDamagedHeader(Ctx);
    return false;
  }
  return Fetch(Ctx, offset + count, 0, nullptr);
}

// The stretches of the archive that the entries handled so far occupy, from
// local header to the end of the data: start -> end. Neighbours closer than
// a local header's length are merged (a data descriptor usually lies
// between them): no entry can start in so small a gap without reaching
// into the stretch behind it, so the archive's usual layout is one stretch.
using Spans = std::map<std::uint64_t, std::uint64_t>;

// Takes [start, end) for an entry. False when it shares a byte with a
// stretch already taken: the entries overlap (as the data of a well-known
// kind of decompression bomb do), and none of them is to be trusted.
bool TakeSpan(Spans& taken, std::uint64_t start, std::uint64_t end) {
  constexpr std::uint64_t kCloseGap = kLocalHeaderBytes;
  auto next = taken.lower_bound(start);
  if (next != taken.end() && next->first < end) return false;
  const bool joinsNext = next != taken.end() && next->first - end < kCloseGap;
  if (next != taken.begin()) {
    const auto before = std::prev(next);
    if (before->second > start) return false;
    if (start - before->second < kCloseGap) {
      // The stretch in front grows over this one (and the one behind it,
      // when that is as close): entries in their archive order take no
      // allocation at all.
      before->second = joinsNext ? next->second : end;
      if (joinsNext) taken.erase(next);
      return true;
    }
  }
  if (joinsNext) {
    // The stretch behind starts here now: its node is moved, not made anew.
    auto node = taken.extract(next);
    node.key() = start;
    taken.insert(std::move(node));
    return true;
  }
  taken.emplace(start, end);
  return true;
}

void DecryptLoadedRest(TZipContext& Ctx) {
  if (Ctx.AesCipher != nullptr) {
    DecryptAesBytes(Ctx, Ctx.ArchiveBufferIndex, Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex);
    return;
  }
  Ctx.CryptOffset = Ctx.ArchiveBufferIndex;
  Ctx.CryptCount = Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex;
  if ((Ctx.EntryFlags & kFlagDataDescriptor) != 0) {
    DecryptToDescriptor(Ctx);
  } else {
    DecryptCounted(Ctx);
  }
}

}  // namespace

void SetExtractOptions(TZipContext& Ctx, bool selectedOnly, const char* destFolder,
                       const char* password, KeloBool overwrite, KeloBool keepPaths,
                       KeloBool testOnly, KeloRunTimeInfoProc runTimeInfo) {
  Ctx.SelectedOnly = selectedOnly;
  Ctx.DestFolder = DestinationFolder(destFolder);
  Ctx.DestFolderUtf8 = OsNativeToUtf8(Ctx.DestFolder);
  // The password as given, whatever its length.
  Ctx.Password.assign(password != nullptr ? password : "");
  Ctx.OverwriteFiles = overwrite != 0;
  Ctx.KeepPaths = keepPaths != 0;
  Ctx.TestOnly = testOnly != 0;
  Ctx.RunTimeInfoProc = runTimeInfo;
}

void AbandonExtraction(TZipContext& Ctx) {
  if (Ctx.CurrentFileHandle == kNoFile) return;
  OsClose(Ctx.CurrentFileHandle);
  Ctx.CurrentFileHandle = kNoFile;
  OsDelete(Ctx.WrittenPath, Ctx.OutputText);  // a replaced file stays as it was
}

namespace {

// One entry of an extraction, as the central directory lists it: the
// checks in front of its data, then ExtractEntry. `taken` (null when the
// layout was checked beforehand, in order, by FindLayoutFailure) holds the
// stretches of the entries handled so far. False when the range ends here
// (ResultCode says why).
bool ExtractListed(TZipContext& Ctx, const TZFItem& item, std::int32_t index, Spans* taken,
                   std::uint64_t entriesEnd) {
  Ctx.CurrentEntry = index;
  // Entries that share bytes with others (found when the archive was
  // opened) are refused in every call, before anything of them is read.
  if (item.Overlaps) {
    Fail(Ctx, 1, text::kOverlappingEntries);
    return false;
  }
  ReleaseInputEnd(Ctx);  // the local header may lie anywhere

  // What the host listed is what is extracted: name, method, flags, time,
  // CRC and sizes come from the central directory record.
  TakeCentralValues(Ctx, item);
  Ctx.EntryUnicodePath = item.UnicodePath();
  Ctx.EntryMadeBy = item.MadeBy;
  Ctx.EntryExternalAttr = item.ExternalAttr;
  Ctx.EntryHasUnixTime = item.HasUnixTime;
  Ctx.EntryUnixTime = item.UnixTime;
  // The file name of the lines of entries skipped here (made only for them).
  const std::string_view fileName = item.FileName();
  const std::uint64_t headerOffset = item.LocalHeaderOffset;
  // NameBuffer holds a name of any 16-bit length with its zero; should
  // one not fit, it is a name that cannot be created.
  if (item.StoredName().size() >= static_cast<std::size_t>(kNameBufferBytes)) {
    ++Ctx.FilesDone;
    SkipEntry(Ctx, std::string(fileName), kNameRefusedLine);
    return true;
  }
  std::memcpy(Ctx.NameBuffer, item.StoredName().data(), item.StoredName().size() + 1);

  // The local header only locates the data. Offsets from 2^63 on are past
  // the end of any file: Fetch refuses them.
  auto offset = static_cast<std::int64_t>(headerOffset);
  std::uint8_t raw[kLocalHeaderBytes];
  if (!Fetch(Ctx, offset, kLocalHeaderBytes, raw)) return false;
  offset += kLocalHeaderBytes;
  DecodeLocalHeader(raw, Ctx.LocalHeader);
  const TLocalFileHeader& h = Ctx.LocalHeader;
  if (h.Signature != kLocalHeaderSignature) {
    FailDamagedHeader(Ctx);
    return false;
  }
  const std::int32_t unread = h.NameLength + h.ExtraLength;
  if (!SkipUnread(Ctx, offset, unread)) return false;
  offset += unread;
  Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(offset - Ctx.ArchiveBufferPos);

  // Each entry's local header and data must lie in front of the central
  // directory, apart from every other entry handled: entries that share
  // bytes are refused before any of their data is decoded.
  const auto dataStart = static_cast<std::uint64_t>(offset);
  if (dataStart > entriesEnd || Ctx.EntryCompressedSize > entriesEnd - dataStart ||
      (taken != nullptr &&
       !TakeSpan(*taken, headerOffset, dataStart + Ctx.EntryCompressedSize))) {
    Fail(Ctx, 1, text::kOverlappingEntries);
    return false;
  }

  // An entry of a method that cannot be decoded is refused by ExtractEntry
  // as such, whatever its password.
  const bool aes = EntryIsAes(Ctx);
  const bool encrypted =
      ((Ctx.EntryFlags & kFlagEncrypted) != 0 || aes) && MethodSupported(Ctx);
  // A compressed size too small for what encryption adds holds no header
  // to check a password with: the entry fails as damaged data do, and
  // nothing behind its declared data is read.
  Ctx.EntryHeaderCut = encrypted && Ctx.EntryCompressedSize < EncryptionOverheadBytes(Ctx);
  std::uint64_t dataEnd = dataStart + Ctx.EntryCompressedSize;
  if (aes && encrypted && !Ctx.EntryHeaderCut) {
    // Salt and verifier; the data end where the authentication code starts.
    std::uint8_t header[kAesHeaderSlots];
    const std::int32_t headerBytes = AesHeaderBytes(Ctx);
    if (!Fetch(Ctx, offset, headerBytes, header)) return false;
    offset += headerBytes;
    Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(offset - Ctx.ArchiveBufferPos);
    Ctx.AesCodeOffset = dataEnd - kAesMacBytes;
    dataEnd = Ctx.AesCodeOffset;
    const TAesStart start = StartAesEntry(Ctx, header, fileName);
    if (start == TAesStart::kFailed) return false;
    if (start == TAesStart::kPassword) {
      ++Ctx.FilesDone;
      SkipEntry(Ctx, std::string(fileName), kIncorrectPassword);
      return true;
    }
  } else if (encrypted && !Ctx.EntryHeaderCut) {
    if (!Fetch(Ctx, offset, kEncryptionHeaderBytes, Ctx.EncryptionHeader)) return false;
    offset += kEncryptionHeaderBytes;
    Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(offset - Ctx.ArchiveBufferPos);
    Ctx.CryptRemaining = EntryDataBytes(Ctx);
    if (!CheckPassword(Ctx)) {
      ++Ctx.FilesDone;
      SkipEntry(Ctx, std::string(fileName), kIncorrectPassword);
      return true;
    }
  }
  // The decoders' input ends with the entry's declared data: whatever a
  // stream would read behind it belongs to another entry or to none.
  EndInputAt(Ctx, dataEnd);
  if (encrypted && !Ctx.EntryHeaderCut) DecryptLoadedRest(Ctx);
  if (Ctx.ResultCode != 0) return false;

  ExtractEntry(Ctx);
  return Ctx.ResultCode == 0;
}

}  // namespace

void ExtractRange(TZipContext& Ctx, std::int32_t first, std::int32_t last) {
  const ForgetPassword forget(Ctx);
  struct NoInputEndAfterwards {
    TZipContext& Ctx;
    ~NoInputEndAfterwards() { ReleaseInputEnd(Ctx); }
  } const inputEnd{Ctx};
  // Folders get their times and permissions when the range is done, however
  // it ends.
  Ctx.FolderStamps.clear();
  Ctx.CreationMask = kRestoresUnixMetadata ? OsCreationMask() : 0;
  struct StampFoldersAfterwards {
    TZipContext& Ctx;
    ~StampFoldersAfterwards() { StampFolders(Ctx); }
  } const stamps{Ctx};
  Ctx.OperResults.clear();
  Ctx.ArchiveBufferPos = 0;
  Ctx.ArchiveBufferFill = 0;
  Ctx.ArchiveBufferHeld = -1;
  Ctx.ArchiveBufferIndex = 0;
  Ctx.ArchiveBufferLimit = 0;
  BeginProgress(Ctx);
  if (last < first) return;
  const WorkLease lease(Ctx, kStreamWork | kInflateWork);
  // The fault guards of the callback and the decoder, installed once for
  // the whole range instead of around every call.
  const GuardedOperation guarded;

  const std::uint64_t entriesEnd = EntriesEnd(Ctx);
  Spans taken;
  for (std::int64_t step = first; step <= last; ++step) {
    // A handle's result hook may have stopped the run (its host cancelled).
    if (Ctx.ResultCode != 0) return;
    std::int64_t i = step;
    if (Ctx.ExtractOrder != nullptr) {
      // The entry the order names at this step (-1, passed over, when none).
      const std::vector<std::uint64_t>& order = *Ctx.ExtractOrder;
      const auto at = static_cast<std::size_t>(step);
      i = step >= 0 && at < order.size() && order[at] <= INT32_MAX
              ? static_cast<std::int64_t>(order[at])
              : -1;
    }
    // The list is looked up anew for every entry: a callback may have
    // changed it (the host owns that risk, the library must not fault).
    if (i < 0 || i >= static_cast<std::int64_t>(Ctx.EntryList.size())) continue;
    const TZFItem& item = Ctx.EntryList[static_cast<std::size_t>(i)];
    if (Ctx.SelectedOnly && item.Selected == 0) {
      Ctx.CurrentEntry = static_cast<std::int32_t>(i);
      continue;
    }
    if (!ExtractListed(Ctx, item, static_cast<std::int32_t>(i), &taken, entriesEnd)) return;
  }
}

void ResetArchiveBuffer(TZipContext& Ctx) {
  Ctx.ArchiveBufferPos = 0;
  Ctx.ArchiveBufferFill = 0;
  Ctx.ArchiveBufferHeld = -1;
  Ctx.ArchiveBufferIndex = 0;
  Ctx.ArchiveBufferLimit = 0;
}

std::size_t FindLayoutFailure(TZipContext& Ctx, const std::vector<std::uint32_t>& entries) {
  const std::uint64_t entriesEnd = EntriesEnd(Ctx);
  Spans taken;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const TZFItem& item = Ctx.EntryList[entries[position]];
    Ctx.CurrentEntry = static_cast<std::int32_t>(entries[position]);
    if (item.Overlaps) {
      Fail(Ctx, 1, text::kOverlappingEntries);
      return position;
    }
    // A name that cannot be held is skipped before its header is read.
    if (item.StoredName().size() >= static_cast<std::size_t>(kNameBufferBytes)) continue;
    // The header alone is read (the buffer of an extraction would load
    // the data behind it too): the same outcomes as Fetch and SkipUnread.
    const std::uint64_t headerOffset = item.LocalHeaderOffset;
    const auto size = static_cast<std::uint64_t>(Ctx.ArchiveSize);
    if (headerOffset > size) {
      FailDamagedHeader(Ctx);
      return position;
    }
    std::uint8_t raw[kLocalHeaderBytes];
    const std::int32_t got = ReadArchiveAt(Ctx, headerOffset, raw, kLocalHeaderBytes);
    if (got < 0) {
      Fail(Ctx, 3, text::kErrorReading, Ctx.ArchiveName, text::kSpaceBang);
      return position;
    }
    TLocalFileHeader h;
    if (got < kLocalHeaderBytes || (DecodeLocalHeader(raw, h), h.Signature != kLocalHeaderSignature)) {
      FailDamagedHeader(Ctx);
      return position;
    }
    std::uint64_t offset = headerOffset + kLocalHeaderBytes;
    const auto unread = static_cast<std::uint64_t>(h.NameLength) + h.ExtraLength;
    if (offset + unread > size) {
      FailDamagedHeader(Ctx);
      return position;
    }
    offset += unread;
    const auto dataStart = static_cast<std::uint64_t>(offset);
    if (dataStart > entriesEnd || item.CompressedSize > entriesEnd - dataStart ||
        !TakeSpan(taken, headerOffset, dataStart + item.CompressedSize)) {
      Fail(Ctx, 1, text::kOverlappingEntries);
      return position;
    }
  }
  return entries.size();
}

bool ExtractCheckedEntry(TZipContext& Ctx, const TZFItem& item, std::int32_t index) {
  return ExtractListed(Ctx, item, index, nullptr, EntriesEnd(Ctx));
}

TEntryStart BeginEntryData(TZipContext& Ctx, const TZFItem& item) {
  Ctx.ReadEnd = kNoReadEnd;
  // As in extraction: an entry that shares bytes with another is refused
  // before anything of it is read.
  if (item.Overlaps) {
    Fail(Ctx, 1, text::kOverlappingEntries);
    return TEntryStart::kFailed;
  }
  Ctx.ArchiveBufferPos = 0;
  Ctx.ArchiveBufferFill = 0;
  Ctx.ArchiveBufferIndex = 0;
  Ctx.ArchiveBufferLimit = 0;
  Ctx.InputEnded = false;
  TakeCentralValues(Ctx, item);
  Ctx.EntryHeaderCut = false;
  Ctx.CurrentFileName.assign(item.StoredName());  // for the texts of failures

  // The local header only locates the data, as for extraction.
  const std::uint64_t headerOffset = item.LocalHeaderOffset;
  auto offset = static_cast<std::int64_t>(headerOffset);
  std::uint8_t raw[kLocalHeaderBytes];
  if (!Fetch(Ctx, offset, kLocalHeaderBytes, raw)) return TEntryStart::kFailed;
  offset += kLocalHeaderBytes;
  DecodeLocalHeader(raw, Ctx.LocalHeader);
  const TLocalFileHeader& h = Ctx.LocalHeader;
  if (h.Signature != kLocalHeaderSignature) {
    FailDamagedHeader(Ctx);
    return TEntryStart::kFailed;
  }
  const std::int32_t unread = h.NameLength + h.ExtraLength;
  if (!SkipUnread(Ctx, offset, unread)) return TEntryStart::kFailed;
  offset += unread;
  const auto dataStart = static_cast<std::uint64_t>(offset);
  const std::uint64_t entriesEnd = EntriesEnd(Ctx);
  if (dataStart > entriesEnd || Ctx.EntryCompressedSize > entriesEnd - dataStart) {
    Fail(Ctx, 1, text::kOverlappingEntries);
    return TEntryStart::kFailed;
  }
  if (!MethodSupported(Ctx)) return TEntryStart::kUnsupported;

  const bool aes = EntryIsAes(Ctx);
  const bool encrypted = (Ctx.EntryFlags & kFlagEncrypted) != 0 || aes;
  std::uint64_t dataEnd = dataStart + Ctx.EntryCompressedSize;
  // Too short for what encryption adds: damaged (the first read says so),
  // and nothing of it is read.
  Ctx.EntryHeaderCut = encrypted && Ctx.EntryCompressedSize < EncryptionOverheadBytes(Ctx);
  if (Ctx.EntryHeaderCut) return TEntryStart::kReady;
  if (aes) {
    std::uint8_t header[kAesHeaderSlots];
    const std::int32_t headerBytes = AesHeaderBytes(Ctx);
    if (!Fetch(Ctx, offset, headerBytes, header)) return TEntryStart::kFailed;
    offset += headerBytes;
    Ctx.AesCodeOffset = dataEnd - kAesMacBytes;
    dataEnd = Ctx.AesCodeOffset;
    const TAesStart start = StartAesEntry(Ctx, header, item.StoredName());
    if (start == TAesStart::kFailed) return TEntryStart::kFailed;
    if (start == TAesStart::kPassword) return TEntryStart::kPassword;
  } else if (encrypted) {
    if (!Fetch(Ctx, offset, kEncryptionHeaderBytes, Ctx.EncryptionHeader)) {
      return TEntryStart::kFailed;
    }
    offset += kEncryptionHeaderBytes;
    Ctx.CryptRemaining = EntryDataBytes(Ctx);
    if (!CheckPassword(Ctx)) return TEntryStart::kPassword;
  }
  // From here on the archive ends, for this record, where the entry's data
  // does: the buffer is loaded anew from its first byte, and no refill
  // reads what lies behind it.
  Ctx.ReadEnd = dataStart + Ctx.EntryCompressedSize;  // below the directory's start
  // The decoders' input ends with the data (an AES entry's code is read
  // apart, at its end).
  Ctx.InputEnd = dataEnd;
  Ctx.ArchiveBufferPos = offset;
  LoadArchiveBuffer(Ctx);
  if (Ctx.ResultCode != 0) return TEntryStart::kFailed;
  if (encrypted) DecryptLoadedRest(Ctx);
  if (Ctx.ResultCode != 0) return TEntryStart::kFailed;
  return TEntryStart::kReady;
}

}  // namespace kelo
