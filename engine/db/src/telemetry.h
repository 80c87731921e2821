// Telemetry rows: spans, summed child spans, log lines and the process's resource row, and
// the restart report that travels from a worker to its vassal.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/msg_codec.h"
#include "db/rowbinary.h"

namespace vorn::db {

// A timed record with its own id and its parent's, used both as a table row and as a message. The
// two forms order the fields differently, so a new field needs the member, kColumns, row_fields,
// encode and decode changed together.
struct Span {
  Uuid resource_id;
  Uuid job_id;
  // Zero until set, a value generate_id does not produce.
  uint64_t parent_id = 0;
  std::string type;
  uint64_t id = 0;
  std::string name;
  uint64_t flags = 0;
  uint8_t result = 0;
  uint8_t attempt = 0;
  // Set through set_error, which keeps the text already there.
  std::string error;
  UtcTime start_time{};
  UtcTime end_time{};
  uint64_t elapsed = 0;
  uint64_t self_elapsed = 0;
  uint64_t cpu = 0;
  uint64_t self_cpu = 0;
  uint64_t kcpu = 0;
  uint64_t self_kcpu = 0;
  uint32_t iops = 0;
  uint32_t self_iops = 0;
  // The three deltas are signed, as memory can shrink; messages carry them zig-zag encoded and
  // rows as Int32.
  int32_t rss_private_delta = 0;
  int32_t rss_shared_delta = 0;
  int32_t rss_peak_delta = 0;
  // Entries are an ordered list, so two spans with the same pairs in another order compare
  // unequal.
  StrMap attribs;

  static constexpr std::string_view kRowName = "Span";
  static constexpr std::array<std::string_view, 24> kColumns = {
      "resource_id", "job_id", "parent_id", "type", "id", "name", "flags", "result", "attempt", "error", "start_time",
      "end_time", "elapsed", "self_elapsed", "cpu", "self_cpu", "kcpu", "self_kcpu", "iops", "self_iops",
      "rss_private_delta", "rss_shared_delta", "rss_peak_delta", "attribs"};
  // Takes const and mutable records alike and returns references into s, so the tuple must not
  // outlive it. Reading a row assigns through these references.
  static auto row_fields(auto& s) {
    return std::tie(s.resource_id, s.job_id, s.parent_id, s.type, s.id, s.name, s.flags, s.result, s.attempt, s.error,
                    s.start_time, s.end_time, s.elapsed, s.self_elapsed, s.cpu, s.self_cpu, s.kcpu, s.self_kcpu, s.iops,
                    s.self_iops, s.rss_private_delta, s.rss_shared_delta, s.rss_peak_delta, s.attribs);
  }

  // A new span: a fresh id, started now, ended at the epoch, everything else zero or empty.
  static Span create(std::string type, std::string name);
  // Uniform in [2, 2^53) from the thread's fast generator (base/fast_rand.h).
  static uint64_t generate_id();
  // The first non-empty error wins.
  void set_error(std::string_view text);
  // Replaces the result when given; merges the attributes, a new value replacing an old one.
  void update_on_finish(std::optional<uint8_t> result, const StrMap* extra);

  friend bool operator==(const Span&, const Span&) = default;
};

// Spans cross process boundaries in the message encoding with UUIDs as two varints each and
// times as zig-zag nanoseconds.
void encode(MsgWriter& w, const Span& s);
// Overwrites each field of s, attributes included, so an already used span can be passed in.
void decode(MsgReader& r, Span& s);

// Totals over several spans, with how many there were and how many failed. It has no id of its
// own, only the job, the parent span's id, the type and the type path.
struct SubSpan {
  Uuid job_id;
  uint64_t parent_id = 0;
  std::string type;
  std::string type_path;
  uint32_t count = 0;
  uint32_t failed = 0;
  uint64_t elapsed = 0;
  uint64_t self_elapsed = 0;
  uint64_t cpu = 0;
  uint64_t self_cpu = 0;
  // Unlike Span it carries one time instead of a start and an end.
  UtcTime time{};

  static constexpr std::string_view kRowName = "SubSpan";
  static constexpr std::array<std::string_view, 11> kColumns = {
      "job_id", "parent_id", "type", "type_path", "count", "failed", "elapsed", "self_elapsed", "cpu", "self_cpu", "time"};
  static auto row_fields(auto& s) {
    return std::tie(s.job_id, s.parent_id, s.type, s.type_path, s.count, s.failed, s.elapsed, s.self_elapsed, s.cpu,
                    s.self_cpu, s.time);
  }
  friend bool operator==(const SubSpan&, const SubSpan&) = default;
};

// One log line, tied to a job, a span and a resource by their ids. Like the other records here,
// its field types fix the column types: changing thread_id to 64 bits would make the schema check
// expect UInt64.
struct Log {
  Uuid job_id;
  uint64_t span_id = 0;
  std::string span_slug;
  Uuid resource_id;
  std::string system_name;
  std::string scope_name;
  uint32_t thread_id = 0;
  UtcTime time{};
  // Both kind and level are plain bytes, written as UInt8 with no check of their range.
  uint8_t kind = 0;
  uint8_t level = 0;
  std::string msg;
  StrMap attribs;

