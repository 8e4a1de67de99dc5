// WinZip AES entries on the platform's primitives (aes_platform.h): the
// extra field, the key layout and counter mode.
#include "crypt/aes_crypt.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "context/platform.h"
#include "crypt/aes_platform.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "counter blocks are stored as held");

namespace kelo {
namespace {

constexpr std::uint8_t kVendorId[2] = {'A', 'E'};
// Counter blocks encrypted in one call to the platform: at most 16 KiB of
// keystream (a piece's worth), and no more than the data in hand needs, with
// a floor of 256 bytes so that reads of a few bytes do not make a call each.
// Keeping a batch to the need matters under Wine, whose ECB costs about
// 0.3 us a block whatever the batch (aes_crypt_cng.cpp): a full batch for an
// entry of 20 bytes would throw away 0.3 ms.
constexpr std::size_t kBatchBlocks = 1024;
constexpr std::size_t kMinBatchBlocks = 16;
constexpr std::size_t kBatchBytes = kBatchBlocks * kAesBlockBytes;
constexpr std::size_t kMaxKeyBytes = 32;
// The piece both passes over the data take in turn (it stays in the cache).
constexpr std::size_t kPieceBytes = 16384;

// Wipes secrets so that the compiler cannot drop the stores.
void Wipe(void* data, std::size_t bytes) {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  while (bytes-- > 0) *p++ = 0;
}

std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

struct TAesHelper;  // the authentication code's thread (below)

struct TAesCipher {
  TAesPlatform* Platform = nullptr;
  TAesHelper* Helper = nullptr;
  // The counter of the next batch, a 128-bit little-endian number.
  std::uint64_t CounterLow = 1;
  std::uint64_t CounterHigh = 0;
  // Keystream of the current batch: Filled bytes, Used of them spent.
  std::size_t Filled = 0;
  std::size_t Used = 0;
  bool Finished = false;
  // The counter blocks of a batch, encrypted in place into its keystream.
  alignas(64) std::uint8_t Keystream[kBatchBytes];
};

bool ParseAesExtra(const std::uint8_t* extra, std::size_t extraBytes, TAesExtra& field) {
  for (std::size_t at = 0; extraBytes - at >= 4;) {
    const std::uint16_t id = Load16(extra + at);
    const std::size_t size = Load16(extra + at + 2);
    if (size > extraBytes - at - 4) return false;  // runs past the block
    if (id == kAesExtraId) {
      const std::uint8_t* data = extra + at + 4;
      if (size != kAesExtraDataBytes) return false;
      const std::uint16_t version = Load16(data);
      if ((version != 1 && version != 2) || data[2] != kVendorId[0] || data[3] != kVendorId[1] ||
          data[4] < 1 || data[4] > 3) {
        return false;
      }
      field.VendorVersion = version;
      field.Strength = data[4];
      field.Method = Load16(data + 5);
      return true;
    }
    at += 4 + size;
  }
  return false;
}

void BuildAesExtra(const TAesExtra& field, std::uint8_t out[kAesExtraFieldBytes]) {
  const std::uint8_t bytes[kAesExtraFieldBytes] = {
      kAesExtraId & 0xFF, kAesExtraId >> 8,                           // header id
      kAesExtraDataBytes, 0,                                          // data size
      static_cast<std::uint8_t>(field.VendorVersion), static_cast<std::uint8_t>(field.VendorVersion >> 8),
      kVendorId[0], kVendorId[1],                                     // vendor id
      field.Strength,                                                 // key size
      static_cast<std::uint8_t>(field.Method), static_cast<std::uint8_t>(field.Method >> 8)};
  std::memcpy(out, bytes, sizeof bytes);
}

std::size_t AesSaltBytes(std::uint8_t strength) {
  return strength >= 1 && strength <= 3 ? 4u + 4u * strength : 0;
}

std::size_t AesKeyBytes(std::uint8_t strength) {
  return strength >= 1 && strength <= 3 ? 8u + 8u * strength : 0;
}

bool AesAvailable() { return KELO_HAVE_CRYPTO != 0; }

void AesMakeSalt(std::uint8_t strength, std::uint8_t* salt) {
  OsSystemRandom(salt, AesSaltBytes(strength));
}

#if KELO_HAVE_CRYPTO

TAesCipher* AesCreate(std::uint8_t strength, const std::uint8_t* password, std::size_t passwordBytes,
                      const std::uint8_t* salt, std::uint8_t verifier[kAesVerifierBytes],
                      TAesStatus& status) {
  const std::size_t keyBytes = AesKeyBytes(strength);
  if (keyBytes == 0) {
    status = TAesStatus::Failed;
    return nullptr;
  }
  auto* cipher = new (std::nothrow) TAesCipher;
  if (cipher == nullptr) {
    status = TAesStatus::OutOfMemory;
    return nullptr;
  }
  // AES key, HMAC key, verifier.
  std::uint8_t derived[2 * kMaxKeyBytes + kAesVerifierBytes] = {};
  const std::size_t derivedBytes = 2 * keyBytes + kAesVerifierBytes;
  if (PlatformPbkdf2Sha1(password, passwordBytes, salt, AesSaltBytes(strength), kAesIterations,
                         derived, derivedBytes)) {
    cipher->Platform = PlatformAesBegin(derived, keyBytes, derived + keyBytes, keyBytes);
  }
  std::memcpy(verifier, derived + 2 * keyBytes, kAesVerifierBytes);
  Wipe(derived, sizeof derived);
  if (cipher->Platform == nullptr) {
    delete cipher;
    status = TAesStatus::Failed;
    return nullptr;
  }
  status = TAesStatus::Ok;
  return cipher;
}

namespace {

// The two loops of counter mode that are ours: writing counter blocks and
// applying the keystream. Written once, compiled for the baseline and, for
// processors that have it, with AVX2 (32-byte registers halve the work of
// both); the cryptography itself is the platform's.
//
// Counter blocks from `low`, `high` on: the targets are little-endian, so
// each half of a block is stored as it is held. The high half stays the same
// for the whole batch unless the low half wraps.
[[gnu::always_inline]] inline void StoreCounters(std::uint8_t* block, std::size_t blocks,
                                                 std::uint64_t low, std::uint64_t high) {
  if (low <= UINT64_MAX - blocks) {
    for (std::size_t n = 0; n < blocks; ++n) {
      const std::uint64_t value = low + n;
      std::memcpy(block + n * kAesBlockBytes, &value, 8);
      std::memcpy(block + n * kAesBlockBytes + 8, &high, 8);
    }
    return;
  }
  for (std::size_t n = 0; n < blocks; ++n, block += kAesBlockBytes) {
    std::memcpy(block, &low, 8);
    std::memcpy(block + 8, &high, 8);
    if (++low == 0) ++high;
  }
}

[[gnu::always_inline]] inline void XorKeystream(std::uint8_t* data, const std::uint8_t* key,
                                                std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word, mask;
    std::memcpy(&word, data + i, 8);
    std::memcpy(&mask, key + i, 8);
    word ^= mask;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < n; ++i) data[i] ^= key[i];
}

void StoreCountersBaseline(std::uint8_t* block, std::size_t blocks, std::uint64_t low,
                           std::uint64_t high) {
  StoreCounters(block, blocks, low, high);
}
void XorKeystreamBaseline(std::uint8_t* data, const std::uint8_t* key, std::size_t n) {
  XorKeystream(data, key, n);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KELO_AES_AVX2 1
__attribute__((target("avx2"))) void StoreCountersAvx2(std::uint8_t* block, std::size_t blocks,
                                                       std::uint64_t low, std::uint64_t high) {
  StoreCounters(block, blocks, low, high);
}
__attribute__((target("avx2"))) void XorKeystreamAvx2(std::uint8_t* data, const std::uint8_t* key,
                                                      std::size_t n) {
  XorKeystream(data, key, n);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// The AVX2 loops where the processor has them. Self-checking builds
// (sanitizers, fuzzing) take the baseline every other time, so that it runs
// on processors with AVX2 as well.
bool UseAvx2() {
#ifdef ZIP_SELF_CHECK
  static thread_local bool baselineTurn = false;
  baselineTurn = !baselineTurn;
  if (baselineTurn) return false;
#endif
#ifdef KELO_AES_AVX2
  return HaveAvx2();
#else
  return false;
#endif
}

// The next batch of keystream, for `bytes` of data still to come in this
// call: the counter blocks, encrypted in place.
bool NextKeystream(TAesCipher& cipher, std::size_t bytes) {
  const std::size_t blocks =
      std::clamp((bytes + kAesBlockBytes - 1) / kAesBlockBytes, kMinBatchBlocks, kBatchBlocks);
#ifdef KELO_AES_AVX2
  if (UseAvx2()) {
    StoreCountersAvx2(cipher.Keystream, blocks, cipher.CounterLow, cipher.CounterHigh);
  } else
#endif
  {
    StoreCountersBaseline(cipher.Keystream, blocks, cipher.CounterLow, cipher.CounterHigh);
  }
  if ((cipher.CounterLow += blocks) < blocks) ++cipher.CounterHigh;
  cipher.Filled = blocks * kAesBlockBytes;
  cipher.Used = 0;
  return PlatformAesEncryptBlocks(*cipher.Platform, cipher.Keystream, cipher.Keystream, blocks);
}

bool ApplyKeystream(TAesCipher& cipher, std::uint8_t* data, std::size_t bytes) {
  [[maybe_unused]] const bool avx2 = UseAvx2();
  while (bytes > 0) {
    if (cipher.Used == cipher.Filled && !NextKeystream(cipher, bytes)) return false;
    const std::size_t n = std::min(bytes, cipher.Filled - cipher.Used);
    const std::uint8_t* key = cipher.Keystream + cipher.Used;
#ifdef KELO_AES_AVX2
    if (avx2) {
      XorKeystreamAvx2(data, key, n);
    } else
#endif
    {
      XorKeystreamBaseline(data, key, n);
    }
    cipher.Used += n;
    data += n;
    bytes -= n;
  }
  return true;
}

}  // namespace

// The helper: a ring of encrypted bytes that the decrypting thread writes
// and the helper's thread takes into the HMAC, in order. Written and Taken
// count bytes since the start (the ring position is the count modulo its
// size); each side moves its own count and reads the other's, without a
// lock. Each side sleeps only when it cannot go on, and is woken only once
// the other has made a good stretch of room or work (a quarter of the ring
// to take, half of it free), so that the two meet a few times a megabyte
// and not at every piece: a wake-up costs system calls, and under Wine far
// more. The lock is taken only to sleep and to wake: a side says that it
// sleeps (WriterWaiting, HelperWaiting) before it looks at the other's
// count one last time, and the other moves its count before it looks at
// that flag (all sequentially consistent), so no wake-up is lost.
struct TAesHelper {
  std::unique_ptr<std::uint8_t[]> Ring;
  std::atomic<std::uint64_t> Written{0};
  std::atomic<std::uint64_t> Taken{0};
  std::atomic<bool> Abandoned{false};  // stop now: the entry is given up
  std::atomic<bool> HmacFailed{false};
  std::atomic<bool> WriterWaiting{false};
  std::atomic<bool> HelperWaiting{false};
  std::mutex Lock;                     // the sleeps, and Closing
  std::condition_variable Wake;
  bool Closing = false;                // no more data: take the rest, then end
  std::thread Thread;
};

namespace {

constexpr std::size_t kRingBytes = kAesHelperRingBytes;
std::atomic<std::uint64_t> gHelpersStarted{0};  // a count, never a decision
// What the helper takes into the HMAC in one call.
constexpr std::size_t kHelperPieceBytes = 65536;
static_assert(kPieceBytes <= kRingBytes / 2, "a piece always fits once half the ring is free");

void RunHelper(TAesPlatform& platform, TAesHelper& h) {
  std::uint64_t taken = 0;
  for (;;) {
    if (h.Abandoned.load(std::memory_order_relaxed)) return;
    const std::uint64_t written = h.Written.load();
    if (written == taken) {
      std::unique_lock<std::mutex> lock(h.Lock);
      h.HelperWaiting.store(true);
      h.Wake.wait(lock, [&] {
        return h.Closing || h.Abandoned.load(std::memory_order_relaxed) || h.Written.load() != taken;
      });
      h.HelperWaiting.store(false, std::memory_order_relaxed);
      if (h.Written.load() == taken) return;  // closed (or given up), all taken
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(taken % kRingBytes);
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({written - taken, kRingBytes - at, kHelperPieceBytes}));
    if (!h.HmacFailed.load(std::memory_order_relaxed) &&
        !PlatformHmacUpdate(platform, h.Ring.get() + at, n)) {
      h.HmacFailed.store(true, std::memory_order_relaxed);
    }
    taken += n;
    h.Taken.store(taken);
    if (h.WriterWaiting.load() && kRingBytes - (h.Written.load() - taken) >= kRingBytes / 2) {
      std::lock_guard<std::mutex> lock(h.Lock);
      h.Wake.notify_all();
    }
  }
}

// Puts `bytes` (at most kPieceBytes) of encrypted data into the ring, once
// there is room, and wakes a sleeping helper when it has enough to do.
void FeedHelper(TAesHelper& h, const std::uint8_t* data, std::size_t bytes) {
  const std::uint64_t written = h.Written.load(std::memory_order_relaxed);
  if (kRingBytes - (written - h.Taken.load()) < bytes) {
    std::unique_lock<std::mutex> lock(h.Lock);
    h.WriterWaiting.store(true);
    h.Wake.wait(lock, [&] { return kRingBytes - (written - h.Taken.load()) >= kRingBytes / 2; });
    h.WriterWaiting.store(false, std::memory_order_relaxed);
  }
  const std::size_t at = static_cast<std::size_t>(written % kRingBytes);
  const std::size_t first = std::min(bytes, kRingBytes - at);
  std::memcpy(h.Ring.get() + at, data, first);
  std::memcpy(h.Ring.get(), data + first, bytes - first);
  h.Written.store(written + bytes);
  if (h.HelperWaiting.load() && written + bytes - h.Taken.load() >= kRingBytes / 4) {
    std::lock_guard<std::mutex> lock(h.Lock);
    h.Wake.notify_all();
  }
}

// Ends the helper's thread: after the rest of the data (Closing), or at
// once (Abandoned). The cipher is the caller's alone afterwards.
void StopHelper(TAesCipher& cipher, bool abandon) {
  TAesHelper* h = cipher.Helper;
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(h->Lock);
    h->Closing = true;
    if (abandon) h->Abandoned.store(true, std::memory_order_relaxed);
    h->Wake.notify_all();
  }
  h->Thread.join();
}

}  // namespace

bool AesStartHelper(TAesCipher& cipher) {
  if (cipher.Helper != nullptr || cipher.Finished) return false;
  auto* h = new (std::nothrow) TAesHelper;
  if (h == nullptr) return false;
  h->Ring.reset(new (std::nothrow) std::uint8_t[kRingBytes]);
  if (h->Ring == nullptr) {
    delete h;
    return false;
  }
  try {
    TAesPlatform& platform = *cipher.Platform;
    h->Thread = std::thread([&platform, h] { RunHelper(platform, *h); });
  } catch (const std::system_error&) {
    delete h;
    return false;
  }
  cipher.Helper = h;
  gHelpersStarted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool AesHelperRunning(const TAesCipher& cipher) { return cipher.Helper != nullptr; }
std::uint64_t AesHelpersStarted() { return gHelpersStarted.load(std::memory_order_relaxed); }

// Both passes over the data (the code and the keystream) go a piece of
// kPieceBytes at a time, so that the second finds the piece in the cache.
// With a helper, the code's pass is the helper's: the piece is handed to it
// before it is decrypted in place.
bool AesDecrypt(TAesCipher& cipher, std::uint8_t* data, std::size_t bytes) {
  if (cipher.Finished) return false;
  for (std::size_t at = 0; at < bytes; at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, bytes - at);
    if (cipher.Helper != nullptr) {
      FeedHelper(*cipher.Helper, data + at, n);
    } else if (!PlatformHmacUpdate(*cipher.Platform, data + at, n)) {
      return false;
    }
    if (!ApplyKeystream(cipher, data + at, n)) return false;
  }
  return true;
}

bool AesEncrypt(TAesCipher& cipher, std::uint8_t* data, std::size_t bytes) {
  if (cipher.Finished) return false;
  for (std::size_t at = 0; at < bytes; at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, bytes - at);
    if (!ApplyKeystream(cipher, data + at, n) || !PlatformHmacUpdate(*cipher.Platform, data + at, n)) {
      return false;
    }
  }
  return true;
}

bool AesFinish(TAesCipher& cipher, std::uint8_t mac[kAesMacBytes]) {
  if (cipher.Finished) return false;
  cipher.Finished = true;
  bool helped = true;
  if (cipher.Helper != nullptr) {
    StopHelper(cipher, false);
    helped = !cipher.Helper->HmacFailed.load(std::memory_order_relaxed);
    delete cipher.Helper;
    cipher.Helper = nullptr;
  }
  std::uint8_t full[kSha1Bytes];
  const bool done = PlatformHmacFinish(*cipher.Platform, full) && helped;
  std::memcpy(mac, full, kAesMacBytes);
  return done;
}

void AesDestroy(TAesCipher* cipher) {
  if (cipher == nullptr) return;
  if (cipher->Helper != nullptr) {
    StopHelper(*cipher, true);
    delete cipher->Helper;
  }
  PlatformAesEnd(cipher->Platform);
  Wipe(cipher->Keystream, sizeof cipher->Keystream);
  delete cipher;
}

#else  // no cryptography in this build: every cipher is refused

TAesCipher* AesCreate(std::uint8_t, const std::uint8_t*, std::size_t, const std::uint8_t*,
                      std::uint8_t verifier[kAesVerifierBytes], TAesStatus& status) {
  std::memset(verifier, 0, kAesVerifierBytes);
  status = TAesStatus::Failed;
  return nullptr;
}
bool AesDecrypt(TAesCipher&, std::uint8_t*, std::size_t) { return false; }
bool AesEncrypt(TAesCipher&, std::uint8_t*, std::size_t) { return false; }
bool AesFinish(TAesCipher&, std::uint8_t*) { return false; }
bool AesStartHelper(TAesCipher&) { return false; }
bool AesHelperRunning(const TAesCipher&) { return false; }
std::uint64_t AesHelpersStarted() { return 0; }
void AesDestroy(TAesCipher*) {}

#endif

}  // namespace kelo
