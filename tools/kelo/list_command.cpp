// kelo list ARCHIVE [NAME...] [-x PATTERN]... [-q]
#include <cstdio>

#include "archive_view.h"
#include "commands.h"
#include "kelo.h"
#include "terminal.h"

namespace kelo_tool {
namespace {

// Percentage of the size saved by compression (negative when it grew).
int SavedPercent(std::uint64_t size, std::uint64_t packed) {
  if (size == 0) return 0;
  const double saved =
      100.0 * (static_cast<double>(size) - static_cast<double>(packed)) / static_cast<double>(size);
  return static_cast<int>(saved < 0 ? saved - 0.5 : saved + 0.5);
}

// DOS date: bits 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
std::string DosStamp(unsigned date, unsigned time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

}  // namespace

int RunList(const CommandLine& line) {
  if (line.operands.empty()) return UsageError("list", "no archive named");
  const bool quiet = line.Has('q');
  PatternList include, exclude;
  for (std::size_t k = 1; k < line.operands.size(); ++k) include.Add(line.operands[k]);
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);

  std::string archive;
  if (!ArchivePathForExports(line.operands[0], archive)) return kExitFailure;
  if (zOpenZipFile(archive.c_str()) != KELO_OK) return FailWith(zGetLastErrorAsText());
  const EntryTable entries = ReadEntries();
  const std::vector<std::size_t> chosen = SelectEntries(entries, include, exclude);

  if (!quiet) {
    std::printf("%10s %10s %5s  %-19s  %s\n", "Size", "Packed", "Saved", "Date       Time",
                "Name");
    std::printf("---------- ---------- -----  -------------------  ----\n");
  }
  std::uint64_t total = 0, packedTotal = 0;
  for (const std::size_t k : chosen) {
    const EntryView& entry = entries[k];
    total += entry.size;
    packedTotal += entry.packed;
    std::printf("%10llu %10llu %4d%%  %s %c%s\n", static_cast<unsigned long long>(entry.size),
                static_cast<unsigned long long>(entry.packed),
                SavedPercent(entry.size, entry.packed),
                DosStamp(entry.dosDate, entry.dosTime).c_str(), entry.encrypted ? '*' : ' ',
                Shown(entries.Name(entry)).c_str());
  }
  if (!quiet) {
    std::printf("---------- ---------- -----                        ----\n");
    std::printf("%10llu %10llu %4d%%                        %zu %s\n",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(packedTotal), SavedPercent(total, packedTotal),
                chosen.size(), chosen.size() == 1 ? "entry" : "entries");
  }
  zCloseZipFile();
  return ReportUnmatched(include) ? kExitSkipped : kExitOk;
}

}  // namespace kelo_tool
