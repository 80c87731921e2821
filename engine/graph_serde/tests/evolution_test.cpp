// Data written under one shape of a record read into another: test-only "old shape" and
// "new shape" records with the same stored names.
#include <gtest/gtest.h>

#include "graph_serde/core/serde.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {

using namespace testing;

// The stored field name is the member's identifier. Renaming a member therefore changes the
// schema, and a reader would treat the field as a different one.
#define GS_FIELD(T, f) field<&T::f>(#f)

namespace old_shape {

// Shares the stored name "Leaf" with the type in new_shape. Records are paired by that name and
// fields by theirs, not by C++ type or position.
struct Leaf {
  uint32_t id = 0;
  std::string_view label;
  friend constexpr auto graph_serde_describe(std::type_identity<Leaf>) {
    return record("Leaf", GS_FIELD(Leaf, id), GS_FIELD(Leaf, label));
  }
};
// Reachable only through a field the new shape dropped.
struct Other {
  uint32_t n = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Other>) {
    return record("Other", GS_FIELD(Other, n));
  }
};
enum class Color : uint8_t { Red = 0, Green = 1, Blue = 2 };
// The count stands for the discriminants 0, 1 and 2, which works because they have no gaps.
constexpr auto graph_serde_describe(std::type_identity<Color>) { return plain_enum<Color, 3>("Color"); }

// The description must keep gone_leaves ahead of leaves: the first mention of a shared leaf is
// written inline, and the test needs that to happen inside the field the new shape drops.
struct Rec {
  std::vector<Leaf*> gone_leaves;
  std::vector<Other*> gone_others;
  uint16_t count = 0;
  std::string_view title;
  Leaf inline_leaf;
  uint32_t was_plain = 0;
  std::optional<uint32_t> was_option;
  std::optional<uint32_t> was_empty_option;
  std::vector<Leaf*> leaves;
  Color color = Color::Red;
  friend constexpr auto graph_serde_describe(std::type_identity<Rec>) {
    return record("Rec", GS_FIELD(Rec, gone_leaves), GS_FIELD(Rec, gone_others), GS_FIELD(Rec, count),
                  GS_FIELD(Rec, title), GS_FIELD(Rec, inline_leaf),
                  GS_FIELD(Rec, was_plain), GS_FIELD(Rec, was_option), GS_FIELD(Rec, was_empty_option),
                  GS_FIELD(Rec, leaves), GS_FIELD(Rec, color));
  }
};

}  // namespace old_shape

namespace new_shape {

struct Leaf {
  std::string_view label;  // reordered
  uint64_t id = 0;         // widened
  uint32_t added = 7;      // absent from old data: its type's default, 0
  friend constexpr auto graph_serde_describe(std::type_identity<Leaf>) {
    return record("Leaf", GS_FIELD(Leaf, label), GS_FIELD(Leaf, id), GS_FIELD(Leaf, added));
  }
};
// Green is gone and Blue keeps the value 2. Variants are matched by discriminant, so the numbers
// must not be closed up.
enum class Color : uint8_t { Red = 0, Blue = 2 };
constexpr auto graph_serde_describe(std::type_identity<Color>) {
  return plain_enum<Color>("Color", std::array<uint8_t, 2>{0, 2});
}

// The order differs from the old record on purpose. Values arrive in stored order and are placed
// by name.
struct Rec {
  std::vector<Leaf*> leaves;
  Color color = Color::Red;
  uint32_t count = 0;                      // widened from u16
  Leaf* inline_leaf = nullptr;             // was an inline value
  std::optional<uint32_t> was_plain;       // was plain
  uint32_t was_option = 0;                 // was an option
  uint32_t was_empty_option = 99;          // was an empty option
  std::vector<std::string> added_list;     // new: empty
  std::string_view title;
  friend constexpr auto graph_serde_describe(std::type_identity<Rec>) {
    return record("Rec", GS_FIELD(Rec, leaves), GS_FIELD(Rec, color), GS_FIELD(Rec, count),
                  GS_FIELD(Rec, inline_leaf), GS_FIELD(Rec, was_plain),
                  GS_FIELD(Rec, was_option), GS_FIELD(Rec, was_empty_option), GS_FIELD(Rec, added_list),
                  GS_FIELD(Rec, title));
  }
};

}  // namespace new_shape

