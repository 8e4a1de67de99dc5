#include "test_support.h"

#include "kelo.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace kelo::test {

TempDir::TempDir() {
  static unsigned serial = 0;
  std::random_device seed;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    const auto candidate =
        base / ("kelo-test-" + std::to_string(seed()) + "-" + std::to_string(++serial));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string() + static_cast<char>(std::filesystem::path::preferred_separator);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string FromU8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

std::set<std::string> TreeBelow(const std::string& root) {
  std::set<std::string> found;
  for (const auto& [path, content] : SnapshotBelow(root)) found.insert(path);
  return found;
}

std::map<std::string, std::string> SnapshotBelow(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = FromU8(fs::relative(entry.path(), root).generic_u8string());
    if (entry.is_symlink()) {
      found[relative] = "link to " + FromU8(fs::read_symlink(entry.path()).generic_u8string());
    } else if (entry.is_directory()) {
      found[relative + '/'] = "";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      found[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return found;
}

std::string DiskName(const std::string& stored) {
#ifdef _WIN32
  std::wstring wide(stored.size(), L'\0');
  const int n = MultiByteToWideChar(CP_ACP, 0, stored.data(), static_cast<int>(stored.size()),
                                    wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(n));
  return FromU8(std::filesystem::path(wide).generic_u8string());
#else
  // Names that are UTF-8 already stay; others are read as code page 437
  // (glibc's iconv, independent of the library's table).
  const auto convert = [&](const char* from) -> std::optional<std::string> {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = stored, out(stored.size() * 4 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t srcLeft = in.size(), dstLeft = out.size();
    const std::size_t done = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1) || srcLeft != 0) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
  };
  if (const auto same = convert("UTF-8")) return *same;
  return convert("CP437").value_or(stored);
#endif
}

std::vector<std::string> ResultLines() {
  std::vector<std::string> lines;
  for (std::int32_t i = 0; *zGetLastOperResult(i) != '\0'; ++i) lines.push_back(zGetLastOperResult(i));
  return lines;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string FixtureDir() {
  if (const char* fromEnvironment = std::getenv("KELO_FIXTURE_DIR")) {
    std::string dir = fromEnvironment;
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
  }
  return KELO_FIXTURE_DIR "/";
}

std::vector<ExpectedEntry> ReadExpectation(const std::string& archivePath) {
  std::vector<ExpectedEntry> entries;
  std::ifstream in(archivePath + ".expect");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hex;
    ExpectedEntry e;
    fields >> hex >> e.date >> e.time >> e.compressedSize >> e.size >> e.encrypted >> e.crc >>
        e.localHeaderOffset >> e.externalAttr;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      e.storedName += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    entries.push_back(e);
  }
  return entries;
}

std::uint32_t ReferenceCrc32(const std::string& data) {
  std::uint32_t reg = 0xFFFFFFFF;
  for (unsigned char byte : data) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
  }
  return ~reg;
}

std::string PkwareEncrypt(const std::string& password, const std::string& plain) {
  auto crcStep = [](std::uint32_t reg, std::uint8_t byte) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    return reg;
  };
  std::uint32_t keys[3] = {0x12345678, 0x23456789, 0x34567890};
  auto update = [&](std::uint8_t byte) {
    keys[0] = crcStep(keys[0], byte);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = crcStep(keys[2], static_cast<std::uint8_t>(keys[1] >> 24));
  };
  for (unsigned char c : password) update(c);
  std::string out = plain;
  for (char& c : out) {
    const std::uint32_t t = (keys[2] & 0xFFFF) | 2;
    const auto plainByte = static_cast<std::uint8_t>(c);
    c = static_cast<char>(plainByte ^ static_cast<std::uint8_t>((t * (t ^ 1)) >> 8));
    update(plainByte);
  }
  return out;
}

