// Our side of the method benchmarks (bench/methods_bench.py runs it, pinned
// to one core, natively and under Wine, beside the peers): the time to
// decode entries through the pump, or to decrypt and authenticate AES
// entries, with the CRC-32 that extraction computes, reading the input from
// its file each round as a tool does. Prints the best of --rounds rounds in
// seconds and the output's size.
//
//   methods_bench [--rounds N] zip ARCHIVE
//       every entry of ARCHIVE whose method the pump serves is decoded
//   methods_bench [--rounds N] inflate ARCHIVE
//       the library's own test of ARCHIVE through its exports (Deflate
//       entries: the speed class the pump's Deflate64 is measured against)
//   methods_bench [--rounds N] aes ARCHIVE PASSWORD
//       every entry (AES, stored inside) is decrypted and authenticated
//   methods_bench [--rounds N] raw METHOD FLAGS SIZE FILE
//       FILE is one entry's data of METHOD (a .bz2, .xz or .zst file, or
//       LZMA in its ZIP form), SIZE bytes once decoded
//   methods_bench [--rounds N] primitives
//       what the platform's cryptography costs, data in memory: AES-ECB and
//       HMAC-SHA1 throughput by the size of a call, the keys of an entry
//       (PBKDF2), and the whole of decryption and authentication (what is
//       left beside the first two is this library's counter mode), alone
//       and with the code on the cipher's helper thread; natively also
//       OpenSSL's one-shot HMAC() and the SHA-1 digest alone, beside the
//       module's streamed EVP_MAC; one line each, the best of the rounds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context/context.h"
#include "kelo.h"
#include "context/crc32.h"
#include "crypt/aes_crypt.h"
#include "crypt/aes_platform.h"
#include "methods/method_decoder.h"

#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

std::string ReadFile(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  return bytes;
}

std::uint32_t U16(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8;
}
std::uint32_t U32(const std::string& s, std::size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }

struct Entry {
  std::uint16_t method, flags;
  std::uint32_t crc, size;
  std::size_t data, compressed;  // where the data is in the archive, and its size
  std::string extra;
};

std::vector<Entry> Entries(const std::string& zip) {
  std::vector<Entry> entries;
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return entries;
  std::size_t at = U32(zip, end + 16);
  for (std::uint32_t i = 0, count = U16(zip, end + 10); i < count; ++i) {
    Entry e{static_cast<std::uint16_t>(U16(zip, at + 10)), static_cast<std::uint16_t>(U16(zip, at + 8)),
            U32(zip, at + 16), U32(zip, at + 24), 0, U32(zip, at + 20), {}};
    const std::uint32_t name = U16(zip, at + 28), extra = U16(zip, at + 30), comment = U16(zip, at + 32);
    e.extra = zip.substr(at + 46 + name, extra);
    const std::size_t local = U32(zip, at + 42);
    e.data = local + 30 + U16(zip, local + 26) + U16(zip, local + 28);
    entries.push_back(e);
    at += 46 + name + extra + comment;
  }
  return entries;
}

// Decodes one entry's data through the pump as extraction will: input in
// 64 KiB pieces, room of 256 KiB, CRC-32 over the output. False on a
// decoding failure or a wrong size.
bool Pump(std::uint16_t method, std::uint16_t flags, std::uint64_t size, const std::uint8_t* data,
          std::size_t bytes, std::uint32_t& crc) {
  kelo::TDecodeStatus status;
  kelo::TMethodDecoder* decoder = kelo::CreateMethodDecoder({method, flags, size}, status);
  if (decoder == nullptr) return false;
  static std::vector<std::uint8_t> room(1 << 18);
  std::uint64_t produced = 0;
  std::size_t consumed = 0;
  std::uint32_t reg = 0xFFFFFFFF;
  for (;;) {
    const std::size_t offered = std::min<std::size_t>(bytes - consumed, 1 << 16);
    const std::size_t space = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), size - produced));
    const kelo::TDecodeResult r = kelo::RunMethodDecoder(*decoder, data + consumed, offered,
                                                         consumed + offered == bytes, room.data(), space);
    consumed += r.Consumed;
    produced += r.Produced;
    reg = kelo::Crc32Update(reg, room.data(), r.Produced);
    if (r.Status != kelo::TDecodeStatus::More) {
      status = r.Status;
      break;
    }
    if (space == 0 && consumed == bytes) {
      status = kelo::TDecodeStatus::Damaged;  // more than declared
      break;
    }
  }
  kelo::DestroyMethodDecoder(decoder);
  crc = ~reg;
  return status == kelo::TDecodeStatus::End && produced == size;
}

