/*
 * Compares the text helpers and the messages built by NotificationComposer with literal strings,
 * down to separators and escapes. A composer holds one job reference; each compose call adds a
 * facts struct or failure list, and the calls that show ages or durations also take the current
 * time, so results don't depend on the real clock. Most calls return a request with an event name
 * and a JSON message, while compose_finished_message returns headline, body and color, which is
 * handier to check. Any change of wording has to be made here too.
 */
#include "run/notification_composer.h"

#include <gtest/gtest.h>

#include "api/notify_request.h"
#include "run/formatters.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;

TEST(Formatters, EscapeDurationCount) {
  EXPECT_EQ(escape_text("a<b>&c"), "a&lt;b&gt;&amp;c");
  // Escaping is not idempotent: the ampersand of an already escaped text is escaped again, so a
  // text must go through escape_text exactly once.
  EXPECT_EQ(escape_text("&lt;"), "&amp;lt;");
  // From one hour on the seconds are dropped, and there is no day unit: 3725 s is 1h 2m 5s and
  // prints "1h 2m", while 86400 s prints "24h 0m".
  const std::pair<uint64_t, const char*> durations[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m"}, {86400, "24h 0m"}, {3725, "1h 2m"}};
  for (auto [s, want] : durations) EXPECT_EQ(fmt_duration(s), want) << s;
  EXPECT_EQ(fmt_count(1, "test"), "1 test");
  EXPECT_EQ(fmt_count(0, "node"), "0 nodes");
  EXPECT_EQ(fmt_count(12, "worker"), "12 workers");
}

// A partial saving is kept off both ends of the scale: 1 of 1000 is 0.1% but shows 1%, and 999 of
// 1000 is 99.9% but shows 99%. Otherwise percentages round, so 1 of 8 (12.5%) gives 13%, while
// times are cut to whole seconds, so 1500ms gives ~1s. A zero total yields 0% instead of a
// division by zero.
TEST(Formatters, WriteSavingsBoundaries) {
  struct Case {
    uint64_t skipped, total;
    std::chrono::nanoseconds saved, total_time;
    const char* start;
    const char* want;
  } cases[] = {
      {1, 1000, 1s, 1000s, "", "saving 1% of tests, 1% of compute time (~1s)"},
      {999, 1000, 999s, 1000s, "", "saving 99% of tests, 99% of compute time (~16m 39s)"},
      {0, 1000, 5s, 10s, "x", "x"},
      {3, 0, 0s, 0s, "", "saving 0% of tests, 0% of compute time (~0s)"},
      {10, 10, 10s, 10s, "a", "a \u00B7 saving 100% of tests, 100% of compute time (~10s)"},
      {1, 2, 1500ms, 3s, "", "saving 50% of tests, 50% of compute time (~1s)"},
      {1, 8, 0s, 10s, "", "saving 13% of tests, 0% of compute time (~0s)"},
  };
  for (const auto& c : cases) {
    // The text is appended in place. The dot separator appears when something is already there,
    // and with zero skipped tests the string stays untouched, even if a saved time is given.
    std::string out = c.start;
    write_savings(out, "saving", c.skipped, c.total, c.saved, c.total_time);
    EXPECT_EQ(out, c.want) << c.skipped << "/" << c.total;
  }
}

TEST(Formatters, CutLineCountsScalarValues) {
  std::string line;
  for (int i = 0; i < 250; ++i) line += "\u00E9";  // two bytes each
  // The limit is 200 characters, not bytes: 200 of the 250 two-byte letters survive, which is 400
  // bytes, and the cut never splits one.
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\u00E9";
  EXPECT_EQ(cut_line(line), want + "\u2026 (cut)");
  // Exactly 200 characters is still within the limit, so no cut mark is added.
  std::string exact(200, 'x');
  EXPECT_EQ(cut_line(exact), exact);
  EXPECT_EQ(cut_line("bad\xff"), "bad\uFFFD");
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line(""), "");
  // Trailing Unicode blanks, here an ideographic and a no-break space, go together with the
  // newline; the space between the letters stays.
  EXPECT_EQ(trim_end_unicode("a b \n\u3000\u00A0"), "a b");
}

pgraph::JobRef job(std::string pretty, UtcTime start = {}) {
  pgraph::JobRef j;
  j.pretty_id = std::move(pretty);
  j.start_time = start;
  return j;
}

// A fixed instant 50 years of 365 days after the epoch, so that start times given relative to it
// yield exact ages and durations.
const UtcTime kNow = UtcTime{} + std::chrono::hours(24 * 365 * 50);

