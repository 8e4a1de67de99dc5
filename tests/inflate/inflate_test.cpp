// The Inflate decoder: peer-made Deflate archives and zlib streams of every
// kind byte for byte, the table builder against RFC 1951, streams built
// field by field for the cases that carry risk, damaged streams, and a
// sweep of mutated and truncated streams.
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>

#include "inflate/huffman_tables.h"
#include "kelo.h"
#include "support/deflate_writer.h"
#include "support/test_support.h"

namespace kelo::test {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& utf8Path) {
  std::ifstream in(fs::path(std::u8string(utf8Path.begin(), utf8Path.end())), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One Deflate entry named "d.bin" declaring `expected` (its CRC and size,
// unless `declaredSize` says otherwise), then a stored entry "after.txt".
std::string DeflateArchive(const std::string& stream, const std::string& expected,
                           std::int64_t declaredSize = -1) {
  return BuildZip({{.name = "d.bin",
                    .data = stream,
                    .method = 8,
                    .crc = ReferenceCrc32(expected),
                    .uncompressedSize = declaredSize >= 0
                                            ? declaredSize
                                            : static_cast<std::int64_t>(expected.size())},
                   {.name = "after.txt", .data = "after"}})
      .bytes;
}

class InflateTest : public ContextTest {
 protected:
  // Extracts `archive` and returns the result code; the output is in Out().
  std::int32_t Extract(const std::string& archive, KeloBool testOnly = 0) {
    zCloseZipFile();
    const std::string path = scratch_.File("inflate.zip");
    WriteBytes(path, archive);
    EXPECT_EQ(zOpenZipFile(path.c_str()), 0) << zGetLastErrorAsText();
    return zExtractAll(out_.Path().c_str(), "", 1, 1, testOnly, nullptr);
  }
  std::string Out(const std::string& name) { return ReadBytes(out_.File(name)); }
  TempDir scratch_;
  TempDir out_;
};

// ---- Peers ---------------------------------------------------------------

class PeerDeflateTest : public InflateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerDeflateTest, EveryFileExtractsByteForByte) {
  const std::string archive = FixtureDir() + GetParam();
  const std::vector<ExpectedEntry> entries = ReadExpectation(archive);
  ASSERT_GT(entries.size(), 20u);
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0) << zGetLastErrorAsText();
  ASSERT_EQ(zExtractAll(out_.Path().c_str(), "", 0, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  const std::vector<std::string> lines = ResultLines();
  ASSERT_EQ(lines.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].storedName;
    if (name.back() == '/') continue;
    EXPECT_EQ(lines[i].substr(lines[i].size() - 4), " Ok.") << lines[i];
    EXPECT_TRUE(ReadBytes(out_.File(name)) == Read(FixtureDir() + "inflate_tree/" + name)) << name;
  }
  EXPECT_EQ(zGetSkipedFiles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerDeflateTest,
                         ::testing::Values("deflate_zip1.zip", "deflate_zip6.zip",
                                           "deflate_zip9.zip", "deflate_7z1.zip",
                                           "deflate_7z5.zip", "deflate_7z9.zip",
                                           "deflate_python.zip", "deflate_python_stream.zip"),
                         [](const auto& test) {
                           std::string label = test.param;
                           return label.substr(0, label.find('.'));
                         });

TEST_F(InflateTest, ZlibStreamsOfEveryStrategyAndFlushDecode) {
  const std::string folder = FixtureDir() + "zlib/";
  std::ifstream list(folder + "list.txt");
  std::string name;
  int streams = 0;
  while (std::getline(list, name)) {
    SCOPED_TRACE(name);
    const std::string raw = ReadBytes(folder + name + ".raw");
    ASSERT_EQ(Extract(DeflateArchive(ReadBytes(folder + name + ".deflate"), raw)), 0)
        << zGetLastErrorAsText();
    EXPECT_EQ(ResultLines(), (std::vector<std::string>{"d.bin Ok.", "after.txt Ok."}));
    EXPECT_TRUE(Out("d.bin") == raw);
    ++streams;
  }
  EXPECT_GE(streams, 20);
}

// Deflate64 (method 9) is decoded by its own decoder, behind the same
// extraction: 7-Zip's entry comes out as the file it was made from.
TEST_F(InflateTest, Deflate64EntryOf7ZipExtracts) {
  const std::string archive = FixtureDir() + "deflate64.zip";
  ASSERT_EQ(zOpenZipFile(archive.c_str()), 0);
  ASSERT_EQ(zExtractAll(out_.Path().c_str(), "", 1, 1, 0, nullptr), 0) << zGetLastErrorAsText();
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"real\\license.txt Ok."}));
  EXPECT_TRUE(ReadBytes(out_.File("real/license.txt")) ==
              Read(FixtureDir() + "inflate_tree/real/license.txt"));
}

