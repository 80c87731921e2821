// A baseline and a current graph per kind of change, driven through the diff, the usage
// index and the affected walks as the selector drives them: each case checks exactly which
// tests are required and why.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "base/log.h"
#include "select_fixture.h"

namespace vorn::pgraph {
namespace {

using testing::SelectFixture;
using testing::unit;
using testing::UnitSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint8_t kMethod = kUnitFunction | kUnitMethod;

// app.py: module body, then functions f, g and h; g depends statically on f. Tests: t_g ran
// g and f and passed, t_f ran f and failed, t_h ran h and passed.
struct AppFixture : SelectFixture {
  SourceModuleCore* app = nullptr;
  // Each entry is a hash, a start offset and optional unit flags. Without flags the unit is a
  // function; flags 0 make it the module body. A unit runs up to the start of the next one and the
  // last one up to the module size, so with size 40 f covers [10..20), g [20..30) and h [30..40).
  const std::vector<UnitSpec> base_units = {{0x100, 0, 0}, {0x101, 10}, {0x102, 20}, {0x103, 30}};

  AppFixture() {
    app = base_module("app", "app.py", 1, 40, base_units);
    // Ordinals are positions in base_units, so a unit inserted ahead of these would rewire the
    // dependency and the spans below.
    unit(app, 2).add_static_dep(&unit(app, 1));
    // t_g lists both g and f, so a change in f can reach it by two routes. It is still required
    // once, with the route that gets there first as its reason.
    span("test", "t_g", SpanResult::Ok, {&unit(app, 2), &unit(app, 1)});
    span("test", "t_f", SpanResult::Failed, {&unit(app, 1)});
    span("test", "t_h", SpanResult::Ok, {&unit(app, 3)});
  }
};

TEST(Selection, UnitBodyModified) {
  AppFixture fx;
  // f grew by five bytes: g and h move down.
  SourceModuleCore* cur = fx.live_module("app", "app.py", 2, 45, {{0x100, 0, 0}, {0x201, 10}, {0x102, 25}, {0x103, 35}});
  fx.run();

  ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
  // Hunks hold half-open ordinal ranges, baseline first and current second. The hashes 0x100,
  // 0x102 and 0x103 still match while 0x101 became 0x201, which leaves baseline [1, 2) replaced by
  // current [1, 2).
  EXPECT_THAT(fx.diff->module_diffs[0].units.hunks, ElementsAre(DiffHunk{{1, 2}, {1, 2}}));
  EXPECT_EQ(fx.diff->unit_maps[0].current, cur);
  // This table is indexed by current ordinal and gives the baseline one; the mapper's table below
  // is indexed by baseline ordinal and gives the current one. They look alike here because both
  // sides have four units; UnitAddedRequiresNothing, with five against four, tells them apart.
  EXPECT_THAT(fx.diff->unit_maps[0].baseline_ordinals, ElementsAre(0u, kDeletedOrdinal, 2u, 3u));
  EXPECT_THAT(fx.diff->map.mappers.at(fx.app->inner).ordinals, ElementsAre(0u, kDeletedOrdinal, 2u, 3u));
  // The run writes current positions into the baseline units, so that reasons point into the file
  // as it is now: g moves from 20 to 25, and f is reported as [10..25) although it ended at 20 in
  // the baseline.
  EXPECT_EQ(unit(fx.app, 2).start, SourceOffset(25));
  // A modified unit counts once as removed and once as added, 1 + 1. A purely added unit counts 1,
  // and shifted units count 0.
  EXPECT_EQ(fx.walker->report.changes, 2u);
  EXPECT_THAT(fx.unchanged, IsEmpty());

  // t_g is reached through g (which depends on f) before t_f is reached from f directly.
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_g", "t_f"));
  // A reason reads from the test down to the change, one line per step: t_g ran g, and g depends
  // on f, which was modified.
  EXPECT_EQ(fx.registry.required[0].reason,
            "  test span t_g\n"
            "  calling function code unit: app.py[25..35)\n"
            "  calling modified function code unit: app.py[10..25)\n");
  EXPECT_TRUE(fx.registry.required[0].reusable);
  EXPECT_EQ(fx.registry.required[1].reason,
            "  test span t_f\n"
            "  calling modified function code unit: app.py[10..25)\n");
  EXPECT_FALSE(fx.registry.required[1].reusable);  // it failed in the baseline
  EXPECT_EQ(fx.registry.required[0].job, fx.walker->report.job.get());
}

// A new unit has no baseline counterpart, so no recorded span can have run it and the addition by
// itself requires no test. It still has to show up as a change, and the units after it must keep
// their pairing.
TEST(Selection, UnitAddedRequiresNothing) {
  AppFixture fx;
  fx.live_module("app", "app.py", 2, 50, {{0x100, 0, 0}, {0x101, 10}, {0x300, 20}, {0x102, 30}, {0x103, 40}});
  fx.run();

  ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
  EXPECT_THAT(fx.diff->module_diffs[0].units.hunks, ElementsAre(DiffHunk{{2, 2}, {2, 3}}));
  // The new unit sits at current ordinal 2, which leaves a hole there in the table indexed by
  // current ordinal. The mapper has four entries and no hole: g goes from 2 to 3 and h from 3 to
  // 4.
  EXPECT_THAT(fx.diff->unit_maps[0].baseline_ordinals, ElementsAre(0u, 1u, kDeletedOrdinal, 2u, 3u));
  EXPECT_THAT(fx.diff->map.mappers.at(fx.app->inner).ordinals, ElementsAre(0u, 1u, 3u, 4u));
  EXPECT_EQ(fx.walker->report.changes, 1u);
  EXPECT_THAT(fx.registry.names(), IsEmpty());
}

TEST(Selection, UnitRemoved) {
  AppFixture fx;
  fx.live_module("app", "app.py", 2, 30, {{0x100, 0, 0}, {0x101, 10}, {0x103, 20}});
  fx.run();

  ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
  EXPECT_THAT(fx.diff->module_diffs[0].units.hunks, ElementsAre(DiffHunk{{2, 3}, {2, 2}}));
  // The removed unit takes its predecessor's place.
  EXPECT_EQ(unit(fx.app, 2).start, SourceOffset(10));
  EXPECT_EQ(unit(fx.app, 2).start_line, unit(fx.app, 1).start_line);
  // t_f ran f but not g, and nothing leads from a removed g to f, on which it merely depended.
  // That t_f failed in the baseline does not require it either: a failure affects reuse, not
  // selection.
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_g"));
  EXPECT_EQ(fx.reason_of("t_g"),
            "  test span t_g\n"
            "  calling modified function code unit: app.py[10..20)\n");
}

TEST(Selection, UnitMovedWithinModule) {
  AppFixture fx;
  // f moved below h: removed at ordinal 1, added at the end.
  fx.live_module("app", "app.py", 2, 40, {{0x100, 0, 0}, {0x102, 10}, {0x103, 20}, {0x101, 30}});
  fx.run();

  ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
  // Matching keeps the common sequence 0x100, 0x102, 0x103, so f becomes a removal at baseline [1,
  // 2) and an insertion at current [3, 4), where {4, 4} is the empty baseline range after the last
  // unit. The equal hash in both hunks does not join them into a move, so the users of f are
  // required.
  EXPECT_THAT(fx.diff->module_diffs[0].units.hunks, ElementsAre(DiffHunk{{1, 2}, {1, 1}}, DiffHunk{{4, 4}, {3, 4}}));
  EXPECT_EQ(fx.walker->report.changes, 2u);
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_g", "t_f"));
  // f is shown where its removal happened, at its predecessor, the module body at [0..10), and not
  // at its new place [30..40).
  EXPECT_EQ(fx.reason_of("t_g"),
            "  test span t_g\n"
            "  calling function code unit: app.py[10..20)\n"
            "  calling modified function code unit: app.py[0..10)\n");
  EXPECT_EQ(fx.reason_of("t_f"),
            "  test span t_f\n"
            "  calling modified function code unit: app.py[0..10)\n");
}

// Hashes decide, not offsets. Seven more bytes ahead of f move f, g and h but leave all four
// hashes alone, so a module diff exists without hunks, the positions are still brought up to date,
// and the file counts as unchanged.
TEST(Selection, UnitsShiftedByACommentRequireNothing) {
  AppFixture fx;
  fx.live_module("app", "app.py", 2, 47, {{0x100, 0, 0}, {0x101, 17}, {0x102, 27}, {0x103, 37}});
  fx.run();

  ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
  EXPECT_THAT(fx.diff->module_diffs[0].units.hunks, IsEmpty());
  EXPECT_THAT(fx.diff->unit_maps[0].baseline_ordinals, ElementsAre(0u, 1u, 2u, 3u));
  EXPECT_EQ(unit(fx.app, 1).start, SourceOffset(17));
  EXPECT_EQ(unit(fx.app, 1).start_line, 2u);
  EXPECT_EQ(fx.app->size, SourceOffset(47));
  // The content tag differs, 2 against 1, so the module is not counted as having the same hash; it
  // is recognised one level down, by its units.
  EXPECT_EQ(fx.walker->report.same_units_modules, 1u);
  EXPECT_EQ(fx.walker->report.same_hash_modules, 0u);
  EXPECT_EQ(fx.walker->report.changes, 0u);
  EXPECT_EQ(fx.unchanged.count("app.py"), 1u);
  EXPECT_THAT(fx.registry.names(), IsEmpty());
}

// app.helper is bound by an import to lib_a.helper; app.f uses it; cli.helper is bound to
// app.helper and cli.c uses that. t_f ran f, t_c ran c.
struct AliasFixture : SelectFixture {
  SourceModuleCore *a_base, *b_base, *app_base, *cli_base;
  SourceModuleCore *a_live, *b_live, *app_live, *cli_live;
  SymbolCore* app_helper = nullptr;
  SymbolCore* cli_helper = nullptr;

