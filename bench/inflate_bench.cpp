// Decode time of the library's Inflate against zlib's inflate (and, where it
// is built, libdeflate) on the same raw Deflate streams, in one process and
// one run. It builds natively (libKelo.so against Debian's zlib and
// libdeflate) and for Windows (Kelo.dll under Wine against Debian's 32-bit
// mingw zlib), so the product itself is measured against a 32-bit anchor.
//
//   inflate_bench [--rounds N] [--big MiB] [--case WORD] [--smoke] [FILE...]
//
// Run it pinned to one core (bench/run_inflate.sh does, natively and under
// Wine). The files (default: ../shared/corpus beside the repository, else a
// few system files) give the cases:
//   level 1, 6, 9   every file one entry, deflated by zlib at that level
//   4 KiB pieces    the files cut into 4096-byte entries, level 6
//   big             the files repeated into one entry of --big MiB, level 6
// The library test-extracts the case's archive (decode and CRC-32 of every
// entry, nothing written: what `kelo test` does); zlib and libdeflate decode
// the same streams into memory and run their own CRC-32 over them, so all
// do the same work. Each time is the best of --rounds rounds (default 5);
// a round repeats small cases until it decodes 32 MiB or more. The table
// gives MiB/s of output (best rounds) and the time ratios kelo / anchor (below 1: kelo is
// faster). --case runs only the cases whose label contains WORD (for
// profiles: valgrind --tool=callgrind inflate_bench --smoke --case big).
// --smoke: one short round of each case, as a check that the
// program and the library run (scripts/test); its times mean nothing.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef KELO_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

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
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  out.shrink_to_fit();  // a 32-bit process holds the big case three times over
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

struct Stream {
  std::string data;
  std::string packed;
  unsigned long crc = 0;
};

// One method 8 entry per stream, the central directory and the end record,
// written to `path`.
void WriteZip(const fs::path& path, const std::vector<Stream>& streams) {
  std::ofstream file(path, std::ios::binary);
  std::string central;
  unsigned long offset = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Stream& s = streams[i];
    const std::string name = "d" + std::to_string(i);
    const auto nameLength = static_cast<unsigned>(name.size());
    std::string local;
    Put32(local, 0x04034B50); Put16(local, 20); Put16(local, 0); Put16(local, 8);
    Put16(local, 0); Put16(local, 33); Put32(local, s.crc);
    Put32(local, static_cast<unsigned long>(s.packed.size()));
    Put32(local, static_cast<unsigned long>(s.data.size())); Put16(local, nameLength);
    Put16(local, 0); local += name;
    Put32(central, 0x02014B50); Put16(central, 20); Put16(central, 20); Put16(central, 0);
    Put16(central, 8); Put16(central, 0); Put16(central, 33); Put32(central, s.crc);
    Put32(central, static_cast<unsigned long>(s.packed.size()));
    Put32(central, static_cast<unsigned long>(s.data.size())); Put16(central, nameLength);
    Put16(central, 0); Put16(central, 0); Put16(central, 0); Put16(central, 0);
    Put32(central, 0); Put32(central, offset); central += name;
    file << local << s.packed;
    offset += static_cast<unsigned long>(local.size() + s.packed.size());
  }
  std::string end;
  const auto count = static_cast<unsigned>(streams.size());
  Put32(end, 0x06054B50); Put16(end, 0); Put16(end, 0); Put16(end, count); Put16(end, count);
  Put32(end, static_cast<unsigned long>(central.size())); Put32(end, offset); Put16(end, 0);
  file << central << end;
}

template <typename F>
double Seconds(F&& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "inflate_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<Stream> MakeStreams(std::vector<std::string> pieces, int level) {
  std::vector<Stream> streams;
  for (std::string& piece : pieces) {
    Stream s;
    s.packed = RawDeflate(piece, level);
    s.crc = crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    s.data = std::move(piece);
    streams.push_back(std::move(s));
  }
  return streams;
}

struct Options {
  int rounds = 5;
  double bigMiB = 256;
  bool smoke = false;
  std::string only;  // run only the cases whose label contains this
  std::vector<fs::path> files;
};

void RunCase(const char* label, const std::vector<Stream>& streams, const Options& options,
             const fs::path& work) {
  double bytes = 0;
  std::size_t largest = 0;
  for (const Stream& s : streams) {
    bytes += static_cast<double>(s.data.size());
    largest = std::max(largest, s.data.size());
  }
  const int repeats =
      options.smoke ? 1 : std::clamp(static_cast<int>((32 << 20) / std::max(bytes, 1.0)), 1, 64);
  const int rounds = options.smoke ? 1 : options.rounds;
  const fs::path archive = work / "case.zip";
  WriteZip(archive, streams);
  std::string out(largest, '\0');
  unsigned long sink = 0;  // keeps the CRCs alive

  auto runKelo = [&] {
    for (int r = 0; r < repeats; ++r) {
      if (zExtractAll("", "", 0, 1, 1, nullptr) != 0 || zGetSkipedFiles() != 0) {
        Die(std::string("the library failed on ") + label);
      }
    }
  };
  z_stream z{};
  inflateInit2(&z, -15);
  auto runZlib = [&] {
    for (int r = 0; r < repeats; ++r) {
      for (const Stream& s : streams) {
        inflateReset(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.packed.data()));
        z.avail_in = static_cast<uInt>(s.packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) Die("zlib failed");
        sink += crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(z.total_out));
      }
    }
  };
