// Declaring the graph form of a record or a plain enum in one place.
//
// A record lists its stored fields, in stored order, in a hidden friend that argument-
// dependent lookup finds:
//
//   struct NotLoadedFile {
//     LogicalRootRef source_root;
//     std::string rel_path;
//     uint32_t lines = 0;
//
//     friend constexpr auto graph_serde_describe(std::type_identity<NotLoadedFile>) {
//       using namespace vorn::graph_serde;
//       return record("NotLoadedFile",
//                     field<&NotLoadedFile::source_root>("source_root"),
//                     field<&NotLoadedFile::rel_path>("rel_path"),
//                     field<&NotLoadedFile::lines>("lines"));
//     }
//   };
//
// That is all `GraphSerde<NotLoadedFile>` needs: its logical type is the struct of that name,
// it writes the fields in order, and it reads stored fields by name (skipping fields it no
// longer has, taking defaults for fields the stored shape lacks, and failing with "field
// {name} absent from decoded schema and has no Default" where a field's type has none).
// A pointer to the record is then a shared reference (graph_serde.h).
//
// Options of `record(...)`:
//   .with_default()  an absent value of the record type takes `T{}` (the record's default)
//   .with_make(fn)   builds T from the decoded field values, in field order, for records that
//                    are not default-constructible (the default is to value-initialise T and
//                    assign each field)
// `field<&T::m, MySerde>("m")` encodes one field with a serde of its own instead of
// `GraphSerde` of the member's type.
//
// A plain C++ enum whose stored variants carry no payload:
//
//   constexpr auto graph_serde_describe(std::type_identity<SpanResult>) {
//     return vorn::graph_serde::plain_enum<SpanResult, 14>("SpanResult");  // values 0..13
//   }
//
// Enums whose variants carry a payload implement `GraphSerde` with `decode_enum` below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

namespace detail {

template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
  using record = C;
  using type = F;
};

template <auto Member>
using member_type_t = typename member_traits<decltype(Member)>::type;

struct NoMake {};

}  // namespace detail

// Called on a decoded value about to be dropped during the decode: an owning container (see
// stable_serde.h) gives up the boxes it keeps for objects still being built. Nothing else
// keeps any.
template <class V>
void drop_pending_boxes(DeserializeSession&, V&) {}

namespace detail {

[[noreturn]] void fail_not_struct(const LogicalType& stored, std::string_view record);
[[noreturn]] void fail_not_enum(const LogicalType& stored, std::string_view name);
[[noreturn]] void fail_field_absent(std::string_view field);
[[noreturn]] void fail_discriminant_not_in_schema(const LogicalType& stored, uint8_t d);
[[noreturn]] void fail_unknown_discriminant(const LogicalType& stored, uint8_t d);

}  // namespace detail

template <auto Member, class SerdeT>
struct FieldSpec {
  using Type = detail::member_type_t<Member>;
  using Codec = SerdeT;
  static constexpr auto member = Member;
  std::string_view name;
};

template <auto Member, class SerdeT = GraphSerde<detail::member_type_t<Member>>>
constexpr FieldSpec<Member, SerdeT> field(std::string_view name) {
  return {name};
}

template <class Make, class... Fields>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fields...> fields;
  Make make;
  bool has_default = false;

  template <class F>
  constexpr RecordDesc<F, Fields...> with_make(F f) const {
    return {name, fields, f, has_default};
  }
  constexpr RecordDesc with_default() const {
    RecordDesc d = *this;
    d.has_default = true;
    return d;
  }
};

template <class... Fields>
constexpr RecordDesc<detail::NoMake, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...), {}, false};
}

template <class E, size_t N>
struct PlainEnumDesc {
  std::string_view name;
  std::array<uint8_t, N> discriminants;
};

// An enum whose stored variants are the given discriminants (each the value of one enumerator).
template <class E, size_t N>
constexpr PlainEnumDesc<E, N> plain_enum(std::string_view name, std::array<uint8_t, N> discriminants) {
  return {name, discriminants};
}
// An enum whose stored variants are 0 .. N-1.
template <class E, size_t N>
constexpr PlainEnumDesc<E, N> plain_enum(std::string_view name) {
  PlainEnumDesc<E, N> d{name, {}};
  for (size_t i = 0; i < N; ++i) d.discriminants[i] = static_cast<uint8_t>(i);
  return d;
}

