// SparseIndices: the open-addressing index table of a `StableMap`. Slots hold entry numbers
// only (no hashes, no keys), in the narrowest width the entry count allows.
//
//   slots:  [ 2 ][ ∅ ][ 0 ][ 3 ][ 1 ][ ∅ ] ... [ ∅ ]     16 × u8 for a new map
//              ▲ home slot = hash & (slot_count - 1); probe forward (+1, wrapping)
//
// The empty marker has every bit set (0xFF, 0xFFFF, 0xFFFFFFFF), so 8-bit slots serve up to
// 255 entries, 16-bit ones up to 65,535 and 32-bit ones up to 4,294,967,295. There are no
// deletions and hence no tombstones: every slot between a key's home slot and its entry's
// slot is occupied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vorn::graph_serde {

class SparseIndices {
 public:
  enum class Width : uint8_t { U8, U16, U32 };

  // Returned by `slot` for an empty slot, whatever the width.
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;

  // 16 empty 8-bit slots.
  SparseIndices() : SparseIndices(Width::U8, 16) {}
  // `slot_count` empty slots (a power of two, at least 16).
  SparseIndices(Width width, size_t slot_count);
  // Sized so that `n` entries fit without doubling or widening.
  static SparseIndices with_capacity(size_t n);

  SparseIndices(SparseIndices&& o) noexcept
      : width_(o.width_), slot_count_(std::exchange(o.slot_count_, 0)), slots_(std::exchange(o.slots_, nullptr)) {}
  SparseIndices& operator=(SparseIndices&& o) noexcept {
    if (this != &o) {
      release();
      width_ = o.width_;
      slot_count_ = std::exchange(o.slot_count_, 0);
      slots_ = std::exchange(o.slots_, nullptr);
    }
    return *this;
  }
  SparseIndices(const SparseIndices&) = delete;
  SparseIndices& operator=(const SparseIndices&) = delete;
  ~SparseIndices() { release(); }

  Width width() const { return width_; }
  size_t slot_count() const { return slot_count_; }  // 0 only after a move
  static constexpr uint64_t max_entries(Width w) {
    return w == Width::U8 ? 0xFF : w == Width::U16 ? 0xFFFF : 0xFFFFFFFF;
  }

  // Entry number in slot `pos`, or kEmpty.
  uint32_t slot(size_t pos) const {
    switch (width_) {
      case Width::U8: return widen(static_cast<const uint8_t*>(slots_)[pos]);
      case Width::U16: return widen(static_cast<const uint16_t*>(slots_)[pos]);
      case Width::U32: break;
    }
    return static_cast<const uint32_t*>(slots_)[pos];
  }

  struct Probe {
    bool found;
    size_t pos;      // the matching slot, or the first empty one met
    uint32_t entry;  // when found
  };

  // Reads slots from the home slot of `hash` until `is_key(entry)` holds or an empty slot
  // ends the run; at most slot_count slots are read.
  template <class IsKey>
  Probe probe(uint64_t hash, IsKey&& is_key) const {
    switch (width_) {
      case Width::U8: return probe_as<uint8_t>(hash, is_key);
      case Width::U16: return probe_as<uint16_t>(hash, is_key);
      case Width::U32: break;
    }
    return probe_as<uint32_t>(hash, is_key);
  }

  // First empty slot from the home slot of `hash`.
  size_t find_empty(uint64_t hash) const {
    return probe(hash, [](uint32_t) { return false; }).pos;
  }

  void set(size_t pos, uint32_t entry) {
    switch (width_) {
      case Width::U8: static_cast<uint8_t*>(slots_)[pos] = static_cast<uint8_t>(entry); return;
      case Width::U16: static_cast<uint16_t*>(slots_)[pos] = static_cast<uint16_t>(entry); return;
      case Width::U32: static_cast<uint32_t*>(slots_)[pos] = entry; return;
    }
  }

 private:
  template <class U>
  static uint32_t widen(U v) {
    return v == static_cast<U>(~U{0}) ? kEmpty : v;
  }

  template <class U, class IsKey>
  Probe probe_as(uint64_t hash, IsKey& is_key) const {
    const U* s = static_cast<const U*>(slots_);
    const size_t mask = slot_count_ - 1;
    size_t pos = static_cast<size_t>(hash) & mask;
    for (size_t n = 0; n < slot_count_; ++n) {
      const U v = s[pos];
      if (v == static_cast<U>(~U{0})) return {false, pos, kEmpty};
      if (is_key(uint32_t{v})) return {true, pos, v};
      pos = (pos + 1) & mask;
    }
    return {false, slot_count_, kEmpty};
  }

  void release();

  Width width_;
  size_t slot_count_;
  void* slots_;  // slot_count_ slots of the width's type, on the heap
};

}  // namespace vorn::graph_serde
