/*
 * Opens a TCP connection from a "host:port" text: the text is split, the resolver turns it into an
 * address list, and the list is tried in order until one attempt succeeds. Each attempt has its
 * own socket and the full time-out, so three unresponsive addresses can take three time-outs; the
 * name lookup is not covered by the limit. A failed attempt throws IoError, which the loop keeps
 * before moving on.
 */
#include "infra/connect_timeout.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::infra {

namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect waited for with poll; the socket is blocking again on success.
UniqueFd connect_one(const addrinfo& ai, std::chrono::nanoseconds timeout) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) throw io_error_from_errno(errno, "socket");
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) throw io_error_from_errno(errno, "connect");
    // A fixed deadline keeps the total wait bounded, because EINTR and early wake-ups resume with
    // what is left instead of starting over.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Rounded up: with 0.4 ms left this gives 1, while truncation would give 0 and end the wait
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw IoError(IoErrorKind::TimedOut, "connection timed out");
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw io_error_from_errno(errno, "poll");
      }
      if (n == 0) continue;  // the deadline check above ends the wait
      // POLLOUT signals that the connect has finished, not that it succeeded; SO_ERROR holds the
      // outcome.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw io_error_from_errno(errno, "getsockopt");
      if (err != 0) throw io_error_from_errno(err, "connect");
      break;
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw io_error_from_errno(errno, "fcntl");
  return fd;
}

}  // namespace

UniqueFd connect_timeout(std::string_view address, std::chrono::nanoseconds timeout) {
  // The last colon separates the port, so "[::1]:80" gives "[::1]" and "80"; the brackets are then
  // removed for the resolver.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) throw IoError(IoErrorKind::InvalidInput, "invalid socket address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw io_error_from_errno(errno, "failed to lookup address information");
    throw IoError(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  return detail::connect_first(list, timeout);
}

UniqueFd detail::connect_first(const addrinfo* list, std::chrono::nanoseconds timeout) {
  std::optional<IoError> last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    try {
      return connect_one(*ai, timeout);
    } catch (const IoError& e) {
      last = e;
    }
  }
  if (last) throw *last;
  throw IoError(IoErrorKind::TimedOut, "cannot connect");
}

}  // namespace vorn::infra
