// Reading entries through the real shared library: kelo_read into memory
// and entry streams, both on the decoding of extraction. Every entry of the
// peer-made archives read both ways against zipfile's CRC; then the rules,
// one fault per archive: sizes never exceeded, CRC checked before the end
// is told, input never past the declared compressed size, passwords,
// methods that cannot be decoded, several readers at once, readers that
// outlive their archive's kelo_close, and sizes past 4 GiB.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/api_support.h"
#include "support/deflate_writer.h"

namespace kelo::test {
namespace {

const std::vector<std::uint64_t> kOddSizes = {1, 7, 4093, 65537, 3, 32768, 100000, 2};

// A zlib stream of the fixtures (zlib/NAME.deflate) with its content.
struct ZlibCase {
  std::string packed, raw;
};
ZlibCase ZlibStream(const std::string& name) {
  return {ReadBytes(FixtureDir() + "zlib/" + name + ".deflate"),
          ReadBytes(FixtureDir() + "zlib/" + name + ".raw")};
}

ZipEntrySpec Deflated(const std::string& name, const ZlibCase& z) {
  return {.name = name, .data = z.packed, .method = 8, .crc = ReferenceCrc32(z.raw),
          .uncompressedSize = static_cast<std::int64_t>(z.raw.size())};
}

TEST(ReadEntries, EveryPeerEntryWholeAndAsAStream) {
  std::size_t read = 0, refused = 0;
  for (const std::string& path : PeerArchives()) {
    // The archives of 65 000 and more entries are read by their own test.
    if (path.find("_many") != std::string::npos) continue;
    const ArchivePtr archive = OpenArchive(path);
    ASSERT_TRUE(archive);
    const std::vector<ExpectedEntry> expect = ReadExpectation(path);
    const std::vector<ApiEntry> api = ReadApiExpectation(path);
    for (std::size_t i = 0; i < expect.size(); ++i) {
      SCOPED_TRACE(path + " entry " + std::to_string(i));
      const bool sevenZipAes = path.find("sevenzip_aes") != std::string::npos;
      const char* password = api[i].encryption == 0 ? nullptr : sevenZipAes ? "Secret" : "secret";
      // Every method the peers write here is decoded (AES too, whose
      // method is the one under the cipher); strong encryption is not.
      const std::set<std::uint32_t> decoded = {0, 1, 2, 3, 4, 5, 6, 8, 9, 12, 14, 93, 95};
      const bool supported =
          decoded.count(api[i].method) != 0 && api[i].encryption <= KELO_ENCRYPTION_AES256;
      kelo_status status = KELO_OK;
      const std::string whole = ReadWhole(archive.get(), i, password, &status);
      if (!supported) {
        EXPECT_EQ(status, KELO_ERROR_UNSUPPORTED) << kelo_archive_detail(archive.get());
        std::int64_t last = 0;
        StreamWhole(archive.get(), i, password, kOddSizes, &last, &status);
        EXPECT_EQ(status, KELO_ERROR_UNSUPPORTED);
        ++refused;
        continue;
      }
      ASSERT_EQ(status, KELO_OK) << kelo_archive_detail(archive.get());
      EXPECT_EQ(whole.size(), expect[i].size);
      if (api[i].encryption >= KELO_ENCRYPTION_AES128 && expect[i].crc == 0) {
        // AE-2 stores no CRC: the file the entry was made from, where the
        // fixtures keep it.
        const std::string source = FixtureDir() + "api_tree/" + expect[i].storedName;
        if (std::filesystem::is_regular_file(source)) {
          EXPECT_TRUE(whole == ReadBytes(source));
        }
      } else {
        EXPECT_EQ(ReferenceCrc32(whole), expect[i].crc);
      }
      std::int64_t last = -2;
      const std::string streamed = StreamWhole(archive.get(), i, password, kOddSizes, &last, &status);
      EXPECT_EQ(last, 0);
      EXPECT_EQ(status, KELO_OK);
      EXPECT_TRUE(streamed == whole) << streamed.size() << " bytes streamed of " << whole.size();
      ++read;
    }
  }
  EXPECT_GT(read, 300u);
  EXPECT_EQ(refused, 0u);  // the peers' methods and ciphers are all read
}

TEST(ReadEntries, LargeArchivesEntryByEntry) {
  for (const char* name : {"infozip_many.zip", "python_many.zip"}) {
    const std::string path = FixtureDir() + name;
    const ArchivePtr archive = OpenArchive(path);
    ASSERT_TRUE(archive);
    const std::vector<ExpectedEntry> expect = ReadExpectation(path);
    for (std::size_t i = 0; i < expect.size(); i += 97) {
      const std::string bytes = ReadWhole(archive.get(), i, nullptr);
      ASSERT_EQ(ReferenceCrc32(bytes), expect[i].crc) << name << " " << i;
    }
  }
}

TEST(ReadEntries, ZlibStreamsOfEveryStrategy) {
  std::vector<ZipEntrySpec> entries;
  std::vector<std::string> raws;
  for (const char* name : {"default_l1", "filtered_l9", "huffman_l6", "rle_l6", "fixed_l9",
                           "window9", "memlevel1", "syncflush", "fullflush", "level0"}) {
    const ZlibCase z = ZlibStream(name);
    entries.push_back(Deflated(name, z));
    raws.push_back(z.raw);
  }
  const ZipImage image = BuildZip(entries);
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  for (std::size_t i = 0; i < raws.size(); ++i) {
    EXPECT_TRUE(ReadWhole(archive.get(), i, nullptr) == raws[i]) << entries[i].name;
    for (const std::vector<std::uint64_t>& sizes :
         {std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{65536},
          std::vector<std::uint64_t>{31, 32769, 5}}) {
      std::int64_t last = -2;
      EXPECT_TRUE(StreamWhole(archive.get(), i, nullptr, sizes, &last) == raws[i])
          << entries[i].name << " in reads of " << sizes[0];
      EXPECT_EQ(last, 0);
    }
  }
}

// One fault per archive. The stream of a damaged entry never ends with 0.
TEST(ReadEntries, DamagedEntriesFailAndTheirStreamsNeverEnd) {
  const ZlibCase z = ZlibStream("default_l6");
  struct Case {
    const char* what;
    ZipEntrySpec entry;
  };
  ZipEntrySpec truncated = Deflated("truncated", z);
  truncated.data.resize(truncated.data.size() / 2);
  ZipEntrySpec longer = Deflated("longer", z);  // the stream holds one byte more than declared
  longer.uncompressedSize = static_cast<std::int64_t>(z.raw.size() - 1);
  longer.crc = ReferenceCrc32(z.raw.substr(0, z.raw.size() - 1));
  ZipEntrySpec shorter = Deflated("shorter", z);  // declares one byte more than it holds
  shorter.uncompressedSize = static_cast<std::int64_t>(z.raw.size() + 1);
  ZipEntrySpec storedShort{.name = "stored-short", .data = "12345", .uncompressedSize = 6};
  std::string garbage = z.packed;
  for (std::size_t i = 100; i < garbage.size(); i += 7) garbage[i] = static_cast<char>(~garbage[i]);
  ZipEntrySpec scrambled = Deflated("scrambled", z);
  scrambled.data = garbage;
  const Case cases[] = {
      {"a wrong CRC, stored",
       {.name = "crc.txt", .data = std::string(70000, 'x'), .crc = 0x12345678}},
      {"a wrong CRC, deflated",
       {.name = "crc.bin", .data = z.packed, .method = 8, .crc = 1,
        .uncompressedSize = static_cast<std::int64_t>(z.raw.size())}},
      {"a stream cut short", truncated},
      {"more output than declared", longer},
      {"less output than declared", shorter},
      {"a stored entry with fewer bytes than declared", storedShort},
      {"damaged Deflate data", scrambled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ZipImage image = BuildZip({c.entry, {.name = "after.txt", .data = "after"}});
    const ArchivePtr archive = OpenMemory(image.bytes);
    ASSERT_TRUE(archive);
    kelo_status status = KELO_OK;
    const kelo_entry_info_t info = Info(archive.get(), 0);
    std::string buffer(static_cast<std::size_t>(info.uncompressed_size) + 10, '\0');
    status = kelo_read(archive.get(), 0, nullptr, buffer.data(), buffer.size());
    EXPECT_EQ(status, KELO_ERROR_DAMAGED) << kelo_archive_detail(archive.get());
    EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find(c.entry.name), std::string::npos);
    std::int64_t last = 0;
    const std::string streamed = StreamWhole(archive.get(), 0, nullptr, kOddSizes, &last, &status);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(status, KELO_ERROR_DAMAGED);
    EXPECT_LE(streamed.size(), info.uncompressed_size);
    // The entry after it is whole.
    EXPECT_EQ(ReadWhole(archive.get(), 1, nullptr), "after");
  }
}

// The declared compressed size ends the input: a stream that goes on
// behind it (where the next entry's bytes could be) is damaged there, and
// nothing it would decode from behind the end is handed out.
TEST(ReadEntries, InputEndsWithTheDeclaredCompressedSize) {
  const ZlibCase z = ZlibStream("default_l6");
  // 20 000 bytes of text, fewer than one window holds.
  const std::string raw = z.raw.substr(0, 20000);
  // Stored blocks of 5000 bytes, the final one last.
  std::string stream;
  for (std::size_t at = 0; at < raw.size(); at += 5000) {
    const bool final = at + 5000 >= raw.size();
    stream += static_cast<char>(final ? 1 : 0);
    PutU16(stream, 5000);
    PutU16(stream, static_cast<std::uint16_t>(~5000));
    stream += raw.substr(at, 5000);
  }
  ZipEntrySpec cut{.name = "cut.txt", .data = stream, .method = 8, .crc = ReferenceCrc32(raw),
                   .compressedSize = static_cast<std::int64_t>(stream.size() - 10),
                   .uncompressedSize = static_cast<std::int64_t>(raw.size())};
  // The local header says the same as the central record.
  cut.local.compressedSize = cut.compressedSize;
  const ZipImage image = BuildZip({cut, {.name = "next.txt", .data = "next"}});
  for (const bool memory : {true, false}) {
    TempDir dir;
    WriteBytes(dir.File("cut.zip"), image.bytes);
    const ArchivePtr archive = memory ? OpenMemory(image.bytes) : OpenArchive(dir.File("cut.zip"));
    ASSERT_TRUE(archive);
    kelo_status status = KELO_OK;
    EXPECT_EQ(ReadWhole(archive.get(), 0, nullptr, &status), "");
    EXPECT_EQ(status, KELO_ERROR_DAMAGED);
    std::int64_t last = 0;
    const std::string streamed = StreamWhole(archive.get(), 0, nullptr, {1000}, &last, &status);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(status, KELO_ERROR_DAMAGED);
    // All of it lies in one window: a stream that read on would have
    // handed it out whole before failing its end check.
    EXPECT_TRUE(streamed.empty()) << streamed.size();
    EXPECT_EQ(ReadWhole(archive.get(), 1, nullptr), "next");
  }
}

TEST(ReadEntries, LocalHeadersAndLayoutAreChecked) {
  ZipImage image = BuildZip({{.name = "a.txt", .data = "first"}, {.name = "b.txt", .data = "second"}});
  std::string badSignature = image.bytes;
  badSignature[image.localOffsets[1]] = 'X';
  const ArchivePtr archive = OpenMemory(badSignature);
  ASSERT_TRUE(archive);
  EXPECT_EQ(ReadWhole(archive.get(), 0, nullptr), "first");
  kelo_status status = KELO_OK;
  ReadWhole(archive.get(), 1, nullptr, &status);
  EXPECT_EQ(status, KELO_ERROR_NOT_ZIP);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("local file header"),
            std::string::npos)
      << kelo_archive_detail(archive.get());
  // Data that would run into the central directory.
  ZipImage overlong = BuildZip({{.name = "a.txt", .data = "first", .compressedSize = 500}});
  const ArchivePtr second = OpenMemory(overlong.bytes);
  ASSERT_TRUE(second);
  char buffer[8];
  EXPECT_EQ(kelo_read(second.get(), 0, nullptr, buffer, sizeof buffer), KELO_ERROR_NOT_ZIP);
}

TEST(ReadEntries, EntriesThatShareBytesAreRefused) {
  // Two central records of one local header (the shape of a well-known
  // decompression bomb): both refused, whole and as streams, before any of
  // their bytes is read; the entry beside them reads.
  ZipImage image = BuildZip({{.name = "a.txt", .data = "shared bytes"},
                             {.name = "b.txt", .data = "shared bytes"},
                             {.name = "c.txt", .data = "apart"}});
  PatchU32(image.bytes, image.centralOffsets[1] + 42, static_cast<std::uint32_t>(image.localOffsets[0]));
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  for (std::uint64_t index : {0, 1}) {
    kelo_status status = KELO_OK;
    EXPECT_EQ(ReadWhole(archive.get(), index, nullptr, &status), "");
    EXPECT_EQ(status, KELO_ERROR_NOT_ZIP);
    EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("Overlapping entries"),
              std::string::npos)
        << kelo_archive_detail(archive.get());
    kelo_entry_reader* reader = nullptr;
    EXPECT_EQ(kelo_entry_open(archive.get(), index, nullptr, &reader), KELO_ERROR_NOT_ZIP);
    EXPECT_EQ(reader, nullptr);
  }
  EXPECT_EQ(ReadWhole(archive.get(), 2, nullptr), "apart");
}

