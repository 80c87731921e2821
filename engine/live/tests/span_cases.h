// The cases of Session::start_span and Session::finish_span, written against `SpanWorld`:
// a live session with a coverage switchboard, run contexts on trace contexts of their own,
// and a module with three code units. The live tests run them on a small model of the run
// context (run_context_model.h); the run-context layer runs them on its real one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "live/run_context.h"
#include "live/session.h"
#include "pgraph/span_flags.h"
#include "tracer/trace_context.h"

namespace vorn::live::testing {

// The cases drive the session, the switchboard and the run contexts through these hooks, so they
// do not depend on one run context type. An implementation must supply three distinct units that
// start without a collector, since one case checks that unit 0 has none until it is needed. The
// unit and session references must stay valid for as long as a case runs.
class SpanWorld {
 public:
  virtual ~SpanWorld() = default;
  virtual Session& session() = 0;
  // A run context on a new trace context; with a task whose flag byte starts at `task_flags`.
  virtual std::shared_ptr<RunContext> run_context(std::optional<uint8_t> task_flags) = 0;
  // The code unit whose collector module-level code of `rc` records into (none: nullptr).
  virtual void set_initer_unit(RunContext& rc, pgraph::CodeUnit* unit) = 0;
  // A collector `rc` writes to outside every scope, through its initer unit's collector.
  virtual void set_current_collector(RunContext& rc, pgraph::CodeUnit* unit) = 0;
  // Whether `rc` reports a missing collector.
  virtual void set_reports_missing(RunContext& rc, bool reports) = 0;
  // The collector is active in the switchboard.
  virtual bool is_active(const pgraph::DepsCollector& c) = 0;
  virtual pgraph::CodeUnit* unit(int i) = 0;  // 0..2
};

// Builds a span row whose flag word packs the fixture scope code and the coverage mode. `extra` is
// OR-ed on top, for bits such as `kSpanSelfTimed` that the packing does not cover.
inline db::Span span_row(std::string type, std::string name, pgraph::CoverageMode mode, uint8_t fixture_scope = 0,
                         uint64_t extra = 0) {
  db::Span s = db::Span::create(std::move(type), std::move(name));
  s.flags = pgraph::span_flag_word(fixture_scope, mode, false, false) | extra;
  return s;
}

// `label` is printed as the trace of a failing case. `run` expects a fresh world: cases count the
// spans in the session's graph and check for units without collectors, so leftovers from another
// case would break them.
struct SpanCase {
  const char* label;
  std::function<void(SpanWorld&)> run;
};

inline std::vector<SpanCase> span_cases() {
  using pgraph::CoverageMode;
  using M = CoverageMode;
  return {
      {"setup and teardown set and clear the phase, keeping bit 2; nested spans leave it",
       [](SpanWorld& w) {
         Session& s = w.session();
         // Bit 2 is set beforehand to prove that only the phase bits change: setup adds bit 0
         // (0b100 to 0b101), teardown adds bit 1 (0b100 to 0b110), and finishing either returns to
         // 0b100.
         auto rc = w.run_context(0b100);
         std::atomic<uint8_t>& flags = *rc->task_flags();
         auto setup = s.start_span(*rc, span_row("test.setup", "t", M::Off), std::nullopt, std::nullopt, nullptr);
         EXPECT_EQ(flags.load(), 0b101);
         auto inner = s.start_span(*rc, span_row("fixture.setup", "f", M::Off), std::nullopt, std::nullopt, nullptr);
         EXPECT_EQ(flags.load(), 0b101);
         // Finishing the nested fixture span must not clear the setup bit, because the enclosing
         // test.setup span is still open.
         s.finish_span(*rc, inner.ref, 1, {});
         EXPECT_EQ(flags.load(), 0b101);
         s.finish_span(*rc, setup.ref, 1, {});
         EXPECT_EQ(flags.load(), 0b100);
         auto down = s.start_span(*rc, span_row("test.teardown", "t", M::Off), std::nullopt, std::nullopt, nullptr);
         EXPECT_EQ(flags.load(), 0b110);
         s.finish_span(*rc, down.ref, 1, {});
         EXPECT_EQ(flags.load(), 0b100);
         // Without a task context nothing is touched.
         auto bare = w.run_context(std::nullopt);
         auto b = s.start_span(*bare, span_row("test.setup", "t", M::Off), std::nullopt, std::nullopt, nullptr);
         EXPECT_TRUE(s.finish_span(*bare, b.ref, 1, {}).has_value());
       }},
      {"an empty anonymous span gives no span and no called-span record",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         auto test = s.start_span(*rc, span_row("test", "t1", M::Provisional), std::nullopt, std::nullopt, nullptr);
         auto remote = s.start_span(*rc, span_row("remote", "r", M::Anonymous), std::nullopt, std::nullopt, nullptr);
         // A collector exists from the start of the span. Whether a coverage span comes out of it
         // is decided at finish, by what was recorded.
         ASSERT_NE(remote.coverage, nullptr);
         auto fin = s.finish_span(*rc, remote.ref, 1, {});
         ASSERT_TRUE(fin.has_value());
         EXPECT_EQ(fin->coverage, nullptr);
         EXPECT_TRUE(test.coverage->collector.called_spans.empty());
         // Neither the finished empty span nor the still open provisional one has an entry in the
         // graph.
         EXPECT_EQ(s.pgraph.core.spans.len(), 0u);
         auto tf = s.finish_span(*rc, test.ref, 1, {});
         EXPECT_EQ(tf->coverage, nullptr);  // empty too
       }},
      {"a recording anonymous span is recorded as called in the enclosing span; equal digests give one span",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         auto test = s.start_span(*rc, span_row("test", "t1", M::Provisional), std::nullopt, std::nullopt, nullptr);
         pgraph::CoverageSpan* first = nullptr;
         for (int i = 0; i < 2; ++i) {
           db::Span row = span_row("remote", "r", M::Anonymous);
           // Read before the row is moved into `start_span`, since the name check below needs it.
           const uint64_t id = row.id;
           auto remote = s.start_span(*rc, std::move(row), std::nullopt, std::nullopt, nullptr);
           EXPECT_TRUE(w.is_active(remote.coverage->collector));
           // Both rounds record the same callee, so the two digests are equal and the second
           // finish must return the first round's object.
           remote.coverage->collector.add_callee(w.unit(1));
           auto fin = s.finish_span(*rc, remote.ref, 1, {});
           ASSERT_NE(fin->coverage, nullptr);
           if (i == 0) {
             first = fin->coverage;
             // An anonymous span is named after its row id: a row named "r" with id 5 gives "r#5".
             // The second round has a row of its own, yet gets the object that already carries the
             // first round's name.
             EXPECT_EQ(first->name, fmt::format("r#{}", id));
           } else {
             EXPECT_EQ(fin->coverage, first);
           }
         }
         // Two calls leave one entry, because both finishes gave the same span object.
         EXPECT_EQ(test.coverage->collector.called_spans.size(), 1u);
         EXPECT_TRUE(test.coverage->collector.called_spans.contains(first));
         test.coverage->collector.add_callee(w.unit(0));
         pgraph::CoverageSpan* tc = test.coverage;
         EXPECT_TRUE(w.is_active(tc->collector));
         // Finish code 2 becomes `Failed`. Elsewhere in these cases 1 gives `Ok` and 3 gives
         // `Error`.
         auto tf = s.finish_span(*rc, test.ref, 2, {});
         ASSERT_NE(tf->coverage, nullptr);
         EXPECT_EQ(tf->coverage->result, pgraph::SpanResult::Failed);
         EXPECT_EQ(tf->coverage->name, "t1");
         // The graph holds one anonymous span, shared by both rounds, and the provisional test
         // span, which joined it at this finish.
         EXPECT_EQ(s.pgraph.core.spans.len(), 2u);
         EXPECT_EQ(rc->coverage(), nullptr);  // back outside every scope
       }},
      {"a shared named span comes from start only and takes the result",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         // The scope code is nonzero because `start_span` aborts on a shared fixture span whose
         // code is 0.
         auto fx = s.start_span(*rc, span_row("fixture", "db", M::Shared, 17), std::nullopt, std::nullopt, nullptr);
         ASSERT_NE(fx.coverage, nullptr);
         // The span is already in the graph while it is still open, so looking it up by type and
         // name gives the same object.
         EXPECT_EQ(fx.coverage, s.pgraph.get_span("fixture", "db", 0));
         fx.coverage->collector.add_callee(w.unit(0));
         auto fin = s.finish_span(*rc, fx.ref, 1, {});
         ASSERT_TRUE(fin.has_value());
         // Finish hands back no coverage span for a shared one. The caller already holds it from
         // start, and the result is written to that object.
         EXPECT_EQ(fin->coverage, nullptr);
         EXPECT_EQ(fx.coverage->result, pgraph::SpanResult::Ok);
         EXPECT_EQ(fx.coverage->collector.has_deps, 1);  // a used fixture
         EXPECT_FALSE(w.is_active(fx.coverage->collector));
       }},
      {"server and consumer spans open a scope only under request coverage, without a collector",
       [](SpanWorld& w) {
         Session& s = w.session();
         for (const char* type : {"server", "consumer"}) {
           for (bool request : {false, true}) {
             SCOPED_TRACE(fmt::format("{} request_coverage={}", type, request));
             // This is a session-wide switch, set before the span starts because it decides
             // whether a scope opens. It is put back to false after the loops.
             s.request_coverage = request;
             // A new run context for each combination, so no scope can carry over from the
             // previous round.
             auto rc = w.run_context(0);
             auto sp = s.start_span(*rc, span_row(type, "GET /", M::Off), std::nullopt, std::nullopt, nullptr);
             EXPECT_EQ(sp.coverage, nullptr);
             // The scope exists exactly when request coverage is on, although the span itself has
             // no coverage span in either case.
             EXPECT_EQ(rc->coverage() != nullptr, request);
             if (request) {
               EXPECT_TRUE(rc->coverage()->server_or_consumer());
             }
             auto fin = s.finish_span(*rc, sp.ref, 1, {});
             ASSERT_TRUE(fin.has_value());
             EXPECT_EQ(rc->coverage(), nullptr);
           }
         }
         s.request_coverage = false;
       }},
      {"main and py.import spans open a scope on the default collector",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         // The default collector's span is taken from the graph before the import starts and is
         // passed as the last argument of `start_span`.
         pgraph::CoverageSpan* def = s.pgraph.get_span("import", "m", pgraph::span_flag_word(0, M::Shared, false, false));
         auto imp = s.start_span(*rc, span_row("py.import", "m", M::Off), std::nullopt, std::nullopt, def);
         ASSERT_NE(rc->coverage(), nullptr);
         // The row's own mode is Off, so the scope's collector can only come from the default span
         // passed in.
         EXPECT_EQ(rc->coverage()->collector(), def);
         EXPECT_TRUE(w.is_active(def->collector));
         auto fin = s.finish_span(*rc, imp.ref, 1, {});
         // Nothing is returned for the default span, but its collector is deactivated and it takes
         // the Ok result.
         EXPECT_EQ(fin->coverage, nullptr);
         EXPECT_FALSE(w.is_active(def->collector));
         EXPECT_EQ(def->result, pgraph::SpanResult::Ok);
       }},
      {"a span finished by a foreign run context logs, is not restored and is still finalised",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         auto other = w.run_context(0);
         auto sp = s.start_span(*rc, span_row("test", "t2", M::Provisional), std::nullopt, std::nullopt, nullptr);
         // Without a recorded dependency the finish would return no coverage span, and the check
         // that it is still finalised could not be made.
         sp.coverage->collector.add_callee(w.unit(0));
         // Kept so that the scope of the starting context can be compared after the foreign
         // finish.
         auto scope = rc->coverage();
         log::CaptureSink sink;
         auto fin = s.finish_span(*other, sp.ref, 3, {});
         ASSERT_TRUE(fin.has_value());
         ASSERT_NE(fin->coverage, nullptr);
         EXPECT_EQ(fin->coverage->result, pgraph::SpanResult::Error);
         EXPECT_EQ(rc->coverage(), scope);  // not restored
         EXPECT_EQ(sink.messages(log::Level::Error),
                   std::vector<std::string>{
                       "Span test:t2 finished by a RunContext that did not start it; its coverage context is not "
                       "restored"});
       }},
      {"finishing twice warns once and gives nothing",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         auto sp = s.start_span(*rc, span_row("test", "t3", M::Off), std::nullopt, std::nullopt, nullptr);
         EXPECT_TRUE(s.finish_span(*rc, sp.ref, 1, {}).has_value());
         // Installed between the two finishes, so it holds only what the second one logs.
         log::CaptureSink sink;
         EXPECT_FALSE(s.finish_span(*rc, sp.ref, 1, {}).has_value());
         EXPECT_EQ(sink.messages(log::Level::Warning),
                   std::vector<std::string>{"Finishing span without active span frame"});
       }},
      {"a missing collector is reported only when the run context asks for it",
       [](SpanWorld& w) {
         Session& s = w.session();
         for (bool reports : {true, false}) {
           SCOPED_TRACE(reports);
           auto rc = w.run_context(0);
           w.set_reports_missing(*rc, reports);
           // There is no enclosing scope, no initer unit and no current collector here, so the
           // called span has nowhere to be recorded.
           auto sp = s.start_span(*rc, span_row("remote", "x", M::Anonymous), std::nullopt, std::nullopt, nullptr);
           sp.coverage->collector.add_callee(w.unit(2));
           log::CaptureSink sink;
           auto fin = s.finish_span(*rc, sp.ref, 1, {});
           // The coverage span is produced in both rounds. The setting decides only whether the
           // failed recording is logged.
           ASSERT_NE(fin->coverage, nullptr);
           std::vector<std::string> want;
           if (reports) want.push_back(fmt::format("Cannot record called span {}: no active collector", fin->coverage->display()));
           EXPECT_EQ(sink.messages(log::Level::Error), want);
         }
       }},
      {"called spans go to the enclosing scope, else the caller's unit, else the current collector",
       [](SpanWorld& w) {
         Session& s = w.session();
         // Starts the span on `rc` and finishes it through `finisher`, which differ only in the
         // foreign finish below. The callee keeps the span from being empty, since an empty one
         // would give nullptr instead of a span to look for.
         auto remote = [&](RunContext& rc, RunContext& finisher) {
           auto sp = s.start_span(rc, span_row("remote", "y", M::Anonymous), std::nullopt, std::nullopt, nullptr);
           sp.coverage->collector.add_callee(w.unit(2));
           return s.finish_span(finisher, sp.ref, 1, {})->coverage;
         };
         // 1: an enclosing provisional scope wins over the caller's unit.
         {
           auto rc = w.run_context(0);
           // The unit is set as a competing target, so this block shows that the enclosing scope
           // is preferred to it.
           w.set_initer_unit(*rc, w.unit(0));
           auto test = s.start_span(*rc, span_row("test", "t4", M::Provisional), std::nullopt, std::nullopt, nullptr);
           pgraph::CoverageSpan* called = remote(*rc, *rc);
           EXPECT_TRUE(test.coverage->collector.called_spans.contains(called));
           s.finish_span(*rc, test.ref, 1, {});
           // This holds only while no earlier block has given unit 0 a collector, so this block
           // must stay ahead of the next one, where recording creates it.
           EXPECT_FALSE(w.unit(0)->collector.has_value());
         }
         // 2: outside every span scope, the caller's unit (its collector made on demand).
         {
           auto rc = w.run_context(0);
           w.set_initer_unit(*rc, w.unit(0));
           // A current collector is offered as well. Unit 0 must win, and unit 1's collector must
           // stay without the span.
           w.set_current_collector(*rc, w.unit(1));
           pgraph::CoverageSpan* called = remote(*rc, *rc);
           ASSERT_TRUE(w.unit(0)->collector.has_value());
           EXPECT_TRUE((*w.unit(0)->collector)->called_spans.contains(called));
           EXPECT_FALSE((*w.unit(1)->collector)->called_spans.contains(called));
         }
         // 3: no unit: the run context's current collector, only when it finishes its own span.
         {
           auto rc = w.run_context(0);
           w.set_current_collector(*rc, w.unit(1));
           pgraph::CoverageSpan* called = remote(*rc, *rc);
           // Unit 1's collector was checked above not to hold this span, so finding it here shows
           // that the fallback recorded it.
           EXPECT_TRUE((*w.unit(1)->collector)->called_spans.contains(called));
           auto other = w.run_context(0);
           // The finishing context has a usable collector, but it did not start the span, so that
           // collector must not receive the record.
           w.set_current_collector(*other, w.unit(2));
           log::CaptureSink sink;
           pgraph::CoverageSpan* again = remote(*rc, *other);
           EXPECT_FALSE((*w.unit(2)->collector)->called_spans.contains(again));
           EXPECT_EQ(sink.messages(log::Level::Error).size(), 2u);  // foreign finish, no collector
         }
       }},
      {"a span finished out of stack order does not restore a scope it no longer holds",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         auto outer = s.start_span(*rc, span_row("test", "o", M::Provisional), std::nullopt, std::nullopt, nullptr);
         // Started inside the outer span, so the run context's current scope is now the inner one.
         auto inner = s.start_span(*rc, span_row("fixture", "i", M::Provisional), std::nullopt, std::nullopt, nullptr);
         auto inner_scope = rc->coverage();
         // Gives the outer span something to record, so that finishing it early still yields a
         // coverage span.
         outer.coverage->collector.add_callee(w.unit(0));
         // The outer span ends while the inner one is current. Restoring the outer span's previous
         // scope now would pull the run context out of a span that is still running, so the
         // current scope must stay as it is.
         auto fo = s.finish_span(*rc, outer.ref, 1, {});
         ASSERT_TRUE(fo.has_value());
         EXPECT_TRUE(fo->frame.finished);
         EXPECT_EQ(rc->coverage(), inner_scope);  // still inside the inner span
         ASSERT_NE(fo->coverage, nullptr);
         inner.coverage->collector.add_callee(w.unit(1));
         auto fi = s.finish_span(*rc, inner.ref, 1, {});
         ASSERT_NE(fi->coverage, nullptr);
         // Finishing the inner span does leave its scope, as that is the one the run context holds
         // at this point.
         EXPECT_NE(rc->coverage(), inner_scope);
       }},
      {"a span started in a finished scope drops the trace's inherited parent",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         {
           // The parent is written under the trace's lock, and the block releases it before the
           // spans start.
           auto lock = rc->trace()->lock();
           rc->trace()->inherited_parent = 77;
         }
         auto a = s.start_span(*rc, span_row("test", "a", M::Shared), std::nullopt, std::nullopt, nullptr);
         auto live_child = s.start_span(*rc, span_row("call", "c", M::Off), std::nullopt, std::nullopt, nullptr);
         EXPECT_EQ(rc->trace()->inherited_parent, 77u);  // a live scope keeps it
         s.finish_span(*rc, live_child.ref, 1, {});
         // Taking the writer references makes the current scope count as finished, although the
         // run context still points at it.
         rc->coverage()->move_writer_refs();  // the scope's span finished elsewhere, writers dropped
         auto b = s.start_span(*rc, span_row("call", "d", M::Off), std::nullopt, std::nullopt, nullptr);
         // The span started in the finished scope clears the parent 77, which the child started in
         // the live scope had left alone.
         EXPECT_EQ(rc->trace()->inherited_parent, std::nullopt);
         s.finish_span(*rc, b.ref, 1, {});
         // The span whose scope lost its writers still has its frame, so finishing it returns a
         // value.
         EXPECT_TRUE(s.finish_span(*rc, a.ref, 1, {}).has_value());
       }},
      {"self-timed spans take the frame's own time; line coverage is deduplicated when asked",
       [](SpanWorld& w) {
         Session& s = w.session();
         auto rc = w.run_context(0);
         // The self-timed bit travels in `extra`, beside the packed scope and mode.
         auto sp = s.start_span(*rc, span_row("test", "st", M::Provisional, 0, pgraph::kSpanSelfTimed), std::nullopt,
                                std::nullopt, nullptr);
         pgraph::SourceModuleCore* mod = w.unit(0)->module;
         sp.coverage->collector.add_probe_hit(mod, 3);
         // The same line of the same module is hit twice. With incremental line coverage one hit
         // remains after the finish, otherwise both do.
         sp.coverage->collector.add_probe_hit(mod, 3);
         auto fin = s.finish_span(*rc, sp.ref, 1, {});
         ASSERT_NE(fin->coverage, nullptr);
         // The recorded time must equal the frame's self time, which finish returns along with the
         // coverage span.
         EXPECT_EQ(fin->coverage->elapsed, fin->frame.self_elapsed());
         // The expected count follows the session's own configuration, so the case fits worlds
         // with either setting. A session without a configuration counts as not deduplicating.
         const bool dedup = s.config && s.config->run.incremental_line_coverage;
         EXPECT_EQ(fin->coverage->collector.probe_hits_by_mod.at(mod).size(), dedup ? 1u : 2u);
       }},
  };
}

}  // namespace vorn::live::testing
