/*
 * Exercises a hash map and set that keep insertion order, with entries in an arena and a separate
 * index table that maps hash slots to entry numbers. Since the table holds numbers and not
 * entries, it can be rebuilt larger or with wider slots while the entries stay where they are; the
 * tests check the exact points where that happens and that old references survive it. Others
 * compare the map with std::unordered_map, follow destruction through a log, and check the bytes
 * each kind of key feeds to the hash. A key that is already present keeps its first value
 * throughout.
 */
#include <array>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/siphash.h"
#include "graph_serde/mem/stable_map.h"

namespace vorn::graph_serde {
namespace {

using Width = SparseIndices::Width;

// Records destruction order; ids below zero are moved-from shells.
struct Tracked {
  // Null means that nothing is recorded.
  static inline std::vector<int>* log = nullptr;
  int id;
  explicit Tracked(int i) : id(i) {}
  // Marks the source as a shell, so a value that moves several times is logged once, by its last
  // holder.
  Tracked(Tracked&& o) noexcept : id(o.id) { o.id = -1; }
  ~Tracked() {
    if (id >= 0 && log != nullptr) log->push_back(id);
  }
};

// Declare it before the arena and the map, so that it is destroyed last and their values can still
// be logged. Its destructor unhooks the log, and later Tracked objects do not write into a dead
// vector.
struct TrackedLog {
  std::vector<int> events;
  TrackedLog() { Tracked::log = &events; }
  ~TrackedLog() { Tracked::log = nullptr; }
};

// Stands in for a symbol record kept in sets by name.
struct Symbol {
  std::string name;
  int id;
};
// Just the name goes in, so records with different ids but the same name count as one key.
std::string_view stable_key_name(const Symbol& s) { return s.name; }

// Different numbers give different keys. Negative ones work too, as "key--1", and serve as keys
// that were not inserted.
std::string key_text(int i) { return fmt::format("key-{}", i); }

// Every entry number stands in exactly one slot.
template <class Map>
void expect_indices_consistent(const Map& map) {
  const SparseIndices& ix = map.indices();
  // One counter per entry. A zero at the end is an entry no lookup can reach, a two is an entry
  // listed twice.
  std::vector<int> seen(map.len(), 0);
  for (size_t pos = 0; pos < ix.slot_count(); ++pos) {
    const uint32_t e = ix.slot(pos);
    if (e == SparseIndices::kEmpty) continue;
    // Has to stop here on failure, since the number is used as an index on the next line.
    ASSERT_LT(e, map.len());
    ++seen[e];
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "entry " << i;
  // With 16 slots the limit is 13 entries: 13 * 4 = 52 and 16 * 3 + 4 = 52.
  EXPECT_LE(map.len() * 4, ix.slot_count() * 3 + 4);  // at most 3/4 full plus the newest
}

TEST(StableMapTest, EmptyMapFindsNothing) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, int> map(*arena);
  EXPECT_EQ(map.len(), 0u);
  EXPECT_EQ(map.get("a"), nullptr);
  EXPECT_EQ(map.get(""), nullptr);
  EXPECT_FALSE(map.contains_key("a"));
  EXPECT_EQ(map.find_entry("a"), std::nullopt);
  EXPECT_EQ(map.get_key_value("a"), nullptr);
  EXPECT_EQ(map.indices().slot_count(), 16u);
  EXPECT_EQ(map.indices().width(), Width::U8);
  // The map already reports 16 slots, yet the arena has no chunk: making a map takes no arena
  // memory before the first insertion.
  EXPECT_EQ(arena->allocator().chunk_count(), 0u);
}

TEST(StableMapTest, InsertingAPresentKeyKeepsTheStoredEntry) {
  TrackedLog log;
  StableAllocRef arena = StableAlloc::create();
  {
    // The inner scope ends the map while the log and the arena still live, so its destruction can
    // be checked afterwards.
    StableMap<std::string, Tracked> map(*arena);
    auto [first, added] = map.insert_check("a", Tracked(1));
    EXPECT_TRUE(added);
    map.insert("b", Tracked(2));
    auto [again, added_again] = map.insert_check("a", Tracked(3));
    EXPECT_FALSE(added_again);
    // Compares addresses: the caller gets the stored value itself, not a copy of it.
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(again.id, 1);
    EXPECT_EQ(log.events, (std::vector<int>{3}));  // the given value is gone already
    EXPECT_EQ(map.len(), 2u);
    std::vector<std::string> order;
    for (auto& [key, value] : map) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(map.find_entry("b"), 1u);
  }
  // Index table first, then entries in entry order.
  EXPECT_EQ(log.events, (std::vector<int>{3, 1, 2}));
}

TEST(StableMapTest, InsertBoxWithPresentKeyTakesNoArenaMemory) {
  TrackedLog log;
  StableAllocRef arena = StableAlloc::create();
  {
    StableMap<std::string_view, StableBox<Tracked>> map(*arena);
    // A string_view key owns no text, so the text has to outlive the map; interning puts it in the
    // same arena.
    StableBox<Tracked>& stored = map.insert_box(arena->intern_str("span"), Tracked(1));
    EXPECT_EQ(stored->id, 1);
    const size_t placed = arena->allocator().bytes_placed();
    StableBox<Tracked>& again = map.insert_box("span", Tracked(2));
    EXPECT_EQ(&again, &stored);
    EXPECT_EQ(again->id, 1);
    // The key has to be looked up before the value is boxed, or each refused insertion would leave
    // a dead box in the arena.
    EXPECT_EQ(arena->allocator().bytes_placed(), placed);
    EXPECT_EQ(log.events, (std::vector<int>{2}));
  }
  EXPECT_EQ(log.events, (std::vector<int>{2, 1}));  // the map owns the boxed value
}

TEST(StableMapTest, GetOrInsertWithCallsProducerOnlyWhenAbsent) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, int> map(*arena);
  int calls = 0;
  const std::string text = "fixture";
  // The first run gives 1 * 10 = 10. A second run would give 20 and raise `calls`, so both would
  // show up below.
  int& v = map.get_or_insert_with(std::string_view(text), [&] { return ++calls * 10; });
  EXPECT_EQ(v, 10);
  const auto* stored = map.get_key_value("fixture");
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored->key.data(), text.data());  // an owned copy of the key
  EXPECT_EQ(&map.get_or_insert_with("fixture", [&] { return ++calls * 10; }), &v);
  EXPECT_EQ(calls, 1);
}

