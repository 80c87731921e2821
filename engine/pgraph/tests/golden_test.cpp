// The stored bytes of the graph records, pinned: a populated `CorePGraph` (a stored baseline),
// a `PGraphDelta` and a `FatDepsCollector` (messages), each as its schema block and its data
// stream in hex files under tests/golden/. Write-then-read cannot see a renamed, reordered or
// resized field; these files can. A deliberate format change regenerates them in the same
// commit: run the test with VORN_GOLDEN_OUT=<folder> and copy the files over.
//
// Every hash container of the fixture holds at most one entry (they are written in table
// order, which follows addresses), and module hashes are fixed bytes rather than digests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "merge_fixture.h"
#include "pgraph/fat_deps_collector.h"
#include "serde_util.h"

namespace vorn::pgraph {
namespace {

using namespace merge_testing;
using graph_serde::DeserializeSession;
using graph_serde::SerializeSession;
using graph_serde::StableAlloc;
using Bytes = std::vector<uint8_t>;

ModuleHash fixed_hash(uint8_t seed) {
  ModuleHash h;
  for (size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<uint8_t>(seed + 17 * i);
  return h;
}

SourceModuleCore* module(PGraph& g, ModuleEnv* env, std::string_view name, std::string_view rel,
                         std::vector<uint8_t> unit_flags, uint8_t seed) {
  StableAlloc& a = g.alloc();
  ModuleInit init = ModuleInit::with_alloc({name, env, kModTest}, a);
  ModuleCore& core = a.alloc(ModuleCore::create(a, init, {project_root(), rel}, fixed_hash(seed)));
  GitHash git;
  for (size_t i = 0; i < git.bytes.size(); ++i) git.bytes[i] = static_cast<uint8_t>(seed ^ i);
  const auto n = static_cast<uint32_t>(unit_flags.size());
  SourceModuleCore* m = g.add_file_module(SourceModuleCore::create(a, &core, SourceOffset(20 * n), 2 * n, git));
  for (uint32_t i = 0; i < n; ++i) {
    CodeUnit& u = *m->units.push_box(CodeUnit::create(a, m, SourceOffset(20 * i), 2 * i + 1, i, unit_flags[i]));
    u.hash = (u128{seed} << 64) | (0x1000 + i);
  }
  g.add_module(ModuleCoreRef::source(m));
  return m;
}

// Two source modules (one importing the other), a binary module, symbols with an alias
// across modules, units with parents, children, static dependencies, uses, assignments and
// collectors, a test span calling a fixture span, global hits, a file never loaded and a job.
struct Golden {
  PGraph g{StableAlloc::create(), job()};
  ModuleEnv* env = nullptr;
  SourceModuleCore* a = nullptr;
  SourceModuleCore* b = nullptr;
  ModuleCore* os = nullptr;
  CoverageSpan* t1 = nullptr;
  CoverageSpan* fx = nullptr;

  static JobRef job() {
    JobRef j;
    j.id = Uuid::from_u64_pair(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
    j.pretty_id = "job-7";
    j.branch = "main";
    j.profile_uri = "https://host/profile";
    j.git_hash = "0a1b2c3d";
    j.user_id = "dev";
    j.start_time = UtcTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250));
    j.version = "1.2.3";
    return j;
  }

  Golden() {
    StableAlloc& ar = g.alloc();
    ModuleEnv e(ar);
    e.import_path.push_box(ImportDir{"src", project_root()});
    e.import_path.push_box(ImportDir{"", registry().intern(lpath::LogicalRoot::external("/usr/lib/py"))});
    env = g.add_module_env(std::move(e));
    const uint8_t F = kUnitFunction;
    a = module(g, env, "pkg.a", "pkg/a.py", {0, F, kUnitClass, F | kUnitMethod}, 0x10);
    b = module(g, env, "pkg.b", "pkg/b.py", {0, F}, 0x20);
    os = g.add_bin_module(ModuleCore::create(ar, ModuleInit::with_alloc({"os", env, kModLeaf}, ar),
                                             {registry().named_root(), "os"}, ModuleHash{}));
    g.add_module(ModuleCoreRef::binary(os));
    g.add_import(*a->inner, *b->inner);
    g.add_import(*b->inner, *os);
    a->inner->load_time = std::chrono::milliseconds(12);
    a->probe_offsets = {SourceOffset(0), SourceOffset(20), SourceOffset(40)};
    a->allow_dyn_attrs = true;

    SymbolCore& f = SymbolCore::create(ar, "f");
    SymbolCore& c = SymbolCore::create(ar, "C");
    SymbolCore& imp = SymbolCore::create(ar, "imp");
    SymbolCore& m = SymbolCore::create(ar, "m");
    SymbolCore& gs = SymbolCore::create(ar, "g");
    f.flags = kSymbolInAll;
    m.flags = kSymbolReadByName;
    imp.add_alias_target(&gs);
    imp.add_alias_target(&f);
    a->inner->symtable.defs.insert(&f);
    a->inner->symtable.defs.insert(&c);
    a->inner->symtable.defs.insert(&imp);
    a->inner->symtable.own_children.insert(ar.intern_str("C"), ScopeCore(ar)).defs.insert(&m);
    b->inner->symtable.defs.insert(&gs);

    CodeUnit* body = unit(a, 0);
    CodeUnit* uf = unit(a, 1);
    CodeUnit* uc = unit(a, 2);
    CodeUnit* um = unit(a, 3);
    body->child_units = {uf, uc};
    uc->child_units = {um};
    um->parent_class = uc;
    um->add_static_dep(uf);
    um->uses.insert(&gs);
    um->attr_names = {attr_name_key("m"), kAnyAttrKey};
    body->uncalled_refs.insert(&imp);
    body->add_assigned(&f);
    DepsCollector& col = body->ensure_collector(ar);
    col.add_callee(uf);
    col.add_recursive_callee(unit(b, 1));
    col.add_probe_hit(a, 0);
    col.add_probe_hit(a, 2);
    col.add_symbol_read(&gs);
    col.add_symbol_write(&f);

    fx = g.get_span("fixture", "db", 0x31);
    fx->collector.add_callee(unit(b, 1));
    fx->result = SpanResult::Failed;
    t1 = g.get_span("test", "t1", 0x20);
    t1->collector.add_callee(um);
    t1->collector.add_called_span(fx);
    t1->result = SpanResult::Ok;
    t1->elapsed = std::chrono::milliseconds(1500);
    t1->coverage_scope = ar.intern_str("app-scope");
    g.core.global_hits[a] = {0, 2};
    g.core.add_not_loaded(NotLoadedFile{project_root(), "pkg/never.py", 12});
  }

  PGraphDelta delta() const {
    PGraphDelta d;
    d.module_envs = {env};
    d.modules = {a, b};
    d.bin_modules = {os};
    d.spans = {fx};
    CoverageSpan own = CoverageSpan::create(g.alloc(), "test", "t2", 0x20, "test:t2");
    own.collector.add_callee(unit(a, 1));
    own.result = SpanResult::Ok;
    d.add_own_span("test:t2", std::move(own));
    d.global_hits[b] = {1};
    d.add_import(a->inner, b->inner);
    return d;
  }

  FatDepsCollector bundle() const {
    FatDepsCollector f;
    f.module_envs = {env};
    f.modules = {a, b};
    f.spans = {t1, fx};
    return f;
  }
};

struct Encoded {
  Bytes schema;
  Bytes data;
};

// A stored blob: the schema block and then the data stream, on one session.
template <class T>
Encoded encode_stored(const T& value) {
  SerializeSession ss;
  Encoded out{testing::schema_block<T>(ss), {}};
  out.data = graph_serde::to_bytes(value, ss);
  return out;
}

// A message: its type's schema block on its own session, the value on a fresh connection.
template <class T>
Encoded encode_message(const T& value) {
  SerializeSession schema_session;
  SerializeSession conn;
  return Encoded{testing::schema_block<T>(schema_session), graph_serde::to_bytes(value, conn)};
}

std::string to_hex(const Bytes& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += fmt::format("{:02x}", bytes[i]);
    if (i % 32 == 31 || i + 1 == bytes.size()) out += '\n';
  }
  return out;
}

Bytes from_hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char ch : text) {
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

const std::filesystem::path kDir = std::filesystem::path(VORN_SOURCE_DIR) / "engine/pgraph/tests/golden";

Bytes golden(const std::string& name) {
  std::ifstream in(kDir / name);
  EXPECT_TRUE(in.good()) << (kDir / name);
  std::stringstream text;
  text << in.rdbuf();
  return from_hex(text.str());
}

// Writes the files when asked to, then compares with the checked-in ones.
void check_golden(const std::string& stem, const Encoded& e) {
  if (const char* out = std::getenv("VORN_GOLDEN_OUT")) {
    std::filesystem::create_directories(out);
    std::ofstream(std::filesystem::path(out) / (stem + ".schema.hex")) << to_hex(e.schema);
    std::ofstream(std::filesystem::path(out) / (stem + ".data.hex")) << to_hex(e.data);
  }
  EXPECT_EQ(to_hex(e.schema), to_hex(golden(stem + ".schema.hex"))) << stem << ": schema block changed";
  EXPECT_EQ(to_hex(e.data), to_hex(golden(stem + ".data.hex"))) << stem << ": data stream changed";
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(GoldenBytes, CorePGraphAsStored) {
  log::CaptureSink quiet;
  Golden fx;
  const Encoded e = encode_stored(fx.g.core);
  check_golden("core_pgraph", e);

  // The checked-in blob reads back and writes the same bytes again.
  DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
  const CorePGraph back = testing::load<CorePGraph>(ds, concat(golden("core_pgraph.schema.hex"), golden("core_pgraph.data.hex")));
  ASSERT_EQ(back.modules.len(), 2u);
  EXPECT_EQ(back.modules.get(0)->get()->inner->name, "pkg.a");
  EXPECT_EQ(back.job->pretty_id, "job-7");
  EXPECT_EQ(dump_graph(back), dump_graph(fx.g.core));
  const Encoded again = encode_stored(back);
  EXPECT_EQ(to_hex(again.data), to_hex(e.data));
}

TEST(GoldenBytes, PGraphDeltaAsSent) {
  log::CaptureSink quiet;
  Golden fx;
  PGraphDelta d = fx.delta();
  const Encoded e = encode_message(d);
  check_golden("pgraph_delta", e);

  DeserializeSession ds(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
  const PGraphDelta back = graph_serde::from_bytes<PGraphDelta>(ds, golden("pgraph_delta.data.hex"));
  ASSERT_EQ(back.modules.size(), 2u);
  EXPECT_EQ(back.modules[1]->inner->name, "pkg.b");
  ASSERT_EQ(back.own_spans.size(), 1u);
  EXPECT_EQ(back.own_spans.begin()->second->name, "t2");
  SerializeSession conn;
  EXPECT_EQ(to_hex(graph_serde::to_bytes(back, conn)), to_hex(e.data));
}

TEST(GoldenBytes, FatDepsCollectorAsSent) {
  log::CaptureSink quiet;
  Golden fx;
  const Encoded e = encode_message(fx.bundle());
  check_golden("fat_deps_collector", e);

  DeserializeSession ds(StableAlloc::create());
  {
    const FatDepsCollector back = graph_serde::from_bytes<FatDepsCollector>(ds, golden("fat_deps_collector.data.hex"));
    ASSERT_EQ(back.spans.size(), 2u);
    EXPECT_EQ(back.spans[0]->display(), fx.t1->display());
    SerializeSession conn;
    EXPECT_EQ(to_hex(graph_serde::to_bytes(back, conn)), to_hex(e.data));
  }
  FatDepsCollector::drop_from_session(ds);
}

}  // namespace
}  // namespace vorn::pgraph
