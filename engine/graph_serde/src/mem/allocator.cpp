/*
 * Takes over when the inline bump path finds no room: gets a chunk from the heap, places the block
 * in it and decides whether that chunk becomes the current one. Interned strings go through the
 * same placement path, so they live as long as the blocks. The destructor walks the single list
 * that holds regular and own-size chunks alike.
 */
#include "graph_serde/mem/allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::graph_serde {

// Sits at the start of every chunk; the payload follows at a 16-byte boundary.
struct alignas(16) Allocator::ChunkHeader {
  ChunkHeader* prev;
  size_t payload_size;
};

namespace {

constexpr size_t kFirstChunk = 4096 - sizeof(void*) * 2;
constexpr size_t kMaxChunk = size_t{4} << 20;

[[noreturn]] void out_of_memory(size_t size) {
  fatal(fmt::format("memory allocation of {} bytes failed", size));
}

}  // namespace

Allocator::~Allocator() {
  ChunkHeader* c = chunks_;
  while (c != nullptr) {
    ChunkHeader* prev = c->prev;
    // Lifts any poison left on the unused tail before the heap takes the chunk back.
    VORN_ARENA_UNPOISON(c + 1, c->payload_size);
    std::free(c);
    c = prev;
  }
}

void* Allocator::alloc_slow(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) fatal("arena alignment is not a power of two");
  // Room for the block wherever the chunk's payload lands relative to `align`.
  const size_t slack = align > alignof(ChunkHeader) ? align - 1 : 0;
  // Keeps both size + slack and the later header addition from wrapping.
  if (size > SIZE_MAX - slack - sizeof(ChunkHeader)) out_of_memory(size);
  const size_t need = size + slack;

  if (next_chunk_size_ == 0) next_chunk_size_ = kFirstChunk;
  // With a next size of 32640, a 10000-byte request gets its own chunk, while a 6000-byte one
  // starts a regular chunk.
  const bool own_chunk = need > next_chunk_size_ / 4 && need > kFirstChunk;
  const size_t payload = own_chunk ? need : std::max(need, next_chunk_size_);

  auto* chunk = static_cast<ChunkHeader*>(std::malloc(sizeof(ChunkHeader) + payload));
  if (chunk == nullptr) out_of_memory(sizeof(ChunkHeader) + payload);
  chunk->payload_size = payload;
  ++chunk_count_;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(chunk + 1);
  const uintptr_t p = (begin + align - 1) & ~(uintptr_t{align} - 1);
  VORN_ARENA_POISON(chunk + 1, payload);
  VORN_ARENA_UNPOISON(reinterpret_cast<void*>(p), size);
  bytes_placed_ += size;

  if (own_chunk && chunks_ != nullptr) {
    // Keep bumping in the current chunk: link the big one right behind it.
    chunk->prev = chunks_->prev;
    chunks_->prev = chunk;
  } else {
    // An own-size chunk lands here only when it is the first; next_chunk_size_ then stays as it
    // was.
    chunk->prev = chunks_;
    chunks_ = chunk;
    cur_ = p + size;
    end_ = begin + payload;
    if (!own_chunk) next_chunk_size_ = std::min(next_chunk_size_ * 2, kMaxChunk);
  }
  return reinterpret_cast<void*>(p);
}

std::string_view Allocator::intern_str(std::string_view text) {
  if (!interned_.empty()) {
    auto it = interned_.find(text);
    if (it != interned_.end()) return *it;
  }
  auto* copy = static_cast<char*>(alloc_layout(text.size(), 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  std::string_view stored(copy, text.size());
  // The set must hold the arena's view, since the caller's text may not outlive this call.
  interned_.insert(stored);
  return stored;
}

}  // namespace vorn::graph_serde
