/*
 * Keeps a stack of open spans per context, charges resource usage to them and ships their rows.
 * Starting or finishing a span takes a snapshot: usage since the previous one goes to the span
 * that was on top, and a finished span's totals are then added to the one below it. `start_span`
 * returns a handle holding a context, a span id and a stack index, and `SpanRef::finish_impl` uses
 * these to find the frame again. A span can finish while others are open above it; it then waits
 * on the stack, or, if it is a task, closes what is above it. Methods ending in `_impl`, like
 * `log` and `close_stack`, expect the context's lock to be held, and finished rows are sent after
 * it is released.
 */
#include "tracer/trace_context.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "infra/os_threads.h"
#include "infra/process.h"
#include "tracer/logger.h"
#include "tracer/tele_sender.h"
#include "tracer/tracer.h"
#include "tracer/usage.h"

namespace vorn::tracer {

namespace {

// Null until a resolver is installed. The release store and acquire load let a thread that sees
// the pointer also see what was written before it was installed.
std::atomic<TraceContextResolver> g_resolver{nullptr};

// Snapshots without memory detail need no settings; one sampler serves every context.
const infra::ResourceMonitor& sampler() {
  // Never deleted, so it can still be used by destructors that run at process exit.
  static const auto* m = new infra::ResourceMonitor(infra::ResourceMonitor::create(std::chrono::seconds(60)));
  return *m;
}

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

bool has(uint64_t flags, uint64_t bit) { return (flags & bit) != 0; }

// The coverage mode in bits 5-6 of the flag word; 3 is anonymous provisional.
bool anonymous_coverage(uint64_t flags) { return ((flags >> 5) & 0x3) == 3; }

// The result points into the map, so it is valid only while the map is alive and unchanged.
const std::string* find_attr(const db::StrMap& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return &v;
  return nullptr;
}

// Moves the sub-spans out of the frame, so the frame that `finish` hands back to its caller has
// none left. A sub-span gets no row here, because `finish_frame` has already dealt with it.
void send_finished(TeleSender& sender, SpanFrame& frame) {
  if (has(frame.flags, kSubSpanFlag)) return;
  sender.send_span(frame.span);
  if (!frame.sub_spans.empty()) sender.send(std::exchange(frame.sub_spans, {}));
}

}  // namespace

// --- attachments and frames ---

void Attachments::push(Attachment a) {
  // Slots fill in order and are only emptied together by `clear`, so the used ones have no gaps.
  // `operator[]` and `find` rely on that when they walk from 0 to `size()`.
  if (inline_[0].empty()) {
    inline_[0] = std::move(a);
  } else if (inline_[1].empty()) {
    inline_[1] = std::move(a);
  } else {
    more_.push_back(std::move(a));
  }
}

void Attachments::clear() {
  inline_[0] = Attachment();
  inline_[1] = Attachment();
  more_.clear();
}

std::chrono::nanoseconds SpanFrame::self_elapsed() const {
  const auto elapsed = std::chrono::nanoseconds(static_cast<int64_t>(span.elapsed));
  // With 100 ns elapsed and 30 ns nested the result is 70 ns; with 120 ns nested it is 0.
  return nested_self_timed > elapsed ? std::chrono::nanoseconds(0) : elapsed - nested_self_timed;
}

// --- contexts ---

TraceContext::TraceContext(const Uuid& resource_id_, std::string short_id_, const infra::ResourceSnapshot& base_,
                           std::optional<uint64_t> inherited_parent_, TeleSender* sender)
    : inherited_parent(inherited_parent_),
      last_snapshot(base_),
      task_base(base_),
      base(base_),
      short_id(std::move(short_id_)),
      resource_id(resource_id_),
      pid(infra::get_current_pid()),
      sender_(sender ? sender : &Tracer::instance().sender()) {}

TraceContextRef TraceContext::create(const Uuid& resource_id, std::string short_id,
                                     const infra::ResourceSnapshot& base, std::optional<uint64_t> inherited_parent,
                                     TeleSender* sender) {
  return std::make_shared<TraceContext>(resource_id, std::move(short_id), base, inherited_parent, sender);
}

// Reads the parent's guarded fields without locking, so the caller must hold the parent's lock.
// `create` sets all three snapshots to `base`; the two copied afterwards move the child to the
// parent's current checkpoints, so its first task is measured from the end of the parent's last
// one.
TraceContextRef TraceContext::create_child(const TraceContext& parent, std::optional<uint64_t> inherited_parent) {
  auto ctx = create(parent.resource_id, parent.short_id, parent.base, inherited_parent, parent.sender_);
  ctx->last_snapshot = parent.last_snapshot;
  ctx->task_base = parent.task_base;
  return ctx;
}

TraceContextRef TraceContext::create_threaded_child(std::string_view worker_name) {
  const auto snap = sampler().snapshot(true);
  Tracer& tracer = Tracer::instance();
  db::Resource res = tracer.create_resource(std::string(worker_name), std::string(worker_name), "worker",
                                            std::nullopt, {});
  TraceContextRef cur = current_trace_context();
  TraceContextRef ctx;
  {
    // The current context is locked only while its parent id is read; the resource row is created
    // before that and sent after it.
    auto lock = cur->lock();
    std::optional<uint64_t> parent = cur->stack.empty() ? cur->inherited_parent : cur->stack.back().span.id;
    ctx = create(res.id, std::string(worker_name), snap, parent, cur->sender_);
  }
  ctx->sender().send_resource(std::move(res));
  return ctx;
}

bool TraceContext::foreign() const { return pid != infra::get_current_pid(); }

FrameIndex TraceContext::start_span_impl(db::Span span, std::optional<std::string> slug, Attachments attachments) {
  if (inactive || foreign()) {
    log(10, fmt::format("start_span on inactive context ({}:{}), ignoring", span.type, span.name));
    // An index equal to the stack length matches no frame, so the caller still gets a handle, but
    // one that finds nothing.
    return stack.size();
  }
  span.resource_id = resource_id;
  const auto snap = sampler().snapshot(false);
  // Charges the time before this start to the enclosing span, before the new frame covers it. With
  // checkpoints at 10, 15 and 22 ms, a child running from 15 to 22 leaves 5 ms to its parent and
  // takes 7 itself; when it finishes, those 7 are added to the parent, giving 12.
  if (!stack.empty()) add_usage_delta(stack.back().span, last_snapshot, snap);

  bool inherit = false;
  // A parent id of 0 means the caller chose none. A span with an explicit parent skips this block
  // and so does not pick up the inherited flag either.
  if (span.parent_id == 0) {
    if (current && *current < stack.size()) {
      const SpanFrame& cur = stack[*current];
      span.parent_id = cur.span.id;
      // Frame flags hold only what the caller passed, so the flag reaches direct children. A span
      // that merely inherited it does not hand it on.
      inherit = has(cur.flags, kInheritedFlag);
    } else {
      span.parent_id = read_current_span_id_impl().value_or(0);
    }
  }
  last_snapshot = snap;
  // Must be read before the inherited bit is added below and before the span is moved into the
  // frame.
  const uint64_t flags = span.flags;
  if (inherit) span.flags |= kInheritedFlag;

  const FrameIndex index = stack.size();
  // Growing the vector may move every frame, so no reference or pointer to an older frame may be
  // kept across this call.
  SpanFrame& frame = stack.emplace_back();
  // For an ordinary span this is restored as `current` at the finish; for a sub-span it names the
  // frame to fold into.
  frame.saved_current = current;
  // No slug given: the name serves (create_log_impl falls back to it), without a copy.
  if (slug) frame.slug = std::move(*slug);
  frame.span = std::move(span);
  frame.index = index;
  frame.flags = flags;
  frame.attachments = std::move(attachments);
  if (has(flags, kTaskSpanFlag)) {
    frame.attachments.push(Attachment::create(TaskTracer{std::make_unique<infra::ResourceSnapshot>(snap)}));
    task_frame = index;
  }
  // A sub-span goes on the stack to collect usage but does not become `current`, so logs and spans
  // started during it attach to the enclosing ordinary span.
  if (!has(flags, kSubSpanFlag)) {
    current = index;
    // Before configuration the tracer ships the open spans itself.
    if (sender_->is_sending()) sender_->send_span(frame.span);
  }
  return index;
}

SpanFrame TraceContext::finish_span_impl(SpanFrame frame) {
  finish_frame(frame);
  return frame;
}

// The frame must already be off the stack: the top is taken to be the enclosing span, and a frame
// still on it would be added to itself.
void TraceContext::finish_frame(SpanFrame& frame) {
  const auto snap = sampler().snapshot(false);
  add_usage_delta(frame.span, last_snapshot, snap);
  frame.span.end_time = snap.wall;
  last_snapshot = snap;

  // Totals are inclusive: the enclosing span receives everything this one gathered, including what
  // its own nested spans passed up.
  if (!stack.empty()) {
    db::Span& top = stack.back().span;
    const db::Span& s = frame.span;
    top.elapsed += s.elapsed;
    top.cpu += s.cpu;
    top.kcpu += s.kcpu;
    top.iops += s.iops;
    // Adding as unsigned makes the sum wrap on overflow, where signed addition would be undefined
    // behaviour.
    top.rss_private_delta = static_cast<int32_t>(static_cast<uint32_t>(top.rss_private_delta) +
                                                 static_cast<uint32_t>(s.rss_private_delta));
    top.rss_shared_delta =
        static_cast<int32_t>(static_cast<uint32_t>(top.rss_shared_delta) + static_cast<uint32_t>(s.rss_shared_delta));
    top.rss_peak_delta =
        static_cast<int32_t>(static_cast<uint32_t>(top.rss_peak_delta) + static_cast<uint32_t>(s.rss_peak_delta));
  }

  if (has(frame.flags, kSelfTimedFlag)) {
    // Elapsed nanoseconds beyond the signed range cannot come from a clock difference.
    const auto d = std::chrono::nanoseconds(static_cast<int64_t>(frame.span.elapsed));
    if (frame.nested_self_timed > d) {
      log(30, fmt::format("Nested self-timed spans' time ({}) is greater than the total elapsed time ({}) for span "
                          "{}, setting its self time to 0",
                          format_duration_debug(frame.nested_self_timed), format_duration_debug(d), frame.span.name));
    }
    // Only the nearest open self-timed span is charged, with the full elapsed time. If A takes 100
    // and contains B at 60, which contains C at 20, then B is charged 20 and A 60. The self times
    // are 40, 40 and 20, which add up to 100; charging C to A as well would count it twice.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (it->finished || !has(it->flags, kSelfTimedFlag)) continue;
      // Subtracting from the maximum keeps the test itself from overflowing.
      check(it->nested_self_timed.count() <= std::chrono::nanoseconds::max().count() - d.count(),
            "nested self-timed time overflows");
      it->nested_self_timed += d;
      break;
    }
  }

