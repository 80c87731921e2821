// Describing a record type field by field, once, for both the typed reader and the writer.
//
//   struct ListenConfig { std::string docker_bridge_addr = "172.17.0.1"; uint16_t web_port = 29111; };
//   template <> struct vorn::yaml::Record<ListenConfig> {
//     static constexpr std::string_view name = "ListenConfig";
//     static constexpr auto fields = std::make_tuple(
//         field("docker_bridge_addr", &ListenConfig::docker_bridge_addr),
//         field("web_port", &ListenConfig::web_port));
//   };
//
// Reading starts from a value-initialised record, so default member initialisers are the
// defaults of missing keys; a `.required()` field fails with "missing field `{}`" instead.
// Keys that name no field are skipped; a field given twice fails with "duplicate field `{}`".
// The writer writes the fields in declared order (the layout then applies the learned order)
// and leaves out a field whose `.skip_if(pred)` predicate holds for its value.
//
// Field types: bool, uint16_t, std::string, std::optional<std::string>,
// std::vector<std::string>, std::chrono::nanoseconds and its optional (human-readable text
// such as "10m"), and described records. The writer takes all but uint16_t and lists.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::yaml {

template <class T>
struct Record;

template <class Owner, class Member>
struct Field {
  using OwnerType = Owner;
  using MemberType = Member;

  std::string_view name;
  Member Owner::*member;
  bool is_required = false;
  bool (*skip_pred)(const Member&) = nullptr;

  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  constexpr Field skip_if(bool (*pred)(const Member&)) const {
    Field f = *this;
    f.skip_pred = pred;
    return f;
  }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
  return Field<Owner, Member>{name, member};
}

// Ready predicates for skip_if.
template <class M>
constexpr bool is_none(const std::optional<M>& v) {
  return !v.has_value();
}
constexpr bool is_false(const bool& v) { return !v; }

template <class T>
concept Described = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(Record<T>::fields)>>::value;
};

template <Described T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Calls f(field, index) for every field in declared order.
template <Described T, class F>
constexpr void for_each_field(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Record<T>::fields), I), ...);
  }(std::make_index_sequence<field_count<T>()>());
}

// The declared field names, in order (static storage, as the field-order table needs).
template <Described T>
const std::vector<std::string_view>& declared_fields() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for_each_field<T>([&](const auto& f, size_t) { out.push_back(f.name); });
    return out;
  }();
  return names;
}

}  // namespace vorn::yaml
