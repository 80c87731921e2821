/*
 * Drives the hub and its clients over real loopback TCP, mostly in one process and one thread. The
 * hub makes no progress in the background here: a client connects and sends first, then the test
 * polls the hub and checks the events, the log and what the client reads back. Well-formed clients
 * come from the factory, while broken ones write hand-built bytes on a raw socket or pass through
 * a proxy that cuts the stream. Tests usually poll the Hello event away first, because it would
 * otherwise count towards the number of events a later poll waits for.
 */
#include "hub/direct/direct_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::hub {
namespace {

using namespace std::chrono_literals;
using test::CutProxy;

struct Master {
  // In the initializer list the name secret means the parameter, not the member. The member takes
  // its copy first and the hub then moves from the parameter, so the member stays whole for
  // factory() and for tests that read it.
  explicit Master(DirectHubLimits limits = {}, RunSecret secret = {})
      : secret(secret), hub(test::listen_loopback(port), limits, std::move(secret)) {}
  // The secret is not part of the address, so it is set on the factory separately. Without it, a
  // master holding a generated secret would refuse these clients.
  DirectSocketFactory factory() const {
    auto f = DirectSocketFactory::create("direct:" + test::loopback_addr(port));
    f.secret = secret;
    return f;
  }

  // Polls until `n` events have arrived or the time is up.
  std::vector<PollEvent> poll_for(size_t n, nanoseconds limit = 5s, std::span<const int> extra = {}) {
    // May return more than n events, since a whole batch is kept, or fewer when time runs out, so
    // callers check the size. A large n that cannot be reached, such as 100 with 400ms, simply
    // keeps the hub running for that long.
    std::vector<PollEvent> all;
    const auto end = Clock::now() + limit;
    while (all.size() < n && Clock::now() < end) {
      // The end time is looked at only between polls, so short slices keep the overrun to about
      // 50ms.
      auto ev = hub.poll(50ms, extra);
      all.insert(all.end(), std::make_move_iterator(ev.begin()), std::make_move_iterator(ev.end()));
    }
    return all;
  }

  // Must stay declared before hub. Members are initialized in declaration order, and
  // listen_loopback fills in the real port while hub is being built; a later port would then be
  // reset to 0 by its own initializer.
  uint16_t port = 0;
  RunSecret secret;
  DirectSocketHub hub;
};

// The caller owns the returned descriptor. The kernel completes the connection from the listen
// backlog, so this returns before the hub has accepted anything.
int raw_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void raw_write(int fd, std::span<const uint8_t> b) { safe_write_all(fd, b); }

// A hello travels as a 4-byte length in host byte order followed by the encoded body. The length
// does not count itself, so a 29-byte body makes 33 bytes on the wire. Works for hellos with and
// without a run secret.
template <class Hello>
std::vector<uint8_t> hello_wire(const Hello& h) {
  auto body = encode_msg(h);
  std::vector<uint8_t> w(4 + body.size());
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::memcpy(w.data(), &n, 4);
  std::memcpy(w.data() + 4, body.data(), body.size());
  return w;
}

// Other kinds of event are skipped, so a test can compare the messages in order even when a Hello
// or Disconnected lies between them.
std::vector<std::string> messages_of(const std::vector<PollEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e.kind == PollEvent::Kind::Message) out.emplace_back(e.data.str());
  return out;
}

