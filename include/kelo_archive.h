/*
 * kelo_archive.h - Kelo's handle interface: many archives at once, threads,
 * archives in memory, streamed entries, 64-bit sizes.
 *
 * The 27 z* functions of kelo.h keep their one process-wide context. The
 * functions here work on handles instead, each with its own state:
 *
 *   kelo_archive       one open archive, for reading
 *   kelo_entry_reader  one entry of an open archive, read as a stream
 *   kelo_writer        one archive being written (to a file or to memory)
 *
 * Threads: different handles may be used at the same time from different
 * threads, and the z* functions at the same time as handles on other
 * threads; nothing is shared between handles but immutable tables. One
 * handle is used by one thread at a time (an entry reader counts as a use of
 * its archive only while one of its calls runs). kelo_archive_cancel and
 * kelo_writer_cancel are the exceptions: they may be called from any thread,
 * and from a signal handler (each only sets a flag that the operation looks
 * at), as long as the handle is not being freed meanwhile.
 * Nothing here starts a thread unless its options ask for more than one.
 *
 * Conventions
 *   - Every function uses KELO_API (__stdcall on 32-bit Windows).
 *   - Texts passed in and out are UTF-8 unless a field says "as stored".
 *     Paths are UTF-8 on every system (Windows: the wide calls, any length).
 *   - Functions that can fail return a kelo_status: KELO_OK (0) or one of
 *     the KELO_ERROR_* values below. Nothing is thrown across the boundary.
 *     kelo_status_text gives a fixed English text for a status; the handle's
 *     detail text (kelo_archive_detail, kelo_writer_detail,
 *     kelo_entry_reader_detail) says what failed and why (file names and the
 *     operating system's reason), and kelo_last_detail gives the detail of
 *     the last failure of any call on the calling thread (the one way to
 *     learn why an open failed).
 *   - Sizes, offsets, counts and indexes are 64-bit and unsigned; an index
 *     counts entries in central directory order from 0.
 *   - Option structs start with struct_size; fill them with their *_init
 *     function, then change what you need. A NULL options pointer means the
 *     defaults. Later versions may add fields at the end.
 *   - Pointers the library hands out (names, comments, memory archives) are
 *     owned by the handle they came from and stay valid as documented at
 *     each function.
 *   - A NULL handle or out-pointer gives KELO_ERROR_ARGUMENT (a NULL handle
 *     to a void function is ignored).
 */
#ifndef KELO_ARCHIVE_H
#define KELO_ARCHIVE_H

#include <stdint.h>

#include "kelo.h" /* KELO_API, KELO_EXPORT, KELO_OK */

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t kelo_status;

/* Statuses other than KELO_OK. */
enum {
  KELO_ERROR_ARGUMENT = 100,     /* a NULL pointer, an index out of range, an option out of range */
  KELO_ERROR_NO_MEMORY = 101,    /* an allocation failed */
  KELO_ERROR_OPEN = 102,         /* a file cannot be opened (the detail says why) */
  KELO_ERROR_READ = 103,         /* reading a file failed */
  KELO_ERROR_WRITE = 104,        /* writing a file failed (a full disk among others) */
  KELO_ERROR_CREATE = 105,       /* a file or folder cannot be created */
  KELO_ERROR_NOT_ZIP = 106,      /* not a ZIP archive, or its structure is damaged */
  KELO_ERROR_DAMAGED = 107,      /* an entry's data is damaged: bad CRC, bad stream, wrong
                                    authentication code, more or fewer bytes than declared */
  KELO_ERROR_UNSUPPORTED = 108,  /* a method or an encryption this library cannot decode */
  KELO_ERROR_PASSWORD = 109,     /* an encrypted entry and no password, or a wrong one */
  KELO_ERROR_NOT_FOUND = 110,    /* kelo_locate found no entry of that name */
  KELO_ERROR_BUFFER = 111,       /* the buffer is smaller than the entry */
  KELO_ERROR_EXISTS = 112,       /* a file exists and overwriting was not asked for */
  KELO_ERROR_NAME = 113,         /* a name that cannot be stored or created (too long, invalid) */
  KELO_ERROR_CANCELLED = 114,    /* cancelled by the progress callback or a *_cancel call */
  KELO_ERROR_CALLBACK = 115,     /* a callback faulted or raised */
  KELO_ERROR_STATE = 116,        /* not possible now: a writer already committed, or an
                                    operation called from inside one of its own callbacks */
  KELO_ERROR_SKIPPED = 117       /* kelo_extract: some entries were not extracted; each one
                                    was reported to on_entry with its own status */
};

