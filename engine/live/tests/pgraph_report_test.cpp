// The program-graph report: its figures, the duplicate-registry rule, and its two events
// byte for byte.
#include "live/pgraph_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "report_fixture.h"

namespace vorn::live {
namespace {

using namespace testing;
using pgraph_report::CoverageStats;
using pgraph_report::Elapsed;
using std::chrono::milliseconds;

// The two info messages of one report, in the order they are logged.
struct Events {
  std::string sizes;
  std::string program;
};

// Captures what log() emits and splits it into its two events. With any other number of messages
// it records a failure and returns empty strings, so callers fail on their comparisons and do not
// index past the end.
Events logged(const PGraphReport& report) {
  log::CaptureSink logs;
  report.log();
  auto info = logs.messages(log::Level::Info);
  EXPECT_EQ(info.size(), 2u);
  if (info.size() != 2) return {};
  return {info[0], info[1]};
}

// A fixed small graph: two modules (one loaded dynamically) with symbols, a registry with
// two items, unit and span collectors; both events byte for byte.
TEST(PGraphReport, EventsOfASmallGraph) {
  GraphBuilder b;
  SourceModuleCore* a = b.module("pkg/a.py", "x\n", {1});
  SourceModuleCore* d = b.module("pkg/dyn.py", "y\n", {1}, pgraph::kModDynamicImport);
  for (const char* name : {"f", "g", "h"}) a->inner->symtable.defs.insert(&pgraph::SymbolCore::create(*b.arena, name));
  d->inner->symtable.defs.insert(&pgraph::SymbolCore::create(*b.arena, "z"));
  CodeUnit* body = b.unit(a, 0);
  CodeUnit* reg = b.unit(a, 10, pgraph::kUnitRegistry);
  CodeUnit* item1 = b.unit(a, 20, pgraph::kUnitRegistryItem);
  CodeUnit* item2 = b.unit(a, 30, pgraph::kUnitRegistryItem);
  // This link is what leads from an item to its registry. An item that no child_units holds is
  // reported as having no parent, as the orphan case further down shows.
  reg->child_units = {item1, item2};
  pgraph::SymbolCore& sym = pgraph::SymbolCore::create(*b.arena, "s");

  // A collector on a unit, outside any span, is reported under the kind "*TopLevel" with no
  // elapsed time. It raises the span count to 4, though only three spans are built.
  pgraph::DepsCollector& top = body->ensure_collector(*b.arena);
  top.units.insert(item1);  // by item only
  top.symbols.insert(&sym);
  CoverageSpan* t1 = b.span("test", "t1", milliseconds(1500));
  t1->collector.units_recursive.insert(reg);  // whole and by item: duplicate
  t1->collector.units.insert(item2);
  t1->collector.units.insert(body);
  t1->collector.assigns.insert(&sym);
  CoverageSpan* t2 = b.span("test", "t2", milliseconds(250));
  t2->collector.called_spans.insert(t1);
  CoverageSpan* fx = b.span("fixture", "db", milliseconds(3000));
  fx->collector.symbols.insert(&sym);
  b.graph.global_hits[a] = {0, 1, 2};
  b.graph.global_hits[d] = {0};

  PGraphReport r = PGraphReport::create(b.graph);
  EXPECT_EQ(r.source_modules, 2u);
  EXPECT_EQ(r.symbols, 4u);
  EXPECT_EQ(r.dynamic_modules, 1u);
  // Counts the entries of global_hits, not their values: 3 for a and 1 for d. Summing the values
  // would give 3.
  EXPECT_EQ(r.line_probes, 4u);
  EXPECT_EQ(r.registries.size(), 1u);
  // The duplicate comes from t1 alone, which holds reg whole and item2 by item in one collector.
  // The item1 hit in top is a member hit but no duplicate.
  EXPECT_EQ(r.duplicate_registries.size(), 1u);
  ASSERT_EQ(r.longest_spans.size(), 3u);
  EXPECT_EQ(r.longest_spans[0].first, "fixture:db");
  EXPECT_EQ(r.longest_spans[1].first, "test:t1");
  EXPECT_EQ(r.longest_spans[2].first, "test:t2");
  ASSERT_EQ(r.by_kind.size(), 3u);

  const Events e = logged(r);
  // Kinds by count, largest first; the two with count 1 in the map's order.
  std::vector<std::string> one_span_rows;
  // Builds the expected rows by walking by_kind itself, since nothing but the map decides whether
  // "fixture" or "*TopLevel" comes first when both have count 1.
  for (const auto& [kind, row] : r.by_kind)
    if (row.count == 1)
      one_span_rows.push_back(kind == "*TopLevel"
                                  ? "\n    *TopLevel          n=1       units=1          u_rec=0        symbols=1        "
                                    "assigns=0      called=0       "
                                  : "\n    fixture            n=1       units=0          u_rec=0        symbols=1        "
                                    "assigns=0      called=0       ");
  ASSERT_EQ(one_span_rows.size(), 2u);
  EXPECT_EQ(e.sizes,
            "PGraph sizes: 2 modules, 4 symbols, 4 spans, 1 registries"
            "\n    line_probes        hits=4          (module,_) ~0 MB"
            "\n    test               n=2       units=2          u_rec=1        symbols=0        assigns=1      "
            "called=1       " +
                one_span_rows[0] + one_span_rows[1]);

  std::string kinds;
  // Unlike the sizes event, this one lists kinds in plain map order, so "test" is not necessarily
  // first. Its total is 1.5 + 0.25 = 1.75 s, printed as 1.8, and the average 0.875 s is printed as
  // 0.9.
  for (const auto& [kind, row] : r.by_kind) {
    if (kind == "test") kinds += "\n    test: 2 spans, 1.8s total, 0.9s avg";
    if (kind == "fixture") kinds += "\n    fixture: 1 spans, 3.0s total, 3.0s avg";
    if (kind == "*TopLevel") kinds += "\n    *TopLevel: 1 spans, 0.0s total, 0.0s avg";
  }
  // The totals add up over all four collectors: the 2 dynamic symbol reads are top's and the
  // fixture's, the 2 member hits are item1 in top and item2 in t1. The 0.25 s of t2 prints as 0.2
  // because an exact half rounds to the even digit.
  EXPECT_EQ(e.program,
            "\n===== Program local:/srv/report ======\n2 source modules\n1 registries:\n"
            "    1 registries with duplicate coverage\n    1 registry parent hits\n    2 registry member hits\n"
            "1 dynamically loaded modules:\n    2 dynamic symbol reads\n1 globals ambiguous mutations\n"
            "4 coverage spans:" +
                kinds +
                "\nlongest spans:\n"
                "    fixture:db: 3.0s elapsed, 1 dynamic symbol reads, 0 called spans, 0 globals ambiguous mutations, "
                "0 duplicate registry coverage, 0 registry parent hits\n"
                "    test:t1: 1.5s elapsed, 0 dynamic symbol reads, 0 called spans, 1 globals ambiguous mutations, "
                "1 duplicate registry coverage, 1 registry parent hits\n"
                "    test:t2: 0.2s elapsed, 0 dynamic symbol reads, 1 called spans, 0 globals ambiguous mutations, "
                "0 duplicate registry coverage, 0 registry parent hits\n");
}

TEST(PGraphReport, EdgeCases) {
  {
    SCOPED_TRACE("no spans, no collectors: 0.0 total and NaN average");
    GraphBuilder b;
    (void)b.module("m.py", "x\n", {1});
    PGraphReport r = PGraphReport::create(b.graph);
    // The "*TopLevel" row exists even when nothing was collected. Its average is then 0 divided by
    // 0, and the text must spell that as "NaN".
    ASSERT_EQ(r.by_kind.size(), 1u);
    EXPECT_EQ(r.by_kind.at("*TopLevel"), CoverageStats{});
    const Events e = logged(r);
    EXPECT_TRUE(e.program.ends_with("0 coverage spans:\n    *TopLevel: 0 spans, 0.0s total, NaNs avg\nlongest spans:\n"))
        << e.program;
  }
  {
    SCOPED_TRACE("eleven spans: the ten longest, ties in graph order");
    GraphBuilder b;
    // The value at index i belongs to span s{i}. The 1 ms span s5 is the one that falls off the
    // list, and the three 30 ms spans s2, s3 and s7 must stay in the order they were added.
    const int ms[] = {5, 100, 30, 30, 70, 1, 90, 30, 60, 80, 40};
    for (int i = 0; i < 11; ++i) b.span("test", fmt::format("s{}", i), milliseconds(ms[i]));
    PGraphReport r = PGraphReport::create(b.graph);
    std::vector<std::string> labels;
    for (const auto& [label, row] : r.longest_spans) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"test:s1", "test:s6", "test:s9", "test:s4", "test:s8", "test:s10",
                                                "test:s2", "test:s3", "test:s7", "test:s0"}));
  }
  {
    SCOPED_TRACE("a span type named *TopLevel adds into that row");
    GraphBuilder b;
    SourceModuleCore* m = b.module("m.py", "x\n", {1});
    // Gives the row its first count with no time. The span below adds the second count and the 2
    // s.
    b.unit(m, 0)->ensure_collector(*b.arena);
    b.span("*TopLevel", "odd", milliseconds(2000));
    PGraphReport r = PGraphReport::create(b.graph);
    ASSERT_EQ(r.by_kind.size(), 1u);
    EXPECT_EQ(r.by_kind.at("*TopLevel").count, 2u);
    EXPECT_EQ(r.by_kind.at("*TopLevel").elapsed, (Elapsed{2, 0}));
  }
  {
    SCOPED_TRACE("a registry met whole in one collector and by item in another: once, not duplicate");
    GraphBuilder b;
    SourceModuleCore* m = b.module("m.py", "x\n", {1});
    CodeUnit* reg = b.unit(m, 0, pgraph::kUnitRegistry);
    CodeUnit* item = b.unit(m, 5, pgraph::kUnitRegistryItem);
    CodeUnit* orphan = b.unit(m, 9, pgraph::kUnitRegistryItem);
    reg->child_units = {item};
    b.span("test", "whole")->collector.units_recursive.insert(reg);
    b.span("test", "item")->collector.units.insert(item);
    b.span("test", "orphan")->collector.units.insert(orphan);  // no parent: debug line, not counted
    // The sink has to exist before create, because the line about the orphan is logged while the
    // report is computed, not when it is printed.
    log::CaptureSink logs;
    PGraphReport r = PGraphReport::create(b.graph);
    EXPECT_EQ(r.registries.size(), 1u);
    EXPECT_EQ(r.duplicate_registries.size(), 0u);
    // Both item and orphan count as member hits. The orphan merely leads to no registry, so
    // registries stays at 1.
    EXPECT_EQ(r.totals.registry_member_hits, 2u);
    const auto debug = logs.messages(log::Level::Debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Registry member unit has no parent"), 1);
  }
  // The size is cut down to whole megabytes and matches 4 bytes per entry: 262144 * 4 is exactly
  // 1,048,576 and gives 1, while one entry fewer gives 0.
  for (uint32_t probes : {262143u, 262144u}) {
    SCOPED_TRACE(probes);
    GraphBuilder b;
    SourceModuleCore* m = b.module("m.py", "x\n", {1});
    b.graph.global_hits[m].assign(probes, 0);
    const Events e = logged(PGraphReport::create(b.graph));
    EXPECT_NE(e.sizes.find(fmt::format("hits={:<10} (module,_) ~{} MB", probes, probes == 262144u ? 1 : 0)),
              std::string::npos)
        << e.sizes;
  }
}

