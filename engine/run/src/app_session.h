// The session of an application process that a test started (a server, a worker pool, a
// script): it finds the master of the job in the inherited run-context baggage, keeps one
// link to it, opens a span per incoming request whose coverage goes to a "server" span of the
// calling test's scope, and sends the process's coverage to the master every 5 s, on demand
// and when the link closes.
//
// Lock order, everywhere: the link mutex, then the Python session's reentrant lock, then the
// switchboard's coverage lock. A link is never dropped on a thread holding them: dropping
// waits for the connection's thread, so a link shutdown thread drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph_serde/core/session.h"
#include "hub/bg_client.h"
#include "live/session.h"
#include "lpath/logical_path.h"
#include "env/workspace.h"
#include "pgraph/fat_deps_collector.h"
#include "run/app_connect.h"
#include "run/app_messages.h"
#include "tracer/trace_context.h"

namespace vorn::run {

class GlobalCoverage;

// What the application session needs of its process's Python session. The extension
// module's Python session implements it; `LiveAppLang` serves a bare live session.
//
// The lock is reentrant and is held across fork() by the forking thread, then released in the
// child: it must not depend on the kernel thread id (a pthread recursive mutex does).
class AppLangSession {
 public:
  virtual ~AppLangSession() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  // Everything below runs under the lock.
  virtual live::Session& live() = 0;
  virtual void add_known_module_hashes(std::span<const pgraph::ModuleHash> hashes) = 0;
  // The configuration's own profile text, empty when none applies.
  virtual std::string fallback_profile() = 0;
  // None for a path whose root has no directory here.
  virtual std::optional<std::filesystem::path> abs_path(const lpath::LogicalPath& path) = 0;
  virtual const pgraph::SymbolModuleLookup& symbol_modules() = 0;
};

// A reentrant lock keyed by std::thread::id (the same in a forked child as in the parent
// thread that forked).
class ReentrantLock {
 public:
  void lock();
  void unlock();
  bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  uint32_t count_ = 0;
};

// An `AppLangSession` over a bare live session.
class LiveAppLang final : public AppLangSession {
 public:
  LiveAppLang(std::unique_ptr<live::Session> live, std::string fallback_profile, const env::Workspace* workspace);
  void lock() override { lock_.lock(); }
  void unlock() override { lock_.unlock(); }
  live::Session& live() override { return *live_; }
  void add_known_module_hashes(std::span<const pgraph::ModuleHash> hashes) override;
  std::string fallback_profile() override { return fallback_profile_; }
  std::optional<std::filesystem::path> abs_path(const lpath::LogicalPath& path) override;
  const pgraph::SymbolModuleLookup& symbol_modules() override { return no_symbols_; }
  const std::unordered_set<pgraph::ModuleHash>& known_module_hashes() const { return known_; }

 private:
  struct NoSymbols final : pgraph::SymbolModuleLookup {
    pgraph::SourceModuleCore* declaring_module(const pgraph::SymbolCore&) const override { return nullptr; }
  };
  ReentrantLock lock_;
  std::unique_ptr<live::Session> live_;
  std::string fallback_profile_;
  const env::Workspace* workspace_;
  std::unordered_set<pgraph::ModuleHash> known_;
  NoSymbols no_symbols_;
};

// Builds the process's Python session from the session context (taken over).
using AppLangFactory = std::function<std::unique_ptr<AppLangSession>(live::SessionContext)>;

struct AppSessionSettings {
  AppLangFactory make_lang;
  std::chrono::nanoseconds hello_limit = kAppHelloReplyLimit;
  std::chrono::nanoseconds flush_period = std::chrono::seconds(5);
};

// The live link to one master; moved, never shared.
struct MasterLink {
  std::unique_ptr<hub::BgClient> conn;
  graph_serde::SerializeSession ser_session;  // what this connection already carried
  std::unordered_set<pgraph::ModuleHash> master_modules;
  bool baseline_sent = false;
  hub::ClientKey key;
  uint64_t conn_id = 0;  // numbers the connection within the process
};

// The graph-delta part of a flush, under the Python session's and the coverage lock: each of
// `spans` that recorded something and is not listed yet is listed (and written in full
// again), then the message is taken. None when nothing is new and the baseline went out
// before. Throws what `take_delta` throws.
struct FlushDelta {
  CoverageMsg msg;
  std::string desc;
};
std::optional<FlushDelta> take_flush_delta(pgraph::PGraph& g, graph_serde::SerializeSession& ss,
                                           std::span<pgraph::CoverageSpan* const> spans, bool baseline_sent);

class AppSession;

// Written once; the connection exists before the session it serves.
struct AppSessionSlot {
  std::atomic<AppSession*> session{nullptr};
};

class AppSession {
 public:
  struct Created {
    AppSession& session;
    pgraph::CoverageSpan& span;  // the process span
  };
  // Reads the baggage, connects to its master (when it names one), configures the tracer and
  // builds the Python session. The session lives until the process ends. Throws vorn::Error
  // when the master does not answer.
  static Created create(live::SessionContext ctx, std::string name, std::string app_name, std::string kind,
                        AppSessionSettings settings);
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  // Ends the link (a last flush) and the tracer; the last call on the session.
  void close();
  // Around every fork of the process.
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

