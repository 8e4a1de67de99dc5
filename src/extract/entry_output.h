// Writing one entry to disk (or only checking it, in test mode).
//
// Owns: EntryFolder, EntryFile, EntryExt, CurrentFileName, CurrentFileHandle.
// Reads: DestFolder, KeepPaths, OverwriteFiles, TestOnly, LocalHeader,
// NameBuffer. Counters: FilesDone, BytesDone, SkippedFiles.
// Called by: the extraction driver. Calls: the stored copy and the
// stream buffers, the platform layer.
#pragma once

#include <string>

namespace kelo {

// The entry whose local header is in LocalHeader and whose name is in
// NameBuffer, with ArchiveBufferIndex at its first data byte: creates its
// folder or file below DestFolder, decodes it, checks its CRC, sets the
// file's time and adds its result line. A fatal condition is left in
// ResultCode.
void ExtractEntry();

// Copies the data of a stored entry through Window to the output.
void CopyStoredEntry();

// Moves the input to the next whole byte after a Deflate stream.
void AlignBitCursor();

// True when the path names an existing folder.
bool FolderExists(const std::string& path);

// Creates the folder and any missing parents; reports nothing.
void ForceFolders(const std::string& path);

}  // namespace kelo
