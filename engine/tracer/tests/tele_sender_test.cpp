// The sender with its thread, on a recording database and shortened timings.
#include "tracer/tele_sender.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "recording_db.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;
using testing::log_row;
using testing::recording;
using testing::span_ids;
using testing::span_row;
using testing::Store;

using testing::fast;

// Threads of this process named "tele sender".
int sender_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    n += name == "tele sender";
  }
  ::closedir(d);
  return n;
}

TEST(TeleSender, BufferedRowsGoOutInOrderWithTheJobOfConfigure) {
  auto store = std::make_shared<Store>();
  TeleSender s(fast());
  s.send_span(span_row(2));
  s.send_log(log_row("early"));
  s.send_span(span_row(3));
  const Uuid job = Uuid::new_v4();
  s.set_job_id(job);
  EXPECT_FALSE(s.is_sending());
  s.configure(recording(store), TracerConfig{});
  EXPECT_TRUE(s.is_sending());
  s.start_thread("tele_sender");
  EXPECT_EQ(s.label(), "tele_sender");
  s.send_span(span_row(4));
  s.flush(std::nullopt);
  auto ins = store->inserts();
  EXPECT_EQ(span_ids(ins), (std::vector<uint64_t>{2, 3, 4}));
  size_t logs = 0;
  for (const auto& i : ins) {
    for (const auto& r : i.spans) EXPECT_EQ(r.job_id, job);
    for (const auto& r : i.logs) EXPECT_EQ(r.job_id, job);
    logs += i.logs.size();
    EXPECT_TRUE(i.on_sender_thread);
  }
  EXPECT_EQ(logs, 1u);
}

TEST(TeleSender, SecondConfigureChangesNothing) {
  auto first = std::make_shared<Store>();
  auto second = std::make_shared<Store>();
  TeleSender s(fast());
  s.configure(recording(first), TracerConfig{});
  s.configure(recording(second, env::EnvType::Offline), TracerConfig{});
  TracerConfig off;
  off.send_telemetry = false;
  s.configure(recording(second), off);
  EXPECT_TRUE(s.is_sending());
  s.start_thread("tele_sender");
  s.send_span(span_row(5));
  s.flush(std::nullopt);
  EXPECT_EQ(span_ids(first->inserts()), std::vector<uint64_t>{5});
  EXPECT_EQ(second->made.load(), 0u);
}

