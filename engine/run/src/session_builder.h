// The bootstrap of a pytest process's engine session: the job record, the election of the
// job's master node through one key-value entry ("JobLeader"), and the session of the
// elected role.
//
// The election itself (`announce_master`, `wait_for_master`) is plain code over a
// `KvProvider` and a connection attempt; `build` adds the job record, the endpoint, the
// tracer and the role sessions. What only the typed sessions know (building a
// `MasterSession`, a `Vassal` and the Python session under it) comes in through
// `BootstrapSeams<Types>`, so the same bootstrap runs on the stand-in types of the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "db/job_status.h"
#include "env/ci_meta.h"
#include "hub/transport.h"
#include "kv/provider.h"
#include "live/session_config.h"
#include "pgraph/job_ref.h"
#include "py_source/py_session.h"
#include "run/master.h"
#include "run/master_config.h"
#include "run/session.h"
#include "run/vassal.h"
#include "run/vassal_protocol.h"
#include "scheduler/parallel.h"
#include "tracer/crash_handler.h"
#include "tracer/otel.h"

namespace vorn::run {

inline constexpr std::string_view kBootstrapTarget = "vorn::session_builder";

// The vassal wait's timing: the entry is read again every `poll_period`; the wait gives up
// once `give_up` has passed; while the announced session is finished the waiting message
// repeats every `progress_period` (first at once).
struct ElectionSettings {
  std::chrono::milliseconds poll_period{2000};
  std::chrono::milliseconds give_up{600000};
  std::chrono::milliseconds progress_period{30000};
};

// An announced master address a vassal may connect to: "direct:" with a numeric IPv4 or IPv6
// host (brackets allowed) and a port 1..65535, or "tunnel:{server}:{uuid}"; printable ASCII,
// at most 256 bytes. The entry is written by any process that reaches the key-value service,
// so a vassal never dials a name it would have to resolve.
bool is_announced_master_address(std::string_view address);

// The announcement stored in the entry. Throws vorn::Error when it does not decode, has bytes
// left over, or names an address `is_announced_master_address` refuses.
scheduler::ParallelSession decode_announcement(std::span<const uint8_t> metadata);

// "[0a, ff]": at most the first 16 bytes as two-digit lower-case hexadecimal.
std::string hex_prefix(std::span<const uint8_t> bytes);

// The master address the inherited run-context baggage names, when it names one: this
// pytest runs inside a test of a job whose master lives elsewhere.
std::optional<std::string> baggage_master_address();

// ---- the election ----

struct BecomeMaster {
  // Set when this node re-announced its own earlier entry: the job this run retries.
  std::optional<pgraph::JobRef> retry_of;
};
struct WaitAsVassal {
  scheduler::ParallelSession announcement;
};
// The bootstrap ends the process with this status.
struct EndProcess {
  int status = 0;
};
using AnnounceOutcome = std::variant<BecomeMaster, WaitAsVassal, EndProcess>;

// The conditional write of `own` under `session_id` and what the stored entry then says. An
// unreadable entry is replaced only by a compare against its own bytes: of two nodes that
// read the same garbage one wins, the other goes on with the winner's entry. Throws
// vorn::Error with the step's context.
AnnounceOutcome announce_master(kv::KvProvider& kv, std::string_view session_id,
                                const scheduler::ParallelSession& own);

struct Connected {};
using WaitOutcome = std::variant<Connected, EndProcess>;

// Called with the current announcement while it is not finished; throws vorn::Error when the
// master cannot be reached, else keeps the connection and returns.
using ConnectAttempt = std::function<void(const scheduler::ParallelSession&)>;

// The vassal wait: connects to the announced master, or waits for a rerun master while the
// announced session is finished. Gives up after `settings.give_up`: EndProcess{0} when the
// session stayed finished, else the last connection error is thrown. A failed read of the
// entry throws with the context "polling JobLeader for master announce".
WaitOutcome wait_for_master(kv::KvProvider& kv, std::string_view session_id, scheduler::ParallelSession current,
                            const ConnectAttempt& connect, const ElectionSettings& settings);

// ---- the bundle and build ----

// What the Python session class hands the bootstrap.
struct SessionBuilder {
  // The Python session's parts; `live.propagate_base` is the master address, `live.job` the
  // job, `live.config` the session configuration (held by this bundle alone).
  py_source::PySessionContext py;
  std::shared_ptr<tracer::CrashHandler> crash_handler;
  CliOverrides overrides;
  scheduler::ParallelConfig parallel;
  env::CiMeta ci;
  std::string profile;
  // Master settings the bootstrap decides: baselines ignored (dependency discovery), and the
  // job a re-announced master retries.
  bool ignore_baseline = false;
  std::optional<pgraph::JobRef> retry_of;
  // Set when the bundle is created; the vassal path clears it before the Python session.
  bool master_process = true;
  ElectionSettings election;
};

// The session configuration, writable: fatal "session config already shared" unless the
// bundle holds it alone.
live::SessionConfig& exclusive_config(SessionBuilder& bundle);

// The connection factory for a master at `address` (direct, presenting the run's `secret` in
// every hello), or through the web tunnel when the environment asks for it. Throws "tunnels
// require TLS (not supported in insecure mode)".
std::shared_ptr<hub::ClientConnFactory> master_conn_factory(const env::RoleConfig& role, std::string_view address,
                                                            const Uuid& job_id, bool strict_links,
                                                            const hub::RunSecret& secret = {});

// The vassal's session-start block, one text.
std::string vassal_banner(const SessionBuilder& bundle, const scheduler::ParallelSession& announcement,
                          std::string_view version, UtcTime now);

// The one-node layout a pytest started by a test of another job runs with: a fresh
// stand-alone session id (its end must not mark the outer job's entry finished).
scheduler::ParallelConfig nested_one_node(const scheduler::ParallelConfig& parallel);

// The real job row: the checkout's Git facts, the CI metadata, the version, the profile.
db::JobStatus default_new_job(const SessionBuilder& bundle);
// Flushes the log and ends the process.
[[noreturn]] void default_exit_process(int status);

template <class Types>
struct BootstrapSeams {
  using Session = BasicTestSession<Types>;
  using Built = std::pair<py_source::PySessionRef, std::unique_ptr<Session>>;

