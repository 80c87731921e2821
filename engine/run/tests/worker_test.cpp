// The worker against a scripted master connection, scripted plugin hooks and the vassal end
// of a real socket pair; forked tests and discovery runs fork real children.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "hub/bg_client.h"
#include "hub/direct/direct_socket.h"
#include "hub/tests/test_util.h"
#include "locked_session.h"
#include "log_capture.h"
#include "run/coverage_msg.h"
#include "run/coverage_stats.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/worker/worker.h"
#include "run/worker/worker_process.h"
#include "graph_fixture.h"
#include "live/coverage_syncer.h"
#include "tracer/tracer.h"
#include "sweep.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace worker_test {

using namespace std::chrono_literals;
using scheduler::TaskId;
using scheduler::WorkerTask;
using scheduler::WorkerTaskKind;
namespace sr = span_result;

// What the worker sent the master, decoded, with the flush flag.
struct Sent {
  scheduler::Worker2SchedMsg msg;
  bool flush = false;
};

// The master's end as the worker sees it: scripted reads (one per read call), recorded sends. Like the real
// transport, a send from a forked child is refused.
class ScriptedConn final : public hub::ClientConn {
 public:
  explicit ScriptedConn(std::vector<std::function<hub::ReadResult()>> reads) : reads_(reads.begin(), reads.end()) {}
  void send(hub::Bytes message, bool flush) override {
    if (::getpid() != owner_) throw hub::Error(hub::ErrorKind::Generic, "client used in a forked child");
    std::lock_guard lock(mu_);
    log_.push_back("send");
    sent_.push_back({scheduler::decode_worker2sched(message.span()), flush});
  }
  // Once the script is used up, the master closes when the worker waits for work.
  hub::ReadResult read(std::optional<std::chrono::nanoseconds> timeout) override {
    // The step is taken out under the lock but called after the lock is released. A step may run
    // any code, and one that calls back into this connection would otherwise block on mu_, which
    // is not recursive.
    std::function<hub::ReadResult()> next;
    {
      std::lock_guard lock(mu_);
      // A zero time-out is a poll made between tests, so an empty script answers it with a
      // time-out and the queued tests still run. Any other value, including nullopt (wait without
      // limit), means the worker has nothing left to do and gets the close that ends its loop.
      if (reads_.empty()) return timeout == std::chrono::nanoseconds(0) ? hub::ReadResult::timeout() : hub::ReadResult::closed();
      next = std::move(reads_.front());
      reads_.pop_front();
    }
    return next();
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    log_.push_back("shutdown");
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // Taken at construction, so a connection built inside a forked child belongs to that child and
  // may send there. Only processes forked after that are refused.
  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::deque<std::function<hub::ReadResult()>> reads_;
  std::vector<Sent> sent_;
  std::vector<std::string> log_;
};

template <class T>
hub::Bytes body(const T& value) {
  return hub::Bytes(encode_msg(value));
}
hub::ReadResult msgs(std::vector<hub::Bytes> m) { return hub::ReadResult::of(std::move(m)); }
// The closure keeps its own messages and hands out a copy per call, because std::function needs a
// copyable target and the case tables copy their steps into each connection.
std::function<hub::ReadResult()> reply(std::vector<hub::Bytes> m) {
  return [m] { return msgs(m); };
}
// A read that times out still uses up one step of the script, so it can hold back a later
// assignment by one read.
std::function<hub::ReadResult()> nothing() {
  return [] { return hub::ReadResult::timeout(); };
}
// The hello reply is a single encoded bool. True says the master has already closed, and
// Worker::create then fails. Each script that goes through creation must begin with one of these,
// since creation uses the first read.
hub::Bytes hello(bool closed = false) { return body(closed); }
hub::Bytes assign(std::vector<WorkerTask> tasks, scheduler::QueueId q = scheduler::QueueId::Regular) {
  return body(scheduler::Sched2WorkerMsg(scheduler::s2w::AssignWork{q, std::move(tasks)}));
}
hub::Bytes steal(uint64_t n) { return body(scheduler::Sched2WorkerMsg(scheduler::s2w::StealWork{n})); }

// A zero time-out means none: the worker then names no time-out to the vassal and passes nullopt
// to the watchdog.
WorkerTask test_item(std::string name, uint64_t id, std::chrono::nanoseconds timeout = 0ns) {
  WorkerTask t;
  t.kind = WorkerTaskKind::Test;
  t.name = std::move(name);
  t.task_id = {id, std::nullopt};
  t.timeout = timeout;
  t.select.n_baselines = 1;
  return t;
}

// The worker called exit_process in the test's own process.
struct Exited {
  // Thrown in place of ending the process, because exit_process must not return and the test needs
  // to get control back. The loop under test unwinds up to the test's catch, which then checks the
  // status.
  int status;
};

class FakeProcess final : public WorkerProcess {
 public:
  WorkerSettings settings_;
  std::atomic<int64_t> growth_kib{0};
  // False makes the cgroup reading throw. The restart event must still be built, with 0 as its
  // total memory, while the fixed 2048 KiB of own memory shows up as 2.0 MB.
  bool cgroup_readable = false;
  WorkerSettings settings() override { return settings_; }
  void rebase(const std::string& n) override { name = n; }
  // Returns a one-byte marker instead of real coverage: 0xba with the base state, 0xde without. A
  // test can thus tell from a finished message's payload which kind of delta went into it, and
  // `bases` keeps the order of the requests.
  Delta take_delta(bool with_base) override {
    std::lock_guard lock(mu);
    bases.push_back(with_base);
    return {{static_cast<uint8_t>(with_base ? 0xba : 0xde)}, std::nullopt};
  }
  // Leaves a "measure" event on each call, so a test can tell a guard that measured and let the
  // worker go on from one that did not measure at all.
  int64_t private_mem_growth_kib() override {
    note("measure");
    return growth_kib.load();
  }
  uint64_t cgroup_memory_bytes() override {
    if (!cgroup_readable) throw vorn::Error("no cgroup");
    return 250'000'000;
  }
  uint64_t own_rss_kib() override { return 2048; }
  void kick_watchdog(std::optional<std::chrono::nanoseconds> t) override {
    std::lock_guard lock(mu);
    kicks.push_back(t);
  }
  // Logged only when called in a forked child, as in_child returns at once in the owner. The
  // shared log then shows whether the threads were stopped before the child's exit line.
  void stop_tracer_threads() override { in_child("stop"); }
  void start_tracer_threads() override {}
  void close_trace(uint8_t result) override { note(fmt::format("close_trace {}", result)); }
  void close_session(uint8_t result) override { note(fmt::format("close_session {}", result)); }
  void ship_span(const db::Span& span) override {
    std::lock_guard lock(mu);
    spans.push_back(span);
  }
  // There are two ways out. A forked child logs its status and leaves through _exit, so it doesn't
  // run the test program's exit handlers or go on with the parent's tests. In the owning process
  // the call is noted and turned into an Exited exception.
  [[noreturn]] void exit_process(int status) override {
    if (::getpid() != owner) {
      in_child(fmt::format("exit {}", status));
      ::_exit(status);
    }
    note(fmt::format("exit {}", status));
    throw Exited{status};
  }
  void note(std::string s) {
    std::lock_guard lock(mu);
    events.push_back(std::move(s));
  }
  // What forked children did, one line each, in a file they share with this process.
  void in_child(const std::string& what) {
    if (::getpid() == owner) return;
    const std::string line = what + "\n";
    (void)!::write(child_fd, line.data(), line.size());
  }
  std::string child_log() const {
    std::string all(4096, '\0');
    // pread reads from offset 0 without moving the file position that the children share. At most
    // 4096 bytes are returned, and a failed read gives an empty log.
    const ssize_t n = ::pread(child_fd, all.data(), all.size(), 0);
    all.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return all;
  }
  FakeProcess() {
    char tmpl[] = "/tmp/vorn_worker_test_XXXXXX";
    // The file is unlinked as soon as it is open, so nothing is left behind however a child ends.
    // The descriptor survives fork, and append mode puts each child's line at the end, where the
    // parent can read it although their memory is separate.
    child_fd = ::mkstemp(tmpl);
    ::unlink(tmpl);
    ::fcntl(child_fd, F_SETFL, O_APPEND);
  }
  ~FakeProcess() override { ::close(child_fd); }
  int child_fd = -1;

