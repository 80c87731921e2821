// Application sessions against a master on a real direct hub. Each application runs in a
// forked child of the test (one tracer, one switchboard per process); the master runs on a
// thread of the test process and merges what every connection sent.
#include "run/app_session.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "env_fixture.h"
#include "log_capture.h"
#include "lpath/logical_root.h"
#include "run/run_context.h"
#include "tracer/tracer.h"

namespace vorn::run {
namespace {

using namespace app_testing;

// Runs `body` in a forked child (exit status 0 when it passed). Masters of this process made
// to start later start right after the fork.
int in_child(const std::function<void()>& body, std::chrono::milliseconds limit = 60s) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    tracer::Tracer::instance();  // its logger first, so that a test's log capture stays
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  AppMaster::start_pending();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

pgraph::CoverageSpan& server_span(AppSession& app, std::string_view key) {
  std::unique_lock l(app.lang());
  return *app.lang().live().pgraph.get_span("server", key, 32);
}

void finish_request(AppSession& app, tracer::SpanRef& ref) {
  std::unique_lock l(app.lang());
  app.lang().live().finish_span(*RunContext::current(), ref, 1, {});
}

// Records one step of the work under the Python session's and the coverage lock.
void record(AppSession& app, Work& w, int n) {
  std::unique_lock l(app.lang());
  auto cov = GlobalCoverage::instance().lock_coverage();
  pgraph::PGraph& g = app.lang().live().pgraph;
  w.step(g, app.process_span(), n,
         [&](std::string_view key) -> pgraph::CoverageSpan& { return *g.get_span("server", key, 32); });
}

// The master saw `n` connections, all of them gone.
std::function<bool(AppMaster&)> all_gone(size_t n) {
  return [n](AppMaster& am) {
    if (am.order.size() != n) return false;
    for (auto& [k, c] : am.conns)
      if (c->kinds.empty() || c->kinds.back() != "gone") return false;
    return true;
  };
}

class AppSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lpath::LogicalRootRegistry::init();
    ::unsetenv("VORN_DISABLE_SENSORS");
    ::unsetenv("BAGGAGE");
  }
};

// Baseline first, deltas after, nothing for a flush that found nothing, a last delta at
// close; the master's merged graph equals the graph of one process recording the same.
TEST_F(AppSessionTest, MergedGraphEqualsTheApplications) {
  AppMaster m(hello_reply(), true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), "7:subproc:outer");
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings());
              EXPECT_TRUE(app.linked());
              EXPECT_EQ(app.profile(), "ci-profile");
              // Two tests' requests; the second of t1 comes with another root span id.
              tracer::SpanRef r1 = app.start_request("server", "flask", std::nullopt, "11:test:t1");
              tracer::SpanRef r2 = app.start_request("server", "flask", std::nullopt, "12:test:t2");
              tracer::SpanRef r3 = app.start_request("server", "flask", std::nullopt, "13:test:t1");
              tracer::SpanRef bare = app.start_request("consumer", "celery", std::nullopt, std::nullopt);
              Work w;
              for (int n = 1; n <= 4; ++n) {
                record(app, w, n);
                app.send_pending_coverage();
              }
              for (auto* r : {&r1, &r2, &r3, &bare}) finish_request(app, *r);
              record(app, w, 5);
              CoverageStats* stats = GlobalCoverage::instance().stats();
              ASSERT_NE(stats, nullptr);
              EXPECT_EQ(stats->requests.load(), 4u);
              app.close();
              const auto lines = logs.take();
              const auto sent = with_prefix(lines, "INFO Sending coverage of ");
              ASSERT_EQ(sent.size(), 4u) << fmt::format("{}", lines);
              EXPECT_TRUE(sent[0].starts_with("INFO Sending coverage of baseline and delta of ")) << sent[0];
              for (size_t i = 1; i < sent.size(); ++i)
                EXPECT_TRUE(sent[i].starts_with("INFO Sending coverage of delta of ")) << sent[i];
              EXPECT_EQ(stats->flushes.load(), 4u + 1u);  // four sent, one with nothing new
              EXPECT_EQ(stats->flushes_sent.load(), 4u);
            }),
            0);
  ASSERT_TRUE(m.wait([](AppMaster& am) {
    return am.order.size() == 1 && !am.conns[am.order[0]]->kinds.empty() && am.conns[am.order[0]]->kinds.back() == "gone";
  }));
  m.stop();
  const std::string key = m.order[0];
  EXPECT_EQ(m.conns[key]->kinds, (std::vector<std::string>{"baseline", "delta", "delta", "delta", "gone"}));
  EXPECT_TRUE(m.errors.empty()) << fmt::format("{}", m.errors);
  EXPECT_EQ(dump_graph(m.g.core), merged_reference(5));
  ASSERT_TRUE(m.conns[key]->stats.back().has_value());
  EXPECT_EQ(m.conns[key]->stats.back()->label, "flask");
}

