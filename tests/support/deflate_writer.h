// A test-only writer of Deflate streams, field by field (RFC 1951), so each
// test can build exactly the block that shows one case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelo::test {

class BitWriter {
 public:
  // `count` bits of `value`, least significant first (header fields,
  // extra bits).
  void Put(std::uint32_t value, int count);
  // A Huffman code: its bits go out most significant first.
  void PutCode(std::uint32_t code, int length);
  void AlignToByte();
  std::string Finish();

 private:
  std::string bytes_;
  std::uint64_t pending_ = 0;
  int pendingBits_ = 0;
};

// The canonical codes of RFC 1951, section 3.2.2, for the given lengths
// (0 = no code).
std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths);

// One code-length symbol of a dynamic header, with its extra bits.
struct CodeLengthSymbol {
  int symbol;
  std::uint32_t extra = 0;
};

// A dynamic block header: HLIT, HDIST and HCLEN from the counts, the
// code-length code lengths (19, in symbol order) and the code-length
// symbols, written with the canonical codes of those lengths.
void PutDynamicHeader(BitWriter& out, bool final, int litLenCount, int distCount,
                      const std::vector<int>& codeLenLengths,
                      const std::vector<CodeLengthSymbol>& symbols);

// The common case: every length written as itself, with a code-length code
// that gives symbols 0..15 four bits each.
void PutDynamicHeader(BitWriter& out, bool final, const std::vector<int>& litLenLengths,
                      const std::vector<int>& distLengths);

// Writers of a fixed block's symbols (RFC 1951, section 3.2.6).
void PutFixedLiteral(BitWriter& out, int symbol);
void PutFixedMatch(BitWriter& out, int length, int distance);

// A length or distance through the codes of a dynamic block.
void PutMatch(BitWriter& out, const std::vector<std::uint32_t>& litLenCodes,
              const std::vector<int>& litLenLengths, const std::vector<std::uint32_t>& distCodes,
              const std::vector<int>& distLengths, int length, int distance);

}  // namespace kelo::test