// ---- The table builder ---------------------------------------------------

// Which symbol a table slot leads to, found by walking the codes bit by bit
// as the stream gives them (first bit in bit 0 of the slot).
int SymbolForSlot(const std::vector<std::uint32_t>& codes, const std::vector<int>& lengths,
                  std::uint32_t slot) {
  for (std::size_t s = 0; s < codes.size(); ++s) {
    if (lengths[s] == 0) continue;
    bool match = true;
    for (int bit = 0; bit < lengths[s] && match; ++bit) {
      match = ((slot >> bit) & 1u) == ((codes[s] >> (lengths[s] - 1 - bit)) & 1u);
    }
    if (match) return static_cast<int>(s);
  }
  return -1;
}

TEST_F(InflateTest, Rfc1951ExampleLengthsGiveTheRfcCodes) {
  // RFC 1951, section 3.2.2: lengths (3, 3, 3, 3, 3, 2, 4, 4) for A..H give
  // 010, 011, 100, 101, 110, 00, 1110, 1111.
  const std::vector<int> lengths = {3, 3, 3, 3, 3, 2, 4, 4};
  EXPECT_EQ(CanonicalCodes(lengths),
            (std::vector<std::uint32_t>{0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110,
                                        0b1111}));
  std::fill(Ctx.CodeLenLengths, Ctx.CodeLenLengths + kCodeLenSymbols, 0u);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    Ctx.CodeLenLengths[s] = static_cast<std::uint32_t>(lengths[s]);
  }
  Ctx.StreamDamaged = false;
  BuildCodeLenTable(Ctx);
  ASSERT_FALSE(Ctx.StreamDamaged);
  const std::vector<std::uint32_t> codes = CanonicalCodes(lengths);
  for (std::uint32_t slot = 0; slot < 128; ++slot) {
    ASSERT_EQ(static_cast<int>(Ctx.CodeLenTable[slot]), SymbolForSlot(codes, lengths, slot))
        << slot;
  }
}

TEST_F(InflateTest, LongCodesGoThroughSubtablesNumberedInOrder) {
  // Lengths 1..14 for 'a'..'n', 15 for 'o' and the end of block: a complete
  // set whose codes of 10 to 15 bits need subtables.
  std::vector<int> litLen(257, 0);
  for (int i = 0; i < 14; ++i) litLen['a' + i] = i + 1;
  litLen['o'] = 15;
  litLen[256] = 15;
  for (std::size_t s = 0; s < litLen.size(); ++s) Ctx.LitLenLengths[s] = static_cast<std::uint32_t>(litLen[s]);
  Ctx.LitLenCount = 257;
  Ctx.StreamDamaged = false;
  BuildLitLenTable(Ctx);
  ASSERT_FALSE(Ctx.StreamDamaged);
  // Every 9-bit prefix of the six long codes is the same (all ones but the
  // last bit of the 9-bit code): one subtable, handed out as 2^31.
  EXPECT_EQ(Ctx.NextLitLenSubtable, kSubtableFlag + kSubtableStep);
  const std::vector<std::uint32_t> codes = CanonicalCodes(litLen);
  for (std::uint32_t stream = 0; stream < (1u << 15); ++stream) {
    std::uint32_t entry = Ctx.LitLenTable[stream & 511];
    if (entry >= kSubtableFlag) entry = Ctx.LitLenSubtables[SubtableIndex(entry)][(stream >> 9) & 63];
    ASSERT_EQ(static_cast<int>(entry), SymbolForSlot(codes, litLen, stream)) << stream;
  }
}

