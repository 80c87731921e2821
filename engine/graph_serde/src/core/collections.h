// Encodings of growable containers: vectors (and any vector-like sequence), hash sets and
// hash maps. A sequence or set is `seq` (u32 count, then the elements); a map is `map`
// (u32 count, then key and value per entry). Elements that are pointers to records are
// shared references. Hash containers are written in table order, which carries no meaning.
//
// Every stored count is checked against the bytes that remain before anything is allocated,
// and every element uses up at least one byte of that budget (`Source::charge_element`).
// An absent field or a stored empty option gives an empty container.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_not_seq(const LogicalType& stored);
[[noreturn]] void fail_not_map(const LogicalType& stored);

// Reads the element count of a stored `seq` (or `map`) and checks it against the budget.
inline uint64_t read_count(DeserializeSession& session, Source& source) {
  const uint64_t count = session.read_usize(source);
  source.reserve(count);
  return count;
}

// Room made ahead for `count` elements: a budget is a byte count, and an element of the
// program's may be much larger than the byte it costs at least (or the budget a forged
// size), so room beyond this grows only as elements actually arrive.
inline constexpr uint64_t kMaxReserveAhead = 4096;
inline uint64_t reserve_ahead(uint64_t count) { return count < kMaxReserveAhead ? count : kMaxReserveAhead; }
}  // namespace detail

// A sequence container with `reserve` and `push_back` (std::vector, small vectors), or a hash
// set stored as a sequence, where an element already present leaves the set unchanged.
template <class C, class Elem = typename C::value_type>
struct SeqSerde {
  static const LogicalType* build_type(Schema& schema) {
    return schema.leak(LogicalType::seq(GraphSerde<Elem>::build_type(schema)));
  }
  static void serialize(const C& v, SerializeSession& session, serialize::Sink& sink) {
    session.write_usize(sink, v.size());
    for (const auto& e : v) GraphSerde<Elem>::serialize(e, session, sink);
  }
  static C deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Seq) [[unlikely]] {
      if (auto w = decode_wrapped<C>(session, source, stored)) return std::move(*w);
      detail::fail_not_seq(stored);
    }
    DeserializeSession::DepthGuard guard(session);
    const uint64_t count = detail::read_count(session, source);
    C out;
    out.reserve(detail::reserve_ahead(count));
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t taken = source.taken();
      Elem e = GraphSerde<Elem>::deserialize(session, source, *stored.inner);
      source.charge_element(taken);
      if constexpr (requires { out.push_back(std::move(e)); })
        out.push_back(std::move(e));
      else
        out.insert(std::move(e));
    }
    return out;
  }
  static std::optional<C> try_default() { return C(); }
};

template <class C, class Elem = typename C::key_type>
struct SetSerde : SeqSerde<C, Elem> {};

// A hash map: a repeated key takes the later value.
template <class C, class Key = typename C::key_type, class Value = typename C::mapped_type>
struct MapSerde {
  static const LogicalType* build_type(Schema& schema) {
    const LogicalType* key = GraphSerde<Key>::build_type(schema);
    return schema.leak(LogicalType::map(key, GraphSerde<Value>::build_type(schema)));
  }
  static void serialize(const C& v, SerializeSession& session, serialize::Sink& sink) {
    session.write_usize(sink, v.size());
    for (const auto& [k, val] : v) {
      GraphSerde<Key>::serialize(k, session, sink);
      GraphSerde<Value>::serialize(val, session, sink);
    }
  }
  static C deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Map) [[unlikely]] {
      if (auto w = decode_wrapped<C>(session, source, stored)) return std::move(*w);
      detail::fail_not_map(stored);
    }
    DeserializeSession::DepthGuard guard(session);
    const uint64_t count = detail::read_count(session, source);
    C out;
    out.reserve(detail::reserve_ahead(count));
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t taken = source.taken();
      Key k = GraphSerde<Key>::deserialize(session, source, *stored.inner);
      out.insert_or_assign(std::move(k), GraphSerde<Value>::deserialize(session, source, *stored.value));
      source.charge_element(taken);
    }
    return out;
  }
  static std::optional<C> try_default() { return C(); }
};

template <class T, class A>
struct GraphSerde<std::vector<T, A>> : SeqSerde<std::vector<T, A>> {};

template <class K, class H, class E, class A>
struct GraphSerde<std::unordered_set<K, H, E, A>> : SetSerde<std::unordered_set<K, H, E, A>> {};

template <class K, class V, class H, class E, class A>
struct GraphSerde<std::unordered_map<K, V, H, E, A>> : MapSerde<std::unordered_map<K, V, H, E, A>> {};

}  // namespace vorn::graph_serde
