// Stored forms of the linked records (modules, units, scopes, symbols, collectors, spans)
// through whole graphs with cycles, and their evolution rules.
#include <gtest/gtest.h>


#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pgraph/code_unit.h"
#include "pgraph/coverage_span.h"
#include "pgraph/module.h"
#include "record_graph_fixture.h"
#include "serde_util.h"
#include "test_util.h"

namespace vorn::pgraph {

// Shapes with fields missing, written under the records' names.
struct ModuleCoreMin {
  // The member order serves the brace initializer in the tests, where name comes last. The stored
  // order is the one in the description below, where name comes first.
  lpath::LogicalRootRef root;
  ModuleEnv* env = nullptr;
  ModuleHash hash;
  ScopeCore* symtable = nullptr;  // written inline through a codec below
  std::string_view name;
};
// Writes a scope held by pointer as if it were held by value, as ModuleCore holds its symtable. It
// has no reading side because the reduced shapes are only ever written here.
struct InlineScope {
  // The type must agree with what serialize writes, so this gives the scope's own type and not
  // that of a pointer to it.
  static const graph_serde::LogicalType* build_type(graph_serde::Schema& s) {
    return graph_serde::GraphSerde<ScopeCore>::build_type(s);
  }
  // The pointer is dereferenced without a check, so a shape using this codec must have it set
  // before it is stored.
  static void serialize(const ScopeCore* v, graph_serde::SerializeSession& ss, graph_serde::serialize::Sink& sink) {
    graph_serde::GraphSerde<ScopeCore>::serialize(*v, ss, sink);
  }
};
// The record name is what makes the reader accept this shape as a ModuleCore. The function has to
// stay in the namespace of the shape, where argument-dependent lookup finds it through
// type_identity.
constexpr auto graph_serde_describe(std::type_identity<ModuleCoreMin>) {
  using namespace graph_serde;
  return record("ModuleCore", field<&ModuleCoreMin::name>("name"), field<&ModuleCoreMin::root>("root"),
                field<&ModuleCoreMin::env>("env"), field<&ModuleCoreMin::hash>("hash"),
                field<&ModuleCoreMin::symtable, InlineScope>("symtable"));
}
// Leaves out units, a field with no default, so reading it as a SourceModuleCore has to fail.
struct SourceModuleNoUnits {
  ModuleCore* inner = nullptr;
  GitHash git_hash;
};
constexpr auto graph_serde_describe(std::type_identity<SourceModuleNoUnits>) {
  using namespace graph_serde;
  return record("SourceModuleCore", field<&SourceModuleNoUnits::inner>("inner"),
                field<&SourceModuleNoUnits::git_hash>("git_hash"));
}
struct EmptySymbol {};
constexpr auto graph_serde_describe(std::type_identity<EmptySymbol>) { return graph_serde::record("SymbolCore"); }
// Has the span fields that must be present; flags, elapsed and the coverage scope are left to
// their defaults.
struct SpanNoOptional {
  std::string_view typ, name;
  SpanResult result = SpanResult::NotSet;
  DepsCollector* collector = nullptr;
};
// The same by-value writing as InlineScope, for the collector that CoverageSpan holds as a plain
// member. Here too the pointer must not be null.
struct InlineCollector {
  static const graph_serde::LogicalType* build_type(graph_serde::Schema& s) {
    return graph_serde::GraphSerde<DepsCollector>::build_type(s);
  }
  static void serialize(const DepsCollector* v, graph_serde::SerializeSession& ss, graph_serde::serialize::Sink& sink) {
    graph_serde::GraphSerde<DepsCollector>::serialize(*v, ss, sink);
  }
};
constexpr auto graph_serde_describe(std::type_identity<SpanNoOptional>) {
  using namespace graph_serde;
  return record("CoverageSpan", field<&SpanNoOptional::typ>("typ"), field<&SpanNoOptional::name>("name"),
                field<&SpanNoOptional::result>("result"), field<&SpanNoOptional::collector, InlineCollector>("collector"));
}
// Stores flags, which may be absent, but not result, which may not.
struct SpanNoResult {
  std::string_view typ;
  uint64_t flags = 0;
};
constexpr auto graph_serde_describe(std::type_identity<SpanNoResult>) {
  using namespace graph_serde;
  return record("CoverageSpan", field<&SpanNoResult::typ>("typ"), field<&SpanNoResult::flags>("flags"));
}
// A vector takes the place of the set that DepsCollector has for units; the other collector fields
// are absent.
struct CollectorUnitsOnly {
  std::vector<CodeUnit*> units;
};
constexpr auto graph_serde_describe(std::type_identity<CollectorUnitsOnly>) {
  using namespace graph_serde;
  return record("DepsCollector", field<&CollectorUnitsOnly::units>("units"));
}
struct UnitRequiredOnly {
  SourceModuleCore* module = nullptr;
  uint32_t ordinal = 0;
  std::vector<SymbolCore*> uses, uncalled, assigns;
};
// The member uncalled is stored as uncalled_refs, the name the reader looks for. The links left
// out, such as static_deps and parent_class, are those the test expects to come back empty.
constexpr auto graph_serde_describe(std::type_identity<UnitRequiredOnly>) {
  using namespace graph_serde;
  return record("CodeUnit", field<&UnitRequiredOnly::module>("module"), field<&UnitRequiredOnly::ordinal>("ordinal"),
                field<&UnitRequiredOnly::uses>("uses"), field<&UnitRequiredOnly::uncalled>("uncalled_refs"),
                field<&UnitRequiredOnly::assigns>("assigns"));
}

namespace {

using graph_serde::DeserializeSession;
using graph_serde::StableAllocRef;
using lpath::LogicalRoot;
using testing::error_of;

std::string sym_name(const SymbolCore* s) { return std::string(s->name); }
std::string unit_name(const CodeUnit* u) { return u->display(); }

// Turns a set of pointers into text that does not depend on iteration order, which may differ
// between a graph and its decoded copy. Names f and g give "{f,g}" whichever comes first, and an
// empty set gives "{}". Distinct objects of equal name are both listed.
template <class Set, class F>
std::string sorted(const Set& set, F&& name) {
  std::vector<std::string> v;
  for (auto* x : set) v.push_back(name(x));
  std::sort(v.begin(), v.end());
  return fmt::format("{{{}}}", fmt::join(v, ","));
}

std::string dump_collector(const DepsCollector& c) {
  // The hits are keyed by module pointer, so they are keyed again by name to get a stable order.
  // For the fixture's body unit the result is "pkg.a:1,0,1;pkg.b:7;". Two modules of one name
  // would overwrite each other here.
  std::map<std::string, std::vector<uint32_t>> probes;
  for (const auto& [m, hits] : c.probe_hits_by_mod) probes[std::string(m->inner->name)] = hits;
  std::string p;
  for (const auto& [n, hits] : probes) p += fmt::format("{}:{};", n, fmt::join(hits, ","));
  return fmt::format("units={} rec={} probes={} symbols={} assigns={} called={}", sorted(c.units, unit_name),
                     sorted(c.units_recursive, unit_name), p, sorted(c.symbols, sym_name),
                     sorted(c.assigns, sym_name),
                     sorted(c.called_spans, [](const CoverageSpan* s) { return s->display(); }));
}

// Prints the definitions, then descends into the child scopes with a deeper indent. Nothing is
// sorted, so the order of symbols and scopes is part of what a round trip must keep. Alias targets
// are named but not followed, so links between symbols cannot cause endless recursion.
void dump_scope(std::string& out, const ScopeCore& s, int depth) {
  for (SymbolCore* sym : s.defs) {
    std::vector<std::string> aliases;
    for (SymbolCore* t : sym->alias_targets()) aliases.push_back(std::string(t->name));
    out += fmt::format("{:{}}def {} flags={} aliases=[{}]\n", "", depth * 2, sym->name, sym->flags,
                       fmt::join(aliases, ","));
  }
  for (const auto& e : s.own_children) {
    out += fmt::format("{:{}}scope {}\n", "", depth * 2, e.key);
    dump_scope(out, e.value, depth + 1);
  }
}

// Imports are given by name and not dumped in turn, which is what lets modules that import each
// other be printed. The environment appears as its number of import directories; dump prints the
// directories themselves.
std::string dump_core(const ModuleCore& m) {
  return fmt::format("{} root={} env={} hash={} flags={} load={} imports={}", m.display(), m.root.display(),
                     m.env->import_path.len(), m.hash.display(), m.flags, m.load_time.count(),
                     sorted(m.imported_mods, [](const ModuleCore* x) { return std::string(x->name); }));
}

// Gives the whole graph as text, so that two graphs can be compared with one string comparison
// that shows the difference on failure. Links come out as names, so a decoded link to a second
// object of the same name would look the same; pointer identity needs its own checks. A field
// added to a record has to be added here too, or its loss goes unnoticed.
std::string dump(const TestGraph& g) {
  std::string out;
  for (const auto& env : g.envs) {
    out += "env";
    for (const auto& d : env->import_path) out += " " + d->display();
    out += fmt::format(" hash={}\n", u128_to_hex(env->hash()));
  }
  for (const auto& mod : g.modules) {
    std::vector<uint32_t> probes;
    for (SourceOffset o : mod->probe_offsets) probes.push_back(o.value);
    out += fmt::format("module {} size={} lines={} git={} probes=[{}] dyn={}\n", dump_core(*mod->inner),
                       mod->size.value, mod->num_lines, testing::hex(mod->git_hash.bytes.data(), 20),
                       fmt::join(probes, ","), mod->allow_dyn_attrs);
    dump_scope(out, mod->inner->symtable, 1);
    for (const auto& u : mod->units) {
      // Dependencies and children are lists, so they are printed in stored order and a reordering
      // counts as a difference, unlike the sets passed to sorted.
      std::vector<std::string> deps, kids;
      for (CodeUnit* d : u->static_deps) deps.push_back(d->display());
      for (CodeUnit* k : u->child_units) kids.push_back(k->display());
      // A "-" marks a missing parent or collector. An empty collector prints its field names with
      // "{}" instead, so the two cases stay apart.
      out += fmt::format("  {} hash={} start={} line={} flags={} parent={} uses={} uncalled={} assigns={} deps=[{}] "
                         "kids=[{}] collector={}\n",
                         u->display(), u128_to_hex(u->hash), u->start.value, u->start_line, u->flags,
                         u->parent_class ? (*u->parent_class)->display() : "-", sorted(u->uses, sym_name),
                         sorted(u->uncalled_refs, sym_name), sorted(u->assigns, sym_name), fmt::join(deps, ","),
                         fmt::join(kids, ","), u->collector ? dump_collector(**u->collector) : "-");
    }
  }
  // The map key is printed beside the span's own display name, so a span filed under the wrong key
  // shows.
  for (const auto& e : g.spans) {
    const CoverageSpan& s = *e.value;
    out += fmt::format("span {} = {} flags={:#x} elapsed={} result={} scope={} {}\n", e.key, s.display(), s.flags,
                       s.elapsed.count(), s.result, s.coverage_scope.value_or("-"), dump_collector(s.collector));
  }
  for (const auto& m : g.bin_modules) out += "bin " + dump_core(*m) + "\n";
  return out;
}

TEST(GraphRecordsSerde, BlobRoundTripWithCycles) {
  testing::Built built;
  const std::string before = dump(built.g);
  // The session is declared before the decoded graph, so the graph's boxes are destroyed while the
  // session still exists.
  DeserializeSession ds(graph_serde::StableAlloc::create());
  TestGraph back = testing::store_and_load<TestGraph>(ds, built.g);
  EXPECT_EQ(dump(back), before);

  // Identity: cycles resolve to the decoded objects themselves.
  SourceModuleCore* a = back.modules.get(0)->get();
  SourceModuleCore* b = back.modules.get(1)->get();
  for (const auto& u : a->units) EXPECT_EQ(u->module, a);
  EXPECT_TRUE(a->inner->imported_mods.contains(b->inner));
  EXPECT_TRUE(b->inner->imported_mods.contains(a->inner));
  // The set of imports and the list of binary modules must lead to the same object, not to two
  // equal ones.
  EXPECT_TRUE(a->inner->imported_mods.contains(back.bin_modules.get(0)->get()));
  EXPECT_EQ(a->inner->env, back.envs.get(0)->get());
  EXPECT_EQ(b->inner->env, a->inner->env);  // one environment shared by both modules
  // Indexes follow the order in which the fixture adds units: 3 is method m and 2 is class C.
  CodeUnit* um = a->units.get(3)->get();
  CodeUnit* uc = a->units.get(2)->get();
  EXPECT_EQ(um->parent_class, uc);
  EXPECT_EQ(uc->child_units.front(), um);
  SymbolCore* g_in_b = *b->inner->symtable.defs.get("g");
  SymbolCore* imp = *a->inner->symtable.defs.get("imp");
  EXPECT_EQ(imp->alias_target(0), g_in_b);
  EXPECT_TRUE(um->uses.contains(g_in_b));  // one symbol object for all its users
  // The first star opens the optional and the second the box inside it. The collector belongs to a
  // unit of pkg.a but links to a unit and a module of pkg.b.
  const DepsCollector& col = **a->units.get(0)->get()->collector;
  EXPECT_TRUE(col.units.contains(b->units.get(0)->get()));
  EXPECT_TRUE(col.probe_hits_by_mod.contains(b));
  CoverageSpan* t1 = back.spans.get("test:t1")->get();
  CoverageSpan* db = back.spans.get("fixture:db")->get();
  EXPECT_TRUE(t1->collector.called_spans.contains(db));
  EXPECT_TRUE(db->collector.called_spans.contains(t1));
  EXPECT_TRUE(col.called_spans.contains(db));
  // Decoded collectors have no label, no writers and no mark; units and symbols no flat index.
  EXPECT_EQ(t1->collector.label, "");
  EXPECT_EQ(t1->collector.writer_refs.load(), 0u);
  EXPECT_EQ(t1->deps_digest, u128{0});
  EXPECT_EQ(a->units.get(1)->get()->flat_index, 0u);
  EXPECT_EQ(a->flat_index, 0u);
}

TEST(GraphRecordsSerde, MessagesReferBackToEarlierObjects) {
  testing::Built built;
  // Both sessions remember the objects that have passed through them. They have to be kept for all
  // messages and see them in the same order, or the ids of the second message would mean nothing
  // to the reader.
  graph_serde::SerializeSession ss;
  DeserializeSession ds(graph_serde::StableAlloc::create());
  std::vector<uint8_t> first = graph_serde::to_bytes(built.g, ss);
  TestGraph back = graph_serde::from_bytes<TestGraph>(ds, first);
  EXPECT_EQ(dump(back), dump(built.g));

  // A later message on the same sessions names objects of the first by id only.
  std::vector<CodeUnit*> refs = {built.a->units.get(3)->get(), built.b->units.get(0)->get()};
  std::vector<uint8_t> second = graph_serde::to_bytes(refs, ss);
  // That is 14 bytes in all for two references, which leaves no room for the contents of a unit. A
  // larger size would mean that an object was written again.
  EXPECT_EQ(second.size(), 4u + 2 * 5u);
  auto decoded = graph_serde::from_bytes<std::vector<CodeUnit*>>(ds, second);
  EXPECT_EQ(decoded[0], back.modules.get(0)->get()->units.get(3)->get());
  EXPECT_EQ(decoded[1], back.modules.get(1)->get()->units.get(0)->get());
  // After the same messages, writer and reader must agree on what has been sent.
  EXPECT_EQ(ss.take_state_snapshot(), ds.take_state_snapshot());
}

TEST(GraphRecordsSerde, AbsentFieldsTakeDefaults) {
  auto& reg = testing::registry();
  auto arena = graph_serde::StableAlloc::create();
  auto root = reg.intern(LogicalRoot::project_uri("host/abs/repo"));
  ModuleEnv env(*arena);
  env.import_path.push_box(ImportDir{"src", root});
  // Holds one symbol, so the first case below can tell a decoded symtable from a default one.
  ScopeCore scope(*arena);
  scope.defs.insert(&SymbolCore::create(*arena, "x"));

  {
    // A module core without flags, load_time and imported_mods.
    DeserializeSession ds(graph_serde::StableAlloc::create());
    ModuleHash h = ModuleHash::create(*root, "m.py", "x = 1\n");
    // The brace order is that of the struct's members, not of the stored fields.
    ModuleCore m = testing::store_and_load<ModuleCore>(ds, ModuleCoreMin{root, &env, h, &scope, "m"});
    EXPECT_EQ(m.name, "m");
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(m.load_time.count(), 0);
    EXPECT_TRUE(m.imported_mods.empty());
    EXPECT_EQ(m.hash, h);
    EXPECT_TRUE(m.rel_path.empty());
    EXPECT_EQ(m.symtable.defs.len(), 1u);
    // The decoded environment is another object than the one written, so the hashes are compared
    // and not the addresses.
    EXPECT_EQ(m.env->hash(), env.hash());
    // The decoded core only points to its environment and does not own it, so the session has to
    // let it go. m.env must not be read after this.
    ds.drop_cached<ModuleEnv>();
  }
  {
    // A symbol with no fields at all.
    DeserializeSession ds(graph_serde::StableAlloc::create());
    SymbolCore s = testing::store_and_load<SymbolCore>(ds, EmptySymbol{});
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.flags, 0);
    EXPECT_FALSE(s.is_alias());
  }
  {
    // A span without flags, elapsed and coverage scope; a collector with only units.
    DeserializeSession ds(graph_serde::StableAlloc::create());
    DepsCollector empty;
    // Killed differs from the shape's default NotSet, so the check on result shows that the value
    // was really read.
    CoverageSpan s = testing::store_and_load<CoverageSpan>(ds, SpanNoOptional{"test", "t", SpanResult::Killed, &empty});
    EXPECT_EQ(s.display(), "test:t");
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.elapsed.count(), 0);
    EXPECT_FALSE(s.coverage_scope);
    EXPECT_EQ(s.result, SpanResult::Killed);
    DepsCollector c = testing::store_and_load<DepsCollector>(ds, CollectorUnitsOnly{});
    EXPECT_TRUE(c.empty());
  }
  {
    // Bit 7 of a stored flag byte is cleared on reading.
    DeserializeSession ds(graph_serde::StableAlloc::create());
    // The low byte 0xE0 has bits 7, 6 and 5 set. Clearing bit 7 takes away 0x80 and leaves 0x60,
    // so 0x4000E0 reads back as 0x400060, with the high bit untouched.
    CoverageSpan s0 = CoverageSpan::create(*arena, "t", "n", 0x4000E0, "");
    CoverageSpan s = testing::store_and_load<CoverageSpan>(ds, s0);
    EXPECT_EQ(s.flags, 0x400060u);
    EXPECT_EQ(s.span_flags().coverage(), CoverageMode::Anonymous);
  }
}

