// kelo_writer_copy_entry and kelo_writer_copy_entry_as through the real
// shared library: entries of peer-made archives (Unix fields and links,
// 7-Zip's AES, Zip64 records, data descriptors, bytes in front) copied
// without decoding, their local and central records byte for byte, read
// back by the library and (natively) by Info-ZIP unzip, 7-Zip and Python's
// zipfile; renames that change the names only; an update in place that
// deletes, renames and adds; merges; copies that fail and leave the archive
// as it was; what is refused; the archive held by the writer after its
// kelo_close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_support.h"
#include "writer/raw_archive.h"

namespace kelo::test {
namespace {

struct WriterDiscarder {
  void operator()(kelo_writer* writer) const { kelo_writer_discard(writer); }
};
using WriterPtr = std::unique_ptr<kelo_writer, WriterDiscarder>;

WriterPtr MemoryWriter() {
  kelo_writer* writer = nullptr;
  EXPECT_EQ(kelo_writer_open_memory(&writer), KELO_OK) << kelo_last_detail();
  return WriterPtr(writer);
}

std::string Commit(kelo_writer* writer) {
  const void* memory = nullptr;
  std::uint64_t size = 0;
  EXPECT_EQ(kelo_writer_commit(writer, &memory, &size), KELO_OK) << kelo_writer_detail(writer);
  return memory != nullptr
             ? std::string(static_cast<const char*>(memory), static_cast<std::size_t>(size))
             : std::string();
}

#ifndef _WIN32
std::string Quoted(const std::string& path) { return "'" + path + "'"; }
bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
#endif

// Which peers test an archive: 7-Zip always; unzip and zipfile only where
// they can decode every entry (neither decrypts AES).
enum Peers { kSevenZipOnly, kAllPeers };

// The archive at `path` tested by the peers (natively), and its names as
// zipfile lists them (the stored bytes, in hexadecimal).
void ExpectPeersAccept(const std::string& path, const std::string& password, Peers peers,
                       const std::vector<std::string>& names) {
#ifdef _WIN32
  (void)path, (void)password, (void)peers, (void)names;
#else
  EXPECT_TRUE(Succeeds("7z t -p" + password + " " + Quoted(path))) << "7z t " << path;
  std::string listed = "python3 -c \"import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "for i in z.infolist():\n"
                       "    print(i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else "
                       "'cp437').hex())\n";
  if (peers == kAllPeers) {
    EXPECT_TRUE(Succeeds("unzip -tqq " + (password.empty() ? "" : "-P " + password + " ") +
                         Quoted(path)))
        << "unzip -t " << path;
    listed += "z.setpassword(sys.argv[2].encode() or None)\n"
              "assert z.testzip() is None\n";
  }
  listed += "\" " + Quoted(path) + " '" + password + "'";
  FILE* out = popen(listed.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  EXPECT_EQ(pclose(out), 0) << "zipfile " << path;
  std::string expected;
  for (const std::string& name : names) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : name) {
      expected += kHex[static_cast<unsigned char>(c) >> 4];
      expected += kHex[static_cast<unsigned char>(c) & 15];
    }
    expected += '\n';
  }
  EXPECT_EQ(text, expected) << "zipfile's names of " << path;
#endif
}

std::vector<std::string> StoredNames(const RawArchive& raw) {
  std::vector<std::string> names;
  for (const RawCentralEntry& entry : raw.entries) names.push_back(entry.name);
  return names;
}

// Every entry of `copy` read by the library as entry `from` of `original`
// reads (where the library decodes it).
void ExpectSameContents(kelo_archive* original, kelo_archive* copy, const char* password) {
  ASSERT_EQ(kelo_entry_count(copy), kelo_entry_count(original));
  for (std::uint64_t i = 0; i < kelo_entry_count(original); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    kelo_status was = KELO_OK, now = KELO_OK;
    const std::string before = ReadWhole(original, i, password, &was);
    const std::string after = ReadWhole(copy, i, password, &now);
    EXPECT_EQ(now, was) << kelo_archive_detail(copy);
    EXPECT_TRUE(after == before);
  }
}

struct CopyCase {
  const char* archive;
  const char* password;
  Peers peers;
};

TEST(CopyEntries, PeerArchivesCopiedRecordForRecord) {
  const CopyCase cases[] = {
      {"infozip_unix.zip", "", kAllPeers},           // Unix modes, a link, UT fields, comments
      {"api_infozip.zip", "", kAllPeers},            // comments in UTF-8, folders
      {"api_aes256.zip", "secret", kSevenZipOnly},   // 7-Zip's AES-256, deflated
      {"api_aes128.zip", "secret", kSevenZipOnly},   // AES-128, stored
      {"sevenzip_aes.zip", "Secret", kSevenZipOnly},
      {"infozip_zip64.zip", "", kAllPeers},          // Zip64 records on every entry
      {"python_zip64.zip", "", kAllPeers},           // Zip64 local records (force_zip64)
      {"python_utf8_stream.zip", "", kAllPeers},     // data descriptors, UTF-8 names
      {"infozip_encrypted.zip", "secret", kAllPeers},  // the traditional cipher
      {"stub_cat.zip", "", kAllPeers},               // a program in front, offsets unadjusted
      {"sevenzip_bzip2.zip", "", kSevenZipOnly},     // a method copied whatever it is
  };
  TempDir dir;
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string path = FixtureDir() + c.archive;
    const ArchivePtr from = OpenArchive(path);
    ASSERT_TRUE(from);
    const WriterPtr writer = MemoryWriter();
    for (std::uint64_t i = 0; i < kelo_entry_count(from.get()); ++i) {
      ASSERT_EQ(kelo_writer_copy_entry(writer.get(), from.get(), i), KELO_OK)
          << kelo_writer_detail(writer.get());
    }
    const std::string bytes = Commit(writer.get());
    const RawArchive old = ParseRawArchive(ReadBytes(path));
    const RawArchive now = ParseRawArchive(bytes);
    ASSERT_EQ(now.entries.size(), old.entries.size());
    EXPECT_EQ(now.shift, 0u);
    for (std::size_t i = 0; i < old.entries.size(); ++i) {
      SCOPED_TRACE(old.entries[i].name);
      EXPECT_EQ(RecordWithoutOffset(now.entries[i]), RecordWithoutOffset(old.entries[i]));
      EXPECT_TRUE(now.entries[i].localBytes == old.entries[i].localBytes);
    }
    const ArchivePtr copy = OpenMemory(bytes);
    ASSERT_TRUE(copy);
    ExpectSameContents(from.get(), copy.get(), *c.password != '\0' ? c.password : nullptr);
    const std::string written = dir.File(c.archive);
    WriteBytes(written, bytes);
    ExpectPeersAccept(written, c.password, c.peers, StoredNames(old));
  }
}

