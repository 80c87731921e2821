// A test scheduler over the real Scheduler on a ScriptedHub, with a selection whose registry
// the test fills and whose language session is the live tests' TestLang.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph_fixture.h"
#include "run/test_scheduler.h"
#include "scheduler/testing/scripted_hub.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"

namespace vorn::run::testing {

using namespace std::chrono_literals;

// Builds a complete test scheduler around a scripted hub and a virtual clock, and lets a test
// steer the selection it consults. The setup object fills the settings, hands hub and selection
// over to the scheduler and keeps plain pointers to both, which hold as long as the scheduler
// lives. A test first puts baseline tests into the registry and then passes in the collected ones,
// in that order, because the collection is compared with what is registered. New tests go through
// the selection, which registers them or refuses.
struct FakeSelection final : TestSelection {
  TestRegistry reg;
  live::LoadPlan plan;
  std::unordered_set<std::string> failed;
  std::set<std::string, std::less<>> refuse;  // ids the language session does not place
  int copies = 0;

  TestRegistry& registry() override { return reg; }
  live::LoadPlan& load_plan() override { return plan; }
  bool failed_to_load(std::string_view p) const override { return failed.contains(std::string(p)); }
  TestDef* add_test(std::string_view id, nanoseconds expected, live::LangSession&,
                    std::vector<const TestFixture*> fixtures, scheduler::QueueId queue, std::optional<bool> tail_run,
                    std::optional<uint8_t> max_runs, nanoseconds timeout) override {
    // Refuses before anything is registered, so the registry holds no trace of the id when the
    // caller gets null.
    if (refuse.contains(id)) return nullptr;
    // The module is the id up to the first "::", so t/a.py::x gives t/a.py. An id without "::" is
    // taken whole, since find then returns npos.
    TestDef d = TestDef::new_raw(std::string(id), reg.intern(id.substr(0, id.find("::"))), reg.intern("pkg"),
                                 reg.intern(""), expected, std::move(fixtures), queue, timeout);
    d.max_runs = max_runs;
    d.tail_run = tail_run;
    // An unset max_runs compares unequal to 1, so a test without the marker is not limited to a
    // single attempt.
    d.task_def.single_attempt = max_runs == uint8_t{1};
    return reg.insert(std::move(d));
  }
  void copy_excluded_coverage(live::LangSession&) override { ++copies; }
};

struct TsFixture {
  explicit TsFixture(bool skip_redundant = false, bool keep_modules = false, bool discover = false,
                     uint64_t per_node = 2, std::shared_ptr<const scheduler::TerminationCheck> crash = nullptr) {
    auto cfg = std::make_shared<live::SessionConfig>();
    cfg->run.skip_redundant = skip_redundant;
    cfg->run.keep_modules = keep_modules;
    cfg->run.discover_deps = discover;
    cfg->role = scheduler::testing::offline_db();
    config = cfg;
    TestSchedulerArgs a;
    a.scheduler.parallel.node_count = 1;
    a.scheduler.parallel.workers_per_node = per_node;
    auto h = std::make_unique<scheduler::testing::ScriptedHub>(clock);
    // Taken before the move below, after which the scheduler's arguments own the hub.
    hub = h.get();
    a.scheduler.hub = std::move(h);
    a.scheduler.db = scheduler::testing::offline_db();
    a.scheduler.clock = clock;
    a.scheduler.seams.crash = std::move(crash);
    a.scheduler.env.web_addr = "http://web.example/";
    a.config = cfg;
    a.project = env::ProjectConfig::create("");
    auto s = std::make_unique<FakeSelection>();
    sel = s.get();
    a.selection = std::move(s);
    ts = TestScheduler::create(std::move(a));
    // The selection-miss log line prints these three fields for each baseline, so the expected
    // texts in the tests depend on them.
    job_a.pretty_id = "j1";
    job_a.branch = "main";
    job_a.git_hash = "aaa";
    job_b.pretty_id = "j2";
    job_b.branch = "dev";
    job_b.git_hash = "bbb";
  }

  TestRegistry& reg() { return sel->reg; }

  // A test of baseline job_a (OK there), in scope.
  TestDef* baseline_test(std::string id, nanoseconds own, bool selected) {
    // Copied out first, because the next statement moves id away.
    const std::string module = id.substr(0, id.find("::"));
    TestDef* t = reg().insert(TestDef::new_raw(std::move(id), reg().intern(module), reg().intern("pkg"),
                                               reg().intern(""), own, {}, scheduler::QueueId::Regular, 0s));
    t->add_baseline(&job_a, pgraph::SpanResult::Ok);
    t->task_def.select.in_scope = true;
    t->task_def.select.selected = selected;
    // Set by hand to match the one baseline added above; a test that adds job_b as well leaves it
    // at 1.
    t->task_def.select.n_baselines = 1;
    return t;
  }
  static CollectedTest collected(std::string id) {
    CollectedTest c;
    c.nodeid = std::move(id);
    return c;
  }
  void collect(const std::vector<CollectedTest>& tests, const std::vector<std::string>& deselected = {}) {
    ts->handle_collected(tests, deselected, lang);
  }
  // The names of the staged single-test tasks, in staging order.
  std::vector<std::string> staged_names() const {
    std::vector<std::string> out;
    for (const auto& t : ts->tasks) out.push_back(t.def->name);
    return out;
  }

  std::shared_ptr<scheduler::testing::VirtualClock> clock = std::make_shared<scheduler::testing::VirtualClock>();
  scheduler::testing::ScriptedHub* hub = nullptr;
  std::shared_ptr<const live::SessionConfig> config;
  FakeSelection* sel = nullptr;
  pgraph::JobRef job_a, job_b;
  live::testing::TestLang lang;
  // Tests were given the addresses of job_a and job_b, and collect passes lang by reference, so
  // the scheduler has to be destroyed ahead of them. Members go in reverse order of declaration.
  std::unique_ptr<TestScheduler> ts;  // last: goes first
};

}  // namespace vorn::run::testing
