/*
 * Holds which test a worker is on and what was noted while it ran, and turns the test's identity
 * into dotted text and back. A context comes from create or from parsed text; set_test then moves
 * it to another test by publishing a new marker list and forgetting the marks consumed so far.
 * warn_unconsumed_marks compares those marks with the current list, so it must run before the next
 * set_test. Violations are kept apart: set_test leaves them alone and drain_violations empties
 * them. Throughout, span id 0 means that there is none.
 */
#include "run/task_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/error.h"
#include "base/log.h"
#include "tracer/otel.h"

namespace vorn::run {

namespace {

constexpr std::string_view kTaskContextLog = "vorn_run";

// Decimal with an optional leading "+" (and "-" where T is signed); nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // A digit must follow the plus, or a signed T would let from_chars read "+-5" as -5.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "12x".
  // A value too large for T, such as 300 for uint8_t, sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_guard_marker(std::string_view m) { return m == "node_mutex" || m == "main_worker"; }

}  // namespace

std::shared_ptr<TaskContext> TaskContext::create(int32_t worker_num, bool is_main, std::optional<uint64_t> span_id,
                                                 Markers markers, uint8_t flags) {
  return std::make_shared<TaskContext>(worker_num, is_main, span_id.value_or(0), std::move(markers), flags);
}

TaskContext::TaskContext(int32_t worker_num, bool is_main, uint64_t span_id, Markers markers, uint8_t flags)
    : worker_num_(worker_num), is_main_(is_main), flags_(flags), span_id_(span_id) {
  lists_.push_back(std::make_unique<const Markers>(std::move(markers)));
  markers_.store(lists_.back().get(), std::memory_order_release);
}

TaskContext::~TaskContext() = default;

void TaskContext::set_test(uint64_t span_id, Markers markers) {
  span_id_.store(span_id, std::memory_order_release);
  {
    std::lock_guard lock(retired_mu_);
    lists_.push_back(std::make_unique<const Markers>(std::move(markers)));
    // The list is stored in lists_ before its address is published, so a lock-free reader never
    // sees a half-built one. Each list has its own allocation, so its address stays good when the
    // vector grows.
    markers_.store(lists_.back().get(), std::memory_order_release);
  }
  std::lock_guard lock(consumed_mu_);
  consumed_.clear();
}

std::optional<uint64_t> TaskContext::span_id() const {
  const uint64_t id = span_id_.load(std::memory_order_acquire);
  if (id == 0) return std::nullopt;
  return id;
}

void TaskContext::set_phase(uint8_t phase) {
  uint8_t cur = flags_.load(std::memory_order_relaxed);
  // The loop retries when another thread changes the word in between, for instance through
  // flags_word(), so bits 2 to 7 are not lost. With cur 6 and phase 1 the result is (6 & ~3) | 1 =
  // 5.
  while (!flags_.compare_exchange_weak(cur, static_cast<uint8_t>((cur & ~3u) | (phase & 3u)),
                                       std::memory_order_acq_rel)) {
  }
}

std::optional<std::string> TaskContext::satisfying_mark(std::string_view name) const {
  if (has_mark(name)) return std::string(name);
  // node_mutex also satisfies main_worker, but not the other way round. The name returned is the
  // marker actually declared, which is the one warn_unconsumed_marks looks for among the consumed
  // names.
  if (name == "main_worker" && has_mark("node_mutex")) return std::string("node_mutex");
  return std::nullopt;
}

void TaskContext::consume_mark(std::string name) {
  std::lock_guard lock(consumed_mu_);
  consumed_.insert(std::move(name));
}

void TaskContext::warn_unconsumed_marks(std::string_view test_name) const {
  std::lock_guard lock(consumed_mu_);
  for (const std::string& m : markers()) {
    if (!is_guard_marker(m) || consumed_.contains(m)) continue;
    log::warn(kTaskContextLog,
              "Test {} declares vorn_{} but no vorn guard asserted or checked that marker during the test; the "
              "marker may be unnecessary.",
              test_name, m);
  }
}

void TaskContext::record_violation(std::string message) {
  log::error(kTaskContextLog, "{}", message);
  std::lock_guard lock(violations_mu_);
  // Every violation is logged above, but from the 1001st since the last drain only the count
  // grows.
  if (violations_.size() < kMaxViolations) {
    violations_.push_back(std::move(message));
  } else {
    ++dropped_violations_;
  }
}

std::vector<std::string> TaskContext::drain_violations() {
  std::lock_guard lock(violations_mu_);
  if (dropped_violations_ != 0) {
    log::warn(kTaskContextLog, "{} more isolation violations were not kept", dropped_violations_);
    dropped_violations_ = 0;
  }
  return std::exchange(violations_, {});
}

size_t TaskContext::dropped_violations() const {
  std::lock_guard lock(violations_mu_);
  return dropped_violations_;
}

std::string TaskContext::format_worker_suffix() const { return fmt::format("_jw{:02}", worker_num_); }

std::string TaskContext::format_baggage_value() const {
  std::vector<std::string_view> sorted;
  for (const std::string& m : markers()) {
    // An empty marker would be written as an empty segment and read back as a marker. Sorting
    // makes the text independent of the order in which markers were declared.
    if (!m.empty()) sorted.push_back(m);
  }
  std::sort(sorted.begin(), sorted.end());
  const uint64_t id = span_id_.load(std::memory_order_acquire);
  // Worker 3 on main with flags 5, span 42 and marker node_mutex gives "3.1.5.42.node_mutex";
  // without a span it is "3.1.5..node_mutex".
  std::string out = fmt::format("{}.{}.{}.{}", worker_num_, is_main_ ? 1 : 0, flags(),
                                id == 0 ? std::string() : std::to_string(id));
  for (std::string_view m : sorted) {
    out += '.';
    out += m;
  }
  return out;
}

std::shared_ptr<TaskContext> TaskContext::from_baggage_value(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::optional<int32_t> worker;
  std::optional<bool> is_main;
  std::optional<uint8_t> flags;
  // Starting at 0 lets an empty fourth part pass as "no span", while one that is not a number
  // turns this into nullopt and rejects the text.
  std::optional<uint64_t> span{0};
  if (parts.size() >= 4) {
    worker = parse_decimal<int32_t>(parts[0]);
    if (parts[1] == "0" || parts[1] == "1") is_main = parts[1] == "1";
    flags = parse_decimal<uint8_t>(parts[2]);
    if (!parts[3].empty()) span = parse_decimal<uint64_t>(parts[3]);
  }
  if (!worker || !is_main || !flags || !span) {
    log::error(kTaskContextLog, "Malformed task in {} baggage: {:?}", kRunContextBaggageKey, text);
    return nullptr;
  }
  // Stepping past four parts is valid here because a shorter text leaves worker unset and has
  // already returned.
  Markers markers(parts.begin() + 4, parts.end());
  return std::make_shared<TaskContext>(*worker, *is_main, *span, std::move(markers), *flags);
}

std::string isolated_path(int32_t worker_num, std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  // Only the file name gets the prefix: worker 2 and "a/b.txt" give "a/jw02_b.txt".
  std::string out = fmt::format("{}jw{:02}_{}", path.substr(0, cut), worker_num, path.substr(cut));
  check(out.find('\0') == std::string::npos, "path without interior NUL");
  return out;
}

bool is_isolated_copy(std::string_view name) {
  if (!name.starts_with("jw")) return false;
  const size_t us = name.find('_', 2);
  // At least one digit is required, so "jw_x" is no copy. Any number of digits is accepted because
  // the worker number is padded to two but not cut: worker 100 gives "jw100_".
  if (us == std::string_view::npos || us == 2) return false;
  for (size_t i = 2; i < us; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::shared_ptr<TaskContext> TaskContext::from_process_env() {
  const auto member = tracer::read_env_run_context();
  if (!member) return nullptr;
  const auto part_b = std::get<1>(tracer::parse_run_context(*member));
  if (!part_b) return nullptr;
  return from_baggage_value(*part_b);
}

}  // namespace vorn::run
