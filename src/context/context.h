// TZipContext: the record of one owner's state, how it reaches its work
// areas, and the tables that every record shares.
//
// One record per owner. Every internal operation takes the record it works
// on as its first parameter, `TZipContext& Ctx`, and reports failures
// through Ctx.ResultCode / Ctx.LastErrorText; functions that touch no state
// take none. Records share nothing that changes: any number of them may be
// in use at once, each by one thread at a time.
//
// The process context. The 27 exports work on one record in static storage
// for the life of the library in the process (context/lifecycle.cpp), so
// through them there is one open archive, one entry list, one result code
// and one error text at a time. Only the exports and start-up/shutdown reach
// it, through ProcessContext(); each export binds `Ctx` to it at its top.
// Tests and fuzzers reach it the same way.
//
// Work blocks and leases. The record holds scalars, texts, lists and small
// records only: a fresh one costs a few KiB. The large arrays live in four
// work blocks, grouped by who uses them:
//   TStreamWork   ArchiveBuffer, Window, NameBuffer, and the code lengths of
//                 the Huffman block in hand        extraction and building
//   TInflateWork  the decoder's tables and the table builder's scratch
//   TDeflateWork  the compressor's chains, symbols, frequencies and trees
//   TCentralWork  CentralBuffer                    opening
// The record reaches each array through a pointer member of the array's own
// name (`Ctx.Window`, `Ctx.LitLenSubtables` ...), so `Ctx.Window[i]` and
// `Ctx.Window + n` mean what they would for the array itself; the sizes are
// the named constants below, never `sizeof` of a member. A WorkLease binds
// the blocks an operation needs for its duration: a missing block is
// allocated (zeroed) and bound, and released when the lease that allocated
// it ends; a block already bound stays as it is, so leases nest. An
// allocation that fails throws std::bad_alloc, which every entry point
// already turns into its operation's failure. Opening, extraction, building
// and the compressor each take their lease at their entry points. The
// process context is bound to statically allocated blocks from the start and
// never lets them go: its operations allocate no block, and its arrays keep
// their addresses for the life of the process.
//
// Shared tables. The tables built once at start-up and only read afterwards
// (the CRC-32 tables, the fixed code's decoding tables, the length and
// distance code lookups) form one process-wide TSharedTables, read through
// SharedTables(). Startup builds them when the library is loaded, before any
// export or other record can run; nothing else is shared between records.
//
// Positional reads. Every read of the open archive goes through
// ReadArchiveAt(Ctx, offset, ...) (catalogue/archive_reads.h) onto the
// platform's OsReadAt: readers keep file offsets, never a file position, so
// several readers can share one handle.
//
// The fields of the record are grouped under one banner per owner, so a
// reader sees who writes what.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "catalogue/entry_list.h"
#include "catalogue/zip_records.h"
#include "context/platform.h"
#include "context/results.h"
#include "inflate/deflate_tables.h"
#include "kelo.h"
#include "writer/addition_queue.h"
#include "writer/archive_writer.h"
#include "writer/name_index.h"

// Under AddressSanitizer, poisoned gaps stand between the large arrays of a
// work block (and of the shared tables): an index that ran from one array
// into the next would otherwise go unseen, since they live in one object.
// Startup poisons the gaps of the static blocks, a lease those of the blocks
// it allocates.
#if defined(__SANITIZE_ADDRESS__)
#define KELO_POISONED_GAPS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELO_POISONED_GAPS 1
#endif
#endif
#ifdef KELO_POISONED_GAPS
#define KELO_GAP(name) alignas(8) std::uint8_t name[64] = {};
#define KELO_BLOCK_GAP(name) alignas(8) std::uint8_t name[64];
#else
#define KELO_GAP(name)
#define KELO_BLOCK_GAP(name)
#endif

