// The program-graph fuzzers' seed inputs are made here from small graphs: a stored baseline,
// a worker's messages on one connection (its graph, then deltas) and an application's
// bundles. With VORN_FUZZ_SEEDS_OUT set, the seeds are written below that folder; in any
// case the committed seeds must still decode with the program's schemas.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "../fuzz/fuzz_support.h"
#include "base/log.h"
#include "merge_fixture.h"
#include "pgraph/fat_deps_collector.h"
#include "serde_util.h"

namespace vorn::pgraph {
namespace {

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t F = kUnitFunction;
// The flag list fixes the unit numbers used below: unit(a, 2) is the class, and unit(a, 3) is the
// function that gets it as parent. Reordering the list changes what record() links together.
const ModuleSpec kA{"pkg.a", "pkg/a.py", {0, F, kUnitClass, F}, {"f", "C"}, 6};
const ModuleSpec kB{"pkg.b", "pkg/b.py", {0, F, F, F}, {"g"}, 4};
const ModuleSpec kC{"pkg.c", "pkg/c.py", {0, F, F, F}, {"h"}, 3};

// Answers null for every symbol, so the bundles are built without a declaring module for any of
// them.
struct NoSymbolRecords : SymbolModuleLookup {
  SourceModuleCore* declaring_module(const SymbolCore&) const override { return nullptr; }
};

// A process's recording: modules with unit collectors, imports, shared, test, anonymous
// and remote spans, probe hits and a binary module. `flush` is called after each stage.
template <class Flush>
void record(PGraph& g, Flush&& flush) {
  ModuleEnv* env = add_env(g);
  SourceModuleCore* a = add_source_module(g, env, kA);
  SourceModuleCore* b = add_source_module(g, env, kB);
  // Only the worker seed turns the delta on; for the other graphs the pointer is null and the
  // listing is skipped.
  if (g.delta) g.delta->modules = {a, b};
  StableAlloc& ar = g.alloc();
  ModuleCore* os = g.add_bin_module(ModuleCore::create(ar, ModuleInit::with_alloc({"os", env, kModLeaf}, ar),
                                                       {registry().named_root(), "os"}, ModuleHash{}));
  g.add_module(ModuleCoreRef::binary(os));
  g.add_import(*a->inner, *os);
  a->inner->load_time = std::chrono::milliseconds(5);
  symbol(a, "C")->add_alias_target(symbol(b, "g"));
  unit(a, 3)->add_static_dep(unit(a, 1));
  unit(a, 0)->child_units.push_back(unit(a, 2));
  unit(a, 3)->parent_class = unit(a, 2);
  unit(a, 1)->uses.insert(symbol(b, "g"));
  unit(a, 0)->add_assigned(symbol(a, "f"));
  DepsCollector& body = unit(a, 0)->ensure_collector(ar);
  body.add_callee(unit(a, 1));
  body.add_probe_hit(a, 0);
  body.add_probe_hit(a, 2);
  body.add_symbol_write(symbol(a, "f"));
  unit(a, 2)->ensure_collector(ar).add_callee(unit(b, 1));
  g.add_import(*a->inner, *b->inner);
  // Created before the first flush and called by t1 in the next stage, so a later message has to
  // refer to a span from an earlier one.
  CoverageSpan* fx = g.get_span("fixture", "db", 0x31);
  fx->collector.add_callee(unit(b, 1));
  fx->collector.add_probe_hit(b, 3);
  fx->collector.has_deps = 1;
  // Empty on purpose: the worker's first flush sends the whole graph and ignores this argument, so
  // hits passed here would be lost from its seed.
  flush(GlobalHits{});

  CoverageSpan* t1 = g.get_span("test", "t1", 0x20);
  t1->collector.add_callee(unit(a, 1));
  t1->collector.add_recursive_callee(unit(a, 0));
  t1->collector.add_symbol_read(symbol(a, "f"));
  t1->collector.add_probe_hit(a, 1);
  t1->collector.add_called_span(fx);
  t1->result = SpanResult::Ok;
  CoverageSpan prep = CoverageSpan::create(ar, "setup", "prep", 0x60, "prep");
  prep.collector.add_callee(unit(b, 0));
  // The span is built as a local value and moved into the graph; t1 must link to the returned
  // span, not to the moved-from local.
  t1->collector.add_called_span(g.finish_provisional_span(std::move(prep), 7));
  CoverageSpan* remote = g.get_span("remote", "GET /x", 0);
  remote->collector.add_callee(unit(a, 3));
  remote->coverage_scope = ar.intern_str("test:t1");
  SourceModuleCore* c = add_source_module(g, env, kC);
  // The worker's flush has cleared the delta by now, so its second message lists just this module.
  if (g.delta) g.delta->modules.push_back(c);
  unit(c, 0)->ensure_collector(ar).add_probe_hit(c, 0);
  g.add_import(*c->inner, *a->inner);
  GlobalHits hits;
  // The repeated 2 is deliberate. The baseline merge reduces {2, 0, 2} to {2, 0}, and the last
  // stage's {0, 5} then makes it {2, 0, 5}; the worker sends each list unmerged.
  hits[a] = {2, 0, 2};
  hits[c] = {1};
  flush(std::move(hits));

  CoverageSpan* t2 = g.get_span("test", "t2", 0x20);
  t2->collector.add_callee(unit(c, 1));
  t2->collector.add_symbol_write(symbol(c, "h"));
  t2->result = SpanResult::Failed;
  GlobalHits more;
  more[a] = {0, 5};
  flush(std::move(more));
}

// Maps fuzzer name to seed name to bytes. The fuzzer name also selects the decoder in
// decode_seed() and, with "_seeds" added, the folder; the seed name becomes the file name.
std::map<std::string, std::map<std::string, Bytes>> make_seeds() {
  std::map<std::string, std::map<std::string, Bytes>> seeds;

  {  // A stored baseline: the graph of a process that ran alone.
    PGraph g{StableAlloc::create(), test_job()};
    record(g, [&](GlobalHits hits) {
      for (auto& [m, list] : hits) {
        std::vector<uint32_t>& merged = g.core.global_hits[m];
        for (uint32_t p : list)
          if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
      }
    });
    g.core.add_not_loaded(NotLoadedFile{project_root(), "pkg/never.py", 12});
    seeds["pgraph_core_pgraph_fuzzer"]["baseline"] = testing::store(g.core);
    PGraph empty{StableAlloc::create(), test_job()};
    seeds["pgraph_core_pgraph_fuzzer"]["empty"] = testing::store(empty.core);
  }
  {  // A worker: its graph, then two deltas.
    PGraph g{StableAlloc::create(), test_job()};
    // Must come before record(), which checks g.delta while it adds modules.
    g.enable_delta();
    // One session writes all three messages, so later ones can refer to objects already sent. They
    // decode only in this order and on one reading session.
    SerializeSession ss;
    Bytes input;
    bool first = true;
    record(g, [&](GlobalHits hits) {
      if (first) {
        fuzz::append_message(input, graph_serde::to_bytes(g.core, ss));
        first = false;
      } else {
        g.delta->global_hits = std::move(hits);
        fuzz::append_message(input, graph_serde::to_bytes(*g.delta, ss));
      }
      // Also needed after the full graph: what the delta gathered so far is already in that
      // message, and each later delta should hold its own stage alone.
      g.delta->clear();
    });
    seeds["pgraph_pgraph_delta_fuzzer"]["worker"] = input;
  }
  {  // An application: two bundles, the second refers back to the first.
    PGraph g{StableAlloc::create(), test_job()};
    // The flushes do nothing here, because both bundles are cut from the finished graph.
    record(g, [](GlobalHits) {});
    SerializeSession ss;
    NoSymbolRecords records;
    Bytes input;
    auto bundle = [&](std::vector<CoverageSpan*> spans) {
      const FatDepsCollector f =
          FatDepsCollector::build(g, std::move(spans), [](const SourceModuleCore&) { return false; }, records);
      fuzz::append_message(input, graph_serde::to_bytes(f, ss));
    };
    // Spans are looked up as "kind:name" and dereferenced unchecked, so these keys must match the
    // spans made in record().
    bundle({g.core.spans.get("remote:GET /x")->get()});
    // t1 calls into pkg.a, as the remote span did, so this bundle meets a module the session has
    // already written.
    bundle({g.core.spans.get("test:t1")->get(), g.core.spans.get("fixture:db")->get()});
    seeds["pgraph_fat_deps_collector_fuzzer"]["application"] = input;
  }
  return seeds;
}

// The decoding each fuzzer starts with; an error is returned as its text.
std::string decode_seed(const std::string& fuzzer, const Bytes& bytes) {
  try {
    // A new session for each seed keeps one input's objects from helping another to decode.
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    if (fuzzer == "pgraph_core_pgraph_fuzzer") {
      (void)testing::load<CorePGraph>(ds, bytes);
    } else if (fuzzer == "pgraph_pgraph_delta_fuzzer") {
      const auto messages = fuzz::split_messages(bytes);
      // Guards messages[0] below, and the text differs from "ok", so an empty seed fails the test.
      if (messages.empty()) return "no messages";
      // Held in a named value so that the graph outlives the loop, whose deltas may refer to its
      // objects.
      const CorePGraph first = graph_serde::from_bytes<CorePGraph>(ds, messages[0]);
      for (size_t i = 1; i < messages.size(); ++i) (void)graph_serde::from_bytes<PGraphDelta>(ds, messages[i]);
    } else {
      // Any name not matched above lands here, so a new fuzzer with another format needs its own
      // branch.
      for (auto m : fuzz::split_messages(bytes)) (void)graph_serde::from_bytes<FatDepsCollector>(ds, m);
      FatDepsCollector::drop_from_session(ds);
    }
  } catch (const IoError& e) {
    return e.message();
  }
  return "ok";
}

TEST(FuzzSeeds, CommittedSeedsDecode) {
  log::CaptureSink quiet;
  const auto seeds = make_seeds();
  // Writing comes before the checks, so the seeds can be regenerated even when the committed ones
  // no longer decode.
  if (const char* out = std::getenv("VORN_FUZZ_SEEDS_OUT")) {
    for (const auto& [fuzzer, files] : seeds) {
      const auto dir = std::filesystem::path(out) / (fuzzer + "_seeds");
      std::filesystem::create_directories(dir);
      for (const auto& [name, bytes] : files)
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  for (const auto& [fuzzer, files] : seeds) {
    SCOPED_TRACE(fuzzer);
    for (const auto& [name, bytes] : files) EXPECT_EQ(decode_seed(fuzzer, bytes), "ok") << name;
    const auto dir = std::filesystem::path(VORN_SOURCE_DIR) / "engine/pgraph/fuzz" / (fuzzer + "_seeds");
    // Stops the whole test at the first missing folder; directory_iterator would otherwise throw
    // on it.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    // Reads whatever the folder holds, not just the names made above, so inputs added by hand must
    // decode too.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(decode_seed(fuzzer, bytes), "ok") << entry.path();
    }
  }
}

}  // namespace
}  // namespace vorn::pgraph
