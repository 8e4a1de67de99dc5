// The constant tables of the Deflate format (RFC 1951, section 3.2.5), shared
// by the decoder and the compressor, and the order of the code-length code
// lengths (RFC 1951, section 3.2.7).
//
// LengthBase / LengthExtraBits are indexed by literal/length symbol - 256:
// slot 0 is the end-of-block symbol (0, 0), slots 1..29 the lengths 3..258 of
// symbols 257..285. DistBase / DistExtraBits are indexed by distance symbol,
// slots 0..29 the distances 1..24577. Slot 30 closes each range (259 and
// 32769, no extra bits) and slot 31 holds 0, so a code c covers the values
// from its base up to the base of c + 1, minus 1.
#pragma once

#include <cstdint>

namespace kelo {

inline constexpr std::uint32_t LengthBase[32] = {
    0,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259, 0};
inline constexpr std::uint32_t LengthExtraBits[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
inline constexpr std::uint32_t DistBase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 0};
inline constexpr std::uint32_t DistExtraBits[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,
                                                    4, 5, 5, 6, 6, 7, 7,  8,  8,  9,  9,
                                                    10, 10, 11, 11, 12, 12, 13, 13, 0, 0};
inline constexpr std::uint8_t CodeLenOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

inline constexpr int kEndOfBlock = 256;
inline constexpr int kMaxLengthSymbol = 285;  // 286 and 287 take part in no code
inline constexpr int kMaxDistanceSymbol = 29;  // 30 and 31 take part in no code
inline constexpr std::uint32_t kMaxDistance = 32768;
inline constexpr int kMaxMatch = 258;

}  // namespace kelo
