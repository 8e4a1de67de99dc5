#include "extract/extract_driver.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "context/context.h"
#include "context/progress.h"
#include "context/results.h"
#include "crypt/pkware_cipher.h"
#include "extract/entry_output.h"
#include "extract/output_names.h"
#include "extract/stream_buffers.h"

namespace kelo {
namespace {

constexpr std::size_t kPasswordReadLimit = 255;
constexpr char kIncorrectPassword[] = " skipped. Incorrect password.!";

void FailDamagedHeader() { Fail(1, text::kLocalHeaderDamaged); }

// Makes sure `count` bytes at file offset `offset` are in ArchiveBuffer,
// loading it there when they are not wholly below ArchiveBufferLimit, and
// copies them to `out` (when given). Bytes that the file does not have make
// the local header damaged. False when the entry cannot go on.
bool Fetch(std::int64_t offset, std::int32_t count, std::uint8_t* out) {
  if (offset < 0 || offset + count > std::numeric_limits<std::int32_t>::max()) {
    FailDamagedHeader();
    return false;
  }
  if (offset < Ctx.ArchiveBufferPos ||
      offset + count > static_cast<std::int64_t>(Ctx.ArchiveBufferPos) + Ctx.ArchiveBufferLimit) {
    Ctx.ArchiveBufferPos = static_cast<std::int32_t>(offset);
    LoadArchiveBuffer();
    if (Ctx.ResultCode != 0) return false;
  }
  if (offset + count > static_cast<std::int64_t>(Ctx.ArchiveBufferPos) + Ctx.ArchiveBufferFill) {
    FailDamagedHeader();
    return false;
  }
  if (out != nullptr && count > 0) {
    std::memcpy(out, Ctx.ArchiveBuffer + (offset - Ctx.ArchiveBufferPos),
                static_cast<std::size_t>(count));
  }
  return true;
}

// The extra field is skipped unread. One longer than the buffer can hold is
// stepped over by loading the buffer at the data behind it.
bool SkipExtraField(std::int64_t offset, std::int32_t count) {
  if (count <= kArchiveBufferBytes - kReadAheadBytes) return Fetch(offset, count, nullptr);
  if (offset + count > Ctx.ArchiveSize) {
    FailDamagedHeader();
    return false;
  }
  return Fetch(offset + count, 0, nullptr);
}

void DecryptLoadedRest() {
  Ctx.CryptOffset = Ctx.ArchiveBufferIndex;
  Ctx.CryptCount = Ctx.ArchiveBufferFill - Ctx.ArchiveBufferIndex;
  if ((Ctx.LocalHeader.Flags & kFlagDataDescriptor) != 0) {
    DecryptToDescriptor();
  } else {
    DecryptCounted();
  }
}

}  // namespace

void SetExtractOptions(bool selectedOnly, const char* destFolder, const char* password,
                       KeloBool overwrite, KeloBool keepPaths, KeloBool testOnly,
                       KeloRunTimeInfoProc runTimeInfo) {
  Ctx.SelectedOnly = selectedOnly;
  Ctx.DestFolder = DestinationFolder(destFolder);
  Ctx.Password.clear();
  if (password != nullptr) {
    std::size_t length = 0;
    while (length < kPasswordReadLimit && password[length] != '\0') ++length;
    Ctx.Password.assign(password, length < kPasswordChars ? length : kPasswordChars);
  }
  Ctx.OverwriteFiles = overwrite != 0;
  Ctx.KeepPaths = keepPaths != 0;
  Ctx.TestOnly = testOnly != 0;
  Ctx.RunTimeInfoProc = runTimeInfo;
}

namespace {

// The password and the keys derived from it are wiped when an extraction
// ends, however it ends: every extraction is given its password anew.
struct ForgetPassword {
  ~ForgetPassword() {
    std::fill(Ctx.Password.begin(), Ctx.Password.end(), '\0');
    Ctx.Password.clear();
    Ctx.Key0 = Ctx.Key1 = Ctx.Key2 = 0;
  }
};

}  // namespace

void ExtractRange(std::int32_t first, std::int32_t last) {
  const ForgetPassword forget;
  Ctx.OperResults.clear();
  Ctx.ArchiveBufferPos = 0;
  Ctx.ArchiveBufferFill = 0;
  Ctx.ArchiveBufferIndex = 0;
  Ctx.ArchiveBufferLimit = 0;
  BeginProgress();
  if (last < first) return;

  for (std::int64_t i = first; i <= last; ++i) {
    // The list is looked up anew for every entry: a callback may have
    // changed it (the host owns that risk, the library must not fault).
    if (i < 0 || i >= static_cast<std::int64_t>(Ctx.EntryList.size())) continue;
    const TZFItem& item = Ctx.EntryList[static_cast<std::size_t>(i)];
    Ctx.CurrentEntry = static_cast<std::int32_t>(i);
    if (Ctx.SelectedOnly && item.Selected == 0) continue;
    const std::string fileName = item.FileName;
    const std::uint32_t centralCrc = item.Crc32;
    const auto centralPacked = static_cast<std::uint32_t>(item.CompressedSize);
    const auto centralSize = static_cast<std::uint32_t>(item.UncompressedSize);

    std::int64_t offset = item.LocalHeaderOffset;
    std::uint8_t raw[kLocalHeaderBytes];
    if (!Fetch(offset, kLocalHeaderBytes, raw)) return;
    offset += kLocalHeaderBytes;
    DecodeLocalHeader(raw, Ctx.LocalHeader);
    TLocalFileHeader& h = Ctx.LocalHeader;
    // A name that does not fit NameBuffer marks the header as damaged.
    if (h.Signature != kLocalHeaderSignature || h.NameLength >= kNameBufferBytes) {
      FailDamagedHeader();
      return;
    }
    if (!Fetch(offset, h.NameLength, Ctx.NameBuffer)) return;
    Ctx.NameBuffer[h.NameLength] = 0;
    offset += h.NameLength;
    if (!SkipExtraField(offset, h.ExtraLength)) return;
    offset += h.ExtraLength;
    Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(offset - Ctx.ArchiveBufferPos);

    // Streaming writers leave CRC and sizes 0 in the local header and write
    // them after the data; the central directory has them.
    if ((h.Flags & kFlagDataDescriptor) != 0) {
      h.Crc32 = centralCrc;
      h.CompressedSize = centralPacked;
      h.UncompressedSize = centralSize;
    }

    if ((h.Flags & kFlagEncrypted) != 0) {
      if (!Fetch(offset, kEncryptionHeaderBytes, Ctx.EncryptionHeader)) return;
      offset += kEncryptionHeaderBytes;
      Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(offset - Ctx.ArchiveBufferPos);
      Ctx.CryptRemaining = static_cast<std::int32_t>(h.CompressedSize) - kEncryptionHeaderBytes;
      if (!CheckPassword()) {
        Ctx.OperResults.push_back(fileName + kIncorrectPassword);
        ++Ctx.SkippedFiles;
        ++Ctx.FilesDone;
        AddCount(Ctx.BytesDone, h.UncompressedSize);
        continue;
      }
      DecryptLoadedRest();
    }

    ExtractEntry();
    if (Ctx.ResultCode != 0) return;
  }
}

}  // namespace kelo
