/*
 * Converts the line and exception tables of code objects between packed bytes and plain records
 * with byte offsets. The put_ and read_ helpers deal with one number or one run each, while the
 * public functions walk the entries and carry the running state: where the last range ended and
 * which line it had. Lines are stored as differences from the line before, so entries must come in
 * address order, and a decoder must start from the same first line as the encoder did.
 */
#include "j4/bytecode_tables.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace vorn::j4 {

namespace {

// 100 needs two groups and becomes 0x41 0x24, or 0xC1 0x24 with mark_start; 0 still takes one
// byte. The cap of 11 groups keeps the shift at 60 or less, inside the 64 bits of value.
void put_varint_be(Bytes& out, uint64_t value, bool mark_start) {
  int groups = 1;
  while (groups < 11 && (value >> (6 * groups)) != 0) ++groups;
  size_t first = out.size();
  for (int g = groups - 1; g >= 0; --g) {
    auto bits = static_cast<uint8_t>((value >> (6 * g)) & 0x3F);
    out.push_back(g > 0 ? static_cast<uint8_t>(bits | 0x40) : bits);
  }
  if (mark_start) out[first] |= 0x80;
}

// Unsigned number of the 3.11 location table: 6-bit groups, least significant first.
void put_varint(Bytes& out, uint64_t v) {
  // 100 is written as 0x64 0x01: the low six bits with 0x40 for "more follows", then the rest.
  while (v >= 64) {
    out.push_back(static_cast<uint8_t>(0x40 | (v & 0x3F)));
    v >>= 6;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Signed line delta of the 3.11 location table: zig-zag, 6-bit groups least significant first.
void put_svarint(Bytes& out, int64_t delta) {
  // The sign goes to bit 0 and the size above it: 3 becomes 6 and -3 becomes 7.
  uint64_t v = delta >= 0 ? static_cast<uint64_t>(delta) << 1 : (static_cast<uint64_t>(-(delta + 1)) + 1) << 1 | 1;
  put_varint(out, v);
}

// Runs of n code units, 8 per location entry. The first entry of a line run carries the delta.
void put_no_location(Bytes& out, uint64_t units) {
  while (units > 0) {
    uint64_t n = std::min<uint64_t>(units, 8);
    // The head byte is 0x80 | 15 << 3 | (n - 1), so 20 units become 0xFF 0xFF 0xFB.
    out.push_back(static_cast<uint8_t>(0xF8 | (n - 1)));
    units -= n;
  }
}

void put_no_columns(Bytes& out, uint64_t units, int64_t delta) {
  bool first = true;
  while (units > 0) {
    uint64_t n = std::min<uint64_t>(units, 8);
    out.push_back(static_cast<uint8_t>(0xE8 | (n - 1)));
    // A reader adds every delta to its running line, so repeating it in the later pieces of a run
    // would move the line again.
    put_svarint(out, first ? delta : 0);
    first = false;
    units -= n;
  }
}

// Callers split long ranges first: bytes has to be 0 to 254 and line_delta -128 to 127, or the
// casts would cut them.
void put_pair(Bytes& out, uint64_t bytes, int line_delta) {
  out.push_back(static_cast<uint8_t>(bytes));
  out.push_back(static_cast<uint8_t>(static_cast<int8_t>(line_delta)));
}

// Real offsets are far below this; larger numbers cannot describe a code object.
constexpr uint64_t kMaxTableNumber = uint64_t{1} << 40;

bool read_varint_be(std::span<const uint8_t> bytes, size_t& pos, uint64_t& value) {
  value = 0;
  while (pos < bytes.size()) {
    uint8_t b = bytes[pos++];
    value = (value << 6) | (b & 0x3F);
    // Tested after each group, so value is still small when it is shifted again and cannot
    // overflow.
    if (value > kMaxTableNumber) return false;
    if ((b & 0x40) == 0) return true;
  }
  return false;
}

}  // namespace

void append_debug(std::string& out, const LineEntry& e) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "LineEntry {{ start: {}, end: {}, lineno: ", e.start, e.end);
  if (e.lineno) {
    fmt::format_to(it, "Some({}) }}", *e.lineno);
  } else {
    out += "None }";
  }
}

