// Trace contexts and span handles on a local context whose rows go to a recording database.
// No tracer exists in this program's own process: contexts here have no root to fall back on.
#include <gtest/gtest.h>

#include <algorithm>

#include "recording_db.h"
#include "tracer/tele_sender.h"
#include "tracer/trace_context.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;

// Every context starts from the same made-up memory figures, so the task test can predict its
// deltas. With ru_maxrss at 0, the first task's peak delta equals the peak in its own snapshot.
// The monitor is static, so it is created once and shared by all the tests.
infra::ResourceSnapshot base_snapshot() {
  static const auto monitor = infra::ResourceMonitor::create(seconds(60));
  auto s = monitor.snapshot(false);
  s.usage.ru_maxrss = 0;
  s.rss_kb = 3000;
  s.private_kb = 1000;
  s.shared_kb = 200;
  return s;
}

// With both limits at 20 ms, rows are written soon after they are sent, whether the sender falls
// silent or rows keep coming.
TeleSettings fast_20ms() {
  TeleSettings s;
  s.max_wait = milliseconds(20);
  s.max_age = milliseconds(20);
  return s;
}

// A context wired to a real sender thread and a recording store. The constructor configures the
// sender before starting its thread, because start_thread does nothing on an unconfigured sender.
// Span handles in the tests are declared after their Local, so they are dropped while the context
// and sender still exist.
struct Local {
  explicit Local(std::optional<uint64_t> inherited = std::nullopt) {
    sender.configure(testing::recording(store), TracerConfig{});
    sender.start_thread("tele_sender");
    ctx = TraceContext::create(Uuid::new_v4(), "p1", base_snapshot(), inherited, &sender);
  }
  // Finished rows only: a configured sender also gets every span as an in-progress row
  // (end time at the epoch) when it starts.
  std::vector<db::Span> spans() {
    // The flush has the sender thread write out what was sent so far before the store is read. The
    // store is not cleared, so each call returns all finished rows since the Local was made.
    sender.flush(seconds(10));
    std::vector<db::Span> out;
    for (const auto& i : store->inserts())
      for (const auto& s : i.spans)
        if (s.end_time != UtcTime{}) out.push_back(s);
    return out;
  }
  // Counts the in-progress rows that spans() filters out, recognised by an end time still at the
  // epoch.
  size_t started_rows() {
    sender.flush(seconds(10));
    size_t n = 0;
    for (const auto& i : store->inserts())
      for (const auto& s : i.spans) n += s.end_time == UtcTime{};
    return n;
  }
  std::vector<db::SubSpan> sub_spans() {
    sender.flush(seconds(10));
    std::vector<db::SubSpan> out;
    for (const auto& i : store->inserts()) out.insert(out.end(), i.sub_spans.begin(), i.sub_spans.end());
    return out;
  }
  // Level and message of each log row in the order of the inserts; several tests compare by index
  // and rely on that order.
  std::vector<std::pair<uint8_t, std::string>> logs() {
    sender.flush(seconds(10));
    std::vector<std::pair<uint8_t, std::string>> out;
    for (const auto& i : store->inserts())
      for (const auto& l : i.logs) out.emplace_back(l.level, l.msg);
    return out;
  }
  std::vector<uint64_t> span_ids() {
    std::vector<uint64_t> ids;
    for (const auto& s : spans()) ids.push_back(s.id);
    return ids;
  }
  // A parent of 0 means none was given, which leaves the choice of parent to the context.
  SpanRef start(std::string type, std::string name, uint64_t flags = 0, uint64_t parent = 0) {
    db::Span s = db::Span::create(std::move(type), std::move(name));
    s.flags = flags;
    s.parent_id = parent;
    return start_span(ctx, std::move(s));
  }

  // Members are destroyed in reverse order, so this reference to the context goes first, then the
  // sender it points to, then the store. Keep ctx below sender.
  std::shared_ptr<testing::Store> store = std::make_shared<testing::Store>();
  TeleSender sender{fast_20ms()};
  TraceContextRef ctx;
};

