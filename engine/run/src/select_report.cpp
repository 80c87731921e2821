/*
 * Turns the test selection, the load plan and two simulated run plans into the text block that
 * tells the user how much work was saved. The counts come from one pass over the registry; every
 * other saving is the full figure minus the selected one, held at zero so that an unsigned or
 * negative result never reaches the bars. Each row pairs a coloured bar with a percentage, and the
 * two round separately. Formatting is kept apart from logging: the formatters return strings, and
 * only the last function reads the clock and writes to the log.
 */
#include "run/select_report.h"

#include <algorithm>
#include <cmath>

#include <fmt/color.h>
#include <fmt/format.h>

#include "base/log.h"
#include "live/load_plan.h"
#include "pgraph/job_ref.h"
#include "run/test_registry.h"
#include "scheduler/parallel.h"
#include "scheduler/planner.h"

namespace vorn::run {

using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kSelectReportLog = "vorn::select";

// `n` counts copies, not bytes: a block glyph takes several bytes in UTF-8, so the reserve
// multiplies by the size of `s`.
std::string repeat(std::string_view s, uint64_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (uint64_t i = 0; i < n; ++i) out += s;
  return out;
}

// Zero cells give a plain empty string, so no colour codes are emitted around nothing.
std::string blanks(uint64_t n) {
  if (n == 0) return "";
  return fmt::format("{}", fmt::styled(std::string(n, ' '), fmt::bg(fmt::terminal_color::bright_black)));
}

// Negative durations become 0 before the cast, which would otherwise turn them into huge unsigned
// values.
uint64_t bar_millis(nanoseconds d) {
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

nanoseconds sat_sub(nanoseconds a, nanoseconds b) { return a > b ? a - b : nanoseconds{0}; }

}  // namespace

// The filled part is computed in eighths of a cell and rounded down. For 5 of 16 at width 10, 8 *
// 10 * 5 / 16 = 25 eighths: three full cells, one cell of one eighth, then six blanks. The cells
// always add up to `width`.
std::string render_savings_bar(uint64_t saved, uint64_t total, uint64_t width) {
  if (total == 0 || width == 0 || saved == 0) return blanks(width);
  saved = std::min(saved, total);
  __extension__ typedef unsigned __int128 wide;  // 8 * width * saved overflows 64 bits
  const wide eighths = static_cast<wide>(8) * width * saved / total;
  uint64_t e = static_cast<uint64_t>(std::min<wide>(eighths, static_cast<wide>(8) * width));
  // A saving too small for one eighth still shows a sliver: 1 of 1000 at width 30 gives 240 / 1000
  // = 0, raised to 1.
  e = std::max<uint64_t>(e, 1);
  const uint64_t f = e / 8;
  const uint64_t r = e % 8;
  std::string out;
  if (e >= 8)
    out += fmt::format("{}", fmt::styled(repeat("█", f), fmt::fg(fmt::terminal_color::green) |
                                                              fmt::bg(fmt::terminal_color::green)));
  if (r != 0) {
    static constexpr std::string_view kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    out += fmt::format("{}", fmt::styled(kEighths[r], fmt::fg(fmt::terminal_color::green) |
                                                          fmt::bg(fmt::terminal_color::bright_black)));
    if (f + 1 < width) out += blanks(width - f - 1);
  } else if (f < width) {
    out += blanks(width - f);
  }
  return out;
}

// Fractions are cut, not rounded, and milliseconds appear only below one minute. 90061 seconds
// gives "1d 1:01:01s".
std::string fmt_duration(nanoseconds d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 86400) return fmt::format("{}d {}:{:02}:{:02}s", s / 86400, s % 86400 / 3600, s % 3600 / 60, s % 60);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}:{:02}s", s / 60, s % 60);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() % 1000;
  return fmt::format("{}.{:03}s", s, ms);
}

int64_t percent(double saved, double total) {
  if (total == 0) return 0;
  double p = std::round(saved / total * 100.0);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends up as 0
  // before the integer cast.
  if (!(p > 0)) p = 0;
  auto out = static_cast<int64_t>(std::min(p, 100.0));
  // Rounding must not hide a small saving or claim a complete one: 1 of 1000 gives 1, and 999 of
  // 1000 gives 99.
  if (out == 0 && saved > 0) out = 1;
  if (out == 100 && saved < total) out = 99;
  return out;
}

// A null report means there is no such baseline; a non-null one must have its `job` set.
std::string fmt_baseline(std::string_view label, const pgraph::BaselineReport* report, UtcTime now) {
  if (report == nullptr) return fmt::format("    {:<8} none", label);
  const pgraph::JobRef& job = *report->job;
  const uint64_t tests = report->tests;
  const uint64_t known = uint64_t{report->passed} + report->failed;
  // Tests that neither passed nor failed. The comparison keeps the unsigned subtraction from
  // wrapping when the counters exceed the total.
  const uint64_t other = tests > known ? tests - known : 0;
  const std::string other_part = other > 0 ? fmt::format("  {} other", other) : "";
  std::string_view hash = job.git_hash;
  // Cut at byte 10 only where a character starts there.
  if (hash.size() > 10 && (static_cast<uint8_t>(hash[10]) & 0xC0) != 0x80) hash = hash.substr(0, 10);
  return fmt::format("    {:<8} {} {} commit={} {}\n             {} ok  {} fail{} / {} total  {} changes", label,
                     job.pretty_id, job.branch, hash, job.fmt_age(now), report->passed, report->failed, other_part,
                     tests, report->changes);
}