namespace kelo {

struct TAesCipher;  // crypt/aes_crypt.h

// Names of every length the format allows (65 535 bytes) are read, followed
// by a terminating zero.
inline constexpr int kNameBufferBytes = 65536;
static_assert(kNameBufferBytes > 0xFFFF, "any 16-bit name length fits, with its zero");
// Extraction's output window and the compressor's input window; the slack
// behind it takes a match copy of up to 258 bytes that starts below 65536.
inline constexpr int kWindowBytes = 65536;
inline constexpr int kWindowSlackBytes = 512;
// The end record is searched for in the last 65 557 bytes of the file: a
// 22-byte record plus a comment of at most 65 535 bytes.
inline constexpr int kEndSearchBytes = 22 + 65535;
// The opening reads the central directory through CentralBuffer, in large
// reads. One central record (46 bytes, then a name, an extra field and a
// comment of up to 65 535 bytes each) always fits in it whole.
inline constexpr int kCentralBufferBytes = 256 * 1024;
static_assert(kCentralBufferBytes >= 46 + 3 * 65535, "a central record fits the buffer");
static_assert(kEndSearchBytes <= kCentralBufferBytes, "the end-record search uses it too");
// The archive window: 32 KiB of file bytes, then a margin. Decoders read
// 32-bit words up to 16 bytes ahead of their position (ArchiveBufferLimit),
// and the descriptor test of the cipher looks up to 15 bytes past the last
// valid byte; the builder's output may run up to 260 bytes past 32 KiB
// before it is flushed.
inline constexpr int kArchiveBufferBytes = 32768;
inline constexpr int kArchiveBufferMarginBytes = 260;
inline constexpr int kReadAheadBytes = 16;  // ArchiveBufferLimit = ArchiveBufferFill - 16
static_assert(kArchiveBufferMarginBytes >= kReadAheadBytes);
// Before a stored copy (and before each Deflate block) the producer refills
// when fewer than this many bytes remain unread.
inline constexpr int kRefillThresholdBytes = 1024;
inline constexpr int kPaceMilliseconds = 200;  // the callback runs at most this often
// Decoding tables: a 9-bit first level, 64-entry subtables for codes of 10
// to 15 bits. A build takes at most one subtable per symbol, so 290
// literal/length and 32 distance subtables cannot run out.
inline constexpr int kFirstLevelBits = 9;
inline constexpr int kFirstLevelSlots = 1 << kFirstLevelBits;
inline constexpr int kSubtableBits = 6;
inline constexpr int kSubtableSlots = 1 << kSubtableBits;
inline constexpr int kLitLenSubtableCount = 290;
inline constexpr int kDistSubtableCount = 32;
inline constexpr int kCodeLenSlots = 128;  // 7-bit direct table, no second level
static_assert(kFirstLevelBits + kSubtableBits == 15, "two levels reach the longest code");
// The compressor: source chunks of 32 KiB slide through Window behind 32 KiB
// of history; 16-bit hashes of three bytes index HashHead; a block holds
// 32768 symbol entries (a match takes two), ended after the step that
// reaches that count; a block that fills at the end of a chunk is ended
// after the next chunk's first step, so at most 32771 are ever held.
inline constexpr int kChunkBytes = 32768;
inline constexpr int kHashSlots = 65536;
inline constexpr int kHashPrevSlots = kWindowBytes + 16;  // HashPrev[pos + 1] for pos up to 65535
inline constexpr std::uint16_t kNoPosition = 0xFFFF;      // a chain's "no earlier position"
inline constexpr int kBlockSymbols = 32768;
inline constexpr int kSymBufEntries = 32800;
inline constexpr int kLitLenSymbols = 286;  // 0..255 literals, 256 end of block, 257..285 lengths
inline constexpr int kDistSymbols = 30;
inline constexpr int kCodeLenSymbols = 19;
inline constexpr int kTreeNodes = 2 * kLitLenSymbols - 1;  // leaves and internal nodes
// The match search compares up to 258 bytes from pos + 1, which may lie at
// 65535, and the four-byte test reaches pos + 259: all inside the slack.
static_assert(kWindowSlackBytes >= 260, "the match search reads past the data");
static_assert(kSymBufEntries >= kBlockSymbols + 3, "two matches after 32767 entries");
// The literal/length decode table: an 11-bit first level and 16-entry
// subtables for codes of 12 to 15 bits, at most one per symbol (288). The
// distance decode table: the 9-bit first level and the 64-entry subtables.
inline constexpr int kLitLenFastBits = 11;
inline constexpr int kLitLenFastFirstSlots = 1 << kLitLenFastBits;
inline constexpr int kLitLenFastSubBits = 15 - kLitLenFastBits;
inline constexpr int kLitLenFastSubSlots = 1 << kLitLenFastSubBits;
inline constexpr int kLitLenFastSlots = kLitLenFastFirstSlots + 288 * kLitLenFastSubSlots;
inline constexpr int kDistFastSlots = kFirstLevelSlots + kDistSubtableCount * kSubtableSlots;

// The lengths arrays of the decoder and the table builder's scratch.
inline constexpr int kLitLenLengthSlots = 321;  // HLIT + HDIST lengths of a header in one run
inline constexpr int kDistLengthSlots = 32;
inline constexpr int kFixedLitLenLengthSlots = 300;
inline constexpr int kLengthCountSlots = 17;  // code lengths 0..16
inline constexpr int kSortedSlots = 320;
inline constexpr int kSortCountSlots = 257;  // the compressor's counting sort, per byte value + 1

// ---- Work blocks ----------------------------------------------------------

// Extraction and building: the window on the archive (the builder's output
// buffer), the output (or the compressor's input) window, one stored name,
// and the code lengths of the Huffman block in hand, which the decoder reads
// from a block's header and the compressor builds.
// The arrays that the hot loops walk start on cache lines.
struct TStreamWork {
  alignas(64) std::uint8_t Window[kWindowBytes + kWindowSlackBytes];
  KELO_BLOCK_GAP(GapAfterWindow)
  alignas(64) std::uint8_t ArchiveBuffer[kArchiveBufferBytes + kArchiveBufferMarginBytes];
  KELO_BLOCK_GAP(GapAfterArchiveBuffer)
  std::uint8_t NameBuffer[kNameBufferBytes];
  KELO_BLOCK_GAP(GapAfterNameBuffer)
  std::uint32_t LitLenLengths[kLitLenLengthSlots];
  KELO_BLOCK_GAP(GapAfterLitLenLengths)
  std::uint32_t DistLengths[kDistLengthSlots];
  KELO_BLOCK_GAP(GapAfterDistLengths)
};

// Inflate: the layout and decode tables of the three alphabets, and the
// table builder's scratch.
struct TInflateWork {
  std::uint32_t LitLenTable[kFirstLevelSlots];
  KELO_BLOCK_GAP(GapAfterLitLenTable)
  std::uint32_t LitLenSubtables[kLitLenSubtableCount][kSubtableSlots];
  KELO_BLOCK_GAP(GapAfterLitLenSubtables)
  std::uint32_t DistTable[kFirstLevelSlots];
  KELO_BLOCK_GAP(GapAfterDistTable)
  std::uint32_t DistSubtables[kDistSubtableCount][kSubtableSlots];
  KELO_BLOCK_GAP(GapAfterDistSubtables)
  std::uint32_t CodeLenTable[kCodeLenSlots];
  KELO_BLOCK_GAP(GapAfterCodeLenTable)
  std::uint32_t CodeLenLengths[kCodeLenSymbols];
  KELO_BLOCK_GAP(GapAfterCodeLenLengths)
  alignas(64) std::uint32_t LitLenFast[kLitLenFastSlots];
  KELO_BLOCK_GAP(GapAfterLitLenFast)
  alignas(64) std::uint32_t DistFast[kDistFastSlots];
  KELO_BLOCK_GAP(GapAfterDistFast)
  std::uint32_t LengthCount[kLengthCountSlots];
  std::uint32_t SortedLengths[kSortedSlots];
  std::uint32_t SortedSymbols[kSortedSlots];
  std::uint32_t SortedCodes[kSortedSlots];
  KELO_BLOCK_GAP(GapAfterSortedCodes)
};

// Deflate: the hash chains, the symbols of the block being collected and
// their frequencies, the codes, and the tree builders' scratch.
struct TDeflateWork {
  std::uint16_t HashHead[kHashSlots];
  KELO_BLOCK_GAP(GapAfterHashHead)
  // Every head holds kNoPosition: true between the files of the compressor
  // (ForgetChains), false once a search hashed, and in a block just made
  // (its heads are zeros, which name position 0).
  bool HeadsEmpty;
  std::uint16_t HashPrev[kHashPrevSlots];
  KELO_BLOCK_GAP(GapAfterHashPrev)
  std::uint32_t SymBuf[kSymBufEntries];
  KELO_BLOCK_GAP(GapAfterSymBuf)
  std::uint32_t LitFreq[kLitLenSymbols];
  KELO_BLOCK_GAP(GapAfterLitFreq)
  std::uint32_t DistFreq[kDistSymbols];
  KELO_BLOCK_GAP(GapAfterDistFreq)
  std::uint32_t LitLenCodes[kLitLenSymbols];
  std::uint32_t DistCodes[kDistSymbols];
  std::uint32_t CLLengths[kCodeLenSymbols];
  std::uint32_t CLCodes[kCodeLenSymbols];
  std::uint32_t CLFreq[kCodeLenSymbols];
  KELO_BLOCK_GAP(GapAfterCLFreq)
  std::uint32_t RleList[kLitLenSymbols + kDistSymbols];
  KELO_BLOCK_GAP(GapAfterRleList)
  std::uint32_t TreeWeight[kTreeNodes];
  std::int32_t TreeParent[kTreeNodes];
  std::uint32_t TreeDepth[kTreeNodes];
  std::uint16_t SortedLeaves[kLitLenSymbols];
  std::uint16_t SortScratch[kLitLenSymbols];
  std::uint32_t SortCountLow[kSortCountSlots];
  std::uint32_t SortCountHigh[kSortCountSlots];
  KELO_BLOCK_GAP(GapAfterSortCounts)
};

// Opening: the central directory is read through it.
struct TCentralWork {
  std::uint8_t CentralBuffer[kCentralBufferBytes];
  KELO_BLOCK_GAP(GapAfterCentralBuffer)
};

// ---- Shared tables --------------------------------------------------------

// Built by Startup when the library is loaded, read-only afterwards, by any
// number of records at once.
struct TSharedTables {
  // CRC-32 (context/crc32.cpp).
  std::uint32_t Crc32Table[256];
  KELO_BLOCK_GAP(GapAfterCrc32Table)
  // Crc32LowByte[b]: the low byte of Crc32Table[b], which the cipher's key
  // chain needs a cycle earlier than the whole entry.
  std::uint8_t Crc32LowByte[256];
  // Crc32Slice[k][b]: the register change of byte b followed by k + 1 zero
  // bytes, for eight bytes a step (same result as the byte-wise rule).
  std::uint32_t Crc32Slice[7][256];
  KELO_BLOCK_GAP(GapAfterCrc32Slice)
  // The fixed code of Inflate (inflate/huffman_tables.cpp): its decode
  // tables (a first level only: no fixed code is longer than 9 bits), and
  // the layout tables and lengths that a fixed block restores.
  std::uint32_t FixedLitLenFast[kLitLenFastFirstSlots];
  std::uint32_t FixedDistFast[kFirstLevelSlots];
  std::uint32_t FixedLitLenTable[kFirstLevelSlots];
  std::uint32_t FixedDistTable[kFirstLevelSlots];
  std::uint32_t FixedLitLenLengths[kFixedLitLenLengthSlots];
  std::uint32_t FixedDistLengths[kDistLengthSlots];
  KELO_BLOCK_GAP(GapAfterFixedDistLengths)
  // The compressor's code lookups (deflate/match_search.cpp).
  std::uint32_t LengthCodeOf[kMaxMatch + 1];   // length 3..258 -> code 1..29
  std::uint32_t DistCodeOf[kMaxDistance + 1];  // distance 1..32768 -> code 0..29
  KELO_BLOCK_GAP(GapAfterDistCodeOf)
};

// The blocks and the tables are plain arrays without initialisers: a static
// one is zero before any code runs (no initialiser could run after Startup
// and undo it), and zeroed memory is an allocated one.
static_assert(std::is_trivially_default_constructible_v<TStreamWork> &&
              std::is_trivially_default_constructible_v<TInflateWork> &&
              std::is_trivially_default_constructible_v<TDeflateWork> &&
              std::is_trivially_default_constructible_v<TCentralWork> &&
              std::is_trivially_default_constructible_v<TSharedTables>);

// The one instance (context/lifecycle.cpp). Only Startup's builders write it.
extern TSharedTables SharedTableStore;

inline const TSharedTables& SharedTables() {
  return SharedTableStore;
}

// ---- The record -----------------------------------------------------------

// InputEnd while no entry is decoded: the file's end is the only limit.
inline constexpr std::uint64_t kNoInputEnd = ~std::uint64_t{0};

// The per-entry objects of decoding that live on the heap: the decoder of a
// method behind the pump (methods/method_decoder.h) and the AES cipher
// (crypt/aes_crypt.h), each released with its entry (extract/entry_decoding.cpp).
struct TMethodDecoder;
struct TAesCipher;
struct TReleaseMethodDecoder {
  void operator()(TMethodDecoder* decoder) const;
};
struct TReleaseAesCipher {
  void operator()(TAesCipher* cipher) const;
};

struct TZipContext {
  // ---- Results of the last operation (context/results.cpp) -------------
  std::int32_t ResultCode = 0;           // 0 = success, else the code of the failure
  std::string LastErrorText;             // empty after a reset
  TResultLines OperResults;              // one line per file handled
  std::int32_t SkippedFiles = 0;         // entries skipped by the last extraction

