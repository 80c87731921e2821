// Coverage scopes: one per span that records coverage, shared by every run context working
// inside it. A scope counts the run contexts in it and holds one writer reference on its
// span's collector while that count is above zero; when the span finishes its writers move
// to the enclosing scope (or are dropped).
//
// State word: bit 31 moved (the span finished), bit 30 forwarded (its writers went to the
// outer scope), bits 0-29 the writer count. Enters and moves run under the interpreter lock;
// leaves may also run on any thread (a run context released off-thread), hence the
// compare-and-swap loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "live/run_context.h"

namespace vorn::run {

class GlobalCoverage;

inline constexpr uint32_t kCoverageCountMask = live::kCoverageForwarded - 1;

class CoverageContext final : public live::CoverageContext {
 public:
  CoverageContext(GlobalCoverage& board, std::optional<std::string> scope, pgraph::CoverageSpan* span,
                  std::shared_ptr<live::CoverageContext> outer, bool clears_initer, bool for_caller);

  pgraph::CoverageSpan* collector() const override { return span_; }
  const std::shared_ptr<live::CoverageContext>& outer() const override { return outer_; }
  uint32_t state() const override { return state_.load(std::memory_order_acquire); }
  bool server_or_consumer() const override { return clears_initer_; }
  void move_writer_refs() override;

  const std::optional<std::string>& scope() const { return scope_; }
  bool clears_initer() const { return clears_initer_; }
  bool for_caller() const { return for_caller_; }

  // The live scope `c` resolves to (following forwarded scopes), or null. One read of each
  // state word: a scope moved between two reads would otherwise be taken for one moved
  // without a target, and a writer leaving it would be lost. Every scope a run context of this
  // layer enters is one of ours, so the words are read without a virtual call (the probe path).
  static CoverageContext* live(live::CoverageContext* c) {
    auto* s = static_cast<CoverageContext*>(c);
    while (s != nullptr) {
      const uint32_t word = s->state_.load(std::memory_order_acquire);
      if ((word & live::kCoverageMoved) == 0) [[likely]]
        return s;
      if ((word & live::kCoverageForwarded) == 0) return nullptr;
      s = static_cast<CoverageContext*>(s->outer_.get());
      if (s == nullptr) [[unlikely]]
        no_outer();
    }
    return nullptr;
  }

  // One run context enters the live scope `c` resolves to; nothing when it resolves to none.
  static void enter(live::CoverageContext* c);
  // One run context leaves. `may_deactivate` is false on a release that may run off the
  // interpreter lock: a collector losing its last writer is then left to the next sweep.
  static void leave(live::CoverageContext* c, bool may_deactivate);

 private:
  [[noreturn]] static void no_outer();

  GlobalCoverage& board_;
  const std::optional<std::string> scope_;
  pgraph::CoverageSpan* const span_;
  const std::shared_ptr<live::CoverageContext> outer_;
  const bool clears_initer_;
  const bool for_caller_;
  std::atomic<uint32_t> state_{0};
};

}  // namespace vorn::run
