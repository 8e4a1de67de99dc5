#include "inflate/decode_block.h"

#include <cstring>

#include "context/context.h"
#include "context/self_check.h"
#include "extract/stream_buffers.h"
#include "inflate/deflate_tables.h"
#include "inflate/huffman_tables.h"

namespace kelo {
namespace {

inline std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);  // the targets are little-endian
  return v;
}

}  // namespace

// The bit reader in locals (zlib's "hold"/"bits"): `bits` holds `count`
// unconsumed stream bits, LSB first; `next` is the index of the first
// ArchiveBuffer byte not yet in `bits`. A reload tops `bits` up to at least
// 56 bits with one unaligned 8-byte read, and one symbol takes at most
// 15 + 5 + 15 + 13 = 48 bits, so one reload per symbol is enough.
//
// Input limit: a reload reads ArchiveBuffer[next .. next + 7]. While more of
// the archive can come, `next` stays at or below ArchiveBufferLimit
// (ArchiveBufferFill - 16) at every reload, so only valid bytes are read;
// beyond it the buffer is refilled first. Once the file has ended inside the
// buffer (InputEnded), `limit` is ArchiveBufferFill and the consumed
// position is checked against it before any output is flushed: reloads read
// at most 15 bytes past the valid ones, inside the buffer's margin, and
// those bits are never used.
//
// Output: `out` may run up to 257 bytes past 65536 on the last symbol before
// the window test, and a 16-byte-wide match copy writes up to 15 bytes
// further (three literals of one step, 2 bytes); the window's 512 bytes of
// slack take them.
static_assert(kWindowSlackBytes >= kMaxMatch - 1 + 15, "match copies run into the slack");
static_assert(kArchiveBufferMarginBytes >= 16, "reloads read up to 15 bytes past the end");