  // ---- The running operation (exports/running_operation.cpp) -----------
  // The extraction or build under way on the context, and the thread that
  // runs it (the address of a variable of that thread's own): while it
  // runs, a call from inside its callback that would change the context is
  // refused.
  std::uint8_t RunningOperation = 0;  // 0 none, 1 an extraction, 2 a build
  const void* RunningThread = nullptr;

  // ---- Work blocks (context/work_blocks.cpp) ----------------------------
  // The blocks bound now; null while none is. The array pointers of each
  // section below point into them.
  TStreamWork* StreamWork = nullptr;
  TInflateWork* InflateWork = nullptr;
  TDeflateWork* DeflateWork = nullptr;
  TCentralWork* CentralWork = nullptr;

  // ---- The open archive (catalogue/open_archive.cpp) --------------------
  std::string ArchiveName;             // path of the open (or last opened) archive
  FileHandle ArchiveHandle = kNoFile;  // open for reading while an archive is open
  // An archive held in memory (opened by OpenMemoryArchive): its bytes,
  // which the caller keeps unchanged while it is open; ArchiveHandle is
  // kNoFile then. Null for an archive file.
  const std::uint8_t* ArchiveMemory = nullptr;
  std::uint64_t ArchiveMemorySize = 0;
  // Reads of the archive (ReadArchiveAt) see nothing at or past this
  // offset: an entry stream's input ends where its entry's declared data
  // ends. kNoReadEnd otherwise.
  std::uint64_t ReadEnd = ~std::uint64_t{0};
  std::vector<TZFItem> EntryList;      // central directory order
  std::uint64_t TotalBytes = 0;        // sum of UncompressedSize over EntryList
  std::int64_t ArchiveSize = 0;        // bytes in the archive file
  std::int64_t EndRecordOffset = -1;   // file offset of the end record, -1 while none is found
  // Bytes in front of the archive (a self-extractor's program, or anything
  // put before it): every offset the directory gives is shifted by this much.
  std::uint64_t ArchiveShift = 0;
  // The directory as the end record (or the Zip64 end record) gives it.
  std::uint64_t CentralDirStart = 0;  // file offset, shift included
  std::uint64_t CentralDirBytes = 0;
  std::uint64_t CentralDirEntries = 0;
  TLocalFileHeader LocalHeader{};      // work records: the record being read or written
  TCentralFileHeader CentralHeader{};
  TEndOfCentralDir EndRecord{};
  std::uint8_t* NameBuffer = nullptr;  // [kNameBufferBytes] one name as stored, zero-terminated
  // CentralBuffer [kCentralBufferBytes]: file bytes [CentralBufferPos,
  // CentralBufferPos + CentralBufferFill) while the directory is read; the
  // scratch area of the end-record search before that.
  std::uint8_t* CentralBuffer = nullptr;
  std::uint64_t CentralBufferPos = 0;
  std::int32_t CentralBufferFill = 0;

