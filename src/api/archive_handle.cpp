/*
 * Opens a zip archive from a path or a block of memory into a reference-counted handle, then
 * describes its entries, finds them by name, decodes one whole entry into a caller's buffer and
 * gives back the archive comment. Opening fills the record's entry list, which the later calls
 * index into. Most calls run as a lambda inside HandleCall and leave the text of a failure in the
 * handle's State; before a handle exists, failures go through FailWithoutHandle. Texts given out
 * point into the entry list or into strings of the handle, so the next kelo_entry_info may
 * overwrite those of the last one.
 */
#include "api/archive_handle.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>

#include "catalogue/archive_reads.h"
#include "catalogue/queries.h"
#include "context/platform.h"
#include "context/work_blocks.h"
#include "crypt/aes_crypt.h"
#include "extract/entry_output.h"
#include "extract/entry_stream.h"
#include "extract/name_encoding.h"

namespace kelo::api {
namespace {

// Stands in where there is no text, so that a null handle or an entry without a comment still
// yields a zero-terminated string.
constexpr char kEmpty[] = "";
// The MadeBy value for which the upper 16 bits of the external attributes are taken as a Unix
// mode.
constexpr std::uint8_t kMadeOnUnix = 3;
// Masks the file type out of a Unix mode: 0120777 & 0170000 gives 0120000, a symbolic link.
constexpr std::uint32_t kUnixTypeBits = 0170000;
constexpr std::uint32_t kUnixLink = 0120000;

// Stored names may use either separator, and a trailing one marks a folder.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A name that is its own key and its own UTF-8 text: plain ASCII, no '\'.
bool PlainName(std::string_view name) {
  for (const char c : name) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\\') return false;
  }
  return true;
}

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

kelo_status OutOfRange(const THandleState& state, std::string_view what, std::uint64_t index,
                       std::size_t count) {
  return FailCall(state, KELO_ERROR_ARGUMENT, what,
                  Join({": index ", Decimal(index), " is out of range (", Decimal(count),
                        " entries)"}));
}

// The DOS date and time of a record read as local time, in seconds since
// 1970-01-01 00:00 UTC. Fields out of range (a day or month 0, as many
// writers leave a missing date) are taken as their lowest values.
//
// The system's conversion reads the time zone's rules anew on every call
// (a system call each): the start of the hour is converted once and kept,
// per thread, for the entries of the same date and hour that follow (the
// rules change the offset at most once an hour), the minutes and seconds
// added to it.
std::int64_t LocalDosTime(std::uint16_t date, std::uint16_t time) {
  struct THourStart {
    bool Known = false;
    std::uint16_t Date = 0;
    std::uint16_t Hour = 0;
    std::int64_t Seconds = 0;
    bool Failed = false;
  };
  thread_local THourStart last;
  // The hour is in bits 11-15, the minutes in bits 5-10 and the seconds, halved, in bits 0-4. For
  // 0x6DAF that is hour 13, minute 45 and 15 * 2 = 30 seconds, so `within` is 2730.
  const auto hour = static_cast<std::uint16_t>(time >> 11);
  const std::int64_t within = ((time >> 5) & 63) * 60 + (time & 31) * 2;
  // A failed conversion is remembered too, and answers 0 for the whole hour without another try.
  if (last.Known && last.Date == date && last.Hour == hour) {
    return last.Failed ? 0 : last.Seconds + within;
  }
  std::tm t{};
  // DOS years count from 1980 and tm_year from 1900, hence the 80. A date of 0 becomes 1 January
  // 1980.
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = std::max(1, (date >> 5) & 15) - 1;
  t.tm_mday = std::max(1, date & 31);
  t.tm_hour = hour;
  t.tm_isdst = -1;  // whatever the local rules say for that day
  // The year is never before 1980, so -1 can only mean failure here, not the second before 1970.
  const std::time_t seconds = std::mktime(&t);
  last = {true, date, hour, static_cast<std::int64_t>(seconds),
          seconds == static_cast<std::time_t>(-1)};
  return last.Failed ? 0 : last.Seconds + within;
}

// The entry comment, read back from the entry's central record: its fixed
// part must still be a central record whose comment has the length the
// opening saw.
kelo_status ReadEntryComment(const kelo_archive& archive, const TZFItem& item,
                             std::string& comment) {
  // ReadArchiveAt wants a record it may change, while the calls that only ask for information hold
  // the archive as const.
  TZipContext& Ctx = const_cast<TZipContext&>(archive.Ctx);
  std::uint8_t fixed[kCentralHeaderBytes];
  // Starts out cleared, so that a short read, which skips the decoding, fails the signature check
  // below.
  TCentralFileHeader h{};
  if (ReadArchiveAt(Ctx, item.CentralOffset, fixed, kCentralHeaderBytes) == kCentralHeaderBytes) {
    DecodeCentralHeader(fixed, h);
  }
  if (h.Signature != kCentralHeaderSignature || h.CommentLength != item.CommentLength) {
    return FailCall(archive.State, KELO_ERROR_READ, "kelo_entry_info: the central record of \"",
                    item.StoredName(), "\" is no longer where it was: the archive has changed");
  }
  // The comment follows the fixed part, the name and the extra field: a record at 1000 with a
  // fixed part of 46, a name of 9 and an extra field of 20 bytes has its comment at 1075. The
  // lengths come from the record just read.
  const std::uint64_t at = item.CentralOffset + kCentralHeaderBytes + h.NameLength + h.ExtraLength;
  comment.resize(h.CommentLength);
  if (ReadArchiveAt(Ctx, at, comment.data(), h.CommentLength) != h.CommentLength) {
    comment.clear();
    return FailCall(archive.State, KELO_ERROR_READ, "kelo_entry_info: cannot read the comment of \"",
                    item.StoredName(), "\"");
  }
  return KELO_OK;
}

// The name index's view of the archive.
std::string_view KeyName(const void* owner, std::uint32_t number, std::string& scratch) {
  // Each entry has two numbers in the index: the even one stands for its stored name, the odd one
  // for its UTF-8 name. Entry 5 is 10 and 11. `scratch` is used only for a UTF-8 name that had to
  // be converted.
  const auto& archive = *static_cast<const kelo_archive*>(owner);
  const TZFItem& item = archive.Ctx.EntryList[number / 2];
  if (number % 2 == 0) return item.StoredName();
  return EntryNameUtf8(archive, number / 2, scratch);
}

// Decides without building the converted name: a Unicode path, or a stored name beyond plain
// ASCII, counts as a second name.
bool HasOtherName(const void* owner, std::uint32_t entry) {
  const auto& archive = *static_cast<const kelo_archive*>(owner);
  const TZFItem& item = archive.Ctx.EntryList[entry];
  return item.HasUnicodePath || !IsPlainAscii(item.StoredName());
}

// Opens the archive in a new handle: `open` runs on its record.
template <typename Open>
kelo_status OpenHandle(std::string_view what, kelo_archive** out, Open&& open) {
  try {
    // Owned here until the opening has succeeded; on failure *out stays the null its caller
    // stored.
    auto archive = std::make_unique<kelo_archive>();
    PoisonRecordGaps(archive->Ctx);
    TZipContext& Ctx = archive->Ctx;
    if (open(Ctx) != 0) {
      const kelo_status status = StatusOfResult(Ctx.ResultCode, Ctx.LastErrorText, KELO_ERROR_NOT_ZIP);
      // Copied before the record is closed, because the text lives in the record.
      const std::string detail = Ctx.LastErrorText;
      CloseArchive(Ctx);
      return FailWithoutHandle(status, what, Join({": ", detail}));
    }
    *out = archive.release();
    return KELO_OK;
  } catch (...) {
    // Allocation failures only (the entry list, a name, the record).
    return FailWithoutHandle(KELO_ERROR_NO_MEMORY, what, ": out of memory");
  }
}

}  // namespace

