// Archives written at test time by Info-ZIP zip, 7-Zip and Python's zipfile
// (tests/fixtures/make_fixtures.py): the listing through the exports equals
// what zipfile reads from the same file, field by field.
#include <fstream>
#include <sstream>

#include "kelo.h"
#include "support/test_support.h"

namespace kelo::test {
namespace {

// One line of a NAME.zip.expect file written by make_fixtures.py.
struct ExpectedEntry {
  std::string storedName;
  std::uint32_t date = 0, time = 0, compressedSize = 0, size = 0, encrypted = 0;
  std::uint32_t crc = 0, localHeaderOffset = 0, externalAttr = 0;
};

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::vector<ExpectedEntry> ReadExpectation(const std::string& path) {
  std::vector<ExpectedEntry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hexName;
    ExpectedEntry e;
    fields >> hexName >> e.date >> e.time >> e.compressedSize >> e.size >> e.encrypted >> e.crc >>
        e.localHeaderOffset >> e.externalAttr;
    e.storedName = FromHex(hexName);
    entries.push_back(e);
  }
  return entries;
}

class PeerArchiveTest : public ContextTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerArchiveTest, ListingEqualsWhatZipfileReads) {
  const std::string archive = FixtureDir() + GetParam();
  const std::vector<ExpectedEntry> expected = ReadExpectation(archive + ".expect");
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

    EXPECT_EQ(Ctx.EntryList[i].StoredName, e.storedName);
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
