// The bootstrap's election on the key-value stand-in (`qk daemon up --bg`): one node never
// touches the service, two nodes racing elect one master, garbage raced by two still gives
// one master, the re-announce of a retried node and its lost race, a finished session then a
// rerun master, an unreachable master (scaled time limits), the announced address check, and
// `build` itself with a scripted master on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/msg_codec.h"
#include "hub/direct/direct_socket.h"
#include "hub/tests/test_util.h"
#include "kv/error.h"
#include "log_capture.h"
#include "net_fixture.h"
#include "run/session_builder.h"
#include "run/testing/mem_kv.h"
#include "run/testing/stand_in_types.h"
#include "tracer/otel.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using scheduler::ParallelSession;
using testing::StandInTypes;

// One stand-in daemon for the whole suite; every test uses its own session ids.
class Daemon {
 public:
  // Made on first use and kept until the program ends. The threads of `race` may call this at
  // once, which the language allows for the initialisation of a local static.
  static Daemon& get() {
    static Daemon d;
    return d;
  }
  // Each call opens a client of its own, so threads that race do not share one.
  std::unique_ptr<kv::KvProvider> connect() const { return kv::connect(role); }
  env::RoleConfig role;

 private:
  // Members are constructed before this body runs, so the daemon is already up and its ports are
  // known, although it is declared after `role`.
  Daemon() {
    role = env::testing::collector_role(daemon_.db_url());
    role.env.kv_addr = "127.0.0.1:" + std::to_string(daemon_.kv_port);
    role.env.insecure = true;
  }
  env::testing::StandIn daemon_;
};

// The random part keeps a test or a round from meeting an entry that an earlier one left in the
// shared store.
std::string fresh_id(std::string_view what) { return fmt::format("test:{}:{}", what, Uuid::new_v4()); }

// `node` counts from zero while the readable id counts from one: `announcement(1, 3)` is node 2/3
// with job "j2". The job id is new on each call, so two calls with equal arguments still give
// different sessions.
ParallelSession announcement(uint64_t node, uint64_t nodes, uint16_t port = 40111) {
  ParallelSession s;
  s.address = fmt::format("direct:127.0.0.1:{}", port);
  s.node_index = node;
  s.node_count = nodes;
  s.job.id = Uuid::new_v4();
  s.job.pretty_id = fmt::format("j{}", node + 1);
  return s;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Returns the metadata, where the announcement lives. It is copied inside the callback because the
// entry is only lent for that call. On the daemon an absent key throws.
std::vector<uint8_t> stored(kv::KvProvider& kv, std::string_view id) {
  std::vector<uint8_t> md;
  kv.get(kv::EntryKind::JobLeader, bytes_of(id), [&](const kv::Entry& e) { md.assign(e.metadata.begin(), e.metadata.end()); });
  return md;
}

// Writes without any compare, to plant an entry as another node would have left it. The default
// empty value stands for a master that published no secret.
void put(kv::KvProvider& kv, std::string_view id, std::span<const uint8_t> md, std::span<const uint8_t> value = {}) {
  kv.put(kv::EntryKind::JobLeader, bytes_of(id), value, md);
}

// The counterpart of `stored` for the entry's value, which carries the run secret.
std::vector<uint8_t> stored_value(kv::KvProvider& kv, std::string_view id) {
  std::vector<uint8_t> value;
  kv.get(kv::EntryKind::JobLeader, bytes_of(id), [&](const kv::Entry& e) { value.assign(e.value.begin(), e.value.end()); });
  return value;
}

TEST(AnnouncedAddress, OnlyNumericDirectOrTunnel) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::string tunnel_id = Uuid::new_v4().to_string();
  // The refusals probe the edges: port 0 and port 65536 lie just outside 1 to 65535, and the long
  // row has 7 + 250 + 6 = 263 bytes. Host names are refused, because only numeric addresses count.
  const std::vector<Case> cases = {
      {"direct:127.0.0.1:40111", true},
      {"direct:10.1.2.3:1", true},
      {"direct:[::1]:40111", true},
      {"direct:fe80::1:40111", true},
      {"tunnel:https://relay:" + tunnel_id, true},
      {"direct:ci-runner-7.internal:40111", false},  // a name to resolve
      {"direct:127.0.0.1:0", false},
      {"direct:127.0.0.1:65536", false},
      {"direct:127.0.0.1", false},
      {"direct::40111", false},
      {"direct:[::1:40111", false},
      {"direct:127.0.0.1 :40111", false},
      {"tunnel:relay:not-a-uuid", false},
      {"unix:/tmp/sock", false},
      {"direct:" + std::string(250, '1') + ":40111", false},  // past 256 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_announced_master_address(c.address), c.ok) << c.address;

  // Decoding applies the same address rule, so a record that is well formed in every other way is
  // still refused for its host name.
  ParallelSession s = announcement(0, 2);
  s.address = "direct:attacker.example:80";
  EXPECT_THROW(decode_announcement(encode_msg(s)), vorn::Error);
  s.address = "direct:127.0.0.1:80";
  auto bytes = encode_msg(s);
  EXPECT_EQ(decode_announcement(bytes), s);
  bytes.push_back(0);  // trailing bytes: not one announcement
  EXPECT_THROW(decode_announcement(bytes), vorn::Error);
}

// Every cut of a stored announcement is refused with an error, never more.
TEST(AnnouncedAddress, TruncationSweep) {
  ParallelSession s = announcement(1, 3);
  s.finished = true;
  const auto bytes = encode_msg(s);
  // Runs from the empty input up to one byte short. The full record decodes afterwards, so each
  // refusal is due to the cut alone.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(decode_announcement(std::span(bytes.data(), n)), vorn::Error) << n;
  }
  EXPECT_EQ(decode_announcement(bytes), s);
}

