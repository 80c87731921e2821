/*
 * Checks the scheduler client in three steps: the bytes of its hello, the parsing of the master
 * address, and a real connection over loopback. The hello tests start from one sample value and
 * its hand-written bytes, and the table of good and bad input swaps single bytes of that sample.
 * In the connection test the test thread plays both sides in turn: it creates the client, polls a
 * hub for the hello, then answers with the key and the process uuid that belong to that hello.
 */
#include "scheduler/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "env/tls_config.h"
#include "hub/direct/direct_socket.h"
#include "infra/os_threads.h"
#include "scheduler/error.h"
#include "sweep.h"
#include "test_util.h"

namespace vorn::scheduler {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

SchedHelloData sample_hello() {
  SchedHelloData h;
  h.thread_id = 300;
  h.client_type = ClientType::Pytest;
  h.physical_cores = 4;
  h.logical_cores = 8;
  h.tracer_start = parse_rfc3339("2026-01-02T03:04:05Z");
  h.client_name = "jw3";
  return h;
}

// thread id, type, physical, logical, start time text, name.
Bytes sample_hello_bytes() {
  // The thread id is a varint, low seven bits first: 300 is 2 * 128 + 44, so the first byte is 44
  // with the continuation bit (0xAC) and the second is 2. The 20 is the length of the date text,
  // as 0x03 is that of the name.
  Bytes b = {0xAC, 0x02, 0x02, 0x04, 0x08, 20};
  for (char c : std::string_view("2026-01-02T03:04:05Z")) b.push_back(static_cast<uint8_t>(c));
  b.insert(b.end(), {0x03, 'j', 'w', '3'});
  return b;
}
// These offsets hold only while the sample's thread id takes two bytes and its client type one.
constexpr size_t kTypeAt = 2;
constexpr size_t kPhysicalAt = 3;

TEST(SchedHello, ByteLayoutAndRejections) {
  EXPECT_EQ(sample_hello().encode(), sample_hello_bytes());
  EXPECT_EQ(SchedHelloData::decode(sample_hello_bytes()), sample_hello());

  // Swaps the one byte at `at` for the given bytes, so the fields behind it move along unchanged.
  // With `at` 0 only the first byte of the thread id goes.
  auto with = [](size_t at, Bytes replace) {
    Bytes b = sample_hello_bytes();
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), replace.begin(), replace.end());
    return b;
  };
  struct Case {
    const char* label;
    Bytes bytes;
    bool ok;
  };
  // A u16 takes at most three bytes: FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, and a third
  // byte of 4 goes past that. The four-byte form is refused although its value is 0. The fifth
  // byte of a u32 holds bits 28 to 31, so 0x10 would be bit 32.
  const Case cases[] = {
      {"client type 0", with(kTypeAt, {0x00}), true},
      {"client type 3", with(kTypeAt, {0x03}), false},
      {"no cores known", with(kPhysicalAt, {0x00}), true},
      {"u16 of three bytes, top 3", with(kPhysicalAt, {0xFF, 0xFF, 0x03}), true},
      {"u16 third byte 4", with(kPhysicalAt, {0xFF, 0xFF, 0x04}), false},
      {"u16 of four bytes", with(kPhysicalAt, {0x80, 0x80, 0x80, 0x00}), false},
      {"u32 fifth byte 16", with(0, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}), false},
      {"date text not a date", with(5, {0x01, 'x'}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.ok) {
      EXPECT_NO_THROW(SchedHelloData::decode(c.bytes));
    } else {
      EXPECT_THROW(SchedHelloData::decode(c.bytes), IoError);
    }
  }
  testing::sweep_decoder<SchedHelloData>(sample_hello_bytes(), SchedHelloData::decode);
}

TEST(SchedHello, CreateFillsThisProcess) {
  const SchedHelloData h = SchedHelloData::create("vassal0", ClientType::Native);
  EXPECT_EQ(h.client_name, "vassal0");
  EXPECT_EQ(h.client_type, ClientType::Native);
  EXPECT_EQ(h.thread_id, static_cast<uint32_t>(infra::gettid()));
  EXPECT_GE(h.logical_cores, 1);
  EXPECT_EQ(h.tracer_start, SchedHelloData::create("x", ClientType::Pytest).tracer_start);
  set_tracer_start_source([] { return parse_rfc3339("2030-05-06T07:08:09Z"); });
  EXPECT_EQ(SchedHelloData::create("x", ClientType::Pytest).tracer_start, parse_rfc3339("2030-05-06T07:08:09Z"));
  // Cleared again, as the source would otherwise stay set for later tests in this process.
  set_tracer_start_source(nullptr);
}

// A role with TLS settings from a throw-away self-signed identity (openssl command-line tool).
env::RoleConfig role_with_tls() {
  env::RoleConfig role;
  const std::string dir = (std::filesystem::temp_directory_path() / ("vorn-sched-tls-" + std::to_string(getpid())));
  std::filesystem::create_directories(dir);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=t "
                          "-keyout " + dir + "/tls.key -out " + dir + "/tls.crt >/dev/null 2>&1";
  // Loaded before the folder is removed, so the settings must not need the files afterwards. If
  // the command fails, `tls` stays null and the assertion in the test reports it.
  if (std::system(cmd.c_str()) == 0) role.tls = std::make_shared<env::TlsConfig>(env::TlsConfig::load(dir));
  std::filesystem::remove_all(dir);
  return role;
}