// The second number in statm is the resident size in pages, hence the multiplication. Gives 0
// where that file cannot be read.
size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(DirectSocket, HelloMessagesBothWaysAndClose) {
  Master m;
  // Connecting and both sends finish before the first poll, which shows that the client does not
  // wait for an answer to its hello.
  auto conn = m.factory().connect(ClientKey::worker(3), {7, 8});
  auto& direct = static_cast<DirectSocketConn&>(*conn);
  // The descriptor must not leak into programs that this process executes.
  EXPECT_TRUE(fcntl(conn->as_fd(), F_GETFD) & FD_CLOEXEC);
  conn->send(Bytes::from("one"), false);
  conn->send(Bytes::from("two"), true);
  // Three events are due: the hello, which must come first, then the two messages in sending
  // order.
  auto evs = m.poll_for(3);
  ASSERT_GE(evs.size(), 3u);
  ASSERT_EQ(evs[0].kind, PollEvent::Kind::Hello);
  EXPECT_EQ(evs[0].hello.key, ClientKey::worker(3));
  EXPECT_EQ(evs[0].hello.data, (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ(evs[0].hello.process_uuid, direct.peer.uuid);
  EXPECT_TRUE(evs[0].hello.addr.find("<=>127.0.0.1:" + std::to_string(m.port)) != std::string::npos) << evs[0].hello.addr;
  EXPECT_EQ(messages_of(evs), (std::vector<std::string>{"one", "two"}));

  // Nothing has been sent to the client yet, so a read without waiting reports a timeout, not a
  // closed connection.
  EXPECT_EQ(conn->read(0ns).kind, ReadResult::Kind::Timeout);
  // The hub addresses a client by key and process uuid together; the uuid guards against reaching
  // a later process on the same key.
  m.hub.send(ClientKey::worker(3), direct.peer.uuid, {'h', 'i'});
  auto r = conn->read(5s);
  ASSERT_EQ(r.kind, ReadResult::Kind::Messages);
  EXPECT_EQ(r.messages[0].str(), "hi");

  m.hub.close_client(ClientKey::worker(3), direct.peer.uuid);
  EXPECT_EQ(conn->read(5s).kind, ReadResult::Kind::Closed);
  EXPECT_EQ(m.hub.client_count(), 0u);
}

TEST(DirectSocket, FactoryAddresses) {
  // The prefix is cut off when present, and an address without it is taken as it stands.
  EXPECT_EQ(DirectSocketFactory::create("direct:127.0.0.1:5").addr, "127.0.0.1:5");
  EXPECT_EQ(DirectSocketFactory::create("[::1]:5").addr, "[::1]:5");
  // In turn: a host name instead of a numeric address, a missing port, a port above 65535, and a
  // bracket that is never closed. The error must quote the address.
  for (const char* bad : {"localhost:1", "127.0.0.1", "1.2.3.4:99999", "[::1:5"}) {
    SCOPED_TRACE(bad);
    try {
      DirectSocketFactory::create(bad).connect(ClientKey::worker(0), {});
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorKind::Generic);
      EXPECT_TRUE(e.message().starts_with(fmt::format("parsing master address: {}", bad))) << e.message();
    }
  }
}

TEST(DirectSocket, BadHellosAreDroppedQuietly) {
  Master m;
  log::CaptureSink cap;
  {
    const int fd = raw_connect(m.port);
    ::close(fd);
  }
  {
    const int fd = raw_connect(m.port);
    // The length says 3 and three bytes follow, so the framing is complete but the body is no
    // hello.
    const uint8_t junk[] = {3, 0, 0, 0, 9, 9, 9};
    raw_write(fd, junk);
    // Polled while the socket is still open, so the hub has to judge the bytes themselves and not
    // the close.
    m.poll_for(1, 500ms);
    ::close(fd);
  }
  auto evs = m.poll_for(1, 500ms);
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(m.hub.client_count(), 0u);
  EXPECT_EQ(m.hub.pending_hello_count(), 0u);
  const auto warns = cap.messages(log::Level::Warning);
  // Two connections fail but only one warning is expected, the one about closing before the hello.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Dropping a connection that closed before sending its hello: ")) << warns[0];
}

TEST(DirectSocket, SecondHelloReplacesAndOldProcessIsIgnored) {
  Master m;
  auto first = m.factory().connect(ClientKey::vassal(1), {});
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  // Both connections live in this process, yet they carry different uuids. That is how the hub
  // tells the replaced connection from the new one under the same key.
  const Uuid old_uuid = static_cast<DirectSocketConn&>(*first).peer.uuid;
  auto second = m.factory().connect(ClientKey::vassal(1), {});
  auto evs = m.poll_for(1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::Hello);
  // The replaced client sees an ordinary close.
  EXPECT_EQ(first->read(5s).kind, ReadResult::Kind::Closed);

  // Capturing starts after the replacement, so only the two stale calls below are counted.
  log::CaptureSink cap;
  // Right key, outdated process: both calls are logged at debug level and do nothing. They must
  // not throw, because a caller may still hold the old uuid when a client has reconnected.
  m.hub.send(ClientKey::vassal(1), old_uuid, {'x'});
  m.hub.close_client(ClientKey::vassal(1), old_uuid);
  const auto msgs = cap.messages(log::Level::Debug);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], fmt::format("dropping message to vassal1: it was for process {}, the key now has process {}", old_uuid,
                                 evs[0].hello.process_uuid));
  EXPECT_EQ(msgs[1], fmt::format("not closing vassal1: process {} is not the one on it", old_uuid));
  EXPECT_EQ(m.hub.client_count(), 1u);

  // A key that no client holds is different from a stale process: here the send throws.
  try {
    m.hub.send(ClientKey::worker(9), old_uuid, {'x'});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "IO error: no such key");
    EXPECT_EQ(e.io_kind(), IoErrorKind::NotConnected);
  }
}

