// kelo: shows what the library does, through its public interface only.
//
//   kelo list ARCHIVE     one line per entry and a total line
//   kelo --help
//
// Exit status: 0 on success, 2 on a failure (the library's error text goes to
// standard error) or a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelo.h"

namespace {

constexpr int kExitFailure = 2;

void PrintUsage(std::FILE* out) {
  std::fputs(
      "Usage: kelo COMMAND [ARGUMENTS]\n"
      "\n"
      "Commands:\n"
      "  list ARCHIVE   list the entries of a ZIP archive: size, packed size,\n"
      "                 space saved, date and time, a '*' for encrypted\n"
      "                 entries, and the stored path and name\n"
      "  --help         show this text\n",
      out);
}

int Fail(const char* what) {
  std::fprintf(stderr, "kelo: %s\n", what);
  return kExitFailure;
}

// Stored names reach the host split into a folder part with backslashes and
// a file name; shown again with the forward slashes of the archive.
std::string DisplayName(int32_t index) {
  std::string name = std::string(zGetFilePath(index)) + zGetFileName(index);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Percentage of the size saved by compression (negative when it grew).
int SavedPercent(uint32_t size, uint32_t packed) {
  if (size == 0) return 0;
  const double saved = 100.0 * (static_cast<double>(size) - packed) / size;
  return static_cast<int>(saved < 0 ? saved - 0.5 : saved + 0.5);
}

// DOS date: 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
std::string DosStamp(uint32_t date, uint32_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

int List(const char* archive) {
  if (zOpenZipFile(archive) != KELO_OK) return Fail(zGetLastErrorAsText());
  const int32_t count = zGetTotalFiles();
  std::printf("%10s %10s %5s  %-19s  %s\n", "Size", "Packed", "Saved", "Date       Time", "Name");
  std::printf("---------- ---------- -----  -------------------  ----\n");
  uint32_t packedTotal = 0;
  for (int32_t i = 0; i < count; ++i) {
    const auto size = static_cast<uint32_t>(zGetFileSize(i));
    const auto packed = static_cast<uint32_t>(zGetCompressedFileSize(i));
    packedTotal += packed;
    std::printf("%10u %10u %4d%%  %s %c%s\n", size, packed, SavedPercent(size, packed),
                DosStamp(static_cast<uint32_t>(zGetFileDate(i)),
                         static_cast<uint32_t>(zGetFileTime(i)))
                    .c_str(),
                zFileIsEncrypted(i) ? '*' : ' ', DisplayName(i).c_str());
  }
  const auto total = static_cast<uint32_t>(zGetTotalBytes());
  std::printf("---------- ---------- -----                        ----\n");
  std::printf("%10u %10u %4d%%                        %d %s\n", total, packedTotal,
              SavedPercent(total, packedTotal), count, count == 1 ? "entry" : "entries");
  zCloseZipFile();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitFailure;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (command == "list" && argc == 3) return List(argv[2]);
  PrintUsage(stderr);
  return kExitFailure;
}