TEST(MasterAddr, Table) {
  const env::RoleConfig insecure;
  const env::RoleConfig secure = role_with_tls();
  ASSERT_TRUE(secure.tls) << "openssl could not make a test identity";
  const Uuid job = Uuid::parse("6f1c1a58-3c54-4c1b-9d55-2f8f0e4b4a10");
  struct Case {
    const char* label;
    std::string_view addr;
    const env::RoleConfig* role;
    std::optional<MasterTarget> want;
    std::string_view error;
  };
  // The last colon of a tunnel address splits the server from the job: web.example:8443 keeps its
  // port, while in tunnel:web:8443 the 8443 is taken for the job and refused. A direct address is
  // kept whole, with the colons of IPv6.
  const Case cases[] = {
      {"direct", "direct:127.0.0.1:40111", &insecure, DirectTarget{"127.0.0.1:40111"}, ""},
      {"direct IPv6", "direct:[::1]:40112", &insecure, DirectTarget{"[::1]:40112"}, ""},
      {"tunnel with a server port", "tunnel:web.example:8443:6f1c1a58-3c54-4c1b-9d55-2f8f0e4b4a10", &secure,
       TunnelTarget{"web.example:8443", job}, ""},
      {"no colon", "direct", &insecure, std::nullopt, "parsing VORN_MASTER_ADDR"},
      {"tunnel without a job", "tunnel:web.example", &secure, std::nullopt, "parsing VORN_MASTER_ADDR for tunnel"},
      {"tunnel, insecure", "tunnel:web:6f1c1a58-3c54-4c1b-9d55-2f8f0e4b4a10", &insecure, std::nullopt,
       "tunnels require TLS (not supported in insecure mode)"},
      {"tunnel, job not a UUID", "tunnel:web:8443", &secure, std::nullopt,
       "parsing tunnel master job uuid: invalid UUID text \"8443\""},
      {"kind with a capital", "Direct:127.0.0.1:1", &insecure, std::nullopt, "unknown VORN_MASTER_ADDR kind: Direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      const MasterTarget got = parse_master_addr(c.addr, *c.role);
      ASSERT_TRUE(c.want.has_value());
      EXPECT_EQ(got, *c.want);
    } catch (const Error& e) {
      EXPECT_FALSE(c.want.has_value());
      EXPECT_EQ(e.code(), ErrorCode::Other);
      EXPECT_EQ(fmt::format("{}", e), c.error);
    }
  }
}

// A direct hub on a free loopback port.
struct LoopbackHub {
  LoopbackHub() : hub(std::make_unique<hub::DirectSocketHub>(testing::listen_loopback(port))) {}
  // Polls until an event of `kind` arrives (5 s at most).
  hub::PollEvent wait_for(hub::PollEvent::Kind kind) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      // Events of other kinds are dropped, and so are those behind the match in the same batch, so
      // callers must wait for events in the order they arrive.
      for (auto& ev : hub->poll(100ms, {}))
        if (ev.kind == kind) return ev;
    }
    ADD_FAILURE() << "no hub event";
    return {};
  }
  // Must stay above `hub`: members are initialised in declaration order, so below it the `= 0`
  // would run last and wipe the stored port.
  uint16_t port = 0;  // set while `hub` is made
  std::unique_ptr<hub::DirectSocketHub> hub;
};

TEST(SchedClient, DirectConnectsWithItsHello) {
  LoopbackHub master;
  const env::RoleConfig role;
  const auto key = hub::ClientKey::worker(3);
  auto client = SchedClient::create("jw3", fmt::format("direct:127.0.0.1:{}", master.port), role, key,
                                    ClientType::Pytest, {});
  // The hello has to come first, because its process uuid addresses the send and close calls
  // below.
  const hub::PollEvent hello = master.wait_for(hub::PollEvent::Kind::Hello);
  EXPECT_EQ(hello.hello.key, key);
  const SchedHelloData data = SchedHelloData::decode(hello.hello.data);
  EXPECT_EQ(data.client_name, "jw3");
  EXPECT_EQ(data.client_type, ClientType::Pytest);
  EXPECT_EQ(data.thread_id, static_cast<uint32_t>(infra::gettid()));

  master.hub->send(key, hello.hello.process_uuid, encode_msg(std::string("welcome")));
  hub::ReadResult r = client->read(5s);
  ASSERT_EQ(r.kind, hub::ReadResult::Kind::Messages);
  EXPECT_EQ(decode_msg<std::string>(r.messages.at(0).span()), "welcome");
  master.hub->close_client(key, hello.hello.process_uuid);
  client->shutdown();
}

TEST(SchedClient, FailuresAreOtherErrorsWithTheirContext) {
  const env::RoleConfig role;
  // A port nothing listens on: bound but not listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 so that the kernel picks a free one, which getsockname then reads. The socket
  // is kept open until after the attempt, so that no other process can take the port and listen on
  // it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string rest = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  try {
    SchedClient::create("jw0", "direct:" + rest, role, hub::ClientKey::worker(0), ClientType::Pytest, {});
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Other);
    EXPECT_TRUE(fmt::format("{}", e).starts_with("connecting to master: " + rest + ": ")) << e.what();
  }
  ::close(fd);
  EXPECT_THROW(SchedClient::create("jw0", "nocolon", role, hub::ClientKey::worker(0), ClientType::Pytest, {}), Error);
}

}  // namespace
}  // namespace vorn::scheduler
