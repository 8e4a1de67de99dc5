// Decode throughput of the library's Inflate against zlib's inflate and
// libdeflate, on the same raw Deflate streams, in one run.
//
//   inflate_bench [FILE...]
//
// Every file (default: ../shared/corpus beside the repository, else a few
// system files) is deflated by zlib at levels 1, 6 and 9. The library decodes
// each stream as the one entry of a ZIP archive, in test mode (decode and
// CRC-32, nothing written); zlib and libdeflate decode the same stream into
// memory and run their own CRC-32 over it, so all three do the same work.
// Each measurement is the best of several rounds; the table gives MiB/s of
// output and the ratios.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RawDeflate(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, unsigned long v) {
  Put16(s, static_cast<unsigned>(v & 0xFFFF));
  Put16(s, static_cast<unsigned>(v >> 16));
}

// One method 8 entry, its central header and the end record.
std::string OneEntryZip(const std::string& packed, const std::string& data) {
  const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                  static_cast<uInt>(data.size()));
  std::string zip;
  Put32(zip, 0x04034B50); Put16(zip, 20); Put16(zip, 0); Put16(zip, 8); Put16(zip, 0);
  Put16(zip, 33); Put32(zip, crc); Put32(zip, packed.size()); Put32(zip, data.size());
  Put16(zip, 1); Put16(zip, 0); zip += "d";
  zip += packed;
  const size_t central = zip.size();
  Put32(zip, 0x02014B50); Put16(zip, 20); Put16(zip, 20); Put16(zip, 0); Put16(zip, 8);
  Put16(zip, 0); Put16(zip, 33); Put32(zip, crc); Put32(zip, packed.size());
  Put32(zip, data.size()); Put16(zip, 1); Put16(zip, 0); Put16(zip, 0); Put16(zip, 0);
  Put16(zip, 0); Put32(zip, 0); Put32(zip, 0); zip += "d";
  const size_t centralSize = zip.size() - central;
  Put32(zip, 0x06054B50); Put16(zip, 0); Put16(zip, 0); Put16(zip, 1); Put16(zip, 1);
  Put32(zip, centralSize); Put32(zip, central); Put16(zip, 0);
  return zip;
}

template <typename F>
double BestSeconds(int rounds, F&& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    const fs::path corpus = fs::path(argv[0]).parent_path() / "../../../shared/corpus";
    const fs::path beside = fs::current_path() / "../shared/corpus";
    for (const fs::path& folder : {corpus, beside}) {
      if (!fs::is_directory(folder) || !files.empty()) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() != ".md") files.push_back(entry);
      }
    }
  }
  if (files.empty()) {
    for (const char* path : {"/usr/share/common-licenses/GPL-3", "/usr/bin/bash",
                             "/usr/share/common-licenses/Apache-2.0", "/usr/bin/ls"}) {
      if (fs::exists(path)) files.emplace_back(path);
    }
  }
  std::sort(files.begin(), files.end());

  const fs::path work = fs::temp_directory_path() / "kelo-inflate-bench";
  fs::create_directories(work);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  constexpr int kRounds = 7;
  constexpr int kRepeats = 8;  // decodes per round, so each round lasts a while

  std::printf("%-6s %10s %12s %12s %12s %10s %12s\n", "level", "MiB", "kelo MiB/s",
              "zlib MiB/s", "libdeflate", "kelo/zlib", "kelo/libdefl");
  for (int level : {1, 6, 9}) {
    double kelo = 0, zlibTime = 0, libdeflateTime = 0, bytes = 0;
    for (const fs::path& file : files) {
      const std::string data = ReadFile(file);
      if (data.empty()) continue;
      const std::string packed = RawDeflate(data, level);
      const fs::path archive = work / ("level" + std::to_string(level) + ".zip");
      std::ofstream(archive, std::ios::binary) << OneEntryZip(packed, data);
      std::string out(data.size(), '\0');

      if (zOpenZipFile(archive.string().c_str()) != 0) {
        std::fprintf(stderr, "%s\n", zGetLastErrorAsText());
        return 1;
      }
      kelo += BestSeconds(kRounds, [&] {
        for (int r = 0; r < kRepeats; ++r) {
          if (zExtractAll("", "", 0, 1, 1, nullptr) != 0 || zGetSkipedFiles() != 0) {
            std::fprintf(stderr, "kelo failed on %s\n", file.string().c_str());
            std::exit(1);
          }
        }
      });
      zCloseZipFile();

      zlibTime += BestSeconds(kRounds, [&] {
        for (int r = 0; r < kRepeats; ++r) {
          z_stream z{};
          inflateInit2(&z, -15);
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
          z.avail_in = static_cast<uInt>(packed.size());
          z.next_out = reinterpret_cast<Bytef*>(out.data());
          z.avail_out = static_cast<uInt>(out.size());
          inflate(&z, Z_FINISH);
          inflateEnd(&z);
          if (crc32(0, reinterpret_cast<const Bytef*>(out.data()),
                    static_cast<uInt>(z.total_out)) == 1) {
            std::puts("");
          }
        }
      });
      libdeflateTime += BestSeconds(kRounds, [&] {
        for (int r = 0; r < kRepeats; ++r) {
          size_t produced = 0;
          libdeflate_deflate_decompress(decompressor, packed.data(), packed.size(), out.data(),
                                        out.size(), &produced);
          if (libdeflate_crc32(0, out.data(), produced) == 1) std::puts("");
        }
      });
      if (out != data) {
        std::fprintf(stderr, "a peer decoded %s wrongly\n", file.string().c_str());
        return 1;
      }
      bytes += static_cast<double>(data.size()) * kRepeats;
    }
    const double mib = bytes / (1 << 20);
    std::printf("%-6d %10.1f %12.0f %12.0f %12.0f %10.2f %12.2f\n", level, mib / kRepeats,
                mib / kelo, mib / zlibTime, mib / libdeflateTime, zlibTime / kelo,
                libdeflateTime / kelo);
  }
  libdeflate_free_decompressor(decompressor);
  fs::remove_all(work);
  return 0;
}
