// The pump's own rules (method_decoder.h) and the glue of the library
// methods: LZMA's ZIP header and end-marker flag, prefixes and changed
// bytes of the peers' bzip2, LZMA, xz and Zstandard entries, a call without
// room, finality, and many decoders on many threads at once.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "methods/pump_driver.h"
#include "support/test_support.h"
#include "support/zip_entries.h"

namespace kelo::test {
namespace {

std::string MethodFixture(const std::string& name) { return FixtureDir() + "methods/" + name; }

TEST(Pump, ServesEveryMethodOfThePumpAndNoOther) {
  for (int method : {1, 2, 3, 4, 5, 6, 9, 12, 14, 93, 95}) {
    EXPECT_TRUE(MethodDecoderAvailable(static_cast<std::uint16_t>(method))) << method;
  }
  for (int method : {0, 7, 8, 10, 13, 96, 97, 98, 99, 65535}) {
    EXPECT_FALSE(MethodDecoderAvailable(static_cast<std::uint16_t>(method))) << method;
    TDecodeStatus status = TDecodeStatus::More;
    EXPECT_EQ(CreateMethodDecoder({static_cast<std::uint16_t>(method), 0, 10}, status), nullptr);
    EXPECT_EQ(status, TDecodeStatus::Unsupported);
  }
}

// A Deflate64 stream of "abc": fixed block, three literals, end of block.
std::string Abc() {
  // BFINAL 1, BTYPE 01; 'a' = 0x91, 'b' = 0x92, 'c' = 0x93 in 8 bits
  // (MSB first); end of block 7 zero bits.
  std::uint64_t bits = 0;
  int n = 0;
  auto put = [&](std::uint32_t v, int count) {
    bits |= static_cast<std::uint64_t>(v) << n;
    n += count;
  };
  auto putCode = [&](std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1, 1);
  };
  put(1, 1);
  put(1, 2);
  putCode(0x91, 8);
  putCode(0x92, 8);
  putCode(0x93, 8);
  putCode(0, 7);
  std::string out;
  for (int i = 0; i < n; i += 8) out += static_cast<char>((bits >> i) & 0xFF);
  return out;
}

TEST(Pump, ACallWithoutRoomKeepsOneByteForTheNextAndFinalStatusesStay) {
  const std::string stream = Abc();
  const auto* in = reinterpret_cast<const std::uint8_t*>(stream.data());
  TDecodeStatus status;
  TMethodDecoder* decoder = CreateMethodDecoder({kMethodDeflate64, 0, 3}, status);
  ASSERT_NE(decoder, nullptr);
  std::uint8_t out[4] = {};
  // No room: the input is taken, one byte is kept back, More.
  TDecodeResult r = RunMethodDecoder(*decoder, in, stream.size(), true, out, 0);
  EXPECT_EQ(r.Status, TDecodeStatus::More);
  EXPECT_EQ(r.Produced, 0u);
  const std::size_t taken = r.Consumed;
  r = RunMethodDecoder(*decoder, in + taken, stream.size() - taken, true, out, 0);
  EXPECT_EQ(r.Status, TDecodeStatus::More);
  EXPECT_EQ(r.Consumed, 0u);
  // One byte of room: the byte kept back.
  r = RunMethodDecoder(*decoder, in + taken, stream.size() - taken, true, out, 1);
  EXPECT_EQ(r.Produced, 1u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(r.Status, TDecodeStatus::More);
  r = RunMethodDecoder(*decoder, in + taken, stream.size() - taken, true, out, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), r.Produced), "bc");
  EXPECT_EQ(r.Status, TDecodeStatus::End);
  r = RunMethodDecoder(*decoder, in, stream.size(), true, out, 4);
  EXPECT_EQ(r.Status, TDecodeStatus::End);
  EXPECT_EQ(r.Consumed + r.Produced, 0u);
  DestroyMethodDecoder(decoder);
  DestroyMethodDecoder(nullptr);
}

