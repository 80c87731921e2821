// Graph-format encodings of small program-graph value types that are not records.
#pragma once

#include <optional>

#include "graph_serde/core/serde.h"
#include "pgraph/source_file.h"

namespace vorn::graph_serde {

// A SourceOffset is stored as a plain u32 and registers no schema entry of its own.
template <>
struct GraphSerde<pgraph::SourceOffset> {
  using U = GraphSerde<uint32_t>;
  static const LogicalType* build_type(Schema& schema) { return U::build_type(schema); }
  static void serialize(pgraph::SourceOffset v, SerializeSession& session, serialize::Sink& sink) {
    U::serialize(v.value, session, sink);
  }
  static pgraph::SourceOffset deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return pgraph::SourceOffset(U::deserialize(session, source, stored));
  }
  static std::optional<pgraph::SourceOffset> try_default() { return pgraph::SourceOffset(0); }
};

// A reference to a shared object that the holder takes over (it destroys the object): written
// as a shared reference; reading refuses an object that another owner already took over, and
// one whose own body led back here (never in a graph the program writes).
template <class T>
struct OwnedRef {
  static const LogicalType* build_type(Schema& schema) { return GraphSerde<T*>::build_type(schema); }
  static void serialize(const T* v, SerializeSession& session, serialize::Sink& sink) {
    write_shared(v, session, sink);
  }
  static T* deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return detail::adopt_whole(session, read_shared<T>(session, source, stored));
  }
  static std::optional<T*> try_default() { return std::nullopt; }
};

}  // namespace vorn::graph_serde