namespace {

std::uint32_t PkwareCrcStep(std::uint32_t reg, std::uint8_t byte) {
  reg ^= byte;
  for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
  return reg;
}

struct CipherEntry {
  std::uint16_t flags = 0, method = 0, time = 0;
  std::uint32_t crc = 0;
  std::string header;  // the 12 encrypted bytes of the encryption header
};

// The entries of the archive's central directory (classic end record),
// each with its encryption header when it has one of the traditional
// cipher.
std::vector<CipherEntry> CipherEntries(const std::string& archivePath) {
  const std::string b = ReadBytes(archivePath);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b.at(at)) |
                                      static_cast<std::uint8_t>(b.at(at + 1)) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
  const std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos) << archivePath;
  std::vector<CipherEntry> entries;
  if (end == std::string::npos) return entries;
  std::size_t at = u32(end + 16);
  for (std::uint32_t i = 0; i < u16(end + 10); ++i) {
    CipherEntry e;
    e.flags = u16(at + 8);
    e.method = u16(at + 10);
    e.time = u16(at + 12);
    e.crc = u32(at + 16);
    const std::size_t local = u32(at + 42);
    if ((e.flags & 1) != 0 && e.method != 99) {
      e.header = b.substr(local + 30 + u16(local + 26) + u16(local + 28), 12);
    }
    entries.push_back(e);
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return entries;
}

std::uint8_t CheckByte(const std::string& password, const CipherEntry& e) {
  return static_cast<std::uint8_t>(PkwareDecrypt(password, e.header)[11]);
}

}  // namespace

std::string PkwareDecrypt(const std::string& password, const std::string& encrypted) {
  std::uint32_t keys[3] = {0x12345678, 0x23456789, 0x34567890};
  auto update = [&](std::uint8_t byte) {
    keys[0] = PkwareCrcStep(keys[0], byte);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = PkwareCrcStep(keys[2], static_cast<std::uint8_t>(keys[1] >> 24));
  };
  for (unsigned char c : password) update(c);
  std::string out = encrypted;
  for (char& c : out) {
    const std::uint32_t t = (keys[2] & 0xFFFF) | 2;
    const auto plainByte =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ ((t * (t ^ 1)) >> 8));
    c = static_cast<char>(plainByte);
    update(plainByte);
  }
  return out;
}

std::string PasswordRefusedByEveryEntry(const std::string& archivePath, const std::string& base) {
  const std::vector<CipherEntry> entries = CipherEntries(archivePath);
  for (int n = 0; n < 100000; ++n) {
    const std::string candidate = n == 0 ? base : base + std::to_string(n);
    bool refused = true;
    for (const CipherEntry& e : entries) {
      if (e.header.size() != 12) continue;
      const std::uint8_t check = CheckByte(candidate, e);
      refused = refused && check != static_cast<std::uint8_t>(e.crc >> 24) &&
                check != static_cast<std::uint8_t>(e.time >> 8);
    }
    if (refused) return candidate;
  }
  ADD_FAILURE() << "no password is refused by every entry of " << archivePath;
  return base;
}

std::string PasswordPassingTheCheckOf(const std::string& archivePath, std::size_t index,
                                      const std::string& right, const std::string& base) {
  const std::vector<CipherEntry> entries = CipherEntries(archivePath);
  if (index >= entries.size() || entries[index].header.size() != 12) {
    ADD_FAILURE() << "entry " << index << " of " << archivePath << " is not encrypted";
    return base;
  }
  const CipherEntry& e = entries[index];
  const auto expected = static_cast<std::uint8_t>((e.flags & 8) != 0 ? e.time >> 8 : e.crc >> 24);
  for (int n = 1; n < 100000; ++n) {
    const std::string candidate = base + std::to_string(n);
    if (candidate != right && CheckByte(candidate, e) == expected) return candidate;
  }
  ADD_FAILURE() << "no password passes the check of entry " << index << " of " << archivePath;
  return base;
}

std::string PseudoRandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

void PutU16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void PutU32(std::string& out, std::uint32_t value) {
  PutU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(value >> 16));
}

void PatchU16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void PatchU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  PatchU16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  PatchU16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