TEST(ReadEntries, EncryptedDataTooShortForItsHeaderIsDamaged) {
  // The central record gives 5 bytes of data to an encrypted entry, too
  // few for its 12-byte encryption header; behind them lie the other 7
  // bytes of a header that "secret" opens, and an empty entry's CRC of 0
  // is its check byte. The entry is damaged whatever the password: nothing
  // behind its declared data is read to check one, as in extraction.
  const std::string header =
      PkwareEncrypt("secret", PseudoRandomBytes(11, 5) + std::string(1, '\0'));
  const ZipImage image = BuildZip({{.name = "short.bin", .data = header, .flags = 1, .crc = 0,
                                    .compressedSize = 5, .uncompressedSize = 0},
                                   {.name = "next.txt", .data = "next"}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  for (const char* password : {static_cast<const char*>(nullptr), "", "secret", "other"}) {
    SCOPED_TRACE(password != nullptr ? password : "(none)");
    kelo_status status = KELO_OK;
    ReadWhole(archive.get(), 0, password, &status);
    EXPECT_EQ(status, KELO_ERROR_DAMAGED) << kelo_archive_detail(archive.get());
    std::int64_t last = 0;
    StreamWhole(archive.get(), 0, password, {1}, &last, &status);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(status, KELO_ERROR_DAMAGED);
  }
  EXPECT_EQ(ReadWhole(archive.get(), 1, nullptr), "next");
}

TEST(ReadEntries, BufferArgumentsAndIndexes) {
  const ArchivePtr archive = OpenArchive(FixtureDir() + "python_extras.zip");
  ASSERT_TRUE(archive);
  const kelo_entry_info_t info = Info(archive.get(), 5);  // first.txt, 400 bytes
  ASSERT_EQ(info.uncompressed_size, 400u);
  std::string buffer(399, '\xAA');
  EXPECT_EQ(kelo_read(archive.get(), 5, nullptr, buffer.data(), buffer.size()), KELO_ERROR_BUFFER);
  EXPECT_EQ(buffer, std::string(399, '\xAA'));  // nothing decoded into it
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("399"), std::string::npos);
  buffer.assign(1000, '\xAA');
  EXPECT_EQ(kelo_read(archive.get(), 5, nullptr, buffer.data(), buffer.size()), KELO_OK);
  EXPECT_EQ(buffer.substr(0, 8), "one\none\n");
  EXPECT_EQ(buffer.substr(400), std::string(600, '\xAA'));
  EXPECT_EQ(kelo_read(archive.get(), 5, nullptr, nullptr, 1000), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_read(archive.get(), 6, nullptr, buffer.data(), buffer.size()), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_read(nullptr, 0, nullptr, buffer.data(), buffer.size()), KELO_ERROR_ARGUMENT);
  // The folder entry reads as empty, into no buffer at all.
  ASSERT_EQ(Info(archive.get(), 3).is_folder, 1);
  EXPECT_EQ(kelo_read(archive.get(), 3, nullptr, nullptr, 0), KELO_OK);
  kelo_entry_reader* reader = nullptr;
  EXPECT_EQ(kelo_entry_open(archive.get(), 6, nullptr, &reader), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_entry_open(archive.get(), 0, nullptr, nullptr), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(reader, nullptr);
}

TEST(ReadEntries, Passwords) {
  const std::string path = FixtureDir() + "infozip_encrypted.zip";
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  std::uint64_t index = 0;
  ASSERT_EQ(kelo_locate(archive.get(), "docs/license.txt", &index), KELO_OK);
  kelo_status status = KELO_OK;
  ReadWhole(archive.get(), index, nullptr, &status);
  EXPECT_EQ(status, KELO_ERROR_PASSWORD);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("no password"), std::string::npos);
  ReadWhole(archive.get(), index, "", &status);
  EXPECT_EQ(status, KELO_ERROR_PASSWORD);
  // Wrong passwords that the entry's check byte refuses (its header is
  // random: a fixed one would pass the check one time in 256), and one
  // that passes it: the entry is then damaged.
  ReadWhole(archive.get(), index, PasswordRefusedByEveryEntry(path, "Secret").c_str(), &status);
  EXPECT_EQ(status, KELO_ERROR_PASSWORD);
  EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find("wrong"), std::string::npos);
  kelo_entry_reader* reader = nullptr;
  EXPECT_EQ(kelo_entry_open(archive.get(), index, PasswordRefusedByEveryEntry(path, "nope").c_str(),
                            &reader),
            KELO_ERROR_PASSWORD);
  EXPECT_EQ(reader, nullptr);
  const std::string passing =
      PasswordPassingTheCheckOf(path, static_cast<std::size_t>(index), "secret", "nope");
  ReadWhole(archive.get(), index, passing.c_str(), &status);
  EXPECT_TRUE(status == KELO_ERROR_DAMAGED || status == KELO_ERROR_NOT_ZIP) << status;
  std::int64_t last = 0;
  StreamWhole(archive.get(), index, passing.c_str(), {4096}, &last, &status);
  EXPECT_EQ(last, -1);
  EXPECT_TRUE(status == KELO_ERROR_DAMAGED || status == KELO_ERROR_NOT_ZIP) << status;
  EXPECT_FALSE(ReadWhole(archive.get(), index, "secret", &status).empty());
  EXPECT_EQ(status, KELO_OK);

  // A password of any length counts whole (not only its first 30 characters).
  const std::string longPassword = "a password of forty characters, exactly";
  ASSERT_EQ(longPassword.size(), 39u);
  const std::string data = "what the long password keeps";
  std::string header = PseudoRandomBytes(11, 3);
  header += static_cast<char>(ReferenceCrc32(data) >> 24);
  const ZipImage image = BuildZip(
      {{.name = "locked.txt", .data = PkwareEncrypt(longPassword, header + data), .flags = 1,
        .crc = ReferenceCrc32(data), .uncompressedSize = static_cast<std::int64_t>(data.size())}});
  const ArchivePtr locked = OpenMemory(image.bytes);
  ASSERT_TRUE(locked);
  EXPECT_EQ(ReadWhole(locked.get(), 0, longPassword.c_str(), &status), data);
  EXPECT_EQ(status, KELO_OK);
  ReadWhole(locked.get(), 0, longPassword.substr(0, 30).c_str(), &status);
  EXPECT_NE(status, KELO_OK);
  EXPECT_EQ(StreamWhole(locked.get(), 0, longPassword.c_str(), {3}), data);
}

