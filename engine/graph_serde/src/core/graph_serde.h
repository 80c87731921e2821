// The `GraphSerde` contract: every type of a stored or transmitted graph describes its
// logical type, writes itself into the data stream and reads itself back from data written
// under the same or another (older, newer) shape of the type.
//
//   template <> struct GraphSerde<T> {
//     static const LogicalType* build_type(Schema&);           // register T's shape
//     static void serialize(const T&, SerializeSession&, serialize::Sink&);
//     static T deserialize(DeserializeSession&, Source&, const LogicalType& stored);
//     static std::optional<T> try_default();                   // value of an absent field
//   };
//
// Records and plain enums do not write this by hand: they describe their fields or variants
// once (graph_serde/core/record.h). A pointer `T*` to a record is a shared reference: the
// first occurrence in a session writes the object, later ones its object id, and the reader
// creates the object in its arena and registers it before reading its body.
#pragma once

#include <concepts>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph_serde/core/errors.h"
#include "graph_serde/core/logical_type.h"
#include "graph_serde/core/schema.h"
#include "graph_serde/core/session.h"
#include "graph_serde/core/stream.h"

namespace vorn::graph_serde {

template <class T>
concept Serde = requires(const T& v, Schema& schema, SerializeSession& ss, serialize::Sink& sink,
                         DeserializeSession& ds, Source& src, const LogicalType& stored) {
  { GraphSerde<T>::build_type(schema) } -> std::same_as<const LogicalType*>;
  GraphSerde<T>::serialize(v, ss, sink);
  { GraphSerde<T>::deserialize(ds, src, stored) } -> std::convertible_to<T>;
  { GraphSerde<T>::try_default() } -> std::same_as<std::optional<T>>;
};

// A type that can be the target of a shared reference: a record or enum with a type name.
template <class T>
concept Shareable = requires {
  { GraphSerde<T>::type_name } -> std::convertible_to<std::string_view>;
};

// The type-erased decoder of one shareable type, carried by `shared_ref` records.
class GraphSerdeMeta {
 public:
  // Creates one object from the data stream in the session's arena, registers it under the
  // type's next object id before its body is read, and returns its address.
  virtual void* decode(DeserializeSession& session, Source& source, const LogicalType& stored_target) const = 0;
  // "CodeUnit": the type's name in messages and cache summaries.
  virtual std::string_view type_name() const = 0;
  // Runs the destructor of one decoded object in place (`DeserializeSession::drop_cached`).
  virtual void destroy(void* object) const = 0;

 protected:
  constexpr GraphSerdeMeta() = default;
  ~GraphSerdeMeta() = default;
};

namespace detail {
[[noreturn]] void fail_none_without_default();
[[noreturn]] void fail_option_mark(uint8_t mark);
[[noreturn]] void fail_shared_mark(uint8_t mark);
[[noreturn]] void fail_back_reference_inline();
[[noreturn]] void fail_not_cached(std::string_view type_name, uint64_t id);
[[noreturn]] void fail_null_shared(std::string_view type_name);
}  // namespace detail

// Unwraps a stored `option` or `shared_ref` around a value the program keeps plainly:
// none when the stored type is neither (the caller decodes T itself), else the T read
// through the wrapper. A stored empty option yields T's default, or fails without one.
//
// Wrappers around wrappers are unwrapped in a loop rather than by recursion (a stored type
// may even be an option of itself); each still counts as one level of nesting.
template <class T>
std::optional<T> decode_wrapped(DeserializeSession& session, Source& source, const LogicalType& stored) {
  if (stored.kind != Kind::Option && stored.kind != Kind::SharedRef) return std::nullopt;
  DeserializeSession::DepthRun levels(session);
  const LogicalType* t = &stored;
  do {
    levels.add();
    const uint8_t mark = session.read_byte(source);
    if (t->kind == Kind::Option) {
      if (mark == 0) {
        if (std::optional<T> d = GraphSerde<T>::try_default()) return d;
        detail::fail_none_without_default();
      }
      if (mark != 1) detail::fail_option_mark(mark);
    } else {
      if (mark == 1) detail::fail_back_reference_inline();
      if (mark != 2) detail::fail_shared_mark(mark);
      // The object becomes a plain value here; it is not registered in the session.
    }
    t = t->inner;
  } while (t->kind == Kind::Option || t->kind == Kind::SharedRef);
  return std::optional<T>(GraphSerde<T>::deserialize(session, source, *t));
}

template <class T>
class GraphSerdeType final : public GraphSerdeMeta {
 public:
  constexpr GraphSerdeType() = default;