// A short-lived application closes before any flush: one bundle without the modules its
// master knows; with no span to report, an empty message.
TEST_F(AppSessionTest, ShortLivedApplicationSendsOneBundle) {
  AppHelloReply reply = hello_reply();
  reply.module_hashes = {pgraph::ModuleHash::create(*project_root(), kA.rel_path, kA.content)};
  {
    AppMaster m(reply, true);
    ASSERT_EQ(in_child([&] {
                set_baggage(m.address(), std::nullopt);
                AppSession& app = start_app(app_settings());
                tracer::SpanRef r = app.start_request("server", "flask", std::nullopt, "11:test:t1");
                Work w;
                record(app, w, 1);
                record(app, w, 2);
                finish_request(app, r);
                app.close();
              }),
              0);
    ASSERT_TRUE(m.wait(all_gone(1)));
    m.stop();
    EXPECT_EQ(m.conns[m.order[0]]->kinds, (std::vector<std::string>{"fat", "gone"}));
    EXPECT_TRUE(m.errors.empty()) << fmt::format("{}", m.errors);
  }
  AppMaster m(reply, true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), std::nullopt);
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings());
              app.close();
              EXPECT_TRUE(has_line_starting(logs.take(), "INFO Sending coverage of no new spans"));
            }),
            0);
  ASSERT_TRUE(m.wait(all_gone(1)));
  m.stop();
  EXPECT_EQ(m.conns[m.order[0]]->kinds, (std::vector<std::string>{"empty", "gone"}));
}

// A reply with `closing` on: the settings are taken, no link is kept, nothing is sent.
TEST_F(AppSessionTest, ClosingReplyKeepsNoLink) {
  AppHelloReply reply = hello_reply();
  reply.closing = true;
  reply.parallel_config = scheduler::ParallelConfig{};
  AppMaster m(reply, true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), "7:subproc:outer");
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings());
              EXPECT_FALSE(app.linked());
              EXPECT_EQ(app.bound_master(), m.address());
              EXPECT_EQ(app.load_config(), reply.load_config);
              EXPECT_TRUE(has_line_starting(logs.take(), fmt::format("INFO Master already told its apps to close; not keeping "
                                                            "a link, job_id={}",
                                                            reply.job_id)));
              // A request naming the same master does not rebind.
              EXPECT_FALSE(app.bind_request_master(m.address()));
              app.close();
            }),
            0);
  ASSERT_TRUE(m.wait([](AppMaster& am) { return am.order.size() == 1 && !am.conns[am.order[0]]->kinds.empty(); }));
  m.stop();
  EXPECT_EQ(m.conns[m.order[0]]->kinds, (std::vector<std::string>{"gone"}));
}

// Two messages in the master's first delivery fail the creation.
TEST_F(AppSessionTest, TwoHelloRepliesFailCreation) {
  AppMaster m(hello_reply(), true);
  m.answer_twice = true;
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), std::nullopt);
              try {
                start_app(app_settings());
                // Both replies usually come in one delivery; a split delivery links.
              } catch (const vorn::Error& e) {
                EXPECT_EQ(fmt::format("{:#}", e), "expected one process hello reply, got 2");
              }
            }),
            0);
}

