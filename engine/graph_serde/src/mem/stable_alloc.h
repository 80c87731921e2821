// The arena of a program graph (`StableAlloc`), its counted handle (`StableAllocRef`) and
// the owning handle of one value placed in it (`StableBox`).
//
//   StableAllocRef ─┐                     StableAlloc (heap, never moves)
//   StableAllocRef ─┼──── counted ──────► ┌──────────────┬──────────────────────────┐
//   StableAllocRef ─┘                     │ holders (int)│ Allocator                │
//                                         └──────────────┤  chunks ─► [blocks...]   │
//   StableVec / StableMap / StableBox ── plain pointer ─►│  interned strings        │
//                                                        └──────────────────────────┘
//
// Values placed in an arena never move and are never freed one by one; all memory goes back
// to the heap when the last `StableAllocRef` is released, and no destructor of a placed value
// runs then. A value that owns memory outside the arena is owned by a `StableBox` or sits in
// a stable container, whose destruction runs the value's destructor in place.
//
// Containers and boxes hold the arena by plain pointer and do not keep it alive: whoever keeps
// them together with a handle releases them first and the handle last. The holder count is
// not atomic; an arena and everything in it belong to one thread at a time.
//
// Constructors that would be called `new` are spelled `create` here (`new` is reserved).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "graph_serde/mem/allocator.h"

namespace vorn::graph_serde {

class StableAllocRef;

class StableAlloc {
 public:
  // A new, empty arena: no chunk is taken until the first placement.
  static StableAllocRef create();

  StableAlloc(const StableAlloc&) = delete;
  StableAlloc& operator=(const StableAlloc&) = delete;

  // An uninitialised block, never moved, valid until the arena goes. `align` is a power of two.
  void* alloc_layout(size_t size, size_t align) { return allocator_.alloc_layout(size, align); }

  // Moves `value` into a block of its own; its destructor is never run by the arena.
  template <class T>
  std::remove_cvref_t<T>& alloc(T&& value) {
    using U = std::remove_cvref_t<T>;
    return *::new (alloc_layout(sizeof(U), alignof(U))) U(std::forward<T>(value));
  }

  // `len` zero bytes, alignment 1.
  std::span<uint8_t> alloc_bytes_zeroed(size_t len) {
    auto* p = static_cast<uint8_t*>(alloc_layout(len, 1));
    if (len != 0) std::memset(p, 0, len);
    return {p, len};
  }

  std::string_view intern_str(std::string_view text) { return allocator_.intern_str(text); }

  Allocator& allocator() { return allocator_; }
  const Allocator& allocator() const { return allocator_; }

  // Number of live handles.
  size_t holders() const { return holders_; }

 private:
  friend class StableAllocRef;
  StableAlloc() = default;
  ~StableAlloc() = default;

  size_t holders_ = 0;
  // The arena object itself lives in a heap block of its own, so the allocator's address is
  // fixed for the arena's life.
  Allocator allocator_;
};

// Shared ownership of a `StableAlloc`. Copying adds a holder, destruction removes one; the
// last one destroys the arena. A handle can also be made from a plain reference to a live
// arena (a decoder that was given the arena keeps it alive this way).
class StableAllocRef {
 public:
  StableAllocRef() = default;
  explicit StableAllocRef(StableAlloc& arena) : p_(&arena) { ++p_->holders_; }
  StableAllocRef(const StableAllocRef& o) : p_(o.p_) {
    if (p_ != nullptr) ++p_->holders_;
  }
  StableAllocRef(StableAllocRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StableAllocRef& operator=(StableAllocRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~StableAllocRef() { reset(); }

  void reset() {
    if (p_ == nullptr) return;
    StableAlloc* arena = std::exchange(p_, nullptr);
    if (--arena->holders_ == 0) destroy(arena);
  }

  StableAlloc* get() const { return p_; }
  StableAlloc& operator*() const { return *p_; }
  StableAlloc* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const StableAllocRef& a, const StableAllocRef& b) { return a.p_ == b.p_; }

 private:
  friend class StableAlloc;
  struct Adopt {};
  StableAllocRef(StableAlloc* fresh, Adopt) : p_(fresh) { p_->holders_ = 1; }
  // Out of line: the last release is rare, and frees every chunk.
  static void destroy(StableAlloc* arena);

  StableAlloc* p_ = nullptr;
};

// Owns one value placed in an arena: destroying the box runs the value's destructor in
// place, exactly once, and leaves its memory to the arena. The box does not keep the arena
// alive. A moved-from box is empty and destroys nothing.
template <class T>
class StableBox {
 public:
  using element_type = T;

  static StableBox create(StableAlloc& arena, T value) { return StableBox(&arena.alloc(std::move(value))); }

  // Adopts a value already constructed in an arena block (the decoder builds objects in place
  // before a container takes them over).
  static StableBox from_raw(T* value) { return StableBox(value); }

  // Gives up ownership without destroying the value.
  T* into_raw() && { return std::exchange(p_, nullptr); }

  StableBox(StableBox&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StableBox& operator=(StableBox&& o) noexcept {
    if (this != &o) {
      destroy();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  StableBox(const StableBox&) = delete;
  StableBox& operator=(const StableBox&) = delete;
  ~StableBox() { destroy(); }

  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  explicit StableBox(T* p) : p_(p) {}
  void destroy() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->~T();
  }

  T* p_;
};

template <class T>
inline constexpr bool is_stable_box_v = false;
template <class T>
inline constexpr bool is_stable_box_v<StableBox<T>> = true;

}  // namespace vorn::graph_serde
