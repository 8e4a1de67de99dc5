#include "writer/archive_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "catalogue/archive_reads.h"
#include "catalogue/queries.h"
#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "crypt/pkware_cipher.h"
#include "deflate/compressor_io.h"
#include "extract/name_encoding.h"

namespace kelo {
namespace {

constexpr std::uint16_t kVersionClassic = 20;  // version 2.0
constexpr std::uint16_t kVersionZip64 = 45;    // the version that reads Zip64 records
constexpr std::uint16_t kVersionAes = 51;      // the version that reads AES entries
constexpr std::uint16_t kMadeOnUnix = 3 << 8;  // "version made by": the host in the high byte
// A value at or above the mark does not fit a classic 32-bit field (the
// mark itself says "look in the Zip64 record").
constexpr std::uint64_t kMark32 = kZip64Mark32;
constexpr std::uint64_t kMaxClassicEntries = 0xFFFF;
// The Zip64 extra field of a local header: id, size, then both sizes.
constexpr std::int32_t kZip64LocalExtraBytes = 4 + 8 + 8;
// The extended timestamp (0x5455) as the writer puts it in both headers:
// id, size, flags (bit 0: the modification time follows), the time in
// seconds since 1970 UTC, 32 bits.
constexpr std::uint16_t kUnixTimeId = 0x5455;
constexpr std::size_t kUnixTimeBytes = 4 + 1 + 4;
// A Unicode Path field must leave room for the largest Zip64 extra field
// (three values), the timestamp and the AES field in the same 16-bit extra
// length.
constexpr std::size_t kUnicodePathRoom =
    0xFFFF - (4 + 3 * 8) - kUnixTimeBytes - kAesExtraFieldBytes;
// Files of 2 GiB and more are stored whatever the level. Deflate data can
// outgrow its input: a literal costs at most 15 bits and a block's header
// at most some 600 bytes per 32 768 symbols, so less than 1.9 times the
// input, and below 2 GiB that always fits 32 bits. The entry's local header
// is written before its data, so the decision has to be made in advance.
constexpr std::uint64_t kLargestDeflated = (std::uint64_t{1} << 31) - 1;
// Unix file types, as "version made by" 3 records them in st_mode's bits.
constexpr std::uint32_t kUnixFile = 0100000;
constexpr std::uint32_t kUnixFolder = 0040000;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixOwnerWrite = 0200;
// The first moment a DOS time holds: 1980-01-01 00:00:00.
constexpr std::uint16_t kFirstDosDate = (0 << 9) | (1 << 5) | 1;

#ifdef _WIN32
constexpr bool kUnixHost = false;
#else
constexpr bool kUnixHost = true;
#endif

std::uint64_t OutputOffset(const TZipContext& Ctx) {
  return static_cast<std::uint64_t>(Ctx.ArchiveBufferPos) +
         static_cast<std::uint64_t>(Ctx.ArchiveBufferIndex);
}

void StoreU64(std::uint8_t* p, std::uint64_t v) {
  StoreU32(p, static_cast<std::uint32_t>(v));
  StoreU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void PutU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v));
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
}

