/*
 * abi_host: a Windows host that loads Kelo.dll the way third-party hosts do.
 *
 *   abi_host ARCHIVE
 *
 * 1. Loads the DLL with LoadLibraryA and resolves every export of the
 *    library's table by name and by ordinal: both must give the same address
 *    (or, for an export not in this DLL, neither may resolve).
 * 2. Drives ARCHIVE through __stdcall function pointers in a long loop and
 *    checks that the stack pointer is where it was: a callee that did not
 *    remove its arguments (another calling convention) moves it.
 * 3. Checks one-byte Boolean results and text results that are never NULL.
 * 4. Reads ARCHIVE through the handle interface the same way (from the file
 *    and from memory: entry info, locate, whole entries, streams of odd
 *    sizes, a test extraction), its 64-bit arguments and results included.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kelo_archive.h"

struct ExportRow {
  const char* name;
  int ordinal;
};

/* The library's export table: names and ordinals. */
static const struct ExportRow kExports[] = {
    {"zCompressFiles", 1},       {"zOrderFile", 2},         {"zCreateNewZip", 3},
    {"zSelectFile", 4},          {"zFileIsSelected", 5},    {"zGetLastOperResult", 6},
    {"zFileIsEncrypted", 7},     {"zGetCompressedFileSize", 8}, {"zGetFileSize", 9},
    {"zGetFileTime", 10},        {"zGetFileDate", 11},      {"zGetFilePath", 12},
    {"zGetFileExt", 13},         {"zGetFileName", 14},      {"zExtractAll", 15},
    {"zExtractSelected", 16},    {"zExtractOne", 17},       {"zCancelOperation", 18},
    {"zGetRunTimeInfo", 19},     {"zGetSkipedFiles", 20},   {"zGetLastErrorAsText", 21},
    {"zGetSelectedBytes", 22},   {"zGetSelectedFiles", 23}, {"zGetTotalBytes", 24},
    {"zGetTotalFiles", 25},      {"zCloseZipFile", 26},     {"zOpenZipFile", 27},
    {"zSetEncryption", 28},
    /* The handle interface (kelo_archive.h). */
    {"kelo_status_text", 29},    {"kelo_last_detail", 30},  {"kelo_version", 31},
    {"kelo_open", 32},           {"kelo_open_memory", 33},  {"kelo_close", 34},
    {"kelo_entry_count", 35},    {"kelo_archive_comment", 36}, {"kelo_archive_detail", 37},
    {"kelo_entry_info", 38},     {"kelo_locate", 39},       {"kelo_read", 40},
    {"kelo_entry_open", 41},     {"kelo_entry_read", 42},   {"kelo_entry_reader_status", 43},
    {"kelo_entry_reader_detail", 44}, {"kelo_entry_close", 45},
    {"kelo_extract_options_init", 46}, {"kelo_extract", 47}, {"kelo_archive_cancel", 48},
    {"kelo_writer_open", 49},    {"kelo_writer_open_memory", 50},
    {"kelo_writer_options_init", 51}, {"kelo_writer_set_options", 52},
    {"kelo_add_options_init", 53}, {"kelo_writer_add_file", 54},
    {"kelo_writer_add_memory", 55}, {"kelo_writer_copy_entry", 56},
    {"kelo_writer_copy_entry_as", 57}, {"kelo_writer_set_comment", 58},
    {"kelo_writer_commit", 59},  {"kelo_writer_discard", 60},
    {"kelo_writer_detail", 61},  {"kelo_writer_cancel", 62},
};
/* No export has an ordinal that the table does not list, up to this one. */
enum { kOrdinalsChecked = 80 };

typedef int32_t(KELO_API* TextArgFn)(const char*);
typedef int32_t(KELO_API* NoArgFn)(void);
typedef int32_t(KELO_API* IndexFn)(int32_t);
typedef const char*(KELO_API* TextFn)(void);
typedef const char*(KELO_API* IndexTextFn)(int32_t);
typedef KeloBool(KELO_API* IndexBoolFn)(int32_t);
typedef KeloBool(KELO_API* SelectFn)(int32_t, int32_t);
typedef int32_t(KELO_API* ExtractOneFn)(int32_t, const char*, const char*, KeloBool, KeloBool,
                                        KeloBool, KeloRunTimeInfoProc);
