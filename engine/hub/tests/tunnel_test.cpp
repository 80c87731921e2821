/*
 * Runs the hub's end and the client's end of the tunnel against a relay daemon, from single
 * encoded messages up to several processes streaming through proxies that cut their connections.
 * The simpler tests drive both ends from one thread, where poll() and read() take turns; others
 * feed handle_message() directly, or fork so that a client has a process of its own. Most share
 * the relay of the fixture, while those that stop or kill it start their own. A client's Hello
 * comes before anything else, since the hub needs its key and process UUID to send to it.
 */
#include "hub/tunnel/tunnel.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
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

// Polls until `pred(events so far)` holds or the limit passes.
std::vector<PollEvent> poll_until(TunnelHub& hub, const std::function<bool(const std::vector<PollEvent>&)>& pred,
                                  nanoseconds limit = 5s) {
  // The predicate sees the whole history and not just the newest batch, and it is tried before the
  // first poll. When the limit passes, the events so far come back without an error, so callers
  // have to check what they got.
  std::vector<PollEvent> all;
  const Instant end = Clock::now() + limit;
  while (!pred(all) && Clock::now() < end) {
    for (auto& e : hub.poll(50ms, {})) all.push_back(std::move(e));
  }
  return all;
}

size_t count(const std::vector<PollEvent>& evs, PollEvent::Kind kind) {
  return static_cast<size_t>(std::count_if(evs.begin(), evs.end(), [&](const PollEvent& e) { return e.kind == kind; }));
}

// Keeps the order of arrival and any repeats, so one comparison with the wanted list also finds
// lost, doubled and swapped messages.
std::vector<std::string> texts(const std::vector<PollEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e.kind == PollEvent::Kind::Message) out.emplace_back(e.data.str());
  return out;
}

TEST(TunnelTest, RelayMessageBytes) {
  EXPECT_EQ(encode_hub2tunnel(HubClose{ClientKey::worker(7)}), (std::vector<uint8_t>{1, 1, 7}));
  std::vector<uint8_t> frame(200, 0xAA);
  auto send = encode_hub2tunnel(HubSend{ClientKey::worker(7), frame});
  // Variant 0 is the send, 1 and 7 are the worker key, and the length 200 takes two varint bytes:
  // its low seven bits are 0x48, which becomes 0xC8 with the continuation bit, and then 0x01.
  std::vector<uint8_t> want = {0, 1, 7, 0xC8, 0x01};
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(send, want);

  // What the relay sends (the stand-in's own encoder gives these bytes).
  const Uuid u = Uuid::from_u64_pair(0, 1);
  // Variant 0 is the hello; 0 and 3 are the vassal key, 3 is the length of "a:1", 1 the length of
  // the data byte 9, and 16 the length of the UUID that is appended.
  std::vector<uint8_t> hello = {0, 0, 3, 3, 'a', ':', '1', 1, 9, 16};
  const auto ub = u.bytes();
  hello.insert(hello.end(), ub.begin(), ub.end());
  auto h = std::get<RelayHello>(decode_tunnel2hub(hello));
  EXPECT_EQ(h.hello.key, ClientKey::vassal(3));
  EXPECT_EQ(h.hello.addr, "a:1");
  EXPECT_EQ(h.hello.data, std::vector<uint8_t>{9});
  EXPECT_EQ(h.hello.process_uuid, u);
  auto d = std::get<RelayDisconnected>(decode_tunnel2hub(std::vector<uint8_t>{1, 1, 1, 4, 'g', 'o', 'n', 'e'}));
  EXPECT_EQ(d.reason, "gone");
  auto data = std::get<RelayData>(decode_tunnel2hub(std::vector<uint8_t>{2, 0, 3, 2, 'x', 'y'}));
  EXPECT_EQ(data.bytes, bytes_of("xy"));
  EXPECT_EQ(std::get<RelayError>(decode_tunnel2hub(std::vector<uint8_t>{3, 2, 'n', 'o'})).text, "no");
  // In order: no input, a variant past the last one, a text shorter than its length, a byte left
  // over after a whole message, and a key with an unknown variant.
  for (const auto& bad : std::vector<std::vector<uint8_t>>{{}, {4}, {3, 2, 'n'}, {3, 1, 'n', 'x'}, {2, 3, 0, 0}}) {
    EXPECT_THROW(decode_tunnel2hub(bad), vorn::Error);
  }
}

