/*
 * Keeps the numbering of strings and shared objects in step on the two ends of a stream. The
 * writer maps addresses to ids; the reader appends what it decodes to lists in which the position
 * is the id. On the reading end each object goes through begin_construction and then either
 * end_construction or abandon_construction, and the shared table settled_ decides whether the
 * session may still destroy it. Snapshots and marks are just the list lengths at one moment, so
 * undoing a failed message means cutting back to them.
 */
#include "graph_serde/core/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

// ---- SerializeSession ----

void SerializeSession::past_max_nesting() {
  // Off the deep stack nothing is checked here: the caller's stack is its own affair.
  if (!on_deep_stack() || nesting_ <= deep_max_write_nesting()) return;
  // The guard's constructor has already counted this level, and its destructor does not run when
  // the constructor throws, so the level is given back here.
  --nesting_;
  fail("value nesting exceeds {} levels while writing", deep_max_write_nesting());
}

void SerializeSession::fail_usize(uint64_t v) { fail("cannot serialize length {}: exceeds u32 wire width", v); }

// The key is the address and length, not the text, so the bytes behind a view must stay unchanged
// while the session remembers them. The id is a placeholder 0 until the string is known to fit.
void SerializeSession::write_str(serialize::Sink& sink, std::string_view s) {
  const StrKey key{s.data(), s.size()};
  auto [id, inserted] = string_ids_.try_emplace(key, 0);
  if (!inserted) {
    sink.write_byte(1);
    sink.write_u32(*id);
    return;
  }
  if (s.size() > UINT32_MAX || next_string_id_ > UINT32_MAX) {
    // Left in place, the placeholder 0 would make the next write of this view a reference to
    // string 0.
    string_ids_.erase(key);
    write_str_uncached(sink, s);  // fails with the length text, or writes an id never referred to
    return;
  }
  *id = static_cast<uint32_t>(next_string_id_);
  write_str_uncached(sink, s);
}

