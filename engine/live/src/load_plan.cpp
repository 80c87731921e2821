#include "live/load_plan.h"

#include <limits>
#include <utility>

#include "live/error.h"
#include "live/session_config.h"
#include "pgraph/module.h"

namespace vorn::live {

bool OrderedStrSet::insert(std::string text) {
  if (!index_.insert(text).second) return false;
  items_.push_back(std::move(text));
  return true;
}

void LoadEta::add_module_deps(const pgraph::ModuleCore& root, CountedPaths& counted) {
  using Iter = pgraph::ModuleSet::const_iterator;
  // Depth first with an explicit stack (import chains can be as long as the project): a
  // module is counted when first reached, then its imports are visited in the set's order.
  std::vector<std::pair<Iter, Iter>> stack;
  auto visit = [&](const pgraph::ModuleCore& m) {
    if (!counted.insert(m.logical_path()).second) return;
    if (modules != std::numeric_limits<uint64_t>::max()) ++modules;
    const int64_t add = std::max<int64_t>(m.load_time.count(), 0);
    int64_t sum;
    if (__builtin_add_overflow(load_time.count(), add, &sum)) sum = std::numeric_limits<int64_t>::max();
    load_time = std::chrono::nanoseconds(sum);
    const pgraph::ModuleSet& imports = m.iter_imported();
    stack.emplace_back(imports.begin(), imports.end());
  };
  visit(root);
  while (!stack.empty()) {
    auto& [it, end] = stack.back();
    if (it == end) {
      stack.pop_back();
      continue;
    }
    const pgraph::ModuleCore* next = *it;
    ++it;
    visit(*next);  // may grow the stack: `it` is not used after this
  }
}

void encode(MsgWriter& w, const LoadEta& e) {
  w.put_varint(e.modules);
  put_strict_duration(w, e.load_time);
}

void decode(MsgReader& r, LoadEta& e) {
  e.modules = r.get_varint<uint64_t>();
  e.load_time = get_strict_duration(r);
}

void encode(MsgWriter& w, const LoadPlan& p) {
  w.put(p.collect_filter, p.report_savings, p.collect_paths);
  w.put(p.names.items());
  w.put(p.eta_all, p.eta_loaded);
}

void decode(MsgReader& r, LoadPlan& p) {
  r.get(p.collect_filter, p.report_savings, p.collect_paths);
  const size_t n = r.get_count();
  p.names = OrderedStrSet();
  // A repeated name is one element of the set.
  for (size_t i = 0; i < n; ++i) p.names.insert(r.get_str());
  r.get(p.eta_all, p.eta_loaded);
}

std::vector<uint8_t> LoadPlan::encode() const { return encode_msg(*this); }

LoadPlan LoadPlan::decode(std::span<const uint8_t> bytes) {
  return decode_or_encoding_error<LoadPlan>([&] { return decode_msg_exact<LoadPlan>(bytes); });
}

}  // namespace vorn::live
