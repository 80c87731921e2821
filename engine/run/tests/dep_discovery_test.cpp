// Dependency discovery: the stored trace (bytes, limits, damaged frames, the key-value
// stand-in), the module map, and the batches the test scheduler plans and hands out.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>

#include "base/hex.h"
#include "kv/provider.h"
#include "live/error.h"
#include "log_capture.h"
#include "net_fixture.h"
#include "run/dep_discovery.h"
#include "sched_fixture.h"
#include "test_scheduler_fixture.h"
#include "zstd/encoder.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using scheduler::QueueId;
using testing::LogCapture;
using testing::TsFixture;

// Compares whole lines, level prefix included; a line that merely contains the text does not
// count.
bool has(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Both names are six bytes long, so the two entries encode to the same size. The byte and size
// checks below depend on these exact values.
DiscoveryTrace sample_trace() {
  return DiscoveryTrace{{{"a/x.py", 2, DepClass::InProcDeps}, {"b/z.py", 4, DepClass::Broken}}};
}

// Returns the formatted text of a vorn::Error. An exception of another type passes through and
// fails the test, and the fallback text matches none of the prefixes the callers expect.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vorn::Error& e) {
    return fmt::format("{:#}", e);
  }
  return "(no error)";
}

// ---- the stored trace

TEST(DiscoveryTrace, ContentBytes) {
  // Pins the stored layout byte by byte, because a trace saved by one run is loaded by another.
  // Integers are little-endian. An entry takes 1 + 4 + 6 + 4 + 1 = 16 bytes, so two entries and
  // the four-byte count make the 36 bytes recorded in the frame header.
  const std::vector<uint8_t> frame = sample_trace().encode();
  ASSERT_EQ(zstd::read_frame_content_size(frame), 36u);
  const std::vector<uint8_t> content = zstd::decompress_frame(frame);
  EXPECT_EQ(to_hex(content),
            "02000000"                                  // two entries
            "0206000000612f782e7079" "02000000" "01"    // "a/x.py", 2, InProcDeps
            "0206000000622f7a2e7079" "04000000" "03");  // "b/z.py", 4, Broken
  EXPECT_EQ(DiscoveryTrace::decode(frame), sample_trace());
}

TEST(DiscoveryTrace, RefusedFrames) {
  const std::vector<uint8_t> good = sample_trace().encode();
  // The streaming compressor writes no content size when none is pledged.
  std::vector<uint8_t> unsized(ZSTD_compressBound(64) + 64);
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    const std::vector<uint8_t> content = zstd::decompress_frame(good);
    ZSTD_outBuffer out{unsized.data(), unsized.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    // Zero means the frame is complete and fully flushed. The output buffer has room for that in
    // one call, as the content is just 36 bytes.
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    unsized.resize(out.pos);
    ZSTD_freeCCtx(cctx);
  }
  // The size is little-endian, so 0x20 in its fourth byte makes 0x20000000 = 536870912. The frame
  // still holds 36 bytes of content, so the refusal has to come from the header alone, before
  // anything of that size is decompressed.
  std::vector<uint8_t> huge = good;  // the header's size word at bytes 6..13
  huge[6] = 0;
  huge[7] = 0;
  huge[8] = 0;
  huge[9] = 0x20;  // 512 MiB
  std::vector<uint8_t> short_size = good;
  // The header now claims 35 bytes for a content of 36. That is within the limit, so the error
  // comes from decompression and not from the size checks.
  short_size[6] -= 1;
  struct Case {
    const char* label;
    std::vector<uint8_t> frame;
    const char* text;
  };
  // Messages are compared by their start, since the decompression error goes on with a cause.
  // Three arbitrary bytes give the same message as a frame without a size: in neither case can a
  // size be read.
  for (const Case& c :
       {Case{"no content size", unsized, "discovery trace frame has no recorded content size"},
        Case{"over 256 MiB", huge, "discovery trace content of 536870912 bytes exceeds 268435456"},
        Case{"size does not match", short_size, "decompressing discovery trace: "},
        Case{"not a frame", {1, 2, 3}, "discovery trace frame has no recorded content size"}}) {
    SCOPED_TRACE(c.label);
    const std::string m = message_of([&] { DiscoveryTrace::decode(c.frame); });
    EXPECT_TRUE(m.starts_with(c.text)) << m;
  }
}