/* Encryption kinds, of an entry (kelo_entry_info) or for adding one. */
enum {
  KELO_ENCRYPTION_NONE = 0,
  KELO_ENCRYPTION_ZIPCRYPTO = 1, /* the traditional PKWARE cipher: weak, for old readers */
  KELO_ENCRYPTION_AES128 = 2,    /* WinZip AES (AE-1/AE-2) */
  KELO_ENCRYPTION_AES192 = 3,
  KELO_ENCRYPTION_AES256 = 4,
  KELO_ENCRYPTION_OTHER = 5      /* strong encryption or an unknown kind: not readable */
};

typedef struct kelo_archive kelo_archive;
typedef struct kelo_entry_reader kelo_entry_reader;
typedef struct kelo_writer kelo_writer;

/* ---- Texts and version ------------------------------------------------ */

/* A fixed English text for a status; "unknown status" for values not listed. */
KELO_EXPORT const char* KELO_API kelo_status_text(kelo_status status);
/* The detail of the last failing call on this thread ("" when none). */
KELO_EXPORT const char* KELO_API kelo_last_detail(void);
/* "0.1.0": the library's version. */
KELO_EXPORT const char* KELO_API kelo_version(void);

/* ---- Reading ------------------------------------------------------------ */

/* Opens the archive file at path_utf8 and reads its central directory. The
 * file stays open (for reading, shared) until kelo_close. On failure *out is
 * NULL. An archive with bytes in front of it (a self-extractor) opens; one
 * spread over several disks does not (KELO_ERROR_NOT_ZIP). */
KELO_EXPORT kelo_status KELO_API kelo_open(const char* path_utf8, kelo_archive** out);
/* The same for an archive held in memory. The bytes are not copied: they
 * must stay valid and unchanged until kelo_close. */
KELO_EXPORT kelo_status KELO_API kelo_open_memory(const void* data, uint64_t size,
                                                  kelo_archive** out);
/* Closes the archive and frees everything it owns. Entry readers of the
 * archive that are still open keep reading: the archive's file (or memory
 * block, which must stay valid) and record go when the last of them is
 * closed. The handle itself may not be used after kelo_close. NULL is
 * ignored, and so is a call from inside one of the archive's own callbacks. */
KELO_EXPORT void KELO_API kelo_close(kelo_archive* archive);

KELO_EXPORT uint64_t KELO_API kelo_entry_count(const kelo_archive* archive); /* 0 for NULL */
/* The archive comment, as stored (not terminated: use *size). */
KELO_EXPORT kelo_status KELO_API kelo_archive_comment(const kelo_archive* archive,
                                                      const char** comment, uint32_t* size);
/* The detail text of the archive's last failure ("" when none); valid until
 * the archive's next call. */
KELO_EXPORT const char* KELO_API kelo_archive_detail(const kelo_archive* archive);