// Kinds with equal counts keep the map's (random) order; assert the rows as a multiset and
// the order against the map itself.
TEST(PGraphReport, EqualCountsKeepMapOrder) {
  GraphBuilder b;
  for (const char* typ : {"alpha", "beta", "gamma", "delta"}) b.span(typ, "x");
  PGraphReport r = PGraphReport::create(b.graph);
  const Events e = logged(r);
  std::vector<std::string> expected_order;
  // Leaves out "*TopLevel", which has count 0 here because no unit has a collector. That smallest
  // count also puts its row last in the text.
  for (const auto& [kind, row] : r.by_kind)
    if (row.count == 1) expected_order.push_back(kind);
  std::vector<std::string> seen_order;
  // Each row starts with a newline and four spaces, so the kind begins at at + 5 and ends at the
  // first padding space. The line_probes row has the same shape but is no kind, hence the filter.
  for (size_t at = e.sizes.find("\n    ", 1); at != std::string::npos; at = e.sizes.find("\n    ", at + 1)) {
    std::string kind = e.sizes.substr(at + 5, e.sizes.find(' ', at + 5) - at - 5);
    if (kind != "line_probes" && kind != "*TopLevel") seen_order.push_back(kind);
  }
  EXPECT_EQ(seen_order, expected_order);
  std::multiset<std::string> kinds(seen_order.begin(), seen_order.end());
  EXPECT_EQ(kinds, (std::multiset<std::string>{"alpha", "beta", "delta", "gamma"}));
  EXPECT_TRUE(e.sizes.ends_with("\n    *TopLevel          n=0       units=0          u_rec=0        symbols=0        "
                                "assigns=0      called=0       "))
      << e.sizes;
}

