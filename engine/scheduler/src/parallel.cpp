/*
 * Works out how a job's workers are numbered and pinned to CPUs, and opens the endpoint through
 * which the master is reached. A ParallelConfig is built from the core count, the CI metadata and
 * an optional worker count, then checked by the same layout rules that the decoders apply to
 * received messages. ParallelSession::new_master takes that configuration and either creates a
 * tunnel hub or binds a listening socket, then returns the hub together with the session that
 * describes it. The CPUs allowed at start are recorded once per process, and reset_affinity later
 * maps positions onto them.
 */
#include "scheduler/parallel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/uuid.h"
#include "hub/tunnel/tunnel.h"
#include "infra/cpus.h"
#include "infra/set_thread_affinity.h"
#include "scheduler/error.h"

namespace vorn::scheduler {

namespace {

// The CPUs the process was allowed when its parallel configuration was first made, before
// any worker thread was pinned.
const std::vector<uint32_t>& start_cpus() {
  // A function-local static runs its initializer once, so later calls return the first answer even
  // after the calling thread's affinity has changed.
  static const std::vector<uint32_t> cpus = [] {
    try {
      return infra::thread_allowed_cpus();
    } catch (const IoError&) {
      // An empty list stands for "unknown"; reset_affinity then uses plain CPU numbers.
      return std::vector<uint32_t>();
    }
  }();
  return cpus;
}

// `fail` must throw, because the checks simply run on after it. Passing it in lets one set of
// rules raise a runtime error for local values and a decode error for received ones. node_count is
// tested before node_index, so a count of 0 is reported as such and not as an index out of range.
void check_layout(uint64_t workers_per_node, uint64_t node_index, uint64_t node_count, bool check_workers,
                  void (*fail)(std::string)) {
  if (check_workers && workers_per_node == 0) fail("workers_per_node is 0: a node needs at least one worker");
  if (node_count == 0) fail("node_count is 0: a job runs on at least one node");
  if (node_index >= node_count) fail(fmt::format("node_index {} is not below node_count {}", node_index, node_count));
}

[[noreturn]] void fail_runtime(std::string text) { throw vorn::Error(std::move(text)); }
[[noreturn]] void fail_decode(std::string text) { MsgReader::fail_invalid(std::move(text)); }

[[noreturn]] void fail_other(std::string text) { throw Error::other(std::move(text)); }

std::string errno_message(int err) { return io_error_from_errno(err, "").message(); }

}  // namespace

uint64_t default_workers(uint64_t cores) {
  // The float constant lies slightly above 0.6, so 25 × 0.6f rounds to just over 15 and ceil gives
  // 16, where double arithmetic would give 15. Changing the precision would make this process
  // disagree with the others.
  const float product = static_cast<float>(cores) * 0.6f;
  const float up = std::ceil(product);
  // Converting a float of 2^64 or more to uint64_t is undefined, hence the clamp before the cast.
  // The max below turns 0 cores into 1 worker.
  if (up >= 18446744073709551616.0f) return UINT64_MAX;
  return std::max<uint64_t>(1, static_cast<uint64_t>(up));
}

ParallelConfig ParallelConfig::create_default() {
  uint64_t cores;
  try {
    cores = infra::available_parallelism();
  } catch (const IoError& e) {
    fatal(fmt::format("cannot get the available parallelism: {:#}", e));
  }
  // Default CI metadata leads from_parts into its stand-alone branch, so the environment has no
  // say here.
  return from_parts(cores, env::CiMeta{}, std::nullopt);
}

ParallelConfig ParallelConfig::create(std::optional<uint64_t> workers) {
  const uint64_t cores = infra::available_parallelism();
  return from_parts(cores, env::CiMeta::detect(), workers);
}

// The first call to start_cpus happens here, ahead of any pinning; if it came later, a pinned
// thread's narrowed CPU set would be recorded as the process's own.
ParallelConfig ParallelConfig::from_parts(uint64_t cores, const env::CiMeta& ci, std::optional<uint64_t> workers) {
  (void)start_cpus();
  ParallelConfig c;
  c.num_cores = cores;
  if (!ci.job_uri.empty()) {
    c.session_id = ci.profile_uri;
    c.node_index = ci.node_index;
    c.node_count = ci.node_count;
    // An explicit count wins. Otherwise a job on two or more nodes uses every core, and a one-node
    // job the default share: with 16 cores that is 16 workers per node against 10.
    c.workers_per_node = workers ? *workers : (ci.node_count >= 2 ? cores : default_workers(cores));
  } else {
    c.session_id = fmt::format("vorn:standalone:{}", Uuid::new_v4());
    c.node_index = 0;
    c.node_count = 1;
    c.workers_per_node = workers ? *workers : default_workers(cores);
  }
  // Catches an explicit count of 0 and CI metadata whose node index is not below its node count.
  c.validate();
  return c;
}

void ParallelConfig::validate() const { check_layout(workers_per_node, node_index, node_count, true, fail_runtime); }

std::pair<uint64_t, std::vector<uint64_t>> ParallelConfig::to_tuple() const {
  std::vector<uint64_t> firsts;
  firsts.reserve(node_count);
  // With 3 nodes of 4 workers the result is {4, {0, 4, 8}}.
  for (uint64_t i = 0; i < node_count; ++i) firsts.push_back(i * workers_per_node);
  return {workers_per_node, std::move(firsts)};
}

// The stride of two gives each low slot a CPU of its own. With 8 cores and `first` 0, half is 4,
// so slots 0 to 3 get CPUs 0, 2, 4 and 6, and slot 4 gets all of 0 to 7. With `first` 2, half is 3
// and the single CPUs are 2, 4 and 6.
std::vector<uint64_t> ParallelConfig::calc_affinity(uint64_t worker, uint64_t first) const {
  check(workers_per_node >= 1, "calc_affinity needs at least one worker per node");
  if (first >= num_cores) return {};
  const uint64_t slot = worker % workers_per_node;
  const uint64_t half = (num_cores - first) / 2;
  if (slot < half) return {first + 2 * slot};
  std::vector<uint64_t> all;
  for (uint64_t cpu = first; cpu < num_cores; ++cpu) all.push_back(cpu);
  return all;
}

void ParallelConfig::reset_affinity() const {
  std::vector<uint32_t> cpus;
  const auto& allowed = start_cpus();
  // Positions index the allowed list: with CPUs 4 to 7 allowed and num_cores 2, the thread gets 4
  // and 5. Positions past the end of a known list are dropped.
  for (uint64_t pos = 0; pos < num_cores; ++pos) {
    if (allowed.empty()) {
      cpus.push_back(static_cast<uint32_t>(std::min<uint64_t>(pos, UINT32_MAX)));
    } else if (pos < allowed.size()) {
      cpus.push_back(allowed[pos]);
    }
  }
  try {
    infra::set_thread_affinity(cpus);
  } catch (const IoError& e) {
    log::warn(kLogTarget, "Cannot reset thread affinity to {} CPUs: {:#}", num_cores, e);
  }
}

void decode(MsgReader& r, ParallelConfig& c) {
  std::apply([&r](auto&... f) { r.get(f...); }, ParallelConfig::msg_fields(c));
  // The fields come from another process, so the layout is checked before is_main_worker or
  // calc_affinity can divide by a zero worker count.
  check_layout(c.workers_per_node, c.node_index, c.node_count, true, fail_decode);
}

void decode(MsgReader& r, ParallelSession& s) {
  std::apply([&r](auto&... f) { r.get(f...); }, ParallelSession::msg_fields(s));
  // A session carries no worker count; the 1 only fills the parameter, and `false` turns its check
  // off.
  check_layout(1, s.node_index, s.node_count, false, fail_decode);
}

namespace {

// `len` must match the address family, since bind takes the size of the concrete sockaddr and not
// that of the storage.
struct BindAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

// Our own bind texts only: "[::1]", "[::]", "127.0.0.1", "0.0.0.0".
BindAddr make_bind_addr(std::string_view text, uint16_t port) {
  BindAddr out;
  if (text.starts_with('[')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    // Drops the brackets, which inet_pton does not accept, and makes the null-terminated copy it
    // needs.
    const std::string host(text.substr(1, text.size() - 2));
    check(inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1, "bad master bind address");
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    const std::string host(text);
    check(inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1, "bad master bind address");
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// The bind address goes to the log only; the thrown text names just the port and the reason.
[[noreturn]] void fail_listen(uint32_t port, std::string_view bind, int err) {
  const std::string text = errno_message(err);
  log::error(kLogTarget, "Cannot listen on scheduler port {} addr={}: {}", port, bind, text);
  fail_other(fmt::format("Cannot listen on scheduler port {}: {}", port, text));
}

// `fd` is a bare descriptor with no destructor behind it, so whoever holds a Listener must close
// it or hand it on.
struct Listener {
  int fd;
  uint16_t port;
  std::string bind;
};

// Tries ports upward from first_port until bind and listen both succeed. A port in use moves on to
// the next one, a missing IPv6 switches to IPv4 on the same port, and other errors end the search.
Listener listen_from(uint16_t first_port, bool one_node) {
  std::string bind = one_node ? "[::1]" : "[::]";
  bool fell_back = false;
  // Port 0 would bind an ephemeral port that nobody can find.
  if (first_port == 0) fail_listen(0, bind, EINVAL);
  // Wider than a port number, so that the step past 65535 cannot wrap to 0; the search fails at
  // 65535 instead.
  uint32_t port = first_port;
  for (;;) {
    const BindAddr addr = make_bind_addr(bind, static_cast<uint16_t>(port));
    int err = 0;
    const int fd = ::socket(addr.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
    } else {
      const int one = 1;
      (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) == 0) {
        // With SO_REUSEADDR a port conflict can surface in listen and not in bind, so both
        // failures share the error path below.
        if (::listen(fd, 50) == 0) {
          sockaddr_storage bound{};
          socklen_t len = sizeof bound;
          check(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0, "getsockname of the master socket");
          const uint16_t real = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
          return Listener{fd, real, bind};
        }
      }
      // Saved before close, which may overwrite errno.
      err = errno;
      ::close(fd);
    }
    if (err == EADDRINUSE) {
      if (port >= 65535) fail_listen(port, bind, err);
      log::debug(kLogTarget, "Worker master cannot bind to port {}, trying port {}: {}", port, port + 1,
                 errno_message(err));
      ++port;
    } else if ((err == EADDRNOTAVAIL || err == EAFNOSUPPORT) && !fell_back) {
      // No IPv6 here: the IPv4 form of the same address, once.
      bind = one_node ? "127.0.0.1" : "0.0.0.0";
      fell_back = true;
    } else {
      fail_listen(port, bind, err);
    }
  }
}

// Finds the one address under which other nodes can reach this host; new_master calls it only for
// jobs with several nodes.
std::string self_host() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    try {
      // Thrown and caught on the spot so that wrap runs while the system error is the active
      // exception. The two similar blocks below do the same.
      throw io_error_from_errno(errno, "");
    } catch (...) {
      throw Error::other(vorn::Error::wrap("Cannot get self hostname"));
    }
  }
  const std::string host(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    try {
      // For EAI_SYSTEM the real reason is in errno; gai_strerror covers the other codes.
      throw IoError(IoErrorKind::Other, rc == EAI_SYSTEM ? errno_message(errno) : std::string(gai_strerror(rc)));
    } catch (...) {
      throw Error::other(vorn::Error::wrap("Cannot resolve self hostname"));
    }
  }
  std::vector<std::string> ips;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    std::string ip;
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      ip = buf;
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      // The brackets keep the address's own colons apart from the ":port" that new_master appends.
      ip = fmt::format("[{}]", buf);
    } else {
      continue;
    }
    // Only distinct addresses count, so a repeated entry does not trigger the error for multiple
    // addresses.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
  }
  freeaddrinfo(res);
  if (ips.empty()) {
    try {
      throw IoError(IoErrorKind::NotFound, "no address");
    } catch (...) {
      throw Error::other(vorn::Error::wrap("Cannot resolve self hostname"));
    }
  }
  // The session address has room for one host, so a name that resolves to, say, one IPv4 and one
  // IPv6 address is refused, with both listed.
  if (ips.size() > 1) {
    std::string list;
    for (const std::string& ip : ips) {
      if (!list.empty()) list += ", ";
      // The bracket form is only for host:port texts.
      list += ip.starts_with('[') ? ip.substr(1, ip.size() - 2) : ip;
    }
    fail_other(fmt::format("Multiple IP addresses for hostname {}: [{}]", host, list));
  }
  return ips.front();
}

}  // namespace

