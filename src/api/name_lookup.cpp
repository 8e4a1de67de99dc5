#include "api/name_lookup.h"

#include <cstring>

namespace kelo::api {
namespace {

inline std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0x7FB5D329728EA185ull;
  h ^= h >> 27;
  h *= 0x81DADEF4BC2DD44Dull;
  h ^= h >> 33;
  return h;
}

// Up to eight bytes of a name as a word, zero-padded, backslashes made
// slashes: the bytes of x are zero exactly where the name has a backslash
// (the padding gives 0x5C there), found without a branch or a carry from
// byte to byte.
inline std::uint64_t KeyWord(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  const std::uint64_t x = w ^ 0x5C5C5C5C5C5C5C5Cull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t zero = ~(((x & ~kHigh) + ~kHigh) | x) & kHigh;  // 0x80 per zero byte
  return w ^ ((zero >> 7) * static_cast<std::uint64_t>('\\' ^ '/'));
}

}  // namespace

std::uint64_t TNameLookup::HashOf(std::string_view name) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  std::size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) h = Mix(h ^ KeyWord(name.data() + at, 8));
  if (at < name.size()) h = Mix(h ^ KeyWord(name.data() + at, name.size() - at));
  return Mix(h);
}

bool TNameLookup::SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '\\' ? '/' : a[i];
    const char y = b[i] == '\\' ? '/' : b[i];
    if (x != y) return false;
  }
  return true;
}

void TNameLookup::Insert(std::uint32_t number, std::string_view name) {
  const std::size_t mask = slots_.size() - 1;
  const auto hash = static_cast<std::uint32_t>(HashOf(name));
  std::size_t at = hash & mask;
  // Linear probing; a key entered again stays behind the first one, which
  // is therefore the one found.
  while (slots_[at].number != 0) at = (at + 1) & mask;
  slots_[at] = {number + 1, hash};
}

void TNameLookup::Build(std::uint32_t count, const void* owner, NameOf nameOf,
                        bool (*hasOther)(const void* owner, std::uint32_t entry)) {
  std::vector<std::uint8_t> other(count);
  std::size_t keys = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    other[i] = hasOther(owner, i) ? 1 : 0;
    keys += 1 + other[i];
  }
  std::size_t size = 64;
  while (size < 2 * keys) size *= 2;
  slots_.assign(size, Slot{});
  std::string scratch;
  for (std::uint32_t i = 0; i < count; ++i) {
    Insert(2 * i, nameOf(owner, 2 * i, scratch));
    if (other[i] != 0) Insert(2 * i + 1, nameOf(owner, 2 * i + 1, scratch));
  }
  built_ = true;
}

std::uint64_t TNameLookup::Find(std::string_view name, const void* owner, NameOf nameOf) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  const auto hash = static_cast<std::uint32_t>(HashOf(name));
  std::string scratch;
  std::uint64_t best = kNone;
  for (std::size_t at = hash & mask; slots_[at].number != 0; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.hash != hash) continue;
    const std::uint32_t number = slot.number - 1;
    if (!SameKey(nameOf(owner, number, scratch), name)) continue;
    // Of an entry's two names the stored one comes first; of two entries,
    // the first in the directory.
    const std::uint64_t entry = number / 2;
    if (entry < best) best = entry;
  }
  return best;
}

}  // namespace kelo::api
