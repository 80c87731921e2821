// What the end-to-end tests share: a job of CI nodes on the stand-in daemon, each node a
// forked process tree of its own (`setsid`) with the CI variables of one parallel session,
// node index and count; the node's log in a file; waits with generous bounds; the processes
// left in a node's session.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "env/role_config.h"
#include "net_fixture.h"
#include "run/session_builder.h"
#include "scheduler/parallel.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "api/db/ch_client.h"
#include "run/notifier.h"
#include "run/test_scheduler.h"
#include "scheduler/session_report.h"
#include "scheduler/job_report.h"
#include "pgraph/module_env.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"

namespace vorn::run::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


struct Job {
  env::testing::StandIn& daemon;
  fs::path dir;
  std::string pipeline;
  uint64_t nodes;

  env::RoleConfig role() const {
    env::RoleConfig rc = env::testing::collector_role(daemon.db_url());
    rc.env.kv_addr = "127.0.0.1:" + std::to_string(daemon.kv_port);
    rc.env.insecure = true;
    rc.env.master_default_port = static_cast<uint16_t>(env::testing::free_port());
    return rc;
  }
  fs::path log(uint64_t node, int attempt) const { return dir / fmt::format("node{}.{}.log", node, attempt); }
  fs::path ready() const { return dir / "master.ready"; }
};

struct FileSink final : log::Sink {
  explicit FileSink(const fs::path& p) : out(p) {}
  void write(const log::Record& r) override {
    std::lock_guard lock(mu);  // threaded workers log at once
    out << log::level_name(r.level) << " " << r.message << "\n";
    out.flush();
  }
  std::mutex mu;
  std::ofstream out;
};

// Forks node `node` (attempt `attempt`) as a process tree of its own, with the CI variables
// of the job set; `body` returns the node's exit status.
inline pid_t start_node(const Job& job, uint64_t node, int attempt, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  log::set_sink(std::make_shared<FileSink>(job.log(node, attempt)));
  // What goes to standard error (the tracer's console once a session installs it) too.
  const fs::path err = fs::path(job.log(node, attempt)).replace_extension(".err.log");
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 2);
    ::close(fd);
  }
  ::setenv("CI_PIPELINE_ID", job.pipeline.c_str(), 1);
  ::setenv("CI_JOB_NAME", "e2e", 1);
  ::setenv("CI_PROJECT_PATH", "vorn/e2e", 1);
  ::setenv("CI_JOB_ID", fmt::format("{}{}", node, attempt).c_str(), 1);
  ::setenv("CI_NODE_TOTAL", std::to_string(job.nodes).c_str(), 1);
  ::setenv("CI_NODE_INDEX", std::to_string(node + 1).c_str(), 1);
  ::unsetenv("BAGGAGE");
  int status = 1;
  try {
    status = body();
  } catch (const std::exception& e) {
    log::error("e2e", "node failed: {}", e.what());
  }
  log::set_sink(nullptr);
  ::_exit(status);
}

// The exit status, or -1 when the node did not end within `limit` (then it is killed).
inline int wait_node(pid_t pid, std::chrono::milliseconds limit = 30000ms) {
  const auto deadline = Clock::now() + limit;
  int st = 0;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 && errno == ECHILD) return -2;  // reaped by the caller already
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return -1;
}

// Processes whose session is `sid` (every node's tree is its own session).
inline std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z") out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

inline bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 30000ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The first line of `p` once it is written whole (its writer creates the file before it writes
// the line): nullopt when none came within `limit`.
inline std::optional<std::string> wait_for_line(const fs::path& p, std::chrono::milliseconds limit = 30000ms) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string text = read_text(p);
    if (const size_t nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}


// The real endpoint bound to loopback: every node of these tests runs on this machine.
inline scheduler::ParallelSession::Master loopback_master(const env::RoleConfig& r, const scheduler::ParallelConfig& p,
                                                          const pgraph::JobRef& j) {
  scheduler::ParallelConfig local = p;
  local.node_index = 0;
  local.node_count = 1;
  auto m = scheduler::ParallelSession::new_master(r, local, j);
  m.session.node_index = p.node_index;
  m.session.node_count = p.node_count;
  return m;
}

// The bootstrap's seams every node shares: a job row of its own, the loopback endpoint, no
// tracer, the real process exit. The role sessions are the test's.
template <class Types>
BootstrapSeams<Types> node_seams(std::chrono::nanoseconds hello_reply_limit) {
  BootstrapSeams<Types> seams;
  seams.new_job = [](const SessionBuilder& b) {
    db::JobStatus j;
    j.id = Uuid::new_v4();
    j.profile_uri = b.ci.profile_uri;
    j.branch = "feature";
    j.trigger = "ci";
    return j;
  };
  seams.new_master = loopback_master;
  seams.init_tracer = [](const live::SessionConfig&, std::string, std::string_view, const Uuid&,
                         std::optional<uint64_t>) {};
  seams.exit_process = [](int s) { ::_exit(s); };
  seams.hello_reply_limit = hello_reply_limit;
  return seams;
}

// The bundle the Python session class would hand over on this node: the CI identity from the
// environment, the election's waits scaled (the entry polled every 50 ms).
inline SessionBuilder node_bundle(const env::RoleConfig& role, const scheduler::ParallelConfig& parallel,
                                  std::chrono::milliseconds give_up) {
  auto config = std::make_shared<live::SessionConfig>();
  config->role = role;
  config->version = "1.0.0";
  SessionBuilder bundle{.py = py_source::PySessionContext{live::SessionContext{"", {}, std::move(config), false, false},
                                                   {}, nullptr, nullptr}};
  bundle.parallel = parallel;
  bundle.ci = env::CiMeta::detect();
  bundle.election.poll_period = 50ms;
  bundle.election.give_up = give_up;
  bundle.election.progress_period = 500ms;
  return bundle;
}

// Whether forked children that start threads and fork again can run here: not under
// AddressSanitizer (as for the vassal's own whole-run tests).
inline bool forks_with_threads_supported() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

// The suite's stand-in daemon and a temporary folder per test.
class JobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new env::testing::StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  Job job(uint64_t nodes) { return Job{*daemon_, dir_.path(), Uuid::new_v4().to_string(), nodes}; }
  // Every node's log, for a failure message.
  std::string logs() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".log") out += "== " + e.path().filename().string() + "\n" + read_text(e.path());
    return out;
  }

  static inline env::testing::StandIn* daemon_ = nullptr;
  env::testing::TempDir dir_;
};

}  // namespace vorn::run::e2e
