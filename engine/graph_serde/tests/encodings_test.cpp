/*
 * Pins down how basic value types are laid out in bytes, and which stored types may be read into
 * which C++ types. Values go out through a SerializeSession and come back through a
 * DeserializeSession, guided by a LogicalType that says what the bytes hold. Sessions carry state,
 * since a string written before can be sent again as a back reference; the table helpers therefore
 * use a new session per call, while the path test keeps one on purpose. Reads are turned into
 * text, so one comparison covers both values and errors.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "graph_serde/core/serde.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// The session is new on each call, so a string here is a first write and comes out inline (mark
// 2), never as a back reference to an earlier case.
template <class T>
Bytes write_value(const T& v) {
  SerializeSession s;
  return to_bytes(v, s);
}

// Reads a T against a stored type: the value's text, or the error's text.
template <class T, class Show>
std::string read_as(const LogicalType& stored, const Bytes& bytes, Show show) {
  // With a new session no earlier object or string exists, so the back references in the cases
  // below have nothing to resolve to and must be rejected by type alone.
  DeserializeSession s = fresh_session();
  Source src = Source::over_bytes(bytes);
  try {
    // Show runs while the session and the bytes are still alive. A string_view result must become
    // an owned string here, because nothing it may point to outlives this function.
    return show(GraphSerde<T>::deserialize(s, src, stored));
  } catch (const IoError& e) {
    // The prefix keeps a failure distinct from a value that happens to have the same text. Other
    // exception types are not caught and fail the calling test.
    return "error: " + e.message();
  }
}
// The cast lets one lambda print integers, bools and enums: a bool gives 0 or 1 instead of true or
// false, and a scoped enum, which fmt does not format by itself, gives its discriminant.
auto num = [](auto v) { return fmt::format("{}", static_cast<uint64_t>(v)); };

enum class Shade : uint8_t { Light = 0, Dark = 3 };
// The discriminants are passed as a list because they have a gap: 1 and 2 are not valid values.
constexpr auto graph_serde_describe(std::type_identity<Shade>) {
  return plain_enum<Shade>("Shade", std::array<uint8_t, 2>{0, 3});
}

// One field per kind of encoding. A new field must also be added to the description, to sample()
// and to expect_same(); if the last is forgotten, the round trip passes without checking it. The
// unique_ptr makes the type move-only.
struct Everything {
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  u128 e = 0;
  bool f = false;
  std::string_view g;
  std::string h;
  std::filesystem::path i;
  std::chrono::nanoseconds j{};
  TimeNs k{};
  Uuid l;
  std::array<uint8_t, 16> m{};
  std::array<uint8_t, 20> n{};
  std::optional<std::string_view> o;
  std::optional<uint32_t> p;
  std::vector<uint32_t> q;
  std::unordered_set<std::string> r;
  std::unordered_map<std::string, std::vector<uint8_t>> s;
  std::unique_ptr<uint64_t> t;
  Shade u = Shade::Light;
  friend constexpr auto graph_serde_describe(std::type_identity<Everything>) {
    return record("Everything", field<&Everything::a>("a"), field<&Everything::b>("b"), field<&Everything::c>("c"),
                  field<&Everything::d>("d"), field<&Everything::e>("e"), field<&Everything::f>("f"),
                  field<&Everything::g>("g"), field<&Everything::h>("h"), field<&Everything::i>("i"),
                  field<&Everything::j>("j"), field<&Everything::k>("k"), field<&Everything::l>("l"),
                  field<&Everything::m>("m"), field<&Everything::n>("n"), field<&Everything::o>("o"),
                  field<&Everything::p>("p"), field<&Everything::q>("q"), field<&Everything::r>("r"),
                  field<&Everything::s>("s"), field<&Everything::t>("t"), field<&Everything::u>("u"));
  }
};

// Multi-byte numbers have differing bytes, so a swapped byte order or swapped halves would change
// the value. The string_view fields point at literals, which live for the whole program, so
// returning the record leaves no dangling view.
Everything sample() {
  Everything v;
  v.a = 0xAB;
  v.b = 0xBEEF;
  v.c = 0xDEADBEEF;
  v.d = 0x0123456789ABCDEF;
  v.e = u128_from_halves(0xFEDCBA9876543210, 0x0011223344556677);
  v.f = true;
  v.g = "borrowed";
  v.h = "owned ünïcode";
  v.i = "/srv/project/module.py";
  v.j = 5s + 7ns;
  v.k = TimeNs(1'700'000'000'123'456'789ns);
  v.l = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  for (uint8_t x = 0; x < 16; ++x) v.m[x] = x;
  // The cast wraps on purpose: 0xF0 + 15 is 0xFF, and 0xF0 + 16 becomes 0x00, so the bytes run
  // F0..FF and then 00..03.
  for (uint8_t x = 0; x < 20; ++x) v.n[x] = static_cast<uint8_t>(0xF0 + x);
  v.o = "maybe";
  // Left empty while o holds a value, so that both option marks occur in one record.
  v.p = std::nullopt;
  v.q = {1, 2, 3};
  v.r = {"x", "y"};
  // The second entry has an empty list, so a count of zero is also read between other data.
  v.s = {{"k1", {1, 2}}, {"k2", {}}};
  v.t = std::make_unique<uint64_t>(77);
  v.u = Shade::Dark;
  return v;
}

void expect_same(const Everything& x, const Everything& y) {
  EXPECT_EQ(x.a, y.a);
  EXPECT_EQ(x.b, y.b);
  EXPECT_EQ(x.c, y.c);
  EXPECT_EQ(x.d, y.d);
  EXPECT_TRUE(x.e == y.e);
  EXPECT_EQ(x.f, y.f);
  EXPECT_EQ(x.g, y.g);
  EXPECT_EQ(x.h, y.h);
  EXPECT_EQ(x.i, y.i);
  EXPECT_EQ(x.j, y.j);
  EXPECT_EQ(x.k, y.k);
  EXPECT_EQ(x.l, y.l);
  EXPECT_EQ(x.m, y.m);
  EXPECT_EQ(x.n, y.n);
  EXPECT_EQ(x.o, y.o);
  EXPECT_EQ(x.p, y.p);
  EXPECT_EQ(x.q, y.q);
  EXPECT_EQ(x.r, y.r);
  EXPECT_EQ(x.s, y.s);
  // ASSERT stops this function before the dereference below if either box is null. It returns from
  // this helper only; the calling test goes on.
  ASSERT_TRUE(x.t && y.t);
  EXPECT_EQ(*x.t, *y.t);
  EXPECT_EQ(x.u, y.u);
}

TEST(Encodings, RoundTripOfEveryType) {
  const Everything v = sample();
  {
    // Here the reader gets the value bytes alone and relies on the program's own type for the
    // layout. The blob below takes the other path, where the layout comes from the stored schema.
    // Each path has its own reader session, so nothing cached by the first can help the second.
    SCOPED_TRACE("message");
    SerializeSession ws;
    const Bytes bytes = to_bytes(v, ws);
    DeserializeSession rs = fresh_session();
    expect_same(from_bytes<Everything>(rs, bytes), v);
  }
  {
    SCOPED_TRACE("blob with schema block");
    DeserializeSession rs = fresh_session();
    expect_same(read_blob<Everything>(rs, blob_of(v)), v);
  }
}

TEST(Encodings, ValueBytes) {
  struct Case {
    const char* label;
    Bytes got;
    Bytes want;
  };
  // Integers are little-endian, and u128 puts its low half first. A duration is u64 seconds
  // followed by u32 nanoseconds, 12 bytes in all; an instant is a signed 64-bit count of
  // nanoseconds, whatever the clock's resolution, so 1 s becomes 10^9. Fixed-size byte arrays and
  // uuids carry no length. Vectors and maps start with a u32 count. The optional string "a" reads
  // as: 1 present, 2 inline, length 1 in four bytes, then the letter. A heap box adds no byte of
  // its own.
  const Case cases[] = {
      {"u8", write_value(uint8_t{0xAB}), {0xAB}},
      {"u16", write_value(uint16_t{0x1234}), {0x34, 0x12}},
      {"u32", write_value(uint32_t{0x01020304}), {4, 3, 2, 1}},
      {"u64", write_value(uint64_t{0x0102030405060708}), {8, 7, 6, 5, 4, 3, 2, 1}},
      {"u128", write_value(u128_from_halves(0x1112131415161718, 0x0102030405060708)),
       {8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}},
      {"true", write_value(true), {1}},
      {"false", write_value(false), {0}},
      {"duration 5 s 7 ns", write_value(std::chrono::nanoseconds(5s + 7ns)),
       {5, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
      {"epoch", write_value(TimeNs{}), {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one ns before the epoch", write_value(TimeNs(-1ns)), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"seconds-resolution instant", write_value(std::chrono::sys_seconds(1s)), u64le(1'000'000'000)},
      {"uuid", write_value(Uuid::parse("00112233-4455-6677-8899-aabbccddeeff")),
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"20-byte array", write_value(std::array<uint8_t, 20>{1, 2, 3}), {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty vector", write_value(std::vector<uint32_t>{}), {0, 0, 0, 0}},
      {"vector 1, 2", write_value(std::vector<uint32_t>{1, 2}), {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"absent optional string", write_value(std::optional<std::string_view>()), {0}},
      {"present optional string", write_value(std::optional<std::string_view>("a")), {1, 2, 1, 0, 0, 0, 'a'}},
      {"map", write_value(std::unordered_map<std::string, uint8_t>{{"k", 9}}), cat({u32le(1), {2}, u32le(1), text("k"), {9}})},
      {"enum", write_value(Shade::Dark), {3}},
      {"heap box", write_value(std::make_unique<uint16_t>(1)), {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing hex text makes a mismatch readable in the test log.
    EXPECT_EQ(hex(c.got), hex(c.want));
  }
}

TEST(Encodings, ReadingAgainstStoredTypes) {
  // These types refer to one another by address, so an inner type must be declared before the type
  // that wraps it and must stay in scope until the table has been built.
  const LogicalType u8 = LogicalType::uint(1), u16 = LogicalType::uint(2), u32 = LogicalType::uint(4),
                    u64 = LogicalType::uint(8);
  const LogicalType str = LogicalType::of(Kind::Str), boolean = LogicalType::of(Kind::Bool);
  const LogicalType duration = LogicalType::of(Kind::Duration), datetime = LogicalType::of(Kind::DateTime);
  const LogicalType b16 = LogicalType::bytes(16), b20 = LogicalType::bytes(20);
  const LogicalType opt_u32 = LogicalType::option(&u32), opt_b20 = LogicalType::option(&b20),
                    opt_str = LogicalType::option(&str);
  const LogicalType seq_u32 = LogicalType::seq(&u32), map_u8 = LogicalType::map(&u8, &u8);
  const LogicalType opt_seq = LogicalType::option(&seq_u32);
  // Has a name but no fields: the case using it expects a refusal based on the type, with the name
  // appearing in the message.
  const LogicalType target{.kind = Kind::Struct, .name = "S"};
  // A shared reference starts with a mark: 2 means the body follows inline, 1 means a u32 number
  // of an earlier object follows.
  const LogicalType shared{.kind = Kind::SharedRef, .inner = &b16};
  const LogicalType shared_s{.kind = Kind::SharedRef, .inner = &target};
  const LogicalType shared_opt_u32{.kind = Kind::SharedRef, .inner = &opt_u32};
  // Three wrappers around one u32, used to check that a plain target is reached through all of
  // them. The bytes 1, 2, 1 and then 6 mean present, inline, present, value 6. With 1, 2, 0 the
  // innermost option is empty and the result is the default 0.
  const LogicalType opt_shared_opt_u32 = LogicalType::option(&shared_opt_u32);
  const LogicalType opt_opt_b20 = LogicalType::option(&opt_b20);
  auto text_of = [](auto v) { return std::string(v); };
  auto time_text = [](TimeNs t) { return fmt::format("{}", t.time_since_epoch().count()); };
  auto arr = [](auto a) { return fmt::format("{} bytes", a.size()); };
  // Some(...) and None keep a present empty string apart from an absent one.
  auto opt = [](std::optional<std::string_view> o) { return o ? "Some(" + std::string(*o) + ")" : "None"; };
  auto seq = [](std::vector<uint32_t> v) { return fmt::format("{} items", v.size()); };
  auto dur = [](std::chrono::nanoseconds d) { return fmt::format("{}ns", d.count()); };
  auto uuid = [](Uuid u) { return u.to_string(); };

  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // Rows with no bytes expect a type error, so types must be checked before the value is read.
  // Width is judged by type as well: a stored u64 is refused for a u32 even when it holds 0. An
  // empty option gives the target's default, or an error where there is none, as with byte arrays.
  // 2^40 seconds fails because signed 64-bit nanoseconds end near 9.2 * 10^9 seconds. The count of
  // 1000 is compared with the 10 bytes left before elements are read. For repeated keys the last
  // value wins.
  const Case cases[] = {
      {"u16 from u8 0xFF", read_as<uint16_t>(u8, {0xFF}, num), "255"},
      {"u128 from u64 zero-extends", read_as<u128>(u64, u64le(UINT64_MAX), [](u128 v) { return u128_to_hex(v); }),
       "0000000000000000ffffffffffffffff"},
      {"u32 from u64 0", read_as<uint32_t>(u64, u64le(0), num), "error: cannot map int width 8 to target width 4"},
      {"u8 from u16", read_as<uint8_t>(u16, {1, 0}, num), "error: cannot map int width 2 to target width 1"},
      {"u32 from str", read_as<uint32_t>(str, {}, num), "error: cannot map str to int"},
      {"bool byte 2", read_as<bool>(boolean, {2}, num), "0"},
      {"bool byte 1", read_as<bool>(boolean, {1}, num), "1"},
      {"bool from u8", read_as<bool>(u8, {1}, num), "error: cannot map u8 to bool"},
      {"string from u32", read_as<std::string>(u32, {}, text_of), "error: cannot map u32 to str"},
      {"path from bytes(16)", read_as<std::filesystem::path>(b16, {}, [](auto p) { return p.string(); }),
       "error: cannot map bytes(16) to str"},
      {"duration of 10^9 ns", read_as<std::chrono::nanoseconds>(duration, cat({u64le(1), u32le(1'000'000'000)}), dur),
       "error: duration subsec nanos 1000000000 out of range"},
      {"duration of 999999999 ns", read_as<std::chrono::nanoseconds>(duration, cat({u64le(1), u32le(999'999'999)}), dur),
       "1999999999ns"},
      {"duration too long for ns", read_as<std::chrono::nanoseconds>(duration, cat({u64le(1ull << 40), u32le(0)}), dur),
       "error: duration 1099511627776s out of nanosecond range"},
      {"duration from str", read_as<std::chrono::nanoseconds>(str, {}, dur), "error: cannot map str to duration"},
      {"datetime -1", read_as<TimeNs>(datetime, u64le(UINT64_MAX), time_text), "-1"},
      {"datetime -1 at seconds resolution",
       read_as<std::chrono::sys_seconds>(datetime, u64le(UINT64_MAX),
                                         [](auto t) { return fmt::format("{}", t.time_since_epoch().count()); }),
       "-1"},
      {"datetime from u64", read_as<TimeNs>(u64, u64le(0), time_text), "error: cannot map u64 to datetime"},
      {"uuid from bytes(20)", read_as<Uuid>(b20, {}, uuid), "error: uuid expects 16 bytes, got 20"},
      {"uuid from str", read_as<Uuid>(str, {}, uuid), "error: cannot map str to bytes"},
      {"uuid from empty option", read_as<Uuid>(LogicalType::option(&b16), {0}, uuid),
       "00000000-0000-0000-0000-000000000000"},
      {"16-byte array from bytes(20)", read_as<std::array<uint8_t, 16>>(b20, {}, arr),
       "error: cannot map bytes(20) to bytes len 16"},
      {"16-byte array from str", read_as<std::array<uint8_t, 16>>(str, {}, arr), "error: cannot map str to bytes"},
      {"u32 from empty option", read_as<uint32_t>(opt_u32, {0}, num), "0"},
      {"u32 from present option", read_as<uint32_t>(opt_u32, cat({{1}, u32le(6)}), num), "6"},
      {"u32 from option mark 5", read_as<uint32_t>(opt_u32, {5}, num), "error: option: unexpected mark 5"},
      {"20-byte array from empty option", read_as<std::array<uint8_t, 20>>(opt_b20, {0}, arr),
       "error: decoded None maps to a target that has no Default"},
      {"16-byte array from inline shared value", read_as<std::array<uint8_t, 16>>(shared, cat({{2}, Bytes(16, 1)}), arr),
       "16 bytes"},
      {"16-byte array from shared back reference", read_as<std::array<uint8_t, 16>>(shared, cat({{1}, u32le(0)}), arr),
       "error: shared back-reference cannot map to an inline type"},
      {"16-byte array from shared mark 7", read_as<std::array<uint8_t, 16>>(shared, {7}, arr),
       "error: shared ref: unexpected mark 7"},
      {"u32 from a shared struct", read_as<uint32_t>(shared_s, {2}, num), "error: cannot map struct S to int"},
      {"u32 through option, shared, option", read_as<uint32_t>(opt_shared_opt_u32, cat({{1, 2, 1}, u32le(6)}), num), "6"},
      {"u32 from the innermost empty option", read_as<uint32_t>(opt_shared_opt_u32, {1, 2, 0}, num), "0"},
      {"u32 from the outer empty option", read_as<uint32_t>(opt_shared_opt_u32, {0}, num), "0"},
      {"u32 through a shared back reference", read_as<uint32_t>(opt_shared_opt_u32, cat({{1, 1}, u32le(0)}), num),
       "error: shared back-reference cannot map to an inline type"},
      {"u32 through option mark 4 inside", read_as<uint32_t>(opt_shared_opt_u32, {1, 2, 4}, num),
       "error: option: unexpected mark 4"},
      {"20-byte array from an inner empty option", read_as<std::array<uint8_t, 20>>(opt_opt_b20, {1, 0}, arr),
       "error: decoded None maps to a target that has no Default"},
      {"optional string from plain str", read_as<std::optional<std::string_view>>(str, cat({{2}, u32le(1), text("v")}), opt),
       "Some(v)"},
      {"optional string from option mark 3", read_as<std::optional<std::string_view>>(opt_str, {3}, opt),
       "error: option: unexpected mark 3"},
      {"optional string absent", read_as<std::optional<std::string_view>>(opt_str, {0}, opt), "None"},
      {"vector from empty option", read_as<std::vector<uint32_t>>(opt_seq, {0}, seq), "0 items"},
      {"vector from u32", read_as<std::vector<uint32_t>>(u32, {}, seq), "error: cannot map u32 to seq"},
      {"vector of 1000 with 10 bytes left", read_as<std::vector<uint32_t>>(seq_u32, cat({u32le(1000), Bytes(10, 0)}), seq),
       "error: count 1000 exceeds 10 bytes remaining in the stream"},
      {"vector of u32 from stored u8 elements",
       read_as<std::vector<uint32_t>>(LogicalType::seq(&u8), cat({u32le(2), {7, 8}}), seq), "2 items"},
      {"map from seq", read_as<std::unordered_map<uint8_t, uint8_t>>(seq_u32, {}, [](auto m) { return num(m.size()); }),
       "error: cannot map seq to map"},
      {"map with a repeated key keeps the later value",
       read_as<std::unordered_map<uint8_t, uint8_t>>(map_u8, cat({u32le(2), {1, 10, 1, 20}}),
                                                     [](auto m) { return fmt::format("{}:{}", m.size(), m.at(1)); }),
       "1:20"},
      {"set with a repeated element", read_as<std::unordered_set<uint32_t>>(seq_u32, cat({u32le(3), u32le(4), u32le(4), u32le(5)}),
                                                                           [](auto s) { return num(s.size()); }),
       "2"},
      {"enum from u8", read_as<Shade>(u8, {0}, num), "error: cannot map u8 to enum Shade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Encodings, WriterErrors) {
  SerializeSession s;
  using Year2300 = std::chrono::sys_time<std::chrono::microseconds>;
  // Microseconds are needed to hold this date at all: signed 64-bit nanoseconds end in 2262. The
  // writer has to notice the overflow when it converts.
  const auto y2300 = Year2300(std::chrono::sys_days(std::chrono::year(2300) / 1 / 1));
  EXPECT_FAILS([&] { to_bytes(y2300, s); }, IoErrorKind::Other,
               "datetime 2300-01-01T00:00:00.000000000Z out of nanosecond range (1677..2262)");
  // Lies before the epoch and has a fraction. The count is negative, yet the message must show
  // 01.5 s, so the fraction has to be taken by rounding down, not towards zero.
  const auto y1600 = Year2300(std::chrono::sys_days(std::chrono::year(1600) / 6 / 1)) + 1500ms;
  EXPECT_FAILS([&] { to_bytes(y1600, s); }, IoErrorKind::Other,
               "datetime 1600-06-01T00:00:01.500000000Z out of nanosecond range (1677..2262)");
  // The smallest negative step. The stored seconds and nanoseconds are unsigned, so a negative
  // duration has no encoding.
  EXPECT_FAILS([&] { to_bytes(std::chrono::nanoseconds(-1), s); }, IoErrorKind::Other,
               "cannot serialize negative duration -1ns");
  // The extremes of the range are written.
  EXPECT_EQ(hex(to_bytes(TimeNs::max(), s)), "ff ff ff ff ff ff ff 7f");
  // The minimum is -2^63, whose only set bit is the top one, hence the final 80 in little-endian
  // order.
  EXPECT_EQ(hex(to_bytes(TimeNs::min(), s)), "00 00 00 00 00 00 00 80");
}

TEST(Encodings, PathsAreStringsOfTheirStorage) {
  const std::filesystem::path p = "/a/b.py";
  // Equal text to p in a separate object. Back references go by where the characters are stored,
  // not by their content, so this one is written out in full.
  const std::filesystem::path q = "/a/b.py";
  const std::filesystem::path bad = std::string("/a/\xff.py");
  SerializeSession s;
  const Bytes inline_p = cat({{2}, u32le(7), text("/a/b.py")});
  // The single byte ff is not valid UTF-8 and is replaced by U+FFFD, three bytes long, so the
  // length grows from 7 to 9.
  const Bytes bad_inline = cat({{2}, u32le(9), text("/a/\xef\xbf\xbd.py")});
  struct Case {
    const char* label;
    // Must stay a reference. A copied path would have its own storage, and the second case would
    // then be written inline instead of as a back reference.
    const std::filesystem::path& path;
    Bytes want;
  };
  const Case cases[] = {
      {"first write of a path", p, inline_p},
      {"same storage again: back reference", p, cat({{1}, u32le(0)})},
      {"equal path elsewhere: inline", q, inline_p},
      {"invalid byte: converted, inline", bad, bad_inline},
      {"invalid byte again: inline again", bad, bad_inline},
  };
  Bytes all;
  // The order of the cases matters, as they share the session s: the back reference to 0 is right
  // only after p has been written first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes got = to_bytes(c.path, s);
    EXPECT_EQ(hex(got), hex(c.want));
    all.insert(all.end(), got.begin(), got.end());
  }
  // Four inline writes took the numbers 0 to 3: p, q and bad twice. The back reference took none.
  // The converted text of bad is not tied to the path's storage, which is why its second write is
  // inline too.
  EXPECT_EQ(s.take_state_snapshot(), std::vector<uint64_t>{4});
  DeserializeSession r = fresh_session();
  Source src = Source::over_bytes(all);
  const LogicalType str = LogicalType::of(Kind::Str);
  std::vector<std::string> back;
  // All five values come from one source and one session, in writing order, so that number 0 in
  // the second value resolves to the first string. The replaced byte does not come back; the path
  // read has U+FFFD in its place.
  for (size_t i = 0; i < 5; ++i) back.push_back(GraphSerde<std::filesystem::path>::deserialize(r, src, str).string());
  EXPECT_EQ(back, (std::vector<std::string>{"/a/b.py", "/a/b.py", "/a/b.py", "/a/\xef\xbf\xbd.py", "/a/\xef\xbf\xbd.py"}));
}

TEST(Encodings, Defaults) {
  EXPECT_EQ(GraphSerde<uint32_t>::try_default(), 0u);
  EXPECT_EQ(GraphSerde<bool>::try_default(), false);
  EXPECT_EQ(GraphSerde<std::string_view>::try_default(), "");
  EXPECT_EQ(GraphSerde<std::chrono::nanoseconds>::try_default(), std::chrono::nanoseconds(0));
  EXPECT_EQ(GraphSerde<TimeNs>::try_default(), TimeNs{});
  EXPECT_EQ(GraphSerde<Uuid>::try_default(), Uuid());
  // Having no default is what makes an empty option an error for these arrays, in contrast to
  // Uuid, which falls back to all zeros.
  EXPECT_FALSE((GraphSerde<std::array<uint8_t, 16>>::try_default().has_value()));
  EXPECT_FALSE((GraphSerde<std::array<uint8_t, 20>>::try_default().has_value()));
  // The result is an optional of an optional. The outer one says that a default exists, the inner
  // one is that default, namely an absent value.
  const auto absent = GraphSerde<std::optional<std::string_view>>::try_default();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // No default even though 0 is a valid Shade.
  EXPECT_FALSE(GraphSerde<Shade>::try_default().has_value());
}

}  // namespace
}  // namespace vorn::graph_serde