// Anyone on the machine can reach the master's port. A hello that does not present the run's
// secret is logged and closed; a live connection of its key goes on as if nothing happened,
// and only the right secret may take a key over (a reconnect).
TEST(DirectSocketMend, HelloWithoutTheRunSecretIsRefusedAndTheLiveClientStays) {
  Master m({}, RunSecret::generate());
  auto live = m.factory().connect(ClientKey::worker(1), {});
  const Uuid live_uuid = static_cast<DirectSocketConn&>(*live).peer.uuid;
  ASSERT_EQ(m.poll_for(1).size(), 1u);

  const auto secret = m.secret.bytes();
  std::vector<uint8_t> wrong(secret.begin(), secret.end());
  // One flipped bit in the last byte keeps the length right and all earlier bytes equal, so only a
  // comparison that reaches the end can refuse it.
  wrong.back() ^= 0x80;
  auto direct = [](ClientKey key, std::vector<uint8_t> presented) {
    return hello_wire(DirectHello{HelloMsg{key, "raw", {}, Uuid::new_v4()}, std::move(presented)});
  };
  // One hello to be refused and the end of the warning it must cause. An absent secret and an
  // empty one read alike, a shortened one counts as wrong, and the remark about the connected
  // client appears only when the key is taken.
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string warning;
  } cases[] = {
      {"wrong secret", direct(ClientKey::worker(1), wrong), "its run secret is wrong; the connected client keeps the key"},
      {"empty secret", direct(ClientKey::worker(1), {}), "it carries no run secret; the connected client keeps the key"},
      {"hello of old (29 bytes)", hello_wire(HelloMsg{ClientKey::worker(1), "a<=>b:11", {}, Uuid::new_v4()}),
       "it carries no run secret; the connected client keeps the key"},
      {"a prefix of the secret", direct(ClientKey::worker(1), {secret.begin(), secret.end() - 1}),
       "its run secret is wrong; the connected client keeps the key"},
      {"a free key", direct(ClientKey::vassal(0), wrong), "its run secret is wrong"},
  };
  // Pins the size of the hello without a secret field, so the case keeps testing that wire form if
  // the encoding changes.
  ASSERT_EQ(cases[2].wire.size(), 4u + 29u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink cap;
    const int fd = raw_connect(m.port);
    raw_write(fd, c.wire);
    // A refused hello yields no event, so this waits out the full 300ms while the hub handles it.
    EXPECT_TRUE(m.poll_for(1, 300ms).empty());
    uint8_t byte;
    // The socket is blocking, so this also waits for the close. Zero is an orderly close and -1 a
    // reset; a byte would mean the master had answered.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the master closed the connection";
    ::close(fd);
    const auto warns = cap.messages(log::Level::Warning);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Refusing a hello for ")) << warns[0];
    EXPECT_TRUE(warns[0].ends_with(c.warning)) << warns[0];
    // The log must not give the secret away.
    EXPECT_EQ(warns[0].find(m.secret.to_hex()), std::string::npos);
    EXPECT_EQ(m.hub.client_count(), 1u);
  }

  // The live client was never touched: both directions still work.
  live->send(Bytes::from("still here"), true);
  EXPECT_EQ(messages_of(m.poll_for(1)), std::vector<std::string>{"still here"});
  m.hub.send(ClientKey::worker(1), live_uuid, {'o', 'k'});
  auto r = live->read(5s);
  ASSERT_EQ(r.kind, ReadResult::Kind::Messages);
  EXPECT_EQ(r.messages[0].str(), "ok");

  // The run's own process reconnecting with the secret takes the key over.
  auto again = m.factory().connect(ClientKey::worker(1), {});
  auto evs = m.poll_for(1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::Hello);
  EXPECT_EQ(evs[0].hello.process_uuid, static_cast<DirectSocketConn&>(*again).peer.uuid);
  EXPECT_EQ(live->read(5s).kind, ReadResult::Kind::Closed);
}