TEST(CopyEntries, UnderAnotherNameOnlyTheNamesChange) {
  const std::string aesPath = FixtureDir() + "api_aes256.zip";
  const std::string zip64Path = FixtureDir() + "infozip_zip64.zip";
  const ArchivePtr aes = OpenArchive(aesPath);
  const ArchivePtr zip64 = OpenArchive(zip64Path);
  ASSERT_TRUE(aes && zip64);
  const RawArchive aesRaw = ParseRawArchive(ReadBytes(aesPath));
  const RawArchive zip64Raw = ParseRawArchive(ReadBytes(zip64Path));
  // An AES entry and a Zip64 one with data, each under a longer UTF-8 name
  // and a shorter ASCII one.
  auto withData = [](const RawArchive& raw) {
    for (std::size_t i = 0; i < raw.entries.size(); ++i) {
      if (raw.entries[i].compressedSize > 0) return i;
    }
    return std::size_t{0};
  };
  const std::size_t aesEntry = withData(aesRaw), zip64Entry = withData(zip64Raw);
  ASSERT_EQ(aesRaw.entries[aesEntry].method, 99);
  ASSERT_FALSE(ExtraBlock(zip64Raw.entries[zip64Entry].extra, 0x0001).empty());
  const std::string longName = FromU8(u8"umbenannt/\u00fcber \u6771\u4eac.txt");
  struct Rename {
    kelo_archive* from;
    const RawArchive* raw;
    std::size_t index;
    std::string name;
  };
  const std::vector<Rename> renames = {{aes.get(), &aesRaw, aesEntry, longName},
                                       {aes.get(), &aesRaw, aesEntry, "a"},
                                       {zip64.get(), &zip64Raw, zip64Entry, longName + "64"},
                                       {zip64.get(), &zip64Raw, zip64Entry, "b"}};
  const WriterPtr writer = MemoryWriter();
  for (const Rename& r : renames) {
    ASSERT_EQ(kelo_writer_copy_entry_as(writer.get(), r.from, r.index, r.name.c_str()), KELO_OK)
        << kelo_writer_detail(writer.get());
  }
  const std::string bytes = Commit(writer.get());
  const RawArchive now = ParseRawArchive(bytes);
  ASSERT_EQ(now.entries.size(), renames.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < renames.size(); ++i) {
    const RawCentralEntry& old = renames[i].raw->entries[renames[i].index];
    const RawCentralEntry& copy = now.entries[i];
    SCOPED_TRACE(renames[i].name);
    EXPECT_EQ(copy.name, renames[i].name);
    const bool ascii = renames[i].name.size() == 1;
    EXPECT_EQ(copy.flags, ascii ? old.flags : (old.flags | 0x800));
    // Every other field of the central record as it was: its bytes with
    // the name and the flags put back.
    std::string record = RecordWithoutOffset(copy);
    record.replace(46, copy.name.size(), old.name);
    record.replace(28, 2, old.record.substr(28, 2));
    record.replace(8, 2, old.record.substr(8, 2));
    EXPECT_TRUE(record == RecordWithoutOffset(old));
    // The local record: the name and its length changed, then every byte
    // (extra field, data) the same.
    EXPECT_EQ(copy.localBytes.substr(0, 6), old.localBytes.substr(0, 6));
    EXPECT_EQ(copy.localBytes.substr(8, 18), old.localBytes.substr(8, 18));
    EXPECT_EQ(copy.localBytes.substr(28, 2), old.localBytes.substr(28, 2));
    EXPECT_EQ(copy.localBytes.substr(30, copy.name.size()), copy.name);
    EXPECT_TRUE(copy.localBytes.substr(30 + copy.name.size()) ==
                old.localBytes.substr(30 + old.name.size()));
    names.push_back(renames[i].name);
  }
  // Read back: the library and 7-Zip decrypt the AES entries under their
  // new names (the CRC of the data, not of the name, is what is checked).
  const ArchivePtr copy = OpenMemory(bytes);
  ASSERT_TRUE(copy);
  for (std::size_t i = 0; i < renames.size(); ++i) {
    EXPECT_STREQ(Info(copy.get(), i).name, renames[i].name.c_str());
    std::uint64_t found = 99;
    EXPECT_EQ(kelo_locate(copy.get(), renames[i].name.c_str(), &found), KELO_OK);
    EXPECT_EQ(found, i);
    kelo_status was = KELO_OK, got = KELO_OK;
    const std::string before = ReadWhole(renames[i].from, renames[i].index, "secret", &was);
    EXPECT_TRUE(ReadWhole(copy.get(), i, "secret", &got) == before);
    EXPECT_EQ(got, was);
  }
  TempDir dir;
  const std::string written = dir.File("renamed.zip");
  WriteBytes(written, bytes);
  ExpectPeersAccept(written, "secret", kSevenZipOnly, names);
}

