/*
 * Runs small task graphs and checks their order, their errors and the rules for names and
 * ownership. Two executors stand in for real work: one runs each payload on its own thread, so
 * order shows in flags that the payloads set; the other holds the tasks it is given until the test
 * completes them, so the test decides what finishes when. Control goes from run() to start_task
 * and comes back through the DagSender. run() blocks until the started tasks have reported, so
 * tests that complete tasks by hand call it on a second thread.
 */
#include "scheduler/dag.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::scheduler {
namespace {

using namespace std::chrono_literals;
using Work = std::function<void()>;
using Def = DagTaskDef<Work>;

// Starts a thread per task; a payload that throws reports its text as the failure.
class ThreadExecutor final : public DagExecutor<Work> {
 public:
  ~ThreadExecutor() override {
    // Joins while the graph still lives: the tests declare the executor after the graph, so it is
    // destroyed first.
    for (auto& t : threads_) t.join();
  }
  void start_task(DagTask<Work>& task, const Work& payload, DagSender<Work> done) override {
    {
      std::lock_guard lock(mu_);
      started.emplace_back(task.path);
    }
    // The thread keeps a reference to the payload and a pointer to the task, so both must stay
    // alive until the task has reported; the sender is captured by copy.
    threads_.emplace_back([&payload, ptr = DagTaskPtr<Work>{&task}, done]() mutable {
      std::optional<std::string> failure;
      try {
        payload();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // Sent once on either path; no failure text means success.
      done.send(ptr, std::move(failure));
    });
  }
  std::vector<std::string> started_paths() {
    std::lock_guard lock(mu_);
    return started;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started;
  std::vector<std::thread> threads_;
};

// Records each started task and completes it only when the test says so.
class ManualExecutor final : public DagExecutor<Work> {
 public:
  void start_task(DagTask<Work>& task, const Work&, DagSender<Work> done) override {
    std::lock_guard lock(mu_);
    // The payload is not run. `pending_` holds what waits for complete(), while `order_` keeps the
    // path for good, so after a completion started() is still true but wait_started() would time
    // out.
    pending_.emplace(std::string(task.path), std::make_pair(DagTaskPtr<Work>{&task}, done));
    order_.emplace_back(task.path);
    cv_.notify_all();
  }
  // Waits until `path` has started (2 s at most).
  bool wait_started(const std::string& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return pending_.contains(path); });
  }
  bool started(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::find(order_.begin(), order_.end(), path) != order_.end();
  }
  void complete(const std::string& path, std::optional<std::string> failure = std::nullopt) {
    std::unique_lock lock(mu_);
    auto it = pending_.find(path);
    ASSERT_NE(it, pending_.end()) << path;
    auto [ptr, done] = it->second;
    pending_.erase(it);
    // Unlocked before sending, because a completion can lead to another start_task call, which
    // takes `mu_` as well.
    lock.unlock();
    done.send(ptr, std::move(failure));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<DagTaskPtr<Work>, DagSender<Work>>> pending_;
  std::vector<std::string> order_;
};

// Keeps only a pointer to the executor, which must therefore outlive the run.
DagWork<Work> work(DagExecutor<Work>& ex, Work f = [] {}) { return DagWork<Work>{&ex, std::move(f)}; }

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const DagError& e) {
    return e.what();
  }
  return "no error";
}

TEST(Dag, EmptyAndMilestonesNeedNoExecutor) {
  Dag<Work> dag;
  EXPECT_TRUE(dag.is_empty());
  dag.run();
  // A definition without work only passes on the order of its dependencies, so the run has nothing
  // to hand to an executor.
  Def& a = dag.add_task(dag.root(), "a", nullptr, std::nullopt);
  Def& b = dag.add_task(dag.root(), "b", nullptr, std::nullopt);
  Def* deps[] = {&a};
  dag.add_deps(b, deps);
  EXPECT_FALSE(dag.is_empty());
  dag.run();
  EXPECT_EQ(fmt::format("{}", b), "b");
  EXPECT_EQ(fmt::format("{}", dag.root()), "");
}

TEST(Dag, AxisTasksRunOncePerLabelAfterTheirDependencies) {
  Dag<Work> dag;
  ThreadExecutor ex;
  Axis& slots = dag.add_axis();
  const std::string labels[] = {"jw00", "jw01"};
  dag.set_axis_labels(slots, labels);
  std::atomic<bool> a_done = false;
  std::atomic<int> b_saw_a = 0;
  Def& a = dag.add_task(dag.root(), "a", nullptr, work(ex, [&] {
                          // The pause gives a `b` that starts too early time to find the flag
                          // still false.
                          std::this_thread::sleep_for(20ms);
                          a_done = true;
                        }));
  Def& b = dag.add_task(dag.root(), "b", &slots, work(ex, [&] { b_saw_a += a_done ? 1 : 0; }));
  Def* deps[] = {&a};
  dag.add_deps(b, deps);
  dag.run();
  const std::vector<std::string> want = {"a", "b.jw00", "b.jw01"};
  EXPECT_EQ(ex.started_paths(), want);
  EXPECT_EQ(b_saw_a, 2);
  // A second run builds fresh tasks from the labels as they are then.
  const std::string one[] = {"jw05"};
  dag.set_axis_labels(slots, one);
  a_done = false;
  dag.run();
  EXPECT_EQ(ex.started_paths().back(), "b.jw05");
  // The list covers both runs: a, b.jw00 and b.jw01, then a and b.jw05.
  EXPECT_EQ(ex.started_paths().size(), 5u);
}

