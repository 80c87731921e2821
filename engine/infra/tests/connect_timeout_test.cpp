/*
 * Drives connect_timeout with real loopback sockets and with addresses that cannot work. A
 * Listener supplies the port, its address text goes to kind_of, and kind_of turns the thrown
 * IoError into a kind the test can compare. The Listener's lifetime decides the outcome: alive it
 * accepts or lets the attempt time out, destroyed it leaves a port that refuses.
 */
#include "infra/connect_timeout.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::infra {
namespace {

using std::chrono::milliseconds;

// A loopback listener on a free port.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
  explicit Listener(int backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed sin_port makes bind pick a free port; getsockname then reads the choice back in
    // network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port); }
};

// An unexpected connection is recorded as a failure, so the Other returned then cannot pass for an
// expected Other. `text` is written only when an IoError arrives.
IoErrorKind kind_of(std::string_view address, milliseconds timeout, std::string* text = nullptr) {
  try {
    connect_timeout(address, timeout);
  } catch (const IoError& e) {
    if (text) *text = e.message();
    return e.code();
  }
  ADD_FAILURE() << "connected to " << address;
  return IoErrorKind::Other;
}

TEST(ConnectTimeout, ConnectsToALoopbackListener) {
  Listener l(8);
  UniqueFd c = connect_timeout(l.address(), milliseconds(2000));
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(::fcntl(c.get(), F_GETFL) & O_NONBLOCK, 0);  // handed back blocking
  UniqueFd v6;
  try {
    Listener l6(8);  // "[::1]:port" parses; the attempt may fail where ::1 is absent
    v6 = connect_timeout(fmt::format("[::1]:{}", l6.port), milliseconds(500));
  } catch (const IoError&) {
  }
}

TEST(ConnectTimeout, RefusedPortGivesTheAttemptsError) {
  uint16_t port;
  {
    // The inner scope closes the listener before the attempt, so the port number outlives its
    // socket.
    Listener l(1);
    port = l.port;
  }
  EXPECT_EQ(kind_of(fmt::format("127.0.0.1:{}", port), milliseconds(2000)), IoErrorKind::ConnectionRefused);
}

TEST(ConnectTimeout, FullBacklogTimesOut) {
  Listener l(0);
  // Fill the accept queue; later handshakes are left unanswered.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a blocking connect would itself hang here once the queue is full.
    UniqueFd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Keeping the descriptors open holds their places in the queue until the test ends.
    fillers.push_back(std::move(f));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of(l.address(), milliseconds(200)), IoErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConnectTimeout, AddressErrors) {
  std::string text;
  EXPECT_EQ(kind_of("no-port", milliseconds(100), &text), IoErrorKind::InvalidInput);
  // The .invalid domain is reserved and never resolves, so this reaches the lookup error.
  EXPECT_EQ(kind_of("host.invalid:80", milliseconds(100), &text), IoErrorKind::Other);
  EXPECT_EQ(text.rfind("failed to lookup address information", 0), 0u) << text;
  try {
    // A null list offers no address to try, which still reports TimedOut.
    detail::connect_first(nullptr, milliseconds(100));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::TimedOut);
    EXPECT_EQ(e.message(), "cannot connect");
  }
}

}  // namespace
}  // namespace vorn::infra
