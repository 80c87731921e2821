// Reading JSON documents into records with the rules of the service's documents: keys
// matched exactly, unknown keys skipped, a repeated key an error ("duplicate field `{}`"),
// absent required fields "missing field `{}`", wrong types "invalid type: {}, expected {}".
// Every such message ends with the position in the text: " at line {} column {}".
//
// The text is read through nlohmann's SAX interface into a small tree that keeps every
// member in order (its DOM keeps one of two repeated keys silently). Nesting is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::api::json {

class JsonError : public vorn::Error {
 public:
  using vorn::Error::Error;
};

// Line from 1; column: bytes of the line read so far.
struct Pos {
  size_t line = 1;
  size_t column = 0;
};

struct Member;

struct Value {
  // Out of line: a Member is complete only after Value.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Value> items;                           // Array
  std::vector<Member> members;  // Object, in text order, repeats kept
  Pos end;                      // where the value ended in the text
};

struct Member {
  std::string key;
  Value value;
};

inline constexpr size_t kMaxDepth = 128;

// Throws JsonError with the parser's message (it names line and column), or "recursion
// limit exceeded at line {} column {}".
Value parse(std::string_view text);

// "{message} at line {} column {}".
[[noreturn]] void fail(std::string_view message, Pos at);

// The value as the messages show it: "boolean `true`", "integer `-1`", "floating point
// `1.5`", "string \"x\"", "null", "sequence", "map".
std::string unexpected(const Value& v);

bool read_bool(const Value& v);
std::optional<bool> read_opt_bool(const Value& v);  // null: none
// A non-negative integer that fits a machine word.
uint64_t read_usize(const Value& v);
std::optional<uint64_t> read_opt_usize(const Value& v);  // null: none
std::vector<std::string> read_string_list(const Value& v);

// One field of a record: its key (and an alternative key), whether it must be present and
// what to do with its value.
struct Field {
  std::string_view name;
  std::string_view alias;  // empty: none
  bool required = false;
  std::function<void(const Value&)> read;
};

// Reads the members of an object in text order: each known key's value goes to its field
// (a second occurrence of a field, under either key, fails), unknown keys are skipped; then
// missing required fields fail. `v` must be an object: "invalid type: …, expected {what}".
void read_fields(const Value& v, std::string_view what, std::span<const Field> fields);

}  // namespace vorn::api::json