// The node fields and job are set for both kinds of master. The tunnel branch returns early and
// leaves `secret` at its default; the direct branch generates one.
ParallelSession::Master ParallelSession::new_master(const env::RoleConfig& role, const ParallelConfig& config,
                                                    const pgraph::JobRef& job, hub::DirectHubLimits limits) {
  Master m;
  m.session.node_index = config.node_index;
  m.session.node_count = config.node_count;
  m.session.job = job;
  m.session.finished = false;
  if (role.env.use_web_tunnel) {
    if (!role.tls) fail_other("tunnels require TLS (not supported in insecure mode)");
    const std::string& server = role.env.web_addr;
    hub::TunnelFactory factory;
    factory.server = server;
    factory.link_config = hub::PeerLinkConfig{};  // the standard link settings
    factory.tls = role.tls;
    factory.session_id = job.id;
    try {
      m.hub = hub::TunnelHub::create(std::move(factory));
    } catch (const vorn::Error&) {
      throw Error::other(vorn::Error::wrap(fmt::format("connecting to tunnel server {}", server)));
    }
    m.session.address = fmt::format("tunnel:{}:{}", server, job.id.to_string());
    m.session.tunnel = true;
    return m;
  }
  const bool one_node = config.node_count < 2;
  Listener l = listen_from(role.env.master_default_port, one_node);
  std::string host;
  try {
    // For one node the published host is the text that was actually bound, so it follows the
    // fallback to 127.0.0.1. self_host can throw, and no hub has the socket yet, so it is closed
    // here.
    host = one_node ? l.bind : self_host();
  } catch (...) {
    ::close(l.fd);
    throw;
  }
  // The hub and the published session must hold the same secret, so it is generated once, before
  // the hub is built.
  m.session.secret = hub::RunSecret::generate();
  m.hub = std::make_unique<hub::DirectSocketHub>(l.fd, limits, m.session.secret);
  m.session.address = fmt::format("direct:{}:{}", host, l.port);
  m.session.tunnel = false;
  return m;
}

}  // namespace vorn::scheduler