  // Replaces the summed memory deltas with the change since the previous task ended. If private
  // memory was 1000 KiB then and is 1500 now, the task gets 500; a next task ending at 1700 gets
  // 200. The enclosing span was updated above, so it keeps the summed figures.
  if (TaskTracer* t = frame.attachments.find<TaskTracer>()) {
    if (t->snapshot) {
      *t->snapshot = snap;
    } else {
      t->snapshot = std::make_unique<infra::ResourceSnapshot>(snap);
    }
    // `ru_maxrss` is a high-water mark, so this shows growth only when the peak itself rose.
    frame.span.rss_peak_delta = static_cast<int32_t>(snap.usage.ru_maxrss - task_base.usage.ru_maxrss);
    frame.span.rss_private_delta = snap.private_kb - task_base.private_kb;
    frame.span.rss_shared_delta = snap.shared_kb - task_base.shared_kb;
    task_base = snap;
    task_frame.reset();
  }

  if (!has(frame.flags, kSubSpanFlag)) {
    // An ordinary span gives `current` back to the span that held it at the start; a sub-span
    // never changed it.
    current = frame.saved_current;
  } else if (!anonymous_coverage(frame.flags) && frame.saved_current) {
    fold_sub_span(frame);
  }
}

// Merges a finished sub-span into one entry per type on its parent. Three of the same type taking
// 5, 7 and 9, one of them with result 2, become count 3, failed 1, elapsed 21.
void TraceContext::fold_sub_span(const SpanFrame& frame) {
  check(*frame.saved_current < stack.size(), "sub-span's parent frame is beyond the stack");
  SpanFrame& parent = stack[*frame.saved_current];
  const db::Span& s = frame.span;
  const std::string* otel = find_attr(s.attribs, "otel_type");
  // An `otel_type` attribute takes precedence over the span type, so sub-spans of one type can
  // land in separate entries.
  const std::string& key = otel ? *otel : s.type;
  const uint32_t failed = (s.result == 2 || s.result == 3) ? 1 : 0;
  auto it = parent.sub_spans.find(key);
  if (it != parent.sub_spans.end()) {
    db::SubSpan& e = it->second;
    e.count += 1;
    e.failed += failed;
    e.elapsed += s.elapsed;
    e.self_elapsed += s.self_elapsed;
    e.cpu += s.cpu;
    e.self_cpu += s.self_cpu;
    return;
  }
  db::SubSpan e;
  e.type = key;
  e.type_path = key;
  e.parent_id = parent.span.id;
  e.elapsed = s.elapsed;
  e.self_elapsed = s.self_elapsed;
  e.cpu = s.cpu;
  e.self_cpu = s.self_cpu;
  // The entry stands for many sub-spans, so it carries the parent's start time and not that of the
  // first one folded.
  e.time = parent.span.start_time;
  e.count = 1;
  e.failed = failed;
  parent.sub_spans.emplace(key, std::move(e));
}