  const pid_t owner = ::getpid();
  std::mutex mu;
  std::string name;
  std::vector<bool> bases;
  std::vector<std::optional<std::chrono::nanoseconds>> kicks;
  std::vector<db::Span> spans;
  std::vector<std::string> events;
};

// The plugin: results by name from a script, the order of runs in a file that children
// append to, real forks.
class FakeHooks final : public WorkerHooks {
 public:
  using Script = std::function<uint8_t(const WorkerTask&, uint64_t span_flags)>;
  explicit FakeHooks(Script script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/vorn_worker_test_XXXXXX";
    // Children inherit this same open file description and with it one shared write offset, so
    // lines from parent and children follow each other without append mode. Reading must go
    // through pread, as order() does, or the offset would move.
    order_fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
  }
  ~FakeHooks() override { ::close(order_fd_); }
  int32_t fork(std::string label, std::optional<std::string>, std::string kind, std::optional<db::RestartEvent>,
               std::optional<db::Span>, bool) override {
    // Recorded before the fork so that the parent's list holds the entry. Something added only in
    // the child would be lost with the child's copy of the memory.
    forks.push_back(label + " " + kind);
    const pid_t pid = ::fork();
    if (pid < 0) throw vorn::Error("fork failed");
    // Runs in the child before fork() returns to the worker, so whatever it sets up is in place
    // before the child runs its first test.
    if (pid == 0 && child_setup) child_setup();
    return pid;
  }
  void run_in_thread(std::string, std::function<void()>) override {}
  void seed_isolated_paths(uint64_t) override {}
  void init_worker(uint64_t, bool) override {
    if (!init_error.empty()) throw vorn::Error(init_error);
  }
  void close_worker() override { ++closes; }
  TestRunOutput run_test(const WorkerTask& item, std::optional<std::string> next, db::Span span,
                         StartNotify notify) override {
    // The start notice and the line in the order file both come before the script is called. A
    // script that throws or kills its process therefore still counts as started and still appears
    // in order().
    notify();
    const std::string line = item.name + "\n";
    (void)!::write(order_fd_, line.data(), line.size());
    // These vectors live in ordinary memory, so only runs in the owning process are recorded.
    // Tests about forked runs have to use order() instead.
    if (::getpid() == owner) {
      std::lock_guard lock(mu);
      nexts.push_back(next.value_or("-"));
      test_spans.push_back(span);
    }
    // The script's return value becomes the span's result, which the worker then takes as the
    // outcome of the test. An exception from the script passes straight through to the worker.
    span.result = script_(item, span.flags);
    return {{'r', 'p'}, std::move(span)};
  }
  void finish_batch() override { ++finish_batches; }

  // Names run so far, in order, by any process.
  std::vector<std::string> order() const {
    std::string all(4096, '\0');
    const ssize_t n = ::pread(order_fd_, all.data(), all.size(), 0);
    all.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::vector<std::string> out;
    size_t start = 0;
    // Splits at newlines and drops a last piece without one: "a\nb\n" gives a and b. Like the
    // child log, it sees only the first 4096 bytes, which is plenty for the short names used here.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(all.substr(start, nl - start));
    return out;
  }

  const pid_t owner = ::getpid();
  std::function<void()> child_setup;  // what the extension module's fork does in the child
  std::string init_error;
  std::mutex mu;
  std::vector<std::string> forks, nexts;
  std::vector<db::Span> test_spans;
  int closes = 0, finish_batches = 0;

 private:
  Script script_;
  int order_fd_ = -1;
};

uint8_t always_ok(const WorkerTask&, uint64_t) { return sr::kOk; }

// Wires a real Worker to the fakes and keeps the vassal's end of the channel. The worker is
// declared last and so destroyed first, while the process, the hooks and the vassal end still
// exist. `conn` is a borrowed pointer into the connection the worker owns and is valid only as
// long as the worker is.
struct Rig {
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
  std::shared_ptr<FakeHooks> hooks;
  ScriptedConn* conn = nullptr;
  UniqueFd vassal;
  std::unique_ptr<Worker> worker;