TEST(TunnelTest, ConnectUrlAndHoldoff) {
  const Uuid s = Uuid::new_v4();
  // The bytes fb ff are "+/8=" in plain base64 and "-_8=" in the URL alphabet, so this input shows
  // which of the two is used. Session, key and data are the same in both calls, which leaves the
  // process UUID at the end as the only difference.
  const auto a = TunnelClient::connect_url(s, ClientKey::worker(7), bytes_of("\xfb\xff"), Uuid::new_v4());
  const auto b = TunnelClient::connect_url(s, ClientKey::worker(7), bytes_of("\xfb\xff"), Uuid::new_v4());
  const std::string prefix = "wss://talvek-web/tunnel/connect/" + s.to_string() + "/worker/7?hellodata=-_8=&process_uuid=";
  EXPECT_TRUE(a.starts_with(prefix)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(Uuid::try_parse(a.substr(prefix.size())));
  EXPECT_EQ(reconnect_holdoff(PeerLinkConfig{}, 4s), 13s);
  EXPECT_EQ(reconnect_holdoff(PeerLinkConfig{}, 0s), 5s);
}

TEST(TunnelTest, HubAndClientStreamBothWays) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  auto client = f.connect(ClientKey::worker(7), bytes_of("hello data"));
  auto evs = poll_until(*hub, [](auto& e) { return count(e, PollEvent::Kind::Hello) == 1; });
  ASSERT_EQ(count(evs, PollEvent::Kind::Hello), 1u);
  const HelloMsg hello = evs[0].hello;
  EXPECT_EQ(hello.key, ClientKey::worker(7));
  EXPECT_EQ(hello.data, bytes_of("hello data"));

  // Two sends in three only queue and the third flushes, so several messages may travel together;
  // they must still come out one by one and in order.
  for (int i = 0; i < 30; ++i) client->send(Bytes::from(fmt::format("c{}", i)), i % 3 == 2);
  client->send(Bytes::from("c-last"), true);
  for (int i = 0; i < 30; ++i) hub->send(hello.key, hello.process_uuid, bytes_of(fmt::format("h{}", i)));
  std::vector<std::string> got_client;
  const Instant end = Clock::now() + 5s;
  std::vector<PollEvent> hub_events;
  // One thread serves both ends, so each wait is kept to 20 ms: while one end waits, the other
  // isn't being served. The hub expects 31 messages, the thirty and "c-last".
  while ((got_client.size() < 30 || texts(hub_events).size() < 31) && Clock::now() < end) {
    auto r = client->read(20ms);
    for (auto& m : r.messages) got_client.emplace_back(m.str());
    for (auto& e : hub->poll(20ms, {})) hub_events.push_back(std::move(e));
  }
  std::vector<std::string> want_hub, want_client;
  for (int i = 0; i < 30; ++i) want_hub.push_back(fmt::format("c{}", i));
  want_hub.push_back("c-last");
  for (int i = 0; i < 30; ++i) want_client.push_back(fmt::format("h{}", i));
  EXPECT_EQ(texts(hub_events), want_hub);
  EXPECT_EQ(got_client, want_client);
}

