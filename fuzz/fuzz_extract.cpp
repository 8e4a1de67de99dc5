// Arbitrary bytes as an archive, extracted for real: kept paths, overwrite
// on, the password "fuzz", entry by entry, once into a destination folder
// (named without a trailing separator) and once with an empty destination
// (the current folder), each time into a fresh folder of a scratch tree.
//
// Aborts when
//   - anything in the scratch tree outside that folder, or at the top of the
//     file system, was created, changed or removed (the tree holds the
//     archive itself and a file and a folder beside the destination, which
//     names such as "../outside/victim" or "/proc/self/cwd/../outside/victim"
//     would reach);
//   - an entry reported " Ok." left other bytes under its name on disk (the
//     name its stored name means, made safe: the line shows the stored
//     bytes) than an independent decoding of the entry: its central directory
//     record (the directory found as the library finds it, Zip64 records
//     included) gives method, flags, sizes and CRC, its local header only
//     where its data start; stored data as they are, Deflate through zlib
//     (stored blocks taken whatever their NLEN says, as the library takes
//     them), the traditional cipher written here again, the other methods
//     through the pump's decoder on its own (extraction must write what it
//     gives), AES entries opened here with the AES module (verifier and
//     authentication code checked, AE-2 without its CRC). What a stream holds
//     past the declared size is not looked at: the size bounds the output;
//   - an update that adds one file to the archive succeeds but an entry it
//     kept tests otherwise than before (or is missing, or out of its
//     order), or fails and changes the archive or leaves a file beside it;
//     an update of an archive whose entries the opening found to share
//     bytes succeeds, or fails otherwise than with code 11 and the overlap
//     text.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/entry_list.h"
#include "crypt/aes_crypt.h"
#include "methods/method_decoder.h"
#include "context/context.h"
#include "extract/name_encoding.h"
#include "extract/output_names.h"
#include "kelo.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "fuzz";
constexpr std::int32_t kMostEntries = 64;        // checked per input, for speed
constexpr std::uint32_t kMostBytes = 16u << 20;  // larger entries are not compared

std::string startFolder;  // where the fuzzer was started: its artefacts go there
std::string scratch;      // the scratch tree, with a trailing '/'
std::string archivePath;  // inside it
std::string outFolder;    // the fresh folder, with a trailing '/'

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_extract: %s (scratch tree %s)\n", what.c_str(), scratch.c_str());
  if (chdir(startFolder.c_str()) != 0) std::perror("fuzz_extract: back to the start folder");
  std::abort();
}

void RemoveScratch() {
  std::error_code error;
  fs::current_path(startFolder, error);
  fs::remove_all(scratch, error);
}

// Little-endian fields; bytes past the end of the archive read as zeros
// (every caller checks the length it needs first).
std::uint64_t U16(const std::string& b, std::uint64_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<std::uint8_t>(b[at]) | std::uint64_t{static_cast<std::uint8_t>(b[at + 1])} << 8;
}
std::uint64_t U32(const std::string& b, std::uint64_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}
std::uint64_t U64(const std::string& b, std::uint64_t at) {
  return U32(b, at) | U32(b, at + 4) << 32;
}

// ---- What is outside the fresh folder ----------------------------------

// The scratch tree without the fresh folder, and the names at the top of
// the file system: type, and what each file holds.
std::map<std::string, std::string> Outside() {
  std::map<std::string, std::string> seen;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(scratch, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    if (path + "/" == outFolder) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      seen[path] = "link " + fs::read_symlink(it->path(), error).string();
    } else if (fs::is_directory(status)) {
      seen[path] = "folder";
    } else {
      std::ifstream in(path, std::ios::binary);
      seen[path] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (error) Finding("cannot read the scratch tree: " + error.message());
  for (const auto& entry : fs::directory_iterator("/", error)) seen[entry.path().string()] = "top";
  return seen;
}

// ---- The archive as this harness reads it ------------------------------

struct CentralEntry {
  std::string name;  // up to its first zero byte
  std::uint32_t flags = 0, method = 0, crc = 0;
  std::uint64_t packed = 0, size = 0, localOffset = 0;
  bool aes = false;  // method 99 with an AES field that can be read
  kelo::TAesExtra aesField;
};

constexpr std::uint64_t kNone = ~std::uint64_t{0};

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > kNone - b ? kNone : a + b;
}

