/*
 * Fixes the numeric encodings behind coverage spans, then the span object that carries them.
 * Results are consecutive byte values with printed names; the low byte of the flag word packs a
 * fixture scope and a coverage mode, and single bits above it mark further properties. Decoding
 * and composing are tested apart, and the last tests create spans in an arena and set a flag on
 * them.
 */
#include "pgraph/span_flags.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "pgraph/coverage_span.h"

namespace vorn::pgraph {
namespace {

TEST(SpanResult, ByteValuesAndNames) {
  // The position in this table is the expected byte value, so the order matters. The values run
  // from 0 to 13 without a gap, which makes 14 the first byte that gives no result.
  const std::pair<SpanResult, const char*> all[] = {
      {SpanResult::NotSet, "NOT_SET"},
      {SpanResult::Ok, "OK"},
      {SpanResult::Failed, "FAILED"},
      {SpanResult::Error, "ERROR"},
      {SpanResult::SkippedInCode, "SKIPPED_IN_CODE"},
      {SpanResult::Killed, "KILLED"},
      {SpanResult::XPass, "XPASS"},
      {SpanResult::XFail, "XFAIL"},
      {SpanResult::SkippedByConfig, "SKIPPED_BY_CONFIG"},
      {SpanResult::InternalError, "INTERNAL_ERROR"},
      {SpanResult::OkFlaky, "OK_FLAKY"},
      {SpanResult::SkippedRedundant, "SKIPPED_REDUNDANT"},
      {SpanResult::SkippedAfterError, "SKIPPED_AFTER_ERROR"},
      {SpanResult::Timeout, "TIMEOUT"},
  };
  for (size_t i = 0; i < std::size(all); ++i) {
    SCOPED_TRACE(all[i].second);
    EXPECT_EQ(static_cast<size_t>(all[i].first), i);
    EXPECT_EQ(fmt::format("{}", all[i].first), all[i].second);
    EXPECT_EQ(span_result_from_byte(i), all[i].first);
  }
  EXPECT_EQ(span_result_from_byte(14), std::nullopt);
}

// The scope is the low five bits and the mode the two above them. 0x31 is 0x20 + 0x11, so shared
// with scope 17; 0x7F is 0x60 + 0x1F, anonymous with all scope bits set.
TEST(SpanFlags, BitLayout) {
  struct Case {
    const char* label;
    uint8_t byte;
    CoverageMode mode;
    uint8_t scope;
  } cases[] = {
      {"0x00", 0x00, CoverageMode::Off, 0},         {"0x20", 0x20, CoverageMode::Shared, 0},
      {"0x40", 0x40, CoverageMode::Provisional, 0}, {"0x60", 0x60, CoverageMode::Anonymous, 0},
      {"0x7F", 0x7F, CoverageMode::Anonymous, 0x1F}, {"scope 17, shared", 0x31, CoverageMode::Shared, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SpanFlags{c.byte}.coverage(), c.mode);
    EXPECT_EQ(SpanFlags{c.byte}.fixture_scope(), c.scope);
  }
  // The wider word: only the low byte is the SpanFlags value.
  EXPECT_EQ(SpanFlags::of_word(0x810051).coverage(), CoverageMode::Provisional);
  // The low byte of 0x810051 is 0x51, that is 0x40 + 0x11: provisional with scope 17. The bits
  // above it, 0x810000, are the self-timed and sub-span flags and must not leak into either value.
  EXPECT_EQ(SpanFlags::of_word(0x810051).fixture_scope(), 17);
  EXPECT_EQ(kSpanSubSpan, 0x10000u);
  EXPECT_EQ(kSpanRemoteCalls, 0x400000u);
  EXPECT_EQ(kSpanSelfTimed, 0x800000u);
}

// Composing is stricter than decoding: scopes 16 and 20 are kept, while 15 and 21 are dropped to 0
// without touching the other parts. Scope 20 is 0x14, so anonymous and sub-span give 0x14 + 0x60 +
// 0x10000 = 0x10074.
TEST(SpanFlags, ComposeFlagWord) {
  struct Case {
    const char* label;
    uint8_t scope;
    CoverageMode mode;
    bool sub, timed;
    uint64_t word;
  } cases[] = {
      {"nothing", 0, CoverageMode::Off, false, false, 0},
      {"scope 16 shared", 16, CoverageMode::Shared, false, false, 0x30},
      {"scope 20 anonymous sub-span", 20, CoverageMode::Anonymous, true, false, 0x10074},
      {"scope out of range dropped", 21, CoverageMode::Provisional, false, true, 0x800040},
      {"scope 15 dropped", 15, CoverageMode::Off, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(span_flag_word(c.scope, c.mode, c.sub, c.timed), c.word);
  }
}

// Two mode bits give four modes, so a byte with bit 7 set is fatal instead of being masked.
TEST(SpanFlagsDeath, Bit7HasNoMode) { EXPECT_DEATH(SpanFlags{0x80}.coverage(), "fatal: span flag byte has bit 7 set"); }

TEST(CoverageSpan, CreateDisplayAndNaming) {
  auto arena = graph_serde::StableAlloc::create();
  CoverageSpan s = CoverageSpan::create(*arena, "test", "t1", 0x40, "t1");
  EXPECT_EQ(s.display(), "test:t1");
  EXPECT_EQ(s.result, SpanResult::NotSet);
  EXPECT_EQ(s.elapsed.count(), 0);
  EXPECT_FALSE(s.coverage_scope);
  EXPECT_EQ(s.deps_digest, u128{0});
  EXPECT_EQ(s.collector.label, "t1");
  EXPECT_TRUE(s.collector.empty());
  // Type and name are interned in the arena.
  EXPECT_EQ(s.typ.data(), arena->intern_str("test").data());
  // Empty type and name are accepted, and the separator is still printed.
  EXPECT_EQ(CoverageSpan::create(*arena, "", "", 0, "").display(), ":");

  EXPECT_EQ(CoverageSpan::format_anonymous_name("x", 0), "x#0");
  // The index is appended after a further '#', and a '#' already in the name is not escaped, so
  // the index is what follows the last one.
  EXPECT_EQ(CoverageSpan::format_anonymous_name("a#b", 12), "a#b#12");

  s.mark_remote_calls();
  EXPECT_EQ(s.flags, 0x400040u);
  // Marking twice changes nothing more: 0x40 with the bit 0x400000 set stays 0x400040.
  s.mark_remote_calls();
  EXPECT_EQ(s.flags, 0x400040u);
}

TEST(CoverageSpan, MarkRemoteCallsLogsAtTrace) {
  auto arena = graph_serde::StableAlloc::create();
  CoverageSpan s = CoverageSpan::create(*arena, "remote", "r", 0x60, "r");
  log::CaptureSink capture;
  s.mark_remote_calls();
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Span remote:r makes remote calls"});
}

}  // namespace
}  // namespace vorn::pgraph
