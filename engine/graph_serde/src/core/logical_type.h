// `LogicalType`: the shape of one type of the graph format, as built by the program
// (`Schema::of`) or read back from a stored schema block (`Schema::read`).
//
// Records are owned by their `Schema` and never move; parameters are plain pointers to
// records of the same schema, so a schema may be cyclic. Identity is the address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::graph_serde {

class DeserializeSession;
class GraphSerdeMeta;
namespace serialize {
class Source;
}

// The tag byte of each kind in the schema block is its value here.
enum class Kind : uint8_t {
  Uint = 1,
  Bool = 2,
  Str = 3,
  Bytes = 4,
  Duration = 5,
  DateTime = 6,
  NaiveDate = 7,
  Seq = 8,
  Map = 9,
  Option = 10,
  Range = 11,
  Struct = 12,
  Enum = 13,
  SharedRef = 14,
};

struct LogicalType;

// One member of a struct, in declaration order.
struct Field {
  std::string_view name;
  // Other names under which a stored field is accepted for this one.
  std::vector<std::string_view> aliases;
  const LogicalType* type = nullptr;
  // Predefined: the field's own position. Decoded: the position of the predefined field the
  // stored field feeds, set by the resolver; absent for a field the program no longer has.
  std::optional<uint32_t> target_index;
};

// One alternative of an enum. The discriminant is the variant's fixed number, written ahead
// of its payload; the numbers of one enum need not be consecutive.
struct Variant {
  std::vector<const LogicalType*> payload;
  uint8_t discriminant = 0;
};

struct LogicalType {
  Kind kind = Kind::Bool;
  uint8_t width = 0;                  // Uint: 1, 2, 4, 8 or 16 bytes
  uint64_t len = 0;                   // Bytes: N
  const LogicalType* inner = nullptr;  // Seq element, Option/Range inner, Map key, SharedRef target
  const LogicalType* value = nullptr;  // Map value
  std::string_view name;              // Struct, Enum
  std::vector<Field> fields;          // Struct
  std::vector<Variant> variants;      // Enum
  // SharedRef: the decoder of the target type. Predefined references always carry it;
  // decoded ones get it from the resolver when they meet a predefined reference.
  const GraphSerdeMeta* decoder = nullptr;

  static LogicalType uint(uint8_t width_bytes) { return {.kind = Kind::Uint, .width = width_bytes}; }
  static LogicalType of(Kind k) { return {.kind = k}; }
  static LogicalType bytes(uint64_t n) { return {.kind = Kind::Bytes, .len = n}; }
  static LogicalType seq(const LogicalType* element) { return {.kind = Kind::Seq, .inner = element}; }
  static LogicalType map(const LogicalType* key, const LogicalType* val) {
    return {.kind = Kind::Map, .inner = key, .value = val};
  }
  static LogicalType option(const LogicalType* in) { return {.kind = Kind::Option, .inner = in}; }
  static LogicalType range(const LogicalType* in) { return {.kind = Kind::Range, .inner = in}; }

  bool is(Kind k) const { return kind == k; }
  bool is_named() const { return kind == Kind::Struct || kind == Kind::Enum; }
  const Variant* find_variant(uint8_t discriminant) const {
    for (const Variant& v : variants)
      if (v.discriminant == discriminant) return &v;
    return nullptr;
  }

  // "u32", "bool", "str", "bytes(20)", "seq", "struct CodeUnit", "&struct ModuleCore", ...
  std::string describe() const;

  // Reads past one stored value of this (decoded) type. Inline shared objects whose reference
  // record has a decoder are still created and numbered, so later back references resolve.
  void skip_decode(DeserializeSession& session, serialize::Source& source) const;
};

}  // namespace vorn::graph_serde