SelectCounts count_selection(const TestRegistry& registry) {
  SelectCounts c;
  for (const auto& [id, t] : registry.tests) {
    const scheduler::SelectResult& s = t->task_def.select;
    // The number of baselines that did not require the test. With two baselines of which one
    // required it, `d` is 1: the test counts as redundant from one run if unselected, as
    // force-selected if selected. With `d` at 0 it enters none of the three counters.
    const auto d = static_cast<uint8_t>(s.n_baselines - s.n_required);
    if (d != 0 && s.selected) c.force_selected += 1;
    if (d == 1 && !s.selected) c.redundant_one += 1;
    if (d > 1 && !s.selected) c.redundant_all += 1;
  }
  c.tests = registry.tests.size();
  return c;
}

std::string format_select_counts(const SelectCounts& c) {
  return fmt::format(
      "{} redundant (unmodified from all runs), {} redundant (unmodified from one run), {} force-selected "
      "(unmodified but rerun)",
      c.redundant_all, c.redundant_one, c.force_selected);
}

// The load plan and both run plans must be non-null; only the two baselines may be missing.
std::string format_select_report(const SelectReportInput& in) {
  const live::LoadPlan& lp = *in.load_plan;
  const scheduler::RangesPlan& sel = *in.selected_plan;
  const scheduler::RangesPlan& all = *in.full_plan;
  const uint64_t saved_tests = in.counts.saved();
  const uint64_t to_run = in.counts.tests > saved_tests ? in.counts.tests - saved_tests : 0;

  const uint64_t files_all = lp.eta_all.modules;
  const uint64_t saved_files = files_all > lp.eta_loaded.modules ? files_all - lp.eta_loaded.modules : 0;
  const nanoseconds saved_load = sat_sub(lp.eta_all.load_time, lp.eta_loaded.load_time);
  const nanoseconds saved_cpu = sat_sub(all.total, sel.total);
  const nanoseconds saved_wall = sat_sub(all.max_end, sel.max_end);

  // The bar works in whole milliseconds, the percentage in fractional seconds: 0.5 ms saved of 10
  // s draws an empty bar beside 1%.
  auto dur_bar = [](nanoseconds saved, nanoseconds total) {
    return render_savings_bar(bar_millis(saved), std::max<uint64_t>(bar_millis(total), 1), 30);
  };
  auto dur_pct = [](nanoseconds saved, nanoseconds total) { return percent(secs(saved), secs(total)); };

  // Without the filter everything is loaded and run, so the left-hand times, the file count and
  // the ETA come from the full plan, while the savings stay the same and are marked as potential.
  const bool filtered = lp.collect_filter;
  const std::string_view label = filtered ? "Saved:" : "Saved(*):";
  const live::LoadEta& eta = filtered ? lp.eta_loaded : lp.eta_all;
  const scheduler::RangesPlan& plan = filtered ? sel : all;
  const std::string_view note = filtered ? "" : "\n  (*) test selection disabled, showing potential savings";
  const nanoseconds total_eta = saturating_add(eta.load_time, plan.max_end);

  // Arguments are numbered by position and {4}, the label, is shared by all five rows, so
  // inserting one means renumbering those after it. Durations get one column more than counts and
  // one space less after it, which lines up the digits despite the trailing "s".
  return fmt::format(
      "\n========================= select report =========================\n  previous runs:\n{0}\n{1}\n\n"
      "  {2:>20}  {3:>11}    {4} {5} {6} ({7}%)\n"
      "  {8:>20}  {9:>11}    {4} {10} {11} ({12}%)\n"
      "  {13:>20}  {14:>12}   {4} {15} {16} ({17}%)\n"
      "  {18:>20}  {19:>12}   {4} {20} {21} ({22}%)\n"
      "  {23:>20}  {24:>12}   {4} {25} {26} ({27}%)\n\n"
      "  {28:>20}  {29:>12}  (load {30} + test {31}){32}\n"
      "================================================================",
      fmt_baseline("branch", in.branch, in.now), fmt_baseline("target", in.target, in.now), "tests", to_run, label,
      render_savings_bar(saved_tests, in.counts.tests, 30), saved_tests,
      percent(static_cast<double>(saved_tests), static_cast<double>(in.counts.tests)), "load files", eta.modules,
      render_savings_bar(saved_files, files_all, 30), saved_files,
      percent(static_cast<double>(saved_files), static_cast<double>(files_all)), "load time",
      fmt_duration(eta.load_time), dur_bar(saved_load, lp.eta_all.load_time), fmt_duration(saved_load),
      dur_pct(saved_load, lp.eta_all.load_time), "cpu time", fmt_duration(plan.total), dur_bar(saved_cpu, all.total),
      fmt_duration(saved_cpu), dur_pct(saved_cpu, all.total), fmt::format("time with {} workers", in.workers),
      fmt_duration(plan.max_end), dur_bar(saved_wall, all.max_end), fmt_duration(saved_wall),
      dur_pct(saved_wall, all.max_end), "ETA", fmt_duration(total_eta), fmt_duration(eta.load_time),
      fmt_duration(plan.max_end), note);
}

void log_select_report(const TestRegistry& registry, const live::LoadPlan& load_plan,
                       const pgraph::BaselineReport* branch, const pgraph::BaselineReport* target,
                       const scheduler::ParallelConfig& config, const scheduler::RangesPlan& selected_plan,
                       const scheduler::RangesPlan& full_plan) {
  // Holds pointers to the caller's objects, which is enough because the input is used only within
  // this call.
  SelectReportInput in;
  in.counts = count_selection(registry);
  in.load_plan = &load_plan;
  in.branch = branch;
  in.target = target;
  in.workers = config.node_count * config.workers_per_node;
  in.selected_plan = &selected_plan;
  in.full_plan = &full_plan;
  in.now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  log::debug(kSelectReportLog, "{}", format_select_counts(in.counts));
  log::info(kSelectReportLog, "{}", format_select_report(in));
}

}  // namespace vorn::run