  explicit Rig(std::vector<std::function<hub::ReadResult()>> reads, FakeHooks::Script script = always_ok,
               bool forked = true, uint64_t num = 2, WorkerSettings settings = {}) {
    hooks = std::make_shared<FakeHooks>(std::move(script));
    process->settings_ = settings;
    // The `forked` argument decides this field, so a `threaded` value given in `settings` has no
    // effect.
    process->settings_.threaded = !forked;
    auto c = std::make_unique<ScriptedConn>(std::move(reads));
    conn = c.get();
    ChannelPair pair = make_channel_pair();
    vassal = std::move(pair.vassal);
    worker = Worker::create(process, num, 1, std::move(c), hooks, std::move(pair.worker));
  }
  // Every frame the worker wrote on the vassal channel so far.
  std::vector<Worker2VassalMsg> vassal_frames() {
    std::vector<uint8_t> buf;
    std::vector<Worker2VassalMsg> out;
    for (;;) {
      while (auto m = take_worker2vassal(buf)) out.push_back(*m);
      if (recv_more(vassal.get(), buf) == RecvMore::NoData) break;
    }
    return out;
  }
};

std::string kind_of(const scheduler::Worker2SchedMsg& m) {
  // Indexed by the position of the variant's alternative, so the names must stay in the order in
  // which Worker2SchedMsg lists its alternatives.
  static const char* kNames[] = {"started", "finished", "request", "init_failed", "batch", "recycling", "ext"};
  return kNames[m.index()];
}

// ---- creation ----

TEST(WorkerCreate, HelloReplies) {
  struct Case {
    const char* what;
    std::function<hub::ReadResult()> read;
    // Looked for in the whole error chain rather than the top message alone, since the wrapping
    // context and the cause may sit at different levels.
    const char* error;  // nullptr: created
  };
  const Case cases[] = {
      {"reply and a packed CPU list", reply({hello(), body(scheduler::Sched2WorkerMsg(scheduler::s2w::SetAffinity{{0}}))}), nullptr},
      {"already closed", reply({hello(true)}), "already closed in hello reply"},
      {"byte 2", reply({hub::Bytes::copy(std::vector<uint8_t>{2})}), "parsing worker hello reply"},
      {"empty body", reply({hub::Bytes()}), "parsing worker hello reply"},
      {"closed connection", [] { return hub::ReadResult::closed(); }, "waiting for worker hello reply"},
      {"nothing", nothing(), "no data in worker hello reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelPair pair = make_channel_pair();
    auto conn = std::make_unique<ScriptedConn>(std::vector<std::function<hub::ReadResult()>>{c.read});
    auto process = std::make_shared<FakeProcess>();
    auto hooks = std::make_shared<FakeHooks>(always_ok);
    if (c.error == nullptr) {
      auto w = Worker::create(process, 4, 3, std::move(conn), hooks, std::move(pair.worker));
      // The second number is left out of the name when it is 1 and added after a dot when it is
      // higher: 4 and 3 give jw4.3, while 4 and 1 give jw4.
      EXPECT_EQ(w->name(), "jw4.3");
      EXPECT_EQ(process->name, "jw4.3");  // the base snapshot's label
      continue;
    }
    try {
      // The channel end is moved into create, so on failure create has to drop it. If it stayed
      // open, the vassal would go on waiting for a worker that does not exist.
      Worker::create(process, 4, 1, std::move(conn), hooks, std::move(pair.worker));
      ADD_FAILURE() << "created";
    } catch (const vorn::Error& e) {
      EXPECT_NE(e.chain().find(c.error), std::string::npos) << e.chain();
    }
    // The worker's end is closed: the vassal end reads end-of-file.
    char b;
    EXPECT_EQ(::recv(pair.vassal.get(), &b, 1, 0), 0);
  }
}

TEST(WorkerCreate, MessagesPackedWithTheReplyReachTheLoop) {
  // The assignment arrives in the very read that creation uses for the hello, so the worker has to
  // keep the rest of those messages for its loop. If it dropped them, the script would be empty,
  // the connection would close and finished() would be 0.
  Rig rig({reply({hello(), assign({test_item("t1", 1)})})});
  rig.worker->run_loop();
  EXPECT_EQ(rig.worker->finished(), 1u);
}

TEST(WorkerNames, NamesMainWorkersAndCuts) {
  EXPECT_EQ(worker_name(4, 1), "jw4");
  EXPECT_EQ(worker_name(4, 3), "jw4.3");
  // The first argument is the worker's number and the second the workers per node. With 4 per
  // node, 0 and 8 start a node and are main workers, while 5 is the second worker of its node.
  EXPECT_TRUE(is_main_worker(0, 4));
  EXPECT_TRUE(is_main_worker(8, 4));
  EXPECT_FALSE(is_main_worker(5, 4));
  EXPECT_EQ(cut_utf8(std::string(300, 'a'), 200).size(), 200u);
  EXPECT_EQ(cut_utf8("short", 200), "short");
  // "é" (2 bytes) straddling the cut is left out whole.
  EXPECT_EQ(cut_utf8(std::string(199, 'a') + "\xc3\xa9" + "b", 200), std::string(199, 'a'));
}

TEST(WorkerRun, InitFailureSendsTheCutTextAndDoesNotClose) {
  Rig rig({reply({hello()})});
  // 150 + 60 = 210 bytes of error text, ten more than the 200 the message may carry.
  rig.hooks->init_error = std::string(150, 'x') + std::string(60, 'y');
  try {
    rig.worker->run(false);
    ADD_FAILURE();
  } catch (const WorkerError& e) {
    EXPECT_EQ(e.kind(), WorkerError::Kind::InitFailed);
  }
  auto sent = rig.conn->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The message has to be flushed because run() throws straight after it, and nothing later would
  // push it out. It is also the only message: no work is asked for after a failed init.
  EXPECT_TRUE(sent[0].flush);
  EXPECT_EQ(std::get<scheduler::w2s::InitFailed>(sent[0].msg).error.size(), 200u);
  // close_worker pairs with an init_worker that succeeded, so it is not called here.
  EXPECT_EQ(rig.hooks->closes, 0);
  // The run installed the worker's task context: later tests in this process start clean.
  GlobalCoverage::instance().set_process_task_ctx(nullptr);
  RunContext::clear_thread_slots();
}

// The worker hooks mark each test on the process's task context: the worker installs it
// before init_worker, main exactly for the first worker of a node.
TEST(WorkerRun, InstallsTheProcessTaskContext) {
  // With two workers per node, number 2 is the first worker of its node and number 3 the second,
  // so only number 2 is main.
  for (const auto& [num, main] : {std::pair<uint64_t, bool>{2, true}, {3, false}}) {
    SCOPED_TRACE(num);
    GlobalCoverage::instance().set_process_task_ctx(nullptr);
    Rig rig({reply({hello()})}, always_ok, true, num, WorkerSettings{.workers_per_node = 2});
    // Makes run() stop right after init_worker. A context found afterwards must have been
    // installed before that call, and no test has yet given it a span.
    rig.hooks->init_error = "stop after init";
    EXPECT_THROW(rig.worker->run(false), WorkerError);
    std::shared_ptr<TaskContext> task = GlobalCoverage::instance().process_task();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->worker_num(), static_cast<int32_t>(num));
    EXPECT_EQ(task->is_main(), main);
    EXPECT_FALSE(task->span_id().has_value());
  }
  GlobalCoverage::instance().set_process_task_ctx(nullptr);
}

// ---- the finished message ----

TEST(WorkerFinished, DecodesWhatIsEncodedAndRefusesDamage) {
  CoverageStatsReport stats;
  stats.label = "test workers";
  stats.flushes = 3;
  stats.hot_units = {{"pkg.a[1]", 7}};
  const CoverageMsg cov = cov::BaselineAndDelta{{1, 2, 3}, {4, 5}, {9, 8}};
  // Covers each alternative of the message, and the test result both with and without statistics.
  // An optional field needs both, as its absence is encoded too.
  const WorkerFinishedMsg cases[] = {
      wfin::Test{encode_msg(stats), encode_msg(cov), {'r', 'p'}, 4242},
      wfin::Test{std::nullopt, encode_msg(CoverageMsg(cov::Empty{})), {}, 1},
      wfin::Discovery{12, {"grp", 3, DepClass::Broken}},
      wfin::BatchFinished{encode_msg(CoverageMsg(cov::Delta{{7}, {1}}))},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.index());
    // Each message must come back equal after encoding and decoding, and the same bytes then serve
    // as the starting point for the decoder sweep.
    const std::vector<uint8_t> bytes = encode_worker_finished(m);
    EXPECT_EQ(decode_worker_finished(bytes), m);
    scheduler::testing::sweep_decoder<WorkerFinishedMsg>(bytes, [](std::span<const uint8_t> b) { return decode_worker_finished(b); });
  }
  // A variant above 2, a class above 3, a record that is no coverage message, trailing bytes.
  const std::vector<uint8_t> bad[] = {{3, 0}, {1, 12, 3, 'g', 'r', 'p', 3, 4}, {0, 0, 9, 0, 1}, {2, 0, 0}};
  for (const auto& b : bad) EXPECT_THROW(decode_worker_finished(b), IoError) << fmt::format("{:02x}", fmt::join(b, " "));
}

// ---- the loop ----

TEST(WorkerLoop, TwoTestExchangeInOrder) {
  // The empty read is what brings out the opening "request": the worker finds no work and asks for
  // some. Had the assignment come first, the exchange would begin with "started", as it does in
  // the memory guard test further down.
  Rig rig({reply({hello()}), nothing(), reply({assign({test_item("t1", 1, 30s), test_item("t2", 2)})})}, always_ok,
          true, 2, WorkerSettings{.timeout_grace = 5s});
  rig.worker->run(false);
  std::vector<std::string> kinds;
  std::vector<bool> flushes;
  for (const auto& s : rig.conn->sent()) {
    kinds.push_back(kind_of(s.msg));
    flushes.push_back(s.flush);
  }
  // The last request follows from the empty queue. By then the script is used up, so the blocking
  // read that comes next is answered with a close and run() ends normally.
  EXPECT_EQ(kinds, (std::vector<std::string>{"request", "started", "finished", "started", "finished", "request"}));
  // Each result leaves at once: a later test that kills the worker must not take it along.
  EXPECT_EQ(flushes, (std::vector<bool>{true, true, true, false, true, true}));
  auto sent = rig.conn->sent();
  // The request also reports how many tests have finished so far, here both t1 and t2.
  EXPECT_EQ(std::get<scheduler::w2s::RequestWork>(sent.back().msg).finished, 2u);
  // The first delta carries the base state, the second does not.
  EXPECT_EQ(rig.process->bases, (std::vector<bool>{true, false}));
  const auto& fin = std::get<scheduler::w2s::TaskFinished>(sent[2].msg).msg;
  ASSERT_GE(fin.payload.size(), 3u);
  EXPECT_EQ(fin.payload[0], 0);     // Test
  EXPECT_EQ(fin.payload[1], 0);     // no statistics
  EXPECT_EQ(fin.payload[2], 0xba);  // the delta with the base state
  // Vassal frames: t1 with 35 s, t2 without a time-out, then the end of the batch.
  auto frames = rig.vassal_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(std::get<w2v::TestStarted>(frames[0]), (w2v::TestStarted{{1, {}}, "t1", 35s}));
  EXPECT_EQ(std::get<w2v::TestStarted>(frames[1]), (w2v::TestStarted{{2, {}}, "t2", std::nullopt}));
  // An empty test id says that no test is running any more. It repeats the task id of the last
  // test, and it clears the time-out so the vassal does not go on timing t2.
  EXPECT_EQ(std::get<w2v::TestStarted>(frames[2]), (w2v::TestStarted{{2, {}}, "", std::nullopt}));
  // One batch span, the next names, the watchdog.
  ASSERT_EQ(rig.process->spans.size(), 1u);
  EXPECT_EQ(rig.process->spans[0].type, "test.batch.regular");
  EXPECT_EQ(rig.process->spans[0].name, "jw2.b0");
  EXPECT_EQ(rig.hooks->nexts, (std::vector<std::string>{"t2", "-"}));
  // The worker's own watchdog gets t1's plain 30 s, while the vassal was told 35 s with the grace
  // added. The watchdog can thus act first and the vassal steps in only if it did not. The third
  // kick disarms it after the batch.
  EXPECT_EQ(rig.process->kicks, (std::vector<std::optional<std::chrono::nanoseconds>>{30s, std::nullopt, std::nullopt}));
  EXPECT_EQ(rig.hooks->closes, 1);
  // The result of closing the trace is 1 when no test failed. The next test expects 2 after a
  // failure.
  EXPECT_EQ(rig.process->events.back(), "close_trace 1");
}

