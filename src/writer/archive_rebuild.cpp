#include "writer/archive_rebuild.h"

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/archive_reads.h"
#include "catalogue/queries.h"
#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "writer/archive_writer.h"

namespace kelo {
namespace {

constexpr std::int32_t kBuildFailed = 11;

// The open archive's comment, as its end record gives it (what the file
// still holds of it).
std::string OldArchiveComment(TZipContext& Ctx) {
  if (Ctx.EndRecordOffset < 0 || Ctx.EndRecord.CommentLength == 0) return {};
  std::string comment(Ctx.EndRecord.CommentLength, '\0');
  const std::int32_t got =
      ReadArchiveAt(Ctx, static_cast<std::uint64_t>(Ctx.EndRecordOffset) + kEndRecordBytes,
                    comment.data(), static_cast<std::int32_t>(comment.size()));
  comment.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return comment;
}

// Where the old archive's first entry starts: what lies before it (a
// self-extractor's program) stays in front.
std::uint64_t OldArchivePrefix(const TZipContext& Ctx) {
  std::uint64_t first = Ctx.CentralDirStart;
  for (const TZFItem& entry : Ctx.EntryList) first = std::min(first, entry.LocalHeaderOffset);
  return first;
}

// Whether the entries lie apart as their local headers place them: each
// from its local header over the header's name and extra field and its
// data, in front of the central directory, sharing no byte with another.
// The opening's check knows the central records only; a local header's
// name and extra field may lead an entry over the next ones, and a copy
// would carry the bytes they share once for each entry. The local headers
// are read in the order of their offsets, a window of the archive at a
// time; one that cannot be read is left to the copy, which then fails.
bool EntriesLieApart(TZipContext& Ctx) {
  const std::vector<TZFItem>& list = Ctx.EntryList;
  std::vector<std::uint32_t> order(list.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return list[a].LocalHeaderOffset < list[b].LocalHeaderOffset;
  });
  const std::uint64_t entriesEnd = EntriesEnd(Ctx);
  constexpr std::int32_t kWindowBytes = 64 << 10;
  std::vector<std::uint8_t> window(kWindowBytes);
  std::uint64_t windowAt = 0;
  std::int32_t windowFill = 0;
  std::uint64_t reach = 0;  // where the entries before this one end, at the farthest
  for (const std::uint32_t i : order) {
    const TZFItem& entry = list[i];
    const std::uint64_t at = entry.LocalHeaderOffset;
    if (at < windowAt || at - windowAt + kLocalHeaderBytes > static_cast<std::uint64_t>(windowFill)) {
      windowAt = at;
      windowFill = std::max(ReadArchiveAt(Ctx, at, window.data(), kWindowBytes), 0);
    }
    if (at - windowAt + kLocalHeaderBytes > static_cast<std::uint64_t>(windowFill)) continue;
    const std::uint8_t* header = window.data() + (at - windowAt);
    if (LoadU32(header) != kLocalHeaderSignature) continue;
    if (at < reach) return false;
    const std::uint64_t dataAt =
        at + kLocalHeaderBytes + LoadU16(header + 26) + std::uint64_t{LoadU16(header + 28)};
    if (dataAt > entriesEnd || entry.CompressedSize > entriesEnd - dataAt) return false;
    reach = std::max(reach, dataAt + entry.CompressedSize);
  }
  return true;
}

// The finished archive takes the target's place in one step, so that there
// is always either the old or the new archive under its name. The old
// archive is closed for that (Windows does not replace an open file) and
// opened again when the replacement fails. An archive that is open while a
// new one is built is another file: it stays open.
void ReplaceTarget(TZipContext& Ctx) {
  const bool hadArchive = Ctx.ArchiveHandle != kNoFile && !Ctx.NewArchive;
  if (hadArchive) {
    OsClose(Ctx.ArchiveHandle);
    Ctx.ArchiveHandle = kNoFile;
  }
  // A new archive never replaces a file that appeared under its name.
  if (Ctx.NewArchive && OsGetAttributes(Ctx.TargetPath) != kNoAttributes) {
    Fail(Ctx, 11, text::kFile, Ctx.ArchiveName, text::kAlreadyExists);
    return;
  }
  if (!PutArchiveInPlace(Ctx)) {
    if (hadArchive) Ctx.ArchiveHandle = OsOpenForReading(Ctx.ArchiveName);
    return;
  }
  if (OpenArchive(Ctx, Ctx.ArchiveName) != 0) {
    Fail(Ctx, 11, text::kCanNotOpenUpdated, Ctx.ArchiveName);
  }
}

void RunBuild(TZipContext& Ctx) {
  BeginProgress(Ctx);
  Ctx.OperResults.clear();
  if (!Ctx.NewArchive) {
    Ctx.WriterComment = OldArchiveComment(Ctx);
    CopyArchivePrefix(Ctx, Ctx, OldArchivePrefix(Ctx));
    if (Ctx.ResultCode != 0) return;
  } else {
    Ctx.WriterComment.clear();
  }

  TEntryOptions options;
  options.Level = Ctx.CompressionLevel;
  options.Password = Ctx.Password;
  options.Cipher = Ctx.BuildCipher;
  options.ClearArchiveAttr = Ctx.ClearArchiveAttr;
  for (const TAFItem& item : Ctx.AddList) {
    if (item.Dropped) continue;
    TEntrySource source;
    source.Path = item.SourceName;
    source.IsFolder = item.IsFolder;
    WriteAddedEntry(Ctx, source, item.StoredName, options, false);
    if (Ctx.ResultCode != 0) break;
    ++Ctx.FilesDone;
    Ctx.OperResults.push_back(item.SourceName, " Ok.");
  }
  std::fill(options.Password.begin(), options.Password.end(), '\0');
  if (Ctx.ResultCode != 0) return;
  if (!Ctx.NewArchive) {
    for (const TZFItem& entry : Ctx.EntryList) {
      if (entry.Replaced) continue;
      CopyEntry(Ctx, Ctx, entry, {}, false);
      if (Ctx.ResultCode != 0) return;
    }
  }
  FinishArchive(Ctx);
  if (Ctx.ResultCode != 0) return;
  ReplaceTarget(Ctx);
}

}  // namespace

