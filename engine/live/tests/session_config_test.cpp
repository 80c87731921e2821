/*
 * Tests how a run configuration turns into bytes and back, how admin and command-line settings
 * override it, and how a session detects a capability and sets up the tracer. The codec tests
 * share one hand-written encoding of sample(): they compare with it, then edit it at fixed offsets
 * to make input that must be refused. The override tests check both the stored values and the
 * captured log, because a later source wins over an earlier one and each applied value logs a
 * line. The last two tests change process state and do so in a child process.
 */
#include "live/session_config.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "codec_checks.h"
#include "live/error.h"
#include "tracer/tracer.h"

namespace vorn::live {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace session_config_test {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Some values are picked for their encoding. 300 needs two varint bytes: its low seven bits are
// 0x2c, stored as 0xac with the continuation bit, and the rest is 0x02. 1500 ms fills both the
// seconds and the nanoseconds part, and 90 s becomes the text "1m 30s".
RunConfig sample() {
  RunConfig c;
  c.tracer = {false, 10, 50, true, false};
  c.duration_a = seconds(30);
  c.track_caches = true;
  c.max_worker_mem_mb = 300;
  c.skip_redundant = true;
  c.discover_deps = true;
  c.apply_discovery = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  c.duration_b = milliseconds(1500);
  c.duration_c = seconds(90);
  c.forward_pytest_reports = true;
  c.incremental_line_coverage = true;
  c.coverage_stats = false;
  return c;
}

// Written from the field table: one line per field.
const Bytes kSampleBytes = cat({
    {0x00, 0x0a, 0x32, 0x01, 0x00},  // tracer: capture, level 10, secondary 50, abs, telemetry
    {0x1e, 0x00},                    // duration_a 30 s
    {0x01},                          // track_caches
    {0xac, 0x02},                    // max_worker_mem_mb 300
    {0x00},                          // flag_a
    {0x01},                          // skip_redundant
    {0x00},                          // cpu_affinity
    {0x01},                          // discover_deps
    {0x01, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
     0xff},                                // apply_discovery: present, length 16, the bytes
    {0x00},                                // keep_modules
    {0x01, 0x80, 0xca, 0xb5, 0xee, 0x01},  // duration_b 1 s 500000000 ns
    {0x06, '1', 'm', ' ', '3', '0', 's'},  // duration_c as text
    {0x01, 0x00, 0x01, 0x00},  // forward_pytest_reports, disable_sensors, incremental_line_coverage, coverage_stats
});

// Each direction is held against the written bytes, because a plain round trip would also pass if
// encoder and decoder shared the same mistake.
TEST(RunConfigCodec, GoldenBytesBothWays) {
  EXPECT_EQ(sample().encode(), kSampleBytes);
  EXPECT_EQ(RunConfig::decode(kSampleBytes), sample());
}

TEST(RunConfigCodec, AbsentDiscoveryJobIsOneZeroByte) {
  RunConfig c = sample();
  c.apply_discovery.reset();
  const Bytes b = c.encode();
  // A present id takes a tag, a length byte and 16 bytes, 18 in all; an absent one takes the tag
  // alone, hence 17 fewer.
  ASSERT_EQ(b.size(), kSampleBytes.size() - 17);
  const size_t at = 5 + 2 + 1 + 2 + 4;  // tracer, duration_a, track_caches, mem, four bools
  EXPECT_EQ(b[at], 0x00);
  EXPECT_EQ(b[at + 1], 0x00);  // keep_modules follows at once
  EXPECT_EQ(RunConfig::decode(b), c);
  EXPECT_EQ(RunConfig::decode(RunConfig{}.encode()), RunConfig{});
}

// The largest nanosecond count is tried in the binary form through duration_a and in the text form
// through duration_c. duration_b has zero seconds and the highest nanosecond part allowed; one
// more, 10^9, is refused in the malformed cases.
TEST(RunConfigCodec, LongestDurationsRoundTrip) {
  RunConfig c;
  c.duration_a = std::chrono::nanoseconds::max();
  c.duration_b = std::chrono::nanoseconds(999'999'999);
  c.duration_c = std::chrono::nanoseconds::max();
  EXPECT_EQ(RunConfig::decode(c.encode()), c);
}

// The byte offsets of sample fields, for the malformed cases below.
constexpr size_t kTrackCaches = 7;
constexpr size_t kApplyTag = 14;
// apply_discovery fills bytes 14 to 31, keep_modules is 32 and the seconds of duration_b are 33.
// The nanoseconds take the five bytes 34 to 38, which puts the length of the duration_c text at
// 39. A change to the sample's fields shifts these offsets.
constexpr size_t kDurationBNanos = 34;
constexpr size_t kDurationCText = 39;

TEST(RunConfigCodec, MalformedInputIsAnEncodingError) {
  struct Case {
    const char* label;
    Bytes bytes;
  };
  // Puts `repl` in place of `drop` bytes at `at`. The text cases drop 7, the length byte and its
  // six characters, so that the fields after it stay whole and only the text is at fault.
  auto with = [](size_t at, std::initializer_list<uint8_t> repl, size_t drop) {
    return testing::splice(kSampleBytes, at, repl, drop);
  };
  // Guards the offsets: if the sample changes and this is no longer the length of the
  // six-character text, the edits below would hit other fields.
  ASSERT_EQ(kSampleBytes[kDurationCText], 0x06);
  const Case cases[] = {
      {"bool byte 2", with(kTrackCaches, {0x02}, 1)},
      {"tracer bool byte 0xff", with(0, {0xff}, 1)},
      {"option tag 2", with(kApplyTag, {0x02}, 1)},
      {"uuid length 15", with(kApplyTag + 1, {0x0f}, 1)},
      {"nanoseconds 10^9", with(kDurationBNanos, {0x80, 0x94, 0xeb, 0xdc, 0x03}, 5)},
      {"seconds beyond nanoseconds' range", with(kDurationBNanos - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 1)},
      {"unparsable duration text", with(kDurationCText, {0x04, 's', 'o', 'o', 'n'}, 7)},
      {"negative duration text", with(kDurationCText, {0x03, '-', '1', 's'}, 7)},
      {"empty duration text", with(kDurationCText, {0x00}, 7)},
      {"trailing byte", cat({kSampleBytes, {0x00}})},
      {"empty input", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::expect_encoding_error<RunConfig>(c.bytes);
  }
}

TEST(RunConfigCodec, TruncationAndByteFlipSweep) { testing::truncation_and_byte_flip_sweep<RunConfig>(kSampleBytes); }

TEST(ConfigOverride, AbsentValueChangesNothingAndLogsNothing) {
  log::CaptureSink sink;
  bool setting = true;
  update_config_value(setting, std::nullopt, "global", "pre-merge", "work_stealing");
  EXPECT_TRUE(setting);
  EXPECT_TRUE(sink.records().empty());
}

TEST(ConfigOverride, PresentValueIsStoredAndLoggedEvenWhenEqual) {
  log::CaptureSink sink;
  bool setting = true;
  update_config_value(setting, false, "global", "post-merge", "work_stealing");
  // The value is already false here and is logged all the same. The message names the section
  // before the source, the reverse of the argument order, which "post-merge global" shows.
  update_config_value(setting, false, "cli", "cli", "work_stealing");
  EXPECT_FALSE(setting);
  EXPECT_EQ(sink.messages(log::Level::Info),
            (std::vector<std::string>{"Overriding config value work_stealing=false from post-merge global config source",
                                      "Overriding config value work_stealing=false from cli cli config source"}));
}

TEST(AdminSection, ByCanaryFlagVersionAndBranch) {
  struct Case {
    const char* version;
    bool canary;
    bool post_merge;
    std::string_view section;
  };
  // Two or three plain numbers, or an empty version, leave the choice to the branch flag. A fourth
  // number or a suffix such as "-rc1" or "+g1" selects canary, and so does the canary flag with
  // any version, whatever the branch.
  const Case cases[] = {
      {"1.2.3", false, true, "post-merge"}, {"1.2.3", false, false, "pre-merge"},
      {"1.2", false, true, "post-merge"},   {"1.2", false, false, "pre-merge"},
      {"1.2.3.4", false, false, "canary"},  {"1.2.3-rc1", false, true, "canary"},
      {"1.2.3+g1", false, false, "canary"}, {"1.2.3", true, true, "canary"},
      {"1.2.3", true, false, "canary"},     {"", false, false, "pre-merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} canary={} post_merge={}", c.version, c.canary, c.post_merge));
    SessionConfig s;
    s.version = c.version;
    s.canary = c.canary;
    EXPECT_EQ(s.admin_section(c.post_merge), c.section);
  }
}

TEST(AdminConfigApply, ChosenSectionsFiveKeysInOrderThenCliWins) {
  api::ConfigSelector sel;
  sel.pre_merge.work_stealing = true;  // other sections must not leak in
  sel.post_merge.test_selection = true;
  sel.post_merge.work_stealing = false;
  sel.post_merge.adaptive_parallelization = true;
  sel.post_merge.track_caches = true;
  sel.post_merge.incremental_line_coverage = false;
  sel.post_merge.optimize_registries = true;  // never applied
  // Contradicts the post-merge value, so reading the wrong section would turn track_caches off and
  // fail the check.
  sel.canary.track_caches = false;

  SessionConfig s;
  s.version = "2.0.1";
  // Starts as true so that the section's false is seen to take effect.
  s.run.incremental_line_coverage = true;
  log::CaptureSink sink;
  s.update_from_project_config(sel, "global", /*post_merge=*/true);
  api::ConfigSelector cli;  // the command line: one value, the same section for every kind
  cli.post_merge.work_stealing = true;
  // Applied second so that it wins: work_stealing goes to false and then to true. Values the
  // command line leaves unset change nothing and log nothing, so the other four settings survive.
  s.update_from_project_config(cli, "cli", /*post_merge=*/true);
  EXPECT_TRUE(s.run.skip_redundant);
  EXPECT_TRUE(s.work_stealing);
  EXPECT_TRUE(s.adaptive_parallelization);
  EXPECT_TRUE(s.run.track_caches);
  EXPECT_FALSE(s.run.incremental_line_coverage);
  EXPECT_EQ(sink.messages(log::Level::Info),
            (std::vector<std::string>{
                "Overriding config value skip_redundant=true from post-merge global config source",
                "Overriding config value work_stealing=false from post-merge global config source",
                "Overriding config value adaptive_parallelization=true from post-merge global config source",
                "Overriding config value track_caches=true from post-merge global config source",
                "Overriding config value incremental_line_coverage=false from post-merge global config source",
                "Overriding config value work_stealing=true from post-merge cli config source",
            }));
}

// Bit 23 of CapEff in /proc/self/status (one thread: the process's set is the thread's).
bool cap_eff_has_nice() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The seven characters of "CapEff:" are cut off, and stoull skips the tab before the hex
    // digits. A mask of 800000 shifted right by 23 leaves 1, so the capability is present.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_NICE) & 1;
  }
  ADD_FAILURE() << "no CapEff line";
  return false;
}

