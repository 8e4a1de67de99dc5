// The split of a stored name into folder part, file name and extension, and
// the upper-case key, as the catalogue and extraction use them.
#include <gtest/gtest.h>

#include "catalogue/entry_list.h"

namespace kelo {
namespace {

struct SplitCase {
  const char* label;
  const char* stored;
  const char* path;
  const char* name;
  const char* ext;
};

constexpr SplitCase kSplitCases[] = {
    {"FileInFolder", "docs/readme.txt", "docs\\", "readme.txt", "txt"},
    {"DotInFolderOnly", "a/b.c/d", "a\\b.c\\", "d", ""},
    {"TwoExtensions", "archive.tar.gz", "", "archive.tar.gz", "gz"},
    {"Folder", "photos/", "photos\\", "", ""},
    {"EndsInDot", "name.", "", "name.", ""},
    {"EndsInDotAfterExtension", "x.y.", "", "x.y.", "y."},
    {"EndsInTwoDots", "a..", "", "a..", "."},
    {"MixedSeparators", "a\\b/c.txt", "a\\b\\", "c.txt", "txt"},
    {"BackslashesOnly", "x\\y\\z.h", "x\\y\\", "z.h", "h"},
    {"NoExtension", "README", "", "README", ""},
    {"NoExtensionInFolder", "src/Makefile", "src\\", "Makefile", ""},
    {"LeadingDot", ".bashrc", "", ".bashrc", "bashrc"},
    {"DeepFolder", "a/b/c/", "a\\b\\c\\", "", ""},
    {"DoubleSeparator", "a//b.c", "a\\\\", "b.c", "c"},
    {"RootSeparatorOnly", "/", "\\", "", ""},
    {"Empty", "", "", "", ""},
    {"HighBytesUntouched", "caf\xC3\xA9/\xFC.t\xE9", "caf\xC3\xA9\\", "\xFC.t\xE9", "t\xE9"},
};

class SplitStoredNameTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitStoredNameTest, GivesPathNameAndExtension) {
  const SplitCase& c = GetParam();
  std::string path = "stale", name = "stale", ext = "stale";
  SplitStoredName(c.stored, path, name, ext);
  EXPECT_EQ(path, c.path);
  EXPECT_EQ(name, c.name);
  EXPECT_EQ(ext, c.ext);
}

// The entry record keeps the same split in one string: every text is the
// same as the split's and ends in a zero byte, as the exports hand it out.
TEST_P(SplitStoredNameTest, EntryRecordTextsEqualTheSplitAndAreZeroTerminated) {
  const SplitCase& c = GetParam();
  TZFItem item;
  item.SetStoredName(c.stored);
  EXPECT_EQ(item.StoredName(), c.stored);
  EXPECT_EQ(item.FilePath(), c.path);
  EXPECT_EQ(item.FileName(), c.name);
  EXPECT_EQ(item.FileExt(), c.ext);
  EXPECT_STREQ(item.FilePath().data(), c.path);
  EXPECT_STREQ(item.FileName().data(), c.name);
  EXPECT_STREQ(item.FileExt().data(), c.ext);
  EXPECT_EQ(item.UpperName(), UpperCaseAscii(std::string(c.path) + c.name));
}

INSTANTIATE_TEST_SUITE_P(Names, SplitStoredNameTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& test) { return std::string(test.param.label); });

TEST(UpperCaseAscii, ChangesOnlyLettersAToZ) {
  EXPECT_EQ(UpperCaseAscii("docs\\Read_me-1.txt"), "DOCS\\READ_ME-1.TXT");
  // Bytes above 127 (UTF-8 or a code page) are left alone: no locale rules.
  EXPECT_EQ(UpperCaseAscii("caf\xC3\xA9 \xE9\xFC"), "CAF\xC3\xA9 \xE9\xFC");
  EXPECT_EQ(UpperCaseAscii("@[`{"), "@[`{");  // the neighbours of the letter ranges
}

TEST(EntryRecordTexts, StoredNameEndsAtItsFirstZeroByteAndTextsSurviveCopies) {
  TZFItem item;
  item.SetStoredName(std::string_view("dir/a.b\0hidden/x", 16));
  EXPECT_EQ(item.StoredName(), "dir/a.b");
  EXPECT_STREQ(item.FileExt().data(), "b");
  const TZFItem copy = item;  // the offsets stay valid in a copy
  item.SetStoredName("other");
  EXPECT_STREQ(copy.FilePath().data(), "dir\\");
  EXPECT_STREQ(copy.FileName().data(), "a.b");
}

}  // namespace
}  // namespace kelo
