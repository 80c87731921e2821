// Encodings of the stable containers, rebuilt inside the deserialize session's arena:
//
//   StableVec<StableBox<T>>          seq of T's shared_ref   the vector owns what it reads
//   StableMap<K, StableBox<T>>       map of (K, &T)          the map owns what it reads
//   StableMap<K, V>                  map of (K, V)           values inline
//   StableSet<T*>                    seq of T's shared_ref   by address or by the key kind
//
// Elements, keys and values keep the stream order as their index and insertion order. A
// repeated map or set key keeps its first entry. None of them has a default: an absent field
// or a stored empty option fails.
//
// An owning container takes over every object it reads (a back reference included: an
// object may be written first as somebody's reference and be adopted later). A corrupt
// stream could hand one object to two owners, which would destroy it twice; the session
// refuses the second adoption. An object still being built (an item whose body led to its
// owner) goes into its box only once finished, so a failed one is never destroyed. When a
// container fails half-way, it lets go of the objects it had taken instead of destroying
// them: they stay registered, and other objects may point at them (the session destroys
// them with its other unowned objects).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "graph_serde/core/collections.h"
#include "graph_serde/core/graph_serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_map.h"
#include "graph_serde/mem/stable_vec.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_owned_twice(std::string_view type_name);
[[noreturn]] void fail_key_under_construction(std::string_view type_name);
[[noreturn]] void fail_owner_inside(std::string_view type_name);

// Takes `object` over for an owner that keeps it where no box waits in place (a field
// moved into its record): refuses a second owner, and an object still being built.
template <class T>
T* adopt_whole(DeserializeSession& session, T* object) {
  if (session.under_construction(object)) fail_owner_inside(GraphSerde<T>::type_name);
  if (!session.adopt(object)) fail_owned_twice(GraphSerde<T>::type_name);
  return object;
}

// Reads one shared object and takes it over into a box of its own.
template <class T>
StableBox<T> read_adopted(DeserializeSession& session, Source& source, const LogicalType& stored) {
  return StableBox<T>::from_raw(adopt_whole(session, read_shared<T>(session, source, stored)));
}

// Gives up what `box` holds, or the object that was to go into it, without destroying it.
template <class T>
void let_go(DeserializeSession& session, StableBox<T>& box) {
  if (T* object = std::move(box).into_raw()) {
    session.disown(object);
  } else {
    session.let_go_of_box(&box);
  }
}

// Takes `object` over into `slot`, an empty box of a container that never moves it; an
// object still being built goes in when it is finished.
template <class T>
void adopt_into(DeserializeSession& session, T* object, StableBox<T>& slot) {
  if (!session.adopt(object)) fail_owned_twice(GraphSerde<T>::type_name);
  if (!session.under_construction(object)) {
    slot = StableBox<T>::from_raw(object);
    return;
  }
  session.fill_when_finished(object, &slot, [](void* box, void* finished) {
    *static_cast<StableBox<T>*>(box) = StableBox<T>::from_raw(static_cast<T*>(finished));
  });
}
}  // namespace detail

template <class T>
struct GraphSerde<StableVec<StableBox<T>>> {
  using Vec = StableVec<StableBox<T>>;

  static const LogicalType* build_type(Schema& schema) {
    return schema.leak(LogicalType::seq(GraphSerde<T*>::build_type(schema)));
  }
  static void serialize(const Vec& v, SerializeSession& session, serialize::Sink& sink) {
    session.write_usize(sink, v.len());
    for (const StableBox<T>& box : v) write_shared<T>(box.get(), session, sink);
  }
  static Vec deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Seq) [[unlikely]] {
      if (auto w = decode_wrapped<Vec>(session, source, stored)) return std::move(*w);
      detail::fail_not_seq(stored);
    }
    DeserializeSession::DepthGuard guard(session);
    const uint64_t count = detail::read_count(session, source);
    Vec out = Vec::with_capacity(session.arena(), detail::reserve_ahead(count));
    try {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t taken = source.taken();
        T* object = read_shared<T>(session, source, *stored.inner);
        detail::adopt_into(session, object, out.push(StableBox<T>::from_raw(nullptr)));
        source.charge_element(taken);
      }
    } catch (...) {
      for (StableBox<T>& box : out) detail::let_go(session, box);
      throw;
    }
    return out;
  }
  static std::optional<Vec> try_default() { return std::nullopt; }
};

