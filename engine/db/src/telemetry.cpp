/*
 * Fills in spans while they run and carries spans and restart reports through the message
 * encoding. A span starts in Span::create, may take an error and a final result with attributes,
 * and then goes through encode and decode. The encoding is positional, with no field tags, so each
 * decode reads in the exact order and with the integer kinds its encode wrote. UUIDs and floats
 * share the small put and get helpers.
 */
#include "db/telemetry.h"

#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "base/fast_rand.h"

namespace vorn::db {

namespace {

void put_uuid_pair(MsgWriter& w, const Uuid& u) {
  w.put_varint(u.high_u64());
  w.put_varint(u.low_u64());
}
Uuid get_uuid_pair(MsgReader& r) {
  // The high half is read into a local first, because put_uuid_pair writes it first.
  const auto hi = r.get_varint<uint64_t>();
  return Uuid::from_u64_pair(hi, r.get_varint<uint64_t>());
}
// Sends the bit pattern, lowest byte first, so the value comes back bit for bit: 1.0f is
// 0x3F800000 and goes out as 00 00 80 3F.
void put_f32(MsgWriter& w, float f) {
  const auto u = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; ++i) w.put_u8(static_cast<uint8_t>(u >> (8 * i)));
}
float get_f32(MsgReader& r) {
  auto b = r.get_raw(4);
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[static_cast<size_t>(i)]) << (8 * i);
  return std::bit_cast<float>(u);
}
template <class T>
T narrow_zigzag(MsgReader& r) {
  return r.get_zigzag<T>();
}

}  // namespace

// The draw covers 0 to 2^53 - 3, so adding 2 gives 2 to 2^53 - 1. The default parent_id of 0
// therefore never equals a generated id, and a double can hold each id exactly.
uint64_t Span::generate_id() { return fast_rand::below((uint64_t{1} << 53) - 2) + 2; }

Span Span::create(std::string type, std::string name) {
  Span s;
  s.type = std::move(type);
  s.name = std::move(name);
  s.id = generate_id();
  s.start_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return s;
}

void Span::set_error(std::string_view text) {
  // Empty text is ignored, so it does not use up the one slot a later real error needs.
  if (text.empty() || !error.empty()) return;
  error = std::string(text);
}

// Merging {b:3, c:4} into {a:1, b:2} gives {a:1, b:3, c:4}: known keys keep their place and new
// ones go to the end. A null extra leaves the attributes alone. Times and the error are not
// touched here.
void Span::update_on_finish(std::optional<uint8_t> res, const StrMap* extra) {
  if (res) result = *res;
  if (extra == nullptr) return;
  for (const auto& [k, v] : *extra) {
    bool replaced = false;
    for (auto& [ok, ov] : attribs) {
      if (ok == k) {
        ov = v;
        replaced = true;
        break;
      }
    }
    if (!replaced) attribs.emplace_back(k, v);
  }
}

void encode(MsgWriter& w, const Span& s) {
  put_uuid_pair(w, s.resource_id);
  put_uuid_pair(w, s.job_id);
  // The braces widen the two 32-bit counters, since the list needs one element type. This order
  // differs from kColumns: the numbers come before the strings.
  for (uint64_t v : {s.parent_id, s.id, s.flags, s.elapsed, s.self_elapsed, s.cpu, s.self_cpu, s.kcpu, s.self_kcpu,
                     uint64_t{s.iops}, uint64_t{s.self_iops}})
    w.put_varint(v);
  w.put_str(s.type);
  w.put_str(s.name);
  w.put_str(s.error);
  w.put_u8(s.result);
  w.put_u8(s.attempt);
  w.put_zigzag(s.start_time.time_since_epoch().count());
  w.put_zigzag(s.end_time.time_since_epoch().count());
  w.put_zigzag(s.rss_private_delta);
  w.put_zigzag(s.rss_shared_delta);
  w.put_zigzag(s.rss_peak_delta);
  w.put_varint(s.attribs.size());
  for (const auto& [k, v] : s.attribs) {
    w.put_str(k);
    w.put_str(v);
  }
}