// The result points into the entry list or into `scratch`, so it may not outlive the next use of
// `scratch`. A stored "a\b.txt" comes back as "a/b.txt" in `scratch`, while "a/b.txt" is returned
// in place without a copy.
std::string_view EntryNameUtf8(const kelo_archive& archive, std::size_t index,
                               std::string& scratch) {
  const TZFItem& item = archive.Ctx.EntryList[index];
  // A Unicode path takes precedence over the stored name and is not converted below, only its
  // separators are.
  std::string_view name = item.HasUnicodePath ? item.UnicodePath() : item.StoredName();
  // Names of the entry list are zero-terminated where they end.
  if (PlainName(name)) return name;
  if (item.HasUnicodePath) {
    scratch.assign(name);
  } else {
#ifdef _WIN32
    // Windows extraction creates a name in UTF-8 only when it is flagged so
    // and well-formed; any other in the ANSI code page.
    if ((item.Flags & kFlagUtf8Name) != 0 && IsValidUtf8(name)) {
      scratch.assign(name);
    } else {
      scratch = OsNativeToUtf8(std::string(name));
      // Second choice when the system's conversion gives no well-formed UTF-8: the original bytes
      // are read as code page 437.
      if (!IsValidUtf8(scratch)) scratch = Cp437ToUtf8(name);
    }
#else
    // Names that are well-formed UTF-8 stay, flagged or not; others are
    // code page 437.
    if (IsValidUtf8(name)) {
      scratch.assign(name);
    } else {
      scratch = Cp437ToUtf8(name);
    }
#endif
  }
  // Done after the conversion: in UTF-8 the byte of '\' is never part of a longer character, which
  // does not hold for every ANSI code page.
  std::replace(scratch.begin(), scratch.end(), '\\', '/');
  return scratch;
}

