#include "env/services_outage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "env/http_client.h"
#include "net_fixture.h"

namespace vorn::env {
namespace {

using namespace std::chrono_literals;

// Hosts of their own per case: the memory is the process's.
TEST(ServicesOutage, WhatIsRemembered) {
  struct Case {
    const char* host;
    bool timed_out;
    std::chrono::nanoseconds waited;
    bool remembered;
  } cases[] = {
      {"10.255.1.1", true, 10s, true},        // a time limit
      {"10.255.1.2", false, 3s, true},        // no route, found out slowly
      {"10.255.1.3", false, 2ms, false},      // refused at once: the link works
      {"127.0.0.1", true, 10s, false},        // a local daemon is not behind a link
      {"127.3.0.1", true, 10s, false},
      {"localhost", true, 10s, false},
      {"::1", true, 10s, false},
      {"[::1]", true, 10s, false},
      {"", true, 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    note_call_failed(c.host, c.timed_out, c.waited, "first");
    EXPECT_EQ(outage_of(c.host).has_value(), c.remembered);
    note_host_reached(c.host);
    EXPECT_FALSE(outage_of(c.host).has_value());
  }
  EXPECT_FALSE(current_outage().has_value());
}

TEST(ServicesOutage, FirstErrorExplainsUntilReached) {
  note_call_failed("10.255.2.1", true, 10s, "connect timed out");
  note_call_failed("10.255.2.2", true, 10s, "other host");
  note_call_failed("10.255.2.1", true, 10s, "later");
  ASSERT_TRUE(outage_of("10.255.2.1").has_value());
  EXPECT_EQ(outage_of("10.255.2.1")->error, "connect timed out");
  EXPECT_EQ(current_outage()->host, "10.255.2.1");
  note_host_reached("10.255.2.1");
  EXPECT_EQ(current_outage()->host, "10.255.2.2");
  note_host_reached("10.255.2.2");
  EXPECT_FALSE(current_outage().has_value());
}

// A services client does not wait on a host known out of reach.
TEST(ServicesOutage, ServicesClientFailsAtOnce) {
  note_call_failed("10.255.3.1", true, 10s, "Timeout was reached");
  HttpSettings s;
  s.connect_timeout = 30s;
  s.remember_outage = true;
  HttpClient client(s);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    client.send(HttpRequest{"POST", Url::parse("https://10.255.3.1:29111/clickhouse"), {}, "x"});
    ADD_FAILURE() << "sent";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::TimedOut);
    EXPECT_NE(e.message().find("10.255.3.1 is out of reach (an earlier call failed: Timeout was reached)"),
              std::string::npos)
        << e.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  note_host_reached("10.255.3.1");
}

// A run told to stop: a request already waiting on a wedged server ends by the deadline (not
// its own 10 s limit), and a request after it fails at once. 0 when all of that holds.
int stopping_run_ends_requests() {
  testing::ScriptedServer wedged([](const std::string&) { return std::string(); });
  HttpSettings s;
  s.timeout = 10s;
  HttpClient client(s);
  const auto request = HttpRequest{"POST", Url::parse(wedged.url() + "/clickhouse"), {}, "x"};
  std::thread stop([] {
    std::this_thread::sleep_for(200ms);
    set_services_deadline(std::chrono::steady_clock::now() + 100ms);
  });
  const auto t0 = std::chrono::steady_clock::now();
  bool timed_out = false;
  try {
    client.send(request);
  } catch (const IoError& e) {
    timed_out = e.code() == IoErrorKind::TimedOut;
  }
  stop.join();
  const auto waited = std::chrono::steady_clock::now() - t0;
  const auto t1 = std::chrono::steady_clock::now();
  bool refused = false;
  try {
    client.send(request);
  } catch (const IoError& e) {
    refused = e.message().find("the run is stopping") != std::string::npos;
  }
  const bool at_once = std::chrono::steady_clock::now() - t1 < 100ms;
  if (!timed_out) return 2;
  if (waited >= 2s) return 3;
  if (!refused || !at_once) return 4;
  return services_quiet() ? 0 : 5;
}

// In a child: the deadline is the process's for good.
TEST(ServicesOutageDeathTest, StoppingRunEndsWaitingRequests) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(stopping_run_ends_requests()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn::env