// A complete code set of `codes` codes over `symbols` symbols, made by
// splitting leaves of a code tree (so the lengths always fill the code
// space), the deepest one when `deep` says so, up to 15 bits.
std::vector<int> RandomCompleteLengths(std::mt19937& random, int symbols, int codes, bool deep) {
  std::vector<int> leaves = {0};
  while (static_cast<int>(leaves.size()) < codes) {
    std::size_t pick = random() % leaves.size();
    if (deep) pick = static_cast<std::size_t>(std::max_element(leaves.begin(), leaves.end()) - leaves.begin());
    if (leaves[pick] == 15) pick = static_cast<std::size_t>(std::min_element(leaves.begin(), leaves.end()) - leaves.begin());
    const int depth = ++leaves[pick];
    leaves.push_back(depth);
    deep = deep && random() % 4 != 0;
  }
  std::vector<int> lengths(static_cast<std::size_t>(symbols), 0);
  std::vector<int> order(static_cast<std::size_t>(symbols));
  for (int i = 0; i < symbols; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (std::size_t i = 0; i < leaves.size(); ++i) lengths[static_cast<std::size_t>(order[i])] = leaves[i];
  return lengths;
}

// What the decode table gives for the 15 stream bits `stream`.
std::uint32_t DecodeEntry(const std::uint32_t* table, int firstBits, std::uint32_t stream) {
  std::uint32_t entry = table[stream & ((1u << firstBits) - 1)];
  if ((entry & kDecodeLiteral) == 0 && (entry & kDecodeSubtable) != 0) {
    entry = table[DecodeValue(entry) + ((stream >> firstBits) & ((1u << (15 - firstBits)) - 1))];
  }
  return entry;
}

TEST_F(InflateTest, DecodeTablesAgreeWithTheLayoutTablesOnEveryBitPattern) {
  // For every 15-bit pattern the decode entry must say what the layout
  // table and the lengths array say: the symbol's kind and value, its code
  // length, and the bits it takes with its extra bits.
  std::mt19937 random(1951);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const int litLenSymbols = 257 + static_cast<int>(random() % 32);
    const int distSymbols = 2 + static_cast<int>(random() % 31);
    const std::vector<int> litLen = RandomCompleteLengths(
        random, litLenSymbols, 2 + static_cast<int>(random() % (litLenSymbols - 1)), round % 2 == 0);
    const std::vector<int> dist = RandomCompleteLengths(
        random, distSymbols, 2 + static_cast<int>(random() % (distSymbols - 1)), round % 3 == 0);
    for (std::size_t i = 0; i < litLen.size(); ++i) Ctx.LitLenLengths[i] = static_cast<std::uint32_t>(litLen[i]);
    for (std::size_t i = 0; i < dist.size(); ++i) Ctx.DistLengths[i] = static_cast<std::uint32_t>(dist[i]);
    Ctx.LitLenCount = static_cast<std::uint32_t>(litLenSymbols);
    Ctx.DistCount = static_cast<std::uint32_t>(distSymbols);
    Ctx.StreamDamaged = false;
    BuildLitLenTable(Ctx);
    BuildDistTable(Ctx);
    ASSERT_FALSE(Ctx.StreamDamaged);
    const std::vector<std::uint32_t> litCodes = CanonicalCodes(litLen);
    const std::vector<std::uint32_t> distCodes = CanonicalCodes(dist);
    for (std::uint32_t stream = 0; stream < (1u << 15); ++stream) {
      std::uint32_t symbol = Ctx.LitLenTable[stream & 511];
      if (symbol >= kSubtableFlag) symbol = Ctx.LitLenSubtables[SubtableIndex(symbol)][(stream >> 9) & 63];
      ASSERT_EQ(static_cast<int>(symbol), SymbolForSlot(litCodes, litLen, stream)) << stream;
      const std::uint32_t entry = DecodeEntry(Ctx.LitLenDecode, 11, stream);
      const std::uint32_t length = Ctx.LitLenLengths[symbol];
      ASSERT_EQ(DecodeCodeLength(entry), length) << stream;
      if (symbol < 256) {
        ASSERT_EQ(entry & (kDecodeLiteral | kDecodeSpecial), kDecodeLiteral) << stream;
        ASSERT_EQ(DecodeValue(entry) & 0xFF, symbol);
        ASSERT_EQ(entry & kDecodeTakeMask, length);
      } else if (symbol == 256) {
        ASSERT_EQ(entry & (kDecodeLiteral | kDecodeSpecial), kDecodeEnd) << stream;
        ASSERT_EQ(entry & kDecodeTakeMask, length);
      } else if (symbol <= 285) {
        ASSERT_EQ(entry & (kDecodeLiteral | kDecodeSpecial), 0u) << stream;
        // RFC 1951, section 3.2.5: the first length of each code.
        static const std::uint32_t kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                67, 83, 99, 115, 131, 163, 195, 227, 258};
        const std::uint32_t extra = symbol < 265 || symbol == 285 ? 0 : (symbol - 261) / 4;
        ASSERT_EQ(DecodeValue(entry), kBase[symbol - 257]) << symbol;
        ASSERT_EQ(entry & kDecodeTakeMask, length + extra) << symbol;
      } else {
        ASSERT_EQ(entry & (kDecodeLiteral | kDecodeSpecial), kDecodeDamage) << stream;
      }
      std::uint32_t distSymbol = Ctx.DistTable[stream & 511];
      if (distSymbol >= kSubtableFlag) distSymbol = Ctx.DistSubtables[SubtableIndex(distSymbol)][(stream >> 9) & 63];
      ASSERT_EQ(static_cast<int>(distSymbol), SymbolForSlot(distCodes, dist, stream)) << stream;
      const std::uint32_t distEntry = DecodeEntry(Ctx.DistDecode, 9, stream);
      if (distSymbol >= 30) {
        ASSERT_EQ(distEntry & kDecodeSpecial, kDecodeDamage) << stream;
        continue;
      }
      const std::uint32_t extra = distSymbol < 4 ? 0 : distSymbol / 2 - 1;
      const std::uint32_t base = distSymbol < 4 ? distSymbol + 1
                                                : (2u + (distSymbol & 1)) << extra | 1u;
      ASSERT_EQ(distEntry & kDecodeSpecial, 0u) << stream;
      ASSERT_EQ(DecodeValue(distEntry), base) << distSymbol;
      ASSERT_EQ(DecodeCodeLength(distEntry), Ctx.DistLengths[distSymbol]);
      ASSERT_EQ(distEntry & kDecodeTakeMask, Ctx.DistLengths[distSymbol] + extra) << distSymbol;
    }
  }
}

