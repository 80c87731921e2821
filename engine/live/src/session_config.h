// The run settings of one process (`SessionConfig`), the part of them that travels to vassals
// and application processes (`RunConfig`, inside the master's hello replies), and the
// administrator overrides the master applies to them.
//
// RunConfig's message form (docs/formats/run-config.md): its sixteen fields in order, no
// names; durations as seconds then nanoseconds (nanoseconds below 10^9), except `duration_c`,
// which travels as its human-readable text ("1m 30s").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_config.h"
#include "base/msg_codec.h"
#include "base/uuid.h"
#include "env/role_config.h"
#include "tracer/tracer_config.h"

namespace vorn::tracer {
class Tracer;
}

namespace vorn::live {

struct RunConfig {
  tracer::TracerConfig tracer;
  // The three durations and `flag_a` are carried for the session orchestration, which gives
  // them their roles; this layer only keeps their places on the wire.
  std::chrono::nanoseconds duration_a{0};
  bool track_caches = false;
  uint64_t max_worker_mem_mb = 0;  // 0: no limit
  bool flag_a = false;
  bool skip_redundant = false;
  bool cpu_affinity = false;  // the vassal pins each worker to its cores
  bool discover_deps = false;
  std::optional<Uuid> apply_discovery;  // the job whose dependency-discovery trace is applied
  bool keep_modules = false;
  std::chrono::nanoseconds duration_b{0};
  std::chrono::nanoseconds duration_c{0};  // sent as text
  bool forward_pytest_reports = false;
  bool disable_sensors = false;
  bool incremental_line_coverage = false;
  bool coverage_stats = true;

  friend bool operator==(const RunConfig&, const RunConfig&) = default;

  std::vector<uint8_t> encode() const;
  // The whole input must be one RunConfig. Throws SessionError (Encoding) on malformed input.
  static RunConfig decode(std::span<const uint8_t> bytes);
};

// Message form, for RunConfig inside larger messages. The decoder throws IoError
// (UnexpectedEof / InvalidData) like every other field decoder.
void encode(MsgWriter& w, const RunConfig& c);
void decode(MsgReader& r, RunConfig& c);

// Durations of the run settings and the load plan: seconds, then nanoseconds; a reader
// refuses nanoseconds of a second or more and totals beyond the range of nanoseconds.
void put_strict_duration(MsgWriter& w, std::chrono::nanoseconds d);
std::chrono::nanoseconds get_strict_duration(MsgReader& r);

struct SessionConfig {
  RunConfig run;
  bool canary = false;  // pytest option vorn_canary
  std::string version;  // version of the installed product package
  bool work_stealing = true;
  bool adaptive_parallelization = false;
  env::RoleConfig role;  // the service environment (role.env), database address and credentials

  // Chooses the administrator section ("canary" for a canary run or a version that is not a
  // plain release, else "post-merge" or "pre-merge") and applies its five switches with
  // `source` as the source text.
  void update_from_project_config(const api::ConfigSelector& selector, std::string_view source, bool post_merge);

  // The section update_from_project_config picks.
  std::string_view admin_section(bool post_merge) const;

  // Configures the process-wide tracer for this process: the run's tracer settings, a copy of
  // the role configuration (environment, database address, credentials, TLS), the process
  // name as its short id, `role` ("master" or "vassal") as its kind, `job_id` passed on
  // unchanged, and the root span id; the console takes the primary level. Returns the tracer.
  tracer::Tracer& init_tracer(std::string process_name, std::string_view role, const Uuid& job_id,
                              std::optional<uint64_t> root_span_id) const;

  // Whether the calling thread holds CAP_SYS_NICE in its effective set; any error is no.
  static bool detect_nice_cap();
};

// One override: an absent value changes nothing and logs nothing; otherwise logs
// "Overriding config value {key}={value} from {section} {source} config source" at info
// level and stores the value.
void update_config_value(bool& setting, std::optional<bool> value, std::string_view source, std::string_view section,
                         std::string_view key);

}  // namespace vorn::live
