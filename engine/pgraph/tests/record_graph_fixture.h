// A small program graph with every kind of link between records, for the stored-form tests.
#pragma once

#include <string>

#include "graph_serde/core/serde.h"
#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/module.h"
#include "test_util.h"

namespace vorn::pgraph {

using graph_serde::StableMap;

// A root record shaped like the serializable graph: environments, source modules, spans by
// key and binary modules, each list owning its objects.
struct TestGraph {
  // Members are destroyed in reverse order, so envs goes last, after the module cores that hold
  // plain pointers into it. Keep it first.
  StableVec<StableBox<ModuleEnv>> envs;
  StableVec<StableBox<SourceModuleCore>> modules;
  StableMap<std::string_view, StableBox<CoverageSpan>> spans;
  StableVec<StableBox<ModuleCore>> bin_modules;

  explicit TestGraph(StableAlloc& a) : envs(a), modules(a), spans(a), bin_modules(a) {}
  TestGraph(StableVec<StableBox<ModuleEnv>> e, StableVec<StableBox<SourceModuleCore>> m,
            StableMap<std::string_view, StableBox<CoverageSpan>> s, StableVec<StableBox<ModuleCore>> b)
      : envs(std::move(e)), modules(std::move(m)), spans(std::move(s)), bin_modules(std::move(b)) {}

  // The stored names are separate from the member names: envs is written as module_envs. Renaming
  // a member is free, while changing a string here changes the stored form.
  friend constexpr auto graph_serde_describe(std::type_identity<TestGraph>) {
    using namespace graph_serde;
    return record("TestGraph", field<&TestGraph::envs>("module_envs"), field<&TestGraph::modules>("modules"),
                  field<&TestGraph::spans>("spans"), field<&TestGraph::bin_modules>("bin_modules"))
        .with_make([](auto e, auto m, auto s, auto b) {
          // The decoded fields arrive in the order of the field list above, so the two must stay
          // in step. A make function is needed because TestGraph has no default constructor; the
          // lists are moved because they own their boxes.
          return TestGraph(std::move(e), std::move(m), std::move(s), std::move(b));
        });
  }
};

namespace testing {

using graph_serde::StableAllocRef;
using lpath::LogicalRoot;

// Two source modules that import each other and a binary module, units with parents,
// children, static dependencies and collectors, symbols with aliases across modules, and
// two spans that call each other.
struct Built {
  // The arena has to be declared before g, whose initializer reads it, and so it also outlives g's
  // lists.
  StableAllocRef arena = graph_serde::StableAlloc::create();
  TestGraph g{*arena};
  // Plain pointers to modules owned by g.modules, kept as shortcuts for the tests.
  SourceModuleCore* a = nullptr;
  SourceModuleCore* b = nullptr;