// ---- Streams built field by field ------------------------------------------

TEST_F(InflateTest, DynamicBlockWithCodesUpTo15Bits) {
  std::vector<int> litLen(257, 0);
  for (int i = 0; i < 14; ++i) litLen['a' + i] = i + 1;
  litLen['o'] = 15;
  litLen[256] = 15;
  const std::vector<std::uint32_t> codes = CanonicalCodes(litLen);
  BitWriter w;
  PutDynamicHeader(w, true, litLen, {0});  // no distance code at all
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    for (int c = 'a'; c <= 'o'; ++c) {
      w.PutCode(codes[c], litLen[c]);
      expected += static_cast<char>(c);
    }
  }
  w.PutCode(codes[256], litLen[256]);
  ASSERT_EQ(Extract(DeflateArchive(w.Finish(), expected)), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"d.bin Ok.", "after.txt Ok."}));
  EXPECT_EQ(Out("d.bin"), expected);
}

TEST_F(InflateTest, OneDistanceCodeAndTheLongestMatchAtDistanceOne) {
  // Literals 'x' and the end of block with one bit each... plus the length
  // symbol 285 (258): lengths 1, 2, 2 make a complete set.
  std::vector<int> litLen(286, 0);
  litLen['x'] = 1;
  litLen[256] = 2;
  litLen[285] = 2;
  const std::vector<int> dist = {1};  // one distance code of one bit
  const auto litCodes = CanonicalCodes(litLen);
  const auto distCodes = CanonicalCodes(dist);
  BitWriter w;
  PutDynamicHeader(w, true, litLen, dist);
  w.PutCode(litCodes['x'], 1);
  PutMatch(w, litCodes, litLen, distCodes, dist, 258, 1);
  PutMatch(w, litCodes, litLen, distCodes, dist, 258, 1);
  w.PutCode(litCodes[256], 2);
  ASSERT_EQ(Extract(DeflateArchive(w.Finish(), std::string(1 + 2 * 258, 'x'))), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
}

TEST_F(InflateTest, FixedBlockAfterADynamicOneAndOverlappingMatches) {
  std::vector<int> litLen(257, 0);
  litLen['a'] = 2;
  litLen['b'] = 2;
  litLen['c'] = 2;
  litLen[256] = 2;
  const auto codes = CanonicalCodes(litLen);
  BitWriter w;
  PutDynamicHeader(w, false, litLen, {0});
  for (char c : std::string("abc")) w.PutCode(codes[static_cast<unsigned char>(c)], 2);
  w.PutCode(codes[256], 2);
  w.Put(1, 1);  // BFINAL
  w.Put(1, 2);  // BTYPE: fixed codes
  PutFixedMatch(w, 10, 3);  // reaches back into the dynamic block and repeats
  PutFixedLiteral(w, 256);   // bytes the copy itself writes
  ASSERT_EQ(Extract(DeflateArchive(w.Finish(), "abcabcabcabca")), 0);
  EXPECT_EQ(Out("d.bin"), "abcabcabcabca");
}

// 65 535 bytes through a stored block, then a match of 258 that starts at
// window position 65 535 and runs 257 bytes past the window's end.
std::string StoredThenFixed(const std::string& head, bool finalStored = false) {
  BitWriter w;
  w.Put(finalStored ? 1 : 0, 1);
  w.Put(0, 2);  // BTYPE: stored
  w.AlignToByte();
  w.Put(static_cast<std::uint32_t>(head.size()), 16);
  w.Put(static_cast<std::uint32_t>(~head.size()) & 0xFFFF, 16);
  std::string stream = w.Finish() + head;
  BitWriter f;
  f.Put(1, 1);
  f.Put(1, 2);
  PutFixedMatch(f, 258, 1);
  PutFixedLiteral(f, 'z');
  PutFixedLiteral(f, 256);
  return stream + f.Finish();
}

TEST_F(InflateTest, MatchStartingAtTheLastWindowPosition) {
  std::string head = PseudoRandomBytes(65535, 9);
  const std::string expected = head + std::string(258, head.back()) + "z";
  ASSERT_EQ(Extract(DeflateArchive(StoredThenFixed(head), expected)), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
  EXPECT_TRUE(Out("d.bin") == expected);
}

TEST_F(InflateTest, DeclaredSizeShorterAndLongerThanTheStream) {
  std::string head = PseudoRandomBytes(65535, 10);
  const std::string full = head + std::string(258, head.back()) + "z";
  // Shorter: the output stops at the declared size, and more data than
  // declared is damage, whatever the CRC says.
  ASSERT_EQ(Extract(DeflateArchive(StoredThenFixed(head), full, 65600)), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"d.bin skipped. BAD CRC!", "after.txt Ok."}));
  EXPECT_FALSE(fs::exists(out_.File("d.bin")));
  // Longer: the final block ends first and the entry fails.
  ASSERT_EQ(Extract(DeflateArchive(StoredThenFixed(head), full, 90000)), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"d.bin skipped. BAD CRC!", "after.txt Ok."}));
  EXPECT_FALSE(fs::exists(out_.File("d.bin")));
  // A stored final block, then blocks that are never read.
  ASSERT_EQ(Extract(DeflateArchive(StoredThenFixed("abc", true) + "junk", "abc")), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
  // Shorter, ending where a block that is not the final one ends, with the
  // CRC of that much: the blocks behind give more, which is damage.
  ASSERT_EQ(Extract(DeflateArchive(StoredThenFixed(head), head, 65535)), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"d.bin skipped. BAD CRC!", "after.txt Ok."}));
  EXPECT_EQ(Out("d.bin"), "abc");  // the file of the case before stays as it was
  // ...unless they are empty: an empty final block behind the last output.
  BitWriter empty;
  empty.Put(1, 1);
  empty.Put(1, 2);
  PutFixedLiteral(empty, 256);
  const std::string storedOnly = StoredThenFixed(head).substr(0, 5 + head.size());
  ASSERT_EQ(Extract(DeflateArchive(storedOnly + empty.Finish(), head)), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
  // ...and input that ends before the final block is damage.
  ASSERT_EQ(Extract(DeflateArchive(storedOnly, head)), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin skipped. BAD CRC!");
}

// An entry of no size is whole when its stream is an empty one (or it has
// no data at all); its stream is decoded like any other, so a block of
// type 3 ends the run with code 1 as it does anywhere, and a stream with
// output is damage.
TEST_F(InflateTest, ZeroSizeEntryIsAnEmptyStreamAndEmptyStoredBlocksCopyNothing) {
  ASSERT_EQ(Extract(DeflateArchive("", "")), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
  ASSERT_EQ(Extract(DeflateArchive(std::string("\x03\x00", 2), "")), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
  EXPECT_EQ(Extract(DeflateArchive("\xff\xff\xff", "")), 1);
  {
    BitWriter q;
    q.Put(1, 1);
    q.Put(1, 2);
    PutFixedLiteral(q, 'q');
    PutFixedLiteral(q, 256);
    // The CRC is the empty output's: the stream itself tells.
    ASSERT_EQ(Extract(DeflateArchive(q.Finish(), "", 0)), 0);
    EXPECT_EQ(ResultLines()[0], "d.bin skipped. BAD CRC!");
  }
  BitWriter w;
  w.Put(0, 3);  // a stored block of LEN 0, not final...
  w.AlignToByte();
  w.Put(0, 16);
  w.Put(0x1234, 16);  // ...whose NLEN is not LEN's complement: not checked
  w.Put(1, 1);
  w.Put(1, 2);
  PutFixedLiteral(w, 'q');
  PutFixedLiteral(w, 256);
  ASSERT_EQ(Extract(DeflateArchive(w.Finish(), "q")), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
}

TEST_F(InflateTest, ReservedBlockTypeStopsWithCode1) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(3, 2);  // BTYPE 3
  EXPECT_EQ(Extract(DeflateArchive(w.Finish() + std::string(10, '\0'), "x")), 1);
  EXPECT_STREQ(zGetLastErrorAsText(), "The structure of ZIP file is damaged!");
}

// ---- Damaged streams: the entry fails, the extraction goes on --------------

struct DamagedStream {
  const char* label;
  std::string (*stream)();
};

std::string OverSubscribed() {
  BitWriter w;
  std::vector<int> litLen(257, 0);
  litLen['a'] = 1;
  litLen['b'] = 1;
  litLen[256] = 1;  // three codes of one bit
  PutDynamicHeader(w, true, litLen, {0});
  w.Put(0, 8);
  return w.Finish();
}

std::string Incomplete() {
  BitWriter w;
  std::vector<int> litLen(257, 0);
  litLen['a'] = 2;
  litLen[256] = 2;  // half the code space unused
  PutDynamicHeader(w, true, litLen, {0});
  w.Put(0, 16);
  return w.Finish();
}

std::vector<int> FourBitCodeLengthCode() {
  std::vector<int> codeLen(19, 4);  // 16 codes of 4 bits (symbols 0..15 and 16..18 share)
  codeLen[13] = codeLen[14] = codeLen[15] = 0;
  return codeLen;
}

std::string RepeatWithNothingBefore() {
  BitWriter w;
  PutDynamicHeader(w, true, 257, 1, FourBitCodeLengthCode(), {{16, 0}});
  w.Put(0, 32);
  return w.Finish();
}

std::string RepeatPastTheEnd() {
  BitWriter w;
  // 257 + 1 lengths: 255 zeros, then a run of 138 zeros runs past the end.
  PutDynamicHeader(w, true, 257, 1, FourBitCodeLengthCode(),
                   {{18, 127}, {18, 106}, {18, 127}});
  w.Put(0, 32);
  return w.Finish();
}

std::string Symbol286InADynamicBlock() {
  std::vector<int> litLen(287, 0);
  litLen['a'] = 1;
  litLen[256] = 2;
  litLen[286] = 2;
  const auto codes = CanonicalCodes(litLen);
  BitWriter w;
  PutDynamicHeader(w, true, litLen, {1});
  w.PutCode(codes['a'], 1);
  w.PutCode(codes[286], 2);
  w.Put(0, 8);
  return w.Finish();
}

std::string Distance30InADynamicBlock() {
  std::vector<int> litLen(258, 0);
  litLen['a'] = 1;
  litLen[256] = 2;
  litLen[257] = 2;  // length 3
  std::vector<int> dist(31, 0);
  dist[0] = 1;
  dist[30] = 1;
  const auto litCodes = CanonicalCodes(litLen);
  const auto distCodes = CanonicalCodes(dist);
  BitWriter w;
  PutDynamicHeader(w, true, litLen, dist);
  w.PutCode(litCodes['a'], 1);
  w.PutCode(litCodes[257], 2);
  w.PutCode(distCodes[30], 1);
  w.Put(0, 16);
  return w.Finish();
}

std::string DistanceBeforeTheFirstByte() {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  PutFixedLiteral(w, 'a');
  PutFixedMatch(w, 5, 2);  // only one byte exists yet
  PutFixedLiteral(w, 256);
  return w.Finish();
}

std::string StreamCutShort() {
  const std::string stream = ReadBytes(FixtureDir() + "zlib/default_l6.deflate");
  return stream.substr(0, stream.size() / 2);
}

const DamagedStream kDamagedStreams[] = {
    {"OverSubscribedCodes", OverSubscribed},
    {"IncompleteCodes", Incomplete},
    {"RepeatWithNothingBefore", RepeatWithNothingBefore},
    {"RepeatPastTheEnd", RepeatPastTheEnd},
    {"Symbol286", Symbol286InADynamicBlock},
    {"Distance30", Distance30InADynamicBlock},
    {"DistanceBeforeTheFirstByte", DistanceBeforeTheFirstByte},
    {"StreamCutShort", StreamCutShort},
};

class DamagedStreamTest : public InflateTest,
                          public ::testing::WithParamInterface<DamagedStream> {};

TEST_P(DamagedStreamTest, EntryFailsItsCrcAndTheExtractionGoesOn) {
  // Declared as 300 000 bytes of 'a': no damaged stream can match it.
  ASSERT_EQ(Extract(DeflateArchive(GetParam().stream(), std::string(300000, 'a'))), 0);
  EXPECT_EQ(ResultLines(), (std::vector<std::string>{"d.bin skipped. BAD CRC!", "after.txt Ok."}));
  EXPECT_FALSE(fs::exists(out_.File("d.bin")));
  EXPECT_EQ(Out("after.txt"), "after");
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedStreamTest, ::testing::ValuesIn(kDamagedStreams),
                         [](const auto& test) { return std::string(test.param.label); });

TEST_F(InflateTest, FixedBlockCodesOutsideTheAlphabetsAreDamage) {
  // Literal/length codes 286 and 287 and distance codes 30 and 31 belong to
  // the fixed code but to no symbol. Each entry declares what a reader that
  // took them for the literal 0 or the distance 1 would produce, so only
  // refusing them fails the CRC.
  struct Case {
    int lengthCode;  // after the literal 'a'
    int distanceCode;  // -1: none (the length code stands alone)
    const char* lenientReading;
    std::size_t lenientSize;
  };
  const Case cases[] = {
      {286, -1, "a\0", 2}, {287, -1, "a\0", 2}, {257, 30, "aaaa", 4}, {257, 31, "aaaa", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lengthCode * 100 + c.distanceCode);
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);  // BTYPE: fixed codes
    PutFixedLiteral(w, 'a');
    PutFixedLiteral(w, c.lengthCode);
    if (c.distanceCode >= 0) w.PutCode(static_cast<std::uint32_t>(c.distanceCode), 5);
    PutFixedLiteral(w, 256);
    const std::string lenient(c.lenientReading, c.lenientSize);
    ASSERT_EQ(Extract(DeflateArchive(w.Finish(), lenient)), 0);
    EXPECT_EQ(ResultLines(),
              (std::vector<std::string>{"d.bin skipped. BAD CRC!", "after.txt Ok."}));
  }
  // Their neighbours, code 285 (length 258) and distance code 0, are sound.
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  PutFixedLiteral(w, 'a');
  PutFixedMatch(w, 258, 1);
  PutFixedLiteral(w, 256);
  ASSERT_EQ(Extract(DeflateArchive(w.Finish(), std::string(259, 'a'))), 0);
  EXPECT_EQ(ResultLines()[0], "d.bin Ok.");
}

TEST_F(InflateTest, TruncatedArchiveEndsInsideTheStream) {
  // The entry's data is cut, and its compressed size says only what is
  // left (a size that ran into the central directory would be refused):
  // the decoder reads on into the central directory and the end record,
  // and then meets the end of the file.
  const std::string raw = ReadBytes(FixtureDir() + "zlib/default_l6.raw");
  const std::string stream = ReadBytes(FixtureDir() + "zlib/default_l6.deflate");
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{100}, stream.size() / 3,
                           stream.size() - 1}) {
    ZipImage image = BuildZip({{.name = "cut.bin",
                                .data = stream,
                                .method = 8,
                                .crc = ReferenceCrc32(raw),
                                .compressedSize = static_cast<std::int64_t>(keep),
                                .uncompressedSize = static_cast<std::int64_t>(raw.size())}});
    const std::size_t dataStart = image.localOffsets[0] + 30 + 7;
    std::string central = image.bytes.substr(image.centralDirOffset);
    std::string bytes = image.bytes.substr(0, dataStart + keep);
    PatchU32(central, central.size() - 22 + 16, static_cast<std::uint32_t>(bytes.size()));
    zCloseZipFile();
    const std::string path = scratch_.File("cut.zip");
    WriteBytes(path, bytes + central);
    ASSERT_EQ(zOpenZipFile(path.c_str()), 0);
    EXPECT_EQ(zExtractAll(out_.Path().c_str(), "", 1, 1, 1, nullptr), 0);
    EXPECT_EQ(ResultLines(), (std::vector<std::string>{"cut.bin skipped. BAD CRC!"}));
  }
}

