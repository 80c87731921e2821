/*
 * Checks how a run is laid out over nodes, workers and CPUs, and how the master session chooses
 * its address and port. The layout tests pass fixed CPU counts and CI facts to ParallelConfig, and
 * the encoding tests send config and session through their codecs, damaged input included. The
 * NewMaster tests bind real sockets, so they first occupy the ports they want to be busy. Cases
 * that need other network interfaces or a narrower CPU set run in a second copy of this program:
 * run_child starts it with VORN_SCHED_CHILD set, and ChildCase.Run takes the matching branch.
 */
#include "scheduler/parallel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "infra/cpus.h"
#include "infra/set_thread_affinity.h"
#include "scheduler/client.h"
#include "scheduler/error.h"
#include "sweep.h"

namespace vorn::scheduler {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

TEST(DefaultWorkers, SinglePrecisionTable) {
  // The rows fit 0.6 times the cores in single precision, rounded up, and at least 1. The float
  // nearest to 0.6 is slightly larger than 0.6, so 25 cores give a product just above 15 and 16
  // workers, while for 10 cores the product rounds to exactly 6. Computing in double or in
  // integers would change such rows.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1},   {1, 1},   {2, 2},   {4, 3},    {8, 5},
                                                 {10, 6},  {16, 10}, {25, 16}, {45, 28},  {50, 31},
                                                 {100, 61}, {UINT64_MAX, 11068046884030382080u}};
  for (auto [cores, want] : cases) {
    SCOPED_TRACE(cores);
    EXPECT_EQ(default_workers(cores), want);
  }
}

// The non-empty job_uri is what marks these facts as a CI job; without it the config counts as
// stand-alone.
env::CiMeta ci_job(uint64_t index, uint64_t count) {
  env::CiMeta ci;
  ci.job_uri = "https://ci.example/job/9";
  ci.profile_uri = "gitlab://example/repo/test";
  ci.node_index = index;
  ci.node_count = count;
  return ci;
}

