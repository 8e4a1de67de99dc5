// Writing one entry to disk (or only checking it, in test mode).
//
// Owns: CurrentFileName, OutputFolder, WrittenPath, OutputText,
// CurrentFileHandle, ReportedDiskName.
// Reads: DestFolder, DestFolderUtf8, KeepPaths, OverwriteFiles, TestOnly,
// the entry's central values (EntryMethod ..., EntryUnicodePath),
// NameBuffer. Counters: FilesDone, BytesDone, SkippedFiles.
// Called by: the extraction driver. Calls: the stored copy and the
// stream buffers, the platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "context/platform.h"

namespace kelo {

struct TZipContext;

// The result line of an entry whose name the system does not take (too
// long for the file system): it is skipped and the others go on.
inline constexpr std::string_view kNameRefusedLine = " skipped. Name too long or invalid!";
// The result line of an entry of a method or encryption that cannot be
// decoded, when the run goes on (SkipUnsupported).
inline constexpr std::string_view kUnsupportedLine =
    " skipped. Compression method or encryption not supported!";

// The result line of an AES entry whose authentication code does not match
// its data: altered or damaged, and skipped as an entry of a bad CRC is.
inline constexpr std::string_view kAesCodeLine = " skipped. BAD AES authentication code!";

// The entry of EntryMethod, EntryFlags, EntryCrc32 and the entry sizes,
// whose stored name is in NameBuffer, with ArchiveBufferIndex at its first
// data byte: checks its method, creates its folder or file below DestFolder
// (a file that it replaces is written under a temporary name beside it and
// put in its place only when the entry is complete), decodes it, checks its
// CRC, sets the file's time and adds its result line. A fatal condition is
// left in ResultCode.
void ExtractEntry(TZipContext& Ctx);

// Gives the folders noted in FolderStamps their times and permissions,
// deepest first, and forgets them: the end of every extraction.
void StampFolders(TZipContext& Ctx);

// Whether the entry's method and flags can be decoded: stored, Deflate or
// a method the build's pump decodes, without a strong-encryption cipher
// (flag bit 6); for AES (method 99), when the build has the cryptography
// and the entry's AES extra field names such a method.
bool MethodSupported(TZipContext& Ctx);
// The same for an entry of these central values (the AES ones of its
// 0x9901 field, strength 0 when it has none).
bool MethodDecodable(std::uint16_t method, std::uint16_t flags, std::uint8_t aesStrength,
                     std::uint16_t aesMethod);

// Adds the line `name` + `outcome` for an entry that is passed over:
// counted as skipped, its declared size as done.
void SkipEntry(TZipContext& Ctx, const std::string& name, std::string_view outcome);

// The bytes of the entry's data that its compressed size gives, without
// the encryption header.
std::uint64_t EntryDataBytes(TZipContext& Ctx);

// Moves the input to the next whole byte after a Deflate stream.
void AlignBitCursor(TZipContext& Ctx);

// True when the path names an existing folder.
bool FolderExists(const std::string& path, PathText text = PathText::kNative);

// Creates the folder and any missing parents; reports nothing.
void ForceFolders(const std::string& path, PathText text = PathText::kNative);

}  // namespace kelo
