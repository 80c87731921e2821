// Encoding of optional values (an optional shared reference is `std::optional<T*>`, an
// optional borrowed string `std::optional<std::string_view>`): byte 0 when absent, byte 1 and
// the value when present. A stored plain value reads as present, so a field that became
// optional still reads old data.
#pragma once

#include <optional>

#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

template <class T>
struct GraphSerde<std::optional<T>> {
  static const LogicalType* build_type(Schema& schema) {
    return schema.leak(LogicalType::option(GraphSerde<T>::build_type(schema)));
  }
  static void serialize(const std::optional<T>& v, SerializeSession& session, serialize::Sink& sink) {
    if (!v) {
      session.write_byte(sink, 0);
      return;
    }
    session.write_byte(sink, 1);
    GraphSerde<T>::serialize(*v, session, sink);
  }
  static std::optional<T> deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Option) return GraphSerde<T>::deserialize(session, source, stored);
    DeserializeSession::DepthGuard guard(session);
    const uint8_t mark = session.read_byte(source);
    if (mark == 0) return std::nullopt;
    if (mark != 1) detail::fail_option_mark(mark);
    return GraphSerde<T>::deserialize(session, source, *stored.inner);
  }
  static std::optional<std::optional<T>> try_default() { return std::make_optional(std::optional<T>()); }
};

}  // namespace vorn::graph_serde
