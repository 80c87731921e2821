/*
 * Converts parsed YAML values into booleans, 16-bit integers, strings, durations and string lists.
 * Null is accepted widely: it reads as false, 0, an empty list or, for the optional readers, no
 * value. A value of the wrong kind raises an invalid-value error, while an integer above 65535 or
 * an unreadable duration raises a serialization error. Mappings are read in pairs: next_key parks
 * the value that take_pending then hands over.
 */
#include "yaml/deserializer.h"

#include <cmath>

#include "base/fmt_util.h"
#include "yaml/text.h"

namespace vorn::yaml {

namespace {

Error range_error(uint64_t n) {
  return Error::serialization(fmt::format("invalid value: integer `{}`, expected u16", n));
}

uint16_t u16_in_range(uint64_t n) {
  // 65535 passes and 65536 throws; nothing is wrapped or clamped.
  if (n > 65535) throw range_error(n);
  return static_cast<uint16_t>(n);
}

std::chrono::nanoseconds parse_duration_text(const std::string& text) {
  if (auto d = parse_duration_human(text)) return *d;
  throw Error::serialization(fmt::format("invalid value: string {}, expected a duration", debug_str(text)));
}

}  // namespace

std::string scalar_text(const Value& value) {
  if (value.kind() == Value::Kind::Sequence || value.kind() == Value::Kind::Mapping)
    throw Error::invalid_value("expected string");
  return scalar_to_string(value);
}

bool read_bool(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return value.as_bool();
    case Value::Kind::String: {
      // Letter case is ignored, so "Yes" and "ON" are true. Numbers are not accepted: 1 ends in
      // the default case.
      const std::string word = text::ascii_lower(value.as_string());
      if (word == "true" || word == "yes" || word == "on") return true;
      if (word == "false" || word == "no" || word == "off") return false;
      throw Error::invalid_value(fmt::format("expected bool, got '{}'", value.as_string()));
    }
    default: throw Error::invalid_value("expected bool");
  }
}

uint16_t read_u16(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Int: {
      const int64_t i = value.as_int();
      if (i < 0) throw Error::invalid_value("expected unsigned integer");
      return u16_in_range(static_cast<uint64_t>(i));
    }
    case Value::Kind::Float: {
      const double d = value.as_float();
      // NaN needs its own test because NaN < 0 is false. -0.5 is rejected, while 0.9 is truncated
      // to 0.
      if (std::isnan(d) || d < 0) throw Error::invalid_value("expected unsigned integer");
      // Truncation toward zero, saturating at the top of the unsigned 64-bit range.
      const uint64_t n = d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
      return u16_in_range(n);
    }
    case Value::Kind::String: {
      std::string_view s = value.as_string();
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      bool ok = !s.empty();
      uint64_t n = 0;
      for (char c : s) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n at 1844674407370955161, a digit 5 still
        // fits and a 6 is refused.
        if (c < '0' || c > '9' || n > (UINT64_MAX - d) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + d;
      }
      if (!ok) throw Error::invalid_value(fmt::format("expected unsigned integer, got '{}'", value.as_string()));
      return u16_in_range(n);
    }
    default: throw Error::invalid_value("expected unsigned integer");
  }
}

std::string read_string(Value&& value) {
  // Takes the text out of the value instead of copying it, so the caller's value is spent.
  if (value.is(Value::Kind::String)) return std::move(value.as_string());
  return scalar_text(value);
}

std::optional<std::string> read_optional_string(Value&& value) {
  if (value.is_null()) return std::nullopt;
  return read_string(std::move(value));
}

std::chrono::nanoseconds read_duration(const Value& value) { return parse_duration_text(scalar_text(value)); }

std::optional<std::chrono::nanoseconds> read_optional_duration(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return read_duration(value);
}

std::vector<std::string> Deserializer::read_string_list() && {
  if (value_.is_null()) return {};
  if (!value_.is(Value::Kind::Sequence)) throw Error::invalid_value("expected sequence");
  std::vector<std::string> out;
  for (Value& item : value_.as_sequence()) {
    // Items are moved out one by one, and each nested reader gets the same field_order_.
    out.push_back(Deserializer(std::move(item), field_order_).read<std::string>());
  }
  return out;
}

std::optional<std::string> MapDeserializer::next_key() {
  if (next_ >= entries_.size()) return std::nullopt;
  auto& [key, value] = entries_[next_++];
  // Replaces a value that was not taken, so a caller can skip an entry by asking for the next key.
  pending_value_ = std::move(value);
  return std::move(key);
}

Value MapDeserializer::take_pending() {
  // Each key's value can be taken once; a second call, or one before next_key, throws.
  if (!pending_value_) throw Error::invalid_value("expected value");
  Value value = std::move(*pending_value_);
  pending_value_.reset();
  return value;
}

}  // namespace vorn::yaml
