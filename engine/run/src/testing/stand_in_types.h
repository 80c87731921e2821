// Small records in place of the load plan, run settings, session report and coverage
// statistics, for tests, fuzzers and benchmarks of the session messages. Each has a message
// encoding of a few fields, enough to show where it sits in a message.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/msg_codec.h"
#include "run/session.h"
#include "run/vassal_protocol.h"

namespace vorn::run::testing {

struct StandInTypes {
  struct LoadPlan {
    std::vector<std::string> names;
    static auto msg_fields(auto& self) { return std::tie(self.names); }
    friend bool operator==(const LoadPlan&, const LoadPlan&) = default;
  };
  struct RunConfig {
    bool threaded = false;
    uint64_t max_worker_mem_mb = 0;
    static auto msg_fields(auto& self) { return std::tie(self.threaded, self.max_worker_mem_mb); }
    friend bool operator==(const RunConfig&, const RunConfig&) = default;
  };
  struct SessionReport {
    uint8_t result = 0;
    std::vector<std::string> failed;
    static auto msg_fields(auto& self) { return std::tie(self.result, self.failed); }
    friend bool operator==(const SessionReport&, const SessionReport&) = default;
  };
  struct CoverageStatsReport {
    std::string label;
    uint64_t probe_calls = 0;
    static auto msg_fields(auto& self) { return std::tie(self.label, self.probe_calls); }
    friend bool operator==(const CoverageStatsReport&, const CoverageStatsReport&) = default;
  };
};

using VassalInit = BasicVassalInit<StandInTypes>;
using Sched2VassalMsg = BasicSched2VassalMsg<StandInTypes>;
using Vassal2SchedMsg = BasicVassal2SchedMsg<StandInTypes>;
using CollectedTestsResult = BasicCollectedTestsResult<StandInTypes>;
using CollectedTestsMsg = BasicCollectedTestsMsg<StandInTypes>;
using TestSession = BasicTestSession<StandInTypes>;
using PoisonedSession = BasicPoisonedSession<StandInTypes>;

}  // namespace vorn::run::testing
