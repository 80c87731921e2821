// A small open-addressing hash map for the sessions' identity tables (object address → id,
// string storage → id, adopted objects): linear probing over one slot array kept at most half
// full, erasure by backward shift (no tombstones). Keys are compared with ==; `Hash` gives a
// well-mixed 64-bit hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::graph_serde::detail {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

struct PtrHash {
  uint64_t operator()(const void* p) const { return mix64(reinterpret_cast<uintptr_t>(p)); }
};

template <class K, class V, class Hash>
class FlatMap {
 public:
  V* find(const K& key) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  const V* find(const K& key) const { return const_cast<FlatMap*>(this)->find(key); }

  // (value, inserted): the stored value when the key is present, else `value` stored.
  std::pair<V*, bool> try_emplace(const K& key, V value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key, std::move(value), true};
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) return {&s.value, false};
    }
  }

  void erase(const K& key) {
    if (size_ == 0) return;
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return;
      if (slots_[i].key == key) break;
    }
    // Backward shift: move later members of the probe run into the hole when their home
    // slot does not lie strictly between the hole and their position.
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      if (!slots_[j].used) break;
      const size_t h = home(slots_[j].key);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
  }

  size_t size() const { return size_; }

  // Drops every member for which `pred(key, value)` holds, rebuilding the table in place.
  template <class Pred>
  void erase_if(Pred pred) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size(), Slot{});
    size_ = 0;
    for (Slot& s : old)
      if (s.used && !pred(s.key, s.value)) try_emplace(s.key, std::move(s.value));
  }

 private:
  struct Slot {
    K key{};
    V value{};
    bool used = false;
  };

  size_t home(const K& key) const { return static_cast<size_t>(Hash{}(key)) & mask_; }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (Slot& s : old)
      if (s.used) try_emplace(s.key, std::move(s.value));
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace vorn::graph_serde::detail
