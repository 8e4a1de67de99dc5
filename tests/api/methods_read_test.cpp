// Every method behind the pump and AES through the handle interface: whole
// reads (kelo_read), entry streams read in pieces of odd sizes (the
// decoders pause at each flush and go on at the next read), and
// kelo_extract; wrong passwords, damaged data and altered authentication
// codes give their statuses, and no stream ends before its checks passed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_support.h"
#include "support/legacy_encoders.h"
#include "support/test_support.h"
#include "support/zip_entries.h"

namespace kelo::test {
namespace {

// The capital S matters: AesWithAWrongOrNoPassword uses "secret" as a wrong password. The same
// constant is passed for archives whose entries are not encrypted.
constexpr char kPassword[] = "Secret";

std::string MethodFixture(const std::string& name) { return FixtureDir() + "methods/" + name; }
std::string Source(const std::string& name) { return ReadBytes(MethodFixture("sources/" + name)); }

// Each archive must hold the same six entries, named as the files in sources/. The part of a name
// before its first dot becomes a test name, so it must be unique here and made of letters, digits
// and underscores.
const char* const kPeerArchives[] = {
    "deflate64.zip",     "deflate64_fast.zip", "bzip2.zip",  "lzma.zip",
    "zipfile_bzip2.zip", "zipfile_lzma.zip",   "zstd.zip",   "xz.zip",
    "aes128.zip",        "aes192.zip",         "aes256.zip", "aes256_stored.zip",
    "zipcrypto_bzip2.zip",
};

// Each list is one streaming pass over an entry. The sizes sit on both sides of round numbers,
// such as 65536 and 65537, so reads stop at uneven places in the output.
const std::vector<std::vector<std::uint64_t>> kReadSizes = {
    {1, 7, 4093}, {65536}, {3, 65537, 11, 100003}, {1 << 20}};

// GoogleTest takes no dot in a parameter's name, so "aes256_stored.zip" becomes "aes256_stored". A
// name without a dot would be kept whole, as substr accepts npos.
std::string Label(const ::testing::TestParamInfo<const char*>& info) {
  const std::string name = info.param;
  return name.substr(0, name.find('.'));
}

class PeerMethodRead : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerMethodRead, WholeAndStreamedReadsGiveTheSources) {
  const ArchivePtr archive = OpenArchive(MethodFixture(GetParam()));
  ASSERT_TRUE(archive);
  ASSERT_EQ(kelo_entry_count(archive.get()), 6u);
  for (std::uint64_t i = 0; i < 6; ++i) {
    const kelo_entry_info_t info = Info(archive.get(), i);
    const std::string name = info.name;
    SCOPED_TRACE(name);
    EXPECT_EQ(info.supported, 1);
    const std::string expected = Source(name);
    // Starts as an error, so KELO_OK below can only come from the call.
    kelo_status status = KELO_ERROR_ARGUMENT;
    // Compared inside EXPECT_TRUE, not EXPECT_EQ, so that a mismatch does not print both contents
    // in full.
    EXPECT_TRUE(ReadWhole(archive.get(), i, kPassword, &status) == expected);
    EXPECT_EQ(status, KELO_OK) << kelo_archive_detail(archive.get());
    for (const std::vector<std::uint64_t>& sizes : kReadSizes) {
      // Neither 0 (the end) nor -1 (a failure), so a value left unset fails the check.
      std::int64_t last = -2;
      status = KELO_ERROR_ARGUMENT;
      EXPECT_TRUE(StreamWhole(archive.get(), i, kPassword, sizes, &last, &status) == expected)
          << sizes.front();
      EXPECT_EQ(last, 0);
      EXPECT_EQ(status, KELO_OK);
    }
  }
}

TEST_P(PeerMethodRead, KeloExtractWritesTheSources) {
  const ArchivePtr archive = OpenArchive(MethodFixture(GetParam()));
  ASSERT_TRUE(archive);
  TempDir dest;
  kelo_extract_options options;
  kelo_extract_options_init(&options);
  options.password = kPassword;
  ASSERT_EQ(kelo_extract(archive.get(), dest.Path().c_str(), &options), KELO_OK)
      << kelo_archive_detail(archive.get());
  for (const char* name : {"empty", "small", "text", "binary", "runs", "noise"}) {
    EXPECT_TRUE(ReadBytes(dest.File(name)) == Source(name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerMethodRead, ::testing::ValuesIn(kPeerArchives), Label);

TEST(MethodRead, AesWithAWrongOrNoPassword) {
  for (const char* archiveName : {"aes128.zip", "aes192.zip", "aes256.zip"}) {
    SCOPED_TRACE(archiveName);
    const ArchivePtr archive = OpenArchive(MethodFixture(archiveName));
    ASSERT_TRUE(archive);
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char* password : {static_cast<const char*>(nullptr), "", "secret"}) {
      kelo_status status = KELO_OK;
      ReadWhole(archive.get(), 2, password, &status);
      EXPECT_EQ(status, KELO_ERROR_PASSWORD);
      kelo_entry_reader* reader = nullptr;
      // The refusal comes at open, before any read, and there is no reader to close.
      EXPECT_EQ(kelo_entry_open(archive.get(), 2, password, &reader), KELO_ERROR_PASSWORD);
      EXPECT_EQ(reader, nullptr);
    }
  }
}

// The entry `name` of a peer archive, written again alone with `change`
// made to it.
template <typename Change>
std::string ChangedEntry(const char* archive, const std::string& name, Change change) {
  for (const ZipEntry& entry : ReadZipEntries(ReadBytes(MethodFixture(archive)))) {
    if (entry.name != name) continue;
    // The data stays packed or encrypted as it was, so method, flags and extra field must go with
    // it; for AES the extra field names the key strength and the real method. The old compressed
    // size is not copied, so a change may shorten the data.
    ZipEntrySpec written{.name = entry.name,
                      .data = entry.data,
                      .method = entry.method,
                      .flags = entry.flags,
                      .extra = entry.centralExtra,
                      .crc = entry.crc,
                      .uncompressedSize = entry.uncompressedSize};
    change(written);
    return BuildZip({written}).bytes;
  }
  // ASSERT macros cannot be used in a function that returns a value; this records the failure and
  // lets the function return.
  ADD_FAILURE() << name << " not in " << archive;
  return {};
}

TEST(MethodRead, DamagedEntriesFailWholeAndAsStreams) {
  struct Case {
    const char* archive;
    const char* label;
    // A plain function pointer, so the lambdas assigned to it must capture nothing.
    void (*change)(ZipEntrySpec&);
    const char* detail;  // a piece of the detail text
  };
  auto flipMiddle = [](ZipEntrySpec& s) { s.data[s.data.size() / 2] ^= 0x21; };
  // An AES entry ends with its authentication code, so this leaves the ciphertext intact and
  // spoils only the code.
  auto flipCode = [](ZipEntrySpec& s) { s.data[s.data.size() - 1] ^= 0x40; };
  // Keeps the first two thirds: 900 bytes become 600. An AES entry loses its code, and ciphertext
  // stands where the code is expected.
  auto cut = [](ZipEntrySpec& s) { s.data.resize(s.data.size() * 2 / 3); };
  auto larger = [](ZipEntrySpec& s) { s.uncompressedSize += 1000; };
  // Needs an entry of more than 1000 bytes. The data itself is untouched, so an AES entry still
  // passes its authentication and fails on the size alone.
  auto smaller = [](ZipEntrySpec& s) { s.uncompressedSize -= 1000; };
  const Case cases[] = {
      {"aes256.zip", "FlippedData", flipMiddle, "authentication code"},
      {"aes128.zip", "FlippedCode", flipCode, "authentication code"},
      {"aes192.zip", "Cut", cut, "authentication code"},
      {"aes256_stored.zip", "FlippedCode", flipCode, "authentication code"},
      {"aes256.zip", "Smaller", smaller, "declared size"},
      {"aes256.zip", "Larger", larger, "declared size"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // These archives carry no authentication code, so all four changes are expected to show as a
  // size mismatch. Six archives with four changes add 24 cases to the 6 above.
  for (const char* archive : {"deflate64.zip", "bzip2.zip", "lzma.zip", "zstd.zip", "xz.zip",
                              "zipfile_lzma.zip"}) {
    all.push_back({archive, "FlippedData", flipMiddle, "declared size"});
    all.push_back({archive, "Cut", cut, "declared size"});
    all.push_back({archive, "Smaller", smaller, "declared size"});
    all.push_back({archive, "Larger", larger, "declared size"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.label);
    const std::string bytes = ChangedEntry(c.archive, "text", c.change);
    const ArchivePtr archive = OpenMemory(bytes);
    ASSERT_TRUE(archive);
    kelo_status status = KELO_OK;
    ReadWhole(archive.get(), 0, kPassword, &status);
    // The password is right, and the salt and password check value at the front of AES data are
    // unchanged, so the status must be damage and not a password error.
    EXPECT_EQ(status, KELO_ERROR_DAMAGED);
    EXPECT_NE(std::string(kelo_archive_detail(archive.get())).find(c.detail), std::string::npos)
        << kelo_archive_detail(archive.get());
    for (const std::vector<std::uint64_t>& sizes : kReadSizes) {
      // Starts at 0, the value of a proper end, so the -1 below must come from the stream. Bytes
      // handed out before the failure are not judged.
      std::int64_t last = 0;
      status = KELO_OK;
      StreamWhole(archive.get(), 0, kPassword, sizes, &last, &status);
      EXPECT_EQ(last, -1);
      EXPECT_EQ(status, KELO_ERROR_DAMAGED);
    }
  }
}

TEST(MethodRead, OldMethodsAsStreams) {
  // Up to 70000 bytes, since substr takes less from a shorter source. At full length even the pass
  // with reads of 65536 needs more than one.
  const std::string data = Source("text").substr(0, 50000) + Source("runs").substr(0, 20000);
  // The method number follows the factor in Reduce: factors 1 to 4 are methods 2 to 5, so factor 3
  // is 4. Flags 6 sets the two Implode bits, for the 8 KiB window and for three trees, and must
  // match what the encoder wrote.
  std::vector<ZipEntrySpec> zipped = {
      {.name = "shrunk", .data = ShrinkEncode(data), .method = 1},
      {.name = "reduced", .data = ReduceEncode(data, {.factor = 3}), .method = 4},
      {.name = "imploded", .data = ImplodeEncode(data), .method = 6, .flags = 6},
  };
  // The specs hold packed bytes, so the CRC and size of the unpacked data are set by hand.
  for (ZipEntrySpec& written : zipped) {
    written.crc = ReferenceCrc32(data);
    written.uncompressedSize = static_cast<std::int64_t>(data.size());
  }
  const std::string bytes = BuildZip(zipped).bytes;
  const ArchivePtr archive = OpenMemory(bytes);
  ASSERT_TRUE(archive);
  for (std::size_t i = 0; i < zipped.size(); ++i) {
    SCOPED_TRACE(zipped[i].name);
    EXPECT_TRUE(ReadWhole(archive.get(), i, nullptr) == data);
    for (const std::vector<std::uint64_t>& sizes : kReadSizes) {
      EXPECT_TRUE(StreamWhole(archive.get(), i, nullptr, sizes) == data);
    }
  }
}

}  // namespace
}  // namespace kelo::test