template <class K, class V, class KeyKind>
struct GraphSerde<StableMap<K, V, KeyKind>> {
  using Map = StableMap<K, V, KeyKind>;
  static constexpr bool kOwning = is_stable_box_v<V>;

  static const LogicalType* build_type(Schema& schema) {
    const LogicalType* key = GraphSerde<K>::build_type(schema);
    const LogicalType* value = nullptr;
    if constexpr (kOwning) {
      value = GraphSerde<typename V::element_type*>::build_type(schema);
    } else {
      value = GraphSerde<V>::build_type(schema);
    }
    return schema.leak(LogicalType::map(key, value));
  }

  static void serialize(const Map& m, SerializeSession& session, serialize::Sink& sink) {
    session.write_usize(sink, m.len());
    for (const auto& e : m) {
      GraphSerde<K>::serialize(e.key, session, sink);
      if constexpr (kOwning) {
        write_shared(e.value.get(), session, sink);
      } else {
        GraphSerde<V>::serialize(e.value, session, sink);
      }
    }
  }

  static Map deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Map) [[unlikely]] {
      if (auto w = decode_wrapped<Map>(session, source, stored)) return std::move(*w);
      detail::fail_not_map(stored);
    }
    DeserializeSession::DepthGuard guard(session);
    const uint64_t count = detail::read_count(session, source);
    Map out = Map::with_capacity(detail::reserve_ahead(count), session.arena());
    try {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t taken = source.taken();
        K key = GraphSerde<K>::deserialize(session, source, *stored.inner);
        if constexpr (kOwning) {
          using T = typename V::element_type;
          T* object = read_shared<T>(session, source, *stored.value);
          // A repeated key keeps its first entry; the later object is left as it is, since
          // other references may already point at it.
          source.charge_element(taken);
          if (out.contains_key(KeyKind::form(key))) continue;
          detail::adopt_into(session, object, out.insert_check(std::move(key), StableBox<T>::from_raw(nullptr)).first);
        } else {
          out.insert_check(std::move(key), GraphSerde<V>::deserialize(session, source, *stored.value));
          source.charge_element(taken);
        }
      }
    } catch (...) {
      if constexpr (kOwning) {
        for (auto& e : out) detail::let_go(session, e.value);
      }
      throw;
    }
    return out;
  }

  static std::optional<Map> try_default() { return std::nullopt; }
};

template <class T, class KeyKind>
struct GraphSerde<StableSet<T*, KeyKind>> {
  using Set = StableSet<T*, KeyKind>;
  using U = std::remove_const_t<T>;

  static const LogicalType* build_type(Schema& schema) {
    return schema.leak(LogicalType::seq(GraphSerde<U*>::build_type(schema)));
  }
  static void serialize(const Set& s, SerializeSession& session, serialize::Sink& sink) {
    session.write_usize(sink, s.len());
    for (T* key : s) write_shared<U>(key, session, sink);
  }
  static Set deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Seq) [[unlikely]] {
      if (auto w = decode_wrapped<Set>(session, source, stored)) return std::move(*w);
      detail::fail_not_seq(stored);
    }
    DeserializeSession::DepthGuard guard(session);
    const uint64_t count = detail::read_count(session, source);
    Set out = Set::with_capacity(detail::reserve_ahead(count), session.arena());
    // An element already present (by address, or by the key kind's name) is ignored.
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t taken = source.taken();
      U* element = read_shared<U>(session, source, *stored.inner);
      source.charge_element(taken);
      if constexpr (!std::is_base_of_v<AddressKey<U>, KeyKind>) {
        // Key kinds other than the address read the element; one still being decoded (a
        // back reference from inside its own body) has nothing to read yet.
        if (session.under_construction(element)) detail::fail_key_under_construction(GraphSerde<U>::type_name);
      }
      out.insert(element);
    }
    return out;
  }
  static std::optional<Set> try_default() { return std::nullopt; }
};

template <class T>
void drop_pending_boxes(DeserializeSession& session, StableVec<StableBox<T>>& v) {
  for (StableBox<T>& box : v)
    if (box.get() == nullptr) session.let_go_of_box(&box);
}
template <class K, class T, class KeyKind>
void drop_pending_boxes(DeserializeSession& session, StableMap<K, StableBox<T>, KeyKind>& m) {
  for (auto& e : m)
    if (e.value.get() == nullptr) session.let_go_of_box(&e.value);
}

}  // namespace vorn::graph_serde
