// The plan the master sends each vassal: what to collect, which modules to preload, and how
// long loading takes (`LoadEta`). Message form in docs/formats/run-config.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/msg_codec.h"
#include "lpath/logical_path.h"

namespace vorn::pgraph {
struct ModuleCore;
}

namespace vorn::live {

// A set of texts that iterates in insertion order (its order is the wire order).
class OrderedStrSet {
 public:
  // False when the text was already present.
  bool insert(std::string text);
  bool contains(std::string_view text) const { return index_.contains(std::string(text)); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<std::string>& items() const { return items_; }
  friend bool operator==(const OrderedStrSet& a, const OrderedStrSet& b) { return a.items_ == b.items_; }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> index_;
};

// Modules that load paths already counted, keyed by the modules' own paths (the modules live
// as long as their graph).
using CountedPaths = std::unordered_set<lpath::LogicalPath>;

struct LoadEta {
  uint64_t modules = 0;
  std::chrono::nanoseconds load_time{0};  // summed; stops at the largest duration

  // Counts `module` and everything it imports, depth first, each path once (`counted`
  // carries the paths across calls). Load times come from baselines and other processes:
  // a negative one counts as zero and the sum saturates instead of overflowing.
  void add_module_deps(const pgraph::ModuleCore& module, CountedPaths& counted);

  friend bool operator==(const LoadEta&, const LoadEta&) = default;
};

void encode(MsgWriter& w, const LoadEta& e);
void decode(MsgReader& r, LoadEta& e);

struct LoadPlan {
  bool collect_filter = false;  // the vassal collects only under collect_paths
  bool report_savings = false;  // skipped in-scope tests count as redundant savings
  std::vector<std::string> collect_paths;  // absolute directories
  OrderedStrSet names;                     // relative paths of the modules this run loads
  LoadEta eta_all;                         // every test-scope module and its imports
  LoadEta eta_loaded;                      // the modules this run loads and their imports

  friend bool operator==(const LoadPlan&, const LoadPlan&) = default;

  std::vector<uint8_t> encode() const;
  // The whole input must be one LoadPlan. Throws SessionError (Encoding) on malformed input.
  static LoadPlan decode(std::span<const uint8_t> bytes);
};

void encode(MsgWriter& w, const LoadPlan& p);
void decode(MsgReader& r, LoadPlan& p);

}  // namespace vorn::live