// ---- Sweep -----------------------------------------------------------------

TEST_F(InflateTest, MutatedAndTruncatedStreamsFinishWithOkOrBadCrc) {
  // The first few kilobytes of a stream, mutated or not: never the whole
  // declared data, so every entry that decodes must fail its CRC.
  const std::string stream = ReadBytes(FixtureDir() + "zlib/fixed_l6.deflate");
  const std::string full = ReadBytes(FixtureDir() + "zlib/fixed_l6.raw");
  const std::int64_t crc = ReferenceCrc32(full);
  std::mt19937 random(1951);
  int damaged = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string mutant = stream.substr(0, 6000 + random() % 3000);
    if (round % 3 != 0) {
      for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips) {
        mutant[random() % mutant.size()] ^= static_cast<char>(1u << (random() % 8));
      }
    }
    const std::int32_t result = Extract(
        BuildZip({{.name = "d.bin",
                   .data = mutant,
                   .method = 8,
                   .crc = crc,
                   .uncompressedSize = static_cast<std::int64_t>(full.size())},
                  {.name = "after.txt", .data = "after"}})
            .bytes,
        1);
    ASSERT_TRUE(result == 0 || result == 1) << round;
    if (result == 1) {
      EXPECT_STREQ(zGetLastErrorAsText(), "The structure of ZIP file is damaged!");
      continue;
    }
    const std::vector<std::string> lines = ResultLines();
    ASSERT_EQ(lines.size(), 2u) << round;
    EXPECT_EQ(lines[0], "d.bin skipped. BAD CRC!") << round;  // never the full data
    EXPECT_EQ(lines[1], "after.txt Ok.");
    ++damaged;
  }
  EXPECT_GT(damaged, 1000);
}

}  // namespace
}  // namespace kelo::test