TEST(CopyEntries, FoldersStayFoldersAndNamesAreChecked) {
  const std::string source = BuildZip({{.name = "dir/"}, {.name = "dir/file.txt", .data = "text"}}).bytes;
  const ArchivePtr from = OpenMemory(source);
  ASSERT_TRUE(from);
  const WriterPtr writer = MemoryWriter();
  kelo_writer* w = writer.get();
  ASSERT_EQ(kelo_writer_copy_entry_as(w, from.get(), 0, "other"), KELO_OK) << kelo_writer_detail(w);
  ASSERT_EQ(kelo_writer_copy_entry_as(w, from.get(), 0, "back\\slash/"), KELO_OK);
  EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), 1, "other/"), KELO_ERROR_NAME);
  EXPECT_NE(std::string(kelo_writer_detail(w)).find("folder"), std::string::npos);
  EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), 1, ""), KELO_ERROR_NAME);
  EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), 1, "\xC3("), KELO_ERROR_NAME);
  EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), 1, std::string(65536, 'n').c_str()),
            KELO_ERROR_NAME);
  EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), 0, std::string(65535, 'n').c_str()),
            KELO_ERROR_NAME);  // no room left for the folder's '/'
  EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), 1, nullptr), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_writer_copy_entry(w, nullptr, 0), KELO_ERROR_ARGUMENT);
  EXPECT_EQ(kelo_writer_copy_entry(w, from.get(), 2), KELO_ERROR_ARGUMENT);
  EXPECT_NE(std::string(kelo_writer_detail(w)).find("past the last entry"), std::string::npos);
  EXPECT_EQ(kelo_writer_copy_entry(nullptr, from.get(), 0), KELO_ERROR_ARGUMENT);
  ASSERT_EQ(kelo_writer_copy_entry_as(w, from.get(), 1, "f.txt"), KELO_OK);
  const std::string bytes = Commit(w);
  EXPECT_EQ(StoredNames(ParseRawArchive(bytes)),
            (std::vector<std::string>{"other/", "back/slash/", "f.txt"}));
  // After the commit nothing more is copied.
  EXPECT_EQ(kelo_writer_copy_entry(w, from.get(), 1), KELO_ERROR_STATE);
}

