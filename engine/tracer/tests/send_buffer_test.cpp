// How the sender thread's buffer applies messages and when it writes.
#include "tracer/send_buffer.h"

#include <gtest/gtest.h>

#include "recording_db.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;
using testing::Insert;
using testing::RecordingDb;
using testing::Store;

// Drives the buffer directly on the test's thread. A write happens inside the call that causes it,
// so the store can be checked right after `apply` without waiting, and its gate for the sender
// thread never applies. `apply` returns whether the receiving loop should go on.
struct Fixture {
  std::shared_ptr<Store> store = std::make_shared<Store>();
  RecordingDb db{store};
  SendBuffer buf;
  KickerTable kickers;
  bool apply(TeleMessage m) { return buf.handle_received(Received(std::move(m)), db, kickers); }
};

// Builds one message of `n` rows. The map is keyed by type, so each row needs a type of its own,
// or emplace would drop it.
SubSpanMap subs(int n, uint64_t parent) {
  SubSpanMap m;
  for (int i = 0; i < n; ++i) {
    db::SubSpan s;
    s.parent_id = parent;
    s.type = "t" + std::to_string(i);
    m.emplace(s.type, s);
  }
  return m;
}

// A list is written at its 1001st row, alone and whole; the age mark stays for the others.
TEST(SendBuffer, OverflowWritesOneListAt1001Rows) {
  struct Case {
    const char* table;
    std::function<TeleMessage(int)> make;
  };
  // Each message adds one row, so messages and rows count alike here. Span ids start at 2 because
  // the waiting row of the other table may be span 1.
  const Case cases[] = {
      {"spans", [](int i) { return TeleMessage(testing::span_row(static_cast<uint64_t>(i) + 2)); }},
      {"logs", [](int i) { return TeleMessage(testing::log_row(std::to_string(i))); }},
      {"sub_spans", [](int i) { return TeleMessage(subs(1, static_cast<uint64_t>(i))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    Fixture f;
    // A row of another table waits, and sets the age mark.
    f.apply(std::string(c.table) == "spans" ? TeleMessage(testing::log_row("other")) : TeleMessage(testing::span_row(1)));
    const auto mark = f.buf.oldest_unwritten();
    ASSERT_TRUE(mark);
    // The limit is passed, not reached: 1000 rows stay in memory, and the next one triggers the
    // write.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.apply(c.make(i)));
    ASSERT_TRUE(f.store->inserts().empty()) << "1000 rows wait";
    ASSERT_TRUE(f.apply(c.make(1000)));
    auto ins = f.store->inserts();
    ASSERT_EQ(ins.size(), 1u);
    EXPECT_EQ(ins[0].table, c.table);
    // The row that passes the limit is part of the write, so nothing of this list stays behind.
    EXPECT_EQ(ins[0].rows(), 1001u);
    // The row of the other table is still the oldest one waiting. A cleared or renewed mark would
    // delay its write.
    EXPECT_EQ(f.buf.oldest_unwritten(), mark);
    EXPECT_EQ(f.buf.size(), 1u);
  }
}

TEST(SendBuffer, SubSpanMapCountsEveryRow) {
  Fixture f;
  f.apply(subs(600, 1));
  EXPECT_TRUE(f.store->inserts().empty());
  // 600 + 401 = 1001 rows from just two messages. The limit counts rows, and a map is neither
  // split nor written on its own: both go out in one insert, in order of arrival.
  f.apply(subs(401, 2));
  auto ins = f.store->inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].sub_spans.size(), 1001u);
  EXPECT_EQ(ins[0].sub_spans.front().parent_id, 1u);
  EXPECT_EQ(ins[0].sub_spans.back().parent_id, 2u);
}

// A time-out, Stop, a lost sender and FlushSync all write every list: spans, sub-spans, logs
// in that order, empty ones skipped.
TEST(SendBuffer, FullWritesInTableOrder) {
  struct Case {
    const char* name;
    std::function<Received()> make;
    bool goes_on;
  };
  // The flag is the expected return value: a time-out lets the loop go on, while a lost sender or
  // Stop ends it after the last write.
  const Case cases[] = {
      {"timeout", [] { return Received(RecvTimeout{}); }, true},
      {"disconnected", [] { return Received(RecvDisconnected{}); }, false},
      {"stop", [] { return Received(TeleMessage(tele::Stop{})); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The rows arrive in the reverse of the table order, so the order of the inserts cannot come
    // from the order of arrival.
    f.apply(testing::log_row("l"));
    f.apply(subs(2, 7));
    f.apply(testing::span_row(9));
    ASSERT_TRUE(f.buf.oldest_unwritten());
    EXPECT_EQ(f.buf.handle_received(c.make(), f.db, f.kickers), c.goes_on);
    auto ins = f.store->inserts();
    ASSERT_EQ(ins.size(), 3u);
    EXPECT_EQ(ins[0].table, "spans");
    EXPECT_EQ(ins[1].table, "sub_spans");
    EXPECT_EQ(ins[1].rows(), 2u);
    EXPECT_EQ(ins[2].table, "logs");
    EXPECT_FALSE(f.buf.oldest_unwritten());
    EXPECT_TRUE(f.buf.empty());
    // Nothing buffered: nothing written.
    f.buf.handle_received(c.make(), f.db, f.kickers);
    // The count is still 3, so a second pass over empty lists makes no insert, not even one with
    // zero rows.
    EXPECT_EQ(f.store->inserts().size(), 3u);
  }
  Fixture f;
  f.apply(testing::log_row("only"));
  f.buf.flush(f.db);
  auto ins = f.store->inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].table, "logs");
}

TEST(SendBuffer, ResourceIsWrittenAtOnceAlone) {
  Fixture f;
  f.apply(testing::span_row(5));
  const auto mark = f.buf.oldest_unwritten();
  db::Resource r;
  r.short_id = "p1";
  // A resource bypasses the lists: it is written inside the call, and the waiting span keeps its
  // place and its age mark.
  EXPECT_TRUE(f.apply(r));
  auto ins = f.store->inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].table, "resources");
  EXPECT_EQ(ins[0].resources, std::vector{r});
  EXPECT_EQ(f.buf.oldest_unwritten(), mark);
  EXPECT_EQ(f.buf.size(), 1u);
  // Without anything else waiting the age mark stays unset.
  Fixture g;
  g.apply(r);
  EXPECT_FALSE(g.buf.oldest_unwritten());
}

