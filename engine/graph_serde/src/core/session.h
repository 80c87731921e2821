// The state on each end of one data stream: `SerializeSession` remembers which strings and
// shared objects were already written (and under which id), `DeserializeSession` holds what
// was read, so that later values can be written as short back references to earlier ones.
//
// A pair of sessions lasts as long as one stream: one stored blob, or every message one
// process sends to another over one connection, read in the order written. Both ends count
// per shareable type and for strings; their snapshots agree after the same messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph_serde/core/flat_map.h"
#include "graph_serde/core/stream.h"
#include "graph_serde/mem/stable_alloc.h"

namespace vorn::graph_serde {

class GraphSerdeMeta;

// Identity of a shareable type: its one type-erased decoder (`GraphSerdeType<T>`), which
// also carries the type's name.
using TypeKey = const GraphSerdeMeta*;

// Object ids of one shareable type on the writing end.
class ObjCache {
 public:
  std::optional<uint64_t> get(const void* address) const {
    if (const uint64_t* id = ids_.find(address)) return *id;
    return std::nullopt;
  }
  // Gives the object the next id (ids are never reused) and returns it.
  uint64_t insert_next(const void* address) {
    const uint64_t id = next_id_++;
    *ids_.try_emplace(address, id).first = id;
    return id;
  }
  // Forgets the object; its next reference writes it inline again under a new id.
  void remove(const void* address) { ids_.erase(address); }
  uint64_t next_id() const { return next_id_; }

 private:
  detail::FlatMap<const void*, uint64_t, detail::PtrHash> ids_;
  uint64_t next_id_ = 0;
};

class SerializeSession {
 public:
  SerializeSession() = default;
  SerializeSession(const SerializeSession&) = delete;
  SerializeSession& operator=(const SerializeSession&) = delete;
  SerializeSession(SerializeSession&&) noexcept = default;
  SerializeSession& operator=(SerializeSession&&) noexcept = default;

  void write_byte(serialize::Sink& sink, uint8_t b) { sink.write_byte(b); }
  void write_bytes(serialize::Sink& sink, std::span<const uint8_t> bytes) { sink.write(bytes); }
  void write_u32(serialize::Sink& sink, uint32_t v) { sink.write_u32(v); }
  // A count, length or id as u32; 2^32 and above fail and write nothing.
  void write_usize(serialize::Sink& sink, uint64_t v) {
    if (v > UINT32_MAX) [[unlikely]]
      fail_usize(v);
    sink.write_u32(static_cast<uint32_t>(v));
  }
  // A back reference when this string storage (address and length) was written inline
  // before in the session, else the inline form.
  void write_str(serialize::Sink& sink, std::string_view s);
  // Always inline; still takes a string id.
  void write_str_uncached(serialize::Sink& sink, std::string_view s);

  // The object cache of a shareable type, created empty at the end on first use.
  ObjCache& get_cache(TypeKey type);

  // Next object id of each type in first-use order, then the next string id.
  std::vector<uint64_t> take_state_snapshot() const;

 private:
  struct StrKey {
    const char* data;
    size_t size;
    friend bool operator==(const StrKey&, const StrKey&) = default;
  };
  struct StrKeyHash {
    uint64_t operator()(const StrKey& k) const {
      return detail::mix64(reinterpret_cast<uintptr_t>(k.data) ^ (k.size * 0x9E3779B97F4A7C15ull));
    }
  };

  [[noreturn]] static void fail_usize(uint64_t v);

  std::vector<std::pair<TypeKey, std::unique_ptr<ObjCache>>> caches_;
  detail::FlatMap<StrKey, uint32_t, StrKeyHash> string_ids_;
  uint64_t next_string_id_ = 0;
};

class DeserializeSession {
 public:
  // Decoded strings and objects go into `arena`; the session holds one share of it.
  explicit DeserializeSession(StableAllocRef arena);
  DeserializeSession(const DeserializeSession&) = delete;
  DeserializeSession& operator=(const DeserializeSession&) = delete;
  DeserializeSession(DeserializeSession&&) noexcept = default;
  DeserializeSession& operator=(DeserializeSession&&) noexcept = default;

  StableAlloc& arena() const { return *arena_; }
  const StableAllocRef& arena_ref() const { return arena_; }

  uint8_t read_byte(Source& source) { return source.read_byte(); }
  void read_exact(Source& source, std::span<uint8_t> buf) { source.read_exact(buf); }
  uint64_t read_usize(Source& source) { return source.read_u32(); }
  // One string in the string form; a view into the arena, valid as long as the arena.
  std::string_view read_str(Source& source);

  // The decoded objects of a type (position = object id), created empty at the end on first use.
  std::vector<void*>& cache(TypeKey type);
  // The decoded object of `type` with `id`, or null.
  void* cached(TypeKey type, uint64_t id) const;
  // Removes the type's objects (the last type takes its place) and destroys every one of them;
  // their memory stays in the arena.
  void drop_cached(TypeKey type);
  template <class T>
  void drop_cached();

  // Objects whose body is being decoded: their address may be stored, but nothing may be read
  // through it yet (a set keyed by a field of its elements must not hash one of them).
  bool under_construction(const void* object) const {
    for (const void* p : building_)
      if (p == object) return true;
    return false;
  }
  void begin_construction(const void* object) { building_.push_back(object); }
  void end_construction() { building_.pop_back(); }

  // Records that an owning container (stable vector or map of boxes) takes over the object;
  // false when one already has. A corrupt stream can name one object in two such places,
  // and two owners would destroy it twice.
  bool adopt(const void* object) { return adopted_.try_emplace(object, true).second; }

  // Number of decoded objects per type in first-use order, then the number of strings.
  std::vector<uint64_t> take_state_snapshot() const;
  // "CodeUnit=3, ModuleCore=1, strings=12".
  std::string cache_summary() const;

  // Nesting guard of decoders and skipping: stored data may nest values (and stored types
  // may nest) far deeper than any graph the program writes; past the limit the decode fails
  // instead of exhausting the stack. A shared object nested in another costs about three
  // levels (object, struct, sequence); under AddressSanitizer a level takes about 1 KiB of
  // stack, so the limit stays well inside a default 8 MiB stack.
  static constexpr uint32_t kMaxDepth = 2048;
  class DepthGuard {
   public:
    explicit DepthGuard(DeserializeSession& s) : s_(s) {
      if (++s_.depth_ > kMaxDepth) [[unlikely]]
        fail_depth();
    }
    ~DepthGuard() { --s_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    DeserializeSession& s_;
  };

 private:
  [[noreturn]] static void fail_depth();
  std::string_view read_inline_str(Source& source, uint32_t len);

  std::vector<std::string_view> strings_;
  std::vector<std::pair<TypeKey, std::vector<void*>>> objects_;
  detail::FlatMap<const void*, bool, detail::PtrHash> adopted_;
  std::vector<const void*> building_;
  StableAllocRef arena_;
  uint32_t depth_ = 0;
};

}  // namespace vorn::graph_serde
