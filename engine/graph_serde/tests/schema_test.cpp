/*
 * Checks the schema block that describes a program's types: its exact bytes, how it is read back,
 * and how stored types are matched to program types. Expected or damaged blocks are put together
 * by hand from a version, a type count, a root index and one entry per type, where types refer to
 * each other by entry index. `Schema::read` parses such a block and then resolves it against a
 * predefined schema, leaving in each stored field the index of the program field it feeds. Failing
 * cases pin both the error kind and the full text, so rewording a message or reordering the
 * reader's checks can break them. The tests share only the type definitions and the small byte
 * builders.
 */
#include <gtest/gtest.h>

#include "graph_serde/core/serde.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace schema_test {

using namespace testing;

// Two fields of one scalar type, to show that scalars get an entry per use. It is also the
// predefined type for the malformed blocks, where its name matters to the top-level name check.
struct TwoU32 {
  uint32_t a = 0;
  uint32_t b = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<TwoU32>) {
    return record("TwoU32", field<&TwoU32::a>("a"), field<&TwoU32::b>("b"));
  }
};

// Uses one struct twice, the counterpart to the repeated scalar: a named type gets a single entry.
struct Pair {
  TwoU32 left;
  TwoU32 right;
  friend constexpr auto graph_serde_describe(std::type_identity<Pair>) {
    return record("Pair", field<&Pair::left>("left"), field<&Pair::right>("right"));
  }
};

// Reaches itself through a sequence of shared references.
struct Node {
  std::vector<Node*> children;
  uint32_t value = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Node>) {
    return record("Node", field<&Node::children>("children"), field<&Node::value>("value"));
  }
};

// Leaves out value 1, so the listed values are not a plain 0..n range.
enum class Color : uint8_t { Red = 0, Blue = 2 };
constexpr auto graph_serde_describe(std::type_identity<Color>) {
  return plain_enum<Color>("Color", std::array<uint8_t, 2>{0, 2});
}

// One field for each kind the round trip test lists, in the same order; a field added or moved
// here needs the same change in that list. Ranges, naive dates and shared references are not
// covered by it.
struct Everything {
  uint8_t u8 = 0;
  u128 big = 0;
  bool flag = false;
  std::string s;
  std::array<uint8_t, 20> hash{};
  std::chrono::nanoseconds d{};
  std::chrono::sys_time<std::chrono::nanoseconds> t{};
  std::vector<uint16_t> list;
  std::unordered_map<std::string, uint64_t> table;
  std::optional<std::string_view> maybe;
  Color color = Color::Red;
  friend constexpr auto graph_serde_describe(std::type_identity<Everything>) {
    return record("Everything", field<&Everything::u8>("u8"), field<&Everything::big>("big"),
                  field<&Everything::flag>("flag"), field<&Everything::s>("s"), field<&Everything::hash>("hash"),
                  field<&Everything::d>("d"), field<&Everything::t>("t"), field<&Everything::list>("list"),
                  field<&Everything::table>("table"), field<&Everything::maybe>("maybe"),
                  field<&Everything::color>("color"));
  }
};

// Pins the layout byte by byte. The struct is entry 0, so `a` refers to entry 1 and `b` to entry
// 2. A scalar entry is a tag and a width in bytes: {1, 4} is a 32-bit unsigned integer.
TEST(SchemaBlock, BytesOfAStructWithTwoU32Fields) {
  // Two distinct uint records: every scalar is created afresh at each use.
  const Bytes want = cat({
      {0x01, 0x00, 0x00, 0x01},  // version
      u32le(3),                  // type count
      u32le(0),                  // root index
      {12}, name("TwoU32"), u32le(2), name("a"), u32le(1), name("b"), u32le(2),
      {1, 4},  // u32
      {1, 4},  // u32
  });
  EXPECT_EQ(hex(schema_bytes<TwoU32>()), hex(want));
}