// Elapsed sums from other processes and stored baselines: an overflow saturates instead of
// stopping the process after every test ran.
TEST(PGraphReport, ElapsedSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  CoverageStats near;
  // Adding 1.5 s makes 1.1 s of nanoseconds, and the carried second comes on top of seconds
  // already at kMax. The result is then pinned to the largest value, nanoseconds included, and
  // further sums leave it there.
  near.elapsed = Elapsed{kMax - 1, 600'000'000};
  CoverageStats one;
  one.count = 1;
  one.elapsed = Elapsed{1, 500'000'000};
  near += one;
  EXPECT_EQ(near.elapsed, (Elapsed{kMax, 999'999'999}));
  EXPECT_EQ(near.count, 1u);
  near += one;
  EXPECT_EQ(near.elapsed, (Elapsed{kMax, 999'999'999}));

  // The carry alone lands exactly on kMax, which still fits, so the nanoseconds keep their true
  // remainder of 100,000,000 and are not pinned.
  Elapsed carry{kMax - 1, 600'000'000};
  carry += Elapsed{0, 500'000'000};
  EXPECT_EQ(carry, (Elapsed{kMax, 100'000'000}));
  // A negative duration becomes zero, as the seconds are unsigned and could not hold it.
  EXPECT_EQ(Elapsed::of(std::chrono::nanoseconds(-5)), Elapsed{});
  EXPECT_EQ(Elapsed::of(std::chrono::nanoseconds(3'000'000'007)), (Elapsed{3, 7}));
}

}  // namespace
}  // namespace vorn::live
