// The master's one report after the baselines are loaded and the run is simulated: which
// baselines were used and what the selection saves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time_fmt.h"

namespace vorn::live {
struct LoadPlan;
}
namespace vorn::pgraph {
struct BaselineReport;
}
namespace vorn::scheduler {
struct ParallelConfig;
struct RangesPlan;
}  // namespace vorn::scheduler

namespace vorn::run {

class TestRegistry;

// Coloured bar of `width` cells: the saved share of `total`, in eighths of a cell.
std::string render_savings_bar(uint64_t saved, uint64_t total, uint64_t width);

// "1.500s", "1:05s", "1:00:00s", "1d 0:00:00s".
std::string fmt_duration(std::chrono::nanoseconds d);
// One baseline's two lines, or "    {label} none".
std::string fmt_baseline(std::string_view label, const pgraph::BaselineReport* report, UtcTime now);
// 0..100; 0 and 100 only when nothing or everything was saved.
int64_t percent(double saved, double total);

struct SelectCounts {
  uint64_t force_selected = 0;
  uint64_t redundant_one = 0;  // unmodified from one run
  uint64_t redundant_all = 0;  // unmodified from several runs
  uint64_t tests = 0;

  uint64_t saved() const { return redundant_one + redundant_all; }
};
SelectCounts count_selection(const TestRegistry& registry);

struct SelectReportInput {
  SelectCounts counts;
  const live::LoadPlan* load_plan = nullptr;
  const pgraph::BaselineReport* branch = nullptr;
  const pgraph::BaselineReport* target = nullptr;
  uint64_t workers = 1;
  const scheduler::RangesPlan* selected_plan = nullptr;
  const scheduler::RangesPlan* full_plan = nullptr;
  UtcTime now{};
};

// The debug line of the three counters.
std::string format_select_counts(const SelectCounts& c);
// The info block.
std::string format_select_report(const SelectReportInput& in);

// Logs the debug line and the info block.
void log_select_report(const TestRegistry& registry, const live::LoadPlan& load_plan,
                       const pgraph::BaselineReport* branch, const pgraph::BaselineReport* target,
                       const scheduler::ParallelConfig& config, const scheduler::RangesPlan& selected_plan,
                       const scheduler::RangesPlan& full_plan);

}  // namespace vorn::run