// Every prefix of a frame and every single-byte change of its content fails cleanly or
// decodes to something.
TEST(DiscoveryTrace, TruncationAndFlipSweep) {
  DiscoveryTrace big = sample_trace();
  for (int i = 0; i < 20; ++i) big.entries.push_back({fmt::format("m{}.py", i), static_cast<uint32_t>(i), DepClass::ExternalDeps});
  const std::vector<uint8_t> frame = big.encode();
  // Starts with the empty input and stops one byte short of the whole frame, which would decode.
  for (size_t n = 0; n < frame.size(); ++n) {
    const std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(DiscoveryTrace::decode(cut), live::SessionError) << n;
  }
  const std::vector<uint8_t> content = zstd::decompress_frame(frame);
  // The byte is changed in the decompressed content, which is then compressed again. The frame is
  // therefore well formed, and the damage lies in the entries rather than in the compression.
  for (size_t n = 0; n < content.size(); ++n) {
    std::vector<uint8_t> bad = content;
    bad[n] ^= 0xff;
    zstd::Encoder e(3);
    e.write_all(bad);
    try {
      // Success is allowed, because a changed letter in a name still gives a readable entry. An
      // exception other than SessionError is not caught and fails the test.
      DiscoveryTrace::decode(std::move(e).finish());
    } catch (const live::SessionError&) {
    }
  }
}

// Both modules appear twice. The entries for m.py disagree, so the later class is kept and a
// warning names both; those for n.py agree and are merged silently.
TEST(DiscoveryTrace, ModuleMapLaterEntryWins) {
  LogCapture logs;
  const std::vector<DiscoveryGroupResult> entries = {
      {"m.py", 3, DepClass::InProcDeps}, {"n.py", 1, DepClass::NoDependencies}, {"m.py", 3, DepClass::Broken},
      {"n.py", 1, DepClass::NoDependencies}};
  const auto map = DiscoveryTrace::build_module_classifications(entries);
  EXPECT_EQ(map, (std::map<std::string, DepClass>{{"m.py", DepClass::Broken}, {"n.py", DepClass::NoDependencies}}));
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{"WARNING Duplicate discovery entry for module m.py: InProcDeps vs Broken, using latest"}));
}

class TraceStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new env::testing::StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static env::RoleConfig kv_role(env::EnvType typ = env::EnvType::Local) {
    env::RoleConfig rc;
    rc.env.typ = typ;
    rc.env.insecure = true;
    rc.env.kv_addr = "127.0.0.1:" + std::to_string(daemon_->kv_port);
    rc.role = &env::kCollectorRole;
    return rc;
  }
  static env::testing::StandIn* daemon_;
};
env::testing::StandIn* TraceStore::daemon_ = nullptr;

TEST_F(TraceStore, SaveAndLoad) {
  const Uuid job = Uuid::from_u64_pair(7, 1);
  LogCapture logs;
  sample_trace().save(kv_role(), job);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  // The line goes on with the size, which depends on the compression, so the check stops before
  // the number.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("INFO Discovery trace saved: job={} entries=2 size=", job))) << lines[0];
  EXPECT_EQ(DiscoveryTrace::load(kv_role(), job), sample_trace());

  // Nothing was saved under this second id. The error must name the job, as the caller may have
  // got the id from a setting.
  const std::string missing = message_of([&] { DiscoveryTrace::load(kv_role(), Uuid::from_u64_pair(7, 2)); });
  EXPECT_TRUE(missing.starts_with(fmt::format("loading discovery trace for job {}: ", Uuid::from_u64_pair(7, 2))))
      << missing;
}

// The two saves that store nothing differ in what they log: an empty trace is skipped silently,
// while an offline save still writes its usual line.
TEST_F(TraceStore, EmptyAndOfflineSaves) {
  const Uuid empty_job = Uuid::from_u64_pair(8, 1), offline_job = Uuid::from_u64_pair(8, 2);
  LogCapture logs;
  DiscoveryTrace{}.save(kv_role(), empty_job);
  EXPECT_TRUE(logs.take().empty()) << "an empty trace is neither stored nor logged";
  sample_trace().save(kv_role(env::EnvType::Offline), offline_job);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("INFO Discovery trace saved:")) << lines[0];
  // Loads with a local role even for the offline job. Both roles point at the same server, so a
  // trace stored by mistake would be found here.
  for (const Uuid& j : {empty_job, offline_job})
    EXPECT_THROW(DiscoveryTrace::load(kv_role(), j), live::SessionError) << "nothing stored";
}

// ---- the test scheduler's discovery

