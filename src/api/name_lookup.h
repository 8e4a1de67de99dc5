// The name index behind kelo_locate: every entry under its stored name and,
// where it differs, under the UTF-8 name kelo_entry_info gives it, both
// with '\' read as '/'. Built the first time a name is looked up, so that
// an archive that is only listed never pays for it; then a lookup costs the
// same whatever the number of entries.
//
// The index holds numbers only (2 i for the stored name of entry i, 2 i + 1
// for its UTF-8 name) and a part of each key's hash: a comparison reads the
// name itself, through the function the caller gives. Eight bytes a key.
//
// Owned by: the archive handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::api {

class TNameLookup {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // The name of key `number` (2 i or 2 i + 1); `scratch` may hold it.
  using NameOf = std::string_view (*)(const void* owner, std::uint32_t number,
                                      std::string& scratch);

  bool Built() const { return built_; }
  // Enters the entries 0..count-1 in order; for each, `hasOther` tells
  // whether its UTF-8 name differs from its stored name.
  void Build(std::uint32_t count, const void* owner, NameOf nameOf,
             bool (*hasOther)(const void* owner, std::uint32_t entry));
  // The first entry with a name whose key equals the key of `name`, or kNone.
  std::uint64_t Find(std::string_view name, const void* owner, NameOf nameOf) const;

  // The hash of a name's key ('\' read as '/').
  static std::uint64_t HashOf(std::string_view name);
  static bool SameKey(std::string_view a, std::string_view b);

 private:
  struct Slot {
    std::uint32_t number = 0;  // the key's number + 1; 0: empty
    std::uint32_t hash = 0;    // the low 32 bits of its hash
  };
  void Insert(std::uint32_t number, std::string_view name);

  std::vector<Slot> slots_;  // a power of two, at most half used
  bool built_ = false;
};

}  // namespace kelo::api
