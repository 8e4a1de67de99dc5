/*
 * Reads one entry of an open archive piece by piece, through a record that borrows the archive's
 * file or memory. ReaderOpen starts the stream and then takes a reference to the archive,
 * ReaderRead draws decoded bytes from it, and ReaderClose ends it and gives the reference back.
 * The first stream failure is kept in the reader and answers every later read.
 */
#include "api/entry_reader.h"

#include <limits>
#include <memory>
#include <string>

#include "api/archive_handle.h"
#include "context/work_blocks.h"
#include "extract/entry_stream.h"

namespace kelo::api {
namespace {

constexpr char kEmpty[] = "";

// The reader's record reads what the archive's does, and never closes it.
void ShareArchive(TZipContext& reader, const TZipContext& archive) {
  // Only what locates the archive and its directory is copied. The entry list is not: the entry is
  // passed to BeginEntryStream from the archive's own list.
  reader.ArchiveName = archive.ArchiveName;
  reader.ArchiveHandle = archive.ArchiveHandle;
  reader.ArchiveMemory = archive.ArchiveMemory;
  reader.ArchiveMemorySize = archive.ArchiveMemorySize;
  reader.ArchiveSize = archive.ArchiveSize;
  reader.ArchiveShift = archive.ArchiveShift;
  reader.EndRecordOffset = archive.EndRecordOffset;
  reader.CentralDirStart = archive.CentralDirStart;
  reader.CentralDirBytes = archive.CentralDirBytes;
  reader.CentralDirEntries = archive.CentralDirEntries;
}

// Frees the reader's record: the archive's file stays open (it is the
// archive's), the reader's blocks go.
void DeleteReader(kelo_entry_reader* reader) {
  EndEntryStream(reader->Ctx);
  reader->Ctx.ArchiveHandle = kNoFile;
  reader->Ctx.ArchiveMemory = nullptr;
  // Kept aside because the reader is gone when the archive is released. The release comes last, as
  // it may close the file the reader was using.
  kelo_archive* archive = reader->Archive;
  delete reader;
  if (archive != nullptr) ReleaseArchive(archive);
}

}  // namespace

kelo_status ReaderOpen(kelo_archive* archive, std::uint64_t index, const char* password,
                       kelo_entry_reader** out) {
  return HandleCall(archive, "kelo_entry_open", [&](kelo_archive& a) -> kelo_status {
    constexpr std::string_view what = "kelo_entry_open";
    if (out == nullptr) return FailCall(a.State, KELO_ERROR_ARGUMENT, what, ": no place for the reader (NULL)");
    *out = nullptr;
    const std::vector<TZFItem>& list = a.Ctx.EntryList;
    if (index >= list.size()) {
      return FailCall(a.State, KELO_ERROR_ARGUMENT, what,
                      Join({": index ", std::to_string(index), " is out of range (",
                            std::to_string(list.size()), " entries)"}));
    }
    const TZFItem& item = list[static_cast<std::size_t>(index)];
    auto reader = std::make_unique<kelo_entry_reader>();
    PoisonRecordGaps(reader->Ctx);
    ShareArchive(reader->Ctx, a.Ctx);
    reader->EntryName = item.StoredName();
    // Held as a member, so the work blocks last until the reader is deleted. Lease is declared
    // after Ctx and therefore destroyed before the record it refers to.
    reader->Lease.emplace(reader->Ctx, kStreamWork | kInflateWork);
    const TStreamStatus status =
        BeginEntryStream(reader->Ctx, item, password != nullptr ? password : "");
    if (status != TStreamStatus::kOk) {
      const kelo_status failed = StreamFailure(a.State, reader->Ctx, what, item, status,
                                               password != nullptr && password[0] != '\0');
      reader->Ctx.ArchiveHandle = kNoFile;  // the archive's
      return failed;
    }
    // The reference is taken only once nothing more can fail, so the error returns above have none
    // to give back.
    reader->Archive = &a;
    RetainArchive(a);
    *out = reader.release();
    return KELO_OK;
  });
}

std::int64_t ReaderRead(kelo_entry_reader* reader, void* buffer, std::uint64_t size) {
  std::int64_t result = -1;
  const kelo_status status = HandleCall(reader, "kelo_entry_read", [&](kelo_entry_reader& r) -> kelo_status {
    if (r.Failure != KELO_OK) return FailCall(r.State, r.Failure, r.FailureDetail);
    if (size == 0) {
      result = 0;
      return KELO_OK;
    }
    if (buffer == nullptr) return FailCall(r.State, KELO_ERROR_ARGUMENT, "kelo_entry_read: no buffer (NULL)");
    // The count is returned as a signed 64-bit number with -1 for failure, so one read may not ask
    // for more than that type holds.
    const std::uint64_t room =
        std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    std::uint64_t got = 0;
    // (The decoder's fault guard is set up only when a read makes it run.)
    const TStreamStatus stream =
        ReadEntryStream(r.Ctx, static_cast<std::uint8_t*>(buffer), room, got);
    if (stream != TStreamStatus::kOk) {
      // StreamFailure words its text from an entry, so one is put together from the stored name
      // and what the record knows of the stream.
      TZFItem named;
      named.SetStoredName(r.EntryName);
      named.Flags = r.Ctx.EntryFlags;
      named.Method = r.Ctx.EntryMethod;
      named.AesStrength = r.Ctx.EntryAesStrength;
      named.AesMethod = r.Ctx.EntryAesMethod;
      r.Failure = StreamFailure(r.State, r.Ctx, "kelo_entry_read", named, stream, false);
      // Saved apart from State.Detail, which other calls may overwrite, so that later reads repeat
      // this text.
      r.FailureDetail = r.State.Detail;
      return r.Failure;
    }
    result = static_cast<std::int64_t>(got);
    return KELO_OK;
  });
  // 0 means the end of the entry, or that nothing was asked for.
  return status == KELO_OK ? result : -1;
}

kelo_status ReaderStatus(const kelo_entry_reader* reader) {
  // Reports stream failures only; a call refused for a null buffer leaves Failure as it was.
  return reader != nullptr ? reader->Failure : KELO_ERROR_ARGUMENT;
}

const char* ReaderDetail(const kelo_entry_reader* reader) {
  return reader != nullptr ? reader->State.Detail.c_str() : kEmpty;
}

void ReaderClose(kelo_entry_reader* reader) {
  if (reader == nullptr) return;
  DeleteReader(reader);
}

}  // namespace kelo::api