void append_debug(std::string& out, const ExceptionTableEntry& e) {
  fmt::format_to(std::back_inserter(out), "ExceptionTableEntry {{ start: {}, end: {}, target: {}, other: {} }}",
                 e.start, e.end, e.target, e.other);
}

Bytes write_varint_be(uint64_t value, bool mark_start) {
  Bytes out;
  put_varint_be(out, value, mark_start);
  return out;
}

Bytes encode_exception_table(std::span<const ExceptionTableEntry> entries) {
  Bytes out;
  for (const auto& e : entries) {
    put_varint_be(out, e.start / 2, true);
    // An entry stores a length, not an end, in code units: {4, 10, 20, 3} becomes 0x82 0x03 0x0A
    // 0x03.
    put_varint_be(out, (e.end - e.start) / 2, false);
    put_varint_be(out, e.target / 2, false);
    put_varint_be(out, e.other, false);
  }
  return out;
}

std::optional<std::vector<ExceptionTableEntry>> decode_exception_table(std::span<const uint8_t> bytes) {
  std::vector<ExceptionTableEntry> entries;
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t n[4];
    for (auto& v : n) {
      // One incomplete number rejects the whole table; empty input is valid and gives no entries.
      if (!read_varint_be(bytes, pos, v)) return std::nullopt;
    }
    entries.push_back({static_cast<size_t>(n[0] * 2), static_cast<size_t>((n[0] + n[1]) * 2),
                       static_cast<size_t>(n[2] * 2), static_cast<size_t>(n[3])});
  }
  return entries;
}

Bytes encode_line_table_py311(int64_t first_line, std::span<const LineEntry> entries) {
  Bytes out;
  uint64_t prev_end = 0;
  int64_t prev_line = first_line;
  for (const auto& e : entries) {
    if (e.lineno) {
      // Entries hold lengths and no offsets, so a gap left out would shift the address of
      // everything after it.
      if (e.start > prev_end) put_no_location(out, (e.start - prev_end) / 2);
      if (e.end > e.start) {
        put_no_columns(out, (e.end - e.start) / 2, static_cast<int64_t>(*e.lineno) - prev_line);
      }
      prev_line = static_cast<int64_t>(*e.lineno);
    } else if (e.end > prev_end) {
      // Counting from prev_end takes in a gap before this range as well. The running line does not
      // change.
      put_no_location(out, (e.end - prev_end) / 2);
    }
    prev_end = e.end;
  }
  return out;
}

Bytes encode_location_table_py311(int64_t first_line, std::span<const Position> units) {
  Bytes out;
  int64_t prev_line = first_line;
  size_t i = 0;
  while (i < units.size()) {
    const Position& p = units[i];
    // Only neighbours equal in all four fields share an entry. A run of 20 gives entries of 8, 8
    // and 4, the later two with line delta 0.
    size_t n = 1;
    while (n < 8 && i + n < units.size() && units[i + n] == p) ++n;
    auto head = [&](uint8_t code) { out.push_back(static_cast<uint8_t>(0x80 | code << 3 | (n - 1))); };
    if (!p.line) {
      head(15);
    } else if (!p.col && !p.end_col && (!p.end_line || *p.end_line == *p.line)) {
      head(13);
      put_svarint(out, *p.line - prev_line);
      prev_line = *p.line;
    } else {
      // The long form holds every position; a missing column is stored as 0 (column + 1).
      head(14);
      put_svarint(out, *p.line - prev_line);
      // The end line is stored as an unsigned distance, so an end before the start is raised to
      // the start.
      int64_t end_line = p.end_line ? std::max(*p.end_line, *p.line) : *p.line;
      put_varint(out, static_cast<uint64_t>(end_line - *p.line));
      put_varint(out, p.col && *p.col >= 0 ? static_cast<uint64_t>(*p.col) + 1 : 0);
      put_varint(out, p.end_col && *p.end_col >= 0 ? static_cast<uint64_t>(*p.end_col) + 1 : 0);
      prev_line = *p.line;
    }
    i += n;
  }
  return out;
}