TEST(Evolution, OldDataReadsIntoTheNewShape) {
  old_shape::Leaf a{1, "a"}, b{2, "b"}, c{3, "c"};
  old_shape::Other o{5};
  old_shape::Rec old;
  old.gone_leaves = {&a};       // a is written inline here, inside a dropped field...
  old.gone_others = {&o};
  old.count = 0xFFFF;
  old.title = "t";
  // Written as a value inside the record, so it gets no object number, although its label still
  // counts as a string.
  old.inline_leaf = c;
  old.was_plain = 11;
  old.was_option = 12;
  // A reader that simply jumped over gone_leaves would have nothing to resolve the reference to a.
  // Here b is met for the first time and is written inline.
  old.leaves = {&a, &b};        // ...and referred back to here
  old.color = old_shape::Color::Blue;
  const Bytes blob = blob_of(old);

  DeserializeSession rs = fresh_session();
  // Strings are numbered even in skipped fields, in stored order: "a" in gone_leaves, "t", "c" in
  // the inline leaf, "b" in leaves. That makes the four in the summary below.
  const new_shape::Rec got = read_blob<new_shape::Rec>(rs, blob);
  ASSERT_EQ(got.leaves.size(), 2u);
  EXPECT_EQ(got.leaves[0]->label, "a");
  EXPECT_EQ(got.leaves[0]->id, 1u);
  EXPECT_EQ(got.leaves[0]->added, 0u);
  EXPECT_EQ(got.leaves[1]->label, "b");
  EXPECT_EQ(got.color, new_shape::Color::Blue);
  // The largest u16, to show that widening fills with zeros and does not extend a sign.
  EXPECT_EQ(got.count, 0xFFFFu);
  ASSERT_NE(got.inline_leaf, nullptr);
  EXPECT_EQ(got.inline_leaf->id, 3u);
  EXPECT_EQ(got.was_plain, 11u);
  EXPECT_EQ(got.was_option, 12u);
  // The member starts at 99, so 0 shows that an empty option stores the type's default instead of
  // leaving the initializer alone.
  EXPECT_EQ(got.was_empty_option, 0u);
  EXPECT_TRUE(got.added_list.empty());
  EXPECT_EQ(got.title, "t");
  // The skipped leaf was still created and numbered (0 = a, 1 = b); the inline leaf is not a
  // shared object, and Other (reached by no mapped field) was only read past.
  EXPECT_EQ(rs.cache_summary(), "Leaf=2, strings=4");
}

// A separate old shape for the opposite direction. old_shape::Leaf would not do, since its u32 id
// cannot take the u64 now stored; narrowing is refused whatever the value.
struct OldLeaf {
  uint64_t id = 0;
  std::string_view label;
  friend constexpr auto graph_serde_describe(std::type_identity<OldLeaf>) {
    return record("Leaf", GS_FIELD(OldLeaf, id), GS_FIELD(OldLeaf, label));
  }
};
struct OldRec {
  std::vector<OldLeaf*> leaves;
  std::string_view title;
  // Wider than the u32 stored by new_shape::Rec, so the conversion is permitted.
  uint64_t count = 0;
  OldLeaf* inline_leaf = nullptr;
  std::optional<uint32_t> was_option;
  // Not in the stored record. The test expects 0, the default of the type, and not the 1 given
  // here.
  uint32_t missing = 1;
  friend constexpr auto graph_serde_describe(std::type_identity<OldRec>) {
    return record("Rec", GS_FIELD(OldRec, leaves), GS_FIELD(OldRec, title), GS_FIELD(OldRec, count),
                  GS_FIELD(OldRec, inline_leaf), GS_FIELD(OldRec, was_option), GS_FIELD(OldRec, missing));
  }
};

TEST(Evolution, NewDataReadsIntoTheOldShapeWhereTypesAllow) {
  // The other way round: fields the old program lacks are skipped; its own missing fields
  // take defaults. Only shapes that convert back are used here.
  new_shape::Leaf l{"x", 4, 1};
  new_shape::Rec n;
  n.leaves = {&l};
  n.count = 9;
  // The same leaf as in the list. Since leaves is written earlier, this pointer becomes a back
  // reference.
  n.inline_leaf = &l;
  n.was_plain = 3;
  n.was_option = 4;
  // The reader has no such field, but must still step over its strings to reach title.
  n.added_list = {"skipped"};
  n.title = "t";

  DeserializeSession rs = fresh_session();
  // The blob is a temporary that is gone after this statement, while rs stays in scope. The leaf
  // pointers and the title view checked below must therefore not depend on the blob's bytes.
  const OldRec got = read_blob<OldRec>(rs, blob_of(n));
  ASSERT_EQ(got.leaves.size(), 1u);
  EXPECT_EQ(got.leaves[0]->id, 4u);
  EXPECT_EQ(got.inline_leaf, got.leaves[0]);  // a back reference to the same object
  EXPECT_EQ(got.title, "t");
  EXPECT_EQ(got.count, 9u);
  EXPECT_EQ(got.was_option, 4u);
  EXPECT_EQ(got.missing, 0u);
}

