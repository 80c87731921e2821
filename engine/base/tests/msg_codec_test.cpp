/*
 * Fixes the binary message format byte for byte and checks how the decoder refuses bad input.
 * Sample records list their fields through msg_fields, or supply their own encode and decode, and
 * encode_msg and decode_msg carry them through MsgWriter and MsgReader. Tables compare exact bytes
 * in both directions; further tests cut, flip and corrupt messages and expect an IoError with a
 * set kind and text. decode_msg tolerates bytes after the value, while decode_msg_exact rejects
 * them, so the choice between the two matters in each test.
 */
#include "base/msg_codec.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Comparing text instead of byte vectors makes a failed expectation readable. The separator goes
// before each byte but the first, so {0xAC, 0x02} gives "AC 02".
std::string spaced_hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- record types declared the way subsystems declare theirs ----

enum class Kind : uint8_t { Test, Fixture, Group };
// Gives the decoder its upper bound: Group has index 2, so index 3 is refused as unknown. An
// enumerator added after Group would be refused too until this returns it.
constexpr Kind msg_enum_last(Kind) { return Kind::Group; }

struct TaskId {
  uint64_t id = 0;
  std::optional<uint64_t> group_id;
  // The auto& parameter lets one list serve a const object when encoding and a mutable one when
  // decoding, as std::tie holds references. The order in the tie is the order on the wire, so
  // reordering it changes the format.
  static auto msg_fields(auto& self) { return std::tie(self.id, self.group_id); }
  bool operator==(const TaskId&) const = default;
};

// Has no fields and adds no bytes of its own; inside Command it is just the index byte 00.
struct Recycling {
  bool operator==(const Recycling&) const = default;
};
struct Steal {
  uint64_t count = 0;
  static auto msg_fields(auto& self) { return std::tie(self.count); }
  bool operator==(const Steal&) const = default;
};
using Command = std::variant<Recycling, Steal, std::string>;

// Covers the field kinds in one record and nests through items, so a single sample reaches most
// decoding paths. The defaulted comparison follows the nesting as well. A new member must also be
// added to msg_fields, or it would be lost on the wire and compare unequal after a round trip if
// set.
struct Task {
  Kind kind = Kind::Test;
  std::string name;
  TaskId task_id;
  uint8_t max_attempts = 0;
  std::chrono::nanoseconds timeout{};
  Uuid process;
  UtcTime start{};
  std::vector<Command> commands;
  std::map<std::string, std::string> attribs;
  double weight = 0;
  int32_t delta = 0;
  std::vector<Task> items;
  static auto msg_fields(auto& self) {
    return std::tie(self.kind, self.name, self.task_id, self.max_attempts, self.timeout, self.process, self.start,
                    self.commands, self.attribs, self.weight, self.delta, self.items);
  }
  bool operator==(const Task&) const = default;
};

// A hand-written form: the UUID as its two big-endian halves, each a varint.
struct SplitId {
  Uuid value;
  bool operator==(const SplitId&) const = default;
};
// These two overloads replace a field list for this type. They must write and read the halves in
// the same order, high first.
void encode(MsgWriter& w, const SplitId& v) { w.put(v.value.high_u64(), v.value.low_u64()); }
void decode(MsgReader& r, SplitId& v) {
  // Separate statements fix the order of the reads. As two arguments of one call they could run in
  // either order and swap the halves.
  const auto high = r.read<uint64_t>();
  const auto low = r.read<uint64_t>();
  v.value = Uuid::from_u64_pair(high, low);
}

// The smallest recursive record: each level costs one count byte, which makes deep nesting cheap
// to build.
struct Node {
  std::vector<Node> kids;
  static auto msg_fields(auto& self) { return std::tie(self.kids); }
};

const Uuid kUuid = *Uuid::try_parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Bytes kUuidBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                          0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

// The leaf has its optional set and holds each alternative of Command. The root takes the edges: a
// two-byte character in the name, an empty optional, a raw byte above 127, a time before the
// epoch, an empty map value and negative numbers. The second item is a default Task.
Task sample_task() {
  Task leaf;
  leaf.kind = Kind::Fixture;
  leaf.name = "tests/test_db.py::conn";
  leaf.task_id = {300, 3};
  leaf.timeout = 1500ms;
  leaf.start = UtcTime(1'700'000'000'123'000'000ns);
  leaf.commands = {Recycling{}, Steal{7}, std::string("ext")};
  Task root;
  root.kind = Kind::Group;
  root.name = "grüppe";
  root.task_id = {7, std::nullopt};
  root.max_attempts = 200;
  root.timeout = 0ns;
  root.process = kUuid;
  root.start = UtcTime(-1ns);
  root.attribs = {{"a", "1"}, {"b", ""}};
  root.weight = -2.5;
  root.delta = -64;
  root.items = {leaf, Task{}};
  return root;
}