bool SignatureAt(const std::string& zip, std::uint64_t at, std::uint64_t signature,
                 std::uint64_t length) {
  return at <= zip.size() && zip.size() - at >= length && U32(zip, at) == signature;
}

// The end record as the library finds it: the last 22 bytes, else the last
// signature in the last 65 557 bytes (a record and the longest comment),
// which needs 22 bytes behind it. kNone when there is none.
std::uint64_t FindEndRecord(const std::string& zip) {
  const auto size = static_cast<std::int64_t>(zip.size());
  if (size < 22) return kNone;
  if (U32(zip, zip.size() - 22) == 0x06054B50) return zip.size() - 22;
  for (std::int64_t pos = size - 4; pos >= 0 && pos >= size - (22 + 65535); --pos) {
    if (U32(zip, static_cast<std::uint64_t>(pos)) != 0x06054B50) continue;
    return size - pos < 22 ? kNone : static_cast<std::uint64_t>(pos);
  }
  return kNone;
}

// The Zip64 extra field of a central record gives, in order, the 64-bit
// values of those of its fields that hold 0xFFFFFFFF. False when it is too
// short for them; a block cut by the end of the extra field ends the search.
bool ReadZip64Extra(const std::string& extra, CentralEntry& e) {
  std::uint64_t* marked[3] = {&e.size, &e.packed, &e.localOffset};
  if (e.size != 0xFFFFFFFF && e.packed != 0xFFFFFFFF && e.localOffset != 0xFFFFFFFF) return true;
  for (std::uint64_t at = 0; at + 4 <= extra.size();) {
    const std::uint64_t id = U16(extra, at), length = U16(extra, at + 2);
    at += 4;
    if (length > extra.size() - at) return true;
    if (id == 1) {
      std::uint64_t used = 0;
      for (std::uint64_t* field : marked) {
        if (*field != 0xFFFFFFFF) continue;
        if (used + 8 > length) return false;
        *field = U64(extra, at + used);
        used += 8;
      }
      return true;
    }
    at += length;
  }
  return true;
}

// The central directory as the library reads it, written here again from
// the format: the end record, or the Zip64 end record when a locator
// stands before it (at the offset the locator gives, or right before the
// locator); the bytes in front of the archive when the directory is found
// shifted; every record inside the directory's bytes and at least as many
// as it claims; the Zip64 extra fields. nullopt when it reads no directory.
std::optional<std::vector<CentralEntry>> ReadCentralDirectory(const std::string& zip) {
  std::uint64_t endPos = FindEndRecord(zip);
  if (endPos == kNone) return std::nullopt;
  std::uint64_t entries = U16(zip, endPos + 10);
  std::uint64_t bytes = U32(zip, endPos + 12);
  std::uint64_t offset = U32(zip, endPos + 16);
  bool severalDisks = U16(zip, endPos + 4) != 0 || U16(zip, endPos + 6) != 0;
  if (endPos >= 20 && SignatureAt(zip, endPos - 20, 0x07064B50, 20)) {
    const std::uint64_t locator = endPos - 20;
    std::uint64_t record = kNone;
    for (const std::uint64_t candidate : {U64(zip, locator + 8), locator >= 56 ? locator - 56 : kNone}) {
      if (candidate < locator && SignatureAt(zip, candidate, 0x06064B50, 56)) {
        record = candidate;
        break;
      }
    }
    if (record == kNone) return std::nullopt;
    severalDisks = U32(zip, locator + 16) > 1 || U32(zip, locator + 4) != 0 ||
                   U32(zip, record + 16) != 0 || U32(zip, record + 20) != 0;
    endPos = record;
    entries = U64(zip, record + 32);
    bytes = U64(zip, record + 40);
    offset = U64(zip, record + 48);
  }
  if (severalDisks) return std::nullopt;
  std::uint64_t shift = 0;
  if ((entries != 0 || bytes != 0) && !SignatureAt(zip, offset, 0x02014B50, 4) &&
      endPos >= bytes && endPos - bytes > offset &&
      SignatureAt(zip, endPos - bytes, 0x02014B50, 4)) {
    shift = endPos - bytes - offset;
  }
  const std::uint64_t start = SaturatingAdd(offset, shift);
  if (SaturatingAdd(start, bytes) > endPos) bytes = endPos > start ? endPos - start : 0;
  const std::uint64_t dirEnd = start + bytes;

  std::vector<CentralEntry> list;
  std::uint64_t at = start;
  for (std::uint64_t read = 0; read < entries || at < dirEnd; ++read) {
    if (at > zip.size() || zip.size() - at < 46 || U32(zip, at) != 0x02014B50) {
      return std::nullopt;
    }
    const std::uint64_t nameLength = U16(zip, at + 28);
    const std::uint64_t extraLength = U16(zip, at + 30);
    const std::uint64_t whole = 46 + nameLength + extraLength + U16(zip, at + 32);
    if (zip.size() - at < 46 + nameLength) return std::nullopt;
    CentralEntry e;
    e.flags = static_cast<std::uint32_t>(U16(zip, at + 8));
    e.method = static_cast<std::uint32_t>(U16(zip, at + 10));
    e.crc = static_cast<std::uint32_t>(U32(zip, at + 16));
    e.packed = U32(zip, at + 20);
    e.size = U32(zip, at + 24);
    e.localOffset = U32(zip, at + 42);
    e.name = zip.substr(at + 46, nameLength).c_str();
    // An extra field cut by the end of the file counts as far as it goes.
    const std::string extra = zip.substr(at + 46 + nameLength, extraLength);
    if (!ReadZip64Extra(extra, e)) return std::nullopt;
    e.aes = e.method == kelo::kMethodAes &&
            kelo::ParseAesExtra(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size(),
                                e.aesField);
    e.localOffset = SaturatingAdd(e.localOffset, shift);
    list.push_back(e);
    at += whole;
  }
  return list;
}