// ---- shapes that do not convert ----

namespace fail_cases {

// The top-level records of these cases all use the stored name "R", so one can be written and read
// back as another. Only the field types differ.
struct WideOld {
  uint64_t v = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<WideOld>) { return record("R", GS_FIELD(WideOld, v)); }
};
struct NarrowNew {
  uint32_t v = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<NarrowNew>) {
    return record("R", GS_FIELD(NarrowNew, v));
  }
};
// Read from NarrowNew's data: v is there, hash is not, and a byte array has no default to fill in.
struct HashNew {
  uint32_t v = 0;
  std::array<uint8_t, 16> hash{};
  friend constexpr auto graph_serde_describe(std::type_identity<HashNew>) {
    return record("R", GS_FIELD(HashNew, v), GS_FIELD(HashNew, hash));
  }
};
struct OptHashOld {
  std::optional<std::array<uint8_t, 20>> hash;
  friend constexpr auto graph_serde_describe(std::type_identity<OptHashOld>) {
    return record("R", GS_FIELD(OptHashOld, hash));
  }
};
struct HashPlain {
  std::array<uint8_t, 20> hash{};
  friend constexpr auto graph_serde_describe(std::type_identity<HashPlain>) {
    return record("R", GS_FIELD(HashPlain, hash));
  }
};
struct Item {
  uint32_t n = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Item>) { return record("Item", GS_FIELD(Item, n)); }
};
struct TwoRefsOld {
  Item* a = nullptr;
  Item* b = nullptr;
  friend constexpr auto graph_serde_describe(std::type_identity<TwoRefsOld>) {
    return record("R", GS_FIELD(TwoRefsOld, a), GS_FIELD(TwoRefsOld, b));
  }
};
// Wants the same stored type, a shared Item, once as a pointer and once as a value. The mapping is
// decided per stored type, so the two uses conflict.
struct TwoRefsNew {
  Item* a = nullptr;
  Item b;
  friend constexpr auto graph_serde_describe(std::type_identity<TwoRefsNew>) {
    return record("R", GS_FIELD(TwoRefsNew, a), GS_FIELD(TwoRefsNew, b));
  }
};
struct RefListOld {
  std::vector<Item*> items;
  friend constexpr auto graph_serde_describe(std::type_identity<RefListOld>) {
    return record("R", GS_FIELD(RefListOld, items));
  }
};
// Takes shared items as plain values. This works only while each item's body is inline, so the
// outcome depends on the data and not on the types alone.
struct ValueListNew {
  std::vector<Item> items;
  friend constexpr auto graph_serde_describe(std::type_identity<ValueListNew>) {
    return record("R", GS_FIELD(ValueListNew, items));
  }
};
struct ColorOld {
  old_shape::Color c = old_shape::Color::Red;
  friend constexpr auto graph_serde_describe(std::type_identity<ColorOld>) { return record("R", GS_FIELD(ColorOld, c)); }
};
struct ColorNew {
  new_shape::Color c = new_shape::Color::Red;
  friend constexpr auto graph_serde_describe(std::type_identity<ColorNew>) { return record("R", GS_FIELD(ColorNew, c)); }
};
struct StrOld {
  std::string_view v;
  friend constexpr auto graph_serde_describe(std::type_identity<StrOld>) { return record("R", GS_FIELD(StrOld, v)); }
};
struct ItemNew {
  Item v;
  friend constexpr auto graph_serde_describe(std::type_identity<ItemNew>) { return record("R", GS_FIELD(ItemNew, v)); }
};
struct ItemEnumNew {
  new_shape::Color v = new_shape::Color::Red;
  friend constexpr auto graph_serde_describe(std::type_identity<ItemEnumNew>) {
    return record("R", GS_FIELD(ItemEnumNew, v));
  }
};

}  // namespace fail_cases