  // ---- Progress and cancellation (context/progress.cpp) ---------------
  KeloRunTimeInfoProc RunTimeInfoProc = nullptr;  // null: no callback
  // A handle's progress function (kelo_progress_fn of kelo_archive.h),
  // called where RunTimeInfoProc would be, with its user pointer, FilesDone,
  // BytesDone and BytesTotal; an answer other than 0 cancels.
  std::int32_t(KELO_API* HandleProgress)(void* user, std::uint64_t entriesDone,
                                         std::uint64_t bytesDone,
                                         std::uint64_t bytesTotal) = nullptr;
  void* HandleProgressUser = nullptr;
  std::uint64_t BytesTotal = 0;  // what the running operation will have handled at its end
  std::uint32_t LastCallbackTick = 0;  // tick of the last pacing interval (ms, wraps)
  std::atomic<std::uint8_t> CancelFlag{0};  // set by zCancelOperation, from any thread
  std::int32_t FilesDone = 0;  // entries or files handled by the running (or last) operation
  std::uint64_t BytesDone = 0;  // uncompressed bytes handled (the host reads the low 32 bits)

  // ---- Extraction options (extract/extract_driver.cpp) ----------------
  std::string DestFolder;  // plain prefix of every output path: empty or ending in a separator
  std::string DestFolderUtf8;  // the same in UTF-8, the prefix of UTF-8 output paths
  std::string Password;    // any length; empty = none
  bool OverwriteFiles = false;
  bool KeepPaths = false;
  bool TestOnly = false;
  bool SelectedOnly = false;
  // What the handles' extraction (kelo_extract) asks beyond the exports':
  // an entry of a method or encryption that cannot be decoded is skipped
  // with a line instead of ending the run; every output path is taken in
  // UTF-8 (the destination is DestFolderUtf8); the entries are those of
  // ExtractOrder, in its order (first..last index it; null: the list's own
  // order); and each result line goes to ResultLineHook (with its name and
  // outcome, while CurrentEntry is the entry's index) instead of OperResults.
  bool SkipUnsupported = false;
  bool Utf8Output = false;
  const std::vector<std::uint64_t>* ExtractOrder = nullptr;
  void (*ResultLineHook)(TZipContext& Ctx, std::string_view name, std::string_view outcome) =
      nullptr;
  void* ResultLineUser = nullptr;
  std::int32_t CurrentEntry = -1;  // index in EntryList of the entry being handled
  // The entry being handled as its central directory record lists it: what
  // extraction believes. The local header (LocalHeader) only locates the data.
  std::uint16_t EntryMethod = 0;
  std::uint16_t EntryFlags = 0;
  std::uint16_t EntryModTime = 0;
  std::uint16_t EntryModDate = 0;
  std::uint32_t EntryCrc32 = 0;
  std::uint64_t EntryCompressedSize = 0;  // includes a 12-byte encryption header
  std::uint64_t EntryUncompressedSize = 0;  // output never goes past it
  std::string EntryUnicodePath;  // the name of its Unicode Path field; empty: none
  // Its data are encrypted but shorter than the encryption header.
  bool EntryHeaderCut = false;
  std::uint8_t EntryMadeBy = 0;       // the system of its "version made by"
  std::uint32_t EntryExternalAttr = 0;
  bool EntryHasUnixTime = false;      // EntryUnixTime holds its timestamp field's time
  std::uint32_t EntryUnixTime = 0;
  // The umask the extraction masks restored permissions with, read at its
  // start.
  std::uint32_t CreationMask = 0;
  // Folders whose time and permissions are set once the extraction is done
  // (their contents would change the time, and a folder without write
  // permission would take no contents).
  struct TFolderStamp {
    std::string Path;
    PathText Text = PathText::kNative;
    bool SetTime = false;
    std::int64_t Time = 0;
    bool SetPermissions = false;
    std::uint32_t Permissions = 0;
  };
  std::vector<TFolderStamp> FolderStamps;
  std::uint8_t EncryptionHeader[kEncryptionHeaderBytes] = {};
  KELO_GAP(GapAfterEncryptionHeader)