TEST(HexPrefix, AtMostSixteenBytes) {
  EXPECT_EQ(hex_prefix({}), "[]");
  const std::vector<uint8_t> two = {0x0a, 0xff};
  EXPECT_EQ(hex_prefix(two), "[0a, ff]");
  // Of 40 bytes the first 16 are printed, with no mark that the rest was dropped.
  std::vector<uint8_t> many(40, 0x11);
  EXPECT_EQ(hex_prefix(many), "[" + fmt::format("{}", fmt::join(std::vector<std::string>(16, "11"), ", ")) + "]");
}

// Runs `n` announcers at once (a barrier before the write) and returns their outcomes.
std::vector<AnnounceOutcome> race(const std::string& id, const std::vector<ParallelSession>& own) {
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed.
  std::vector<AnnounceOutcome> out(own.size());
  std::barrier sync(static_cast<std::ptrdiff_t>(own.size()));
  std::vector<std::thread> threads;
  std::vector<std::string> errors(own.size());
  for (size_t i = 0; i < own.size(); ++i) {
    threads.emplace_back([&, i] {
      // Connecting comes before the barrier, so that the announcements overlap and not the
      // connection set-up.
      auto kv = Daemon::get().connect();
      sync.arrive_and_wait();
      // An exception that leaves a thread function ends the whole program, so the text is kept and
      // checked after the join.
      try {
        out[i] = announce_master(*kv, id, own[i]);
      } catch (const vorn::Error& e) {
        errors[i] = fmt::format("{:#}", e);
      }
    });
  }
  // Outcomes and errors may be read only once every writer has been joined.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  return out;
}

size_t masters(const std::vector<AnnounceOutcome>& outcomes) {
  return static_cast<size_t>(std::count_if(outcomes.begin(), outcomes.end(),
                                           [](const auto& o) { return std::holds_alternative<BecomeMaster>(o); }));
}

// The interleaving differs from run to run, so the race is repeated, each round on a fresh key.
TEST(Election, NodesStartingTogetherElectOneMaster) {
  for (int round = 0; round < 5; ++round) {
    const std::string id = fresh_id("together");
    const std::vector<ParallelSession> own = {announcement(0, 4, 1000), announcement(1, 4, 1001),
                                              announcement(2, 4, 1002), announcement(3, 4, 1003)};
    auto outcomes = race(id, own);
    ASSERT_EQ(masters(outcomes), 1u);
    auto kv = Daemon::get().connect();
    // The stored entry is the reference: the winner must find its own session there, and each
    // loser must have been handed that same session to join.
    const ParallelSession winner = decode_announcement(stored(*kv, id));
    for (size_t i = 0; i < own.size(); ++i) {
      if (auto* w = std::get_if<WaitAsVassal>(&outcomes[i])) {
        EXPECT_EQ(w->announcement, winner);
      } else {
        EXPECT_EQ(own[i], winner);
      }
    }
  }
}

// Both nodes may read the same unreadable entry and try to replace it. Only one replacement may
// win, and the other node must then join the winner instead of overwriting it.
TEST(Election, GarbageRacedByTwoElectsOneMaster) {
  for (int round = 0; round < 8; ++round) {
    const std::string id = fresh_id("garbage");
    const std::vector<uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                          0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    {
      auto kv = Daemon::get().connect();
      put(*kv, id, garbage);
    }
    // Started after the garbage is stored and before the race, so it collects the lines that the
    // racing threads log.
    testing::LogCapture logs;
    const std::vector<ParallelSession> own = {announcement(0, 2, 2000), announcement(1, 2, 2001)};
    auto outcomes = race(id, own);
    ASSERT_EQ(masters(outcomes), 1u) << "round " << round;
    auto kv = Daemon::get().connect();
    const ParallelSession winner = decode_announcement(stored(*kv, id));
    for (const auto& o : outcomes)
      if (auto* w = std::get_if<WaitAsVassal>(&o)) EXPECT_EQ(w->announcement, winner);
    const auto lines = logs.take();
    // The entry has 20 bytes but the prefix stops at 0b, the sixteenth, which is the limit of
    // `hex_prefix`.
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("JobLeader entry is unparseable (20 bytes, prefix=[de, ad, be, ef, 00, "
                                                "01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b]):"),
                                      HasSubstr("Overwriting and taking over as master."))));
    EXPECT_THAT(lines, Contains(HasSubstr("Replaced corrupt JobLeader; announced master session at")));
  }
}