// What depends on a definition on an axis without labels still waits for that definition's
// own dependencies.
TEST(Dag, EmptyAxisStillOrdersItsDependents) {
  Dag<Work> dag;
  ThreadExecutor ex;
  Axis& empty = dag.add_axis();
  std::atomic<bool> c_done = false;
  std::atomic<bool> b_saw_c = false;
  bool a_ran = false;
  Def& c = dag.add_task(dag.root(), "c", nullptr, work(ex, [&] {
                          std::this_thread::sleep_for(50ms);
                          c_done = true;
                        }));
  Def& a = dag.add_task(dag.root(), "a", &empty, work(ex, [&] { a_ran = true; }));
  Def& b = dag.add_task(dag.root(), "b", nullptr, work(ex, [&] { b_saw_c = c_done.load(); }));
  Def* on_c[] = {&c};
  Def* on_a[] = {&a};
  dag.add_deps(a, on_c);
  // The chain is c, a, b, where a makes no task at all. Taking a as simply finished would let b
  // start during the pause in c.
  dag.add_deps(b, on_a);
  dag.run();
  EXPECT_TRUE(b_saw_c);
  EXPECT_FALSE(a_ran);  // no label: its work never starts
  EXPECT_EQ(ex.started_paths(), (std::vector<std::string>{"c", "b"}));
}

TEST(Dag, SameAxisLinksLabelToLabel) {
  Dag<Work> dag;
  ManualExecutor ex;
  Axis& slots = dag.add_axis();
  const std::string labels[] = {"x", "y"};
  dag.set_axis_labels(slots, labels);
  Def& first = dag.add_task(dag.root(), "first", &slots, work(ex));
  Def& second = dag.add_task(dag.root(), "second", &slots, work(ex));
  Def* deps[] = {&first};
  // On a shared axis, dependencies pair up equal labels: second.x needs first.x alone, not the
  // whole of first.
  dag.add_deps(second, deps);
  std::thread runner([&] { dag.run(); });
  ASSERT_TRUE(ex.wait_started("first.x"));
  ASSERT_TRUE(ex.wait_started("first.y"));
  EXPECT_FALSE(ex.started("second.x"));
  ex.complete("first.x");
  ASSERT_TRUE(ex.wait_started("second.x"));  // first.y still runs
  EXPECT_FALSE(ex.started("second.y"));
  ex.complete("second.x");
  ex.complete("first.y");
  ASSERT_TRUE(ex.wait_started("second.y"));
  ex.complete("second.y");
  runner.join();
}

TEST(Dag, FailuresStopNewStartsAndAreReportedInOrder) {
  Dag<Work> dag;
  ManualExecutor ex;
  Def& a = dag.add_task(dag.root(), "a", nullptr, work(ex));
  Def& b = dag.add_task(dag.root(), "b", nullptr, work(ex));
  Def& c = dag.add_task(dag.root(), "c", nullptr, work(ex));
  Def& after_c = dag.add_task(dag.root(), "after_c", nullptr, work(ex));
  Def* on_c[] = {&c};
  dag.add_deps(after_c, on_c);
  (void)a;
  (void)b;
  std::string text;
  std::thread runner([&] { text = error_text([&] { dag.run(); }); });
  // Of the three tasks that are ready at once, c is defined last, so its start is taken to mean
  // that a and b have started too; complete() fails the test for a path that has not.
  ASSERT_TRUE(ex.wait_started("c"));
  ex.complete("a", "boom a");
  ex.complete("c");  // its dependent becomes ready but is not started after a failure
  // run() must go on waiting for b after the failure of a, otherwise this message would be missing
  // from the text.
  ex.complete("b", "boom b\nline 2");
  // The runner thread writes `text`, so it is read only after the join.
  runner.join();
  // Each failed task adds its own entry, joined by a line break, and the second line of b's
  // message is kept as it is.
  EXPECT_EQ(text, "task a failed: boom a\ntask b failed: boom b\nline 2");
  EXPECT_FALSE(ex.started("after_c"));
}

