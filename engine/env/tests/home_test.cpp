#include "env/home.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "env_fixture.h"

namespace vorn::env {
namespace {

namespace fs = std::filesystem;
using testing::EnvTest;
using testing::write_file;

TEST(EnvIdFromUrl, Table) {
  struct Case {
    std::string_view url, id;
  };
  const Case cases[] = {
      {"https://web.example:8443/path?q#f", "web.example-8443"},
      {"http://[::1]:29111", "1-29111"},
      {"localhost:29111", "localhost-29111"},
      {"https://host", "host"},
      {"https://h:1?x=y", "h-1"},
      {"https://[fe80::1%eth0]/", "fe80--1%eth0"},
      {"http://:::", ""},
      {"", ""},
      {"/only/path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(env_id_from_vorn_url(c.url), c.id);
  }
}

TEST(EnvFile, ParseTable) {
  struct Case {
    std::string_view label, text;
    EnvMap want;
  };
  const Case cases[] = {
      {"trimmed both sides, CR removed", "WEB_ADDR = localhost:29111 \r\n", {{"WEB_ADDR", "localhost:29111"}}},
      {"later key wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"no = is ignored", "JUST TEXT\nB=x", {{"B", "x"}}},
      {"value keeps later =", "K=a=b==", {{"K", "a=b=="}}},
      {"hash is no comment", "#C=1", {{"#C", "1"}}},
      {"quotes kept", "Q=\"v\"", {{"Q", "\"v\""}}},
      {"empty key", "=v", {{"", "v"}}},
      {"empty value", "E=", {{"E", ""}}},
      {"unicode white space trimmed", "\xc2\xa0K\xe3\x80\x80=\xe2\x80\x83v\xc2\x85", {{"K", "v"}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_env_text(c.text), c.want);
  }
}

TEST_F(EnvTest, ReadEnvFileNeverFails) {
  EXPECT_TRUE(read_env_file(home.path() / "missing.env").empty());
  EXPECT_TRUE(read_env_file(home.path()).empty());  // a directory
  write_file(home.path() / "bad.env", "A=\xff\n");
  EXPECT_TRUE(read_env_file(home.path() / "bad.env").empty());
  write_file(home.path() / "ok.env", "A=1\n");
  EXPECT_EQ(read_env_file(home.path() / "ok.env"), (EnvMap{{"A", "1"}}));
}

TEST_F(EnvTest, ListEnvs) {
  EXPECT_TRUE(list_envs().empty());  // no root at all
  make_env("b");
  make_env("a");
  make_env("");  // a directory named ".env"
  write_file(root() / "file.env", "");
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", root() / "linked.env");
  fs::create_symlink(home.path() / "nowhere", root() / "dangling.env");
  fs::create_directories(root() / "other");
  EXPECT_EQ(list_envs(), (std::vector<std::string>{"", "a", "b", "linked"}));
}

TEST_F(EnvTest, CurrentEnvSelection) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::optional<std::string>>> envs;  // id, ENV_TYPE
    std::optional<std::string> vorn_env, vorn_url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, std::nullopt},
      {"VORN_ENV names anything", {{"a", {}}}, "zzz", {}, "zzz"},
      {"empty VORN_ENV goes on", {{"a", {}}}, "", {}, "a"},
      {"VORN_URL with a home", {{"a", {}}, {"h-1", {}}}, {}, "https://h:1/x", "h-1"},
      {"VORN_URL without a home falls through", {{"a", {}}}, {}, "https://h:1/x", "a"},
      {"single env", {{"x", "local"}}, {}, {}, "x"},
      {"compose beats local whatever the order", {{"a", "local"}, {"b", "compose"}}, {}, {}, "b"},
      {"local beats others", {{"a", "k8s"}, {"b", "local"}}, {}, {}, "b"},
      {"no readable files: first", {{"b", {}}, {"a", {}}}, {}, {}, "a"},
      {"type compared exactly", {{"a", {}}, {"b", "Compose"}, {"c", " local"}}, {}, {}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    for (const auto& [id, type] : c.envs) make_env(id, type);
    if (c.vorn_env) vars.set("VORN_ENV", *c.vorn_env); else vars.unset("VORN_ENV");
    if (c.vorn_url) vars.set("VORN_URL", *c.vorn_url); else vars.unset("VORN_URL");
    EXPECT_EQ(current_env_id(), c.want);
  }
  // The URL rule does not create the home it looks for.
  EXPECT_FALSE(fs::exists(root() / "h-1.env"));
}

TEST_F(EnvTest, EnvHome) {
  EXPECT_EQ(envs_root(), home.path() / ".vorn");
  EXPECT_EQ(get_env_home(), root() / "run.env");  // nothing set up: "run", not created
  EXPECT_FALSE(fs::exists(root() / "run.env"));
  make_env("local", "local");
  EXPECT_EQ(get_env_home(), root() / "local.env");
  vars.set("VORN_HOME", "/no/such/dir");
  EXPECT_EQ(get_env_home(), fs::path("/no/such/dir"));
  // An empty VORN_HOME is unset: the role's credentials must not come from the cwd.
  vars.set("VORN_HOME", "");
  EXPECT_EQ(get_env_home(), root() / "local.env");
  vars.set("VORN_HOME", "/v\xff");  // not UTF-8: unset
  EXPECT_EQ(get_env_home(), root() / "local.env");
}

TEST_F(EnvTest, HomeFallsBackToPasswordDatabase) {
  vars.set("HOME", "");
  fs::path h = home_dir();
  EXPECT_FALSE(h.empty());
  EXPECT_NE(h, fs::path(""));
  vars.unset("HOME");
  EXPECT_EQ(home_dir(), h);
}

}  // namespace
}  // namespace vorn::env
