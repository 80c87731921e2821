/*
 * Turns the run settings into a positional message and back, applies administrator overrides to
 * them, and prepares the process that runs under them. No field names travel, so a field added,
 * removed or moved in one coder needs the same change at the same place in the other. Overrides
 * pick a section first, then write the switches one at a time into the live settings; they have to
 * come before encoding to reach the receiver.
 */
#include "live/session_config.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/fmt_util.h"
#include "base/log.h"
#include "live/error.h"
#include "tracer/tracer.h"

namespace vorn::live {
namespace {

constexpr uint64_t kNanosPerSec = 1'000'000'000;
// The largest whole number of seconds a std::chrono::nanoseconds holds.
constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / kNanosPerSec;

}  // namespace

void put_strict_duration(MsgWriter& w, std::chrono::nanoseconds d) {
  // Checked before the cast, which would turn a negative count into a huge unsigned one. Example:
  // 90.5 s is 90'500'000'000 ns and goes out as 90, then 500'000'000.
  check(d.count() >= 0, "negative duration in the run settings");
  const auto n = static_cast<uint64_t>(d.count());
  w.put_varint(n / kNanosPerSec);
  w.put_varint(n % kNanosPerSec);
}

std::chrono::nanoseconds get_strict_duration(MsgReader& r) {
  const uint64_t secs = r.get_varint<uint64_t>();
  const uint32_t nanos = r.get_varint<uint32_t>();
  // Refused rather than carried into the seconds, so one second has a single accepted form: (1,
  // 0), not (0, 10^9).
  if (nanos >= kNanosPerSec) r.fail_invalid("invalid duration: nanoseconds of a second or more");
  // Has to precede the multiplication, which could wrap for larger values. The total still needs
  // its own check: 9'223'372'036 s passes here, but with 854'775'808 ns it is one past the int64_t
  // maximum.
  if (secs > kMaxSecs) r.fail_duration();
  const uint64_t total = secs * kNanosPerSec + nanos;
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) r.fail_duration();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

void encode(MsgWriter& w, const RunConfig& c) {
  w.put(c.tracer);
  put_strict_duration(w, c.duration_a);
  w.put(c.track_caches, c.max_worker_mem_mb, c.flag_a, c.skip_redundant, c.cpu_affinity, c.discover_deps,
        c.apply_discovery, c.keep_modules);
  put_strict_duration(w, c.duration_b);
  // This duration goes as text, not through put_strict_duration, so the sign check is repeated.
  check(c.duration_c.count() >= 0, "negative duration in the run settings");
  w.put_str(format_duration_human(c.duration_c));
  w.put(c.forward_pytest_reports, c.disable_sensors, c.incremental_line_coverage, c.coverage_stats);
}

// Fills `c` in place: a throw part-way leaves the earlier fields already overwritten.
void decode(MsgReader& r, RunConfig& c) {
  r.get(c.tracer);
  c.duration_a = get_strict_duration(r);
  r.get(c.track_caches, c.max_worker_mem_mb, c.flag_a, c.skip_redundant, c.cpu_affinity, c.discover_deps,
        c.apply_discovery, c.keep_modules);
  c.duration_b = get_strict_duration(r);
  const std::string_view text = r.get_str_view();
  const std::optional<std::chrono::nanoseconds> parsed = parse_duration_human(text);
  if (!parsed) r.fail_invalid(fmt::format("invalid duration text {}", debug_str(text)));
  c.duration_c = *parsed;
  r.get(c.forward_pytest_reports, c.disable_sensors, c.incremental_line_coverage, c.coverage_stats);
}

std::vector<uint8_t> RunConfig::encode() const { return encode_msg(*this); }

RunConfig RunConfig::decode(std::span<const uint8_t> bytes) {
  return decode_or_encoding_error<RunConfig>([&] { return decode_msg_exact<RunConfig>(bytes); });
}

void update_config_value(bool& setting, std::optional<bool> value, std::string_view source, std::string_view section,
                         std::string_view key) {
  if (!value) return;
  log::info("live", "Overriding config value {}={} from {} {} config source", key, *value, section, source);
  setting = *value;
}

std::string_view SessionConfig::admin_section(bool post_merge) const {
  // Anything but a plain release (pre-release or build suffix, more than three numbers) runs
  // under the canary switches.
  const bool plain_release = version.find_first_of("-+") == std::string::npos &&
                             std::count(version.begin(), version.end(), '.') <= 2;
  if (canary || !plain_release) return "canary";
  return post_merge ? "post-merge" : "pre-merge";
}

void SessionConfig::update_from_project_config(const api::ConfigSelector& selector, std::string_view source,
                                               bool post_merge) {
  const std::string_view section = admin_section(post_merge);
  // Matched by text against what admin_section returns: a section renamed there but not here would
  // silently fall through to `pre_merge`.
  const api::AdminConfig& c = section == "canary"       ? selector.canary
                              : section == "post-merge" ? selector.post_merge
                                                        : selector.pre_merge;
  // The administrator's `test_selection` sets, and is logged as, `skip_redundant`.
  update_config_value(run.skip_redundant, c.test_selection, source, section, "skip_redundant");
  // This switch and the next sit outside `run`, so an encoded RunConfig does not carry them.
  update_config_value(work_stealing, c.work_stealing, source, section, "work_stealing");
  update_config_value(adaptive_parallelization, c.adaptive_parallelization, source, section,
                      "adaptive_parallelization");
  update_config_value(run.track_caches, c.track_caches, source, section, "track_caches");
  update_config_value(run.incremental_line_coverage, c.incremental_line_coverage, source, section,
                      "incremental_line_coverage");
}

tracer::Tracer& SessionConfig::init_tracer(std::string process_name, std::string_view role_text, const Uuid& job_id,
                                           std::optional<uint64_t> root_span_id) const {
  tracer::Tracer& t = tracer::Tracer::instance();
  // The master and the vassal are the processes whose console the user reads.
  t.configure(run.tracer, role, std::move(process_name), std::nullopt, role_text, job_id, /*primary=*/true,
              root_span_id);
  return t;
}

bool SessionConfig::detect_nice_cap() {
  // capget(2) directly: the calling thread's sets (pid 0), no libcap.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 fills two 32-bit words per set, so both elements are needed although only the first
  // is read.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  static_assert(CAP_SYS_NICE < 32);
  return (data[0].effective & (uint32_t{1} << CAP_SYS_NICE)) != 0;
}

}  // namespace vorn::live
