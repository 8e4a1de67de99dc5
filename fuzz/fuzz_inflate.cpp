// Arbitrary bytes as the Deflate data of a well-formed entry, checked
// against zlib: nothing may crash, read or write outside its buffers, or
// hang; and every stream that zlib decodes must extract "Ok" with the same
// bytes (the entry declares zlib's size and CRC). Streams zlib refuses may
// end either way.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "context/context.h"
#include "kelo.h"

namespace {

std::string archivePath;

void Put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, unsigned long v) {
  Put16(s, static_cast<unsigned>(v & 0xFFFF));
  Put16(s, static_cast<unsigned>(v >> 16));
}

// zlib's reading of the stream: true with its output when it ends properly.
bool ZlibInflate(const std::uint8_t* data, std::size_t size, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::vector<unsigned char> chunk(1 << 16);
  int status = Z_OK;
  while (status == Z_OK && out.size() < (64u << 20)) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelo::Startup();  // what loading the library does
  archivePath = "/tmp/kelo-fuzz-inflate-" + std::to_string(static_cast<long>(getpid())) + ".zip";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string expected;
  const bool zlibDecodes = ZlibInflate(data, size, expected);
  // A stream zlib refuses still gets a size to decode towards: up to 1 MB,
  // taken from its first bytes.
  const unsigned long declared =
      zlibDecodes ? expected.size() : (size >= 3 ? (data[0] | data[1] << 8 | data[2] << 16) : 0);
  const unsigned long crc =
      crc32(0, reinterpret_cast<const Bytef*>(expected.data()), static_cast<uInt>(expected.size()));

  std::string zip;
  Put32(zip, 0x04034B50); Put16(zip, 20); Put16(zip, 0); Put16(zip, 8); Put16(zip, 0);
  Put16(zip, 33); Put32(zip, crc); Put32(zip, size); Put32(zip, declared);
  Put16(zip, 1); Put16(zip, 0); zip += "d";
  zip.append(reinterpret_cast<const char*>(data), size);
  const std::size_t central = zip.size();
  Put32(zip, 0x02014B50); Put16(zip, 20); Put16(zip, 20); Put16(zip, 0); Put16(zip, 8);
  Put16(zip, 0); Put16(zip, 33); Put32(zip, crc); Put32(zip, size); Put32(zip, declared);
  Put16(zip, 1); Put16(zip, 0); Put16(zip, 0); Put16(zip, 0); Put16(zip, 0); Put32(zip, 0);
  Put32(zip, 0); zip += "d";
  Put32(zip, 0x06054B50); Put16(zip, 0); Put16(zip, 0); Put16(zip, 1); Put16(zip, 1);
  Put32(zip, zip.size() - central); Put32(zip, central); Put16(zip, 0);

  std::FILE* file = std::fopen(archivePath.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(zip.data(), 1, zip.size(), file);
  std::fclose(file);
  if (zOpenZipFile(archivePath.c_str()) != 0) std::abort();
  const int32_t result = zExtractAll("", "", 0, 1, 1, nullptr);
  if (zlibDecodes && (result != 0 || std::string(zGetLastOperResult(0)) != "d Ok.")) {
    std::fprintf(stderr, "zlib decodes %zu bytes to %lu, the library says %d, '%s'\n", size,
                 declared, result, zGetLastOperResult(0));
    std::abort();
  }
  zCloseZipFile();
  return 0;
}