TEST(WorkerLoop, SecondBatchSpanAndFailedCloseResult) {
  // The two empty reads keep the second assignment away until the first batch has run dry.
  // Arriving earlier, "bad" could join the first batch and there would be only one batch span.
  Rig rig({reply({hello()}), reply({assign({test_item("a", 1)})}), nothing(), nothing(),
           reply({assign({test_item("bad", 2)})})},
          [](const WorkerTask& t, uint64_t) { return t.name == "bad" ? sr::kFailed : sr::kOk; });
  rig.worker->run(false);
  ASSERT_EQ(rig.process->spans.size(), 2u);
  EXPECT_EQ(rig.process->spans[1].name, "jw2.b1");
  // Each batch ends with the plugin's teardown: the next batch may start anywhere.
  EXPECT_EQ(rig.hooks->finish_batches, 2);
  // One failure in the second batch is enough to change the result of the whole run, although the
  // first batch passed.
  EXPECT_EQ(rig.worker->failed(), 1u);
  EXPECT_EQ(rig.process->events.back(), "close_trace 2");
}

TEST(WorkerLoop, Steals) {
  struct Case {
    size_t queued;
    uint64_t count;
    uint64_t ran;
    int finish_batches;
  };
  // Whichever way the queue empties (stolen, or run to its end), the plugin tears down once.
  for (const Case c : {Case{3, 5, 0, 1}, Case{5, 2, 3, 1}}) {
    SCOPED_TRACE(c.count);
    std::vector<WorkerTask> items;
    for (size_t k = 0; k < c.queued; ++k) items.push_back(test_item("t" + std::to_string(k), k));
    // The assignment and the steal come in one read, so the steal is handled before the first test
    // starts. In separate reads, the number of tests that had already run would depend on when the
    // worker polls.
    Rig rig({reply({hello()}), reply({assign(items), steal(c.count)})});
    rig.worker->run_loop();
    EXPECT_EQ(rig.worker->finished(), c.ran);
    EXPECT_EQ(rig.worker->stolen(), std::min<uint64_t>(c.count, c.queued));
    EXPECT_EQ(rig.hooks->finish_batches, c.finish_batches);
    if (c.ran == 3) {
      // Tests are stolen from the back of the queue: t3 and t4 go, while the ones next in line
      // stay and keep their order.
      EXPECT_EQ(rig.hooks->order(), (std::vector<std::string>{"t0", "t1", "t2"}));
    }
  }
}

TEST(WorkerLoop, MasterClosedWithItemsQueuedRunsNone) {
  // The close comes in the read after the assignment, before t1 starts. Once the master is gone
  // nobody would receive the results, so the queued tests are dropped and the loop ends without an
  // error.
  Rig rig({reply({hello()}), reply({assign({test_item("t1", 1), test_item("t2", 2)})}),
           [] { return hub::ReadResult::closed(); }});
  rig.worker->run_loop();
  EXPECT_EQ(rig.worker->finished(), 0u);
}

TEST(WorkerLoop, UndecodableCommandEndsTheLoop) {
  Rig rig({reply({hello()}), reply({hub::Bytes::copy(std::vector<uint8_t>{9, 9})})});
  // Bytes that decode to no command are an error and not a message to skip, because the worker
  // could not know what work it had missed.
  EXPECT_THROW(rig.worker->run_loop(), vorn::Error);
}

TEST(WorkerTest, SpanFlagsAndTimeouts) {
  WorkerTask t = test_item("x", 1);
  t.select.n_baselines = 0;
  EXPECT_TRUE(test_span_flags(t, 0) & 0x200000);
  t.select.n_baselines = 2;
  t.select.max_marks = 1;
  // Passing all 32 bits shows which of the caller's flags get through. Apart from 0x100000, which
  // comes from max_marks, the result must be 0x8f003f, so the other bits of the argument are
  // masked out.
  const uint64_t f = test_span_flags(t, 0xffffffff);
  EXPECT_TRUE(f & 0x100000);
  EXPECT_FALSE(f & 0x200000);
  EXPECT_EQ(f & ~uint64_t{0x100000}, 0xd001fu | 0x20 | 0x20000 | 0x800000);
  EXPECT_EQ(vassal_timeout(30s, 5s), std::optional<std::chrono::nanoseconds>(35s));
  EXPECT_EQ(vassal_timeout(0s, 5s), std::nullopt);
  // A huge marker saturates instead of overflowing.
  EXPECT_EQ(vassal_timeout(std::chrono::nanoseconds::max() - 1ns, 5s), std::chrono::nanoseconds::max());
}

TEST(WorkerTest, ForkedChildResults) {
  // Builds a wait status as Linux lays it out: the exit code sits in bits 8 to 15, so code 7
  // becomes 0x700. A bare signal number in the low bits, as used for SIGSEGV below, means that the
  // process was ended by that signal.
  auto status_of = [](int exit_status) { return exit_status << 8; };
  EXPECT_EQ(forked_child_result(status_of(7)), sr::kXfail);
  EXPECT_EQ(forked_child_result(status_of(0)), sr::kNotSet);
  // Neither 0 nor an unknown code such as 40 counts as a pass. A child that leaves without
  // reporting a test result must not be taken for a successful one.
  EXPECT_EQ(forked_child_result(status_of(40)), sr::kNotSet);
  EXPECT_EQ(forked_child_result(status_of(13)), sr::kTimeout);
  // Ended by a signal: never NOT_SET.
  EXPECT_EQ(forked_child_result(SIGSEGV), sr::kInternalError);
  // Ties the two steps together: a crash maps to an internal error, and an internal error counts
  // as failed, so a crashed child cannot end up as passed.
  EXPECT_EQ(pass_rule(sr::kInternalError), PassRule::Failed);
}

TEST(WorkerTest, ThreadedWorkerNeverArmsTheWatchdog) {
  // The item does have a 30 s time-out, so an empty kick list shows that the threaded setting
  // alone keeps the watchdog off.
  Rig rig({reply({hello()}), reply({assign({test_item("slow", 1, 30s)})})}, always_ok, /*forked=*/false);
  std::thread th([&] { rig.worker->run(false); });
  th.join();
  EXPECT_TRUE(rig.process->kicks.empty());
  EXPECT_EQ(rig.worker->finished(), 1u);
}

TEST(WorkerTest, ForkedTestChildExitsWithItsResult) {
  Rig rig({reply({hello()})}, [](const WorkerTask&, uint64_t) { return sr::kXfail; });
  // The result travels back as the child's exit status: the child leaves with 7 and the parent
  // turns that into xfail again.
  EXPECT_EQ(rig.worker->run_test_forked(test_item("x", 1), 0), sr::kXfail);
  // The child told the vassal only; the master saw nothing of it.
  EXPECT_TRUE(rig.conn->sent().empty());
  ASSERT_EQ(rig.vassal_frames().size(), 1u);
  // Its telemetry was flushed (the tracer threads stopped) before it ended.
  EXPECT_EQ(rig.process->child_log(), "stop\nexit 7\n");
}

// ---- memory guard and restarts ----

