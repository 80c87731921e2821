// Damaged input gives an error, never a crash: every prefix and byte flips of a valid blob.
// Run under AddressSanitizer and UndefinedBehaviorSanitizer in CI.
#include <functional>
#include <unordered_map>

#include <gtest/gtest.h>

#include "base/log.h"
#include "sample_graph.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {

using namespace testing;

// Decodes a blob of sample::Graph; returns "ok" or the error text. Any exception other than
// IoError (an allocation failure, a length error) fails the test.
std::string try_read_blob(const Bytes& bytes) {
  DeserializeSession rs = fresh_session();
  try {
    read_blob<sample::Graph>(rs, bytes);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

std::string try_read_message(const Bytes& bytes) {
  DeserializeSession rs = fresh_session();
  try {
    from_bytes<sample::Graph>(rs, bytes);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

Bytes sample_blob() {
  StableAllocRef arena = StableAlloc::create();
  const sample::Graph g = sample::make_graph(*arena, 6);
  return blob_of(g);
}

Bytes sample_message() {
  StableAllocRef arena = StableAlloc::create();
  const sample::Graph g = sample::make_graph(*arena, 6);
  SerializeSession ws;
  return to_bytes(g, ws);
}

TEST(Robustness, SampleRoundTrips) {
  StableAllocRef arena = StableAlloc::create();
  const sample::Graph g = sample::make_graph(*arena, 6);
  DeserializeSession rs = fresh_session();
  const sample::Graph back = read_blob<sample::Graph>(rs, blob_of(g));
  ASSERT_EQ(back.units.len(), 6u);
  EXPECT_EQ(back.units.get(5)->get()->parent, back.units.get(2)->get());
  EXPECT_EQ(back.order.front(), back.units.get(5)->get());
  EXPECT_EQ(back.used.len(), 3u);
  EXPECT_EQ(back.by_name.len(), 6u);
  EXPECT_EQ(back.hits.at("unit0"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(back.note, "sample");
  EXPECT_EQ(back.id, g.id);
  EXPECT_TRUE(back.digest == g.digest);
}

TEST(Robustness, EveryPrefixFails) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string (*read)(const Bytes&);
  };
  const Case cases[] = {{"blob", sample_blob(), try_read_blob}, {"message", sample_message(), try_read_message}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.read(c.bytes), "ok");
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      const std::string got = c.read(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(n)));
      EXPECT_NE(got, "ok") << "prefix of " << n << " bytes";
    }
  }
}

TEST(Robustness, ByteFlipsNeverCrash) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string (*read)(const Bytes&);
  };
  const Case cases[] = {{"blob", sample_blob(), try_read_blob}, {"message", sample_message(), try_read_message}};
  log::CaptureSink quiet;  // damaged strings are logged
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t failures = 0;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes damaged = c.bytes;
        damaged[i] ^= mask;
        if (c.read(damaged) != "ok") ++failures;
      }
    }
    EXPECT_GT(failures, 0u);
  }
}

