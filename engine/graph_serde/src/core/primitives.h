// Encodings of unsigned integers (1, 2, 4, 8, 16 bytes) and booleans.
//
// An integer is written little-endian at its own width. A reader accepts any stored width
// up to its own and zero-extends; a wider stored width is refused whatever the value.
#pragma once

#include <cstdint>
#include <optional>

#include "base/u128.h"
#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_not_int(const LogicalType& stored);
[[noreturn]] void fail_int_width(uint8_t stored, uint8_t target);
[[noreturn]] void fail_not_bool(const LogicalType& stored);
}  // namespace detail

// One codec for the unsigned widths; the GraphSerde specialisations below only pick U. The width
// goes into the schema and not ahead of each value, so a reader needs the stored type to know how
// many bytes to take.
template <class U>
struct UintSerde {
  static constexpr uint8_t kWidth = sizeof(U);

  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::uint(kWidth)); }

  static void serialize(const U& v, SerializeSession& session, serialize::Sink& sink) {
    uint8_t le[kWidth];
    // Lowest byte first: the 16-bit value 0x1234 is written as 34 12.
    for (size_t i = 0; i < kWidth; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    session.write_bytes(sink, le);
  }

  static U deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Uint) [[unlikely]] {
      if (auto w = decode_wrapped<U>(session, source, stored)) return *w;
      detail::fail_not_int(stored);
    }
    const uint8_t width = stored.width;
    // Checked before any byte is read. A stored u64 is refused for a u32 field even when its value
    // is 5.
    if (width > kWidth) [[unlikely]]
      detail::fail_int_width(width, kWidth);
    // The zero fill does the widening: a stored u8 of 0x7F read as u32 leaves 7F 00 00 00, which
    // the loop folds from the top byte down to 127.
    uint8_t le[16] = {};
    session.read_exact(source, {le, width});
    U v = 0;
    for (size_t i = kWidth; i-- > 0;) v = static_cast<U>(v << 8 | le[i]);
    return v;
  }

  // Lets a record field of this type be missing from the stored shape; it then reads as 0.
  static std::optional<U> try_default() { return U{0}; }
};

template <>
struct GraphSerde<uint8_t> : UintSerde<uint8_t> {};
template <>
struct GraphSerde<uint16_t> : UintSerde<uint16_t> {};
template <>
struct GraphSerde<uint32_t> : UintSerde<uint32_t> {};
template <>
struct GraphSerde<uint64_t> : UintSerde<uint64_t> {};
template <>
struct GraphSerde<u128> : UintSerde<u128> {};

template <>
struct GraphSerde<bool> {
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::of(Kind::Bool)); }
  static void serialize(bool v, SerializeSession& session, serialize::Sink& sink) {
    session.write_byte(sink, v ? 1 : 0);
  }
  static bool deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Bool) [[unlikely]] {
      // A stored type other than bool gets one try through decode_wrapped before the read fails.
      if (auto w = decode_wrapped<bool>(session, source, stored)) return *w;
      detail::fail_not_bool(stored);
    }
    return session.read_byte(source) == 1;  // every other byte reads as false
  }
  static std::optional<bool> try_default() { return false; }
};

}  // namespace vorn::graph_serde