  void* decode(DeserializeSession& session, Source& source, const LogicalType& stored_target) const override {
    DeserializeSession::DepthGuard guard(session);
    void* space = session.arena().alloc_layout(sizeof(T), alignof(T));
    const size_t id = session.begin_construction(this, space);
    try {
      // Back references inside the body (also to this object) resolve to `space`; the
      // object is complete only when this returns.
      T value = GraphSerde<T>::deserialize(session, source, stored_target);
      ::new (space) T(std::move(value));
    } catch (...) {
      // Unregisters this object and every later one of its type.
      session.abandon_construction(this, id);
      throw;
    }
    session.end_construction();
    return space;
  }
  std::string_view type_name() const override { return GraphSerde<T>::type_name; }
  void destroy(void* object) const override { static_cast<T*>(object)->~T(); }
};

template <class T>
inline constexpr GraphSerdeType<T> graph_serde_type{};

template <class T>
TypeKey type_key() {
  return &graph_serde_type<std::remove_const_t<T>>;
}

template <class T>
void DeserializeSession::drop_cached() {
  drop_cached(type_key<T>());
}

// Writes a reference to a shared object: mark 1 and its id when the session has written it
// before, else mark 2 and its body (the id is given first, so references from inside the body
// become back references).
template <class T>
void write_shared(const T* object, SerializeSession& session, serialize::Sink& sink) {
  using U = std::remove_const_t<T>;
  if (object == nullptr) [[unlikely]]
    detail::fail_null_shared(GraphSerde<U>::type_name);
  ObjCache& cache = session.get_cache(type_key<U>());
  if (std::optional<uint64_t> id = cache.get(object)) {
    session.write_byte(sink, 1);
    session.write_usize(sink, *id);
    return;
  }
  SerializeSession::NestGuard nest(session);
  cache.insert_next(object);
  session.write_byte(sink, 2);
  GraphSerde<U>::serialize(*object, session, sink);
}

// Reads a reference to a shared object of T against the stored type.
template <class T>
T* read_shared(DeserializeSession& session, Source& source, const LogicalType& stored) {
  if (stored.kind != Kind::SharedRef) {
    // Stored inline where the program now keeps a reference: placed in the arena, not
    // registered (the session still keeps track of it).
    T* object = &session.arena().alloc(GraphSerde<T>::deserialize(session, source, stored));
    session.place_inline(type_key<T>(), object);
    return object;
  }
  const uint8_t mark = session.read_byte(source);
  if (mark == 1) {
    const uint64_t id = session.read_usize(source);
    if (void* obj = session.cached(type_key<T>(), id)) return static_cast<T*>(obj);
    detail::fail_not_cached(GraphSerde<T>::type_name, id);
  }
  if (mark != 2) detail::fail_shared_mark(mark);
  return static_cast<T*>(graph_serde_type<T>.decode(session, source, *stored.inner));
}

// A plain pointer to a shareable type is a required shared reference.
//
// Selected for any class pointer, and the shareable check is made inside the members: records
// name pointers to types that are still incomplete where the record is declared (a unit points
// to its module), and a concept checked on an incomplete type would stay false for the whole
// translation unit.
template <class T>
  requires std::is_class_v<std::remove_const_t<T>>
struct GraphSerde<T*> {
  using U = std::remove_const_t<T>;
  static const LogicalType* build_type(Schema& schema) {
    static_assert(Shareable<U>, "pointer to a type that is not shareable");
    const LogicalType* target = GraphSerde<U>::build_type(schema);
    return schema.build_shared_ref(target, &graph_serde_type<U>);
  }
  static void serialize(const T* v, SerializeSession& s, serialize::Sink& sink) { write_shared(v, s, sink); }
  static T* deserialize(DeserializeSession& s, Source& src, const LogicalType& stored) {
    return read_shared<U>(s, src, stored);
  }
  static std::optional<T*> try_default() { return std::nullopt; }
};

// The value's data stream alone (no schema block), written through `session`, which may be
// one that lasts for a whole connection. Runs on the deep stack, like the readers below.
template <class T>
std::vector<uint8_t> to_bytes(const T& value, SerializeSession& session) {
  return on_deep_stack([&] {
    std::vector<uint8_t> out;
    serialize::VecOutput output(out);
    serialize::Sink sink(output);
    GraphSerde<T>::serialize(value, session, sink);
    sink.flush();
    return out;
  });
}

namespace detail {
[[noreturn]] void fail_out_of_memory();
}  // namespace detail

// Runs a decode; an allocation that fails inside it (whatever sizes the data claims, memory
// can still run out) becomes an IoError like any other rejected input.
template <class Fn>
auto decoding(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    detail::fail_out_of_memory();
  }
}

// Reads a value written by `to_bytes` against the program's own schema of T; the budget is
// the number of bytes. Bytes after the value are not examined. A failed read frees what it
// decoded and leaves the session as it was (`DeserializeSession::roll_back`).
template <class T>
T from_bytes(DeserializeSession& session, std::span<const uint8_t> bytes) {
  // Built once: decoding only reads it.
  static const Schema schema = Schema::of<T>();
  return on_deep_stack([&] {
    return session.all_or_nothing([&] {
      return decoding([&] {
        Source source = Source::over_bytes(bytes);
        return GraphSerde<T>::deserialize(session, source, schema.root());
      });
    });
  });
}

// Reads a stored blob's whole content (the schema block, then the value) held in memory, as
// a loader has it after decompressing the frame and checking its recorded size: the budget
// is then the true number of bytes.
template <class T>
T from_stored_bytes(DeserializeSession& session, std::span<const uint8_t> content) {
  static const Schema predefined = Schema::of<T>();
  return on_deep_stack([&] {
    return session.all_or_nothing([&] {
      return decoding([&] {
        Source source = Source::over_bytes(content);
        const Schema stored = Schema::read(predefined, source);
        return GraphSerde<T>::deserialize(session, source, stored.root());
      });
    });
  });
}

}  // namespace vorn::graph_serde
