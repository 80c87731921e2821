// A master for application sessions on a real direct hub (answers hellos, merges each
// connection's coverage into its own graph, one decoding session per connection), and the
// application process's side: its baggage, its session over a bare live session, and the
// work it records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph_serde/core/graph_serde.h"
#include "hub/direct/direct_socket.h"
#include "live/session_config.h"
#include "merge_fixture.h"
#include "pgraph/pgraph_map.h"
#include "run/app_session.h"
#include "run/global_coverage.h"
#include "test_util.h"
#include "tracer/otel.h"

namespace vorn::run::app_testing {

using namespace std::chrono_literals;
using namespace pgraph::merge_testing;

inline const ModuleSpec kA{"app.a", "app/a.py", {0, pgraph::kUnitFunction, pgraph::kUnitFunction}, {"f"}, 4};
inline const ModuleSpec kB{"app.b", "app/b.py", {0, pgraph::kUnitFunction}, {"g"}, 2};

// The master's end of one connection: one decoding session, one mapping onto its graph.
struct CoverageReceiver {
  CoverageReceiver(pgraph::PGraph& g, pgraph::PGraphLoader& loader) : map(g, loader, true) {}
  pgraph::PGraphMap map;
  graph_serde::DeserializeSession ds{graph_serde::StableAlloc::create(),
                                     graph_serde::DeserializeSession::Unowned::kDestroy};
  std::optional<pgraph::CorePGraph> baseline;

  // "baseline", "delta", "fat" or "empty".
  std::string receive(const CoverageMsg& msg) {
    if (auto* first = std::get_if<cov::BaselineAndDelta>(&msg)) {
      baseline.emplace(graph_serde::from_bytes<pgraph::CorePGraph>(ds, first->graph));
      map.sync_pgraph(*baseline);
      map.sync_delta(graph_serde::from_bytes<pgraph::PGraphDelta>(ds, first->delta));
      EXPECT_EQ(ds.take_state_snapshot(), first->snapshot);
      return "baseline";
    }
    if (auto* later = std::get_if<cov::Delta>(&msg)) {
      EXPECT_TRUE(baseline.has_value()) << "a delta before the baseline";
      map.sync_delta(graph_serde::from_bytes<pgraph::PGraphDelta>(ds, later->delta));
      EXPECT_EQ(ds.take_state_snapshot(), later->snapshot) << "the sessions drifted";
      return "delta";
    }
    if (auto* fat = std::get_if<cov::FatCollector>(&msg)) {
      map.add_fat_collector(graph_serde::from_bytes<pgraph::FatDepsCollector>(ds, fat->collector), ds);
      return "fat";
    }
    return "empty";
  }
};

class AppMaster {
 public:
  struct Conn {
    explicit Conn(pgraph::PGraph& g, pgraph::PGraphLoader& loader) : receiver(g, loader) {}
    hub::HelloMsg hello;
    CoverageReceiver receiver;
    std::vector<std::string> kinds;  // "baseline", "delta", "fat", "empty", "gone"
    std::vector<std::optional<CoverageStatsReport>> stats;
  };

  // Listens at once; answers from `start` on (at once unless `later`). A test process forks
  // its application before the master's thread exists: the thread checker refuses a child
  // thread whose id a parent thread had.
  explicit AppMaster(AppHelloReply reply, bool later = false) : reply(std::move(reply)) {
    loader.workspace = {kA, kB};
    hub_ = std::make_unique<hub::DirectSocketHub>(scheduler::testing::listen_loopback(port_));
    if (later) {
      pending().push_back(this);
    } else {
      start();
    }
  }
  void start() {
    std::erase(pending(), this);
    if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { run(); });
  }
  // Starts every master made with `later` and not started yet.
  static void start_pending() {
    for (AppMaster* m : std::vector<AppMaster*>(pending())) m->start();
  }
  ~AppMaster() {
    std::erase(pending(), this);
    stop();
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "direct:127.0.0.1:" + std::to_string(port_); }

