// Encodings of the wrappers that add nothing of their own: a heap box (`std::unique_ptr`) and
// an arena box (`StableBox`) are written as their content; and of the once-initialised cell of
// an arena box (`std::optional<StableBox<T>>`): byte 0 when empty, byte 1 and the content.
// (An interior-mutable cell is a `mutable` member here and is encoded as its content type.)
#pragma once

#include <memory>
#include <optional>

#include "graph_serde/core/graph_serde.h"
#include "graph_serde/mem/stable_alloc.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_once_cell_mark(uint8_t mark);
[[noreturn]] void fail_null_box();
}  // namespace detail

template <class T>
struct GraphSerde<std::unique_ptr<T>> {
  static const LogicalType* build_type(Schema& schema) { return GraphSerde<T>::build_type(schema); }
  static void serialize(const std::unique_ptr<T>& v, SerializeSession& session, serialize::Sink& sink) {
    if (!v) [[unlikely]]
      detail::fail_null_box();
    GraphSerde<T>::serialize(*v, session, sink);
  }
  static std::unique_ptr<T> deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return std::make_unique<T>(GraphSerde<T>::deserialize(session, source, stored));
  }
  static std::optional<std::unique_ptr<T>> try_default() {
    if (auto d = GraphSerde<T>::try_default()) return std::make_unique<T>(std::move(*d));
    return std::nullopt;
  }
};

// The content is placed in the session's arena; it is not a shared object (not registered).
template <class T>
struct GraphSerde<StableBox<T>> {
  static const LogicalType* build_type(Schema& schema) { return GraphSerde<T>::build_type(schema); }
  static void serialize(const StableBox<T>& v, SerializeSession& session, serialize::Sink& sink) {
    if (v.get() == nullptr) [[unlikely]]
      detail::fail_null_box();
    GraphSerde<T>::serialize(*v, session, sink);
  }
  static StableBox<T> deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return StableBox<T>::create(session.arena(), GraphSerde<T>::deserialize(session, source, stored));
  }
  static std::optional<StableBox<T>> try_default() { return std::nullopt; }
};

template <class T>
struct GraphSerde<std::optional<StableBox<T>>> {
  using Cell = std::optional<StableBox<T>>;
  static const LogicalType* build_type(Schema& schema) {
    return schema.leak(LogicalType::option(GraphSerde<T>::build_type(schema)));
  }
  static void serialize(const Cell& v, SerializeSession& session, serialize::Sink& sink) {
    if (!v) {
      session.write_byte(sink, 0);
      return;
    }
    session.write_byte(sink, 1);
    GraphSerde<StableBox<T>>::serialize(*v, session, sink);
  }
  static Cell deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Option) return GraphSerde<StableBox<T>>::deserialize(session, source, stored);
    DeserializeSession::DepthGuard guard(session);
    const uint8_t mark = session.read_byte(source);
    if (mark == 0) return std::nullopt;
    if (mark != 1) detail::fail_once_cell_mark(mark);
    return GraphSerde<StableBox<T>>::deserialize(session, source, *stored.inner);
  }
  static std::optional<Cell> try_default() { return std::make_optional(Cell()); }
};

}  // namespace vorn::graph_serde
