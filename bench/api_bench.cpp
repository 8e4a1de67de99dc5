// api_bench: the handle interface against libzip, and against itself on
// more threads.
//
//   api_bench [--entries N] [--rounds R] [--threads T] [--folder DIR]
//             [--part open|threads|memory]
//
// 1. Open, locate, read: an archive of N entries (default 200 000, made
//    here at run time with zlib) is opened, one name is looked up and its
//    1 KiB entry read and checked, then the archive is closed; kelo_open /
//    kelo_locate / kelo_read / kelo_close against libzip's zip_open /
//    zip_name_locate / zip_fopen_index + zip_fread / zip_close. Best of R
//    rounds each, and the ratio kelo / libzip (goal: 0.5 or less).
// 2. Threads: an archive of 64 entries of 2 MiB (deflated text) is read
//    whole, entry by entry, by one thread, then by T threads (default 8),
//    each with its own handle on the same file and its own share of the
//    entries. Best of R, and the speed-up (goal: 6 or more on 8 cores),
//    with the processor time of the slowest thread (the speed-up on cores
//    that nothing else uses); the one thread's time against libzip
//    reading the same entries.
// 3. The cost of an open archive beyond its entry list: the heap that 2 000
//    open handles of a 1-entry archive take (mallinfo2), per handle, and the
//    heap each further entry takes (handles of a 1 000-entry archive);
//    the resident memory the 2 000 handles add, per handle, for comparison;
//    the same for libzip's zip_open.
// --part runs one of the three only.
//
// Run it pinned to the cores it may use, on an otherwise quiet machine:
//   taskset -c 0-7 build/bin/api_bench
// libzip (Debian's libzip-dev) and zlib are used here only, never by the
// library.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include "kelo_archive.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  std::exit(1);
}

void PutU16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void PutU32(std::string& out, std::uint32_t value) {
  PutU16(out, value & 0xFFFF);
  PutU16(out, value >> 16);
}
void PutU64(std::string& out, std::uint64_t value) {
  PutU32(out, static_cast<std::uint32_t>(value));
  PutU32(out, static_cast<std::uint32_t>(value >> 32));
}

std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A plain archive writer: Deflate entries, no data descriptors; the Zip64
// end records when there are more entries than the end record can count
// (the sizes and offsets here stay far below 4 GiB).
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) Die("cannot create " + path);
  }

  void Add(const std::string& name, const std::string& data) {
    const std::string packed = RawDeflate(data);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string header;
    PutU32(header, 0x04034B50);
    PutU16(header, 20);  // version needed
    PutU16(header, 0);   // flags
    PutU16(header, 8);   // Deflate
    PutU16(header, 0);   // time
    PutU16(header, 0x5A21);  // date: 2025-01-01
    PutU32(header, crc);
    PutU32(header, static_cast<std::uint32_t>(packed.size()));
    PutU32(header, static_cast<std::uint32_t>(data.size()));
    PutU16(header, static_cast<unsigned>(name.size()));
    PutU16(header, 0);
    header += name;

    PutU32(central_, 0x02014B50);
    PutU16(central_, 20);  // made by
    central_.append(header, 4, 26);  // the fields from version needed to the extra length
    PutU16(central_, 0);  // comment length
    PutU16(central_, 0);  // disk
    PutU16(central_, 0);  // internal attributes
    PutU32(central_, 0);  // external attributes
    PutU32(central_, static_cast<std::uint32_t>(offset_));
    central_ += name;

    out_.write(header.data(), static_cast<std::streamsize>(header.size()));
    out_.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    offset_ += header.size() + packed.size();
    ++entries_;
  }

  void Finish() {
    std::string end;
    if (entries_ > 0xFFFF) {
      const std::uint64_t zip64At = offset_ + central_.size();
      PutU32(end, 0x06064B50);  // Zip64 end record
      PutU64(end, 44);          // its size after this field
      PutU16(end, 45);          // made by
      PutU16(end, 45);          // needed
      PutU32(end, 0);           // this disk
      PutU32(end, 0);           // the directory's disk
      PutU64(end, entries_);
      PutU64(end, entries_);
      PutU64(end, central_.size());
      PutU64(end, offset_);
      PutU32(end, 0x07064B50);  // its locator
      PutU32(end, 0);
      PutU64(end, zip64At);
      PutU32(end, 1);
    }
    PutU32(end, 0x06054B50);
    PutU16(end, 0);
    PutU16(end, 0);
    PutU16(end, entries_ > 0xFFFF ? 0xFFFF : static_cast<unsigned>(entries_));
    PutU16(end, entries_ > 0xFFFF ? 0xFFFF : static_cast<unsigned>(entries_));
    PutU32(end, static_cast<std::uint32_t>(central_.size()));
    PutU32(end, static_cast<std::uint32_t>(offset_));
    PutU16(end, 0);
    out_.write(central_.data(), static_cast<std::streamsize>(central_.size()));
    out_.write(end.data(), static_cast<std::streamsize>(end.size()));
    out_.close();
    if (!out_) Die("cannot write the archive");
  }

 private:
  std::ofstream out_;
  std::string central_;
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
};

