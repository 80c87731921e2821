/*
 * Turns the text of plain scalars into typed values and typed values back into text.
 * type_plain_scalar tries the null and boolean words, then parse_i64, then parse_float, and keeps
 * the text as a string when both return nullopt. In the other direction format_float gives
 * scalar_to_string and append_debug their float digits, so the two forms agree.
 */
#include "yaml/value.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "yaml/text.h"

namespace vorn::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the whole text before parse_float converts it, since strtod alone would also take forms
// such as hexadecimal. Digits on both sides of the point share one count, so "5." and ".5" pass
// and "." fails; "1e" fails for want of exponent digits.
bool is_float_syntax(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::string word = text::ascii_lower(t.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// strtod in the C locale, for the rare texts from_chars reports out of range (its value then
// being the infinity or the underflow the text asks for).
double strtod_c(const std::string& s) {
  // Created on the first call and then reused; it keeps the decimal point a "." whatever locale
  // the program has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "Null";
    case Value::Kind::Bool: return "Bool";
    case Value::Kind::Int: return "Int";
    case Value::Kind::Float: return "Float";
    case Value::Kind::String: return "String";
    case Value::Kind::Sequence: return "Sequence";
    case Value::Kind::Mapping: return "Mapping";
  }
  return "Null";
}

std::optional<int64_t> parse_i64(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tested before multiplying, so the sum can't wrap: after 1844674407370955161 a 5 still fits
    // in 64 unsigned bits and a 6 is refused.
    if (magnitude > (UINT64_MAX - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    // The negative side reaches one further than the positive, so 9223372036854775808 is accepted
    // with a minus and refused without. The complement below negates without signed overflow: 5
    // becomes ~4, which is -5.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == 0 ? 0 : static_cast<int64_t>(~(magnitude - 1));
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parse_float(std::string_view t) {
  if (!is_float_syntax(t)) return std::nullopt;
  // from_chars takes no leading "+".
  std::string_view body = t;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc() && end == body.data() + body.size()) return d;
  // The copy gives strtod the terminating zero that a string_view does not promise.
  return strtod_c(std::string(body));
}

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, written out without exponent: 1.2345678901234567e19
  // becomes 12345678901234567000 (not the exact 12345678901234567168).
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, ec == std::errc() ? static_cast<size_t>(end - buf) : 0);
  const size_t e_pos = sci.find('e');
  if (e_pos == std::string_view::npos) return std::string(sci);
  std::string out;
  std::string digits;
  // Splits "-1.25e+02" into the sign, which goes straight to the output, and the digits "125"; the
  // point is dropped and placed anew from the exponent.
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  int exp = 0;
  // to_chars signs the exponent, and from_chars takes "-" but not "+", so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  // For 1.5e-03 the digits "15" follow "0." and two zeros, giving 0.0015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  // With exponent 2, "125" fills the three integer digits exactly and "1" is padded to 100, while
  // "12345" is cut into 123.45.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

std::string scalar_to_string(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return {};
    case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
    case Value::Kind::Int: return fmt::format("{}", value.as_int());
    case Value::Kind::Float: return format_float(value.as_float());
    case Value::Kind::String: return value.as_string();
    case Value::Kind::Sequence:
    case Value::Kind::Mapping: return {};
  }
  return {};
}

Value type_plain_scalar(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Value::null();
  if (t == "true" || t == "True" || t == "TRUE") return Value::boolean(true);
  if (t == "false" || t == "False" || t == "FALSE") return Value::boolean(false);
  // Integers come first because their syntax is also valid float syntax. Digits too large for 64
  // signed bits fall through, so 9223372036854775808 becomes a Float.
  if (auto i = parse_i64(t)) return Value::integer(*i);
  if (auto d = parse_float(t)) return Value::floating(*d);
  return Value::string(std::string(t));
}

// Recurses through collections, appending to the caller's string. A float of 1.0 prints as
// Float(1), which differs from Int(1) by its label alone.
void append_debug(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "Null"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Value::Kind::Int: fmt::format_to(std::back_inserter(out), "Int({})", value.as_int()); return;
    case Value::Kind::Float: fmt::format_to(std::back_inserter(out), "Float({})", format_float(value.as_float())); return;
    case Value::Kind::String:
      out += "String(";
      append_debug_str(out, value.as_string());
      out += ')';
      return;
    case Value::Kind::Sequence: {
      out += "Sequence[";
      bool first = true;
      for (const Value& item : value.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Mapping: {
      out += "Mapping{";
      bool first = true;
      for (const auto& [key, item] : value.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        append_debug_str(out, key);
        out += ": ";
        append_debug(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace vorn::yaml
