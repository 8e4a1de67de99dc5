// kelo list ARCHIVE [NAME...] [-v] [-x PATTERN]... [-q]
#include <cstdio>

#include "archive_view.h"
#include "commands.h"
#include "terminal.h"

namespace kelo_tool {
namespace {

// Percentage of the size saved by compression (negative when it grew).
int SavedPercent(std::uint64_t size, std::uint64_t packed) {
  // Without this a size of 0 would be divided by, and the result could not be turned into an int.
  // The totals of an empty selection come here with 0 too, and show as 0%.
  if (size == 0) return 0;
  const double saved =
      100.0 * (static_cast<double>(size) - static_cast<double>(packed)) / static_cast<double>(size);
  // The cast cuts toward zero, so half a unit is first added away from zero to round to the
  // nearest. 1000 bytes packed to 333 save 66.7, which becomes 67.2 and then 67; 10 bytes packed
  // to 38 give -280.
  return static_cast<int>(saved < 0 ? saved - 0.5 : saved + 0.5);
}

// DOS date: bits 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2.
struct Stamp {
  // With 16-bit date and time values the text is 19 characters and its end mark, so 32 leaves
  // room. The array lies in the struct itself, so c_str() holds only as long as the Stamp does.
  char text[32];
  const char* c_str() const { return text; }
};

// Takes the bit fields apart without checking them, so a date of 0 prints month 00 and day 00
// rather than failing. The time 0x63C5 splits into 12, 30 and 5, and prints as 12:30:10: seconds
// are stored halved, so only even ones can appear.
Stamp DosStamp(unsigned date, unsigned time) {
  Stamp stamp;
  char* text = stamp.text;
  std::snprintf(text, sizeof stamp.text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return stamp;
}

std::string MethodName(std::uint16_t method) {
  switch (method) {
    case 0: return "Stored";
    case 1: return "Shrunk";
    // The number in the name is one less than the method: 2 is Reduced1 and 5 is Reduced4.
    case 2: case 3: case 4: case 5: return "Reduced" + std::to_string(method - 1);
    case 6: return "Implode";
    case 8: return "Deflate";
    case 9: return "Deflate64";
    case 12: return "BZip2";
    case 14: return "LZMA";
    case 93: return "Zstd";
    case 95: return "XZ";
    case 98: return "PPMd";
    // A method without a name here is shown by its number, such as "method97", so that listing
    // goes on whether or not it is known.
    default: return "method" + std::to_string(method);
  }
}

// The text is appended to the method name, hence the leading '+': method 8 with AES-256 reads
// "Deflate+AES256". A kind that is not among the cases adds nothing, just as an entry that is not
// encrypted.
const char* EncryptionName(std::int32_t kind) {
  switch (kind) {
    case KELO_ENCRYPTION_ZIPCRYPTO: return "+ZipCrypto";
    case KELO_ENCRYPTION_AES128: return "+AES128";
    case KELO_ENCRYPTION_AES192: return "+AES192";
    case KELO_ENCRYPTION_AES256: return "+AES256";
    case KELO_ENCRYPTION_OTHER: return "+other";
    default: return "";
  }
}

// The system that made the entry (the high byte of "version made by") and
// the version of the format its maker followed (the low byte, in tenths).
std::string MadeBy(std::uint16_t versionMadeBy) {
  // The position in the table is the host number, so the order must stay as it is. "MVS" fills
  // both 11 and 15; dropping one would shift the names after it.
  static constexpr const char* kHosts[] = {
      "FAT", "Amiga", "OpenVMS", "Unix", "VM/CMS", "Atari", "HPFS", "Macintosh", "Z-System",
      "CP/M", "NTFS", "MVS", "VSE", "Acorn", "VFAT", "MVS", "BeOS", "Tandem", "OS/400", "OS X"};
  const unsigned host = versionMadeBy >> 8;
  const unsigned version = versionMadeBy & 0xFFu;
  // Host 19 is the last one in the table; 20 would give "host20" instead of reading past the end.
  std::string made = host < std::size(kHosts) ? kHosts[host] : "host" + std::to_string(host);
  // 0x031E has host 3 and version 30, and gives "Unix 3.0".
  return made + " " + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The mode of an entry made on Unix as ls shows it; else its DOS
// attributes, a letter for each one set: r read-only, h hidden, s system,
// d folder, a archive.
std::string ModeText(const kelo_entry_info_t& entry) {
  // The choice rests on the mode being nonzero, not on the host that MadeBy shows.
  if (entry.unix_mode != 0) {
    const std::uint32_t mode = entry.unix_mode;
    char type = '?';  // no type, or one not known: as zipinfo shows it
    // The type is a number in the top four bits, not a set of flags, so it is compared whole under
    // the mask.
    switch (mode & 0170000u) {
      case 0100000u: type = '-'; break;
      case 0040000u: type = 'd'; break;
      case 0120000u: type = 'l'; break;
      case 0010000u: type = 'p'; break;
      case 0020000u: type = 'c'; break;
      case 0060000u: type = 'b'; break;
      case 0140000u: type = 's'; break;
      default: break;
    }
    std::string text(1, type);
    static constexpr char kLetters[] = "rwxrwxrwx";
    // Goes from the owner's read bit (0400) down to the execute bit for others (0001), in step
    // with kLetters. Mode 0100644 gives "-rw-r--r--".
    for (int bit = 0; bit < 9; ++bit) {
      text += (mode & (0400u >> bit)) != 0 ? kLetters[bit] : '-';
    }
    // Setuid, setgid and sticky have no column of their own: they replace the execute letter of
    // owner, group and others, at 3, 6 and 9 since the type is at 0. A small letter means execute
    // is set as well: 04755 ends as "rwsr-xr-x", 04644 as "rwSr--r--". This must come after the
    // loop, which writes the letters it tests.
    if ((mode & 04000u) != 0) text[3] = text[3] == 'x' ? 's' : 'S';
    if ((mode & 02000u) != 0) text[6] = text[6] == 'x' ? 's' : 'S';
    if ((mode & 01000u) != 0) text[9] = text[9] == 'x' ? 't' : 'T';
    return text;
  }
  // Only the low byte holds the DOS attributes. A value of 0x20 gives "dos:----a".
  const std::uint32_t dos = entry.external_attributes & 0xFFu;
  std::string text = "dos:";
  text += (dos & 0x01u) != 0 ? 'r' : '-';
  text += (dos & 0x02u) != 0 ? 'h' : '-';
  text += (dos & 0x04u) != 0 ? 's' : '-';
  text += (dos & 0x10u) != 0 ? 'd' : '-';
  text += (dos & 0x20u) != 0 ? 'a' : '-';
  return text;
}

// The entries a command line selects, read from the handle one at a time:
// their texts are used before the next is read, and none is kept.
class Selection {
 public:
  Selection(kelo_archive* archive, PatternList& include, PatternList& exclude)
      : archive_(archive), selector_(include, exclude) {}

  // Decides which entries are selected; false (said on standard error)
  // when one cannot be read.
  bool Choose() {
    // Choose() must run, once, before Count() and ForEach(): until then the count is 0 and nothing
    // would be visited, and a second run would append the same indexes again.
    const std::uint64_t count = kelo_entry_count(archive_);
    if (!selector_.All()) chosen_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      kelo_entry_info_t info;
      // Every entry is read even when all are selected, so that one that cannot be read ends the
      // command before a heading or row is printed.
      if (!ReadEntryInfo(archive_, i, info)) return false;
      if (!selector_.All() && selector_.Selects(info)) chosen_.push_back(i);
    }
    // Without patterns chosen_ stays empty and the count alone describes the selection, which
    // spares a list of all indexes.
    count_ = selector_.All() ? count : chosen_.size();
    return true;
  }
  std::uint64_t Count() const { return count_; }
  // Calls visit(info, name) for each selected entry in order, name being
  // its stored name with '/' separators.
  template <typename Visit>
  bool ForEach(Visit&& visit) {
    for (std::uint64_t k = 0; k < count_; ++k) {
      kelo_entry_info_t info;
      // k counts selected entries. It is the entry's index only when all are selected; otherwise
      // chosen_ turns it into one. With entries 2 and 5 chosen, k = 1 reads entry 5.
      if (!ReadEntryInfo(archive_, selector_.All() ? k : chosen_[static_cast<std::size_t>(k)],
                         info)) {
        return false;
      }
      visit(info, selector_.StoredName(info));
    }
    return true;
  }

 private:
  // Not owned: the ArchiveHandle in RunList must outlive this object.
  kelo_archive* archive_;
  EntrySelector selector_;
  std::vector<std::uint64_t> chosen_;  // when a pattern was given
  std::uint64_t count_ = 0;
};

// Prints each row as its entry is read and adds up the sizes on the way. If a read fails midway,
// the rows already printed stay and the total line is left out.
bool PrintPlain(Selection& chosen, bool quiet) {
  if (!quiet) {
    std::printf("%10s %10s %5s  %-19s  %s\n", "Size", "Packed", "Saved", "Date       Time",
                "Name");
    std::printf("---------- ---------- -----  -------------------  ----\n");
  }
  std::uint64_t total = 0, packedTotal = 0;
  const bool read = chosen.ForEach([&](const kelo_entry_info_t& entry, std::string_view name) {
    total += entry.uncompressed_size;
    packedTotal += entry.compressed_size;
    // The texts from DosStamp and Shown are temporaries that last until the printf call is done,
    // so their c_str() may be passed but not kept. The '*' or blank takes the second of the two
    // columns before the name, so names line up either way.
    std::printf("%10llu %10llu %4d%%  %s %c%s\n",
                static_cast<unsigned long long>(entry.uncompressed_size),
                static_cast<unsigned long long>(entry.compressed_size),
                SavedPercent(entry.uncompressed_size, entry.compressed_size),
                DosStamp(entry.dos_date, entry.dos_time).c_str(), IsEncrypted(entry) ? '*' : ' ',
                Shown(name).c_str());
  });
  if (!read) return false;
  if (!quiet) {
    const std::uint64_t count = chosen.Count();
    std::printf("---------- ---------- -----                        ----\n");
    // The percentage comes from the summed sizes, not from the mean of the rows: 100 to 50 and 900
    // to 90 give 1000 to 140, so 86%, not 70%.
    std::printf("%10llu %10llu %4d%%                        %llu %s\n",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(packedTotal), SavedPercent(total, packedTotal),
                static_cast<unsigned long long>(count), count == 1 ? "entry" : "entries");
  }
  return true;
}

// The widths in the heading, the rows and the total line must be changed together. They are
// minimums: "Deflate+ZipCrypto" just fills the 17 of the method column, and a longer name pushes
// the rest of its row to the right.
bool PrintVerbose(kelo_archive* archive, Selection& chosen, bool quiet) {
  if (!quiet) {
    std::printf("%10s  %-17s %10s %5s  %-19s  %-8s  %-10s  %-9s  %s\n", "Size", "Method",
                "Packed", "Saved", "Date       Time", "CRC-32", "Mode", "Made by", "Name");
    std::printf("----------  ----------------- ---------- -----  -------------------  --------  "
                "----------  ---------  ----\n");
  }
  std::uint64_t total = 0, packedTotal = 0;
  const bool read = chosen.ForEach([&](const kelo_entry_info_t& entry, std::string_view name) {
    total += entry.uncompressed_size;
    packedTotal += entry.compressed_size;
    const std::string method = MethodName(entry.method) + EncryptionName(entry.encryption);
    std::printf("%10llu  %-17s %10llu %4d%%  %s  %08x  %-10s  %-9s %c%s\n",
                static_cast<unsigned long long>(entry.uncompressed_size), method.c_str(),
                static_cast<unsigned long long>(entry.compressed_size),
                SavedPercent(entry.uncompressed_size, entry.compressed_size),
                DosStamp(entry.dos_date, entry.dos_time).c_str(),
                static_cast<unsigned>(entry.crc32), ModeText(entry).c_str(),
                MadeBy(entry.version_made_by).c_str(), IsEncrypted(entry) ? '*' : ' ',
                Shown(name).c_str());
    if (entry.comment_size != 0) {
      // The comment is passed with its size, so no end mark is relied on. It gets a line of its
      // own below the entry, also with -q.
      std::printf("%10s  comment: %s\n", "",
                  Shown(std::string_view(entry.comment, entry.comment_size)).c_str());
    }
  });
  if (!read) return false;
  if (!quiet) {
    const std::uint64_t count = chosen.Count();
    // The gaps stand for the columns without a total. 20 is the method column with its spacing (2
    // + 17 + 1); 56 runs from the date to the name (2 + 19 + 2 + 8 + 2 + 10 + 2 + 9 + 2).
    std::printf("----------%20s---------- -----%56s----\n", "", "");
    std::printf("%10llu%20s%10llu %4d%%%56s%llu %s\n", static_cast<unsigned long long>(total), "",
                static_cast<unsigned long long>(packedTotal), SavedPercent(total, packedTotal),
                "", static_cast<unsigned long long>(count), count == 1 ? "entry" : "entries");
    const char* comment = nullptr;
    std::uint32_t size = 0;
    // A comment that cannot be had or is empty prints nothing and does not make the command fail.
    if (kelo_archive_comment(archive, &comment, &size) == KELO_OK && size != 0) {
      std::printf("archive comment: %s\n", Shown(std::string_view(comment, size)).c_str());
    }
  }
  return true;
}

}  // namespace

// Runs in a fixed order: fill the pattern lists, open the archive, choose the entries, print them,
// then report NAMEs without a match. The first step that fails decides the exit status.
int RunList(const CommandLine& line) {
  if (line.operands.empty()) return UsageError("list", "no archive named");
  const bool quiet = line.Has('q');
  PatternList include, exclude;
  // Operand 0 is the archive, so the NAMEs start at 1.
  for (std::size_t k = 1; k < line.operands.size(); ++k) include.Add(line.operands[k]);
  for (const std::string& pattern : line.Values('x')) exclude.Add(pattern);

  ArchiveHandle archive;
  if (!archive.Open(line.operands[0])) return kExitFailure;
  // Declared after the lists and the archive it is built on, so it is destroyed before them.
  Selection chosen(archive.Get(), include, exclude);
  if (!chosen.Choose()) return kExitFailure;
  const bool printed =
      line.Has('v') ? PrintVerbose(archive.Get(), chosen, quiet) : PrintPlain(chosen, quiet);
  if (!printed) return kExitFailure;
  // Comes last, so that a NAME without a match still leaves the other entries listed; it only
  // changes the status.
  return ReportUnmatched(include) ? kExitSkipped : kExitOk;
}

}  // namespace kelo_tool