// The harness reads what the library lists: the same number of entries,
// names, sizes and encryption flags.
bool SameAsListed(const std::vector<CentralEntry>& entries) {
  if (static_cast<std::int64_t>(entries.size()) != zGetTotalFiles()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    std::string name = entries[i].name;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    if (std::string(zGetFilePath(index)) + zGetFileName(index) != name ||
        static_cast<std::uint32_t>(zGetFileSize(index)) !=
            static_cast<std::uint32_t>(entries[i].size) ||
        static_cast<std::uint32_t>(zGetCompressedFileSize(index)) !=
            static_cast<std::uint32_t>(entries[i].packed) ||
        (zFileIsEncrypted(index) != 0) != ((entries[i].flags & 1) != 0)) {
      return false;
    }
  }
  return true;
}

// The traditional cipher, written here independently of the library.
std::string Decrypt(const std::string& data) {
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
  for (const char* p = kPassword; *p != '\0'; ++p) update(static_cast<std::uint8_t>(*p));
  std::string plain = data;
  for (char& c : plain) {
    const std::uint32_t t = (keys[2] & 0xFFFF) | 2;
    const auto byte =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ ((t * (t ^ 1)) >> 8));
    c = static_cast<char>(byte);
    update(byte);
  }
  return plain;
}

// zlib's reading of a raw Deflate stream, at most `limit` bytes of output,
// with one leniency of the library's decoder: the NLEN field of a stored
// block is not compared with LEN (it is skipped, as some writers leave it
// wrong). Where zlib stops on it, the field is set to what zlib wants and
// the stream is read again from its start.
std::string ZlibInflate(std::string data, std::size_t limit) {
  for (;;) {
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    std::vector<unsigned char> chunk(1 << 16);
    int status = Z_OK;
    while (status == Z_OK && out.size() < limit) {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      status = inflate(&z, Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
      if (status == Z_BUF_ERROR) break;
    }
    const bool storedLengths = status == Z_DATA_ERROR && z.msg != nullptr &&
                               std::string(z.msg) == "invalid stored block lengths";
    // zlib holds LEN and NLEN, and nothing behind them, in its bit buffer
    // (whose bit count it gives in the low six bits of data_type): LEN
    // starts that many bytes before the first byte it has not taken.
    const std::size_t consumed = data.size() - z.avail_in;
    const auto held = static_cast<std::size_t>(z.data_type & 63) / 8;
    inflateEnd(&z);
    if (!storedLengths || held != 4 || consumed < held) return out;
    const std::size_t at = consumed - held;
    data[at + 2] = static_cast<char>(~data[at]);
    data[at + 3] = static_cast<char>(~data[at + 1]);
  }
}

// An AES entry's data (salt, verifier, encrypted data, code) opened with the
// password: the encrypted data decrypted, or nullopt when the verifier or
// the authentication code does not match.
std::optional<std::string> AesOpen(const std::string& stored, const kelo::TAesExtra& field) {
  const std::size_t salt = kelo::AesSaltBytes(field.Strength);
  if (stored.size() < kelo::AesOverheadBytes(field.Strength)) return std::nullopt;
  std::uint8_t verifier[kelo::kAesVerifierBytes] = {};
  kelo::TAesStatus status = kelo::TAesStatus::Ok;
  kelo::TAesCipher* cipher =
      kelo::AesCreate(field.Strength, reinterpret_cast<const std::uint8_t*>(kPassword),
                      sizeof kPassword - 1, reinterpret_cast<const std::uint8_t*>(stored.data()),
                      verifier, status);
  if (cipher == nullptr) return std::nullopt;
  std::string data = stored.substr(salt + 2, stored.size() - salt - 2 - kelo::kAesMacBytes);
  std::uint8_t code[kelo::kAesMacBytes] = {};
  const bool opened =
      std::memcmp(verifier, stored.data() + salt, 2) == 0 &&
      kelo::AesDecrypt(*cipher, reinterpret_cast<std::uint8_t*>(data.data()), data.size()) &&
      kelo::AesFinish(*cipher, code) &&
      std::memcmp(code, stored.data() + stored.size() - kelo::kAesMacBytes,
                  kelo::kAesMacBytes) == 0;
  kelo::AesDestroy(cipher);
  if (!opened) return std::nullopt;
  return data;
}

// What the pump's decoder of `method` gives for `data` (all of it, in one
// call after another), up to `size` bytes.
std::string Pumped(const std::string& data, std::uint16_t method, std::uint16_t flags,
                   std::uint64_t size) {
  kelo::TDecoderParams params;
  params.Method = method;
  params.Flags = flags;
  params.UncompressedSize = size;
  kelo::TDecodeStatus status = kelo::TDecodeStatus::More;
  kelo::TMethodDecoder* decoder = kelo::CreateMethodDecoder(params, status);
  if (decoder == nullptr) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t in = 0, produced = 0;
  while (produced < out.size()) {
    const kelo::TDecodeResult step = kelo::RunMethodDecoder(
        *decoder, reinterpret_cast<const std::uint8_t*>(data.data()) + in, data.size() - in, true,
        reinterpret_cast<std::uint8_t*>(out.data()) + produced, out.size() - produced);
    in += step.Consumed;
    produced += step.Produced;
    if (step.Status != kelo::TDecodeStatus::More) break;
    if (step.Consumed == 0 && step.Produced == 0) break;
  }
  kelo::DestroyMethodDecoder(decoder);
  out.resize(produced);
  return out;
}

// The bytes an entry holds, or nullopt when it cannot hold its declared
// size and CRC. Its data run from behind its local header to the end of the
// file, as a stream does not need its compressed size to end; an encrypted
// entry's are its compressed size, which the cipher covers.
std::optional<std::string> Decoded(const std::string& zip, const CentralEntry& e) {
  const std::size_t local = e.localOffset;
  if (local + 30 > zip.size() || U32(zip, local) != 0x04034B50) return std::nullopt;
  const std::size_t start = local + 30 + U16(zip, local + 26) + U16(zip, local + 28);
  if (start > zip.size()) return std::nullopt;
  std::string data = zip.substr(start);
  std::uint32_t method = e.method;
  bool crcChecked = true;
  if (e.method == kelo::kMethodAes) {
    if (!e.aes || data.size() < e.packed) return std::nullopt;
    const std::optional<std::string> opened = AesOpen(data.substr(0, e.packed), e.aesField);
    if (!opened) return std::nullopt;
    data = *opened;
    method = e.aesField.Method;
    crcChecked = e.aesField.VendorVersion != 2;  // AE-2 stores no CRC
  } else if ((e.flags & 1) != 0) {
    if (data.size() < e.packed || e.packed < 12) return std::nullopt;
    data = Decrypt(data.substr(0, e.packed)).substr(12);
  }
  std::string plain;
  if (method == 0) {
    plain = data;
  } else if (method == 8) {
    plain = ZlibInflate(data, std::size_t{e.size} + 1);
  } else if (kelo::MethodDecoderAvailable(static_cast<std::uint16_t>(method))) {
    // The pump's decoder on its own, fed the entry's compressed data (the
    // extraction gives it no more): extraction must write what it gives.
    const std::uint64_t packed =
        e.method == kelo::kMethodAes || (e.flags & 1) != 0 ? data.size() : e.packed;
    if (data.size() < packed) return std::nullopt;
    plain = Pumped(data.substr(0, packed), static_cast<std::uint16_t>(method),
                   static_cast<std::uint16_t>(e.flags), e.size);
  } else {
    return std::nullopt;
  }
  if (plain.size() < e.size) return std::nullopt;
  plain.resize(e.size);
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()));
  if (crcChecked && crc != e.crc) return std::nullopt;
  return plain;
}

