/*
 * Parses JSON text into a tree of Value nodes that remember where they ended, then reads typed
 * values out of it. parse() runs nlohmann's SAX parser over a counting iterator; the iterator
 * advances a shared Tracker, and Builder stamps its position on the values. The read functions
 * check a node's kind and throw through fail(), which appends the position. read_fields handles a
 * whole record by passing known members to their fields' callbacks.
 */
#include "api/json_read.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "base/fmt_util.h"

namespace vorn::api::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

// An input iterator over the text that keeps the position of the last byte read: the SAX
// callbacks are not told where they are.
struct Tracker {
  Pos pos;
};

// Copies share one Tracker, so the position is right only while the text is walked once, by one
// copy. The input category promises no more than such a single pass.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  CountingIter(const char* p, Tracker* t) : p_(p), t_(t) {}
  const char& operator*() const { return *p_; }
  CountingIter& operator++() {
    // The position is the one after the byte just passed: behind a newline it is column 0 of the
    // next line.
    if (*p_ == '\n') {
      ++t_->pos.line;
      t_->pos.column = 0;
    } else {
      ++t_->pos.column;
    }
    ++p_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

// Builds the tree; repeated keys are kept as separate members.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(Tracker* t) : t_(t) {}

  bool null() override { return leaf(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.b = v;
    return leaf(std::move(x));
  }
  // nlohmann calls this for integers with a minus sign and number_unsigned for the others;
  // read_usize relies on that split.
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::Int;
    x.i = v;
    return leaf(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::UInt;
    x.u = v;
    return leaf(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.f = v;
    return leaf(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.s = std::move(v);
    return leaf(std::move(x));
  }
  bool binary(binary_t&) override { return leaf(Value{}); }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    // The null is a placeholder that the next value callback fills through slot(). Earlier keys
    // are not searched, so repeats stay in the tree for read_fields to report.
    stack_.back()->members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: …"
    if (what.starts_with("[json.exception.")) what.remove_prefix(what.find(']') + 2);
    error_ = std::string(what);
    return false;
  }

  Value take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The slot the next value goes to.
  Value* slot() {
    // For an array this appends a new element, so it must be called exactly once per value. For an
    // object it gives the value of the member that key() just added.
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  bool leaf(Value v) {
    v.end = t_->pos;
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    // Checked before a slot is taken: 128 nested containers pass and the 129th fails. The limit
    // also bounds the recursion in copying and destroying a Value.
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded at line {} column {}", t_->pos.line, t_->pos.column);
      return false;
    }
    Value* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.back()->end = t_->pos;
    stack_.pop_back();
    return true;
  }

  Tracker* t_;
  Value root_;
  std::vector<Value*> stack_;  // open containers; pointers stay valid: a parent's last
                               // element is not moved while its children are filled
  std::optional<std::string> error_;
};

}  // namespace

Value parse(std::string_view text) {
  Tracker t;
  Builder b(&t);
  CountingIter first(text.data(), &t), last(text.data() + text.size(), &t);
  bool ok = nlohmann::json::sax_parse(first, last, &b);
  if (!ok || b.error()) throw JsonError(b.error().value_or("invalid JSON"));
  return b.take();
}

void fail(std::string_view message, Pos at) {
  throw JsonError(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Float: return fmt::format("floating point `{}`", v.f);
    case Value::Kind::String: return fmt::format("string {}", debug_str(v.s));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  fatal("json kind out of range");
}

namespace {
[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected), v.end);
}
}  // namespace

bool read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) invalid_type(v, "a boolean");
  return v.b;
}

std::optional<bool> read_opt_bool(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::nullopt;
  return read_bool(v);
}

uint64_t read_usize(const Value& v) {
  if (v.kind == Value::Kind::UInt) return v.u;
  // A negative integer has the right type but a bad value, so it gets its own message; a float,
  // even 1.0, is a wrong type.
  if (v.kind == Value::Kind::Int) fail(fmt::format("invalid value: integer `{}`, expected usize", v.i), v.end);
  invalid_type(v, "usize");
}

std::optional<uint64_t> read_opt_usize(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::nullopt;
  return read_usize(v);
}

std::vector<std::string> read_string_list(const Value& v) {
  if (v.kind != Value::Kind::Array) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    if (item.kind != Value::Kind::String) invalid_type(item, "a string");
    out.push_back(item.s);
  }
  return out;
}

void read_fields(const Value& v, std::string_view what, std::span<const Field> fields) {
  if (v.kind != Value::Kind::Object) invalid_type(v, what);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      // Without the test for an empty alias, the key "" would match a field that has none.
      if (key != f.name && (f.alias.empty() || key != f.alias)) continue;
      // Tested before the callback, so it runs at most once per field. Repeated unknown keys match
      // no field and pass.
      if (seen[i]) fail(fmt::format("duplicate field `{}`", f.name), value.end);
      seen[i] = true;
      f.read(value);
      break;
    }
  }
  // Runs after the callbacks, so a throw here leaves their targets already written. The first
  // missing field in table order is the one reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) fail(fmt::format("missing field `{}`", fields[i].name), v.end);
  }
}

}  // namespace vorn::api::json