TEST(SendBuffer, KicksArmReplaceAndClear) {
  Fixture f;
  // A kick without a time-out removes the entry for its id, and an unknown id is no error.
  f.apply(tele::Kick{std::nullopt, 42});  // no kicker: nothing changes
  EXPECT_TRUE(f.kickers.empty());
  const auto t0 = steady_clock::now();
  f.apply(tele::Kick{seconds(5), 42});
  f.apply(tele::Kick{seconds(60), 7});
  f.apply(tele::Kick{seconds(30), 42});
  // Three kicks leave two entries, as the second kick for 42 replaces the first. The size is
  // asserted first because indexing a map would create a missing entry.
  ASSERT_EQ(f.kickers.size(), 2u);
  EXPECT_EQ(f.kickers[42].timeout, seconds(30));
  // The deadline is the moment of handling plus the time-out, so it lies between the two clock
  // readings. The extra millisecond keeps the strict comparison from failing on equal readings.
  EXPECT_GE(f.kickers[42].deadline, t0 + seconds(30));
  EXPECT_LT(f.kickers[42].deadline, steady_clock::now() + seconds(30) + milliseconds(1));
  f.apply(tele::Kick{std::nullopt, 42});
  EXPECT_EQ(f.kickers.count(42), 0u);
  EXPECT_EQ(f.kickers.count(7), 1u);
  EXPECT_TRUE(f.store->inserts().empty());
}

TEST(SendBuffer, FlushSyncWritesThenAcknowledges) {
  Fixture f;
  f.apply(testing::span_row(3));
  auto [tx, rx] = FlushAck::make();
  EXPECT_TRUE(f.apply(tele::FlushSync{std::move(tx)}));
  EXPECT_EQ(f.store->inserts().size(), 1u);
  // A zero wait succeeds only if the acknowledgement was already given inside `apply`.
  EXPECT_TRUE(rx.wait(milliseconds(0)));
  // The flusher already left: the rows are written, the acknowledgement goes nowhere.
  f.apply(testing::span_row(4));
  {
    auto [tx2, rx2] = FlushAck::make();
    TeleMessage m(tele::FlushSync{std::move(tx2)});
    { FlushAck gone = std::move(rx2); }
    EXPECT_TRUE(f.apply(std::move(m)));
  }
  EXPECT_EQ(f.store->inserts().size(), 2u);
}

TEST(FlushAck, DroppedUnansweredWakesTheWaiter) {
  auto [tx, rx] = FlushAck::make();
  // The pause gives the waiter time to block first. The message is then destroyed unhandled, and
  // that alone must wake it.
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(milliseconds(20));
    TeleMessage dropped(tele::FlushSync{std::move(s)});
  });
  // There is no time limit here, so a missing wake-up would hang the test instead of failing it.
  EXPECT_FALSE(rx.wait(std::nullopt));
  t.join();
  // `tx2` stays alive during the wait, so only the limit can end it. The elapsed time tells this
  // from the early return for a dropped sender.
  auto [tx2, rx2] = FlushAck::make();
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(rx2.wait(milliseconds(50)));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(50));
}

TEST(TeleMessage, StampsJobIdIntoRowsOnly) {
  const Uuid job = Uuid::new_v4();
  std::vector<TeleMessage> ms;
  ms.emplace_back(testing::span_row(2));
  ms.emplace_back(subs(3, 1));
  ms.emplace_back(testing::log_row("m"));
  ms.emplace_back(db::Resource{});
  for (auto& m : ms) stamp_job_id(m, job);
  EXPECT_EQ(std::get<db::Span>(ms[0]).job_id, job);
  for (const auto& [k, s] : std::get<SubSpanMap>(ms[1])) EXPECT_EQ(s.job_id, job);
  EXPECT_EQ(std::get<db::Log>(ms[2]).job_id, job);
  // A resource passes through unchanged: it still equals a default one after stamping.
  EXPECT_EQ(std::get<db::Resource>(ms[3]), db::Resource{});
  // Variant indexes are the message numbers.
  EXPECT_EQ(TeleMessage(tele::Stop{}).index(), 0u);
  EXPECT_EQ(ms[0].index(), 1u);
  EXPECT_EQ(ms[1].index(), 2u);
  EXPECT_EQ(ms[2].index(), 3u);
  EXPECT_EQ(ms[3].index(), 4u);
  EXPECT_EQ(TeleMessage(tele::Kick{}).index(), 5u);
  // Bigger rows count as more bytes.
  db::Log big = testing::log_row(std::string(10000, 'x'));
  // The text of a log lies outside the message object, so a count by sizeof alone would miss its
  // 10000 bytes.
  EXPECT_GE(approx_bytes(TeleMessage(big)), 10000u + sizeof(TeleMessage));
}

}  // namespace
}  // namespace vorn::tracer
