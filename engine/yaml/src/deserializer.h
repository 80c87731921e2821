// Typed reading: a Value tree into described records (record.h), leniently.
//
// Scalars are accepted wherever their text makes sense (booleans and small integers may be
// quoted, strings may be unquoted numbers) and null counts as absent for records, lists and
// optional values. Every record read from a mapping reports its keys to the shared
// field-order table, so that a rewrite can keep the file's key order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "yaml/error.h"
#include "yaml/field_order.h"
#include "yaml/record.h"
#include "yaml/value.h"

namespace vorn::yaml {

// Shared by every reader of one file; single-threaded.
using FieldOrderHandle = std::shared_ptr<FieldOrder>;

// The lenient readers. Errors are yaml::Error (InvalidValue, or Serialization for values out
// of range and rejected durations).
bool read_bool(const Value& value);
uint16_t read_u16(const Value& value);
std::string read_string(Value&& value);
std::optional<std::string> read_optional_string(Value&& value);
std::chrono::nanoseconds read_duration(const Value& value);
std::optional<std::chrono::nanoseconds> read_optional_duration(const Value& value);
// The text of a scalar for the string readers: "true"/"false", decimal integers, the float's
// shortest text without exponent; "" for null.
std::string scalar_text(const Value& value);

class MapDeserializer;

class Deserializer {
 public:
  explicit Deserializer(Value value, FieldOrderHandle field_order = nullptr)
      : value_(std::move(value)), field_order_(std::move(field_order)) {}

  // Reads the value as M (see record.h for the types); consumes the reader.
  template <class M>
  M read() &&;

  std::vector<std::string> read_string_list() &&;

  // A record: records the mapping's keys in the field-order table, then calls
  // visit(MapDeserializer&) with its entries (none for null). Not a mapping: "expected mapping".
  template <class Visit>
  void read_record(std::string_view type_name, std::span<const std::string_view> fields, Visit&& visit) &&;

 private:
  template <Described T>
  T read_described() &&;

  Value value_;
  FieldOrderHandle field_order_;
};

// The entries of one mapping, handed to a record's field visitor one key at a time.
class MapDeserializer {
 public:
  MapDeserializer(Value::Mapping entries, FieldOrderHandle field_order)
      : entries_(std::move(entries)), field_order_(std::move(field_order)) {}

  // The next key, its value kept for next_value; nothing at the end of the mapping.
  std::optional<std::string> next_key();
  // The value of the key handed out last, read as M; "expected value" when there is none.
  template <class M>
  M next_value();
  void skip_value() { take_pending(); }

 private:
  Value take_pending();

  Value::Mapping entries_;
  size_t next_ = 0;
  std::optional<Value> pending_value_;
  FieldOrderHandle field_order_;
};

template <class M>
M Deserializer::read() && {
  if constexpr (std::is_same_v<M, std::string>) {
    return read_string(std::move(value_));
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return read_optional_string(std::move(value_));
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return std::move(*this).read_string_list();
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    return read_duration(value_);
  } else if constexpr (std::is_same_v<M, std::optional<std::chrono::nanoseconds>>) {
    return read_optional_duration(value_);
  } else if constexpr (Described<M>) {
    return std::move(*this).template read_described<M>();
  } else {
    static_assert(sizeof(M) == 0, "no YAML reader for this field type");
  }
}

template <class Visit>
void Deserializer::read_record(std::string_view type_name, std::span<const std::string_view> fields,
                               Visit&& visit) && {
  if (field_order_ && value_.is(Value::Kind::Mapping)) {
    std::vector<std::string> keys;
    keys.reserve(value_.as_mapping().size());
    for (const auto& entry : value_.as_mapping()) keys.push_back(entry.first);
    field_order_->record(type_name, fields, keys);
  }
  if (value_.is_null()) {
    MapDeserializer map({}, field_order_);
    visit(map);
  } else if (value_.is(Value::Kind::Mapping)) {
    MapDeserializer map(std::move(value_.as_mapping()), field_order_);
    visit(map);
  } else {
    throw Error::invalid_value("expected mapping");
  }
}

template <Described T>
T Deserializer::read_described() && {
  T out{};
  std::move(*this).read_record(Record<T>::name, declared_fields<T>(), [&](MapDeserializer& map) {
    std::array<bool, field_count<T>()> seen{};
    while (std::optional<std::string> key = map.next_key()) {
      bool matched = false;
      for_each_field<T>([&](const auto& f, size_t i) {
        if (matched || f.name != *key) return;
        matched = true;
        if (seen[i]) throw Error::serialization(fmt::format("duplicate field `{}`", f.name));
        seen[i] = true;
        using M = typename std::remove_cvref_t<decltype(f)>::MemberType;
        out.*(f.member) = map.template next_value<M>();
      });
      if (!matched) map.skip_value();
    }
    for_each_field<T>([&](const auto& f, size_t i) {
      if (f.is_required && !seen[i]) throw Error::serialization(fmt::format("missing field `{}`", f.name));
    });
  });
  return out;
}

template <class M>
M MapDeserializer::next_value() {
  Value value = take_pending();
  if constexpr (std::is_same_v<M, bool>) {
    return read_bool(value);
  } else if constexpr (std::is_same_v<M, uint16_t>) {
    return read_u16(value);
  } else {
    return Deserializer(std::move(value), field_order_).template read<M>();
  }
}

}  // namespace vorn::yaml