  std::optional<std::string> profile();
  std::optional<std::vector<std::string>> get_autoload_paths();

  // ---- requests and flushes ----
  tracer::SpanRef start_request(std::string_view type, std::string_view name, std::optional<std::string_view> task,
                                std::optional<std::string_view> scope);
  // True when the session bound itself to `address` (closing its old link). An address of
  // another form than the transport's is logged and ignored. A failed connection aborts.
  bool bind_request_master(std::string_view address);
  void set_entry_module(pgraph::SourceModuleCore* module);
  // Flushes now when linked; a failed flush drops the link, and the next tick reconnects.
  void send_pending_coverage();

  // ---- state, for the Python class and tests ----
  const std::string& name() const { return name_; }
  scheduler::ParallelConfig parallel_config() const;
  std::optional<LoadConfig> load_config() const;
  std::optional<std::string> bound_master() const;
  bool linked();
  // The key of the live link's connection, if any.
  std::optional<hub::ClientKey> link_key();
  pgraph::CoverageSpan& process_span() const { return *span_; }
  AppLangSession& lang() { return *lang_; }

 private:
  AppSession(std::string name, std::string app_name, std::string kind, std::unique_ptr<AppLangSession> lang,
             pgraph::CoverageSpan* span, std::optional<std::string> bound, AppSessionSettings settings);

  friend struct AppSessionAccess;
  struct Linking {
    AppConnection conn;
    uint64_t conn_id;
  };
  static Linking connect(std::string_view name, std::string_view address, const env::RoleConfig& role,
                         std::shared_ptr<AppSessionSlot> slot, const AppSessionSettings& settings);
  Linking connect_self(std::string_view address);
  void on_master_message(uint64_t conn_id, hub::Bytes bytes);
  void tick(uint64_t conn_id);
  // These three: the caller holds `link_mu_`.
  void apply_hello(Linking linking);
  std::optional<std::thread> close_master_link();
  bool flush_coverage(MasterLink& link, bool final);
  void drop_link_after_failure();
  void reconnect_loop();
  void set_bound(std::string address);
  std::thread spawn_shutdown(std::unique_ptr<MasterLink> link);
  [[noreturn]] static void abort_with(const std::string& line);

  const std::string name_;  // also the collector's label and the connection's client name
  const std::string app_name_;
  const std::string kind_;
  const AppSessionSettings settings_;
  GlobalCoverage& board_;
  std::unique_ptr<AppLangSession> lang_;
  pgraph::CoverageSpan* const span_;

  std::mutex link_mu_;  // also the flush lock
  std::unique_ptr<MasterLink> link_;
  bool master_closed_ = false;   // the master sent Close: no reconnect to it
  bool reconnecting_ = false;    // a reconnect thread waits for the next tick
  bool closed_ = false;          // `close` ran
  // Replaced in a forked child: a parent thread may have been waiting on it.
  std::unique_ptr<std::condition_variable> tick_cv_ = std::make_unique<std::condition_variable>();

  pgraph::SourceModuleCore* entry_module_ = nullptr;  // under the Python session's lock
  mutable std::mutex parallel_mu_;
  scheduler::ParallelConfig parallel_config_;
  mutable std::mutex load_mu_;
  std::optional<LoadConfig> load_config_;
  // Replaced whole, never freed: readers compare without a lock.
  std::atomic<const std::string*> bound_master_{nullptr};
  // Under the Python session's lock; in creation order so that flushes list them stably.
  std::unordered_map<std::string, pgraph::CoverageSpan*> server_spans_;
  std::vector<pgraph::CoverageSpan*> server_order_;
};

}  // namespace vorn::run
