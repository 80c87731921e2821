// Session::start_span and Session::finish_span: the tracer's span stack tied to the run
// context's coverage scopes and to the coverage spans of the live graph.
#include <fmt/format.h>

#include "base/error.h"
#include "base/keep_forever.h"
#include "base/log.h"
#include "tracer/otel.h"
#include "tracer/tracer.h"
#include "live/run_context.h"
#include "live/session.h"
#include "live/session_config.h"
#include "pgraph/span_flags.h"

namespace vorn::live {

using pgraph::CoverageMode;
using pgraph::CoverageSpan;

// Follows a scope to the one that took over its coverage, walking on only while both bits are set.
// A context that is moved but not forwarded is returned as it is, so callers test kCoverageMoved
// again to tell it from a live one.
CoverageContext* resolve_forwarded(CoverageContext* c) {
  while (c != nullptr) {
    const uint32_t s = c->state();
    if ((s & kCoverageMoved) == 0 || (s & kCoverageForwarded) == 0) return c;
    c = c->outer().get();
    check(c != nullptr, "a coverage context moved to its outer context has one");
  }
  return nullptr;
}

SpanCoverage::~SpanCoverage() {
  // Dropped by the tracer without finish_span (a refused span, a closed stack): a scope may
  // still name the provisional span and the switchboard may still hold its collector, so it
  // is kept rather than freed under them.
  if (provisional) keep_forever_ptr(provisional.release());
}

namespace {

// Both modes record into a span of their own, kept outside the graph until finish_span; Shared
// records into the graph's span directly.
bool provisional_mode(CoverageMode m) { return m == CoverageMode::Provisional || m == CoverageMode::Anonymous; }

void set_phase(RunContext& rc, uint8_t phase) {
  if (std::atomic<uint8_t>* flags = rc.task_flags()) {
    const uint8_t old = flags->load(std::memory_order_relaxed);
    flags->store(static_cast<uint8_t>((old & ~kTaskPhaseMask) | phase), std::memory_order_relaxed);
  }
}

// 0 means the type has no phase: starting such a span leaves the phase alone, and finishing it
// does not clear one set by an enclosing test.setup or test.teardown.
uint8_t phase_of(std::string_view typ) {
  if (typ == "test.setup") return kTaskPhaseSetup;
  if (typ == "test.teardown") return kTaskPhaseTeardown;
  return 0;
}

}  // namespace

tracer::PropagateContext Session::get_propagate_context() const {
  tracer::PropagateContext p;
  if (!propagate_base.empty()) p.session = propagate_base;
  return p;
}

// Chooses the span that receives coverage, opens the scope, then starts the tracer span. The scope
// comes first because its frame, and the provisional span if there is one, travel as the tracer
// span's attachment, where finish_span finds them.
StartedSpan Session::start_span(RunContext& rc, db::Span span, std::optional<std::string> otel_type,
                                std::optional<std::string> scope, CoverageSpan* default_collector) {
  const CoverageMode mode = pgraph::SpanFlags::of_word(span.flags).coverage();

  // The span to record into, whoever owns it. Moving `provisional` into the attachment later moves
  // the pointer, not the object, so this stays valid for the return value.
  CoverageSpan* cov = nullptr;
  std::unique_ptr<CoverageSpan> provisional;
  // The coverage span's own flags (not the row's) say whether its record names its line reads.
  const uint64_t cov_flags = span.flags | (pgraph::line_reads_complete() ? pgraph::kSpanLineReads : 0) |
                             (pgraph::processes_watched() ? pgraph::kSpanProcessesWatched : 0);
  if (mode == CoverageMode::Shared) {
    if (span.type == "fixture") {
      const uint8_t fs = pgraph::SpanFlags::of_word(span.flags).fixture_scope();
      check(fs >= 16 && fs <= 20, "Invalid flags for fixture span");
    }
    cov = pgraph.get_span(span.type, span.name, cov_flags);
  } else if (provisional_mode(mode)) {
    provisional = std::make_unique<CoverageSpan>(CoverageSpan::create(*alloc, span.type, span.name, cov_flags, {}));
    provisional->collector.label = provisional->name;  // interned by create
    cov = provisional.get();
  }

  // A span started in a scope whose span already finished (and was not handed on) must not
  // take its parent from the trace context's inherited entry.
  if (CoverageContext* c = resolve_forwarded(rc.coverage().get()); c != nullptr && (c->state() & kCoverageMoved)) {
    const tracer::TraceContextRef& trace = rc.trace();
    auto lock = trace->lock();
    trace->inherited_parent.reset();
  }

  if (const uint8_t phase = phase_of(span.type)) set_phase(rc, phase);

  // A scope given by the caller is used unchanged. Example: an anonymous span with id 7, type call
  // and name load gets "7:call:load#7".
  if (!scope && mode != CoverageMode::Off) {
    // The anonymous name is CoverageSpan::format_anonymous_name's "{name}#{id}".
    scope = mode == CoverageMode::Anonymous ? fmt::format("{}:{}:{}#{}", span.id, span.type, span.name, span.id)
                                            : tracer::format_coverage_scope(span.id, span.type, span.name);
  }

  const bool server_or_consumer = request_coverage && (span.type == "server" || span.type == "consumer");
  tracer::Attachments attachments;
  // Other spans get no attachment, and finish_span then leaves the coverage scope alone. A span
  // listed here without a coverage span of its own records into `default_collector`, which is not
  // reported back in StartedSpan.
  if (cov != nullptr || span.type == "main" || span.type == "py.import" || server_or_consumer) {
    CoverageFrame frame =
        rc.start_coverage(cov != nullptr ? cov : default_collector, server_or_consumer, std::move(scope));
    SpanCoverage att{std::move(frame), std::move(provisional)};
    att.processes_at_start = pgraph::processes_started();
    attachments.push(tracer::Attachment::create(std::move(att)));
  }

  tracer::SpanRef ref = tracer::start_span(rc.trace(), std::move(span), std::move(otel_type), std::move(attachments));
  return StartedSpan{std::move(ref), cov};
}

// Ends the tracer span, then under the coverage lock restores the earlier scope, settles the
// collector and links an anonymous span to its caller.
std::optional<FinishedSpan> Session::finish_span(RunContext& rc, tracer::SpanRef& ref, uint8_t result,
                                                 const db::StrMap& attribs) {
  std::optional<tracer::SpanFrame> finished = ref.finish(result, attribs);
  if (!finished) {
    log::warn("live", "Finishing span without active span frame");
    return std::nullopt;
  }
  tracer::SpanFrame& frame = *finished;
  const db::Span& row = frame.span;
  const CoverageMode mode = pgraph::SpanFlags::of_word(row.flags).coverage();

  SpanCoverage* att = frame.attachments.find<SpanCoverage>();
  check(att != nullptr || mode != CoverageMode::Anonymous, "a coverage span has a CoverageFrame");
  std::unique_lock<std::mutex> cov_lock;
  CoverageSpan* collector = nullptr;
  CoverageContext* ctx = nullptr;
  if (att != nullptr) {
    check(coverage != nullptr, "a span with a coverage scope has a coverage switchboard");
    cov_lock = coverage->lock_coverage();
    ctx = att->frame.context.get();
    // For server and consumer scopes the collector stays null, so the scope is restored but
    // nothing below is settled.
    if (!ctx->server_or_consumer()) collector = ctx->collector();
  }

  const bool own_trace = ref.context() == rc.trace();
  if (!own_trace) {
    log::error("live", "Span {}:{} finished by a RunContext that did not start it; its coverage context is not restored",
               row.type, row.name);
  } else if (att != nullptr && !(collector != nullptr && frame.finished && rc.coverage().get() != ctx)) {
    // Not reached when a frame marked finished has a collector and `rc` is by now in another
    // context: restoring would replace a scope that is not this span's.
    rc.restore_coverage(att->frame);
  }

  CoverageSpan* out = nullptr;
  if (collector != nullptr) {
    ctx->move_writer_refs();
    // Only the frame's own provisional span is finalised here; a default collector belongs
    // to someone else.
    const bool own_provisional = att->provisional != nullptr && att->provisional.get() == collector;
    // The provisional object is destroyed at the end of this block, even when its content moves
    // into the graph. Its collector must therefore have no writers left and be out of the
    // switchboard first.
    if (own_provisional) {
      if (collector->collector.has_writer_refs()) [[unlikely]]
        fatal(fmt::format("collector {} must have no writers when freed", collector->display()));
      coverage->deactivate_collector(collector->collector);
    }
    // 255 keeps the result the collector already has; a byte that maps to no result becomes
    // NotSet.
    if (result != 255) collector->result = pgraph::span_result_from_byte(result).value_or(pgraph::SpanResult::NotSet);
    // Code met while it ran may have read values no probe recorded.
    if (!pgraph::line_reads_complete()) collector->flags &= ~pgraph::kSpanLineReads;
    if (pgraph::processes_started() != att->processes_at_start) collector->flags |= pgraph::kSpanStartedProcess;
    if (frame.flags & pgraph::kSpanSelfTimed) collector->elapsed = frame.self_elapsed();
    // Read now because the span may be moved from before the value is last used.
    const bool empty = collector->collector.empty();
    if (!empty && collector->typ == "fixture") collector->collector.has_deps = 1;
    out = collector;
    if (own_provisional) {
      std::unique_ptr<CoverageSpan> owned = std::move(att->provisional);
      // An empty span survives only if it made remote calls. Otherwise `out` becomes null, which
      // also skips the link to the caller below.
      out = empty && (owned->flags & pgraph::kSpanRemoteCalls) == 0
                ? nullptr
                : pgraph.finish_provisional_span(std::move(*owned), row.id);
    }
    if (!empty && config && config->run.incremental_line_coverage) out->collector.dedup();
  }

  if (phase_of(row.type) != 0) set_phase(rc, 0);

  if (out != nullptr && mode == CoverageMode::Anonymous) {
    pgraph::DepsCollector* target = nullptr;
    // Targets are tried in order: the nearest outer scope that is still live, the calling unit's
    // collector, then the current collector of `rc`, the last only if `rc` started the span.
    CoverageContext* outer = resolve_forwarded(att->frame.context->outer().get());
    if (outer != nullptr && (outer->state() & kCoverageMoved) == 0 && outer->collector() != nullptr)
      target = &outer->collector()->collector;
    else if (att->frame.caller_unit != nullptr)
      target = &att->frame.caller_unit->ensure_collector(*alloc);
    else if (own_trace)
      target = rc.read_current_collector();
    if (target != nullptr) {
      target->add_called_span(out);
    } else {
      if (cov_lock.owns_lock()) cov_lock.unlock();
      if (rc.reports_missing_collector())
        log::error("live", "Cannot record called span {}: no active collector", out->display());
    }
  }

  if (cov_lock.owns_lock()) cov_lock.unlock();
  // Shared and default collectors were settled above but belong to others, so the caller gets a
  // pointer only for the two provisional modes.
  if (mode != CoverageMode::Provisional && mode != CoverageMode::Anonymous) out = nullptr;
  return FinishedSpan{std::move(frame), out};
}

// The trace context is closed while the tracer's threads still run; stopping them comes last.
void Session::close(uint8_t result) {
  tracer::close_trace_context(result);
  tracer::Tracer::instance().stop_threads();
}

}  // namespace vorn::live