// The two u32 fields inside TwoU32 bring the count to four; a second TwoU32 entry would make it
// seven.
TEST(SchemaBlock, NamedTypeIsListedOnce) {
  const Schema s = Schema::of<Pair>();
  const auto order = s.numbered();
  ASSERT_EQ(order.size(), 4u);  // Pair, TwoU32, u32, u32
  EXPECT_EQ(order[0]->describe(), "struct Pair");
  EXPECT_EQ(order[1]->describe(), "struct TwoU32");
  // Compares pointers, not contents: both fields must lead to the very same record.
  EXPECT_EQ(order[0]->fields[0].type, order[0]->fields[1].type);
}

// Numbers are handed out on first visit, and a field's type is followed to its end before the next
// field. `children` therefore takes 1 for the sequence and 2 for the reference, which leads back
// to Node, already 0; `value` gets 3. Going breadth-first would give u32 the number 2.
TEST(SchemaBlock, NumberingIsDepthFirstPreOrder) {
  const Schema s = Schema::of<Node>();
  std::vector<std::string> got;
  for (const LogicalType* t : s.numbered()) got.push_back(t->describe());
  EXPECT_EQ(got, (std::vector<std::string>{"struct Node", "seq", "&struct Node", "u32"}));
  // The same numbering as bytes: the reference entry {14} points back at index 0, so recursion
  // ends there instead of repeating Node.
  EXPECT_EQ(hex(schema_bytes<Node>()),
            hex(cat({{0x01, 0x00, 0x00, 0x01}, u32le(4), u32le(0), {12}, name("Node"), u32le(2), name("children"),
                     u32le(1), name("value"), u32le(3), {8}, u32le(2), {14}, u32le(0), {1, 4}})));
}

// Writes, reads and writes again. Equal bytes mean that reading kept the entries, their order and
// their links, without comparing the records one by one.
TEST(SchemaBlock, RoundTripOfEveryKind) {
  const Bytes bytes = schema_bytes<Everything>();
  const Schema pre = Schema::of<Everything>();
  Source src = Source::over_bytes(bytes);
  const Schema decoded = Schema::read(pre, src);
  // Same block when the decoded schema is written again.
  SerializeSession session;
  Bytes again;
  serialize::VecOutput o(again);
  serialize::Sink sink(o);
  decoded.write_schema(session, sink);
  // Must come before the comparison, so that nothing is left in the sink when `again` is
  // inspected.
  sink.flush();
  EXPECT_EQ(hex(again), hex(bytes));
  std::vector<std::string> kinds;
  // Stored and program types are the same here, so each top-level field must find its counterpart
  // by name.
  for (const Field& f : decoded.root().fields) {
    kinds.push_back(f.type->describe());
    EXPECT_TRUE(f.target_index.has_value()) << f.name;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"u8", "u128", "bool", "str", "bytes(20)", "duration", "datetime", "seq",
                                             "map", "option", "enum Color"}));
}

// The reference entry names index 0, the struct that contains it, so the reader has to link
// entries by index rather than build nested copies.
TEST(SchemaBlock, RecursiveStructReadsBackAndResolves) {
  const Schema pre = Schema::of<Node>();
  const Bytes bytes = schema_bytes<Node>();
  Source src = Source::over_bytes(bytes);
  const Schema decoded = Schema::read(pre, src);
  const LogicalType& root = decoded.root();
  ASSERT_EQ(root.kind, Kind::Struct);
  const LogicalType* seq = root.fields[0].type;
  ASSERT_EQ(seq->kind, Kind::Seq);
  ASSERT_EQ(seq->inner->kind, Kind::SharedRef);
  // Address equality shows that the cycle closes on the root record itself and not on a second
  // Node.
  EXPECT_EQ(seq->inner->inner, &root);
  // The stored entry consists of a tag and a target index, so a decoder cannot come from the
  // bytes.
  EXPECT_NE(seq->inner->decoder, nullptr);  // copied from the predefined reference
}

// A default-constructed schema has no root, and asking for it ends the process instead of
// throwing. `EXPECT_DEATH` runs the call in a child process, and googletest runs suites named
// `DeathTest` ahead of the others.
TEST(SchemaDeathTest, RootOfAnEmptySchemaIsFatal) {
  EXPECT_DEATH((void)Schema().root(), "fatal: schema root is not set");
}

