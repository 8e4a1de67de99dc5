#include "deflate_writer.h"

namespace kelo::test {
namespace {

// RFC 1951, section 3.2.5, written out again here.
struct Range {
  int symbol, base, extra;
};
constexpr Range kLengths[] = {
    {257, 3, 0},   {258, 4, 0},   {259, 5, 0},   {260, 6, 0},   {261, 7, 0},   {262, 8, 0},
    {263, 9, 0},   {264, 10, 0},  {265, 11, 1},  {266, 13, 1},  {267, 15, 1},  {268, 17, 1},
    {269, 19, 2},  {270, 23, 2},  {271, 27, 2},  {272, 31, 2},  {273, 35, 3},  {274, 43, 3},
    {275, 51, 3},  {276, 59, 3},  {277, 67, 4},  {278, 83, 4},  {279, 99, 4},  {280, 115, 4},
    {281, 131, 5}, {282, 163, 5}, {283, 195, 5}, {284, 227, 5}, {285, 258, 0}};
constexpr Range kDistances[] = {
    {0, 1, 0},       {1, 2, 0},       {2, 3, 0},       {3, 4, 0},      {4, 5, 1},
    {5, 7, 1},       {6, 9, 2},       {7, 13, 2},      {8, 17, 3},     {9, 25, 3},
    {10, 33, 4},     {11, 49, 4},     {12, 65, 5},     {13, 97, 5},    {14, 129, 6},
    {15, 193, 6},    {16, 257, 7},    {17, 385, 7},    {18, 513, 8},   {19, 769, 8},
    {20, 1025, 9},   {21, 1537, 9},   {22, 2049, 10},  {23, 3073, 10}, {24, 4097, 11},
    {25, 6145, 11},  {26, 8193, 12},  {27, 12289, 12}, {28, 16385, 13}, {29, 24577, 13}};

template <std::size_t N>
const Range& Find(const Range (&ranges)[N], int value) {
  for (std::size_t i = N; i-- > 0;) {
    if (value >= ranges[i].base) return ranges[i];
  }
  return ranges[0];
}

}  // namespace

void BitWriter::Put(std::uint32_t value, int count) {
  pending_ |= static_cast<std::uint64_t>(value & ((1ull << count) - 1)) << pendingBits_;
  pendingBits_ += count;
  while (pendingBits_ >= 8) {
    bytes_ += static_cast<char>(pending_ & 0xFF);
    pending_ >>= 8;
    pendingBits_ -= 8;
  }
}

void BitWriter::PutCode(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
  Put(reversed, length);
}

void BitWriter::AlignToByte() {
  if (pendingBits_ > 0) Put(0, 8 - pendingBits_);
}

std::string BitWriter::Finish() {
  AlignToByte();
  return bytes_;
}

std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
  int count[16] = {};
  for (int length : lengths) ++count[length];
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + static_cast<std::uint32_t>(count[bits - 1])) << 1;
    next[bits] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

void PutDynamicHeader(BitWriter& out, bool final, int litLenCount, int distCount,
                      const std::vector<int>& codeLenLengths,
                      const std::vector<CodeLengthSymbol>& symbols) {
  static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                     11, 4, 12, 3, 13, 2, 14, 1, 15};
  out.Put(final ? 1 : 0, 1);  // BFINAL
  out.Put(2, 2);              // BTYPE: dynamic codes
  out.Put(static_cast<std::uint32_t>(litLenCount - 257), 5);  // HLIT
  out.Put(static_cast<std::uint32_t>(distCount - 1), 5);      // HDIST
  out.Put(15, 4);  // HCLEN: all 19 code-length code lengths follow
  for (int symbol : kOrder) out.Put(static_cast<std::uint32_t>(codeLenLengths[symbol]), 3);
  const std::vector<std::uint32_t> codes = CanonicalCodes(codeLenLengths);
  for (const CodeLengthSymbol& s : symbols) {
    out.PutCode(codes[s.symbol], codeLenLengths[s.symbol]);
    if (s.symbol == 16) out.Put(s.extra, 2);
    if (s.symbol == 17) out.Put(s.extra, 3);
    if (s.symbol == 18) out.Put(s.extra, 7);
  }
}

void PutDynamicHeader(BitWriter& out, bool final, const std::vector<int>& litLenLengths,
                      const std::vector<int>& distLengths) {
  std::vector<int> codeLen(19, 0);
  for (int s = 0; s < 16; ++s) codeLen[s] = 4;
  std::vector<CodeLengthSymbol> symbols;
  for (int length : litLenLengths) symbols.push_back({length});
  for (int length : distLengths) symbols.push_back({length});
  PutDynamicHeader(out, final, static_cast<int>(litLenLengths.size()),
                   static_cast<int>(distLengths.size()), codeLen, symbols);
}

void PutFixedLiteral(BitWriter& out, int symbol) {
  if (symbol < 144) {
    out.PutCode(0x30 + static_cast<std::uint32_t>(symbol), 8);
  } else if (symbol < 256) {
    out.PutCode(0x190 + static_cast<std::uint32_t>(symbol - 144), 9);
  } else if (symbol < 280) {
    out.PutCode(static_cast<std::uint32_t>(symbol - 256), 7);
  } else {
    out.PutCode(0xC0 + static_cast<std::uint32_t>(symbol - 280), 8);
  }
}

void PutFixedMatch(BitWriter& out, int length, int distance) {
  const Range& l = Find(kLengths, length);
  PutFixedLiteral(out, l.symbol);
  out.Put(static_cast<std::uint32_t>(length - l.base), l.extra);
  const Range& d = Find(kDistances, distance);
  out.PutCode(static_cast<std::uint32_t>(d.symbol), 5);
  out.Put(static_cast<std::uint32_t>(distance - d.base), d.extra);
}

void PutMatch(BitWriter& out, const std::vector<std::uint32_t>& litLenCodes,
              const std::vector<int>& litLenLengths, const std::vector<std::uint32_t>& distCodes,
              const std::vector<int>& distLengths, int length, int distance) {
  const Range& l = Find(kLengths, length);
  out.PutCode(litLenCodes[l.symbol], litLenLengths[l.symbol]);
  out.Put(static_cast<std::uint32_t>(length - l.base), l.extra);
  const Range& d = Find(kDistances, distance);
  out.PutCode(distCodes[d.symbol], distLengths[d.symbol]);
  out.Put(static_cast<std::uint32_t>(distance - d.base), d.extra);
}

}  // namespace kelo::test