std::uint16_t U16At(const std::string& bytes, std::size_t at) {
  return LoadU16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

void FailWriting(TZipContext& Ctx) {
  FailWithReason(Ctx, 11, text::kErrorWriting, Ctx.ArchiveName, text::kSpaceBang);
}

// A read of the archive an entry is copied from failed (with the system's
// reason when it gave one) or found no entry where one must be.
void FailCopying(TZipContext& Ctx, const TZipContext& from, bool systemFailed) {
  if (systemFailed) {
    FailWithReason(Ctx, 11, text::kErrorReading, from.ArchiveName, text::kSpaceBang);
  } else {
    Fail(Ctx, 11, text::kErrorReading, from.ArchiveName, text::kSpaceBang);
  }
}

// Flushes first when `bytes` would not fit behind what is waiting, so that
// a fixed record goes into the buffer in one piece.
void MakeRoom(TZipContext& Ctx, std::int32_t bytes) {
  if (Ctx.ArchiveBufferIndex + bytes > kArchiveBufferBytes) FlushArchiveBuffer(Ctx);
}

// Appends bytes of any length, flushing whenever the buffer is full.
void AppendOutput(TZipContext& Ctx, const std::uint8_t* data, std::size_t count) {
  while (count > 0) {
    if (Ctx.ArchiveBufferIndex >= kArchiveBufferBytes) {
      FlushArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return;
    }
    const std::size_t piece =
        std::min<std::size_t>(count, kArchiveBufferBytes - Ctx.ArchiveBufferIndex);
    std::memcpy(Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex, data, piece);
    Ctx.ArchiveBufferIndex += static_cast<std::int32_t>(piece);
    data += piece;
    count -= piece;
  }
}

void AppendOutput(TZipContext& Ctx, std::string_view bytes) {
  AppendOutput(Ctx, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Writes `count` bytes at `offset` of what was written already (the
// temporary file or OutputBytes); for the file, the position is back at its
// end afterwards.
bool WriteBackAt(TZipContext& Ctx, std::uint64_t offset, const std::uint8_t* data,
                 std::int32_t count) {
  if (Ctx.OutputToMemory) {
    std::memcpy(Ctx.OutputBytes.data() + offset, data, static_cast<std::size_t>(count));
    return true;
  }
  if (OsSeek(Ctx.TempArchiveHandle, static_cast<std::int64_t>(offset), SeekFrom::kStart) < 0 ||
      OsWrite(Ctx.TempArchiveHandle, data, count) != count ||
      OsSeek(Ctx.TempArchiveHandle, 0, SeekFrom::kEnd) < 0) {
    FailWriting(Ctx);
    return false;
  }
  return true;
}

// Up to `count` bytes at `offset` of what was written already.
std::int32_t ReadBackAt(TZipContext& Ctx, std::uint64_t offset, std::uint8_t* data,
                        std::int32_t count) {
  if (Ctx.OutputToMemory) {
    const std::uint64_t size = Ctx.OutputBytes.size();
    const auto have = static_cast<std::int32_t>(
        offset >= size ? 0 : std::min<std::uint64_t>(count, size - offset));
    std::memcpy(data, Ctx.OutputBytes.data() + offset, static_cast<std::size_t>(have));
    return have;
  }
  const std::int32_t got = OsReadAt(Ctx.TempArchiveHandle, offset, data, count);
  if (got < 0) FailWriting(Ctx);
  return got;
}

// Rewrites `count` bytes at archive offset `offset`, reserved earlier: the
// part still in ArchiveBuffer there, the part already written in place.
void PatchOutput(TZipContext& Ctx, std::uint64_t offset, const std::uint8_t* data,
                 std::int32_t count) {
  const auto written = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos);
  std::int32_t inFile = 0;
  if (offset < written) {
    inFile = static_cast<std::int32_t>(std::min<std::uint64_t>(count, written - offset));
    if (!WriteBackAt(Ctx, offset, data, inFile)) return;
  }
  if (inFile < count) {
    std::memcpy(Ctx.ArchiveBuffer + (offset + static_cast<std::uint64_t>(inFile) - written),
                data + inFile, static_cast<std::size_t>(count - inFile));
  }
}

// Cuts what was written back to `offset` (the start of an entry that did
// not come to its end), so that the next entry starts there.
void RewindOutput(TZipContext& Ctx, std::uint64_t offset) {
  Ctx.BitOffset = 0;
  Ctx.BitBuffer = 0;
  const auto written = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos);
  if (offset >= written) {
    Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(offset - written);
    return;
  }
  if (Ctx.OutputToMemory) {
    Ctx.OutputBytes.resize(static_cast<std::size_t>(offset));
  } else if (!OsSetFileSize(Ctx.TempArchiveHandle, offset)) {
    FailWriting(Ctx);
    return;
  }
  Ctx.ArchiveBufferPos = static_cast<std::int64_t>(offset);
  Ctx.ArchiveBufferIndex = 0;
}

// Rewinds after a failed entry, keeping the entry's failure (a failure of
// the rewind itself is the writing's own).
void RewindAfterFailure(TZipContext& Ctx, std::uint64_t offset) {
  const std::int32_t code = Ctx.ResultCode;
  const std::string why = Ctx.LastErrorText;
  Ctx.ResultCode = 0;
  RewindOutput(Ctx, offset);
  if (Ctx.ResultCode == 0) {
    Ctx.ResultCode = code;
    Ctx.LastErrorText = why;
  }
}

// ---- Reading the archives entries are copied from ------------------------

// Makes bytes [offset, offset + count) of `from`'s archive present in
// CentralBuffer (count at most its size) and returns where they are, with
// `have` the number present (fewer when the archive ends first). Reads fill
// the whole buffer, so entries copied in the order of their archive take
// one read per 256 KiB. Null after a failed read (`have` then -1).
const std::uint8_t* CachedBytes(TZipContext& Ctx, TZipContext& from, std::uint64_t offset,
                                std::int32_t count, std::int32_t& have) {
  const std::uint64_t pos = Ctx.CopyCachePos;
  const auto fill = static_cast<std::uint64_t>(Ctx.CopyCacheFill);
  if (Ctx.CopyCacheSource == &from && offset >= pos && offset - pos <= fill &&
      (fill - (offset - pos) >= static_cast<std::uint64_t>(count) ||
       fill < static_cast<std::uint64_t>(kCentralBufferBytes))) {
    // All of it there, or all the archive has (the last read ended short).
    have = static_cast<std::int32_t>(std::min<std::uint64_t>(count, fill - (offset - pos)));
    return Ctx.CentralBuffer + (offset - pos);
  }
  Ctx.CopyCacheSource = &from;
  Ctx.CopyCachePos = offset;
  Ctx.CopyCacheFill = 0;
  const std::int32_t got = ReadArchiveUnboundedAt(from, offset, Ctx.CentralBuffer, kCentralBufferBytes);
  if (got < 0) {
    Ctx.CopyCacheSource = nullptr;
    have = -1;
    return nullptr;
  }
  Ctx.CopyCacheFill = got;
  have = std::min(count, got);
  return Ctx.CentralBuffer;
}

// Copies `count` bytes of `from`'s archive from `offset` on to the output:
// small runs through the cache, long ones straight into ArchiveBuffer.
bool CopyArchiveBytes(TZipContext& Ctx, TZipContext& from, std::uint64_t offset,
                      std::uint64_t count) {
  while (count > 0) {
    if (Ctx.ArchiveBufferIndex >= kArchiveBufferBytes) {
      FlushArchiveBuffer(Ctx);
      if (Ctx.ResultCode != 0) return false;
    }
    const auto room = static_cast<std::int32_t>(
        std::min<std::uint64_t>(count, kArchiveBufferBytes - Ctx.ArchiveBufferIndex));
    const bool cached = Ctx.CopyCacheSource == &from && offset >= Ctx.CopyCachePos &&
                        offset - Ctx.CopyCachePos < static_cast<std::uint64_t>(Ctx.CopyCacheFill);
    std::int32_t got = 0;
    if (cached || count < kCentralBufferBytes / 4) {
      const std::uint8_t* bytes = CachedBytes(Ctx, from, offset, room, got);
      if (got > 0) std::memcpy(Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex, bytes, static_cast<std::size_t>(got));
    } else {
      got = ReadArchiveUnboundedAt(from, offset, Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex, room);
    }
    if (got <= 0) {
      FailCopying(Ctx, from, got < 0);
      return false;
    }
    Ctx.ArchiveBufferIndex += got;
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool HasZip64Extra(std::string_view extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data() + at);
    if (LoadU16(p) == kZip64ExtraId) return true;
    at += 4 + LoadU16(p + 2);
  }
  return false;
}

// The length of the data descriptor behind an entry with flag bit 3 at
// `offset`: its signature is optional, its sizes are 8 bytes wide for a
// Zip64 entry. 0 when what is there does not hold the CRC and compressed
// size of the central record (which is what the entry is read by).
std::int32_t DataDescriptorLength(TZipContext& Ctx, TZipContext& from, std::uint64_t offset,
                                  const TZFItem& entry, bool zip64) {
  std::int32_t got = 0;
  const std::uint8_t* d = CachedBytes(Ctx, from, offset, 4 + 4 + 8 + 8, got);
  if (d == nullptr || got < 12) return 0;
  const std::int32_t at = LoadU32(d) == kDataDescriptorSignature ? 4 : 0;
  if (got < at + 12 || LoadU32(d + at) != entry.Crc32) return 0;
  bool wide = zip64;
  for (int attempt = 0; attempt < 2; ++attempt, wide = !wide) {
    const std::int32_t length = at + 4 + (wide ? 16 : 8);
    if (got < length) continue;
    const std::uint64_t size = wide ? LoadRecordU64(d + at + 4) : LoadU32(d + at + 4);
    if (size == entry.CompressedSize) return length;
  }
  return 0;
}

// ---- Central records ----------------------------------------------------

// The Zip64 block of an extra field: where its data start and their size,
// or npos when there is none. A block cut by the end of the field ends the
// search, as it does for the readers.
std::size_t Zip64Block(const std::string& record, std::size_t extraStart, std::size_t extraEnd,
                       std::size_t& size) {
  for (std::size_t at = extraStart; at + 4 <= extraEnd;) {
    const std::uint16_t id = U16At(record, at);
    size = U16At(record, at + 2);
    if (at + 4 + size > extraEnd) break;
    if (id == kZip64ExtraId) return at + 4;
    at += 4 + size;
  }
  return std::string::npos;
}

// The central record of a copied entry, read again from its archive and
// checked against what was copied: the same signature, CRC and name length.
bool ReadCopiedRecord(TZipContext& Ctx, const TWrittenEntry& entry, std::string& record) {
  TZipContext& from = *Ctx.CopySources[entry.Source - 1];
  std::int32_t got = 0;
  const std::uint8_t* head = CachedBytes(Ctx, from, entry.RecordAt, kCentralHeaderBytes, got);
  if (head == nullptr || got < kCentralHeaderBytes || LoadU32(head) != kCentralHeaderSignature ||
      LoadU32(head + 16) != entry.Crc32 || LoadU16(head + 28) != entry.NameLength) {
    FailCopying(Ctx, from, head == nullptr);
    return false;
  }
  const std::int32_t whole =
      kCentralHeaderBytes + LoadU16(head + 28) + LoadU16(head + 30) + LoadU16(head + 32);
  const std::uint8_t* bytes = CachedBytes(Ctx, from, entry.RecordAt, whole, got);
  if (bytes == nullptr || got < whole) {
    FailCopying(Ctx, from, bytes == nullptr);
    return false;
  }
  record.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(whole));
  return true;
}

// Gives a central record another name: its length and bytes, and flag bit
// 11 for a name that is not plain ASCII (the writer's names are UTF-8).
void RenameRecord(std::string& record, std::string_view name, std::size_t headerBytes,
                  std::size_t nameLengthAt, std::size_t flagsAt) {
  auto* p = reinterpret_cast<std::uint8_t*>(record.data());
  const std::size_t oldLength = LoadU16(p + nameLengthAt);
  StoreU16(p + nameLengthAt, static_cast<std::uint16_t>(name.size()));
  if (!IsPlainAscii(name)) StoreU16(p + flagsAt, LoadU16(p + flagsAt) | kFlagUtf8Name);
  record.replace(headerBytes, oldLength, name);
}

// ---- Added entries --------------------------------------------------------

// What a new entry's metadata are, from its source and the options.
struct EntryMetadata {
  std::uint16_t dosDate = kFirstDosDate, dosTime = 0;
  std::int64_t modTime = 0;
  bool timeKnown = false;
  std::uint32_t unixMode = 0;  // 0: none is recorded
  std::uint32_t dosAttributes = 0;
};

void SetTime(EntryMetadata& m, std::int64_t unixTime) {
  m.modTime = unixTime;
  m.timeKnown = true;
  OsDosDateTimeOf(unixTime, m.dosDate, m.dosTime);
}

// The second pass over an encrypted entry: its bytes (encryption header and
// data) are read back in pieces of 32 KiB, encrypted in place and written
// over themselves. The header's last byte is the check byte, the high byte
// of the CRC, known only now.
void EncryptEntry(TZipContext& Ctx, std::uint64_t dataStart, std::uint32_t crc) {
  FlushArchiveBuffer(Ctx);
  if (Ctx.ResultCode != 0) return;
  InitKeys(Ctx);
  bool first = true;
  for (std::uint64_t at = dataStart;;) {
    const std::int32_t got = ReadBackAt(Ctx, at, Ctx.ArchiveBuffer, kArchiveBufferBytes);
    if (got < 0) return;
    if (got == 0) break;
    if (first) Ctx.ArchiveBuffer[kEncryptionHeaderBytes - 1] = static_cast<std::uint8_t>(crc >> 24);
    first = false;
    Ctx.CryptCount = got;
    EncryptBuffer(Ctx);
    if (!WriteBackAt(Ctx, at, Ctx.ArchiveBuffer, got)) return;
    at += static_cast<std::uint64_t>(got);
  }
}

// AES entries are AE-2: the CRC field holds 0 and the authentication code
// is the check. WinZip's own choice is AE-2 for files under 20 bytes only
// and AE-1 (the CRC kept) for the others, but the CRC of the plain bytes is
// readable by anyone holding the archive, password or not: it tells whether
// an entry is a file one already has or guesses (a known document, a short
// secret tried value by value). AE-2 throughout hides it for every entry,
// and the code, a keyed HMAC-SHA1 over every stored byte, detects damage and
// tampering better than a CRC does. Every reader that knows AES reads both.
constexpr std::uint16_t kAesVendorVersion = 2;

// While an AES entry's data are written, its cipher encrypts every byte
// that goes out (OutputCipher); the scope ends that and releases the
// cipher, whatever happens.
class OutputCipherScope {
 public:
  OutputCipherScope(TZipContext& context, TAesCipher* cipher) : Ctx(context), cipher_(cipher) {
    Ctx.OutputCipher = cipher;
    Ctx.OutputCipherFrom = Ctx.ArchiveBufferIndex;
  }
  OutputCipherScope(const OutputCipherScope&) = delete;
  OutputCipherScope& operator=(const OutputCipherScope&) = delete;
  ~OutputCipherScope() {
    Ctx.OutputCipher = nullptr;
    Ctx.OutputCipherFrom = 0;
    AesDestroy(cipher_);
  }
  TAesCipher& Cipher() { return *cipher_; }

 private:
  TZipContext& Ctx;
  TAesCipher* cipher_;
};

// The keys of an AES entry from the password and a new salt; the salt and
// the password verifier go out as the first bytes of the entry's data.
// Null when the platform's cryptography refuses (the writing then fails).
TAesCipher* StartAesEntry(TZipContext& Ctx, const std::string& password, std::uint8_t strength) {
  std::uint8_t salt[16];
  std::uint8_t verifier[kAesVerifierBytes];
  AesMakeSalt(strength, salt);
  TAesStatus status = TAesStatus::Ok;
  TAesCipher* cipher =
      AesCreate(strength, reinterpret_cast<const std::uint8_t*>(password.data()), password.size(),
                salt, verifier, status);
  if (status == TAesStatus::OutOfMemory) throw std::bad_alloc();
  if (cipher == nullptr) {
    Fail(Ctx, 11, text::kErrorWriting, Ctx.ArchiveName, text::kSpaceBang);
    return nullptr;
  }
  AppendOutput(Ctx, salt, AesSaltBytes(strength));
  AppendOutput(Ctx, verifier, kAesVerifierBytes);
  if (Ctx.ResultCode != 0) {
    AesDestroy(cipher);
    return nullptr;
  }
  return cipher;
}

// The extended timestamp field, in both headers.
std::string UnixTimeField(std::int64_t modTime) {
  std::string field;
  PutU16(field, kUnixTimeId);
  PutU16(field, 5);
  field += '\x01';
  PutU32(field, static_cast<std::uint32_t>(modTime));
  return field;
}

void WriteEntryData(TZipContext& Ctx, const TEntrySource& source, const std::string& storedName,
                    const TEntryOptions& options, std::uint64_t headerOffset) {
  TLocalFileHeader& h = Ctx.LocalHeader;
  h = TLocalFileHeader{};
  h.Signature = kLocalHeaderSignature;
  h.VersionNeeded = kVersionClassic;
  Ctx.SourceSize = 0;
  Ctx.SourceMemory = nullptr;
  EntryMetadata m;
  const bool fromDisk = !source.Path.empty();
  if (fromDisk) {
    Ctx.CurrentFileName = source.Path;
    TFileStatus status;
    if (!source.IsFolder) {
      Ctx.CurrentFileHandle = OsOpenForReading(source.Path, source.Text);
      if (Ctx.CurrentFileHandle == kNoFile) {
        FailWithReason(Ctx, 11, text::kCanNotOpen, source.Path, text::kSpaceBang);
        return;
      }
      if (!OsGetFileStatus(Ctx.CurrentFileHandle, status)) {
        FailWithReason(Ctx, 11, text::kErrorReading, source.Path, text::kSpaceBang);
        return;
      }
      Ctx.SourceSize = status.Size;
      if (Ctx.SourceSize > source.LargestSize) {
        Ctx.ResultCode = kSourceTooLarge;
        return;
      }
      m.timeKnown = true;
    } else {
      // The folder's own time, whatever the length of its path. A folder
      // that is not there still makes its entry, with the first DOS time.
      const FileHandle folder = OsOpenForAttributes(source.Path, source.Text);
      m.timeKnown = folder != kNoFile && OsGetFileStatus(folder, status);
      if (folder != kNoFile) OsClose(folder);
    }
    if (m.timeKnown) {
      m.dosDate = status.DosDate;
      m.dosTime = status.DosTime;
      m.modTime = status.ModTime;
      m.unixMode = status.UnixMode;
    }
    if (source.IsFolder && m.unixMode == 0 && kUnixHost) m.unixMode = kUnixFolder | 0755;
    const std::uint32_t attributes =
        source.IsFolder ? kAttrFolder : OsGetAttributes(source.Path, source.Text);
    m.dosAttributes = attributes == kNoAttributes ? 0 : attributes;
  } else {
    Ctx.CurrentFileName = storedName;
    Ctx.SourceMemory = source.Data;
    Ctx.SourceSize = source.Size;
    SetTime(m, OsUnixTimeNow());
    m.unixMode = source.IsFolder ? kUnixFolder | 0755 : kUnixFile | 0644;
    m.dosAttributes = source.IsFolder ? kAttrFolder : kAttrArchive;
  }
  if (options.HasModTime) SetTime(m, options.ModTime);
  if (options.HasUnixMode) {
    const std::uint32_t type = source.IsFolder ? kUnixFolder : kUnixFile;
    m.unixMode = (options.UnixMode & kUnixTypeMask) != 0 ? options.UnixMode
                                                          : type | (options.UnixMode & 07777);
  }
  // Unix metadata where the platform records it, or where the caller asks
  // for it everywhere; the low half of the attributes stays DOS's.
  const bool unix = m.unixMode != 0 && (kUnixHost || options.UnixEverywhere);
  if (unix && (m.unixMode & kUnixOwnerWrite) == 0 && !source.IsFolder) {
    m.dosAttributes |= kAttrReadOnly;
  }
  const bool withTime = unix && m.timeKnown && m.modTime >= 0 &&
                        m.modTime <= std::numeric_limits<std::int32_t>::max();

  const bool encrypted = !source.IsFolder && !options.Password.empty();
  const bool aes = encrypted && options.Cipher != TEntryCipher::kTraditional;
  const auto strength = static_cast<std::uint8_t>(options.Cipher);
  // What encryption adds: the traditional header, or AES's salt, verifier
  // and authentication code.
  const std::uint64_t headerBytes =
      !encrypted ? 0 : aes ? AesOverheadBytes(strength) : kEncryptionHeaderBytes;
  // Only stored files come this far (see kLargestDeflated), so the stored
  // size tells in advance whether the sizes need the Zip64 extra field.
  const bool zip64 = Ctx.SourceSize + headerBytes >= kMark32;
  h.ModDate = m.dosDate;
  h.ModTime = m.dosTime;
  h.NameLength = static_cast<std::uint16_t>(storedName.size());
  h.Flags = options.Utf8Names ? (IsPlainAscii(storedName) ? 0 : kFlagUtf8Name)
                              : WrittenNameFlags(storedName);
  const std::string unicodePath =
      WrittenUnicodePathField(storedName, h.Flags, kUnicodePathRoom);
  const std::string timeField = withTime ? UnixTimeField(m.modTime) : std::string();
  const std::int32_t level = options.Level;
  std::uint16_t method =
      level != 0 && Ctx.SourceSize >= 20 && Ctx.SourceSize <= kLargestDeflated ? 8 : 0;
  if (source.IsFolder) method = 0;
  // An AES entry's method is 99; the 0x9901 field, in both headers, names
  // the real one.
  std::string aesField;
  if (aes) {
    TAesExtra field;
    field.VendorVersion = kAesVendorVersion;
    field.Strength = strength;
    field.Method = method;
    std::uint8_t bytes[kAesExtraFieldBytes];
    BuildAesExtra(field, bytes);
    aesField.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  h.ExtraLength = static_cast<std::uint16_t>((zip64 ? kZip64LocalExtraBytes : 0) +
                                             timeField.size() + unicodePath.size() +
                                             aesField.size());
  const std::uint16_t version = aes ? kVersionAes : zip64 ? kVersionZip64 : kVersionClassic;
  h.VersionNeeded = version;
  h.Method = aes ? kMethodAes : method;

  MakeRoom(Ctx, kLocalHeaderBytes);
  if (Ctx.ResultCode != 0) return;
  Ctx.ArchiveBufferIndex += kLocalHeaderBytes;  // written once the sizes are known
  AppendOutput(Ctx, storedName);
  if (zip64 && Ctx.ResultCode == 0) {
    MakeRoom(Ctx, kZip64LocalExtraBytes);
    Ctx.ArchiveBufferIndex += kZip64LocalExtraBytes;
  }
  if (Ctx.ResultCode == 0) AppendOutput(Ctx, timeField);
  if (Ctx.ResultCode == 0) AppendOutput(Ctx, unicodePath);
  if (Ctx.ResultCode == 0) AppendOutput(Ctx, aesField);
  if (Ctx.ResultCode != 0) return;

  const std::uint64_t dataStart = OutputOffset(Ctx);
  Ctx.RunningCrc = 0xFFFFFFFF;
  std::optional<OutputCipherScope> aesOutput;
  if (!source.IsFolder) {
    if (aes) {
      TAesCipher* cipher = StartAesEntry(Ctx, options.Password, strength);
      if (cipher == nullptr) return;
      aesOutput.emplace(Ctx, cipher);  // from here on every byte that goes out is encrypted
      h.Flags |= kFlagEncrypted;
    } else if (encrypted) {
      std::uint8_t header[kEncryptionHeaderBytes];
      OsRandomBytes(header, kEncryptionHeaderBytes, 255);  // 0..254; the last is replaced
      AppendOutput(Ctx, header, kEncryptionHeaderBytes);
      if (Ctx.ResultCode != 0) return;
      h.Flags |= kFlagEncrypted;
    }
    Ctx.SourceBytesRead = 0;
    Ctx.ChunkStart = 0;
    Ctx.WindowPos = 0;
    h.UncompressedSize = Ctx.SourceSize;
    if (method == 8) {
      static constexpr std::int32_t kChainOfLevel[4] = {0, 6, 40, 400};
      Ctx.MaxChain = kChainOfLevel[std::clamp(level, 1, 3)];
      DeflateFile(Ctx);
    } else {
      StoreFile(Ctx);
    }
    if (Ctx.ResultCode != 0) return;
    if (Ctx.CurrentFileHandle != kNoFile) OsClose(Ctx.CurrentFileHandle);
    Ctx.CurrentFileHandle = kNoFile;
  }
  Ctx.SourceMemory = nullptr;
  // AE-2 entries record no CRC.
  const std::uint32_t crc = aes ? 0 : Ctx.RunningCrc ^ 0xFFFFFFFF;
  FinishBitStream(Ctx);
  if (aesOutput) {
    // The last bytes of the data, then the authentication code behind them
    // as it is.
    if (!EncryptPendingOutput(Ctx)) return;
    std::uint8_t mac[kAesMacBytes];
    const bool finished = AesFinish(aesOutput->Cipher(), mac);
    aesOutput.reset();
    if (!finished) {
      Fail(Ctx, 11, text::kErrorWriting, Ctx.ArchiveName, text::kSpaceBang);
      return;
    }
    AppendOutput(Ctx, mac, kAesMacBytes);
    if (Ctx.ResultCode != 0) return;
  }
  const std::uint64_t compressed = OutputOffset(Ctx) - dataStart;

  h.Crc32 = crc;
  h.CompressedSize = zip64 ? kZip64Mark32 : static_cast<std::uint32_t>(compressed);
  h.UncompressedSize = zip64 ? kZip64Mark32 : static_cast<std::uint32_t>(Ctx.SourceSize);
  std::uint8_t raw[kLocalHeaderBytes + kZip64LocalExtraBytes];
  EncodeLocalHeader(h, raw);
  PatchOutput(Ctx, headerOffset, raw, kLocalHeaderBytes);
  if (zip64 && Ctx.ResultCode == 0) {
    std::uint8_t* extra = raw + kLocalHeaderBytes;
    StoreU16(extra, kZip64ExtraId);
    StoreU16(extra + 2, kZip64LocalExtraBytes - 4);
    StoreU64(extra + 4, Ctx.SourceSize);
    StoreU64(extra + 12, compressed);
    PatchOutput(Ctx, headerOffset + kLocalHeaderBytes + h.NameLength, extra,
                kZip64LocalExtraBytes);
  }
  if (Ctx.ResultCode != 0) return;
  if (encrypted && !aes) {
    EncryptEntry(Ctx, dataStart, crc);
    if (Ctx.ResultCode != 0) return;
  }
  if (fromDisk && !source.IsFolder && options.ClearArchiveAttr &&
      OsGetAttributes(source.Path, source.Text) != kNoAttributes) {
    // The record keeps the bits as they were; only the file loses its mark.
    OsSetAttributes(source.Path, m.dosAttributes & ~kAttrArchive, source.Text);
  }

  // The central record, its offset given when the directory is written.
  std::string record;
  record.reserve(kCentralHeaderBytes + storedName.size() + 24 + timeField.size() +
                 unicodePath.size() + aesField.size() + options.Comment.size());
  PutU32(record, kCentralHeaderSignature);
  PutU16(record, static_cast<std::uint16_t>(version | (unix ? kMadeOnUnix : 0)));
  PutU16(record, version);
  PutU16(record, h.Flags);
  PutU16(record, h.Method);
  PutU16(record, h.ModTime);
  PutU16(record, h.ModDate);
  PutU32(record, crc);
  PutU32(record, zip64 ? kZip64Mark32 : static_cast<std::uint32_t>(compressed));
  PutU32(record, zip64 ? kZip64Mark32 : static_cast<std::uint32_t>(Ctx.SourceSize));
  PutU16(record, h.NameLength);
  std::string zip64Field;
  if (zip64) {
    PutU16(zip64Field, kZip64ExtraId);
    PutU16(zip64Field, 16);
    PutU64(zip64Field, Ctx.SourceSize);
    PutU64(zip64Field, compressed);
  }
  PutU16(record, static_cast<std::uint16_t>(zip64Field.size() + timeField.size() +
                                            unicodePath.size() + aesField.size()));
  PutU16(record, static_cast<std::uint16_t>(options.Comment.size()));
  PutU16(record, 0);  // disk number
  PutU16(record, 0);  // internal attributes
  PutU32(record, (unix ? m.unixMode << 16 : 0) | (m.dosAttributes & 0xFFFF));
  PutU32(record, 0);  // the offset
  record += storedName;
  record += zip64Field;
  record += timeField;
  record += unicodePath;
  record += aesField;
  record += options.Comment;

  TWrittenEntry written;
  written.LocalOffset = headerOffset;
  written.RecordAt = Ctx.AddedRecords.size();
  Ctx.AddedRecords.push_back(std::move(record));
  Ctx.WrittenEntries.push_back(written);
}

// ---- Taking out the entries that were replaced ---------------------------

// Moves every entry behind the first dropped one down over the dropped
// ones' bytes and cuts the rest: the written entries lie one after another
// from the first one's offset to the end of what was written.
void CutDroppedEntries(TZipContext& Ctx) {
  std::vector<TWrittenEntry>& entries = Ctx.WrittenEntries;
  const auto firstDropped =
      std::find_if(entries.begin(), entries.end(), [](const TWrittenEntry& e) { return e.Dropped; });
  if (firstDropped == entries.end()) return;
  FlushArchiveBuffer(Ctx);
  if (Ctx.ResultCode != 0) return;
  const std::uint64_t end = OutputOffset(Ctx);
  std::uint64_t to = firstDropped->LocalOffset;
  std::vector<TWrittenEntry> kept(entries.begin(), firstDropped);
  for (auto it = firstDropped; it != entries.end(); ++it) {
    const std::uint64_t from = it->LocalOffset;
    const std::uint64_t stop = it + 1 != entries.end() ? (it + 1)->LocalOffset : end;
    if (it->Dropped) continue;
    TWrittenEntry moved = *it;
    moved.LocalOffset = to;
    for (std::uint64_t at = from; at < stop;) {
      const auto piece =
          static_cast<std::int32_t>(std::min<std::uint64_t>(stop - at, kArchiveBufferBytes));
      if (ReadBackAt(Ctx, at, Ctx.ArchiveBuffer, piece) != piece) {
        if (Ctx.ResultCode == 0) Fail(Ctx, 11, text::kErrorWriting, Ctx.ArchiveName, text::kSpaceBang);
        return;
      }
      if (!WriteBackAt(Ctx, to + (at - from), Ctx.ArchiveBuffer, piece)) return;
      at += static_cast<std::uint64_t>(piece);
    }
    to += stop - from;
    kept.push_back(moved);
  }
  entries.swap(kept);
  RewindOutput(Ctx, to);
}

// The Zip64 end record and its locator, in front of the end record.
void WriteZip64EndRecords(TZipContext& Ctx, std::uint64_t entries, std::uint64_t dirStart,
                          std::uint64_t dirBytes) {
  const std::uint64_t recordOffset = OutputOffset(Ctx);
  std::uint8_t z[kZip64EndRecordBytes + kZip64LocatorBytes] = {};
  StoreU32(z, kZip64EndRecordSignature);
  StoreU64(z + 4, kZip64EndRecordBytes - 12);  // the bytes after this field
  StoreU16(z + 12, static_cast<std::uint16_t>(kVersionZip64 | (kUnixHost ? kMadeOnUnix : 0)));
  StoreU16(z + 14, kVersionZip64);
  // Disk numbers at 16 and 20 stay 0.
  StoreU64(z + 24, entries);
  StoreU64(z + 32, entries);
  StoreU64(z + 40, dirBytes);
  StoreU64(z + 48, dirStart);
  std::uint8_t* locator = z + kZip64EndRecordBytes;
  StoreU32(locator, kZip64LocatorSignature);
  StoreU64(locator + 8, recordOffset);  // disk 0 of 1 disk
  StoreU32(locator + 16, 1);
  AppendOutput(Ctx, z, sizeof z);
}

}  // namespace

bool SetRecordOffset(std::string& record, std::uint64_t offset) {
  const std::size_t nameBytes = U16At(record, 28);
  const std::size_t extraBytes = U16At(record, 30);
  const std::size_t extraStart = kCentralHeaderBytes + nameBytes;
  const std::size_t extraEnd = extraStart + extraBytes;
  const auto* fields = reinterpret_cast<const std::uint8_t*>(record.data());
  const bool offsetMarked = LoadU32(fields + 42) == kZip64Mark32;
  const bool needsBlock = offset >= kMark32;
  // The place of the offset in the block: behind the sizes that hold marks.
  std::size_t before = 0;
  if (LoadU32(fields + 24) == kZip64Mark32) before += 8;
  if (LoadU32(fields + 20) == kZip64Mark32) before += 8;
  std::size_t blockSize = 0;
  const std::size_t block = Zip64Block(record, extraStart, extraEnd, blockSize);

  std::uint8_t value[8];
  StoreU64(value, offset);
  auto setExtraLength = [&](std::size_t length) {
    auto* p = reinterpret_cast<std::uint8_t*>(record.data());
    StoreU16(p + 30, static_cast<std::uint16_t>(length));
  };
  auto setBlockSize = [&](std::size_t at, std::size_t size) {
    auto* p = reinterpret_cast<std::uint8_t*>(record.data());
    StoreU16(p + at - 2, static_cast<std::uint16_t>(size));
  };
  auto* head = reinterpret_cast<std::uint8_t*>(record.data());
  if (offsetMarked && block != std::string::npos && blockSize >= before + 8) {
    if (needsBlock) {
      std::memcpy(record.data() + block + before, value, 8);
      return true;
    }
    // The offset fits its field again: out of the block.
    StoreU32(head + 42, static_cast<std::uint32_t>(offset));
    record.erase(block + before, 8);
    blockSize -= 8;
    if (blockSize == 0) {
      record.erase(block - 4, 4);
      setExtraLength(extraBytes - 12);
    } else {
      setBlockSize(block, blockSize);
      setExtraLength(extraBytes - 8);
    }
    return true;
  }
  if (!needsBlock) {
    StoreU32(head + 42, static_cast<std::uint32_t>(offset));
    return true;
  }
  // The offset needs the block, and the record has no place for it yet.
  StoreU32(head + 42, kZip64Mark32);
  if (LoadU16(head + 6) < kVersionZip64) {
    StoreU16(head + 6, static_cast<std::uint16_t>((LoadU16(head + 6) & 0xFF00) | kVersionZip64));
  }
  const std::string bytes(reinterpret_cast<const char*>(value), 8);
  if (block != std::string::npos) {
    if (extraBytes + 8 > 0xFFFF) return false;
    record.insert(block + std::min(before, blockSize), bytes);
    setBlockSize(block, blockSize + 8);
    setExtraLength(extraBytes + 8);
    return true;
  }
  if (extraBytes + 12 > 0xFFFF) return false;
  std::string made;
  PutU16(made, kZip64ExtraId);
  PutU16(made, 8);
  made += bytes;
  record.insert(extraStart, made);
  setExtraLength(extraBytes + 12);
  return true;
}

// ---- The output -------------------------------------------------------------

namespace {

void StartOutput(TZipContext& Ctx) {
  Ctx.ArchiveBufferPos = 0;
  Ctx.ArchiveBufferIndex = 0;
  Ctx.BitOffset = 0;
  Ctx.BitBuffer = 0;
  Ctx.WrittenEntries.clear();
  Ctx.AddedRecords.clear();
  Ctx.NewNames.clear();
  Ctx.CopySources.clear();
  Ctx.CopyCacheSource = nullptr;
  Ctx.OutputBytes.clear();
}

}  // namespace

bool BeginFileArchive(TZipContext& Ctx, PathText text) {
  StartOutput(Ctx);
  Ctx.OutputToMemory = false;
  Ctx.TargetText = text;
  // The archive goes where the target's links lead; the links stay.
  if (!OsFollowLinks(Ctx.ArchiveName, Ctx.TargetPath, text)) {
    FailWithReason(Ctx, 11, text::kCanNotCreateZipFile, Ctx.ArchiveName, text::kSpaceBang);
    return false;
  }
  // A folder, or a read-only file, is not replaced: said now, before
  // anything is written.
  const std::uint32_t existing = OsGetAttributes(Ctx.TargetPath, text);
  if (existing != kNoAttributes && (existing & (kAttrFolder | kAttrReadOnly)) != 0) {
    OsSetLastError((existing & kAttrFolder) != 0 ? OsFailure::kIsAFolder
                                                 : OsFailure::kAccessDenied);
    FailWithReason(Ctx, 11, text::kCanNotCreateZipFile, Ctx.ArchiveName, text::kSpaceBang);
    return false;
  }
  Ctx.TempArchiveHandle = OsCreateTempBeside(Ctx.TargetPath, Ctx.TempArchiveName, text);
  if (Ctx.TempArchiveHandle == kNoFile) {
    FailWithReason(Ctx, 11, text::kCanNotCreateZipFile, Ctx.ArchiveName, text::kSpaceBang);
    return false;
  }
  return true;
}

void BeginMemoryArchive(TZipContext& Ctx) {
  StartOutput(Ctx);
  Ctx.OutputToMemory = true;
  Ctx.TargetPath.clear();
  Ctx.TempArchiveName.clear();
}

void CopyArchivePrefix(TZipContext& Ctx, TZipContext& from, std::uint64_t count) {
  CopyArchiveBytes(Ctx, from, 0, count);
}

void WriteAddedEntry(TZipContext& Ctx, const TEntrySource& source, const std::string& storedName,
                     const TEntryOptions& options, bool rewind) {
  const std::uint64_t headerOffset = OutputOffset(Ctx);
  const std::string password = Ctx.Password;
  Ctx.Password = options.Password;
  WriteEntryData(Ctx, source, storedName, options, headerOffset);
  std::fill(Ctx.Password.begin(), Ctx.Password.end(), '\0');
  Ctx.Password = password;
  Ctx.SourceMemory = nullptr;
  if (Ctx.CurrentFileHandle != kNoFile) {
    OsClose(Ctx.CurrentFileHandle);
    Ctx.CurrentFileHandle = kNoFile;
  }
  // Whatever the entry had written goes.
  if (Ctx.ResultCode != 0 && rewind) RewindAfterFailure(Ctx, headerOffset);
}

void ProduceAddedEntry(TZipContext& Ctx, const TEntrySource& source,
                       const std::string& storedName, const TEntryOptions& options,
                       TProducedEntry& entry) {
  BeginMemoryArchive(Ctx);
  WriteAddedEntry(Ctx, source, storedName, options, false);
  if (Ctx.ResultCode == 0) FlushArchiveBuffer(Ctx);
  if (Ctx.ResultCode == 0) {
    entry.Bytes = std::move(Ctx.OutputBytes);
    entry.Record = std::move(Ctx.AddedRecords.front());
  }
  StartOutput(Ctx);
}

void AppendProducedEntry(TZipContext& Ctx, TProducedEntry& entry) {
  const std::uint64_t headerOffset = OutputOffset(Ctx);
  AppendOutput(Ctx, entry.Bytes.data(), entry.Bytes.size());
  if (Ctx.ResultCode != 0) return;
  TWrittenEntry written;
  written.LocalOffset = headerOffset;
  written.RecordAt = Ctx.AddedRecords.size();
  Ctx.AddedRecords.push_back(std::move(entry.Record));
  Ctx.WrittenEntries.push_back(written);
  entry.Bytes.clear();
  entry.Record.clear();
}

namespace {

void CopyEntryBytes(TZipContext& Ctx, TZipContext& from, const TZFItem& entry,
                    std::string_view newName);

}  // namespace

void CopyEntry(TZipContext& Ctx, TZipContext& from, const TZFItem& entry,
               std::string_view newName, bool rewind) {
  const std::uint64_t start = OutputOffset(Ctx);
  CopyEntryBytes(Ctx, from, entry, newName);
  if (Ctx.ResultCode != 0 && rewind) RewindAfterFailure(Ctx, start);
}

namespace {

// Whether the entry's central record lies whole in its archive: it is read
// again from there when the directory is written, so a record that the
// archive cuts short (an extra field or comment past its end, which the
// opening let pass) is not copied. One read of the record's fixed part,
// not through the cache, which stays on the entries' data. `nameLength`
// receives the record's name length (the entry list's name ends at a zero
// byte the record may hold).
bool CentralRecordWhole(TZipContext& Ctx, const TZipContext& from, const TZFItem& entry,
                        std::uint16_t& nameLength) {
  std::uint8_t fixed[kCentralHeaderBytes] = {};
  const std::int32_t got =
      ReadArchiveUnboundedAt(from, entry.CentralOffset, fixed, kCentralHeaderBytes);
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(from.ArchiveSize, 0));
  const std::uint64_t whole = static_cast<std::uint64_t>(kCentralHeaderBytes) +
                              LoadU16(fixed + 28) + LoadU16(fixed + 30) + LoadU16(fixed + 32);
  if (got == kCentralHeaderBytes && LoadU32(fixed) == kCentralHeaderSignature &&
      entry.CentralOffset <= size && whole <= size - entry.CentralOffset) {
    nameLength = LoadU16(fixed + 28);
    return true;
  }
  FailCopying(Ctx, from, got < 0);
  return false;
}

void CopyEntryBytes(TZipContext& Ctx, TZipContext& from, const TZFItem& entry,
                    std::string_view newName) {
  const std::uint64_t newOffset = OutputOffset(Ctx);
  std::uint16_t recordNameLength = 0;
  if (!CentralRecordWhole(Ctx, from, entry, recordNameLength)) return;
  std::int32_t got = 0;
  const std::uint8_t* head =
      CachedBytes(Ctx, from, entry.LocalHeaderOffset, kLocalHeaderBytes, got);
  // Where no local header starts, there is no entry to copy: the writing
  // fails, and the archive it came from stays as it was.
  if (head == nullptr || got < kLocalHeaderBytes || LoadU32(head) != kLocalHeaderSignature) {
    FailCopying(Ctx, from, head == nullptr);
    return;
  }
  // Later reads may move the cache: the header is kept apart.
  std::uint8_t header[kLocalHeaderBytes];
  std::memcpy(header, head, kLocalHeaderBytes);
  TLocalFileHeader h;
  DecodeLocalHeader(header, h);
  const std::uint64_t nameAt = entry.LocalHeaderOffset + kLocalHeaderBytes;
  const std::uint64_t dataAt = nameAt + h.NameLength + h.ExtraLength;
  // An entry that shares bytes with another (as the opening found), or
  // whose local header leads its data past the start of the central
  // directory, is refused as extraction refuses it: the bytes a copy would
  // carry are not the entry's own.
  const std::uint64_t entriesEnd = EntriesEnd(from);
  if (entry.Overlaps || dataAt > entriesEnd || entry.CompressedSize > entriesEnd - dataAt) {
    Fail(Ctx, 11, text::kOverlappingEntries);
    return;
  }
  // The extra field tells how wide a descriptor's sizes are.
  bool zip64 = false;
  if ((h.Flags & kFlagDataDescriptor) != 0 && h.ExtraLength > 0) {
    const std::uint8_t* extra = CachedBytes(Ctx, from, nameAt + h.NameLength, h.ExtraLength, got);
    if (extra == nullptr || got < h.ExtraLength) {
      FailCopying(Ctx, from, extra == nullptr);
      return;
    }
    zip64 = HasZip64Extra({reinterpret_cast<const char*>(extra), h.ExtraLength});
  }
  const std::int32_t descriptor =
      (h.Flags & kFlagDataDescriptor) != 0
          ? DataDescriptorLength(Ctx, from, dataAt + entry.CompressedSize, entry, zip64)
          : 0;
  if (Ctx.CopySources.empty() || Ctx.CopySources.back() != &from) {
    const auto known = std::find(Ctx.CopySources.begin(), Ctx.CopySources.end(), &from);
    if (known == Ctx.CopySources.end()) {
      if (Ctx.CopySources.size() >= 0xFFFF) {
        FailCopying(Ctx, from, false);
        return;
      }
      Ctx.CopySources.push_back(&from);
    }
  }
  const auto source = static_cast<std::uint16_t>(
      std::find(Ctx.CopySources.begin(), Ctx.CopySources.end(), &from) - Ctx.CopySources.begin() +
      1);

  if (newName.empty()) {
    if (!CopyArchiveBytes(Ctx, from, entry.LocalHeaderOffset,
                          kLocalHeaderBytes + h.NameLength + h.ExtraLength)) {
      return;
    }
  } else {
    // The local record under the new name: the header with its name length
    // (and the flag), the new name, the extra field as it is.
    std::string local(reinterpret_cast<const char*>(header), kLocalHeaderBytes);
    RenameRecord(local, newName, kLocalHeaderBytes, 26, 6);
    AppendOutput(Ctx, local.substr(0, kLocalHeaderBytes));
    AppendOutput(Ctx, newName);
    if (Ctx.ResultCode != 0) return;
    if (!CopyArchiveBytes(Ctx, from, nameAt + h.NameLength, h.ExtraLength)) return;
  }
  if (!CopyArchiveBytes(Ctx, from, dataAt,
                        entry.CompressedSize + static_cast<std::uint64_t>(descriptor))) {
    return;
  }
  TWrittenEntry written;
  written.LocalOffset = newOffset;
  written.RecordAt = entry.CentralOffset;
  written.Crc32 = entry.Crc32;
  written.NameLength = recordNameLength;
  written.Source = source;
  if (!newName.empty()) {
    Ctx.NewNames.emplace_back(newName);
    written.Renamed = static_cast<std::uint32_t>(Ctx.NewNames.size());
  }
  Ctx.WrittenEntries.push_back(written);
}

}  // namespace