  // ---- Entry output (extract/entry_output.cpp) ------------------------
  std::string CurrentFileName;  // output name relative to DestFolder
  // The file on disk: named from what the stored name means (see
  // name_encoding.h), which the result lines do not show.
  std::string OutputFolder;     // the folder it goes into, DestFolder included
  std::string WrittenPath;      // the file being written (a stand-in when replacing)
  // The entry just extracted made a new file at WrittenPath (it replaced
  // none): what an extraction with workers takes back of an entry done
  // behind the end of its run.
  bool EntryMadeNewFile = false;
  // While ExtractEntry reports the entry: the name its file or folder has
  // below the destination (with '\\', in the way OutputText reads them;
  // without kept paths, the file name alone), for a result hook that hands
  // the path on; null at any other time.
  const std::string* ReportedDiskName = nullptr;
  PathText OutputText = PathText::kNative;  // how the calls read those paths
  FileHandle CurrentFileHandle = kNoFile;  // the output file while it is open

  // ---- Extraction stream buffers (extract/stream_buffers.cpp) ---------
  // ArchiveBuffer [kArchiveBufferBytes + kArchiveBufferMarginBytes]: a
  // window on the archive file. Invariant after every load and successful
  // refill: the next read of the file is at offset ArchiveBufferPos +
  // ArchiveBufferFill, and ArchiveBufferLimit = ArchiveBufferFill - 16.
  std::uint8_t* ArchiveBuffer = nullptr;
  std::int64_t ArchiveBufferPos = 0;    // file offset of ArchiveBuffer[0]
  std::int32_t ArchiveBufferIndex = 0;  // next unread byte
  std::int32_t ArchiveBufferFill = 0;   // valid bytes, 0..32768
  std::int32_t ArchiveBufferLimit = 0;  // readers consume freely below this index
  // Window [kWindowBytes + kWindowSlackBytes]: extraction's output window
  // (the decoder's 32 KiB history in its upper half) and the compressor's
  // input window.
  std::uint8_t* Window = nullptr;
  std::int32_t WindowPos = 0;      // next byte to produce, 0..65536 + 258
  std::int32_t FlushStart = 0;     // first byte not yet flushed
  std::int32_t FlushCount = 0;     // bytes the next FlushWindow hands on
  std::uint64_t EntryBytesOut = 0;  // bytes of the entry flushed so far
  std::uint32_t RunningCrc = 0;    // CRC-32 register of the entry (pre-inverted)
  bool CrcUnused = false;          // the entry stores no CRC (AE-2): none is computed
  std::int32_t BitOffset = 0;      // the decoder's bit cursor, reset with the window

  bool InputEnded = false;         // the last load or refill reached InputEnd or the file's end
  // The file offset where the bytes a decoder may take end: the end of the
  // entry's data (its declared compressed size) while an entry is decoded;
  // kNoInputEnd otherwise. Loads and refills read nothing behind it.
  std::uint64_t InputEnd = kNoInputEnd;
  // While InputEnd cuts short the bytes loaded from ArchiveBufferHeldPos on:
  // how many the buffer held (the next local header may be among them);
  // -1 when nothing is held back.
  std::int32_t ArchiveBufferHeld = -1;
  std::int64_t ArchiveBufferHeldPos = 0;

