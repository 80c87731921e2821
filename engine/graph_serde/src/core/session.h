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
#include <type_traits>
#include <utility>
#include <vector>

#include "graph_serde/core/deep_stack.h"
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
  // Forgets every object that got its id at or after `next_id`, which becomes the next id.
  void rollback(uint64_t next_id) {
    ids_.erase_if([&](const void*, uint64_t id) { return id >= next_id; });
    next_id_ = next_id;
  }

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
  // Forgets the object's id so that its next reference writes it inline again (a re-send).
  // Does nothing when no object of the type was written yet: creating its cache here would
  // put the type at another place in this end's first-use order than in the reader's, and
  // their snapshots would no longer agree.
  void forget(TypeKey type, const void* address);

  // Next object id of each type in first-use order, then the next string id.
  std::vector<uint64_t> take_state_snapshot() const;
  // Puts the session back to a state taken by `take_state_snapshot`: whatever a failed write
  // cached since then is forgotten, so the next message carries it inline again. Objects
  // forgotten since then stay forgotten.
  void rollback(const std::vector<uint64_t>& snapshot);

  // Nesting of shared objects being written. On the deep stack a graph nested deeper than
  // `deep_max_write_nesting()` fails to write instead of exhausting the stack.
  static constexpr uint32_t kCheckedNesting = 2048;  // below this nothing is checked
  class NestGuard {
   public:
    explicit NestGuard(SerializeSession& s) : s_(s) {
      if (++s_.nesting_ > kCheckedNesting) [[unlikely]]
        s_.past_max_nesting();
    }
    ~NestGuard() { --s_.nesting_; }
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;

   private:
    SerializeSession& s_;
  };

 private:
  void past_max_nesting();
  uint32_t nesting_ = 0;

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
  // What the session does, when it goes, with the decoded objects that no owning container
  // took over (see `destroy_unowned`).
  enum class Unowned : uint8_t {
    // Nothing: their destructors run only through `drop_cached` or `destroy_unowned`. For a
    // stored blob's session, which may go while the decoded graph lives on.
    kLeave,
    // Destroyed with the session. For a connection's session: graph deltas and bundles hold
    // plain references to what they decoded, and those objects must live exactly as long
    // as later messages can refer back to them.
    kDestroy,
  };

  // Decoded strings and objects go into `arena`; the session holds one share of it.
  explicit DeserializeSession(StableAllocRef arena, Unowned unowned = Unowned::kLeave);
  // A session that goes on reading the stream `parent` has read so far: its writer's state
  // was handed on (a process forked after writing those messages continues from there).
  // Back references reach the parent's strings and objects; what is decoded anew goes into
  // `arena`. The parent keeps owning its objects: this session never destroys one, and no
  // container decoded here may take one over. `parent` must outlive this session and decode
  // nothing more meanwhile.
  static DeserializeSession continuing(const DeserializeSession& parent, StableAllocRef arena, Unowned unowned);
  DeserializeSession(const DeserializeSession&) = delete;
  DeserializeSession& operator=(const DeserializeSession&) = delete;
  DeserializeSession(DeserializeSession&& o) noexcept;
  DeserializeSession& operator=(DeserializeSession&& o) noexcept;
  ~DeserializeSession();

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
  // Removes the type's objects (the last type takes its place) and destroys every one of them
  // that no owning container took over (those go with their owner); their memory stays in
  // the arena.
  void drop_cached(TypeKey type);
  template <class T>
  void drop_cached();

  // Destroys every decoded object (registered, or placed inline where a stored value stood
  // for a reference) that no owning container took over and that was not destroyed before;
  // each at most once, so calling it again does nothing more. An object whose own decode
  // failed was never built and is never destroyed.
  void destroy_unowned();
  // How many decoded objects of `type` no owning container took over (nor were destroyed):
  // of that type, what `destroy_unowned` would destroy now. A stored graph read with
  // `Unowned::kLeave` must leave none of the types its containers own, or their destructors
  // never run.
  size_t count_unowned(TypeKey type) const;

  // Objects whose body is being decoded: their address may be stored, but nothing may be read
  // through it yet (a set keyed by a field of its elements must not hash one of them).
  bool under_construction(const void* object) const {
    // A chain of objects can nest as deep as the graph is long: a set, not a scan.
    return building_set_.find(object) != nullptr;
  }
  // Registers `object` under the type's next id and marks it as being built; returns its id.
  size_t begin_construction(TypeKey type, void* object);
  void end_construction();
  // The decode of the object with `id` failed: it is unregistered and, never built, never
  // destroyed; an owning container that was to take it over keeps an empty box.
  void abandon_construction(TypeKey type, size_t id);
  // Records an object that a decoder placed in the arena without registering it (a value
  // stored inline where the program keeps a reference).
  void place_inline(TypeKey type, void* object) {
    inline_.emplace_back(type, object);
    if (continued_) own_.try_emplace(object, 1);
  }

  // Records that an owning container (stable vector or map of boxes) takes over the object;
  // false when one already has. A corrupt stream can name one object in two such places,
  // and two owners would destroy it twice.
  bool adopt(const void* object) {
    if (continued_ && own_.find(object) == nullptr) return false;  // the parent's, or nobody's
    return settled_.try_emplace(object, kOwned).second;
  }
  // An owning container takes over an object still being built (an item whose body led back
  // to the owner that holds it): the container's box, which never moves, stays empty until
  // the object is finished, and `fill(slot, object)` then puts it in. A failed object was
  // never built, so no owner may ever destroy it.
  void fill_when_finished(const void* object, void* slot, void (*fill)(void* slot, void* object)) {
    pending_.try_emplace(object, PendingBox{slot, fill});
    pending_slots_.try_emplace(slot, object);
  }
  // A container lets go of an empty box (it fails, or a repeated field replaces it): the
  // object that was to go in, if any, is no longer taken over (see `disown`).
  void let_go_of_box(const void* slot) {
    const void* const* object = pending_slots_.find(slot);
    if (object == nullptr) return;
    const void* waiting = *object;
    pending_slots_.erase(slot);
    pending_.erase(waiting);
    disown(waiting);
  }
  // A container that fails half-way gives up the objects it took over without destroying
  // them; they become unowned again (unless the failed decode made them off limits).
  void disown(const void* object) {
    if (const uint8_t* state = settled_.find(object); state != nullptr && *state == kOwned) settled_.erase(object);
  }

  // A point in the session's history, for visiting what one message decoded.
  class Mark {
    friend class DeserializeSession;
    std::vector<std::pair<TypeKey, size_t>> counts_;
    size_t inline_count_ = 0;
    size_t string_count_ = 0;
  };
  Mark mark() const;
  // Undoes a decode that failed after `since` (nothing may be under construction): destroys
  // every object decoded since then that no owner took over (owners destroy the rest), and
  // forgets those objects and strings, so that the session is as it was at `since`. A failed
  // decode thus frees all it built, on a session of either kind. (An object of an earlier
  // decode that one of them had taken over goes with its new owner, as it would with the
  // session: a connection whose message failed is given up.)
  void roll_back(const Mark& since);
  // Runs `fn` (one whole decode from a stream) and rolls back what it decoded when it throws.
  // Nested calls leave that to the outermost.
  template <class Fn>
  auto all_or_nothing(Fn&& fn) -> decltype(fn()) {
    if (in_decode_) return fn();
    const Mark start = mark();
    in_decode_ = true;
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        in_decode_ = false;
        return;
      } else {
        auto result = fn();
        in_decode_ = false;
        return result;
      }
    } catch (...) {
      in_decode_ = false;
      roll_back(start);
      throw;
    }
  }
  // Calls `fn(void*)` for every object of `type` decoded since `since`: registered ones in id
  // order, then those placed inline.
  template <class Fn>
  void for_each_decoded_since(const Mark& since, TypeKey type, Fn&& fn) const {
    for (const auto& [key, objects] : objects_) {
      if (key != type) continue;
      for (size_t i = count_at(since, type); i < objects.size(); ++i)
        if (objects[i] != nullptr) fn(objects[i]);
    }
    for (size_t i = since.inline_count_; i < inline_.size(); ++i)
      if (inline_[i].first == type) fn(inline_[i].second);
  }

  // Number of decoded objects per type in first-use order, then the number of strings.
  std::vector<uint64_t> take_state_snapshot() const;
  // "CodeUnit=3, ModuleCore=1, strings=12".
  std::string cache_summary() const;

  // Nesting guard of decoders and skipping: stored data may nest values (and stored types
  // may nest) far deeper than any graph the program writes; past the limit the decode fails
  // instead of exhausting the stack. A shared object nested in another costs about three
  // levels (object, struct, sequence); unoptimized with AddressSanitizer, the deepest nesting
  // of program-graph records takes 3 to 4 MiB of stack, inside a default 8 MiB stack (the
  // program-graph tests check it on 6 MiB). Wrappers around wrappers take levels but no
  // stack (`decode_wrapped` unwraps them in a loop).
  static constexpr uint32_t kMaxDepth = 2048;
  // On the deep stack of the stream's entry points (graph_serde/core/deep_stack.h) the limit
  // is `deep_max_depth()` instead: far more than any graph the program builds nests.
  class DepthGuard {
   public:
    explicit DepthGuard(DeserializeSession& s) : s_(s) {
      if (++s_.depth_ > kMaxDepth) [[unlikely]]
        s_.past_max_depth();
    }
    ~DepthGuard() { --s_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    DeserializeSession& s_;
  };
  // Several levels entered one after another in a loop, all left together.
  class DepthRun {
   public:
    explicit DepthRun(DeserializeSession& s) : s_(s) {}
    void add() {
      if (++s_.depth_ > kMaxDepth) [[unlikely]]
        s_.past_max_depth();
      ++n_;
    }
    ~DepthRun() { s_.depth_ -= n_; }
    DepthRun(const DepthRun&) = delete;
    DepthRun& operator=(const DepthRun&) = delete;

   private:
    DeserializeSession& s_;
    uint32_t n_ = 0;
  };

 private:
  // States in `settled_`: taken over by an owning container, or off limits to the session's
  // own destruction (destroyed already, or part of a failed decode).
  static constexpr uint8_t kOwned = 1;
  static constexpr uint8_t kSettled = 2;

  // Fails (leaving the level again) unless the deep stack allows this depth.
  void past_max_depth();
  std::string_view read_inline_str(Source& source, uint32_t len);
  static size_t count_at(const Mark& m, TypeKey type);
  void take_mark(Mark& m) const;
  // Destroys `object` unless an owner has it or it was settled before.
  void destroy_if_unowned(TypeKey type, void* object);

  std::vector<std::string_view> strings_;
  std::vector<std::pair<TypeKey, std::vector<void*>>> objects_;
  std::vector<std::pair<TypeKey, void*>> inline_;
  detail::FlatMap<const void*, uint8_t, detail::PtrHash> settled_;
  std::vector<const void*> building_;
  detail::FlatMap<const void*, uint8_t, detail::PtrHash> building_set_;  // the same objects
  struct PendingBox {
    void* slot;
    void (*fill)(void* slot, void* object);
  };
  // Objects being built that an owner took over, and the owner's empty box for each.
  detail::FlatMap<const void*, PendingBox, detail::PtrHash> pending_;
  detail::FlatMap<const void*, const void*, detail::PtrHash> pending_slots_;  // box → object
  StableAllocRef arena_;
  // A continuing session: per type, how many of the first objects (and how many strings)
  // are the parent's, and the objects decoded here (only these may be taken over).
  Mark inherited_;
  detail::FlatMap<const void*, uint8_t, detail::PtrHash> own_;
  bool continued_ = false;
  uint32_t depth_ = 0;
  bool in_decode_ = false;
  Unowned unowned_ = Unowned::kLeave;
};

}  // namespace vorn::graph_serde
