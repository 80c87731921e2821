// Messages between a master and the application processes its tests start: the reply to an
// application's hello, the application's coverage and the master's close. All three are read
// from another process: their decoders reject anything short, long or malformed (IoError).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "base/msg_codec.h"
#include "base/uuid.h"
#include "live/session_config.h"
#include "pgraph/module_env.h"
#include "run/coverage_msg.h"
#include "run/coverage_stats.h"
#include "run/session.h"
#include "scheduler/parallel.h"

namespace vorn::run {

// The master's single reply to an application's hello.
struct AppHelloReply {
  bool closing = false;  // the master no longer keeps application links
  live::RunConfig run_config;
  Uuid job_id;
  std::vector<pgraph::ModuleHash> module_hashes;  // modules the master already holds
  scheduler::ParallelConfig parallel_config;
  LoadConfig load_config;

  static auto msg_fields(auto& self) {
    return std::tie(self.closing, self.run_config, self.job_id, self.module_hashes, self.parallel_config,
                    self.load_config);
  }
  friend bool operator==(const AppHelloReply&, const AppHelloReply&) = default;
};

// Application to master: 0 Coverage, nothing else.
struct AppCoverage {
  CoverageMsg coverage;
  std::optional<CoverageStatsReport> stats;
  static auto msg_fields(auto& self) { return std::tie(self.coverage, self.stats); }
  friend bool operator==(const AppCoverage&, const AppCoverage&) = default;
};
using App2MasterMsg = std::variant<AppCoverage>;

// Master to application: 0 Close (the run is over: flush a last time, drop the link).
struct AppClose {
  friend bool operator==(const AppClose&, const AppClose&) = default;
};
using Master2AppMsg = std::variant<AppClose>;

// Whole-message decoders. Throw IoError on malformed bytes.
inline AppHelloReply decode_app_hello_reply(std::span<const uint8_t> bytes) {
  return decode_msg_exact<AppHelloReply>(bytes);
}
inline App2MasterMsg decode_app2master(std::span<const uint8_t> bytes) { return decode_msg_exact<App2MasterMsg>(bytes); }
inline Master2AppMsg decode_master2app(std::span<const uint8_t> bytes) { return decode_msg_exact<Master2AppMsg>(bytes); }

}  // namespace vorn::run
