// The scheduler on a real DirectSocketHub with forked test workers on BgClient speaking the
// worker protocol: one is SIGKILLed in the middle of its batch and respawned, one recycles
// itself and comes back under a new process UUID.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "hub/bg_client.h"
#include "hub/direct/direct_socket.h"
#include "sched_fixture.h"
#include "test_util.h"

namespace vorn::scheduler::testing {
namespace {

// Normal spends 20 ms on a test. SlowToKill spends 2 s, so that the SIGKILL lands while a test is
// running. Recycle hands over to a fresh process after its first finished test and is Normal from
// then on.
enum class Mode { Normal, SlowToKill, Recycle };

// A worker as the pytest worker behaves towards the scheduler: hello, work requests, one test
// at a time (a sleep), a result after each. Returns the exit status.
int run_worker(const std::string& addr, uint64_t w, Mode mode) {
  // The exit status tells where a worker stopped: 0 when the connection was closed, 3 without a
  // hello reply, 4 after an exception, 5 when the flush failed, 6 when the 60 seconds ran out.
  auto factory = hub::DirectSocketFactory::create(addr);
  // Used for the first connection and again after recycling. The client key stays that of worker
  // w, and the queue is empty both times, so work is requested right after the hello reply.
  auto connect = [&] {
    auto c = factory.connect_bg(hub::ClientKey::worker(w), SchedHelloData::create("jw" + std::to_string(w), ClientType::Pytest).encode(),
                                hub::ThreadHandler{});
    const auto r = c->read(std::chrono::seconds(10));  // the hello reply
    if (r.kind != hub::ReadResult::Kind::Messages) _exit(3);
    hub::client_send_msg(*c, Worker2SchedMsg(w2s::RequestWork{0}), true);
    return c;
  };
  auto conn = connect();
  std::deque<WorkerTask> queue;
  uint64_t finished = 0;
  const auto sleep = mode == Mode::SlowToKill ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(20);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    // With nothing queued the read waits up to a second. With tests queued it only collects what
    // has already arrived, so new or stolen work is taken into account between two tests without
    // delaying the next one.
    const auto r = conn->read(queue.empty() ? std::optional<nanoseconds>(std::chrono::seconds(1))
                                            : std::optional<nanoseconds>(nanoseconds(0)));
    if (r.kind == hub::ReadResult::Kind::Closed) return 0;
    for (const auto& m : r.messages) {
      const Sched2WorkerMsg msg = decode_sched2worker(m.span());
      if (const auto* a = std::get_if<s2w::AssignWork>(&msg)) queue.insert(queue.end(), a->tasks.begin(), a->tasks.end());
      // Steals from the back, because the front is what runs next. The count may be larger than
      // the queue, in which case the queue just ends up empty.
      if (const auto* s = std::get_if<s2w::StealWork>(&msg))
        for (uint64_t i = 0; i < s->count && !queue.empty(); ++i) queue.pop_back();
    }
    if (queue.empty()) continue;
    const WorkerTask t = queue.front();
    queue.pop_front();
    hub::client_send_msg(*conn, Worker2SchedMsg(w2s::TaskStarted{t.task_id}), true);
    std::this_thread::sleep_for(sleep);
    TaskFinishedMsg res = result(t.task_id, SpanResult::Ok, static_cast<uint64_t>(nanoseconds(sleep).count()));
    res.span.name = t.name;
    hub::client_send_msg(*conn, Worker2SchedMsg(w2s::TaskFinished{std::move(res)}), true);
    ++finished;
    if (mode == Mode::Recycle && finished == 1) {
      // A memory restart: the process says so and is replaced by a fresh one, which
      // connects anew (a new process UUID) with an empty queue.
      hub::client_send_msg(*conn, Worker2SchedMsg(w2s::Recycling{}), true);
      // Messages not yet written would be lost with the process, so the exit below waits for the
      // flush.
      if (conn->get_flusher().flush() != 0) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The parent side exits and the child carries on as the new worker. A fork copies only the
      // calling thread, so the old client's helper threads do not exist in the child, and its
      // object is released without running the destructor. The test knows only the old PID; the
      // new process ends when its connection is closed or its time is up.
      if (::fork() != 0) _exit(0);
      (void)conn.release();  // the old process's connection: descriptors only, never used here
      // The fork copied the queue too. Tasks left in it would run in addition to the work that the
      // new connection is given.
      queue.clear();
      mode = Mode::Normal;
      conn = connect();
      continue;
    }
    // More work is requested only once the batch is used up, with the number of tests finished so
    // far.
    if (queue.empty()) hub::client_send_msg(*conn, Worker2SchedMsg(w2s::RequestWork{finished}), true);
  }
  return 6;
}

// Returns the child's PID, or -1 when the fork fails. The child leaves through _exit on each path,
// since a return would carry on with the parent's test in a second process.
pid_t spawn_worker(const std::string& addr, uint64_t w, Mode mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 4;
    try {
      code = run_worker(addr, w, mode);
    } catch (...) {
    }
    _exit(code);
  }
  return pid;
}

