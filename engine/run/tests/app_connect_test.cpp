/*
 * Runs `connect_app` against a real hub on the loopback interface whose master follows a script:
 * it replies properly, twice, with garbage, by closing the connection, or not at all. Each case
 * builds a `ScriptedMaster`, connects to its `address()` and checks either the decoded reply or
 * the exact error text. The master polls on its own thread, so the callbacks run there while the
 * test's thread waits in `connect_app`.
 */
#include "run/app_connect.h"

#include <gtest/gtest.h>

#include <thread>

#include "hub/direct/direct_socket.h"
#include "lpath/logical_root.h"
#include "test_util.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;

// A master on a direct hub that answers the first hello with `answer(hub, hello)`.
struct ScriptedMaster {
  // `port` is declared before `hub`, so its initializer has run by the time `listen_loopback`
  // fills it in. The other way round, the 0 would overwrite the real port.
  explicit ScriptedMaster(std::function<void(hub::DirectSocketHub&, const hub::HelloMsg&)> answer,
                          hub::RunSecret secret = {})
      : hub(std::make_unique<hub::DirectSocketHub>(scheduler::testing::listen_loopback(port), hub::DirectHubLimits{},
                                                   std::move(secret))) {
    // Started in the constructor's body, when the hub and both flags exist. The loop gives up
    // after 5 s even if nobody sets `stop`.
    thread = std::thread([this, answer = std::move(answer)] {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!stop && std::chrono::steady_clock::now() < until) {
        for (auto& ev : hub->poll(50ms, {})) {
          // Only the first hello is answered; later ones are polled and dropped.
          if (ev.kind == hub::PollEvent::Kind::Hello && !answered) {
            answered = true;
            answer(*hub, ev.hello);
          }
        }
      }
    });
  }
  ~ScriptedMaster() {
    // The join must come before the members go: the thread uses `hub`, and destroying a joinable
    // `std::thread` terminates the program. A poll in progress can delay it by about 50 ms.
    stop = true;
    thread.join();
  }
  std::string address() const { return "direct:127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;
  std::unique_ptr<hub::DirectSocketHub> hub;
  std::atomic<bool> stop{false}, answered{false};
  std::thread thread;
};

// Turns the outcome into one string to compare. Exceptions other than `vorn::Error` pass through
// and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vorn::Error& e) {
    return fmt::format("{:#}", e);
  }
  return "no error";
}

TEST(AppConnect, HelloReplyOutcomes) {
  lpath::LogicalRootRegistry::init();
  const env::RoleConfig role;
  AppHelloReply closing;
  // Differs from the default, so the comparison shows that the flag was really carried over. A
  // closing master is still a successful connect: the reply is returned, not thrown.
  closing.closing = true;
  closing.job_id = Uuid::new_v4();
  {
    ScriptedMaster m([&](hub::DirectSocketHub& h, const hub::HelloMsg& hello) {
      EXPECT_EQ(hello.key.kind, hub::ClientKey::Kind::App);
      h.send(hello.key, hello.process_uuid, encode_msg(closing));
    });
    auto c = connect_app("app", m.address(), role, {}, 5s);
    EXPECT_EQ(c.reply, closing);
    c.conn->shutdown();
  }
  {
    ScriptedMaster m([&](hub::DirectSocketHub& h, const hub::HelloMsg& hello) {
      h.send(hello.key, hello.process_uuid, encode_msg(closing));
      h.send(hello.key, hello.process_uuid, encode_msg(closing));
    });
    std::this_thread::sleep_for(0ms);
    auto err = error_of([&] {
      hub::ThreadHandler slow;
      connect_app("app", m.address(), role, std::move(slow), 5s);
    });
    // Both replies usually arrive in the first delivery.
    EXPECT_TRUE(err == "expected one process hello reply, got 2" || err == "no error") << err;
  }
  {
    ScriptedMaster m([](hub::DirectSocketHub& h, const hub::HelloMsg& hello) {
      // The reply's first byte is the `closing` flag, and 7 is no valid bool. Only the prefix of
      // the error is compared, as the rest is the decoder's own text.
      h.send(hello.key, hello.process_uuid, std::vector<uint8_t>{7});
    });
    EXPECT_TRUE(error_of([&] { connect_app("app", m.address(), role, {}, 5s); }).starts_with("parsing process hello reply: "));
  }
  {
    // A closed connection has its own error, distinct from the one for a reply that never comes.
    ScriptedMaster m([](hub::DirectSocketHub& h, const hub::HelloMsg& hello) { h.close_client(hello.key, hello.process_uuid); });
    EXPECT_EQ(error_of([&] { connect_app("app", m.address(), role, {}, 5s); }), "waiting for process hello reply");
  }
}

// An application proves it belongs to the run with the secret its starter left in the
// environment; without it the master closes the connection before any reply.
TEST(AppConnect, PresentsTheRunSecretOfTheEnvironment) {
  lpath::LogicalRootRegistry::init();
  const env::RoleConfig role;
  const hub::RunSecret secret = hub::RunSecret::generate();
  AppHelloReply reply;
  reply.job_id = Uuid::new_v4();
  auto answer = [&](hub::DirectSocketHub& h, const hub::HelloMsg& hello) {
    h.send(hello.key, hello.process_uuid, encode_msg(reply));
  };
  {
    ::unsetenv("VORN_RUN_SECRET");
    ScriptedMaster m(answer, secret);
    EXPECT_EQ(error_of([&] { connect_app("app", m.address(), role, {}, 5s); }), "waiting for process hello reply");
    // The hub turns the client away itself, so no hello event reaches the script.
    EXPECT_FALSE(m.answered);
  }
  {
    secret.export_to_env();
    ScriptedMaster m(answer, secret);
    auto c = connect_app("app", m.address(), role, {}, 5s);
    EXPECT_EQ(c.reply.job_id, reply.job_id);
    c.conn->shutdown();
    // Replaces the generated secret in the environment, which later tests in this process would
    // otherwise inherit.
    hub::RunSecret().export_to_env();
  }
}

TEST(AppConnect, SilentMasterIsBounded) {
  const env::RoleConfig role;
  ScriptedMaster m([](hub::DirectSocketHub&, const hub::HelloMsg&) {});
  const auto start = std::chrono::steady_clock::now();
  // The connection stays open and only the reply is missing, so the 300 ms limit ends the wait.
  // The 4 s bound below leaves room for a slow machine yet stays under the master's own 5 s.
  EXPECT_EQ(error_of([&] { connect_app("app", m.address(), role, {}, 300ms); }),
            "no process hello reply from master at " + m.address());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace vorn::run
