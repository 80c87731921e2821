// The clients against the stand-in daemon (TCP, TLS, HTTP), a crafted loopback peer and
// forked processes.
#include "kv/kv_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "crafted_peer.h"
#include "kv/http_kv_client.h"
#include "kv/provider.h"
#include "net_fixture.h"

namespace vorn::kv {
namespace {

using namespace std::chrono;
using env::testing::ScriptedServer;
using env::testing::StandIn;
using testing::CraftedPeer;
using testing::frame;
using testing::get_response;
using testing::ItemSpec;
using testing::put_response;
using testing::Reply;

using testing::b;
std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The tests of a suite share one daemon, so 64 random bits keep their entries apart. The generator
// has no lock and is called before any threads start.
std::string random_key(std::string_view prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{}-{:016x}", prefix, rng());
}

env::RoleConfig insecure_role(std::string kv_addr) {
  env::RoleConfig rc;
  rc.env.typ = env::EnvType::Local;
  rc.env.insecure = true;
  rc.env.kv_addr = std::move(kv_addr);
  rc.role = &env::kCollectorRole;
  return rc;
}

// A client identity of the test certificate set (client_p256, issued by ca).
std::shared_ptr<const env::TlsConfig> client_tls() {
  return std::make_shared<env::TlsConfig>(env::TlsConfig::create(env::testing::cert_text("chain.crt"),
                                                                 env::testing::cert_text("client_p256.key"),
                                                                 env::testing::cert_text("ca.crt")));
}

// The same role with security on and a client identity. The environment type is Compose here;
// LocalDaemonOfTheHomesAuthority sets it back to Local.
env::RoleConfig tls_role(std::string kv_addr) {
  env::RoleConfig rc = insecure_role(std::move(kv_addr));
  rc.env.typ = env::EnvType::Compose;
  rc.env.insecure = false;
  rc.tls = client_tls();
  return rc;
}

// Gives "<kind>: <message>" for a thrown Error, so that one comparison checks both. Any other
// exception passes through and fails the test.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return std::string(error_kind_name(e.code())) + ": " + e.message();
  }
  return "no error";
}

// Every operation through one provider (the three transports share it).
void exercise(KvProvider& kv) {
  // Fresh keys make the first get a sure miss and let this function run several times against one
  // daemon.
  std::string job = random_key("job");
  // FAIL() returns from the function it stands in, so it needs a lambda that returns void.
  auto none = [](const Entry&) { FAIL() << "consumer called"; };
  EXPECT_EQ(error_text([&] { kv.get(EntryKind::PGraph, b(job), none); }), "NotFound: Item not found in KV server");
  kv.put(EntryKind::PGraph, b(job), b("graph-1"), {});
  EXPECT_EQ(str(kv.get_owned(EntryKind::PGraph, b(job))), "graph-1");
  int calls = 0;
  kv.get(EntryKind::PGraph, b(job), [&](const Entry& e) {
    ++calls;
    EXPECT_TRUE(e.metadata.empty());
    ASSERT_TRUE(e.timestamp.has_value()) << "the service stamps every write";
    // The difference is taken as an absolute value, since the stamp may lie on either side of this
    // clock reading.
    EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - *e.timestamp).count()), 60);
  });
  // Without this count the checks inside the consumer would pass unnoticed if it were not called.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error_text([&] { kv.get_owned(EntryKind::DiscoveryTrace, b(job)); }), "NotFound: Item not found in KV server")
      << "kinds are separate entries";
  kv.put(EntryKind::DiscoveryTrace, b(job), {}, {});
  EXPECT_EQ(kv.get_owned(EntryKind::DiscoveryTrace, b(job)), std::vector<uint8_t>{}) << "an empty value is an entry";

  // Master election: the first claim wins, the second gets the first one's announcement.
  std::string session = random_key("session");
  // The arguments after the key are the expected metadata, the value and the new metadata. Empty
  // expected metadata matches a key without an entry, and nullopt means the put was applied.
  EXPECT_EQ(kv.try_put_owned(EntryKind::JobLeader, b(session), {}, {}, b("node-0")), std::nullopt);
  // This claim also expects empty metadata, but the entry now holds "node-0". It is refused, and
  // the current value and metadata come back as a pair.
  auto lost = kv.try_put_owned(EntryKind::JobLeader, b(session), {}, {}, b("node-1"));
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(str(lost->first), "");
  EXPECT_EQ(str(lost->second), "node-0");
  // Re-announcing with the metadata read applies.
  EXPECT_EQ(kv.try_put_owned(EntryKind::JobLeader, b(session), b("node-0"), {}, b("node-0 again")), std::nullopt);
  // Reads the entry back, because nullopt alone would not show that the new metadata was stored.
  kv.get(EntryKind::JobLeader, b(session), [&](const Entry& e) { EXPECT_EQ(std::string(e.metadata.begin(), e.metadata.end()), "node-0 again"); });
}

