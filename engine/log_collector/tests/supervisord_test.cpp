// Against Debian's supervisord (unpacked by scripts/setup.d/supervisor.sh): its answer to the
// process-list request, its own log's spawn lines and its automatic program logs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "log_collector/collector.h"
#include "recording_sink.h"
#include "test_files.h"

extern char** environ;

namespace vorn::log_collector {
namespace {

using namespace std::chrono;
using namespace testing;

const std::string kPackages = std::string(VORN_SOURCE_DIR) + "/build/deps/supervisor/usr/lib/python3/dist-packages";

// Owns one child process. The destructor sends SIGTERM and waits for the exit, so the daemon is
// gone before a folder declared ahead of this object is removed.
class Supervisord {
 public:
  explicit Supervisord(const std::string& conf) {
    std::string pythonpath = "PYTHONPATH=" + kPackages;
    std::vector<char*> env;
    // Drops an inherited PYTHONPATH (the name and "=" are 11 characters), leaving the one added
    // below as the only entry.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 11) != "PYTHONPATH=") env.push_back(*e);
    env.push_back(pythonpath.data());
    env.push_back(nullptr);
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "supervisor.supervisord", "-c", conf};
    std::vector<char*> argv;
    // `argv` and `env` hold bare pointers into these strings, so the strings must stay in place
    // until the spawn returns; `args` is complete before the first pointer is taken.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its console copy of its own log would only clutter the test output.
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // On failure the pid is reset to 0, which makes `started()` false and the destructor do
    // nothing.
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&fa);
  }
  ~Supervisord() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// The pid of the first "spawned: 'web' with pid N" line, waiting up to 20 s.
uint32_t wait_for_spawn(const std::string& log) {
  std::regex re("spawned: 'web' with pid ([0-9]+)");
  for (int i = 0; i < 400; ++i) {
    // The whole log is read afresh each round. Before the daemon has created it the text is empty
    // and simply does not match.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (std::regex_search(text, m, re)) return static_cast<uint32_t>(std::stoul(m[1]));
    std::this_thread::sleep_for(milliseconds(50));
  }
  // 0 stands for "not seen"; no spawned program can have that pid.
  return 0;
}

TEST(Supervisord, PidsFromTheSocketAndTheLog) {
  if (!std::filesystem::exists(kPackages + "/supervisor/supervisord.py")) GTEST_SKIP() << "run scripts/setup.sh";
  TempDir dir;
  std::string conf = dir.file("sv.conf");
  // In supervisord's config "%%" stands for one percent sign, so Python receives the usual logging
  // format. `nodaemon` keeps the daemon in the process that was spawned, which is the one the
  // destructor signals.
  write(conf, fmt::format(R"([unix_http_server]
file={0}/s.sock
[supervisord]
logfile={0}/supervisord.log
pidfile={0}/sv.pid
childlogdir={0}
nodaemon=true
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[program:web]
command=/usr/bin/python3 -u -c "import logging,sys,time; logging.basicConfig(stream=sys.stdout, format='%%(asctime)s %%(name)s - %%(levelname)s - %%(message)s', level=logging.INFO); [(logging.info('tick %%d', i), time.sleep(0.1)) for i in range(600)]"
startsecs=0
[program:idle]
command=/bin/sleep 100
autostart=false
)",
                          dir.path()));
  // Declared after `dir`, so it is destroyed first and the folder outlives the daemon.
  Supervisord sv(conf);
  ASSERT_TRUE(sv.started());
  uint32_t pid = wait_for_spawn(dir.file("supervisord.log"));
  ASSERT_NE(pid, 0u);

  supervisor::Settings ss;
  ss.config_files = {conf};
  // With no fallback, only the socket named in the test's own config can answer.
  ss.fallback_sockets = {};
  std::optional<std::vector<supervisor::ProcInfo>> infos;
  // Tries for up to 5 s (100 times 50 ms). Nullopt means no answer yet, which differs from an
  // answer with an empty list.
  for (int i = 0; i < 100 && !infos; ++i) {
    infos = supervisor::all_process_info(ss);
    if (!infos) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 1u);  // idle is stopped: pid 0, left out
  EXPECT_EQ((*infos)[0].name, "web");
  EXPECT_EQ((*infos)[0].pid, pid);
  EXPECT_TRUE((*infos)[0].stdout_logfile.find("web-stdout---supervisor-") != std::string::npos);

  Settings s;
  s.supervisor = ss;
  auto sink = std::make_shared<RecordingSink>();
  CollectorState state({dir.path() + "/*.log"}, sink, s);
  // A file first seen empty keeps the generic rule: wait for the program's first line.
  const std::string& web_log = (*infos)[0].stdout_logfile;
  // The existence check must come first, because `file_size` throws for a missing file.
  for (int i = 0; i < 400 && (!std::filesystem::exists(web_log) || std::filesystem::file_size(web_log) == 0); ++i)
    std::this_thread::sleep_for(milliseconds(50));
  state.poll_once();
  // The program logs every 0.1 s, so the second round finds a few new lines beyond what the first
  // one read.
  std::this_thread::sleep_for(milliseconds(300));
  state.poll_once();
  state.finish();
  const Tailer* web = nullptr;
  // The program's stderr log lies in the same folder, so the path has to tell the two apart. The
  // pointer refers into `state`, which must stay alive while it is used.
  for (const auto& [path, t] : state.tailers())
    if (t.supervisor_program() == "web" && path.find("stdout") != std::string::npos) web = &t;
  ASSERT_TRUE(web);
  EXPECT_EQ(web->supervised_pid(), pid);
  EXPECT_EQ(web->descriptor()->format(), log_parse::Format::PythonLogging);
  size_t ticks = 0;
  for (const db::Log& l : sink->of<db::Log>()) {
    // The glob takes in supervisord.log as well, so only rows of this program and pid are judged.
    if (l.span_slug != fmt::format("web[{}]", pid)) continue;
    EXPECT_EQ(l.level, 20);
    EXPECT_TRUE(l.msg.starts_with("tick ")) << l.msg;
    ++ticks;
  }
  EXPECT_GT(ticks, 0u);
}

}  // namespace
}  // namespace vorn::log_collector
