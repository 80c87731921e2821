/*
 * Runs an application process's side of its link to a master. Creation connects first when the run
 * context names a master, merges the run settings from the reply, then builds the Python session
 * and publishes it to the connection's callbacks through a shared slot. From then on the
 * connection's ticks, explicit flushes and the closing paths all go through one flush routine,
 * which takes the graph's coverage under the Python and coverage locks and sends it with only the
 * link mutex still held. Forking, rebinding to another master and reconnecting after a failed
 * flush each end in the same routine that installs a link from a hello reply.
 */
#include "run/app_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/keep_forever.h"
#include "base/log.h"
#include "base/utf8.h"
#include "graph_serde/core/graph_serde.h"
#include "live/session_config.h"
#include "pgraph/pgraph.h"
#include "pgraph/span_flags.h"
#include "run/app_master_address.h"
#include "run/coverage_msg.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"
#include "tracer/otel.h"
#include "tracer/tracer.h"

namespace vorn::run {

namespace {

constexpr std::string_view kAppSessionLog = "vorn_run::app";
// Coverage mode 1: one span per type and name.
constexpr uint64_t kSharedSpanFlags = 32;

using Lang = std::unique_lock<AppLangSession>;

// Starts at 1, so the default `conn_id` of 0 in a `MasterLink` matches no real connection.
std::atomic<uint64_t> g_next_conn{1};

}  // namespace

// ---- locks and the bare live session ----

void ReentrantLock::lock() {
  // A relaxed load is enough here: the value equals this thread's id only if this thread stored it
  // and has not cleared it since. Whatever another thread stores, the comparison fails and the
  // mutex below does the ordering.
  const auto me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    // `count_` is touched only by the thread that holds `mu_`. Two nested calls leave it at 2, so
    // the mutex is released by the second unlock.
    ++count_;
    return;
  }
  mu_.lock();
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
}

void ReentrantLock::unlock() {
  if (--count_ == 0) {
    // The owner is cleared while the mutex is still held. Cleared after the unlock, it could wipe
    // the id that the next holder has just stored.
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    mu_.unlock();
  }
}

LiveAppLang::LiveAppLang(std::unique_ptr<live::Session> live, std::string fallback_profile,
                         const env::Workspace* workspace)
    : live_(std::move(live)), fallback_profile_(std::move(fallback_profile)), workspace_(workspace) {}

void LiveAppLang::add_known_module_hashes(std::span<const pgraph::ModuleHash> hashes) {
  known_.reserve(known_.size() + hashes.size());
  known_.insert(hashes.begin(), hashes.end());
}

std::optional<std::filesystem::path> LiveAppLang::abs_path(const lpath::LogicalPath& path) {
  // The workspace is borrowed and may be null; then no path resolves, and autoload paths are
  // skipped one by one.
  if (workspace_ == nullptr) return std::nullopt;
  return workspace_->try_abs_path(path);
}

// ---- creation and the link ----

AppSession::AppSession(std::string name, std::string app_name, std::string kind, std::unique_ptr<AppLangSession> lang,
                       pgraph::CoverageSpan* span, std::optional<std::string> bound, AppSessionSettings settings)
    : name_(std::move(name)),
      app_name_(std::move(app_name)),
      kind_(std::move(kind)),
      settings_(std::move(settings)),
      board_(GlobalCoverage::instance()),
      lang_(std::move(lang)),
      span_(span) {
  if (bound) set_bound(std::move(*bound));
}

namespace {

// Both callbacks share ownership of the slot, because the connection can run before the session
// exists and `create` may have returned by the time they fire.
hub::ThreadHandler make_handler(std::shared_ptr<AppSessionSlot> slot, uint64_t conn_id,
                                std::chrono::nanoseconds period,
                                void (*on_message)(AppSession&, uint64_t, hub::Bytes),
                                void (*on_tick)(AppSession&, uint64_t)) {
  hub::ThreadHandler h;
  h.on_message = [slot, conn_id, on_message](hub::Bytes bytes) {
    // The acquire pairs with the release store that publishes the session, so a callback that sees
    // the pointer also sees a fully built object.
    AppSession* s = slot->session.load(std::memory_order_acquire);
    if (s == nullptr) {
      log::error(kAppSessionLog, "Dropping a master message that arrived before the app session was created");
      return;
    }
    on_message(*s, conn_id, std::move(bytes));
  };
  h.tick = std::make_pair(
      std::function<void()>([slot, conn_id, on_tick] {
        // A tick before publication does nothing and logs nothing: without a session there is no
        // coverage to send.
        if (AppSession* s = slot->session.load(std::memory_order_acquire)) on_tick(*s, conn_id);
      }),
      period);
  return h;
}

}  // namespace