std::string ReadFile(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = in.good() && !fs::is_directory(path);
  return found ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
}

// One pass: every entry on its own into the fresh folder, each " Ok." file
// compared with its decoding.
void ExtractPass(const std::string& zip, const std::vector<CentralEntry>* entries,
                 bool emptyDestination, const std::map<std::string, std::string>& before) {
  std::error_code error;
  fs::remove_all(outFolder, error);
  if (!fs::create_directory(outFolder, error) || chdir(outFolder.c_str()) != 0) {
    Finding("cannot make the fresh folder " + outFolder);
  }
  const std::string dest = emptyDestination ? "" : outFolder.substr(0, outFolder.size() - 1);
  const std::int32_t count = std::min(zGetTotalFiles(), kMostEntries);
  for (std::int32_t i = 0; i < count; ++i) {
    zExtractOne(i, dest.c_str(), kPassword, 1, 1, 0, nullptr);
    const std::string line = zGetLastOperResult(0);
    const std::string ok = " Ok.";
    if (entries == nullptr || line.size() < ok.size() ||
        line.compare(line.size() - ok.size(), ok.size(), ok) != 0) {
      continue;
    }
    const kelo::TZFItem& item = kelo::ProcessContext().EntryList[static_cast<std::size_t>(i)];
    const kelo::DiskName disk = kelo::DiskNameOf(item.StoredName(), item.Flags, item.UnicodePath());
    std::string name = kelo::SafeStoredName(disk.name, disk.text);
    if (name.empty() || name.back() == '\\') continue;  // a folder
    const CentralEntry& e = (*entries)[static_cast<std::size_t>(i)];
    if (e.size > kMostBytes) continue;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    bool found = false;
    const std::string written = ReadFile(outFolder + name, found);
    const std::optional<std::string> expected = Decoded(zip, e);
    if (!found) Finding("entry " + std::to_string(i) + ": '" + line + "' names no file");
    if (!expected) {
      Finding("entry " + std::to_string(i) + ": '" + line +
              "' but its data do not decode to its declared size and CRC");
    }
    if (written != *expected) {
      Finding("entry " + std::to_string(i) + ": '" + line + "' wrote " +
              std::to_string(written.size()) + " bytes other than the " +
              std::to_string(expected->size()) + " it holds");
    }
  }
  // Back where the fuzzer started: it names its corpus relative to there.
  if (chdir(startFolder.c_str()) != 0) Finding("cannot leave the fresh folder");
  if (Outside() != before) {
    Finding(std::string("something outside the fresh folder changed (") +
            (emptyDestination ? "empty destination)" : "destination folder)"));
  }
}

