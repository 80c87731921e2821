// Graphs the program builds round-trip however deep their references chain: 10^5 modules
// whose body collectors each reach the next module (an import chain), and 10^5 units in a
// forward chain of static dependencies, written and read through the stream's entry points
// (which run on the deep stack), as a message and as a stored blob.
#include <gtest/gtest.h>

#include "base/log.h"
#include "merge_fixture.h"
#include "serde_util.h"

namespace vorn::pgraph {
namespace {

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLinks = 100'000;

// Follows `next` from the first element and counts the steps.
template <class T, class Next>
uint32_t chain_length(const T* first, Next&& next) {
  uint32_t n = 0;
  for (const T* p = first; (p = next(p)) != nullptr;) ++n;
  return n;
}

template <class Check>
void round_trips(const CorePGraph& g, Check&& check) {
  {
    SCOPED_TRACE("message");
    SerializeSession ss;
    const Bytes bytes = graph_serde::to_bytes(g, ss);
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    check(graph_serde::from_bytes<CorePGraph>(ds, bytes));
  }
  {
    SCOPED_TRACE("stored");
    const Bytes bytes = testing::store(g);
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    check(graph_serde::from_stored_bytes<CorePGraph>(ds, bytes));
  }
}

TEST(DeepChains, ModulesWhoseBodyCollectorsChain) {
  log::CaptureSink quiet;
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  std::vector<SourceModuleCore*> mods;
  mods.reserve(kLinks + 1);
  for (uint32_t i = 0; i <= kLinks; ++i) {
    const std::string name = fmt::format("m{}", i);
    mods.push_back(add_source_module(g, env, {name, name + ".py", {0}, {}, 0}));
  }
  for (uint32_t i = 0; i < kLinks; ++i) {
    unit(mods[i], 0)->ensure_collector(g.alloc()).add_callee(unit(mods[i + 1], 0));
    g.add_import(*mods[i]->inner, *mods[i + 1]->inner);
  }
  auto next = [](const SourceModuleCore* m) -> const SourceModuleCore* {
    const CodeUnit* body = m->units.get(0)->get();
    if (!body->collector || (*body->collector)->units.empty()) return nullptr;
    return (*(*body->collector)->units.begin())->module;
  };
  round_trips(g.core, [&](const CorePGraph& back) {
    ASSERT_EQ(back.modules.len(), kLinks + 1);
    EXPECT_EQ(chain_length(back.modules.get(0)->get(), next), kLinks);
    EXPECT_EQ(back.modules.get(kLinks)->get()->inner->name, fmt::format("m{}", kLinks));
  });
}

TEST(DeepChains, UnitsInAForwardChainOfStaticDependencies) {
  log::CaptureSink quiet;
  PGraph g{StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  SourceModuleCore* m = add_source_module(g, env, {"chain", "chain.py", std::vector<uint8_t>(kLinks + 1, kUnitFunction), {}, 0});
  for (uint32_t i = 0; i < kLinks; ++i) unit(m, i)->add_static_dep(unit(m, i + 1));
  auto next = [](const CodeUnit* u) -> const CodeUnit* {
    return u->static_deps.empty() ? nullptr : *u->static_deps.begin();
  };
  round_trips(g.core, [&](const CorePGraph& back) {
    ASSERT_EQ(back.modules.len(), 1u);
    const SourceModuleCore* bm = back.modules.get(0)->get();
    ASSERT_EQ(bm->units.len(), kLinks + 1);
    EXPECT_EQ(chain_length(bm->units.get(0)->get(), next), kLinks);
    EXPECT_EQ(bm->units.get(kLinks)->get()->ordinal, kLinks);
  });
}

// Stored data can still not nest without end on the deep stack: the scaled limit holds.
TEST(DeepChains, TheScaledLimitStillStopsEndlessNesting) {
  graph_serde::LogicalType endless = graph_serde::LogicalType::option(nullptr);
  endless.inner = &endless;
  const Bytes ones(size_t{graph_serde::deep_max_depth()} + 8, 1);
  DeserializeSession ds(StableAlloc::create());
  const std::string error = testing::error_of([&] {
    graph_serde::on_deep_stack([&] {
      graph_serde::Source source = graph_serde::Source::over_bytes(ones);
      (void)graph_serde::GraphSerde<CoverageSpan>::deserialize(ds, source, endless);
    });
  });
  EXPECT_EQ(error, fmt::format("value nesting exceeds {} levels", graph_serde::deep_max_depth()));
}

}  // namespace
}  // namespace vorn::pgraph
