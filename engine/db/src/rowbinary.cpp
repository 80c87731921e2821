/*
 * Reads and writes the binary row format and checks row types against the server's columns. A
 * result is read header first; check_read then compares that header with the struct and yields the
 * order in which columns map to fields. For an insert, check_insert picks the table columns that
 * match the struct, and these become the header before the rows. Malformed data throws Decode and
 * an unsuitable column list throws SchemaMismatch, so schema problems surface before values are
 * interpreted with the wrong type.
 */
#include "db/rowbinary.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorn::db {

namespace {

[[noreturn]] void truncated() { throw ChError(ChErrorKind::Decode, "not enough data: the result ends inside a row"); }

[[noreturn]] void mismatch(std::string text) { throw ChError(ChErrorKind::SchemaMismatch, std::move(text)); }

// The two lists that end every message about a whole struct.
std::string lists(const RowSchema& row, std::span<const Column> columns) {
  std::string out = "\n#### All struct fields:";
  for (size_t i = 0; i < row.columns.size(); ++i) out += fmt::format("\n- {} ({})", row.columns[i], row.types[i]);
  out += "\n#### All schema columns:";
  for (const auto& c : columns) out += fmt::format("\n- {}: {}", c.name, c.type);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits "Map(K, V)" into K and V at the top-level comma.
bool split_map(std::string_view t, std::string_view& k, std::string_view& v) {
  if (!t.starts_with("Map(") || !t.ends_with(")")) return false;
  // Drops the four characters of "Map(" and the closing parenthesis.
  std::string_view in = t.substr(4, t.size() - 5);
  int depth = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Commas inside nested parentheses are skipped: "Map(DateTime64(9, 'UTC'), String)" splits
    // into "DateTime64(9, 'UTC')" and "String".
    if (in[i] == '(') ++depth;
    else if (in[i] == ')') --depth;
    else if (in[i] == ',' && depth == 0) {
      k = trim(in.substr(0, i));
      v = trim(in.substr(i + 1));
      return true;
    }
  }
  return false;
}

// Types are compared as text, so a column declared Nullable(String) does not match String.
bool same_scalar(std::string_view declared, std::string_view want) {
  declared = trim(declared);
  if (want == "DateTime64(9)") {
    // A time zone argument changes only how the server shows the value.
    return declared == want || (declared.starts_with("DateTime64(9,") && declared.ends_with(")"));
  }
  return declared == want;
}

// Throws the type mismatch of one column.
void check_type(std::string_view column, std::string_view declared, std::string_view want) {
  std::string_view wk, wv, dk, dv;
  if (split_map(want, wk, wv)) {
    if (!split_map(declared, dk, dv))
      mismatch(fmt::format("While processing column {}: attempting to (de)serialize ClickHouse type {} as {} which is not compatible",
                           column, declared, want));
    // Key and value are compared as plain type texts, without splitting them further, so a map
    // nested in a map must match literally.
    for (auto [d, w] : {std::pair{dk, wk}, std::pair{dv, wv}}) {
      if (!same_scalar(d, w))
        mismatch(fmt::format("While processing column {} defined as {}: attempting to (de)serialize nested ClickHouse type {} as {} which is not compatible",
                             column, declared, d, w));
    }
    return;
  }
  if (!same_scalar(declared, want))
    mismatch(fmt::format("While processing column {}: attempting to (de)serialize ClickHouse type {} as {} which is not compatible",
                         column, declared, want));
}

}  // namespace

// Each read goes through this bounds check. On failure the position stays where it was; on success
// the pointer refers to the reader's own input, not to a copy.
const char* RowReader::take(size_t n) {
  if (n > remaining()) truncated();
  const char* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

// Seven bits per byte, lowest group first, with the top bit set while more bytes follow: 0xAC 0x02
// gives 44 + (2 << 7) = 300.
uint64_t RowReader::get_varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const auto b = static_cast<uint8_t>(*take(1));
    // The tenth byte has room for bit 63 alone, so anything above 1, a continuation bit included,
    // would overflow.
    if (shift == 63 && b > 1) throw ChError(ChErrorKind::Decode, "varint longer than 64 bits");
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  throw ChError(ChErrorKind::Decode, "varint longer than 64 bits");
}

std::string RowReader::get_string() {
  const uint64_t n = get_varint();
  // Compared as 64 bits before the cast, which could shorten the length where size_t is narrower.
  if (n > remaining()) truncated();
  const char* p = take(static_cast<size_t>(n));
  std::string_view s(p, static_cast<size_t>(n));
  if (!utf8_valid(s)) throw ChError(ChErrorKind::Decode, "a String value is not valid UTF-8");
  return std::string(s);
}

// Rejects a count the remaining bytes cannot hold, before a caller allocates for it: with 10 bytes
// left and min_size 2, at most 5 passes. Dividing avoids the overflow that n * min_size could
// have. A min_size of 0 turns the check off.
size_t RowReader::get_count(size_t min_size) {
  const uint64_t n = get_varint();
  if (min_size != 0 && n > remaining() / min_size) truncated();
  return static_cast<size_t>(n);
}

// The high half goes first, and each half is little-endian by itself, so the bytes are not in the
// order of the printed UUID. The read below must mirror this.
void ChType<Uuid>::write(RowWriter& w, const Uuid& v, std::string_view) {
  w.put_le<uint64_t>(v.high_u64());
  w.put_le<uint64_t>(v.low_u64());
}

void ChType<Uuid>::read(RowReader& r, Uuid& v) {
  const uint64_t hi = r.get_le<uint64_t>();
  const uint64_t lo = r.get_le<uint64_t>();
  v = Uuid::from_u64_pair(hi, lo);
}