// Hands encoded relay messages straight to the hub, so their order and content are exact. The
// relay is there only because create() connects to it; no client process stands behind these keys.
TEST(TunnelTest, RelayMessagesAsTheHubHandlesThem) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  const Uuid u1 = Uuid::new_v4(), u2 = Uuid::new_v4();
  auto hello = [](ClientKey key, Uuid u) { return encode_msg(Tunnel2HubMsg{RelayHello{HelloMsg{key, "a:1", {}, u}}}); };
  std::vector<PollEvent> evs;
  hub->handle_message(hello(ClientKey::vassal(1), u1), evs);
  ASSERT_EQ(evs.size(), 1u);
  // at() throws when the key is missing, so this line is itself the check that the hello added a
  // peer.
  hub->peers().at(ClientKey::vassal(1));
  evs.clear();

  log::CaptureSink cap;
  hub->handle_message(hello(ClientKey::vassal(1), u1), evs);  // same UUID: nothing
  EXPECT_TRUE(evs.empty());
  // 40 bytes are enough for a header, so this one is dropped for its unknown key alone. The next
  // has a known key but is one byte short of the 32-byte header.
  hub->handle_message(encode_msg(Tunnel2HubMsg{RelayData{ClientKey::vassal(9), std::vector<uint8_t>(40)}}), evs);
  hub->handle_message(encode_msg(Tunnel2HubMsg{RelayData{ClientKey::vassal(1), std::vector<uint8_t>(31)}}), evs);
  hub->handle_message(encode_msg(Tunnel2HubMsg{RelayError{"trouble"}}), evs);
  hub->handle_message(std::vector<uint8_t>{9, 9, 9}, evs);
  EXPECT_TRUE(evs.empty());
  // These messages give no event and no exception, so the log is where they can be told apart.
  for (const char* line : {"ignoring duplicate Hello for vassal1 (same uuid", "message from unknown client vassal9, ignoring",
                           "shorter than its 32-byte header", "tunnel server: trouble", "undecodable relay message"}) {
    bool found = false;
    for (const auto& m : cap.messages()) found |= m.find(line) != std::string::npos;
    EXPECT_TRUE(found) << line;
  }

  hub->handle_message(hello(ClientKey::vassal(1), u2), evs);  // a new process took the key
  // The takeover gives a single event; the process that held the key before gets no separate
  // Disconnected.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(hub->peers().at(ClientKey::vassal(1)).uuid, u2);
  // Stale UUID: send and close succeed and do nothing.
  hub->send(ClientKey::vassal(1), u1, bytes_of("old"));
  // Both queues are looked at, since a message for the old process left in either would later go
  // to the new one.
  EXPECT_TRUE(hub->peers().at(ClientKey::vassal(1)).pending.empty());
  EXPECT_TRUE(hub->peers().at(ClientKey::vassal(1)).outbox.empty());
  hub->close_client(ClientKey::vassal(1), u1);
  hub->close_client(ClientKey::vassal(5), u1);
  EXPECT_EQ(hub->peers().size(), 1u);
  // An unknown key is an error for send(), while close_client() above took the same key without
  // one: closing what is already gone has nothing left to do.
  EXPECT_THROW(hub->send(ClientKey::vassal(5), u1, bytes_of("x")), Error);

  evs.clear();
  hub->handle_message(encode_msg(Tunnel2HubMsg{RelayDisconnected{ClientKey::vassal(1), "gone"}}), evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].reason, "gone");
  EXPECT_TRUE(hub->peers().empty());
}

TEST(TunnelTest, AGapAfterAFreshLinkEndsThatClientOnly) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  const Uuid u = Uuid::new_v4();
  const ClientKey key = ClientKey::worker(3);
  // The client's end is a bare PeerLink without a socket, so the test decides which of its frames
  // the hub sees, and when.
  PeerLink client = PeerLink::create("worker #3", quick(), u, 4242);
  client.queue(Bytes::from("a"));
  // Taking a frame out after each queue() puts "a" and "b" into frames of their own, with serials
  // 0 and 1.
  auto f1 = *client.get_outbound();
  client.queue(Bytes::from("b"));
  auto f2 = *client.get_outbound();
  std::vector<PollEvent> evs;
  auto relay_msg = [](Tunnel2HubMsg m) { return encode_msg(m); };
  hub->handle_message(relay_msg(RelayHello{HelloMsg{key, "a:1", {}, u}}), evs);
  hub->handle_message(relay_msg(RelayData{key, f1}), evs);
  EXPECT_EQ(texts(evs), std::vector<std::string>{"a"});
  // The relay reported the client gone too early; its same-UUID hello makes a fresh link,
  // which meets serial 1 first.
  hub->handle_message(relay_msg(RelayDisconnected{key, "connection lost"}), evs);
  hub->handle_message(relay_msg(RelayHello{HelloMsg{key, "a:1", {}, u}}), evs);
  evs.clear();
  hub->handle_message(relay_msg(RelayData{key, f2}), evs);
  // One event in all: "b" is not delivered, since handing it over after a gap would hide that
  // something before it is missing.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::Disconnected);
  EXPECT_NE(evs[0].reason.find("serial gap"), std::string::npos) << evs[0].reason;
  EXPECT_TRUE(hub->peers().empty());
  hub->poll(0ns, {});  // the hub goes on
}

TEST(TunnelTest, ExtraDescriptorsAndInterruptedPolls) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  // Only the second pipe has a byte waiting. The event's index is therefore 1, the position in
  // this array and not the descriptor's number.
  const int fds[] = {a[0], b[0]};
  auto evs = hub->poll(1s, fds);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, PollEvent::Kind::ExtraFd);
  EXPECT_EQ(evs[0].index, 1u);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);

  // A signal during the wait: an empty list, no error.
  struct sigaction sa {};
  // A handler that does nothing, not SIG_IGN: an ignored signal would not interrupt the wait, and
  // the default action of SIGUSR2 would end the process.
  sa.sa_handler = [](int) {};
  struct sigaction old {};
  ::sigaction(SIGUSR2, &sa, &old);
  // The signal is aimed at this thread, because one sent to the process could be taken by the
  // helper thread and leave the poll undisturbed.
  const pthread_t me = ::pthread_self();
  std::thread t([me] {
    std::this_thread::sleep_for(100ms);
    ::pthread_kill(me, SIGUSR2);
  });
  hub->poll(0ns, {});  // the ping and its pong first
  std::this_thread::sleep_for(50ms);
  hub->poll(0ns, {});
  // The helper fires 100 ms after it starts and about 50 ms have gone by, so the signal is due
  // early in this wait of up to 2 s.
  evs = hub->poll(2s, {});
  // Joined before the old handler comes back, or a late signal could meet the default action.
  t.join();
  ::sigaction(SIGUSR2, &old, nullptr);
  EXPECT_TRUE(evs.empty());
}

