// TZipContext: the one record that holds all of the library's state.
//
// There is one instance, `Ctx`, in static storage for the life of the
// library in the process. No export takes a handle: every export works on
// this record, so at any time there is one open archive, one entry list, one
// result code and one error text. Large buffers and tables are fixed arrays
// inside it; operations allocate only the small entry records and texts.
//
// The fields are grouped under one banner per owner, so a reader sees who
// writes what. Internal operations are free functions in namespace kelo that
// work on `Ctx` and report failures through ResultCode/LastErrorText.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/entry_list.h"
#include "catalogue/zip_records.h"
#include "context/platform.h"

namespace kelo {

// Names up to 511 bytes are read, followed by a terminating zero.
inline constexpr int kNameBufferBytes = 512;
// Extraction's output window and the compressor's input window; the slack
// behind it takes a match copy of up to 258 bytes that starts below 65536.
inline constexpr int kWindowBytes = 65536;
inline constexpr int kWindowSlackBytes = 512;
// The end record is searched for in the last 65 535 bytes of the file: a
// 22-byte record plus a comment of at most 65 513 bytes.
inline constexpr int kEndSearchBytes = 65535;
static_assert(kEndSearchBytes <= kWindowBytes, "the end-record search uses Window as scratch");

struct TZipContext {
  // ---- Results of the last operation (context/results.cpp) -------------
  std::int32_t ResultCode = 0;           // 0 = success, else the code of the failure
  std::string LastErrorText;             // empty after a reset
  std::vector<std::string> OperResults;  // one line per file handled
  std::int32_t SkippedFiles = 0;         // entries skipped by the last extraction

  // ---- The open archive (catalogue/open_archive.cpp) --------------------
  std::string ArchiveName;             // path of the open (or last opened) archive
  FileHandle ArchiveHandle = kNoFile;  // open for reading while an archive is open
  std::vector<TZFItem> EntryList;      // central directory order
  std::int32_t TotalBytes = 0;         // sum of UncompressedSize over EntryList, mod 2^32
  std::int64_t ArchiveSize = 0;        // bytes in the archive file
  std::int64_t EndRecordOffset = -1;   // file offset of the end record, -1 while none is found
  TLocalFileHeader LocalHeader{};      // work records: the record being read or written
  TCentralFileHeader CentralHeader{};
  TEndOfCentralDir EndRecord{};
  std::uint8_t NameBuffer[kNameBufferBytes] = {};  // one name as stored, zero-terminated

  // ---- Shared buffers -------------------------------------------------
  // Window: extraction's output window and the compressor's input window;
  // the opening borrows it as scratch for the end-record search.
  std::uint8_t Window[kWindowBytes + kWindowSlackBytes] = {};

  // ---- CRC-32 (context/crc32.cpp), built at start-up ------------------
  std::uint32_t Crc32Table[256] = {};
};

extern TZipContext& Ctx;

// Start-up and shutdown of the library in a process (context/lifecycle.cpp):
// run from the shared object's constructor/destructor, or from DllMain.
void Startup();
void Shutdown();

}  // namespace kelo
