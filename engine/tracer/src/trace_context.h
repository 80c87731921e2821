// Trace contexts: per-thread (or task, or worker) stacks of open spans with the usage
// checkpoints that charge CPU, I/O and memory to the span on top; span frames, their
// attachments, and the caller's handle to a frame (`SpanRef`).
//
// Every operation on a context runs under its lock, a timed mutex so that the deadlock
// watchdog can give up on it. A context remembers the process that made it: in a forked
// child it is inert, and handle operations compare that pid before they lock (a parent
// thread may have held the lock at the fork).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "db/telemetry.h"
#include "infra/resource_monitor.h"
#include "tracer/tele_message.h"

namespace vorn::tracer {

class TeleSender;

// Flag bits of a span's flag word that the tracer acts on.
inline constexpr uint64_t kSubSpanFlag = 0x10000;    // folded into the parent's sub-spans, never a row
inline constexpr uint64_t kTaskSpanFlag = 0x20000;   // memory measured against the previous task's end
inline constexpr uint64_t kInheritedFlag = 0x100000;  // passed on to spans started under it
inline constexpr uint64_t kSelfTimedFlag = 0x800000;  // self time excludes nested self-timed spans

// A typed value owned by a frame. Values up to five words live inline, larger ones are boxed.
class Attachment {
 public:
  using TypeId = const void*;
  static constexpr size_t kInline = 5 * sizeof(void*);

  Attachment() = default;
  template <class T>
  static Attachment create(T value) {
    Attachment a;
    a.type_ = type_id<T>();
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (a.storage_) T(std::move(value));
      a.ops_ = &inline_ops<T>;
    } else {
      *reinterpret_cast<T**>(a.storage_) = new T(std::move(value));
      a.ops_ = &boxed_ops<T>;
    }
    return a;
  }
  Attachment(Attachment&& o) noexcept { take(o); }
  Attachment& operator=(Attachment&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { reset(); }

  bool empty() const { return ops_ == nullptr; }
  template <class T>
  bool is() const {
    return type_ == type_id<T>();
  }
  // The value when it is a T, else nullptr.
  template <class T>
  T* get() {
    if (!is<T>()) return nullptr;
    return static_cast<T*>(ops_->get(storage_));
  }

  template <class T>
  static TypeId type_id() {
    static const char tag = 0;
    return &tag;
  }

 private:
  struct Ops {
    void* (*get)(void* storage);
    void (*move)(void* dst, void* src);  // move-construct into dst, destroy src
    void (*drop)(void* storage);
  };
  template <class T>
  static constexpr Ops inline_ops = {
      [](void* s) -> void* { return static_cast<T*>(s); },
      [](void* d, void* s) {
        new (d) T(std::move(*static_cast<T*>(s)));
        static_cast<T*>(s)->~T();
      },
      [](void* s) { static_cast<T*>(s)->~T(); }};
  template <class T>
  static constexpr Ops boxed_ops = {[](void* s) -> void* { return *static_cast<T**>(s); },
                                    [](void* d, void* s) { *static_cast<T**>(d) = *static_cast<T**>(s); },
                                    [](void* s) { delete *static_cast<T**>(s); }};

  void take(Attachment& o) noexcept {
    type_ = o.type_;
    ops_ = o.ops_;
    if (ops_) ops_->move(storage_, o.storage_);
    o.ops_ = nullptr;
    o.type_ = nullptr;
  }
  void reset() noexcept {
    if (ops_) ops_->drop(storage_);
    ops_ = nullptr;
    type_ = nullptr;
  }

  TypeId type_ = nullptr;
  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInline];
};

// A frame's attachments: two inline, more on the heap. A copy has none (a copied frame does
// not own its original's values).
class Attachments {
 public:
  Attachments() = default;
  Attachments(Attachments&&) noexcept = default;
  Attachments& operator=(Attachments&&) noexcept = default;
  Attachments(const Attachments&) {}
  Attachments& operator=(const Attachments&) {
    clear();
    return *this;
  }

