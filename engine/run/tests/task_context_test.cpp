// Task contexts: the baggage value both ways, marker rules, guard warnings, violations and
// the per-worker isolated file names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "log_capture.h"
#include "run/task_context.h"

namespace vorn::run {
namespace {

using testing::LogCapture;

TEST(TaskBaggage, ReadTable) {
  struct Case {
    const char* text;
    bool ok;
    int32_t worker;
    bool is_main;
    uint8_t flags;
    std::optional<uint64_t> span;
    std::vector<std::string> markers;
    const char* written;  // format_baggage_value of what was read
  };
  // The fields are worker, main flag (0 or 1), flags, span and then markers, split by dots. The
  // dot after the flags is required even without a span, so "3.1.0." parses and "3.1.0" does not.
  // Reading accepts forms that writing normalizes: a leading plus is dropped, span 0 becomes no
  // span, markers come out sorted and an empty marker vanishes. Numbers one past the type's range,
  // such as 256 for flags or 2147483648 for the worker, reject the whole value. Failing rows leave
  // the later members defaulted because the loop never reads them.
  const Case cases[] = {
      {"3.1.0.", true, 3, true, 0, std::nullopt, {}, "3.1.0."},
      {"3.1.0.17.b.a", true, 3, true, 0, 17, {"b", "a"}, "3.1.0.17.a.b"},
      {"3.1.0.0", true, 3, true, 0, std::nullopt, {}, "3.1.0."},
      {"3.1.0..x.", true, 3, true, 0, std::nullopt, {"x", ""}, "3.1.0..x"},
      {"-1.0.0.", true, -1, false, 0, std::nullopt, {}, "-1.0.0."},
      {"+7.0.+255.+9", true, 7, false, 255, 9, {}, "7.0.255.9"},
      {"2.1.4.18446744073709551615.m", true, 2, true, 4, UINT64_MAX, {"m"}, "2.1.4.18446744073709551615.m"},
      {"3.1.0", false},
      {"3.true.0.", false},
      {"3.1.256.", false},
      {"3..0.", false},
      {"3.1.-1.", false},
      {"+-3.1.0.", false},
      {"2147483648.1.0.", false},
      {"3.1.0.18446744073709551616", false},
      {"3.1.0.-5", false},
      {" 3.1.0.", false},
      {"3.1.0.+", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    auto t = TaskContext::from_baggage_value(c.text);
    // This must be an ASSERT, since the checks below dereference the pointer.
    ASSERT_EQ(t != nullptr, c.ok);
    if (!c.ok) {
      // The {:?} format quotes and escapes the text, so the expected line does the same for empty
      // or space-led input.
      EXPECT_EQ(logs.take(),
                std::vector<std::string>{fmt::format("ERROR Malformed task in vorn.run_context baggage: {:?}", c.text)});
      continue;
    }
    EXPECT_EQ(t->worker_num(), c.worker);
    EXPECT_EQ(t->is_main(), c.is_main);
    EXPECT_EQ(t->flags(), c.flags);
    EXPECT_EQ(t->span_id(), c.span);
    EXPECT_EQ(t->markers(), c.markers);
    EXPECT_EQ(t->format_baggage_value(), c.written);
  }
}

// A process reads its task from the inherited BAGGAGE: part B of the run-context member.
TEST(TaskBaggage, FromTheProcessEnvironment) {
  struct Case {
    const char* baggage;  // null: unset
    std::optional<std::string> task;
  };
  // The member value is percent-encoded, with %3B for a semicolon and %3A for a colon.
  // "base%3B3.1.0.17.m%3B7%3Aa%3Ab" decodes to "base;3.1.0.17.m;7:a:b", whose middle part is the
  // task. An empty middle part means no task, while an empty first part does not matter.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"other=1", std::nullopt},
      {"vorn.run_context=base%3B%3B7%3Aa%3Ab", std::nullopt},
      {"vorn.run_context=base%3B3.1.0.17.m%3B7%3Aa%3Ab", "3.1.0.17.m"},
      {"x=y,vorn.run_context=%3B2.0.4.", "2.0.4."},
  };
  const char* saved = ::getenv("BAGGAGE");
  // The value is copied because setenv and unsetenv may invalidate the pointer getenv returned.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baggage ? c.baggage : "(unset)");
    if (c.baggage) {
      ::setenv("BAGGAGE", c.baggage, 1);
    } else {
      ::unsetenv("BAGGAGE");
    }
    auto t = TaskContext::from_process_env();
    ASSERT_EQ(t != nullptr, c.task.has_value());
    if (t) {
      EXPECT_EQ(t->format_baggage_value(), *c.task);
    }
  }
  if (keep) {
    ::setenv("BAGGAGE", keep->c_str(), 1);
  } else {
    ::unsetenv("BAGGAGE");
  }
}

TEST(TaskContext, MarkersAndGuards) {
  auto t = TaskContext::create(3, false, std::nullopt, {"node_mutex", "other"}, 0);
  // node_mutex also satisfies a request for main_worker, and the result names the marker that did
  // so. has_mark looks for the exact name only.
  EXPECT_EQ(t->satisfying_mark("main_worker"), "node_mutex");
  EXPECT_FALSE(t->has_mark("main_worker"));
  EXPECT_EQ(t->satisfying_mark("other"), "other");
  EXPECT_EQ(t->satisfying_mark("node_mutex"), "node_mutex");
  EXPECT_EQ(t->satisfying_mark("nope"), std::nullopt);

  LogCapture logs;
  t->set_test(5, {"other", "main_worker", "node_mutex"});
  t->consume_mark("node_mutex");
  // Only main_worker is reported: node_mutex was consumed, and "other" draws no warning although
  // nothing consumed it.
  t->warn_unconsumed_marks("t1");
  EXPECT_EQ(logs.take(), std::vector<std::string>{
                             "WARNING Test t1 declares vorn_main_worker but no vorn guard asserted or checked that "
                             "marker during the test; the marker may be unnecessary."});
  // A new test makes the consumed marker unconsumed again.
  t->set_test(6, {"node_mutex"});
  // The count is one because take() already emptied the capture after t1, leaving just the
  // node_mutex warning.
  t->warn_unconsumed_marks("t2");
  EXPECT_EQ(logs.take().size(), 1u);
  EXPECT_EQ(t->span_id(), 6u);
}

TEST(TaskContext, PhaseKeepsOtherBits) {
  // The phase sits in the low two bits and is replaced, not OR-ed in. Starting from 0x84, phase 1
  // gives 0x85, phase 2 gives 0x86 rather than 0x87, and phase 0 returns to 0x84.
  auto t = TaskContext::create(0, true, std::nullopt, {}, 4 | 0x80);
  t->set_phase(1);
  EXPECT_EQ(t->flags(), 0x85);
  t->set_phase(2);
  EXPECT_EQ(t->flags(), 0x86);
  t->set_phase(0);
  EXPECT_EQ(t->flags(), 0x84);
}

// A test that writes unruled files in a loop must not grow the list without bound.
TEST(TaskContext, ViolationsAreBounded) {
  auto t = TaskContext::create(0, true, std::nullopt, {}, 0);
  {
    LogCapture quiet;
    for (int i = 0; i < 1'000'000; ++i) t->record_violation("w");
    // The dropped count has to be read before draining, because it is back at zero afterwards. The
    // list stops growing at kMaxViolations and later records are only counted.
    EXPECT_EQ(t->dropped_violations(), 1'000'000 - TaskContext::kMaxViolations);
    EXPECT_EQ(t->drain_violations().size(), TaskContext::kMaxViolations);
  }
  EXPECT_TRUE(t->drain_violations().empty());
  EXPECT_EQ(t->dropped_violations(), 0u);
}

// Readers of the markers take no lock while a writer replaces them.
TEST(TaskContext, MarkersSwapUnderReaders) {
  auto t = TaskContext::create(0, true, std::nullopt, {"a"}, 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // The reference can outlive several set_test calls, so a replaced marker list must stay
      // alive and unchanged while a reader still holds it. Each read must see one whole list,
      // either "a" or "b", never a mix.
      const auto& m = t->markers();
      ASSERT_TRUE(m.size() == 1 && (m[0] == "a" || m[0] == "b"));
      (void)t->has_mark("b");
    }
  });
  for (int i = 0; i < 2000; ++i) t->set_test(static_cast<uint64_t>(i), {i % 2 ? "a" : "b"});
  // The flag must be set before the join, or the reader would loop forever.
  stop = true;
  reader.join();
}

