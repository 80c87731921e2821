// The parsed YAML value tree and the typing of plain scalars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::yaml {

class Value {
 public:
  // The order is the variant's tag order.
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping };
  using Sequence = std::vector<Value>;
  // Entries in file order; a key may occur more than once and every occurrence is kept.
  using Mapping = std::vector<std::pair<std::string, Value>>;
  using Data = std::variant<std::monostate, bool, int64_t, double, std::string, Sequence, Mapping>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
  static Value integer(int64_t i) { return Value(Data(std::in_place_index<2>, i)); }
  static Value floating(double d) { return Value(Data(std::in_place_index<3>, d)); }
  static Value string(std::string s) { return Value(Data(std::in_place_index<4>, std::move(s))); }
  static Value sequence(Sequence items) { return Value(Data(std::in_place_index<5>, std::move(items))); }
  static Value mapping(Mapping entries) { return Value(Data(std::in_place_index<6>, std::move(entries))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is(Kind k) const { return kind() == k; }
  bool is_null() const { return is(Kind::Null); }

  // Accessors of the payload; the kind must match.
  bool as_bool() const { return std::get<1>(data_); }
  int64_t as_int() const { return std::get<2>(data_); }
  double as_float() const { return std::get<3>(data_); }
  const std::string& as_string() const { return std::get<4>(data_); }
  std::string& as_string() { return std::get<4>(data_); }
  const Sequence& as_sequence() const { return std::get<5>(data_); }
  Sequence& as_sequence() { return std::get<5>(data_); }
  const Mapping& as_mapping() const { return std::get<6>(data_); }
  Mapping& as_mapping() { return std::get<6>(data_); }

  const Data& data() const { return data_; }
  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  explicit Value(Data data) : data_(std::move(data)) {}
  Data data_;
};

std::string_view kind_name(Value::Kind kind);

// The key text of a value: "" for null, "true"/"false", the decimal integer, the float's
// shortest text without exponent (format_float), the string itself, "" for collections.
std::string scalar_to_string(const Value& value);

// The shortest decimal text that reads back as `d`, never in exponent form, without a
// fractional part when whole (1.0 -> "1", 1e21 -> "1" and 21 zeros, -0.0 -> "-0"), and
// "NaN", "inf", "-inf".
std::string format_float(double d);

// A plain scalar's typed value: null words, boolean words, 64-bit integers, floats, else
// the text as a string.
Value type_plain_scalar(std::string_view text);

// An optional sign and one or more ASCII digits whose value fits in 64 signed bits.
std::optional<int64_t> parse_i64(std::string_view text);
// An optional sign, then inf, infinity or nan in any letter case, or digits with an optional
// point and fraction (a digit on at least one side) and an optional exponent.
std::optional<double> parse_float(std::string_view text);

// Debug form for test output: Mapping{"a": Int(1)} and the like.
void append_debug(std::string& out, const Value& value);

}  // namespace vorn::yaml
