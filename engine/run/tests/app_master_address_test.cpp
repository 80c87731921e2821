/*
 * Checks which master addresses an application accepts, that a refused one leads to a warning and
 * a false result instead of an exception, and which value of an environment variable disables the
 * sensors.
 */
#include "run/app_master_address.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"

namespace vorn::run {
namespace {

// The cases sit on the edges: port 65535 passes while 0 and 65536 fail, and a trailing space or an
// embedded newline is refused. The long addresses add 7 bytes of prefix and 5 of port to the host,
// 252 and 262 bytes in all, so the length limit lies between them.
TEST(AppMasterAddress, OnlyTheTransportsForms) {
  const std::string uuid = "0b6f3c1e-8a4d-4f2e-9c1b-2d3e4f5a6b7c";
  const std::pair<std::string, bool> cases[] = {
      {"direct:127.0.0.1:4711", true},
      {"direct:[::1]:4711", true},
      {"direct:host.example:65535", true},
      {"tunnel:https://relay.example:443:" + uuid, true},
      {"direct:127.0.0.1:0", false},
      {"direct:127.0.0.1:65536", false},
      {"direct::4711", false},
      {"direct:127.0.0.1", false},
      {"direct:127.0.0.1:47a", false},
      {"tunnel:https://relay.example:443:not-a-uuid", false},
      {"tunnel::" + uuid, false},
      {"http://127.0.0.1:4711", false},
      {"", false},
      {"direct:127.0.0.1:4711 ", false},
      {"direct:h\nx:1", false},
      {"direct:" + std::string(240, 'h') + ":4711", true},   // 251 bytes
      {"direct:" + std::string(250, 'h') + ":4711", false},  // 261 bytes
  };
  for (const auto& [a, ok] : cases) EXPECT_EQ(is_acceptable_master_address(a), ok) << a;
}

TEST(AppMasterAddress, RefusalIsLoggedNotFatal) {
  testing::LogCapture logs;
  EXPECT_FALSE(accept_request_master("file:///etc/passwd"));
  EXPECT_EQ(logs.take(), std::vector<std::string>{"WARNING Ignoring request master address \"file:///etc/passwd\""});
  EXPECT_TRUE(accept_request_master("direct:127.0.0.1:1"));
  EXPECT_TRUE(logs.take().empty());
}

TEST(AppMasterAddress, DisableSensorsOnlyForOne) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"1", true}, {"", false}, {"true", false}, {"0", false}, {"11", false}, {" 1", false}};
  // `nullptr` stands for an unset variable and is swapped for a word in the failure text, since a
  // null pointer cannot be printed as a string.
  for (const auto& [v, want] : cases) EXPECT_EQ(sensors_disabled_by_env(v), want) << (v ? v : "unset");
}

}  // namespace
}  // namespace vorn::run
