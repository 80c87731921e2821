/*
 * Sends SQL to the database as HTTP POST requests and returns the answer body, or throws ChError
 * or DeadlineExpired. Query::render swaps placeholders for typed parameters, and execute and
 * fetch_body pass the result to Client::send, which send_insert and describe use too. send obeys
 * the deadline that DeadlineScope objects set for the current thread, and leaves its connection
 * count in a thread-local for last_new_connections.
 */
#include "db/client.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorn::db {

namespace {

// Per thread: a deadline set here does not reach requests made from another thread.
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;
thread_local long t_new_connections = 0;

// The backslash is escaped as well, so a real tab and the two characters \t stay distinct.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\'': out += "\\'"; break;
      default: out += c;
    }
  }
}

void append_url_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would give a negative index into kHex. Byte 0xE9
    // becomes %E9.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

// A nested scope can only shorten the deadline: inside one ending in 5 s, a scope asking for 10 s
// keeps the 5 s. The destructor puts back the saved value, so scopes must end in reverse order on
// the thread that made them.
DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point at) : saved_(t_deadline) {
  if (!t_deadline || at < *t_deadline) t_deadline = at;
}
DeadlineScope::~DeadlineScope() { t_deadline = saved_; }
std::optional<std::chrono::steady_clock::time_point> DeadlineScope::current() { return t_deadline; }

Param to_param(std::string_view v) {
  Param p{"String", {}};
  append_escaped(p.text, v);
  return p;
}
Param to_param(const std::string& v) { return to_param(std::string_view(v)); }
Param to_param(const char* v) { return to_param(std::string_view(v)); }
Param to_param(int32_t v) { return {"Int32", std::to_string(v)}; }
Param to_param(int64_t v) { return {"Int64", std::to_string(v)}; }
Param to_param(uint64_t v) { return {"UInt64", std::to_string(v)}; }
Param to_param(const Uuid& v) { return {"UUID", v.to_string()}; }
// Elements are quoted and escaped one by one: a and b'c give ['a', 'b\'c'], and an empty vector
// gives [].
Param to_param(const std::vector<std::string>& v) {
  Param p{"Array(String)", "["};
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) p.text += ", ";
    p.text += '\'';
    append_escaped(p.text, v[i]);
    p.text += '\'';
  }
  p.text += ']';
  return p;
}
Param to_param(const Date& v) {
  const std::chrono::year_month_day ymd(v);
  return {"Date", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()))};
}

// Returns the byte offsets of question marks outside quotes and comments. For a = '?' AND b = ?
// the result is just 16.
std::vector<size_t> find_placeholders(std::string_view sql) {
  std::vector<size_t> out;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      while (i < n) {
        if (sql[i] == '\\') {
          // Skips the escaped character too, so \' does not close the literal. This may step past
          // n, which the i < n tests absorb.
          i += 2;
        } else if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) i += 2;  // a doubled quote stays inside
          else break;
        } else {
          ++i;
        }
      }
      ++i;
    } else if ((c == '-' && i + 1 < n && sql[i + 1] == '-') || c == '#') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      if (c == '?') out.push_back(i);
      ++i;
    }
  }
  return out;
}

std::pair<std::string, HeaderPairs> Query::render() const {
  const std::vector<size_t> marks = find_placeholders(sql_);
  // Both mismatches are rejected before the loop, which indexes params_ by mark number.
  if (params_.size() > marks.size())
    throw ChError(ChErrorKind::InvalidParams, "invalid params: unexpected bind(), all arguments are already bound");
  if (params_.size() < marks.size()) throw ChError(ChErrorKind::InvalidParams, "invalid params: unbound query argument");
  std::string sql;
  HeaderPairs args;
  size_t from = 0;
  for (size_t k = 0; k < marks.size(); ++k) {
    sql.append(sql_, from, marks[k] - from);
    // Doubled braces are fmt's escape for literal ones: an Int32 at k = 0 renders as {p0:Int32}.
    // The value travels separately as param_p0 and never becomes part of the SQL text.
    sql += fmt::format("{{p{}:{}}}", k, params_[k].type);
    args.emplace_back(fmt::format("param_p{}", k), params_[k].text);
    from = marks[k] + 1;
  }
  sql.append(sql_, from);
  return {std::move(sql), std::move(args)};
}

void Query::execute() && {
  auto [sql, args] = render();
  client_->send(std::move(sql), args, {}, false);
}

std::string Query::fetch_body() && {
  auto [sql, args] = render();
  // Appended last, so the query must not bring a FORMAT clause of its own.
  sql += " FORMAT RowBinaryWithNamesAndTypes";
  return client_->send(std::move(sql), args, {}, false);
}

// http_ is built from opt_, not from the moved-from options, so opt_ must be declared before http_
// in the class.
Client::Client(ClientOptions options) : opt_(std::move(options)), http_(opt_.http) {}

std::string Client::quote_ident(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '`';
  return out;
}

long Client::last_new_connections() { return t_new_connections; }

