// Encodings of UUIDs and fixed byte arrays (content hashes): `bytes` of N, the N bytes as
// they are. A UUID defaults to the nil UUID; a byte array has no default, so an absent
// byte-array field is an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/uuid.h"
#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_not_bytes(const LogicalType& stored);
[[noreturn]] void fail_bytes_len(const LogicalType& stored, size_t len);
[[noreturn]] void fail_uuid_len(uint64_t len);
}  // namespace detail

template <size_t N>
struct GraphSerde<std::array<uint8_t, N>> {
  using T = std::array<uint8_t, N>;
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::bytes(N)); }
  static void serialize(const T& v, SerializeSession& session, serialize::Sink& sink) {
    session.write_bytes(sink, v);
  }
  static T deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Bytes) [[unlikely]] {
      if (auto w = decode_wrapped<T>(session, source, stored)) return *w;
      detail::fail_not_bytes(stored);
    }
    if (stored.len != N) detail::fail_bytes_len(stored, N);
    T v;
    session.read_exact(source, v);
    return v;
  }
  static std::optional<T> try_default() { return std::nullopt; }
};

template <>
struct GraphSerde<Uuid> {
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::bytes(16)); }
  static void serialize(const Uuid& v, SerializeSession& session, serialize::Sink& sink) {
    session.write_bytes(sink, v.bytes());
  }
  static Uuid deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Bytes) [[unlikely]] {
      if (auto w = decode_wrapped<Uuid>(session, source, stored)) return *w;
      detail::fail_not_bytes(stored);
    }
    if (stored.len != 16) detail::fail_uuid_len(stored.len);
    Uuid::Bytes b;
    session.read_exact(source, b);
    return Uuid(b);
  }
  static std::optional<Uuid> try_default() { return Uuid(); }
};

}  // namespace vorn::graph_serde
