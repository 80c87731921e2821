// The sender in forked children (real fork()), on a recording database of each process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/keep_forever.h"
#include "fork_child.h"
#include "recording_db.h"
#include "tracer/tele_sender.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;
using testing::run_in_child;
using testing::span_ids;
using testing::span_row;
using testing::Store;

// The store of this process: a child starts its own, never touching the parent's, whose
// lock a parent thread may have held at the fork.
std::shared_ptr<Store>* g_store = nullptr;

std::shared_ptr<Store> fresh_store() {
  keep_forever_ptr(g_store);
  g_store = new std::shared_ptr<Store>(std::make_shared<Store>());
  return *g_store;
}

TeleDbConfig process_recording() {
  return TeleDbConfig{env::EnvType::Local, [] { return std::unique_ptr<TeleDb>(new testing::RecordingDb(*g_store)); }};
}

using testing::fast;

// The parent wrote 2 and left 3 and 4 in its stopped queue when it forked.
struct ForkedSender : ::testing::Test {
  void SetUp() override {
    start_with_2_written();
    s.stop_thread();
    s.send_span(span_row(3));
    s.send_span(span_row(4));
  }
  void start_with_2_written() {
    fresh_store();
    s.configure(process_recording(), TracerConfig{});
    s.start_thread("tele_sender");
    s.send_span(span_row(2));
    s.flush(std::nullopt);
  }
  // The parent writes its leftovers once, after the child ended.
  void parent_goes_on() {
    s.start_thread("tele_sender");
    s.flush(std::nullopt);
    EXPECT_EQ(span_ids((*g_store)->inserts()), (std::vector<uint64_t>{2, 3, 4}));
  }
  TeleSender s{fast()};
};

// Child exit codes: 0 fine, 1 wrong rows, 2 wrong label.
int child_ships_only_its_own(TeleSender& s, bool start_first) {
  auto store = fresh_store();
  if (start_first) s.start_thread("tele_sender");
  s.send_span(span_row(100));
  s.flush(std::nullopt);
  // A thread on the parent's queue would have written its rows after one empty wait.
  if (start_first) std::this_thread::sleep_for(milliseconds(300));
  if (span_ids(store->inserts()) != std::vector<uint64_t>{100}) return 1;
  if (s.label() != "tele_sender_fork") return 2;
  return 0;
}

TEST_F(ForkedSender, ChildShipsItsOwnRowsAndNoneOfTheParents) {
  EXPECT_EQ(run_in_child([&] { return child_ships_only_its_own(s, false); }), 0);
  parent_goes_on();
}

// A child that starts the thread before it sends anything must not run on the parent's queue.
TEST_F(ForkedSender, StartThreadBeforeTheFirstSendInAChild) {
  EXPECT_EQ(run_in_child([&] { return child_ships_only_its_own(s, true); }), 0);
  parent_goes_on();
}

// A child that never uses its inherited sender leaves the parent's queue and thread alone.
TEST_F(ForkedSender, UnusedInAChild) {
  EXPECT_EQ(run_in_child([&] {
              s.~TeleSender();
              new (&s) TeleSender(fast());
              return 0;
            }),
            0);
  parent_goes_on();
}

// Paused for the fork instead of stopped: the thread held 3 unwritten, 4 waits in the queue.
struct PausedSender : ForkedSender {
  void SetUp() override {
    start_with_2_written();
    s.send_span(span_row(3));
    s.stop_thread(false);
    s.send_span(span_row(4));
  }
};

// The child neither writes nor frees the rows the parent's paused thread held; the parent's
// next thread writes them before its queue's.
TEST_F(PausedSender, ChildShipsItsOwnRowsAndTheParentItsHeldOnes) {
  EXPECT_TRUE(span_ids((*g_store)->inserts()) == std::vector<uint64_t>{2});
  EXPECT_EQ(run_in_child([&] { return child_ships_only_its_own(s, false); }), 0);
  EXPECT_EQ(run_in_child([&] { return child_ships_only_its_own(s, true); }), 0);
  parent_goes_on();
}

#if defined(__SANITIZE_THREAD__)
// A fork under the thread checker takes about a second.
constexpr int kForks = 10;
#else
constexpr int kForks = 200;
#endif

// Another thread sends all along (holding the state lock now and then) while this one forks
// like the tracer does: stop the sender, fork, start it again. Every child sends and ends.
TEST(TeleSenderFork, ForksWhileAnotherThreadSends) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork beside allocating threads can hang AddressSanitizer's allocator (see docs/ARCHITECTURE.md)";
#endif
  fresh_store();
  TeleSender s(fast());
  // The parent keeps nothing of the producer's rows.
  const pid_t parent = ::getpid();
  s.configure(TeleDbConfig{env::EnvType::Local,
                           [parent] {
                             return ::getpid() == parent ? std::unique_ptr<TeleDb>(new testing::NullDb())
                                                         : std::unique_ptr<TeleDb>(new testing::RecordingDb(*g_store));
                           }},
              TracerConfig{});
  s.start_thread("tele_sender");
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    // Gently: the queue must not grow while the sender thread is stopped around a fork.
    for (uint64_t id = 1000; !stop.load(); ++id) {
      s.send_span(span_row(id));
      std::this_thread::sleep_for(microseconds(50));
    }
  });
  int failed = 0;
  for (int i = 0; i < kForks && failed < 3; ++i) {
    s.stop_thread();
    const int code = run_in_child(
        [&] {
          auto store = fresh_store();
          s.send_span(span_row(7));
          s.flush(std::nullopt);
          return span_ids(store->inserts()) == std::vector<uint64_t>{7} ? 0 : 1;
        },
        seconds(2));
    s.start_thread("tele_sender");
    if (code != 0) {
      ADD_FAILURE() << "fork " << i << ": child " << code;
      ++failed;
    }
  }
  stop = true;
  producer.join();
}

}  // namespace
}  // namespace vorn::tracer
