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
                                           "python_extras.zip", "python_stream.zip"),
                         [](const auto& test) {
                           std::string label = test.param;
                           return label.substr(0, label.find('.'));
                         });

}  // namespace
}  // namespace kelo::test