TEST(DirectSocket, ExtraFdEventsComeFirst) {
  Master m;
  auto conn = m.factory().connect(ClientKey::worker(1), {});
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  conn->send(Bytes::from("m"), true);
  // Gives the message time to reach the hub's socket, so that one poll finds both sources ready.
  std::this_thread::sleep_for(50ms);
  const int extra[] = {p[0]};
  // A single poll is used because the order within one batch is what matters. The index is the
  // position in the extra list, not the descriptor number.
  auto evs = m.hub.poll(1s, extra);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::ExtraFd);
  EXPECT_EQ(evs[0].index, 0u);
  EXPECT_EQ(evs[1].kind, PollEvent::Kind::Message);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(DirectSocket, ShutdownWaitsForPeerEndThenWarns) {
  Master m;
  auto conn = m.factory().connect_direct(ClientKey::worker(1), {});
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  // The hub is not polled during the shutdown, so nothing closes the other end and the wait must
  // run out.
  conn->set_shutdown_wait(200ms);
  log::CaptureSink cap;
  conn->shutdown();
  EXPECT_EQ(cap.messages(log::Level::Warning), std::vector<std::string>{"shutdown: no peer EOF within 200ms, closing anyway"});
}

// A client that never finishes its hello does not hold up the others, and is dropped.
TEST(DirectSocketMend, StalledHelloDoesNotBlockTheHub) {
  DirectHubLimits limits;
  limits.hello_timeout = 300ms;
  Master m(limits);
  log::CaptureSink cap;
  const int stalled = raw_connect(m.port);
  // Only two of the four length bytes, so the hub cannot even tell how long the hello will be.
  const uint8_t partial[] = {20, 0};
  raw_write(stalled, partial);
  // Lets the hub take in the stalled connection before the healthy one arrives.
  m.hub.poll(100ms, {});
  auto conn = m.factory().connect(ClientKey::worker(2), {});
  conn->send(Bytes::from("hello"), true);
  auto evs = m.poll_for(2, 2s);
  EXPECT_EQ(messages_of(evs), std::vector<std::string>{"hello"});
  // 100 events never come, so this polls for 400ms, beyond the 300ms allowed for a hello. The hub
  // needs to be polled to notice the expiry.
  m.poll_for(100, 400ms);
  EXPECT_EQ(m.hub.pending_hello_count(), 0u);
  ::close(stalled);
}

TEST(DirectSocketMend, OversizedHelloClaimIsDropped) {
  Master m;
  const int fd = raw_connect(m.port);
  const uint8_t claim[] = {0, 0, 0, 0x40};  // 1 GiB
  raw_write(fd, claim);
  m.poll_for(1, 300ms);
  // Checked before the client closes its socket, so the client's own close cannot be what removed
  // the entry.
  EXPECT_EQ(m.hub.pending_hello_count(), 0u);
  ::close(fd);
}

// Raw client: hello, then frames written by hand.
struct RawClient {
  // The link serves only to number and pack frames; its bytes are written by hand. It is built
  // from uuid, so uuid has to be declared before it.
  RawClient(uint16_t port, ClientKey key) : fd(raw_connect(port)), uuid(Uuid::new_v4()), link(PeerLink::create("raw", {}, uuid, 4242)) {
    // The hello goes out first, as the hub reads it before any frame. It has no secret field, so
    // this client suits only masters created without a secret.
    raw_write(fd, hello_wire(HelloMsg{key, "raw", {}, uuid}));
  }
  ~RawClient() { ::close(fd); }
  void send_msg(std::string_view m) {
    link.queue(Bytes::from(m));
    raw_write(fd, *link.get_outbound());
  }
  int fd;
  Uuid uuid;
  PeerLink link;
};

