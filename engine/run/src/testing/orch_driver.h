// What the extension module's test session class does with an engine session, driven by a
// scenario instead of pytest: build, set_load_config, load, finish_load (the result takes
// the slot; the poisoned placeholder holds it meanwhile), on a vassal the collection from the
// scenario and finish_collect, on the master the wait for the vassal's collection, run,
// get_exit_status. The summary tells what the hooks saw.
//
// The session builder and the master's collection wait are seams: the caller passes them
// (the bootstrap's builder and MasterSession::wait_for_vassal once they exist).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/session.h"
#include "run/testing/scripted_forker.h"
#include "run/testing/scripted_hooks.h"

namespace vorn::run::testing {

template <class Types>
struct DriverSeams {
  using Session = BasicTestSession<Types>;
  std::function<std::unique_ptr<Session>(std::shared_ptr<IForker>, std::shared_ptr<SessionHooks>)> build;
  // The master's wait for its vassal's collection (a downcast inside).
  std::function<void(Session&)> wait_for_vassal;
};

struct DriveSummary {
  std::string role;  // the session type after finish_load
  std::vector<std::string> reports;
  std::vector<ForkCall> forks;
  std::vector<std::string> hook_calls;
  int32_t exit_status = 0;

  // {"role": …, "reports": [...], "forks": [{"label": …, ...}], "hooks": [...], "exit_status": n}
  std::string to_json() const {
    nlohmann::json forks_json = nlohmann::json::array();
    for (const auto& f : forks) {
      forks_json.push_back({{"label", f.process_label},
                            {"worker_name", f.worker_name ? nlohmann::json(*f.worker_name) : nlohmann::json()},
                            {"kind", f.process_kind},
                            {"prev_restart", f.prev_restart ? nlohmann::json(*f.prev_restart) : nlohmann::json()},
                            {"span", f.span_type ? nlohmann::json(*f.span_type) : nlohmann::json()},
                            {"reinstrument", f.reinstrument}});
    }
    return nlohmann::json{{"role", role},
                          {"reports", reports},
                          {"forks", forks_json},
                          {"hooks", hook_calls},
                          {"exit_status", exit_status}}
        .dump();
  }
};

// The collection outcome a vassal reports for the scenario: its tests in order, or the
// scenario's collection errors.
template <class Types>
BasicCollectedTestsResult<Types> scenario_collection(const Scenario& s, const std::vector<std::string>& errors = {}) {
  if (!errors.empty()) return {CollectErrors{errors, {}}};
  BasicCollectedTestsMsg<Types> msg;
  for (const auto& id : s.collect) {
    CollectedTest t;
    t.nodeid = id;
    msg.tests.push_back(std::move(t));
  }
  return {std::move(msg)};
}

// Drives one session as the Python class would. In a forked child of finish_load the
// child's summary is returned (role "Vassal"); the parent's is the master's.
template <class Types>
DriveSummary drive_session(const DriverSeams<Types>& seams, std::shared_ptr<ScriptedHooks> hooks,
                           std::shared_ptr<ScriptedForker> forker, LoadConfig load_config = {},
                           std::optional<CovExportRequest> cov = std::nullopt) {
  using Session = BasicTestSession<Types>;
  std::unique_ptr<Session> slot = seams.build(forker, hooks);
  slot->set_load_config(std::move(load_config));
  slot->load();
  {
    std::unique_ptr<Session> taken = std::exchange(slot, std::make_unique<BasicPoisonedSession<Types>>());
    Session* raw = taken.get();
    slot = raw->finish_load(std::move(taken));
  }
  if (slot->type() == SessionType::Vassal) {
    (void)slot->get_load_plan();
    slot->finish_collect(scenario_collection<Types>(hooks->scenario()));
  } else if (seams.wait_for_vassal) {
    seams.wait_for_vassal(*slot);
  }
  slot->run();
  DriveSummary out;
  out.role = std::string(session_type_name(slot->type()));
  {
    std::unique_ptr<Session> taken = std::exchange(slot, std::make_unique<BasicPoisonedSession<Types>>());
    Session* raw = taken.get();
    out.exit_status = raw->get_exit_status(std::move(taken), std::move(cov));
  }
  out.reports = hooks->finished_reports();
  out.forks = forker->calls();
  out.hook_calls = hooks->calls();
  return out;
}

}  // namespace vorn::run::testing
