/*
 * Tests the whole way to a running local daemon: reading its pid file, finding and launching the
 * qk program, probing its web address, and reading its settings. The early tests call one step at
 * a time with temporary files, a shell script in place of qk and scripted HTTP servers. The
 * EnsureDaemon tests then call ensure_daemon in a home of their own, mostly with daemon.yaml
 * written first because the ports come from there. They tell a fresh start from a reuse by the pid
 * file and the last info message.
 */
#include "env/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "env/api_client.h"
#include "env/daemon_config.h"
#include "env/env_config.h"
#include "env/home.h"
#include "env/http_client.h"
#include "env/role_config.h"
#include "net_fixture.h"

namespace vorn::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonStopper;
using testing::EnvTest;
using testing::http_answer;
using testing::ScriptedServer;
using testing::TempDir;
using testing::write_file;

// A pid that no process has any more.
pid_t dead_pid() {
  // The child leaves through _exit, which runs no exit handlers and flushes none of the stdio
  // buffers it inherited from the test process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // Before waitpid reaped it, the child was a zombie, and kill(pid, 0) still succeeds on a zombie.
  // The kernel may give the number to a new process later, so use it soon.
  return pid;
}

TEST(ReadLivePid, Table) {
  TempDir d;
  fs::path f = d.path() / "daemon.pid";
  std::string me = std::to_string(::getpid());
  struct Case {
    std::string label, text;
    bool live;
  };
  // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so
  // neither may pass as a live pid. Cut to 32 bits, 4294967295 becomes -1 and 4294967296 becomes
  // 0, so the range has to be checked before narrowing. 2147483647 does fit a pid_t, but Linux
  // never hands out pids that high.
  const Case cases[] = {
      {"own pid in new lines", "\n" + me + "\n\n", true},
      {"leading plus", "+" + me, true},
      {"zero would signal our group", "0", false},
      {"-1 would signal everyone", "-1", false},
      {"2^32-1 is -1 as a pid", "4294967295", false},
      {"beyond the pid limit", "2147483647", false},
      {"too large for 32 bits", "4294967296", false},
      {"text", "abc", false},
      {"number and text", me + "x", false},
      {"empty", "", false},
      {"dead process", std::to_string(dead_pid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(f, c.text);
    EXPECT_EQ(read_live_pid(f).has_value(), c.live);
  }
  // A pid file that does not exist gives an empty result, not an exception.
  EXPECT_FALSE(read_live_pid(d.path() / "missing").has_value());
}

TEST(FindQk, SearchOrder) {
  TempDir d;
  // The files are empty and nothing here makes them executable, so the search is expected to go by
  // the presence of a file, not by its mode.
  auto touch = [&](const fs::path& rel) {
    write_file(d.path() / rel, "");
    return d.path() / rel;
  };
  fs::path mod_qk = touch("mod/qk");
  fs::path mod_vorn = touch("mod2/vorn-qk");
  fs::path a_vorn = touch("a/vorn-qk");
  fs::path b_qk = touch("b/qk");
  fs::path home_qk = touch("home/.local/bin/qk");
  fs::path home_vorn = touch("home2/.local/bin/vorn-qk");
  fs::create_directories(d.path() / "c" / "qk");  // a directory is no binary
  std::string a = (d.path() / "a").string(), b = (d.path() / "b").string(), c = (d.path() / "c").string();
  struct Case {
    std::string label;
    // In the three inputs nullopt means the place is not known at all and is skipped; in want it
    // means nothing was found.
    std::optional<std::string> path;
    std::optional<fs::path> module;
    std::optional<fs::path> home;
    std::optional<fs::path> want;
  };
  // The order is PATH, then the module's directory, then .local/bin under home, and within each
  // place qk goes before vorn-qk. PATH counts as one place: it is searched whole for qk before
  // vorn-qk is tried. With c:a, c/qk is a directory and is passed over, no other qk is on PATH,
  // and a/vorn-qk wins although mod/qk exists.
  const Case cases[] = {
      {"PATH before the module's directory", a + ":" + b, d.path() / "mod", d.path() / "home", b_qk},
      {"qk in a later PATH entry beats vorn-qk in an earlier one", a + ":" + b, std::nullopt, std::nullopt, b_qk},
      {"vorn-qk when no qk", c + ":" + a, d.path() / "mod", d.path() / "home", a_vorn},
      {"next to the module", c, d.path() / "mod", d.path() / "home", mod_qk},
      {"vorn-qk next to the module before home", std::nullopt, d.path() / "mod2", d.path() / "home", mod_vorn},
      {"home qk", c, d.path() / "none", d.path() / "home", home_qk},
      {"home vorn-qk", std::nullopt, std::nullopt, d.path() / "home2", home_vorn},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(find_qk(k.path, k.module, k.home), k.want);
  }
}

TEST(FindQk, ModuleDirIsThisLibrarysDirectory) {
  std::optional<fs::path> dir = module_dir();
  ASSERT_TRUE(dir.has_value());
  // Where the module lies depends on the build, so the test asks no more than that the path is a
  // real directory.
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(LaunchQk, StreamsDescriptorsAndTimeLimit) {
  TempDir d;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // inheritable: the launcher must still not get them
  fs::path qk = d.path() / "qk";
  // The script's exit status tells which condition failed: 5 for wrong arguments, 4 when the
  // pipe's write end was inherited, 6 when standard output is not /dev/null. $$ is the shell's own
  // pid, so /proc/$$/fd lists the descriptors it was started with. Status 3 means all three checks
  // passed, which is why the expected messages below name it.
  write_file(qk, "#!/bin/sh\n"
                 "[ \"$*\" = \"daemon up --bg\" ] || exit 5\n"
                 "[ -e /proc/$$/fd/" + std::to_string(pipe_fds[1]) + " ] && exit 4\n"
                 "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 6\n"
                 "[ -n \"$SLEEP\" ] && sleep \"$SLEEP\"\n"
                 "[ -n \"$SAY\" ] && printf ' \\n%s\\n  the log tail\\n' \"$SAY\" >&2\n"
                 "exit 3\n");
  // Without the execute bit the script could not be started, and no case below would get as far as
  // an exit status.
  fs::permissions(qk, fs::perms::owner_all);
  auto message = [&](int timeout) {
    try {
      launch_qk(qk, timeout);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(10), "qk daemon up --bg exited with exit status: 3");
  testing::ScopedEnv vars;
  // Its first line of error output says why.
  vars.set("SAY", "qk: daemon exited with status 1: the port is taken; see web.log");
  // The script prints a line holding one space before this text and an indented log tail after it.
  // Neither may show up in the message, so blank lines are skipped and the first line with text is
  // taken.
  EXPECT_EQ(message(10), "qk daemon up --bg exited with exit status: 3: qk: daemon exited with status 1: the port is "
                         "taken; see web.log");
  // A traceback says why on its last line, not its first.
  vars.set("SAY", "Traceback (most recent call last):\n  File \"qk\", line 1\nPermissionError: [Errno 13] Permission "
                  "denied: '/nonexistent'");
  // The log tail is still printed after the PermissionError line, so the line wanted here is the
  // last one without indentation, not the very last.
  EXPECT_EQ(message(10), "qk daemon up --bg exited with exit status: 3: PermissionError: [Errno 13] Permission denied: "
                         "'/nonexistent'");
  vars.unset("SAY");
  vars.set("SLEEP", "30");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message(1), "qk daemon up --bg did not finish within 1s and was killed");
  // The bound lies well under the script's 30 second sleep, so a launcher that waited for the
  // script to end would fail here. The sleep is a child of the shell and keeps the shell's error
  // output open, so killing the shell alone does not close that stream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  try {
    launch_qk(d.path() / "missing");
    FAIL();
  } catch (const IoError& e) {
    // A program that cannot be started is an IoError with its own wording, apart from the exit
    // status and time limit messages above.
    EXPECT_TRUE(e.message().starts_with("Failed to start qk daemon: ")) << e.message();
  }
}

TEST(CheckHealth, AnyAnswerCounts) {
  ScriptedServer err([](const std::string&) { return http_answer(500, "no"); });
  EXPECT_TRUE(check_health(err.url()));
  // This server has no answer text to give and plays the hung service, so the check must give up
  // by itself.
  ScriptedServer wedged([](const std::string&) { return std::string(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_health(wedged.url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a hung service must not block";
  EXPECT_FALSE(check_health("http://127.0.0.1:" + std::to_string(testing::free_port())));
}

TEST_F(EnvTest, DaemonSettings) {
  log::CaptureSink logs;
  fs::path file = root() / "local.env" / "daemon.yaml";
  // No file has been written yet: that is not an error, it yields the defaults and one info
  // message naming the path.
  EXPECT_EQ(DaemonConfig::prepare(), DaemonConfig{});
  EXPECT_EQ(logs.messages(log::Level::Info).back(), "No daemon config at " + file.string() + ", using defaults");
  write_file(file, "listen:\n  web_port: 30000\n");
  DaemonConfig d = DaemonConfig::prepare();
  // A key in the file replaces its own default and leaves the others alone, so kv_port and the
  // bridge settings keep theirs.
  EXPECT_EQ(d.listen.web_port, 30000);
  EXPECT_EQ(d.listen.kv_port, 29119);
  EXPECT_EQ(d.listen.docker_bridge_addr, "172.17.0.1");
  EXPECT_TRUE(d.listen.listen_on_docker_bridge);
  // As other tools write it (a list at its key's column, CRLF): the same settings as the
  // stand-in reads, not the defaults of the keys after the list.
  write_file(file, "listen:\r\n  extra_listen_addrs:\r\n  - 10.0.0.1\r\n  web_port: 29511\r\n");
  // web_port stands after the list, so getting 29511 shows that reading went on past the list's
  // end.
  EXPECT_EQ(DaemonConfig::prepare().listen.web_port, 29511);
  // A listen key without a value is accepted and means all defaults. The key itself is required,
  // as the loop below shows with an empty file and with a file that has other keys.
  write_file(file, "listen:\n");
  EXPECT_EQ(DaemonConfig::prepare(), DaemonConfig{});
  for (const std::string text : {"", "other: 1\n"}) {
    write_file(file, text);
    try {
      DaemonConfig::prepare();
      FAIL();
    } catch (const Error& e) {
      EXPECT_NE(fmt::format("{:#}", e).find("missing field `listen`"), std::string::npos) << fmt::format("{:#}", e);
    }
  }
}

// The cases the stand-in's reader of "daemon.yaml" is checked against: both readers must agree.
// Every case is read and every disagreement listed, so one run shows all that changed.
TEST(DaemonSettings, SharedCases) {
  fs::path table = VORN_SOURCE_DIR "/testdata/daemon_yaml_cases.json";
  if (!fs::exists(table)) GTEST_SKIP() << "no " << table;
  std::ifstream f(table);
  nlohmann::json cases = nlohmann::json::parse(f);
  ASSERT_TRUE(cases.is_array());
  std::string mismatches;
  for (const auto& c : cases) {
    std::string yaml = c.at("yaml").get<std::string>();
    // Both outcomes are turned into text, "ports 30000 29119" or "error: ...", so one string
    // comparison covers success and refusal alike.
    std::string got;
    try {
      DaemonConfig d = DaemonConfig::from_text(yaml);
      got = "ports " + std::to_string(d.listen.web_port) + " " + std::to_string(d.listen.kv_port);
    } catch (const Error& e) {
      got = "error: " + e.message();
    }
    // Without a recorded message, want copies got when got is an error, so any refusal matches. If
    // the text was read after all, want is the bare word "error", which no "ports" text equals.
    std::string want;
    if (c.at("error").get<bool>()) {
      // Cases that record the message check it; the others only that the text is refused.
      want = c.contains("message") ? "error: " + c.at("message").get<std::string>()
                                   : got.starts_with("error: ") ? got : "error";
    } else {
      // web_port must be in the table, since at() throws without it; a missing kv_port stands for
      // the built-in default.
      want = "ports " + std::to_string(c.at("web_port").get<int>()) + " " +
             std::to_string(c.value("kv_port", int{DaemonConfig{}.listen.kv_port}));
    }
    if (got != want) mismatches += "\n  " + c.value("name", "?") + ": want " + want + ", got " + got;
  }
  EXPECT_TRUE(mismatches.empty()) << "cases the engine reads differently:" << mismatches;
}

class EnsureDaemon : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // The source tree's services/bin goes in front, so a qk there is met before an installed one,
    // and the rest of PATH stays for the programs that scripts call. getenv returns null for an
    // unset variable, and a std::string must not be built from null.
    vars.set("PATH", std::string(VORN_SOURCE_DIR "/services/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  }
  fs::path local() const { return root() / "local.env"; }
};

TEST_F(EnsureDaemon, StartReuseAndStalePid) {
  // Declared before the start, so its destructor also runs when an ASSERT leaves the test early.
  DaemonStopper stop(home.path());
  auto [web, kv] = testing::write_daemon_ports(home.path());
  std::string web_addr = "http://localhost:" + std::to_string(web);
  ensure_daemon();
  auto pid = read_live_pid(local() / "daemon.pid");
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(check_health(web_addr));

  {
    log::CaptureSink logs;
    ensure_daemon();
    EXPECT_EQ(logs.messages(log::Level::Info).back(), "VORN daemon already running");
    // The same pid after the second call proves that the running daemon was kept and not replaced.
    EXPECT_EQ(read_live_pid(local() / "daemon.pid"), pid);
  }

  // The daemon gone and its pid file left behind: a new start.
  ::kill(*pid, SIGKILL);
  // Signal 0 delivers nothing and just asks whether the process still exists. The wait ends after
  // at most 100 rounds of 20 ms, about 2 seconds.
  for (int i = 0; i < 100 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  // SIGKILL gives the daemon no chance to tidy up. Writing a pid that is already reaped makes the
  // file stale for certain, even if the killed daemon is still listed.
  write_file(local() / "daemon.pid", std::to_string(dead_pid()) + "\n");
  ensure_daemon();
  auto again = read_live_pid(local() / "daemon.pid");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again, pid);
}

TEST_F(EnsureDaemon, OtherEnvironmentTouchesNothing) {
  vars.set("VORN_ENV", "other");
  ensure_daemon();
  // For an environment of another name the call returns without an error and does not even create
  // the root directory.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(EnsureDaemon, WedgedListenerFailsInBoundedTime) {
  ScriptedServer wedged([](const std::string&) { return std::string(); });
  write_file(local() / "daemon.yaml", "listen:\n  web_port: " + std::to_string(wedged.port) +
                                          "\n  kv_port: " + std::to_string(testing::free_port()) + "\n");
  // The pid file names the test process, which is alive, while the web port never answers. The pid
  // check alone would call this a running daemon, so the health check has to decide.
  write_file(local() / "daemon.pid", std::to_string(::getpid()));
  DaemonStopper stop(home.path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ensure_daemon(), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A launcher in the tree the engine was built from is never run: another user may own that
// place (a build in a shared directory). Only PATH, the module's directory and ~/.local/bin.
TEST_F(EnsureDaemon, NoLauncherFromTheBuildTree) {
  fs::path src_qk = fs::path(VORN_SOURCE_DIR) / "target" / "release" / "qk";
  std::error_code ec;
  // A launcher that was really built there is neither overwritten nor deleted; the script is
  // planted, and later removed, only when the place was empty.
  const bool planted = !fs::exists(src_qk, ec);
  if (planted) {
    fs::create_directories(src_qk.parent_path());
    write_file(src_qk, "#!/bin/sh\nexit 0\n");
    fs::permissions(src_qk, fs::perms::owner_all);
  }
  TempDir empty;
  // This replaces the PATH made in SetUp, so the launcher in services/bin is out of reach too.
  vars.set("PATH", empty.path().string());
  testing::write_daemon_ports(home.path());
  std::string message;
  try {
    ensure_daemon();
  } catch (const Error& e) {
    message = e.message();
  }
  // The planted script goes before the check, so a failed expectation does not leave it in the
  // source tree. If nothing was thrown, message is empty and the check fails as well.
  if (planted) fs::remove(src_qk, ec);
  EXPECT_TRUE(message.starts_with("VORN daemon is not running and no 'qk' binary found.")) << message;
}

// The default start makes the home's credentials; the daemon then answers only over TLS, and
// the collector role loads the secured local environment with its identity.
TEST_F(EnsureDaemon, DefaultStartIsSecured) {
  DaemonStopper stop(home.path());
  auto [web, kv] = testing::write_daemon_ports(home.path(), /*insecure=*/false);
  ensure_daemon();
  EXPECT_TRUE(fs::exists(local() / "collector" / "tls" / "tls.key"));
  auto [env, daemon] = EnvConfig::new_local();
  EXPECT_EQ(env.web_addr, "https://localhost:" + std::to_string(web));
  // Any HTTP answer counts as healthy, even a 500, so false here means that plain HTTP on the TLS
  // port gets no usable answer.
  EXPECT_FALSE(check_health("http://localhost:" + std::to_string(web)));
  {
    log::CaptureSink logs;
    ensure_daemon();
    // Reuse has to be recognised over TLS: a plain HTTP probe would take this running daemon for a
    // dead one.
    EXPECT_EQ(logs.messages(log::Level::Info).back(), "VORN daemon already running");
  }
  RoleConfig role = RoleConfig::load(kCollectorRole, false);
  EXPECT_EQ(role.env.typ, EnvType::Local);
  EXPECT_FALSE(role.env.insecure);
  EXPECT_EQ(role.env.db_addr, "https://localhost:" + std::to_string(web) + "/clickhouse");
  ASSERT_TRUE(role.tls);
  EXPECT_EQ(role.ch_username, "collector");
  // The engine's signed client gets through; the same request unsigned does not.
  const std::string notify =
      R"({"recipients":[],"job_id":"j1","event":"started","message":{}})";
  ApiClient signed_client(role.env.web_addr, role.tls);
  EXPECT_EQ(signed_client.post("/api/collector/notifyUser").body(notify, "application/json").send().status, 200);
  HttpSettings settings;
  // The unsigned client uses the same TLS settings as the signed one, so the connection itself
  // succeeds and the 401 is due to the missing signature.
  settings.tls = role.tls->client_config_to_web();
  HttpClient http(settings);
  HttpRequest unsigned_req{"POST", Url::parse(role.env.web_addr + "/api/collector/notifyUser"), {}, notify};
  EXPECT_EQ(http.send(unsigned_req).status, 401);
}

TEST_F(EnsureDaemon, BadSettingsStopTheStart) {
  // A list stands where listen needs a mapping. The settings are read before anything is launched,
  // so no pid file may appear.
  write_file(local() / "daemon.yaml", "listen: [1]\n");
  EXPECT_THROW(ensure_daemon(), Error);
  EXPECT_FALSE(fs::exists(local() / "daemon.pid"));
}

}  // namespace
}  // namespace vorn::env