std::optional<std::vector<Position>> decode_location_table_py311(int64_t first_line, std::span<const uint8_t> bytes) {
  std::vector<Position> out;
  size_t pos = 0;
  int64_t line = first_line;
  auto varint = [&](uint64_t& v) {
    v = 0;
    // Gives up after the group at shift 60, before a shift could reach the width of v.
    for (int shift = 0; pos < bytes.size() && shift < 64; shift += 6) {
      uint8_t b = bytes[pos++];
      v |= static_cast<uint64_t>(b & 0x3F) << shift;
      if ((b & 0x40) == 0) return true;
    }
    return false;
  };
  auto svarint = [&](int64_t& v) {
    uint64_t u = 0;
    if (!varint(u)) return false;
    v = (u & 1) ? -static_cast<int64_t>(u >> 1) : static_cast<int64_t>(u >> 1);
    return true;
  };
  auto column = [](uint64_t stored) { return stored == 0 ? std::nullopt : std::optional<int64_t>(stored - 1); };
  while (pos < bytes.size()) {
    const uint8_t head = bytes[pos++];
    // Every entry opens with a byte that has 0x80 set; without it the reader is out of step with
    // the table.
    if ((head & 0x80) == 0) return std::nullopt;
    const int code = (head >> 3) & 15;
    const size_t n = (head & 7) + 1;
    Position p;
    if (code == 15) {
      // no location
    } else if (code == 14) {
      int64_t delta = 0;
      uint64_t end = 0, col = 0, end_col = 0;
      if (!svarint(delta) || !varint(end) || !varint(col) || !varint(end_col)) return std::nullopt;
      line += delta;
      p = {line, line + static_cast<int64_t>(end), column(col), column(end_col)};
    } else if (code == 13) {
      int64_t delta = 0;
      if (!svarint(delta)) return std::nullopt;
      line += delta;
      p = {line, line, std::nullopt, std::nullopt};
    } else if (code >= 10) {
      if (pos + 2 > bytes.size()) return std::nullopt;
      // Codes 10 to 12 hold a line delta of 0 to 2 in the code itself, followed by both columns as
      // plain bytes.
      line += code - 10;
      p = {line, line, bytes[pos], bytes[pos + 1]};
      pos += 2;
    } else {
      if (pos >= bytes.size()) return std::nullopt;
      const uint8_t b = bytes[pos++];
      // Short form, same line as before: code 3 with b = 0x25 gives col 3 * 8 + 2 = 26 and end_col
      // 26 + 5 = 31.
      const int64_t col = code * 8 + ((b >> 4) & 7);
      p = {line, line, col, col + (b & 15)};
    }
    out.insert(out.end(), n, p);
  }
  return out;
}

Bytes encode_line_table_py39_310(int64_t first_line, std::span<const LineEntry> entries) {
  Bytes out;
  uint64_t prev_end = 0;
  int64_t prev_line = first_line;
  for (const auto& e : entries) {
    uint64_t gap_end = e.lineno ? e.start : e.end;
    if (gap_end > prev_end) {
      uint64_t n = gap_end - prev_end;
      // A line delta of -128 marks bytes without a line and leaves the reader's running line
      // alone, so prev_line stays too.
      for (; n > 254; n -= 254) put_pair(out, 254, -128);
      put_pair(out, n, -128);
      prev_end = gap_end;
    }
    if (!e.lineno) continue;
    int64_t d = static_cast<int64_t>(*e.lineno) - prev_line;
    // A step of 300 lines becomes 127, 127 and 46, the first two covering no bytes. Stopping at
    // -127 downwards keeps -128 free for its special meaning.
    for (; d > 127; d -= 127) put_pair(out, 0, 127);
    for (; d < -127; d += 127) put_pair(out, 0, -127);
    uint64_t n = e.end > prev_end ? e.end - prev_end : 0;
    if (n >= 255) {
      // The delta goes with the first piece only: 600 bytes become 254, 254 and 92 with deltas d,
      // 0 and 0.
      put_pair(out, 254, static_cast<int>(d));
      for (n -= 254; n > 254; n -= 254) put_pair(out, 254, 0);
      put_pair(out, n, 0);
    } else {
      put_pair(out, n, static_cast<int>(d));
    }
    prev_line = static_cast<int64_t>(*e.lineno);
    prev_end = e.end;
  }
  return out;
}

}  // namespace vorn::j4