TEST(ReadEntries, MethodsAndCiphersThatCannotBeDecoded) {
  // An AES field (0x9901: version 2, "AE", strength, method under the cipher).
  auto aesField = [](std::uint8_t strength, std::uint16_t method) {
    std::string extra;
    PutU16(extra, 0x9901);
    PutU16(extra, 7);
    PutU16(extra, 2);
    extra += "AE";
    extra += static_cast<char>(strength);
    PutU16(extra, method);
    return extra;
  };
  const std::string data = PseudoRandomBytes(16 + 2 + 40 + 10, 7);
  struct Case {
    ZipEntrySpec entry;
    const char* detail;
  } const cases[] = {
      {{.name = "lz77.bin", .data = "12345", .method = 19}, "method 19"},
      {{.name = "aes.bin", .data = data, .method = 99, .flags = 1, .extra = aesField(3, 19),
        .uncompressedSize = 40},
       "AES over method 19"},
      {{.name = "aes.bin", .data = data, .method = 99, .flags = 1, .extra = aesField(4, 8),
        .uncompressedSize = 40},
       "no AES extra field"},
      {{.name = "aes.bin", .data = data, .method = 99, .flags = 1, .uncompressedSize = 40},
       "no AES extra field"},
      {{.name = "strong.bin", .data = data, .method = 8, .flags = 0x41}, "cipher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    const ZipImage image = BuildZip({c.entry});
    const ArchivePtr archive = OpenMemory(image.bytes);
    ASSERT_TRUE(archive);
    EXPECT_EQ(Info(archive.get(), 0).supported, 0);
    kelo_status status = KELO_OK;
    ReadWhole(archive.get(), 0, "secret", &status);
    EXPECT_EQ(status, KELO_ERROR_UNSUPPORTED);
    EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find(c.detail), std::string::npos)
        << kelo_archive_detail(archive.get());
  }
}

