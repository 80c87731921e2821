// Post-merge baseline rows through the stand-in database: bound arrays, quotes and
// backslashes in branch names, two rows per commit.
#include <gtest/gtest.h>

#include "net_fixture.h"
#include "run/ancestry_jobs.h"
#include "api/db/ch_client.h"
#include "db/job_status.h"

namespace vorn::run {
namespace {

db::JobStatus job(std::string hash, std::string branch, uint64_t num_ok, std::string profile = "p#1") {
  db::JobStatus j;
  j.id = Uuid::new_v4();
  j.git_hash = std::move(hash);
  j.branch = std::move(branch);
  j.num_ok = num_ok;
  j.profile_uri = std::move(profile);
  j.trigger = "ci";
  return j;
}

TEST(AncestryJobs, BoundArraysAgainstTheStandIn) {
  env::testing::StandIn daemon;
  auto client = api::ChClientSync::create(env::testing::collector_role(daemon.db_url()));
  const api::ChClient& ch = client.inner();
  const std::string odd = "rel'ease\\x' OR '1'='1";
  std::vector<db::JobStatus> rows = {job("c1", "main", 5),      job("c1", "main", 9),   job("c2", odd, 1),
                                     job("c3", "main", 1),      job("c1", "other", 1),  job("c1", "main", 7, "q")};
  ch.insert("job_status", std::span<const db::JobStatus>(rows));

  const auto got = query_ancestry_jobs(ch, {"c1", "c2"}, {"main", odd}, "p#1");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].git_hash, "c1");
  EXPECT_EQ(got[0].num_ok, 9u);  // the better row of a commit first
  EXPECT_EQ(got[1].num_ok, 5u);
  EXPECT_EQ(got[2].branch, odd);

  EXPECT_TRUE(query_ancestry_jobs(ch, {"c1"}, {"rel'ease"}, "p#1").empty());
  EXPECT_TRUE(query_ancestry_jobs(ch, {}, {"main"}, "p#1").empty());
}

}  // namespace
}  // namespace vorn::run
