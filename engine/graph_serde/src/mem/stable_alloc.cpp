#include "graph_serde/mem/stable_alloc.h"

namespace vorn::graph_serde {

StableAllocRef StableAlloc::create() { return StableAllocRef(new StableAlloc(), StableAllocRef::Adopt{}); }

}  // namespace vorn::graph_serde
