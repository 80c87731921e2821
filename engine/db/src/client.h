// Our ClickHouse HTTP client: one base URL, a user without password, an optional database,
// compression none or LZ4, server settings and fixed headers on every request, a
// per-request header callback (signatures), bound `?` parameters and rows checked against
// the server's columns.
//
// Bound values never enter the SQL text: each `?` outside quotes and comments becomes a
// typed placeholder {pN:Type} and its value travels as the URL argument param_pN.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/compress.h"
#include "db/error.h"
#include "db/rowbinary.h"
#include "env/http_client.h"

namespace vorn::db {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::string url;
  std::string user;
  std::string database;  // empty: the user's default
  bool lz4 = false;
  HeaderPairs settings;  // server settings sent with every request
  HeaderPairs headers;   // fixed headers
  // Called for every request with its method and URI; returns further headers.
  std::function<HeaderPairs(std::string_view method, std::string_view uri)> per_request;
  env::HttpSettings http;
};

// Error answers are cut to this many bytes.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// The time left to the innermost deadline of this thread (block_on_timeout); requests end
// when it passes.
class DeadlineScope {
 public:
  explicit DeadlineScope(std::chrono::steady_clock::time_point at);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  static std::optional<std::chrono::steady_clock::time_point> current();

 private:
  std::optional<std::chrono::steady_clock::time_point> saved_;
};

// Thrown instead of a transport time-out when the thread's deadline has passed.
struct DeadlineExpired {};

class Client;

// A bound value: its database type and its text in the parameter escaping.
struct Param {
  std::string_view type;
  std::string text;
};

Param to_param(const std::string& v);
Param to_param(std::string_view v);
Param to_param(const char* v);
Param to_param(int32_t v);
Param to_param(int64_t v);
Param to_param(uint64_t v);
Param to_param(const Uuid& v);
Param to_param(const Date& v);
// An Array(String): the elements as quoted literals in brackets.
Param to_param(const std::vector<std::string>& v);

// The positions of `?` placeholders: outside '…', "…", `…` and -- / # / /* */ comments.
std::vector<size_t> find_placeholders(std::string_view sql);

class Query {
 public:
  Query(std::shared_ptr<const Client> client, std::string sql) : client_(std::move(client)), sql_(std::move(sql)) {}

  template <class T>
  Query bind(const T& v) && {
    params_.push_back(to_param(v));
    return std::move(*this);
  }

  void execute() &&;

  template <RowType T>
  T fetch_one() && {
    std::string body = std::move(*this).fetch_body();
    auto rows = decode_rows<T>(body, 1);
    if (rows.empty()) throw ChError(ChErrorKind::RowNotFound, std::string(kRowNotFoundText));
    return std::move(rows.front());
  }
  template <RowType T>
  std::vector<T> fetch_all() && {
    std::string body = std::move(*this).fetch_body();
    return decode_rows<T>(body);
  }

  // The statement as sent and its URL arguments; throws InvalidParams on a bind mismatch.
  std::pair<std::string, HeaderPairs> render() const;

 private:
  std::string fetch_body() &&;
  std::shared_ptr<const Client> client_;
  std::string sql_;
  std::vector<Param> params_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions options);

  const ClientOptions& options() const { return opt_; }
  Query query(std::string sql) const { return Query(shared_from_this(), std::move(sql)); }

  // Inserts rows into `table`. The rows are encoded and checked before anything is sent, so
  // a row that cannot be written (a Date out of range, ...) sends nothing.
  template <RowType T>
  void insert(std::string_view table, std::span<const T> rows) const {
    const std::vector<Column>& desc = describe(table);
    std::vector<Column> header = check_insert(row_schema<T>(), desc);
    std::string body;
    RowWriter w(body);
    write_header(w, header);
    for (const T& row : rows) write_row(w, row);
    std::string cols;
    for (const auto& c : header) {
      if (!cols.empty()) cols += ",";
      cols += quote_ident(c.name);
    }
    send_insert(fmt::format("INSERT INTO {}({}) FORMAT RowBinaryWithNamesAndTypes", quote_ident(table), cols), std::move(body));
  }

  // The table's columns ("DESCRIBE TABLE"), cached per client.
  const std::vector<Column>& describe(std::string_view table) const;

  // Sends a statement with URL arguments; returns the (decompressed) answer body.
  std::string send(std::string sql, const HeaderPairs& args, std::string data, bool sql_in_url) const;
  void send_insert(std::string statement, std::string rows) const;

  // The number of connections the last request of this thread opened (0: it reused one).
  static long last_new_connections();

  static std::string quote_ident(std::string_view name);

 private:
  ClientOptions opt_;
  env::HttpClient http_;
  mutable std::mutex describe_mu_;
  mutable std::map<std::string, std::vector<Column>, std::less<>> describe_cache_;
};

}  // namespace vorn::db
