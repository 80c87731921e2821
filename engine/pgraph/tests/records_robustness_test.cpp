// Damaged graph blobs and messages give an error, never a crash: every prefix and every
// single-byte change of a valid one. Run under AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Under LeakSanitizer the sweeps also show that a failed decode frees everything it built.
#include <gtest/gtest.h>


#include "base/log.h"
#include "record_graph_fixture.h"
#include "serde_util.h"


namespace vorn::pgraph {
namespace {

using Bytes = std::vector<uint8_t>;
using graph_serde::DeserializeSession;

// "ok", or the IoError's text; any other exception fails the test.
std::string try_blob(const Bytes& bytes) {
  DeserializeSession ds(graph_serde::StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
  try {
    testing::load<TestGraph>(ds, bytes);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

std::string try_message(const Bytes& bytes) {
  DeserializeSession ds(graph_serde::StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
  try {
    graph_serde::from_bytes<TestGraph>(ds, bytes);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

struct Sample {
  const char* label;
  Bytes bytes;
  std::string (*read)(const Bytes&);
};

std::vector<Sample> samples() {
  testing::Built built;
  graph_serde::SerializeSession ss;
  return {{"blob", testing::store(built.g), try_blob}, {"message", graph_serde::to_bytes(built.g, ss), try_message}};
}

TEST(GraphRecordsRobustness, EveryPrefixFails) {
  log::CaptureSink quiet;  // decoded roots may log their interning
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.label);
    ASSERT_EQ(s.read(s.bytes), "ok");
    for (size_t n = 0; n < s.bytes.size(); ++n)
      EXPECT_NE(s.read(Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(n))), "ok") << n;
  }
}

TEST(GraphRecordsRobustness, ByteChangesNeverCrash) {
  log::CaptureSink quiet;
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.label);
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        if (s.bytes[i] == v) continue;
        Bytes b = s.bytes;
        b[i] = v;
        (void)s.read(b);  // an error or a value; only a crash or another exception fails
      }
    }
  }
}

}  // namespace
}  // namespace vorn::pgraph

namespace vorn::pgraph {
namespace {

// A stored symbol shape of only the alias list: each target is a symbol of no name.
struct BareSymbol {
  std::vector<BareSymbol*> alias_targets;
  friend constexpr auto graph_serde_describe(std::type_identity<BareSymbol>) {
    return graph_serde::record("SymbolCore", graph_serde::field<&BareSymbol::alias_targets>("alias_targets"));
  }
};

TEST(GraphRecordsRobustness, LongAliasListsDecodeInLinearTime) {
  // 60,000 distinct targets, then each of the first 1,000 again as a back reference: the
  // repeats are dropped, the order of first appearance is kept. Deduplicating by scanning the
  // list took quadratic time here (seconds; minutes at blob sizes).
  std::vector<BareSymbol> targets(60'000);
  BareSymbol top;
  for (BareSymbol& t : targets) top.alias_targets.push_back(&t);
  for (size_t i = 0; i < 1'000; ++i) top.alias_targets.push_back(&targets[i]);
  const Bytes bytes = testing::store(&top);
  DeserializeSession ds(graph_serde::StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
  SymbolCore* back = testing::load<SymbolCore*>(ds, bytes);
  ASSERT_EQ(back->alias_count(), 60'000u);
  EXPECT_EQ(back->alias_target(0)->name, "");
  EXPECT_NE(back->alias_target(0), back->alias_target(1));
  EXPECT_EQ(back->alias_target(59'999)->alias_count(), 0u);
}

TEST(SymbolCore, AddAliasTargetsKeepsFirstAppearances) {
  auto arena = graph_serde::StableAlloc::create();
  SymbolCore& s = SymbolCore::create(*arena, "s");
  std::vector<SymbolCore*> t;
  for (int i = 0; i < 40; ++i) t.push_back(&SymbolCore::create(*arena, fmt::format("t{}", i)));
  s.add_alias_target(t[3]);
  std::vector<SymbolCore*> more = {t[0], t[3], t[1], t[0]};
  for (SymbolCore* x : t) more.push_back(x);
  for (const std::span<SymbolCore* const> part : {std::span<SymbolCore* const>(more).first(3),
                                                  std::span<SymbolCore* const>(more).subspan(3)}) {
    s.add_alias_targets(part);  // the first through the scan, the second through the set
  }
  ASSERT_EQ(s.alias_count(), 40u);
  EXPECT_EQ(s.alias_target(0), t[3]);
  EXPECT_EQ(s.alias_target(1), t[0]);
  EXPECT_EQ(s.alias_target(2), t[1]);
  EXPECT_EQ(s.alias_target(3), t[2]);
  EXPECT_EQ(s.alias_target(39), t[39]);
}

}  // namespace
}  // namespace vorn::pgraph
