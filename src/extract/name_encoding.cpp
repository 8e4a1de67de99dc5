#include "extract/name_encoding.h"

#include <cstring>

#include "context/crc32.h"

namespace kelo {
namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points (the IBM PC
// character set: accented letters, box drawing, Greek and mathematics).
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// A code point below 0x10000 in UTF-8 (every one of the table is).
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool IsPlainAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII, the common case, eight bytes at a time.
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in:
    // the bounds exclude overlong forms (C0, C1, E0 80-9F, F0 80-8F),
    // surrogates (ED A0-BF) and code points past U+10FFFF (F4 90-BF, F5-FF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    AppendUtf8(out, byte < 0x80 ? byte : kCp437High[byte - 0x80]);
  }
  return out;
}

std::string_view UnicodePathName(const std::uint8_t* extra, std::int32_t length,
                                 std::string_view storedName) {
  constexpr std::int32_t kFixedBytes = 5;  // version, CRC-32
  for (std::int32_t at = 0; at + 4 <= length;) {
    const std::uint16_t id = LoadU16(extra + at);
    const std::int32_t size = LoadU16(extra + at + 2);
    at += 4;
    if (size > length - at) break;  // a cut block: the rest is no extra field
    const std::uint8_t* data = extra + at;
    at += size;
    if (id != kUnicodePathExtraId || size <= kFixedBytes || data[0] != 1) continue;
    const std::uint32_t crc =
        Crc32Update(0xFFFFFFFF, reinterpret_cast<const std::uint8_t*>(storedName.data()),
                    storedName.size()) ^
        0xFFFFFFFF;
    // A field for another name (the stored one was changed after it was
    // written) no longer says what this name means.
    if (LoadU32(data + 1) != crc) continue;
    const std::string_view name(reinterpret_cast<const char*>(data + kFixedBytes),
                                static_cast<std::size_t>(size - kFixedBytes));
    if (name.find('\0') != std::string_view::npos || !IsValidUtf8(name)) continue;
    return name;
  }
  return {};
}

bool DiskNameIsStored(std::string_view storedName, std::uint16_t flags,
                      std::string_view unicodePath, PathText& text) {
#ifdef _WIN32
  if (!unicodePath.empty()) {
    text = PathText::kUtf8;
    return false;
  }
  // A flagged name that is not UTF-8 has no wide form that keeps its bytes
  // apart from other names': it is created as stored.
  text = (flags & kFlagUtf8Name) != 0 && !IsPlainAscii(storedName) && IsValidUtf8(storedName)
             ? PathText::kUtf8
             : PathText::kNative;
  return true;
#else
  text = PathText::kNative;
  if (!unicodePath.empty()) return false;
  // Unflagged names that are well-formed UTF-8 stay too: Linux tools (Info-ZIP
  // zip among them) store their UTF-8 names so without the flag, while a
  // code-page name is seldom well-formed UTF-8 by chance.
  return (flags & kFlagUtf8Name) != 0 || IsValidUtf8(storedName);
#endif
}

DiskName DiskNameOf(std::string_view storedName, std::uint16_t flags,
                    std::string_view unicodePath) {
  DiskName disk;
  if (DiskNameIsStored(storedName, flags, unicodePath, disk.text)) {
    disk.name.assign(storedName);
  } else if (!unicodePath.empty()) {
    disk.name.assign(unicodePath);
  } else {
    disk.name = Cp437ToUtf8(storedName);  // only on Linux: Windows keeps every other name
  }
  return disk;
}

std::uint16_t WrittenNameFlags(std::string_view storedName) {
#ifdef _WIN32
  static_cast<void>(storedName);
  return 0;
#else
  return !IsPlainAscii(storedName) && IsValidUtf8(storedName) ? kFlagUtf8Name : 0;
#endif
}

std::string WrittenUnicodePathField(std::string_view storedName, std::uint16_t flags,
                                    std::size_t room) {
  constexpr std::size_t kFieldHead = 4 + 1 + 4;  // id, size, version, CRC-32
  if ((flags & kFlagUtf8Name) == 0 || IsPlainAscii(storedName) || !IsValidUtf8(storedName) ||
      kFieldHead + storedName.size() > room) {
    return {};
  }
  std::string field(kFieldHead, '\0');
  auto* head = reinterpret_cast<std::uint8_t*>(field.data());
  StoreU16(head, kUnicodePathExtraId);
  StoreU16(head + 2, static_cast<std::uint16_t>(1 + 4 + storedName.size()));
  head[4] = 1;
  const auto* name = reinterpret_cast<const std::uint8_t*>(storedName.data());
  StoreU32(head + 5, Crc32Update(0xFFFFFFFF, name, storedName.size()) ^ 0xFFFFFFFF);
  field.append(storedName);
  return field;
}

}  // namespace kelo