template <class T>
concept Described = requires { graph_serde_describe(std::type_identity<T>{}); };

// ---- records ----

template <class T, class Desc>
struct RecordSerde;

template <class T, class Make, class... Fields>
struct RecordSerde<T, RecordDesc<Make, Fields...>> {
  static constexpr RecordDesc<Make, Fields...> desc = graph_serde_describe(std::type_identity<T>{});
  static constexpr std::string_view type_name = desc.name;
  static constexpr size_t N = sizeof...(Fields);
  using FieldList = std::tuple<Fields...>;
  using Slots = std::tuple<std::optional<typename Fields::Type>...>;

  static const LogicalType* build_type(Schema& schema) {
    return schema.build_named(desc.name, [](Schema& s) {
      std::vector<Field> fields;
      fields.reserve(N);
      std::apply([&](const auto&... f) { (fields.push_back(field_of(f, s)), ...); }, desc.fields);
      return NamedBody::structure(std::move(fields));
    });
  }

  static void serialize(const T& v, SerializeSession& session, serialize::Sink& sink) {
    std::apply([&](const auto&... f) { (write_field(f, v, session, sink), ...); }, desc.fields);
  }

  static T deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::Struct) [[unlikely]] {
      if (auto w = decode_wrapped<T>(session, source, stored)) return std::move(*w);
      detail::fail_not_struct(stored, desc.name);
    }
    DeserializeSession::DepthGuard guard(session);
    Slots slots;
    for (const Field& f : stored.fields) {
      if (f.target_index && *f.target_index < N) {
        kDecoders[*f.target_index](slots, session, source, *f.type);
      } else {
        f.type->skip_decode(session, source);
      }
    }
    return build(slots, std::make_index_sequence<N>{});
  }

  static std::optional<T> try_default() {
    if constexpr (desc.has_default) {
      return T{};
    } else {
      return std::nullopt;
    }
  }

 private:
  template <class F>
  static Field field_of(const F& f, Schema& s) {
    return Field{f.name, {}, F::Codec::build_type(s), std::nullopt};
  }
  template <class F>
  static void write_field(const F&, const T& v, SerializeSession& session, serialize::Sink& sink) {
    F::Codec::serialize(v.*(F::member), session, sink);
  }

  using DecodeFn = void (*)(Slots&, DeserializeSession&, Source&, const LogicalType&);
  template <size_t I>
  static void decode_field(Slots& slots, DeserializeSession& session, Source& source, const LogicalType& type) {
    using F = std::tuple_element_t<I, FieldList>;
    // A program field fed by two stored fields keeps the later value; the earlier one goes,
    // and no object still being built may go into one of its boxes later.
    auto& slot = std::get<I>(slots);
    if (slot) drop_pending_boxes(session, *slot);
    slot = F::Codec::deserialize(session, source, type);
  }
  static constexpr std::array<DecodeFn, N> kDecoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<DecodeFn, N>{&decode_field<I>...};
  }(std::make_index_sequence<N>{});

  // Fields without a stored value take their type's default; the first (in field order)
  // without one fails.
  template <size_t I>
  static void fill_default(Slots& slots) {
    using F = std::tuple_element_t<I, FieldList>;
    auto& slot = std::get<I>(slots);
    if (slot) return;
    if (auto d = F::Codec::try_default()) {
      slot.emplace(std::move(*d));
      return;
    }
    detail::fail_field_absent(std::get<I>(desc.fields).name);
  }

  template <size_t... I>
  static T build(Slots& slots, std::index_sequence<I...>) {
    (fill_default<I>(slots), ...);
    if constexpr (!std::is_same_v<Make, detail::NoMake>) {
      return desc.make(std::move(*std::get<I>(slots))...);
    } else {
      static_assert(std::is_default_constructible_v<T>,
                    "a record that is not default-constructible declares .with_make(...)");
      T v{};
      ((v.*(std::tuple_element_t<I, FieldList>::member) = std::move(*std::get<I>(slots))), ...);
      return v;
    }
  }
};

// ---- enums ----

// The payload values of one stored enum variant, read in order by a variant decoder.
class EnumPayload {
 public:
  EnumPayload(DeserializeSession& session, Source& source, const Variant& stored)
      : session_(session), source_(source), stored_(stored) {}

