// The name split, and the queries and selection over EntryList.
//
// Reads and writes: EntryList (Selected bytes only). Called by: the opening,
// the query exports, extraction.
#include "catalogue/entry_list.h"

#include <algorithm>
#include <cstring>

#include "catalogue/queries.h"
#include "context/context.h"
#include "context/progress.h"

namespace kelo {

namespace {

// Where the file name and the extension start in `name`. Looking from the
// last character towards the first: a separator ends the file name (and the
// scan); a dot starts the extension while the extension is still empty, so
// "x.y." keeps looking past its final dot and takes "y.".
struct NameSplit {
  std::size_t fileNameStart = 0;
  std::size_t fileExtStart = 0;
};

NameSplit FindSplit(std::string_view name) {
  NameSplit split{0, name.size()};
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') {
      split.fileNameStart = i + 1;
      break;
    }
    if (name[i] == '.' && split.fileExtStart == name.size()) split.fileExtStart = i + 1;
  }
  return split;
}

}  // namespace

void SplitStoredName(const std::string& storedName, std::string& filePath,
                     std::string& fileName, std::string& fileExt) {
  const NameSplit split = FindSplit(storedName);
  filePath.assign(storedName, 0, split.fileNameStart);
  for (char& c : filePath) c = c == '/' ? '\\' : c;
  fileName.assign(storedName, split.fileNameStart);
  fileExt.assign(storedName, split.fileExtStart);
}

void TZFItem::SetStoredName(std::string_view storedName) {
  storedName = storedName.substr(0, storedName.find('\0'));
  const NameSplit split = FindSplit(storedName);
  StoredLength = static_cast<std::uint32_t>(storedName.size());
  FileNameStart = static_cast<std::uint32_t>(split.fileNameStart);
  FileExtStart = static_cast<std::uint32_t>(split.fileExtStart);
  char* out = Names.Reset(storedName.size() + 1 + split.fileNameStart);
  std::memcpy(out, storedName.data(), storedName.size());
  out[storedName.size()] = '\0';
  char* path = out + storedName.size() + 1;
  for (std::size_t i = 0; i < split.fileNameStart; ++i) {
    path[i] = storedName[i] == '/' ? '\\' : storedName[i];
  }
  HasUnicodePath = false;
}

void TZFItem::SetUnicodePath(std::string_view name) {
  const std::string_view zero("\0", 1);
  Names.Append(zero);
  Names.Append(name);
  HasUnicodePath = true;
}

char* TEntryTexts::Reset(std::size_t size) {
  Release();
  if (size >= kLocalBytes) SetHeap(new char[size + 1]);
  size_ = static_cast<std::uint32_t>(size);
  char* out = data();
  out[size] = '\0';
  return out;
}

void TEntryTexts::Append(std::string_view more) {
  if (more.empty()) return;
  const std::size_t held = size_;
  const std::size_t size = held + more.size();
  if (size < kLocalBytes) {
    std::memcpy(local_ + held, more.data(), more.size());
    local_[size] = '\0';
    size_ = static_cast<std::uint32_t>(size);
    return;
  }
  char* grown = new char[size + 1];
  std::memcpy(grown, data(), held);
  std::memcpy(grown + held, more.data(), more.size());
  grown[size] = '\0';
  Release();
  SetHeap(grown);
  size_ = static_cast<std::uint32_t>(size);
}

std::string TZFItem::UpperName() const {
  std::string upper(FilePath());
  upper += FileName();
  return UpperCaseAscii(upper);
}

std::string UpperCaseAscii(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

TZFItem* EntryAt(TZipContext& Ctx, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= Ctx.EntryList.size()) return nullptr;
  return &Ctx.EntryList[static_cast<std::size_t>(index)];
}

std::int32_t SelectedFileCount(TZipContext& Ctx) {
  std::int32_t count = 0;
  for (const TZFItem& item : Ctx.EntryList) {
    if (item.Selected != 0) ++count;
  }
  return count;
}

std::int32_t SelectedByteCount(TZipContext& Ctx) {
  std::uint64_t sum = 0;
  for (const TZFItem& item : Ctx.EntryList) {
    if (item.Selected != 0) sum += item.UncompressedSize;
  }
  return Low32(sum);
}

bool HasOverlappingEntries(const TZipContext& Ctx) {
  return std::any_of(Ctx.EntryList.begin(), Ctx.EntryList.end(),
                     [](const TZFItem& item) { return item.Overlaps; });
}

std::uint64_t EntriesEnd(const TZipContext& Ctx) {
  const auto endRecord =
      static_cast<std::uint64_t>(Ctx.EndRecordOffset >= 0 ? Ctx.EndRecordOffset : Ctx.ArchiveSize);
  return Ctx.CentralDirStart < endRecord ? Ctx.CentralDirStart : endRecord;
}

}  // namespace kelo