  // Waits (30 s at most) until `pred` holds over the master's state.
  bool wait(const std::function<bool(AppMaster&)>& pred) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, 30s, [&] { return pred(*this); });
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard l(mu);
    return f(*this);
  }
  // Sends `Close` to every connection (on the master's thread: the hub is not shared).
  void close_apps() {
    std::lock_guard l(mu);
    commands_.push_back([this] {
      for (auto& [key, c] : conns) hub_->send(c->hello.key, c->hello.process_uuid, encode_msg(Master2AppMsg{AppClose{}}));
    });
  }
  void drop_apps() {
    std::lock_guard l(mu);
    commands_.push_back([this] {
      for (auto& [key, c] : conns) hub_->close_client(c->hello.key, c->hello.process_uuid);
    });
  }
  std::vector<std::string> kinds_of(const std::string& key) {
    return with([&](AppMaster& m) { return m.conns.count(key) ? m.conns[key]->kinds : std::vector<std::string>{}; });
  }

  AppHelloReply reply;
  bool answer = true;
  bool answer_twice = false;
  pgraph::PGraph g{graph_serde::StableAlloc::create(), test_job()};
  WorkspaceLoader loader{g};
  std::mutex mu;
  std::vector<std::string> order;  // connection keys in hello order
  std::map<std::string, std::unique_ptr<Conn>> conns;
  std::vector<std::string> errors;

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard l(mu);
        for (auto& c : commands_) c();
        commands_.clear();
      }
      for (hub::PollEvent& ev : hub_->poll(20ms, {})) {
        std::lock_guard l(mu);
        handle(ev);
        cv_.notify_all();
      }
    }
  }
  void handle(hub::PollEvent& ev) {
    switch (ev.kind) {
      case hub::PollEvent::Kind::Hello: {
        auto c = std::make_unique<Conn>(g, loader);
        c->hello = ev.hello;
        const std::string key = ev.hello.key.pretty();
        order.push_back(key);
        if (answer) hub_->send(ev.hello.key, ev.hello.process_uuid, encode_msg(reply));
        if (answer_twice) hub_->send(ev.hello.key, ev.hello.process_uuid, encode_msg(reply));
        conns[key] = std::move(c);
        break;
      }
      case hub::PollEvent::Kind::Message: {
        auto it = conns.find(ev.key.pretty());
        if (it == conns.end()) return;
        try {
          receive(*it->second, ev.data);
        } catch (const std::exception& e) {
          errors.push_back(e.what());
        }
        break;
      }
      case hub::PollEvent::Kind::Disconnected:
        if (auto it = conns.find(ev.key.pretty()); it != conns.end()) it->second->kinds.push_back("gone");
        break;
      default:
        break;
    }
  }
  void receive(Conn& c, const hub::Bytes& bytes) {
    App2MasterMsg msg = decode_app2master(bytes.span());
    AppCoverage& cov = std::get<AppCoverage>(msg);
    c.stats.push_back(cov.stats);
    c.kinds.push_back(c.receiver.receive(cov.coverage));
  }

  static std::vector<AppMaster*>& pending() {
    static std::vector<AppMaster*> masters;
    return masters;
  }

  uint16_t port_ = 0;
  std::unique_ptr<hub::DirectSocketHub> hub_;
  std::atomic<bool> stop_{false};
  std::condition_variable cv_;
  std::vector<std::function<void()>> commands_;
  std::thread thread_;
};

inline AppHelloReply hello_reply() {
  AppHelloReply r;
  r.job_id = Uuid::new_v4();
  r.run_config.coverage_stats = true;
  r.parallel_config = scheduler::ParallelConfig{};
  r.load_config.profile = "ci-profile";
  return r;
}

// The run context a test hands its application: master address and coverage scope.
inline void set_baggage(std::optional<std::string> master, std::optional<std::string> scope) {
  tracer::EnvMap env = tracer::PropagateContext{std::move(master), std::nullopt, std::move(scope)}.into_env();
  if (env.empty()) {
    ::unsetenv("BAGGAGE");
  } else {
    ::setenv("BAGGAGE", env.at("BAGGAGE").c_str(), 1);
  }
}