TEST(StableMapTest, GrowthAndWideningFromANewMap) {
  // Insertion number -> table after it. Only the points where the table changes.
  struct Step {
    size_t insertion;
    size_t slots;
    Width width;
  };
  // The table doubles when an insertion finds it more than three quarters full. At 16 slots that
  // limit is 12: the 13th insertion still finds 12 entries, the 14th finds 13 and makes 32 slots.
  // Width changes on its own: the 256th entry has number 255 and the 65536th has 65535, the first
  // numbers that the narrower slots do not take, and the slot count stays the same at both.
  const Step expected[] = {
      {1, 16, Width::U8},          {14, 32, Width::U8},          {26, 64, Width::U8},
      {50, 128, Width::U8},        {98, 256, Width::U8},         {194, 512, Width::U8},
      {256, 512, Width::U16},      {386, 1024, Width::U16},      {770, 2048, Width::U16},
      {1538, 4096, Width::U16},    {3074, 8192, Width::U16},     {6146, 16384, Width::U16},
      {12290, 32768, Width::U16},  {24578, 65536, Width::U16},   {49154, 131072, Width::U16},
      {65536, 131072, Width::U32}, {98306, 262144, Width::U32},
  };
  StableAllocRef arena = StableAlloc::create();
  StableMap<uint64_t*, uint32_t> map(*arena);
  // One element more than needed, because `n` starts at 1. The keys are addresses into this
  // vector, so it must not be resized during the test.
  std::vector<uint64_t> objects(100001);
  std::vector<Step> seen;
  for (size_t n = 1; n <= 100000; ++n) {
    const size_t slots = map.indices().slot_count();
    const Width width = map.indices().width();
    map.insert(&objects[n], static_cast<uint32_t>(n));
    // Records a point just when the slots or the width changed, with the first insertion as the
    // starting row.
    if (n == 1 || map.indices().slot_count() != slots || map.indices().width() != width)
      seen.push_back({n, map.indices().slot_count(), map.indices().width()});
    if (n == 13) {
      EXPECT_EQ(map.indices().slot_count(), 16u);
    }
    // The fullest each width gets before the next insertion widens it, so the highest number it
    // can hold is in use.
    if (n == 255 || n == 65535) {
      SCOPED_TRACE(fmt::format("{} entries", n));
      EXPECT_EQ(map.indices().width(), n == 255 ? Width::U8 : Width::U16);
      expect_indices_consistent(map);
    }
  }
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(fmt::format("insertion {}", expected[i].insertion));
    EXPECT_EQ(seen[i].insertion, expected[i].insertion);
    EXPECT_EQ(seen[i].slots, expected[i].slots);
    EXPECT_EQ(seen[i].width, expected[i].width);
  }
  // Every entry is still found, and iteration keeps insertion order.
  expect_indices_consistent(map);
  uint32_t expected_value = 1;
  for (auto& [key, value] : map) {
    ASSERT_EQ(value, expected_value);
    ASSERT_EQ(map.find_entry(key), expected_value - 1);
    ++expected_value;
  }
}

