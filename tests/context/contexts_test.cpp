// Records other than the process context: a fresh one is small and holds
// no work block; its operations lease their blocks and give them back; and
// records on different threads work at the same time without touching one
// another, giving exactly what each gives alone. Built under
// ThreadSanitizer too (build-tsan), where any shared state that two records
// wrote would be reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/queries.h"
#include "context/context.h"
#include "extract/extract_driver.h"
#include "kelo.h"
#include "support/test_support.h"
#include "writer/addition_queue.h"
#include "writer/archive_rebuild.h"

namespace kelo::test {
namespace {

constexpr char kPassword[] = "several records";

// What an operation left in a record, all of it that a host can see.
struct Outcome {
  std::int32_t returned = 0;
  std::int32_t resultCode = 0;
  std::string errorText;
  std::vector<std::string> lines;
  std::int32_t skipped = 0;
  std::int32_t filesDone = 0;
  std::uint64_t bytesDone = 0;
  std::vector<std::string> names;
  std::string built;  // the bytes of an archive the operation made

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "returned " << o.returned << ", code " << o.resultCode << " (" << o.errorText << "), "
       << o.lines.size() << " lines, " << o.skipped << " skipped, " << o.filesDone << " files, "
       << o.bytesDone << " bytes, " << o.names.size() << " names, " << o.built.size()
       << " bytes built";
}

bool NoBlockBound(const TZipContext& Ctx) {
  return Ctx.StreamWork == nullptr && Ctx.InflateWork == nullptr && Ctx.DeflateWork == nullptr &&
         Ctx.CentralWork == nullptr && Ctx.Window == nullptr && Ctx.ArchiveBuffer == nullptr &&
         Ctx.NameBuffer == nullptr && Ctx.CentralBuffer == nullptr && Ctx.LitLenTable == nullptr &&
         Ctx.HashHead == nullptr && Ctx.SymBuf == nullptr;
}

// Opens `archive` in the record and test-extracts all of it.
Outcome TestArchive(TZipContext& Ctx, const std::string& archive, const char* password) {
  Outcome o;
  o.returned = OpenArchive(Ctx, archive);
  if (o.returned == 0) {
    for (const TZFItem& item : Ctx.EntryList) o.names.emplace_back(item.StoredName());
    SetExtractOptions(Ctx, false, "", password, 0, 0, 1, nullptr);
    ExtractRange(Ctx, 0, static_cast<std::int32_t>(Ctx.EntryList.size()) - 1);
  }
  o.resultCode = Ctx.ResultCode;
  o.errorText = Ctx.LastErrorText;
  o.lines = Ctx.OperResults.Copy();
  o.skipped = Ctx.SkippedFiles;
  o.filesDone = Ctx.FilesDone;
  o.bytesDone = Ctx.BytesDone;
  CloseArchive(Ctx);
  return o;
}

// Builds a new archive `target` of `sources` (stored under their file
// names) at `level` in the record; the outcome holds its bytes, and the
// file is removed again.
Outcome BuildArchive(TZipContext& Ctx, const TempDir& dir, const std::string& target,
                     const std::vector<std::string>& sources, std::int32_t level) {
  Outcome o;
  o.returned = CreateNewZip(Ctx, target);
  for (const std::string& name : sources) {
    if (o.returned == 0) o.returned = OrderFile(Ctx, dir.File(name), name, 0);
  }
  if (o.returned == 0) o.returned = CompressFiles(Ctx, nullptr, level, false, nullptr);
  for (const TZFItem& item : Ctx.EntryList) o.names.emplace_back(item.StoredName());
  o.resultCode = Ctx.ResultCode;
  o.errorText = Ctx.LastErrorText;
  o.lines = Ctx.OperResults.Copy();
  o.filesDone = Ctx.FilesDone;
  o.bytesDone = Ctx.BytesDone;
  CloseArchive(Ctx);
  o.built = ReadBytes(target);
  OsDelete(target);
  return o;
}

// Text that the match search finds much in, at every distance.
std::string WordySource(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"record ", "thread ", "archive ", "lease ",  "block ",
                                       "table ",  "window ", "offset ",  "entry\n", "shared "};
  const std::string noise = PseudoRandomBytes(size, seed);
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += kWords[static_cast<unsigned char>(noise[i % noise.size()]) % 10];
  }
  text.resize(size);
  return text;
}

class ContextsTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    // Sources of every kind the decoders and the compressor take
    // differently: text over several windows, noise, a file of one byte
    // repeated, small files, an empty one.
    WriteBytes(dir_.File("words.txt"), WordySource(300000, 1));
    WriteBytes(dir_.File("noise.bin"), PseudoRandomBytes(150000, 2));
    WriteBytes(dir_.File("zeros.bin"), std::string(200000, '\0'));
    WriteBytes(dir_.File("short.txt"), WordySource(700, 3));
    WriteBytes(dir_.File("tiny.txt"), "tiny");
    WriteBytes(dir_.File("empty.txt"), "");
    WriteBytes(dir_.File("more.txt"), WordySource(120000, 4));
    // Archive one: deflated at level 1 with a password (the cipher on every
    // refill); archive two: level 3 and stored entries side by side.
    first_ = dir_.File("first.zip");
    second_ = dir_.File("second.zip");
    ASSERT_EQ(zCreateNewZip(first_.c_str()), 0);
    for (const char* name : {"words.txt", "noise.bin", "tiny.txt", "zeros.bin"}) {
      ASSERT_EQ(zOrderFile(dir_.File(name).c_str(), name, 0), 0);
    }
    ASSERT_EQ(zCompressFiles(kPassword, 1, 0, nullptr), 0) << zGetLastErrorAsText();
    ASSERT_EQ(zCreateNewZip(second_.c_str()), 0);
    for (const char* name : {"more.txt", "short.txt", "empty.txt", "noise.bin"}) {
      ASSERT_EQ(zOrderFile(dir_.File(name).c_str(), name, 0), 0);
    }
    ASSERT_EQ(zCompressFiles(nullptr, 3, 0, nullptr), 0) << zGetLastErrorAsText();
    ASSERT_EQ(zOrderFile(dir_.File("zeros.bin").c_str(), "stored/zeros.bin", 0), 0);
    ASSERT_EQ(zCompressFiles(nullptr, 0, 0, nullptr), 0) << zGetLastErrorAsText();
    zCloseZipFile();
  }

  TempDir dir_;
  std::string first_, second_;
};

TEST_F(ContextsTest, AFreshRecordIsSmallAndHoldsNoWorkBlock) {
  // The arrays are in the blocks: the record is its scalars, texts, lists
  // and small records.
  static_assert(sizeof(TZipContext) <= 4096, "a record costs a few KiB");
  const auto fresh = std::make_unique<TZipContext>();
  EXPECT_TRUE(NoBlockBound(*fresh));
  EXPECT_EQ(fresh->ArchiveHandle, kNoFile);
  EXPECT_EQ(fresh->ResultCode, 0);
  // The decoder starts from the fixed code's tables, which every record
  // shares.
  EXPECT_EQ(fresh->LitLenDecode, SharedTables().FixedLitLenFast);
  EXPECT_EQ(fresh->DistDecode, SharedTables().FixedDistFast);
}

TEST_F(ContextsTest, OperationsLeaseTheirBlocksAndGiveThemBack) {
  const auto record = std::make_unique<TZipContext>();
  TZipContext& own = *record;
  ASSERT_EQ(OpenArchive(own, second_), 0) << own.LastErrorText;
  EXPECT_TRUE(NoBlockBound(own));  // opened: the directory buffer is gone again
  EXPECT_EQ(own.EntryList.size(), 5u);
  SetExtractOptions(own, false, "", nullptr, 0, 0, 1, nullptr);
  ExtractRange(own, 0, 4);
  EXPECT_EQ(own.ResultCode, 0) << own.LastErrorText;
  EXPECT_EQ(own.SkippedFiles, 0);
  EXPECT_TRUE(NoBlockBound(own));
  CloseArchive(own);

  // A lease binds only what is missing, and releases only what it bound.
  {
    const WorkLease outer(own, kStreamWork);
    TStreamWork* const stream = own.StreamWork;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(own.Window, stream->Window);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(own.Window) % alignof(TStreamWork), 0u);
    EXPECT_EQ(own.ArchiveBuffer, stream->ArchiveBuffer);
    EXPECT_EQ(own.LitLenLengths, stream->LitLenLengths);
    {
      const WorkLease inner(own, kStreamWork | kDeflateWork);
      EXPECT_EQ(own.StreamWork, stream);
      ASSERT_NE(own.DeflateWork, nullptr);
      EXPECT_EQ(own.HashPrev, own.DeflateWork->HashPrev);
      // Zeroed, as a static block starts: the chains lead to position 0.
      for (int i = 0; i < kHashPrevSlots; ++i) ASSERT_EQ(own.HashPrev[i], 0) << i;
    }
    EXPECT_EQ(own.DeflateWork, nullptr);
    EXPECT_EQ(own.HashPrev, nullptr);
    EXPECT_EQ(own.StreamWork, stream);
  }
  EXPECT_TRUE(NoBlockBound(own));

  // The process context keeps its own blocks, at the same addresses, whatever
  // its operations do.
  TZipContext& process = ProcessContext();
  const void* const window = process.Window;
  const void* const central = process.CentralBuffer;
  const void* const chains = process.HashPrev;
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(zOpenZipFile(first_.c_str()), 0);
  ASSERT_EQ(zExtractAll("", kPassword, 0, 0, 1, nullptr), 0);
  zCloseZipFile();
  EXPECT_EQ(process.Window, window);
  EXPECT_EQ(process.CentralBuffer, central);
  EXPECT_EQ(process.HashPrev, chains);
}

