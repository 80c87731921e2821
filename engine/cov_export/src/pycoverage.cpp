/*
 * Writes coverage records into an SQLite file that replaces its destination only once complete.
 * Records are first reduced to one row per path text, then inserted through two prepared
 * statements inside a single transaction. SQLite works on the temporary file of an AtomicOutput,
 * and the connection is closed before that file is renamed. Errors from SQLite calls become
 * exceptions, which roll back by leaving the temporary file to be removed.
 */
#include "cov_export/pycoverage.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.h"
#include "cov_export/out_file.h"

namespace vorn::cov_export {

namespace {

// Run by a single sqlite3_exec, so each statement needs its closing semicolon. The unique path is
// why file_rows merges equal texts before the inserts. The arc and tracer tables are created but
// stay empty.
constexpr const char* kSchema =
    "CREATE TABLE coverage_schema (version integer);"
    "CREATE TABLE meta (key text, value text, unique (key));"
    "CREATE TABLE file (id integer primary key, path text, unique (path));"
    "CREATE TABLE context (id integer primary key, context text, unique (context));"
    "CREATE TABLE line_bits (file_id integer, context_id integer, numbits blob,"
    " foreign key (file_id) references file (id), foreign key (context_id) references context (id),"
    " unique (file_id, context_id));"
    "CREATE TABLE arc (file_id integer, context_id integer, fromno integer, tono integer,"
    " foreign key (file_id) references file (id), foreign key (context_id) references context (id),"
    " unique (file_id, context_id, fromno, tono));"
    "CREATE TABLE tracer (file_id integer primary key, tracer text, foreign key (file_id) references file (id));";

// The _v2 close tolerates statements that are still open, which suits unwinding after an error.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The message belongs to the connection, so it is formatted into the exception before unwinding
// closes the handle. Without a handle only the result code can be described.
[[noreturn]] void fail(sqlite3* db, std::string_view step, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw CovExportError(CovExportCode::Sqlite, fmt::format("coverage data file: {}: {}", step, text));
}

// SQLITE_DONE is what a finished INSERT returns from sqlite3_step; the other calls report
// SQLITE_OK.
void check(sqlite3* db, int rc, std::string_view step) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) fail(db, step, rc);
}

void exec(sqlite3* db, const char* sql, std::string_view step) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), step);
}

Stmt prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr), sql);
  return Stmt(s);
}

// The reset readies the statement for the next row but keeps its bindings, so the caller must bind
// both parameters again.
void run(sqlite3* db, sqlite3_stmt* s, std::string_view step) {
  check(db, sqlite3_step(s), step);
  check(db, sqlite3_reset(s), step);
}

// One row per path text, lines covered in any of its records.
struct FileRow {
  std::string path;
  std::vector<uint32_t> covered;
};

// Names "bad\xff.py" and "bad\xfe.py" both turn into the same text with U+FFFD; covered {1, 3} and
// {2, 3} then share a row with {1, 2, 3}. The union relies on ascending input.
std::vector<FileRow> file_rows(const std::vector<FileCoverage>& records) {
  std::vector<FileRow> rows;
  rows.reserve(records.size());
  std::unordered_map<std::string, size_t> index;
  for (const FileCoverage& r : records) {
    std::string text = utf8_lossy(r.path.native());
    // The key is a copy, which leaves `text` free to be moved into the row; the value is the index
    // that row will get.
    auto [it, fresh] = index.try_emplace(text, rows.size());
    if (fresh) {
      rows.push_back({std::move(text), r.covered});
      continue;
    }
    std::vector<uint32_t>& into = rows[it->second].covered;
    std::vector<uint32_t> merged;
    std::set_union(into.begin(), into.end(), r.covered.begin(), r.covered.end(), std::back_inserter(merged));
    into = std::move(merged);
  }
  return rows;
}

}  // namespace

std::vector<uint8_t> nums_to_numbits(const std::vector<uint32_t>& nums) {
  if (nums.empty()) return {};
  const uint32_t max = *std::max_element(nums.begin(), nums.end());
  // For {9} this makes 9 / 8 + 1 = 2 bytes, and the loop sets bit 1 of the second: 0x00 0x02.
  std::vector<uint8_t> bits(max / 8 + 1, 0);
  for (uint32_t n : nums) bits[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  return bits;
}

void write_pycoverage(const std::filesystem::path& path, const std::vector<FileCoverage>& records) {
  const std::vector<FileRow> rows = file_rows(records);
  AtomicOutput out(path);
  // Closed before SQLite opens the file: on POSIX, closing any descriptor of a file drops the
  // process's fcntl locks on it, SQLite's included.
  out.close_fd();
  {
    sqlite3* raw = nullptr;
    // No SQLITE_OPEN_URI: the name is a file, whatever it looks like (and it is absolute).
    int rc = sqlite3_open_v2(out.temp_path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked, because a failed open can still return a
    // handle that must be closed.
    Db db(raw);
    if (rc != SQLITE_OK) fail(raw, "open", rc);
    // One transaction: a thousand files commit in milliseconds, not one fsync per row.
    exec(db.get(), "BEGIN", "begin");
    exec(db.get(), kSchema, "create schema");
    exec(db.get(), "INSERT INTO coverage_schema (version) VALUES (7)", "insert coverage_schema");
    exec(db.get(), "INSERT INTO meta (key, value) VALUES ('has_arcs', '0')", "insert meta");
    // The id 1 is the one the line_bits statement below writes as its context.
    exec(db.get(), "INSERT INTO context (id, context) VALUES (1, '')", "insert context");
    {
      // The inner scope finalizes both statements before the close, which would otherwise return
      // SQLITE_BUSY.
      Stmt file = prepare(db.get(), "INSERT INTO file (id, path) VALUES (?1, ?2)");
      Stmt bits = prepare(db.get(), "INSERT INTO line_bits (file_id, context_id, numbits) VALUES (?1, 1, ?2)");
      int64_t id = 0;
      for (const FileRow& row : rows) {
        ++id;
        check(db.get(), sqlite3_bind_int64(file.get(), 1, id), "bind file id");
        check(db.get(),
              sqlite3_bind_text64(file.get(), 2, row.path.data(), row.path.size(), SQLITE_STATIC, SQLITE_UTF8),
              "bind file path");
        run(db.get(), file.get(), "insert file");
        const std::vector<uint8_t> numbits = nums_to_numbits(row.covered);
        check(db.get(), sqlite3_bind_int64(bits.get(), 1, id), "bind line_bits file id");
        // A zero-length blob, not NULL, for a file without covered lines.
        check(db.get(),
              numbits.empty() ? sqlite3_bind_zeroblob(bits.get(), 2, 0)
                              : sqlite3_bind_blob64(bits.get(), 2, numbits.data(), numbits.size(), SQLITE_TRANSIENT),
              "bind numbits");
        run(db.get(), bits.get(), "insert line_bits");
      }
    }
    exec(db.get(), "COMMIT", "commit");
    // The plain close reports failure and then leaves the handle open, so `db` keeps owning it
    // until success; the release afterwards prevents a second close.
    rc = sqlite3_close(db.get());
    if (rc != SQLITE_OK) fail(db.get(), "close", rc);
    (void)db.release();
  }
  // With its descriptor already closed, commit does no fsync of the content itself and relies on
  // SQLite's own flush at COMMIT.
  out.commit();
}

}  // namespace vorn::cov_export