inline void no_switch(Probe, bool) {}

inline AppSessionSettings app_settings(std::chrono::nanoseconds period = std::chrono::hours(1),
                                       const env::Workspace* workspace = nullptr) {
  AppSessionSettings s;
  s.flush_period = period;
  s.hello_limit = 20s;
  s.make_lang = [workspace](live::SessionContext ctx) -> std::unique_ptr<AppLangSession> {
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    auto live = live::Session::create(arena, std::move(ctx), std::move(dirs));
    return std::make_unique<LiveAppLang>(std::move(live), "local-profile", workspace);
  };
  return s;
}

// Creates the process's session as the launcher does, then its process coverage.
inline AppSession& start_app(AppSessionSettings settings, std::shared_ptr<live::SessionConfig> config = nullptr) {
  if (!config) config = std::make_shared<live::SessionConfig>();
  live::SessionContext ctx{"", {}, std::move(config), false, true, &GlobalCoverage::instance()};
  AppSession::Created c = AppSession::create(std::move(ctx), "app", "flask", "server", std::move(settings));
  GlobalCoverage::instance().install_process_coverage(nullptr, !c.span.coverage_scope.has_value(), false, no_switch);
  return c.session;
}

// What the application's requests record, step by step. `server(key)` gives the server span
// of a test scope key (made by a request in the application, directly in the reference).
struct Work {
  pgraph::ModuleEnv* env = nullptr;
  pgraph::SourceModuleCore* a = nullptr;
  pgraph::SourceModuleCore* b = nullptr;

  void step(pgraph::PGraph& g, pgraph::CoverageSpan& process, int n,
            const std::function<pgraph::CoverageSpan&(std::string_view)>& server) {
    graph_serde::StableAlloc& ar = g.alloc();
    (void)ar;
    switch (n) {
      case 1:
        env = add_env(g);
        a = add_source_module(g, env, kA);
        if (g.delta) g.delta->modules.push_back(a);
        server("test:t1").collector.add_callee(unit(a, 1));
        server("test:t1").collector.add_probe_hit(a, 0);
        process.collector.add_callee(unit(a, 0));
        break;
      case 2:
        b = add_source_module(g, env, kB);
        if (g.delta) g.delta->modules.push_back(b);
        g.add_import(*b->inner, *a->inner);
        server("test:t1").collector.add_callee(unit(b, 1));
        server("test:t2").collector.add_callee(unit(a, 2));
        break;
      case 3:
        break;  // nothing new
      case 4:
        server("test:t1").collector.add_probe_hit(a, 3);
        break;
      case 5:
        server("test:t2").collector.add_callee(unit(b, 0));
        break;
    }
  }
};

// What a master merges from one process that recorded the same work with the same spans and
// sent its whole graph once.
inline std::string merged_reference(int steps) {
  pgraph::PGraph g{graph_serde::StableAlloc::create(), test_job()};
  pgraph::CoverageSpan* process = g.get_span("subproc", "app", 32);
  process->coverage_scope = g.alloc().intern_str("subproc:outer");
  g.enable_delta();
  auto server = [&](std::string_view key) -> pgraph::CoverageSpan& {
    pgraph::CoverageSpan* s = g.get_span("server", key, 32);
    s->coverage_scope = g.alloc().intern_str(key);
    return *s;
  };
  server("test:t1");
  server("test:t2");
  Work w;
  for (int n = 1; n <= steps; ++n) w.step(g, *process, n, server);
  graph_serde::SerializeSession ss;
  const CoverageMsg msg = take_delta(g, ss, true);
  pgraph::PGraph master{graph_serde::StableAlloc::create(), test_job()};
  WorkspaceLoader loader{master};
  loader.workspace = {kA, kB};
  CoverageReceiver r(master, loader);
  r.receive(msg);
  return dump_graph(master.core);
}

}  // namespace vorn::run::app_testing
