// The entry reader (kelo_entry_reader of kelo_archive.h): one entry of an
// open archive read as a stream, on a record of its own that reads the
// archive's file (positional reads on the same handle) or memory, so that
// any number of readers of one archive may be open at once. The record
// holds the stream's work blocks (the window, the archive window, the
// decoder's tables: about 300 KiB) from kelo_entry_open to kelo_entry_close.
//
// A reader holds a reference to its archive (see archive_handle.h): an
// archive closed while readers are open goes when the last one closes. A
// reader that failed keeps failing, with the same status and detail.
//
// Owns: the kelo_entry_reader records. Called by: exports/handle_exports.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "api/api_status.h"
#include "context/context.h"
#include "kelo_archive.h"

struct kelo_entry_reader {
  kelo::api::THandleState State;
  kelo_archive* Archive = nullptr;
  kelo::TZipContext Ctx;
  std::optional<kelo::WorkLease> Lease;
  kelo_status Failure = KELO_OK;
  std::string FailureDetail;
  std::string EntryName;  // as stored, for the details
};

namespace kelo::api {

kelo_status ReaderOpen(kelo_archive* archive, std::uint64_t index, const char* password,
                       kelo_entry_reader** out);
std::int64_t ReaderRead(kelo_entry_reader* reader, void* buffer, std::uint64_t size);
kelo_status ReaderStatus(const kelo_entry_reader* reader);
const char* ReaderDetail(const kelo_entry_reader* reader);
void ReaderClose(kelo_entry_reader* reader);

}  // namespace kelo::api
