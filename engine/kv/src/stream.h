// The connection of the stream client: a TCP stream, or TLS on one, with time-outs and
// the length-prefixed frames of the key-value protocol.
//
//   frame: | n: u32, least significant byte first | n bytes: one FlatBuffers buffer |
//
// Sockets are non-blocking underneath: connecting waits at most `connect_timeout` per
// address, and every read or write fails with TimedOut after `idle_timeout` without a byte
// of progress. A frame longer than `max_frame` is refused before its body is read, and the
// body's buffer grows as bytes arrive, so a peer's length alone allocates nothing.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace vorn::kv {

struct StreamLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  uint32_t max_frame = 256u << 20;  // the service's own limit
};

// Buffers from this size on ask for transparent huge pages before they are written:
// faulting in tens of MiB page by page costs more than the copy into them.
inline constexpr size_t kHugeCopy = 8u << 20;
// madvise(MADV_HUGEPAGE) on the whole 2 MiB pages inside [p, p + n); a hint only.
void advise_huge_pages(void* p, size_t n);

// A received frame body in malloc'd memory (8-byte aligned, as the reader wants).
class FrameBuf {
 public:
  FrameBuf() = default;
  FrameBuf(FrameBuf&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  FrameBuf& operator=(FrameBuf&& o) noexcept;
  FrameBuf(const FrameBuf&) = delete;
  FrameBuf& operator=(const FrameBuf&) = delete;
  ~FrameBuf();
  std::span<const uint8_t> bytes() const { return {p_, size_}; }
  // Room for at least `n` bytes in total, keeping the content.
  void reserve(size_t n);
  uint8_t* tail() { return p_ + size_; }
  size_t room() const { return cap_ - size_; }
  void grow(size_t n) { size_ += n; }
  // Empties the buffer and keeps its memory.
  void clear() { size_ = 0; }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Resolves "host:port" ("[v6]:port" too) and connects to the first address that answers.
// Throws IoError: InvalidInput "invalid socket address" without a port, the resolver's
// text, the last connect failure, or TimedOut.
UniqueFd connect_tcp(std::string_view addr, std::chrono::milliseconds timeout);

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class Conn {
 public:
  explicit Conn(UniqueFd fd, StreamLimits limits = {});
  // TLS over `fd`: `ssl` is set up for the client side; the handshake runs in handshake().
  Conn(UniqueFd fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl, StreamLimits limits);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn();

  bool is_tls() const { return ssl_ != nullptr; }
  // Drives the TLS handshake. Throws IoError with OpenSSL's reason.
  void handshake();

  // Throws IoError: WriteZero "failed to write whole buffer", TimedOut, or the socket's.
  void write_frame(std::span<const uint8_t> body);
  // Reads one frame's body into `buf` (emptied first; its memory is reused). Throws IoError:
  // UnexpectedEof "failed to fill whole buffer", InvalidData for a length over the limit,
  // TimedOut, or the socket's.
  void read_frame(FrameBuf& buf);

  // For a connection inherited by a forked child: close the descriptor only. No TLS
  // close_notify and no shutdown(2), which would end the parent's stream too.
  void abandon();

  int fd() const { return fd_.get(); }

 private:
  void write_all(const uint8_t* p, size_t n);
  // Reads at most n bytes (at least one); throws on end of stream.
  size_t read_some(uint8_t* p, size_t n);
  void read_exact(uint8_t* p, size_t n);
  void wait(short events);
  // Waits when `ssl_error` asks for more input or room; false for a real failure.
  bool wait_tls(int ssl_error);

  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  StreamLimits limits_;
};

}  // namespace vorn::kv