  // ---- Inflate (inflate/*.cpp) ------------------------------------------
  // Table entries (see inflate/huffman_tables.h): a symbol (0 .. 2^31 - 1),
  // 2^31 + 128 * k for subtable k, or 0xFFFFFFFF for an empty slot. The
  // tables are in TInflateWork, the lengths in TStreamWork (the compressor
  // builds its lengths there too).
  std::uint8_t FinalBlockFlag = 0;  // final-block bit of the block header read last
  bool StreamDamaged = false;       // the entry's Deflate data cannot be decoded
  std::uint32_t* LitLenTable = nullptr;                        // [kFirstLevelSlots]
  std::uint32_t (*LitLenSubtables)[kSubtableSlots] = nullptr;  // [kLitLenSubtableCount]
  std::uint32_t NextLitLenSubtable = 0;
  std::uint32_t* DistTable = nullptr;                        // [kFirstLevelSlots]
  std::uint32_t (*DistSubtables)[kSubtableSlots] = nullptr;  // [kDistSubtableCount]
  std::uint32_t NextDistSubtable = 0;
  std::uint32_t* CodeLenTable = nullptr;    // [kCodeLenSlots]
  std::uint32_t* LitLenLengths = nullptr;   // [kLitLenLengthSlots]: also all lengths of a
                                            // dynamic header in one run
  std::uint32_t* DistLengths = nullptr;     // [kDistLengthSlots]
  std::uint32_t* CodeLenLengths = nullptr;  // [kCodeLenSymbols]
  std::uint32_t LitLenCount = 0;   // HLIT + 257
  std::uint32_t DistCount = 0;     // HDIST + 1
  std::uint32_t CodeLenCount = 0;  // HCLEN + 4
  // LitLenFast [kLitLenFastSlots] / DistFast [kDistFastSlots]: the decode
  // tables, derived from the tables above in the same pass (format in
  // inflate/huffman_tables.h): a first level, then the subtables that the
  // build hands out behind it. The fixed code's are built once, in the
  // shared tables; LitLenDecode / DistDecode point at the ones the current
  // block uses (the fixed ones, or the working ones of a dynamic block).
  std::uint32_t* LitLenFast = nullptr;
  std::uint32_t* DistFast = nullptr;
  const std::uint32_t* LitLenDecode = SharedTableStore.FixedLitLenFast;
  const std::uint32_t* DistDecode = SharedTableStore.FixedDistFast;
  // Scratch of the table builder: symbols by code length, and their codes.
  std::uint32_t* LengthCount = nullptr;    // [kLengthCountSlots]
  std::uint32_t* SortedLengths = nullptr;  // [kSortedSlots]
  std::uint32_t* SortedSymbols = nullptr;  // [kSortedSlots]
  std::uint32_t* SortedCodes = nullptr;    // [kSortedSlots]

  // ---- Entry decoding and entry streams (extract/entry_decoding.cpp,
  // extract/entry_stream.cpp) -------------------------------------------
  // One producer per method fills Window and hands each full window on
  // through FlushWindow. With PauseAtFlush (an entry stream) a flush hands
  // nothing on: it counts the bytes (CRC, size, BytesDone), leaves them in
  // Window as PendingStart/PendingCount for the stream to take, and the
  // producer stops (FlushPaused) where it stands, to go on at the next read
  // once the window has slid (ResumeAfterFlush).
  bool PauseAtFlush = false;
  bool FlushPaused = false;
  std::int32_t PendingStart = 0;   // index in Window of the first byte not yet taken
  std::int32_t PendingCount = 0;   // bytes waiting there
  std::uint8_t DecodeStage = 0;    // where a paused producer goes on (entry_decoding.cpp)
  std::uint8_t InflateStage = 0;   // where a paused Inflate goes on (block_loop.cpp)
  std::uint64_t StoredLeft = 0;    // bytes the stored copy in hand still has to copy
  std::uint64_t EntryDataStart = 0;  // archive offset of the entry's first data byte
  std::uint8_t StreamState = 0;    // the entry stream's: begun, decoding, ended, failed
  // The method the entry's data is compressed with: EntryMethod, or the
  // method of an AES entry's extra field.
  std::uint16_t EntryDataMethod = 0;
  // The decoder of a method behind the pump, made when its entry starts;
  // null for stored and Deflate. The producer of the pump keeps no history
  // in Window (the decoder has its own): a full window starts again at 0.
  std::unique_ptr<TMethodDecoder, TReleaseMethodDecoder> PumpDecoder;
  bool WindowWithoutHistory = false;

  // ---- AES entries (extract/entry_decoding.cpp, the driver) -------------
  // Of an entry of method 99: its AES extra field as the central record
  // holds it (AesStrength 0: none), its cipher once the password has been
  // checked (RefillArchiveBuffer decrypts through it, and the cipher takes
  // the encrypted bytes into the authentication code), and the archive
  // offset of its stored authentication code, where its data end.
  std::uint8_t EntryAesVersion = 0;
  std::uint8_t EntryAesStrength = 0;
  std::uint16_t EntryAesMethod = 0;
  std::unique_ptr<TAesCipher, TReleaseAesCipher> AesCipher;
  std::uint64_t AesCodeOffset = 0;
  // The code has been checked against all of the entry's data, and matched
  // (AesCodeMatched) or not (AesCodeFailed, which makes the entry damaged).
  bool AesCodeMatched = false;
  bool AesCodeFailed = false;

  // ---- Temporary archive of a build (the archive writer creates it; the
  // compressor's output goes to it through FlushArchiveBuffer) ----------
  std::string TempArchiveName;
  FileHandle TempArchiveHandle = kNoFile;

  // ---- Addition queue (writer/addition_queue.cpp) ----------------------
  // Queued additions, in the order the archive gets them; an item whose
  // name was queued again later is Dropped.
  std::vector<TAFItem> AddList;
  bool NewArchive = false;           // the target is new: no entries to keep
  // Names matched in constant time: EntryList by its stored names (built
  // at the first OrderFile after an opening), AddList by its items' names;
  // the folded ones where the file system folds case (Windows).
  TNameIndex EntryIndex{NameKey::kSeparators};
  TNameIndex EntryFoldedIndex{NameKey::kFolded};
  TNameIndex QueueIndex{NameKey::kSeparators};
  TNameIndex QueueFoldedIndex{NameKey::kFolded};
  bool EntryIndexBuilt = false;
  // The entry indexes give the last entry of a key; each entry's link to
  // the one before it of the same key (kNone: the first).
  std::vector<std::uint32_t> EntrySameKey;
  std::vector<std::uint32_t> EntrySameFolded;

  // ---- Rebuild (writer/archive_rebuild.cpp) ------------------------------
  std::int32_t CompressionLevel = 0;  // 0 stores; 1..3 deflate with MaxChain 6, 40, 400
  bool ClearArchiveAttr = false;     // clear the archive bit of each added file
  // The cipher of the builds' encrypted files (zSetEncryption); it stays
  // until it is set again.
  TEntryCipher BuildCipher = TEntryCipher::kTraditional;

