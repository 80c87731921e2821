// Rows in the database's RowBinary format and the checks of a row type against columns.
//
// A row type is a plain record whose fields, in declaration order, are the columns of one
// table under the same names. It declares:
//   static constexpr std::string_view kRowName = "JobStatus";
//   static constexpr std::array<std::string_view, N> kColumns = {"id", ...};
//   static auto row_fields(auto& self) { return std::tie(self.id, ...); }
// The database type of each field follows from its C++ type (ChType below).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time_fmt.h"
#include "base/uuid.h"
#include "db/error.h"

namespace vorn::db {

using Date = std::chrono::sys_days;
// Map(String, String); entries keep the order they were given in.
using StrMap = std::vector<std::pair<std::string, std::string>>;

// A column of a result header or a table description.
struct Column {
  std::string name;
  std::string type;
  std::string default_kind;  // DESCRIBE's default_type: "", "DEFAULT", "MATERIALIZED", "ALIAS", "EPHEMERAL"
};

// ---- wire primitives ----

class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}
  void put_raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  template <class T>
  void put_le(T v) {
    char b[sizeof(T)];
    auto u = std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t,
                              std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(u >> (8 * i));
    out_.append(b, sizeof(T));
  }
  void put_varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void put_string(std::string_view s) {
    put_varint(s.size());
    out_.append(s);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// Reads outside bytes: every length is checked against what remains. Throws ChError
// (Decode) on truncation, on a string that is not UTF-8 and on over-long varints.
class RowReader {
 public:
  explicit RowReader(std::span<const char> data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  const char* take(size_t n);
  template <class T>
  T get_le() {
    const char* p = take(sizeof(T));
    std::conditional_t<sizeof(T) == 8, uint64_t, std::conditional_t<sizeof(T) == 4, uint32_t,
                       std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<decltype(u)>(static_cast<uint8_t>(p[i])) << (8 * i);
    return std::bit_cast<T>(u);
  }
  uint64_t get_varint();
  std::string get_string();
  // A count of elements that take at least `min_size` bytes each, checked against what remains.
  size_t get_count(size_t min_size);

 private:
  std::span<const char> data_;
  size_t pos_ = 0;
};

// ---- field types ----

template <class T>
struct ChType;

#define VORN_DB_INT_TYPE(T, NAME)                                            \
  template <>                                                                \
  struct ChType<T> {                                                         \
    static constexpr std::string_view name = NAME;                           \
    static constexpr size_t min_size = sizeof(T);                            \
    static void write(RowWriter& w, const T& v, std::string_view) { w.put_le<T>(v); } \
    static void read(RowReader& r, T& v) { v = r.get_le<T>(); }              \
  };
VORN_DB_INT_TYPE(uint8_t, "UInt8")
VORN_DB_INT_TYPE(uint16_t, "UInt16")
VORN_DB_INT_TYPE(uint32_t, "UInt32")
VORN_DB_INT_TYPE(uint64_t, "UInt64")
VORN_DB_INT_TYPE(int32_t, "Int32")
VORN_DB_INT_TYPE(int64_t, "Int64")
VORN_DB_INT_TYPE(float, "Float32")
#undef VORN_DB_INT_TYPE

template <>
struct ChType<std::string> {
  static constexpr size_t min_size = 1;
  static constexpr std::string_view name = "String";
  static void write(RowWriter& w, const std::string& v, std::string_view) { w.put_string(v); }
  static void read(RowReader& r, std::string& v) { v = r.get_string(); }
};

template <>
struct ChType<Uuid> {
  static constexpr size_t min_size = 16;
  static constexpr std::string_view name = "UUID";
  static void write(RowWriter& w, const Uuid& v, std::string_view);
  static void read(RowReader& r, Uuid& v);
};

template <>
struct ChType<Date> {
  static constexpr size_t min_size = 2;
  static constexpr std::string_view name = "Date";
  // Only 1970-01-01 to 2149-06-06: "{} cannot be represented as Date".
  static void write(RowWriter& w, const Date& v, std::string_view);
  static void read(RowReader& r, Date& v);
};

template <>
struct ChType<UtcTime> {
  static constexpr size_t min_size = 8;
  static constexpr std::string_view name = "DateTime64(9)";
  static void write(RowWriter& w, const UtcTime& v, std::string_view) { w.put_le<int64_t>(v.time_since_epoch().count()); }
  static void read(RowReader& r, UtcTime& v) { v = UtcTime(std::chrono::nanoseconds(r.get_le<int64_t>())); }
};

template <>
struct ChType<StrMap> {
  static constexpr size_t min_size = 1;
  static constexpr std::string_view name = "Map(String, String)";
  static void write(RowWriter& w, const StrMap& v, std::string_view);
  static void read(RowReader& r, StrMap& v);
};

// ---- row types ----

template <class T>
concept RowType = requires(T& t) {
  { T::kRowName } -> std::convertible_to<std::string_view>;
  T::kColumns;
  T::row_fields(t);
};

// A row type's name, column names and the database type of each field.
struct RowSchema {
  std::string_view name;
  std::vector<std::string_view> columns;
  std::vector<std::string_view> types;
};

template <RowType T>
const RowSchema& row_schema() {
  static const RowSchema s = [] {
    RowSchema out{T::kRowName, {T::kColumns.begin(), T::kColumns.end()}, {}};
    using Tuple = decltype(T::row_fields(std::declval<T&>()));
    [&]<size_t... I>(std::index_sequence<I...>) {
      (out.types.push_back(ChType<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::name), ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    return out;
  }();
  return s;
}

// The result header of "RowBinaryWithNamesAndTypes": count, names, types.
std::vector<Column> read_header(RowReader& r);
void write_header(RowWriter& w, std::span<const Column> columns);

// Checks a result's columns against a row type. Returns, per result column, the field it
// fills; empty when the columns come in field order. Throws ChError (SchemaMismatch).
std::vector<size_t> check_read(const RowSchema& row, std::span<const Column> columns);

// Checks a row type against a table's description; returns the insert header: the table's
// column of each field, in field order. Throws ChError (SchemaMismatch).
std::vector<Column> check_insert(const RowSchema& row, std::span<const Column> table);

template <RowType T>
void write_row(RowWriter& w, const T& row) {
  auto fields = T::row_fields(const_cast<T&>(row));
  [&]<size_t... I>(std::index_sequence<I...>) {
    (ChType<std::remove_cvref_t<std::tuple_element_t<I, decltype(fields)>>>::write(w, std::get<I>(fields),
                                                                                T::kColumns[I]),
     ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

// Reads one row; `order` as returned by check_read.
template <RowType T>
T read_row(RowReader& r, std::span<const size_t> order) {
  T row{};
  auto fields = T::row_fields(row);
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  if (order.empty()) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (ChType<std::remove_cvref_t<std::tuple_element_t<I, decltype(fields)>>>::read(r, std::get<I>(fields)), ...);
    }(std::make_index_sequence<n>{});
    return row;
  }
  for (size_t field : order) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((field == I ? (ChType<std::remove_cvref_t<std::tuple_element_t<I, decltype(fields)>>>::read(r, std::get<I>(fields)), 0) : 0), ...);
    }(std::make_index_sequence<n>{});
  }
  return row;
}

// The fewest bytes one row takes on the wire.
template <RowType T>
constexpr size_t min_row_size() {
  using Tuple = decltype(T::row_fields(std::declval<T&>()));
  return []<size_t... I>(std::index_sequence<I...>) {
    return (size_t{0} + ... + ChType<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::min_size);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Decodes a whole "RowBinaryWithNamesAndTypes" answer. `limit` 1 stops after the first row.
template <RowType T>
std::vector<T> decode_rows(std::span<const char> body, size_t limit = SIZE_MAX) {
  RowReader r(body);
  std::vector<Column> header = read_header(r);
  std::vector<size_t> order = check_read(row_schema<T>(), header);
  std::vector<T> out;
  // As many rows as the bytes could hold at most: bounded by what was received.
  out.reserve(std::min(limit, r.remaining() / std::max<size_t>(min_row_size<T>(), 1)));
  while (!r.at_end() && out.size() < limit) out.push_back(read_row<T>(r, order));
  return out;
}

}  // namespace vorn::db