  AliasFixture() {
    std::tie(a_base, a_live) = both("lib_a", "a.py", 1, 10, {{0x10, 0, 0}});
    std::tie(b_base, b_live) = both("lib_b", "b.py", 1, 10, {{0x20, 0, 0}});
    SymbolCore* ha = base_side.symbol(a_base->inner->symtable, "helper");
    base_side.symbol(b_base->inner->symtable, "helper");
    live_side.symbol(a_live->inner->symtable, "helper");
    live_side.symbol(b_live->inner->symtable, "helper");
    app_base = base_module("app", "app.py", 1, 20, {{0x30, 0, 0}, {0x31, 10}});
    app_helper = base_side.symbol(app_base->inner->symtable, "helper");
    // An alias edge points from the importing symbol to what it is bound to. Selection runs
    // against these edges: from a changed binding to the symbols aliased to it, then to the units
    // that use them, then to the spans that ran those units.
    app_helper->add_alias_target(ha);
    unit(app_base, 1).uses.insert(app_helper);
    cli_base = base_module("cli", "cli.py", 1, 20, {{0x40, 0, 0}, {0x41, 10}});
    cli_helper = base_side.symbol(cli_base->inner->symtable, "helper");
    cli_helper->add_alias_target(app_helper);
    unit(cli_base, 1).uses.insert(cli_helper);
    span("test", "t_f", SpanResult::Ok, {&unit(app_base, 1)});
    span("test", "t_c", SpanResult::Ok, {&unit(cli_base, 1)});

    // Tags and units equal those of the baseline, so whatever a test does to the bindings is the
    // sole difference between the two graphs.
    app_live = live_module("app", "app.py", 1, 20, {{0x30, 0, 0}, {0x31, 10}});
    cli_live = live_module("cli", "cli.py", 1, 20, {{0x40, 0, 0}, {0x41, 10}});
    SymbolCore* cli_helper_live = live_side.symbol(cli_live->inner->symtable, "helper");
    // This puts helper into the live app but gives it no target. A test binds it before run();
    // left as it is, it stands for a helper that app defines itself.
    cli_helper_live->add_alias_target(live_side.symbol(app_live->inner->symtable, "helper"));
  }
  // The lookup is dereferenced unchecked, so helper must be in app's live symbol table.
  // ImportBindingRemoved replaces that table and must not call this afterwards.
  SymbolCore* live_helper() { return *app_live->inner->symtable.defs.get("helper"); }
  SymbolCore* live_target(SourceModuleCore* m) { return *m->inner->symtable.defs.get("helper"); }
};

TEST(Selection, ImportRebindingReachesUsersThroughAliases) {
  AliasFixture fx;
  fx.live_helper()->add_alias_target(fx.live_target(fx.b_live));  // now from lib_b
  fx.run();

  // cli.helper is not listed: it is still bound to app.helper, which maps to its baseline
  // counterpart even though its own target changed.
  EXPECT_THAT(fx.diff->modified_aliases, ElementsAre(fx.app_helper));
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_f", "t_c"));
  EXPECT_EQ(fx.reason_of("t_f"),
            "  test span t_f\n"
            "  calling function code unit: app.py[10..20)\n"
            "  using symbol helper\n");
  // The two equal lines are two symbols: cli.helper, which cli's function uses, then app.helper,
  // to which it is bound and whose binding changed.
  EXPECT_EQ(fx.reason_of("t_c"),
            "  test span t_c\n"
            "  calling function code unit: cli.py[10..20)\n"
            "  using symbol helper\n"
            "  using symbol helper\n");
}

TEST(Selection, ImportBindingCases) {
  struct Case {
    const char* label;
    // Edits the live graph of a fresh fixture, so it has to be called before run().
    std::function<void(AliasFixture&)> current;
    bool modified;
    const char* log;
  };
  // What counts is which symbols helper is bound to, not their names: lib_a.helper and
  // lib_b.helper are both called helper, yet swapping them is a change. So is going from one
  // target to none, or from one to two with the old one kept.
  const Case cases[] = {
      {"same target", [](AliasFixture& f) { f.live_helper()->add_alias_target(f.live_target(f.a_live)); }, false,
       nullptr},
      {"rebound to another module's symbol of the same name",
       [](AliasFixture& f) { f.live_helper()->add_alias_target(f.live_target(f.b_live)); }, true,
       "Import binding changed: helper"},
      {"now defined locally", [](AliasFixture&) {}, true, "Import binding changed: helper"},
      {"a second target added",
       [](AliasFixture& f) {
         f.live_helper()->add_alias_target(f.live_target(f.a_live));
         f.live_helper()->add_alias_target(f.live_target(f.b_live));
       },
       true, "Import binding changed: helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AliasFixture fx;
    c.current(fx);
    // The sink must exist before run(), because the messages are logged while the graphs are
    // compared.
    vorn::log::CaptureSink logs;
    fx.run();
    EXPECT_EQ(fx.diff->modified_aliases.size(), c.modified ? 1u : 0u);
    // helper was already an import in the baseline, so a different target makes it modified and
    // not added.
    EXPECT_THAT(fx.diff->added_aliases, IsEmpty());
    if (c.log != nullptr) {
      EXPECT_THAT(logs.messages(), ::testing::Contains(c.log));
      EXPECT_THAT(fx.registry.names(), ElementsAre("t_f", "t_c"));
    } else {
      EXPECT_THAT(fx.registry.names(), IsEmpty());
    }
  }
}

TEST(Selection, ImportBindingRemoved) {
  AliasFixture fx;
  // The current app no longer defines helper at all; cli's binding now points at nothing
  // the baseline knows, so it counts as changed too.
  fx.app_live->inner->symtable = ScopeCore(*fx.live_side.arena);
  vorn::log::CaptureSink logs;
  fx.run();
  EXPECT_THAT(fx.diff->modified_aliases, ElementsAre(fx.app_helper, fx.cli_helper));
  EXPECT_THAT(logs.messages(), ::testing::Contains("Import binding removed: helper"));
  EXPECT_THAT(logs.messages(), ::testing::Contains("Import binding changed: helper"));
  // One group per binding: t_c is explained again for its own binding.
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_f", "t_c", "t_c"));
  // One symbol line instead of two: here cli.helper is itself the changed binding, so the path
  // ends there and does not go on to app.helper.
  EXPECT_EQ(fx.registry.required[2].reason,
            "  test span t_c\n"
            "  calling function code unit: cli.py[10..20)\n"
            "  using symbol helper\n");
}

// Targets compare as a set. The baseline binds x to lib_a.x and then lib_b.x, the current graph
// binds it to the same two in reverse, and no change may come of it.
TEST(Selection, TargetsInAnotherOrderAreTheSameBinding) {
  SelectFixture fx;
  auto [a, al] = fx.both("lib_a", "a.py", 1, 10, {{0x10, 0, 0}});
  auto [b, bl] = fx.both("lib_b", "b.py", 1, 10, {{0x20, 0, 0}});
  auto [app, appl] = fx.both("app", "app.py", 1, 10, {{0x30, 0, 0}});
  SymbolCore* x = fx.base_side.symbol(app->inner->symtable, "x");
  x->add_alias_target(fx.base_side.symbol(a->inner->symtable, "x"));
  x->add_alias_target(fx.base_side.symbol(b->inner->symtable, "x"));
  SymbolCore* xl = fx.live_side.symbol(appl->inner->symtable, "x");
  xl->add_alias_target(fx.live_side.symbol(bl->inner->symtable, "x"));
  xl->add_alias_target(fx.live_side.symbol(al->inner->symtable, "x"));
  fx.run();
  EXPECT_THAT(fx.diff->modified_aliases, IsEmpty());
}

TEST(Selection, ImportBindingAdded) {
  AliasFixture fx;
  // Keeps helper bound as in the baseline. Without a target it would count as modified, and this
  // test expects additions alone.
  fx.live_helper()->add_alias_target(fx.live_target(fx.a_live));
  // In the baseline, app's function reads the builtin `open`; its module body reads an `open`
  // that app defines itself (a method of class C).
  SymbolCore& builtin_open = SymbolCore::create(*fx.base_side.arena, "open");
  unit(fx.app_base, 1).uses.insert(&builtin_open);
  ScopeCore& base_cls = fx.base_side.child_scope(fx.app_base->inner->symtable, "C");
  // The same name but another symbol: the module body's `open` lives in C's scope, so the new
  // module-level import does not shadow it and t_body must stay out.
  unit(fx.app_base, 0).uses.insert(fx.base_side.symbol(base_cls, "open"));
  fx.span("test", "t_body", SpanResult::Ok, {&unit(fx.app_base, 0)});
  // Now app has `from lib_a import open` at module level, which shadows the builtin, and
  // `from lib_a import helper as extra` inside class C, which no baseline code read.
  SymbolCore* open = fx.live_side.symbol(fx.app_live->inner->symtable, "open");
  open->add_alias_target(fx.live_side.symbol(fx.a_live->inner->symtable, "open"));
  ScopeCore& cls = fx.live_side.child_scope(fx.app_live->inner->symtable, "C");
  // C still defines its own `open`, so extra is the one new name in the class scope.
  fx.live_side.symbol(cls, "open");
  SymbolCore* extra = fx.live_side.symbol(cls, "extra");
  extra->add_alias_target(fx.live_target(fx.a_live));
  fx.run();

  ASSERT_EQ(fx.diff->added_aliases.size(), 2u);
  EXPECT_EQ(fx.diff->added_aliases[0].baseline_module, fx.app_base);
  EXPECT_EQ(fx.diff->added_aliases[0].current_module, fx.app_live);
  EXPECT_EQ(fx.diff->added_aliases[0].symbol, open);
  EXPECT_EQ(fx.diff->added_aliases[1].symbol, extra);
  EXPECT_THAT(fx.diff->modified_aliases, IsEmpty());
  // The function's hash did not change, yet it now reads another `open`: its test runs.
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_f"));
  // extra requires no test, since no baseline unit used that name. t_f comes in because its
  // function read an `open` from outside app, and the name is now found in the module first.
  EXPECT_EQ(fx.reason_of("t_f"),
            "  test span t_f\n"
            "  calling function code unit: app.py[10..20)\n"
            "  using symbol open\n");
  // Symbols match both ways.
  EXPECT_EQ(fx.diff->map.map_symbol(fx.app_helper), fx.live_helper());
  EXPECT_EQ(fx.diff->back_symbols.at(fx.live_helper()), fx.app_helper);
}

TEST(Selection, BinaryModuleChanged) {
  SelectFixture fx;
  auto [app, appl] = fx.both("app", "app.py", 1, 20, {{0x30, 0, 0}, {0x31, 10}});
  ModuleCore* ext = fx.base_bin("ext", "ext.so", 5);
  // The import edges are set on the baseline modules, and the reason follows them from app's
  // module body to ext and on to core.
  app->inner->imported_mods.insert(ext);
  // A binary module imported by ext changes too: ext's importers are reached through it.
  ModuleCore* core = fx.base_bin("core", "core.so", 7);
  ext->imported_mods.insert(core);
  fx.live_bin("ext", "ext.so", 5);
  fx.live_bin("core", "core.so", 8);
  fx.span("test", "t_body", SpanResult::Ok, {&unit(app, 0)});
  fx.span("test", "t_other", SpanResult::Ok, {});
  vorn::log::CaptureSink logs;
  fx.run();

  // ext has tag 5 on both sides, so core alone is a change. ext appears in the reason as a link on
  // the way, although its line is worded as modified as well.
  EXPECT_THAT(fx.diff->changed_bin_modules, ElementsAre(core));
  // The tag fills the first byte of a 16-byte hash, printed as 32 hex digits: tag 7 gives 07
  // followed by thirty zeros.
  EXPECT_THAT(logs.messages(),
              ::testing::Contains("Binary module changed: core:core.so 07000000000000000000000000000000 -> "
                                  "08000000000000000000000000000000"));
  EXPECT_EQ(fx.walker->report.changes, 1u);
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_body"));
  EXPECT_EQ(fx.reason_of("t_body"),
            "  test span t_body\n"
            "  calling global code unit: app.py[0..10)\n"
            "  modified binary module ext:ext.so\n"
            "  modified binary module core:core.so\n");
}

TEST(Selection, BinaryModuleCases) {
  struct Case {
    const char* label;
    uint8_t base_tag;
    std::optional<uint8_t> live_tag;  // none: no longer there
    bool changed;
    const char* log;
  };
  // A zero hash is treated differently on each side. In the baseline it switches the comparison
  // off, so 0 to 6 is no change; in the current graph it is compared like any other value, so 5 to
  // 0 is one.
  const Case cases[] = {
      {"unchanged", 5, 5, false, nullptr},
      {"zero hash in the baseline is ignored", 0, 6, false, nullptr},
      {"zero current hash counts as changed", 5, 0, true,
       "Binary module changed: ext:ext.so 05000000000000000000000000000000 -> 00000000000000000000000000000000"},
      {"deleted", 5, std::nullopt, true, "Binary module deleted: ext:ext.so 05000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SelectFixture fx;
    ModuleCore* ext = fx.base_bin("ext", "ext.so", c.base_tag);
    if (c.live_tag) fx.live_bin("ext", "ext.so", *c.live_tag);
    vorn::log::CaptureSink logs;
    // prepare() is enough here: the changed modules and the count can be read after it, and the
    // fixture holds no spans for a walk to find.
    fx.prepare();
    EXPECT_EQ(fx.diff->changed_bin_modules.size(), c.changed ? 1u : 0u);
    EXPECT_EQ(fx.walker->report.changes, c.changed ? 1u : 0u);
    if (c.changed) {
      EXPECT_EQ(fx.diff->changed_bin_modules[0], ext);
    }
    if (c.log != nullptr) {
      EXPECT_THAT(logs.messages(), ::testing::Contains(c.log));
    }
  }
}

TEST(Selection, ClassBodyChangeReachesMethodUsers) {
  SelectFixture fx;
  const std::vector<UnitSpec> units = {{0x50, 0, 0}, {0x51, 10, kUnitClass}, {0x52, 20, kMethod}, {0x53, 30}};
  SourceModuleCore* app = fx.base_module("app", "app.py", 1, 40, units);
  unit(app, 2).parent_class = &unit(app, 1);
  unit(app, 1).child_units.push_back(&unit(app, 2));
  ScopeCore& cls = fx.base_side.child_scope(app->inner->symtable, "K");
  SymbolCore* attr = fx.base_side.symbol(cls, "attr");
  // The class unit assigns attr and the method reads it. This pair carries the change from the
  // class body to the method, and so to t_m, which never ran the class unit itself.
  unit(app, 1).add_assigned(attr);
  unit(app, 2).uses.insert(attr);
  fx.span("test", "t_m", SpanResult::Ok, {&unit(app, 2)});
  fx.span("test", "t_other", SpanResult::Ok, {&unit(app, 3)});
  // The class body changed (a new value for attr); the method's text did not.
  fx.live_module("app", "app.py", 2, 40, {{0x50, 0, 0}, {0x61, 10, kUnitClass}, {0x52, 20, kMethod}, {0x53, 30}});
  fx.run();

  EXPECT_THAT(fx.registry.names(), ElementsAre("t_m"));
  // The wording follows the kind of unit: functions and methods are called, a class unit is
  // constructed, and a unit with flags 0 is called as global code.
  EXPECT_EQ(fx.reason_of("t_m"),
            "  test span t_m\n"
            "  calling function code unit: app.py[20..30)\n"
            "  using symbol attr\n"
            "  constructing modified class code unit: app.py[10..20)\n");
}

TEST(Selection, DeletedModule) {
  SelectFixture fx;
  SourceModuleCore* old = fx.base_module("old", "old.py", 1, 10, {{0x70, 0, kUnitClass}});
  fx.span("test", "t_old", SpanResult::Ok, {&unit(old, 0)});
  fx.run();

  EXPECT_THAT(fx.diff->module_diffs, IsEmpty());
  // The loader is asked once for the file of a baseline module that has no current counterpart; as
  // the module is not found, it is treated as deleted instead of diffed.
  EXPECT_THAT(fx.loader.load_attempts, ElementsAre("ProjectUri(host/select/repo):old.py"));
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_old"));
  // With no current file to point into, the unit is named by module and ordinal, old[0], instead
  // of by an offset range.
  EXPECT_EQ(fx.reason_of("t_old"),
            "  test span t_old\n"
            "  constructing deleted code unit: old[0]\n"
            "  deleted module old: ProjectUri(host/select/repo):old.py\n");
}

// Fault: with content checks on, the fresh mapping would refuse every module whose content
// changed, and the diff would see no change at all.
TEST(Selection, ChangedModuleContentIsStillPaired) {
  AppFixture fx;
  // The units are those of UnitBodyModified, but the content tag goes from 1 to 9, so the two
  // modules can be paired by their identity alone.
  fx.live_module("app", "app.py", 9, 45, {{0x100, 0, 0}, {0x201, 10}, {0x102, 25}, {0x103, 35}});
  fx.run();
  EXPECT_FALSE(fx.diff->map.check_content);
  ASSERT_EQ(fx.diff->module_diffs.size(), 1u);
  EXPECT_EQ(fx.diff->module_diffs[0].units.hunks.size(), 1u);
  // The content mismatch must not leave the baseline module marked volatile either.
  EXPECT_EQ(fx.app->inner->flags & kModVolatile, 0);
  EXPECT_THAT(fx.registry.names(), ElementsAre("t_g", "t_f"));
}

}  // namespace
}  // namespace vorn::pgraph