void FinishArchive(TZipContext& Ctx) {
  CutDroppedEntries(Ctx);
  if (Ctx.ResultCode != 0) return;
  const std::uint64_t dirStart = OutputOffset(Ctx);
  std::string record;
  std::uint64_t count = 0;
  for (const TWrittenEntry& entry : Ctx.WrittenEntries) {
    if (entry.Source == 0) {
      record = Ctx.AddedRecords[static_cast<std::size_t>(entry.RecordAt)];
    } else {
      if (!ReadCopiedRecord(Ctx, entry, record)) return;
      if (entry.Renamed != 0) {
        RenameRecord(record, Ctx.NewNames[entry.Renamed - 1], kCentralHeaderBytes, 28, 8);
      }
    }
    if (!SetRecordOffset(record, entry.LocalOffset)) {
      Fail(Ctx, 11, text::kCentralDirDamaged);
      return;
    }
    AppendOutput(Ctx, record);
    if (Ctx.ResultCode != 0) return;
    ++count;
  }
  const std::uint64_t dirBytes = OutputOffset(Ctx) - dirStart;
  // A copied record may end in bytes that, right before the end record,
  // read as a Zip64 locator's signature (an extra field holds anything):
  // readers would follow it to a Zip64 end record that is not there. Real
  // Zip64 records then stand before the end record instead.
  const bool lookalike = count > 0 && record.size() >= kZip64LocatorBytes &&
                         LoadU32(reinterpret_cast<const std::uint8_t*>(record.data()) +
                                 record.size() - kZip64LocatorBytes) == kZip64LocatorSignature;
  if (count > kMaxClassicEntries || dirStart >= kMark32 || dirBytes >= kMark32 || lookalike) {
    WriteZip64EndRecords(Ctx, count, dirStart, dirBytes);
    if (Ctx.ResultCode != 0) return;
  }
  TEndOfCentralDir e{};
  e.Signature = kEndRecordSignature;
  e.EntriesOnDisk = static_cast<std::uint16_t>(std::min(count, kMaxClassicEntries));
  e.TotalEntries = e.EntriesOnDisk;
  e.CentralDirSize = static_cast<std::uint32_t>(std::min(dirBytes, kMark32));
  e.CentralDirOffset = static_cast<std::uint32_t>(std::min(dirStart, kMark32));
  e.CommentLength = static_cast<std::uint16_t>(std::min<std::size_t>(Ctx.WriterComment.size(), 0xFFFF));
  MakeRoom(Ctx, kEndRecordBytes);
  if (Ctx.ResultCode != 0) return;
  EncodeEndRecord(e, Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex);
  Ctx.ArchiveBufferIndex += kEndRecordBytes;
  AppendOutput(Ctx, std::string_view(Ctx.WriterComment).substr(0, e.CommentLength));
  if (Ctx.ResultCode != 0) return;
  FlushArchiveBuffer(Ctx);
  if (Ctx.ResultCode != 0) return;
  Ctx.CopyCacheSource = nullptr;
  if (!Ctx.OutputToMemory) {
    const bool closed = OsClose(Ctx.TempArchiveHandle);
    Ctx.TempArchiveHandle = kNoFile;
    if (!closed) FailWriting(Ctx);  // a file system that reports the last write late
  }
}

