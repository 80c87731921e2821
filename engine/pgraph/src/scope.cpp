#include "pgraph/scope.h"

#include <algorithm>
#include <cstring>

namespace vorn::pgraph {

SymbolCore& SymbolCore::create(StableAlloc& arena, std::string_view name) {
  return arena.alloc(SymbolCore(arena, arena.intern_str(name)));
}

void SymbolCore::add_alias_target(SymbolCore* target) {
  for (size_t i = 0; i < len_; ++i)
    if (alias_target(i) == target) return;
  if (len_ == 0) {
    first_ = target;
    len_ = 1;
    return;
  }
  const uint32_t extra = len_ - 1;
  if (extra == more_cap_) {
    const uint32_t cap = more_cap_ == 0 ? 2 : more_cap_ * 2;
    auto** grown = static_cast<SymbolCore**>(arena_->alloc_layout(cap * sizeof(SymbolCore*), alignof(SymbolCore*)));
    if (extra != 0) std::memcpy(grown, more_, extra * sizeof(SymbolCore*));
    more_ = grown;
    more_cap_ = cap;
  }
  more_[extra] = target;
  ++len_;
}

}  // namespace vorn::pgraph