void AbandonBuild(TZipContext& Ctx) { AbandonArchive(Ctx); }

std::int32_t SetEncryption(TZipContext& Ctx, std::int32_t cipher) {
  TEntryCipher chosen = TEntryCipher::kTraditional;
  switch (cipher) {
    case KELO_CIPHER_TRADITIONAL:
      chosen = TEntryCipher::kTraditional;
      break;
    case KELO_CIPHER_AES128:
      chosen = TEntryCipher::kAes128;
      break;
    case KELO_CIPHER_AES192:
      chosen = TEntryCipher::kAes192;
      break;
    case KELO_CIPHER_AES256:
      chosen = TEntryCipher::kAes256;
      break;
    default:
      Fail(Ctx, kBuildFailed, text::kUnknownCipher, std::to_string(cipher), text::kSpaceBang);
      return kBuildFailed;
  }
  if (chosen != TEntryCipher::kTraditional && !AesAvailable()) {
    Fail(Ctx, kBuildFailed, text::kAesNotAvailable);
    return kBuildFailed;
  }
  Ctx.BuildCipher = chosen;
  return 0;
}

std::int32_t CompressFiles(TZipContext& Ctx, const char* password, std::int32_t level,
                           bool clearArchiveAttr, KeloRunTimeInfoProc runTimeInfo) {
  const ForgetPassword forget(Ctx);  // the password and the keys do not outlive the build
  // The password as given, whatever its length.
  Ctx.Password.assign(password != nullptr ? password : "");
  // Levels below 0 store, levels above 3 compress as 3.
  Ctx.CompressionLevel = std::clamp(level, 0, 3);
  Ctx.ClearArchiveAttr = clearArchiveAttr;
  Ctx.RunTimeInfoProc = runTimeInfo;
  if (QueuedItems(Ctx) == 0) return 0;
  // The output buffer and the source window, the compressor's arrays for
  // all the files of the build, and the window on the old archive.
  const WorkLease lease(Ctx, kStreamWork | kCentralWork |
                                 (Ctx.CompressionLevel != 0 ? kDeflateWork : 0u));

  // An update needs the old archive open: with none open, a file under the
  // target's name would be replaced by the queued items alone.
  if (!Ctx.NewArchive && Ctx.ArchiveHandle == kNoFile &&
      OsGetAttributes(Ctx.ArchiveName) != kNoAttributes) {
    Fail(Ctx, 11, text::kFile, Ctx.ArchiveName, text::kAlreadyExists);
    return kBuildFailed;
  }
  // Entries that share bytes would be copied once for each of them: an
  // update of such an archive refuses it, as extraction does, before any
  // file is made.
  if (!Ctx.NewArchive && (HasOverlappingEntries(Ctx) || !EntriesLieApart(Ctx))) {
    Fail(Ctx, 11, text::kOverlappingEntries);
    return kBuildFailed;
  }
  // The temporary file beside the target, before any file is read.
  if (!BeginFileArchive(Ctx, PathText::kNative)) return kBuildFailed;
  RunBuild(Ctx);
  if (Ctx.ResultCode != 0) {
    AbandonArchive(Ctx);
    return kBuildFailed;
  }
  return 0;
}

}  // namespace kelo
