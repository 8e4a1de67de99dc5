#include "catalogue/entry_details.h"

namespace kelo {

TEntryDetails ReadEntryDetails(const TCentralFileHeader& h, const std::uint8_t* extra,
                               std::int32_t extraBytes) {
  TEntryDetails details;
  details.VersionMadeBy = h.VersionMadeBy;
  details.VersionNeeded = h.VersionNeeded;
  details.CommentLength = h.CommentLength;
  // The extra field is a run of blocks: 2-byte id, 2-byte size, data.
  for (std::int32_t at = 0; at + 4 <= extraBytes;) {
    const std::uint16_t id = LoadU16(extra + at);
    const std::int32_t size = LoadU16(extra + at + 2);
    at += 4;
    if (size > extraBytes - at) break;  // a cut block: the rest is no extra field
    const std::uint8_t* data = extra + at;
    if (id == kUnixTimeExtraId && size >= 5 && (data[0] & 1) != 0 && !details.HasUnixTime) {
      details.UnixTime = LoadU32(data + 1);
      details.HasUnixTime = true;
    }
    at += size;
  }
  TAesExtra aes;
  if (h.Method == kMethodAes && extraBytes > 0 &&
      ParseAesExtra(extra, static_cast<std::size_t>(extraBytes), aes)) {
    details.AesStrength = aes.Strength;
    details.AesMethod = aes.Method;
  }
  return details;
}

}  // namespace kelo
