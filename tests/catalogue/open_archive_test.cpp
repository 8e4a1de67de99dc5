// Opening archives through the exports: the end-record search, every failure
// with its code and text, what each failure leaves behind, the queries and
// the selection. Each damaged archive is a small fixture showing one fault.
#include <climits>
#include <functional>

#include "catalogue/queries.h"
#include "kelo.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace kelo::test {
namespace {

// The full expected text for the cases where no usable end record is found. The table compares
// whole strings, so the wording, the capitals and the closing exclamation mark must match the
// library exactly.
constexpr char kNotZip[] = "This is not a ZIP file or the structure of ZIP file is damaged!";
// Goes with the same result code 1 as the text above, but for an archive whose end record was
// found and whose central header then has a wrong signature. Only the text tells the two failures
// apart.
constexpr char kCentralDamaged[] = "The structure of central directory is damaged!";

// Two entries with known sizes: 10 + 300 bytes.
ZipImage TwoEntries() {
  // Other tests rely on the order and the sizes: index 1 is "b.bin", both entries together make
  // 310, and the five letters of the last name enter the length used in NameCutOffByEndOfFile.
  // Change those tests together with this function.
  return BuildZip({{.name = "docs/a.txt", .data = std::string(10, 'a')},
                   {.name = "b.bin", .data = std::string(300, 'b')}});
}

// An end record alone: no entries, then `comment`.
std::string EndRecordOnly(std::uint16_t totalEntries = 0, std::uint32_t centralOffset = 0,
                          const std::string& comment = "") {
  // Fields are written in their on-disk order: signature, two disk numbers, two entry counts,
  // directory size, directory offset, comment length. That is 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2 = 22
  // bytes, followed by the comment. The directory size stays 0 even when entries are claimed. The
  // comment length field has 16 bits, so a comment must not exceed 65 535 bytes.
  std::string out;
  PutU32(out, 0x06054B50);
  PutU16(out, 0);
  PutU16(out, 0);
  PutU16(out, totalEntries);
  PutU16(out, totalEntries);
  PutU32(out, 0);
  PutU32(out, centralOffset);
  PutU16(out, static_cast<std::uint16_t>(comment.size()));
  return out + comment;
}

// True while this process holds `path` open.
bool HeldOpen(const std::string& path) {
#ifdef _WIN32
  // An exclusive open fails while any handle to the file exists.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The file has to exist when this is asked, because an open that fails for another reason also
  // counts as held.
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
#else
  char wanted[4096];
  // The links under /proc/self/fd name resolved absolute paths, so the wanted path is resolved the
  // same way before comparing. A path that doesn't resolve is reported as not held.
  if (realpath(path.c_str(), wanted) == nullptr) return false;
  DIR* fds = opendir("/proc/self/fd");
  bool held = false;
  while (const dirent* fd = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + fd->d_name;
    // readlink writes no terminating zero, so the string is built from the returned length. The
    // entries "." and ".." are not links and give -1, which the n > 0 test filters out.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) held = true;
  }
  closedir(fds);
  return held;
#endif
}

// GoogleTest builds a new fixture object for each test, so each test gets its own dir_ and no
// archive written by one is seen by another. Write returns the full path so that it can go
// straight to zOpenZipFile.
class OpenArchiveTest : public ContextTest {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    WriteBytes(path, bytes);
    return path;
  }
  TempDir dir_;
};

// ---- Damaged and odd files --------------------------------------------

struct DamagedCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there: letters, digits and underscores.
  const char* label;
  // A function rather than a finished string, so the archive is built when its test runs and not
  // while the program's static objects are being set up.
  std::function<std::string()> bytes;
  // The value expected in Ctx.ResultCode. The return value of zOpenZipFile is 11 for all these
  // cases and carries no detail.
  std::int32_t code;
  // The expected text; "@" stands for the archive's path.
  const char* text;
};