typedef int32_t(KELO_API* ExtractAllFn)(const char*, const char*, KeloBool, KeloBool, KeloBool,
                                        KeloRunTimeInfoProc);
typedef KeloBool(KELO_API* RunTimeInfoFn)(int32_t*, int32_t*);
typedef KeloBool(KELO_API* CancelFn)(void);
typedef int32_t(KELO_API* OrderFn)(const char*, const char*, int32_t);
typedef int32_t(KELO_API* CompressFn)(const char*, int32_t, KeloBool, KeloRunTimeInfoProc);
typedef const char*(KELO_API* StatusTextFn)(int32_t);
typedef kelo_status(KELO_API* OpenFn)(const char*, kelo_archive**);
typedef kelo_status(KELO_API* OpenMemoryFn)(const void*, uint64_t, kelo_archive**);
typedef void(KELO_API* CloseFn)(kelo_archive*);
typedef uint64_t(KELO_API* CountFn)(const kelo_archive*);
typedef kelo_status(KELO_API* CommentFn)(const kelo_archive*, const char**, uint32_t*);
typedef const char*(KELO_API* DetailFn)(const kelo_archive*);
typedef kelo_status(KELO_API* InfoFn)(const kelo_archive*, uint64_t, kelo_entry_info_t*);
typedef kelo_status(KELO_API* LocateFn)(const kelo_archive*, const char*, uint64_t*);
typedef kelo_status(KELO_API* ReadFn)(kelo_archive*, uint64_t, const char*, void*, uint64_t);
typedef kelo_status(KELO_API* EntryOpenFn)(kelo_archive*, uint64_t, const char*,
                                           kelo_entry_reader**);
typedef int64_t(KELO_API* EntryReadFn)(kelo_entry_reader*, void*, uint64_t);
typedef kelo_status(KELO_API* ReaderStatusFn)(const kelo_entry_reader*);
typedef const char*(KELO_API* ReaderDetailFn)(const kelo_entry_reader*);
typedef void(KELO_API* EntryCloseFn)(kelo_entry_reader*);
typedef void(KELO_API* OptionsInitFn)(kelo_extract_options*);
typedef kelo_status(KELO_API* ExtractFn)(kelo_archive*, const char*, const kelo_extract_options*);
typedef void(KELO_API* ArchiveCancelFn)(kelo_archive*);

static int failures = 0;
static int checks = 0;

#define CHECK(cond, ...)                                   \
  do {                                                     \
    ++checks;                                              \
    if (!(cond)) {                                         \
      ++failures;                                          \
      printf("FAILED at line %d: %s: ", __LINE__, #cond); \
      printf(__VA_ARGS__);                                 \
      printf("\n");                                        \
    }                                                      \
  } while (0)

/* An export by name, as a generic function pointer that the callers convert
 * to the export's real type. */
typedef void (*AnyFn)(void);

static AnyFn Resolve(HMODULE dll, const char* name) {
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    if (strcmp(kExports[i].name, name) == 0) {
      FARPROC byName = GetProcAddress(dll, name);
      CHECK(byName != NULL, "%s is not exported", name);
      return (AnyFn)byName;
    }
  }
  return NULL;
}