void DecodeBlock() {
  const std::uint8_t* const input = Ctx.ArchiveBuffer;
  std::uint8_t* const window = Ctx.Window;
  std::uint8_t* const windowEnd = window + kWindowBytes;
  std::uint8_t* out = window + Ctx.WindowPos;  // local WindowPos
  const std::uint32_t* const litLenFast = Ctx.LitLenFast;
  const std::uint32_t* const litLenLengths = Ctx.LitLenLengths;
  const std::uint32_t* const distFast = Ctx.DistFast;
  const std::uint32_t* const distLengths = Ctx.DistLengths;

  std::uint64_t bits = 0;   // unconsumed bits, LSB first
  std::uint32_t count = 0;  // how many
  std::int32_t next = 0;    // next ArchiveBuffer byte to take into `bits`
  std::int32_t limit = 0;   // `next` may be reloaded from while at or below this

  auto reload = [&] {
    bits |= LoadU64(input + next) << count;
    next += static_cast<std::int32_t>((63 - count) >> 3);
    count |= 56;
  };
  // Starts the local reader at ArchiveBufferIndex / BitOffset.
  auto start = [&] {
    next = Ctx.ArchiveBufferIndex;
    bits = 0;
    count = 0;
    limit = Ctx.InputEnded ? Ctx.ArchiveBufferFill : Ctx.ArchiveBufferLimit;
    reload();
    bits >>= Ctx.BitOffset;
    count -= static_cast<std::uint32_t>(Ctx.BitOffset);
  };
  auto consumedBits = [&] {
    return static_cast<std::int64_t>(next) * 8 - static_cast<std::int64_t>(count);
  };
  // Writes the reader and the output position back to the context.
  auto store = [&] {
    const std::int64_t consumed = consumedBits();
    Ctx.ArchiveBufferIndex = static_cast<std::int32_t>(consumed >> 3);
    Ctx.BitOffset = static_cast<std::int32_t>(consumed & 7);
    Ctx.WindowPos = static_cast<std::int32_t>(out - window);
    KELO_SELF_CHECK(Ctx.ArchiveBufferIndex <= Ctx.ArchiveBufferFill + kReadAheadBytes);
    KELO_SELF_CHECK(Ctx.FlushStart <= Ctx.WindowPos &&
                    Ctx.WindowPos <= kWindowBytes + kWindowSlackBytes);
  };
  auto damaged = [&] {
    store();
    Ctx.StreamDamaged = true;
  };
  auto pastEnd = [&] {
    return Ctx.InputEnded &&
           consumedBits() > static_cast<std::int64_t>(Ctx.ArchiveBufferFill) * 8;
  };

  start();
  for (;;) {
    // Input test, before any output of the last symbol can be flushed.
    if (next > limit) {
      if (!Ctx.InputEnded) {
        store();
        RefillArchiveBuffer();
        if (Ctx.ResultCode != 0) return;
        start();
      }
      if (pastEnd()) {
        damaged();
        return;
      }
    }
    // Window test, once per symbol.
    if (out >= windowEnd) {
      Ctx.WindowPos = static_cast<std::int32_t>(out - window);
      Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
      FlushWindow();
      if (Ctx.ResultCode != 0 || Ctx.StreamDamaged) return;  // damaged: more than declared
      out = window + Ctx.WindowPos;
    }
    reload();  // branch-free: tops the bits up to 56 or more every symbol

    KELO_SELF_CHECK(count >= 48 && next <= limit + 8);
    // Literal/length symbol: a short code in one access of the packed
    // first level (symbol, length, extra bits), a long one through its
    // subtable and the lengths array.
    std::uint32_t symbol, taken, extra;
    std::uint32_t entry = litLenFast[bits & (kFirstLevelSlots - 1)];
    if (entry < kSubtableFlag) {
      symbol = entry & kFastSymbolMask;
      taken = (entry >> kFastLengthShift) & 0xFF;
      extra = entry >> kFastExtraShift;
    } else {
      if (entry == kEmptySlot) return damaged();
      symbol = Ctx.LitLenSubtables[SubtableIndex(entry)]
                                  [(bits >> kFirstLevelBits) & (kSubtableSlots - 1)];
      taken = litLenLengths[symbol];
      extra = symbol > kEndOfBlock && symbol <= kMaxLengthSymbol ? LengthExtraBits[symbol - 256]
                                                                 : 0;
    }
    if (symbol < 256) {
      bits >>= taken;
      count -= taken;
      *out++ = static_cast<std::uint8_t>(symbol);
      // Two more literals in the same step when their codes are short: at
      // least 41 bits remain after the first (15 + 15 of them), and the
      // slack takes the extra bytes.
      for (int more = 0; more < 2; ++more) {
        entry = litLenFast[bits & (kFirstLevelSlots - 1)];
        if (entry >= kSubtableFlag || (entry & kFastSymbolMask) >= 256) break;
        *out++ = static_cast<std::uint8_t>(entry);
        taken = (entry >> kFastLengthShift) & 0xFF;
        bits >>= taken;
        count -= taken;
      }
      continue;
    }
    if (symbol == kEndOfBlock) {
      bits >>= taken;
      count -= taken;
      if (pastEnd()) return damaged();
      store();
      return;
    }
    if (symbol > kMaxLengthSymbol) return damaged();

    // Length: base plus extra bits, taken with the code in one shift
    // (symbol 284 with all extra bits set gives 258 as well; the sum is not
    // limited).
    const std::uint32_t length =
        LengthBase[symbol - 256] + static_cast<std::uint32_t>((bits >> taken) & ((1u << extra) - 1));
    bits >>= taken + extra;
    count -= taken + extra;

    // Distance symbol and extra bits.
    std::uint32_t distSymbol;
    entry = distFast[bits & (kFirstLevelSlots - 1)];
    if (entry < kSubtableFlag) {
      distSymbol = entry & kFastSymbolMask;
      taken = (entry >> kFastLengthShift) & 0xFF;
      extra = entry >> kFastExtraShift;
    } else {
      if (entry == kEmptySlot) return damaged();
      distSymbol = Ctx.DistSubtables[SubtableIndex(entry)]
                                    [(bits >> kFirstLevelBits) & (kSubtableSlots - 1)];
      taken = distLengths[distSymbol];
      extra = DistExtraBits[distSymbol & 31];
    }
    if (distSymbol > kMaxDistanceSymbol) return damaged();
    const std::uint32_t distance =
        DistBase[distSymbol] + static_cast<std::uint32_t>((bits >> taken) & ((1u << extra) - 1));
    bits >>= taken + extra;
    count -= taken + extra;

    // Every byte before `out` in the window belongs to this entry.
    if (distance > static_cast<std::uint32_t>(out - window)) return damaged();
    const std::uint8_t* from = out - distance;
    std::uint8_t* const end = out + length;
    if (distance >= 16) {
      // Each 16-byte piece reads only bytes written before it.
      do {
        std::memcpy(out, from, 16);
        out += 16;
        from += 16;
      } while (out < end);
    } else if (distance >= 8) {
      do {
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
      } while (out < end);
    } else if (distance == 1) {
      std::memset(out, *from, length);
    } else {
      // Shorter distances repeat bytes the copy has just written.
      for (std::uint8_t* p = out; p < end; ++p, ++from) *p = *from;
    }
    out = end;
  }
}

}  // namespace kelo