TEST(NotificationComposer, StartedExampleAndMessageObject) {
  StartedFacts f;
  f.web_link = "https://w/j";
  f.branch = "feature-x";
  f.target_branch = "main";
  f.eta = 250s + 300ms;
  f.n_nodes = 2;
  f.workers_per_node = 4;
  f.selection_on = true;
  // Tests 0-119 have both flags, 120-124 just the first, 125-129 neither. The message announces
  // the 120, and the saving is the five in the middle: 5 of 125 is 4%, at 1 s each ~5s.
  for (int i = 0; i < 130; ++i) f.tests.push_back({i < 125, i < 120, 1s});
  auto base = job("j1200.1", kNow - 3h);
  f.branch_baseline = base;
  NotificationComposer c(job("j1213.5"));
  auto r = c.compose_started({api::NotifyUserEmailOnly{"a@b"}}, f, kNow);
  EXPECT_EQ(r.event, "started");
  EXPECT_EQ(r.job_id, "j1213.5");
  // Comparing the whole dump also catches added or missing fields. The 250.3 s estimate loses its
  // fraction (4m 10s), and 2 nodes with 4 workers each give 8 workers.
  EXPECT_EQ(r.message.dump(),
            R"x({"attachments":[{"color":"#439FE0","mrkdwn_in":["text"],"text":"Expecting 8 workers\nBaselines: branch )x"
            R"x(j1200.1 (3h ago)\nsaving 4% of tests, 4% of compute time (~5s)"}],"text":"🚀 <https://w/j?src=slack|j1213.5> )x"
            R"x(started: 120 tests, ETA 4m 10s · feature-x → main [2 nodes]"})x");
}

TEST(NotificationComposer, StartedWithoutTestsOrBaselines) {
  StartedFacts f;
  f.web_link = "L";
  f.branch = "a<b";
  f.eta = 10s;
  f.n_nodes = 1;
  f.workers_per_node = 1;
  // Without tests the count and the ETA are both left out, although eta is set, and without a
  // target branch there is no arrow.
  auto r = NotificationComposer(job("j1")).compose_started({}, f, kNow);
  EXPECT_EQ(r.message["text"], "🚀 <L?src=slack|j1> started · a&lt;b [1 node]");
  EXPECT_EQ(r.message["attachments"][0]["text"], "Expecting 1 worker\nNo baseline found · running all tests");
}

TEST(NotificationComposer, FailingListsFinalFirstAndCuts) {
  // Three of the five are final. They take the three lines on show in their given order, and both
  // retried ones fall under "2 more failures not shown", although t_a came first.
  std::vector<PendingFailure> fs = {
      {"t_a", "x", false}, {"t<1>", std::string(250, 'y'), true}, {"t2", "", true}, {"t_b", "z", false}, {"t3", "e&", true}};
  auto r = NotificationComposer(job("j9")).compose_failing({}, "L", fs);
  EXPECT_EQ(r.event, "failing");
  EXPECT_EQ(r.message["text"],
            "⚠️ Failures in <L/failures?spanTypes=failures&src=slack|j9> (still running): 3 failed, 2 potentially flaky");
  EXPECT_EQ(r.message["attachments"][0]["text"], "FAILED: `t&lt;1&gt;` | " + std::string(200, 'y') +
                                                     "… (cut)\nFAILED: `t2` | \nFAILED: `t3` | e&amp;\n2 more failures not shown");
  EXPECT_EQ(r.message["attachments"][0]["color"], "#CC0000");
  // With no final failure the headline drops the "failed" part instead of showing a zero.
  auto only_retry = NotificationComposer(job("j9")).compose_failing({}, "L", {{"t", "m", false}});
  EXPECT_EQ(only_retry.message["attachments"][0]["text"], "POTENTIALLY FLAKY: `t` | m (retrying)");
  EXPECT_TRUE(only_retry.message["text"].get<std::string>().ends_with("(still running): 1 potentially flaky"));
}

FinishedFacts sample_finished_facts() {
  FinishedFacts f;
  f.web_link = "L";
  // Having a value here is what marks the run as started; the duration in the headline comes from
  // the job's own start_time.
  f.job.run_start_time = UtcTime{};
  // Each pair is a count and a time in nanoseconds. The passed counts add up to 100 + 2 + 16 =
  // 118, with the 2 flaky ones included.
  f.job.selected.passed = {100, 0};
  f.job.new_.passed_flaky = {2, 0};
  f.job.new_.passed = {16, 0};
  f.job.total_workers = 8;
  f.planned_workers = 8;
  f.n_nodes = 2;
  return f;
}