TEST(ParallelConfig, FromCiAndStandAlone) {
  struct Case {
    const char* label;
    uint64_t cores;
    env::CiMeta ci;
    std::optional<uint64_t> workers;
    uint64_t want_workers;
    uint64_t want_index, want_count;
  };
  const Case cases[] = {
      {"stand-alone on 25 CPUs", 25, {}, std::nullopt, 16, 0, 1},
      {"stand-alone, explicit 3", 25, {}, 3, 3, 0, 1},
      {"CI, 4 nodes: every CPU", 8, ci_job(2, 4), std::nullopt, 8, 2, 4},
      {"CI, 1 node: the default rule", 8, ci_job(0, 1), std::nullopt, 5, 0, 1},
      {"CI, explicit count", 8, ci_job(1, 4), 2, 2, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ParallelConfig p = ParallelConfig::from_parts(c.cores, c.ci, c.workers);
    EXPECT_EQ(p.num_cores, c.cores);
    EXPECT_EQ(p.workers_per_node, c.want_workers);
    EXPECT_EQ(p.node_index, c.want_index);
    EXPECT_EQ(p.node_count, c.want_count);
    if (c.ci.job_uri.empty()) {
      EXPECT_TRUE(p.session_id.starts_with("vorn:standalone:")) << p.session_id;
      // "vorn:standalone:" is 16 characters long, so the rest of the ID must parse as a UUID. A CI
      // job uses its profile URI as the session ID instead.
      EXPECT_TRUE(Uuid::try_parse(std::string_view(p.session_id).substr(16)).has_value());
    } else {
      EXPECT_EQ(p.session_id, c.ci.profile_uri);
    }
  }
  // The list holds the number of the first worker on each node: 4 nodes with 8 workers each start
  // at 0, 8, 16 and 24. These are the main workers, so 16 is one and 17 is not, although this
  // config belongs to node 0.
  const ParallelConfig four = ParallelConfig::from_parts(8, ci_job(0, 4), std::nullopt);
  EXPECT_EQ(four.to_tuple(), (std::pair<uint64_t, std::vector<uint64_t>>{8, {0, 8, 16, 24}}));
  EXPECT_TRUE(four.is_main_worker(16));
  EXPECT_FALSE(four.is_main_worker(17));
  const ParallelConfig here = ParallelConfig::create_default();
  EXPECT_EQ(here.num_cores, infra::available_parallelism());
  EXPECT_EQ(here.workers_per_node, default_workers(here.num_cores));
}

// Values that would divide by zero or plan workers without a node are refused up front,
// by the constructor and by both decoders.
TEST(ParallelConfig, BadLayoutsRefused) {
  struct Case {
    const char* label;
    env::CiMeta ci;
    std::optional<uint64_t> workers;
    std::string_view error;
  };
  const Case cases[] = {
      {"vorn_workers=0", {}, 0, "workers_per_node is 0: a node needs at least one worker"},
      {"CI_NODE_TOTAL=0", ci_job(0, 0), std::nullopt, "node_count is 0: a job runs on at least one node"},
      {"index past the nodes", ci_job(4, 4), 2, "node_index 4 is not below node_count 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      (void)ParallelConfig::from_parts(8, c.ci, c.workers);
      ADD_FAILURE() << "accepted";
    } catch (const vorn::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    // Filled by hand, because from_parts would throw before there was anything to encode. The
    // decoder has to reject the same values with the same text, but as an IoError.
    ParallelConfig raw;
    raw.num_cores = 8;
    raw.workers_per_node = c.workers.value_or(1);
    raw.node_index = c.ci.node_index;
    raw.node_count = c.ci.job_uri.empty() ? 1 : c.ci.node_count;
    try {
      (void)decode_msg<ParallelConfig>(encode_msg(raw));
      ADD_FAILURE() << "decoded";
    } catch (const IoError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    // In the case with 0 workers the node index and count are valid, so a session made from them
    // would decode.
    if (raw.workers_per_node != 0) {
      ParallelSession s;
      s.node_index = raw.node_index;
      s.node_count = raw.node_count;
      EXPECT_THROW((void)decode_msg<ParallelSession>(encode_msg(s)), IoError);
    }
  }
}

TEST(ParallelConfig, CalcAffinity) {
  struct Case {
    const char* label;
    uint64_t cores, per_node, worker, first;
    std::vector<uint64_t> want;
  };
  // A worker's slot is its number modulo the workers per node, and the CPUs from first upwards are
  // used in steps of two. With 16 CPUs and first 2, half of the remaining 14 is 7: slot 4 gets CPU
  // 2 + 2 * 4 = 10, and worker 6 with 5 per node is slot 1 and gets CPU 4. Slot 7 is no longer
  // below 7, so it may use the whole range 2 to 15. When first reaches or passes the CPU count,
  // the list is empty.
  const Case cases[] = {
      {"slot 0, half 7", 16, 5, 0, 2, {2}},
      {"slot 4", 16, 5, 4, 2, {10}},
      {"second node's slot 1", 16, 5, 6, 2, {4}},
      {"slot 7 of 8 is past half", 16, 8, 7, 2, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"first 0", 4, 4, 1, 0, {2}},
      {"first equal to the CPUs", 4, 2, 1, 4, {}},
      {"first past the CPUs (1-CPU machine, first 2)", 1, 1, 0, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ParallelConfig p;
    p.num_cores = c.cores;
    p.workers_per_node = c.per_node;
    EXPECT_EQ(p.calc_affinity(c.worker, c.first), c.want);
  }
}

// Fixed values, so that two calls give equal jobs; the tests compare the session's job with a
// second call.
pgraph::JobRef sample_job() {
  pgraph::JobRef j;
  j.id = Uuid::parse("6f1c1a58-3c54-4c1b-9d55-2f8f0e4b4a10");
  j.pretty_id = "j1214.7";
  j.branch = "main";
  j.start_time = parse_rfc3339("2026-12-14T10:00:00Z");
  j.version = "1.0";
  return j;
}

TEST(ParallelSession, EncodingKeepsFlagsAndRejectsBadBytes) {
  ParallelSession s{"direct:[::1]:40111", 0, 2, sample_job(), true, false};
  const Bytes b = encode_msg(s);
  EXPECT_EQ(decode_msg<ParallelSession>(b), s);
  // The two flags are the last two bytes, finished before tunnel. The edits below rely on that
  // position, hence the ASSERT.
  ASSERT_EQ(b[b.size() - 2], 1);  // finished
  Bytes bad = b;
  // A flag byte may only be 0 or 1. Any other value is an error and is not read as true.
  bad[bad.size() - 2] = 2;
  EXPECT_THROW((void)decode_msg<ParallelSession>(bad), IoError);
  bad = b;
  bad.back() = 2;
  EXPECT_THROW((void)decode_msg<ParallelSession>(bad), IoError);
  s.tunnel = true;
  s.finished = false;
  EXPECT_EQ(decode_msg<ParallelSession>(encode_msg(s)), s);
  testing::sweep_decoder<ParallelSession>(encode_msg(s),
                                          [](std::span<const uint8_t> x) { return decode_msg<ParallelSession>(x); });
  const ParallelConfig c{8, "ci://x", 1, 3, 4};
  // The exact bytes pin the wire format: the text is preceded by its length, 6, and the small
  // numbers take one byte each.
  EXPECT_EQ(encode_msg(c), (Bytes{0x08, 0x06, 'c', 'i', ':', '/', '/', 'x', 0x01, 0x03, 0x04}));
  testing::sweep_decoder<ParallelConfig>(encode_msg(c),
                                         [](std::span<const uint8_t> x) { return decode_msg<ParallelConfig>(x); });
}

// A listening socket on host:port (IPv6 when the host has a colon); -1 when it cannot bind.
int hold_port(const char* host, uint16_t port) {
  const bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  // Close-on-exec keeps a held port from being passed on to the commands that other tests start,
  // where it would stay busy after the close here.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the real port, which is the only way to learn it after binding to port 0.
// The value arrives in network byte order.
uint16_t bound_port(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

env::RoleConfig role_on_port(uint16_t port) {
  env::RoleConfig role;
  role.env.master_default_port = port;
  return role;
}

// Returns the text of the expected failure, or "no error" when a master was created; that master
// is dropped at once. Callers compare only the start of the listen errors, since the ending is the
// reason the bind failed.
std::string master_error(const env::RoleConfig& role, uint64_t nodes = 1) {
  ParallelConfig c;
  c.num_cores = 1;
  c.node_count = nodes;
  try {
    (void)ParallelSession::new_master(role, c, sample_job());
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Other);
    return e.what();
  }
  return "no error";
}

TEST(NewMaster, BusyDefaultPortMovesUpAndPublishesTheBoundPort) {
  // Port 0 lets the kernel pick a free port, so the test does not depend on a fixed number being
  // available.
  const int held = hold_port("::1", 0);
  ASSERT_GE(held, 0);
  const uint16_t busy = bound_port(held);
  // This may be -1 when something else already has the port on IPv4. It is busy in that case too,
  // so the result is not asserted.
  const int held4 = hold_port("127.0.0.1", busy);  // also busy should the master fall back
  ParallelConfig config;
  config.num_cores = 1;
  auto m = ParallelSession::new_master(role_on_port(busy), config, sample_job());
  const std::string prefix = "direct:[::1]:";
  ASSERT_TRUE(m.session.address.starts_with(prefix)) << m.session.address;
  const auto port = static_cast<uint16_t>(std::stoul(m.session.address.substr(prefix.size())));
  EXPECT_GT(port, busy);
  EXPECT_EQ(m.session.job, sample_job());
  EXPECT_FALSE(m.session.finished);
  EXPECT_FALSE(m.session.tunnel);

  // The published address is where the master listens; it takes only clients with its fresh
  // run secret.
  EXPECT_EQ(m.session.secret.bytes().size(), hub::RunSecret::kLen);
  const env::RoleConfig role;
  // Polls in slices of 100 ms until a Hello event comes or the limit is over. An empty result
  // means that no client was accepted in that time.
  auto hello_within = [&](std::chrono::milliseconds limit) {
    std::optional<hub::HelloMsg> hello;
    for (auto until = std::chrono::steady_clock::now() + limit; !hello && std::chrono::steady_clock::now() < until;)
      for (const auto& ev : m.hub->poll(100ms, {}))
        if (ev.kind == hub::PollEvent::Kind::Hello) hello = ev.hello;
    return hello;
  };
  // This client does not pass the run secret, so no Hello may reach the hub. It is dropped before
  // the second client connects, because both use the key of worker 0.
  auto stranger = SchedClient::create("jw0", m.session.address, role, hub::ClientKey::worker(0), ClientType::Pytest, {});
  EXPECT_FALSE(hello_within(500ms).has_value());
  stranger.reset();
  auto client = SchedClient::create("jw0", m.session.address, role, hub::ClientKey::worker(0), ClientType::Pytest, {},
                                    m.session.secret);
  std::optional<hub::HelloMsg> hello = hello_within(5s);
  ASSERT_TRUE(hello.has_value());
  m.hub->close_client(hello->key, hello->process_uuid);
  client->shutdown();
  ::close(held);
  if (held4 >= 0) ::close(held4);
}

TEST(NewMaster, PortSearchEndsAt65535AndNeverBindsPortZero) {
  std::vector<int> held;
  // A port that cannot be held here is in use elsewhere and just as busy, so a failed bind is
  // skipped. The sockets have to stay open until the search has run.
  for (uint16_t p : {65534, 65535})
    for (const char* host : {"::1", "127.0.0.1"})
      if (int fd = hold_port(host, p); fd >= 0) held.push_back(fd);
  // The search moves from 65534 to 65535 and ends there with an error naming the last port tried.
  // One more step would wrap a 16-bit port to 0, which the kernel takes as a request for a random
  // port.
  EXPECT_TRUE(master_error(role_on_port(65534)).starts_with("Cannot listen on scheduler port 65535: "))
      << master_error(role_on_port(65534));
  for (int fd : held) ::close(fd);
  // A default port of 0 is likewise an error: workers would have no fixed port to expect.
  EXPECT_TRUE(master_error(role_on_port(0)).starts_with("Cannot listen on scheduler port 0: "));
}

TEST(NewMaster, TunnelModeNeedsTls) {
  env::RoleConfig role;
  role.env.use_web_tunnel = true;
  EXPECT_EQ(master_error(role), "tunnels require TLS (not supported in insecure mode)");
}

// Child runs: the test program re-runs itself under a prefix command (a fresh namespace, a
// narrower CPU set) with VORN_SCHED_CHILD naming the case; ChildCase.Run does that case.
struct ChildResult {
  // Stays -1 when the command could not be started, so the callers' comparison with 0 fails.
  // Otherwise it is the wait status from pclose.
  int status = -1;
  std::string output;
};

ChildResult run_child(const std::string& prefix, const std::string& child_case, const std::string& setup = "") {
  // The link leads to the program now running, so the child is the same build wherever it was
  // started from.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The timeout ends a child that hangs. The path sits in single quotes inside a double-quoted
  // command, and prefix, child_case and setup are inserted without escaping, so they must not
  // contain double quotes.
  std::string inner = "exec timeout 30 '" + self + "' --gtest_filter=ChildCase.Run";
  // Joined with &&, so the child test does not run in a half-prepared namespace: a failed setup
  // step gives a non-zero status.
  if (!setup.empty()) inner = setup + " && " + inner;
  const std::string cmd =
      "VORN_SCHED_CHILD=" + child_case + " " + prefix + " sh -c \"" + inner + "\" 2>&1";
  ChildResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to the end of the output before pclose, so that the child does not block on a full pipe
  // or lose its reader.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = pclose(p);
  return r;
}

bool namespaces_work() {
  // Static, so the probe runs once per process. It uses the same unshare flags as the real cases:
  // mapped root, and own mount, host name and network namespaces. Bringing up lo also shows that
  // the ip command is there.
  static const bool ok =
      std::system("unshare -rmun sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return ok;
}

std::string write_hosts(const std::string& text) {
  // The PID in the name keeps test programs running at the same time apart. The caller removes the
  // file.
  const std::string path = (std::filesystem::temp_directory_path() / ("vorn-sched-hosts-" + std::to_string(getpid())));
  std::ofstream(path) << text;
  return path;
}

TEST(NewMaster, AddressFallbacksInNamespaces) {
  if (!namespaces_work()) GTEST_SKIP() << "unshare -rmun or ip not available here";
  const std::string two = write_hosts("10.1.2.3 vornhost\n10.1.2.4 vornhost\n");
  struct Case {
    const char* label;
    std::string setup;
  };
  // Each label is also the value of VORN_SCHED_CHILD and must match a branch in ChildCase.Run. The
  // setups take away IPv6 loopback, then both loopback addresses, and in the last case give the
  // host name two addresses through a private /etc/hosts.
  const Case cases[] = {
      {"v4_fallback", "ip link set lo up && ip addr del ::1/128 dev lo"},
      {"no_loopback", "ip link set lo up && ip addr del ::1/128 dev lo && ip addr del 127.0.0.1/8 dev lo"},
      {"two_addresses", "ip link set lo up && hostname vornhost && mount --bind " + two + " /etc/hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ChildResult r = run_child("unshare -rmun", c.label, c.setup);
    EXPECT_EQ(r.status, 0) << r.output;
    // Exit status 0 is not enough, because gtest also returns 0 when the filter matches nothing or
    // the test is skipped. The summary line shows that one test really passed.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  }
  std::filesystem::remove(two);
}

TEST(ParallelConfig, ResetAffinityUsesPositionsInTheAllowedSet) {
  const std::vector<uint32_t> cpus = infra::thread_allowed_cpus();
  if (cpus.size() < 2 || std::system("taskset -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs 2 CPUs and taskset";
  // A process confined to its last CPUs, as a container on CPUs 32-35 is.
  const std::string set = std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
  const ChildResult r = run_child("taskset -c " + set, "affinity");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Does nothing in a normal run. In a child each branch works on the environment that run_child
// prepared, and an unknown name fails instead of passing unnoticed.
TEST(ChildCase, Run) {
  const char* which = std::getenv("VORN_SCHED_CHILD");
  if (which == nullptr) GTEST_SKIP() << "runs only as a child of the tests above";
  const std::string_view c = which;
  ParallelConfig config;
  config.num_cores = 1;
  if (c == "v4_fallback") {
    // A fixed port will do, since a fresh network namespace has its own ports and nothing else is
    // listening there.
    auto m = ParallelSession::new_master(role_on_port(40111), config, sample_job());
    EXPECT_EQ(m.session.address, "direct:127.0.0.1:40111");
  } else if (c == "no_loopback") {
    EXPECT_TRUE(master_error(role_on_port(40111)).starts_with("Cannot listen on scheduler port 40111: "))
        << master_error(role_on_port(40111));
  } else if (c == "two_addresses") {
    // Asks for two nodes, because a master for a single node sits on a loopback address, as the
    // branches above show. With more nodes the host name has to lead to one address, and two are
    // an error that lists both.
    EXPECT_EQ(master_error(role_on_port(40111), 2), "Multiple IP addresses for hostname vornhost: [10.1.2.3, 10.1.2.4]");
  } else if (c == "affinity") {
    const std::vector<uint32_t> allowed = infra::thread_allowed_cpus();
    ASSERT_EQ(allowed.size(), 2u);
    config = ParallelConfig::from_parts(2, {}, 1);
    // Starts from a mask narrower than the process was given. reset_affinity must therefore widen
    // it again to both allowed CPUs, which it could not do from the thread's current mask alone.
    infra::set_thread_affinity(std::vector<uint32_t>{allowed[1]});  // a worker pinned earlier
    config.reset_affinity();
    EXPECT_EQ(infra::thread_allowed_cpus(), allowed);
    // With one core only the first position of the allowed set is left. That is allowed[0], for
    // example CPU 6 in the set 6,7, and not CPU 0.
    config.num_cores = 1;
    config.reset_affinity();
    EXPECT_EQ(infra::thread_allowed_cpus(), std::vector<uint32_t>{allowed[0]});
  } else {
    FAIL() << "unknown child case " << c;
  }
}

}  // namespace
}  // namespace vorn::scheduler
