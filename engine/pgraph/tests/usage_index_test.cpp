/*
 * Builds small program graphs by hand, has UsageIndex::create turn them inside out, and checks the
 * reverse lookups: who uses a unit, who reads or writes a symbol, who calls a span, who imports a
 * module. Units, collectors and spans are wired up first and the index is created last, because it
 * is derived from the graph as it stands at that call. The later tests cover the heuristic that
 * ties load-time constructors to remote spans, and the expansion of recursive units over shared
 * and cyclic child lists.
 */
#include "pgraph/usage_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "select_fixture.h"

namespace vorn::pgraph {
namespace {

using testing::SelectFixture;
using testing::unit;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Copies the range for one key into a vector so that the gmock container matchers can compare and
// print it. The IsEmpty checks below count on a key without users giving an empty range.
template <class K, class V>
std::vector<V*> entry(const UsageMap<K, V>& map, const K* key) {
  auto s = UsageIndex::get(map, key);
  return {s.begin(), s.end()};
}

TEST(UsageIndex, FlattensAndInvertsUnitRelations) {
  SelectFixture fx;
  // The third number of a unit spec is its flags. An explicit 0 makes unit 0 of each module plain
  // body code rather than a function; the other units keep the default.
  SourceModuleCore* a = fx.base_module("a", "a.py", 1, 40, {{1, 0, 0}, {2, 10}, {3, 20}, {4, 30}});
  SourceModuleCore* b = fx.base_module("b", "b.py", 1, 20, {{5, 0, 0}, {6, 10}});
  CodeUnit &body = unit(a, 0), &f = unit(a, 1), &g = unit(a, 2), &h = unit(a, 3), &b0 = unit(b, 0),
           &b1 = unit(b, 1);
  SymbolCore* x = fx.base_side.symbol(a->inner->symtable, "x");
  // y lives in a nested scope, so the index lists it only if it descends into child scopes as well
  // as the module's own table.
  SymbolCore* y = fx.base_side.symbol(fx.base_side.child_scope(b->inner->symtable, "C"), "y");
  // The module body calls f at load time (a function), reads x and assigns y.
  DepsCollector& c = fx.collector(body);
  c.units.insert(&f);
  c.units_recursive.insert(&g);
  c.symbols.insert(x);
  // Nothing names h directly. Each entry found for h below therefore comes from expanding g
  // through units_recursive.
  g.child_units.push_back(&h);
  // A second route into unit_users: f is reached by the body through its collector and by b1
  // through a static dependency, and both owners must appear.
  b1.add_static_dep(&f);
  b1.uses.insert(x);
  b0.add_assigned(y);
  CoverageSpan* t = fx.span("test", "t", SpanResult::Ok, {&b1});
  t->collector.units_recursive.insert(&g);
  t->collector.symbols.insert(y);
  CoverageSpan* fixture = fx.span("fixture", "fx", SpanResult::Ok, {});
  t->collector.called_spans.insert(fixture);
  const UsageIndex idx = UsageIndex::create(fx.base);

  EXPECT_THAT(idx.modules, ElementsAre(a, b));
  EXPECT_THAT(idx.units, ElementsAre(&body, &f, &g, &h, &b0, &b1));
  EXPECT_EQ(b1.flat_index, 5u);
  EXPECT_THAT(idx.symbols, ElementsAre(x, y));
  // Units and symbols are numbered differently: b1 is at position 5 in idx.units and carries 5,
  // while y is at position 1 in idx.symbols and carries 2.
  EXPECT_EQ(y->flat_index, 2u);
  EXPECT_THAT(entry(idx.unit_users, &f), ElementsAre(&body, &b1));
  // The owner of a recursive unit uses the whole subtree.
  EXPECT_THAT(entry(idx.unit_users, &g), ElementsAre(&body));
  EXPECT_THAT(entry(idx.unit_users, &h), ElementsAre(&body));
  EXPECT_THAT(entry(idx.unit_spans, &b1), ElementsAre(t));
  EXPECT_THAT(entry(idx.unit_spans, &g), ElementsAre(t));
  EXPECT_THAT(entry(idx.unit_spans, &h), ElementsAre(t));
  // t covers b1 but is a "test" span, and this map takes only "remote" ones.
  EXPECT_THAT(entry(idx.unit_remote_spans, &b1), IsEmpty());
  // The body reads x through its collector, b1 through its uses set; the index merges both
  // sources.
  EXPECT_THAT(entry(idx.symbol_readers, x), ElementsAre(&body, &b1));
  EXPECT_THAT(entry(idx.symbol_span_readers, y), ElementsAre(t));
  EXPECT_THAT(entry(idx.symbol_writers, y), ElementsAre(&b0));
  EXPECT_THAT(entry(idx.span_callers, fixture), ElementsAre(t));
  // f is a function but runs at load time because the body's collector called it.
  EXPECT_TRUE(idx.load_time_units.contains(&f));
  EXPECT_TRUE(idx.load_time_units.contains(&body));
  // The body's collector holds g only in units_recursive, which makes the body a user of g but
  // does not make g load-time code.
  EXPECT_FALSE(idx.load_time_units.contains(&g));
}

TEST(UsageIndex, AliasesAndImporters) {
  SelectFixture fx;
  SourceModuleCore* lib = fx.base_module("lib", "lib.py", 1, 10, {{1, 0, 0}});
  SourceModuleCore* app = fx.base_module("app", "app.py", 1, 10, {{2, 0, 0}});
  SymbolCore* target = fx.base_side.symbol(lib->inner->symtable, "thing");
  SymbolCore* one = fx.base_side.symbol(app->inner->symtable, "thing");
  // Another name in a nested scope: an alias is found by its target link, not by matching names.
  SymbolCore* two = fx.base_side.symbol(fx.base_side.child_scope(app->inner->symtable, "inner"), "other_name");
  one->add_alias_target(target);
  two->add_alias_target(target);
  ModuleCore* ext = fx.base_bin("ext", "ext.so", 1);
  ModuleCore* wrapper = fx.base_bin("wrapper", "wrapper.so", 1);
  app->inner->imported_mods.insert(ext);
  app->inner->imported_mods.insert(lib->inner);
  // ext now has a source importer and a binary one. They land in separate maps, importers and
  // bin_importers, so each lookup below shows just one of them.
  wrapper->imported_mods.insert(ext);
  const UsageIndex idx = UsageIndex::create(fx.base);

  EXPECT_THAT(entry(idx.symbol_aliases, target), ElementsAre(one, two));
  EXPECT_THAT(entry(idx.importers, ext), ElementsAre(app));
  EXPECT_THAT(entry(idx.importers, lib->inner), ElementsAre(app));
  EXPECT_THAT(entry(idx.bin_importers, ext), ElementsAre(wrapper));
}

// A remote request calls method X of class K. K's body is run by load-time code (the
// units that construct the service object); the heuristic links those to the request.
struct EndpointFixture : SelectFixture {
  SourceModuleCore* m = base_module("svc", "svc.py", 1, 70,
                                    {{1, 0, 0}, {2, 10, kUnitClass}, {3, 20, kUnitFunction | kUnitMethod},
                                     {4, 30, 0}, {5, 40, 0}, {6, 50, 0}, {7, 60, 0}});
  // k and x are references into m's units, so m has to stay declared above them to be initialised
  // first.
  CodeUnit& k = unit(m, 1);
  CodeUnit& x = unit(m, 2);
  CoverageSpan* remote = nullptr;