#ifdef KELO_BENCH_LIBDEFLATE
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  auto runLibdeflate = [&] {
    for (int r = 0; r < repeats; ++r) {
      for (const Stream& s : streams) {
        size_t produced = 0;
        if (libdeflate_deflate_decompress(decompressor, s.packed.data(), s.packed.size(),
                                          out.data(), out.size(), &produced) != LIBDEFLATE_SUCCESS) {
          Die("libdeflate failed");
        }
        sink += libdeflate_crc32(0, out.data(), produced);
      }
    }
  };
#endif

  // The rounds take turns, so that a slower stretch of a shared machine
  // touches every contender alike.
  if (zOpenZipFile(archive.string().c_str()) != 0) Die(zGetLastErrorAsText());
  double kelo = 1e30, zlibTime = 1e30, libdeflateTime = 0;
#ifdef KELO_BENCH_LIBDEFLATE
  libdeflateTime = 1e30;
#endif
  for (int round = 0; round < rounds; ++round) {
    kelo = std::min(kelo, Seconds(runKelo));
    zlibTime = std::min(zlibTime, Seconds(runZlib));
#ifdef KELO_BENCH_LIBDEFLATE
    libdeflateTime = std::min(libdeflateTime, Seconds(runLibdeflate));
#endif
  }
  zCloseZipFile();
  inflateEnd(&z);
#ifdef KELO_BENCH_LIBDEFLATE
  libdeflate_free_decompressor(decompressor);
#endif
  if (sink == 1) std::puts("");

  const double mib = bytes * repeats / (1 << 20);
  std::printf("%-14s %8.1f %8zu %10.0f %10.0f", label, bytes / (1 << 20), streams.size(),
              mib / kelo, mib / zlibTime);
  if (libdeflateTime > 0) {
    std::printf(" %10.0f %10.2f %10.2f\n", mib / libdeflateTime, kelo / zlibTime,
                kelo / libdeflateTime);
  } else {
    std::printf(" %10s %10.2f %10s\n", "-", kelo / zlibTime, "-");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--big" && i + 1 < argc) {
      options.bigMiB = std::atof(argv[++i]);
    } else if (arg == "--case" && i + 1 < argc) {
      options.only = argv[++i];
    } else if (arg == "--smoke") {
      options.smoke = true;
    } else {
      options.files.emplace_back(arg);
    }
  }
  if (options.files.empty()) {
    const fs::path corpus = fs::path(argv[0]).parent_path() / "../../../shared/corpus";
    const fs::path beside = fs::current_path() / "../shared/corpus";
    for (const fs::path& folder : {corpus, beside}) {
      if (!fs::is_directory(folder) || !options.files.empty()) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() != ".md") {
          options.files.push_back(entry);
        }
      }
    }
  }
  if (options.files.empty()) {
    for (const char* path : {"/usr/share/common-licenses/GPL-3", "/usr/bin/bash",
                             "/usr/share/common-licenses/Apache-2.0", "/usr/bin/ls"}) {
      if (fs::exists(path)) options.files.emplace_back(path);
    }
  }
  std::sort(options.files.begin(), options.files.end());
  std::vector<std::string> contents;
  for (const fs::path& file : options.files) {
    std::string data = ReadFile(file);
    if (!data.empty()) contents.push_back(std::move(data));
  }
  if (contents.empty()) Die("no input files");
  if (options.smoke && options.bigMiB == 256) options.bigMiB = 1;
  auto wanted = [&](const std::string& label) {
    return label.find(options.only) != std::string::npos;
  };

  const fs::path work = fs::temp_directory_path() / "kelo-inflate-bench";
  fs::create_directories(work);
  std::printf("%d-bit build, best of %d rounds%s\n", static_cast<int>(sizeof(void*) * 8),
              options.smoke ? 1 : options.rounds, options.smoke ? " (smoke run)" : "");
  std::printf("%-14s %8s %8s %10s %10s %10s %10s %10s\n", "case", "MiB", "entries", "kelo MiB/s",
              "zlib MiB/s", "libdeflate", "kelo/zlib", "kelo/libdfl");
  for (int level : {1, 6, 9}) {
    const std::string label = "level " + std::to_string(level);
    if (wanted(label)) RunCase(label.c_str(), MakeStreams(contents, level), options, work);
  }
  std::vector<std::string> pieces;
  for (const std::string& data : contents) {
    for (std::size_t at = 0; at < data.size(); at += 4096) pieces.push_back(data.substr(at, 4096));
  }
  if (wanted("4 KiB pieces")) RunCase("4 KiB pieces", MakeStreams(pieces, 6), options, work);
  pieces.clear();

  const std::string bigLabel = "big " + std::to_string(static_cast<int>(options.bigMiB)) + " MiB";
  if (!wanted(bigLabel)) {
    fs::remove_all(work);
    return 0;
  }
  std::string big;
  const auto bigBytes = static_cast<std::size_t>(options.bigMiB * (1 << 20));
  big.reserve(bigBytes);
  while (big.size() < bigBytes) {
    for (const std::string& data : contents) {
      big.append(data, 0, std::min(data.size(), bigBytes - big.size()));
    }
  }
  contents.clear();
  {
    std::vector<std::string> one;
    one.push_back(std::move(big));
    RunCase(bigLabel.c_str(), MakeStreams(std::move(one), 6), options, work);
  }
  fs::remove_all(work);
  return 0;
}