TEST(TunnelTest, ForcedReconnectionsLoseNothing) {
  fs::create_directories("/tmp/vorn-tests");
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  auto client = f.connect(ClientKey::vassal(3), {});
  auto evs = poll_until(*hub, [](auto& e) { return count(e, PollEvent::Kind::Hello) == 1; });
  ASSERT_FALSE(evs.empty());
  const HelloMsg hello = evs[0].hello;
  std::vector<std::string> at_hub, at_client;
  int sent = 0;
  // The session id in the names keeps runs that share the directory from setting off each other's
  // reconnections.
  const std::string listener_file = "/tmp/vorn-tests/force_reconnect_" + f.session_id.to_string() + "_listener";
  const std::string client_file = "/tmp/vorn-tests/force_reconnect_" + f.session_id.to_string() + "_vassal_3";
  const Instant end = Clock::now() + 10s;
  while ((at_hub.size() < 60 || at_client.size() < 60) && Clock::now() < end) {
    if (sent < 60) {
      client->send(Bytes::from(fmt::format("c{}", sent)), true);
      hub->send(hello.key, hello.process_uuid, bytes_of(fmt::format("h{}", sent)));
      ++sent;
      // The hub's link is made to reconnect at message 20 and the client's at message 40, so each
      // break has traffic in both directions before and after it.
      if (sent == 20) std::ofstream(listener_file) << "x";
      if (sent == 40) std::ofstream(client_file) << "x";
    }
    for (auto& e : hub->poll(5ms, {})) {
      // A forced reconnection has to stay below the level of events: a Disconnected here would
      // mean that the hub gave the client up instead of resuming its stream.
      ASSERT_NE(e.kind, PollEvent::Kind::Disconnected) << e.reason;
      if (e.kind == PollEvent::Kind::Message) at_hub.emplace_back(e.data.str());
    }
    auto r = client->read(5ms);
    for (auto& m : r.messages) at_client.emplace_back(m.str());
  }
  std::vector<std::string> want_hub, want_client;
  for (int i = 0; i < 60; ++i) {
    want_hub.push_back(fmt::format("c{}", i));
    want_client.push_back(fmt::format("h{}", i));
  }
  EXPECT_EQ(at_hub, want_hub);
  EXPECT_EQ(at_client, want_client);
  // The links remove the files when they act on them. Without this check the test would also pass
  // if neither had reconnected.
  EXPECT_FALSE(fs::exists(listener_file));
  EXPECT_FALSE(fs::exists(client_file));
}

TEST(TunnelTest, ClientTimersAndUnflushedSends) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  auto c = TunnelClient::create(f, ClientKey::worker(1), {});
  poll_until(*hub, [](auto& e) { return !e.empty(); });
  // One fixed instant goes into each next_wake() call, so the expected values don't shift while
  // the test runs.
  const Instant now = Clock::now();
  // Idle: the next ping (due at once after connecting, so now).
  EXPECT_EQ(c->next_wake(now), now);
  c->read(0ns);  // pings
  EXPECT_EQ(c->next_wake(now), std::min(c->link().next_ping_at, c->link().recv_deadline));
  // The deadlines and the state are set by hand from here on, which covers each case without
  // waiting for it. A passed deadline comes back as it stands, not moved up to now.
  c->peer.ack_deadline = now - 1s;  // armed and passed: due now
  EXPECT_EQ(c->next_wake(now), now - 1s);
  c->peer.ack_deadline.reset();
  // During a holdoff the acknowledgement can't be sent, so its passed deadline must not count, or
  // the caller would wake again and again with nothing to do. The holdoff's end, an hour away,
  // lies behind the ping (10 s) and the receive deadline (20 s), so the earlier of those two is
  // expected.
  c->peer.handle_reconnected(1h);  // a holdoff: its end, not a passed acknowledgement
  c->peer.ack_deadline = now - 1s;
  EXPECT_EQ(c->next_wake(now), std::min(c->link().next_ping_at, c->link().recv_deadline));
  // Puts the link back by hand, or the sends below would sit out the hour.
  c->peer.state = PeerLink::Idle{};
  c->peer.ack_deadline.reset();

  // Without flush nothing goes out; the next read sends one frame.
  c->send(Bytes::from("quiet"), false);
  EXPECT_EQ(c->peer.pending.size(), 1u);
  c->read(0ns);
  EXPECT_TRUE(c->peer.pending.empty());
  auto evs = poll_until(*hub, [](auto& e) { return !texts(e).empty(); });
  EXPECT_EQ(texts(evs), std::vector<std::string>{"quiet"});
}