  // ---- Archive writer (writer/archive_writer.cpp) -----------------------
  // Where a file archive goes: ArchiveName with its links followed, read
  // as TargetText says.
  std::string TargetPath;
  PathText TargetText = PathText::kNative;
  bool OutputToMemory = false;       // the archive goes to OutputBytes, not to a file
  std::vector<std::uint8_t> OutputBytes;
  std::vector<TWrittenEntry> WrittenEntries;  // file order
  std::vector<std::string> AddedRecords;      // central records of the entries written here
  std::vector<std::string> NewNames;          // names of entries copied under another name
  std::vector<TZipContext*> CopySources;      // the records copied from
  std::string WriterComment;                  // the archive comment
  // The source of the entry being written: its whole size (as its file had
  // it when it was opened), and its bytes when it is a memory block.
  std::uint64_t SourceSize = 0;
  const std::uint8_t* SourceMemory = nullptr;
  // The AES cipher of the entry being written, while its data are written:
  // FlushArchiveBuffer encrypts ArchiveBuffer from OutputCipherFrom on before
  // the bytes go out (deflate/compressor_io.cpp).
  TAesCipher* OutputCipher = nullptr;
  std::int32_t OutputCipherFrom = 0;
  // CentralBuffer as a window on a copied-from archive: bytes [CopyCachePos,
  // CopyCachePos + CopyCacheFill) of CopyCacheSource's.
  const TZipContext* CopyCacheSource = nullptr;
  std::uint64_t CopyCachePos = 0;
  std::int32_t CopyCacheFill = 0;

  // ---- Deflate compressor (deflate/*.cpp) ------------------------------
  // Input (deflate/compressor_io.cpp). Window holds the chunk read last and
  // the 32 KiB before it; WindowPos is one past its last byte (0..65536).
  std::int32_t ChunkStart = 0;       // index in Window of the chunk read last; 0 for a file's first
  std::int32_t ChunkLen = 0;         // bytes of that chunk, 1..32768
  std::int64_t SourceBytesRead = 0;  // bytes of the source file read so far
  // Output bits not yet stored in ArchiveBuffer: the low BitOffset bits
  // (0..15 between PutBits calls) are valid, all higher bits are 0.
  std::uint32_t BitBuffer = 0;
  // Match search (deflate/match_search.cpp). The arrays are in TDeflateWork.
  std::int32_t MaxChain = 0;  // chain budget: 6, 40 or 400 for the levels 1, 2, 3
  std::int32_t TooFar = 0;    // longest distance of a match of length 3: 512 or 8192
  // The chains hold window positions in 16 bits: only 0..65533 are ever
  // entered (a hashed position has two bytes behind it), and kNoPosition,
  // 0xFFFF, stands for every "no earlier position" (any negative value of a
  // signed reading, to which a slide may also bring a position). Half the
  // size of 32-bit entries keeps the chains and Window in the second-level
  // cache together; the chains, and so the streams, are the same.
  std::uint16_t* HashHead = nullptr;  // [kHashSlots] newest position of each hash
  // HashPrev [kHashPrevSlots]: HashPrev[p] is the previous position with the
  // hash of p. Every entry is below its own index (a block starts zeroed:
  // position 0), so a chain walk only goes down; entries are not cleared
  // between files.
  std::uint16_t* HashPrev = nullptr;
  // SymBuf [kSymBufEntries]: symbol entries of the block being collected: a
  // literal byte, or a match as two entries, (extra << 16) | (256 + length
  // code) and (extra << 16) | distance code.
  std::uint32_t* SymBuf = nullptr;
  std::int32_t SymCount = 0;
  std::uint32_t* LitFreq = nullptr;   // [kLitLenSymbols] entry 256 is set to 1 by EndBlock
  std::uint32_t* DistFreq = nullptr;  // [kDistSymbols]
  // Block coding (deflate/huffman_blocks.cpp). Codes are stored
  // bit-reversed, first bit in bit 0, ready for PutBits. The code lengths
  // themselves go into LitLenLengths and DistLengths (with LitLenCount and
  // DistCount), which the decoder shares.
  std::uint32_t* LitLenCodes = nullptr;  // [kLitLenSymbols]
  std::uint32_t* DistCodes = nullptr;    // [kDistSymbols]
  std::uint32_t* CLLengths = nullptr;    // [kCodeLenSymbols]
  std::uint32_t* CLCodes = nullptr;      // [kCodeLenSymbols]
  std::uint32_t* CLFreq = nullptr;       // [kCodeLenSymbols]
  // RleList [kLitLenSymbols + kDistSymbols]: the run-length coded lengths:
  // symbol in the low 16 bits, its extra value in the high 16 bits; at most
  // one entry per length sent.
  std::uint32_t* RleList = nullptr;
  std::int32_t RleCount = 0;
  // Scratch of the tree builders: leaves, then internal nodes in the order
  // they are made.
  std::uint32_t* TreeWeight = nullptr;     // [kTreeNodes]
  std::int32_t* TreeParent = nullptr;      // [kTreeNodes]
  std::uint32_t* TreeDepth = nullptr;      // [kTreeNodes]
  std::uint16_t* SortedLeaves = nullptr;   // [kLitLenSymbols] used symbols by frequency
  std::uint16_t* SortScratch = nullptr;    // [kLitLenSymbols] after the low-byte pass
  std::uint32_t* SortCountLow = nullptr;   // [kSortCountSlots]
  std::uint32_t* SortCountHigh = nullptr;  // [kSortCountSlots]