// An entry that decodes but names a host to resolve is treated like garbage: the node takes over
// instead of waiting for that master.
TEST(Election, UntrustedAddressIsReplaced) {
  const std::string id = fresh_id("address");
  auto kv = Daemon::get().connect();
  ParallelSession planted = announcement(1, 2);
  planted.address = "direct:collector.attacker.example:443";
  put(*kv, id, encode_msg(planted));
  // Another node index than the planted entry has, so the takeover cannot come from the path for a
  // retried node.
  const ParallelSession own = announcement(0, 2);
  auto outcome = announce_master(*kv, id, own);
  EXPECT_TRUE(std::holds_alternative<BecomeMaster>(outcome));
  EXPECT_EQ(decode_announcement(stored(*kv, id)), own);
}

// An entry with the node's own index is taken as its earlier attempt, so the node becomes master
// again instead of waiting for itself. The new port and job id tell the second announcement from
// the first.
TEST(Election, RetriedNodeReannounces) {
  const std::string id = fresh_id("retry");
  auto kv = Daemon::get().connect();
  const ParallelSession first = announcement(1, 3);
  put(*kv, id, encode_msg(first));
  ParallelSession again = announcement(1, 3, 40112);
  testing::LogCapture logs;
  auto outcome = announce_master(*kv, id, again);
  ASSERT_TRUE(std::holds_alternative<BecomeMaster>(outcome));
  ASSERT_TRUE(std::get<BecomeMaster>(outcome).retry_of.has_value());
  // The outcome carries the job of the replaced entry, so that the new session can record what it
  // retries.
  EXPECT_EQ(*std::get<BecomeMaster>(outcome).retry_of, first.job);
  EXPECT_EQ(decode_announcement(stored(*kv, id)), again);
  EXPECT_THAT(logs.take(), Contains(HasSubstr("Re-announcing master session at direct:127.0.0.1:40112")));
}

// Changes the entry just before the re-announce's compare.
class RacingKv final : public kv::KvProvider {
 public:
  // Keeps a reference to the real store, which must outlive this wrapper, and owns the bytes that
  // it will slip in.
  RacingKv(kv::KvProvider& inner, std::vector<uint8_t> intruder) : inner_(inner), intruder_(std::move(intruder)) {}
  void put(kv::EntryKind k, kv::Bytes key, kv::Bytes v, kv::Bytes md) override { inner_.put(k, key, v, md); }
  void get(kv::EntryKind k, kv::Bytes key, const kv::EntryFn& f) override { inner_.get(k, key, f); }
  void try_put(kv::EntryKind k, kv::Bytes key, kv::Bytes expected, kv::Bytes v, kv::Bytes md,
               const kv::EntryFn& on_current) override {
    // The first call is the attempt to create the entry, and the second is the re-announce.
    // Writing just before the second makes the bytes it expects stale, so the compare must fail.
    if (++calls_ == 2) inner_.put(k, key, {}, intruder_);
    inner_.try_put(k, key, expected, v, md, on_current);
  }

 private:
  kv::KvProvider& inner_;
  std::vector<uint8_t> intruder_;
  int calls_ = 0;
};

// A retried node that loses its compare ends the process with status 1. It neither overwrites the
// other node's entry nor joins it as a vassal.
TEST(Election, LostReannounceEndsWithOne) {
  const std::string id = fresh_id("lost");
  auto kv = Daemon::get().connect();
  put(*kv, id, encode_msg(announcement(1, 3)));
  RacingKv racing(*kv, encode_msg(announcement(2, 3)));
  testing::LogCapture logs;
  auto outcome = announce_master(racing, id, announcement(1, 3));
  ASSERT_TRUE(std::holds_alternative<EndProcess>(outcome));
  EXPECT_EQ(std::get<EndProcess>(outcome).status, 1);
  EXPECT_THAT(logs.take(), Contains("WARNING **\n** Could not re-announce master, unexpected race condition.\n**"));
}

TEST(Election, GarbageOnAServiceThatNamesNoEntryOnRefusal) {
  // The in-memory service: a won compare is read back before the node takes over.
  testing::MemKv kv;
  const std::vector<uint8_t> junk = {0xff};
  put(kv, "k", junk);
  const ParallelSession own = announcement(0, 2);
  EXPECT_TRUE(std::holds_alternative<BecomeMaster>(announce_master(kv, "k", own)));
  EXPECT_EQ(decode_announcement(stored(kv, "k")), own);
  // The same key now holds a readable announcement from another node, so a second announcer waits
  // for it.
  EXPECT_TRUE(std::holds_alternative<WaitAsVassal>(announce_master(kv, "k", announcement(1, 2))));
}