// Connections carry a number so that a late callback of a dropped connection never acts on
// the link that replaced it.
struct AppSessionAccess {
  // Gives the plain function pointers passed to `make_handler` a way into the session's private
  // methods.
  static void on_message(AppSession& s, uint64_t conn_id, hub::Bytes bytes) {
    s.on_master_message(conn_id, std::move(bytes));
  }
  static void on_tick(AppSession& s, uint64_t conn_id) { s.tick(conn_id); }
};

AppSession::Linking AppSession::connect(std::string_view name, std::string_view address, const env::RoleConfig& role,
                                        std::shared_ptr<AppSessionSlot> slot, const AppSessionSettings& settings) {
  // Only uniqueness matters for the number, so no ordering is asked of the counter.
  const uint64_t id = g_next_conn.fetch_add(1, std::memory_order_relaxed);
  hub::ThreadHandler handler = make_handler(std::move(slot), id, settings.flush_period, &AppSessionAccess::on_message,
                                            &AppSessionAccess::on_tick);
  return Linking{connect_app(std::string(name), address, role, std::move(handler), settings.hello_limit), id};
}

// A connection whose callbacks find this session at once, with the live configuration's role.
AppSession::Linking AppSession::connect_self(std::string_view address) {
  // The role is copied out so that the Python lock is free while the connection waits for the
  // master's reply, which may take up to `hello_limit`.
  env::RoleConfig role;
  {
    Lang l(*lang_);
    role = lang_->live().config->role;
  }
  auto slot = std::make_shared<AppSessionSlot>();
  // Stored before connecting, unlike in `create`: the session already exists, so not even the
  // first message is dropped. Until `apply_hello` installs the link, the connection number does
  // not match and callbacks return without acting.
  slot->session.store(this, std::memory_order_release);
  return connect(name_, address, role, std::move(slot), settings_);
}

