/*
 * Pins the wire form of scheduler and worker messages, both by exact bytes and by random values.
 * sample_test() and kSampleTest hold one task as a value and as bytes, so encoding is compared
 * with the bytes and decoding with the value, and single-byte edits of the array show which fields
 * are validated. Gen draws arbitrary messages from a seed; these go through a round trip and
 * through the shared decoder sweep. Malformed input is expected to surface as IoError, including
 * nesting that is far too deep.
 */
#include "scheduler/proto.h"

#include <random>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "sweep.h"

namespace vorn::scheduler {
namespace {

using Bytes = std::vector<uint8_t>;

// The numbers tell the field encodings apart: 200 has its high bit set yet must stay the single
// byte 0xC8, while 300 must become the two varint bytes 0xAC 0x02.
WorkerTask sample_test() {
  WorkerTask t;
  t.kind = WorkerTaskKind::Test;
  t.name = "t";
  t.task_id = {7, std::nullopt};
  t.max_attempts = 200;
  t.attempt = 1;
  t.select = {true, 2, 300, 1, true, {"r"}};
  return t;
}

// kind, name, task id, max_attempts, attempt, time-out, select, items.
const Bytes kSampleTest = {0x01, 0x01, 't',  0x07, 0x00, 0xC8, 0x01, 0x00, 0x00,
                           0x01, 0x02, 0xAC, 0x02, 0x01, 0x01, 0x01, 0x01, 'r', 0x00};
// Offsets into kSampleTest. They hold only for its one-letter name, one-byte id and absent group;
// a longer name would shift all of them but the first.
constexpr size_t kKindAt = 0;
constexpr size_t kMaxAttemptsAt = 5;
constexpr size_t kTimeoutAt = 7;
// Other select fields are reached backwards from here: 14 - 5 = 9 is in_scope and 14 - 4 = 10 is
// n_baselines.
constexpr size_t kSelectedAt = 14;

TEST(TaskId, VectorsAndDisplay) {
  struct Case {
    TaskId id;
    Bytes bytes;
    std::string_view display;
    std::string_view debug;
  };
  // The bytes carry the id before the group, but the display puts the group first: id 300 in group
  // 3 is AC 02 01 03 on the wire and "3.300" as text.
  const Case cases[] = {
      {{7, std::nullopt}, {0x07, 0x00}, "7", "TaskId { id: 7, group_id: None }"},
      {{300, 3}, {0xAC, 0x02, 0x01, 0x03}, "3.300", "TaskId { id: 300, group_id: Some(3) }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(encode_msg(c.id), c.bytes);
    EXPECT_EQ(decode_msg<TaskId>(c.bytes), c.id);
    EXPECT_EQ(fmt::format("{}", c.id), c.display);
    EXPECT_EQ(c.id.debug(), c.debug);
  }
  // A group of 0 is not "no group": both fields make the key.
  std::unordered_set<TaskId> keys{{7, std::nullopt}, {7, 0}, {7, 3}, {3, 7}};
  // {7, 3} and {3, 7} must also stay apart, so equality can't treat the two numbers as
  // interchangeable.
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys.contains(TaskId{7, 3}));
  EXPECT_THROW(decode_msg<TaskId>(Bytes{0x07, 0x02, 0x03}), IoError);  // option byte 2
}

TEST(WorkerTask, ByteLayout) {
  EXPECT_EQ(encode_msg(sample_test()), kSampleTest);
  EXPECT_EQ(decode_msg<WorkerTask>(kSampleTest), sample_test());
  EXPECT_EQ(kSampleTest[kMaxAttemptsAt], 200);
  // A zero time-out is two zero bytes and means none.
  EXPECT_EQ(kSampleTest[kTimeoutAt], 0);
  EXPECT_EQ(kSampleTest[kTimeoutAt + 1], 0);
  WorkerTask timed = sample_test();
  timed.timeout = std::chrono::milliseconds(1500);
  const Bytes b = encode_msg(timed);
  // 1500 ms travels as 1 second plus 500,000,000 nanoseconds. The nanoseconds take five varint
  // bytes, 80 CA B5 EE 01; the slice stops one byte short of the last.
  EXPECT_EQ(Bytes(b.begin() + kTimeoutAt, b.begin() + kTimeoutAt + 5), (Bytes{0x01, 0x80, 0xCA, 0xB5, 0xEE}));
  EXPECT_EQ(decode_msg<WorkerTask>(b).timeout, std::chrono::milliseconds(1500));
}

TEST(WorkerTask, BytesRejectedOrKept) {
  struct Case {
    const char* label;
    size_t at;
    uint8_t value;
    bool ok;
  };
  // 0xFF and 0xFE would be continuation bytes in a varint and swallow the next field, so accepting
  // them shows that both fields are raw bytes. The flags take only 0 or 1.
  const Case cases[] = {
      {"kind 2 is a discovery batch", kKindAt, 2, true},
      {"kind 3", kKindAt, 3, false},
      {"selected 2", kSelectedAt, 2, false},
      {"in_scope 2", kSelectedAt - 5, 2, false},
      {"max_attempts any byte", kMaxAttemptsAt, 0xFF, true},
      {"n_baselines any byte", kSelectedAt - 4, 0xFE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes b = kSampleTest;
    // One byte changes in an otherwise valid message of unchanged length, so a rejection can only
    // come from that field.
    b[c.at] = c.value;
    if (c.ok) {
      EXPECT_NO_THROW(decode_msg<WorkerTask>(b));
    } else {
      EXPECT_THROW(decode_msg<WorkerTask>(b), IoError);
    }
  }
}

TEST(WorkerTask, DiscoveryBatchCarriesItsItemsInline) {
  WorkerTask batch;
  batch.kind = WorkerTaskKind::DiscoveryBatch;
  batch.name = "b";
  batch.task_id = {4, std::nullopt};
  batch.max_attempts = 1;
  batch.attempt = 1;
  for (uint64_t i = 0; i < 2; ++i) {
    WorkerTask item;
    item.kind = WorkerTaskKind::Test;
    item.name = i == 0 ? "x" : "y";
    // An item's group is the id of its batch, here 4. On the wire that is the pair 0x01 0x04 after
    // the item's own id.
    item.task_id = {i, 4};
    item.max_attempts = 3;
    item.attempt = 1;
    batch.items.push_back(item);
  }
  const Bytes want = {
      0x02, 0x01, 'b', 0x04, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // batch, 2 items
      0x01, 0x01, 'x', 0x00, 0x01, 0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x01, 'y', 0x01, 0x01, 0x04, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(encode_msg(batch), want);
  const WorkerTask back = decode_msg<WorkerTask>(want);
  EXPECT_EQ(back, batch);
  // Copies are deep: changing the copy leaves the original alone.
  WorkerTask copy = back;
  copy.items[0].select.reasons.push_back("z");
  EXPECT_TRUE(back.items[0].select.reasons.empty());
}

// The worked example of docs/formats/scheduler-protocol.md.
TEST(Messages, AssignWorkExample) {
  WorkerTask t;
  t.kind = WorkerTaskKind::Test;
  t.name = "tests/t.py::a";
  t.task_id = {300, std::nullopt};
  t.max_attempts = 3;
  t.attempt = 1;
  t.timeout = std::chrono::milliseconds(1500);
  t.select = {true, 1, 2, 1, true, {"changed"}};
  const Sched2WorkerMsg msg = s2w::AssignWork{QueueId::Regular, {t}};
  // Variant 0 (AssignWork), queue 2 (Regular), one task, kind 1 (Test), then 0x0D for the 13 bytes
  // of the name.
  Bytes want = {0x00, 0x02, 0x01, 0x01, 0x0D};
  for (char c : std::string_view("tests/t.py::a")) want.push_back(static_cast<uint8_t>(c));
  want.insert(want.end(), {0xAC, 0x02, 0x00, 0x03, 0x01, 0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01, 0x01, 0x01, 0x02, 0x01,
                           0x01, 0x01, 0x07});
  for (char c : std::string_view("changed")) want.push_back(static_cast<uint8_t>(c));
  want.push_back(0x00);
  EXPECT_EQ(encode_msg(msg), want);
  EXPECT_EQ(decode_sched2worker(want), msg);
}

// The first byte selects the message type, and the two directions number their types separately:
// 0x02 is an affinity list from the scheduler but a work request from a worker.
TEST(Messages, VariantIndexes) {
  struct Case {
    const char* label;
    Bytes bytes;
    bool sched2worker;
    bool ok;
  };
  const Case cases[] = {
      {"steal 5", {0x01, 0x05}, true, true},
      {"affinity [2, 4]", {0x02, 0x02, 0x02, 0x04}, true, true},
      {"ext", {0x03, 0x01, 0xAA}, true, true},
      {"sched2worker index 4", {0x04}, true, false},
      {"assign with queue 3", {0x00, 0x03, 0x00}, true, false},
      {"assign with queue 2, no tasks", {0x00, 0x02, 0x00}, true, true},
      {"recycling", {0x05}, false, true},
      {"request work 9", {0x02, 0x09}, false, true},
      {"worker2sched index 7", {0x07}, false, false},
      {"init failed, bad UTF-8", {0x03, 0x01, 0xFF}, false, false},
      {"finished batch, request_work 2", {0x04, 0x00, 0x00, 0x02}, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = [&] {
      if (c.sched2worker) {
        (void)decode_sched2worker(c.bytes);
      } else {
        (void)decode_worker2sched(c.bytes);
      }
    };
    if (c.ok) {
      EXPECT_NO_THROW(run());
    } else {
      EXPECT_THROW(run(), IoError);
    }
  }
  EXPECT_EQ(encode_msg(Worker2SchedMsg(w2s::Recycling{})), Bytes{0x05});
  EXPECT_EQ(encode_msg(Sched2WorkerMsg(s2w::StealWork{300})), (Bytes{0x01, 0xAC, 0x02}));
  // Bytes after a whole message are left to the receiver.
  EXPECT_TRUE(std::holds_alternative<w2s::Recycling>(decode_worker2sched(Bytes{0x05, 0x99})));
}

// Seeded random values of every message.
class Gen {
 public:
  // A failing seed can be replayed alone, because every draw comes from this one engine. Adding or
  // reordering draws changes all later values of that seed.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Both ends are included: u(1) is a coin toss and u(4) has five outcomes. Bounds below are
  // therefore one less than the number of choices.
  uint64_t u(uint64_t max) { return std::uniform_int_distribution<uint64_t>(0, max)(rng_); }
  // One draw in five lands on the four largest 64-bit values, which need ten varint bytes; the
  // others stay at or below 2^20 and take one to three.
  uint64_t any() { return u(4) == 0 ? UINT64_MAX - u(3) : u(1u << 20); }
  std::string text() {
    static constexpr std::string_view kPieces[] = {"", "a", "tests/test_x.py::test_y[1-é]", "ü€😀", "x y"};
    // The bound must follow the size of kPieces, since u(4) reaches index 4, the last of five.
    return std::string(kPieces[u(4)]);
  }
  Bytes bytes() {
    Bytes b(u(5));
    for (auto& x : b) x = static_cast<uint8_t>(u(255));
    return b;
  }
  TaskId task_id() { return {any(), u(1) ? std::optional<uint64_t>(any()) : std::nullopt}; }
  // Each level passes depth - 1 to its items and depth 0 adds none, so the recursion ends; task(2)
  // gives at most three levels.
  WorkerTask task(int depth) {
    WorkerTask t;
    t.kind = static_cast<WorkerTaskKind>(u(2));
    t.name = text();
    t.task_id = task_id();
    t.max_attempts = static_cast<uint8_t>(u(255));
    t.attempt = static_cast<uint32_t>(u(UINT32_MAX));
    t.timeout = std::chrono::nanoseconds(static_cast<int64_t>(u(INT64_MAX)));
    t.select = {u(1) == 1, static_cast<uint8_t>(u(255)), static_cast<uint32_t>(u(UINT32_MAX)),
                static_cast<uint8_t>(u(255)), u(1) == 1, {}};
    // The count is drawn once, in the loop's initialiser, so the loop adds zero to two reasons.
    for (uint64_t i = u(2); i > 0; --i) t.select.reasons.push_back(text());
    if (depth > 0)
      for (uint64_t i = u(2); i > 0; --i) t.items.push_back(task(depth - 1));
    return t;
  }
  db::Span span() {
    db::Span s;
    s.resource_id = Uuid::from_u64_pair(any(), any());
    s.job_id = Uuid::from_u64_pair(any(), any());
    s.parent_id = any();
    s.type = "test";
    s.id = any();
    s.name = text();
    s.flags = any();
    s.result = static_cast<uint8_t>(u(13));
    s.attempt = static_cast<uint8_t>(u(255));
    s.error = text();
    s.start_time = UtcTime(std::chrono::nanoseconds(static_cast<int64_t>(u(INT64_MAX))));
    s.elapsed = any();
    s.cpu = any();
    s.kcpu = any();
    if (u(1)) s.attribs.emplace_back("k", text());
    return s;
  }
  TaskFinishedMsg finished() { return {task_id(), span(), bytes(), u(1) == 1}; }
  Sched2WorkerMsg s2w() {
    // One outcome for each of the four message types, with Ext as the default. A new type needs a
    // higher bound as well as a case, or it is not drawn.
    switch (u(3)) {
      case 0: {
        s2w::AssignWork a{static_cast<QueueId>(u(2)), {}};
        for (uint64_t i = u(3); i > 0; --i) a.tasks.push_back(task(2));
        return a;
      }
      case 1: return s2w::StealWork{any()};
      case 2: {
        s2w::SetAffinity a;
        for (uint64_t i = u(4); i > 0; --i) a.cpus.push_back(u(300));
        return a;
      }
      default: return s2w::Ext{bytes()};
    }
  }
  Worker2SchedMsg w2s() {
    // Seven outcomes, 0 to 6, match the worker message indexes; the test above rejects index 7.
    switch (u(6)) {
      case 0: return w2s::TaskStarted{task_id()};
      case 1: return w2s::TaskFinished{finished()};
      case 2: return w2s::RequestWork{any()};
      case 3: return w2s::InitFailed{text()};
      case 4: {
        w2s::FinishedBatch b{{}, bytes(), u(1) == 1};
        for (uint64_t i = u(2); i > 0; --i) b.results.push_back(finished());
        return b;
      }
      case 5: return w2s::Recycling{};
      default: return w2s::Ext{bytes()};
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(Messages, SeededRoundTrips) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    Gen g(seed);
    const Sched2WorkerMsg a = g.s2w();
    EXPECT_EQ(decode_sched2worker(encode_msg(a)), a);
    const Worker2SchedMsg b = g.w2s();
    EXPECT_EQ(decode_worker2sched(encode_msg(b)), b);
  }
}

TEST(Messages, TruncationAndByteFlipSweep) {
  using testing::sweep_decoder;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The factor moves the seeds to 7919 and above, clear of the 1 to 300 used for the round
    // trips, so other messages are swept.
    Gen g(seed * 7919);
    sweep_decoder<Sched2WorkerMsg>(encode_msg(g.s2w()), decode_sched2worker);
    sweep_decoder<Worker2SchedMsg>(encode_msg(g.w2s()), decode_worker2sched);
  }
  // The random draws may miss TaskFinished, so one is built directly to get a span into the sweep
  // whatever the seeds give.
  sweep_decoder<Worker2SchedMsg>(encode_msg(Worker2SchedMsg(w2s::TaskFinished{Gen(5).finished()})),
                                 decode_worker2sched);
  sweep_decoder<WorkerTask>(kSampleTest, [](std::span<const uint8_t> b) { return decode_msg<WorkerTask>(b); });
}

TEST(Messages, DeepNestingIsRejectedNotOverflowed) {
  // A batch inside a batch inside ... far beyond any real plan: the codec's nesting guard
  // stops it with an error.
  Bytes b = {0x00, 0x02};  // AssignWork, Regular
  b.push_back(0x01);       // one task
  // A batch with all fields empty up to its item count: kind, name length, id, no group, two
  // attempt bytes, two time-out bytes and six for select make 14.
  const Bytes head = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Each level costs 15 bytes, the head and an item count. nested(2) ends in head, 1, head, 0, so
  // the bytes are well formed at any depth and only the depth can be refused.
  auto nested = [&](int depth) {
    Bytes out = b;
    for (int i = 0; i < depth; ++i) {
      out.insert(out.end(), head.begin(), head.end());
      out.push_back(i + 1 < depth ? 0x01 : 0x00);  // one nested item, the last none
    }
    return out;
  };
  // Moderate nesting must still decode, so the guard's limit can't drop below what these 20 levels
  // need.
  EXPECT_NO_THROW(decode_sched2worker(nested(20)));
  try {
    decode_sched2worker(nested(5000));
    ADD_FAILURE() << "decoded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::InvalidData) << e.message();
  }
}

}  // namespace
}  // namespace vorn::scheduler