// A writer that stores new garbage before every compare: the announce gives up, it does not
// spin for ever.
class GarbageWriterKv final : public kv::KvProvider {
 public:
  // Dropped, so nothing the announcer writes can ever take effect.
  void put(kv::EntryKind, kv::Bytes, kv::Bytes, kv::Bytes) override {}
  void get(kv::EntryKind, kv::Bytes, const kv::EntryFn& f) override { f(kv::Entry{{}, garbage(), std::nullopt}); }
  // Reports an entry that differs from the one just read, which the caller sees as a lost compare
  // each time.
  void try_put(kv::EntryKind, kv::Bytes, kv::Bytes, kv::Bytes, kv::Bytes, const kv::EntryFn& on_current) override {
    on_current(kv::Entry{{}, garbage(), std::nullopt});
  }

 private:
  // A counter byte makes each result differ from the one before: ee 01, then ee 02. The span
  // points into `held_` and is good only until the next call.
  std::span<const uint8_t> garbage() {
    held_ = {0xee, static_cast<uint8_t>(++n_)};
    return held_;
  }
  std::vector<uint8_t> held_;
  int n_ = 0;
};

// The number in the message is the bound on retries: after 16 changes the announce throws instead
// of trying again.
TEST(Election, EndlessGarbageGivesUp) {
  GarbageWriterKv kv;
  try {
    announce_master(kv, "k", announcement(0, 2));
    FAIL();
  } catch (const vorn::Error& e) {
    EXPECT_EQ(e.message(), "JobLeader entry changed 16 times while announcing");
  }
}

// Short limits for tests: 600 ms at one poll every 20 ms is about 30 polls, with a progress line
// every 150 ms. The bounds on log lines further down depend on these numbers.
ElectionSettings scaled() {
  ElectionSettings s;
  s.poll_period = 20ms;
  s.give_up = 600ms;
  s.progress_period = 150ms;
  return s;
}

// The winner's run secret is the entry's value, beside an announcement encoded as before;
// the other nodes take it from there.
TEST(Election, TheWinnersSecretReachesTheOthersInTheEntrysValue) {
  const std::string id = fresh_id("secret");
  std::vector<ParallelSession> own = {announcement(0, 3, 3000), announcement(1, 3, 3001), announcement(2, 3, 3002)};
  // Each node brings a secret of its own, so the stored value shows whose announcement won.
  for (auto& o : own) o.secret = hub::RunSecret::generate();
  auto outcomes = race(id, own);
  ASSERT_EQ(masters(outcomes), 1u);
  auto kv = Daemon::get().connect();
  const std::vector<uint8_t> md = stored(*kv, id);
  // Exactly one master was asserted above, so the search finds an element and the index is in
  // range.
  const size_t w = static_cast<size_t>(
      std::find_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return std::holds_alternative<BecomeMaster>(o); }) -
      outcomes.begin());
  EXPECT_EQ(md, encode_msg(own[w])) << "the announcement itself is unchanged";
  const std::vector<uint8_t> value = stored_value(*kv, id);
  // Comparing with both end points also compares the lengths, so an empty or cut value fails.
  EXPECT_TRUE(std::equal(value.begin(), value.end(), own[w].secret.bytes().begin(), own[w].secret.bytes().end()));
  for (const auto& o : outcomes)
    if (auto* v = std::get_if<WaitAsVassal>(&o)) EXPECT_EQ(v->announcement.secret, own[w].secret);
  // A vassal that polls the entry gets it too; an entry of an older master has no value.
  ParallelSession polled;
  int attempts = 0;
  // Starting from a finished session forces the wait to read the entry before it connects. A
  // callback that returns without throwing counts as connected and ends the wait, hence one
  // attempt.
  wait_for_master(
      *kv, id, ParallelSession{.finished = true},
      [&](const ParallelSession& a) {
        ++attempts;
        polled = a;
      },
      scaled());
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(polled.secret, own[w].secret);
  const std::string old = fresh_id("secret-old");
  // The same metadata without a value gives an empty secret, which also shows that the encoded
  // announcement does not contain it.
  put(*kv, old, md);
  ParallelSession from_old;
  wait_for_master(*kv, old, ParallelSession{.finished = true}, [&](const ParallelSession& a) { from_old = a; },
                  scaled());
  EXPECT_TRUE(from_old.secret.empty());
  EXPECT_EQ(from_old.address, own[w].address);
}

TEST(VassalWait, FinishedSessionThenARerunMaster) {
  const std::string id = fresh_id("rerun");
  auto kv = Daemon::get().connect();
  ParallelSession done = announcement(0, 2);
  done.finished = true;
  put(*kv, id, encode_msg(done));
  ElectionSettings s = scaled();
  s.give_up = 30s;  // the rerun must arrive long before
  std::atomic<bool> published{false};
  const ParallelSession rerun = announcement(0, 2, 40999);
  // Uses a client of its own, because `kv` is busy in the waiting thread.
  std::thread rerun_master([&] {
    std::this_thread::sleep_for(300ms);
    auto kv2 = Daemon::get().connect();
    put(*kv2, id, encode_msg(rerun));
    published = true;
  });
  testing::LogCapture logs;
  std::vector<ParallelSession> tried;
  auto outcome = wait_for_master(*kv, id, done, [&](const ParallelSession& a) { tried.push_back(a); }, s);
  rerun_master.join();
  EXPECT_TRUE(std::holds_alternative<Connected>(outcome));
  // Exactly one attempt, on the rerun: the finished session is never offered to the callback.
  ASSERT_THAT(tried, ElementsAre(rerun));
  const auto lines = logs.take();
  const auto waiting = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    // The limit in the text is the `give_up` set above, and node index 0 is shown as 1/2.
    return l.find("for this pipeline already finished; waiting up to 30s for a rerun master (a retry of node 1/2's "
                  "job)") != std::string::npos;
  });
  EXPECT_GE(waiting, 1);  // at once, then every 150 ms while the rerun is not there
}

