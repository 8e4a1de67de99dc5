#include "inflate/decode_block.h"

#include <cstring>

#include "context/context.h"
#include "context/self_check.h"
#include "extract/stream_buffers.h"
#include "inflate/deflate_tables.h"
#include "inflate/huffman_tables.h"

namespace kelo {
namespace {

// The bit buffer is the machine's word: on 32-bit x86 a 64-bit buffer would
// live in register pairs (double shifts, spills of the upper half).
#if UINTPTR_MAX > 0xFFFFFFFFu
using BitBuffer = std::uint64_t;
#else
using BitBuffer = std::uint32_t;
#endif
constexpr std::uint32_t kBufferBits = sizeof(BitBuffer) * 8;
// A refill leaves at least this many bits: 56 or 24.
constexpr std::uint32_t kRefilledBits = kBufferBits - 8;
// With 56 bits a whole length/distance pair fits after one refill: 15 + 5
// bits of length code and extra bits, 15 + 13 of distance. With 24, a
// length (20) fits, and the distance gets a refill of its own, and a
// second one before its extra bits when they do not fit.
constexpr bool kWideBuffer = kRefilledBits >= 48;

inline BitBuffer LoadWord(const std::uint8_t* p) {
  BitBuffer v;
  std::memcpy(&v, p, sizeof v);  // the targets are little-endian
  return v;
}

inline BitBuffer LowBits(BitBuffer bits, std::uint32_t n) {
  return bits & ((BitBuffer{1} << n) - 1);
}

}  // namespace

// The bit reader in locals (zlib's "hold"/"bits"): `bits` holds `count`
// unconsumed stream bits, LSB first, and above them only zeros or the same
// stream bits again; `in` points at the first ArchiveBuffer byte not yet in
// `bits`. A refill ORs in one unaligned word read at `in` and advances `in`
// by whole bytes, leaving kRefilledBits or more.
//
// Input limit: a refill reads ArchiveBuffer[in .. in + word size - 1]. The
// input test at the top of every symbol keeps `in` at or below
// ArchiveBufferLimit (ArchiveBufferFill - 16) while more of the archive can
// come, and one symbol advances `in` by at most 14 bytes (three refills of
// 3 on the narrow buffer; on the wide one, the refill at the top and the
// one that ends a match, 7 each) with its last refill reading from at most
// 7 bytes past the test, so only valid bytes are read; beyond the limit
// the buffer is refilled first. Once the file has ended
// inside the buffer (InputEnded), `limit` is ArchiveBufferFill and the
// consumed position is checked against it before any output is flushed: at
// the top of a symbol at most 8 bytes are buffered ahead of a consumed
// position within the valid bytes, so refills read at most 8 + 14 + 8 bytes
// past them, inside the buffer's margin, and those bits are never used.
//
// Output: `out` may run up to 257 bytes past 65536 on the last symbol before
// the window test, and a 16-byte-wide match copy writes up to 15 bytes
// further (three literals of one step, 2 bytes); the window's 512 bytes of
// slack take them.
static_assert(kWindowSlackBytes >= kMaxMatch - 1 + 15, "match copies run into the slack");
static_assert(kArchiveBufferMarginBytes >= 8 + 14 + 8, "refills read up to 30 bytes past the end");

namespace {

// The symbol loop, compiled twice: for the baseline processor and, where the
// processor has them, with BMI2's shifts by any register and its masking of
// the low bits (shrx, bzhi), which take a few instructions off every
// symbol. DecodeBlock picks one per call.
[[gnu::always_inline]] inline void DecodeSymbols(TZipContext& Ctx) {
  const std::uint8_t* const input = Ctx.ArchiveBuffer;
  std::uint8_t* const window = Ctx.Window;
  std::uint8_t* const windowEnd = window + kWindowBytes;
  std::uint8_t* out = window + Ctx.WindowPos;  // local WindowPos
  const std::uint32_t* const litLen = Ctx.LitLenDecode;
  const std::uint32_t* const dist = Ctx.DistDecode;

  BitBuffer bits = 0;          // unconsumed bits, LSB first
  std::uint32_t count = 0;     // how many
  const std::uint8_t* in = nullptr;     // next ArchiveBuffer byte to take into `bits`
  const std::uint8_t* limit = nullptr;  // `in` may be refilled from while at or below this

  auto refill = [&] {
    bits |= LoadWord(in) << count;
    in += (kBufferBits - 1 - count) >> 3;
    count |= kRefilledBits;
  };
  auto take = [&](std::uint32_t n) {
    bits >>= n;
    count -= n;
  };
  // Starts the local reader at ArchiveBufferIndex / BitOffset.
  auto start = [&] {
    in = input + Ctx.ArchiveBufferIndex;
    bits = 0;
    count = 0;
    limit = input + (Ctx.InputEnded ? Ctx.ArchiveBufferFill : Ctx.ArchiveBufferLimit);
    refill();
    take(static_cast<std::uint32_t>(Ctx.BitOffset));
  };
  auto consumedBits = [&] {
    return static_cast<std::int64_t>(in - input) * 8 - static_cast<std::int64_t>(count);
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
  // A length or distance: the base plus the extra bits behind the code,
  // both taken with one shift.
  auto takeValue = [&](std::uint32_t entry) {
    const std::uint32_t all = entry & kDecodeTakeMask;
    const std::uint32_t value =
        (entry >> kDecodeValueShift) +
        (static_cast<std::uint32_t>(LowBits(bits, all)) >> DecodeCodeLength(entry));
    take(all);
    return value;
  };
  constexpr std::uint32_t kLitLenMask = kLitLenFastFirstSlots - 1;
  constexpr std::uint32_t kDistMask = kFirstLevelSlots - 1;

  // On the wide buffer the first-level entry of the next symbol is looked
  // up as soon as the bits of the last one are taken (at least 11 bits are
  // left after literals, 56 after the refill that ends a match), so the
  // lookup overlaps the tests and the refill; the narrow buffer looks up
  // after its refill.
  std::uint32_t entry = 0;
  start();
  refill();
  entry = litLen[bits & kLitLenMask];
  for (;;) {
    // Input test, before any output of the last symbol can be flushed.
    if (in > limit) {
      if (!Ctx.InputEnded) {
        store();
        RefillArchiveBuffer(Ctx);
        if (Ctx.ResultCode != 0) return;
        start();
        refill();
        entry = litLen[bits & kLitLenMask];
      }
      if (pastEnd()) return damaged();
    }
    // Window test, once per symbol.
    if (out >= windowEnd) {
      // The reader goes back to the record with the output position: an
      // entry stream's flush stops the decoder at this symbol (as a failure
      // would, see stream_buffers.h), to go on from here at its next read.
      store();
      Ctx.FlushCount = Ctx.WindowPos - Ctx.FlushStart;
      FlushWindow(Ctx);
      if (Ctx.ResultCode != 0 || Ctx.StreamDamaged) return;  // damaged: more than declared
      out = window + Ctx.WindowPos;
    }
    refill();  // branch-free: tops the bits up every symbol
    KELO_SELF_CHECK(count >= kRefilledBits);

    if (!kWideBuffer) entry = litLen[bits & kLitLenMask];
    if ((entry & kDecodeLiteral) == 0 && (entry & kDecodeSubtable) != 0) {
      entry = litLen[(entry >> kDecodeValueShift) +
                     ((bits >> kLitLenFastBits) & (kLitLenFastSubSlots - 1))];
    }
    if ((entry & kDecodeLiteral) != 0) {
      take(entry & kDecodeTakeMask);
      *out++ = static_cast<std::uint8_t>(entry >> kDecodeValueShift);
      // Two more literals in the same step when their codes are short: on
      // the wide buffer at least 41 bits remain after the first (15 + 15 of
      // them); on the narrow one each is checked against what is left. The
      // slack takes the extra bytes.
      int more = 0;
      for (; more < 2; ++more) {
        entry = litLen[bits & kLitLenMask];
        if ((entry & kDecodeLiteral) == 0) break;
        if (!kWideBuffer && (entry & kDecodeTakeMask) > count) break;
        take(entry & kDecodeTakeMask);
        *out++ = static_cast<std::uint8_t>(entry >> kDecodeValueShift);
      }
      if (more == 2) entry = litLen[bits & kLitLenMask];
      continue;
    }
    if ((entry & kDecodeSpecial) != 0) {
      if ((entry & kDecodeEnd) == 0) return damaged();  // a symbol no code may use
      take(entry & kDecodeTakeMask);
      if (pastEnd()) return damaged();
      store();
      return;
    }

    // Length: symbol 284 with all extra bits set gives 258 as well; the sum
    // is not limited.
    const std::uint32_t length = takeValue(entry);

    // Distance.
    if (!kWideBuffer) refill();
    entry = dist[bits & kDistMask];
    if ((entry & kDecodeSpecial) != 0) {
      if ((entry & kDecodeSubtable) != 0) {
        entry = dist[(entry >> kDecodeValueShift) +
                     ((bits >> kFirstLevelBits) & (kSubtableSlots - 1))];
      }
      if ((entry & kDecodeDamage) != 0) return damaged();
    }
    std::uint32_t distance;
    if (!kWideBuffer && (entry & kDecodeTakeMask) > count) {
      const std::uint32_t code = DecodeCodeLength(entry);
      const std::uint32_t extra = (entry & kDecodeTakeMask) - code;
      take(code);
      refill();
      distance = (entry >> kDecodeValueShift) + static_cast<std::uint32_t>(LowBits(bits, extra));
      take(extra);
    } else {
      distance = takeValue(entry);
    }

    // Every byte before `out` in the window belongs to this entry. (The
    // window's start is read from the record: held in a register, it would
    // push the bit count out of one on this path.)
    if (distance > static_cast<std::uint32_t>(out - Ctx.Window)) return damaged();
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
      // One byte repeated: eight at a time (the slack takes up to 7 more).
      const std::uint64_t run = *from * 0x0101010101010101ull;
      do {
        std::memcpy(out, &run, 8);
        out += 8;
      } while (out < end);
    } else {
      // Shorter distances repeat bytes the copy has just written.
      for (std::uint8_t* p = out; p < end; ++p, ++from) *p = *from;
    }
    out = end;
    if (kWideBuffer) {
      refill();
      entry = litLen[bits & kLitLenMask];
    }
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KELO_DECODE_BMI2 1
__attribute__((target("bmi,bmi2"))) void DecodeSymbolsBmi2(TZipContext& Ctx) {
  DecodeSymbols(Ctx);
}

bool HaveBmi2() {
  static const bool have = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi");
  return have;
}
#endif

void DecodeSymbolsBaseline(TZipContext& Ctx) {
  DecodeSymbols(Ctx);
}

}  // namespace

void DecodeBlock(TZipContext& Ctx) {
#ifdef ZIP_SELF_CHECK
  // Self-checking builds (sanitizers, fuzzing) take the baseline loop for
  // every other block, so that it is run on processors with BMI2 as well.
  static thread_local bool baselineTurn = false;
  baselineTurn = !baselineTurn;
  if (baselineTurn) return DecodeSymbolsBaseline(Ctx);
#endif
#ifdef KELO_DECODE_BMI2
  if (HaveBmi2()) return DecodeSymbolsBmi2(Ctx);
#endif
  DecodeSymbolsBaseline(Ctx);
}

}  // namespace kelo
