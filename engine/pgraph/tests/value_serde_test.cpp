// Stored forms of the value records: ImportDir, ModuleHash, GitHash, JobRef, SpanResult.
#include <gtest/gtest.h>

#include "pgraph/job_ref.h"
#include "pgraph/module_env.h"
#include "pgraph/span_flags.h"
#include "serde_util.h"
#include "test_util.h"

namespace vorn::pgraph {

// Older or foreign shapes of the records, written under the same record names.
struct ImportDirNoPath {
  lpath::LogicalRootRef source_root;
  friend constexpr auto graph_serde_describe(std::type_identity<ImportDirNoPath>) {
    using namespace graph_serde;
    // Stored under the name ImportDir so that the top-level name check passes and the decoder gets
    // as far as matching fields.
    return record("ImportDir", field<&ImportDirNoPath::source_root>("source_root"));
  }
};
// Lacks the required source_root and puts an unknown u32 in front of rel_path, so the reader has
// to step over four bytes it has no field for before it reaches a known one.
struct ImportDirNoRoot {
  std::filesystem::path rel_path;
  uint32_t extra = 7;
  friend constexpr auto graph_serde_describe(std::type_identity<ImportDirNoRoot>) {
    using namespace graph_serde;
    return record("ImportDir", field<&ImportDirNoRoot::extra>("extra"), field<&ImportDirNoRoot::rel_path>("rel_path"));
  }
};
// Right record name and field name but 20 bytes instead of 16: fails on the length of the field.
struct HashOf20 {
  std::array<uint8_t, 20> hash{};
  friend constexpr auto graph_serde_describe(std::type_identity<HashOf20>) {
    using namespace graph_serde;
    return record("ModuleHash", field<&HashOf20::hash>("hash"));
  }
};
// Right length but another field name. Fields are matched by name, so the 16 bytes do not count as
// the hash.
struct HashRenamed {
  std::array<uint8_t, 16> digest{};
  friend constexpr auto graph_serde_describe(std::type_identity<HashRenamed>) {
    using namespace graph_serde;
    return record("ModuleHash", field<&HashRenamed::digest>("digest"));
  }
};
// The order in the stream is the one given to record(), branch first, not the order of
// declaration. Brace initialisation still follows the declaration: JobRefV0{"J-1", "dev"} sets
// pretty_id to J-1.
struct JobRefV0 {
  std::string pretty_id;
  std::string branch;
  friend constexpr auto graph_serde_describe(std::type_identity<JobRefV0>) {
    using namespace graph_serde;
    return record("JobRef", field<&JobRefV0::branch>("branch"), field<&JobRefV0::pretty_id>("pretty_id"));
  }
};
// Has no enumerators of its own; the fixed underlying type makes a cast from any uint8_t value
// valid, 14 included.
enum class WideResult : uint8_t {};
constexpr auto graph_serde_describe(std::type_identity<WideResult>) {
  // Declares 15 values, 0 to 14. That makes 14 legal in the stored schema while SpanResult itself
  // does not know it.
  return graph_serde::plain_enum<WideResult, 15>("SpanResult");
}

namespace {

using lpath::LogicalRoot;
using testing::error_of;
using testing::load;
using testing::store;
using testing::store_and_load;
using graph_serde::DeserializeSession;
using graph_serde::GraphSerde;
using graph_serde::LogicalType;
using graph_serde::Source;

// Each test opens one session and keeps using it after failed decodes, so an error must not spoil
// the reads that follow.
DeserializeSession session() { return DeserializeSession(graph_serde::StableAlloc::create()); }

TEST(ImportDirSerde, RoundTripAndEvolution) {
  auto& reg = testing::registry();
  auto root = reg.intern(LogicalRoot::project_uri("host/vs/repo"));
  auto ds = session();
  ImportDir back = store_and_load<ImportDir>(ds, ImportDir{"src/lib", root});
  EXPECT_EQ(back.source_root, root);
  EXPECT_EQ(back.rel_path, "src/lib");

  // A stored ImportDir without rel_path reads with an empty path.
  ImportDir no_path = store_and_load<ImportDir>(ds, ImportDirNoPath{root});
  EXPECT_EQ(no_path.source_root, root);
  EXPECT_TRUE(no_path.rel_path.empty());

  // Without source_root it fails; unknown stored fields are skipped first.
  EXPECT_EQ(error_of([&] { store_and_load<ImportDir>(ds, ImportDirNoRoot{"x", 3}); }),
            "field source_root absent from decoded schema and has no Default");

  // Hands the decoder a bare u32 as the stored type, which skips the check of the top-level record
  // name. Four bytes are supplied, enough for a u32, so the failure is about the type and not
  // about short input.
  LogicalType u32 = LogicalType::uint(4);
  std::vector<uint8_t> four(4, 0);
  Source src = Source::over_bytes(four);
  EXPECT_EQ(error_of([&] { GraphSerde<ImportDir>::deserialize(ds, src, u32); }), "cannot map u32 to struct ImportDir");
}

TEST(ImportDirSerde, SharedReferencesWriteOneBody) {
  auto root = testing::registry().intern(LogicalRoot::project_path("/srv/vs"));
  ImportDir dir{"a", root};
  graph_serde::SerializeSession ss;
  std::vector<ImportDir*> refs = {&dir, &dir};
  std::vector<uint8_t> bytes = graph_serde::to_bytes(refs, ss);
  auto ds = session();
  std::vector<ImportDir*> back = graph_serde::from_bytes<std::vector<ImportDir*>>(ds, bytes);
  ASSERT_EQ(back.size(), 2u);
  // Compares pointers, not contents: two references to one object must come back as two references
  // to one object.
  EXPECT_EQ(back[0], back[1]);
  EXPECT_EQ(back[0]->rel_path, "a");
  // Count, mark 2 + body, then mark 1 + id 0.
  EXPECT_EQ(bytes[4], 2);
  // The count fills bytes 0 to 3, which puts the first mark at byte 4. The second reference takes
  // five bytes in all: the mark and a four-byte id.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 5, bytes.end()), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
  ds.drop_cached<ImportDir>();
}

TEST(HashSerde, InlineBytesAndErrors) {
  auto ds = session();
  ModuleHash mh;
  // Sixteen different values, so that a swapped or shifted byte would show.
  for (uint8_t i = 0; i < 16; ++i) mh.bytes[i] = i;
  EXPECT_EQ(store_and_load<ModuleHash>(ds, mh), mh);
  GitHash gh = GitHash::blob("hello\n");
  EXPECT_EQ(store_and_load<GitHash>(ds, gh), gh);
  // Inline: the data stream of a hash is its bytes alone.
  graph_serde::SerializeSession ss;
  EXPECT_EQ(graph_serde::to_bytes(mh, ss), std::vector<uint8_t>(mh.bytes.begin(), mh.bytes.end()));

  EXPECT_EQ(error_of([&] { store_and_load<ModuleHash>(ds, HashOf20{}); }), "cannot map bytes(20) to bytes len 16");
  EXPECT_EQ(error_of([&] { store_and_load<ModuleHash>(ds, HashRenamed{}); }),
            "field hash absent from decoded schema and has no Default");
  // The top-level record names must agree.
  EXPECT_EQ(error_of([&] { store_and_load<GitHash>(ds, HashRenamed{}); }),
            "schema decode: top-level type ModuleHash does not match predefined GitHash");
  // The source is empty, so the expected message can only come from comparing types before any
  // byte is read.
  LogicalType str = LogicalType::of(graph_serde::Kind::Str);
  std::vector<uint8_t> none;
  Source src = Source::over_bytes(none);
  EXPECT_EQ(error_of([&] { GraphSerde<GitHash>::deserialize(ds, src, str); }), "cannot map str to struct GitHash");
}

TEST(JobRefSerde, RoundTripAndDefaults) {
  auto ds = session();
  JobRef j;
  // Each field gets a value other than its default, so one that was lost on the way would make the
  // comparison fail.
  j.id = Uuid::new_v4();
  j.pretty_id = "J-7";
  j.branch = "main";
  j.profile_uri = "ci://p";
  j.git_hash = "abc";
  j.user_id = "u";
  // The 5 nanoseconds check that the part below a second survives.
  j.start_time = UtcTime(std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(5));
  j.version = "9";
  EXPECT_EQ(store_and_load<JobRef>(ds, j), j);

  // Only two fields stored (in another order): the rest take their defaults.
  JobRef old = store_and_load<JobRef>(ds, JobRefV0{"J-1", "dev"});
  EXPECT_EQ(old.pretty_id, "J-1");
  EXPECT_EQ(old.branch, "dev");
  EXPECT_TRUE(old.id.is_nil());
  EXPECT_EQ(old.version, "");
  EXPECT_EQ(old.start_time, UtcTime{});
  // The caller passes in the current time. start_time is at its default of zero and now is 240
  // hours later, which gives 10 days.
  EXPECT_EQ(old.fmt_age(UtcTime(std::chrono::hours(24 * 10))), "10d ago");

  // A stored empty option reads as the default JobRef.
  graph_serde::Schema schema = graph_serde::Schema::of<std::optional<JobRef>>();
  // The single byte 0 is the mark for an empty option. JobRef can take it because it has a
  // default; SpanResult, which has none, refuses the same mark in the next test.
  std::vector<uint8_t> zero = {0};
  Source src = Source::over_bytes(zero);
  EXPECT_EQ(GraphSerde<JobRef>::deserialize(ds, src, schema.root()), JobRef{});
}

TEST(SpanResultSerde, EnumRules) {
  auto ds = session();
  for (uint8_t i = 0; i < kSpanResultCount; ++i)
    EXPECT_EQ(store_and_load<SpanResult>(ds, static_cast<SpanResult>(i)), static_cast<SpanResult>(i));
  graph_serde::SerializeSession ss;
  // An enum value takes one byte, the discriminant itself.
  EXPECT_EQ(graph_serde::to_bytes(SpanResult::Timeout, ss), std::vector<uint8_t>{13});

  // 14 passes the stored schema and fails only when mapped to SpanResult. The 20 further down
  // fails a step earlier, since the stored schema does not list it either.
  EXPECT_EQ(error_of([&] { store_and_load<SpanResult>(ds, static_cast<WideResult>(14)); }),
            "enum SpanResult: unknown discriminant 14 and enum has no Default");

  // opt and shared below are built from pointers to the root of this schema, so it has to outlive
  // them.
  graph_serde::Schema own = graph_serde::Schema::of<SpanResult>();
  // Decodes handwritten bytes against a handmade stored type. The bytes are taken by value, so the
  // buffer lives until the read is over.
  auto decode = [&](const LogicalType& stored, std::vector<uint8_t> bytes) {
    Source src = Source::over_bytes(bytes);
    return GraphSerde<SpanResult>::deserialize(ds, src, stored);
  };
  EXPECT_EQ(error_of([&] { decode(own.root(), {20}); }), "enum SpanResult: discriminant 20 not in decoded schema");
  LogicalType opt = LogicalType::option(&own.root());
  // Mark 1 says a value follows, and 4 is its discriminant.
  EXPECT_EQ(decode(opt, {1, 4}), SpanResult::SkippedInCode);
  EXPECT_EQ(error_of([&] { decode(opt, {0}); }), "decoded None maps to a target that has no Default");
  EXPECT_EQ(error_of([&] { decode(opt, {3}); }), "option: unexpected mark 3");
  LogicalType shared{.kind = graph_serde::Kind::SharedRef, .inner = &own.root()};
  // Mark 2 brings the body along, so it can be read straight into a plain enum. Mark 1 only points
  // back to an earlier body, which an inline target cannot use.
  EXPECT_EQ(decode(shared, {2, 5}), SpanResult::Killed);
  EXPECT_EQ(error_of([&] { decode(shared, {1, 0, 0, 0, 0}); }), "shared back-reference cannot map to an inline type");
  EXPECT_EQ(error_of([&] { decode(shared, {9}); }), "shared ref: unexpected mark 9");
  LogicalType u8 = LogicalType::uint(1);
  EXPECT_EQ(error_of([&] { decode(u8, {1}); }), "cannot map u8 to enum SpanResult");
}

}  // namespace
}  // namespace vorn::pgraph
