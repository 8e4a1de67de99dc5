// Archives written at test time by Info-ZIP zip, 7-Zip and Python's zipfile
// (tests/fixtures/make_fixtures.py): the listing through the exports equals
// what zipfile reads from the same file, field by field.
#include "kelo.h"
#include "support/test_support.h"

namespace kelo::test {
namespace {

class PeerArchiveTest : public ContextTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerArchiveTest, ListingEqualsWhatZipfileReads) {
  const std::string archive = FixtureDir() + GetParam();
  const std::vector<ExpectedEntry> expected = ReadExpectation(archive);
  ASSERT_FALSE(expected.empty()) << "no fixture at " << archive << " (run make_fixtures.py)";

  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
  ASSERT_EQ(zGetTotalFiles(), static_cast<std::int32_t>(expected.size()));
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ExpectedEntry& e = expected[i];
    const auto index = static_cast<std::int32_t>(i);
    SCOPED_TRACE(e.storedName);
    std::string backslashed = e.storedName;
    for (char& c : backslashed) {
      if (c == '/') c = '\\';
    }
    const std::size_t cut = backslashed.rfind('\\');
    const std::string name = cut == std::string::npos ? backslashed : backslashed.substr(cut + 1);
    const std::string path = cut == std::string::npos ? "" : backslashed.substr(0, cut + 1);

    EXPECT_EQ(Ctx.EntryList[i].StoredName(), e.storedName);
    EXPECT_EQ(zGetFilePath(index), path);
    EXPECT_EQ(zGetFileName(index), name);
    EXPECT_EQ(static_cast<std::uint32_t>(zGetFileDate(index)), e.date);
    EXPECT_EQ(static_cast<std::uint32_t>(zGetFileTime(index)), e.time);
    EXPECT_EQ(static_cast<std::uint32_t>(zGetFileSize(index)), e.size);
    EXPECT_EQ(static_cast<std::uint32_t>(zGetCompressedFileSize(index)), e.compressedSize);
    EXPECT_EQ(zFileIsEncrypted(index), e.encrypted);
    EXPECT_EQ(Ctx.EntryList[i].Crc32, e.crc);
    EXPECT_EQ(static_cast<std::uint32_t>(Ctx.EntryList[i].LocalHeaderOffset),
              e.localHeaderOffset);
    EXPECT_EQ(Ctx.EntryList[i].ExternalAttr, e.externalAttr);
    total += e.size;
  }
  EXPECT_EQ(static_cast<std::uint32_t>(zGetTotalBytes()), total);
  EXPECT_EQ(zCloseZipFile(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerArchiveTest,
                         ::testing::Values("infozip_tree.zip", "infozip_9.zip",
                                           "infozip_encrypted.zip", "sevenzip.zip",
                                           "python_extras.zip", "python_stream.zip",
                                           "infozip_many.zip", "sevenzip_many.zip",
                                           "python_many.zip", "infozip_zip64.zip",
                                           "python_zip64.zip", "infozip_pipe.zip",
                                           "stub_cat.zip", "stub_adjusted.zip",
                                           "stub_zip64.zip"),
                         [](const auto& test) {
                           std::string label = test.param;
                           return label.substr(0, label.find('.'));
                         });

// Zip64 records, more than 65 535 entries, a pipe's Zip64 local headers and
// a program in front: every entry reads back whole with its CRC.
class PeerArchiveTestOnly : public ContextTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerArchiveTestOnly, EveryEntryTestsOk) {
  const std::string archive = FixtureDir() + GetParam();
  const std::size_t expected = ReadExpectation(archive).size();
  ASSERT_NE(expected, 0u) << "no fixture at " << archive << " (run make_fixtures.py)";
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
  TempDir dir;
  EXPECT_EQ(zExtractAll(dir.Path().c_str(), nullptr, 0, 1, 1, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(zGetSkipedFiles(), 0);
  const std::vector<std::string> lines = ResultLines();
  EXPECT_EQ(lines.size(), expected);
  std::size_t ok = 0;
  for (const std::string& line : lines) ok += line.ends_with(" Ok.") ? 1 : 0;
  EXPECT_EQ(ok, expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerArchiveTestOnly,
                         ::testing::Values("infozip_many.zip", "sevenzip_many.zip",
                                           "python_many.zip", "infozip_zip64.zip",
                                           "python_zip64.zip", "infozip_pipe.zip",
                                           "stub_cat.zip", "stub_adjusted.zip",
                                           "stub_zip64.zip"),
                         [](const auto& test) {
                           std::string label = test.param;
                           return label.substr(0, label.find('.'));
                         });

}  // namespace
}  // namespace kelo::test
