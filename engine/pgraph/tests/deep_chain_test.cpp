// Graphs the program builds round-trip however deep their references chain: 10^5 modules
// whose body collectors each reach the next module (an import chain), and 10^5 units in a
// forward chain of static dependencies, written and read through the stream's entry points
// (which run on the deep stack). Both chains share one graph, stored and read back once;
// as a message (the other reader) a graph of shorter chains, still far deeper than an
// ordinary stack holds, shows that entry point runs on the deep stack too.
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

// Far past any nesting limit either way; the sanitizer trees, four times slower a link, take
// a quarter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kLinks = 25'000;
#else
constexpr uint32_t kLinks = 100'000;
#endif

// Follows `next` from the first element and counts the steps.
template <class T, class Next>
uint32_t chain_length(const T* first, Next&& next) {
  uint32_t n = 0;
  for (const T* p = first; (p = next(p)) != nullptr;) ++n;
  return n;
}

// One graph holds both chains of `links` links: modules whose body collectors each reach the
// next module (and import it), and a module of units each depending on the next.
struct Chains {
  PGraph g{StableAlloc::create(), test_job()};
  explicit Chains(uint32_t links) {
    ModuleEnv* env = add_env(g);
    std::vector<SourceModuleCore*> mods;
    mods.reserve(links + 1);
    for (uint32_t i = 0; i <= links; ++i) {
      const std::string name = fmt::format("m{}", i);
      mods.push_back(add_source_module(g, env, {name, name + ".py", {0}, {}, 0}));
    }
    for (uint32_t i = 0; i < links; ++i) {
      unit(mods[i], 0)->ensure_collector(g.alloc()).add_callee(unit(mods[i + 1], 0));
      g.add_import(*mods[i]->inner, *mods[i + 1]->inner);
    }
    SourceModuleCore* m =
        add_source_module(g, env, {"chain", "chain.py", std::vector<uint8_t>(links + 1, kUnitFunction), {}, 0});
    for (uint32_t i = 0; i < links; ++i) unit(m, i)->add_static_dep(unit(m, i + 1));
  }
};

void check_chains(const CorePGraph& back, uint32_t links) {
  ASSERT_EQ(back.modules.len(), links + 2);
  auto next_module = [](const SourceModuleCore* m) -> const SourceModuleCore* {
    const CodeUnit* body = m->units.get(0)->get();
    if (!body->collector || (*body->collector)->units.empty()) return nullptr;
    return (*(*body->collector)->units.begin())->module;
  };
  EXPECT_EQ(chain_length(back.modules.get(0)->get(), next_module), links);
  EXPECT_EQ(back.modules.get(links)->get()->inner->name, fmt::format("m{}", links));

  const SourceModuleCore* bm = back.modules.get(links + 1)->get();
  ASSERT_EQ(bm->units.len(), links + 1);
  auto next_unit = [](const CodeUnit* u) -> const CodeUnit* {
    return u->static_deps.empty() ? nullptr : *u->static_deps.begin();
  };
  EXPECT_EQ(chain_length(bm->units.get(0)->get(), next_unit), links);
  EXPECT_EQ(bm->units.get(links)->get()->ordinal, links);
}

TEST(DeepChains, ModuleImportChainsAndUnitDependencyChainsRoundTrip) {
  log::CaptureSink quiet;
  {
    SCOPED_TRACE("stored");
    const Chains chains(kLinks);
    const Bytes bytes = testing::store(chains.g.core);
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    check_chains(graph_serde::from_stored_bytes<CorePGraph>(ds, bytes), kLinks);
  }
  {
    SCOPED_TRACE("message");
    // Each link nests several levels: far past the nesting limit off the deep stack.
    constexpr uint32_t kShort = 2 * graph_serde::DeserializeSession::kMaxDepth;
    const Chains chains(kShort);
    SerializeSession ss;
    const Bytes bytes = graph_serde::to_bytes(chains.g.core, ss);
    DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    check_chains(graph_serde::from_bytes<CorePGraph>(ds, bytes), kShort);
  }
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