AppSession::Created AppSession::create(live::SessionContext ctx, std::string name, std::string app_name,
                                       std::string kind, AppSessionSettings settings) {
  check(settings.make_lang != nullptr, "an app session has a Python session factory");
  // The run context our starter handed down: master address and coverage scope.
  std::optional<std::string> master;
  std::optional<std::string> scope_key;
  // Without a run context, or with one that names no master, `master` stays empty and the session
  // runs unlinked. A scope that does not parse is ignored in the same way, leaving the process
  // span without a scope.
  if (std::optional<std::string> rc = tracer::read_env_run_context()) {
    auto [a, b, c] = tracer::parse_run_context(*rc);
    master = std::move(a);
    if (c) {
      if (auto parsed = tracer::parse_coverage_scope(*c)) scope_key = std::move(parsed->second);
    }
  }
  auto slot = std::make_shared<AppSessionSlot>();
  // The cast below adds a second owner to the same object, which is only acceptable while nobody
  // else can be reading it.
  check(ctx.config != nullptr && ctx.config.use_count() == 1, "session config already shared");
  // Owned alone (checked above): this process may adjust it before anyone else sees it.
  auto config = std::const_pointer_cast<live::SessionConfig>(ctx.config);

  // Not pytest's process: its standard error may be what a test reads. Until the run's
  // settings come, its console takes only what any process other than pytest's shows.
  tracer::Tracer::instance().set_console_level(tracer::TracerConfig::create().secondary_console_level);
  std::optional<Linking> linking;
  const auto bind_start = std::chrono::steady_clock::now();
  if (master) {
    linking.emplace(connect(name, *master, config->role, slot, settings));
    ctx.propagate_base = *master;
    // This replaces the whole run configuration, so the adjustments for this process have to come
    // after it; made earlier, they would be overwritten by the master's values.
    config->run = linking->conn.reply.run_config;
  }
  // An application's console is never captured through the pseudo-terminal.
  config->run.tracer.capture_console = false;
  config->run.tracer.apply_env();
  config->run.disable_sensors = sensors_disabled_by_env(std::getenv("VORN_DISABLE_SENSORS"));

  tracer::Tracer& tracer = tracer::Tracer::instance();
  if (!linking) {
    tracer.set_config(config->run.tracer, false);
    log::info(kAppSessionLog, "App session started without a master, coverage_scope={}", debug(scope_key));
  } else {
    // Runs before `app_name` and `kind` are moved into the session further down.
    tracer.configure(config->run.tracer, config->role, app_name, std::nullopt, kind, linking->conn.reply.job_id, false,
                     tracer::read_env_root_span_id());
    const double bind_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - bind_start).count();
    log::info(kAppSessionLog, "App session started with coverage_scope={}, job_id={}, bind_time={:.2f}s", debug(scope_key),
              linking->conn.reply.job_id, bind_time);
  }

  // Gives up the writable alias before the context is handed to the factory; from here on the
  // configuration is reached only through the context's own pointer.
  config.reset();
  std::unique_ptr<AppLangSession> lang = settings.make_lang(std::move(ctx));
  check(lang != nullptr, "an app session has a Python session");
  pgraph::CoverageSpan* span = nullptr;
  {
    Lang l(*lang);
    live::Session& live = lang->live();
    // The span keeps a view of its name, so the text goes into the arena rather than pointing at
    // the local string, which is moved away below.
    const std::string_view interned = live.arena().intern_str(name);
    span = live.pgraph.get_span("subproc", interned, kSharedSpanFlags);
    if (scope_key) span->coverage_scope = live.arena().intern_str(*scope_key);
    // Flushes take the graph's delta and check that it is present, so it is enabled before any
    // callback can reach the session.
    live.pgraph.enable_delta();
  }

  auto* session = new AppSession(std::move(name), std::move(app_name), std::move(kind), std::move(lang), span, master,
                                 std::move(settings));
  keep_forever_ptr(session);  // every thread and callback may hold a plain reference
  // From this store on, ticks and messages reach the session, possibly while `create` is still
  // running. They find no link until `apply_hello` has run under the link mutex.
  slot->session.store(session, std::memory_order_release);
  if (linking) {
    std::lock_guard l(session->link_mu_);
    session->apply_hello(std::move(*linking));
  }
  return {*session, *span};
}

// Installs the settings and the link of a fresh hello reply; the caller holds the link mutex. The
// three blocks take their locks one after another, and the link goes in last, so a flush on it
// already finds the stats board the master asked for.
void AppSession::apply_hello(Linking linking) {
  AppConnection& c = linking.conn;
  {
    Lang l(*lang_);
    lang_->add_known_module_hashes(c.reply.module_hashes);
    auto cov = board_.lock_coverage();
    const bool want = c.reply.run_config.coverage_stats;
    // The stats are replaced only when being on or off changes, so a reconnect with the same
    // setting keeps the running counters.
    if ((board_.stats() != nullptr) != want) board_.install_stats(want);
  }
  {
    std::lock_guard l(parallel_mu_);
    parallel_config_ = c.reply.parallel_config;
  }
  {
    std::lock_guard l(load_mu_);
    load_config_ = c.reply.load_config;
  }
  auto link = std::make_unique<MasterLink>();
  link->conn = std::move(c.conn);
  // Kept per link: a final flush without a baseline uses these hashes to tell which modules the
  // master already holds.
  link->master_modules.insert(c.reply.module_hashes.begin(), c.reply.module_hashes.end());
  link->key = c.key;
  link->conn_id = linking.conn_id;
  // A reply with `closing` set still delivers its settings above, but its connection is shut down
  // at once and `link_` stays as it was. Otherwise the new link takes over and clears the earlier
  // Close, so reconnecting is allowed again.
  if (!c.reply.closing) {
    master_closed_ = false;
    if (auto old = std::exchange(link_, std::move(link))) spawn_shutdown(std::move(old)).detach();
  } else {
    log::info(kAppSessionLog, "Master already told its apps to close; not keeping a link, job_id={}", c.reply.job_id);
    spawn_shutdown(std::move(link)).detach();
  }
}