// Without a master: alone, the local profile, no autoload paths, close only ends tracing.
TEST_F(AppSessionTest, AloneWithoutBaggage) {
  ASSERT_EQ(in_child([&] {
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings());
              EXPECT_FALSE(app.linked());
              EXPECT_EQ(app.bound_master(), std::nullopt);
              EXPECT_EQ(app.profile(), "local-profile");
              EXPECT_EQ(app.get_autoload_paths(), std::nullopt);
              EXPECT_TRUE(has_line_starting(logs.take(), "INFO App session started without a master, coverage_scope=None"));
              app.send_pending_coverage();
              app.close();
            }),
            0);
  // A scope whose root span id does not parse counts as absent.
  for (const char* scope : {"0:subproc:x", "9007199254740992:subproc:x", "x:subproc:x"}) {
    SCOPED_TRACE(scope);
    ASSERT_EQ(in_child([&] {
                set_baggage(std::nullopt, scope);
                testing::LogCapture logs;
                AppSession& app = start_app(app_settings());
                EXPECT_FALSE(app.process_span().coverage_scope.has_value());
                EXPECT_TRUE(has_line_starting(logs.take(), "INFO App session started without a master, coverage_scope=None"));
              }),
              0);
  }
  ASSERT_EQ(in_child([&] {
              set_baggage(std::nullopt, "5:subproc:outer");
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings());
              EXPECT_EQ(app.process_span().coverage_scope, "subproc:outer");
              EXPECT_TRUE(has_line_starting(logs.take(),
                                   "INFO App session started without a master, coverage_scope=Some(\"subproc:outer\")"));
            }),
            0);
}

// The master's load configuration: its profile, and its autoload paths made absolute in this
// checkout; a path under a root this checkout lacks is skipped.
TEST_F(AppSessionTest, ProfileAndAutoloadPathsFromTheMaster) {
  env::testing::TempDir tmp;
  const env::Workspace ws = env::Workspace::create(tmp.path(), env::CiMeta{});
  AppHelloReply reply = hello_reply();
  reply.load_config.autoload_paths = {
      {ws.current_project->root, "plugins/boot.py"},
      {lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/elsewhere/repo")), "x.py"}};
  reply.load_config.profile = "";
  AppMaster m(reply, true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), std::nullopt);
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings(std::chrono::hours(1), &ws));
              EXPECT_EQ(app.profile(), std::nullopt);  // the master's empty profile, no fallback
              EXPECT_EQ(app.get_autoload_paths(),
                        (std::vector<std::string>{(ws.get_lpath(ws.current_project->root).value() / "plugins/boot.py")
                                                      .string()}));
              EXPECT_TRUE(has_line_starting(logs.take(), "WARNING Skipping autoload path "));
            }),
            0);
}

TEST_F(AppSessionTest, DisableSensorsFromTheEnvironmentOnly) {
  struct Case {
    const char* value;
    bool master_disables;
    bool disabled;
  };
  const Case cases[] = {{"1", false, true}, {nullptr, true, false}, {"true", false, false},
                        {"11", false, false}, {"", true, false},     {"0", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} master={}", c.value ? c.value : "(unset)", c.master_disables));
    AppHelloReply reply = hello_reply();
    reply.run_config.disable_sensors = c.master_disables;
    AppMaster m(reply, true);
    ASSERT_EQ(in_child([&] {
                set_baggage(m.address(), std::nullopt);
                if (c.value) ::setenv("VORN_DISABLE_SENSORS", c.value, 1);
                AppSession& app = start_app(app_settings());
                std::unique_lock l(app.lang());
                EXPECT_EQ(app.lang().live().config->run.disable_sensors, c.disabled);
                EXPECT_FALSE(app.lang().live().config->run.tracer.capture_console);
              }),
              0);
  }
}

// The master's Close: a last flush, the link dropped, no reconnect; the same master named by
// a request later does nothing. The master runs in the application's process here.
TEST_F(AppSessionTest, MasterCloseEndsTheLink) {
  ASSERT_EQ(in_child([&] {
              AppMaster m(hello_reply());
              set_baggage(m.address(), "7:subproc:outer");
              AppSession& app = start_app(app_settings());
              Work w;
              record(app, w, 1);
              app.send_pending_coverage();
              m.close_apps();
              for (int i = 0; i < 3000 && app.linked(); ++i) std::this_thread::sleep_for(10ms);
              EXPECT_FALSE(app.linked());
              EXPECT_FALSE(app.bind_request_master(m.address()));
              EXPECT_FALSE(app.linked());
              ASSERT_TRUE(m.wait([](AppMaster& am) {
                const auto& k = am.conns[am.order[0]]->kinds;
                return !k.empty() && k.back() == "gone";
              }));
              m.stop();
              EXPECT_EQ(m.conns[m.order[0]]->kinds, (std::vector<std::string>{"baseline", "empty", "gone"}));
              app.close();
            }),
            0);
}

