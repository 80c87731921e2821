// Dependency collectors: recording, writer references, maintenance, copying through a graph
// mapping, and the order-independent digest.
#include "pgraph/deps_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/blake3.h"
#include "base/log.h"
#include "pgraph/coverage_hooks.h"
#include "merge_fixture.h"

namespace vorn::pgraph {
namespace {

using namespace merge_testing;

// Flags by unit number: 0 is module-level code, 1 and 3 are functions, and 2 is a class body. The
// tests on module initialisation depend on this mix. Members initialise in the order declared, so
// the graph must come before the environment, and both before the module.
struct Graph {
  PGraph g{graph_serde::StableAlloc::create(), test_job()};
  ModuleEnv* env = add_env(g);
  SourceModuleCore* m = add_source_module(
      g, env, {"pkg.m", "pkg/m.py", {0, kUnitFunction, kUnitClass, kUnitFunction}, {"a", "b", "c"}, 8});
  CoverageSpan* span(std::string_view name) { return g.get_span("fixture", name, 0x20); }
};

TEST(DepsCollector, Recording) {
  Graph f;
  DepsCollector c("lbl");
  // The result says whether the element was there already, not whether it was added: false the
  // first time, true on a repeat.
  EXPECT_FALSE(c.add_callee(unit(f.m, 1)));
  EXPECT_TRUE(c.add_callee(unit(f.m, 1)));
  EXPECT_EQ(c.units.size(), 1u);
  // Direct and recursive callees are separate sets, so a unit already recorded as a direct callee
  // is still new here.
  EXPECT_FALSE(c.add_recursive_callee(unit(f.m, 1)));
  EXPECT_FALSE(c.add_symbol_read(symbol(f.m, "a")));
  EXPECT_TRUE(c.add_symbol_read(symbol(f.m, "a")));
  EXPECT_FALSE(c.add_symbol_write(symbol(f.m, "b")));
  EXPECT_TRUE(c.add_symbol_write(symbol(f.m, "b")));

  // Only spans that finished with dependencies are recorded as callees.
  CoverageSpan* quiet = f.span("quiet");
  c.add_called_span(quiet);
  EXPECT_TRUE(c.called_spans.empty());
  CoverageSpan* busy = f.span("busy");
  busy->collector.has_deps = 1;
  c.add_called_span(busy);
  EXPECT_TRUE(c.called_spans.contains(busy));

  // Probe hits keep order and repeats until dedup.
  for (uint32_t p : {5u, 3u, 5u}) c.add_probe_hit(f.m, p);
  EXPECT_EQ(c.probe_hits_by_mod[f.m], (std::vector<uint32_t>{5, 3, 5}));
  // The three numbers are hits before the call, hits removed and modules: 5, 3, 5 is three hits,
  // one of them a repeat, in one module. A second call finds nothing to remove and returns no
  // stats rather than zeros.
  EXPECT_EQ(c.dedup(), (DepsCollector::DedupStats{3, 1, 1}));
  EXPECT_EQ(c.probe_hits_by_mod[f.m], (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(c.dedup(), std::nullopt);
}

TEST(DepsCollector, DedupCountsPerModule) {
  Graph f;
  SourceModuleCore* other = add_source_module(f.g, f.env, {"pkg.o", "pkg/o.py", {0}, {}, 4});
  DepsCollector c;
  c.probe_hits_by_mod[f.m] = {1, 1, 1, 2};
  c.probe_hits_by_mod[other] = {7, 8, 7};
  // Repeats are counted within each module and then summed: 4 + 3 = 7 hits, of which two repeats
  // of 1 and one repeat of 7 go, giving 3 removed over 2 modules.
  EXPECT_EQ(c.dedup(), (DepsCollector::DedupStats{7, 3, 2}));
  EXPECT_EQ(c.probe_hits_by_mod[f.m], (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(c.probe_hits_by_mod[other], (std::vector<uint32_t>{7, 8}));
}

TEST(DepsCollector, WriterRefs) {
  DepsCollector c("pkg.m[3]");
  EXPECT_TRUE(c.add_writer_ref());  // from zero: the switchboard activates it
  EXPECT_FALSE(c.add_writer_ref());
  EXPECT_TRUE(c.has_writer_refs());
  // The count goes from 2 to 1, so this is not the last writer. Only the removal that reaches zero
  // returns true, which mirrors add_writer_ref returning true only when it starts from zero.
  EXPECT_FALSE(c.remove_writer_ref());
  EXPECT_TRUE(c.remove_writer_ref());
  EXPECT_EQ(c.writer_refs.load(), 0u);
  EXPECT_FALSE(c.has_writer_refs());
}

TEST(DepsCollectorDeath, WriterRefsBelowZero) {
  DepsCollector c("pkg.m[3]");
  EXPECT_DEATH(c.remove_writer_ref(), "fatal: writer refs of pkg.m\\[3\\] must not go below zero");
}

TEST(DepsCollector, ClearKeepsAssignsAndRelease) {
  Graph f;
  DepsCollector c("lbl");
  c.add_callee(unit(f.m, 0));
  c.add_recursive_callee(unit(f.m, 1));
  c.add_symbol_read(symbol(f.m, "a"));
  c.add_symbol_write(symbol(f.m, "b"));
  c.add_probe_hit(f.m, 1);
  CoverageSpan* s = f.span("s");
  s->collector.has_deps = 1;
  c.add_called_span(s);
  c.has_deps = 1;
  c.add_writer_ref();

  // Clearing drops what was read, called and hit, and resets has_deps, but the write to b stays in
  // assigns. The writer count must survive as well, since a writer that is still registered will
  // later remove its reference, and that is fatal below zero.
  c.clear();
  EXPECT_TRUE(c.units.empty() && c.units_recursive.empty() && c.symbols.empty() && c.called_spans.empty() &&
              c.probe_hits_by_mod.empty());
  EXPECT_TRUE(c.assigns.contains(symbol(f.m, "b")));
  EXPECT_EQ(c.has_deps, 0);
  EXPECT_EQ(c.label, "lbl");
  EXPECT_EQ(c.writer_refs.load(), 1u);

  c.add_callee(unit(f.m, 0));
  c.has_deps = 1;
  c.release();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.has_deps, 1);  // release leaves the mark, the label and the writers
  EXPECT_EQ(c.label, "lbl");
  EXPECT_EQ(c.writer_refs.load(), 1u);
  // Pairs with the single add_writer_ref near the top, which neither clear nor release has undone.
  c.remove_writer_ref();
}

TEST(DepsCollector, AggregateAndModuleIniters) {
  Graph f;
  DepsCollector a("a"), b("b");
  a.add_callee(unit(f.m, 0));
  a.add_probe_hit(f.m, 4);
  b.add_callee(unit(f.m, 1));
  b.add_symbol_write(symbol(f.m, "c"));
  b.add_probe_hit(f.m, 4);
  b.add_probe_hit(f.m, 2);
  b.has_deps = 1;
  // Hit lists are appended, not merged: a's 4 is followed by b's 4 and 2, and removing repeats is
  // left to dedup. The has_deps mark of b is not carried over, so a stays at 0.
  a.aggregate(b);
  EXPECT_EQ(a.units.size(), 2u);
  EXPECT_TRUE(a.assigns.contains(symbol(f.m, "c")));
  EXPECT_EQ(a.probe_hits_by_mod[f.m], (std::vector<uint32_t>{4, 4, 2}));  // repeats included
  EXPECT_EQ(a.has_deps, 0);
  EXPECT_EQ(b.units.size(), 1u);  // the other is unchanged

  // Module initialisation: each unit's collector, then every unit that is not a function.
  unit(f.m, 1)->ensure_collector(f.g.alloc()).add_symbol_read(symbol(f.m, "a"));
  unit(f.m, 2)->ensure_collector(f.g.alloc()).add_probe_hit(f.m, 6);
  DepsCollector importer("imp");
  // Unit 1 is a function, yet its collector still contributes the read of a, because collectors
  // are merged whatever the kind of unit. The kind matters for the callees: units 0 and 2 are
  // added, and functions 1 and 3 are not. Unit 0 has no collector here and is added all the same.
  importer.aggregate_module_initers(*f.m);
  EXPECT_EQ(dump_collector(importer),
            "units={\"pkg.m[0]\", \"pkg.m[2]\"} rec={} hits={\"pkg.m\": {6}} syms={\"a\"} assigns={} called={}");
  EXPECT_EQ((**unit(f.m, 2)->collector).label, "pkg.m[2]");
}

// Modules imported before anything recorded their import-time code: each unit that ran at
// import (module level, class body) is taken to have called every function of those modules,
// its own and the others'; functions get no collector, and a module left out is untouched.
TEST(DepsCollector, UnrecordedImportCallsEveryFunctionOfThePreloadedModules) {
  Graph f;
  SourceModuleCore* other = add_source_module(f.g, f.env, {"pkg.o", "pkg/o.py", {0, kUnitFunction}, {}, 4});
  SourceModuleCore* apart = add_source_module(f.g, f.env, {"pkg.x", "pkg/x.py", {0, kUnitFunction}, {}, 4});
  unit(f.m, 0)->ensure_collector(f.g.alloc()).add_symbol_read(symbol(f.m, "a"));  // kept
  SourceModuleCore* preloaded[] = {f.m, other};
  assume_unrecorded_import_calls(preloaded, f.g.alloc());
  const std::string callees = "units={\"pkg.m[1]\", \"pkg.m[3]\", \"pkg.o[1]\"}";
  // Units 0 and 2 are the ones that run at import. Comparing just the start of the dump leaves
  // room for the symbol read that unit 0 had recorded beforehand.
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(dump_collector(**unit(f.m, i)->collector).starts_with(callees));
  }
  EXPECT_TRUE(dump_collector(**unit(other, 0)->collector).starts_with(callees));
  EXPECT_TRUE((**unit(f.m, 0)->collector).symbols.contains(symbol(f.m, "a")));
  EXPECT_FALSE(unit(f.m, 1)->collector.has_value());
  EXPECT_FALSE(unit(other, 1)->collector.has_value());
  EXPECT_FALSE(unit(apart, 0)->collector.has_value());
}

// ---- digest ----

// An independent statement of the digest step: the 128-bit product folded to 64 bits.
u128 step(uint64_t x) {
  // Folding combines the high and low halves of the 128-bit product with XOR, so no half of the
  // multiplication is thrown away. The cast before multiplying is needed, as a 64-bit product
  // would lose the high half.
  auto fold = [](uint64_t a, uint64_t b) {
    const u128 p = static_cast<u128>(a) * b;
    return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
  };
  const uint64_t lo = fold(x ^ 0x082EFA98EC4E6C89ULL, 0x452821E638D01377ULL);
  // The constant differs from the one above in its lowest bit alone, which gives the two halves of
  // the result different inputs for the same address.
  const uint64_t hi = fold(x ^ 0x082EFA98EC4E6C88ULL, 0x452821E638D01377ULL);
  return (u128{hi} << 64) | lo;
}

// Each pair is a set's element count and the sum of its elements' steps; a sum does not depend on
// the order of its terms. A pair takes 8 + 16 = 24 little-endian bytes, so five of them make the
// 120 bytes that the empty collector's digest is checked against.
u128 digest_of(const std::array<std::pair<uint64_t, u128>, 5>& pairs) {
  std::vector<uint8_t> bytes;
  for (auto [count, sum] : pairs) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(count >> (8 * i)));
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  }
  auto out = blake3(std::span<const uint8_t>(bytes));
  return u128_from_le_bytes(std::span<const uint8_t, 16>(out.data(), 16));
}

TEST(DepsCollectorDigest, Vectors) {
  const u128 empty = DepsCollector().own_hash();
  // BLAKE3 of 120 zero bytes, first 16 bytes read little-endian.
  const std::array<uint8_t, 120> zeros{};
  auto z = blake3(std::span<const uint8_t>(zeros));
  EXPECT_EQ(empty, u128_from_le_bytes(std::span<const uint8_t, 16>(z.data(), 16)));
  // The comparison with the outside helper runs only if it returns a value, so the test still
  // passes where it has none to give.
  if (auto b3 = testing::b3sum16(std::string(120, '\0'))) {
    auto le = u128_to_le_bytes(empty);
    EXPECT_EQ(testing::hex(le.data(), 16), *b3);
  }

  Graph f;
  DepsCollector c;
  CodeUnit* u0 = unit(f.m, 0);
  SymbolCore* s = symbol(f.m, "b");
  c.add_recursive_callee(u0);
  c.add_symbol_write(s);
  const auto addr = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
  // The second slot is the recursive callees and the fourth the assigned symbols. With one element
  // in a set, its sum is simply that element's step. The digest is built from addresses, so it can
  // be compared within this process but not with a value kept from another run.
  EXPECT_EQ(c.own_hash(), digest_of({{{0, 0}, {1, step(addr(u0))}, {0, 0}, {1, step(addr(s))}, {0, 0}}}));
  // The same element in another set gives another digest; probe hits take no part.
  DepsCollector d;
  d.add_callee(u0);
  d.add_symbol_write(s);
  EXPECT_NE(d.own_hash(), c.own_hash());
  c.add_probe_hit(f.m, 3);
  EXPECT_EQ(c.own_hash(), digest_of({{{0, 0}, {1, step(addr(u0))}, {0, 0}, {1, step(addr(s))}, {0, 0}}}));
}

TEST(DepsCollectorDigest, IndependentOfRecordingOrder) {
  Graph f;
  SourceModuleCore* big = add_source_module(f.g, f.env, {"pkg.big", "pkg/big.py", std::vector<uint8_t>(60, 1), {}, 0});
  std::vector<SymbolCore*> syms;
  for (int i = 0; i < 40; ++i) syms.push_back(&SymbolCore::create(f.g.alloc(), fmt::format("s{}", i)));
  std::vector<CoverageSpan*> spans;
  for (int i = 0; i < 12; ++i) {
    spans.push_back(f.span(fmt::format("f{}", i)));
    spans.back()->collector.has_deps = 1;
  }
  // One recording script, replayed in shuffled orders.
  std::vector<std::function<void(DepsCollector&)>> ops;
  // The index is captured by value because the closures run after the loop has ended; the units,
  // symbols and spans outlive them and are captured by reference.
  for (size_t i = 0; i < 60; ++i) ops.push_back([&, i](DepsCollector& c) { c.add_callee(unit(big, i)); });
  for (size_t i = 0; i < 60; i += 3) ops.push_back([&, i](DepsCollector& c) { c.add_recursive_callee(unit(big, i)); });
  for (size_t i = 0; i < 40; ++i) ops.push_back([&, i](DepsCollector& c) { c.add_symbol_read(syms[i]); });
  for (size_t i = 0; i < 40; i += 2) ops.push_back([&, i](DepsCollector& c) { c.add_symbol_write(syms[i]); });
  for (size_t i = 0; i < 12; ++i) ops.push_back([&, i](DepsCollector& c) { c.add_called_span(spans[i]); });

  DepsCollector first;
  for (auto& op : ops) op(first);
  const u128 want = first.own_hash();
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(ops.begin(), ops.end(), rng);
    DepsCollector c;
    c.units.reserve(static_cast<size_t>(round) * 7);  // another table size, another iteration order
    for (auto& op : ops) op(c);
    for (auto& op : ops) op(c);  // repeats change nothing
    EXPECT_EQ(c.own_hash(), want);
  }
  // The last shuffle decides which operation is left out here. Any of them will do, since no two
  // operations record the same element in the same set, so the digest must change.
  DepsCollector less;
  for (size_t i = 1; i < ops.size(); ++i) ops[i](less);
  EXPECT_NE(less.own_hash(), want);
}

TEST(DepsCollectorDigest, UnmappedElementsAreSkipped) {
  Graph f;
  DepsCollector c, kept;
  c.add_callee(unit(f.m, 0));
  c.add_callee(unit(f.m, 1));
  c.add_symbol_read(symbol(f.m, "a"));
  kept.add_callee(unit(f.m, 1));
  auto same = [](const auto* p) { return static_cast<const void*>(p); };
  // A callback that returns null drops its element from both the count and the sum. Unit 0 and the
  // symbol go, which leaves unit 1 under its own address, exactly what kept holds.
  const u128 h = c.hash([&](CodeUnit* u) -> const void* { return u == unit(f.m, 0) ? nullptr : u; },
                        [](SymbolCore*) -> const void* { return nullptr; }, same);
  EXPECT_EQ(h, kept.own_hash());
}

// ---- copying through a mapping ----

struct MappedPair {
  // The loader is built from live, and the map from live and the loader, so the members have to
  // stay in this order.
  PGraph live{graph_serde::StableAlloc::create(), test_job()};
  PGraph src{graph_serde::StableAlloc::create(), test_job()};
  WorkspaceLoader loader{live};
  PGraphMap map{live, loader, true};
  ModuleSpec spec{"pkg.m", "pkg/m.py", {0, kUnitFunction}, {"a", "b"}, 10};
  SourceModuleCore* target = add_source_module(live, add_env(live), spec);
  ModuleEnv* src_env = add_env(src);
};

TEST(DepsCollectorMapping, TakeFromMapped) {
  MappedPair p;
  // Two source modules at the same path both map to the live module.
  SourceModuleCore* s1 = add_source_module(p.src, p.src_env, p.spec);
  // Emptying the path table between the two additions makes way for a second module at pkg/m.py.
  // The first one remains reachable through s1.
  p.src.modules_by_path.clear();
  SourceModuleCore* s2 = add_source_module(p.src, p.src_env, p.spec);
  ASSERT_EQ(p.map.map_new_file_mod(*s1), p.target);
  ASSERT_EQ(p.map.map_new_file_mod(*s2), p.target);
  p.map.sync_sym_map(s1->inner->symtable, p.target->inner->symtable, "pkg.m");
  // A symbol the live module lacks, and a module nothing maps.
  SymbolCore* gone = &SymbolCore::create(p.src.alloc(), "gone");
  SourceModuleCore* lost = add_source_module(p.src, p.src_env, {"pkg.lost", "pkg/lost.py", {0}, {}, 2});

  log::CaptureSink logs;
  DepsCollector src("worker.span");
  src.add_callee(unit(s1, 1));
  src.add_recursive_callee(unit(s2, 0));
  src.add_symbol_read(symbol(s1, "a"));
  src.add_symbol_read(gone);
  src.add_symbol_write(gone);
  src.probe_hits_by_mod[s1] = {4, 2};
  src.probe_hits_by_mod[s2] = {2, 9};
  src.probe_hits_by_mod[lost] = {1};
  DepsCollector dst("live");
  // Hits from both source modules land on the one live module: 4, 2 and 2, 9 become 2, 4, 9,
  // sorted and without the shared 2. Elements that can't be mapped are left out, which is why
  // assigns ends up empty.
  dst.take_from_mapped(p.map, src, false);

  EXPECT_EQ(dump_collector(dst),
            "units={\"pkg.m[1]\"} rec={\"pkg.m[0]\"} hits={\"pkg.m\": {2, 4, 9}} syms={\"a\"} assigns={} called={}");
  EXPECT_EQ(dst.probe_hits_by_mod[p.target], (std::vector<uint32_t>{2, 4, 9}));
  // The source keeps only its probe hits.
  EXPECT_TRUE(src.units.empty() && src.units_recursive.empty() && src.symbols.empty() && src.assigns.empty());
  // The three entries are s1, s2 and lost, so even hits that were merged stay in the source. Its
  // sets of units and symbols are emptied, so a second take from src would have none of those to
  // give.
  EXPECT_EQ(src.probe_hits_by_mod.size(), 3u);

  // An unmapped read symbol is reported once per mapping, an unmapped write every time.
  DepsCollector again("worker.other");
  again.add_symbol_read(gone);
  again.add_symbol_write(gone);
  dst.take_from_mapped(p.map, again, false);
  // Three messages come from the first take and one from the second. The read of gone is silent
  // the second time because the mapping remembers it in deleted_syms, whereas the failed write
  // leaves no such mark.
  EXPECT_EQ(logs.messages(log::Level::Warning),
            (std::vector<std::string>{
                "Cannot map src module pkg.lost in collector worker.span to dst module",
                "Failed to map used symbol during collector merge: worker.span.gone",
                "Failed to map assigned symbol during deps copy: worker.span.gone",
                "Failed to map assigned symbol during deps copy: worker.other.gone",
            }));
  EXPECT_TRUE(p.map.deleted_syms.contains(gone));

  // Quiet, or a volatile source module: no report for the unmapped module.
  log::CaptureSink later;
  DepsCollector q("q");
  q.probe_hits_by_mod[lost] = {1};
  // Probe hits stay in the source after a take, so q can be used again for the volatile case below
  // without being refilled.
  dst.take_from_mapped(p.map, q, true);
  lost->inner->flags |= kModVolatile;
  dst.take_from_mapped(p.map, q, false);
  EXPECT_TRUE(later.messages(log::Level::Warning).empty());
}

// ---- recording from several threads under the coverage lock ----

class FakeCoverage : public GlobalCoverage {
 public:
  // The lock is returned by value and its ownership moves to the caller, so the mutex stays held
  // until the caller's variable goes out of scope.
  std::unique_lock<std::mutex> lock_coverage() override { return std::unique_lock<std::mutex>(mu_); }
  void add_writer_ref(DepsCollector& c) override {
    if (c.add_writer_ref()) activations.fetch_add(1);
  }
  void deactivate_collector(DepsCollector&) override {}
  void install_stats(bool) override {}
  std::atomic<int> activations{0};