std::vector<SpanFrame> TraceContext::close_stack(uint8_t result, std::string_view error) {
  std::vector<SpanFrame> out;
  // Orphans left the stack when their task finished, so they get an end time but no usage
  // accounting, and they keep their own result and error.
  if (!orphans.empty()) {
    log(10, fmt::format("close_stack draining {} unclaimed orphan span(s)", orphans.size()));
    const UtcTime now = utc_now();
    for (auto& [id, frame] : orphans) {
      frame.span.end_time = now;
      out.push_back(std::move(frame));
    }
    orphans.clear();
  }
  while (!stack.empty()) {
    SpanFrame frame = std::move(stack.back());
    // Popped before finishing, so that its usage goes to the frame below.
    stack.pop_back();
    frame.span.result = result;
    frame.span.set_error(error);
    out.push_back(finish_span_impl(std::move(frame)));
  }
  // From here on starts are ignored and handles that are still alive finish without effect.
  inactive = true;
  return out;
}

void TraceContext::log(uint8_t level, std::string message) {
  auto [row, name] = create_log_impl("", level, std::move(message), {});
  const Tracer* tracer = Tracer::current();
  // Printed before the row is moved into the sender. With a console level of 20, a level 10
  // message is not printed but is still sent.
  if (tracer == nullptr || level >= 30 || level >= tracer->console_level()) Logger::print_log(row, name);
  sender_->send_log(std::move(row));
}

