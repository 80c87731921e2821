// The vassal's engine process: its settings from the run settings and the node's facts, the
// collection's program graph and statistics, and the crash handler behind the termination
// flag and a worker's crash callback. Whole runs on it are in vassal_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/msg_codec.h"
#include "graph_fixture.h"
#include "live/coverage_syncer.h"
#include "locked_session.h"
#include "run/coverage_msg.h"
#include "run/global_coverage.h"
#include "run/vassal_process.h"
#include "tracer/crash_handler.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using testing::LockedSession;

TEST(VassalProcessTest, SettingsFromTheRunSettingsAndTheNode) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration_b;
    uint64_t workers_per_node;
    std::optional<std::chrono::nanoseconds> conn;
    uint64_t want_per_node;
  };
  for (const Case c : {Case{"a connection duration", 2s, 4, 2s, 4}, Case{"none, no node size", 0s, 0, std::nullopt, 1}}) {
    SCOPED_TRACE(c.name);
    live::RunConfig run;
    run.duration_a = 5s;
    run.duration_b = c.duration_b;
    run.duration_c = 90s;
    run.cpu_affinity = true;
    LockedSession session(run);
    VassalProcessFacts facts;
    facts.threaded = true;
    facts.num_cores = 8;
    facts.workers_per_node = c.workers_per_node;
    facts.node_index = 2;
    facts.base.exit_grace = 7s;  // the session's timing block
    facts.base.cgroup_roots = {"/fixture/proc", "/fixture/sys"};
    SessionVassalProcess process(session.access(), std::make_shared<tracer::CrashHandler>(), facts);
    const VassalSettings s = process.settings();
    EXPECT_TRUE(s.threaded);
    EXPECT_EQ(s.num_cores, 8u);
    EXPECT_EQ(s.workers_per_node, c.want_per_node);
    EXPECT_EQ(s.node_index, 2u);
    EXPECT_EQ(s.min_uptime_for_voluntary_restart, 90s);
    EXPECT_EQ(s.worker_conn_duration, c.conn);
    EXPECT_TRUE(s.pin_workers);
    EXPECT_EQ(s.exit_grace, 7s);
    EXPECT_EQ(s.kill_grace, 5s) << "the loop's default";
    EXPECT_EQ(s.cgroup_roots.sys, "/fixture/sys");
    // The workers' own process reads the same session.
    const WorkerSettings w = process.worker_process()->settings();
    EXPECT_TRUE(w.threaded);
    EXPECT_EQ(w.workers_per_node, c.want_per_node);
    EXPECT_EQ(w.timeout_grace, 5s);
    EXPECT_EQ(w.min_uptime_for_voluntary_restart, 90s);
  }
}

// The whole graph of the collection, which a master's syncer takes as the node's baseline;
// with statistics on, the write counts as a flush of its size.
TEST(VassalProcessTest, CollectedGraphAndItsStatistics) {
  for (const bool stats_on : {false, true}) {
    SCOPED_TRACE(stats_on ? "statistics on" : "statistics off");
    LockedSession session;
    live::testing::fill_graph(session.lang.inner().pgraph, 2);
    GlobalCoverage coverage;  // not the process's: nothing else sees it
    coverage.install_stats(stats_on);
    session.lang.inner().coverage = &coverage;
    SessionVassalProcess process(session.access(), std::make_shared<tracer::CrashHandler>(), {});
    const CollectedGraph got = process.collected_graph();
    ASSERT_FALSE(got.pgraph.empty());
    live::testing::TestLang master;
    auto syncer = live::CoverageSyncer::create("vassal #0", master);
    syncer->sync_baseline(got.pgraph);
    const std::string dump = pgraph::merge_testing::dump_graph(master.inner().pgraph.core);
    EXPECT_NE(dump.find("span test:tests/test_x.py::test_1:"), std::string::npos) << dump;
    ASSERT_EQ(got.stats.has_value(), stats_on);
    if (stats_on) {
      EXPECT_EQ(got.stats->label, "test collection");
      EXPECT_EQ(got.stats->flushes, 1u);
      EXPECT_EQ(got.stats->bytes_sent, got.pgraph.size());
      EXPECT_EQ(got.stats->flushes_sent, 0u) << "the graph goes out with the collection, not as a flush";
    }
    process.log_collection_stats();  // a failed collection only logs
  }
}

