#include "extract/aes_entries.h"

#include "catalogue/archive_reads.h"
#include "context/context.h"
#include "context/results.h"
#include "crypt/aes_crypt.h"
#include "extract/entry_decoding.h"
#include "extract/entry_output.h"
#include "extract/stream_buffers.h"

namespace kelo {
namespace {

// Below this much data, starting and ending a helper thread costs about
// what it saves.
constexpr std::uint64_t kAesHelperMinBytes = std::uint64_t{1} << 20;

constexpr std::string_view kCryptographyFailed =
    " cannot be decrypted: the system's cryptography failed!";

}  // namespace

void TReleaseAesCipher::operator()(TAesCipher* cipher) const { AesDestroy(cipher); }

bool EntryIsAes(const TZipContext& Ctx) { return Ctx.EntryMethod == kMethodAes; }

std::uint64_t EncryptionOverheadBytes(const TZipContext& Ctx) {
  return EntryIsAes(Ctx) ? AesOverheadBytes(Ctx.EntryAesStrength) : kEncryptionHeaderBytes;
}

std::int32_t AesHeaderBytes(const TZipContext& Ctx) {
  return static_cast<std::int32_t>(AesSaltBytes(Ctx.EntryAesStrength) + kAesVerifierBytes);
}

TAesStart StartAesEntry(TZipContext& Ctx, const std::uint8_t* header, std::string_view name) {
  Ctx.AesCipher.reset();
  Ctx.AesCodeMatched = false;
  Ctx.AesCodeFailed = false;
  // As with the traditional cipher, no password matches nothing.
  if (Ctx.Password.empty()) return TAesStart::kPassword;
  std::uint8_t verifier[kAesVerifierBytes] = {};
  TAesStatus status = TAesStatus::Ok;
  Ctx.AesCipher.reset(AesCreate(Ctx.EntryAesStrength,
                                reinterpret_cast<const std::uint8_t*>(Ctx.Password.data()),
                                Ctx.Password.size(), header, verifier, status));
  if (Ctx.AesCipher == nullptr) {
    if (status == TAesStatus::OutOfMemory) {
      Fail(Ctx, 5, kNoMemoryToDecode, name, text::kSpaceBang);
    } else {
      Fail(Ctx, 2, name, kCryptographyFailed);
    }
    return TAesStart::kFailed;
  }
  const std::uint8_t* stored = header + AesSaltBytes(Ctx.EntryAesStrength);
  if (verifier[0] != stored[0] || verifier[1] != stored[1]) {
    Ctx.AesCipher.reset();
    return TAesStart::kPassword;
  }
  // A large entry's code on a thread of its own, when the caller allowed
  // threads; without one (none to be had) it is computed here, as ever.
  if (Ctx.AesHelperAllowed && EntryDataBytes(Ctx) >= kAesHelperMinBytes) {
    AesStartHelper(*Ctx.AesCipher);
  }
  return TAesStart::kReady;
}

bool DecryptAesBytes(TZipContext& Ctx, std::int32_t at, std::int32_t count) {
  if (count <= 0 || Ctx.AesCipher == nullptr) return true;
  if (AesDecrypt(*Ctx.AesCipher, Ctx.ArchiveBuffer + at, static_cast<std::size_t>(count))) {
    return true;
  }
  Fail(Ctx, 2, Ctx.CurrentFileName, kCryptographyFailed);
  return false;
}

void FinishAesEntry(TZipContext& Ctx) {
  if (Ctx.AesCipher == nullptr) return;
  // Whatever the producer did not read (bytes behind the end of its
  // stream) is covered by the code too: it is loaded, and so taken in, up
  // to where the code starts.
  while (!Ctx.InputEnded) {
    Ctx.ArchiveBufferIndex = Ctx.ArchiveBufferFill;
    RefillArchiveBuffer(Ctx);
    if (Ctx.ResultCode != 0) return;
  }
  std::uint8_t computed[kAesMacBytes] = {};
  if (!AesFinish(*Ctx.AesCipher, computed)) {
    Fail(Ctx, 2, Ctx.CurrentFileName, kCryptographyFailed);
    return;
  }
  std::uint8_t stored[kAesMacBytes] = {};
  // The code is read where the central record puts it; a file that ends
  // before it holds no code, and the entry cannot be trusted.
  const bool dataWhole = static_cast<std::uint64_t>(Ctx.ArchiveBufferPos) +
                             static_cast<std::uint64_t>(Ctx.ArchiveBufferFill) >=
                         Ctx.AesCodeOffset;
  const std::int32_t got =
      dataWhole ? ReadArchiveAt(Ctx, Ctx.AesCodeOffset, stored, kAesMacBytes) : 0;
  if (got < 0) {
    Fail(Ctx, 3, text::kErrorReading, Ctx.ArchiveName, text::kSpaceBang);
    return;
  }
  std::uint8_t differ = got == static_cast<std::int32_t>(kAesMacBytes) ? 0 : 1;
  for (std::size_t i = 0; i < kAesMacBytes; ++i) differ |= computed[i] ^ stored[i];
  Ctx.AesCodeMatched = differ == 0;
  Ctx.AesCodeFailed = differ != 0;
  if (Ctx.AesCodeFailed) Ctx.StreamDamaged = true;
}

}  // namespace kelo
