// Dependency discovery: the class a worker gives each test module, one result per module,
// the job's trace of results (stored zstd-compressed in the key-value store, kind 3) and the
// master's bookkeeping of discovery batches. The test scheduler's discovery operations
// (planning, dispatch, results, loading an applied trace) are in dep_discovery.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/msg_codec.h"
#include "base/uuid.h"
#include "env/role_config.h"
#include "graph_serde/core/record.h"
#include "graph_serde/core/serde.h"

namespace vorn::kv {
class KvProvider;
}
namespace vorn::scheduler {
struct Task;
}

namespace vorn::run {

enum class DepClass : uint8_t { NoDependencies = 0, InProcDeps = 1, ExternalDeps = 2, Broken = 3 };
constexpr DepClass msg_enum_last(DepClass) { return DepClass::Broken; }
std::string_view dep_class_name(DepClass c);
constexpr auto graph_serde_describe(std::type_identity<DepClass>) {
  return graph_serde::plain_enum<DepClass, 4>("DepClass");
}

// The result of one module's batch.
struct DiscoveryGroupResult {
  std::string name;  // the module's relative path
  uint32_t n_tests = 0;
  DepClass dep_class = DepClass::NoDependencies;
  static auto msg_fields(auto& self) { return std::tie(self.name, self.n_tests, self.dep_class); }
  friend bool operator==(const DiscoveryGroupResult&, const DiscoveryGroupResult&) = default;
  friend constexpr auto graph_serde_describe(std::type_identity<DiscoveryGroupResult>) {
    using namespace graph_serde;
    return record("DiscoveryGroupResult", field<&DiscoveryGroupResult::name>("name"),
                  field<&DiscoveryGroupResult::n_tests>("n_tests"), field<&DiscoveryGroupResult::dep_class>("class"));
  }
};

// Stored content larger than this is refused before decompressing.
inline constexpr uint64_t kMaxTraceContent = uint64_t{256} << 20;

// A job's results, in arrival order.
struct DiscoveryTrace {
  std::vector<DiscoveryGroupResult> entries;
  friend bool operator==(const DiscoveryTrace&, const DiscoveryTrace&) = default;
  friend constexpr auto graph_serde_describe(std::type_identity<DiscoveryTrace>) {
    using namespace graph_serde;
    return record("DiscoveryTrace", field<&DiscoveryTrace::entries>("entries"));
  }

  // The zstd frame (level 3, content size in the header) of the entries. Throws SessionError
  // (Generic) with the step's context.
  std::vector<uint8_t> encode() const;
  // The trace of a stored frame: the recorded size must be present, at most
  // kMaxTraceContent, and equal to the decompressed length. Throws SessionError (Generic).
  static DiscoveryTrace decode(std::span<const uint8_t> frame);

  // Stores the trace under the job (not in the offline environment; an empty trace not at
  // all) and logs the saved line. Throws SessionError (Generic).
  void save(const env::RoleConfig& role, const Uuid& job) const;
  void save(kv::KvProvider* kv, const Uuid& job) const;  // null: offline
  // Throws SessionError (Generic).
  static DiscoveryTrace load(const env::RoleConfig& role, const Uuid& job);
  static DiscoveryTrace load(kv::KvProvider& kv, const Uuid& job);

  // Module name → class; a later entry of a module wins (logged when the class differs).
  static std::map<std::string, DepClass> build_module_classifications(std::span<const DiscoveryGroupResult> entries);
};

// The master's discovery state.
struct DiscoveryManager {
  std::deque<scheduler::Task*> pending;  // batches not handed to a worker, in planning order
  std::vector<DiscoveryGroupResult> results;  // in arrival order
};

}  // namespace vorn::run

template <>
struct fmt::formatter<vorn::run::DepClass> : fmt::formatter<std::string_view> {
  auto format(vorn::run::DepClass c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vorn::run::dep_class_name(c), ctx);
  }
};