std::pair<db::Log, std::string> TraceContext::create_log_impl(std::string_view target, uint8_t level,
                                                             std::string message, db::StrMap attribs) {
  db::Log row;
  row.span_id = read_current_span_id_impl().value_or(0);
  // The slug comes only from this context's own span. When the id above came from an inherited
  // parent or the root context, the slug is left unset.
  if (current && *current < stack.size()) {
    const SpanFrame& f = stack[*current];
    row.span_slug = f.slug.empty() ? f.span.name : f.slug;
  }
  row.resource_id = resource_id;
  row.system_name = "pytest";
  row.scope_name = std::string(target);
  row.thread_id = static_cast<uint32_t>(infra::gettid());
  row.time = utc_now();
  row.kind = 0;
  row.level = level;
  row.msg = std::move(message);
  row.attribs = std::move(attribs);
  return {std::move(row), short_id};
}

// Looks first at this context's current span, then at the inherited parent, then at the root
// context.
std::optional<uint64_t> TraceContext::read_current_span_id_impl() {
  // `current` can briefly point past the end: a frame is popped before `finish_frame` restores
  // `current`, and a message logged in between comes through here.
  if (current && *current < stack.size()) return stack[*current].span.id;
  if (inherited_parent) return inherited_parent;
  Tracer* tracer = Tracer::current();
  if (tracer == nullptr) return std::nullopt;
  TraceContextRef root = tracer->root_context();
  // Stops the lookup at the root, which would otherwise lock its own non-recursive mutex a second
  // time.
  if (!root || root.get() == this) return std::nullopt;
  auto lock = root->lock();  // a child's lock before the root's, never the reverse
  return root->read_current_span_id_impl();
}