TEST(TraceContext, ParentsOfNewSpans) {
  struct Case {
    const char* label;
    std::optional<uint64_t> inherited;
    uint64_t explicit_parent;
    bool nested;
    uint64_t want;  // 0: none; 1: the outer span's id
  };
  const Case cases[] = {
      {"explicit parent is kept", 77, 99, true, 99},
      {"empty stack takes the inherited parent", 77, 0, false, 77},
      {"empty stack without inherited parent", std::nullopt, 0, false, 0},
      {"nested span takes the current span", 77, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Local l(c.inherited);
    // The outer span sits in an optional declared outside the if, so that it stays open, and
    // therefore current, while the inner one starts. In the cases that are not nested the stack is
    // empty at that point.
    std::optional<SpanRef> outer;
    if (c.nested) outer.emplace(l.start("t", "outer"));
    SpanRef inner = l.start("t", "inner", 0, c.explicit_parent);
    auto f = inner.finish(1);
    ASSERT_TRUE(f);
    // The outer span's id is generated at run time and cannot stand in the table, so a want of 1
    // is replaced by it here; other values are compared as they are.
    EXPECT_EQ(f->span.parent_id, c.want == 1 ? outer->span_id() : c.want);
    EXPECT_EQ(f->span.resource_id, l.ctx->resource_id);
    EXPECT_EQ(f->span.result, 1);
  }
}

TEST(TraceContext, InheritedFlagPassesToChildrenOnly) {
  Local l;
  SpanRef outer = l.start("t", "outer", kInheritedFlag);
  // mid and inner pass no flags themselves, so a bit found in their rows can only have come from
  // the span above.
  SpanRef mid = l.start("t", "mid");
  SpanRef inner = l.start("t", "inner");
  auto fi = inner.finish();
  auto fm = mid.finish();
  ASSERT_TRUE(fi && fm);
  EXPECT_EQ(fm->span.flags, kInheritedFlag);
  EXPECT_EQ(fm->flags, 0u);  // the frame keeps the caller's flags
  // The tracer-added bit is not in mid's own flag copy, so it stops there.
  EXPECT_EQ(fi->span.flags, 0u);
}

TEST(TraceContext, SubSpansFoldIntoTheirParent) {
  Local l;
  SpanRef parent = l.start("test", "p");
  // The first round finishes with 1 and the second with 2. Both fold into one row with count 2,
  // and only the result 2 counts as failed.
  for (int i = 0; i < 2; ++i) l.start("db.query", "q", kSubSpanFlag).finish(i == 1 ? 2 : 1);
  {
    // The otel_type attribute takes the place of the span's own type, so this one is expected
    // under "sql" and not "http".
    db::Span s = db::Span::create("http", "get");
    s.flags = kSubSpanFlag;
    s.attribs = {{"otel_type", "sql"}};
    start_span(l.ctx, std::move(s)).finish(3);
  }
  l.start("anon", "a", kSubSpanFlag | 0x60).finish();  // anonymous provisional coverage: not folded
  // A sub-span never becomes current: a span started now is the parent's child.
  auto sibling = l.start("t", "sibling").finish();
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->span.parent_id, parent.span_id());
  auto pf = parent.finish(1);
  ASSERT_TRUE(pf);
  EXPECT_TRUE(pf->sub_spans.empty());  // handed to the sender

  auto spans = l.spans();
  // Folded spans must not show up as ordinary rows as well, so no finished row may carry the
  // sub-span flag.
  for (const auto& s : spans) EXPECT_EQ(s.flags & kSubSpanFlag, 0u) << s.type;
  auto subs = l.sub_spans();
  // Sorting by type makes the indexes below independent of the order in which the rows were
  // written.
  std::sort(subs.begin(), subs.end(), [](auto& a, auto& b) { return a.type < b.type; });
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].type, "db.query");
  EXPECT_EQ(subs[0].type_path, "db.query");
  EXPECT_EQ(subs[0].count, 2u);
  EXPECT_EQ(subs[0].failed, 1u);
  EXPECT_EQ(subs[0].parent_id, parent.span_id());
  EXPECT_EQ(subs[1].type, "sql");
  EXPECT_EQ(subs[1].count, 1u);
  EXPECT_EQ(subs[1].failed, 1u);
}

