/*
 * Drives a `StableAlloc` through placement, interning, boxes and handle counting, and checks the
 * addresses, contents and counters that come back. Each test creates its own arena, so chunk and
 * byte counts start afresh. The one state shared between tests is the static destructor counter in
 * `Counted`, which the tests reading it reset first. Memory tests fill blocks and read them back,
 * ownership tests compare destructor counts before and after a scope ends, and the death tests
 * expect the process to stop with a given message.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph_serde/mem/stable_alloc.h"

namespace vorn::graph_serde {
namespace {

bool aligned(const void* p, size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

// Counts destructor runs; owns nothing, so values the arena never destroys do not leak.
struct Counted {
  static inline int destroyed = 0;
  int value;
  explicit Counted(int v) : value(v) {}
  // Marks the source with -1 so that destroying a moved-from temporary is not counted.
  // `Counted(7)` passed to `alloc` leaves such a husk behind; only the object still holding 7
  // would raise the counter. Test values must therefore be zero or more.
  Counted(Counted&& o) noexcept : value(o.value) { o.value = -1; }
  ~Counted() {
    if (value >= 0) ++destroyed;
  }
};

TEST(ArenaTest, TakesNoChunkUntilFirstPlacement) {
  StableAllocRef arena = StableAlloc::create();
  EXPECT_EQ(arena->allocator().chunk_count(), 0u);
  EXPECT_EQ(arena->holders(), 1u);
  // Even a zero-byte request takes the first chunk.
  arena->alloc_layout(0, 8);
  EXPECT_EQ(arena->allocator().chunk_count(), 1u);
}

TEST(ArenaTest, HandlesCountHolders) {
  StableAllocRef a = StableAlloc::create();
  {
    StableAllocRef b = a;
    StableAllocRef c(*a);  // from a plain reference
    EXPECT_EQ(a->holders(), 3u);
    EXPECT_EQ(b.get(), c.get());
    // A move hands over the holder instead of adding one: before it `a`, `b` and `c` count, after
    // it `a`, `c` and `moved`, so the total stays 3.
    StableAllocRef moved = std::move(b);
    EXPECT_EQ(a->holders(), 3u);
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): moved-from handles are empty
  }
  EXPECT_EQ(a->holders(), 1u);
  a.reset();
  EXPECT_FALSE(a);
}

TEST(ArenaTest, AllocLayoutHonoursSizeAndAlignment) {
  struct Case {
    const char* label;
    size_t size;
    size_t align;
  };
  const Case cases[] = {
      {"24 bytes, 16-aligned", 24, 16},
      {"zero bytes, 8-aligned", 0, 8},
      {"one byte", 1, 1},
      {"odd size, 4-aligned", 3, 4},
      {"page-aligned", 100, 4096},
      {"larger than a regular chunk", 10u << 20, 64},
      {"zero bytes, 64-aligned", 0, 64},
  };
  StableAllocRef arena = StableAlloc::create();
  arena->alloc_layout(1, 1);  // leave the position unaligned
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* p = arena->alloc_layout(c.size, c.align);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, c.align));
    // Zero-size blocks must still be non-null and aligned, but have no byte to write.
    if (c.size != 0) std::memset(p, 0xAB, c.size);  // the whole block is writable
  }
}

TEST(ArenaTest, BlocksNeverMoveOrOverlap) {
  StableAllocRef arena = StableAlloc::create();
  std::vector<std::pair<uint8_t*, size_t>> blocks;
  for (size_t i = 0; i < 5000; ++i) {
    // Sizes run from 0 to 699, and every 97th block gets 100000 bytes more: i = 97 gives 3589 %
    // 700 + 100000 = 100089. Alignments cycle from 1 to 64. The total is about 7 MB, enough to
    // need several chunks.
    const size_t size = (i * 37) % 700 + (i % 97 == 0 ? 100000 : 0);
    auto* p = static_cast<uint8_t*>(arena->alloc_layout(size, size_t{1} << (i % 7)));
    std::memset(p, static_cast<int>(i & 0xFF), size);
    blocks.emplace_back(p, size);
  }
  EXPECT_GT(arena->allocator().chunk_count(), 1u);
  // Reading back starts only after the last placement, so damage done to an early block by a much
  // later one still shows.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto [p, size] = blocks[i];
    for (size_t j = 0; j < size; ++j) {
      if (p[j] != static_cast<uint8_t>(i & 0xFF)) {
        FAIL() << fmt::format("block {} was overwritten at byte {}", i, j);
      }
    }
  }
}

TEST(ArenaTest, AllocBytesZeroed) {
  StableAllocRef arena = StableAlloc::create();
  std::memset(arena->alloc_layout(64, 1), 0xFF, 64);
  const std::span<uint8_t> bytes = arena->alloc_bytes_zeroed(300);
  ASSERT_EQ(bytes.size(), 300u);
  for (uint8_t b : bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(arena->alloc_bytes_zeroed(0).size(), 0u);
}

TEST(ArenaTest, InterningSharesOneCopyPerText) {
  StableAllocRef arena = StableAlloc::create();
  const std::string_view abc = arena->intern_str("abc");
  const std::string other_copy = "abc";
  EXPECT_EQ(abc, "abc");
  EXPECT_NE(static_cast<const void*>(abc.data()), static_cast<const void*>(other_copy.data()));
  // EXPECT_EQ on char pointers compares addresses, not text, so this demands the very same copy.
  EXPECT_EQ(arena->intern_str("abc").data(), abc.data());
  EXPECT_EQ(arena->intern_str(other_copy).data(), abc.data());
  EXPECT_EQ(arena->intern_str(abc).data(), abc.data());  // an interned view interns to itself
  const std::string_view abd = arena->intern_str("abd");
  EXPECT_NE(abd.data(), abc.data());
  EXPECT_EQ(abd, "abd");
  EXPECT_EQ(arena->intern_str("ab").size(), 2u);  // a prefix is its own text

  const std::string_view empty = arena->intern_str("");
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(arena->intern_str(std::string_view()).data(), empty.data());
  // The four texts are "abc", "abd", "ab" and the empty one; a view with null data counts as the
  // same empty text.
  EXPECT_EQ(arena->allocator().interned_count(), 4u);
}

TEST(ArenaTest, InternedCopiesSurviveGrowth) {
  StableAllocRef arena = StableAlloc::create();
  std::vector<std::string_view> first;
  // The formatted string dies at the end of each statement, so the stored views stay readable only
  // because they point at the arena's copy.
  for (int i = 0; i < 20000; ++i) first.push_back(arena->intern_str(fmt::format("name.{}", i)));
  EXPECT_GT(arena->allocator().chunk_count(), 1u);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = fmt::format("name.{}", i);
    ASSERT_EQ(first[i], text);
    ASSERT_EQ(arena->intern_str(text).data(), first[i].data());
  }
}

TEST(ArenaTest, ReleasingTheArenaRunsNoDestructors) {
  Counted::destroyed = 0;
  {
    StableAllocRef arena = StableAlloc::create();
    Counted& c = arena->alloc(Counted(7));
    EXPECT_EQ(c.value, 7);
    EXPECT_TRUE(aligned(&c, alignof(Counted)));
  }
  EXPECT_EQ(Counted::destroyed, 0);
}

TEST(ArenaTest, BoxDestroysItsValueExactlyOnce) {
  Counted::destroyed = 0;
  StableAllocRef arena = StableAlloc::create();
  {
    StableBox<Counted> box = StableBox<Counted>::create(*arena, Counted(3));
    EXPECT_EQ(box->value, 3);
    StableBox<Counted> moved = std::move(box);
    EXPECT_EQ(box.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ((*moved).value, 3);
    EXPECT_EQ(Counted::destroyed, 0);
  }
  EXPECT_EQ(Counted::destroyed, 1);

  // Ownership can be given up and taken back (the decoder builds in place, then adopts).
  Counted* raw = std::move(StableBox<Counted>::create(*arena, Counted(4))).into_raw();
  // `into_raw` left the temporary box empty, so its end at the previous statement destroyed
  // nothing.
  EXPECT_EQ(Counted::destroyed, 1);
  { StableBox<Counted> adopted = StableBox<Counted>::from_raw(raw); }
  EXPECT_EQ(Counted::destroyed, 2);
}

TEST(ArenaTest, BoxFreesHeapMemoryOfItsValueNotTheBlock) {
  StableAllocRef arena = StableAlloc::create();
  const std::string long_text(1000, 'x');  // too long for the small-string buffer
  // Only the string object is placed in the arena; its 1000 characters live on the heap and do not
  // enter this count.
  const size_t placed_before = arena->allocator().bytes_placed();
  std::string* in_arena;
  {
    StableBox<std::string> box = StableBox<std::string>::create(*arena, long_text);
    in_arena = box.get();
    EXPECT_EQ(*box, long_text);
  }
  // Under LeakSanitizer a missed destructor shows as a leak; the block stays placed.
  EXPECT_EQ(arena->allocator().bytes_placed(), placed_before + sizeof(std::string));
  EXPECT_NE(in_arena, nullptr);
}

TEST(ArenaDeathTest, SizeOverflowingItsAlignmentIsFatal) {
  StableAllocRef arena = StableAlloc::create();
  // With a 64-bit size_t, rounding this size up to a multiple of 16 would wrap: 2^64 - 3 + 15
  // leaves 12.
  EXPECT_DEATH(arena->alloc_layout(SIZE_MAX - 2, 16), "fatal: memory allocation of [0-9]+ bytes failed");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ArenaDeathTest, WritingPastABlockIntoFreeSpaceIsReported) {
  StableAllocRef arena = StableAlloc::create();
  // Volatile keeps the compiler from dropping the writes, whose results are never read.
  auto* p = static_cast<volatile uint8_t*>(arena->alloc_layout(16, 8));
  p[15] = 1;
  // Byte 15 is the block's last. Byte 16 still lies in the arena's own chunk, so the report
  // depends on unplaced space being poisoned.
  EXPECT_DEATH(p[16] = 1, "use-after-poison");
}
#endif

}  // namespace
}  // namespace vorn::graph_serde