// Describing a container gives its kind without the element type, while a shared reference adds
// "&" to its target's description. Integer widths are given in bytes and shown in bits, so 16
// becomes "u128".
TEST(LogicalType, Describe) {
  // These types are named locals because the cases below keep pointers to them; they have to
  // outlive the table.
  LogicalType code_unit{.kind = Kind::Struct, .name = "CodeUnit"};
  LogicalType module_core{.kind = Kind::Struct, .name = "ModuleCore"};
  LogicalType root{.kind = Kind::Enum, .name = "LogicalRoot"};
  const LogicalType u8 = LogicalType::uint(1);
  struct Case {
    const char* label;
    LogicalType type;
    const char* want;
  };
  const Case cases[] = {
      {"u8", LogicalType::uint(1), "u8"},
      {"u16", LogicalType::uint(2), "u16"},
      {"u128", LogicalType::uint(16), "u128"},
      {"bool", LogicalType::of(Kind::Bool), "bool"},
      {"str", LogicalType::of(Kind::Str), "str"},
      {"20-byte array", LogicalType::bytes(20), "bytes(20)"},
      {"duration", LogicalType::of(Kind::Duration), "duration"},
      {"datetime", LogicalType::of(Kind::DateTime), "datetime"},
      {"naivedate", LogicalType::of(Kind::NaiveDate), "naivedate"},
      {"seq", LogicalType::seq(&u8), "seq"},
      {"map", LogicalType::map(&u8, &u8), "map"},
      {"option", LogicalType::option(&u8), "option"},
      {"range", LogicalType::range(&u8), "range"},
      {"struct", code_unit, "struct CodeUnit"},
      {"enum", root, "enum LogicalRoot"},
      {"shared code unit", {.kind = Kind::SharedRef, .inner = &code_unit}, "&struct CodeUnit"},
      {"shared module core", {.kind = Kind::SharedRef, .inner = &module_core}, "&struct ModuleCore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.type.describe(), c.want);
  }
}

// ---- the checked reader ----

Bytes header(uint32_t count, uint32_t root = 0) { return cat({{0x01, 0x00, 0x00, 0x01}, u32le(count), u32le(root)}); }

// Most cases spoil one thing in an otherwise plausible block, so the expected text tells which
// check caught it.
TEST(SchemaRead, RejectsMalformedBlocks) {
  const auto other = IoErrorKind::Other;
  const std::string long_name(4097, 'n');
  struct Case {
    const char* label;
    Bytes bytes;
    IoErrorKind kind;
    std::string text;
  };
  // Some cases also fix the order of checks. A count of 1,000,001 with no bytes after it is called
  // implausible, so that limit is tested before the remaining bytes; a count of 5 passes the limit
  // and then fails against 4 bytes. The 4097-byte name is present in full, so its length alone is
  // refused. In {0xC3, 0x28} the first byte announces a two-byte sequence that the second does not
  // continue, hence one bad byte at index 0. A name of 5 bytes with 2 left is an end-of-data
  // error, not a budget error.
  const Case cases[] = {
      {"version one too high", cat({{0x02, 0x00, 0x00, 0x01}, u32le(1), u32le(0), {2}}), IoErrorKind::Unsupported,
       "schema decode: unsupported version 0x01000002, expected 0x01000001"},
      {"version zero", cat({u32le(0), u32le(1), u32le(0), {2}}), IoErrorKind::Unsupported,
       "schema decode: unsupported version 0x00000000, expected 0x01000001"},
      {"type count 0", header(0), other, "schema decode: implausible type count 0"},
      {"type count 1,000,001", header(1'000'001), other, "schema decode: implausible type count 1000001"},
      {"type count above the budget", cat({{0x01, 0x00, 0x00, 0x01}, u32le(5), {0, 0, 0, 0}}), other,
       "count 5 exceeds 4 bytes remaining in the stream"},
      {"root index equal to the count", cat({header(3, 3), {2, 2, 2}}), other,
       "schema decode: type index 3 out of range 3"},
      {"component index out of range", cat({header(1), {8}, u32le(1)}), other,
       "schema decode: type index 1 out of range 1"},
      {"unknown tag 0", cat({header(1), {0}}), other, "schema decode: unknown type tag 0"},
      {"unknown tag 15", cat({header(1), {15}}), other, "schema decode: unknown type tag 15"},
      {"int width 0", cat({header(1), {1, 0}}), other, "schema decode: bad int width 0"},
      {"int width 3", cat({header(1), {1, 3}}), other, "schema decode: bad int width 3"},
      {"int width 32", cat({header(1), {1, 32}}), other, "schema decode: bad int width 32"},
      {"name of 4097 bytes", cat({header(1), {12}, name(long_name), u32le(0)}), other,
       "schema decode: implausible name length 4097"},
      {"name not UTF-8", cat({header(1), {12}, u32le(2), {0xC3, 0x28}, u32le(0)}), other,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"field count above the budget", cat({header(1), {12}, name("S"), u32le(100)}), other,
       "count 100 exceeds 0 bytes remaining in the stream"},
      {"variant count above the budget", cat({header(1), {13}, name("E"), u32le(9), {0}}), other,
       "count 9 exceeds 1 bytes remaining in the stream"},
      {"payload count above the budget", cat({header(1), {13}, name("E"), u32le(1), {0}, u32le(7)}), other,
       "count 7 exceeds 0 bytes remaining in the stream"},
      {"shared ref to a uint", cat({header(2), {14}, u32le(1), {1, 4}}), other,
       "schema decode: shared ref target is not a struct or enum"},
      {"top-level name differs", cat({header(2), {12}, name("Other"), u32le(1), name("a"), u32le(1), {1, 4}}), other,
       "schema decode: top-level type Other does not match predefined TwoU32"},
      {"ends inside the header", {0x01, 0x00, 0x00, 0x01, 0x02}, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"ends inside an entry", cat({header(2), {12}, name("TwoU32"), u32le(1), u32le(5), text("ab")}),
       IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
  };
  const Schema pre = Schema::of<TwoU32>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Source src = Source::over_bytes(c.bytes);
    EXPECT_FAILS([&] { Schema::read(pre, src); }, c.kind, c.text);
  }
}

// The accepting side of the limits above: the five valid widths, and a name of 4096 bytes, one
// below the refused length. The predefined type is u8 throughout, so a different width, or even a
// struct in its place, does not make the read itself fail.
TEST(SchemaRead, AcceptsEveryIntWidthAndLongestName) {
  for (uint8_t w : {1, 2, 4, 8, 16}) {
    SCOPED_TRACE(w);
    const Bytes b = cat({header(1), {1, w}});
    Source src = Source::over_bytes(b);
    EXPECT_EQ(Schema::read(Schema::of<uint8_t>(), src).root().width, w);
  }
  const std::string name4096(4096, 'n');
  const Bytes b = cat({header(1), {12}, name(name4096), u32le(0)});
  Source src = Source::over_bytes(b);
  EXPECT_EQ(Schema::read(Schema::of<uint8_t>(), src).root().name, name4096);
}

// ---- the resolver ----

namespace evolve {
// Inner1 and Inner2 have the same fields but are separate program types, which is what lets one
// stored struct meet two targets.
struct Inner1 {
  uint32_t x = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Inner1>) {
    return record("Inner1", field<&Inner1::x>("x"));
  }
};
struct Inner2 {
  uint32_t x = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Inner2>) {
    return record("Inner2", field<&Inner2::x>("x"));
  }
};
// The program's shape: two fields whose types are two different structs.
struct Outer {
  Inner1 p;
  Inner2 q;
  uint32_t kept = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Outer>) {
    return record("Outer", field<&Outer::p>("p"), field<&Outer::q>("q"), field<&Outer::kept>("kept"));
  }
};
}  // namespace evolve

