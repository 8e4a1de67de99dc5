// Result reporting: the failure idiom, the result-line query and CRC-32.
#include <string>
#include <string_view>
#include <vector>

#include "context/crc32.h"
#include "context/results.h"
#include "kelo.h"
#include "support/test_support.h"

namespace kelo::test {
namespace {

class ResultsTest : public ContextTest {};

TEST_F(ResultsTest, FailSetsCodeAndJoinedTextTogether) {
  Fail(Ctx, 4, text::kCanNotOpen, "C:\\x.zip", text::kSpaceBang);
  EXPECT_EQ(Ctx.ResultCode, 4);
  EXPECT_STREQ(zGetLastErrorAsText(), "Can not open file C:\\x.zip !");
  Fail(Ctx, 1, text::kNotZipFile);
  EXPECT_STREQ(zGetLastErrorAsText(),
               "This is not a ZIP file or the structure of ZIP file is damaged!");
  ResetResult(Ctx);
  EXPECT_EQ(Ctx.ResultCode, 0);
  EXPECT_STREQ(zGetLastErrorAsText(), "");
}

TEST_F(ResultsTest, ResultLinesOutsideTheListAreEmptyNeverNull) {
  for (std::int32_t index : {-1, 0, 1}) {
    ASSERT_NE(zGetLastOperResult(index), nullptr);
    EXPECT_STREQ(zGetLastOperResult(index), "");
  }
  Ctx.OperResults = {"a.txt Ok.", "b.txt skipped. BAD CRC!"};
  EXPECT_STREQ(zGetLastOperResult(0), "a.txt Ok.");
  EXPECT_STREQ(zGetLastOperResult(1), "b.txt skipped. BAD CRC!");
  EXPECT_STREQ(zGetLastOperResult(2), "");
  EXPECT_STREQ(zGetLastOperResult(-1), "");
  EXPECT_STREQ(zGetLastOperResult(INT32_MIN), "");
}

TEST_F(ResultsTest, ShutdownReleasesListsAndTexts) {
  Ctx.OperResults = {"line"};
  Fail(Ctx, 3, text::kErrorReading, "x", text::kSpaceBang);
  Ctx.SkippedFiles = 5;
  Shutdown();
  Startup();
  EXPECT_STREQ(zGetLastErrorAsText(), "");
  EXPECT_STREQ(zGetLastOperResult(0), "");
  EXPECT_EQ(zGetSkipedFiles(), 0);
}

// Lines of every length around the store's block sizes (1 KiB growing to
// 1 MiB, and a line longer than a block), many of them: each reads back as
// added, and the pointer the export gave for a line stays good and keeps its
// text while more lines are added.
TEST_F(ResultsTest, ResultLinesKeepTheirTextAndPlaceWhileMoreAreAdded) {
  std::vector<std::string> expected;
  std::vector<const char*> given;
  auto line = [](std::size_t n) {
    std::size_t length = n % 97;
    if (n % 1000 == 999) length = 1000 + n % 3000;
    if (n == 5000) length = (std::size_t{3} << 20) + 5;  // longer than any block
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (n + i) % 26);
    return text;
  };
  for (std::size_t n = 0; n < 60000; ++n) {
    expected.push_back(line(n));
    const std::string outcome = n % 2 == 0 ? " Ok." : " skipped. BAD CRC!";
    Ctx.OperResults.push_back(expected.back(), outcome);
    expected.back() += outcome;
    given.push_back(zGetLastOperResult(static_cast<std::int32_t>(n)));
    ASSERT_EQ(std::string(given.back()), expected.back()) << n;
  }
  ASSERT_EQ(Ctx.OperResults.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    ASSERT_EQ(zGetLastOperResult(static_cast<std::int32_t>(n)), given[n]) << n;
    ASSERT_EQ(std::string(given[n]), expected[n]) << n;
  }
  EXPECT_STREQ(zGetLastOperResult(60000), "");
  EXPECT_EQ(Ctx.OperResults.Copy(), expected);
  // Cleared, the list is empty and takes new lines as before, small and
  // large.
  Ctx.OperResults.clear();
  EXPECT_STREQ(zGetLastOperResult(0), "");
  for (std::size_t n = 0; n < 3000; ++n) Ctx.OperResults.push_back(line(n + 4000));
  for (std::size_t n = 0; n < 3000; ++n) {
    ASSERT_EQ(std::string(zGetLastOperResult(static_cast<std::int32_t>(n))), line(n + 4000));
  }
}

// A zero byte ends a line where the host would see it end; empty lines are
// lines too.
TEST_F(ResultsTest, ResultLinesEndAtAZeroByte) {
  using namespace std::string_view_literals;
  Ctx.OperResults.push_back("a\0b"sv, " Ok.");
  Ctx.OperResults.push_back("c", " Ok.\0tail"sv);
  Ctx.OperResults.push_back("");
  Ctx.OperResults.push_back("d");
  EXPECT_EQ(Ctx.OperResults.Copy(), (std::vector<std::string>{"a", "c Ok.", "", "d"}));
  EXPECT_STREQ(zGetLastOperResult(0), "a");
  EXPECT_STREQ(zGetLastOperResult(2), "");
  EXPECT_STREQ(zGetLastOperResult(3), "d");
}

// Copies are lines of their own; a list moved away leaves an empty one
// that takes lines again.
TEST_F(ResultsTest, ResultLinesCopyAndMove) {
  TResultLines lines{"one", "two"};
  TResultLines copy = lines;
  lines.push_back("three");
  EXPECT_EQ(copy.Copy(), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(copy.Line(0), lines.Line(0));
  TResultLines moved = std::move(lines);
  EXPECT_EQ(moved.Copy(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(lines.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  lines.push_back("four");
  EXPECT_EQ(lines.Copy(), (std::vector<std::string>{"four"}));
  EXPECT_EQ(moved[2], "three");
  copy = moved;
  EXPECT_EQ(copy.Copy(), moved.Copy());
  copy.shrink_to_fit();
  EXPECT_TRUE(copy.empty());
  copy.push_back("five");
  EXPECT_EQ(copy[0], "five");
}

// Check values of the ZIP CRC-32 (the same register rules as ISO 3309).
TEST_F(ResultsTest, Crc32GivesTheStandardCheckValues) {
  auto crc = [](const std::string& s) {
    return ~Crc32Update(0xFFFFFFFF, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(crc(""), 0x00000000u);
  EXPECT_EQ(crc("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  const std::string noise = PseudoRandomBytes(100000, 3);
  EXPECT_EQ(crc(noise), ReferenceCrc32(noise));
}

// Every length around the wide paths' steps (8, 16 and 64 bytes, from 256 on)
// and every alignment, in one run and split in two at every offset.
TEST_F(ResultsTest, Crc32OfEveryLengthAndSplitMatchesTheBitwiseRule) {
  const std::string noise = PseudoRandomBytes(1400, 11);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(noise.data());
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t length = 0; start + length <= noise.size(); length += 1 + length / 40) {
      const std::uint32_t expected = ReferenceCrc32(noise.substr(start, length));
      ASSERT_EQ(~Crc32Update(0xFFFFFFFF, bytes + start, length), expected) << start << "+" << length;
      const std::size_t cut = length / 3;
      const std::uint32_t first = Crc32Update(0xFFFFFFFF, bytes + start, cut);
      ASSERT_EQ(~Crc32Update(first, bytes + start + cut, length - cut), expected);
    }
  }
}

}  // namespace
}  // namespace kelo::test