kelo_status FailFromRecord(const THandleState& state, const TZipContext& Ctx,
                           std::string_view what, kelo_status fallback) {
  const kelo_status status = StatusOfResult(Ctx.ResultCode, Ctx.LastErrorText, fallback);
  return FailCall(state, status, what, ": ", Ctx.LastErrorText);
}

kelo_status StreamFailure(const THandleState& state, const TZipContext& Ctx,
                          std::string_view what, const TZFItem& item, TStreamStatus status,
                          bool password) {
  const std::string name = Join({": \"", item.StoredName(), "\""});
  switch (status) {
    case TStreamStatus::kOk:
      return KELO_OK;
    case TStreamStatus::kUnsupported:
      // The causes are tested from the most particular to the most general, since the stream
      // reports them all as kUnsupported: first AES that cannot be set up, then AES around an
      // unknown method, then another cipher, and last the compression method itself.
      if (item.Method == kMethodAes && (item.AesStrength == 0 || !AesAvailable())) {
        return FailCall(state, KELO_ERROR_UNSUPPORTED, what, name,
                        item.AesStrength == 0
                            ? " is encrypted with AES but has no AES extra field that can be read"
                            : " is encrypted with AES, which this build cannot decode");
      }
      if (item.Method == kMethodAes) {
        return FailCall(state, KELO_ERROR_UNSUPPORTED, what, name,
                        Join({" is encrypted with AES over method ", Decimal(item.AesMethod),
                              ", which this library cannot decode"}));
      }
      // Methods 0 and 8 (stored and deflated) are not themselves the obstacle, so the cipher must
      // be.
      if ((item.Flags & kFlagEncrypted) != 0 && (item.Method == 0 || item.Method == 8)) {
        return FailCall(state, KELO_ERROR_UNSUPPORTED, what, name,
                        " is encrypted with a cipher this library cannot decode");
      }
      return FailCall(state, KELO_ERROR_UNSUPPORTED, what, name,
                      Join({" is compressed with method ", Decimal(item.Method),
                            ", which this library cannot decode"}));
    case TStreamStatus::kPassword:
      // `password` only picks the wording; the status is the same for a missing and a wrong
      // password.
      return FailCall(state, KELO_ERROR_PASSWORD, what, name,
                      password ? " is encrypted and the password is wrong"
                               : " is encrypted and no password was given");
    case TStreamStatus::kDamaged:
      // Tested first, so that a failed authentication is not reported as a CRC or size mismatch.
      if (Ctx.AesCodeFailed) {
        return FailCall(state, KELO_ERROR_DAMAGED, what, name,
                        " is damaged or altered: its AES authentication code does not match");
      }
      return FailCall(state, KELO_ERROR_DAMAGED, what, name,
                      " is damaged: its data does not decode to its declared size and CRC");
    case TStreamStatus::kFailed:
      // The core has put its own reason into the record, which is turned into a status below.
      break;
  }
  return FailFromRecord(state, Ctx, what, KELO_ERROR_READ);
}

