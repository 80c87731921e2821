/*
 * Runs the collector on real files in temporary directories and checks what reaches a
 * RecordingSink. Some tests step a CollectorState by hand with poll_once, so the rounds are exact;
 * others start the background thread and wait for rows or stop it. FakeSupervisord plays the
 * server end of the XML-RPC socket, and no_supervisor keeps a test away from a supervisord running
 * on the host.
 */
#include "log_collector/collector.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/unique_fd.h"
#include "recording_sink.h"
#include "test_files.h"

namespace vorn::log_collector {
namespace {

using namespace std::chrono;
using namespace testing;

// Linux keeps at most 15 characters of a thread name, which is the length of the string compared
// here.
int collector_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "vorn-log-collec") ++n;
  }
  ::closedir(d);
  return n;
}

// Answers one connection on a Unix socket: reads the request, then writes `answer` (or keeps
// writing when `endless`) and closes.
class FakeSupervisord {
 public:
  FakeSupervisord(std::string path, std::string answer, bool endless = false) : path_(std::move(path)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    // The socket is already listening, so a client can connect before this thread reaches accept.
    // All members are constructed by now, request_ included, though it is declared after the
    // thread.
    thread_ = std::thread([this, answer = std::move(answer), endless] {
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (!c) return;
      char buf[4096];
      while (request_.find("</methodCall>") == std::string::npos) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      do {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test process. That error is also the way out of the endless loop.
        if (::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      } while (endless);
    });
  }
  ~FakeSupervisord() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    // On Linux the shutdown wakes a thread still blocked in accept, so the join returns even if no
    // client ever connected.
    thread_.join();
  }
  // Valid once the answer has been read.
  const std::string& request() const { return request_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::thread thread_;
  std::string request_;
};

// The second structure has pid 0, which parse_process_info leaves out, so "idle" must end up
// without a pid.
std::string answer_with(const std::string& name, uint32_t pid) {
  return fmt::format(
      "HTTP/1.0 200 OK\r\n\r\n<struct><member><name>name</name><value><string>{}</string></value></member>"
      "<member><name>pid</name><value><int>{}</int></value></member></struct>"
      "<struct><member><name>name</name><value><string>idle</string></value></member>"
      "<member><name>pid</name><value><int>0</int></value></member></struct>",
      name, pid);
}

bool wait_for_logs(const RecordingSink& sink, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (sink.of<db::Log>().size() >= n) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

Settings no_supervisor(const TempDir& dir) {
  Settings s;
  s.interval = milliseconds(20);
  // This file is not created, and with the fallback list empty as well no socket can be found.
  s.supervisor.config_files = {dir.file("none.conf")};
  s.supervisor.fallback_sockets = {};
  return s;
}

TEST(Collector, BadPatternWarnsAndOthersWork) {
  TempDir dir;
  log::CaptureSink logs;
  auto sink = std::make_shared<RecordingSink>();
  CollectorState state({dir.path() + "/[ab", dir.path() + "/*.log"}, sink, no_supervisor(dir));
  state.poll_once();
  EXPECT_TRUE(state.tailers().empty());
  // A file created later is tailed from the next round on.
  write(dir.file("a.log"), "ERROR: disk full\n");
  // The name matches the pattern, but a directory must not get a tailer: the count below stays at
  // 1.
  std::filesystem::create_directory(dir.file("dir.log"));
  state.poll_once();
  EXPECT_EQ(state.tailers().size(), 1u);
  auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 2u);
  // The position counts from 0: for a directory path of 6 characters the slash is at 6 and the
  // bracket at 7.
  EXPECT_EQ(warnings[0], "bad log pattern " + dir.path() + "/[ab: unclosed character class at " +
                             std::to_string(dir.path().size() + 1));
  // A new file is read from its recent history: the generic line has no time, so nothing.
  EXPECT_TRUE(sink->of<db::Log>().empty());
  append(dir.file("a.log"), "ERROR: second\n");
  state.poll_once();
  auto rows = sink->of<db::Log>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].level, 40);
}

