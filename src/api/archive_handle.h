// The archive handle (kelo_archive of kelo_archive.h): one open archive,
// a file or a block of memory, for reading, on a record of its own.
//
// A thin layer over the core: the record opens the archive as the exports
// do (OpenArchive, OpenMemoryArchive) and keeps the file open and the entry
// list, with the entry details the handles need beside it; work blocks are
// leased by each call that needs them (reading an entry, extracting) and
// given back at its end, so that an open archive costs its entry list and
// the record (a few KiB). Entry readers read the archive through records of
// their own, sharing its file (positional reads) or memory.
//
// Lifetime: the handle holds one reference to itself until kelo_close, and
// each open entry reader one more; the last one to go frees the record and
// closes the file. Closing an archive whose readers are still open is
// therefore deferred: they go on reading, and the archive goes when the
// last of them is closed (nothing else may use the archive handle after
// kelo_close).
//
// Owns: the kelo_archive records. Called by: exports/handle_exports.cpp,
// the entry readers, the writer handles (copying entries from an archive).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "api/api_status.h"
#include "api/name_lookup.h"
#include "context/context.h"
#include "extract/entry_stream.h"
#include "kelo_archive.h"

struct kelo_archive {
  kelo::api::THandleState State;
  kelo::TZipContext Ctx;
  // Itself until kelo_close, and each open entry reader.
  std::atomic<std::uint32_t> References{1};
  // The texts of the last kelo_entry_info (when they are not in the entry
  // list itself), and the archive comment once asked for.
  mutable std::string InfoName;
  mutable std::string InfoComment;
  mutable std::string Comment;
  mutable bool CommentRead = false;
  mutable kelo::api::TNameLookup Names;
};

namespace kelo::api {

// The pieces of a detail text joined.
inline std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text.append(piece);
  return text;
}

kelo_status ArchiveOpen(const char* path_utf8, kelo_archive** out);
kelo_status ArchiveOpenMemory(const void* data, std::uint64_t size, kelo_archive** out);
void ArchiveClose(kelo_archive* archive);
std::uint64_t ArchiveEntryCount(const kelo_archive* archive);
kelo_status ArchiveComment(const kelo_archive* archive, const char** comment,
                           std::uint32_t* size);
const char* ArchiveDetail(const kelo_archive* archive);
kelo_status ArchiveEntryInfo(const kelo_archive* archive, std::uint64_t index,
                             kelo_entry_info_t* out);
kelo_status ArchiveLocate(const kelo_archive* archive, const char* name_utf8,
                          std::uint64_t* index);
kelo_status ArchiveRead(kelo_archive* archive, std::uint64_t index, const char* password,
                        void* buffer, std::uint64_t size);
void ArchiveCancel(kelo_archive* archive);

// Extraction (api/archive_extract.cpp).
void ExtractOptionsInit(kelo_extract_options* options);
kelo_status ArchiveExtract(kelo_archive* archive, const char* dest_utf8,
                           const kelo_extract_options* options);

// The record of an open archive, for the writer handles' copies: its entry
// list, and its file or memory read through ReadArchiveAt.
inline TZipContext& ArchiveRecord(kelo_archive& archive) { return archive.Ctx; }

// One more holder of the archive (an entry reader), and one fewer: the last
// release frees it.
void RetainArchive(kelo_archive& archive);
void ReleaseArchive(kelo_archive* archive);

// The UTF-8 name of entry `index` as kelo_entry_info gives it ('/'
// separators); `scratch` holds it when it is not the stored name itself.
std::string_view EntryNameUtf8(const kelo_archive& archive, std::size_t index,
                               std::string& scratch);

// The status and detail of a failure the core reported in `Ctx`, with
// `what` (the entry point) in front.
kelo_status FailFromRecord(const THandleState& state, const TZipContext& Ctx,
                           std::string_view what, kelo_status fallback);

// The status of an entry stream's `status` (KELO_OK for kOk), with the
// detail of a failure naming the entry `item`; `password` tells whether one
// was given.
kelo_status StreamFailure(const THandleState& state, const TZipContext& Ctx,
                          std::string_view what, const TZFItem& item, TStreamStatus status,
                          bool password);

}  // namespace kelo::api
