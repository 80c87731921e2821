/*
 * Checks how code units derive their ranges, hashes, dependency lists and collectors, and how
 * symbols and scopes deal with repeated names and targets. ModuleFixture builds a real module in
 * its own arena, and the unit tests read units back from it, because a unit's end depends on its
 * neighbour and on the module's size. The hash test follows one unit through finalize and then
 * hash_extra, and another through the reverse order, since whichever call comes first fixes the
 * starting state. The symbol and scope tests need no module and allocate straight from an arena.
 */
#include "pgraph/code_unit.h"

#include <gtest/gtest.h>

#include "base/siphash.h"
#include "pgraph/deps_collector.h"
#include "pgraph/module.h"
#include "test_util.h"

namespace vorn::pgraph {
namespace {

using lpath::LogicalRoot;

// One source module "pkg.mod" with units starting at the given offsets.
struct ModuleFixture {
  // Declaration order matters: make() runs while owner is being initialised and already uses arena
  // and env, so both must come before it. Destruction runs the other way, so owner goes before the
  // arena that its contents were allocated from.
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  ModuleEnv env{*arena};
  SourceModuleCore* module;
  graph_serde::StableBox<SourceModuleCore> owner;

  explicit ModuleFixture(std::vector<uint32_t> starts, uint32_t size = 100)
      : owner(make(starts, size)) {
    module = owner.get();
  }

