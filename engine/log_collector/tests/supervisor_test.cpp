/*
 * Checks how supervisor's text formats are read, with no daemon running. A canned XML-RPC answer
 * must turn into process records, log lines and automatic log names into program names, and a
 * config file into a socket path. The parsing tests work on strings alone; the socket test writes
 * small files into a temporary folder.
 */
#include "log_collector/supervisor.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace vorn::log_collector::supervisor {
namespace {

using testing::TempDir;

// Five structs, of which two survive: "stopped" has pid 0, the fourth has no name, and the pid of
// "big" is 4294967296, one more than 32 bits hold. The first struct has line breaks between its
// tags and the others have none, so both layouts are read.
const char* kAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version='1.0'?>\n<methodResponse><params><param><value>"
    "<array><data>\n"
    "<value><struct>\n<member>\n<name>name</name>\n<value><string>web</string></value>\n</member>\n"
    "<member>\n<name>pid</name>\n<value><int>4242</int></value>\n</member>\n"
    "<member>\n<name>start</name>\n<value><int>-17</int></value>\n</member>\n"
    "<member>\n<name>stdout_logfile</name>\n<value><string>/tmp/web-stdout---supervisor-a.log</string></value>\n</member>\n"
    "<member>\n<name>stderr_logfile</name>\n<value>bare &amp; kept</value>\n</member>\n"
    "</struct></value>\n"
    "<value><struct><member><name>name</name><value><string>stopped</string></value></member>"
    "<member><name>pid</name><value><int>0</int></value></member></struct></value>\n"
    "<value><struct><member><name>name</name><value><string>a</string></value></member>"
    "<member><name>name</name><value><string>b</string></value></member>"
    "<member><name>pid</name><value><int>+7</int></value></member>"
    "<member><name>start</name><value><int>x</int></value></member></struct></value>\n"
    "<value><struct><member><name>pid</name><value><int>9</int></value></member></struct></value>\n"
    "<value><struct><member><name>name</name><value><string>big</string></value></member>"
    "<member><name>pid</name><value><int>4294967296</int></value></member></struct></value>\n"
    "</data></array></value></param></params></methodResponse>\n";

TEST(Supervisor, ParseProcessInfo) {
  auto got = parse_process_info(kAnswer);
  ASSERT_EQ(got.size(), 2u);
  // A value without a type tag is taken as text, and its entity stays as written.
  EXPECT_EQ(got[0], (ProcInfo{"web", 4242, -17, "/tmp/web-stdout---supervisor-a.log", "bare &amp; kept"}));
  // A later member replaces an earlier one; an invalid start is 0.
  EXPECT_EQ(got[1], (ProcInfo{"b", 7, 0, "", ""}));
  EXPECT_TRUE(parse_process_info("").empty());
  EXPECT_TRUE(parse_process_info("<struct>").empty());
}

TEST(Supervisor, TruncatedAnswersNeverInventProcesses) {
  std::string full = kAnswer;
  // Every prefix is tried, from the empty one to the whole answer. A cut may lose processes, but
  // what is returned must still have a name and a nonzero pid.
  for (size_t n = 0; n <= full.size(); ++n) {
    for (const ProcInfo& p : parse_process_info(std::string_view(full).substr(0, n))) {
      EXPECT_NE(p.pid, 0u);
      EXPECT_FALSE(p.name.empty());
    }
  }
}

TEST(Supervisor, SpawnEventsAndAutoLogs) {
  EXPECT_EQ(spawn_event("2024-01-01 10:00:00,000 INFO spawned: 'web' with pid 4242"),
            (std::pair<std::string, uint32_t>{"web", 4242}));
  // A pid too large for 32 bits voids the event; it is not wrapped to a smaller number.
  EXPECT_EQ(spawn_event("spawned: 'web' with pid 99999999999"), std::nullopt);
  EXPECT_EQ(spawn_event("spawned: '' with pid 1"), std::nullopt);
  EXPECT_EQ(spawn_event("exited: 'web' (exit status 0)"), std::nullopt);
  EXPECT_EQ(program_of_auto_log("/var/log/web-stdout---supervisor-bfjbfxif.log"), "web");
  // The program name may hold hyphens itself, so it runs up to the "-stderr---supervisor-" marker
  // and not to the first hyphen.
  EXPECT_EQ(program_of_auto_log("a-b-stderr---supervisor-x.log"), "a-b");
  EXPECT_EQ(program_of_auto_log("web-stdout---supervisor-x.y.log"), std::nullopt);
  EXPECT_EQ(program_of_auto_log("web-stdin---supervisor-x.log"), std::nullopt);
  EXPECT_EQ(program_of_auto_log("/d/\xff-stdout---supervisor-x.log"), std::nullopt);
  EXPECT_EQ(parse_u32("+12"), 12u);
  // The limit is on the value, not on the digit count: leading zeros are fine, and one more than
  // this is refused.
  EXPECT_EQ(parse_u32("0004294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32("-1"), std::nullopt);
  EXPECT_EQ(parse_u32("+"), std::nullopt);
}

TEST(Supervisor, FindSocket) {
  TempDir dir;
  std::string sock = dir.file("s.sock");
  // An empty plain file is enough here, since the lookup returns the path without needing a
  // listener behind it.
  testing::write(sock, "");
  std::string fallback = dir.file("fallback.sock");
  testing::write(fallback, "");
  struct Case {
    const char* label;
    std::string config;
    std::optional<std::string> want;
  } cases[] = {
      {"named socket", "[supervisord]\nfile=/nope\n[unix_http_server]\n  file = " + sock + " ; comment\n", sock},
      {"missing socket falls back", "[unix_http_server]\nfile=/no/such.sock\n", fallback},
      {"other section ignored", "[inet_http_server]\nfile=" + sock + "\n", fallback},
      {"no equals sign ends the search", "[unix_http_server]\nfile " + sock + "\n", std::nullopt},
      {"empty value", "[unix_http_server]\nfile=;x\n", fallback},
  };
  // Nullopt is not the same as falling back: a line without "=" gives no socket although the
  // fallback exists, while an empty value or a missing path moves on to the fallback list.
  for (const Case& c : cases) {
    std::string cfg = dir.file("supervisord.conf");
    testing::write(cfg, c.config);
    Settings s;
    // An absent path leads both lists, so the search must pass over it to reach the real one.
    s.config_files = {dir.file("absent.conf"), cfg};
    s.fallback_sockets = {dir.file("absent.sock"), fallback};
    EXPECT_EQ(find_socket(s), c.want) << c.label;
  }
}

}  // namespace
}  // namespace vorn::log_collector::supervisor