// Entry 1, S, is used by both fields. Resolving `p` ties it to Inner1, then `q` brings the same
// record to Inner2. A stored record has one `target_index` per field and so can serve a single
// program type. The differing name S is not what is refused.
TEST(Resolver, OneStoredStructMeetingTwoProgramStructsFails) {
  // Stored: struct Outer { p: S, q: S } with one record S.
  const Bytes b = cat({header(3), {12}, name("Outer"), u32le(2), name("p"), u32le(1), name("q"), u32le(1), {12},
                       name("S"), u32le(1), name("x"), u32le(2), {1, 4}});
  Source src = Source::over_bytes(b);
  EXPECT_FAILS([&] { Schema::read(Schema::of<evolve::Outer>(), src); }, IoErrorKind::Other,
               "schema resolve: decoded type struct S maps to two different predefined types");
}

// The entries are Outer 0, S 1, its u32 2, the option 3, its u32 4, Inner1 5 and its u32 6. The
// program's `q` has no stored field, and `kept` is stored as an option though the program has a
// plain u32; neither stops the read at this stage.
TEST(Resolver, MarksFieldsByNameAndLeavesUnknownOnesUnmapped) {
  // Stored: struct Outer { gone: S, kept: option<u32>, p: Inner1 } in another order.
  const Bytes b = cat({header(7), {12}, name("Outer"), u32le(3), name("gone"), u32le(1), name("kept"), u32le(3),
                       name("p"), u32le(5), {12}, name("S"), u32le(1), name("x"), u32le(2), {1, 4}, {10}, u32le(4),
                       {1, 4}, {12}, name("Inner1"), u32le(1), name("x"), u32le(6), {1, 4}});
  Source src = Source::over_bytes(b);
  const Schema decoded = Schema::read(Schema::of<evolve::Outer>(), src);
  const auto& fields = decoded.root().fields;
  EXPECT_FALSE(fields[0].target_index.has_value());
  EXPECT_FALSE(fields[0].type->fields[0].target_index.has_value());  // not descended into
  // The index counts program fields, not stored ones: `kept` is second in the block but third in
  // Outer, after `p` and `q`.
  EXPECT_EQ(fields[1].target_index, 2u);
  EXPECT_EQ(fields[2].target_index, 0u);
  EXPECT_EQ(fields[2].type->fields[0].target_index, 0u);
}