TEST(SchedulerLoopback, ForkedWorkersKilledAndRecycling) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "forked children start threads";
#endif
  uint16_t port = 0;
  const int listener = listen_loopback(port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  SchedulerArgs args;
  args.parallel.node_count = 1;
  args.parallel.workers_per_node = 4;
  args.hub = std::make_unique<hub::DirectSocketHub>(listener);
  args.db = offline_db();
  args.env.web_addr = "http://web";
  auto s = Scheduler::create(std::move(args));
  // Deques, because tasks point into defs and per_worker points into tasks. Appending to a deque
  // leaves existing elements where they are, while a growing vector would move them and leave
  // those pointers dangling.
  std::deque<TaskDef> defs;
  std::deque<Task> tasks;
  std::map<uint64_t, std::vector<Task*>> per_worker;
  for (uint64_t i = 0; i < 16; ++i) {
    TaskDef& d = defs.emplace_back();
    d.name = "tests/test_x.py::test_" + std::to_string(i);
    d.own_time = std::chrono::milliseconds(20);
    WorkerTask wt;
    wt.kind = WorkerTaskKind::Test;
    wt.name = d.name;
    wt.task_id = TaskId{i, std::nullopt};
    wt.attempt = 1;
    Task& t = tasks.emplace_back(Task::create(&d, {Subtask{&d, wt}}));
    t.planned = d.own_time;
    // Deals the tasks out in turn: worker 2 gets 2, 6, 10 and 14, which is why defs[2] is the one
    // checked for a disconnect at the end.
    per_worker[i % 4].push_back(&t);
  }
  for (uint64_t w = 0; w < 4; ++w) s->add_worker(w, ClientType::Pytest);
  for (auto& [w, ts] : per_worker) s->add_worker_tasks(w, ts);
  s->finish_init();

  std::map<uint64_t, pid_t> pids;
  pids[0] = spawn_worker(addr, 0, Mode::Normal);
  pids[1] = spawn_worker(addr, 1, Mode::Normal);
  pids[2] = spawn_worker(addr, 2, Mode::SlowToKill);
  pids[3] = spawn_worker(addr, 3, Mode::Recycle);
  // Collects the PID of each worker started from here, the respawned one included, for the cleanup
  // at the end.
  std::vector<pid_t> all = {pids[0], pids[1], pids[2], pids[3]};

  std::map<uint64_t, int> reports;  // first reports per task id
  size_t duplicates = 0;
  bool killed = false;
  std::optional<Uuid> first_process_of_3;
  // The content of the reply does not matter to these workers: run_worker only checks that a
  // message arrived.
  const HelloFn reply = [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{0}; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!s->all_finished() && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : s->poll(std::chrono::milliseconds(50), reply)) {
      if (auto* f = std::get_if<ev::TaskFinished>(&e)) {
        if (f->duplicate) ++duplicates;
        else ++reports[f->msg.task_id.id];
      }
      // Keeps the process UUID of worker 3's first hello only, to compare with the one its link
      // holds after recycling.
      if (auto* h = std::get_if<ev::Hello>(&e); h && h->key == hub::ClientKey::worker(3) && !first_process_of_3)
        first_process_of_3 = h->process;
    }
    // The kill waits until the link is Active, so that the worker has connected first. The old
    // process is also reaped before its successor starts, so the two never run at the same time
    // under the same key.
    WorkerLink& victim = s->link(2);
    if (!killed && victim.state == WorkerState::Active) {
      ::kill(pids[2], SIGKILL);
      ::waitpid(pids[2], nullptr, 0);
      killed = true;
      pids[2] = spawn_worker(addr, 2, Mode::Normal);  // respawned, as the vassal does
      all.push_back(pids[2]);
    }
    // Stand-in for the planning pass: send what is queued to workers that asked.
    if (s->reconcile_deadline && s->clock().now() >= *s->reconcile_deadline) {
      // Cleared before the call, so that a new deadline set during reconcile_vassal is not wiped
      // out.
      s->reconcile_deadline.reset();
      s->reconcile_vassal(0);
    }
  }
  EXPECT_TRUE(s->all_finished());
  EXPECT_TRUE(killed);
  EXPECT_EQ(reports.size(), 16u);
  for (const auto& [id, n] : reports) EXPECT_EQ(n, 1) << "task " << id;
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(defs[2].disconnects, 1u) << "the killed worker's first item counts a disconnect";
  EXPECT_GE(s->link(3).reconnects, 1u);
  ASSERT_TRUE(first_process_of_3);
  EXPECT_NE(s->link(3).process, first_process_of_3) << "back under a new process UUID";
  EXPECT_EQ(s->report.new_.passed.num, 16u);

  s->close_workers();
  s->shutdown();
  for (pid_t p : all) {
    if (p == -1) continue;
    int st = 0;
    // WNOHANG returns 0 only for a child that is still running, and only such a child is killed.
    // The first worker 2 was reaped in the loop, so waitpid gives -1 for it and no signal goes to
    // a PID that may belong to another process by now.
    if (::waitpid(p, &st, WNOHANG) == 0) {
      ::kill(p, SIGKILL);
      ::waitpid(p, &st, 0);
    }
  }
}

}  // namespace
}  // namespace vorn::scheduler::testing