// The read-error texts differ by one space: "@ !" goes with code 3, where a central header can't
// be read, and "@!" goes with code 1, where the name behind a header is cut off. The comparison is
// exact, so keep the two forms apart.
const DamagedCase kDamagedCases[] = {
    {"EmptyFile", [] { return std::string(); }, 1, kNotZip},
    {"ShorterThanEndRecord", [] { return std::string(21, '\0'); }, 1, kNotZip},
    {"ThreeBytes", [] { return std::string("PK\x05", 3); }, 1, kNotZip},
    {"RandomBytes",
     [] {
       // 70 000 bytes are more than the 65 557 that the search for the end record can reach back,
       // so the search runs its full length without a hit.
       std::string bytes = PseudoRandomBytes(70000, 7);
       // Random bytes could hold the end signature by chance, which would make this a different
       // case. Overwriting its first byte breaks such a match, and since 'X' is not part of the
       // signature, no new one can arise.
       for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
         if (bytes.compare(i, 4, "PK\x05\x06") == 0) bytes[i] = 'X';
       }
       return bytes;
     },
     1, kNotZip},
    {"SignatureTooCloseToTheEnd",
     // The last signature has only 17 bytes behind it: no end record, even
     // though a sound one lies before it.
     [] { return TwoEntries().bytes + std::string("PK\x05\x06", 4) + std::string(13, 'z'); },
     1, kNotZip},
    {"EndRecordBeyondSearchWindow",
     // 22 + 65 536 bytes: the record starts 65 558 bytes before the end, one
     // byte more than any comment length can reach.
     [] {
       ZipImage image = BuildZip({{.name = "a", .data = "x"}}, std::string(65536, 'c'));
       return image.bytes;
     },
     1, kNotZip},
    {"CentralOffsetPastTheEnd",
     [] {
       ZipImage image = TwoEntries();
       // Offset 16 of the end record holds the start of the central directory. One million lies
       // far behind the end of this archive of a few hundred bytes, so the first header can't be
       // read.
       PatchU32(image.bytes, image.endRecordOffset + 16, 1000000);
       return image.bytes;
     },
     3, "Error reading from file @ !"},
    {"CentralOffsetAbove2GiB",
     [] {
       ZipImage image = TwoEntries();
       // The top bit is set, so a signed 32-bit reading of this offset would be negative. The
       // expected outcome is the same as for any other offset past the end.
       PatchU32(image.bytes, image.endRecordOffset + 16, 0x80000010u);
       return image.bytes;
     },
     3, "Error reading from file @ !"},
    {"EndRecordOnlyClaimingAnEntry", [] { return EndRecordOnly(1, 0); }, 3,
     "Error reading from file @ !"},
    {"MoreEntriesThanHeaders",
     // The third header read is the end record and then the end of the file.
     [] {
       ZipImage image = TwoEntries();
       // Offset 10 is the total entry count, the second of the two counts in the end record. Only
       // this one is raised to 3, with two headers present.
       PatchU16(image.bytes, image.endRecordOffset + 10, 3);
       return image.bytes;
     },
     3, "Error reading from file @ !"},
    {"WrongCentralSignature",
     [] {
       ZipImage image = TwoEntries();
       // A correct central header starts with 0x02014B50, so the value is off by one in its lowest
       // byte. The second header is damaged, not the first, so the failure comes after one entry
       // has been read.
       PatchU32(image.bytes, image.centralOffsets[1], 0x02014B51);
       return image.bytes;
     },
     1, kCentralDamaged},
    {"NameCutOffByEndOfFile",
     // The last header's name runs 100 bytes past the end of the file.
     [] {
       ZipImage image = TwoEntries();
       // Offset 28 of a central header is the name length. Behind the last header's fixed part lie
       // its 5 name bytes and the 22-byte end record, 27 in all, so a length of 127 asks for 100
       // bytes too many.
       PatchU16(image.bytes, image.centralOffsets[1] + 28, 5 + 22 + 100);
       return image.bytes;
     },
     1, "Error reading from file @!"},
    {"NameOf65535BytesRunsPastTheEnd",
     [] {
       ZipImage image = TwoEntries();
       // The largest value the 16-bit name length can hold, set in the first header, so the
       // failure comes before any entry is complete.
       PatchU16(image.bytes, image.centralOffsets[0] + 28, 0xFFFF);
       return image.bytes;
     },
     1, "Error reading from file @!"},
};