// ---- exact bytes of every scalar and standard form ----

struct ByteCase {
  std::string label;
  Bytes expected;
  // Type-erased calls let cases of different value types share one vector.
  std::function<Bytes()> encode;
  std::function<bool(std::span<const uint8_t>)> decodes_back;  // decode_msg_exact == value
};

template <class T>
ByteCase byte_case(std::string label, T value, Bytes expected) {
  // Both lambdas hold their own copy of the value, since they run long after this function's
  // parameters are gone.
  return {std::move(label), std::move(expected), [value] { return encode_msg(value); },
          [value](std::span<const uint8_t> b) { return decode_msg_exact<T>(b) == value; }};
}

TEST(MsgCodec, EncodesExactBytesAndDecodesThemBack) {
  // Unsigned integers go out in groups of seven bits, lowest first, with the top bit set on all
  // but the last byte: 300 is 2 * 128 + 44, so AC 02. Signed ones are first zigzag-mapped: -1
  // becomes 1, 1 becomes 2, -64 becomes 127. One-byte integers skip both steps. A duration is
  // seconds, then nanoseconds: 1.5s is 01 followed by 500'000'000 as 80 CA B5 EE 01. Date-times
  // travel as length-prefixed text.
  const std::vector<ByteCase> cases = {
      byte_case("u64 0", uint64_t{0}, {0x00}),
      byte_case("u64 127", uint64_t{127}, {0x7F}),
      byte_case("u64 128", uint64_t{128}, {0x80, 0x01}),
      byte_case("u64 300", uint64_t{300}, {0xAC, 0x02}),
      byte_case("u64 16384", uint64_t{16384}, {0x80, 0x80, 0x01}),
      byte_case("u64 2^63", uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
      byte_case("u64 max", UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
      byte_case("u32 max", UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
      byte_case("u16 max", uint16_t{65535}, {0xFF, 0xFF, 0x03}),
      byte_case("size_t 5", size_t{5}, {0x05}),
      byte_case("i64 0", int64_t{0}, {0x00}),
      byte_case("i64 -1", int64_t{-1}, {0x01}),
      byte_case("i64 1", int64_t{1}, {0x02}),
      byte_case("i64 -2", int64_t{-2}, {0x03}),
      byte_case("i64 -64", int64_t{-64}, {0x7F}),
      byte_case("i64 64", int64_t{64}, {0x80, 0x01}),
      byte_case("i64 min", INT64_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
      byte_case("i64 max", INT64_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
      byte_case("i32 min", INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
      byte_case("i16 -1", int16_t{-1}, {0x01}),
      byte_case("bool false", false, {0x00}),
      byte_case("bool true", true, {0x01}),
      byte_case("u8 is one raw byte", uint8_t{200}, {0xC8}),
      byte_case("i8 is one raw byte", int8_t{-1}, {0xFF}),
      byte_case("f32 1.0", 1.0f, {0x00, 0x00, 0x80, 0x3F}),
      byte_case("f64 -2.0", -2.0, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}),
      byte_case("empty string", std::string(), {0x00}),
      byte_case("string", std::string("hé"), {0x03, 'h', 0xC3, 0xA9}),
      byte_case("bytes", Bytes{0xFF, 0x00}, {0x02, 0xFF, 0x00}),
      byte_case("fixed array has no count", std::array<uint8_t, 3>{1, 2, 3}, {0x01, 0x02, 0x03}),
      byte_case("vector of u16", std::vector<uint16_t>{1, 300}, {0x02, 0x01, 0xAC, 0x02}),
      byte_case("vector of bool", std::vector<bool>{true, false}, {0x02, 0x01, 0x00}),
      byte_case("option none", std::optional<uint64_t>(), {0x00}),
      byte_case("option some", std::optional<uint64_t>(7), {0x01, 0x07}),
      byte_case("enum index", Kind::Group, {0x02}),
      byte_case("variant without fields", Command(Recycling{}), {0x00}),
      byte_case("variant with a field", Command(Steal{300}), {0x01, 0xAC, 0x02}),
      byte_case("variant holding a string", Command(std::string("x")), {0x02, 0x01, 'x'}),
      byte_case("map", std::map<std::string, uint32_t>{{"a", 1}, {"b", 2}}, {0x02, 0x01, 'a', 0x01, 0x01, 'b', 0x02}),
      byte_case("pair", std::pair<uint8_t, std::string>(9, "z"), {0x09, 0x01, 'z'}),
      byte_case("task id without group", TaskId{7, std::nullopt}, {0x07, 0x00}),
      byte_case("task id with group", TaskId{300, 3}, {0xAC, 0x02, 0x01, 0x03}),
      byte_case("uuid", kUuid, concat({{0x10}, kUuidBytes})),
      byte_case("nil uuid", Uuid(), concat({{0x10}, Bytes(16, 0)})),
      byte_case("zero duration", 0ns, {0x00, 0x00}),
      byte_case("duration 1.5s", std::chrono::nanoseconds(1500ms), {0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01}),
      byte_case("duration in ms", 1500ms, {0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01}),
      byte_case("duration in minutes", std::chrono::minutes(2), {0x78, 0x00}),
      byte_case("epoch", UtcTime(), concat({{20}, text_bytes("1970-01-01T00:00:00Z")})),
      byte_case("date-time with millis", UtcTime(1'700'000'000'123'000'000ns),
                concat({{24}, text_bytes("2023-11-14T22:13:20.123Z")})),
      byte_case("hand-written form", SplitId{Uuid::from_u64_pair(1, 300)}, {0x01, 0xAC, 0x02}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes got = c.encode();
    EXPECT_EQ(spaced_hex(got), spaced_hex(c.expected));
    // Decodes the expected bytes, not the ones just produced, so matching mistakes in encoder and
    // decoder can't hide each other.
    EXPECT_TRUE(c.decodes_back(c.expected));
  }
}

TEST(MsgCodec, NestedRecordRoundTrips) {
  const Task task = sample_task();
  const Bytes bytes = encode_msg(task);
  EXPECT_EQ(decode_msg_exact<Task>(bytes), task);
  // The start of the encoding, field by field: kind, name, task id, max_attempts, timeout, uuid.
  const Bytes head = concat({{0x02, 0x07}, text_bytes("grüppe"), {0x07, 0x00, 0xC8, 0x00, 0x00, 0x10}, kUuidBytes});
  // Must stop the test on failure, because first() with a length beyond the span is undefined.
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(spaced_hex(std::span<const uint8_t>(bytes).first(head.size())), spaced_hex(head));
}

// The worked example of docs/formats/message-encoding.md.
enum class ClientType : uint8_t { Worker, Vassal, Pytest };
constexpr ClientType msg_enum_last(ClientType) { return ClientType::Pytest; }

struct Hello {
  uint32_t thread_id;
  ClientType client_type;
  std::optional<uint64_t> group;
  int32_t delta;
  std::string name;
  Uuid process;
  std::chrono::nanoseconds timeout;
  UtcTime start;
  std::vector<bool> flags;
  static auto msg_fields(auto& self) {
    return std::tie(self.thread_id, self.client_type, self.group, self.delta, self.name, self.process, self.timeout,
                    self.start, self.flags);
  }
};

TEST(MsgCodec, DocumentedExample) {
  // Reads against the hex as AC 02 for 300, 02 for Pytest, 01 03 for the present group, 03 for the
  // zigzagged -2, then 07 and the name's bytes. The UUID follows its length 10, the timeout is 01
  // 80 CA B5 EE 01, 18 announces 24 characters of date-time, and 02 01 00 are the flags.
  const Hello hello{300, ClientType::Pytest, 3, -2, "w\xC3\xB6rker", kUuid, 1500ms, UtcTime(1'700'000'000'123'000'000ns),
                    {true, false}};
  EXPECT_EQ(spaced_hex(encode_msg(hello)),
            "AC 02 02 01 03 03 07 77 C3 B6 72 6B 65 72 10 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8 01 "
            "80 CA B5 EE 01 18 32 30 32 33 2D 31 31 2D 31 34 54 32 32 3A 31 33 3A 32 30 2E 31 32 33 5A 02 01 00");
}

TEST(MsgCodec, WriterAppendsAndReaderLeavesTrailingBytes) {
  // The writer takes over a buffer that already holds a byte and appends behind it.
  MsgWriter w(Bytes{0xAA});
  w.put(uint64_t{1}, std::string("x"), true);
  const Bytes bytes = std::move(w).take();
  EXPECT_EQ(spaced_hex(bytes), "AA 01 01 78 01");

  // Skips the AA that was there before the writer started. Reading the first value then leaves 01
  // 78 01, the string and the bool.
  MsgReader r(std::span<const uint8_t>(bytes).subspan(1));
  EXPECT_EQ(r.read<uint64_t>(), 1u);
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(decode_msg<uint64_t>(Bytes{0x05, 0xFF}), 5u);
}

// ---- rejection ----

void expect_io_error(const std::function<void()>& f, IoErrorKind kind, std::string_view text) {
  try {
    f();
    ADD_FAILURE() << "decoded without error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), kind) << e.message();
    EXPECT_EQ(e.message(), text);
  }
}

TEST(MsgCodec, RejectsEveryTruncationOfANestedRecord) {
  const Bytes bytes = encode_msg(sample_task());
  // Stops one short of the full length, which would decode. A cut inside a counted field is
  // reported as a count too large for the remaining bytes, and that carries the same UnexpectedEof
  // kind.
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(fmt::format("first {} of {} bytes", len, bytes.size()));
    try {
      decode_msg<Task>(std::span<const uint8_t>(bytes).first(len));
      ADD_FAILURE() << "truncated input decoded";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), IoErrorKind::UnexpectedEof) << e.message();
    }
  }
}

TEST(MsgCodec, FlippedBytesDecodeOrFailCleanly) {
  const Bytes good = encode_msg(sample_task());
  for (size_t i = 0; i < good.size(); ++i) {
    // 0x01 alters small values, tags and counts, 0x80 toggles a varint's continuation bit, and
    // 0xFF inverts the whole byte. An exception other than IoError escapes the catch and fails the
    // test.
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= mask;
      try {
        // Whatever decodes must survive another round trip unchanged (compared as bytes,
        // so a NaN read from flipped bits compares equal to itself).
        const Bytes once = encode_msg(decode_msg<Task>(bad));
        EXPECT_EQ(encode_msg(decode_msg_exact<Task>(once)), once);
      } catch (const IoError&) {
      }
    }
  }
}

struct RejectCase {
  std::string label;
  Bytes input;
  std::function<void(std::span<const uint8_t>)> decode;
  IoErrorKind kind;
  std::string text;
};

template <class T>
std::function<void(std::span<const uint8_t>)> decoder() {
  // The result is dropped because the rejection tests look only at the exception.
  return [](std::span<const uint8_t> b) { decode_msg<T>(b); };
}

TEST(MsgCodec, RejectsMalformedInputWithFixedTexts) {
  constexpr auto Eof = IoErrorKind::UnexpectedEof;
  constexpr auto Bad = IoErrorKind::InvalidData;
  const std::string eof = "unexpected end of message";
  const std::string varint = "varint does not fit its integer type";
  const std::string count = "count exceeds the remaining message bytes";
  // The last permitted varint byte may carry only the bits left over: 16 - 14 = 2 bits for u16 (at
  // most 3), 32 - 28 = 4 for u32 (at most 15), 64 - 63 = 1 for u64. Counts are weighed against the
  // smallest element size: two doubles need 16 bytes but 15 remain, and three TaskIds need 3 * 2 =
  // 6 but 5 remain. Enum and variant indexes are read as u32, so a value too wide fails as a
  // varint before it can be an unknown index.
  const std::vector<RejectCase> cases = {
      {"empty input", {}, decoder<uint64_t>(), Eof, eof},
      {"varint without its last byte", {0x80, 0x80}, decoder<uint64_t>(), Eof, eof},
      {"u16 with a 4th byte", {0x80, 0x80, 0x80, 0x00}, decoder<uint16_t>(), Bad, varint},
      {"u16 third byte above 3", {0xFF, 0xFF, 0x04}, decoder<uint16_t>(), Bad, varint},
      {"u32 with a 6th byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, decoder<uint32_t>(), Bad, varint},
      {"u32 fifth byte above 15", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, decoder<uint32_t>(), Bad, varint},
      {"u64 with an 11th byte", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       decoder<uint64_t>(), Bad, varint},
      {"u64 tenth byte above 1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, decoder<uint64_t>(),
       Bad, varint},
      {"i32 beyond its width", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, decoder<int32_t>(), Bad, varint},
      {"bool byte 2", {0x02}, decoder<bool>(), Bad, "bool byte is neither 0 nor 1"},
      {"option tag 2", {0x02, 0x00}, decoder<std::optional<uint8_t>>(), Bad, "option tag is neither 0 nor 1"},
      {"string not UTF-8", {0x02, 0xC3, 0x28}, decoder<std::string>(), Bad, "string is not valid UTF-8"},
      {"string with a surrogate", {0x03, 0xED, 0xA0, 0x80}, decoder<std::string>(), Bad, "string is not valid UTF-8"},
      {"string longer than the input", {0x05, 'a', 'b'}, decoder<std::string>(), Eof, count},
      {"byte count near 2^64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, decoder<Bytes>(), Eof,
       count},
      {"vector of doubles needs 8 bytes each", concat({{0x02}, Bytes(15, 0)}), decoder<std::vector<double>>(), Eof,
       count},
      {"vector of records needs their smallest size", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
       decoder<std::vector<TaskId>>(), Eof, count},
      {"huge count of nested records", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, decoder<std::vector<Task>>(), Eof,
       count},
      {"fixed array cut short", {0x01, 0x02}, decoder<std::array<uint8_t, 3>>(), Eof, eof},
      {"f64 cut short", {0x00, 0x00, 0x00}, decoder<double>(), Eof, eof},
      {"uuid length 15", concat({{0x0F}, Bytes(16, 0)}), decoder<Uuid>(), Bad, "UUID length is not 16"},
      {"uuid length 17", concat({{0x11}, Bytes(17, 0)}), decoder<Uuid>(), Bad, "UUID length is not 16"},
      {"uuid cut short", concat({{0x10}, Bytes(15, 0)}), decoder<Uuid>(), Eof, eof},
      {"date-time not RFC 3339", concat({{10}, text_bytes("2024-01-01")}), decoder<UtcTime>(), Bad,
       "invalid date-time text"},
      {"date-time beyond 2262", concat({{20}, text_bytes("2300-01-01T00:00:00Z")}), decoder<UtcTime>(), Bad,
       "invalid date-time text"},
      {"duration beyond nanoseconds", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       decoder<std::chrono::nanoseconds>(), Bad, "duration out of range"},
      {"duration nanos beyond u32", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, decoder<std::chrono::nanoseconds>(), Bad,
       varint},
      {"enum above its last value", {0x03}, decoder<Kind>(), Bad, "unknown variant index 3"},
      {"enum index beyond u32", {0x80, 0x80, 0x80, 0x80, 0x10}, decoder<Kind>(), Bad, varint},
      {"variant index out of range", {0x03}, decoder<Command>(), Bad, "unknown variant index 3"},
      {"variant index too large", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, decoder<Command>(), Bad,
       "unknown variant index 4294967295"},
      {"trailing bytes", {0x01, 0x00}, [](std::span<const uint8_t> b) { decode_msg_exact<uint8_t>(b); }, Bad,
       "trailing bytes after message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_io_error([&] { c.decode(c.input); }, c.kind, c.text);
  }
}

TEST(MsgCodec, VarintLimitsFollowTheWidth) {
  // Within a width's byte limit a varint may carry redundant zero groups; only the width
  // bounds it.
  EXPECT_EQ(decode_msg_exact<uint16_t>(Bytes{0x80, 0x00}), 0u);
  // The third byte supplies the top two bits: 3 << 14 is 0xC000.
  EXPECT_EQ(decode_msg_exact<uint16_t>(Bytes{0x80, 0x80, 0x03}), 0xC000u);
  EXPECT_EQ(decode_msg_exact<uint32_t>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), UINT32_MAX);
  EXPECT_EQ(decode_msg_exact<uint64_t>(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0u);
}

// The nanosecond part may exceed one second as long as it fits in 32 bits; the surplus is added to
// the seconds instead of being refused.
TEST(MsgCodec, DurationNanosCarryIntoSeconds) {
  // 1 s + 1.5e9 ns
  EXPECT_EQ(decode_msg_exact<std::chrono::nanoseconds>(Bytes{0x01, 0x80, 0xDE, 0xA0, 0xCB, 0x05}), 2500ms);
  // Coarser target types truncate toward zero.
  EXPECT_EQ(decode_msg_exact<std::chrono::seconds>(Bytes{0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01}), 1s);
}

TEST(MsgCodec, NestingDepthIsBounded) {
  // Each 01 announces one child and the final 00 none, so depth 2 gives 01 01 00, three nodes
  // inside each other. A depth of kMaxDepth - 1 therefore means kMaxDepth nodes, which must still
  // decode.
  auto nested = [](int depth) {
    Bytes b(static_cast<size_t>(depth), 0x01);
    b.push_back(0x00);
    return b;
  };
  EXPECT_NO_THROW(decode_msg_exact<Node>(nested(MsgReader::kMaxDepth - 1)));
  // Without the bound, decoding would recurse once per level, and this input could exhaust the
  // stack instead of raising an error.
  expect_io_error([&] { decode_msg<Node>(nested(100'000)); }, IoErrorKind::InvalidData,
                  "message nested too deeply");
}

TEST(MsgCodec, NegativeDurationIsAnInvariant) {
  // Encoding a negative duration ends the process rather than throwing IoError, so callers must
  // keep durations at zero or above.
  EXPECT_DEATH(encode_msg(std::chrono::nanoseconds(-1)), "fatal: negative duration in a message");
}

}  // namespace
}  // namespace vorn