  void push(Attachment a);
  size_t size() const { return (inline_[0].empty() ? 0 : 1) + (inline_[1].empty() ? 0 : 1) + more_.size(); }
  Attachment& operator[](size_t i) { return i < 2 ? inline_[i] : more_[i - 2]; }
  void clear();
  // The first attachment holding a T.
  template <class T>
  T* find() {
    for (size_t i = 0, n = size(); i < n; ++i)
      if (T* v = (*this)[i].get<T>()) return v;
    return nullptr;
  }

 private:
  Attachment inline_[2];
  std::vector<Attachment> more_;
};

// The attachment of a task span: the snapshot at the task's start, replaced by the one at
// its end when it finishes.
struct TaskTracer {
  std::unique_ptr<infra::ResourceSnapshot> snapshot;
};

using FrameIndex = size_t;

// One open span on a context's stack.
struct SpanFrame {
  std::optional<FrameIndex> saved_current;  // restored as current when this frame finishes
  db::Span span;
  std::string slug;  // empty: the span's name
  std::chrono::nanoseconds nested_self_timed{0};
  SubSpanMap sub_spans;
  FrameIndex index = 0;
  uint64_t flags = 0;  // as the caller gave them, without bits the tracer added
  Attachments attachments;
  bool finished = false;  // finished while frames above it were open; waits on the stack

  // Elapsed minus the nested self-timed time, never below zero.
  std::chrono::nanoseconds self_elapsed() const;
};

class TraceContext;
using TraceContextRef = std::shared_ptr<TraceContext>;

// What calc_base_delta returns, in KiB.
struct BaseDelta {
  int32_t peak_rss = 0;
  int32_t rss = 0;
  int32_t private_mem = 0;
  int32_t shared_mem = 0;
};

class SpanRef;

// The fields are guarded by `mu`, except `pid` and `sender`, which never change.
class TraceContext {
 public:
  using Lock = std::unique_lock<std::timed_mutex>;

  // Empty stack, all three snapshots equal to `base`, made by the current process. Rows go to
  // `sender` (the tracer's when nullptr).
  static TraceContextRef create(const Uuid& resource_id, std::string short_id, const infra::ResourceSnapshot& base,
                                std::optional<uint64_t> inherited_parent, TeleSender* sender = nullptr);
  // A new empty context with the parent's snapshots, short id, resource and sender.
  static TraceContextRef create_child(const TraceContext& locked_parent, std::optional<uint64_t> inherited_parent);
  // A context with its own resource row (kind "worker") for a worker running on a thread,
  // under the current context's top span. Sends the resource row.
  static TraceContextRef create_threaded_child(std::string_view worker_name);

  // The ctor is for make_shared only; use create.
  TraceContext(const Uuid& resource_id, std::string short_id, const infra::ResourceSnapshot& base,
               std::optional<uint64_t> inherited_parent, TeleSender* sender);
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  Lock lock() { return Lock(mu); }
  // Made by another process (this one is a forked child): refuses all work.
  bool foreign() const;

  // --- on a locked context ---
  // Returns the frame index (the stack length, a do-nothing index, when the context is
  // inactive or foreign).
  FrameIndex start_span_impl(db::Span span, std::optional<std::string> slug, Attachments attachments);
  // Final accounting of a frame already removed from the stack.
  SpanFrame finish_span_impl(SpanFrame frame);
  // The same in place (saves the frame's moves on the hot path).
  void finish_frame(SpanFrame& frame);
  // Finishes every open frame with the result and error; returns orphans first, then the
  // stack from the top; the context is inactive afterwards.
  std::vector<SpanFrame> close_stack(uint8_t result, std::string_view error);
  // The tracer's own diagnostics: warnings and errors printed whatever the console level,
  // the rest at it; then shipped.
  void log(uint8_t level, std::string message);
  // A log row of this context and the short id that names it on the console.
  std::pair<db::Log, std::string> create_log_impl(std::string_view target, uint8_t level, std::string message,
                                                 db::StrMap attribs);
  std::optional<uint64_t> read_current_span_id_impl();
  // The top frame's result; nothing on an empty stack.
  void set_span_result_impl(uint8_t result);

  TeleSender& sender() const { return *sender_; }