ZipImage BuildZip(const std::vector<ZipEntrySpec>& entries, const std::string& comment,
                  const std::vector<std::size_t>& centralOrder) {
  ZipImage image;
  std::string& out = image.bytes;
  auto crcOf = [](const ZipEntrySpec& e) {
    return e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : ReferenceCrc32(e.data);
  };
  auto packedOf = [](const ZipEntrySpec& e) {
    return static_cast<std::uint32_t>(e.compressedSize >= 0 ? e.compressedSize : e.data.size());
  };
  auto sizeOf = [](const ZipEntrySpec& e) {
    return static_cast<std::uint32_t>(e.uncompressedSize >= 0 ? e.uncompressedSize
                                                              : e.data.size());
  };
  // A local field: the override when one is set, else what the central record holds.
  auto localOr = [](std::int64_t override, std::uint32_t central) {
    return override >= 0 ? static_cast<std::uint32_t>(override) : central;
  };
  for (const ZipEntrySpec& e : entries) {
    image.localOffsets.push_back(out.size());
    const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.descriptor ? 8 : 0));
    const std::string& localName = e.local.name ? *e.local.name : e.name;
    PutU32(out, 0x04034B50);  // signature
    PutU16(out, 20);          // version needed
    PutU16(out, static_cast<std::uint16_t>(localOr(e.local.flags, flags)));
    PutU16(out, static_cast<std::uint16_t>(localOr(e.local.method, e.method)));
    PutU16(out, e.dosTime);
    PutU16(out, e.dosDate);
    PutU32(out, localOr(e.local.crc, e.descriptor ? 0 : crcOf(e)));
    PutU32(out, localOr(e.local.compressedSize, e.descriptor ? 0 : packedOf(e)));
    PutU32(out, localOr(e.local.uncompressedSize, e.descriptor ? 0 : sizeOf(e)));
    PutU16(out, static_cast<std::uint16_t>(localName.size()));
    PutU16(out, static_cast<std::uint16_t>(e.extra.size()));
    out += localName;
    out += e.extra;
    out += e.data;
    if (e.descriptor) {
      PutU32(out, 0x08074B50);  // descriptor signature
      PutU32(out, crcOf(e));
      PutU32(out, packedOf(e));
      PutU32(out, sizeOf(e));
    }
  }
  image.centralDirOffset = out.size();
  image.centralOffsets.resize(entries.size());
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const std::size_t i = centralOrder.empty() ? n : centralOrder[n];
    const ZipEntrySpec& e = entries[i];
    image.centralOffsets[i] = out.size();
    PutU32(out, 0x02014B50);  // signature
    PutU16(out, e.versionMadeBy);
    PutU16(out, 20);  // version needed
    PutU16(out, static_cast<std::uint16_t>(e.flags | (e.descriptor ? 8 : 0)));
    PutU16(out, e.method);
    PutU16(out, e.dosTime);
    PutU16(out, e.dosDate);
    PutU32(out, crcOf(e));
    PutU32(out, packedOf(e));
    PutU32(out, sizeOf(e));
    PutU16(out, static_cast<std::uint16_t>(e.name.size()));
    PutU16(out, static_cast<std::uint16_t>(e.extra.size()));
    PutU16(out, static_cast<std::uint16_t>(e.comment.size()));
    PutU16(out, 0);  // disk number start
    PutU16(out, 0);  // internal attributes
    PutU32(out, e.externalAttr);
    PutU32(out, static_cast<std::uint32_t>(image.localOffsets[i]));
    out += e.name;
    out += e.extra;
    out += e.comment;
  }
  const std::size_t centralDirSize = out.size() - image.centralDirOffset;
  image.endRecordOffset = out.size();
  PutU32(out, 0x06054B50);  // signature
  PutU16(out, 0);           // this disk
  PutU16(out, 0);           // disk of the central directory
  PutU16(out, static_cast<std::uint16_t>(entries.size()));  // entries on this disk
  PutU16(out, static_cast<std::uint16_t>(entries.size()));  // entries in all
  PutU32(out, static_cast<std::uint32_t>(centralDirSize));
  PutU32(out, static_cast<std::uint32_t>(image.centralDirOffset));
  PutU16(out, static_cast<std::uint16_t>(comment.size()));
  out += comment;
  return image;
}

}  // namespace kelo::test
