// The Huffman decoding tables: the fixed code (built once at start-up and
// saved), and the tables of each dynamic block, read from its header
// (RFC 1951, section 3.2.7) and built on the spot.
//
// Table entry, 32 bits:
//
//     0xxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx   a symbol; its code length is in
//                                           the alphabet's lengths array
//     1000...  ...kkkkk kk000000 0         2^31 + 128 * k: subtable k
//     11111111 11111111 11111111 11111111   empty slot (a dynamic build's start)
//
// Lookup rule: the first level is indexed by the next 9 stream bits (the
// first stream bit is bit 0 of the index); a code of L <= 9 bits fills every
// slot whose low L bits are its reversed code. A longer code is reached
// through the slot of its first 9 bits, which refers to a subtable of 64
// entries indexed by stream bits 9..14. The code-length table is one level
// of 128 slots (7 bits).
//
// Damaged code sets never reach the decoder: a build that finds a set
// over-subscribed, or incomplete (other than a single code of one bit), sets
// StreamDamaged, and so does a code-length repeat with nothing to repeat or
// one that runs past the lengths of the block. A single code of one bit
// fills every slot (both one-bit patterns). Empty slots are therefore never
// met in a sound build; the decoder still treats one as damaged data.
//
// Owns: the tables, subtables and counters of the three alphabets, the
// lengths arrays, the saved fixed tables and the builder's scratch.
// Called by: Startup (BuildFixedTables) and the block loop.
#pragma once

#include <cstdint>

namespace kelo {

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
inline constexpr std::uint32_t kSubtableFlag = 0x80000000;
inline constexpr std::uint32_t kSubtableStep = 128;  // reference step between subtables
// LitLenFast / DistFast entries, for the codes the first level resolves:
//
//     0eeeeee0 llllllll ssssssss ssssssss
//      |        |        symbol (bits 0..15)
//      |        code length (bits 16..23)
//      extra bits of a length or distance symbol (bits 24..29)
//
// Subtable and empty entries stay as they are (bit 31 set).
inline constexpr int kFastLengthShift = 16;
inline constexpr int kFastExtraShift = 24;
inline constexpr std::uint32_t kFastSymbolMask = 0xFFFF;

inline std::uint32_t SubtableIndex(std::uint32_t entry) {
  return (entry & ~kSubtableFlag) / kSubtableStep;
}

void BuildFixedTables();
void RestoreFixedTables();
void ReadDynamicHeader();
void BuildCodeLenTable();
void ReadCodeLengths();
void BuildLitLenTable();
void BuildDistTable();

}  // namespace kelo
