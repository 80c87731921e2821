/*
 * Checks a growable vector whose elements stay at fixed addresses, built on an arena that supplies
 * both its chunks and the directory of chunk pointers. The tests go from index arithmetic and
 * exact arena use, through address stability, iteration during growth and binary search, to
 * destruction, moves and the fatal size limit. Lifetime tests share one static log pointer: a
 * guard object directs it to its own list, element destructors append their ids, and the test
 * compares the order. That guard has to be declared before the arena and the vectors so that it is
 * destroyed after them.
 */
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph_serde/mem/stable_vec.h"

namespace vorn::graph_serde {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace stable_vec_test {

// Records the order in which instances are destroyed.
struct Tracked {
  // Null when no guard is active; destructors then record nothing.
  static inline std::vector<int>* log = nullptr;
  int id;
  explicit Tracked(int i) : id(i) {}
  // The source gets id -1, which the destructor skips, so a moved value is logged once, by its
  // final holder. Test ids must therefore be zero or greater.
  Tracked(Tracked&& o) noexcept : id(o.id) { o.id = -1; }
  ~Tracked() {
    if (id >= 0 && log != nullptr) log->push_back(id);
  }
};

// Use one at a time, since a second would redirect the shared pointer. Clearing it on destruction
// keeps later element destructors from writing into a dead list.
struct TrackedLog {
  std::vector<int> events;
  TrackedLog() { Tracked::log = &events; }
  ~TrackedLog() { Tracked::log = nullptr; }
};

TEST(StableVecTest, EmptyVector) {
  StableAllocRef arena = StableAlloc::create();
  StableVec<int> v(*arena);
  EXPECT_EQ(v.len(), 0u);
  EXPECT_TRUE(v.is_empty());
  EXPECT_EQ(v.get(0), nullptr);
  EXPECT_EQ(v.directory_capacity(), 0u);
  EXPECT_EQ(v.iter().next(), nullptr);
  for ([[maybe_unused]] int x : v) ADD_FAILURE() << "yielded from an empty vector";
  // The comparator reports equal for whatever it sees, so a result of not found at 0 shows that no
  // element was compared.
  EXPECT_EQ(v.binary_search_by([](int) { return std::strong_ordering::equal; }), (SearchResult{false, 0}));
  EXPECT_EQ(arena->allocator().chunk_count(), 0u);  // neither constructor takes memory
}

TEST(StableVecTest, PositionOfElements) {
  struct Case {
    uint64_t index;
    unsigned k;
    ChunkPos pos;
  };
  // Chunk j holds 2^(k+j) elements and starts at index 2^k * (2^j - 1). For index 27 with k=2,
  // chunk 2 starts at 4 * 3 = 12 and has 16 elements, so the offset is 15, its last slot; index 28
  // opens chunk 3.
  const Case cases[] = {
      {0, 2, {0, 0}},   {3, 2, {0, 3}},   {4, 2, {1, 0}},    {11, 2, {1, 7}},  {12, 2, {2, 0}},
      {27, 2, {2, 15}}, {28, 2, {3, 0}},  {59, 2, {3, 31}},  {60, 2, {4, 0}},  {123, 2, {4, 63}},
      {124, 2, {5, 0}}, {0, 10, {0, 0}},  {1023, 10, {0, 1023}}, {1024, 10, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("index {} with k={}", c.index, c.k));
    EXPECT_EQ(stable_vec_position(c.index, c.k), c.pos);
  }
}

TEST(StableVecTest, ChunkLayoutWhilePushing) {
  // Pushes that start a chunk: index -> (directory slots after, elements in the new chunk,
  // arena bytes the push takes: a new directory if any, then the chunk).
  struct Case {
    size_t index;
    size_t directory_capacity;
    size_t chunk_elements;
    size_t arena_bytes;
  };
  // Index 60 finds all four directory slots taken, so that push places an 8-slot directory of 64
  // bytes and then a chunk of 512, 576 in total. At 124 a slot is still free and just the
  // 1024-byte chunk is added.
  const Case cases[] = {
      {0, 4, 4, 4 * 8 + 4 * 8},     {4, 4, 8, 8 * 8},   {12, 4, 16, 16 * 8},
      {28, 4, 32, 32 * 8},          {60, 8, 64, 8 * 8 + 64 * 8},
      {124, 8, 128, 128 * 8},
  };
  StableAllocRef arena = StableAlloc::create();
  StableVec<uint64_t> v(*arena);
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("push of index {}", c.index));
    while (v.len() < c.index) v.push(next++);
    const size_t chunks = v.chunk_count();
    std::vector<const uint64_t*> before;
    for (size_t j = 0; j < chunks; ++j) before.push_back(v.chunk(j));
    // Taken right before the push, so the difference below covers that push alone; nothing else
    // draws on this arena.
    const size_t placed = arena->allocator().bytes_placed();
    v.push(next++);
    EXPECT_EQ(v.directory_capacity(), c.directory_capacity);
    EXPECT_EQ(v.chunk_count(), chunks + 1);
    EXPECT_EQ(arena->allocator().bytes_placed() - placed, c.arena_bytes);
    EXPECT_EQ(v.get(c.index), v.chunk(chunks));
    for (size_t j = 0; j < chunks; ++j) EXPECT_EQ(v.chunk(j), before[j]);  // copied, not moved
    // The new chunk has room for chunk_elements: the last one is written without a new chunk.
    while (v.len() < c.index + c.chunk_elements) v.push(next++);
    EXPECT_EQ(v.chunk_count(), chunks + 1);
    EXPECT_EQ(v.get(c.index + c.chunk_elements - 1), v.chunk(chunks) + c.chunk_elements - 1);
  }
  for (size_t i = 0; i < v.len(); ++i) ASSERT_EQ(*v.get(i), i);
}