TEST(WorkerMemory, GuardAtTheLimit) {
  struct Case {
    uint64_t limit;
    int64_t growth_kib;
    bool forked;
    bool exits;
  };
  // The limit is in MB and the growth in KiB: 512000 / 1024 is exactly 500 and is still allowed,
  // while 512103 / 1024 is about 500.1 and is over. A limit of 0 turns the guard off, and a
  // threaded worker is not measured, however large the growth.
  const Case cases[] = {{500, 512000, true, false},  // 500.0
                        {500, 512103, true, true},   // 500.1
                        {0, 1 << 30, true, false},
                        {500, 1 << 30, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.growth_kib);
    Rig rig({reply({hello()}), reply({assign({test_item("t1", 1)})})}, always_ok, c.forked, 2,
            WorkerSettings{.max_worker_mem_mb = c.limit});
    rig.process->growth_kib = c.growth_kib;
    // The guard measures at most once a second. Ageing the worker by 2 s makes a measurement due
    // before the first test, without a real wait.
    rig.worker->age(2s);
    try {
      rig.worker->run_loop();
      EXPECT_FALSE(c.exits);
      EXPECT_EQ(rig.worker->finished(), 1u);
    } catch (const Exited& e) {
      EXPECT_TRUE(c.exits);
      EXPECT_EQ(e.status, 9);
      // The test was not run; queued messages left before the exit.
      EXPECT_TRUE(rig.hooks->order().empty());
      EXPECT_EQ(rig.conn->log().back(), "shutdown");
      EXPECT_EQ(rig.process->events, (std::vector<std::string>{"measure", "close_session 5", "exit 9"}));
    }
    const bool measured = !rig.process->events.empty() && rig.process->events.front() == "measure";
    // Also checks that no measurement is made when its outcome could not matter, that is, without
    // a limit or in a threaded worker.
    EXPECT_EQ(measured, c.limit != 0 && c.forked);
  }
}

TEST(WorkerMemory, GuardShutsTheConnectionDownBeforeExiting) {
  // t1 finishes (its message flushed); the growth passes the limit before t2.
  Rig* self = nullptr;
  // The script needs the rig that is still being built here, so it goes through `self`. The
  // pointer is set right after construction and the script runs only inside run_loop, so it is not
  // used while null.
  Rig rig({reply({hello()}), reply({assign({test_item("t1", 1), test_item("t2", 2)})})},
          [&](const WorkerTask&, uint64_t) {
            // 20 * 1024 KiB is 20 MB against a limit of 10 MB. The growth starts at 0, so t1 gets
            // past the guard and only the check before t2 sees the higher value.
            self->process->growth_kib = 20 * 1024;
            self->worker->age(2s);
            return sr::kOk;
          },
          true, 2, WorkerSettings{.max_worker_mem_mb = 10});
  self = &rig;
  try {
    rig.worker->run_loop();
    ADD_FAILURE() << "no exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 9);
  }
  EXPECT_EQ(rig.hooks->order(), (std::vector<std::string>{"t1"}));
  // started t1, finished t1, then the shutdown that makes whatever is queued leave.
  EXPECT_EQ(rig.conn->log(), (std::vector<std::string>{"send", "send", "shutdown"}));
  // t1's result was flushed before the guard ended the worker, so stopping before t2 does not lose
  // it.
  EXPECT_TRUE(rig.conn->sent().back().flush);
}

TEST(WorkerRestart, HandshakeTiming) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<Vassal2WorkerMsg>> during;  // sent by the vassal while a test runs
    int offers;
    std::optional<std::string> restart_after;  // the last test run
  };
  const Case cases[] = {
      {"request then confirm", {{"t1", {v2w::RequestRestart{}}}, {"t2", {v2w::ConfirmRestart{}}}}, 1, "t2"},
      {"both at once", {{"t1", {v2w::RequestRestart{}, v2w::ConfirmRestart{}}}}, 0, "t1"},
      {"nothing", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script captures this by reference, because the descriptor exists only once the rig is
    // built. It is filled in before run_loop starts the first test.
    int vassal_fd = -1;
    Rig rig({reply({hello()}), reply({assign({test_item("t1", 1), test_item("t2", 2), test_item("t3", 3)})})},
            [&](const WorkerTask& t, uint64_t) {
              // The messages are written while the test runs, so they are already in the socket
              // when the worker looks at the channel after that test.
              if (auto it = c.during.find(t.name); it != c.during.end())
                for (const auto& m : it->second) send(vassal_fd, m);
              return sr::kOk;
            });
    vassal_fd = rig.vassal.get();
    try {
      rig.worker->run_loop();
      EXPECT_FALSE(c.restart_after);
    } catch (const Exited& e) {
      EXPECT_EQ(e.status, 0);
      ASSERT_TRUE(c.restart_after);
      // Tests still queued at the restart are not run, so the last name in the order file shows
      // where the worker stopped.
      EXPECT_EQ(rig.hooks->order().back(), *c.restart_after);
      EXPECT_EQ(kind_of(rig.conn->sent().back().msg), "recycling");
    }
    int offers = 0;
    std::optional<db::RestartEvent> ev;
    for (const auto& f : rig.vassal_frames()) {
      // Adds the bool as 0 or 1. Both the offers and the restart event come out of this one pass,
      // because reading the frames consumes them.
      offers += std::holds_alternative<w2v::OfferRestart>(f);
      if (auto* r = std::get_if<w2v::Restarting>(&f)) ev = r->event;
    }
    EXPECT_EQ(offers, c.offers);
    if (c.restart_after) {
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->reason, db::RestartReason(db::restart::MemoryRecycleRequest{}));
      EXPECT_EQ(ev->prev_total_rss_mb, 0.0f);  // cgroup unreadable
      EXPECT_EQ(ev->prev_own_rss_mb, 2.0f);
    }
  }
}

TEST(WorkerRestart, UptimeRecycleIsStrict) {
  // With a minimum of 3600 s, a worker aged 3599 s goes on and one aged 3601 s recycles with
  // status 0. The second of distance on either side leaves room for the time the test itself
  // takes.
  for (const auto extra : {-1s, 1s}) {
    Rig rig({reply({hello()}), reply({assign({test_item("t1", 1)})})}, always_ok, true, 2,
            WorkerSettings{.min_uptime_for_voluntary_restart = 3600s});
    rig.worker->age(3600s + std::chrono::nanoseconds(extra));
    try {
      rig.worker->run_loop();
      EXPECT_LT(extra, 0s);
    } catch (const Exited& e) {
      EXPECT_GT(extra, 0s);
      EXPECT_EQ(e.status, 0);
    }
  }
}

// ---- the engine's process: live session, tracer, memory readings ----

using testing::LockedSession;

// Runs `body` in a forked child with a tracer identity of its own; the child's exit status.
int in_worker_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 1 if the setup or the body throws, so an exception in the child shows up as a failed
    // status.
    int code = 1;
    try {
      tracer::Tracer& t = tracer::Tracer::instance();
      tracer::TracerConfig config;
      config.capture_console = false;  // the child's failures stay on this program's output
      t.set_config(config, false);
      t.setup_post_fork("jw1", std::nullopt, "worker", std::nullopt, {});
      code = body();
    } catch (...) {
    }
    std::fflush(stdout);  // the child's failures
    ::_exit(::testing::Test::HasFailure() ? 100 : code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives 128 plus the signal number, as a shell reports it. This keeps
  // it apart from the small exit codes the callers expect, such as 0, 9 and 77.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WorkerProcessTest, SettingsFromTheRunSettings) {
  live::RunConfig run;
  run.duration_a = 5s;
  run.duration_c = 90s;
  run.max_worker_mem_mb = 300;
  LockedSession session(run);
  session.lang.inner().trace_worker_items = true;
  // The settings come from two places: threading and workers per node from the facts given here,
  // the time limits and the memory limit from the run's configuration, and item tracing from the
  // language session.
  SessionWorkerProcess process(session.access(), {.threaded = true, .workers_per_node = 4});
  const WorkerSettings s = process.settings();
  EXPECT_TRUE(s.threaded);
  EXPECT_EQ(s.workers_per_node, 4u);
  // duration_a becomes the grace added to a test's time-out, and duration_c the uptime needed
  // before a voluntary restart. The two values differ so that a mix-up would show.
  EXPECT_EQ(s.timeout_grace, 5s);
  EXPECT_EQ(s.min_uptime_for_voluntary_restart, 90s);
  EXPECT_EQ(s.max_worker_mem_mb, 300u);
  EXPECT_TRUE(s.trace_items);
  EXPECT_TRUE(session.lang.inner().pgraph.delta.has_value()) << "the graph records deltas";
  // The control group's memory from the given roots; a missing one is an error.
  EXPECT_THROW(SessionWorkerProcess(session.access(), {}, {"/nonexistent", "/nonexistent"}).cgroup_memory_bytes(),
               vorn::Error);
}