// LZMA data as ZIP stores it: version 2 bytes, properties size, the 5
// properties, then raw LZMA1 data, with or without the end marker.
std::string LzmaEntry(const std::string& plain, bool endMarker) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  options.ext_size_low = UINT32_MAX;
  options.ext_size_high = UINT32_MAX;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&z, filters), LZMA_OK);
  std::string out(plain.size() + plain.size() / 2 + 1024, '\0');
  z.next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
  z.avail_in = plain.size();
  z.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  z.avail_out = out.size();
  EXPECT_EQ(lzma_code(&z, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - z.avail_out);
  lzma_end(&z);
  std::uint8_t properties[5];
  filters[0].id = LZMA_FILTER_LZMA1;
  EXPECT_EQ(lzma_properties_encode(&filters[0], properties), LZMA_OK);
  return std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(properties), 5) + out;
}

TEST(PumpLzma, TheEndMarkerFlagSaysHowTheDataEnds) {
  const std::string plain = ReadBytes(MethodFixture("sources/text")).substr(0, 100000);
  const std::string marked = LzmaEntry(plain, true);
  const std::string unmarked = LzmaEntry(plain, false);
  struct Row {
    const char* name;
    const std::string& data;
    std::uint16_t flags;
    PumpOutcome outcome;
  };
  const Row rows[] = {
      {"marker, flag set", marked, 2, PumpOutcome::End},
      {"no marker, flag clear", unmarked, 0, PumpOutcome::End},
      {"no marker, flag set", unmarked, 2, PumpOutcome::Damaged},
      {"marker, flag clear", marked, 0, PumpOutcome::Damaged},
  };
  for (const Row& row : rows) {
    for (const PumpPlan& plan : {PumpPlan{1 << 20, 1 << 20, 0}, PumpPlan{3, 1000, 5}}) {
      const PumpResult result = RunPump({kMethodLzma, row.flags, plain.size()}, row.data, plan);
      EXPECT_EQ(result.outcome, row.outcome) << row.name << ": " << OutcomeName(result.outcome);
      if (row.outcome == PumpOutcome::End) {
        EXPECT_TRUE(result.output == plain) << row.name;
      }
    }
  }
  // A declared size other than the data's: without the marker the data
  // ends at the size (damage when it is larger, a shorter stream when
  // smaller); with it the caller sees the difference.
  EXPECT_EQ(Decode(kMethodLzma, unmarked, plain.size() + 1).outcome, PumpOutcome::Damaged);
  EXPECT_EQ(Decode(kMethodLzma, marked, plain.size() - 1, 2).outcome, PumpOutcome::Longer);
  EXPECT_EQ(Decode(kMethodLzma, marked, plain.size() + 1, 2).outcome, PumpOutcome::Shorter);
}

TEST(PumpLzma, TheHeaderIsChecked) {
  const std::string good = LzmaEntry("header test header test", true);
  std::string sixProperties = good;
  sixProperties[2] = 6;
  std::string badLclppb = good;
  badLclppb[4] = static_cast<char>(225);
  for (const std::string& data : {sixProperties, badLclppb, good.substr(0, 8), std::string()}) {
    EXPECT_EQ(Decode(kMethodLzma, data, 23, 2).outcome, PumpOutcome::Damaged);
  }
  EXPECT_EQ(Decode(kMethodLzma, good, 23, 2).output, "header test header test");
}

// An LZMA header that asks for a 2 GiB dictionary: with an entry that
// declares as much output it is refused as a lack of memory, never taken;
// with a small entry the dictionary shrinks to the entry and it decodes.
TEST(PumpLzma, ADictionaryBeyondTheLargestIsRefused) {
  std::string huge = LzmaEntry("dictionary test", true);
  huge[5] = huge[6] = huge[7] = 0;
  huge[8] = static_cast<char>(0x80);
  EXPECT_EQ(RunPump({kMethodLzma, 2, std::uint64_t{3} << 30}, huge, {huge.size() + 1, 1 << 16, 0})
                .outcome,
            PumpOutcome::OutOfMemory);
  EXPECT_EQ(Decode(kMethodLzma, huge, 15, 2).output, "dictionary test");
}

