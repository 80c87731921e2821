// Coverage messages: a worker's stream of take_delta messages, decoded by the master's session
// and merged into its graph, equals the graph of one process that recorded the same; a
// failed write leaves the stream intact; the message form.
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/msg_codec.h"
#include "graph_serde/core/graph_serde.h"
#include "merge_fixture.h"
#include "pgraph/pgraph_map.h"
#include "run/coverage_msg.h"
#include "sweep.h"

namespace vorn::run {
namespace {

using namespace pgraph;
using namespace pgraph::merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;

const ModuleSpec kA{"pkg.a", "pkg/a.py", {0, kUnitFunction, kUnitFunction}, {"f"}, 4};
const ModuleSpec kB{"pkg.b", "pkg/b.py", {0, kUnitFunction}, {"g"}, 2};

// Two tests' worth of recording; `flush(n)` after each step (nothing for a single process).
void record(PGraph& g, const std::function<void(int)>& flush) {
  ModuleEnv* env = add_env(g);
  SourceModuleCore* a = add_source_module(g, env, kA);
  if (g.delta) g.delta->modules = {a, a, a};  // listed three times, sent once
  StableAlloc& ar = g.alloc();
  unit(a, 0)->ensure_collector(ar).add_callee(unit(a, 1));
  unit(a, 0)->ensure_collector(ar).add_probe_hit(a, 0);
  flush(1);
  SourceModuleCore* b = add_source_module(g, env, kB);
  if (g.delta) g.delta->modules = {b, a};
  unit(a, 0)->ensure_collector(ar).add_probe_hit(a, 3);  // a changed after it was sent
  CoverageSpan* t1 = g.get_span("test", "t1", 0x20);
  t1->collector.add_callee(unit(b, 1));
  t1->collector.add_callee(unit(a, 2));
  g.add_import(*b->inner, *a->inner);
  flush(2);
  CoverageSpan* t2 = g.get_span("test", "t2", 0x20);
  t2->collector.add_callee(unit(a, 1));
  flush(3);
}

struct Master {
  PGraph g{StableAlloc::create(), test_job()};
  WorkspaceLoader loader{g};
  PGraphMap map{g, loader, true};
  DeserializeSession ds{StableAlloc::create(), DeserializeSession::Unowned::kDestroy};
  std::optional<CorePGraph> baseline;  // later deltas refer into it
  Master() { loader.workspace = {kA, kB}; }

  void receive(const CoverageMsg& msg) {
    const std::vector<uint8_t> bytes = encode_msg(msg);
    const CoverageMsg back = decode_msg_exact<CoverageMsg>(bytes);
    if (const auto* first = std::get_if<cov::BaselineAndDelta>(&back)) {
      baseline.emplace(graph_serde::from_bytes<CorePGraph>(ds, first->graph));
      map.sync_pgraph(*baseline);
      map.sync_delta(graph_serde::from_bytes<PGraphDelta>(ds, first->delta));
      EXPECT_EQ(ds.take_state_snapshot(), first->snapshot);
    } else {
      const auto& later = std::get<cov::Delta>(back);
      map.sync_delta(graph_serde::from_bytes<PGraphDelta>(ds, later.delta));
      EXPECT_EQ(ds.take_state_snapshot(), later.snapshot) << "the sessions drifted";
    }
  }
};

std::string single_process_graph() {
  PGraph single{StableAlloc::create(), test_job()};
  record(single, [](int) {});
  return dump_graph(single.core);
}

// A worker's graph with delta tracking, its connection's serializer session and the master.
struct Stream {
  log::CaptureSink logs;
  PGraph worker{StableAlloc::create(), test_job()};
  SerializeSession ss;
  Master master;
  Stream() { worker.enable_delta(); }
};

TEST(CoverageMsg, MergedStreamEqualsOneProcess) {
  Stream st;
  PGraph& worker = st.worker;
  SerializeSession& ss = st.ss;
  Master& master = st.master;
  record(worker, [&](int n) {
    const CoverageMsg msg = take_delta(worker, ss, n == 1);
    EXPECT_EQ(msg.index(), n == 1 ? 2u : 3u);
    EXPECT_TRUE(worker.delta->is_empty());
    master.receive(msg);
  });
  // Nothing new: a delta that carries nothing.
  master.receive(take_delta(worker, ss, false));
  EXPECT_EQ(dump_graph(master.g.core), single_process_graph());
  EXPECT_TRUE(st.logs.messages(log::Level::Warning).empty())
      << fmt::format("{}", st.logs.messages(log::Level::Warning));
}

// A write that fails part-way must not leave objects cached as sent: the next message would
// refer to them and the master would drop the worker as drifted.
TEST(CoverageMsg, FailedWriteLeavesTheStreamIntact) {
  Stream st;
  PGraph& worker = st.worker;
  SerializeSession& ss = st.ss;
  Master& master = st.master;
  record(worker, [&](int n) {
    if (n == 2) {
      const auto failing = [](const PGraphDelta& d, SerializeSession& s) -> std::vector<uint8_t> {
        (void)graph_serde::to_bytes(d, s);
        throw IoError(IoErrorKind::InvalidData, "link lost while writing");
      };
      EXPECT_THROW(take_delta(worker, ss, false, failing), IoError);
      ASSERT_FALSE(worker.delta->is_empty());  // kept for the next try
      EXPECT_EQ(worker.delta->modules.size(), 2u);
    }
    master.receive(take_delta(worker, ss, n == 1));
  });
  EXPECT_EQ(dump_graph(master.g.core), single_process_graph());
}

TEST(CoverageMsg, MessageForm) {
  EXPECT_EQ(encode_msg(CoverageMsg{cov::Empty{}}), (std::vector<uint8_t>{0}));
  const CoverageMsg msgs[] = {cov::FatCollector{{1, 2, 3}}, cov::BaselineAndDelta{{4, 5}, {6}, {1, 300}},
                              cov::Delta{{7, 8, 9}, {0, 2, 70000}}};
  for (const CoverageMsg& m : msgs) {
    scheduler::testing::sweep_decoder<CoverageMsg>(
        encode_msg(m), [](std::span<const uint8_t> b) { return decode_msg_exact<CoverageMsg>(b); });
  }
  EXPECT_THROW(decode_msg_exact<CoverageMsg>(std::vector<uint8_t>{4}), IoError);
}

}  // namespace
}  // namespace vorn::run