TEST(Robustness, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // One option type that contains itself, and a value of a million present marks.
  const Bytes option_loop = cat({{0x01, 0x00, 0x00, 0x01}, u32le(1), u32le(0), {10}, u32le(0)});
  const Bytes marks(1'000'000, 1);
  {
    SCOPED_TRACE("skipping");
    DeserializeSession rs = fresh_session();
    const Schema pre = Schema::of<uint32_t>();
    const Bytes b = cat({option_loop, marks});
    Source src = Source::over_bytes(b);
    const Schema decoded = Schema::read(pre, src);
    EXPECT_FAILS([&] { decoded.root().skip_decode(rs, src); }, IoErrorKind::Other, "value nesting exceeds 2048 levels");
  }
  {
    SCOPED_TRACE("decoding");
    DeserializeSession rs = fresh_session();
    const Schema pre = Schema::of<uint32_t>();
    const Bytes b = cat({option_loop, marks});
    Source src = Source::over_bytes(b);
    const Schema decoded = Schema::read(pre, src);
    EXPECT_FAILS([&] { GraphSerde<uint32_t>::deserialize(rs, src, decoded.root()); }, IoErrorKind::Other,
                 "value nesting exceeds 2048 levels");
  }
  {
    SCOPED_TRACE("resolving a long chain of stored types");
    Bytes b = cat({{0x01, 0x00, 0x00, 0x01}, u32le(200'001), u32le(0)});
    for (uint32_t i = 0; i < 200'000; ++i) {
      const Bytes e = cat({{10}, u32le(i + 1)});
      b.insert(b.end(), e.begin(), e.end());
    }
    b.push_back(1);
    b.push_back(4);
    Source src = Source::over_bytes(b);
    EXPECT_EQ(Schema::read(Schema::of<uint32_t>(), src).root().kind, Kind::Option);
  }
}

TEST(Robustness, TypeHoldingItselfWithNoByteBetweenIsRefused) {
  // Stored types that read no byte of their own (structs, ranges) nesting into themselves
  // describe no finite value: skipping one went to the depth limit on a few bytes of data.
  auto header = [](uint32_t types) { return cat({{0x01, 0x00, 0x00, 0x01}, u32le(types), u32le(0)}); };
  // struct S { a: type[i] }
  auto one_field = [&](uint32_t field_type) { return cat({{12}, name("S"), u32le(1), name("a"), u32le(field_type)}); };
  auto range_of = [](uint32_t inner) { return cat({{11}, u32le(inner)}); };
  auto option_of = [](uint32_t inner) { return cat({{10}, u32le(inner)}); };
  struct Case {
    const char* label;
    Bytes schema;
    const char* looped;  // the type named in the error; nullptr: read
  };
  const Case cases[] = {
      {"a struct holding itself", cat({header(1), one_field(0)}), "struct S"},
      {"a range of itself", cat({header(1), range_of(0)}), "range"},
      {"a struct holding a range of it", cat({header(2), one_field(1), range_of(0)}), "struct S"},
      {"a struct holding an option of itself", cat({header(2), one_field(1), option_of(0)}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Source src = Source::over_bytes(c.schema);
    if (c.looped == nullptr) {
      EXPECT_EQ(Schema::read(Schema::of<uint32_t>(), src).root().kind, Kind::Struct);
    } else {
      EXPECT_FAILS([&] { (void)Schema::read(Schema::of<uint32_t>(), src); }, IoErrorKind::Other,
                   fmt::format("schema decode: type {} holds itself with no byte between", c.looped));
    }
  }
}

// Stored as a record without fields; read as one whose fields all default. Its elements take
// no bytes of the stream.
struct BarePoint {
  friend constexpr auto graph_serde_describe(std::type_identity<BarePoint>) { return record("Point"); }
};
struct Point {
  std::optional<uint32_t> x;
  std::vector<uint32_t> tags;
  friend constexpr auto graph_serde_describe(std::type_identity<Point>) {
    return record("Point", field<&Point::x>("x"), field<&Point::tags>("tags"));
  }
};
struct BareHolder {
  std::vector<std::vector<BarePoint>> rows;
  friend constexpr auto graph_serde_describe(std::type_identity<BareHolder>) {
    return record("Holder", field<&BareHolder::rows>("rows"));
  }
};
struct Holder {  // knows nothing of "rows": skips it
  std::optional<uint32_t> other;
  friend constexpr auto graph_serde_describe(std::type_identity<Holder>) {
    return record("Holder", field<&Holder::other>("other"));
  }
};

struct BarePointsThenMore {
  std::vector<std::vector<BarePoint>> rows;
  std::vector<uint32_t> more;
  friend constexpr auto graph_serde_describe(std::type_identity<BarePointsThenMore>) {
    return record("PointsThenMore", field<&BarePointsThenMore::rows>("rows"), field<&BarePointsThenMore::more>("more"));
  }
};
struct PointsThenMore {
  std::vector<std::vector<Point>> rows;
  std::vector<uint32_t> more;
  friend constexpr auto graph_serde_describe(std::type_identity<PointsThenMore>) {
    return record("PointsThenMore", field<&PointsThenMore::rows>("rows"), field<&PointsThenMore::more>("more"));
  }
};

TEST(Robustness, ElementsOfNoBytesStillUseUpTheBudget) {
  // 200 rows of 600 points in 804 bytes of data: each row's count fits the budget on its
  // own, but every element takes one byte of it, so the second row already does not.
  const std::vector<std::vector<BarePoint>> rows(200, std::vector<BarePoint>(600));
  const std::string expected = "count 600 exceeds 192 bytes remaining in the stream";
  {
    SCOPED_TRACE("decoding");
    DeserializeSession rs = fresh_session();
    EXPECT_FAILS([&] { read_blob<std::vector<std::vector<Point>>>(rs, blob_of(rows)); }, IoErrorKind::Other,
                 expected);
  }
  {
    SCOPED_TRACE("skipping");
    DeserializeSession rs = fresh_session();
    EXPECT_FAILS([&] { read_blob<Holder>(rs, blob_of(BareHolder{rows})); }, IoErrorKind::Other, expected);
  }
  {
    SCOPED_TRACE("within the budget");
    const std::vector<std::vector<BarePoint>> fits(2, std::vector<BarePoint>(3));
    const std::vector<uint32_t> after(20, 7);
    DeserializeSession rs = fresh_session();
    const auto back = read_blob<PointsThenMore>(rs, blob_of(BarePointsThenMore{fits, after}));
    ASSERT_EQ(back.rows.size(), 2u);
    EXPECT_EQ(back.rows[1].size(), 3u);
    EXPECT_EQ(back.more, after);
  }
}

TEST(Robustness, AForgedBudgetAllocatesNothingAhead) {
  // A stored frame claims a terabyte of content; its data holds a count of 2^32 - 1 and
  // nothing after it. Every container gives up at the end of the data, having made room for
  // no more than a few thousand elements.
  const Bytes b = u32le(0xFFFF'FFFF);
  struct Case {
    const char* label;
    std::function<void(DeserializeSession&, Source&)> read;
  };
  const Case cases[] = {
      {"vector", [](DeserializeSession& ds, Source& src) {
         GraphSerde<std::vector<std::vector<uint64_t>>>::deserialize(ds, src, Schema::of<std::vector<std::vector<uint64_t>>>().root());
       }},
      {"map", [](DeserializeSession& ds, Source& src) {
         using M = std::unordered_map<uint64_t, std::vector<uint64_t>>;
         GraphSerde<M>::deserialize(ds, src, Schema::of<M>().root());
       }},
      {"stable vector", [](DeserializeSession& ds, Source& src) {
         using V = StableVec<StableBox<sample::Unit>>;
         GraphSerde<V>::deserialize(ds, src, Schema::of<V>().root());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    serialize::SpanInput input(b);
    Source src = Source::new_bounded(input, uint64_t{1} << 40);
    DeserializeSession ds = fresh_session();
    try {
      c.read(ds, src);
      ADD_FAILURE() << "decoded";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), IoErrorKind::UnexpectedEof) << e.message();
    }
  }
}

// A symbol whose definitions are a set of symbols keyed by name.
struct Sym {
  StableSet<Sym*, NameKey<Sym>> defs;
  std::string_view name;
  friend constexpr auto graph_serde_describe(std::type_identity<Sym>) {
    return record("Sym", field<&Sym::defs>("defs"), field<&Sym::name>("name"))
        .with_make([](auto&& defs, auto&& name) { return Sym{std::move(defs), name}; });
  }
};
std::string_view stable_key_name(const Sym& s) { return s.name; }

TEST(Robustness, NameKeyedSetRefusesAnElementStillBeingDecoded) {
  // Symbol 0, inline; its set holds one element, a back reference to symbol 0 itself, whose
  // name has not been read yet.
  const Bytes b = cat({{2}, u32le(1), {1}, u32le(0), {2}, u32le(1), text("n")});
  DeserializeSession rs = fresh_session();
  auto read = [&] { from_bytes<Sym*>(rs, b); };
  EXPECT_FAILS(read, IoErrorKind::Other, "shared Sym: set key read before its object is decoded");
}

}  // namespace
}  // namespace vorn::graph_serde