/* One entry's description, filled by kelo_entry_info(). */
typedef struct kelo_entry_info_t {
  uint64_t index;
  uint64_t compressed_size;     /* bytes of data as stored, encryption overhead included */
  uint64_t uncompressed_size;
  uint64_t local_header_offset; /* from the start of the file */
  int64_t mtime;                /* seconds since 1970-01-01 00:00 UTC: the extended timestamp
                                   field (0x5455) when present, else the DOS time read as
                                   local time */
  uint32_t crc32;
  uint32_t external_attributes; /* as stored */
  uint32_t dos_attributes;      /* the low byte of external_attributes */
  uint32_t unix_mode;           /* type and permission bits (st_mode) when the entry was made
                                   on Unix (version made by 3), else 0 */
  uint16_t method;              /* compression method; for AES entries the real method */
  uint16_t flags;               /* general purpose bit flags */
  uint16_t version_made_by;
  uint16_t version_needed;
  uint16_t dos_date;
  uint16_t dos_time;
  int32_t encryption;           /* KELO_ENCRYPTION_* */
  int32_t is_folder;            /* 1 for a folder entry (its name ends with a separator) */
  int32_t is_symlink;           /* 1 for a symbolic link made on Unix (its data is the target) */
  int32_t supported;            /* 1 when this library can decode the entry's method and
                                   encryption */
  const char* name;             /* UTF-8, zero-terminated: the name extraction gives it (the
                                   Unicode Path field, a flagged UTF-8 name, or the stored
                                   bytes read as code page 437 when they are not UTF-8), with
                                   '/' separators; not made safe for a path (extraction does
                                   that when it creates the file) */
  const char* stored_name;      /* the name's bytes as stored, zero-terminated */
  uint32_t stored_name_size;
  uint32_t comment_size;
  const char* comment;          /* the entry comment as stored, zero-terminated */
} kelo_entry_info_t;

/* Fills *out for entry `index`. The texts it points at belong to the
 * archive and stay valid until its next kelo_entry_info call or its close. */
KELO_EXPORT kelo_status KELO_API kelo_entry_info(const kelo_archive* archive, uint64_t index,
                                                 kelo_entry_info_t* out);
/* The index of the first entry whose name (as kelo_entry_info gives it) or
 * whose stored name equals name_utf8 byte for byte; '\' in either counts as
 * '/'. Constant time on average after the first call. */
KELO_EXPORT kelo_status KELO_API kelo_locate(const kelo_archive* archive, const char* name_utf8,
                                             uint64_t* index);

/* Decodes the whole entry into buffer (size: at least its uncompressed size,
 * else KELO_ERROR_BUFFER and nothing is decoded), checks its CRC (and its
 * authentication code). password may be NULL. */
KELO_EXPORT kelo_status KELO_API kelo_read(kelo_archive* archive, uint64_t index,
                                           const char* password, void* buffer, uint64_t size);

/* Opens the entry for reading as a stream. A folder entry reads as empty. */
KELO_EXPORT kelo_status KELO_API kelo_entry_open(kelo_archive* archive, uint64_t index,
                                                 const char* password, kelo_entry_reader** out);
/* Up to size bytes into buffer: the number of bytes given (at most size),
 * 0 at the end of the entry (after its CRC and authentication code were
 * checked), -1 on failure (kelo_entry_reader_status tells which). A reader
 * that failed keeps failing. A read of 0 bytes returns 0 and does nothing;
 * a NULL buffer returns -1 (KELO_ERROR_ARGUMENT in the detail) and leaves
 * the reader as it was. */
KELO_EXPORT int64_t KELO_API kelo_entry_read(kelo_entry_reader* reader, void* buffer,
                                             uint64_t size);
/* KELO_OK until the reader fails, then why. */
KELO_EXPORT kelo_status KELO_API kelo_entry_reader_status(const kelo_entry_reader* reader);
KELO_EXPORT const char* KELO_API kelo_entry_reader_detail(const kelo_entry_reader* reader);
KELO_EXPORT void KELO_API kelo_entry_close(kelo_entry_reader* reader);

/* Progress: called no more often than once in 200 ms while an operation
 * runs (and once at its end), on the thread that runs the operation or on
 * one of its workers, never two at a time. Return 0 to go on, anything else
 * to cancel. */
typedef int32_t(KELO_API* kelo_progress_fn)(void* user, uint64_t entries_done,
                                            uint64_t bytes_done, uint64_t bytes_total);
