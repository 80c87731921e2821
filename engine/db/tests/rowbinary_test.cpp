/*
 * Checks row encoding, schema checks, select lists, the job reference, the 128-bit hash and
 * compressed blocks against fixed bytes, fixed messages and round trips. The row tests build a
 * complete answer in memory: columns_of derives a matching header from the row type, write_row
 * makes the row bytes and result_body joins them for decode_rows. Tests of refusals start from
 * valid input and change one thing, so the error can be traced to that change. The compression
 * tests share the byte pattern that the hash vectors use.
 */
#include "db/rowbinary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/cityhash.h"
#include "db/compress.h"
#include "db/job_status.h"
#include "db/select_cols.h"
#include "db/telemetry.h"

namespace vorn::db {
namespace {

using namespace std::chrono;

// Takes ints so that values such as 0xff can stand in the braces without a narrowing error where
// char is signed.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

JobStatus sample_job() {
  JobStatus j;
  j.id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  j.external_id = "ci://x";
  j.date = sys_days(year{2025} / 3 / 7);
  j.serial = 12;
  // All nine decimals are used, so losing any precision below a second would break the equality
  // checks.
  j.start_time = UtcTime(nanoseconds(1'741'330'000'123'456'789));
  j.profile_uri = "github.com/o/r#profile=p";
  j.branch = "main";
  j.git_hash = "abc";
  j.trigger = "manual";
  j.time = j.start_time;
  j.result = 2;
  j.report = "{}";
  return j;
}

// Builds the columns from the row type itself, so the result passes its checks until a test edits
// it. The empty default_kind marks ordinary columns.
std::vector<Column> columns_of(const RowSchema& s) {
  std::vector<Column> out;
  for (size_t i = 0; i < s.columns.size(); ++i) out.push_back({std::string(s.columns[i]), std::string(s.types[i]), ""});
  return out;
}

// The rows are appended as given, so callers can pass none, several or a cut one.
std::string result_body(std::span<const Column> header, const std::string& rows) {
  std::string body;
  RowWriter w(body);
  write_header(w, header);
  return body + rows;
}

TEST(RowBinary, UuidIsTwoReversedHalves) {
  std::string out;
  RowWriter w(out);
  const Uuid u = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ChType<Uuid>::write(w, u, "id");
  // Each 64-bit half is written lowest byte first, with the high half in front: 0011223344556677
  // becomes 77 66 down to 00.
  EXPECT_EQ(out, bytes_of({0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88}));
  RowReader r(out);
  Uuid back;
  ChType<Uuid>::read(r, back);
  EXPECT_EQ(back, u);
}

// A Date is two bytes counting days from 1970-01-01, so the last one is day 65535, 2149-06-06. The
// cases sit on both limits and one day beyond each.
TEST(RowBinary, DateRange) {
  struct Case {
    sys_days d;
    const char* error;  // nullptr: writable
  } cases[] = {
      {sys_days(year{1970} / 1 / 1), nullptr},
      {sys_days(year{2149} / 6 / 6), nullptr},
      {sys_days(year{2149} / 6 / 7), "2149-06-07 cannot be represented as Date"},
      {sys_days(year{1969} / 12 / 31), "1969-12-31 cannot be represented as Date"},
  };
  for (const auto& c : cases) {
    std::string out;
    RowWriter w(out);
    if (c.error == nullptr) {
      ChType<Date>::write(w, c.d, "date");
      RowReader r(out);
      Date back;
      ChType<Date>::read(r, back);
      EXPECT_EQ(back, c.d);
    } else {
      try {
        ChType<Date>::write(w, c.d, "date");
        // Reached only when the write did not throw.
        ADD_FAILURE() << c.error;
      } catch (const ChError& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

TEST(RowBinary, JobRoundTripInAnyColumnOrder) {
  const JobStatus j = sample_job();
  std::string row;
  RowWriter w(row);
  write_row(w, j);
  auto cols = columns_of(row_schema<JobStatus>());
  // Two rows back to back show that reading the first stops exactly where the second begins. The
  // columns are in field order here, so this takes the path with an empty order.
  auto rows = decode_rows<JobStatus>(result_body(cols, row + row));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], j);

  // serial before date: the values go to the fields of their names.
  std::swap(cols[2], cols[3]);
  std::string swapped;
  RowWriter sw(swapped);
  ChType<Uuid>::write(sw, j.id, "");
  ChType<std::string>::write(sw, j.external_id, "");
  ChType<uint64_t>::write(sw, j.serial, "");
  ChType<Date>::write(sw, j.date, "");
  std::string rest;
  RowWriter all(rest);
  write_row(all, j);
  // Everything after the first four columns is the same bytes.
  const size_t head = 16 + 1 + j.external_id.size() + 8 + 2;
  swapped += rest.substr(head);
  auto back = decode_rows<JobStatus>(result_body(cols, swapped));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], j);
}

// Each case edits a copy of a valid header and expects the start of the message. The changed
// columns are the last one and number 3, serial.
TEST(RowBinary, HeaderChecks) {
  const auto base = columns_of(row_schema<JobStatus>());
  struct Case {
    const char* label;
    std::function<void(std::vector<Column>&)> edit;
    const char* starts;
  } cases[] = {
      {"extra column", [](auto& c) { c.push_back({"extra", "String", ""}); },
       "While processing struct JobStatus: database schema has 22 columns, but the struct definition has 21 fields."},
      {"unknown name", [](auto& c) { c.back().name = "reportx"; },
       "While processing struct JobStatus: database schema has a column reportx that was not found in the struct definition."},
      {"wrong type", [](auto& c) { c[3].type = "UInt32"; },
       "While processing column serial: attempting to (de)serialize ClickHouse type UInt32 as UInt64 which is not compatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cols = base;
    c.edit(cols);
    try {
      check_read(row_schema<JobStatus>(), cols);
      ADD_FAILURE();
    } catch (const ChError& e) {
      EXPECT_EQ(e.code(), ChErrorKind::SchemaMismatch);
      EXPECT_TRUE(e.message().starts_with(c.starts)) << e.message();
    }
  }
  auto span_cols = columns_of(row_schema<Span>());
  // A mismatch inside the map is reported with the inner type, UInt64, and the word nested, next
  // to the column's full type.
  span_cols.back().type = "Map(String, UInt64)";
  try {
    check_read(row_schema<Span>(), span_cols);
    ADD_FAILURE();
  } catch (const ChError& e) {
    EXPECT_EQ(e.message(),
              "While processing column attribs defined as Map(String, UInt64): attempting to (de)serialize nested ClickHouse "
              "type UInt64 as String which is not compatible");
  }
  auto tz = columns_of(row_schema<JobStatus>());
  // The time zone only affects how the database displays the value; the eight bytes on the wire
  // are the same, so the type must be accepted.
  tz[4].type = "DateTime64(9, 'UTC')";
  EXPECT_NO_THROW(check_read(row_schema<JobStatus>(), tz));
}

TEST(RowBinary, InsertChecks) {
  const auto table = columns_of(row_schema<JobStatus>());
  // One header entry for each of the 21 fields.
  EXPECT_EQ(check_insert(row_schema<JobStatus>(), table).size(), 21u);
  auto missing = table;
  // Drops profile_uri and adds another column, which keeps the count at 21. The error is then
  // about the missing name and not about too few columns, which is tested at the end.
  missing.erase(missing.begin() + 5);
  missing.push_back({"other", "String", ""});
  EXPECT_THROW(
      {
        try {
          check_insert(row_schema<JobStatus>(), missing);
        } catch (const ChError& e) {
          EXPECT_TRUE(e.message().starts_with("While processing struct JobStatus: database schema has no column named profile_uri."));
          // Rethrown so that EXPECT_THROW sees the error too; a call that throws nothing fails the
          // test that way.
          throw;
        }
      },
      ChError);
  // A table column without a field is refused while it has no default, because the insert would
  // give it no value. Once it is marked DEFAULT the same table passes.
  auto extra = table;
  extra.push_back({"note", "String", ""});
  try {
    check_insert(row_schema<JobStatus>(), extra);
    ADD_FAILURE();
  } catch (const ChError& e) {
    EXPECT_TRUE(e.message().starts_with("While processing struct JobStatus: the following non-default columns are missing:\n- note"));
  }
  extra.back().default_kind = "DEFAULT";
  EXPECT_NO_THROW(check_insert(row_schema<JobStatus>(), extra));
  auto immutable = table;
  // The database computes a MATERIALIZED column itself, so a field for it cannot be inserted.
  immutable[1].default_kind = "MATERIALIZED";
  try {
    check_insert(row_schema<JobStatus>(), immutable);
    ADD_FAILURE();
  } catch (const ChError& e) {
    EXPECT_TRUE(e.message().starts_with("While processing struct JobStatus: column external_id is immutable (declared as `MATERIALIZED String`)"));
  }
  std::vector<Column> few(table.begin(), table.begin() + 3);
  try {
    check_insert(row_schema<JobStatus>(), few);
    ADD_FAILURE();
  } catch (const ChError& e) {
    EXPECT_TRUE(e.message().starts_with("Struct JobStatus has more fields than columns in the database schema"));
  }
}

// Every prefix of a valid answer and every single-byte change either decodes or fails with
// a ChError: never a crash or an unchecked allocation.
TEST(RowBinary, TruncationAndFlipSweep) {
  // The id is random and the start time is now, so the bytes vary between runs, but the length
  // does not, as numbers have a fixed width in a row.
  Span s = Span::create("root", "trace.root");
  s.attribs = {{"k", "v"}, {"a", "b"}};
  std::string rows;
  RowWriter w(rows);
  write_row(w, s);
  const std::string body = result_body(columns_of(row_schema<Span>()), rows);
  const size_t header = body.size() - rows.size();
  for (size_t n = 0; n < body.size(); ++n) {
    // The only cut that leaves a complete answer: a full header followed by no rows.
    if (n == header) {
      EXPECT_TRUE(decode_rows<Span>(std::string_view(body).substr(0, n)).empty());
      continue;
    }
    EXPECT_THROW(decode_rows<Span>(std::string_view(body).substr(0, n)), ChError) << n;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    std::string flipped = body;
    flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
    // The decoded value is not checked, since a changed number or letter can still be a valid row.
    // An exception of another type escapes and fails the test.
    try {
      (void)decode_rows<Span>(flipped);
    } catch (const ChError&) {
    }
  }
  EXPECT_EQ(decode_rows<Span>(body).at(0), s);
}

// The reference is j, month and day in two digits each, a dot and the serial without padding; the
// year is not part of it.
TEST(JobStatusRow, ShortReferenceAndJobRef) {
  JobStatus j;
  j.date = sys_days(year{2025} / 1 / 1);
  for (auto [serial, want] : {std::pair<uint64_t, const char*>{1, "j0101.1"}, {1234, "j0101.1234"}, {0, "j0101.0"}}) {
    j.serial = serial;
    EXPECT_EQ(j.pretty(), want);
  }
  // The old text is longer than the new one, so leftovers of it would show up in the comparison.
  std::string ref = "j1231.99999";
  j.serial = 7;
  j.update_ref(ref);
  EXPECT_EQ(ref, "j0101.7");
  j.vorn_version = "1.2";
  // An empty version must stay empty in the reference, even though vorn_version is set.
  j.version = "";
  j.branch = "b";
  const pgraph::JobRef r = j.to_job_ref();
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.pretty_id, "j0101.7");
  EXPECT_EQ(r.branch, "b");
}

TEST(SelectCols, Builder) {
  EXPECT_EQ(build_select_cols<JobStatus>(),
            "id, external_id, date, serial, start_time, profile_uri, branch, user_id, git_hash, vorn_version, profile, "
            "trigger, version, time, master_baseline_id, branch_baseline_id, num_failures, num_ok, result, error, report");
  // Shows that the plain overload takes any list of names, with no row type behind it.
  static constexpr std::array<std::string_view, 6> user = {"authority", "id", "email", "time", "role", "attribs"};
  EXPECT_EQ(build_select_cols(user, "P.", {}), "P.authority, P.id, P.email, P.time, P.role, P.attribs");
  // Covers two overrides for one column, where the first is used, and one for a column not in the
  // list, which has no effect.
  std::vector<ColOverride> ov = {{"lower(e)", "email"}, {"X", "email"}, {"Y", "nothing"}};
  EXPECT_EQ(build_select_cols(user, "P.", ov), "P.authority, P.id, P.lower(e) AS email, P.time, P.role, P.attribs");
  EXPECT_EQ(build_select_cols(user, "", ov), "authority, id, lower(e) AS email, time, role, attribs");
}

// Each line of the file holds a length and the two hash halves in hex; the input bytes are
// computed from the length.
TEST(CityHash, MatchesTheStandInsVectors) {
  std::ifstream f(VORN_SOURCE_DIR "/testdata/cityhash128_vectors.txt");
  ASSERT_TRUE(f);
  std::string line;
  int checked = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    size_t n;
    std::string lo, hi;
    in >> n >> lo >> hi;
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
    auto [l, h] = cityhash128(data.data(), n);
    EXPECT_EQ(fmt::format("{:016x} {:016x}", l, h), lo + " " + hi) << n;
    ++checked;
  }
  // Catches a vector file that is cut short, which would otherwise pass with fewer comparisons.
  EXPECT_EQ(checked, 303);
}

// Takes two digits per byte; a single digit left at the end is dropped.
std::string from_hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on. As 7 is odd, all 256 values appear before the
// pattern repeats, so longer inputs give LZ4 something to match.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

TEST(Compress, ReadsTheServersBlockAndRoundTrips) {
  // An LZ4 block of pattern(1000) as the database server wrote it.
  const std::string server = from_hex(
      "53ace62de740a35ddd8b4b95bbb12c668216010000e8030000fff1030a11181f262d343b424950575e656c737a81888f"
      "969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8df"
      "e6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f"
      "363d444b525960676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f"
      "868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3bac1c8cf"
      "d6dde4ebf2f900070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc0001ffffd2"
      "50383f464d54");
  // Unlike the round trip below, this would notice a mistake that reader and writer share.
  EXPECT_EQ(decompress(server), pattern(1000));
  // Server-recorded checksums of uncompressed (0x02) blocks.
  for (auto [n, want] : {std::pair<size_t, const char*>{1, "79053f37c84c53fdd1dc9aae3edaba7e"},
                         {17, "f4625f427436c86127664593eeafaf33"}, {129, "e990995d267bedf0b24ee5225c35b9f5"},
                         {1000, "96f3131dc5dcee350cb3d78474fac7be"}}) {
    std::string block = bytes_of({0x02});
    // Two sizes follow the method byte, lowest byte first: the block with its 9 header bytes (1 +
    // 4 + 4), then the unpacked data. For n = 17 they are 26 and 17.
    for (uint32_t v : {static_cast<uint32_t>(9 + n), static_cast<uint32_t>(n)})
      for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>(v >> (8 * i)));
    block += pattern(n);
    // The checksum covers the header and the data, but not itself.
    auto [lo, hi] = cityhash128(block.data(), block.size());
    std::string sum;
    for (uint64_t v : {lo, hi})
      for (int i = 0; i < 8; ++i) sum += fmt::format("{:02x}", static_cast<unsigned>((v >> (8 * i)) & 0xFF));
    EXPECT_EQ(sum, want) << n;
    EXPECT_EQ(decompress(std::string(from_hex(want)) + block), pattern(n));
  }
  // Larger than three times kCompressBlock and not a multiple of it, so the round trip also covers
  // an odd remainder.
  const std::string big = pattern(3 * kCompressBlock + 5);
  std::string packed;
  compress_lz4(big, packed);
  EXPECT_EQ(decompress(packed), big);
}