kelo_status ArchiveOpen(const char* path_utf8, kelo_archive** out) {
  constexpr std::string_view what = "kelo_open";
  // Checked before anything is stored through it; from the next line on, every failure leaves the
  // caller with a null handle.
  if (out == nullptr) return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": no place for the handle (NULL)");
  *out = nullptr;
  if (path_utf8 == nullptr) return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": no path (NULL)");
  return OpenHandle(what, out, [&](TZipContext& Ctx) {
    return OpenArchive(Ctx, path_utf8, PathText::kUtf8);
  });
}

kelo_status ArchiveOpenMemory(const void* data, std::uint64_t size, kelo_archive** out) {
  constexpr std::string_view what = "kelo_open_memory";
  if (out == nullptr) return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": no place for the handle (NULL)");
  *out = nullptr;
  if (data == nullptr) return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": no data (NULL)");
  // Keeps the size within what a signed pointer-sized integer holds, 2^31 - 1 on a 32-bit system.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::intptr_t>::max())) {
    return FailWithoutHandle(KELO_ERROR_ARGUMENT, what, ": the size is larger than memory can be");
  }
  return OpenHandle(what, out, [&](TZipContext& Ctx) {
    return OpenMemoryArchive(Ctx, static_cast<const std::uint8_t*>(data), size,
                             "(archive in memory)");
  });
}