// When the whole job has finished and nobody reruns it, this node has nothing to do, so it ends
// with status 0 and not with an error.
TEST(VassalWait, FinishedSessionWithoutRerunExitsZero) {
  const std::string id = fresh_id("norerun");
  auto kv = Daemon::get().connect();
  ParallelSession done = announcement(0, 2);
  done.finished = true;
  put(*kv, id, encode_msg(done));
  testing::LogCapture logs;
  int attempts = 0;
  auto outcome = wait_for_master(*kv, id, done, [&](const ParallelSession&) { ++attempts; }, scaled());
  ASSERT_TRUE(std::holds_alternative<EndProcess>(outcome));
  EXPECT_EQ(std::get<EndProcess>(outcome).status, 0);
  EXPECT_EQ(attempts, 0);  // nobody to connect to
  const auto lines = logs.take();
  EXPECT_THAT(lines, Contains(HasSubstr("already finished and no rerun master appeared; exiting")));
  // The line appears at once and then about every 150 ms, so some five times in 600 ms. One line
  // per poll would be about 30 and break the upper bound.
  const auto waiting = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("waiting up to") != std::string::npos; });
  EXPECT_GE(waiting, 2);   // at once and at least once more in 600 ms
  EXPECT_LE(waiting, 6);   // not on every poll
}

TEST(VassalWait, UnreachableMasterGivesUpWithTheLastError) {
  const std::string id = fresh_id("unreachable");
  auto kv = Daemon::get().connect();
  const ParallelSession a = announcement(0, 2);
  put(*kv, id, encode_msg(a));
  testing::LogCapture logs;
  int attempts = 0;
  try {
    // Each refusal carries its number, so the final message tells which attempt it came from: it
    // must be the last one, not the first.
    wait_for_master(*kv, id, a,
                    [&](const ParallelSession&) { throw vorn::Error(fmt::format("refused #{}", ++attempts)); },
                    scaled());
    FAIL() << "the wait ended without the error";
  } catch (const vorn::Error& e) {
    EXPECT_EQ(e.message(), fmt::format("refused #{}", attempts));
  }
  // One attempt would mean that the wait gave up without trying again.
  EXPECT_GE(attempts, 2);
  const auto lines = logs.take();
  const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("WARNING Cannot connect to master 1/2 at direct:127.0.0.1:40111: refused #");
  });
  // Every failed attempt is logged once, apart from the closing ERROR line.
  EXPECT_EQ(warnings, attempts);
  EXPECT_THAT(lines, Contains(HasSubstr("ERROR ** ERROR: Cannot start vassal node, master is 1/2 at "
                                        "direct:127.0.0.1:40111: refused #")));
}

TEST(VassalWait, UnreadableRefreshKeepsTheCurrentAnnouncement) {
  const std::string id = fresh_id("refresh");
  auto kv = Daemon::get().connect();
  // Three bytes that do not decode, so every refresh during this wait fails to give an
  // announcement.
  const std::vector<uint8_t> junk = {1, 2, 3};
  put(*kv, id, junk);
  testing::LogCapture logs;
  const ParallelSession a = announcement(0, 2);
  int attempts = 0;
  auto s = scaled();
  s.give_up = 100ms;
  EXPECT_THROW(wait_for_master(*kv, id, a,
                               [&](const ParallelSession& got) {
                                 // The attempts go on with the session passed in: a bad refresh
                                 // neither replaces it nor stops the wait.
                                 EXPECT_EQ(got, a);
                                 ++attempts;
                                 throw vorn::Error("down");
                               },
                               s),
               vorn::Error);
  EXPECT_THAT(logs.take(), Contains(HasSubstr("WARNING JobLeader refresh unparseable (3 bytes): ")));
  // A read failure ends the wait with its context.
  try {
    // The key was never written, so the read itself fails. The text expected below names the poll
    // and not the callback's "down".
    wait_for_master(*kv, fresh_id("absent"), a, [](const ParallelSession&) { throw vorn::Error("down"); }, s);
    FAIL();
  } catch (const vorn::Error& e) {
    EXPECT_THAT(fmt::format("{:#}", e), HasSubstr("polling JobLeader for master announce"));
  }
}

// ---- build ----

