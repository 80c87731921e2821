// Line tables and exception tables of code objects as plain records with byte offsets, and
// their encodings as each interpreter version reads them. Inserting probe blocks moves every
// later offset, so both tables are decoded, shifted and encoded again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::j4 {

// One line range; offsets count bytes of co_code (2 per code unit).
struct LineEntry {
  size_t start = 0;
  size_t end = 0;
  std::optional<size_t> lineno;  // absent for ranges without a source line

  bool operator==(const LineEntry&) const = default;
};

// One protected range of the exception table (3.11 and later).
struct ExceptionTableEntry {
  size_t start = 0;
  size_t end = 0;
  size_t target = 0;
  size_t other = 0;  // stack depth << 1 | lasti, kept as stored

  bool operator==(const ExceptionTableEntry&) const = default;
};

// Debug forms ("{:?}" through base/fmt_util.h): LineEntry { start: 0, end: 4, lineno: Some(7) }.
void append_debug(std::string& out, const LineEntry& e);
void append_debug(std::string& out, const ExceptionTableEntry& e);

using Bytes = std::vector<uint8_t>;

// One number of the exception table: 6-bit groups, most significant first, 0x40 on every
// group but the last, 0x80 on the first byte when it opens an entry.
Bytes write_varint_be(uint64_t value, bool mark_start);

Bytes encode_exception_table(std::span<const ExceptionTableEntry> entries);

// The interpreter's own tables are well formed; a table that ends inside an entry (or whose
// numbers cannot be offsets) gives nullopt rather than reading past the end.
std::optional<std::vector<ExceptionTableEntry>> decode_exception_table(std::span<const uint8_t> bytes);

// co_linetable of 3.11 and later, without columns.
Bytes encode_line_table_py311(int64_t first_line, std::span<const LineEntry> entries);

// One code unit's source position as co_positions() gives it (3.11 and later).
struct Position {
  std::optional<int64_t> line;
  std::optional<int64_t> end_line;
  std::optional<int64_t> col;
  std::optional<int64_t> end_col;

  bool operator==(const Position&) const = default;
};

// co_linetable of 3.11 and later with columns: one position per code unit, runs of equal
// positions sharing entries of at most 8 units.
Bytes encode_location_table_py311(int64_t first_line, std::span<const Position> units);

// The positions of co_linetable (3.11 and later), one per code unit, as co_positions()
// gives them; nullopt for a table that ends inside an entry.
std::optional<std::vector<Position>> decode_location_table_py311(int64_t first_line, std::span<const uint8_t> bytes);

// co_linetable of 3.10: (byte delta, line delta) pairs.
Bytes encode_line_table_py39_310(int64_t first_line, std::span<const LineEntry> entries);

}  // namespace vorn::j4