// Text that compresses as ordinary text does (about 3:1).
std::string TextBytes(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"archive", "entry", "deflate", "window", "central",
                                       "directory", "header", "stream", "kelo", "data",
                                       "the", "of", "and", "a", "to", "in"};
  std::string out;
  out.reserve(size + 16);
  std::uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % 16];
    out += (state >> 8) % 11 == 0 ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

std::string EntryName(std::size_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "folder%03zu/file%06zu.txt", i / 1000, i);
  return name;
}

// ---- 1. Open, locate, read --------------------------------------------

struct OpenCase {
  std::string path;
  std::string name;     // the entry looked up
  std::string content;  // what it holds
};

double KeloOpenLocateRead(const OpenCase& c) {
  const auto start = Clock::now();
  kelo_archive* archive = nullptr;
  if (kelo_open(c.path.c_str(), &archive) != KELO_OK) Die(std::string("kelo_open: ") + kelo_last_detail());
  uint64_t index = 0;
  if (kelo_locate(archive, c.name.c_str(), &index) != KELO_OK) Die("kelo_locate");
  char buffer[4096];
  if (kelo_read(archive, index, nullptr, buffer, sizeof buffer) != KELO_OK) {
    Die(std::string("kelo_read: ") + kelo_archive_detail(archive));
  }
  kelo_close(archive);
  const double elapsed = MillisecondsSince(start);
  if (std::memcmp(buffer, c.content.data(), c.content.size()) != 0) Die("kelo read other bytes");
  return elapsed;
}

double LibzipOpenLocateRead(const OpenCase& c) {
  const auto start = Clock::now();
  int error = 0;
  zip_t* archive = zip_open(c.path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_error_t why;
    zip_error_init_with_code(&why, error);
    Die(std::string("zip_open: ") + zip_error_strerror(&why));
  }
  const zip_int64_t index = zip_name_locate(archive, c.name.c_str(), 0);
  if (index < 0) Die("zip_name_locate");
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) Die("zip_fopen_index");
  char buffer[4096];
  const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
  if (got != static_cast<zip_int64_t>(c.content.size())) Die("zip_fread");
  zip_fclose(file);
  zip_discard(archive);
  const double elapsed = MillisecondsSince(start);
  if (std::memcmp(buffer, c.content.data(), c.content.size()) != 0) Die("libzip read other bytes");
  return elapsed;
}

template <typename Run>
double Best(int rounds, Run&& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, run());
  return best;
}

// ---- 2. Threads ---------------------------------------------------------

// Reads entries first, first + step, ... of the archive through a handle of
// its own; returns the bytes read.
std::uint64_t ReadShare(const std::string& path, std::uint64_t first, std::uint64_t step) {
  kelo_archive* archive = nullptr;
  if (kelo_open(path.c_str(), &archive) != KELO_OK) Die(std::string("kelo_open: ") + kelo_last_detail());
  std::vector<char> buffer;
  std::uint64_t total = 0;
  const std::uint64_t count = kelo_entry_count(archive);
  for (std::uint64_t i = first; i < count; i += step) {
    kelo_entry_info_t info;
    if (kelo_entry_info(archive, i, &info) != KELO_OK) Die("kelo_entry_info");
    buffer.resize(static_cast<std::size_t>(info.uncompressed_size));
    if (kelo_read(archive, i, nullptr, buffer.data(), buffer.size()) != KELO_OK) {
      Die(std::string("kelo_read: ") + kelo_archive_detail(archive));
    }
    total += buffer.size();
  }
  kelo_close(archive);
  return total;
}

double ThreadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The wall-clock time of the round; `cpu` receives the processor time its
// threads used, all together (on a machine that runs other work too, the
// speed-up is bounded by the cores it leaves; the processor time shows
// whether the threads slow one another down).
double ReadOnThreads(const std::string& path, unsigned threads, std::uint64_t expected,
                     double* cpu = nullptr, double* slowestCpu = nullptr) {
  const auto start = Clock::now();
  std::vector<std::uint64_t> bytes(threads, 0);
  std::vector<double> used(threads, 0);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const double before = ThreadCpuMilliseconds();
      bytes[t] = ReadShare(path, t, threads);
      used[t] = ThreadCpuMilliseconds() - before;
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double elapsed = MillisecondsSince(start);
  if (cpu != nullptr) {
    *cpu = 0;
    for (double u : used) *cpu += u;
  }
  if (slowestCpu != nullptr) *slowestCpu = *std::max_element(used.begin(), used.end());
  std::uint64_t total = 0;
  for (std::uint64_t b : bytes) total += b;
  if (total != expected) Die("the threads read other sizes");
  return elapsed;
}

// The same archive read whole, entry by entry, by libzip on one thread
// (zip_fopen_index, zip_fread): what kelo_read on one thread compares with.
double LibzipReadAll(const std::string& path, std::uint64_t expected) {
  const auto start = Clock::now();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) Die("zip_open");
  std::vector<char> buffer;
  std::uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) Die("zip_stat_index");
    buffer.resize(static_cast<std::size_t>(stat.size));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) Die("zip_fopen_index");
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got != static_cast<zip_int64_t>(buffer.size())) Die("zip_fread");
    zip_fclose(file);
    total += buffer.size();
  }
  zip_discard(archive);
  const double elapsed = MillisecondsSince(start);
  if (total != expected) Die("libzip read other sizes");
  return elapsed;
}

// ---- 3. Memory per open archive ------------------------------------------

// The heap and the resident memory that `count` open handles of `path`
// take, per handle (open files are not memory: the descriptor is the
// system's).
struct HeapUse {
  double heapPerHandle = 0;
  double residentPerHandle = 0;
};

long ResidentKiB();

HeapUse OpenMany(const std::string& path, int count) {
  std::vector<kelo_archive*> open(static_cast<std::size_t>(count), nullptr);
  const auto heapBefore = static_cast<double>(mallinfo2().uordblks);
  const long before = ResidentKiB();
  for (kelo_archive*& archive : open) {
    if (kelo_open(path.c_str(), &archive) != KELO_OK) Die(std::string("kelo_open: ") + kelo_last_detail());
  }
  const auto heapAfter = static_cast<double>(mallinfo2().uordblks);
  const long after = ResidentKiB();
  for (kelo_archive* archive : open) kelo_close(archive);
  return {(heapAfter - heapBefore) / count, static_cast<double>(after - before) * 1024 / count};
}

