/*
 * Exercises WebsockLink, the reconnecting websocket client of the tunnel, end to end over real
 * sockets. Some tests go through a running relay, singly or as a listener and client pair; others
 * talk to RawServer, which accepts loopback connections and hands each one to a script that can
 * answer wrongly, stall or hang up. The tests observe a link through what read() returns, the
 * reconnections that take_events() hands over and clears, and captured log lines. Since
 * take_events() empties the list, tests drain it before the step whose reconnections they want to
 * count. The first tests check the ping payload and the upgrade answer parser without a network.
 */
#include "hub/tunnel/websock_link.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "env/tls_config.h"
#include "relay_fixture.h"
#include "test_util.h"

namespace vorn::hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using env::testing::StandIn;

using test::bytes_of;
using test::factory_for;
using test::quick;
using test::relay;

std::string listen_url(const TunnelFactory& f) {
  return fmt::format("wss://{}/tunnel/listen/{}", kRelayName, f.session_id.to_string());
}

// The hello bytes travel in the query string, so they need the URL-safe base64 alphabet. Each call
// makes a new process_uuid, so two URLs for the same worker differ.
std::string connect_url(const TunnelFactory& f, std::string_view kind, std::string_view id,
                        std::string_view hello = "hi") {
  return fmt::format("wss://{}/tunnel/connect/{}/{}/{}?hellodata={}&process_uuid={}", kRelayName,
                     f.session_id.to_string(), kind, id, base64_encode(hello, kBase64UrlSafe), Uuid::new_v4().to_string());
}

// Reads until a binary message arrives (pongs are taken inside).
std::vector<uint8_t> read_message(WebsockLink& link, nanoseconds limit = 5s) {
  // A fixed end point makes all rounds share one limit: a read that returns early without a
  // message only uses up part of it.
  const Instant end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto r = link.read(end - Clock::now());
    if (r.kind == ReadResult::Kind::Messages) return r.messages.at(0).to_vector();
    if (r.kind == ReadResult::Kind::Closed) throw std::runtime_error("closed");
  }
  throw std::runtime_error("no message in time");
}

