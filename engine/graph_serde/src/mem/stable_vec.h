// StableVec<T>: an append-only vector whose elements never move, in doubling chunks taken
// from a `StableAlloc` arena.
//
//   directory_ (arena) ─► [c0][c1][c2][c3]         k = 2
//                           │   │   │   └─► chunk 3: 32 elements (28..59)
//                           │   │   └─────► chunk 2: 16 elements (12..27)
//                           │   └─────────► chunk 1:  8 elements (4..11)
//                           └─────────────► chunk 0:  4 elements (0..3)
//
// Chunk j holds 2^(k+j) elements. Element i sits in chunk c - k at offset e - 2^c, where
// e = i + 2^k and c = floor(log2 e). Only the directory is ever copied (when it doubles; the
// old copy stays in the arena), so a reference to an element is valid until the vector is
// destroyed, and elements may be appended while others are referenced or iterated: the
// iterator rereads the length at every step and also yields what was appended meanwhile.
//
// Differences from std::vector: no removal, no copy, no reallocation; destruction runs the
// element destructors in index order. The vector does not keep its arena alive.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "graph_serde/mem/stable_alloc.h"

namespace vorn::graph_serde {

// Where element `index` lives in a vector whose chunk 0 holds 2^k elements.
struct ChunkPos {
  size_t chunk;
  size_t offset;
  friend bool operator==(const ChunkPos&, const ChunkPos&) = default;
};

constexpr ChunkPos stable_vec_position(uint64_t index, unsigned k) {
  const uint64_t e = index + (uint64_t{1} << k);
  const unsigned c = static_cast<unsigned>(std::bit_width(e)) - 1;
  return {c - k, e - (uint64_t{1} << c)};
}

// Outcome of `binary_search_by`: the index of a match, or where the target would go.
struct SearchResult {
  bool found;
  size_t index;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

template <class T>
class StableVec;

// Walks a vector in index order; `T` may be const. Reads the vector's length at every step.
template <class T>
class StableVecIter {
  using Vec = std::conditional_t<std::is_const_v<T>, const StableVec<std::remove_const_t<T>>,
                                 StableVec<std::remove_const_t<T>>>;

 public:
  using value_type = std::remove_const_t<T>;
  using difference_type = std::ptrdiff_t;
  using reference = T&;

  StableVecIter() = default;
  StableVecIter(Vec& vec, size_t index) : vec_(&vec), index_(index) {}

  // The next element, or nullptr at the end.
  T* next() {
    T* e = vec_->get(index_);
    if (e != nullptr) ++index_;
    return e;
  }
  size_t size_hint() const { return vec_->len() > index_ ? vec_->len() - index_ : 0; }
  size_t index() const { return index_; }

  T& operator*() const { return *vec_->get(index_); }
  T* operator->() const { return vec_->get(index_); }
  StableVecIter& operator++() {
    ++index_;
    return *this;
  }
  StableVecIter operator++(int) {
    StableVecIter old = *this;
    ++index_;
    return old;
  }
  friend bool operator==(const StableVecIter& it, std::default_sentinel_t) { return it.index_ >= it.vec_->len(); }

 private:
  Vec* vec_ = nullptr;
  size_t index_ = 0;
};

template <class T>
class StableVec {
 public:
  using value_type = T;

  // Empty, chunk 0 of 4 elements. Takes no memory until the first push.
  explicit StableVec(StableAlloc& arena) : arena_(&arena), k_(2) {}

  // Empty, with chunk 0 large enough for `n` elements (n <= 2^63).
  static StableVec with_capacity(StableAlloc& arena, uint64_t n) {
    check(n <= (uint64_t{1} << 63), "layout overflow");
    StableVec v(arena);
    if (n > 4) v.k_ = static_cast<uint8_t>(std::bit_width(n - 1));
    return v;
  }

  StableVec(StableVec&& o) noexcept
      : directory_(std::exchange(o.directory_, nullptr)),
        directory_capacity_(std::exchange(o.directory_capacity_, 0)),
        len_(std::exchange(o.len_, 0)),
        arena_(o.arena_),
        k_(o.k_) {}
  StableVec& operator=(StableVec&& o) noexcept {
    if (this != &o) {
      destroy_elements();
      directory_ = std::exchange(o.directory_, nullptr);
      directory_capacity_ = std::exchange(o.directory_capacity_, 0);
      len_ = std::exchange(o.len_, 0);
      arena_ = o.arena_;
      k_ = o.k_;
    }
    return *this;
  }
  StableVec(const StableVec&) = delete;
  StableVec& operator=(const StableVec&) = delete;
  ~StableVec() { destroy_elements(); }