TEST(StableMapTest, WithCapacitySizing) {
  struct Case {
    size_t n;
    size_t slots;
    Width width;
  };
  // The slot count is the smallest power of two, from 16 up, that `n` fills to at most three
  // quarters: 12 of 16 fits, 13 needs 32, and 48 of 64 fits. The width changes one entry sooner
  // than in a growing map: a capacity of 255 gets U16, while a map that grew to 255 entries still
  // has U8.
  const Case cases[] = {
      {0, 16, Width::U8},     {1, 16, Width::U8},     {12, 16, Width::U8},          {13, 32, Width::U8},
      {48, 64, Width::U8},    {254, 512, Width::U8},  {255, 512, Width::U16},       {65534, 131072, Width::U16},
      {65535, 131072, Width::U32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("n={}", c.n));
    const SparseIndices ix = SparseIndices::with_capacity(c.n);
    EXPECT_EQ(ix.slot_count(), c.slots);
    EXPECT_EQ(ix.width(), c.width);
    for (size_t pos = 0; pos < ix.slot_count(); ++pos) ASSERT_EQ(ix.slot(pos), SparseIndices::kEmpty);
  }
}

TEST(StableMapTest, WithCapacityFitsWithoutRebuilding) {
  StableAllocRef arena = StableAlloc::create();
  // The sizes sit on both sides of the edges: 12 and 13 for slots, 254 and 255 or 65534 and 65535
  // for width.
  for (size_t n : {size_t{1}, size_t{12}, size_t{13}, size_t{47}, size_t{100}, size_t{254}, size_t{255},
                   size_t{1000}, size_t{65534}, size_t{65535}, size_t{70000}}) {
    SCOPED_TRACE(fmt::format("n={}", n));
    auto map = StableMap<std::string, size_t>::with_capacity(n, *arena);
    const size_t slots = map.indices().slot_count();
    const Width width = map.indices().width();
    for (size_t i = 0; i < n; ++i) map.insert(key_text(static_cast<int>(i)), i);
    EXPECT_EQ(map.indices().slot_count(), slots);
    EXPECT_EQ(map.indices().width(), width);
    EXPECT_EQ(map.iter().chunk_count(), 1u);  // the entries too fit one chunk
  }
}

TEST(StableMapTest, RebuiltTableEqualsFreshInsertion) {
  // A map grown to 100 entries has 256 slots, the table with_capacity(100) makes: both hold
  // the layout that inserting the keys in order gives.
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, int> grown(*arena);
  auto sized = StableMap<std::string, int>::with_capacity(100, *arena);
  for (int i = 0; i < 100; ++i) {
    grown.insert(key_text(i), i);
    sized.insert(key_text(i), i);
  }
  // Has to hold before the loop, which uses positions of one table in the other. The grown map was
  // rebuilt at insertions 14, 26, 50 and 98. Colliding keys are placed according to who came
  // first, so each rebuild must go through the entries in order to end up with this layout.
  ASSERT_EQ(grown.indices().slot_count(), sized.indices().slot_count());
  for (size_t pos = 0; pos < grown.indices().slot_count(); ++pos)
    ASSERT_EQ(grown.indices().slot(pos), sized.indices().slot(pos)) << "slot " << pos;
}