  // ---- Traditional cipher (crypt/pkware_cipher.cpp) -------------------
  std::uint32_t Key0 = 0, Key1 = 0, Key2 = 0;
  std::int32_t CryptOffset = 0;     // index in ArchiveBuffer of the first byte to process
  std::int32_t CryptCount = 0;      // bytes to process
  std::uint64_t CryptRemaining = 0;  // counted decryption: encrypted bytes not yet decrypted
};

// Binding a block sets the record's block pointer and its array pointers;
// null unbinds them. Constant expressions, so that the process context can
// be bound to its static blocks before any code runs.
constexpr void BindStreamWork(TZipContext& Ctx, TStreamWork* block) {
  Ctx.StreamWork = block;
  Ctx.ArchiveBuffer = block != nullptr ? block->ArchiveBuffer : nullptr;
  Ctx.Window = block != nullptr ? block->Window : nullptr;
  Ctx.NameBuffer = block != nullptr ? block->NameBuffer : nullptr;
  Ctx.LitLenLengths = block != nullptr ? block->LitLenLengths : nullptr;
  Ctx.DistLengths = block != nullptr ? block->DistLengths : nullptr;
}

constexpr void BindInflateWork(TZipContext& Ctx, TInflateWork* block) {
  Ctx.InflateWork = block;
  Ctx.LitLenTable = block != nullptr ? block->LitLenTable : nullptr;
  Ctx.LitLenSubtables = block != nullptr ? block->LitLenSubtables : nullptr;
  Ctx.DistTable = block != nullptr ? block->DistTable : nullptr;
  Ctx.DistSubtables = block != nullptr ? block->DistSubtables : nullptr;
  Ctx.CodeLenTable = block != nullptr ? block->CodeLenTable : nullptr;
  Ctx.CodeLenLengths = block != nullptr ? block->CodeLenLengths : nullptr;
  Ctx.LitLenFast = block != nullptr ? block->LitLenFast : nullptr;
  Ctx.DistFast = block != nullptr ? block->DistFast : nullptr;
  Ctx.LengthCount = block != nullptr ? block->LengthCount : nullptr;
  Ctx.SortedLengths = block != nullptr ? block->SortedLengths : nullptr;
  Ctx.SortedSymbols = block != nullptr ? block->SortedSymbols : nullptr;
  Ctx.SortedCodes = block != nullptr ? block->SortedCodes : nullptr;
  // The working decode tables go with the block: the fixed ones stay.
  Ctx.LitLenDecode = SharedTableStore.FixedLitLenFast;
  Ctx.DistDecode = SharedTableStore.FixedDistFast;
}

constexpr void BindDeflateWork(TZipContext& Ctx, TDeflateWork* block) {
  Ctx.DeflateWork = block;
  Ctx.HashHead = block != nullptr ? block->HashHead : nullptr;
  Ctx.HashPrev = block != nullptr ? block->HashPrev : nullptr;
  Ctx.SymBuf = block != nullptr ? block->SymBuf : nullptr;
  Ctx.LitFreq = block != nullptr ? block->LitFreq : nullptr;
  Ctx.DistFreq = block != nullptr ? block->DistFreq : nullptr;
  Ctx.LitLenCodes = block != nullptr ? block->LitLenCodes : nullptr;
  Ctx.DistCodes = block != nullptr ? block->DistCodes : nullptr;
  Ctx.CLLengths = block != nullptr ? block->CLLengths : nullptr;
  Ctx.CLCodes = block != nullptr ? block->CLCodes : nullptr;
  Ctx.CLFreq = block != nullptr ? block->CLFreq : nullptr;
  Ctx.RleList = block != nullptr ? block->RleList : nullptr;
  Ctx.TreeWeight = block != nullptr ? block->TreeWeight : nullptr;
  Ctx.TreeParent = block != nullptr ? block->TreeParent : nullptr;
  Ctx.TreeDepth = block != nullptr ? block->TreeDepth : nullptr;
  Ctx.SortedLeaves = block != nullptr ? block->SortedLeaves : nullptr;
  Ctx.SortScratch = block != nullptr ? block->SortScratch : nullptr;
  Ctx.SortCountLow = block != nullptr ? block->SortCountLow : nullptr;
  Ctx.SortCountHigh = block != nullptr ? block->SortCountHigh : nullptr;
}

constexpr void BindCentralWork(TZipContext& Ctx, TCentralWork* block) {
  Ctx.CentralWork = block;
  Ctx.CentralBuffer = block != nullptr ? block->CentralBuffer : nullptr;
}

// The blocks a lease asks for.
enum WorkBlocks : std::uint32_t {
  kStreamWork = 1,
  kInflateWork = 2,
  kDeflateWork = 4,
  kCentralWork = 8,
};

// Binds the blocks of `blocks` that the record lacks for the life of the
// lease: allocated zeroed, and released (and unbound) when the lease ends.
// Blocks already bound are left alone. Throws std::bad_alloc, with nothing
// allocated, when a block cannot be had.
class WorkLease {
 public:
  WorkLease(TZipContext& context, std::uint32_t blocks);
  ~WorkLease();
  WorkLease(const WorkLease&) = delete;
  WorkLease& operator=(const WorkLease&) = delete;

 private:
  TZipContext& Ctx;
  std::uint32_t allocated_ = 0;
};

// Wipes the password and the keys derived from it when it goes out of
// scope: an extraction or a build ends without them, however it ends, and
// each one is given its password anew.
struct ForgetPassword {
  explicit ForgetPassword(TZipContext& context) : Ctx(context) {}
  ForgetPassword(const ForgetPassword&) = delete;
  ForgetPassword& operator=(const ForgetPassword&) = delete;
  ~ForgetPassword() {
    std::fill(Ctx.Password.begin(), Ctx.Password.end(), '\0');
    Ctx.Password.clear();
    Ctx.Key0 = Ctx.Key1 = Ctx.Key2 = 0;
    Ctx.AesCipher.reset();  // its keys are wiped as it goes
    Ctx.PumpDecoder.reset();
  }
  TZipContext& Ctx;
};

// The record of the 27 exports (context/lifecycle.cpp): bound to its static
// work blocks from the start, never destroyed.
TZipContext& ProcessContext();

// Start-up and shutdown of the library in a process (context/lifecycle.cpp):
// run from the shared object's constructor/destructor, or from DllMain.
// Startup builds the shared tables; both act on the process context.
void Startup();
void Shutdown();

}  // namespace kelo