// The same with libzip's zip_open, for comparison.
HeapUse LibzipOpenMany(const std::string& path, int count) {
  std::vector<zip_t*> open(static_cast<std::size_t>(count), nullptr);
  const auto heapBefore = static_cast<double>(mallinfo2().uordblks);
  const long before = ResidentKiB();
  for (zip_t*& archive : open) {
    int error = 0;
    archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) Die("zip_open");
  }
  const auto heapAfter = static_cast<double>(mallinfo2().uordblks);
  const long after = ResidentKiB();
  for (zip_t* archive : open) zip_discard(archive);
  return {(heapAfter - heapBefore) / count, static_cast<double>(after - before) * 1024 / count};
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 200000;
  int rounds = 5;
  unsigned threads = 8;
  std::string folder = "/tmp";
  std::string part;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--entries") entries = std::strtoul(argv[i + 1], nullptr, 10);
    else if (option == "--part") part = argv[i + 1];
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (option == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (option == "--folder") folder = argv[i + 1];
    else Die("unknown option " + option);
  }
  if (entries < 2 || rounds < 1 || threads < 1) Die("bad options");
  const std::string stem = folder + "/kelo-api-bench-" + std::to_string(getpid());

  // 1. Open, locate, read.
  if (part.empty() || part == "open") {
  OpenCase c{stem + "-many.zip", EntryName(entries / 2 + 7), TextBytes(1024, 1)};
  {
    ArchiveFile archive(c.path);
    for (std::size_t i = 0; i < entries; ++i) {
      archive.Add(EntryName(i), EntryName(i) == c.name ? c.content : TextBytes(16 + i % 48, 2));
    }
    archive.Finish();
  }
  KeloOpenLocateRead(c);  // the file in the page cache for both
  LibzipOpenLocateRead(c);
  const double kelo = Best(rounds, [&] { return KeloOpenLocateRead(c); });
  const double libzip = Best(rounds, [&] { return LibzipOpenLocateRead(c); });
  std::printf("open %zu entries, locate one, read 1 KiB: kelo %.2f ms, libzip %.2f ms, "
              "kelo/libzip %.3f\n",
              entries, kelo, libzip, kelo / libzip);
  std::remove(c.path.c_str());
  }

  // 2. Threads.
  if (part.empty() || part == "threads") {
  const std::string big = stem + "-big.zip";
  const std::size_t bigEntries = 64, bigSize = 2u << 20;
  {
    ArchiveFile archive(big);
    for (std::size_t i = 0; i < bigEntries; ++i) archive.Add(EntryName(i), TextBytes(bigSize, 3 + static_cast<std::uint32_t>(i)));
    archive.Finish();
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(bigEntries) * bigSize;
  ReadOnThreads(big, 1, expected);
  double cpuOne = 1e300, cpuMany = 1e300, cpuSlowest = 1e300;
  const double one = Best(rounds, [&] {
    double cpu = 0;
    const double wall = ReadOnThreads(big, 1, expected, &cpu);
    cpuOne = std::min(cpuOne, cpu);
    return wall;
  });
  const double many = Best(rounds, [&] {
    double cpu = 0, slowest = 0;
    const double wall = ReadOnThreads(big, threads, expected, &cpu, &slowest);
    cpuMany = std::min(cpuMany, cpu);
    cpuSlowest = std::min(cpuSlowest, slowest);
    return wall;
  });
  LibzipReadAll(big, expected);
  const double libzipAll = Best(rounds, [&] { return LibzipReadAll(big, expected); });
  std::printf("read %zu entries of %zu MiB: 1 thread %.1f ms, %u threads %.1f ms, "
              "speed-up %.2f (%u cores online); processor time %.1f ms and %.1f ms, "
              "ratio %.2f\n",
              bigEntries, bigSize >> 20, one, threads, many, one / many,
              std::thread::hardware_concurrency(), cpuOne, cpuMany, cpuMany / cpuOne);
  // What the threads would take each on a core of its own: the processor
  // time of the slowest one (a thread whose core other work shares waits,
  // and the wall-clock speed-up shows that machine, not the library).
  std::printf("processor time of the slowest of the %u threads %.1f ms: speed-up %.2f "
              "with a free core for each\n",
              threads, cpuSlowest, cpuOne / cpuSlowest);
  std::printf("read all %zu entries on 1 thread: kelo %.1f ms, libzip %.1f ms, "
              "kelo/libzip %.3f\n",
              bigEntries, one, libzipAll, one / libzipAll);
  std::remove(big.c_str());
  }

  // 3. Memory per open archive.
  if (part.empty() || part == "memory") {
  const std::string small = stem + "-one.zip";
  const std::string thousand = stem + "-thousand.zip";
  {
    ArchiveFile one(small);
    one.Add("a.txt", "a");
    one.Finish();
    ArchiveFile many(thousand);
    for (std::size_t i = 0; i < 1000; ++i) many.Add(EntryName(i), "x");
    many.Finish();
  }
  constexpr int kHandles = 2000;
  const HeapUse one = OpenMany(small, kHandles);
  const HeapUse many = OpenMany(thousand, 200);
  std::printf("%d open archives of 1 entry: %.2f KiB of heap each, %.2f KiB resident each; "
              "each further entry %.1f bytes of heap\n",
              kHandles, one.heapPerHandle / 1024, one.residentPerHandle / 1024,
              (many.heapPerHandle - one.heapPerHandle) / 999);
  const HeapUse libzipOne = LibzipOpenMany(small, kHandles);
  const HeapUse libzipMany = LibzipOpenMany(thousand, 200);
  std::printf("libzip, the same: %.2f KiB of heap each, %.2f KiB resident each; "
              "each further entry %.1f bytes of heap\n",
              libzipOne.heapPerHandle / 1024, libzipOne.residentPerHandle / 1024,
              (libzipMany.heapPerHandle - libzipOne.heapPerHandle) / 999);
  std::remove(small.c_str());
  std::remove(thousand.c_str());
  }
  return 0;
}
