#include "deflate/match_search.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "context/context.h"
#include "context/self_check.h"
#include "deflate/compressor_io.h"
#include "deflate/huffman_blocks.h"

namespace kelo {
namespace {

static_assert(std::endian::native == std::endian::little, "word compares count from the low byte");

// Phase 1 takes candidates above pos - 32766 (distances up to 32765);
// phase 2 takes them down to it, so a shifted candidate reaches 32767.
constexpr std::int32_t kLowBoundDistance = 32766;
constexpr std::int32_t kTextTestBytes = 17;
constexpr std::int32_t kTextTooFar = 512;
constexpr std::int32_t kBinaryTooFar = 8192;

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The number of equal leading bytes of a and b, at most `limit`: eight
// bytes a step, the first difference found from the lowest differing bit.
// Reads no byte at or beyond `limit`, as a byte-wise count would not.
inline std::int32_t EqualBytes(const std::uint8_t* a, const std::uint8_t* b, std::int32_t limit) {
  std::int32_t n = 0;
  while (n + 8 <= limit) {
    const std::uint64_t diff = Load64(a + n) ^ Load64(b + n);
    if (diff != 0) return n + std::countr_zero(diff) / 8;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

void FillCodeTables() {
  for (std::uint32_t c = 1; c <= 29; ++c) {
    for (std::uint32_t length = LengthBase[c]; length < LengthBase[c + 1]; ++length) {
      Ctx.LengthCodeOf[length] = c;
    }
  }
  for (std::uint32_t d = 0; d <= 29; ++d) {
    for (std::uint32_t distance = DistBase[d]; distance < DistBase[d + 1]; ++distance) {
      Ctx.DistCodeOf[distance] = d;
    }
  }
}

void ChooseTooFar() {
  Ctx.TooFar = kTextTooFar;
  for (std::int32_t i = 0; i < kTextTestBytes; ++i) {
    if (Ctx.Window[i] < 4 || Ctx.Window[i] > 127) {
      Ctx.TooFar = kBinaryTooFar;
      return;
    }
  }
}

void FindMatches() {
  const std::uint8_t* const w = Ctx.Window;
  std::int32_t* const prev = Ctx.HashPrev;
  const std::int32_t end = Ctx.WindowPos;

  // 1. Hash the whole chunk before searching it. The first byte of a file
  // is never entered into a chain, and the last two positions of a chunk
  // are never hashed.
  std::int32_t first = Ctx.ChunkStart;
  if (first == 0) {
    prev[0] = -1;
    first = 1;
  }
  for (std::int32_t p = first; p <= end - 3; ++p) {
    const std::uint32_t h = static_cast<std::uint32_t>(w[p] ^ w[p + 2]) |
                            static_cast<std::uint32_t>(w[p + 1] ^ w[p + 2]) << 8;
    prev[p] = Ctx.HashHead[h];
    Ctx.HashHead[h] = p;
  }

  const std::int32_t maxChain = Ctx.MaxChain;
  const std::int32_t tooFar = Ctx.TooFar;
  std::uint32_t* const sym = Ctx.SymBuf;
  std::int32_t symCount = Ctx.SymCount;  // written back before EndBlock and at the end
  std::int32_t pos = Ctx.ChunkStart;
  for (;;) {
    // A block that filled at the end of the last chunk is ended after this
    // chunk's first step: 32767 + 2 + 2 entries at most.
    KELO_SELF_CHECK(pos < end && symCount <= kBlockSymbols + 1);
    // Entry: every chain link from pos or pos + 1 leads below it; reads
    // reach at most pos + 1 + 258 < 65536 + kWindowSlackBytes.
    std::int32_t bestLen = 0, bestPos = 0, nextLen = 0, nextPos = 0;
    bool takeMatch = false;
    std::int32_t cand = prev[pos];
    if (cand >= 0) {
      const std::int32_t lowBound = pos - kLowBoundDistance;
      // A walk stops at a negative position and below lowBound.
      const std::int32_t stopBelow = lowBound > 0 ? lowBound : 0;
      std::int32_t chainLeft = maxChain;
      bestLen = 2;
      // Phase 1, the chain of pos, up to its first match of 3 or more.
      for (;;) {
        if (w[cand + 2] == w[pos + 2]) {
          if (cand <= lowBound) break;
          const std::int32_t k = EqualBytes(w + pos, w + cand, kMaxMatch);
          if (k > bestLen) {
            bestLen = k;
            bestPos = cand;
            nextLen = k - 1;
            nextPos = cand;
            takeMatch = true;
            break;
          }
        }
        if (--chainLeft < 0) break;
        cand = prev[cand];
        if (cand < stopBelow) break;
      }
      if (takeMatch) {
        // Phase 2, the chain of pos + 1. A candidate there is a match for
        // pos + 1 and, one byte earlier, for pos. A candidate at position 0
        // has no byte before it: the shifted tests fail for it.
        cand = pos + 1;
        for (;;) {
          if (--chainLeft < 0) break;
          cand = prev[cand];
          if (cand < stopBelow) break;
          if (w[cand + nextLen] == w[pos + 1 + nextLen]) {
            const std::int32_t k = EqualBytes(w + pos + 1, w + cand, kMaxMatch);
            if (k > nextLen) {
              nextLen = k;
              nextPos = cand;
              if (cand > 0 && w[cand - 1] == w[pos]) {
                bestLen = k + 1;
                bestPos = cand - 1;
              }
            }
          } else if (nextLen >= bestLen && cand > 0 && w[cand - 1] == w[pos] &&
                     Load32(w + pos + bestLen - 3) == Load32(w + cand - 1 + bestLen - 3)) {
            const std::int32_t k = 1 + EqualBytes(w + pos + 1, w + cand, kMaxMatch - 1);
            if (k > bestLen) {
              bestLen = k;
              bestPos = cand - 1;
            }
          }
        }
        // The decision between the match at pos and a literal.
        if (bestLen == kMaxMatch + 1) bestLen = kMaxMatch;
        if (bestLen < nextLen) {
          takeMatch = false;
        } else if (bestLen == nextLen) {
          takeMatch = nextPos <= bestPos || pos - nextPos >= (pos - bestPos) / 4;
        }
      }
    }
    // A match never runs past the end of the chunk, and a short one must
    // not be far away.
    if (takeMatch && end - pos < bestLen) {
      bestLen = end - pos;
      takeMatch = bestLen >= 3;
    }
    const std::int32_t distance = pos - bestPos;
    if (takeMatch && bestLen == 3 && distance > tooFar) takeMatch = false;
    if (takeMatch) {
      KELO_SELF_CHECK(distance >= 1 && distance <= 32767 && bestLen <= kMaxMatch);
      const std::uint32_t c = Ctx.LengthCodeOf[bestLen];
      const std::uint32_t d = Ctx.DistCodeOf[distance];
      sym[symCount] = (static_cast<std::uint32_t>(bestLen) - LengthBase[c]) << 16 | (256 + c);
      sym[symCount + 1] = (static_cast<std::uint32_t>(distance) - DistBase[d]) << 16 | d;
      symCount += 2;
      ++Ctx.LitFreq[256 + c];
      ++Ctx.DistFreq[d];
      pos += bestLen;
    } else {
      sym[symCount++] = w[pos];
      ++Ctx.LitFreq[w[pos]];
      ++pos;
    }
    if (pos >= end) break;
    if (symCount >= kBlockSymbols) {
      Ctx.SymCount = symCount;
      EndBlock();
      if (Ctx.ResultCode != 0) return;
      ResetBlockStats();
      symCount = 0;
    }
  }
  Ctx.SymCount = symCount;
}

}  // namespace kelo