 private:
  std::mutex mu_;
};

TEST(DepsCollector, ThreadsRecordUnderTheCoverageLock) {
  Graph f;
  FakeCoverage cov;
  DepsCollector c("shared");
  std::atomic<int> last{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Writer references are added and removed outside the coverage lock, so their count has to
      // be correct under concurrent calls by itself. The sets and hit lists have no such
      // protection, and recording into them needs the lock.
      cov.add_writer_ref(c);
      for (uint32_t i = 0; i < 500; ++i) {
        // The lock is taken anew in each iteration, which lets the four threads interleave their
        // records instead of running one after another.
        auto lock = cov.lock_coverage();
        c.add_callee(unit(f.m, i % 4));
        c.add_probe_hit(f.m, static_cast<uint32_t>(t));
      }
      if (c.remove_writer_ref()) last.fetch_add(1);
    });
  }
  // All threads must have finished before the checks, which read the collector without holding the
  // lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.units.size(), 4u);
  // Nothing removes repeats while recording, so 4 threads of 500 hits leave 2000 entries, though
  // there are just four different probes. The units are a set and stay at 4.
  EXPECT_EQ(c.probe_hits_by_mod[f.m].size(), 2000u);
  // The exact number depends on timing: 1 if the threads' references overlap throughout, up to 4
  // if each thread finishes before the next one starts.
  EXPECT_GE(cov.activations.load(), 1);
  EXPECT_EQ(last.load(), cov.activations.load());  // every activation ends in one last removal
  EXPECT_FALSE(c.has_writer_refs());
}

}  // namespace
}  // namespace vorn::pgraph
