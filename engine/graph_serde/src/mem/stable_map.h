// StableMap<K, V> and StableSet<K>: insertion-ordered hash map and set whose entries never
// move. Entries are appended to a `StableVec` in the arena; lookups go through a compact
// table of entry numbers (`SparseIndices`) on the ordinary heap, and only that table is ever
// rebuilt.
//
//   indices_ (heap)                 entries_ (StableVec in the arena, insertion order)
//   ┌───┬───┬───┬───┬───┬───┐       ┌──────────────┬──────────────┬──────────────┐
//   │ ∅ │ 2 │ 0 │ ∅ │ 1 │ ∅ │ ───►  │ 0: key,value │ 1: key,value │ 2: key,value │ ...
//   └───┴───┴───┴───┴───┴───┘       └──────────────┴──────────────┴──────────────┘
//   8/16/32-bit slots, ≤ 3/4 full    count_ = 3 = next entry number
//
// Keys hash with SipHash-1-3 under a zero key (see the key kinds below), so the layout of
// the table is the same in every process. Nothing is ever removed. Inserting a key that is
// present keeps the stored entry and destroys the given key and value. References to stored
// keys and values stay valid until the map goes, however often the table is rebuilt.
//
// Growth, before each new entry is placed (c = entries before it, s = slots): double when
// s·3 < c·4; widen 8→16-bit slots when c > 254 and 16→32-bit when c > 65,534, keeping the
// slot count. A new map keeps 16 slots through its 13th entry.
//
// The map does not keep its arena alive. It is destroyed index table first, then the
// entries in entry order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/siphash.h"
#include "base/u128.h"
#include "graph_serde/mem/sparse_indices.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_vec.h"

