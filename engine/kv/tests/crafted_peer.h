// A loopback key-value peer whose answers a test scripts: for each request frame it reads,
// `respond` returns raw bytes to send (length prefix included), or closes, or stays silent.
// Also used by the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "free_port.h"
#include "kv/proto.h"
#include "kvwire/kv_generated.h"

namespace vorn::kv::testing {

// The bytes of a text, as keys and values are given.
inline Bytes b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// `serve` looks at `silent` first, so a silent reply ignores the other fields. Otherwise it sends
// `ref` or `bytes` and then applies `close`; with neither flag set it goes on to read the next
// request.
struct Reply {
  std::string bytes;
  bool close = false;   // close the connection after sending
  bool silent = false;  // send nothing and keep the connection
  // The string must outlive the send, which runs on the peer's thread.
  const std::string* ref = nullptr;  // sent instead of `bytes`, not copied (benchmarks)
};

// A body of 300 bytes (0x12C) gets the prefix 2C 01 00 00.
inline std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + body;
}

// The builder must be finished first. The copy outlives the builder.
inline std::string fb_bytes(flatbuffers::FlatBufferBuilder& b) {
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// A Response buffer: a GetResponse (with the item when `value` is given) or a PutResponse.
struct ItemSpec {
  std::string value;
  std::string metadata;
  bool with_metadata = true;
  int64_t timestamp = 0;
};
// Vectors and tables are built from the inside out, because a FlatBufferBuilder cannot start one
// object while another table is open.
inline std::string get_response(uint64_t req_id, const std::optional<ItemSpec>& item) {
  namespace fb = vornsvc::kvwire;
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<fb::Item> it;
  // Without an item `it` stays a null offset, which the builder leaves out of the GetResponse.
  if (item) {
    auto k = b.CreateVector(std::vector<uint8_t>{'k'});
    auto v = b.CreateVector(reinterpret_cast<const uint8_t*>(item->value.data()), item->value.size());
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> md;
    // Empty metadata with `with_metadata` set is written as a vector of length 0, which differs
    // from an absent field.
    if (item->with_metadata) md = b.CreateVector(reinterpret_cast<const uint8_t*>(item->metadata.data()), item->metadata.size());
    it = fb::CreateItem(b, item->timestamp, k, v, md);
  }
  auto g = fb::CreateGetResponse(b, it);
  b.Finish(fb::CreateResponse(b, req_id, fb::ResponseUnion_GetResponse, g.Union()));
  return fb_bytes(b);
}
// A null `err` leaves the field out, while "" writes an empty string.
inline std::string put_response(uint64_t req_id, const char* err) {
  namespace fb = vornsvc::kvwire;
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::Offset<flatbuffers::String> e = err ? b.CreateString(err) : 0;
  auto p = fb::CreatePutResponse(b, e);
  b.Finish(fb::CreateResponse(b, req_id, fb::ResponseUnion_PutResponse, p.Union()));
  return fb_bytes(b);
}

// One thread accepts, reads, calls `respond` and sends, so connections are served one after
// another and `respond` needs no lock of its own for state that only it uses.
class CraftedPeer {
 public:
  using Respond = std::function<Reply(const std::string& request)>;
  // The socket listens before the constructor returns, so `addr()` can be connected to at once,
  // even if the thread has not reached `accept4` yet.
  explicit CraftedPeer(Respond respond) : respond_(std::move(respond)) {
    fd_ = env::testing::listen_loopback(port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before the descriptors are closed, since it uses `fd_` and appends
  // to `held_` without a lock.
  ~CraftedPeer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The request bodies received so far.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  uint16_t port = 0;

 private:
  // Waits in slices of 100 ms so that a set `stop_` ends the wait. Returns false on stop, end of
  // stream or a receive error.
  bool read_exact(int c, char* p, size_t n) {
    while (n > 0) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      ssize_t got = ::recv(c, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      bool keep = false;
      while (!stop_) {
        char head[4];
        if (!read_exact(c, head, 4)) break;
        uint32_t n = 0;
        // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended where char is
        // signed.
        for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<uint8_t>(head[i])} << (8 * i);
        std::string body(n, '\0');
        if (!read_exact(c, body.data(), n)) break;
        {
          std::lock_guard lock(mu_);
          // Recorded before the answer is sent, so a client that has its answer finds its request
          // in `requests()`.
          requests_.push_back(body);
        }
        Reply r = respond_(body);
        if (r.silent) {
          // The connection moves to `held_` and stays open until the destructor, so the client
          // sees silence and no end of stream.
          keep = true;
          break;
        }
        const std::string& out = r.ref ? *r.ref : r.bytes;
        for (size_t off = 0; off < out.size();) {
          // With MSG_NOSIGNAL a client that has gone gives an error here and no SIGPIPE, which
          // would end the test process.
          ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        if (r.close) break;
      }
      if (keep) held_.push_back(c);
      else ::close(c);
    }
  }

  Respond respond_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vorn::kv::testing