TEST(DiscoveryPlan, OneBatchPerModule) {
  // The third argument turns discovery on; the default fixture has it off. Tests are collected out
  // of order on purpose: b/z.py comes first and has the most tests, yet its batch must be last,
  // because batches are ordered by module name.
  TsFixture f(false, false, true);
  f.collect({f.collected("b/z.py::t1"), f.collected("a/x.py::t2"), f.collected("b/z.py::t2"),
             f.collected("a/y.py::t"), f.collected("a/x.py::t1"), f.collected("b/z.py::t3"),
             f.collected("b/z.py::t4")});
  f.reg().find("a/y.py::t")->timeout = 5s;
  f.reg().find("a/x.py::t1")->timeout = 5s;
  // Zero means no limit, so it can't simply be added to the others: a/x.py has one test with 5s
  // and one without a limit, and its batch must run without one.
  f.reg().find("a/x.py::t2")->timeout = 0s;  // none
  LogCapture logs;
  f.ts->schedule_collected();
  EXPECT_TRUE(has(logs.take(), "INFO Discovery mode: 3 modules, 7 total tests"));
  ASSERT_EQ(f.ts->discovery->pending.size(), 3u);
  std::vector<std::string> names;
  for (const scheduler::Task* t : f.ts->discovery->pending) names.push_back(t->subtasks[0].item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/x.py", "a/y.py", "b/z.py"}));
  const auto& x = f.ts->discovery->pending[0]->subtasks[0].item;
  EXPECT_EQ(x.kind, scheduler::WorkerTaskKind::DiscoveryBatch);
  // Batches are numbered in plan order and leave the second part of the id empty; items are
  // numbered within their batch and have it set. That part keeps item {1, 0} of this batch apart
  // from the batch {1, nullopt} of a/y.py.
  EXPECT_EQ(x.task_id, (scheduler::TaskId{0, std::nullopt}));
  // The batch gets a single attempt, while the items inside keep their own limit of 3.
  EXPECT_EQ(x.max_attempts, 1);
  EXPECT_EQ(x.timeout, 0s) << "one item without a time-out";
  ASSERT_EQ(x.items.size(), 2u);
  // Items are sorted by name within the batch too: t2 was collected before t1.
  EXPECT_EQ(x.items[0].name, "a/x.py::t1");
  EXPECT_EQ(x.items[1].task_id, (scheduler::TaskId{1, 0}));
  EXPECT_EQ(x.items[1].max_attempts, 3);
  const auto& y = f.ts->discovery->pending[1]->subtasks[0].item;
  EXPECT_EQ(y.task_id, (scheduler::TaskId{1, std::nullopt}));
  EXPECT_EQ(y.timeout, 5s);
  EXPECT_EQ(f.ts->discovery->pending[2]->subtasks[0].item.items.size(), 4u);
  // Planning batches must also mark the scheduler's initialisation as done, as a discovery run
  // goes through this same call.
  EXPECT_TRUE(f.ts->scheduler->init_done.has_value());
}

// Three batches wait in the order a/x.py, b/z.py, c/w.py. A request takes the first one the asking
// worker may run, not simply the first in the list, and a batch that was passed over keeps its
// place for a later request.
TEST(DiscoveryPlan, DispatchByQueueClass) {
  TsFixture f(false, false, true, 2);  // worker 0 main, worker 1 not
  CollectedTest mutex = f.collected("a/x.py::t");
  mutex.queue = QueueId::NodeMutex;
  f.collect({mutex, f.collected("b/z.py::t"), f.collected("c/w.py::t")});
  f.ts->schedule_collected();
  LogCapture logs;
  // Plays one request of worker w: its hello, the request for work, one poll and the posting of
  // events. It returns the lines about batches sent and drops other log output, so a call shows
  // exactly what that request led to.
  auto ask = [&](uint64_t w) {
    f.hub->push({scheduler::testing::worker_hello(w, scheduler::testing::process_uuid(w)),
                 scheduler::testing::worker_message(w, scheduler::w2s::RequestWork{0})});
    f.ts->scheduler->poll(0ns, [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{}; });
    f.ts->post_events();
    std::vector<std::string> sent;
    for (const std::string& l : logs.take())
      if (l.starts_with("INFO Sending discovery batch")) sent.push_back(l);
    return sent;
  };
  EXPECT_EQ(ask(1), (std::vector<std::string>{"INFO Sending discovery batch b/z.py (1 tests) to worker #1"}))
      << "a regular batch prefers a non-main worker; the node-mutex batch waits";
  // The main worker gets the node-mutex batch that worker 1 was not given, although a regular one
  // is waiting as well.
  EXPECT_EQ(ask(0), (std::vector<std::string>{"INFO Sending discovery batch a/x.py (1 tests) to worker #0"}));
  // The log line alone does not prove a message went out, so the last message to worker 0 is
  // checked as well: one task, sent as a whole batch.
  const auto to_main = f.hub->to_worker(0);
  ASSERT_FALSE(to_main.empty());
  const auto* sent = std::get_if<scheduler::s2w::AssignWork>(&to_main.back());
  ASSERT_NE(sent, nullptr);
  ASSERT_EQ(sent->tasks.size(), 1u);
  EXPECT_EQ(sent->tasks[0].kind, scheduler::WorkerTaskKind::DiscoveryBatch);
  // Two of the three batches have been handed out; c/w.py is left.
  EXPECT_EQ(f.ts->discovery->pending.size(), 1u);

  DiscoveryGroupResult r{"b/z.py", 1, DepClass::NoDependencies};
  // The result is passed in directly instead of through a worker message. It is logged with its
  // class and whether the module's tests can be split, and kept in the results.
  f.ts->handle_discovery_finished(r);
  const auto lines = logs.take();
  EXPECT_TRUE(has(lines, "INFO Discovery [NoDependencies]    1     1 tests  split=yes  b/z.py"));
  EXPECT_EQ(f.ts->discovery->results, (std::vector<DiscoveryGroupResult>{r}));
}

// The worker asking is not the main one and nothing else is pending. The batch must stay in the
// list: were it dropped or handed out here, the count would be 0.
TEST(DiscoveryPlan, OnlyMainOnlyPendingWaitsForMainWorker) {
  TsFixture f(false, false, true, 2);
  CollectedTest m = f.collected("a/x.py::t");
  m.queue = QueueId::MainOnly;
  f.collect({m});
  f.ts->schedule_collected();
  f.hub->push({scheduler::testing::worker_hello(1, scheduler::testing::process_uuid(1)),
               scheduler::testing::worker_message(1, scheduler::w2s::RequestWork{0})});
  f.ts->scheduler->poll(0ns, [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{}; });
  f.ts->post_events();
  EXPECT_EQ(f.ts->discovery->pending.size(), 1u);
}

// A discovery result while discovery is off comes from a worker: it must not stop the master.
TEST(DiscoveryPlan, ResultWhileOffIsDropped) {
  // The default fixture has no discovery state for the result to go into. Getting past the call
  // shows that nothing was thrown.
  TsFixture f;
  LogCapture logs;
  f.ts->handle_discovery_finished({"a.py", 1, DepClass::Broken});
  EXPECT_TRUE(has(logs.take(), "ERROR Discovery result for a.py while discovery is off; dropped"));
}

// Neither case may stop the run: both end with a warning and no dependency map. In the first,
// discovery is on and wins over the baseline; in the second, the baseline can't be loaded.
TEST(DiscoveryPlan, LoadDepsMapFallbacks) {
  {
    TsFixture f(false, false, true);
    // The settings are changed in a copy, which then replaces the scheduler's config; the
    // fixture's own config stays as it was.
    auto cfg = std::make_shared<live::SessionConfig>(*f.config);
    cfg->run.apply_discovery = Uuid::from_u64_pair(1, 1);
    f.ts->config = cfg;
    LogCapture logs;
    f.ts->load_deps_map();
    EXPECT_TRUE(has(logs.take(), "WARNING discovery_baseline is ignored when discover_deps is also set"));
    EXPECT_FALSE(f.ts->deps_map);
  }
  {
    TsFixture f;
    auto cfg = std::make_shared<live::SessionConfig>(*f.config);
    cfg->run.apply_discovery = Uuid::from_u64_pair(1, 1);
    cfg->role.env.typ = env::EnvType::Local;
    // Nothing is expected to listen on this port, so the load fails at the connection.
    cfg->role.env.kv_addr = "127.0.0.1:9";
    cfg->role.env.insecure = true;
    f.ts->config = cfg;
    LogCapture logs;
    f.ts->load_deps_map();
    const auto lines = logs.take();
    ASSERT_FALSE(lines.empty());
    // The text between start and end is the cause of the failure, which can differ between
    // systems, so just the two ends are checked. Lines logged before the warning are allowed.
    EXPECT_TRUE(lines.back().starts_with(fmt::format("WARNING Failed to load discovery baseline {}: ", Uuid::from_u64_pair(1, 1))))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with(". Falling back to default scheduling.")) << lines.back();
    EXPECT_FALSE(f.ts->deps_map);
  }
}

}  // namespace
}  // namespace vorn::run