TEST(TraceContext, TaskSpansMeasureMemoryFromThePreviousTask) {
  Local l;
  // Copied before the first task runs, because finishing a task span replaces task_base with that
  // task's snapshot.
  const auto base = l.ctx->task_base;
  auto f1 = l.start("task", "one", kTaskSpanFlag).finish(1);
  ASSERT_TRUE(f1);
  // The pointer leads into the attachments of f1, so f1 has to stay alive as long as t1 is used,
  // which is down to the end of the second task's checks.
  TaskTracer* t1 = f1->attachments.find<TaskTracer>();
  ASSERT_TRUE(t1 && t1->snapshot);
  // Spans sample without memory detail: the first task's figures run from the base's.
  EXPECT_EQ(f1->span.rss_private_delta, -base.private_kb);
  EXPECT_EQ(f1->span.rss_shared_delta, -base.shared_kb);
  // The base peak was set to 0, so the delta is the whole peak of the snapshot.
  EXPECT_EQ(f1->span.rss_peak_delta, t1->snapshot->usage.ru_maxrss);
  {
    auto lock = l.ctx->lock();
    EXPECT_EQ(l.ctx->task_base.wall, t1->snapshot->wall);
    EXPECT_FALSE(l.ctx->task_frame);
  }
  auto f2 = l.start("task", "two", kTaskSpanFlag).finish(1);
  ASSERT_TRUE(f2);
  TaskTracer* t2 = f2->attachments.find<TaskTracer>();
  ASSERT_TRUE(t2 && t2->snapshot);
  // The second task is measured from the first one's snapshot. Neither has memory detail, so the
  // difference is 0 and not another -1000.
  EXPECT_EQ(f2->span.rss_private_delta, 0);
  EXPECT_EQ(f2->span.rss_peak_delta, t2->snapshot->usage.ru_maxrss - t1->snapshot->usage.ru_maxrss);
  EXPECT_GE(t2->snapshot->wall, t1->snapshot->wall);
}

TEST(TraceContext, TotalsIncludeChildrenSelfTimeDoesNot) {
  Local l;
  SpanRef outer = l.start("t", "outer");
  SpanRef inner = l.start("t", "inner");
  std::this_thread::sleep_for(milliseconds(20));
  auto fi = inner.finish();
  auto fo = outer.finish();
  ASSERT_TRUE(fi && fo);
  EXPECT_GE(fi->span.elapsed, 20'000'000u);
  EXPECT_EQ(fi->span.elapsed, fi->span.self_elapsed);
  // The outer total covers the inner span plus the outer's own time. If inner took 20 ms and the
  // code around it 0.1 ms, the outer total is at least 20.1 ms and its self time about 0.1 ms,
  // well below the inner's.
  EXPECT_GE(fo->span.elapsed, fi->span.elapsed + fo->span.self_elapsed);
  EXPECT_LT(fo->span.self_elapsed, fi->span.elapsed);
  EXPECT_GT(fo->span.end_time, fo->span.start_time);
}

TEST(TraceContext, NestedSelfTimedSpans) {
  Local l;
  SpanRef outer = l.start("t", "outer", kSelfTimedFlag);
  SpanRef plain = l.start("t", "plain");
  auto fi = l.start("t", "inner", kSelfTimedFlag).finish();
  ASSERT_TRUE(fi);
  {
    auto lock = l.ctx->lock();
    // The plain span in between is skipped: the nearest self-timed frame takes the time.
    EXPECT_EQ(l.ctx->stack[0].nested_self_timed, nanoseconds(fi->span.elapsed));
    EXPECT_EQ(l.ctx->stack[1].nested_self_timed, nanoseconds(0));
    // An hour of nested time is far more than the outer span can have lasted, which forces the
    // case where self time would be negative. It is then set to 0 and a warning logged, with the
    // hour shown as 3600s.
    l.ctx->stack[0].nested_self_timed = hours(1);
  }
  plain.finish();
  auto fo = outer.finish();
  ASSERT_TRUE(fo);
  EXPECT_EQ(fo->self_elapsed(), nanoseconds(0));
  auto logs = l.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, 30);
  EXPECT_TRUE(logs[0].second.starts_with("Nested self-timed spans' time (3600s) is greater than the total elapsed time ("))
      << logs[0].second;
  EXPECT_TRUE(logs[0].second.ends_with(") for span outer, setting its self time to 0")) << logs[0].second;
}

TEST(TraceContext, ParentFinishedBeforeItsChild) {
  Local l;
  SpanRef parent = l.start("t", "parent");
  SpanRef child = l.start("t", "child");
  // The child is still open above it, so the parent's frame cannot leave the stack yet. It is
  // marked finished and its row is shipped at once.
  auto fp = parent.finish(1);
  ASSERT_TRUE(fp);
  EXPECT_TRUE(fp->finished);
  EXPECT_NE(fp->span.end_time, UtcTime{});
  {
    auto lock = l.ctx->lock();
    ASSERT_EQ(l.ctx->stack.size(), 2u);
    EXPECT_TRUE(l.ctx->stack[0].finished);
  }
  EXPECT_EQ(l.span_ids(), std::vector<uint64_t>{parent.span_id()});
  EXPECT_FALSE(parent.finish());
  // With the child gone, the finished parent below it is removed too, which leaves the stack empty
  // and no current span.
  auto fc = child.finish(1);
  ASSERT_TRUE(fc);
  {
    auto lock = l.ctx->lock();
    EXPECT_TRUE(l.ctx->stack.empty());
    EXPECT_FALSE(l.ctx->current);
  }
  // The parent is not shipped a second time.
  EXPECT_EQ(l.span_ids(), (std::vector<uint64_t>{parent.span_id(), child.span_id()}));
}

