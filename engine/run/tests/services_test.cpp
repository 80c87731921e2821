// The finished announcement and the administrator row, through the stand-in daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/db/ch_client.h"
#include "kv/provider.h"
#include "log_capture.h"
#include "net_fixture.h"
#include "run/announce_finished.h"
#include "run/master_config.h"
#include "run/notifier.h"
#include "env/role_config.h"
#include "scheduler/parallel.h"
#include "env/ci_meta.h"
#include "env/env_config.h"

#include <fstream>

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace services_test {

using env::testing::StandIn;

class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Reads the port of the running daemon, so it may be called only between suite set-up and
  // tear-down. It returns a fresh copy, which lets a test turn it offline or unreachable without
  // touching the others.
  static env::RoleConfig kv_role() {
    env::RoleConfig rc;
    rc.env.typ = env::EnvType::Local;
    rc.env.insecure = true;
    rc.env.kv_addr = "127.0.0.1:" + std::to_string(daemon_->kv_port);
    rc.role = &env::kCollectorRole;
    return rc;
  }
  static StandIn* daemon_;
};
StandIn* Services::daemon_ = nullptr;

// Node index 1 of 3 counts from zero, so this is the second node. `finished` starts false so that
// the test can see the announcement flip it.
scheduler::ParallelSession published() {
  scheduler::ParallelSession s;
  s.address = "direct:127.0.0.1:4711";
  s.node_index = 1;
  s.node_count = 3;
  s.job.pretty_id = "j1214.7";
  s.job.branch = "main";
  s.finished = false;
  return s;
}

// A view without a copy: the text must outlive the span, which string literals do.
std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST_F(Services, AnnounceFinished) {
  const auto session = published();
  announce_finished(session, kv_role(), "ps-1");
  auto kv = kv::connect(kv_role());
  // The expectations sit inside the callback, so this flag proves that they ran at all.
  bool seen = false;
  kv->get(kv::EntryKind::JobLeader, b("ps-1"), [&](const kv::Entry& e) {
    seen = true;
    // The session travels in the metadata, and the value stays empty.
    EXPECT_TRUE(e.value.empty());
    auto got = decode_msg_exact<scheduler::ParallelSession>(e.metadata);
    EXPECT_TRUE(got.finished);
    // With the flag put back, comparing the whole record shows that nothing else was changed on
    // the way.
    got.finished = false;
    EXPECT_EQ(got, session);
  });
  EXPECT_TRUE(seen);
  EXPECT_FALSE(session.finished);

  // The record refuses a finished byte of 2.
  auto bytes = encode_msg(session);
  // The finished flag is the second byte from the end of the encoding. A field added after it
  // would move it and this index with it.
  bytes[bytes.size() - 2] = 2;
  EXPECT_THROW(decode_msg_exact<scheduler::ParallelSession>(bytes), IoError);
}

TEST_F(Services, AnnounceFinishedOfflineAndUnreachable) {
  // The address is the same unreachable one as in the second half, where it gives an error. Only
  // the Offline type can therefore explain that nothing is thrown here.
  env::RoleConfig offline = kv_role();
  offline.env.typ = env::EnvType::Offline;
  offline.env.kv_addr = "127.0.0.1:1";
  EXPECT_NO_THROW(announce_finished(published(), offline, "ps-2"));
  auto kv = kv::connect(kv_role());
  // Reading an absent key throws instead of skipping the callback, which is how the test sees that
  // nothing was written.
  EXPECT_THROW(kv->get(kv::EntryKind::JobLeader, b("ps-2"), [](const kv::Entry&) {}), Error);

  env::RoleConfig nowhere = kv_role();
  nowhere.env.kv_addr = "127.0.0.1:1";
  try {
    announce_finished(published(), nowhere, "ps-3");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot connect to KV during master startup") << e.chain();
  }
}