/* Extraction: called once per entry handled, in archive order, on the
 * thread that called kelo_extract. path_utf8 is the file or folder written
 * (relative to the destination), status KELO_OK or why the entry was
 * skipped. Return 0 to go on, anything else to cancel. */
typedef int32_t(KELO_API* kelo_entry_fn)(void* user, uint64_t index, kelo_status status,
                                         const char* path_utf8);

typedef struct kelo_extract_options {
  uint32_t struct_size;
  const char* password;         /* NULL: none */
  int32_t overwrite;            /* replace files that exist (through a stand-in: a failing
                                   entry leaves the old file as it was) */
  int32_t junk_paths;           /* 1: every file into the destination itself */
  int32_t test_only;            /* 1: decode and check, write nothing */
  int32_t threads;              /* 1 (default): this thread only; 0: one per online core;
                                   N: up to N worker threads (negative: KELO_ERROR_ARGUMENT) */
  const uint64_t* indexes;      /* NULL: every entry; else these entries, in this order, each
                                   at most once */
  uint64_t index_count;
  kelo_progress_fn progress;
  void* progress_user;
  kelo_entry_fn on_entry;
  void* on_entry_user;
} kelo_extract_options;

KELO_EXPORT void KELO_API kelo_extract_options_init(kelo_extract_options* options);
/* Extracts (or tests) entries below dest_utf8 (a folder, created when
 * missing; NULL or "" in test mode) with the same rules as zExtractAll:
 * sanitised names, never outside the destination, links never written
 * through. KELO_OK when every entry was extracted, KELO_ERROR_SKIPPED when
 * some were not (each reported to on_entry), another status when the
 * operation itself failed or was cancelled. */
KELO_EXPORT kelo_status KELO_API kelo_extract(kelo_archive* archive, const char* dest_utf8,
                                              const kelo_extract_options* options);
/* Asks the archive's running operation to stop; from any thread. */
KELO_EXPORT void KELO_API kelo_archive_cancel(kelo_archive* archive);

/* ---- Writing ------------------------------------------------------------ */

/* A writer that builds a new archive for path_utf8: written to a temporary
 * file beside it and put in its place atomically at commit (an existing
 * file, or the file a symbolic link there points to, is replaced only then;
 * a discarded writer leaves it as it was). The folder must be writable. */
KELO_EXPORT kelo_status KELO_API kelo_writer_open(const char* path_utf8, kelo_writer** out);
/* A writer that builds the archive in memory; commit hands out its bytes. */
KELO_EXPORT kelo_status KELO_API kelo_writer_open_memory(kelo_writer** out);

typedef struct kelo_writer_options {
  uint32_t struct_size;
  int32_t threads;              /* 1 (default): compress on this thread; 0: one worker per
                                   online core; N: up to N workers. The archive is byte for
                                   byte the same whatever the count. */
  kelo_progress_fn progress;
  void* progress_user;
} kelo_writer_options;
/* With workers, an add returns once its entry is queued (a memory block is
 * copied first); the entries are written in the order added, by the calls
 * that follow and at the latest by the commit, and a few per worker wait at
 * a time (a call waits for room). A failure of an entry found then (its
 * source cannot be opened or read), a cancel or a progress function that
 * failed ends the writer: that call fails, nothing is put in place, and the
 * writer can only be discarded. */
KELO_EXPORT void KELO_API kelo_writer_options_init(kelo_writer_options* options);
/* Before the first entry is added. */
KELO_EXPORT kelo_status KELO_API kelo_writer_set_options(kelo_writer* writer,
                                                         const kelo_writer_options* options);