TEST(StableMapTest, ReferencesSurviveThousandsOfInsertions) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, std::string> map(*arena);
  // Holds addresses of keys and values from the first fifty entries. They stay valid because more
  // entries mean more storage, not moved storage.
  std::vector<std::pair<const std::string*, std::string*>> refs;
  for (int i = 0; i < 50; ++i) {
    std::string& v = map.insert(key_text(i), fmt::format("value {}", i));
    refs.emplace_back(&map.get_key_value(key_text(i))->key, &v);
  }
  for (int i = 50; i < 70000; ++i) map.insert(key_text(i), "x");  // through both widenings
  EXPECT_EQ(map.indices().width(), Width::U32);
  for (int i = 0; i < 50; ++i) {
    const auto* e = map.get_key_value(key_text(i));
    ASSERT_EQ(&e->key, refs[i].first);
    ASSERT_EQ(&e->value, refs[i].second);
    ASSERT_EQ(*refs[i].second, fmt::format("value {}", i));
  }
}

TEST(StableMapTest, AgreesWithUnorderedMapOnRandomKeys) {
  // A fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> pick(0, 60000);  // repeats are common
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, int> map(*arena);
  std::unordered_map<std::string, int> oracle;
  std::vector<std::string> order;
  for (int i = 0; i < 100000; ++i) {
    std::string key = key_text(pick(rng));
    auto [value, added] = map.insert_check(key, i);
    auto [it, oracle_added] = oracle.try_emplace(key, i);
    ASSERT_EQ(added, oracle_added) << key;
    ASSERT_EQ(value, it->second) << key;  // the first value stays
    if (added) order.push_back(key);
  }
  ASSERT_EQ(map.len(), oracle.size());
  // Probes below 0 and above 60000 are outside the range drawn from and must be absent. Those
  // inside may or may not have been drawn, and the oracle decides.
  for (int probe = -100; probe < 61000; ++probe) {
    const std::string key = key_text(probe);
    const int* v = map.get(key);
    auto it = oracle.find(key);
    ASSERT_EQ(v != nullptr, it != oracle.end()) << key;
    if (v != nullptr) {
      ASSERT_EQ(*v, it->second);
    }
  }
  size_t i = 0;
  for (auto& [key, value] : map) ASSERT_EQ(key, order[i++]);
  expect_indices_consistent(map);
}

TEST(StableMapTest, U128KeysAgreeWithUnorderedMap) {
  std::mt19937_64 rng(7);
  StableAllocRef arena = StableAlloc::create();
  StableMap<u128, uint64_t> map(*arena);
  std::unordered_map<uint64_t, uint64_t> by_low;  // low halves are distinct below
  for (uint64_t i = 0; i < 20000; ++i) {
    // The high half takes just four values, so the low half has to tell the keys apart. The
    // product stays far below 2^64 for these `i`, so no two are equal. High half 9, looked up at
    // the end, cannot occur.
    const u128 key = u128_from_halves(rng() % 4, i * 2654435761u);
    map.insert(key, i);
    by_low.emplace(u128_lo(key), i);
    map.insert(key, i + 1);  // kept first
  }
  ASSERT_EQ(map.len(), 20000u);
  for (auto& [key, value] : map) ASSERT_EQ(by_low.at(u128_lo(key)), value);
  EXPECT_EQ(map.get(u128_from_halves(9, 0)), nullptr);
}

TEST(StableMapTest, AddressKeysCompareIdentity) {
  StableAllocRef arena = StableAlloc::create();
  const std::string a = "same", b = "same";
  StableMap<const std::string*, int> map(*arena);
  EXPECT_TRUE(map.insert_check(&a, 1).second);
  EXPECT_TRUE(map.insert_check(&b, 2).second);   // equal contents, another object
  EXPECT_FALSE(map.insert_check(&a, 3).second);  // the same object again
  EXPECT_EQ(map.len(), 2u);
  // Finds the value stored for `b`, although `a` has the same text and came first.
  EXPECT_EQ(*map.get(&b), 2);

  StableSet<const std::string*> set(*arena);
  EXPECT_TRUE(set.insert(&a));
  EXPECT_FALSE(set.insert(&a));
  EXPECT_TRUE(set.contains(&a));
  EXPECT_FALSE(set.contains(&b));
}