  EndpointFixture() {
    // Ties the method to its class, whose constructions the heuristic counts.
    x.parent_class = &k;
    remote = span("remote", "GET /items", SpanResult::Ok, {&x});
  }
  // Load-time units 3, 4, ... construct the class.
  void constructed_by(size_t n) {
    // Puts K into the collectors of units 3 to 2 + n. The module has seven units, so n may be at
    // most 4, which reaches unit 6.
    for (size_t i = 0; i < n; ++i) collector(unit(m, 3 + i)).units.insert(&k);
  }
};

TEST(UsageIndex, EndpointHeuristicLinksConstructorsToRemoteSpans) {
  EndpointFixture fx;
  fx.constructed_by(2);
  const UsageIndex idx = UsageIndex::create(fx.base);
  EXPECT_THAT(entry(idx.unit_remote_spans, &fx.x), ElementsAre(fx.remote));
  EXPECT_THAT(entry(idx.unit_endpoint_spans, &unit(fx.m, 3)), ElementsAre(fx.remote));
  EXPECT_THAT(entry(idx.unit_endpoint_spans, &unit(fx.m, 4)), ElementsAre(fx.remote));
  // Unit 5 is load-time code too but never ran K's body, so it gets no link.
  EXPECT_THAT(entry(idx.unit_endpoint_spans, &unit(fx.m, 5)), IsEmpty());
}

// Each case makes the heuristic refuse the link. Without any construction it stays silent;
// otherwise it logs how often the method was called and the class constructed, at load and in
// endpoints. Two load-time constructions pass in the test above, four are refused here.
TEST(UsageIndex, EndpointHeuristicDeclines) {
  struct Case {
    const char* label;
    std::function<void(EndpointFixture&)> setup;
    const char* log;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"never constructed at load", [](EndpointFixture&) {}, nullptr},
      {"four constructions at load", [](EndpointFixture& f) { f.constructed_by(4); },
       "svc.unit[2]: Method called in endpoint but doesnt appear like an endpoint method, calls=load:0 "
       "ctors=load:4,endpoint:0 span=GET /items"},
      {"constructed inside another remote span",
       [](EndpointFixture& f) {
         f.constructed_by(1);
         // The class body now runs inside a second remote span, which gives the endpoint:1 in the
         // expected message beside the one load-time constructor.
         f.span("remote", "POST /items", SpanResult::Ok, {&f.k});
       },
       "svc.unit[2]: Method called in endpoint but doesnt appear like an endpoint method, calls=load:0 "
       "ctors=load:1,endpoint:1 span=GET /items"},
      {"method called twice at load",
       [](EndpointFixture& f) {
         f.constructed_by(1);
         // Units 4 and 5 call the method itself while loading, hence calls=load:2 although the
         // class is constructed just once.
         f.collector(unit(f.m, 4)).units.insert(&f.x);
         f.collector(unit(f.m, 5)).units.insert(&f.x);
       },
       "svc.unit[2]: Method called in endpoint but doesnt appear like an endpoint method, calls=load:2 "
       "ctors=load:1,endpoint:0 span=GET /items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EndpointFixture fx;
    c.setup(fx);
    // Installed after the setup and before create, so the messages checked are those logged while
    // the index is built.
    vorn::log::CaptureSink logs;
    const UsageIndex idx = UsageIndex::create(fx.base);
    for (size_t i = 3; i < 7; ++i) {
      EXPECT_THAT(entry(idx.unit_endpoint_spans, &unit(fx.m, i)), Not(Contains(fx.remote)));
    }
    if (c.log != nullptr) {
      EXPECT_THAT(logs.messages(vorn::log::Level::Debug), Contains(c.log));
    } else {
      EXPECT_THAT(logs.messages(vorn::log::Level::Debug), IsEmpty());
    }
  }
}

// Fault: a child list that loops back, or a unit nested under many parents, must neither
// recurse forever nor visit the subtree once per path.
TEST(UsageIndex, RecursiveUnitsVisitEachUnitOncePerOwner) {
  SelectFixture fx;
  // A ladder of 64 rungs, each unit listing the next one twice: 2^64 paths.
  std::vector<testing::UnitSpec> specs;
  // Units 0 to 63 form the ladder; 64 and 65 are kept for the cycle.
  for (uint32_t i = 0; i < 66; ++i) specs.push_back({u128{i} + 1, i});
  SourceModuleCore* m = fx.base_module("m", "m.py", 1, 100, specs);
  for (uint32_t i = 0; i + 1 < 64; ++i) {
    unit(m, i).child_units.push_back(&unit(m, i + 1));
    unit(m, i).child_units.push_back(&unit(m, i + 1));
  }
  // And a cycle: 64 -> 65 -> 64.
  unit(m, 63).child_units.push_back(&unit(m, 64));
  unit(m, 64).child_units.push_back(&unit(m, 65));
  unit(m, 65).child_units.push_back(&unit(m, 64));
  CoverageSpan* t = fx.span("test", "t", SpanResult::Ok, {});
  t->collector.units_recursive.insert(&unit(m, 0));
  // Unit 65 owns 64 recursively, and the subtree of 64 leads back to 65 itself.
  fx.collector(unit(m, 65)).units_recursive.insert(&unit(m, 64));
  const UsageIndex idx = UsageIndex::create(fx.base);
  for (uint32_t i = 0; i < 66; ++i) {
    SCOPED_TRACE(i);
    // Exactly one entry for t in each unit, however many paths lead there, including units 64 and
    // 65 inside the cycle.
    EXPECT_THAT(entry(idx.unit_spans, &unit(m, i)), ElementsAre(t));
  }
  EXPECT_THAT(entry(idx.unit_users, &unit(m, 64)), ElementsAre(&unit(m, 65)));
  // Following the cycle makes unit 65 a user of itself, listed once.
  EXPECT_THAT(entry(idx.unit_users, &unit(m, 65)), ElementsAre(&unit(m, 65)));
}

}  // namespace
}  // namespace vorn::pgraph
