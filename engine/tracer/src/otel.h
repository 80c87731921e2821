// The run context handed to child processes: three texts in one W3C baggage entry of the
// environment variable BAGGAGE, plus the console descriptor of the pseudo-terminal capture.
// The baggage codec is our own (header syntax of the W3C Baggage format).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::tracer {

using EnvMap = std::map<std::string, std::string>;

// The environment variable of the run's secret (hub::RunSecret), handed to children with the
// run context; never part of the baggage, which requests carry to other services.
inline constexpr std::string_view kRunSecretEnv = "VORN_RUN_SECRET";

// What the plugin starts a child with: its extra environment and descriptors to keep open.
struct SubprocInit {
  EnvMap env;
  std::vector<int32_t> fds;
};

struct PropagateContext {
  std::optional<std::string> session;
  std::optional<std::string> task_context;
  std::optional<std::string> coverage_scope;

  // "{};{};{}" with missing texts empty; none when all three are missing.
  std::optional<std::string> format_run_context() const;
  // {"BAGGAGE": ...} with the run context, else empty.
  EnvMap into_env() &&;
  // into_env plus VORN_CONSOLE_FD (and its number among the descriptors) when that variable
  // holds a decimal number (any other value counts as absent), and, when a master is named,
  // the run secret of this process's environment.
  SubprocInit into_subproc_init() &&;
};

// Split at the first two semicolons; empty or missing parts are none.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> parse_run_context(
    std::string_view text);

// "{root}:{a}:{b}".
std::string format_coverage_scope(uint64_t root_span_id, std::string_view a, std::string_view b);
// The root span id (1 to 2^53 - 1, optional leading "+") before the first colon and the
// text after it; none otherwise.
std::optional<std::pair<uint64_t, std::string>> parse_coverage_scope(std::string_view text);

// From the process's BAGGAGE: the whole run-context member, its third part, and its root
// span id.
std::optional<std::string> read_env_run_context();
std::optional<std::string> read_env_coverage_scope();
std::optional<uint64_t> read_env_root_span_id();

// --- the baggage codec and its carriers ---
inline constexpr std::string_view kRunContextKey = "vorn.run_context";
inline constexpr std::string_view kBaggageHeader = "baggage";

// Percent-encodes controls, space, '"', ',', ';', '=', DEL and every non-ASCII byte of names
// and values; members joined by ','.
std::string encode_baggage(const std::vector<std::pair<std::string, std::string>>& entries);
// The members of a header, names and values percent-decoded; properties after ';' are
// dropped, and so are members without '=', with an empty name or not UTF-8 once decoded. A
// later member replaces an earlier one of the same name.
std::vector<std::pair<std::string, std::string>> decode_baggage(std::string_view header);

// Escapes "%" then "+" of a run-context value, which the baggage encoding passes unchanged.
std::string escape_run_context(std::string_view value);

// Keys are stored upper-cased.
class EnvInjector {
 public:
  void set(std::string_view key, std::string value);
  EnvMap take() && { return std::move(map_); }

 private:
  EnvMap map_;
};

// Keys are upper-cased; the overrides first, then the process environment (UTF-8 only).
class EnvExtractor {
 public:
  explicit EnvExtractor(EnvMap overrides = {}) : overrides_(std::move(overrides)) {}
  std::optional<std::string> get(std::string_view key) const;

 private:
  EnvMap overrides_;
};

}  // namespace vorn::tracer
