// The archive handle through the real shared library: opening files and
// memory blocks, entry info against what Python's zipfile reads in archives
// that zip, 7-Zip and zipfile made, names, comments, kelo_locate.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_support.h"

namespace kelo::test {
namespace {

// Stored, Deflate and the methods behind the pump (Shrink, Reduce, Implode,
// Deflate64, bzip2, LZMA, Zstandard, xz), in the clear, with the
// traditional cipher or with AES.
bool Supported(const ApiEntry& e) {
  // Up to 6 are Stored, Shrink, the four Reduce factors and Implode. Method 7 is left out, and the
  // later ones are listed singly because the numbers between them are not supported.
  const std::uint32_t m = e.method;
  const bool method = m <= 6 || m == 8 || m == 9 || m == 12 || m == 14 || m == 93 || m == 95;
  // This relies on the order of the constants: whatever is numbered above KELO_ENCRYPTION_AES256
  // counts as unsupported.
  return method && e.encryption <= KELO_ENCRYPTION_AES256;
}

// Every field of every entry, as zipfile (and the field parsing of
// make_fixtures.py) sees it.
void CheckEntries(kelo_archive* archive, const std::string& path) {
  const std::vector<ExpectedEntry> expect = ReadExpectation(path);
  const std::vector<ApiEntry> api = ReadApiExpectation(path);
  // Both lists and the archive must agree in length before the loop, which uses one index for all
  // three. A failed ASSERT leaves only this function, so the calling test goes on.
  ASSERT_EQ(expect.size(), api.size()) << path;
  ASSERT_EQ(kelo_entry_count(archive), expect.size()) << path;
  for (std::size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE(path + " entry " + std::to_string(i));
    const ExpectedEntry& e = expect[i];
    const ApiEntry& a = api[i];
    kelo_entry_info_t info{};
    ASSERT_EQ(kelo_entry_info(archive, i, &info), KELO_OK) << kelo_archive_detail(archive);
    EXPECT_EQ(info.index, i);
    EXPECT_EQ(std::string(info.stored_name, info.stored_name_size), e.storedName);
    // The text must end in a NUL exactly where the size says, so a host may use it either way.
    EXPECT_EQ(std::strlen(info.stored_name), info.stored_name_size);
    EXPECT_EQ(std::string(info.name), ExpectedName(e.storedName, a.flags));
    EXPECT_EQ(info.uncompressed_size, e.size);
    EXPECT_EQ(info.compressed_size, e.compressedSize);
    EXPECT_EQ(info.crc32, e.crc);
    EXPECT_EQ(info.dos_date, e.date);
    EXPECT_EQ(info.dos_time, e.time);
    EXPECT_EQ(info.external_attributes, e.externalAttr);
    // The DOS attributes are the low byte of the external ones: 0x41ED0010 gives 0x10, the folder
    // bit, while the upper half can hold a Unix mode.
    EXPECT_EQ(info.dos_attributes, e.externalAttr & 0xFF);
    EXPECT_EQ(info.flags, a.flags);
    EXPECT_EQ(info.method, a.method);
    EXPECT_EQ(info.version_made_by, a.versionMadeBy);
    EXPECT_EQ(info.version_needed, a.versionNeeded);
    EXPECT_EQ(info.mtime, a.mtime);
    EXPECT_EQ(info.unix_mode, a.unixMode);
    EXPECT_EQ(info.encryption, a.encryption);
    EXPECT_EQ(info.is_folder, a.isFolder);
    EXPECT_EQ(info.is_symlink, a.isSymlink);
    // The expected answer is worked out from the expectation's method and encryption, not from
    // what the library reported for them.
    EXPECT_EQ(info.supported, Supported(a) ? 1 : 0);
    EXPECT_EQ(std::string(info.comment, info.comment_size), a.comment);
    EXPECT_EQ(std::strlen(info.comment), info.comment_size);
  }
}

TEST(ArchiveInfo, EveryEntryOfEveryPeerArchiveAsZipfileSeesIt) {
  const std::vector<std::string> archives = PeerArchives();
  // Without a lower bound, a fixture folder that was not filled would let the loop below pass
  // without checking anything.
  ASSERT_GE(archives.size(), 30u);
  for (const std::string& path : archives) {
    const ArchivePtr archive = OpenArchive(path);
    ASSERT_TRUE(archive) << path;
    CheckEntries(archive.get(), path);
    // Offsets count from the start of the file, bytes in front of the
    // archive included (zipfile's too).
    const std::vector<ExpectedEntry> expect = ReadExpectation(path);
    for (std::size_t i = 0; i < expect.size(); ++i) {
      EXPECT_EQ(Info(archive.get(), i).local_header_offset, expect[i].localHeaderOffset)
          << path << " entry " << i;
    }
  }
}

TEST(ArchiveInfo, AnArchiveInMemoryTellsWhatItsFileTells) {
  for (const char* name : {"infozip_tree.zip", "api_infozip.zip", "python_extras.zip",
                           "infozip_zip64.zip", "stub_adjusted.zip", "api_aes256.zip",
                           "python_stream.zip", "sevenzip_unicode.zip"}) {
    const std::string path = FixtureDir() + name;
    // The memory handle reads from this string, so it is declared before the handle and destroyed
    // after it.
    const std::string bytes = ReadBytes(path);
    const ArchivePtr file = OpenArchive(path);
    const ArchivePtr memory = OpenMemory(bytes);
    ASSERT_TRUE(file && memory) << name;
    // The memory handle meets the same expectations as a file does. The file handle serves for the
    // offsets and the archive comment, which CheckEntries does not look at.
    CheckEntries(memory.get(), path);
    for (std::size_t i = 0; i < kelo_entry_count(file.get()); ++i) {
      EXPECT_EQ(Info(memory.get(), i).local_header_offset, Info(file.get(), i).local_header_offset);
    }
    const char* fileComment = nullptr;
    const char* memoryComment = nullptr;
    std::uint32_t fileSize = 0, memorySize = 0;
    ASSERT_EQ(kelo_archive_comment(file.get(), &fileComment, &fileSize), KELO_OK);
    ASSERT_EQ(kelo_archive_comment(memory.get(), &memoryComment, &memorySize), KELO_OK);
    EXPECT_EQ(std::string(memoryComment, memorySize), std::string(fileComment, fileSize)) << name;
  }
}

TEST(ArchiveInfo, ArchiveCommentsAsStored) {
  struct Case {
    const char* archive;
    std::string comment;
  } const cases[] = {
      // zip -z keeps the comment without its last line break.
      {"infozip_tree.zip", "An archive comment written by Info-ZIP zip."},
      {"python_extras.zip", "archive comment from zipfile"},
      {"api_infozip.zip", "An archive comment"},
      {"sevenzip.zip", ""},
  };
  for (const Case& c : cases) {
    const ArchivePtr archive = OpenArchive(FixtureDir() + c.archive);
    ASSERT_TRUE(archive);
    const char* text = nullptr;
    // Starting at 99 shows that the call really writes the size: for the archive without a comment
    // it has to become 0.
    std::uint32_t size = 99;
    ASSERT_EQ(kelo_archive_comment(archive.get(), &text, &size), KELO_OK);
    // An absent comment is an empty text and not a null pointer, so the string below can be built
    // from it.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, size), c.comment) << c.archive;
    // The text pointer is required, even when only the size is wanted.
    EXPECT_EQ(kelo_archive_comment(archive.get(), nullptr, &size), KELO_ERROR_ARGUMENT);
  }
}

TEST(ArchiveInfo, SixtyFourBitSizesAndOffsets) {
  // A Zip64 record whose sizes and offset need more than 32 bits: the
  // data itself is not there, but the sizes are told whole.
  std::string extra;
  PutU16(extra, 0x0001);
  // The field's 16 bytes are two 64-bit values, the uncompressed size first and the compressed
  // size after it.
  PutU16(extra, 16);
  // 5 << 30 is 5368709120, or 0x140000000, written as the low half 0x40000000 and then the high
  // half 1. The 7 added to the second value tells the two sizes apart, so swapping them would fail
  // the test.
  for (const std::uint64_t value : {std::uint64_t{5} << 30, (std::uint64_t{5} << 30) + 7}) {
    PutU32(extra, static_cast<std::uint32_t>(value));
    PutU32(extra, static_cast<std::uint32_t>(value >> 32));
  }
  // All ones in a 32-bit size field send the reader to the Zip64 field for the real value. The
  // small entry in front puts the huge one at index 1.
  ZipImage image = BuildZip({{.name = "small.txt", .data = "small"},
                             {.name = "huge.bin", .extra = extra, .crc = 0x12345678,
                              .compressedSize = 0xFFFFFFFF, .uncompressedSize = 0xFFFFFFFF}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  const kelo_entry_info_t huge = Info(archive.get(), 1);
  EXPECT_EQ(huge.uncompressed_size, std::uint64_t{5} << 30);
  EXPECT_EQ(huge.compressed_size, (std::uint64_t{5} << 30) + 7);
  EXPECT_EQ(huge.crc32, 0x12345678u);
  char small[16];
  // The size is held against the 16-byte buffer before the absent data can matter, so the answer
  // is a buffer error and the detail names the size that was needed.
  EXPECT_EQ(kelo_read(archive.get(), 1, nullptr, small, sizeof small), KELO_ERROR_BUFFER);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("5368709120"), std::string::npos)
      << kelo_archive_detail(archive.get());
}

TEST(ArchiveInfo, NamesAsExtractionMeansThem) {
  // A Unicode Path field: version 1, the CRC of the stored name, the name.
  auto unicodePath = [](const std::string& stored, const std::string& utf8) {
    std::string field;
    PutU16(field, 0x7075);
    // The 5 counts the version byte and the four CRC bytes. The Greek name takes 11 bytes in
    // UTF-8, which makes the field 16 long.
    PutU16(field, static_cast<std::uint16_t>(5 + utf8.size()));
    field += '\x01';
    // The CRC ties the field to the stored name it was written for. If the entry was renamed by a
    // tool that left the field alone, the two no longer match.
    PutU32(field, ReferenceCrc32(stored));
    return field + utf8;
  };
  const std::string cp437 = "caf\x82.txt";  // 0x82 is e-acute in code page 437
  const std::string utf8 = FromU8(u8"d\u00e9j\u00e0/vu.txt");
  const std::string greek = FromU8(u8"\u03b1\u03b2/\u03b3.txt");
  ZipImage image = BuildZip({
      {.name = cp437, .data = "1"},
      {.name = utf8, .data = "2", .flags = 0x800},
      {.name = "old-name.txt", .data = "3", .extra = unicodePath("old-name.txt", greek)},
      {.name = "stale.txt", .data = "4", .extra = unicodePath("other name", greek)},
      {.name = "back\\slash\\name.txt", .data = "5"},
      {.name = "folder/", .data = ""},
  });
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  // The stale entry keeps its stored name because its field carries the CRC of "other name". The
  // renamed entry, whose CRC matches, takes the Greek name instead.
  const std::string expected[] = {ExpectedName(cp437, 0), utf8, greek, "stale.txt",
                                  "back/slash/name.txt", "folder/"};
  for (std::size_t i = 0; i < 6; ++i) {
    const kelo_entry_info_t info = Info(archive.get(), i);
    EXPECT_EQ(std::string(info.name), expected[i]) << i;
    // Only the last entry ends in a slash, and that is what marks it as a folder here.
    EXPECT_EQ(info.is_folder, i == 5 ? 1 : 0);
  }
#ifndef _WIN32
  // Outside Windows the converted name is also spelled out, so that the check does not rest on
  // ExpectedName alone.
  EXPECT_EQ(std::string(Info(archive.get(), 0).name), FromU8(u8"caf\u00e9.txt"));
#endif
  // The stored bytes stay as they are.
  EXPECT_EQ(std::string(Info(archive.get(), 4).stored_name), "back\\slash\\name.txt");
  EXPECT_EQ(std::string(Info(archive.get(), 2).stored_name), "old-name.txt");
}

TEST(ArchiveInfo, TextsStayValidUntilTheNextInfoCall) {
  const ArchivePtr archive = OpenArchive(FixtureDir() + "api_infozip.zip");
  ASSERT_TRUE(archive);
  const std::vector<ApiEntry> api = ReadApiExpectation(FixtureDir() + "api_infozip.zip");
  for (std::size_t i = 0; i < api.size(); ++i) {
    kelo_entry_info_t info{};
    ASSERT_EQ(kelo_entry_info(archive.get(), i, &info), KELO_OK);
    // Other calls on the archive leave them as they are.
    std::uint64_t index = 0;
    // The results of this call and the read below are ignored, as they are made only for what they
    // might do to the texts. A name that is absent would serve as well.
    kelo_locate(archive.get(), "bin/run.sh", &index);
    char byte;
    // A size of 0 means that nothing may be written to the single byte, whatever the entry holds.
    kelo_read(archive.get(), 0, nullptr, &byte, 0);
    // The pointers in info are used only now, after the other calls, so a text that had been freed
    // or overwritten would show up here.
    EXPECT_EQ(std::string(info.comment, info.comment_size), api[i].comment);
    EXPECT_EQ(std::string(info.stored_name), api[i].storedName);
  }
}

TEST(ArchiveInfo, QueriesRefuseWhatIsNotThere) {
  const ArchivePtr archive = OpenArchive(FixtureDir() + "infozip_tree.zip");
  ASSERT_TRUE(archive);
  // Indexes run from 0, so the count itself is the first one past the end.
  const std::uint64_t count = kelo_entry_count(archive.get());
  kelo_entry_info_t info{};
  EXPECT_EQ(kelo_entry_info(archive.get(), count, &info), KELO_ERROR_ARGUMENT);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("out of range"), std::string::npos);
  // The largest index would wrap to 0 if a range check added one to it.
  EXPECT_EQ(kelo_entry_info(archive.get(), ~std::uint64_t{0}, &info), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_entry_info(archive.get(), 0, nullptr), KELO_ERROR_ARGUMENT);
  // A call that succeeds clears the detail.
  EXPECT_EQ(kelo_entry_info(archive.get(), 0, &info), KELO_OK);
  EXPECT_STREQ(kelo_archive_detail(archive.get()), "");
  // NULL handles.
  EXPECT_EQ(kelo_entry_count(nullptr), 0u);
  EXPECT_STREQ(kelo_archive_detail(nullptr), "");
  EXPECT_EQ(kelo_entry_info(nullptr, 0, &info), KELO_ERROR_ARGUMENT);
  // With no handle to hold the detail, it is found through kelo_last_detail, and it names the
  // function that was called.
  EXPECT_NE(std::string(kelo_last_detail()).find("kelo_entry_info"), std::string::npos);
  // Neither call returns anything to compare; coming back from them is the whole test.
  kelo_close(nullptr);
  kelo_archive_cancel(nullptr);
}

TEST(ArchiveOpen, FailuresSayWhy) {
  TempDir dir;
  // At 46 bytes the text is longer than the 22-byte record that ends a ZIP file, so its size alone
  // does not give it away.
  WriteBytes(dir.File("text.zip"), "no archive here, only text that is long enough");
  WriteBytes(dir.File("empty.zip"), "");
  // A folder exists under its path but cannot be read as a file, so it must report an open error
  // and not a format error.
  std::filesystem::create_directory(dir.File("folder.zip"));
  struct Case {
    std::string path;
    kelo_status status;
    std::string detail;
  } const cases[] = {
      {dir.File("missing.zip"), KELO_ERROR_OPEN, "missing.zip"},
      {dir.File("folder.zip"), KELO_ERROR_OPEN, "folder.zip"},
      {dir.File("empty.zip"), KELO_ERROR_NOT_ZIP, "not a ZIP file"},
      {dir.File("text.zip"), KELO_ERROR_NOT_ZIP, "not a ZIP file"},
  };
  for (const Case& c : cases) {
    // The address only has to be something other than null. It is never used as an archive, and it
    // must not be handed to kelo_close.
    kelo_archive* archive = reinterpret_cast<kelo_archive*>(&dir);  // must become NULL
    EXPECT_EQ(kelo_open(c.path.c_str(), &archive), c.status) << c.path;
    EXPECT_EQ(archive, nullptr);
    EXPECT_NE(std::string(kelo_last_detail()).find(c.detail), std::string::npos)
        << kelo_last_detail();
    EXPECT_NE(std::string(kelo_last_detail()).find("kelo_open"), std::string::npos);
  }
  kelo_archive* archive = nullptr;
  EXPECT_EQ(kelo_open(nullptr, &archive), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_open(dir.File("text.zip").c_str(), nullptr), KELO_ERROR_ARGUMENT);
  // A null block with a size is a wrong argument, whereas a real pointer with a size of 0, further
  // down, is merely not a ZIP file.
  EXPECT_EQ(kelo_open_memory(nullptr, 10, &archive), KELO_ERROR_ARGUMENT);
  const std::string bytes = "PK";
  EXPECT_EQ(kelo_open_memory(bytes.data(), bytes.size(), nullptr), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_open_memory(bytes.data(), bytes.size(), &archive), KELO_ERROR_NOT_ZIP);
  EXPECT_EQ(kelo_open_memory(bytes.data(), 0, &archive), KELO_ERROR_NOT_ZIP);
  // The pointer has been through several failed calls by now and still must not hold a handle.
  EXPECT_EQ(archive, nullptr);
}

TEST(ArchiveOpen, UtfEightPaths) {
  TempDir dir;
  const std::string folder = dir.Path() + FromU8(u8"d\u00e9p\u00f4t \u6771\u4eac");
  // u8path says that the string is UTF-8. A path made from a plain string would be read in the
  // active code page on Windows, and the folder would get another name.
  std::filesystem::create_directory(std::filesystem::u8path(folder));
  const std::string path = folder + FromU8(u8"/\u00e9t\u00e9 \u03b1.zip");
  const std::string bytes = ReadBytes(FixtureDir() + "infozip_tree.zip");
  {
    // The inner block closes the stream, so that all the bytes are in the file before it is opened
    // as an archive.
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  EXPECT_EQ(kelo_entry_count(archive.get()), ReadExpectation(FixtureDir() + "infozip_tree.zip").size());
  kelo_archive* none = nullptr;
  // The folder exists and only the file is missing, so the error comes from the last part of the
  // path.
  EXPECT_EQ(kelo_open((folder + "/missing.zip").c_str(), &none), KELO_ERROR_OPEN);
  // The detail names the path in UTF-8, as it was given.
  EXPECT_NE(std::string(kelo_last_detail()).find(folder), std::string::npos) << kelo_last_detail();
}

// Everything a host may ask of a hostile archive: the calls end with a
// status, whatever it is, and never fault (the sanitizers watch). Buffers
// are bounded: the sizes are the archive's.
void Exercise(kelo_archive* archive) {
  // The 64 KiB are fixed and do not follow the sizes an entry claims, which a damaged directory
  // can set to anything.
  std::vector<char> buffer(1 << 16);
  std::uint64_t index = 0;
  kelo_locate(archive, "first.txt", &index);
  for (std::size_t i = 0; i < kelo_entry_count(archive); ++i) {
    kelo_entry_info_t info{};
    // An entry whose info is refused is passed over, and the ones after it are still tried.
    if (kelo_entry_info(archive, i, &info) != KELO_OK) continue;
    kelo_read(archive, i, nullptr, buffer.data(), buffer.size());
    kelo_entry_reader* reader = nullptr;
    if (kelo_entry_open(archive, i, nullptr, &reader) != KELO_OK) continue;
    std::uint64_t total = 0;
    // got starts at 1 only to enter the loop. The limit of 4 MiB ends an entry that unpacks
    // without end. After a failure total takes in the -1 as well, but got has already ended the
    // loop and total is not used again.
    for (std::int64_t got = 1; got > 0 && total < (4u << 20); total += static_cast<std::uint64_t>(got)) {
      // The request changes with the position: when reads are filled they ask for 1, 2, 4, 8 bytes
      // and so on. It never exceeds 9000, well inside the buffer.
      got = kelo_entry_read(reader, buffer.data(), 1 + total % 9000);
    }
    // The reader is closed by hand after each successful open, and this must happen before the
    // archive goes.
    kelo_entry_close(reader);
  }
}

// Every prefix of real archives, and every single damaged byte of a small
// one's directory, opened from memory.
TEST(ArchiveOpen, CutAndDamagedArchivesInMemory) {
  for (const char* name : {"python_extras.zip", "infozip_zip64.zip", "python_stream.zip"}) {
    const std::string whole = ReadBytes(FixtureDir() + name);
    // The step grows with the length: each length up to 40 is tried, and around 400 it is every
    // eleventh. Short cuts are covered densely while large fixtures stay quick.
    for (std::size_t length = 0; length < whole.size(); length += 1 + length / 40) {
      const std::string cut = whole.substr(0, length);
      kelo_archive* opened = nullptr;
      const kelo_status status = kelo_open_memory(cut.data(), cut.size(), &opened);
      // The pointer takes the handle before the status is looked at, so it is closed on either
      // path. A null one is left alone by unique_ptr.
      const ArchivePtr archive(opened);
      if (status != KELO_OK) {
        EXPECT_EQ(opened, nullptr);
        continue;
      }
      // A cut archive is allowed to open. What matters then is that using it ends in an orderly
      // way.
      Exercise(archive.get());
    }
  }
  const std::string small = ReadBytes(FixtureDir() + "python_extras.zip");
  // The search finds the first directory header, and the loop runs from there to the end of the
  // file, so the end record and the archive comment are damaged too.
  for (std::size_t at = small.find(std::string("PK\x01\x02", 4)); at < small.size(); ++at) {
    // The values clear all the bits, set them all, or set just the highest, which pushes sizes,
    // counts and offsets to their extremes.
    for (const char value : {'\x00', '\xFF', '\x80'}) {
      // Each round starts from a fresh copy, so exactly one position is overwritten at a time. The
      // copy lives until the handle made from it is closed.
      std::string damaged = small;
      damaged[at] = value;
      kelo_archive* opened = nullptr;
      if (kelo_open_memory(damaged.data(), damaged.size(), &opened) != KELO_OK) continue;
      const ArchivePtr archive(opened);
      Exercise(archive.get());
    }
  }
}

TEST(ArchiveOpen, ThousandsOfArchivesOpenAtOnce) {
  const std::string bytes = ReadBytes(FixtureDir() + "python_extras.zip");
  // All the handles share one block of bytes, declared before this list so that it outlives them.
  std::vector<ArchivePtr> open;
  for (int i = 0; i < 3000; ++i) {
    open.push_back(OpenMemory(bytes));
    ASSERT_TRUE(open.back());
  }
  for (const ArchivePtr& archive : open) ASSERT_EQ(kelo_entry_count(archive.get()), 6u);
  std::string first;
  for (int i = 0; i < 100; ++i) first += "one\n";
  // One handle from the middle is read while the others are still open, to show that they do not
  // disturb each other. Its last entry holds the line "one" a hundred times, 400 bytes.
  EXPECT_EQ(ReadWhole(open[1234].get(), 5, nullptr), first);
}

TEST(Locate, NamesAsGivenOrAsStored) {
  const std::string cp437 = "caf\x82.txt";
  const std::string greek = FromU8(u8"\u03b1\u03b2/\u03b3.txt");
  std::string field;
  PutU16(field, 0x7075);
  PutU16(field, static_cast<std::uint16_t>(5 + greek.size()));
  field += '\x01';
  // The CRC matches the stored name, so this entry can be found under both names, the old one and
  // the Greek one.
  PutU32(field, ReferenceCrc32("legacy.txt"));
  field += greek;
  ZipImage image = BuildZip({
      {.name = "docs/readme.txt", .data = "a"},
      {.name = cp437, .data = "b"},
      {.name = "legacy.txt", .data = "c", .extra = field},
      {.name = "win\\path\\file.txt", .data = "d"},
      {.name = "docs/readme.txt", .data = "a second entry of the same name"},
      {.name = "Docs/Readme.txt", .data = "another case"},
  });
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  struct Case {
    std::string name;
    kelo_status status;
    std::uint64_t index;
  } const cases[] = {
      {"docs/readme.txt", KELO_OK, 0},          // the first of two
      {"docs\\readme.txt", KELO_OK, 0},         // either separator
      {"Docs/Readme.txt", KELO_OK, 5},          // case counts
      {cp437, KELO_OK, 1},                      // the stored bytes
      {ExpectedName(cp437, 0), KELO_OK, 1},     // the UTF-8 name
      {"legacy.txt", KELO_OK, 2},
      {greek, KELO_OK, 2},
      {"win/path/file.txt", KELO_OK, 3},
      {"win\\path\\file.txt", KELO_OK, 3},
      {"docs/readme.tx", KELO_ERROR_NOT_FOUND, 0},
      {"", KELO_ERROR_NOT_FOUND, 0},
      {"docs/", KELO_ERROR_NOT_FOUND, 0},
  };
  // The second round asks the same questions again, so the answers must not depend on whether an
  // earlier lookup has prepared anything.
  for (int round = 0; round < 2; ++round) {  // before and after the index exists
    for (const Case& c : cases) {
      // No entry has the index 77, since there are six. It shows whether the call wrote to the
      // index: a name that is not found must leave it alone.
      std::uint64_t index = 77;
      // The name must match in full. "docs/" is not found although entries lie below it, because
      // no entry of that name is stored.
      EXPECT_EQ(kelo_locate(archive.get(), c.name.c_str(), &index), c.status) << c.name;
      if (c.status == KELO_OK) {
        EXPECT_EQ(index, c.index) << c.name;
      }
      if (c.status == KELO_ERROR_NOT_FOUND) {
        EXPECT_EQ(index, 77u);
        EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("no entry named"),
                  std::string::npos);
      }
    }
  }
  std::uint64_t index = 0;
  // A null name is a wrong argument, unlike the empty name above, which is simply not found.
  EXPECT_EQ(kelo_locate(archive.get(), nullptr, &index), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_locate(archive.get(), "legacy.txt", nullptr), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_locate(nullptr, "legacy.txt", &index), KELO_ERROR_ARGUMENT);
}

TEST(Locate, EveryNameOfALargeArchive) {
  const std::string path = FixtureDir() + "python_many.zip";
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  const std::vector<ExpectedEntry> expect = ReadExpectation(path);
  // 70000 entries are more than the 65535 that the 16-bit count of a plain ZIP end record can
  // tell, so the fixture also needs the Zip64 count.
  ASSERT_EQ(expect.size(), 70000u);
  for (std::size_t i = 0; i < expect.size(); ++i) {
    std::uint64_t index = 0;
    // The ASSERTs stop at the first wrong name, where EXPECT could report tens of thousands of
    // them.
    ASSERT_EQ(kelo_locate(archive.get(), expect[i].storedName.c_str(), &index), KELO_OK) << i;
    // As the first of equal names wins, each entry finding itself also shows that no name occurs
    // twice.
    ASSERT_EQ(index, i);
  }
}

}  // namespace
}  // namespace kelo::test