TEST(StableVecTest, WithCapacityChoosesFirstChunk) {
  struct Case {
    uint64_t n;
    unsigned k;
  };
  // k is the exponent of the smallest power of two that holds n, but at least 2: 5 gives 3 (8
  // elements), 1024 gives 10 and 1025 gives 11. The 2^63 case works because asking for a capacity
  // allocates no chunk until something is pushed.
  const Case cases[] = {{0, 2},  {1, 2},  {4, 2},  {5, 3},    {8, 3},          {9, 4},
                        {16, 4}, {17, 5}, {1000, 10}, {1024, 10}, {1025, 11}, {uint64_t{1} << 63, 63}};
  StableAllocRef arena = StableAlloc::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("n={}", c.n));
    EXPECT_EQ(StableVec<int>::with_capacity(*arena, c.n).k(), c.k);
  }
  // The first n pushes fill chunk 0 alone.
  StableVec<int> v = StableVec<int>::with_capacity(*arena, 1000);
  for (int i = 0; i < 1000; ++i) v.push(i);
  EXPECT_EQ(v.chunk_count(), 1u);
  EXPECT_EQ(v.get(999), v.chunk(0) + 999);
}

TEST(StableVecTest, ReferencesSurviveGrowth) {
  StableAllocRef arena = StableAlloc::create();
  StableVec<std::string> v(*arena);
  std::vector<std::string*> refs;
  // Keeps the addresses returned by push while 100000 further elements force many new chunks;
  // relocating strings would break the pointer comparison below.
  for (int i = 0; i < 100; ++i) refs.push_back(&v.push(fmt::format("element {}", i)));
  for (int i = 100; i < 100100; ++i) v.push(fmt::format("element {}", i));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(refs[i], v.get(i));
    ASSERT_EQ(*refs[i], fmt::format("element {}", i));
  }
  EXPECT_EQ(v.len(), 100100u);
  EXPECT_EQ(*v.get(100099), "element 100099");
  EXPECT_EQ(v.get(100100), nullptr);
}

TEST(StableVecTest, IterationYieldsElementsPushedMeanwhile) {
  StableAllocRef arena = StableAlloc::create();
  StableVec<int> v(*arena);
  v.push(1);
  // Each element below 40 appends its double plus one: a worklist drained in one pass.
  std::vector<int> seen;
  for (int x : v) {
    seen.push_back(x);
    if (x < 40) v.push(2 * x + 1);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 7, 15, 31, 63}));

  StableVecIter<int> it = v.iter();
  // The hint counts what is left at the time of the call: 6 at first, 5 after one next(), and 6
  // again once 99 is pushed.
  EXPECT_EQ(it.size_hint(), 6u);
  EXPECT_EQ(*it.next(), 1);
  v.push(99);
  EXPECT_EQ(it.size_hint(), 6u);
  int last = 0;
  while (int* e = it.next()) last = *e;
  EXPECT_EQ(last, 99);
  EXPECT_EQ(it.next(), nullptr);
}