// Offline, or telemetry off: everything pending and later is dropped; nothing waits.
TEST(TeleSender, DisabledDropsAndNeverWaits) {
  struct Case {
    const char* name;
    env::EnvType typ;
    bool send_telemetry;
  };
  for (const Case& c : {Case{"offline", env::EnvType::Offline, true}, Case{"telemetry off", env::EnvType::Local, false}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<Store>();
    TeleSender s(fast());
    s.kick(seconds(5));  // before configure: lost
    s.send_span(span_row(2));
    TracerConfig cfg;
    cfg.send_telemetry = c.send_telemetry;
    s.configure(recording(store, c.typ), cfg);
    EXPECT_FALSE(s.is_sending());
    s.start_thread("tele_sender");
    s.send_span(span_row(3));
    s.send_logs_direct({log_row("direct")});
    const auto t0 = steady_clock::now();
    s.kick(seconds(5));
    s.flush(std::nullopt);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
    EXPECT_EQ(store->made.load(), 0u);
    EXPECT_EQ(sender_threads(), 0);
    EXPECT_EQ(s.label(), "default");
  }
}

TEST(TeleSender, BufferingNoticeAtEveryMultiple) {
  EXPECT_EQ(TeleSettings{}.notice_every, 1'000'000u);
  TeleSettings st = fast();
  st.notice_every = 1000;
  TeleSender s(st);
  for (int i = 0; i < 999; ++i) s.send(tele::Stop{});
  ::testing::internal::CaptureStderr();
  s.send(tele::Stop{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "VORN: tele_sender buffering 1000 messages without master bind\n");
  ::testing::internal::CaptureStderr();
  s.send(tele::Stop{});
  for (int i = 0; i < 998; ++i) s.send(tele::Stop{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  s.send(tele::Stop{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "VORN: tele_sender buffering 2000 messages without master bind\n");
}

TEST(TeleSender, FlushGivesUpOnAStuckThreadAndItsRowsStillGoOut) {
  auto store = std::make_shared<Store>();
  TeleSender s(fast());
  // No thread: at once.
  auto t0 = steady_clock::now();
  s.flush(std::nullopt);
  s.configure(recording(store), TracerConfig{});
  s.flush(std::nullopt);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(50));
  s.start_thread("tele_sender");
  store->hold();
  s.send(db::Resource{});  // written at once: the thread is now stuck in it
  ASSERT_TRUE(store->wait_entered(1));
  s.send_span(span_row(7));
  t0 = steady_clock::now();
  s.flush(milliseconds(300));
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1500));
  // Direct log rows do not wait for the stuck thread.
  const Uuid job = Uuid::new_v4();
  s.set_job_id(job);
  s.send_logs_direct({log_row("direct 1"), log_row("direct 2")});
  auto ins = store->inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_FALSE(ins[0].on_sender_thread);
  ASSERT_EQ(ins[0].logs.size(), 2u);
  EXPECT_EQ(ins[0].logs[1].job_id, job);
  // The flush whose waiter left still writes; the acknowledgement goes nowhere.
  store->release();
  ASSERT_TRUE(store->wait_for(3));
  EXPECT_EQ(span_ids(store->inserts()), std::vector<uint64_t>{7});
}

TEST(TeleSender, OneThreadAndOnlyOnceConfigured) {
  auto store = std::make_shared<Store>();
  TeleSender s(fast());
  s.start_thread("early");
  EXPECT_EQ(sender_threads(), 0);
  EXPECT_EQ(s.label(), "default");
  s.configure(recording(store), TracerConfig{});
  s.start_thread("tele_sender");
  s.start_thread("again");
  EXPECT_EQ(sender_threads(), 1);
  EXPECT_EQ(s.label(), "tele_sender");
  s.stop_thread();
  EXPECT_EQ(sender_threads(), 0);
  s.stop_thread();  // none runs: at once
}

TEST(TeleSender, RowsSentWhileStoppedGoOutAfterTheRestart) {
  auto store = std::make_shared<Store>();
  TeleSender s(fast());
  s.configure(recording(store), TracerConfig{});
  s.start_thread("tele_sender");
  s.send_span(span_row(2));
  s.stop_thread();  // Stop writes what the thread holds
  EXPECT_EQ(span_ids(store->inserts()), std::vector<uint64_t>{2});
  s.send_span(span_row(3));
  s.send_span(span_row(4));
  s.flush(std::nullopt);  // no thread: returns, nothing written
  EXPECT_EQ(span_ids(store->inserts()), std::vector<uint64_t>{2});
  s.start_thread("tele_sender");
  s.flush(std::nullopt);
  EXPECT_EQ(span_ids(store->inserts()), (std::vector<uint64_t>{2, 3, 4}));
}

// A pause around a fork writes nothing (a request to the services on the fork's path): the
// rows the thread held go out with the next thread's, in order; paused and never started
// again, a stop that writes writes them.
TEST(TeleSender, APauseWritesNothingAndTheNextThreadGoesOn) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "started again" : "stopped for good");
    auto store = std::make_shared<Store>();
    TeleSettings st;
    st.max_wait = hours(1);  // no empty wait writes the held row before the pause
    st.max_age = hours(1);
    TeleSender s(st);
    s.configure(recording(store), TracerConfig{});
    s.start_thread("tele_sender");
    s.send_span(span_row(2));
    s.stop_thread(false);
    EXPECT_TRUE(store->inserts().empty());
    EXPECT_EQ(sender_threads(), 0);
    if (restart) {
      s.send_span(span_row(3));
      s.start_thread("tele_sender");
      s.flush(std::nullopt);
      EXPECT_EQ(span_ids(store->inserts()), (std::vector<uint64_t>{2, 3}));
    } else {
      s.stop_thread();
      EXPECT_EQ(span_ids(store->inserts()), std::vector<uint64_t>{2});
    }
  }
}

// A started sender with the given longest wait and age limit, writing into `store`.
std::unique_ptr<TeleSender> started(const std::shared_ptr<Store>& store, nanoseconds max_wait, nanoseconds max_age) {
  TeleSettings st;
  st.max_wait = max_wait;
  st.max_age = max_age;
  auto s = std::make_unique<TeleSender>(st);
  s->configure(recording(store), TracerConfig{});
  s->start_thread("tele_sender");
  return s;
}