TEST(Dag, CyclesAreFoundBeforeAnythingStarts) {
  struct Case {
    const char* label;
    bool self;
    std::string_view text;
  };
  // w is not part of the cycle but depends on a and can never become ready, so it is listed too;
  // free could run and is left out.
  const Case cases[] = {
      {"a task on itself", true, R"(tasks in or behind a dependency cycle: ["a", "w"])"},
      {"two on each other", false, R"(tasks in or behind a dependency cycle: ["a", "b", "w"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Dag<Work> dag;
    ManualExecutor ex;
    Def& free = dag.add_task(dag.root(), "free", nullptr, work(ex));
    Def& a = dag.add_task(dag.root(), "a", nullptr, work(ex));
    Def* on_a[] = {&a};
    if (c.self) {
      dag.add_deps(a, on_a);
    } else {
      Def& b = dag.add_task(dag.root(), "b", nullptr, work(ex));
      Def* on_b[] = {&b};
      dag.add_deps(a, on_b);
      dag.add_deps(b, on_a);
    }
    Def& w = dag.add_task(dag.root(), "w", nullptr, work(ex));
    dag.add_deps(w, on_a);
    (void)free;
    try {
      // Called on this thread because it must throw before it starts a task; nothing here would
      // complete one.
      dag.run();
      ADD_FAILURE() << "ran";
    } catch (const DagError& e) {
      EXPECT_EQ(e.code(), DagErrorKind::Cycle);
      EXPECT_EQ(std::string_view(e.what()), c.text);
    }
    EXPECT_FALSE(ex.started("free"));
  }
}

TEST(Dag, NamesLabelsAndForeignItems) {
  Dag<Work> dag;
  Dag<Work> other;
  Axis& axis = dag.add_axis();
  const std::string old_labels[] = {"keep"};
  dag.set_axis_labels(axis, old_labels);
  Axis& their_axis = other.add_axis();
  const std::string their_labels[] = {"p", "q\"r"};
  other.set_axis_labels(their_axis, their_labels);
  Def& mine = dag.add_task(dag.root(), "mine", nullptr, std::nullopt);
  Def& theirs = other.add_task(other.root(), "theirs", nullptr, std::nullopt);
  struct Case {
    const char* label;
    std::function<void()> f;
    std::string_view text;
  };
  const std::string dup[] = {"x", "y", "x"};
  // The first label is valid, so a list applied halfway would leave "ok" on the axis, which the
  // check of `axis.labels` below would show.
  const std::string bad[] = {"ok", "_x"};
  Def* foreign[] = {&theirs};
  // The root group prints as '' because its name is empty. An axis is shown by its labels, with
  // the quote inside one of them escaped.
  const Case cases[] = {
      {"empty name", [&] { dag.add_task(dag.root(), "", nullptr, std::nullopt); },
       "invalid name '': a name is not empty, has no '.' and does not start with '_'"},
      {"full stop", [&] { dag.add_task(dag.root(), "a.b", nullptr, std::nullopt); },
       "invalid name 'a.b': a name is not empty, has no '.' and does not start with '_'"},
      {"underscore", [&] { dag.add_task(dag.root(), "_end", nullptr, std::nullopt); },
       "invalid name '_end': a name is not empty, has no '.' and does not start with '_'"},
      {"same name twice", [&] { dag.add_task(dag.root(), "mine", nullptr, std::nullopt); }, "duplicate name 'mine'"},
      {"same label twice", [&] { dag.set_axis_labels(axis, dup); }, "duplicate name 'x'"},
      {"bad label", [&] { dag.set_axis_labels(axis, bad); },
       "invalid name '_x': a name is not empty, has no '.' and does not start with '_'"},
      {"another dag's group", [&] { dag.add_task(other.root(), "n", nullptr, std::nullopt); },
       "group '' belongs to another dag"},
      {"another dag's axis", [&] { dag.add_task(dag.root(), "n", &their_axis, std::nullopt); },
       R"(axis ["p", "q\"r"] belongs to another dag)"},
      {"labels of another dag's axis", [&] { dag.set_axis_labels(their_axis, old_labels); },
       R"(axis ["p", "q\"r"] belongs to another dag)"},
      {"another dag's task as a dependency", [&] { dag.add_deps(mine, foreign); },
       "task 'theirs' belongs to another dag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_text(c.f), c.text);
  }
  EXPECT_EQ(axis.labels, std::vector<std::string_view>{"keep"});  // refused lists change nothing
  EXPECT_TRUE(mine.deps.empty());
  const std::string_view odd[] = {"a\\b", "t\tn\x01"};
  EXPECT_EQ(dag_list_notation(odd), R"(["a\\b", "t\tn\u{1}"])");
  EXPECT_EQ(dag_list_notation({}), "[]");
}

TEST(Dag, StartFailureReportedAtOnce) {
  // An executor that cannot start the work reports the failure from start_task itself.
  class Refusing final : public DagExecutor<Work> {
   public:
    void start_task(DagTask<Work>& task, const Work&, DagSender<Work> done) override {
      // The report arrives while run() is still inside start_task, with no other thread involved,
      // so run() must accept a completion before the start call has returned.
      done.send({&task}, fmt::format("starting a thread for {}: no threads", task.path));
    }
  } ex;
  Dag<Work> dag;
  dag.add_task(dag.root(), "a", nullptr, work(ex));
  EXPECT_EQ(error_text([&] { dag.run(); }), "task a failed: starting a thread for a: no threads");
}

}  // namespace
}  // namespace vorn::scheduler