TEST(TunnelTest, EventsTakenBeforeTheRelayClosesAreNotLost) {
  // A relay of its own, since this test stops it and the shared one has to serve the tests that
  // follow.
  StandIn own;
  auto f = factory_for(own.url());
  auto hub = TunnelHub::create(f);
  auto client = f.connect(ClientKey::worker(2), {});
  poll_until(*hub, [](auto& e) { return !e.empty(); });
  client->send(Bytes::from("last words"), true);
  std::this_thread::sleep_for(200ms);  // forwarded to the listener's socket
  env::testing::run_program({env::testing::qk_path(), "daemon", "down"}, {{"HOME", own.home().string()}});
  std::vector<PollEvent> evs;
  std::optional<std::string> error;
  // A poll that throws returns no events, so the hub has to hand over what it has already read
  // before it reports the close. Fifty rounds of 50 ms give both about 2.5 s.
  for (int i = 0; i < 50 && !error; ++i) {
    try {
      for (auto& e : hub->poll(50ms, {})) evs.push_back(std::move(e));
    } catch (const Error& e) {
      error = e.message();
    }
  }
  EXPECT_EQ(texts(evs), std::vector<std::string>{"last words"});
  EXPECT_EQ(error, "IO error: tunnel server closed");
  client->shutdown();  // the relay is gone: returns normally
}

