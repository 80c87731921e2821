/*
 * Builds the one tracer of the process and carries it through job binding, console capture and
 * forks. instance() constructs it, publishes the pointer and then opens the root span; configure
 * later fills in the provisional resource row, ships the spans still open and starts the sender.
 * Root context, config and resource are replaced whole under state_mu_, so a reader takes a
 * counted copy and works on it after the lock is released. A context's own mutex is taken before
 * state_mu_, never while holding it. After a fork the child swaps in a new resource and root
 * context with setup_post_fork.
 */
#include "tracer/tracer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "infra/process.h"
#include "tracer/console.h"
#include "tracer/logger.h"
#include "tracer/machine_id.h"
#include "tracer/usage.h"

namespace vorn::tracer {

namespace {

constexpr std::string_view kTracerLog = "tracer";

// Stored before finish_creation runs, so a nested instance() call made from there finds the
// pointer and does not enter call_once again, which would deadlock.
std::atomic<Tracer*> g_current{nullptr};
std::once_flag g_create_once;

UtcTime wall_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The process arguments joined by spaces.
std::string read_cmdline() {
  std::string raw;
  try {
    raw = read_file("/proc/self/cmdline");
  } catch (const Error&) {
    return {};
  }
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // Trailing NULs are gone by now, so just the separators between arguments become spaces:
  // "a\0b\0" ends as "a b".
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return utf8_lossy(raw);
}

// The root context held across a fork by the prepare handler.
TraceContextRef& held_root() {
  // Allocated and not freed, so no static destructor can remove it while a late fork at process
  // exit still runs the handlers.
  static auto* r = new TraceContextRef();
  return *r;
}

}  // namespace

// Locks a forked child may take on its first log or span: held across fork() so that no
// other thread of the parent holds one at that moment. Registered after the sender's
// handler, so it runs first (the root context goes before the sender's locks).
void tracer_prepare_fork() {
  Tracer* t = g_current.load(std::memory_order_acquire);
  if (t == nullptr) return;
  // The reference is copied and state_mu_ released before the context's mutex is locked. Holding
  // both in the opposite order to the one below could deadlock against a thread that owns the
  // context and asks for state_mu_.
  TraceContextRef root;
  {
    std::lock_guard lock(t->state_mu_);
    root = t->root_context_;
  }
  root->mu.lock();
  // Remembers which context was locked, so the handler after the fork unlocks this very mutex and
  // not whatever root_context_ points to by then.
  held_root() = std::move(root);
  ConsoleOutput::get_default().lock_for_fork();
  log::lock_for_fork();
  t->pty_mu_.lock();
  t->state_mu_.lock();
}

// Runs in the parent and in the child, releasing in reverse order of the prepare handler. An empty
// held_root() means that handler found no tracer and locked nothing, so there is nothing to
// release.
void tracer_after_fork() {
  Tracer* t = g_current.load(std::memory_order_acquire);
  if (t == nullptr || !held_root()) return;
  t->state_mu_.unlock();
  t->pty_mu_.unlock();
  log::unlock_after_fork();
  ConsoleOutput::get_default().unlock_after_fork();
  // The unlock has to precede the reset: dropping the reference first could destroy a mutex that
  // is still locked.
  held_root()->mu.unlock();
  held_root().reset();
}

Tracer* Tracer::current() { return g_current.load(std::memory_order_acquire); }

Tracer& Tracer::instance() {
  if (Tracer* t = g_current.load(std::memory_order_acquire)) return *t;
  std::call_once(g_create_once, [] {
    auto* t = new Tracer();
    g_current.store(t, std::memory_order_release);
    t->finish_creation();
  });
  return *g_current.load(std::memory_order_acquire);
}

Tracer::Tracer()
    : monitor_(infra::ResourceMonitor::create(std::chrono::seconds(60))), process_start_(tracer::process_start()) {
  infra::register_fork_handlers();
  Logger::global_init();
  // A provisional name such as "p4321" for pid 4321, used until configure or setup_post_fork
  // supplies the real one.
  std::string short_id = fmt::format("p{}", infra::get_current_pid());
  resource_ = std::make_shared<const db::Resource>(create_resource(short_id, "", "", std::nullopt, {}));
  const auto base = monitor_.snapshot(true);
  config_ = std::make_shared<const TracerConfig>(TracerConfig::create());
  // Must exist before the root context, which is handed the raw sender pointer on the next line.
  sender_ = std::make_unique<TeleSender>();
  root_context_ = TraceContext::create(resource_->id, std::move(short_id), base, std::nullopt, sender_.get());
  ::pthread_atfork(tracer_prepare_fork, tracer_after_fork, tracer_after_fork);
  // from the start: what the session logs before it is configured is held to the same level
  set_console_level(config_->console_level);
  Logger::update_min_level(config_->console_level);
}

void Tracer::finish_creation() {
  set_fatal_hook(panic_hook);
  TraceContextRef root = root_context();
  {
    auto lock = root->lock();
    // Leaves the root context with one open span, whose parent configure_impl can set later
    // through stack.front().
    root->start_span_impl(db::Span::create("trace.root", "root"), std::nullopt, {});
  }
  // Environment variables are inherited, so processes started from here on see VORN=1 as well.
  check(::setenv("VORN", "1", 1) == 0, "cannot set VORN");
}

// The returned reference keeps the context alive even if another thread replaces the root
// meanwhile. The caller locks the context itself before touching its stack.
TraceContextRef Tracer::root_context() const {
  std::lock_guard lock(state_mu_);
  return root_context_;
}

void Tracer::set_root_context(TraceContextRef ctx) {
  std::lock_guard lock(state_mu_);
  root_context_ = std::move(ctx);
}

std::shared_ptr<const TracerConfig> Tracer::config() const {
  std::lock_guard lock(state_mu_);
  return config_;
}

std::shared_ptr<const db::Resource> Tracer::resource() const {
  std::lock_guard lock(state_mu_);
  return resource_;
}

void Tracer::set_config(const TracerConfig& config, bool primary) {
  set_console_level(primary ? config.console_level : config.secondary_console_level);
  {
    std::lock_guard lock(state_mu_);
    config_ = std::make_shared<const TracerConfig>(config);
  }
  // The logger's minimum takes console_level in both roles. With the defaults a secondary process
  // thus prints to the console from 50 while the minimum passed here is 30.
  Logger::update_min_level(config.console_level);
}

void Tracer::set_console_level(uint8_t level) { console_level_.store(level, std::memory_order_relaxed); }

void Tracer::configure(const TracerConfig& config, env::RoleConfig role, std::string short_id,
                       std::optional<std::string> slot, std::string_view kind, const Uuid& job_id, bool primary,
                       std::optional<uint64_t> root_parent) {
  TeleDbConfig db = TeleDbConfig::from_role(std::move(role), TeleSettings{}.insert_timeout);
  configure_impl(config, std::move(db), std::move(short_id), std::move(slot), kind, job_id, primary, root_parent);
}

void Tracer::configure(const TracerConfig& config, TeleDbConfig db, std::string short_id,
                       std::optional<std::string> slot, std::string_view kind, const Uuid& job_id, bool primary,
                       std::optional<uint64_t> root_parent) {
  configure_impl(config, std::move(db), std::move(short_id), std::move(slot), kind, job_id, primary, root_parent);
}

void Tracer::configure_impl(const TracerConfig& config, TeleDbConfig db, std::string short_id,
                            std::optional<std::string> slot, std::string_view kind, const Uuid& job_id, bool primary,
                            std::optional<uint64_t> root_parent) {
  // Works on a copy because readers may hold the published resource, which is const. The copy
  // keeps its id, so rows already tied to that id stay valid.
  auto res = std::make_shared<db::Resource>(*resource());
  res->short_id = short_id;
  res->slot = slot.value_or("");
  res->kind = std::string(kind);
  {
    std::lock_guard lock(state_mu_);
    resource_ = res;
  }
  sender_->set_job_id(job_id);
  TraceContextRef root = root_context();
  {
    auto lock = root->lock();
    root->resource_id = res->id;
    root->short_id = std::move(short_id);
    root->inherited_parent = root_parent;
    // inherited_parent is overwritten even by an empty root_parent, but the root span's own parent
    // changes just when a value is given.
    if (root_parent && !root->stack.empty()) root->stack.front().span.parent_id = *root_parent;
    // The open spans are sent from the outermost inwards, each with the resource id set first,
    // while the context lock keeps the stack from changing.
    for (SpanFrame& f : root->stack) {
      f.span.resource_id = res->id;
      sender_->send_span(f.span);
    }
  }
  sender_->send_resource(*res);
  // Read now because db is moved into the sender on the next line, and the offline check comes
  // after that.
  const env::EnvType env_type = db.env_type;
  sender_->configure(std::move(db), config);
  set_config(config, primary);
  if (env_type != env::EnvType::Offline) sender_->start_thread("tele_sender");
}

void Tracer::stop_threads(bool write) {
  const auto t0 = std::chrono::steady_clock::now();
  sender_->stop_thread(write);
  // Taken out under pty_mu_ but destroyed after it is released, so pty_logger_running() does not
  // wait while the capture shuts down.
  std::unique_ptr<infra::PtyLogger> pty;
  {
    std::lock_guard lock(pty_mu_);
    pty = std::move(pty_logger_);
  }
  pty.reset();  // puts the saved standard output and error back
  const auto took = std::chrono::steady_clock::now() - t0;
  if (took > std::chrono::seconds(1)) {
    log::debug(kTracerLog, "Stopped threads in {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
}

void Tracer::start_threads() { sender_->start_thread("tele_sender"); }

std::optional<db::Span> Tracer::setup_post_fork(std::string_view short_id, std::optional<std::string> slot,
                                                std::string_view kind, std::optional<db::RestartEvent> restart,
                                                db::StrMap attribs) {
  // Evaluated in the child, so the row gets a new id and the parent's pid as ppid.
  auto res = std::make_shared<const db::Resource>(create_resource(std::string(short_id), slot.value_or(""),
                                                                  std::string(kind), restart, std::move(attribs)));
  sender_->send_resource(*res);
  TraceContextRef old = root_context();
  TraceContextRef fresh;
  std::optional<db::Span> cont;
  {
    auto lock = old->lock();
    // An inherited parent wins over the innermost open span. With none inherited and spans A then
    // B open, the child's context hangs under B; with an empty stack and nothing inherited it has
    // no parent.
    std::optional<uint64_t> parent = old->inherited_parent;
    if (!old->stack.empty()) {
      // A reference into the old stack: type, name, flags and id must all be read before
      // close_stack below empties it.
      const db::Span& inner = old->stack.back().span;
      cont = db::Span::create(inner.type, inner.name);
      cont->flags = inner.flags;
      if (!parent) parent = inner.id;
    }
    fresh = TraceContext::create(res->id, std::string(short_id), old->base, parent, sender_.get());
    // The parent process owns and ships the old spans.
    old->close_stack(0, "");
  }
  // Context and resource change under one lock, after the old context's lock has ended with its
  // block, so state_mu_ is not taken while that one is held.
  std::lock_guard lock(state_mu_);
  root_context_ = std::move(fresh);
  resource_ = std::move(res);
  return cont;
}

void Tracer::start_pty_logger() {
  if (!config()->capture_console) return;
  {
    // A quick check that returns when capture already runs. The lock is dropped before the
    // pseudo-terminal is created, hence the exchange further down.
    std::lock_guard lock(pty_mu_);
    if (pty_logger_) return;
  }
  std::unique_ptr<infra::PtyLogger> pty;
  try {
    pty = infra::PtyLogger::create([this](std::string line) { on_pty_line(std::move(line)); });
  } catch (const Error& e) {
    // No pseudo-terminal here (a sandbox without /dev/ptmx, no descriptors left): the run goes
    // on, its console just is not captured.
    log::warn(kTracerLog, "Cannot capture the console, running without capture: {:#}", e);
    return;
  }
  // Declared outside the block so that a logger installed by another thread in between is
  // destroyed after pty_mu_ is released.
  std::unique_ptr<infra::PtyLogger> earlier;
  {
    std::lock_guard lock(pty_mu_);
    earlier = std::exchange(pty_logger_, std::move(pty));
  }
}

bool Tracer::pty_logger_running() {
  std::lock_guard lock(pty_mu_);
  return pty_logger_ != nullptr;
}

void Tracer::on_pty_line(std::string line) {
  TraceContextRef root = root_context();
  std::pair<db::Log, std::string> row;
  {
    auto lock = root->lock();
    row = root->create_log_impl("", 21, std::move(line), {});
  }
  // The level decides about printing, not about sending. At the default console level of 30 a
  // captured line (21) stays off the console, at 10 it is printed, and both times it goes to the
  // sender. Printing comes first because the row is moved away afterwards.
  if (21 >= console_level()) Logger::print_log(row.first, row.second);
  sender_->send_log(std::move(row.first));
}

void Tracer::update_base_snapshot() {
  const auto snap = monitor_.snapshot(true);
  with_trace_context([&](TraceContext& ctx) {
    // Logged before the assignments below, since the message reads the old baseline from ctx.base.
    // The kilobyte figures are divided by 1024, so 2560 shows as 2.5.
    ctx.log(10, fmt::format("Updating worker base memory, prev={:.1f}priv {:.1f}rss, new={:.1f}priv {:.1f}rss",
                            ctx.base.private_kb / 1024.0, ctx.base.rss_kb / 1024.0, snap.private_kb / 1024.0,
                            snap.rss_kb / 1024.0));
    ctx.last_snapshot = snap;
    ctx.task_base = snap;
    ctx.base = snap;
  });
}

// Reads no member of the tracer, which is why the constructor can call it before config, sender
// and root context exist. Each call produces a new id, so a caller that wants to keep its identity
// copies the existing resource instead.
db::Resource Tracer::create_resource(std::string short_id, std::string slot, std::string kind,
                                     const std::optional<db::RestartEvent>& restart, db::StrMap attribs) const {
  db::Resource r;
  r.id = Uuid::new_v4();
  r.short_id = std::move(short_id);
  r.cmdline = read_cmdline();
  r.hostname = host_name();
  r.pid = static_cast<uint32_t>(infra::get_current_pid());
  r.framework = "vorn_py";
  r.app_name = "pytest";
  r.ip_addr = local_ip_address();
  r.create_time = wall_now();
  r.kind = std::move(kind);
  r.boot_id = machine_id::boot_id();
  r.pod_uid = machine_id::pod_uid();
  r.container_id = machine_id::container_id();
  r.attribs = std::move(attribs);
  r.ppid = static_cast<uint32_t>(::getppid());
  r.slot = std::move(slot);
  if (restart) {
    r.restart_reason = db::restart_reason_text(restart->reason);
    r.prev_total_rss_mb = restart->prev_total_rss_mb;
    r.prev_own_rss_mb = restart->prev_own_rss_mb;
  }
  return r;
}

std::string local_ip_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  std::string out = "127.0.0.1";
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
      out = buf;
      // Leaves the loop instead of returning, so the list is still freed. The address was copied
      // into out before that.
      break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string host_name() {
  // Zeroed, and the last byte is withheld from gethostname, so the text is terminated even when
  // the name fills the rest.
  char buf[256] = {};
  check(::gethostname(buf, sizeof buf - 1) == 0, "cannot read the host name");
  // A host name that is not UTF-8 must not stop the process: decode it lossily.
  return utf8_lossy(std::string_view(buf));
}

}  // namespace vorn::tracer