// The prefix goes after the last slash and pads the worker to at least two digits, so 3 becomes
// jw03_ and 123 stays jw123_. A path ending in a slash gets the bare prefix as its file name.
TEST(IsolatedPath, Table) {
  EXPECT_EQ(isolated_path(3, "/a/b/c.txt"), "/a/b/jw03_c.txt");
  EXPECT_EQ(isolated_path(12, "c.txt"), "jw12_c.txt");
  EXPECT_EQ(isolated_path(123, "c.txt"), "jw123_c.txt");
  EXPECT_EQ(isolated_path(1, "/dir/"), "/dir/jw01_");
  EXPECT_EQ(TaskContext::create(3, false, std::nullopt, {}, 0)->format_worker_suffix(), "_jw03");
  EXPECT_EQ(TaskContext::create(123, false, std::nullopt, {}, 0)->format_worker_suffix(), "_jw123");
  // Recognition needs "jw" at the very start, one or more digits and then an underscore. Padding
  // is not required and nothing need follow, so jw7_x and jw1_ both match.
  for (const char* yes : {"jw03_c.txt", "jw7_x", "jw1_"}) EXPECT_TRUE(is_isolated_copy(yes)) << yes;
  for (const char* no : {"jw_c", "jw3", "jw3a_x", "xjw03_c", "", "jw"}) EXPECT_FALSE(is_isolated_copy(no)) << no;
}

}  // namespace
}  // namespace vorn::run