struct BuildWorld {
  using Seams = BootstrapSeams<StandInTypes>;
  // What the seams were asked to do. `build` returns only null sessions here, so the tests judge
  // it by this record.
  struct Calls {
    int kv_connects = 0;
    int masters = 0;
    int vassals = 0;
    std::vector<std::string> tracers;
    std::optional<int> exit_status;
    std::optional<testing::VassalInit> init;
    std::optional<ParallelSession> joined;
    // Filled field by field in `make_master` and `make_vassal`, and all other fields keep their
    // defaults. A new expectation on `seen` needs its field copied there first.
    SessionBuilder seen;
    std::string trigger;
  };
  // Thrown by the exit seam in place of ending the process. It does not derive from any error
  // type, so a handler for `vorn::Error` lets it pass.
  struct ExitCalled {
    int status;
  };

  // Shared with the lambdas of `seams`, which each hold a copy and so keep the record alive.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  uint16_t port = 0;
  std::unique_ptr<hub::DirectSocketHub> hub;

  // The local config pointer is gone once this returns, which leaves the builder as its only
  // owner. `build` dies on a config that is shared, so no test may keep a second pointer.
  SessionBuilder bundle(uint64_t node, uint64_t nodes, std::string session_id) const {
    auto config = std::make_shared<live::SessionConfig>();
    config->role = Daemon::get().role;
    config->version = "1.2.3";
    SessionBuilder b{.py = py_source::PySessionContext{live::SessionContext{"", {}, config, false, false}, {}, nullptr, nullptr}};
    b.parallel.session_id = std::move(session_id);
    b.parallel.node_index = node;
    b.parallel.node_count = nodes;
    b.parallel.workers_per_node = 2;
    b.election = scaled();
    return b;
  }

  Seams seams() {
    Seams s;
    auto c = calls;
    // The trigger is "ci" so that the discovery test can see `build` replace it.
    s.new_job = [](const SessionBuilder&) {
      db::JobStatus j;
      j.id = Uuid::new_v4();
      j.trigger = "ci";
      return j;
    };
    s.connect_kv = [c](const env::RoleConfig& role) {
      ++c->kv_connects;
      return kv::connect(role);
    };
    // The master's endpoint on loopback, so the test can play the master of another node.
    s.new_master = [this](const env::RoleConfig&, const scheduler::ParallelConfig& p, const pgraph::JobRef& job) {
      // Nothing listens at this address. It is only handed on and compared, for example as the
      // base that child processes inherit.
      scheduler::ParallelSession::Master m;
      m.session.address = fmt::format("direct:127.0.0.1:{}", 1);
      m.session.node_index = p.node_index;
      m.session.node_count = p.node_count;
      m.session.job = job;
      return m;
    };
    s.init_tracer = [c](const live::SessionConfig&, std::string label, std::string_view role, const Uuid&,
                        std::optional<uint64_t>) { c->tracers.push_back(label + "/" + std::string(role)); };
    // The caller does not expect this to return, so it throws to leave `build` with the status
    // recorded.
    s.exit_process = [c](int status) {
      c->exit_status = status;
      throw ExitCalled{status};
    };
    // Copies what the tests look at and returns null in place of a session, so no master is really
    // started.
    s.make_master = [c](SessionBuilder& b, Seams::MasterParts parts, std::shared_ptr<IForker>,
                        std::shared_ptr<SessionHooks>) -> Seams::Built {
      ++c->masters;
      c->seen.parallel = b.parallel;
      c->seen.retry_of = b.retry_of;
      c->seen.ignore_baseline = b.ignore_baseline;
      c->seen.master_process = b.master_process;
      c->seen.py.live.propagate_base = b.py.live.propagate_base;
      c->seen.py.live.job = b.py.live.job;
      c->trigger = parts.job.trigger;
      return {py_source::PySessionRef(nullptr), nullptr};
    };
    s.make_vassal = [c](SessionBuilder& b, const ParallelSession& a, std::shared_ptr<hub::ClientConnFactory>,
                        std::unique_ptr<hub::ClientConn> conn, testing::VassalInit init, std::shared_ptr<IForker>,
                        std::shared_ptr<SessionHooks>) -> Seams::Built {
      ++c->vassals;
      c->init = init;
      c->joined = a;
      c->seen.master_process = b.master_process;
      c->seen.py.live.propagate_base = b.py.live.propagate_base;
      c->seen.py.live.job = b.py.live.job;
      // No session takes over the connection in these tests, so it is closed here.
      conn->shutdown();
      return {py_source::PySessionRef(nullptr), nullptr};
    };
    return s;
  }
};