  uint8_t discriminant() const { return stored_.discriminant; }

  // The next stored payload value as P; P's default when the stored variant has no more
  // (failing as an absent option would when P has none).
  template <class P, class Codec = GraphSerde<P>>
  P read() {
    if (next_ < stored_.payload.size()) return Codec::deserialize(session_, source_, *stored_.payload[next_++]);
    if (auto d = Codec::try_default()) return std::move(*d);
    detail::fail_none_without_default();
  }

  // Reads past the stored payload values not read yet.
  void skip_rest() {
    for (; next_ < stored_.payload.size(); ++next_) stored_.payload[next_]->skip_decode(session_, source_);
  }

 private:
  DeserializeSession& session_;
  Source& source_;
  const Variant& stored_;
  size_t next_ = 0;
};

// Reads an enum of the system against the stored type. `on_variant(discriminant, payload)`
// returns the value, or none for a discriminant the program's enum does not have; payload
// values it does not read are skipped.
template <class T, class OnVariant>
T decode_enum(DeserializeSession& session, Source& source, const LogicalType& stored, std::string_view enum_name,
              OnVariant&& on_variant) {
  if (stored.kind != Kind::Enum) [[unlikely]] {
    if (auto w = decode_wrapped<T>(session, source, stored)) return std::move(*w);
    detail::fail_not_enum(stored, enum_name);
  }
  DeserializeSession::DepthGuard guard(session);
  const uint8_t d = session.read_byte(source);
  const Variant* v = stored.find_variant(d);
  if (v == nullptr) detail::fail_discriminant_not_in_schema(stored, d);
  EnumPayload payload(session, source, *v);
  std::optional<T> value = on_variant(d, payload);
  payload.skip_rest();
  if (!value) detail::fail_unknown_discriminant(stored, d);
  return std::move(*value);
}

template <class E, class Desc>
struct PlainEnumSerde;

template <class E, size_t N>
struct PlainEnumSerde<E, PlainEnumDesc<E, N>> {
  static constexpr PlainEnumDesc<E, N> desc = graph_serde_describe(std::type_identity<E>{});
  static constexpr std::string_view type_name = desc.name;

  static const LogicalType* build_type(Schema& schema) {
    return schema.build_named(desc.name, [](Schema&) {
      std::vector<Variant> variants(N);
      for (size_t i = 0; i < N; ++i) variants[i].discriminant = desc.discriminants[i];
      return NamedBody::enumeration(std::move(variants));
    });
  }
  static void serialize(E v, SerializeSession& session, serialize::Sink& sink) {
    session.write_byte(sink, static_cast<uint8_t>(v));
  }
  static E deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return decode_enum<E>(session, source, stored, desc.name, [](uint8_t d, EnumPayload&) -> std::optional<E> {
      for (uint8_t known : desc.discriminants)
        if (known == d) return static_cast<E>(d);
      return std::nullopt;
    });
  }
  static std::optional<E> try_default() { return std::nullopt; }
};

namespace detail {
template <class T, class Desc>
struct DescribedSerde;
template <class T, class Make, class... Fields>
struct DescribedSerde<T, RecordDesc<Make, Fields...>> : RecordSerde<T, RecordDesc<Make, Fields...>> {};
template <class E, size_t N>
struct DescribedSerde<E, PlainEnumDesc<E, N>> : PlainEnumSerde<E, PlainEnumDesc<E, N>> {};
}  // namespace detail

template <Described T>
struct GraphSerde<T> : detail::DescribedSerde<T, decltype(graph_serde_describe(std::type_identity<T>{}))> {};

// The graph form of a record whose field list lives in one .cpp, for records declared in
// widely included headers (the field list instantiates the codecs of every field type).
// The header declares
//
//   template <> struct GraphSerde<T> : RecordOutOfLine<T> { static constexpr std::string_view type_name = "T"; };
//
// and the .cpp defines `graph_serde_describe` for T, includes record_out_of_line.h and
// instantiates `template struct RecordOutOfLine<T>;`. Encoding and decoding are those of the
// described record.
template <class T>
struct RecordOutOfLine {
  static const LogicalType* build_type(Schema& schema);
  static void serialize(const T& v, SerializeSession& session, serialize::Sink& sink);
  static T deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<T> try_default();
};

}  // namespace vorn::graph_serde
