// What the master's tests share beside the fake process: the engine process over a real
// Python session (a small project owned by its lock as the extension module keeps it, a hit
// recorded into its graph), a master session over a scripted hub or over the loopback
// transport for a forked run, and a forker whose child ends at once.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "graph_fixture.h"
#include "hub/direct/direct_socket.h"
#include "master_fakes.h"
#include "live/session.h"
#include "py_source/py_session.h"
#include "run/coverage_msg.h"
#include "run/master.h"
#include "run/master_process.h"
#include "sched_fixture.h"
#include "py_source/tests/session_fixture.h"
#include "test_scheduler_fixture.h"
#include "tracer/crash_handler.h"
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
#include "pgraph/span_flags.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"

namespace vorn::run::testing {

// pkg/__init__.py, pkg/mod.py (imported) and pkg/never.py (never imported).
struct MasterPy {
  py_source::testing::SessionFixture f;
  std::unique_ptr<py_source::PySessionLock> lock;
  py_source::PySessionRef ref{nullptr};
  Uuid job_id = Uuid::from_u64_pair(7, 9);

  explicit MasterPy(env::EnvType env = env::EnvType::Offline) : MasterPy(role_of(env)) {}
  explicit MasterPy(env::RoleConfig role) {
    auto config = std::make_shared<live::SessionConfig>();
    config->role = std::move(role);
    config->run.duration_c = std::chrono::hours(1);  // workers do not recycle after a batch
    f.live_config = config;
    f.file("pkg/__init__.py");
    f.file("pkg/mod.py", "def f():\n    return 1\n\n\nX = f()\n");
    f.file("pkg/never.py", "x = 1\n");
    f.start();
    f.by_name("pkg.mod");
    std::tie(ref, lock) = py_source::PySessionRef::create(std::move(f.session));
  }
  static env::RoleConfig role_of(env::EnvType env) {
    env::RoleConfig r;
    r.env.typ = env;
    return r;
  }
  MasterProcessFacts facts() {
    MasterProcessFacts out;
    out.project_dir = f.proj();
    out.job_id = job_id;
    return out;
  }
  std::unique_ptr<SessionMasterProcess> process(MasterProcessFacts facts,
                                                std::shared_ptr<tracer::CrashHandler> crash = nullptr) {
    if (facts.project_dir.empty()) facts.project_dir = f.proj();
    if (facts.job_id.is_nil()) facts.job_id = job_id;
    if (!crash) crash = std::make_shared<tracer::CrashHandler>();
    return std::make_unique<SessionMasterProcess>(ref, std::move(crash), std::move(facts));
  }
  std::unique_ptr<SessionMasterProcess> process() { return process(facts()); }

  // pkg.mod's probes as the import's instrumentation records them: "return 1" (line 2) and
  // "X = f()" (line 5); then a test span of the graph that ran the second.
  void instrument_and_hit(const std::string& test = "t/a.py::seed") {
    auto guard = ref.lock();
    py_source::ModuleResult r = guard->get_module_by_name({"pkg.mod", guard->live->root_env, 0});
    pgraph::SourceModuleCore& mod = std::get<py_source::PyModuleRef>(r).as_source()->core();
    if (mod.probe_offsets.empty()) mod.probe_offsets = {pgraph::SourceOffset(13), pgraph::SourceOffset(24)};
    pgraph::CoverageSpan* span = guard->live->pgraph.get_span("test", test, 0x20 | pgraph::kSpanProcessesWatched);
    span->collector.add_probe_hit(&mod, 1);
    span->result = pgraph::SpanResult::Ok;
  }
};

// A node's collection that merges cleanly into the master's graph.
inline std::vector<uint8_t> collected_graph() {
  pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
  g.enable_delta();
  live::testing::fill_graph(g, 1);
  graph_serde::SerializeSession ss;
  return std::get<cov::BaselineAndDelta>(take_delta(g, ss, true)).graph;
}

// A master of one node with two workers over the test scheduler fixture's scripted hub.
inline std::unique_ptr<MasterSession> scripted_master(TsFixture& ts, std::shared_ptr<MasterProcess> process,
                                                      MasterSettings settings) {
  MasterParts parts;
  parts.test_scheduler = std::move(ts.ts);
  parts.process = std::move(process);
  parts.settings = std::move(settings);
  return MasterSession::create(std::move(parts));
}

// The master of a one-node job with two workers over a real hub (the loopback listener
// `listen_fd`, unless `hub` is given) and the real clock, its waits scaled for tests.
inline std::unique_ptr<MasterSession> loopback_master(int listen_fd, std::shared_ptr<hub::ClientConnFactory> factory,
                                                      std::shared_ptr<IForker> forker,
                                                      std::shared_ptr<SessionHooks> hooks,
                                                      std::shared_ptr<MasterProcess> process, bool threaded = false,
                                                      std::unique_ptr<hub::Hub> hub = nullptr) {
  MasterSettings settings;
  settings.offline = true;
  settings.own_vassal_bound = std::chrono::seconds(30);
  settings.drain_window = std::chrono::milliseconds(300);
  settings.vassal_hello_limit = std::chrono::seconds(30);
  settings.threaded = threaded;
  settings.poll_interval = std::chrono::milliseconds(50);
  // A loaded machine must not make the vassal's own exit look like a hang.
  settings.own_vassal.graceful = std::chrono::seconds(60);
  return one_node_master(hub ? std::move(hub) : std::make_unique<hub::DirectSocketHub>(listen_fd), 2,
                         std::move(factory), std::move(forker), std::move(hooks), std::move(process), settings);
}

// Forks a child that ends at once; the parent goes on as the master.
struct QuickChildForker final : IForker {
  int32_t fork(std::string, std::optional<std::string>, std::string, std::optional<db::RestartEvent>,
               std::optional<db::Span>, bool) override {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    return pid;
  }
  void run_in_thread(std::string, std::function<void()>) override {}
};

}  // namespace vorn::run::testing
