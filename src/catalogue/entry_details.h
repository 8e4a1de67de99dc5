// What the handle interface tells of an entry beyond what TZFItem holds for
// the 27 exports: read from the central record when the archive is opened,
// in a list of its own beside EntryList (EntryDetails), only for records
// that ask for it (KeepEntryDetails), so that the exports' entry list costs
// nothing more. Sixteen bytes an entry; texts that few entries have (the
// entry comment) are read back from the central directory when asked for.
//
// Owns: the TEntryDetails layout. Filled by: the opening. Read by: the
// archive handle (entry info).
#pragma once

#include <cstdint>

#include "catalogue/zip_records.h"
#include "crypt/aes_crypt.h"  // kMethodAes, the AES extra field

namespace kelo {

struct TEntryDetails {
  // The modification time of the extended timestamp field (0x5455), in
  // seconds since 1970-01-01 00:00 UTC, when HasUnixTime.
  std::uint32_t UnixTime = 0;
  std::uint16_t VersionMadeBy = 0;  // high byte: the system (3 is Unix)
  std::uint16_t VersionNeeded = 0;
  std::uint16_t CommentLength = 0;  // bytes of the entry comment
  // The AES extra field (0x9901, as ParseAesExtra reads it) of an entry of
  // method 99: the method the data is compressed with, and the key strength
  // (1, 2, 3 for 128, 192 and 256 bits); AesStrength 0 when the record has
  // no such field.
  std::uint16_t AesMethod = 0;
  std::uint8_t AesStrength = 0;
  bool HasUnixTime = false;
};
static_assert(sizeof(TEntryDetails) <= 16, "a few bytes an entry");

// The extended timestamp field ("UT"): a flags byte, then the times its
// bits name (bit 0: the modification time), each a 32-bit count of seconds
// since 1970-01-01 00:00 UTC; a central record holds at most the first.
inline constexpr std::uint16_t kUnixTimeExtraId = 0x5455;

// The details of the central record `h` whose extra field, as far as the
// file holds it, is `extra` [extraBytes]. Blocks of the field that are cut
// short, or too short for what they should hold, are passed over.
TEntryDetails ReadEntryDetails(const TCentralFileHeader& h, const std::uint8_t* extra,
                               std::int32_t extraBytes);

}  // namespace kelo
