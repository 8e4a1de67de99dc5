// The writer handle (kelo_writer of kelo_archive.h): one archive being
// written, to a file or to memory, on a record of its own.
//
// A thin layer over the archive writer (writer/archive_writer.h), the same
// one zCompressFiles runs on: the handle checks its arguments and options,
// keeps the names it holds (a name added again replaces its entry), and
// turns the writer's failures into statuses and details.
//
// Without workers (threads 1), entries are written as they are added, on
// the calling thread: a failure of an entry's source (it cannot be opened
// or read), a cancel or a callback that failed leaves the archive as it was
// before that entry, and the writer goes on. With workers, the entries are
// made on them and written in the order added by the writer's own calls
// (api/writer_workers.h); any failure then ends the writer. A failure to
// write the archive itself (a full disk), or of the commit, leaves a writer
// that can only be discarded. A file writer's temporary file is made beside
// its target when it is opened.
//
// Owns: the kelo_writer records. Called by: exports/handle_exports.cpp.
#pragma once

#include <cstdint>

#include "kelo_archive.h"

namespace kelo {
struct TZipContext;
}

namespace kelo::api {

kelo_status WriterOpen(const char* path_utf8, kelo_writer** out);
kelo_status WriterOpenMemory(kelo_writer** out);
void WriterOptionsInit(kelo_writer_options* options);
kelo_status WriterSetOptions(kelo_writer* writer, const kelo_writer_options* options);
void AddOptionsInit(kelo_add_options* options);
kelo_status WriterAddFile(kelo_writer* writer, const char* source_path_utf8,
                          const char* name_utf8, const kelo_add_options* options);
kelo_status WriterAddMemory(kelo_writer* writer, const char* name_utf8, const void* data,
                            std::uint64_t size, const kelo_add_options* options);
// Copies entry `index` of the open archive of `from` (the record of an
// archive handle), under `name_utf8` when it is not null. `what` names the
// entry point for the detail.
kelo_status WriterCopyEntry(kelo_writer* writer, TZipContext& from, std::uint64_t index,
                            const char* name_utf8, const char* what);
// The same from an archive handle (kelo_writer_copy_entry, and with
// `rename` kelo_writer_copy_entry_as, whose name must not be null): the
// writer holds `from` until it is discarded, so that a kelo_close of it
// before then takes effect only when the writer goes. Refused while `from`
// runs an operation that calls back into the host (KELO_ERROR_STATE).
kelo_status WriterCopyArchiveEntry(kelo_writer* writer, kelo_archive* from, std::uint64_t index,
                                   bool rename, const char* name_utf8, const char* what);
kelo_status WriterSetComment(kelo_writer* writer, const char* comment, std::uint64_t size);
kelo_status WriterCommit(kelo_writer* writer, const void** memory, std::uint64_t* size);
void WriterDiscard(kelo_writer* writer);
const char* WriterDetail(const kelo_writer* writer);
void WriterCancel(kelo_writer* writer);

}  // namespace kelo::api
