#include "inflate/huffman_tables.h"

#include <algorithm>
#include <cstring>

#include "context/context.h"
#include "context/self_check.h"
#include "inflate/bit_reader.h"
#include "inflate/deflate_tables.h"

namespace kelo {
namespace {

std::uint32_t Reverse(std::uint32_t code, std::uint32_t length) {
  std::uint32_t reversed = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// Sorts the symbols by code length, stably: zero lengths first, then length
// 1, 2, ...; within one length in ascending symbol order.
void SortByLength(const std::uint32_t* lengths, std::uint32_t symbols) {
  std::uint32_t* count = Ctx.LengthCount;
  std::fill(count, count + 17, 0u);
  for (std::uint32_t s = 0; s < symbols; ++s) ++count[lengths[s]];
  std::uint32_t start[17];
  start[0] = 0;
  for (int length = 1; length <= 16; ++length) start[length] = start[length - 1] + count[length - 1];
  for (std::uint32_t s = 0; s < symbols; ++s) {
    const std::uint32_t position = start[lengths[s]]++;
    Ctx.SortedLengths[position] = lengths[s];
    Ctx.SortedSymbols[position] = s;
  }
}

// A code set is usable when its lengths fill the code space exactly, or
// when it is one code of one bit (a block that uses a single symbol). An
// over-subscribed set would give overlapping codes, an incomplete one slots
// that no code reaches.
bool CodeSetIsSound() {
  std::int32_t left = 1;
  std::uint32_t used = 0;
  for (int length = 1; length <= 15; ++length) {
    left = left * 2 - static_cast<std::int32_t>(Ctx.LengthCount[length]);
    if (left < 0) return false;
    used += Ctx.LengthCount[length];
  }
  return left == 0 || (used == 1 && Ctx.LengthCount[1] == 1);
}

// Codes counted downward from all ones, longest first: C is a 16-bit
// left-aligned counter, and each position's code is the complement of the
// top L bits of C. For a complete set these are the canonical codes of
// RFC 1951, section 3.2.2. SortedCodes receives each code bit-reversed
// (first code bit in bit 0), which is its table index.
void AssignCodes(std::uint32_t symbols) {
  std::uint32_t counter = 0, increment = 0, previous = 0;
  for (std::uint32_t i = symbols; i-- > 0;) {
    const std::uint32_t length = Ctx.SortedLengths[i];
    if (length == 0) break;
    counter = (counter + increment) & 0xFFFF;
    const std::uint32_t code = (~(counter >> (16 - length))) & ((1u << length) - 1);
    Ctx.SortedCodes[i] = Reverse(code, length);
    if (length != previous) {
      previous = length;
      increment = 1u << (16 - length);
    }
  }
}

// Fills a two-level table from SortedLengths/SortedSymbols/SortedCodes,
// longest codes first. `slots` is the first-level size (512, or 128 for the
// code-length table, which has no second level).
void FillTable(std::uint32_t symbols, std::uint32_t* table, std::uint32_t slots,
               std::uint32_t (*subtables)[kSubtableSlots], std::uint32_t& nextSubtable) {
  for (std::uint32_t i = symbols; i-- > 0;) {
    const std::uint32_t length = Ctx.SortedLengths[i];
    if (length == 0) break;
    const std::uint32_t symbol = Ctx.SortedSymbols[i];
    const std::uint32_t index = Ctx.SortedCodes[i];
    if (length <= kFirstLevelBits || subtables == nullptr) {
      for (std::uint32_t slot = index; slot < slots; slot += 1u << length) table[slot] = symbol;
      continue;
    }
    std::uint32_t& first = table[index & (kFirstLevelSlots - 1)];
    if (first == kEmptySlot) {
      first = nextSubtable;
      nextSubtable += kSubtableStep;
    }
    std::uint32_t* subtable = subtables[SubtableIndex(first)];
    for (std::uint32_t entry = index >> kFirstLevelBits; entry < kSubtableSlots;
         entry += 1u << (length - kFirstLevelBits)) {
      subtable[entry] = symbol;
    }
  }
}

void BuildTable(const std::uint32_t* lengths, std::uint32_t symbols, std::uint32_t* table,
                std::uint32_t slots, std::uint32_t (*subtables)[kSubtableSlots],
                std::uint32_t& nextSubtable) {
  std::fill(table, table + slots, kEmptySlot);
  nextSubtable = kSubtableFlag;
  SortByLength(lengths, symbols);
  if (!CodeSetIsSound()) {
    Ctx.StreamDamaged = true;
    return;
  }
  // A single code of one bit: RFC 1951 gives it the code 0, counting down
  // gives it 1. Both patterns lead to the symbol, as the single distance
  // code does, so a stream from either kind of writer decodes.
  if (symbols >= 1 && Ctx.SortedLengths[symbols - 1] == 1 &&
      (symbols == 1 || Ctx.SortedLengths[symbols - 2] == 0)) {
    std::fill(table, table + slots, Ctx.SortedSymbols[symbols - 1]);
    return;
  }
  AssignCodes(symbols);
  FillTable(symbols, table, slots, subtables, nextSubtable);
#ifdef ZIP_SELF_CHECK
  // A complete set reaches every slot of the first level.
  for (std::uint32_t slot = 0; slot < slots; ++slot) KELO_SELF_CHECK(table[slot] != kEmptySlot);
#endif
}

// The packed first level: one access gives a short code's symbol, its
// length and the number of extra bits that follow it. `extraBits` is
// indexed by symbol - `extraFrom` (LengthExtraBits from 256, DistExtraBits
// from 0); symbols outside its 32 slots carry none.
void DeriveFastTable(const std::uint32_t* table, const std::uint32_t* lengths,
                     const std::uint32_t* extraBits, std::uint32_t extraFrom,
                     std::uint32_t* fast) {
  for (int slot = 0; slot < kFirstLevelSlots; ++slot) {
    const std::uint32_t entry = table[slot];
    if (entry >= kSubtableFlag) {
      fast[slot] = entry;
      continue;
    }
    const std::uint32_t extra =
        entry >= extraFrom && entry - extraFrom < 32 ? extraBits[entry - extraFrom] : 0;
    fast[slot] = entry | (lengths[entry] << kFastLengthShift) | (extra << kFastExtraShift);
  }
}

void DeriveLitLenFast() {
  DeriveFastTable(Ctx.LitLenTable, Ctx.LitLenLengths, LengthExtraBits, kEndOfBlock,
                  Ctx.LitLenFast);
}

void DeriveDistFast() {
  DeriveFastTable(Ctx.DistTable, Ctx.DistLengths, DistExtraBits, 0, Ctx.DistFast);
}

}  // namespace

void BuildFixedTables() {
  // The slots that no fixed code reaches hold 0, the value of a table at
  // load: the patterns of literal/length codes 286 and 287 decode as the
  // literal 0 (8 bits), those of distance codes 30 and 31 as distance 0.
  std::fill(std::begin(Ctx.LitLenTable), std::end(Ctx.LitLenTable), 0u);
  std::fill(std::begin(Ctx.DistTable), std::end(Ctx.DistTable), 0u);
  std::fill(std::begin(Ctx.LitLenLengths), std::end(Ctx.LitLenLengths), 0u);
  // RFC 1951, section 3.2.6: each group counts upward from its first code.
  struct Group {
    std::uint32_t first, last, length, firstCode;
  };
  constexpr Group kGroups[] = {
      {0, 143, 8, 0x30}, {144, 255, 9, 0x190}, {256, 279, 7, 0x00}, {280, 285, 8, 0xC0}};
  for (const Group& g : kGroups) {
    for (std::uint32_t symbol = g.first; symbol <= g.last; ++symbol) {
      Ctx.LitLenLengths[symbol] = g.length;
      const std::uint32_t index = Reverse(g.firstCode + symbol - g.first, g.length);
      for (std::uint32_t slot = index; slot < kFirstLevelSlots; slot += 1u << g.length) {
        Ctx.LitLenTable[slot] = symbol;
      }
    }
  }
  for (std::uint32_t& length : Ctx.DistLengths) length = 5;
  for (std::uint32_t symbol = 0; symbol <= kMaxDistanceSymbol; ++symbol) {
    for (std::uint32_t slot = Reverse(symbol, 5); slot < kFirstLevelSlots; slot += 32) {
      Ctx.DistTable[slot] = symbol;
    }
  }
  DeriveLitLenFast();
  DeriveDistFast();
  std::memcpy(Ctx.FixedLitLenFast, Ctx.LitLenFast, sizeof Ctx.FixedLitLenFast);
  std::memcpy(Ctx.FixedDistFast, Ctx.DistFast, sizeof Ctx.FixedDistFast);
  std::memcpy(Ctx.FixedLitLenTable, Ctx.LitLenTable, sizeof Ctx.FixedLitLenTable);
  std::memcpy(Ctx.FixedDistTable, Ctx.DistTable, sizeof Ctx.FixedDistTable);
  std::memcpy(Ctx.FixedLitLenLengths, Ctx.LitLenLengths, sizeof Ctx.FixedLitLenLengths);
  std::memcpy(Ctx.FixedDistLengths, Ctx.DistLengths, sizeof Ctx.FixedDistLengths);
}

void RestoreFixedTables() {
  std::memcpy(Ctx.LitLenFast, Ctx.FixedLitLenFast, sizeof Ctx.FixedLitLenFast);
  std::memcpy(Ctx.DistFast, Ctx.FixedDistFast, sizeof Ctx.FixedDistFast);
  std::memcpy(Ctx.LitLenTable, Ctx.FixedLitLenTable, sizeof Ctx.FixedLitLenTable);
  std::memcpy(Ctx.DistTable, Ctx.FixedDistTable, sizeof Ctx.FixedDistTable);
  std::memcpy(Ctx.LitLenLengths, Ctx.FixedLitLenLengths, sizeof Ctx.FixedLitLenLengths);
  std::memcpy(Ctx.DistLengths, Ctx.FixedDistLengths, sizeof Ctx.FixedDistLengths);
}

void ReadDynamicHeader() {
  std::fill(std::begin(Ctx.CodeLenLengths), std::end(Ctx.CodeLenLengths), 0u);
  // Counts beyond the alphabets (HLIT 30/31, HDIST 30/31) are taken as
  // given: the symbols they admit are damaged data if a block uses them.
  Ctx.LitLenCount = TakeHeaderBits(5) + 257;
  Ctx.DistCount = TakeHeaderBits(5) + 1;
  Ctx.CodeLenCount = TakeHeaderBits(4) + 4;
  for (std::uint32_t i = 0; i < Ctx.CodeLenCount; ++i) {
    Ctx.CodeLenLengths[CodeLenOrder[i]] = TakeHeaderBits(3);
  }
}

void BuildCodeLenTable() {
  if (Ctx.StreamDamaged) return;
  std::uint32_t unused = 0;
  BuildTable(Ctx.CodeLenLengths, 19, Ctx.CodeLenTable, kCodeLenSlots, nullptr, unused);
}

void ReadCodeLengths() {
  if (Ctx.StreamDamaged) return;
  const std::uint32_t total = Ctx.LitLenCount + Ctx.DistCount;
  std::uint32_t written = 0;
  while (written < total && !Ctx.StreamDamaged) {
    const std::uint32_t word =
        LoadU32(Ctx.ArchiveBuffer + Ctx.ArchiveBufferIndex) >> Ctx.BitOffset;
    const std::uint32_t symbol = Ctx.CodeLenTable[word & (kCodeLenSlots - 1)];
    KELO_SELF_CHECK(symbol == kEmptySlot || symbol < 19);
    if (symbol == kEmptySlot) {  // only a single-code set leaves slots empty
      Ctx.StreamDamaged = true;
      return;
    }
    TakeHeaderBits(static_cast<int>(Ctx.CodeLenLengths[symbol]));
    std::uint32_t value = 0, repeat = 1;
    if (symbol < 16) {
      value = symbol;
    } else if (symbol == 16) {
      // Repeats the previous length: there must be one.
      if (written == 0) {
        Ctx.StreamDamaged = true;
        return;
      }
      value = Ctx.LitLenLengths[written - 1];
      repeat = 3 + TakeHeaderBits(2);
    } else if (symbol == 17) {
      repeat = 3 + TakeHeaderBits(3);
    } else {
      repeat = 11 + TakeHeaderBits(7);
    }
    // A repeat may run from the literal/length lengths into the distance
    // lengths, but not past the last of them.
    if (written + repeat > total) {
      Ctx.StreamDamaged = true;
      return;
    }
    for (std::uint32_t i = 0; i < repeat; ++i) Ctx.LitLenLengths[written++] = value;
  }
  std::memcpy(Ctx.DistLengths, Ctx.LitLenLengths + Ctx.LitLenCount,
              Ctx.DistCount * sizeof Ctx.DistLengths[0]);
}

void BuildLitLenTable() {
  if (Ctx.StreamDamaged) return;
  BuildTable(Ctx.LitLenLengths, Ctx.LitLenCount, Ctx.LitLenTable, kFirstLevelSlots,
             Ctx.LitLenSubtables, Ctx.NextLitLenSubtable);
  if (!Ctx.StreamDamaged) DeriveLitLenFast();
}

void BuildDistTable() {
  if (Ctx.StreamDamaged) return;
  const std::uint32_t symbols = Ctx.DistCount;
  std::fill(std::begin(Ctx.DistTable), std::end(Ctx.DistTable), kEmptySlot);
  Ctx.NextDistSubtable = kSubtableFlag;
  SortByLength(Ctx.DistLengths, symbols);
  // At most one distance code: every slot holds the last symbol in sorted
  // order, which takes its own length (1 for a single code, 0 when the
  // block uses no distance at all).
  if (symbols == 1 || Ctx.SortedLengths[symbols - 2] == 0) {
    std::fill(std::begin(Ctx.DistTable), std::end(Ctx.DistTable), Ctx.SortedSymbols[symbols - 1]);
  } else if (CodeSetIsSound()) {
    AssignCodes(symbols);
    FillTable(symbols, Ctx.DistTable, kFirstLevelSlots, Ctx.DistSubtables, Ctx.NextDistSubtable);
  } else {
    Ctx.StreamDamaged = true;
    return;
  }
  DeriveDistFast();
}

}  // namespace kelo