// ContextTest already brings in the GoogleTest base class, so only the parameter interface is
// added. Deriving from TestWithParam as well would bring in that base a second time.
class DamagedArchiveTest : public ContextTest,
                           public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedArchiveTest, IsRefusedWithItsCodeAndText) {
  TempDir dir;
  const std::string path = dir.File("damaged.zip");
  WriteBytes(path, GetParam().bytes());
  std::string expected = GetParam().text;
  // Only the first "@" is replaced, so a path that itself contains one does no harm. Texts without
  // the mark are compared as they stand.
  if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);

  EXPECT_EQ(zOpenZipFile(path.c_str()), 11);
  EXPECT_EQ(Ctx.ResultCode, GetParam().code);
  EXPECT_STREQ(zGetLastErrorAsText(), expected.c_str());
  // A refused archive must leave no trace: no entries listed, the handle back at kNoFile, and the
  // file itself released by the process.
  EXPECT_EQ(zGetTotalFiles(), 0);
  EXPECT_EQ(Ctx.ArchiveHandle, kNoFile);
  EXPECT_FALSE(HeldOpen(path));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedArchiveTest, ::testing::ValuesIn(kDamagedCases),
                         [](const auto& test) { return std::string(test.param.label); });

TEST_F(OpenArchiveTest, MissingFileAndFolderCannotBeOpened) {
  // The folder exists but is not a file that can be opened as an archive. It must end in the same
  // code 4 and the same text as a missing file.
  for (const std::string& path : {dir_.File("missing.zip"), dir_.Path()}) {
    EXPECT_EQ(zOpenZipFile(path.c_str()), 11);
    EXPECT_EQ(Ctx.ResultCode, 4);
    EXPECT_EQ(std::string(zGetLastErrorAsText()), "Can not open file " + path + " !");
  }
}

// The sample has a folder, an extra field, an entry comment and an archive comment, so the damage
// also reaches the variable-length parts. The test doesn't say which damage is refused. It demands
// that the call either succeeds with code 0 or fails with 11, a known code and a text.
TEST_F(OpenArchiveTest, EveryPrefixAndEveryCorruptedByteGivesADefinedResult) {
  const std::string good =
      BuildZip({{.name = "dir/", .data = ""},
                {.name = "dir/file.txt", .data = "hello", .extra = "EXTR", .comment = "note"}},
               "comment")
          .bytes;
  const std::string path = dir_.File("sweep.zip");
  auto check = [&](const std::string& bytes) {
    WriteBytes(path, bytes);
    const std::int32_t result = zOpenZipFile(path.c_str());
    if (result == 0) {
      EXPECT_EQ(Ctx.ResultCode, 0);
    } else {
      EXPECT_EQ(result, 11);
      // Code 4 is not accepted here, because the file exists and can be opened, whatever its
      // content.
      EXPECT_TRUE(Ctx.ResultCode == 1 || Ctx.ResultCode == 3) << Ctx.ResultCode;
      EXPECT_FALSE(Ctx.LastErrorText.empty());
    }
    // Damage that still lets the archive open may change names and lengths, so the names of all
    // listed entries are fetched as well.
    for (std::int32_t i = 0; i < zGetTotalFiles(); ++i) EXPECT_NE(zGetFileName(i), nullptr);
    // Closing empties the list, so the next round can't pass on entries left over from this one.
    zCloseZipFile();
  };
  // Runs from the empty file up to one byte short of the whole archive, so the undamaged archive
  // is not among them.
  for (std::size_t length = 0; length < good.size(); ++length) check(good.substr(0, length));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bytes = good;
    // The mask is not zero, so the byte is sure to change. It flips the top bit too: 0x00 becomes
    // 0xA5.
    bytes[at] = static_cast<char>(bytes[at] ^ 0xA5);
    check(bytes);
  }
}

// ---- The end-record search ---------------------------------------------

TEST_F(OpenArchiveTest, EndRecordAloneIsAnEmptyArchive) {
  // With a count of 0 there is no header to read, so an offset of 0 that points at the end record
  // itself does no harm.
  const std::string path = Write("empty.zip", EndRecordOnly());
  EXPECT_EQ(zOpenZipFile(path.c_str()), 0);
  EXPECT_EQ(zGetTotalFiles(), 0);
  EXPECT_EQ(zGetTotalBytes(), 0);
  EXPECT_STREQ(zGetLastErrorAsText(), "");
}