// Both fields point at entry 1, so the second one finds the u32 already tied to the record of `a`.
// A block for this struct therefore needs a separate integer entry per field, as the layout test
// at the top shows.
TEST(Resolver, OneStoredUintMeetingTwoProgramUintsFails) {
  // Program records are created afresh at each use, so a stored record shared by two places
  // meets two predefined records.
  const Bytes b = cat({header(2), {12}, name("TwoU32"), u32le(2), name("a"), u32le(1), name("b"), u32le(1), {1, 4}});
  Source src = Source::over_bytes(b);
  EXPECT_FAILS([&] { Schema::read(Schema::of<TwoU32>(), src); }, IoErrorKind::Other,
               "schema resolve: decoded type u32 maps to two different predefined types");
}

// Calls the resolver directly on hand-built records. The stored field has the old name, which the
// program field lists as an alias of `new_name`. The stored integer is two bytes wide and the
// program's four, and the fields are still matched.
TEST(Resolver, HonoursAliases) {
  LogicalType u32 = LogicalType::uint(4);
  LogicalType pre{.kind = Kind::Struct, .name = "R"};
  pre.fields.push_back(Field{"new_name", {"old_name"}, &u32, 0});
  LogicalType stored_u32 = LogicalType::uint(2);
  LogicalType stored{.kind = Kind::Struct, .name = "R"};
  stored.fields.push_back(Field{"old_name", {}, &stored_u32, std::nullopt});
  // The result is written into the first argument: its field starts with no target and ends up
  // pointing at program field 0.
  Resolver().resolve(stored, pre);
  EXPECT_EQ(stored.fields[0].target_index, 0u);
}

}  // namespace schema_test
}  // namespace
}  // namespace vorn::graph_serde