  Built() {
    auto& reg = registry();
    auto uri = reg.intern(LogicalRoot::project_uri("host/graph/repo"));
    auto ppath = reg.intern(LogicalRoot::project_path("/srv/graph"));
    ModuleEnv& env = *g.envs.push_box(ModuleEnv(*arena));
    env.import_path.push_box(ImportDir{"src", uri});
    env.import_path.push_box(ImportDir{"", ppath});
    env.import_path.push_box(ImportDir{"lib", reg.intern(LogicalRoot::external("/usr/lib/py"))});

    // Builds one source module from its text: the size is the text's byte count, and the line
    // count and both hashes come from the same text. The returned pointer is to the object in the
    // box that g.modules owns.
    auto make_module = [&](std::string_view name, std::string_view rel, std::string_view text) -> SourceModuleCore* {
      ModuleInit init = ModuleInit::with_alloc({name, &env, kModTest}, *arena);
      // The core is allocated by itself in the arena and handed over by pointer; the source module
      // made from it becomes its owner.
      ModuleCore& core = arena->alloc(
          ModuleCore::create(*arena, init, {uri, rel}, ModuleHash::create(*uri, rel, text)));
      SourceFile f = SourceFile::from_text(rel, std::string(text));
      return g.modules
          .push_box(SourceModuleCore::create(*arena, &core, SourceOffset(static_cast<uint32_t>(text.size())),
                                             f.num_lines(), GitHash::blob(text)))
          .get();
    };
    // The offsets used below follow from this text: "import b" and its newline take 9 bytes, so f
    // starts at 9, and the 14 bytes of f's line put class C at 9 + 14 = 23.
    a = make_module("pkg.a", "pkg/a.py", "import b\ndef f(): pass\nclass C:\n  def m(self): f()\n");
    b = make_module("pkg.b", "pkg/b.py", "def g(): pass\n");
    a->inner->load_time = std::chrono::milliseconds(12);
    a->probe_offsets = {SourceOffset(0), SourceOffset(9), SourceOffset(23)};
    a->allow_dyn_attrs = true;

    // A binary module is a bare core in its own list, with no SourceModuleCore around it.
    ModuleCore& os = *g.bin_modules.push_box(
        ModuleCore::create(*arena, ModuleInit::with_alloc({"os", &env, kModLeaf}, *arena),
                           {reg.named_root(), "os"}, ModuleHash{}));
    // Import sets hold cores, not source modules. With the insert into b's set below, this makes
    // the cycle a, b, a.
    a->inner->imported_mods.insert(b->inner);
    a->inner->imported_mods.insert(&os);
    b->inner->imported_mods.insert(a->inner);

    // Symbols: pkg.a defines f, C (with child scope C holding m) and imp, an alias of pkg.b's g.
    SymbolCore& f = SymbolCore::create(*arena, "f");
    SymbolCore& c = SymbolCore::create(*arena, "C");
    SymbolCore& m = SymbolCore::create(*arena, "m");
    SymbolCore& imp = SymbolCore::create(*arena, "imp");
    SymbolCore& gsym = SymbolCore::create(*arena, "g");
    f.flags = kSymbolInAll;
    // Order matters: the tests expect g, the symbol of the other module, as alias target 0.
    imp.add_alias_target(&gsym);
    imp.add_alias_target(&f);
    a->inner->symtable.defs.insert(&f);
    a->inner->symtable.defs.insert(&c);
    a->inner->symtable.defs.insert(&imp);
    // C is both a symbol in defs and the name of a child scope. The returned reference is to the
    // scope inside the map, so m added through it lands in the graph.
    ScopeCore& cscope = a->inner->symtable.own_children.insert(arena->intern_str("C"), ScopeCore(*arena));
    cscope.defs.insert(&m);
    b->inner->symtable.defs.insert(&gsym);

    // The ordinal is the list's length before the push, so units count from 0 in each module: a's
    // get 0 to 3, b's single one gets 0.
    auto unit = [&](SourceModuleCore* mod, uint32_t start, uint32_t line, uint8_t flags) -> CodeUnit& {
      auto ord = static_cast<uint32_t>(mod->units.len());
      return *mod->units.push_box(CodeUnit::create(*arena, mod, SourceOffset(start), line, ord, flags));
    };
    // The tests look units up by index, so this order is fixed: in a, 2 is class C and 3 is its
    // method m.
    CodeUnit& body = unit(a, 0, 1, 0);
    CodeUnit& uf = unit(a, 9, 2, kUnitFunction);
    CodeUnit& uc = unit(a, 23, 3, kUnitClass);
    CodeUnit& um = unit(a, 33, 4, kUnitFunction | kUnitMethod);
    CodeUnit& gb = unit(b, 0, 1, kUnitFunction);
    body.finalize("import b");
    uf.finalize("def f(): pass");
    uc.finalize("class C:");
    uc.hash_extra("bases");
    um.finalize("def m(self): f()");
    gb.finalize("def g(): pass");
    // Children are linked downwards here, and parent_class links m back up to C, which makes a
    // cycle between two units.
    body.child_units = {&uf, &uc};
    uc.child_units = {&um};
    um.parent_class = &uc;
    um.add_static_dep(&uf);
    um.uses.insert(&f);
    um.uses.insert(&gsym);
    body.uncalled_refs.insert(&imp);
    body.add_assigned(&f);
    body.add_assigned(&c);

    // The module body is the one unit given a collector; the others cover the case of none.
    DepsCollector& col = body.ensure_collector(*arena);
    col.units.insert(&um);
    col.units.insert(&gb);
    col.units_recursive.insert(&uf);
    col.probe_hits_by_mod[a] = {1, 0, 1};
    col.probe_hits_by_mod[b] = {7};
    col.symbols.insert(&gsym);
    col.assigns.insert(&f);

    // The key is "typ:name", such as "test:t1". The local string dies when the lambda returns, so
    // the map and the span are given a view of the copy interned in the arena.
    auto span = [&](std::string_view typ, std::string_view name, uint64_t flags) -> CoverageSpan& {
      std::string key = fmt::format("{}:{}", typ, name);
      std::string_view k = arena->intern_str(key);
      return *g.spans.insert_box(k, CoverageSpan::create(*arena, typ, name, flags, k));
    };
    CoverageSpan& t1 = span("test", "t1", 0x40);
    CoverageSpan& db = span("fixture", "db", 0x31 | kSpanSubSpan);
    t1.elapsed = std::chrono::milliseconds(1500);
    t1.result = SpanResult::Ok;
    t1.coverage_scope = arena->intern_str("app-scope");
    t1.collector.units.insert(&uf);
    t1.collector.units_recursive.insert(&body);
    t1.collector.symbols.insert(&f);
    t1.collector.called_spans.insert(&db);
    t1.collector.probe_hits_by_mod[a] = {2};
    db.result = SpanResult::Failed;
    db.collector.symbols.insert(&gsym);
    db.collector.called_spans.insert(&t1);
    // Gives a path from a module's unit to a span, besides the span list that owns it.
    col.called_spans.insert(&db);
  }
};

}  // namespace testing
}  // namespace vorn::pgraph
