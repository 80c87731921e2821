/*
 * Keeps a run's fixtures, tests and task definitions, and finds them by name, id or address.
 * `add_test` and `add_file_test` both build a `TestDef` from interned texts and hand it to
 * `insert`, which stores it and makes its task definition, so `test_tasks` leads from a scheduler
 * task back to its test. Tests hold plain pointers to fixtures, so a fixture must be added before
 * the tests that use it. The two mark methods ignore an unknown test but treat a known test
 * without a baseline for the job as fatal.
 */
#include "run/test_registry.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "live/lang_session.h"
#include "live/symbol.h"

namespace vorn::run {

TestFixture* TestRegistry::fixture(std::string_view name) {
  auto it = fixture_index_.find(std::string(name));
  return it == fixture_index_.end() ? nullptr : it->second;
}

TestFixture& TestRegistry::add_fixture(std::string_view name, nanoseconds duration, FixtureScope scope) {
  if (TestFixture* f = fixture(name)) return *f;
  // The last field is the fixture's own index: the size is read before the element is added, so
  // the first fixture gets 0.
  TestFixture& f = fixtures.emplace_back(TestFixture{std::string(name), clamp_stored_duration(duration), scope,
                                                     static_cast<uint32_t>(fixtures.size())});
  fixture_index_.emplace(f.name, &f);
  return f;
}

// A node set keeps each string in place when the table grows, so views handed out earlier stay
// valid.
std::string_view TestRegistry::intern(std::string_view text) { return *interned_.emplace(std::string(text)).first; }

TestDef* TestRegistry::find(std::string_view id) {
  auto it = tests.find(id);
  return it == tests.end() ? nullptr : it->second.get();
}

TestDef* TestRegistry::insert(TestDef def) {
  // The name is copied out first because `def` is moved from in the next statement.
  std::string id = def.task_def.name;
  auto [it, inserted] = tests.emplace(std::move(id), std::make_unique<TestDef>(std::move(def)));
  if (!inserted) fatal(fmt::format("test {} registered twice", it->first));
  TestDef* t = it->second.get();
  // The task definition points at the heap object, not at the map entry, so the entry may later
  // move between maps without breaking it.
  add_task_def(TestTaskDef{TestTaskTest{t}});
  return t;
}

TestDef* TestRegistry::add_test(std::string_view id, nanoseconds expected, live::LangSession& lang,
                               std::vector<const TestFixture*> fixtures, scheduler::QueueId queue,
                               std::optional<bool> tail_run, std::optional<uint8_t> max_runs, nanoseconds timeout) {
  live::TestModuleResult found = lang.get_module_by_test(id);
  const auto* tm = std::get_if<live::TestModule>(&found);
  if (tm == nullptr) return nullptr;
  // `core()` is dereferenced just below, so a module that is no file has to leave here.
  if (!tm->module.is_file()) {
    log::error("vorn::select", "Test module is binary: {}", id);
    return nullptr;
  }
  const pgraph::ModuleCore& core = *tm->module.core();
  if (!core.root->is_project()) {
    log::error("vorn::select", "Test module is not in a project (root {}): {}", core.root->display(), id);
    return nullptr;
  }
  TestDef def = TestDef::new_raw(std::string(id), intern(core.rel_path.generic_string()), intern(core.package_name()),
                                 intern(tm->class_path), expected, std::move(fixtures), queue, timeout);
  def.max_runs = max_runs;
  def.tail_run = tail_run;
  // An unset `max_runs` does not equal 1, so only an explicit 1 limits the test to a single
  // attempt.
  if (max_runs == 1) def.task_def.single_attempt = true;
  return insert(std::move(def));
}

TestDef* TestRegistry::add_file_test(std::string_view id, nanoseconds expected, std::vector<const TestFixture*> fixtures,
                                    scheduler::QueueId queue, std::optional<bool> tail_run,
                                    std::optional<uint8_t> max_runs, nanoseconds timeout) {
  const size_t sep = id.find("::");
  const std::string_view file = sep == std::string_view::npos ? id : id.substr(0, sep);
  TestDef def = TestDef::new_raw(std::string(id), intern(file), intern(""), intern(""), expected, std::move(fixtures),
                                 queue, timeout);
  def.max_runs = max_runs;
  def.tail_run = tail_run;
  if (max_runs == 1) def.task_def.single_attempt = true;
  return insert(std::move(def));
}

TestTaskDef& TestRegistry::add_task_def(TestTaskDef def) {
  TestTaskDef& d = task_defs.emplace_back(std::move(def));
  // The key is an address inside the stored element, so it can be taken only after the definition
  // has moved into the deque.
  test_tasks[&d.task_def()] = &d;
  return d;
}

void TestRegistry::mark_required(std::string_view test_name, const pgraph::JobRef& job, std::string reason,
                                 bool reusable) {
  TestDef* t = find(test_name);
  if (t == nullptr) return;
  TestBaseline* b = t->baseline(&job);
  if (b == nullptr) fatal("baseline_hits missing for job");
  b->mark_required(t->task_def.select, std::move(reason));
  if (reusable) required_marks += 1;
}

void TestRegistry::mark_selected(std::string_view test_name, const pgraph::JobRef& job, std::string reason) {
  TestDef* t = find(test_name);
  if (t == nullptr) return;
  TestBaseline* b = t->baseline(&job);
  if (b == nullptr) fatal("baseline_hits missing for job");
  b->mark_selected(t->task_def.select, std::move(reason));
}

}  // namespace vorn::run