// A test that touches real pages grows the worker's private memory over its base: above the
// limit the next test is not run and the worker ends with 9; below it both run.
TEST(WorkerProcessTest, RealPagesReachTheMemoryGuard) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's tracer may start threads";
#endif
  struct Case {
    uint64_t limit_mb;
    int status;
    std::vector<std::string> ran;
  };
  // The "grow" test adds 64 MB of touched memory. That is over the limit of 16, so the worker
  // exits with 9 before t2, and under the limit of 4096, so both tests run and the child returns
  // 0.
  for (const Case& c : {Case{16, 9, {"grow"}}, Case{4096, 0, {"grow", "t2"}}}) {
    SCOPED_TRACE(c.limit_mb);
    Worker* self = nullptr;
    // Keeps the block alive after the test returns. If it were freed at once, its pages could be
    // gone again by the time the guard measures before t2.
    std::vector<std::unique_ptr<char[]>> kept;
    // The hooks are created before the fork so that parent and child share the order file. The
    // child fills `kept` and `self` in its own memory, and the parent's copies stay empty.
    auto hooks = std::make_shared<FakeHooks>([&](const WorkerTask& t, uint64_t) {
      if (t.name == "grow") {
        constexpr size_t kBytes = size_t{64} << 20;
        kept.push_back(std::make_unique<char[]>(kBytes));
        // Writing to every page makes the memory really resident and private to the process.
        // Address space that is only reserved would not count as growth.
        std::memset(kept.back().get(), 1, kBytes);
      }
      self->age(2s);  // the guard measures at most once a second
      return sr::kOk;
    });
    const int status = in_worker_child([&] {
      live::RunConfig run;
      run.max_worker_mem_mb = c.limit_mb;
      LockedSession session(run);
      auto process = std::make_shared<SessionWorkerProcess>(session.access(), WorkerProcessFacts{});
      // Built inside the child, so this process is the connection's owner and its sends are
      // accepted.
      auto conn = std::make_unique<ScriptedConn>(std::vector<std::function<hub::ReadResult()>>{
          reply({hello()}), reply({assign({test_item("grow", 1), test_item("t2", 2)})})});
      ChannelPair pair = make_channel_pair();
      auto w = Worker::create(process, 1, 1, std::move(conn), hooks, std::move(pair.worker));
      self = w.get();
      w->run_loop();
      return 0;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(hooks->order(), c.ran);
  }
}

// ---- dependency discovery, in real forked children ----

WorkerTask group(std::vector<std::string> names, TaskId id = {12, 7}) {
  WorkerTask g;
  g.kind = WorkerTaskKind::DiscoveryBatch;
  g.name = "grp";
  g.task_id = id;
  for (size_t k = 0; k < names.size(); ++k) g.items.push_back(test_item(names[k], 100 + k));
  return g;
}

// The bits of run 2 are contained in those of run 1, so the order of the checks matters: 0xc0000 &
// 0x40000 is not zero either. run_of therefore compares the whole run 1 mask first, then the
// single bit, and takes everything else as run 3.
constexpr uint64_t kRun1 = 0xc0000, kRun2 = 0x40000;
int run_of(uint64_t flags) { return (flags & kRun1) == kRun1 ? 1 : (flags & kRun2) ? 2 : 3; }

struct DiscoveryOutcome {
  wfin::Discovery report;
  uint8_t result = 0;
  std::string classification;
  std::vector<std::string> order;
  TaskId task_id;
};

// Runs one group through a complete worker and collects the outcome from the master's side.
// Without a finished message, the fields would keep their defaults and the comparisons in the
// caller would fail.
DiscoveryOutcome discover(std::vector<std::string> names, FakeHooks::Script script) {
  Rig rig({reply({hello()}), reply({assign({group(std::move(names))})})}, std::move(script));
  rig.worker->run_loop();
  DiscoveryOutcome out;
  for (const auto& s : rig.conn->sent()) {
    if (auto* f = std::get_if<scheduler::w2s::TaskFinished>(&s.msg)) {
      MsgReader r(f->msg.payload);
      // The payload starts with the index of its alternative, and 1 is the discovery report. The
      // report's own fields follow and are read straight into `out.report`.
      EXPECT_EQ(r.get_varint<uint32_t>(), 1u);
      r.get(out.report);
      out.result = f->msg.span.result;
      out.task_id = f->msg.task_id;
      for (const auto& [k, v] : f->msg.span.attribs)
        if (k == "classification") out.classification = v;
    }
  }
  out.order = rig.hooks->order();
  return out;
}

TEST(WorkerDiscovery, Classification) {
  using Script = FakeHooks::Script;
  struct Case {
    const char* what;
    std::vector<std::string> names;
    Script script;
    DepClass cls;
    uint8_t result;
    std::vector<std::string> order;
  };
  // Builds a script in which one named test fails in the given runs only. The lambda captures by
  // value because it outlives the arguments of this call.
  auto fail_in = [](std::string name, std::set<int> runs, uint8_t bad = sr::kFailed) -> Script {
    return [=](const WorkerTask& t, uint64_t flags) {
      return t.name == name && runs.count(run_of(flags)) ? bad : sr::kOk;
    };
  };
  // Run 1 goes through the names in reverse, each in its own child; run 2 goes forward, again one
  // child each; run 3 goes forward in a single child. A run stops at its first failure and the
  // next one begins. The run that passes decides the class: no dependencies, external, in-process,
  // or broken if none does. For {a, b} with b failing in runs 1 and 2, the order is b, then a b,
  // then a b.
  const Case cases[] = {
      {"empty group", {}, always_ok, DepClass::NoDependencies, sr::kOk, {}},
      {"reverse order, b flaky",
       {"a", "b", "c"},
       [](const WorkerTask& t, uint64_t) { return t.name == "b" ? sr::kOkFlaky : sr::kOk; },
       DepClass::NoDependencies,
       sr::kOkFlaky,
       {"c", "b", "a"}},
      {"c fails alone first", {"a", "b", "c"}, fail_in("c", {1}), DepClass::ExternalDeps, sr::kOk,
       {"c", "a", "b", "c"}},
      {"skips, xfail and killed pass", {"a", "b"},
       [](const WorkerTask& t, uint64_t) { return t.name == "a" ? sr::kXfail : sr::kKilled; },
       DepClass::NoDependencies, sr::kOk, {"b", "a"}},
      {"in-process run passes", {"a", "b"}, fail_in("b", {1, 2}), DepClass::InProcDeps, sr::kOk,
       {"b", "a", "b", "a", "b"}},
      {"in-process run flaky", {"a", "b"},
       [](const WorkerTask& t, uint64_t f) {
         return run_of(f) < 3 ? (t.name == "b" ? sr::kTimeout : sr::kOk) : (t.name == "a" ? sr::kOkFlaky : sr::kOk);
       },
       DepClass::InProcDeps, sr::kOkFlaky, {"b", "a", "b", "a", "b"}},
      {"in-process run fails (2)", {"a", "b"}, fail_in("a", {1, 2, 3}), DepClass::Broken, sr::kError,
       {"b", "a", "a", "a"}},
      {"in-process run errors (9)", {"a"},
       [](const WorkerTask&, uint64_t f) -> uint8_t {
         if (run_of(f) == 3) throw vorn::Error("plugin broke");
         return sr::kError;
       },
       DepClass::Broken, sr::kError, {"a", "a", "a"}},
      {"crashing child never passes", {"a"},
       [](const WorkerTask&, uint64_t) -> uint8_t {
         ::signal(SIGSEGV, SIG_DFL);
         ::raise(SIGSEGV);
         return sr::kOk;
       },
       DepClass::Broken, sr::kError, {"a", "a", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DiscoveryOutcome out = discover(c.names, c.script);
    EXPECT_EQ(out.report.group.dep_class, c.cls);
    EXPECT_EQ(out.report.group.n_tests, c.names.size());
    EXPECT_EQ(out.report.group.name, "grp");
    EXPECT_EQ(out.report.task_id, 12u);
    EXPECT_EQ(out.task_id, (TaskId{12, 7}));
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.classification, dep_class_name(c.cls));
    EXPECT_EQ(out.order, c.order);
  }
}

TEST(WorkerDiscovery, ChildrenTellTheVassalAndTheNextNames) {
  // a passes only in run 3. Being last in the reverse order and first in the forward order, it
  // lets run 1 go through all three names and stops run 2 at once.
  Rig rig({reply({hello()}), reply({assign({group({"a", "b", "c"})})})},
          [](const WorkerTask& t, uint64_t f) { return run_of(f) < 3 && t.name == "a" ? sr::kFailed : sr::kOk; });
  rig.worker->run_loop();
  // Run 1 stops at a (the last of c, b, a); run 2 at a; run 3 runs a, b, c in one child.
  EXPECT_EQ(rig.hooks->order(), (std::vector<std::string>{"c", "b", "a", "a", "a", "b", "c"}));
  int started = 0;
  for (const auto& f : rig.vassal_frames())
    if (auto* s = std::get_if<w2v::TestStarted>(&f); s && !s->test_id.empty()) ++started;
  // 3 starts in run 1, 1 in run 2 and 3 in run 3. Frames with an empty test id mark an end and are
  // not counted. The children write to the channel end they inherited, so all of it arrives at the
  // same vassal socket.
  EXPECT_EQ(started, 7);
  // The last fork is the one child of run 3, which has its own label because it runs the whole
  // group.
  EXPECT_EQ(rig.hooks->forks.back(), "dfork worker");
  // Only the group's report reached the master.
  int finished = 0;
  for (const auto& s : rig.conn->sent()) finished += kind_of(s.msg) == "finished";
  EXPECT_EQ(finished, 1);
}

// The discovery spans are open in the worker while its children run: each child's tracer
// continues the innermost one (the fork starts the continuation), so its test spans nest in
// the run that forked it.
TEST(WorkerDiscovery, ChildrenContinueTheRunsSpans) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the child's tracer may start threads";
#endif
  char tmpl[] = "/tmp/vorn_worker_test_XXXXXX";
  const int lines_fd = ::mkstemp(tmpl);
  ::unlink(tmpl);
  ::fcntl(lines_fd, F_SETFL, O_APPEND);
  // Every test child writes its name, its run and the spans open around its test.
  auto hooks = std::make_shared<FakeHooks>([&](const WorkerTask& t, uint64_t flags) {
    // Read while the test is running, so the list holds the spans open at that moment, outermost
    // first and joined with "/".
    const std::string open = tracer::with_trace_context([](tracer::TraceContext& c) {
      std::vector<std::string> types;
      for (const auto& f : c.stack) types.push_back(f.span.type + ":" + f.span.name);
      return fmt::format("{}", fmt::join(types, "/"));
    });
    const std::string line = fmt::format("{} {} {}\n", t.name, run_of(flags), open);
    (void)!::write(lines_fd, line.data(), line.size());
    return run_of(flags) < 3 && t.name == "a" ? sr::kFailed : sr::kOk;
  });
  hooks->child_setup = [] {
    if (auto cont = tracer::Tracer::instance().setup_post_fork("child", std::nullopt, "worker", std::nullopt, {}))
      static_cast<void>(new tracer::SpanRef(tracer::enter_span(*cont)));  // open for the child's life
  };
  const int status = in_worker_child([&] {
    // An earlier test of this program installed the coverage switchboard, whose run contexts
    // now decide the current trace context: not this child's fresh root.
    if (tracer::current_trace_context() != tracer::Tracer::instance().root_context()) return 77;
    live::RunConfig run;
    // Sets the uptime needed for a voluntary restart far above the length of this test, so the
    // worker doesn't recycle and end before it returns 0.
    run.duration_c = 1h;
    LockedSession session(run);
    auto process = std::make_shared<SessionWorkerProcess>(session.access(), WorkerProcessFacts{});
    auto conn = std::make_unique<ScriptedConn>(
        std::vector<std::function<hub::ReadResult()>>{reply({hello()}), reply({assign({group({"a", "b"})})})});
    ChannelPair pair = make_channel_pair();
    auto w = Worker::create(process, 1, 1, std::move(conn), hooks, std::move(pair.worker));
    w->run_loop();
    return 0;
  });
  if (status == 77) {
    ::close(lines_fd);
    GTEST_SKIP() << "the trace context is resolved by run contexts of earlier tests";
  }
  EXPECT_EQ(status, 0);
  std::string all(4096, '\0');
  all.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(lines_fd, all.data(), all.size(), 0))));
  ::close(lines_fd);
  EXPECT_EQ(all,
            "b 1 discovery.reverse:grp\n"
            "a 1 discovery.reverse:grp\n"
            "a 2 discovery.forked:grp\n"
            "a 3 discovery.batch:grp/discovery.inproc:grp\n"
            "b 3 discovery.batch:grp/discovery.inproc:grp\n");
}

