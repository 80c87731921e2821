// The memory behind a `StableAlloc`: a bump arena over a chain of heap chunks, plus the
// set of strings interned in it.
//
// Everything in the `mem` folder lives in namespace `vorn::graph_serde` (the serializer
// in `core` shares it).
//
//   chunks_ ──► chunk N (current)                    chunk N-1           chunk 0
//               ┌────────┬──────────────┬─────────┐  ┌────────┬─────┐   ┌────────┬─────┐
//               │ header │ carved blocks│  free   │  │ header │ ... │ ◄ │ header │ ... │
//               └───┬────┴──────────────┴─────────┘  └───┬────┴─────┘   └────────┴─────┘
//                   │ prev               ▲cur_    ▲end_  │ prev
//                   └────────────────────────────────────┘
//
// A placement rounds `cur_` up to the alignment and moves it past the block; only when the
// current chunk has no room is a new chunk taken (out of line). Chunks double from 4 KiB to
// 4 MiB; a request too large for that gets a chunk of its own, which is linked into the chain
// without becoming current, so the free tail of the current chunk is not abandoned. Nothing
// is freed before the whole allocator goes. Under AddressSanitizer the free part of every
// chunk is poisoned, so a write past a block into space not yet handed out is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VORN_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define VORN_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#else
#define VORN_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#define VORN_ARENA_POISON(p, n) ((void)(p), (void)(n))
#endif

namespace vorn::graph_serde {

class Allocator {
 public:
  Allocator() = default;
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // An uninitialised block of `size` bytes aligned to `align` (a power of two). Zero-sized
  // requests get a valid aligned address too. Fatal when memory cannot be had.
  void* alloc_layout(size_t size, size_t align) {
    const uintptr_t room = end_ - cur_;
    const uintptr_t pad = (0 - cur_) & (align - 1);
    if (cur_ != 0 && size <= room && pad <= room - size) [[likely]] {
      const uintptr_t p = cur_ + pad;
      cur_ = p + size;
      bytes_placed_ += size;
      VORN_ARENA_UNPOISON(reinterpret_cast<void*>(p), size);
      return reinterpret_cast<void*>(p);
    }
    return alloc_slow(size, align);
  }

  // The arena's copy of `text`; equal texts share one copy (same address and length).
  std::string_view intern_str(std::string_view text);

  // Introspection for tests and benchmarks.
  size_t chunk_count() const { return chunk_count_; }
  size_t bytes_placed() const { return bytes_placed_; }  // sum of requested block sizes
  size_t interned_count() const { return interned_.size(); }

 private:
  struct ChunkHeader;

  void* alloc_slow(size_t size, size_t align);

  ChunkHeader* chunks_ = nullptr;  // newest first
  uintptr_t cur_ = 0;              // next free byte of the current chunk
  uintptr_t end_ = 0;              // end of the current chunk
  size_t next_chunk_size_ = 0;     // payload size of the next regular chunk
  size_t chunk_count_ = 0;
  size_t bytes_placed_ = 0;
  // Views into this arena; hashed and compared by content. Never iterated.
  std::unordered_set<std::string_view> interned_;
};

}  // namespace vorn::graph_serde