TEST_F(Services, AdminRowFromTheDatabase) {
  auto ch = api::ChClientSync::create(env::testing::collector_role(daemon_->db_url()));
  MasterConfigInput in;
  // Read anew on every settle call, so the same input finds no row the first time and the inserted
  // one the second time.
  in.read_admin_row = [&] { return api::get_config(ch.inner(), "admin_config"); };
  in.product_version = "1.4.2";
  in.job_branch = "feature";
  {
    testing::LogCapture logs;
    RunSwitches s;
    // A missing row is no error: the result has no admin part and one INFO line says why. This has
    // to run before the insert below.
    EXPECT_FALSE(settle_master_config(in, s).admin);
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("INFO No admin config found in DB: ")) << lines[0];
  }
  api::Config row{"admin_config", "x",
                  {{"value", R"({"global":{"pre_merge":{"work_stealing":true},"post_merge":{},"canary":{}},)"
                             R"("post_merge_branches":["feature"]})"}},
                  "ann", UtcTime(std::chrono::seconds(1'700'000'000))};
  ch.inner().insert("configs", std::span<const api::Config>(&row, 1));
  RunSwitches s;
  auto out = settle_master_config(in, s);
  ASSERT_TRUE(out.admin);
  // The job's branch "feature" is listed in `post_merge_branches`, so the post-merge section is
  // chosen although only `pre_merge` has a switch set.
  EXPECT_EQ(out.section, AdminSection::PostMerge);
  EXPECT_EQ(out.config.postmerge_branches(), (std::vector<std::string>{"feature"}));
}


// Recipients from the stand-in's users and user_configs; the finished e-mail through its web.
TEST_F(Services, NotifierRecipientsAndDelivery) {
  auto ch = api::ChClientSync::create(env::testing::collector_role(daemon_->db_url()));
  auto t = [](int s) { return UtcTime(std::chrono::seconds(1'700'000'000 + s)); };
  std::vector<api::User> users = {
      {"gh", "1", "ANN@Example.ORG", t(1), api::Role::Member, {}},   // upper case still matches; no config row
      {"gh", "2", "ann@example.org", t(2), api::Role::Member, {}},   // unreadable config: default switches
      {"gh", "3", "ann@example.org", t(3), api::Role::Member, {}},   // all switches on
      {"gh", "4", "bob@example.org", t(4), api::Role::Member, {}},
  };
  ch.inner().insert("users", std::span<const api::User>(users));
  std::vector<api::UserConfig> cfgs = {
      {"gh", "2", "", "{not json", t(5)},
      {"gh", "3", "", R"({"notify_job_started":true,"notify_job_finished":true,"notify_tests_failing":true})", t(6)},
  };
  ch.inner().insert("user_configs", std::span<const api::UserConfig>(cfgs));

  pgraph::JobRef job;
  job.pretty_id = "j5.2";
  // The mixed case is deliberate: the identity is logged in lower case, and it still matches the
  // row stored in upper case.
  job.user_id = "Ann@example.org";
  env::EnvConfig env;
  env.web_addr = daemon_->url();
  env::CiMeta ci;
  ci.ci_system = "github";
  ci.user_login = "ann";
  testing::LogCapture logs;
  auto n = Notifier::create(ch, env, nullptr, ci, job);
  auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      "INFO Notification recipients for j5.2 from CI identities [github:user_name:ann, email:ann@example.org]: "))
      << lines.back();
  // Collected in a map so that the order of recipients does not matter. User 4 has another address
  // and must be missing.
  std::map<std::string, std::string> got;
  for (const auto& [u, c] : n.recipients()) got[api::to_string(u)] = api::to_string(c);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"gh:1", "finished"}, {"gh:2", "finished"}, {"gh:3", "started+failing+finished"}}));

  // No user row has this address, so the address itself becomes the only recipient, although the
  // CI login is still set.
  job.user_id = "nobody@example.org";
  auto lone = Notifier::create(ch, env, nullptr, ci, job);
  ASSERT_EQ(lone.recipients().size(), 1u);
  EXPECT_EQ(api::to_string(lone.recipients()[0].first), "email:nobody@example.org");
  FinishedFacts f;
  f.web_link = "L";
  lone.send_finished(f);
  std::ifstream in(daemon_->local_home() / "web" / "notify.jsonl");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  auto rec = nlohmann::json::parse(last);
  EXPECT_EQ(rec["request"]["event"], "finished");
  EXPECT_EQ(rec["request"]["job_id"], "j5.2");
  EXPECT_EQ(rec["request"]["recipients"][0]["EmailOnly"]["email"], "nobody@example.org");
  EXPECT_NE(rec["request"]["message"]["attachments"][0]["text"].get<std::string>().find("ran under your CI account"),
            std::string::npos);
}

}  // namespace services_test
}  // namespace
}  // namespace vorn::run
