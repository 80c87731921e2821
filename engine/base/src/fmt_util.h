// Text helpers for message texts: the debug forms behind "{:?}" and durations in words.
//
// `debug(x)` wraps a value so that fmt prints its debug form with "{}":
//   fmt::format("open {}", debug(path))          -> open "a \"b\".txt"
//   strings      in double quotes; \t \r \n \0 \\ \" escaped, other control characters as
//                \u{1b}, bytes that are not UTF-8 as \x80
//   optionals    None / Some(<debug of the value>)
//   sequences    [a, b]; sets and maps {a, b} / {k: v}; pairs and tuples (a, b)
//   durations    "1.5s", "10s", "250ms", "1.5µs", "0ns" (format_duration_debug)
//   UtcTime      RFC 3339 with the fewest exact fraction digits and "Z"
//   other types  their own fmt "{}" form, unless an `append_debug(std::string&, const T&)`
//                is found for them by argument-dependent lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/time_fmt.h"

namespace vorn {

// Appends `text` in double quotes with escapes.
void append_debug_str(std::string& out, std::string_view text);
inline std::string debug_str(std::string_view text) {
  std::string out;
  append_debug_str(out, text);
  return out;
}

// Appends `c` (a byte taken as a Latin-1 character) in single quotes with escapes.
void append_debug_char(std::string& out, char c);

// The debug form of a duration: the largest unit of s, ms, µs and ns in which the whole part
// is not zero (s once the duration reaches a second), with the fraction's trailing zeros left
// out: 10 s -> "10s", 1.5 s -> "1.5s", 1 ms -> "1ms", 1500 ns -> "1.5µs", 0 -> "0ns".
// A negative duration gets a leading "-".
std::string format_duration_debug(std::chrono::nanoseconds d);

// The human-readable form: years, months, days, h, m, s, ms, us and ns from the largest down,
// each only when not zero, separated by single spaces; a year is 31,557,600 s, a month
// 2,630,016 s, a day 86,400 s; "year", "month" and "day" take an "s" above 1. 90 s -> "1m 30s",
// 600 s -> "10m", 0 -> "0s". A negative duration gets a leading "-".
std::string format_duration_human(std::chrono::nanoseconds d);

// Reads one or more items of an unsigned integer and a unit, with or without blanks around
// them ("10m", "1h 30m", "1h30m", "5 s"). Units: ns nsec nanos, us usec, ms msec millis,
// s sec secs second seconds, m min mins minute minutes, h hr hrs hour hours, d day days,
// w week weeks, M month months, y year years (the month and year of format_duration_human).
// Returns nothing for any other text and for a total beyond the range of nanoseconds.
std::optional<std::chrono::nanoseconds> parse_duration_human(std::string_view text);

template <class T>
struct Debug {
  const T& value;
};

template <class T>
Debug<T> debug(const T& value) {
  return Debug<T>{value};
}

namespace debug_detail {

void append_debug();  // keeps unqualified lookup below to argument-dependent lookup

template <class T>
concept HasAppendDebug = requires(std::string& out, const T& v) { append_debug(out, v); };

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::sys_time<D>> : std::true_type {};

template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; } && !std::ranges::range<T>;

template <class T>
void append(std::string& out, const T& v);

template <class R>
void append_range(std::string& out, const R& r, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& item : r) {
    if (!first) out += ", ";
    first = false;
    if constexpr (requires { typename R::mapped_type; }) {
      append(out, item.first);
      out += ": ";
      append(out, item.second);
    } else {
      append(out, item);
    }
  }
  out += close;
}

template <class T>
void append(std::string& out, const T& v) {
  if constexpr (HasAppendDebug<T>) {
    append_debug(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    append_debug_char(out, v);
  } else if constexpr (StringLike<T>) {
    append_debug_str(out, std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append(out, *v);
      out += ')';
    }
  } else if constexpr (IsDuration<T>::value) {
    out += format_duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (IsSysTime<T>::value) {
    out += format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::ranges::range<T> && requires { typename T::key_type; }) {
    append_range(out, v, '{', '}');
  } else if constexpr (std::ranges::range<T>) {
    append_range(out, v, '[', ']');
  } else if constexpr (TupleLike<T>) {
    out += '(';
    std::apply(
        [&](const auto&... items) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, append(out, items)), ...);
        },
        v);
    out += ')';
  } else {
    static_assert(fmt::is_formattable<T>::value,
                  "no debug form: declare append_debug(std::string&, const T&) or a fmt::formatter");
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace debug_detail

// The debug form as a string.
template <class T>
std::string debug_string(const T& value) {
  std::string out;
  debug_detail::append(out, value);
  return out;
}

}  // namespace vorn

template <class T>
struct fmt::formatter<vorn::Debug<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vorn::Debug<T>& d, Ctx& ctx) const {
    std::string text;
    vorn::debug_detail::append(text, d.value);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