void RetainArchive(kelo_archive& archive) {
  // Needs no ordering: whoever adds a reference already relies on one that keeps the archive
  // alive.
  archive.References.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseArchive(kelo_archive* archive) {
  // fetch_sub gives the count before the decrement, so 1 means this was the last holder. With one
  // reader open the count is 2: kelo_close sees 2 and returns, and the reader's release sees 1 and
  // frees. The acquire-release order makes the other holders' work visible before the record goes.
  if (archive->References.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  CloseArchive(archive->Ctx);
  delete archive;
}

void ArchiveClose(kelo_archive* archive) {
  if (archive == nullptr) return;
  if (archive->State.Busy) {
    // From inside one of its own callbacks: the running operation needs it.
    FailWithoutHandle(KELO_ERROR_STATE, "kelo_close", ": called from inside a callback of the same handle");
    // The archive stays open and keeps its reference, so the caller has to close it again once the
    // callback has returned.
    return;
  }
  ReleaseArchive(archive);
}

std::uint64_t ArchiveEntryCount(const kelo_archive* archive) {
  return archive != nullptr ? archive->Ctx.EntryList.size() : 0;
}

const char* ArchiveDetail(const kelo_archive* archive) {
  // Points into the handle's State, so the text lasts only until the detail is next changed or the
  // handle is freed.
  return archive != nullptr ? archive->State.Detail.c_str() : kEmpty;
}

kelo_status ArchiveComment(const kelo_archive* archive, const char** comment,
                           std::uint32_t* size) {
  return HandleCall(archive, "kelo_archive_comment", [&](const kelo_archive& a) -> kelo_status {
    if (comment == nullptr || size == nullptr) {
      return FailCall(a.State, KELO_ERROR_ARGUMENT, "kelo_archive_comment: no place for the comment (NULL)");
    }
    // Read once and kept, even when empty, so later calls return the same text. A failed read
    // leaves CommentRead false, and the next call tries again.
    if (!a.CommentRead) {
      // Behind the end record, as far as the archive holds it.
      TZipContext& Ctx = const_cast<TZipContext&>(a.Ctx);
      const auto at = static_cast<std::uint64_t>(Ctx.EndRecordOffset) + kEndRecordBytes;
      const auto end = static_cast<std::uint64_t>(Ctx.ArchiveSize);
      // The declared length is cut to what the archive holds: with 500 declared, `at` 10000 and an
      // archive of 10120 bytes, 120 are read. The test of `end` against `at` keeps the unsigned
      // subtraction from wrapping.
      const std::uint64_t length = std::min<std::uint64_t>(Ctx.EndRecord.CommentLength, end > at ? end - at : 0);
      a.Comment.resize(static_cast<std::size_t>(length));
      const auto want = static_cast<std::int32_t>(length);
      if (want > 0 && ReadArchiveAt(Ctx, at, a.Comment.data(), want) != want) {
        a.Comment.clear();
        return FailCall(a.State, KELO_ERROR_READ, "kelo_archive_comment: cannot read the comment of ",
                        Ctx.ArchiveName);
      }
      a.CommentRead = true;
    }
    *comment = a.Comment.c_str();
    *size = static_cast<std::uint32_t>(a.Comment.size());
    return KELO_OK;
  });
}

kelo_status ArchiveEntryInfo(const kelo_archive* archive, std::uint64_t index,
                             kelo_entry_info_t* out) {
  return HandleCall(archive, "kelo_entry_info", [&](const kelo_archive& a) -> kelo_status {
    if (out == nullptr) return FailCall(a.State, KELO_ERROR_ARGUMENT, "kelo_entry_info: no place for the info (NULL)");
    const std::vector<TZFItem>& list = a.Ctx.EntryList;
    if (index >= list.size()) return OutOfRange(a.State, "kelo_entry_info", index, list.size());
    const TZFItem& item = list[static_cast<std::size_t>(index)];
    // Filled on the side and copied to the caller at the end, so a comment that cannot be read
    // leaves *out untouched.
    kelo_entry_info_t info{};
    info.index = index;
    info.compressed_size = item.CompressedSize;
    info.uncompressed_size = item.UncompressedSize;
    info.local_header_offset = item.LocalHeaderOffset;
    // A Unix time needs no time zone, so it is preferred to the DOS fields, which are local time.
    info.mtime = item.HasUnixTime ? static_cast<std::int64_t>(item.UnixTime)
                                     : LocalDosTime(item.FileDate, item.FileTime);
    info.crc32 = item.Crc32;
    info.external_attributes = item.ExternalAttr;
    info.dos_attributes = item.ExternalAttr & 0xFF;
    const bool madeOnUnix = item.MadeBy == kMadeOnUnix;
    // External attributes 0x81A40000 give the mode 0x81A4, which is 0100644: a regular file.
    info.unix_mode = madeOnUnix ? item.ExternalAttr >> 16 : 0;
    // For AES entries the method field only says "AES"; the compression underneath is in the AES
    // extra field, and that one is reported.
    const bool aes = item.Method == kMethodAes && item.AesStrength != 0;
    info.method = aes ? item.AesMethod : item.Method;
    info.flags = item.Flags;
    info.version_made_by = item.VersionMadeBy();
    info.version_needed = item.VersionNeeded;
    info.dos_date = item.FileDate;
    info.dos_time = item.FileTime;
    if ((item.Flags & kFlagEncrypted) == 0) {
      info.encryption = KELO_ENCRYPTION_NONE;
    } else if (aes) {
      // Strengths count from 1, so strength 1 gives KELO_ENCRYPTION_AES128 itself and each higher
      // one the next value.
      info.encryption = KELO_ENCRYPTION_AES128 + item.AesStrength - 1;
    } else if (item.Method == kMethodAes || (item.Flags & kFlagStrongEncryption) != 0) {
      // Covers AES whose extra field gave no strength as well as strong encryption; only what is
      // left after both counts as ZipCrypto.
      info.encryption = KELO_ENCRYPTION_OTHER;
    } else {
      info.encryption = KELO_ENCRYPTION_ZIPCRYPTO;
    }
    const std::string_view stored = item.StoredName();
    // The test for empty comes first because back() on an empty view is undefined.
    info.is_folder = !stored.empty() && IsSeparator(stored.back()) ? 1 : 0;
    info.is_symlink = madeOnUnix && (info.unix_mode & kUnixTypeBits) == kUnixLink ? 1 : 0;
    // What kelo_read and the entry readers decode: the methods and the
    // encryption of extraction.
    info.supported =
        MethodDecodable(item.Method, item.Flags, item.AesStrength, item.AesMethod) ? 1 : 0;
    // A bare pointer is handed out, which relies on the name being zero-terminated both in the
    // entry list and in InfoName.
    info.name = EntryNameUtf8(a, static_cast<std::size_t>(index), a.InfoName).data();
    info.stored_name = stored.data();
    info.stored_name_size = static_cast<std::uint32_t>(stored.size());
    info.comment = kEmpty;
    // The entry list keeps only the comment's length, so the text is read from the archive on each
    // call.
    if (item.CommentLength != 0) {
      const kelo_status read = ReadEntryComment(a, item, a.InfoComment);
      if (read != KELO_OK) return read;
      info.comment = a.InfoComment.c_str();
      info.comment_size = static_cast<std::uint32_t>(a.InfoComment.size());
    }
    *out = info;
    return KELO_OK;
  });
}

kelo_status ArchiveLocate(const kelo_archive* archive, const char* name_utf8,
                          std::uint64_t* index) {
  return HandleCall(archive, "kelo_locate", [&](const kelo_archive& a) -> kelo_status {
    if (name_utf8 == nullptr || index == nullptr) {
      return FailCall(a.State, KELO_ERROR_ARGUMENT, "kelo_locate: no name or no place for the index (NULL)");
    }
    const std::size_t count = a.Ctx.EntryList.size();
    // The index numbers names as twice the entry, plus one for the second name, and this bound
    // keeps those numbers within 32 bits.
    if (count > 0x7FFFFFFF) return FailCall(a.State, KELO_ERROR_NO_MEMORY, "kelo_locate: too many entries to index");
    // Built on the first lookup and reused, so that only that call pays for going through the
    // names.
    if (!a.Names.Built()) a.Names.Build(static_cast<std::uint32_t>(count), &a, KeyName, HasOtherName);
    const std::uint64_t found = a.Names.Find(name_utf8, &a, KeyName);
    if (found == TNameLookup::kNone) {
      return FailCall(a.State, KELO_ERROR_NOT_FOUND, "kelo_locate: no entry named \"", name_utf8, "\"");
    }
    *index = found;
    return KELO_OK;
  });
}

kelo_status ArchiveRead(kelo_archive* archive, std::uint64_t index, const char* password,
                        void* buffer, std::uint64_t size) {
  return HandleCall(archive, "kelo_read", [&](kelo_archive& a) -> kelo_status {
    constexpr std::string_view what = "kelo_read";
    TZipContext& Ctx = a.Ctx;
    if (index >= Ctx.EntryList.size()) return OutOfRange(a.State, what, index, Ctx.EntryList.size());
    const TZFItem& item = Ctx.EntryList[static_cast<std::size_t>(index)];
    // Tested before the buffer pointer, so a null buffer gets past both checks only with size 0
    // and an empty entry.
    if (size < item.UncompressedSize) {
      return FailCall(a.State, KELO_ERROR_BUFFER,
                      Join({"kelo_read: the buffer holds ", Decimal(size), " bytes; the entry has ",
                            Decimal(item.UncompressedSize)}));
    }
    if (buffer == nullptr && size != 0) return FailCall(a.State, KELO_ERROR_ARGUMENT, "kelo_read: no buffer (NULL)");
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Declared before the guard and `end`: destructors run in reverse, so the stream is ended
    // while its work blocks are still leased.
    const WorkLease lease(Ctx, kStreamWork | kInflateWork);
    const GuardedOperation guarded;
    struct EndStream {
      TZipContext& Ctx;
      ~EndStream() { EndEntryStream(Ctx); }
    } const end{Ctx};
    TStreamStatus status = BeginEntryStream(Ctx, item, password != nullptr ? password : "");
    std::uint64_t done = 0;
    std::uint8_t spare = 0;  // the end is read into it: the entry never gives more
    while (status == TStreamStatus::kOk) {
      std::uint64_t got = 0;
      // Once the buffer is full, reading goes on into `spare`, so that the end of the stream is
      // reached and its status still counts. A 10-byte entry in a 10-byte buffer takes one read of
      // up to 10 bytes or several, then one that gives nothing and ends the loop.
      status = done < size ? ReadEntryStream(Ctx, out + done, size - done, got)
                           : ReadEntryStream(Ctx, &spare, 1, got);
      if (status != TStreamStatus::kOk || got == 0) break;
      done += got;
    }
    // An empty password counts as none given. After a failure the buffer may hold the part decoded
    // so far.
    return StreamFailure(a.State, Ctx, what, item, status,
                         password != nullptr && password[0] != '\0');
  });
}

void ArchiveCancel(kelo_archive* archive) {
  // Goes straight to the atomic flag without HandleCall, so it can be set while another call runs
  // on the handle. Entry readers have records of their own and do not see it.
  if (archive != nullptr) archive->Ctx.CancelFlag.store(1, std::memory_order_relaxed);
}

}  // namespace kelo::api