// Matches a substring, so expectations can leave out variable parts such as session ids and
// timings.
bool has_line(const log::CaptureSink& cap, std::string_view part) {
  for (const auto& m : cap.messages()) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<const env::TlsConfig> client_tls() {
  using env::testing::cert_text;
  return std::make_shared<const env::TlsConfig>(
      env::TlsConfig::create(cert_text("client_p256.crt"), cert_text("client_p256.key"), cert_text("ca.crt")));
}


// A listener and a client link of one session, through the stand-in.
struct Pair {
  // Both links are connected when the constructor returns, the listener first; a failed connect
  // throws out of it.
  explicit Pair(const std::string& server, std::shared_ptr<const env::TlsConfig> tls = nullptr)
      : f(factory_for(server, quick(), std::move(tls))),
        listener(WebsockLink::connect("listener", listen_url(f), f)),
        client(WebsockLink::connect("worker #2", connect_url(f, "worker", "2"), f)) {}
  // Must stay declared before the links: members are initialised in declaration order, and both
  // connect calls use the factory. It is also destroyed after them.
  TunnelFactory f;
  WebsockLink listener;
  WebsockLink client;
};

// Listener side: skips the Hello and returns the next Data frame's bytes (the last field).
std::vector<uint8_t> next_data(WebsockLink& listener, size_t frame_len) {
  // The first byte of a message to the listener tells its type, 2 being Data. The caller has to
  // know the frame's length, because the frame is cut from the end of the message without parsing
  // the fields before it. The loop ends by exception if read_message runs out of time.
  while (true) {
    auto m = read_message(listener);
    if (m.at(0) == 2) return {m.end() - static_cast<ptrdiff_t>(frame_len), m.end()};
  }
}

TEST(WebsockLinkTest, PingPayloadAnnouncesTheWindow) {
  PeerLinkConfig c;
  // After the four letters comes a little-endian count of milliseconds: C8 AF 00 00 is 0xAFC8, or
  // 45000.
  EXPECT_EQ(ping_payload(c), (std::array<uint8_t, 8>{'P', 'V', '0', '1', 0xC8, 0xAF, 0x00, 0x00}));
  c.ping_interval = 1500ms + 999999ns;  // nanoseconds below a millisecond are dropped
  c.recv_timeout = 0s;
  // The shift binds tighter than the OR, so this joins the two low bytes: 0xDC | 0x05 << 8 is
  // 1500.
  EXPECT_EQ(ping_payload(c)[4] | ping_payload(c)[5] << 8, 1500);
  // 1440 hours are 5,184,000,000 ms, more than 32 bits can hold. The field must stop at its
  // maximum, since a wrapped value would announce a far shorter window.
  c.recv_timeout = std::chrono::hours(24 * 60);
  EXPECT_EQ(ping_payload(c), (std::array<uint8_t, 8>{'P', 'V', '0', '1', 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(WebsockLinkTest, UpgradeAnswerParsing) {
  auto parse = [](std::string_view s) { return parse_upgrade_answer({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  EXPECT_EQ(ws_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example
  // Header names match in any case and spaces around a value are trimmed. The trailing XY stands
  // for bytes that arrive in the same read as the head but already belong to the frames.
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nsec-websocket-ACCEPT:  abc= \r\n\r\nXY";
  auto a = parse(ok);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 101);
  EXPECT_EQ(a->accept, "abc=");
  // head_len counts the blank line but not XY, so the caller knows where the frame bytes begin.
  EXPECT_EQ(a->head_len, ok.size() - 2);
  auto e = parse("HTTP/1.0 403 Forbidden\r\nContent-Length: 12\r\n\r\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 403);
  // The length is reported although no body follows: the parser needs only the complete head.
  EXPECT_EQ(e->content_length, 12u);
  // In turn: an unsupported version, a letter O inside the status, a four-digit status, a header
  // line without a colon, a negative length, and another protocol altogether.
  for (const char* bad : {"HTTP/2 101 x\r\n\r\n", "HTTP/1.1 1O1 x\r\n\r\n", "HTTP/1.1 1011\r\n\r\n",
                          "HTTP/1.1 101 x\r\nno colon\r\n\r\n", "HTTP/1.1 400 x\r\nContent-Length: -1\r\n\r\n",
                          "SSH-2.0-OpenSSH\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse(bad), Error);
  }
  EXPECT_THROW(parse(std::string(kMaxUpgradeHead + 1, 'a')), Error);  // no end in sight
  // Every prefix of a good answer is "not yet" or the answer, never a crash.
  for (size_t n = 0; n < ok.size(); ++n) {
    auto r = parse(std::string_view(ok).substr(0, n));
    // The answer is complete as soon as the blank line is in, so the prefixes that lack both or
    // just one of X and Y already parse.
    EXPECT_EQ(r.has_value(), n >= ok.size() - 2) << n;
  }
}

TEST(WebsockLinkTest, ForceReconnectFileNames) {
  auto f = factory_for(relay().url());
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  EXPECT_EQ(l.force_reconnect_path(), "/tmp/vorn-tests/force_reconnect_" + f.session_id.to_string() + "_listener");
  auto w = WebsockLink::connect("worker #2", connect_url(f, "worker", "2"), f);
  // The space and the # of "worker #2" become one underscore, which keeps the file name easy to
  // type in a shell. The session id keeps links of different sessions apart.
  EXPECT_EQ(w.force_reconnect_path(), "/tmp/vorn-tests/force_reconnect_" + f.session_id.to_string() + "_worker_2");
}

TEST(WebsockLinkTest, FramesBothWaysThroughTheRelay) {
  Pair p(relay().url());
  // The listener hears the client's Hello first, then its frames as Data.
  auto hello = read_message(p.listener);
  EXPECT_EQ(hello.at(0), 0);
  const auto frame = bytes_of("frame from worker 2");
  p.client.send(frame);
  EXPECT_EQ(next_data(p.listener, frame.size()), frame);
  // Send(worker 2, frame) reaches the client as the bare frame.
  std::vector<uint8_t> send = {0, 1, 2, 5, 'h', 'e', 'l', 'l', 'o'};
  p.listener.send(send);
  EXPECT_EQ(read_message(p.client), bytes_of("hello"));
  // No events on either side means that the frames crossed on the first connections, not after a
  // silent reconnect.
  EXPECT_TRUE(p.client.take_events().empty());
  EXPECT_TRUE(p.listener.take_events().empty());
}

TEST(WebsockLinkTest, PongsMoveTheReceiveDeadlineAndZeroTimeoutReadsLookOnce) {
  auto f = factory_for(relay().url());
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  log::CaptureSink cap;
  const Instant before = l.recv_deadline;
  const Instant t0 = Clock::now();
  auto r = l.read(0ns);  // pings (due at once), finds nothing yet
  EXPECT_EQ(r.kind, ReadResult::Kind::Timeout);
  EXPECT_LT(Clock::now() - t0, 200ms);
  // The ping interval is 10 s, so a next ping more than 9 s away shows that the due ping was sent
  // and rescheduled.
  EXPECT_GT(l.next_ping_at, t0 + 9s);
  r = l.read(300ms);  // the pong arrives and is taken inside
  // A pong is not a message, so the read still reports Timeout although something arrived.
  EXPECT_EQ(r.kind, ReadResult::Kind::Timeout);
  EXPECT_TRUE(has_line(cap, "got ws pong"));
  EXPECT_GT(l.recv_deadline, before);
}

TEST(WebsockLinkTest, BadPingPayloadIsClosedWith4002) {
  auto f = factory_for(relay().url());
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  log::CaptureSink cap;
  // Differs from the real payload in the version characters: PV02 where ping_payload() writes
  // PV01.
  l.send_test_ping(bytes_of("PV02xxxx"));
  ReadResult r;
  // The relay's close takes a round trip, so the read is repeated for up to 20 times 200 ms, about
  // 4 s.
  for (int i = 0; i < 20 && r.kind != ReadResult::Kind::Closed; ++i) r = l.read(200ms);
  EXPECT_EQ(r.kind, ReadResult::Kind::Closed);
  EXPECT_TRUE(has_line(cap, "peer closed ws: BAD PING PAYLOAD (code 4002"));
  // The link stays closed until the next operation finds it so and reconnects.
  EXPECT_TRUE(l.take_events().empty());
  l.read(0ns);
  EXPECT_EQ(l.take_events().size(), 1u);
}

TEST(WebsockLinkTest, ForceReconnectFileReconnectsOnceAndIsRemoved) {
  // The stream below creates the file but not its parent directory.
  fs::create_directories("/tmp/vorn-tests");
  auto f = factory_for(relay().url());
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  const std::string path = l.force_reconnect_path();
  { std::ofstream(path) << "x"; }
  log::CaptureSink cap;
  l.check_liveness(Clock::now());
  EXPECT_FALSE(fs::exists(path));
  auto ev = l.take_events();
  ASSERT_EQ(ev.size(), 1u);
  // A zero backoff means that the first attempt succeeded without any waiting.
  EXPECT_EQ(ev[0].backoff, 0ns);
  EXPECT_TRUE(has_line(cap, "disconnecting due to force_reconnect file, name=listener"));
  l.read(0ns);
  EXPECT_TRUE(l.take_events().empty());

  // A file that cannot be removed (here a directory with an entry) forces one reconnection,
  // not one per operation.
  fs::create_directories(path + "/stuck");
  // Removal fails because the directory is not empty, so the path is still there at every read.
  // Without a memory of having acted on it, the link would reconnect three times here.
  for (int i = 0; i < 3; ++i) l.read(0ns);
  EXPECT_EQ(l.take_events().size(), 1u);
  fs::remove_all(path);
}

TEST(WebsockLinkTest, SilenceReconnectsAtTheReceiveDeadline) {
  PeerLinkConfig c = quick();
  c.recv_timeout = 300ms;  // pings every 10 s: nothing arrives in between
  auto f = factory_for(relay().url(), c);
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  // With the ping put off for an hour, no pong can arrive to move the deadline. Otherwise the
  // first read would ping at once and the link would stay alive.
  l.next_ping_at = Clock::now() + 1h;
  log::CaptureSink cap;
  // The 300 ms deadline falls inside this 500 ms read, so the reconnection happens within read(),
  // which still returns Timeout rather than Closed.
  auto r = l.read(500ms);
  EXPECT_EQ(r.kind, ReadResult::Kind::Timeout);
  EXPECT_EQ(l.take_events().size(), 1u);
  EXPECT_TRUE(has_line(cap, "disconnecting due to recv timeout, name=listener, interval=10s, timeout=300ms"));
}

// ---- a raw server whose every connection follows a script ----

class RawServer {
 public:
  // `script(index, fd, request head)` serves connection number `index` (from 0).
  explicit RawServer(std::function<void(int, int, const std::string&)> script) : script_(std::move(script)) {
    // Listening starts before the thread does, and fills in the port, so url() is usable as soon
    // as the constructor returns.
    fd_ = test::listen_loopback(port);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: once the accept thread has been joined, conns_ can no longer grow and may
  // be walked without a lock. Joining the connections waits for their scripts, so every script
  // must return by itself once stop_ is set.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  int accepted() const { return count_.load(); }
  std::string last_head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  uint16_t port = 0;
  // Public because scripts poll it from their connection threads and tests set it to release them;
  // atomic for the same reason.
  std::atomic<bool> stop_{false};

 private:
  void run() {
    while (!stop_) {
      // The short poll lets the loop notice stop_ within about 20 ms instead of blocking in
      // accept.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only this thread increments the counter, so indexes follow the order of acceptance: 0 is
      // the link's first connection, 1 its first reconnection.
      const int index = count_++;
      // The descriptor and index are captured by value because the loop moves on while the thread
      // still runs.
      conns_.emplace_back([this, c, index] {
        std::string head;
        char buf[4096];
        // The request may come in several pieces. If the peer leaves early or the server stops,
        // the script still runs, with whatever part of the head was read.
        while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          // Stored before the script can answer, so a test whose connect() has returned finds its
          // own request in last_head().
          std::lock_guard lock(mu_);
          head_ = head;
        }
        script_(index, c, head);
        ::close(c);
      });
    }
  }
  std::function<void(int, int, const std::string&)> script_;
  int fd_ = -1;
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

void put(int fd, std::string_view s) {
  // send() may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
  // departed peer into an error return, where SIGPIPE would end the test process; the rest is then
  // dropped quietly.
  for (size_t off = 0; off < s.size();) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string accept_101(const std::string& head, std::string_view accept_override = {}) {
  const size_t at = head.find("Sec-WebSocket-Key: ");
  // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its line.
  // The head must contain that header in exactly this spelling.
  const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  return fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: {}\r\n\r\n",
                     accept_override.empty() ? ws_accept_for(key) : std::string(accept_override));
}

// Holds the connection until the server stops (or the peer leaves).
void hold(RawServer& s, int fd) {
  char buf[65536];
  while (!s.stop_) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 20) <= 0) continue;
    // Received bytes are discarded, which keeps the peer's sends from blocking on a full socket
    // buffer.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

TEST(WebsockLinkTest, HostileAnswersFailTheAttempt) {
  // 70000 bytes exceed the 64 KiB limit for error bodies, and 0xFF never occurs in valid UTF-8.
  const std::string bin(70000, '\xff');
  struct Case {
    const char* label;
    std::string answer;  // empty: say nothing
    std::string want;
  };
  const std::vector<Case> cases = {
      {"403 with a body that is not UTF-8", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nno\xff!",
       "HTTP 403: no\xEF\xBF\xBD!"},
      {"error body cut at 64 KiB", "HTTP/1.1 500 Oops\r\n\r\n" + bin, "HTTP 500: "},
      {"head beyond 16 KiB", "HTTP/1.1 101 Switching\r\nX: " + std::string(17000, 'a') + "\r\n\r\n",
       "head larger than 16 KiB"},
      {"wrong accept", "ACCEPT:wrong", "Sec-WebSocket-Accept does not match"},
      {"stalled", "", "websocket handshake stalled for 300ms"},
  };
  // io_timeout is static and shared by all links, so it is put back for the tests that follow. The
  // 300 ms also appear in the text expected from the stalled case.
  const auto saved = WebsockLink::io_timeout;
  WebsockLink::io_timeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawServer s([&](int, int fd, const std::string& head) {
      if (c.answer.empty()) return hold(s, fd);
      // "ACCEPT:" is a marker, not an answer to send: it selects an otherwise correct 101 with a
      // wrong accept value.
      put(fd, c.answer.starts_with("ACCEPT:") ? accept_101(head, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=") : c.answer);
    });
    PeerLinkConfig cfg = quick();
    cfg.connect_deadline = 0s;  // one attempt
    auto f = factory_for(s.url(), cfg);
    try {
      WebsockLink::connect("listener", listen_url(f), f);
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      const std::string text = e.message();
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
      // Each invalid byte can become the three-byte replacement character EF BF BD, so a body cut
      // at the limit may triple in size; 64 more bytes cover the prefix.
      EXPECT_LE(text.size(), kMaxUpgradeErrorBody * 3 + 64);
      if (c.want == std::string("HTTP 500: ")) {
        EXPECT_EQ(e.code(), ErrorKind::Http);
      }
    }
    s.stop_ = true;
  }
  WebsockLink::io_timeout = saved;
}

// A frame the server sends: FIN + opcode, unmasked, with the given payload.
std::string frame(uint8_t opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  // The single-byte form of the length. 126 and 127 in this place would announce a longer length
  // field instead. The text "hi" becomes 81 02 68 69.
  out += static_cast<char>(payload.size());  // < 126
  out += payload;
  return out;
}

TEST(WebsockLinkTest, UnexpectedMessagesFailTheRead) {
  for (auto c : {std::pair<uint8_t, const char*>{0x1, "unexpected ws message: Text(\"hi\")"},
                 {0x9, "unexpected ws message: Ping([1, 2])"}}) {
    // Plain locals: clang before 16 does not let a lambda capture structured bindings.
    const uint8_t opcode = c.first;
    const char* want = c.second;
    SCOPED_TRACE(want);
    RawServer s([&](int, int fd, const std::string& head) {
      // The frame goes out together with the 101 answer, so the link must keep bytes it reads past
      // the head and treat them as frames.
      put(fd, accept_101(head) + frame(opcode, opcode == 1 ? "hi" : "\x01\x02"));
      hold(s, fd);
    });
    auto f = factory_for(s.url());
    auto l = WebsockLink::connect("listener", listen_url(f), f);
    log::CaptureSink cap;
    try {
      read_message(l);
      ADD_FAILURE() << "read a message";
    } catch (const Error& e) {
      // The thrown error adds the "IO error: " prefix, while the log line names the link instead.
      EXPECT_EQ(e.message(), std::string("IO error: ") + want);
    }
    EXPECT_TRUE(has_line(cap, std::string("conn listener: ") + want));
    s.stop_ = true;
  }
}

TEST(WebsockLinkTest, BrokenFramesReconnectWithoutAllocating) {
  // Lengths no frame may have: 2^63 (invalid), and one past the relay message limit.
  const uint64_t over = max_relay_message_len() + 1;
  // 0x82 is a final binary frame, and 0x7f (127) says that the next eight bytes hold the length.
  std::string too_big = "\x82\x7f";
  // The length goes in network order, highest byte first.
  for (int i = 7; i >= 0; --i) too_big += static_cast<char>(over >> (8 * i));
  too_big += "first bytes of the payload";
  // The explicit size of 10 is needed because the literal contains zero bytes, at which a plain
  // conversion would stop. Its length field, 80 followed by seven zero bytes, is 2^63.
  for (const std::string& bad : {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), too_big}) {
    RawServer s([&](int index, int fd, const std::string& head) {
      put(fd, accept_101(head) + (index == 1 ? bad : index == 2 ? frame(0x2, "ok") : ""));
      hold(s, fd);
    });
    auto f = factory_for(s.url());
    auto l = WebsockLink::connect("listener", listen_url(f), f);
    log::CaptureSink cap;
    l.reconnect();  // connection 1 sends the broken frame, connection 2 a good one
    // Drops the event of the deliberate reconnect, so the count below covers only the one caused
    // by the broken frame.
    l.take_events();
    EXPECT_EQ(read_message(l), bytes_of("ok"));
    EXPECT_EQ(l.take_events().size(), 1u);
    EXPECT_TRUE(has_line(cap, "disconnected during ws read, name=listener"));
    s.stop_ = true;
  }
}

TEST(WebsockLinkTest, SendToARelayThatStopsReadingEndsAtTheReceiveDeadline) {
  RawServer s([&](int, int fd, const std::string& head) {
    put(fd, accept_101(head));
    while (!s.stop_) std::this_thread::sleep_for(10ms);  // never reads
  });
  PeerLinkConfig c = quick();
  c.recv_timeout = 600ms;
  auto f = factory_for(s.url(), c);
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  const std::vector<uint8_t> big(4 << 20, 7);
  const Instant t0 = Clock::now();
  // Up to 32 MiB are offered to a peer that takes nothing, so the socket buffers fill and a send
  // has to wait. The loop stops once a send has led to a reconnection.
  for (int i = 0; i < 8 && l.take_events().empty(); ++i) l.send(big);
  EXPECT_LT(Clock::now() - t0, 5s);
  // The first connection plus at least one reconnection.
  EXPECT_GE(s.accepted(), 2);
  s.stop_ = true;
}

TEST(WebsockLinkTest, SignatureHeadersGoToLoopbackHttp) {
  RawServer s([&](int, int fd, const std::string& head) {
    put(fd, accept_101(head));
    hold(s, fd);
  });
  auto tls = client_tls();
  // The server is plain http although a client certificate is configured. With no TLS handshake to
  // present it, the request head has to carry the certificate and the signature.
  auto f = factory_for(s.url(), quick(), tls);
  auto l = WebsockLink::connect("worker #7", connect_url(f, "worker", "7"), f);
  const std::string head = s.last_head();
  EXPECT_NE(head.find("GET /tunnel/connect/" + f.session_id.to_string() + "/worker/7?hellodata="), std::string::npos);
  EXPECT_NE(head.find("Host: talvek-web\r\n"), std::string::npos);
  EXPECT_NE(head.find("x-vorn-cert: "), std::string::npos);
  EXPECT_NE(head.find("x-vorn-auth: t="), std::string::npos);
  s.stop_ = true;
}

TEST(WebsockLinkTest, DeadlineEndsTheAttempts) {
  // Binding first and closing again yields a port that was free a moment ago, so connecting to it
  // is refused at once rather than timing out.
  uint16_t port = 0;
  ::close(test::listen_loopback(port));  // nothing listens there now
  PeerLinkConfig c = quick();
  c.connect_deadline = 300ms;
  auto f = factory_for("http://127.0.0.1:" + std::to_string(port), c);
  log::CaptureSink cap;
  EXPECT_THROW(WebsockLink::connect("listener", listen_url(f), f), Error);
  EXPECT_TRUE(has_line(cap, "conn listener: connect deadline exceeded: IO error: "));
  EXPECT_TRUE(has_line(cap, "websocket connect failed to wss://talvek-web/tunnel/listen/"));
}

// The one test at standard timings: three refusals, then the relay answers.
TEST(WebsockLinkTest, RefusedThreeTimesThenAcceptedAtStandardBackoff) {
  RawServer s([&](int index, int fd, const std::string& head) {
    // Connection 0 serves the initial connect. Returning makes the server close the socket without
    // an answer, so reconnection attempts 1 to 3 fail and the fourth succeeds.
    if (index >= 1 && index <= 3) return;  // closes at once
    put(fd, accept_101(head));
    hold(s, fd);
  });
  auto f = factory_for(s.url(), PeerLinkConfig{});
  auto l = WebsockLink::connect("listener", listen_url(f), f);
  log::CaptureSink cap;
  const Instant t0 = Clock::now();
  l.reconnect();
  // The waits before the retries are 1 s, 2 s and 4 s, together 7 s.
  EXPECT_GE(Clock::now() - t0, 7s);
  auto ev = l.take_events();
  ASSERT_EQ(ev.size(), 1u);
  // The event holds the last wait, not the total of 7 s.
  EXPECT_EQ(ev[0].backoff, 4s);
  int backoff_lines = 0;
  // Each match adds one. The prefix "time=7." also bounds the whole reconnection to less than 8 s.
  for (const auto& m : cap.messages()) backoff_lines += m.starts_with("conn listener: connected after backoff, time=7.");
  EXPECT_EQ(backoff_lines, 1);
  for (const char* d : {"retrying in 1s", "retrying in 2s", "retrying in 4s"}) EXPECT_TRUE(has_line(cap, d)) << d;
  s.stop_ = true;
}

TEST(WebsockLinkTest, AForkedChildNeitherWritesNorCloses) {
  Pair p(relay().url());
  read_message(p.listener);  // Hello
  const pid_t child = ::fork();
  if (child == 0) {
    // The child reports through its exit status, 0 if all three operations were refused. It leaves
    // by _exit, so neither destructors nor the test framework's own shutdown run in it.
    int bad = 0;
    for (auto op : {0, 1, 2}) {
      try {
        if (op == 0) p.client.send(bytes_of("from the child"));
        if (op == 1) p.client.read(0ns);
        if (op == 2) p.client.ping(Clock::now() + 1h);
      } catch (const Error& e) {
        bad += std::string(e.message()).find("forked child") != std::string::npos;
      }
    }
    // Parent and child share one connection after the fork, so a close message or shutdown from
    // here would end the parent's stream as well.
    p.client.close();  // nothing
    ::_exit(bad == 3 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's stream goes on unbroken.
  p.client.send(bytes_of("from the parent"));
  // 15 is the length of "from the parent". A frame from the child would have come first and failed
  // the comparison.
  EXPECT_EQ(next_data(p.listener, 15), bytes_of("from the parent"));
  EXPECT_TRUE(p.client.take_events().empty());
}

// ---- TLS ----

struct TlsRelay {
  TlsRelay() : standin(StandIn::WebTls{"web_talvek.crt", "web_talvek.key", "ca.crt"}) {
    tls = client_tls();
  }
  StandIn standin;
  std::shared_ptr<const env::TlsConfig> tls;
};

TEST(WebsockLinkTest, OverTlsAcrossARelayKillAndRestart) {
  TlsRelay r;
  Pair p(r.standin.url("https"), r.tls);
  read_message(p.listener);  // Hello
  p.client.send(bytes_of("one"));
  EXPECT_EQ(next_data(p.listener, 3), bytes_of("one"));

  const std::string pid_file = (r.standin.local_home() / "daemon.pid").string();
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // Signal 0 only asks whether the process exists; the wait is limited to about 2 s.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // Restarting in the background with a delay lets the client run into the dead relay first and
  // keep retrying until the new one is up.
  std::thread restart([&] {
    std::this_thread::sleep_for(300ms);
    env::testing::run_program({env::testing::qk_path(), "daemon", "up", "--bg"},
                              {{"HOME", r.standin.home().string()}, {"VORN_HOME", std::nullopt}});
  });
  // Writes to the dead connection fail (EPIPE, no signal) and the link reconnects.
  for (int i = 0; i < 50 && p.client.take_events().empty(); ++i) {
    // Repeated writes are what reveal the loss.
    p.client.send(std::vector<uint8_t>(64 * 1024, 1));
    std::this_thread::sleep_for(20ms);
  }
  // Waits for the start command to finish before the listener reconnects.
  restart.join();
  p.listener.read(0ns);  // finds its socket dead and reconnects too
  p.listener.take_events();
  p.client.send(bytes_of("two"));
  // The new connection may bring another Hello, which next_data skips.
  EXPECT_EQ(next_data(p.listener, 3), bytes_of("two"));
}

TEST(WebsockLinkTest, TlsNeedsTheRelayName) {
  // A server certificate for "localhost" only: the relay name does not match.
  StandIn other(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  auto tls = client_tls();
  PeerLinkConfig c = quick();
  c.connect_deadline = 0s;
  auto f = factory_for(other.url("https"), c, tls);
  try {
    WebsockLink::connect("listener", listen_url(f), f);
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    // The error kind shows that the attempt failed in TLS and not because the server was out of
    // reach: the certificate is checked against the name in the URL, not the address dialled.
    EXPECT_EQ(e.code(), ErrorKind::Tls) << e.message();
  }
}

}  // namespace
}  // namespace vorn::hub
