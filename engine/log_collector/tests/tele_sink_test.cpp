// Once end to end: a log file's lines through `TeleSink` and the telemetry sender into the
// ClickHouse stand-in.
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <thread>

#include "api/db/ch_client.h"
#include "log_collector/collector.h"
#include "log_collector/sink.h"
#include "net_fixture.h"
#include "test_files.h"
#include "tracer/tele_sender.h"

namespace vorn::log_collector {
namespace {

using namespace std::chrono;

// What the tracer registers for the process's sender.
struct SenderTarget final : Sink {
  // Keeps only a reference, so the sender must outlive the time this object is the registered
  // target.
  explicit SenderTarget(tracer::TeleSender& s) : sender(s) {}
  void resource(db::Resource row) override { sender.send_resource(std::move(row)); }
  void span(db::Span row) override { sender.send_span(std::move(row)); }
  void log(db::Log row) override { sender.send_log(std::move(row)); }
  tracer::TeleSender& sender;
};

// Describes a result row for the client. `kColumns` and the tuple from `row_fields` must list the
// same columns in the same order as the SELECT.
struct MsgRow {
  std::string msg;
  static constexpr std::string_view kRowName = "MsgRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"msg"};
  static auto row_fields(auto& s) { return std::tie(s.msg); }
};

TEST(TeleSinkEndToEnd, LogLinesReachTheDatabase) {
  env::testing::StandIn daemon;
  const env::RoleConfig role = env::testing::collector_role(daemon.db_url());

  // A fresh id for each run, so the query below finds this test's rows alone.
  const Uuid job = Uuid::new_v4();
  tracer::TeleSettings fast;
  fast.max_wait = milliseconds(100);
  fast.max_age = milliseconds(100);
  tracer::TeleSender sender(fast);
  sender.set_job_id(job);
  sender.configure(role, tracer::TracerConfig{});
  sender.start_thread("tele_sender");
  // The earlier target is kept and put back before `sender` goes out of scope, as the target
  // refers to it.
  auto previous = set_telemetry_target(std::make_shared<SenderTarget>(sender));

  testing::TempDir dir;
  testing::write(dir.file("app.log"), testing::rabbit_line(testing::now(), "first"));
  Settings s;
  s.interval = milliseconds(20);
  // An absent config and no fallback sockets keep supervisor lookups out of the test.
  s.supervisor.config_files = {dir.file("none.conf")};
  s.supervisor.fallback_sockets = {};
  Collector c = start_with_sink({dir.file("app.log")}, std::make_shared<TeleSink>(), s);
  // Time for about ten rounds of 20 ms, so "first" can be read as history and "second" as an
  // appended line.
  std::this_thread::sleep_for(milliseconds(200));
  testing::append(dir.file("app.log"), testing::rabbit_line(testing::now(), "second"));
  c.stop();  // its last round and flush come first
  // Must follow `stop()`, whose last round can still hand rows to the sender.
  sender.flush(std::nullopt);
  set_telemetry_target(previous);

  auto client = api::ChClientSync::create(role);
  auto rows = api::run_query([&] {
    // Sorting by the text gives a fixed order, independent of times or arrival.
    return client.inner().query("SELECT msg FROM logs WHERE job_id = ? ORDER BY msg").bind(job).fetch_all<MsgRow>();
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].msg, "first");
  EXPECT_EQ(rows[1].msg, "second");
}

}  // namespace
}  // namespace vorn::log_collector