TEST(DirectSocketMend, HugeBodyClaimCostsNoMemoryAndDisconnects) {
  DirectHubLimits limits;
  limits.io_timeout = 300ms;
  Master m(limits);
  RawClient raw(m.port, ClientKey::worker(5));
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  const size_t before = rss_bytes();
  // A header claiming a 2 GiB body (under the largest allowed), then a few bytes, then silence.
  FrameHeader h{0x7E00'0000u, 4242, 0, 0, raw.uuid};
  raw_write(raw.fd, h.bytes());
  const uint8_t some[16] = {};
  raw_write(raw.fd, some);
  auto conn = m.factory().connect(ClientKey::worker(6), {});
  conn->send(Bytes::from("others flow"), true);
  // Expected are the hello and message of worker 6, and the disconnection of worker 5 once its
  // body has stalled for the 300ms io_timeout.
  auto evs = m.poll_for(3, 3s);
  // Growth must stay under 64 MiB, far below the claimed body, so the buffer cannot have been
  // filled up front. The min is for a process that has shrunk, where the unsigned difference would
  // wrap.
  EXPECT_LT(rss_bytes() - std::min(before, rss_bytes()), size_t{64} << 20);
  bool disconnected = false;
  for (const auto& e : evs)
    if (e.kind == PollEvent::Kind::Disconnected && e.key == ClientKey::worker(5)) disconnected = true;
  EXPECT_TRUE(disconnected);
  EXPECT_EQ(messages_of(evs), std::vector<std::string>{"others flow"});

  // Beyond the largest allowed body: refused at once.
  RawClient raw2(m.port, ClientKey::worker(7));
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  // 0xFFFFFFF0 is 4294967280, the number the reason has to quote. No body byte follows, so the
  // header alone must be enough to refuse it.
  FrameHeader h2{0xFFFF'FFF0u, 4242, 0, 0, raw2.uuid};
  raw_write(raw2.fd, h2.bytes());
  evs = m.poll_for(1, 2s);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::Disconnected);
  EXPECT_TRUE(evs[0].reason.starts_with("frame body of 4294967280 bytes")) << evs[0].reason;
}

TEST(DirectSocketMend, SerialGapDropsOnlyThatConnection) {
  Master m;
  RawClient raw(m.port, ClientKey::worker(5));
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  raw.send_msg("a");
  // The first frame had serial 0, so the hub expects 1 next and gets 10. The message before the
  // gap is still delivered.
  raw.link.send_serial = 10;  // skip serials: a broken peer
  raw.send_msg("b");
  auto evs = m.poll_for(2, 2s);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].data.str(), "a");
  EXPECT_EQ(evs[1].kind, PollEvent::Kind::Disconnected);
  EXPECT_EQ(evs[1].reason, "conn worker #5: serial gap (missing messages) from pid 4242: got 10, expecting 1");
}

TEST(DirectSocketMend, ClientNotReadingIsDisconnectedOnSend) {
  DirectHubLimits limits;
  limits.io_timeout = 200ms;
  Master m(limits);
  RawClient raw(m.port, ClientKey::worker(5));
  auto evs = m.poll_for(1);
  ASSERT_EQ(evs.size(), 1u);
  // Fill the client's receive buffer and the master's send buffer; the client never reads.
  std::vector<uint8_t> chunk(1 << 20);
  // Frame bodies are LZ4 compressed, so a chunk of zeros would shrink to almost nothing and might
  // never fill the buffers. Random bytes keep their size.
  for (auto& b : chunk) b = static_cast<uint8_t>(rand());
  bool failed = false;
  // Up to 200 MiB is offered; a send has to fail once the buffers are full and the 200ms
  // io_timeout has passed.
  for (int i = 0; i < 200 && !failed; ++i) {
    try {
      m.hub.send(ClientKey::worker(5), raw.uuid, chunk);
    } catch (const Error&) {
      failed = true;
    }
  }
  ASSERT_TRUE(failed);
  // The failed send throws to its caller, and the next poll still reports the disconnection, so
  // the event loop learns of it too.
  evs = m.poll_for(1, 1s);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::Disconnected);
  EXPECT_EQ(m.hub.client_count(), 0u);
}

TEST(DirectSocketMend, WriteToClosedPeerIsAnErrorNotSigpipe) {
  Master m;
  auto conn = m.factory().connect(ClientKey::worker(1), {});
  auto evs = m.poll_for(1);
  ASSERT_EQ(evs.size(), 1u);
  m.hub.close_client(ClientKey::worker(1), evs[0].hello.process_uuid);
  bool failed = false;
  // The first sends may succeed, since the kernel accepts data until the peer's reset has arrived.
  // Later ones must throw; a SIGPIPE would end the whole test program.
  for (int i = 0; i < 100 && !failed; ++i) {
    try {
      conn->send(Bytes::from("x"), true);
      std::this_thread::sleep_for(5ms);
    } catch (const Error& e) {
      failed = true;
      EXPECT_EQ(e.code(), ErrorKind::Io);
    }
  }
  EXPECT_TRUE(failed);
}

