// The master's syncer of one worker: the worker's whole graph, then its deltas on one
// session, merged into the master's live graph; messages out of order or damaged are errors
// that leave the live graph as it was.
#include "live/coverage_syncer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "graph_fixture.h"

namespace vorn::live {

namespace {

using graph_serde::StableAlloc;
using Bytes = std::vector<uint8_t>;
using namespace pgraph::merge_testing;

// What a worker sends: its whole graph first, then a delta per flush with every span that
// gained coverage written again in full, all through one serialize session.
struct Worker {
  pgraph::PGraph g{StableAlloc::create(), test_job()};
  graph_serde::SerializeSession ss;
  std::vector<Bytes> messages;

  Worker() {
    g.enable_delta();
    pgraph::ModuleEnv* env = add_env(g);
    for (const ModuleSpec& spec : testing::graph_modules()) g.delta->modules.push_back(add_source_module(g, env, spec));
    flush_full();
  }
  pgraph::SourceModuleCore* mod(size_t i) { return g.core.modules.get(i)->get(); }
  void flush_full() {
    messages.push_back(graph_serde::to_bytes(g.core, ss));
    g.delta->clear();
  }
  void flush_delta() {
    for (auto it = g.core.spans.iter().iter(); auto* e = it.next();) {
      pgraph::CoverageSpan* s = e->value.get();
      if (!s->collector.empty() && std::find(g.delta->spans.begin(), g.delta->spans.end(), s) == g.delta->spans.end())
        g.delta->spans.push_back(s);
    }
    for (pgraph::CoverageSpan* s : g.delta->spans) ss.forget(graph_serde::type_key<pgraph::CoverageSpan>(), s);
    messages.push_back(graph_serde::to_bytes(*g.delta, ss));
    g.delta->clear();
  }
  void run_test(std::string_view name, size_t module, pgraph::SpanResult result) {
    pgraph::CoverageSpan* t = g.get_span("test", name, 0x20);
    t->collector.add_callee(unit(mod(module), 1));
    t->collector.add_probe_hit(mod(module), 1);
    t->result = result;
    flush_delta();
  }
};

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const IoError& e) {
    return e.message();
  }
  return "<no error>";
}

std::string live_dump(testing::TestLang& lang) { return dump_graph(lang.inner().pgraph.core); }

TEST(CoverageSyncer, AWorkersGraphThenItsDeltas) {
  log::CaptureSink logs;
  Worker w;
  w.run_test("t::ok", 0, pgraph::SpanResult::Ok);
  w.run_test("t::bad", 2, pgraph::SpanResult::Failed);
  testing::TestLang master;
  auto syncer = CoverageSyncer::create("worker #1", master);
  syncer->sync_baseline(w.messages[0]);
  ASSERT_NE(syncer->baseline(), nullptr);
  EXPECT_EQ(syncer->baseline()->modules.len(), 3u);
  syncer->sync_delta_buf(w.messages[1]);
  syncer->sync_delta_buf(w.messages[2]);
  EXPECT_EQ(master.loads(), 3) << "each module loaded once";

  const std::string dump = live_dump(master);
  EXPECT_NE(dump.find("span test:t::ok: result=1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("units={\"pkg.a[1]\"}"), std::string::npos) << dump;
  EXPECT_NE(dump.find("span test:t::bad:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("units={\"pkg.c[1]\"}"), std::string::npos) << dump;
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty()) << fmt::format("{}", logs.messages(log::Level::Warning));
}

// A peer's messages out of order or damaged: an error for the caller, which drops the
// syncer; the live graph keeps what earlier messages merged and nothing of the bad one.
TEST(CoverageSyncer, OrderAndDamageAreErrors) {
  log::CaptureSink logs;
  Worker w;
  w.run_test("t::ok", 0, pgraph::SpanResult::Ok);
  testing::TestLang master;

  {
    auto syncer = CoverageSyncer::create("worker #2", master);
    EXPECT_EQ(error_of([&] { syncer->sync_delta_buf(w.messages[1]); }),
              "worker #2: a graph delta before the program graph");
    EXPECT_EQ(syncer->baseline(), nullptr);
    const std::string damaged = error_of([&] { syncer->sync_baseline(Bytes(w.messages[0].begin(), w.messages[0].end() - 3)); });
    EXPECT_NE(damaged, "<no error>");
    EXPECT_EQ(syncer->baseline(), nullptr) << "a failed decode changes nothing";
  }
  auto syncer = CoverageSyncer::create("worker #3", master);
  syncer->sync_baseline(w.messages[0]);
  const std::string before = live_dump(master);
  EXPECT_EQ(error_of([&] { syncer->sync_baseline(w.messages[0]); }), "worker #3: a second program graph on one connection");
  const Bytes& delta = w.messages[1];
  for (size_t n = 0; n < delta.size(); ++n)
    EXPECT_NE(error_of([&] { syncer->sync_delta_buf(std::span(delta).first(n)); }), "<no error>") << n;
  EXPECT_EQ(live_dump(master), before);
  syncer->sync_delta_buf(delta);  // the session is as before the failures
  EXPECT_NE(live_dump(master).find("span test:t::ok: result=1"), std::string::npos);
}

}  // namespace
}  // namespace vorn::live
