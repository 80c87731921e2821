#include "run/coverage_context.h"

#include "base/error.h"
#include "pgraph/coverage_span.h"
#include "run/global_coverage.h"

namespace vorn::run {

namespace {

// Drops one writer reference of the span's collector; the last one deactivates it (or, off
// the interpreter lock, leaves it to the next sweep).
void drop_writer(GlobalCoverage& board, pgraph::CoverageSpan* span, bool may_deactivate) {
  if (span == nullptr || !span->collector.remove_writer_ref()) return;
  if (may_deactivate) {
    board.deactivate_collector(span->collector);
  } else {
    board.note_writer_released();
  }
}

bool provisional(const pgraph::CoverageSpan& span) {
  const pgraph::CoverageMode mode = span.span_flags().coverage();
  return mode == pgraph::CoverageMode::Provisional || mode == pgraph::CoverageMode::Anonymous;
}

}  // namespace

CoverageContext::CoverageContext(GlobalCoverage& board, std::optional<std::string> scope, pgraph::CoverageSpan* span,
                                 std::shared_ptr<live::CoverageContext> outer, bool clears_initer, bool for_caller)
    : board_(board),
      scope_(std::move(scope)),
      span_(span),
      outer_(std::move(outer)),
      clears_initer_(clears_initer),
      for_caller_(for_caller) {}

void CoverageContext::no_outer() { fatal("a coverage context moved to its outer context has one"); }

void CoverageContext::enter(live::CoverageContext* c) {
  CoverageContext* s = live(c);
  if (s == nullptr) return;
  const uint32_t before = s->state_.fetch_add(1, std::memory_order_acq_rel);
  check((before & kCoverageCountMask) != kCoverageCountMask, "coverage context writer count overflows");
  if ((before & kCoverageCountMask) == 0 && s->span_ != nullptr) s->board_.add_writer_ref(s->span_->collector);
}

void CoverageContext::leave(live::CoverageContext* c, bool may_deactivate) {
  for (;;) {
    CoverageContext* s = live(c);
    if (s == nullptr) return;
    uint32_t word = s->state_.load(std::memory_order_acquire);
    // The scope may be moved between the resolution and the exchange: resolve again then.
    while ((word & live::kCoverageMoved) == 0) {
      check((word & kCoverageCountMask) != 0, "a run context left a coverage context nobody was in");
      if (s->state_.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) {
        if ((word & kCoverageCountMask) == 1) drop_writer(s->board_, s->span_, may_deactivate);
        return;
      }
    }
  }
}

void CoverageContext::move_writer_refs() {
  CoverageContext* target = live(outer_.get());
  if (target != nullptr && !(target->span_ != nullptr && (for_caller_ || provisional(*target->span_))))
    target = nullptr;
  const uint32_t moved = live::kCoverageMoved | (target != nullptr ? live::kCoverageForwarded : 0);

  // The target gets the writers before the forward is published: a writer released
  // off-thread in between still leaves this scope, and once it sees the forward it leaves the
  // target, whose count then already includes it. The count can only drop meanwhile (enters
  // run under the interpreter lock, like this move), so the target is trimmed and we retry.
  uint32_t given = 0;
  uint32_t word = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((word & live::kCoverageMoved) != 0) return;  // already moved: its writers went then
    const uint32_t count = word & kCoverageCountMask;
    if (target != nullptr) {
      while (given < count) {
        ++given;
        enter(target);
      }
      while (given > count) {
        --given;
        leave(target, true);
      }
    }
    if (state_.compare_exchange_weak(word, moved, std::memory_order_acq_rel)) break;
  }
  if ((word & kCoverageCountMask) == 0) return;
  drop_writer(board_, span_, true);
}

}  // namespace vorn::run