TEST(DirectSocketMend, AcceptedEventsSurviveAFailingPoll) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "running out of descriptors starves the sanitizer runtime";
#endif
  Master m;
  auto conn = m.factory().connect(ClientKey::worker(1), {});
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  conn->send(Bytes::from("kept"), true);
  // The message must already be waiting at the hub, so that the poll below meets it together with
  // the failing accept.
  std::this_thread::sleep_for(50ms);
  // A second client waits in the backlog; accepting it fails for lack of descriptors.
  const int waiting = raw_connect(m.port);
  std::this_thread::sleep_for(50ms);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // dup returns the lowest free descriptor. If that is 9, then 0 to 8 are in use, and a limit of 9
  // leaves no number for accept to hand out.
  const int probe = ::dup(0);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<PollEvent> evs;
  try {
    evs = m.hub.poll(1s, {});
  } catch (...) {
    // The limit holds for the whole process, so it is put back on this path too, before the
    // failure is reported.
    setrlimit(RLIMIT_NOFILE, &old);
    FAIL() << "events were lost";
  }
  EXPECT_EQ(messages_of(evs), std::vector<std::string>{"kept"});
  // With no event left to hand over, the failure to accept now reaches the caller.
  EXPECT_THROW(m.hub.poll(0ns, {}), Error);
  setrlimit(RLIMIT_NOFILE, &old);
  ::close(waiting);
}

TEST(DirectSocketMend, ProxyCutMidFrameDeliversAPrefix) {
  Master m;
  // Hello (~60 bytes) plus part of the first frames.
  CutProxy proxy(m.port, 400);
  auto conn = DirectSocketFactory::create(test::loopback_addr(proxy.port())).connect(ClientKey::worker(8), {});
  std::vector<uint8_t> noise(100);
  for (int i = 0; i < 20; ++i) {
    for (auto& b : noise) b = static_cast<uint8_t>(rand());
    // The first byte numbers the message, so that order and gaps can be checked on arrival.
    noise[0] = static_cast<uint8_t>(i);
    try {
      // Random data does not compress, so 20 messages far exceed the 400 bytes let through. A send
      // may fail after the cut, which is fine here.
      conn->send(Bytes(noise), true);
    } catch (const Error&) {
      break;
    }
  }
  log::CaptureSink cap;
  auto evs = m.poll_for(100, 2s);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().kind, PollEvent::Kind::Hello);
  EXPECT_EQ(evs.back().kind, PollEvent::Kind::Disconnected);
  EXPECT_EQ(evs.back().reason, "");
  // Messages must arrive as 0, 1, 2 and so on without a gap. Ending below 20 proves that the cut
  // took effect.
  size_t i = 0;
  for (const auto& e : evs)
    if (e.kind == PollEvent::Kind::Message) {
      EXPECT_EQ(e.data.data()[0], i++);
    }
  EXPECT_LT(i, 20u);
  const auto warns = cap.messages(log::Level::Warning);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("conn closed mid-frame (")) << warns[0];
}

TEST(DirectSocketMend, ForkedChildCannotWriteIntoTheParentsStream) {
  Master m;
  auto conn = m.factory().connect(ClientKey::worker(1), {});
  ASSERT_EQ(m.poll_for(1).size(), 1u);
  conn->send(Bytes::from("p0"), true);
  // The child inherits the same socket. Anything it wrote would land among the parent's frames and
  // upset their serials.
  const pid_t child = fork();
  if (child == 0) {
    int code = 0;
    try {
      conn->send(Bytes::from("child"), true);
      code = 1;
    } catch (const Error&) {
    }
    // Shutting down and destroying the child's copy must leave the shared connection usable, which
    // the parent's second message proves.
    conn->shutdown();
    conn.reset();
    // _exit skips destructors and exit handlers and keeps the child from running the remaining
    // tests. Code 1 means that its send went through.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  conn->send(Bytes::from("p1"), true);
  auto evs = m.poll_for(2);
  EXPECT_EQ(messages_of(evs), (std::vector<std::string>{"p0", "p1"}));
}

}  // namespace
}  // namespace vorn::hub