void TraceContext::set_span_result_impl(uint8_t result) {
  // Acts on the top of the stack, which may be a sub-span, and not on `current`.
  if (!stack.empty()) stack.back().span.result = result;
}

// --- the current context ---

TraceContextRef current_trace_context() {
  if (TraceContextResolver r = g_resolver.load(std::memory_order_acquire)) {
    // A resolver may return null for a caller that has no context of its own; the root context
    // then serves.
    if (TraceContextRef ctx = r()) return ctx;
  }
  return Tracer::instance().root_context();
}

void set_trace_context_resolver(TraceContextResolver resolver) { g_resolver.store(resolver, std::memory_order_release); }

SpanRef start_span(const TraceContextRef& ctx, db::Span span, std::optional<std::string> slug,
                   Attachments attachments) {
  // Read before the span is moved away; the handle needs it to recognise its frame.
  const uint64_t id = span.id;
  FrameIndex index;
  {
    auto lock = ctx->lock();
    index = ctx->start_span_impl(std::move(span), std::move(slug), std::move(attachments));
  }
  return SpanRef(ctx, id, index);
}

SpanRef start_span(db::Span span, std::optional<std::string> slug, Attachments attachments) {
  return start_span(current_trace_context(), std::move(span), std::move(slug), std::move(attachments));
}

SpanRef enter_span(db::Span span) { return start_span(std::move(span)); }

void close_trace_context(const TraceContextRef& ctx, uint8_t result) {
  if (ctx->foreign()) return;
  std::vector<SpanFrame> frames;
  {
    auto lock = ctx->lock();
    // The frames are gathered under the lock and sent after it is released.
    frames = ctx->close_stack(result, "");
  }
  for (SpanFrame& f : frames) send_finished(ctx->sender(), f);
}

void close_trace_context(uint8_t result) { close_trace_context(current_trace_context(), result); }

// Only builds the row; sending it is left to the caller.
db::Log create_log(std::string_view target, uint8_t level, std::string message, db::StrMap attribs) {
  return with_trace_context([&](TraceContext& ctx) {
    return ctx.create_log_impl(target, level, std::move(message), std::move(attribs)).first;
  });
}

std::optional<uint64_t> read_current_span_id() {
  return with_trace_context([](TraceContext& ctx) { return ctx.read_current_span_id_impl(); });
}

void set_span_result(uint8_t result) {
  with_trace_context([&](TraceContext& ctx) { ctx.set_span_result_impl(result); });
}

