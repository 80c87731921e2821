// `Schema`: the logical types reachable from one root type, the schema block that stores
// them as a numbered type table, its checked reader, and the `Resolver` that maps a stored
// (decoded) schema onto the program's own (predefined) one.
//
// Schema block (little-endian; docs/formats/graph-format.md):
//
//   +-------------------+--------------+-------------+--------------------------------+
//   | version 01000001  | type count N | root index  | N entries: tag byte, parameters|
//   +-------------------+--------------+-------------+--------------------------------+
//     0                   4              8             12
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph_serde/core/logical_type.h"
#include "graph_serde/core/stream.h"

namespace vorn::graph_serde {

class SerializeSession;
template <class T>
struct GraphSerde;

inline constexpr uint32_t kSchemaVersion = 0x01000001;
inline constexpr uint32_t kMaxSchemaTypes = 1'000'000;
inline constexpr uint32_t kMaxSchemaName = 4096;

// What the builder of a named type returns: the fields of a struct or the variants of an enum.
struct NamedBody {
  Kind kind;
  std::vector<Field> fields;
  std::vector<Variant> variants;

  // Target indices are set to the fields' own positions by `Schema::build_named`.
  static NamedBody structure(std::vector<Field> fields) { return {Kind::Struct, std::move(fields), {}}; }
  static NamedBody enumeration(std::vector<Variant> variants) { return {Kind::Enum, {}, std::move(variants)}; }
};

class Schema {
 public:
  Schema() = default;
  Schema(Schema&&) noexcept = default;
  Schema& operator=(Schema&&) noexcept = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The schema of T, with T's logical type as root.
  template <class T>
  static Schema of() {
    Schema s;
    s.root_ = GraphSerde<T>::build_type(s);
    return s;
  }

  // The struct or enum registered under `name`, built by `builder(Schema&) -> NamedBody` the
  // first time. The record is registered before the builder runs, so a type that reaches
  // itself through its fields gets the record under construction.
  template <class Builder>
  const LogicalType* build_named(std::string_view name, Builder&& builder) {
    if (auto it = named_.find(name); it != named_.end()) return it->second;
    LogicalType* rec = begin_named(name);
    finish_named(rec, builder(*this));
    return rec;
  }

  // The one shared reference of `target` (the decoder given first is kept).
  const LogicalType* build_shared_ref(const LogicalType* target, const GraphSerdeMeta* decoder);

  // Moves a record into the schema; scalar and container types build theirs this way.
  const LogicalType* leak(LogicalType value);

  // Fatal "schema root is not set" on a schema without root.
  const LogicalType& root() const;
  bool has_root() const { return root_ != nullptr; }

  // Writes the schema block; fails only with the sink's errors.
  void write_schema(SerializeSession& session, serialize::Sink& sink) const;

  // Reads and checks a schema block and resolves it against `predefined`; the result's root
  // is the decoded root record. Throws the first error met (IoError).
  static Schema read(const Schema& predefined, serialize::Source& source);

  // Records in the order the schema block lists them (root first): for tests and tools.
  std::vector<const LogicalType*> numbered() const;

 private:
  LogicalType* begin_named(std::string_view name);
  void finish_named(LogicalType* rec, NamedBody body);
  LogicalType* new_record();

  std::unordered_map<std::string_view, LogicalType*> named_;
  std::unordered_map<const LogicalType*, LogicalType*> shared_refs_;
  // The schema's arena: records and decoded names never move and live as long as the schema.
  std::deque<LogicalType> records_;
  std::deque<std::string> names_;
  const LogicalType* root_ = nullptr;
};

// Maps a decoded record and everything reachable from it onto a predefined record, setting
// field target indices and shared-reference decoders in the decoded records. One resolver
// serves one `Schema::read`.
class Resolver {
 public:
  void resolve(LogicalType& decoded, const LogicalType& predefined);

 private:
  std::unordered_map<const LogicalType*, const LogicalType*> mapped_;
};

}  // namespace vorn::graph_serde