std::thread AppSession::spawn_shutdown(std::unique_ptr<MasterLink> link) {
  try {
    // The closure owns the link, and resetting it there makes the new thread, not the caller, wait
    // for the connection to end.
    return std::thread([link = std::move(link)]() mutable { link.reset(); });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// Detaches the link, flushes it a last time and returns the thread that is dropping it. The caller
// holds the link mutex and must release it before joining: the connection's thread may itself be
// waiting for that mutex in a tick.
std::optional<std::thread> AppSession::close_master_link() {
  if (!link_) return std::nullopt;
  std::unique_ptr<MasterLink> link = std::move(link_);
  (void)flush_coverage(*link, true);
  return spawn_shutdown(std::move(link));
}

void AppSession::on_master_message(uint64_t conn_id, hub::Bytes bytes) {
  Master2AppMsg msg;
  // Malformed bytes are logged and leave the link as it is; only a decoded message closes it.
  try {
    msg = decode_master2app(bytes.span());
  } catch (const vorn::Error& e) {
    log::error(kAppSessionLog, "decoding Master2AppMsg: {}", e);
    return;
  }
  std::optional<std::thread> shutdown;
  {
    std::lock_guard l(link_mu_);
    if (!link_ || link_->conn_id != conn_id) return;  // a dropped connection's late message
    master_closed_ = true;
    shutdown = close_master_link();
  }
  // Detached rather than joined, since this runs on the connection's own thread and the shutdown
  // waits for that thread to end.
  if (shutdown) shutdown->detach();
}

void AppSession::close() {
  std::optional<std::thread> shutdown;
  {
    std::lock_guard l(link_mu_);
    // Set under the link mutex, so a reconnect thread either sees it when it next checks or is
    // woken by the notification below.
    closed_ = true;
    shutdown = close_master_link();
  }
  tick_cv_->notify_all();
  // Joined with no lock held, so `close` returns only after the connection has been dropped, and
  // before the live session is closed.
  if (shutdown) shutdown->join();
  Lang l(*lang_);
  lang_->live().close(static_cast<uint8_t>(pgraph::SpanResult::Ok));
}

// ---- forks ----

// Link, then Python session; the switchboard's own fork handler takes the coverage lock
// inside fork() itself, after these (a child never inherits one of the three held by a thread
// it does not have).
void AppSession::before_fork() {
  // Holding both across the fork means the child's copy is not caught in the middle of a flush or
  // a graph change. The order is the one used elsewhere, and both after-fork handlers release in
  // reverse.
  link_mu_.lock();
  lang_->lock();
}

void AppSession::after_fork_in_parent() {
  lang_->unlock();
  link_mu_.unlock();
}

void AppSession::after_fork_in_child() {
  // The parent's link: its connection thread does not exist here. Forgotten, never dropped.
  std::unique_ptr<MasterLink> inherited = std::move(link_);
  const bool had_link = inherited != nullptr;
  // Destroying it would wait for a thread that the child does not have, so the memory is
  // deliberately kept.
  keep_forever_ptr(inherited.release());
  reconnecting_ = false;  // the parent's reconnect thread is not ours
  keep_forever_ptr(tick_cv_.release());
  tick_cv_ = std::make_unique<std::condition_variable>();
  lang_->unlock();
  link_mu_.unlock();
  if (board_.stats() != nullptr) board_.renew_stats_in_child();
  // Only a child whose parent held a link at the fork connects by itself; the new link starts with
  // no baseline sent and an empty serialization state.
  if (!had_link) return;

  const std::optional<std::string> bound = bound_master();
  check(bound.has_value(), "a live master link has a bound master address");
  try {
    Linking linking = connect_self(*bound);
    // The link mutex is taken after the connection is up, so it is not held while waiting for the
    // reply.
    std::lock_guard l(link_mu_);
    apply_hello(std::move(linking));
  } catch (const vorn::Error& e) {
    abort_with(fmt::format("VORN: connecting a forked child to master {} failed, aborting: {:#}", *bound, e));
  }
}

void AppSession::abort_with(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  // A write may take only part of the line, so the rest is retried from where it stopped. An error
  // ends the output, and the abort follows either way.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

// ---- settings the master handed over ----

std::optional<std::string> AppSession::profile() {
  std::string text;
  {
    std::lock_guard l(load_mu_);
    // A configuration from the master wins even when its profile is empty: the result is then
    // none, not the fallback. The fallback counts only while no hello reply has been applied.
    if (load_config_) {
      text = load_config_->profile;
    } else {
      Lang lang(*lang_);
      text = lang_->fallback_profile();
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> AppSession::get_autoload_paths() {
  std::lock_guard l(load_mu_);
  // None means that no master has supplied a configuration; an empty list means that it has, but
  // no path was given or none resolved here.
  if (!load_config_) return std::nullopt;
  Lang lang(*lang_);
  std::vector<std::string> out;
  out.reserve(load_config_->autoload_paths.size());
  for (const lpath::LogicalPathBuf& p : load_config_->autoload_paths) {
    // The paths come from the master: a root this checkout lacks is skipped, not fatal.
    std::optional<std::filesystem::path> abs = lang_->abs_path(p.as_path());
    if (!abs) {
      log::warn(kAppSessionLog, "Skipping autoload path {} without a directory here", p.display());
      continue;
    }
    out.push_back(utf8_lossy(abs->native()));
  }
  return out;
}

scheduler::ParallelConfig AppSession::parallel_config() const {
  std::lock_guard l(parallel_mu_);
  return parallel_config_;
}

std::optional<LoadConfig> AppSession::load_config() const {
  std::lock_guard l(load_mu_);
  return load_config_;
}

void AppSession::set_bound(std::string address) {
  // Old values stay readable for readers that loaded them; rebinds are few.
  auto* text = new std::string(std::move(address));
  keep_forever_ptr(text);
  // Release, so that a reader that loads the pointer without a lock sees the finished string.
  bound_master_.store(text, std::memory_order_release);
}

std::optional<std::string> AppSession::bound_master() const {
  const std::string* s = bound_master_.load(std::memory_order_acquire);
  if (s == nullptr) return std::nullopt;
  return *s;
}

bool AppSession::linked() {
  std::lock_guard l(link_mu_);
  return link_ != nullptr;
}

std::optional<hub::ClientKey> AppSession::link_key() {
  std::lock_guard l(link_mu_);
  if (!link_) return std::nullopt;
  return link_->key;
}

// ---- requests ----

tracer::SpanRef AppSession::start_request(std::string_view type, std::string_view name,
                                          std::optional<std::string_view> task_value,
                                          std::optional<std::string_view> scope) {
  std::shared_ptr<TaskContext> task;
  if (task_value) task = TaskContext::from_baggage_value(*task_value);
  std::optional<std::pair<uint64_t, std::string>> parsed;
  // A scope parses into the caller's span id, which becomes the parent of the request's row, and a
  // key that selects the server span.
  if (scope) parsed = tracer::parse_coverage_scope(*scope);

  pgraph::CoverageSpan* server = nullptr;
  {
    Lang l(*lang_);
    if (CoverageStats* stats = board_.stats()) CoverageStats::add(stats->requests);
    // One server span serves all requests of a scope key. Three requests with the same key create
    // it once and add one entry to `server_order_`, so a flush lists it once; requests without a
    // usable scope get no server span.
    if (parsed) {
      auto it = server_spans_.find(parsed->second);
      if (it != server_spans_.end()) {
        server = it->second;
      } else {
        live::Session& live = lang_->live();
        const std::string_view key = live.arena().intern_str(parsed->second);
        server = live.pgraph.get_span("server", key, kSharedSpanFlags);
        // The interned view is used because the span outlives `parsed`.
        server->coverage_scope = key;
        server_spans_.emplace(parsed->second, server);
        server_order_.push_back(server);
      }
    }
  }

  db::Span row = db::Span::create(std::string(type), std::string(name));
  if (parsed) row.parent_id = parsed->first;
  std::shared_ptr<RunContext> rc = RunContext::current_owned();
  live::StartedSpan started = [&] {
    Lang l(*lang_);
    // The full scope text is passed along with the row, while `server` names the span that
    // receives the coverage.
    return lang_->live().start_span(*rc, std::move(row), std::nullopt,
                                    parsed ? std::optional<std::string>(*scope) : std::nullopt, server);
  }();
  check(started.coverage == nullptr, "a request span has no coverage span");
  if (task) rc->set_task(std::move(task));
  return std::move(started.ref);
}

void AppSession::set_entry_module(pgraph::SourceModuleCore* module) {
  Lang l(*lang_);
  entry_module_ = module;
}

bool AppSession::bind_request_master(std::string_view address) {
  if (!accept_request_master(address)) return false;
  // Avoids the link mutex in the common case of a request from the master already bound. The
  // address is compared again under the mutex, because another thread may have finished binding to
  // it in the meantime.
  if (const std::string* b = bound_master_.load(std::memory_order_acquire); b != nullptr && *b == address) return false;
  std::unique_lock link_lock(link_mu_);
  const std::optional<std::string> old = bound_master();
  if (old && *old == address) return false;

  // The old master gets its last flush before anything is checked or released below, so what the
  // server spans hold has been offered to it first.
  std::optional<std::thread> shutdown = close_master_link();
  {
    Lang l(*lang_);
    auto cov = board_.lock_coverage();
    // Coverage still being written for the old master would reach the new one.
    auto check_writers = [&](const pgraph::CoverageSpan& s) {
      if (s.collector.has_writer_refs()) {
        abort_with(fmt::format("VORN: a new master arrived while coverage span {} of master {} is written to, aborting",
                               s.name, debug(old)));
      }
    };
    for (const pgraph::CoverageSpan* s : server_order_) check_writers(*s);
    check_writers(*span_);
    if (old) {
      const pgraph::PGraph& g = lang_->live().pgraph;
      for (auto it = g.core.spans.iter().iter(); auto* entry = it.next();) {
        const pgraph::CoverageSpan& s = *entry->value;
        if (s.span_flags().coverage() == pgraph::CoverageMode::Anonymous) {
          abort_with(fmt::format(
              "VORN: a new master arrived while cached result {} holds coverage only master {} received, aborting",
              s.name, debug(old)));
        }
      }
    }
    // Server spans belong to the old master's tests. Their collectors are emptied and both
    // containers cleared together, so the next request with a scope looks its span up again.
    for (pgraph::CoverageSpan* s : server_order_) s->collector.release();
    server_spans_.clear();
    server_order_.clear();
  }

  env::RoleConfig role;
  tracer::TracerConfig tracer_config;
  {
    Lang l(*lang_);
    const live::SessionConfig& config = *lang_->live().config;
    role = config.role;
    tracer_config = config.run.tracer;
  }
  std::optional<Linking> linking;
  try {
    linking.emplace(connect_self(address));
  } catch (const vorn::Error& e) {
    abort_with(fmt::format("VORN: binding to master {} failed, aborting: {:#}", address, e));
  }
  // Read before the reply is moved into `apply_hello`.
  const Uuid job_id = linking->conn.reply.job_id;
  tracer::Tracer::instance().configure(tracer_config, role, app_name_, std::nullopt, kind_, job_id, false,
                                       tracer::read_env_root_span_id());
  {
    Lang l(*lang_);
    lang_->live().propagate_base = std::string(address);
  }
  // Bound before the link is installed, which keeps the rule that a live link has a bound address;
  // the child's fork handler checks it.
  set_bound(std::string(address));
  log::info(kAppSessionLog, "Bound to master at {}, job_id={}", address, job_id);
  apply_hello(std::move(*linking));
  // The mutex is released before joining, because the old connection's thread may be blocked on it
  // in a last tick.
  link_lock.unlock();
  if (shutdown) shutdown->join();
  return true;
}

// ---- flushes ----

std::optional<FlushDelta> take_flush_delta(pgraph::PGraph& g, graph_serde::SerializeSession& ss,
                                           std::span<pgraph::CoverageSpan* const> spans, bool baseline_sent) {
  pgraph::PGraphDelta& delta = *g.delta;
  for (pgraph::CoverageSpan* s : spans) {
    // Spans that recorded nothing stay out, and the search keeps a span from being listed twice
    // when the graph's delta already holds it.
    if (s->collector.empty() || std::find(delta.spans.begin(), delta.spans.end(), s) != delta.spans.end()) continue;
    ss.forget(graph_serde::type_key<pgraph::CoverageSpan>(), s);
    delta.spans.push_back(s);
  }
  // An empty delta still produces a message on a new link, since the master needs the baseline
  // first. With the baseline sent, the same empty delta yields none.
  if (delta.is_empty() && baseline_sent) return std::nullopt;
  std::string desc = fmt::format("{} {} spans, {} modules, {} envs", baseline_sent ? "delta of" : "baseline and delta of",
                                 delta.spans.size(), delta.modules.size(), delta.module_envs.size());
  CoverageMsg msg = take_delta(g, ss, !baseline_sent);
  return FlushDelta{std::move(msg), std::move(desc)};
}

// Takes and sends what is new on `link`; the caller holds the link mutex. False means that the
// serialization state may no longer match what the master received, so the caller has to drop the
// link instead of trying again on it.
bool AppSession::flush_coverage(MasterLink& link, bool final) {
  std::optional<CoverageMsg> msg;
  std::string desc;
  CoverageStats* const stats = board_.stats();  // replaced only under the link mutex
  {
    Lang l(*lang_);
    auto cov = board_.lock_coverage();
    std::optional<FlushLockTimer> timer;
    if (stats != nullptr) timer.emplace(*stats);
    // Finishes the timer on every way out of the block, early returns included. It is declared
    // after the two locks and so is destroyed before them, which makes the measured time end while
    // they are still held.
    struct FinishTimer {
      std::optional<FlushLockTimer>& t;
      ~FinishTimer() {
        if (t) t->finish();
      }
    } finish_timer{timer};

    pgraph::PGraph& g = lang_->live().pgraph;
    std::vector<pgraph::CoverageSpan*> spans(server_order_.begin(), server_order_.end());
    // The process span is sent only when it has a scope. The entry module's initialisers are
    // merged into it first, so they travel under that scope.
    const bool scoped = span_->coverage_scope.has_value();
    if (scoped) {
      if (entry_module_ != nullptr) {
        span_->collector.aggregate_module_initers(*entry_module_);
        span_->collector.dedup();
      }
      spans.push_back(span_);
    }

    // Periodic flushes, and a last one after a baseline, send deltas. A last flush on a link that
    // carried no baseline takes the other branch: a self-contained bundle of the spans, filtered
    // by the modules the master holds, instead of a baseline that would be used once.
    if (!final || link.baseline_sent) {
      check(g.delta.has_value(), "an app session has delta coverage");
      // Looked up before the delta is taken, because the answer is needed afterwards to decide
      // whether the units' collectors may be released.
      const bool entry_in_delta =
          entry_module_ != nullptr &&
          std::find(g.delta->modules.begin(), g.delta->modules.end(), entry_module_) != g.delta->modules.end();
      std::optional<FlushDelta> taken;
      try {
        taken = take_flush_delta(g, link.ser_session, spans, link.baseline_sent);
      } catch (const std::exception& e) {
        log::error(kAppSessionLog, "Failed to serialize coverage, {}", e.what());
        return false;
      }
      if (taken) {
        msg = std::move(taken->msg);
        desc = std::move(taken->desc);
        // Set before the send. If the send fails, the link is dropped, and its replacement starts
        // again at false.
        link.baseline_sent = true;
        if (scoped && entry_module_ != nullptr && !entry_in_delta) {
          // Their content now lives in the process span's collector.
          for (auto it = entry_module_->units.iter(); const auto* u = it.next();) {
            if ((*u)->collector) (**(*u)->collector).release();
          }
        }
      }
    } else if (!spans.empty()) {
      const pgraph::FatDepsCollector bundle = pgraph::FatDepsCollector::build(
          g, spans, [&](const pgraph::SourceModuleCore& m) { return link.master_modules.contains(m.inner->hash); },
          lang_->symbol_modules());
      desc = fmt::format("{} spans, {} modules, {} envs", bundle.spans.size(), bundle.modules.size(),
                         bundle.module_envs.size());
      // Serializing records in the session what has been written, so a failure halfway is undone
      // to this snapshot.
      const std::vector<uint64_t> before = link.ser_session.take_state_snapshot();
      try {
        msg = cov::FatCollector{graph_serde::to_bytes(bundle, link.ser_session)};
      } catch (const std::exception& e) {
        link.ser_session.rollback(before);
        log::error(kAppSessionLog, "Failed to serialize coverage, {}", e.what());
        return false;
      }
    }
  }

  // A periodic flush with nothing new sends nothing yet counts as a flush: an idle tick raises
  // `flushes` by 1 and leaves `flushes_sent` alone. A final one sends an empty message instead.
  if (!msg) {
    if (!final) {
      if (stats != nullptr) CoverageStats::add(stats->flushes);
      return true;
    }
    msg = cov::Empty{};
    desc = "no new spans";
  }
  // The Python and coverage locks were released at the end of the block above, so encoding and
  // sending do not hold up requests.
  AppCoverage out{std::move(*msg), std::nullopt};
  // The counters for this flush are raised only after the send, so the report does not include the
  // message that carries it.
  if (stats != nullptr) out.stats = stats->create_report(app_name_);
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_msg(App2MasterMsg{std::move(out)});
  } catch (const std::exception& e) {
    log::error(kAppSessionLog, "Failed to encode coverage of {}, {}", desc, e.what());
    return false;
  }
  // Read before the buffer is moved into the send.
  const size_t size = bytes.size();
  log::info(kAppSessionLog, "Sending coverage of {}", desc);
  try {
    link.conn->send(hub::Bytes(std::move(bytes)), true);
  } catch (const std::exception& e) {
    log::error(kAppSessionLog, "Failed to send coverage of {}, {}", desc, e.what());
    return false;
  }
  if (stats != nullptr) {
    CoverageStats::add(stats->flushes);
    CoverageStats::add(stats->flushes_sent);
    CoverageStats::add(stats->bytes_sent, size);
  }
  return true;
}

void AppSession::send_pending_coverage() {
  std::lock_guard l(link_mu_);
  if (!link_) return;
  if (!flush_coverage(*link_, false)) drop_link_after_failure();
}

void AppSession::tick(uint64_t conn_id) {
  std::lock_guard l(link_mu_);
  // A dropped connection's last ticks flush nothing.
  if (!link_ || link_->conn_id != conn_id) return;
  if (!flush_coverage(*link_, false)) drop_link_after_failure();
}

// The caller holds the link mutex. Unless the master said Close, the next tick connects again
// (a new link, so the master gets a baseline first): otherwise the application's coverage of
// the rest of the run would be lost.
void AppSession::drop_link_after_failure() {
  // Detached, since a tick calls this on the connection's own thread with the link mutex held, and
  // waiting here would block on itself.
  spawn_shutdown(std::move(link_)).detach();
  // `reconnecting_` keeps this to one reconnect thread at a time.
  if (master_closed_ || closed_ || reconnecting_) return;
  reconnecting_ = true;
  try {
    std::thread([this] { reconnect_loop(); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

void AppSession::reconnect_loop() {
  for (;;) {
    std::string address;
    {
      std::unique_lock l(link_mu_);
      // Waiting releases the link mutex, and only `closed_` ends the wait early. With the default
      // period, an attempt follows about 5 s after the failure.
      tick_cv_->wait_for(l, settings_.flush_period, [&] { return closed_; });
      std::optional<std::string> bound = bound_master();
      // Another path may have linked or closed the session during the wait, and then there is
      // nothing left to do.
      if (closed_ || master_closed_ || link_ || !bound) {
        reconnecting_ = false;
        return;
      }
      address = std::move(*bound);
    }
    try {
      // Connects without the link mutex, so flushes, `close` and a rebind can proceed meanwhile.
      // That is why the state is checked again once the mutex is held.
      Linking linking = connect_self(address);
      std::lock_guard l(link_mu_);
      reconnecting_ = false;
      // If the session was closed, linked or rebound during the connect, the new connection is
      // surplus. It is wrapped in a link only so that a shutdown thread can drop it.
      if (closed_ || master_closed_ || link_ || bound_master() != address) {
        auto stale = std::make_unique<MasterLink>();
        stale->conn = std::move(linking.conn.conn);
        spawn_shutdown(std::move(stale)).detach();
        return;
      }
      log::info(kAppSessionLog, "Reconnected to master at {}", address);
      apply_hello(std::move(linking));
      return;
    } catch (const vorn::Error& e) {
      // `reconnecting_` stays true, and the loop waits another period before it tries again, with
      // the address read afresh.
      log::warn(kAppSessionLog, "Reconnecting to master at {} failed: {:#}", address, e);
    }
  }
}

}  // namespace vorn::run
