// The entry record and the name rules of the catalogue.
//
// EntryList (in the context) holds one TZFItem per central directory entry of
// the open archive, in central directory order; the opening creates the
// records and the list is emptied by the next opening and by closing.
//
// Owns: the TZFItem layout. Used by: opening, the query exports, extraction
// and the archive writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelo {

// The texts of one entry end to end, each with its zero, in the record
// itself while they fit in its 28 bytes (a short name and its folder part:
// no allocation at all), else in one block of their exact size. Copies
// copy the bytes; the size is held without the last zero.
class TEntryTexts {
 public:
  TEntryTexts() { local_[0] = '\0'; }
  TEntryTexts(const TEntryTexts& other) : TEntryTexts() { Assign(other.View()); }
  TEntryTexts(TEntryTexts&& other) noexcept : TEntryTexts() { Take(other); }
  TEntryTexts& operator=(const TEntryTexts& other) {
    if (this != &other) Assign(other.View());
    return *this;
  }
  TEntryTexts& operator=(TEntryTexts&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  ~TEntryTexts() { Release(); }

  const char* data() const { return IsLocal() ? local_ : Heap(); }
  std::size_t size() const { return size_; }
  std::string_view View() const { return {data(), size_}; }
  // `size` bytes (to be written by the caller) followed by a zero; what
  // was held before is gone.
  char* Reset(std::size_t size);
  void Assign(std::string_view text) {
    char* out = Reset(text.size());
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
  }
  // `more` behind what is held.
  void Append(std::string_view more);

 private:
  static constexpr std::size_t kLocalBytes = 28;  // the last zero included
  bool IsLocal() const { return size_ < kLocalBytes; }
  char* data() { return IsLocal() ? local_ : Heap(); }
  // The block's address, in the first bytes of local_ while it is not used
  // for the texts themselves (copied, so that the record needs no more
  // than four-byte alignment and no padding).
  char* Heap() const {
    char* heap;
    std::memcpy(&heap, local_, sizeof heap);
    return heap;
  }
  void SetHeap(char* heap) { std::memcpy(local_, &heap, sizeof heap); }
  void Release() {
    if (!IsLocal()) delete[] Heap();
    size_ = 0;
    local_[0] = '\0';
  }
  void Take(TEntryTexts& other) noexcept {
    size_ = other.size_;
    if (other.IsLocal()) {
      std::memcpy(local_, other.local_, size_ + 1);
    } else {
      SetHeap(other.Heap());
      other.size_ = 0;
      other.local_[0] = '\0';
    }
  }

  char local_[kLocalBytes];
  std::uint32_t size_ = 0;
};
static_assert(sizeof(TEntryTexts) == 32, "as small as a string");

// One entry. Its texts live in one TEntryTexts, so that an archive of many
// entries costs at most one small allocation per entry (none for short
// names):
//
//   Names = StoredName '\0' FilePath '\0' [UnicodePath '\0']
//
// UnicodePath, present only when HasUnicodePath, is the UTF-8 name of the
// entry's Info-ZIP Unicode Path field: archives without one pay nothing.
//
// FileName and FileExt are suffixes of the stored name (the file name is
// what follows the last separator, whichever of '/' and '\' it is, so the
// backslashed split and the stored name share those bytes); FilePath, with
// its slashes turned into backslashes, is the second piece. Every text an
// accessor gives is therefore zero-terminated at data()[size()], which is
// what the query exports hand out.
struct TZFItem {
  TEntryTexts Names;
  std::uint32_t StoredLength = 0;   // bytes of the stored name in Names
  std::uint32_t FileNameStart = 0;  // where FileName starts in the stored name
  std::uint32_t FileExtStart = 0;   // where FileExt starts (StoredLength when empty)
  std::uint32_t Crc32 = 0;         // from the central header: entries with a data
                                   // descriptor may hold 0 in their local header
  // Offsets and sizes are unsigned in the format and 64-bit here; the
  // exports hand the host their low 32 bits.
  std::uint64_t LocalHeaderOffset = 0;
  std::uint64_t CentralOffset = 0;   // where its central record starts in the file
  std::uint64_t CompressedSize = 0;  // includes a 12-byte encryption header
  std::uint64_t UncompressedSize = 0;
  std::uint32_t ExternalAttr = 0;  // low byte: DOS attribute bits; high half: a Unix mode
  // The modification time of the extended timestamp field (0x5455) of the
  // central record, in seconds since 1970-01-01 00:00 UTC (HasUnixTime).
  std::uint32_t UnixTime = 0;
  std::uint16_t Flags = 0;         // general purpose flags of the central header
  std::uint16_t FileDate = 0;      // DOS date
  std::uint16_t FileTime = 0;      // DOS time
  std::uint16_t Method = 0;        // compression method of the central header
  // "Version made by": the format version of the writer (its low byte).
  std::uint8_t MadeByVersion = 0;
  std::uint8_t MadeBy = 0;         // the system of "version made by" (its high byte): 3 is Unix
  bool HasUnixTime = false;        // the central record has a timestamp field with that time
  std::uint8_t Selected = 0;       // 0 = not selected, else the byte last given to zSelectFile
  bool Replaced = false;           // a queued addition replaces this entry
  bool HasUnicodePath = false;     // Names holds a Unicode Path name
  // The entry shares bytes with another one (found when the archive is
  // opened, from the directory alone): neither is to be trusted.
  bool Overlaps = false;
  bool UnicodePathWritten = false;  // a build wrote a Unicode Path field in its local header
  // The AES extra field (0x9901) of an entry of method 99, as its central
  // record holds it: vendor version (1 AE-1, 2 AE-2), key strength (1, 2, 3
  // for 128, 192, 256 bits) and the method of the data under the cipher.
  // AesStrength 0: the record has no such field that can be read.
  std::uint8_t AesVersion = 0;
  std::uint8_t AesStrength = 0;
  std::uint16_t AesMethod = 0;
  // What else the handle interface tells of the central record: the
  // version needed to extract, and the length of the entry comment (which
  // is read back from the central directory when asked for).
  std::uint16_t VersionNeeded = 0;
  std::uint16_t CommentLength = 0;

