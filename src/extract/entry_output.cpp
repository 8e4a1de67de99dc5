#include "extract/entry_output.h"

#include <algorithm>
#include <vector>

#include "catalogue/entry_list.h"
#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "extract/aes_entries.h"
#include "extract/entry_decoding.h"
#include "extract/name_encoding.h"
#include "extract/output_names.h"
#include "extract/stream_buffers.h"
#include "methods/method_decoder.h"

namespace kelo {
namespace {

constexpr char kOk[] = " Ok.";
constexpr char kFileExists[] = " Skipped! File exists.";
// A folder entry whose folder the system does not make (its parent is a
// file, or the destination does not let it be made).
constexpr char kFolderRefused[] = " skipped. Can not create folder!";
constexpr char kBadCrc[] = " skipped. BAD CRC!";
// A name that ends in a separator, with data: neither a folder nor a file.
constexpr char kFolderWithData[] = " skipped. Folder entry with data!";
// A file written beside the one it replaces: "~ke" + a number + ".tmp".
constexpr char kStandInPrefix[] = "~ke";
constexpr char kStandInSuffix[] = ".tmp";
constexpr int kStandInAttempts = 1000;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void AddLine(TZipContext& Ctx, const std::string& name, std::string_view outcome) {
  if (Ctx.ResultLineHook != nullptr) return Ctx.ResultLineHook(Ctx, name, outcome);
  Ctx.OperResults.push_back(name, outcome);
}

void CloseOutput(TZipContext& Ctx) {
  if (Ctx.CurrentFileHandle != kNoFile) OsClose(Ctx.CurrentFileHandle);
  Ctx.CurrentFileHandle = kNoFile;
}

// Creates the output file new, never through a link; on failure, makes the
// folder it needs and tries once more. kNoFile when it still cannot be
// created, and `why` tells why. The folder may also have been made in
// between by another worker of the same extraction: then too the file is
// tried once more.
FileHandle CreateNewOutput(TZipContext& Ctx, const std::string& outputPath, CreateFailure& why) {
  FileHandle file = OsCreateOutput(outputPath, CreateMode::kNew, &why, Ctx.OutputText);
  if (file != kNoFile) return file;
  // The name taken already (a file, a folder, a link): nothing to retry.
  if (OsGetNameAttributes(outputPath, Ctx.OutputText) != kNoAttributes) return file;
  if (!FolderExists(Ctx.OutputFolder, Ctx.OutputText)) {
    ForceFolders(Ctx.OutputFolder, Ctx.OutputText);
  }
  return OsCreateOutput(outputPath, CreateMode::kNew, &why, Ctx.OutputText);
}

// The stand-in for a file that is replaced: a new file of a free temporary
// name in the same folder (so that it can be renamed over the old one),
// created exclusively. `standIn` receives its path.
FileHandle CreateStandIn(TZipContext& Ctx, const std::string& outputPath, std::string& standIn) {
  const std::size_t cut = outputPath.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? "" : outputPath.substr(0, cut + 1);
  std::uint8_t seed[4];
  OsRandomBytes(seed, 4, 256);  // a name nobody can plant in advance
  std::uint32_t number = LoadU32(seed);
  for (int attempt = 0; attempt < kStandInAttempts; ++attempt, ++number) {
    standIn = folder + kStandInPrefix + std::to_string(number) + kStandInSuffix;
    const FileHandle file = OsCreateOutput(standIn, CreateMode::kNew, nullptr, Ctx.OutputText);
    if (file != kNoFile) return file;
    // Not taken: it cannot be made.
    if (OsGetNameAttributes(standIn, Ctx.OutputText) == kNoAttributes) break;
  }
  return kNoFile;
}

// What this system restores of the entry's Unix metadata: on POSIX, for an
// entry made on Unix, the permission bits of its mode (of a file or folder,
// or of a mode that names no type; a link's say nothing of the file made in
// its place), masked by the umask and never with set-user-ID, set-group-ID
// or sticky, and the time of its timestamp field, to the second.
struct RestoredMetadata {
  bool setPermissions = false;
  std::uint32_t permissions = 0;
  bool setTime = false;
  std::int64_t time = 0;
};

RestoredMetadata UnixMetadataOf(const TZipContext& Ctx, bool folder) {
  RestoredMetadata restored;
  if (!kRestoresUnixMetadata || Ctx.EntryMadeBy != kMadeOnUnix) return restored;
  constexpr std::uint32_t kTypeBits = 0170000;
  const std::uint32_t mode = Ctx.EntryExternalAttr >> 16;
  const std::uint32_t type = mode & kTypeBits;
  if (mode != 0 && (type == 0 || type == (folder ? 0040000u : 0100000u))) {
    restored.setPermissions = true;
    restored.permissions = mode & 0777 & ~Ctx.CreationMask;
  }
  restored.setTime = Ctx.EntryHasUnixTime;
  restored.time = Ctx.EntryUnixTime;
  return restored;
}

}  // namespace

void StampFolders(TZipContext& Ctx) {
  std::vector<TZipContext::TFolderStamp>& stamps = Ctx.FolderStamps;
  // A folder inside another first: the outer one's permissions may close it.
  std::stable_sort(stamps.begin(), stamps.end(), [](const auto& a, const auto& b) {
    return a.Path.size() > b.Path.size();
  });
  for (const TZipContext::TFolderStamp& stamp : stamps) {
    OsStampFolder(stamp.Path, stamp.Text, stamp.SetTime, stamp.Time, stamp.SetPermissions,
                  stamp.Permissions);
  }
  stamps.clear();
}

bool FolderExists(const std::string& path, PathText text) {
  const std::uint32_t attributes = OsGetAttributes(path, text);
  return attributes != kNoAttributes && (attributes & kAttrFolder) != 0;
}

void ForceFolders(const std::string& path, PathText text) {
  // The climb from the folder itself towards the first one that exists
  // notes the folders it passes as lengths of prefixes of the path, in one
  // buffer; they are then made from the top down. Memory grows with the
  // path, not with its depth times its length.
  std::vector<std::size_t> missing;
  std::string folder;
  for (std::size_t length = path.size();;) {
    folder.assign(path, 0, length);
    if (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
    // A drive root ("C:") or nothing at all ends the climb. Relative
    // folders of one or two characters are made like any other.
    if (folder.empty() || IsBareDrive(folder) || FolderExists(folder, text)) break;
    missing.push_back(folder.size());
    const std::size_t parent = ParentFolderLength(folder);
    if (parent == folder.size()) break;
    length = parent;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    folder.assign(path, 0, *level);
    OsCreateFolder(folder, text);  // not checked: the caller tests what it needs
  }
}

void AlignBitCursor(TZipContext& Ctx) {
  if (Ctx.BitOffset > 7) {
    ++Ctx.ArchiveBufferIndex;
    Ctx.BitOffset -= 8;
  }
  if (Ctx.BitOffset > 0) {
    ++Ctx.ArchiveBufferIndex;
    Ctx.BitOffset = 0;
  }
}

bool MethodDecodable(std::uint16_t method, std::uint16_t flags, std::uint8_t aesStrength,
                     std::uint16_t aesMethod) {
  if ((flags & kFlagStrongEncryption) != 0) return false;
  if (method == kMethodAes) {
    // AES needs its extra field (strength and real method) and the
    // system's cryptography; what it holds is one of the other methods.
    if (aesStrength == 0 || !AesAvailable() || aesMethod == kMethodAes) return false;
    method = aesMethod;
  }
  return method == 0 || method == 8 || MethodDecoderAvailable(method);
}

bool MethodSupported(TZipContext& Ctx) {
  return MethodDecodable(Ctx.EntryMethod, Ctx.EntryFlags, Ctx.EntryAesStrength,
                         Ctx.EntryAesMethod);
}

void SkipEntry(TZipContext& Ctx, const std::string& name, std::string_view outcome) {
  AddLine(Ctx, name, outcome);
  ++Ctx.SkippedFiles;
  Ctx.BytesDone += Ctx.EntryUncompressedSize;
}

std::uint64_t EntryDataBytes(TZipContext& Ctx) {
  if ((Ctx.EntryFlags & kFlagEncrypted) == 0 && !EntryIsAes(Ctx)) return Ctx.EntryCompressedSize;
  const std::uint64_t overhead = EncryptionOverheadBytes(Ctx);
  return Ctx.EntryCompressedSize >= overhead ? Ctx.EntryCompressedSize - overhead : 0;
}

void ExtractEntry(TZipContext& Ctx) {
  Ctx.CurrentFileHandle = kNoFile;
  Ctx.EntryMadeNewFile = false;
  ++Ctx.FilesDone;
  const std::string_view storedName(reinterpret_cast<const char*>(Ctx.NameBuffer));
  // The result line shows the stored name; the file on disk is named from
  // what that name means, made safe by the same rules. A name that is itself
  // created as UTF-8 is read so for the line too (its device names).
  PathText diskText = PathText::kNative;
  const bool diskIsStored =
      DiskNameIsStored(storedName, Ctx.EntryFlags, Ctx.EntryUnicodePath, diskText);
  const PathText lineText = Ctx.EntryUnicodePath.empty() ? diskText : PathText::kNative;
  // The line's name is made in the context's own string, whose memory
  // serves entry after entry. With kept paths it is the whole safe name,
  // folder part and file name; without, the file name alone. A safe name
  // has '\\' between its parts, and only there.
  SafeStoredNameInto(storedName, lineText, Ctx.CurrentFileName);
  const auto fileNameStart = [](const std::string& safe) {
    const std::size_t cut = safe.rfind('\\');
    return cut == std::string::npos ? 0 : cut + 1;
  };
  std::size_t lineCut = fileNameStart(Ctx.CurrentFileName);
  if (!Ctx.KeepPaths) {
    Ctx.CurrentFileName.erase(0, lineCut);
    lineCut = 0;
  }
  // The disk name is, for most entries, the stored name read as the line
  // reads it: then it is made safe once, for both. Otherwise (a Unicode
  // Path name, a name read in code page 437, a name read as UTF-8 for the
  // disk only) it is made on its own.
  bool diskIsLine = diskIsStored && diskText == lineText;
  if (Ctx.Utf8Output && diskText == PathText::kNative) {
    // Output paths in UTF-8: where native names are UTF-8 already, only the
    // way they are read changes, and the name rules read them alike.
    diskText = PathText::kUtf8;
    diskIsLine = diskIsLine && kNativeNamesAreUtf8;
  }
  // The disk name below the destination: its folder part ends at diskCut
  // (with kept paths; without, the name is the file name alone).
  const std::string* diskName = &Ctx.CurrentFileName;
  std::size_t diskCut = lineCut;
  std::string otherName;
  if (!diskIsLine) {
    DiskName disk = DiskNameOf(storedName, Ctx.EntryFlags, Ctx.EntryUnicodePath);
    if (Ctx.Utf8Output && disk.text == PathText::kNative) {
      disk = {OsNativeToUtf8(disk.name), PathText::kUtf8};
    }
    SafeStoredNameInto(disk.name, disk.text, otherName);
    diskCut = fileNameStart(otherName);
    if (!Ctx.KeepPaths) {
      otherName.erase(0, diskCut);
      diskCut = 0;
    }
    diskName = &otherName;
  }
  const std::string_view diskFolder = std::string_view(*diskName).substr(0, diskCut);
  const std::string_view diskFile = std::string_view(*diskName).substr(diskCut);
  Ctx.OutputText = diskText;
  // The disk name, for a result hook, while the entry is reported.
  struct ReportedDiskName {
    TZipContext& Ctx;
    ~ReportedDiskName() { Ctx.ReportedDiskName = nullptr; }
  } const reported{Ctx};
  Ctx.ReportedDiskName = diskName;
  // A test creates nothing: the path on disk is not made at all.
  std::string outputPath;
  if (!Ctx.TestOnly) {
    Ctx.OutputFolder = diskText == PathText::kUtf8 ? Ctx.DestFolderUtf8 : Ctx.DestFolder;
    Ctx.OutputFolder += diskFolder;
    outputPath.reserve(Ctx.OutputFolder.size() + diskFile.size());
    outputPath.append(Ctx.OutputFolder).append(diskFile);
    Ctx.WrittenPath = outputPath;
  }

  // A path longer than the system takes in one piece is skipped before any
  // folder is made for it.
  const bool pathFits = Ctx.TestOnly || OsPathFits(outputPath, Ctx.OutputText);

  if (diskFile.empty()) {  // a folder entry
    if (Ctx.EntryUncompressedSize != 0) {
      SkipEntry(Ctx, Ctx.CurrentFileName, kFolderWithData);
      return;
    }
    if (Ctx.TestOnly) {
      AddLine(Ctx, Ctx.CurrentFileName, kOk);
      return;
    }
    if (!pathFits) {
      SkipEntry(Ctx, Ctx.CurrentFileName, kNameRefusedLine);
      return;
    }
    // An empty path (nothing kept of the name, and no destination) names
    // the current folder itself: there is nothing to make or report.
    if (outputPath.empty()) return;
    ForceFolders(outputPath, Ctx.OutputText);
    if (FolderExists(outputPath, Ctx.OutputText)) {
      AddLine(Ctx, Ctx.CurrentFileName, kOk);
      const RestoredMetadata restored = UnixMetadataOf(Ctx, true);
      if (restored.setTime || restored.setPermissions) {
        Ctx.FolderStamps.push_back({outputPath, Ctx.OutputText, restored.setTime, restored.time,
                                    restored.setPermissions, restored.permissions});
      }
      return;
    }
    // Something that is not a folder has the name, or the folder cannot be
    // made for another reason: the entry is skipped, the others go on.
    std::string name = outputPath;
    while (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.pop_back();
    const bool taken = !name.empty() && OsGetNameAttributes(name, Ctx.OutputText) != kNoAttributes;
    SkipEntry(Ctx, Ctx.CurrentFileName, taken ? kFileExists : kFolderRefused);
    return;
  }

  // Checked before any file is created: an existing file stays as it is.
  if (!MethodSupported(Ctx)) {
    if (Ctx.SkipUnsupported) return SkipEntry(Ctx, Ctx.CurrentFileName, kUnsupportedLine);
    Fail(Ctx, 2, Ctx.CurrentFileName, text::kOldMethod);
    return;
  }
  // Encrypted data too short for its encryption header: nothing behind the
  // declared data is read to check a password, and the entry is damaged.
  if (Ctx.EntryHeaderCut) {
    SkipEntry(Ctx, Ctx.CurrentFileName, kBadCrc);
    return;
  }

  // Where the data go: the output path itself, or, when the entry replaces
  // a file, a stand-in that takes the old file's place once the entry is
  // complete. An existing link of the name is never written through.
  std::string& writtenPath = Ctx.WrittenPath;
  bool replacing = false;
  if (!Ctx.TestOnly && !pathFits) {
    SkipEntry(Ctx, Ctx.CurrentFileName, kNameRefusedLine);
    return;
  }
  if (!Ctx.TestOnly) {
    CreateFailure why = CreateFailure::kNone;
    Ctx.CurrentFileHandle = CreateNewOutput(Ctx, outputPath, why);
    if (Ctx.CurrentFileHandle == kNoFile) {
      const std::uint32_t existing = OsGetNameAttributes(outputPath, Ctx.OutputText);
      const bool fileThere = existing != kNoAttributes && (existing & kAttrFolder) == 0;
      if (fileThere && !Ctx.OverwriteFiles) {
        SkipEntry(Ctx, Ctx.CurrentFileName, kFileExists);
        return;
      }
      if (fileThere && (existing & kAttrReadOnly) == 0) {
        Ctx.CurrentFileHandle = CreateStandIn(Ctx, outputPath, writtenPath);
        replacing = true;
      } else if (!fileThere && why == CreateFailure::kNameRefused) {
        SkipEntry(Ctx, Ctx.CurrentFileName, kNameRefusedLine);
        return;
      }
    }
    if (Ctx.CurrentFileHandle == kNoFile) {
      Fail(Ctx, 6, text::kErrorCreating, outputPath, text::kSpaceBang);
      return;
    }
  }

  DecodeEntryData(Ctx);
  // An entry that ended early (a truncated archive, damaged data) or had
  // more data than declared fails even when the CRC of the part written
  // happens to match; an AES entry whose code does not match fails too.
  const bool sound = EntryCheckSound(Ctx);
  // A failure of the copy (read, write, cancel) still ends the entry below:
  // its file is closed and, its CRC not matching, deleted.
  Ctx.RunningCrc ^= 0xFFFFFFFF;

  const RestoredMetadata restored = UnixMetadataOf(Ctx, false);
  if (Ctx.CurrentFileHandle != kNoFile) {
    if (restored.setTime) {
      OsSetFileTimeUtc(Ctx.CurrentFileHandle, restored.time);
    } else {
      OsSetFileTime(Ctx.CurrentFileHandle, Ctx.EntryModDate, Ctx.EntryModTime);
    }
    if (restored.setPermissions) OsSetPermissions(Ctx.CurrentFileHandle, restored.permissions);
    CloseOutput(Ctx);
  }
  // With a data descriptor, the read position moves on to it, the first
  // whole byte after the data. Its CRC is not needed: the central directory
  // has CRC and sizes (streaming writers leave them 0 in the local header,
  // and some write descriptors without a signature).
  if ((Ctx.EntryFlags & kFlagDataDescriptor) != 0) AlignBitCursor(Ctx);

  if (sound) {
    if (replacing &&
        !OsReplace(writtenPath, outputPath, Ctx.OutputText, restored.setPermissions)) {
      OsDelete(writtenPath, Ctx.OutputText);
      Fail(Ctx, 6, text::kErrorCreating, outputPath, text::kSpaceBang);
      return;
    }
    Ctx.EntryMadeNewFile = !Ctx.TestOnly && !replacing;
    AddLine(Ctx, Ctx.CurrentFileName, kOk);
  } else {
    ++Ctx.SkippedFiles;
    AddLine(Ctx, Ctx.CurrentFileName, Ctx.AesCodeFailed ? kAesCodeLine : kBadCrc);
    if (!Ctx.TestOnly) OsDelete(writtenPath, Ctx.OutputText);  // a replaced file stays as it was
  }
}

}  // namespace kelo