TEST(CopyEntries, ARecordAsStoredWhateverItsNameHolds) {
  // A name with zero bytes in it (the entry list's name ends at the first),
  // and one of zero bytes only: the records are copied as they are.
  const std::string zeros(5, '\0');
  const std::string source = BuildZip({{.name = std::string("nul\0name", 8), .data = "one"},
                                       {.name = zeros, .data = "two"}}).bytes;
  const ArchivePtr from = OpenMemory(source);
  ASSERT_TRUE(from);
  const WriterPtr writer = MemoryWriter();
  ASSERT_EQ(kelo_writer_copy_entry(writer.get(), from.get(), 0), KELO_OK)
      << kelo_writer_detail(writer.get());
  ASSERT_EQ(kelo_writer_copy_entry(writer.get(), from.get(), 1), KELO_OK);
  const std::string bytes = Commit(writer.get());
  const RawArchive old = ParseRawArchive(source);
  const RawArchive now = ParseRawArchive(bytes);
  ASSERT_EQ(now.entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(RecordWithoutOffset(now.entries[i]) == RecordWithoutOffset(old.entries[i]));
    EXPECT_TRUE(now.entries[i].localBytes == old.entries[i].localBytes);
  }
}

TEST(CopyEntries, AnUpdateInPlaceDeletesRenamesAndAdds) {
  TempDir dir;
  const std::string path = dir.File("update.zip");
  WriteBytes(path, ReadBytes(FixtureDir() + "infozip_unix.zip"));
  const RawArchive old = ParseRawArchive(ReadBytes(path));
  kelo_archive* from = nullptr;
  ASSERT_EQ(kelo_open(path.c_str(), &from), KELO_OK) << kelo_last_detail();
  kelo_writer* w = nullptr;
  ASSERT_EQ(kelo_writer_open(path.c_str(), &w), KELO_OK) << kelo_last_detail();
  std::vector<std::string> names;
  std::vector<std::size_t> kept;
  for (std::uint64_t i = 0; i < kelo_entry_count(from); ++i) {
    const std::string name = Info(from, i).name;
    if (name == "private.txt") continue;  // deleted
    if (name == "run.sh") {
      ASSERT_EQ(kelo_writer_copy_entry_as(w, from, i, "bin/run.sh"), KELO_OK) << kelo_writer_detail(w);
      names.push_back("bin/run.sh");
    } else {
      ASSERT_EQ(kelo_writer_copy_entry(w, from, i), KELO_OK) << kelo_writer_detail(w);
      names.push_back(name);
      kept.push_back(static_cast<std::size_t>(i));
    }
  }
  kelo_add_options options;
  kelo_add_options_init(&options);
  ASSERT_EQ(kelo_writer_add_memory(w, "added.txt", "added\n", 6, &options), KELO_OK);
  names.push_back("added.txt");
  // The archive handle may go before the commit: the writer holds it.
  kelo_close(from);
  EXPECT_EQ(ReadBytes(path), old.bytes) << "the target changes only at commit";
  const void* memory = nullptr;
  std::uint64_t size = 0;
  ASSERT_EQ(kelo_writer_commit(w, &memory, &size), KELO_OK) << kelo_writer_detail(w);
  kelo_writer_discard(w);

  const RawArchive now = ParseRawArchive(ReadBytes(path));
  EXPECT_EQ(StoredNames(now), names);
  std::size_t at = 0;
  for (std::size_t i = 0; i < now.entries.size(); ++i) {
    if (now.entries[i].name == "bin/run.sh" || now.entries[i].name == "added.txt") continue;
    const RawCentralEntry& was = old.entries[kept[at++]];
    SCOPED_TRACE(was.name);
    EXPECT_EQ(RecordWithoutOffset(now.entries[i]), RecordWithoutOffset(was));
    EXPECT_TRUE(now.entries[i].localBytes == was.localBytes);
  }
  const ArchivePtr updated = OpenArchive(path);
  ASSERT_TRUE(updated);
  std::uint64_t script = 0;
  ASSERT_EQ(kelo_locate(updated.get(), "bin/run.sh", &script), KELO_OK);
  EXPECT_EQ(ReadWhole(updated.get(), script, nullptr), "#!/bin/sh\necho kept\n");
  EXPECT_EQ(Info(updated.get(), script).unix_mode, 0100755u);
  ExpectPeersAccept(path, "", kAllPeers, names);
}

