// The coverage.py data file: numbits, the rows written, plain file names, replacement whole.
#include "cov_export/pycoverage.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "env_fixture.h"
#include "write_failures.h"

namespace vorn::cov_export {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

TEST(PyCoverage, Numbits) {
  struct {
    std::vector<uint32_t> nums;
    Bytes bits;
  } cases[] = {
      {{}, {}},
      {{0}, {0x01}},
      {{1, 2, 5}, {0x26}},
      {{8}, {0x00, 0x01}},
      {{7, 7}, {0x80}},
      {{17, 3}, {0x08, 0x00, 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(nums_to_numbits(c.nums), c.bits) << ::testing::PrintToString(c.nums);
}

// The database read back with SQLite itself: one query's rows as text ("<blob hex>" for
// blobs, "NULL" for nulls), cells joined by "|".
std::vector<std::string> query(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      if (i > 0) row += '|';
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_NULL: row += "NULL"; break;
        case SQLITE_BLOB: {
          auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
          row += "x'";
          for (int j = 0; j < sqlite3_column_bytes(s, i); ++j) row += fmt::format("{:02x}", p[j]);
          row += "'";
          break;
        }
        default: row += reinterpret_cast<const char*>(sqlite3_column_text(s, i)); break;
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

using Rows = std::vector<std::string>;

TEST(PyCoverage, Rows) {
  env::testing::TempDir tmp;
  const auto path = tmp.path() / ".coverage";
  write_pycoverage(path, {});
  EXPECT_EQ(query(path, "SELECT version FROM coverage_schema"), Rows{"7"});
  EXPECT_EQ(query(path, "SELECT key, value, typeof(value) FROM meta"), Rows{"has_arcs|0|text"});
  EXPECT_EQ(query(path, "SELECT id, quote(context) FROM context"), Rows{"1|''"});
  EXPECT_EQ(query(path, "SELECT count(*) FROM file"), Rows{"0"});
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (Rows{"coverage_schema", "meta", "file", "context", "line_bits", "arc", "tracer"}));

  // Records come sorted by path; ids follow them. Two records of one path text (names that
  // differ only in invalid UTF-8) share a row, which a second row would break.
  write_pycoverage(path, {
                             {"/r/a.py", "a.py", {1, 2, 5}, {3}},
                             {"/r/b.py", "b.py", {}, {1, 2}},
                             {"/r/c\xfe.py", "c.py", {8}, {}},
                             {"/r/c\xff.py", "c.py", {2}, {}},
                         });
  EXPECT_EQ(query(path, "SELECT id, path FROM file ORDER BY id"),
            (Rows{"1|/r/a.py", "2|/r/b.py", "3|/r/c\xEF\xBF\xBD.py"}));
  EXPECT_EQ(query(path, "SELECT file_id, context_id, quote(numbits) FROM line_bits ORDER BY file_id"),
            (Rows{"1|1|X'26'", "2|1|X''", "3|1|X'0401'"}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM arc"), Rows{"0"});
  EXPECT_EQ(query(path, "SELECT count(*) FROM tracer"), Rows{"0"});
}

// A name that looks like an SQLite URI is a file name like any other: an in-memory
// database would write nothing and succeed.
TEST(PyCoverage, UriLookingNameIsAFile) {
  env::testing::TempDir tmp;
  const auto path = tmp.path() / "file:cov?mode=memory";
  write_pycoverage(path, {{"/r/a.py", "a.py", {1}, {}}});
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(query(path, "SELECT path FROM file"), Rows{"/r/a.py"});
  EXPECT_EQ(entries(tmp.path()), (std::set<std::filesystem::path>{"file:cov?mode=memory"}));

  // Relative to the working directory, as the option may give it.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  write_pycoverage("file:x.db?mode=memory", {});
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "file:x.db?mode=memory"));
}

TEST(PyCoverage, ReplacedWholeOrNotAtAll) {
  env::testing::TempDir tmp;
  const auto path = tmp.path() / ".coverage";
  write_pycoverage(path, {{"/r/old.py", "old.py", {1}, {}}, {"/r/older.py", "older.py", {1}, {}}});
  write_pycoverage(path, {{"/r/new.py", "new.py", {2}, {}}});
  EXPECT_EQ(query(path, "SELECT id, path FROM file"), Rows{"1|/r/new.py"});
  EXPECT_EQ(entries(tmp.path()), (std::set<std::filesystem::path>{".coverage"}));

  std::vector<FileCoverage> many;
  for (int i = 0; i < 200; ++i) many.push_back({fmt::format("/r/m{:03}.py", i), "", {1, 2, 3}, {4}});
  expect_failed_writes_leave_nothing(tmp.path(), [&](const std::filesystem::path& p) { write_pycoverage(p, many); });
}

}  // namespace
}  // namespace vorn::cov_export