TEST(Build, OneNodeNeverTouchesTheService) {
  BuildWorld w;
  auto seams = w.seams();
  // The master's secret replaces one inherited from an outer run, for what it starts.
  hub::RunSecret::generate().export_to_env();
  const hub::RunSecret secret = hub::RunSecret::generate();
  // Keeps the standard seam and wraps it, so that the master gets a secret the test knows.
  auto make = seams.new_master;
  seams.new_master = [&](const env::RoleConfig& r, const scheduler::ParallelConfig& p, const pgraph::JobRef& j) {
    auto m = make(r, p, j);
    m.session.secret = secret;
    return m;
  };
  build<StandInTypes>(w.bundle(0, 1, fresh_id("one")), nullptr, nullptr, seams);
  // The export changes the environment of this test process and outlasts the test. The join test
  // with a secret clears the variable first for that reason.
  EXPECT_EQ(hub::RunSecret::from_env(), secret);
  EXPECT_EQ(w.calls->kv_connects, 0);
  EXPECT_EQ(w.calls->masters, 1);
  EXPECT_THAT(w.calls->tracers, ElementsAre("master/master"));
  EXPECT_EQ(w.calls->seen.py.live.propagate_base, "direct:127.0.0.1:1");
  EXPECT_TRUE(w.calls->seen.master_process);
}

TEST(Build, DiscoveryJobIgnoresBaselinesAndStealsNoWork) {
  BuildWorld w;
  auto seams = w.seams();
  SessionBuilder b = w.bundle(0, 1, fresh_id("discovery"));
  // The context exposes the config as const, but `bundle` created the object itself as non-const,
  // so this write is defined. It has to happen before `build` reads the switch.
  const_cast<live::SessionConfig&>(*b.py.live.config).run.discover_deps = true;
  build<StandInTypes>(std::move(b), nullptr, nullptr, seams);
  // The job was made with the trigger "ci", so this value was set by `build`.
  EXPECT_EQ(w.calls->trigger, "discovery");
  EXPECT_TRUE(w.calls->seen.ignore_baseline);
}

TEST(Build, SecondNodeJoinsTheAnnouncedMaster) {
  BuildWorld w;
  uint16_t port = 0;
  // `listen_loopback` fills in `port`, so the hub has to exist before the announcement that names
  // the port.
  hub::DirectSocketHub master(hub::test::listen_loopback(port));
  const std::string id = fresh_id("join");
  ParallelSession winner = announcement(0, 2, port);
  {
    auto kv = Daemon::get().connect();
    put(*kv, id, encode_msg(winner));
  }
  // The master answers the vassal's hello with its worker range.
  std::atomic<bool> stop{false};
  // `build` waits for the answer to its hello, so the master has to be served from another thread.
  // The 20 ms poll bounds how long that thread takes to notice `stop`.
  std::thread serve([&] {
    while (!stop) {
      for (auto& e : master.poll(20ms, {})) {
        if (e.kind == hub::PollEvent::Kind::Hello && e.hello.key.kind == hub::ClientKey::Kind::Vassal)
          master.send(e.hello.key, e.hello.process_uuid,
                      encode_msg(testing::VassalInit{WorkerRange{2, 4}, {{"a"}}, {}, false}));
      }
    }
  });
  auto seams = w.seams();
  testing::LogCapture logs;
  build<StandInTypes>(w.bundle(1, 2, id), nullptr, nullptr, seams);
  // Stopped and joined before the checks: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  stop = true;
  serve.join();
  EXPECT_EQ(w.calls->masters, 0);
  ASSERT_EQ(w.calls->vassals, 1);
  // Taken from the reply sent by the serving thread. Workers 0 and 1 belong to the first node,
  // since each node has two.
  EXPECT_EQ(w.calls->init->worker_range.first, 2u);
  EXPECT_EQ(*w.calls->joined, winner);
  EXPECT_FALSE(w.calls->seen.master_process);
  // The vassal adopts the master's job, not the one that its own `new_job` would make.
  EXPECT_EQ(w.calls->seen.py.live.job, winner.job);
  EXPECT_EQ(w.calls->seen.py.live.propagate_base, winner.address);
  EXPECT_THAT(w.calls->tracers, ElementsAre("vassal1/vassal"));
  EXPECT_THAT(logs.take(), Contains(AllOf(HasSubstr("*** VASSAL: this is node 2/2, joining the master on node 1/2 at " +
                                                    winner.address),
                                          HasSubstr("*** VORN SESSION START: "), HasSubstr("*** See j1 | "))));
}

// A master that asks for its run secret: the joining node presents the one of the entry's
// value and hands it on to its own processes through the environment.
TEST(Build, SecondNodeJoinsWithTheSecretOfTheEntry) {
  BuildWorld w;
  uint16_t port = 0;
  const hub::RunSecret secret = hub::RunSecret::generate();
  hub::DirectSocketHub master(hub::test::listen_loopback(port), {}, secret);
  const std::string id = fresh_id("join-secret");
  const ParallelSession winner = announcement(0, 2, port);
  {
    auto kv = Daemon::get().connect();
    // Only the value carries the secret; `winner` itself has none. The joining node must read both
    // parts of the entry to get past this hub.
    put(*kv, id, encode_msg(winner), secret.bytes());
  }
  std::atomic<bool> stop{false};
  std::thread serve([&] {
    while (!stop) {
      for (auto& e : master.poll(20ms, {})) {
        if (e.kind == hub::PollEvent::Kind::Hello)
          master.send(e.hello.key, e.hello.process_uuid,
                      encode_msg(testing::VassalInit{WorkerRange{2, 4}, {{"a"}}, {}, false}));
      }
    }
  });
  ::unsetenv("VORN_RUN_SECRET");
  auto seams = w.seams();
  build<StandInTypes>(w.bundle(1, 2, id), nullptr, nullptr, seams);
  stop = true;
  serve.join();
  ASSERT_EQ(w.calls->vassals, 1);
  EXPECT_EQ(w.calls->joined->secret, secret);
  // The variable was cleared before `build`, so what is found now was exported while joining.
  EXPECT_EQ(hub::RunSecret::from_env(), secret);
}