TEST(CopyEntries, MergedArchivesAndANameCopiedAgain) {
  const std::string first = BuildZip({{.name = "a.txt", .data = "first a"},
                                      {.name = "one.txt", .data = "one"}}).bytes;
  const std::string second = BuildZip({{.name = "two.txt", .data = "two"},
                                       {.name = "a.txt", .data = "second a"}}).bytes;
  const WriterPtr writer = MemoryWriter();
  kelo_writer* w = writer.get();
  {
    const ArchivePtr one = OpenMemory(first);
    const ArchivePtr two = OpenMemory(second);
    ASSERT_TRUE(one && two);
    for (std::uint64_t i = 0; i < 2; ++i) ASSERT_EQ(kelo_writer_copy_entry(w, one.get(), i), KELO_OK);
    for (std::uint64_t i = 0; i < 2; ++i) ASSERT_EQ(kelo_writer_copy_entry(w, two.get(), i), KELO_OK);
    // Both handles closed here; their bytes stay until the commit.
  }
  const std::string bytes = Commit(w);
  const ArchivePtr merged = OpenMemory(bytes);
  ASSERT_TRUE(merged);
  // The name held already is replaced by its later copy, as an added name is.
  ASSERT_EQ(kelo_entry_count(merged.get()), 3u);
  const char* expected[][2] = {{"one.txt", "one"}, {"two.txt", "two"}, {"a.txt", "second a"}};
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(Info(merged.get(), i).name, expected[i][0]);
    EXPECT_EQ(ReadWhole(merged.get(), i, nullptr), expected[i][1]);
  }
}

TEST(CopyEntries, AnEntryThatCannotBeCopiedLeavesTheArchiveAsItWas) {
  // One fault per source: no local header where the directory says; data
  // that run past the end of the file (over the central directory: refused
  // before they are read, as kelo_read refuses them); a central record
  // whose comment does (the last one: the opening lets it pass, the commit
  // would read it again). The good entry is copied all the same.
  struct Fault {
    ZipImage image;
    std::uint64_t bad, good;
    kelo_status status = KELO_ERROR_READ;
    const char* detail = "reading";
  };
  const std::vector<ZipEntrySpec> badFirst = {{.name = "bad", .data = "bad data"},
                                              {.name = "good", .data = "good"}};
  std::vector<Fault> faults(3);
  faults[0] = {BuildZip(badFirst), 0, 1};
  PatchU32(faults[0].image.bytes, faults[0].image.localOffsets[0], 0x04034b51);
  // (The last one: data that ran over another entry would make both
  // overlapping entries, refused before any read.)
  faults[1] = {BuildZip({{.name = "good", .data = "good"}, {.name = "bad", .data = "bad data"}}),
               1, 0};
  PatchU32(faults[1].image.bytes, faults[1].image.centralOffsets[1] + 20, 0x7FFFFFF0);
  faults[1].status = KELO_ERROR_NOT_ZIP;
  faults[1].detail = "Overlapping entries";
  faults[2] = {BuildZip({{.name = "good", .data = "good"},
                         {.name = "bad", .data = "bad data", .comment = "c"}}),
               1, 0};
  PatchU16(faults[2].image.bytes, faults[2].image.centralOffsets[1] + 32, 0x1000);
  for (const Fault& fault : faults) {
    const ArchivePtr from = OpenMemory(fault.image.bytes);
    ASSERT_TRUE(from);
    const WriterPtr writer = MemoryWriter();
    kelo_writer* w = writer.get();
    kelo_add_options options;
    kelo_add_options_init(&options);
    ASSERT_EQ(kelo_writer_add_memory(w, "first", "1", 1, &options), KELO_OK);
    EXPECT_EQ(kelo_writer_copy_entry(w, from.get(), fault.bad), fault.status);
    EXPECT_NE(std::string(kelo_writer_detail(w)).find(fault.detail), std::string::npos)
        << kelo_writer_detail(w);
    EXPECT_EQ(kelo_writer_copy_entry_as(w, from.get(), fault.bad, "renamed"), fault.status);
    ASSERT_EQ(kelo_writer_copy_entry(w, from.get(), fault.good), KELO_OK) << kelo_writer_detail(w);
    const std::string bytes = Commit(w);
    const RawArchive raw = ParseRawArchive(bytes);
    EXPECT_EQ(StoredNames(raw), (std::vector<std::string>{"first", "good"}));
    const ArchivePtr copy = OpenMemory(bytes);
    ASSERT_TRUE(copy);
    EXPECT_EQ(ReadWhole(copy.get(), 1, nullptr), "good");
  }
}

