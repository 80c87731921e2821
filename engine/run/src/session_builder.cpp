/*
 * Elects one node of a job as master through a single key-value entry and prepares the role this
 * process gets. The endpoint and job row come first, because the announcement must already carry
 * an address, a job and a secret. The announcement is then written under a compare, and the
 * outcome leads to the master path, to the wait and the vassal path, or to a process exit. The
 * entry keeps the secret as its value and the encoded announcement as its metadata. Changes to the
 * session configuration require that the bundle is its sole owner.
 */
#include "run/session_builder.h"

#include <arpa/inet.h>

#include <charconv>
#include <ctime>
#include <cstdlib>
#include <thread>

#include "base/msg_codec.h"
#include "base/uuid.h"
#include "hub/direct/direct_socket.h"
#include "hub/tunnel/websock_link.h"
#include "kv/error.h"
#include "run/app_master_address.h"
#include "scheduler/job_record.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "api/db/ch_client.h"
#include "run/test_scheduler.h"
#include "pgraph/module_env.h"
#include "db/job_status.h"
#include "env/ci_meta.h"
#include "env/workspace.h"
#include "env/git_worktree.h"
#include "env/env_config.h"
#include "db/telemetry.h"

namespace vorn::run {

namespace {

constexpr std::string_view kSessionBuilderLog = kBootstrapTarget;
static_assert(hub::RunSecret::kEnvVar == tracer::kRunSecretEnv, "children find the secret where the run put it");
// Rounds 0 to 15 each handle one stored entry; reaching round 16 throws instead of looping on.
constexpr int kMaxAnnounceRounds = 16;

// The span only views the string, so the string must outlive every use of it.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Accepts only literal IPv4 or IPv6 text, with one pair of brackets stripped first. inet_pton
// parses without any name lookup, so a host name simply fails here. It needs a terminated string,
// hence the copy, and the buffer has the size of the larger, IPv6, result.
bool numeric_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The stored entry's (value, metadata); absent reads as empty.
kv::OwnedPair read_entry(kv::KvProvider& kv, std::string_view session_id) {
  kv::OwnedPair entry;
  // The bytes are copied inside the callback, so the returned pair owns its data and does not
  // depend on the entry.
  kv.get(kv::EntryKind::JobLeader, as_bytes(session_id), [&](const kv::Entry& e) {
    entry.first.assign(e.value.begin(), e.value.end());
    entry.second.assign(e.metadata.begin(), e.metadata.end());
  });
  return entry;
}

// The run secret rides in the entry's value beside the announcement; a value of any other
// size (an older master's empty one) gives none.
void take_secret(scheduler::ParallelSession& s, std::span<const uint8_t> value) {
  // A value that yields no secret resets the field to a default one, so no earlier secret stays in
  // the record.
  s.secret = hub::RunSecret::from_bytes(value).value_or(hub::RunSecret{});
}

}  // namespace

// The general form is checked first; only the direct form then gets the host check, and other
// accepted forms pass as they are. The host ends at the last colon, not the first, because an IPv6
// host contains colons itself.
bool is_announced_master_address(std::string_view address) {
  if (!is_acceptable_master_address(address)) return false;
  if (!address.starts_with("direct:")) return true;
  const std::string_view rest = address.substr(7);
  return numeric_host(rest.substr(0, rest.rfind(':')));
}

scheduler::ParallelSession decode_announcement(std::span<const uint8_t> metadata) {
  auto s = decode_msg_exact<scheduler::ParallelSession>(metadata);
  // Decoding alone is not enough: the address is checked here so that both the election and each
  // refresh during the wait refuse a bad one. The error quotes at most 64 bytes of it, which
  // bounds the log line.
  if (!is_announced_master_address(s.address)) {
    throw vorn::Error(fmt::format("master address {:?} is not a numeric direct address or a tunnel address",
                                  std::string_view(s.address).substr(0, std::min<size_t>(s.address.size(), 64))));
  }
  return s;
}

std::string hex_prefix(std::span<const uint8_t> bytes) {
  std::string out = "[";
  // Longer input is cut without a mark: 20 bytes print as 16. The caller therefore logs the full
  // size next to the prefix.
  const size_t n = std::min<size_t>(bytes.size(), 16);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

std::optional<std::string> baggage_master_address() {
  std::optional<std::string> rc = tracer::read_env_run_context();
  if (!rc) return std::nullopt;
  auto [master, task, scope] = tracer::parse_run_context(*rc);
  // An empty master field counts as none, so prepare does not mistake it for an outer job.
  if (!master || master->empty()) return std::nullopt;
  return master;
}

// Tries to create the entry, and if one exists decides by its content: unreadable means replace
// it, another node's index means wait as a vassal, this node's own index means an earlier run of
// the same node, whose entry is taken over. With an entry from node index 0, a retried node 0
// becomes master again while node 1 waits.
AnnounceOutcome announce_master(kv::KvProvider& kv, std::string_view session_id,
                                const scheduler::ParallelSession& own) {
  std::vector<uint8_t> mine;
  try {
    mine = encode_msg(own);
  } catch (const vorn::Error&) {
    throw vorn::Error::wrap("cannot serialize job announce");
  }
  const auto key = as_bytes(session_id);
  std::optional<kv::OwnedPair> stored;
  try {
    // The empty expected metadata makes this a create. No result means the write went in;
    // otherwise the result is the entry that was in the way.
    stored = kv.try_put_owned(kv::EntryKind::JobLeader, key, {}, own.secret.bytes(), mine);
  } catch (const vorn::Error&) {
    throw vorn::Error::wrap("Announcing session master");
  }
  if (!stored) {
    log::info(kSessionBuilderLog, "Announced as session master {}/{} at {} with job ID {}", own.node_index + 1, own.node_count,
              own.address, own.job.id);
    return BecomeMaster{};
  }
  // Each round looks at the entry stored now; a lost compare brings the entry that won it. Only
  // a writer that keeps storing garbage could make the rounds go on.
  for (int round = 0;; ++round) {
    if (round == kMaxAnnounceRounds)
      throw vorn::Error(fmt::format("JobLeader entry changed {} times while announcing", kMaxAnnounceRounds));
    // These exact bytes are the expected side of the compare in both writes below, so a write
    // succeeds only against the entry that was judged here. Only the metadata is moved out; the
    // value is still needed for the secret.
    const std::vector<uint8_t> old = std::move(stored->second);
    scheduler::ParallelSession current;
    try {
      current = decode_announcement(old);
      take_secret(current, stored->first);
    } catch (const vorn::Error& e) {
      log::warn(kSessionBuilderLog,
                "JobLeader entry is unparseable ({} bytes, prefix={}): {:#}. Overwriting and taking over as master.",
                old.size(), hex_prefix(old), e);
      try {
        stored = kv.try_put_owned(kv::EntryKind::JobLeader, key, old, own.secret.bytes(), mine);
        // An entry gone meanwhile also refuses without naming one: read back what is there.
        if (!stored) {
          kv::OwnedPair now = read_entry(kv, session_id);
          // If the metadata read back equals our own, the write did take effect and stored stays
          // empty, which counts as success. Anything else, including an entry read as empty, goes
          // into the next round.
          if (now.second != mine) stored.emplace(std::move(now));
        }
      } catch (const vorn::Error&) {
        throw vorn::Error::wrap("Overwriting corrupt JobLeader");
      }
      if (!stored) {
        log::info(kSessionBuilderLog, "Replaced corrupt JobLeader; announced master session at {} with job ID {}", own.address,
                  own.job.id);
        return BecomeMaster{};
      }
      log::info(kSessionBuilderLog, "Another node replaced the corrupt JobLeader first; reading its entry");
      continue;
    }
    // The node index alone decides, even when the announced session is finished; wait_for_master
    // deals with that case.
    if (current.node_index != own.node_index) return WaitAsVassal{std::move(current)};
    log::info(kSessionBuilderLog, "Re-announcing master session at {} with job ID {}", own.address, own.job.id);
    std::optional<kv::OwnedPair> raced;
    try {
      raced = kv.try_put_owned(kv::EntryKind::JobLeader, key, old, own.secret.bytes(), mine);
    } catch (const vorn::Error&) {
      throw vorn::Error::wrap("Re-announcing session master");
    }
    // Someone else changed the entry between the read and the write. Unlike the corrupt case there
    // is no further round: the process is told to end with status 1.
    if (raced) {
      log::warn(kSessionBuilderLog, "**\n** Could not re-announce master, unexpected race condition.\n**");
      return EndProcess{1};
    }
    // The job of the earlier entry, not our new one, is handed on as the job being retried.
    return BecomeMaster{current.job};
  }
}

// Each pass acts on the current announcement, then checks the time limit, sleeps and reads the
// entry again. Acting comes first, so an unfinished session gets at least one connection attempt
// even with a zero limit. A failed connection is retried, while a failed read of the entry ends
// the wait.
WaitOutcome wait_for_master(kv::KvProvider& kv, std::string_view session_id, scheduler::ParallelSession current,
                            const ConnectAttempt& connect, const ElectionSettings& settings) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::exception_ptr last_error;
  // Zero makes the first waiting message appear at once. With the default periods of 2 and 30
  // seconds, later ones come about every 15 polls.
  std::chrono::nanoseconds next_progress{0};
  auto elapsed = [&] { return Clock::now() - start; };
  auto whole_secs = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  for (;;) {
    if (current.finished) {
      if (elapsed() >= next_progress) {
        log::info(kSessionBuilderLog,
                  "Session {} ({}) for this pipeline already finished; waiting up to {}s for a rerun master (a retry "
                  "of node {}/{}'s job) — {}s elapsed",
                  current.job.pretty_id, current.job.id, whole_secs(settings.give_up), current.node_index + 1,
                  current.node_count, whole_secs(elapsed()));
        next_progress = elapsed() + settings.progress_period;
      }
    } else {
      try {
        connect(current);
        return Connected{};
      } catch (const vorn::Error& e) {
        log::warn(kSessionBuilderLog, "Cannot connect to master {}/{} at {}: {:#}; retrying", current.node_index + 1,
                  current.node_count, current.address, e);
        // Kept so that giving up can rethrow the real connection error, with its type, after the
        // log line has shown its text.
        last_error = std::current_exception();
      }
    }
    if (elapsed() >= settings.give_up) {
      // The latest announcement decides: a session finished by now ends the process with status 0,
      // even if earlier connection attempts failed.
      if (current.finished) {
        log::info(kSessionBuilderLog, "Session {} ({}) for this pipeline already finished and no rerun master appeared; exiting",
                  current.job.pretty_id, current.job.id);
        return EndProcess{0};
      }
      std::string cause = "no connection attempt";
      try {
        if (last_error) std::rethrow_exception(last_error);
      } catch (const vorn::Error& e) {
        cause = fmt::format("{:#}", e);
      }
      log::error(kSessionBuilderLog, "** ERROR: Cannot start vassal node, master is {}/{} at {}: {}", current.node_index + 1,
                 current.node_count, current.address, cause);
      if (last_error) std::rethrow_exception(last_error);
      throw vorn::Error("Cannot start vassal node");
    }
    std::this_thread::sleep_for(settings.poll_period);
    kv::OwnedPair entry;
    try {
      entry = read_entry(kv, session_id);
    } catch (const vorn::Error&) {
      throw vorn::Error::wrap("polling JobLeader for master announce");
    }
    const std::vector<uint8_t>& md = entry.second;
    try {
      // When decoding throws, the assignment does not happen, so the next pass goes on with the
      // previous announcement and its secret. A damaged entry thus costs one poll, not the whole
      // wait.
      current = decode_announcement(md);
      take_secret(current, entry.first);
    } catch (const vorn::Error& e) {
      log::warn(kSessionBuilderLog, "JobLeader refresh unparseable ({} bytes): {:#}", md.size(), e);
    }
  }
}

live::SessionConfig& exclusive_config(SessionBuilder& bundle) {
  auto& shared = bundle.py.live.config;
  // A second owner could read the configuration while it is being changed, so sharing is fatal, as
  // is a configuration that is absent or already moved out.
  if (shared == nullptr || shared.use_count() != 1) fatal("session config already shared");
  // Held by this bundle alone (checked above): nobody else sees the change.
  return const_cast<live::SessionConfig&>(*shared);
}

std::shared_ptr<hub::ClientConnFactory> master_conn_factory(const env::RoleConfig& role, std::string_view address,
                                                            const Uuid& job_id, bool strict_links,
                                                            const hub::RunSecret& secret) {
  // Through the tunnel the announced address and the secret are not used: the link goes to the web
  // address and finds the master by job ID. The direct path uses both and needs no TLS
  // configuration.
  if (role.env.use_web_tunnel) {
    if (!role.tls) throw vorn::Error("tunnels require TLS (not supported in insecure mode)");
    auto f = std::make_shared<hub::TunnelFactory>();
    f->server = role.env.web_addr;
    f->link_config.strict = strict_links;
    f->tls = role.tls;
    f->session_id = job_id;
    return f;
  }
  auto f = std::make_shared<hub::DirectSocketFactory>(hub::DirectSocketFactory::create(address));
  f->strict = strict_links;
  f->secret = secret;
  return f;
}

std::string vassal_banner(const SessionBuilder& bundle, const scheduler::ParallelSession& a, std::string_view version,
                          UtcTime now) {
  const auto& p = bundle.parallel;
  const auto& role = bundle.py.live.config->role;
  // Cut to whole seconds and formatted with gmtime_r, so the Z printed after the time is true
  // whatever the local time zone.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char when[32] = {};
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = "\x1b[1;36m\n***\n";
  out += fmt::format("*** VORN SESSION START: {}Z\n", when);
  out += fmt::format("*** See {} | {}/jobs/{}\n***\n", a.job.pretty_id, role.env.web_addr, a.job.id);
  // Indexes count from zero and are printed from one: index 1 of 4 shows as 2/4. Both fractions
  // use this node's own count.
  out += fmt::format("*** VASSAL: this is node {}/{}, joining the master on node {}/{} at {}\n", p.node_index + 1,
                     p.node_count, a.node_index + 1, p.node_count, a.address);
  out += fmt::format("*** job ID {} vorn_version={}\n", a.job.id, version);
  out += "***\x1b[0m";
  return out;
}

// Works on a copy, so settings other than the session ID, index and count carry over. The random
// UUID keeps two nested runs from sharing an ID.
scheduler::ParallelConfig nested_one_node(const scheduler::ParallelConfig& parallel) {
  scheduler::ParallelConfig c = parallel;
  c.session_id = fmt::format("vorn:standalone:{}", Uuid::new_v4());
  c.node_index = 0;
  c.node_count = 1;
  return c;
}

db::JobStatus default_new_job(const SessionBuilder& bundle) {
  const auto& config = *bundle.py.live.config;
  check(bundle.py.workspace != nullptr, "the bootstrap bundle has a workspace");
  return scheduler::new_job_in_cwd(*bundle.py.workspace, bundle.ci, config.version, bundle.profile);
}

void default_exit_process(int status) {
  // std::exit runs static destructors and exit handlers but does not unwind the callers, so their
  // local objects are not destroyed.
  std::exit(status);
}

MasterNewArgs master_new_args(SessionBuilder& bundle, BootstrapSeams<SessionTypes>::MasterParts parts,
                              std::shared_ptr<IForker> forker, std::shared_ptr<SessionHooks> hooks) {
  (void)exclusive_config(bundle);
  MasterNewArgs a;
  // The move leaves the bundle's configuration null. The lines below therefore read it through
  // a.config, and a later exclusive_config on this bundle would be fatal.
  a.config = std::const_pointer_cast<live::SessionConfig>(std::move(bundle.py.live.config));
  a.job = std::move(parts.job);
  a.hub = std::move(parts.master.hub);
  a.parallel = bundle.parallel;
  a.published = std::move(parts.master.session);
  a.parallel_session_id = bundle.parallel.session_id;
  a.ci = bundle.ci;
  a.conn_factory = std::move(parts.factory);
  a.session_hooks = std::move(hooks);
  a.forker = std::move(forker);
  a.config_input.ci_merge_target = bundle.ci.base_branch;
  a.config_input.ci_default_branch = bundle.ci.default_branch;
  a.config_input.product_version = a.config->version;
  a.config_input.canary = a.config->canary;
  // The same flag goes to both the configuration input and the settings. It may have been set by
  // prepare during dependency discovery, so prepare must have run before.
  a.config_input.ignore_baseline = bundle.ignore_baseline;
  a.config_input.cli = bundle.overrides;
  a.settings.ignore_baseline = bundle.ignore_baseline;
  a.settings.offline = a.config->role.env.typ == env::EnvType::Offline;
  return a;
}

namespace bootstrap_detail {

// Runs before the role is known, so a node that ends up as a vassal has also made a job row and an
// endpoint.
Prepared prepare(SessionBuilder& bundle, const std::function<db::JobStatus(const SessionBuilder&)>& new_job,
                 const std::function<scheduler::ParallelSession::Master(
                     const env::RoleConfig&, const scheduler::ParallelConfig&, const pgraph::JobRef&)>& new_master) {
  live::SessionConfig& config = exclusive_config(bundle);
  Prepared p;
  p.job = new_job(bundle);
  // Discovery changes three places: the job row, the configuration and the bundle. The relaxed
  // link setting travels in the result, because both the master's and the vassal's connection
  // factory read it later.
  if (config.run.discover_deps) {
    p.job.trigger = "discovery";
    bundle.ignore_baseline = true;
    config.work_stealing = false;
    p.strict_links = false;
  }
  // A pytest started by one of the job's tests inherits the job's CI identity: it must not
  // take the job's entry over nor join it as a second vassal of its node.
  if (bundle.parallel.node_count >= 2) {
    if (std::optional<std::string> outer = baggage_master_address()) {
      log::info(kSessionBuilderLog,
                "Started inside a test of the job whose master is at {}: running as a one-node session instead of "
                "node {}/{}",
                *outer, bundle.parallel.node_index + 1, bundle.parallel.node_count);
      // The node count becomes 1, which makes build go straight to the master path without
      // touching the key-value entry. This must precede new_master, which receives the layout.
      bundle.parallel = nested_one_node(bundle.parallel);
    }
  }
  try {
    p.master = new_master(config.role, bundle.parallel, p.job.to_job_ref());
  } catch (const vorn::Error&) {
    throw vorn::Error::wrap("creating parallel session");
  }
  return p;
}

// Reads the prepared parts without consuming them, since build moves the job and the endpoint out
// only after this returns.
std::shared_ptr<hub::ClientConnFactory> master_path(SessionBuilder& bundle, const Prepared& prepared) {
  live::SessionConfig& config = exclusive_config(bundle);
  const auto& announced = prepared.master.session;
  auto factory =
      master_conn_factory(config.role, announced.address, announced.job.id, prepared.strict_links, announced.secret);
  // Job and address come from the announcement, so this process uses the same identity that the
  // other nodes read from the entry.
  bundle.py.live.job = announced.job;
  bundle.py.live.propagate_base = announced.address;
  // The local vassal, its workers and what the tests start find it here; it replaces a
  // secret inherited from an outer run.
  announced.secret.export_to_env();
  return factory;
}

// Takes the announcement the connection was actually made with, which after a rerun can differ
// from the first one read. Job and address must be set before the typed vassal is built from the
// bundle.
void vassal_path(SessionBuilder& bundle, const scheduler::ParallelSession& announcement) {
  bundle.py.live.job = announcement.job;
  bundle.py.live.propagate_base = announcement.address;
  // For this node's workers and what their tests start.
  announcement.secret.export_to_env();
  log::info(kSessionBuilderLog, "{}", vassal_banner(bundle, announcement, bundle.py.live.config->version, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
  // Bundles start out marked as master, so this must be cleared before the Python session is
  // created.
  bundle.master_process = false;
}

}  // namespace bootstrap_detail

}  // namespace vorn::run
