// Methods 14 (LZMA) and 95 (xz), through liblzma.
//
// LZMA entry data, as ZIP stores it: a 4-byte header (the encoder's version,
// major and minor, one byte each; the size of the properties, 16 bits, 5 for
// LZMA1), the 5 property bytes (lc/lp/pb as one byte, the dictionary size,
// 32 bits), then raw LZMA1 data. Flag bit 1 of the entry says that the data
// ends with the end marker; without it the data ends where the declared
// uncompressed size is reached (liblzma's LZMA1 decoder is told the size
// then, LZMA_FILTER_LZMA1EXT, and allows no marker).
//
// xz entry data is one .xz stream (stream header, blocks, index, footer),
// checked by liblzma with the stream's own integrity check.
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "methods/method_parts.h"

namespace kelo {
namespace {

constexpr std::size_t kLzmaHeaderBytes = 4 + 5;
constexpr std::uint16_t kLzmaEndMarkerFlag = 0x0002;
constexpr std::uint64_t kXzBaseDictionary = 64u << 20;
constexpr std::uint64_t kXzMemoryMargin = 16u << 20;  // the decoder's own tables and buffers
// The largest dictionary decoded: the largest that LZMA encoders offer
// (1.5 GiB). A header that asks for more, with an entry that declares as
// much output, is refused as a lack of memory rather than trusted.
constexpr std::uint64_t kLargestDictionary = 1536ull << 20;

}  // namespace

struct TLzmaState {
  lzma_stream Stream = LZMA_STREAM_INIT;
  bool Started = false;  // the stream decoder is set up (xz at once, LZMA after its header)
  std::uint16_t Flags = 0;
  std::uint64_t UncompressedSize = 0;
  std::size_t HeaderFill = 0;  // LZMA: header bytes gathered so far
  std::uint8_t Header[kLzmaHeaderBytes] = {};
};

namespace {

TDecodeStatus StatusOf(lzma_ret code) {
  return code == LZMA_MEM_ERROR || code == LZMA_MEMLIMIT_ERROR ? TDecodeStatus::OutOfMemory
                                                               : TDecodeStatus::Damaged;
}

// Sets up the LZMA1 decoder from the gathered header.
lzma_ret StartLzma(TLzmaState& state) {
  const std::uint8_t* h = state.Header;
  const unsigned propertiesSize = h[2] | h[3] << 8;
  if (propertiesSize != 5) return LZMA_OPTIONS_ERROR;
  unsigned lclppb = h[4];
  if (lclppb >= 9 * 5 * 5) return LZMA_OPTIONS_ERROR;
  lzma_options_lzma options;
  std::memset(&options, 0, sizeof options);
  options.lc = lclppb % 9;
  lclppb /= 9;
  options.lp = lclppb % 5;
  options.pb = lclppb / 5;
  const std::uint32_t dictionary = h[5] | h[6] << 8 | h[7] << 16 | static_cast<std::uint32_t>(h[8]) << 24;
  // No distance reaches back further than the output is long, so a
  // dictionary larger than the entry buys nothing: a hostile header cannot
  // make a small entry take gigabytes.
  options.dict_size = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictionary, state.UncompressedSize)));
  if (options.dict_size > kLargestDictionary) return LZMA_MEM_ERROR;
  if ((state.Flags & kLzmaEndMarkerFlag) != 0) {
    // The end marker ends the data: the size is left unknown to liblzma,
    // which then requires the marker, and the caller holds the output to
    // the declared size. (liblzma 5.4's decoder with a known size that
    // allows the marker refuses good data when the input comes in pieces.)
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = UINT32_MAX;
    options.ext_size_high = UINT32_MAX;
  } else {
    // No marker: the data ends at the declared size, and a marker there is
    // damage.
    options.ext_flags = 0;
    options.ext_size_low = static_cast<std::uint32_t>(state.UncompressedSize);
    options.ext_size_high = static_cast<std::uint32_t>(state.UncompressedSize >> 32);
  }
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options},
                                  {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder(&state.Stream, filters);
}

}  // namespace

TLzmaState* LzmaCreate(const TDecoderParams& params) {
  auto* state = new (std::nothrow) TLzmaState;
  if (state == nullptr) return nullptr;
  state->Flags = params.Flags;
  state->UncompressedSize = params.UncompressedSize;
  if (params.Method == kMethodXz) {
    // One stream, its integrity check verified. The memory it may take
    // follows the size the entry declares: what xz's strongest preset needs
    // (a 64 MiB dictionary) for any entry, more only for an entry that
    // declares more output; a stream that asks for more is refused with
    // OutOfMemory.
    const std::uint64_t limit =
        std::min(std::max<std::uint64_t>(params.UncompressedSize, kXzBaseDictionary),
                 kLargestDictionary) +
        kXzMemoryMargin;
    if (lzma_stream_decoder(&state->Stream, limit, 0) != LZMA_OK) {
      delete state;
      return nullptr;
    }
    state->Started = true;
  }
  return state;
}

TDecodeResult LzmaRun(TLzmaState& state, const std::uint8_t* in, std::size_t inBytes,
                      bool inputEnds, std::uint8_t* out, std::size_t room) {
  TDecodeResult result;
  if (!state.Started) {
    const std::size_t take = std::min(inBytes, kLzmaHeaderBytes - state.HeaderFill);
    std::memcpy(state.Header + state.HeaderFill, in, take);
    state.HeaderFill += take;
    in += take;
    inBytes -= take;
    result.Consumed = take;
    if (state.HeaderFill < kLzmaHeaderBytes) {
      if (inputEnds) result.Status = TDecodeStatus::Damaged;
      return result;
    }
    const lzma_ret started = StartLzma(state);
    if (started != LZMA_OK) {
      result.Status = StatusOf(started);
      return result;
    }
    state.Started = true;
  }
  lzma_stream& z = state.Stream;
  z.next_in = in;
  z.avail_in = inBytes;
  z.next_out = out;
  z.avail_out = room;
  // LZMA_FINISH once the last input is offered: the decoder then reports an
  // unfinished stream (LZMA_BUF_ERROR on the call after the one that took
  // the last byte) instead of waiting. With room left, a call that returns
  // LZMA_OK has taken all the input, so the decoder is asked once more, to
  // tell the end of the stream from an early end of the data.
  const lzma_action action = inputEnds ? LZMA_FINISH : LZMA_RUN;
  lzma_ret code = lzma_code(&z, action);
  while (code == LZMA_OK && inputEnds && z.avail_out != 0) code = lzma_code(&z, action);
  result.Consumed += inBytes - z.avail_in;
  result.Produced = room - z.avail_out;
  switch (code) {
    case LZMA_STREAM_END:
      result.Status = TDecodeStatus::End;
      break;
    case LZMA_OK:
      // Room full, or all the input taken and more to come: More.
      break;
    case LZMA_BUF_ERROR:
      // No progress was possible: more input is needed.
      if (inputEnds) result.Status = TDecodeStatus::Damaged;
      break;
    default:
      result.Status = StatusOf(code);
      break;
  }
  return result;
}

void LzmaDestroy(TLzmaState* state) {
  if (state == nullptr) return;
  lzma_end(&state->Stream);
  delete state;
}

}  // namespace kelo