// ---- on loopback: a scripted master on the real transport ----

int first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// What the scripted master saw: the messages in arrival order and what its syncer said.
struct MasterLog {
  std::vector<scheduler::Worker2SchedMsg> got;
  std::vector<std::string> errors;
};

// Answers the hello; on the first work request assigns [t1, t2]; on the second sends a CPU
// list, assigns [t3, t4, t5] and steals 2 back; closes on the third. Every finished test's
// coverage is merged into `master` by a syncer of the connection.
MasterLog scripted_master(hub::DirectSocketHub& hub, live::LangSession& master) {
  MasterLog log;
  Uuid process;
  int requests = 0;
  std::unique_ptr<live::CoverageSyncer> syncer;
  // Errors are collected and not thrown, so that the exchange still runs to its end and the worker
  // is not left waiting. expect_merged later requires the list to be empty.
  auto merge = [&](const scheduler::TaskFinishedMsg& fin) {
    try {
      const WorkerFinishedMsg payload = decode_worker_finished(fin.payload);
      const auto* test = std::get_if<wfin::Test>(&payload);
      if (test == nullptr) return;
      const CoverageMsg cov = decode_msg_exact<CoverageMsg>(test->coverage);
      // The first result carries the worker's base graph along with its delta. The base has to be
      // merged first, because the deltas build on it. Results that hold only a delta rely on that
      // earlier merge, and an empty coverage message matches neither branch.
      if (const auto* first = std::get_if<cov::BaselineAndDelta>(&cov)) {
        syncer->sync_baseline(first->graph);
        syncer->sync_delta_buf(first->delta);
      } else if (const auto* d = std::get_if<cov::Delta>(&cov)) {
        syncer->sync_delta_buf(d->delta);
      }
    } catch (const vorn::Error& e) {
      log.errors.push_back(e.chain());
    }
  };
  // Bounds the whole exchange, so that a worker that hangs makes the test fail instead of blocking
  // it for good.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& e : hub.poll(50ms, {})) {
      if (e.kind == hub::PollEvent::Kind::Hello) {
        process = e.hello.process_uuid;
        syncer = live::CoverageSyncer::create("worker #2", master);
        // False in the hello reply says that the master is open, and only then does the worker
        // start its loop. The syncer is created before this, so it exists when the first result
        // arrives.
        hub.send(e.hello.key, process, encode_msg(false));
      } else if (e.kind == hub::PollEvent::Kind::Message) {
        log.got.push_back(scheduler::decode_worker2sched(e.data.span()));
        if (const auto* f = std::get_if<scheduler::w2s::TaskFinished>(&log.got.back())) merge(f->msg);
        if (!std::holds_alternative<scheduler::w2s::RequestWork>(log.got.back())) continue;
        auto send = [&](scheduler::Sched2WorkerMsg m) { hub.send(e.key, process, encode_msg(m)); };
        ++requests;
        if (requests == 1) {
          send(scheduler::s2w::AssignWork{scheduler::QueueId::Regular, {test_item("t1", 1, 30s), test_item("t2", 2)}});
        } else if (requests == 2) {
          send(scheduler::s2w::SetAffinity{{static_cast<uint64_t>(first_allowed_cpu())}});
          send(scheduler::s2w::AssignWork{scheduler::QueueId::NodeMutex,
                                          {test_item("t3", 3), test_item("t4", 4), test_item("t5", 5)}});
          // Takes two of the three tests just assigned from the back, so only t3 should run.
          send(scheduler::s2w::StealWork{2});
        } else {
          hub.close_client(e.key, process);
          return log;
        }
      } else if (e.kind == hub::PollEvent::Kind::Disconnected) {
        return log;
      }
    }
  }
  ADD_FAILURE() << "the worker never hung up";
  return log;
}