// Positive values mean growth: 5000 KiB resident against a base of 4200 gives 800.
BaseDelta calc_base_delta(const infra::ResourceSnapshot& s) {
  return with_trace_context([&](TraceContext& ctx) {
    const auto& b = ctx.base;
    return BaseDelta{static_cast<int32_t>(s.usage.ru_maxrss - b.usage.ru_maxrss), s.rss_kb - b.rss_kb,
                     s.private_kb - b.private_kb, s.shared_kb - b.shared_kb};
  });
}

// --- handles ---

SpanRef& SpanRef::operator=(SpanRef&& o) noexcept {
  if (this != &o) {
    // A handle that still owns an open span finishes it before taking over another; otherwise
    // nothing would be left to finish that span.
    if (!finished_ && ctx_) {
      finished_ = true;
      finish_impl(255, nullptr, true);
    }
    ctx_ = std::move(o.ctx_);
    span_id_ = o.span_id_;
    index_ = o.index_;
    // Marks the source as finished, so its destructor does not finish the span that has moved
    // here.
    finished_ = std::exchange(o.finished_, true);
  }
  return *this;
}

SpanRef::~SpanRef() {
  if (!finished_ && ctx_) {
    finished_ = true;
    finish_impl(255, nullptr, true);
  }
}

// Needs the context's lock, and the pointer holds only until the stack changes.
SpanFrame* SpanRef::locate() {
  auto& stack = ctx_->stack;
  if (index_ >= stack.size()) return nullptr;
  SpanFrame& f = stack[index_];
  // An index alone is not enough: once a frame is popped, a later span can take its slot, and the
  // id tells them apart. A finished frame waiting on the stack does not count as open.
  if (f.span.id != span_id_ || f.finished) return nullptr;
  return &f;
}

std::optional<SpanFrame> SpanRef::finish(uint8_t result, const db::StrMap& attribs) {
  if (finished_ || !ctx_) return std::nullopt;
  // Set before the work starts, so a later call or the destructor does nothing, even when the
  // context turns out to be closed.
  finished_ = true;
  return finish_impl(result, &attribs, false);
}

