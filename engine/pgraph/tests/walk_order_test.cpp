// The walks keep their own stack instead of recursing. On random baselines they must visit,
// report and explain exactly what the recursive definitions do (kept here as the reference),
// and chains of a million records must not exhaust the call stack.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Selects the shorter chains in LongChainsOnTheDefaultStack.
#define VORN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SANITIZED_BUILD 1
#endif
#endif

#include "base/log.h"
#include "pgraph/display_stack.h"
#include "pgraph/pgraph_walker.h"
#include "select_fixture.h"

namespace vorn::pgraph {
namespace {

using testing::FakeRegistry;
using testing::SelectFixture;
using testing::unit;
using testing::UnitSpec;

// The walks as recursive definitions, on a walker's public state.
struct RecursiveWalk {
  // The second walker, on whose stamps, sets and explanation stack the methods below work
  // directly. Because the results land in the same fields, they can be compared one by one with
  // those of the walker under test.
  PGraphWalker& w;
  const UsageIndex& index;
  PGraphWalkHandler& handler;
  const PGraphMap& map;
  // True once a "used" walk has run since the last reset. Used and affected walks share the same
  // stamps, so an affected walk must not start on marks left by a used one: it would take those
  // units for visited and skip them.
  bool used_in_stamp = false;
  // Nesting level of the affected walks; 0 means that the next call is an outermost one.
  int depth = 0;

  uint32_t& unit_stamp(const CodeUnit& u) { return w.unit_stamps.at(u.flat_index); }
  // Moves to a fresh stamp and clears the flag with it; the two have to change together.
  void reset() {
    w.reset_visits();
    used_in_stamp = false;
  }
  struct Scope {
    RecursiveWalk& r;
    explicit Scope(RecursiveWalk& rw) : r(rw) {
      // Only the outermost call may reset. Further in, a reset would wipe the marks that end
      // cycles. After span_used, for instance, the first unit_affected resets; a second one right
      // after it does not, and skips what the first has visited.
      if (r.depth == 0 && r.used_in_stamp) r.reset();
      ++r.depth;
    }
    ~Scope() { --r.depth; }
  };

  void span_used(const CoverageSpan& span) {
    used_in_stamp = true;
    uint32_t& st = w.span_stamps[&span];
    if (st == w.stamp) return;
    // Stamped before descending, so that spans calling each other in a circle stop at the second
    // arrival.
    st = w.stamp;
    for (CoverageSpan* c : span.collector.called_spans) span_used(*c);
    collector_used(span.collector);
  }
  // A collector has no stamp of its own; the units and symbols in it end repeated visits. It does
  // not follow called_spans, which span_used does for spans alone.
  void collector_used(const DepsCollector& c) {
    used_in_stamp = true;
    for (CodeUnit* u : c.units) unit_used(*u);
    for (CodeUnit* u : c.units_recursive) unit_used_recursive(*u);
    for (SymbolCore* s : c.symbols) symbol_used(*s);
  }
  // Marks what the unit needs, going forward along symbols it uses, static dependencies and its
  // collector. Returns true only on the first visit under the current stamp.
  bool unit_used(const CodeUnit& unit) {
    used_in_stamp = true;
    uint32_t& st = unit_stamp(unit);
    if (st == w.stamp) return false;
    st = w.stamp;
    w.touched_modules.insert(unit.module);
    for (SymbolCore* s : unit.uses) symbol_used(*s);
    for (CodeUnit* d : unit.static_deps) unit_used(*d);
    if (unit.collector) collector_used(**unit.collector);
    return true;
  }
  void unit_used_recursive(const CodeUnit& unit) {
    // Children are visited only if this call was the first to mark the unit. A unit already marked
    // by plain unit_used is thus not expanded later, so the outcome depends on the order of
    // visits, and the walker must reproduce that too.
    if (!unit_used(unit)) return;
    for (CodeUnit* c : unit.child_units) unit_used_recursive(*c);
  }
  void symbol_used(const SymbolCore& s) {
    used_in_stamp = true;
    if (!w.visit_symbol(s)) return;
    // A used symbol needs the units that write it and, if it is an alias, the symbols it stands
    // for. symbol_affected goes the other way, to readers and to aliases of the symbol.
    for (CodeUnit* wr : UsageIndex::get(index.symbol_writers, &s)) unit_used(*wr);
    for (SymbolCore* t : s.alias_targets()) symbol_used(*t);
  }