// The worker's connection with one test-side rule: after the second work request, the
// master's three answers are awaited (up to 30 s) before the worker runs anything, so that
// the steal finds the batch it belongs to whatever the transport's timing.
class AwaitingConn final : public hub::ClientConn {
 public:
  explicit AwaitingConn(std::unique_ptr<hub::ClientConn> inner) : inner_(std::move(inner)) {}
  void send(hub::Bytes message, bool flush) override {
    // Each outgoing message is decoded to find the second work request. The count of 3 stands for
    // the answers scripted_master gives to it: the CPU list, the assignment and the steal.
    if (std::holds_alternative<scheduler::w2s::RequestWork>(scheduler::decode_worker2sched(message.span())) &&
        ++requests_ == 2)
      awaited_ = 3;
    inner_->send(std::move(message), flush);
  }
  hub::ReadResult read(std::optional<std::chrono::nanoseconds> timeout) override {
    // While answers are outstanding, a poll with a zero time-out is stretched to 30 s, so the
    // worker waits instead of starting t3 early. A read without a time-out already waits and is
    // left as it is.
    if (awaited_ > 0 && timeout) timeout = std::max<std::chrono::nanoseconds>(*timeout, 30s);
    hub::ReadResult r = inner_->read(timeout);
    // One read can deliver several messages, and each of them counts. The min keeps the unsigned
    // counter from wrapping below zero when a read brings more than were awaited.
    if (r.kind == hub::ReadResult::Kind::Messages) awaited_ -= std::min<size_t>(awaited_, r.messages.size());
    return r;
  }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::unique_ptr<hub::ClientConn> inner_;
  int requests_ = 0;
  size_t awaited_ = 0;
};

// The engine's process, except that a worker on a thread of the test program leaves the
// program's own trace context open.
class LoopbackProcess final : public SessionWorkerProcess {
 public:
  LoopbackProcess(SessionAccess session, bool threaded)
      : SessionWorkerProcess(std::move(session), {.threaded = threaded}), threaded_(threaded) {}
  void close_trace(uint8_t result) override {
    // A threaded worker shares the trace context with the test program, and closing it here would
    // end the context for the tests that follow. A forked worker has its own and closes it as
    // usual.
    if (!threaded_) SessionWorkerProcess::close_trace(result);
  }

 private:
  bool threaded_;
};

// A worker whose tests record coverage in its own live graph, as the session's probes would.
void run_worker_on(const std::string& addr, bool forked) {
  live::RunConfig run;
  run.duration_c = 1h;  // no recycling after a batch
  LockedSession session(run);
  pgraph::PGraph& g = session.lang.inner().pgraph;
  pgraph::ModuleEnv* env = pgraph::merge_testing::add_env(g);
  std::vector<pgraph::SourceModuleCore*> mods;
  for (const auto& spec : live::testing::graph_modules()) mods.push_back(pgraph::merge_testing::add_source_module(g, env, spec));
  auto hooks = std::make_shared<FakeHooks>([&](const WorkerTask& t, uint64_t) {
    // The task id picks the module, so the tests spread over the graph: with at least two modules,
    // t1 records in the second one.
    pgraph::SourceModuleCore* m = mods[t.task_id.id % mods.size()];
    // The span is written straight into the worker's graph, which tracks its changes. The worker's
    // next delta then carries it to the master, with no real probes involved.
    pgraph::CoverageSpan* span = g.get_span("test", t.name, 0x20);
    span->collector.add_callee(pgraph::merge_testing::unit(m, 1));
    span->collector.add_probe_hit(m, 1);
    span->result = pgraph::SpanResult::Ok;
    return sr::kOk;
  });
  auto factory = hub::DirectSocketFactory::create(addr);
  // The key names worker 2, matching the number given to Worker::create below, so both ends speak
  // of the same worker.
  auto conn = std::make_unique<AwaitingConn>(factory.connect_bg(hub::ClientKey::worker(2), {}, hub::ThreadHandler{}));
  ChannelPair pair = make_channel_pair();
  auto w = Worker::create(std::make_shared<LoopbackProcess>(session.access(), !forked), 2, 1, std::move(conn), hooks,
                          std::move(pair.worker));
  w->run(false);
  // These checks run wherever the worker runs. In the forked test that is the child, whose exit
  // status then reports a failure to the parent.
  EXPECT_EQ(hooks->order(), (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(w->stolen(), 2u);
}

std::vector<std::string> kinds_of(const std::vector<scheduler::Worker2SchedMsg>& got) {
  std::vector<std::string> out;
  for (const auto& m : got) out.push_back(kind_of(m));
  return out;
}

// Two tests in the first batch, then only t3 in the second, each batch followed by a request. The
// stolen t4 and t5 leave no trace here: the worker doesn't report tests it gives back.
const std::vector<std::string> kExchange = {"request", "started", "finished", "started", "finished",
                                            "request", "started", "finished", "request"};

// The master's graph holds each test's coverage, merged from the worker's graph and deltas.
void expect_merged(const MasterLog& log, live::testing::TestLang& master) {
  EXPECT_EQ(kinds_of(log.got), kExchange);
  EXPECT_TRUE(log.errors.empty()) << fmt::format("{}", fmt::join(log.errors, "\n"));
  const std::string dump = pgraph::merge_testing::dump_graph(master.inner().pgraph.core);
  for (const char* t : {"span test:t1:", "span test:t2:", "span test:t3:"})
    EXPECT_NE(dump.find(t), std::string::npos) << t << "\n" << dump;
  // A stolen test must not appear in the merged graph, as it did not run and recorded nothing.
  EXPECT_EQ(dump.find("span test:t4:"), std::string::npos) << "stolen";
  EXPECT_NE(dump.find("units={\"pkg.b[1]\"}"), std::string::npos) << dump;
}

TEST(WorkerLoopback, ThreadedWorker) {
  uint16_t port = 0;
  // Listening starts and the port is filled in before the worker thread is created, so the address
  // the thread builds is complete and the connection finds a listener.
  hub::DirectSocketHub hub(hub::test::listen_loopback(port));
  live::testing::TestLang master;
  std::thread worker([&] { run_worker_on("127.0.0.1:" + std::to_string(port), false); });
  const MasterLog log = scripted_master(hub, master);
  // Joined before the checks, so the worker is completely finished with the session and hooks on
  // its thread by the time the results are compared.
  worker.join();
  expect_merged(log, master);
}

TEST(WorkerLoopback, ForkedWorker) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "forked children start threads";
#endif
  uint16_t port = 0;
  hub::DirectSocketHub hub(hub::test::listen_loopback(port));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The fork comes after the listener is set up, so the child knows the port, and before the
  // master's session exists, so the child doesn't inherit a copy of it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      tracer::Tracer::instance().setup_post_fork("jw2", std::nullopt, "worker", std::nullopt, {});
      run_worker_on(addr, true);
    } catch (...) {
      code = 1;
    }
    ::_exit(::testing::Test::HasFailure() ? 2 : code);
  }
  live::testing::TestLang master;
  const MasterLog log = scripted_master(hub, master);
  int status = 0;
  // The child is awaited only after the master has closed the connection, since that close is what
  // lets its loop end. Waiting earlier would block both sides.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 1 means that an exception left the worker and 2 that an expectation failed in the
  // child. Either one fails the test here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_merged(log, master);
  // Index 2 is the first "finished" in kExchange, which belongs to t1. The checks show that the
  // task id and the span's name survive the real transport.
  const auto& fin = std::get<scheduler::w2s::TaskFinished>(log.got[2]).msg;
  EXPECT_EQ(fin.task_id, (TaskId{1, {}}));
  EXPECT_EQ(fin.span.name, "t1");
}

}  // namespace worker_test
}  // namespace
}  // namespace vorn::run