// With the 22 bytes of the record added, the first two lengths place its start 65 535 and 65 536
// bytes before the end, one on either side of the 64 KiB mark, where a search that reads in blocks
// or counts in 16 bits would slip.
TEST_F(OpenArchiveTest, CommentIsSearchedBackwardsUpToTheLongestComment) {
  // Up to 22 + 65 535 bytes: the record starts 65 557 bytes before the end.
  for (const std::size_t length : {std::size_t{65513}, std::size_t{65514}, std::size_t{65535}}) {
    SCOPED_TRACE(length);
    const std::string path = Write(
        "comment.zip", BuildZip({{.name = "a", .data = "x"}}, std::string(length, 'c')).bytes);
    EXPECT_EQ(zOpenZipFile(path.c_str()), 0);
    ASSERT_EQ(zGetTotalFiles(), 1);
    EXPECT_STREQ(zGetFileName(0), "a");
  }
}

TEST_F(OpenArchiveTest, SignatureInsideTheCommentIsTakenForTheEndRecord) {
  // A sound archive with one entry whose comment ends in a record that
  // claims no entries: the last occurrence wins.
  const std::string fake = EndRecordOnly(0, 0);
  const std::string path =
      Write("fake.zip", BuildZip({{.name = "real.txt", .data = "x"}}, "note " + fake).bytes);
  EXPECT_EQ(zOpenZipFile(path.c_str()), 0);
  EXPECT_EQ(zGetTotalFiles(), 0);
}

TEST_F(OpenArchiveTest, CentralHeadersWithExtraAndCommentAreSkippedWhole) {
  const std::string path = Write(
      "extras.zip", BuildZip({{.name = "one", .data = "1", .extra = std::string(9, 'e'),
                               .comment = std::string(300, 'c')},
                              {.name = "two", .data = "22", .extra = "x", .comment = "y"},
                              {.name = "three", .data = "333"}})
                        .bytes);
  // The next header is found by adding 46 fixed bytes and the three variable lengths: for the
  // first entry 46 + 3 + 9 + 300 = 358. Leaving out the extra field or the comment would land on
  // bytes without a signature, and the opening would fail.
  ASSERT_EQ(zOpenZipFile(path.c_str()), 0);
  ASSERT_EQ(zGetTotalFiles(), 3);
  EXPECT_STREQ(zGetFileName(2), "three");
  EXPECT_EQ(zGetTotalBytes(), 6);
}

TEST_F(OpenArchiveTest, LongNamesAreReadWhole) {
  // 511 bytes was the old limit; every length up to 65 535 is read and
  // listed, and the entries behind a long one are found.
  for (const std::size_t fileLength : {std::size_t{306}, std::size_t{395}, std::size_t{65000}}) {
    // The whole name is 200 + 1 + fileLength + 4 bytes long. The three lengths give 511, exactly
    // the old limit, then 600 and 65 205, close to the largest length the header can hold.
    const std::string name = std::string(200, 'd') + "/" + std::string(fileLength, 'f') + ".ext";
    SCOPED_TRACE(name.size());
    const std::string path = Write(
        "long.zip", BuildZip({{.name = name, .data = "x"}, {.name = "next", .data = "y"}}).bytes);
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
    ASSERT_EQ(zGetTotalFiles(), 2);
    EXPECT_EQ(Ctx.EntryList[0].StoredName(), name);
    EXPECT_EQ(std::string(zGetFileName(0)), std::string(fileLength, 'f') + ".ext");
    EXPECT_EQ(std::string(zGetFilePath(0)), std::string(200, 'd') + "\\");
    EXPECT_STREQ(zGetFileName(1), "next");
  }
}