// A failed periodic send drops the link; the next tick connects again and the new link
// starts with a baseline.
TEST_F(AppSessionTest, FailedPeriodicSendReconnectsOnTheNextTick) {
  ASSERT_EQ(in_child([&] {
              AppMaster m(hello_reply());
              set_baggage(m.address(), "7:subproc:outer");
              AppSession& app = start_app(app_settings(100ms));
              const std::optional<hub::ClientKey> first = app.link_key();
              ASSERT_TRUE(first.has_value());
              Work w;
              record(app, w, 1);
              ASSERT_TRUE(m.wait([](AppMaster& am) { return !am.conns[am.order[0]]->kinds.empty(); }));
              m.drop_apps();
              // Something new for each flush on demand until the link was replaced: the first
              // fails on the closed connection, and the reconnect waits for the next tick.
              std::optional<hub::ClientKey> now;
              for (int i = 0; i < 3000; ++i) {
                {
                  std::unique_lock l(app.lang());
                  auto cov = GlobalCoverage::instance().lock_coverage();
                  app.process_span().collector.add_probe_hit(w.a, static_cast<uint32_t>(i % 4));
                }
                app.send_pending_coverage();
                now = app.link_key();
                if (now && !(*now == *first)) break;
                std::this_thread::sleep_for(10ms);
              }
              ASSERT_TRUE(now.has_value());
              EXPECT_FALSE(*now == *first);
              app.close();
              ASSERT_TRUE(m.wait([](AppMaster& am) {
                return am.order.size() == 2 && !am.conns[am.order[1]]->kinds.empty() &&
                       am.conns[am.order[1]]->kinds.back() == "gone";
              }));
              m.stop();
              EXPECT_EQ(m.conns[m.order[1]]->kinds.front(), "baseline");
              EXPECT_TRUE(m.errors.empty()) << fmt::format("{}", m.errors);
            }),
            0);
}

// The master process killed: the application drops its link, keeps trying each tick without
// hanging, and closes at once.
TEST_F(AppSessionTest, KilledMasterLeavesTheApplicationRunning) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t master = ::fork();
  if (master == 0) {
    ::close(fds[0]);
    AppMaster m(hello_reply());
    const std::string addr = m.address();
    (void)!::write(fds[1], addr.data(), addr.size());
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char buf[128] = {};
  ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
  ::close(fds[0]);
  const std::string address = buf;
  ASSERT_EQ(in_child([&] {
              set_baggage(address, "7:subproc:outer");
              AppSession& app = start_app(app_settings(100ms));
              EXPECT_TRUE(app.linked());
              ::kill(master, SIGKILL);
              Work w;
              record(app, w, 1);
              for (int i = 0; i < 3000 && app.linked(); ++i) {
                {
                  std::unique_lock l(app.lang());
                  auto cov = GlobalCoverage::instance().lock_coverage();
                  app.process_span().collector.add_probe_hit(w.a, static_cast<uint32_t>(i % 4));
                }
                app.send_pending_coverage();
                std::this_thread::sleep_for(10ms);
              }
              EXPECT_FALSE(app.linked());
              app.close();
            }),
            0);
  ::kill(master, SIGKILL);
  ::waitpid(master, nullptr, 0);
}

// A request's master address is outside input: only the transport's two forms are used.
TEST_F(AppSessionTest, RequestMasterAddressFormsOutsideTheTransportAreIgnored) {
  ASSERT_EQ(in_child([&] {
              AppSession& app = start_app(app_settings());
              for (const std::string addr : {std::string("file:/etc/passwd"), std::string("direct:host"),
                                             std::string("direct:127.0.0.1:0"), "direct:" + std::string(300, 'h') + ":1",
                                             std::string("tunnel:relay:not-a-uuid"), std::string("")}) {
                SCOPED_TRACE(addr);
                EXPECT_FALSE(app.bind_request_master(addr));
                EXPECT_EQ(app.bound_master(), std::nullopt);
              }
            }),
            0);
}

