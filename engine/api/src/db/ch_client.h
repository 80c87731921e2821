// The one database client of a process, built from its role configuration.
//
// ChClient holds the ClickHouse HTTP client behind a swappable shared handle and the id of
// the process that built it. Every operation first compares process ids: in a forked child
// the first operation writes one line to stderr and builds a new HTTP client; the parent's
// is leaked there, never cleaned up or locked (its connections and TLS state belong to the
// parent). ChClientSync adds the blocking calls, with an optional time limit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.h"
#include "db/client.h"
#include "env/role_config.h"

namespace vorn::api {

using ChClientQuery = db::Query;


// A shared-pointer slot that a forked child can still read when another thread of the parent
// was inside it at the fork: plain atomic pointer operations. (std::atomic<std::shared_ptr>
// spins on a lock bit that a fork can leave set for ever.) A replaced holder is handed back,
// not freed, because a reader may still be copying from it; the caller keeps it for the life
// of the process. Replacements are rare: after a fork, and before one.
template <class T>
class ForkSafeSlot {
 public:
  using Holder = std::shared_ptr<T>;
  ForkSafeSlot() = default;
  explicit ForkSafeSlot(Holder v) : p_(v ? new Holder(std::move(v)) : nullptr) {}
  explicit ForkSafeSlot(Holder* taken) : p_(taken) {}
  ForkSafeSlot(const ForkSafeSlot&) = delete;
  ForkSafeSlot& operator=(const ForkSafeSlot&) = delete;
  ~ForkSafeSlot() { delete p_.load(std::memory_order_acquire); }

  Holder load() const {
    const Holder* h = p_.load(std::memory_order_acquire);
    return h ? *h : nullptr;
  }
  // Installs `v` and returns the previous holder (or null) to the caller.
  [[nodiscard]] Holder* replace(Holder v) {
    return p_.exchange(v ? new Holder(std::move(v)) : nullptr, std::memory_order_acq_rel);
  }
  [[nodiscard]] Holder* take() { return p_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  std::atomic<Holder*> p_{nullptr};
};

class ChClient {
 public:
  // Throws api::Error: Other "TLS required for CH https" for an https address without a TLS
  // identity, Io when the TLS client settings cannot be built.
  static ChClient new_custom(const env::RoleConfig& role_config, std::string database, db::HeaderPairs extra_headers);

  ChClient(ChClient&& other) noexcept;
  ChClient& operator=(ChClient&&) = delete;
  ~ChClient();

  // The current HTTP client, after the fork check.
  std::shared_ptr<const db::Client> client() const;

  ChClientQuery query(std::string sql) const { return client()->query(std::move(sql)); }

  // Inserts rows; a failure is logged once ("DB insert failed on …") and thrown as
  // api::Error (Db). Nothing is stored when any row cannot be written.
  template <db::RowType T>
  void insert(std::string_view table, std::span<const T> rows) const {
    auto c = client();
    try {
      c->insert(table, rows);
      note_reached();
    } catch (const db::ChError& e) {
      log_err("insert", e);
      throw Error::db(e);
    }
  }

  // "DB {op} failed on {db_addr} as {role name}: {error}" at error level.
  void log_err(std::string_view op, const db::ChError& e) const;
  // The same line for a failure outside the client (a time limit that ran out).
  void log_err(std::string_view op, std::string_view error) const;
  // The line for a database this process cannot reach (a network error, a time limit): at
  // error level for the first of an outage, at debug level until an insert succeeds again, so
  // that a services host gone mid-run is said once, not once per batch of every thread.
  void log_unreachable(std::string_view op, std::string_view error) const;
  static void note_reached();

  const env::RoleConfig& role_config() const { return role_config_; }

  // The client settings that construction derives (for the HTTP client and the tests).
  static db::ClientOptions options_for(const env::RoleConfig& role_config, const std::string& database,
                                       const db::HeaderPairs& extra_headers);

 private:
  ChClient(env::RoleConfig rc, std::string database, db::HeaderPairs extra, std::shared_ptr<const db::Client> c);
  env::RoleConfig role_config_;
  std::string database_;
  db::HeaderPairs extra_headers_;
  mutable ForkSafeSlot<const db::Client> http_client_;
  mutable std::atomic<uint32_t> pid_;
};

// The blocking side. There is no asynchronous runtime: every call blocks its thread; the
// runtime object only keeps the contract of being built once per process and dropped
// before a fork.
class ChRuntime {
 public:
  ChRuntime();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

class ChClientSync {
 public:
  static ChClientSync create(const env::RoleConfig& role_config);
  ChClientSync(ChClientSync&& o) noexcept : inner_(std::move(o.inner_)), runtime_slot_(o.runtime_slot_.take()) {}

  const ChClient& inner() const { return inner_; }
  // Built on first use, again after pre_fork, and in a child that forked without it.
  std::shared_ptr<ChRuntime> runtime() const;
  void pre_fork();

  // Runs `fn` on this thread with every request ending at the limit. Returns its result
  // (also its api::Error) when it finishes first; otherwise throws Other
  // "DB call timed out after {limit}".
  template <class F>
  auto block_on_timeout(F&& fn, std::chrono::nanoseconds limit) const {
    auto rt = runtime();
    db::DeadlineScope scope(std::chrono::steady_clock::now() + limit);
    try {
      return fn();
    } catch (const db::DeadlineExpired&) {
      throw timed_out(limit);
    }
  }
  // Runs `fn` without a limit.
  template <class F>
  auto block_on(F&& fn) const {
    auto rt = runtime();
    return fn();
  }

  static Error timed_out(std::chrono::nanoseconds limit);

 private:
  explicit ChClientSync(ChClient inner) : inner_(std::move(inner)) {}
  ChClient inner_;
  mutable ForkSafeSlot<ChRuntime> runtime_slot_;
};

// Runs a query's operation and maps the client's failure into api::Error (Db).
template <class F>
auto run_query(F&& fn) {
  try {
    return fn();
  } catch (const db::ChError& e) {
    throw Error::db(e);
  }
}

}  // namespace vorn::api
