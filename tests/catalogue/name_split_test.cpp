// The split of a stored name into folder part, file name and extension, and
// the upper-case key, as the catalogue and extraction use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Short texts are held in the record itself, longer ones in a block of their
// own: names on both sides of that line, with and without a Unicode Path
// name that carries them over it, read the same after copies, moves and
// assignments in every direction.
TEST(EntryRecordTexts, ShortAndLongTextsSurviveCopiesMovesAndAssignments) {
  const std::string longFolder(40, 'f');
  const struct {
    std::string stored;
    std::string unicode;  // empty: none
  } cases[] = {
      {"", ""},
      {"a", ""},
      {"d000/f0000000.txt", ""},                  // 24 bytes with the folder part
      {"ab/" + std::string(20, 'x'), ""},         // 27 and its zero: the longest in the record
      {"ab/" + std::string(21, 'x'), ""},         // 28: the shortest in a block
      {longFolder + "/name.txt", ""},
      {"d/x.txt", "\xc3\xa9.txt"},                 // in the record, Unicode Path too
      {"d000/f0000000.txt", "\xc3\xa9-name.txt"},  // carried into a block by it
      {longFolder + "/name.txt", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " | " + c.unicode);
    TZFItem item;
    item.SetStoredName(c.stored);
    if (!c.unicode.empty()) item.SetUnicodePath(c.unicode);
    std::string path, name, ext;
    SplitStoredName(c.stored, path, name, ext);
    const auto expectTexts = [&](const TZFItem& got) {
      EXPECT_EQ(got.StoredName(), c.stored);
      EXPECT_STREQ(got.FilePath().data(), path.c_str());
      EXPECT_STREQ(got.FileName().data(), name.c_str());
      EXPECT_STREQ(got.FileExt().data(), ext.c_str());
      EXPECT_EQ(got.UnicodePath(), c.unicode);
      if (!c.unicode.empty()) {
        EXPECT_STREQ(got.UnicodePath().data(), c.unicode.c_str());
      }
    };
    expectTexts(item);
    TZFItem copy = item;
    expectTexts(copy);
    TZFItem moved = std::move(copy);
    expectTexts(moved);
    TZFItem shortOne, longOne;
    shortOne.SetStoredName("s");
    longOne.SetStoredName(longFolder + "/other");
    shortOne = item;
    longOne = item;
    expectTexts(shortOne);
    expectTexts(longOne);
    shortOne.SetStoredName("s");
    longOne.SetStoredName(longFolder + "/other");
    shortOne = std::move(moved);
    expectTexts(shortOne);
    longOne = std::move(shortOne);
    expectTexts(longOne);
    expectTexts(item);  // the original untouched by all of it
    std::vector<TZFItem> list(3, item);  // grown through moves
    list.resize(100);
    expectTexts(list[0]);
    expectTexts(list[2]);
  }
}

}  // namespace
}  // namespace kelo