TEST(TunnelTest, ShutdownWithTheRelayGone) {
  // A stopped daemon can close its connections in an orderly way; a killed one leaves that to the
  // kernel. Shutdown has to cope with both.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    StandIn own;
    auto f = factory_for(own.url());
    auto hub = TunnelHub::create(f);
    auto client = f.connect(ClientKey::worker(1), {});
    poll_until(*hub, [](auto& e) { return !e.empty(); });
    // Leaves a message in flight, so that shutdown() also meets a link that still waits for an
    // acknowledgement nobody will send.
    client->send(Bytes::from("unacknowledged"), true);
    if (killed) {
      std::ifstream in(own.local_home() / "daemon.pid");
      pid_t pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      ::kill(pid, SIGKILL);
      // Signal 0 only asks whether the process exists. The wait is at most 200 times 10 ms, about
      // 2 s.
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    } else {
      env::testing::run_program({env::testing::qk_path(), "daemon", "down"}, {{"HOME", own.home().string()}});
    }
    std::this_thread::sleep_for(100ms);  // the relay's end reaches both sockets
    const Instant start = Clock::now();
    EXPECT_NO_THROW(hub->shutdown());
    EXPECT_NO_THROW(hub->shutdown());  // twice: still nothing
    EXPECT_NO_THROW(client->shutdown());
    // Far below the 5 s connect deadline of quick(), so a shutdown that waited out a reconnection
    // would fail here.
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

TEST(TunnelTest, BackgroundClientInAForkedProcess) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  const pid_t child = ::fork();
  if (child == 0) {
    // The exit status is the child's whole report: 0 for the right first reply, 2 for another one,
    // 3 for an exception. It leaves through _exit, which skips the exit handlers and static
    // destructors, so the relay that the parent owns stays up.
    int rc = 1;
    try {
      ThreadHandler h;
      h.on_message = [](Bytes) {};
      // Returns once the master's first reply is here; it is the first read's result.
      auto bg = f.connect_bg(ClientKey::worker(4), bytes_of("bg"), std::move(h));
      auto first = bg->read(0ns);
      for (int i = 0; i < 10; ++i) bg->send(Bytes::from(fmt::format("m{}", i)), true);
      std::this_thread::sleep_for(300ms);
      bg->shutdown();
      rc = first.kind == ReadResult::Kind::Messages && first.messages.at(0).str() == "welcome" ? 0 : 2;
    } catch (...) {
      rc = 3;
    }
    ::_exit(rc);
  }
  std::vector<PollEvent> all;
  const Instant end = Clock::now() + 10s;
  bool welcomed = false;
  while (texts(all).size() < 10 && Clock::now() < end) {
    for (auto& e : hub->poll(20ms, {})) {
      // The child stays inside connect_bg until this reply arrives, so it is sent from within the
      // loop, and once only: a second "welcome" would be an extra message.
      if (e.kind == PollEvent::Kind::Hello && !welcomed) {
        hub->send(e.hello.key, e.hello.process_uuid, bytes_of("welcome"));
        welcomed = true;
      }
      all.push_back(std::move(e));
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("m{}", i));
  EXPECT_EQ(texts(all), want);
}

TEST(TunnelTest, ForkWithAnOpenClientLeavesTheParentStreamAlone) {
  auto f = factory_for(relay().url());
  auto hub = TunnelHub::create(f);
  // The client is opened before the fork, so parent and child hold the same socket. A byte written
  // by the child would land in the middle of the parent's stream, and a byte it read would be
  // missing there.
  auto client = TunnelClient::create(f, ClientKey::app_session(Uuid::new_v4()), {});
  poll_until(*hub, [](auto& e) { return !e.empty(); });
  client->send(Bytes::from("before"), true);
  const pid_t child = ::fork();
  if (child == 0) {
    // Both calls have to throw for the child to exit with 0, so a send or a read that went through
    // shows in the parent.
    int refused = 0;
    try {
      client->send(Bytes::from("from child"), true);
    } catch (const Error&) {
      ++refused;
    }
    try {
      client->read(0ns);
    } catch (const Error&) {
      ++refused;
    }
    client.reset();  // no close frame from here
    ::_exit(refused == 2 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's link must go on as if there had been no fork: "from child" is absent, nothing is
  // lost, and the hub has seen no disconnect.
  client->send(Bytes::from("after"), true);
  auto evs = poll_until(*hub, [](auto& e) { return texts(e).size() >= 2; });
  EXPECT_EQ(texts(evs), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(count(evs, PollEvent::Kind::Disconnected), 0u);
}

// A message of client `c` in direction `dir` (0: to the master), number `i`: seeded sizes,
// a few of them up to 1 MiB.
std::string stream_message(int c, int dir, int i) {
  // The text follows from the three arguments alone, so the receiver rebuilds what it expects and
  // compares, and no copy has to pass between the processes.
  std::mt19937 rng(static_cast<unsigned>(c * 1000 + dir * 100 + i));
  // The sizes run from 16 to 4111 bytes, and for each eighth message up to 1048591. The lower
  // bound leaves room for the head, which takes 11 characters at its longest in these tests, as in
  // "c2 d1 i119|".
  const size_t size = 16 + rng() % (i % 8 == 7 ? (1u << 20) : 4096u);
  // Cheap to make under the sanitizers: one letter throughout, some seeded bytes changed.
  std::string m(size, static_cast<char>('a' + rng() % 26));
  for (int k = 0; k < 64; ++k) m[rng() % size] = static_cast<char>('a' + rng() % 26);
  const std::string head = fmt::format("c{} d{} i{}|", c, dir, i);
  m.replace(0, head.size(), head);
  return m;
}

// Counts the background thread's turns: it asks for its next wake once in each.
class CountingConn final : public FdClientConn {
 public:
  CountingConn(std::unique_ptr<FdClientConn> inner, std::atomic<uint64_t>& turns)
      : inner_(std::move(inner)), turns_(turns) {}
  void send(Bytes message, bool flush) override { inner_->send(std::move(message), flush); }
  ReadResult read(std::optional<nanoseconds> timeout) override { return inner_->read(timeout); }
  void shutdown() override { inner_->shutdown(); }
  int as_fd() const override { return inner_->as_fd(); }
  Instant next_wake(Instant now) override {
    // Relaxed is enough: the other thread reads a bare count and draws no conclusion from it about
    // other memory.
    turns_.fetch_add(1, std::memory_order_relaxed);
    return inner_->next_wake(now);
  }

 private:
  std::unique_ptr<FdClientConn> inner_;
  // Only a reference, so the counter has to outlive the connection and the background thread that
  // uses it.
  std::atomic<uint64_t>& turns_;
};

// The highest rate per second of a growing count over windows of `window`.
class RateWindow {
 public:
  explicit RateWindow(nanoseconds window) : window_(window), start_(Clock::now()) {}
  void sample(uint64_t total) {
    const Instant now = Clock::now();
    // A window closes at the first sample taken after its length has passed. The count is then
    // divided by the time that really went by: 600 turns in 300 ms give 2000 per second, even with
    // a window of 250 ms. An unfinished last window is left out.
    if (now - start_ < window_) return;
    const double secs = std::chrono::duration<double>(now - start_).count();
    max_ = std::max(max_, static_cast<double>(total - base_) / secs);
    start_ = now;
    base_ = total;
  }
  double max() const { return max_; }

 private:
  nanoseconds window_;
  Instant start_;
  uint64_t base_ = 0;
  double max_ = 0;
};

// A busy loop turns thousands of times a second; the stream itself wakes either side at most
// a few hundred times (a message each way every 20 ms per client, their acknowledgements,
// pings). The bound leaves room for bursts on a loaded machine.
constexpr double kMaxTurnsPerSecond = 2500;

// The headline: three client processes stream both ways with the hub while the proxies in
// front of the relay (one per client, one for the listener) are cut at random byte offsets,
// and the listener is forced to reconnect once: every message arrives once, in order.
TEST(TunnelTest, StreamsSurviveCutsAndReconnections) {
  fs::create_directories("/tmp/vorn-tests");
  PeerLinkConfig cfg = quick();
  cfg.ping_interval = 300ms;
  cfg.recv_timeout = 10s;  // the relay waits this long for a cut client (sanitizer builds are slow)
  cfg.backoff_initial = 20ms;
  cfg.backoff_max = 100ms;
  cfg.connect_deadline = 30s;
  cfg.holdoff = 100ms;
  cfg.ack_delay = 10ms;
  constexpr int kClients = 3;
  constexpr int kMessages = 120;
  std::vector<std::unique_ptr<test::RelayProxy>> proxies;
  // The children are forked before any thread runs here: a child that inherits a lock held
  // by another thread (the allocator's, under a sanitizer) would hang.
  for (int i = 0; i <= kClients; ++i) proxies.push_back(std::make_unique<test::RelayProxy>(relay().web_port, false));
  // The last proxy is the listener's; proxies 0 to 2 belong to the clients, which replace the
  // server in their copy of the factory. A cut in one therefore hits one party at a time.
  auto f = factory_for(proxies[kClients]->url(), cfg);

  std::vector<pid_t> children;
  for (int c = 0; c < kClients; ++c) {
    // The relay is already running, because its port was needed for the proxies above. Started
    // later, it would belong to one child and the others would not know it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 1;
      try {
        TunnelFactory cf = f;
        cf.server = proxies[c]->url();
        // The lock, the list and the counter are declared before the background client, so they
        // are destroyed after it: its thread uses all three.
        std::mutex mu;
        std::vector<std::string> got;
        ThreadHandler h;
        h.on_message = [&](Bytes b) {
          std::lock_guard lock(mu);
          got.emplace_back(b.str());
        };
        std::atomic<uint64_t> turns{0};
        // connect_bg's own steps, with the client's turns counted.
        auto bg = BgClient::create(
            std::make_unique<CountingConn>(TunnelClient::create(cf, ClientKey::worker(static_cast<ChildNum>(c)), {}), turns),
            std::move(h));
        RateWindow wakes(250ms);
        {
          // The master's first reply is the first read's result, the rest go to the handler.
          auto first = bg->read(0ns);
          // The handler runs on the other thread and may have stored later messages before this
          // lock is taken, so the first reply goes to the front and not to the end.
          std::lock_guard lock(mu);
          for (auto& m : first.messages) got.insert(got.begin(), std::string(m.str()));
        }
        // 120 sends with 20 ms between them last at least 2.4 s. The cuts are asked for from 200
        // ms on, one every 100 ms, so the twentieth is due at about 2.1 s.
        for (int i = 0; i < kMessages; ++i) {
          bg->send(Bytes::from(stream_message(c, 0, i)), true);
          std::this_thread::sleep_for(20ms);  // a stream that lasts through the cuts
          wakes.sample(turns.load());
        }
        const Instant end = Clock::now() + 60s;
        while (Clock::now() < end) {
          {
            std::lock_guard lock(mu);
            if (got.size() >= kMessages) break;
          }
          std::this_thread::sleep_for(10ms);
          wakes.sample(turns.load());
        }
        std::lock_guard lock(mu);
        // The verdict travels to the parent as a message through the tunnel under test, since the
        // parent kills the children and doesn't look at their exit status.
        std::string fault;
        if (got.size() != kMessages) fault = fmt::format("{} messages", got.size());
        for (size_t i = 0; fault.empty() && i < got.size(); ++i) {
          // Stops at the first difference and prints 20 characters, enough for the head that names
          // the message, where the whole text could be 1 MiB.
          if (got[i] != stream_message(c, 1, static_cast<int>(i))) fault = fmt::format("message {}: {:.20}", i, got[i]);
        }
        if (fault.empty() && wakes.max() > kMaxTurnsPerSecond) fault = fmt::format("{:.0f} wake-ups/s", wakes.max());
        rc = fault.empty() ? 0 : 2;
        // Stay until the master has everything; the parent ends this process.
        bg->send(Bytes::from(fault.empty() ? fmt::format("done {:.0f}", wakes.max()) : "failed: " + fault), true);
        std::this_thread::sleep_for(120s);
      } catch (...) {
        rc = 4;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  // The proxies have been listening since before the forks, so children that connected early wait
  // in the backlog. The hub comes after this because its own connection goes through the last
  // proxy.
  for (auto& p : proxies) p->start();
  auto hub = TunnelHub::create(f);

  std::map<uint64_t, std::vector<std::string>> at_hub;
  std::map<uint64_t, bool> done;
  std::map<uint64_t, HelloMsg> hellos;
  std::map<uint64_t, int> sent_to;
  // A fixed seed repeats the choice of proxies and offsets from run to run; where a cut falls in
  // the stream still depends on timing.
  std::mt19937 rng(20);
  int cuts_asked = 0;
  Instant next_cut = Clock::now() + 200ms;
  const Instant end = Clock::now() + 60s;
  bool forced = false;
  size_t polls = 0;
  RateWindow poll_rate(250ms);
  while (done.size() < kClients && Clock::now() < end) {
    for (auto& e : hub->poll(20ms, {})) {
      if (e.kind == PollEvent::Kind::Hello) {
        hellos[e.hello.key.num] = e.hello;
      } else if (e.kind == PollEvent::Kind::Message) {
        if (e.data.str().starts_with("done") || e.data.str().starts_with("failed")) {
          // A failed client is entered too, with false, so the loop ends once all three have
          // reported and not only when they have succeeded.
          done[e.key.num] = e.data.str().starts_with("done");
          if (done[e.key.num]) std::fprintf(stderr, "client %d: %s wake-ups/s at most\n", static_cast<int>(e.key.num), std::string(e.data.str().substr(5)).c_str());
          if (!done[e.key.num]) ADD_FAILURE() << "client " << e.key.num << " " << e.data.str();
        } else {
          at_hub[e.key.num].emplace_back(e.data.str());
        }
      } else if (e.kind == PollEvent::Kind::Disconnected) {
        ADD_FAILURE() << "disconnected: " << e.key.num << " " << e.reason;
      }
    }
    ++polls;
    poll_rate.sample(polls);
    // One message to each client per round, so the stream lasts through the cuts; the last
    // one waits for the cuts, which a loaded machine may not have made by then.
    int cuts_made = 0;
    for (auto& p : proxies) cuts_made += p->cuts();
    // A client reports only once it has 120 messages. Holding it at 119 until 12 cuts are made, or
    // all 20 are asked for, keeps the streams open that long.
    const int limit = cuts_made >= 12 || cuts_asked >= 20 ? kMessages : kMessages - 1;
    for (auto& [c, hello] : hellos) {
      int& n = sent_to[c];
      // send() throws for a key the hub doesn't know, hence the look at the peers first. The
      // number advances only with a real send, so a skipped round leaves no hole.
      if (n < limit && hub->peers().count(hello.key)) {
        hub->send(hello.key, hello.process_uuid, bytes_of(stream_message(static_cast<int>(c), 1, n++)));
      }
    }
    if (cuts_asked < 20 && Clock::now() >= next_cut) {
      // The offset is 0 to 19999 bytes from now, in either direction. A request does nothing on a
      // proxy without an open connection, and two on the same connection make one cut, which is
      // why 20 are asked for and 12 demanded.
      proxies[rng() % proxies.size()]->cut(static_cast<int64_t>(rng() % 20000));
      ++cuts_asked;
      next_cut = Clock::now() + 100ms;
      // Halfway through the cuts, so the forced reconnection meets links that are being broken at
      // the same time.
      if (cuts_asked == 10 && !forced) {
        std::ofstream(hub->link().force_reconnect_path()) << "x";
        forced = true;
      }
    }
  }
  // The children are asleep after their report, so they are killed, then waited for so that none
  // remains as a zombie.
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(done[static_cast<uint64_t>(c)]);
    const auto& got = at_hub[static_cast<uint64_t>(c)];
    // Fatal for the test, because the loop below indexes up to the full count.
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], stream_message(c, 0, i)) << i;
  }
  int cuts = 0;
  for (auto& p : proxies) cuts += p->cuts();
  EXPECT_GE(cuts, 12);
  std::fprintf(stderr, "cuts made: %d, polls: %zu, at most %.0f/s\n", cuts, polls, poll_rate.max());
  EXPECT_LE(poll_rate.max(), kMaxTurnsPerSecond);
}

}  // namespace
}  // namespace vorn::hub