TEST(EntryStreams, ReadsOfNoBytesAndMissingBuffersChangeNothing) {
  const ArchivePtr archive = OpenArchive(FixtureDir() + "python_extras.zip");
  ASSERT_TRUE(archive);
  kelo_entry_reader* opened = nullptr;
  ASSERT_EQ(kelo_entry_open(archive.get(), 4, nullptr, &opened), KELO_OK);  // 10 240 bytes
  const ReaderPtr reader(opened);
  char buffer[4096];
  EXPECT_EQ(kelo_entry_read(reader.get(), buffer, 0), 0);
  EXPECT_EQ(kelo_entry_read(reader.get(), nullptr, 10), -1);
  EXPECT_EQ(kelo_entry_reader_status(reader.get()), KELO_OK);  // the reader has not failed
  EXPECT_NE(std::string(kelo_entry_reader_detail(reader.get())).find("NULL"), std::string::npos);
  std::string all;
  std::int64_t got;
  while ((got = kelo_entry_read(reader.get(), buffer, sizeof buffer)) > 0) {
    all.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(all, ReadWhole(archive.get(), 4, nullptr));
  EXPECT_STREQ(kelo_entry_reader_detail(reader.get()), "");
  // The end stays the end.
  EXPECT_EQ(kelo_entry_read(reader.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(kelo_entry_read(nullptr, buffer, sizeof buffer), -1);
  EXPECT_EQ(kelo_entry_reader_status(nullptr), KELO_ERROR_ARGUMENT);
  EXPECT_STREQ(kelo_entry_reader_detail(nullptr), "");
  kelo_entry_close(nullptr);
}

TEST(EntryStreams, AFailedReaderKeepsFailing) {
  const ZipImage image = BuildZip({{.name = "bad.txt", .data = std::string(100000, 'b'), .crc = 7}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  kelo_entry_reader* opened = nullptr;
  ASSERT_EQ(kelo_entry_open(archive.get(), 0, nullptr, &opened), KELO_OK);
  const ReaderPtr reader(opened);
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  std::int64_t got;
  while ((got = kelo_entry_read(reader.get(), buffer.data(), 7000)) > 0) total += static_cast<std::uint64_t>(got);
  EXPECT_EQ(got, -1);
  EXPECT_LE(total, 100000u);
  const std::string detail = kelo_entry_reader_detail(reader.get());
  EXPECT_NE(detail.find("bad.txt"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kelo_entry_read(reader.get(), buffer.data(), buffer.size()), -1);
    EXPECT_EQ(kelo_entry_reader_status(reader.get()), KELO_ERROR_DAMAGED);
    EXPECT_EQ(kelo_entry_reader_detail(reader.get()), detail);
  }
}

TEST(EntryStreams, SeveralReadersOfOneArchiveAtOnce) {
  const std::string path = FixtureDir() + "deflate_zip6.zip";
  const ArchivePtr archive = OpenArchive(path);
  ASSERT_TRUE(archive);
  const auto count = static_cast<std::size_t>(kelo_entry_count(archive.get()));
  std::vector<ReaderPtr> readers;
  std::vector<std::string> got(count);
  std::vector<bool> done(count, false);
  for (std::size_t i = 0; i < count; ++i) {
    kelo_entry_reader* reader = nullptr;
    ASSERT_EQ(kelo_entry_open(archive.get(), i, nullptr, &reader), KELO_OK);
    readers.emplace_back(reader);
  }
  // Round after round, a piece of each, sizes differing from reader to reader.
  std::vector<char> buffer(70000);
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (done[i]) continue;
      const std::int64_t n =
          kelo_entry_read(readers[i].get(), buffer.data(), 1 + (i * 7919 + got[i].size()) % 69000);
      ASSERT_GE(n, 0) << kelo_entry_reader_detail(readers[i].get());
      if (n == 0) {
        done[i] = true;
      } else {
        got[i].append(buffer.data(), static_cast<std::size_t>(n));
        more = true;
      }
    }
  }
  const std::vector<ExpectedEntry> expect = ReadExpectation(path);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(ReferenceCrc32(got[i]), expect[i].crc) << i;
}

TEST(EntryStreams, ReadersOutliveTheirArchivesClose) {
  const std::string path = FixtureDir() + "infozip_9.zip";
  const std::string bytes = ReadBytes(path);
  const std::vector<ExpectedEntry> expect = ReadExpectation(path);
  std::uint64_t license = 0;
  for (const bool memory : {false, true}) {
    kelo_archive* archive = nullptr;
    ASSERT_EQ(memory ? kelo_open_memory(bytes.data(), bytes.size(), &archive)
                     : kelo_open(path.c_str(), &archive),
              KELO_OK);
    ASSERT_EQ(kelo_locate(archive, "docs/license.txt", &license), KELO_OK);
    kelo_entry_reader* first = nullptr;
    kelo_entry_reader* second = nullptr;
    ASSERT_EQ(kelo_entry_open(archive, license, nullptr, &first), KELO_OK);
    ASSERT_EQ(kelo_entry_open(archive, license, nullptr, &second), KELO_OK);
    char buffer[5000];
    ASSERT_GT(kelo_entry_read(first, buffer, 100), 0);
    kelo_close(archive);  // the readers go on; the archive goes with the last of them
    std::string rest(buffer, 100);
    std::int64_t got;
    while ((got = kelo_entry_read(first, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ReferenceCrc32(rest), expect[static_cast<std::size_t>(license)].crc);
    kelo_entry_close(first);
    std::string again;
    while ((got = kelo_entry_read(second, buffer, 333)) > 0) again.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(again, rest);
    kelo_entry_close(second);
  }
}

// The register of CRC-32 after `count` zero bytes, by squaring the matrix
// of one zero byte's step (the step is linear in the register when the
// byte is zero).
std::uint32_t Crc32OfZeros(std::uint64_t count) {
  using Matrix = std::vector<std::uint32_t>;  // column k: the image of bit k
  auto step = [](std::uint32_t reg) {
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    return reg;
  };
  auto apply = [](const Matrix& m, std::uint32_t v) {
    std::uint32_t out = 0;
    for (int k = 0; k < 32; ++k) {
      if ((v >> k) & 1u) out ^= m[static_cast<std::size_t>(k)];
    }
    return out;
  };
  auto multiply = [&](const Matrix& a, const Matrix& b) {  // a after b
    Matrix c(32);
    for (int k = 0; k < 32; ++k) c[static_cast<std::size_t>(k)] = apply(a, b[static_cast<std::size_t>(k)]);
    return c;
  };
  Matrix power(32), result(32);
  for (int k = 0; k < 32; ++k) {
    power[static_cast<std::size_t>(k)] = step(1u << k);
    result[static_cast<std::size_t>(k)] = 1u << k;
  }
  for (; count != 0; count >>= 1) {
    if (count & 1) result = multiply(power, result);
    power = multiply(power, power);
  }
  return ~apply(result, 0xFFFFFFFFu);
}

// An entry of more than 4 GiB (zeros, as literal 0 and matches of 258 at
// distance 1 in one fixed-code block), streamed whole: its 64-bit size,
// every byte, the CRC checked at the end.
TEST(EntryStreams, AnEntryPastFourGibibytes) {
#ifndef NDEBUG
  GTEST_SKIP() << "decodes 4 GiB: optimised builds only";
#endif
  ASSERT_EQ(Crc32OfZeros(1), ReferenceCrc32(std::string(1, '\0')));
  ASSERT_EQ(Crc32OfZeros(100000), ReferenceCrc32(std::string(100000, '\0')));
  const std::uint64_t size = (std::uint64_t{4} << 30) + (1 << 20) + 1;
  BitWriter out;
  out.Put(1, 1);  // final
  out.Put(1, 2);  // fixed codes
  PutFixedLiteral(out, 0);
  std::uint64_t left = size - 1;
  for (; left >= 258 + 3; left -= 258) {
    out.PutCode(0xC5, 8);  // length code 285: 258
    out.PutCode(0, 5);     // distance code 0: 1
  }
  PutFixedMatch(out, static_cast<int>(left), 1);
  out.PutCode(0, 7);  // end of block
  const std::string stream = out.Finish();
  std::string extra;
  PutU16(extra, 0x0001);
  PutU16(extra, 8);
  PutU32(extra, static_cast<std::uint32_t>(size));
  PutU32(extra, static_cast<std::uint32_t>(size >> 32));
  const ZipImage image =
      BuildZip({{.name = "zeros.bin", .data = stream, .method = 8, .extra = extra,
                 .crc = Crc32OfZeros(size), .uncompressedSize = 0xFFFFFFFF}});
  const ArchivePtr archive = OpenMemory(image.bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(Info(archive.get(), 0).uncompressed_size, size);
  kelo_entry_reader* opened = nullptr;
  ASSERT_EQ(kelo_entry_open(archive.get(), 0, nullptr, &opened), KELO_OK);
  const ReaderPtr reader(opened);
  std::vector<char> buffer(3 << 20);
  std::uint64_t total = 0;
  bool zeros = true;
  std::int64_t got;
  while ((got = kelo_entry_read(reader.get(), buffer.data(), buffer.size())) > 0) {
    for (std::int64_t i = 0; i < got; i += 4096) zeros = zeros && buffer[static_cast<std::size_t>(i)] == 0;
    total += static_cast<std::uint64_t>(got);
  }
  EXPECT_EQ(got, 0) << kelo_entry_reader_detail(reader.get());
  EXPECT_EQ(total, size);
  EXPECT_TRUE(zeros);
}

}  // namespace
}  // namespace kelo::test
