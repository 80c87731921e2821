/*
 * Allocates, sizes and frees the slot array behind the index table. Capacity requests settle slot
 * count and width up front, so the map's growth step finds nothing to do for n entries.
 */
#include "graph_serde/mem/sparse_indices.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::graph_serde {

namespace {

size_t slot_bytes(SparseIndices::Width w) {
  switch (w) {
    case SparseIndices::Width::U8: return 1;
    case SparseIndices::Width::U16: return 2;
    case SparseIndices::Width::U32: break;
  }
  return 4;
}

}  // namespace

SparseIndices::SparseIndices(Width width, size_t slot_count)
    : width_(width), slot_count_(slot_count), slots_(nullptr) {
  const size_t bytes = slot_count * slot_bytes(width);
  if (bytes == 0) return;
  slots_ = ::operator new(bytes, std::nothrow);
  if (slots_ == nullptr) fatal(fmt::format("memory allocation of {} bytes failed", bytes));
  // All bits set marks an empty slot at each width, so one byte fill serves all three.
  std::memset(slots_, 0xFF, bytes);  // every slot empty
}

SparseIndices SparseIndices::with_capacity(size_t n) {
  if (n == 0) return SparseIndices();
  // A third more slots keeps the load within 3/4: n = 13 gives 17, rounded up to 32 slots.
  const size_t c = n + n / 3;
  const size_t slots = std::bit_ceil(std::max<size_t>(16, c));
  const Width width = n <= 254 ? Width::U8 : n <= 65534 ? Width::U16 : Width::U32;
  return SparseIndices(width, slots);
}

void SparseIndices::release() {
  if (slots_ != nullptr) ::operator delete(slots_);
  slots_ = nullptr;
  slot_count_ = 0;
}

}  // namespace vorn::graph_serde