static uintptr_t StackPointer(void) {
  uintptr_t sp;
  __asm__ volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: abi_host ARCHIVE\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA("Kelo.dll");
  CHECK(dll != NULL, "LoadLibraryA(Kelo.dll) failed: %lu", GetLastError());
  if (dll == NULL) return 1;

  int exported = 0;
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    FARPROC byName = GetProcAddress(dll, kExports[i].name);
    FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
    CHECK(byName == byOrdinal, "%s: by name %#lx, by ordinal %d %#lx", kExports[i].name,
          (unsigned long)(uintptr_t)byName, kExports[i].ordinal,
          (unsigned long)(uintptr_t)byOrdinal);
    if (byName != NULL) ++exported;
  }
  for (int ordinal = 1; ordinal <= kOrdinalsChecked; ++ordinal) {
    int listed = 0;
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
      if (kExports[i].ordinal == ordinal) listed = 1;
    }
    CHECK(listed || GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)) == NULL,
          "an export of ordinal %d that the table does not list", ordinal);
  }

  TextArgFn open = (TextArgFn)Resolve(dll, "zOpenZipFile");
  NoArgFn close = (NoArgFn)Resolve(dll, "zCloseZipFile");
  NoArgFn totalFiles = (NoArgFn)Resolve(dll, "zGetTotalFiles");
  NoArgFn totalBytes = (NoArgFn)Resolve(dll, "zGetTotalBytes");
  NoArgFn selectedFiles = (NoArgFn)Resolve(dll, "zGetSelectedFiles");
  NoArgFn selectedBytes = (NoArgFn)Resolve(dll, "zGetSelectedBytes");
  NoArgFn skipped = (NoArgFn)Resolve(dll, "zGetSkipedFiles");
  TextFn lastError = (TextFn)Resolve(dll, "zGetLastErrorAsText");
  IndexTextFn operResult = (IndexTextFn)Resolve(dll, "zGetLastOperResult");
  IndexTextFn fileName = (IndexTextFn)Resolve(dll, "zGetFileName");
  IndexTextFn fileExt = (IndexTextFn)Resolve(dll, "zGetFileExt");
  IndexTextFn filePath = (IndexTextFn)Resolve(dll, "zGetFilePath");
  IndexFn fileDate = (IndexFn)Resolve(dll, "zGetFileDate");
  IndexFn fileTime = (IndexFn)Resolve(dll, "zGetFileTime");
  IndexFn fileSize = (IndexFn)Resolve(dll, "zGetFileSize");
  IndexFn packedSize = (IndexFn)Resolve(dll, "zGetCompressedFileSize");
  IndexBoolFn encrypted = (IndexBoolFn)Resolve(dll, "zFileIsEncrypted");
  IndexBoolFn isSelected = (IndexBoolFn)Resolve(dll, "zFileIsSelected");
  SelectFn select = (SelectFn)Resolve(dll, "zSelectFile");
  ExtractOneFn extractOne = (ExtractOneFn)Resolve(dll, "zExtractOne");
  ExtractAllFn extractAll = (ExtractAllFn)Resolve(dll, "zExtractAll");
  ExtractAllFn extractSelected = (ExtractAllFn)Resolve(dll, "zExtractSelected");
  RunTimeInfoFn runTimeInfo = (RunTimeInfoFn)Resolve(dll, "zGetRunTimeInfo");
  CancelFn cancel = (CancelFn)Resolve(dll, "zCancelOperation");
  TextArgFn createNew = (TextArgFn)Resolve(dll, "zCreateNewZip");
  OrderFn order = (OrderFn)Resolve(dll, "zOrderFile");
  CompressFn compress = (CompressFn)Resolve(dll, "zCompressFiles");
  IndexFn setEncryption = (IndexFn)Resolve(dll, "zSetEncryption");
  StatusTextFn statusText = (StatusTextFn)Resolve(dll, "kelo_status_text");
  TextFn lastDetail = (TextFn)Resolve(dll, "kelo_last_detail");
  TextFn version = (TextFn)Resolve(dll, "kelo_version");
  OpenFn archiveOpen = (OpenFn)Resolve(dll, "kelo_open");
  OpenMemoryFn openMemory = (OpenMemoryFn)Resolve(dll, "kelo_open_memory");
  CloseFn archiveClose = (CloseFn)Resolve(dll, "kelo_close");
  CountFn entryCount = (CountFn)Resolve(dll, "kelo_entry_count");
  CommentFn archiveComment = (CommentFn)Resolve(dll, "kelo_archive_comment");
  DetailFn archiveDetail = (DetailFn)Resolve(dll, "kelo_archive_detail");
  InfoFn entryInfo = (InfoFn)Resolve(dll, "kelo_entry_info");
  LocateFn locate = (LocateFn)Resolve(dll, "kelo_locate");
  ReadFn readEntry = (ReadFn)Resolve(dll, "kelo_read");
  EntryOpenFn entryOpen = (EntryOpenFn)Resolve(dll, "kelo_entry_open");
  EntryReadFn entryRead = (EntryReadFn)Resolve(dll, "kelo_entry_read");
  ReaderStatusFn readerStatus = (ReaderStatusFn)Resolve(dll, "kelo_entry_reader_status");
  ReaderDetailFn readerDetail = (ReaderDetailFn)Resolve(dll, "kelo_entry_reader_detail");
  EntryCloseFn entryClose = (EntryCloseFn)Resolve(dll, "kelo_entry_close");
  OptionsInitFn optionsInit = (OptionsInitFn)Resolve(dll, "kelo_extract_options_init");
  ExtractFn extract = (ExtractFn)Resolve(dll, "kelo_extract");
  ArchiveCancelFn archiveCancel = (ArchiveCancelFn)Resolve(dll, "kelo_archive_cancel");
  if (failures != 0) return 1;

  /* Texts of the handle interface: fixed, never NULL. */
  CHECK(strcmp(statusText(0), "success") == 0, "kelo_status_text(0): %s", statusText(0));
  CHECK(strcmp(statusText(-7), "unknown status") == 0, "kelo_status_text(-7)");
  CHECK(strcmp(lastDetail(), "") == 0, "a fresh thread's last detail: %s", lastDetail());
  CHECK(version()[0] >= '0' && version()[0] <= '9' && strchr(version(), '.') != NULL,
        "kelo_version: %s", version());

  /* The first pass gives the reference values of every later pass. */
  CHECK(open(argv[1]) == 0, "cannot open %s: %s", argv[1], lastError());
  const int32_t files = totalFiles();
  const int32_t bytes = totalBytes();
  uint32_t reference = 0;
  for (int32_t i = 0; i < files; ++i) {
    reference = reference * 31u + (uint32_t)fileSize(i) + (uint32_t)packedSize(i) +
                (uint32_t)fileDate(i) + (uint32_t)fileTime(i) + encrypted(i) +
                (uint32_t)strlen(fileName(i)) + (uint32_t)strlen(filePath(i)) +
                (uint32_t)strlen(fileExt(i));
  }
  CHECK(files > 0, "no entries in %s", argv[1]);

  const uintptr_t before = StackPointer();
  for (int pass = 0; pass < 3000 && failures == 0; ++pass) {
    CHECK(open(argv[1]) == 0, "pass %d: %s", pass, lastError());
    CHECK(totalFiles() == files && totalBytes() == bytes, "pass %d: totals", pass);
    uint32_t sum = 0;
    for (int32_t i = 0; i < files; ++i) {
      sum = sum * 31u + (uint32_t)fileSize(i) + (uint32_t)packedSize(i) + (uint32_t)fileDate(i) +
            (uint32_t)fileTime(i) + encrypted(i) + (uint32_t)strlen(fileName(i)) +
            (uint32_t)strlen(filePath(i)) + (uint32_t)strlen(fileExt(i));
      CHECK(select(i, 0x102 + pass) == 1, "zSelectFile result");
      CHECK(isSelected(i) == (unsigned char)(0x02 + pass), "selection byte");
    }
    CHECK(sum == reference, "pass %d: entries differ", pass);
    CHECK(selectedFiles() == ((pass & 0xFF) == 0xFE ? 0 : files), "pass %d: selected", pass);
    (void)selectedBytes();
    CHECK(fileName(files) != NULL && fileName(files)[0] == '\0', "index past the end");
    /* Extraction in test mode: seven and six arguments, a callback. */
    CHECK(cancel() == 1, "zCancelOperation result");  /* forgotten by the next extraction */
    CHECK(extractOne(files - 1, "", "", 0, 1, 1, NULL) == 0, "zExtractOne: %s", lastError());
    CHECK(extractSelected("", NULL, 0, 1, 1, NULL) == 0, "zExtractSelected: %s", lastError());
    if (pass % 50 == 0) {
      CHECK(extractAll("", "", 0, 1, 1, NULL) == 0, "zExtractAll: %s", lastError());
      int32_t done = -1, bytesDone = -1;
      CHECK(runTimeInfo(&done, &bytesDone) == 1 && done == files && bytesDone == bytes,
            "zGetRunTimeInfo: %d files, %d bytes", done, bytesDone);
      CHECK(skipped() == 0 && strstr(operResult(0), " Ok.") != NULL, "test result %s",
            operResult(0));
    }
    CHECK(operResult(-1) != NULL && skipped() >= 0, "result queries");
    CHECK(strcmp(statusText(106 + pass % 3), "") != 0, "kelo_status_text");
    CHECK(close() == 0, "zCloseZipFile");
    CHECK(open("Z:\\no\\such\\archive.zip") == KELO_FAILED, "missing archive");
    CHECK(strcmp(lastError(), "Can not open file Z:\\no\\such\\archive.zip !") == 0, "text %s",
          lastError());
  }
  /* Builds: a new archive holding ARCHIVE itself, encrypted, then read back;
   * the same build in every pass, with four and three arguments; every
   * other pass with AES-256 (zSetEncryption) instead of the traditional
   * cipher. */
  char built[MAX_PATH + 32];
  const DWORD folderLength = GetTempPathA(MAX_PATH, built);
  CHECK(folderLength > 0 && folderLength < MAX_PATH, "GetTempPathA");
  snprintf(built + folderLength, 32, "kelo-abi-%lu.zip", (unsigned long)GetCurrentProcessId());
  for (int pass = 0; pass < 20 && failures == 0; ++pass) {
    DeleteFileA(built);
    CHECK(createNew(built) == 0, "zCreateNewZip: %s", lastError());
    CHECK(order(argv[1], "inner\\copy.zip", 1) == 0, "zOrderFile after zCreateNewZip");
    CHECK(order(argv[1], "", 0) == 1, "zOrderFile with an empty name");
    const int aes = pass % 2 == 1;
    CHECK(setEncryption(0x100 + pass) == KELO_FAILED &&
              strncmp(lastError(), "Unknown cipher ", 15) == 0,
          "zSetEncryption(%d): %s", 0x100 + pass, lastError());
    CHECK(setEncryption(aes ? KELO_CIPHER_AES256 : KELO_CIPHER_TRADITIONAL) == 0,
          "zSetEncryption: %s", lastError());
    CHECK(compress("secret", 2, 0, NULL) == 0, "zCompressFiles: %s", lastError());
    CHECK(strncmp(operResult(0), argv[1], strlen(argv[1])) == 0 && strstr(operResult(0), " Ok.") != NULL,
          "build result %s", operResult(0));
    CHECK(totalFiles() == 1 && encrypted(0) == 1, "the built archive: %d entries", totalFiles());
    CHECK(strcmp(filePath(0), "inner\\") == 0 && strcmp(fileName(0), "copy.zip") == 0,
          "stored name %s%s", filePath(0), fileName(0));
    /* The packed size counts the 12-byte header of the traditional cipher,
     * or AES-256's 16-byte salt, 2-byte verifier and 10-byte code. */
    static int32_t packedTraditional = 0;
    if (!aes) packedTraditional = packedSize(0);
    CHECK(!aes || packedTraditional == 0 || packedSize(0) == packedTraditional + 16,
          "AES-256 packed size %d, traditional %d", packedSize(0), packedTraditional);
    if (!aes) {
      CHECK(extractAll("", "secret", 0, 1, 1, NULL) == 0 && skipped() == 0,
            "reading it back: %s", lastError());
    }
    CHECK(compress("", 1, 0, NULL) == 0, "an empty queue");
    CHECK(close() == 0, "zCloseZipFile");
  }
  DeleteFileA(built);

  /* The handle interface: the archive from its file and from memory, every
   * entry read whole and as a stream, in every pass the same. */
  static char memory[1 << 22];
  DWORD memorySize = 0;
  {
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    CHECK(file != INVALID_HANDLE_VALUE, "cannot read %s", argv[1]);
    CHECK(ReadFile(file, memory, sizeof memory, &memorySize, NULL) && memorySize < sizeof memory,
          "the archive fits in %u bytes", (unsigned)sizeof memory);
    CloseHandle(file);
  }
  static char entryBytes[1 << 22];
  static char streamBytes[1 << 22];
  uint64_t handleReference = 0;
  for (int pass = 0; pass < 200 && failures == 0; ++pass) {
    CHECK(open(argv[1]) == 0, "pass %d: %s", pass, lastError());  /* the sizes to compare with */
    kelo_archive* archive = NULL;
    const kelo_status opened = pass % 2 == 0 ? archiveOpen(argv[1], &archive)
                                             : openMemory(memory, memorySize, &archive);
    CHECK(opened == KELO_OK && archive != NULL, "pass %d: open: %s", pass, lastDetail());
    if (archive == NULL) break;
    const uint64_t count = entryCount(archive);
    CHECK(count == (uint64_t)files, "pass %d: %llu entries", pass, (unsigned long long)count);
    const char* comment = NULL;
    uint32_t commentSize = 1;
    CHECK(archiveComment(archive, &comment, &commentSize) == KELO_OK && comment != NULL,
          "kelo_archive_comment");
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
      kelo_entry_info_t info;
      CHECK(entryInfo(archive, i, &info) == KELO_OK, "kelo_entry_info: %s", archiveDetail(archive));
      CHECK(info.uncompressed_size == (uint64_t)(uint32_t)fileSize((int32_t)i), "sizes alike");
      uint64_t found = ~(uint64_t)0;
      CHECK(locate(archive, info.name, &found) == KELO_OK && found <= i, "kelo_locate %s",
            info.name);
      CHECK(info.uncompressed_size < sizeof entryBytes, "an entry of %llu bytes",
            (unsigned long long)info.uncompressed_size);
      CHECK(readEntry(archive, i, NULL, entryBytes, sizeof entryBytes) == KELO_OK,
            "kelo_read: %s", archiveDetail(archive));
      kelo_entry_reader* reader = NULL;
      CHECK(entryOpen(archive, i, NULL, &reader) == KELO_OK, "kelo_entry_open: %s",
            archiveDetail(archive));
      uint64_t streamed = 0;
      int64_t got;
      while ((got = entryRead(reader, streamBytes + streamed, 1 + (streamed + pass) % 4099)) > 0) {
        streamed += (uint64_t)got;
      }
      CHECK(got == 0 && readerStatus(reader) == KELO_OK && readerDetail(reader)[0] == '\0',
            "kelo_entry_read: %s", readerDetail(reader));
      CHECK(streamed == info.uncompressed_size &&
                memcmp(streamBytes, entryBytes, (size_t)streamed) == 0,
            "the stream of %s", info.name);
      entryClose(reader);
      sum = sum * 31u + info.uncompressed_size + info.compressed_size + info.crc32 +
            (uint64_t)info.mtime + info.local_header_offset;
    }
    if (pass == 0) handleReference = sum;
    CHECK(sum == handleReference, "pass %d: entries differ", pass);
    uint64_t none = 0;
    CHECK(locate(archive, "no such entry", &none) == KELO_ERROR_NOT_FOUND, "kelo_locate");
    CHECK(readEntry(archive, count, NULL, entryBytes, 1) == KELO_ERROR_ARGUMENT &&
              archiveDetail(archive)[0] != '\0',
          "kelo_read past the end");
    kelo_extract_options options;
    optionsInit(&options);
    options.test_only = 1;
    CHECK(options.struct_size == sizeof options && options.threads == 1, "the options' defaults");
    archiveCancel(archive);  /* forgotten by the next operation */
    CHECK(extract(archive, NULL, &options) == KELO_OK, "kelo_extract: %s", archiveDetail(archive));
    archiveClose(archive);
    CHECK(close() == 0, "zCloseZipFile");
  }

  const uintptr_t after = StackPointer();
  CHECK(before == after, "the stack pointer moved by %ld bytes", (long)(before - after));

  FreeLibrary(dll);
  printf("abi_host: %d exports resolved alike by name and ordinal, %d checks\n", exported,
         checks);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