std::string Client::send(std::string sql, const HeaderPairs& args, std::string data, bool sql_in_url) const {
  std::string url = opt_.url;
  // Continues a query string already present in the configured address; the first flag then leaves
  // out one separator.
  url += url.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  auto arg = [&](std::string_view k, std::string_view v) {
    if (!first) url += '&';
    first = false;
    append_url_encoded(url, k);
    url += '=';
    append_url_encoded(url, v);
  };
  if (!opt_.user.empty()) arg("user", opt_.user);
  if (!opt_.database.empty()) arg("database", opt_.database);
  for (const auto& [k, v] : opt_.settings) arg(k, v);
  if (opt_.lz4) arg("compress", "1");
  std::string body;
  // The body carries either the statement or the rows. When rows take it, the statement moves into
  // the URL, and decompress is announced only if there is data to compress.
  if (sql_in_url) {
    arg("query", sql);
    if (opt_.lz4 && !data.empty()) {
      arg("decompress", "1");
      compress_lz4(data, body);
    } else {
      body = std::move(data);
    }
  } else {
    body = std::move(sql);
  }
  for (const auto& [k, v] : args) arg(k, v);

  env::HttpRequest req{"POST", env::Url::parse(url), {}, std::move(body)};
  for (const auto& [k, v] : opt_.headers) req.headers.push_back({k, v});
  // Runs once the URL is final, because the callback receives the method and the full address.
  if (opt_.per_request) {
    for (auto& [k, v] : opt_.per_request(req.method, req.url.text())) req.headers.push_back({std::move(k), std::move(v), true});
  }
  const auto deadline = DeadlineScope::current();
  if (deadline) {
    // A deadline already passed throws before anything is sent.
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) throw DeadlineExpired{};
    // Rounded up: libcurl must not give up before the deadline.
    req.timeout = std::chrono::ceil<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
  }
  env::HttpResponse resp;
  try {
    resp = http_.send(req);
  } catch (const IoError& e) {
    // libcurl counts whole milliseconds and may stop a hair before the deadline.
    if (deadline && e.code() == IoErrorKind::TimedOut && std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= *deadline)
      throw DeadlineExpired{};
    // Timeouts without a deadline, or more than 50 ms ahead of it, also end here, with the
    // original exception attached.
    throw ChError(ChErrorKind::Network, fmt::format("network error: {}", e.message()), std::current_exception());
  }
  // Stored before the status check, so error answers update it too; a failed transfer keeps the
  // previous count.
  t_new_connections = resp.new_connections;
  if (resp.status != 200) {
    std::string text = std::move(resp.body);
    // The cut may split a multi-byte character, so UTF-8 is checked afterwards.
    if (text.size() > kMaxErrorBody) text.resize(kMaxErrorBody);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!utf8_valid(text)) text = utf8_lossy(text);
    throw ChError(ChErrorKind::BadResponse, fmt::format("bad response: {}", text));
  }
  if (opt_.lz4) return decompress(resp.body);
  return std::move(resp.body);
}

void Client::send_insert(std::string statement, std::string rows) const { send(std::move(statement), {}, std::move(rows), true); }

// Answers from the cache when it can. The lock is not held during the request, so two threads may
// both ask for the same table; emplace then keeps the first entry and drops the second. Callers
// get a reference into the cache, so entries must stay in place while it is in use.
const std::vector<Column>& Client::describe(std::string_view table) const {
  {
    std::lock_guard lock(describe_mu_);
    if (auto it = describe_cache_.find(table); it != describe_cache_.end()) return it->second;
  }
  std::string body = send(fmt::format("DESCRIBE TABLE {} FORMAT RowBinaryWithNamesAndTypes", quote_ident(table)), {}, {}, false);
  RowReader r(body);
  std::vector<Column> header = read_header(r);
  size_t name_at = SIZE_MAX, type_at = SIZE_MAX, default_at = SIZE_MAX;
  for (size_t i = 0; i < header.size(); ++i) {
    // The row loop reads each field with get_string, which would misread another type.
    if (header[i].type != "String") throw ChError(ChErrorKind::Decode, fmt::format("DESCRIBE column {} is not a String", header[i].name));
    if (header[i].name == "name") name_at = i;
    if (header[i].name == "type") type_at = i;
    if (header[i].name == "default_type") default_at = i;
  }
  if (name_at == SIZE_MAX || type_at == SIZE_MAX) throw ChError(ChErrorKind::Decode, "DESCRIBE answer without name and type");
  std::vector<Column> cols;
  while (!r.at_end()) {
    Column c;
    // Unwanted fields must be read as well, since the next value starts right where the previous
    // one ends.
    for (size_t i = 0; i < header.size(); ++i) {
      std::string v = r.get_string();
      if (i == name_at) c.name = std::move(v);
      else if (i == type_at) c.type = std::move(v);
      else if (i == default_at) c.default_kind = std::move(v);
    }
    cols.push_back(std::move(c));
  }
  std::lock_guard lock(describe_mu_);
  auto [it, inserted] = describe_cache_.emplace(std::string(table), std::move(cols));
  return it->second;
}

}  // namespace vorn::db