// Workers forked after the collection go on with the stream it was written on: the first
// message is a delta against the collected graph, carrying what the vassal's graph gained
// since. Threads, and a vassal whose master does not keep its end, send a whole graph.
TEST(VassalProcessTest, ForkedWorkersGoOnWithTheCollectedStream) {
  struct Case {
    const char* name;
    bool continue_stream, threaded, forked;
  } cases[] = {{"forked workers of the master's own vassal", true, false, true},
               {"threads", true, true, false},
               {"a vassal whose collection the master does not keep", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockedSession session;
    pgraph::PGraph& g = session.lang.inner().pgraph;
    live::testing::fill_graph(g, 2);
    VassalProcessFacts facts;
    facts.threaded = c.threaded;
    facts.workers_continue_stream = c.continue_stream;
    SessionVassalProcess process(session.access(), std::make_shared<tracer::CrashHandler>(), facts);
    live::testing::TestLang master;
    std::shared_ptr<live::CoverageSyncer> collection = live::CoverageSyncer::create("vassal #0", master);
    collection->sync_baseline(process.collected_graph().pgraph);
    auto add_test = [&](const std::string& name) {
      pgraph::CoverageSpan* t = g.get_span("test", name, 0x20);
      t->collector.add_callee(pgraph::merge_testing::unit(g.core.modules.get(1)->get(), 1));
      t->result = pgraph::SpanResult::Ok;
    };
    add_test("tests/test_x.py::after_collection");  // before the fork
    const std::shared_ptr<WorkerProcess> worker = process.worker_process();
    (void)worker->settings();
    add_test("tests/test_x.py::in_the_worker");
    const CoverageMsg first = decode_msg<CoverageMsg>(worker->take_delta(true).coverage);
    auto syncer = live::CoverageSyncer::create("worker #0", master);
    if (const auto* forked = std::get_if<cov::ForkedDelta>(&first)) {
      syncer->continue_from(collection, forked->base);
      syncer->sync_delta_buf(forked->delta);
      EXPECT_EQ(syncer->take_state_snapshot(), forked->snapshot);
    } else {
      const auto& whole = std::get<cov::BaselineAndDelta>(first);
      syncer->sync_baseline(whole.graph);
      syncer->sync_delta_buf(whole.delta);
    }
    EXPECT_EQ(std::holds_alternative<cov::ForkedDelta>(first), c.forked);
    const std::string dump = pgraph::merge_testing::dump_graph(master.inner().pgraph.core);
    EXPECT_NE(dump.find("span test:tests/test_x.py::after_collection:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("span test:tests/test_x.py::in_the_worker:"), std::string::npos) << dump;
  }
}

int g_callback_pipe = -1;
void note_signal(int sig, siginfo_t*, void*) {
  const uint8_t b = static_cast<uint8_t>(sig);
  (void)!::write(g_callback_pipe, &b, 1);
}

// The vassal reads the crash handler's flag and goes on; a worker child's handler calls the
// crash callback and then lets SIGTERM end it. Signal handlers are process-wide: all of it
// runs in a child of the test program.
TEST(VassalProcessTest, TerminationFlagAndTheWorkersCrashCallback) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t vassal = ::fork();
  if (vassal == 0) {
    LockedSession session;
    auto handler = std::make_shared<tracer::CrashHandler>();
    handler->register_signals({SIGTERM, SIGINT, SIGABRT, SIGSEGV});
    SessionVassalProcess process(session.access(), handler, {});
    if (process.termination_requested()) ::_exit(2);
    ::raise(SIGTERM);
    if (!process.termination_requested()) ::_exit(3);
    const pid_t worker = ::fork();
    if (worker == 0) {
      g_callback_pipe = pipe_fds[1];
      process.install_worker_crash_callback(&note_signal);
      tracer::crash_state::set_sender_finished();  // no telemetry to wait for here
      ::raise(SIGTERM);
      ::_exit(4);
    }
    int st = 0;
    if (::waitpid(worker, &st, 0) != worker) ::_exit(5);
    ::_exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM ? 0 : 6);
  }
  ::close(pipe_fds[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(vassal, &st, 0), vassal);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  uint8_t got = 0;
  EXPECT_EQ(::read(pipe_fds[0], &got, 1), 1);
  EXPECT_EQ(got, SIGTERM) << "the callback ran before the signal ended the worker";
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace vorn::run