// Three owners at once, for many rounds: two records of their own, each
// opening and test-extracting its archive, one of them also building an
// archive, and the process context through the exports. Each round of each
// must give what the same operation gives with nothing else running.
TEST_F(ContextsTest, RecordsOnSeveralThreadsGiveWhatEachGivesAlone) {
  const std::vector<std::string> buildSources = {"words.txt", "zeros.bin", "short.txt",
                                                 "noise.bin"};
  const std::string builtA = dir_.File("built-alone.zip");
  Outcome expectFirst, expectSecond, expectBuild, expectExports;
  {
    const auto alone = std::make_unique<TZipContext>();
    expectFirst = TestArchive(*alone, first_, kPassword);
    expectSecond = TestArchive(*alone, second_, nullptr);
    expectBuild = BuildArchive(*alone, dir_, builtA, buildSources, 2);
  }
  ASSERT_EQ(expectFirst.resultCode, 0) << expectFirst.errorText;
  ASSERT_EQ(expectFirst.lines.size(), 4u);
  ASSERT_EQ(expectSecond.resultCode, 0) << expectSecond.errorText;
  ASSERT_EQ(expectSecond.lines.size(), 5u);
  ASSERT_EQ(expectBuild.resultCode, 0) << expectBuild.errorText;
  ASSERT_EQ(expectBuild.names.size(), 4u);
  ASSERT_FALSE(expectBuild.built.empty());
  for (const std::string& line : expectFirst.lines) EXPECT_NE(line.find(" Ok."), std::string::npos);
  // The process context through the exports: a wrong password skips the
  // encrypted entries, and the result lines say so. (The encryption headers
  // are random: the password is one that every entry's check byte refuses.)
  const std::string wrong = PasswordRefusedByEveryEntry(first_, "not it");
  ASSERT_EQ(zOpenZipFile(first_.c_str()), 0);
  expectExports.resultCode = zExtractAll("", wrong.c_str(), 0, 0, 1, nullptr);
  expectExports.lines = ResultLines();
  expectExports.skipped = zGetSkipedFiles();
  zCloseZipFile();
  ASSERT_EQ(expectExports.skipped, 4);  // every entry is encrypted
  ASSERT_EQ(expectExports.lines.size(), 4u);

  constexpr int kRounds = 25;
  std::vector<Outcome> gotFirst(kRounds), gotSecond(kRounds), gotBuild(kRounds),
      gotExports(kRounds);
  std::thread one([&] {
    const auto record = std::make_unique<TZipContext>();
    for (int round = 0; round < kRounds; ++round) {
      gotFirst[round] = TestArchive(*record, first_, kPassword);
    }
  });
  std::thread two([&] {
    const auto record = std::make_unique<TZipContext>();
    for (int round = 0; round < kRounds; ++round) {
      gotSecond[round] = TestArchive(*record, second_, nullptr);
      gotBuild[round] = BuildArchive(
          *record, dir_, dir_.File("built-" + std::to_string(round) + ".zip"), buildSources, 2);
    }
  });
  std::thread three([&] {
    for (int round = 0; round < kRounds; ++round) {
      Outcome& o = gotExports[round];
      o.returned = zOpenZipFile(first_.c_str());
      o.resultCode = zExtractAll("", wrong.c_str(), 0, 0, 1, nullptr);
      o.lines = ResultLines();
      o.skipped = zGetSkipedFiles();
      zCloseZipFile();
    }
  });
  one.join();
  two.join();
  three.join();

  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(gotFirst[round], expectFirst) << "round " << round;
    EXPECT_EQ(gotSecond[round], expectSecond) << "round " << round;
    // The same bytes: the names, times and data of the sources, deflated
    // the same way.
    EXPECT_EQ(gotBuild[round].built, expectBuild.built) << "round " << round;
    gotBuild[round].built.clear();
    Outcome build = expectBuild;
    build.built.clear();
    EXPECT_EQ(gotBuild[round], build) << "round " << round;
    EXPECT_EQ(gotExports[round], expectExports) << "round " << round;
  }
}

}  // namespace
}  // namespace kelo::test