std::string ReadAt(std::FILE* file, long offset, std::size_t bytes) {
  std::string out(bytes, '\0');
  std::fseek(file, offset, SEEK_SET);
  out.resize(std::fread(out.data(), 1, bytes, file));
  return out;
}

// Decrypts and authenticates the AES entries of an archive (stored inside),
// read in 1 MiB pieces as extraction reads them, with the CRC-32 of the
// plain data for AE-1 entries (AE-2 entries have none to check). The bytes
// of the entries.
std::uint64_t AesEntries(const char* path, const std::string& password) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  const long tailStart = size - std::min<long>(size, 1 << 16);
  const std::string tail = ReadAt(file, tailStart, static_cast<std::size_t>(size - tailStart));
  const std::size_t end = tail.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return 0;
  const std::string central = ReadAt(file, static_cast<long>(U32(tail, end + 16)), U32(tail, end + 12));
  static std::vector<std::uint8_t> piece(1 << 20);
  std::uint64_t total = 0;
  for (std::size_t at = 0; at + 46 <= central.size();) {
    const std::uint32_t name = U16(central, at + 28), extraBytes = U16(central, at + 30);
    const std::string extra = central.substr(at + 46 + name, extraBytes);
    const std::uint32_t crc = U32(central, at + 16), compressed = U32(central, at + 20);
    const std::uint32_t local = U32(central, at + 42);
    total += U32(central, at + 24);
    at += 46 + name + extraBytes + U16(central, at + 32);
    const std::string header = ReadAt(file, local, 30);
    const long data = local + 30 + static_cast<long>(U16(header, 26) + U16(header, 28));
    kelo::TAesExtra field;
    if (!kelo::ParseAesExtra(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size(), field)) {
      return 0;
    }
    const std::size_t salt = kelo::AesSaltBytes(field.Strength);
    const std::string start = ReadAt(file, data, salt + 2);
    std::uint8_t verifier[2];
    kelo::TAesStatus status;
    kelo::TAesCipher* cipher =
        kelo::AesCreate(field.Strength, reinterpret_cast<const std::uint8_t*>(password.data()),
                        password.size(), reinterpret_cast<const std::uint8_t*>(start.data()), verifier,
                        status);
    if (cipher == nullptr || std::memcmp(verifier, start.data() + salt, 2) != 0) return 0;
    const std::size_t length = compressed - kelo::AesOverheadBytes(field.Strength);
    std::fseek(file, data + static_cast<long>(salt + 2), SEEK_SET);
    std::uint32_t reg = 0xFFFFFFFF;
    for (std::size_t done = 0; done < length;) {
      const std::size_t n = std::min(piece.size(), length - done);
      if (std::fread(piece.data(), 1, n, file) != n || !kelo::AesDecrypt(*cipher, piece.data(), n)) return 0;
      if (field.VendorVersion == 1) reg = kelo::Crc32Update(reg, piece.data(), n);
      done += n;
    }
    std::uint8_t mac[10];
    const std::string stored = ReadAt(file, data + static_cast<long>(salt + 2 + length), 10);
    const bool ok = kelo::AesFinish(*cipher, mac) && std::memcmp(mac, stored.data(), 10) == 0 &&
                    field.Method == 0 && (field.VendorVersion == 2 || ~reg == crc);
    kelo::AesDestroy(cipher);
    if (!ok) return 0;
  }
  std::fclose(file);
  return total;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The platform's primitives by call size, then the keys of an entry and the