  graph_serde::StableBox<SourceModuleCore> make(const std::vector<uint32_t>& starts, uint32_t size) {
    auto root = testing::registry().intern(LogicalRoot::project_uri("host/cu/repo"));
    ModuleInit init = ModuleInit::with_alloc({"pkg.mod", &env, 0}, *arena);
    ModuleCore& core = arena->alloc(ModuleCore::create(*arena, init, {root, "pkg/mod.py"}, ModuleHash{}));
    auto box = graph_serde::StableBox<SourceModuleCore>::create(
        *arena, SourceModuleCore::create(*arena, &core, SourceOffset(size), 3, GitHash{}));
    // Ordinals follow the order of starts, not the offsets, so units with equal starts still get
    // different ordinals. The ordinal is the number shown in names such as pkg.mod.unit[1].
    uint32_t ordinal = 0;
    for (uint32_t s : starts)
      box->units.push_box(CodeUnit::create(*arena, box.get(), SourceOffset(s), 1, ordinal++, kUnitFunction));
    return box;
  }
  CodeUnit& unit(size_t i) { return **module->units.get(i); }
};

TEST(CodeUnit, EndAndRange) {
  ModuleFixture f({0, 10, 10, 40}, 55);
  EXPECT_EQ(f.unit(0).range(), (SourceRange{SourceOffset(0), SourceOffset(10)}));
  // Equal starts give an empty range.
  EXPECT_EQ(f.unit(1).range(), (SourceRange{SourceOffset(10), SourceOffset(10)}));
  EXPECT_EQ(f.unit(2).end(), SourceOffset(40));
  // The last unit ends at the module's size.
  EXPECT_EQ(f.unit(3).end(), SourceOffset(55));
}

TEST(CodeUnitDeath, RangeBelowStartIsFatal) {
  // The last unit takes the module's size as its end, so a start of 30 in a module of size 20
  // gives the inverted range 30:20.
  ModuleFixture f({0, 30}, 20);
  EXPECT_DEATH(f.unit(1).range(), "fatal: Invalid range in pkg/mod.py: SourceOffset\\(30\\):SourceOffset\\(20\\)");
}

TEST(CodeUnit, FinalizeAndHashExtra) {
  ModuleFixture f({0, 5, 9});
  CodeUnit& a = f.unit(0);
  const u128 h = a.finalize("def f(): pass");
  EXPECT_EQ(h, siphash24_128("def f(): pass"));
  // A second finalize keeps the first hash.
  EXPECT_EQ(a.finalize("other"), h);

  // hash_extra chains: SipHash-2-4-128 over the 16 LE bytes of the hash, then the data.
  const u128 chained = a.hash_extra("extra");
  auto le = u128_to_le_bytes(h);
  std::string msg(reinterpret_cast<const char*>(le.data()), 16);
  msg += "extra";
  EXPECT_EQ(chained, siphash24_128(msg));
  EXPECT_NE(chained, h);

  // Equal text, different extra data: different hashes.
  CodeUnit& b = f.unit(1);
  b.finalize("def f(): pass");
  EXPECT_NE(b.hash_extra("other"), chained);

  // hash_extra before finalize starts from sixteen zero bytes and finalize then keeps it.
  CodeUnit& c = f.unit(2);
  const u128 pre = c.hash_extra("x");
  EXPECT_EQ(pre, siphash24_128(std::string(16, '\0') + "x"));
  EXPECT_EQ(c.finalize("text"), pre);
}

TEST(CodeUnit, AddsWithoutDuplicatesAndDisplays) {
  ModuleFixture f({0, 5});
  CodeUnit& a = f.unit(0);
  CodeUnit& b = f.unit(1);
  a.add_static_dep(&b);
  a.add_static_dep(&b);
  // A unit may depend on itself. The expected list holds b before a, so insertion order is kept
  // while the repeated b is dropped.
  a.add_static_dep(&a);
  EXPECT_EQ(a.static_deps, (std::vector<CodeUnit*>{&b, &a}));

  SymbolCore& s = SymbolCore::create(*f.arena, "x");
  a.add_assigned(&s);
  a.add_assigned(&s);
  EXPECT_EQ(a.assigns.len(), 1u);

  EXPECT_EQ(fmt::format("{}", a), "pkg.mod.unit[0]");
  EXPECT_EQ(b.display(), "pkg.mod.unit[1]");
}

TEST(CodeUnit, EnsureCollectorOnce) {
  ModuleFixture f({0, 5, 9, 12});
  CodeUnit& u = f.unit(3);
  EXPECT_FALSE(u.collector);
  DepsCollector& c = u.ensure_collector(*f.arena);
  EXPECT_EQ(c.label, "pkg.mod[3]");
  // Comparing the data pointers, not just the text, shows that the label is the arena's interned
  // string and not a separate copy.
  EXPECT_EQ(c.label.data(), f.arena->intern_str("pkg.mod[3]").data());
  EXPECT_EQ(&u.ensure_collector(*f.arena), &c);
}

TEST(SymbolCore, AliasTargets) {
  auto arena = graph_serde::StableAlloc::create();
  SymbolCore& s = SymbolCore::create(*arena, "name");
  EXPECT_EQ(s.name, "name");
  EXPECT_EQ(s.flags, 0);
  EXPECT_FALSE(s.is_alias());
  std::vector<SymbolCore*> targets;
  for (int i = 0; i < 7; ++i) targets.push_back(&SymbolCore::create(*arena, fmt::format("t{}", i)));
  s.add_alias_target(targets[0]);
  EXPECT_TRUE(s.is_alias());
  s.add_alias_target(targets[0]);
  // The loop offers targets[0] for the third time along with six new ones. The result must still
  // be the seven targets in first-added order.
  for (SymbolCore* t : targets) s.add_alias_target(t);
  s.add_alias_target(targets[4]);
  std::vector<SymbolCore*> got(s.alias_targets().begin(), s.alias_targets().end());
  EXPECT_EQ(got, targets);
}

TEST(ScopeCore, DefsAreKeyedByName) {
  auto arena = graph_serde::StableAlloc::create();
  ScopeCore scope = ScopeCore::create(*arena);
  SymbolCore& a = SymbolCore::create(*arena, "a");
  SymbolCore& a2 = SymbolCore::create(*arena, "a");
  EXPECT_TRUE(scope.defs.insert(&a));
  // The second symbol has the same name but another address. The insert is refused and the first
  // symbol stays, so a name never changes owner through insert.
  EXPECT_FALSE(scope.defs.insert(&a2));
  ASSERT_NE(scope.defs.get("a"), nullptr);
  EXPECT_EQ(*scope.defs.get("a"), &a);
  scope.own_children.insert(arena->intern_str("C"), ScopeCore::create(*arena));
  EXPECT_NE(scope.own_children.get("C"), nullptr);
}

}  // namespace
}  // namespace vorn::pgraph
