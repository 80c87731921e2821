#include "hub/bg_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub/direct/direct_socket.h"
#include "test_util.h"

namespace vorn::hub {
namespace {

using namespace std::chrono_literals;

// A master polled on its own thread; records every event.
struct BgMaster {
  BgMaster() : hub(test::listen_loopback(port)) {
    thread = std::thread([this] {
      while (!stop) {
        auto evs = [&] {
          std::lock_guard lock(mu);
          return hub.poll(20ms, {});
        }();
        std::lock_guard lock(mu);
        for (auto& e : evs) {
          if (e.kind == PollEvent::Kind::Hello) {
            last_uuid = e.hello.process_uuid;
            if (reply_after_hello) hub.send(e.hello.key, e.hello.process_uuid, {'r', 'e'});
          }
          events.push_back(std::move(e));
        }
      }
    });
  }
  ~BgMaster() {
    stop = true;
    thread.join();
  }
  DirectSocketFactory factory() const { return DirectSocketFactory::create(test::loopback_addr(port)); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.kind == PollEvent::Kind::Message) out.emplace_back(e.data.str());
    return out;
  }
  // Generous: a wait ends at its event, and a sanitizer build on a loaded machine is slow.
  bool wait_for(auto pred, nanoseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  size_t event_count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  void send(std::string_view m) {
    std::lock_guard lock(mu);
    hub.send(ClientKey::worker(1), last_uuid, std::vector<uint8_t>(m.begin(), m.end()));
  }
  void close() {
    std::lock_guard lock(mu);
    hub.close_client(ClientKey::worker(1), last_uuid);
  }

  uint16_t port = 0;
  DirectSocketHub hub;
  std::mutex mu;
  std::vector<PollEvent> events;
  Uuid last_uuid;
  bool reply_after_hello = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(BgClient, SendReadAndShutdown) {
  BgMaster m;
  ThreadHandler h;
  h.max_wait = 50ms;
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, std::move(h));
  EXPECT_EQ(bg->read(0ns).kind, ReadResult::Kind::Timeout);
  bg->send(Bytes::from("a"), false);
  bg->send(Bytes::from("b"), true);
  ASSERT_TRUE(m.wait_for([&] { return m.messages().size() == 2; }));
  EXPECT_EQ(m.messages(), (std::vector<std::string>{"a", "b"}));
  // Without flush the message still goes out within a few passes.
  bg->send(Bytes::from("c"), false);
  ASSERT_TRUE(m.wait_for([&] { return m.messages().size() == 3; }, 8s));

  m.send("to-client");
  auto r = bg->read(30s);
  ASSERT_EQ(r.kind, ReadResult::Kind::Messages);
  EXPECT_EQ(r.messages[0].str(), "to-client");

  bg->shutdown();
  bg->shutdown();
  log::CaptureSink cap;
  try {
    bg->read(0ns);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "IO error: bg client thread disconnected");
  }
  EXPECT_EQ(cap.messages(log::Level::Error), std::vector<std::string>{"BgClient used after the client was closed"});
  EXPECT_THROW(bg->send(Bytes::from("late"), true), Error);
}

TEST(BgClient, MasterCloseEndsTheThread) {
  BgMaster m;
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, {});
  ASSERT_TRUE(m.wait_for([&] { return m.event_count() > 0; }));
  m.close();
  EXPECT_EQ(bg->read(30s).kind, ReadResult::Kind::Closed);
  log::CaptureSink cap;
  // The thread ends just after it reports the close: a waiting read sees it gone.
  EXPECT_THROW(bg->read(30s), Error);
  // A send after the master's close is a disconnect, not a misuse worth an error line.
  try {
    bg->send(Bytes::from("late"), true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.io_kind(), IoErrorKind::UnexpectedEof);
  }
  EXPECT_EQ(cap.messages(log::Level::Error), (std::vector<std::string>{"BgClient used after the client was closed"}))
      << "only the read of a thread already gone is a misuse";
}