void SerializeSession::write_str_uncached(serialize::Sink& sink, std::string_view s) {
  if (s.size() > UINT32_MAX) fail("cannot serialize string of {} bytes: exceeds u32 wire length", s.size());
  // Counted after the length check, so a string that is too long takes no id, and before the first
  // byte goes out, so a sink error leaves a count that rollback can undo.
  ++next_string_id_;
  sink.write_byte(2);
  sink.write_u32(static_cast<uint32_t>(s.size()));
  sink.write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

ObjCache& SerializeSession::get_cache(TypeKey type) {
  // A linear search over a vector, because the position of a type is its place in first-use order,
  // which the snapshots depend on.
  for (auto& [key, cache] : caches_)
    if (key == type) return *cache;
  return *caches_.emplace_back(type, std::make_unique<ObjCache>()).second;
}

void SerializeSession::forget(TypeKey type, const void* address) {
  for (auto& [key, cache] : caches_)
    if (key == type) return cache->remove(address);
}

std::vector<uint64_t> SerializeSession::take_state_snapshot() const {
  std::vector<uint64_t> out;
  out.reserve(caches_.size() + 1);
  for (const auto& [key, cache] : caches_) out.push_back(cache->next_id());
  out.push_back(next_string_id_);
  return out;
}

// Types are only ever appended to caches_, so cutting the vector to the snapshot's length drops
// exactly those first used later. With the snapshot {3, 12} and two types now present, the second
// type goes, the first forgets ids from 3 up, and strings from id 12 up are forgotten.
void SerializeSession::rollback(const std::vector<uint64_t>& snapshot) {
  check(!snapshot.empty() && snapshot.size() - 1 <= caches_.size(), "rollback to a snapshot of another session");
  const size_t kept = snapshot.size() - 1;
  caches_.resize(kept);
  for (size_t i = 0; i < kept; ++i) caches_[i].second->rollback(snapshot[i]);
  const uint64_t next_string = snapshot.back();
  string_ids_.erase_if([&](const StrKey&, uint32_t id) { return id >= next_string; });
  next_string_id_ = next_string;
}

// ---- DeserializeSession ----

DeserializeSession::DeserializeSession(StableAllocRef arena, Unowned unowned)
    : arena_(std::move(arena)), unowned_(unowned) {
  check(static_cast<bool>(arena_), "deserialize session without arena");
}

DeserializeSession DeserializeSession::continuing(const DeserializeSession& parent, StableAllocRef arena,
                                                   Unowned unowned) {
  // The building state is not copied, so an object half decoded in the parent would look finished
  // here.
  check(parent.building_.empty() && !parent.in_decode_, "a session continued in the middle of a decode");
  DeserializeSession s(std::move(arena), unowned);
  // Copies of the index only: the strings and objects stay where the parent has them.
  s.strings_ = parent.strings_;
  s.objects_ = parent.objects_;
  // Marks where the parent's share ends: if it had 5 objects of a type, ids 0 to 4 are inherited
  // and destruction here starts at 5.
  s.take_mark(s.inherited_);
  s.continued_ = true;
  return s;
}

// A moved-from session holds no objects, so its destructor destroys nothing.
DeserializeSession::DeserializeSession(DeserializeSession&& o) noexcept
    : strings_(std::move(o.strings_)),
      objects_(std::move(o.objects_)),
      inline_(std::move(o.inline_)),
      settled_(std::move(o.settled_)),
      building_(std::move(o.building_)),
      building_set_(std::move(o.building_set_)),
      pending_(std::move(o.pending_)),
      pending_slots_(std::move(o.pending_slots_)),
      arena_(std::move(o.arena_)),
      inherited_(std::move(o.inherited_)),
      own_(std::move(o.own_)),
      continued_(o.continued_),
      depth_(o.depth_),
      in_decode_(o.in_decode_),
      unowned_(std::exchange(o.unowned_, Unowned::kLeave)) {
  o.objects_.clear();
  o.inline_.clear();
}

DeserializeSession& DeserializeSession::operator=(DeserializeSession&& o) noexcept {
  if (this != &o) {
    // Must come first: the assignments below overwrite the lists of objects and let go of this
    // session's share of the arena they live in.
    if (unowned_ == Unowned::kDestroy) destroy_unowned();
    strings_ = std::move(o.strings_);
    objects_ = std::move(o.objects_);
    inline_ = std::move(o.inline_);
    settled_ = std::move(o.settled_);
    building_ = std::move(o.building_);
    building_set_ = std::move(o.building_set_);
    pending_ = std::move(o.pending_);
    pending_slots_ = std::move(o.pending_slots_);
    arena_ = std::move(o.arena_);
    inherited_ = std::move(o.inherited_);
    own_ = std::move(o.own_);
    continued_ = o.continued_;
    depth_ = o.depth_;
    in_decode_ = o.in_decode_;
    unowned_ = std::exchange(o.unowned_, Unowned::kLeave);
    o.objects_.clear();
    o.inline_.clear();
  }
  return *this;
}

DeserializeSession::~DeserializeSession() {
  if (unowned_ == Unowned::kDestroy) destroy_unowned();
}

// Called once the depth passes kMaxDepth; off the deep stack that already is the limit, so the
// call fails, while on it the larger limit decides.
void DeserializeSession::past_max_depth() {
  const uint32_t limit = on_deep_stack() ? deep_max_depth() : kMaxDepth;
  if (depth_ <= limit) return;
  --depth_;
  fail("value nesting exceeds {} levels", limit);
}

std::string_view DeserializeSession::read_str(Source& source) {
  const uint8_t mark = source.read_byte();
  // The same field is an id after mark 1 and a byte length after mark 2.
  const uint32_t n = source.read_u32();
  if (mark == 1) {
    if (n < strings_.size()) return strings_[n];
    fail("Cannot deserialize str from cache, id={} len={}", n, strings_.size());
  }
  if (mark == 2) return read_inline_str(source, n);
  fail("unexpected string mark: {:x}", mark);
}

std::string_view DeserializeSession::read_inline_str(Source& source, uint32_t len) {
  // Checked before allocating, so a corrupt length cannot claim more arena memory than the stream
  // has bytes left.
  if (len > source.remaining()) fail("string length {} exceeds {} bytes remaining in the stream", len, source.remaining());
  std::span<uint8_t> bytes = arena_->alloc_bytes_zeroed(len);
  source.read_exact(bytes);
  if (auto failure = utf8_failure(bytes)) {
    // The engine runs inside pytest: never print to standard output.
    log::error("graph_serde", "Failed to deserialize str: {}", *failure);
    throw_format_error(std::move(*failure));
  }
  // Only valid text gets here, so a rejected string takes no id.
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
    // Read before the entry is erased, since it tells how many leading objects are the parent's
    // and must be skipped. Erasing it then lets objects of this type decoded later, numbered from
    // 0 again, count as this session's own.
    const size_t first_own = count_at(inherited_, type);
    std::erase_if(inherited_.counts_, [&](const auto& c) { return c.first == type; });
    for (size_t k = first_own; k < objects.size(); ++k) destroy_if_unowned(type, objects[k]);
    return;
  }
}