TEST(StableSetTest, SymbolsByNameKeepTheFirstOfEachName) {
  StableAllocRef arena = StableAlloc::create();
  const Symbol f1{"f", 1}, g{"g", 2}, f2{"f", 3};
  StableSet<const Symbol*, NameKey<Symbol>> defs(*arena);
  EXPECT_TRUE(defs.insert(&f1));
  EXPECT_TRUE(defs.insert(&g));
  EXPECT_FALSE(defs.insert(&f2));
  EXPECT_EQ(defs.len(), 2u);
  const Symbol* const* found = defs.get("f");  // a plain name finds the record
  ASSERT_NE(found, nullptr);
  // The third record did not replace the first one of its name; the set still holds `f1`.
  EXPECT_EQ(*found, &f1);
  EXPECT_TRUE(defs.contains("g"));
  EXPECT_FALSE(defs.contains("h"));
  std::vector<int> ids;
  for (const Symbol* s : defs) ids.push_back(s->id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  // A record must hash exactly like its bare name, or the lookup with "f" above would search from
  // another slot.
  EXPECT_EQ(NameKey<Symbol>::hash(NameKey<Symbol>::form(&f1)), hash_key("f"));
}

TEST(StableSetTest, WithCapacityAndIterationOrder) {
  StableAllocRef arena = StableAlloc::create();
  auto set = StableSet<std::string>::with_capacity(300, *arena);
  // 300 entries need numbers beyond one byte, so the width is chosen at once and not by a later
  // rebuild.
  EXPECT_EQ(set.map().indices().width(), Width::U16);
  for (int i = 299; i >= 0; --i) set.insert(key_text(i));
  EXPECT_FALSE(set.insert(key_text(7)));
  // The keys went in from 299 down to 0, so this order can come from insertion but not from
  // sorting.
  int expected = 299;
  for (const std::string& k : set) ASSERT_EQ(k, key_text(expected--));
  EXPECT_EQ(*set.get("key-7"), "key-7");
}

TEST(StableMapTest, KeyHashesFollowTheirByteForms) {
  const uint8_t ff[] = {0xFF};
  EXPECT_EQ(hash_key(""), siphash13(std::span<const uint8_t>(ff)));  // the empty string is one byte
  // A string is hashed as its bytes followed by 0xFF, and all string types must agree on that for
  // lookups across them to work.
  const uint8_t abc_ff[] = {'a', 'b', 'c', 0xFF};
  EXPECT_EQ(hash_key(std::string_view("abc")), siphash13(std::span<const uint8_t>(abc_ff)));
  EXPECT_EQ(hash_key(std::string("abc")), hash_key("abc"));

  // An invented address, hashed as eight bytes with the lowest first; it is not dereferenced.
  const auto* addr = reinterpret_cast<const void*>(uintptr_t{0x0102030405060708});
  const uint8_t addr_le[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(hash_key(addr), siphash13(std::span<const uint8_t>(addr_le)));

  const u128 digest = u128_from_halves(0x1112131415161718, 0x0102030405060708);
  const std::array<uint8_t, 16> digest_le = u128_to_le_bytes(digest);
  EXPECT_EQ(hash_key(digest), siphash13(std::span<const uint8_t>(digest_le)));

  // "a/b": run "a", w = rotr(0 + 1, 2); run "b", w = rotr(w + 1, 2); then w as 8 bytes.
  SipHasher13 h;
  h.write(std::string_view("a"));
  // The separator is not hashed; the run lengths stand in for it. Here `w` becomes 2^62, and after
  // the second run (2^62 + 1) rotated by 2 is 2^60 + 2^62.
  uint64_t w = std::rotr(uint64_t{1}, 2);
  h.write(std::string_view("b"));
  w = std::rotr(w + 1, 2);
  h.write_u64_le(w);
  EXPECT_EQ(hash_key(PathView("a/b")), h.finish());
}

TEST(StableMapTest, EmptyStringIsAnOrdinaryKey) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string_view, int> map(*arena);
  map.insert("", 1);
  map.insert("x", 2);
  EXPECT_EQ(*map.get(""), 1);
  // An empty key is neither a sign for a free slot nor for a missing key, so a second insertion
  // finds the first.
  EXPECT_FALSE(map.insert_check("", 5).second);
}

TEST(StableMapTest, PathKeysCompareByComponents) {
  struct Case {
    const char* label;
    const char* a;
    const char* b;
    bool equal;
  };
  // Repeated and trailing separators and single dots inside a path are skipped. A dot that opens a
  // relative path counts as a component, and a double dot is compared as it stands, not resolved.
  const Case cases[] = {
      {"identical", "src/pkg/mod.py", "src/pkg/mod.py", true},
      {"doubled separator", "src/pkg/mod.py", "src//pkg/mod.py", true},
      {"inner single dot", "src/pkg/mod.py", "src/./pkg/mod.py", true},
      {"trailing separator", "src/pkg", "src/pkg/", true},
      {"trailing single dot", "src/pkg", "src/pkg/.", true},
      {"leading single dot", "src/pkg", "./src/pkg", false},
      {"double dot counts", "src/pkg", "src/../src/pkg", false},
      {"rooted and relative", "/src/pkg", "src/pkg", false},
      {"dot after root", "/src/pkg", "/./src/pkg", true},
      {"dot-prefixed name", "src/.pkg", "src/pkg", false},
      {"different last run", "src/pkg/a", "src/pkg/b", false},
      {"run boundaries matter", "ab/c", "a/bc", false},
  };
  StableAllocRef arena = StableAlloc::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(path_components_equal(c.a, c.b), c.equal);
    // Equal keys must have equal hashes, or the map would miss them. Unequal ones may collide by
    // chance, so nothing is asked of them here.
    if (c.equal) {
      EXPECT_EQ(hash_key(PathView(c.a)), hash_key(PathView(c.b)));
    }
    StableMap<std::filesystem::path, int> map(*arena);
    map.insert(std::filesystem::path(c.a), 1);
    EXPECT_EQ(map.contains_key(c.b), c.equal);
    EXPECT_EQ(map.insert_check(std::filesystem::path(c.b), 2).second, !c.equal);
  }
  // "ab/c" and "a/bc" write the same bytes; the mixed run lengths tell them apart.
  EXPECT_NE(hash_key(PathView("ab/c")), hash_key(PathView("a/bc")));
}

