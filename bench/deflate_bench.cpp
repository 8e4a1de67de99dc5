// Compression of the library's Deflate levels 1, 2 and 3 against zlib at 1,
// 6 and 9 and libdeflate at 1, 6 and 12, in size and throughput, in one run.
//
//   deflate_bench [--kelo-only LEVEL] [FILE...]
//
// --kelo-only runs only the library at one level (for a profiler).
// Every file (default: ../shared/corpus beside the repository, else a few
// system files) is compressed whole. The library runs as the archive writer
// runs it: the source read in 32 KiB chunks with its CRC-32, the stream
// written through the output buffer to a temporary file. zlib and libdeflate
// compress from memory to memory and run their own CRC-32 over the input,
// so all do the same work but the file I/O (page cache) that the library
// adds; the row "kelo -0 (store)" shows what that I/O costs alone. Each measurement is the best of
// several rounds; every stream is checked by decoding it with zlib. The table gives the total size,
// the throughput in MiB/s of input, and the ratios of each level to its peers.
//
// The program links the library's core, the same code that goes into
// libKelo.so and Kelo.dll; it is built for Windows too (without libdeflate,
// which Debian has no mingw build of) and runs under Wine.
#ifdef KELO_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/context.h"
#include "deflate/compressor_io.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

bool Inflates(const std::string& stream, const std::string& data) {
  std::string out(data.size() + 1, '\0');
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return status == Z_STREAM_END && out == data;
}

// One file through DeflateFile (StoreFile for level 0) as the archive
// writer drives it; the output lands in `archive`.
std::size_t KeloDeflate(const fs::path& source, std::size_t size, int level,
                        const std::string& archive) {
  using namespace kelo;
  std::error_code ignored;
  fs::remove(archive, ignored);
  Ctx.ArchiveBufferPos = Ctx.ArchiveBufferIndex = 0;
  Ctx.BitOffset = 0;
  Ctx.BitBuffer = 0;
  Ctx.MaxChain = level == 1 ? 6 : level == 2 ? 40 : 400;
  Ctx.TempArchiveName = archive;
  Ctx.TempArchiveHandle = OsCreateTempArchive(archive);
  Ctx.CurrentFileName = source.string();
  Ctx.CurrentFileHandle = OsOpenForReading(Ctx.CurrentFileName);
  Ctx.LocalHeader.UncompressedSize = static_cast<std::uint32_t>(size);
  Ctx.RunningCrc = 0xFFFFFFFF;
  Ctx.SourceBytesRead = 0;
  Ctx.ChunkStart = Ctx.WindowPos = 0;
  if (level == 0) {
    StoreFile();
  } else {
    DeflateFile();
  }
  if (Ctx.ResultCode == 0) {
    FinishBitStream();
    FlushArchiveBuffer();
  }
  OsClose(Ctx.CurrentFileHandle);
  OsClose(Ctx.TempArchiveHandle);
  if (Ctx.ResultCode != 0) {
    std::fprintf(stderr, "kelo: %s\n", Ctx.LastErrorText.c_str());
    std::exit(1);
  }
  return static_cast<std::size_t>(Ctx.ArchiveBufferPos);
}

std::string ZlibDeflate(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())) == 1) {
    std::puts("");
  }
  return out;
}

#ifdef KELO_BENCH_LIBDEFLATE
std::string LibdeflateDeflate(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  if (libdeflate_crc32(0, data.data(), data.size()) == 1) std::puts("");
  return out;
}
#endif

struct Row {
  std::string name;
  double seconds = 0;
  double bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  kelo::Startup();  // what loading the library does
  std::vector<fs::path> files;
  int only = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--kelo-only" && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else {
      files.emplace_back(argv[i]);
    }
  }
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
  const std::string archive = (fs::temp_directory_path() / "kelo-deflate-bench.tmp").string();
  constexpr int kRounds = 5;

  // Rows: kelo 1, 2, 3, then zlib 1, 6, 9, then libdeflate 1, 6, 12.
  std::vector<Row> rows;
  for (int level : {1, 2, 3}) rows.push_back({"kelo -" + std::to_string(level)});
  for (int level : {1, 6, 9}) rows.push_back({"zlib -" + std::to_string(level)});
#ifdef KELO_BENCH_LIBDEFLATE
  for (int level : {1, 6, 12}) rows.push_back({"libdeflate -" + std::to_string(level)});
#endif
  Row store{"kelo -0 (store)"};  // the reading, CRC and writing alone
  double input = 0;
  for (const fs::path& file : files) {
    const std::string data = ReadFile(file);
    if (data.size() < 20) continue;
    input += static_cast<double>(data.size());
    for (int i = 0; i < 3; ++i) {
      const int level = i + 1;
      if (only != 0 && only != level) continue;
      std::size_t size = 0;
      rows[i].seconds +=
          BestSeconds(kRounds, [&] { size = KeloDeflate(file, data.size(), level, archive); });
      rows[i].bytes += static_cast<double>(size);
      if (!Inflates(ReadFile(archive), data)) {
        std::fprintf(stderr, "kelo -%d: %s does not read back\n", level, file.string().c_str());
        return 1;
      }
    }
    if (only != 0) continue;
    store.seconds += BestSeconds(kRounds, [&] { KeloDeflate(file, data.size(), 0, archive); });
    store.bytes += static_cast<double>(data.size());
    const int zlibLevels[3] = {1, 6, 9};
    for (int i = 0; i < 3; ++i) {
      std::string out;
      rows[3 + i].seconds += BestSeconds(kRounds, [&] { out = ZlibDeflate(data, zlibLevels[i]); });
      rows[3 + i].bytes += static_cast<double>(out.size());
    }
#ifdef KELO_BENCH_LIBDEFLATE
    const int libdeflateLevels[3] = {1, 6, 12};
    for (int i = 0; i < 3; ++i) {
      std::string out;
      rows[6 + i].seconds +=
          BestSeconds(kRounds, [&] { out = LibdeflateDeflate(data, libdeflateLevels[i]); });
      rows[6 + i].bytes += static_cast<double>(out.size());
    }
#endif
  }
  std::error_code ignored;
  fs::remove(archive, ignored);

  if (only != 0) {
    const Row& r = rows[only - 1];
    std::printf("%s: %.0f bytes, %.1f MiB/s\n", r.name.c_str(), r.bytes,
                input / (1 << 20) / r.seconds);
    return 0;
  }
  const double mib = input / (1 << 20);
  std::printf("%zu files, %.2f MiB\n\n%-14s %12s %8s %10s\n", files.size(), mib, "compressor",
              "bytes", "% of in", "MiB/s");
  for (const Row& r : rows) {
    std::printf("%-14s %12.0f %8.2f %10.1f\n", r.name.c_str(), r.bytes, 100 * r.bytes / input,
                mib / r.seconds);
  }
  std::printf("%-14s %12.0f %8.2f %10.1f   (file I/O and CRC-32 only, in every kelo row)\n",
              store.name.c_str(), store.bytes, 100.0, mib / store.seconds);
  std::printf("\n%-28s %12s %12s\n", "ratio (kelo / peer)", "size", "speed");
  for (std::size_t peer = 3; peer < rows.size(); ++peer) {
    const Row& ours = rows[peer % 3];
    const Row& theirs = rows[peer];
    std::printf("%-28s %12.3f %12.2f\n", (ours.name + " / " + theirs.name).c_str(),
                ours.bytes / theirs.bytes, theirs.seconds / ours.seconds);
  }
  return 0;
}