TEST(NotificationComposer, FinishedHeadlines) {
  NotificationComposer c(job("j1213.5", kNow - 372s));
  auto f = sample_finished_facts();
  auto ok = c.compose_finished_message(f, false, kNow);
  EXPECT_EQ(ok.headline, "✅ <L?src=slack|j1213.5>: 0 failed, 118 passed (2 flaky) in 6m 12s");
  EXPECT_EQ(ok.body, "8/8 workers joined on 2 nodes\n");
  EXPECT_EQ(ok.color, "#2EB886");

  f.job.new_.passed_flaky = {};
  f.job.selected.passed = {99, 0};
  f.job.selected.failed = {3, 0};
  // An expected failure counts as passed: 99 + 16 + 1 = 116.
  f.job.selected.xfail = {1, 0};
  f.result = pgraph::SpanResult::Failed;
  // Four tasks against a limit of three lines, so one is reported as not shown. Of a message with
  // several lines just the first is used.
  f.failed_tasks = {{"t<1>", "boom\r\nmore"}, {"t2", ""}, {"t3", "x"}, {"t4", "y"}};
  auto bad = NotificationComposer(job("j1213.5", kNow - 400s)).compose_finished_message(f, true, kNow);
  EXPECT_EQ(bad.headline, "❌ <L/failures?spanTypes=failures&src=slack|j1213.5>: *3 failed*, 116 passed (1 xfail) in 6m 40s");
  EXPECT_EQ(bad.body,
            "8/8 workers joined on 2 nodes\nFAILED: `t&lt;1&gt;` | boom\nFAILED: `t2` | \nFAILED: `t3` | x\n"
            "1 more failures not shown\n");

  auto never = sample_finished_facts();
  // Without a run start the headline says "could not start" and gives no counts or duration. The
  // reason is the result's name until job.error is set, which then replaces it, escaped.
  never.job.run_start_time.reset();
  never.result = pgraph::SpanResult::InternalError;
  EXPECT_EQ(c.compose_finished_message(never, true, kNow).headline,
            "❌ <L/failures?spanTypes=failures&src=slack|j1213.5> could not start · INTERNAL_ERROR");
  never.job.error = "db <down>";
  EXPECT_EQ(c.compose_finished_message(never, true, kNow).headline,
            "❌ <L/failures?spanTypes=failures&src=slack|j1213.5> could not start · db &lt;down&gt;");
  auto killed = sample_finished_facts();
  killed.result = pgraph::SpanResult::Killed;
  EXPECT_EQ(c.compose_finished_message(killed, true, kNow).headline,
            "❌ <L/failures?spanTypes=failures&src=slack|j1213.5> killed · KILLED");
  // A start time in the future gives 0s.
  EXPECT_TRUE(NotificationComposer(job("j", kNow + 5s)).compose_finished_message(sample_finished_facts(), false, kNow)
                  .headline.ends_with(" in 0s"));
}

TEST(NotificationComposer, FinishedSavingsAndEmail) {
  auto f = sample_finished_facts();
  f.selection_on = true;
  f.job.n_total = 120;
  // 30 of 120 tests is 25%, and 30 s out of 30 + 90 s of compute time is 25% as well.
  f.job.redundant.skipped_redundant = {30, 30'000'000'000};
  f.job.selected.passed = {90, 90'000'000'000};
  f.web_addr = "https://app";
  NotificationComposer c(job("j1", kNow));
  auto m = c.compose_finished_message(f, false, kNow);
  EXPECT_EQ(m.body, "Saved 25% of tests, 25% of compute time (~30s) · 8/8 workers joined on 2 nodes\n");
  f.selection_on = false;
  // The unfinished tests add their 5 s to both sides of the time share, 35 of 125 s = 28%, but not
  // to the test share, which stays at 30 of 120.
  f.job.redundant.unfinished = {5, 5'000'000'000};
  m = c.compose_finished_message(f, false, kNow);
  EXPECT_TRUE(m.body.starts_with("Potential saving (selection disabled): 25% of tests, 28% of compute time (~35s) · "))
      << m.body;
  auto e = c.compose_email_only({api::NotifyUserEmailOnly{"x@y"}}, f, false, kNow);
  EXPECT_EQ(e.event, "finished");
  EXPECT_TRUE(e.message["attachments"][0]["text"].get<std::string>().ends_with(
      "nodes\n\n\n🔔 *You are getting this because this job ran under your CI account.*\nSign in to "
      "<https://app/settings?src=slack|VORN notification settings> to change or turn off these notifications."));
  // Without a web address there is nothing to link to, so the footer names the product in plain
  // text.
  f.web_addr.clear();
  e = c.compose_email_only({}, f, false, kNow);
  EXPECT_TRUE(e.message["attachments"][0]["text"].get<std::string>().ends_with(
      "\nSign in to VORN to change or turn off these notifications."));
}

TEST(NotificationComposer, NonUtf8TextsStillSerialize) {
  // Invalid bytes in the job id, test name and message must be replaced while composing, since the
  // JSON library throws by default when it serializes invalid UTF-8. The lone \xc3 opens a
  // two-byte character that never ends and becomes one replacement character.
  auto r = NotificationComposer(job("j\xff")).compose_failing({}, "L", {{"t\xfe", "bad \xc3", true}});
  EXPECT_NO_THROW((void)r.to_json());
  EXPECT_EQ(r.message["attachments"][0]["text"], "FAILED: `t\uFFFD` | bad \uFFFD");
}

}  // namespace
}  // namespace vorn::run