TEST(StableMapTest, PathMapOwnsKeysMadeFromForms) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::filesystem::path, int> files(*arena);
  files.get_or_insert_with("src//a.py", [] { return 1; });
  // The other spelling has the same components, so the producer is not called and the first value,
  // 1, comes back.
  EXPECT_EQ(files.get_or_insert_with("src/a.py", [] { return 2; }), 1);
  EXPECT_EQ(files.iter().get(0)->key, std::filesystem::path("src//a.py"));
}

TEST(StableMapTest, IterationWhileInserting) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, int> map(*arena);
  map.insert("a", 0);
  std::vector<std::string> seen;
  // The loop has to notice entries added while it runs, so its end cannot be fixed at the start.
  // `key` and `value` refer to entries that stay in place when the table is rebuilt, here at the
  // 14th and 26th entry.
  for (auto& [key, value] : map) {
    seen.push_back(key);
    // Each entry adds one with a longer key, from "a" with 0 up to "a" and thirty x's with 30,
    // where the chain stops: 31 entries.
    if (value < 30) map.insert(key + "x", value + 1);  // rebuilds the table on the way
  }
  EXPECT_EQ(seen.size(), 31u);
  EXPECT_EQ(seen.back(), "a" + std::string(30, 'x'));
  int sum = 0;
  for (int v : map.values()) sum += v;
  // 0 + 1 + ... + 30 = 465, which also shows that `values()` visits each entry once.
  EXPECT_EQ(sum, 30 * 31 / 2);
}

TEST(StableMapTest, MovedMapKeepsEntriesAndTheSourceStaysUsable) {
  StableAllocRef arena = StableAlloc::create();
  StableMap<std::string, int> a(*arena);
  int* one = &a.insert("one", 1);
  StableMap<std::string, int> b = std::move(a);
  // The entry changed owner but not address, so pointers taken before the move still hold.
  EXPECT_EQ(b.get("one"), one);
  EXPECT_EQ(a.len(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.get("one"), nullptr);
  a.insert("two", 2);
  EXPECT_EQ(*a.get("two"), 2);

  StableMap<std::string, int> c(*arena);
  c.insert("three", 3);
  // Assignment first has to give up what `c` held: "three" is gone afterwards.
  c = std::move(b);
  EXPECT_EQ(c.get("one"), one);
  EXPECT_EQ(c.get("three"), nullptr);
  // The source of a move assignment is an ordinary empty map again and can grow through several
  // rebuilds.
  for (int i = 0; i < 100; ++i) b.insert(key_text(i), i);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.len(), 100u);
  EXPECT_EQ(*b.get("key-99"), 99);
}

}  // namespace
}  // namespace vorn::graph_serde
