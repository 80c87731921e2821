/*
 * Pushes shared pointers onto a global linked list that is never popped, so their reference counts
 * can't reach zero.
 */
#include "base/keep_forever.h"

#include <atomic>

namespace vorn {

namespace {

struct Kept {
  std::shared_ptr<const void> what;
  Kept* next;
};
std::atomic<Kept*> g_kept{nullptr};

}  // namespace

void keep_forever(std::shared_ptr<const void> what) {
  if (!what) return;
  auto* k = new Kept{std::move(what), g_kept.load(std::memory_order_relaxed)};
  // A failed exchange stores the current head in k->next, so the retry links to the right node.
  while (!g_kept.compare_exchange_weak(k->next, k, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace vorn