void ChType<Date>::write(RowWriter& w, const Date& v, std::string_view) {
  const auto days = v.time_since_epoch().count();
  // A Date is an unsigned 16-bit count of days since 1970-01-01, so it ends at 2149-06-06. Casting
  // 1969-12-31 (-1) would silently store that last day instead.
  if (days < 0 || days > 0xFFFF) {
    const std::chrono::year_month_day ymd(v);
    throw ChError(ChErrorKind::Custom, fmt::format("{:04}-{:02}-{:02} cannot be represented as Date", static_cast<int>(ymd.year()),
                                                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
  }
  w.put_le<uint16_t>(static_cast<uint16_t>(days));
}

void ChType<Date>::read(RowReader& r, Date& v) { v = Date(std::chrono::days(r.get_le<uint16_t>())); }

void ChType<StrMap>::write(RowWriter& w, const StrMap& v, std::string_view) {
  w.put_varint(v.size());
  for (const auto& [k, val] : v) {
    w.put_string(k);
    w.put_string(val);
  }
}

void ChType<StrMap>::read(RowReader& r, StrMap& v) {
  // An entry takes at least two bytes, the length of its key and that of its value, which bounds
  // the reserve below.
  const size_t n = r.get_count(2);
  v.clear();
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The key needs its own statement: the evaluation order of function arguments is unspecified,
    // so two reads in one call could swap key and value.
    std::string k = r.get_string();
    v.emplace_back(std::move(k), r.get_string());
  }
}

std::vector<Column> read_header(RowReader& r) {
  const size_t n = r.get_count(2);  // a name and a type, at least one byte each
  std::vector<Column> cols(n);
  for (auto& c : cols) c.name = r.get_string();
  // All names come before the first type, hence two loops; reading pairs would mix them up.
  for (auto& c : cols) c.type = r.get_string();
  return cols;
}

void write_header(RowWriter& w, std::span<const Column> columns) {
  w.put_varint(columns.size());
  for (const auto& c : columns) w.put_string(c.name);
  for (const auto& c : columns) w.put_string(c.type);
}

// Element i of the result is the field that column i fills: fields (id, name) with columns (name,
// id) give {1, 0}. An empty result means the columns already follow the field order.
std::vector<size_t> check_read(const RowSchema& row, std::span<const Column> columns) {
  if (columns.size() != row.columns.size()) {
    if (row.columns.size() > columns.size() && columns.empty())
      mismatch(fmt::format("Struct {} has more fields than columns in the database schema{}", row.name, lists(row, columns)));
    mismatch(fmt::format("While processing struct {}: database schema has {} columns, but the struct definition has {} fields.{}",
                         row.name, columns.size(), row.columns.size(), lists(row, columns)));
  }
  std::vector<size_t> order(columns.size());
  bool in_order = true;
  for (size_t i = 0; i < columns.size(); ++i) {
    size_t f = 0;
    while (f < row.columns.size() && row.columns[f] != columns[i].name) ++f;
    if (f == row.columns.size())
      mismatch(fmt::format("While processing struct {}: database schema has a column {} that was not found in the struct definition.{}",
                           row.name, columns[i].name, lists(row, columns)));
    // A field may be filled only once. As the counts are equal, refusing a repeated column also
    // ensures that no field is left without one.
    for (size_t j = 0; j < i; ++j) {
      if (order[j] == f)
        mismatch(fmt::format("While processing struct {}: database schema has a column {} that was not found in the struct definition.{}",
                             row.name, columns[i].name, lists(row, columns)));
    }
    check_type(columns[i].name, columns[i].type, row.types[f]);
    order[i] = f;
    in_order = in_order && f == i;
  }
  if (in_order) order.clear();
  return order;
}

// The result follows the field order, not the table's, because Client::insert sends it as the
// header and then writes the rows from the struct. It carries the table's declared types,
// including a time zone argument.
std::vector<Column> check_insert(const RowSchema& row, std::span<const Column> table) {
  // Fewer fields than columns is acceptable here, unlike in check_read, since the server can fill
  // columns that have a default.
  if (row.columns.size() > table.size())
    mismatch(fmt::format("Struct {} has more fields than columns in the database schema{}", row.name, lists(row, table)));
  std::vector<Column> out;
  std::vector<bool> used(table.size(), false);
  for (size_t f = 0; f < row.columns.size(); ++f) {
    size_t c = 0;
    while (c < table.size() && table[c].name != row.columns[f]) ++c;
    if (c == table.size())
      mismatch(fmt::format("While processing struct {}: database schema has no column named {}.{}", row.name, row.columns[f],
                           lists(row, table)));
    const Column& col = table[c];
    if (col.default_kind == "MATERIALIZED" || col.default_kind == "ALIAS")
      mismatch(fmt::format("While processing struct {}: column {} is immutable (declared as `{} {}`){}", row.name, col.name,
                           col.default_kind, col.type, lists(row, table)));
    check_type(col.name, col.type, row.types[f]);
    used[c] = true;
    out.push_back(col);
  }
  std::string missing;
  for (size_t c = 0; c < table.size(); ++c) {
    // A non-empty default kind means the column may be left out. The names are collected first so
    // that one error reports them all.
    if (!used[c] && table[c].default_kind.empty()) missing += fmt::format("\n- {}", table[c].name);
  }
  if (!missing.empty())
    mismatch(fmt::format("While processing struct {}: the following non-default columns are missing:{}{}", row.name, missing,
                         lists(row, table)));
  return out;
}

}  // namespace vorn::db