// One daemon serves the whole suite, so entries left by one test are visible to the next and each
// test needs keys of its own.
class KvStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, as it reads the port through
  // `daemon_`.
  static std::string kv_addr() { return "127.0.0.1:" + std::to_string(daemon_->kv_port); }
  static StandIn* daemon_;
};
StandIn* KvStandIn::daemon_ = nullptr;

TEST_F(KvStandIn, EveryOperationOverTcp) {
  auto kv = connect(insecure_role(kv_addr()));
  // The cast shows which transport `connect` chose; `exercise` alone would pass over either.
  ASSERT_NE(dynamic_cast<KvClient*>(kv.get()), nullptr);
  exercise(*kv);
}

TEST_F(KvStandIn, EveryOperationOverHttp) {
  auto kv = connect(insecure_role(daemon_->url()));
  ASSERT_NE(dynamic_cast<HttpKvClient*>(kv.get()), nullptr);
  exercise(*kv);
}

TEST_F(KvStandIn, HttpStatusAndBody) {
  HttpKvClient kv(daemon_->url(), nullptr);
  // `post` is called directly to reach a path and a body that the ordinary operations would not
  // send.
  std::string text = error_text([&] { kv.post("nothing-here", build_get(0, EntryKind::PGraph, b("k"))); });
  EXPECT_TRUE(text.starts_with("Other: kv http 404 Not Found: ")) << text;
  // The body that reaches the service must be the whole request: a garbled one is refused.
  text = error_text([&] { kv.post("get", {1, 2, 3}); });
  EXPECT_TRUE(text.starts_with("Other: kv http 400 Bad Request: ")) << text;
}

TEST(KvHttp, ReplyThatIsNoResponseBuffer) {
  // The status is 200, so the failure has to come from reading the body and not from the HTTP
  // status.
  ScriptedServer srv([](const std::string&) { return env::testing::http_answer(200, "not a flatbuffer"); });
  HttpKvClient kv(srv.url(), nullptr);
  EXPECT_TRUE(error_text([&] { kv.get_owned(EntryKind::PGraph, b("k")); }).starts_with("Flatbuf: Cannot deserialize flatbuffer: "));
}

TEST(KvConnect, ThePrefixDecides) {
  struct Case {
    const char* addr;
    bool http;
  };
  // The last two cases pin down that the whole prefix is needed, both slashes included, and that
  // its case matters.
  for (Case c : {Case{"http://", true}, Case{"https://", true}, Case{"http://x:1/kv", true}, Case{"https://h", true},
                 Case{"http:/", false}, Case{"HTTP://x:1", false}}) {
    SCOPED_TRACE(c.addr);
    if (c.http) {
      // No service stands behind these addresses, so making the HTTP client has to succeed without
      // reaching one.
      auto kv = connect(insecure_role(c.addr));
      EXPECT_NE(dynamic_cast<HttpKvClient*>(kv.get()), nullptr);
    } else {
      // A stream address that cannot be connected to.
      EXPECT_TRUE(error_text([&] { connect(insecure_role(c.addr)); }).starts_with("Other: Connecting KV TCP: ")) << c.addr;
    }
  }
  // Secure, without a colon: the TCP connection fails first.
  EXPECT_TRUE(error_text([] { connect(tls_role("localhost")); }).starts_with("Other: Connecting KV TLS:TCP localhost: "));
}