TEST(CopyEntries, EntriesThatShareBytesAreNotCopied) {
  // Two central records of one local header: a copy of each would double
  // the bytes they share. Refused as the update of the exports refuses
  // their archive; the entry beside them is copied.
  ZipImage image = BuildZip({{.name = "a.txt", .data = "shared bytes"},
                             {.name = "b.txt", .data = "shared bytes"},
                             {.name = "c.txt", .data = "apart"}});
  PatchU32(image.bytes, image.centralOffsets[1] + 42, static_cast<std::uint32_t>(image.localOffsets[0]));
  const ArchivePtr from = OpenMemory(image.bytes);
  ASSERT_TRUE(from);
  const WriterPtr writer = MemoryWriter();
  for (std::uint64_t index : {0, 1}) {
    EXPECT_EQ(kelo_writer_copy_entry(writer.get(), from.get(), index), KELO_ERROR_NOT_ZIP);
    EXPECT_NE(std::string(kelo_writer_detail(writer.get())).find("Overlapping entries"),
              std::string::npos)
        << kelo_writer_detail(writer.get());
    EXPECT_EQ(kelo_writer_copy_entry_as(writer.get(), from.get(), index, "x"), KELO_ERROR_NOT_ZIP);
  }
  ASSERT_EQ(kelo_writer_copy_entry(writer.get(), from.get(), 2), KELO_OK);
  EXPECT_EQ(StoredNames(ParseRawArchive(Commit(writer.get()))), std::vector<std::string>{"c.txt"});
}

// on_entry of an extraction that tries to copy from the archive being
// extracted: refused while it runs.
struct BusyProbe {
  kelo_writer* writer;
  kelo_archive* archive;
  std::vector<kelo_status> results;
};
int32_t KELO_API CopyFromInside(void* user, uint64_t index, kelo_status, const char*) {
  auto& probe = *static_cast<BusyProbe*>(user);
  probe.results.push_back(kelo_writer_copy_entry(probe.writer, probe.archive, index));
  return 0;
}

TEST(CopyEntries, RefusedFromInsideACallbackOfTheArchive) {
  const std::string source = BuildZip({{.name = "x", .data = "x"}, {.name = "y", .data = "y"}}).bytes;
  const ArchivePtr from = OpenMemory(source);
  ASSERT_TRUE(from);
  const WriterPtr writer = MemoryWriter();
  BusyProbe probe{writer.get(), from.get(), {}};
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.test_only = 1;
  options.on_entry = CopyFromInside;
  options.on_entry_user = &probe;
  ASSERT_EQ(kelo_extract(from.get(), nullptr, &options), KELO_OK) << kelo_archive_detail(from.get());
  EXPECT_EQ(probe.results, (std::vector<kelo_status>{KELO_ERROR_STATE, KELO_ERROR_STATE}));
  EXPECT_NE(std::string(kelo_writer_detail(writer.get())).find("calls back"), std::string::npos);
  // Afterwards the same copies go through.
  EXPECT_EQ(kelo_writer_copy_entry(writer.get(), from.get(), 1), KELO_OK);
  EXPECT_EQ(StoredNames(ParseRawArchive(Commit(writer.get()))), std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace kelo::test