TEST(TraceContext, TaskSpanForceClosesWhatIsLeftOpenAbove) {
  Local l;
  SpanRef task = l.start("task", "T", kTaskSpanFlag);
  SpanRef a = l.start("x", "y");
  SpanRef b = l.start("x", "y");
  SpanRef s = l.start("s", "t", kSubSpanFlag);
  // The frames are task 0, a 1, b 2 and s 3. Finishing the task clears everything above it: a and
  // b become orphans that their handles can still claim, while the sub-span s is discarded.
  ASSERT_TRUE(task.finish(1));
  {
    auto lock = l.ctx->lock();
    EXPECT_TRUE(l.ctx->stack.empty());
    EXPECT_EQ(l.ctx->orphans.size(), 2u);
  }
  b.set_result(3);  // gone from the stack: logged
  EXPECT_EQ(b.get_result(), 0);
  // The handle finds its span among the orphans, so the result and attributes still reach the row.
  auto fa = a.finish(1, {{"k", "v"}});
  ASSERT_TRUE(fa);
  EXPECT_TRUE(fa->finished);
  EXPECT_EQ(fa->span.attribs, (db::StrMap{{"k", "v"}}));
  EXPECT_FALSE(s.finish());  // a sub-span is discarded, not orphaned
  auto logs = l.logs();
  ASSERT_GE(logs.size(), 4u);
  EXPECT_EQ(logs[0], (std::pair<uint8_t, std::string>{
                         30, "force-closed 3 never-ended span(s) left open above finished task:T: 1x s:t, 2x x:y"}));
  EXPECT_EQ(logs[1], (std::pair<uint8_t, std::string>{40, "Error setting span result to 3, frame_num: 2"}));
  EXPECT_EQ(logs[2], (std::pair<uint8_t, std::string>{
                         10, fmt::format("finishing orphaned span x:y (id {:x}, frame 1)", a.span_id())}));
  EXPECT_EQ(logs[3], (std::pair<uint8_t, std::string>{
                         40, fmt::format("finish: span not on stack, frame 3 id {}", s.span_id())}));
  EXPECT_EQ(l.span_ids(), (std::vector<uint64_t>{task.span_id(), a.span_id()}));
  // b is still an orphan: closing the context ships it with the close time as its end.
  close_trace_context(l.ctx, 5);
  // Only b was left unclaimed, so it comes third, after the task and a.
  auto spans = l.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[2].id, b.span_id());
  EXPECT_NE(spans[2].end_time, UtcTime{});
  EXPECT_EQ(l.logs().back(), (std::pair<uint8_t, std::string>{10, "close_stack draining 1 unclaimed orphan span(s)"}));
}

TEST(TraceContext, DroppedHandleShipsOnceWithItsResult) {
  Local l;
  {
    // The inner scope drops the handle without a finish. The drop itself ships the span, with the
    // last result and the last error that were set, and logs a warning.
    SpanRef r = l.start("test", "a");
    r.set_result(7);
    r.set_error("first");
    r.set_error("second");
    EXPECT_EQ(r.get_result(), 7);
  }
  auto spans = l.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].result, 7);
  EXPECT_EQ(spans[0].error, "second");
  EXPECT_EQ(l.logs(), (std::vector<std::pair<uint8_t, std::string>>{
                          {30, "span test:a (frame 0) dropped without explicit finish"}}));
}

TEST(TraceContext, FinishTwiceShipsOnce) {
  Local l;
  SpanRef r = l.start("test", "a");
  // A result of 255 does not reach the row, which keeps 0. The second finish returns nothing and
  // its attributes are lost.
  ASSERT_TRUE(r.finish(255, {{"a", "1"}}));
  EXPECT_FALSE(r.finish(1, {{"b", "2"}}));
  EXPECT_EQ(r.get_result(), 0);
  r.set_result(4);  // finished handle: nothing, not even a log
  auto spans = l.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].result, 0);
  EXPECT_EQ(spans[0].attribs, (db::StrMap{{"a", "1"}}));
  EXPECT_TRUE(l.logs().empty());
}

