// The job row: its columns from the project, CI and Git facts, and the serials the database
// assigns (against the ClickHouse stand-in).
#include <gtest/gtest.h>

#include "api/db/ch_client.h"
#include "base/log.h"
#include "net_fixture.h"
#include "scheduler/job_record.h"
#include "db/job_status.h"
#include "env/ci_meta.h"
#include "env/git_worktree.h"

namespace vorn::scheduler::testing {
namespace {

using db::Date;

// 2026-03-07T20:00:00Z
const UtcTime kNow{std::chrono::seconds(1772913600)};

// Sets just the three facts the job row is checked for; the other worktree members keep their
// defaults.
env::GitWorktree git(std::string branch, std::string email, std::string commit) {
  env::GitWorktree g;
  g.branch = std::move(branch);
  g.user_email = std::move(email);
  g.commit_hash = std::move(commit);
  return g;
}

TEST(JobRecord, Columns) {
  // With no worktree and empty CI facts the row shows its fallbacks: hash "unknown", trigger
  // "manual", empty branch and user. The serial is 0 here because insert_job assigns it later.
  const db::JobStatus j = new_job("gh:acme/app", "UTC", std::nullopt, {}, "1.2.3", "", kNow);
  EXPECT_FALSE(j.id.is_nil());
  EXPECT_EQ(j.profile_uri, "gh:acme/app");
  EXPECT_EQ(j.start_time, kNow);
  EXPECT_EQ(j.time, kNow);
  EXPECT_EQ(j.date, Date(std::chrono::year(2026) / 3 / 7));
  EXPECT_EQ(j.serial, 0u);
  EXPECT_EQ(j.vorn_version, "1.2.3");
  EXPECT_EQ(j.branch, "");
  EXPECT_EQ(j.user_id, "");
  EXPECT_EQ(j.git_hash, "unknown");
  EXPECT_EQ(j.trigger, "manual");
  EXPECT_TRUE(j.master_baseline_id.is_nil());
  EXPECT_EQ(j.result, 0);
  EXPECT_EQ(j.report, "");
  // A non-empty profile name is appended to the URI as "#profile=fast". The empty one in the call
  // above leaves the URI as it is.
  EXPECT_EQ(new_job("u", "UTC", std::nullopt, {}, "", "fast", kNow).profile_uri, "u#profile=fast");
}

TEST(JobRecord, ZoneDate) {
  struct Case {
    const char* zone;
    Date want;
    bool logged;
  };
  // 20:00 UTC is already 05:00 on March 8 in Tokyo (UTC+9) but 15:00 on March 7 in New York
  // (UTC-5), so the date depends on the zone. An empty or unknown zone does not stop the job: the
  // UTC date is used and an error is logged. start_time stays the same instant in each case.
  for (const Case& c : {Case{"Asia/Tokyo", std::chrono::year(2026) / 3 / 8, false},
                        Case{"America/New_York", std::chrono::year(2026) / 3 / 7, false},
                        Case{"", std::chrono::year(2026) / 3 / 7, true},
                        Case{"Mars/Base", std::chrono::year(2026) / 3 / 7, true}}) {
    SCOPED_TRACE(c.zone);
    // Set up before new_job runs, since the zone error is logged during that call.
    log::CaptureSink cap;
    const db::JobStatus j = new_job("u", c.zone, std::nullopt, {}, "", "", kNow);
    EXPECT_EQ(j.date, c.want);
    EXPECT_EQ(j.start_time, kNow);
    const auto errors = cap.messages(log::Level::Error);
    EXPECT_EQ(!errors.empty(), c.logged);
    if (c.logged) {
      // rfind with position 0 tests for a prefix, so the reason after the colon is left open.
      EXPECT_EQ(errors[0].rfind(fmt::format("Could not parse timezone `{}`: ", c.zone), 0), 0u) << errors[0];
    }
  }
}

TEST(JobRecord, BranchUserHashChoice) {
  struct Case {
    const char* label;
    std::optional<env::GitWorktree> git;
    std::string ci_branch, ci_user, ci_commit, ci_job;
    std::string branch, user, hash, trigger;
  };
  // Branch and user come from CI when it has them, else from Git. The hash goes the other way: the
  // Git commit wins, and the CI commit counts only when Git's is empty. In the second row "cb" and
  // "cu" replace the Git values while "abc" stays over "def". The text "unknown" is not empty, so
  // it is kept as well.
  const Case cases[] = {
      {"git only", git("gb", "g@x", "abc"), "", "", "", "", "gb", "g@x", "abc", "manual"},
      {"CI branch and user win", git("gb", "g@x", "abc"), "cb", "cu", "def", "77", "cb", "cu", "abc", "ci"},
      {"git commit empty: CI commit", git("gb", "g@x", ""), "", "", "def", "", "gb", "g@x", "def", "manual"},
      {"git unknown commit kept", git("gb", "g@x", "unknown"), "", "", "def", "", "gb", "g@x", "unknown", "manual"},
      {"no git: CI facts", std::nullopt, "cb", "cu", "def", "9", "cb", "cu", "def", "ci"},
      {"nothing", std::nullopt, "", "", "", "", "", "", "unknown", "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env::CiMeta ci;
    ci.branch = c.ci_branch;
    ci.user_id = c.ci_user;
    ci.commit = c.ci_commit;
    ci.job_id = c.ci_job;
    const db::JobStatus j = new_job("u", "UTC", c.git, ci, "", "", kNow);
    EXPECT_EQ(j.branch, c.branch);
    EXPECT_EQ(j.user_id, c.user);
    EXPECT_EQ(j.git_hash, c.hash);
    // The trigger depends on the CI job ID alone: the third and fourth rows have a CI commit but
    // no job ID, and stay "manual".
    EXPECT_EQ(j.trigger, c.trigger);
    EXPECT_EQ(j.external_id, c.ci_job);
  }
}

TEST(JobRecordDb, SerialsOfADate) {
  env::testing::StandIn daemon;
  const auto client = api::ChClientSync::create(env::testing::collector_role(daemon.db_url()));
  // A date of its own, so that rows of other tests do not count.
  const UtcTime when{std::chrono::sys_days(std::chrono::year(2031) / 5 / 4) + std::chrono::hours(3)};
  db::JobStatus first = new_job("u", "UTC", git("main", "u@x", "abc"), {}, "1.0", "", when);
  db::JobStatus second = new_job("u", "UTC", std::nullopt, {}, "1.0", "", when);
  insert_job(first, client);
  insert_job(second, client);
  // insert_job writes the serial back into the row passed to it. Both rows have the same date, so
  // they get 1 and 2 in order of insertion.
  EXPECT_EQ(first.serial, 1u);
  EXPECT_EQ(second.serial, 2u);
  // The short name is month and day, then the serial: May 4 and serial 1 give "j0504.1".
  EXPECT_EQ(first.pretty(), "j0504.1");
  const auto stored = client.block_on([&] {
    // Reads the row back by ID, so the checks below cover what was stored and not just the struct
    // in memory. FINAL makes ClickHouse merge the versions of a row while reading.
    return client.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(first.id).fetch_one<db::JobStatus>();
  });
  EXPECT_EQ(stored.serial, 1u);
  EXPECT_EQ(stored.start_time, when);
  EXPECT_EQ(stored.branch, "main");
  EXPECT_EQ(stored.git_hash, "abc");
}

TEST(JobRecordDb, SilentDatabaseFails) {
  // A database URL nobody serves: the error comes back and the serial stays 0.
  const auto client = api::ChClientSync::create(env::testing::collector_role("http://127.0.0.1:1/clickhouse"));
  db::JobStatus j = new_job("u", "UTC", std::nullopt, {}, "", "", kNow);
  EXPECT_THROW(insert_job(j, client), vorn::Error);
  EXPECT_EQ(j.serial, 0u);
}

}  // namespace
}  // namespace vorn::scheduler::testing