// Writes one shape, reads it as another and returns "ok" or the error text without the value, as
// these cases ask only whether the conversion is accepted.
template <class New, class Old>
std::string read_new(const Old& old) {
  DeserializeSession rs = fresh_session();
  try {
    read_blob<New>(rs, blob_of(old));
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

TEST(Evolution, ShapesThatDoNotConvert) {
  using namespace fail_cases;
  // Used twice in a row in some cases: the first mention is written inline, the second as a back
  // reference.
  Item item{1};
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // Some refusals come from the types, others from the data. An empty option fails for a byte
  // array while a present one is read. Green fails while Blue is read from the same schema. In the
  // list of two equal pointers the first item is inline and would convert, but the second is a
  // back reference. The conflict in TwoRefsNew is reported while the schema is resolved.
  const Case cases[] = {
      {"stored u64 into u32, even for 0", read_new<NarrowNew>(WideOld{0}),
       "cannot map int width 8 to target width 4"},
      {"field without default missing", read_new<HashNew>(NarrowNew{1}),
       "field hash absent from decoded schema and has no Default"},
      {"empty option into a byte array", read_new<HashPlain>(OptHashOld{}),
       "decoded None maps to a target that has no Default"},
      {"present option into a byte array", read_new<HashPlain>(OptHashOld{std::array<uint8_t, 20>{}}), "ok"},
      {"shared back reference into a plain value", read_new<ValueListNew>(RefListOld{{&item, &item}}),
       "shared back-reference cannot map to an inline type"},
      {"one stored shared type met as shared and as plain", read_new<TwoRefsNew>(TwoRefsOld{&item, &item}),
       "schema resolve: decoded type &struct Item maps to two different predefined types"},
      {"enum variant the program lacks", read_new<ColorNew>(ColorOld{old_shape::Color::Green}),
       "enum Color: unknown discriminant 1 and enum has no Default"},
      {"enum variant both know", read_new<ColorNew>(ColorOld{old_shape::Color::Blue}), "ok"},
      {"str into a struct", read_new<ItemNew>(StrOld{"x"}), "cannot map str to struct Item"},
      {"str into an enum", read_new<ItemEnumNew>(StrOld{"x"}), "cannot map str to enum Color"},
      {"struct into an int", read_new<NarrowNew>(ItemNew{Item{3}}), "cannot map struct Item to int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Evolution, SharedInlineBodiesBecomePlainValues) {
  // Two distinct objects, so both bodies are inline and no back reference arises.
  fail_cases::Item x{1}, y{2};
  DeserializeSession rs = fresh_session();
  const auto got = read_blob<fail_cases::ValueListNew>(rs, blob_of(fail_cases::RefListOld{{&x, &y}}));
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].n, 1u);
  EXPECT_EQ(got.items[1].n, 2u);
  EXPECT_EQ(rs.cache_summary(), "strings=0");  // plain values are not registered
}

TEST(Evolution, EnumDiscriminantMissingFromTheStoredSchema) {
  // Schema of R { c: Color(0, 1, 2) } followed by a value with discriminant 7.
  Bytes blob = blob_of(fail_cases::ColorOld{});
  // The enum is the record's only field and takes one byte, so the last byte of the blob is its
  // discriminant. The schema in front still lists 0, 1 and 2.
  blob.back() = 7;
  DeserializeSession rs = fresh_session();
  // A different error from an unknown variant: without an entry in the stored schema the reader
  // cannot know which payload follows.
  EXPECT_FAILS([&] { read_blob<fail_cases::ColorNew>(rs, blob); }, IoErrorKind::Other,
               "enum Color: discriminant 7 not in decoded schema");
}

// A payload enum written by hand with `decode_enum`, as records with payload variants do.
struct Shape {
  uint8_t kind = 0;  // 0 circle(radius u32), 1 named(str), 2 empty
  uint32_t radius = 0;
  std::string_view name;
};

}  // namespace
}  // namespace vorn::graph_serde

