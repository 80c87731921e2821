// The process's tracer: its resource row, settings, root trace context, telemetry sender,
// resource monitor and optional console capture. Created on first use, never destroyed; a
// forked child keeps the object and renews its identity with setup_post_fork.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_fmt.h"
#include "base/uuid.h"
#include "db/telemetry.h"
#include "env/role_config.h"
#include "infra/pty_logger.h"
#include "infra/resource_monitor.h"
#include "tracer/tele_db.h"
#include "tracer/tele_sender.h"
#include "tracer/trace_context.h"
#include "tracer/tracer_config.h"

namespace vorn::tracer {

class Tracer {
 public:
  // Creates the tracer on the first call (once, thread-safe).
  static Tracer& instance();
  // The tracer when it exists, else nullptr; never creates it.
  static Tracer* current();

  // The console level becomes the config's primary level when `primary`, else its secondary.
  void set_config(const TracerConfig& config, bool primary);
  void set_console_level(uint8_t level);
  uint8_t console_level() const { return console_level_.load(std::memory_order_relaxed); }
  std::shared_ptr<const TracerConfig> config() const;

  // Binds the process to a job: ships the open spans with the resource id (the root span
  // under `root_parent`), the resource row, configures the sender and starts its thread
  // unless the environment is offline.
  void configure(const TracerConfig& config, env::RoleConfig role, std::string short_id,
                 std::optional<std::string> slot, std::string_view kind, const Uuid& job_id, bool primary,
                 std::optional<uint64_t> root_parent);
  // The same with the database given directly (tests, benchmarks).
  void configure(const TracerConfig& config, TeleDbConfig db, std::string short_id, std::optional<std::string> slot,
                 std::string_view kind, const Uuid& job_id, bool primary, std::optional<uint64_t> root_parent);

  // Around forks and at shutdown. `write` false: a pause for a fork, which leaves the rows the
  // sender holds to its next start in this process (TeleSender::stop_thread).
  void stop_threads(bool write = true);
  void start_threads();

  // In a forked child, before any other tracer use: a new resource row and root context;
  // returns the continuation of the innermost open span, which the caller starts.
  std::optional<db::Span> setup_post_fork(std::string_view short_id, std::optional<std::string> slot,
                                          std::string_view kind, std::optional<db::RestartEvent> restart,
                                          db::StrMap attribs);

  // Starts console capture when configured and not running. Without a pseudo-terminal (a
  // sandbox without /dev/ptmx, no descriptors left) it warns and runs without capture.
  void start_pty_logger();
  bool pty_logger_running();

  // Resets the memory baseline of the calling thread's context.
  void update_base_snapshot();

  db::Resource create_resource(std::string short_id, std::string slot, std::string kind,
                               const std::optional<db::RestartEvent>& restart, db::StrMap attribs) const;

  TeleSender& sender() { return *sender_; }
  TraceContextRef root_context() const;
  // Puts `ctx` in place of the root context (the deadlock and signal paths).
  void set_root_context(TraceContextRef ctx);
  std::shared_ptr<const db::Resource> resource() const;
  const infra::ResourceMonitor& monitor() const { return monitor_; }
  UtcTime process_start() const { return process_start_; }

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

 private:
  Tracer();
  void finish_creation();
  void configure_impl(const TracerConfig& config, TeleDbConfig db, std::string short_id,
                      std::optional<std::string> slot, std::string_view kind, const Uuid& job_id, bool primary,
                      std::optional<uint64_t> root_parent);
  void on_pty_line(std::string line);

  friend void tracer_prepare_fork();
  friend void tracer_after_fork();

  infra::ResourceMonitor monitor_;
  // Guards the three handles below, which writers replace whole. A plain mutex rather than
  // atomic shared pointers: the fork handler can hold it, so a child never inherits it held.
  mutable std::mutex state_mu_;
  TraceContextRef root_context_;
  std::shared_ptr<const TracerConfig> config_;
  std::shared_ptr<const db::Resource> resource_;
  std::unique_ptr<TeleSender> sender_;
  std::mutex pty_mu_;
  std::unique_ptr<infra::PtyLogger> pty_logger_;
  UtcTime process_start_;
  std::atomic<uint8_t> console_level_{30};
};

// The local IPv4 address of the first interface that is up and not loopback, else
// "127.0.0.1".
std::string local_ip_address();
// The host name, decoded lossily when it is not UTF-8.
std::string host_name();

// The forking interface the engine calls; the extension module implements it.
class IForker {
 public:
  virtual ~IForker() = default;
  // Forks a child that gives itself its own identity (Tracer::setup_post_fork with these
  // arguments) and starts `span` (or the continuation span). Returns the child's pid in the
  // parent and 0 in the child; throws vorn::Error when it cannot fork.
  virtual int32_t fork(std::string child_slug, std::optional<std::string> slot, std::string kind,
                       std::optional<db::RestartEvent> restart, std::optional<db::Span> span, bool reinstrument) = 0;
  // Runs `fn` once on a new thread named `name`; throws vorn::Error when it cannot.
  virtual void run_in_thread(std::string name, std::function<void()> fn) = 0;
};

}  // namespace vorn::tracer
