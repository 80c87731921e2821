/*
 * Checks how an EnvConfig is made from each of its sources: an env file with VORN_ variables laid
 * over it, JSON text, and the answer of a web service. A record from the web service is then
 * fitted by fix_for to the network the client sits in, which client_network_from_url picks. The
 * first tests feed these steps directly from tables; the EnvTest cases run them together through
 * new_for_client, new_local and new_for_service. Error texts are compared word for word in many
 * places, so rewording a message means changing it here too.
 */
#include "env/env_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "env/tls_config.h"
#include "net_fixture.h"

namespace vorn::env {
namespace {

namespace fs = std::filesystem;
using testing::EnvTest;
using testing::http_answer;
using testing::ScriptedServer;
using testing::StandIn;
using testing::write_file;

// Gives the message of the Error that f throws, or "no error", so a call that wrongly succeeds
// shows up as a readable mismatch. Exceptions of other types are not caught and fail the test.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

class EnvFileTest : public EnvTest {
 protected:
  // Each call overwrites the same file, so nothing from an earlier text carries over into the
  // next.
  EnvConfig read(const std::string& text) {
    write_file(home.path() / "e" / "services-client.env", text);
    return EnvConfig::from_env_file(home.path() / "e", home.path() / "e" / "services-client.env");
  }
};

TEST_F(EnvFileTest, Table) {
  struct Case {
    std::string label, text;
    std::vector<std::pair<std::string, std::string>> vars;
    // Rows look at different fields, so each brings its own check instead of a full expected
    // record.
    std::function<void(const EnvConfig&)> check;
  };
  const Case cases[] = {
      {"localhost gets http even in compose", "ENV_TYPE=compose\nWEB_ADDR = localhost:29111 \nKV_ADDR=kv:1\n", {},
       [](const EnvConfig& c) {
         EXPECT_EQ(c.web_addr, "http://localhost:29111");
         EXPECT_EQ(c.typ, EnvType::Compose);
         EXPECT_FALSE(c.insecure);
         EXPECT_EQ(c.db_addr, "");
         // A file that does not give the version gets 1, while JSON without the field gets 0.
         EXPECT_EQ(c.access_version, 1);
         EXPECT_EQ(c.master_default_port, 40111);
       }},
      {"compose default scheme https, kv verbatim, db with default scheme",
       "ENV_TYPE=compose\nWEB_ADDR=web.example\nKV_ADDR=kv.example:9\nCLICKHOUSE_HTTPS_ADDR=127.0.0.1:8123\n", {},
       [](const EnvConfig& c) {
         EXPECT_EQ(c.web_addr, "https://web.example");
         EXPECT_EQ(c.kv_addr, "kv.example:9");
         EXPECT_EQ(c.db_addr, "https://127.0.0.1:8123");  // no localhost rule for the database
       }},
      {"VORN_INSECURE overrides the file", "ENV_TYPE=compose\nWEB_ADDR=w\nKV_ADDR=k\nINSECURE=false\n",
       {{"VORN_INSECURE", "true"}}, [](const EnvConfig& c) { EXPECT_TRUE(c.insecure); }},
      // A local file without INSECURE predates the daemon's credentials; `qk` writes
      // INSECURE=false next to the ones it made.
      {"local without INSECURE is insecure, http", "ENV_TYPE=local\nWEB_ADDR=w:1\nKV_ADDR=k\n", {},
       [](const EnvConfig& c) {
         EXPECT_TRUE(c.insecure);
         EXPECT_EQ(c.web_addr, "http://w:1");
       }},
      {"local secured by the file", "ENV_TYPE=local\nWEB_ADDR=https://localhost:1\nKV_ADDR=k\nINSECURE=false\n", {},
       [](const EnvConfig& c) {
         EXPECT_FALSE(c.insecure);
         EXPECT_EQ(c.web_addr, "https://localhost:1");
       }},
      {"local insecure on request", "ENV_TYPE=local\nWEB_ADDR=w:1\nKV_ADDR=k\nINSECURE=1\n", {},
       [](const EnvConfig& c) { EXPECT_TRUE(c.insecure); }},
      {"booleans: exactly true or 1", "ENV_TYPE=k8s\nWEB_ADDR=w\nKV_ADDR=k\nINSECURE=TRUE\nWEB_TUNNEL=1\nIS_REMOTE=yes\n", {},
       [](const EnvConfig& c) {
         EXPECT_FALSE(c.insecure);
         EXPECT_TRUE(c.use_web_tunnel);
         EXPECT_FALSE(c.is_remote);
       }},
      {"multi tenant also takes yes", "ENV_TYPE=k8s\nWEB_ADDR=w\nKV_ADDR=k\nMULTI_TENANT=yes\n", {},
       [](const EnvConfig& c) { EXPECT_TRUE(c.multi_tenant); }},
      {"variables alone supply the keys", "",
       {{"VORN_ENV_TYPE", "compose"}, {"VORN_WEB_ADDR", "https://w"}, {"VORN_KV_ADDR", "k"}},
       [](const EnvConfig& c) { EXPECT_EQ(c.web_addr, "https://w"); }},
      {"variable values are not trimmed", "ENV_TYPE=compose\nWEB_ADDR=w\nKV_ADDR=k\n", {{"VORN_INSECURE", " true"}},
       [](const EnvConfig& c) { EXPECT_FALSE(c.insecure); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each row, so the variables of one row are gone before the next is read.
    testing::ScopedEnv local;
    for (const auto& [k, v] : c.vars) local.set(k, v);
    c.check(read(c.text));
  }
}

TEST_F(EnvFileTest, Errors) {
  std::string path = (home.path() / "e" / "services-client.env").string();
  // KV_ADDR is neither in the file nor in a variable, and one missing key is enough to make the
  // file incomplete.
  EXPECT_EQ(failure([&] { read("ENV_TYPE=compose\nWEB_ADDR=w\n"); }),
            "Incomplete config at " + path + " and VORN_URL not set");
  // The type offline exists and is a known variant in JSON, but an env file may not choose it.
  EXPECT_EQ(failure([&] { read("ENV_TYPE=offline\nWEB_ADDR=w\nKV_ADDR=k\n"); }), "Unknown ENV_TYPE: offline");
  try {
    EnvConfig::from_env_file(home.path(), home.path() / "missing.env");
    FAIL();
  } catch (const IoError& e) {
    // The NotFound code lets a caller tell an absent file from one that is there but wrong.
    EXPECT_EQ(e.code(), IoErrorKind::NotFound);
  }
}

TEST(EnvConfigJson, Reading) {
  const std::string all =
      R"({"typ":"compose","master_default_port":40111,"web_addr":"https://w","kv_addr":"k:1","db_addr":"d",)"
      R"("use_web_tunnel":true,"insecure":false,"db_name":"db","is_remote":true,"multi_tenant":true,"access_version":-3})";
  EnvConfig c = EnvConfig::from_json(all);
  EXPECT_EQ(c.typ, EnvType::Compose);
  EXPECT_EQ(c.access_version, -3);
  EXPECT_TRUE(c.use_web_tunnel && c.is_remote && c.multi_tenant);
  // Writing a record and reading it back must give an equal one.
  EXPECT_EQ(EnvConfig::from_json(c.to_json()), c);

  const std::string required =
      R"({"typ":{"local":null},"master_default_port":1,"web_addr":"w","kv_addr":"k","db_addr":"","use_web_tunnel":false,"insecure":true,"extra":[1]})";
  // This text has just the required fields, names the type in the map form {"local":null}, and
  // carries an unknown key, extra, that must be ignored. The fields left out become an empty
  // string, false or 0.
  EnvConfig d = EnvConfig::from_json(required);
  EXPECT_EQ(d.typ, EnvType::Local);
  EXPECT_EQ(d.db_name, "");
  EXPECT_FALSE(d.is_remote || d.multi_tenant);
  EXPECT_EQ(d.access_version, 0);

  // Changes one field of the valid text, so each row built with it has a single thing wrong. An
  // empty value removes the key; otherwise the value is parsed as JSON, so 5 is a number and a
  // string needs its own quotes.
  auto with = [&](const std::string& key, const std::string& value) {
    nlohmann::json j = nlohmann::json::parse(required);
    if (value.empty()) j.erase(key);
    else j[key] = nlohmann::json::parse(value);
    return j.dump();
  };
  struct Case {
    std::string label, text, error;
  };
  // Numbers outside the field's range are refused, not wrapped: 70000 cut to 16 bits would pass as
  // port 4464, and 2147483648 is one more than an i32 holds. The repeated key is written out as
  // raw text because a parsed JSON object keeps one value per key. The deep nesting sits under an
  // unknown key, so ignored values count towards the depth limit too; without a limit, 100000
  // levels could exhaust the stack of a recursive reader.
  const Case cases[] = {
      {"missing typ", with("typ", ""), "missing field `typ`"},
      {"missing insecure", with("insecure", ""), "missing field `insecure`"},
      {"port beyond u16 does not wrap", with("master_default_port", "70000"), "invalid value: integer `70000`, expected u16"},
      {"negative port", with("master_default_port", "-1"), "invalid value: integer `-1`, expected u16"},
      {"float port", with("master_default_port", "1.5"), "invalid type: floating point `1.5`, expected u16"},
      {"access version beyond i32", with("access_version", "2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"unknown variant", with("typ", "\"cloud\""), "unknown variant `cloud`, expected one of `offline`, `compose`, `k8s`, `local`"},
      {"typ of another kind", with("typ", "5"), "invalid type: integer `5`, expected variant identifier"},
      {"bool as string", with("insecure", "\"true\""), "invalid type: string \"true\", expected a boolean"},
      {"not an object", "[1]", "invalid type: sequence, expected struct EnvConfig"},
      {"repeated key", R"({"typ":"local","typ":"k8s"})", "duplicate field `typ`"},
      {"deep nesting", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(failure([&] { EnvConfig::from_json(k.text); }), k.error);
  }
  // The rest of a parse error depends on the parser's wording and position, so a part of the
  // message is enough.
  EXPECT_TRUE(failure([] { EnvConfig::from_json("{"); }).find("parse error") != std::string::npos);
}

// Every truncation and byte flip of a valid body either reads or fails with an error.
TEST(EnvConfigJson, TruncationAndFlipSweep) {
  EnvConfig c;
  c.typ = EnvType::K8s;
  c.web_addr = "https://w";
  const std::string text = c.to_json();
  // The last round, n equal to the size, passes the whole text.
  for (size_t n = 0; n <= text.size(); ++n) {
    try {
      EnvConfig::from_json(text.substr(0, n));
    } catch (const IoError&) {
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    std::string t = text;
    // The XOR flips bits 0 and 6, which always changes the byte and keeps ASCII text ASCII. An
    // opening brace (0x7b) becomes a colon (0x3a) and a double quote (0x22) becomes the letter c
    // (0x63), so structure, keys and values are all hit in turn.
    t[i] = static_cast<char>(t[i] ^ 0x41);
    try {
      EnvConfig::from_json(t);
    } catch (const IoError&) {
    }
  }
}

TEST(ClientNetwork, FromUrl) {
  auto yes = [] { return true; };
  auto no = [] { return false; };
  struct Case {
    std::string url;
    bool resolves;
    ClientNetwork want;
  };
  // A recognised client value decides alone, whatever the resolver says. Otherwise the resolver
  // does: true means Docker, false External. The value must match exactly, so client=internal&x=1
  // is not recognised and, with a resolver that says no, ends as External.
  const Case cases[] = {
      {"https://h?client=docker", false, ClientNetwork::Docker},
      {"https://h?client=internal", true, ClientNetwork::Internal},
      {"https://h?client=external", true, ClientNetwork::External},
      {"https://h?client=internal&x=1", false, ClientNetwork::External},
      {"https://h?client=Docker", true, ClientNetwork::Docker},  // unrecognised: resolver decides
      {"https://h", false, ClientNetwork::External},
      {"https://h", true, ClientNetwork::Docker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The unary plus turns each lambda into a plain function pointer, which gives both arms of the
    // conditional one type.
    EXPECT_EQ(client_network_from_url(c.url, c.resolves ? +yes : +no), c.want);
  }
}

TEST(EnvConfigFixFor, Table) {
  // Builds a record from the fields that the fix rules look at; the rest keep their defaults.
  auto rec = [](EnvType t, std::string web, std::string kv, std::string db) {
    EnvConfig c;
    c.typ = t;
    c.web_addr = std::move(web);
    c.kv_addr = std::move(kv);
    c.db_addr = std::move(db);
    return c;
  };
  struct Case {
    std::string label;
    EnvConfig in;
    ClientNetwork n;
    std::string url, web, kv, db;
  };
  const Case cases[] = {
      {"internal takes the scheme", rec(EnvType::K8s, "http://web:80/p", "kv:1", "d"), ClientNetwork::Internal,
       "https://x:1?client=internal", "https://web:80/p", "kv:1", "d"},
      {"internal without scheme: unchanged", rec(EnvType::K8s, "http://web", "kv:1", "d"), ClientNetwork::Internal,
       "x:1", "http://web", "kv:1", "d"},
      {"external compose: scheme, authority, db", rec(EnvType::Compose, "http://web:80/p", "http://kv:1", "d"),
       ClientNetwork::External, "https://pub.example:8443/ignored", "https://pub.example:8443/p", "https://kv:1",
       "https://pub.example:8443/p/clickhouse"},
      {"external compose: kv without scheme keeps it", rec(EnvType::Compose, "http://web", "kv:1", "d"),
       ClientNetwork::External, "https://pub:2", "https://pub:2", "kv:1", "https://pub:2/clickhouse"},
      {"external local: only the database rule", rec(EnvType::Local, "http://localhost:3", "localhost:4", "x"),
       ClientNetwork::External, "https://pub:2", "http://localhost:3", "localhost:4", "http://localhost:3/clickhouse"},
      {"external offline: no change", rec(EnvType::Offline, "http://a", "b", "c"), ClientNetwork::External,
       "https://pub", "http://a", "b", "c"},
      {"docker: gateway host for kv and db", rec(EnvType::Compose, "http://web:80/p", "kv:1", "https://db:8123/x"),
       ClientNetwork::Docker, "http://outside:9?client=docker", "http://outside:9/p", "gw.test:1",
       "https://gw.test:8123/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvConfig out = EnvConfig::fix_for(c.in, c.n, c.url, "gw.test");
    EXPECT_EQ(out.web_addr, c.web);
    EXPECT_EQ(out.kv_addr, c.kv);
    EXPECT_EQ(out.db_addr, c.db);
  }
}

TEST_F(EnvTest, OfflineAndLocalRecords) {
  // No server runs in this test, so the offline record has to be made without any request, and a
  // null TLS config is enough for it.
  EnvConfig off = EnvConfig::new_for_client(true, nullptr);
  EXPECT_EQ(off.typ, EnvType::Offline);
  EXPECT_EQ(off.web_addr, "http://localhost:29111");
  EXPECT_EQ(off.db_addr, "http://localhost:29111");
  EXPECT_EQ(off.kv_addr, "localhost");
  EXPECT_TRUE(off.insecure);
  EXPECT_EQ(off.env_home, root() / "run.env");

  write_file(root() / "local.env" / "daemon.yaml", "listen:\n  web_port: 30000\n");
  // The port from daemon.yaml appears in both the web and the database address, while kv_port is
  // not in the file and stays at its default. This home has no credentials, hence http.
  auto [local, daemon] = EnvConfig::new_local();
  EXPECT_EQ(local.web_addr, "http://localhost:30000");
  EXPECT_EQ(local.kv_addr, "localhost:29119");
  EXPECT_EQ(local.db_addr, "http://localhost:30000/clickhouse");
  EXPECT_EQ(local.env_home, root() / "local.env");
  EXPECT_EQ(daemon.listen.web_port, 30000);
}

TEST_F(EnvTest, ServiceRecord) {
  make_env("a");
  write_file(root() / "a.env" / "services-client.env", "ENV_TYPE=k8s\nWEB_ADDR=c\nKV_ADDR=k\n");
  // VORN_HOME is not set yet, so the record comes from the environment made above.
  EXPECT_EQ(EnvConfig::new_for_service().web_addr, "https://c");
  testing::TempDir svc;
  write_file(svc.path() / "services.env", "ENV_TYPE=k8s\nWEB_ADDR=s\nKV_ADDR=k\n");
  // Once VORN_HOME is set, services.env in that directory is read instead, although the
  // environment from before still exists, and env_home follows it.
  vars.set("VORN_HOME", svc.path().string());
  EnvConfig c = EnvConfig::new_for_service();
  EXPECT_EQ(c.web_addr, "https://s");
  EXPECT_EQ(c.env_home, svc.path());
}

TEST_F(EnvTest, ClientRecordFromWebService) {
  StandIn d;
  vars.set("VORN_URL", d.url() + "?client=internal");
  EnvConfig c = EnvConfig::new_for_client(false, nullptr);
  EXPECT_EQ(c.typ, EnvType::Local);
  EXPECT_EQ(c.web_addr, "http://localhost:" + std::to_string(d.web_port));
  // The database address is derived from the web address, so clients reach the database through
  // the web service's port.
  EXPECT_EQ(c.db_addr, c.web_addr + "/clickhouse");
  EXPECT_EQ(c.env_home, root() / "run.env");

  vars.set("VORN_URL", d.url() + "?client=docker");
  // In a Docker container localhost would be the container itself, so the gateway takes its place
  // as host and the port stays.
  EXPECT_EQ(EnvConfig::new_for_client(false, nullptr).kv_addr, std::string(kDockerGateway) + ":" + std::to_string(d.kv_port));

  // An error status says so (the body is no description).
  vars.set("VORN_URL", d.url() + "/nothing/here?client=internal");
  // The request path goes between the URL's own path and its query, so
  // /nothing/here?client=internal turns into /nothing/here/getEnvConfig?client=internal.
  std::string want = "Failed to fetch env config from " + d.url() + "/nothing/here/getEnvConfig?client=internal: HTTP status 404";
  EXPECT_EQ(failure([] { EnvConfig::new_for_client(false, nullptr); }), want);

  vars.set("VORN_URL", "");
  // The value after client= is left out of the comparison: with no network named in the URL, it
  // depends on what the machine can resolve.
  EXPECT_TRUE(failure([] { EnvConfig::new_for_client(false, nullptr); })
                  .starts_with("Failed to fetch env config from /getEnvConfig?client="));
}

TEST_F(EnvTest, ClientRequestIsSentAsWritten) {
  std::mutex mu;
  std::string seen;
  ScriptedServer s([&](const std::string& head) {
    std::lock_guard lock(mu);
    // Keeps the request line alone, up to the first line break; the headers do not matter here.
    seen = head.substr(0, head.find("\r\n"));
    EnvConfig c;
    c.typ = EnvType::Compose;
    // The service describes itself by an address that works only inside its own network, and an
    // external client has to replace it with the one it called.
    c.web_addr = "http://internal-web:80";
    c.kv_addr = "kv:1";
    return http_answer(200, c.to_json());
  });
  vars.set("VORN_URL", s.url() + "/?client=external");  // base ends in "/": nothing trimmed
  EnvConfig c = EnvConfig::new_for_client(false, nullptr);
  // The base already ends in a slash and /getEnvConfig is added as it is, hence the double slash.
  EXPECT_EQ(seen, "GET //getEnvConfig?client=external HTTP/1.1");
  EXPECT_EQ(c.web_addr, "http://127.0.0.1:" + std::to_string(s.port));
  EXPECT_EQ(c.db_addr, c.web_addr + "/clickhouse");
}

TEST_F(EnvTest, ClientRecordLimits) {
  // The body is one byte over the limit and all spaces, which JSON allows as padding, so the
  // message must come from the size check.
  ScriptedServer big([](const std::string&) { return http_answer(200, std::string(EnvConfig::kMaxEnvResponseBytes + 1, ' ')); });
  vars.set("VORN_URL", big.url() + "?client=internal");
  EXPECT_TRUE(failure([] { EnvConfig::new_for_client(false, nullptr); }).find("larger than 1048576 bytes") != std::string::npos);

  ScriptedServer junk([](const std::string&) { return http_answer(200, "<html>"); });
  vars.set("VORN_URL", junk.url() + "?client=internal");
  // With status 200 the failure lies in the body, and the message says parse, not fetch.
  EXPECT_TRUE(failure([] { EnvConfig::new_for_client(false, nullptr); }).starts_with("Failed to parse env config: "));
}

// Over https the request goes through the role's web settings; an external client's
// configuration keeps the public roots it gained.
TEST_F(EnvTest, ClientRecordOverTls) {
  StandIn d(StandIn::WebTls{"web_talvek.crt", "web_talvek.key", "ca.crt"});
  TlsConfig tls = TlsConfig::create(testing::cert_text("client_rsa.crt"), testing::cert_text("client_rsa.key"),
                                    testing::cert_text("ca.crt"));
  // Taken before the request, since new_for_client gets a pointer to tls and is expected to change
  // it.
  auto roots_before = tls.build_client_config()->roots;
  vars.set("VORN_URL", d.url("https") + "?client=external");
  EXPECT_NO_THROW(EnvConfig::new_for_client(false, &tls));
  // The settings are built again from the same tls object, so different roots show that the change
  // outlives the request.
  EXPECT_NE(tls.build_client_config()->roots, roots_before);
}

}  // namespace
}  // namespace vorn::env