  T& push(T value) { return emplace(std::move(value)); }

  template <class... Args>
  T& emplace(Args&&... args) {
    const ChunkPos pos = stable_vec_position(len_, k_);
    if (pos.offset == 0) [[unlikely]]
      add_chunk(pos.chunk);
    T* slot = directory_[pos.chunk] + pos.offset;
    ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    ++len_;
    return *slot;
  }

  // For vectors of boxes: places `value` in the arena and pushes the box that owns it.
  template <class U>
    requires std::is_same_v<T, StableBox<U>>
  T& push_box(U value) {
    return push(StableBox<U>::create(*arena_, std::move(value)));
  }

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }

  T* get(size_t index) {
    if (index >= len_) return nullptr;
    const ChunkPos pos = stable_vec_position(index, k_);
    return directory_[pos.chunk] + pos.offset;
  }
  const T* get(size_t index) const { return const_cast<StableVec*>(this)->get(index); }

  StableVecIter<T> iter() { return {*this, 0}; }
  StableVecIter<const T> iter() const { return {*this, 0}; }
  StableVecIter<T> begin() { return iter(); }
  StableVecIter<const T> begin() const { return iter(); }
  std::default_sentinel_t end() const { return {}; }

  // `compare(element)` answers whether the element orders before, equal to or after the
  // target (anything comparable with 0, e.g. std::strong_ordering). The number of probes
  // depends only on the length; among equal elements the last one is found.
  template <class F>
  SearchResult binary_search_by(F&& compare) const {
    if (len_ == 0) return {false, 0};
    size_t base = 0;
    size_t size = len_;
    while (size > 1) {
      const size_t half = size / 2;
      const size_t mid = base + half;
      if (!(compare(probe(mid)) > 0)) base = mid;
      size -= half;
    }
    const auto r = compare(probe(base));
    if (r == 0) return {true, base};
    if (r < 0) return {false, base + 1};
    return {false, base};
  }

  StableAlloc& arena() const { return *arena_; }

  // Layout, for tests: log2 of chunk 0's capacity, directory slots, chunks taken.
  unsigned k() const { return k_; }
  size_t directory_capacity() const { return directory_capacity_; }
  size_t chunk_count() const { return len_ == 0 ? 0 : stable_vec_position(len_ - 1, k_).chunk + 1; }
  const T* chunk(size_t j) const { return j < chunk_count() ? directory_[j] : nullptr; }

 private:
  const T& probe(size_t index) const {
    const T* e = get(index);
    check(e != nullptr, "index in bounds");
    return *e;
  }

  // Takes chunk `j` (growing the directory first when it has no slot for it).
  void add_chunk(size_t j) {
    if (j >= directory_capacity_) {
      const size_t cap = directory_capacity_ == 0 ? 4 : directory_capacity_ * 2;
      check(cap < (size_t{1} << 60), "layout overflow");
      auto** dir = static_cast<T**>(arena_->alloc_layout(cap * sizeof(T*), alignof(T*)));
      if (directory_ != nullptr) std::memcpy(dir, directory_, chunk_count() * sizeof(T*));
      directory_ = dir;
      directory_capacity_ = cap;
    }
    constexpr uint64_t kMaxElements = ((uint64_t{1} << 63) - alignof(T)) / sizeof(T);
    const size_t bits = k_ + j;
    check(bits < 63 && (uint64_t{1} << bits) <= kMaxElements, "layout overflow");
    directory_[j] = static_cast<T*>(arena_->alloc_layout((size_t{1} << bits) * sizeof(T), alignof(T)));
  }

  // Index order, chunk after chunk; the memory stays in the arena.
  void destroy_elements() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      size_t left = len_;
      for (size_t j = 0; left != 0; ++j) {
        const size_t n = std::min(left, size_t{1} << (k_ + j));
        for (size_t i = 0; i < n; ++i) directory_[j][i].~T();
        left -= n;
      }
    }
    len_ = 0;
  }

  T** directory_ = nullptr;
  size_t directory_capacity_ = 0;
  size_t len_ = 0;
  StableAlloc* arena_;
  uint8_t k_;
};

}  // namespace vorn::graph_serde