// module's decryption as a whole.
int Primitives(int rounds) {
  constexpr std::size_t kTotal = 32u << 20;
  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  std::uint8_t key[32] = {7};
  kelo::TAesPlatform* platform = kelo::PlatformAesBegin(key, 32, key, 32);
  if (platform == nullptr) {
    std::fprintf(stderr, "the platform has no AES\n");
    return 1;
  }
  const auto report = [](const char* what, std::size_t call, double best, std::size_t bytes) {
    std::printf("%-10s %8zu bytes a call %9.1f MiB/s\n", what, call, static_cast<double>(bytes) / (1 << 20) / best);
  };
  // Counter blocks are encrypted in place in a buffer that stays in the
  // cache, as the cipher does.
  for (const std::size_t blocks : {std::size_t{1}, std::size_t{16}, std::size_t{256}, std::size_t{1024},
                                   std::size_t{4096}}) {
    const std::size_t call = blocks * kelo::kAesBlockBytes;
    // Calls of few blocks take long under Wine: 4 MiB of those.
    const std::size_t bytes = blocks < 256 ? kTotal / 8 : kTotal;
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at + call <= bytes; at += call) {
        if (!kelo::PlatformAesEncryptBlocks(*platform, data.data(), data.data(), blocks)) return 1;
      }
      best = std::min(best, Seconds(start));
    }
    report("AES-256", call, best, bytes);
  }
  for (const std::size_t call : {std::size_t{64}, std::size_t{4096}, std::size_t{16384}, std::size_t{1} << 20}) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at + call <= kTotal; at += call) {
        if (!kelo::PlatformHmacUpdate(*platform, data.data() + at, call)) return 1;
      }
      best = std::min(best, Seconds(start));
    }
    report("HMAC-SHA1", call, best, kTotal);
  }
  kelo::PlatformAesEnd(platform);
#ifndef _WIN32
  // The module keeps one EVP_MAC context per entry and feeds it piece by
  // piece; against it, OpenSSL's one-shot HMAC() (a whole megabyte a call,
  // a context made each time) and the SHA-1 digest alone (the floor).
  for (const bool oneShot : {true, false}) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at + (1 << 20) <= kTotal; at += 1 << 20) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const bool done = oneShot ? HMAC(EVP_sha1(), key, 32, data.data() + at, 1 << 20, out, &length) != nullptr
                                  : EVP_Digest(data.data() + at, 1 << 20, out, &length, EVP_sha1(), nullptr) == 1;
        if (!done) return 1;
      }
      best = std::min(best, Seconds(start));
    }
    report(oneShot ? "HMAC()" : "SHA-1", 1 << 20, best, kTotal);
  }