TEST(TraceContext, ClosedContextRefusesSpans) {
  Local l;
  SpanRef open = l.start("t", "open");
  // Closing ships the open span with the close result, 2. Its handle has nothing left to finish
  // afterwards, and a span started later gets a handle whose finish returns nothing.
  close_trace_context(l.ctx, 2);
  auto spans = l.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].result, 2);
  SpanRef late = l.start("t", "late");
  EXPECT_FALSE(late.finish());
  EXPECT_FALSE(open.finish());
  EXPECT_EQ(l.span_ids(), std::vector<uint64_t>{open.span_id()});
  EXPECT_EQ(l.started_rows(), 1u);  // the refused span was never shipped
  EXPECT_EQ(l.logs().back(), (std::pair<uint8_t, std::string>{10, "start_span on inactive context (t:late), ignoring"}));
}

TEST(TraceContext, LogRowsNameTheCurrentSpan) {
  Local l(42);
  // The lock is held throughout because the test calls the _impl methods and reads the stack
  // directly. It is declared after l, so it is released before the context goes away.
  auto lock = l.ctx->lock();
  auto [none, name] = l.ctx->create_log_impl("tgt", 20, "m", {{"k", "v"}});
  EXPECT_EQ(name, "p1");
  // With an empty stack the log row falls back on the inherited parent id, 42, and has no slug.
  EXPECT_EQ(none.span_id, 42u);
  EXPECT_EQ(none.span_slug, "");
  const uint64_t id = db::Span::generate_id();
  db::Span s = db::Span::create("t", "named");
  s.id = id;
  // Started without a SpanRef, so no handle will finish this span; close_stack below removes it.
  l.ctx->start_span_impl(std::move(s), std::string("the-slug"), {});
  auto [row, n2] = l.ctx->create_log_impl("tgt", 20, "m", {{"k", "v"}});
  EXPECT_EQ(row.span_id, id);
  EXPECT_EQ(row.span_slug, "the-slug");
  EXPECT_EQ(row.scope_name, "tgt");
  EXPECT_EQ(row.system_name, "pytest");
  EXPECT_EQ(row.resource_id, l.ctx->resource_id);
  EXPECT_EQ(row.attribs, (db::StrMap{{"k", "v"}}));
  l.ctx->set_span_result_impl(6);
  EXPECT_EQ(l.ctx->stack.back().span.result, 6);
  l.ctx->close_stack(0, "");
  l.ctx->set_span_result_impl(9);  // empty stack: nothing
}

struct Counted {
  explicit Counted(int* d) : drops(d) {}
  // Moving clears the source's pointer, so only the last holder of a value counts its destruction.
  // Without this, every temporary passed to create would be counted as well.
  Counted(Counted&& o) noexcept : drops(std::exchange(o.drops, nullptr)) {}
  ~Counted() {
    if (drops) ++*drops;
  }
  int* drops;
};
struct Big {
  // The padding makes Big much larger than a bare Counted, so the test stores values of two quite
  // different sizes.
  char bytes[64] = {};
  Counted c;
};

TEST(Attachments, InlineAndBoxedValuesAreDroppedOnce) {
  int drops = 0;
  {
    Attachments a;
    a.push(Attachment::create(Counted(&drops)));
    a.push(Attachment::create(Big{{}, Counted(&drops)}));
    a.push(Attachment::create(Counted(&drops)));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_NE(a.find<Big>(), nullptr);
    EXPECT_EQ(a.find<TaskTracer>(), nullptr);
    Attachments moved = std::move(a);
    Attachments copy = moved;  // a copy owns nothing
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(drops, 0);
  }
  // Leaving the scope destroys the three values once each, through moved. The emptied source and
  // the copy, which owns nothing, add no drops.
  EXPECT_EQ(drops, 3);
}

TEST(SpanFrame, SelfElapsedNeverBelowZero) {
  SpanFrame f;
  f.span.elapsed = 100;
  f.nested_self_timed = nanoseconds(30);
  EXPECT_EQ(f.self_elapsed(), nanoseconds(70));
  // 100 minus 130 would be -30, so the result is held at 0.
  f.nested_self_timed = nanoseconds(130);
  EXPECT_EQ(f.self_elapsed(), nanoseconds(0));
}

}  // namespace
}  // namespace vorn::tracer