void decode(MsgReader& r, Span& s) {
  s.resource_id = get_uuid_pair(r);
  s.job_id = get_uuid_pair(r);
  s.parent_id = r.get_varint<uint64_t>();
  s.id = r.get_varint<uint64_t>();
  s.flags = r.get_varint<uint64_t>();
  s.elapsed = r.get_varint<uint64_t>();
  s.self_elapsed = r.get_varint<uint64_t>();
  s.cpu = r.get_varint<uint64_t>();
  s.self_cpu = r.get_varint<uint64_t>();
  s.kcpu = r.get_varint<uint64_t>();
  s.self_kcpu = r.get_varint<uint64_t>();
  s.iops = r.get_varint<uint32_t>();
  s.self_iops = r.get_varint<uint32_t>();
  s.type = r.get_str();
  s.name = r.get_str();
  s.error = r.get_str();
  s.result = r.get_u8();
  s.attempt = r.get_u8();
  s.start_time = UtcTime(std::chrono::nanoseconds(narrow_zigzag<int64_t>(r)));
  s.end_time = UtcTime(std::chrono::nanoseconds(narrow_zigzag<int64_t>(r)));
  s.rss_private_delta = narrow_zigzag<int32_t>(r);
  s.rss_shared_delta = narrow_zigzag<int32_t>(r);
  s.rss_peak_delta = narrow_zigzag<int32_t>(r);
  const size_t n = r.get_count(2);
  // The target may already hold attributes; without the clear the decoded ones would be appended
  // to them.
  s.attribs.clear();
  s.attribs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The key gets its own statement because C++ leaves the evaluation order of call arguments
    // open; two reads in one call could swap key and value.
    std::string k = r.get_str();
    s.attribs.emplace_back(std::move(k), r.get_str());
  }
}

std::string restart_reason_text(const RestartReason& r) {
  using namespace restart;
  struct V {
    std::string operator()(const MemoryRecycleRequest&) const { return "MemoryRecycleRequest"; }
    std::string operator()(const VoluntaryUptimeRecycle&) const { return "VoluntaryUptimeRecycle"; }
    std::string operator()(const ReportedSignal& s) const {
      return s.signal == 0 ? std::string("Crash") : fmt::format("ReportedSignal({})", s.signal);
    }
    std::string operator()(const UncaughtSignal& s) const { return fmt::format("UncaughtSignal({})", s.signal); }
    std::string operator()(const TestTimeout& t) const {
      // Seconds are divided as integers, so a limit of 119 s prints as 1m and one of 59 s as 0m.
      return fmt::format("TestTimeout(limit={}m)", std::chrono::duration_cast<std::chrono::seconds>(t.limit).count() / 60);
    }
    std::string operator()(const Exited& e) const { return fmt::format("Exited({})", e.status); }
  };
  return std::visit(V{}, r);
}

void encode(MsgWriter& w, const RestartEvent& e) {
  using namespace restart;
  // The index tells decode which payload follows; the two recycle reasons have none and go
  // straight to the floats.
  w.put_varint(e.reason.index());
  if (const auto* s = std::get_if<ReportedSignal>(&e.reason)) w.put_zigzag(s->signal);
  if (const auto* s = std::get_if<UncaughtSignal>(&e.reason)) w.put_zigzag(s->signal);
  if (const auto* x = std::get_if<Exited>(&e.reason)) w.put_zigzag(x->status);
  if (const auto* t = std::get_if<TestTimeout>(&e.reason)) {
    // Splits the limit into whole seconds and the rest: 1.5 s is sent as 1 and 500000000.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->limit);
    w.put_varint(static_cast<uint64_t>(secs.count()));
    w.put_varint(static_cast<uint64_t>((t->limit - secs).count()));
  }
  put_f32(w, e.prev_total_rss_mb);
  put_f32(w, e.prev_own_rss_mb);
}

void decode(MsgReader& r, RestartEvent& e) {
  using namespace restart;
  const uint64_t index = r.get_varint<uint64_t>();
  switch (index) {
    case 0: e.reason = MemoryRecycleRequest{}; break;
    case 1: e.reason = VoluntaryUptimeRecycle{}; break;
    case 2: e.reason = ReportedSignal{r.get_zigzag<int32_t>()}; break;
    case 3: e.reason = UncaughtSignal{r.get_zigzag<int32_t>()}; break;
    case 4: {
      const uint64_t secs = r.get_varint<uint64_t>();
      const uint32_t nanos = r.get_varint<uint32_t>();
      // Beyond what nanoseconds in 64 bits can hold is not a time limit we would send.
      if (secs > static_cast<uint64_t>(INT64_MAX / 1'000'000'000 - 1) || nanos >= 1'000'000'000) MsgReader::fail_duration();
      // With secs at most 9223372035 and nanos below one second, the sum still fits in 64-bit
      // nanoseconds.
      e.reason = TestTimeout{std::chrono::seconds(static_cast<int64_t>(secs)) + std::chrono::nanoseconds(nanos)};
      break;
    }
    case 5: e.reason = Exited{r.get_zigzag<int32_t>()}; break;
    default: MsgReader::fail_variant(index);
  }
  e.prev_total_rss_mb = get_f32(r);
  e.prev_own_rss_mb = get_f32(r);
}

}  // namespace vorn::db