namespace vorn::graph_serde {

// A path given for lookup: its bytes, compared and hashed component by component.
struct PathView {
  std::string_view bytes;
  PathView(const char* text) : bytes(text) {}  // NOLINT: literals are the common form
  PathView(const std::filesystem::path& p) : bytes(p.native()) {}  // NOLINT
  explicit PathView(std::string_view text) : bytes(text) {}
};

// Key hashes: SipHash-1-3, zero key, fresh hasher per call.
// A string: its bytes, then one byte 0xFF (so the empty string hashes one byte).
inline uint64_t hash_key(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  h.write_u8(0xFF);
  return h.finish();
}
inline uint64_t hash_key(const char* text) { return hash_key(std::string_view(text)); }
// An object compared by address: the address as 8 little-endian bytes.
inline uint64_t hash_key(const void* address) {
  SipHasher13 h;
  h.write_u64_le(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
  return h.finish();
}
// A 128-bit digest: 16 little-endian bytes, low half first.
inline uint64_t hash_key(u128 value) {
  SipHasher13 h;
  h.write_u128_le(value);
  return h.finish();
}
// A path: each component run as is, then a length word mixed over the runs. Separators,
// a trailing separator and "." after a separator do not count; a leading "." does.
uint64_t hash_key(PathView path);

// Component-wise equality of paths; "/a" and "a" differ (they hash alike).
bool path_components_equal(PathView a, PathView b);

// Key kinds: how a stored key `K` gives its lookup form, and how forms hash and compare.
// `own` makes a stored key from a form (only for kinds that can own their key).

struct StringKey {
  using Form = std::string_view;
  template <class K>
  static Form form(const K& key) {
    return std::string_view(key);
  }
  static uint64_t hash(Form f) { return hash_key(f); }
  static bool eq(Form a, Form b) { return a == b; }
  // A borrowed-string map has no owned form to make; storing the caller's view could dangle.
  template <class K>
    requires(!std::is_same_v<K, std::string_view>)
  static K own(Form f) {
    return K(f);
  }
};

template <class T>
struct AddressKey {
  using Form = const T*;
  static Form form(const T* key) { return key; }
  static uint64_t hash(Form f) { return hash_key(static_cast<const void*>(f)); }
  static bool eq(Form a, Form b) { return a == b; }
  template <class K>
  static K own(Form f) {
    return const_cast<K>(f);
  }
};

// A record keyed by its name: `stable_key_name(const T&)` (found by argument-dependent
// lookup) gives the name. A plain name finds the stored record.
template <class T>
struct NameKey {
  using Form = std::string_view;
  static Form form(const T* key) { return stable_key_name(*key); }
  static uint64_t hash(Form f) { return hash_key(f); }
  static bool eq(Form a, Form b) { return a == b; }
};

struct U128Key {
  using Form = u128;
  static Form form(u128 key) { return key; }
  static uint64_t hash(Form f) { return hash_key(f); }
  static bool eq(Form a, Form b) { return a == b; }
  template <class K>
  static K own(Form f) {
    return f;
  }
};

struct PathKey {
  using Form = PathView;
  static Form form(const std::filesystem::path& key) { return PathView(key); }
  static uint64_t hash(Form f) { return hash_key(f); }
  static bool eq(Form a, Form b) { return path_components_equal(a, b); }
  template <class K>
  static K own(Form f) {
    return K(std::string(f.bytes));
  }
};

// The kind used when a map names none.
template <class K>
struct StableKeyKind;
template <>
struct StableKeyKind<std::string> : StringKey {};
template <>
struct StableKeyKind<std::string_view> : StringKey {};
template <class T>
struct StableKeyKind<T*> : AddressKey<std::remove_const_t<T>> {};
template <>
struct StableKeyKind<u128> : U128Key {};
template <>
struct StableKeyKind<std::filesystem::path> : PathKey {};

// One entry; the key cannot change once stored. A set's entries carry an empty value.
template <class K, class V>
struct StableEntry {
  StableEntry(K&& k, V&& v) : key(std::move(k)), value(std::move(v)) {}
  const K key;
  [[no_unique_address]] V value;
};

namespace detail {

// Iteration over a stable vector with a projection of each element.
template <class Vec, class Proj>
class ProjectedRange {
  using Base = decltype(std::declval<Vec&>().begin());

 public:
  class Iter {
   public:
    using value_type = std::remove_reference_t<decltype(Proj{}(*std::declval<Base>()))>;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    explicit Iter(Base base) : base_(base) {}
    decltype(auto) operator*() const { return Proj{}(*base_); }
    Iter& operator++() {
      ++base_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++base_;
      return old;
    }
    friend bool operator==(const Iter& it, std::default_sentinel_t s) { return it.base_ == s; }

   private:
    Base base_;
  };

  explicit ProjectedRange(Vec& vec) : vec_(&vec) {}
  Iter begin() const { return Iter(vec_->begin()); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Vec* vec_;
};

struct ProjectKey {
  template <class E>
  auto& operator()(E& e) const {
    return e.key;
  }
};
struct ProjectValue {
  template <class E>
  auto& operator()(E& e) const {
    return e.value;
  }
};

}  // namespace detail

template <class K, class V, class Kind = StableKeyKind<K>>
class StableMap {
 public:
  using Entry = StableEntry<K, V>;
  using Form = typename Kind::Form;

  // Empty: 16 empty 8-bit slots, no entries, no arena memory yet.
  explicit StableMap(StableAlloc& arena) : entries_(arena) {}

  // Empty, sized so that `n` entries fit without rebuilding the table or adding a chunk.
  static StableMap with_capacity(size_t n, StableAlloc& arena) {
    return StableMap(SparseIndices::with_capacity(n), StableVec<Entry>::with_capacity(arena, n));
  }

  StableMap(StableMap&& o) noexcept
      : indices_(std::move(o.indices_)), entries_(std::move(o.entries_)), count_(std::exchange(o.count_, 0)) {}
  StableMap& operator=(StableMap&& o) noexcept {
    if (this != &o) {
      indices_ = std::move(o.indices_);
      entries_ = std::move(o.entries_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  StableMap(const StableMap&) = delete;
  StableMap& operator=(const StableMap&) = delete;
  ~StableMap() {
    // The index table goes back to the heap before the entries' destructors run.
    SparseIndices dropped = std::move(indices_);
  }

  // (stored value, added). When an equal key is present nothing changes, and `key` and
  // `value` are destroyed on return.
  std::pair<V&, bool> insert_check(K key, V value) {
    const Form f = Kind::form(key);
    const uint64_t h = Kind::hash(f);
    const SparseIndices::Probe p = probe(h, f);
    if (p.found) return {entry(p.entry).value, false};
    return {append(h, p.pos, std::move(key), std::move(value)).value, true};
  }

  V& insert(K key, V value) { return insert_check(std::move(key), std::move(value)).first; }

  // For maps of boxes: places `value` in the arena as a box, unless the key is present (then
  // `value` is destroyed and no arena memory is taken).
  template <class U>
    requires std::is_same_v<V, StableBox<U>>
  V& insert_box(K key, U value) {
    const Form f = Kind::form(key);
    const uint64_t h = Kind::hash(f);
    const SparseIndices::Probe p = probe(h, f);
    if (p.found) return entry(p.entry).value;
    return append(h, p.pos, std::move(key), StableBox<U>::create(entries_.arena(), std::move(value))).value;
  }

  // The value of `key`; when absent, an owned key is made from `key` and `producer()` gives
  // the value. The producer is not called when the key is present.
  template <class F>
  V& get_or_insert_with(Form key, F&& producer) {
    if (V* v = get(key)) return *v;
    K owned = Kind::template own<K>(key);
    V value = std::forward<F>(producer)();
    return insert_check(std::move(owned), std::move(value)).first;
  }

  // Position of the key's entry in insertion order.
  std::optional<size_t> find_entry(Form key) const {
    if (count_ == 0) return std::nullopt;
    const SparseIndices::Probe p = probe(Kind::hash(key), key);
    if (!p.found) return std::nullopt;
    return p.entry;
  }

  V* get(Form key) {
    const std::optional<size_t> i = find_entry(key);
    return i ? &entry(*i).value : nullptr;
  }
  const V* get(Form key) const { return const_cast<StableMap*>(this)->get(key); }

  Entry* get_key_value(Form key) {
    const std::optional<size_t> i = find_entry(key);
    return i ? &entry(*i) : nullptr;
  }
  const Entry* get_key_value(Form key) const { return const_cast<StableMap*>(this)->get_key_value(key); }

  bool contains_key(Form key) const { return find_entry(key).has_value(); }

  size_t len() const { return count_; }
  bool is_empty() const { return count_ == 0; }

  // Entries in insertion order (also those added while iterating).
  StableVec<Entry>& iter() { return entries_; }
  const StableVec<Entry>& iter() const { return entries_; }
  auto begin() { return entries_.begin(); }
  auto begin() const { return entries_.begin(); }
  std::default_sentinel_t end() const { return {}; }
  auto values() { return detail::ProjectedRange<StableVec<Entry>, detail::ProjectValue>(entries_); }
  auto values() const { return detail::ProjectedRange<const StableVec<Entry>, detail::ProjectValue>(entries_); }

  // The growth step run before a new entry is placed; true when the table was rebuilt.
  bool maybe_resize() {
    size_t slots = indices_.slot_count();
    if (slots == 0) {  // moved from
      rebuild(SparseIndices::Width::U8, 16);
      return true;
    }
    SparseIndices::Width width = indices_.width();
    bool grow = false;
    if (slots * 3 < count_ * 4) {
      slots *= 2;
      grow = true;
    }
    if (width == SparseIndices::Width::U8 && count_ > 254) {
      width = SparseIndices::Width::U16;
      grow = true;
    } else if (width == SparseIndices::Width::U16 && count_ > 65534) {
      width = SparseIndices::Width::U32;
      grow = true;
    }
    // Doubling and widening due together give one rebuild: the layout depends only on the
    // final slot count and the entries, not on the route there.
    if (grow) rebuild(width, slots);
    return grow;
  }

  const SparseIndices& indices() const { return indices_; }
  StableAlloc& arena() const { return entries_.arena(); }

 private:
  StableMap(SparseIndices indices, StableVec<Entry> entries)
      : indices_(std::move(indices)), entries_(std::move(entries)) {}

  Entry& entry(size_t i) { return *entries_.get(i); }
  const Entry& entry(size_t i) const { return *entries_.get(i); }

  SparseIndices::Probe probe(uint64_t h, Form f) const {
    if (indices_.slot_count() == 0) return {false, 0, SparseIndices::kEmpty};
    return indices_.probe(h, [&](uint32_t i) { return Kind::eq(Kind::form(entry(i).key), f); });
  }

  // Adds a new entry; `pos` is the empty slot the search ended on, valid unless the growth
  // step rebuilds the table.
  Entry& append(uint64_t h, size_t pos, K&& key, V&& value) {
    // The next entry number must stay below the 32-bit empty marker.
    check(count_ < SparseIndices::max_entries(SparseIndices::Width::U32), "layout overflow");
    if (maybe_resize()) pos = indices_.find_empty(h);
    Entry& e = entries_.emplace(std::move(key), std::move(value));
    indices_.set(pos, static_cast<uint32_t>(count_));
    ++count_;
    return e;
  }

  void rebuild(SparseIndices::Width width, size_t slots) {
    SparseIndices fresh(width, slots);
    uint32_t i = 0;
    for (const Entry& e : entries_) fresh.set(fresh.find_empty(Kind::hash(Kind::form(e.key))), i++);
    indices_ = std::move(fresh);
  }

  SparseIndices indices_;
  StableVec<Entry> entries_;
  size_t count_ = 0;
};

// A StableMap with empty values.
template <class K, class Kind = StableKeyKind<K>>
class StableSet {
  using Map = StableMap<K, std::monostate, Kind>;

 public:
  using Form = typename Kind::Form;

  explicit StableSet(StableAlloc& arena) : map_(arena) {}
  static StableSet with_capacity(size_t n, StableAlloc& arena) { return StableSet(Map::with_capacity(n, arena)); }

  // True when added; a present key leaves the set unchanged.
  bool insert(K key) { return map_.insert_check(std::move(key), {}).second; }
  bool contains(Form key) const { return map_.contains_key(key); }
  // The stored key equal to `key`.
  const K* get(Form key) const {
    const auto* e = map_.get_key_value(key);
    return e ? &e->key : nullptr;
  }
  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }

  // Keys in insertion order.
  auto iter() const { return detail::ProjectedRange<const StableVec<typename Map::Entry>, detail::ProjectKey>(map_.iter()); }
  auto begin() const { return iter().begin(); }
  std::default_sentinel_t end() const { return {}; }

  const Map& map() const { return map_; }
  StableAlloc& arena() const { return map_.arena(); }

 private:
  explicit StableSet(Map map) : map_(std::move(map)) {}
  Map map_;
};

}  // namespace vorn::graph_serde
