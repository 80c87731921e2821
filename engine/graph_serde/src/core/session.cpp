#include "graph_serde/core/session.h"

#include <fmt/format.h>

#include "base/log.h"
#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

// ---- SerializeSession ----

void SerializeSession::fail_usize(uint64_t v) { fail("cannot serialize length {}: exceeds u32 wire width", v); }

void SerializeSession::write_str(serialize::Sink& sink, std::string_view s) {
  const StrKey key{s.data(), s.size()};
  auto [id, inserted] = string_ids_.try_emplace(key, 0);
  if (!inserted) {
    sink.write_byte(1);
    sink.write_u32(*id);
    return;
  }
  if (s.size() > UINT32_MAX || next_string_id_ > UINT32_MAX) {
    string_ids_.erase(key);
    write_str_uncached(sink, s);  // fails with the length text, or writes an id never referred to
    return;
  }
  *id = static_cast<uint32_t>(next_string_id_);
  write_str_uncached(sink, s);
}

void SerializeSession::write_str_uncached(serialize::Sink& sink, std::string_view s) {
  if (s.size() > UINT32_MAX) fail("cannot serialize string of {} bytes: exceeds u32 wire length", s.size());
  ++next_string_id_;
  sink.write_byte(2);
  sink.write_u32(static_cast<uint32_t>(s.size()));
  sink.write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

ObjCache& SerializeSession::get_cache(TypeKey type) {
  for (auto& [key, cache] : caches_)
    if (key == type) return *cache;
  return *caches_.emplace_back(type, std::make_unique<ObjCache>()).second;
}

std::vector<uint64_t> SerializeSession::take_state_snapshot() const {
  std::vector<uint64_t> out;
  out.reserve(caches_.size() + 1);
  for (const auto& [key, cache] : caches_) out.push_back(cache->next_id());
  out.push_back(next_string_id_);
  return out;
}

// ---- DeserializeSession ----

DeserializeSession::DeserializeSession(StableAllocRef arena) : arena_(std::move(arena)) {
  check(static_cast<bool>(arena_), "deserialize session without arena");
}

void DeserializeSession::fail_depth() { fail("value nesting exceeds {} levels", kMaxDepth); }

std::string_view DeserializeSession::read_str(Source& source) {
  const uint8_t mark = source.read_byte();
  const uint32_t n = source.read_u32();
  if (mark == 1) {
    if (n < strings_.size()) return strings_[n];
    fail("Cannot deserialize str from cache, id={} len={}", n, strings_.size());
  }
  if (mark == 2) return read_inline_str(source, n);
  fail("unexpected string mark: {:x}", mark);
}

std::string_view DeserializeSession::read_inline_str(Source& source, uint32_t len) {
  if (len > source.remaining()) fail("string length {} exceeds {} bytes remaining in the stream", len, source.remaining());
  std::span<uint8_t> bytes = arena_->alloc_bytes_zeroed(len);
  source.read_exact(bytes);
  if (auto failure = utf8_failure(bytes)) {
    // The engine runs inside pytest: never print to standard output.
    log::error("graph_serde", "Failed to deserialize str: {}", *failure);
    throw_format_error(std::move(*failure));
  }
  return strings_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<void*>& DeserializeSession::cache(TypeKey type) {
  for (auto& [key, objects] : objects_)
    if (key == type) return objects;
  return objects_.emplace_back(type, std::vector<void*>{}).second;
}

void* DeserializeSession::cached(TypeKey type, uint64_t id) const {
  for (const auto& [key, objects] : objects_)
    if (key == type) return id < objects.size() ? objects[id] : nullptr;
  return nullptr;
}

void DeserializeSession::drop_cached(TypeKey type) {
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i].first != type) continue;
    std::vector<void*> objects = std::move(objects_[i].second);
    if (i + 1 != objects_.size()) objects_[i] = std::move(objects_.back());
    objects_.pop_back();
    for (void* obj : objects) type->destroy(obj);
    return;
  }
}

std::vector<uint64_t> DeserializeSession::take_state_snapshot() const {
  std::vector<uint64_t> out;
  out.reserve(objects_.size() + 1);
  for (const auto& [key, objects] : objects_) out.push_back(objects.size());
  out.push_back(strings_.size());
  return out;
}

std::string DeserializeSession::cache_summary() const {
  std::string out;
  for (const auto& [key, objects] : objects_) {
    fmt::format_to(std::back_inserter(out), "{}={}, ", key->type_name(), objects.size());
  }
  fmt::format_to(std::back_inserter(out), "strings={}", strings_.size());
  return out;
}

}  // namespace vorn::graph_serde