TEST(StableVecTest, BinarySearchFindsLastEqualOrInsertionPoint) {
  StableAllocRef arena = StableAlloc::create();
  StableVec<int> v(*arena);
  for (int x : {1, 2, 2, 2, 3}) v.push(x);
  struct Case {
    int target;
    SearchResult result;
  };
  // On a miss the index is where the target would be inserted, so 0 gives 0 and 4 gives the
  // length, 5. Among equals the last one is reported: 2 sits at 1 to 3 and yields 3.
  const Case cases[] = {{2, {true, 3}}, {0, {false, 0}}, {4, {false, 5}}, {1, {true, 0}}, {3, {true, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("search {}", c.target));
    int probes = 0;
    const SearchResult r = v.binary_search_by([&](int e) {
      ++probes;
      // The element goes on the left; swapping the operands would reverse the search direction.
      return e <=> c.target;
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(probes, 4);  // fixed by the length: no early exit
  }

  // Across chunks, against std::upper_bound on a sorted copy with repeats.
  StableVec<int> big(*arena);
  std::vector<int> plain;
  // Values are even and come in threes (0, 0, 0, 2, 2, 2, ...), so odd targets fall into gaps. The
  // last value is 3332, and larger targets must land at 5000.
  for (int i = 0; i < 5000; ++i) {
    big.push(i / 3 * 2);
    plain.push_back(i / 3 * 2);
  }
  for (int target = -1; target < 3400; ++target) {
    const SearchResult r = big.binary_search_by([&](int e) { return e <=> target; });
    // One past the last equal element, hence the minus 1 for a hit: target 2 has upper 6 and is
    // found at 5, while target 3 also has upper 6 but is a miss at 6.
    const size_t upper = std::upper_bound(plain.begin(), plain.end(), target) - plain.begin();
    const bool present = std::binary_search(plain.begin(), plain.end(), target);
    ASSERT_EQ(r, (SearchResult{present, present ? upper - 1 : upper})) << "target " << target;
  }
}

TEST(StableVecTest, DestroysElementsInIndexOrder) {
  TrackedLog log;
  StableAllocRef arena = StableAlloc::create();
  {
    StableVec<Tracked> v(*arena);
    // Thirteen elements fill chunks of 4 and 8 and leave index 12 alone in the third, so
    // destruction must cross chunk borders and stop at the length, not at the chunk's capacity.
    for (int i = 0; i < 13; ++i) v.emplace(i);  // chunks 0, 1 and 2 (partly filled)
    EXPECT_EQ(v.chunk_count(), 3u);
    EXPECT_TRUE(log.events.empty());
  }
  std::vector<int> expected;
  for (int i = 0; i < 13; ++i) expected.push_back(i);
  EXPECT_EQ(log.events, expected);
}

TEST(StableVecTest, MoveTransfersElementsWithoutMovingThem) {
  TrackedLog log;
  StableAllocRef arena = StableAlloc::create();
  StableVec<Tracked> a(*arena);
  Tracked* first = &a.emplace(0);
  a.emplace(1);
  StableVec<Tracked> b = std::move(a);
  EXPECT_EQ(b.get(0), first);
  EXPECT_EQ(a.len(), 0u);  // NOLINT(bugprone-use-after-move)
  a.emplace(7);            // a moved-from vector is usable
  StableVec<Tracked> c(*arena);
  c.emplace(5);
  c = std::move(b);  // destroys c's own element first
  // Only 5 is logged: elements 0 and 1 have passed through two vector moves without being
  // destroyed, and 7 still lives in a.
  EXPECT_EQ(log.events, (std::vector<int>{5}));
  EXPECT_EQ(c.get(1)->id, 1);
}

TEST(StableVecTest, PushBoxOwnsTheBoxedValue) {
  TrackedLog log;
  StableAllocRef arena = StableAlloc::create();
  {
    StableVec<StableBox<Tracked>> v(*arena);
    // The temporary is moved into the box and then dies with id -1, so the final log holds 4 and 5
    // once each.
    StableBox<Tracked>& box = v.push_box(Tracked(4));
    v.push_box(Tracked(5));
    EXPECT_EQ(box->id, 4);
    EXPECT_EQ((*v.get(1))->id, 5);
  }
  EXPECT_EQ(log.events, (std::vector<int>{4, 5}));
}

TEST(StableVecDeathTest, ChunkBeyondLargestObjectIsLayoutOverflow) {
  StableAllocRef arena = StableAlloc::create();
  struct Case {
    const char* label;
    uint64_t capacity;
  };
  // 8-byte elements allow chunks of up to 2^59 elements.
  const Case cases[] = {{"chunk 0 of 2^60 elements", (uint64_t{1} << 59) + 1},
                        {"chunk 0 of 2^63 elements", uint64_t{1} << 63}};
  // A capacity of 2^59 + 1 rounds up to 2^60 elements, or 2^63 bytes, more than the largest object
  // size. For 2^63 elements the byte count of 2^66 does not even fit in 64 bits. The death
  // statement runs in a child process, so the arena here is unchanged between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DEATH(
        {
          StableVec<uint64_t> v = StableVec<uint64_t>::with_capacity(*arena, c.capacity);
          v.push(1);
        },
        "fatal: layout overflow");
  }
}

}  // namespace stable_vec_test
}  // namespace
}  // namespace vorn::graph_serde