TEST_F(KvStandIn, HttpInAForkedChildIsRefused) {
  HttpKvClient kv(daemon_->url(), nullptr);
  // The client is used once before the fork, so the child inherits one that has already worked.
  kv.put(EntryKind::PGraph, b("fork-http"), b("v"), {});
  pid_t pid = ::fork();
  // The child reports through its exit status, because a gtest failure recorded in its memory
  // would not reach the parent. `_exit` skips the exit handlers and static destructors inherited
  // from the parent.
  if (pid == 0) {
    std::string text = error_text([&] { kv.get_owned(EntryKind::PGraph, b("fork-http")); });
    ::_exit(text.starts_with("Other: kv get: HTTP client used in a forked child") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's client has to go on working after the child was refused.
  EXPECT_EQ(str(kv.get_owned(EntryKind::PGraph, b("fork-http"))), "v");
}

// Two processes race try-put on the same 100 keys: one winner per key, and the loser gets
// the winner's announcement.
TEST_F(KvStandIn, ForkedProcessesRaceTryPut) {
  // Chosen before the forks so that both children compete for the same keys.
  std::string prefix = random_key("race");
  // The children share no memory with the parent, so each writes the indexes it won to a file
  // named after its node.
  env::testing::TempDir tmp;
  pid_t pids[2];
  for (int node = 0; node < 2; ++node) {
    pids[node] = ::fork();
    if (pids[node] == 0) {
      // The exit status tells what went wrong: 2 for a lost claim that returned anything but the
      // other node's name and an empty value, 3 for an exception.
      int rc = 0;
      try {
        // Each child connects for itself, since a client inherited over a fork refuses its calls.
        auto kv = connect(insecure_role(kv_addr()));
        std::string me = fmt::format("node-{}", node), other = fmt::format("node-{}", 1 - node);
        // The stream must go out of scope before `_exit`, which flushes no C++ streams. The end of
        // the try block closes it and writes the indexes out.
        std::ofstream out(tmp.path() / me);
        for (int i = 0; i < 100; ++i) {
          std::string key = fmt::format("{}-{}", prefix, i);
          auto lost = kv->try_put_owned(EntryKind::JobLeader, b(key), {}, {}, b(me));
          if (!lost) out << i << "\n";
          else if (str(lost->second) != other || !lost->first.empty()) rc = 2;
        }
      } catch (...) {
        // An exception must not leave the child's branch, or the child would unwind into the test
        // runner as a second copy of it.
        rc = 3;
      }
      ::_exit(rc);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Adds up the wins of both nodes per key: 0 would mean that nobody won the key, 2 that both did.
  std::vector<int> wins(100, 0);
  for (int node = 0; node < 2; ++node) {
    std::ifstream in(tmp.path() / fmt::format("node-{}", node));
    for (int i; in >> i;) ++wins[static_cast<size_t>(i)];
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(wins[static_cast<size_t>(i)], 1) << "key " << i;
}

// Threads share one client (one exchange at a time, ids unique) while the process forks:
// the child is refused at once, even when another thread held the connection at the fork.
TEST_F(KvStandIn, ThreadsShareOneClientAndAFork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork beside allocating threads can hang AddressSanitizer's allocator (see docs/ARCHITECTURE.md)";
#endif
  KvClient kv = KvClient::connect_tcp(kv_addr());
  std::string prefix = random_key("threads");
  // The threads count failures, Errors included, because an exception that left a thread function
  // would end the process.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string key = fmt::format("{}-{}-{}", prefix, t, i);
        try {
          kv.put(EntryKind::PGraph, b(key), b(key), {});
          // The value equals the key, and keys are unique to a thread and round. An answer handed
          // to the wrong thread therefore shows as a mismatch.
          if (str(kv.get_owned(EntryKind::PGraph, b(key))) != key) ++failures;
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  // Only the forking thread exists in the child. A lock that another thread held at this moment
  // stays locked there for good, so the refusal must not wait for one, or `waitpid` below would
  // hang.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string text = error_text([&] { kv.get_owned(EntryKind::PGraph, b("x")); });
    ::_exit(text.starts_with("Other: KV client used in a forked child") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Joined before any check, as the threads use `kv`, `prefix` and `failures` by reference and the
  // id counter is final only afterwards.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 50 rounds times 2 requests use the ids 0 to 399, so the next is 400. The
  // child's refused call cannot change the parent's counter.
  EXPECT_EQ(kv.next_req_id(), 400u);
}

class KvTlsStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new StandIn(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"}); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Uses a host name, so the certificate is checked against "localhost"; the IP address form has
  // its own check in EveryOperationOverTls.
  static std::string kv_addr() { return "localhost:" + std::to_string(daemon_->kv_port); }
  static StandIn* daemon_;
};
StandIn* KvTlsStandIn::daemon_ = nullptr;

TEST_F(KvTlsStandIn, EveryOperationOverTls) {
  auto kv = connect(tls_role(kv_addr()));
  auto* stream = dynamic_cast<KvClient*>(kv.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->is_tls());
  exercise(*kv);
  // An IP address as server name.
  auto by_ip = connect(tls_role("127.0.0.1:" + std::to_string(daemon_->kv_port)));
  // NotFound is the service's answer to a request, so getting it shows that the handshake with the
  // IP address succeeded.
  EXPECT_EQ(error_text([&] { by_ip->get_owned(EntryKind::PGraph, b(random_key("none"))); }),
            "NotFound: Item not found in KV server");
}

TEST_F(KvTlsStandIn, SignedHttpsEveryOperation) {
  HttpKvClient kv(daemon_->url("https"), client_tls());
  exercise(kv);
}

TEST_F(KvTlsStandIn, ForkedChildIsRefusedAndTheParentKeepsItsStream) {
  KvClient kv = KvClient::create(tls_role(kv_addr()));
  std::string key = random_key("fork-tls");
  kv.put(EntryKind::PGraph, b(key), b("before"), {});
  pid_t pid = ::fork();
  if (pid == 0) {
    // The result is kept in `ok` before the client is moved away, so the exit status reports the
    // refusal after the inherited client has been destroyed.
    std::string text = error_text([&] { kv.get_owned(EntryKind::PGraph, b(key)); });
    // Dropping the inherited client here must leave the parent's TLS session alone.
    bool ok = text.starts_with("Other: KV client used in a forked child");
    { KvClient gone = std::move(kv); }
    ::_exit(ok ? 0 : 1);
  }
  // Waiting first makes sure the child has dropped its copy before the parent uses the stream
  // again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(str(kv.get_owned(EntryKind::PGraph, b(key))), "before");
  // A write and another read show that the stream still works in both directions and not just for
  // one answer.
  kv.put(EntryKind::PGraph, b(key), b("after"), {});
  EXPECT_EQ(str(kv.get_owned(EntryKind::PGraph, b(key))), "after");
}

TEST(KvTls, ServerOfAnotherAuthorityIsRefused) {
  StandIn other(StandIn::WebTls{"web_unknown.crt", "web_unknown.key", std::nullopt});
  // The expected text differs from the "KV TLS:TCP" one of a failed TCP connection in
  // ThePrefixDecides, so the refusal is known to come from the TLS step.
  std::string text = error_text([&] { KvClient::create(tls_role("localhost:" + std::to_string(other.kv_port))); });
  EXPECT_TRUE(text.starts_with("Other: Flush connecting KV TLS: localhost:")) << text;
}

// The secured local daemon: the local type over TLS with the role's identity.
TEST_F(KvTlsStandIn, LocalDaemonOfTheHomesAuthority) {
  // Only the type changes; `insecure` stays false and the client identity stays in place, so
  // `connect` has to take the TLS path for the local type too.
  env::RoleConfig local = tls_role(kv_addr());
  local.env.typ = env::EnvType::Local;
  auto kv = connect(local);
  exercise(*kv);
}

// ---- the crafted peer ----

uint64_t req_id_of(const std::string& body) {
  // Reads without a Verifier, so `body` must be a whole Request, as the client under test builds
  // it. An absent id reads as 0.
  return flatbuffers::GetRoot<vornsvc::kvwire::Request>(body.data())->req_id();
}

TEST(KvCraftedPeer, RequestIdsAndFirstAnswerWithoutId) {
  CraftedPeer peer([](const std::string& req) {
    // Echoes the request's id, which the client compares. For the first request that id is 0, the
    // default, which the builder does not write.
    return Reply{frame(get_response(req_id_of(req), ItemSpec{"v", "", false, 0}))};
  });
  KvClient kv = KvClient::connect_tcp(peer.addr());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(str(kv.get_owned(EntryKind::PGraph, b("k"))), "v");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Ids count up from 0 on a new connection.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(req_id_of(reqs[i]), i);
}

TEST(KvCraftedPeer, FaultsBreakTheClientAndTheNextCallFailsFast) {
  struct Case {
    const char* label;
    Reply reply;
    std::string want;  // prefix of the first call's error
  };
  // As a length this is 4294967295, above the default limit of 256 << 20 = 268435456. No body
  // follows, so the client has to refuse on the prefix alone.
  std::string huge(4, '\xff');
  // The replies are sent as they stand, so some are cut on purpose. The framed 100-byte body is
  // 104 bytes long; its first 50 carry the prefix and 46 body bytes before the close. The two
  // cases with whole, valid buffers fail on their content: one has id 7 where the client sent 0,
  // the other is a PutResponse to a get.
  std::vector<Case> cases = {
      {"length 0xFFFFFFFF", Reply{huge}, "Io: KV frame of 4294967295 bytes exceeds the limit of 268435456 bytes"},
      {"zero-length frame", Reply{frame("")}, "Flatbuf: Cannot deserialize flatbuffer: "},
      {"close mid-frame", Reply{frame(std::string(100, 'x')).substr(0, 50), true}, "Io: failed to fill whole buffer"},
      {"close inside the length", Reply{"\x10\x00", true}, "Io: failed to fill whole buffer"},
      {"silence", Reply{"", false, true}, "Io: KV stream: no progress, timed out after 200ms"},
      {"wrong req_id", Reply{frame(get_response(7, std::nullopt))}, "InvalidResponse: Client received an invalid response: Unexpected request ID"},
      {"wrong member", Reply{frame(put_response(0, nullptr))},
       "InvalidResponse: Client received an invalid response: Response type is not GetResponse"},
  };
  {
    // Type byte 3 with a member.
    flatbuffers::FlatBufferBuilder fbb;
    // The member is present, so the union is consistent and only its type is unknown to the
    // reader.
    auto g = vornsvc::kvwire::CreateGetResponse(fbb);
    fbb.Finish(vornsvc::kvwire::CreateResponse(fbb, 0, static_cast<vornsvc::kvwire::ResponseUnion>(3), g.Union()));
    cases.push_back({"type byte 3", Reply{frame(testing::fb_bytes(fbb))},
                     "InvalidResponse: Client received an invalid response: Response type is not GetResponse"});
  }
  StreamLimits limits;
  // Short enough to keep the silence case quick; the same 200 ms appear in its expected text.
  limits.idle_timeout = milliseconds(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new peer and a new client, because a fault leaves the client unusable. `kv`
    // is declared after `peer` and so is destroyed first.
    CraftedPeer peer([&](const std::string&) { return c.reply; });
    KvClient kv = KvClient::connect_tcp(peer.addr(), limits);
    std::string first = error_text([&] { kv.get_owned(EntryKind::PGraph, b("k")); });
    EXPECT_TRUE(first.starts_with(c.want)) << first;
    auto t0 = steady_clock::now();
    std::string next = error_text([&] { kv.put(EntryKind::PGraph, b("k"), b("v"), {}); });
    EXPECT_TRUE(next.starts_with("Io: KV connection unusable")) << next;
    // 100 ms is below the idle timeout of 200 ms, so the second call cannot have waited for the
    // peer.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(100));
    // The one recorded request is the get, so the put failed before anything was written.
    EXPECT_EQ(peer.requests().size(), 1u) << "nothing more was sent";
  }
}

TEST(KvCraftedPeer, AnswersThatKeepTheStreamUsable) {
  // Counts requests on the peer's thread and picks the answer, so the cases follow the order of
  // the calls below. Declared before `peer`, whose thread uses it.
  int n = 0;
  CraftedPeer peer([&](const std::string& req) {
    uint64_t id = req_id_of(req);
    switch (n++) {
      case 0: return Reply{frame(get_response(id, ItemSpec{"v", "", false, INT64_MIN}))};
      case 1: return Reply{frame(put_response(id, "disk full"))};
      case 2: return Reply{frame(get_response(id, std::nullopt))};
      default: return Reply{frame(get_response(id, ItemSpec{"v", "", false, -1}))};
    }
  });
  KvClient kv = KvClient::connect_tcp(peer.addr());
  // The timestamp cannot be represented, but the frame was read to its end. The stream is still in
  // step, and the next call can use it.
  EXPECT_EQ(error_text([&] { kv.get_owned(EntryKind::PGraph, b("k")); }),
            "Other: invalid timestamp micros on flatbuf wire: -9223372036854775808");
  // The first "PutError: " is the kind that `error_text` adds; the second belongs to the message.
  EXPECT_EQ(error_text([&] { kv.put(EntryKind::PGraph, b("k"), b("v"), {}); }), "PutError: PutError: disk full");
  EXPECT_EQ(error_text([&] { kv.get_owned(EntryKind::PGraph, b("k")); }), "NotFound: Item not found in KV server");
  kv.get(EntryKind::PGraph, b("k"), [](const Entry& e) {
    ASSERT_TRUE(e.timestamp.has_value());
    EXPECT_EQ(format_rfc3339(*e.timestamp), "1969-12-31T23:59:59.999999Z");
  });
}

TEST(KvCraftedPeer, ConnectTimesOut) {
  // A listener that accepts nothing, its queue filled: further handshakes go unanswered.
  uint16_t port = 0;
  // A backlog of 0 keeps the queue of finished connections as short as the system allows, so a few
  // fillers are enough.
  int lfd = env::testing::listen_loopback(port, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the fillers that find the queue full would otherwise hang in
    // `connect`. Their results do not matter.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  StreamLimits limits;
  limits.connect_timeout = milliseconds(150);
  auto t0 = steady_clock::now();
  std::string text = error_text([&] { KvClient::connect_tcp("127.0.0.1:" + std::to_string(port), limits); });
  EXPECT_EQ(text, "Other: Connecting KV TCP: connect timed out after 150ms");
  // The bound leaves room for a slow machine but lies below the default connect timeout of 10 s,
  // so it shows that the given limit was used.
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  for (int c : fillers) ::close(c);
  ::close(lfd);
}

}  // namespace
}  // namespace vorn::kv