TEST(GraphRecordsSerde, RequiredFieldsAndOwnership) {
  {
    DeserializeSession ds(graph_serde::StableAlloc::create());
    // Flags are present and result is not, so this fails where the span without flags in the test
    // above succeeds: a default has to be declared for a field to be optional.
    EXPECT_EQ(error_of([&] { testing::store_and_load<CoverageSpan>(ds, SpanNoResult{"t", 1}); }),
              "field result absent from decoded schema and has no Default");
  }
  {
    // The core and its environment, decoded before the failure, are owned by nothing after
    // it: the session destroys them when it goes.
    DeserializeSession ds(graph_serde::StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    auto arena = graph_serde::StableAlloc::create();
    ModuleEnv env(*arena);
    ModuleCore core = ModuleCore::create(*arena, ModuleInit::with_alloc({"nounits", &env, 0}, *arena),
                                         {testing::registry().named_root(), "n"}, ModuleHash{});
    // Both stored fields are good, so the error comes from the absent units alone.
    EXPECT_EQ(error_of([&] { testing::store_and_load<SourceModuleCore>(ds, SourceModuleNoUnits{&core, GitHash{}}); }),
              "field units absent from decoded schema and has no Default");
  }
  {
    // A unit stored with only its required fields reads with empty lists, no collector and no
    // parent class. (Its module has no imports and no units of its own: the writer's schema
    // gives the name CodeUnit to the reduced shape, and the decoded objects can be released.)
    auto arena = graph_serde::StableAlloc::create();
    auto root = testing::registry().intern(LogicalRoot::project_uri("host/solo/repo"));
    ModuleEnv env(*arena);
    ModuleCore& core = arena->alloc(ModuleCore::create(*arena, ModuleInit::with_alloc({"solo", &env, 0}, *arena),
                                                       {root, "solo.py"}, ModuleHash{}));
    SourceModuleCore solo = SourceModuleCore::create(*arena, &core, SourceOffset(3), 1, GitHash{});
    DeserializeSession ds(graph_serde::StableAlloc::create());
    {
      // The unit lives in a block of its own, so it is gone before the session drops the module it
      // points to.
      CodeUnit u = testing::store_and_load<CodeUnit>(ds, UnitRequiredOnly{&solo, 0, {}, {}, {}});
      EXPECT_TRUE(u.static_deps.empty());
      EXPECT_TRUE(u.child_units.empty());
      EXPECT_FALSE(u.collector);
      EXPECT_FALSE(u.parent_class);
      EXPECT_EQ(u.module->inner->name, "solo");
      EXPECT_EQ(u.module->size, SourceOffset(3));
    }
    // The module goes before the environment, because its core points there.
    ds.drop_cached<SourceModuleCore>();
    ds.drop_cached<ModuleEnv>();
  }
  {
    // One core claimed by two source modules: the second claim fails the decode.
    auto arena = graph_serde::StableAlloc::create();
    ModuleEnv env(*arena);
    ModuleCore& shared = arena->alloc(ModuleCore::create(
        *arena, ModuleInit::with_alloc({"twice", &env, 0}, *arena), {testing::registry().named_root(), "t"},
        ModuleHash{}));
    // Both modules are built on one core, though a source module destroys its core. That is why m2
    // has to give up its pointer before the end of this block.
    SourceModuleCore m1 = SourceModuleCore::create(*arena, &shared, SourceOffset(1), 1, GitHash{});
    SourceModuleCore m2 = SourceModuleCore::create(*arena, &shared, SourceOffset(1), 1, GitHash{});
    std::vector<SourceModuleCore*> both = {&m1, &m2};
    DeserializeSession ds(graph_serde::StableAlloc::create());
    // The two modules are decoded in list order: the first takes the core over, and the second
    // then finds it taken.
    EXPECT_EQ(error_of([&] { testing::store_and_load<std::vector<SourceModuleCore*>>(ds, both); }),
              "shared ModuleCore: object taken over by two owning containers");
    ds.drop_cached<SourceModuleCore>();  // the first decoded module, with the core it took over
    ds.drop_cached<ModuleEnv>();
    m2.inner = nullptr;  // m1 destroys the shared core
  }
}

}  // namespace
}  // namespace vorn::pgraph