// A burst followed by silence goes out at the first empty wait; rows that keep coming go
// out when the oldest passes the age limit; the 1001st row writes at once.
TEST(TeleSender, WhenRowsAreWritten) {
  {
    auto store = std::make_shared<Store>();
    auto s = started(store, milliseconds(200), seconds(10));
    const auto t0 = steady_clock::now();
    for (uint64_t i = 0; i < 1000; ++i) s->send_span(span_row(i + 2));
    ASSERT_TRUE(store->wait_for(1, seconds(5)));
    auto ins = store->inserts();
    EXPECT_EQ(ins[0].rows(), 1000u);
    EXPECT_GE(ins[0].at - t0, milliseconds(200));
    EXPECT_LT(ins[0].at - t0, milliseconds(1500));
  }
  {
    auto store = std::make_shared<Store>();
    auto s = started(store, seconds(10), milliseconds(150));
    const auto t0 = steady_clock::now();
    uint64_t sent = 0;
    while (store->inserts().empty() && steady_clock::now() - t0 < seconds(5)) {
      s->send_log(log_row("tick"));
      ++sent;
      std::this_thread::sleep_for(milliseconds(20));
    }
    auto ins = store->inserts();
    ASSERT_FALSE(ins.empty());
    EXPECT_GE(ins[0].at - t0, milliseconds(150));
    EXPECT_LT(ins[0].at - t0, milliseconds(1500));
    EXPECT_GE(ins[0].rows(), 3u);
    EXPECT_LE(ins[0].rows(), sent);
  }
  {
    auto store = std::make_shared<Store>();
    auto s = started(store, seconds(10), seconds(10));
    for (uint64_t i = 0; i < 1001; ++i) s->send_span(span_row(i + 2));
    ASSERT_TRUE(store->wait_for(1, seconds(3)));
    EXPECT_EQ(store->inserts()[0].rows(), 1001u);
  }
}

// Rows beyond the byte limit are dropped, counted, reported once on stderr and once as a
// warning row; control messages and the resource row still pass.
TEST(TeleSender, PendingAndQueuedBytesAreCapped) {
  auto store = std::make_shared<Store>();
  TeleSettings st = fast();
  st.max_queued_bytes = 200 * 1024;
  TeleSender s(st);
  const std::string text(1000, 'x');
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) s.send_log(log_row(text));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "VORN: tele_sender over 204800 bytes of unsent telemetry, dropping rows\n");
  const uint64_t dropped = s.dropped();
  EXPECT_GT(dropped, 700u);
  EXPECT_LT(dropped, 900u);
  db::Resource r;
  r.short_id = "p1";
  s.send_resource(r);
  s.configure(recording(store), TracerConfig{});
  s.start_thread("tele_sender");
  s.flush(std::nullopt);
  auto count = [&](std::vector<testing::Insert> ins) {
    size_t plain = 0, warnings = 0, resources = 0;
    for (const auto& i : ins) {
      resources += i.resources.size();
      for (const auto& l : i.logs) {
        if (l.level == 30) {
          ++warnings;
          EXPECT_EQ(l.scope_name, "tele_sender");
          EXPECT_EQ(l.msg, fmt::format("Telemetry over 204800 bytes was waiting to be sent: {} rows dropped so far", dropped));
        } else {
          ++plain;
        }
      }
    }
    return std::tuple{plain, warnings, resources};
  };
  EXPECT_EQ(count(store->inserts()), std::tuple(size_t{1000} - dropped, size_t{1}, size_t{1}));
  // Queued behind a stuck thread: the same limit; no second report.
  store->hold();
  s.send(db::Resource{});
  ASSERT_TRUE(store->wait_entered(store->inserts().size() + 1));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) s.send_log(log_row(text));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(s.dropped(), dropped + 700);
  store->release();
  s.flush(std::nullopt);
  auto [plain, warnings, resources] = count(store->inserts());
  EXPECT_EQ(plain, 2000 - s.dropped());
  EXPECT_EQ(warnings, 1u);
}

// The sender thread's wait for a message ends on a push, on a caught signal and on its
// time-out, whatever else shares the process's wake word.
TEST(TeleQueue, AWaitEndsOnAPushOrASignalNotOnItsTimeOut) {
  const auto waited = [](TeleQueue::Rx& rx, uint32_t signals, auto&& poke) {
    const auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      poke();
    });
    Received r = rx.recv(seconds(30), signals);
    t.join();
    return std::pair(std::move(r), std::chrono::steady_clock::now() - start);
  };
  auto [tx, rx] = TeleQueue::make();
  auto [other_tx, other_rx] = TeleQueue::make();
  {
    // a push into another queue wakes the shared word: this receiver sleeps on
    auto [r, took] = waited(rx, TeleQueue::signal_wakes(), [&, &tx = tx, &other_tx = other_tx] {
      other_tx.push(TeleMessage(tele::Stop{}), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      tx.push(TeleMessage(tele::Stop{}), 0);
    });
    EXPECT_TRUE(std::holds_alternative<TeleMessage>(r));
    EXPECT_LT(took, seconds(10));
  }
  {
    auto [r, took] = waited(rx, TeleQueue::signal_wakes(), [] { wake_tele_receiver_for_signal(); });
    EXPECT_TRUE(std::holds_alternative<RecvTimeout>(r));
    EXPECT_LT(took, seconds(10));
  }
  // a signal caught before the wait began (after the caller's look at it) cuts it short too
  const uint32_t seen = TeleQueue::signal_wakes();
  wake_tele_receiver_for_signal();
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv(seconds(30), seen)));
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv(std::chrono::milliseconds(20))));
}

}  // namespace
}  // namespace vorn::tracer
