// The selector's drive of the baseline walk, on hand-built graphs: what each baseline outcome
// seeds and what each kind of change requires. Every case here is one where leaving a test
// out would miss a change.
#include <algorithm>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <tuple>

#include "base/log.h"
#include "run/select_walk.h"
#include "select_fixture.h"

namespace vorn::run {
namespace {

using namespace pgraph;
using pgraph::testing::SelectFixture;
using pgraph::testing::unit;
using pgraph::testing::UnitSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

struct Fixture : SelectFixture {
  std::vector<std::string> selected() const {
    std::vector<std::string> out;
    for (const auto& r : registry.selected) out.push_back(r.test + ": " + r.reason);
    return out;
  }
  std::vector<std::string> required() const { return registry.names(); }
  // Each test once, sorted: a test may be reached by more than one walk.
  std::vector<std::string> required_set() const {
    std::vector<std::string> out = registry.names();
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  void walk(bool primary = true) {
    prepare();
    BaselineWalk w{*diff, *index, *walker, registry, primary};
    select_modified(w);
    program_load_check(w);
  }
};

TEST(SelectWalk, BaselineOutcomesSeedSelection) {
  for (const bool primary : {true, false}) {
    Fixture fx;
    SourceModuleCore* app = fx.base_module("app", "app.py", 1, 20, {{0x100, 0, 0}, {0x101, 10}});
    std::vector<CodeUnit*> f{&unit(app, 1)};
    fx.span("test", "ok", SpanResult::Ok, f);
    fx.span("test", "failed", SpanResult::Failed, f);
    fx.span("test", "timeout", SpanResult::Timeout, f);
    fx.span("test", "flaky", SpanResult::OkFlaky, f);
    fx.span("test", "not_set", SpanResult::NotSet, f);
    fx.span("test", "killed", SpanResult::Killed, f);
    fx.span("test", "after_error", SpanResult::SkippedAfterError, f);
    fx.span("test", "skipped", SpanResult::SkippedInCode, f);
    fx.span("test", "no_coverage", SpanResult::Ok);
    fx.live_module("app", "app.py", 1, 20, {{0x100, 0, 0}, {0x101, 10}});
    fx.walk(primary);
    std::vector<std::string> want = {"failed: Test failed in baseline", "timeout: Test failed in baseline",
                                     "not_set: Test not reusable in baseline",
                                     "killed: Test not reusable in baseline",
                                     "after_error: Test not reusable in baseline",
                                     "no_coverage: Test has no coverage in baseline"};
    if (primary) want.push_back("flaky: Test flaky in baseline");
    EXPECT_THAT(fx.selected(), ::testing::UnorderedElementsAreArray(want)) << primary;
    EXPECT_THAT(fx.required(), IsEmpty());
  }
}

// A test its skipif mark skipped, or a doctest that passed, ran no project code. Its outcome
// is reused while its module, the conftest.py above it and what they imported are as they
// were; a skip decided in code is not (a hook may have decided it for this command line).
TEST(SelectWalk, MarkSkipReusedWhileItsCodeIsUnchanged) {
  struct Case {
    const char* changed;  // the module whose text differs now, or nothing
    bool selected;
  };
  const std::vector<Case> cases = {
      {nullptr, false},           {"tests/test_s.py", true}, {"lib.py", true},
      {"tests/conftest.py", true}, {"deep.py", true},         {"other.py", false},
  };
  for (const Case& c : cases) {
    Fixture fx;
    const std::vector<UnitSpec> units = {{0x100, 0, 0}};
    SourceModuleCore* test_mod = fx.base_module("tests.test_s", "tests/test_s.py", 1, 10, units);
    SourceModuleCore* lib = fx.base_module("lib", "lib.py", 2, 10, units);
    SourceModuleCore* deep = fx.base_module("deep", "deep.py", 3, 10, units);
    fx.base_module("tests.conftest", "tests/conftest.py", 4, 10, units);
    SourceModuleCore* other = fx.base_module("other", "other.py", 5, 10, units);
    test_mod->inner->imported_mods.insert(lib->inner);
    lib->inner->imported_mods.insert(deep->inner);
    fx.span("test", "tests/test_s.py::test_win", SpanResult::SkippedByConfig);
    fx.span("test", "tests/test_s.py::test_in_code", SpanResult::SkippedInCode);
    // a doctest of a class: passed, running no project code
    fx.span("test", "tests/test_s.py::tests.test_s.Shape", SpanResult::Ok);
    fx.span("test", "other.py::t", SpanResult::Ok, {&unit(other, 0)});
    for (auto [name, rel, tag] : {std::tuple{"tests.test_s", "tests/test_s.py", 1}, {"lib", "lib.py", 2},
                                  {"deep", "deep.py", 3}, {"tests.conftest", "tests/conftest.py", 4},
                                  {"other", "other.py", 5}}) {
      SourceModuleCore* m = fx.live_module(name, rel, static_cast<uint8_t>(tag), 10, units);
      if (c.changed != nullptr && std::string_view(rel) == c.changed) m->git_hash = GitHash::blob("changed");
    }
    fx.walk();
    std::vector<std::string> want = {"tests/test_s.py::test_in_code: Test has no coverage in baseline"};
    if (c.selected) {
      want.push_back("tests/test_s.py::test_win: Test has no coverage in baseline");
      want.push_back("tests/test_s.py::tests.test_s.Shape: Test has no coverage in baseline");
    }
    EXPECT_THAT(fx.selected(), ::testing::UnorderedElementsAreArray(want)) << (c.changed ? c.changed : "nothing");
  }
}

// app.py: a module body, then f; t_import ran the module body (it imported app), t_f ran f.
struct AppFixture : Fixture {
  SourceModuleCore* app = nullptr;
  AppFixture() {
    app = base_module("app", "app.py", 1, 20, {{0x100, 0, 0}, {0x101, 10}});
    span("test", "t_import", SpanResult::Ok, {&unit(app, 0), &unit(app, 1)});
    span("test", "t_f", SpanResult::Ok, {&unit(app, 1)});
  }
};

TEST(SelectWalk, AddedUnitReachesTheModulesImporters) {
  AppFixture fx;
  // `TIMEOUT = 10` appended below f.
  fx.live_module("app", "app.py", 2, 30, {{0x100, 0, 0}, {0x101, 10}, {0x300, 20, 0}});
  fx.walk();
  EXPECT_THAT(fx.required(), ElementsAre("t_import"));
}

// text.py holds only `def first_line` (which calls the builtin open); `def open` is added
// below it. No unit runs at import and no unit records reading a builtin: the module's
// functions stand for its import.
TEST(SelectWalk, AddedUnitInModuleOfDefinitionsOnly) {
  Fixture fx;
  SourceModuleCore* text = fx.base_module("text", "text.py", 1, 10, {{0x100, 0}});
  SourceModuleCore* other = fx.base_module("other", "other.py", 1, 10, {{0x200, 0}});
  fx.span("test", "t_first_line", SpanResult::Ok, {&unit(text, 0)});
  fx.span("test", "t_other", SpanResult::Ok, {&unit(other, 0)});
  fx.live_module("text", "text.py", 2, 20, {{0x100, 0}, {0x101, 10}});
  fx.live_module("other", "other.py", 1, 10, {{0x200, 0}});
  fx.walk();
  EXPECT_THAT(fx.required(), ElementsAre("t_first_line"));
}

TEST(SelectWalk, ChangedUnitAndBinaryModule) {
  AppFixture fx;
  fx.live_module("app", "app.py", 2, 20, {{0x100, 0, 0}, {0x201, 10}});
  fx.walk();
  EXPECT_THAT(fx.required(), UnorderedElementsAre("t_import", "t_f"));
}

// style.py: `RESET = "0"`, `MASK = "'***'"`, `_UNSET = object()`, class Style with methods
// render (holding nested functions) and mask, then `def reset_code` (reads RESET) and
// `def mask_code` (reads MASK and _UNSET). One test runs each function or method; no test
// imports the module in its run. A unit edited in place reaches what the baseline unit
// reached, not the readers of the statement before it.
struct StyleFixture : Fixture {
  static constexpr uint8_t kMethod = kUnitFunction | kUnitMethod;
  const std::vector<pgraph::testing::UnitSpec> units = {
      {0x100, 0, 0}, {0x101, 10, 0}, {0x102, 20, 0}, {0x103, 30, kUnitClass}, {0x104, 40, kMethod},
      {0x105, 50, kMethod}, {0x106, 60}, {0x107, 70}};
  SourceModuleCore* style = nullptr;
  StyleFixture() {
    style = base_module("style", "style.py", 1, 80, units);
    for (size_t i : {4, 5}) unit(style, i).parent_class = &unit(style, 3);
    const char* names[] = {"RESET", "MASK", "_UNSET", "Style", "reset_code", "mask_code"};
    const size_t assigned_by[] = {0, 1, 2, 3, 6, 7};
    for (size_t i = 0; i < 6; ++i) {
      SymbolCore* s = base_side.symbol(style->inner->symtable, names[i]);
      unit(style, assigned_by[i]).add_assigned(s);
      if (i == 0) unit(style, 6).uses.insert(s);
      if (i == 1 || i == 2) unit(style, 7).uses.insert(s);
    }
    span("test", "t_render", SpanResult::Ok, {&unit(style, 4)});
    span("test", "t_style_mask", SpanResult::Ok, {&unit(style, 5)});
    span("test", "t_reset", SpanResult::Ok, {&unit(style, 6)});
    span("test", "t_mask", SpanResult::Ok, {&unit(style, 7)});
  }
  // The live module with unit `i` edited (and `kind` its new flags when given).
  SourceModuleCore* edit(size_t i, std::optional<uint8_t> kind = std::nullopt) {
    std::vector<pgraph::testing::UnitSpec> live = units;
    live[i].hash += 0x1000;
    if (kind) live[i].flags = *kind;
    SourceModuleCore* m = live_module("style", "style.py", 2, 80, live);
    for (const char* n : {"RESET", "MASK", "_UNSET", "Style", "reset_code", "mask_code"})
      live_side.symbol(m->inner->symtable, n);
    return m;
  }
};

TEST(SelectWalk, UnitEditedInPlaceReachesItsOwnReadersOnly) {
  const struct {
    const char* label;
    size_t edited;
    std::vector<std::string> want;
  } cases[] = {
      // the statement before MASK is RESET: its reader must not run
      {"module constant", 1, {"t_mask"}},
      // the statement before a method is its class: the class-wide rule must not run
      {"method", 4, {"t_render"}},
      // the statement before the functions is `_UNSET = object()`
      {"function", 6, {"t_reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StyleFixture fx;
    fx.edit(c.edited);
    fx.walk();
    EXPECT_THAT(fx.required_set(), ::testing::ElementsAreArray(c.want));
  }
}

// What still stands for the module's import: a function turned into a statement run at
// import, and a new name (which may shadow a builtin its functions read). The statement
// before reset_code is the class, whose walk reaches its methods.
TEST(SelectWalk, ReplacementRunningAtImportReachesTheNeighbour) {
  {
    StyleFixture fx;
    fx.edit(6, uint8_t{0});  // `def reset_code` becomes `reset_code = make()`
    fx.walk();
    EXPECT_THAT(fx.required_set(), ElementsAre("t_render", "t_reset", "t_style_mask"));
  }
  {
    StyleFixture fx;
    SourceModuleCore* m = fx.edit(6);
    fx.live_side.symbol(m->inner->symtable, "open");
    fx.walk();
    EXPECT_THAT(fx.required_set(), ElementsAre("t_render", "t_reset", "t_style_mask"));
  }
}

// checker.py: `_MAGIC = [...]`, class Checker whose body holds `builtIns = set(_MAGIC)`, its
// methods handle (reading self.builtIns) and other (naming no attribute of it), `def report`
// (reading `.builtIns` of some object) and `def make` (building a Checker). An edit of _MAGIC
// reaches the class-body statement by name, an edit of the statement is one of itself; either
// changes the class's data. When only code naming the attribute reads it, the tests run are
// those the whole class reaches that also ran such code; otherwise every method and every
// reader of the class's name runs.
TEST(SelectWalk, ClassLevelNameReachesItsReaders) {
  const struct {
    const char* label;
    size_t edited;
    bool by_name;
    std::vector<std::string> want;
  } cases[] = {
      {"module constant read by the class body", 0, true, {"t_both", "t_handle"}},
      {"class-body statement", 2, true, {"t_both", "t_handle"}},
      {"class read as a whole", 0, false, {"t_both", "t_handle", "t_other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture fx;
    constexpr uint8_t kMethod = kUnitFunction | kUnitMethod;
    const std::vector<pgraph::testing::UnitSpec> units = {
        {0x100, 0, 0},        {0x101, 10, kUnitClass},     {0x102, 20, 0},
        {0x103, 30, kMethod}, {0x104, 40, kMethod},        {0x105, 50, kUnitFunction},
        {0x106, 60, kUnitFunction}};
    SourceModuleCore* checker = fx.base_module("checker", "checker.py", 1, 70, units);
    for (size_t i : {3, 4}) unit(checker, i).parent_class = &unit(checker, 1);
    ScopeCore& top = checker->inner->symtable;
    SymbolCore* magic = fx.base_side.symbol(top, "_MAGIC");
    SymbolCore* cls = fx.base_side.symbol(top, "Checker");
    SymbolCore* builtins = fx.base_side.symbol(fx.base_side.child_scope(top, "Checker"), "builtIns");
    if (c.by_name) builtins->flags |= pgraph::kSymbolReadByName;
    unit(checker, 0).add_assigned(magic);
    unit(checker, 1).add_assigned(cls);
    unit(checker, 2).add_assigned(builtins);
    unit(checker, 2).uses.insert(magic);
    for (size_t i : {3, 5}) unit(checker, i).attr_names = {pgraph::attr_name_key("builtIns")};
    unit(checker, 4).attr_names = {pgraph::attr_name_key("other")};
    unit(checker, 6).uses.insert(cls);
    fx.span("test", "t_handle", SpanResult::Ok, {&unit(checker, 3)});
    fx.span("test", "t_other", SpanResult::Ok, {&unit(checker, 4)});
    fx.span("test", "t_report", SpanResult::Ok, {&unit(checker, 5)});
    fx.span("test", "t_both", SpanResult::Ok, {&unit(checker, 5), &unit(checker, 6)});
    std::vector<pgraph::testing::UnitSpec> live = units;
    live[c.edited].hash += 0x1000;
    SourceModuleCore* m = fx.live_module("checker", "checker.py", 2, 70, live);
    fx.live_side.symbol(m->inner->symtable, "_MAGIC");
    fx.live_side.symbol(m->inner->symtable, "Checker");
    fx.live_side.symbol(fx.live_side.child_scope(m->inner->symtable, "Checker"), "builtIns");
    fx.walk();
    EXPECT_THAT(fx.required_set(), ::testing::ElementsAreArray(c.want));
  }
}

// printer.py: class Printer whose body holds `col, line = 0, 1` (one statement, two names its
// methods read through self) and a method reading both. The whole class's reach comes back to
// that statement, whose other name is again a class-level name: the walk of its sides nested
// without end (the stack overflowed). Such a name, met again inside its own walk, stands for
// the whole class.
TEST(SelectWalk, ClassLevelNamesReachingEachOtherEnd) {
  Fixture fx;
  constexpr uint8_t kMethod = kUnitFunction | kUnitMethod;
  const std::vector<pgraph::testing::UnitSpec> units = {{0x100, 0, kUnitClass}, {0x101, 10, 0}, {0x102, 20, kMethod}};
  SourceModuleCore* printer = fx.base_module("printer", "printer.py", 1, 30, units);
  for (size_t i : {1, 2}) unit(printer, i).parent_class = &unit(printer, 0);
  ScopeCore& top = printer->inner->symtable;
  unit(printer, 0).add_assigned(fx.base_side.symbol(top, "Printer"));
  ScopeCore& body = fx.base_side.child_scope(top, "Printer");
  for (const char* n : {"col", "line"}) {
    SymbolCore* s = fx.base_side.symbol(body, n);
    s->flags |= pgraph::kSymbolReadByName;
    unit(printer, 1).add_assigned(s);
  }
  unit(printer, 2).attr_names = {pgraph::attr_name_key("col"), pgraph::attr_name_key("line")};
  fx.span("test", "t_print", SpanResult::Ok, {&unit(printer, 2)});
  std::vector<pgraph::testing::UnitSpec> live = units;
  live[1].hash += 0x1000;
  SourceModuleCore* m = fx.live_module("printer", "printer.py", 2, 30, live);
  fx.live_side.symbol(m->inner->symtable, "Printer");
  for (const char* n : {"col", "line"}) fx.live_side.symbol(fx.live_side.child_scope(m->inner->symtable, "Printer"), n);
  fx.walk();
  EXPECT_THAT(fx.required_set(), ElementsAre("t_print"));
}

// A function edited in place may now run other code at import (a decorator, a default): the
// tests that imported its module in their run still do.
TEST(SelectWalk, FunctionEditedInPlaceReachesTheModulesImporters) {
  Fixture fx;
  SourceModuleCore* app = fx.base_module("app", "app.py", 1, 20, {{0x100, 0, 0}, {0x101, 10}});
  fx.span("test", "t_import", SpanResult::Ok, {&unit(app, 0)});
  fx.span("test", "t_f", SpanResult::Ok, {&unit(app, 1)});
  fx.live_module("app", "app.py", 2, 20, {{0x100, 0, 0}, {0x201, 10}});
  fx.walk();
  EXPECT_THAT(fx.required(), ElementsAre("t_f", "t_import"));
  EXPECT_TRUE(fx.walker->import_modules.contains(app));
  // explained by the edited def, not as a change of the module body that stands for the import
  EXPECT_EQ(fx.reason_of("t_import"),
            "  test span t_import\n"
            "  calling modified function code unit: app.py[10..20)\n");
}

// A test whose process started another the engine may not have followed ran code no record
// names: any change requires it, and so does a change of a module no followed process loaded
// (the caller's list). Exempt: a test that started none while watched, and one whose child
// the engine followed (its coverage came back as a "remote" span) unless that child started
// one in turn; reached through a fixture that started one (not one the engine followed).
TEST(SelectWalk, TestsStartingUnfollowedProcessesRunOnAnyChange) {
  for (const bool changed : {false, true}) {
    Fixture fx;
    SourceModuleCore* app = fx.base_module("app", "app.py", 1, 20, {{0x100, 0, 0}, {0x101, 10}});
    SourceModuleCore* other = fx.base_module("other", "other.py", 1, 10, {{0x200, 0}});
    CodeUnit* g = &unit(other, 0);
    fx.span("test", "t_f", SpanResult::Ok, {&unit(app, 1)})->flags = kSpanProcessesWatched;
    auto test = [&](const char* name, uint64_t flags) {
      CoverageSpan* s = fx.span("test", name, SpanResult::Ok, {g});
      s->flags = flags;
      return s;
    };
    auto calls = [&](CoverageSpan* caller, const char* typ, const char* name, uint64_t flags) {
      CoverageSpan* callee = fx.span(typ, name, SpanResult::Ok, {g});
      callee->flags = flags;
      caller->collector.called_spans.insert(callee);
    };
    constexpr uint64_t kWatched = kSpanProcessesWatched, kStarted = kSpanStartedProcess;
    test("t_quiet", kWatched);
    test("t_child", kWatched | kStarted);
    test("t_recorded_before", 0);
    calls(test("t_followed", kWatched | kStarted), "remote", "test:t_followed", 0);
    calls(test("t_grandchild", kWatched | kStarted), "remote", "test:t_grandchild", kStarted);
    calls(test("t_server", kWatched), "fixture", "server", 16 | kStarted);
    CoverageSpan* t_app = test("t_app", kWatched);
    calls(t_app, "fixture", "app_server", 16 | kStarted);
    calls(fx.base.spans.get("fixture:app_server")->get(), "remote", "fixture:app_server", 0);
    calls(test("t_tmp", kWatched), "fixture", "tmp", 16);
    fx.live_module("app", "app.py", 2, 20, {{0x100, 0, 0}, {changed ? 0x201u : 0x101u, 10}});
    fx.live_module("other", "other.py", 1, 10, {{0x200, 0}});
    fx.walk();
    BaselineWalk w{*fx.diff, *fx.index, *fx.walker, fx.registry, true};
    EXPECT_EQ(code_changed(*fx.diff), changed);
    if (!changed) {
      EXPECT_THAT(fx.required_set(), IsEmpty());
      continue;
    }
    EXPECT_EQ(select_unfollowed_processes(w), 4u);  // t_child, t_recorded_before, the remote, the fixture
    EXPECT_THAT(fx.required_set(), ElementsAre("t_child", "t_f", "t_grandchild", "t_recorded_before", "t_server"));
  }
}

// Each hunk's debug line counts the tests reached so far, with their baseline time.
TEST(SelectWalk, CodeDiffDebugLine) {
  AppFixture fx;
  fx.base.spans.get("test:t_f")->get()->elapsed = std::chrono::milliseconds(1500);
  fx.base.spans.get("test:t_import")->get()->elapsed = std::chrono::milliseconds(250);
  fx.live_module("app", "app.py", 2, 20, {{0x100, 0, 0}, {0x201, 10}});
  log::CaptureSink logs;
  fx.walk();
  std::vector<std::string> lines;
  for (const std::string& m : logs.messages(log::Level::Debug))
    if (m.starts_with("Code diff affects")) lines.push_back(m);
  EXPECT_THAT(lines, ElementsAre("Code diff affects 2 tests, 1.8s: app.py[10..20) (1->1 units)"));
}

// lib.py: `def f` and then `f = wrap(f)`; g in app.py reads f. Removing the wrapping line
// changes what g calls, though no test ran that line itself.
TEST(SelectWalk, RemovedUnitAffectsReadersOfWhatItAssigned) {
  Fixture fx;
  SourceModuleCore* lib = fx.base_module("lib", "lib.py", 1, 20, {{0x100, 0}, {0x101, 10, 0}});
  SourceModuleCore* app = fx.base_module("app", "app.py", 1, 10, {{0x200, 0}});
  SymbolCore* f = fx.base_side.symbol(lib->inner->symtable, "f");
  unit(lib, 0).add_assigned(f);
  unit(lib, 1).add_assigned(f);
  unit(app, 0).uses.insert(f);
  fx.span("test", "t_g", SpanResult::Ok, {&unit(app, 0)});
  SourceModuleCore* live_lib = fx.live_module("lib", "lib.py", 2, 10, {{0x100, 0}});
  fx.live_side.symbol(live_lib->inner->symtable, "f");
  fx.live_module("app", "app.py", 1, 10, {{0x200, 0}});
  fx.walk();
  // Reached through the removed unit's hunk and again through the binding it assigned.
  EXPECT_THAT(fx.required(), ElementsAre("t_g", "t_g"));
}

TEST(SelectWalk, ConftestChangeRequiresTestsBelowIt) {
  Fixture fx;
  SourceModuleCore* c = fx.base_module("tests.conftest", "tests/conftest.py", 1, 20, {{0x100, 0, 0}, {0x101, 10}});
  SourceModuleCore* a = fx.base_module("tests.unit.test_a", "tests/unit/test_a.py", 1, 10, {{0x200, 0, 0}});
  SourceModuleCore* o = fx.base_module("other.test_b", "other/test_b.py", 1, 10, {{0x300, 0, 0}});
  (void)c;
  fx.span("test", "tests/unit/test_a.py::test_a", SpanResult::Ok, {&unit(a, 0)});
  fx.span("test", "other/test_b.py::test_b", SpanResult::Ok, {&unit(o, 0)});
  fx.live_module("tests.conftest", "tests/conftest.py", 2, 30, {{0x100, 0, 0}, {0x101, 10}, {0x102, 20}});
  fx.live_module("tests.unit.test_a", "tests/unit/test_a.py", 1, 10, {{0x200, 0, 0}});
  fx.live_module("other.test_b", "other/test_b.py", 1, 10, {{0x300, 0, 0}});
  fx.walk();
  EXPECT_THAT(fx.required(), ElementsAre("tests/unit/test_a.py::test_a"));
  EXPECT_EQ(fx.reason_of("tests/unit/test_a.py::test_a"), "conftest.py changed: tests/conftest.py");
}

TEST(SelectWalk, DeletedConftestRequiresTestsBelowIt) {
  Fixture fx;
  fx.base_module("conftest", "conftest.py", 1, 10, {{0x100, 0, 0}});
  SourceModuleCore* a = fx.base_module("test_a", "test_a.py", 1, 10, {{0x200, 0, 0}});
  fx.span("test", "test_a.py::test_a", SpanResult::Ok, {&unit(a, 0)});
  fx.live_module("test_a", "test_a.py", 1, 10, {{0x200, 0, 0}});
  fx.walk();
  EXPECT_THAT(fx.required(), ElementsAre("test_a.py::test_a"));
}

TEST(SelectWalk, ProgramLoadChangeRequiresEveryTest) {
  AppFixture fx;
  fx.span("program.load", "app", SpanResult::Ok, {&unit(fx.app, 0)});
  fx.live_module("app", "app.py", 2, 20, {{0x900, 0, 0}, {0x101, 10}});
  fx.walk();
  int load_reasons = 0;
  for (const auto& r : fx.registry.required) load_reasons += r.reason == "Program load coverage changed: app";
  EXPECT_EQ(load_reasons, 2);
}

}  // namespace
}  // namespace vorn::run

namespace vorn::run {
namespace {

TEST(SelectWalk, AddedConftestAndUncomparableBaseline) {
  Fixture fx;
  SourceModuleCore* a = fx.base_module("pkg.test_a", "pkg/test_a.py", 1, 10, {{0x200, 0, 0}});
  SourceModuleCore* b = fx.base_module("test_b", "test_b.py", 1, 10, {{0x300, 0, 0}});
  fx.span("test", "pkg/test_a.py::test_a", SpanResult::Ok, {&unit(a, 0)});
  fx.span("test", "test_b.py::test_b", SpanResult::Ok, {&unit(b, 0)});
  fx.live_module("pkg.test_a", "pkg/test_a.py", 1, 10, {{0x200, 0, 0}});
  fx.live_module("test_b", "test_b.py", 1, 10, {{0x300, 0, 0}});
  fx.live_module("pkg.conftest", "pkg/conftest.py", 1, 10, {{0x400, 0, 0}});
  fx.walk();
  EXPECT_THAT(fx.required(), IsEmpty());
  BaselineWalk w{*fx.diff, *fx.index, *fx.walker, fx.registry, true};
  require_below_added_conftests(w, {"pkg/test_a.py", "test_b.py", "pkg/conftest.py"});
  EXPECT_THAT(fx.required(), ElementsAre("pkg/test_a.py::test_a"));
  EXPECT_EQ(fx.reason_of("pkg/test_a.py::test_a"), "conftest.py added: pkg/conftest.py");

  fx.registry.required.clear();
  require_all(w, "File changed since baseline: data.json");
  EXPECT_THAT(fx.required(), UnorderedElementsAre("pkg/test_a.py::test_a", "test_b.py::test_b"));
}

}  // namespace
}  // namespace vorn::run
