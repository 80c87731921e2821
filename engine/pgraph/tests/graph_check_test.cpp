// Graph data from outside with broken links between its records is refused when it is read,
// before the walks, explanations and merges that index by ordinal and flat number can trip
// over it. Each damaged case, had it been accepted, would stop the process in the use below.
#include "pgraph/graph_check.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "merge_fixture.h"
#include "pgraph/pgraph_walker.h"
#include "pgraph/usage_index.h"
#include "serde_util.h"

namespace vorn::pgraph {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace graph_check_test {

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::StableAlloc;

const ModuleSpec kA{"pkg.a", "pkg/a.py", {0, kUnitFunction, kUnitFunction, kUnitFunction}, {"f"}, 2};
const ModuleSpec kB{"pkg.b", "pkg/b.py", {0, kUnitFunction}, {"g"}, 1};

// Two modules (units start at 0, 10, 20, ...; size 10 past the last start) and a test span
// that ran a unit of each.
struct Graph {
  PGraph g{StableAlloc::create(), test_job()};
  SourceModuleCore* a = nullptr;
  SourceModuleCore* b = nullptr;
  CoverageSpan* test = nullptr;
  SourceModuleCore* hidden = nullptr;  // a module the graph does not list

  explicit Graph(bool with_modules = true) {
    ModuleEnv* env = add_env(g);
    test = g.get_span("test", "t", 0x20);
    if (with_modules) {
      a = add_source_module(g, env, kA);
      b = add_source_module(g, env, kB);
      test->collector.add_callee(unit(a, 1));
      test->collector.add_callee(unit(b, 0));
    }
  }
  ~Graph() {
    if (hidden != nullptr) hidden->~SourceModuleCore();
  }

  // A source module with one unit that only the test span refers to.
  void add_hidden_module() {
    StableAlloc& ar = g.alloc();
    ModuleInit init = ModuleInit::with_alloc({"pkg.x", g.core.module_envs.get(0)->get(), 0}, ar);
    ModuleCore& core = ar.alloc(ModuleCore::create(ar, init, {project_root(), "pkg/x.py"}, ModuleHash{}));
    hidden = &ar.alloc(SourceModuleCore::create(ar, &core, SourceOffset(10), 1, GitHash{}));
    hidden->units.push_box(CodeUnit::create(ar, hidden, SourceOffset(0), 1, 0, kUnitFunction));
    test->collector.add_callee(unit(hidden, 0));
  }
};

// What a selection does with a baseline: its usage index, a used walk of every span, and
// the location of every unit (the loader's default, through the unit's range).
void use(CorePGraph& baseline) {
  PGraph live{StableAlloc::create(), test_job()};
  WorkspaceLoader loader(live);
  UsageIndex index = UsageIndex::create(baseline);
  StableAllocRef arena = StableAlloc::create();
  PGraphWalker walker = PGraphWalker::create(BaselineReport::create(*arena, *baseline.job), index.units.size());
  for (const auto& e : baseline.spans) walker.mark_span_used(*e.value, index);
  for (const auto& m : baseline.modules)
    for (const auto& u : m->units) (void)loader.format_unit(*u);
}

TEST(GraphCheck, StoredBaselinesWithBrokenLinksAreRefused) {
  log::CaptureSink quiet;
  struct Case {
    const char* label;
    std::function<void(Graph&)> damage;
    bool with_modules;
    std::string want;  // "ok" for data that is sound
  };
  const Case cases[] = {
      {"sound", [](Graph&) {}, true, "ok"},
      // Would stop in the unit's end ("index in bounds").
      {"ordinal beyond the module's units", [](Graph& t) { unit(t.a, 1)->ordinal = 7; }, true,
       "source module pkg.a:pkg/a.py: unit pkg.a.unit[7] is listed at position 1"},
      {"ordinals swapped",
       [](Graph& t) {
         unit(t.a, 1)->ordinal = 2;
         unit(t.a, 2)->ordinal = 1;
       },
       true, "source module pkg.a:pkg/a.py: unit pkg.a.unit[2] is listed at position 1"},
      // Would stop in the unit's end, which reads the other module's list.
      {"unit naming another module", [](Graph& t) { unit(t.a, 3)->module = t.b; }, true,
       "source module pkg.a:pkg/a.py: unit pkg.b.unit[3] is listed at position 3"},
      // Would stop in the unit's range ("Invalid range in ...").
      {"starts out of order", [](Graph& t) { unit(t.a, 2)->start = SourceOffset(5); }, true,
       "source module pkg.a:pkg/a.py: unit 2 starts at 5 before the unit ahead of it at 10"},
      {"size below the last start", [](Graph& t) { t.a->size = SourceOffset(25); }, true,
       "source module pkg.a:pkg/a.py: size 25 is below the start 30 of its last unit"},
      // Would stop in the walk ("index out of bounds"): the unit has no flat number.
      {"module missing from the graph", [](Graph& t) { t.add_hidden_module(); }, false,
       "source module pkg.x:pkg/x.py is not one of the graph's modules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph t(c.with_modules);
    c.damage(t);
    const std::vector<uint8_t> blob = testing::store(t.g.core);
    DeserializeSession ds(StableAlloc::create());
    std::string outcome = "ok";
    try {
      CorePGraph back = testing::load<CorePGraph>(ds, blob);
      use(back);
    } catch (const IoError& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.want);
    ds.destroy_unowned();
  }
}

// A delta may refer to modules of earlier messages; a new unit must still sit in its
// module's list, and an earlier module's list does not grow.
TEST(GraphCheck, DeltaUnitsMustBeListedInTheirModule) {
  log::CaptureSink quiet;
  Graph t;
  graph_serde::SerializeSession ss;
  const std::vector<uint8_t> first = graph_serde::to_bytes(t.g.core, ss);
  StableAlloc& ar = t.g.alloc();
  StableBox<CodeUnit> stray = StableBox<CodeUnit>::create(ar, CodeUnit::create(ar, t.b, SourceOffset(0), 1, 1, 0));
  PGraphDelta delta;
  CoverageSpan* fx = t.g.get_span("fixture", "fx", 0x20);
  fx->collector.add_callee(stray.get());
  delta.spans.push_back(fx);
  const std::vector<uint8_t> second = graph_serde::to_bytes(delta, ss);

  DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
  CorePGraph g = graph_serde::from_bytes<CorePGraph>(ds, first);
  EXPECT_EQ(testing::error_of([&] { graph_serde::from_bytes<PGraphDelta>(ds, second); }),
            "code unit pkg.b.unit[1] is not listed at its ordinal in its module");
}

}  // namespace graph_check_test
}  // namespace
}  // namespace vorn::pgraph