// A Zstandard frame that asks for a 2 GiB window but holds one byte: a
// small entry may not make the decoder take gigabytes.
TEST(PumpZstd, AWindowFarLargerThanTheEntryIsRefused) {
  const std::string frame("\x28\xB5\x2F\xFD"  // magic number
                          "\x00"              // no content size, no checksum
                          "\xA8"              // window: 2^(10 + 21) bytes
                          "\x09\x00\x00"      // last block, raw, 1 byte
                          "x",
                          10);
  EXPECT_EQ(Decode(kMethodZstd, frame, 1).outcome, PumpOutcome::OutOfMemory);
  // The same byte with a window of 1 KiB decodes.
  std::string small = frame;
  small[5] = 0;
  const PumpResult result = Decode(kMethodZstd, small, 1);
  EXPECT_EQ(result.outcome, PumpOutcome::End);
  EXPECT_EQ(result.output, "x");
}

struct LibraryArchive {
  const char* archive;
  std::uint16_t method;
};

class PumpLibraries : public ::testing::TestWithParam<LibraryArchive> {};

TEST_P(PumpLibraries, PrefixesAreDamagedAndChangedBytesBreakNoRule) {
  const std::vector<ZipEntry> entries = ReadZipEntries(ReadBytes(MethodFixture(GetParam().archive)));
  std::mt19937 random(GetParam().method);
  for (const ZipEntry& entry : entries) {
    if (entry.method != GetParam().method || entry.uncompressedSize == 0) continue;
    SCOPED_TRACE(entry.name);
    const std::size_t step = std::max<std::size_t>(1, entry.data.size() / 150);
    for (std::size_t n = 0; n < entry.data.size(); n += step) {
      EXPECT_EQ(Decode(entry.method, entry.data.substr(0, n), entry.uncompressedSize, entry.flags).outcome,
                PumpOutcome::Damaged)
          << n;
    }
    for (int round = 0; round < 20; ++round) {
      std::string changed = entry.data;
      changed[random() % changed.size()] ^= static_cast<char>(1 + random() % 255);
      RunPump({entry.method, entry.flags, entry.uncompressedSize}, changed, {1 << 13, 1 << 15, 0});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, PumpLibraries,
                         ::testing::Values(LibraryArchive{"bzip2.zip", kMethodBzip2},
                                           LibraryArchive{"lzma.zip", kMethodLzma},
                                           LibraryArchive{"xz.zip", kMethodXz},
                                           LibraryArchive{"zstd.zip", kMethodZstd}),
                         [](const ::testing::TestParamInfo<LibraryArchive>& param) {
                           std::string name = param.param.archive;
                           return name.substr(0, name.find('.'));
                         });

// Decoders of every method at once on several threads, each with its own
// cut of input and room: each gives its entry's bytes.
TEST(Pump, DecodersOnManyThreadsAtOnce) {
  struct Job {
    ZipEntry entry;
    std::string expected;
  };
  std::vector<Job> jobs;
  for (const char* archive : {"deflate64.zip", "bzip2.zip", "lzma.zip", "xz.zip", "zstd.zip"}) {
    for (ZipEntry& entry : ReadZipEntries(ReadBytes(MethodFixture(archive)))) {
      if (entry.method == 0) continue;
      const std::string expected = ReadBytes(MethodFixture("sources/" + entry.name));
      jobs.push_back({std::move(entry), expected});
    }
  }
  ASSERT_FALSE(jobs.empty());
  constexpr int kThreads = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Job& job = jobs[(j + static_cast<std::size_t>(t)) % jobs.size()];
        const PumpResult result =
            RunPump({job.entry.method, job.entry.flags, job.entry.uncompressedSize}, job.entry.data,
                    {4096, 8192, static_cast<std::uint32_t>(t + 1)});
        if (result.outcome != PumpOutcome::End || result.output != job.expected) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kelo::test