TEST_F(OpenArchiveTest, EntryFieldsComeFromTheCentralHeader) {
  // The second name holds a zero byte: the stored name ends there.
  // Listing passes the stored values through unchecked (62 seconds here).
  ZipImage image = BuildZip({{.name = "Docs/Read.Me",
                     .data = "0123456789",
                     .method = 8,
                     .flags = 0x0809,
                     .dosTime = 0x7BBF,
                     .dosDate = 0x5A9C,
                     .externalAttr = 0x81A40020,
                     .crc = 0xDEADBEEF,
                     .compressedSize = 10,
                     .uncompressedSize = 0x7FFFFFFF},
                    {.name = std::string("name\0hidden", 11), .data = ""}});
  // The local header of the first entry disagrees: listing reads only the
  // central directory.
  PatchU32(image.bytes, image.localOffsets[0] + 22, 5);
  const std::string path = Write("fields.zip", image.bytes);
  ASSERT_EQ(zOpenZipFile(path.c_str()), 0);
  ASSERT_EQ(zGetTotalFiles(), 2);
  // The split replaces the slash with a backslash in the folder part, while StoredName below still
  // gives the name with the slash it has in the archive.
  EXPECT_STREQ(zGetFilePath(0), "Docs\\");
  EXPECT_STREQ(zGetFileName(0), "Read.Me");
  EXPECT_STREQ(zGetFileExt(0), "Me");
  EXPECT_EQ(zGetFileDate(0), 0x5A9C);
  EXPECT_EQ(zGetFileTime(0), 0x7BBF);
  // The largest size that fits a signed 32-bit result. It is passed on although the entry has only
  // ten bytes of data.
  EXPECT_EQ(zGetFileSize(0), 0x7FFFFFFF);
  EXPECT_EQ(zGetCompressedFileSize(0), 10);
  // Bit 0 of the general purpose flags marks an encrypted entry, and it is set in 0x0809. The
  // second entry sets no flags and answers 0 below.
  EXPECT_EQ(zFileIsEncrypted(0), 1);
  const TZFItem& item = Ctx.EntryList[0];
  EXPECT_EQ(item.UpperName(), "DOCS\\READ.ME");
  EXPECT_EQ(item.StoredName(), "Docs/Read.Me");
  EXPECT_EQ(item.Crc32, 0xDEADBEEFu);
  EXPECT_EQ(item.ExternalAttr, 0x81A40020u);
  EXPECT_EQ(item.LocalHeaderOffset, 0u);
  EXPECT_FALSE(item.Replaced);
  EXPECT_EQ(Ctx.EntryList[1].StoredName(), "name");
  EXPECT_EQ(Ctx.EntryList[1].LocalHeaderOffset, image.localOffsets[1]);
  EXPECT_EQ(zFileIsEncrypted(1), 0);
}

TEST_F(OpenArchiveTest, DosDateOfFirstJanuary1980Is33) {
  const std::string path =
      Write("1980.zip", BuildZip({{.name = "old", .data = "", .dosDate = 33}}).bytes);
  ASSERT_EQ(zOpenZipFile(path.c_str()), 0);
  // A DOS date holds the years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in
  // bits 0 to 4: 0 * 512 + 1 * 32 + 1 = 33.
  EXPECT_EQ(zGetFileDate(0), 33);
  EXPECT_EQ(zGetFileTime(0), 0);
}

// ---- What failures leave behind ------------------------------------------

TEST_F(OpenArchiveTest, FailureBeforeTheDirectoryKeepsTheOldListAndTotal) {
  const std::string good = Write("good.zip", TwoEntries().bytes);
  const std::string notZip = Write("not.zip", "plain text, no archive");
  // The two files fail at different steps, one when it is opened and the other when no end record
  // is found. Both come before the first central header is read, and only there is the old list
  // replaced.
  for (const std::string& failing : {dir_.File("missing.zip"), notZip}) {
    ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
    ASSERT_EQ(zSelectFile(1, 1), 1);
    EXPECT_EQ(zOpenZipFile(failing.c_str()), 11);
    // The old archive is closed, but its entries are still listed.
    EXPECT_EQ(Ctx.ArchiveHandle, kNoFile);
    EXPECT_FALSE(HeldOpen(good));
    EXPECT_EQ(zGetTotalFiles(), 2);
    EXPECT_EQ(zGetTotalBytes(), 310);
    EXPECT_STREQ(zGetFileName(1), "b.bin");
    EXPECT_EQ(zGetSelectedFiles(), 1);
    // The name already belongs to the failed archive while the list still belongs to the old one,
    // so after a failure ArchiveName doesn't tell where the listed entries come from.
    EXPECT_EQ(Ctx.ArchiveName, failing);
  }
}