TEST(NiceCap, AgreesWithProcStatusAndIsGoneAfterCapset) {
  EXPECT_EQ(SessionConfig::detect_nice_cap(), cap_eff_has_nice());
  // The capability is dropped in a forked child, so the test process keeps its own. The child
  // reports through its exit code: 0 when the capability is gone, 1 when it is still detected, 2
  // or 3 when reading or writing the set failed.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    // The current sets are read first so that only this bit changes. Version 3 splits each set
    // into 32-bit words, and bit 23 lies in the first. Clearing it also works when it was never
    // set.
    data[0].effective &= ~(uint32_t{1} << CAP_SYS_NICE);
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
    _exit(SessionConfig::detect_nice_cap() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended normally, so this must hold before it is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a child process of its own: the tracer is process-wide.
TEST(InitTracerDeathTest, ConfiguresTheProcessTracerForItsRole) {
  // The block runs in a child whose exit code carries the combined result, 0 only if every check
  // held. std::_Exit ends it without running static destructors or exit handlers. The job's
  // parent, 1234, must show up again in the root context, which is read under its lock.
  EXPECT_EXIT(
      {
        SessionConfig c;  // offline environment: no sender thread
        c.run.tracer.console_level = 10;
        c.run.tracer.secondary_console_level = 40;
        const Uuid job = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
        tracer::Tracer& t = c.init_tracer("master", "master", job, 1234);
        bool ok = &t == &tracer::Tracer::instance() && t.resource()->short_id == "master" &&
                  t.resource()->kind == "master" && t.resource()->slot.empty() && t.console_level() == 10 &&
                  t.config()->secondary_console_level == 40;
        {
          tracer::TraceContextRef root = t.root_context();
          auto lock = root->lock();
          ok = ok && root->inherited_parent == 1234u && root->short_id == "master";
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace session_config_test
}  // namespace
}  // namespace vorn::live
