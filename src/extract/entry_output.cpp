#include "extract/entry_output.h"

#include "catalogue/entry_list.h"
#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "extract/output_names.h"
#include "extract/stream_buffers.h"
#include "inflate/block_loop.h"

namespace kelo {
namespace {

constexpr char kOk[] = " Ok.";
constexpr char kFileExists[] = " Skipped! File exists.";
constexpr char kBadCrc[] = " skipped. BAD CRC!";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void AddLine(const std::string& name, const char* outcome) {
  Ctx.OperResults.push_back(name + outcome);
}

bool FileExists(const std::string& path) {
  const std::uint32_t attributes = OsGetAttributes(path);
  return attributes != kNoAttributes && (attributes & kAttrFolder) == 0;
}

void CloseOutput() {
  if (Ctx.CurrentFileHandle != kNoFile) OsClose(Ctx.CurrentFileHandle);
  Ctx.CurrentFileHandle = kNoFile;
}

// Opens the output file; on failure, makes the folder it needs and tries
// once more. kNoFile when it still cannot be created.
FileHandle CreateOutputFile(const std::string& outputPath) {
  const CreateMode mode = Ctx.OverwriteFiles ? CreateMode::kAlways : CreateMode::kNew;
  FileHandle file = OsCreateOutput(outputPath, mode);
  if (file == kNoFile) {
    const std::string folder = Ctx.KeepPaths ? Ctx.DestFolder + Ctx.EntryFolder : Ctx.DestFolder;
    if (!FolderExists(folder)) {
      ForceFolders(folder);
      file = OsCreateOutput(outputPath, mode);
    }
  }
  return file;
}

}  // namespace

bool FolderExists(const std::string& path) {
  const std::uint32_t attributes = OsGetAttributes(path);
  return attributes != kNoAttributes && (attributes & kAttrFolder) != 0;
}

void ForceFolders(const std::string& path) {
  std::string folder = path;
  if (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
  // A drive root ("C:") or nothing at all ends the climb. Relative folders
  // of one or two characters are made like any other.
  if (folder.empty() || IsBareDrive(folder)) return;
  if (FolderExists(folder)) return;
  const std::string parent = ParentFolder(folder);
  if (parent != folder) ForceFolders(parent);
  OsCreateFolder(folder);  // not checked: the caller tests what it needs
}

void AlignBitCursor() {
  if (Ctx.BitOffset > 7) {
    ++Ctx.ArchiveBufferIndex;
    Ctx.BitOffset -= 8;
  }
  if (Ctx.BitOffset > 0) {
    ++Ctx.ArchiveBufferIndex;
    Ctx.BitOffset = 0;
  }
}

void CopyStoredEntry() {
  if (Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex < kRefillThresholdBytes) {
    RefillArchiveBuffer();
    if (Ctx.ResultCode != 0) return;
  }
  // Stopped early (the archive ended, or ResultCode): the entry stays
  // incomplete and fails its CRC check.
  if (!CopyArchiveBytes(static_cast<std::int32_t>(Ctx.LocalHeader.UncompressedSize))) return;
  FlushWhenEntryComplete();
}

void ExtractEntry() {
  Ctx.CurrentFileHandle = kNoFile;
  ++Ctx.FilesDone;
  SplitStoredName(SafeStoredName(reinterpret_cast<const char*>(Ctx.NameBuffer)), Ctx.EntryFolder,
                  Ctx.EntryFile, Ctx.EntryExt);
  Ctx.CurrentFileName = Ctx.KeepPaths ? Ctx.EntryFolder + Ctx.EntryFile : Ctx.EntryFile;
  const std::string outputPath = Ctx.DestFolder + Ctx.CurrentFileName;

  if (Ctx.EntryFile.empty()) {  // a folder entry
    if (Ctx.TestOnly) {
      AddLine(Ctx.CurrentFileName, kOk);
      return;
    }
    ForceFolders(outputPath);
    if (FolderExists(outputPath)) AddLine(Ctx.CurrentFileName, kOk);
    return;
  }

  if (!Ctx.TestOnly) {
    Ctx.CurrentFileHandle = CreateOutputFile(outputPath);
    if (Ctx.CurrentFileHandle == kNoFile) {
      if (!Ctx.OverwriteFiles && FileExists(outputPath)) {
        AddLine(Ctx.CurrentFileName, kFileExists);
        ++Ctx.SkippedFiles;
        AddCount(Ctx.BytesDone, Ctx.LocalHeader.UncompressedSize);
        return;
      }
      Fail(6, text::kErrorCreating, outputPath, text::kSpaceBang);
      return;
    }
  }

  Ctx.BitOffset = 0;
  Ctx.EntryBytesOut = 0;
  Ctx.FlushStart = 0;
  Ctx.WindowPos = 0;
  Ctx.RunningCrc = 0xFFFFFFFF;
  switch (Ctx.LocalHeader.Method) {
    case 0:
      CopyStoredEntry();
      break;
    case 8:
      InflateEntry();
      break;
    default:
      Fail(2, Ctx.CurrentFileName, text::kOldMethod);
      CloseOutput();  // the empty file stays
      return;
  }
  // A failure of the copy (read, write, cancel) still ends the entry below:
  // its file is closed and, its CRC not matching, deleted.
  Ctx.RunningCrc ^= 0xFFFFFFFF;

  if (Ctx.CurrentFileHandle != kNoFile) {
    OsSetFileTime(Ctx.CurrentFileHandle, Ctx.LocalHeader.ModDate, Ctx.LocalHeader.ModTime);
    CloseOutput();
  }
  // With a data descriptor, the read position moves on to it, the first
  // whole byte after the data. Its CRC is not needed: the driver has put the
  // central directory's CRC and sizes into LocalHeader (streaming writers
  // leave them 0 there, and some write descriptors without a signature).
  if ((Ctx.LocalHeader.Flags & kFlagDataDescriptor) != 0) AlignBitCursor();

  // An entry that ended early (a truncated archive, damaged Deflate data)
  // fails even when the CRC of the part written happens to match.
  const bool complete =
      Ctx.EntryBytesOut >= static_cast<std::int32_t>(Ctx.LocalHeader.UncompressedSize) &&
      !(Ctx.LocalHeader.Method == 8 && Ctx.StreamDamaged);
  if (complete && Ctx.RunningCrc == Ctx.LocalHeader.Crc32) {
    AddLine(Ctx.CurrentFileName, kOk);
  } else {
    ++Ctx.SkippedFiles;
    AddLine(Ctx.CurrentFileName, kBadCrc);
    if (!Ctx.TestOnly) OsDelete(outputPath);
  }
}

}  // namespace kelo
