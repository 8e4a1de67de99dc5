// Entry points of the handle interface (kelo_archive.h): argument checks
// and the call guard only; the work is in src/api/. Nothing is thrown across
// them: HandleCall turns the one exception the core raises, an allocation
// failure, into KELO_ERROR_NO_MEMORY.
#include "api/api_status.h"
#include "api/archive_handle.h"
#include "api/entry_reader.h"
#include "api/writer_handle.h"
#include "kelo_archive.h"

#ifndef KELO_VERSION_TEXT
#error "the build gives the project's version as KELO_VERSION_TEXT"
#endif

extern "C" {

KELO_EXPORT const char* KELO_API kelo_status_text(kelo_status status) {
  return kelo::api::StatusText(status);
}

KELO_EXPORT const char* KELO_API kelo_last_detail(void) { return kelo::api::LastDetail(); }

KELO_EXPORT const char* KELO_API kelo_version(void) { return KELO_VERSION_TEXT; }

// ---- Reading ----------------------------------------------------------

KELO_EXPORT kelo_status KELO_API kelo_open(const char* path_utf8, kelo_archive** out) {
  return kelo::api::ArchiveOpen(path_utf8, out);
}

KELO_EXPORT kelo_status KELO_API kelo_open_memory(const void* data, uint64_t size,
                                                  kelo_archive** out) {
  return kelo::api::ArchiveOpenMemory(data, size, out);
}

KELO_EXPORT void KELO_API kelo_close(kelo_archive* archive) { kelo::api::ArchiveClose(archive); }

KELO_EXPORT uint64_t KELO_API kelo_entry_count(const kelo_archive* archive) {
  return kelo::api::ArchiveEntryCount(archive);
}

KELO_EXPORT kelo_status KELO_API kelo_archive_comment(const kelo_archive* archive,
                                                      const char** comment, uint32_t* size) {
  return kelo::api::ArchiveComment(archive, comment, size);
}

KELO_EXPORT const char* KELO_API kelo_archive_detail(const kelo_archive* archive) {
  return kelo::api::ArchiveDetail(archive);
}

KELO_EXPORT kelo_status KELO_API kelo_entry_info(const kelo_archive* archive, uint64_t index,
                                                 kelo_entry_info_t* out) {
  return kelo::api::ArchiveEntryInfo(archive, index, out);
}

KELO_EXPORT kelo_status KELO_API kelo_locate(const kelo_archive* archive, const char* name_utf8,
                                             uint64_t* index) {
  return kelo::api::ArchiveLocate(archive, name_utf8, index);
}

KELO_EXPORT kelo_status KELO_API kelo_read(kelo_archive* archive, uint64_t index,
                                           const char* password, void* buffer, uint64_t size) {
  return kelo::api::ArchiveRead(archive, index, password, buffer, size);
}

KELO_EXPORT kelo_status KELO_API kelo_entry_open(kelo_archive* archive, uint64_t index,
                                                 const char* password, kelo_entry_reader** out) {
  return kelo::api::ReaderOpen(archive, index, password, out);
}

KELO_EXPORT int64_t KELO_API kelo_entry_read(kelo_entry_reader* reader, void* buffer,
                                             uint64_t size) {
  return kelo::api::ReaderRead(reader, buffer, size);
}

KELO_EXPORT kelo_status KELO_API kelo_entry_reader_status(const kelo_entry_reader* reader) {
  return kelo::api::ReaderStatus(reader);
}

KELO_EXPORT const char* KELO_API kelo_entry_reader_detail(const kelo_entry_reader* reader) {
  return kelo::api::ReaderDetail(reader);
}

KELO_EXPORT void KELO_API kelo_entry_close(kelo_entry_reader* reader) {
  kelo::api::ReaderClose(reader);
}

KELO_EXPORT void KELO_API kelo_extract_options_init(kelo_extract_options* options) {
  kelo::api::ExtractOptionsInit(options);
}

KELO_EXPORT kelo_status KELO_API kelo_extract(kelo_archive* archive, const char* dest_utf8,
                                              const kelo_extract_options* options) {
  return kelo::api::ArchiveExtract(archive, dest_utf8, options);
}

KELO_EXPORT void KELO_API kelo_archive_cancel(kelo_archive* archive) {
  kelo::api::ArchiveCancel(archive);
}

// ---- Writing ----------------------------------------------------------

KELO_EXPORT kelo_status KELO_API kelo_writer_open(const char* path_utf8, kelo_writer** out) {
  return kelo::api::WriterOpen(path_utf8, out);
}

KELO_EXPORT kelo_status KELO_API kelo_writer_open_memory(kelo_writer** out) {
  return kelo::api::WriterOpenMemory(out);
}

KELO_EXPORT void KELO_API kelo_writer_options_init(kelo_writer_options* options) {
  kelo::api::WriterOptionsInit(options);
}

KELO_EXPORT kelo_status KELO_API kelo_writer_set_options(kelo_writer* writer,
                                                         const kelo_writer_options* options) {
  return kelo::api::WriterSetOptions(writer, options);
}

KELO_EXPORT void KELO_API kelo_add_options_init(kelo_add_options* options) {
  kelo::api::AddOptionsInit(options);
}

KELO_EXPORT kelo_status KELO_API kelo_writer_add_file(kelo_writer* writer,
                                                      const char* source_path_utf8,
                                                      const char* name_utf8,
                                                      const kelo_add_options* options) {
  return kelo::api::WriterAddFile(writer, source_path_utf8, name_utf8, options);
}

KELO_EXPORT kelo_status KELO_API kelo_writer_add_memory(kelo_writer* writer,
                                                        const char* name_utf8, const void* data,
                                                        uint64_t size,
                                                        const kelo_add_options* options) {
  return kelo::api::WriterAddMemory(writer, name_utf8, data, size, options);
}

KELO_EXPORT kelo_status KELO_API kelo_writer_copy_entry(kelo_writer* writer, kelo_archive* from,
                                                        uint64_t index) {
  return kelo::api::WriterCopyArchiveEntry(writer, from, index, false, nullptr,
                                           "kelo_writer_copy_entry");
}

KELO_EXPORT kelo_status KELO_API kelo_writer_copy_entry_as(kelo_writer* writer,
                                                           kelo_archive* from, uint64_t index,
                                                           const char* name_utf8) {
  return kelo::api::WriterCopyArchiveEntry(writer, from, index, true, name_utf8,
                                           "kelo_writer_copy_entry_as");
}

KELO_EXPORT kelo_status KELO_API kelo_writer_set_comment(kelo_writer* writer,
                                                         const char* comment, uint64_t size) {
  return kelo::api::WriterSetComment(writer, comment, size);
}

KELO_EXPORT kelo_status KELO_API kelo_writer_commit(kelo_writer* writer, const void** memory,
                                                    uint64_t* size) {
  return kelo::api::WriterCommit(writer, memory, size);
}

KELO_EXPORT void KELO_API kelo_writer_discard(kelo_writer* writer) {
  kelo::api::WriterDiscard(writer);
}

KELO_EXPORT const char* KELO_API kelo_writer_detail(const kelo_writer* writer) {
  return kelo::api::WriterDetail(writer);
}

KELO_EXPORT void KELO_API kelo_writer_cancel(kelo_writer* writer) {
  kelo::api::WriterCancel(writer);
}

}  // extern "C"