// Whether `fd` polls readable within `ms`.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// A caller that polls its own descriptors (the vassal: workers and the master) wakes on the
// master's message as on theirs; it once slept out its time-out and an interrupted run waited.
TEST(BgClient, ReadyDescriptorFollowsWaitingResults) {
  BgMaster m;
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, {});
  const int fd = bg->ready_fd();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(m.wait_for([&] { return m.event_count() > 0; }));
  EXPECT_FALSE(readable(fd, 0));
  m.send("one");
  m.send("two");
  ASSERT_TRUE(readable(fd, 30'000));
  size_t got = 0;
  while (got < 2) {
    auto r = bg->read(30s);
    ASSERT_EQ(r.kind, ReadResult::Kind::Messages);
    got += r.messages.size();
  }
  EXPECT_FALSE(readable(fd, 0)) << "nothing waits once every result is read";
  // The master's close is a result too, and the thread's end keeps the descriptor readable.
  m.close();
  ASSERT_TRUE(readable(fd, 30'000));
  EXPECT_EQ(bg->read(0ns).kind, ReadResult::Kind::Closed);
  ASSERT_TRUE(m.wait_for([&] { return readable(fd, 0); }));
  bg->shutdown();
  EXPECT_EQ(bg->ready_fd(), -1);
}

TEST(BgClient, OnMessageWaitsForTheFirstReplyAndTicks) {
  BgMaster m;
  m.reply_after_hello = true;
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> ticks{0};
  ThreadHandler h;
  h.on_message = [&](Bytes b) {
    std::lock_guard lock(mu);
    got.emplace_back(b.str());
  };
  h.tick = std::make_pair([&] { ++ticks; }, nanoseconds(10ms));
  h.max_wait = 20ms;
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, std::move(h));
  auto r = bg->read(0ns);
  ASSERT_EQ(r.kind, ReadResult::Kind::Messages);
  EXPECT_EQ(r.messages[0].str(), "re");
  m.send("later");
  ASSERT_TRUE(m.wait_for([&] {
    std::lock_guard lock(mu);
    return got.size() == 1;
  }));
  EXPECT_EQ(got[0], "later");
  EXPECT_TRUE(m.wait_for([&] { return ticks.load() >= 3; }));
}

TEST(BgClient, WaitingForTheReplyReportsOnStderr) {
  BgMaster m;
  const auto saved = BgClient::hello_wait_report;
  BgClient::hello_wait_report = 1s;
  std::thread answer([&] {
    m.wait_for([&] {
      std::lock_guard lock(m.mu);
      return !m.events.empty();
    });
    std::this_thread::sleep_for(2500ms);
    m.send("late reply");
  });
  ThreadHandler h;
  h.on_message = [](Bytes) {};
  testing::internal::CaptureStderr();
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, std::move(h));
  std::string err;
  {
    // Only the waiting lines; the log's own lines go to stderr too.
    std::istringstream in(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VORN:")) err += line + "\n";
  }
  answer.join();
  BgClient::hello_wait_report = saved;
  // The reply comes after about 2.5 s; on a loaded machine a third line may come first.
  std::string want;
  for (int s = 1; want.size() < err.size() || s <= 2; ++s)
    want += fmt::format("VORN: still waiting for the hello reply from master ({}s)\n", s);
  EXPECT_EQ(err, want);
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 4);
  auto r = bg->read(0ns);
  ASSERT_EQ(r.kind, ReadResult::Kind::Messages);
  EXPECT_EQ(r.messages[0].str(), "late reply");
}

TEST(BgClient, FlusherWakesTheThread) {
  BgMaster m;
  ThreadHandler h;
  h.max_wait = 10s;  // only a wake byte gets the message out quickly
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, std::move(h));
  ASSERT_TRUE(m.wait_for([&] { return m.event_count() > 0; }));
  std::this_thread::sleep_for(50ms);
  bg->send(Bytes::from("queued"), false);
  auto f = bg->get_flusher();
  EXPECT_EQ(f.flush(), 0);
  // well inside max_wait: only the wake byte can have sent it
  EXPECT_TRUE(m.wait_for([&] { return m.messages().size() == 1; }, 6s));
}

TEST(BgClientDeathTest, EmptySendIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BgMaster m;
        auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, {});
        bg->send(Bytes(), false);
      },
      "BgClient::send received empty Bytes");
}

