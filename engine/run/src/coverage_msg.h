// The coverage a worker or an application process sends its master: the whole program graph
// and the delta on a connection's first graph message, the delta alone afterwards, both
// written through the connection's one serializer session. A worker forked from the vassal
// after its collection goes on with the serializer session the vassal wrote its collected
// graph with: its first message is a delta on that stream, and says where it forked off.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <variant>
#include <vector>

namespace vorn::graph_serde {
class SerializeSession;
}
namespace vorn::pgraph {
class PGraph;
struct PGraphDelta;
}

namespace vorn::run {

namespace cov {
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct FatCollector {
  std::vector<uint8_t> collector;
  static auto msg_fields(auto& s) { return std::tie(s.collector); }
  friend bool operator==(const FatCollector&, const FatCollector&) = default;
};
struct BaselineAndDelta {
  std::vector<uint8_t> graph;
  std::vector<uint8_t> delta;
  std::vector<uint64_t> snapshot;  // the serializer session's state after both
  static auto msg_fields(auto& s) { return std::tie(s.graph, s.delta, s.snapshot); }
  friend bool operator==(const BaselineAndDelta&, const BaselineAndDelta&) = default;
};
struct Delta {
  std::vector<uint8_t> delta;
  std::vector<uint64_t> snapshot;
  static auto msg_fields(auto& s) { return std::tie(s.delta, s.snapshot); }
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct ForkedDelta {
  std::vector<uint64_t> base;  // the serializer session's state at the fork
  std::vector<uint8_t> delta;
  std::vector<uint64_t> snapshot;
  static auto msg_fields(auto& s) { return std::tie(s.base, s.delta, s.snapshot); }
  friend bool operator==(const ForkedDelta&, const ForkedDelta&) = default;
};
}  // namespace cov

using CoverageMsg = std::variant<cov::Empty, cov::FatCollector, cov::BaselineAndDelta, cov::Delta, cov::ForkedDelta>;

// Called with the live session's lock and the coverage lock held. On success the delta is
// cleared. A serialization error is thrown with the delta kept and the session put back as
// it was before writing, so nothing the master never got is referred to later.
CoverageMsg take_delta(pgraph::PGraph& graph, graph_serde::SerializeSession& session, bool with_graph);
// The first message of a session forked at state `base`: the delta as a `cov::ForkedDelta`.
CoverageMsg take_forked_delta(pgraph::PGraph& graph, graph_serde::SerializeSession& session,
                              std::vector<uint64_t> base);

// The same with another writer of the delta bytes (tests make it fail after writing).
using DeltaWriter = std::function<std::vector<uint8_t>(const pgraph::PGraphDelta&, graph_serde::SerializeSession&)>;
CoverageMsg take_delta(pgraph::PGraph& graph, graph_serde::SerializeSession& session, bool with_graph,
                       const DeltaWriter& write_delta);

}  // namespace vorn::run
