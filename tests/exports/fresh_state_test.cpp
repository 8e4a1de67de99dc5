// The state a host finds right after loading the library, through the real
// shared library (libKelo.so or Kelo.dll) in a process of its own.
#include <gtest/gtest.h>

#include <string>

#include "kelo.h"

namespace {

TEST(FreshLibrary, StartsWithNoErrorNoLinesAndNoArchive) {
  EXPECT_STREQ(zGetLastErrorAsText(), "");
  EXPECT_STREQ(zGetLastOperResult(0), "");
  EXPECT_EQ(zGetSkipedFiles(), 0);
  EXPECT_EQ(zGetTotalFiles(), 0);
  EXPECT_EQ(zGetTotalBytes(), 0);
  EXPECT_EQ(zGetSelectedFiles(), 0);
  EXPECT_EQ(zGetSelectedBytes(), 0);
  EXPECT_STREQ(zGetFileName(0), "");
}

TEST(FreshLibrary, MissingArchiveReturns11WithCode4Text) {
  const std::string path = "no-such-folder/missing.zip";
  EXPECT_EQ(zOpenZipFile(path.c_str()), KELO_FAILED);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "Can not open file " + path + " !");
  EXPECT_EQ(zCloseZipFile(), 0);
  EXPECT_EQ(std::string(zGetLastErrorAsText()), "Can not open file " + path + " !");
}

}  // namespace