// ---- An update of the archive --------------------------------------------

constexpr char kOverlapText[] = "Overlapping entries: the structure of ZIP file is damaged!";

// What testing each entry on its own says (its result line), at most
// kMostEntries of them.
std::vector<std::string> TestLines() {
  std::vector<std::string> lines;
  const std::int32_t count = std::min(zGetTotalFiles(), kMostEntries);
  for (std::int32_t i = 0; i < count; ++i) {
    zExtractOne(i, "", kPassword, 0, 1, 1, nullptr);
    lines.emplace_back(zGetLastOperResult(0));
  }
  return lines;
}

// Adds one file to the open archive. Either the build succeeds, and every
// entry of the old archive but one of the added name follows the new one
// and tests as it did, or it fails and leaves the archive's bytes as they
// were and no file beside it.
void UpdatePass(const std::string& zip) {
  const std::int32_t count = zGetTotalFiles();
  std::vector<std::string> names;
  for (const kelo::TZFItem& item : kelo::ProcessContext().EntryList) names.emplace_back(item.StoredName());
  // Entries that share bytes (as the opening found them) would be copied
  // once for each: such an archive is never updated.
  bool overlapping = false;
  for (const kelo::TZFItem& item : kelo::ProcessContext().EntryList) {
    overlapping = overlapping || item.Overlaps;
  }
  const std::vector<std::string> before = TestLines();
  const std::string added = "fuzz-update-added.txt";
  if (zOrderFile((scratch + "added.txt").c_str(), added.c_str(), 0) != 0) {
    Finding("the update refused to queue a file");
  }
  const std::int32_t result = zCompressFiles("", 1, 0, nullptr);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(scratch, error)) {
    const std::string name = entry.path().filename().string();
    if (name != "archive.zip" && name != "added.txt" && name != "outside" && name != "out") {
      Finding("the update left " + name + " beside the archive");
    }
  }
  if (overlapping && (result != 11 || std::string(zGetLastErrorAsText()) != kOverlapText)) {
    Finding("an update of an archive with overlapping entries returned " +
            std::to_string(result) + " '" + zGetLastErrorAsText() + "'");
  }
  if (result != 0) {
    bool found = false;
    if (ReadFile(archivePath, found) != zip) Finding("a failed update changed the archive");
    return;
  }
  // The kept entries: all but the one of the added name, in their order.
  std::vector<std::int32_t> kept;
  for (std::int32_t i = 0; i < count; ++i) {
    if (names[static_cast<std::size_t>(i)] != added) kept.push_back(i);
  }
  if (zGetTotalFiles() != static_cast<std::int32_t>(kept.size()) + 1 ||
      std::string(kelo::ProcessContext().EntryList[0].StoredName()) != added) {
    Finding("the updated archive holds " + std::to_string(zGetTotalFiles()) +
            " entries, not the new one and the " + std::to_string(kept.size()) + " kept");
  }
  const std::vector<std::string> after = TestLines();
  if (after.empty() || after[0] != added + " Ok.") Finding("the added entry does not test Ok");
  for (std::size_t k = 0; k < kept.size() && k + 1 < after.size(); ++k) {
    const auto old = static_cast<std::size_t>(kept[k]);
    if (old >= before.size()) break;
    if (after[k + 1] != before[old] ||
        std::string(kelo::ProcessContext().EntryList[k + 1].StoredName()) != names[old]) {
      Finding("kept entry " + std::to_string(old) + " tested '" + before[old] +
              "' before the update and '" + after[k + 1] + "' after it");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelo::Startup();  // what loading the library does
  startFolder = fs::current_path().string();
  scratch = "/tmp/kelo-fuzz-extract-" + std::to_string(static_cast<long>(getpid())) + "/";
  archivePath = scratch + "archive.zip";
  outFolder = scratch + "out/";
  std::error_code error;
  fs::remove_all(scratch, error);
  fs::create_directories(scratch + "outside/folder");
  std::ofstream(scratch + "outside/victim") << "a file beside the destination";
  std::ofstream(scratch + "added.txt") << "the file an update adds, long enough to compress";
  std::atexit(RemoveScratch);  // a finding keeps it, for a look
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string zip(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream file(archivePath, std::ios::binary | std::ios::trunc);
    file.write(zip.data(), static_cast<std::streamsize>(zip.size()));
    if (!file.good()) return 0;
  }
  if (zOpenZipFile(archivePath.c_str()) == 0) {
    std::error_code error;
    fs::remove_all(outFolder, error);
    const std::map<std::string, std::string> before = Outside();
    const std::optional<std::vector<CentralEntry>> entries = ReadCentralDirectory(zip);
    // Entries are compared only when the harness reads the directory as the
    // library lists it; where they differ the library's reading rules hold.
    const bool compare = entries.has_value() && SameAsListed(*entries);
    for (const bool emptyDestination : {false, true}) {
      ExtractPass(zip, compare ? &*entries : nullptr, emptyDestination, before);
    }
    UpdatePass(zip);
  }
  zCloseZipFile();
  return 0;
}
