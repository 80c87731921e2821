// The binary message encoding of every message between processes, plans, settings and
// reports (byte table and example: docs/formats/message-encoding.md).
//
//   unsigned integer     LEB128 varint (u16 at most 3 bytes, u32 5, u64 10)
//   signed integer       zig-zag, then as unsigned
//   bool, u8, i8         one byte (bool 0 or 1)
//   f32, f64             4 / 8 bytes, IEEE 754 little-endian
//   enum, std::variant   variant index as a u32 varint, then the variant's fields
//   std::optional        one byte 0 or 1, then the value when 1
//   string, vector, map  varint count, then the UTF-8 bytes / elements / key-value pairs
//   std::array<T, N>     the N elements, no count
//   struct               its fields in declaration order, no names, no count
//   Uuid                 the length 16 as a varint, then the 16 bytes
//   UtcTime              its RFC 3339 text as a string (format_rfc3339, FracDigits::Auto)
//   duration             whole seconds (u64 varint), then nanoseconds (u32 varint); a
//                        negative duration is a caller bug (fatal); a type coarser than the
//                        received value truncates toward zero
//
// Declaring a record's encoding: a struct lists its fields once, in order, in a static member
// template, which serves both directions:
//
//   struct TaskId {
//     uint64_t id;
//     std::optional<uint64_t> group_id;
//     static auto msg_fields(auto& self) { return std::tie(self.id, self.group_id); }
//   };
//
// An enum declares its last enumerator (the values must be 0..last):
//   constexpr QueueId msg_enum_last(QueueId) { return QueueId::Regular; }
// Empty structs encode as nothing (variants without fields). Any other form is written as a
// pair of free functions beside the type, found by argument-dependent lookup:
//   void encode(MsgWriter&, const T&);
//   void decode(MsgReader&, T&);
// (declared right after the type, before any message that contains it is encoded). These
// take precedence over msg_fields and over the standard forms above.
//
// Strings are written as they are: the writer does not check UTF-8 (readers reject it), so
// text taken from outside (file names) is checked, or sent as bytes, by its owner.
//
// The reader works on a byte budget: every count is compared with the bytes that remain
// (times the smallest encoded size of one element) before anything is allocated, so no
// input can make it allocate much more than its own size. Malformed input throws IoError
// with kind UnexpectedEof or InvalidData and a fixed text; it never crashes. Decoding stops
// after the value: trailing bytes are left for the caller (see `finish`).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <ratio>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time_fmt.h"
#include "base/uuid.h"

namespace vorn {

static_assert(std::endian::native == std::endian::little, "floats are copied as little-endian bytes");

class MsgWriter;
class MsgReader;

namespace msg_detail {
template <class T>
void put_value(MsgWriter& w, const T& v);
template <class T>
void get_value(MsgReader& r, T& v);
template <class T>
constexpr size_t min_size();
}  // namespace msg_detail

class MsgWriter {
 public:
  MsgWriter() = default;
  // Appends to the bytes already in `buf` (e.g. after a frame header).
  explicit MsgWriter(std::vector<uint8_t> buf) : buf_(std::move(buf)) {}