void DeserializeSession::destroy_if_unowned(TypeKey type, void* object) {
  // try_emplace inserts only if the object has no state yet, so one that is owned, destroyed or
  // abandoned is passed over. The state is set before the destructor runs, which keeps a second
  // visit from destroying it again.
  if (object != nullptr && settled_.try_emplace(object, kSettled).second) type->destroy(object);
}

void DeserializeSession::destroy_unowned() {
  for (const auto& [type, objects] : objects_)
    for (size_t i = count_at(inherited_, type); i < objects.size(); ++i) destroy_if_unowned(type, objects[i]);
  for (const auto& [type, obj] : inline_) destroy_if_unowned(type, obj);
}

size_t DeserializeSession::count_unowned(TypeKey type) const {
  size_t n = 0;
  auto unowned = [&](const void* obj) { return obj != nullptr && settled_.find(obj) == nullptr; };
  for (const auto& [key, objects] : objects_)
    if (key == type)
      for (size_t i = count_at(inherited_, type); i < objects.size(); ++i) n += unowned(objects[i]) ? 1 : 0;
  for (const auto& [key, obj] : inline_)
    if (key == type) n += unowned(obj) ? 1 : 0;
  return n;
}

// The address is registered before the body is decoded, so a reference inside the body that leads
// back to the object finds it under its id.
size_t DeserializeSession::begin_construction(TypeKey type, void* object) {
  building_.push_back(object);
  building_set_.try_emplace(object, 1);
  if (continued_) own_.try_emplace(object, 1);
  std::vector<void*>& objects = cache(type);
  objects.push_back(object);
  return objects.size() - 1;
}

// Constructions nest, so the one that ends is the last in building_. An owner that asked for the
// object meanwhile gets it in its box now.
void DeserializeSession::end_construction() {
  void* finished = const_cast<void*>(building_.back());
  building_.pop_back();
  building_set_.erase(finished);
  if (const PendingBox* box = pending_.find(finished)) {
    box->fill(box->slot, finished);
    // box points into pending_, so its slot is used before the entry itself is erased.
    pending_slots_.erase(box->slot);
    pending_.erase(finished);
  }
}

void DeserializeSession::abandon_construction(TypeKey type, size_t id) {
  const void* unfinished = building_.back();
  building_.pop_back();
  building_set_.erase(unfinished);
  if (const PendingBox* box = pending_.find(unfinished)) {
    pending_slots_.erase(box->slot);
    pending_.erase(unfinished);
  }
  // Its memory holds no object: neither the session nor a former owner may destroy it.
  *settled_.try_emplace(unfinished, kSettled).first = kSettled;
  std::vector<void*>& objects = cache(type);
  // The position is set to null rather than removed, because objects nested in the failed one may
  // already hold higher ids.
  if (id < objects.size() && objects[id] == unfinished) objects[id] = nullptr;
}

// Destroys first and forgets afterwards, as the lists are what names the objects. If the mark
// holds A=3 and the session now has A=5 and B=2, objects 3 and 4 of A and both of B are visited,
// then B is removed and A cut to 3.
void DeserializeSession::roll_back(const Mark& since) {
  check(building_.empty(), "session rolled back while an object is under construction");
  for (const auto& [type, objects] : objects_)
    for (size_t i = count_at(since, type); i < objects.size(); ++i) destroy_if_unowned(type, objects[i]);
  for (size_t i = since.inline_count_; i < inline_.size(); ++i) destroy_if_unowned(inline_[i].first, inline_[i].second);
  // Forget them (their memory stays in the arena, never reused, so their settled states
  // can stay too). Types first used since then go from the first-use order.
  std::erase_if(objects_, [&](const auto& entry) {
    return std::none_of(since.counts_.begin(), since.counts_.end(), [&](const auto& c) { return c.first == entry.first; });
  });
  for (auto& [type, objects] : objects_) objects.resize(count_at(since, type));
  inline_.resize(since.inline_count_);
  strings_.resize(since.string_count_);
}

DeserializeSession::Mark DeserializeSession::mark() const {
  Mark m;
  take_mark(m);
  return m;
}

void DeserializeSession::take_mark(Mark& m) const {
  m.counts_.clear();
  for (const auto& [key, objects] : objects_) m.counts_.emplace_back(key, objects.size());
  m.inline_count_ = inline_.size();
  m.string_count_ = strings_.size();
}

// A type missing from the mark counts as 0, so all its objects are taken as decoded later.
size_t DeserializeSession::count_at(const Mark& m, TypeKey type) {
  for (const auto& [key, n] : m.counts_)
    if (key == type) return n;
  return 0;
}

// Abandoned objects still count, as their null positions stay in the lists. Types with 3 and 1
// objects and 12 strings give {3, 1, 12}.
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