  static constexpr std::string_view kRowName = "Log";
  static constexpr std::array<std::string_view, 12> kColumns = {
      "job_id", "span_id", "span_slug", "resource_id", "system_name", "scope_name", "thread_id", "time", "kind", "level",
      "msg", "attribs"};
  static auto row_fields(auto& s) {
    return std::tie(s.job_id, s.span_id, s.span_slug, s.resource_id, s.system_name, s.scope_name, s.thread_id, s.time,
                    s.kind, s.level, s.msg, s.attribs);
  }
  friend bool operator==(const Log&, const Log&) = default;
};

// Describes one process and where it runs, and what is known about the process before it. Span and
// Log hold a resource_id of the same type as this id.
struct Resource {
  Uuid id;
  std::string short_id;
  std::string cmdline;
  std::string hostname;
  uint32_t pid = 0;
  std::string framework;
  std::string app_name;
  std::string ip_addr;
  UtcTime create_time{};
  std::string pod_name;
  std::string image_tag;
  std::string kind;
  std::string boot_id;
  std::string pod_uid;
  std::string container_id;
  StrMap attribs;
  uint32_t ppid = 0;
  std::string slot;
  // Plain text here, while RestartEvent keeps its reason as a variant; restart_reason_text turns
  // that variant into text.
  std::string restart_reason;
  // Compared exactly by operator==, so a NaN in either float makes a row unequal even to itself.
  float prev_total_rss_mb = 0;
  float prev_own_rss_mb = 0;

  static constexpr std::string_view kRowName = "Resource";
  static constexpr std::array<std::string_view, 21> kColumns = {
      "id", "short_id", "cmdline", "hostname", "pid", "framework", "app_name", "ip_addr", "create_time", "pod_name",
      "image_tag", "kind", "boot_id", "pod_uid", "container_id", "attribs", "ppid", "slot", "restart_reason",
      "prev_total_rss_mb", "prev_own_rss_mb"};
  static auto row_fields(auto& s) {
    return std::tie(s.id, s.short_id, s.cmdline, s.hostname, s.pid, s.framework, s.app_name, s.ip_addr, s.create_time,
                    s.pod_name, s.image_tag, s.kind, s.boot_id, s.pod_uid, s.container_id, s.attribs, s.ppid, s.slot,
                    s.restart_reason, s.prev_total_rss_mb, s.prev_own_rss_mb);
  }
  friend bool operator==(const Resource&, const Resource&) = default;
};

// Why a process was replaced by a new one; the index is the variant's number.
namespace restart {
// Carries no data, so its variant index alone describes it in a message.
struct MemoryRecycleRequest {
  friend bool operator==(const MemoryRecycleRequest&, const MemoryRecycleRequest&) = default;
};
struct VoluntaryUptimeRecycle {
  friend bool operator==(const VoluntaryUptimeRecycle&, const VoluntaryUptimeRecycle&) = default;
};
struct ReportedSignal {
  // Zero means that no signal number is known and is shown as "Crash".
  int32_t signal = 0;
  friend bool operator==(const ReportedSignal&, const ReportedSignal&) = default;
};
struct UncaughtSignal {
  int32_t signal = 0;
  friend bool operator==(const UncaughtSignal&, const UncaughtSignal&) = default;
};
struct TestTimeout {
  // Kept to the nanosecond in messages, but the text form shows whole minutes only.
  std::chrono::nanoseconds limit{0};
  friend bool operator==(const TestTimeout&, const TestTimeout&) = default;
};
struct Exited {
  int32_t status = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
}  // namespace restart

using RestartReason = std::variant<restart::MemoryRecycleRequest, restart::VoluntaryUptimeRecycle, restart::ReportedSignal,
                                   restart::UncaughtSignal, restart::TestTimeout, restart::Exited>;

// "MemoryRecycleRequest", "Crash" / "ReportedSignal(9)", "TestTimeout(limit=2m)", ...
std::string restart_reason_text(const RestartReason& r);

// A default-made event already has a reason, the variant's first alternative MemoryRecycleRequest,
// so an event nobody filled in looks like a memory recycle.
struct RestartEvent {
  RestartReason reason;
  float prev_total_rss_mb = 0;
  float prev_own_rss_mb = 0;
  friend bool operator==(const RestartEvent&, const RestartEvent&) = default;
};

// Writes the position of the reason in the variant, so reordering the alternatives or inserting
// one in the middle changes the meaning of messages between processes that disagree on the list.
void encode(MsgWriter& w, const RestartEvent& e);
// Matches the index by number in a switch, so a new alternative needs a case there as well; an
// unknown index is refused.
void decode(MsgReader& r, RestartEvent& e);

}  // namespace vorn::db
