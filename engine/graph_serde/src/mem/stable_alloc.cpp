/*
 * Creates an arena with one holder and deletes it when the last releases.
 */
#include "graph_serde/mem/stable_alloc.h"

namespace vorn::graph_serde {

StableAllocRef StableAlloc::create() { return StableAllocRef(new StableAlloc(), StableAllocRef::Adopt{}); }

void StableAllocRef::destroy(StableAlloc* arena) { delete arena; }

}  // namespace vorn::graph_serde