  struct MasterParts {
    std::shared_ptr<hub::ClientConnFactory> factory;
    db::JobStatus job;
    scheduler::ParallelSession::Master master;  // the listening endpoint and the announcement
  };
  // Step 8.4: the MasterSession.
  std::function<Built(SessionBuilder&, MasterParts, std::shared_ptr<IForker>, std::shared_ptr<SessionHooks>)>
      make_master;
  // Steps 9.6–9.7: the run settings copied, the Python session and the Vassal.
  std::function<Built(SessionBuilder&, const scheduler::ParallelSession&, std::shared_ptr<hub::ClientConnFactory>,
                      std::unique_ptr<hub::ClientConn>, BasicVassalInit<Types>, std::shared_ptr<IForker>,
                      std::shared_ptr<SessionHooks>)>
      make_vassal;

  std::function<db::JobStatus(const SessionBuilder&)> new_job = default_new_job;
  std::function<std::unique_ptr<kv::KvProvider>(const env::RoleConfig&)> connect_kv = kv::connect;
  std::function<scheduler::ParallelSession::Master(const env::RoleConfig&, const scheduler::ParallelConfig&,
                                                   const pgraph::JobRef&)>
      new_master = [](const env::RoleConfig& role, const scheduler::ParallelConfig& parallel,
                      const pgraph::JobRef& job) { return scheduler::ParallelSession::new_master(role, parallel, job); };
  std::function<void(const live::SessionConfig&, std::string label, std::string_view role, const Uuid& job,
                     std::optional<uint64_t> root_span_id)>
      init_tracer = [](const live::SessionConfig& c, std::string label, std::string_view role, const Uuid& job,
                       std::optional<uint64_t> root) { c.init_tracer(std::move(label), role, job, root); };
  std::function<void(int)> exit_process = default_exit_process;
  std::function<void(const scheduler::ParallelConfig&)> log_system_info;
  std::chrono::nanoseconds hello_reply_limit = std::chrono::seconds(60);
};

// Step 8.4 for the real records: what the bootstrap knows of the master's construction. The
// session configuration moves out of the bundle (the construction settles its switches
// alone); the embedding process adds the selection, its process, the project configuration,
// the crash check, the scheduler's settings and the banner texts.
MasterNewArgs master_new_args(SessionBuilder& bundle, BootstrapSeams<SessionTypes>::MasterParts parts,
                              std::shared_ptr<IForker> forker, std::shared_ptr<SessionHooks> hooks);

namespace bootstrap_detail {

// Steps 1–3 of build: the job row and the master's endpoint.
struct Prepared {
  db::JobStatus job;
  scheduler::ParallelSession::Master master;
  bool strict_links = true;
};
Prepared prepare(SessionBuilder& bundle, const std::function<db::JobStatus(const SessionBuilder&)>& new_job,
                 const std::function<scheduler::ParallelSession::Master(
                     const env::RoleConfig&, const scheduler::ParallelConfig&, const pgraph::JobRef&)>& new_master);
// Steps 8.2–8.3 of the master path; returns the master's connection factory.
std::shared_ptr<hub::ClientConnFactory> master_path(SessionBuilder& bundle, const Prepared& prepared);
// Steps 9.1–9.5 of the vassal path.
void vassal_path(SessionBuilder& bundle, const scheduler::ParallelSession& announcement);

}  // namespace bootstrap_detail

// The vassal path once connected (`start_vassal`): the tracer, the bundle's job and master
// address, the banner and system information, then the typed Vassal.
template <class Types>
typename BootstrapSeams<Types>::Built start_vassal(SessionBuilder& bundle, const scheduler::ParallelSession& announcement,
                                                  std::shared_ptr<hub::ClientConnFactory> factory,
                                                  std::unique_ptr<hub::ClientConn> conn, BasicVassalInit<Types> init,
                                                  std::shared_ptr<IForker> forker, std::shared_ptr<SessionHooks> hooks,
                                                  const BootstrapSeams<Types>& seams) {
  live::SessionConfig& config = exclusive_config(bundle);
  seams.init_tracer(config, fmt::format("vassal{}", bundle.parallel.node_index), "vassal", announcement.job.id, 0);
  bootstrap_detail::vassal_path(bundle, announcement);
  if (seams.log_system_info) seams.log_system_info(bundle.parallel);
  return seams.make_vassal(bundle, announcement, std::move(factory), std::move(conn), std::move(init),
                           std::move(forker), std::move(hooks));
}

// This process's session: the master's or a vassal's. Ends the process through
// `seams.exit_process` after a lost re-announce race (1) or a session that stayed finished
// (0).
template <class Types>
typename BootstrapSeams<Types>::Built build(SessionBuilder bundle, std::shared_ptr<IForker> forker,
                                            std::shared_ptr<SessionHooks> hooks, const BootstrapSeams<Types>& seams) {
  using Seams = BootstrapSeams<Types>;
  bootstrap_detail::Prepared prepared = bootstrap_detail::prepare(bundle, seams.new_job, seams.new_master);
  auto master_path = [&](std::optional<pgraph::JobRef> retry_of) -> typename Seams::Built {
    if (retry_of) bundle.retry_of = std::move(retry_of);
    seams.init_tracer(exclusive_config(bundle), "master", "master", prepared.master.session.job.id,
                      tracer::read_env_root_span_id());
    auto factory = bootstrap_detail::master_path(bundle, prepared);
    typename Seams::MasterParts parts{std::move(factory), std::move(prepared.job), std::move(prepared.master)};
    return seams.make_master(bundle, std::move(parts), std::move(forker), std::move(hooks));
  };
  if (bundle.parallel.node_count < 2) return master_path(std::nullopt);

  std::unique_ptr<kv::KvProvider> kv;
  try {
    kv = seams.connect_kv(exclusive_config(bundle).role);
  } catch (const vorn::Error&) {
    throw vorn::Error::wrap("creating kv client");
  }
  const std::string& key = bundle.parallel.session_id;
  AnnounceOutcome announced = announce_master(*kv, key, prepared.master.session);
  if (auto* m = std::get_if<BecomeMaster>(&announced)) return master_path(std::move(m->retry_of));
  if (auto* e = std::get_if<EndProcess>(&announced)) {
    seams.exit_process(e->status);
    throw vorn::Error(fmt::format("process end with status {} was refused", e->status));
  }

  // The vassal wait; a connection is kept with the announcement it reached.
  std::shared_ptr<hub::ClientConnFactory> factory;
  std::unique_ptr<hub::ClientConn> conn;
  std::optional<BasicVassalInit<Types>> init;
  std::optional<scheduler::ParallelSession> reached;
  const uint64_t own_index = bundle.parallel.node_index;
  ConnectAttempt attempt = [&](const scheduler::ParallelSession& a) {
    auto f = master_conn_factory(exclusive_config(bundle).role, a.address, a.job.id, prepared.strict_links, a.secret);
    auto [c, i] = Vassal<Types>::connect(*f, own_index, seams.hello_reply_limit);
    factory = std::move(f);
    conn = std::move(c);
    init.emplace(std::move(i));
    reached = a;
  };
  WaitOutcome waited = wait_for_master(*kv, key, std::get<WaitAsVassal>(announced).announcement, attempt,
                                       bundle.election);
  if (auto* e = std::get_if<EndProcess>(&waited)) {
    seams.exit_process(e->status);
    throw vorn::Error(fmt::format("process end with status {} was refused", e->status));
  }
  kv.reset();
  return start_vassal<Types>(bundle, *reached, std::move(factory), std::move(conn), std::move(*init),
                             std::move(forker), std::move(hooks), seams);
}

}  // namespace vorn::run