  // "Version made by" whole.
  std::uint16_t VersionMadeBy() const {
    return static_cast<std::uint16_t>(MadeBy << 8 | MadeByVersion);
  }

  // The name exactly as stored (up to its first zero byte).
  std::string_view StoredName() const { return {Names.data(), StoredLength}; }
  // After the last separator, extension included; empty for a folder entry.
  std::string_view FileName() const {
    return {Names.data() + FileNameStart, StoredLength - FileNameStart};
  }
  // The extension without its dot; may be empty.
  std::string_view FileExt() const {
    return {Names.data() + FileExtStart, StoredLength - FileExtStart};
  }
  // Up to and including the last separator, with backslashes; may be empty.
  std::string_view FilePath() const {
    return {Names.data() + StoredLength + 1, FileNameStart};
  }
  // The UTF-8 name of the entry's Unicode Path field; empty when it has none.
  std::string_view UnicodePath() const {
    if (!HasUnicodePath) return {};
    const std::size_t start = StoredLength + 1 + FileNameStart + 1;
    return {Names.data() + start, Names.size() - start};
  }
  // FilePath followed by FileName with a-z turned into A-Z: the key that
  // queued additions are compared with.
  std::string UpperName() const;
  // Sets the stored name and its split (the name is cut at its first zero).
  void SetStoredName(std::string_view storedName);
  // Keeps the UTF-8 name of a Unicode Path field; after SetStoredName.
  void SetUnicodePath(std::string_view name);
};
// A million entries cost some 110 MB of records (their short names in them).
static_assert(sizeof(TZFItem) <= 112, "the record of an entry stays small");

// Splits a stored name into folder part, file name and extension. Forward
// slashes become backslashes first; then, looking from the last character
// towards the first, a backslash ends the file name (and the scan), and the
// first dot seen while the extension is still empty starts the extension.
//   "docs/readme.txt" -> "docs\", "readme.txt", "txt"
//   "x.y."            -> "",      "x.y.",       "y."
void SplitStoredName(const std::string& storedName, std::string& filePath,
                     std::string& fileName, std::string& fileExt);

// Names are compared after turning only the letters a to z into capitals;
// no locale rules, every other byte stays as it is.
inline char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string UpperCaseAscii(const std::string& text);

}  // namespace kelo