  // Guarded by mu.
  std::optional<uint64_t> inherited_parent;
  std::optional<FrameIndex> task_frame;
  std::optional<FrameIndex> current;
  std::vector<SpanFrame> stack;
  infra::ResourceSnapshot last_snapshot;
  infra::ResourceSnapshot task_base;
  infra::ResourceSnapshot base;
  std::string short_id;
  std::map<uint64_t, SpanFrame> orphans;
  Uuid resource_id;
  bool inactive = false;

  const int32_t pid;
  std::timed_mutex mu;

 private:
  void fold_sub_span(const SpanFrame& frame);
  TeleSender* const sender_;
};

// The caller's context: the resolver's answer, else the tracer's root context.
TraceContextRef current_trace_context();
using TraceContextResolver = TraceContextRef (*)();
// Installed once, before threads use it.
void set_trace_context_resolver(TraceContextResolver resolver);

// Runs `fn(TraceContext&)` on the current context under its lock.
template <class F>
auto with_trace_context(F&& fn) {
  TraceContextRef ctx = current_trace_context();
  auto lock = ctx->lock();
  return std::forward<F>(fn)(*ctx);
}

// Starts a span on `ctx` (on the current context without one).
SpanRef start_span(const TraceContextRef& ctx, db::Span span, std::optional<std::string> slug = std::nullopt,
                   Attachments attachments = {});
SpanRef start_span(db::Span span, std::optional<std::string> slug = std::nullopt, Attachments attachments = {});

// Closes the current context (or `ctx`) with the result and ships its spans.
void close_trace_context(uint8_t result);
void close_trace_context(const TraceContextRef& ctx, uint8_t result);
// A log row of the current context.
db::Log create_log(std::string_view target, uint8_t level, std::string message, db::StrMap attribs);
std::optional<uint64_t> read_current_span_id();
// Sets the result of the current context's top frame.
void set_span_result(uint8_t result);
// The snapshot's memory minus the current context's base, in KiB.
BaseDelta calc_base_delta(const infra::ResourceSnapshot& snapshot);

// The caller's handle to a span. Finishing it twice ships it once; dropping it unfinished
// finishes it (result unchanged) with a warning.
class SpanRef {
 public:
  SpanRef(TraceContextRef ctx, uint64_t span_id, FrameIndex index)
      : ctx_(std::move(ctx)), span_id_(span_id), index_(index) {}
  SpanRef(SpanRef&& o) noexcept
      : ctx_(std::move(o.ctx_)), span_id_(o.span_id_), index_(o.index_), finished_(std::exchange(o.finished_, true)) {}
  SpanRef& operator=(SpanRef&& o) noexcept;
  SpanRef(const SpanRef&) = delete;
  SpanRef& operator=(const SpanRef&) = delete;
  ~SpanRef();

  // `result` 255 leaves the result as it is. The finished frame when this call finished the
  // span, else nothing (a second call drops the attributes).
  std::optional<SpanFrame> finish(uint8_t result = 255, const db::StrMap& attribs = {});
  void set_result(uint8_t result);
  // The open span's result, or 0 when it is not open here.
  uint8_t get_result() const;
  void set_error(std::string text);

  uint64_t span_id() const { return span_id_; }
  FrameIndex index() const { return index_; }
  bool finished() const { return finished_; }
  const TraceContextRef& context() const { return ctx_; }

 private:
  std::optional<SpanFrame> finish_impl(uint8_t result, const db::StrMap* attribs, bool dropped);
  // The open frame of this handle on the locked context, or nullptr.
  SpanFrame* locate();

  TraceContextRef ctx_;
  uint64_t span_id_;
  FrameIndex index_;
  bool finished_ = false;
};

// Starts the row on the current context as its current span.
SpanRef enter_span(db::Span span);

// Runs `body()` inside the span and finishes it after (also when the body throws); returns
// what the body returns.
template <class F>
auto with_span(db::Span span, F&& body) {
  SpanRef ref = enter_span(std::move(span));
  struct Finish {
    SpanRef& r;
    ~Finish() { r.finish(); }
  } finish{ref};
  return std::forward<F>(body)();
}

}  // namespace vorn::tracer