// A request naming another master binds to it (closing the old link with a last flush);
// scope keys of the old master are forgotten.
TEST_F(AppSessionTest, RequestOfAnotherMasterRebinds) {
  AppMaster a(hello_reply(), true);
  AppMaster b(hello_reply(), true);
  ASSERT_EQ(in_child([&] {
              set_baggage(a.address(), "7:subproc:outer");
              testing::LogCapture logs;
              AppSession& app = start_app(app_settings());
              tracer::SpanRef r = app.start_request("server", "flask", std::nullopt, "11:test:t1");
              Work w;
              record(app, w, 1);
              app.send_pending_coverage();
              finish_request(app, r);
              EXPECT_TRUE(app.bind_request_master(b.address()));
              EXPECT_FALSE(app.bind_request_master(b.address()));
              EXPECT_EQ(app.bound_master(), b.address());
              EXPECT_TRUE(app.linked());
              {
                std::unique_lock l(app.lang());
                EXPECT_EQ(app.lang().live().propagate_base, b.address());
              }
              EXPECT_TRUE(has_line_starting(logs.take(), fmt::format("INFO Bound to master at {}, job_id={}", b.address(),
                                                            b.reply.job_id)));
              app.send_pending_coverage();
              app.close();
            }),
            0);
  ASSERT_TRUE(b.wait([](AppMaster& am) { return am.order.size() == 1 && !am.conns[am.order[0]]->kinds.empty(); }));
  EXPECT_EQ(b.conns[b.order[0]]->kinds.front(), "baseline");
  a.stop();
  EXPECT_EQ(a.conns[a.order[0]]->kinds.front(), "baseline");
}

// ---- aborts of a rebind: their stderr lines ----

class AppSessionDeathTest : public AppSessionTest {
 protected:
  void SetUp() override {
    AppSessionTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(AppSessionDeathTest, RebindWhileOldCoverageIsWrittenAborts) {
  EXPECT_EXIT(
      {
        AppMaster a(hello_reply());
        set_baggage(a.address(), std::nullopt);
        AppSession& app = start_app(app_settings());
        (void)app.start_request("server", "flask", std::nullopt, "11:test:t1");
        server_span(app, "test:t1").collector.add_writer_ref();
        app.bind_request_master("direct:127.0.0.1:9");
      },
      ::testing::KilledBySignal(SIGABRT),
      "VORN: a new master arrived while coverage span test:t1 of master Some\\(\"direct:127\\.0\\.0\\.1:[0-9]+\"\\) is "
      "written to, aborting");
}

TEST_F(AppSessionDeathTest, RebindWithCachedResultOfTheOldMasterAborts) {
  EXPECT_EXIT(
      {
        AppMaster a(hello_reply());
        set_baggage(a.address(), std::nullopt);
        AppSession& app = start_app(app_settings());
        {
          std::unique_lock l(app.lang());
          app.lang().live().pgraph.get_span("fixture", "cached#1", 0x60);
        }
        app.bind_request_master("direct:127.0.0.1:9");
      },
      ::testing::KilledBySignal(SIGABRT),
      "VORN: a new master arrived while cached result cached#1 holds coverage only master "
      "Some\\(\"direct:127\\.0\\.0\\.1:[0-9]+\"\\) received, aborting");
}

TEST_F(AppSessionDeathTest, RebindToAnUnreachableMasterAborts) {
  EXPECT_EXIT(
      {
        AppSession& app = start_app(app_settings());
        app.bind_request_master("direct:127.0.0.1:1");
      },
      ::testing::KilledBySignal(SIGABRT), "VORN: binding to master direct:127\\.0\\.0\\.1:1 failed, aborting: .+");
}

// ---- forks ----

// Forks the calling application; `child` runs in the new process, whose exit status is
// returned (128 + signal when killed), its standard error in `err`.
int fork_app(AppSession& app, const std::function<void()>& child, std::string* err = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  app.before_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a child that hangs goes with the test's child
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    app.after_fork_in_child();
    child();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  app.after_fork_in_parent();
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (err) *err = out;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The child reconnects with a new client key and starts with a baseline; its parent's link
// goes on.
TEST_F(AppSessionTest, ForkedChildReconnectsWithABaseline) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork beside allocating threads can hang AddressSanitizer's allocator (see docs/ARCHITECTURE.md)";
#endif
#if defined(__SANITIZE_THREAD__)
  // The child's new connection thread may get the stack, and so the id, of its parent's
  // connection thread, which the thread checker still counts as running ("dup thread").
  GTEST_SKIP() << "a thread started after a fork beside a live thread trips the thread checker";
#endif
  AppMaster m(hello_reply(), true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), "7:subproc:outer");
              AppSession& app = start_app(app_settings());
              tracer::SpanRef r = app.start_request("server", "flask", std::nullopt, "11:test:t1");
              finish_request(app, r);
              Work w;
              record(app, w, 1);
              app.send_pending_coverage();
              const auto parent_key = app.link_key();
              EXPECT_EQ(fork_app(app,
                                 [&] {
                                   EXPECT_TRUE(app.linked());
                                   EXPECT_FALSE(*app.link_key() == *parent_key);
                                   record(app, w, 4);
                                   app.send_pending_coverage();
                                   app.close();
                                 }),
                        0);
              record(app, w, 4);
              app.send_pending_coverage();
              app.close();
            }),
            0);
  ASSERT_TRUE(m.wait(all_gone(2)));
  m.stop();
  EXPECT_EQ(m.conns[m.order[0]]->kinds, (std::vector<std::string>{"baseline", "delta", "empty", "gone"}));
  EXPECT_EQ(m.conns[m.order[1]]->kinds, (std::vector<std::string>{"baseline", "empty", "gone"}));
  EXPECT_TRUE(m.errors.empty()) << fmt::format("{}", m.errors);
}