// The entry has the index of the starting node, 0, so it counts as that node's earlier attempt.
// The job it names has to reach the builder that the master is made from.
TEST(Build, ReannouncedMasterRecordsTheRetriedJob) {
  BuildWorld w;
  const std::string id = fresh_id("build-retry");
  const ParallelSession earlier = announcement(0, 2);
  {
    auto kv = Daemon::get().connect();
    put(*kv, id, encode_msg(earlier));
  }
  auto seams = w.seams();
  build<StandInTypes>(w.bundle(0, 2, id), nullptr, nullptr, seams);
  EXPECT_EQ(w.calls->masters, 1);
  ASSERT_TRUE(w.calls->seen.retry_of.has_value());
  EXPECT_EQ(*w.calls->seen.retry_of, earlier.job);
}

TEST(Build, FinishedSessionWithoutRerunEndsTheProcessWithZero) {
  BuildWorld w;
  const std::string id = fresh_id("build-finished");
  ParallelSession done = announcement(0, 2);
  done.finished = true;
  {
    auto kv = Daemon::get().connect();
    put(*kv, id, encode_msg(done));
  }
  auto seams = w.seams();
  // Node 1 meets a finished entry of node 0, waits out the scaled 600 ms and then calls the exit
  // seam, whose exception leaves `build`.
  EXPECT_THROW(build<StandInTypes>(w.bundle(1, 2, id), nullptr, nullptr, seams), BuildWorld::ExitCalled);
  EXPECT_EQ(w.calls->exit_status, 0);
  EXPECT_EQ(w.calls->vassals, 0);
}

// A pytest started by one of the job's tests inherits BAGGAGE naming the job's master: it
// must neither take over the entry (on the master's node) nor join as a second vassal.
TEST(Build, NestedPytestRunsAOneNodeSession) {
  const std::string id = fresh_id("nested");
  const ParallelSession outer = announcement(0, 2);
  {
    auto kv = Daemon::get().connect();
    put(*kv, id, encode_msg(outer));
  }
  auto env = tracer::PropagateContext{outer.address, std::nullopt, std::nullopt}.into_env();
  // Asserted first because indexing a map with a missing key would insert an empty string and hide
  // the failure.
  ASSERT_EQ(env.count("BAGGAGE"), 1u);
  ::setenv("BAGGAGE", env["BAGGAGE"].c_str(), 1);
  // Each index would go wrong in its own way: node 0 would take the entry for its own earlier
  // attempt, and node 1 would join it.
  for (uint64_t node : {0u, 1u}) {
    BuildWorld w;
    auto seams = w.seams();
    testing::LogCapture logs;
    build<StandInTypes>(w.bundle(node, 2, id), nullptr, nullptr, seams);
    // These are EXPECT and not ASSERT checks, so a failure still reaches the line that removes
    // BAGGAGE again for later tests.
    EXPECT_EQ(w.calls->kv_connects, 0);
    EXPECT_EQ(w.calls->masters, 1);
    EXPECT_EQ(w.calls->seen.parallel.node_count, 1u);
    EXPECT_NE(w.calls->seen.parallel.session_id, id);  // its end marks no entry of the outer job
    EXPECT_THAT(logs.take(), Contains(HasSubstr("running as a one-node session instead of node")));
  }
  ::unsetenv("BAGGAGE");
  auto kv = Daemon::get().connect();
  // The outer job's entry is unchanged after both runs.
  EXPECT_EQ(decode_announcement(stored(*kv, id)), outer);
}

TEST(BuildDeathTest, SharedConfigIsFatal) {
  BuildWorld w;
  SessionBuilder b = w.bundle(0, 1, fresh_id("shared"));
  // This second pointer is the whole point of the test: it makes the config shared when `build`
  // starts.
  auto other = b.py.live.config;
  auto seams = w.seams();
  EXPECT_DEATH(build<StandInTypes>(std::move(b), nullptr, nullptr, seams), "session config already shared");
}

TEST(Build, TunnelWithoutTlsIsRefused) {
  env::RoleConfig role;
  role.env.use_web_tunnel = true;
  try {
    // The last part of the address is no UUID, yet the error expected is the one about TLS, so
    // that rule is applied before the address can matter.
    master_conn_factory(role, "tunnel:x:y", Uuid::new_v4(), true);
    FAIL();
  } catch (const vorn::Error& e) {
    EXPECT_EQ(e.message(), "tunnels require TLS (not supported in insecure mode)");
  }
}

}  // namespace
}  // namespace vorn::run