// A specialization has to be declared in a namespace that encloses the template, which the unnamed
// one does not, so both namespaces are closed here and reopened below. It must also come before
// the first use of GraphSerde<Shape>.
template <>
struct vorn::graph_serde::GraphSerde<vorn::graph_serde::Shape> {
  static constexpr std::string_view type_name = "Shape";
  static const LogicalType* build_type(Schema& schema) {
    return schema.build_named(type_name, [](Schema& s) {
      // The payload types and discriminants listed here must agree with what serialize() writes,
      // in the same order, because a reader steps through the bytes by this schema.
      return NamedBody::enumeration({Variant{{GraphSerde<uint32_t>::build_type(s)}, 0},
                                     Variant{{GraphSerde<std::string_view>::build_type(s)}, 1}, Variant{{}, 2}});
    });
  }
  // Writes the discriminant byte, then the payload of that variant. Kind 2 adds nothing, in line
  // with its empty payload list.
  static void serialize(const Shape& v, SerializeSession& s, serialize::Sink& sink) {
    s.write_byte(sink, v.kind);
    if (v.kind == 0) GraphSerde<uint32_t>::serialize(v.radius, s, sink);
    if (v.kind == 1) GraphSerde<std::string_view>::serialize(v.name, s, sink);
  }
  static Shape deserialize(DeserializeSession& s, Source& src, const LogicalType& stored) {
    // decode_enum calls the lambda with the stored discriminant and a reader for the payload. Each
    // p.read takes the next stored payload value and converts it to the requested type, or gives
    // the default when none is left. Stored values that are not asked for are skipped. Returning
    // nullopt marks the discriminant as unknown to the program.
    return decode_enum<Shape>(s, src, stored, "Shape", [](uint8_t d, EnumPayload& p) -> std::optional<Shape> {
      switch (d) {
        case 0: return Shape{0, p.read<uint32_t>(), {}};
        case 1: return Shape{1, 0, p.read<std::string_view>()};
        case 2: return Shape{2, 0, {}};
        default: return std::nullopt;
      }
    });
  }
  // With no default, a discriminant that the program does not know ends in an error.
  static std::optional<Shape> try_default() { return std::nullopt; }
};

namespace vorn::graph_serde {
namespace {

TEST(Evolution, PayloadEnumVariants) {
  const LogicalType u16 = LogicalType::uint(2), str = LogicalType::of(Kind::Str);
  LogicalType stored{.kind = Kind::Enum, .name = "Shape"};
  // Differs from the program's Shape in every variant: 0 has a narrower number and an extra
  // string, 1 has lost its payload, 2 has gained one, and 9 does not exist in the program.
  stored.variants = {Variant{{&u16, &str}, 0}, Variant{{}, 1}, Variant{{&str}, 2}, Variant{{&u16}, 9}};
  auto read = [&](const Bytes& bytes) -> std::string {
    DeserializeSession s = fresh_session();
    Source src = Source::over_bytes(bytes);
    try {
      const Shape v = GraphSerde<Shape>::deserialize(s, src, stored);
      // The count of unread bytes shows whether the decoder consumed the whole stored payload.
      // Rows ending in 0xAA expect exactly that byte to be left.
      return fmt::format("{} {} {} left={}", v.kind, v.radius, v.name, src.remaining());
    } catch (const IoError& e) {
      return e.message();
    }
  };
  // An inline string: mark 2, length 2, then the characters.
  const Bytes extra = cat({{2}, u32le(2), text("zz")});
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // In the first row, 0 selects the variant, 5 and 0 are the u16 that widens to radius 5, and the
  // string is skipped; the empty name accounts for the double space. For discriminant 9 the schema
  // still says how long the payload is. Discriminant 3 has no schema entry and fails at once.
  const Case cases[] = {
      {"first payload read, the extra one skipped", read(cat({{0, 5, 0}, extra, {0xAA}})), "0 5  left=1"},
      {"stored variant without payload: the default", read({1, 0xAA}), "1 0  left=1"},
      {"program variant without payload skips the stored one", read(cat({{2}, extra, {0xAA}})), "2 0  left=1"},
      {"unknown to the program: payload skipped, then the error", read({9, 1, 0}),
       "enum Shape: unknown discriminant 9 and enum has no Default"},
      {"unknown to the stored schema", read({3}), "enum Shape: discriminant 3 not in decoded schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
  Shape named{1, 0, "n"};
  SerializeSession ws;
  DeserializeSession rs = fresh_session();
  // The round trip through the program's own schema, where the payload read is the one serialize()
  // wrote.
  EXPECT_EQ(from_bytes<Shape>(rs, to_bytes(named, ws)).name, "n");
}

}  // namespace
}  // namespace vorn::graph_serde
