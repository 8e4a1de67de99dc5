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
#include <string>

namespace kelo {

struct TZFItem {
  std::string UpperName;   // FilePath + FileName with a-z turned into A-Z
  std::string StoredName;  // the name exactly as stored (up to its first zero byte)
  std::string FileName;    // after the last backslash of the split name; empty for a folder
  std::string FileExt;     // the extension without its dot; may be empty
  std::string FilePath;    // up to and including the last backslash; may be empty
  // Offsets and sizes are unsigned in the format and 64-bit here; the
  // exports hand the host their low 32 bits.
  std::uint64_t LocalHeaderOffset = 0;
  std::uint64_t CompressedSize = 0;  // includes a 12-byte encryption header
  std::uint64_t UncompressedSize = 0;
  std::uint32_t Crc32 = 0;         // from the central header: entries with a data
                                   // descriptor may hold 0 in their local header
  std::uint32_t ExternalAttr = 0;  // low byte: DOS attribute bits
  std::uint16_t Flags = 0;         // general purpose flags of the central header
  std::uint16_t FileDate = 0;      // DOS date
  std::uint16_t FileTime = 0;      // DOS time
  std::uint16_t Method = 0;        // compression method of the central header
  bool Encrypted = false;          // flag bit 0 of the central header
  std::uint8_t Selected = 0;       // 0 = not selected, else the byte last given to zSelectFile
  bool Replaced = false;           // a queued addition replaces this entry
};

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
std::string UpperCaseAscii(const std::string& text);

}  // namespace kelo
