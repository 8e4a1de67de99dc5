/*
 * kelo.h - the public interface of the Kelo ZIP archive library.
 *
 * The library keeps one archive context for the whole process: one open
 * archive, one entry list, one queue of additions, one result code and one
 * error text at a time. No function takes a handle, none starts a thread, and
 * the host calls them from one thread at a time.
 *
 * Conventions
 *   - On 32-bit Windows every function uses the standard Windows calling
 *     convention (__stdcall); elsewhere the platform's own.
 *   - Integers are 32-bit signed. Texts are zero-terminated 8-bit strings in
 *     the system's ANSI code page.
 *   - Text results are owned by the library, never NULL (an empty text is a
 *     pointer to a zero byte), and stay valid until the library next changes
 *     that text.
 *   - Boolean results are one byte (0 or 1); only the low byte of a flag
 *     argument is looked at.
 *   - Failures never raise: a function reports them through its result and
 *     through zGetLastErrorAsText.
 */
#ifndef KELO_H
#define KELO_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KELO_API __stdcall
#else
#define KELO_API
#endif

#if defined(KELO_BUILDING_LIBRARY) && !defined(_WIN32)
#define KELO_EXPORT __attribute__((visibility("default")))
#else
#define KELO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A one-byte Boolean: 0 is false, 1 is true. */
typedef unsigned char KeloBool;

/* The progress function: called without arguments, no more often than once in
 * 200 ms, while an extraction or a build runs. Inside it the host may read the
 * counters with zGetRunTimeInfo, ask for a stop with zCancelOperation, select
 * entries and call the queries; a call that would change the context (open,
 * close, create, queue, extract, build) is refused with its failure value and
 * changes nothing. A fault or structured exception it raises, and on Linux a
 * C++ exception, ends the operation with KELO_CALLBACK_ERROR. A C++ exception
 * of a host built by mingw cannot leave it through Kelo.dll (the host's
 * unwinder does not know the frames of the DLL, which carries a runtime of its
 * own): catch it inside the function and call zCancelOperation, then rethrow
 * it once the export has returned. Leaving the function by
 * longjmp abandons the operation (see the README). */
typedef void(KELO_API* KeloRunTimeInfoProc)(void);

/* Result codes, as zGetLastErrorAsText describes them. */
enum {
  KELO_OK = 0,
  KELO_DAMAGED = 1,            /* not a ZIP file, or a damaged structure */
  KELO_UNSUPPORTED_METHOD = 2, /* an entry compressed with another method */
  KELO_READ_ERROR = 3,         /* reading the archive failed */
  KELO_USER_BREAK = 3,         /* extraction cancelled (same code) */
  KELO_OPEN_ERROR = 4,         /* the archive cannot be opened */
  KELO_WRITE_ERROR = 5,        /* writing an extracted file failed */
  KELO_CREATE_ERROR = 6,       /* an extracted file cannot be created */
  KELO_FAILED = 11,            /* what opening, creating and building return on failure */
  KELO_CALLBACK_ERROR = 22,    /* the progress function raised */
  KELO_BUILD_CANCELLED = 99    /* build cancelled */
};

/* Opening and closing (zOpenZipFile, zCreateNewZip and zCompressFiles return
 * KELO_OK or KELO_FAILED; the specific code is told by zGetLastErrorAsText). */
KELO_EXPORT int32_t KELO_API zOpenZipFile(const char* archivePath);
KELO_EXPORT int32_t KELO_API zCloseZipFile(void);

/* The entry list, in central directory order; index counts from 0. */
KELO_EXPORT int32_t KELO_API zGetTotalFiles(void);
KELO_EXPORT int32_t KELO_API zGetTotalBytes(void);
KELO_EXPORT int32_t KELO_API zGetSelectedFiles(void);
KELO_EXPORT int32_t KELO_API zGetSelectedBytes(void);
KELO_EXPORT const char* KELO_API zGetFileName(int32_t index);
KELO_EXPORT const char* KELO_API zGetFileExt(int32_t index);
KELO_EXPORT const char* KELO_API zGetFilePath(int32_t index);
KELO_EXPORT int32_t KELO_API zGetFileDate(int32_t index); /* DOS date */
KELO_EXPORT int32_t KELO_API zGetFileTime(int32_t index); /* DOS time */
KELO_EXPORT int32_t KELO_API zGetFileSize(int32_t index);
KELO_EXPORT int32_t KELO_API zGetCompressedFileSize(int32_t index);
KELO_EXPORT KeloBool KELO_API zFileIsEncrypted(int32_t index);
KELO_EXPORT unsigned char KELO_API zFileIsSelected(int32_t index);
KELO_EXPORT KeloBool KELO_API zSelectFile(int32_t index, int32_t value);

/* Extraction; each returns the result code of the operation. */
KELO_EXPORT int32_t KELO_API zExtractOne(int32_t index, const char* destFolder,
                                         const char* password, KeloBool overwrite,
                                         KeloBool keepPaths, KeloBool testOnly,
                                         KeloRunTimeInfoProc runTimeInfo);
KELO_EXPORT int32_t KELO_API zExtractSelected(const char* destFolder, const char* password,
                                              KeloBool overwrite, KeloBool keepPaths,
                                              KeloBool testOnly, KeloRunTimeInfoProc runTimeInfo);
KELO_EXPORT int32_t KELO_API zExtractAll(const char* destFolder, const char* password,
                                         KeloBool overwrite, KeloBool keepPaths,
                                         KeloBool testOnly, KeloRunTimeInfoProc runTimeInfo);

/* Building and updating archives. zOrderFile returns 0 when the item was
 * queued, 1 when it was not. */
KELO_EXPORT int32_t KELO_API zCreateNewZip(const char* archivePath);
KELO_EXPORT int32_t KELO_API zOrderFile(const char* sourcePath, const char* storedName,
                                        int32_t mode);
KELO_EXPORT int32_t KELO_API zCompressFiles(const char* password, int32_t level,
                                            KeloBool clearArchiveAttribute,
                                            KeloRunTimeInfoProc runTimeInfo);

/* The cipher of the files that zCompressFiles encrypts (those it adds when it
 * is given a password). The traditional cipher is the default; a choice
 * holds for every build after it until zSetEncryption is called again.
 * Returns KELO_OK, or KELO_FAILED for a value not listed here or for AES in
 * a build without the platform's cryptography (zGetLastErrorAsText says
 * which), the choice then unchanged. Call it between operations, not from
 * the progress function. */
enum {
  KELO_CIPHER_TRADITIONAL = 1, /* the PKWARE cipher: weak; for readers that know no other */
  KELO_CIPHER_AES128 = 2,      /* WinZip AES (method 99, AE-2) with a 128-bit key */
  KELO_CIPHER_AES192 = 3,      /* ... a 192-bit key */
  KELO_CIPHER_AES256 = 4       /* ... a 256-bit key */
};
KELO_EXPORT int32_t KELO_API zSetEncryption(int32_t cipher);

/* Results of the last operation. */
KELO_EXPORT const char* KELO_API zGetLastErrorAsText(void);
KELO_EXPORT const char* KELO_API zGetLastOperResult(int32_t lineIndex);
KELO_EXPORT int32_t KELO_API zGetSkipedFiles(void);

/* Progress and cancellation. */
KELO_EXPORT KeloBool KELO_API zGetRunTimeInfo(int32_t* filesDone, int32_t* bytesDone);
KELO_EXPORT KeloBool KELO_API zCancelOperation(void);

#ifdef __cplusplus
}
#endif

#endif /* KELO_H */
