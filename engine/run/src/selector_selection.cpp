/*
 * Adapts a TestSelector to the TestSelection interface by forwarding calls to the one selector it
 * owns. The selector holds all the state, so what one call stores, such as the scope or the master
 * settings, is what later calls work with.
 */
#include <memory>
#include <string_view>
#include <utility>

#include "run/excluded_coverage.h"
#include "run/test_scheduler.h"
#include "run/test_selector.h"

namespace vorn::run {

namespace {

class SelectorSelection final : public TestSelection {
 public:
  explicit SelectorSelection(std::unique_ptr<TestSelector> s) : s_(std::move(s)) {}
  TestRegistry& registry() override { return s_->registry; }
  live::LoadPlan& load_plan() override { return s_->load_plan; }
  // Answers from the scope last stored by set_test_scope, which replaces the earlier one whole.
  bool failed_to_load(std::string_view module_path) const override {
    return s_->test_scope.failed_files.contains(std::string(module_path));
  }
  TestDef* add_test(std::string_view id, nanoseconds expected, live::LangSession& lang,
                    std::vector<const TestFixture*> fixtures, scheduler::QueueId queue, std::optional<bool> tail_run,
                    std::optional<uint8_t> max_runs, nanoseconds timeout) override {
    return s_->registry.add_test(id, expected, lang, std::move(fixtures), queue, tail_run, max_runs, timeout);
  }
  // The run:: qualifier is needed: inside the class the plain name finds this member and hides the
  // free function.
  void copy_excluded_coverage(live::LangSession& lang) override { run::copy_excluded_coverage(*s_, lang); }
  void set_test_scope(live::TestScope scope) override { s_->test_scope = std::move(scope); }
  void load_baselines(live::LangSession& lang, db::JobStatus& job) override { s_->load_baselines(lang, job); }
  void set_master_config(const MasterConfig& config) override { s_->settings.master = config; }
  std::string no_baseline_why() const override { return s_->no_baseline_why; }

 private:
  std::unique_ptr<TestSelector> s_;
};

}  // namespace

// The selector must not be null, because the methods dereference it without a check.
std::unique_ptr<TestSelection> selector_selection(std::unique_ptr<TestSelector> selector) {
  return std::make_unique<SelectorSelection>(std::move(selector));
}

}  // namespace vorn::run
