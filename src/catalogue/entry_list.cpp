// The name split, and the queries and selection over EntryList.
//
// Reads and writes: EntryList (Selected bytes only). Called by: the opening,
// the query exports, extraction.
#include "catalogue/entry_list.h"

#include "catalogue/queries.h"
#include "context/context.h"
#include "context/progress.h"

namespace kelo {

void SplitStoredName(const std::string& storedName, std::string& filePath,
                     std::string& fileName, std::string& fileExt) {
  std::string name = storedName;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  filePath.clear();
  fileName.clear();
  fileExt.clear();
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '\\') {
      fileName = name.substr(i + 1);
      filePath = name.substr(0, i + 1);
      break;
    }
    // Only the first dot seen that leaves a non-empty extension counts, so
    // "x.y." keeps looking past its final dot and takes "y.".
    if (name[i] == '.' && fileExt.empty()) fileExt = name.substr(i + 1);
  }
  if (filePath.empty()) fileName = name;
}

std::string UpperCaseAscii(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

TZFItem* EntryAt(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= Ctx.EntryList.size()) return nullptr;
  return &Ctx.EntryList[static_cast<std::size_t>(index)];
}

std::int32_t SelectedFileCount() {
  std::int32_t count = 0;
  for (const TZFItem& item : Ctx.EntryList) {
    if (item.Selected != 0) ++count;
  }
  return count;
}

std::int32_t SelectedByteCount() {
  std::uint64_t sum = 0;
  for (const TZFItem& item : Ctx.EntryList) {
    if (item.Selected != 0) sum += item.UncompressedSize;
  }
  return Low32(sum);
}

}  // namespace kelo