#endif
  for (std::uint8_t strength = 1; strength <= 3; ++strength) {
    constexpr int kEntries = 20;
    std::uint8_t salt[16] = {1}, verifier[2], mac[kelo::kAesMacBytes];
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int entry = 0; entry < kEntries; ++entry) {
        salt[1] = static_cast<std::uint8_t>(entry);
        kelo::TAesStatus status;
        kelo::TAesCipher* cipher = kelo::AesCreate(strength, reinterpret_cast<const std::uint8_t*>("Secret"), 6,
                                                   salt, verifier, status);
        if (cipher == nullptr || !kelo::AesFinish(*cipher, mac)) return 1;
        kelo::AesDestroy(cipher);
      }
      best = std::min(best, Seconds(start) / kEntries);
    }
    std::printf("keys of an AES-%d entry %.3f ms\n", 64 + 64 * strength, best * 1e3);
  }
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    std::uint8_t salt[16] = {2}, verifier[2], mac[kelo::kAesMacBytes];
    kelo::TAesStatus status;
    kelo::TAesCipher* cipher =
        kelo::AesCreate(3, reinterpret_cast<const std::uint8_t*>("Secret"), 6, salt, verifier, status);
    if (cipher == nullptr) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < kTotal; at += 1 << 20) {
      if (!kelo::AesDecrypt(*cipher, data.data() + at, 1 << 20)) return 1;
    }
    if (!kelo::AesFinish(*cipher, mac)) return 1;
    best = std::min(best, Seconds(start));
    kelo::AesDestroy(cipher);
  }
  report("decrypt", 1 << 20, best, kTotal);
  // The same with the code on the cipher's helper thread (kelo_extract with
  // threads): what is left on the calling thread is the counter mode.
  best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    std::uint8_t salt[16] = {2}, verifier[2], mac[kelo::kAesMacBytes];
    kelo::TAesStatus status;
    kelo::TAesCipher* cipher =
        kelo::AesCreate(3, reinterpret_cast<const std::uint8_t*>("Secret"), 6, salt, verifier, status);
    if (cipher == nullptr) return 1;
    const auto start = std::chrono::steady_clock::now();
    kelo::AesStartHelper(*cipher);
    for (std::size_t at = 0; at < kTotal; at += 1 << 15) {
      if (!kelo::AesDecrypt(*cipher, data.data() + at, 1 << 15)) return 1;
    }
    if (!kelo::AesFinish(*cipher, mac)) return 1;
    best = std::min(best, Seconds(start));
    kelo::AesDestroy(cipher);
  }
  report("decrypt+helper", 1 << 15, best, kTotal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelo::Startup();
  int rounds = 5;
  int a = 1;
  if (a + 1 < argc && std::string(argv[a]) == "--rounds") {
    rounds = std::atoi(argv[a + 1]);
    a += 2;
  }
  if (a >= argc) {
    std::fprintf(stderr,
                 "usage: methods_bench [--rounds N] zip ARCHIVE | inflate ARCHIVE | aes ARCHIVE PASSWORD |"
                 " raw METHOD FLAGS SIZE FILE | primitives\n");
    return 2;
  }
  const std::string mode = argv[a];
  if (mode == "primitives") return Primitives(rounds);
  double best = 1e30;
  std::uint64_t output = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    output = 0;
    if (mode == "inflate" && a + 1 < argc) {
      if (zOpenZipFile(argv[a + 1]) != 0 || zExtractAll("", "", 0, 1, 1, nullptr) != 0) {
        std::fprintf(stderr, "the archive failed its test: %s\n", zGetLastErrorAsText());
        return 1;
      }
      output = static_cast<std::uint32_t>(zGetTotalBytes());
      zCloseZipFile();
    } else if (mode == "aes" && a + 2 < argc) {
      output = AesEntries(argv[a + 1], argv[a + 2]);
      if (output == 0) {
        std::fprintf(stderr, "an entry failed\n");
        return 1;
      }
    } else if (mode == "zip" && a + 1 < argc) {
      const std::string zip = ReadFile(argv[a + 1]);
      for (const Entry& e : Entries(zip)) {
        if (!kelo::MethodDecoderAvailable(e.method)) continue;
        std::uint32_t crc = 0;
        if (!Pump(e.method, e.flags, e.size, reinterpret_cast<const std::uint8_t*>(zip.data() + e.data),
                  e.compressed, crc) ||
            crc != e.crc) {
          std::fprintf(stderr, "an entry failed\n");
          return 1;
        }
        output += e.size;
      }
    } else if (mode == "raw" && a + 4 < argc) {
      const std::string data = ReadFile(argv[a + 4]);
      std::uint32_t crc;
      const std::uint64_t size = std::strtoull(argv[a + 3], nullptr, 10);
      if (!Pump(static_cast<std::uint16_t>(std::atoi(argv[a + 1])),
                static_cast<std::uint16_t>(std::atoi(argv[a + 2])), size,
                reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), crc)) {
        std::fprintf(stderr, "the stream failed\n");
        return 1;
      }
      output = size;
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%.6f %llu\n", best, static_cast<unsigned long long>(output));
  return 0;
}