TEST_F(OpenArchiveTest, FailureInsideTheDirectoryEmptiesTheListButKeepsTheSumSoFar) {
  ZipImage image = BuildZip({{.name = "one", .data = std::string(7, '1')},
                             {.name = "two", .data = std::string(20, '2')},
                             {.name = "three", .data = "3"}});
  // Breaks the signature of the third header, so two entries have been read and added up when the
  // opening fails.
  PatchU32(image.bytes, image.centralOffsets[2], 0x12345678);
  const std::string path = Write("third.zip", image.bytes);
  const std::string good = Write("good.zip", TwoEntries().bytes);
  // Opened first so that there is an old total of 310. The result below is 7 + 20 = 27, which
  // shows that the sum starts again at 0 and doesn't continue from the old one.
  ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
  EXPECT_EQ(zOpenZipFile(path.c_str()), 11);
  EXPECT_EQ(Ctx.ResultCode, 1);
  EXPECT_EQ(zGetTotalFiles(), 0);
  EXPECT_EQ(zGetTotalBytes(), 27);
  EXPECT_FALSE(HeldOpen(path));
}

TEST_F(OpenArchiveTest, SecondOpeningClosesTheFirst) {
  const std::string first = Write("first.zip", TwoEntries().bytes);
  const std::string second =
      Write("second.zip", BuildZip({{.name = "only.txt", .data = "1234"}}).bytes);
  ASSERT_EQ(zOpenZipFile(first.c_str()), 0);
  EXPECT_TRUE(HeldOpen(first));
  ASSERT_EQ(zOpenZipFile(second.c_str()), 0);
  EXPECT_FALSE(HeldOpen(first));
  EXPECT_TRUE(HeldOpen(second));
  ASSERT_EQ(zGetTotalFiles(), 1);
  EXPECT_STREQ(zGetFileName(0), "only.txt");
  EXPECT_EQ(zGetTotalBytes(), 4);
  // Opening the same archive again many times leaks nothing.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zOpenZipFile(second.c_str()), 0);
  EXPECT_EQ(zGetTotalFiles(), 1);
}

TEST_F(OpenArchiveTest, ClosingKeepsResultStateTotalAndName) {
  const std::string good = Write("good.zip", TwoEntries().bytes);
  ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
  // Set by hand in place of a real extraction, so that the checks below can show that neither the
  // failed opening nor the closing touches the result lines and the skipped count.
  Ctx.OperResults = {"a.txt Ok."};
  Ctx.SkippedFiles = 2;
  const std::string missing = dir_.File("missing.zip");
  ASSERT_EQ(zOpenZipFile(missing.c_str()), 11);
  // The close succeeds and returns 0, yet code 4 and its text from the failed opening stay
  // readable. The total of 310 still stems from the archive opened before that, and only the entry
  // list is emptied.
  EXPECT_EQ(zCloseZipFile(), 0);
  EXPECT_EQ(Ctx.ResultCode, 4);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "Can not open file " + missing + " !");
  EXPECT_EQ(zGetTotalFiles(), 0);
  EXPECT_EQ(zGetTotalBytes(), 310);
  EXPECT_EQ(Ctx.ArchiveName, missing);
  EXPECT_STREQ(zGetLastOperResult(0), "a.txt Ok.");
  EXPECT_EQ(zGetSkipedFiles(), 2);
  // A closed library can be closed again.
  EXPECT_EQ(zCloseZipFile(), 0);
}

TEST_F(OpenArchiveTest, SuccessfulOpeningResetsTheErrorButNotTheResultLines) {
  const std::string good = Write("good.zip", TwoEntries().bytes);
  Ctx.OperResults = {"x Ok.", "y skipped. BAD CRC!"};
  Ctx.SkippedFiles = 1;
  // The failure comes first so that there is a code and a text for the successful opening to
  // clear.
  ASSERT_EQ(zOpenZipFile(dir_.File("missing.zip").c_str()), 11);
  ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
  EXPECT_EQ(Ctx.ResultCode, 0);
  EXPECT_STREQ(zGetLastErrorAsText(), "");
  EXPECT_STREQ(zGetLastOperResult(1), "y skipped. BAD CRC!");
  EXPECT_EQ(zGetSkipedFiles(), 1);
}