  // Spreads a change backwards, from a unit to whatever relies on it. The order of the steps is
  // part of the result: the first path to reach a span supplies the explanation reported for it,
  // so moving a loop would change the reasons.
  void unit_affected(const CodeUnit& unit) {
    Scope scope(*this);
    uint32_t& st = unit_stamp(unit);
    if (st == w.stamp) return;
    st = w.stamp;
    w.touched_modules.insert(unit.module);
    // Collects the modules hit in code outside functions, or in a function that has a collector.
    if ((unit.flags & kUnitFunction) == 0 || unit.collector) w.import_modules.insert(unit.module);
    // Pushed only after the visited check, so that each push meets its pop at the end and the
    // stack holds exactly the path from the start to this unit.
    w.stack.push(ExplainUnit{&unit});
    for (CodeUnit* u : UsageIndex::get(index.unit_users, &unit)) unit_affected(*u);
    for (CoverageSpan* p : UsageIndex::get(index.unit_spans, &unit)) span_affected(*p);
    for (CoverageSpan* p : UsageIndex::get(index.unit_endpoint_spans, &unit)) span_affected(*p);
    // A load-time unit may mention a function without calling it, for example to hand it on. The
    // units writing that symbol are looked up, and the remote spans that covered those that are
    // functions count as affected.
    if (index.load_time_units.contains(&unit)) {
      for (SymbolCore* s : unit.uncalled_refs)
        for (CodeUnit* wr : UsageIndex::get(index.symbol_writers, s))
          if ((wr->flags & kUnitFunction) != 0)
            for (CoverageSpan* p : UsageIndex::get(index.unit_remote_spans, wr)) span_affected(*p);
    }
    // An alias bound by a from-import unit is not passed on from here; other symbols assigned by
    // such a unit are.
    for (SymbolCore* s : unit.assigns)
      if ((unit.flags & kUnitFromImport) == 0 || !s->is_alias()) symbol_affected(*s);
    // What the collector saw assigned is passed on without the from-import exception.
    if (unit.collector)
      for (SymbolCore* s : (*unit.collector)->assigns) symbol_affected(*s);
    if ((unit.flags & kUnitClass) != 0) {
      for (CodeUnit* c : unit.child_units) unit_affected(*c);
      // The link runs only from a method to its class, so the methods are found by scanning the
      // module. Units found through child_units already are stopped by their stamp.
      for (const auto& box : unit.module->units)
        if (box->parent_class == &unit) unit_affected(*box);
      const SymbolCore* cls = class_symbol(unit);
      if (cls != nullptr) symbol_affected(*cls);
      // Users that mention an assigned symbol without calling it are affected as well. The class
      // symbol gets the same treatment below, unless it is among the assigned ones and so was
      // handled in this loop.
      for (const SymbolCore* s : unit.assigns)
        for (CodeUnit* u : UsageIndex::get(index.uncalled_ref_users, s)) unit_affected(*u);
      if (cls != nullptr && !unit.assigns.contains(const_cast<SymbolCore*>(cls)))
        for (CodeUnit* u : UsageIndex::get(index.uncalled_ref_users, cls)) unit_affected(*u);
    }
    w.stack.pop();
  }
  // The symbol binding the class whose body scope holds something the body unit assigns.
  static const SymbolCore* class_symbol(const CodeUnit& body) {
    // Searches the scope tree of the module for a child scope that defines a symbol the body
    // assigns, then returns what the parent scope binds under that child's key. If the body
    // assigns run and run is defined in the child scope K, the result is the symbol K of the
    // enclosing scope.
    if (body.assigns.is_empty()) return nullptr;
    std::vector<const ScopeCore*> scopes = {&body.module->inner->symtable};
    while (!scopes.empty()) {
      const ScopeCore* sc = scopes.back();
      scopes.pop_back();
      for (const auto& child : sc->own_children) {
        for (const SymbolCore* d : child.value.defs) {
          if (body.assigns.contains(const_cast<SymbolCore*>(d))) {
            // The first matching child scope settles the answer: if the parent has no symbol for
            // its key, the result is null and the search does not go on.
            SymbolCore* const* found = sc->defs.get(child.key);
            return found != nullptr ? *found : nullptr;
          }
        }
        scopes.push_back(&child.value);
      }
    }
    return nullptr;
  }
  void span_affected(const CoverageSpan& span) {
    Scope scope(*this);
    // Spans are guarded by membership in affected_spans instead of a stamp, so a span already in
    // the set is neither walked nor reported again.
    if (!w.affected_spans.insert(&span).second) return;
    // Removes the span from the reusable ones and remembers whether it was there, since the
    // handler is told.
    const bool was = w.reusable_spans.erase(const_cast<CoverageSpan*>(&span)) != 0;
    w.stack.push(ExplainSpan{&span});
    // Callers come first, so a test that calls this span is reported before the span itself. By
    // then their entries are popped again, and the explanation below ends at this span.
    for (CoverageSpan* c : UsageIndex::get(index.span_callers, &span)) span_affected(*c);
    if (span.typ == "test") handler.mark_required(span.name, *w.report.job, DisplayStack(w, map).to_string(), was);
    w.stack.pop();
  }
  void symbol_affected(const SymbolCore& s) {
    Scope scope(*this);
    if (!w.visit_symbol(s)) return;
    w.stack.push(ExplainSymbol{&s});
    for (CodeUnit* u : UsageIndex::get(index.symbol_readers, &s)) unit_affected(*u);
    for (CoverageSpan* p : UsageIndex::get(index.symbol_span_readers, &s)) span_affected(*p);
    for (SymbolCore* a : UsageIndex::get(index.symbol_aliases, &s)) symbol_affected(*a);
    w.stack.pop();
  }
  void bin_mod_affected(const ModuleCore& m) {
    Scope scope(*this);
    // Guarded by a set as well, which ends import cycles between binary modules.
    if (!w.affected_bin_modules.insert(&m).second) return;
    w.stack.push(ExplainBinaryModule{&m});
    // All units of an importing source module are affected, as there is no finer record of what
    // they use. Binary importers are then followed in turn, which also reaches source modules that
    // import only a wrapper.
    for (SourceModuleCore* imp : UsageIndex::get(index.importers, &m))
      for (auto& u : imp->units) unit_affected(*u);
    for (ModuleCore* b : UsageIndex::get(index.bin_importers, &m)) bin_mod_affected(*b);
    w.stack.pop();
  }
};

// Needs a non-empty vector: with no elements, size() - 1 would wrap around to the largest size_t.
template <class T>
T* pick(std::mt19937& rng, const std::vector<T*>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Modules with units, symbols, aliases, static and child links, unit collectors, spans that
// call each other (cycles included), imports and binary modules, all at random; half of the
// modules also exist in the current sources, so explanations show ranges and deleted units.
struct RandomBaseline : SelectFixture {
  std::vector<CodeUnit*> units;
  std::vector<SymbolCore*> symbols;
  std::vector<CoverageSpan*> spans;
  std::vector<ModuleCore*> bins;

  explicit RandomBaseline(std::mt19937& rng) {
    // True in percent out of 100 cases. Each call draws from rng, so adding, removing or moving
    // one changes every graph built after it from the same seed.
    auto coin = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    std::vector<SourceModuleCore*> modules;
    for (int m = 0; m < 6; ++m) {
      std::vector<UnitSpec> specs;
      // Three units in the first module up to eight in the last, 33 in all.
      const int n = 3 + m;
      for (int i = 0; i < n; ++i) {
        // The flags are drawn independently, so a unit can be function, class and from-import at
        // once; the walks have to agree on such mixtures too.
        uint8_t flags = coin(50) ? kUnitFunction : 0;
        if (coin(15)) flags |= kUnitClass;
        if (coin(10)) flags |= kUnitFromImport;
        specs.push_back({static_cast<u128>(100 * m + i), static_cast<uint32_t>(10 * i), flags});
      }
      const std::string name = fmt::format("m{}", m);
      const std::string rel = fmt::format("m{}.py", m);
      // Modules with an even number get a counterpart in the current sources; first is the
      // baseline one, which the rest of the graph links to.
      SourceModuleCore* b = m % 2 == 0 ? both(name, rel, 1, 10 * n, specs).first : base_module(name, rel, 1, 10 * n, specs);
      modules.push_back(b);
      for (auto& u : b->units) units.push_back(u.get());
      for (int k = 0; k < 3; ++k) symbols.push_back(base_side.symbol(b->inner->symtable, fmt::format("s{}", k)));
    }
    for (int i = 0; i < 3; ++i) bins.push_back(base_bin(fmt::format("b{}", i), fmt::format("b{}.so", i), 1));
    for (int i = 0; i < 14; ++i) {
      // Half of the entries are tests because only tests are reported. The 14 spans come out as 8
      // tests, 3 remote spans and 3 fixtures.
      static const char* kTypes[] = {"test", "test", "remote", "fixture"};
      spans.push_back(span(kTypes[i % 4], fmt::format("p{}", i), coin(70) ? SpanResult::Ok : SpanResult::Failed));
    }
    // Runs only after units, symbols and spans are all filled, because it picks from each of them.
    auto fill = [&](DepsCollector& c) {
      for (int k = 0; k < 3; ++k) {
        if (coin(60)) c.units.insert(pick(rng, units));
        if (coin(30)) c.units_recursive.insert(pick(rng, units));
        if (coin(40)) c.symbols.insert(pick(rng, symbols));
        if (coin(30)) c.assigns.insert(pick(rng, symbols));
        if (coin(25)) c.called_spans.insert(pick(rng, spans));
      }
    };
    for (CodeUnit* u : units) {
      if (coin(40)) u->add_static_dep(pick(rng, units));
      // Any unit may be picked, the unit itself or one from another module included, so self-links
      // and cycles do occur.
      if (coin(30)) u->child_units.push_back(pick(rng, units));
      if (coin(20)) u->parent_class = pick(rng, units);
      for (int k = 0; k < 2; ++k) {
        if (coin(40)) u->uses.insert(pick(rng, symbols));
        if (coin(30)) u->uncalled_refs.insert(pick(rng, symbols));
        if (coin(30)) u->assigns.insert(pick(rng, symbols));
      }
      if (coin(40)) fill(collector(*u));
    }
    for (CoverageSpan* p : spans) fill(p->collector);
    for (SymbolCore* s : symbols)
      if (coin(25)) s->add_alias_target(pick(rng, symbols));
    for (SourceModuleCore* m : modules) {
      if (coin(50)) m->inner->imported_mods.insert(pick(rng, bins));
      if (coin(30)) m->inner->imported_mods.insert(pick(rng, modules)->inner);
    }
    for (ModuleCore* b : bins)
      if (coin(50)) b->imported_mods.insert(pick(rng, bins));
  }
};

TEST(WalkOrder, OwnStackMatchesTheRecursiveDefinitions) {
  log::CaptureSink quiet;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    RandomBaseline g(rng);
    // Comes after the graph is complete: it sets up the index, the diff and the walker used from
    // here on.
    g.prepare();
    PGraphWalker& a = *g.walker;
    // Starts from the same baseline as the fixture's walker but has its own state and registry, so
    // that both can take the same steps side by side.
    PGraphWalker b = PGraphWalker::create(BaselineReport::create(*g.base_side.arena, *g.diff->baseline.job),
                                          g.index->units.size());
    b.init_results(g.diff->baseline);
    FakeRegistry b_registry;
    RecursiveWalk ref{b, *g.index, b_registry, g.diff->map};

    // State carries over from step to step, which also tests mixtures such as a used walk followed
    // by an affected one without a reset between them.
    for (int step = 0; step < 40; ++step) {
      // Values 5 and 6 share a branch, so affected units come up twice as often as the other
      // operations.
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      SCOPED_TRACE(fmt::format("step {} op {}", step, op));
      switch (op) {
        case 0:
          a.reset_visits();
          ref.reset();
          break;
        case 1: {
          CoverageSpan* p = pick(rng, g.spans);
          a.mark_span_used(*p, *g.index);
          ref.span_used(*p);
          break;
        }
        case 2: {
          CodeUnit* u = pick(rng, g.units);
          EXPECT_EQ(a.mark_unit_used(*u, *g.index), ref.unit_used(*u));
          break;
        }
        case 3: {
          CodeUnit* u = pick(rng, g.units);
          a.mark_unit_used_recursive(*u, *g.index);
          ref.unit_used_recursive(*u);
          break;
        }
        case 4: {
          SymbolCore* s = pick(rng, g.symbols);
          a.mark_symbol_used(*s, *g.index);
          ref.symbol_used(*s);
          break;
        }
        case 5:
        case 6: {
          CodeUnit* u = pick(rng, g.units);
          a.mark_unit_affected(g.registry, g.diff->map, *g.index, *u);
          ref.unit_affected(*u);
          break;
        }
        case 7: {
          CoverageSpan* p = pick(rng, g.spans);
          a.mark_span_affected(g.registry, g.diff->map, *g.index, *p);
          ref.span_affected(*p);
          break;
        }
        case 8: {
          SymbolCore* s = pick(rng, g.symbols);
          a.mark_symbol_affected(g.registry, g.diff->map, *g.index, *s);
          ref.symbol_affected(*s);
          break;
        }
        case 9: {
          ModuleCore* m = pick(rng, g.bins);
          a.mark_bin_mod_affected(g.registry, g.diff->map, *g.index, *m);
          ref.bin_mod_affected(*m);
          break;
        }
      }
      // Must hold before the loop, which indexes both lists. The lists grow over the steps, so
      // each comparison covers the whole history, order included.
      ASSERT_EQ(g.registry.required.size(), b_registry.required.size());
      for (size_t i = 0; i < g.registry.required.size(); ++i) {
        EXPECT_EQ(g.registry.required[i].test, b_registry.required[i].test) << i;
        EXPECT_EQ(g.registry.required[i].reason, b_registry.required[i].reason) << i;
        EXPECT_EQ(g.registry.required[i].reusable, b_registry.required[i].reusable) << i;
      }
      // Equal stamps show that both sides reset at the same moments, not just that they reached
      // the same units.
      EXPECT_EQ(a.stamp, b.stamp);
      EXPECT_EQ(a.unit_stamps, b.unit_stamps);
      EXPECT_EQ(a.symbol_stamps, b.symbol_stamps);
      EXPECT_EQ(a.span_stamps, b.span_stamps);
      EXPECT_EQ(a.affected_spans, b.affected_spans);
      EXPECT_EQ(a.affected_bin_modules, b.affected_bin_modules);
      EXPECT_EQ(a.reusable_spans, b.reusable_spans);
      EXPECT_EQ(a.touched_modules, b.touched_modules);
      EXPECT_EQ(a.import_modules, b.import_modules);
      EXPECT_TRUE(a.stack.empty());
      // Later steps would build on states that already differ and only repeat the failure.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Chains as long as a stored baseline can hold (written in an order that needs no nesting in
// the stream): a million units each used by the next, and long runs of child units, of spans
// calling each other and of import bindings standing for each other. The walks go the whole
// length on the default stack.
TEST(WalkOrder, LongChainsOnTheDefaultStack) {
  log::CaptureSink quiet;
#if defined(__OPTIMIZE__) && !defined(VORN_SANITIZED_BUILD)
  constexpr uint32_t kUnits = 1'000'000;
  constexpr uint32_t kLinks = 100'000;
#else
  // Unoptimized and sanitizer frames are several times larger, so a recursive walk would
  // give out far sooner; shorter chains keep the test quick there.
  constexpr uint32_t kUnits = 100'000;
  constexpr uint32_t kLinks = 40'000;
#endif
  SelectFixture g;
  std::vector<UnitSpec> specs(kUnits);
  for (uint32_t i = 0; i < kUnits; ++i) specs[i] = {1, i, kUnitFunction};
  SourceModuleCore* m = g.base_module("chain", "chain.py", 1, kUnits, specs);
  // Each unit depends on the one before it. A used walk from the last unit thus runs down the
  // whole chain, and an affected walk from unit 0 runs up it.
  for (uint32_t i = 1; i < kUnits; ++i) unit(m, i).static_deps.push_back(&unit(m, i - 1));
  // The child links run the opposite way, from each unit to the next, over the first kLinks units
  // only.
  for (uint32_t i = 1; i < kLinks; ++i) unit(m, i - 1).child_units.push_back(&unit(m, i));
  CoverageSpan* end = g.span("fixture", "end", SpanResult::Ok, {&unit(m, kUnits - 1)});
  std::vector<CoverageSpan*> calls;
  std::vector<SymbolCore*> names;
  for (uint32_t j = 0; j < kLinks; ++j) {
    // Only the last span of the chain is a test, so a walk starting at c0 reports nothing until it
    // has climbed the full length.
    calls.push_back(g.span(j + 1 == kLinks ? "test" : "fixture", fmt::format("c{}", j), SpanResult::Ok));
    names.push_back(g.base_side.symbol(m->inner->symtable, fmt::format("n{}", j)));
    if (j > 0) {
      calls[j]->collector.called_spans.insert(calls[j - 1]);
      names[j]->add_alias_target(names[j - 1]);
    }
  }
  CoverageSpan* by_name = g.span("test", "by_name", SpanResult::Ok);
  // Reads the last alias, so a change to n0 has to pass through all the names before it reaches a
  // test.
  by_name->collector.symbols.insert(names.back());
  g.prepare();
  PGraphWalker& w = *g.walker;
  // Counts the units marked under the current stamp; after a reset the count starts again from
  // nothing.
  auto stamped = [&] { return std::count(w.unit_stamps.begin(), w.unit_stamps.end(), w.stamp); };

  w.mark_span_used(*end, *g.index);
  EXPECT_EQ(stamped(), kUnits);
  w.reset_visits();
  w.mark_unit_used_recursive(unit(m, 0), *g.index);
  // The static dependency of each child is its parent, which is marked already, so no child is
  // marked before the descent reaches it and the run goes on to unit kLinks - 1.
  EXPECT_EQ(stamped(), kLinks);
  w.reset_visits();
  w.mark_symbol_used(*names.back(), *g.index);
  EXPECT_EQ(std::count(w.symbol_stamps.begin(), w.symbol_stamps.end(), w.stamp), kLinks);

  w.reset_visits();
  w.mark_unit_affected(g.registry, g.diff->map, *g.index, unit(m, 0));
  // end is a fixture: the walk records it as affected but reports no test for it, which is why it
  // is missing from the names below.
  EXPECT_TRUE(w.affected_spans.contains(end));
  w.reset_visits();
  w.mark_span_affected(g.registry, g.diff->map, *g.index, *calls.front());
  w.reset_visits();
  w.mark_symbol_affected(g.registry, g.diff->map, *g.index, *names.front());
  ASSERT_EQ(g.registry.names(), (std::vector<std::string>{fmt::format("c{}", kLinks - 1), "by_name"}));
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // One line for each span on the path, c0 to the test. The second reason has one line for each of
  // the kLinks symbols and one for the span by_name.
  EXPECT_EQ(lines(g.registry.required[0].reason), kLinks);
  EXPECT_EQ(lines(g.registry.required[1].reason), kLinks + 1);
  // The text runs from the test back towards the cause: with kLinks at 40,000 the second line
  // names n39999, and n0 comes last.
  EXPECT_TRUE(g.registry.required[1].reason.starts_with(fmt::format("  test span by_name\n  using symbol n{}\n", kLinks - 1)));
  EXPECT_TRUE(w.stack.empty());
}

}  // namespace
}  // namespace vorn::pgraph