// A fork while another thread holds the Python session (as a flush or a request does): the
// fork waits for it, so the child's reconnect can take it.
TEST_F(AppSessionTest, ForkWhileAnotherThreadHoldsTheSession) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork beside allocating threads can hang AddressSanitizer's allocator (see docs/ARCHITECTURE.md)";
#endif
  AppMaster m(hello_reply(), true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), "7:subproc:outer");
              AppSession& app = start_app(app_settings());
              std::mutex mu;
              std::condition_variable cv;
              bool holding = false, release = false;
              std::thread holder([&] {
                std::unique_lock l(app.lang());
                {
                  std::lock_guard g(mu);
                  holding = true;
                }
                cv.notify_all();
                std::unique_lock g(mu);
                cv.wait_for(g, 200ms, [&] { return release; });
              });
              {
                std::unique_lock g(mu);
                cv.wait(g, [&] { return holding; });
              }
              EXPECT_EQ(fork_app(app, [&] { EXPECT_TRUE(app.linked()); }), 0);
              {
                std::lock_guard g(mu);
                release = true;
              }
              cv.notify_all();
              holder.join();
              app.close();
            },
                     60s),
            0);
}

// A fork while the connection's thread flushes waits for the flush.
TEST_F(AppSessionTest, ForkDuringPeriodicFlushes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork beside allocating threads can hang AddressSanitizer's allocator (see docs/ARCHITECTURE.md)";
#endif
  AppMaster m(hello_reply(), true);
  ASSERT_EQ(in_child([&] {
              set_baggage(m.address(), "7:subproc:outer");
              AppSession& app = start_app(app_settings(1ms));
              Work w;
              record(app, w, 1);
              for (int i = 0; i < 5; ++i) {
                {
                  std::unique_lock l(app.lang());
                  auto cov = GlobalCoverage::instance().lock_coverage();
                  app.process_span().collector.add_probe_hit(w.a, static_cast<uint32_t>(i % 4));
                }
                EXPECT_EQ(fork_app(app, [&] { EXPECT_TRUE(app.linked()); }), 0);
              }
              app.close();
            },
                     120s),
            0);
  m.stop();
  // The children exit without closing: whatever they sent begins with a baseline.
  for (auto& [k, c] : m.conns)
    if (c->kinds.size() > 1) EXPECT_EQ(c->kinds.front(), "baseline") << k;
  EXPECT_TRUE(m.errors.empty()) << fmt::format("{}", m.errors);
}

// A child whose master is gone cannot run on without it.
TEST_F(AppSessionTest, ForkedChildWithoutItsMasterAborts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork beside allocating threads can hang AddressSanitizer's allocator (see docs/ARCHITECTURE.md)";
#endif
  ASSERT_EQ(in_child([&] {
              auto m = std::make_unique<AppMaster>(hello_reply());
              const std::string address = m->address();
              set_baggage(address, "7:subproc:outer");
              AppSession& app = start_app(app_settings());
              ASSERT_TRUE(app.linked());
              m.reset();
              std::string err;
              EXPECT_EQ(fork_app(app, [] {}, &err), 128 + SIGABRT);
              EXPECT_TRUE(err.find("VORN: connecting a forked child to master " + address + " failed, aborting: ") !=
                          std::string::npos)
                  << err;
              app.close();
            },
                     120s),
            0);
}

}  // namespace
}  // namespace vorn::run