TEST(BgClient, ForkedChildNeitherSendsNorHangs) {
  BgMaster m;
  ThreadHandler h;
  h.max_wait = 20ms;
  auto bg = m.factory().connect_bg(ClientKey::worker(1), {}, std::move(h));
  bg->send(Bytes::from("p0"), true);
  ASSERT_TRUE(m.wait_for([&] { return m.messages().size() == 1; }));
  auto flusher = bg->get_flusher();
  const pid_t child = fork();
  if (child == 0) {
    int code = 0;
    try {
      bg->send(Bytes::from("child"), true);
      code = 1;
    } catch (const Error&) {
    }
    if (flusher.flush() != ESRCH) code = 2;
    bg.reset();  // closes descriptors only; no join, no close frame
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 1; i <= 50; ++i) bg->send(Bytes::from(fmt::format("p{}", i)), i == 50);
  ASSERT_TRUE(m.wait_for([&] { return m.messages().size() == 51; }));
  const auto msgs = m.messages();
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(msgs[static_cast<size_t>(i)], fmt::format("p{}", i));
  bg->shutdown();
}

}  // namespace
}  // namespace vorn::hub

namespace vorn::hub {
namespace {

// A connection driven by the test: records sends, fails where told, blocks where told.
struct FakeConn : FdClientConn {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> sent;
    std::atomic<int> reads{0};
    bool block_send = false;
    bool read_fails = false;
  };
  FakeConn(std::shared_ptr<State> s, int fd) : st(std::move(s)), fd_(fd) {}
  void send(Bytes m, bool flush) override {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return !st->block_send; });
    st->sent.emplace_back(std::string(m.str()), flush);
    if (m.str() == "bad") throw Error::io(IoErrorKind::BrokenPipe, "bad send");
  }
  ReadResult read(std::optional<nanoseconds>) override {
    ++st->reads;
    if (st->read_fails) throw Error::io(IoErrorKind::ConnectionReset, "reset");
    return ReadResult::timeout();
  }
  void shutdown() override {}
  int as_fd() const override { return fd_; }
  Instant next_wake(Instant now) override { return now + std::chrono::seconds(3600); }
  std::shared_ptr<State> st;
  int fd_;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  int fd[2];
};

TEST(BgClientMend, FailedSendKeepsTheRestOfTheBatchQueued) {
  auto st = std::make_shared<FakeConn::State>();
  SocketPair sp;
  ThreadHandler h;
  h.max_wait = 10s;  // only the flush wakes the thread: the three requests form one batch
  auto bg = BgClient::create(std::make_unique<FakeConn>(st, sp.fd[0]), std::move(h));
  bg->send(Bytes::from("a"), false);
  bg->send(Bytes::from("bad"), false);
  bg->send(Bytes::from("c"), true);
  log::CaptureSink cap;
  EXPECT_THROW(bg->read(5s), Error);
  std::lock_guard lock(st->mu);
  ASSERT_EQ(st->sent.size(), 3u);
  EXPECT_EQ(st->sent[2], std::make_pair(std::string("c"), false));
}

TEST(BgClientMend, ErroringDescriptorDoesNotSpinTheThread) {
  auto st = std::make_shared<FakeConn::State>();
  st->read_fails = true;
  SocketPair sp;
  ::close(sp.fd[1]);  // the descriptor reports hang-up forever
  sp.fd[1] = -1;
  ThreadHandler h;
  h.max_wait = 100ms;
  log::CaptureSink quiet;
  auto bg = BgClient::create(std::make_unique<FakeConn>(st, sp.fd[0]), std::move(h));
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(st->reads.load(), 10);
  EXPECT_GE(st->reads.load(), 2);
  bg->shutdown();
}

TEST(BgClientMend, FullWakePipeCountsAsWoken) {
  auto st = std::make_shared<FakeConn::State>();
  SocketPair sp;
  ThreadHandler h;
  h.max_wait = 20ms;
  auto bg = BgClient::create(std::make_unique<FakeConn>(st, sp.fd[0]), std::move(h));
  {
    std::lock_guard lock(st->mu);
    st->block_send = true;
  }
  bg->send(Bytes::from("x"), true);  // the thread blocks inside this send
  auto f = bg->get_flusher();
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(f.flush(), 0);  // beyond the pipe's 64 KiB
  bg->send(Bytes::from("y"), true);
  {
    std::lock_guard lock(st->mu);
    st->block_send = false;
  }
  st->cv.notify_all();
  bg->shutdown();
  EXPECT_EQ(st->sent.size(), 2u);
}

}  // namespace
}  // namespace vorn::hub