// ---- Queries and selection -------------------------------------------------

TEST_F(OpenArchiveTest, NoArchiveOpenAnswersZeroAndEmpty) {
  EXPECT_EQ(zGetTotalFiles(), 0);
  EXPECT_EQ(zGetTotalBytes(), 0);
  EXPECT_EQ(zGetSelectedFiles(), 0);
  EXPECT_EQ(zGetSelectedBytes(), 0);
  EXPECT_STREQ(zGetFileName(0), "");
}

TEST_F(OpenArchiveTest, IndexesOutsideTheListAnswerEmptyZeroAndFalse) {
  const std::string good = Write("good.zip", TwoEntries().bytes);
  ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
  // The valid indexes are 0 and 1, so -1 and 2 are the nearest wrong ones. The two extremes would
  // expose a range check whose arithmetic overflows.
  for (std::int32_t index : {-1, 2, 3, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(zGetFileName(index), "");
    EXPECT_STREQ(zGetFileExt(index), "");
    EXPECT_STREQ(zGetFilePath(index), "");
    EXPECT_EQ(zGetFileDate(index), 0);
    EXPECT_EQ(zGetFileTime(index), 0);
    EXPECT_EQ(zGetFileSize(index), 0);
    EXPECT_EQ(zGetCompressedFileSize(index), 0);
    EXPECT_EQ(zFileIsEncrypted(index), 0);
    EXPECT_EQ(zFileIsSelected(index), 0);
    // The return value is 1 for a wrong index too, so a caller can't learn from it whether
    // anything was selected. The count after the loop shows that nothing was.
    EXPECT_EQ(zSelectFile(index, 1), 1);
  }
  EXPECT_EQ(zGetSelectedFiles(), 0);
}

TEST_F(OpenArchiveTest, SelectionStoresTheLowByteAndSumsAtTheCall) {
  const std::string good = Write("good.zip", TwoEntries().bytes);
  ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
  EXPECT_EQ(zSelectFile(0, 2), 1);
  EXPECT_EQ(zFileIsSelected(0), 2);
  // 0x1FF keeps only its low byte 0xFF. Any stored value other than 0 counts as one selected
  // entry, so the values 2 and 255 give a count of 2 and the sum 10 + 300.
  EXPECT_EQ(zSelectFile(1, 0x1FF), 1);
  EXPECT_EQ(zFileIsSelected(1), 0xFF);
  EXPECT_EQ(zGetSelectedFiles(), 2);
  EXPECT_EQ(zGetSelectedBytes(), 310);
  EXPECT_EQ(zSelectFile(1, 256), 1);  // low byte 0: deselected
  EXPECT_EQ(zFileIsSelected(1), 0);
  EXPECT_EQ(zGetSelectedFiles(), 1);
  EXPECT_EQ(zGetSelectedBytes(), 10);
  // The queries do not touch the result state.
  EXPECT_EQ(Ctx.ResultCode, 0);
  // A new opening starts with nothing selected.
  ASSERT_EQ(zOpenZipFile(good.c_str()), 0);
  EXPECT_EQ(zGetSelectedFiles(), 0);
}

TEST_F(OpenArchiveTest, SumsWrapModulo2To32) {
  // Twice 2^31 - 1 plus 3 is 2^32 + 1, of which 32 bits keep 1. The entries hold no data, so the
  // sums can only come from the sizes stated in the central headers.
  ZipImage image = BuildZip({{.name = "a", .data = "", .uncompressedSize = 0x7FFFFFFF},
                             {.name = "b", .data = "", .uncompressedSize = 0x7FFFFFFF},
                             {.name = "c", .data = "", .uncompressedSize = 3}});
  const std::string path = Write("big.zip", image.bytes);
  ASSERT_EQ(zOpenZipFile(path.c_str()), 0);
  EXPECT_EQ(zGetTotalBytes(), 1);  // 2^32 + 1
  // Selecting all three entries makes the selected sum pass through the same wrap as the total, so
  // both must give 1.
  for (int i = 0; i < 3; ++i) zSelectFile(i, 1);
  EXPECT_EQ(zGetSelectedBytes(), 1);
}

}  // namespace
}  // namespace kelo::test