// Handles three cases: the frame is on top and is popped, it is buried and is marked to wait, or a
// finished task has already moved it to the orphans.
std::optional<SpanFrame> SpanRef::finish_impl(uint8_t result, const db::StrMap* attribs, bool dropped) {
  TraceContext& ctx = *ctx_;
  if (ctx.foreign()) return std::nullopt;  // before locking: a parent thread may have held it at the fork
  std::optional<SpanFrame> out;
  {
    auto lock = ctx.lock();
    if (ctx.inactive) return std::nullopt;
    // 255 becomes "no result", which leaves the span's result as it was.
    const std::optional<uint8_t> res = result == 255 ? std::nullopt : std::optional<uint8_t>(result);
    if (SpanFrame* f = locate()) {
      if (dropped) {
        ctx.log(30, fmt::format("span {}:{} (frame {}) dropped without explicit finish", f->span.type, f->span.name,
                                index_));
      }
      f->span.update_on_finish(res, attribs);
      // A task does not wait for spans above it. With the task at index 1 and four frames on the
      // stack, indices 3 and 2 are removed, so the task is on top for the branch below.
      if (has(f->flags, kTaskSpanFlag)) {
        std::map<std::string, size_t> counted;
        size_t total = 0;
        while (ctx.stack.size() > index_ + 1) {
          SpanFrame above = std::move(ctx.stack.back());
          ctx.stack.pop_back();
          if (above.finished) {
            ctx.finish_span_impl(std::move(above));  // its row went out when it was finished
            continue;
          }
          ++counted[fmt::format("{}:{}", above.span.type, above.span.name)];
          ++total;
          // An ordinary span is kept by id so that its own handle can still finish it later. A
          // sub-span would get no row, so it is only counted for the warning.
          if (!has(above.flags, kSubSpanFlag)) {
            const uint64_t id = above.span.id;
            ctx.orphans.insert_or_assign(id, std::move(above));
          }
        }
        if (total > 0) {
          std::vector<std::string> entries;
          for (const auto& [what, n] : counted) entries.push_back(fmt::format("{}x {}", n, what));
          // Sorted as text, so "10x" comes before "2x".
          std::sort(entries.begin(), entries.end());
          const SpanFrame& task = ctx.stack[index_];
          ctx.log(30, fmt::format("force-closed {} never-ended span(s) left open above finished {}:{}: {}", total,
                                  task.span.type, task.span.name, fmt::join(entries, ", ")));
        }
        f = &ctx.stack[index_];
      }
      if (index_ + 1 == ctx.stack.size()) {
        out.emplace(std::move(ctx.stack.back()));
        ctx.stack.pop_back();
        ctx.finish_frame(*out);
        // Frames that finished earlier were waiting for this one. Each now passes its usage down
        // and restores `current`; the returned frame is dropped because its row has already been
        // sent.
        while (!ctx.stack.empty() && ctx.stack.back().finished) {
          SpanFrame waiting = std::move(ctx.stack.back());
          ctx.stack.pop_back();
          ctx.finish_span_impl(std::move(waiting));
        }
      } else {
        // The frame keeps its place because the spans above still refer to it by index and add
        // their usage to it. A copy is sent now, and the frame is removed once it reaches the top.
        f->finished = true;
        f->span.end_time = utc_now();
        SpanFrame copy = *f;  // without the attachments, which move over below
        copy.sub_spans = std::exchange(f->sub_spans, {});
        copy.attachments = std::move(f->attachments);
        f->attachments = Attachments();
        out = std::move(copy);
      }
    } else {
      auto it = ctx.orphans.find(span_id_);
      if (it == ctx.orphans.end()) {
        // Only an explicit finish reports a missing span; a dropped handle stays silent.
        if (!dropped) ctx.log(40, fmt::format("finish: span not on stack, frame {} id {}", index_, span_id_));
        return std::nullopt;
      }
      SpanFrame frame = std::move(it->second);
      ctx.orphans.erase(it);
      ctx.log(10, fmt::format("finishing orphaned span {}:{} (id {:x}, frame {})", frame.span.type, frame.span.name,
                              span_id_, index_));
      frame.span.update_on_finish(res, attribs);
      frame.span.end_time = utc_now();
      frame.finished = true;
      out = std::move(frame);
    }
  }
  // Sent outside the lock, so other users of the context do not wait for the sender.
  if (out) send_finished(ctx.sender(), *out);
  return out;
}

void SpanRef::set_result(uint8_t result) {
  if (finished_ || !ctx_ || ctx_->foreign()) return;
  auto lock = ctx_->lock();
  if (ctx_->inactive) return;
  if (SpanFrame* f = locate()) {
    f->span.result = result;
  } else {
    ctx_->log(40, fmt::format("Error setting span result to {}, frame_num: {}", result, index_));
  }
}

// Returns 0 for a closed context or a span that is no longer open, so 0 alone does not prove that
// a result was set.
uint8_t SpanRef::get_result() const {
  if (!ctx_ || ctx_->foreign()) return 0;
  auto lock = ctx_->lock();
  if (ctx_->inactive) return 0;
  // `locate` is not const because it returns a mutable frame; it changes nothing itself.
  SpanFrame* f = const_cast<SpanRef*>(this)->locate();
  return f ? f->span.result : 0;
}

void SpanRef::set_error(std::string text) {
  if (finished_ || !ctx_ || ctx_->foreign()) return;
  auto lock = ctx_->lock();
  if (ctx_->inactive) return;
  // Unlike `set_result`, this logs nothing when the span is no longer open; the text is dropped.
  if (SpanFrame* f = locate()) f->span.error = std::move(text);
}

}  // namespace vorn::tracer