bool PutArchiveInPlace(TZipContext& Ctx) {
  if (!OsReplace(Ctx.TempArchiveName, Ctx.TargetPath, Ctx.TargetText)) {
    FailWithReason(Ctx, 11, text::kCanNotRenameTempTo, Ctx.ArchiveName, text::kSpaceBang);
    return false;
  }
  Ctx.TempArchiveName.clear();
  return true;
}

void AbandonArchive(TZipContext& Ctx) {
  if (Ctx.CurrentFileHandle != kNoFile) OsClose(Ctx.CurrentFileHandle);
  Ctx.CurrentFileHandle = kNoFile;
  if (Ctx.TempArchiveHandle != kNoFile) OsClose(Ctx.TempArchiveHandle);
  Ctx.TempArchiveHandle = kNoFile;
  if (!Ctx.TempArchiveName.empty()) OsDelete(Ctx.TempArchiveName, Ctx.TargetText);
  Ctx.TempArchiveName.clear();
  Ctx.OutputBytes.clear();
  Ctx.OutputBytes.shrink_to_fit();
  Ctx.WrittenEntries.clear();
  Ctx.AddedRecords.clear();
  Ctx.NewNames.clear();
  Ctx.CopySources.clear();
  Ctx.CopyCacheSource = nullptr;
  Ctx.SourceMemory = nullptr;
}

}  // namespace kelo