TEST(Compress, RefusesBadBlocks) {
  std::string packed;
  compress_lz4(pattern(5000), packed);
  // Starts at 1, so empty input is not part of this sweep.
  for (size_t n = 1; n < packed.size(); ++n) {
    EXPECT_THROW(decompress(std::string_view(packed).substr(0, n)), ChError) << n;
  }
  for (size_t i = 0; i < packed.size(); ++i) {
    std::string bad = packed;
    // Changes a single bit at each position, the stored checksum included.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_THROW(decompress(bad), ChError) << i;  // the checksum covers every byte after it
  }
  // A block that claims far more than its ratio allows is refused before unpacking.
  std::string block = bytes_of({0x82});
  // The packed size of 13 is true, 9 header bytes plus "abcd", but the unpacked size claims 512
  // MiB from those four bytes.
  for (uint32_t v : {uint32_t{9 + 4}, uint32_t{1u << 29}})
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<char>(v >> (8 * i)));
  block += "abcd";
  auto [lo, hi] = cityhash128(block.data(), block.size());
  std::string sum;
  // The checksum is correct for this block, so the refusal has to come from the claimed size.
  for (uint64_t v : {lo, hi})
    for (int i = 0; i < 8; ++i) sum.push_back(static_cast<char>(v >> (8 * i)));
  try {
    decompress(sum + block);
    ADD_FAILURE();
  } catch (const ChError& e) {
    EXPECT_NE(e.message().find("claims"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace vorn::db