TEST(Collector, SupervisordPidsAndSpawnEvents) {
  TempDir dir;
  std::string sock = dir.file("sv.sock");
  FakeSupervisord fake(sock, answer_with("web", 4242));
  write(dir.file("supervisord.conf"), "[unix_http_server]\nfile=" + sock + "\n");
  Settings s = no_supervisor(dir);
  s.supervisor.config_files = {dir.file("supervisord.conf")};
  auto sink = std::make_shared<RecordingSink>();
  std::string web = dir.file("web-stdout---supervisor-abc.log");
  std::string idle = dir.file("idle-stdout---supervisor-abc.log");
  write(web, "");
  write(idle, "");
  CollectorState state({dir.path() + "/*.log"}, sink, s);
  state.poll_once();
  EXPECT_EQ(state.tailers().at(web).supervised_pid(), 4242u);
  EXPECT_EQ(state.tailers().at(idle).supervised_pid(), std::nullopt);
  EXPECT_NE(fake.request().find("Content-Length: 116\r\n"), std::string::npos);
  EXPECT_TRUE(fake.request().starts_with("POST /RPC2 HTTP/1.1\r\n"));
  // supervisord's own log names a new pid; the program's file uses it in the same round.
  write(dir.file("supervisord.log"), "");
  // This round opens the empty file at offset 0, so the spawn line added next is read as new text.
  // Had it been there at the first opening, its 2024 time would lie outside the 15 minutes of
  // history and it would be skipped.
  state.poll_once();
  append(dir.file("supervisord.log"), "2024-01-01 10:00:00,000 INFO spawned: 'web' with pid 4343\n");
  append(web, "hello\n");
  state.poll_once();
  EXPECT_EQ(state.tailers().at(web).supervised_pid(), 4343u);
  std::vector<db::Resource> res;
  for (auto& r : sink->of<db::Resource>())
    if (r.app_name == "web") res.push_back(r);
  // A resource is created with a writer's first row, so pid 4242, under which nothing was written,
  // leaves none.
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].short_id, "web[4343]");
}

TEST(Collector, SupervisordAnswerIsBounded) {
  TempDir dir;
  std::string sock = dir.file("sv.sock");
  FakeSupervisord fake(sock, std::string(1 << 16, 'x'), true);
  supervisor::Settings s;
  s.config_files = {};
  s.fallback_sockets = {sock};
  // Sixteen of the fake's 64 KiB blocks fill this limit. The fake stops sending only when send
  // fails, so its destructor depends on the client closing the connection.
  s.max_answer_bytes = 1 << 20;
  EXPECT_EQ(supervisor::all_process_info(s), std::nullopt);
}

TEST(Collector, StopDeliversPendingRows) {
  TempDir dir;
  write(dir.file("app.log"), rabbit_line(now(), "first"));
  auto sink = std::make_shared<RecordingSink>();
  Settings s = no_supervisor(dir);
  s.interval = seconds(30);  // only the first and the last round run
  Collector c = start_with_sink({dir.file("app.log")}, sink, s);
  // The row is sent after the first round has read to the end of the file, so the line appended
  // next is left for the round that stop runs.
  ASSERT_TRUE(wait_for_logs(*sink, 1));
  append(dir.file("app.log"), rabbit_line(now(), "late"));
  c.stop();
  auto logs = sink->of<db::Log>();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].msg, "late");
  // Creation sent the span once; the forced flush at stop sends it again.
  EXPECT_EQ(sink->of<db::Span>().size(), 2u);
}

TEST(Collector, ForkedChildDoesNotJoinTheParentsThread) {
  TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  Collector c = start_with_sink({dir.file("*.log")}, sink, no_supervisor(dir));
  // Only the calling thread exists in the child, so joining the inherited collector thread there
  // would wait forever. The child's move works on its own copy of the memory and leaves the
  // parent's collector intact.
  pid_t child = ::fork();
  if (child == 0) {
    { Collector inherited = std::move(c); }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  // Waits up to 5 seconds. waitpid overwrites status once the child has ended, so -1 afterwards
  // means it is still running.
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung stopping the inherited collector";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  c.stop();
}

TEST(Collector, StartingTwiceLeavesOneThread) {
  TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  auto previous = set_telemetry_target(sink);
  write(dir.file("x.log"), rabbit_line(now(), "first"));
  start_global({dir.file("*.log")});
  start_global({dir.file("*.log")});
  // The replaced collector read the line in its last round, the new one in its first.
  ASSERT_TRUE(wait_for_logs(*sink, 2));
  EXPECT_EQ(collector_threads(), 1);
  append(dir.file("x.log"), rabbit_line(now(), "through the telemetry target"));
  stop_global();
  // A second stop with nothing running has to be harmless.
  stop_global();
  EXPECT_EQ(collector_threads(), 0);
  set_telemetry_target(previous);
  auto logs = sink->of<db::Log>();
  // "first" arrives twice, once from each collector, and the appended line once, from the last
  // round at the stop.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2].msg, "through the telemetry target");
}

}  // namespace
}  // namespace vorn::log_collector