typedef struct kelo_add_options {
  uint32_t struct_size;
  int32_t level;                /* 0 store; 1..3 Deflate with more effort (default 2) */
  int32_t encryption;           /* KELO_ENCRYPTION_*; default NONE */
  const char* password;         /* needed when encryption is not NONE; any length */
  int32_t has_mtime;            /* 1: use mtime; 0 (default): the source file's time, or
                                   now for memory */
  int64_t mtime;                /* seconds since 1970-01-01 00:00 UTC */
  int32_t has_unix_mode;        /* 1: use unix_mode; 0 (default): the source's mode on POSIX,
                                   0644 for memory (files), 0755 (folders) */
  uint32_t unix_mode;
  const char* comment;          /* the entry comment, as stored; NULL: none */
  uint32_t comment_size;
} kelo_add_options;
KELO_EXPORT void KELO_API kelo_add_options_init(kelo_add_options* options);

/* Adds the file (or folder) at source_path_utf8 under name_utf8 ('\' is
 * taken as '/'; a folder's name ends with '/'). Adding a name that the
 * writer already holds replaces that entry. The source is read when the
 * entry is written, which may be at commit when the writer has workers. */
KELO_EXPORT kelo_status KELO_API kelo_writer_add_file(kelo_writer* writer,
                                                      const char* source_path_utf8,
                                                      const char* name_utf8,
                                                      const kelo_add_options* options);
/* Adds size bytes from data (copied before the call returns). */
KELO_EXPORT kelo_status KELO_API kelo_writer_add_memory(kelo_writer* writer,
                                                        const char* name_utf8, const void* data,
                                                        uint64_t size,
                                                        const kelo_add_options* options);
/* Copies entry `index` of `from` without decoding it: its local record, data
 * (and data descriptor) and central record exactly as they are (only its
 * offset changes, with the Zip64 field the new offset needs). The way to
 * update (copy what you keep, add what is new), delete (copy all but some),
 * merge archives; encrypted entries and methods this library cannot decode
 * are copied all the same. The central record is read from `from` again at
 * commit: the writer holds `from` until it is discarded (a kelo_close of it
 * before then takes effect when the writer goes; the memory of an archive
 * opened from memory must stay until then). The call uses `from` as any
 * call on it does; the commit reads its file or memory only, so `from` may
 * be in use on another thread then. Refused (KELO_ERROR_STATE) from inside
 * a callback of `from`. An entry whose records cannot be read where the
 * directory says fails with KELO_ERROR_READ, one that shares bytes with
 * another entry with KELO_ERROR_NOT_ZIP; either leaves the archive being
 * written as it was. */
KELO_EXPORT kelo_status KELO_API kelo_writer_copy_entry(kelo_writer* writer, kelo_archive* from,
                                                        uint64_t index);
/* The same under another name (the local and central names change, and the
 * UTF-8 flag is set for a name that is not plain ASCII; every other field
 * and byte stays). A folder's new name gets its '/'; a file's may not end
 * with one (KELO_ERROR_NAME). */
KELO_EXPORT kelo_status KELO_API kelo_writer_copy_entry_as(kelo_writer* writer,
                                                           kelo_archive* from, uint64_t index,
                                                           const char* name_utf8);
/* The archive comment (at most 65 535 bytes, as stored). */
KELO_EXPORT kelo_status KELO_API kelo_writer_set_comment(kelo_writer* writer,
                                                         const char* comment, uint64_t size);
/* Writes the central directory and puts the archive in place. For a memory
 * writer *memory and *size receive the archive's bytes, owned by the writer
 * until kelo_writer_discard (for a file writer they may be NULL). After a
 * failure nothing is in place (the target is as it was) and the writer can
 * only be discarded. */
KELO_EXPORT kelo_status KELO_API kelo_writer_commit(kelo_writer* writer, const void** memory,
                                                    uint64_t* size);
/* Frees the writer. Before commit, everything written is thrown away and
 * the target stays as it was. NULL is ignored. */
KELO_EXPORT void KELO_API kelo_writer_discard(kelo_writer* writer);
KELO_EXPORT const char* KELO_API kelo_writer_detail(const kelo_writer* writer);
/* Asks the writer's running add or commit to stop; from any thread. */
KELO_EXPORT void KELO_API kelo_writer_cancel(kelo_writer* writer);

#ifdef __cplusplus
}
#endif

#endif /* KELO_ARCHIVE_H */