  void put_u8(uint8_t v) { buf_.push_back(v); }
  void put_bool(bool v) { buf_.push_back(v ? 1 : 0); }
  void put_varint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void put_zigzag(int64_t v) { put_varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  // Bytes as they are, without a count.
  void put_raw(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // A byte string: varint count, then the bytes.
  void put_bytes(std::span<const uint8_t> bytes) {
    put_varint(bytes.size());
    put_raw(bytes);
  }
  // A string: varint byte count, then the bytes. The text must be UTF-8 (readers reject
  // anything else); the writer does not check it.
  void put_str(std::string_view text) {
    put_varint(text.size());
    buf_.insert(buf_.end(), text.begin(), text.end());
  }
  void put_variant_index(uint32_t index) { put_varint(index); }

  // Each value in its encoding, in order.
  template <class... Ts>
  void put(const Ts&... values) {
    (msg_detail::put_value(*this, values), ...);
  }

  const std::vector<uint8_t>& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  std::vector<uint8_t> take() && { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

class MsgReader {
 public:
  explicit MsgReader(std::span<const uint8_t> data)
      : begin_(data.data()), pos_(data.data()), end_(data.data() + data.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  size_t position() const { return static_cast<size_t>(pos_ - begin_); }

  uint8_t get_u8() {
    if (pos_ == end_) [[unlikely]]
      fail_eof();
    return *pos_++;
  }
  bool get_bool() {
    const uint8_t b = get_u8();
    if (b > 1) [[unlikely]]
      fail_bool();
    return b == 1;
  }
  // The tag byte of an option: true when a value follows.
  bool get_option_tag() {
    const uint8_t b = get_u8();
    if (b > 1) [[unlikely]]
      fail_option();
    return b == 1;
  }

  // A varint of U's width: at most ceil(bits / 7) bytes, and the last possible byte may only
  // carry the bits that remain (u16: 3 bytes, the third at most 3; u32: 5, at most 15;
  // u64: 10, at most 1).
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  U get_varint() {
    if (pos_ != end_ && *pos_ < 0x80) [[likely]]
      return *pos_++;
    constexpr int kBits = sizeof(U) * 8;
    constexpr int kMaxBytes = (kBits + 6) / 7;
    constexpr uint8_t kLastMax = static_cast<uint8_t>((1u << (kBits - 7 * (kMaxBytes - 1))) - 1);
    return static_cast<U>(get_varint_slow(kMaxBytes, kLastMax));
  }
  template <std::signed_integral S>
  S get_zigzag() {
    using U = std::make_unsigned_t<S>;
    const U u = get_varint<U>();
    return static_cast<S>(static_cast<U>(u >> 1) ^ static_cast<U>(0 - static_cast<U>(u & 1)));
  }

  // A varint count of elements whose encodings take at least `min_element_size` bytes each
  // (taken as 1 when 0); fails unless that many bytes remain.
  size_t get_count(size_t min_element_size = 1) {
    const uint64_t n = get_varint<uint64_t>();
    if (min_element_size == 0) min_element_size = 1;
    if (n > remaining() / min_element_size) [[unlikely]]
      fail_count();
    return static_cast<size_t>(n);
  }
  // `n` bytes as they are; the span points into the input.
  std::span<const uint8_t> get_raw(size_t n) {
    if (n > remaining()) [[unlikely]]
      fail_eof();
    std::span<const uint8_t> out(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> get_bytes_view() { return get_raw(get_count()); }
  std::vector<uint8_t> get_bytes() {
    auto s = get_bytes_view();
    return {s.begin(), s.end()};
  }
  // A string, checked to be UTF-8; the view points into the input.
  std::string_view get_str_view();
  std::string get_str() { return std::string(get_str_view()); }
  // A variant index below `count`.
  uint32_t get_variant_index(uint32_t count) {
    const uint32_t index = get_varint<uint32_t>();
    if (index >= count) [[unlikely]]
      fail_variant(index);
    return index;
  }

  // Decodes each value in order.
  template <class... Ts>
  void get(Ts&... values) {
    (msg_detail::get_value(*this, values), ...);
  }
  template <class T>
  T read() {
    T v{};
    msg_detail::get_value(*this, v);
    return v;
  }

  // Fails unless every byte has been consumed.
  void finish() const {
    if (pos_ != end_) [[unlikely]]
      fail_trailing();
  }

  // Nesting guard for containers, so that a deeply nested input cannot exhaust the stack.
  class Nest {
   public:
    explicit Nest(MsgReader& r) : r_(r) {
      if (++r_.depth_ > kMaxDepth) [[unlikely]]
        fail_depth();
    }
    ~Nest() { --r_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    MsgReader& r_;
  };
  static constexpr int kMaxDepth = 128;

  // The fixed failures, also for hand-written decoders.
  [[noreturn]] static void fail_eof();
  [[noreturn]] static void fail_varint();
  [[noreturn]] static void fail_bool();
  [[noreturn]] static void fail_option();
  [[noreturn]] static void fail_utf8();
  [[noreturn]] static void fail_count();
  [[noreturn]] static void fail_variant(uint64_t index);
  [[noreturn]] static void fail_uuid_length();
  [[noreturn]] static void fail_date_time();
  [[noreturn]] static void fail_duration();
  [[noreturn]] static void fail_depth();
  [[noreturn]] static void fail_trailing();
  // Any other malformed value: IoError (InvalidData) with this text.
  [[noreturn]] static void fail_invalid(std::string message);

 private:
  uint64_t get_varint_slow(int max_bytes, uint8_t last_max);

  const uint8_t* begin_;
  const uint8_t* pos_;
  const uint8_t* end_;
  int depth_ = 0;
};

template <class T>
std::vector<uint8_t> encode_msg(const T& value) {
  MsgWriter w;
  w.put(value);
  return std::move(w).take();
}

// Decodes one value from the start of `bytes`; bytes after it are ignored.
template <class T>
T decode_msg(std::span<const uint8_t> bytes) {
  MsgReader r(bytes);
  return r.read<T>();
}

// Decodes one value that must use every byte.
template <class T>
T decode_msg_exact(std::span<const uint8_t> bytes) {
  MsgReader r(bytes);
  T v = r.read<T>();
  r.finish();
  return v;
}

namespace msg_detail {

// Unqualified calls below find user functions only by argument-dependent lookup.
void encode();
void decode();
void msg_enum_last();

template <class T>
concept AdlEncode = requires(MsgWriter& w, const T& v) { encode(w, v); };
template <class T>
concept AdlDecode = requires(MsgReader& r, T& v) { decode(r, v); };
template <class T>
concept FieldList = std::is_class_v<T> && requires(T& v, const T& c) {
  T::msg_fields(v);
  T::msg_fields(c);
};
template <class T>
concept Enum = std::is_enum_v<T>;
template <class T>
concept DeclaredEnum = Enum<T> && requires(T v) {
  { msg_enum_last(v) } -> std::same_as<T>;
};
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_variant = false;
template <class... Ts>
inline constexpr bool is_variant<std::variant<Ts...>> = true;
template <class T>
inline constexpr bool is_array = false;
template <class T, size_t N>
inline constexpr bool is_array<std::array<T, N>> = true;
template <class T>
inline constexpr bool is_byte_array = false;
template <size_t N>
inline constexpr bool is_byte_array<std::array<uint8_t, N>> = true;
template <class T>
inline constexpr bool is_map = false;
template <class K, class V, class C, class A>
inline constexpr bool is_map<std::map<K, V, C, A>> = true;
template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;
template <class T>
inline constexpr bool is_duration = false;
template <class R, class P>
inline constexpr bool is_duration<std::chrono::duration<R, P>> = true;

template <class T>
concept StringArg = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class Tuple>
struct FieldsMinSize;
template <class... Refs>
struct FieldsMinSize<std::tuple<Refs...>> {
  static constexpr size_t value = (size_t{0} + ... + min_size<std::remove_cvref_t<Refs>>());
};

// The fewest bytes any encoding of T takes; counts are checked against it.
template <class T>
constexpr size_t min_size() {
  if constexpr (AdlEncode<T>) {
    return 1;
  } else if constexpr (FieldList<T>) {
    return FieldsMinSize<decltype(T::msg_fields(std::declval<T&>()))>::value;
  } else if constexpr (std::is_same_v<T, float>) {
    return 4;
  } else if constexpr (std::is_same_v<T, double>) {
    return 8;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return 17;
  } else if constexpr (is_array<T>) {
    return std::tuple_size_v<T> * min_size<typename T::value_type>();
  } else if constexpr (is_pair<T>) {
    return min_size<typename T::first_type>() + min_size<typename T::second_type>();
  } else if constexpr (is_duration<T>) {
    return 2;
  } else if constexpr (std::is_class_v<T> && std::is_empty_v<T>) {
    return 0;
  } else {
    return 1;
  }
}

// Nanoseconds per tick of a duration type: either a divisor of a second or a whole number of
// seconds (ns, us, ms, s, min, h all qualify).
template <class Period>
struct TickNanos {
  using R = std::ratio_divide<Period, std::nano>;
  static_assert(R::den == 1, "durations finer than a nanosecond do not travel");
  static constexpr uint64_t value = static_cast<uint64_t>(R::num);
  static constexpr bool sub_second = 1'000'000'000 % value == 0;
  static_assert(sub_second || value % 1'000'000'000 == 0, "unsupported duration period");
};

template <class Rep, class Period>
void put_duration(MsgWriter& w, std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep>, "durations travel as whole nanoseconds");
  using Tick = TickNanos<Period>;
  if constexpr (std::is_signed_v<Rep>) check(d.count() >= 0, "negative duration in a message");
  const auto count = static_cast<uint64_t>(d.count());
  if constexpr (Tick::sub_second) {
    constexpr uint64_t per_sec = 1'000'000'000 / Tick::value;
    w.put_varint(count / per_sec);
    w.put_varint(count % per_sec * Tick::value);
  } else {
    uint64_t secs;
    check(!__builtin_mul_overflow(count, Tick::value / 1'000'000'000, &secs), "duration in a message beyond 2^64 s");
    w.put_varint(secs);
    w.put_varint(0);
  }
}

template <class Rep, class Period>
void get_duration(MsgReader& r, std::chrono::duration<Rep, Period>& d) {
  using Tick = TickNanos<Period>;
  uint64_t secs = r.get_varint<uint64_t>();
  uint32_t nanos = r.get_varint<uint32_t>();
  // Nanoseconds beyond a second carry into the seconds.
  if (__builtin_add_overflow(secs, nanos / 1'000'000'000, &secs)) r.fail_duration();
  nanos %= 1'000'000'000;
  uint64_t ticks;
  if constexpr (Tick::sub_second) {
    if (__builtin_mul_overflow(secs, 1'000'000'000 / Tick::value, &ticks) ||
        __builtin_add_overflow(ticks, nanos / Tick::value, &ticks))
      r.fail_duration();
  } else {
    ticks = secs / (Tick::value / 1'000'000'000);  // coarser than a second: truncated
  }
  if (ticks > static_cast<std::make_unsigned_t<Rep>>(std::numeric_limits<Rep>::max())) r.fail_duration();
  d = std::chrono::duration<Rep, Period>(static_cast<Rep>(ticks));
}

template <class Variant, size_t I = 0>
void get_variant_alternative(MsgReader& r, Variant& v, size_t index) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      get_value(r, v.template emplace<I>());
      return;
    }
    get_variant_alternative<Variant, I + 1>(r, v, index);
  }
}

template <class T>
void put_value(MsgWriter& w, const T& v) {
  if constexpr (AdlEncode<T>) {
    encode(w, v);
  } else if constexpr (FieldList<T>) {
    std::apply([&w](const auto&... fields) { (put_value(w, fields), ...); }, T::msg_fields(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.put_bool(v);
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
    w.put_u8(static_cast<uint8_t>(v));
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    w.put_varint(v);
  } else if constexpr (Integer<T>) {
    w.put_zigzag(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    const auto bits = std::bit_cast<std::array<uint8_t, sizeof(T)>>(v);
    w.put_raw(bits);
  } else if constexpr (DeclaredEnum<T>) {
    w.put_variant_index(static_cast<uint32_t>(v));
  } else if constexpr (Enum<T>) {
    static_assert(DeclaredEnum<T>, "declare constexpr T msg_enum_last(T) beside the enum");
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::span<const uint8_t>>) {
    w.put_bytes(v);
  } else if constexpr (StringArg<T>) {
    w.put_str(v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    w.put_varint(16);
    w.put_raw(v.bytes());
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    w.put_str(format_rfc3339(v));
  } else if constexpr (is_duration<T>) {
    put_duration(w, v);
  } else if constexpr (is_optional<T>) {
    w.put_u8(v.has_value() ? 1 : 0);
    if (v) put_value(w, *v);
  } else if constexpr (is_variant<T>) {
    w.put_variant_index(static_cast<uint32_t>(v.index()));
    std::visit([&w](const auto& alt) { put_value(w, alt); }, v);
  } else if constexpr (is_byte_array<T>) {
    w.put_raw(v);
  } else if constexpr (is_array<T>) {
    for (const auto& e : v) put_value(w, e);
  } else if constexpr (is_vector<T>) {
    w.put_varint(v.size());
    for (const auto& e : v) put_value(w, static_cast<const typename T::value_type&>(e));
  } else if constexpr (is_map<T>) {
    w.put_varint(v.size());
    for (const auto& [key, value] : v) put_value(w, key), put_value(w, value);
  } else if constexpr (is_pair<T>) {
    put_value(w, v.first);
    put_value(w, v.second);
  } else if constexpr (std::is_class_v<T> && std::is_empty_v<T>) {
    // A variant without fields: nothing but its index.
  } else {
    static_assert(AdlEncode<T>, "no message encoding: declare msg_fields or encode/decode for this type");
  }
}

template <class T>
void get_value(MsgReader& r, T& v) {
  if constexpr (AdlDecode<T>) {
    decode(r, v);
  } else if constexpr (FieldList<T>) {
    std::apply([&r](auto&... fields) { (get_value(r, fields), ...); }, T::msg_fields(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    v = r.get_bool();
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t>) {
    v = static_cast<T>(r.get_u8());
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    v = r.get_varint<T>();
  } else if constexpr (Integer<T>) {
    v = r.get_zigzag<T>();
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    std::array<uint8_t, sizeof(T)> bits;
    std::memcpy(bits.data(), r.get_raw(sizeof(T)).data(), sizeof(T));
    v = std::bit_cast<T>(bits);
  } else if constexpr (DeclaredEnum<T>) {
    const auto last = static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(msg_enum_last(T{})));
    const uint32_t index = r.get_varint<uint32_t>();
    if (index > last) r.fail_variant(index);
    v = static_cast<T>(index);
  } else if constexpr (Enum<T>) {
    static_assert(DeclaredEnum<T>, "declare constexpr T msg_enum_last(T) beside the enum");
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    v = r.get_bytes();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.get_str();
  } else if constexpr (std::is_same_v<T, Uuid>) {
    if (r.get_varint<uint64_t>() != 16) r.fail_uuid_length();
    Uuid::Bytes bytes;
    std::memcpy(bytes.data(), r.get_raw(16).data(), 16);
    v = Uuid(bytes);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    auto t = try_parse_rfc3339(r.get_str_view());
    if (!t) r.fail_date_time();
    v = *t;
  } else if constexpr (is_duration<T>) {
    get_duration(r, v);
  } else if constexpr (is_optional<T>) {
    MsgReader::Nest nest(r);
    if (r.get_option_tag()) {
      get_value(r, v.emplace());
    } else {
      v.reset();
    }
  } else if constexpr (is_variant<T>) {
    MsgReader::Nest nest(r);
    const uint32_t index = r.get_variant_index(static_cast<uint32_t>(std::variant_size_v<T>));
    get_variant_alternative(r, v, index);
  } else if constexpr (is_byte_array<T>) {
    std::memcpy(v.data(), r.get_raw(v.size()).data(), v.size());
  } else if constexpr (is_array<T>) {
    MsgReader::Nest nest(r);
    for (auto& e : v) get_value(r, e);
  } else if constexpr (is_vector<T>) {
    using E = typename T::value_type;
    MsgReader::Nest nest(r);
    const size_t n = r.get_count(min_size<E>());
    v.clear();
    // The count is bounded by the input's size; the reservation also by a fixed amount of
    // memory, so elements much larger than their encoding grow the vector as they arrive.
    constexpr size_t kReserveBytes = size_t{1} << 20;
    v.reserve(std::min(n, std::max<size_t>(1, kReserveBytes / sizeof(E))));
    for (size_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        v.push_back(r.get_bool());
      } else {
        get_value(r, v.emplace_back());
      }
    }
  } else if constexpr (is_map<T>) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    MsgReader::Nest nest(r);
    const size_t n = r.get_count(min_size<K>() + min_size<V>());
    v.clear();
    for (size_t i = 0; i < n; ++i) {
      K key{};
      get_value(r, key);
      V value{};
      get_value(r, value);
      v.insert_or_assign(std::move(key), std::move(value));
    }
  } else if constexpr (is_pair<T>) {
    get_value(r, v.first);
    get_value(r, v.second);
  } else if constexpr (std::is_class_v<T> && std::is_empty_v<T>) {
  } else {
    static_assert(AdlDecode<T>, "no message encoding: declare msg_fields or encode/decode for this type");
  }
}

}  // namespace msg_detail

}  // namespace vorn
