#include "pgraph/pgraph_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "pgraph/display_stack.h"
#include "pgraph/usage_flags.h"
#include "select_fixture.h"

namespace vorn::pgraph {
namespace {

using testing::SelectFixture;
using testing::unit;
using testing::UnitSpec;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(UsageFlags, FromSpanType) {
  struct Case {
    const char* typ;
    uint16_t bits;
  } cases[] = {
      {"cache", 0x1000},    {"subproc", 0x2000},  {"client", 0x4000}, {"server", 0x4000},
      {"consumer", 0x4000}, {"producer", 0x4000}, {"internal", 0x4000}, {"remote", 0x6000},
      {"test", 0x400},      {"Remote", 0x400},    {"", 0x400},         {"remote ", 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ);
    const UsageFlags f = UsageFlags::from_span_type(c.typ);
    EXPECT_EQ(f.bits, c.bits);
    EXPECT_EQ(f.out_of_process(), c.bits >= 0x2000);
  }
}

// app.py: body (global), f, g (calls f through static deps), h. Nothing changes between
// baseline and current, so the walks below start wherever a test puts them.
struct WalkFixture : SelectFixture {
  SourceModuleCore* app;
  CodeUnit *body, *f, *g, *h;

  WalkFixture() {
    const std::vector<UnitSpec> units = {{0x10, 0, 0}, {0x11, 10}, {0x12, 20}, {0x13, 30}};
    app = both("app", "app.py", 1, 40, units).first;
    body = &unit(app, 0);
    f = &unit(app, 1);
    g = &unit(app, 2);
    h = &unit(app, 3);
    g->add_static_dep(f);
  }
  void affect(CodeUnit* u) { walker->mark_unit_affected(registry, diff->map, *index, *u); }
  std::string explain() { return DisplayStack(*walker, diff->map).to_string(); }
};

TEST(PGraphWalker, InitResultsKeepsReusableOutcomesAndOutOfProcessSpans) {
  struct Case {
    const char* typ;
    SpanResult result;
    bool reusable;
  } cases[] = {
      {"test", SpanResult::NotSet, false},        {"test", SpanResult::Ok, true},
      {"test", SpanResult::Failed, false},        {"test", SpanResult::Error, false},
      {"test", SpanResult::SkippedInCode, true},  {"test", SpanResult::Killed, false},
      {"test", SpanResult::XPass, true},          {"test", SpanResult::XFail, true},
      {"test", SpanResult::SkippedByConfig, true}, {"test", SpanResult::InternalError, false},
      {"test", SpanResult::OkFlaky, true},        {"test", SpanResult::SkippedRedundant, true},
      {"test", SpanResult::SkippedAfterError, false}, {"test", SpanResult::Timeout, false},
      {"remote", SpanResult::Failed, true},       {"subproc", SpanResult::NotSet, true},
      {"server", SpanResult::Error, true},        {"cache", SpanResult::Failed, false},
  };
  SelectFixture fx;
  std::vector<std::pair<CoverageSpan*, bool>> spans;
  int n = 0;
  for (const Case& c : cases) spans.emplace_back(fx.span(c.typ, fmt::format("s{}", n++), c.result), c.reusable);
  fx.prepare();
  for (auto [span, reusable] : spans) {
    SCOPED_TRACE(span->display());
    EXPECT_EQ(fx.walker->reusable_spans.contains(span), reusable);
  }
}

TEST(PGraphWalker, StampsAndResets) {
  WalkFixture fx;
  CoverageSpan* t_g = fx.span("test", "t_g", SpanResult::Ok, {fx.g});
  CoverageSpan* t_f = fx.span("test", "t_f", SpanResult::Failed, {fx.f});
  fx.prepare();
  EXPECT_EQ(fx.walker->stamp, 1u);

  fx.affect(fx.f);
  ASSERT_THAT(fx.registry.names(), ElementsAre("t_g", "t_f"));
  EXPECT_TRUE(fx.registry.required[0].reusable);
  EXPECT_FALSE(fx.registry.required[1].reusable);  // failed in the baseline

  // The same change again in the same walk reaches nothing new; another unit that reaches
  // an already reported test span does not report it again.
  fx.affect(fx.f);
  fx.affect(fx.g);
  EXPECT_EQ(fx.registry.required.size(), 2u);

  // A new walk reaches them again, each with the chain of this walk; the passed test has
  // left the reusable set.
  fx.walker->reset_visits();
  EXPECT_EQ(fx.walker->stamp, 2u);
  EXPECT_THAT(fx.walker->affected_spans, IsEmpty());
  fx.affect(fx.g);
  ASSERT_THAT(fx.registry.names(), ElementsAre("t_g", "t_f", "t_g"));
  EXPECT_EQ(fx.registry.required[2].reason, "  test span t_g\n  calling modified function code unit: app.py[20..30)\n");
  EXPECT_FALSE(fx.registry.required[2].reusable);
  EXPECT_FALSE(fx.walker->reusable_spans.contains(t_g));
  EXPECT_FALSE(fx.walker->reusable_spans.contains(t_f));
  EXPECT_THAT(fx.walker->touched_modules, ElementsAre(fx.app));
  EXPECT_TRUE(fx.walker->stack.empty());
}

TEST(PGraphWalker, SymbolsReachReadersSpanReadersAndAliases) {
  WalkFixture fx;
  SymbolCore* x = fx.base_side.symbol(fx.app->inner->symtable, "x");
  SymbolCore* alias = fx.base_side.symbol(fx.base_side.child_scope(fx.app->inner->symtable, "C"), "x_alias");
  alias->add_alias_target(x);
  fx.body->add_assigned(x);
  fx.h->uses.insert(alias);
  CoverageSpan* reader = fx.span("test", "t_reads", SpanResult::Ok, {});
  reader->collector.symbols.insert(x);
  fx.span("test", "t_h", SpanResult::Ok, {fx.h});
  fx.prepare();

  fx.affect(fx.body);
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_reads", "t_h"));
  EXPECT_EQ(fx.reason_of("t_reads"),
            "  test span t_reads\n"
            "  using symbol x\n"
            "  assigned by modified global code unit: app.py[0..10)\n");
  EXPECT_EQ(fx.reason_of("t_h"),
            "  test span t_h\n"
            "  calling function code unit: app.py[30..40)\n"
            "  using symbol x_alias\n"
            "  using symbol x\n"
            "  assigned by modified global code unit: app.py[0..10)\n");
}

// Fault: a table read on one line of a function's branch (`_default_port[scheme]` where an
// explicit port is given) ran every test of the function, for a few that took the branch. A
// function's line reads reach the spans whose records name the value (its line's probe
// recorded it), those recorded without such probes (an older record: bit clear), what it may
// write, and the code that ran it at import; not the other spans that ran it. A value it also
// reads otherwise (`uses` without `line_reads`) reaches all of them, as does the function's
// own change.
TEST(PGraphWalker, LineReadReachesTheSpansThatRanTheLine) {
  struct Case {
    const char* label;
    bool line_read;
    bool change_function;
    std::vector<std::string> tests;
  } cases[] = {
      {"read on a recorded line", true, false, {"t_line", "t_old", "t_writer_reader", "t_import"}},
      {"read by the whole unit", false, false, {"t_line", "t_branchless", "t_old", "t_writer_reader", "t_import"}},
      {"the function itself changed", true, true, {"t_line", "t_branchless", "t_old", "t_writer_reader", "t_import"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WalkFixture fx;
    SymbolCore* table = fx.base_side.symbol(fx.app->inner->symtable, "TABLE");
    SymbolCore* cache = fx.base_side.symbol(fx.app->inner->symtable, "CACHE");
    fx.g->static_deps.clear();
    fx.body->add_assigned(table);
    fx.h->flags = kUnitFunction;
    fx.h->uses.insert(table);
    if (c.line_read) fx.h->line_reads.push_back(table);
    fx.h->add_assigned(cache);  // it may fill a module-level cache from the table
    fx.g->uses.insert(cache);
    fx.collector(*fx.f).units.insert(fx.h);  // f's `def` ran h at import
    CoverageSpan* line = fx.span("test", "t_line", SpanResult::Ok, {fx.h});
    line->collector.symbols.insert(table);
    CoverageSpan* branchless = fx.span("test", "t_branchless", SpanResult::Ok, {fx.h});
    fx.span("test", "t_old", SpanResult::Ok, {fx.h});
    fx.span("test", "t_writer_reader", SpanResult::Ok, {fx.g});
    fx.span("test", "t_import", SpanResult::Ok, {fx.f});
    for (CoverageSpan* s : {line, branchless}) s->flags |= kSpanLineReads;
    fx.prepare();

    if (c.change_function) fx.affect(fx.h);
    else fx.affect(fx.body);
    EXPECT_THAT(fx.registry.names(), UnorderedElementsAreArray(c.tests));
    EXPECT_TRUE(fx.walker->stack.empty());
  }
}

// Fault: a module keeps what its first caller computed (`get()` appends `load()` to
// `_INSTANCE`; `load()` reads `FILENAME`). Only the first test in each process ran `load()`;
// the later ones read `_INSTANCE[0]`, and a change of `FILENAME` reached the first alone.
// A span a change reaches that also ran a function writing state reaches that function, and
// through the state every reader of it: the later tests, and code reading the state without
// the writer. Once per span, not again from what a writer reaches (an unrelated cache those
// tests also filled stays out).
TEST(PGraphWalker, StateWrittenInASpanReachesTheTestsReadingIt) {
  enum Shape { kContainer, kFunctionAttribute, kClassLevel, kGlobal, kUnflagged };
  struct Case {
    const char* label;
    Shape shape;
    bool change_load;  // load() itself changed, not the constant it reads
    std::vector<std::string> tests;
  } cases[] = {
      {"a module-level container filled", kContainer, false, {"t_first", "t_later", "t_peek"}},
      {"the filling code changed", kContainer, true, {"t_first", "t_later", "t_peek"}},
      {"an attribute set on the function", kFunctionAttribute, false, {"t_first", "t_later"}},
      {"a class-level name read through cls or an instance", kClassLevel, false, {"t_first", "t_later", "t_peek"}},
      {"a global rebound", kGlobal, false, {"t_first", "t_later", "t_peek"}},
      {"no state flagged (a graph from before)", kUnflagged, false, {"t_first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SelectFixture fx;
    // body (FILENAME), load, get, peek, fill (another cache), other (its reader)
    const std::vector<UnitSpec> units = {{0x10, 0, 0}, {0x11, 10}, {0x12, 20}, {0x13, 30}, {0x14, 40}, {0x15, 50}};
    SourceModuleCore* app = fx.both("app", "app.py", 1, 60, units).first;
    CodeUnit &body = unit(app, 0), &load = unit(app, 1), &get = unit(app, 2), &peek = unit(app, 3);
    CodeUnit &fill = unit(app, 4), &other = unit(app, 5);
    ScopeCore& top = app->inner->symtable;
    SymbolCore* filename = fx.base_side.symbol(top, "FILENAME");
    body.add_assigned(filename);
    load.uses.insert(filename);
    load.line_reads.push_back(filename);
    SymbolCore* state = nullptr;
    switch (c.shape) {
      case kContainer:
      case kGlobal:
      case kUnflagged: state = fx.base_side.symbol(top, c.shape == kGlobal ? "_TABLE" : "_INSTANCE"); break;
      case kFunctionAttribute: state = fx.base_side.symbol(top, "get"); break;
      case kClassLevel: state = fx.base_side.symbol(fx.base_side.child_scope(top, "Registry"), "_names"); break;
    }
    if (c.shape != kUnflagged) state->flags |= kSymbolState;
    get.add_assigned(state);
    if (c.shape == kClassLevel) {
      get.attr_names.push_back(attr_name_key("_names"));
      peek.attr_names.push_back(attr_name_key("_names"));
    } else if (c.shape != kFunctionAttribute) {
      get.uses.insert(state);
      peek.uses.insert(state);
    }
    SymbolCore* memo = fx.base_side.symbol(top, "_MEMO");
    memo->flags |= kSymbolState;
    fill.add_assigned(memo);
    other.uses.insert(memo);
    CoverageSpan* first = fx.span("test", "t_first", SpanResult::Ok, {&get, &load});
    first->collector.symbols.insert(filename);  // its probe recorded the read
    fx.span("test", "t_later", SpanResult::Ok, {&get, &fill});
    fx.span("test", "t_peek", SpanResult::Ok, {&peek});
    fx.span("test", "t_other", SpanResult::Ok, {&other});
    for (auto& e : fx.base.spans) e.value->flags |= kSpanLineReads;
    fx.prepare();

    fx.walker->mark_unit_affected(fx.registry, fx.diff->map, *fx.index, c.change_load ? load : body);
    EXPECT_THAT(fx.registry.names(), UnorderedElementsAreArray(c.tests));
    EXPECT_TRUE(fx.walker->stack.empty());
    if (c.shape == kContainer && !c.change_load) {
      EXPECT_EQ(fx.reason_of("t_later"),
                "  test span t_later\n"
                "  calling function code unit: app.py[20..30)\n"
                "  calling test span t_first\n"
                "  using symbol FILENAME\n"
                "  assigned by modified global code unit: app.py[0..10)\n");
    }
  }
}

// A writer can only have run the changed code in its call when its module is, or imports,
// the module of a unit on the chain: a cache of a module that imports nothing of the change,
// filled in the same test, stays out (mpmath's constants, cached in every test of its
// functions, ran 48 tests for an interval change whose ideal is 1).
TEST(PGraphWalker, StateWriterOnlyFromAModuleReachingTheChange) {
  SelectFixture fx;
  SourceModuleCore* app = fx.both("app", "app.py", 1, 20, {{0x10, 0, 0}, {0x11, 10}}).first;
  SourceModuleCore* cache = fx.both("cache", "cache.py", 2, 10, {{0x21, 0}}).first;
  SourceModuleCore* other = fx.both("other", "other.py", 3, 10, {{0x31, 0}}).first;
  cache->inner->imported_mods.insert(app->inner);
  CodeUnit &body = unit(app, 0), &load = unit(app, 1), &get = unit(cache, 0), &fill = unit(other, 0);
  SymbolCore* filename = fx.base_side.symbol(app->inner->symtable, "FILENAME");
  body.add_assigned(filename);
  load.uses.insert(filename);
  for (auto [writer, name] : {std::pair{&get, "_INSTANCE"}, std::pair{&fill, "_MEMO"}}) {
    SymbolCore* state = fx.base_side.symbol(writer->module->inner->symtable, name);
    state->flags |= kSymbolState;
    writer->add_assigned(state);
    writer->uses.insert(state);
  }
  fx.span("test", "t_first", SpanResult::Ok, {&get, &load, &fill});
  fx.span("test", "t_later", SpanResult::Ok, {&get});
  fx.span("test", "t_memo", SpanResult::Ok, {&fill});
  fx.prepare();

  fx.walker->mark_unit_affected(fx.registry, fx.diff->map, *fx.index, body);
  EXPECT_THAT(fx.registry.names(), UnorderedElementsAre("t_first", "t_later"));
  EXPECT_TRUE(fx.walker->stack.empty());
}

// Fault: a changed class body (a class-level dict read as self._map[k], a NamedTuple field
// default) reached only the readers of the attribute by name, and none reads it so: the
// methods of the class and the readers of the class's name must be reached too.
TEST(PGraphWalker, ClassBodyReachesItsMethodsAndTheReadersOfItsName) {
  WalkFixture fx;
  fx.g->flags = kUnitClass;
  fx.h->flags = kUnitMethod;
  fx.h->parent_class = fx.g;
  SymbolCore* cls = fx.base_side.symbol(fx.app->inner->symtable, "C");
  SymbolCore* table = fx.base_side.symbol(fx.base_side.child_scope(fx.app->inner->symtable, "C"), "table");
  fx.g->add_assigned(table);
  fx.span("test", "t_method", SpanResult::Ok, {fx.h});
  CoverageSpan* by_name = fx.span("test", "t_name", SpanResult::Ok, {});
  by_name->collector.symbols.insert(cls);
  // f hands the class on uncalled (`registry = {"c": C}`): whoever builds it from there
  // runs no code of the class's own that a record would show.
  fx.f->uncalled_refs.insert(cls);
  fx.span("test", "t_handed", SpanResult::Ok, {fx.f});
  fx.span("test", "t_other", SpanResult::Ok, {fx.body});
  fx.prepare();

  fx.affect(fx.g);
  EXPECT_THAT(fx.registry.names(), UnorderedElementsAre("t_method", "t_name", "t_handed"));
}

// Fault: nothing told which modules' import-time code a change reached, so the test modules
// importing them were not collected again and an import that now fails went unseen. A
// module-level statement or class body runs at import, and so does a function unit with a
// record of its own (its `def` ran something); a function run at import is reached through
// the statement that called it, whose module is the one marked.
TEST(PGraphWalker, ImportModulesAreThoseWhoseImportTimeCodeWasReached) {
  struct Case {
    const char* label;
    int changed;  // 0: app's body, 1: lib's function called by app's body at import, 2: app's
                  // h, run by nothing at import, 3: app's g, whose `def` ran lib's function
    std::vector<std::string> modules;
  } cases[] = {
      {"module-level statement", 0, {"app"}},
      {"function called at import", 1, {"app"}},
      {"function not run at import", 2, {}},
      {"def that ran code at import", 3, {"app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WalkFixture fx;
    auto [lib, lib_live] = fx.both("lib", "lib.py", 1, 10, {{0x20, 0}});
    (void)lib_live;
    fx.g->static_deps.clear();
    fx.collector(*fx.body).units.insert(&unit(lib, 0));
    fx.collector(*fx.g);
    fx.prepare();
    CodeUnit* changed[] = {fx.body, &unit(lib, 0), fx.h, fx.g};
    fx.affect(changed[c.changed]);
    std::vector<std::string> names;
    for (const SourceModuleCore* m : fx.walker->import_modules) names.emplace_back(m->inner->name);
    EXPECT_EQ(names, c.modules);
    auto [result, report] = std::move(*fx.walker).into_result();
    EXPECT_EQ(result.import_modules.size(), c.modules.size());
  }
}

// Fault: `locals().update({...})` at module level binds names no analysis sees, and tests read
// them through the module object (`vars(m)`, `from pkg import m as x`); a changed constant the
// statement reads reached nothing. Such a statement assigns its module's `__dict__`, and then
// every module importing the module or binding one of its names is affected, and the code
// holding the module object or a package above it (a reader of its `__dict__`). A graph that
// records no such reader (made before the analysis recorded them) takes every module holding
// the module, one of its names or a package above it. An ordinary statement keeps its
// precision. Toolz showed the excess: every module running `from . import x` imports the
// package, so a change to `curried/operator.py` ran every test of `functoolz`.
TEST(PGraphWalker, NamespaceWriterReachesWhatHoldsTheModule) {
  struct Case {
    const char* label;
    bool writes_namespace;
    bool object_reads;  // the graph records the units holding a module object
    std::vector<std::string> tests;
  } cases[] = {
      {"locals().update, readers of the module object", true, true,
       {"t_import", "t_from_pkg", "t_from_name", "t_walks_pkg"}},
      {"locals().update, graph without them", true, false,
       {"t_import", "t_from_pkg", "t_from_name", "t_parent", "t_unread_alias", "t_walks_pkg"}},
      {"ordinary statement", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SelectFixture fx;
    // pkg/ops.py: IGNORE = {...}; locals().update(...); x = 1
    SourceModuleCore* ops = fx.both("pkg.ops", "pkg/ops.py", 1, 30, {{0x10, 0, 0}, {0x11, 10, 0}, {0x12, 20, 0}}).first;
    ScopeCore& ops_scope = ops->inner->symtable;
    SymbolCore* ignore = fx.base_side.symbol(ops_scope, "IGNORE");
    SymbolCore* dict = fx.base_side.symbol(ops_scope, "__dict__");
    SymbolCore* x = fx.base_side.symbol(ops_scope, "x");
    unit(ops, 0).add_assigned(ignore);
    unit(ops, 1).uses.insert(ignore);
    if (c.writes_namespace) unit(ops, 1).add_assigned(dict);
    unit(ops, 2).add_assigned(x);
    // pkg/__init__.py: from . import ops
    SourceModuleCore* pkg = fx.both("pkg", "pkg/__init__.py", 2, 10, {{0x20, 0, kUnitFromImport}}).first;
    SymbolCore* ops_name = fx.base_side.symbol(pkg->inner->symtable, "ops");
    SymbolCore* pkg_dict = fx.base_side.symbol(pkg->inner->symtable, "__dict__");
    unit(pkg, 0).add_assigned(ops_name);
    // A test module per way of holding it: each a from-import or import statement and a test.
    auto test_module = [&](std::string_view name, uint8_t tag) {
      const std::string rel = fmt::format("tests/{}.py", name);
      SourceModuleCore* m = fx.both(name, rel, tag, 20, {{u128(0x30 + tag), 0, kUnitFromImport}, {u128(0x40 + tag), 10}}).first;
      fx.span("test", fmt::format("t_{}", name), SpanResult::Ok, {&unit(m, 1)});
      return m;
    };
    test_module("import", 3)->inner->imported_mods.insert(ops->inner);  // import pkg.ops
    auto from_pkg = [&](std::string_view name, uint8_t tag) {  // from pkg import ops as cop
      SourceModuleCore* m = test_module(name, tag);
      SymbolCore* cop = fx.base_side.symbol(m->inner->symtable, "cop");
      cop->add_alias_target(ops_name);
      unit(m, 0).add_assigned(cop);
      m->inner->imported_mods.insert(pkg->inner);
      return m;
    };
    SourceModuleCore* reads = from_pkg("from_pkg", 4);  // vars(cop)
    if (c.object_reads) unit(reads, 1).uses.insert(dict);
    from_pkg("unread_alias", 9);  // cop.x: a name of its own
    SourceModuleCore* from_name = test_module("from_name", 5);  // from pkg.ops import x
    SymbolCore* x_alias = fx.base_side.symbol(from_name->inner->symtable, "x");
    x_alias->add_alias_target(x);
    unit(from_name, 0).add_assigned(x_alias);
    test_module("parent", 6)->inner->imported_mods.insert(pkg->inner);  // import pkg; pkg.other()
    SourceModuleCore* walks = test_module("walks_pkg", 10);  // import pkg; dir(pkg)
    walks->inner->imported_mods.insert(pkg->inner);
    if (c.object_reads) unit(walks, 1).uses.insert(pkg_dict);
    SourceModuleCore* other = fx.both("other", "other.py", 7, 10, {{0x50, 0, 0}}).first;
    test_module("other", 8)->inner->imported_mods.insert(other->inner);
    fx.prepare();

    fx.walker->mark_unit_affected(fx.registry, fx.diff->map, *fx.index, unit(ops, 0));
    EXPECT_THAT(fx.registry.names(), ::testing::UnorderedElementsAreArray(c.tests));
  }
}

// Fault: a helper outside the project (on PYTHONPATH) runs `import pkg` and reads `pkg.ZERO`
// in code no probe sees; the tests calling the helper recorded nothing of pkg, and a change to
// `ZERO = offset(0)` or to `offset` ran none of them. A module outside the project that
// imported pkg stands for every reader it has: the modules importing it, whichever unit of pkg
// changed; a test module importing neither stays unselected.
TEST(PGraphWalker, OutsideModuleImportingTheProjectReachesItsImporters) {
  struct Case {
    const char* label;
    bool recorded;  // the helper's import of pkg is in the graph
    int changed;    // 0: ZERO = offset(0), 1: offset's body
    std::vector<std::string> tests;
  } cases[] = {
      {"module-level value read through the helper", true, 0, {"t_helper"}},
      {"function the helper's value came from", true, 1, {"t_helper", "t_pkg"}},
      {"graph without the edge", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SelectFixture fx;
    // pkg/__init__.py: def offset(x) (unit 1); ZERO = offset(0) (unit 0 stands for the body)
    SourceModuleCore* pkg = fx.both("pkg", "pkg/__init__.py", 1, 20, {{0x10, 0, 0}, {0x11, 10}}).first;
    fx.collector(unit(pkg, 0)).units.insert(&unit(pkg, 1));
    ModuleCore* helper = fx.base_bin("helper", "helper.py", 2);
    fx.live_bin("helper", "helper.py", 2);
    if (c.recorded) helper->imported_mods.insert(pkg->inner);
    auto test_module = [&](std::string_view name, uint8_t tag, ModuleCore* imports) {
      SourceModuleCore* m = fx.both(name, fmt::format("tests/{}.py", name), tag, 20,
                                    {{u128(0x30 + tag), 0, kUnitFromImport}, {u128(0x40 + tag), 10}}).first;
      if (imports != nullptr) m->inner->imported_mods.insert(imports);
      fx.span("test", fmt::format("t_{}", name), SpanResult::Ok, {&unit(m, 1)});
      return m;
    };
    test_module("helper", 3, helper);
    SourceModuleCore* direct = test_module("pkg", 4, pkg->inner);  // calls offset
    unit(direct, 1).ensure_collector(*fx.base_side.arena).units.insert(&unit(pkg, 1));
    test_module("other", 5, nullptr);
    fx.prepare();
    fx.walker->mark_unit_affected(fx.registry, fx.diff->map, *fx.index, unit(pkg, c.changed));
    EXPECT_THAT(fx.registry.names(), ::testing::UnorderedElementsAreArray(c.tests));
  }
}

TEST(PGraphWalker, SymbolWithoutWriterIsMarkedUnderUnknownModule) {
  WalkFixture fx;
  SymbolCore* x = fx.base_side.symbol(fx.app->inner->symtable, "lonely");
  fx.prepare();
  vorn::log::CaptureSink logs;
  fx.walker->mark_symbol_affected(fx.registry, fx.diff->map, *fx.index, *x);
  EXPECT_THAT(logs.messages(),
              Contains("Cannot find symbol writer module for symbol lonely, might be a module symbol"));
  EXPECT_THAT(logs.messages(), Contains("Symbol marked: <unknown>.lonely"));
  SymbolCore* y = fx.base_side.symbol(fx.app->inner->symtable, "written");
  fx.h->add_assigned(y);
  UsageIndex index = UsageIndex::create(fx.diff->baseline);
  fx.walker->mark_symbol_affected(fx.registry, fx.diff->map, index, *y);
  EXPECT_THAT(logs.messages(), Contains("Symbol marked: app.written"));
}

TEST(PGraphWalker, LoadTimeReferencesEndpointsAndAssignments) {
  WalkFixture fx;
  // Load-time body refers to f without calling it; f is assigned by the function unit f
  // itself (its def), and a remote request runs f.
  SymbolCore* f_sym = fx.base_side.symbol(fx.app->inner->symtable, "f");
  fx.f->add_assigned(f_sym);
  fx.body->uncalled_refs.insert(f_sym);
  CoverageSpan* request = fx.span("remote", "GET /", SpanResult::Ok, {fx.f});
  CoverageSpan* caller = fx.span("test", "t_client", SpanResult::Ok, {});
  caller->collector.called_spans.insert(request);
  // A from-import unit (h) assigns an import binding and a plain symbol; only the plain
  // one is followed. Its collector's assignments are followed too.
  fx.h->flags = kUnitFromImport;
  SymbolCore* bound = fx.base_side.symbol(fx.app->inner->symtable, "bound");
  bound->add_alias_target(f_sym);
  SymbolCore* plain = fx.base_side.symbol(fx.app->inner->symtable, "plain");
  SymbolCore* by_collector = fx.base_side.symbol(fx.app->inner->symtable, "by_collector");
  fx.h->add_assigned(bound);
  fx.h->add_assigned(plain);
  fx.collector(*fx.h).assigns.insert(by_collector);
  CoverageSpan* t_bound = fx.span("test", "t_bound", SpanResult::Ok, {});
  t_bound->collector.symbols.insert(bound);
  CoverageSpan* t_plain = fx.span("test", "t_plain", SpanResult::Ok, {});
  t_plain->collector.symbols.insert(plain);
  CoverageSpan* t_coll = fx.span("test", "t_coll", SpanResult::Ok, {});
  t_coll->collector.symbols.insert(by_collector);
  fx.prepare();

  fx.affect(fx.body);
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_client"));
  EXPECT_EQ(fx.reason_of("t_client"),
            "  test span t_client\n"
            "  calling remote span GET /\n"
            "  calling modified global code unit: app.py[0..10)\n");
  // The remote span is out of process: reusable whatever happens, until reached.
  EXPECT_FALSE(fx.walker->reusable_spans.contains(request));

  fx.walker->reset_visits();
  fx.affect(fx.h);
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_client", "t_plain", "t_coll"));
}

// Fault: the used walk of the tests the selector picks itself runs under stamp 1, and so
// does the first affected walk unless visits are reset in between; the units the used walk
// reached would then count as already affected.
TEST(PGraphWalker, AffectedWalkAfterUsedWalkStillReachesTests) {
  WalkFixture fx;
  CoverageSpan* picked = fx.span("test", "t_picked", SpanResult::Ok, {fx.g});
  fx.span("test", "t_other", SpanResult::Ok, {fx.f});
  fx.prepare();
  fx.registry.mark_selected("t_picked", *fx.walker->report.job, "picked");
  fx.walker->mark_span_used(*picked, *fx.index);
  EXPECT_EQ(fx.walker->unit_stamps[fx.f->flat_index], fx.walker->stamp);  // reached through g's deps

  fx.affect(fx.f);
  EXPECT_THAT(fx.registry.names(), UnorderedElementsAre("t_picked", "t_other"));
}

// Fault: symbols outside the module scopes (here in a binary module's table) are not
// numbered; they must not share one visit slot.
TEST(PGraphWalker, UnnumberedSymbolsHaveTheirOwnVisits) {
  WalkFixture fx;
  ModuleCore* ext = fx.base_bin("ext", "ext.so", 1);
  SymbolCore* a = fx.base_side.symbol(ext->symtable, "a");
  SymbolCore* b = fx.base_side.symbol(ext->symtable, "b");
  // The module body patches both attributes of the extension; each test reads one.
  fx.collector(*fx.body).assigns.insert(a);
  fx.collector(*fx.body).assigns.insert(b);
  fx.span("test", "t_a", SpanResult::Ok, {})->collector.symbols.insert(a);
  fx.span("test", "t_b", SpanResult::Ok, {})->collector.symbols.insert(b);
  fx.prepare();
  EXPECT_EQ(a->flat_index, 0u);
  EXPECT_EQ(b->flat_index, 0u);

  fx.affect(fx.body);
  EXPECT_THAT(fx.registry.names(), UnorderedElementsAre("t_a", "t_b"));
  EXPECT_FALSE(fx.walker->visit_symbol(*a));
  fx.walker->reset_visits();
  EXPECT_TRUE(fx.walker->visit_symbol(*a));
  EXPECT_TRUE(fx.walker->visit_symbol(*b));
  EXPECT_FALSE(fx.walker->visit_symbol(*b));
}

TEST(PGraphWalker, UsedWalkMarksWhatASpanRan) {
  WalkFixture fx;
  auto [lib, lib_live] = fx.both("lib", "lib.py", 1, 20, {{0x20, 0, 0}, {0x21, 10}});
  (void)lib_live;
  auto [other, other_live] = fx.both("other", "other.py", 1, 10, {{0x30, 0, 0}});
  (void)other_live;
  SymbolCore* target = fx.base_side.symbol(lib->inner->symtable, "target");
  SymbolCore* name = fx.base_side.symbol(fx.app->inner->symtable, "name");
  name->add_alias_target(target);
  unit(lib, 1).add_assigned(target);  // the writer of the target must run
  fx.h->uses.insert(name);
  fx.g->child_units.push_back(fx.h);
  CoverageSpan* inner = fx.span("fixture", "fx", SpanResult::Ok, {&unit(other, 0)});
  CoverageSpan* t = fx.span("test", "t", SpanResult::Ok, {});
  t->collector.units_recursive.insert(fx.g);
  t->collector.called_spans.insert(inner);
  fx.prepare();

  fx.walker->mark_span_used(*t, *fx.index);
  const uint32_t s = fx.walker->stamp;
  auto stamped = [&](CodeUnit* u) { return fx.walker->unit_stamps[u->flat_index] == s; };
  EXPECT_TRUE(stamped(fx.g));
  EXPECT_TRUE(stamped(fx.f));  // static dependency of g
  EXPECT_TRUE(stamped(fx.h));  // child of a recursively used unit
  EXPECT_TRUE(stamped(&unit(lib, 1)));
  EXPECT_TRUE(stamped(&unit(other, 0)));
  EXPECT_FALSE(stamped(fx.body));
  EXPECT_FALSE(stamped(&unit(lib, 0)));
  EXPECT_FALSE(fx.walker->visit_symbol(*target));
  EXPECT_EQ(fx.walker->span_stamps.at(inner), s);
  EXPECT_THAT(fx.walker->touched_modules, UnorderedElementsAre(fx.app, lib, other));
  EXPECT_THAT(fx.registry.required, IsEmpty());

  auto [result, report] = std::move(*fx.walker).into_result();
  EXPECT_THAT(result.touched_modules, UnorderedElementsAre(fx.app, lib, other));
  EXPECT_EQ(result.reusable_spans.size(), 2u);
  EXPECT_EQ(report.job->pretty_id, "job-1");
}

TEST(DisplayStack, LinesPerEntryKind) {
  struct Case {
    const char* label;
    uint8_t flags;
    const char* below_span;    // the unit's line under a span
    const char* below_symbol;  // the unit's line under a symbol
  } cases[] = {
      {"function", kUnitFunction, "  calling function code unit: app.py[10..20)\n",
       "  assigned by function code unit: app.py[10..20)\n"},
      {"class", kUnitClass, "  constructing class code unit: app.py[10..20)\n",
       "  constructing class code unit: app.py[10..20)\n"},
      {"registry member", kUnitRegistryItem, "  using registry-member code unit: app.py[10..20)\n",
       "  using registry-member code unit: app.py[10..20)\n"},
      {"registry", kUnitRegistry, "  calling registry code unit: app.py[10..20)\n",
       "  assigned by registry code unit: app.py[10..20)\n"},
      {"global", kUnitHasRegistry | kUnitMethod, "  calling global code unit: app.py[10..20)\n",
       "  assigned by global code unit: app.py[10..20)\n"},
      {"first match wins", kUnitFunction | kUnitClass | kUnitRegistry,
       "  calling function code unit: app.py[10..20)\n", "  assigned by function code unit: app.py[10..20)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WalkFixture fx;
    fx.f->flags = c.flags;
    SymbolCore* s = fx.base_side.symbol(fx.app->inner->symtable, "s");
    CoverageSpan* t = fx.span("test", "t", SpanResult::Ok, {});
    fx.prepare();
    ExplainStack& st = fx.walker->stack;
    st.push(ExplainUnit{fx.h});  // the oldest entry: the change
    st.push(ExplainUnit{fx.f});
    st.push(ExplainSpan{t});
    EXPECT_EQ(fx.explain(), std::string("  test span t\n") + c.below_span +
                                "  calling modified function code unit: app.py[30..40)\n");
    st.pop();
    st.push(ExplainSymbol{s});
    EXPECT_EQ(fx.explain(), std::string("  using symbol s\n") + c.below_symbol +
                                "  calling modified function code unit: app.py[30..40)\n");
  }
}

TEST(DisplayStack, ModulesAndUnknownUnits) {
  WalkFixture fx;
  SourceModuleCore* gone = fx.base_module("gone", "gone.py", 1, 10, {{0x90, 0, kUnitFunction}});
  ModuleCore* ext = fx.base_bin("ext", "ext.so", 1);
  CoverageSpan* fixture = fx.span("fixture", "db", SpanResult::Ok, {});
  CoverageSpan* t = fx.span("test", "t", SpanResult::Ok, {});
  fx.prepare();
  ExplainStack& st = fx.walker->stack;
  st.push(ExplainBinaryModule{ext});
  st.push(ExplainDeletedModule{gone});
  st.push(ExplainUnit{&unit(gone, 0)});
  st.push(ExplainSpan{fixture});
  st.push(ExplainSpan{t});
  EXPECT_EQ(fx.explain(),
            "  test span t\n"
            "  calling fixture span db\n"
            "  calling deleted code unit: gone[0]\n"
            "  deleted module gone: ProjectUri(host/select/repo):gone.py\n"
            "  modified binary module ext:ext.so\n");
}

TEST(PGraphWalkerDeathTest, MisuseIsFatal) {
  WalkFixture fx;
  fx.span("test", "t", SpanResult::Ok, {});
  fx.prepare();
  CodeUnit& u = *fx.h;
  u.flat_index = 1000;
  EXPECT_DEATH(fx.affect(&u), "fatal: index out of bounds");
  u.flat_index = 3;
  // A walk started from inside an explanation.
  fx.loader.on_format = [&] { fx.walker->stack.push(ExplainUnit{fx.f}); };
  EXPECT_DEATH(
      {
        fx.walker->stack.push(ExplainUnit{fx.g});
        fx.explain();
      },
      "fatal: already borrowed: explanation stack");
}

}  // namespace
}  // namespace vorn::pgraph
